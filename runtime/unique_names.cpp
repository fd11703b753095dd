// Unique names (OM_UNIQUE of QIS.STRING_MANAGER, and qisuniq): a proposed
// name is normalised and shortened as asked, and when an equal name (without
// regard to case) is already in the scope it takes the smallest counter not
// yet used for that name, from 2: Table, Table2, Table3.
//
// A scope is one cell owned by the caller, holding a chain of scope_nodes
// (the first carries the marker 0xFC19) or, once a search walked past 12 of
// them, a balanced tree keyed by the names' folded CRC. Different names may
// share a folded CRC: the texts are compared when the keys match, and a name
// whose key is taken by another name hangs on that node's list of names with
// the same key, so two different names never share a counter.
#include "runtime/unique_names.h"

#include <cstddef>
#include <cstring>
#include <string>

#include "host/ids.h"
#include "host/status.h"
#include "host/object_records.h"
#include "host/supervisor_tokens.h"
#include "host/types.h"
#include "runtime/support/dispatch.h"
#include "runtime/instance_lock.h"
#include "runtime/session.h"
#include "runtime/string_manager.h"
#include "runtime/support/text.h"

namespace qis {

namespace {

constexpr std::uint16_t CHAIN_MARKER = 0xFC19;
constexpr std::int32_t CHAIN_LIMIT = 12;

struct scope_node {
  kiv::tree_node links;  // left doubles as the chain link; balance as the chain marker
  text_handle name;
  std::uint32_t key;           // the name's folded CRC
  std::uint16_t next_counter;  // from 2
  std::uint16_t owned;         // 1: freed with the scope
  scope_node* same_key;        // other names with the same key
  host_pool* pool;             // where an owned node goes back to
};

// The text of a handle, expanded by its owner under the owner's lock.
std::string text_of(text_handle h) {
  if (h == nullptr) return {};
  string_manager_block* owner = h->owner;
  if (st_failed(lock_acquire(&owner->lock))) return {};
  std::string out(EXPANSION_BYTES, '\0');
  std::int32_t n = expand(h, out.data(), EXPANSION_BYTES, true, true);
  lock_release(&owner->lock);
  out.resize(static_cast<std::size_t>(n < 0 ? 0 : n));
  return out;
}

text_handle intern_literal(string_manager_block* m, const std::string& text, status_t* st) {
  if (st_failed(*st = lock_acquire(&m->lock))) return nullptr;
  auto n = static_cast<std::int32_t>(text.size());
  text_handle h = add_string(m, text.data(), n, text.data(), n, 0, 0, nullptr, 0, 0, true, st);
  lock_release(&m->lock);
  if (h == nullptr && !st_failed(*st)) *st = ST_NO_MEMORY;
  return h;
}

bool same_text(text_handle a, const std::string& b) {
  std::string t = text_of(a);
  return kiv::wzsteqn(t.data(), static_cast<std::int32_t>(t.size()), b.data(),
                      static_cast<std::int32_t>(b.size())) != 0;
}

std::int32_t compare_keys(const void* a, const void* b, std::int32_t, std::int32_t offset) {
  std::uint32_t x, y;
  std::memcpy(&x, static_cast<const char*>(a) + offset, 4);
  std::memcpy(&y, static_cast<const char*>(b) + offset, 4);
  return x < y ? -1 : x > y ? 1 : 0;
}

kiv::tree_node* tree_insert(kiv::tree_node** root, scope_node* n) {
  n->links.left = n->links.right = nullptr;
  n->links.balance = 0;
  return kiv::ztrebdf(root, &n->links, 0, offsetof(scope_node, key), &compare_keys);
}

// Finds the node whose key is n's, or inserts n; answers the node found, or n.
scope_node* search(void** scope, scope_node* n) {
  auto** root = reinterpret_cast<kiv::tree_node**>(scope);
  auto* first = static_cast<scope_node*>(*scope);
  if (first == nullptr) {
    n->links.left = n->links.right = nullptr;
    n->links.balance = static_cast<std::int16_t>(CHAIN_MARKER);
    *scope = n;
    return n;
  }
  if (static_cast<std::uint16_t>(first->links.balance) == CHAIN_MARKER) {
    std::int32_t walked = 0;
    for (scope_node* x = first; x != nullptr; x = reinterpret_cast<scope_node*>(x->links.left), ++walked)
      if (x->key == n->key) return x;
    if (walked <= CHAIN_LIMIT) {
      n->links.left = &first->links;
      n->links.right = nullptr;
      n->links.balance = static_cast<std::int16_t>(CHAIN_MARKER);
      *scope = n;
      return n;
    }
    *scope = nullptr;
    for (scope_node* x = first; x != nullptr;) {
      auto* next = reinterpret_cast<scope_node*>(x->links.left);
      tree_insert(root, x);
      x = next;
    }
  }
  return reinterpret_cast<scope_node*>(tree_insert(root, n));
}

void free_nodes(scope_node* n, bool chain) {
  while (n != nullptr) {
    for (scope_node* s = n->same_key; s != nullptr;) {
      scope_node* next = s->same_key;
      if (s->owned != 0) s->pool->release(s->pool, s, sizeof *s, 0);
      s = next;
    }
    scope_node* next = reinterpret_cast<scope_node*>(n->links.left);
    if (!chain) free_nodes(reinterpret_cast<scope_node*>(n->links.right), false);
    if (n->owned != 0) n->pool->release(n->pool, n, sizeof *n, 0);
    if (!chain) {
      free_nodes(next, false);
      return;
    }
    n = next;
  }
}

std::int32_t digits(std::uint32_t c) {
  std::int32_t d = 1;
  while (c >= 10) c /= 10, ++d;
  return d;
}

}  // namespace

void release_scope(void** scope) {
  if (scope == nullptr) return;
  auto* root = static_cast<scope_node*>(*scope);
  if (root != nullptr) free_nodes(root, static_cast<std::uint16_t>(root->links.balance) == CHAIN_MARKER);
  *scope = nullptr;
}

status_t sm_unique(void* object, const method_context* context, std::int32_t, std::int32_t count,
                   argument_item* items) {
  if (count < 1 || items == nullptr) return ST_TOO_FEW_ITEMS;
  auto** scope = static_cast<void**>(items[0].address);
  if (count == 1) {
    release_scope(scope);
    return ST_OK;
  }
  if (scope == nullptr) return ST_BAD_ARGUMENT;
  auto proposed = static_cast<text_handle>(items[1].address);
  items[1] = make_address_item(0, ITEM_TEXT_HANDLE, nullptr);
  if (proposed == nullptr) return ST_OK;
  std::int32_t maximum = 0, name_mode = -1, unique_mode = 1;
  host_pool* pool = nullptr;
  for (std::int32_t i = 2; i < count; ++i) {
    switch (items[i].key) {
      case KEY_LENGTH:
        maximum = items[i].value;
        break;
      case KEY_POOL:
        pool = static_cast<host_pool*>(items[i].address);
        break;
      case KEY_NAME_MODE:
        name_mode = items[i].value;
        break;
      case KEY_UNIQUE_MODE:
        unique_mode = items[i].value;
        break;
      default:
        break;
    }
  }
  (void)module_block<string_manager_block>(object, context);
  string_manager_block* m = proposed->owner;  // the owner of the handle does the work
  text_handle current = proposed;
  std::string name;
  bool expanded = false;
  if (name_mode != -1 || maximum > 0) {
    if (name_mode != -1) {
      name_mode = resolve_name_mode(name_mode);
      maximum = name_mode == 1 ? 8 : maximum >= 1 && maximum <= 32 ? maximum : 32;
    }
    name = text_of(current);
    expanded = true;
    if (name.empty()) {
      items[1].address = const_cast<text_handle_data*>(current);
      return ST_OK;
    }
    bool changed = false;
    if (static_cast<std::int32_t>(name.size()) > maximum)
      name.resize(static_cast<std::size_t>(maximum)), changed = true;
    if (name_mode != -1) {
      std::string before = name;
      if (name_mode != 4) name += ' ';
      host::zname(name_mode, name.data(), static_cast<std::int32_t>(name.size()));
      name.resize(
          static_cast<std::size_t>(kiv::wzstrip(name.data(), static_cast<std::int32_t>(name.size()))));
      changed = changed || name != before;
    }
    if (changed) {
      status_t st = ST_OK;
      current = intern_literal(m, name, &st);
      if (current == nullptr) return st;
    }
  } else {
    maximum = EXPANSION_BYTES;
  }
  if (unique_mode == -1) {
    items[1].address = const_cast<text_handle_data*>(current);
    return ST_OK;
  }
  host_pool* node_pool = pool != nullptr ? pool : m->pool;
  auto* node = static_cast<scope_node*>(node_pool->allocate(node_pool, sizeof(scope_node), POOL_ZERO_FILL));
  if (node == nullptr) {
    items[1].address = const_cast<text_handle_data*>(current);
    return ST_NO_MEMORY;
  }
  node->owned = pool == nullptr ? 1 : 0;
  node->pool = node_pool;
  auto drop_node = [&] {
    if (node->owned != 0) node_pool->release(node_pool, node, sizeof *node, 0);
  };
  for (;;) {
    if (!expanded) name = text_of(current), expanded = true;
    node->key = current->folded_crc;
    scope_node* found = search(scope, node);
    if (found != node) {
      // Equal keys: the same name only when the texts are equal too.
      scope_node* same = nullptr;
      for (scope_node* x = found; x != nullptr && same == nullptr; x = x->same_key)
        if (same_text(x->name, name)) same = x;
      if (same == nullptr) {
        node->links = kiv::tree_node{};
        node->same_key = found->same_key;
        found->same_key = node;
        found = node;
      } else {
        found = same;
      }
    }
    if (found == node) {
      node->name = current;
      node->next_counter = 2;
      items[1].address = const_cast<text_handle_data*>(current);
      return ST_OK;
    }
    if (unique_mode == 0) {
      drop_node();
      return ST_DUPLICATE;
    }
    // A name that cannot take its counter within the maximum, or a counter
    // that would wrap, cannot be made unique: a failure, never a duplicate
    // handed out as unique.
    std::uint32_t c = found->next_counter;
    std::int32_t d = digits(c);
    if (c >= 0xFFFF || maximum - d < 1) {
      drop_node();
      return ST_BAD_NAME;
    }
    if (static_cast<std::int32_t>(name.size()) > maximum - d)
      name.resize(static_cast<std::size_t>(maximum - d));
    name += std::to_string(c);
    found->next_counter = static_cast<std::uint16_t>(c + 1);
    status_t st = ST_OK;
    current = intern_literal(m, name, &st);
    if (current == nullptr) {
      drop_node();
      return st;
    }
  }
}

extern "C" status_t qisuniq(void* manager, host_pool* pool, void** scope, text_handle* handle,
                            std::int32_t maximum, std::int32_t name_mode, std::int32_t unique_mode) {
  if (manager == nullptr) manager = qisgsm();
  if (manager == nullptr) return ST_NO_TASK_BLOCK;
  argument_item items[6];
  std::int32_t n = 0;
  items[n++] = make_address_item(0, ITEM_ADDRESS, scope);
  if (handle != nullptr) {
    items[n++] = make_address_item(0, ITEM_TEXT_HANDLE, const_cast<text_handle_data*>(*handle));
    items[n++] = make_int_item(KEY_LENGTH, maximum);
    items[n++] = make_int_item(KEY_NAME_MODE, name_mode);
    items[n++] = make_int_item(KEY_UNIQUE_MODE, unique_mode);
    if (pool != nullptr) items[n++] = make_address_item(KEY_POOL, ITEM_ADDRESS, pool);
  }
  status_t st = wobmth(manager, nullptr, OM_UNIQUE, n, items);
  if (handle != nullptr) *handle = st_failed(st) ? nullptr : static_cast<text_handle>(items[1].address);
  return st;
}

}  // namespace qis
