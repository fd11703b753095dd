// Supervisor, host table 30: formats. Format names and formatting, today's
// date, format texts, and the services of the user-format classes: the
// compiled definition of a user format, format options, the format catalogs
// on the session's format search list and the format-control data set those
// classes write.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "host/format_definitions.h"
#include "host/format_texts.h"
#include "host/formats.h"
#include "host/stub.h"
#include "host/tables.h"
#include "host/types.h"

namespace host {

// Looks name (name_length bytes, case ignored) up in the catalogue of kind.
KIV_STUB(tables::SUPERVISOR, 27, status_t, xfrname,
         (task_control_record * owner, const char* name, std::int32_t name_length, std::int32_t kind,
          name_descriptor* descriptor, const void** handle),
         (owner, name, name_length, kind, descriptor, handle))

// Applies the format or informat of handle to the request.
KIV_STUB(tables::SUPERVISOR, 9, status_t, xffmt, (format_request_block * request, const void* handle),
         (request, handle))

// The same lookup and formatting as xfrname and xffmt, as the WHERE module
// reaches them through its own entries.
KIV_STUB(tables::SUPERVISOR, 454, status_t, yfrname,
         (task_control_record * owner, const char* name, std::int32_t name_length, std::int32_t kind,
          name_descriptor* descriptor, const void** handle),
         (owner, name, name_length, kind, descriptor, handle))
KIV_STUB(tables::SUPERVISOR, 455, status_t, yffmt, (format_request_block * request, const void* handle),
         (request, handle))

// The host's text formatter, printf-like, into buffer (capacity bytes,
// always NUL-terminated; the text is cut to fit). Answers the length of the
// whole text (so a result of capacity or more was cut), or -1 for a bad
// request. Directives: %d and %ld (32-bit), %e %f %g (double, with flags,
// width and precision, * taking an int), %c, %s (NUL-terminated), %*s (a
// counted text: length, then address), %Nb and %*b (a blank-padded field of
// N bytes without its trailing blanks), %%.
KIV_STUB(tables::SUPERVISOR, 456, std::int32_t, ypsstr,
         (char* buffer, std::int32_t capacity, const char* format, std::va_list arguments),
         (buffer, capacity, format, arguments))
KIV_STUB(tables::SUPERVISOR, 457, std::int32_t, ypsnstr,
         (char* buffer, std::int32_t capacity, const char* format, std::va_list arguments),
         (buffer, capacity, format, arguments))

// Formats the double the request points at (8 bytes) with the output
// format of handle; an informat, a text format or a value of another length
// is a bad request.
KIV_STUB(tables::SUPERVISOR, 10, status_t, xfxbpn, (format_request_block * request, const void* handle),
         (request, handle))

// Today's date: days since 1960-01-01.
KIV_STUB(tables::SUPERVISOR, 181, double, ztoday, (), ())

// A text value (xfxpc) or a number (xpfs) through the format of handle into
// width bytes at output, blank-padded.
KIV_STUB(tables::SUPERVISOR, 7, status_t, xfxpc,
         (const void* handle, const char* text, std::int32_t length, char* output, std::int32_t width),
         (handle, text, length, output, width))
KIV_STUB(tables::SUPERVISOR, 63, status_t, xpfs,
         (const void* handle, double value, char* output, std::int32_t width), (handle, value, output, width))

// name receives 32 bytes (blank-padded; blanks when the text has no name);
// width and decimals -1 when absent. A failure for a text not of that shape.
KIV_STUB(tables::SUPERVISOR, 244, status_t, zspltfm,
         (const format_split_request* request, char* name, std::int32_t* width, std::int32_t* decimals),
         (request, name, width, decimals))

// The 32-byte blank-padded name of a format handle that xfrname answered.
KIV_STUB(tables::SUPERVISOR, 245, status_t, xfrshow, (void* library, const void* format, char* name),
         (library, format, name))

// Formats the double of a request without a format, by its decimals:
// 0 to 31 fixed point, negative: scientific notation with that many
// decimals, 99: the best fit in the width. The output holds the width,
// right-aligned; a value that does not fit shows as asterisks.
KIV_STUB(tables::SUPERVISOR, 352, status_t, zfmt, (format_request_block * request), (request))

// The width that shows value with digits decimals (at most 32); the
// decimals to use are stored at decimals_out.
KIV_STUB(tables::SUPERVISOR, 353, std::int32_t, zfmtw,
         (double value, std::int32_t digits, std::int32_t* decimals_out), (value, digits, decimals_out))

// 0 when name is a built-in format, YFUBFMT_USER when it may be a user
// format, another status on failure.
KIV_STUB(tables::SUPERVISOR, 480, status_t, yfubfmt, (const char* name, std::int32_t length), (name, length))

// The definition of the user format name as the session's search list
// resolves it; a failure when there is none.
KIV_STUB(tables::SUPERVISOR, 481, status_t, xfrdfmt,
         (void* task, const char* name, std::int32_t length, const format_definition** definition),
         (task, name, length, definition))

// Makes the session's format search list ready and answers it.
KIV_STUB(tables::SUPERVISOR, 482, status_t, yfopts,
         (void* task, const format_search_entry** list, std::int32_t* count), (task, list, count))

// Opens the catalog of a search-list entry: catalog receives its token,
// which xlclose gives back. A failure when the library has no catalog.
KIV_STUB(tables::SUPERVISOR, 483, status_t, xlopen, (const format_search_entry* entry, void** catalog),
         (entry, catalog))

// Opens catalog entry name of type entry_type (8 characters) in an open
// catalog, reads the value of the entry block at offset 56 into value and
// closes the entry again. A failure when the catalog has no such entry.
KIV_STUB(tables::SUPERVISOR, 447, status_t, xlmopen,
         (void* catalog, const char* name, std::int32_t length, const char* entry_type, double* value),
         (catalog, name, length, entry_type, value))

// Closes a catalog that xlopen opened.
KIV_STUB(tables::SUPERVISOR, 453, status_t, xlclose, (void* catalog), (catalog))

// Write bindings: begun on a data set, one variable at a time (name and
// label, then type, length and the address its value is taken from), ended.
KIV_STUB(tables::SUPERVISOR, 485, status_t, xvputi, (void* handle, void** bindings), (handle, bindings))
KIV_STUB(tables::SUPERVISOR, 486, status_t, xvnamei,
         (void* bindings, const char* name, std::int32_t name_length, const char* label, std::int32_t label_length),
         (bindings, name, name_length, label, label_length))
KIV_STUB(tables::SUPERVISOR, 487, status_t, xvputd,
         (void* bindings, std::int32_t type, std::int32_t length, const void* address),
         (bindings, type, length, address))
KIV_STUB(tables::SUPERVISOR, 488, status_t, xvpute, (void* bindings), (bindings))

// Moves the bound values into the data set's observation buffer.
KIV_STUB(tables::SUPERVISOR, 489, status_t, xyvput, (void* bindings), (bindings))

// Adds the observation.
KIV_STUB(tables::SUPERVISOR, 490, status_t, xoadd, (void* handle), (handle))

// Frees the bindings.
KIV_STUB(tables::SUPERVISOR, 491, status_t, xvputt, (void* bindings), (bindings))

// Writes the data set's pending messages.
KIV_STUB(tables::SUPERVISOR, 492, status_t, xomsg, (void* handle), (handle))

// Deletes the data set whose name block (the first 64 bytes of its open
// block) is given.
KIV_STUB(tables::SUPERVISOR, 494, status_t, xddel2, (const std::uint8_t* name_block), (name_block))

}  // namespace host
