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
std::int32_t zgettab(table_name name, std::uint8_t* table1, std::uint8_t* table2);

}  // namespace qis
