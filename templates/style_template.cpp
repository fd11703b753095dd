// TEMPLATE.STYLE: storing, exporting, merging, duplicating and deleting the
// attribute records of a style. The restore is in style_stream.cpp and the
// inheritance between elements in style_inheritance.cpp.
#include "runtime/methods.h"
#include "templates/style_template.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "host/ids.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/statement.h"
#include "host/status.h"
#include "host/supervisor_messages.h"
#include "host/symbols.h"
#include "host/types.h"
#include "runtime/class_definition.h"
#include "runtime/support/dispatch.h"
#include "runtime/support/text.h"
#include "runtime/text_service.h"
#include "runtime/trace.h"
#include "templates/dynamic_styles.h"
#include "templates/style_inheritance.h"

namespace qis {

using tmpl::style_attribute;

namespace {

// Message numbers logged with TEMPLATE_MESSAGES when resolve_symbol or resolve finds no answer for
// a reference.
constexpr std::int32_t MACRO_VARIABLE_NOT_DEFINED = 72;
constexpr std::int32_t UNSUPPORTED_REFERENCE = 219;

// The parts of a font that answer_from_font can take from the current font when the style has no
// usable record of its own for them.
constexpr std::int32_t KEY_FONT_FACE = 871;
constexpr std::int32_t KEY_FONT_SIZE = 872;
constexpr std::int32_t KEY_FONT_WIDTH = 873;
constexpr std::int32_t KEY_FONT_WEIGHT = 874;
constexpr std::int32_t KEY_FONT_STYLE = 875;
constexpr std::int32_t STYLE_FLAG_BIT = 64;  // KEY_TMPL_FLAG_1976
// Sizes the fixed stack of walk_tree and bounds the descent in style_find, so both depend on the
// trees staying balanced.
constexpr std::int32_t MAX_TREE_DEPTH = 96;  // far deeper than any balanced tree of 2^32 nodes
// resolve_symbol treats a longer name as not found and does not ask the host for it.
constexpr std::int32_t SYMBOL_NAME_MAX = 256;

// Both arguments are taken as whole nodes, not bare keys. The keys are compared instead of
// subtracted because a 64-bit difference would not fit the 32-bit result.
std::int32_t compare_keys(const void* a, const void* b, std::int32_t, std::int32_t) {
  const std::uint64_t x = static_cast<const style_node*>(a)->key;
  const std::uint64_t y = static_cast<const style_node*>(b)->key;
  return x < y ? -1 : x > y ? 1 : 0;
}

// Needs the context a method is called with. Code that holds just an object uses style_of, which
// checks the class first.
style_block* block_of(void* object, const method_context* context) {
  return module_block<style_block>(object, context);
}

// resolve_cross looks names up with the same name_identity, so the by_name keys must keep being
// built this way.
std::uint64_t name_key(const style_attribute* r) { return name_identity(r->name); }

// Declared ahead because style_own_trees needs it before its definition.
template <typename F>
status_t walk_tree(style_node* root, F f);

// A symbol reference's scratch record belongs to the record that made it.
void drop_scratch(style_block* s, style_attribute* r) {
  // The pointer is cleared after the release so that a later resolve_symbol allocates a new
  // scratch record instead of writing to the freed one.
  if (r->kind != tmpl::STYLE_REF || r->value.reference.scratch == nullptr) return;
  template_release(&s->base, r->value.reference.scratch, sizeof(style_attribute));
  r->value.reference.scratch = nullptr;
}

}  // namespace

// Trees shared with the from element become the style's own before a
// record of its own goes in: the from element's trees must not change.
status_t style_own_trees(style_block* s) {
  if (s->borrowed_trees == 0) return ST_OK;
  style_node* by_id = s->by_id;
  style_node* by_name = s->by_name;
  // The roots are emptied first so that style_insert builds new nodes and never touches the shared
  // ones. Only the nodes become the style's own: they still point at the same records.
  s->by_id = s->by_name = nullptr;
  s->borrowed_trees = 0;
  status_t st = walk_tree(by_id, [&](style_attribute* r) {
    // Ids are widened through uint32_t here and in the lookups. An id of -1 becomes key
    // 4294967295; a direct sign extension to 64 bits would give a different key and the record
    // would not be found.
    return style_insert(&s->base, &s->by_id, &s->spare, static_cast<std::uint32_t>(r->id), r, false, nullptr);
  });
  if (!st_failed(st))
    st = walk_tree(by_name, [&](style_attribute* r) {
      return style_insert(&s->base, &s->by_name, &s->spare, name_key(r), r, false, nullptr);
    });
  return st;
}

namespace {

// Stores one record (a copy) in the style. A copied reference starts
// without a scratch record: the original keeps its own.
status_t store_record(style_block* s, const style_attribute* in) {
  // A record with neither id nor name has no key to be found by, so it is passed over without an
  // error.
  if (in->id == 0 && in->name == nullptr) return ST_OK;
  if (status_t st = style_own_trees(s); st_failed(st)) return st;
  // Deferred records live in a list of their own, so a deferred and an ordinary record with the
  // same id can exist side by side.
  const bool deferred = style_deferred(in);
  style_attribute** head = deferred ? &s->deferred : &s->attributes;
  for (style_attribute* r = *head; r != nullptr; r = r->next) {
    // Either match is enough: a new record with id 5 overwrites a stored one with id 5 whatever
    // their names are. Overwriting in place keeps the record's address, so tree nodes that point
    // at it stay valid.
    if ((in->id != 0 && r->id == in->id) || (in->name != nullptr && name_key(r) == name_key(in))) {
      // The assignment below copies the whole record, its link included, so the position in this
      // list has to be saved and put back.
      style_attribute* next = r->next;
      // A caller may pass the stored record itself; dropping its scratch record and copying it
      // onto itself would only lose the scratch.
      if (r != in) {
        drop_scratch(s, r);
        *r = *in;
        if (r->kind == tmpl::STYLE_REF) r->value.reference.scratch = nullptr;
      }
      r->next = next;
      return ST_OK;
    }
  }
  // Released by release_records with the same size.
  auto* r = static_cast<style_attribute*>(template_allocate(&s->base, sizeof(style_attribute)));
  if (r == nullptr) return ST_NO_MEMORY;
  *r = *in;
  if (r->kind == tmpl::STYLE_REF) r->value.reference.scratch = nullptr;
  r->next = *head;
  *head = r;
  // Deferred records are neither counted nor put in a tree, so style_find does not meet them
  // through this path.
  if (deferred) return ST_OK;
  ++s->count;
  // The id wins over the name: a record with both goes into by_id only, which also makes
  // style_duplicate send it once. Replacing is asked for because the tree may already hold a
  // record taken over from the from element under this key, although the list searched above has
  // none.
  const bool by_id = r->id != 0;
  return style_insert(&s->base, by_id ? &s->by_id : &s->by_name, &s->spare,
                      by_id ? static_cast<std::uint32_t>(r->id) : name_key(r), r, true, nullptr);
}

// ---- export ----

struct export_context {
  style_block* s;
  void* container;  // for cross-element references
  bool handles;     // an item was answered with a text handle
};

// Text with a direct pointer is answered at once. Otherwise the item gets the handle, and the flag
// tells style_export to have the handles expanded after its loop.
void answer_text(export_context& c, argument_item* item, const tmpl::style_text& t) {
  if (t.pointer != nullptr) {
    item->type = ITEM_TEXT;
    // The item's length has 16 bits, so the value is clamped: -1 gives 0 and 70000 gives 65535,
    // where a plain cast would wrap 70000 to 4464.
    item->counted.length = static_cast<std::uint16_t>(t.length < 0        ? 0
                                                      : t.length > 0xFFFF ? 0xFFFF
                                                                          : t.length);
    item->counted.address = t.pointer;
  } else {
    item->type = ITEM_TEXT_HANDLE;
    item->address = const_cast<void*>(static_cast<const void*>(t.text));
    c.handles = true;
  }
}

// The local style_text only carries the face's pointers to answer_text, which copies them into the
// item and keeps no address of the local.
void answer_face(export_context& c, argument_item* item, const tmpl::style_font& f) {
  tmpl::style_text t{};
  t.text = f.face;
  t.pointer = f.face_text;
  t.length = f.face_length;
  answer_text(c, item, t);
}

// The element a cross-element reference names in the container.
void* linked_element(void* container, text_handle name) {
  // style_of gives null for a null container and for one that is not a style, so both end as not
  // found.
  style_block* k = style_of(container);
  if (k == nullptr || name == nullptr) return nullptr;
  attribute_record* l = find_indexed(k->base.link_index, name_identity(name));
  // The result is also null when the link exists but its object has been deleted.
  return l != nullptr ? link_cell(l)->object : nullptr;
}

const style_attribute* resolve(export_context& c, style_attribute* r, std::int32_t requested);

// A symbol reference: the host symbol's value parsed into the scratch record.
const style_attribute* resolve_symbol(export_context& c, style_attribute* r, std::int32_t requested) {
  // Only the scratch record changes here; the reference itself stays a reference and is not marked
  // resolved. Each export therefore reads the symbol again and sees its current value.
  const char* name = nullptr;
  std::int32_t n = 0;
  if (st_failed(qisgstr(c.s->base.string_manager, r->value.reference.attribute, &name, &n)) ||
      name == nullptr || n <= 0 || n > SYMBOL_NAME_MAX)
    return nullptr;
  void* anchor = host::xtanch();
  char* value = nullptr;
  std::int32_t length = 0;
  // From here on the host's value must be given back with xjsymfr on each path out.
  if (st_failed(host::xjsymgc(anchor, name, n, &value, &length, 'N', 0)) || value == nullptr) {
    host::xpmlog(TEMPLATE_MESSAGES, MACRO_VARIABLE_NOT_DEFINED, n, name);
    return nullptr;
  }
  // Bound by reference so that a new allocation is stored in the record, which then owns it. Later
  // exports reuse it until drop_scratch or release_records frees it.
  style_attribute*& scratch = r->value.reference.scratch;
  if (scratch == nullptr)
    scratch = static_cast<style_attribute*>(template_allocate(&c.s->base, sizeof(style_attribute)));
  // Starts as refused, so a failed allocation ends as no answer while the host's value is still
  // freed below.
  std::int32_t refused = 1;
  if (scratch != nullptr) {
    // A reused scratch still holds the value of the previous export, which must not show through
    // the newly parsed one.
    std::memset(scratch, 0, sizeof(style_attribute));
    scratch->id = requested;
    refused = tmpl::parseText(c.s->base.string_manager, scratch, value, length);
  }
  host::xjsymfr(anchor, value);
  return refused == 0 ? scratch : nullptr;
}

// A cross-element reference through the container.
const style_attribute* resolve_cross(export_context& c, style_attribute* r) {
  // A missing container or element leaves the reference unmarked, so a later export that brings
  // the right container can still resolve it.
  if (c.container == nullptr) return nullptr;
  style_block* e = style_of(linked_element(c.container, r->value.reference.element));
  if (e == nullptr) return nullptr;
  const style_attribute* f = nullptr;
  // The id is tried before the name; the name serves only when there is no id or the element has
  // no id tree.
  if (r->value.reference.attribute_id != 0 && e->by_id != nullptr)
    f = style_find(e->by_id, static_cast<std::uint32_t>(r->value.reference.attribute_id));
  else if (r->value.reference.attribute != nullptr && e->by_name != nullptr)
    f = style_find(e->by_name, name_identity(r->value.reference.attribute));
  else
    return nullptr;
  // A missing target, a target already known to have no answer and a reference to itself are
  // final. The mark makes resolve return at once next time.
  if (f == nullptr || f->resolved != 0 || f == r) {
    r->resolved = 1;
    return nullptr;
  }
  // The found record replaces the reference in place, so later exports read the value without the
  // container. The link must survive the copy, or this style's list would run on into the other
  // element's.
  style_attribute* next = r->next;
  *r = *f;
  r->next = next;
  // What the found reference owns stays with it.
  if (r->kind == tmpl::STYLE_REF) {
    r->value.reference.scratch = nullptr;
    r->value.reference.expression = nullptr;
  }
  return r;
}

// The record that answers for r (r itself when it is a value); null: not found.
const style_attribute* resolve(export_context& c, style_attribute* r, std::int32_t requested) {
  if (r == nullptr || r->kind != tmpl::STYLE_REF) return r;
  // Set once a reference is known to have no answer. It saves repeating the search and keeps the
  // message for sub-kind 3 from being logged more than once for the record.
  if (r->resolved != 0) return nullptr;
  switch (r->value.reference.sub_kind) {
    case 0:
    case 4:
      r->resolved = 1;
      return nullptr;
    case 1: {
      // A chain is followed one link per call. If the target is itself a reference, the record now
      // holds a copy of it and this call answers nothing.
      const style_attribute* f = resolve_cross(c, r);
      return f != nullptr && f->kind == tmpl::STYLE_REF ? nullptr : f;
    }
    case 2:
      return resolve_symbol(c, r, requested);
    case 3:
      host::xpmlog(TEMPLATE_MESSAGES, UNSUPPORTED_REFERENCE, 0, nullptr);
      r->resolved = 1;
      return nullptr;
    default:
      return nullptr;
  }
}

// Reference items point into the record and are not copies. They last only as long as the record,
// and one answered from a scratch record changes when the next export parses the symbol again.
// False means the kind has no exported form, an empty record for example.
bool answer(export_context& c, argument_item* item, const style_attribute* f) {
  const tmpl::style_value& v = f->value;
  switch (f->kind) {
    case tmpl::STYLE_COLOR:
      item->type = ITEM_REFERENCE;
      item->address = const_cast<tmpl::style_colour*>(&v.colour);
      return true;
    case tmpl::STYLE_FONT:
      item->type = ITEM_REFERENCE;
      item->address = const_cast<tmpl::style_font*>(&v.font);
      return true;
    case tmpl::STYLE_DIMENSION:
      item->type = ITEM_REFERENCE;
      item->address = const_cast<tmpl::dimension_part*>(&v.dimension.dimension);
      return true;
    case tmpl::STYLE_TEXT:
      answer_text(c, item, v.text);
      return true;
    case tmpl::STYLE_BOOLEAN:
      item->type = ITEM_INT;
      item->value = v.word.value;
      return true;
    case tmpl::STYLE_JUST:
      item->type = ITEM_BYTE;
      item->value = v.word.value;
      return true;
    case tmpl::STYLE_WEIGHT:
      item->type = ITEM_INT;
      item->value = v.font.weight;
      return true;
    case tmpl::STYLE_FONT_STYLE:
      item->type = ITEM_INT;
      item->value = v.font.style;
      return true;
    case tmpl::STYLE_FONT_WIDTH:
      item->type = ITEM_INT;
      item->value = v.font.width;
      return true;
    default:
      return false;
  }
}

// The fallback after a style's own record. False for a key that is not a font part or when there
// is no current font, which lets style_export set the reason code.
bool answer_from_font(export_context& c, argument_item* item, const style_attribute* font) {
  if (font == nullptr) return false;
  const tmpl::style_font& f = font->value.font;
  switch (item->key) {
    case KEY_FONT_FACE:
      answer_face(c, item, f);
      return true;
    case KEY_FONT_SIZE:
      item->type = ITEM_REFERENCE;
      item->address = const_cast<tmpl::dimension_part*>(&f.size);
      return true;
    case KEY_FONT_WIDTH:
      item->type = ITEM_INT;
      item->value = f.width;
      return true;
    case KEY_FONT_WEIGHT:
      item->type = ITEM_INT;
      item->value = f.weight;
      return true;
    case KEY_FONT_STYLE:
      item->type = ITEM_INT;
      item->value = f.style;
      return true;
    default:
      return false;
  }
}

// ---- delete ----

bool in_restored_array(const template_block* b, const void* p) {
  // Records of a restored array share one block and must not be released singly. The size counts
  // bytes from the array's header and the end is exclusive: a block at 1000 with size 200 covers
  // 1000 to 1199.
  for (const restored_array* a = b->arrays; a != nullptr; a = a->next) {
    const char* base = reinterpret_cast<const char*>(a);
    if (static_cast<const char*>(p) >= base && static_cast<const char*>(p) < base + a->size) return true;
  }
  return false;
}

void release_records(style_block* s, style_attribute* list) {
  for (style_attribute* r = list; r != nullptr;) {
    // Read before the release, since the link lies in the record being freed.
    style_attribute* next = r->next;
    // The scratch is checked apart from its record: a record inside a restored array can hold a
    // scratch that resolve_symbol allocated, and that one has to be freed.
    if (r->kind == tmpl::STYLE_REF && r->value.reference.scratch != nullptr &&
        !in_restored_array(&s->base, r->value.reference.scratch))
      template_release(&s->base, r->value.reference.scratch, sizeof(style_attribute));
    if (!in_restored_array(&s->base, r)) template_release(&s->base, r, sizeof(style_attribute));
    r = next;
  }
}

// Frees a tree's nodes without recursion: each node's right subtree is
// rotated onto the leftmost chain as the walk goes.
void release_tree(template_block* b, style_node* root) {
  kiv::tree_node* n = root != nullptr ? &root->links : nullptr;
  while (n != nullptr) {
    // With root 2, left 1 and right 3, node 1 becomes the top with 2 as its right child, then 1, 2
    // and 3 are freed in that order. No stack is needed, so depth does not matter.
    if (n->left != nullptr) {
      kiv::tree_node* l = n->left;
      n->left = l->right;
      l->right = n;
      n = l;
    } else {
      kiv::tree_node* r = n->right;
      // Only the node is freed; the record belongs to a list and is released by release_records.
      // The right link is read before the node goes.
      template_release(b, reinterpret_cast<style_node*>(n), sizeof(style_node));
      n = r;
    }
  }
}

// Post-order walk of a tree (left, right, node) calling f(record); stops at
// the first failure.
template <typename F>
status_t walk_tree(style_node* root, F f) {
  style_node* stack[MAX_TREE_DEPTH];
  // How far each stacked node is: 0 before its left child, 1 before its right child, 2 when both
  // are done and the record can be handed to f.
  std::uint8_t state[MAX_TREE_DEPTH];
  int depth = 0;
  status_t st = ST_OK;
  if (root != nullptr) {
    stack[0] = root;
    state[0] = 0;
    depth = 1;
  }
  while (depth > 0) {
    style_node* n = stack[depth - 1];
    std::uint8_t& k = state[depth - 1];
    if (k < 2) {
      kiv::tree_node* next = k == 0 ? n->links.left : n->links.right;
      ++k;
      // The bound keeps the walk inside the two arrays; a child below that depth is not visited.
      if (next != nullptr && depth < MAX_TREE_DEPTH) {
        stack[depth] = reinterpret_cast<style_node*>(next);
        state[depth] = 0;
        ++depth;
      }
      continue;
    }
    st = f(n->record);
    if (st_failed(st)) return st;
    --depth;
  }
  return st;
}

// style_set_style copies the record, so r may be a local of the caller, as it is in
// style_set_property. The const is cast away only to fit the item.
status_t send_set_style(void* object, const style_attribute* r) {
  argument_item item = make_address_item(0, ITEM_REFERENCE, const_cast<style_attribute*>(r));
  return wobmth(object, nullptr, OM_SET_STYLE, 1, &item);
}

// ---- class record ----

#define BIT_SET static_cast<std::int32_t>(offsetof(template_block, value_bits))

// Maps the key to a single bit of value_bits in the template block.
const attribute_row attributes[] = {
    {.keyword_id = KEY_TMPL_FLAG_1976,
     .block_offset = BIT_SET,
     .access = ATTRIBUTE_READ_WRITE,
     .type = ITEM_BOOLEAN,
     .bit = STYLE_FLAG_BIT},
};

#undef BIT_SET

// Must name the same key and bit as the attribute row above.
const template_boolean style_booleans[] = {{KEY_TMPL_FLAG_1976, STYLE_FLAG_BIT, false}};

// The rows with library_index 1 are the ones given a function in the bindings table; keep the two
// tables in step when adding or removing a method.
const method_declaration_row methods[] = {
    {.method_id = OM_TEMPLATE_522},
    {.method_id = OM_TEMPLATE_1825},
    {.method_id = OM_MERGE, .library_index = 1},
    {.method_id = OM_DUPLICATE, .library_index = 1},
    {.method_id = OM_DELETE, .library_index = 1},
    {.method_id = OM_WRITE_SOURCE},
    {.method_id = OM_EXPORT_STYLE, .library_index = 1},
    {.method_id = OM_SEMANTIC},
    {.method_id = OM_SET_STYLE, .library_index = 1},
    {.method_id = OM_SET_PROPERTY, .library_index = 1},
    {.method_id = OM_FORMAT_VAL, .library_index = 1},
    {.method_id = OM_PERSIST_YOURSELF},
    {.method_id = OM_RESTORE_YOURSELF, .library_index = 1},
    {.method_id = OM_INSPECT, .library_index = 1},
};

const method_to_bind bindings[] = {
    {OM_MERGE, &style_merge, BIND_INSTANCE_METHOD},
    {OM_DUPLICATE, &style_duplicate, BIND_INSTANCE_METHOD},
    {OM_DELETE, &style_delete, BIND_INSTANCE_METHOD},
    {OM_EXPORT_STYLE, &style_export, BIND_INSTANCE_METHOD},
    {OM_SET_STYLE, &style_set_style, BIND_INSTANCE_METHOD},
    {OM_SET_PROPERTY, &style_set_property, BIND_INSTANCE_METHOD},
    {OM_FORMAT_VAL, &style_format_val, BIND_INSTANCE_METHOD},
    {OM_RESTORE_YOURSELF, &style_restore_yourself, BIND_INSTANCE_METHOD},
    {OM_INSPECT, &style_inspect, BIND_INSTANCE_METHOD},
};

}  // namespace

// ---- shared helpers ----

style_block* style_of(void* object) {
  // Walks up the parent classes, so an object of a class derived from TEMPLATE.STYLE counts too.
  // The class is recognised by its name, whose 14 characters are compared only after the length
  // matches. Callers use the null result as their type check.
  if (object == nullptr) return nullptr;
  static constexpr char name[] = "TEMPLATE.STYLE";
  for (class_record* c = static_cast<object_header*>(object)->cls; c != nullptr; c = c->parent)
    if (c->name != nullptr && c->name_length == 14 && std::memcmp(c->name, name, 14) == 0)
      return reinterpret_cast<style_block*>(template_of(object));
  return nullptr;
}

// The key must have the form used for that tree: the id as uint32_t for by_id, name_identity for
// by_name. A null root is an empty tree.
tmpl::style_attribute* style_find(const style_node* root, std::uint64_t key) {
  const kiv::tree_node* n = root != nullptr ? &root->links : nullptr;
  for (int depth = 0; n != nullptr && depth < MAX_TREE_DEPTH; ++depth) {
    const auto* s = reinterpret_cast<const style_node*>(n);
    if (key == s->key) return s->record;
    n = key < s->key ? n->left : n->right;
  }
  return nullptr;
}

// The spare is a node left over from an insertion that did not need it. Inserting keys 5, 5 and 7
// allocates twice: the second 5 finds the first node and leaves its own as the spare, which 7 then
// uses. Success does not mean a new node went in; inserted_out tells that.
status_t style_insert(template_block* owner, style_node** root, style_node** spare, std::uint64_t key,
                      tmpl::style_attribute* record, bool replace, bool* inserted_out) {
  if (inserted_out != nullptr) *inserted_out = false;
  style_node* n = *spare;
  if (n == nullptr) {
    n = static_cast<style_node*>(template_allocate(owner, sizeof(style_node)));
    if (n == nullptr) return ST_NO_MEMORY;
  }
  // A spare still carries the key and record of its earlier attempt.
  std::memset(n, 0, sizeof(style_node));
  n->key = key;
  n->record = record;
  auto* tree_root = reinterpret_cast<kiv::tree_node**>(root);
  auto* found = reinterpret_cast<style_node*>(kiv::ztrebdf(
      tree_root, &n->links, 8, static_cast<std::int32_t>(offsetof(style_node, key)), &compare_keys));
  if (found == n) {
    *spare = nullptr;
    if (inserted_out != nullptr) *inserted_out = true;
    return ST_OK;
  }
  *spare = n;
  // The tree did not take the node. It stays in the spare, so it is not lost and style_delete
  // frees it.
  if (found == nullptr) return ST_NO_MEMORY;
  // Only the node is redirected; the record it pointed at stays with the list that owns it.
  if (replace) found->record = record;
  return ST_OK;
}

// store_record uses this to choose the list. Sub-kinds 5 and 6 have no case in resolve, and 4 is
// marked there as having no answer.
bool style_deferred(const tmpl::style_attribute* r) {
  if (r->kind == tmpl::STYLE_TEXT_REF) return true;
  if (r->kind != tmpl::STYLE_REF) return false;
  const std::int32_t k = r->value.reference.sub_kind;
  return k == 4 || k == 5 || k == 6;
}

// ---- methods ----

status_t style_set_style(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                         argument_item* items) {
  style_block* s = block_of(object, context);
  trace_scope trace(&s->base.base, context->cls, id);
  for (std::int32_t i = 0; i < count && items != nullptr; ++i) {
    // Items without a record are passed over. A failure stops the loop, but the records stored
    // before it stay.
    if (items[i].address == nullptr) continue;
    if (status_t st = store_record(s, static_cast<const style_attribute*>(items[i].address)); st_failed(st))
      return st;
  }
  return ST_OK;
}

// Turns each item's text into a record and sends it to the object as OM_SET_STYLE, so storing
// follows the same path as for ready-made records.
status_t style_set_property(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                            argument_item* items) {
  style_block* s = block_of(object, context);
  trace_scope trace(&s->base.base, context->cls, id);
  status_t st = ST_OK;
  for (std::int32_t i = 0; i < count && items != nullptr; ++i) {
    const argument_item& item = items[i];
    style_attribute r{};
    r.id = item.key;
    // An item that is not text, or has no address, goes to the parser as a null text of length 0.
    const std::int32_t n =
        item.type == ITEM_TEXT && item.counted.address != nullptr ? item.counted.length : 0;
    char* text = nullptr;
    if (n > 0) {
      // The conversion writes into a work copy, so the caller's text stays as it was given.
      text = static_cast<char*>(template_allocate(&s->base, static_cast<std::uint32_t>(n)));
      if (text == nullptr) return ST_NO_MEMORY;
      kiv::wztxxlt(2, static_cast<const std::uint8_t*>(item.counted.address),
                   reinterpret_cast<std::uint8_t*>(text), n);
    }
    // A value the parser refuses is not stored: it would replace a good
    // value of the attribute with an empty record that hides it.
    const bool accepted = tmpl::parseText(s->base.string_manager, &r, text, n) == 0;
    if (text != nullptr) template_release(&s->base, text, static_cast<std::uint32_t>(n));
    if (!accepted) continue;
    if (st_failed(st = send_set_style(object, &r))) return st;
  }
  return st;
}

// Item 0 names the string set and the items after it are the requests, answered in place. The list
// can also come wrapped: item 0 is then an item list and item 1 may give the container for
// cross-element references.
status_t style_export(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                      argument_item* items) {
  style_block* s = block_of(object, context);
  trace_scope trace(&s->base.base, context->cls, id);
  export_context c{s, nullptr, false};
  if (count >= 1 && items != nullptr && items[0].type == ITEM_ITEM_LIST) {
    if (count >= 2 && items[1].key == KEY_STYLE_CONTAINER) c.container = items[1].address;
    auto* nested = const_cast<argument_item*>(static_cast<const argument_item*>(items[0].counted.address));
    // A wrapped list without an address counts as empty and fails the check for two items below.
    count = nested != nullptr ? items[0].counted.length : 0;
    items = nested;
  }
  if (count < 2 || items == nullptr) return too_few_items(object, id);
  void* string_set = items[0].address;
  // The current font.
  const style_attribute* font = nullptr;
  // Resolved once before the loop, because both a request for the font and the requests for its
  // parts use it.
  if (style_attribute* f = style_find(s->by_id, static_cast<std::uint32_t>(KEY_FONT));
      f != nullptr && f->resolved == 0) {
    const style_attribute* r = resolve(c, f, KEY_FONT);
    if (r != nullptr && r->kind == tmpl::STYLE_FONT) font = r;
  }
  for (std::int32_t i = 1; i < count; ++i) {
    argument_item* item = &items[i];
    // Stays 0 for an answered item; otherwise it ends as the reason why there is no value.
    item->spare = 0;
    const std::int32_t key = item->key;
    const style_attribute* found = nullptr;
    bool empty = false;
    if (key == KEY_FONT) {
      found = font;
    } else if (key != 0) {
      style_attribute* r = style_find(s->by_id, static_cast<std::uint32_t>(key));
      // Tells an attribute set to empty apart from one that is absent: the first is reported as
      // EXPORT_AT_DEFAULT, the second as EXPORT_NO_VALUE.
      empty = r != nullptr && r->kind == tmpl::STYLE_EMPTY;
      found = resolve(c, r, key);
    }
    // The style's own record comes first, then the font. A request for 872 without a record of its
    // own is thus answered with the size of the current font.
    if (found != nullptr && answer(c, item, found)) continue;
    if (answer_from_font(c, item, font)) continue;
    item->spare = empty ? EXPORT_AT_DEFAULT : EXPORT_NO_VALUE;
  }
  // The handles are expanded in place by the manager that owns the set.
  void* set_manager = string_set != nullptr ? static_cast<string_set_block*>(string_set)->owner : nullptr;
  if (c.handles && set_manager != nullptr) {
    // The key of item 0 is borrowed to carry the expand request. It ends as 0 when the handles
    // were expanded and gets its old value back when they were not; the export succeeds either
    // way.
    const std::uint16_t key = items[0].key;
    items[0].key = KEY_EXPAND_HANDLES;
    items[0].key = st_failed(wobmth(set_manager, nullptr, OM_STRING_GET, count, items)) ? key : 0;
  }
  return ST_OK;
}

status_t style_merge(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                     argument_item* items) {
  style_block* s = block_of(object, context);
  trace_scope trace(&s->base.base, context->cls, id);
  for (std::int32_t i = 0; i < count && items != nullptr; ++i) {
    if (items[i].value == 0 && items[i].address == nullptr) continue;
    // Only another style can be a from element.
    if (style_of(items[i].address) == nullptr || items[i].address == object) continue;
    // Several items are taken in order, each becoming the from element before inherit is called
    // for it. The loop goes on whatever inherit returns.
    s->from_element = items[i].address;
    (void)inherit(object, object, object);
  }
  return ST_OK;
}

// Makes a new object of the same class and sends it this style's records as messages. Item 0
// receives the copy; the later items choose the pool and whether linked elements are duplicated as
// well.
status_t style_duplicate(void* object, const method_context* context, std::int32_t, std::int32_t count,
                         argument_item* items) {
  style_block* s = block_of(object, context);
  if (count < 1 || items == nullptr) return ST_TOO_FEW_ITEMS;
  host_pool* pool = s->base.pool;
  bool deep = false;
  for (std::int32_t i = 1; i < count; ++i) {
    if (items[i].key == KEY_POOL && items[i].address != nullptr)
      pool = static_cast<host_pool*>(items[i].address);
    if (items[i].key == KEY_169 && items[i].counted.address != nullptr) deep = true;
  }
  argument_item make[2] = {make_address_item(0, ITEM_OBJECT, nullptr),
                           make_address_item(KEY_POOL, ITEM_ADDRESS, pool)};
  // OM_NEW is a class method: the object it is sent to is the class.
  class_record* cls = static_cast<object_header*>(object)->cls;
  status_t st = call_cell(cls->cells[CELL_NEW], cls, OM_NEW, 2, make);
  void* copy = make[0].address;
  // A create call that reports success but gives no object is treated as out of memory.
  if (st_failed(st) || copy == nullptr) return st_failed(st) ? st : ST_NO_MEMORY;
  style_block* d = style_of(copy);
  if (d == nullptr) return ST_BAD_ITEM;
  d->base.name = s->base.name;
  // The records are copied with their text handles, which resolve_symbol reads through the string
  // manager, so the copy needs the same one.
  d->base.string_manager = s->base.string_manager;
  // Records given by name travel too: a copy must carry every setting.
  st = walk_tree(s->by_id, [&](style_attribute* r) { return send_set_style(copy, r); });
  // The trees are walked instead of the attribute list, so records shared from a from element
  // reach the copy too.
  if (!st_failed(st)) st = walk_tree(s->by_name, [&](style_attribute* r) { return send_set_style(copy, r); });
  if (!st_failed(st) && deep) {
    // Every linked element, the parent container's link included; a link
    // whose object was deleted has nothing to copy.
    for (attribute_record* l = s->base.links; l != nullptr && !st_failed(st); l = l->next) {
      void* element = link_cell(l)->object;
      if (element == nullptr) continue;
      // Each element is duplicated in its own pool, not the one requested for the copy. KEY_169 is
      // not passed on, so a linked style is copied without its own links.
      argument_item dup[2] = {make_address_item(0, ITEM_OBJECT, nullptr),
                              make_address_item(KEY_POOL, ITEM_ADDRESS, object_pool(element))};
      st = wobmth(element, nullptr, OM_DUPLICATE, 2, dup);
      if (st_failed(st)) break;
      // The copy is linked under the same name handle as the original element.
      argument_item link[2] = {make_address_item(0, ITEM_TEXT_HANDLE, l->item.address),
                               make_address_item(0, ITEM_OBJECT, dup[0].address)};
      st = wobmth(copy, nullptr, OM_SET_OBJ, 2, link);
    }
  }
  for (style_attribute* r = s->deferred; r != nullptr && !st_failed(st); r = r->next)
    st = send_set_style(copy, r);
  // Set even when a later step failed, so the caller then holds a partly filled copy along with
  // the error.
  items[0] = make_address_item(items[0].key, ITEM_OBJECT, copy);
  return st;
}

status_t style_delete(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                      argument_item* items) {
  if (object == nullptr) return ST_OK;
  style_block* s = block_of(object, context);
  // With a pool of its own, the style releases nothing piece by piece here.
  if (s->base.owns_pool == 0) {
    // The parent container and the linked elements are other templates'
    // (the template cache's, or the restore's children, which the base
    // class deletes): they are not deleted here. Only what this style
    // allocated itself is freed; lists and trees taken from other elements
    // stay theirs.
    if (s->borrowed_list == 0) release_records(s, s->attributes);
    release_records(s, s->saved);
    release_records(s, s->deferred);
    if (s->borrowed_trees == 0) {
      release_tree(&s->base, s->by_id);
      release_tree(&s->base, s->by_name);
    }
    // The spare is this style's own even when its trees are borrowed.
    template_release(&s->base, s->spare, sizeof(style_node));
  }
  // Cleared before the parent class runs, so nothing it does can reach freed records or nodes
  // through this block.
  s->attributes = s->saved = s->deferred = nullptr;
  s->by_id = s->by_name = s->spare = nullptr;
  s->from_element = nullptr;
  // Passes the same message on to the parent class. It comes last because the block is still
  // needed above.
  return wobmth(object, context->parent, id, count, items);
}

// The booleans are declared first, and a failure there keeps the class from being defined.
status_t qistyled(class_request* request) {
  if (status_t st = declare_template_booleans("TEMPLATE.STYLE", style_booleans); st_failed(st)) return st;
  class_definition d{};
  d.declaration = find_declaration("TEMPLATE", "STYLE");
  d.methods = methods;
  d.attributes = attributes;
  // Reserves room for the whole style_block in each object, which block_of and style_of rely on.
  d.module_block_size = static_cast<std::int32_t>(sizeof(style_block));
  d.bindings = bindings;
  return define_class(request, d);
}

}  // namespace qis
