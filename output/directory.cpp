// Path nodes (make, delete, print, climb, compare) and QIS.DIRECTORY, the
// cursor over a step's results tree that announces every node it adds or
// closes to the session's server.
//
// Text form of a path (qisforp): the visible nodes from the root along the
// child links, joined by the separator; an element is <text> (a node's text
// id, when asked), a label quoted with '...' (mode 1), or the name, written
// 'name'n when it is not a plain name; "#n" follows when the node has an
// occurrence number.
#include "output/directory.h"

#include <atomic>
#include <cstring>
#include <string>
#include <string_view>

#include "host/ids.h"
#include "host/kernel_text.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/status.h"
#include "host/supervisor_messages.h"
#include "host/types.h"
#include "output/router.h"
#include "output/server.h"
#include "runtime/class_definition.h"
#include "runtime/methods.h"
#include "runtime/support/dispatch.h"
#include "runtime/support/text.h"
#include "runtime/text_service.h"
#include "runtime/unique_names.h"

namespace qis {

namespace {

constexpr std::int32_t MESSAGE_SET = 580;
constexpr std::int32_t RENAMED_OUTPUT_NOTE = 320;

// Select and exclude lists may name some outputs of a host procedure by a
// second name. Sorted case-blind: procedures by name, outputs by name.
const rename_output_row describe_outputs[] = {
    {{"Moments", 8}, "Basic", 6},
    {{"Summary", 8}, "Statistics", 11},
};
const rename_output_row tally_outputs[] = {
    {{"Counts", 7}, "Frequencies", 12},
};
const rename_procedure_row rename_rows[] = {
    {{"DESCRIBE", 9}, describe_outputs, 2},
    {{"TALLY", 6}, tally_outputs, 1},
};

// Sequence numbers of the nodes the directories of this module make.
std::atomic<std::int32_t> node_sequence{0};

bool is_letter(std::uint8_t c) {
  const std::uint8_t* classes =
      v_global_gcb_anchor != nullptr ? v_global_gcb_anchor->character_class : nullptr;
  if (classes != nullptr) return (classes[c] & (CC_UPPER | CC_LOWER)) != 0;
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_digit(std::uint8_t c) {
  const std::uint8_t* classes =
      v_global_gcb_anchor != nullptr ? v_global_gcb_anchor->character_class : nullptr;
  if (classes != nullptr) return (classes[c] & CC_DIGIT) != 0;
  return c >= '0' && c <= '9';
}

void delete_object(void* object) {
  if (object == nullptr) return;
  const auto* header = static_cast<object_header*>(object);
  call_cell(header->cls->cells[CELL_DELETE], object, OM_DELETE, 0, nullptr);
}

// Tells the server of a node (a negative id: the server's own handling of
// the event as well as its broadcast). A server that takes no node events
// has nothing to be told.
status_t announce(void* server, std::int32_t id, path_node* node) {
  argument_item item = make_address_item(0, ITEM_ADDRESS, node);
  // The output server passes the event on to its destinations; any other
  // object standing in for it is only told.
  status_t st = is_output_server(server) ? qissm(server, id, 1, &item, nullptr)
                                         : wobmth(server, nullptr, id < 0 ? -id : id, 1, &item);
  return st == ST_NO_SUCH_METHOD ? ST_OK : st;
}

// One element of the text form of a path.
std::string element_of(const path_node* n, std::int32_t mode, std::int32_t use_texts, void* manager) {
  std::string out;
  if (use_texts != 0 && manager != nullptr && n->text_id != nullptr) {
    const char* t = nullptr;
    std::int32_t length = 0;
    qisgstr(manager, n->text_id, &t, &length);
    out = "<";
    if (t != nullptr && length > 0) out.append(t, static_cast<std::size_t>(length));
    out += ">";
  } else if (mode == 1 && n->label_length > 0) {
    // Room for every character doubled and the two quotes.
    std::string buffer(n->label(), static_cast<std::size_t>(n->label_length));
    buffer.resize(static_cast<std::size_t>(n->label_length) * 2 + 2);
    std::int32_t q = quote_me(buffer.data(), n->label_length, 2, static_cast<std::int32_t>(buffer.size()));
    buffer.resize(q < 0 ? static_cast<std::size_t>(n->label_length) : static_cast<std::size_t>(q));
    out = buffer;
  } else if (n->quoting == 1) {
    std::string buffer(n->name(), static_cast<std::size_t>(n->name_length));
    buffer.resize(static_cast<std::size_t>(n->name_length) * 2 + 3);
    std::int32_t q = quote_me(buffer.data(), n->name_length, 3, static_cast<std::int32_t>(buffer.size()));
    buffer.resize(q < 0 ? static_cast<std::size_t>(n->name_length) : static_cast<std::size_t>(q));
    out = buffer;
  } else {
    out.assign(n->name(), static_cast<std::size_t>(n->name_length));
  }
  if (n->occurrence != 0) out += "#" + std::to_string(n->occurrence);
  return out;
}

// The next node up that is not hidden, or null.
const path_node* visible_parent(const path_node* n) {
  const path_node* p = n->parent;
  while (p != nullptr && (p->flags & NODE_HIDDEN) != 0) p = p->parent;
  return p;
}

bool texts_equal(const char* a, std::int32_t a_length, const char* b, std::int32_t b_length) {
  return a_length == b_length && kiv::wzsteqn(a, a_length, b, b_length) == 1;
}

// Pairwise walk up both paths. Answers 1 when every pair matched until
// either side ended (the shorter path names the end of the longer), -1 on a
// mismatch. With an alternative name, the first pair compares a's name with
// it in place of b's name.
std::int32_t walk(const path_node* a, const path_node* b, bool occurrences, const char* alternative,
                  std::int32_t alternative_length) {
  bool first = true;
  for (;;) {
    if (a == nullptr || b == nullptr) return 1;
    if (occurrences && a->number != b->number) return -1;
    bool match;
    if (first && alternative != nullptr) {
      match = texts_equal(a->name(), a->name_length, alternative, alternative_length);
    } else {
      match = texts_equal(a->name(), a->name_length, b->name(), b->name_length) ||
              (a->label_length > 0 && texts_equal(a->label(), a->label_length, b->label(), b->label_length));
    }
    if (!match) return -1;
    first = false;
    a = visible_parent(a);
    b = visible_parent(b);
  }
}

}  // namespace

std::span<const rename_procedure_row> rename_table() { return rename_rows; }

bool plain_name(const char* text, std::int32_t length) {
  if (text == nullptr || length <= 0) return false;
  auto c0 = static_cast<std::uint8_t>(text[0]);
  if (!is_letter(c0) && c0 != '_') return false;
  for (std::int32_t i = 1; i < length; ++i) {
    auto c = static_cast<std::uint8_t>(text[i]);
    if (!is_letter(c) && !is_digit(c) && c != '_') return false;
  }
  return true;
}

extern "C" {

status_t qisaddp(path_node** cell, host_pool* pool, std::int32_t number, const char* name,
                 std::int32_t name_length, std::uint32_t word_a, const char* label, std::int32_t label_length,
                 std::uint32_t word_b, std::uint32_t flags) {
  if (cell == nullptr || pool == nullptr) return ST_BAD_ITEM;
  if (name == nullptr || name_length < 0) name_length = 0;
  if (label == nullptr || label_length < 0) label_length = 0;
  status_t st = ST_OK;
  // Room for the name as given: a caller may reuse the node for a name of
  // that length (document paths hand over blank-padded names).
  const std::int32_t room = name_length;
  if (name_length > 0) {
    name_length = kiv::wzstrip(name, name_length);
    if (name_length == 0) return ST_BAD_NAME;
    if (name_length > NODE_NAME_MAX) st = ST_BAD_NAME;  // made all the same: the caller decides
  }
  const std::uint32_t size = static_cast<std::uint32_t>(sizeof(path_node)) +
                             static_cast<std::uint32_t>(room) + static_cast<std::uint32_t>(label_length) + 2;
  auto* n = static_cast<path_node*>(pool->allocate(pool, size, POOL_ZERO_FILL));
  if (n == nullptr) return ST_NO_MEMORY;
  n->pool = pool;
  n->word_a = word_a;
  n->word_b = word_b;
  n->number = number;
  host::wzdttme(&n->date_time);

  path_node* parent = *cell;
  flags &= ~(NODE_LABELLED | NODE_NUMBERED);
  if (label_length > 0 || word_b != 0)
    flags |= NODE_LABELLED;
  else if (parent != nullptr)
    flags |= parent->flags & NODE_LABELLED;
  if (number != 0)
    flags |= NODE_NUMBERED;
  else if (parent != nullptr)
    flags |= parent->flags & NODE_NUMBERED;
  n->flags = flags;

  if (name_length > 0) std::memcpy(n->name(), name, static_cast<std::size_t>(name_length));
  n->name_length = name_length;
  n->quoting = name_length > 0 && !plain_name(name, name_length) ? 1 : 0;
  n->label_length = label_length;
  if (label_length > 0) std::memcpy(n->label(), label, static_cast<std::size_t>(label_length));

  n->parent = parent;
  if (parent == nullptr) {
    n->root = n;
    n->depth = 1;
  } else {
    if ((flags & NODE_SUB_OUTPUT) == 0) parent->child = (flags & NODE_LEAF) != 0 ? nullptr : n;
    if ((flags & (NODE_SUB_OUTPUT | NODE_LEAF)) != 0) ++parent->holds;
    n->root = parent->root;
    n->depth = static_cast<std::int16_t>(parent->depth + 1);
  }
  *cell = n;
  return st;
}

namespace {

// Frees a node, then lets go of the parent a leaf or a held folder kept:
// a closed folder whose last holder this was goes too, and so on upward.
std::int32_t free_node(path_node* n) {
  std::int32_t first = 0;
  for (;;) {
    path_node* up = n->parent;
    const bool held_parent = up != nullptr && ((n->flags & (NODE_SUB_OUTPUT | NODE_LEAF)) != 0 || n->closed != 0);
    std::int32_t r = n->pool->release(n->pool, n, 0, 4);
    if (r != 0 && first == 0) first = r;
    if (!held_parent || --up->holds > 0 || up->closed == 0) return first;
    n = up;
  }
}

}  // namespace

status_t qisdelp(path_node** cell, void* server) {
  if (cell == nullptr || *cell == nullptr) return ST_OK;
  path_node* top = *cell;
  // The innermost node of the current path below top goes first.
  path_node* n = top;
  while (n->child != nullptr) n = n->child;
  status_t st = ST_OK;
  for (;;) {
    path_node* up = n->parent;
    const bool last = n == top;
    if (n->closed == 0) {
      if (server != nullptr) announce(server, -OM_NODE_CLOSED, n);
      // Only a node its parent links to is unlinked. A leaf or sub-output
      // never is its parent's child.
      if ((n->flags & (NODE_SUB_OUTPUT | NODE_LEAF)) == 0 && up != nullptr && up->child == n)
        up->child = nullptr;
      delete_object(n->attached);
      n->attached = nullptr;
      if (n->holds > 0) {
        // An output below is still open: the folder stays, closed, until
        // its last leaf goes; it holds its own parent meanwhile.
        n->closed = 1;
        n->child = nullptr;
        if (up != nullptr) ++up->holds;
      } else {
        std::int32_t r = free_node(n);
        if (r != 0 && st == ST_OK) st = static_cast<status_t>(r);
      }
    }
    if (last) break;
    n = up;
  }
  *cell = nullptr;
  return st;
}

status_t qisforp(path_node* node, host_pool* pool, std::int32_t mode, char separator, std::int32_t use_texts,
                 void* manager, char** text_out, std::int32_t* length_out) {
  if (text_out != nullptr) *text_out = nullptr;
  if (length_out != nullptr) *length_out = 0;
  if (pool == nullptr || text_out == nullptr || length_out == nullptr) return ST_BAD_ITEM;
  std::string text;
  if (mode == 2) text += separator;
  bool any = false;
  for (const path_node* n = node != nullptr ? node->root : nullptr; n != nullptr; n = n->child) {
    if ((n->flags & NODE_HIDDEN) != 0) continue;
    if (any) text += separator;
    text += element_of(n, mode, use_texts, manager);
    any = true;
  }
  // Measured first: the block is exactly the text and its NUL.
  auto* block =
      static_cast<char*>(pool->allocate(pool, static_cast<std::uint32_t>(text.size() + 1), POOL_ZERO_FILL));
  if (block == nullptr) return ST_NO_MEMORY;
  std::memcpy(block, text.data(), text.size());
  *text_out = block;
  *length_out = static_cast<std::int32_t>(text.size());
  return ST_OK;
}

path_node* qisparp(path_node* node) {
  if (node == nullptr) return nullptr;
  return const_cast<path_node*>(visible_parent(node));
}

std::int32_t lookup(const char* key, std::int32_t key_length, const void* table, std::int32_t rows,
                    std::int32_t row_size) {
  if (key == nullptr || key_length < 0 || table == nullptr || rows <= 0 || row_size < 1) return -1;
  std::int32_t low = 0, high = rows - 1;
  while (low <= high) {
    const std::int32_t mid = low + (high - low) / 2;
    const auto* row = reinterpret_cast<const lookup_row*>(static_cast<const char*>(table) +
                                                          static_cast<std::size_t>(mid) * row_size);
    const std::int32_t n = key_length + 1 < row->length ? key_length + 1 : row->length;
    const std::int32_t c = kiv::wzstcmn(key, n, row->name, n);
    if (c == 0) return mid;
    if (c > 0)
      low = mid + 1;
    else
      high = mid - 1;
  }
  return -1;
}

std::int32_t qiseqp(path_node* a, path_node* b, std::int32_t occurrences, const void* step_name,
                    std::int32_t note) {
  if (a == nullptr || b == nullptr) return 0;
  const bool counted = occurrences != 0;
  std::int32_t r = walk(a, b, counted, nullptr, 0);
  if (r >= 0) return r;
  if (step_name == nullptr) return 0;

  // The step name: a 16-bit length, then the characters.
  std::uint16_t step_length = 0;
  std::memcpy(&step_length, step_name, sizeof step_length);
  const char* step = static_cast<const char*>(step_name) + sizeof step_length;
  char key[64];
  if (step_length >= sizeof key) return 0;
  std::memcpy(key, step, step_length);
  key[step_length] = '\0';
  const auto table = rename_table();
  const std::int32_t p = lookup(key, step_length, table.data(), static_cast<std::int32_t>(table.size()),
                                sizeof(rename_procedure_row));
  if (p < 0) return 0;
  const rename_procedure_row& procedure = table[static_cast<std::size_t>(p)];
  const std::int32_t o =
      lookup(b->name(), b->name_length, procedure.outputs, procedure.output_count, sizeof(rename_output_row));
  if (o < 0) return 0;
  const rename_output_row& output = procedure.outputs[o];
  r = walk(a, b, counted, output.alternative, output.alternative_length - 1);
  if (r != 1) return 0;
  if (note != 0) {
    std::string text(step, step_length);
    text += ": ";
    text.append(output.alternative, static_cast<std::size_t>(output.alternative_length - 1));
    text += " = ";
    text.append(output.output.name, static_cast<std::size_t>(output.output.length - 1));
    host::xpmlog(MESSAGE_SET, RENAMED_OUTPUT_NOTE, static_cast<std::int32_t>(text.size()), text.data());
  }
  return 1;
}

}  // extern "C"

// ---- QIS.DIRECTORY ----

namespace {

directory_block* block_of(void* object, const method_context* context) {
  return module_block<directory_block>(object, context);
}

// OM_NEW: item 0 receives the directory; KEY_ADDRESS names the owner's
// current-node cell, KEY_STRING_MANAGER the string manager.
status_t dir_new(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                 argument_item* items) {
  if (count < 1 || items == nullptr) return too_few_items(object, id);
  status_t st = parent_new(context, object, count, items);
  if (st_failed(st)) return st;
  directory_block* b = block_of(items[0].address, context);
  for (std::int32_t i = 1; i < count; ++i) {
    switch (items[i].key) {
      case KEY_ADDRESS:
        b->current_cell = static_cast<path_node**>(items[i].address);
        break;
      case KEY_STRING_MANAGER:
        b->string_manager = items[i].address;
        break;
      case KEY_POOL:
        b->pool = static_cast<host_pool*>(items[i].address);
        break;
      default:
        break;
    }
  }
  if (b->current_cell == nullptr) b->current_cell = &b->own_cell;
  if (b->pool == nullptr) b->pool = v_global_gcb_anchor->default_pool;
  return st;
}

struct add_request {
  std::string name;
  bool has_name = false;
  std::string label;
  argument_item* node_item = nullptr;
  path_node* parent = nullptr;
  std::int16_t kind = 1;
  std::int32_t length = 0;
  double date_time = 0;
  bool dated = false;
  text_handle node_text = nullptr;
  void* scalar = nullptr;
  std::int32_t doc_copy = 0;
  std::uint32_t flags = 0;
  bool contents = true;
};

// A text item: counted text, or a text handle (raw text when raw, else the
// expanded text).
status_t text_of(void* manager, const argument_item& item, bool raw, std::string* out) {
  if (item.type == ITEM_TEXT_HANDLE) {
    if (manager == nullptr) manager = qisgsm();
    if (manager == nullptr) return ST_BAD_ITEM;
    if (raw) {
      argument_item get[2] = {make_address_item(0, ITEM_TEXT_HANDLE, item.address),
                              make_text_item(KEY_HANDLE_IN_PLACE, nullptr, 0)};
      status_t st = wobmth(manager, nullptr, OM_STRING_GET_RAW, 2, get);
      if (st_failed(st)) return st;
      if (get[1].counted.address != nullptr)
        out->assign(static_cast<const char*>(get[1].counted.address), get[1].counted.length);
      return ST_OK;
    }
    const char* t = nullptr;
    std::int32_t n = 0;
    status_t st = qisgstr(manager, static_cast<text_handle>(item.address), &t, &n);
    if (st_failed(st)) return st;
    if (t != nullptr && n > 0) out->assign(t, static_cast<std::size_t>(n));
    return ST_OK;
  }
  if (item.counted.address != nullptr)
    out->assign(static_cast<const char*>(item.counted.address), item.counted.length);
  return ST_OK;
}

status_t read_add_items(directory_block* b, std::int32_t count, argument_item* items, add_request* r) {
  for (std::int32_t i = 0; i < count; ++i) {
    argument_item& it = items[i];
    const std::int32_t bit = it.boolean.bit;
    switch (it.key) {
      case KEY_NAME:
        if (status_t st = text_of(b->string_manager, it, true, &r->name); st_failed(st)) return st;
        if (it.type == ITEM_TEXT_HANDLE && r->name.size() > static_cast<std::size_t>(NODE_NAME_MAX))
          r->name.resize(NODE_NAME_MAX);
        r->has_name = true;
        break;
      case KEY_LABEL:
        if (status_t st = text_of(b->string_manager, it, false, &r->label); st_failed(st)) return st;
        break;
      case KEY_NODE:
        r->node_item = &it;
        break;
      case KEY_PARENT:
        r->parent = static_cast<path_node*>(it.address);
        break;
      case KEY_TYPE:
        r->kind = static_cast<std::int16_t>(it.value);
        break;
      case KEY_LENGTH:
        r->length = it.value;
        break;
      case KEY_VALUE:
        r->date_time = it.real, r->dated = true;
        break;
      case KEY_NODE_TEXT:
        r->node_text = static_cast<text_handle>(it.address);
        break;
      case KEY_SCALAR:
        r->scalar = it.address;
        break;
      case KEY_DOC_COPY:
        r->doc_copy = bit;
        break;
      case KEY_LEAF:
        r->flags |= bit != 0 ? NODE_LEAF : 0;
        break;
      case KEY_286:
        if (it.value != 0) r->flags |= NODE_GROUP;
        if (it.value == 2) r->flags |= NODE_GROUP_2;
        break;
      case KEY_BY_END:
        r->flags |= bit != 0 ? NODE_BY_GROUP : 0;
        break;
      case KEY_292:
        if (bit == 1) r->flags |= NODE_292_ON;
        if (bit == -1) r->flags |= NODE_292_OFF;
        break;
      case KEY_295:
        r->contents = bit != 0;
        break;
      case KEY_2313:
        r->flags |= bit != 0 ? NODE_RUN_LABEL : 0;
        break;
      case KEY_SUB_OUTPUT:
        r->flags |= bit != 0 ? NODE_SUB_OUTPUT : 0;
        break;
      default:
        break;  // 294 among them: accepted, not used
    }
  }
  if (r->contents) r->flags |= NODE_CONTENTS;
  return ST_OK;
}

// OM_ADD: a node under the cursor (or, for a sub-output given KEY_NODE,
// under that node), announced to the session's server.
status_t dir_add(void* object, const method_context* context, std::int32_t, std::int32_t count,
                 argument_item* items) {
  directory_block* b = block_of(object, context);
  session_control_block* session = b->base.session;
  void* server = session != nullptr ? session->server : nullptr;
  add_request r;
  if (status_t st = read_add_items(b, count, items, &r); st_failed(st)) return st;

  path_node** cursor = b->current_cell;
  if (r.parent != nullptr && r.parent != *cursor) {
    if (r.parent->child != nullptr) {
      path_node* below = r.parent->child;
      qisdelp(&below, server);
    }
    *cursor = r.parent;
  }

  const char* name = r.has_name ? r.name.data() : nullptr;
  const auto name_length = static_cast<std::int32_t>(r.name.size());
  const auto label_length = static_cast<std::int32_t>(r.label.size());
  path_node* made = nullptr;
  status_t st;
  if ((r.flags & NODE_SUB_OUTPUT) != 0 && r.node_item != nullptr && r.node_item->address != nullptr) {
    auto* under = static_cast<path_node*>(r.node_item->address);
    path_node* cell = under;
    st = qisaddp(&cell, b->pool, 0, name, name_length, 0, r.label.data(), label_length, 0, r.flags);
    if (cell != under) made = cell;
  } else {
    path_node* cell = *cursor;
    st = qisaddp(&cell, b->pool, 0, name, name_length, 0, r.label.data(), label_length, 0, r.flags);
    if (cell != *cursor) {
      made = cell;
      if ((r.flags & (NODE_LEAF | NODE_SUB_OUTPUT)) == 0) *cursor = made;
    }
  }
  if (made == nullptr) return st;

  made->kind = r.kind;
  if (r.node_text != nullptr) {
    void* manager = b->string_manager != nullptr ? b->string_manager : qisgsm();
    const char* t = nullptr;
    std::int32_t n = 0;
    qisgstr(manager, r.node_text, &t, &n);
    text_handle h = t != nullptr ? qisstxt(manager, t, n) : nullptr;
    // Normalised only: an empty scope that records nothing.
    void* scope = nullptr;
    if (h != nullptr) qisuniq(manager, nullptr, &scope, &h, 32, 0, -1);
    release_scope(&scope);
    if (h == nullptr) {
      if (!st_failed(st)) st = ST_BAD_NAME;
    } else {
      made->text_id = h;
    }
  }
  made->attached = r.scalar;
  if (r.dated) {
    made->date_time = r.date_time;
    made->flags |= NODE_DATED;
  } else {
    made->length = r.length;
  }
  made->sequence = node_sequence.fetch_add(1) + 1;
  made->doc_copy = r.doc_copy;
  if (server != nullptr) {
    status_t told = announce(server, OM_NODE_ADDED, made);
    if (st_failed(told)) st = told;
  }
  if (r.node_item != nullptr) *r.node_item = make_address_item(KEY_NODE, ITEM_ADDRESS, made);
  return st;
}

// OM_DELETE: item 0's node, else the cursor. Deleting the root deletes the
// directory too.
status_t dir_delete(void* object, const method_context* context, std::int32_t, std::int32_t count,
                    argument_item* items) {
  directory_block* b = block_of(object, context);
  session_control_block* session = b->base.session;
  void* server = session != nullptr ? session->server : nullptr;
  path_node** cursor = b->current_cell != nullptr ? b->current_cell : &b->own_cell;
  path_node* node = count >= 1 && items != nullptr && items[0].address != nullptr
                        ? static_cast<path_node*>(items[0].address)
                        : *cursor;
  if (node != nullptr) {
    // A folder on the current path takes the cursor back to its parent.
    // The cursor never moves for a node off that path (a leaf, a
    // sub-output): it would be left on a node that is then freed.
    bool on_path = false;
    for (const path_node* n = *cursor; n != nullptr && !on_path; n = n->parent) on_path = n == node;
    if ((node->flags & NODE_LEAF) == 0 && on_path) *cursor = node->parent;
    qisdelp(&node, server);
  }
  if (*cursor != nullptr) return ST_OK;
  return call_cell(context->parent->cells[CELL_DELETE], object, OM_DELETE, 0, nullptr);
}

const method_declaration_row methods[] = {
    {.method_id = OM_NEW}, {.method_id = OM_ADD}, {.method_id = OM_DELETE}};
const method_to_bind bindings[] = {{OM_NEW, &dir_new, BIND_CLASS_METHOD},
                                   {OM_ADD, &dir_add, BIND_INSTANCE_METHOD},
                                   {OM_DELETE, &dir_delete, BIND_INSTANCE_METHOD}};

}  // namespace

status_t add_step_node(void* directory, std::int32_t count, argument_item* items) {
  argument_item* node = nullptr;
  for (std::int32_t i = 0; i < count && node == nullptr; ++i)
    if (items[i].key == KEY_NODE) node = &items[i];
  void* before = node != nullptr ? node->address : nullptr;
  const status_t st = wobmth(directory, nullptr, OM_ADD, count, items);
  if (!st_failed(st) || node == nullptr || node->address == before || st_code(st) == st_code(ST_BAD_NAME) ||
      st_code(st) == st_code(ST_NO_MEMORY))
    return st;
  host::xprrlog(0, st);
  return ST_OK;
}

status_t qisdir(class_request* request) {
  class_definition d{};
  d.declaration = find_declaration("QIS", "DIRECTORY");
  d.methods = methods;
  d.module_block_size = sizeof(directory_block);
  d.bindings = bindings;
  return define_class(request, d);
}

}  // namespace qis
