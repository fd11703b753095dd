// The summary-statistic operators (codes 10 to 38): one statistic of one
// column as a scalar of the result data object, named as the operator's
// result. The statistic is not computed here: the source table's document
// item is opened as a data set (library "__TMPLIB" assigned to the item's
// path with the document engine) and the host's statistics engine, the
// outside class "Stat"."Summary", runs over the column's variable.
//
// Engine protocol (positional 32-bit "long" items unless said otherwise):
//   1164 {out}; 1202 {1}, {0};
//   percentiles (statistics 35 to 48): 1157 {out R}; 1180 {1}, {R};
//     1162 {R}, {variable}, {out V}; 1163 {R}, {statistic}, {KEY_1152: V};
//     1194 {R}, {statistic}, {V}, {0}
//   moments (the others): 1149 {out R}; 1178 {1}, {R}; 1154 {R}, {32};
//     1150 {R}, {variable}, {out V}; 1153 {R}, {statistic}, {KEY_1152: V};
//     1193 {R}, {statistic}, {V}, {0}
//   1097 {boolean threads}; xvsele on the data set; OM_START_SOURCE;
//   1205 {1}, {0}; 1206 {1}, {int R}; 1211 {1}, {address of the double}.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/data_sets.h"
#include "host/ids.h"
#include "host/items.h"
#include "host/libraries.h"
#include "host/status.h"
#include "host/supervisor_options.h"
#include "output/document_paths.h"
#include "runtime/session.h"
#include "runtime/support/dispatch.h"
#include "statgraph/exp_op.h"
#include "statgraph/numeric/small.h"
#include "statgraph/object_calls.h"

namespace qis {

namespace {

// Statistic numbers of the engine, by operator code from 10 (CSS) to 38
// (VAR).
constexpr std::int32_t STATISTICS[29] = {14, 19, 29, 25, 4,  13, 3,  1,  2,  40, 41, 43, 44, 45, 46,
                                         47, 48, 22, 39, 5,  28, 17, 20, 8,  6,  21, 24, 15, 16};

constexpr char LIBRARY[] = "__TMPLIB";
constexpr char ENGINE[] = "KIVEDOC ";
constexpr char MEMBER_TYPE[] = "DATA    ";
constexpr std::size_t OPEN_BLOCK = 652;
// Where the open block keeps its fields (host/data_sets.h).
constexpr std::size_t AT_LIBRARY = 0, AT_MEMBER_LENGTH = 20, AT_MEMBER = 22, AT_TYPE = 54;

argument_item long_item(std::int32_t v, std::uint16_t key = 0) {
  argument_item i = make_int_item(key, v);
  i.type = ITEM_LONG;
  return i;
}

// A numeric option by name; 0 when it is not set or not a number.
double numeric_option(const char* name) {
  char text[64] = {};
  std::int32_t length = 0;
  if (st_failed(host::xoptcgt(name, text, sizeof text - 1, &length)) || length <= 0) return 0;
  text[std::min<std::int32_t>(length, sizeof text - 1)] = 0;
  return std::strtod(text, nullptr);
}

// The engine's calls, each answering its status; the first failure ends
// the handler.
status_t send(void* engine, std::int32_t id, std::initializer_list<argument_item> items, argument_item* out = nullptr) {
  argument_item list[4];
  std::int32_t n = 0;
  for (const argument_item& i : items) list[n++] = i;
  const status_t st = wobmth(engine, nullptr, id, n, list);
  if (out != nullptr) *out = list[n - 1];
  return st;
}

status_t run_engine(void* engine, std::int32_t statistic, std::int32_t variable, bool threads, void* data_set,
                    double* value) {
  argument_item out{};
  if (status_t st = send(engine, OM_SUMMARY_1164, {long_item(0)}); st_failed(st)) return st;
  if (status_t st = send(engine, OM_SUMMARY_1202, {long_item(1), make_address_item(0, 6, nullptr)}); st_failed(st))
    return st;
  const bool percentile = statistic >= 35 && statistic <= 48;
  if (status_t st = send(engine, percentile ? OM_SUMMARY_1157 : OM_SUMMARY_1149, {long_item(0)}, &out); st_failed(st))
    return st;
  const std::int32_t request = out.value;
  if (status_t st = send(engine, percentile ? OM_SUMMARY_1180 : OM_SUMMARY_1178, {long_item(1), long_item(request)});
      st_failed(st))
    return st;
  if (!percentile)
    if (status_t st = send(engine, OM_SUMMARY_1154, {long_item(request), long_item(32)}); st_failed(st)) return st;
  if (status_t st = send(engine, percentile ? OM_SUMMARY_1162 : OM_SUMMARY_1150,
                         {long_item(request), long_item(variable), long_item(0)}, &out);
      st_failed(st))
    return st;
  const std::int32_t variable_request = out.value;
  if (status_t st = send(engine, percentile ? OM_SUMMARY_1163 : OM_SUMMARY_1153,
                         {long_item(request), long_item(statistic), long_item(variable_request, KEY_1152)});
      st_failed(st))
    return st;
  if (status_t st = send(engine, percentile ? OM_SUMMARY_1194 : OM_SUMMARY_1193,
                         {long_item(request), long_item(statistic), long_item(variable_request), long_item(0)});
      st_failed(st))
    return st;
  if (status_t st = send(engine, OM_SUMMARY_1097, {make_boolean_item(0, threads)}); st_failed(st)) return st;
  if (status_t st = host::xvsele(data_set); st_failed(st)) return st;
  if (status_t st = wobmth(engine, nullptr, OM_START_SOURCE, 0, nullptr); st_failed(st)) return st;
  if (status_t st = send(engine, OM_SUMMARY_1205, {long_item(1), make_address_item(0, 6, nullptr)}); st_failed(st))
    return st;
  if (status_t st = send(engine, OM_SUMMARY_1206, {long_item(1), make_int_item(0, request)}); st_failed(st)) return st;
  return send(engine, OM_SUMMARY_1211, {long_item(1), make_address_item(0, ITEM_ADDRESS, value)});
}

}  // namespace

status_t summary(void* object, const method_context* context, document_item* item, void* document,
                 exp_op_operator* op) {
  exp_op_block* block = module_block<exp_op_block>(object, context);
  exp_op_instance* r = &block->run;
  const std::int32_t statistic =
      op->code >= OPERATOR_CSS && op->code <= OPERATOR_VAR ? STATISTICS[op->code - OPERATOR_CSS] : 0;
  const data_column* column = nullptr;
  for (std::int32_t i = 0; i < op->argument_count && op->arguments != nullptr && column == nullptr; ++i)
    if (op->arguments[i].kind == ARGUMENT_COLUMN && op->arguments[i].column != nullptr)
      column = static_cast<const data_column*>(op->arguments[i].column);
  if (column == nullptr) return ST_FAIL;
  // An operator code without a statistic asks the engine for nothing
  // meaningful: no scalar rather than a wrong one.
  if (statistic == 0 || item == nullptr || document == nullptr) return ST_FAIL;
  const bool threads = numeric_option("CPUCOUNT") >= 2 && static_cast<std::int64_t>(numeric_option("THREADS")) != 0;

  double value = v_global_gcb_anchor->standard_missing;
  char* path = nullptr;
  std::int32_t path_length = 0;
  bool assigned = false;
  std::uint8_t open_block[OPEN_BLOCK] = {};
  bool options_parsed = false;
  void* data_set = nullptr;
  void* engine = nullptr;
  status_t st = ST_OK;
  [&] {
    argument_item name = make_text_item(KEY_NAME, nullptr, 0);
    if (st = get_object_attributes(document, 1, &name); st_failed(st)) return;
    const auto* prefix = static_cast<const char*>(name.type == ITEM_TEXT ? name.counted.address : nullptr);
    if (st = docforp(r->pool, static_cast<path_node*>(item->path), '\\', prefix,
                     prefix != nullptr ? name.counted.length : 0, &path, &path_length);
        st_failed(st))
      return;
    st = host::xhlasn2(nullptr, LIBRARY, ENGINE, path, path_length, 36864, 0);
    // A note (positive answer) says the library was assigned already, to
    // this path: it is used but stays its owner's to de-assign.
    if (st_failed(st)) return;
    assigned = st == ST_OK;
    std::memcpy(open_block + AT_LIBRARY, LIBRARY, 8);
    const std::int16_t member_length = std::clamp<std::int16_t>(item->member_length, 0, 32);
    std::memcpy(open_block + AT_MEMBER_LENGTH, &member_length, 2);
    std::memcpy(open_block + AT_MEMBER, item->member, 32);
    std::memcpy(open_block + AT_TYPE, MEMBER_TYPE, 8);
    char option[50];
    std::snprintf(option, sizeof option, "DOC_SEQNO=%d", item->sequence);
    if (st = host::xhopt(1, option, open_block, 1); st_failed(st)) return;
    options_parsed = true;
    if (st = host::xoopen(open_block, &data_set); st_failed(st)) return;
    if (data_set == nullptr) {
      st = ST_FAIL;
      return;
    }
    statgraph::column_name_record name_record{};
    if (st = statgraph::zname_col(column->name, r->string_manager, &name_record); st_failed(st)) return;
    std::int32_t variable = 0;
    variable_information information{};
    if (st = host::xvfind(static_cast<open_data_set*>(data_set), name_record.characters, name_record.length, &variable,
                          &information);
        st_failed(st))
      return;
    void* root = block->base.session != nullptr ? block->base.session->root : nullptr;
    if (st = new_instance(root, "Stat", "Summary",
                          {make_int_item(KEY_ATTRIBUTES_FOLLOW, -1), reference_item(KEY_STAT_DATA_SET, data_set)},
                          &engine);
        st_failed(st))
      return;
    if (st = run_engine(engine, statistic, variable, threads, data_set, &value); st_failed(st)) return;
    argument_item set[2] = {handle_item(KEY_SCALAR, op->result_name), double_item(KEY_VALUE, value)};
    st = wobmth(r->result_data, nullptr, OM_SET_SCALARS, 2, set);
  }();
  if (engine != nullptr) wobmth(engine, nullptr, OM_DELETE, 0, nullptr);
  if (options_parsed) host::xyhpfre(open_block, 1, 0);
  if (data_set != nullptr) host::xoclose(data_set);
  if (assigned) host::xhldas2(nullptr, LIBRARY);
  // The path's block is its text, and one byte for an empty one.
  if (path != nullptr) r->pool->release(r->pool, path, static_cast<std::uint32_t>(std::max(path_length, 1)), 0);
  return st_failed(st) ? st : ST_OK;
}

}  // namespace qis
