// QIS.OBJECTSTORE: the class, its nodes, binding, opening and closing a
// node's directory, persisting and restoring what a node shows, deleting
// its stored entry, and the attribute handler. The stored layout under a
// node is drawn in object_store.h.
#include "runtime/methods.h"
#include "runtime/object_store.h"

#include <algorithm>
#include <cstddef>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include "host/ids.h"
#include "host/registry.h"
#include "host/results_window.h"
#include "host/status.h"
#include "host/item_store_records.h"
#include "host/item_store_services.h"
#include "host/kernel_objects.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/supervisor_messages.h"
#include "host/tree_collection.h"
#include "host/types.h"
#include "runtime/class_definition.h"
#include "runtime/name_utilities.h"
#include "runtime/persistence.h"
#include "runtime/session.h"
#include "runtime/support/bytes.h"
#include "runtime/support/dispatch.h"
#include "runtime/support/text.h"

namespace qis {

using namespace objstore;

namespace {
// The type text of a node stored without a class name.
constexpr std::int32_t TEMPLATE_MESSAGES = 580;
constexpr std::int32_t UNTYPED_NODE_TEXT = 349;
}  // namespace

// The node block lies inside the object at the offset its class record gives, so the pointer needs
// no release and lasts as long as the object. Object must be non-null and of a class that carries
// this block; neither is tested here.
object_store_node* node_of(void* object) {
  auto* h = static_cast<object_header*>(object);
  return reinterpret_cast<object_store_node*>(static_cast<char*>(object) + h->cls->module_block_offset);
}

// Reads four bytes at offset 8, as extension_sequence does at offset 12, so an extension must hold
// at least 16 bytes and EXTENSION_MIN must not drop below that. A node without an extension also
// gives 0, which is why the label code tests the pointer before it trusts a zero.
std::uint32_t extension_flags(const object_store_node* n) {
  return n->extension == nullptr ? 0 : kiv::load_u32(n->extension + 8);
}
std::uint32_t extension_sequence(const object_store_node* n) {
  return n->extension == nullptr ? 0 : kiv::load_u32(n->extension + 12);
}

namespace objstore {

// The first item with the key wins, and the result points into the caller's list, so a method can
// answer by writing through it. A count of 0 gives null.
argument_item* find(std::int32_t count, argument_item* items, std::int32_t key) {
  for (std::int32_t i = 0; i < count; ++i)
    if (items[i].key == key) return &items[i];
  return nullptr;
}

// Only a Boolean item keeps its truth in the bit member; an item of another type counts as true
// when its integer value is nonzero.
bool flag_of(std::int32_t count, argument_item* items, std::int32_t key, bool otherwise) {
  argument_item* i = find(count, items, key);
  if (i == nullptr) return otherwise;
  return i->type == ITEM_BOOLEAN ? i->boolean.bit != 0 : i->value != 0;
}

// The pool is told the size through field.length, so the length must stay the one that was
// allocated. Resetting the field afterwards makes a second call harmless.
void clear_text(object_store_node* n, node_text& field) {
  if (field.text != nullptr) n->pool->release(n->pool, field.text, field.length, 0);
  field = node_text{};
}

// The old text is released before the new one is copied, so text must not point into the same
// field. Empty input succeeds and leaves the field empty, and so does each failure leave it. The
// length is kept in 16 bits: 65535 is still accepted, 65536 answers ST_BAD_ARGUMENT.
status_t set_text(object_store_node* n, node_text& field, const char* text, std::int32_t length) {
  clear_text(n, field);
  if (text == nullptr || length <= 0) return ST_OK;
  if (length > 0xffff) return ST_BAD_ARGUMENT;
  auto* copy = static_cast<char*>(n->pool->allocate(n->pool, static_cast<std::uint32_t>(length), 0));
  if (copy == nullptr) return ST_OBJ_NO_MEMORY;
  std::memcpy(copy, text, static_cast<std::size_t>(length));
  field = node_text{static_cast<std::uint16_t>(length), copy};
  return ST_OK;
}

// Passes null as the context, where the overriding methods here pass context->parent to reach the
// inherited method.
status_t send(void* object, std::int32_t id, std::int32_t count, argument_item* items) {
  return wobmth(object, nullptr, id, count, items);
}

// A directory is reached in one of three ways: from a token supplied from outside, from the node's
// own store path, or through the parent. open_tok and close_tok both ask this question, and the
// answer must not change between an open and its close, because the parent is opened and closed
// once along with the node.
bool opens_under_parent(const object_store_node* n) {
  return n->outside_dir_token == nullptr && (n->flags & NODE_STORE_ROOT) == 0 && n->store_path.length == 0;
}

}  // namespace objstore

namespace {

// Copies a text and translates the copy through session table 2 (a session
// without the table leaves it as it is).
status_t set_translated(object_store_node* n, node_text& field, const char* text, std::int32_t length) {
  // The translation runs in place on the node's own copy, so the length stays the same and the
  // caller's text is untouched. The null test covers empty input, for which set_text succeeds
  // without allocating anything.
  status_t st = set_text(n, field, text, length);
  if (st_failed(st) || field.text == nullptr) return st;
  auto* b = reinterpret_cast<std::uint8_t*>(field.text);
  kiv::wztxxlt(2, b, b, field.length);
  return ST_OK;
}

// First character upper case, the rest lower case.
status_t set_capitalised(object_store_node* n, node_text& field, const char* text, std::int32_t length) {
  // A failed or empty copy leaves field.length at 0, so the loop needs no test of its own. The
  // cast to unsigned char matters because toupper and tolower are undefined for negative values.
  // "DATA" becomes "Data".
  status_t st = set_text(n, field, text, length);
  for (std::uint16_t i = 0; i < field.length; ++i) {
    auto c = static_cast<unsigned char>(field.text[i]);
    field.text[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return st;
}

// The old extension is released first, so bytes must not point into it, and references to it that
// were answered earlier end here. Short input is padded with zeros up to EXTENSION_MIN, which
// keeps the fixed-offset reads of the flags and the sequence inside the block. When memory runs
// out the node is left with no extension.
status_t set_extension(object_store_node* n, const void* bytes, std::uint32_t length) {
  if (n->extension != nullptr) n->pool->release(n->pool, n->extension, n->extension_size, 0);
  n->extension = nullptr;
  n->extension_size = 0;
  std::uint32_t size = std::max(length, EXTENSION_MIN);
  auto* e = static_cast<std::uint8_t*>(n->pool->allocate(n->pool, size, POOL_ZERO_FILL));
  if (e == nullptr) return ST_OBJ_NO_MEMORY;
  if (length > 0) std::memcpy(e, bytes, length);
  n->extension = e;
  n->extension_size = size;
  return ST_OK;
}

// The integer value is taken whatever the item's type says, so callers must use keys that carry
// integers.
std::int32_t item_int(std::int32_t count, argument_item* items, std::int32_t key, std::int32_t otherwise) {
  argument_item* i = find(count, items, key);
  return i == nullptr ? otherwise : i->value;
}

// Null stands both for a missing item and for one whose address is null; callers cannot tell the
// two apart.
void* item_address(std::int32_t count, argument_item* items, std::int32_t key) {
  argument_item* i = find(count, items, key);
  return i == nullptr ? nullptr : i->address;
}

// OM_OPEN_TOK and OM_CLOSE_TOK on another node.
status_t open_node(void* object, std::uint32_t kind, std::uint32_t flags, void** token, void** root = nullptr,
                   host::item_attribute_block* block = nullptr) {
  // The third and fourth items are answers that open_tok fills in, and they are read back by
  // position below, so the order of this list matters. A successful call adds one to the other
  // node's open_depth and needs exactly one close_node later.
  argument_item items[5] = {make_int_item(KEY_OS_OPEN_KIND, static_cast<std::int32_t>(kind)),
                            make_int_item(KEY_OS_OPEN_FLAGS, static_cast<std::int32_t>(flags)),
                            make_address_item(KEY_STORE_HANDLE, ITEM_ADDRESS, nullptr),
                            make_address_item(KEY_OS_DIR_TOKEN, ITEM_ADDRESS, nullptr),
                            make_address_item(KEY_OS_ATTR_BLOCK, ITEM_ADDRESS, block)};
  // The attribute item goes along only when the caller passed a block; without it open_tok uses a
  // block of its own.
  status_t st = send(object, OM_OPEN_TOK, block != nullptr ? 5 : 4, items);
  *token = st_failed(st) ? nullptr : items[2].address;
  if (root != nullptr) *root = st_failed(st) ? nullptr : items[3].address;
  return st;
}

// No KEY_STORE_HANDLE is sent, so close_tok takes its counting path and undoes one open instead of
// forcing the tokens shut.
status_t close_node(void* object, std::uint32_t options = 0) {
  argument_item item = make_int_item(KEY_OS_OPEN_FLAGS, static_cast<std::int32_t>(options));
  return send(object, OM_CLOSE_TOK, 1, &item);
}

// Reads a whole item of a directory into memory (the cursor); the caller
// closes *token.
status_t read_whole(void* directory, const char* name, void** token, tag_stream* s) {
  *s = tag_stream{};
  *token = nullptr;
  status_t st = host::xysopen(directory, token, name, static_cast<std::int32_t>(std::strlen(name)), nullptr, 16,
                              0x40001, s);
  if (st_failed(st)) *token = nullptr;
  s->generations = 0;
  return st;
}

// One counted text of a stored object reference: u16 tag, u32 length, the
// bytes. Anything cut short, a wrong tag or a text longer than the limit is
// a damaged stream.
status_t read_reference_text(tag_stream* s, std::uint16_t tag, char* out, std::uint32_t limit,
                             std::uint32_t* length) {
  std::uint16_t t = 0;
  std::uint32_t n = 0;
  // The length is checked against the limit before any byte is read, so out cannot be overrun. The
  // text gets no terminating zero. A text of 8 characters takes 2 + 4 + 8 = 14 bytes of the
  // stream.
  if (st_failed(read_u16(s, &t)) || t != tag || st_failed(read_u32(s, &n)) || n > limit ||
      st_failed(read_bytes(s, out, n)))
    return ST_BAD_STREAM;
  *length = n;
  return ST_OK;
}

// Neither text ends in a zero byte; the two lengths say how much of each array is valid. A
// class_length of 0 is possible, and restore_type then shows the catalogue's text.
struct stored_type {
  char family[NAME_LIMIT];
  std::uint32_t family_length;
  char cls[NAME_LIMIT];
  std::uint32_t class_length;
};

// "_type_" of an open directory: ST_NOT_FOUND when there is none.
status_t read_type(void* directory, stored_type* out) {
  void* token;
  tag_stream s;
  status_t st = read_whole(directory, "_type_", &token, &s);
  // Every failure to open the item is answered as ST_NOT_FOUND, so callers treat the directory as
  // one without a type. Damage found after the opening keeps its own status.
  if (st_failed(st)) return ST_NOT_FOUND;
  // The family is stored ahead of the class name, and the stream can only be read in that order.
  st = read_reference_text(&s, KEY_FAMILY, out->family, NAME_LIMIT, &out->family_length);
  if (!st_failed(st)) st = read_reference_text(&s, KEY_NAME, out->cls, NAME_LIMIT, &out->class_length);
  host::xysclos(token, 0);
  return st;
}

// "_label_": u32 length and the bytes.
status_t read_label(void* directory, char* out, std::uint32_t* length) {
  void* token;
  tag_stream s;
  *length = 0;
  // Unlike read_type, this passes the status of a failed opening through, because restore_label
  // accepts one particular status as "no label stored".
  status_t st = read_whole(directory, "_label_", &token, &s);
  if (st_failed(st)) return st;
  std::uint32_t n = 0;
  // The limit is the size of the caller's buffer: out must have room for TEXT_LIMIT bytes. On
  // damage the length stays 0.
  if (st_failed(read_u32(&s, &n)) || n > TEXT_LIMIT || st_failed(read_bytes(&s, out, n)))
    st = ST_BAD_STREAM;
  else
    *length = n;
  host::xysclos(token, 0);
  return st;
}

// Writes the label of a node whose directory is open for update.
status_t store_label(object_store_node* n, std::string_view label) {
  // The same condition as in restore_label decides where a label lives: in the "_label_" item when
  // the extension exists with zero flags, otherwise in the entry's attributes. Changing one side
  // alone would make stored labels unreadable. If the item cannot be opened, the label goes to the
  // attributes after all.
  if (n->extension != nullptr && extension_flags(n) == 0) {
    void* t = nullptr;
    if (!st_failed(host::xysopen(n->dir_token, &t, "_label_", 7, nullptr, 16, 8, nullptr))) {
      status_t st = host::xyswrit(t, "*c", static_cast<std::int32_t>(label.size()), label.data());
      // The item is closed even when the write failed; the write's status then takes precedence
      // over that of the close.
      status_t c = host::xysclos(t, 0);
      return st_failed(st) ? st : c;
    }
  }
  host::item_attribute_block a{};
  a.label = label.data();
  a.label_length = static_cast<std::uint32_t>(label.size());
  return host::xysattu(n->dir_token, "", 0, 0, 4, 0x8, &a);
}

// Total size of the items under an open directory.
status_t size_of(void* directory, double* total, int depth) {
  // The starting directory is depth 0, so depths 0 to 64 are read and anything deeper is refused.
  // This bounds the recursion, since each level keeps a 548-byte record on the stack and a token
  // open.
  if (depth > 64) return ST_BAD_STREAM;
  std::uint8_t record[548];
  for (;;) {
    status_t st = host::xysread(directory, "D", record);
    // This status code marks the end of the entries, and it is the only way the loop ends with
    // success.
    if (st_code(st) == 0x1F8AF) return ST_OK;
    if (st_failed(st)) return st;
    std::uint16_t kind = kiv::load_u16(record) & 0x7f;
    // The name starts at byte 36 of the record, so the limit of 256 keeps it within bytes 36 to
    // 291 of the 548, whatever length the record claims.
    std::uint16_t length = std::min<std::uint16_t>(kiv::load_u16(record + 2), 256);
    auto* name = reinterpret_cast<const char*>(record + 36);
    std::int32_t number = static_cast<std::int32_t>(kiv::load_u32(record + 8));
    if (kind == 16) {
      // The stored length counts when there is one, else the plain length: 4096 stored for a
      // length of 10000 adds 4096, while 0 stored adds 10000. The sum is added to *total, so the
      // caller must start it at 0, and after a failure it holds only a part.
      host::item_information_record info{};
      st = host::xysinfo(directory, &info, name, length, number, 0, 0x2000 | 0x80);
      if (st_failed(st)) return st;
      *total += info.stored_length != 0 ? info.stored_length : info.length;
    } else if (kind == 4) {
      // The subdirectory is closed before its status is looked at, so a failure deep down leaves
      // no token open on the way up. Entries that are neither kind 16 nor kind 4 add nothing, so
      // links are not followed.
      void* sub = nullptr;
      st = host::xysopen(directory, &sub, name, length, &number, 4, 1, nullptr);
      if (st_failed(st)) return st;
      st = size_of(sub, total, depth + 1);
      host::xysclos(sub, 0);
      if (st_failed(st)) return st;
    }
  }
}

// Whether a class (or an ancestor) binds OM_RESTORE.
bool binds_restore(const class_record* c) {
  // Methods hang in chains chosen by the low bits of their id: with a mask of 7, an id of 21 would
  // be found in bucket 5. The mask belongs to each class, so the bucket is worked out anew for
  // each ancestor.
  for (; c != nullptr; c = c->parent)
    for (const method_binding* b = c->buckets[static_cast<std::uint32_t>(OM_RESTORE) & c->hash_mask]; b != nullptr;
         b = b->next)
      if (b->method_id == OM_RESTORE) return true;
  return false;
}

// Key and type survive so that the caller gets an empty value of the kind it asked for, not a
// leftover one.
void clear_items(std::int32_t count, argument_item* items) {
  for (std::int32_t i = 0; i < count; ++i) {
    std::uint16_t key = items[i].key, type = items[i].type;
    items[i] = argument_item{};
    items[i].key = key;
    items[i].type = type;
  }
}

// The restore of a node whose directory cannot be opened: a link entry
// answers from the entry itself.
status_t restore_from_entry(void* object, object_store_node* n, std::int32_t count, argument_item* items) {
  // The items are emptied before anything is tried, so each early return below answers ST_OK with
  // empty values instead of the caller's input.
  clear_items(count, items);
  // Only a node that opens under a parent has an entry there to ask about; a store root, or a node
  // reached by a token or a path, has none.
  if ((n->flags & NODE_STORE_ROOT) != 0 || !opens_under_parent(n) || parent_of(n) == nullptr) return ST_OK;
  void* parent_dir = nullptr;
  if (st_failed(open_node(parent_of(n), 4, 1, &parent_dir)) || parent_dir == nullptr) return ST_OK;
  host::item_information_record info{};
  status_t st = host::xysinfo(parent_dir, &info, n->name.text, n->name.length, n->id, 0, 0x1);
  // Kind 64 is a link. For any other kind, or when the entry cannot be read, the items stay empty
  // and only the parent is closed again.
  if (!st_failed(st) && (info.kind & 0x7f) == 64) {
    if (n->translated_name.length == 0 && info.link_length <= TEXT_LIMIT)
      set_translated(n, n->translated_name, info.link, static_cast<std::int32_t>(info.link_length));
    for (std::int32_t i = 0; i < count; ++i) {
      switch (items[i].key) {
        case KEY_OS_EXTENSION:
          // An extension the node already has is kept. Copying one from the entry also marks the
          // node as a link, after which open_tok uses the translated name and restore_size answers
          // KEY_OS_LINK_SIZE instead of KEY_OS_SIZE.
          if (n->extension == nullptr && info.extension_length <= TEXT_LIMIT &&
              !st_failed(set_extension(n, info.extension, info.extension_length)))
            n->flags |= NODE_LINK;
          items[i] = make_address_item(KEY_OS_EXTENSION, ITEM_REFERENCE, n->extension);
          break;
        case KEY_LABEL:
          if (n->label.length == 0 && info.label_length <= TEXT_LIMIT)
            set_translated(n, n->label, info.label, static_cast<std::int32_t>(info.label_length));
          items[i] = make_text_item(KEY_LABEL, n->label.text, n->label.length);
          break;
        case KEY_OS_MODIFIED:
        case KEY_OS_CREATED: {
          double d = items[i].key == KEY_OS_MODIFIED ? info.modified : info.created;
          items[i].type = ITEM_DOUBLE;
          items[i].real = d;
          if (items[i].key == KEY_OS_MODIFIED) n->modified = d; else n->created = d;
          break;
        }
        default:
          break;
      }
    }
  }
  (void)object;
  // Balances the open_node above and is reached whether or not the entry was a link.
  close_node(parent_of(n));
  return ST_OK;
}

}  // namespace

// ---- methods ----

status_t new_node(void* cls, const method_context* context, std::int32_t id, std::int32_t count,
                  argument_item* items) {
  if (count < 1) return ST_TOO_FEW_ITEMS;
  std::int32_t n_items = count;
  argument_item* list = items;
  // The creation arguments may come as one nested list in the second item or directly in items.
  // The pool and the task are looked up further down in the outer list in both cases.
  if (count > 1 && items[1].type == ITEM_ITEM_LIST && items[1].counted.address != nullptr) {
    list = static_cast<argument_item*>(const_cast<void*>(items[1].counted.address));
    n_items = items[1].counted.length;
  }
  std::int32_t node_type = item_int(n_items, list, KEY_OS_NODE_TYPE, -1);
  // Without an explicit position, nodes of type 2 get 0 and all others get 1. The position becomes
  // n->id, the number used with the name to find the entry in the parent's directory.
  std::int32_t position = item_int(n_items, list, KEY_POSITION, node_type == 2 ? 0 : 1);
  std::int32_t node_id = item_int(n_items, list, KEY_OS_NODE_ID, -1);
  // Only a node with a definite type and id can be in the index. When the index knows it, the
  // existing object is the answer and nothing is created, so two objects do not stand for one
  // indexed node.
  if (node_type != -1 && node_type != -2 && node_id != -1) {
    void* found = lookup_index(node_type, node_id, position,
                               static_cast<std::uint32_t>(item_int(n_items, list, KEY_OS_INDEX_FLAGS, 2)),
                               static_cast<std::uint32_t>(item_int(n_items, list, KEY_OS_SEQUENCE, 0)),
                               static_cast<class_record*>(cls));
    if (found != nullptr) {
      items[0] = make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, found);
      return ST_OK;
    }
  }
  // The inherited method makes the object and answers it in the first item; the node's own fields
  // can only be filled after that.
  status_t st = wobmth(cls, context->parent, id, count, items);
  if (st_failed(st)) return st;
  void* object = items[0].address;
  object_store_node* n = node_of(object);
  argument_item* pool = find(count, items, KEY_POOL);
  // The pool must be set before anything else touches the node, because every text and extension
  // is allocated from it and released to it.
  n->pool = pool != nullptr && pool->address != nullptr ? static_cast<host_pool*>(pool->address)
                                                          : v_global_gcb_anchor->default_pool;
  argument_item* task = find(count, items, KEY_TASK);
  n->task = task != nullptr ? task->address : nullptr;
  n->node_type = node_type;
  n->node_id = node_id;
  n->id = position;
  items[0] = make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, object);
  return ST_OK;
}

status_t bind(void* object, const method_context*, std::int32_t id, std::int32_t count, argument_item* items) {
  object_store_node* n = node_of(object);
  // The first three items are taken by position (parent, name, translated name) and the rest by
  // key. Binding a bound node again changes nothing and succeeds, even with different items.
  if ((n->flags & NODE_BOUND) != 0) return ST_OK;
  if (count < 3) return too_few_items(object, id);
  std::string_view name = text_of(&items[1]), translated = text_of(&items[2]);
  auto fail = [&](status_t st) {
    host::xobmksb(object, id);
    return st;
  };
  if (st_failed(set_text(n, n->name, name.data(), static_cast<std::int32_t>(name.size()))))
    return fail(ST_OBJ_NO_MEMORY);
  void* parent = items[0].type == ITEM_OBJECT ? items[0].address : nullptr;
  // A node lives in its parent's store only if there is a parent, that parent is itself stored,
  // and the node is not a link.
  bool in_parent_store =
      parent != nullptr && (node_of(parent)->flags & NODE_UNSTORED) == 0 && (n->flags & NODE_LINK) == 0;
  // Outside a parent's store, a missing translated name makes the node unstored, and anything but
  // a link becomes a store root. With no parent and no translated name, for example, a plain node
  // ends with both NODE_UNSTORED and NODE_STORE_ROOT.
  if (!in_parent_store) {
    if (!translated.empty()) {
      if (st_failed(set_translated(n, n->translated_name, translated.data(),
                                   static_cast<std::int32_t>(translated.size()))))
        return fail(ST_OBJ_NO_MEMORY);
    } else {
      n->flags |= NODE_UNSTORED;
    }
    if ((n->flags & NODE_LINK) == 0) n->flags |= NODE_STORE_ROOT;
  }
  for (std::int32_t i = 3; i < count; ++i) {
    status_t st = ST_OK;
    std::string_view t = text_of(&items[i]);
    switch (items[i].key) {
      case KEY_LABEL: st = set_text(n, n->label, t.data(), static_cast<std::int32_t>(t.size())); break;
      case KEY_POSITION: n->id = items[i].value; break;
      // The token stays with whoever supplied it: open_tok opens the node's directory under it,
      // and an ordinary close closes that directory but not this token.
      case KEY_OS_DIR_TOKEN: n->outside_dir_token = items[i].address; break;
      case KEY_OS_BIND_PATH:
        st = set_translated(n, n->store_path, t.data(), static_cast<std::int32_t>(t.size()));
        // A path given here overrules the earlier decision: a node just marked unstored for want
        // of a translated name becomes a stored root. An empty path leaves the flags alone.
        if (!t.empty()) n->flags = (n->flags | NODE_STORE_ROOT) & ~NODE_UNSTORED;
        break;
      case KEY_OS_EXTENSION:
        // An extension the node already has wins over the one in the items.
        if (n->extension == nullptr && !t.empty()) st = set_extension(n, t.data(), static_cast<std::uint32_t>(t.size()));
        break;
      default: break;
    }
    if (st_failed(st)) return fail(ST_OBJ_NO_MEMORY);
  }
  if (n->node_type != 0 && n->node_id >= 0) {
    status_t st = send(object, OM_SET_INDEX, 0, nullptr);
    if (st_failed(st)) return st;
  }
  // Set last, so a bind that failed on the way is not mistaken for a finished one by the test at
  // the top.
  n->flags |= NODE_BOUND;
  return ST_OK;
}

status_t unbind(void* object, const method_context*, std::int32_t, std::int32_t, argument_item*) {
  object_store_node* n = node_of(object);
  if ((n->flags & NODE_BOUND) == 0) return ST_OK;
  n->flags &= ~NODE_BOUND;
  // The index entry goes while the node's texts are still there, so the method that removes it
  // sees a complete node.
  if (n->node_type != -1 && n->node_id != -1) send(object, OM_REMOVE_INDEX, 0, nullptr);
  n->flags &= ~NODE_ATTACHED;
  // These ten texts and the extension are the pool memory the node owns. A new node_text field has
  // to join this list or its memory is never given back.
  for (node_text* t : {&n->name, &n->translated_name, &n->store_path, &n->label, &n->family, &n->type,
                       &n->modified_text, &n->created_text, &n->size_text, &n->path_text})
    clear_text(n, *t);
  if (n->extension != nullptr) n->pool->release(n->pool, n->extension, n->extension_size, 0);
  n->extension = nullptr;
  n->extension_size = 0;
  return ST_OK;
}

status_t attach(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                argument_item* items) {
  // Here object is the parent and the first item is the child; the flag and the index belong to
  // the child. A child that is already attached is accepted without calling the inherited method a
  // second time.
  if (count < 1 || items[0].address == nullptr) return ST_TOO_FEW_ITEMS;
  object_store_node* c = node_of(items[0].address);
  if ((c->flags & NODE_ATTACHED) != 0) return ST_OK;
  status_t st = wobmth(object, context->parent, id, count, items);
  if (st_failed(st)) return st;
  c->flags |= NODE_ATTACHED;
  // The index is set only once the child hangs in the tree, and with the same condition that bind
  // uses. Its status becomes the answer, though the child stays attached if it fails.
  if (c->node_type != 0 && c->node_id >= 0) return send(items[0].address, OM_SET_INDEX, 0, nullptr);
  return ST_OK;
}

status_t detach(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                argument_item* items) {
  object_store_node* n = node_of(object);
  if ((n->flags & NODE_ATTACHED) == 0) return ST_OK;
  status_t st = wobmth(object, context->parent, id, count, items);
  // A node the host does not consider attached is as good as detached: the first item is answered
  // as null, and the flag below is cleared so that the two views agree again.
  if (st_code(st) == st_code(host::ST_NOT_ATTACHED)) {
    st = ST_OK;
    if (count > 0) items[0] = make_address_item(0, ITEM_OBJECT, nullptr);
  }
  if (st_failed(st)) return st;
  n->flags &= ~NODE_ATTACHED;
  return ST_OK;
}

status_t open_tok(void* object, const method_context*, std::int32_t, std::int32_t count, argument_item* items) {
  object_store_node* n = node_of(object);
  // 68 is 64 + 4, "link or directory", which is settled below by looking at the entry; nodes of
  // type 3 are opened as directories without that question. Items in the list replace both
  // defaults.
  std::uint32_t kind = n->node_type == 3 ? 4 : 68;
  std::uint32_t flags = 1;
  if (argument_item* i = find(count, items, KEY_OS_OPEN_KIND)) kind = static_cast<std::uint32_t>(i->value);
  if (argument_item* i = find(count, items, KEY_OS_OPEN_FLAGS)) flags = static_cast<std::uint32_t>(i->value);
  node_text name = (n->flags & NODE_LINK) != 0 && n->translated_name.length != 0 ? n->translated_name : n->name;
  if (argument_item* i = find(count, items, KEY_NAME); i != nullptr && i->type == ITEM_TEXT)
    name = node_text{i->counted.length, static_cast<char*>(const_cast<void*>(i->counted.address))};
  host::item_attribute_block local{};
  // The host fills the caller's block when there is one. Otherwise a local block serves, and the
  // item's address is set to null at the end so that no pointer to this stack frame gets out.
  auto* block = static_cast<host::item_attribute_block*>(item_address(count, items, KEY_OS_ATTR_BLOCK));
  if (block == nullptr) block = &local;
  void* parent_token = item_address(count, items, KEY_OS_PARENT_TOKEN);

  void* parent_dir = parent_token;
  void* root = nullptr;
  bool opened_parent = false;
  status_t st = ST_OK;
  if (parent_token != nullptr || opens_under_parent(n)) {
    if (parent_token == nullptr) {
      if (parent_of(n) == nullptr) return ST_BAD_ARGUMENT;
      // The parent opens its own parent in the same way, up to the node that has a token or a
      // path, and the root token comes back down through KEY_OS_DIR_TOKEN. Flags with bit 2 set
      // open the parent with 8, the value persist uses for writing.
      st = open_node(parent_of(n), 4, (flags & 0x2) != 0 ? 8 : flags, &parent_dir, &root, block);
      if (st_failed(st)) return st;
      if (parent_dir == nullptr) return ST_BAD_ARGUMENT;
      opened_parent = true;
    } else {
      root = parent_token;
    }
    // Settles kind 68 by the entry: for a link the mask 0x15 (16 + 4 + 1) is removed and 64
    // remains; for anything else, a missing entry included, 64 is removed and 4 remains.
    if ((kind & 64) != 0) {
      host::item_information_record info{};
      if (!st_failed(host::xysinfo(parent_dir, &info, name.text, name.length, n->id, 0, 0x2)) &&
          (info.kind & 0x7f) == 64)
        kind &= ~0x15u;
      else
        kind &= ~64u;
    }
    // A directory that is already open is used again as it is, without regard to the flags now
    // asked for; only open_depth records the nested open.
    if (n->dir_token == nullptr) {
      std::int32_t number = n->id;
      // Kind 16 asks for an item inside the node's directory. The directory itself is opened
      // first, under the node's own name and as kind 4; the item follows below under the name from
      // the list.
      if ((kind & 16) != 0)
        st = host::xysopen(parent_dir, &n->dir_token, n->name.text, n->name.length, &number, 4, flags, block);
      else
        st = host::xysopen(parent_dir, &n->dir_token, name.text, name.length, &number, kind, flags, block);
      if (st_failed(st)) {
        n->dir_token = nullptr;
        if (opened_parent) close_node(parent_of(n));
        return st;
      }
    }
  } else if (n->outside_dir_token != nullptr) {
    root = n->outside_dir_token;
    if (n->dir_token == nullptr) {
      st = host::xysopen(root, &n->dir_token, "", 0, nullptr, 4, flags, block);
      if (st_failed(st)) return n->dir_token = nullptr, st;
    }
  } else if (n->store_path.length != 0) {
    // A store path takes two steps: the store is opened as kind 1, then its top directory under an
    // empty name. Both tokens are kept, and if the second step fails the first is undone so that
    // no half-open store remains.
    if (n->store_root_token == nullptr) {
      st = host::xysopen(nullptr, &n->store_root_token, n->store_path.text, n->store_path.length, nullptr, 1,
                         flags, block);
      if (st_failed(st)) return n->store_root_token = nullptr, st;
    }
    root = n->store_root_token;
    if (n->dir_token == nullptr) {
      st = host::xysopen(root, &n->dir_token, "", 0, nullptr, 4, flags, block);
      if (st_failed(st)) {
        n->dir_token = nullptr;
        host::xysclos(n->store_root_token, 0);
        n->store_root_token = nullptr;
        return st;
      }
    }
  } else {
    return ST_BAD_ARGUMENT;  // an unstored node has nothing to open
  }
  if ((kind & 16) != 0 && n->item_token == nullptr) {
    st = host::xysopen(n->dir_token, &n->item_token, name.text, name.length, nullptr, 16, flags, block);
    if (st_failed(st)) {
      n->item_token = nullptr;
      close_node(object);
      return st;
    }
  }
  // Each successful open counts once, even when all tokens were there already. close_tok relies on
  // this to know which close is the last.
  ++n->open_depth;
  if (argument_item* i = find(count, items, KEY_STORE_HANDLE))
    i->address = (kind & 16) != 0 ? n->item_token : n->dir_token;
  if (argument_item* i = find(count, items, KEY_OS_DIR_TOKEN)) i->address = root;
  if (argument_item* i = find(count, items, KEY_OS_ATTR_BLOCK)) i->address = block == &local ? nullptr : block;
  return st;
}

status_t close_tok(void* object, const method_context*, std::int32_t, std::int32_t count, argument_item* items) {
  object_store_node* n = node_of(object);
  std::uint32_t options = static_cast<std::uint32_t>(item_int(count, items, KEY_OS_OPEN_FLAGS, 0));
  status_t st = ST_OK;
  // The token is reset whatever the host answers, so it is not closed twice. When several tokens
  // are closed, st keeps the status of the last one.
  auto close = [&](void*& token) {
    if (token == nullptr) return;
    st = host::xysclos(token, options);
    token = nullptr;
  };
  // A given handle forces the close: if it is one of the node's own tokens, the depth drops to 0
  // however many opens are outstanding. The item is closed before the directory that holds it. A
  // foreign token is closed and the node's state is left alone.
  if (void* given = item_address(count, items, KEY_STORE_HANDLE)) {
    if (given == n->item_token || given == n->dir_token) n->open_depth = 0;
    if (given == n->item_token) {
      close(n->item_token);
      close(n->dir_token);
    } else if (given == n->dir_token) {
      close(n->dir_token);
    } else {
      st = host::xysclos(given, options);
    }
    return st;
  }
  // Opens nest (a restore inside a listing opens the listed directory
  // again): only the close of the outermost open closes the tokens.
  bool last = n->open_depth <= 1;
  // With two nested opens the first close finds a depth of 2, leaves 1 and keeps the tokens; the
  // second finds 1 and closes them. A depth of 0 also counts as last but never goes negative.
  if (n->open_depth > 0) --n->open_depth;
  if (opens_under_parent(n)) {
    // A recursive close (options 1) is the topmost node's: closing its
    // directory closes every token opened under it, this node's directory
    // among them, which then only has to be forgotten here. A parent whose
    // directory stays open for an outer open closes nothing now.
    bool left_to_parent =
        options == 1 && parent_of(n) != nullptr && node_of(parent_of(n))->open_depth <= 1;
    if (last) close(n->item_token);
    if (last && !left_to_parent) close(n->dir_token);
    // This runs on every close, not just the last, because open_tok opened the parent on every
    // open. A parent status other than ST_OK replaces the node's own.
    if (parent_of(n) != nullptr) {
      status_t p = close_node(parent_of(n), options);
      if (p != ST_OK) st = p;
    }
    if (last && left_to_parent) n->dir_token = nullptr;
  } else if (last) {
    // From the inside out: the item lies in the directory and the directory in the store.
    close(n->item_token);
    close(n->dir_token);
    close(n->store_root_token);
  }
  return st;
}

status_t persist(void* object, const method_context*, std::int32_t, std::int32_t count, argument_item* items) {
  object_store_node* n = node_of(object);
  if ((n->flags & NODE_UNSTORED) != 0) {
    clear_items(count, items);
    return ST_OK;
  }
  void* dir = nullptr;
  // Opened with flags 8 because store_label writes to the directory through n->dir_token, which
  // this call sets.
  status_t st = open_node(object, 4, 8, &dir);
  if (st_failed(st)) return st;
  // Stops at the first failure; items handled before it keep their effect. Keys other than the
  // three tested below are passed over.
  for (std::int32_t i = 0; i < count && !st_failed(st); ++i) {
    std::string_view t = text_of(&items[i]);
    auto length = static_cast<std::int32_t>(t.size());
    if (items[i].key == KEY_LABEL) {
      // The stored label is written before the copy in memory changes, so a failed write does not
      // leave the node showing a label that was not stored.
      st = store_label(n, t);
      if (!st_failed(st)) st = set_text(n, n->label, t.data(), length);
    } else if (items[i].key == KEY_OS_TYPE) {
      // Type and family change only what the node shows; the "_type_" item that restore reads is
      // not written here.
      st = set_capitalised(n, n->type, t.data(), length);
    } else if (items[i].key == KEY_OS_FAMILY) {
      st = set_capitalised(n, n->family, t.data(), length);
    }
  }
  status_t c = close_node(object);
  return st_failed(st) ? st : (st_failed(c) ? c : ST_OK);
}

namespace {

// What restore's item steps share: the node, its directory opened for the
// restore, the open's attributes (label and extension copied out of the
// opening's buffers) and the whole item list.
struct restore_state {
  object_store_node* n;
  void* dir;
  const host::item_attribute_block& block;
  std::int32_t count;
  argument_item* items;
};

// KEY_LABEL: the open's label, else one stored with the node's extension.
void restore_label(restore_state& r, argument_item& it, status_t& st) {
  object_store_node* n = r.n;
  char buffer[TEXT_LIMIT];
  std::uint32_t length = 0;
  const char* label = nullptr;
  // The attributes' label comes first. If there is none and the extension does not point to a
  // "_label_" item, label stays null, set_text clears the old text and the item answers empty.
  if (r.block.label_length > 0) {
    label = r.block.label;
    length = r.block.label_length;
  } else if (n->extension != nullptr && extension_flags(n) == 0) {
    status_t read = read_label(r.dir, buffer, &length);
    // The status 0x8001F8A1 means the item does not exist, which counts as an empty label. The
    // unfilled buffer is harmless then, because set_text does not look at a text of length 0.
    if (st_failed(read) && st_code(read) != st_code(0x8001F8A1)) {
      it = make_text_item(KEY_LABEL, nullptr, 0);
      st = read;  // closed below with the rest
      return;
    }
    label = buffer;
  }
  st = set_text(n, n->label, label, static_cast<std::int32_t>(length));
  it = make_text_item(KEY_LABEL, n->label.text, n->label.length);
}

// KEY_OS_TYPE, KEY_OS_FAMILY: the stored type's class or family (a type
// without a class gives the catalogue's default text).
void restore_type(restore_state& r, argument_item& it, status_t& st) {
  object_store_node* n = r.n;
  stored_type t{};
  status_t read = read_type(r.dir, &t);
  // A directory without a type is no failure: t is still all zeros, so the type falls back to the
  // catalogue's text and the family becomes empty.
  if (st_failed(read) && read != ST_NOT_FOUND) {
    st = read;
    return;
  }
  if (it.key == KEY_OS_TYPE) {
    char message[TEXT_LIMIT];
    const char* text = t.cls;
    std::int32_t length = static_cast<std::int32_t>(t.class_length);
    if (length == 0) {
      length = 0;
      if (st_failed(host::xpmstr(TEMPLATE_MESSAGES, UNTYPED_NODE_TEXT, message, sizeof message, &length))) length = 0;
      // The length comes from the message service and is forced into the buffer's range before the
      // text is copied.
      length = std::clamp<std::int32_t>(length, 0, TEXT_LIMIT);
      text = message;
    }
    st = set_capitalised(n, n->type, text, length);
    it = make_text_item(KEY_OS_TYPE, n->type.text, n->type.length);
  } else {
    st = set_capitalised(n, n->family, t.family, static_cast<std::int32_t>(t.family_length));
    it = make_text_item(KEY_OS_FAMILY, n->family.text, n->family.length);
  }
}

// KEY_RESULT_OBJECT: a new object of the stored class, which restores
// itself from the directory (none when the directory stores no type).
void restore_result_object(restore_state& r, argument_item& it, status_t& st) {
  void* a = item_address(r.count, r.items, KEY_502);
  void* owner = item_address(r.count, r.items, KEY_OUTPUT_OWNER);
  if (a == nullptr || owner == nullptr) {
    st = ST_TOO_FEW_ITEMS;
    return;
  }
  stored_type t{};
  status_t read = read_type(r.dir, &t);
  // No stored type means success with a null object, so callers must check the object and not just
  // the status.
  if (read == ST_NOT_FOUND) {
    it = make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr);
    return;
  }
  if (st_failed(read)) {
    st = read;
    return;
  }
  session_control_block* s = qisggcb(nullptr);
  if (s == nullptr || s->root == nullptr) {
    st = ST_NO_SESSION;
    return;
  }
  // The stored names choose the class: only a class that restores
  // itself from a directory is made, never any class of the host.
  argument_item query[3] = {
      make_text_item(KEY_FAMILY, t.family, static_cast<std::uint16_t>(t.family_length)),
      make_text_item(KEY_CLASS, t.cls, static_cast<std::uint16_t>(t.class_length)),
      make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr)};
  if (st_failed(wobmth(s->root, nullptr, OM_GET_CLASS, 3, query)) || query[2].address == nullptr ||
      !binds_restore(static_cast<const class_record*>(query[2].address))) {
    st = ST_BAD_STREAM;
    return;
  }
  // Made only after the lookup above has accepted the class, and with the node's own task.
  argument_item make[4] = {
      make_text_item(KEY_FAMILY, t.family, static_cast<std::uint16_t>(t.family_length)),
      make_text_item(KEY_CLASS, t.cls, static_cast<std::uint16_t>(t.class_length)),
      make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr),
      make_address_item(KEY_TASK, ITEM_ADDRESS, r.n->task)};
  st = wobmth(s->root, nullptr, OM_NEW_INSTANCE, 4, make);
  if (st_failed(st)) return;
  // These items are read by position, since all their keys are 0: the open directory, the KEY_502
  // object, the result of qisgsm and the owner. The directory is closed when restore ends, so the
  // new object has to read what it needs during this call.
  argument_item send_items[4] = {make_address_item(0, ITEM_ADDRESS, r.dir),
                                 make_address_item(0, ITEM_OBJECT, a),
                                 make_address_item(0, ITEM_OBJECT, qisgsm()),
                                 make_address_item(0, ITEM_OBJECT, owner)};
  st = send(make[2].address, OM_RESTORE, 4, send_items);
  // The half-restored object is deleted at once; qiskill hands back the status, and st already
  // holds it for the caller.
  if (st_failed(st)) {
    qiskill(make[2].address, st);
    return;
  }
  it = make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, make[2].address);
}

// KEY_OS_MODIFIED, KEY_OS_CREATED: the date of the directory's first entry
// record (0 when it has none).
void restore_date(restore_state& r, argument_item& it) {
  std::uint8_t record[548] = {};
  double d = 0;
  // Back to the first entry, because a size item handled earlier in the same list has read the
  // directory to its end.
  host::xyspnt(r.dir, 1);
  // The record holds the creation date as a double at byte 16 and the modification date at byte
  // 24. A failed read gives 0 and does not fail the restore.
  if (host::xysread(r.dir, "D", record) == ST_OK)
    std::memcpy(&d, record + (it.key == KEY_OS_MODIFIED ? 24 : 16), sizeof d);
  if (it.key == KEY_OS_MODIFIED) r.n->modified = d; else r.n->created = d;
  it.type = ITEM_DOUBLE;
  it.real = d;
}

// KEY_OS_SIZE, KEY_OS_LINK_SIZE: the stored size below the directory, when
// the key matches whether the node is a link (0 otherwise).
void restore_size(restore_state& r, argument_item& it, status_t& st) {
  double total = 0;
  bool link = (r.n->flags & NODE_LINK) != 0;
  // True for KEY_OS_LINK_SIZE on a link and for KEY_OS_SIZE on anything else; the two crossed
  // cases answer 0 without reading. Both keys store into the same n->size, so the last one asked
  // for wins.
  if ((it.key == KEY_OS_LINK_SIZE) == link) {
    host::xyspnt(r.dir, 1);
    st = size_of(r.dir, &total, 0);
  }
  r.n->size = total;
  it.type = ITEM_DOUBLE;
  it.real = total;
}

}  // namespace

status_t restore(void* object, const method_context*, std::int32_t, std::int32_t count, argument_item* items) {
  object_store_node* n = node_of(object);
  if ((n->flags & NODE_UNSTORED) != 0) {
    clear_items(count, items);
    return ST_OK;
  }
  host::item_attribute_block block{};
  void* dir = nullptr;
  // A directory that does not open is not reported as an error; the parent's entry may still
  // answer, as it does for links.
  if (st_failed(open_node(object, 4, 1, &dir, nullptr, &block)) || dir == nullptr)
    return restore_from_entry(object, n, count, items);
  // The open's label and extension point into the opening's buffers, which
  // later opens reuse: keep copies.
  char opened_label[TEXT_LIMIT], opened_extension[TEXT_LIMIT];
  // A null pointer counts as length 0, and longer values are cut to the size of the buffers above.
  block.label_length = block.label == nullptr ? 0 : std::min(block.label_length, TEXT_LIMIT);
  block.extension_length = block.extension == nullptr ? 0 : std::min(block.extension_length, TEXT_LIMIT);
  if (block.label_length > 0) std::memcpy(opened_label, block.label, block.label_length);
  if (block.extension_length > 0) std::memcpy(opened_extension, block.extension, block.extension_length);
  // From here on the block points to this function's own arrays, so nothing may keep these
  // pointers; set_text and set_extension make copies in the pool.
  block.label = opened_label;
  block.extension = opened_extension;
  restore_state r{n, dir, block, count, items};
  status_t st = ST_OK;
  bool root = (n->flags & NODE_STORE_ROOT) != 0;
  for (std::int32_t i = 0; i < count && !st_failed(st); ++i) {
    argument_item& it = items[i];
    switch (it.key) {
      case KEY_OS_EXTENSION:
        // A store root does not take over the extension from the opening; it answers the one it
        // already has, for instance from bind.
        if (!root && block.extension_length > 0)
          st = set_extension(n, block.extension, block.extension_length);
        it = make_address_item(KEY_OS_EXTENSION, ITEM_REFERENCE, n->extension);
        break;
      case KEY_LABEL:
        restore_label(r, it, st);
        break;
      case KEY_OS_TYPE:
      case KEY_OS_FAMILY:
        restore_type(r, it, st);
        break;
      case KEY_RESULT_OBJECT:
        restore_result_object(r, it, st);
        break;
      case KEY_OS_MODIFIED:
      case KEY_OS_CREATED:
        restore_date(r, it);
        break;
      case KEY_OS_SIZE:
      case KEY_OS_LINK_SIZE:
        restore_size(r, it, st);
        break;
      default:
        break;
    }
  }
  // Reached on every path after the successful open, failed items included, so the open count
  // stays balanced. An item's failure takes precedence over one from the close.
  status_t c = close_node(object);
  return st_failed(st) ? st : (st_failed(c) ? c : ST_OK);
}

status_t delete_node(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                     argument_item* items) {
  object_store_node* n = node_of(object);
  argument_item* stored = find(count, items, KEY_OS_DELETE_STORED);
  // Two different operations share this method. Without a true KEY_OS_DELETE_STORED the object
  // goes and its stored data stays; with it the stored data goes and the object stays.
  if (stored == nullptr || !flag_of(count, items, KEY_OS_DELETE_STORED, false)) {
    // Must come before the inherited delete, since unbind works on the node block inside the
    // object.
    unbind(object, context, OM_UNBIND, 0, nullptr);
    return wobmth(object, context->parent, id, count, items);
  }
  status_t st = ST_OK;
  // A store root is deleted as a whole store through its path. Any other node is one entry,
  // removed from the parent's directory by name and number.
  if ((n->flags & NODE_STORE_ROOT) != 0) {
    if (n->store_path.length == 0) return ST_BAD_ARGUMENT;
    st = qisdels(n->store_path.text, n->store_path.length);
  } else {
    void* parent_dir = nullptr;
    bool opened = false;
    if (parent_of(n) != nullptr) {
      st = open_node(parent_of(n), 4, 8, &parent_dir);
      if (st_failed(st)) return st;
      if (parent_dir == nullptr) return ST_BAD_ARGUMENT;
      opened = true;
    }
    std::int32_t number = n->id;
    st = host::xysdel(parent_dir, n->name.text, n->name.length, &number, 0);
    // An entry that is already gone counts as deleted, so the results window is still told.
    if (st_code(st) == st_code(0x8001F8A1)) st = ST_OK;
    if (opened) {
      status_t c = close_node(parent_of(n));
      if (!st_failed(st) && st_failed(c)) st = c;
    }
  }
  if (st_failed(st)) return st;
  // The results window learns of the deletion: 52 zero bytes, the name and
  // a zero byte; the length sent is that of the bytes built.
  std::uint32_t length = 52u + n->name.length + 1u;
  auto* data = static_cast<char*>(n->pool->allocate(n->pool, length, POOL_ZERO_FILL));
  // The message is only a notice: without memory for it the deletion still counts as successful.
  if (data != nullptr) {
    if (n->name.length > 0) std::memcpy(data + 52, n->name.text, n->name.length);
    host::xamsend(8, data, static_cast<std::int32_t>(length));
    n->pool->release(n->pool, data, length, 0);
  }
  *stored = make_boolean_item(KEY_OS_DELETE_STORED, false);
  return ST_OK;
}

// Attribute handler: operation 1 sets, 2 gets; one item.
status_t setget(void* object, const method_context* context, std::int32_t operation, std::int32_t count,
                argument_item* items) {
  if (count < 1) return ST_TOO_FEW_ITEMS;
  object_store_node* n = node_of(object);
  argument_item& it = items[0];
  bool set = operation == 1;
  auto answer_text = [&](const node_text& t) {
    std::uint16_t key = it.key;
    it = make_text_item(key, t.text, t.length);
  };
  // The value wanted here is what restore leaves in the node's fields, not the item r, which is
  // dropped. The callers ignore the status too, so a failed restore shows up as an empty or zero
  // value.
  auto restore_one = [&](std::int32_t key) {
    argument_item r{};
    r.key = static_cast<std::uint16_t>(key);
    return restore(object, context, OM_RESTORE, 1, &r);
  };
  switch (it.key) {
    case KEY_NAME:
      if (set) return set_text(n, n->name, text_of(&it).data(), static_cast<std::int32_t>(text_of(&it).size()));
      answer_text(n->name);
      return ST_OK;
    case KEY_OS_FAMILY:
    case KEY_OS_TYPE: {
      node_text& field = it.key == KEY_OS_FAMILY ? n->family : n->type;
      if (set) {
        // A copy is passed because persist clears the items of an unstored node, and the caller's
        // item should keep its value.
        argument_item copy = it;
        return persist(object, context, OM_PERSIST, 1, &copy);
      }
      if (field.length == 0) restore_one(it.key);
      answer_text(field);
      return ST_OK;
    }
    case KEY_LABEL:
      // Changes only the label in memory; the stored label is written when OM_PERSIST brings a
      // KEY_LABEL item.
      if (set) return set_text(n, n->label, text_of(&it).data(), static_cast<std::int32_t>(text_of(&it).size()));
      if (n->label.length == 0) restore_one(KEY_LABEL);
      answer_text(n->label);
      return ST_OK;
    case KEY_OS_EXTENSION:
      if (n->extension == nullptr) restore_one(KEY_OS_EXTENSION);
      it = make_address_item(KEY_OS_EXTENSION, ITEM_REFERENCE, n->extension);
      return ST_OK;
    case KEY_PATHNAME:
      return ST_OK;
    case KEY_OS_CREATED:
    case KEY_OS_MODIFIED: {
      bool created = it.key == KEY_OS_CREATED;
      // The creation date is read once and kept when it is not 0; the modification date is read
      // from the store on every get.
      if (!created || n->created == 0) restore_one(it.key);
      double d = created ? n->created : n->modified;
      if (it.type == ITEM_TEXT) {
        node_text& cache = created ? n->created_text : n->modified_text;
        if (cache.length == 0 && d != 0) {
          char buffer[50];
          // Goes in as the width of the field and comes back as the length of the formatted text
          // without blanks, which is what set_text then copies.
          std::int32_t field = 50;
          if (!st_failed(fmt_dbl(d, 19, 0, 50, "MDYAMPM", 7, buffer, &field)))
            set_text(n, cache, buffer, field);
        }
        answer_text(cache);
      } else {
        it.type = ITEM_DATE;
        it.real = d;
      }
      return ST_OK;
    }
    case KEY_OS_ORDER:
      it.type = ITEM_INT;
      it.value = 3;
      return ST_OK;
    case KEY_OS_SIZE:
    case KEY_OS_LINK_SIZE: {
      // Adding up sizes walks the whole tree below the node, so KEY_OS_SIZE does it only when flag
      // 2 of the extension is set and otherwise shows 0.
      if (it.key == KEY_OS_LINK_SIZE || (extension_flags(n) & 2) != 0)
        restore_one(it.key);
      else
        n->size = 0;
      if (it.type == ITEM_TEXT) {
        char buffer[50];
        std::int32_t field = 8;
        if (st_failed(fmt_dbl(n->size, 8, 0, 50, "SIZEKMG", 7, buffer, &field))) field = 0;
        // A size of 0 is shown as eight blanks instead of a number. The assignment inside the call
        // also sets the length that set_text copies, even when formatting had failed.
        if (n->size == 0) std::memset(buffer, ' ', static_cast<std::size_t>(field = 8));
        set_text(n, n->size_text, buffer, field);
        answer_text(n->size_text);
      } else {
        it.type = ITEM_DATE;
        it.real = n->size;
      }
      return ST_OK;
    }
    case KEY_OS_EXT_FLAG:
      it = make_boolean_item(KEY_OS_EXT_FLAG, (extension_flags(n) & 2) != 0);
      return ST_OK;
    case KEY_OS_STORE_PATH: {
      // Walks up from the node itself to the nearest one with a store path, so a node deep in a
      // store answers the path of its root. Without such an ancestor the text is empty.
      void* p = object;
      while (p != nullptr && node_of(p)->store_path.length == 0) p = node_of(p)->tree.parent;
      if (p == nullptr) it = make_text_item(KEY_OS_STORE_PATH, "", 0);
      else answer_text(node_of(p)->store_path);
      return ST_OK;
    }
    case KEY_2187:
    case KEY_293:
    case KEY_2493:
      it = make_boolean_item(it.key, false);
      return ST_OK;
    case KEY_OS_SEQUENCE:
      if (set) return ST_OK;
      it.type = ITEM_LONG;
      it.value = static_cast<std::int32_t>(extension_sequence(n));
      return ST_OK;
    case KEY_OS_WRITABLE: {
      bool writable = false;
      if ((n->flags & NODE_UNSTORED) == 0) {
        argument_item path{};
        path.key = KEY_OS_STORE_PATH;
        // Asks this same handler for the store path, so the answer concerns the whole store and
        // not the single node.
        setget(object, context, 2, 1, &path);
        host::store_open_request request{};
        std::uint32_t flags = 0;
        status_t st = host::xosreq(static_cast<const char*>(path.counted.address), path.counted.length, &request);
        if (!st_failed(st)) st = host::xysattr(&request, 1, &flags);
        // A store that cannot be queried is logged and answered as not writable; the get itself
        // still succeeds.
        if (st_failed(st)) host::xprrlog(0, st);
        else writable = (flags & 2) != 0;
      }
      it = make_boolean_item(KEY_OS_WRITABLE, writable);
      return ST_OK;
    }
    case KEY_OS_UNSTORED: it = make_boolean_item(it.key, (n->flags & NODE_UNSTORED) != 0); return ST_OK;
    case KEY_OS_BOUND: it = make_boolean_item(it.key, (n->flags & NODE_BOUND) != 0); return ST_OK;
    case KEY_OS_LINK: it = make_boolean_item(it.key, (n->flags & NODE_LINK) != 0); return ST_OK;
    default:
      return ST_NOT_IMPLEMENTED;
  }
}

// ---- the class ----

namespace {

#define FIELD(f) static_cast<std::int32_t>(offsetof(object_store_node, f))
// Each method declared here has its function in the bindings table below; a new method needs a row
// in both.
const method_declaration_row method_rows[] = {
    {.method_id = OM_NEW},           {.method_id = OM_DELETE},         {.method_id = OM_BIND},
    {.method_id = OM_UNBIND},        {.method_id = OM_ATTACH},         {.method_id = OM_DETACH},
    {.method_id = OM_OPEN_CHILD},    {.method_id = OM_CLOSE},          {.method_id = OM_READ_NEXT_CHILD},
    {.method_id = OM_MAKE_CHILDREN}, {.method_id = OM_RENAME},         {.method_id = OM_PATHNAME},
    {.method_id = OM_PERSIST},       {.method_id = OM_RESTORE},        {.method_id = OM_OPEN_TOK},
    {.method_id = OM_CLOSE_TOK},     {.method_id = OM_SET_INDEX},      {.method_id = OM_REMOVE_INDEX},
    {.method_id = OM_RESOLVE_INDEX}, {.method_id = OM_DUMP},
};
constexpr std::int32_t RW = ATTRIBUTE_READ_WRITE, RO = ATTRIBUTE_READ_ONLY;
// A row with an offset is served straight from the node block. Each row with -1 has no such field
// and needs a setget binding below. The bit numbers on the flags rows must name the same bits as
// the NODE_ masks used in the code, or the attributes would show other flags than the methods
// test.
const attribute_row attribute_rows[] = {
    {.keyword_id = KEY_NAME, .block_offset = -1, .access = RW, .type = ITEM_TEXT},
    {.keyword_id = KEY_OS_FAMILY, .block_offset = -1, .access = RW, .type = ITEM_TEXT},
    {.keyword_id = KEY_OS_TYPE, .block_offset = -1, .access = RW, .type = ITEM_TEXT},
    {.keyword_id = KEY_LABEL, .block_offset = -1, .access = RW, .type = ITEM_TEXT},
    {.keyword_id = KEY_TYPE, .block_offset = FIELD(node_type), .access = RW, .type = ITEM_LONG},
    {.keyword_id = KEY_OS_NODE_ID, .block_offset = FIELD(node_id), .access = RW, .type = ITEM_LONG},
    {.keyword_id = KEY_POSITION, .block_offset = FIELD(id), .access = RW, .type = ITEM_INT},
    {.keyword_id = KEY_OS_EXTENSION, .block_offset = -1, .access = RO, .type = ITEM_REFERENCE},
    {.keyword_id = KEY_PATHNAME, .block_offset = -1, .access = RO, .type = ITEM_TEXT},
    {.keyword_id = KEY_OS_CREATED, .block_offset = -1, .access = RO, .type = ITEM_DATE},
    {.keyword_id = KEY_OS_MODIFIED, .block_offset = -1, .access = RO, .type = ITEM_DATE},
    {.keyword_id = KEY_OS_ORDER, .block_offset = -1, .access = RO, .type = ITEM_INT},
    {.keyword_id = KEY_OS_SIZE, .block_offset = -1, .access = RO, .type = ITEM_DATE},
    {.keyword_id = KEY_OS_LINK_SIZE, .block_offset = -1, .access = RO, .type = ITEM_DATE},
    {.keyword_id = KEY_OS_UNSTORED, .block_offset = FIELD(flags), .access = RO, .type = ITEM_BOOLEAN, .bit = 1},
    {.keyword_id = KEY_OS_EXT_FLAG, .block_offset = -1, .access = RO, .type = ITEM_BOOLEAN},
    {.keyword_id = KEY_OS_BOUND, .block_offset = FIELD(flags), .access = RO, .type = ITEM_BOOLEAN, .bit = 3},
    {.keyword_id = KEY_OS_LINK, .block_offset = FIELD(flags), .access = RO, .type = ITEM_BOOLEAN, .bit = 6},
    {.keyword_id = KEY_293, .block_offset = FIELD(flags), .access = RO, .type = ITEM_BOOLEAN, .bit = 7},
    {.keyword_id = KEY_2493, .block_offset = FIELD(flags), .access = RO, .type = ITEM_BOOLEAN, .bit = 9},
    {.keyword_id = KEY_OS_STORE_PATH, .block_offset = -1, .access = RO, .type = ITEM_TEXT},
    {.keyword_id = KEY_2187, .block_offset = -1, .access = RO, .type = ITEM_BOOLEAN},
    {.keyword_id = KEY_OS_SEQUENCE, .block_offset = -1, .access = RW, .type = ITEM_LONG},
    {.keyword_id = KEY_OS_WRITABLE, .block_offset = -1, .access = RO, .type = ITEM_BOOLEAN},
};
#undef FIELD

constexpr std::int32_t I = BIND_INSTANCE_METHOD, H = BIND_ATTRIBUTE_HANDLER;
// OM_NEW is bound as a class method because no instance exists yet when it runs; its first
// argument is the class. All attribute rows share setget, which tells them apart by the item's
// key.
const method_to_bind bindings[] = {
    {OM_NEW, &new_node, BIND_CLASS_METHOD},
    {OM_DELETE, &delete_node, I},
    {OM_BIND, &bind, I},
    {OM_UNBIND, &unbind, I},
    {OM_ATTACH, &attach, I},
    {OM_DETACH, &detach, I},
    {OM_OPEN_CHILD, &open_child, I},
    {OM_CLOSE, &close, I},
    {OM_READ_NEXT_CHILD, &read_next_child, I},
    {OM_MAKE_CHILDREN, &make_children, I},
    {OM_RENAME, &rename, I},
    {OM_PATHNAME, &pathname, I},
    {OM_PERSIST, &persist, I},
    {OM_RESTORE, &restore, I},
    {OM_OPEN_TOK, &open_tok, I},
    {OM_CLOSE_TOK, &close_tok, I},
    {OM_SET_INDEX, &set_index, I},
    {OM_REMOVE_INDEX, &remove_index, I},
    {OM_RESOLVE_INDEX, &resolve_index, I},
    {OM_DUMP, &dump, I},
    {KEY_NAME, &setget, H},
    {KEY_OS_FAMILY, &setget, H},
    {KEY_OS_TYPE, &setget, H},
    {KEY_LABEL, &setget, H},
    {KEY_OS_EXTENSION, &setget, H},
    {KEY_PATHNAME, &setget, H},
    {KEY_OS_CREATED, &setget, H},
    {KEY_OS_MODIFIED, &setget, H},
    {KEY_OS_ORDER, &setget, H},
    {KEY_OS_SIZE, &setget, H},
    {KEY_OS_LINK_SIZE, &setget, H},
    {KEY_OS_EXT_FLAG, &setget, H},
    {KEY_OS_STORE_PATH, &setget, H},
    {KEY_2187, &setget, H},
    {KEY_OS_SEQUENCE, &setget, H},
    {KEY_OS_WRITABLE, &setget, H},
};

}  // namespace

// The block size tells the host how much room to keep in each object for object_store_node, the
// block node_of finds. Offsets in the attribute table count from the start of that block, so
// table, size and structure must change together.
status_t qisobjs(class_request* request) {
  class_definition d{};
  d.declaration = find_declaration("QIS", "OBJECTSTORE");
  d.methods = method_rows;
  d.attributes = attribute_rows;
  d.module_block_size = sizeof(object_store_node);
  d.bindings = bindings;
  return define_class(request, d);
}

}  // namespace qis
