// Reads arbitrary bytes as the "_buffers_" item of a persisted tree data
// object (leading word, node count, nodes with their levels) into a new
// QIS.DATATREE. Every input gives a status; none may crash, hang or read
// past the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "data/datatree.h"
#include "platform/host.h"
#include "platform/objects/object_system.h"
#include "platform/pools.h"
#include "runtime/persistence.h"
#include "runtime/session.h"
#include "runtime/string_tables.h"
#include "runtime/text_service.h"
#include "tests/data/collection_stand_in.h"
#include "tests/fuzz/fuzz_host.h"

namespace {

status_t tree_entry(std::int32_t operation, void* request) {
  class_request* r = *static_cast<class_request**>(request);
  std::string name(r->class_name, static_cast<std::size_t>(r->class_length));
  for (char& ch : name) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch);
  if (name == "datatree") return qis::qisdtrl(r);
  return data_fixture::qis_entry(operation, request);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static platform::host* h = fuzz_class_host({{"qis", &tree_entry},
                                               {"collection", &data_fixture::collection_entry}});
  (void)h;
  if (size > 4096) return 0;
  qis::session_control_block* session = qis::qistini(nullptr);
  if (session == nullptr) std::abort();
  void* manager = qis::qisgsm();
  argument_item make[3] = {make_text_item(KEY_FAMILY, "qis", 3), make_text_item(KEY_CLASS, "datatree", 8),
                           make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr)};
  if (st_failed(qis::wobmth(session->root, nullptr, OM_NEW_INSTANCE, 3, make))) std::abort();
  void* object = make[2].address;
  // A read-mode table of two strings in memory.
  qis::text_handle handles[2] = {qis::qisstxt(manager, "NAME", 4), qis::qisstxt(manager, "Label", 5)};
  qis::string_table_record table{};
  table.manager = manager;
  table.handles = handles;
  table.count = 2;
  table.mode = qis::TABLE_READ;
  qis::tag_stream s{};
  s.content = data;
  s.content_length = static_cast<std::uint32_t>(size);
  status_t st = qis::rebuild_tree(object, &s, &table);
  if (st != ST_OK && st != ST_RESTORE_FAILED) std::abort();
  if (s.generations > s.content_length + 3) std::abort();  // at most the alignment past the end
  qis::delete_object(object);
  return 0;
}
