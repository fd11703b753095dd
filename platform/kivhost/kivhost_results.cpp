// kivhost results FILE                      lists what the steps recorded
// kivhost results FILE print DATA.csv ...   runs a producing step (as
//                                           kivhost print) with a results
//                                           store at FILE, then lists it
// kivhost results FILE rename PATH NEWPATH [--label TEXT]
// kivhost results FILE delete PATH          renames or deletes a results
//                                           node as the results window
//                                           does, then lists the store
// kivhost results FILE clear                clears the listing from it
// kivhost results FILE delete-listing N     deletes listing folder N
//
// The results store is the item store the output server keeps for the
// results window. The listing shows one line per results node in the order
// the nodes were made: its results number, type, path (NAME#generation,
// separated by '\'), label, the destination kinds that received it, the
// listing pages it took and the items of its directory.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "host/ids.h"
#include "host/item_store_records.h"
#include "host/items.h"
#include "host/tables.h"
#include "host/item_store_services.h"
#include "host/status.h"
#include "platform/storage/block_io.h"
#include "platform/objects/collections.h"
#include "platform/host.h"
#include "platform/kivhost/kivhost.h"
#include "platform/messages.h"
#include "platform/supervisor/named_values.h"
#include "platform/objects/object_system.h"
#include "platform/services/results_window.h"
#include "runtime/session.h"
#include "runtime/support/bytes.h"

namespace platform {

namespace {

// Turns a results store into a readable listing, optionally after a producing step or a change to
// the store. Control enters at run, which derives the store name from FILE, records it in the
// shared results window state and then runs print, calls maintain, or does neither. Each
// successful path ends in list_results, so the listing shows the store as the operation left it.
// There walk gathers node_line values recursively and page_entries loads the page table; both
// reach the store through routines looked up in the host's vector tables. list_results must set
// current_host before any of those lookups.
constexpr std::uint32_t LIBRARY = 41;
constexpr std::uint32_t KIND_DIRECTORY = 4, KIND_ITEM = 16, KIND_LINK = 64;
constexpr std::uint32_t READ = 1;
// Compared with st_code(st), not with the whole status, and tested before st_failed so that the
// end of a directory is not reported as a read error.
constexpr status_t END = 0x1F8AF;
constexpr status_t DAMAGED = 0x80000805;
constexpr std::int32_t TEXT_LIMIT = 256;
// Bounds the recursion of walk: calls at depths 0 to 64 read their directory, and a call at depth
// 65 returns at once.
constexpr std::int32_t DEPTH_LIMIT = 64;
// 15 words of 4 bytes, the size of node_line::words. Change the two together, because walk copies
// exactly 15 words once the length matches.
constexpr std::int32_t RECORD_BYTES = 60;

// Dereferenced without a check by call and read_item, so list_results sets it before its first
// store access. It is one plain global without a lock: two listings for different hosts must not
// run at the same time.
host* current_host = nullptr;

// Looks the routine up on every use by the slot's table and index, and answers ST_NO_ROUTINE when
// either the table or its entry is null. The arguments are deduced and passed by value, so a
// caller must write them with types that convert to the routine's parameters, hence the explicit
// casts to std::int32_t and the 0u literals.
template <typename Slot, typename... A>
status_t call(A... args) {
  routine const* t = current_host->gcb().vector_tables[Slot::table];
  auto f = t == nullptr ? nullptr : reinterpret_cast<typename Slot::type*>(t[Slot::index]);
  return f == nullptr ? ST_NO_ROUTINE : f(args...);
}

// Kept apart from call because the routine takes a varying number of arguments. A negative n
// leaves the count out, for formats such as "i" and "D"; a format with "*" needs n passed before
// the destination. No conversion to a parameter type happens here, so the types must be exactly
// what the format expects.
status_t read_item(void* token, const char* format, void* a, std::int32_t n = -1) {
  routine const* t = current_host->gcb().vector_tables[::host::xysread_slot::table];
  auto f = t == nullptr ? nullptr : reinterpret_cast<::host::pack_routine*>(t[::host::xysread_slot::index]);
  if (f == nullptr) return ST_NO_ROUTINE;
  return n < 0 ? f(token, format, a) : f(token, format, n, a);
}

// A counted text of an item, bounded.
status_t read_text(void* item, std::string& out) {
  std::int32_t n = 0;
  if (status_t st = read_item(item, "i", &n); st_failed(st)) return st;
  // The length comes from the store, so it is checked before it sizes the buffer: 0 to 256 pass,
  // and -1 or 257 gives DAMAGED. A length of 0 is a valid empty text and needs no second read.
  if (n < 0 || n > TEXT_LIMIT) return DAMAGED;
  out.assign(static_cast<std::size_t>(n), '\0');
  return n == 0 ? ST_OK : read_item(item, "*c", out.data(), n);
}

// Serves two purposes, told apart by path. With a path it is a node, or a directory that could not
// be read, with the reason in problem. With an empty path it only carries one item's text up to
// the walk call that owns the directory.
struct node_line {
  std::int32_t number = 0;
  std::string path, label, problem;
  // The node's description as stored. The listing uses word 0 (bit 0x400000 marks a group), word 2
  // (2 marks an output), word 3 (the results number), word 7 (destination kinds) and words 9 and
  // 10 (first and last index into the page entries).
  std::int32_t words[15] = {};
  bool has_record = false;
  std::vector<std::string> items;
};

// Joins the names of the set bits in table order: 0x12 gives "HTML+LISTING". Bits that are not in
// the table add nothing, so a value made up only of such bits gives "-", as 0 does.
std::string kinds_text(std::uint32_t kinds) {
  static const std::pair<std::uint32_t, const char*> names[] = {
      {0x2, "HTML"}, {0x4, "MARKUP"}, {0x8, "DATA"}, {0x10, "LISTING"}, {0x40, "DOCUMENT"},
      {0x80, "INTERNAL"}, {0x2000, "PRINTER"}, {0x8000, "XML"}, {0x10000, "RECORD"}, {0x80000, "MEASURED"}};
  std::string text;
  for (auto [bit, name] : names)
    if ((kinds & bit) != 0) text += (text.empty() ? "" : "+") + std::string(name);
  return text.empty() ? "-" : text;
}

// The page table entries of the store ("_page_" 1, 2, ...), in order.
std::vector<std::int32_t> page_entries(void* root) {
  std::vector<std::int32_t> entries;
  void* pages = nullptr;
  if (st_failed(call<::host::xysopen_slot>(root, &pages, "_pages_", 7, nullptr, KIND_DIRECTORY, READ, nullptr)))
    return entries;
  // Each item holds a count of 100 and then 100 entries, so entry 250 of the result is place 50,
  // counted from 0, of "_page_" 3. Reading stops at the first item that is absent or malformed:
  // skipping it would shift the later entries, and nodes refer to entries by index.
  for (std::int32_t n = 1; n < 100000; ++n) {
    void* t = nullptr;
    std::int32_t number = n;
    if (st_failed(call<::host::xysopen_slot>(pages, &t, "_page_", 6, &number, KIND_ITEM, READ, nullptr))) break;
    std::int32_t count = 0;
    std::vector<std::int32_t> table(100);
    bool ok = !st_failed(read_item(t, "i", &count)) && count == 100 &&
              !st_failed(read_item(t, "*l", table.data(), 100));
    call<::host::xysclos_slot>(t, 0u);
    if (!ok) break;
    entries.insert(entries.end(), table.begin(), table.end());
  }
  call<::host::xysclos_slot>(pages, 0u);
  return entries;
}

// Appends a directory's nodes to lines, parents before children, reading one entry per turn until
// END. The entry holds the kind at byte 0, the name length at 2, the number at 8 and the name at
// 36. Kinds other than directory, item and link are passed over.
void walk(void* directory, const std::string& path, int depth, std::vector<node_line>& lines) {
  if (depth > DEPTH_LIMIT) return;
  std::uint8_t entry[548];
  for (;;) {
    status_t st = read_item(directory, "D", entry);
    if (st_code(st) == END) return;
    if (st_failed(st)) {
      node_line bad;
      // The root has an empty path, which would make this line look like an item and be dropped
      // from the listing. "\" keeps the failure visible.
      bad.path = path.empty() ? "\\" : path;
      bad.problem = "cannot be read: status " + std::to_string(st);
      lines.push_back(bad);
      return;
    }
    const std::uint32_t kind = kiv::load_u16(entry) & 0x7f;
    // Capped at 256 so that the name, which starts at byte 36, ends by byte 292, inside the
    // 548-byte entry.
    const std::uint16_t length = std::min<std::uint16_t>(kiv::load_u16(entry + 2), 256);
    std::int32_t number = static_cast<std::int32_t>(kiv::load_u32(entry + 8));
    std::string name(reinterpret_cast<const char*>(entry + 36), length);
    if (depth == 0 && name.size() > 1 && name.front() == '_' && name.back() == '_') continue;  // shared directories
    if (kind == KIND_DIRECTORY) {
      void* sub = nullptr;
      node_line line;
      line.path = (path.empty() ? "" : path + "\\") + name + "#" + std::to_string(number);
      // The number is passed along with the name, because the path identifies a node by both: two
      // directories may share a name and differ only after the "#".
      if (st_failed(call<::host::xysopen_slot>(directory, &sub, name.data(), static_cast<std::int32_t>(name.size()),
                                             &number, KIND_DIRECTORY, READ, nullptr))) {
        line.problem = "cannot be opened";
        lines.push_back(line);
        continue;
      }
      ::host::item_information_record info{};
      if (!st_failed(call<::host::xysinfo_slot>(sub, &info, nullptr, 0, 0, 0u, 0x8u | 0x20u))) {
        // The words are copied only when the length is exactly 60. Any other length becomes the
        // node's problem and its number stays 0, but its label is still taken and its contents are
        // still walked.
        if (info.extension != nullptr && info.extension_length == RECORD_BYTES) {
          line.has_record = true;
          for (int i = 0; i < 15; ++i)
            line.words[i] = static_cast<std::int32_t>(
                kiv::load_u32(reinterpret_cast<const std::uint8_t*>(info.extension) + 4 * i));
          line.number = line.words[3];
        } else {
          line.problem = "damaged: its description is " + std::to_string(info.extension_length) + " bytes";
        }
        if (info.label != nullptr)
          line.label.assign(info.label, std::min<std::uint32_t>(info.label_length, TEXT_LIMIT));
      }
      // An index rather than a reference, because later push_back calls may move the elements of
      // lines. The recursive call fills below instead of lines, so the path passed to it by
      // reference stays valid while it runs.
      const std::size_t at = lines.size();
      lines.push_back(line);
      std::vector<node_line> below;
      walk(sub, lines[at].path, depth + 1, below);
      // Items of this directory come back as lines without a path of their own.
      for (node_line& l : below)
        if (l.path.empty())
          lines[at].items.insert(lines[at].items.end(), l.items.begin(), l.items.end());
        else
          lines.push_back(std::move(l));
      call<::host::xysclos_slot>(sub, 0u);
    } else if (kind == KIND_ITEM || kind == KIND_LINK) {
      // Builds "name=value" for an item and "name -> target" for a link. An item that cannot be
      // opened or read shows its name alone; only a length out of range adds "(damaged)". None of
      // these sets problem, so they do not make the listing fail.
      node_line item;
      std::string text = name;
      if (kind == KIND_LINK) {
        ::host::item_information_record info{};
        if (!st_failed(call<::host::xysinfo_slot>(directory, &info, name.data(), static_cast<std::int32_t>(name.size()),
                                                number, 0u, 0x10u)) && info.link != nullptr)
          text += " -> " + std::string(info.link, std::min<std::uint32_t>(info.link_length, TEXT_LIMIT));
      } else {
        void* t = nullptr;
        if (!st_failed(call<::host::xysopen_slot>(directory, &t, name.data(), static_cast<std::int32_t>(name.size()),
                                                &number, KIND_ITEM, READ, nullptr))) {
          std::string value;
          status_t r = read_text(t, value);
          text += r == DAMAGED ? " (damaged)" : st_failed(r) ? "" : "=" + value;
          call<::host::xysclos_slot>(t, 0u);
        }
      }
      item.items.push_back(text);
      lines.push_back(item);
    }
  }
}

// Reads the entries from first to last as pairs (a, b), where b is one past the last page. With
// first 0, last 3 and entries 3, 7, -1, 2 the result is " pages 3-6,graph 2". A pair starting with
// -999 is left out. A negative first, or a last below first, gives an empty text.
std::string pages_text(const node_line& l, const std::vector<std::int32_t>& entries) {
  const std::int32_t first = l.words[9], last = l.words[10];
  if (first < 0 || last < first) return "";
  std::string text;
  // Both places of a pair must lie within last and within the entries that were loaded, so a short
  // or absent page table shortens the text instead of causing a read past the end.
  for (std::int32_t p = first; p + 1 <= last && p + 1 < static_cast<std::int32_t>(entries.size()); p += 2) {
    const std::int32_t a = entries[static_cast<std::size_t>(p)], b = entries[static_cast<std::size_t>(p + 1)];
    if (a == -999) continue;
    if (!text.empty()) text += ",";
    text += a == -1 ? "graph " + std::to_string(b) : std::to_string(a) + "-" + std::to_string(b - 1);
  }
  return text.empty() ? "" : " pages " + text;
}

}  // namespace

// Returns 0 only when the whole store could be read. The status of opening the top directory is
// held in st until the root has been closed, so that the error return does not leave the root
// open.
int list_results(host& h, const std::string& store, std::FILE* out) {
  current_host = &h;
  void* root = nullptr;
  status_t st = call<::host::xysopen_slot>(nullptr, &root, store.data(), static_cast<std::int32_t>(store.size()),
                                         nullptr, 1u, READ, nullptr);
  if (st_failed(st)) {
    std::fprintf(stderr, "kivhost: results: cannot open the results store: status 0x%08X  %s\n", st,
                 prepared_status_text(h, st).c_str());
    return 1;
  }
  void* top = nullptr;
  st = call<::host::xysopen_slot>(root, &top, "\\", 1, nullptr, KIND_DIRECTORY, READ, nullptr);
  std::vector<node_line> lines;
  if (!st_failed(st)) {
    walk(top, "", 0, lines);
    call<::host::xysclos_slot>(top, 0u);
  }
  const std::vector<std::int32_t> entries = page_entries(root);
  call<::host::xysclos_slot>(root, 0u);
  if (st_failed(st)) {
    std::fprintf(stderr, "kivhost: results: cannot read the store's root: status 0x%08X\n", st);
    return 1;
  }
  // Nodes with equal numbers keep the order in which walk found them. Lines for directories that
  // could not be read have number 0 and so come before those with positive numbers.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const node_line& a, const node_line& b) { return a.number < b.number; });
  // A node that cannot be read is listed, and the listing fails: what it
  // shows is not the whole store.
  int code = 0;
  for (const node_line& l : lines) {
    // Items lying directly in the store's root have no enclosing node to take them over, so they
    // arrive here with an empty path and are not listed.
    if (l.path.empty()) continue;
    if (!l.problem.empty()) {
      std::fprintf(out, "  ? %s: %s\n", l.path.c_str(), l.problem.c_str());
      code = 1;
      continue;
    }
    const bool group = (static_cast<std::uint32_t>(l.words[0]) & 0x400000) != 0;
    std::string text = std::to_string(l.number) + " " +
                       (group ? "group " : l.words[2] == 2 ? "output" : "folder") + " " + l.path;
    if (!l.label.empty()) text += " \"" + l.label + "\"";
    text += " [" + kinds_text(static_cast<std::uint32_t>(l.words[7])) + "]";
    text += pages_text(l, entries);
    for (const std::string& item : l.items) text += " " + item;
    std::fprintf(out, "%3s\n", text.c_str());
  }
  if (code != 0) std::fprintf(stderr, "kivhost: results: the store has nodes that cannot be read\n");
  return code;
}

namespace {

// Place of the routine in the QIS table. maintain looks it up only after loading kivqis and checks
// the table and the entry for null.
constexpr unsigned ENTRY_QISTINI = 12;

// OM_RENAME_NODE or OM_DELETE_NODE at the session's output server, which
// takes the store over as it is.
int usage() {
  std::fprintf(stderr,
               "usage: kivhost results FILE [print DATA.csv ...]\n"
               "       kivhost results FILE rename PATH NEWPATH|- [--label TEXT]\n"
               "       kivhost results FILE delete PATH\n"
               "       kivhost results FILE clear | delete-listing N\n");
  // 2 stands for wrong arguments; failures while working return 1.
  return 2;
}

// Sends one change to the session's output server. It indexes words without checking their number,
// so run must have matched the count to the operation first. Arguments with key 0 go by position,
// PATH and then NEWPATH; the label and the new number go by key.
int maintain(command_context& c, const std::vector<std::string>& words) {
  const std::string& op = words[0];
  if (!load_modules(c, {"kivqis"})) return 1;
  install_collections(c.h);
  install_statement_class(c.h);
  const registered_table* t = c.h.table(tables::QIS);
  auto* qistini = t == nullptr || t->table == nullptr
                      ? nullptr
                      : reinterpret_cast<qis::session_control_block* (*)(void*)>(t->table[ENTRY_QISTINI]);
  qis::session_control_block* session = qistini != nullptr ? qistini(nullptr) : nullptr;
  if (session == nullptr || session->server == nullptr) {
    std::fprintf(stderr, "kivhost: the output module has no session\n");
    return 1;
  }
  std::vector<argument_item> items;
  if (op == "delete-listing") {
    char* end = nullptr;
    const long folder = std::strtol(words[1].c_str(), &end, 10);
    // The whole word must be a number from 1 to 2147483647: "", "12x" and "0" all end in the usage
    // text, before anything is sent.
    if (end == words[1].c_str() || *end != 0 || folder < 1 || folder > 0x7FFFFFFF) return usage();
    items.push_back(make_int_item(0, static_cast<std::int32_t>(folder)));
  } else if (op != "clear") {
    items.push_back(
        make_text_item(0, words[1].data(), static_cast<std::uint16_t>(std::min<std::size_t>(words[1].size(), 0xFFFE))));
  }
  // Declared outside the branch so that the text still exists when the items are sent below.
  std::string label;
  // Text lengths are clipped to 0xFFFE because 0xFFFF is the 16-bit form of -1. Without the clip,
  // a NEWPATH of 65535 characters would be taken as "keep the name".
  if (op == "rename") {
    // NEWPATH "-" keeps the name (a length of -1).
    items.push_back(words[2] == "-" ? make_text_item(0, nullptr, 0xFFFF)
                                    : make_text_item(0, words[2].data(),
                                                     static_cast<std::uint16_t>(std::min<std::size_t>(words[2].size(), 0xFFFE))));
    if (words.size() == 5) {
      label = words[4];
      items.push_back(make_text_item(KEY_LABEL, label.data(), static_cast<std::uint16_t>(std::min<std::size_t>(label.size(), 0xFFFE))));
    }
    items.push_back(make_int_item(KEY_NEW_NUMBER, 0));
  }
  // Delete is the fallback for any other word, so a new operation needs its own case here before
  // run lets it through.
  const std::int32_t id = op == "rename"           ? OM_RENAME_NODE
                          : op == "clear"          ? OM_CLEAR_LISTING
                          : op == "delete-listing" ? OM_DELETE_LISTING
                                                   : OM_DELETE_NODE;
  status_t st = send_method(session->server, id, static_cast<std::int32_t>(items.size()), items.data());
  if (st_failed(st)) {
    std::fprintf(stderr, "kivhost: results %s %s: status 0x%08X  %s\n", op.c_str(),
                 words.size() > 1 ? words[1].c_str() : "", st,
                 prepared_status_text(c.h, st).c_str());
    return 1;
  }
  return 0;
}

// Splits FILE into a directory and a store name: "out/my.kivstore" gives "out" and "RESULTS.my",
// and a FILE without a slash uses ".". The library must be assigned and the store name recorded
// before a step runs or the listing opens the store.
int run(command_context& c) {
  if (c.args.empty()) return usage();
  std::string file = c.args[0];
  std::string directory = ".", base = file;
  if (std::size_t slash = file.rfind('/'); slash != std::string::npos) {
    directory = slash == 0 ? "/" : file.substr(0, slash);
    base = file.substr(slash + 1);
  }
  const std::string suffix = ".kivstore";
  // The suffix is optional. A FILE named just ".kivstore" is not stripped, and the check below
  // then rejects it for its dot.
  if (base.size() > suffix.size() && base.compare(base.size() - suffix.size(), suffix.size(), suffix) == 0)
    base.resize(base.size() - suffix.size());
  bool ok = !base.empty() && base.size() <= 32;
  // The base becomes the second part of a dotted name, so a dot within it is refused along with
  // other punctuation. The cast is needed because std::isalnum is undefined for negative char
  // values.
  for (char ch : base) ok = ok && (std::isalnum(static_cast<unsigned char>(ch)) || ch == '_');
  if (!ok) {
    std::fprintf(stderr, "kivhost: results: the file's name must be 1 to 32 letters, digits or underscores before .kivstore\n");
    return 2;
  }
  assign_library(c.h, LIBRARY, "RESULTS", directory);
  const std::string store = "RESULTS." + base;
  {
    // The lock covers only this assignment and is released at the end of the block, before modules
    // are loaded or a step runs.
    auto& w = c.h.area<results_window_state>();
    std::lock_guard<std::mutex> g(w.lock);
    w.results_store = store;
  }
  if (!load_modules(c, {"kivpages"})) return 1;
  if (c.args.size() >= 2 && c.args[1] == "print") {
    // The step runs in a session with a results store.
    set_named_value(c.h, nullptr, "__EXECUTIVE_RUNMODE", 0x2);
    // The step gets only the words after "print", as if it had been called directly. If it returns
    // nonzero, that code is passed on and nothing is listed.
    command_context step{c.h, c.module_dir, std::vector<std::string>(c.args.begin() + 2, c.args.end())};
    if (int code = run_command("print", step); code != 0) return code;
    std::printf("\nResults:\n");
  } else if (c.args.size() >= 2 && (c.args[1] == "rename" || c.args[1] == "delete" || c.args[1] == "clear" ||
                                     c.args[1] == "delete-listing")) {
    // FILE is dropped, so words[0] is the operation. Rename takes 3 words, or 5 with "--label" as
    // the fourth; clear takes 1, and both deletes take 2.
    const std::vector<std::string> words(c.args.begin() + 1, c.args.end());
    const bool fits = words[0] == "clear"    ? words.size() == 1
                      : words[0] == "rename" ? words.size() == 3 || (words.size() == 5 && words[3] == "--label")
                                             : words.size() == 2;
    if (!fits) return usage();
    {
      // Set before maintain obtains the session, so that the server works on the existing store.
      auto& w = c.h.area<results_window_state>();
      std::lock_guard<std::mutex> g(w.lock);
      w.keep_results_store = true;
    }
    set_named_value(c.h, nullptr, "__EXECUTIVE_RUNMODE", 0x2);
    if (int code = maintain(c, words); code != 0) return code;
  } else if (c.args.size() != 1) {
    return usage();
  }
  return list_results(c.h, store, stdout);
}

command results_command("results",
                        "  results FILE [print DATA.csv ... | rename PATH NEWPATH|- [--label TEXT] | delete PATH |\n"
                        "                clear | delete-listing N]\n"
                        "                 lists the results store FILE (.kivstore) node by node; with print,\n"
                        "                 first runs that producing step recording its results into FILE;\n"
                        "                 rename and delete change a node as the results window does;\n"
                        "                 clear and delete-listing drop the listing or one listing folder",
                        run);

}  // namespace

}  // namespace platform
