// kivhost build matrix NAME... --values V...   a symmetric matrix (packed
//                                              lower triangle by rows)
// kivhost build vector NAME... --values V...   one row of values
// kivhost build facts LABEL=VALUE...           a fact list
//
// A producing step that makes one output with a builder of the output
// module (qismat, qisvec, qisaddf), as producing code calls them, to the
// LISTING destination. A fact value that reads as a whole number is an
// integer fact, another number a numeric one, anything else a text.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/ids.h"
#include "host/items.h"
#include "host/object_records.h"
#include "host/status.h"
#include "host/tables.h"
#include "platform/collections.h"
#include "platform/destination_agents.h"
#include "platform/host.h"
#include "platform/kivhost.h"
#include "platform/messages.h"
#include "platform/object_system.h"
#include "runtime/session.h"

namespace platform {

namespace {

// Indexes into the output module's routine table, used by qis_entry. The builders themselves are
// not reached this way but by symbol name, through exported.
constexpr unsigned ENTRY_QISTINI = 12;
constexpr unsigned ENTRY_QISTXT = 21;

using handle = const void*;
using qismat_routine = std::int32_t(void*, handle, handle*, const double*, std::int32_t, const char* const*,
                                    std::int32_t, std::int32_t, handle, handle, handle);
using qisvec_routine = std::int32_t(void*, handle, handle*, const double*, std::int32_t, const char* const*,
                                    std::int32_t, std::int32_t, handle, handle);
using qisaddf_routine = std::int32_t(void*, handle, const void*, char);

// A routine the output module offers by name.
template <typename F>
F* exported(host& h, const char* name) {
  // Modules are searched in the order the host lists them and the first one that exports the name
  // wins. Entries without a library handle are passed over, and null is the answer when none has
  // the symbol.
  for (const auto& m : h.modules())
    if (void* f = m->library != nullptr ? dlsym(m->library, name) : nullptr) return reinterpret_cast<F*>(f);
  return nullptr;
}

// Null when the table is not registered, so callers test the result before calling. F has to be
// the routine's true signature, because the cast checks nothing.
template <typename F>
F* qis_entry(host& h, unsigned entry) {
  const registered_table* t = h.table(tables::QIS);
  return t == nullptr || t->table == nullptr ? nullptr : reinterpret_cast<F*>(t->table[entry]);
}

// The length leaves out the terminating zero, so LISTING is passed as 7 characters.
argument_item text_of(std::uint16_t key, const char* t) {
  return make_text_item(key, t, static_cast<std::uint16_t>(std::char_traits<char>::length(t)));
}

// Returns the exit status 2, so that a caller can print the usage and leave in one statement.
int usage() {
  std::fprintf(stderr,
               "usage: kivhost build matrix NAME... --values V...\n"
               "       kivhost build vector NAME... --values V...\n"
               "       kivhost build facts LABEL=VALUE...\n");
  return 2;
}

// Checks the whole command line before any module is loaded, then opens LISTING, makes an output
// manager, lets one builder produce the output and takes everything down in reverse order. From
// the manager on, failures are kept in result instead of returned, so the closing steps still run.
int run(command_context& c) {
  if (c.args.empty()) return usage();
  const std::string what = c.args[0];
  std::vector<std::string> names;
  std::vector<double> values;
  bool in_values = false;
  for (std::size_t i = 1; i < c.args.size(); ++i) {
    // Words before --values are collected as names and words after it as numbers. For facts the
    // names vector holds the LABEL=VALUE words.
    if (c.args[i] == "--values") {
      in_values = true;
      continue;
    }
    if (!in_values) {
      names.push_back(c.args[i]);
      continue;
    }
    char* end = nullptr;
    values.push_back(std::strtod(c.args[i].c_str(), &end));
    // strtod must have stopped at the end of the word, so 1.5x is refused and not read as 1.5.
    if (end == nullptr || *end != '\0') return usage();
  }
  const std::size_t n = names.size();
  // A packed lower triangle of n rows has 1 + 2 + ... + n values, so three names need 3 * 4 / 2 =
  // 6. A vector needs one value a name, and facts need at least one word and no --values.
  if ((what == "matrix" && values.size() != n * (n + 1) / 2) || (what == "vector" && values.size() != n) ||
      (what == "facts" && (n == 0 || in_values)) || (what != "matrix" && what != "vector" && what != "facts"))
    return usage();
  if (!load_modules(c, {"kivqis"})) return 1;
  install_collections(c.h);
  install_statement_class(c.h);
  install_destination_agents(c.h);
  // Set before the destination is opened below, so that the listing goes to standard output.
  agents_of(c.h).listing_file = stdout;
  auto* qistini = qis_entry<qis::session_control_block*(void*)>(c.h, ENTRY_QISTINI);
  auto* qistxt = qis_entry<handle(const char*, std::int32_t)>(c.h, ENTRY_QISTXT);
  qis::session_control_block* session = qistini != nullptr ? qistini(nullptr) : nullptr;
  if (session == nullptr || session->server == nullptr || qistxt == nullptr) {
    std::fprintf(stderr, "kivhost: the output module has no session\n");
    return 1;
  }
  auto intern = [&](const std::string& t) { return qistxt(t.data(), static_cast<std::int32_t>(t.size())); };
  argument_item open[2] = {text_of(KEY_DESTINATION, "LISTING"), make_int_item(KEY_HANDLE, 0)};
  // The handle item starts at 0 and is read again after the open message: its value is what
  // identifies the destination when it is closed at the end.
  open[1].type = ITEM_LONG;
  if (status_t st = send_method(session->server, OM_PRESENTATION, 2, open); st_failed(st)) {
    std::fprintf(stderr, "kivhost: cannot open LISTING: status 0x%08X\n", st);
    return 1;
  }
  argument_item make[4] = {text_of(KEY_FAMILY, "qis"), text_of(KEY_CLASS, "manager"),
                           make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr), text_of(KEY_NAME, "Build")};
  status_t st = send_method(session->root, OM_NEW_INSTANCE, 4, make);
  // The new object comes back in the address of the third item, which started as null; status and
  // address are both tested before it is used.
  void* manager = make[2].address;
  int result = 0;
  std::vector<const char*> texts;
  // These pointers point into the strings of names, so names must not be changed until the builder
  // has returned.
  for (const std::string& s : names) texts.push_back(s.c_str());
  std::vector<handle> handles(n);
  if (st_failed(st) || manager == nullptr) {
    std::fprintf(stderr, "kivhost: cannot make the output manager: status 0x%08X\n", st);
    result = 1;
  } else if (what == "matrix") {
    auto* qismat = exported<qismat_routine>(c.h, "qismat");
    // The or stops at a missing routine, so it is never called through null; either a missing
    // routine or a nonzero answer makes result 1.
    result = qismat == nullptr || qismat(manager, intern("Base.Matrix"), handles.data(), values.data(),
                                         static_cast<std::int32_t>(n), texts.data(), 10, 0, intern("Name"),
                                         intern("Matrix"), intern("Matrix")) != 0;
  } else if (what == "vector") {
    auto* qisvec = exported<qisvec_routine>(c.h, "qisvec");
    result = qisvec == nullptr || qisvec(manager, intern("Base.Vector"), handles.data(), values.data(),
                                         static_cast<std::int32_t>(n), texts.data(), 10, 0, intern("Vector"),
                                         intern("Vector")) != 0;
  } else {
    auto* qisaddf = exported<qisaddf_routine>(c.h, "qisaddf");
    argument_item f[3] = {text_of(KEY_FAMILY, "qis"), text_of(KEY_CLASS, "factoid"),
                          make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr)};
    void* facts = !st_failed(send_method(session->root, OM_NEW_INSTANCE, 3, f)) ? f[2].address : nullptr;
    // A missing routine or fact list sets result to 1, and the loop below then does not run at
    // all.
    result = qisaddf == nullptr || facts == nullptr;
    for (std::size_t i = 0; result == 0 && i < n; ++i) {
      // The split is at the first equals sign, so a=b=c is the label a with the value b=c. A word
      // without one sets result to 2, which prints the usage only after the cleanup.
      const std::size_t eq = names[i].find('=');
      if (eq == std::string::npos) {
        result = 2;
        break;
      }
      const std::string label = names[i].substr(0, eq), value = names[i].substr(eq + 1);
      char* end = nullptr;
      const double d = std::strtod(value.c_str(), &end);
      const bool number = !value.empty() && end != nullptr && *end == '\0';
      const auto whole = static_cast<std::int32_t>(d);
      // The letter has to match what the pointer points to: 'i' a 32-bit integer, 'n' a double,
      // 'l' characters. The value 5 survives the round trip through the integer and is passed as
      // 'i', as is 5.0; 2.5 becomes 2, differs, and goes as 'n'; 12abc is not a number and goes as
      // text.
      if (number && static_cast<double>(whole) == d)
        result = qisaddf(facts, intern(label), &whole, 'i');
      else if (number)
        result = qisaddf(facts, intern(label), &d, 'n');
      else
        result = qisaddf(facts, intern(label), value.c_str(), 'l');
    }
    if (facts != nullptr) {
      // The list is sent OM_TERM only when every fact was added, but it is deleted either way,
      // before its manager is.
      if (result == 0) send_method(facts, OM_TERM, 0, nullptr);
      auto* h = static_cast<object_header*>(facts);
      call_cell(h->cls->cells[CELL_DELETE], facts, OM_DELETE, 0, nullptr);
    }
  }
  if (manager != nullptr) {
    // The run is ended before the manager is deleted, and both happen while LISTING is still open.
    send_method(manager, OM_END_RUN, 0, nullptr);
    auto* h = static_cast<object_header*>(manager);
    call_cell(h->cls->cells[CELL_DELETE], manager, OM_DELETE, 0, nullptr);
  }
  // Closes the destination by the handle that the open message left in open[1].
  argument_item close[2] = {make_int_item(KEY_HANDLE, open[1].value), make_int_item(KEY_CLEAR, 1)};
  close[0].type = ITEM_LONG;
  send_method(session->server, OM_PRESENTATION, 2, close);
  if (result == 2) return usage();
  if (result != 0) std::fprintf(stderr, "kivhost: build %s failed\n", what.c_str());
  return result;
}

command build_command("build",
                      "  build matrix NAME... --values V... | vector NAME... --values V... | facts LABEL=VALUE...\n"
                      "                 a producing step that makes one output with the matrix, vector or\n"
                      "                 fact builder, to the LISTING destination",
                      run);

}  // namespace

}  // namespace platform
