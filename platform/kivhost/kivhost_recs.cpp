// kivhost recs: members of fixed-length records through kivrecs's routine
// table 329, called as the host's storage engine calls it.
//   recs FILE create --from DATA.csv   a member whose records are the
//                                      observations of the CSV data set,
//                                      added one by one through e7oadd
//     [--compress] [--transform]       records stored compressed; header
//                                      records stored through the record
//                                      transform
//     [--bitmap-pages]                 records on bitmap pages in place of
//                                      packed ones (not with --compress)
//   recs FILE read [--where 'TEXT'] [--from N] [--count N]
//                                      the records as CSV, header row
//                                      first, from record N on, through the
//                                      WHERE clause when one is given
//   recs FILE get ID|#NUMBER           one record by id (PAGE:SLOT) or number
//   recs FILE read --threads N [--where 'TEXT']
//                                      the same rows, read by N worker
//                                      threads of the kernel I/O extension
//   recs FILE update ID|#NUMBER CSV-ROW
//                                      rewrites one record (yzrupdt)
//   recs FILE delete ID|#NUMBER        deletes one record (yzrdlet)
//   recs FILE add-header TYPE TEXT     adds a header record of TYPE (1 or
//                                      more) holding TEXT (yzrhset)
//   recs FILE info                     counts, pages, deleted records,
//                                      header records by type, the stored
//                                      header directory
// FILE is DIR/NAME.kivstore.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/libraries.h"
#include "host/record_blocks.h"
#include "host/status.h"
#include "host/storage_engine.h"
#include "host/tables.h"
#include "host/where_node.h"
#include "platform/services/data_sets.h"
#include "platform/host.h"
#include "platform/kernel/kernel_io_extension.h"
#include "platform/kivhost/kivhost.h"
#include "platform/kivhost/kivhost_where.h"
#include "platform/messages.h"
#include "platform/storage/record_compression.h"
#include "platform/storage/record_transforms.h"
#include "platform/storage/storage_engine.h"
#include "platform/supervisor/supervisor_tasks.h"
#include "runtime/support/bytes.h"

namespace platform {

namespace {

// Turns a recs command line into calls on a member of records and prints what comes back. The last
// lines pick a run_ function by the second argument. Each checks its arguments, opens the member,
// calls routines of the kivrecs table inside run_step, and answers 0 for success, 1 for a reported
// failure or 2 for wrong usage. A member's stored description is parsed back into a data_set,
// which then serves to lay out, check and print its raw records. Reads and changes share the
// request block record_get_request, and a change works on the record that the get before it made
// current.
constexpr unsigned ENTRY_E7OADD = 5;
constexpr unsigned ENTRY_E7OGET = 8;
constexpr unsigned ENTRY_E7OPNT = 11;
constexpr unsigned ENTRY_YZRDLET = 20;
constexpr unsigned ENTRY_YZRUPDT = 23;
constexpr unsigned ENTRY_YZRHSET = 31;
constexpr unsigned ENTRY_YOEWEVE = 37;
using update_type = status_t(::host::record_layer_handle*, const std::uint8_t*, std::int32_t);
using delete_type = status_t(::host::record_layer_handle*);
using header_type = status_t(::host::header_record_request*);
using eval_type = std::int32_t(where_node*, ::host::engine_where_program*, const std::uint8_t*);
using add_type = status_t(::host::record_add_request*);
using get_type = status_t(::host::record_get_request*);

// What the record statuses mean to a person; others have the host's text.
std::string status_text(command_context& c, status_t st) {
  // Texts are given here for statuses that a recs command can explain in its own terms; the
  // default branch hands the status to the host, which may need the handle to prepare its message.
  switch (st) {
    case ::host::RS_END:
      return "No such record (past the end).";
    case ::host::RS_OUT_OF_RANGE:
      return "The record number is out of range.";
    case ::host::RS_UNKNOWN_COUNT:
      return "The member's record count is unknown.";
    case ::host::RS_DAMAGED:
      return "The member is damaged.";
    case ::host::SE_BAD_ID:
      return "No record has that id.";
    case ::host::SE_DELETED_RECORD:
      return "The record is deleted.";
    case ::host::SE_DAMAGED_PAGE:
      return "A data page of the member is damaged.";
    case SE_NOT_MEMBER:
      return "The file is not a member of records.";
    case SE_BAD_HEADER:
      return "The member's header page is damaged.";
    case SE_BAD_RECORD_LENGTH:
      return "The records do not fit a page.";
    case SE_BAD_NAME:
      return "The file must be DIR/NAME.kivstore, NAME of lower-case letters, digits or _.";
    default:
      return prepared_status_text(c.h, st);
  }
}

// Goes to stderr, so that the CSV rows on stdout stay free of messages. It only prints; the caller
// still has to return 1.
void report(command_context& c, const std::string& what, status_t st) {
  std::fprintf(stderr, "kivhost: recs: %s: status 0x%08X  %s\n", what.c_str(), st,
               status_text(c, st).c_str());
}

// The description of a data set's variables: its header row with types,
// lengths and formats, so that the same data set is read back from it.
std::string describe(const data_set& ds) {
  // Variables are joined by commas and their parts by colons. A character variable CITY of length
  // 12 gives CITY:$12, and a numeric one with format F gives its name followed by :8:F. A numeric
  // variable is written with length 8 whatever its own length field holds.
  std::string d;
  for (const auto& v : ds.variables()) {
    if (!d.empty()) d += ",";
    d += v.name + ":" + (v.type == VARIABLE_CHARACTER ? "$" + std::to_string(v.length) : std::string("8"));
    if (!v.format.empty()) d += ":" + v.format;
  }
  return d;
}

std::string row_of(data_set& ds, const std::uint8_t* record) {
  // The data set's observation buffer is used as scratch space: the raw record is laid over it so
  // that ds.shown can format each variable. The copy takes observation_length bytes, so the record
  // must hold at least that many; open_for_reading checks this against the member's record length.
  std::memcpy(ds.record().observation, record, static_cast<std::size_t>(ds.record().observation_length));
  std::string line;
  for (std::size_t i = 0; i < ds.variables().size(); ++i) {
    std::string v = ds.shown(i);
    // Padding blanks are cut on both sides before quoting, so a value shown as "  12.5 " is
    // printed as 12.5. A value of blanks only has no first non-blank position and becomes an empty
    // field.
    std::size_t first = v.find_first_not_of(' '), last = v.find_last_not_of(' ');
    v = first == std::string::npos ? "" : v.substr(first, last - first + 1);
    line += (i > 0 ? "," : "") + csv_field(v);
  }
  return line;
}

std::string header_of(const data_set& ds) {
  std::string line;
  for (std::size_t i = 0; i < ds.variables().size(); ++i)
    line += (i > 0 ? "," : "") + csv_field(ds.variables()[i].name);
  return line;
}

const registered_table* records_table(command_context& c) {
  // The load comes first because the table is looked up among those that loaded modules
  // registered. The test of the add entry catches a table that is there but not filled in; other
  // entries are not tested. A null answer has its message printed here or is left to load_modules.
  if (!load_modules(c, {"kivrecs"})) return nullptr;
  const registered_table* t = c.h.table(tables::RECORDS);
  if (t == nullptr || t->table[ENTRY_E7OADD] == nullptr) {
    std::fprintf(stderr, "kivhost: kivrecs registered no record table\n");
    return nullptr;
  }
  return t;
}

// An open member with the data set its description gives.
struct recs_session {
  explicit recs_session(command_context& context) : c(context) {}
  // The destructor closes m, so a copied session would close the same member twice.
  recs_session(const recs_session&) = delete;
  recs_session& operator=(const recs_session&) = delete;
  command_context& c;
  member_open* m = nullptr;
  std::unique_ptr<data_set> ds;
  // The status of this close is dropped, which suits the commands that only read. Commands that
  // change the member close it themselves to see the status, and then set m to null so that this
  // does not close it again.
  ~recs_session() {
    if (m != nullptr) close_member(c.h, m);
  }
};

// Fills s.m and s.ds. When the second step fails the member is already open in s.m, and the
// session's destructor closes it.
bool open_for_reading(command_context& c, recs_session& s) {
  const std::string& file = c.args[0];
  status_t st = open_member(c.h, file, false, s.m);
  if (st_failed(st)) {
    report(c, file, st);
    return false;
  }
  // The description has the form of a CSV header row, so with a line end added it is read as a
  // data set that has variables but no observations.
  st = data_set::read(c.h, member_description(s.m) + "\n", s.ds);
  // A description can parse well and still give another length than the records have. That must
  // stop here, since row_of copies observation_length bytes out of each record. In that case st is
  // 0, and SE_BAD_HEADER is reported in its place.
  if (st != 0 ||
      s.ds->record().observation_length != static_cast<std::int32_t>(s.m->handle.shared->record_length)) {
    report(c, file + ": the member's description does not fit its records", st != 0 ? st : SE_BAD_HEADER);
    return false;
  }
  return true;
}

// Leaves s.ds empty: a caller that needs the variables parses the description itself.
bool open_for_update(command_context& c, recs_session& s) {
  status_t st = open_member(c.h, c.args[0], true, s.m);
  if (st_failed(st)) report(c, c.args[0], st);
  return !st_failed(st);
}

// The key of the record transform that --transform gives a member.
constexpr std::uint32_t CREATE_TRANSFORM_KEY = 0x4B56;

// The arguments are FILE, create, --from and DATA.csv, with options from the fifth on. The checks,
// the data set and the record table all come before create_member, so a failure in any of them
// returns before a member is made.
int run_create(command_context& c) {
  bool compress = false, transform = false, bitmap_pages = false, bad = c.args.size() < 4;
  for (std::size_t i = 4; i < c.args.size(); ++i) {
    const std::string& a = c.args[i];
    // The last choice also takes unknown words, which the next statement marks as bad by name. A
    // flag that is already set means the option was given twice: in --compress --compress the
    // second one finds compress true and the command ends with the usage text.
    bool& flag = a == "--compress" ? compress : a == "--transform" ? transform : bitmap_pages;
    bad = bad || flag || (a != "--compress" && a != "--transform" && a != "--bitmap-pages");
    flag = true;
  }
  // Compressed records live on slotted pages: they cannot be bitmap pages.
  if (bad || (compress && bitmap_pages) || c.args[2] != "--from") {
    std::fprintf(stderr,
                 "usage: kivhost recs FILE create --from DATA.csv [--compress | --bitmap-pages] [--transform]\n");
    return 2;
  }
  std::unique_ptr<data_set> ds;
  // With streamed rows an observation is brought into the record buffer by read_observation as the
  // loop below asks for it.
  status_t st = data_set::open(c.h, c.args[3], ds, data_set_rows::streamed);
  if (st != 0) {
    report(c, c.args[3], st);
    return 1;
  }
  const registered_table* t = records_table(c);
  if (t == nullptr) return 1;
  member_open* m = nullptr;
  st = create_member(c.h, c.args[0], static_cast<std::uint32_t>(ds->record().observation_length),
                     describe(*ds), 0, m, bitmap_pages);
  // Both properties are set on the member while it is still empty, before the first record is
  // added. Each step runs only if the one before it did not fail, so st holds the first failure.
  if (!st_failed(st) && compress) st = make_compressed_member(m);
  if (!st_failed(st) && transform) st = attach_record_transform(m, CREATE_TRANSFORM_KEY);
  if (st_failed(st)) {
    // Creation can fail before there is an open member, in which case m is still null; a failure
    // in the two later steps leaves one that has to be closed.
    if (m != nullptr) close_member(c.h, m);
    report(c, c.args[0], st);
    return 1;
  }
  // The table holds untyped routine pointers, so the index and the type in the cast have to belong
  // together: nothing would catch a call with another entry's arguments.
  auto add = reinterpret_cast<add_type*>(t->table[ENTRY_E7OADD]);
  std::int32_t added = 0;
  // run_step answers how the step itself ended, while st keeps the record routine's status. Both
  // are needed, because a step that ends early can leave st at its last good value.
  status_t ended = run_step([&] {
    for (std::int32_t o = 0; o < ds->observations() && !st_failed(st); ++o) {
      ds->read_observation(o);
      // The add request below names only the open, so the record has to be in the open's own
      // record buffer before the call.
      std::memcpy(m->open.record, ds->record().observation, m->record.size());
      ::host::record_add_request r{};
      r.open = &m->open;
      st = add(&r);
      if (!st_failed(st)) ++added;
    }
  });
  // Taken before the close, after which m must not be used.
  std::uint32_t pages = member_pages(m);
  status_t closed = close_member(c.h, m);
  // A failing close makes the whole command fail. The status shown is that of the earliest
  // trouble: the step, then the add routine, then the close.
  if (ended != 0 || st_failed(st) || st_failed(closed)) {
    report(c, c.args[0], ended != 0 ? ended : st_failed(st) ? st : closed);
    return 1;
  }
  // The member's header page is not counted as a data page: 5 pages are shown as 4. With 0 or 1
  // pages the answer is 0, where an unsigned subtraction from 0 would wrap round.
  std::printf("%s: %d records of %zu bytes on %u data pages\n", c.args[0].c_str(), added,
              static_cast<std::size_t>(ds->record().observation_length), pages > 1 ? pages - 1 : 0);
  return 0;
}

// Takes decimal digits only, with no sign or blanks, and leaves out untouched when it answers
// false. Eighteen digits are at most 999999999999999999, which fits 64 signed bits, so stoll
// cannot overflow; a longer text is refused even if it is all leading zeros.
bool number_option(const std::string& text, std::int64_t& out) {
  if (text.empty() || text.size() > 18) return false;
  for (char ch : text)
    if (ch < '0' || ch > '9') return false;
  out = std::stoll(text);
  return true;
}

// Builds the engine's program of tree for open m, when the clause compiles
// to one; else kivrecs evaluates the tree itself.
void prepare_where(command_context& c, member_open* m, where_node* tree) {
  // The tree and the flag are set whether or not a program gets built, so the clause is in force
  // either way. The answer of build is not looked at for the same reason.
  m->engine.where_tree = tree;
  m->engine.flags |= ::host::EF_WHERE;
  // The host may have no table in this slot, or no routine at this index; both cases end with
  // build null and the tree alone.
  routine const* programs = c.h.gcb().vector_tables[::host::yoewevi_slot::table];
  auto build = programs == nullptr
                   ? nullptr
                   : reinterpret_cast<::host::yoewevi_slot::type*>(programs[::host::yoewevi_slot::index]);
  if (build != nullptr) build(&m->open, tree, &m->engine.program, 0x10000);
}

// What run_threaded answers when the worker threads cannot serve the member
// and the records are to be read one at a time instead.
constexpr int READ_ONE_AT_A_TIME = -1;

// The threaded read: one open per thread, each with its own tree and
// program; rows of a page the program did not filter are put through the
// clause here, on the host task.
int run_threaded(command_context& c, const std::string& where, int threads) {
  const registered_table* t = records_table(c);
  if (t == nullptr) return 1;
  // This open is not handed to a worker. It serves to check the member and to give the variables
  // by which the rows are printed.
  recs_session s(c);
  if (!open_for_reading(c, s)) return 1;
  // The workers serve fixed-length pages only: a compressed member's
  // records are read one at a time, as a host does when the kernel I/O
  // extension refuses a member, and give the same rows.
  if (compressed_member(*s.m->handle.shared)) {
    std::fprintf(stderr, "kivhost: recs: %s: compressed records are read one at a time\n", c.args[0].c_str());
    return READ_ONE_AT_A_TIME;
  }
  // One tree for every thread: the workers never look at it, each open's
  // own program is what they run.
  std::vector<member_open*> opens;
  // Both stay null when there is no clause; a null tree then means below that every row is
  // printed.
  const registered_table* w = nullptr;
  where_node* tree = nullptr;
  // Has to run on each way out from here on, since the worker opens are plain pointers that
  // nothing else closes. The session's own open is not among them and is closed by its destructor.
  auto finish = [&] {
    for (member_open* m : opens) close_member(c.h, m);
    end_where(w);
  };
  if (!where.empty() && !compile_where(c, where, s.ds.get(), tree, w)) {
    finish();
    return 1;
  }
  // Opens the same member once for each thread, and attaches the clause to each open before the
  // threads start. If one open fails, those already in the list are closed through finish.
  for (int i = 0; i < threads; ++i) {
    member_open* m = nullptr;
    status_t st = open_member(c.h, c.args[0], false, m);
    if (st_failed(st)) {
      report(c, c.args[0], st);
      finish();
      return 1;
    }
    opens.push_back(m);
    if (tree != nullptr) prepare_where(c, m, tree);
  }
  std::vector<thread_rows> rows;
  status_t st = 0;
  // All rows are collected in memory before the first is printed. A failing read therefore prints
  // no header and no rows, unlike the one-at-a-time read, which prints as it goes.
  status_t ended = run_step([&] { st = run_threaded_read(c.h, opens, rows); });
  if (ended != 0 || st_failed(st)) {
    report(c, c.args[0], ended != 0 ? ended : st);
    finish();
    return 1;
  }
  // This routine evaluates the tree against a raw record and answers 0 when the clause is false.
  auto eval = reinterpret_cast<eval_type*>(t->table[ENTRY_YOEWEVE]);
  std::printf("%s\n", header_of(*s.ds).c_str());
  for (std::size_t i = 0; i < rows.size(); ++i)
    for (std::size_t k = 0; k < rows[i].records.size(); ++k) {
      const std::uint8_t* r = rows[i].records[k].data();
      // filtered[k] belongs to records[k]. A row marked there has been through the program and is
      // printed as it is; another is evaluated here, and dropped on 0. Leaving out this test would
      // let rows through that do not meet the clause.
      if (tree != nullptr && !rows[i].filtered[k] && eval(tree, nullptr, r) == 0) continue;
      std::printf("%s\n", row_of(*s.ds, r).c_str());
    }
  finish();
  return 0;
}

// Declared early because run_change needs it. For a PAGE:SLOT target q keeps a pointer to id, so
// the caller's array must live until the get has been made.
bool parse_target(const std::string& text, ::host::record_get_request& q, std::uint8_t id[8]);

// update and delete: the record by id or number becomes current in an
// update open, then the record layer changes it.
int run_change(command_context& c, bool update) {
  ::host::record_get_request q{};
  std::uint8_t id[8] = {};
  // The count is tested first, so c.args[2] exists when parse_target looks at it. An update has
  // one argument more than a delete, the new row.
  if (c.args.size() != (update ? 4u : 3u) || !parse_target(c.args[2], q, id)) {
    std::fprintf(stderr, update ? "usage: kivhost recs FILE update PAGE:SLOT|#NUMBER CSV-ROW\n"
                                : "usage: kivhost recs FILE delete PAGE:SLOT|#NUMBER\n");
    return 2;
  }
  const registered_table* t = records_table(c);
  if (t == nullptr) return 1;
  recs_session s(c);
  if (!open_for_update(c, s)) return 1;
  // A delete needs no variables, but it too is refused when the member's description cannot be
  // read.
  status_t st = data_set::read(c.h, member_description(s.m) + "\n", s.ds);
  std::unique_ptr<data_set> row;
  // The description goes in front of the caller's row as its header, so the values are read with
  // the member's own types and lengths and come out laid out like its records.
  if (st == 0 && update) st = data_set::read(c.h, member_description(s.m) + "\n" + c.args[3] + "\n", row);
  // Exactly one row of the member's record length may go on. A CSV-ROW with a line break in it
  // that reads as two rows is refused, and so is one that gives no row at all.
  if (st == 0 && update &&
      (row->observations() != 1 ||
       row->record().observation_length != static_cast<std::int32_t>(s.m->handle.shared->record_length)))
    st = SE_BAD_RECORD_LENGTH;
  if (st != 0) {
    report(c, c.args[0] + ": the row does not fit the member's records", st);
    return 1;
  }
  // Brings the parsed row into record().observation, from which the update routine takes its bytes
  // below.
  if (update) row->read_observation(0);
  auto get = reinterpret_cast<get_type*>(t->table[ENTRY_E7OGET]);
  auto change = reinterpret_cast<update_type*>(t->table[ENTRY_YZRUPDT]);
  auto remove = reinterpret_cast<delete_type*>(t->table[ENTRY_YZRDLET]);
  q.open = &s.m->open;
  // The change and remove routines get no id or number, only the handle: they act on the record
  // the get has just made current. So any status but 0 from the get ends the step, even one that
  // is not a failure, before some other record could be changed.
  status_t ended = run_step([&] {
    st = get(&q);
    if (st != 0) return;
    st = update ? change(&s.m->handle, row->record().observation, row->record().observation_length)
                : remove(&s.m->handle);
  });
  // Closed by hand because a failure here means the change cannot be reported as done.
  status_t closed = close_member(c.h, s.m);
  s.m = nullptr;
  if (ended != 0 || st != 0 || st_failed(closed)) {
    report(c, c.args[0] + " " + c.args[2], ended != 0 ? ended : st != 0 ? st : closed);
    return 1;
  }
  // For a PAGE:SLOT target parse_target sets no number, so the one printed is what the get filled
  // in.
  std::printf("%s record %" PRId64 "\n", update ? "updated" : "deleted", q.number);
  return 0;
}

int run_read(command_context& c) {
  std::string where;
  // The starting values stand for options not given. --from 0 is refused, so 0 is free for that
  // use; --count 0 is allowed and prints only the header row, so the count needs -1.
  std::int64_t from = 0, count = -1, threads = 0;
  bool ok = true;
  // Options come in pairs of name and value, hence the step of 2; a name without a value ends in
  // the usage text. When an option is repeated, the last one counts.
  for (std::size_t i = 2; i < c.args.size() && ok; i += 2) {
    ok = i + 1 < c.args.size();
    if (!ok) break;
    if (c.args[i] == "--where")
      where = c.args[i + 1];
    else if (c.args[i] == "--from")
      ok = number_option(c.args[i + 1], from) && from >= 1;
    else if (c.args[i] == "--count")
      ok = number_option(c.args[i + 1], count);
    else if (c.args[i] == "--threads")
      ok = number_option(c.args[i + 1], threads) && threads >= 1 && threads <= 64;
    else
      ok = false;
  }
  // The threaded read takes the whole member, so a start or a count cannot go with it.
  if (!ok || (threads > 0 && (from > 0 || count >= 0))) {
    std::fprintf(stderr,
                 "usage: kivhost recs FILE read [--where 'TEXT'] [--from N] [--count N]\n"
                 "       kivhost recs FILE read --threads N [--where 'TEXT']\n");
    return 2;
  }
  // A compressed member falls through to the plain read below, which opens it anew and compiles
  // the clause again.
  if (threads > 0) {
    const int threaded = run_threaded(c, where, static_cast<int>(threads));
    if (threaded != READ_ONE_AT_A_TIME) return threaded;
  }
  const registered_table* t = records_table(c);
  if (t == nullptr) return 1;
  recs_session s(c);
  if (!open_for_reading(c, s)) return 1;
  const registered_table* w = nullptr;
  where_node* tree = nullptr;
  // An empty text counts as no clause, just as when --where is absent.
  if (!where.empty()) {
    if (!compile_where(c, where, s.ds.get(), tree, w)) {
      end_where(w);
      return 1;
    }
    // The same steps as in prepare_where, done for the session's open; a change to one belongs in
    // the other too.
    s.m->engine.where_tree = tree;
    s.m->engine.flags |= ::host::EF_WHERE;
    // The engine's program of the clause, when it compiles to one; else
    // kivrecs evaluates the tree itself.
    routine const* programs = c.h.gcb().vector_tables[::host::yoewevi_slot::table];
    auto build = programs == nullptr
                     ? nullptr
                     : reinterpret_cast<::host::yoewevi_slot::type*>(programs[::host::yoewevi_slot::index]);
    if (build != nullptr) build(&s.m->open, tree, &s.m->engine.program, 0x10000);
  }
  auto get = reinterpret_cast<get_type*>(t->table[ENTRY_E7OGET]);
  auto point = reinterpret_cast<get_type*>(t->table[ENTRY_E7OPNT]);
  // Printed before the first get, so a member without records still gives its header row.
  std::printf("%s\n", header_of(*s.ds).c_str());
  status_t st = 0;
  status_t ended = run_step([&] {
    ::host::record_get_request q{};
    q.open = &s.m->open;
    q.kind = ::host::GET_SEQUENCE;
    // Starting at a record takes two calls: point finds record N, or the next one after it, and
    // notes the place; the first get then reads the noted place. With --from 5 --count 2 the point
    // looks for 5, the get with GET_NOTED delivers that record, and the next call goes on in
    // sequence. If the point fails, the loop does not start.
    if (from > 0) {
      q.kind = ::host::GET_BY_NUMBER;
      q.number = from;
      q.flags = ::host::GET_AT_OR_AFTER;
      st = point(&q);
      q.kind = ::host::GET_NOTED;
      q.flags = 0;
    }
    for (std::int64_t n = 0; (count < 0 || n < count) && !st_failed(st); ++n) {
      // The first record comes through the table's get entry, the later ones through the open's
      // own get-next cell. The cell is read again on each turn, so a routine put there by the call
      // before is the one that runs.
      auto next = reinterpret_cast<get_type*>(n == 0 ? reinterpret_cast<routine>(get)
                                                     : s.m->cells.cells[::host::CELL_GET_NEXT]);
      st = next(&q);
      // A status other than 0 may still come with a record, which the RS_DELIVERS bit tells.
      // Without that bit there is nothing to print, and q.record must not be used.
      if (st != 0 && (st & ::host::RS_DELIVERS) == 0) break;
      // The engine marks a record that fails the WHERE clause with this status, so it is not
      // printed.
      if (st_code(st) == st_code(::host::RS_REJECTED)) continue;
      std::printf("%s\n", row_of(*s.ds, q.record).c_str());
      // Ends the use of the noted place after the first record, so that the calls after it move
      // on.
      q.kind = ::host::GET_SEQUENCE;
    }
  });
  end_where(w);
  // Reaching the end is how a full read finishes, so RS_END is not reported as a failure.
  if (ended != 0 || (st_failed(st) && st_code(st) != st_code(::host::RS_END))) {
    report(c, c.args[0], ended != 0 ? ended : st);
    return 1;
  }
  return 0;
}

// ID is PAGE:SLOT, or #NUMBER for a record number.
bool parse_target(const std::string& text, ::host::record_get_request& q, std::uint8_t id[8]) {
  std::int64_t a = 0, b = 0;
  if (!text.empty() && text[0] == '#') {
    if (!number_option(text.substr(1), a)) return false;
    q.kind = ::host::GET_BY_NUMBER;
    q.number = a;
    return true;
  }
  std::size_t colon = text.find(':');
  // The page must fit 32 bits and the slot 16, since the casts below would otherwise cut them to
  // another record's id. Text such as 1:2:3 fails because 2:3 is not a number.
  if (colon == std::string::npos || !number_option(text.substr(0, colon), a) ||
      !number_option(text.substr(colon + 1), b) || a > 0xFFFFFFFFll || b > 0xFFFF)
    return false;
  ::host::record_id r{static_cast<std::uint32_t>(a), static_cast<std::uint16_t>(b), 0, 0};
  // The id is stored high byte first: four bytes of page, two of slot and two of zero. 258:7
  // becomes 00 00 01 02 00 07 00 00.
  id[0] = static_cast<std::uint8_t>(r.page >> 24);
  id[1] = static_cast<std::uint8_t>(r.page >> 16);
  id[2] = static_cast<std::uint8_t>(r.page >> 8);
  id[3] = static_cast<std::uint8_t>(r.page);
  id[4] = static_cast<std::uint8_t>(r.slot >> 8);
  id[5] = static_cast<std::uint8_t>(r.slot);
  id[6] = id[7] = 0;
  q.kind = ::host::GET_BY_ID;
  q.id_in = id;
  return true;
}

int run_get(command_context& c) {
  ::host::record_get_request q{};
  std::uint8_t id[8] = {};
  if (c.args.size() != 3 || !parse_target(c.args[2], q, id)) {
    std::fprintf(stderr, "usage: kivhost recs FILE get PAGE:SLOT|#NUMBER\n");
    return 2;
  }
  const registered_table* t = records_table(c);
  if (t == nullptr) return 1;
  recs_session s(c);
  if (!open_for_reading(c, s)) return 1;
  auto get = reinterpret_cast<get_type*>(t->table[ENTRY_E7OGET]);
  q.open = &s.m->open;
  status_t st = 0;
  status_t ended = run_step([&] { st = get(&q); });
  // Unlike the sequential read, only status 0 counts here, so a record delivered with some other
  // status is reported and not printed.
  if (ended != 0 || st != 0) {
    report(c, c.args[0] + " " + c.args[2], ended != 0 ? ended : st);
    return 1;
  }
  // The reverse of the packing in parse_target: bytes 00 00 01 02 00 07 give page 258 and slot 7.
  // The id is thus printed in the form that get, update and delete accept, also when the record
  // was asked for by number.
  const std::uint8_t* be = q.id_out;
  std::uint32_t page = (static_cast<std::uint32_t>(be[0]) << 24) | (static_cast<std::uint32_t>(be[1]) << 16) |
                       (static_cast<std::uint32_t>(be[2]) << 8) | be[3];
  unsigned slot = static_cast<unsigned>((be[4] << 8) | be[5]);
  std::printf("%s\n%s\n", header_of(*s.ds).c_str(), row_of(*s.ds, q.record).c_str());
  std::printf("record %" PRId64 " at %u:%u\n", q.number, page, slot);
  return 0;
}

// add-header: one header record of a caller's type, added through the
// header-record service of an update open; the end of processing saves
// the member's header directory.
int run_add_header(command_context& c) {
  std::int64_t type = 0;
  // The upper limit is the largest value of the request's signed 32-bit type field, so the cast
  // below keeps the number as typed.
  if (c.args.size() != 4 || !number_option(c.args[2], type) || type < 1 || type > 0x7FFFFFFF) {
    std::fprintf(stderr, "usage: kivhost recs FILE add-header TYPE TEXT  (TYPE 1 to 2147483647)\n");
    return 2;
  }
  const registered_table* t = records_table(c);
  if (t == nullptr) return 1;
  recs_session s(c);
  if (!open_for_update(c, s)) return 1;
  status_t st = 0;
  auto hdr = reinterpret_cast<header_type*>(t->table[ENTRY_YZRHSET]);
  // The request wants a writable pointer, so the service gets a copy and the command's arguments
  // stay as they were. The copy is made outside the step and lives through all its calls.
  std::string text = c.args[3];
  status_t ended = run_step([&] {
    ::host::header_record_request q{};
    q.open = &s.m->open;
    // The service is used in a bracket: HDR_INIT, the work, HDR_TERM. If the first call fails
    // there is nothing to end and the step returns. The request is cleared between calls so that
    // no field of one is carried into the next.
    q.code = ::host::HDR_INIT;
    if (st_failed(st = hdr(&q))) return;
    q = ::host::header_record_request{};
    q.open = &s.m->open;
    q.code = ::host::HDR_ADD;
    q.type = static_cast<std::int32_t>(type);
    q.record = reinterpret_cast<std::uint8_t*>(text.data());
    q.length = static_cast<std::int32_t>(text.size());
    st = hdr(&q);
    // Runs even if the add failed, so that the service is ended in either case. Its own status is
    // kept only when the add went well, since the earlier failure tells more.
    q = ::host::header_record_request{};
    q.open = &s.m->open;
    q.code = ::host::HDR_TERM;
    status_t termed = hdr(&q);
    if (!st_failed(st)) st = termed;
  });
  // Since the header directory is saved at the end of processing, the record counts as added only
  // if this close succeeds too.
  status_t closed = close_member(c.h, s.m);
  s.m = nullptr;
  if (ended != 0 || st_failed(st) || st_failed(closed)) {
    report(c, c.args[0] + ": header record", ended != 0 ? ended : st_failed(st) ? st : closed);
    return 1;
  }
  std::printf("added a header record of type %" PRId64 ", %zu bytes\n", type, text.size());
  return 0;
}

// The header directory as the member header page stores it: plain, or
// encoded by the member's record transform, and the counts it holds.
void print_directory(member_open* m) {
  ::host::record_layer_handle& hd = m->handle;
  const ::host::member_shared_block& sh = *hd.shared;
  // The directory takes the last MEMBER_DIRECTORY_BYTES of the member header page. The size test
  // keeps the subtraction in the copy below from going under the start of the buffer.
  if (sh.directory_id.page != MEMBER_HEADER_PAGE || sh.page_size < MEMBER_DIRECTORY_BYTES) {
    std::printf("header directory: no room for it on the member header page\n");
    return;
  }
  std::uint8_t stored[MEMBER_DIRECTORY_BYTES];
  ::host::page_record* r = nullptr;
  if (st_failed(host_call<::host::yzbread_slot>(hd.file, static_cast<std::int32_t>(MEMBER_HEADER_PAGE), 0u, &r))) {
    std::printf("header directory: the member header page cannot be read\n");
    return;
  }
  // Copied out because the page buffer is only ours until the release on the next line; everything
  // after works on the copy.
  std::memcpy(stored, r->buffer + sh.page_size - MEMBER_DIRECTORY_BYTES, MEMBER_DIRECTORY_BYTES);
  host_call<::host::yzbrlsp_slot>(hd.file, r);
  // An area of zeros only is taken as one where no directory has been written.
  if (std::all_of(stored, stored + MEMBER_DIRECTORY_BYTES, [](std::uint8_t b) { return b == 0; })) {
    std::printf("header directory: not stored\n");
    return;
  }
  const std::uint8_t* d = stored;
  // Two signs are asked for: the directory's type number in the first four bytes and zeros in
  // bytes 58 to 63. The type number alone could also turn up in encoded bytes.
  const bool plain = static_cast<std::int32_t>(kiv::load_u32(stored)) == ::host::HDR_DIRECTORY_TYPE &&
                     std::all_of(stored + 58, stored + 64, [](std::uint8_t b) { return b == 0; });
  ::host::transform_request tr{};
  // Decoding is tried only when the member has a transform key. If it fails, d still points at the
  // stored bytes, and the type test below decides whether they can be shown.
  if (!plain && record_transform_key(sh) != 0) {
    tr.handle_or_output = &hd;
    tr.input = stored;
    tr.length = static_cast<std::int32_t>(MEMBER_DIRECTORY_BYTES);
    tr.kind = ::host::TRANSFORM_DECODE;
    tr.flags_or_length = ::host::TRANSFORM_DIRECTORY;
    if (!st_failed(run_record_transform(&tr)) && tr.output != nullptr) d = tr.output;
  }
  if (static_cast<std::int32_t>(kiv::load_u32(d)) != ::host::HDR_DIRECTORY_TYPE) {
    std::printf("header directory: unreadable\n");
    return;
  }
  // The counts sit at fixed places in the directory: a 32-bit one at byte 8, 16-bit ones at 12 and
  // 14, and a single byte at 57. They are what the page holds, which lets a reader compare them
  // with the header records counted above.
  std::printf("header directory (stored %s): %d header records, %d types, %d header pages, %u descriptors\n",
              plain ? "plain" : "encoded", static_cast<std::int32_t>(kiv::load_u32(d + 8)),
              static_cast<std::int16_t>(kiv::load_u16(d + 12)), static_cast<std::int16_t>(kiv::load_u16(d + 14)),
              static_cast<unsigned>(d[57]));
}

int run_info(command_context& c) {
  if (c.args.size() != 2) {
    std::fprintf(stderr, "usage: kivhost recs FILE info\n");
    return 2;
  }
  recs_session s(c);
  // Opened directly and not through open_for_reading, so that a member whose description does not
  // fit its records can still be looked at.
  status_t st = open_member(c.h, c.args[0], false, s.m);
  if (st_failed(st)) {
    report(c, c.args[0], st);
    return 1;
  }
  const ::host::member_shared_block& sh = *s.m->handle.shared;
  std::uint64_t deleted = 0;
  st = count_deleted_records(s.m, deleted);
  if (st_failed(st)) {
    report(c, c.args[0], st);
    return 1;
  }
  std::printf("record length %u\n", sh.record_length);
  // Deleted records keep their positions and stay in the member's record
  // count; a person counts the live ones.
  const bool counted = (sh.count_options & ::host::CO_DELETED_COUNTED) != 0;
  // With 100 records counted, 3 of them deleted and CO_DELETED_COUNTED set, 97 is shown. Without
  // the option the count is shown as it stands. It is also left as it stands if the deleted ones
  // outnumber it, because the unsigned difference would wrap to a huge number.
  if (sh.record_count == ::host::UNKNOWN_COUNT)
    std::printf("records unknown\n");
  else
    std::printf("records %" PRIu64 "\n",
                counted && deleted <= sh.record_count ? sh.record_count - deleted : std::uint64_t{sh.record_count});
  std::printf("deleted records %" PRIu64 "\n", deleted);
  std::uint32_t pages = member_pages(s.m);
  std::printf("page size %u, data pages %u, %u records a page\n", sh.page_size, pages > 1 ? pages - 1 : 0,
              sh.positions_per_page);
  // Compression is tested first because it settles the page layout; only then does the bitmap
  // option tell the two fixed-length layouts apart.
  if (compressed_member(sh))
    std::printf("slotted pages, records of any length up to %u\n", sh.record_length);
  else if ((sh.options & ::host::MO_BITMAP_PAGES) != 0)
    std::printf("bitmap pages, alignment byte %u, records at %u, deleted bitmap at %u\n", sh.alignment,
                sh.bitmap_data_offset, sh.bitmap_page_offset);
  else
    std::printf("packed pages, records at %u, deleted bitmap at %u\n", sh.data_offset, sh.packed_bitmap_offset);
  std::printf("first record %u:%u, last record %u:%u\n", sh.first_page, sh.first_slot, sh.last_page,
              sh.last_slot);
  std::printf("variables %s\n", member_description(s.m).c_str());
  if (compressed_member(sh)) {
    std::uint64_t compressed = 0, plain = 0;
    st = count_compressed(s.m, compressed, plain);
    if (st_failed(st)) {
      report(c, c.args[0], st);
      return 1;
    }
    std::printf("records stored compressed %" PRIu64 ", stored uncompressed %" PRIu64 "\n", compressed, plain);
  }
  if (record_transform_key(sh) != 0) std::printf("record transform key %u\n", record_transform_key(sh));
  // Header records by type, read through the header-record service.
  const registered_table* t = records_table(c);
  if (t == nullptr) return 1;
  auto hdr = reinterpret_cast<header_type*>(t->table[ENTRY_YZRHSET]);
  // types counts the header records of each type and first keeps a preview of the first one met.
  // Being maps, they give the types in rising order.
  std::map<std::int32_t, int> types;
  std::map<std::int32_t, std::string> first;
  status_t ended = run_step([&] {
    ::host::header_record_request q{};
    q.open = &s.m->open;
    // The stored directory is loaded before the service is started, so that the walk has the
    // member's header records to go through.
    q.code = ::host::HDR_LOAD_DIRECTORY;
    st = hdr(&q);
    if (st_failed(st)) return;
    q = ::host::header_record_request{};
    q.open = &s.m->open;
    q.code = ::host::HDR_INIT;
    if (st_failed(st = hdr(&q))) return;
    // Places the walk before the first header record of all types; each HDR_NEXT then moves to one
    // record and answers its type, address and length. The loop ends at the first status that is
    // not 0.
    q.code = ::host::HDR_POINT;
    q.type = ::host::HDR_ALL_TYPES;
    q.sub_code = ::host::HDR_SUB_BEFORE_FIRST;
    st = hdr(&q);
    for (q.sub_code = 0, q.code = ::host::HDR_NEXT; !st_failed(st) && (st = hdr(&q)) == 0;
         q.code = ::host::HDR_NEXT) {
      // The type the service answers: the record it hands out may be a
      // decoded copy, with nothing before it.
      const std::int32_t type = q.type;
      if (++types[type] == 1) {
        // The preview is at most 32 bytes, taken by length because the record need not end in a
        // zero byte. Bytes outside 32 to 126 become dots, so that binary content cannot upset the
        // terminal.
        std::string text(reinterpret_cast<const char*>(q.record),
                         static_cast<std::size_t>(q.length > 32 ? 32 : q.length));
        for (char& ch : text)
          if (static_cast<unsigned char>(ch) < 32 || static_cast<unsigned char>(ch) > 126) ch = '.';
        first[type] = text;
      }
    }
    // The end of the records is the normal way out of the loop. It is cleared before the closing
    // call, whose status would otherwise not be taken over below.
    if (st == ::host::RS_END) st = 0;
    q = ::host::header_record_request{};
    q.open = &s.m->open;
    q.code = ::host::HDR_TERM;
    status_t termed = hdr(&q);
    if (st == 0) st = termed;
  });
  if (ended != 0 || st_failed(st)) {
    report(c, c.args[0] + ": header records", ended != 0 ? ended : st);
    return 1;
  }
  std::printf("header records %d on %d header pages\n", sh.header_records, sh.header_page_count);
  for (const auto& [type, n] : types)
    std::printf("  type %d: %d record%s, first \"%s\"\n", type, n, n == 1 ? "" : "s", first[type].c_str());
  std::printf("index metadata records %d\n",
              types.count(::host::HDR_INDEX_METADATA_TYPE) != 0 ? types[::host::HDR_INDEX_METADATA_TYPE] : 0);
  // Comes last and judges the page as stored. It prints its own message when the directory cannot
  // be shown, and the command still answers 0.
  print_directory(s.m);
  return 0;
}

command recs_command("recs",
                     "  recs FILE create --from DATA.csv [--compress | --bitmap-pages] [--transform]\n"
                     "                 make the member FILE (DIR/NAME.kivstore) of the observations\n"
                     "                 of the CSV data set, added one by one through kivrecs, on\n"
                     "                 packed pages or, asked, on bitmap pages\n"
                     "  recs FILE read [--where 'TEXT'] [--from N] [--count N]\n"
                     "                 print the member's records as CSV, from record N on, at\n"
                     "                 most N of them, those for which the WHERE clause is true\n"
                     "  recs FILE get PAGE:SLOT|#NUMBER\n"
                     "                 print one record by its id or its number\n"
                     "  recs FILE read --threads N [--where 'TEXT']\n"
                     "                 the same rows as read, read by N worker threads\n"
                     "  recs FILE update PAGE:SLOT|#NUMBER CSV-ROW\n"
                     "                 rewrite one record with the values of a CSV row\n"
                     "  recs FILE delete PAGE:SLOT|#NUMBER\n"
                     "                 delete one record\n"
                     "  recs FILE add-header TYPE TEXT\n"
                     "                 add a header record of TYPE (1 or more) holding TEXT\n"
                     "  recs FILE info\n"
                     "                 print the member's counts, pages, deleted records,\n"
                     "                 header records by type and the stored header directory",
                     [](command_context& c) {
                       // c.args[0] is FILE and c.args[1] the action; the size is tested first on
                       // each line, so recs with no action falls through to the usage text. Update
                       // and delete share run_change, told apart by its second argument.
                       if (c.args.size() >= 2 && c.args[1] == "create") return run_create(c);
                       if (c.args.size() >= 2 && c.args[1] == "read") return run_read(c);
                       if (c.args.size() >= 2 && c.args[1] == "get") return run_get(c);
                       if (c.args.size() >= 2 && c.args[1] == "info") return run_info(c);
                       if (c.args.size() >= 2 && c.args[1] == "add-header") return run_add_header(c);
                       if (c.args.size() >= 2 && c.args[1] == "update") return run_change(c, true);
                       if (c.args.size() >= 2 && c.args[1] == "delete") return run_change(c, false);
                       std::fprintf(stderr,
                                    "usage: kivhost recs FILE create|read|get|update|delete|add-header|info ...\n");
                       return 2;
                     });

}  // namespace

}  // namespace platform
