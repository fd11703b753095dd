// Results-tree maintenance: the results window renames and deletes nodes
// of the results store and asks what a node holds (OM_RENAME_NODE,
// OM_DELETE_NODE, OM_QUERY_LINK). Paths name node directories from the
// store root with '\' and generations as NAME#n ("Print#1\Table#2").
//
// Everything read back from the store is bounded before it is used: the
// store is a file a user can damage.
#include "output/results_tree.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "host/ids.h"
#include "host/item_store_records.h"
#include "host/item_store_services.h"
#include "host/status.h"
#include "host/supervisor_messages.h"
#include "output/results_store.h"
#include "runtime/methods.h"
#include "runtime/support/bytes.h"
#include "runtime/support/dispatch.h"

namespace qis {

namespace {

constexpr std::uint32_t KIND_DIRECTORY = 4, KIND_ITEM = 16;
constexpr std::uint32_t READ = 1, BY_PATH = 0x100000, UPDATE = 8;
constexpr std::int32_t NODE_OPEN = -2;

status_t logged(status_t st) {
  if (st_failed(st)) host::xprrlog(0, st);
  return st;
}

const argument_item* find(std::int32_t count, const argument_item* items, std::uint16_t key) {
  for (std::int32_t i = 0; items != nullptr && i < count; ++i)
    if (items[i].key == key) return &items[i];
  return nullptr;
}
argument_item* find(std::int32_t count, argument_item* items, std::uint16_t key) {
  return const_cast<argument_item*>(find(count, const_cast<const argument_item*>(items), key));
}

// A node directory opened by its path; closed with the object.
struct open_node {
  void* token = nullptr;
  ~open_node() {
    if (token != nullptr) host::xysclos(token, 0);
  }
};

status_t open_path(server_block* b, std::string_view path, std::uint32_t flags, open_node& n,
                   std::int32_t* words, std::int32_t* number) {
  if (path.empty() || path.size() > 4096) return ST_BAD_ARGUMENT;
  status_t st = host::xysopen(b->results->root, &n.token, path.data(), static_cast<std::int32_t>(path.size()), nullptr,
                              KIND_DIRECTORY, flags | BY_PATH, nullptr);
  if (st_failed(st)) return st;
  if (status_t r = read_node_record(n.token, words); st_failed(r)) return r;
  host::item_information_record info{};
  if (status_t i = host::xysinfo(n.token, &info, nullptr, 0, 0, 0, 0x4000); st_failed(i)) return i;
  *number = static_cast<std::int32_t>(info.generation);
  return ST_OK;
}

// The listing pages a node's range of the page table takes, and the table
// walk that drops them: inside [first, last] listing pairs (and graph
// pairs, whose "_graph_" item goes) become empty; after it every listing
// page number moves down by the pages dropped, never below 1.
status_t drop_pages(server_block* b, std::int32_t first, std::int32_t last) {
  if (first < 0 || last < first) return ST_OK;
  results_store* s = b->results;
  std::int32_t dropped = 0;
  const std::int32_t end = s->entries;
  for (std::int32_t table_number = first / PAGE_ENTRIES + 1;; ++table_number) {
    const std::int32_t base = (table_number - 1) * PAGE_ENTRIES;
    if (base >= end) break;
    std::int32_t* table = getpage(b, table_number);
    if (table == nullptr) return ST_FAIL;
    bool changed = false;
    for (std::int32_t p = std::max(base, first - first % 2); p + 1 < base + PAGE_ENTRIES && p < end; p += 2) {
      std::int32_t& a = table[p - base];
      std::int32_t& z = table[p - base + 1];
      if (a == NO_PAGE) continue;
      if (p <= last) {
        if (a == -1) {
          std::int32_t graph = z;
          host::xysdel(s->glinks, "_graph_", 7, &graph, 0);
        } else if (z > a) {
          dropped += z - a;
        }
        a = z = NO_PAGE;
        changed = true;
      } else if (a >= 0 && dropped > 0) {
        a = std::max(1, a - dropped);
        z = std::max(a, z - dropped);
        changed = true;
      }
    }
    if (!changed) continue;
    if (table == b->page_table) continue;  // the table being filled is written with the next flush
    std::int32_t number = table_number;
    std::int32_t copy[PAGE_ENTRIES];
    std::copy(table, table + PAGE_ENTRIES, copy);
    if (status_t st = write_page(b, copy, &number, UPDATE); st_failed(st)) return st;
  }
  return ST_OK;
}

// Texts of an item of the node directory, bounded.
status_t item_texts(void* directory, const char* item, std::string* first, std::string* second) {
  void* t = nullptr;
  status_t st = host::xysopen(directory, &t, item, static_cast<std::int32_t>(std::strlen(item)), nullptr, KIND_ITEM,
                              READ, nullptr);
  if (st_failed(st)) return st;
  st = read_counted(t, *first);
  if (!st_failed(st) && second != nullptr && st_failed(read_counted(t, *second))) second->clear();
  host::xysclos(t, 0);
  return st;
}

// A counted text for the caller, from the pool of the KEY_TASK object.
status_t give_text(argument_item* slot, host_pool* pool, const std::string& text) {
  auto* copy = static_cast<char*>(pool->allocate(pool, text.size() + 1, 0));
  if (copy == nullptr) return ST_NO_MEMORY;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  *slot = make_text_item(slot->key, copy, static_cast<std::uint16_t>(std::min<std::size_t>(text.size(), 0xFFFF)));
  return ST_OK;
}

struct file_slot {
  std::uint16_t key;
  const char* item;
};
const file_slot file_slots[] = {{KEY_HTML_FILE, "_html_"},   {KEY_RTF_FILE, "_rtf_"},   {KEY_PSO_FILE, "_pso_"},
                                {KEY_PDF_FILE, "_pdf_"},     {KEY_PCL_FILE, "_pcl_"},   {KEY_MEASURED_FILE, "_measured_"},
                                {KEY_CSV_FILE, "_csv_"},     {KEY_XLS_FILE, "_xls_"},   {KEY_WML_FILE, "_wml_"},
                                {KEY_LATEX_FILE, "_latex_"}, {KEY_XML_FILE, "_xml_"}};

// The data set a node's "_ds_" link names: the shared item's two texts.
bool linked_data_set(void* root, void* directory, std::string& library, std::string& member) {
  host::item_information_record info{};
  if (st_failed(host::xysinfo(directory, &info, "_ds_", 4, 0, 0, 0x10)) || info.link == nullptr ||
      info.link_length == 0 || info.link_length > RESULTS_NAME_MAX)
    return false;
  const std::string target(info.link, info.link_length);
  void* t = nullptr;
  if (st_failed(host::xysopen(root, &t, target.data(), static_cast<std::int32_t>(target.size()), nullptr, KIND_ITEM,
                              READ | BY_PATH, nullptr)))
    return false;
  bool ok = !st_failed(read_counted(t, library)) && !st_failed(read_counted(t, member));
  host::xysclos(t, 0);
  return ok;
}

// Library names compare case-blind over at most 8 characters, members
// case-blind over their whole (equal) lengths: SALES is not SALES2.
bool same_data_set(std::string_view library, std::string_view member, std::string_view old_library,
                   std::string_view old_member) {
  auto blind = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
  };
  return blind(library.substr(0, 8), old_library.substr(0, 8)) && blind(member, old_member);
}

// The path (from the root, '\'-separated, generations as #n) of the first
// output node below directory whose "_ds_" link names the data set; empty
// when there is none.
std::string find_data_set_node(void* root, void* directory, const std::string& path, std::string_view library,
                               std::string_view member, int depth) {
  if (depth > 64) return {};
  std::uint8_t entry[548];
  std::string found;
  while (found.empty()) {
    status_t st = host::xysread(directory, "D", entry);
    if (st_failed(st) || st_code(st) == 0x1F8AF) break;
    if ((kiv::load_u16(entry) & 0x7f) != KIND_DIRECTORY) continue;
    const std::uint16_t n = std::min<std::uint16_t>(kiv::load_u16(entry + 2), 256);
    std::int32_t number = static_cast<std::int32_t>(kiv::load_u32(entry + 8));
    const std::string name(reinterpret_cast<const char*>(entry + 36), n);
    if (depth == 0 && name.size() > 1 && name.front() == '_' && name.back() == '_') continue;
    void* sub = nullptr;
    if (st_failed(host::xysopen(directory, &sub, name.data(), n, &number, KIND_DIRECTORY, READ, nullptr))) continue;
    const std::string sub_path = (path.empty() ? "" : path + "\\") + name + "#" + std::to_string(number);
    std::int32_t words[RESULTS_RECORD_WORDS];
    std::string l, m;
    if (!st_failed(read_node_record(sub, words)) && words[RW_TYPE] == 2 && linked_data_set(root, sub, l, m) &&
        same_data_set(l, m, library, member))
      found = sub_path;
    else
      found = find_data_set_node(root, sub, sub_path, library, member, depth + 1);
    host::xysclos(sub, 0);
  }
  host::xyspnt(directory, 0);
  return found;
}

}  // namespace

status_t server_delete_data_link(void* object, const method_context* context, std::int32_t, std::int32_t count,
                                 argument_item* items) {
  server_block* b = module_block<server_block>(object, context);
  if (b->results == nullptr) return ST_OK;
  if (count < 2 || items == nullptr) return ST_TOO_FEW_ITEMS;
  server_lock lock(b);
  if (st_failed(lock.status())) return logged(lock.status());
  const std::string library(text_of(items[0])), member(text_of(items[1]));
  // Each node that shows the data set goes; the scan starts again after
  // each deletion, as the tree changed under it.
  for (int guard = 0; guard < 100000; ++guard) {
    void* top = nullptr;
    if (status_t st = host::xysopen(b->results->root, &top, "\\", 1, nullptr, KIND_DIRECTORY, READ, nullptr);
        st_failed(st))
      return logged(st);
    const std::string path = find_data_set_node(b->results->root, top, "", library, member, 0);
    host::xysclos(top, 0);
    if (path.empty()) break;
    argument_item del[2] = {make_text_item(0, path.data(), static_cast<std::uint16_t>(path.size())),
                            make_int_item(KEY_CLEAR, 1)};
    if (status_t st = wobmth(object, nullptr, OM_DELETE_NODE, 2, del); st_failed(st)) return st;
  }
  // Then the shared items that name it (read through a token of their own).
  void* reader = nullptr;
  if (status_t st = host::xysopen(b->results->root, &reader, "_dslinks_", 9, nullptr, KIND_DIRECTORY, READ, nullptr);
      st_failed(st))
    return logged(st);
  std::vector<std::int32_t> doomed;
  std::uint8_t entry[548];
  for (;;) {
    status_t st = host::xysread(reader, "D", entry);
    if (st_failed(st) || st_code(st) == 0x1F8AF) break;
    std::int32_t number = static_cast<std::int32_t>(kiv::load_u32(entry + 8));
    void* t = nullptr;
    if (st_failed(host::xysopen(b->results->dslinks, &t, "_ds_", 4, &number, KIND_ITEM, READ, nullptr))) continue;
    std::string l, m;
    const bool match = !st_failed(read_counted(t, l)) && !st_failed(read_counted(t, m)) &&
                       same_data_set(l, m, library, member);
    host::xysclos(t, 0);
    if (match) doomed.push_back(number);
  }
  host::xysclos(reader, 0);
  for (std::int32_t number : doomed)
    if (status_t st = host::xysdel(b->results->dslinks, "_ds_", 4, &number, 0); st_failed(st)) return logged(st);
  return ST_OK;
}

status_t query_node(server_block* b, void* directory, host_pool* pool, std::int32_t count, argument_item* items) {
  argument_item* first_page = find(count, items, KEY_440);
  argument_item* last_page = find(count, items, KEY_458);
  argument_item* type = find(count, items, KEY_TYPE);
  if (first_page != nullptr) *first_page = make_int_item(KEY_440, NO_PAGE);
  if (last_page != nullptr) *last_page = make_int_item(KEY_458, NO_PAGE);
  if (pool != nullptr)
    for (const file_slot& f : file_slots)
      if (argument_item* slot = find(count, items, f.key); slot != nullptr) {
        std::string text;
        if (!st_failed(item_texts(directory, f.item, &text, nullptr)))
          if (status_t st = give_text(slot, pool, text); st_failed(st)) return st;
      }
  std::int32_t words[RESULTS_RECORD_WORDS];
  if (status_t st = read_node_record(directory, words); st_failed(st)) return st;
  const std::int32_t first = words[RW_FIRST], last = words[RW_LAST];
  std::int32_t bits = 0;
  if (first < 0 || first >= b->results->entries) {
    if (type != nullptr) *type = make_int_item(KEY_TYPE, -1);
    return ST_OK;
  }
  const std::int32_t end = last == NODE_OPEN ? b->results->entries - 1 : std::min(last, b->results->entries - 1);
  bool have_pages = false;
  for (std::int32_t p = first - first % 2; p + 1 <= end; p += 2) {
    std::int32_t* table = getpage(b, p / PAGE_ENTRIES + 1);
    if (table == nullptr) return ST_FAIL;
    const std::int32_t a = table[p % PAGE_ENTRIES], z = table[p % PAGE_ENTRIES + 1];
    if (a == NO_PAGE) continue;
    if (a == -1) {
      bits |= 2;
    } else {
      bits |= 1;
      if (!have_pages) {
        have_pages = true;
        if (first_page != nullptr) first_page->value = a;
        if (last_page != nullptr) last_page->value = last == NODE_OPEN ? NODE_OPEN : z - 1;
      }
    }
  }
  if (type != nullptr) *type = make_int_item(KEY_TYPE, bits);
  return ST_OK;
}

status_t server_query_link(void* object, const method_context* context, std::int32_t, std::int32_t count,
                           argument_item* items) {
  server_block* b = module_block<server_block>(object, context);
  if (b->results == nullptr || count < 1 || items == nullptr || items[0].address == nullptr) return ST_OK;
  server_lock lock(b);
  if (st_failed(lock.status())) return logged(lock.status());
  const argument_item* task = find(count, items, KEY_TASK);
  host_pool* pool = task != nullptr && task->address != nullptr
                        ? static_cast<task_control_record*>(task->address)->pool
                        : nullptr;
  return logged(query_node(b, items[0].address, pool, count, items));
}

status_t server_rename_node(void* object, const method_context* context, std::int32_t, std::int32_t count,
                            argument_item* items) {
  server_block* b = module_block<server_block>(object, context);
  if (count < 1 || items == nullptr) return ST_TOO_FEW_ITEMS;
  server_lock lock(b);
  if (st_failed(lock.status())) return logged(lock.status());
  const std::string path(text_of(items[0]));
  const bool keep_name = count < 2 || items[1].key != 0 || items[1].counted.length == 0xFFFF;
  const std::string new_path = keep_name ? std::string() : std::string(text_of(items[1]));
  const argument_item* label = find(count, items, KEY_LABEL);
  std::int32_t words[RESULTS_RECORD_WORDS] = {};
  std::int32_t number = 0, new_number = 0;
  if (b->results != nullptr) {
    open_node n;
    if (status_t st = open_path(b, path, label != nullptr ? UPDATE : READ, n, words, &number); st_failed(st))
      return logged(st);
    if (label != nullptr) {
      const std::string text(text_of(*label));
      host::item_attribute_block a{};
      a.label = text.data();
      a.label_length = static_cast<std::uint32_t>(text.size());
      if (status_t st = host::xysattu(n.token, nullptr, 0, 0, 0, 8, &a); st_failed(st)) return logged(st);
    }
    host::xysclos(n.token, 0);
    n.token = nullptr;
    if (!new_path.empty()) {
      // The target is the new name in the directory the new path's parent
      // names (the store root for a top node).
      const std::size_t cut = new_path.rfind('\\');
      const std::string parent = cut == std::string::npos ? std::string("\\") : new_path.substr(0, cut);
      const std::string name = cut == std::string::npos ? new_path : new_path.substr(cut + 1);
      open_node target;
      status_t st = host::xysopen(b->results->root, &target.token, parent.data(), static_cast<std::int32_t>(parent.size()),
                                  nullptr, KIND_DIRECTORY, UPDATE | BY_PATH, nullptr);
      if (st_failed(st)) return logged(st);
      new_number = -1;
      st = host::xysmove(b->results->root, path.data(), static_cast<std::int32_t>(path.size()), 0, target.token,
                         name.data(), static_cast<std::int32_t>(name.size()), &new_number, BY_PATH);
      if (st_failed(st)) return logged(st);
      if (argument_item* out = find(count, items, KEY_NEW_NUMBER)) *out = make_int_item(KEY_NEW_NUMBER, new_number);
    }
  }
  if ((*b->base.session_flags & SESSION_RESULTS) != 0) {
    std::uint8_t bytes[RESULTS_RECORD_BYTES];
    store_record(words, bytes);
    const std::string_view name = std::string_view(new_path).substr(std::min(new_path.rfind('\\') + 1, new_path.size()));
    send_folder_change(FOLDER_RENAMED, path, number, name, new_number, b->results != nullptr ? bytes : nullptr);
  }
  return ST_OK;
}

status_t server_delete_node(void* object, const method_context* context, std::int32_t, std::int32_t count,
                            argument_item* items) {
  server_block* b = module_block<server_block>(object, context);
  if (count < 1 || items == nullptr) return ST_TOO_FEW_ITEMS;
  if (b->results == nullptr) return ST_OK;
  server_lock lock(b);
  if (st_failed(lock.status())) return logged(lock.status());
  const std::string path(text_of(items[0]));
  const argument_item* clear = find(count, items, KEY_CLEAR);
  const argument_item* keep = find(count, items, KEY_KEEP_DIRECTORY);
  std::int32_t words[RESULTS_RECORD_WORDS] = {};
  std::int32_t number = 0;
  {
    open_node n;
    if (status_t st = open_path(b, path, READ, n, words, &number); st_failed(st)) return logged(st);
  }
  if (clear == nullptr || clear->value == 0) {
    if (status_t st = drop_pages(b, words[RW_FIRST], words[RW_LAST] == NODE_OPEN ? b->results->entries - 1
                                                                                  : words[RW_LAST]);
        st_failed(st))
      return logged(st);
    if (keep != nullptr && keep->value != 0) return ST_OK;
  }
  std::int32_t gone = 0;
  if (status_t st = host::xysdel(b->results->root, path.data(), static_cast<std::int32_t>(path.size()), &gone, BY_PATH);
      st_failed(st))
    return logged(st);
  if ((*b->base.session_flags & SESSION_RESULTS) != 0) {
    std::uint8_t bytes[RESULTS_RECORD_BYTES];
    store_record(words, bytes);
    send_folder_change(FOLDER_DELETED, path, number, {}, 0, bytes);
  }
  return ST_OK;
}

}  // namespace qis
