// Reads arbitrary bytes as the column part of a persisted data object's
// "_metadata_" member (after a well-formed base part: no name or label, no
// scalars) into a new QIS.DATA, so that every input reaches the column
// reader. Every input gives a status; none may crash, hang or read past
// the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/host.h"
#include "platform/objects/object_system.h"
#include "runtime/persistence.h"
#include "runtime/session.h"
#include "runtime/string_tables.h"
#include "runtime/text_service.h"
#include "tests/data/collection_stand_in.h"
#include "tests/fuzz/fuzz_host.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static platform::host* h = fuzz_class_host({{"qis", &data_fixture::qis_entry},
                                               {"collection", &data_fixture::collection_entry}});
  (void)h;
  if (size > 4096) return 0;
  qis::session_control_block* session = qis::qistini(nullptr);
  if (session == nullptr) std::abort();
  void* manager = qis::qisgsm();
  argument_item make[3] = {make_text_item(KEY_FAMILY, "qis", 3), make_text_item(KEY_CLASS, "data", 4),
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
  // Version 4, no name or label (0xFFFF), no scalars; then the input.
  std::vector<std::uint8_t> bytes = {4, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
  bytes.insert(bytes.end(), data, data + size);
  qis::tag_stream s{};
  s.content = bytes.data();
  s.content_length = static_cast<std::uint32_t>(bytes.size());
  argument_item items[3] = {make_address_item(0, ITEM_ADDRESS, &s),
                            make_address_item(0, ITEM_ADDRESS, &table),
                            make_address_item(0, ITEM_ADDRESS, nullptr)};
  status_t st = qis::wobmth(object, nullptr, OM_RESTORE_YOURSELF, 3, items);
  if (st != ST_OK && st != ST_RESTORE_FAILED) std::abort();
  if (s.generations > s.content_length + 3) std::abort();  // at most the alignment past the end
  qis::delete_object(object);
  return 0;
}
