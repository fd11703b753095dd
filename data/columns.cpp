/*
 * Builds and edits the column list of a data object, and defines the class that joins these
 * methods to the transfer, flush and persistence ones. A new column passes from items to a
 * column_request, then to an allocated data_column, and joins the list only after its checks have
 * passed. The list order fixes where values lie in the row record, so creating appends to the
 * layout and deleting redoes it. Both are refused once progress has left PROGRESS_NEW. Changes and
 * queries walk their items in order and act on the column selected last, so a selector must come
 * first.
 */
#include "data/columns.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "data/data_persistence.h"
#include "data/record_sources.h"
#include "host/host_variables.h"
#include "host/ids.h"
#include "host/kernel_memory.h"
#include "host/kernel_messages.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/status.h"
#include "host/supervisor_memory.h"
#include "host/types.h"
#include "output/procedure_library.h"
#include "runtime/class_definition.h"
#include "runtime/methods.h"
#include "runtime/support/dispatch.h"
#include "runtime/support/text.h"
#include "runtime/text_service.h"
#include "runtime/unique_names.h"

namespace qis {

namespace {

// Type used when neither a type item nor a variable item names one; column_length then gives it 8
// bytes unless a length from 2 to 8 came with it.
constexpr std::int32_t DEFAULT_TYPE = 5;
constexpr std::int32_t UNIQUE_NAME_LENGTH = 32;

// Column and counter blocks are freed through the same choice of pool that allocated them, so
// allocations and frees here must both go through this function.
host_pool* pool_of(const data_block* b) {
  return b->super.pool != nullptr ? b->super.pool : v_global_gcb_anchor->default_pool;
}

// These types need a length from the caller, and a length of 0 makes the row record hold a pointer
// instead of the characters.
bool text_type(std::int32_t type) { return type == 6 || type == 17 || type == 20; }

bool valid_type(std::int32_t type) {
  return (type >= 1 && type <= 6) || type == 17 || type == 20 || type == 66;
}

// Equality rests on the stored folded CRC, not on the characters or the handle addresses. A null
// handle matches nothing, not even another null, so unnamed columns are never found by name.
bool same_text(text_handle a, text_handle b) {
  return a != nullptr && b != nullptr && a->folded_crc == b->folded_crc;
}

void fail_arguments(void* object, std::int32_t id) { host::xobmksb(object, id); }

// Puts the text that host::wobsels gives for the method id into the message as substitution value
// 1, so the message can tell which call came too late.
status_t wrong_state(std::int32_t id) {
  std::int32_t n = 0;
  const char* name = host::wobsels(id, &n);
  host::wrmksub(1, name, n, nullptr, 0);
  return ST_WRONG_STATE;
}

// Whether start converts to an integer counter of type T: a start out of its
// range (or NaN), from a caller or a restored stream, has no value there.
template <typename T>
bool fits_counter(double start) {
  // The limits of the 16-bit and 32-bit types are exact in a double. For type 2 a start of 32767
  // passes, while 32767.5 and 40000 are refused; a NaN fails both comparisons.
  return start >= static_cast<double>(std::numeric_limits<T>::min()) &&
         start <= static_cast<double>(std::numeric_limits<T>::max());
}

// Sets a counting column's counter to its start value by type.
status_t set_counter(data_column* c) {
  // The member written must follow the storage type. Types outside 2 to 5 have no counter form, so
  // a counter on a text column or on type 1 ends in ST_BAD_COLUMN_TYPE.
  auto* counter = static_cast<column_counter*>(c->source);
  switch (c->storage_type) {
    case 2:
      if (!fits_counter<std::int16_t>(c->offset.start)) return ST_BAD_ARGUMENT;
      counter->count16 = static_cast<std::int16_t>(c->offset.start);
      return ST_OK;
    case 3:
    case 4:
      if (!fits_counter<std::int32_t>(c->offset.start)) return ST_BAD_ARGUMENT;
      counter->count32 = static_cast<std::int32_t>(c->offset.start);
      return ST_OK;
    case 5:
      counter->count_double = c->offset.start;
      return ST_OK;
    default:
      return ST_BAD_COLUMN_TYPE;
  }
}

// Only an item marked ITEM_DOUBLE is read as a real; an item of another type is read through its
// integer member.
double number_of(const argument_item& item) { return item.type == ITEM_DOUBLE ? item.real : item.value; }

// Stores a named property of a column, making its collection on first need.
status_t add_property(data_block* b, data_column* c, text_handle name, const argument_item& value) {
  // The name comes from an earlier KEY_SCALAR item, so a KEY_VALUE with no name before it ends
  // here.
  if (name == nullptr) return ST_SCALARS_FAILED;
  if (c->properties == nullptr) {
    auto* base = reinterpret_cast<const dsuper_block*>(b);
    if (st_failed(
            new_associative_array(base, b->super.pool, KEY_COLL_159, 3, KEY_COLL_160, 10, &c->properties)))
      return ST_SCALARS_FAILED;
    c->has_properties = 1;
  }
  // Whatever the reason for a refusal, callers see the single status ST_SCALARS_FAILED.
  return st_failed(qisadvl(c->properties, name, &value, 1)) ? ST_SCALARS_FAILED : ST_OK;
}

// Links a new property collection of the column to a given one.
status_t link_properties(data_block* b, data_column* c, void* given) {
  if (given == nullptr) return ST_BAD_ITEM;
  auto* base = reinterpret_cast<const dsuper_block*>(b);
  // The new collection stays in a local until the link succeeds. On failure it is deleted here
  // while c->properties is still unset, so the discard step of data_new_col does not delete it a
  // second time.
  void* mine = nullptr;
  if (st_failed(new_associative_array(base, b->super.pool, KEY_COLL_159, 3, KEY_COLL_160, 10, &mine)))
    return ST_SCALARS_FAILED;
  argument_item link = make_address_item(0, ITEM_OBJECT, mine);
  if (st_failed(wobmth(given, nullptr, OM_LINK_COLLECTION, 1, &link))) {
    delete_object(mine);
    return ST_SCALARS_FAILED;
  }
  // The link method gets the item by address and may leave another collection in it; that one is
  // kept, and the new one is used when the address comes back null.
  c->properties = link.address != nullptr ? link.address : mine;
  c->has_properties = 1;
  return ST_OK;
}

// What OM_NEW_COL reads from its items before the column exists.
struct column_request {
  // The defaults stand for items that were not given, and later items overwrite earlier ones, so
  // the order of the items decides between a variable's attributes and explicit ones.
  text_handle name = nullptr, label = nullptr, template_name = nullptr, format = nullptr;
  std::int32_t type = DEFAULT_TYPE;
  // Tells a given length of 0, which is meaningful for text, from no length at all, which is
  // refused for text.
  bool length_given = false;
  std::int32_t length = 0;
  std::int32_t decimals = -1, width = -1;
  void* manager = nullptr;
  // Counts of the source and offset items seen. They catch a conflict that the kinds below would
  // hide, since those keep only the last item.
  int sources = 0, offsets = 0;
  std::int32_t source_kind = SOURCE_NONE;
  void* source = nullptr;
  double counter_start = 0;
  std::int32_t offset_kind = OFFSET_NONE;
  std::int32_t offset = 0;
  const std::int32_t* offset_pointer = nullptr;
  bool stride_given = false;
  // Stays -1 for a column without a source; otherwise default_stride replaces it unless a stride
  // item was given.
  std::int32_t stride = -1;
  std::int32_t repeat_count = 1, repeat_cycle = 0;
  std::int16_t keep_position = 0;
  std::int32_t best_kind = 0;
  void* linked_properties = nullptr;
  std::uint8_t flags[4] = {};
  bool unique_variable = false;
};

// Empty or null text gives a null handle without calling the string manager, which lets callers
// treat "no text" and "no handle" alike.
text_handle intern(void* manager, const char* text, std::int32_t length) {
  if (text == nullptr || length <= 0) return nullptr;
  return qisstxt(manager, text, length);
}

void apply_variable(column_request& r, const host_variable_descriptor* v) {
  r.name = intern(r.manager, v->name, v->name_length);
  // An empty label on the variable leaves a label from an earlier item in place, whereas the name
  // above is replaced even by null.
  if (text_handle l = intern(r.manager, v->label, v->label_length); l != nullptr) r.label = l;
  // Type 2 marks a character variable here. With a character_length of 0 and a length of 12 the
  // column becomes type 6 with length 12; other variables become type 5 with their stored length.
  if (v->type == 2) {
    r.type = 6;
    r.length = v->character_length != 0 ? v->character_length : v->length;
  } else {
    r.type = 5;
    r.length = v->length;
  }
  r.length_given = true;
  bool has_format = v->format != nullptr && v->format_length > 0;
  // Width, decimals and format are taken as a group. A variable with a width but no format name
  // therefore clears an earlier format, and one with neither leaves all three alone.
  if (has_format || v->width != 0) {
    r.decimals = v->decimals;
    r.width = v->width;
    r.format = intern(r.manager, v->format, v->format_length);
  }
}

// The default stride of a column with a source of its own.
std::int32_t default_stride(std::int32_t source_kind, std::int32_t type, std::int32_t length) {
  // A pointer source is an array of addresses, so the step is one pointer whatever the type or
  // length of the values behind them.
  if (source_kind == SOURCE_POINTER) return static_cast<std::int32_t>(sizeof(void*));
  // A source that is neither direct nor a pointer, such as a counter, gets 4 regardless of type.
  if (source_kind != SOURCE_DIRECT) return 4;
  switch (type) {
    case 1:
      return 1;
    case 2:
      return 2;
    case 5:
    case 6:
    case 17:
      return length;
    // The source elements of type 20 are counted_text_source descriptors, so the step is the size
    // of a descriptor and not of the text.
    case 20:
      return static_cast<std::int32_t>(sizeof(counted_text_source));
    case 66:
      return static_cast<std::int32_t>(sizeof(text_handle));
    default:
      return 4;
  }
}

// Re-lays every column of the record in declaration order.
void relay_record(data_block* b) {
  // lay_out_value appends at record_length, so the length must restart at 0. The flag restarts
  // too, since the column that needed it may be gone. With a type 2 and an 8-byte type 5 column
  // the offsets are 0 and 4 and the length 12; without the first they become 0 and 8.
  b->data.record_length = 0;
  b->data.clear_pooled_pointers = 0;
  for (data_column* c = b->data.first; c != nullptr; c = c->next) {
    c->row_offset = lay_out_value(c->storage_type, c->length, &b->data.record_length);
    if (text_type(c->storage_type) && c->length == 0) b->data.clear_pooled_pointers = 1;
  }
}

// The column an OM_SET_COL or OM_COL_INFO selector names: a number from 1
// (0 answers the first column) or a name.
status_t select_column(data_block* b, const argument_item& item, data_column** out) {
  *out = nullptr;
  if (item.key == KEY_COLUMN_NUMBER) {
    // Raises 0 to 1 for the walk only; the range check below looks at the value as given, so
    // negatives and numbers above the count are refused. On an empty list 0 passes the check, but
    // the walk finds nothing and the result is ST_NO_SUCH_COLUMN.
    std::int32_t n = std::max(item.value, 1);
    if (item.value < 0 || item.value > b->data.column_count) return ST_NO_SUCH_COLUMN;
    data_column* c = b->data.first;
    // Numbers count positions along the list, so deleting an earlier column moves the later ones
    // down by one.
    for (std::int32_t i = 1; i < n && c != nullptr; ++i) c = c->next;
    *out = c;
  } else {
    // Plain text is first turned into a handle through the object's string manager, because
    // same_text compares handles; an item of another type must already hold a handle.
    text_handle name = item.type == ITEM_TEXT
                           ? intern(b->super.string_manager, static_cast<const char*>(item.counted.address),
                                    item.counted.length)
                           : static_cast<text_handle>(item.address);
    // The walk stops at the first match in declaration order.
    for (data_column* c = b->data.first; c != nullptr && *out == nullptr; c = c->next)
      if (same_text(c->name, name)) *out = c;
  }
  return *out != nullptr ? ST_OK : ST_NO_SUCH_COLUMN;
}

// Selector items choose the column that the items after them apply to; data_set_col and
// data_col_info share this test so that both accept the same selectors.
bool is_selector(const argument_item& item) {
  return item.key == KEY_COLUMN_NUMBER || item.key == KEY_COLUMN_NAME;
}

// ---- methods ----

// Class method: object is the class being made.
status_t data_new(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                  argument_item* items) {
  if (count < 1 || items == nullptr) return too_few_items(object, id);
  host_pool* pool = nullptr;
  host_pool* made = nullptr;
  // On success items[0] holds the object. The made pointer is set apart from pool because only a
  // pool created for this object may be destroyed with it.
  status_t st = construct_in_pool(object, context, count, items, &pool, &made);
  if (st_failed(st)) return st;
  data_block* b = data_of(items[0].address, context);
  b->super.pool = pool;
  b->super.private_pool = 1;
  // data_delete reads this to decide whether the pool goes with the object; a pool supplied from
  // outside must leave it 0.
  b->data.own_pool = made != nullptr ? 1 : 0;
  b->data.rows_per_buffer = -1;
  b->data.bytes_per_buffer = -1;
  return st;
}

status_t data_delete(void* object, const method_context* context, std::int32_t, std::int32_t count,
                     argument_item* items) {
  // The order is fixed by what each step still needs: rows and collections are released while the
  // block and its pool exist, then the block itself, then the pool.
  data_block* b = data_of(object, context);
  auto* header = static_cast<object_header*>(object);
  // No reader keeps a reference cell that lives in this object's pool.
  release_rows(b);
  // Every field elsewhere that names this object is cleared.
  for (reference_node* r = header->references; r != nullptr; r = r->next)
    if (r->object != nullptr) *static_cast<void**>(r->object) = nullptr;
  // The cells just cleared belong to other holders; emptying the list keeps the base class's
  // delete from walking them again.
  header->references = nullptr;
  // The collections are objects of their own: they are deleted as such
  // before their memory goes with the pool.
  for (data_column* c = b->data.first; c != nullptr; c = c->next) {
    // A borrowed collection is owned elsewhere, so only the column's pointer to it is dropped.
    if (c->properties != nullptr && c->borrowed_properties == 0) delete_object(c->properties);
    c->properties = nullptr;
  }
  if (b->super.scalars != nullptr && b->super.borrowed_scalars == 0) delete_object(b->super.scalars);
  b->super.scalars = nullptr;
  delete_object(b->super.persisted_copies);
  b->super.persisted_copies = nullptr;
  // The pool and its ownership are copied to locals because the base delete below gives back the
  // block that holds them.
  host_pool* pool = b->super.pool;
  bool own_pool = b->data.own_pool != 0;
  // The first item steers what happens to the pool: this key keeps it, and an address equal to the
  // object's own pool asks for the whole pool to be released.
  bool keep_pool = count > 0 && items != nullptr && items[0].key == KEY_1863;
  bool release_whole =
      !keep_pool && count > 0 && items != nullptr && pool != nullptr && items[0].address == pool;
  // The object's own block goes back through the host's base class (its
  // dependents with it); no other delete of the chain runs.
  const class_record* base = context->cls;
  while (base->parent != nullptr) base = base->parent;
  call_cell(base->cells[CELL_DELETE], object, OM_DELETE, 0, nullptr);
  // The default pool is shared through the global anchor, so it must outlive the object whatever
  // the items ask for.
  if (keep_pool || pool == nullptr || pool == v_global_gcb_anchor->default_pool) return ST_OK;
  // A release named by the caller comes before the ownership test, so just one of the two calls
  // runs. A pool that is neither named nor owned is left as it is.
  if (release_whole)
    host::wmpoolr(pool);
  else if (own_pool)
    host::xmpoold(pool);
  return ST_OK;
}

// Reads the column's items into r: the string manager first (the names of
// a variable are made through it), then every other item in order. False:
// a variable item without its descriptor.
bool read_column_request(std::int32_t count, const argument_item* items, column_request& r) {
  // The last non-null manager wins over the object's own, which the caller has put in r
  // beforehand. Without this separate pass, a variable item placed before the manager item would
  // have its texts interned in the wrong one.
  for (std::int32_t i = 0; i < count && items != nullptr; ++i)
    if (items[i].key == KEY_STRING_MANAGER && items[i].address != nullptr) r.manager = items[i].address;
  for (std::int32_t i = 0; i < count && items != nullptr; ++i) {
    const argument_item& item = items[i];
    switch (item.key) {
      case KEY_NAME:
        r.name = static_cast<text_handle>(item.address);
        break;
      case KEY_LABEL:
        r.label = static_cast<text_handle>(item.address);
        break;
      case KEY_TEMPLATE:
        r.template_name = static_cast<text_handle>(item.address);
        break;
      case KEY_FORMAT:
        r.format = static_cast<text_handle>(item.address);
        break;
      case KEY_TYPE:
        r.type = item.value;
        break;
      case KEY_LENGTH:
        r.length = item.value;
        r.length_given = true;
        break;
      case KEY_DECIMALS:
        r.decimals = item.value;
        break;
      case KEY_WIDTH:
        r.width = item.value;
        break;
      case KEY_ADDRESS:
        // Repeating the same source key counts as well, so two KEY_ADDRESS items are a conflict
        // just like an address with a counter start.
        ++r.sources;
        r.source_kind = SOURCE_DIRECT;
        r.source = item.address;
        break;
      case KEY_SOURCE_POINTER:
        ++r.sources;
        r.source_kind = SOURCE_POINTER;
        r.source = item.address;
        break;
      case KEY_COUNTER_START:
        ++r.sources;
        r.source_kind = SOURCE_COUNTER;
        r.counter_start = number_of(item);
        break;
      case KEY_OFFSET:
        ++r.offsets;
        r.offset_kind = OFFSET_FIXED;
        r.offset = item.value;
        break;
      case KEY_OFFSET_POINTER:
        ++r.offsets;
        r.offset_kind = OFFSET_POINTER;
        r.offset_pointer = static_cast<const std::int32_t*>(item.address);
        break;
      case KEY_STRIDE:
        r.stride_given = true;
        r.stride = item.value;
        break;
      case KEY_REPEAT_COUNT:
        r.repeat_count = item.value;
        break;
      case KEY_REPEAT_CYCLE:
        r.repeat_cycle = item.value;
        break;
      case KEY_345:
        r.keep_position = static_cast<std::int16_t>(item.value);
        break;
      case KEY_COLUMN_FLAG:
        r.best_kind = item.value;
        break;
      case KEY_COLUMN_PROPERTIES:
        r.linked_properties = item.address;
        break;
      case KEY_VARIABLE:
      case KEY_VARIABLE_UNIQUE:
        if (item.address == nullptr) return false;
        apply_variable(r, static_cast<const host_variable_descriptor*>(item.address));
        // The flag is added to those already there, so a request can carry the marks of several
        // items.
        r.flags[0] |= item.key == KEY_VARIABLE ? COLUMN_FROM_VARIABLE : COLUMN_FROM_UNIQUE_VARIABLE;
        // Once set by a unique-variable item, this stays set even if a plain variable item
        // follows.
        r.unique_variable = r.unique_variable || item.key == KEY_VARIABLE_UNIQUE;
        break;
      case KEY_3521:
        r.flags[0] |= COLUMN_TYPE17;
        break;
      // The copy replaces the leading flag bytes, including bits that earlier items set in the
      // first one; items after this key add their bits to the copied value.
      case KEY_105:
        // At most the four bytes of the flags field.
        if (item.counted.address != nullptr)
          std::memcpy(r.flags, item.counted.address,
                      std::min<std::size_t>(item.counted.length, sizeof r.flags));
        break;
      default:
        break;  // properties are stored once the column exists
    }
  }
  return true;
}

// The stored length of the column: fixed by the binary types, 8 for a
// number of a length outside 2 to 8, else the given length (its magnitude).
std::int32_t column_length(const column_request& r) {
  // INT32_MIN has no positive counterpart, so std::abs cannot take it; it becomes one more than
  // the limit, which cut_length then reduces. A length of -20 becomes 20.
  std::int32_t length = r.length == INT32_MIN ? MAX_COLUMN_LENGTH + 1 : std::abs(r.length);
  switch (r.type) {
    case 1:
      length = 1;
      break;
    case 2:
      length = 2;
      break;
    case 3:
    case 4:
    case 66:
      length = 4;
      break;
    case 5:
      // Lengths 2 to 8 are kept for shortened numbers: 4 and -4 both give 4, while 1, 12 or no
      // length give 8.
      if (!r.length_given || length < 2 || length > 8) length = 8;
      break;
    default:
      break;
  }
  return length;
}

// A length beyond MAX_COLUMN_LENGTH is cut to it, with the column's name
// and the limit as the note's substitution values: ST_LENGTH_CUT, else ST_OK.
status_t cut_length(const column_request& r, std::int32_t* length) {
  if (*length <= MAX_COLUMN_LENGTH) return ST_OK;
  *length = MAX_COLUMN_LENGTH;
  // If the column has no name, or the lookup fails, the length stays 0 and the note goes out with
  // an empty name; the cut itself does not depend on it.
  char name[32];
  std::int32_t name_length = 0;
  if (r.name != nullptr && r.manager != nullptr) {
    argument_item get[2] = {
        make_address_item(KEY_HANDLE, ITEM_TEXT_HANDLE, const_cast<text_handle_data*>(r.name)),
        make_address_item(KEY_TEXT_OUT, ITEM_TEXT, name)};
    // The item carries the buffer size in and the text length out. The length that comes back is
    // capped at the buffer size, so the message does not read past the 32 bytes.
    get[1].counted.length = sizeof name;
    get[1].counted.address = name;
    if (!st_failed(wobmth(r.manager, nullptr, OM_STRING_GET, 2, get)))
      name_length = std::min<std::int32_t>(get[1].counted.length, sizeof name);
  }
  host::wrmksub(2, name, name_length, "32767", 5);
  // The caller treats this as a note and not a refusal: the column is still made, and the status
  // is returned once it is in the list.
  return ST_LENGTH_CUT;
}

// Fills a new column (numbered after the last) from the request.
void fill_column(data_column* c, const data_block* b, const column_request& r, text_handle name, std::int32_t length,
                 bool nul_terminated) {
  // Copies only what the request knows. Fields left out here, such as next and properties, are
  // relied on to be null in the fresh block by append_column and by the discard step.
  c->name = name;
  c->label = r.label;
  c->template_name = r.template_name;
  c->format = r.format;
  c->storage_type = r.type;
  // Two types are kept: storage_type drives layout, strides and counters, while type is what
  // queries answer. A column made with type 6 is stored as 6 and reported as 20.
  c->type = r.type == 6 ? 20 : r.type;
  c->length = length;
  // The effective values start equal to the given ones; they are separate fields so that they can
  // change while the request is remembered, and queries answer the effective ones.
  c->decimals = c->effective_decimals = r.decimals;
  c->width = c->effective_width = r.width;
  c->best_kind = r.best_kind;
  // Relies on append_column not having counted this column yet: with two columns in the list the
  // new one gets number 3.
  c->number = b->data.column_count + 1;
  c->source_kind = r.source_kind;
  c->offset_kind = r.offset_kind;
  if (r.offset_kind == OFFSET_FIXED) c->offset.fixed = r.offset;
  if (r.offset_kind == OFFSET_POINTER) c->offset.pointer = r.offset_pointer;
  c->stride = r.stride;
  c->keep_position = r.keep_position;
  c->repeat_count = r.repeat_count;
  c->repeat_cycle = r.repeat_cycle;
  c->repeat_counter = 1;
  std::memcpy(c->flags, r.flags, sizeof c->flags);
  c->nul_terminated = nul_terminated ? 1 : 0;
}

// Links a finished column at the end of the data's columns and lays out its
// value in the row record.
void append_column(data_block* b, data_column* c, const column_request& r) {
  // These marks on the data are only ever raised here, so one such column is enough to set them
  // for the whole object.
  if (r.template_name != nullptr) b->data.template_columns = 1;
  if (r.best_kind != 0) b->data.best_widths = 1;
  // Appending grows the record from its current end, which leaves the offsets of the existing
  // columns unchanged.
  c->row_offset = lay_out_value(c->storage_type, c->length, &b->data.record_length);
  if (text_type(c->storage_type) && c->length == 0) b->data.clear_pooled_pointers = 1;
  if (b->data.last != nullptr)
    b->data.last->next = c;
  else
    b->data.first = c;
  b->data.last = c;
  ++b->data.column_count;
}

status_t data_new_col(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                      argument_item* items) {
  data_block* b = data_of(object, context);
  // A column added later would change the record length after the buffers were sized from it.
  if (b->super.progress != PROGRESS_NEW) return wrong_state(id);
  column_request r;
  r.manager = b->super.string_manager;
  if (!read_column_request(count, items, r)) {
    fail_arguments(object, id);
    return ST_BAD_ITEM;
  }

  // Checked after all items are read, since a variable item sets the type as well and the last
  // item decides.
  if (!valid_type(r.type)) return ST_BAD_COLUMN_TYPE;
  if (text_type(r.type) && !r.length_given) {
    return too_few_items(object, id);
  }
  if (r.sources > 1 || r.offsets > 1) return ST_SOURCE_CONFLICT;
  // Must look at the length as given, before column_length drops the sign. For type 6, a length of
  // -20 means NUL-terminated text of up to 20 bytes, and 0 means NUL-terminated text held by
  // pointer.
  bool nul_terminated = r.type == 6 && r.length < 1;
  std::int32_t length = column_length(r);
  // Worked out before the length is cut: direct text of 40000 bytes is stored shortened but still
  // stepped over by 40000, so each row starts at its own value.
  if (!r.stride_given)
    r.stride = r.source_kind == SOURCE_NONE ? -1 : default_stride(r.source_kind, r.type, length);
  status_t note = cut_length(r, &length);

  host_pool* pool = pool_of(b);
  auto* c = static_cast<data_column*>(kiv::vmalcp_handler(pool, sizeof(data_column), 2));
  if (c == nullptr) {
    fail_arguments(object, id);
    return ST_OBJ_NO_MEMORY;
  }
  // Undoes a half-made column; every refusal after this point must go through it. The source is
  // freed only for a counter, since another source is the caller's memory. The column is not in
  // the list yet, so nothing needs unlinking.
  auto discard = [&](status_t st) {
    if (c->properties != nullptr) delete_object(c->properties);
    if (c->source_kind == SOURCE_COUNTER && c->source != nullptr)
      kiv::vmfree_handler(pool, c->source, sizeof(column_counter), 0);
    kiv::vmfree_handler(pool, c, sizeof(data_column), 0);
    return st;
  };
  fill_column(c, b, r, r.name, length, nul_terminated);
  if (r.source_kind == SOURCE_COUNTER) {
    c->source = kiv::vmalcp_handler(pool, sizeof(column_counter), 2);
    if (c->source == nullptr) {
      fail_arguments(object, id);
      return discard(ST_OBJ_NO_MEMORY);
    }
    c->offset.start = r.counter_start;
    // Rejects both a type that cannot count and a start that does not fit it, before any row is
    // read.
    if (status_t st = set_counter(c); st_failed(st)) return discard(st);
  } else {
    c->source = r.source;
  }
  // Linking comes before the values: add_property makes a collection only when there is none, so
  // the values below go into the linked one. In the other order, linking would replace the
  // collection that already held them.
  if (r.linked_properties != nullptr)
    if (status_t st = link_properties(b, c, r.linked_properties); st_failed(st)) return discard(st);
  text_handle property = nullptr;
  // A second pass over the same items, because properties need the column to exist. Each value is
  // stored under the latest KEY_SCALAR name before it.
  for (std::int32_t i = 0; i < count && items != nullptr; ++i) {
    if (items[i].key == KEY_SCALAR) property = static_cast<text_handle>(items[i].address);
    if (items[i].key == KEY_VALUE)
      if (status_t st = add_property(b, c, property, items[i]); st_failed(st)) return discard(st);
  }
  // The name enters the scope last: a column refused before this point
  // leaves its name free. A templated column is only normalised: its scope
  // cell stays empty.
  void* no_scope = nullptr;
  void** scope = r.template_name == nullptr ? &b->data.name_scope : &no_scope;
  // Mode 1 is asked for when a unique-variable item was seen, 0 for other columns and -1 for a
  // templated one.
  std::int32_t unique_mode = r.template_name == nullptr ? (r.unique_variable ? 1 : 0) : -1;
  if (status_t st = qisuniq(r.manager, pool, scope, &c->name, UNIQUE_NAME_LENGTH, 4, unique_mode); st_failed(st))
    return discard(st);
  if (c->name == nullptr) return discard(ST_BAD_NAME);

  append_column(b, c, r);
  // Either ST_OK or the note that the length was cut; the column is in the list in both cases.
  return note;
}

// Items take effect one by one, so when one is refused the changes made by those before it remain.
// One call can change several columns by selecting each in turn.
status_t data_set_col(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                      argument_item* items) {
  data_block* b = data_of(object, context);
  data_column* c = nullptr;
  text_handle property = nullptr;
  for (std::int32_t i = 0; i < count && items != nullptr; ++i) {
    const argument_item& item = items[i];
    if (is_selector(item)) {
      if (status_t st = select_column(b, item, &c); st_failed(st)) return st;
      // A property name does not carry over to the next column; each selection needs its own
      // KEY_SCALAR.
      property = nullptr;
      continue;
    }
    if (c == nullptr) return ST_NO_SUCH_COLUMN;  // a change needs a column selected first
    switch (item.key) {
      case KEY_NAME:
        c->name = static_cast<text_handle>(item.address);
        break;
      case KEY_LABEL:
        c->label = static_cast<text_handle>(item.address);
        break;
      case KEY_TEMPLATE:
        c->template_name = static_cast<text_handle>(item.address);
        break;
      case KEY_FORMAT:
        c->format = static_cast<text_handle>(item.address);
        break;
      case KEY_WIDTH:
        // The effective width is reset along with the given one, so a width derived earlier does
        // not outlive an explicit change.
        c->width = c->effective_width = item.value;
        break;
      case KEY_DECIMALS:
        c->decimals = c->effective_decimals = item.value;
        break;
      case KEY_COLUMN_FLAG:
        c->best_kind = item.value;
        // Raised only: setting a kind of 0 leaves the mark alone, since other columns may still
        // need it.
        if (item.value != 0) b->data.best_widths = 1;
        break;
      case KEY_STRIDE:
        c->stride = item.value;
        break;
      case KEY_OFFSET:
        c->offset.fixed = item.value;
        c->offset_kind = OFFSET_FIXED;
        break;
      case KEY_OFFSET_POINTER:
        c->offset.pointer = static_cast<const std::int32_t*>(item.address);
        c->offset_kind = OFFSET_POINTER;
        break;
      case KEY_ADDRESS:
        // The counter block belongs to the column, so it is freed before its only pointer is
        // overwritten; other sources belong to the caller and are just replaced.
        if (c->source_kind == SOURCE_COUNTER)
          kiv::vmfree_handler(pool_of(b), c->source, sizeof(column_counter), 0);
        c->source = item.address;
        c->source_kind = SOURCE_DIRECT;
        // A new source resets the stride to its default, so a stride item must follow the source
        // item to have an effect.
        c->stride = default_stride(SOURCE_DIRECT, c->storage_type, c->length);
        break;
      case KEY_SOURCE_POINTER:
        if (c->source_kind == SOURCE_COUNTER)
          kiv::vmfree_handler(pool_of(b), c->source, sizeof(column_counter), 0);
        c->source = item.address;
        c->source_kind = SOURCE_POINTER;
        c->stride = default_stride(SOURCE_POINTER, c->storage_type, c->length);
        break;
      case KEY_COUNTER_START:
        // A column that already counts keeps its block and only gets a new start; another one gets
        // a block first, and its old source pointer is dropped without freeing.
        if (c->source_kind != SOURCE_COUNTER) {
          void* counter = kiv::vmalcp_handler(pool_of(b), sizeof(column_counter), 2);
          if (counter == nullptr) {
            fail_arguments(object, id);
            return ST_OBJ_NO_MEMORY;
          }
          c->source = counter;
          c->source_kind = SOURCE_COUNTER;
          c->offset_kind = OFFSET_NONE;
        }
        // Kept as a double whatever the type; set_counter checks and converts it.
        c->offset.start = number_of(item);
        break;
      case KEY_REPEAT_COUNT:
        c->repeat_count = item.value;
        // Repetition restarts at 1, as in a new column, so a count left over from the old setting
        // does not shorten or lengthen the first run.
        c->repeat_counter = 1;
        break;
      case KEY_REPEAT_CYCLE:
        c->repeat_cycle = item.value;
        break;
      case KEY_345:
        c->keep_position = static_cast<std::int16_t>(item.value);
        c->running_position = 0;
        break;
      case KEY_SCALAR:
        property = static_cast<text_handle>(item.address);
        break;
      case KEY_VALUE:
        if (status_t st = add_property(b, c, property, item); st_failed(st)) return st;
        break;
      default:
        // Type and length end up here as well: the row offsets were laid out from them, so they
        // cannot be changed on an existing column.
        fail_arguments(object, id);
        return ST_UNKNOWN_KEY;
    }
  }
  if (c != nullptr && c->source_kind == SOURCE_COUNTER) return set_counter(c);
  return ST_OK;
}

status_t data_del_col(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                      argument_item* items) {
  if (count != 1 || items == nullptr) {
    fail_arguments(object, id);
    return ST_UNKNOWN_KEY;
  }
  data_block* b = data_of(object, context);
  auto name = static_cast<text_handle>(items[0].address);
  data_column* previous = nullptr;
  data_column* c = b->data.first;
  // Keeps the node before the match, which the singly linked list needs for unlinking; it stays
  // null when the first column matches.
  while (c != nullptr && !same_text(c->name, name)) {
    previous = c;
    c = c->next;
  }
  // Deleting a name that is not there succeeds, and because this comes before the state check it
  // does so at any stage.
  if (c == nullptr) return ST_OK;
  // Once the buffers are sized the record cannot change shape.
  if (b->super.progress != PROGRESS_NEW) return wrong_state(id);
  if (previous != nullptr)
    previous->next = c->next;
  else
    b->data.first = c->next;
  // When the only column goes, previous is null, so both ends of the list become null and the next
  // append starts it afresh.
  if (b->data.last == c) b->data.last = previous;
  c->next = nullptr;
  --b->data.column_count;
  // Removing a column leaves a gap in the row record, so the later columns get new offsets and the
  // record length shrinks.
  relay_record(b);
  return ST_OK;
}

// Overwrites the query item in place, including its type, so the caller reads the answer from the
// item it passed in.
void answer(argument_item& item, std::uint16_t type, std::int32_t value) {
  item.type = type;
  item.address = nullptr;
  item.value = value;
}

// Hands out the column's own pointer and no copy; the const_cast is needed only because items hold
// plain pointers.
void answer_address(argument_item& item, std::uint16_t type, const void* address) {
  item.type = type;
  item.address = const_cast<void*>(address);
}

// Each answer replaces the item that asked for it, so the list serves as input and output. Answers
// given before a refused item stay in place.
status_t data_col_info(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                       argument_item* items) {
  data_block* b = data_of(object, context);
  data_column* c = nullptr;
  text_handle property = nullptr;
  for (std::int32_t i = 0; i < count && items != nullptr; ++i) {
    argument_item& item = items[i];
    if (is_selector(item)) {
      if (status_t st = select_column(b, item, &c); st_failed(st)) return st;
      property = nullptr;
      continue;
    }
    if (c == nullptr) return ST_NO_SUCH_COLUMN;  // a query needs a column selected first
    switch (item.key) {
      case KEY_NAME:
        answer_address(item, ITEM_TEXT_HANDLE, c->name);
        break;
      case KEY_LABEL:
        answer_address(item, ITEM_TEXT_HANDLE, c->label);
        break;
      case KEY_TEMPLATE:
        answer_address(item, ITEM_TEXT_HANDLE, c->template_name);
        break;
      case KEY_FORMAT:
        answer_address(item, ITEM_TEXT_HANDLE, c->format);
        break;
      case KEY_TYPE:
        // Answers the reported type and not the storage type, so a column made as type 6 answers
        // 20.
        answer(item, ITEM_INT, c->type);
        break;
      case KEY_LENGTH:
        answer(item, ITEM_INT, c->length);
        break;
      case KEY_DECIMALS:
        answer(item, ITEM_INT, c->effective_decimals);
        break;
      case KEY_WIDTH:
        answer(item, ITEM_INT, c->effective_width);
        break;
      case KEY_STRIDE:
        answer(item, ITEM_INT, c->stride);
        break;
      case KEY_OFFSET:
        // A column whose offset is read through a pointer has no fixed offset, so it answers 0
        // here and its pointer under KEY_OFFSET_POINTER.
        answer(item, ITEM_INT, c->offset_kind == OFFSET_POINTER ? 0 : c->offset.fixed);
        break;
      case KEY_OFFSET_POINTER:
        answer_address(item, ITEM_REFERENCE, c->offset_kind == OFFSET_POINTER ? c->offset.pointer : nullptr);
        break;
      case KEY_ADDRESS:
      case KEY_SOURCE_POINTER:
        // For a counting column this is the address of its counter block.
        answer_address(item, ITEM_ADDRESS, c->source);
        break;
      case KEY_345:
        answer(item, ITEM_INT, c->keep_position);
        break;
      case KEY_COLUMN_FLAG:
        answer(item, ITEM_INT, c->best_kind);
        break;
      case KEY_COLUMN_POSITION:
        answer(item, ITEM_INT, c->number);
        break;
      case KEY_DESCRIPTOR:
        // The caller gets the live column, so it sees later changes and must not use the address
        // once the object is deleted.
        answer_address(item, ITEM_REFERENCE, c);
        break;
      case KEY_ROW_OFFSET:
        answer(item, ITEM_INT, c->row_offset);
        break;
      case KEY_SOURCE_KIND:
        answer(item, ITEM_INT, c->source_kind);
        break;
      case KEY_OFFSET_KIND:
        answer(item, ITEM_INT, c->offset_kind);
        break;
      case KEY_SCALAR:
        property = static_cast<text_handle>(item.address);
        break;
      case KEY_VALUE: {
        // Asking without a name, or on a column that never had properties, is an error, unlike a
        // name that is merely absent from the collection.
        if (property == nullptr || c->properties == nullptr) {
          fail_arguments(object, id);
          return ST_UNKNOWN_KEY;
        }
        argument_item found{};
        if (!st_failed(qisscvl(&found, c->properties, property, 1))) {
          // The whole item is replaced, so the key is put back for the caller to recognise it.
          item = found;
          item.key = KEY_VALUE;
        } else if (item.type == ITEM_DOUBLE) {
          // An absent property still returns ST_OK: a request for a double gets the missing value,
          // and items of other types stay as they came in.
          item.real = v_global_gcb_anchor->standard_missing;
        }
        break;
      }
      default:
        fail_arguments(object, id);
        return ST_UNKNOWN_KEY;
    }
  }
  return ST_OK;
}

// Attributes are located by byte offset from the start of data_block, so the position of the inner
// structure is added to that of the member. The type in each row must match the member's real
// size.
#define FIELD(member) static_cast<std::int32_t>(offsetof(data_block, data) + offsetof(data_fields, member))
#define SUPER(member) static_cast<std::int32_t>(offsetof(data_block, super) + offsetof(dsuper_fields, member))
// The column count and the head of the list are read-only because the methods above keep them in
// step with each other.
const attribute_row attributes[] = {
    {.keyword_id = KEY_NCOLS,
     .block_offset = FIELD(column_count),
     .access = ATTRIBUTE_READ_ONLY,
     .type = ITEM_INT},
    {.keyword_id = KEY_COLUMNS,
     .block_offset = FIELD(first),
     .access = ATTRIBUTE_READ_ONLY,
     .type = ITEM_REFERENCE},
    {.keyword_id = KEY_332,
     .block_offset = FIELD(row_at_a_time),
     .access = ATTRIBUTE_READ_WRITE,
     .type = ITEM_INT},
    {.keyword_id = KEY_333,
     .block_offset = FIELD(rows_per_buffer),
     .access = ATTRIBUTE_READ_WRITE,
     .type = ITEM_INT},
    {.keyword_id = KEY_BUFFER_BYTES,
     .block_offset = FIELD(bytes_per_buffer),
     .access = ATTRIBUTE_READ_WRITE,
     .type = ITEM_INT},
    {.keyword_id = KEY_NAME,
     .block_offset = SUPER(name),
     .access = ATTRIBUTE_READ_WRITE,
     .type = ITEM_TEXT_HANDLE},
    {.keyword_id = KEY_LABEL,
     .block_offset = SUPER(label),
     .access = ATTRIBUTE_READ_WRITE,
     .type = ITEM_TEXT_HANDLE},
    {.keyword_id = KEY_335,
     .block_offset = FIELD(record_length),
     .access = ATTRIBUTE_READ_WRITE,
     .type = ITEM_INT},
    {.keyword_id = KEY_KEEP_ALL_ROWS,
     .block_offset = FIELD(keep_all_rows),
     .access = ATTRIBUTE_READ_WRITE,
     .type = ITEM_INT},
    {.keyword_id = KEY_COLUMN_FLAG,
     .block_offset = FIELD(best_widths),
     .access = ATTRIBUTE_READ_WRITE,
     .type = ITEM_INT},
};
#undef FIELD
#undef SUPER

// Lists the same method ids as the bindings below; a method added to the class needs an entry in
// both.
const method_declaration_row methods[] = {{.method_id = OM_NEW},
                                          {.method_id = OM_DELETE},
                                          {.method_id = OM_NEW_COL},
                                          {.method_id = OM_SET_COL},
                                          {.method_id = OM_DEL_COL},
                                          {.method_id = OM_COL_INFO},
                                          {.method_id = OM_INIT},
                                          {.method_id = OM_PUT},
                                          {.method_id = OM_TERM},
                                          {.method_id = OM_FLUSH},
                                          {.method_id = OM_INIT_TRANSFER},
                                          {.method_id = OM_TERM_TRANSFER},
                                          {.method_id = OM_PAUSE_TRANSFER},
                                          {.method_id = OM_RESUME_TRANSFER},
                                          {.method_id = OM_NOTE},
                                          {.method_id = OM_READ},
                                          {.method_id = OM_DATA_SOURCE},
                                          {.method_id = OM_START_SOURCE},
                                          {.method_id = OM_STOP_SOURCE},
                                          {.method_id = OM_DUMP},
                                          {.method_id = OM_PERSIST_YOURSELF},
                                          {.method_id = OM_RESTORE_YOURSELF},
                                          {.method_id = OM_REPLAY},
                                          {.method_id = OM_PRINT_SCALARS},
                                          {.method_id = OM_OVERRIDE_SCALARS}};

// OM_NEW alone is bound as a class method, since no instance exists when it runs. Pause and resume
// share one handler, as do OM_NOTE and OM_READ.
const method_to_bind bindings[] = {
    {OM_NEW, &data_new, BIND_CLASS_METHOD},
    {OM_DELETE, &data_delete, BIND_INSTANCE_METHOD},
    {OM_NEW_COL, &data_new_col, BIND_INSTANCE_METHOD},
    {OM_SET_COL, &data_set_col, BIND_INSTANCE_METHOD},
    {OM_DEL_COL, &data_del_col, BIND_INSTANCE_METHOD},
    {OM_COL_INFO, &data_col_info, BIND_INSTANCE_METHOD},
    {OM_INIT, &data_init, BIND_INSTANCE_METHOD},
    {OM_PUT, &data_put, BIND_INSTANCE_METHOD},
    {OM_TERM, &data_term, BIND_INSTANCE_METHOD},
    {OM_FLUSH, &data_flush, BIND_INSTANCE_METHOD},
    {OM_INIT_TRANSFER, &data_init_transfer, BIND_INSTANCE_METHOD},
    {OM_TERM_TRANSFER, &data_term_transfer, BIND_INSTANCE_METHOD},
    {OM_PAUSE_TRANSFER, &data_pause_transfer, BIND_INSTANCE_METHOD},
    {OM_RESUME_TRANSFER, &data_pause_transfer, BIND_INSTANCE_METHOD},
    {OM_NOTE, &data_nothing, BIND_INSTANCE_METHOD},
    {OM_READ, &data_nothing, BIND_INSTANCE_METHOD},
    {OM_DATA_SOURCE, &data_data_source, BIND_INSTANCE_METHOD},
    {OM_START_SOURCE, &data_start_source, BIND_INSTANCE_METHOD},
    {OM_STOP_SOURCE, &data_stop_source, BIND_INSTANCE_METHOD},
    {OM_DUMP, &data_dump, BIND_INSTANCE_METHOD},
    {OM_PERSIST_YOURSELF, &data_persist_yourself, BIND_INSTANCE_METHOD},
    {OM_RESTORE_YOURSELF, &data_restore_yourself, BIND_INSTANCE_METHOD},
    {OM_REPLAY, &data_replay, BIND_INSTANCE_METHOD},
    {OM_PRINT_SCALARS, &data_print_scalars, BIND_INSTANCE_METHOD},
    {OM_OVERRIDE_SCALARS, &data_override_scalars, BIND_INSTANCE_METHOD},
};

}  // namespace

// Returns the offset of the value and moves record_length just past it, so calls must follow
// column order. Padding goes before a value and never after it.
std::int32_t lay_out_value(std::int32_t storage_type, std::int32_t length, std::int32_t* record_length) {
  std::int32_t at = *record_length;
  // Rounds up to a multiple: 5 aligned to 4 gives (5 + 3) / 4 * 4 = 8, and 8 stays 8.
  auto align = [&](std::int32_t to) { at = (at + to - 1) / to * to; };
  switch (storage_type) {
    case 1:
      *record_length = at + 1;
      return at;
    case 2:
      align(2);
      *record_length = at + 2;
      return at;
    case 5:
      // Numbers are aligned to 4 even when 8 bytes long, so one may start at an offset such as 12.
      align(4);
      *record_length = at + length;
      return at;
    case 6:
    case 17:
    case 20:
      align(4);
      // The offset returned is that of the text, with its length word in the 4 bytes before it.
      // From a record length of 10, text of length 5 aligns to 12, starts at 16 and ends the
      // record at 21; length 0 reserves a pointer instead.
      at += 4;  // the length word
      *record_length = at + (length == 0 ? static_cast<std::int32_t>(sizeof(void*)) : length);
      return at;
    case 66:
      // The size comes from the handle type and not from the length argument, which is 4 for
      // columns of this type.
      align(4);
      *record_length = at + static_cast<std::int32_t>(sizeof(text_handle));
      return at;
    default:  // 3, 4
      align(4);
      *record_length = at + 4;
      return at;
  }
}

// Ties the tables above to the class declaration and passes them to define_class, whose status is
// the result.
status_t qisdatl(class_request* request) {
  class_definition d{};
  d.declaration = find_declaration("QIS", "DATA");
  d.methods = methods;
  d.attributes = attributes;
  // Covers the superclass fields as well as the data fields, matching the offsets in the attribute
  // table.
  d.module_block_size = static_cast<std::int32_t>(sizeof(data_block));
  d.bindings = bindings;
  return define_class(request, d);
}

}  // namespace qis
