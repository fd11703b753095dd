// Catalog entries: named entries of a type (for example "TRANTAB ",
// blank-padded to 8) holding records read in order, and the statuses of
// their reading (host/libraries.h) and writing (host/supervisor_files.h).
#pragma once

#include <cstdint>

#include "host/types.h"

// Names an entry to open (in-memory record; zeroed when made). The name is
// compared as given: callers upper-case it.
struct catalog_entry_block {
  std::uint16_t name_length;  // at most 32
  char name[32];
  char type[8];  // blank-padded
};

constexpr status_t CATALOG_NOT_FOUND = 0x8001C006;   // no entry of that name and type
constexpr status_t CATALOG_END = 0x0001C00A;         // no further record
constexpr status_t CATALOG_BAD_REQUEST = 0x8001C007; // null or unknown handle, bad length
