// The BOX operator (code 86): box-plot rows per group of consecutive
// records through the box-plot engine. Generated columns, in order:
//   "<result>__Y"  the statistic's value (double)
//   "<result>_ST"  the statistic's name (fixed text)
//   "<result>__X"  the group value, when an "X" column is given
//   "<result>_DL"  the outlier's data label, when a "Datalabel" column is
//                  given
// The result block's engine is the box_block; entry values: 1 the values,
// 2 the tags, 3 the group values, 4 the labels (doubles or texts of the
// column's length a row). The row loop writes them and ends the engine
// after the last row (result_table.cpp).
#include <algorithm>
#include <cstring>
#include <vector>

#include "host/formats.h"
#include "host/ids.h"
#include "host/items.h"
#include "host/status.h"
#include "host/supervisor_formats.h"
#include "host/supervisor_messages.h"
#include "runtime/support/dispatch.h"
#include "runtime/text_service.h"
#include "statgraph/exp_op.h"
#include "statgraph/numeric/box.h"
#include "statgraph/object_calls.h"

namespace qis {

namespace {

constexpr std::int32_t STATISTIC_NAMES = 726;  // + tag, set 580

struct box_caller {
  void* object;
  exp_op_instance* run;
  const data_column* values;
  const data_column* group;
  const data_column* label;
};

bool text_type(std::int32_t type) { return type == 1 || type == 6 || type == 20; }
bool numeric_type(std::int32_t type) { return type >= 2 && type <= 5; }

std::int32_t text_length(const data_column* c) { return c->type == 1 ? 1 : std::max(c->length, 0); }

// The current value of a column as a double, or its text blank-filled to
// the column's length; false for a type it cannot give.
bool copy_value(const data_column* c, double* number, char* text) {
  const auto* at = static_cast<const std::uint8_t*>(c->source);
  if (at == nullptr) return false;
  if (text_type(c->type)) {
    if (text == nullptr) return false;
    std::memcpy(text, at, static_cast<std::size_t>(text_length(c)));
    return true;
  }
  return number != nullptr && column_number(c, number);
}

// Up to *count records. Records read before the source's end go out
// without the end mark (the engine takes no values with it); the next
// call gives the mark.
std::int32_t boxget(statgraph::box_block* block, double* group_numbers, char* group_texts, double* values,
                    double* label_numbers, char* label_texts, std::int32_t* count) {
  auto* c = static_cast<box_caller*>(block->context);
  const std::int32_t want = *count;
  *count = 0;
  while (*count < want) {
    bool ended = false;
    if (status_t st = next_record(c->run, &ended); st_failed(st)) return st;
    if (ended) return *count > 0 ? ST_OK : 0x801;
    const auto i = static_cast<std::size_t>(*count);
    if (!copy_value(c->values, values + i, nullptr)) return ST_FAIL;
    if (c->group == nullptr && group_numbers != nullptr) group_numbers[i] = 0;
    if (c->group != nullptr &&
        !copy_value(c->group, group_numbers != nullptr ? group_numbers + i : nullptr,
                    group_texts != nullptr ? group_texts + i * static_cast<std::size_t>(text_length(c->group)) : nullptr))
      return ST_FAIL;
    if (c->label != nullptr &&
        !copy_value(c->label, label_numbers != nullptr ? label_numbers + i : nullptr,
                    label_texts != nullptr ? label_texts + i * static_cast<std::size_t>(text_length(c->label)) : nullptr))
      return ST_FAIL;
    ++*count;
  }
  return ST_OK;
}

// The host format of a column with a format width, for grouping by the
// formatted value; null when it has none.
const void* group_format(exp_op_instance* r, const data_column* c) {
  if (c->width == -1 || c->format == nullptr) return nullptr;
  const char* name = nullptr;
  std::int32_t length = 0;
  if (st_failed(qisgstr(r->string_manager, c->format, &name, &length)) || name == nullptr || length <= 0)
    return nullptr;
  name_descriptor descriptor{};
  const void* handle = nullptr;
  if (st_failed(host::xfrname(nullptr, name, length, NAME_FORMAT, &descriptor, &handle))) return nullptr;
  return handle;
}

// Declares one of BOX's generated columns into entry `entry`; the label
// defaults to the name.
status_t declare_box_column(exp_op_instance* r, exp_op_operator* op, std::int32_t entry, const char* suffix,
                            text_handle label, std::int32_t type, std::int32_t length, const data_column* like) {
  text_handle name = suffixed_name(r, static_cast<text_handle>(op->result_name), suffix);
  if (name == nullptr) return ST_NO_MEMORY;
  return declare_generated(r, op, entry, name, label == nullptr ? name : label, type, length, op->result->rows, like);
}

// Width of the statistic-name column: the longest of the names.
std::int32_t box_statistic_length() {
  std::int32_t longest = 1;
  for (std::int32_t tag = 0; tag <= statgraph::BOX_FAR_OUTLIER; ++tag) {
    char buffer[256];
    std::int32_t length = 0;
    if (!st_failed(host::xpmstr(580, STATISTIC_NAMES + tag, buffer, sizeof buffer, &length)))
      longest = std::max(longest, std::min<std::int32_t>(length, sizeof buffer));
  }
  return longest;
}

}  // namespace

void write_box_statistic(const data_column* c, std::int32_t tag) {
  auto* at = static_cast<char*>(c->source);
  if (at == nullptr || c->length <= 0) return;
  std::memset(at, ' ', static_cast<std::size_t>(c->length));
  std::int32_t length = 0;
  if (tag >= 0 && tag <= statgraph::BOX_FAR_OUTLIER) host::xpmstr(580, STATISTIC_NAMES + tag, at, c->length, &length);
  // The host copies at most the capacity; the rest stays blank.
  const std::int32_t copied = std::clamp(length, 0, c->length);
  std::memset(at + copied, ' ', static_cast<std::size_t>(c->length - copied));
}

void end_box(exp_op_instance* r, exp_op_result* b) {
  release_engine<statgraph::box_block, box_caller>(r, b, &statgraph::zboxtrm);
}

status_t box(void* object, const method_context* context, exp_op_operator* op) {
  exp_op_instance* r = instance_of(object, context);
  exp_op_result* result = op->result;
  void* sm = r->string_manager;
  const data_column* values = nullptr;
  const data_column* group = nullptr;
  const data_column* label = nullptr;
  std::int32_t percentile_definition = 5, extreme = 0, labelfar = 0;
  for (std::int32_t i = 0; i < op->argument_count && op->arguments != nullptr; ++i) {
    const exp_op_argument& a = op->arguments[i];
    if (a.kind == ARGUMENT_COLUMN && a.column != nullptr) {
      const auto* c = static_cast<const data_column*>(a.column);
      // The first positional column is the one analysed.
      if (a.name == nullptr) {
        if (values == nullptr) values = c;
      } else if (keyword_is(a, sm, "X")) {
        group = c;
      } else if (keyword_is(a, sm, "Datalabel")) {
        label = c;
      }
      continue;
    }
    if (a.name == nullptr || a.kind != ARGUMENT_NUMBER || missing_number(a.value.number)) continue;
    const double v = std::clamp(a.value.number, -2147483647.0, 2147483647.0);
    if (keyword_is(a, sm, "Percentile")) percentile_definition = static_cast<std::int32_t>(v);
    else if (keyword_is(a, sm, "Extreme")) extreme = static_cast<std::int32_t>(v);
    else if (keyword_is(a, sm, "Labelfar")) labelfar = static_cast<std::int32_t>(v);
  }
  // Only a numeric column has values to summarise; group and label columns
  // are numbers or texts.
  if (values == nullptr || !numeric_type(values->type)) return ST_FAIL;
  if (group != nullptr && !numeric_type(group->type) && !(text_type(group->type) && text_length(group) > 0))
    return ST_FAIL;
  if (label != nullptr && !numeric_type(label->type) && !(text_type(label->type) && text_length(label) > 0))
    return ST_FAIL;
  if (result->generated_count < 2 + (group != nullptr) + (label != nullptr)) return ST_FAIL;
  // From here the result block owns the engine: the row loop after the
  // last row, or the run's clean-up, ends it once.
  statgraph::box_block* block =
      new_engine(r, result, statgraph::box_block{}, box_caller{object, r, values, group, label});
  if (block == nullptr) return ST_FAIL;
  block->get = &boxget;
  block->percentile_definition = percentile_definition;
  block->extreme = extreme;
  block->labelfar = labelfar;
  // Without a group column every record is in the one group 0.
  block->group_numeric = group == nullptr ? 1 : 0;
  if (group != nullptr) {
    if (text_type(group->type)) block->group_text_length = text_length(group);
    else block->group_numeric = 1;
    if (const void* format = group_format(r, group); format != nullptr) {
      block->group_formatted = 1;
      block->format_width = group->width;
      block->format = format;
    }
  }
  if (label != nullptr) {
    block->labels = 1;
    if (text_type(label->type)) block->label_text_length = text_length(label);
    else block->label_numeric = 1;
  }
  r->current_operator = op;
  const std::int32_t engine = statgraph::zbox(block);
  r->current_operator = nullptr;
  r->current_record = 0;
  if (engine != 0) return ST_FAIL;
  result->rows = block->rows;

  if (status_t st = declare_box_column(r, op, 0, "__Y", values->label, 5, 8, values); st_failed(st)) return st;
  result->generated[0].values = block->out_values;
  if (status_t st = declare_box_column(r, op, 1, "_ST", nullptr, 6, box_statistic_length(), nullptr); st_failed(st))
    return st;
  result->generated[1].values = block->out_tags;
  std::int32_t entry = 2;
  if (group != nullptr) {
    const bool numeric = block->group_numeric != 0;
    if (status_t st = declare_box_column(r, op, entry, "__X", group->label, numeric ? 5 : 6,
                                         numeric ? 8 : text_length(group), group);
        st_failed(st))
      return st;
    result->generated[entry++].values =
        numeric ? static_cast<void*>(block->out_group_numbers) : static_cast<void*>(block->out_group_texts);
  }
  if (label != nullptr) {
    const bool numeric = block->label_numeric != 0;
    if (status_t st = declare_box_column(r, op, entry, "_DL", label->label, numeric ? 5 : 6,
                                         numeric ? 8 : text_length(label), label);
        st_failed(st))
      return st;
    result->generated[entry].values =
        numeric ? static_cast<void*>(block->out_label_numbers) : static_cast<void*>(block->out_label_texts);
  }
  return ST_OK;
}

}  // namespace qis
