// kivhost where: WHERE clauses through kivfiltr's routine table 37, called
// exactly as a host calls it.
//   where parse 'TEXT'   parse the clause and print its tree, one node a line
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/status.h"
#include "host/tables.h"
#include "host/where_node.h"
#include "platform/host.h"
#include "platform/kivhost.h"
#include "platform/messages.h"
#include "platform/tasks.h"
#include "platform/where_host.h"

namespace platform {

namespace {

// Entries of xwhrtbl used here.
constexpr unsigned ENTRY_YOWRPARS = 55;
constexpr unsigned ENTRY_YOWRTERM = 60;
using yowrpars_type = status_t(task_control_record*, const char*, std::int32_t, where_node**);
using yowrterm_type = void(task_control_record*);

// Operands sit WHERE_SLOTS to a node, with the overflow in a chain of continuation nodes. Index i
// is i / WHERE_SLOTS hops along the chain, then slot i % WHERE_SLOTS, so i == WHERE_SLOTS is slot
// 0 of the first continuation. An index outside 0..count-1, or a chain shorter than count
// promises, gives null.
const where_node* child(const where_node* n, int i) {
  if (i < 0 || i >= n->op.count) return nullptr;
  const where_node* holder = n;
  for (int k = i / WHERE_SLOTS; k > 0 && holder != nullptr; --k) holder = holder->op.continuation;
  return holder == nullptr ? nullptr : holder->op.child[i % WHERE_SLOTS];
}

// The printable value of a leaf. Names and texts are counted, so each string is built from its
// stored length and needs no NUL; types without a value give an empty string, which print_tree
// leaves out.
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
      return std::string(n->name.name, static_cast<std::size_t>(n->name.name_length));
    case WN_LITN: {
      std::uint64_t bits;
      std::memcpy(&bits, &n->litn.value, sizeof bits);
      // A double whose top 16 bits are all ones is a NaN, used here for missing values. The next
      // byte holds 256 minus a code: 0xFF gives 1 and prints "._", 0xFE gives 2 and prints ".",
      // 0xFD gives 3 and prints ".A", and so on to 0xE4, 28, ".Z".
      if ((bits >> 48) == 0xFFFF) {
        int code = 256 - static_cast<int>((bits >> 40) & 0xFF);
        return code == 1 ? "._" : code == 2 ? "." : std::string(".") + static_cast<char>('A' + code - 3);
      }
      // 17 significant digits are enough to tell any two doubles apart, so different literals
      // never print alike.
      std::snprintf(buf, sizeof buf, "%.17g", n->litn.value);
      static const char* const kinds[] = {"", " (date)", " (time)", " (datetime)"};
      return buf +
             std::string(n->litn.date_kind >= 0 && n->litn.date_kind <= 3 ? kinds[n->litn.date_kind] : "");
    }
    case WN_LITC:
    case WN_LABL:
    case WN_CMSG:
      return "'" + std::string(n->litc.text, static_cast<std::size_t>(n->litc.length)) + "'";
    case WN_FMT:
      // Width and decimals are always both written: width 8 with decimals 2 follows the name as
      // "8.2".
      std::snprintf(buf, sizeof buf, "%d.%d", n->fmt.width, n->fmt.decimals);
      return std::string(n->fmt.name, static_cast<std::size_t>(n->fmt.name_length)) + buf;
    default:
      return "";
  }
}

// Prints a node before its children, two spaces deeper per level. A null child still gets its
// line, so the positions of its siblings stay readable.
void print_tree(const where_node* n, int depth) {
  std::string indent(static_cast<std::size_t>(depth) * 2, ' ');
  if (n == nullptr) {
    std::printf("%s(null)\n", indent.c_str());
    return;
  }
  const char* name = where_node_name(n->type);
  // A type without a known name is shown by its number.
  std::string type = name != nullptr ? name : std::to_string(n->type);
  std::string value = where_is_operator(n->type) ? "" : value_of(n);
  std::printf("%s%-4s  len %d%s%s\n", indent.c_str(), type.c_str(), n->length_attribute,
              value.empty() ? "" : "  ", value.c_str());
  if (where_is_operator(n->type))
    for (int i = 0; i < n->op.count; ++i) print_tree(child(n, i), depth + 1);
}

// Exit codes: 2 for wrong usage, 1 when the module, table or parse fails, 0 otherwise. A nonzero
// status that st_failed does not count as a failure still prints the tree and exits 0.
int run_parse(command_context& c) {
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
  // Table entries carry no signature, so these casts must match the routines' real parameters; the
  // compiler cannot check them.
  auto parse = reinterpret_cast<yowrpars_type*>(t->table[ENTRY_YOWRPARS]);
  auto term = reinterpret_cast<yowrterm_type*>(t->table[ENTRY_YOWRTERM]);
  task_control_record* owner = current_task_record()->control;
  const std::string& text = c.args[1];
  where_node* tree = nullptr;
  status_t st = 0;
  status_t ended =
      run_step([&] { st = parse(owner, text.data(), static_cast<std::int32_t>(text.size()), &tree); });
  // When the step itself ended, parse may not have returned, so neither st nor tree is looked at.
  if (ended != 0) {
    std::printf("step ended: status 0x%08X\n", ended);
    return 1;
  }
  if (!st_failed(st)) print_tree(tree, 0);
  if (st == 0)
    std::printf("status 0\n");
  else
    std::printf("status 0x%08X  %s\n", st, status_text(c.h, st, {}).c_str());
  // Runs last, once the tree has been printed, and is skipped when the table has no such entry.
  if (term != nullptr) run_step([&] { term(owner); });
  return st_failed(st) ? 1 : 0;
}

command where_command("where",
                      "  where parse 'TEXT'\n"
                      "                 parse a WHERE clause with kivfiltr and print its tree,\n"
                      "                 one node a line, with the parse status",
                      [](command_context& c) {
                        // The subcommand stays in args[0], which is why run_parse expects two
                        // arguments and takes the text from args[1].
                        if (!c.args.empty() && c.args[0] == "parse") return run_parse(c);
                        std::fprintf(stderr, "usage: kivhost where parse 'TEXT'\n");
                        return 2;
                      });

}  // namespace

}  // namespace platform
