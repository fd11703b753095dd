// The stored form of a user format: one item of an item store per format,
// holding the format's rows of the format-control data set (the item's name
// is the format's name). Layout in output/format_stream.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "output/user_format.h"

namespace qis {

constexpr std::size_t STREAM_HEADER_SIZE = 28;
constexpr std::size_t STREAM_RANGE_SIZE = 148;

// Writes the header (the widths, fuzz and type of row, and the range
// count; 0 is stored as 1) at out.
void encode_stream_header(const format_control_row& row, std::int32_t range_count,
                          std::uint8_t out[STREAM_HEADER_SIZE]);
// Writes one range (the range fields of row) at out.
void encode_stream_range(const format_control_row& row, std::uint8_t out[STREAM_RANGE_SIZE]);

// The rows a stream is made of: header then ranges. rows holds at least one
// row (the first carries the widths, fuzz and type).
std::vector<std::uint8_t> encode_format_stream(std::span<const format_control_row> rows);

// Called once per range read, with the row filled for it.
using stream_row_sink = status_t(void* context, format_control_row* row);

// Parses a stream into row: the widths, fuzz and type from the header, then
// for each range the range fields, handing the row to sink after each. The
// caller has set FMTNAME. Stored counts larger than a field keep the
// field's width and skip the rest. A field that would pass the end of the
// content is zero-filled and the parse answers ST_FAIL; a failing sink ends
// the parse with its status.
status_t parse_format_stream(std::span<const std::uint8_t> content, format_control_row* row,
                             stream_row_sink* sink, void* context);

// FMTNAME of a format read back from an item named name: without a leading
// at sign and then a leading dollar sign, cut or blank-padded to 32, NUL
// characters made blanks, translated through the session's table 2.
void stream_format_name(const char* name, std::int32_t length, char fmtname[32]);

}  // namespace qis
