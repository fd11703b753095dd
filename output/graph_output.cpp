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
// Not here yet: merged tables (KEY_TABLE_NAMES), fact lists and data-set
// variables; their items are accepted and passed over.
#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "data/columns.h"
#include "host/ids.h"
#include "host/internal_document.h"
#include "host/kernel_memory.h"
#include "host/kernel_tasks.h"
#include "host/status.h"
#include "host/stub.h"
#include "host/supervisor_messages.h"
#include "output/internal_document.h"
#include "output/manager.h"
#include "runtime/string_manager.h"
#include "runtime/text_service.h"
#include "statgraph/object_calls.h"

namespace qis {

namespace {

constexpr std::int32_t GRAPH_MESSAGES = 580;
constexpr std::int32_t NO_GRAPH_ROWS = 617;
constexpr std::int32_t SIGNAL_FAILED = 1012;

bool out_of_memory(status_t st) { return st_code(st) == ST_OBJ_NO_MEMORY || st_code(st) == ST_NO_MEMORY; }

status_t delete_object(void* object, std::int32_t count = 0, argument_item* items = nullptr) {
  if (object == nullptr) return ST_OK;
  return call_cell(static_cast<object_header*>(object)->cls->cells[CELL_DELETE], object, OM_DELETE, count, items);
}

// One source table.
struct graph_source {
  void* output = nullptr;            // T
  document_item* item = nullptr;     // R
  void* reader = nullptr;
  void* data = nullptr;              // D
  void* output_scalars = nullptr;
  void* data_scalars = nullptr;
  data_column* columns = nullptr;
  std::int64_t rows = 0;
};

// One column of G: where its value comes from.
struct graph_column {
  const void* source = nullptr;
  std::int32_t length = 0;
  std::int32_t source_type = 0;
  std::int64_t rows = 0;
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
  text_handle nobs = nullptr;

  explicit graph_run(void* object) : manager(object), m(output_manager_of(object)), string_manager(m->string_manager) {}
  graph_run(const graph_run&) = delete;
  graph_run& operator=(const graph_run&) = delete;

  // Every source is released on every way out, whatever came before.
  ~graph_run() {
    argument_item keep_pool = make_address_item(KEY_1863, ITEM_ADDRESS, pool);
    for (graph_source& s : sources) {
      if (s.reader != nullptr) {
        wobmth(s.reader, nullptr, OM_DETACH, 0, nullptr);
        delete_object(s.reader);
      }
      if (s.output != nullptr) delete_object(s.output, 1, &keep_pool);
      if (s.item != nullptr && document != nullptr) {
        argument_item release = reference_item(0, s.item);
        wobmth(document, nullptr, OM_IDOC_2424, 1, &release);
      }
    }
    for (void* o : {graph, iterator, variables, scalars}) delete_object(o);
    if (own_pool && pool != nullptr) host::wmpoolr(pool);
  }

  status_t open_source(const void* name) {
    const char* text = nullptr;
    std::int32_t length = 0;
    if (status_t st = qisgstr(string_manager, static_cast<text_handle>(name), &text, &length); st_failed(st)) return st;
    sources.emplace_back();
    graph_source& s = sources.back();
    argument_item table[5] = {reference_item(0, nullptr), object_item(0, nullptr),
                              make_text_item(KEY_DOC_NAME, text, static_cast<std::uint16_t>(length)),
                              make_address_item(KEY_2561, ITEM_ADDRESS, pool), object_item(KEY_STRING_MANAGER, string_manager)};
    if (status_t st = wobmth(document, nullptr, OM_IDOC_NEW_TABLE, 5, table); st_failed(st)) return st;
    s.item = static_cast<document_item*>(table[0].address);
    s.output = table[1].address;
    if (status_t st = new_instance(m->root, "Qis", "Table_helper", {make_address_item(KEY_POOL, ITEM_ADDRESS, pool)},
                                   &s.reader);
        st_failed(st))
      return st;
    argument_item t[3] = {object_item(KEY_DATA_OBJECT, nullptr), object_item(KEY_SCALAR, nullptr),
                          make_address_item(KEY_OWNER_DATA, ITEM_ADDRESS, nullptr)};
    if (status_t st = get_object_attributes(s.output, 3, t); st_failed(st)) return st;
    s.data = t[0].address;
    s.output_scalars = t[1].address;
    if (s.data == nullptr) return ST_FAIL;
    argument_item d[2] = {object_item(KEY_SCALAR, nullptr), reference_item(KEY_COLUMNS, nullptr)};
    if (status_t st = get_object_attributes(s.data, 2, d); st_failed(st)) return st;
    s.data_scalars = d[0].address;
    s.columns = static_cast<data_column*>(d[1].address);
    argument_item attach[3] = {object_item(0, s.data), object_item(0, string_manager),
                               make_address_item(0, ITEM_ADDRESS, t[2].address)};
    if (status_t st = wobmth(s.reader, nullptr, OM_ATTACH, 3, attach); st_failed(st)) return st;
    argument_item rows = double_item(KEY_RESULT_ROWS, 0);
    if (status_t st = wobmth(s.reader, nullptr, OM_GET_ATTRIBUTES, 1, &rows); st_failed(st)) return st;
    s.rows = static_cast<std::int64_t>(rows.type == ITEM_DOUBLE ? rows.real : rows.value);
    return ST_OK;
  }

  // Declares a graph column from a source column; the variable's name
  // maps to it as a property when mapped is set.
  status_t declare(const graph_source& s, const data_column* c, text_handle mapped) {
    std::int32_t type = c->type, length = c->length;
    if (type == 2 || type == 3 || type == 4 || type == 5) type = 5, length = 8;
    if (type == 20) type = 6;
    std::vector<argument_item> col = {handle_item(KEY_NAME, c->name),     handle_item(KEY_LABEL, c->label),
                                      make_int_item(KEY_TYPE, type),      make_int_item(KEY_LENGTH, length),
                                      handle_item(KEY_FORMAT, c->format), make_int_item(KEY_COLUMN_FLAG, c->best_kind),
                                      handle_item(KEY_SCALAR, nobs),      double_item(KEY_VALUE, static_cast<double>(s.rows))};
    if (c->width >= 0) col.push_back(make_int_item(KEY_WIDTH, c->width));
    if (c->effective_decimals >= 0) col.push_back(make_int_item(KEY_DECIMALS, c->effective_decimals));
    if (mapped != nullptr) {
      col.push_back(handle_item(KEY_SCALAR, mapped));
      col.push_back(handle_item(KEY_VALUE, c->name));
    }
    if (status_t st = wobmth(graph, nullptr, OM_NEW_COL, static_cast<std::int32_t>(col.size()), col.data()); st_failed(st))
      return st;
    columns.push_back(graph_column{c->source, length, c->storage_type, s.rows});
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

  // Finds one variable in one source; *done when it was resolved.
  status_t match(const graph_source& s, text_handle k, std::int32_t kind, bool second_pass, bool* done) {
    *done = false;
    if (kind == 5) {
      for (const data_column* c = s.columns; c != nullptr; c = c->next)
        if (identity(c->name) == identity(k)) {
          if (status_t st = declare(s, c, nullptr); st_failed(st)) return st;
          *done = true;
          return remove(k);
        }
      return ST_OK;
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
    for (const data_column* c = s.columns; c != nullptr; c = c->next) {
      argument_item v{};
      if (c->properties != nullptr && !st_failed(qisscvl(&v, c->properties, k, 1)) && v.type == ITEM_TEXT_HANDLE)
        wanted = static_cast<text_handle>(v.address);
      if (identity(c->name) != identity(wanted) || (c->name == nullptr) != (wanted == nullptr)) continue;
      if (status_t st = declare(s, c, k); st_failed(st)) return st;
      *done = true;
      return remove(k);
    }
    if (second_pass && wanted != nullptr) {
      if (status_t st = set_scalar(k, handle_item(KEY_VALUE, wanted)); st_failed(st)) return st;
      *done = true;
      return remove(k);
    }
    return ST_OK;
  }
};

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
  double v = 0;
  if (g.source_type == 2) {
    std::int16_t n;
    std::memcpy(&n, g.source, 2);
    v = n;
  } else if (g.source_type == 3 || g.source_type == 4) {
    std::int32_t n;
    std::memcpy(&n, g.source, 4);
    v = n;
  } else {
    std::memcpy(at, g.source, static_cast<std::size_t>(std::max(g.length, 0)));
    return;
  }
  std::memcpy(at, &v, 8);
}

status_t graph(graph_run& run, std::int32_t count, argument_item* items) {
  text_handle name = nullptr, template_name = nullptr;
  const argument_item* source_names = nullptr;
  argument_item* path_out = nullptr;
  std::vector<argument_item> passed;
  std::vector<std::pair<text_handle, argument_item>> producer;
  for (std::int32_t i = 0; i < count; ++i) {
    argument_item& it = items[i];
    switch (it.key) {
      case KEY_NAME: name = static_cast<text_handle>(it.address); break;
      case KEY_TEMPLATE:
        if (it.type != ITEM_TEXT_HANDLE) return ST_OK;
        template_name = static_cast<text_handle>(it.address);
        break;
      case KEY_STRING_MANAGER:
        if (it.address != nullptr) run.string_manager = it.address;
        break;
      case KEY_POOL: run.pool = static_cast<host_pool*>(it.address); break;
      case KEY_SOURCE_NAMES: source_names = &it; break;
      case KEY_PATH_OUT: path_out = &it; break;
      case KEY_SCALAR:
        // Each producer scalar is followed by its value.
        if (i + 1 >= count || items[i + 1].key != KEY_VALUE) {
          host::xobmksb(run.manager, OM_ADD_GRAPH);
          return ST_TOO_FEW_ITEMS;
        }
        if (items[i + 1].type != ITEM_TEXT_HANDLE || items[i + 1].address != nullptr)
          producer.emplace_back(static_cast<text_handle>(it.address), items[i + 1]);
        ++i;
        break;
      case KEY_VALUE:
      case KEY_TABLE_NAMES:
      case KEY_TABLE_NAME:
      case KEY_TABLE_LABEL:
      case KEY_TABLE_PATH_OUT:
      case KEY_LIBREF:
      case KEY_MEMBER:
      case KEY_307: break;
      default: passed.push_back(it); break;
    }
  }
  if (name == nullptr || template_name == nullptr) return ST_OK;
  if (run.pool == nullptr) {
    host_pool* parent = run.m->manager_pool != nullptr ? run.m->manager_pool : run.m->task_pool;
    if (status_t st = host::wmrpc(&run.pool, parent, 1024, 1024, 0); st_failed(st)) return st;
    run.own_pool = true;
  }
  run.nobs = qisstxt(run.string_manager, "___NOBS___", 10);
  if (!producer.empty()) {
    if (status_t st = new_instance(run.m->root, "Collection", "AssociativeArray",
                                   {make_address_item(KEY_POOL, ITEM_ADDRESS, run.pool), make_int_item(KEY_COLL_162, 0)},
                                   &run.scalars);
        st_failed(st))
      return st;
    for (auto& [key, value] : producer) {
      argument_item add[2] = {handle_item(KEY_SCALAR, key), value};
      if (status_t st = wobmth(run.scalars, nullptr, OM_ADD, 2, add); st_failed(st)) return st;
    }
  }
  // The template and its variables.
  session_control_block* s = run.m->base.session;
  if (s == nullptr || s->template_path_manager == nullptr) return ST_OK;
  argument_item restore[4] = {handle_item(0, template_name), object_item(0, run.string_manager),
                              object_item(0, run.m->template_cache), object_item(0, nullptr)};
  if (st_failed(wobmth(s->template_path_manager, nullptr, OM_RESTORE, 4, restore)) || restore[3].address == nullptr)
    return ST_OK;
  if (status_t st = new_instance(run.manager, "qis", "data",
                                 {make_address_item(KEY_POOL, ITEM_ADDRESS, run.pool), make_int_item(KEY_ATTRIBUTES_FOLLOW, -1),
                                  handle_item(KEY_NAME, name)},
                                 &run.graph);
      st_failed(st))
    return st;
  argument_item list = object_item(KEY_VARIABLE_LIST, nullptr);
  if (status_t st = wobmth(restore[3].address, nullptr, OM_OBJ_3673, 1, &list); st_failed(st)) return st;
  run.variables = list.address;

  // The sources, and the graph's row count: the largest.
  const auto* names = source_names != nullptr ? static_cast<const void* const*>(source_names->counted.address) : nullptr;
  for (std::uint16_t i = 0; names != nullptr && i < source_names->counted.length; ++i)
    if (status_t st = run.open_source(names[i]); st_failed(st)) return st;
  std::int64_t rows = 0;
  for (const graph_source& g : run.sources) rows = std::max(rows, g.rows);
  const char* template_text = nullptr;
  std::int32_t template_length = 0;
  qisgstr(run.string_manager, template_name, &template_text, &template_length);
  if (rows == 0) {
    host::xpmlog(GRAPH_MESSAGES, NO_GRAPH_ROWS, template_length, template_text);
    return ST_OK;
  }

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
  if (status_t st = run.set_scalar(run.nobs, double_item(KEY_VALUE, static_cast<double>(rows))); st_failed(st)) return st;
  if (graph_columns.empty()) {
    host::xpmlog(GRAPH_MESSAGES, NO_GRAPH_ROWS, template_length, template_text);
    return ST_OK;
  }
  argument_item nested{};
  nested.key = KEY_ARGS;
  nested.type = ITEM_ITEM_LIST;
  nested.counted.length = static_cast<std::uint16_t>(passed.size());
  nested.counted.address = passed.data();
  // The output is named as the graph data object is.
  argument_item add[7] = {object_item(0, nullptr), object_item(KEY_DATA_OBJECT, run.graph),
                          handle_item(KEY_TEMPLATE, template_name), nested,
                          make_address_item(KEY_POOL, ITEM_ADDRESS, run.pool),
                          object_item(KEY_STRING_MANAGER, run.string_manager), handle_item(KEY_NAME, name)};
  if (status_t st = wobmth(run.manager, nullptr, OM_ADD_OUTPUT, 7, add); st_failed(st)) return st;
  void* output = add[0].address;
  if (output == nullptr) return ST_FAIL;  // refused, and reported by the manager
  for (graph_source& g : run.sources)
    if (status_t st = wobmth(g.reader, nullptr, OM_NEXT, 0, nullptr); st_failed(st)) return st;
  status_t st = ST_OK;
  for (std::int64_t r = 0; r < rows && !st_failed(st); ++r) {
    for (std::size_t i = 0; i < graph_columns.size() && i < run.columns.size(); ++i) {
      const graph_column& g = run.columns[i];
      if (g.rows == 0) continue;
      std::uint8_t* at = row.data() + graph_columns[i]->row_offset;
      if (r < g.rows)
        fill_value(g, at);
      else
        empty_value(graph_columns[i], at);
    }
    argument_item put = make_address_item(KEY_ADDRESS, ITEM_ADDRESS, row.data());
    st = wobmth(run.graph, nullptr, OM_PUT, 1, &put);
    for (graph_source& g : run.sources)
      if (!st_failed(st) && g.rows > r + 1) st = wobmth(g.reader, nullptr, OM_NEXT, 0, nullptr);
  }
  argument_item keep = make_int_item(KEY_DELETE, 0);
  status_t terminated = wobmth(run.graph, nullptr, OM_TERM, 1, &keep);
  std::vector<argument_item> end = {object_item(0, output)};
  if (path_out != nullptr) end.push_back(handle_item(KEY_PATH_OUT, nullptr));
  status_t ended = wobmth(run.manager, nullptr, OM_END_OUTPUT, static_cast<std::int32_t>(end.size()), end.data());
  if (path_out != nullptr && end.size() > 1) path_out->address = end[1].address;
  if (st_failed(st)) return st;
  if (st_failed(terminated)) return terminated;
  return ended;
}

}  // namespace

status_t add_graph(void* object, const method_context*, std::int32_t id, std::int32_t count, argument_item* items) {
  manager_block* b = output_manager_of(object);
  session_control_block* s = b->base.session;
  if (s == nullptr || s->document == nullptr || s->document->destination == nullptr ||
      (s->session_flags & SESSION_GRAPHICS) == 0)
    return ST_OK;
  if (count <= 0 || items == nullptr) {
    host::xobmksb(object, id);
    return ST_TOO_FEW_ITEMS;
  }
  status_t st = ST_OK;
  {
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
