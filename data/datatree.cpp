/*
 * Builds a tree from nodes put in pre-order, each with its level, and hands the root to registered
 * readers when the object is terminated. Progress runs from new through initialised and receiving
 * to terminated, and the methods check it before they act. Nodes, the array of the latest node per
 * level and the reader registrations come from the object's pool. Persisting writes the nodes in
 * the same pre-order, so a restore can rebuild the tree by sending them through the ordinary
 * initialise, put and terminate methods. A final terminate, or the end of the last registration
 * after it, deletes the object unless it is marked to be kept.
 */
#include "data/datatree.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "host/ids.h"
#include "host/item_store_records.h"
#include "host/item_store_services.h"
#include "host/items.h"
#include "host/kernel_messages.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/status.h"
#include "host/supervisor_memory.h"
#include "host/supervisor_messages.h"
#include "host/types.h"
#include "runtime/class_definition.h"
#include "runtime/methods.h"
#include "runtime/persistence.h"
#include "runtime/session.h"
#include "runtime/string_tables.h"
#include "runtime/support/dispatch.h"
#include "runtime/support/text.h"

namespace qis {

namespace {

constexpr std::int32_t LOG = 0;
// A reader's method gets three items: the root node, the flush mode and the list of data it
// registered with.
constexpr std::int32_t CALL_ITEMS = 3;
constexpr char BUFFERS[] = "_buffers_";
constexpr char STRINGS[] = "_strings_";
constexpr std::uint32_t KIND_ITEM = 16;
constexpr std::uint32_t OPEN_READ_WHOLE = 0x40001;
constexpr std::int32_t DUMP_TEXT = 32;
// The least a persisted node takes: an item head and its level.
constexpr std::uint32_t MIN_NODE_BYTES = 8;

datatree_block* tree_of(void* object, const method_context* context) {
  return module_block<datatree_block>(object, context);
}

host_pool* pool_of(const datatree_block* b) {
  return b->super.pool != nullptr ? b->super.pool : v_global_gcb_anchor->default_pool;
}

// Passes the method's name to the message substitution and returns the status unchanged, so a
// caller can refuse a call in one return statement.
status_t with_method_name(std::int32_t id, status_t status) {
  std::int32_t n = 0;
  const char* name = host::wobsels(id, &n);
  host::wrmksub(1, name, n, nullptr, 0);
  return status;
}

status_t no_memory(void* object, std::int32_t id) {
  host::xobmksb(object, id);
  return ST_OBJ_NO_MEMORY;
}

// A registration stays in the list after its reader field has been cleared through the reference
// cell, so a list with entries may still have no reader left.
bool any_live_reader(const datatree_block* b) {
  for (const tree_transfer* t = b->tree.first_reader; t != nullptr; t = t->next)
    if (t->reader != nullptr) return true;
  return false;
}

// Takes the registration out of its reader's chain of reference cells.
void unlink_reference(tree_transfer* t) {
  // Without a reader there is no header whose chain could be searched, so a second call for the
  // same registration does nothing.
  if (t->reader == nullptr) return;
  auto* h = static_cast<object_header*>(t->reader);
  // Walking the address of each link, not the cell itself, lets the first cell be taken out in the
  // same way as a later one.
  for (reference_node** at = &h->references; *at != nullptr; at = &(*at)->next)
    if (*at == &t->reference) {
      *at = t->reference.next;
      break;
    }
  t->reference.next = nullptr;
  t->reader = nullptr;
}

// ---- class methods ----

status_t tree_test(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                   argument_item* items) {
  if (context->parent != nullptr) wobmth(object, context->parent, id, count, items);
  static const char hello[] = "Hello from inside the qis.datatree class object.";
  host::xpsnlog(LOG, hello, static_cast<std::int32_t>(sizeof hello - 1));
  return ST_OK;
}

status_t tree_new(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                  argument_item* items) {
  if (count < 1 || items == nullptr) return too_few_items(object, id);
  host_pool* pool = nullptr;
  host_pool* made = nullptr;
  status_t st = construct_in_pool(object, context, count, items, &pool, &made);
  if (st_failed(st)) return st;
  // The new object's address comes back in item 0, and the block is found from that object, not
  // from the class object the method was called on.
  datatree_block* b = tree_of(items[0].address, context);
  b->super.pool = pool;
  b->super.private_pool = 1;
  b->super.progress = PROGRESS_NEW;
  // Remembers whether a pool was made for this object; tree_delete destroys the pool only in that
  // case. It is set before the allocation below because a failure there deletes the object.
  b->tree.own_pool = made != nullptr ? 1 : 0;
  b->tree.nodes_per_chunk = TREE_NODES_PER_CHUNK;
  b->tree.level_slots = TREE_LEVEL_SLOTS;
  // Slot level - 1 holds the node put last at that level, which is where tree_put hangs the next
  // child or sibling.
  b->tree.levels = static_cast<tree_node**>(
      kiv::vmalcp_handler(pool, sizeof(tree_node*) * TREE_LEVEL_SLOTS, POOL_ZERO_FILL));
  if (b->tree.levels == nullptr) {
    // A half-made object is not handed out.
    delete_object(items[0].address);
    // The caller's item must not keep the address of a deleted object.
    items[0].address = nullptr;
    return no_memory(object, id);
  }
  // Returns the status of the construction, so a value that is not a failure but differs from
  // ST_OK still reaches the caller.
  return st;
}

// ---- instance methods ----

status_t tree_delete(void* object, const method_context* context, std::int32_t, std::int32_t,
                     argument_item*) {
  datatree_block* b = tree_of(object, context);
  auto* header = static_cast<object_header*>(object);
  // No reader keeps a reference cell that lives in this object's pool.
  for (tree_transfer* t = b->tree.first_reader; t != nullptr; t = t->next) unlink_reference(t);
  // The registrations themselves are not freed one by one; they lie in the pool.
  b->tree.first_reader = b->tree.last_reader = nullptr;
  // Every field elsewhere that names this object is cleared.
  for (reference_node* r = header->references; r != nullptr; r = r->next)
    if (r->object != nullptr) *static_cast<void**>(r->object) = nullptr;
  // The cells are not freed here. As in tree_transfer, a cell can lie inside the record of whoever
  // holds the reference.
  header->references = nullptr;
  // Borrowed scalars belong to another owner, so only the pointer to them is dropped.
  if (b->super.scalars != nullptr && b->super.borrowed_scalars == 0) delete_object(b->super.scalars);
  b->super.scalars = nullptr;
  delete_object(b->super.persisted_copies);
  b->super.persisted_copies = nullptr;
  // Both values are copied to locals because the block must not be read after the base class has
  // released the object.
  host_pool* pool = b->super.pool;
  bool own_pool = b->tree.own_pool != 0;
  // The object's block goes back through the host's base class, which
  // releases its dependents; everything else goes with the pool.
  const class_record* base = context->cls;
  while (base->parent != nullptr) base = base->parent;
  // Calls the delete cell of the topmost class directly, since a search from the object's own
  // class would lead back to this method.
  call_cell(base->cells[CELL_DELETE], object, OM_DELETE, 0, nullptr);
  // Comes last, as the chunks, level array and registrations go with the pool. The default pool is
  // never destroyed here, as other objects draw on it.
  if (own_pool && pool != nullptr && pool != v_global_gcb_anchor->default_pool) host::xmpoold(pool);
  return ST_OK;
}

status_t tree_init(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                   argument_item* items) {
  datatree_block* b = tree_of(object, context);
  // An object can be initialised once: the next line leaves the new state, and a second call is
  // refused.
  if (b->super.progress != PROGRESS_NEW) return with_method_name(id, ST_WRONG_STATE);
  b->super.progress = PROGRESS_INITIALISED;
  // A chunk always has room for a node.
  std::int32_t per_chunk = count > 0 && items != nullptr ? items[0].value : TREE_NODES_PER_CHUNK;
  // A count of 0 or less falls back to the default. rebuild passes its node count here, so an
  // empty persisted tree takes this path.
  b->tree.nodes_per_chunk = per_chunk > 0 ? per_chunk : TREE_NODES_PER_CHUNK;
  return wobmth(object, context->parent, id, count, items);
}

// The next free node of the current chunk, or the first of a new chunk.
status_t new_node(datatree_block* b, tree_node** out) {
  // Chunks are chained through previous and are not moved or resized, so node addresses held in
  // the tree stay valid as it grows.
  node_chunk* c = b->tree.current_chunk;
  if (c == nullptr || c->used >= b->tree.nodes_per_chunk) {
    // Worked out in 64 bits because the allocation takes a 32-bit size: 400,000,000 nodes of even
    // 12 bytes come to 4,800,000,000, which would wrap to a small block.
    std::uint64_t bytes =
        sizeof(node_chunk) + sizeof(tree_node) * static_cast<std::uint64_t>(b->tree.nodes_per_chunk);
    if (bytes > 0xFFFFFFFFu) return ST_NO_MEMORY;
    c = static_cast<node_chunk*>(
        kiv::vmalcp_handler(pool_of(b), static_cast<std::uint32_t>(bytes), POOL_ZERO_FILL));
    if (c == nullptr) return ST_NO_MEMORY;
    c->previous = b->tree.current_chunk;
    b->tree.current_chunk = c;
  }
  // The slot is cleared although the chunk was zero-filled, because a put that failed gives its
  // slot back and may have written to it.
  tree_node* n = &chunk_nodes(c)[c->used++];
  *n = tree_node{};
  *out = n;
  return ST_OK;
}

// Turns a sequence of levels into links. For levels 1, 2, 3, 2 with nodes A, B, C, D: A becomes
// the root, B the first child of A, C the first child of B, and D the next sibling of B. After
// that a node at level 3 goes under D, while level 4 is refused because the current level is 2.
status_t tree_put(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                  argument_item* items) {
  datatree_block* b = tree_of(object, context);
  if (b->super.progress != PROGRESS_INITIALISED && b->super.progress != PROGRESS_RECEIVING)
    return with_method_name(id, ST_WRONG_STATE);
  if (count < 2 || items == nullptr) return too_few_items(object, id);
  b->super.progress = PROGRESS_RECEIVING;
  std::int32_t level = items[1].value;
  // A node may go at most one level deeper than the one before it. The current level starts at 0,
  // so the first node must be at level 1, and a second root is refused.
  if (level < 1 || level > b->tree.current_level + 1 || (level == 1 && b->tree.root != nullptr))
    return with_method_name(id, ST_LEVEL_OUT_OF_ORDER);
  // One doubling is enough, since a level is at most one above the current level, which already
  // has a slot.
  if (level > b->tree.level_slots) {
    std::int32_t slots = b->tree.level_slots * 2;
    auto* grown = static_cast<tree_node**>(kiv::vmalcp_handler(
        pool_of(b), static_cast<std::uint32_t>(sizeof(tree_node*) * slots), POOL_ZERO_FILL));
    if (grown == nullptr) return no_memory(object, id);
    // Only the filled part is copied; the rest of the new array is zero. The old array stays in
    // the pool.
    std::memcpy(grown, b->tree.levels, sizeof(tree_node*) * static_cast<std::size_t>(b->tree.level_slots));
    b->tree.levels = grown;
    b->tree.level_slots = slots;
  }
  tree_node* node = nullptr;
  if (status_t st = new_node(b, &node); st_failed(st)) return st;
  // The node is linked only after its items are in place, so a failure leaves nothing half-filled
  // within reach of the tree. The level item is stored with the others.
  if (status_t st = host::xobdupb(pool_of(b), count, items, &node->items); st_failed(st)) {
    // The node is not kept: the tree is as it was.
    --b->tree.current_chunk->used;
    return st;
  }
  // A level one deeper than the current one starts a child list; an equal or smaller level
  // continues the sibling list of the latest node there.
  if (level == 1)
    b->tree.root = node;
  else if (level == b->tree.current_level + 1)
    b->tree.levels[level - 2]->first_child = node;
  else
    b->tree.levels[level - 1]->next_sibling = node;
  // The level may drop here. Slots above it keep old nodes, but they are overwritten before they
  // are used again, because going deeper passes through the parent's slot.
  b->tree.current_level = level;
  b->tree.levels[level - 1] = node;
  ++b->tree.node_count;
  return ST_OK;
}

// Calls a reader's registered method: ids 1 to 4 through the reader's fixed
// cells, any other through the method search.
status_t call_reader(tree_transfer* t, argument_item* items) {
  auto* h = static_cast<object_header*>(t->reader);
  // Cells are indexed from 0, so method id 1 uses cell 0 and id 4 uses cell 3.
  if (t->method_id >= 1 && t->method_id <= 4)
    return call_cell(h->cls->cells[t->method_id - 1], t->reader, t->method_id, CALL_ITEMS, items);
  return wobmth(t->reader, nullptr, t->method_id, CALL_ITEMS, items);
}

// Calls the readers in one of three modes, chosen by the first item. The final mode is the default
// and is the one that closes the tree to further puts; the other two leave the progress state
// alone.
status_t tree_term(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                   argument_item* items) {
  datatree_block* b = tree_of(object, context);
  if (b->super.progress == PROGRESS_NEW) return with_method_name(id, ST_WRONG_STATE);
  std::int32_t mode = FLUSH_FINAL;
  if (count > 0 && items != nullptr) {
    // A value of 0 marks the object to be kept. This method does not clear the mark again, so it
    // also holds for later calls.
    if (items[0].key == KEY_DELETE && items[0].value == 0) b->super.keep = 1;
    if (items[0].key == KEY_BY_END) mode = FLUSH_BY_END;
    if (items[0].key == KEY_FORCE) mode = FLUSH_FORCED;
  }
  if (mode == FLUSH_FINAL) b->super.progress = PROGRESS_TERMINATED;
  // While this is above 0, tree_term_transfer only notes that the object should go, because this
  // walk still needs the object and its list.
  ++b->tree.calling;
  for (tree_transfer* t = b->tree.first_reader; t != nullptr;) {
    // A reader may unregister during its call: the record is recycled, so
    // the walk goes on from the one that followed it.
    tree_transfer* next = t->next;
    // A reader that no longer exists has had this field cleared through its reference cell and is
    // passed over.
    if (t->reader != nullptr) {
      // The items are filled again for each reader, so whatever one reader does to them does not
      // reach the next.
      argument_item* call = b->tree.call_items;
      call[0] = make_address_item(0, ITEM_ADDRESS, b->tree.root);
      call[1] = make_int_item(0, mode);
      call[2] = argument_item{};
      call[2].type = ITEM_ITEM_LIST;
      call[2].counted.length = static_cast<std::uint16_t>(t->datum_count);
      call[2].counted.address = t->datum;
      // The reader's status is not used: a reader that fails does not keep the following ones from
      // being called.
      call_reader(t, call);
    }
    t = next;
  }
  --b->tree.calling;
  // With a reader still registered the object outlives a final terminate, and the end of the last
  // registration deletes it. Nothing may touch the block after this call.
  if ((mode == FLUSH_FINAL && b->super.keep == 0 && !any_live_reader(b)) || b->tree.delete_pending != 0)
    return delete_object(object);
  return ST_OK;
}

status_t tree_init_transfer(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                            argument_item* items) {
  datatree_block* b = tree_of(object, context);
  transfer_request request;
  // The extra-item callback returns false for each item, so no item beyond the standard request is
  // claimed here. Any status other than ST_OK ends the call, not just a failure.
  status_t st = read_transfer_items(object, id, count, items, &request, [](const argument_item&) { return false; });
  if (st != ST_OK) return st;
  // Records given back by tree_term_transfer are used first, so repeated registering does not keep
  // taking pool storage.
  tree_transfer* t = b->tree.free_transfers;
  if (t != nullptr) {
    b->tree.free_transfers = t->next;
  } else {
    t = static_cast<tree_transfer*>(kiv::vmalcp_handler(pool_of(b), sizeof(tree_transfer), POOL_ZERO_FILL));
    if (t == nullptr) return no_memory(object, id);
  }
  *t = tree_transfer{};
  t->reader = request.reader;
  auto* header = static_cast<object_header*>(request.reader);
  // The cell points at the registration's own reader field. Whoever clears the references of a
  // deleted reader thereby sets this field to null.
  t->reference.object = &t->reader;
  t->reference.next = header->references;
  header->references = &t->reference;
  t->method_id = request.method_id;
  t->datum = request.datum;
  t->datum_count = request.datum_count;
  // Appending at the end means readers are called in the order they registered.
  if (b->tree.last_reader != nullptr)
    b->tree.last_reader->next = t;
  else
    b->tree.first_reader = t;
  b->tree.last_reader = t;
  // Item 0 is overwritten last, after the request has been read from it. The address is the token
  // that tree_term_transfer expects.
  items[0] = make_address_item(KEY_TRANSFER, ITEM_ADDRESS, t);
  return ST_OK;
}

status_t tree_term_transfer(void* object, const method_context* context, std::int32_t, std::int32_t count,
                            argument_item* items) {
  datatree_block* b = tree_of(object, context);
  if (count < 1 || items == nullptr) return ST_UNKNOWN_TRANSFER;
  tree_transfer* previous = nullptr;
  tree_transfer* t = b->tree.first_reader;
  // The token is compared with the list entries and not followed, so an unknown address ends in
  // ST_UNKNOWN_TRANSFER.
  while (t != nullptr && t != items[0].address) {
    previous = t;
    t = t->next;
  }
  if (t == nullptr) return ST_UNKNOWN_TRANSFER;
  if (previous != nullptr)
    previous->next = t->next;
  else
    b->tree.first_reader = t->next;
  // When the last record goes, its predecessor becomes the end; if it was the only one, both ends
  // are null.
  if (b->tree.last_reader == t) b->tree.last_reader = previous;
  unlink_reference(t);
  // This overwrites next, which is why the walk in tree_term fetches the following record before
  // it calls a reader.
  t->next = b->tree.free_transfers;
  b->tree.free_transfers = t;
  // Completes a delete that tree_term put off because readers were left. During a reader's call it
  // is only marked, and tree_term carries it out after its walk.
  if (b->super.progress == PROGRESS_TERMINATED && b->super.keep == 0 && !any_live_reader(b)) {
    if (b->tree.calling > 0) {
      b->tree.delete_pending = 1;
      return ST_OK;
    }
    return delete_object(object);
  }
  return ST_OK;
}

// Nodes in pre-order with their levels (the root at 1), without recursion:
// a tree may be as deep as it has nodes.
template <typename Visit>
status_t walk(tree_node* root, Visit visit) {
  std::vector<std::pair<tree_node*, std::int32_t>> pending;
  if (root != nullptr) pending.emplace_back(root, 1);
  while (!pending.empty()) {
    // The entry is copied out because pop_back destroys it.
    auto [node, level] = pending.back();
    pending.pop_back();
    if (status_t st = visit(node, level); st_failed(st)) return st;
    // The sibling is pushed before the child, so the child's whole subtree is taken first. A with
    // children B and D, and C under B, is visited as A, B, C, D with levels 1, 2, 3, 2.
    if (node->next_sibling != nullptr) pending.emplace_back(node->next_sibling, level);
    if (node->first_child != nullptr) pending.emplace_back(node->first_child, level + 1);
  }
  return ST_OK;
}

// Writes the node count, then for each node its items followed by its level. rebuild reads the
// parts in this order, so a change here needs the same change there.
status_t tree_persist_data(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                           argument_item* items) {
  if (count < 2 || items == nullptr || items[0].address == nullptr) return too_few_items(object, id);
  datatree_block* b = tree_of(object, context);
  void* token = items[0].address;
  auto* table = static_cast<string_table_record*>(items[1].address);
  if (status_t st = host::xyswrit(token, "i", b->tree.node_count); st_failed(st)) return st;
  // Pre-order is required: rebuild puts the nodes as they arrive, and tree_put refuses a node
  // whose parent has not come before it.
  return walk(b->tree.root, [&](tree_node* node, std::int32_t level) {
    if (status_t st = qisstpb(token, node->items, table); st_failed(st)) return st;
    return host::xyswrit(token, "i", level);
  });
}

// Reads the persisted nodes and puts them; false at the first failure.
bool rebuild(void* object, tag_stream* stream, string_table_record* table) {
  // There is no method context here, so the block is located through the offset in the object's
  // class record.
  auto* b = reinterpret_cast<datatree_block*>(static_cast<char*>(object) +
                                              static_cast<object_header*>(object)->cls->module_block_offset);
  // The first word is read but not used; the second is the node count written by
  // tree_persist_data.
  std::uint32_t leading = 0, nodes = 0;
  if (st_failed(read_u32(stream, &leading)) || st_failed(read_u32(stream, &nodes))) return false;
  // A count the stream cannot hold is refused before a chunk is sized by it.
  if (nodes > bytes_left(stream) / MIN_NODE_BYTES) return false;
  // The count serves as the chunk size, so the whole tree fits in one chunk. With 80 bytes left in
  // the stream, at most 10 nodes get this far.
  argument_item init = make_int_item(KEY_NODE_COUNT, static_cast<std::int32_t>(nodes));
  // Goes through the ordinary method, so the object must still be new; one already initialised
  // fails here.
  if (st_failed(wobmth(object, nullptr, OM_INIT, 1, &init))) return false;
  for (std::uint32_t n = 0; n < nodes; ++n) {
    argument_item item{};
    std::uint32_t level = 0;
    // The level must fit a signed 32-bit value, since a larger one would turn negative in the cast
    // further down.
    if (st_failed(qisrspb(stream, &item, pool_of(b), table, object, nullptr, nullptr)) ||
        st_failed(read_u32(stream, &level)) || level > 0x7FFFFFFF)
      return false;
    // The node gets back the items it was put with, its level as item 1.
    std::vector<argument_item> put;
    // A list of two or more items is put back whole, with the level from the stream replacing item
    // 1. Anything else becomes item 0, with a level item added after it.
    if (item.type == ITEM_ITEM_LIST && item.counted.length >= 2 && item.counted.address != nullptr) {
      const auto* list = static_cast<const argument_item*>(item.counted.address);
      put.assign(list, list + item.counted.length);
      put[1] = make_int_item(put[1].key, static_cast<std::int32_t>(level));
    } else {
      put = {item, make_int_item(0, static_cast<std::int32_t>(level))};
    }
    // tree_put checks the levels again, so a stream with levels out of order stops here. The nodes
    // put before that stay in the object.
    if (st_failed(wobmth(object, nullptr, OM_PUT, static_cast<std::int32_t>(put.size()), put.data())))
      return false;
  }
  // A final terminate without readers would delete the object just rebuilt; KEY_DELETE with value
  // 0 marks it to be kept.
  argument_item keep = make_int_item(KEY_DELETE, 0);
  return !st_failed(wobmth(object, nullptr, OM_TERM, 1, &keep));
}

// Restores the tree from the store item and string table of a persisted copy. The store token and
// string manager must already be set in the block.
status_t tree_start_source(void* object, const method_context* context, std::int32_t, std::int32_t,
                           argument_item*) {
  datatree_block* b = tree_of(object, context);
  void* store = b->super.store_token;
  void* manager = b->super.string_manager;
  if (store == nullptr || manager == nullptr) return ST_RESTORE_FAILED;
  void* item = nullptr;
  host::item_attribute_block cursor{};
  if (st_failed(host::xysopen(store, &item, BUFFERS, static_cast<std::int32_t>(sizeof BUFFERS - 1), nullptr,
                              KIND_ITEM, OPEN_READ_WHOLE, &cursor)))
    return ST_RESTORE_FAILED;
  cursor.generations = 0;
  // Item 0 receives the table's address; the others give the store, the table's name and the read
  // mode.
  argument_item open[4] = {make_address_item(0, ITEM_ADDRESS, nullptr),
                           make_address_item(0, ITEM_ADDRESS, store),
                           make_text_item(0, STRINGS, static_cast<std::uint16_t>(sizeof STRINGS - 1)),
                           make_int_item(0, TABLE_READ)};
  status_t st = wobmth(manager, nullptr, OM_STRING_TABLE, 4, open);
  auto* table = st_failed(st) ? nullptr : static_cast<string_table_record*>(open[0].address);
  // Without a string table the copy holds no text handles.
  bool ok = !st_failed(st) || st_code(st) == st_code(ST_BAD_STREAM);
  if (ok) ok = rebuild(object, &cursor, table);
  // The item is closed and the table released whether or not the rebuild worked, so the result is
  // returned only at the end.
  host::xysclos(item, 0);
  if (table != nullptr) {
    argument_item release = make_address_item(0, ITEM_ADDRESS, table);
    wobmth(manager, nullptr, OM_DEL_STRING_TABLE, 1, &release);
  }
  return ok ? ST_OK : ST_RESTORE_FAILED;
}

// ---- dump ----

void append(std::string& line, const char* format, ...) __attribute__((format(printf, 2, 3)));
void append(std::string& line, const char* format, ...) {
  char text[128];
  va_list args;
  va_start(args, format);
  // vsnprintf returns the length the full text would have, so a result of 200 characters is cut to
  // the 127 that fit. A negative return adds nothing.
  int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n > 0)
    line.append(text, static_cast<std::size_t>(n < static_cast<int>(sizeof text) ? n : sizeof text - 1));
}

void show_item(std::string& line, const argument_item& item) {
  const void* p = item.counted.address;
  // A null address counts as no elements, so a list without data prints as an empty pair of
  // brackets.
  std::int32_t n = p != nullptr ? item.counted.length : 0;
  switch (item.type) {
    case 1:
      append(line, " %c", static_cast<char>(item.value & 0xFF));
      break;
    case 2:
      // The low 16 bits are read as signed: 65535 prints as -1.
      append(line, " %d", static_cast<std::int16_t>(item.value & 0xFFFF));
      break;
    case 3:
      append(line, " %d", item.value);
      break;
    case 4:
      append(line, " %ld", static_cast<long>(item.value));
      break;
    case 5:
      append(line, " %f", item.real);
      break;
    case 6:
    case 7:
    case 8:
    case 9:
    case 10:
    case 11:
    case 12:
    case 14:
    case 17:
    case 66:
    case 67:
      append(line, " %p", item.address);
      break;
    case 13:
      line += item.boolean.bit == 1   ? " on"
              : item.boolean.bit == 0 ? " off"
                                      : " (neither XOB_BIT_ON nor XOB_BIT_OFF)";
      break;
    case 15:
      line += " (XOB_ANY)";
      break;
    case 20:  // exactly the counted characters: the text need not end in a NUL
      line += ' ';
      if (n > 0) line.append(static_cast<const char*>(p), static_cast<std::size_t>(n));
      break;
    case 21:
      // The counted length is the field width and the address word is the number, in octal: width
      // 6 and value 8 print as 10 after four blanks of padding.
      append(line, " %*lo", static_cast<int>(item.counted.length),
             static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(p)));
      break;
    case 22:
    case 23:
    case 24:
    case 25:
    case 26:
    case 27:
    case 37:
      line += " (";
      // The item type sets the element size: 16-bit for 22, 32-bit for 23 and 24, double for 25,
      // and a pointer for the others.
      for (std::int32_t i = 0; i < n; ++i) {
        if (item.type == 22)
          append(line, " %d", static_cast<const std::int16_t*>(p)[i]);
        else if (item.type == 23)
          append(line, " %d", static_cast<const std::int32_t*>(p)[i]);
        else if (item.type == 24)
          append(line, " %ld", static_cast<long>(static_cast<const std::int32_t*>(p)[i]));
        else if (item.type == 25)
          append(line, " %f", static_cast<const double*>(p)[i]);
        else
          append(line, " %p", static_cast<void* const*>(p)[i]);
      }
      line += ")";
      break;
    case 28: {
      line += " (";
      const auto* list = static_cast<const argument_item*>(p);
      for (std::int32_t i = 0; i < n; ++i) {
        append(line, " (type=%d tag=%d rc=%ld data=", list[i].type, list[i].key,
               static_cast<long>(list[i].spare));
        // Calls itself for each element, so lists inside lists are written out in nested brackets.
        show_item(line, list[i]);
        line += ")";
      }
      line += ")";
      break;
    }
    case 50:
      // The cast through an unsigned 32-bit type keeps a negative value at eight digits: -1 prints
      // as ffffffff.
      append(line, " %lx", static_cast<unsigned long>(static_cast<std::uint32_t>(item.value)));
      break;
    default:
      // An unknown type leaves this text in the line and the dump goes on.
      line += "FATAL ERROR: Unknown XOB data type in ShowItem";
      break;
  }
}

// The format must take exactly one int.
void dump_line(const char* format, std::int32_t value) {
  char line[128];
  int n = std::snprintf(line, sizeof line, format, value);
  host::xpsnlog(LOG, line, n);
}

// Writes a text after a label, expanded through the string manager (at most
// 32 characters), or the handle's value without one; no line end.
status_t dump_text(void* manager, const char* label, text_handle h) {
  host::xpsn(LOG, label, static_cast<std::int32_t>(std::strlen(label)));
  // A null handle leaves just the label on the line and is not an error.
  if (h == nullptr) return ST_OK;
  if (manager == nullptr) {
    char number[32];
    int n =
        std::snprintf(number, sizeof number, "%ld", static_cast<long>(reinterpret_cast<std::intptr_t>(h)));
    return host::xpsn(LOG, number, n);
  }
  char text[DUMP_TEXT];
  argument_item get[2] = {make_address_item(KEY_HANDLE, ITEM_TEXT_HANDLE, const_cast<text_handle_data*>(h)),
                          make_text_item(KEY_TEXT_OUT, text, DUMP_TEXT)};
  if (status_t st = wobmth(manager, nullptr, OM_STRING_GET, 2, get); st_failed(st)) return st;
  // The length that comes back is limited to the buffer, and the text is written by count, not up
  // to a NUL.
  std::int32_t n = get[1].counted.length < DUMP_TEXT ? get[1].counted.length : DUMP_TEXT;
  return host::xpsn(LOG, text, n);
}

status_t dump(datatree_block* b) {
  static const char title[] = "Dump of QIS Tree Data Object (class qis.datatree):";
  host::xpsnlog(LOG, title, static_cast<std::int32_t>(sizeof title - 1));
  void* manager = qisgsm();
  status_t st = dump_text(manager, " Name: ", b->super.name);
  if (!st_failed(st)) st = dump_text(manager, " Label: ", b->super.label);
  // The line is ended even if the name or label failed, so that what was written does not run into
  // later output.
  host::xpoflsh(LOG);
  if (st_failed(st)) return st;
  dump_line(" Number of nodes: %d", b->tree.node_count);
  dump_line(" Level of most recently added node: %d", b->tree.current_level);
  dump_line(" Number of slots in levels array: %d", b->tree.level_slots);
  dump_line(" Number of nodes in a chunk: %d", b->tree.nodes_per_chunk);
  dump_line(" Progress state: %d", b->super.progress);
  static const char contents[] = " Contents:";
  host::xpsnlog(LOG, contents, static_cast<std::int32_t>(sizeof contents - 1));
  return walk(b->tree.root, [&](tree_node* node, std::int32_t level) {
    // One dot per level shows the depth: a node at level 3 starts with three dots.
    std::string line(static_cast<std::size_t>(level), '.');
    if (node->items != nullptr) show_item(line, *node->items);
    host::xpsn(LOG, line.data(), static_cast<std::int32_t>(line.size()));
    return host::xpoflsh(LOG);
  });
}

status_t tree_dump(void* object, const method_context* context, std::int32_t, std::int32_t, argument_item*) {
  datatree_block* b = tree_of(object, context);
  host::xpselec(LOG, -1);
  // The status is held until the second xpselec call has run, so a dump that stops early still
  // reaches it.
  status_t st = dump(b);
  host::xpselec(LOG, 0);
  return st;
}

// Offsets count from the start of the whole block, so FIELD adds the place of the tree fields to
// that of the member. Both attributes are read-only, as tree_put maintains them.
const attribute_row attributes[] = {
#define FIELD(member) \
  static_cast<std::int32_t>(offsetof(datatree_block, tree) + offsetof(tree_fields, member))
    {.keyword_id = KEY_NODE_COUNT,
     .block_offset = FIELD(node_count),
     .access = ATTRIBUTE_READ_ONLY,
     .type = ITEM_INT},
    {.keyword_id = KEY_ROOT_NODE,
     .block_offset = FIELD(root),
     .access = ATTRIBUTE_READ_ONLY,
     .type = ITEM_REFERENCE},
#undef FIELD
};

const method_declaration_row methods[] = {
    {.method_id = OM_TEST},          {.method_id = OM_NEW},           {.method_id = OM_DELETE},
    {.method_id = OM_INIT},          {.method_id = OM_TERM},          {.method_id = OM_PUT},
    {.method_id = OM_INIT_TRANSFER}, {.method_id = OM_TERM_TRANSFER}, {.method_id = OM_DUMP},
    {.method_id = OM_START_SOURCE},  {.method_id = OM_PERSIST_DATA}};

// The ids match those declared in methods above, so a new method needs a row in both tables.
// OM_TEST and OM_NEW are class methods because they run on the class object.
const method_to_bind bindings[] = {
    {OM_TEST, &tree_test, BIND_CLASS_METHOD},
    {OM_NEW, &tree_new, BIND_CLASS_METHOD},
    {OM_DELETE, &tree_delete, BIND_INSTANCE_METHOD},
    {OM_INIT, &tree_init, BIND_INSTANCE_METHOD},
    {OM_TERM, &tree_term, BIND_INSTANCE_METHOD},
    {OM_PUT, &tree_put, BIND_INSTANCE_METHOD},
    {OM_INIT_TRANSFER, &tree_init_transfer, BIND_INSTANCE_METHOD},
    {OM_TERM_TRANSFER, &tree_term_transfer, BIND_INSTANCE_METHOD},
    {OM_DUMP, &tree_dump, BIND_INSTANCE_METHOD},
    {OM_START_SOURCE, &tree_start_source, BIND_INSTANCE_METHOD},
    {OM_PERSIST_DATA, &tree_persist_data, BIND_INSTANCE_METHOD},
};

}  // namespace

// Gives callers outside this namespace a status instead of a bool. A null table is passed on, as
// tree_start_source also does for a copy without one.
status_t rebuild_tree(void* object, tag_stream* stream, string_table_record* table) {
  if (object == nullptr || stream == nullptr) return ST_RESTORE_FAILED;
  return rebuild(object, stream, table) ? ST_OK : ST_RESTORE_FAILED;
}

// The block size covers the whole datatree_block, including the base and super parts, not just the
// tree fields.
status_t qisdtrl(class_request* request) {
  class_definition d{};
  d.declaration = find_declaration("QIS", "DATATREE");
  d.methods = methods;
  d.attributes = attributes;
  d.module_block_size = static_cast<std::int32_t>(sizeof(datatree_block));
  d.bindings = bindings;
  return define_class(request, d);
}

}  // namespace qis
