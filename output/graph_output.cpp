// OM_ADD_GRAPH of QIS.MANAGER: one statistical-graph output from tables
// that earlier outputs left in the internal document.
//
// The graph template's variables are looked up in the named document
// tables (the sources, each read back as an output T over a data object D
// with a reader attached): a column variable takes the first column of that
// name; a dynamic variable takes the name a scalar gives it (the
// producer's scalars, then T's, then D's), or a column property of that
// name, or, once every source has been tried twice, becomes a text scalar
// naming what it named. Each variable found becomes a column of the graph
// data object G (filled row by row from its source, empty values past the
// source's rows) or a scalar of G. G is then published under the graph
// template, whose end computes the graph's data (internal_document.cpp).
//
// Three more kinds of source:
// - merged tables (KEY_TABLE_NAMES): the named document tables become one
//   table with the first one's columns and the rows of all in order,
//   published to the document first and then read back as source 0;
// - fact lists (a table whose scalar "___FACTOID___" is 1): a dynamic
//   variable takes the facts whose label names it; one fact gives a scalar,
//   several a column, each row the next such fact (the column's reader of
//   its own keeps its place between rows);
// - the data set of KEY_LIBREF and KEY_MEMBER (or KEY_307): a column
//   variable that no table has is looked for among its variables, whose
//   observations fill the column, one a row, and no read past the last.
#include <algorithm>
#include <cstdarg>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "data/columns.h"
#include "host/data_set_requests.h"
#include "host/data_sets.h"
#include "host/host_variables.h"
#include "host/ids.h"
#include "host/internal_document.h"
#include "host/kernel_data_access.h"
#include "host/kernel_text.h"
#include "host/open_data_sets.h"
#include "host/kernel_memory.h"
#include "host/kernel_tasks.h"
#include "host/log_lines.h"
#include "host/status.h"
#include "host/stub.h"
#include "host/supervisor_messages.h"
#include "output/directory.h"
#include "output/document_paths.h"
#include "output/graph_columns.h"
#include "output/internal_document.h"
#include "output/manager.h"
#include "runtime/name_utilities.h"
#include "runtime/qis_base.h"
#include "runtime/string_manager.h"
#include "runtime/unique_names.h"
#include "runtime/text_service.h"
#include "statgraph/object_calls.h"

namespace qis {

namespace {

constexpr std::int32_t GRAPH_MESSAGES = 580;
constexpr std::int32_t NO_GRAPH_ROWS = 617;
constexpr std::int32_t FIRST_GRAPH_NOTE = 619;
constexpr std::int32_t SIGNAL_FAILED = 1012;

// A variable the data set does not have: the host's own code, and the
// stand-in's.
constexpr status_t NO_SUCH_VARIABLE = 0x8001F82D;
constexpr std::uint32_t STATUS_CODE_MASK = 0x803FFFFF;

constexpr std::int32_t READ_NEXT_OBSERVATION = 11;
constexpr std::uint32_t READ_COUNTS = 0x40;

bool out_of_memory(status_t st) { return st_code(st) == ST_OBJ_NO_MEMORY || st_code(st) == ST_NO_MEMORY; }

bool no_such_variable(status_t st) {
  const status_t code = st & STATUS_CODE_MASK;
  return code == (NO_SUCH_VARIABLE & STATUS_CODE_MASK) || code == (DS_UNKNOWN_VARIABLE & STATUS_CODE_MASK);
}

status_t delete_object(void* object, std::int32_t count = 0, argument_item* items = nullptr) {
  if (object == nullptr) return ST_OK;
  return call_cell(static_cast<object_header*>(object)->cls->cells[CELL_DELETE], object, OM_DELETE, count, items);
}

// OM_NEXT to a reader; *at_end when no row was left.
status_t next_row(void* reader, bool* at_end) {
  argument_item end = make_int_item(KEY_AT_END, 0);
  status_t st = wobmth(reader, nullptr, OM_NEXT, 1, &end);
  *at_end = st_failed(st) || end.value != 0;
  return st;
}

// One source table.
struct graph_source {
  void* output = nullptr;            // T
  document_item* item = nullptr;     // R
  void* reader = nullptr;
  void* data = nullptr;              // D
  void* output_scalars = nullptr;
  void* data_scalars = nullptr;
  void* owner_data = nullptr;
  data_column* columns = nullptr;
  // Where the reader places each column's value, in D's column order: read
  // once attached, since a later reader of D binds D's columns to itself.
  std::vector<const void*> at;
  std::int64_t rows = 0;
  bool facts = false;  // a fact list
};

// One column of G: where its value comes from.
struct graph_column {
  text_handle declared = nullptr;  // the column's name in G, unique among G's columns
  const void* source = nullptr;
  std::int32_t length = 0;
  std::int32_t source_type = 0;
  std::int64_t rows = 0;
  // A column of facts: the wanted fact, its own reader of the fact list,
  // where that reader places the label and the value, and whether the
  // reader has passed the last fact.
  text_handle fact = nullptr;
  void* reader = nullptr;
  const void* label = nullptr;
  bool exhausted = false;
  // A column of the data set: the variable's number and its bound value.
  std::int32_t variable = 0;
  std::vector<std::uint8_t> value;
};

// The data set of the request: its names, and once opened the handle,
// the bindings and the observations read so far.
struct graph_data_set {
  std::string library, member;
  open_data_set* handle = nullptr;
  void* bindings = nullptr;
  std::int64_t observations = 0;
  host::data_set_read_request read{};
};

struct graph_run {
  void* manager;
  manager_block* m;
  void* string_manager;
  host_pool* pool = nullptr;
  bool own_pool = false;
  void* document = nullptr;
  void* scalars = nullptr;    // the producer's
  void* variables = nullptr;  // V
  void* iterator = nullptr;
  void* graph = nullptr;      // G
  std::vector<graph_source> sources;
  std::vector<graph_column> columns;
  graph_data_set data_set;
  text_handle nobs = nullptr;
  text_handle factoid = nullptr;
  void* name_scope = nullptr;  // the names of G's columns so far

  explicit graph_run(void* object) : manager(object), m(output_manager_of(object)), string_manager(m->string_manager) {}
  graph_run(const graph_run&) = delete;
  graph_run& operator=(const graph_run&) = delete;

  // Every reader, source and the data set are released on every way out,
  // whatever came before: the readers of fact columns first, then each
  // source's reader, output and document item.
  ~graph_run() {
    argument_item keep_pool = make_address_item(KEY_1863, ITEM_ADDRESS, pool);
    for (graph_column& c : columns)
      if (c.reader != nullptr) {
        wobmth(c.reader, nullptr, OM_DETACH, 0, nullptr);
        delete_object(c.reader, 1, &keep_pool);
      }
    for (graph_source& s : sources) release(s);
    for (void* o : {graph, iterator, variables, scalars}) delete_object(o);
    if (data_set.bindings != nullptr) host::xvgett(data_set.bindings);
    if (data_set.handle != nullptr) host::xoclose(data_set.handle);
    if (own_pool && pool != nullptr) host::wmpoolr(pool);
    release_scope(&name_scope);
  }

  // A name for a new column of G: the proposed one, or, when a column of G
  // has it already, the proposed one with a counter.
  text_handle unique_name(text_handle proposed) {
    text_handle h = proposed;
    if (proposed == nullptr ||
        st_failed(qisuniq(string_manager, nullptr, &name_scope, &h, 0, UNIQUE_NORMALISE_ONLY, UNIQUE_ADD_COUNTER)) ||
        h == nullptr)
      return proposed;
    return h;
  }

  // Columns of G declared under the wanted name get the variable k as a
  // property that names them; false when there are none.
  bool map_declared(text_handle k, text_handle wanted, status_t* st) {
    bool found = false;
    for (std::size_t i = 0; i < columns.size() && !st_failed(*st); ++i) {
      if (wanted == nullptr || columns[i].declared == nullptr || identity(columns[i].declared) != identity(wanted))
        continue;
      found = true;
      argument_item set[3] = {make_int_item(KEY_COLUMN_NUMBER, static_cast<std::int32_t>(i + 1)),
                              handle_item(KEY_SCALAR, k), handle_item(KEY_VALUE, wanted)};
      *st = wobmth(graph, nullptr, OM_SET_COL, 3, set);
    }
    return found;
  }

  void release(graph_source& s) {
    argument_item keep_pool = make_address_item(KEY_1863, ITEM_ADDRESS, pool);
    if (s.reader != nullptr) {
      wobmth(s.reader, nullptr, OM_DETACH, 0, nullptr);
      delete_object(s.reader, 1, &keep_pool);
    }
    if (s.output != nullptr) delete_object(s.output, 1, &keep_pool);
    if (s.item != nullptr && document != nullptr) {
      argument_item item = reference_item(0, s.item);
      wobmth(document, nullptr, OM_IDOC_2424, 1, &item);
    }
    s = graph_source{};
  }

  std::string_view text(text_handle h) {
    const char* t = nullptr;
    std::int32_t n = 0;
    if (h == nullptr || st_failed(qisgstr(string_manager, h, &t, &n)) || t == nullptr || n <= 0) return {};
    return {t, static_cast<std::size_t>(n)};
  }

  // Reads the document table named by text back as a source (R and T).
  status_t read_back(std::string_view name, graph_source& s) {
    argument_item table[5] = {reference_item(0, nullptr), object_item(0, nullptr),
                              make_text_item(KEY_DOC_NAME, name.data(), static_cast<std::uint16_t>(std::min<std::size_t>(name.size(), 0xFFFF))),
                              make_address_item(KEY_2561, ITEM_ADDRESS, pool), object_item(KEY_STRING_MANAGER, string_manager)};
    if (status_t st = wobmth(document, nullptr, OM_IDOC_NEW_TABLE, 5, table); st_failed(st)) return st;
    s.item = static_cast<document_item*>(table[0].address);
    s.output = table[1].address;
    return s.output != nullptr ? ST_OK : ST_BAD_ITEM;
  }

  // A reader of the source's data object, attached: it starts from the
  // first row. *at receives where it places each column's value.
  status_t new_reader(const graph_source& s, void** reader, std::vector<const void*>* at) {
    if (status_t st = new_instance(m->root, "Qis", "Table_helper", {make_address_item(KEY_POOL, ITEM_ADDRESS, pool)}, reader);
        st_failed(st))
      return st;
    if (status_t st = attach(s, *reader); st_failed(st)) return st;
    at->clear();
    for (const data_column* c = s.columns; c != nullptr; c = c->next) at->push_back(c->source);
    return ST_OK;
  }

  status_t attach(const graph_source& s, void* reader) {
    argument_item items[3] = {object_item(0, s.data), object_item(0, string_manager),
                              make_address_item(0, ITEM_ADDRESS, s.owner_data)};
    return wobmth(reader, nullptr, OM_ATTACH, 3, items);
  }

  // The source's output T read, its data object, scalars and columns, and
  // a reader attached to it.
  status_t open_source(graph_source& s) {
    argument_item t[3] = {object_item(KEY_DATA_OBJECT, nullptr), object_item(KEY_SCALAR, nullptr),
                          make_address_item(KEY_OWNER_DATA, ITEM_ADDRESS, nullptr)};
    if (status_t st = get_object_attributes(s.output, 3, t); st_failed(st)) return st;
    s.data = t[0].address;
    s.output_scalars = t[1].address;
    s.owner_data = t[2].address;
    if (s.data == nullptr) return ST_FAIL;
    argument_item d[2] = {object_item(KEY_SCALAR, nullptr), reference_item(KEY_COLUMNS, nullptr)};
    if (status_t st = get_object_attributes(s.data, 2, d); st_failed(st)) return st;
    s.data_scalars = d[0].address;
    s.columns = static_cast<data_column*>(d[1].address);
    argument_item marker{};
    s.facts = s.data_scalars != nullptr && !st_failed(qisscvl(&marker, s.data_scalars, factoid, 0)) &&
              marker.type == ITEM_INT && marker.value == 1;
    if (status_t st = new_reader(s, &s.reader, &s.at); st_failed(st)) return st;
    argument_item rows = double_item(KEY_RESULT_ROWS, 0);
    if (status_t st = wobmth(s.reader, nullptr, OM_GET_ATTRIBUTES, 1, &rows); st_failed(st)) return st;
    s.rows = static_cast<std::int64_t>(rows.type == ITEM_DOUBLE ? rows.real : rows.value);
    return ST_OK;
  }

  status_t open_named_source(const void* name) {
    sources.emplace_back();
    graph_source& s = sources.back();
    if (status_t st = read_back(text(static_cast<text_handle>(name)), s); st_failed(st)) return st;
    return open_source(s);
  }

  // Declares a graph column from a source column (number i of D); the
  // variable's name maps to it as a property when mapped is set.
  status_t declare(const graph_source& s, const data_column* c, std::size_t i, text_handle mapped) {
    std::int32_t type = 0, length = 0;
    redeclared_type(c, &type, &length);
    const text_handle n = unique_name(c->name);
    std::vector<argument_item> col = {handle_item(KEY_NAME, n),           handle_item(KEY_LABEL, c->label),
                                      make_int_item(KEY_TYPE, type),      make_int_item(KEY_LENGTH, length),
                                      handle_item(KEY_FORMAT, c->format), make_int_item(KEY_COLUMN_FLAG, c->best_kind),
                                      handle_item(KEY_SCALAR, nobs),      double_item(KEY_VALUE, static_cast<double>(s.rows))};
    if (c->width >= 0) col.push_back(make_int_item(KEY_WIDTH, c->width));
    if (c->effective_decimals >= 0) col.push_back(make_int_item(KEY_DECIMALS, c->effective_decimals));
    if (mapped != nullptr) {
      col.push_back(handle_item(KEY_SCALAR, mapped));
      col.push_back(handle_item(KEY_VALUE, n));
    }
    if (status_t st = wobmth(graph, nullptr, OM_NEW_COL, static_cast<std::int32_t>(col.size()), col.data()); st_failed(st))
      return st;
    graph_column g;
    g.declared = n;
    g.source = i < s.at.size() ? s.at[i] : nullptr;
    g.length = length;
    g.source_type = c->storage_type;
    g.rows = s.rows;
    columns.push_back(std::move(g));
    return ST_OK;
  }

  status_t remove(text_handle k) {
    argument_item item = handle_item(KEY_SCALAR, k);
    return wobmth(variables, nullptr, OM_REMOVE, 1, &item);
  }

  status_t set_scalar(text_handle k, const argument_item& value) {
    argument_item set[2] = {handle_item(KEY_SCALAR, k), value};
    set[1].key = KEY_VALUE;
    return wobmth(graph, nullptr, OM_SET_SCALARS, 2, set);
  }

  status_t match_facts(graph_source& s, text_handle k, text_handle f, bool* done);
  status_t match_data_set(text_handle k, bool* done);
  status_t open_the_data_set();
  status_t bind_data_set();
  status_t read_observation();

  // Finds one variable in one source; *done when it was resolved.
  status_t match(graph_source& s, text_handle k, std::int32_t kind, bool second_pass, bool* done) {
    *done = false;
    if (kind == 5) {
      std::size_t i = 0;
      for (const data_column* c = s.columns; c != nullptr; c = c->next, ++i)
        if (identity(c->name) == identity(k)) {
          if (status_t st = declare(s, c, i, nullptr); st_failed(st)) return st;
          *done = true;
          return remove(k);
        }
      return match_data_set(k, done);
    }
    if (kind != 2) return ST_OK;
    text_handle wanted = nullptr;
    for (void* scope : {scalars, s.output_scalars, s.data_scalars}) {
      argument_item v{};
      if (scope == nullptr || st_failed(qisscvl(&v, scope, k, 1)) || v.type == 0) continue;
      if (v.type == ITEM_TEXT_HANDLE) {
        wanted = static_cast<text_handle>(v.address);
      } else if (v.type == ITEM_TEXT) {
        wanted = qisstxt(string_manager, static_cast<const char*>(v.counted.address), v.counted.length);
      } else {
        if (status_t st = set_scalar(k, v); st_failed(st)) return st;
        *done = true;
        return remove(k);
      }
    }
    if (s.facts) {
      if (wanted != nullptr || k != nullptr)
        if (status_t st = match_facts(s, k, wanted != nullptr ? wanted : k, done); st_failed(st) || *done) return st;
    } else {
      std::size_t i = 0;
      for (const data_column* c = s.columns; c != nullptr; c = c->next, ++i) {
        argument_item v{};
        if (c->properties != nullptr && !st_failed(qisscvl(&v, c->properties, k, 1)) && v.type == ITEM_TEXT_HANDLE)
          wanted = static_cast<text_handle>(v.address);
        if (identity(c->name) != identity(wanted) || (c->name == nullptr) != (wanted == nullptr)) continue;
        // A column another variable already brought into G is shared.
        status_t st = ST_OK;
        if (!map_declared(k, wanted, &st)) st = declare(s, c, i, k);
        if (st_failed(st)) return st;
        *done = true;
        return remove(k);
      }
    }
    if (second_pass && wanted != nullptr) {
      if (status_t st = set_scalar(k, handle_item(KEY_VALUE, wanted)); st_failed(st)) return st;
      *done = true;
      return remove(k);
    }
    return ST_OK;
  }
};

bool numeric_type(std::int32_t t) { return t == 2 || t == 3 || t == 4 || t == 5; }

// A label column of a fact list: named "Label..." (case aside) and of
// text handles.
bool label_column(graph_run& run, const data_column* c) {
  if (c->storage_type != ITEM_TEXT_HANDLE) return false;
  std::string_view name = run.text(c->name);
  if (name.size() < 5) return false;
  for (std::size_t i = 0; i < 5; ++i)
    if (std::toupper(static_cast<unsigned char>(name[i])) != "LABEL"[i]) return false;
  return true;
}

text_handle handle_at(const void* at) {
  if (at == nullptr) return nullptr;
  text_handle h;
  std::memcpy(&h, at, sizeof h);
  return h;
}

// The facts of a fact list whose label is f: each a row of the list with
// a label column naming f, its value in the column two places further on
// (the numeric value of that fact slot). A label column without a column
// two places further on holds no value and is passed over. One numeric
// fact makes k a scalar of G; several a column of G, filled a fact a row.
status_t graph_run::match_facts(graph_source& s, text_handle k, text_handle f, bool* done) {
  std::vector<const data_column*> cols;
  for (const data_column* c = s.columns; c != nullptr; c = c->next) cols.push_back(c);
  std::int64_t matches = 0;
  std::size_t label = 0;
  double value = 0;
  for (bool at_end = false;;) {
    if (status_t st = next_row(s.reader, &at_end); st_failed(st)) return st;
    if (at_end) break;
    for (std::size_t i = 0; i + 2 < cols.size() && i + 2 < s.at.size(); ++i) {
      if (!label_column(*this, cols[i]) || identity(handle_at(s.at[i])) != identity(f)) continue;
      ++matches;
      label = i;
      value = numeric_type(cols[i + 2]->storage_type) ? number_at(s.at[i + 2], cols[i + 2]->storage_type) : 0;
    }
  }
  // Back to the first row for the variables still to come.
  if (status_t st = attach(s, s.reader); st_failed(st)) return st;
  if (matches == 0) return ST_OK;
  const data_column* v = cols[label + 2];
  if (matches == 1) {
    if (v->storage_type != 5) return ST_OK;
    if (status_t st = set_scalar(k, double_item(KEY_VALUE, value)); st_failed(st)) return st;
    *done = true;
    return remove(k);
  }
  const text_handle n = unique_name(f);
  std::vector<argument_item> col = {handle_item(KEY_NAME, n),
                                    handle_item(KEY_LABEL, k),
                                    make_int_item(KEY_TYPE, v->storage_type),
                                    handle_item(KEY_FORMAT, v->format),
                                    make_int_item(KEY_LENGTH, v->length),
                                    make_int_item(KEY_COLUMN_FLAG, v->best_kind),
                                    handle_item(KEY_SCALAR, nobs),
                                    double_item(KEY_VALUE, static_cast<double>(matches)),
                                    handle_item(KEY_SCALAR, k),
                                    handle_item(KEY_VALUE, n)};
  if (v->width >= 0) col.push_back(make_int_item(KEY_WIDTH, v->width));
  if (v->effective_decimals >= 0) col.push_back(make_int_item(KEY_DECIMALS, v->effective_decimals));
  if (status_t st = wobmth(graph, nullptr, OM_NEW_COL, static_cast<std::int32_t>(col.size()), col.data()); st_failed(st))
    return st;
  graph_column g;
  g.declared = n;
  g.fact = f;
  g.source_type = v->storage_type;
  g.length = v->storage_type == 2 ? 2 : v->storage_type == 3 || v->storage_type == 4 ? 4
           : v->storage_type == 5 || v->storage_type == ITEM_TEXT_HANDLE ? 8 : v->length;
  g.rows = matches;
  columns.push_back(std::move(g));
  graph_column& made = columns.back();
  std::vector<const void*> at;
  if (status_t st = new_reader(s, &made.reader, &at); st_failed(st)) return st;
  made.label = label < at.size() ? at[label] : nullptr;
  made.source = label + 2 < at.size() ? at[label + 2] : nullptr;
  *done = true;
  return remove(k);
}

status_t graph_run::open_the_data_set() {
  std::uint8_t request[host::OPEN_REQUEST_BYTES] = {};
  std::memset(request, ' ', 8);
  std::memcpy(request, data_set.library.data(), std::min<std::size_t>(data_set.library.size(), 8));
  const auto member_length = static_cast<std::uint16_t>(
      std::min<std::size_t>(data_set.member.size(), host::OPEN_REQUEST_MAX_MEMBER));
  std::memcpy(request + host::OPEN_REQUEST_MEMBER_LENGTH, &member_length, 2);
  std::memcpy(request + host::OPEN_REQUEST_MEMBER, data_set.member.data(), member_length);
  auto word = [&](std::size_t at, std::uint32_t v) { std::memcpy(request + at, &v, 4); };
  word(host::OPEN_REQUEST_MODE, host::OPEN_REQUEST_READ);
  word(76, 0xFFFFFFFF);
  word(80, 0xFFFFFFFF);
  word(84, 1);
  word(152, 3);
  word(164, 3);
  word(176, 3);
  void* handle = nullptr;
  if (status_t st = host::yyoopen(request, &handle); st_failed(st)) return st;
  if (handle == nullptr) return ST_BAD_ITEM;
  data_set.handle = static_cast<open_data_set*>(handle);
  data_set.read.handle = data_set.handle;
  return ST_OK;
}

// A column variable that no table has, looked for in the data set: its
// name, upper-cased and without a leading "DATA.", names the variable.
status_t graph_run::match_data_set(text_handle k, bool* done) {
  if (data_set.handle == nullptr) {
    if (data_set.library.empty() || data_set.member.empty()) return ST_OK;
    if (status_t st = open_the_data_set(); st_failed(st)) return st;
  }
  std::string name(text(k));
  host::wzstrup(name.data(), static_cast<std::int32_t>(name.size()));
  if (name.compare(0, 5, "DATA.") == 0) name.erase(0, 5);
  if (name.empty()) return ST_OK;
  std::int32_t number = 0;
  variable_information information{};
  if (status_t st = host::xvfind(data_set.handle, name.data(), static_cast<std::int32_t>(name.size()), &number,
                                 &information);
      st_failed(st))
    return no_such_variable(st) ? ST_OK : st;
  host_variable_descriptor d{};
  if (st_failed(host::xvname(data_set.handle, number, &d))) return ST_OK;
  std::int64_t count = 0;
  std::int32_t got = 0;
  if (status_t st = host::xoinfo(data_set.handle, host::DATA_SET_OBSERVATIONS, reinterpret_cast<char*>(&count), 8, &got);
      st_failed(st))
    return st;
  if (count < 0) count = 0;
  text_handle declared = unique_name(qisstxt(string_manager, d.name, d.name_length));
  text_handle label = d.label != nullptr && d.label_length > 0 ? qisstxt(string_manager, d.label, d.label_length) : nullptr;
  text_handle format =
      d.format != nullptr && d.format_length > 0 ? qisstxt(string_manager, d.format, d.format_length) : nullptr;
  const bool numeric = d.type == VARIABLE_NUMERIC;
  const std::int32_t length = numeric ? 8 : d.length;
  if (length <= 0 || length > MAX_COLUMN_LENGTH) return ST_BAD_ITEM;
  argument_item gone = handle_item(KEY_SCALAR, k);
  wobmth(graph, nullptr, OM_DELETE_SCALARS, 1, &gone);  // K as a scalar, when it was one
  argument_item col[12] = {handle_item(KEY_NAME, declared),
                           handle_item(KEY_LABEL, label),
                           make_int_item(KEY_TYPE, numeric ? 5 : 6),
                           handle_item(KEY_FORMAT, format),
                           make_int_item(KEY_LENGTH, length),
                           make_int_item(KEY_WIDTH, d.width),
                           make_int_item(KEY_DECIMALS, d.decimals),
                           make_int_item(KEY_COLUMN_FLAG, 0),
                           handle_item(KEY_SCALAR, nobs),
                           double_item(KEY_VALUE, static_cast<double>(count)),
                           handle_item(KEY_SCALAR, k),
                           handle_item(KEY_VALUE, declared)};
  if (status_t st = wobmth(graph, nullptr, OM_NEW_COL, 12, col); st_failed(st)) return st;
  graph_column g;
  g.declared = declared;
  g.variable = number;
  g.source_type = numeric ? 5 : 6;
  g.length = length;
  g.rows = count;
  // The bound value: a character value gets a NUL after it.
  g.value.assign(static_cast<std::size_t>(length) + 1, 0);
  columns.push_back(std::move(g));
  data_set.observations = std::max(data_set.observations, count);
  *done = true;
  return remove(k);
}

// Binds the data set's columns, each to a value of its own.
status_t graph_run::bind_data_set() {
  if (data_set.handle == nullptr) return ST_OK;
  if (status_t st = host::xvsele(data_set.handle); st_failed(st)) return st;
  if (status_t st = host::xvgeti(data_set.handle, &data_set.bindings); st_failed(st)) return st;
  for (graph_column& g : columns) {
    if (g.variable == 0) continue;
    if (status_t st = host::xvgetd(data_set.bindings, g.variable, g.value.data(), g.length); st_failed(st)) return st;
    g.source = g.value.data();
  }
  if (status_t st = host::xvgete(data_set.bindings); st_failed(st)) return st;
  return read_observation();
}

// Reads the next observation into the bound values; nothing is read past
// the last one.
status_t graph_run::read_observation() {
  if (data_set.read.observations >= data_set.observations) return ST_OK;
  data_set.read.code = READ_NEXT_OBSERVATION;
  data_set.read.flags |= READ_COUNTS;
  status_t st = host::xonext(&data_set.read);
  if (st == ST_OK) {
    ++data_set.read.observations;
  } else if (status_t judged = host::xofprc(data_set.handle, st); st_failed(judged)) {
    return judged;
  } else {
    data_set.observations = data_set.read.observations;  // the data ended early
  }
  return host::xyvget(data_set.bindings);
}

// The empty value of a graph column: blanks, 0 or the missing value.
void empty_value(const data_column* c, std::uint8_t* at) {
  switch (c->storage_type) {
    case 1:
    case 6:
    case 20:
      if (c->length > 0) std::memset(at, ' ', static_cast<std::size_t>(c->length));
      break;
    case 2: std::memset(at, 0, 2); break;
    case 3:
    case 4:
    case 66: std::memset(at, 0, c->storage_type == 66 ? sizeof(void*) : 4); break;
    case 5: {
      const double missing = v_global_gcb_anchor->standard_missing;
      std::memcpy(at, &missing, 8);
      break;
    }
    default: break;
  }
}

void fill_value(const graph_column& g, std::uint8_t* at) {
  if (g.source == nullptr) return;
  // A fact's or a data-set variable's value is stored as declared already.
  if (g.fact != nullptr || g.variable != 0) {
    std::memcpy(at, g.source, static_cast<std::size_t>(std::max(g.length, 0)));
    return;
  }
  copy_redeclared(g.source, g.source_type, g.length, at);
}

// The next fact of a fact column into the row; past the last one, the
// column's empty value. The reader keeps its place from row to row.
status_t fill_fact(graph_column& g, const data_column* c, std::uint8_t* at) {
  while (!g.exhausted) {
    bool at_end = false;
    if (status_t st = next_row(g.reader, &at_end); st_failed(st)) return st;
    if (at_end) {
      g.exhausted = true;
      break;
    }
    if (identity(handle_at(g.label)) != identity(g.fact)) continue;
    fill_value(g, at);
    return ST_OK;
  }
  empty_value(c, at);
  return ST_OK;
}

// What the request names, read in one walk over its items.
struct graph_request {
  text_handle name = nullptr, template_name = nullptr;
  const argument_item* source_names = nullptr;
  const argument_item* table_names = nullptr;
  argument_item* path_out = nullptr;
  argument_item* table_path_out = nullptr;
  std::vector<argument_item> passed;  // to the graph output
  std::vector<argument_item> merged;  // to the merged table's output
  std::vector<std::pair<text_handle, argument_item>> producer;
};

std::string counted_text(const argument_item& it) {
  if (it.type != ITEM_TEXT || it.counted.address == nullptr) return {};
  std::string t(static_cast<const char*>(it.counted.address), it.counted.length);
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return t;
}

// Adds the producer scalars of items (KEY_SCALAR then its KEY_VALUE);
// ST_TOO_FEW_ITEMS when a name comes without its value.
status_t producer_scalars(graph_run& run, std::int32_t count, argument_item* items, graph_request& r) {
  for (std::int32_t i = 0; i < count; ++i) {
    if (items[i].key != KEY_SCALAR) continue;
    if (i + 1 >= count || items[i + 1].key != KEY_VALUE) {
      host::xobmksb(run.manager, OM_ADD_GRAPH);
      return ST_TOO_FEW_ITEMS;
    }
    if (items[i + 1].type != ITEM_TEXT_HANDLE || items[i + 1].address != nullptr)
      r.producer.emplace_back(static_cast<text_handle>(items[i].address), items[i + 1]);
    ++i;
  }
  return ST_OK;
}

status_t read_request(graph_run& run, std::int32_t count, argument_item* items, graph_request& r) {
  for (std::int32_t i = 0; i < count; ++i) {
    argument_item& it = items[i];
    switch (it.key) {
      case KEY_NAME: r.name = static_cast<text_handle>(it.address); break;
      case KEY_TEMPLATE:
        if (it.type != ITEM_TEXT_HANDLE) return ST_OK;
        r.template_name = static_cast<text_handle>(it.address);
        break;
      case KEY_STRING_MANAGER:
        if (it.address != nullptr) run.string_manager = it.address;
        break;
      case KEY_POOL: run.pool = static_cast<host_pool*>(it.address); break;
      case KEY_SOURCE_NAMES: r.source_names = &it; break;
      case KEY_TABLE_NAMES: r.table_names = &it; break;
      case KEY_PATH_OUT: r.path_out = &it; break;
      case KEY_TABLE_PATH_OUT: r.table_path_out = &it; break;
      case KEY_TABLE_NAME:
      case KEY_TABLE_LABEL:
        r.merged.push_back(it);
        r.merged.back().key = it.key == KEY_TABLE_NAME ? KEY_NAME : KEY_LABEL;
        break;
      case KEY_LIBREF: run.data_set.library = counted_text(it).substr(0, 8); break;
      case KEY_MEMBER: run.data_set.member = counted_text(it); break;
      case KEY_307:
        // An open data set: its names, and it is opened again here.
        if (it.address != nullptr) {
          auto* open = static_cast<open_data_set*>(it.address);
          char t[64] = {};
          std::int32_t n = 0;
          if (!st_failed(host::xoinfo(open, host::DATA_SET_LIBRARY, t, 8, &n)))
            run.data_set.library.assign(t, static_cast<std::size_t>(std::clamp(n, 0, 8)));
          while (!run.data_set.library.empty() && run.data_set.library.back() == ' ') run.data_set.library.pop_back();
          if (!st_failed(host::xoinfo(open, host::DATA_SET_MEMBER, t, sizeof t, &n)))
            run.data_set.member.assign(t, static_cast<std::size_t>(std::clamp<std::int32_t>(n, 0, sizeof t)));
        }
        break;
      case KEY_SCALAR:
        ++i;  // its value follows (checked with the producer scalars)
        break;
      case KEY_VALUE: break;
      case KEY_ARGS:
        if (it.type == ITEM_ITEM_LIST && it.counted.address != nullptr)
          if (status_t st = producer_scalars(run, it.counted.length, static_cast<argument_item*>(const_cast<void*>(it.counted.address)), r);
              st_failed(st))
            return st;
        r.passed.push_back(it);
        break;
      default: r.passed.push_back(it); break;
    }
  }
  return producer_scalars(run, count, items, r);
}

// The text handles of a counted array item.
std::vector<const void*> handles_of(const argument_item* names) {
  std::vector<const void*> out;
  const auto* list = names != nullptr ? static_cast<const void* const*>(names->counted.address) : nullptr;
  for (std::uint16_t i = 0; list != nullptr && i < names->counted.length; ++i) out.push_back(list[i]);
  return out;
}

// Copies a row of source s into the merged table's row buffer: columns are
// matched by name in order; a column of M with no value of the same type
// in the row gets its empty value.
void merge_row(const graph_source& s, const std::vector<data_column*>& into, std::uint8_t* row) {
  std::size_t m = 0, i = 0;
  for (const data_column* d = s.columns; d != nullptr && m < into.size(); d = d->next, ++i) {
    const data_column* c = into[m];
    if (identity(d->name) != identity(c->name)) continue;
    std::uint8_t* at = row + c->row_offset;
    const bool same = d->storage_type == c->storage_type ||
                      (d->storage_type == 20 && c->storage_type == 6 && d->length == c->length);
    if (same && i < s.at.size() && s.at[i] != nullptr) {
      const std::int32_t n = d->storage_type == 2 ? 2 : d->storage_type == 3 || d->storage_type == 4 ? 4
                           : d->storage_type == 5 || d->storage_type == ITEM_TEXT_HANDLE ? 8 : d->length;
      std::memcpy(at, s.at[i], static_cast<std::size_t>(std::max(n, 0)));
    } else {
      empty_value(c, at);
    }
    ++m;
  }
  for (; m < into.size(); ++m) empty_value(into[m], row + into[m]->row_offset);
}

// The merged table: the named document tables as one table M, published
// to the document and read back as source 0.
status_t merge_tables(graph_run& run, graph_request& r, const std::vector<const void*>& names) {
  void* merged = nullptr;
  if (status_t st = new_instance(run.manager, "qis", "data",
                                 {make_address_item(KEY_POOL, ITEM_ADDRESS, run.pool),
                                  make_int_item(KEY_ATTRIBUTES_FOLLOW, -1), handle_item(KEY_NAME, r.name)},
                                 &merged);
      st_failed(st))
    return st;
  struct owned {
    void* object;
    ~owned() { delete_object(object); }
  } merged_guard{merged};
  std::vector<std::uint8_t> row;
  std::vector<data_column*> into;
  void* output = nullptr;
  std::string path;
  for (std::size_t n = 0; n < names.size(); ++n) {
    graph_source s;
    status_t st = run.read_back(run.text(static_cast<text_handle>(names[n])), s);
    if (!st_failed(st)) st = run.open_source(s);
    if (!st_failed(st) && n == 0) {
      for (const data_column* c = s.columns; c != nullptr && !st_failed(st); c = c->next) {
        std::vector<argument_item> col = {handle_item(KEY_NAME, c->name), handle_item(KEY_LABEL, c->label),
                                          make_int_item(KEY_TYPE, c->type == 20 ? 6 : c->type),
                                          handle_item(KEY_FORMAT, c->format), make_int_item(KEY_LENGTH, c->length),
                                          make_int_item(KEY_COLUMN_FLAG, c->best_kind)};
        if (c->width >= 0) col.push_back(make_int_item(KEY_WIDTH, c->width));
        if (c->effective_decimals >= 0) col.push_back(make_int_item(KEY_DECIMALS, c->effective_decimals));
        st = wobmth(merged, nullptr, OM_NEW_COL, static_cast<std::int32_t>(col.size()), col.data());
      }
      if (!st_failed(st)) st = wobmth(merged, nullptr, OM_INIT, 0, nullptr);
      argument_item layout[2] = {make_int_item(KEY_335, 0), reference_item(KEY_COLUMNS, nullptr)};
      if (!st_failed(st)) st = get_object_attributes(merged, 2, layout);
      if (!st_failed(st)) {
        row.assign(static_cast<std::size_t>(std::max(layout[0].value, 1)) + 8, 0);
        for (auto* c = static_cast<data_column*>(layout[1].address); c != nullptr; c = c->next) into.push_back(c);
        for (std::size_t i = 0; i < into.size() && !st_failed(st); ++i) {
          argument_item set[2] = {make_int_item(KEY_COLUMN_NUMBER, static_cast<std::int32_t>(i + 1)),
                                  make_address_item(KEY_ADDRESS, ITEM_ADDRESS, row.data() + into[i]->row_offset)};
          st = wobmth(merged, nullptr, OM_SET_COL, 2, set);
        }
      }
      if (!st_failed(st)) {
        argument_item nested{};
        nested.key = KEY_ARGS;
        nested.type = ITEM_ITEM_LIST;
        nested.counted.length = static_cast<std::uint16_t>(r.merged.size());
        nested.counted.address = r.merged.data();
        argument_item copy = make_boolean_item(KEY_DOC_COPY, true);
        argument_item add[7] = {object_item(0, nullptr),
                                object_item(KEY_DATA_OBJECT, merged),
                                handle_item(KEY_TEMPLATE, qisstxt(run.string_manager, "Base.Document.Table", 19)),
                                copy,
                                nested,
                                make_address_item(KEY_POOL, ITEM_ADDRESS, run.pool),
                                object_item(KEY_STRING_MANAGER, run.string_manager)};
        st = wobmth(run.manager, nullptr, OM_ADD_OUTPUT, 7, add);
        output = add[0].address;
        if (!st_failed(st) && output == nullptr) st = ST_FAIL;  // refused, and reported by the manager
      }
      if (!st_failed(st)) {
        // The table's name in the document: the path of the output's
        // folder, then the output's name.
        argument_item node[2] = {make_address_item(KEY_OUTPUT_NODE, ITEM_ADDRESS, nullptr), handle_item(KEY_NAME, nullptr)};
        st = get_object_attributes(output, 2, node);
        char* text = nullptr;
        std::int32_t length = 0;
        if (!st_failed(st)) st = docforp(run.pool, static_cast<path_node*>(node[0].address), '\\', nullptr, 0, &text, &length);
        if (!st_failed(st)) {
          path.assign(text != nullptr ? text : "", static_cast<std::size_t>(std::max(length, 0)));
          if (path.empty() || path[0] != '\\') path.insert(path.begin(), '\\');
          path += '\\';
          path += run.text(static_cast<text_handle>(node[1].address));
          if (text != nullptr) run.pool->release(run.pool, text, static_cast<std::uint32_t>(std::max(length, 1)), 0);
        }
      }
    }
    for (bool at_end = false; !st_failed(st);) {
      if (st = next_row(s.reader, &at_end); st_failed(st) || at_end) break;
      merge_row(s, into, row.data());
      argument_item put = make_address_item(KEY_ADDRESS, ITEM_ADDRESS, row.data());
      st = wobmth(merged, nullptr, OM_PUT, 1, &put);
    }
    run.release(s);
    if (st_failed(st)) {
      if (output != nullptr) {
        argument_item keep = make_int_item(KEY_DELETE, 0);
        wobmth(merged, nullptr, OM_TERM, 1, &keep);
        argument_item end = object_item(KEY_1863, output);
        wobmth(run.manager, nullptr, OM_END_OUTPUT, 1, &end);
      }
      return st;
    }
  }
  if (r.table_path_out != nullptr) {
    argument_item got = make_address_item(KEY_PATH, ITEM_TEXT_HANDLE, nullptr);
    if (!st_failed(get_object_attributes(output, 1, &got))) r.table_path_out->address = got.address;
  }
  argument_item keep = make_int_item(KEY_DELETE, 0);
  if (status_t st = wobmth(merged, nullptr, OM_TERM, 1, &keep); st_failed(st)) return st;
  argument_item end = object_item(KEY_1863, output);
  if (status_t st = wobmth(run.manager, nullptr, OM_END_OUTPUT, 1, &end); st_failed(st)) return st;
  run.sources.emplace_back();
  if (status_t st = run.read_back(path, run.sources.back()); st_failed(st)) return st;
  return run.open_source(run.sources.back());
}

status_t graph(graph_run& run, std::int32_t count, argument_item* items) {
  graph_request r;
  if (status_t st = read_request(run, count, items, r); st_failed(st) || r.name == nullptr || r.template_name == nullptr)
    return st;
  if (run.pool == nullptr) {
    host_pool* parent = run.m->manager_pool != nullptr ? run.m->manager_pool : run.m->task_pool;
    if (status_t st = host::wmrpc(&run.pool, parent, 1024, 1024, 0); st_failed(st)) return st;
    run.own_pool = true;
  }
  run.nobs = qisstxt(run.string_manager, "___NOBS___", 10);
  run.factoid = qisstxt(run.string_manager, "___FACTOID___", 13);
  if (!r.producer.empty()) {
    if (status_t st = new_instance(run.m->root, "Collection", "AssociativeArray",
                                   {make_address_item(KEY_POOL, ITEM_ADDRESS, run.pool), make_int_item(KEY_COLL_162, 0)},
                                   &run.scalars);
        st_failed(st))
      return st;
    for (auto& [key, value] : r.producer) {
      argument_item add[2] = {handle_item(KEY_SCALAR, key), value};
      if (status_t st = wobmth(run.scalars, nullptr, OM_ADD, 2, add); st_failed(st)) return st;
    }
  }
  if (const std::vector<const void*> merged = handles_of(r.table_names); !merged.empty())
    if (status_t st = merge_tables(run, r, merged); st_failed(st)) return st;

  // The template and its variables.
  session_control_block* s = run.m->base.session;
  if (s == nullptr || s->template_path_manager == nullptr) return ST_OK;
  argument_item restore[4] = {handle_item(0, r.template_name), object_item(0, run.string_manager),
                              object_item(0, run.m->template_cache), object_item(0, nullptr)};
  if (st_failed(wobmth(s->template_path_manager, nullptr, OM_RESTORE, 4, restore)) || restore[3].address == nullptr)
    return ST_OK;
  if (status_t st = new_instance(run.manager, "qis", "data",
                                 {make_address_item(KEY_POOL, ITEM_ADDRESS, run.pool), make_int_item(KEY_ATTRIBUTES_FOLLOW, -1),
                                  handle_item(KEY_NAME, r.name)},
                                 &run.graph);
      st_failed(st))
    return st;
  argument_item list = object_item(KEY_VARIABLE_LIST, nullptr);
  if (status_t st = wobmth(restore[3].address, nullptr, OM_OBJ_3673, 1, &list); st_failed(st)) return st;
  run.variables = list.address;

  // The sources, and the graph's row count: the largest.
  for (const void* name : handles_of(r.source_names))
    if (status_t st = run.open_named_source(name); st_failed(st)) return st;
  std::int64_t rows = 0;
  for (const graph_source& g : run.sources) rows = std::max(rows, g.rows);
  std::string_view template_text = run.text(r.template_name);
  auto no_rows = [&] {
    host::xpmlog(GRAPH_MESSAGES, NO_GRAPH_ROWS, static_cast<std::int32_t>(template_text.size()), template_text.data());
    return ST_OK;
  };
  if (rows == 0) return no_rows();

  // The variables: a first pass over the sources, then a second.
  if (run.variables != nullptr) {
    argument_item it = object_item(0, nullptr);
    if (status_t st = wobmth(run.variables, nullptr, OM_NEW_ITERATOR, 1, &it); st_failed(st)) return st;
    run.iterator = it.address;
    for (int pass = 0; pass < 2; ++pass)
      for (graph_source& g : run.sources) {
        argument_item left = make_int_item(KEY_COUNT, 0);
        if (status_t st = get_object_attributes(run.variables, 1, &left); st_failed(st)) return st;
        for (std::int32_t v = 0; v < left.value; ++v) {
          argument_item entry[2] = {handle_item(KEY_ENTRY_KEY, nullptr), make_int_item(KEY_ENTRY_VALUE, 0)};
          if (status_t st = get_object_attributes(run.iterator, 2, entry); st_failed(st)) return st;
          if (status_t st = wobmth(run.iterator, nullptr, OM_NEXT, 0, nullptr); st_failed(st)) return st;
          bool done = false;
          if (status_t st = run.match(g, static_cast<text_handle>(entry[0].address), entry[1].value, pass == 1, &done);
              st_failed(st))
            return st;
        }
        if (status_t st = wobmth(run.iterator, nullptr, OM_RESET, 0, nullptr); st_failed(st)) return st;
      }
  }
  rows = std::max(rows, run.data_set.observations);

  // The rows.
  if (status_t st = wobmth(run.graph, nullptr, OM_INIT, 0, nullptr); st_failed(st)) return st;
  argument_item layout[2] = {make_int_item(KEY_335, 0), reference_item(KEY_COLUMNS, nullptr)};
  if (status_t st = get_object_attributes(run.graph, 2, layout); st_failed(st)) return st;
  std::vector<std::uint8_t> row(static_cast<std::size_t>(std::max(layout[0].value, 1)) + 8, 0);
  std::vector<data_column*> graph_columns;
  for (auto* c = static_cast<data_column*>(layout[1].address); c != nullptr; c = c->next) graph_columns.push_back(c);
  for (std::size_t i = 0; i < graph_columns.size(); ++i) {
    argument_item set[2] = {make_int_item(KEY_COLUMN_NUMBER, static_cast<std::int32_t>(i + 1)),
                            make_address_item(KEY_ADDRESS, ITEM_ADDRESS, row.data() + graph_columns[i]->row_offset)};
    if (status_t st = wobmth(run.graph, nullptr, OM_SET_COL, 2, set); st_failed(st)) return st;
  }
  // A data set that cannot be bound ends the method as any failure does:
  // before the output is added, with its status logged and reported.
  if (status_t st = run.bind_data_set(); st_failed(st)) return st;
  if (status_t st = run.set_scalar(run.nobs, double_item(KEY_VALUE, static_cast<double>(rows))); st_failed(st)) return st;
  if (graph_columns.empty()) return no_rows();
  argument_item nested{};
  nested.key = KEY_ARGS;
  nested.type = ITEM_ITEM_LIST;
  nested.counted.length = static_cast<std::uint16_t>(r.passed.size());
  nested.counted.address = r.passed.data();
  // The output is named as the graph data object is.
  argument_item add[7] = {object_item(0, nullptr), object_item(KEY_DATA_OBJECT, run.graph),
                          handle_item(KEY_TEMPLATE, r.template_name), nested,
                          make_address_item(KEY_POOL, ITEM_ADDRESS, run.pool),
                          object_item(KEY_STRING_MANAGER, run.string_manager), handle_item(KEY_NAME, r.name)};
  if (status_t st = wobmth(run.manager, nullptr, OM_ADD_OUTPUT, 7, add); st_failed(st)) return st;
  void* output = add[0].address;
  if (output == nullptr) return ST_FAIL;  // refused, and reported by the manager
  for (graph_source& g : run.sources)
    if (status_t st = wobmth(g.reader, nullptr, OM_NEXT, 0, nullptr); st_failed(st)) return st;
  status_t st = ST_OK;
  for (std::int64_t r_ = 0; r_ < rows && !st_failed(st); ++r_) {
    for (std::size_t i = 0; i < graph_columns.size() && i < run.columns.size() && !st_failed(st); ++i) {
      graph_column& g = run.columns[i];
      if (g.rows == 0) continue;
      std::uint8_t* at = row.data() + graph_columns[i]->row_offset;
      if (g.reader != nullptr)
        st = fill_fact(g, graph_columns[i], at);
      else if (r_ < g.rows)
        fill_value(g, at);
      else
        empty_value(graph_columns[i], at);
    }
    if (st_failed(st)) break;
    argument_item put = make_address_item(KEY_ADDRESS, ITEM_ADDRESS, row.data());
    st = wobmth(run.graph, nullptr, OM_PUT, 1, &put);
    for (graph_source& g : run.sources)
      if (!st_failed(st) && g.rows > r_ + 1) st = wobmth(g.reader, nullptr, OM_NEXT, 0, nullptr);
    if (!st_failed(st) && run.data_set.handle != nullptr) st = run.read_observation();
  }
  argument_item keep = make_int_item(KEY_DELETE, 0);
  status_t terminated = wobmth(run.graph, nullptr, OM_TERM, 1, &keep);
  std::vector<argument_item> end = {object_item(0, output)};
  if (r.path_out != nullptr) end.push_back(handle_item(KEY_PATH_OUT, nullptr));
  status_t ended = wobmth(run.manager, nullptr, OM_END_OUTPUT, static_cast<std::int32_t>(end.size()), end.data());
  if (r.path_out != nullptr && end.size() > 1) r.path_out->address = end[1].address;
  if (st_failed(st)) return st;
  if (st_failed(terminated)) return terminated;
  return ended;
}

// A line of the log formatted by the host (printf directives).
void log_formatted(const char* format, ...) {
  host::xpselec(0, -1);
  if (log_line* line = host::xplogl(0); line != nullptr) line->length = 0;
  std::va_list args;
  va_start(args, format);
  host::xpsf(format, static_cast<std::int32_t>(std::strlen(format)), &args);
  va_end(args);
  host::xplflsh(0);
  host::xpselec(0, 0);
}

// When the session asks for them, a log line that stamps the start of the
// graph builder with the current date and time.
void stamp_start() {
  double now = 0;
  if (st_failed(host::wzdttme(&now))) return;
  char text[50];
  std::memset(text, ' ', sizeof text);
  std::int32_t length = 19;
  if (st_failed(fmt_dbl(now, 19, 2, sizeof text, "DATETIME", 8, text, &length))) return;
  // Counted texts: the buffer holds no terminator.
  log_formatted("STG_TIMESTAMP: %.*s %.*s.", static_cast<int>(length), text, 9, "Start QIS");
}

}  // namespace
status_t add_graph(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                   argument_item* items) {
  manager_block* b = output_manager_of(object);
  if (forwarding(b)) return wobmth(b->proxy_partner, nullptr, id, count, items);
  session_control_block* s = b->base.session;
  if (s == nullptr || s->document == nullptr || s->document->destination == nullptr ||
      (s->session_flags & SESSION_GRAPHICS) == 0)
    return ST_OK;
  if (count <= 0 || items == nullptr) {
    host::xobmksb(object, id);
    return ST_TOO_FEW_ITEMS;
  }
  trace_scope t(&b->base, context != nullptr ? context->cls : nullptr, id);
  status_t st = prepare_output(b);
  if (b->graph_note == 0) {
    host::xpmlog(GRAPH_MESSAGES, FIRST_GRAPH_NOTE, 0, nullptr);
    b->graph_note = 1;
  }
  if (s->document->timestamps != 0) stamp_start();
  if (!st_failed(st)) {
    graph_run run(object);
    argument_item doc = object_item(KEY_INTERNAL_DOCUMENT, nullptr);
    st = get_object_attributes(s->document->destination, 1, &doc);
    run.document = doc.address;
    if (!st_failed(st) && run.document == nullptr) st = ST_BAD_ITEM;
    if (!st_failed(st)) st = graph(run, count, items);
  }
  if (st_code(st) == st_code(ST_TOO_FEW_ITEMS)) return st;
  if (!st_failed(st) || out_of_memory(st)) return st;
  host::xprrlog(0, st);
  if (b->task_block != nullptr && b->task_block->owner != nullptr) host::xyesxc(b->task_block->owner, SIGNAL_FAILED);
  return ST_OK;
}

}  // namespace qis
