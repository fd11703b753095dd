// Reads arbitrary bytes as a tag stream: as persisted strings (the strings
// member of a stored object) and as parameter-block items and object
// references. Every input gives a status; none may crash, hang, read past
// the bytes or allocate more than the bytes can describe.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/host.h"
#include "platform/objects/object_system.h"
#include "platform/pools.h"
#include "runtime/persistence.h"
#include "runtime/session.h"
#include "runtime/string_tables.h"
#include "runtime/support/dispatch.h"
#include "runtime/text_service.h"
#include "tests/runtime/qis_stand_ins.h"
#include "tests/fuzz/fuzz_host.h"
#include "host/object_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static platform::host* h = fuzz_class_host({{"qis", &qis_fixture::entry}});
  if (size < 1 || size > 4096) return 0;
  qis::session_control_block* session = qis::qistini(nullptr);
  if (session == nullptr) std::abort();
  host_pool* pool = platform::create_pool(*h, nullptr, "fuzz", false);
  argument_item make[4] = {make_text_item(KEY_FAMILY, "qis", 3), make_text_item(KEY_CLASS, "string_manager", 14),
                           make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr),
                           make_address_item(KEY_POOL, ITEM_ADDRESS, pool)};
  if (st_failed(qis::wobmth(session->root, nullptr, OM_NEW_INSTANCE, 4, make))) std::abort();
  void* manager = make[2].address;
  // A read-mode table of three strings in memory.
  qis::text_handle handles[3] = {qis::qisstxt(manager, "zero", 4), qis::qisstxt(manager, "one", 3), nullptr};
  qis::string_table_record table{};
  table.manager = manager;
  table.handles = handles;
  table.count = 3;
  table.mode = qis::TABLE_READ;

  qis::tag_stream s{};
  s.content = data + 1;
  s.content_length = static_cast<std::uint32_t>(size - 1);
  std::vector<void*> made;
  for (int step = 0; step < 64 && s.generations < s.content_length; ++step) {
    std::uint32_t before = s.generations;
    status_t st = ST_OK;
    switch (data[0] % 3) {
      case 0: {
        argument_item items[2] = {make_result_item(), make_address_item(KEY_VALUE_ITEM, ITEM_ADDRESS, &s)};
        st = qis::wobmth(manager, nullptr, OM_RESTORE_STRING, 2, items);
        break;
      }
      case 1: {
        argument_item item{}, spare{};
        st = qis::qisrspb(&s, &item, pool, &table, nullptr, nullptr, &spare);
        break;
      }
      default: {
        void* object = nullptr;
        st = qis::qisrsob(&s, pool, &object, &table, nullptr, nullptr);
        if (object != nullptr) made.push_back(object);
        break;
      }
    }
    if (s.generations > s.content_length + 3) std::abort();  // at most the alignment past the end
    if (st_failed(st) || s.generations == before) break;
  }
  for (void* o : made)
    call_cell(static_cast<object_header*>(o)->cls->cells[CELL_DELETE], o, OM_DELETE, 0, nullptr);
  call_cell(static_cast<object_header*>(manager)->cls->cells[CELL_DELETE], manager, OM_DELETE, 0, nullptr);
  platform::delete_pool(*h, pool);
  return 0;
}
