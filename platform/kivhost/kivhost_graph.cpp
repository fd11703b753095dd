// kivhost graph DATA.csv --template NAME [--var ROLE=VARIABLE...] [--dest NAME...]
//               [--templates FILE] [--where 'CLAUSE'] [--data-set MORE.csv [--column NAME...]]
//
// A producing step that makes a statistical-graph output: the data set's
// variables become the columns of a data object, each --var becomes a
// scalar of it (ROLE holding the name of the variable that plays the
// template's role ROLE), and the output is added under the graph template
// NAME. The template opens the session's internal document; when the
// output ends, the output module reads the table back from the document,
// keeps the columns the template's variables name, runs the template's
// expression operators level by level and publishes the computed table as
// the graph output, which reaches the destinations (LISTING by default;
// RECORD logs every event it receives). With --where, the internal
// document keeps only the rows the clause accepts when a template's WHERE
// operator hands it a table (the WHERE module evaluates the clause).
//
// The graph template is restored by name from a template store through the
// session's template path manager, as kivhost print restores its table
// template: the shipped examples/templates.kivstore (made by `kivhost
// templates`, platform/objects/graph_templates.cpp lists them) unless --templates
// names another store.
//
// With --data-set, the graph is made from sources instead (OM_ADD_GRAPH):
// DATA.csv's table is put into the internal document as the table
// "Source", and the template's column variables that it lacks are looked
// for among the variables of the host data set MORE.csv (member MORE of a
// library whose directory is MORE.csv's). The shipped templates name their
// roles only (dynamic variables, which a data set does not serve): each
// --column NAME adds the column variable NAME to the shipped template's
// definition for the run.
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host/ids.h"
#include "host/items.h"
#include "host/object_records.h"
#include "host/open_data_sets.h"
#include "host/status.h"
#include "host/tables.h"
#include "platform/objects/stat_summary.h"
#include "platform/storage/block_io.h"
#include "platform/objects/collections.h"
#include "platform/services/data_sets.h"
#include "platform/objects/destination_agents.h"
#include "platform/objects/document_where.h"
#include "platform/objects/graph_templates.h"
#include "platform/host.h"
#include "platform/objects/internal_document.h"
#include "platform/kernel/kernel_data_access.h"
#include "platform/kivhost/kivhost.h"
#include "platform/kivhost/kivhost_templates.h"
#include "platform/kivhost/kivhost_where.h"
#include "platform/services/regular_files.h"
#include "platform/pools.h"
#include "platform/messages.h"
#include "platform/objects/object_system.h"
#include "output/server.h"
#include "runtime/session.h"

namespace platform {

namespace {

constexpr unsigned ENTRY_QISTINI = 12;
constexpr unsigned ENTRY_QISTXT = 21;
constexpr unsigned ENTRY_QISGRPH = 70;
constexpr std::uint32_t DATA_SET_LIBRARY = 43;
constexpr const char* DATA_SET_LIBREF = "GRAPHDS";

struct graph_request {
  std::string file, template_name, templates;
  std::vector<std::pair<std::string, std::string>> roles;
  std::vector<std::string> destinations;
  std::string where;
  std::string data_set;  // --data-set: a graph made from sources
  std::vector<std::string> columns;  // --column: column variables added to the template
};

// Options take one word (--var and --dest: their words up to the next
// option); an option without a word, or one not known, is refused.
bool parse(const std::vector<std::string>& args, graph_request& r) {
  std::string option;
  bool valued = true;  // the last option given has its word
  for (const std::string& a : args) {
    if (is_option(a)) {
      if (!valued) return false;
      if (a != "--template" && a != "--var" && a != "--dest" && a != "--templates" && a != "--where" &&
          a != "--data-set" && a != "--column")
        return false;
      option = a;
      valued = false;
      continue;
    }
    valued = true;
    if (option.empty()) {
      if (!r.file.empty()) return false;
      r.file = a;
    } else if (option == "--template") {
      r.template_name = a;
      option.clear();
    } else if (option == "--templates") {
      r.templates = a;
      option.clear();
    } else if (option == "--where") {
      r.where = a;
      option.clear();
    } else if (option == "--data-set") {
      r.data_set = a;
      option.clear();
    } else if (option == "--column") {
      r.columns.push_back(a);
      option.clear();
    } else if (option == "--var") {
      const std::size_t eq = a.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == a.size()) return false;
      r.roles.emplace_back(a.substr(0, eq), a.substr(eq + 1));
    } else {
      r.destinations.push_back(a);
    }
  }
  return valued && !r.file.empty() && !r.template_name.empty() && (r.columns.empty() || !r.data_set.empty());
}

// A text item over t, which must outlive the call the item is given to.
argument_item text(std::uint16_t key, std::string_view t) {
  return make_text_item(key, t.data(), static_cast<std::uint16_t>(std::min<std::size_t>(t.size(), 0xFFFF)));
}

argument_item object(std::uint16_t key, void* o) { return make_address_item(key, ITEM_OBJECT, o); }

void delete_object(void* o) {
  if (o == nullptr) return;
  auto* h = static_cast<object_header*>(o);
  call_cell(h->cls->cells[CELL_DELETE], o, OM_DELETE, 0, nullptr);
}

void* make(host& h, void* at, const char* family, const char* cls, std::vector<argument_item> more = {}) {
  std::vector<argument_item> items = {text(KEY_FAMILY, family), text(KEY_CLASS, cls), object(KEY_RESULT_OBJECT, nullptr)};
  items.insert(items.end(), more.begin(), more.end());
  status_t st = send_method(at, OM_NEW_INSTANCE, static_cast<std::int32_t>(items.size()), items.data());
  if (st_failed(st)) {
    std::fprintf(stderr, "kivhost: cannot make %s.%s: status 0x%08X  %s\n", family, cls, st,
                 prepared_status_text(h, st).c_str());
    return nullptr;
  }
  return items[2].address;
}

std::size_t raised_count(host& h) {
  auto& m = h.area<message_state>();
  std::lock_guard<std::mutex> g(m.lock);
  return m.raised.size();
}

// The operators that had no result (message 580/737) among the messages
// raised from the one at `from` on.
std::size_t failed_operators(host& h, std::size_t from) {
  auto& m = h.area<message_state>();
  std::lock_guard<std::mutex> g(m.lock);
  std::size_t n = 0;
  for (std::size_t i = from; i < m.raised.size(); ++i) n += m.raised[i].set == 580 && m.raised[i].number == 737;
  return n;
}

bool same_name(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

std::string template_names() {
  std::string names;
  for (const graph_template_definition& t : shipped_graph_templates()) names += " " + t.name;
  return names;
}

// Each role names a variable of the data set: a misspelt one would only
// leave the template's operators without their column.
bool roles_name_variables(const graph_request& r, const data_set& ds) {
  const auto& v = ds.variables();
  for (const auto& [role, variable] : r.roles) {
    const std::string& wanted = variable;
    if (std::none_of(v.begin(), v.end(), [&](const data_set_variable& d) { return same_name(d.name, wanted); })) {
      std::string names;
      for (const data_set_variable& d : v) names += " " + d.name;
      std::fprintf(stderr, "kivhost: %s has no variable %s (--var %s=%s); variables:%s\n", r.file.c_str(),
                   variable.c_str(), role.c_str(), variable.c_str(), names.c_str());
      return false;
    }
  }
  return true;
}

using graphics_switch = status_t(qis::session_control_block*, std::int32_t, std::uint32_t);

// One run of the command once its request is read: each step below is a
// method, called by run in this order.
class graph_step {
 public:
  graph_step(command_context& c, const graph_request& r) : c_(c), r_(r) {}

  // The modules loaded, the host classes the graph needs installed and the
  // output module's session found.
  bool start_session() {
    if (!load_modules(c_, {"kivqis", "kivfiltr", "kivpages"})) return false;
    if (!r_.where.empty()) set_document_where(c_.h, r_.where);
    install_collections(c_.h);
    install_statement_class(c_.h);
    install_destination_agents(c_.h);
    install_internal_document(c_.h);
    install_graph_templates(c_.h);
    install_stat_summary(c_.h);
    agents_of(c_.h).listing_file = stdout;

    auto* qistini = qis_routine<qis::session_control_block*(void*)>(c_.h, ENTRY_QISTINI);
    qistxt_ = qis_routine<const void*(const char*, std::int32_t)>(c_.h, ENTRY_QISTXT);
    session_ = qistini != nullptr ? qistini(nullptr) : nullptr;
    if (session_ == nullptr || session_->server == nullptr || qistxt_ == nullptr) {
      std::fprintf(stderr, "kivhost: the output module has no session\n");
      return false;
    }
    qisgrph_ = qis_routine<graphics_switch>(c_.h, ENTRY_QISGRPH);
    return true;
  }

  // --data-set: the data set's directory becomes a library whose member is
  // the file's name, and the session opens the internal document the graph
  // is made from. 0, or the command's exit code.
  int prepare_sources() {
    if (r_.data_set.empty()) return 0;
    const std::filesystem::path path(r_.data_set);
    if (path.extension() != ".csv" || path.stem().empty()) {
      std::fprintf(stderr, "kivhost: --data-set wants a file NAME.csv, not %s\n", r_.data_set.c_str());
      return 2;
    }
    // The output module reads it later, as a member: a file that is not
    // there (or no regular file) is refused now, not met as an empty graph.
    file_refusal why = file_refusal::none;
    const int fd = open_regular_file(r_.data_set, why);
    if (fd < 0) {
      std::fprintf(stderr, "kivhost: the data set %s could not be opened: it %s\n", r_.data_set.c_str(),
                   refusal_text(why));
      return 1;
    }
    ::close(fd);
    member_ = path.stem().string();
    for (char& ch : member_) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const std::string directory = path.has_parent_path() ? path.parent_path().string() : std::string(".");
    assign_library(c_.h, DATA_SET_LIBRARY, DATA_SET_LIBREF, directory);
    if (qisgrph_ == nullptr || st_failed(qisgrph_(session_, 1, qis::SESSION_GRAPHICS))) {
      std::fprintf(stderr, "kivhost: the output module opens no internal document\n");
      return 1;
    }
    return 0;
  }

  // The graph template, restored by name into a cache of the step's own;
  // on failure the cache is gone again.
  bool restore_template(const template_store_file& store) {
    cache_pool_ = create_pool(c_.h, nullptr, "graph templates", false);
    cache_ = make(c_.h, session_->root, "Collection", "AssociativeArray",
                  {make_address_item(KEY_POOL, ITEM_ADDRESS, cache_pool_), make_int_item(KEY_COLL_162, 0),
                   make_int_item(KEY_COLL_159, 3), make_int_item(KEY_COLL_160, 5)});
    if (cache_ != nullptr && session_->template_path_manager != nullptr) {
      argument_item items[6] = {text(0, r_.template_name), object(0, task_string_manager(c_.h)), object(0, cache_),
                                object(0, nullptr),        text(KEY_LIBREF, store.libref),  text(KEY_MEMBER, store.member)};
      status_t st = send_method(session_->template_path_manager, OM_RESTORE, 6, items);
      template_ = st_failed(st) ? nullptr : items[3].address;
    }
    const class_record* graph_class = find_class(c_.h, "TEMPLATE", "STATGRAPH");
    if (template_ == nullptr || static_cast<object_header*>(template_)->cls != graph_class) {
      std::fprintf(stderr, "kivhost: no graph template %s in %s; templates:%s\n", r_.template_name.c_str(),
                   r_.templates.c_str(), template_names().c_str());
      release_template();
      return false;
    }
    return true;
  }

  // --column: the shipped definition with the column variables added; false
  // (with a message) when the template is not a shipped one.
  bool extend_template() {
    if (r_.columns.empty()) return true;
    const graph_template_definition* shipped = nullptr;
    for (const graph_template_definition& t : shipped_graph_templates())
      if (strcasecmp(t.name.c_str(), r_.template_name.c_str()) == 0) shipped = &t;
    if (shipped != nullptr) {
      graph_template_definition d = *shipped;
      d.name = r_.template_name;
      for (const std::string& column : r_.columns) d.variables.emplace_back(column, 5);
      extended_ = make_graph_template(c_.h, d);
    }
    if (extended_ == nullptr) {
      std::fprintf(stderr, "kivhost: --column adds to a shipped template only; templates:%s\n", template_names().c_str());
      return false;
    }
    return true;
  }

  // The template the outputs are added under: the extended one if any.
  void* chosen_template() const { return extended_ != nullptr ? extended_ : template_; }
  qis::session_control_block* session() const { return session_; }

  // Opens the destinations at the session's server; those opened are
  // closed by end_step whether or not all opened.
  bool open_destinations() {
    for (const std::string& name : r_.destinations) {
      argument_item items[3] = {text(KEY_DESTINATION, name), make_int_item(KEY_HANDLE, 0),
                                object(KEY_RESULT_OBJECT, nullptr)};
      items[1].type = ITEM_LONG;
      status_t st = send_method(session_->server, OM_PRESENTATION, 3, items);
      if (st_failed(st) || items[1].value == 0) {
        std::fprintf(stderr, "kivhost: cannot open destination %s: status 0x%08X  %s\n", name.c_str(), st,
                     prepared_status_text(c_.h, st).c_str());
        return false;
      }
      opened_.push_back(items[1].value);
    }
    return true;
  }

  // The producing step: a manager and a data object over the data set's
  // variables, the output added and its rows put and ended, the graph from
  // sources added when asked for, and the run ended. 0, or 1 when any part
  // failed.
  int produce(data_set& ds) {
    int result = 0;
    void* manager = make(c_.h, session_->root, "qis", "manager", {text(KEY_NAME, "Graph")});
    void* data = manager != nullptr ? make(c_.h, manager, "qis", "data") : nullptr;
    if (data == nullptr) result = 1;
    observation_columns columns(ds);
    if (data != nullptr) {
      void* output = add_output(manager, data, columns);
      put_rows(data, ds, columns);
      result = end_output(manager, output);
      if (!r_.data_set.empty() && result == 0) result = add_graph_from_sources(manager);
    }
    if (manager != nullptr) {
      send_method(manager, OM_END_RUN, 0, nullptr);
      delete_object(manager);
    }
    return result;
  }

  // The internal document closed (when the graph came from sources) and the
  // destinations opened closed again.
  void end_step() {
    if (!r_.data_set.empty() && qisgrph_ != nullptr) qisgrph_(session_, 0, qis::SESSION_GRAPHICS);
    for (std::int32_t id : opened_) {
      argument_item close[2] = {make_int_item(KEY_HANDLE, id), make_int_item(KEY_CLEAR, 1)};
      close[0].type = ITEM_LONG;
      send_method(session_->server, OM_PRESENTATION, 2, close);
    }
  }

  void release_template() {
    delete_object(extended_);
    delete_object(template_);
    delete_object(cache_);
    if (cache_pool_ != nullptr) delete_pool(c_.h, cache_pool_);
    extended_ = template_ = cache_ = nullptr;
    cache_pool_ = nullptr;
  }

 private:
  argument_item handle(const std::string& t) {
    return make_address_item(0, ITEM_TEXT_HANDLE, const_cast<void*>(qistxt_(t.data(), static_cast<std::int32_t>(t.size()))));
  }

  // The data object's columns and role scalars declared and the output
  // added; the output made, or null.
  void* add_output(void* manager, void* data, observation_columns& columns) {
    columns.declare(data, [&](const std::string& t) { return handle(t).address; });
    for (const auto& [role, variable] : r_.roles) {
      argument_item set[2] = {handle(role), text(KEY_VALUE, variable)};
      set[0].key = KEY_SCALAR;
      send_method(data, OM_SET_SCALARS, 2, set);
    }
    send_method(data, OM_INIT, 0, nullptr);
    // From sources: the table goes to the internal document as "Source".
    const bool from_sources = !r_.data_set.empty();
    argument_item name = handle(from_sources ? "Source" : "Graph"),
                  chosen = handle(from_sources ? "Base.Document.Table" : r_.template_name);
    name.key = KEY_NAME;
    chosen.key = KEY_TEMPLATE;
    // A table kept for the graph reaches the internal document only.
    argument_item add[5] = {object(0, nullptr), object(0, data), name, chosen, make_boolean_item(KEY_DOC_COPY, true)};
    send_method(manager, OM_ADD_OUTPUT, from_sources ? 5 : 4, add);
    return add[0].address;
  }

  void put_rows(void* data, data_set& ds, observation_columns& columns) {
    for (std::int32_t o = 0; o < static_cast<std::int32_t>(ds.observations()); ++o) {
      ds.read_observation(o);
      columns.fill();
      send_method(data, OM_PUT, 0, nullptr);
    }
    send_method(data, OM_TERM, 0, nullptr);
  }

  // Ends the output, which computes and publishes the graph. 0, or 1 when
  // the end failed or an operator had no result (each one said so): the
  // graph is incomplete and the step does not end as a success.
  int end_output(void* manager, void* output) {
    const std::size_t raised_before = raised_count(c_.h);
    if (output == nullptr) return 0;
    int result = 0;
    argument_item end = object(0, output);
    if (status_t st = send_method(manager, OM_END_OUTPUT, 1, &end); st_failed(st)) {
      std::fprintf(stderr, "kivhost: the graph output failed: status 0x%08X  %s\n", st,
                   prepared_status_text(c_.h, st).c_str());
      result = 1;
    }
    if (failed_operators(c_.h, raised_before) > 0) result = 1;
    return result;
  }

  // --data-set: the graph made from the internal document's "Source" table
  // and the host data set's variables (OM_ADD_GRAPH). Failures on the way
  // are the manager's to report (the log and a signal to the task); it
  // answers a status only when memory ran out.
  int add_graph_from_sources(void* manager) {
    const void* sources[1] = {handle("Source").address};
    argument_item names = make_address_item(KEY_SOURCE_NAMES, ITEM_TEXT_HANDLES, sources);
    names.counted.length = 1;
    names.counted.address = sources;
    argument_item graph_name = handle("Graph"), graph_template = handle(r_.template_name);
    graph_name.key = KEY_NAME;
    graph_template.key = KEY_TEMPLATE;
    argument_item items[5] = {graph_name, graph_template, names, text(KEY_LIBREF, DATA_SET_LIBREF),
                              text(KEY_MEMBER, member_)};
    auto failures = [&] {
      auto& rows = c_.h.area<data_rows_state>();
      std::lock_guard<std::mutex> g(rows.lock);
      return rows.signals.size();
    };
    const std::size_t before = failures();
    if (status_t st = send_method(manager, OM_ADD_GRAPH, 5, items); st_failed(st)) {
      std::fprintf(stderr, "kivhost: the graph from sources failed: status 0x%08X  %s\n", st,
                   prepared_status_text(c_.h, st).c_str());
      return 1;
    }
    if (failures() != before) {
      std::fprintf(stderr, "kivhost: the graph from sources failed (the log above says why)\n");
      return 1;
    }
    return 0;
  }

  command_context& c_;
  const graph_request& r_;
  qis::session_control_block* session_ = nullptr;
  const void* (*qistxt_)(const char*, std::int32_t) = nullptr;
  graphics_switch* qisgrph_ = nullptr;
  std::string member_;  // --data-set: the data set's member in its library
  std::vector<std::int32_t> opened_;
  host_pool* cache_pool_ = nullptr;
  void* cache_ = nullptr;
  void* template_ = nullptr;
  void* extended_ = nullptr;
};

int run(command_context& c) {
  graph_request r;
  if (!parse(c.args, r)) {
    std::fprintf(stderr,
                 "usage: kivhost graph DATA.csv --template NAME [--var ROLE=VARIABLE...] [--dest NAME...] "
                 "[--templates FILE] [--where 'CLAUSE'] [--data-set MORE.csv [--column NAME...]]\n"
                 "templates:%s\n",
                 template_names().c_str());
    return 2;
  }
  if (r.templates.empty()) r.templates = default_template_store();
  template_store_file store;
  if (!open_template_store_file(c.h, r.templates, store)) {
    std::fprintf(stderr, "kivhost: %s is no template store file (DIR/NAME.kivstore)\n", r.templates.c_str());
    return 2;
  }
  if (r.destinations.empty()) r.destinations.emplace_back("LISTING");
  std::unique_ptr<data_set> ds;
  if (status_t s = data_set::open(c.h, r.file, ds, data_set_rows::streamed); s != 0) {
    std::fprintf(stderr, "kivhost: cannot read data set %s: status 0x%08X  %s\n", r.file.c_str(), s,
                 prepared_status_text(c.h, s).c_str());
    return 1;
  }
  if (!roles_name_variables(r, *ds)) return 1;
  if (!r.where.empty()) {
    // A clause that does not parse, or names a variable the data set lacks,
    // or compares a variable with a value of the other type, is refused
    // before the step: applied, it would keep nothing or leave the graph
    // unfiltered without a word.
    where_node* tree = nullptr;
    const registered_table* table = nullptr;
    const bool parsed = compile_where(c, r.where, ds.get(), tree, table);
    end_where(table);
    if (!parsed) return 2;
  }
  graph_step s(c, r);
  if (!s.start_session()) return 1;
  if (int code = s.prepare_sources(); code != 0) return code;
  if (!s.restore_template(store)) return 1;
  int result = s.extend_template() ? 0 : 1;
  if (result == 0) {
    memory_templates templates(c.h, s.session(), {{r.template_name, s.chosen_template()}});
    if (!s.open_destinations()) result = 1;
    if (result == 0) result = s.produce(*ds);
    s.end_step();
  }
  s.release_template();
  print_recorded_events(c.h);
  return result;
}
command graph_command("graph",
                      "  graph DATA.csv --template NAME [--var ROLE=VARIABLE...] [--dest NAME...] [--templates FILE]\n"
                      "        [--where 'CLAUSE'] [--data-set MORE.csv [--column NAME...]]\n"
                      "                 a graph output: the template's operators compute its table from the\n"
                      "                 data set (ROLE=VARIABLE: the variable that plays a template's role;\n"
                      "                 CLAUSE: the rows a template's WHERE operator keeps; MORE.csv: the graph\n"
                      "                 is made from DATA.csv's table in the internal document and this\n"
                      "                 data set's variables; NAME: a column variable added to the template,\n"
                      "                 taken from the table or else from the data set)",
                      run);

}  // namespace

}  // namespace platform
