// zgettab: a translation table from the host catalog.
//
// A catalog entry of type "TRANTAB " (named by the upper-cased table name)
// holds one or two records of 257 bytes:
//
//   offset  size  meaning
//   0       1     marker: '^' the first table, '_' the second
//   1       256   the table: byte c translates to table[c]
//
// The first table's record, when present, comes first. A record of another
// length or marker is damaged and answers ST_DAMAGED_TABLE.
#include "runtime/translation_tables.h"

#include <cstring>

#include "host/catalog.h"
#include "host/status.h"

namespace qis {

namespace {

constexpr std::int32_t RECORD_BYTES = 257;
constexpr status_t ST_DAMAGED_TABLE = 0x8001C008;

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

status_t read_record(void* handle, std::uint8_t* record) {
  std::int32_t length = 0;
  status_t st = host::xhoread(handle, record, RECORD_BYTES, &length);
  if (st != 0) return st;
  if (length != RECORD_BYTES || (record[0] != '^' && record[0] != '_')) return ST_DAMAGED_TABLE;
  return 0;
}

}  // namespace

std::int32_t zgettab(table_name name, std::uint8_t* table1, std::uint8_t* table2) {
  if (table1 == nullptr && table2 == nullptr) return 0;
  catalog_entry_block entry{};
  entry.name_length = name.length > 32 ? 32 : name.length;
  for (std::uint16_t i = 0; i < entry.name_length; ++i) entry.name[i] = upper(name.name[i]);
  std::memcpy(entry.type, "TRANTAB ", 8);
  void* handle = nullptr;
  status_t st = host::xhoopen(&entry, &handle);
  if (st_failed(st)) return static_cast<std::int32_t>(st);
  std::uint8_t record[RECORD_BYTES];
  std::int32_t result = 0;
  st = read_record(handle, record);
  if (st_code(st) == st_code(CATALOG_END)) {
    result = 2;
  } else if (st != 0) {
    result = static_cast<std::int32_t>(st);
  } else if (record[0] == '_') {
    if (table2 != nullptr) std::memcpy(table2, record + 1, 256);
    result = table1 != nullptr ? 1 : 0;
  } else {
    if (table1 != nullptr) std::memcpy(table1, record + 1, 256);
    if (table2 != nullptr) {
      st = read_record(handle, record);
      if (st == 0 && record[0] != '_') st = ST_DAMAGED_TABLE;
      if (st == 0) std::memcpy(table2, record + 1, 256);
      result = static_cast<std::int32_t>(st);
    }
  }
  host::xhoclos(handle);
  return result;
}

}  // namespace qis
