// Reads arbitrary bytes as a style's definition stream: the template base's
// section, then the style's own (records of every kind, colours, texture
// locations, expressions), then the settling of its trees. Every input
// gives a status; none may crash, hang, read past the bytes, or leave a
// block in the style's pool once the style is deleted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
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
#include "templates/definition_stream.h"
#include "templates/style_template.h"
#include "tests/runtime/qis_stand_ins.h"
#include "tests/fuzz/fuzz_host.h"
#include "host/object_records.h"

namespace {

status_t template_entry(std::int32_t, void* request) {
  class_request* r = *static_cast<class_request**>(request);
  std::string name(r->class_name, static_cast<std::size_t>(r->class_length));
  for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (name == "template") return qis::otmpld(r);
  if (name == "style") return qis::qistyled(r);
  return ST_NOT_IN_MODULE;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static platform::host* h = fuzz_class_host({{"qis", &qis_fixture::entry}, {"template", &template_entry}});
  if (size < 1 || size > 8192) return 0;
  qis::session_control_block* session = qis::qistini(nullptr);
  if (session == nullptr) std::abort();
  void* manager = qis::qisgsm();
  if (manager == nullptr) std::abort();
  qis::text_handle handles[5] = {qis::qisstxt(manager, "S", 1), qis::qisstxt(manager, "red", 3),
                                 qis::qisstxt(manager, "!TEXTURELOCa.png", 16),
                                 qis::qisstxt(manager, "12pt", 4), nullptr};
  qis::string_table_record table{};
  table.manager = manager;
  table.handles = handles;
  table.count = 5;
  table.mode = qis::TABLE_READ;

  host_pool* pool = platform::create_pool(*h, nullptr, "fuzz styles", false);
  argument_item make[5] = {make_text_item(KEY_FAMILY, "TEMPLATE", 8), make_text_item(KEY_CLASS, "STYLE", 5),
                           make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr),
                           make_address_item(KEY_POOL, ITEM_ADDRESS, pool),
                           make_address_item(KEY_STRING_MANAGER, ITEM_OBJECT, manager)};
  if (st_failed(qis::wobmth(session->root, nullptr, OM_NEW_INSTANCE, 5, make))) std::abort();
  void* style = make[2].address;
  qis::style_block* s = qis::style_of(style);
  if (s == nullptr) std::abort();
  // Bit 0 of the first byte asks the style to settle its own trees.
  if ((data[0] & 1) != 0) s->base.value_bits[8] |= 0x80;

  qis::tag_stream cursor{};
  cursor.content = data + 1;
  cursor.content_length = static_cast<std::uint32_t>(size - 1);
  argument_item items[4] = {
      make_address_item(0, ITEM_ADDRESS, &cursor), make_address_item(0, ITEM_ADDRESS, &table),
      make_address_item(0, ITEM_OBJECT, nullptr), make_address_item(0, ITEM_OBJECT, nullptr)};
  qis::wobmth(style, nullptr, OM_RESTORE_YOURSELF, 4, items);
  if (cursor.generations > cursor.content_length + 3) std::abort();

  // What was restored must export without harm.
  argument_item ask[6] = {argument_item{},       make_int_item(427, 0), make_int_item(626, 0),
                          make_int_item(872, 0), make_int_item(694, 0), make_int_item(5000, 0)};
  qis::wobmth(style, nullptr, OM_EXPORT_STYLE, 6, ask);

  call_cell(static_cast<object_header*>(style)->cls->cells[CELL_DELETE], style, OM_DELETE, 0, nullptr);
  if (platform::pool_blocks(pool) != 0) std::abort();
  platform::delete_pool(*h, pool);
  {
    auto& m = h->area<platform::message_state>();
    std::lock_guard<std::mutex> g(m.lock);
    m.raised.clear();
  }
  return 0;
}
