// Reads arbitrary bytes as the definition stream of a column, title or table
// template (the first byte chooses): the template base's section, then the
// class's own (texts, expressions, the table's lists resolved to its
// children). Every input gives a status; none may crash, hang, read past
// the bytes, or leave a block in the template's pool once it is deleted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/host.h"
#include "platform/messages.h"
#include "platform/objects/object_system.h"
#include "platform/pools.h"
#include "runtime/persistence.h"
#include "runtime/session.h"
#include "runtime/string_tables.h"
#include "runtime/support/dispatch.h"
#include "runtime/text_service.h"
#include "templates/column_templates.h"
#include "templates/definition_stream.h"
#include "tests/runtime/qis_stand_ins.h"
#include "tests/fuzz/fuzz_host.h"
#include "host/object_records.h"

namespace {

// The request arrives as a pointer to a class_request pointer, hence the double indirection, and
// the class name is counted, so its length has to be passed along. A name outside the five
// compared here gets ST_NOT_IN_MODULE.
status_t template_entry(std::int32_t, void* request) {
  class_request* r = *static_cast<class_request**>(request);
  std::string name(r->class_name, static_cast<std::size_t>(r->class_length));
  for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (name == "template") return qis::otmpld(r);
  if (name == "column") return qis::qiscol(r);
  if (name == "title") return qis::qistitl(r);
  if (name == "table") return qis::qistbl(r);
  if (name == "tree") return qis::qistrel(r);
  return ST_NOT_IN_MODULE;
}

// The names are in upper case and match only because template_entry folds them first. Their order
// decides what a stored input reaches: a first byte of 5 gives 5 % 3 = 2, TABLE.
const char* const classes[] = {"COLUMN", "TITLE", "TABLE"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static platform::host* h = fuzz_class_host({{"qis", &qis_fixture::entry}, {"template", &template_entry}});
  if (size < 1 || size > 8192) return 0;
  qis::session_control_block* session = qis::qistini(nullptr);
  if (session == nullptr) std::abort();
  void* manager = qis::qisgsm();
  if (manager == nullptr) std::abort();
  // The null fourth handle is counted in table.count, so a stream can also name an entry that has
  // no text.
  qis::text_handle handles[4] = {qis::qisstxt(manager, "kid", 3), qis::qisstxt(manager, "HEAD", 4),
                                 qis::qisstxt(manager, "x", 1), nullptr};
  qis::string_table_record table{};
  table.manager = manager;
  table.handles = handles;
  table.count = 4;
  table.mode = qis::TABLE_READ;

  const char* cls = classes[data[0] % 3];
  // Each input gets its own pool, so the block count at the end covers this template alone.
  host_pool* pool = platform::create_pool(*h, nullptr, "fuzz column templates", false);
  argument_item make[5] = {make_text_item(KEY_FAMILY, "TEMPLATE", 8),
                           make_text_item(KEY_CLASS, cls, static_cast<std::uint16_t>(std::strlen(cls))),
                           make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr),
                           make_address_item(KEY_POOL, ITEM_ADDRESS, pool),
                           make_address_item(KEY_STRING_MANAGER, ITEM_OBJECT, manager)};
  if (st_failed(qis::wobmth(session->root, nullptr, OM_NEW_INSTANCE, 5, make))) std::abort();
  void* t = make[2].address;
  if (t == nullptr) std::abort();

  qis::tag_stream cursor{};
  cursor.content = data + 1;
  cursor.content_length = static_cast<std::uint32_t>(size - 1);
  argument_item items[4] = {
      make_address_item(0, ITEM_ADDRESS, &cursor), make_address_item(0, ITEM_ADDRESS, &table),
      make_address_item(0, ITEM_OBJECT, nullptr), make_address_item(0, ITEM_OBJECT, nullptr)};
  // The status is dropped because a refused stream is a normal result; the cursor and the pool are
  // what get checked.
  qis::wobmth(t, nullptr, OM_RESTORE_YOURSELF, 4, items);
  // The cursor may pass the end by alignment only: with 5 content bytes, 8 is accepted and 9
  // aborts.
  if (cursor.generations > cursor.content_length + 3) std::abort();

  // A template whose restore failed is deleted the same way, so partly read definitions are held
  // to the same block count.
  call_cell(static_cast<object_header*>(t)->cls->cells[CELL_DELETE], t, OM_DELETE, 0, nullptr);
  // The count has to come after the template's delete and before the pool's, which would take any
  // leftover block with it.
  if (platform::pool_blocks(pool) != 0) std::abort();
  platform::delete_pool(*h, pool);
  {
    // The host outlives the input, so messages raised by one run would otherwise pile up over the
    // whole process.
    auto& m = h->area<platform::message_state>();
    std::lock_guard<std::mutex> g(m.lock);
    m.raised.clear();
  }
  return 0;
}
