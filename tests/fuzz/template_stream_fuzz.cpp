// Reads arbitrary bytes as a template's definition stream, the way a
// template restores itself from a template store: sections, attributes,
// dynamic booleans, children (built-in classes and object references),
// conditional-format lists and source strings. Every input gives a status;
// none may crash, hang, read past the bytes, or leave a block in the
// template's pool once the template is deleted.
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
#include "runtime/support/text.h"
#include "runtime/text_service.h"
#include "templates/definition_stream.h"
#include "templates/template_base.h"
#include "tests/runtime/qis_stand_ins.h"
#include "tests/fuzz/fuzz_host.h"
#include "host/object_records.h"

namespace {

// A built-in template class whose own section is only the end tag.
status_t column_restore(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                        argument_item* items) {
  // The parent class restores the base section first and moves the cursor in items[0] past it;
  // only then does the cursor stand at this class's own section. A failure there goes straight
  // back, before a tag is read.
  status_t st = qis::wobmth(object, context->parent, id, count, items);
  if (st_failed(st)) return st;
  std::uint16_t tag = 0;
  if (st_failed(st = qis::read_u16(static_cast<qis::tag_stream*>(items[0].address), &tag))) return st;
  // The class has no records of its own, so a tag other than TAG_END is refused as a bad stream.
  return tag == qis::TAG_END ? ST_OK : ST_BAD_STREAM;
}

status_t template_entry(std::int32_t, void* request) {
  // The request arrives as a pointer to a pointer, so it takes two steps to reach the
  // class_request.
  class_request* r = *static_cast<class_request**>(request);
  std::string name(r->class_name, static_cast<std::size_t>(r->class_length));
  // Lowers ASCII letters only, so "COLUMN" and "column" both match the names below whatever the
  // locale.
  for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (name == "template") return qis::otmpld(r);
  if (name == "column") {
    // The declaration, rows and bindings are static, so they stay valid after this call returns.
    static const qis::class_declaration decl{
        "TEMPLATE", "COLUMN", "TEMPLATE.TEMPLATE", nullptr, false, 0, 1, 1, 0, 0, 0};
    static const method_declaration_row rows[] = {{.method_id = OM_RESTORE_YOURSELF}};
    static const qis::method_to_bind binds[] = {{OM_RESTORE_YOURSELF, &column_restore, BIND_INSTANCE_METHOD}};
    // The instance size is that of the base's template_block, because COLUMN adds no fields of its
    // own.
    qis::class_definition d{&decl, rows, {}, static_cast<std::int32_t>(sizeof(qis::template_block)),
                            {},    binds};
    return qis::define_class(r, d);
  }
  return ST_NOT_IN_MODULE;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The host is built on the first input and shared by the later ones, so each run has to undo
  // what it changes there.
  static platform::host* h = fuzz_class_host({{"qis", &qis_fixture::entry},
                                               {"template", &template_entry},
                                               {"ptest", &qis_fixture::persist_entry}});
  // At least one byte is needed because data[0] holds the switch. A size of 1 is still useful: it
  // gives an empty stream.
  if (size < 1 || size > 8192) return 0;
  qis::session_control_block* session = qis::qistini(nullptr);
  if (session == nullptr) std::abort();
  void* manager = qis::qisgsm();
  if (manager == nullptr) std::abort();
  // The last handle is null but is counted in the table, so a stream can also refer to an entry
  // that has no text.
  qis::text_handle handles[4] = {qis::qisstxt(manager, "zero", 4), qis::qisstxt(manager, "one", 3),
                                 qis::qisstxt(manager, "TWO", 3), nullptr};
  qis::string_table_record table{};
  table.manager = manager;
  table.handles = handles;
  table.count = 4;
  table.mode = qis::TABLE_READ;

  // The pool belongs to this one input, so its block count at the end speaks for this template
  // alone.
  host_pool* pool = platform::create_pool(*h, nullptr, "fuzz templates", false);
  argument_item make[5] = {make_text_item(KEY_FAMILY, "TEMPLATE", 8),
                           make_text_item(KEY_CLASS, "TEMPLATE", 8),
                           make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr),
                           make_address_item(KEY_POOL, ITEM_ADDRESS, pool),
                           make_address_item(KEY_STRING_MANAGER, ITEM_OBJECT, manager)};
  if (st_failed(qis::wobmth(session->root, nullptr, OM_NEW_INSTANCE, 5, make))) std::abort();
  void* t = make[2].address;

  // Bit 0 of the first byte picks the switch. Both branches write it, so the outcome depends on
  // this input and not on the flag's earlier state.
  if ((data[0] & 1) != 0)
    session->flags |= qis::KEEP_SOURCE_SWITCH;
  else
    session->flags &= ~qis::KEEP_SOURCE_SWITCH;
  qis::tag_stream s{};
  s.content = data + 1;
  s.content_length = static_cast<std::uint32_t>(size - 1);
  argument_item items[4] = {
      make_address_item(0, ITEM_ADDRESS, &s), make_address_item(0, ITEM_ADDRESS, &table),
      make_address_item(0, ITEM_OBJECT, nullptr), make_address_item(0, ITEM_OBJECT, nullptr)};
  // The status is ignored on purpose: arbitrary bytes may well be refused, and a half-restored
  // template must still survive the export and delete below.
  qis::wobmth(t, nullptr, OM_RESTORE_YOURSELF, 4, items);
  // With 10 content bytes a position of 13 passes and 14 aborts.
  if (s.generations > s.content_length + 3) std::abort();  // at most the alignment past the end

  // What was restored must read back without harm.
  std::uint8_t bits[qis::TEMPLATE_BIT_BYTES];
  argument_item ask[4] = {argument_item{}, make_address_item(0, ITEM_ADDRESS, bits), make_int_item(500, 0),
                          make_address_item(501, ITEM_TEXT_HANDLE, nullptr)};
  qis::wobmth(t, nullptr, OM_EXPORT, 4, ask);
  // On success the list is a block from the default pool that the caller owns, so it is freed
  // here. It lies outside the template's pool, and the block count below would not notice it.
  argument_item list = make_result_item();
  if (!st_failed(qis::wobmth(t, nullptr, OM_OBJECT_LIST, 1, &list)) && list.counted.address != nullptr)
    kiv::vmfree_handler(v_global_gcb_anchor->default_pool, const_cast<void*>(list.counted.address), 0, 0);

  // The switch sits in the session, not in the template, so it is cleared here by hand.
  session->flags &= ~qis::KEEP_SOURCE_SWITCH;
  // The delete has to come before the count: only then does a remaining block mean that restore,
  // export or delete lost it.
  call_cell(static_cast<object_header*>(t)->cls->cells[CELL_DELETE], t, OM_DELETE, 0, nullptr);
  if (platform::pool_blocks(pool) != 0) std::abort();
  platform::delete_pool(*h, pool);
  {
    // Refused streams can raise messages in the shared host. They are cleared under the lock, so
    // that they don't pile up from run to run.
    auto& m = h->area<platform::message_state>();
    std::lock_guard<std::mutex> g(m.lock);
    m.raised.clear();
  }
  return 0;
}
