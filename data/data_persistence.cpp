// The QIS.DATA part of a persisted copy's "_metadata_" item. It follows the
// base part (data/dsuper.h); pack-format letters, machine byte order, every
// value aligned to its size from the start of the item:
//
//   width  letter  field
//   4      l       version, 5 (4: no flag bytes per column)
//   4      i       number of columns written, N
//   4      i       0
//   4      i       0
//   N columns, each:
//   2 x 4  4s      string-table indices of name, template, label, format
//                  (0xFFFF: none)
//   4 x 6  i       declared type (a fixed text, 6, is stored as 20),
//                  length, decimals, width, best-width kind, source kind
//   4      i       flag byte count F (version 5 on; written as 1)
//   F      b       the column's flag bytes (the first byte of its flags)
//   4      i       only for a counting column (source kind 3): the
//                  counter's start value
//   4      i       property count P, then P named scalars: 2-aligned
//                  16-bit name index, then the value as one parameter-
//                  block item
//
// The rows are not part of "_metadata_"; the restore gives every column a
// value slot that the rows are read back into.
#include "data/data_persistence.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "data/columns.h"
#include "host/ids.h"
#include "host/item_store_records.h"
#include "host/item_store_services.h"
#include "host/items.h"
#include "host/kernel_messages.h"
#include "host/kernel_objects.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/status.h"
#include "host/supervisor_messages.h"
#include "host/types.h"
#include "output/document_paths.h"
#include "output/procedure_library.h"
#include "runtime/methods.h"
#include "runtime/persistence.h"
#include "runtime/session.h"
#include "runtime/string_tables.h"
#include "runtime/support/dispatch.h"
#include "runtime/support/text.h"
#include "runtime/text_service.h"

namespace qis {

namespace {

// First stream version whose columns carry a flag byte count. It gates both the reading of the
// flags and the KEY_105 item in restore_column, so a version 4 column is declared without flag
// bytes.
constexpr std::int32_t OLDEST_WITH_FLAGS = 5;
constexpr std::uint32_t KIND_DIRECTORY = 4;
constexpr std::uint32_t OPEN_READ_PATH = 0x100001;
constexpr std::uint32_t INFO_STORE_TOKEN = 0x100;
constexpr status_t ITEM_NOT_FOUND = 0x8001F8A1;
constexpr std::int32_t LOG = 0;
// Serves as the size of the text buffer and as the limit on the length printed from it, so the two
// cannot drift apart.
constexpr std::int32_t DUMP_TEXT = 32;
// Bytes a column takes at least in a stored stream: its indices, six words,
// and a property count.
constexpr std::uint32_t MIN_COLUMN_BYTES = 8 + 24 + 4;

// An object without a pool of its own gets its restore memory from the global default pool.
host_pool* pool_of(const data_block* b) {
  return b->super.pool != nullptr ? b->super.pool : v_global_gcb_anchor->default_pool;
}

// Property lookups go by text handle, not by characters, so a literal name must first become a
// handle of the given manager.
text_handle intern(void* manager, const char* text) {
  return qisstxt(manager, text, static_cast<std::int32_t>(std::strlen(text)));
}

// A property of a column, looked up by name with parent lookup.
bool property(const data_column* c, text_handle name, argument_item* out) {
  // A null name counts as "not found". If interning a name gave no handle, the column is treated
  // as not having that property.
  if (c->properties == nullptr || name == nullptr) return false;
  // The lookup fills a local item, so the caller's item stays untouched when the property is not
  // there. A null out asks just whether it exists.
  argument_item found{};
  if (st_failed(qisscvl(&found, c->properties, name, 1))) return false;
  if (out != nullptr) *out = found;
  return true;
}

// Makes the column's own property collection when it has none.
status_t own_properties(data_block* b, data_column* c) {
  // A collection already in place is kept, whether owned or borrowed.
  if (c->properties != nullptr) return ST_OK;
  if (st_failed(new_associative_array(reinterpret_cast<const dsuper_block*>(b), b->super.pool, KEY_COLL_159,
                                      3, KEY_COLL_160, 10, &c->properties)))
    return ST_SCALARS_FAILED;
  // The ownership fields change after the collection exists, so a failed creation leaves the
  // column as it was. The new collection is the column's own and is deleted with it.
  c->has_properties = 1;
  c->borrowed_properties = 0;
  return ST_OK;
}

// Tells two kinds of null apart: NO_INDEX means the text was absent when written and succeeds with
// a null handle, while a real index that yields no handle is an error.
status_t restore_text(string_table_record* table, std::uint16_t index, text_handle* out) {
  *out = nullptr;
  if (index == NO_INDEX) return ST_OK;
  if (st_failed(qisrstr(table, out, index)) || *out == nullptr) return ST_RESTORE_FAILED;
  return ST_OK;
}

// Bytes of a restored column's value slot; 0 for a type without one.
std::int32_t slot_bytes(std::int32_t type, std::int32_t length) {
  switch (type) {
    case 1:
      return 1;
    case 2:
      return 2;
    case 3:
    case 4:
      return 4;
    case 66:
      return static_cast<std::int32_t>(sizeof(text_handle));
    case 5:
      // Lengths outside 2 to 8 fall back to a full double: length 3 gives 3 bytes, lengths 0 and 9
      // both give 8.
      return length >= 2 && length <= 8 ? length : 8;
    case 17:
    case 20:
      // A text of length 0 gives 0 here, and restore_column then declares the column without a
      // slot or an address.
      return length;
    default:
      return 0;
  }
}

// Writes one column of the copy.
status_t persist_column(data_column* c, void* token, void* directory, string_table_record* table,
                        void** iterator) {
  // The order name, template, label, format is part of the stream: restore_column picks its texts
  // by the same positions.
  std::uint16_t index[4] = {NO_INDEX, NO_INDEX, NO_INDEX, NO_INDEX};
  if (st_failed(qissstr(table, c->name, &index[0], 1)) ||
      st_failed(qissstr(table, c->template_name, &index[1], 1)) ||
      st_failed(qissstr(table, c->label, &index[2], 0)) || st_failed(qissstr(table, c->format, &index[3], 1)))
    return ST_PERSIST_FAILED;
  if (st_failed(host::xyswrit(token, "4s", index))) return ST_PERSIST_FAILED;
  if (c->format != nullptr) {
    const char* name = nullptr;
    std::int32_t length = 0;
    // The format's handle is expanded through the string table's manager because docsf takes the
    // name as characters and a length.
    if (st_failed(qisgstr(table->manager, c->format, &name, &length))) return ST_PERSIST_FAILED;
    if (st_failed(docsf(nullptr, directory, name, length))) return ST_PERSIST_FAILED;
  }
  // The 1 is the count for "*b", so a single flag byte follows it. For a column that begins on a
  // multiple of 4, the indices take bytes 0 to 7, the six words 8 to 31, the count 32 to 35 and
  // the flag byte 36; the next 4-byte value is aligned to 40.
  if (st_failed(host::xyswrit(token, "iiiiii*b", c->type, c->length, c->decimals, c->width, c->best_kind,
                              c->source_kind, 1, &c->flags[0])))
    return ST_PERSIST_FAILED;
  // offset is a union, and its start member has a meaning just for counting columns, hence the
  // test. The value goes out as a 32-bit integer, so a start of 2.5 is stored as 2.
  if (c->source_kind == SOURCE_COUNTER &&
      st_failed(host::xyswrit(token, "i", static_cast<std::int32_t>(c->offset.start))))
    return ST_PERSIST_FAILED;
  // The iterator variable belongs to data_persist_yourself and is passed on for each written
  // column; that method deletes it after the last one.
  return st_failed(qisstsc(token, c->properties, iterator, table)) ? ST_PERSIST_FAILED : ST_OK;
}

// Reads one column of a copy and declares it; n is its number from 1.
status_t restore_column(void* object, data_block* b, tag_stream* stream, string_table_record* table,
                        std::uint32_t version, std::int32_t n) {
  std::uint16_t index[4] = {};
  text_handle texts[4] = {};
  for (int i = 0; i < 4; ++i)
    if (st_failed(read_u16(stream, &index[i])) || st_failed(restore_text(table, index[i], &texts[i])))
      return ST_RESTORE_FAILED;
  // The words arrive in the order persist_column wrote them: type, length, decimals, width,
  // best-width kind, source kind.
  std::uint32_t words[6] = {};
  for (std::uint32_t& w : words)
    if (st_failed(read_u32(stream, &w))) return ST_RESTORE_FAILED;
  auto type = static_cast<std::int32_t>(words[0]);
  auto length = static_cast<std::int32_t>(words[1]);
  auto source_kind = static_cast<std::int32_t>(words[5]);
  // Checked before the length is used, since it sets the size of the value slot for texts and is
  // passed on to the declaration.
  if (length < 0 || length > MAX_COLUMN_LENGTH) return ST_RESTORE_FAILED;
  std::uint8_t flags[4] = {};
  std::uint32_t flag_count = 0;
  if (version >= OLDEST_WITH_FLAGS) {
    // The count comes from the stream, so it is held against the bytes left before the loop trusts
    // it.
    if (st_failed(read_u32(stream, &flag_count)) || flag_count > bytes_left(stream)) return ST_RESTORE_FAILED;
    for (std::uint32_t i = 0; i < flag_count; ++i) {
      std::uint8_t byte = 0;
      if (st_failed(read_byte(stream, &byte))) return ST_RESTORE_FAILED;
      // Bytes past the fourth are read but dropped. With a count of 6, six bytes are consumed and
      // four kept, so the stream still stands at the next field.
      if (i < sizeof flags) flags[i] = byte;
    }
  }
  std::uint32_t start = 0;
  // Must mirror the condition in persist_column: reading this word for another source kind would
  // shift everything after it.
  if (source_kind == SOURCE_COUNTER && st_failed(read_u32(stream, &start))) return ST_RESTORE_FAILED;

  // Type 20 is turned back into 6 because a declaration records 6 as 20 itself while keeping 6 as
  // the storage type. Declaring 20 directly would lose that storage type.
  std::vector<argument_item> declare = {
      make_int_item(KEY_TYPE, type == 20 ? 6 : type),
      make_int_item(KEY_LENGTH, length),
      make_address_item(KEY_NAME, ITEM_TEXT_HANDLE, const_cast<text_handle_data*>(texts[0])),
      make_address_item(KEY_LABEL, ITEM_TEXT_HANDLE, const_cast<text_handle_data*>(texts[2])),
      make_address_item(KEY_TEMPLATE, ITEM_TEXT_HANDLE, const_cast<text_handle_data*>(texts[1])),
      make_address_item(KEY_FORMAT, ITEM_TEXT_HANDLE, const_cast<text_handle_data*>(texts[3])),
      make_int_item(KEY_DECIMALS, static_cast<std::int32_t>(words[2])),
      make_int_item(KEY_WIDTH, static_cast<std::int32_t>(words[3])),
      make_int_item(KEY_COLUMN_FLAG, static_cast<std::int32_t>(words[4]))};
  // A counting column makes its own values, so it gets a start value in place of a slot and an
  // address.
  if (source_kind == SOURCE_COUNTER) {
    declare.push_back(make_int_item(KEY_COUNTER_START, static_cast<std::int32_t>(start)));
  } else if (std::int32_t bytes = slot_bytes(type, length); bytes > 0) {
    void* slot = kiv::vmalcp_handler(pool_of(b), static_cast<std::uint32_t>(bytes), POOL_ZERO_FILL);
    if (slot == nullptr) {
      host::xobmksb(object, OM_RESTORE_YOURSELF);
      return ST_RESTORE_FAILED;
    }
    // Column numbers start at 1 and the array at 0, so column 1 uses store_slots[0].
    // data_restore_yourself has sized the array for the stored column count before this runs.
    b->rows.store_slots[n - 1] = slot;
    declare.push_back(make_address_item(KEY_ADDRESS, ITEM_ADDRESS, slot));
  }
  if (version >= OLDEST_WITH_FLAGS) {
    // The item's length limits how many flag bytes the declaration overwrites: a count of 1 passes
    // one byte, a count of 6 passes four.
    argument_item bytes = make_text_item(KEY_105, reinterpret_cast<const char*>(flags),
                                         static_cast<std::uint16_t>(std::min<std::uint32_t>(flag_count, 4)));
    declare.push_back(bytes);
  }
  // The text handles above came out of this string table, so its manager is named along with them.
  declare.push_back(make_address_item(KEY_STRING_MANAGER, ITEM_OBJECT, table->manager));
  status_t st =
      wobmth(object, nullptr, OM_NEW_COL, static_cast<std::int32_t>(declare.size()), declare.data());
  // The count check proves that the declaration appended exactly this column. The code below
  // relies on it when it takes data.last as the column just made.
  if (st_failed(st) || b->data.column_count != n) return ST_RESTORE_FAILED;

  std::uint32_t properties = 0;
  // Each property takes at least its 2-byte name index, so with 10 bytes left a count above 5 is
  // refused before the loop starts.
  if (st_failed(read_u32(stream, &properties)) || properties > bytes_left(stream) / 2)
    return ST_RESTORE_FAILED;
  data_column* c = b->data.last;
  // The collection must exist before the loop, because qisrssc is handed c->properties for each
  // value. A column without properties gets no collection here.
  if (properties > 0 && st_failed(own_properties(b, c))) return ST_RESTORE_FAILED;
  for (std::uint32_t i = 0; i < properties; ++i) {
    text_handle name = nullptr;
    argument_item value{};
    if (st_failed(qisrssc(stream, &name, &value, table, c->properties))) return ST_RESTORE_FAILED;
    // The value is reused as an item of the OM_SET_COL call, which needs it under KEY_VALUE
    // whatever key it was read with.
    value.key = KEY_VALUE;
    argument_item set[3] = {
        make_int_item(KEY_COLUMN_NUMBER, n),
        make_address_item(KEY_SCALAR, ITEM_TEXT_HANDLE, const_cast<text_handle_data*>(name)), value};
    if (st_failed(wobmth(object, nullptr, OM_SET_COL, 3, set))) return ST_RESTORE_FAILED;
  }
  return ST_OK;
}

// Writes a text of the dump after a label: expanded through the string
// manager (at most 32 characters), or the handle's value without one.
status_t dump_text(void* manager, const char* label, text_handle h) {
  host::xpsn(LOG, label, static_cast<std::int32_t>(std::strlen(label)));
  if (h != nullptr && manager != nullptr) {
    // The buffer is not cleared and no terminator is relied on: the length answered in the second
    // item decides how much is printed.
    char text[DUMP_TEXT];
    argument_item get[2] = {make_address_item(KEY_HANDLE, ITEM_TEXT_HANDLE, const_cast<text_handle_data*>(h)),
                            make_text_item(KEY_TEXT_OUT, text, DUMP_TEXT)};
    if (status_t st = wobmth(manager, nullptr, OM_STRING_GET, 2, get); st_failed(st)) {
      // The label has already been sent, so the line is flushed before leaving on an error.
      host::xpoflsh(LOG);
      return st;
    }
    host::xpsn(LOG, text, std::min<std::int32_t>(get[1].counted.length, DUMP_TEXT));
  } else if (h != nullptr) {
    char number[32];
    int n =
        std::snprintf(number, sizeof number, "%ld", static_cast<long>(reinterpret_cast<std::intptr_t>(h)));
    host::xpsn(LOG, number, n);
  }
  // A null handle prints the label alone. The flush status is the result, so a failing log also
  // ends the dump.
  return host::xpoflsh(LOG);
}

// The format must take exactly one int. snprintf answers the length it wanted, not the length
// stored, so an expanded line has to stay below 128 characters for n to be right.
void dump_line(const char* format, std::int32_t value) {
  char line[128];
  int n = std::snprintf(line, sizeof line, format, value);
  host::xpsnlog(LOG, line, n);
}

void dump_type(std::int32_t type, std::int32_t length) {
  std::int32_t n = 0;
  const char* name = host::wobprms(type, &n);
  char line[128];
  // The type name comes with a length, so the precision bounds it. A type without a name prints as
  // an empty text.
  int k = std::snprintf(line, sizeof line, "   Type: %.*s", static_cast<int>(name != nullptr ? n : 0),
                        name != nullptr ? name : "");
  host::xpsnlog(LOG, line, k);
  dump_line("   Unformatted len tchar/sizeof( non-tchar): %d", length);
}

status_t dump(data_block* b) {
  // The object's own string manager is preferred, with the one from qisgsm() as fallback. If
  // neither exists, dump_text prints handle values instead of texts.
  void* manager = b->super.string_manager != nullptr ? b->super.string_manager : qisgsm();
  static const char title[] = "Dump of QIS Data Object:";
  host::xpsnlog(LOG, title, static_cast<std::int32_t>(sizeof title - 1));
  if (status_t st = dump_text(manager, "Name: ", b->super.name); st_failed(st)) return st;
  if (status_t st = dump_text(manager, "Description: ", b->super.label); st_failed(st)) return st;
  dump_line("Number of columns: %d", b->data.column_count);
  dump_line("Number of rows: %d", b->super.rows_put);
  dump_line("Number of rows in a buffer: %d", b->data.rows_per_buffer);
  dump_line("Size of a buffer: %d bytes", b->data.bytes_per_buffer);
  dump_line("Number of rows currently in buffer: %d", b->rows.rows_in_current);
  dump_line("Length of a record in buffer: %d bytes", b->data.record_length);
  dump_line("Progress state: %d", b->super.progress);
  dump_line("Reader deleted in callback flag: %d", b->rows.reader_list_changed);
  std::int32_t n = 0;
  for (data_column* c = b->data.first; c != nullptr; c = c->next) {
    dump_line("Column %d:", ++n);
    if (status_t st = dump_text(manager, "   Name: ", c->name); st_failed(st)) return st;
    if (status_t st = dump_text(manager, "   Label: ", c->label); st_failed(st)) return st;
    dump_type(c->type, c->length);
    if (status_t st = dump_text(manager, "   Template: ", c->template_name); st_failed(st)) return st;
    dump_type(c->type, c->length);
    if (status_t st = dump_text(manager, "   Format name: ", c->format); st_failed(st)) return st;
    dump_line("   Format number decimals: %d", c->decimals);
    dump_line("   Format length: %d", c->width);
  }
  return ST_OK;
}

// A single item carries the question and the answer: its key selects the attribute and the call
// fills in the value.
status_t get_attribute(void* object, argument_item* item) {
  return wobmth(object, nullptr, OM_GET_ATTRIBUTES, 1, item);
}

// Sends the list object each printable property of one collection, each
// followed by the marker entry of its column.
void print_properties(void* list, void* iterator, text_handle column, std::int32_t entries) {
  static const char column_text[] = "Column";
  // The extra round leaves room to see the end: three entries take three printing rounds and a
  // fourth that finds KEY_AT_END set. The bound also stops an iterator that does not report its
  // end.
  for (std::int32_t walked = 0; walked <= entries; ++walked) {
    argument_item at_end = make_int_item(KEY_AT_END, 0);
    if (st_failed(get_attribute(iterator, &at_end)) || at_end.value != 0) return;
    argument_item name = make_address_item(KEY_ENTRY_KEY, ITEM_TEXT_HANDLE, nullptr);
    argument_item value = make_address_item(KEY_SCALAR_LIST, ITEM_ITEM_LIST, nullptr);
    if (st_failed(get_attribute(iterator, &name)) || st_failed(get_attribute(iterator, &value))) return;
    const auto* v = static_cast<const argument_item*>(value.counted.address);
    // Addresses, references and objects have no printable value and are skipped, but the iterator
    // still moves on to the next entry.
    if (v != nullptr && v->type != ITEM_ADDRESS && v->type != ITEM_REFERENCE && v->type != ITEM_OBJECT) {
      // The value item is copied before its key is changed, so the collection's own item keeps its
      // key.
      argument_item line[2] = {make_address_item(KEY_LABEL, ITEM_TEXT_HANDLE, name.address), *v};
      line[1].key = KEY_VALUE;
      wobmth(list, nullptr, OM_ADD, 2, line);
      argument_item marker[3] = {
          make_text_item(KEY_LABEL, column_text, 6),
          make_address_item(KEY_VALUE, ITEM_TEXT_HANDLE, const_cast<text_handle_data*>(column)),
          make_int_item(KEY_376, 2)};
      wobmth(list, nullptr, OM_ADD, 3, marker);
    }
    if (st_failed(wobmth(iterator, nullptr, OM_NEXT, 0, nullptr))) return;
  }
}

}  // namespace

// Works out which columns to write, then lets the inherited method write the base part, then adds
// the header and the columns. The items are, by position, the stream token, the string table, the
// directory for formats and the target. The last two may be null, but all four must be present.
// Failures are reported as ST_PERSIST_FAILED.
status_t data_persist_yourself(void* object, const method_context* context, std::int32_t id,
                               std::int32_t count, argument_item* items) {
  if (count < 4 || items == nullptr || items[0].address == nullptr || items[1].address == nullptr) {
    host::xobmksb(object, id);
    return ST_PERSIST_FAILED;
  }
  data_block* b = data_of(object, context);
  void* token = items[0].address;
  auto* table = static_cast<string_table_record*>(items[1].address);
  void* directory = items[2].address;
  void* target = items[3].address;
  // Without a target, or when the query fails, the copy counts as not being a document copy, and
  // level columns are left out.
  bool doc_copy = false;
  if (target != nullptr) {
    argument_item query{};
    query.key = KEY_DOC_COPY;
    query.type = ITEM_BOOLEAN;
    doc_copy = !st_failed(get_attribute(target, &query)) && query.boolean.bit != 0;
  }
  // Columns that describe a level are left out of a copy that is not a
  // document copy; the largest row count the columns note goes with it.
  std::int32_t written = b->data.column_count;
  bool left_out = false;
  text_handle level = nullptr;
  if (!doc_copy) {
    level = intern(b->super.string_manager, "___LEVEL___");
    text_handle nobs = intern(b->super.string_manager, "___NOBS___");
    // Collects the maximum over the columns that stay: counts of 10 and 25 give 25. Level columns
    // are passed over before their count is looked at, and 0 means no positive count was found, so
    // no scalar is set.
    double largest = 0;
    for (data_column* c = b->data.first; c != nullptr; c = c->next) {
      if (c->properties == nullptr) continue;
      if (property(c, level, nullptr)) {
        --written;
        left_out = true;
        continue;
      }
      argument_item n{};
      if (property(c, nobs, &n) && n.type == ITEM_DOUBLE && n.real > largest) largest = n.real;
    }
    if (largest != 0) {
      argument_item set[2] = {
          make_address_item(KEY_SCALAR, ITEM_TEXT_HANDLE, const_cast<text_handle_data*>(nobs)), {}};
      set[1].key = KEY_VALUE;
      set[1].type = ITEM_DOUBLE;
      set[1].real = largest;
      if (st_failed(wobmth(object, nullptr, OM_SET_SCALARS, 2, set))) return ST_PERSIST_FAILED;
    }
  }
  // The scalar above is set before this call because the base part is written here, ahead of the
  // column data.
  if (st_failed(wobmth(object, context->parent, OM_PERSIST_YOURSELF, count, items))) return ST_PERSIST_FAILED;
  // The two zeros are the words the restore reads into its spare variable.
  if (st_failed(host::xyswrit(token, "liii", DATA_STREAM_VERSION, written, 0, 0))) return ST_PERSIST_FAILED;
  void* iterator = nullptr;
  status_t st = ST_OK;
  for (data_column* c = b->data.first; c != nullptr && !st_failed(st); c = c->next) {
    // Repeats the test of the counting loop with the same handle, which keeps the columns written
    // in step with the count in the header.
    if (left_out && property(c, level, nullptr)) continue;
    st = persist_column(c, token, directory, table, &iterator);
  }
  // The loop ends on a failure instead of returning, so the iterator shared by the columns is
  // deleted on both outcomes.
  delete_object(iterator);
  return st_failed(st) ? ST_PERSIST_FAILED : ST_OK;
}

// Reads the parts in the order data_persist_yourself wrote them: base part, header, then columns.
// Each column is declared through the normal OM_NEW_COL method, so a restored object is built like
// a new one, and OM_INIT completes it. After a failure the columns already declared remain.
status_t data_restore_yourself(void* object, const method_context* context, std::int32_t id,
                               std::int32_t count, argument_item* items) {
  if (count < 2 || items == nullptr || items[0].address == nullptr || items[1].address == nullptr) {
    host::xobmksb(object, id);
    return ST_RESTORE_FAILED;
  }
  data_block* b = data_of(object, context);
  auto* stream = static_cast<tag_stream*>(items[0].address);
  auto* table = static_cast<string_table_record*>(items[1].address);
  // The inherited method has to consume the base part first, or the version would be read from the
  // wrong place.
  if (st_failed(wobmth(object, context->parent, OM_RESTORE_YOURSELF, count, items))) return ST_RESTORE_FAILED;
  std::uint32_t version = 0, columns = 0, spare = 0;
  if (st_failed(read_u32(stream, &version)) || st_failed(read_u32(stream, &columns)) ||
      st_failed(read_u32(stream, &spare)) || st_failed(read_u32(stream, &spare)))
    return ST_RESTORE_FAILED;
  // A count the stream cannot hold is refused before anything is sized by it.
  if (columns > bytes_left(stream) / MIN_COLUMN_BYTES) return ST_RESTORE_FAILED;
  // An array that is already large enough is used again. A new one is zero-filled, so columns
  // without a slot keep a null entry, and it has at least one element so that a copy without
  // columns does not ask for zero bytes.
  if (b->rows.store_slots == nullptr || b->rows.store_slot_count < static_cast<std::int32_t>(columns)) {
    b->rows.store_slots = static_cast<void**>(kiv::vmalcp_handler(
        pool_of(b), static_cast<std::uint32_t>(sizeof(void*) * std::max<std::uint32_t>(columns, 1)),
        POOL_ZERO_FILL));
    if (b->rows.store_slots == nullptr) {
      host::xobmksb(object, id);
      return ST_RESTORE_FAILED;
    }
    b->rows.store_slot_count = static_cast<std::int32_t>(columns);
  }
  // restore_column expects the column count to equal n after each declaration, so the object must
  // start out without columns.
  for (std::uint32_t n = 1; n <= columns; ++n)
    if (status_t st = restore_column(object, b, stream, table, version, static_cast<std::int32_t>(n));
        st_failed(st))
      return ST_RESTORE_FAILED;
  // Sent after the last column, since columns are declared while the object is still new.
  return st_failed(wobmth(object, nullptr, OM_INIT, 0, nullptr)) ? ST_RESTORE_FAILED : ST_OK;
}

// Hands the formats saved with a persisted copy to docrpf. The object must know its copy number
// and hold a store token; otherwise the call is refused with ST_BAD_ITEM.
status_t data_replay(void* object, const method_context* context, std::int32_t, std::int32_t,
                     argument_item*) {
  data_block* b = data_of(object, context);
  if (b->super.copy_number < 1 || b->super.store_token == nullptr) return ST_BAD_ITEM;
  host::item_information_record info{};
  // The path below starts at the root of the store, so the root token is fetched from the
  // information on the token the object holds.
  if (st_failed(host::xysinfo(b->super.store_token, &info, nullptr, 0, -1, 0, INFO_STORE_TOKEN)))
    return ST_RESTORE_FAILED;
  char path[100];
  // Copy 3 gives _sys_\_data_\_meta_#3\_formats_, 31 characters. Even a ten-digit number makes
  // just 40, well inside the buffer.
  int n = std::snprintf(path, sizeof path, "_sys_\\_data_\\_meta_#%d\\_formats_", b->super.copy_number);
  void* directory = nullptr;
  status_t st =
      host::xysopen(info.root_token, &directory, path, n, nullptr, KIND_DIRECTORY, OPEN_READ_PATH, nullptr);
  if (st_code(st) == st_code(ITEM_NOT_FOUND)) return ST_OK;  // no formats were saved with the copy
  if (st_failed(st)) return ST_RESTORE_FAILED;
  st = docrpf(object, directory, nullptr);
  // The directory is closed before the result of docrpf is judged, so a failed replay does not
  // leave it open. A failed close also fails the replay.
  status_t closed = host::xysclos(directory, 0);
  return st_failed(st) || st_failed(closed) ? ST_RESTORE_FAILED : ST_OK;
}

status_t data_dump(void* object, const method_context* context, std::int32_t, std::int32_t, argument_item*) {
  data_block* b = data_of(object, context);
  host::xpselec(LOG, -1);
  // The status is kept rather than returned at once, so the second xpselec call runs even when the
  // dump stops early.
  status_t st = dump(b);
  host::xpselec(LOG, 0);
  return st;
}

status_t data_print_scalars(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                            argument_item* items) {
  if (count < 1 || items == nullptr || items[0].address == nullptr) return too_few_items(object, id);
  data_block* b = data_of(object, context);
  // The inherited method goes first, so the object's own scalars precede those of the columns. Its
  // status is not used.
  wobmth(object, context->parent, id, count, items);
  void* list = items[0].address;
  void* iterator = nullptr;
  for (data_column* c = b->data.first; c != nullptr; c = c->next) {
    if (c->properties == nullptr) continue;
    argument_item entries = make_int_item(KEY_COUNT, 0);
    // A column with an empty collection, or one that cannot tell its count, is passed over before
    // an iterator is made or moved.
    if (st_failed(get_attribute(c->properties, &entries)) || entries.value <= 0) continue;
    if (iterator == nullptr) {
      argument_item made = make_result_item();
      // One iterator serves all columns: it is made from the first collection with entries and
      // attached to each later one. Failing to make it ends the walk, while a failed attach skips
      // just that column.
      if (st_failed(wobmth(c->properties, nullptr, OM_NEW_ITERATOR, 1, &made)) || made.address == nullptr)
        break;
      iterator = made.address;
    } else {
      argument_item attach = make_address_item(0, ITEM_OBJECT, c->properties);
      if (st_failed(wobmth(iterator, nullptr, OM_ATTACH, 1, &attach))) continue;
    }
    print_properties(list, iterator, c->name, entries.value);
  }
  delete_object(iterator);
  return ST_OK;
}

// Replaces each column's property collection with the one filed under the column's name in the
// caller's object. The inherited method runs first, and if it fails no column is touched.
status_t data_override_scalars(void* object, const method_context* context, std::int32_t id,
                               std::int32_t count, argument_item* items) {
  if (count < 1 || items == nullptr || items[0].address == nullptr) return too_few_items(object, id);
  if (status_t st = wobmth(object, context->parent, id, count, items); st_failed(st)) return st;
  data_block* b = data_of(object, context);
  for (data_column* c = b->data.first; c != nullptr; c = c->next) {
    // Both items have key 0, so OM_FIND tells them apart by position: the name goes in first and
    // the collection comes back in the second.
    argument_item find[2] = {make_address_item(0, ITEM_TEXT_HANDLE, const_cast<text_handle_data*>(c->name)),
                             make_address_item(0, ITEM_OBJECT, nullptr)};
    status_t st = wobmth(items[0].address, nullptr, OM_FIND, 2, find);
    // A name that is not found is a normal outcome and leaves the column without properties. Other
    // errors return before this column's old collection is deleted, but columns handled earlier
    // keep their new state.
    if (st_failed(st) && st_code(st) != st_code(ST_NOT_FOUND)) return st;
    // The collection found belongs to the caller: it is never deleted with
    // the column.
    if (c->properties != nullptr && c->borrowed_properties == 0) delete_object(c->properties);
    c->properties = st_failed(st) ? nullptr : find[1].address;
    c->has_properties = c->properties != nullptr ? 1 : 0;
    // With nothing found the mark is cleared too, so a collection made later by own_properties
    // belongs to the column again.
    c->borrowed_properties = c->properties != nullptr ? 1 : 0;
  }
  return ST_OK;
}

}  // namespace qis
