// The RECORD and LISTING destination agents (see destination_agents.h).
//
// An agent's block holds the server it joined, its connection id, its
// selection list and, for the LISTING agent, the table being read: the
// agent registers as a row reader of each output's data object when the
// output is added, decodes every row it is offered by the column layout
// of the data object, and prints the table when the output ends.
#include "platform/objects/destination_agents.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "data/columns.h"
#include "host/ids.h"
#include "host/items.h"
#include "host/object_records.h"
#include "host/tables.h"
#include "host/status.h"
#include "output/directory.h"
#include "output/output_object.h"
#include "output/router.h"
#include "platform/supervisor/formats.h"
#include "platform/objects/object_system.h"
#include "runtime/session.h"

namespace platform {

namespace {

// The table the LISTING agent is reading.
struct table_read {
  void* data = nullptr;
  void* registration = nullptr;
  std::string name;
  std::vector<std::string> headings;
  std::vector<bool> numeric;  // numbers are aligned to the right
  std::vector<std::vector<std::string>> rows;
  bool lines = false;  // a captured listing: its lines as they were, no headings
  bool graph = false;  // a graph's computed table: its numeric scalars follow the rows
};

struct agent_block {
  void* server;
  std::int32_t id;
  bool listing;
  table_read* table;  // LISTING: the open output's table, or null
  std::int32_t page;        // LISTING: the page being written, from 1
  std::int32_t first_page;  // LISTING: the page the open output began on
  bool model;                // PMML: receives predictive models
  std::int32_t layout_951;   // RECORD: its KEY_951 attribute (layouts in regions of their own when nonzero)
  char display_name[64];     // RECORD: the name the server gave it (KEY_DISPLAY_NAME), cut to 64 bytes
  std::uint16_t display_length;
};

// The LISTING agent tells the server what it rendered, for the results
// store: the output's path when it begins, and the pages it took when it
// ends (the page it began on and the page after its last).
constexpr std::int32_t KIND_LISTING = 0x10;
constexpr std::int32_t EVENT_LISTING_PAGES = 3;

void report_output(void* agent, agent_block* b, const qis::output_descriptor* d) {
  if (b->server == nullptr || d->node == nullptr) return;
  if (b->page == 0) b->page = 1;
  b->first_page = b->page;
  argument_item items[3] = {make_address_item(0, ITEM_ADDRESS, const_cast<qis::output_descriptor*>(d)),
                            make_address_item(0, ITEM_OBJECT, agent), make_int_item(0, KIND_LISTING)};
  send_method(b->server, OM_NODE_OUTPUT, 3, items);
}

void report_pages(agent_block* b, const qis::output_descriptor* d) {
  if (b->server == nullptr || d->node == nullptr || b->first_page == 0) return;
  argument_item items[4] = {make_int_item(0, EVENT_LISTING_PAGES), make_address_item(0, ITEM_ADDRESS, d->node),
                            make_int_item(0, b->first_page), make_int_item(0, b->page + 1)};
  send_method(b->server, OM_EVENT, 4, items);
  b->first_page = 0;
}

agent_block* block_of(void* object) {
  auto* h = static_cast<object_header*>(object);
  return reinterpret_cast<agent_block*>(static_cast<char*>(object) + h->cls->module_block_offset);
}

agent_output& out() { return host::current().area<agent_output>(); }

// Routines of the output module's table, as the host reaches them.
constexpr unsigned TEXT_OF_HANDLE = 43;  // qisgstr
constexpr unsigned HANDLE_OF_TEXT = 13;  // qisstxt
constexpr unsigned SESSION_BLOCK = 52;   // qisggcb

template <typename F>
F* qis_routine(unsigned entry) {
  const registered_table* t = host::current().table(tables::QIS);
  return t == nullptr || t->table == nullptr ? nullptr : reinterpret_cast<F*>(t->table[entry]);
}

status_t qisgstr(void* manager, const void* handle, const char** text, std::int32_t* length) {
  auto* f = qis_routine<status_t(void*, const void*, const char**, std::int32_t*)>(TEXT_OF_HANDLE);
  return f == nullptr ? ST_NO_ROUTINE : f(manager, handle, text, length);
}

const void* qisstxt(void* manager, const char* text, std::int32_t length) {
  auto* f = qis_routine<const void*(void*, const char*, std::int32_t)>(HANDLE_OF_TEXT);
  return f == nullptr ? nullptr : f(manager, text, length);
}

void* qisggcb() {
  auto* f = qis_routine<void*(void*)>(SESSION_BLOCK);
  return f == nullptr ? nullptr : f(nullptr);
}

std::string text_of_handle(const void* handle, void* manager = nullptr) {
  const char* t = nullptr;
  std::int32_t n = 0;
  if (handle == nullptr || st_failed(qisgstr(manager, handle, &t, &n)) || t == nullptr) return {};
  return std::string(t, static_cast<std::size_t>(n));
}

std::string item_text(const argument_item& i) {
  if (i.type != ITEM_TEXT || i.counted.address == nullptr) return {};
  return std::string(static_cast<const char*>(i.counted.address), i.counted.length);
}

// The path of a results node as names joined by '.', hidden nodes left out.
std::string path_of(const qis::path_node* node) {
  std::string path;
  for (const qis::path_node* n = node; n != nullptr; n = n->parent) {
    if ((n->flags & qis::NODE_HIDDEN) != 0) continue;
    std::string name(n->name(), static_cast<std::size_t>(n->name_length));
    path = path.empty() ? name : name + "." + path;
  }
  return path;
}

void record(std::string line) {
  agent_output& o = out();
  if (o.record_file != nullptr) std::fprintf(o.record_file, "%s\n", line.c_str());
  o.record.push_back(std::move(line));
}

void print(const std::string& text) {
  agent_output& o = out();
  if (o.listing_file != nullptr)
    std::fputs(text.c_str(), o.listing_file);
  else
    o.listing += text;
}

// The text of each title object of a list (empty slots skipped).
std::vector<std::string> title_texts(const argument_item& list, void* manager) {
  std::vector<std::string> texts;
  auto* const* objects = static_cast<void* const*>(list.counted.address);
  for (std::uint16_t i = 0; objects != nullptr && i < list.counted.length; ++i) {
    if (objects[i] == nullptr) continue;
    auto* h = static_cast<object_header*>(objects[i]);
    argument_item get = make_address_item(KEY_TEXT, ITEM_TEXT_HANDLE, nullptr);
    if (st_failed(call_cell(h->cls->cells[CELL_GET_ATTRIBUTES], objects[i], OM_GET_ATTRIBUTES, 1, &get))) continue;
    texts.push_back(get.type == ITEM_TEXT ? item_text(get) : text_of_handle(get.address, manager));
  }
  return texts;
}

// ---- reading rows ----

qis::data_block* data_block_of(void* data) {
  auto* h = static_cast<object_header*>(data);
  return reinterpret_cast<qis::data_block*>(static_cast<char*>(data) + h->cls->module_block_offset);
}

template <typename T>
T load(const std::uint8_t* at) {
  T v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

std::string number_text(double v, std::int32_t decimals) {
  // Missing values are NaNs; they show as ".".
  if (v != v) return ".";
  char buffer[64];
  if (decimals >= 0)
    std::snprintf(buffer, sizeof buffer, "%.*f", std::min(decimals, 12), v);
  else
    std::snprintf(buffer, sizeof buffer, "%.12g", v);
  return buffer;
}

// One value of a row record, as the column lays it out.
std::string cell_text(const qis::data_column* c, const std::uint8_t* row) {
  const std::uint8_t* at = row + c->row_offset;
  switch (c->type) {
    case 1: return std::to_string(static_cast<int>(*at));
    case 2: return std::to_string(load<std::int16_t>(at));
    case 3:
    case 4: return std::to_string(load<std::int32_t>(at));
    case 5: {
      // The high-order bytes of the double, as many as the column's length.
      std::uint8_t bytes[8] = {};
      const std::int32_t n = std::clamp(c->length, 2, 8);
      std::memcpy(bytes + 8 - n, at, static_cast<std::size_t>(n));
      double v = load<double>(bytes);
      // Through the column's format, BEST12. without one (which shows a
      // special missing value by its letter).
      std::string format = text_of_handle(c->format);
      std::string shown;
      if (put_number(v, format.empty() ? "BEST12." : format, shown) == ST_OK) {
        while (!shown.empty() && shown.front() == ' ') shown.erase(shown.begin());
        return shown;
      }
      return number_text(v, c->decimals);
    }
    case 66: return text_of_handle(load<const void*>(at));
    case 6:
    case 17:
    case 20: {
      // The value's length word comes just before the value.
      const std::int32_t length = load<std::int32_t>(at - 4);
      if (length < 0) return {};
      if (c->length <= 0) {
        const char* text = load<const char*>(at);
        return text == nullptr ? std::string() : std::string(text, static_cast<std::size_t>(length));
      }
      std::string text(reinterpret_cast<const char*>(at), static_cast<std::size_t>(std::min(length, c->length)));
      while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
      return text;
    }
    default: return "?";
  }
}

std::int32_t record_length(const qis::data_block* d) { return (d->data.record_length + 3) / 4 * 4; }

// The reader method: items 0 the first row offered (null on a closing
// call), 1 the number of rows; item 3 answers how many were taken (-1 all).
status_t take_rows(void* object, const method_context*, std::int32_t, std::int32_t count, argument_item* items) {
  agent_block* b = block_of(object);
  if (count < 5 || b->table == nullptr || items[0].address == nullptr) return ST_OK;
  qis::data_block* d = data_block_of(b->table->data);
  const auto* first = static_cast<const std::uint8_t*>(items[0].address);
  const std::int32_t length = record_length(d);
  for (std::int32_t r = 0; r < items[1].value; ++r) {
    std::vector<std::string> row;
    for (const qis::data_column* c = d->data.first; c != nullptr; c = c->next)
      row.push_back(cell_text(c, first + static_cast<std::ptrdiff_t>(r) * length));
    b->table->rows.push_back(std::move(row));
  }
  items[3].value = -1;
  return ST_OK;
}

// The view the output's template object names ("graph" for a graph
// template, "table" for a table template); empty when it names none.
std::string template_view(const qis::output_descriptor* d) {
  if (d->template_object == nullptr) return {};
  argument_item view = make_text_item(KEY_VIEW, nullptr, 0);
  if (st_failed(send_method(d->template_object, OM_GET_ATTRIBUTES, 1, &view))) return {};
  return item_text(view);
}

// The numeric scalars of a data object's own collection, in its order,
// as "NAME  value" lines (value through BEST12., names aligned): what a
// graph's operators computed that is no column (an ellipse's centre and
// axes, a statistic). Empty when there are none.
std::string scalar_lines(void* data) {
  auto* h = static_cast<object_header*>(data);
  argument_item get = make_address_item(KEY_SCALAR, ITEM_OBJECT, nullptr);
  if (st_failed(call_cell(h->cls->cells[CELL_GET_ATTRIBUTES], data, OM_GET_ATTRIBUTES, 1, &get)) ||
      get.type != ITEM_OBJECT || get.address == nullptr)
    return {};
  argument_item made = make_address_item(0, ITEM_OBJECT, nullptr);
  if (st_failed(send_method(get.address, OM_NEW_ITERATOR, 1, &made)) || made.address == nullptr) return {};
  std::vector<std::pair<std::string, std::string>> found;
  // A collection that never reports its end is not walked for ever.
  for (int guard = 0; guard < 100000; ++guard) {
    argument_item at[3] = {make_int_item(KEY_AT_END, 0), make_address_item(KEY_ENTRY_KEY, ITEM_ADDRESS, nullptr),
                           make_address_item(KEY_ENTRY_VALUE, ITEM_ADDRESS, nullptr)};
    if (st_failed(send_method(made.address, OM_GET_ATTRIBUTES, 3, at)) || at[0].value != 0) break;
    // Names in triple underscores ("___NOBS___") are the table's own
    // bookkeeping, not results.
    const std::string name = at[1].type == ITEM_TEXT_HANDLE ? text_of_handle(at[1].address) : std::string();
    if (!name.empty() && name.rfind("___", 0) != 0 && at[2].type == ITEM_DOUBLE) {
      std::string shown;
      if (put_number(at[2].real, "BEST12.", shown) != ST_OK) shown = number_text(at[2].real, -1);
      while (!shown.empty() && shown.front() == ' ') shown.erase(shown.begin());
      found.emplace_back(name, shown);
    }
    send_method(made.address, OM_NEXT, 0, nullptr);
  }
  auto* it = static_cast<object_header*>(made.address);
  call_cell(it->cls->cells[CELL_DELETE], made.address, OM_DELETE, 0, nullptr);
  std::size_t width = 0;
  for (const auto& [name, value] : found) width = std::max(width, name.size());
  std::string text;
  for (const auto& [name, value] : found) text += name + std::string(width - name.size() + 2, ' ') + value + "\n";
  return text;
}

void start_table(void* agent, agent_block* b, const qis::output_descriptor* d) {
  if (d->data_object == nullptr) return;
  const std::string view = text_of_handle(d->view_name, d->string_manager);
  // A BY group's heading is shown by its folder's BY line.
  if (view == "BY_VIEW") return;
  auto* t = new table_read;
  t->lines = view == "BATCH_VIEW";
  t->graph = template_view(d) == "graph";
  t->data = d->data_object;
  t->name = text_of_handle(d->name, d->string_manager);
  for (const qis::data_column* c = data_block_of(d->data_object)->data.first; c != nullptr; c = c->next) {
    std::string heading = text_of_handle(c->label);
    t->headings.push_back(heading.empty() ? text_of_handle(c->name) : heading);
    t->numeric.push_back(c->type >= 1 && c->type <= 5);
  }
  argument_item reg[3] = {make_address_item(0, ITEM_ADDRESS, nullptr), make_address_item(KEY_READER, ITEM_OBJECT, agent),
                          make_int_item(KEY_READER_METHOD, OM_PUT)};
  if (st_failed(send_method(d->data_object, OM_INIT_TRANSFER, 3, reg))) {
    delete t;
    return;
  }
  t->registration = reg[0].address;
  b->table = t;
}

void finish_table(agent_block* b) {
  table_read* t = b->table;
  if (t == nullptr) return;
  b->table = nullptr;
  argument_item drop = make_address_item(0, ITEM_ADDRESS, t->registration);
  send_method(t->data, OM_TERM_TRANSFER, 1, &drop);
  const std::string scalars = t->graph ? scalar_lines(t->data) : std::string();
  if (t->lines) {
    std::string text;
    for (const auto& row : t->rows) text += (row.empty() ? std::string() : row.back()) + "\n";
    print(text + "\n");
    delete t;
    return;
  }
  std::vector<std::size_t> width(t->headings.size(), 0);
  for (std::size_t i = 0; i < t->headings.size(); ++i) width[i] = t->headings[i].size();
  for (const auto& row : t->rows)
    for (std::size_t i = 0; i < row.size() && i < width.size(); ++i) width[i] = std::max(width[i], row[i].size());
  auto line = [&](const std::vector<std::string>& cells) {
    std::string text;
    for (std::size_t i = 0; i < cells.size() && i < width.size(); ++i) {
      if (i > 0) text += "  ";
      std::string cell = cells[i];
      if (t->numeric[i] && cell.size() < width[i]) cell.insert(0, width[i] - cell.size(), ' ');
      cell.resize(width[i], ' ');
      text += cell;
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text + "\n";
  };
  std::string text = line(t->headings);
  std::size_t rule = 0;
  for (std::size_t w : width) rule += w;
  rule += width.empty() ? 0 : 2 * (width.size() - 1);
  text += std::string(rule, '-') + "\n";
  for (const auto& row : t->rows) text += line(row);
  print(text + "\n" + (scalars.empty() ? std::string() : scalars + "\n"));
  delete t;
}

// ---- the agent's methods ----

status_t agent_new(void* object, const method_context* context, std::int32_t, std::int32_t count,
                   argument_item* items) {
  status_t st = parent_new(context, object, count, items);
  if (st_failed(st)) return st;
  void* made = items[0].address;
  agent_block* b = block_of(made);
  auto* cls = static_cast<object_header*>(made)->cls;
  const std::string_view class_name(cls->name, static_cast<std::size_t>(cls->name_length));
  b->listing = class_name.starts_with("LISTING");
  b->model = class_name.starts_with("PMML");
  auto* session = static_cast<qis::session_control_block*>(qisggcb());
  b->server = session != nullptr ? session->server : nullptr;
  if (b->server == nullptr) return ST_OK;
  argument_item c[4] = {make_address_item(0, ITEM_OBJECT, made), {}, {}, {}};
  st = send_method(b->server, OM_CONNECT_DEST, 4, c);
  b->id = c[1].value;
  return st;
}

status_t agent_delete(void* object, const method_context* context, std::int32_t, std::int32_t count,
                      argument_item* items) {
  agent_block* b = block_of(object);
  delete b->table;
  b->table = nullptr;
  return call_cell(context->parent->cells[CELL_DELETE], object, OM_DELETE, count, items);
}

const argument_item* find(std::int32_t count, const argument_item* items, std::uint16_t key) {
  for (std::int32_t i = 0; items != nullptr && i < count; ++i)
    if (items[i].key == key) return &items[i];
  return nullptr;
}

// Only the recording and model agents write the events they receive; a
// model agent's lines begin with "pmml ".
void log_event(const agent_block* b, std::string line) {
  if (b->model)
    record("pmml " + line);
  else if (!b->listing)
    record(std::move(line));
}

// The model a predictive-model output carries: its data object's scalar
// "pmodel", a reference the producer gave.
argument_item scalar_of(const qis::output_descriptor* d, const char* name);
std::string view_of(const qis::output_descriptor* d) {
  std::string view = text_of_handle(d->view_name, d->string_manager);
  return view.empty() ? view : " " + view;
}
bool carries_model(const qis::output_descriptor* d) {
  const argument_item model = scalar_of(d, "pmodel");
  return model.type == ITEM_REFERENCE && model.address != nullptr;
}

// A scalar of an output's data object by name, or an empty item.
argument_item scalar_of(const qis::output_descriptor* d, const char* name) {
  argument_item get[2] = {make_address_item(KEY_SCALAR, ITEM_TEXT_HANDLE, nullptr),
                          make_address_item(KEY_VALUE, ITEM_ADDRESS, nullptr)};
  get[0].address = const_cast<void*>(qisstxt(d->string_manager, name, static_cast<std::int32_t>(std::strlen(name))));
  if (d->data_object == nullptr || get[0].address == nullptr ||
      st_failed(send_method(d->data_object, OM_GET_SCALARS, 2, get)))
    return {};
  return get[1];
}

// A graphics-segment output's catalogue entry as one line: libname,
// member, entry and border, a NUL shown as \0.
std::string segment_line(const qis::output_descriptor* d) {
  std::string line = "grseg ";
  for (const char* name : {"libname", "memname", "entry"}) {
    for (char c : item_text(scalar_of(d, name))) line += c == '\0' ? std::string("\\0") : std::string(1, c);
    line += "|";
  }
  return line + std::to_string(scalar_of(d, "BORDER").value);
}

// The layout attributes of the recording agent: it serves as its own
// style container; KEY_951 is settable so that both kinds of layout
// options can be seen. It keeps the display name the server gives every
// agent it opens.
status_t layout_attributes(void* object, const method_context*, std::int32_t id, std::int32_t count,
                           argument_item* items) {
  agent_block* b = block_of(object);
  if (b->listing || b->model) return ST_NO_SUCH_METHOD;
  status_t result = ST_OK;
  for (std::int32_t i = 0; items != nullptr && i < count; ++i) {
    argument_item& it = items[i];
    if (it.key == KEY_STYLE_CONTAINER && id == OM_GET_ATTRIBUTES) {
      it = make_address_item(it.key, ITEM_OBJECT, object);
    } else if (it.key == KEY_951) {
      if (id == OM_GET_ATTRIBUTES)
        it = make_int_item(it.key, b->layout_951);
      else
        b->layout_951 = it.value;
    } else if (it.key == KEY_DISPLAY_NAME) {
      if (id == OM_GET_ATTRIBUTES) {
        it = make_text_item(it.key, b->display_name, b->display_length);
      } else {
        const char* text = it.type == ITEM_TEXT ? static_cast<const char*>(it.counted.address) : nullptr;
        std::size_t n = text == nullptr ? 0 : std::min<std::size_t>(it.counted.length, sizeof b->display_name);
        if (n > 0) std::memcpy(b->display_name, text, n);
        b->display_length = static_cast<std::uint16_t>(n);
      }
    } else {
      result = ST_UNKNOWN_KEY;
    }
  }
  return result;
}

// A note the LISTING agent prints is recorded as an output of its own: a
// leaf named "NOTES" below the note's parent node, reported with its pages
// and closed at once.
constexpr unsigned ADD_PATH = 5, DELETE_PATH = 7;  // qisaddp, qisdelp
template <typename Print>
void listed_note(void* agent, agent_block* b, qis::path_node* parent, Print&& print_note) {
  auto* add = qis_routine<status_t(qis::path_node**, host_pool*, std::int32_t, const char*, std::int32_t, std::uint32_t,
                                   const char*, std::int32_t, std::uint32_t, std::uint32_t)>(ADD_PATH);
  auto* drop = qis_routine<status_t(qis::path_node**, void*)>(DELETE_PATH);
  auto* session = static_cast<qis::session_control_block*>(qisggcb());
  qis::path_node* note = parent;
  if (b->server == nullptr || parent == nullptr || add == nullptr || drop == nullptr || session == nullptr ||
      st_failed(add(&note, session->area->pool, 0, "NOTES", 5, 0, nullptr, 0, 0, qis::NODE_LEAF | qis::NODE_SUB_OUTPUT))) {
    print_note();
    return;
  }
  qis::output_descriptor d{};
  d.node = note;
  report_output(agent, b, &d);
  print_note();
  report_pages(b, &d);
  argument_item closed = make_address_item(0, ITEM_ADDRESS, note);
  send_method(b->server, OM_NODE_CLOSED, 1, &closed);
  drop(&note, nullptr);
}

status_t agent_answer(void* object, std::int32_t id, std::int32_t count, argument_item* items);

status_t agent_event(void* object, const method_context*, std::int32_t id, std::int32_t count,
                     argument_item* items) {
  // Read first: some events end the agent.
  const agent_block* b = block_of(object);
  const bool refuses = !b->listing && !b->model && id != 0 && id == out().record_refuses;
  status_t st = agent_answer(object, id, count, items);
  return refuses && !st_failed(st) ? ST_FAIL : st;
}

status_t agent_answer(void* object, std::int32_t id, std::int32_t count, argument_item* items) {
  agent_block* b = block_of(object);
  const auto* d = count >= 1 && items != nullptr ? static_cast<const qis::output_descriptor*>(items[0].address)
                                                 : nullptr;
  switch (id) {
    case OM_PRESENTATION: {
      // A new destination receives every output until its lists say
      // otherwise.
      auto* list = count >= 1 ? static_cast<qis::selection_list*>(items[0].address) : nullptr;
      if (list != nullptr && list->first == nullptr && list->exclude == 0) list->empty_answer = 1;
      return ST_OK;
    }
    case OM_INIT:
      log_event(b, "init " + (count >= 1 ? item_text(items[0]) : std::string()));
      return ST_OK;
    case OM_TERM:
      log_event(b, "term");
      return ST_OK;
    case OM_NODE_ADDED:
    case OM_NODE_CLOSED: {
      const auto* node = count >= 1 ? static_cast<const qis::path_node*>(items[0].address) : nullptr;
      log_event(b, std::string(id == OM_NODE_ADDED ? "node_added " : "node_closed ") + path_of(node));
      if (b->listing && id == OM_NODE_ADDED && node != nullptr && (node->flags & qis::NODE_BY_GROUP) != 0)
        print(std::string(node->label(), static_cast<std::size_t>(node->label_length)) + "\n\n");
      return ST_OK;
    }
    case OM_TITLES: {
      if (count < 2) return ST_OK;
      std::vector<std::string> texts = title_texts(items[1], items[0].address);
      const bool note = find(count, items, KEY_NOTE) != nullptr;
      std::string joined;
      for (const std::string& t : texts) joined += (joined.empty() ? "" : "|") + t;
      log_event(b, (note ? "note " : "titles ") + joined);
      auto print_texts = [&] {
        for (const std::string& t : texts) print(t + "\n\n");
      };
      const argument_item* parent = find(count, items, KEY_PARENT_NODE);
      if (b->listing && note && parent != nullptr)
        listed_note(object, b, static_cast<qis::path_node*>(parent->address), print_texts);
      else if (b->listing)
        print_texts();
      return ST_OK;
    }
    case OM_PAGE:
      log_event(b, "page");
      // A new page once something was written on the current one.
      if (b->listing && b->page > 0) ++b->page;
      return ST_OK;
    case OM_ADD_OUTPUT:
      if (d == nullptr) return ST_OK;
      // An output without a node of its own (a BY group's heading) has no path.
      log_event(b, "add_output " + text_of_handle(d->name, d->string_manager) +
                       (d->node != nullptr ? " " + path_of(d->node) : std::string()) +
                       (b->model ? view_of(d) + (carries_model(d) ? " model" : " no model") : std::string()));
      if (text_of_handle(d->view_name, d->string_manager) == "GRSEG_VIEW") log_event(b, segment_line(d));
      if (b->listing) {
        finish_table(b);
        start_table(object, b, d);
        report_output(object, b, d);
      }
      return ST_OK;
    case OM_END_OUTPUT:
      if (d == nullptr) return ST_OK;
      log_event(b, "end_output " + text_of_handle(d->name, d->string_manager));
      if (b->listing) {
        finish_table(b);
        report_pages(b, d);
      }
      return ST_OK;
    case OM_BYGROUP:
      log_event(b, "bygroup");
      return ST_OK;
    case OM_END_RUN:
      log_event(b, "end_run");
      return ST_OK;
    case OM_LAYOUT_BEGIN:
      log_event(b, "layout_begin");
      return ST_OK;
    case OM_LAYOUT_END:
      log_event(b, "layout_end");
      return ST_OK;
    case OM_LAYOUT_REGION:
      log_event(b, "layout_region");
      return ST_OK;
    case OM_ELEMENT_A:
    case OM_ELEMENT_B:
      log_event(b, std::string(id == OM_ELEMENT_A ? "element_a" : "element_b") +
                       (count >= 1 && items != nullptr && items[0].type == ITEM_TEXT ? " " + item_text(items[0])
                                                                                     : std::string()));
      return ST_OK;
    case OM_LAYOUT_OPTIONS: {
      std::string line = "layout_options";
      for (std::int32_t i = 0; items != nullptr && i < count; ++i)
        line += " " + std::to_string(items[i].key) + "=" + std::to_string(items[i].value);
      log_event(b, line);
      return ST_OK;
    }
    case OM_QIA_458: {
      // The agent ends: it leaves the server and goes.
      finish_table(b);
          if (b->server != nullptr) {
        argument_item leave = make_int_item(0, b->id);
        send_method(b->server, OM_DISCONNECT_DEST, 1, &leave);
      }
      auto* h = static_cast<object_header*>(object);
      return call_cell(h->cls->cells[CELL_DELETE], object, OM_DELETE, 0, nullptr);
    }
    default:
      return ST_OK;
  }
}

const std::int32_t agent_events[] = {OM_PRESENTATION, OM_INIT,    OM_TERM,     OM_NODE_ADDED, OM_NODE_CLOSED,
                                     OM_TITLES,       OM_PAGE,    OM_ADD_OUTPUT, OM_END_OUTPUT, OM_BYGROUP,
                                     OM_END_RUN,      OM_QIA_458, OM_QIA_493,  OM_SEL,        OM_PRINT_NAME,
                                     OM_DATASET,      OM_NOTE,    OM_LAYOUT_BEGIN, OM_LAYOUT_END,
                                     OM_LAYOUT_REGION, OM_ELEMENT_A, OM_ELEMENT_B, OM_LAYOUT_OPTIONS};

}  // namespace

agent_output& agents_of(host& h) { return h.area<agent_output>(); }

void install_destination_agents(host& h) {
  for (const char* family : {"RECORD", "LISTING", "PMML"}) {
    std::vector<host_method> methods = {{OM_NEW, &agent_new},
                                        {OM_DELETE, &agent_delete},
                                        {OM_PUT, &take_rows},
                                        {OM_GET_ATTRIBUTES, &layout_attributes},
                                        {OM_SET_ATTRIBUTES, &layout_attributes}};
    for (std::int32_t id : agent_events) methods.push_back({id, &agent_event});
    define_host_class(h, family, "QIA", sizeof(agent_block), methods);
  }
}

}  // namespace platform
