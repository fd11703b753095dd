// Reads arbitrary bytes as the stored WHERE trees and conditional-format
// lists of persisted templates: the first byte picks the reader (even:
// qisrw, odd: qissgrf) and whether a string table turns tag leaves back
// into texts; the rest is the stream. Every input gives a status; none may
// crash, hang, read past the bytes or leave a tree or list behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "host/where_node.h"
#include "host/where_table.h"
#include "platform/host.h"
#include "platform/pools.h"
#include "platform/tasks.h"
#include "runtime/conditional_formats.h"
#include "runtime/persistence.h"
#include "runtime/session.h"
#include "runtime/stored_where.h"
#include "runtime/string_tables.h"
#include "runtime/text_service.h"
#include "tests/fuzz/fuzz_host.h"
#include "tests/runtime/qis_stand_ins.h"
#include "where/entry.h"

namespace {

task_control_record* owner() { return platform::current_task_record()->control; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static platform::host* h = [] {
    platform::host* made = fuzz_class_host({{"qis", &qis_fixture::entry}});
    // The WHERE module's routine table, registered as its entry does when
    // the host loads it.
    if (st_failed(kivfiltr(0, nullptr))) std::abort();
    return made;
  }();
  if (size < 1 || size > 4096) return 0;
  if (qis::qistini(nullptr) == nullptr) std::abort();
  void* manager = qis::qisgsm();
  if (manager == nullptr) std::abort();
  // A read-mode table of two strings.
  qis::text_handle handles[2] = {qis::qisstxt(manager, "zero", 4), qis::qisstxt(manager, "one", 3)};
  qis::string_table_record table{};
  table.manager = manager;
  table.handles = handles;
  table.count = 2;
  table.mode = qis::TABLE_READ;
  const bool with_table = (data[0] & 2) != 0;

  // An exact-size copy, so that a read past the end is caught.
  std::vector<std::uint8_t> bytes(data + 1, data + size);
  qis::tag_stream s{};
  s.content = bytes.data();
  s.content_length = static_cast<std::uint32_t>(bytes.size());
  host_pool* pool = platform::create_pool(*h, nullptr, "fuzz", false);
  if ((data[0] & 1) == 0) {
    where_node* tree = nullptr;
    qis::qisrw(&tree, pool, &s, with_table ? &table : nullptr, with_table ? 1 : 0);
    if (tree != nullptr) host::xowrfret(owner(), &tree);
  } else {
    qis::conditional_format* list = nullptr;
    qis::qissgrf(&list, pool, &s, with_table ? &table : nullptr);
    qis::qisdelf(owner(), &list, pool);
  }
  if (s.generations > s.content_length + 3) std::abort();  // at most the alignment past the end
  platform::delete_pool(*h, pool);
  return 0;
}
