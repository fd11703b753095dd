// zgettab, zputtab: translation tables in the host catalog.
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
#include "host/catalog_writing.h"
#include "host/libraries.h"
#include "host/status.h"
#include "host/supervisor_files.h"
#include "host/types.h"
#include "runtime/support/plain_text.h"

namespace qis {

namespace {

constexpr std::int32_t RECORD_BYTES = 257;
constexpr status_t ST_DAMAGED_TABLE = 0x8001C008;

status_t read_record(void* handle, std::uint8_t* record) {
  std::int32_t length = 0;
  status_t st = host::xhoread(handle, record, RECORD_BYTES, &length);
  if (st != 0) return st;
  if (length != RECORD_BYTES || (record[0] != '^' && record[0] != '_')) return ST_DAMAGED_TABLE;
  return 0;
}

catalog_entry_block entry_of(const table_name& name) {
  catalog_entry_block entry{};
  entry.name_length = name.length > 32 ? 32 : name.length;
  for (std::uint16_t i = 0; i < entry.name_length; ++i) entry.name[i] = kiv::upper_ascii(name.name[i]);
  std::memcpy(entry.type, "TRANTAB ", 8);
  return entry;
}

bool named(const catalog_entry_block& entry, const char* name) {
  const std::size_t n = std::strlen(name);
  return entry.name_length == n && std::memcmp(entry.name, name, n) == 0;
}

// A language whose table may be kept under a neighbour's name: the name
// to try instead, or null.
const char* neighbour_of(const catalog_entry_block& entry) {
  if (named(entry, "NORWEGIA")) return "DANISH";
  if (named(entry, "FINNISH")) return "SWEDISH";
  return nullptr;
}

table_name name_block(const char* name) {
  table_name block{};
  std::memset(block.name, ' ', sizeof block.name);
  if (name == nullptr) return block;
  std::int32_t n = 8;
  while (n > 0 && (name[n - 1] == ' ' || name[n - 1] == '\0')) --n;
  std::memcpy(block.name, name, static_cast<std::size_t>(n));
  block.length = static_cast<std::uint16_t>(n);
  return block;
}

status_t write_record(void* handle, char marker, const std::uint8_t* table) {
  std::uint8_t record[RECORD_BYTES];
  record[0] = static_cast<std::uint8_t>(marker);
  std::memcpy(record + 1, table, 256);
  return host::xhowrit(handle, record, RECORD_BYTES);
}

}  // namespace

std::int32_t zgettab(table_name name, std::uint8_t* table1, std::uint8_t* table2) {
  if (table1 == nullptr && table2 == nullptr) return 0;
  catalog_entry_block entry = entry_of(name);
  void* handle = nullptr;
  status_t st = host::xhoopen(&entry, &handle);
  if (st_failed(st) && st_code(st) == st_code(CATALOG_NOT_FOUND)) {
    if (const char* other = neighbour_of(entry); other != nullptr) {
      entry.name_length = static_cast<std::uint16_t>(std::strlen(other));
      std::memcpy(entry.name, other, entry.name_length);
      st = host::xhoopen(&entry, &handle);
    }
  }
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

status_t zputtab(table_name name, const std::uint8_t* table1, const std::uint8_t* table2) {
  const catalog_entry_block entry = entry_of(name);
  void* handle = nullptr;
  status_t st = host::xhowopn(&entry, CATALOG_WRITE, &handle);
  if (st_failed(st)) return st;
  if (table1 != nullptr) st = write_record(handle, '^', table1);
  if (!st_failed(st) && table2 != nullptr) st = write_record(handle, '_', table2);
  const status_t closed = host::xhowcls(handle);
  return st_failed(st) ? st : closed;
}

std::int32_t zgetttb(const char* name, std::uint8_t* table1, std::uint8_t* table2) {
  return zgettab(name_block(name), table1, table2);
}

status_t zputttb(const char* name, const std::uint8_t* table1, const std::uint8_t* table2) {
  return zputtab(name_block(name), table1, table2);
}

}  // namespace qis
