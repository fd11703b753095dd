// kivhost where: WHERE clauses through kivfiltr's routine table 37, called
// exactly as a host calls it.
//   where parse 'TEXT'   parse the clause and print its tree, one node a line
//   where eval 'TEXT' FILE [--tree]
//                        resolve the clause against the CSV data set FILE,
//                        optimise it, evaluate it for every observation and
//                        print the observations that qualify as CSV, header
//                        row first
//   where print 'TEXT' [--data FILE] [--tree]
//                        parse (and, with a data set, resolve and optimise)
//                        the clause and print it back as WHERE text
// With --tree the tree is shown before and after it is optimised.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/status.h"
#include "host/tables.h"
#include "host/where_node.h"
#include "host/open_data_sets.h"
#include "host/types.h"
#include "host/where_callbacks.h"
#include "platform/services/data_sets.h"
#include "platform/pools.h"
#include "platform/host.h"
#include "platform/kivhost/kivhost.h"
#include "platform/kivhost/kivhost_where.h"
#include "platform/messages.h"
#include "platform/tasks.h"
#include "platform/supervisor/supervisor_tasks.h"

namespace platform {

namespace {

// Entries of xwhrtbl used here.
constexpr unsigned ENTRY_YOWEVAL = 9;
// Each number indexes the pointer array of the registered table, and the pointer found there is
// cast to the function type of the same name below. The cast is unchecked, so a number and its
// type must be changed together.
constexpr unsigned ENTRY_XOWRSLV = 52;
constexpr unsigned ENTRY_YOWRPARS = 55;
constexpr unsigned ENTRY_YOWRTERM = 60;
constexpr unsigned ENTRY_YOWRSOD = 76;
constexpr unsigned ENTRY_YOWRTRAN = 70;
using yoweval_type = std::int32_t(where_node*, const void*, where_node*);
using xowrslv_type = status_t(open_data_set*, where_node*);
using yowrpars_type = status_t(task_control_record*, const char*, std::int32_t, where_node**);
using yowrterm_type = void(task_control_record*);
using yowrtran_type = void(task_control_record*, where_node*, void*);
using yowrsod_type = status_t(task_control_record*, host_pool*, where_node*, std::int32_t, std::int32_t,
                              std::int32_t*, say_chunk**);

// Answers operand i of an operator node, or null when i is outside 0 to count - 1. A node holds
// WHERE_SLOTS operands and further ones sit in nodes chained through continuation, so operand
// WHERE_SLOTS + 1 is slot 1 of the first continuation. The count is read from the head node alone
// and covers the whole chain.
const where_node* child(const where_node* n, int i) {
  if (i < 0 || i >= n->op.count) return nullptr;
  const where_node* holder = n;
  // One hop for each full group of slots before i. The null test ends the walk on a chain shorter
  // than the count promises, and the caller then gets null instead of a crash.
  for (int k = i / WHERE_SLOTS; k > 0 && holder != nullptr; --k) holder = holder->op.continuation;
  return holder == nullptr ? nullptr : holder->op.child[i % WHERE_SLOTS];
}

// Gives the text print_tree shows after a leaf. The union member read must be the one that belongs
// to n->type, so a new node type needs its own case here; types not listed give an empty string,
// which print_tree leaves out.
std::string value_of(const where_node* n) {
  char buf[64];
  switch (n->type) {
    case WN_NAME:
    case WN_FNAM:
    case WN_WNAM:
    case WN_ANAM:
    case WN_HNAM:
    case WN_XNAM:
    case WN_UNAM:
      // Names and texts are built from pointer and length, so nothing here depends on a
      // terminating zero.
      return std::string(n->name.name, static_cast<std::size_t>(n->name.name_length));
    case WN_LITN: {
      std::uint64_t bits;
      // The bits are copied out with memcpy because a missing value is a NaN, which cannot be told
      // apart by comparing doubles.
      std::memcpy(&bits, &n->litn.value, sizeof bits);
      // With the top 16 bits all ones the value is a missing value, and the next byte holds its
      // code counted down from 256. Byte 0xFF gives code 1 and prints \"._\", 0xFE gives 2 and
      // prints \".\", 0xFD gives 3 and prints \".A\", and so on to 0xE4, code 28, for \".Z\".
      if ((bits >> 48) == 0xFFFF) {
        int code = 256 - static_cast<int>((bits >> 40) & 0xFF);
        return code == 1 ? "._" : code == 2 ? "." : std::string(".") + static_cast<char>('A' + code - 3);
      }
      // Seventeen significant digits are enough to tell any two doubles apart, at the price of
      // output such as 0.10000000000000001 for 0.1.
      std::snprintf(buf, sizeof buf, "%.17g", n->litn.value);
      static const char* const kinds[] = {"", " (date)", " (time)", " (datetime)"};
      // A date_kind outside 0 to 3 adds no suffix, which also keeps the index inside kinds.
      return buf +
             std::string(n->litn.date_kind >= 0 && n->litn.date_kind <= 3 ? kinds[n->litn.date_kind] : "");
    }
    case WN_LITC:
    case WN_LABL:
    case WN_CMSG:
      return "'" + std::string(n->litc.text, static_cast<std::size_t>(n->litc.length)) + "'";
    case WN_FMT:
      // Width and decimals are both written even when zero, so a format named DATE with width 9
      // and no decimals shows as DATE9.0.
      std::snprintf(buf, sizeof buf, "%d.%d", n->fmt.width, n->fmt.decimals);
      return std::string(n->fmt.name, static_cast<std::size_t>(n->fmt.name_length)) + buf;
    default:
      return "";
  }
}

// Prints a node and then its operands one level deeper, two spaces a level. A null operand is
// printed as a line of its own, so the position of the others under their operator stays visible.
void print_tree(const where_node* n, int depth) {
  std::string indent(static_cast<std::size_t>(depth) * 2, ' ');
  if (n == nullptr) {
    std::printf("%s(null)\n", indent.c_str());
    return;
  }
  const char* name = where_node_name(n->type);
  // A type that has no name is shown by its number, so an unknown node still prints.
  std::string type = name != nullptr ? name : std::to_string(n->type);
  std::string value = where_is_operator(n->type) ? "" : value_of(n);
  std::printf("%s%-4s  len %d%s%s\n", indent.c_str(), type.c_str(), n->length_attribute,
              value.empty() ? "" : "  ", value.c_str());
  if (where_is_operator(n->type))
    for (int i = 0; i < n->op.count; ++i) print_tree(child(n, i), depth + 1);
}

int run_parse(command_context& c) {
  // The word parse is still args[0], so the clause is args[1] and the right count is two.
  if (c.args.size() != 2) {
    std::fprintf(stderr, "usage: kivhost where parse 'TEXT'\n");
    return 2;
  }
  if (!load_modules(c, {"kivfiltr"})) return 1;
  const registered_table* t = c.h.table(tables::WHERE);
  if (t == nullptr || t->table[ENTRY_YOWRPARS] == nullptr) {
    std::fprintf(stderr, "kivhost: kivfiltr registered no WHERE table\n");
    return 1;
  }
  auto parse = reinterpret_cast<yowrpars_type*>(t->table[ENTRY_YOWRPARS]);
  auto term = reinterpret_cast<yowrterm_type*>(t->table[ENTRY_YOWRTERM]);
  task_control_record* owner = current_task_record()->control;
  const std::string& text = c.args[1];
  where_node* tree = nullptr;
  status_t st = 0;
  // Two results come back: ended says whether the step itself was cut short, st is the parser's
  // own answer. When the step ends early st may still hold its initial 0, so ended has to be
  // looked at first.
  status_t ended =
      run_step([&] { st = parse(owner, text.data(), static_cast<std::int32_t>(text.size()), &tree); });
  if (ended != 0) {
    std::printf("step ended: status 0x%08X\n", ended);
    return 1;
  }
  // A status that is not zero but not a failure either still leaves a tree to print; the status
  // line then shows the code and its text, and the command exits with 0.
  if (!st_failed(st)) print_tree(tree, 0);
  if (st == 0)
    std::printf("status 0\n");
  else
    std::printf("status 0x%08X  %s\n", st, prepared_status_text(c.h, st).c_str());
  if (term != nullptr) run_step([&] { term(owner); });
  return st_failed(st) ? 1 : 0;
}

void report(command_context& c, const char* stage, status_t st) {
  std::fprintf(stderr, "kivhost: %s: status 0x%08X  %s\n", stage, st, prepared_status_text(c.h, st).c_str());
}

// The entries a run needs, or null when kivfiltr registered no table.
const registered_table* where_table(command_context& c) {
  if (!load_modules(c, {"kivfiltr"})) return nullptr;
  const registered_table* t = c.h.table(tables::WHERE);
  if (t == nullptr || t->table[ENTRY_YOWRPARS] == nullptr) {
    std::fprintf(stderr, "kivhost: kivfiltr registered no WHERE table\n");
    return nullptr;
  }
  return t;
}

// Parses and, with a data set, resolves and optimises the clause (showing
// the tree before and after with show_tree). Answers false (after
// reporting) when a stage fails or the step ended.
bool compile(command_context& c, const registered_table* t, const std::string& text, data_set* ds,
             where_node*& tree, bool show_tree) {
  // The stages run in a fixed order on one tree: parse makes it, resolve ties it to the data set's
  // record, and the optimiser works on the resolved form. Each runs in its own run_step and the
  // first that fails stops the rest.
  auto parse = reinterpret_cast<yowrpars_type*>(t->table[ENTRY_YOWRPARS]);
  auto resolve = reinterpret_cast<xowrslv_type*>(t->table[ENTRY_XOWRSLV]);
  task_control_record* owner = current_task_record()->control;
  status_t st = 0;
  status_t ended =
      run_step([&] { st = parse(owner, text.data(), static_cast<std::int32_t>(text.size()), &tree); });
  if (ended != 0 || st_failed(st)) {
    // The step's own status wins over st, which may not have been set when the step was ended.
    report(c, "parse", ended != 0 ? ended : st);
    return false;
  }
  // Without a data set the parsed tree is the result; it is neither resolved nor optimised, and
  // show_tree has no effect.
  if (ds == nullptr) return true;
  ended = run_step([&] { st = resolve(&ds->record(), tree); });
  if (ended != 0 || st_failed(st)) {
    report(c, "resolve", ended != 0 ? ended : st);
    return false;
  }
  if (show_tree) {
    std::printf("resolved tree:\n");
    print_tree(tree, 1);
  }
  auto optimise = reinterpret_cast<yowrtran_type*>(t->table[ENTRY_YOWRTRAN]);
  if (optimise != nullptr) {
    // The optimiser returns nothing and is given the root by value, so the callers go on with the
    // same tree pointer afterwards.
    ended = run_step([&] { optimise(owner, tree, nullptr); });
    if (ended != 0) {
      report(c, "optimise", ended);
      return false;
    }
    if (show_tree) {
      std::printf("optimised tree:\n");
      print_tree(tree, 1);
    }
  }
  return true;
}

// Takes "--tree" out of the arguments; answers whether it was there.
bool take_tree_option(command_context& c) {
  // The first match is removed wherever it stands, so the option may come before or after the
  // file. Erasing invalidates the iterator, which is why the function returns at once.
  for (auto it = c.args.begin(); it != c.args.end(); ++it)
    if (*it == "--tree") {
      c.args.erase(it);
      return true;
    }
  return false;
}

// Calls the module's terminating routine for the current task. The callers do this after their
// last use of the tree, and also when compile has failed.
void end_session(const registered_table* t) {
  auto term = reinterpret_cast<yowrterm_type*>(t->table[ENTRY_YOWRTERM]);
  task_control_record* owner = current_task_record()->control;
  if (term != nullptr) run_step([&] { term(owner); });
}

int run_eval(command_context& c) {
  // The option must be taken out before the arguments are counted and addressed by position.
  bool show_tree = take_tree_option(c);
  if (c.args.size() != 3) {
    std::fprintf(stderr, "usage: kivhost where eval 'TEXT' FILE [--tree]\n");
    return 2;
  }
  std::unique_ptr<data_set> ds;
  // Rows are streamed: the loop below reads each observation just before it is evaluated and
  // printed.
  status_t st = data_set::open(c.h, c.args[2], ds, data_set_rows::streamed);
  if (st != 0) {
    report(c, c.args[2].c_str(), st);
    return 1;
  }
  const registered_table* t = where_table(c);
  if (t == nullptr) return 1;
  where_node* tree = nullptr;
  if (!compile(c, t, c.args[1], ds.get(), tree, show_tree)) {
    end_session(t);
    return 1;
  }
  auto eval = reinterpret_cast<yoweval_type*>(t->table[ENTRY_YOWEVAL]);
  // The header is printed before the first evaluation, so a clause that no observation meets still
  // gives a valid CSV file with a header alone.
  print_csv_header(*ds);
  int result = 0;
  for (std::int32_t o = 0; o < ds->observations(); ++o) {
    // Failures in this loop set result and break instead of returning, so that end_session still
    // runs. Rows already printed stay in the output, and only the exit status 1 and the message
    // tell that it is incomplete.
    if (status_t read = ds->read_observation(o); read != 0) {
      report(c, c.args[2].c_str(), read);
      result = 1;
      break;
    }
    std::int32_t truth = 0;
    // The value node starts zeroed for each observation; only the truth answer decides whether the
    // row is printed.
    where_node value{};
    status_t ended = run_step([&] { truth = eval(tree, ds->record().observation, &value); });
    if (ended != 0) {
      report(c, "evaluate", ended);
      result = 1;
      break;
    }
    if (truth == 0) continue;
    print_csv_row(*ds);
  }
  end_session(t);
  return result;
}

int run_print(command_context& c) {
  bool show_tree = take_tree_option(c);
  // Two shapes are accepted once --tree is gone: print TEXT, two words, and print TEXT --data
  // FILE, four words with --data third.
  bool usage = c.args.size() != 2 && !(c.args.size() == 4 && c.args[2] == "--data");
  if (usage) {
    std::fprintf(stderr, "usage: kivhost where print 'TEXT' [--data FILE] [--tree]\n");
    return 2;
  }
  // Stays null without --data, and compile then stops after parsing, so the clause is printed back
  // as it was parsed.
  std::unique_ptr<data_set> ds;
  if (c.args.size() == 4) {
    status_t st = data_set::open(c.h, c.args[3], ds);
    if (st != 0) {
      report(c, c.args[3].c_str(), st);
      return 1;
    }
  }
  const registered_table* t = where_table(c);
  if (t == nullptr) return 1;
  where_node* tree = nullptr;
  if (!compile(c, t, c.args[1], ds.get(), tree, show_tree)) {
    end_session(t);
    return 1;
  }
  auto say = reinterpret_cast<yowrsod_type*>(t->table[ENTRY_YOWRSOD]);
  // The pool is handed to the routine that writes the text and is deleted only after the chunk
  // chain has been read.
  host_pool* pool = create_pool(c.h, nullptr, "kivhost where print", false);
  task_control_record* owner = current_task_record()->control;
  std::int32_t count = 0;
  say_chunk* first = nullptr;
  status_t st = 0;
  status_t ended = run_step([&] { st = say(owner, pool, tree, 256, 256, &count, &first); });
  int result = 0;
  if (ended != 0 || st_failed(st)) {
    report(c, "print", ended != 0 ? ended : st);
    result = 1;
  } else {
    std::string out;
    // The chunks are joined with nothing between them, each by its used length, so a clause spread
    // over several chunks still prints as one line.
    for (say_chunk* k = first; k != nullptr; k = k->next) out.append(k->text(), static_cast<std::size_t>(k->used));
    std::printf("%s\n", out.c_str());
  }
  delete_pool(c.h, pool);
  end_session(t);
  return result;
}

command where_command("where",
                      "  where parse 'TEXT'\n"
                      "                 parse a WHERE clause with kivfiltr and print its tree,\n"
                      "                 one node a line, with the parse status\n"
                      "  where eval 'TEXT' FILE [--tree]\n"
                      "                 print, as CSV, the observations of the CSV data set FILE\n"
                      "                 for which the WHERE clause is true\n"
                      "  where print 'TEXT' [--data FILE] [--tree]\n"
                      "                 print the WHERE clause back as text (resolved against\n"
                      "                 the data set FILE and optimised when given); --tree\n"
                      "                 shows the tree before and after it is optimised",
                      [](command_context& c) {
                        // The first word picks the runner but stays in args, which is why the
                        // runners count it and find the clause at args[1].
                        if (!c.args.empty() && c.args[0] == "parse") return run_parse(c);
                        if (!c.args.empty() && c.args[0] == "eval") return run_eval(c);
                        if (!c.args.empty() && c.args[0] == "print") return run_print(c);
                        std::fprintf(stderr, "usage: kivhost where parse|eval|print ...\n");
                        return 2;
                      });

}  // namespace

// Quotes inside a quoted field are doubled: say \"hi\" becomes \"say \"\"hi\"\"\". A text without
// any of the four characters, the empty one included, is returned unchanged.
std::string csv_field(const std::string& t) {
  if (t.find_first_of(",\"\r\n") == std::string::npos) return t;
  std::string q = "\"";
  for (char ch : t) {
    q.push_back(ch);
    if (ch == '"') q.push_back('"');
  }
  return q + "\"";
}

bool compile_where(command_context& c, const std::string& text, data_set* ds, where_node*& tree,
                   const registered_table*& table) {
  // table is set before compiling, so after a failed stage the caller still has what end_where
  // needs.
  table = where_table(c);
  return table != nullptr && compile(c, table, text, ds, tree, false);
}

void end_where(const registered_table* table) {
  // Null is accepted, so a caller may end the session without first checking that the module
  // loaded.
  if (table != nullptr) end_session(table);
}

void print_csv_header(const data_set& ds) {
  const auto& vars = ds.variables();
  std::string line;
  for (std::size_t i = 0; i < vars.size(); ++i) line += (i > 0 ? "," : "") + csv_field(vars[i].name);
  std::printf("%s\n", line.c_str());
}

// Prints the observation read last, since shown takes only the variable's index; read_observation
// has to come first.
void print_csv_row(const data_set& ds) {
  std::string line;
  for (std::size_t i = 0; i < ds.variables().size(); ++i) {
    std::string v = ds.shown(i);
    std::size_t first = v.find_first_not_of(' '), last = v.find_last_not_of(' ');
    // Blanks are trimmed on both sides before quoting, so \"   12.5\" becomes 12.5 and a value of
    // blanks alone becomes an empty field.
    v = first == std::string::npos ? "" : v.substr(first, last - first + 1);
    line += (i > 0 ? "," : "") + csv_field(v);
  }
  std::printf("%s\n", line.c_str());
}

}  // namespace platform
