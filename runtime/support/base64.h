// Base64 text (standard alphabet A-Z a-z 0-9 + /, padding "="), optionally in
// lines of 76 characters.
//
// Line mode layout: a newline after every 76 characters, one more newline at
// the end (so a source whose length is a multiple of 57 bytes ends with two),
// then a NUL that length_out does not count.
#pragma once

#include <cstdint>

namespace kiv {

// Target bytes encode_base64 needs for n source bytes: 4 * ceil(n / 3), and
// in line mode that plus a newline per 76 characters plus 2.
std::int64_t base64_encoded_capacity(std::int64_t n, bool line_mode);

// Encodes n bytes. 0 with the characters written in length_out; -1, writing
// nothing, for a null address, a negative n or too small a capacity.
std::int32_t encode_base64(const std::uint8_t* source, std::int32_t n, char* target, std::int32_t capacity,
                           std::int32_t* length_out, std::int32_t line_mode);

// Decodes n characters; carriage return, newline, blank and tab are skipped,
// "=" ends the input. 0, or -1 when any other character outside the alphabet
// occurred (what was decoded is still stored and counted). -1 without
// decoding for a null address, a negative n or a capacity below
// (n / 4) * 3 + 4. An unpadded tail of two or three characters gives nothing.
std::int32_t decode_base64(const char* source, std::int32_t n, std::uint8_t* target, std::int32_t capacity,
                           std::int32_t* length_out);

// The base64 text (12 characters, the last "=") of a double's portable
// 8-byte form, made by the host's wzcedbl. What encode_base64 answers, or -1
// when the host cannot convert the value.
extern "C" std::int32_t qiseb64(double value, char* target, std::int32_t capacity, std::int32_t* length_out);

}  // namespace kiv
