// Results-tree maintenance: the results window renames and deletes nodes
// of the results store, clears or deletes the listing and asks what a node
// holds; data sets, catalog graphs and documents renamed or deleted
// elsewhere are followed in the tree. Paths name node directories from the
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
#include "host/libraries.h"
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

// Writes a changed page table back as "_page_" number; the table being
// filled is left to the next flush. write_page empties what it writes, so
// it gets a copy and the table (maybe the cached one) keeps the change.
status_t put_back(server_block* b, std::int32_t number, const std::int32_t* table) {
  if (table == b->page_table) return ST_OK;
  std::int32_t copy[PAGE_ENTRIES];
  std::copy(table, table + PAGE_ENTRIES, copy);
  return write_page(b, copy, &number, UPDATE);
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
    if (changed)
      if (status_t st = put_back(b, table_number, table); st_failed(st)) return st;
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

// The two texts of the shared item a node's link ("_ds_" or "_document_")
// points to; false when there is no link or it cannot be followed.
bool linked_texts(void* root, void* directory, std::string_view link, std::string& first, std::string& second) {
  host::item_information_record info{};
  if (st_failed(host::xysinfo(directory, &info, link.data(), static_cast<std::int32_t>(link.size()), 0, 0, 0x10)) ||
      info.link == nullptr || info.link_length == 0 || info.link_length > RESULTS_NAME_MAX)
    return false;
  const std::string target(info.link, info.link_length);
  void* t = nullptr;
  if (st_failed(host::xysopen(root, &t, target.data(), static_cast<std::int32_t>(target.size()), nullptr, KIND_ITEM,
                              READ | BY_PATH, nullptr)))
    return false;
  bool ok = !st_failed(read_counted(t, first));
  if (ok && st_failed(read_counted(t, second))) second.clear();
  host::xysclos(t, 0);
  return ok;
}

bool blind_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

// Library names compare case-blind over at most 8 characters, members
// case-blind over their whole (equal) lengths: SALES is not SALES2.
bool same_data_set(std::string_view library, std::string_view member, std::string_view old_library,
                   std::string_view old_member) {
  return blind_equal(library.substr(0, 8), old_library.substr(0, 8)) && blind_equal(member, old_member);
}

std::string_view trimmed(const char* text, std::size_t n) {
  std::string_view v(text, n);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  return v;
}

// A directory entry below a node directory: its name and number.
struct child_entry {
  std::string name;
  std::int32_t number;
};

// The node directories directly inside directory (the shared directories
// of the store root left out); the directory's reading position is reset.
std::vector<child_entry> child_directories(void* directory, bool top) {
  std::vector<child_entry> out;
  std::uint8_t entry[548];
  for (std::size_t guard = 0; guard < 1000000; ++guard) {
    status_t st = host::xysread(directory, "D", entry);
    if (st_failed(st) || st_code(st) == 0x1F8AF) break;
    if ((kiv::load_u16(entry) & 0x7f) != KIND_DIRECTORY) continue;
    const std::uint16_t n = std::min<std::uint16_t>(kiv::load_u16(entry + 2), 256);
    std::string name(reinterpret_cast<const char*>(entry + 36), n);
    if (top && name.size() > 1 && name.front() == '_' && name.back() == '_') continue;
    out.push_back({std::move(name), static_cast<std::int32_t>(kiv::load_u32(entry + 8))});
  }
  host::xyspnt(directory, 0);
  return out;
}

std::string child_path(const std::string& path, const child_entry& c) {
  return (path.empty() ? "" : path + "\\") + c.name + "#" + std::to_string(c.number);
}

// Calls visit(directory, path, record words) for every node directory
// below directory, depth first; visit answers whether to descend into it.
template <typename Visit>
void walk_nodes(void* directory, const std::string& path, Visit&& visit, int depth) {
  if (depth > 64) return;
  for (const child_entry& c : child_directories(directory, depth == 0)) {
    void* sub = nullptr;
    std::int32_t number = c.number;
    if (st_failed(host::xysopen(directory, &sub, c.name.data(), static_cast<std::int32_t>(c.name.size()), &number,
                                KIND_DIRECTORY, READ, nullptr)))
      continue;
    const std::string sub_path = child_path(path, c);
    std::int32_t words[RESULTS_RECORD_WORDS];
    if (!st_failed(read_node_record(sub, words)) && visit(sub, sub_path, words))
      walk_nodes(sub, sub_path, visit, depth + 1);
    host::xysclos(sub, 0);
  }
}

// The paths of the output nodes for which match(directory, words) holds; a
// matching directory (a group directory with its inner ones) is not
// descended, so that no path lies below another.
template <typename Match>
status_t matching_outputs(server_block* b, Match&& match, std::vector<std::string>& found) {
  void* top = nullptr;
  if (status_t st = host::xysopen(b->results->root, &top, "\\", 1, nullptr, KIND_DIRECTORY, READ, nullptr);
      st_failed(st))
    return st;
  walk_nodes(top, "", [&](void* directory, const std::string& path, const std::int32_t* words) {
    if (words[RW_TYPE] == 2 && match(directory, words)) {
      found.push_back(path);
      return false;
    }
    return true;
  }, 0);
  host::xysclos(top, 0);
  return ST_OK;
}

// Calls pair(first entry, second entry) for each pair of the page table in
// a node's range, until it answers false; ST_FAIL when a table cannot be
// loaded.
template <typename Pair>
status_t walk_range(server_block* b, const std::int32_t* words, Pair&& pair) {
  const std::int32_t first = words[RW_FIRST], last = words[RW_LAST];
  if (first < 0 || first >= b->results->entries) return ST_OK;
  const std::int32_t end = last == NODE_OPEN ? b->results->entries - 1 : std::min(last, b->results->entries - 1);
  for (std::int32_t p = first - first % 2; p + 1 <= end; p += 2) {
    std::int32_t* table = getpage(b, p / PAGE_ENTRIES + 1);
    if (table == nullptr) return ST_FAIL;
    const std::int32_t a = table[p % PAGE_ENTRIES], z = table[p % PAGE_ENTRIES + 1];
    if (a != NO_PAGE && !pair(a, z)) break;
  }
  return ST_OK;
}

// The graphs a node shows (graph pairs of its range whose item is there).
std::vector<graph_reference> node_graphs(server_block* b, const std::int32_t* words) {
  std::vector<graph_reference> out;
  walk_range(b, words, [&](std::int32_t a, std::int32_t z) {
    graph_reference g;
    if (a == -1 && !st_failed(getgraph(b, z, &g))) out.push_back(g);
    return out.size() < 10000;
  });
  return out;
}

bool graph_matches(const graph_reference& g, std::string_view library, std::string_view member,
                   const std::string* entry) {
  return same_data_set(trimmed(g.library, 8), std::string_view(g.member, std::min<std::size_t>(g.member_length, 32)),
                       library, member) &&
         (entry == nullptr || blind_equal(std::string_view(g.entry, std::min<std::size_t>(g.entry_length, 32)), *entry));
}

// The shared items of a links directory whose texts old_match accepts:
// deleted (texts empty) or rewritten with the new texts (an empty new
// text keeps the old one). Read through a token of its own.
template <typename Match>
status_t rewrite_shared(void* root, void* links, std::string_view links_name, std::string_view item,
                        std::int32_t arity, Match&& old_match, const std::vector<std::string>* texts) {
  void* reader = nullptr;
  if (status_t st = host::xysopen(root, &reader, links_name.data(), static_cast<std::int32_t>(links_name.size()),
                                  nullptr, KIND_DIRECTORY, READ, nullptr);
      st_failed(st))
    return st;
  std::vector<std::pair<std::int32_t, std::vector<std::string>>> hits;
  std::uint8_t entry[548];
  for (std::size_t guard = 0; guard < 1000000; ++guard) {
    status_t st = host::xysread(reader, "D", entry);
    if (st_failed(st) || st_code(st) == 0x1F8AF) break;
    const std::uint16_t n = std::min<std::uint16_t>(kiv::load_u16(entry + 2), 256);
    if ((kiv::load_u16(entry) & 0x7f) != KIND_ITEM || std::string_view(reinterpret_cast<char*>(entry + 36), n) != item)
      continue;
    std::int32_t number = static_cast<std::int32_t>(kiv::load_u32(entry + 8));
    void* t = nullptr;
    if (st_failed(host::xysopen(links, &t, item.data(), static_cast<std::int32_t>(item.size()), &number, KIND_ITEM,
                                READ, nullptr)))
      continue;
    std::vector<std::string> old(static_cast<std::size_t>(arity));
    bool ok = true;
    for (std::string& text : old) ok = ok && !st_failed(read_counted(t, text));
    host::xysclos(t, 0);
    if (ok && old_match(old)) hits.emplace_back(number, std::move(old));
  }
  host::xysclos(reader, 0);
  for (auto& [number, old] : hits) {
    std::int32_t n = number;
    if (texts == nullptr) {
      if (status_t st = host::xysdel(links, item.data(), static_cast<std::int32_t>(item.size()), &n, 0); st_failed(st))
        return st;
      continue;
    }
    for (std::size_t i = 0; i < old.size() && i < texts->size(); ++i)
      if (!(*texts)[i].empty()) old[i] = (*texts)[i];
    void* t = nullptr;
    status_t st = host::xysopen(links, &t, item.data(), static_cast<std::int32_t>(item.size()), &n, KIND_ITEM, UPDATE,
                                nullptr);
    if (st_failed(st)) return st;
    for (const std::string& text : old)
      if (!st_failed(st)) st = host::xyswrit(t, "*c", static_cast<std::int32_t>(text.size()), text.data());
    status_t c = host::xysclos(t, 0);
    if (st_failed(st) || st_failed(c)) return st_failed(st) ? st : c;
  }
  return ST_OK;
}

// The catalog's own spelling of a graph's entry: the entry of type
// "GRSEG   " under its upper-case name, when the catalog has one.
void checked_entry(graph_reference& g) {
  catalog_entry_block e{};
  e.name_length = std::min<std::uint16_t>(g.entry_length, 32);
  for (std::uint16_t i = 0; i < e.name_length; ++i)
    e.name[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(g.entry[i])));
  std::memcpy(e.type, "GRSEG   ", 8);
  void* handle = nullptr;
  if (st_failed(host::xhoopen(&e, &handle))) return;
  host::xhoclos(handle);
  std::memcpy(g.entry, e.name, e.name_length);
}

// The path of an open node directory from the store root ("A#1\B#2").
std::string path_of_directory(void* directory) {
  host::item_information_record info{};
  if (st_failed(host::xysinfo(directory, &info, nullptr, 0, 0, 0, 0x4)) || info.path == nullptr ||
      info.path_length > 4096)
    return {};
  std::string path(info.path, info.path_length);
  if (!path.empty() && path.front() == '\\') path.erase(0, 1);
  return path;
}

// Whether page-table position holds listing pages (not a graph, not empty).
bool holds_pages(server_block* b, std::int32_t position) {
  if (position < 0 || position >= b->results->entries) return false;
  const std::int32_t* table = getpage(b, position / PAGE_ENTRIES + 1);
  if (table == nullptr) return false;
  const std::int32_t a = table[position % PAGE_ENTRIES];
  return a != -1 && a != NO_PAGE;
}

// A folder that keeps its place after its listing went: the listing bit of
// its kinds mask and flag 0x8000 are cleared.
status_t drop_listing_bit(void* parent, const child_entry& c) {
  open_node n;
  std::int32_t number = c.number;
  status_t st = host::xysopen(parent, &n.token, c.name.data(), static_cast<std::int32_t>(c.name.size()), &number,
                              KIND_DIRECTORY, UPDATE, nullptr);
  if (st_failed(st)) return st;
  std::int32_t words[RESULTS_RECORD_WORDS];
  if (st = read_node_record(n.token, words); st_failed(st)) return st;
  words[RW_FLAGS] &= ~0x8000;
  words[RW_KINDS] &= ~static_cast<std::int32_t>(KIND_LISTING);
  return write_node_record(n.token, words);
}

// The listing walk of OM_CLEAR_LISTING (folder < 0) or OM_DELETE_LISTING
// (the listing folder number) in directory, whose path is path: nodes
// only the listing reached go, other folders lose their listing bit.
status_t drop_listing(void* server, server_block* b, void* directory, const std::string& path, std::int32_t folder,
                      int depth) {
  if (depth > 64) return ST_OK;
  std::vector<std::string> done;  // folders already kept, not to be walked again
  for (int restart = 0; restart < 100000; ++restart) {
    bool deleted = false;
    for (const child_entry& c : child_directories(directory, path.empty())) {
      const std::string sub_path = child_path(path, c);
      if (std::find(done.begin(), done.end(), sub_path) != done.end()) continue;
      std::int32_t words[RESULTS_RECORD_WORDS];
      {
        open_node sub;
        std::int32_t number = c.number;
        if (st_failed(host::xysopen(directory, &sub.token, c.name.data(), static_cast<std::int32_t>(c.name.size()),
                                    &number, KIND_DIRECTORY, READ, nullptr)) ||
            st_failed(read_node_record(sub.token, words)))
          continue;
        const std::int32_t first = words[RW_FIRST];
        if (folder < 0 && (words[RW_KINDS] & static_cast<std::int32_t>(KIND_LISTING)) == 0) continue;
        if (folder >= 0 && words[RW_LISTING] != folder) continue;
        if (first == NO_PAGE || first == NODE_OPEN || !holds_pages(b, first)) continue;
        const bool only_listing = words[RW_KINDS] == static_cast<std::int32_t>(KIND_LISTING);
        if (words[RW_TYPE] == 1 && !(folder < 0 && only_listing && words[RW_LAST] != NODE_OPEN))
          if (status_t st = drop_listing(server, b, sub.token, sub_path, folder, depth + 1); st_failed(st)) return st;
      }
      const bool output = words[RW_TYPE] == 2;
      const bool only_listing = words[RW_KINDS] == static_cast<std::int32_t>(KIND_LISTING);
      const bool graphs = (static_cast<std::uint32_t>(words[RW_FLAGS]) & RN_GRAPH_BELOW) != 0;
      if ((output && (folder >= 0 || (words[RW_KIND] & static_cast<std::int32_t>(KIND_LISTING)) != 0)) ||
          (!output && only_listing && !graphs)) {
        argument_item del[2] = {make_text_item(0, sub_path.data(), static_cast<std::uint16_t>(sub_path.size())),
                                make_int_item(KEY_CLEAR, 1)};
        if (status_t st = wobmth(server, nullptr, OM_DELETE_NODE, folder < 0 ? 2 : 1, del); st_failed(st)) return st;
        deleted = true;
        break;
      }
      if (!output)
        if (status_t st = drop_listing_bit(directory, c); st_failed(st)) return st;
      done.push_back(sub_path);
    }
    if (!deleted) break;
  }
  return ST_OK;
}

// Sets every listing pair of every page table to empty (graph pairs stay),
// writing back the tables that changed.
status_t clear_page_tables(server_block* b) {
  const std::int32_t tables = (b->results->entries + PAGE_ENTRIES - 1) / PAGE_ENTRIES;
  for (std::int32_t number = 1; number <= tables; ++number) {
    std::int32_t* table = getpage(b, number);
    if (table == nullptr) return ST_FAIL;
    bool changed = false;
    for (std::int32_t i = 0; i + 1 < PAGE_ENTRIES; i += 2)
      if (table[i] != NO_PAGE && table[i] != -1) {
        table[i] = table[i + 1] = NO_PAGE;
        changed = true;
      }
    if (changed)
      if (status_t st = put_back(b, number, table); st_failed(st)) return st;
  }
  return ST_OK;
}

// The directory a listing request works in: KEY_STORE_HANDLE on recursive
// calls, else the store root (opened here; closed by the caller).
status_t listing_directory(server_block* b, std::int32_t count, argument_item* items, void** directory,
                           std::string* path, bool* opened) {
  const argument_item* handle = find(count, items, KEY_STORE_HANDLE);
  *opened = handle == nullptr || handle->address == nullptr;
  if (!*opened) {
    *directory = handle->address;
    *path = path_of_directory(*directory);
    return ST_OK;
  }
  path->clear();
  return host::xysopen(b->results->root, directory, "\\", 1, nullptr, KIND_DIRECTORY, READ, nullptr);
}

status_t delete_nodes(void* server, const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    argument_item del[2] = {make_text_item(0, path.data(), static_cast<std::uint16_t>(path.size())),
                            make_int_item(KEY_CLEAR, 1)};
    if (status_t st = wobmth(server, nullptr, OM_DELETE_NODE, 2, del); st_failed(st)) return st;
  }
  return ST_OK;
}

// Renames each node to the name its new_name gives for its path (same
// parent), with the label when one is given.
template <typename NewName>
status_t rename_nodes(void* server, const std::vector<std::string>& paths, NewName&& new_name,
                      const argument_item* label) {
  for (const std::string& path : paths) {
    const std::size_t cut = path.rfind('\\');
    const std::string target = (cut == std::string::npos ? std::string() : path.substr(0, cut + 1)) + new_name(path);
    argument_item items[3] = {make_text_item(0, path.data(), static_cast<std::uint16_t>(path.size())),
                              make_text_item(0, target.data(), static_cast<std::uint16_t>(target.size())),
                              label != nullptr ? *label : make_int_item(KEY_NEW_NUMBER, 0)};
    if (status_t st = wobmth(server, nullptr, OM_RENAME_NODE, 3, items); st_failed(st)) return st;
  }
  return ST_OK;
}

// Whether a name would be read back as NAME#number: a generation the
// rename does not choose (its move would replace that generation).
bool reads_as_generation(std::string_view name) {
  const std::size_t mark = name.rfind('#');
  if (mark == std::string_view::npos || mark == 0) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(mark) + 1, name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// The place a rename of the node at path to new_path names: the last
// component is the new name, the part before it the directory it goes
// into (the store root for a top node). The name must be one a node
// directory can take. The directory must be there and be the node's own
// parent (a rename in place, as the window's callers make) or a results
// folder: not an output, a group directory or one of the store's shared
// directories (which hold no node record). *into is the root token or the
// one opened in parent.
status_t rename_target(server_block* b, const std::string& path, const std::string& new_path, open_node& parent,
                       void** into, std::string& name) {
  const std::size_t cut = new_path.rfind('\\');
  name = cut == std::string::npos ? new_path : new_path.substr(cut + 1);
  if (name.empty() || name.size() > 255 || reads_as_generation(name)) return ST_BAD_ARGUMENT;
  *into = b->results->root;
  if (cut == std::string::npos || cut == 0) return ST_OK;
  const std::string folder = new_path.substr(0, cut);
  const std::size_t own_cut = path.rfind('\\');
  const bool in_place = own_cut != std::string::npos && std::string_view(path).substr(0, own_cut) == folder;
  std::int32_t words[RESULTS_RECORD_WORDS] = {};
  std::int32_t number = 0;
  if (status_t st = open_path(b, folder, READ, parent, words, &number); st_failed(st))
    return parent.token != nullptr ? ST_BAD_ARGUMENT : st;  // there, but no node's directory
  if (words[RW_TYPE] != 1 && !in_place) return ST_BAD_ARGUMENT;  // an output or its group directory
  *into = parent.token;
  return ST_OK;
}

std::string item_text(std::int32_t count, const argument_item* items, std::int32_t i) {
  return i < count && items[i].type == ITEM_TEXT ? std::string(text_of(items[i])) : std::string();
}

}  // namespace

// The data-set family: OM_DELETE_DATA_LINK deletes the nodes showing the
// data set and its shared items; OM_RENAME_DATA_LINK renames the nodes
// after the new member and rewrites the shared items.
status_t server_data_link(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                          argument_item* items) {
  server_block* b = module_block<server_block>(object, context);
  server_lock lock(b, object, id);
  if (st_failed(lock.status())) return logged(lock.status());
  if (b->results == nullptr) return ST_OK;
  const bool rename = id == OM_RENAME_DATA_LINK;
  if (count < (rename ? 4 : 2) || items == nullptr) return ST_TOO_FEW_ITEMS;
  const std::string library = item_text(count, items, 0), member = item_text(count, items, 1);
  std::vector<std::string> paths;
  if (status_t st = matching_outputs(b, [&](void* d, const std::int32_t*) {
        std::string l, m;
        return linked_texts(b->results->root, d, "_ds_", l, m) && same_data_set(l, m, library, member);
      }, paths);
      st_failed(st))
    return logged(st);
  auto old_match = [&](const std::vector<std::string>& old) { return same_data_set(old[0], old[1], library, member); };
  if (!rename) {
    if (status_t st = delete_nodes(object, paths); st_failed(st)) return st;
    return logged(rewrite_shared(b->results->root, b->results->dslinks, "_dslinks_", "_ds_", 2, old_match, nullptr));
  }
  const std::vector<std::string> texts = {item_text(count, items, 2), item_text(count, items, 3)};
  if (!texts[1].empty())
    if (status_t st = rename_nodes(object, paths, [&](const std::string&) { return texts[1]; },
                                   find(count, items, KEY_LABEL));
        st_failed(st))
      return st;
  return logged(rewrite_shared(b->results->root, b->results->dslinks, "_dslinks_", "_ds_", 2, old_match, &texts));
}

// The catalog family: 2732 renames a catalog member (its graphs' shared
// items follow), 2733 an entry (nodes showing it are renamed too), 2735
// and 792 delete the nodes showing the member or entry and their items.
status_t server_catalog_link(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                             argument_item* items) {
  server_block* b = module_block<server_block>(object, context);
  server_lock lock(b, object, id);
  if (st_failed(lock.status())) return logged(lock.status());
  if (b->results == nullptr) return ST_OK;
  const bool rename = id == OM_RENAME_CATALOG_LINK || id == OM_RENAME_CATALOG_ENTRY;
  const bool by_entry = id == OM_RENAME_CATALOG_ENTRY || id == OM_DELETE_CATALOG_ENTRY;
  const std::int32_t needed = id == OM_RENAME_CATALOG_ENTRY ? 6 : rename ? 4 : by_entry ? 3 : 2;
  if (count < needed || items == nullptr) return ST_TOO_FEW_ITEMS;
  const std::string library = item_text(count, items, 0), member = item_text(count, items, 1);
  const std::string entry = item_text(count, items, id == OM_DELETE_CATALOG_ENTRY ? 2 : 4);
  const std::string* wanted_entry = by_entry ? &entry : nullptr;
  auto old_match = [&](const std::vector<std::string>& old) {
    return same_data_set(old[0], old[1], library, member) && (!by_entry || blind_equal(old[2], entry));
  };
  // The nodes showing the graphs (a catalog renamed keeps its nodes).
  std::vector<std::string> paths;
  if (id != OM_RENAME_CATALOG_LINK)
    if (status_t st = matching_outputs(b, [&](void*, const std::int32_t* words) {
          for (const graph_reference& g : node_graphs(b, words))
            if (graph_matches(g, library, member, wanted_entry)) return true;
          return false;
        }, paths);
        st_failed(st))
      return logged(st);
  if (!rename) {
    if (status_t st = delete_nodes(object, paths); st_failed(st)) return st;
    return logged(rewrite_shared(b->results->root, b->results->glinks, "_glinks_", "_graph_", 3, old_match, nullptr));
  }
  const std::vector<std::string> texts = {item_text(count, items, 2), item_text(count, items, 3),
                                          id == OM_RENAME_CATALOG_ENTRY ? item_text(count, items, 5) : ""};
  if (!texts[2].empty())
    if (status_t st = rename_nodes(object, paths, [&](const std::string&) { return texts[2]; },
                                   find(count, items, KEY_LABEL));
        st_failed(st))
      return st;
  return logged(rewrite_shared(b->results->root, b->results->glinks, "_glinks_", "_graph_", 3, old_match, &texts));
}

// The document family: 3314 deletes the nodes showing a document (texts
// byte for byte; the second only when given) and its shared items; 3312
// rewrites the shared items and, with KEY_TYPE 2 (the default), renames the
// nodes after the last component of the new second text.
status_t server_doc_link(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                         argument_item* items) {
  server_block* b = module_block<server_block>(object, context);
  server_lock lock(b, object, id);
  if (st_failed(lock.status())) return logged(lock.status());
  if (b->results == nullptr) return ST_OK;
  const bool rename = id == OM_RENAME_DOC_LINK;
  if (count < (rename ? 4 : 1) || items == nullptr) return ST_TOO_FEW_ITEMS;
  const std::string first = item_text(count, items, 0), second = item_text(count, items, 1);
  auto matches = [&](const std::string& f, const std::string& s) {
    if (rename)
      return blind_equal(f, first) && (second.empty() || std::string_view(s).substr(0, second.size()) == second);
    return f == first && (second.empty() || s == second);
  };
  const argument_item* type = find(count, items, KEY_TYPE);
  std::vector<std::string> paths;
  if (!rename || type == nullptr || type->value == 2)
    if (status_t st = matching_outputs(b, [&](void* d, const std::int32_t*) {
          std::string f, s;
          return linked_texts(b->results->root, d, "_document_", f, s) && matches(f, s);
        }, paths);
        st_failed(st))
      return logged(st);
  auto old_match = [&](const std::vector<std::string>& old) { return matches(old[0], old[1]); };
  if (!rename) {
    if (status_t st = delete_nodes(object, paths); st_failed(st)) return st;
    return logged(
        rewrite_shared(b->results->root, b->results->doclinks, "_doclinks_", "_document_", 2, old_match, nullptr));
  }
  const std::vector<std::string> texts = {item_text(count, items, 2), item_text(count, items, 3)};
  std::string name = texts[1].substr(std::min(texts[1].find_last_of("\\/") + 1, texts[1].size()));
  name = name.substr(0, name.find('#'));
  if (!name.empty())
    if (status_t st = rename_nodes(object, paths, [&](const std::string&) { return name; },
                                   find(count, items, KEY_LABEL));
        st_failed(st))
      return st;
  return logged(rewrite_shared(b->results->root, b->results->doclinks, "_doclinks_", "_document_", 2, old_match, &texts));
}

status_t server_clear_listing(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                              argument_item* items) {
  server_block* b = module_block<server_block>(object, context);
  server_lock lock(b, object, id);
  if (st_failed(lock.status())) return logged(lock.status());
  if (b->results == nullptr) return ST_OK;
  void* directory = nullptr;
  std::string path;
  bool opened = false;
  if (status_t st = listing_directory(b, count, items, &directory, &path, &opened); st_failed(st)) return logged(st);
  // The nodes are found by their ranges first; the ranges go after.
  status_t st = drop_listing(object, b, directory, path, -1, 0);
  if (opened) {
    host::xysclos(directory, 0);
    if (!st_failed(st)) st = clear_page_tables(b);
  }
  return logged(st);
}

status_t server_delete_listing(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                               argument_item* items) {
  server_block* b = module_block<server_block>(object, context);
  server_lock lock(b, object, id);
  if (st_failed(lock.status())) return logged(lock.status());
  if (b->results == nullptr) return ST_OK;
  if (count < 1 || items == nullptr) return ST_TOO_FEW_ITEMS;
  if (items[0].value < 0) return ST_BAD_ARGUMENT;
  void* directory = nullptr;
  std::string path;
  bool opened = false;
  if (status_t st = listing_directory(b, count, items, &directory, &path, &opened); st_failed(st)) return logged(st);
  status_t st = drop_listing(object, b, directory, path, items[0].value, 0);
  if (opened) host::xysclos(directory, 0);
  return logged(st);
}

status_t query_node(server_block* b, void* directory, host_pool* pool, std::int32_t count, argument_item* items) {
  argument_item* first_page = find(count, items, KEY_440);
  argument_item* last_page = find(count, items, KEY_458);
  argument_item* type = find(count, items, KEY_TYPE);
  argument_item* graph_list = pool != nullptr ? find(count, items, KEY_GRAPH_LIST) : nullptr;
  argument_item* graph_slot = pool != nullptr ? find(count, items, KEY_GRAPH_RECORD) : nullptr;
  const argument_item* check = find(count, items, KEY_CHECK_ENTRY);
  auto* caller_graph = graph_slot != nullptr ? static_cast<graph_record*>(graph_slot->address) : nullptr;
  if (first_page != nullptr) *first_page = make_int_item(KEY_440, NO_PAGE);
  if (last_page != nullptr) *last_page = make_int_item(KEY_458, NO_PAGE);
  if (caller_graph != nullptr) {
    std::memset(&caller_graph->graph, ' ', sizeof caller_graph->graph);
    caller_graph->graph.member_length = caller_graph->graph.entry_length = 0;
  }
  if (pool != nullptr) {
    // Texts of the node's own items, and of the shared items its links name.
    auto give = [&](std::uint16_t key, const std::string& text) {
      argument_item* slot = find(count, items, key);
      return slot != nullptr ? give_text(slot, pool, text) : ST_OK;
    };
    for (const file_slot& f : file_slots)
      if (find(count, items, f.key) != nullptr || (f.key == KEY_XML_FILE && find(count, items, KEY_XML_SECOND))) {
        std::string text, second;
        if (!st_failed(item_texts(directory, f.item, &text, &second))) {
          if (status_t st = give(f.key, text); st_failed(st)) return st;
          if (f.key == KEY_XML_FILE && !second.empty())
            if (status_t st = give(KEY_XML_SECOND, second); st_failed(st)) return st;
        }
      }
    struct pair_slot {
      const char* item;
      std::uint16_t first, second;
      bool link;
    };
    // "_image_" holds the second text first.
    const pair_slot pairs[] = {{"_document_", KEY_DOCUMENT_FILE, KEY_DOCUMENT_SECOND, true},
                               {"_internal_document_", KEY_INTERNAL_DOC_FIRST, KEY_INTERNAL_DOC_SECOND, false},
                               {"_image_", KEY_IMAGE_SECOND, KEY_IMAGE_FIRST, false}};
    for (const pair_slot& p : pairs) {
      if (find(count, items, p.first) == nullptr && find(count, items, p.second) == nullptr) continue;
      std::string x, y;
      const bool got = p.link ? linked_texts(b->results->root, directory, p.item, x, y)
                              : !st_failed(item_texts(directory, p.item, &x, &y));
      if (!got) continue;
      if (status_t st = give(p.first, x); st_failed(st)) return st;
      if (!y.empty())
        if (status_t st = give(p.second, y); st_failed(st)) return st;
    }
  }
  if (argument_item* slot = find(count, items, KEY_DATASET_RECORD); slot != nullptr && slot->address != nullptr) {
    std::string library, member;
    if (linked_texts(b->results->root, directory, "_ds_", library, member)) {
      auto* r = static_cast<data_set_record*>(slot->address);
      std::memset(r, ' ', sizeof *r);
      auto capitalised = [](char* out, const std::string& text, std::size_t n) {
        for (std::size_t i = 0; i < n && i < text.size(); ++i)
          out[i] = static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(text[i]))
                                            : std::tolower(static_cast<unsigned char>(text[i])));
      };
      capitalised(r->library, library, 8);
      r->member_length = static_cast<std::uint16_t>(std::min<std::size_t>(member.size(), 32));
      capitalised(r->member, member, 32);
    }
  }
  std::int32_t words[RESULTS_RECORD_WORDS];
  if (status_t st = read_node_record(directory, words); st_failed(st)) return st;
  const std::int32_t first = words[RW_FIRST], last = words[RW_LAST];
  if (first < 0 || first >= b->results->entries) {
    if (type != nullptr) *type = make_int_item(KEY_TYPE, -1);
    return ST_OK;
  }
  std::int32_t bits = 0;
  bool have_pages = false, have_graph = false;
  graph_record** tail = nullptr;
  if (graph_list != nullptr) {
    *graph_list = make_address_item(KEY_GRAPH_LIST, ITEM_ADDRESS, nullptr);
    tail = reinterpret_cast<graph_record**>(&graph_list->address);
  }
  status_t failed = ST_OK;
  status_t walked = walk_range(b, words, [&](std::int32_t a, std::int32_t z) {
    if (a == -1) {
      bits |= 2;
      graph_reference g;
      if ((tail != nullptr || (caller_graph != nullptr && !have_graph)) && !st_failed(getgraph(b, z, &g))) {
        if (check != nullptr && check->value != 0) checked_entry(g);
        if (caller_graph != nullptr && !have_graph) caller_graph->graph = g;
        have_graph = true;
        if (tail != nullptr) {
          auto* r = static_cast<graph_record*>(pool->allocate(pool, sizeof(graph_record), POOL_ZERO_FILL));
          if (r == nullptr) {
            failed = ST_NO_MEMORY;
            return false;
          }
          r->graph = g;
          *tail = r;
          tail = &r->next;
        }
      }
    } else {
      bits |= 1;
      if (!have_pages) {
        have_pages = true;
        if (first_page != nullptr) first_page->value = a;
        if (last_page != nullptr) last_page->value = last == NODE_OPEN ? NODE_OPEN : z - 1;
      }
    }
    // Stop once every requested slot is filled.
    return type != nullptr || tail != nullptr || (caller_graph != nullptr && !have_graph) ||
           ((first_page != nullptr || last_page != nullptr) && !have_pages);
  });
  if (st_failed(failed)) return failed;
  if (st_failed(walked)) return walked;
  if (type != nullptr) *type = make_int_item(KEY_TYPE, bits);
  return ST_OK;
}

status_t server_query_link(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                           argument_item* items) {
  server_block* b = module_block<server_block>(object, context);
  server_lock lock(b, object, id);
  if (st_failed(lock.status())) return logged(lock.status());
  if (b->results == nullptr || count < 1 || items == nullptr || items[0].address == nullptr) return ST_OK;
  const argument_item* task = find(count, items, KEY_TASK);
  host_pool* pool = task != nullptr && task->address != nullptr
                        ? static_cast<task_control_record*>(task->address)->pool
                        : nullptr;
  return logged(query_node(b, items[0].address, pool, count, items));
}

status_t server_rename_node(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                            argument_item* items) {
  server_block* b = module_block<server_block>(object, context);
  server_lock lock(b, object, id);
  if (st_failed(lock.status())) return logged(lock.status());
  if (count < 1 || items == nullptr) return ST_TOO_FEW_ITEMS;
  const std::string path(text_of(items[0]));
  const bool keep_name = count < 2 || items[1].key != 0 || items[1].counted.length == 0xFFFF;
  const std::string new_path = keep_name ? std::string() : std::string(text_of(items[1]));
  // A new path that is given must name a place: an empty one names none.
  if (!keep_name && new_path.empty()) return logged(ST_BAD_ARGUMENT);
  const argument_item* label = find(count, items, KEY_LABEL);
  std::int32_t words[RESULTS_RECORD_WORDS] = {};
  std::int32_t number = 0, new_number = 0;
  if (b->results != nullptr) {
    open_node n;
    if (status_t st = open_path(b, path, label != nullptr ? UPDATE : READ, n, words, &number); st_failed(st))
      return logged(st);
    // The place a new path names is checked before anything changes.
    open_node target;
    void* into = nullptr;
    std::string name;
    if (!new_path.empty())
      if (status_t st = rename_target(b, path, new_path, target, &into, name); st_failed(st)) return logged(st);
    auto set_label = [&](void* token) {
      const std::string text(text_of(*label));
      host::item_attribute_block a{};
      a.label = text.data();
      a.label_length = static_cast<std::uint32_t>(text.size());
      return host::xysattu(token, nullptr, 0, 0, 0, 8, &a);
    };
    if (label != nullptr && new_path.empty())
      if (status_t st = set_label(n.token); st_failed(st)) return logged(st);
    host::xysclos(n.token, 0);
    n.token = nullptr;
    if (!new_path.empty()) {
      new_number = -1;
      status_t st = host::xysmove(b->results->root, path.data(), static_cast<std::int32_t>(path.size()), 0, into,
                                  name.data(), static_cast<std::int32_t>(name.size()), &new_number, BY_PATH);
      if (st_failed(st)) return logged(st);
      if (argument_item* out = find(count, items, KEY_NEW_NUMBER)) *out = make_int_item(KEY_NEW_NUMBER, new_number);
      // The label goes on once the node is in its new place, so a move the
      // store refuses leaves the node as it was, label included.
      if (label != nullptr) {
        const std::size_t cut = new_path.rfind('\\');
        const std::string moved =
            new_path.substr(0, cut == std::string::npos ? 0 : cut + 1) + name + "#" + std::to_string(new_number);
        open_node m;
        std::int32_t moved_words[RESULTS_RECORD_WORDS] = {};
        std::int32_t moved_number = 0;
        st = open_path(b, moved, UPDATE, m, moved_words, &moved_number);
        if (!st_failed(st)) st = set_label(m.token);
        if (st_failed(st)) return logged(st);
      }
    }
  }
  if ((*b->base.session_flags & SESSION_RESULTS) != 0) {
    std::uint8_t bytes[RESULTS_RECORD_BYTES];
    store_record(words, bytes);
    // A rename that keeps the name (a new label only) names the node as it
    // is: its last path part without the number, and its own number.
    std::string_view name = new_path.empty() ? std::string_view(path) : std::string_view(new_path);
    name.remove_prefix(std::min(name.rfind('\\') + 1, name.size()));
    if (new_path.empty()) {
      name = name.substr(0, name.rfind('#'));
      new_number = number;
    }
    const std::string new_label = label != nullptr ? std::string(text_of(*label)) : std::string();
    send_xam_dir_delren(FOLDER_RENAMED, path, number, name, new_number, new_label,
                        b->results != nullptr ? bytes : nullptr);
  }
  return ST_OK;
}

status_t server_delete_node(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                            argument_item* items) {
  server_block* b = module_block<server_block>(object, context);
  server_lock lock(b, object, id);
  if (st_failed(lock.status())) return logged(lock.status());
  if (count < 1 || items == nullptr) return ST_TOO_FEW_ITEMS;
  if (b->results == nullptr) return ST_OK;
  const std::string path(text_of(items[0]));
  const argument_item* clear = find(count, items, KEY_CLEAR);
  const argument_item* keep = find(count, items, KEY_KEEP_DIRECTORY);
  std::int32_t words[RESULTS_RECORD_WORDS] = {};
  std::int32_t number = 0;
  {
    open_node n;
    if (status_t st = open_path(b, path, READ, n, words, &number); st_failed(st)) return logged(st);
  }
  const bool fix_pages = clear == nullptr || clear->value == 0;
  const std::int32_t last = words[RW_LAST] == NODE_OPEN ? b->results->entries - 1 : words[RW_LAST];
  if (fix_pages && keep != nullptr && keep->value != 0) return logged(drop_pages(b, words[RW_FIRST], last));
  // The directory goes first: a delete the store refuses leaves the page
  // table (and every later node's pages) as they were.
  std::int32_t gone = 0;
  if (status_t st = host::xysdel(b->results->root, path.data(), static_cast<std::int32_t>(path.size()), &gone, BY_PATH);
      st_failed(st))
    return logged(st);
  if (fix_pages)
    if (status_t st = drop_pages(b, words[RW_FIRST], last); st_failed(st)) return logged(st);
  if ((*b->base.session_flags & SESSION_RESULTS) != 0) {
    std::uint8_t bytes[RESULTS_RECORD_BYTES];
    store_record(words, bytes);
    send_xam_dir_delren(FOLDER_DELETED, path, number, {}, 0, {}, bytes);
  }
  return ST_OK;
}

}  // namespace qis
