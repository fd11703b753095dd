// Temporary libraries, member options and the internal document's data
// sets of the stand-in host (see document_data_sets.h).
//
// Open block fields read here (host/data_set_requests.h):
//   0-7    library reference, blank-padded
//   20-21  member name length (16-bit)
//   22-53  member name
//   100    option list word (host/document_data_sets.h)
#include "platform/document_data_sets.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "host/data_set_requests.h"
#include "host/document_data_sets.h"
#include "host/libraries.h"
#include "host/missing.h"
#include "host/status.h"
#include "host/tables.h"
#include "host/where_node.h"
#include "platform/data_sets.h"
#include "platform/formats.h"
#include "platform/host.h"
#include "platform/internal_document.h"
#include "platform/tasks.h"

namespace platform {

namespace {

constexpr char DOCUMENT_ENGINE[] = "KIVEDOC";

struct assignment {
  std::string engine;
  std::string path;
};

// A document member open as a data set.
struct document_member {
  // Neither pointer is owned; closing the member frees only this pair.
  document_item* item;
  stored_table* table;
};

struct library_state {
  std::mutex lock;
  std::map<std::string, assignment> assigned;  // by trimmed, upper-cased reference
  // Parsed option lists by the id that xhopt writes into the open block.
  std::map<std::uint32_t, std::vector<std::pair<std::string, std::string>>> options;
  // Starts at 1 because 0 in the block's option word means that it has no list.
  std::uint32_t next_options = 1;
  // The key is the address of the document_member itself, which is also the handle given to the
  // caller.
  std::map<void*, std::unique_ptr<document_member>> members;
  // One clause for all document members; empty means no filtering.
  std::string where_clause;
};

library_state& state(host& h) { return h.area<library_state>(); }

std::string upper(std::string t) {
  for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return t;
}

// An 8-character blank-padded name, trimmed; empty when it holds anything
// but printable characters.
std::string fixed_name(const char* name) {
  // Reads all 8 bytes without stopping at a zero, so the name must be blank-padded. "doc" and five
  // blanks give "DOC"; a zero byte is not printable and makes the result empty.
  if (name == nullptr) return {};
  std::string t(name, 8);
  for (char c : t)
    if (!std::isprint(static_cast<unsigned char>(c))) return {};
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return upper(t);
}

// Put together byte by byte, low byte first, so the block needs no alignment: 02 01 00 00 is 258.
// store32 is its inverse.
std::uint32_t load32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

void store32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Takes only the document engine, and a path of 1 to 4096 bytes. Name and engine are compared in
// upper case, the path exactly as given.
status_t xhlasn2(void*, const char* reference, const char* engine, const char* path, std::int32_t path_length,
                 std::int32_t, std::int32_t) {
  const std::string name = fixed_name(reference);
  const std::string kind = fixed_name(engine);
  if (name.empty() || kind != DOCUMENT_ENGINE || path == nullptr || path_length <= 0 || path_length > 4096)
    return ST_BAD_ARGUMENT;
  const std::string where(path, static_cast<std::size_t>(path_length));
  library_state& s = state(host::current());
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.assigned.find(name);
  if (it != s.assigned.end()) {
    // A library of the same name stays what it is: another's library is
    // never replaced under it.
    return it->second.engine == kind && it->second.path == where ? ::host::LIBRARY_ALREADY_ASSIGNED
                                                                 : ::host::LIBRARY_IN_USE;
  }
  s.assigned[name] = {kind, where};
  return ST_OK;
}

// An unreadable name becomes empty, which is never assigned, and so ends in ST_NOT_FOUND. Members
// already open are not touched, as they hold their own item and table.
status_t xhldas2(void*, const char* reference) {
  const std::string name = fixed_name(reference);
  library_state& s = state(host::current());
  std::lock_guard<std::mutex> g(s.lock);
  return s.assigned.erase(name) == 1 ? ST_OK : ST_NOT_FOUND;
}

// Parses the whole text before it changes anything, so a bad word leaves the block with the list
// it had. "doc_seqno=12" is kept as DOC_SEQNO and 12; a text without words still gets an id, for
// an empty list.
status_t xhopt(std::int32_t, const char* text, std::uint8_t* block, std::int32_t) {
  if (text == nullptr || block == nullptr) return ST_BAD_ARGUMENT;
  std::vector<std::pair<std::string, std::string>> parsed;
  std::istringstream words{std::string(text, strnlen(text, 4096))};
  for (std::string word; words >> word;) {
    const std::size_t eq = word.find('=');
    if (eq == std::string::npos || eq == 0) return ::host::MEMBER_OPTION_UNKNOWN;
    const std::string name = upper(word.substr(0, eq));
    const std::string value = word.substr(eq + 1);
    // At most nine digits are let through, so the largest value, 999999999, fits the std::stoi
    // call in open_data_set_member.
    if (name != "DOC_SEQNO" || value.empty() ||
        !std::all_of(value.begin(), value.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) ||
        value.size() > 9)
      return ::host::MEMBER_OPTION_UNKNOWN;
    parsed.emplace_back(name, value);
  }
  library_state& s = state(host::current());
  std::lock_guard<std::mutex> g(s.lock);
  // A second call on the same block replaces its list. The word must be 0 or an id from here
  // beforehand, since any other number could name another block's list.
  if (std::uint32_t old = load32(block + ::host::OPEN_REQUEST_OPTIONS); old != 0) s.options.erase(old);
  const std::uint32_t id = s.next_options++;
  s.options[id] = std::move(parsed);
  store32(block + ::host::OPEN_REQUEST_OPTIONS, id);
  return ST_OK;
}

// Setting the word to 0 makes a second call harmless. Each list that xhopt makes must end here or
// be replaced, or check_document_data_sets reports it.
status_t xyhpfre(std::uint8_t* block, std::int32_t, std::int32_t) {
  if (block == nullptr) return ST_BAD_ARGUMENT;
  library_state& s = state(host::current());
  std::lock_guard<std::mutex> g(s.lock);
  if (std::uint32_t id = load32(block + ::host::OPEN_REQUEST_OPTIONS); id != 0) s.options.erase(id);
  store32(block + ::host::OPEN_REQUEST_OPTIONS, 0);
  return ST_OK;
}

// The text of a handle of the output module's string manager.
std::string handle_text(const void* handle) {
  // Goes through entry 43 of the string manager's table. An absent table or entry, a failing call
  // and an empty text all give an empty string, so callers cannot tell them apart.
  const registered_table* t = host::current().table(tables::QIS);
  if (handle == nullptr || t == nullptr || t->table == nullptr || t->table[43] == nullptr) return {};
  auto get = reinterpret_cast<status_t (*)(void*, const void*, const char**, std::int32_t*)>(t->table[43]);
  const char* text = nullptr;
  std::int32_t length = 0;
  if (st_failed(get(nullptr, handle, &text, &length)) || text == nullptr || length <= 0) return {};
  return std::string(text, static_cast<std::size_t>(length));
}

// Quotes inside the text are doubled, as CSV needs: a"b becomes "a""b".
std::string csv_quoted(const std::string& t) {
  std::string q = "\"";
  for (char c : t) {
    q.push_back(c);
    if (c == '"') q.push_back('"');
  }
  return q + "\"";
}

std::string number_text(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, 8);
  if ((bits >> 48) == 0xFFFF) {
    // The tag of a missing value is kept negated in bits 40 to 47. 0xFF gives 1 and "._", 0xFD
    // gives 3 and ".A", 0xE4 gives 28 and ".Z"; anything else is a plain ".".
    const int code = (256 - static_cast<int>((bits >> 40) & 0xFF)) % 256;
    if (code == 1) return "._";
    if (code >= 3 && code <= 28) return std::string(".") + static_cast<char>('A' + code - 3);
    return ".";
  }
  char buffer[40];
  // 17 significant digits are enough for a double to come back unchanged when the CSV is read.
  std::snprintf(buffer, sizeof buffer, "%.17g", v);
  return buffer;
}

// The item's rows as CSV text with typed headings: numbers NAME:8, texts
// and handles NAME:$ (as long as their longest value).
std::string table_as_csv(const stored_table& t) {
  // Writes one line per row in table order. rows_kept relies on this when it uses the observation
  // number as the row number.
  std::string out;
  for (std::size_t c = 0; c < t.columns.size(); ++c) {
    const stored_column& col = t.columns[c];
    // Column types 1 to 5 hold numbers and 66 a text handle; the rest are plain text. The heading
    // and the cells below must make the same choice.
    const bool number = col.type >= 1 && col.type <= 5;
    if (c > 0) out += ",";
    out += csv_quoted(handle_text(col.name) + (number ? ":8" : ":$"));
  }
  out += "\n";
  for (const auto& row : t.rows) {
    for (std::size_t c = 0; c < t.columns.size() && c < row.size(); ++c) {
      const stored_column& col = t.columns[c];
      if (c > 0) out += ",";
      if (col.type >= 1 && col.type <= 5) out += number_text(row[c].number);
      else if (col.type == 66) out += csv_quoted(handle_text(row[c].handle));
      else out += csv_quoted(row[c].text);
    }
    out += "\n";
  }
  return out;
}

// kivfiltr's routines, from its table as the host has it.
using yoweval_type = std::int32_t(where_node*, const void*, where_node*);
using xowrslv_type = status_t(open_data_set*, where_node*);
using yowrpars_type = status_t(task_control_record*, const char*, std::int32_t, where_node**);
using yowrtran_type = void(task_control_record*, where_node*, void*);
using yowrfret_type = void(task_control_record*, where_node**);
// Positions in the filter table. Each goes with one of the signatures above, and the casts in
// rows_kept are not checked by the compiler, so the pairs must be changed together.
constexpr unsigned ENTRY_YOWEVAL = 9, ENTRY_XOWRSLV = 52, ENTRY_YOWRPARS = 55, ENTRY_YOWRFRET = 64,
                   ENTRY_YOWRTRAN = 70;

// The rows of the table the clause keeps, by number; a status when the
// clause cannot be compiled or evaluated.
status_t rows_kept(host& h, const std::string& clause, const stored_table& table, std::vector<std::size_t>& kept) {
  // Copies the table into a temporary data set, because the filter routines work on an open data
  // set's record, then parses the clause, resolves it against that record and evaluates it row by
  // row.
  const registered_table* where = h.table(tables::WHERE);
  if (where == nullptr || where->table == nullptr) return ST_NO_ROUTINE;
  auto* parse = reinterpret_cast<yowrpars_type*>(where->table[ENTRY_YOWRPARS]);
  auto* resolve = reinterpret_cast<xowrslv_type*>(where->table[ENTRY_XOWRSLV]);
  auto* optimise = reinterpret_cast<yowrtran_type*>(where->table[ENTRY_YOWRTRAN]);
  auto* evaluate = reinterpret_cast<yoweval_type*>(where->table[ENTRY_YOWEVAL]);
  auto* release = reinterpret_cast<yowrfret_type*>(where->table[ENTRY_YOWRFRET]);
  // The optimising routine is missing from this test because the work can be done without it.
  if (parse == nullptr || resolve == nullptr || evaluate == nullptr || release == nullptr) return ST_NO_ROUTINE;
  std::unique_ptr<data_set> rows;
  // Any status other than 0, or no data set, stops here; one that is not a failure in itself is
  // turned into ST_FAIL.
  if (status_t st = data_set::read(h, table_as_csv(table), rows); st != 0 || rows == nullptr)
    return st_failed(st) ? st : ST_FAIL;
  task_control_record* owner = current_task_record()->control;
  where_node* tree = nullptr;
  status_t st = parse(owner, clause.data(), static_cast<std::int32_t>(clause.size()), &tree);
  if (!st_failed(st)) st = resolve(&rows->record(), tree);
  if (!st_failed(st) && optimise != nullptr) optimise(owner, tree, nullptr);
  // A failure in parsing or resolving skips the loop. One in reading a row ends it with kept
  // partly filled, so the caller must look at the status first.
  for (std::int32_t o = 0; !st_failed(st) && o < rows->observations(); ++o) {
    if (st = rows->read_observation(o); st_failed(st)) break;
    // A fresh result node for each row, so nothing carries over from the row before.
    where_node value{};
    if (evaluate(tree, rows->record().observation, &value) != 0) kept.push_back(static_cast<std::size_t>(o));
  }
  // Done on failure too, since a tree may exist by then, and before rows goes out of scope, as the
  // tree was resolved against its record.
  if (tree != nullptr) release(owner, &tree);
  return st_failed(st) ? st : ST_OK;
}

installer install_document_data_sets([](host& h) {
  h.set<::host::xhlasn2_slot>(&xhlasn2);
  h.set<::host::xhldas2_slot>(&xhldas2);
  h.set<::host::xhopt_slot>(&xhopt);
  h.set<::host::xyhpfre_slot>(&xyhpfre);
});

// Expects every library to be deassigned, every option list released and every member closed by
// the time it runs.
leak_check check_document_data_sets([](host& h, std::vector<std::string>& found) {
  library_state& s = state(h);
  std::lock_guard<std::mutex> g(s.lock);
  for (const auto& [name, a] : s.assigned) found.push_back("library " + name + " still assigned");
  for (const auto& [id, list] : s.options) found.push_back("parsed member options " + std::to_string(id) + " not released");
  if (!s.members.empty()) found.push_back(std::to_string(s.members.size()) + " document data sets still open");
});

}  // namespace

// Stays in force until it is replaced, and has no effect on a table until apply_document_where is
// called.
void set_document_where(host& h, std::string clause) {
  library_state& s = state(h);
  std::lock_guard<std::mutex> g(s.lock);
  s.where_clause = std::move(clause);
}

// Each entry reads name, engine, path with single blanks between them, sorted by name.
std::vector<std::string> assigned_libraries(host& h) {
  library_state& s = state(h);
  std::lock_guard<std::mutex> g(s.lock);
  std::vector<std::string> out;
  for (const auto& [name, a] : s.assigned) out.push_back(name + " " + a.engine + " " + a.path);
  return out;
}

// Decides by the block's library: one assigned to the document engine is served from the
// document's items, and any other goes to open_output_data_set. Document handles must be closed
// with close_data_set_member, which makes the same choice.
status_t open_data_set_member(std::uint8_t* block, void** handle) {
  if (block == nullptr || handle == nullptr) return ST_BAD_ARGUMENT;
  host& h = host::current();
  library_state& s = state(h);
  std::unique_lock<std::mutex> g(s.lock);
  auto library = s.assigned.find(fixed_name(reinterpret_cast<const char*>(block)));
  if (library == s.assigned.end() || library->second.engine != DOCUMENT_ENGINE) {
    // Released first so that the other opener does not run under this lock.
    g.unlock();
    return open_output_data_set(block, handle);
  }
  // A document member: DOC_SEQNO names the item, whose member name the
  // block must carry.
  *handle = nullptr;
  // 0 stands for no DOC_SEQNO and leads to ST_NOT_FOUND below. If the option is given twice, the
  // last one counts.
  std::int32_t sequence = 0;
  if (auto o = s.options.find(load32(block + ::host::OPEN_REQUEST_OPTIONS)); o != s.options.end())
    for (const auto& [name, value] : o->second)
      if (name == "DOC_SEQNO") sequence = std::stoi(value);
  g.unlock();
  // The 16-bit length is stored low byte first, so 05 00 is 5; it is cut to the size of the name
  // field so that the read stays inside it.
  const std::size_t member_length = std::min<std::size_t>(
      static_cast<std::size_t>(block[::host::OPEN_REQUEST_MEMBER_LENGTH] | block[::host::OPEN_REQUEST_MEMBER_LENGTH + 1] << 8),
      ::host::OPEN_REQUEST_MAX_MEMBER);
  std::string member(reinterpret_cast<const char*>(block + ::host::OPEN_REQUEST_MEMBER), member_length);
  while (!member.empty() && member.back() == ' ') member.pop_back();
  document_item* item = sequence > 0 ? document_item_by_sequence(h, sequence) : nullptr;
  // The store must be a table known to the host before it is cast to stored_table further down.
  if (item == nullptr || item->store == nullptr || !known_table(h, item->store)) return ST_NOT_FOUND;
  std::string own(item->member, static_cast<std::size_t>(std::clamp<std::int16_t>(item->member_length, 0, 32)));
  // Sequence number and name must both fit, apart from case, so a number that now belongs to
  // another item does not open the wrong table.
  if (upper(own) != upper(member)) return ST_NOT_FOUND;
  auto m = std::make_unique<document_member>(document_member{item, static_cast<stored_table*>(item->store)});
  g.lock();
  *handle = m.get();
  // The handle is stored before this line because m is empty after the move.
  s.members[m.get()] = std::move(m);
  return ST_OK;
}

status_t close_data_set_member(void* handle) {
  library_state& s = state(host::current());
  {
    std::lock_guard<std::mutex> g(s.lock);
    // The erase is also the test: a handle not found here belongs to the other kind and is passed
    // on once the lock is released.
    if (s.members.erase(handle) == 1) return ST_OK;
  }
  return close_output_data_set(handle);
}

// Filters the item's table in place, so the dropped rows do not come back when the member is
// closed. The handle must be an open member of this very item.
status_t apply_document_where(host& h, document_item* item, void* data_set_handle) {
  library_state& s = state(h);
  std::string clause;
  {
    std::lock_guard<std::mutex> g(s.lock);
    auto m = s.members.find(data_set_handle);
    if (m == s.members.end() || m->second->item != item) return ST_BAD_ITEM;
    // Copied so that the filter routines run without the lock.
    clause = s.where_clause;
  }
  if (clause.empty()) return ST_OK;
  auto* table = static_cast<stored_table*>(item->store);
  if (table == nullptr || !known_table(h, table)) return ST_BAD_ITEM;
  std::vector<std::size_t> kept;
  const status_t st = rows_kept(h, clause, *table, kept);
  // A clause that cannot be applied keeps nothing: an unfiltered table
  // would pass for a filtered one.
  if (st_failed(st)) kept.clear();
  std::vector<std::vector<stored_cell>> rows;
  // The row numbers rise without repeats, so each row is moved out once: with 1 and 3 kept of five
  // rows, the new table holds those two in that order.
  for (std::size_t r : kept) rows.push_back(std::move(table->rows[r]));
  table->rows = std::move(rows);
  return st;
}

}  // namespace platform
