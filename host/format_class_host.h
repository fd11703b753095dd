// Host services of the user-format classes: supervisor table 30, slots
// 480-495. The compiled definition of a user format and the format
// catalogs on the session's format search list; the format-control data
// set those classes write.
//
// The host's compiled definition is read in this host's own in-memory form
// (format_definition below): it stays owned by the host and valid while the
// host lives.
#pragma once

#include <cstdint>

#include "host/stub.h"
#include "host/tables.h"
#include "host/types.h"

// A label of a format range.
struct format_label {
  std::int32_t kind{};     // 5 number, 6 text, 7 text or special, 8 picture, 9 nested format, 12 extended picture
  std::int32_t special{};  // kinds 5 and 7: 1 "_SAME_", 2 "_ERROR_", else none
  double number{};         // kind 5
  const char* text{};      // kinds 6, 7: the label; 8, 12: the picture; 9: the format name
  std::int32_t text_length{};
  double multiplier{};     // pictures
  const char* prefix{};
  std::int32_t prefix_length{};
  char fill{};
  bool no_edit{};
  char digit_separator{};    // kind 12 (kind 8 always ",")
  char decimal_separator{};  // kind 12 (kind 8 always ".")
  std::int32_t datetime_kind{};  // kind 12: 0 none, 1 date, 2 time, 3 date and time
  const char* language{};
  std::int32_t language_length{};
  std::int32_t width{};     // kind 9
  std::int32_t decimals{};  // kind 9
};

// Range flags of a format_range.
constexpr std::uint8_t RANGE_LOW_OPEN = 1, RANGE_HIGH_OPEN = 2, RANGE_START_EXCLUDED = 4, RANGE_END_EXCLUDED = 8,
                       RANGE_MULTI_LABEL = 16;

// One range of a definition.
struct format_range {
  std::int32_t kind{};  // 1 numeric range, 2 numeric value, 3 character value, 4 character range,
                      // 10 short character value, 11 short character range
  std::uint8_t flags{};  // RANGE_...
  double start{}, end{};   // kinds 1, 2
  const char* start_text{};  // kinds 3, 4, 10, 11
  std::int32_t start_length{};
  const char* end_text{};  // kinds 4, 11
  std::int32_t end_length{};
  const format_label* const* labels{};  // one label, or the list of a multi-label range
  std::int32_t label_count{};
};

// The compiled definition of a user format.
struct format_definition {
  std::int32_t kind{};  // 1 numeric, 2 or 3 picture, 11 character, 20 numeric informat, 30 character informat
  std::int16_t minimum_width{}, maximum_width{}, default_width{}, length{};
  double fuzz{};
  bool flag_04{}, flag_08{}, flag_10{}, flag_20{}, flag_40{};  // the format-level options
  const format_range* ranges{};
  std::int32_t range_count{};
  const format_label* other{};  // the OTHER label, or null
};

// A text of a search-list entry: a 16-bit length and 32 characters.
struct format_search_text {
  std::int16_t length;
  char text[32];
};
static_assert(sizeof(format_search_text) == 34);

// An entry of the session's format search list: the library and a second
// text.
struct format_search_entry {
  format_search_text library;
  format_search_text second;
};

// What yfubfmt answers for a name that is no built-in format.
constexpr status_t YFUBFMT_USER = 0x8001D831;

namespace host {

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
// Opens (and closes again) catalog entry name of type entry_type (8
// characters) in the catalog of a search-list entry; value receives the
// value of the opened entry block at offset 56. A failure when absent.
KIV_STUB(tables::SUPERVISOR, 483, status_t, xlopen,
         (const format_search_entry* entry, const char* name, std::int32_t length, const char* entry_type,
          double* value),
         (entry, name, length, entry_type, value))

// The format-control data set. xoopen opens a data set from a 652-byte
// open block (library at 0, member length at 20, member at 22, type at 54,
// mode at 64) and answers its handle.
KIV_STUB(tables::SUPERVISOR, 484, status_t, xoopen, (std::uint8_t* open_block, void** handle),
         (open_block, handle))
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
KIV_STUB(tables::SUPERVISOR, 493, status_t, xoclose, (void* handle), (handle))
// Deletes the data set whose name block (the first 64 bytes of its open
// block) is given.
KIV_STUB(tables::SUPERVISOR, 494, status_t, xddel2, (const std::uint8_t* name_block), (name_block))

}  // namespace host
