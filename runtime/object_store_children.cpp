// QIS.OBJECTSTORE: listing a node's directory into child nodes (stored
// order, by name or by date), opening and closing children, the
// session-wide node index, renaming and path texts.
//
// directory_entry_record fields read here (548 bytes, one per 'D' read):
//   0    u16  kind (bit 7 a mark)     2    u16  name length
//   4    u16  extension length        8    u32  generation number
//   16   f64  created                 24   f64  modified
//   32   u32  creation word           36   256  name
//   292  256  extension (a node_extension_record, see object_store.h)
// Lengths are capped at the 256 bytes of their fields before any use.
//
// Debugging listing (OM_DUMP, host debug switch "IST"; value 2 adds hex
// rows of items): one line per entry added to a line list (OM_ADD of the
// text and the control item -2 "end of line"; -3 and -4 bracket a
// directory's entries, -5 keeps the cells of a hex row on one line):
//   STORE: path C=entries CD(modified)
//   DIR: name (generation) C=entries U=creation word CD(modified)
//   LABEL: label
//   ITEM: name (generation) S=size U=creation word CD(modified)
//   ITEM: _type_=family.class (generation) U=creation word
//   LINK: name (generation) TO: target CD(modified)
//
// Node index (anchored in the session block, records zero-filled from the
// session's pool): type records by node type, each with page records of 256
// slots; a node of id D lives in page D / 256, slot D % 256, in a chain of
// entries {position, flags value, node}. The flags value of a node is word 2
// of its extension record, or 1 without one.
#include <algorithm>
#include <cstdio>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "host/ids.h"
#include "host/status.h"
#include "host/item_store_records.h"
#include "host/item_store_services.h"
#include "host/kernel_environment.h"
#include "host/kernel_messages.h"
#include "host/libraries.h"
#include "host/library_info.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/store_names.h"
#include "host/supervisor_files.h"
#include "host/supervisor_messages.h"
#include "host/types.h"
#include "runtime/methods.h"
#include "runtime/name_utilities.h"
#include "runtime/object_store.h"
#include "runtime/session.h"
#include "runtime/support/bytes.h"
#include "runtime/support/plain_text.h"
#include "runtime/support/debug_switch.h"
#include "runtime/support/dispatch.h"
#include "runtime/support/text.h"

namespace qis {

using namespace objstore;

namespace {

// Status code xysread gives once a directory has no entries left. read_next_child tests for it
// before st_failed and turns it into its end answer, so the end of a listing is not reported as an
// error.
constexpr status_t ST_DIRECTORY_END = 0x1F8AF;
// The extension field starts at byte 292 and takes 256 bytes, which gives 548; buffers passed to a
// 'D' read must have at least this size.
constexpr std::uint32_t RECORD_SIZE = 548;

// One directory entry, decoded. name and extension point into the record buffer, so a view is good
// just as long as that buffer lives and is not read into again.
struct entry_view {
  std::uint32_t kind;
  std::string_view name;
  std::string_view extension;
  std::int32_t generation;
  double created;
  double modified;
  std::uint32_t creation_word;
};

// The mark in bit 7 is masked off so that kind can be compared with 4, 16 and 64: a stored 0x84
// gives 4. The dates are copied with memcpy because the record is a plain byte buffer with no
// promised alignment for a double.
entry_view view_of(const std::uint8_t* r) {
  entry_view e{};
  e.kind = kiv::load_u16(r) & 0x7f;
  e.name = {reinterpret_cast<const char*>(r + 36), std::min<std::size_t>(kiv::load_u16(r + 2), 256)};
  e.extension = {reinterpret_cast<const char*>(r + 292), std::min<std::size_t>(kiv::load_u16(r + 4), 256)};
  e.generation = static_cast<std::int32_t>(kiv::load_u32(r + 8));
  std::memcpy(&e.created, r + 16, 8);
  std::memcpy(&e.modified, r + 24, 8);
  e.creation_word = kiv::load_u32(r + 32);
  return e;
}

// The listing flags of an entry: word 2 of its extension, else derived from
// its creation word.
std::uint32_t listing_flags(const entry_view& e) {
  // Word 2 fills bytes 8 to 11, so the extension needs at least 12 bytes before it may be read; a
  // shorter one counts as zero.
  std::uint32_t f = e.extension.size() >= 12
                        ? kiv::load_u32(reinterpret_cast<const std::uint8_t*>(e.extension.data()) + 8)
                        : 0;
  // A non-zero word 2 wins. The creation word is looked at just when that word is zero or absent,
  // so an entry without stored flags can still be hidden (1 or 5) or listed (2 or 3).
  if (f != 0) return f;
  switch (e.creation_word) {
    case 1: case 5: return 0x100;
    case 2: return 1;
    case 3: return 2;
    default: return 0;
  }
}

// An item that is present wins over the default even when its value is 0; the item's type is not
// checked.
std::int32_t item_int(std::int32_t count, argument_item* items, std::int32_t key, std::int32_t otherwise) {
  argument_item* i = find(count, items, key);
  return i == nullptr ? otherwise : i->value;
}

// Goes through the delete cell of the object's own class, so a derived class's delete runs. The
// status is dropped, as callers use this to get rid of a node after another step has settled the
// result.
void delete_object(void* object) {
  class_record* c = static_cast<object_header*>(object)->cls;
  call_cell(c->cells[CELL_DELETE], object, OM_DELETE, 0, nullptr);
}

// Opens the object through the OM_OPEN_TOK method and hands back the token from the third item, or
// null on failure. Every successful call needs one close_own on the same object: the node counts
// its opens in open_depth and the tokens close with the last one.
status_t open_own(void* object, std::uint32_t kind, std::uint32_t flags, void** token) {
  argument_item items[3] = {make_int_item(KEY_OS_OPEN_KIND, static_cast<std::int32_t>(kind)),
                            make_int_item(KEY_OS_OPEN_FLAGS, static_cast<std::int32_t>(flags)),
                            make_address_item(KEY_STORE_HANDLE, ITEM_ADDRESS, nullptr)};
  status_t st = send(object, OM_OPEN_TOK, 3, items);
  *token = st_failed(st) ? nullptr : items[2].address;
  return st;
}

// Gives back one open_own. The token must not be used after this unless another open of the node
// is still counted.
status_t close_own(void* object) {
  argument_item item = make_int_item(KEY_OS_OPEN_FLAGS, 0);
  return send(object, OM_CLOSE_TOK, 1, &item);
}

// ---- ordering ----

struct child_sort_record {
  double created;
  void* child;
  // Breaks ties between equal dates or names. For sort kind 2 it is the extension's sequence id or
  // a running number, otherwise the generation number of the node.
  std::int32_t sequence;
};

// Created date, then sequence number.
int compare_id(const child_sort_record& a, const child_sort_record& b) {
  if (a.created != b.created) return a.created < b.created ? -1 : 1;
  return a.sequence == b.sequence ? 0 : (a.sequence < b.sequence ? -1 : 1);
}

// Name (with case, blank-padded), then sequence number.
int compare_alpha(const child_sort_record& a, const child_sort_record& b) {
  // The result is 0 just when both the padded name and the generation agree. make_children relies
  // on this to recognise an entry that already has a node, while two generations of one name stay
  // apart.
  const object_store_node* x = node_of(a.child);
  const object_store_node* y = node_of(b.child);
  std::int32_t c = kiv::wzstcom(x->name.text, x->name.length, y->name.text, y->name.length);
  if (c != 0) return c < 0 ? -1 : 1;
  return a.sequence == b.sequence ? 0 : (a.sequence < b.sequence ? -1 : 1);
}

// Asks setget for the created date, then reads it from the node's own field rather than from the
// item.
double created_of(void* child) {
  argument_item i{};
  i.key = KEY_OS_CREATED;
  i.type = ITEM_DATE;
  setget(child, nullptr, 2, 1, &i);
  return node_of(child)->created;
}

// ---- index ----

struct index_entry {
  index_entry* next;
  index_entry* previous;
  // The generation number of the node, unless set_index was given another value with KEY_POSITION.
  std::int32_t position;
  // The flags as they were when set_index ran. remove_index computes them afresh and compares, so
  // a node must leave the index before its extension flags change, and be set again afterwards.
  std::uint32_t flags;
  // The index does not own the node. lookup_index reads through this pointer, so a node has to be
  // removed from the index before it is deleted.
  void* node;
};
struct page_record {
  page_record* next;
  page_record* previous;
  std::int32_t page;
  // Number of slots with a non-empty chain, not of entries: ids 5 and 5 under two positions count
  // once, ids 5 and 6 count twice. The page is freed when this reaches 0.
  std::int32_t used;
  index_entry** slots;  // 256 chain heads
};
struct type_record {
  type_record* next;
  type_record* previous;
  std::int32_t node_type;
  std::int32_t pages;
  page_record* first_page;
};

constexpr std::int32_t SLOTS = 256;

// Returns a reference to the session word itself, not a copy, so that set_index can hang the first
// type record on it and remove_index can move the head when that record goes.
type_record*& index_anchor(session_control_block* s) {
  return reinterpret_cast<type_record*&>(s->words19_24[1]);  // word 20
}

// The zero fill matters: new type and page records rely on null links and zero counts, and a new
// slot array on 256 empty chains.
void* take(session_control_block* s, std::uint32_t size) { return s->pool->allocate(s->pool, size, POOL_ZERO_FILL); }
// The caller passes the same size that was used in take, as the records carry no size of their
// own.
void give(session_control_block* s, void* p, std::uint32_t size) { s->pool->release(s->pool, p, size, 0); }

type_record* find_type(session_control_block* s, std::int32_t type) {
  for (type_record* t = index_anchor(s); t != nullptr; t = t->next)
    if (t->node_type == type) return t;
  return nullptr;
}
page_record* find_page(type_record* t, std::int32_t page) {
  for (page_record* p = t->first_page; p != nullptr; p = p->next)
    if (p->page == page) return p;
  return nullptr;
}

// An extension whose word 2 is zero gives 0, and since 0 means "any" in a lookup, such a node is
// found just by lookups that leave the flags open. A node without an extension gives 1 and so
// answers to flags 1.
std::uint32_t flags_value(const object_store_node* n) { return n->extension == nullptr ? 1 : extension_flags(n); }

struct index_values {
  std::int32_t type, id, position;
};

// Items override the node's own fields, and the generation number stands in for a missing
// position. set_index keeps the type and id in the node but not the position, so a position given
// there must be given again to remove_index.
index_values index_values_of(void* object, std::int32_t count, argument_item* items) {
  object_store_node* n = node_of(object);
  return {item_int(count, items, KEY_OS_NODE_TYPE, n->node_type), item_int(count, items, KEY_OS_NODE_ID, n->node_id),
          item_int(count, items, KEY_POSITION, n->id)};
}

}  // namespace

// Walks from type to page to slot chain and returns the first entry that fits. Entries are added
// at the end of a chain, so among several that fit the one indexed earliest wins.
void* lookup_index(std::int32_t node_type, std::int32_t node_id, std::int32_t position, std::uint32_t flags,
                   std::uint32_t sequence, class_record*) {
  session_control_block* s = qisggcb(nullptr);
  // A negative id must stop here: -5 % 256 is -5 in C++, which would index before the slot array.
  if (s == nullptr || node_id < 0) return nullptr;
  type_record* t = find_type(s, node_type);
  // Id 600, for example, is looked up on page 2 (600 / 256) in slot 88 (600 % 256).
  page_record* p = t == nullptr ? nullptr : find_page(t, node_id / SLOTS);
  if (p == nullptr) return nullptr;
  for (index_entry* e = p->slots[node_id % SLOTS]; e != nullptr; e = e->next) {
    if (position != 0 && e->position != position) continue;
    if (flags != 0 && e->flags != flags) continue;
    const object_store_node* n = node_of(e->node);
    // The sequence is read from the node at lookup time, unlike the flags, which come from the
    // entry. A node without an extension cannot match a sequence that was asked for.
    if (sequence != 0 && (n->extension == nullptr || extension_sequence(n) != sequence)) continue;
    return e->node;
  }
  return nullptr;
}

// Enters the node in the index, making its type and page records when they are first needed. An
// entry the node already has under another type, id, position or flags value is left in place;
// remove_index takes it out when given those values.
status_t set_index(void* object, const method_context*, std::int32_t, std::int32_t count, argument_item* items) {
  object_store_node* n = node_of(object);
  index_values v = index_values_of(object, count, items);
  session_control_block* s = qisggcb(nullptr);
  if (s == nullptr || s->pool == nullptr) return ST_OK;
  if (v.id < -2) return ST_BAD_ARGUMENT;  // outside the slot arithmetic
  // Type -1 or id -1 or -2 marks a node that is not indexed: the values are kept in the node but
  // no entry is made.
  if (v.type == -1 || v.id < 0) {
    n->node_type = v.type;
    n->node_id = v.id;
    return ST_OK;
  }
  type_record* t = find_type(s, v.type);
  if (t == nullptr) {
    t = static_cast<type_record*>(take(s, sizeof(type_record)));
    if (t == nullptr) return ST_NO_MEMORY;
    t->node_type = v.type;
    // New type records go to the end of the list, so the walk carries both the link to fill and
    // the record before it.
    type_record** tail = &index_anchor(s);
    type_record* previous = nullptr;
    while (*tail != nullptr) previous = *tail, tail = &(*tail)->next;
    t->previous = previous;
    *tail = t;
  }
  page_record* p = find_page(t, v.id / SLOTS);
  if (p == nullptr) {
    p = static_cast<page_record*>(take(s, sizeof(page_record)));
    // Page and slot array are both requested before either is checked, so one failure branch can
    // give back whichever of the two was obtained.
    auto** slots = static_cast<index_entry**>(take(s, SLOTS * sizeof(index_entry*)));
    if (p == nullptr || slots == nullptr) {
      if (p != nullptr) give(s, p, sizeof(page_record));
      if (slots != nullptr) give(s, slots, SLOTS * sizeof(index_entry*));
      return ST_NO_MEMORY;
    }
    p->page = v.id / SLOTS;
    p->slots = slots;
    // Pages, unlike types, are put at the front of their list; their order has no meaning as
    // find_page compares page numbers.
    p->next = t->first_page;
    if (t->first_page != nullptr) t->first_page->previous = p;
    t->first_page = p;
    ++t->pages;
  }
  std::uint32_t f = flags_value(n);
  // link addresses the pointer to be filled, first the slot head and then each entry's next. After
  // the loop it is the null end of the chain and previous is the last entry, or null for an empty
  // chain.
  index_entry** link = &p->slots[v.id % SLOTS];
  index_entry* previous = nullptr;
  // Noted before the append, because the used count rises just for a slot that was empty.
  bool was_empty = *link == nullptr;
  for (; *link != nullptr; previous = *link, link = &(*link)->next)
    if ((*link)->node == object && (*link)->position == v.position && (*link)->flags == f) {
      n->node_type = v.type;
      n->node_id = v.id;
      return ST_OK;  // indexed already
    }
  auto* e = static_cast<index_entry*>(take(s, sizeof(index_entry)));
  if (e == nullptr) return ST_NO_MEMORY;
  *e = index_entry{nullptr, previous, v.position, f, object};
  *link = e;
  if (was_empty) ++p->used;
  // Set after the entry is in place, so running out of memory leaves the node with its former type
  // and id.
  n->node_type = v.type;
  n->node_id = v.id;
  return ST_OK;
}

// Takes out the entry for this node with the given values and frees the page and type records that
// this empties. A node that is not indexed is no error. The node's type and id fields are left as
// they are.
status_t remove_index(void* object, const method_context*, std::int32_t, std::int32_t count, argument_item* items) {
  object_store_node* n = node_of(object);
  index_values v = index_values_of(object, count, items);
  session_control_block* s = qisggcb(nullptr);
  if (s == nullptr || s->pool == nullptr || v.id < 0) return ST_OK;
  type_record* t = find_type(s, v.type);
  page_record* p = t == nullptr ? nullptr : find_page(t, v.id / SLOTS);
  if (p == nullptr) return ST_OK;
  std::uint32_t f = flags_value(n);
  // Only this node's own entry goes: another node indexed under the same
  // position, flags and sequence keeps its place.
  bool removed = false;
  // link is the pointer that leads to the current entry, so unhooking the slot's first entry works
  // the same way as unhooking a later one.
  for (index_entry** link = &p->slots[v.id % SLOTS]; *link != nullptr; link = &(*link)->next) {
    index_entry* e = *link;
    if (e->node != object || e->position != v.position || e->flags != f) continue;
    *link = e->next;
    if (e->next != nullptr) e->next->previous = e->previous;
    give(s, e, sizeof(index_entry));
    removed = true;
    break;
  }
  // The used-slot count counts non-empty slots: it falls only when this
  // remove emptied one (a node not indexed here, or removed before, leaves
  // the page and its other nodes alone).
  if (!removed) return ST_OK;
  if (p->slots[v.id % SLOTS] == nullptr && p->used > 0) --p->used;
  // The neighbours are relinked before the page is given back, and the slot array is released
  // before the page record that holds its address.
  if (p->used == 0) {
    if (p->previous != nullptr) p->previous->next = p->next; else t->first_page = p->next;
    if (p->next != nullptr) p->next->previous = p->previous;
    give(s, p->slots, SLOTS * sizeof(index_entry*));
    give(s, p, sizeof(page_record));
    --t->pages;
  }
  // With its last page gone the type record goes too; when it was first in the list the session's
  // anchor moves to the next one, or to null, which leaves an empty index.
  if (t->first_page == nullptr) {
    if (t->previous != nullptr) t->previous->next = t->next; else index_anchor(s) = t->next;
    if (t->next != nullptr) t->next->previous = t->previous;
    give(s, t, sizeof(type_record));
  }
  return ST_OK;
}

// The method form of lookup_index. The node type comes from the object asked, not from the items;
// missing position, flags or sequence items become 0 and so match anything. Finding nothing gives
// a null object with ST_OK, so callers must test the object.
status_t resolve_index(void* object, const method_context*, std::int32_t, std::int32_t count, argument_item* items) {
  argument_item* id = find(count, items, KEY_OS_INDEX_ID);
  argument_item* result = find(count, items, KEY_RESULT_OBJECT);
  if (id == nullptr || result == nullptr) return ST_OK;
  void* found = lookup_index(node_of(object)->node_type, id->value, item_int(count, items, KEY_POSITION, 0),
                             static_cast<std::uint32_t>(item_int(count, items, KEY_OS_INDEX_FLAGS, 0)),
                             static_cast<std::uint32_t>(item_int(count, items, KEY_OS_SEQUENCE, 0)), nullptr);
  *result = make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, found);
  return ST_OK;
}

// Reads on from where the open directory token stands until an entry qualifies, and makes and
// binds one child node for it. The caller opens the node first, then calls repeatedly until the
// first item comes back true. A new child is not attached here; that is left to the caller.
status_t read_next_child(void* object, const method_context*, std::int32_t, std::int32_t count,
                         argument_item* items) {
  if (count < 2) return ST_TOO_FEW_ITEMS;
  object_store_node* n = node_of(object);
  void* dir = n->dir_token;
  // A node whose directory is not open answers like one at its end.
  if (dir == nullptr) {
    items[0] = make_boolean_item(0, true);
    return ST_OK;
  }
  if ((extension_flags(n) & 2) != 0) return ST_BAD_ARGUMENT;
  // With these defaults, links and directories with flag 1 or 2 are returned. KEY_496 true drops
  // flag 2 as a reason to list a directory and KEY_2462 true drops flag 1; KEY_497 false lets any
  // kind of entry with flag 2 through, items included.
  bool f496 = flag_of(count, items, KEY_496, false), f497 = flag_of(count, items, KEY_497, true),
       f2462 = flag_of(count, items, KEY_2462, false);
  // Declared outside the loop because the name and extension in e point into this buffer and are
  // still needed for the bind below.
  std::uint8_t record[RECORD_SIZE];
  entry_view e{};
  for (;;) {
    std::memset(record, 0, sizeof record);
    status_t st = host::xysread(dir, "D", record);
    if (st_code(st) == ST_DIRECTORY_END) {
      items[0] = make_boolean_item(0, true);
      return ST_OK;
    }
    // A read failure is reported, never taken as an entry.
    if (st_failed(st)) return st;
    e = view_of(record);
    std::uint32_t f = listing_flags(e);
    // Tested first, so a hidden entry stays out whatever its kind and other flags are.
    if ((f & 0x100) != 0) continue;
    if (!f497 && (f & 2) != 0) break;
    if (e.kind == 64) break;
    // One reason is enough: with flags 3 and KEY_2462 true the directory is still returned for
    // flag 2, whereas creation word 2 (flags 1) is then skipped.
    if (e.kind == 4 && (((f & 1) != 0 && !f2462) || ((f & 2) != 0 && !f496))) break;
  }
  items[0] = make_boolean_item(0, false);
  argument_item* result = find(count, items, KEY_RESULT_OBJECT);
  // Without a result item the entry is passed over all the same: the directory has moved on and
  // the next call reads the following one.
  if (result == nullptr) return ST_OK;
  argument_item make[5] = {make_address_item(0, ITEM_OBJECT, nullptr), make_address_item(0, ITEM_OBJECT, object),
                           make_address_item(KEY_TASK, ITEM_ADDRESS, n->task), make_int_item(KEY_COLL_162, 0),
                           make_address_item(KEY_POOL, ITEM_ADDRESS, n->pool)};
  // The child is made by the class of this object, so a derived class gets children of its own
  // kind. It also gets this node's pool and task.
  class_record* cls = static_cast<object_header*>(object)->cls;
  status_t st = call_cell(cls->cells[CELL_NEW], cls, OM_NEW, 5, make);
  if (st_failed(st)) return st;
  void* child = make[0].address;
  object_store_node* c = node_of(child);
  // Set before OM_BIND is sent, so that the bind already sees whether the node stands for a link.
  if (e.kind == 64) c->flags |= NODE_LINK; else c->flags &= ~NODE_LINK;
  auto name_length = static_cast<std::uint16_t>(e.name.size());
  // The entry name goes in as both name and second text. The generation number goes along as
  // position, since a directory can hold several entries of one name.
  argument_item bind_items[5] = {
      make_address_item(0, ITEM_OBJECT, object), make_text_item(0, e.name.data(), name_length),
      make_text_item(0, e.name.data(), name_length),
      make_text_item(KEY_OS_EXTENSION, e.extension.data(), static_cast<std::uint16_t>(e.extension.size())),
      make_int_item(KEY_POSITION, e.generation)};
  st = send(child, OM_BIND, 5, bind_items);
  // An unbound child is of no use to the caller, so it is deleted here and the result item keeps
  // its former content.
  if (st_failed(st)) {
    delete_object(child);
    return st;
  }
  *result = make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, child);
  c->created = e.created;
  c->modified = e.modified;
  std::uint32_t f = listing_flags(e);
  // Hidden entries were skipped and directories and items need a flag to get this far, so a value
  // of 0 here comes from a link without flags.
  if (f == 0 || f == 0x100) c->flags |= NODE_LEAF_HINT; else c->flags &= ~NODE_LEAF_HINT;
  return ST_OK;
}

// Fills the node's child list from its directory and answers the number of children in
// KEY_STRING_COUNT. A first listing attaches children in stored order, or for sort kind 2 by date;
// a later one keeps the existing nodes and merges in what is new.
status_t make_children(void* object, const method_context*, std::int32_t, std::int32_t count,
                       argument_item* items) {
  object_store_node* n = node_of(object);
  std::int32_t kind = item_int(count, items, KEY_OS_SORT_KIND, 3);
  argument_item* answer = find(count, items, KEY_STRING_COUNT);
  auto reply = [&](std::int32_t k) {
    if (answer != nullptr) *answer = make_int_item(KEY_STRING_COUNT, k);
    return ST_OK;
  };
  // A node with the extension flag is not listed further and counts as having no children;
  // answering here also avoids the error read_next_child would return.
  if ((extension_flags(n) & 2) != 0) return reply(0);
  // Such a node has no directory to read, so the children it holds now are the answer.
  if ((n->flags & NODE_UNSTORED) != 0) return reply(n->tree.child_count);
  using comparator = int (*)(const child_sort_record&, const child_sort_record&);
  // A null comparator means each child is attached as it is read. A relisting sets one below even
  // for the other sort kinds, because it needs a way to find duplicates.
  comparator compare = kind == 2 ? &compare_id : nullptr;
  void* dir = nullptr;
  status_t st = open_own(object, 4, 1, &dir);
  if (st_failed(st)) return st;
  std::vector<child_sort_record> ordered;
  std::int32_t running = 0;
  auto record_of = [&](void* child) {
    child_sort_record r{created_of(child), child, 0};
    if (kind == 2) {
      std::uint32_t q = extension_sequence(node_of(child));
      // Children without a sequence id are numbered as they come, so those with equal dates keep
      // the order in which they were met.
      r.sequence = q != 0 ? static_cast<std::int32_t>(q) : ++running;
    } else {
      r.sequence = node_of(child)->id;
    }
    return r;
  };
  bool changed = false;
  // Children that are there already are reused unless KEY_493 asks for a fresh listing.
  if (!flag_of(count, items, KEY_493, false) && n->tree.child_count != 0) {
    host::item_information_record info{};
    st = host::xysinfo(dir, &info, "", 0, 0, 0, 0x80);
    // info.length is the directory's entry count. With 5 children and 5 entries the list is taken
    // as current and 5 is answered; with 6 entries, perhaps because one is a label item that is
    // not listed, the directory is read again.
    if (!st_failed(st) && static_cast<std::int32_t>(info.length) == n->tree.child_count) {
      std::int32_t k = n->tree.child_count;
      close_own(object);
      return reply(k);
    }
    changed = true;
    if (kind != 2) compare = &compare_alpha;
    // Existing children go in first, so that a newly read node for the same entry is the one found
    // to be a duplicate and deleted. Nodes that others may hold open thus survive a relisting.
    for (void* c = n->tree.first_child; c != nullptr; c = node_of(c)->tree.next_sibling)
      ordered.push_back(record_of(c));
  }
  std::int32_t read = 0;
  st = ST_OK;
  for (;;) {
    // Rebuilt for every call because read_next_child overwrites the first two items with its
    // answer.
    argument_item next[5] = {make_boolean_item(0, false), make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr),
                             make_boolean_item(KEY_497, flag_of(count, items, KEY_497, true)),
                             make_boolean_item(KEY_496, flag_of(count, items, KEY_496, false)),
                             make_boolean_item(KEY_2462, changed)};
    st = send(object, OM_READ_NEXT_CHILD, 5, next);
    // A failed read leaves the loop instead of the method, so that the directory is closed before
    // the status is returned.
    if (st_failed(st) || next[0].boolean.bit != 0) break;
    void* child = next[1].address;
    if (child == nullptr) continue;
    if (compare != nullptr) {
      child_sort_record r = record_of(child);
      bool duplicate = std::any_of(ordered.begin(), ordered.end(),
                                   [&](const child_sort_record& o) { return compare(o, r) == 0; });
      if (duplicate) delete_object(child); else ordered.push_back(r);
    } else {
      argument_item a[2] = {make_address_item(0, ITEM_OBJECT, child), make_int_item(0, -1)};
      status_t at = send(object, OM_ATTACH, 2, a);
      if (st_failed(at)) delete_object(child); else ++read;
    }
  }
  status_t c = close_own(object);
  if (st_failed(st)) return st;
  if (compare != nullptr) {
    // Relisted children must end up in the order of the same comparator that found the duplicates;
    // the sort brings old and new nodes together.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [&](const child_sort_record& a, const child_sort_record& b) { return compare(a, b) < 0; });
    std::int32_t position = 1;
    for (const child_sort_record& r : ordered) {
      // Old nodes are attached already but still use up a position: with a and c present and b
      // new, b is the one attached, at position 2.
      if ((node_of(r.child)->flags & NODE_ATTACHED) == 0) {
        argument_item a[2] = {make_address_item(0, ITEM_OBJECT, r.child), make_int_item(0, position)};
        if (st_failed(send(object, OM_ATTACH, 2, a))) delete_object(r.child);
      }
      ++position;
    }
    read = static_cast<std::int32_t>(ordered.size());
  }
  // The children are in place by now, so a failure to close is reported together with the count.
  reply(read);
  return st_failed(c) ? c : ST_OK;
}

// Makes sure the children are listed, then finds one by name or by position and counts it as
// opened. No match gives a null object with ST_OK. Each child handed out needs one close.
status_t open_child(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                    argument_item* items) {
  if (count < 1) return too_few_items(object, id);
  object_store_node* n = node_of(object);
  argument_item make[2] = {make_int_item(KEY_STRING_COUNT, 0),
                           make_boolean_item(KEY_493, flag_of(count, items, KEY_493, false))};
  status_t st = make_children(object, context, OM_MAKE_CHILDREN, 2, make);
  if (st_failed(st)) return st;
  std::string_view name = text_of(find(count, items, KEY_NAME));
  // Without a name this is the place in the child list, counted from 1. With a name it is the
  // generation number, or -1 for the last child of that name: name A with position 3 finds
  // generation 3 of A, not the third A.
  std::int32_t position = item_int(count, items, KEY_POSITION, 1);
  void* found = nullptr;
  std::int32_t k = 1;
  for (void* c = n->tree.first_child; c != nullptr; c = node_of(c)->tree.next_sibling, ++k) {
    object_store_node* cn = node_of(c);
    if (name.empty()) {
      if (k == position) {
        found = c;
        break;
      }
      continue;
    }
    if (kiv::wzstcmn(cn->name.text, cn->name.length, name.data(), static_cast<std::int32_t>(name.size())) != 0)
      continue;
    if (position == -1) {
      found = c;  // the last one wins
    } else if (cn->id == position) {
      found = c;
      break;
    }
  }
  if (found != nullptr) ++node_of(found)->tree.open_count;
  items[0] = make_address_item(0, ITEM_OBJECT, found);
  return ST_OK;
}

// Undoes one open. When the last one goes, the children that nobody has open are deleted; open
// ones stay, and the next listing can merge with them. Closing a node that is not open is an
// error.
status_t close(void* object, const method_context*, std::int32_t, std::int32_t, argument_item*) {
  object_store_node* n = node_of(object);
  if (n->tree.open_count <= 0) return ST_BAD_ARGUMENT;
  if (--n->tree.open_count > 0) return ST_OK;
  status_t first = ST_OK;
  for (void* c = n->tree.first_child; c != nullptr;) {
    // Fetched before the delete, which takes the child's sibling link with it.
    void* next = node_of(c)->tree.next_sibling;
    if (node_of(c)->tree.open_count == 0) {
      class_record* cls = static_cast<object_header*>(c)->cls;
      status_t st = call_cell(cls->cells[CELL_DELETE], c, OM_DELETE, 0, nullptr);
      // The first failure is remembered and the remaining children are still dealt with.
      if (st_failed(st) && first == ST_OK) first = st;
    }
    c = next;
  }
  return first;
}

namespace {

constexpr status_t ST_BAD_MEMBER_NAME = 0x8001F857;
constexpr status_t ST_LIBRARY_REFUSES = 0x80403828;
constexpr status_t ST_MEMBER_THERE = 0x8040381B;

task_record* current_task() {
  host_control_block* g = v_global_gcb_anchor;
  return g == nullptr || g->current_task == nullptr ? nullptr : g->current_task();
}

// Passes the offending name on as message text and returns the status, so a check can refuse in a
// single return.
status_t refuse(std::string_view named, status_t st) {
  host::wrmksub(1, named.data(), static_cast<std::int32_t>(named.size()), nullptr, 0);
  return st;
}

// Copies the store old into library.member (target receives the new store
// name). The library must exist and take new members, the member must be a
// valid name and must not exist yet: the copy never replaces another store.
// The old store stays as it was: the copy may fail half way, and the old
// store is then the only whole one.
status_t copy_store(std::string_view old, std::string_view library, std::string_view member, std::string& target) {
  // Checked before the name is copied into the blank-padded fields below.
  if (library.empty() || library.size() > 8) return ST_BAD_NAME;
  std::string lib = kiv::upper_ctype(library);
  library_information info{};
  std::memset(info.name, ' ', sizeof info.name);
  std::memcpy(info.name, lib.data(), lib.size());
  task_record* task = current_task();
  status_t st = host::xhlinf2(task, &info);
  if (st_failed(st)) return st;
  std::string upper = kiv::upper_ctype(member);
  // The name is validated before it is copied into the request block's member field.
  if (host::znamver(upper.data(), static_cast<std::int32_t>(upper.size()), host::NAME_KIND_MEMBER) == 0)
    return refuse(upper, ST_BAD_MEMBER_NAME);
  store_name_block request{};
  std::memset(request.library, ' ', sizeof request.library);
  std::memcpy(request.library, lib.data(), lib.size());
  request.member_length = static_cast<std::int16_t>(upper.size());
  std::memcpy(request.member, upper.data(), upper.size());
  std::memcpy(request.member_type, "ITEMSTOR", 8);
  if ((library_flags(info) & LIBRARY_NO_NEW_MEMBERS) != 0) return refuse(lib, ST_LIBRARY_REFUSES);
  // ST_OK means the member was found, so here success is the reason to refuse.
  if (host::xdfxst2(task, &request) == ST_OK) return refuse(upper, ST_MEMBER_THERE);
  target = lib + "." + upper;
  void* from = nullptr;
  void* to = nullptr;
  // The source is opened first: if it cannot be opened, the target has not been touched.
  st = host::xysopen(nullptr, &from, old.data(), static_cast<std::int32_t>(old.size()), nullptr, 1, 1, nullptr);
  if (st_failed(st)) return st;
  st = host::xysopen(nullptr, &to, target.data(), static_cast<std::int32_t>(target.size()), nullptr, 1, 2, nullptr);
  if (st_failed(st)) {
    host::xysclos(from, 0);
    return st;
  }
  std::int32_t number = 0;
  st = host::xyscopy(from, "", 0, 0, to, "", 0, &number, 0);
  if (st_failed(st)) host::xprrlog(0, st);
  // Both stores are closed whatever the copy gave; a failed copy then outranks the close results.
  status_t a = host::xysclos(from, 0);
  status_t b = host::xysclos(to, 0);
  if (st_failed(st)) return st;
  return st_failed(a) ? a : b;
}

}  // namespace

// Renames in one of two ways. A node inside a store is moved within its parent's directory, after
// a changed label has been persisted. A store root is renamed as a store, or copied when the
// library changes.
status_t rename(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                argument_item* items) {
  if (count < 1) return too_few_items(object, id);
  object_store_node* n = node_of(object);
  std::string_view name = text_of(&items[0]);
  if (name.empty()) return ST_BAD_ARGUMENT;
  std::string_view label = text_of(find(count, items, KEY_LABEL));
  auto length = static_cast<std::int32_t>(name.size());
  status_t st = ST_OK;
  if ((n->flags & NODE_STORE_ROOT) == 0) {
    // An absent label item leaves the label alone, whereas an empty one that differs from the
    // present label is persisted.
    if (find(count, items, KEY_LABEL) != nullptr &&
        kiv::wzstcmn(label.data(), static_cast<std::int32_t>(label.size()), n->label.text, n->label.length) != 0) {
      argument_item p = make_text_item(KEY_LABEL, label.data(), static_cast<std::uint16_t>(label.size()));
      st = persist(object, context, OM_PERSIST, 1, &p);
      if (st_failed(st)) return st;
    }
    if (kiv::wzstcom(name.data(), length, n->name.text, n->name.length) != 0) {
      if (parent_of(n) == nullptr) return ST_BAD_ARGUMENT;
      void* parent_dir = nullptr;
      st = open_own(parent_of(n), 4, 8, &parent_dir);
      if (st_failed(st)) return st;
      if (parent_dir == nullptr) return ST_BAD_ARGUMENT;
      std::int32_t new_id = 0;
      st = host::xysmove(parent_dir, n->name.text, n->name.length, n->id, parent_dir, name.data(), length, &new_id, 0);
      // The move assigns a new generation number, and the node must take it over, since its
      // directory is opened by name and generation.
      if (!st_failed(st)) n->id = new_id;
      // The parent was opened for the move alone and is closed before the move's status is acted
      // on, so that the open count stays balanced.
      status_t c = close_own(parent_of(n));
      if (st_failed(st)) return st;
      if (st_failed(c)) return c;
    }
    return set_text(n, n->name, name.data(), length);
  }
  // A store root: "LIBRARY.MEMBER".
  std::string_view old = {n->store_path.text, n->store_path.length};
  // old points into the node's own text, so store_path and name may be replaced only after the
  // rename or copy below has used it.
  if (old.empty()) old = {n->name.text, n->name.length};
  std::size_t old_dot = old.find('.'), new_dot = name.find('.');
  std::string_view old_library = old.substr(0, old_dot);
  // For the store WORK.A the names B and WORK.B stay in place and both give WORK.B, while PERM.B
  // names another library and leads to a copy.
  bool in_place = new_dot == std::string_view::npos ||
                  kiv::wzstcmn(name.data(), static_cast<std::int32_t>(new_dot), old_library.data(),
                               static_cast<std::int32_t>(old_library.size())) == 0;
  std::string target = new_dot == std::string_view::npos ? std::string(old_library) + "." + std::string(name)
                                                          : std::string(name);
  if (in_place) {
    st = qisrens(old.data(), static_cast<std::int32_t>(old.size()), target.data(),
                 static_cast<std::int32_t>(target.size()));
  } else {
    // The old store remains after this and the node stands for the copy. target comes back in
    // upper case, as the copy was made under that name.
    st = copy_store(old, name.substr(0, new_dot), name.substr(new_dot + 1), target);
  }
  if (st_failed(st)) return st;
  st = set_text(n, n->store_path, target.data(), static_cast<std::int32_t>(target.size()));
  if (st_failed(st)) return st;
  return set_text(n, n->name, target.data(), static_cast<std::int32_t>(target.size()));
}

// Answers the node's path text with the wanted separator, and the kind of the opened entry in
// KEY_TYPE when that item is given.
status_t pathname(void* object, const method_context*, std::int32_t id, std::int32_t count, argument_item* items) {
  if (count < 1) return too_few_items(object, id);
  object_store_node* n = node_of(object);
  // 68 is 64 + 4, the item-store kinds of a link and a directory together.
  std::int32_t path_kind = item_int(count, items, KEY_OS_PATH_KIND, 68);
  argument_item* separator = find(count, items, KEY_OS_SEPARATOR);
  char sep = '\\';
  if (separator != nullptr) {
    std::string_view t = text_of(separator);
    // The separator may come as text, whose first character is used, or as a character code: the
    // value 47 gives a slash.
    sep = !t.empty() ? t[0] : static_cast<char>(separator->value);
  }
  void* token = nullptr;
  status_t st = open_own(object, static_cast<std::uint32_t>(path_kind), 1, &token);
  if (st_failed(st)) return st;
  std::uint32_t kind = 0;
  // Cleared before the new path is fetched, so the answer of an earlier call cannot be returned
  // for this one.
  clear_text(n, n->path_text);
  if (st == ST_OK && token != nullptr) {
    host::item_information_record info{};
    st = host::xysinfo(token, &info, "", 0, 0, 0, 0x6);
    if (!st_failed(st)) {
      kind = info.kind & 0x7f;
      // A node text has a 16-bit length. A path longer than 65535 bytes is left out and the answer
      // is then empty.
      if (info.path != nullptr && info.path_length <= 0xffff)
        st = set_text(n, n->path_text, info.path, static_cast<std::int32_t>(info.path_length));
      for (std::uint16_t i = 0; i < n->path_text.length; ++i)
        if (n->path_text.text[i] == '\\') n->path_text.text[i] = sep;
    }
  }
  // Reached on both outcomes of the information call, so the open above is paired before the
  // status is returned.
  status_t c = close_own(object);
  if (st_failed(st)) return st;
  items[0] = make_text_item(0, n->path_text.text, n->path_text.length);
  if (argument_item* k = find(count, items, KEY_TYPE)) *k = make_int_item(KEY_TYPE, static_cast<std::int32_t>(kind));
  return st_failed(c) ? c : ST_OK;
}

namespace {

constexpr std::int32_t END_OF_LINE = -2, BEGIN_LEVEL = -3, END_LEVEL = -4, SAME_LINE = -5;
// Bounds the recursion between listing and entry, as each level keeps its own record buffer on the
// stack. Directories deeper than this get their own line but no list of entries.
constexpr std::int32_t MAX_DUMP_DEPTH = 64;

// Writes the listing into a line list. The first failed OM_ADD stays in status and turns the later
// additions into no-ops, so callers need to look at status just once at the end.
struct dumper {
  void* list;
  std::int32_t level;  // the "IST" switch value
  status_t status = ST_OK;

  void control(std::int32_t c) {
    if (st_failed(status)) return;
    argument_item i = make_int_item(0, c);
    status = wobmth(list, nullptr, OM_ADD, 1, &i);
  }
  void text(const char* t, std::int32_t n, std::int32_t after = END_OF_LINE) {
    if (st_failed(status)) return;
    argument_item i[2] = {make_text_item(0, t, static_cast<std::uint16_t>(std::max(n, 0))), make_int_item(0, after)};
    status = wobmth(list, nullptr, OM_ADD, 2, i);
  }
  template <typename... A>
  void line(const char* format, A... values) {
    // snprintf returns the length the whole line would have had. A line of 120 characters is cut
    // to 79, and the minimum below keeps the list from being given bytes past the buffer.
    char buffer[80];
    int n = std::snprintf(buffer, sizeof buffer, format, values...);
    text(buffer, std::min<int>(n < 0 ? 0 : n, static_cast<int>(sizeof buffer) - 1));
  }
  static std::string date(double d) {
    char b[50];
    std::int32_t field = 50;
    // A zero date stands for none and shows as empty brackets in the line.
    if (d == 0 || st_failed(fmt_dbl(d, 19, 0, 50, "MDYAMPM", 7, b, &field))) return {};
    return std::string(b, static_cast<std::size_t>(field));
  }
  static std::string size(double d) {
    char b[50];
    std::int32_t field = 8;
    if (st_failed(fmt_dbl(d, 8, 0, 50, "SIZEKMG", 7, b, &field))) return {};
    return std::string(b, static_cast<std::size_t>(field));
  }

  void hex_rows(void* token) {
    // Collects the item byte by byte until a read does not return ST_OK, with a bound of 1 MiB on
    // what is shown.
    std::vector<std::uint8_t> bytes;
    std::uint8_t b = 0;
    while (host::xysread(token, "b", &b) == ST_OK && bytes.size() < (1u << 20)) bytes.push_back(b);
    for (std::size_t row = 0; row < bytes.size() && !st_failed(status); row += 16) {
      char shown[17] = {};
      // A short last row is filled with blanks to 16 cells so that the text column lines up: 20
      // bytes give one full row and one with 4 values and 12 blank cells.
      for (std::size_t k = 0; k < 16; ++k) {
        char cell[3] = {' ', ' ', 0};
        if (row + k < bytes.size()) std::snprintf(cell, sizeof cell, "%2x", bytes[row + k]);
        text(cell, 2, SAME_LINE);
        std::uint8_t c = row + k < bytes.size() ? bytes[row + k] : ' ';
        // Blanks and bytes outside 33 to 126 are shown as blanks, so control characters do not
        // disturb the row.
        shown[k] = c >= 33 && c <= 126 ? static_cast<char>(c) : ' ';
      }
      line(" %c %.*s %c", '|', 16, shown, '|');
    }
  }

  // One entry of an open directory, by its kind; directories are listed
  // below their line unless only_item_lines.
  void entry(void* directory, const std::uint8_t* record, int depth, bool directories) {
    entry_view e = view_of(record);
    void* t = nullptr;
    std::int32_t number = e.generation;
    // Whatever is neither a link nor a directory is opened as an item. The generation number
    // passed along picks the right one among entries of the same name.
    std::uint32_t kind = e.kind == 64 ? 64 : (e.kind == 4 ? 4 : 16);
    status_t st = host::xysopen(directory, &t, e.name.data(), static_cast<std::int32_t>(e.name.size()), &number,
                                kind, 1, nullptr);
    if (st_failed(st)) {
      stop = true;  // the first entry that cannot be opened ends the directory's listing
      return;
    }
    host::item_information_record info{};
    host::xysinfo(t, &info, "", 0, 0, 0x800000, 0x1);
    auto n = static_cast<int>(e.name.size());
    if (e.kind == 4) {
      if (directories) {
        line("DIR: %.*s (%d) C=%d U=%d CD(%s)", n, e.name.data(), e.generation, static_cast<int>(info.length),
             static_cast<int>(e.creation_word), date(info.modified).c_str());
        if (info.label != nullptr && info.label_length > 0)
          line("LABEL: %.*s", static_cast<int>(std::min<std::uint32_t>(info.label_length, 256)), info.label);
        // t is still open at this point, and the nested listing reads the subdirectory's entries
        // from it.
        listing(t, depth + 1);
      }
    } else if (e.kind == 64) {
      line("LINK: %.*s (%d) TO: %.*s CD(%s)", n, e.name.data(), e.generation,
           static_cast<int>(std::min<std::uint32_t>(info.link_length, 256)), info.link != nullptr ? info.link : "",
           date(info.modified).c_str());
    } else if (e.name == "_type_") {
      std::uint16_t tag = 0;
      std::uint32_t lengths[2] = {};
      // Holds family and class. Each length is checked against NAME_LIMIT before its bytes are
      // read into the array, and a part that cannot be read is shown as empty.
      char names[2][NAME_LIMIT] = {};
      for (int k = 0; k < 2; ++k)
        if (host::xysread(t, "s", &tag) != ST_OK || host::xysread(t, "l", &lengths[k]) != ST_OK ||
            lengths[k] > NAME_LIMIT || host::xysread(t, "*c", lengths[k], names[k]) != ST_OK)
          lengths[k] = 0;
      line("ITEM: %.*s=%.*s.%.*s (%d) U=%d", n, e.name.data(), static_cast<int>(lengths[0]), names[0],
           static_cast<int>(lengths[1]), names[1], e.generation, static_cast<int>(e.creation_word));
    } else {
      line("ITEM: %.*s (%d) S=%s U=%d CD(%s)", n, e.name.data(), e.generation, size(info.length).c_str(),
           static_cast<int>(e.creation_word), date(info.modified).c_str());
      if (level == 2) hex_rows(t);
    }
    host::xysclos(t, 0);
  }

  // Every entry of an open directory, bracketed.
  void listing(void* directory, int depth) {
    if (depth > MAX_DUMP_DEPTH) return;
    control(BEGIN_LEVEL);
    std::uint8_t record[RECORD_SIZE];
    // The flag is saved so that an entry that fails to open inside a subdirectory ends that
    // subdirectory's listing and not the one around it.
    bool saved = stop;
    stop = false;
    while (!stop && !st_failed(status)) {
      std::memset(record, 0, sizeof record);
      if (host::xysread(directory, "D", record) != ST_OK) break;
      entry(directory, record, depth, true);
    }
    stop = saved;
    // Written even when the loop ended early, so that the level brackets stay in pairs.
    control(END_LEVEL);
  }
  bool stop = false;
};

}  // namespace

// Returns a list object with the listing in the second item; the first item brings the pool for
// it. With the switch off, or for a node that is not stored, nothing is made and the items stay
// unchanged.
status_t dump(void* object, const method_context*, std::int32_t, std::int32_t count, argument_item* items) {
  object_store_node* n = node_of(object);
  std::int32_t level = kiv::zbugi("IST");
  if ((n->flags & NODE_UNSTORED) != 0 || level == 0) return ST_OK;
  if (count < 2) return too_few_items(object, OM_DUMP);
  host_pool* pool = static_cast<host_pool*>(items[0].address);
  session_control_block* s = qisggcb(nullptr);
  if (s == nullptr || s->root == nullptr) return ST_NO_SESSION;
  void* manager = nullptr;
  // A manager made here is let go once the list is made: the list lives in
  // the caller's pool, not in the manager.
  bool own_manager = false;
  if (argument_item* m = find(count, items, KEY_2160); m != nullptr && m->address != nullptr) {
    manager = m->address;
  } else {
    own_manager = true;
    argument_item make[5] = {make_text_item(KEY_FAMILY, "qis", 3), make_text_item(KEY_CLASS, "manager", 7),
                             make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr),
                             make_boolean_item(385, false), make_address_item(KEY_POOL, ITEM_ADDRESS, pool)};
    status_t st = wobmth(s->root, nullptr, OM_NEW_INSTANCE, 5, make);
    if (st_failed(st)) return st;
    manager = make[2].address;
  }
  argument_item list[4] = {make_text_item(0, "collection", 10), make_text_item(0, "list", 4),
                           make_address_item(0, ITEM_OBJECT, nullptr), make_address_item(KEY_POOL, ITEM_ADDRESS, pool)};
  status_t st = wobmth(manager, nullptr, OM_NEW_INSTANCE, 4, list);
  // Done before the status of the list is checked, so a manager made here goes away on both
  // outcomes.
  if (own_manager) {
    auto* header = static_cast<object_header*>(manager);
    call_cell(header->cls->cells[CELL_DELETE], manager, OM_DELETE, 0, nullptr);
  }
  if (st_failed(st)) return st;
  dumper d{list[2].address, level};
  void* dir = nullptr;
  // A store root or a node with its own directory token is listed from its own directory. Any
  // other node is found by reading through its parent's directory, which is then the one to open
  // and close.
  bool root = (n->flags & NODE_STORE_ROOT) != 0 || !opens_under_parent(n);
  void* opened = root ? object : parent_of(n);
  if (opened == nullptr) return ST_BAD_ARGUMENT;
  st = open_own(opened, 4, 1, &dir);
  if (st_failed(st)) return st;
  if (root) {
    host::item_information_record info{};
    host::xysinfo(dir, &info, "", 0, 0, 0, 0x1);
    const node_text& path = n->store_path.length != 0 ? n->store_path : n->translated_name;
    if (path.length != 0)
      d.line("STORE: %.*s C=%d CD(%s)", static_cast<int>(path.length), path.text, static_cast<int>(info.length),
             dumper::date(info.modified).c_str());
    d.listing(dir, 0);
  } else {
    std::uint8_t record[RECORD_SIZE];
    for (;;) {
      std::memset(record, 0, sizeof record);
      if (host::xysread(dir, "D", record) != ST_OK || st_failed(d.status) || d.stop) break;
      entry_view e = view_of(record);
      // Name and generation must both match, because other generations of the same name may lie in
      // the parent's directory.
      bool own = e.kind == 4 && e.generation == n->id &&
                 e.name == std::string_view(n->name.text, n->name.length);
      // Sibling directories are passed over; the links and items of the parent's directory are
      // listed along with the node's own directory.
      if (e.kind == 4 && !own) continue;
      d.entry(dir, record, 0, own);
    }
  }
  status_t c = close_own(opened);
  // The list is handed over even when adding to it failed, so the caller receives the lines made
  // up to then along with the failing status.
  items[1] = make_address_item(0, ITEM_OBJECT, list[2].address);
  if (st_failed(d.status)) return d.status;
  return st_failed(c) ? c : ST_OK;
}

}  // namespace qis
