// Item facts and object stores of the stand-in host (host/kernel_objects.h).
//
// The stand-in host's tree collection class COLLECTION.TREE (see
// host/tree_collection.h). The host answers class requests of family
// "collection" itself: the class is declared through the object system's own
// table the first time it is asked for; the other collection classes come
// from collections.cpp.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/ids.h"
#include "host/item_store_records.h"
#include "host/items.h"
#include "host/kernel_objects.h"
#include "host/kernel_text.h"
#include "host/missing.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/status.h"
#include "host/tree_collection.h"
#include "host/types.h"
#include "platform/storage/block_io.h"
#include "platform/host.h"
#include "platform/objects/object_system.h"

namespace platform {

// The stand-in host's item facts and number reader for the template
// classes: sizes of counted items, item type names, and texts read as
// numbers.
namespace {

// Answers requests for collection classes, building the tree class through the object system and
// passing other names to collection_class. Tree links live in a tree_part inside each object: a
// parent pointer, a first child and a chain of siblings, with a child count on the parent. Attach,
// detach and delete change these links and keep the count in step, the last two through unlink.
// The remaining routines stand apart from the tree: they split a dotted store name into library
// and member, size counted items and name item types.
struct type_name {
  std::int32_t type;
  const char* name;
};
constexpr type_name type_names[] = {
    {ITEM_BYTE, "BYTE"},          {ITEM_SHORT, "SHORT"},         {ITEM_INT, "INT"},
    {ITEM_LONG, "LONG"},          {ITEM_DOUBLE, "DOUBLE"},       {ITEM_REFERENCE, "REF"},
    {ITEM_OBJECT, "OBJECT"},      {ITEM_BOOLEAN, "BOOL"},        {ITEM_CALLBACK, "CALLBACK"},
    {ITEM_DATE, "DATE"},          {ITEM_ADDRESS, "ADDRESS"},     {ITEM_TEXT, "CHAR"},
    {ITEM_ARRAY_1, "SHORTS"},     {ITEM_ARRAY_2, "INTS"},        {ITEM_ARRAY_4, "LONGS"},
    {ITEM_ARRAY_8, "DOUBLES"},    {ITEM_OBJECT_LIST, "OBJECTS"}, {ITEM_ITEM_LIST, "ITEMS"},
    {ITEM_TEXT_HANDLE, "STRING"},
};


}  // namespace

namespace {

using ::host::tree_part;

// The object system's own routines, through the host's table (platform code
// does not link the modules' stubs).
template <typename Slot, typename... A>
auto call(A... args) {
  // The table is looked up on each call, and neither it nor the entry is tested for null, so the
  // slot must be filled before a class is requested.
  routine const* t = host::current().gcb().vector_tables[Slot::table];
  return reinterpret_cast<typename Slot::type*>(t[Slot::index])(args...);
}

// The offset comes from the object's own class record, so the object must belong to a class whose
// module block holds a tree_part.
tree_part* tree_of(void* object) {
  auto* h = static_cast<object_header*>(object);
  return reinterpret_cast<tree_part*>(static_cast<char*>(object) + h->cls->module_block_offset);
}

// Walks the links rather than the nodes, so removing the first child and removing a later one are
// the same assignment. A node without a parent is left untouched.
void unlink(void* node) {
  tree_part* t = tree_of(node);
  if (t->parent == nullptr) return;
  tree_part* p = tree_of(t->parent);
  for (void** link = &p->first_child; *link != nullptr; link = &tree_of(*link)->next_sibling) {
    if (*link == node) {
      *link = t->next_sibling;
      --p->child_count;
      break;
    }
  }
  // A null parent is what tree_attach takes as free to attach, and the cleared sibling keeps the
  // node from leading into its old chain.
  t->parent = nullptr;
  t->next_sibling = nullptr;
}

status_t tree_attach(void* object, const method_context*, std::int32_t, std::int32_t count,
                     argument_item* items) {
  if (count < 1 || items[0].type != ITEM_OBJECT || items[0].address == nullptr) return ST_TOO_FEW_ITEMS;
  void* child = items[0].address;
  tree_part* c = tree_of(child);
  // A child must be detached before it can go under another parent.
  if (c->parent != nullptr || child == object) return ST_BAD_ITEM;
  std::int32_t position = count > 1 && items[1].type == ITEM_INT ? items[1].value : -1;
  tree_part* p = tree_of(object);
  void** link = &p->first_child;
  // Positions count from 1, and the child goes before the one now there. With children A and B,
  // position 2 steps once and inserts between them; a missing, zero or negative position, or one
  // past the end, appends.
  for (std::int32_t k = 1; *link != nullptr && (position <= 0 || k < position); ++k)
    link = &tree_of(*link)->next_sibling;
  c->next_sibling = *link;
  *link = child;
  c->parent = object;
  ++p->child_count;
  return ST_OK;
}

status_t tree_detach(void* object, const method_context*, std::int32_t, std::int32_t count,
                     argument_item* items) {
  // Read before unlink clears it, because the former parent is handed back in the first item.
  void* parent = tree_of(object)->parent;
  if (parent == nullptr) return ::host::ST_NOT_ATTACHED;
  unlink(object);
  if (count > 0) items[0] = make_address_item(0, ITEM_OBJECT, parent);
  return ST_OK;
}

// Takes the object out of its own parent, deletes its children, then runs the parent class's
// delete on it. A child that fails does not stop the rest; the first failure is the status
// returned.
status_t tree_delete(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                     argument_item* items) {
  if (object == nullptr) return ST_OK;
  unlink(object);
  status_t first = ST_OK;
  while (void* child = tree_of(object)->first_child) {
    // Unlinking first moves first_child on to the next sibling, so the loop ends even when a
    // child's delete fails.
    unlink(child);
    class_record* cc = static_cast<object_header*>(child)->cls;
    // Goes through the child's own class, so a child that is itself a tree deletes its subtree the
    // same way.
    status_t st = call_cell(cc->cells[CELL_DELETE], child, OM_DELETE, 0, nullptr);
    if (st_failed(st) && first == ST_OK) first = st;
  }
  status_t st = call_cell(context->parent->cells[CELL_DELETE], object, id, count, items);
  return first != ST_OK ? first : st;
}

const method_declaration_row tree_rows[] = {
    {.method_id = OM_DELETE}, {.method_id = OM_ATTACH}, {.method_id = OM_DETACH}};
// Entry i is bound to the method id in tree_rows[i], so both arrays must keep the same order.
const host_descriptor tree_functions[] = {{as_routine(&tree_delete), nullptr},
                                          {as_routine(&tree_attach), nullptr},
                                          {as_routine(&tree_detach), nullptr}};

status_t collection_entry(std::int32_t, void* request) {
  class_request* r = *static_cast<class_request**>(request);
  if (std::string(r->class_name, static_cast<std::size_t>(r->class_length)) != "tree" &&
      std::string(r->class_name, static_cast<std::size_t>(r->class_length)) != "TREE") {
    // Only the spellings "tree" and "TREE" reach the code below; a mixed-case "Tree" is looked up
    // here like other names.
    class_record* c =
        collection_class(host::current(), std::string(r->class_name, static_cast<std::size_t>(r->class_length)));
    if (c == nullptr) return ST_NOT_IN_MODULE;
    r->class_handle = c;
    return ST_OK;
  }
  static const char* const parents[] = {"BASE.OBJECT"};
  static const char* const libraries[] = {"HOST    "};
  class_definition_record d{};
  d.request = r;
  d.methods = tree_rows;
  d.library_names = libraries;
  d.parent_names = parents;
  d.family_name = "COLLECTION";
  d.family_name_length = 10;
  d.class_name = "TREE";
  d.class_name_length = 4;
  d.library_count = 1;
  d.parent_count = 1;
  d.instance_method_count = 3;
  // Delete already has a cell in the parent class, which tree_delete calls, leaving attach and
  // detach as the new methods.
  d.new_instance_method_count = 2;
  d.module_block_size = sizeof(tree_part);
  d.row_size = 64;
  status_t st = call<::host::xobmkcl_slot>(r, &d);
  if (st_failed(st)) return st;
  // Binding needs the class that xobmkcl has just made for this request.
  for (int i = 0; i < 3; ++i) {
    st = call<::host::xobasse_slot>(r, tree_rows[i].method_id, &tree_functions[i], BIND_INSTANCE_METHOD,
                                    call<::host::wobggcb_slot>());
    if (st_failed(st)) return st;
  }
  return ST_OK;
}

status_t xosreq(const char* name, std::int32_t length, ::host::store_open_request* request) {
  if (name == nullptr || length <= 0 || request == nullptr) return ST_BAD_NAME;
  std::string text(name, static_cast<std::size_t>(length));
  std::size_t dot = text.find('.');
  // The split is at the first dot, so later dots stay in the member. "LIB.MEMBER" has its dot at
  // 3, leaving 10 - 3 - 1 = 6 characters; an empty half or a member over 32 is refused.
  if (dot == std::string::npos || dot == 0 || text.size() - dot - 1 == 0 || text.size() - dot - 1 > 32)
    return ST_BAD_NAME;
  *request = ::host::store_open_request{};
  if (!library_of_alias(host::current(), text.substr(0, dot), request->library_reference[0])) return ST_NOT_FOUND;
  std::string member = text.substr(dot + 1);
  request->name_length = static_cast<std::int16_t>(member.size());
  std::memcpy(request->member_name, member.data(), member.size());
  request->mode = ::host::STORE_INPUT;
  return ST_OK;
}

// Gives the byte size of a counted item's data, and 0 for types that carry no count.
std::uint32_t xobszpb_impl(const argument_item* item) {
  if (item == nullptr) return 0;
  std::uint32_t count = item->counted.length;
  switch (item->type) {
    case ITEM_TEXT:
      return count;
    case ITEM_ARRAY_1:
      return count * 2;
    // The digit in the type name is not the element size: three elements of ITEM_ARRAY_2 take 12
    // bytes, and three of ITEM_ARRAY_1 take 6.
    case ITEM_ARRAY_2:
    case ITEM_ARRAY_4:
      return count * 4;
    case ITEM_ARRAY_8:
      return count * 8;
    case ITEM_OBJECT_LIST:
      return count * static_cast<std::uint32_t>(sizeof(void*));
    case ITEM_ITEM_LIST:
      return count * static_cast<std::uint32_t>(sizeof(argument_item));
    default:
      return 0;
  }
}

const char* wobprms_impl(std::int32_t type, std::int32_t* length_out) {
  const char* name = "UNKNOWN";
  for (const type_name& t : type_names)
    if (t.type == type) name = t.name;
  // The length leaves out the terminator: ITEM_INT gives "INT" and 3, a type without a row
  // "UNKNOWN" and 7.
  if (length_out != nullptr) *length_out = static_cast<std::int32_t>(std::strlen(name));
  return name;
}

installer install_tree([](host& h) {
  register_module_entry(h, "collection", &collection_entry);
  h.set<::host::xosreq_slot>(&xosreq);
  h.set<::host::xobszpb_slot>(&xobszpb_impl);
  h.set<::host::wobprms_slot>(&wobprms_impl);
});

}  // namespace

}  // namespace platform
