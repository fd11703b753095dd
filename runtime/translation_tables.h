// Translation tables: pairs of 256-byte character tables kept as host
// catalog entries of type "TRANTAB ".
#pragma once

#include <cstdint>

#include "host/types.h"

namespace qis {

// A table's name as callers pass it, by value: a 16-bit length (at most 32
// characters count) and the name, blank-padded.
struct table_name {
  std::uint16_t length;
  char name[32];
};

// Reads the entry named by name into table1 and table2 (256 bytes each;
// either may be null). Answers 0 when the requested tables were read; 1
// when the entry holds only the second table and the first was asked for
// (the second is copied when asked for); 2 when the entry holds no record;
// CATALOG_END when the second table was asked for and the entry holds only
// the first; a host failure (negative) when the entry cannot be opened or
// read. Both tables null: 0 without reading.
// An entry that is not found under "NORWEGIA" is looked for once under
// "DANISH", and "FINNISH" under "SWEDISH".
std::int32_t zgettab(table_name name, std::uint8_t* table1, std::uint8_t* table2);

// Replaces the entry's records by the given tables (either may be null:
// only the tables given are written, the first before the second). Answers
// the first failure of open, writes and close, else 0.
status_t zputtab(table_name name, const std::uint8_t* table1, const std::uint8_t* table2);

// The same with the name as 8 characters, blank-padded.
std::int32_t zgetttb(const char* name, std::uint8_t* table1, std::uint8_t* table2);
status_t zputttb(const char* name, const std::uint8_t* table1, const std::uint8_t* table2);

}  // namespace qis
