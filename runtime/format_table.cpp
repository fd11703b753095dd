// The manager's format table: the format specifications that directives name
// ({...} and "&"), each interned once as a 32-byte blank-padded row; the row
// number is the format index kept in argument records. The rows also form a
// balanced tree keyed by the 32 bytes. A host format reference is interned
// as the host's 32-byte description of it. The table starts with room for 10 rows
// and doubles; the tree is rebuilt over the moved rows.
#include <cstddef>
#include <cstring>

#include "host/format_texts.h"
#include "host/formats.h"
#include "host/supervisor_formats.h"
#include "runtime/string_manager.h"
#include "runtime/support/balanced_tree.h"
#include "runtime/support/text.h"

namespace qis {

namespace {

struct format_row {
  kiv::tree_node links;
  std::uint16_t spare;
  char specification[32];
};

std::int32_t compare_rows(const void* a, const void* b, std::int32_t length, std::int32_t offset) {
  return std::memcmp(static_cast<const char*>(a) + offset, static_cast<const char*>(b) + offset,
                     static_cast<std::size_t>(length));
}

kiv::tree_node* insert(string_manager_block* m, format_row* row) {
  row->links = kiv::tree_node{};
  return kiv::ztrebdf(reinterpret_cast<kiv::tree_node**>(&m->format_root), &row->links, 32,
                      offsetof(format_row, specification), &compare_rows);
}

}  // namespace

std::int32_t add_format(string_manager_block* m, std::int32_t reference, const char* text, std::int32_t length) {
  if (m == nullptr) return -1;
  char described[32];
  if (text == nullptr) {
    // A host format reference stands for the host's description of it.
    if (reference < 100 || st_failed(host::xfrshow(nullptr, format_reference_handle(reference), described)))
      return -1;
    text = described;
    length = 32;
  }
  if (length == -1) length = kiv::wzstlen(text);
  if (length <= 0) return -1;
  auto* rows = static_cast<format_row*>(m->format_rows);
  if (m->format_rows_used == m->format_capacity) {
    if (m->format_capacity >= 0x8000) return -1;  // indexes are 16-bit, 0xFFFF meaning none
    std::int32_t capacity = m->format_capacity == 0 ? 10 : m->format_capacity * 2;
    auto* grown = static_cast<format_row*>(m->pool->allocate(
        m->pool, static_cast<std::uint32_t>(capacity) * sizeof(format_row), POOL_ZERO_FILL));
    if (grown == nullptr) return -1;
    if (rows != nullptr) {
      std::memcpy(grown, rows, static_cast<std::size_t>(m->format_rows_used) * sizeof(format_row));
      m->pool->release(m->pool, rows, static_cast<std::uint32_t>(m->format_capacity) * sizeof(format_row), 0);
    }
    rows = grown;
    m->format_rows = rows;
    m->format_capacity = capacity;
    m->format_root = nullptr;
    for (std::int32_t i = 0; i < m->format_rows_used; ++i) insert(m, &rows[i]);
  }
  format_row* row = &rows[m->format_rows_used];
  std::memset(row->specification, ' ', 32);
  std::memcpy(row->specification, text, static_cast<std::size_t>(length < 32 ? length : 32));
  auto* found = reinterpret_cast<format_row*>(insert(m, row));
  if (found == row) ++m->format_rows_used;
  return static_cast<std::int32_t>(found - rows);
}

std::int32_t format_specification(const string_manager_block* m, std::int32_t index, const char** text) {
  if (m == nullptr || index < 0 || index >= m->format_rows_used) return 0;
  const auto* row = &static_cast<const format_row*>(m->format_rows)[index];
  *text = row->specification;
  return kiv::wzstrip(row->specification, 32);
}

void release_format_table(string_manager_block* m) {
  if (m->format_rows != nullptr)
    m->pool->release(m->pool, m->format_rows,
                     static_cast<std::uint32_t>(m->format_capacity) * sizeof(format_row), 0);
  m->format_rows = nullptr;
  m->format_root = nullptr;
  m->format_rows_used = m->format_capacity = 0;
}

}  // namespace qis
