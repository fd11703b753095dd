// The sort operators RANK (1), SORT (2), DSORT (3) and DRANK (4): one key
// column of the source goes through the host's callback sort, and the
// sorted values (SORT, DSORT) or the 1-based source positions in key order
// (RANK, DRANK) become the generated column of a table whose other columns
// keep the source's order.
//
// A sort record (all parts from the sort's pool, laid out by the start of
// the sort):
//   [0, key length)                 the key: bytes that compare in the
//                                   wanted order (complemented when
//                                   descending)
//   [payload offset, record length) the payload, when it is not the key
//                                   itself: the value to publish
//                                   (SORT, DSORT) or a 32-bit source
//                                   position (RANK, DRANK)
// The payload never overlaps the key, so a position never spills over a
// short key nor is overwritten by it.
//
// Key kinds by column type: doubles (5) a byte-comparable double; 16- and
// 32-bit integers (2, 3, 4) the integer most significant byte first; texts
// (1, 6/20) their bytes; text handles (66) the handle's text, blank padded
// to a fixed width, with the handle itself as the payload, so that no text
// is cut to the width of a handle.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include "host/callback_sort.h"
#include "host/ids.h"
#include "host/items.h"
#include "host/kernel_memory.h"
#include "host/kernel_tables.h"
#include "host/kernel_text.h"
#include "host/sort_records.h"
#include "host/status.h"
#include "host/stub.h"
#include "host/supervisor_memory.h"
#include "runtime/support/dispatch.h"
#include "runtime/support/text.h"
#include "runtime/text_service.h"
#include "statgraph/exp_op.h"
#include "statgraph/numeric/fit.h"
#include "statgraph/object_calls.h"

namespace qis {

namespace {

// Texts of handle columns are ordered by this many leading bytes.
constexpr std::int32_t HANDLE_KEY_LENGTH = 256;

// What the sort's start routine copies into the host's key list.
struct sort_key_descriptor {
  std::int32_t payload_offset;  // 0: the key is the payload
  std::int16_t key_length;
  std::int16_t key_type;   // host::SORT_KEY_*
  std::int16_t direction;  // 1 ascending, 2 descending
};

struct sort_context {
  void* object;
  const method_context* context;
  exp_op_instance* run;
  const data_column* column;  // the key column of the source
  double substitute;          // what a missing double key becomes (SORT, DSORT)
  bool ranking;
  std::int32_t value_length;  // bytes of the published value
  std::int64_t rows;          // rows of the operator; fillers past them
  const data_column* out;     // the generated column
  std::vector<std::uint8_t> scratch;
};

bool ranking(const exp_op_operator* op) { return op->code == OPERATOR_RANK || op->code == OPERATOR_DRANK; }

sort_context* context_of(host::sort_routine_area* area) { return static_cast<sort_context*>(area->context); }

const sort_key_descriptor* key_of(host::sort_routine_area* area) {
  return static_cast<const sort_key_descriptor*>(area->key_descriptor);
}

// The first argument naming a column.
const data_column* key_column(const exp_op_operator* op) {
  for (std::int32_t i = 0; i < op->argument_count && op->arguments != nullptr; ++i)
    if (op->arguments[i].kind == ARGUMENT_COLUMN && op->arguments[i].column != nullptr)
      return static_cast<const data_column*>(op->arguments[i].column);
  return nullptr;
}

// Key type and key length of a column; false for a column that cannot be
// sorted by.
bool describe_key(const data_column* c, std::int16_t* type, std::int32_t* length) {
  switch (c->type) {
    case 5: *type = host::SORT_KEY_DOUBLE; *length = 8; return true;
    case 2: *type = host::SORT_KEY_INTEGER; *length = 2; return true;
    case 3:
    case 4: *type = host::SORT_KEY_INTEGER; *length = 4; return true;
    case 1:
    case 6:
    case 20:
      *type = host::SORT_KEY_TEXT;
      *length = c->type == 1 ? 1 : c->length;
      return *length > 0 && *length <= 32767;
    case 66: *type = host::SORT_KEY_TEXT; *length = HANDLE_KEY_LENGTH; return true;
    default: return false;
  }
}

// Type of the generated column: the key column's, except that a rank of
// anything but a 32-bit integer column is a double.
std::int32_t generated_type(const exp_op_operator* op, const data_column* c) {
  if (ranking(op)) return c->type == 3 || c->type == 4 ? c->type : 5;
  return c->type == 20 ? 6 : c->type;
}

status_t sortstart(host::sort_routine_area* area) {
  const sort_key_descriptor* d = key_of(area);
  auto* key = static_cast<host::sort_key_entry*>(
      area->pool->allocate(area->pool, sizeof(host::sort_key_entry), POOL_ZERO_FILL));
  if (key == nullptr) return ST_NO_MEMORY;
  key->key_length = d->key_length;
  key->payload_offset = d->payload_offset;
  key->key_type = d->key_type;
  key->direction = d->direction;
  area->keys = key;
  area->key_count = 1;
  area->key_length = d->key_length;
  area->key_area_length = d->key_length;
  area->sort_record_length = area->record_length;
  return ST_OK;
}

// Reattaches the record source to the whole source, positioned before its
// first record, for the rows the put routine writes.
status_t restore_source(exp_op_instance* r) {
  wobmth(r->source, nullptr, OM_DETACH, 0, nullptr);
  argument_item attach[3] = {object_item(0, r->input), object_item(0, r->string_manager),
                             make_address_item(0, ITEM_ADDRESS, r->owner_data)};
  status_t st = wobmth(r->source, nullptr, OM_ATTACH, 3, attach);
  r->current_record = 0;
  return st;
}

status_t sortget(host::sort_routine_area* area, void* record) {
  sort_context* c = context_of(area);
  const sort_key_descriptor* d = key_of(area);
  exp_op_instance* r = c->run;
  bool delivered = false;
  if (area->records_read < area->records_to_read) {
    // The source places the key column's value at the column's address;
    // the scratch area only takes the copy the pump hands out.
    argument_item read[2] = {make_address_item(0, ITEM_ADDRESS, c->scratch.data()), make_int_item(KEY_RESULT_ROWS, 0)};
    if (status_t st = wobmth(c->object, nullptr, OM_GET_RECORDS, 2, read); st_failed(st)) return st;
    delivered = read[1].value != 0;
  }
  if (!delivered) {
    if (status_t st = restore_source(r); st_failed(st)) return st;
    return host::SORT_END_OF_RECORDS;
  }
  ++area->records_read;
  auto* key = static_cast<std::uint8_t*>(record);
  std::uint8_t* payload = key + d->payload_offset;
  const auto* value = static_cast<const std::uint8_t*>(c->column->source);
  if (value == nullptr) return ST_BAD_ITEM;
  if (c->ranking) {
    const auto position = static_cast<std::int32_t>(area->records_read);
    std::memcpy(payload, &position, 4);
  }
  const auto length = static_cast<std::size_t>(d->key_length);
  switch (c->column->type) {
    case 5: {
      double v;
      std::memcpy(&v, value, 8);
      // An infinity or a NaN is a missing key: a NaN has no place in the
      // order, and the other operators take both as missing.
      if (!std::isfinite(v) && !missing_number(v)) v = v_global_gcb_anchor->standard_missing;
      if (!c->ranking) {
        if (missing_number(v)) v = c->substitute;
        std::memcpy(payload, &v, 8);
      }
      std::memcpy(key, &v, 8);
      host::wzcsdbl(key);
      break;
    }
    case 2:
    case 3:
    case 4:
      std::memcpy(key, value, length);
      if (!c->ranking) std::memcpy(payload, value, length);
      kiv::vzbytrv(key, static_cast<std::int32_t>(length));
      break;
    case 66: {
      text_handle h;
      std::memcpy(&h, value, sizeof h);
      if (!c->ranking) std::memcpy(payload, &h, sizeof h);
      const char* text = nullptr;
      std::int32_t n = 0;
      if (h != nullptr && st_failed(qisgstr(r->string_manager, h, &text, &n))) n = 0;
      n = std::clamp(n, 0, static_cast<std::int32_t>(length));
      if (n > 0) std::memcpy(key, text, static_cast<std::size_t>(n));
      std::memset(key + n, ' ', length - static_cast<std::size_t>(n));
      break;
    }
    default:  // texts
      std::memcpy(key, value, length);
      if (!c->ranking && d->payload_offset != 0) std::memcpy(payload, value, length);
      break;
  }
  if (d->direction == 2)
    for (std::size_t i = 0; i < length; ++i) key[i] = static_cast<std::uint8_t>(~key[i]);
  return ST_OK;
}

status_t sortput(host::sort_routine_area* area, void* record) {
  sort_context* c = context_of(area);
  const sort_key_descriptor* d = key_of(area);
  exp_op_instance* r = c->run;
  const data_column* out = c->out;
  if (out == nullptr || out->source == nullptr) return ST_BAD_ITEM;
  auto* at = static_cast<std::uint8_t*>(out->source);
  const std::uint8_t* payload = static_cast<const std::uint8_t*>(record) + d->payload_offset;
  if (static_cast<std::int64_t>(area->records_put) < c->rows) {
    if (c->ranking) {
      std::int32_t position;
      std::memcpy(&position, payload, 4);
      if (out->type == 5) {
        const double v = position;
        std::memcpy(at, &v, 8);
      } else {
        std::memcpy(at, &position, 4);
      }
    } else {
      std::memcpy(at, payload, static_cast<std::size_t>(c->value_length));
    }
  } else if (out->type == 66) {
    std::memset(at, 0, sizeof(text_handle));
  } else {
    reset_value(out);
  }
  // The generated value is in the run's own record already: nothing to copy.
  argument_item put = make_address_item(0, ITEM_ADDRESS, r->record);
  if (status_t st = wobmth(c->object, nullptr, OM_PUT_RECORDS, 1, &put); st_failed(st)) return st;
  ++area->records_put;
  return ST_OK;
}

status_t sortfinish(host::sort_routine_area* area) {
  host::xmpoold(area->pool);
  area->pool = nullptr;
  return ST_OK;
}

// Takes the start routine from its slot, runs it, then makes the routines
// it left in the block callable by the host.
status_t init_wrapper(host::sort_routine_area* area) {
  auto start = reinterpret_cast<host::sort_area_routine*>(const_cast<host_descriptor*>(area->descriptors[0]));
  area->descriptors[0] = nullptr;
  if (start == nullptr) return ST_BAD_ITEM;
  const status_t st = start(area);
  for (unsigned i = 0; i < 8; ++i)
    if (area->routines[i] != nullptr) area->descriptors[i] = host::vir2g(area->routines[i], v_global_pidb_anchor);
  return st;
}

status_t zsort(host::sort_control_block* block) {
  block->area.descriptors[0] = reinterpret_cast<const host_descriptor*>(block->start);
  block->start_descriptor = host::vir2g(as_routine(&init_wrapper), v_global_pidb_anchor);
  if (block->finish != nullptr) block->finish_descriptor = host::vir2g(block->finish, v_global_pidb_anchor);
  return host::zsortap(block);
}

}  // namespace

int compare_id(const void* a, const void* b) {
  constexpr std::size_t key = offsetof(statgraph::value_node, value);
  double x, y;
  std::memcpy(&x, static_cast<const std::uint8_t*>(a) + key, sizeof x);
  std::memcpy(&y, static_cast<const std::uint8_t*>(b) + key, sizeof y);
  return x < y ? -1 : x > y ? 1 : 0;
}

bool sortable(const exp_op_operator* op) {
  const data_column* c = key_column(op);
  std::int16_t type = 0;
  std::int32_t length = 0;
  return c != nullptr && describe_key(c, &type, &length);
}

status_t declare_sort_column(exp_op_instance* r, exp_op_operator* op, std::int64_t rows) {
  const data_column* c = key_column(op);
  if (c == nullptr) return ST_FAIL;
  const std::int32_t type = generated_type(op, c);
  // A rank shown as a double carries none of the key's display attributes.
  const bool own_attributes = type == c->type || (type == 6 && c->type == 20);
  return declare_generated(r, op, 0, static_cast<text_handle>(op->result_name), static_cast<text_handle>(op->label),
                           type, type == 1 || type == 6 ? (c->type == 1 ? 1 : c->length) : 0, rows,
                           own_attributes ? c : nullptr);
}

status_t sort(void* object, const method_context* context, exp_op_operator* op) {
  exp_op_instance* r = instance_of(object, context);
  const data_column* column = key_column(op);
  if (column == nullptr) return ST_FAIL;
  std::int16_t key_type = 0;
  std::int32_t key_length = 0;
  if (!describe_key(column, &key_type, &key_length)) return ST_BAD_ITEM;
  sort_context c{};
  c.object = object;
  c.context = context;
  c.run = r;
  c.column = column;
  c.substitute = v_global_gcb_anchor->standard_missing;
  c.ranking = ranking(op);
  c.rows = op->result->rows;
  c.value_length = column->type == 66 ? static_cast<std::int32_t>(sizeof(text_handle)) : key_length;
  c.out = op->result->generated[0].descriptor;
  c.scratch.assign(static_cast<std::size_t>(std::max(column->length, 8)) + 8, 0);
  if (column->type == 5 && column->properties != nullptr) {
    argument_item v{};
    text_handle name = qisstxt(r->string_manager, "DROPMISSING_MAX", 15);
    if (!st_failed(qisscvl(&v, column->properties, name, 1)) && v.type == ITEM_DOUBLE) c.substitute = v.real;
  }

  host::sort_control_block block{};
  host_pool* pool = nullptr;
  if (status_t st = host::wmrpc(&pool, r->pool, 0, 1024, 2); st_failed(st)) return st;
  if (pool == nullptr) return ST_NO_MEMORY;
  auto fail = [&](status_t st) {
    host::xmpoold(pool);
    return st;
  };
  block.area.context = &c;
  block.area.context_copy = &c;
  block.area.pool = pool;
  block.area.memory_status = ST_NO_MEMORY;
  block.area.records_to_read = static_cast<std::uint64_t>(std::max<std::int64_t>(r->source_records, 0));
  block.area.record_mode = 1;
  block.area.key_mode = 1;
  auto* key = static_cast<sort_key_descriptor*>(pool->allocate(pool, sizeof(sort_key_descriptor), POOL_ZERO_FILL));
  if (key == nullptr) return fail(ST_NO_MEMORY);
  key->key_length = static_cast<std::int16_t>(key_length);
  key->key_type = key_type;
  key->direction = op->code == OPERATOR_DSORT || op->code == OPERATOR_DRANK ? 2 : 1;
  // The payload is separate unless the key itself is what is published.
  const bool separate = c.ranking || key_type != host::SORT_KEY_TEXT || key->direction == 2 || column->type == 66;
  key->payload_offset = separate ? key_length : 0;
  block.area.record_length = key_length + (!separate ? 0 : c.ranking ? 4 : c.value_length);
  block.area.key_descriptor = key;
  block.start = as_routine(&sortstart);
  block.finish = as_routine(&sortfinish);
  block.area.routines[host::SORT_GET] = as_routine(&sortget);
  block.area.routines[host::SORT_PUT] = as_routine(&sortput);

  std::int32_t number = column->number;
  argument_item list{};
  list.key = KEY_SORT_SPEC;
  list.type = ITEM_ARRAY_2;
  list.counted.length = 1;
  list.counted.address = &number;
  argument_item attach[4] = {object_item(0, r->input), object_item(0, r->string_manager),
                             make_address_item(0, ITEM_ADDRESS, r->owner_data), list};
  if (status_t st = wobmth(r->source, nullptr, OM_ATTACH, 4, attach); st_failed(st)) return fail(st);
  r->current_record = 0;
  argument_item count = double_item(KEY_RESULT_ROWS, 0);
  if (status_t st = wobmth(r->source, nullptr, OM_GET_ATTRIBUTES, 1, &count); st_failed(st)) return fail(st);
  r->source_records = static_cast<std::int64_t>(count.type == ITEM_DOUBLE ? count.real : count.value);
  block.area.records_to_read = static_cast<std::uint64_t>(std::max<std::int64_t>(r->source_records, 0));
  const status_t st = zsort(&block);
  // The finish routine gives the pool back once the host started the
  // sort; a sort that never started leaves it here.
  if (block.area.pool != nullptr) host::xmpoold(block.area.pool);
  return st;
}

}  // namespace qis
