// kivhost print DATA.csv [--by VAR...] [--title TEXT...] [--note TEXT]
//                        [--dest NAME[:select-path]...] [--exclude PATH]
//                        [--templates FILE]
//
// A producing step as the host runs one: it opens the destinations with
// destination statements at the session's output server (a select path
// after the name makes that destination's select list; --exclude adds to
// the overall exclude list), creates the task's output manager, gives it
// the titles, declares the data set's variables as the columns of a data
// object, adds the output "Table", puts the observations as rows and ends
// the output, once per BY group when BY variables are given (observations
// are taken in the order of the BY values, the data set's order kept
// within a group). The table template is restored by name from a template
// store, the shipped examples/templates.kivstore unless --templates names
// another. The LISTING destination writes the tables to standard output;
// the RECORD destination's event log follows the listing.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include "host/ids.h"
#include "host/items.h"
#include "host/object_records.h"
#include "host/open_data_sets.h"
#include "host/status.h"
#include "host/tables.h"
#include "output/directory.h"
#include "platform/objects/collections.h"
#include "platform/services/data_sets.h"
#include "platform/objects/destination_agents.h"
#include "platform/host.h"
#include "platform/kivhost/kivhost.h"
#include "platform/services/host_titles.h"
#include "platform/kivhost/kivhost_templates.h"
#include "platform/messages.h"
#include "platform/objects/object_system.h"
#include "platform/pools.h"
#include "runtime/session.h"

namespace platform {

namespace {

// Entries of zqistbl used here.
constexpr unsigned ENTRY_QISADDP = 5;
constexpr unsigned ENTRY_QISTXT = 21;

struct print_request {
  std::string file;
  std::string templates;
  std::vector<std::string> by, titles, notes;
  std::vector<std::pair<std::string, std::string>> destinations;  // name, select path
  std::vector<std::string> excluded;
};

// Options take their words up to the next option (--note and --templates
// one word); an option without a word, or one not known, is refused.
bool parse(const std::vector<std::string>& args, print_request& r) {
  std::string option;  // the option the next words belong to ("": the file)
  bool valued = true;  // the last option given has its word
  for (const std::string& a : args) {
    if (is_option(a)) {
      if (!valued) return false;
      if (a != "--by" && a != "--title" && a != "--note" && a != "--dest" && a != "--exclude" && a != "--templates")
        return false;
      option = a;
      valued = false;
      continue;
    }
    valued = true;
    if (option.empty()) {
      if (!r.file.empty()) return false;
      r.file = a;
    } else if (option == "--by") {
      r.by.push_back(a);
    } else if (option == "--title") {
      r.titles.push_back(a);
    } else if (option == "--exclude") {
      r.excluded.push_back(a);
    } else if (option == "--dest") {
      std::size_t colon = a.find(':');
      r.destinations.emplace_back(a.substr(0, colon), colon == std::string::npos ? "" : a.substr(colon + 1));
    } else if (option == "--note") {
      r.notes.push_back(a);
      option.clear();
    } else {
      r.templates = a;
      option.clear();
    }
  }
  return valued && !r.file.empty();
}

argument_item text(std::uint16_t key, std::string_view t) { return text_item(key, t); }

argument_item object(std::uint16_t key, void* o) { return make_address_item(key, ITEM_OBJECT, o); }

void* delete_object(void* o) {
  if (o != nullptr) {
    auto* h = static_cast<object_header*>(o);
    call_cell(h->cls->cells[CELL_DELETE], o, OM_DELETE, 0, nullptr);
  }
  return nullptr;
}

class step {
 public:
  explicit step(host& h) : h_(h) {}
  ~step() {
    delete_object(template_);
    delete_object(cache_);
    if (cache_pool_ != nullptr) delete_pool(h_, cache_pool_);
    for (std::int32_t id : opened_) {
      argument_item close[2] = {make_int_item(KEY_HANDLE, id), make_int_item(KEY_CLEAR, 1)};
      close[0].type = ITEM_LONG;
      send_method(session_->server, OM_PRESENTATION, 2, close);
    }
  }

  bool begin() {
    session_ = qis_session(h_);
    if (session_ == nullptr || session_->server == nullptr) {
      std::fprintf(stderr, "kivhost: the output module has no session\n");
      return false;
    }
    return true;
  }

  const void* handle(const std::string& t) {
    auto* qistxt = qis_routine<const void*(const char*, std::int32_t)>(h_, ENTRY_QISTXT);
    return qistxt(t.data(), static_cast<std::int32_t>(t.size()));
  }

  // A selection path "A.B.C" as path nodes from the session's pool; null
  // when it cannot be made. An element "NAME#n" (n from 1) names the n-th
  // output of that name: the occurrence the router counts down.
  qis::path_node* path(const std::string& text) {
    auto* qisaddp = qis_routine<status_t(qis::path_node**, host_pool*, std::int32_t, const char*, std::int32_t,
                                         std::uint32_t, const char*, std::int32_t, std::uint32_t, std::uint32_t)>(
        h_, ENTRY_QISADDP);
    qis::path_node* node = nullptr;
    for (std::size_t at = 0; at <= text.size();) {
      std::size_t dot = std::min(text.find('.', at), text.size());
      std::string_view element(text.data() + at, dot - at);
      std::int32_t occurrence = 0;
      if (const std::size_t mark = element.rfind('#'); mark != std::string_view::npos) {
        const std::string_view digits = element.substr(mark + 1);
        if (!digits.empty() && digits.size() <= 6 &&
            std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
          occurrence = std::stoi(std::string(digits));
          if (occurrence == 0) return nullptr;
          element = element.substr(0, mark);
        }
      }
      if (st_failed(qisaddp(&node, session_->area->pool, occurrence, element.data(),
                            static_cast<std::int32_t>(element.size()), 0, nullptr, 0, 0, 0)))
        return nullptr;
      node->occurrence = occurrence;
      at = dot + 1;
    }
    return node;
  }

  bool open(const std::string& name, const std::string& select) {
    argument_item items[3] = {text(KEY_DESTINATION, name), make_int_item(KEY_HANDLE, 0),
                              object(KEY_RESULT_OBJECT, nullptr)};
    items[1].type = ITEM_LONG;
    status_t st = send_method(session_->server, OM_PRESENTATION, 3, items);
    if (st_failed(st) || items[1].value == 0) {
      std::fprintf(stderr, "kivhost: cannot open destination %s: status 0x%08X  %s\n", name.c_str(), st,
                   prepared_status_text(h_, st).c_str());
      return false;
    }
    opened_.push_back(items[1].value);
    return select.empty() || selection(name, 0, select);
  }

  bool selection(const std::string& name, std::int32_t mode, const std::string& select) {
    qis::path_node* node = path(select);
    if (node == nullptr) {
      std::fprintf(stderr, "kivhost: bad selection path %s\n", select.c_str());
      return false;
    }
    std::vector<argument_item> items;
    if (!name.empty()) items.push_back(text(KEY_DESTINATION, name));
    items.push_back(make_int_item(KEY_SELECT_MODE, mode));
    items.push_back(make_address_item(KEY_NAME, ITEM_ADDRESS, node));
    status_t st = send_method(session_->server, OM_SEL, static_cast<std::int32_t>(items.size()), items.data());
    if (st_failed(st)) std::fprintf(stderr, "kivhost: selection %s refused: status 0x%08X\n", select.c_str(), st);
    return !st_failed(st);
  }

  void* make(void* at, const char* family, const char* cls, std::vector<argument_item> more = {}) {
    std::vector<argument_item> items = {text(KEY_FAMILY, family), text(KEY_CLASS, cls), object(KEY_RESULT_OBJECT, nullptr)};
    items.insert(items.end(), more.begin(), more.end());
    status_t st = send_method(at, OM_NEW_INSTANCE, static_cast<std::int32_t>(items.size()), items.data());
    if (st_failed(st)) {
      std::fprintf(stderr, "kivhost: cannot make %s.%s: status 0x%08X  %s\n", family, cls, st,
                   prepared_status_text(h_, st).c_str());
      return nullptr;
    }
    return items[2].address;
  }

  void* root() { return session_->root; }

  // The table template, restored by name from the template store file
  // through the session's template path manager (into a cache of the
  // step's own, so that the template is the step's to delete).
  bool restore_table_template(const std::string& file) {
    template_store_file store;
    if (!open_template_store_file(h_, file, store)) {
      std::fprintf(stderr, "kivhost: %s is no template store file (DIR/NAME.kivstore)\n", file.c_str());
      return false;
    }
    cache_pool_ = create_pool(h_, nullptr, "print templates", false);
    cache_ = make(root(), "Collection", "AssociativeArray",
                  {make_address_item(KEY_POOL, ITEM_ADDRESS, cache_pool_), make_int_item(KEY_COLL_162, 0),
                   make_int_item(KEY_COLL_159, 3), make_int_item(KEY_COLL_160, 5)});
    if (cache_ == nullptr) return false;
    argument_item items[6] = {text(0, PRINT_TABLE_TEMPLATE),
                              object(0, task_string_manager(h_)),
                              object(0, cache_),
                              object(0, nullptr),
                              text(KEY_LIBREF, store.libref),
                              text(KEY_MEMBER, store.member)};
    status_t st = send_method(session_->template_path_manager, OM_RESTORE, 6, items);
    template_ = items[3].address;
    if (st_failed(st) || template_ == nullptr) {
      std::fprintf(stderr, "kivhost: no template %s in %s: status 0x%08X  %s\n", PRINT_TABLE_TEMPLATE, file.c_str(), st,
                   prepared_status_text(h_, st).c_str());
      return false;
    }
    // The template is handed to the outputs as an object; it carries the
    // name it was restored by, which the results store records.
    argument_item name = make_address_item(KEY_NAME, ITEM_TEXT_HANDLE, const_cast<void*>(handle(PRINT_TABLE_TEMPLATE)));
    send_method(template_, OM_SET_ATTRIBUTES, 1, &name);
    return true;
  }
  void* table_template() { return template_; }

 private:
  host& h_;
  qis::session_control_block* session_ = nullptr;
  std::vector<std::int32_t> opened_;
  void* template_ = nullptr;
  void* cache_ = nullptr;
  host_pool* cache_pool_ = nullptr;
};

// The data set's index of each BY variable, found without regard to case;
// false (with a message) when one is missing.
bool find_by_variables(const print_request& r, const data_set& ds, std::vector<std::size_t>& by) {
  const auto& vars = ds.variables();
  for (const std::string& name : r.by) {
    auto it = std::find_if(vars.begin(), vars.end(), [&](const data_set_variable& v) {
      return v.name.size() == name.size() &&
             std::equal(v.name.begin(), v.name.end(), name.begin(),
                        [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) ==
                                                    std::toupper(static_cast<unsigned char>(b)); });
    });
    if (it == vars.end()) {
      std::fprintf(stderr, "kivhost: no variable %s in %s\n", name.c_str(), r.file.c_str());
      return false;
    }
    by.push_back(static_cast<std::size_t>(it - vars.begin()));
  }
  return true;
}

// The titles are the host's title lines as well, as a title statement
// would set them (the results store labels the run folder with the first).
void send_titles(host& h, step& s, void* manager, const std::vector<std::string>& titles) {
  {
    auto& host_titles = h.area<host_titles_state>();
    std::lock_guard<std::mutex> g(host_titles.lock);
    host_titles.lines = titles;
  }
  for (std::size_t i = 0; i < titles.size(); ++i) {
    argument_item items[4] = {object(0, nullptr), make_int_item(KEY_440, static_cast<std::int32_t>(i + 1)),
                              make_int_item(KEY_ATTRIBUTES_FOLLOW, 0),
                              make_address_item(KEY_TEXT, ITEM_TEXT_HANDLE, const_cast<void*>(s.handle(titles[i])))};
    if (status_t st = send_method(manager, OM_TITLE, 4, items); st_failed(st))
      std::fprintf(stderr, "kivhost: title %zu refused: status 0x%08X\n", i + 1, st);
  }
}

// Observations in the order of their BY values: order[i] is an observation
// number, keys[o] the BY values shown of observation o.
struct by_order {
  std::vector<std::int32_t> order;
  std::vector<std::vector<std::string>> keys;
};

by_order order_by_values(data_set& ds, const std::vector<std::size_t>& by) {
  by_order sorted;
  sorted.order.resize(static_cast<std::size_t>(ds.observations()));
  std::iota(sorted.order.begin(), sorted.order.end(), 0);
  auto key = [&](std::int32_t o) {
    ds.read_observation(o);
    std::vector<std::string> k;
    for (std::size_t v : by) k.push_back(ds.shown(v));
    return k;
  };
  for (std::int32_t o : sorted.order) sorted.keys.push_back(key(o));
  std::stable_sort(sorted.order.begin(), sorted.order.end(), [&](std::int32_t a, std::int32_t b) {
    return sorted.keys[static_cast<std::size_t>(a)] < sorted.keys[static_cast<std::size_t>(b)];
  });
  return sorted;
}

// One table output per BY group (one for the whole data set without BY
// variables, even an empty one), each inside its BY group at the manager;
// the notes go with the first output. 0, or 1 when a data object could
// not be made.
int emit_groups(step& s, void* manager, data_set& ds, const print_request& r, const std::vector<std::size_t>& by,
                const by_order& sorted) {
  const auto& vars = ds.variables();
  const std::vector<std::int32_t>& order = sorted.order;
  observation_columns columns(ds);
  std::size_t next = 0;
  bool noted = false;
  while (next < order.size() || (next == 0 && order.empty())) {
    const std::vector<std::string> group =
        order.empty() ? std::vector<std::string>() : sorted.keys[static_cast<std::size_t>(order[next])];
    std::string line;
    for (std::size_t i = 0; i < by.size(); ++i)
      line += (i > 0 ? " " : "") + vars[by[i]].name + "=" + group[i];
    if (!by.empty()) {
      argument_item begin[2] = {text(KEY_LABEL, line), make_int_item(0, 1)};
      send_method(manager, OM_BYGROUP, 2, begin);
    }
    void* data = s.make(manager, "qis", "data");
    if (data == nullptr) return 1;
    columns.declare(data, [&](const std::string& t) { return s.handle(t); });
    send_method(data, OM_INIT, 0, nullptr);
    argument_item add[4] = {object(0, nullptr), object(0, data),
                            make_address_item(KEY_NAME, ITEM_TEXT_HANDLE, const_cast<void*>(s.handle("Table"))),
                            object(KEY_TEMPLATE, s.table_template())};
    send_method(manager, OM_ADD_OUTPUT, 4, add);
    void* output = add[0].address;
    if (!noted)
      for (const std::string& n : r.notes) {
        argument_item note = make_address_item(KEY_TEXT, ITEM_TEXT_HANDLE, const_cast<void*>(s.handle(n)));
        send_method(manager, OM_NOTE, 1, &note);
      }
    noted = true;
    for (; next < order.size() && sorted.keys[static_cast<std::size_t>(order[next])] == group; ++next) {
      ds.read_observation(order[next]);
      columns.fill();
      send_method(data, OM_PUT, 0, nullptr);
    }
    send_method(data, OM_TERM, 0, nullptr);
    if (output != nullptr) {
      argument_item end = object(0, output);
      send_method(manager, OM_END_OUTPUT, 1, &end);
    }
    if (!by.empty()) {
      argument_item finish[2] = {text(KEY_LABEL, line), make_int_item(0, 0)};
      send_method(manager, OM_BYGROUP, 2, finish);
    }
    if (order.empty()) break;
  }
  return 0;
}

int run(command_context& c) {
  print_request r;
  if (!parse(c.args, r)) {
    std::fprintf(stderr,
                 "usage: kivhost print DATA.csv [--by VAR...] [--title TEXT...] [--note TEXT] "
                 "[--dest NAME[:select-path]...] [--exclude PATH] [--templates FILE]\n");
    return 2;
  }
  if (r.destinations.empty()) r.destinations.emplace_back("LISTING", "");
  std::unique_ptr<data_set> ds;
  if (status_t s = data_set::open(c.h, r.file, ds); s != 0) {
    std::fprintf(stderr, "kivhost: cannot read data set %s: status 0x%08X  %s\n", r.file.c_str(), s,
                 prepared_status_text(c.h, s).c_str());
    return 1;
  }
  std::vector<std::size_t> by;
  if (!find_by_variables(r, *ds, by)) return 1;
  if (r.templates.empty()) r.templates = default_template_store();
  if (!load_modules(c, {"kivqis", "kivpages"})) return 1;
  install_collections(c.h);
  install_statement_class(c.h);
  install_destination_agents(c.h);
  agents_of(c.h).listing_file = stdout;

  int result = 0;
  {
    step s(c.h);
    if (!s.begin() || !s.restore_table_template(r.templates)) return 1;
    for (const auto& [name, select] : r.destinations)
      if (!s.open(name, select)) return 1;
    for (const std::string& p : r.excluded)
      if (!s.selection("", 1, p)) return 1;

    void* manager = s.make(s.root(), "qis", "manager", {text(KEY_NAME, "Print")});
    if (manager == nullptr) return 1;
    send_titles(c.h, s, manager, r.titles);
    result = emit_groups(s, manager, *ds, r, by, order_by_values(*ds, by));
    send_method(manager, OM_END_RUN, 0, nullptr);
    delete_object(manager);
  }
  print_recorded_events(c.h);
  return result;
}
command print_command("print",
                      "  print DATA.csv [--by VAR...] [--title TEXT...] [--note TEXT] [--dest NAME[:PATH]...] "
                      "[--exclude PATH] [--templates FILE]\n"
                      "                 a producing step: the data set as a table output to the destinations\n"
                      "                 (LISTING by default; RECORD logs every event it receives); the table\n"
                      "                 template comes from FILE (default: the shipped examples/templates.kivstore)",
                      run);

}  // namespace

}  // namespace platform
