/*
 * Keeps an ordered list of link records for an object. link_add appends a zero-filled record from
 * the pool and fills it from keyed items; link_get answers the record at a cursor and moves the
 * cursor on. Both share the first, cursor and last pointers in the object's block, and last is
 * read only once first is set. qisdlnk hands the method tables to the class system.
 */
#include "data/datalink.h"

#include <cstring>

#include "host/ids.h"
#include "host/object_records.h"
#include "host/status.h"
#include "runtime/class_definition.h"
#include "runtime/support/text.h"

namespace qis {

namespace {

datalink_block* link_of(void* object, const method_context* context) {
  return module_block<datalink_block>(object, context);
}

host_pool* pool_of(const datalink_block* b) {
  return b->super.pool != nullptr ? b->super.pool : v_global_gcb_anchor->default_pool;
}

// Keeps at most LINK_TEXT_LENGTH characters; the stored length is the
// number kept. A text item without characters stores an empty text.
void store_text(const argument_item& item, std::uint16_t* length, char* text) {
  // A text of 40 characters is kept as its first 32 with length 32. No NUL is added, so a reader
  // must go by the length.
  std::uint16_t n = item.counted.length;
  if (n > LINK_TEXT_LENGTH) n = LINK_TEXT_LENGTH;
  if (item.counted.address == nullptr) n = 0;
  if (n > 0) std::memcpy(text, item.counted.address, n);
  *length = n;
}

status_t link_nothing(void*, const method_context*, std::int32_t, std::int32_t, argument_item*) {
  return ST_OK;
}

status_t link_add(void* object, const method_context* context, std::int32_t, std::int32_t count,
                  argument_item* items) {
  datalink_block* b = link_of(object, context);
  auto* r = static_cast<link_record*>(kiv::vmalcp_handler(pool_of(b), sizeof(link_record), POOL_ZERO_FILL));
  if (r == nullptr) return ST_NO_MEMORY;
  // The first record also becomes the cursor, so reading starts at the oldest link without a
  // position item.
  if (b->link.first == nullptr) {
    b->link.first = r;
    b->link.cursor = r;
  } else {
    b->link.last->next = r;
  }
  b->link.last = r;
  // The record is already linked here, so an add without items still leaves a link with empty
  // texts and value 0.
  for (std::int32_t i = 0; i < count && items != nullptr; ++i) {
    const argument_item& item = items[i];
    if (item.key == KEY_LIBREF)
      store_text(item, &r->libref_length, r->libref);
    else if (item.key == KEY_MEMBER)
      store_text(item, &r->member_length, r->member);
    else if (item.key == KEY_307)
      r->value = item.value;
  }
  return ST_OK;
}

status_t link_get(void* object, const method_context* context, std::int32_t, std::int32_t count,
                  argument_item* items) {
  datalink_block* b = link_of(object, context);
  link_record* r = b->link.cursor;
  // Items are handled in order, so a position item must come before the keys it is meant for.
  for (std::int32_t i = 0; i < count && items != nullptr; ++i) {
    argument_item& item = items[i];
    if (item.key == KEY_LINK_POSITION) {
      // Positions count from 0: with links A, B and C, a value of 2 steps to C, 0 or less gives A,
      // and 3 runs off the end.
      r = b->link.first;
      for (std::int32_t n = item.value; n > 0 && r != nullptr; --n) r = r->next;
    }
    if (r == nullptr) return ST_END_OF_LINKS;
    if (item.key == KEY_LIBREF) {
      item = make_text_item(0, r->libref, r->libref_length);
    } else if (item.key == KEY_MEMBER) {
      item = make_text_item(0, r->member, r->member_length);
    } else if (item.key == KEY_307) {
      item = make_address_item(0, ITEM_ADDRESS, nullptr);
      // Set after the assignment above, which replaces the whole item.
      item.value = r->value;
    }
  }
  // Reached with null by a call without items; the cursor then stays as it was.
  if (r == nullptr) return ST_END_OF_LINKS;
  b->link.cursor = r->next;
  return ST_OK;
}

const method_declaration_row methods[] = {{.method_id = OM_INIT},          {.method_id = OM_TERM},
                                          {.method_id = OM_INIT_TRANSFER}, {.method_id = OM_TERM_TRANSFER},
                                          {.method_id = OM_ADD_LINK},      {.method_id = OM_GET_LINK}};

const method_to_bind bindings[] = {
    {OM_INIT, &link_nothing, BIND_INSTANCE_METHOD},
    {OM_TERM, &link_nothing, BIND_INSTANCE_METHOD},
    {OM_INIT_TRANSFER, &link_nothing, BIND_INSTANCE_METHOD},
    {OM_TERM_TRANSFER, &link_nothing, BIND_INSTANCE_METHOD},
    {OM_ADD_LINK, &link_add, BIND_INSTANCE_METHOD},
    {OM_GET_LINK, &link_get, BIND_INSTANCE_METHOD},
};

}  // namespace

status_t qisdlnk(class_request* request) {
  class_definition d{};
  d.declaration = find_declaration("QIS", "DATALINK");
  d.methods = methods;
  d.module_block_size = static_cast<std::int32_t>(sizeof(datalink_block));
  d.bindings = bindings;
  return define_class(request, d);
}

}  // namespace qis
