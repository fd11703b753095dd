// Temporary libraries and member options of the host: a library reference
// assigned to an engine and a path for a while (table 39), and option
// texts parsed into a member's open block for the open (table 203). The
// internal document's tables are opened this way as data sets: a library
// of engine "KIVEDOC " at the document path, a member named by the
// document item, and the option "DOC_SEQNO=n" with the item's number.
#pragma once

#include <cstdint>

#include "host/stub.h"
#include "host/tables.h"
#include "host/types.h"

namespace host {

// Assigns the 8-character blank-padded library reference to the library
// engine (8 characters, blank-padded) at the path (path_length bytes).
// 0 for a new assignment; LIBRARY_ALREADY_ASSIGNED (a note) when the
// reference already names that engine and path (nothing changes, and the
// assignment is not the caller's to end); LIBRARY_IN_USE when the
// reference names another library, which is left as it is; ST_BAD_ARGUMENT
// for a blank or unprintable reference, an unknown engine or a bad path.
// The library table is the host's (null: the session's).
KIV_STUB(tables::LIBRARIES, 103, status_t, xhlasn2,
         (void* library_table, const char* library_reference, const char* engine, const char* path,
          std::int32_t path_length, std::int32_t options, std::int32_t reserved),
         (library_table, library_reference, engine, path, path_length, options, reserved))

// Ends the assignment of the library reference; ST_NOT_FOUND when it has
// none.
KIV_STUB(tables::LIBRARIES, 74, status_t, xhldas2, (void* library_table, const char* library_reference),
         (library_table, library_reference))

constexpr status_t LIBRARY_ALREADY_ASSIGNED = 0x0001F830;
constexpr status_t LIBRARY_IN_USE = 0x8001F831;
constexpr status_t MEMBER_OPTION_UNKNOWN = 0x8001F832;

// Parses the NUL-terminated option text ("NAME=value", blank-separated)
// into the open block, whose option word (OPEN_REQUEST_OPTIONS) then names
// the parsed list; kind 1 is a member option, reserved is 1.
// MEMBER_OPTION_UNKNOWN for an option the host does not know (the block
// keeps no list then).
KIV_STUB(tables::DATA_SETS, 84, status_t, xhopt,
         (std::int32_t kind, const char* text, std::uint8_t* open_block, std::int32_t reserved),
         (kind, text, open_block, reserved))

// Releases the options parsed into the open block (nothing when it holds
// none) and clears its option word.
KIV_STUB(tables::DATA_SETS, 85, status_t, xyhpfre, (std::uint8_t* open_block, std::int32_t kind, std::int32_t reserved),
         (open_block, kind, reserved))

// Offset in the 652-byte open block of the 32-bit word naming its parsed
// option list (0: none).
constexpr std::int32_t OPEN_REQUEST_OPTIONS = 100;

}  // namespace host
