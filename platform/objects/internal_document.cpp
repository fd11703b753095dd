// The internal document and the table helper of the stand-in host (see
// internal_document.h).
//
// A table is captured from a data object by its column layout and its row
// records (data/columns.h lays the records out): the capture decodes each
// value by the column's storage type into a stored_cell, so the stored
// table needs nothing of the data object once captured. Reading a stored
// table back gives every column a value slot of the reader's own, bound
// as the column's source address; a row is read by writing its values
// into the slots.
#include "platform/objects/internal_document.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "data/columns.h"
#include "host/ids.h"
#include "host/internal_document.h"
#include "host/items.h"
#include "host/object_records.h"
#include "host/status.h"
#include "host/tables.h"
#include "output/directory.h"
#include "output/output_object.h"
#include "output/router.h"
#include "platform/objects/document_where.h"
#include "platform/objects/object_system.h"
#include "runtime/session.h"

namespace platform {

namespace {

// Routines of the output module's table, as the host reaches them.
constexpr unsigned SESSION_BLOCK = 52;  // qisggcb
// Path node flag that new_item sets on the item's own node; the nameless root node goes without
// it.
constexpr std::uint32_t DOC_KEEP_CASE = 0x8;

// The entry is an index into the module's own table, and the caller supplies the signature F,
// which nothing checks against the routine. The answer is null when the module has not registered
// its table, so each caller tests it before calling.
template <typename F>
F* qis_routine(unsigned entry) {
  const registered_table* t = host::current().table(tables::QIS);
  return t == nullptr || t->table == nullptr ? nullptr : reinterpret_cast<F*>(t->table[entry]);
}

constexpr unsigned INTERN = 21;  // qistxt

// A text as a handle of the task's string manager.
const void* intern(const std::string& text) {
  // The length goes along with the bytes, so the text needs no terminator. Without the output
  // module's table the answer is a null handle.
  auto* f = qis_routine<const void*(const char*, std::int32_t)>(INTERN);
  return f == nullptr ? nullptr : f(text.data(), static_cast<std::int32_t>(text.size()));
}

qis::session_control_block* session() {
  auto* f = qis_routine<qis::session_control_block*(void*)>(SESSION_BLOCK);
  return f == nullptr ? nullptr : f(nullptr);
}

// Reads a T by copying its bytes, because a value inside a row record need not be aligned for its
// type and a direct pointer read would then be undefined.
template <typename T>
T load(const std::uint8_t* at) {
  T v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

// Answers the first item with the key, or null when there is none or no item list was given. The
// pointer leads into the caller's array, so overwriting that array changes what it shows.
const argument_item* find(std::int32_t count, const argument_item* items, std::uint16_t key) {
  for (std::int32_t i = 0; items != nullptr && i < count; ++i)
    if (items[i].key == key) return &items[i];
  return nullptr;
}

status_t get_attributes(void* object, std::int32_t count, argument_item* items) {
  auto* h = static_cast<object_header*>(object);
  return call_cell(h->cls->cells[CELL_GET_ATTRIBUTES], object, OM_GET_ATTRIBUTES, count, items);
}

// Accepts null as already deleted, so callers can pass a pointer that was never set or has been
// cleared. The call goes through the object's own class cell, so an overriding delete method runs
// first.
status_t delete_object(void* object) {
  if (object == nullptr) return ST_OK;
  auto* h = static_cast<object_header*>(object);
  return call_cell(h->cls->cells[CELL_DELETE], object, OM_DELETE, 0, nullptr);
}

// The module's part of an object starts at an offset the class records, so the block is found from
// the object's address plus that offset. The object must really be of the data class; nothing here
// checks it.
qis::data_block* data_block_of(void* data) {
  auto* h = static_cast<object_header*>(data);
  return reinterpret_cast<qis::data_block*>(static_cast<char*>(data) + h->cls->module_block_offset);
}

document_state& state() { return host::current().area<document_state>(); }

// Takes the state lock itself. The mutex is not recursive, so a caller must not hold that lock
// already.
void note_call(std::string line) {
  document_state& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.calls.push_back(std::move(line));
}

// ---- capturing a data object's table ----

// The named values of a collection, in its order (types 3, 5, 20 and 66),
// then those of its parent scopes that it does not have itself.
std::vector<stored_property> properties_of(void* collection, int depth = 0) {
  // Collects the collection's own entries first and then calls itself for the parent scope. The
  // depth limit ends a chain of scopes that loops back on itself: depths 0 to 16 are read and a
  // deeper one adds nothing.
  std::vector<stored_property> out;
  if (collection == nullptr || depth > 16) return out;
  argument_item made = make_address_item(0, ITEM_OBJECT, nullptr);
  if (st_failed(send_method(collection, OM_NEW_ITERATOR, 1, &made)) || made.address == nullptr) return out;
  void* it = made.address;
  // The count bounds the walk should an iterator never report its end.
  for (int guard = 0; guard < 100000; ++guard) {
    // The three items are built afresh on each turn because the iterator writes its answers into
    // them, types included.
    argument_item get[3] = {make_int_item(KEY_AT_END, 0), make_address_item(KEY_ENTRY_KEY, ITEM_ADDRESS, nullptr),
                            make_address_item(KEY_ENTRY_VALUE, ITEM_ADDRESS, nullptr)};
    if (st_failed(send_method(it, OM_GET_ATTRIBUTES, 3, get)) || get[0].value != 0) break;
    const argument_item& v = get[2];
    // An entry whose key is not a text handle, or whose value has another type, is passed over,
    // but the iterator still moves on below.
    if (get[1].type == ITEM_TEXT_HANDLE &&
        (v.type == ITEM_INT || v.type == ITEM_DOUBLE || v.type == ITEM_TEXT_HANDLE || v.type == ITEM_TEXT)) {
      stored_property p{get[1].address, v, {}, {}};
      // The value is keyed KEY_VALUE so that read_back can send it straight after the item that
      // names the property.
      p.value.key = KEY_VALUE;
      // Entry 43 gives the characters behind a text handle. When it is missing or fails, name_text
      // stays empty and the property is still kept under its handle.
      if (auto* text_of_handle = qis_routine<status_t(void*, const void*, const char**, std::int32_t*)>(43)) {
        const char* t = nullptr;
        std::int32_t n = 0;
        if (!st_failed(text_of_handle(nullptr, get[1].address, &t, &n)) && t != nullptr && n > 0)
          p.name_text.assign(t, static_cast<std::size_t>(n));
      }
      // A counted text belongs to the collection, so its bytes are copied; a null address gives an
      // empty text.
      if (v.type == ITEM_TEXT) {
        p.text.assign(static_cast<const char*>(v.counted.address), v.counted.address != nullptr ? v.counted.length : 0);
        p.value.counted.address = nullptr;  // pointed at text when used
      }
      out.push_back(std::move(p));
    }
    send_method(it, OM_NEXT, 0, nullptr);
  }
  delete_object(it);
  // The parent scope is itself an entry of the collection. A collection that names itself as
  // parent is skipped here, while longer loops are ended by the depth limit.
  argument_item parent[2] = {make_text_item(0, "^P_S_T^", 7), make_address_item(0, ITEM_OBJECT, nullptr)};
  if (!st_failed(send_method(collection, OM_FIND, 2, parent)) && parent[1].type == ITEM_OBJECT &&
      parent[1].address != nullptr && parent[1].address != collection)
    for (stored_property& p : properties_of(parent[1].address, depth + 1)) {
      // An inner scope hides a property of the same name further out. Names are compared by the
      // first four bytes the handles point at, not by the handles' addresses, and a null handle
      // counts as 0.
      const bool known = std::any_of(out.begin(), out.end(), [&](const stored_property& q) {
        std::uint32_t a = 0, b = 0;
        if (p.name != nullptr) std::memcpy(&a, p.name, 4);
        if (q.name != nullptr) std::memcpy(&b, q.name, 4);
        return a == b;
      });
      if (!known) out.push_back(std::move(p));
    }
  return out;
}

// A capture under way: the data object whose rows are taken and the table
// they go to.
struct capture {
  // Borrowed from the caller and needed until finish_capture, which reads the column properties
  // and scalars from it and then sets it to null.
  void* data = nullptr;
  std::unique_ptr<stored_table> table;
};

// Starts a new table, dropping one still unfinished, and lays out its columns in the order of the
// data object's column list. Cells are later matched to columns by that position alone, so the
// list must not change before finish_capture.
void begin_capture(capture& c, void* data) {
  c.data = data;
  c.table = std::make_unique<stored_table>();
  for (const qis::data_column* col = data_block_of(data)->data.first; col != nullptr; col = col->next) {
    stored_column s;
    s.name = col->name;
    s.label = col->label;
    s.format = col->format;
    const std::int32_t t = col->storage_type;
    // The three text storage types become the single stored type 6; other types keep their number.
    s.type = t == 6 || t == 17 || t == 20 ? 6 : t;
    // A double is stored with length 8 whatever its column declares, since capture_rows widens a
    // shortened one: a column of length 3 becomes one of length 8. A text column may keep a length
    // of 0 or less until finish_capture sets it.
    s.length = s.type == 6 ? col->length : s.type == 5 ? 8 : col->length;
    s.width = col->width;
    s.decimals = col->decimals;
    s.flag = col->best_kind;
    c.table->columns.push_back(std::move(s));
  }
}

// Decodes rows that lie one after another in memory, each taking the record length rounded up to a
// multiple of 4: a record of 13 bytes gives (13 + 3) / 4 * 4 = 16. It may be called many times for
// one capture, and each call appends. Without a begun capture or a first row it does nothing.
void capture_rows(capture& c, const std::uint8_t* first, std::int32_t rows) {
  if (c.table == nullptr || first == nullptr) return;
  const qis::data_block* d = data_block_of(c.data);
  const std::int32_t length = (d->data.record_length + 3) / 4 * 4;
  for (std::int32_t r = 0; r < rows; ++r) {
    // The row number is widened before the multiplication, so the offset of a late row in a large
    // block does not overflow 32 bits.
    const std::uint8_t* row = first + static_cast<std::ptrdiff_t>(r) * length;
    std::vector<stored_cell> cells;
    for (const qis::data_column* col = d->data.first; col != nullptr; col = col->next) {
      stored_cell cell;
      const std::uint8_t* at = row + col->row_offset;
      switch (col->storage_type) {
        case 1: cell.number = *at; break;
        case 2: cell.number = load<std::int16_t>(at); break;
        case 3:
        case 4: cell.number = load<std::int32_t>(at); break;
        case 5: {
          // The high-order bytes of the double, as many as the column's length.
          std::uint8_t bytes[8] = {};
          // With length 3 the bytes land in bytes[5] to bytes[7] and the five below them stay
          // zero, which on a little-endian machine is the double with its low-order bits cut off.
          // The clamp keeps the copy inside the eight bytes.
          const std::int32_t n = std::clamp(col->length, 2, 8);
          std::memcpy(bytes + 8 - n, at, static_cast<std::size_t>(n));
          cell.number = load<double>(bytes);
          break;
        }
        // The pointer itself is kept, not what it points at.
        case 66: cell.handle = load<const void*>(at); break;
        case 6:
        case 17:
        case 20: {
          // The length of a text value stands in the four bytes before it. Zero or less leaves the
          // cell empty.
          const std::int32_t n = load<std::int32_t>(at - 4);
          if (n <= 0) break;
          // A column without a declared length holds a pointer to its text in the row; otherwise
          // the text itself lies there, and the declared length bounds what is read. Trailing
          // blanks and zero bytes are then dropped, and place pads with blanks again when the
          // value is read back.
          if (col->length <= 0) {
            const char* text = load<const char*>(at);
            if (text != nullptr) cell.text.assign(text, static_cast<std::size_t>(n));
          } else {
            cell.text.assign(reinterpret_cast<const char*>(at), static_cast<std::size_t>(std::min(n, col->length)));
          }
          while (!cell.text.empty() && (cell.text.back() == ' ' || cell.text.back() == '\0')) cell.text.pop_back();
          break;
        }
        default: break;
      }
      cells.push_back(std::move(cell));
    }
    c.table->rows.push_back(std::move(cells));
  }
}

// Ends a capture: properties and scalars as they are now, text columns as
// wide as their widest value when declared without a width; the table is
// kept by the host.
stored_table* finish_capture(capture& c) {
  // A null answer means that no capture was begun, or that it was finished already, because the
  // table is moved out below.
  if (c.table == nullptr) return nullptr;
  std::size_t i = 0;
  // Walks the live column list in step with the stored columns, so the data object must still
  // exist here.
  for (const qis::data_column* col = data_block_of(c.data)->data.first; col != nullptr; col = col->next, ++i) {
    stored_column& s = c.table->columns[i];
    s.properties = properties_of(col->properties);
    // With texts of 3 and 7 characters the length becomes 7, and with no rows or only empty texts
    // it becomes 1. It must not stay at 0, because helper_attach refuses a text column without a
    // length.
    if (s.type == 6 && s.length <= 0) {
      std::size_t widest = 1;
      for (const auto& row : c.table->rows) widest = std::max(widest, row[i].text.size());
      s.length = static_cast<std::int32_t>(widest);
    }
  }
  // A data object that does not answer its scalars gives a table without them; the capture still
  // succeeds.
  argument_item get = make_address_item(KEY_SCALAR, ITEM_OBJECT, nullptr);
  if (!st_failed(get_attributes(c.data, 1, &get))) c.table->scalars = properties_of(get.address);
  document_state& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  // From here the host state owns the table. The pointer handed back is the table's own heap
  // address, which does not change when further tables are added.
  s.tables.push_back(std::move(c.table));
  c.data = nullptr;
  return s.tables.back().get();
}

// ---- the table helper ----

struct helper_state {
  // Record source.
  void* data = nullptr;
  // Owned by the host's document state, not by the helper. Null means detached, and OM_NEXT and
  // OM_RESET then answer ST_WRONG_STATE.
  const stored_table* table = nullptr;
  // The index of the row that the next OM_NEXT will read; at the end it equals the number of rows.
  std::int64_t next_row = 0;
  std::vector<std::size_t> listed;  // columns read (0-based); all when empty
  std::vector<std::uint8_t> slots;  // one value slot per column
  std::vector<std::size_t> slot_offset;
  // The columns the slots were laid out for. helper_attach compares them with the data object's
  // present columns to decide whether the slots can stay.
  std::vector<const qis::data_column*> bound;
  // Record sink.
  capture sink;
  // The caller's pointer field, given at OM_HELPER_SETUP, into which OM_HELPER_FINISH writes the
  // finished table.
  void** store_field = nullptr;
};

// Keeps each helper's state outside the object, keyed by its address. The entry has to go when the
// object is deleted, or a later helper at the same address would inherit it.
struct helper_states {
  std::mutex lock;
  std::map<void*, std::unique_ptr<helper_state>> by_object;
};

// Makes the state on first use. The reference stays good after the lock is released because the
// state has its own heap block; the lock covers the map and not the fields of a state.
helper_state& helper_of(void* object) {
  auto& s = host::current().area<helper_states>();
  std::lock_guard<std::mutex> g(s.lock);
  auto& p = s.by_object[object];
  if (p == nullptr) p = std::make_unique<helper_state>();
  return *p;
}

// The empty value of a column's slot: blanks, 0 or the missing value.
void empty_value(const qis::data_column* c, std::uint8_t* slot) {
  // Must not write more than slot_size reserves for the same storage type; the two switches, and
  // the one in place, have to be changed together.
  switch (c->storage_type) {
    case 5: {
      const double missing = host::current().gcb().standard_missing;
      std::memcpy(slot, &missing, 8);
      break;
    }
    case 6:
    case 17:
    case 20: std::memset(slot, ' ', static_cast<std::size_t>(std::max(c->length, 0))); break;
    default: std::memset(slot, 0, c->storage_type == 1 ? 1 : c->storage_type == 2 ? 2 : c->storage_type == 66 ? 8 : 4); break;
  }
}

// A double takes 8 bytes whatever the column's length, because place writes it whole.
std::int32_t slot_size(const qis::data_column* c) {
  switch (c->storage_type) {
    case 1: return 1;
    case 2: return 2;
    case 3:
    case 4: return 4;
    case 5:
    case 66: return 8;
    default: return c->length;
  }
}

// Writes one stored cell in the form its column's storage type has in memory. A text is cut at the
// column's length or filled up with blanks: "abc" in a column of length 5 becomes "abc" and two
// blanks, and nothing of the row before remains.
void place(const qis::data_column* c, const stored_cell& v, std::uint8_t* slot) {
  switch (c->storage_type) {
    case 1: *slot = static_cast<std::uint8_t>(v.number); break;
    case 2: {
      auto n = static_cast<std::int16_t>(v.number);
      std::memcpy(slot, &n, 2);
      break;
    }
    case 3:
    case 4: {
      auto n = static_cast<std::int32_t>(v.number);
      std::memcpy(slot, &n, 4);
      break;
    }
    case 5: std::memcpy(slot, &v.number, 8); break;
    case 66: std::memcpy(slot, &v.handle, sizeof v.handle); break;
    default: {
      const auto width = static_cast<std::size_t>(std::max(c->length, 0));
      std::memset(slot, ' ', width);
      std::memcpy(slot, v.text.data(), std::min(width, v.text.size()));
      break;
    }
  }
}

// Item 0 is the data object, item 2 the stored table, and items from 3 on are options. Attaching
// again also rewinds to the first row and forgets the earlier column list.
status_t helper_attach(void* object, std::int32_t count, argument_item* items) {
  if (count < 3 || items == nullptr) return ST_TOO_FEW_ITEMS;
  void* data = items[0].address;
  // The table pointer comes from outside, so it is looked up among the host's tables before it is
  // cast and read.
  if (data == nullptr || !known_table(host::current(), items[2].address)) return ST_BAD_ITEM;
  const auto* table = static_cast<const stored_table*>(items[2].address);
  helper_state& h = helper_of(object);
  std::vector<const qis::data_column*> columns;
  for (const qis::data_column* c = data_block_of(data)->data.first; c != nullptr; c = c->next) {
    // Such a column's length is also its slot size, so without one there would be no room for a
    // value.
    if (c->storage_type >= 6 && c->storage_type != 66 && c->length <= 0) return ST_BAD_ITEM;
    columns.push_back(c);
  }
  // Columns pair up by position, and helper_next takes a cell for every bound column. The stored
  // table may therefore have more columns than the data object but not fewer.
  if (columns.size() > table->columns.size()) return ST_BAD_ITEM;
  // The slots stay where they are while the helper reads the same data
  // object: callers keep the source addresses of an earlier attach.
  if (h.data != data || h.bound != columns) {
    std::vector<std::size_t> offsets;
    std::size_t size = 0;
    for (const qis::data_column* c : columns) {
      offsets.push_back(size);
      // Each slot is rounded up to a multiple of 8, which keeps numbers and pointers aligned.
      // Sizes 4, 10 and 8 take 8, 16 and 8 bytes, so they start at 0, 8 and 24 and the total is
      // 32.
      size += static_cast<std::size_t>(slot_size(c) + 7) / 8 * 8;
    }
    // The buffer gets its full size before any address is handed out, since growing it later would
    // leave the data object with stale addresses. It has at least 8 bytes, even without columns.
    h.slots.assign(std::max<std::size_t>(size, 8), 0);
    h.slot_offset = offsets;
    h.bound = columns;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      empty_value(columns[i], h.slots.data() + offsets[i]);
      // Column numbers in messages count from 1, while the vectors here count from 0.
      argument_item set[2] = {make_int_item(KEY_COLUMN_NUMBER, static_cast<std::int32_t>(i + 1)),
                              make_address_item(KEY_ADDRESS, ITEM_ADDRESS, h.slots.data() + offsets[i])};
      if (status_t st = send_method(data, OM_SET_COL, 2, set); st_failed(st)) return st;
    }
  }
  h.data = data;
  h.table = table;
  h.next_row = 0;
  h.listed.clear();
  for (std::int32_t i = 3; i < count; ++i) {
    const argument_item& it = items[i];
    // Only a KEY_SORT_SPEC list limits the columns read; a KEY_TMPL_FLAG_2276
    // list names columns the caller wants among all of them.
    if (it.key != KEY_SORT_SPEC || it.type != ITEM_ARRAY_2) continue;
    const auto* numbers = static_cast<const std::int32_t*>(it.counted.address);
    // Numbers outside 1 to the number of columns are ignored, and the others are stored counting
    // from 0.
    for (std::uint16_t k = 0; numbers != nullptr && k < it.counted.length; ++k)
      if (numbers[k] >= 1 && static_cast<std::size_t>(numbers[k]) <= columns.size())
        h.listed.push_back(static_cast<std::size_t>(numbers[k] - 1));
    // A list given empty reads no column.
    if (it.counted.length == 0 || h.listed.empty()) h.listed.push_back(columns.size());
  }
  return ST_OK;
}

// Writes the next row into the slots and then answers the items asked for. Over a table of 3 rows
// the first three calls answer KEY_AT_END 0 and the fourth 1, still with ST_OK; at the end the
// slots keep the last row's values.
status_t helper_next(void* object, std::int32_t count, argument_item* items) {
  helper_state& h = helper_of(object);
  if (h.table == nullptr) return ST_WRONG_STATE;
  const bool at_end = h.next_row >= static_cast<std::int64_t>(h.table->rows.size());
  if (!at_end) {
    const auto& row = h.table->rows[static_cast<std::size_t>(h.next_row++)];
    // An index beyond the bound columns is passed over. helper_attach relies on this: it lists
    // columns.size() to say that no column is read, since an empty list means all of them.
    auto put = [&](std::size_t i) {
      if (i < h.bound.size()) place(h.bound[i], row[i], h.slots.data() + h.slot_offset[i]);
    };
    if (h.listed.empty()) {
      for (std::size_t i = 0; i < h.bound.size(); ++i) put(i);
    } else {
      for (std::size_t i : h.listed) put(i);
    }
  }
  for (std::int32_t i = 0; items != nullptr && i < count; ++i) {
    if (items[i].key == KEY_AT_END) items[i].value = at_end ? 1 : 0;
    // The caller must have room for 8 bytes when the column is numeric, or for the column's slot
    // size otherwise. At the end nothing is written there.
    if (items[i].key == KEY_TEXT_OUT && items[i].address != nullptr && !at_end) {
      // The record: the first column read, a number as a double.
      const std::size_t c = h.listed.empty() ? 0 : h.listed.front();
      if (c < h.bound.size()) {
        // The row counter has already moved on, so the row just read is the one before it.
        const auto& row = h.table->rows[static_cast<std::size_t>(h.next_row - 1)];
        // Numbers come from the stored cell, so even a 2-byte integer is handed over as a double.
        // Other values come from the slot that was filled above, a text with its blanks.
        if (h.bound[c]->storage_type >= 1 && h.bound[c]->storage_type <= 5)
          std::memcpy(items[i].address, &row[c].number, 8);
        else
          std::memcpy(items[i].address, h.slots.data() + h.slot_offset[c], static_cast<std::size_t>(slot_size(h.bound[c])));
      }
    }
  }
  return ST_OK;
}

// Serves both directions of the helper. Reading goes OM_ATTACH, then OM_NEXT until the end, then
// OM_DETACH; storing goes OM_HELPER_SETUP, OM_HELPER_ROWS as often as needed, then
// OM_HELPER_FINISH.
status_t helper_method(void* object, const method_context*, std::int32_t id, std::int32_t count,
                       argument_item* items) {
  switch (id) {
    case OM_ATTACH: return helper_attach(object, count, items);
    case OM_NEXT: return helper_next(object, count, items);
    case OM_RESET: {
      helper_state& h = helper_of(object);
      if (h.table == nullptr) return ST_WRONG_STATE;
      h.next_row = 0;
      return ST_OK;
    }
    case OM_GET_ATTRIBUTES: {
      helper_state& h = helper_of(object);
      for (std::int32_t i = 0; items != nullptr && i < count; ++i)
        if (items[i].key == KEY_RESULT_ROWS) {
          // The number of rows is answered as a double, and as 0 while no table is attached.
          items[i].type = ITEM_DOUBLE;
          items[i].real = h.table == nullptr ? 0.0 : static_cast<double>(h.table->rows.size());
        }
      return ST_OK;
    }
    case OM_DETACH: {
      // The binding goes too: the data object may go once detached, and a
      // later one may take its place at the same address.
      helper_state& h = helper_of(object);
      // With data cleared, the next attach lays out and binds the slots anew, even for an object
      // at the same address.
      h.data = nullptr;
      h.bound.clear();
      h.table = nullptr;
      h.next_row = 0;
      // An unfinished capture is dropped here together with the rows it has taken.
      h.sink = capture{};
      h.store_field = nullptr;
      return ST_OK;
    }
    case OM_HELPER_SETUP: {
      if (count < 3 || items == nullptr) return ST_TOO_FEW_ITEMS;
      // Rows go to a document item only: a sink into an item store (the
      // data objects' spill) is not stood in, and item 2 is then a store
      // token, no field to write.
      if (items[0].address == nullptr || count < 4 || items[3].address == nullptr || items[2].address == nullptr)
        return ST_BAD_ITEM;
      helper_state& h = helper_of(object);
      begin_capture(h.sink, items[0].address);
      h.store_field = static_cast<void**>(items[2].address);
      return ST_OK;
    }
    case OM_HELPER_ROWS: {
      // The reader method: item 0 the first row (null on a closing call),
      // item 1 the number of rows; item 3 answers how many were taken.
      helper_state& h = helper_of(object);
      if (count < 2 || items == nullptr || items[0].address == nullptr) return ST_OK;
      capture_rows(h.sink, static_cast<const std::uint8_t*>(items[0].address), items[1].value);
      if (count >= 4) items[3].value = -1;
      return ST_OK;
    }
    case OM_HELPER_FINISH: {
      helper_state& h = helper_of(object);
      // True before a setup and also after a finish, so one setup yields one table.
      if (h.sink.table == nullptr) return ST_WRONG_STATE;
      stored_table* t = finish_capture(h.sink);
      if (h.store_field != nullptr) *h.store_field = t;
      return ST_OK;
    }
    default: return ST_OK;
  }
}

// The inner block releases the lock before the parent's delete method runs, so that method is not
// called with the map locked.
status_t helper_delete(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                       argument_item* items) {
  {
    auto& s = host::current().area<helper_states>();
    std::lock_guard<std::mutex> g(s.lock);
    s.by_object.erase(object);
  }
  return call_cell(context->parent->cells[CELL_DELETE], object, id, count, items);
}

// ---- document items ----

struct document_record {
  document_item item{};  // first: its address is the record's
  // The item's path points into this buffer, so it must not be resized once new_item has filled
  // it.
  std::vector<std::uint8_t> nodes;  // a nameless root and the item's node, then the name
  std::string name, label;
  std::string path;  // the text form of the item's path
  // Hides the item from find_item and document_table. The record itself stays in the list, so
  // pointers to its item remain usable and record_of still finds it.
  std::int32_t released = 0;
};

// The part of a DOCUMENT destination agent that this module adds to the object. The document and
// the capture under way belong to the agent and go with it; current points at an item that
// document_items owns.
struct document_block {
  void* server;
  std::int32_t id;
  void* document;            // the agent: its document object
  document_item* current;    // the agent: KEY_2399, the item of the last output received
  capture* receiving;        // the agent: the output being received
  void* registration;        // the agent: its reader registration on the received data object
};

document_block* block_of(void* object) {
  auto* h = static_cast<object_header*>(object);
  return reinterpret_cast<document_block*>(static_cast<char*>(object) + h->cls->module_block_offset);
}

// Owns the item records. Each has its own heap block, so the address of an item handed out as a
// reference does not move when records are added.
struct document_items {
  std::mutex lock;
  std::list<std::unique_ptr<document_record>> records;
};

// Makes an item without a stored table; the caller fills in item.store. The state lock and the
// list lock are taken one after the other, not nested, so no lock order has to be kept.
document_record* new_item(const std::string& name) {
  auto r = std::make_unique<document_record>();
  document_state& s = state();
  {
    std::lock_guard<std::mutex> g(s.lock);
    r->item.sequence = s.next_sequence++;
  }
  // An empty name becomes "Table", and a longer one is cut to 32 characters.
  r->name = name.empty() ? std::string("Table") : name.substr(0, 32);
  // Two path nodes: a nameless root and the item, the item's name behind
  // it (path_node::name reads the bytes after the node).
  r->nodes.assign(2 * sizeof(qis::path_node) + r->name.size() + 2, 0);
  // Both nodes and the name share one zeroed buffer. It already has its final size, so the links
  // set between the nodes stay good when the record is moved into the list.
  auto* root = reinterpret_cast<qis::path_node*>(r->nodes.data());
  auto* node = root + 1;
  root->root = root;
  root->child = node;
  root->depth = 1;
  node->parent = root;
  node->root = root;
  node->depth = 2;
  node->kind = 2;
  node->flags = DOC_KEEP_CASE;
  node->number = r->item.sequence;
  node->name_length = static_cast<std::int32_t>(r->name.size());
  std::memcpy(node->name(), r->name.data(), r->name.size());
  r->item.path = node;
  // An item named Means with sequence 5 gets the path "\Means#5" and the member name "T5", which
  // is filled up with blanks below.
  r->path = "\\" + r->name + "#" + std::to_string(r->item.sequence);
  const std::string member = "T" + std::to_string(r->item.sequence);
  r->item.member_length = static_cast<std::int16_t>(member.size());
  std::memset(r->item.member, ' ', sizeof r->item.member);
  std::memcpy(r->item.member, member.data(), member.size());
  auto& items = host::current().area<document_items>();
  std::lock_guard<std::mutex> g(items.lock);
  items.records.push_back(std::move(r));
  return items.records.back().get();
}

// The item a path text or a bare name names (the newest of that name).
document_record* find_item(const std::string& text) {
  // Searches from the newest record back, skips released ones and ignores case. A record matches
  // by its whole path, by its name, or by the last part of a longer path.
  auto& items = host::current().area<document_items>();
  std::lock_guard<std::mutex> g(items.lock);
  auto same = [](const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
  };
  // A path of the results ("\folder\...\name#n") names the newest item of
  // its last name.
  std::string last = text;
  // A path with one level is left whole, so "\Means#5" finds exactly that item. From
  // "\Run\Means#5" the last part is Means, which finds the newest item of that name even when its
  // number is 7.
  if (const std::size_t cut = last.rfind('\\'); cut != std::string::npos && cut > 0) {
    last.erase(0, cut + 1);
    if (const std::size_t hash = last.rfind('#'); hash != std::string::npos) last.resize(hash);
  }
  for (auto it = items.records.rbegin(); it != items.records.rend(); ++it)
    if ((*it)->released == 0 && (same((*it)->path, text) || same((*it)->name, text) || same((*it)->name, last)))
      return it->get();
  return nullptr;
}

// Compares the address with those of the known items instead of casting it, so a pointer that is
// not one of them gives null, which document_method turns into ST_BAD_ITEM.
document_record* record_of(const argument_item& item) {
  auto* i = static_cast<document_item*>(item.address);
  auto& items = host::current().area<document_items>();
  std::lock_guard<std::mutex> g(items.lock);
  for (auto& r : items.records)
    if (&r->item == i) return r.get();
  return nullptr;
}

// A missing item, another type or a null address gives an empty text. The bytes are copied by
// their count and need no terminator.
std::string text_of(const argument_item* i) {
  if (i == nullptr || i->type != ITEM_TEXT || i->counted.address == nullptr) return {};
  return std::string(static_cast<const char*>(i->counted.address), i->counted.length);
}

// ---- the read-back output ----

struct readback_block {
  // The output deletes this data object when it goes, or hands it to the deferred list; the table
  // stays with the host.
  void* data;
  const stored_table* table;
  void* string_manager;
  const void* name;
  const void* label;
};

readback_block* readback_of(void* object) {
  auto* h = static_cast<object_header*>(object);
  return reinterpret_cast<readback_block*>(static_cast<char*>(object) + h->cls->module_block_offset);
}

// Replaces the whole item, its type included, and leaves unknown keys untouched. KEY_OWNER_DATA
// answers the stored table, the pointer that known_table recognises, and KEY_SCALAR answers null
// because read_back puts the scalars on the data object.
status_t readback_get(void* object, const method_context*, std::int32_t, std::int32_t count, argument_item* items) {
  readback_block* b = readback_of(object);
  for (std::int32_t i = 0; items != nullptr && i < count; ++i) {
    argument_item& it = items[i];
    switch (it.key) {
      case KEY_DATA_OBJECT: it = make_address_item(it.key, ITEM_OBJECT, b->data); break;
      case KEY_OWNER_DATA: it = make_address_item(it.key, ITEM_ADDRESS, const_cast<stored_table*>(b->table)); break;
      case KEY_STRING_MANAGER: it = make_address_item(it.key, ITEM_OBJECT, b->string_manager); break;
      case KEY_SCALAR: it = make_address_item(it.key, ITEM_OBJECT, nullptr); break;
      case KEY_NAME: it = make_address_item(it.key, ITEM_TEXT_HANDLE, const_cast<void*>(b->name)); break;
      case KEY_LABEL: it = make_address_item(it.key, ITEM_TEXT_HANDLE, const_cast<void*>(b->label)); break;
      default: break;
    }
  }
  return ST_OK;
}

// The data object goes with the read-back output, unless a reader still
// reads it (a final output's destinations may, after its source is gone):
// then it goes when the document does.
status_t readback_delete(void* object, const method_context* context, std::int32_t, std::int32_t, argument_item*) {
  readback_block* b = readback_of(object);
  void* data = b->data;
  b->data = nullptr;
  if (data != nullptr) {
    // A data object without readers can go at once; one still being read is queued for
    // document_delete.
    if (data_block_of(data)->rows.first_reader == nullptr) {
      delete_object(data);
    } else {
      document_state& s = state();
      std::lock_guard<std::mutex> g(s.lock);
      s.deferred.push_back(data);
    }
  }
  return call_cell(context->parent->cells[CELL_DELETE], object, OM_DELETE, 0, nullptr);
}

// The document's end: the data objects whose deletion waited.
status_t document_delete(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                         argument_item* items) {
  // The list is swapped out under the lock and worked off without it, because deleting a data
  // object runs other methods, which may need the same lock.
  std::vector<void*> deferred;
  {
    document_state& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    deferred.swap(s.deferred);
  }
  for (void* data : deferred) delete_object(data);
  return call_cell(context->parent->cells[CELL_DELETE], object, id, count, items);
}

// Points the item at the stored text at the moment of use. A pointer kept earlier could dangle,
// because moving a short string moves its characters too. The property must outlive the call the
// item is sent with.
argument_item property_item(const stored_property& p) {
  argument_item v = p.value;
  if (v.type == ITEM_TEXT) v.counted.address = p.text.data();
  return v;
}

// The data object and read-back output of a stored table.
status_t read_back(const document_record& r, host_pool* pool, void* string_manager, void** data_out,
                   void** output_out) {
  // Builds the data object in steps: the instance, its columns, its scalars, OM_INIT, and last the
  // output that refers to it. The rows are not copied here; a table helper attached to both reads
  // them from the stored table.
  qis::session_control_block* s = session();
  if (s == nullptr || s->root == nullptr) return ST_WRONG_STATE;
  const auto* table = static_cast<const stored_table*>(r.item.store);
  // The data object has a pool of its own: it may outlive the read-back
  // output (see readback_delete) and the caller's pool.
  argument_item make[5] = {make_text_item(KEY_FAMILY, "qis", 3), make_text_item(KEY_CLASS, "data", 4),
                           make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr),
                           make_int_item(KEY_ATTRIBUTES_FOLLOW, -1),
                           make_address_item(KEY_NAME, ITEM_TEXT_HANDLE, const_cast<void*>(intern(r.name)))};
  status_t st = send_method(s->root, OM_NEW_INSTANCE, 5, make);
  if (st_failed(st)) return st;
  void* data = make[2].address;
  // Deletes the half-built data object and passes on the status that stopped the work, not that of
  // the deletion.
  auto fail = [&](status_t failed) {
    delete_object(data);
    return failed;
  };
  for (const stored_column& c : table->columns) {
    std::vector<argument_item> col = {make_address_item(KEY_NAME, ITEM_TEXT_HANDLE, const_cast<void*>(c.name)),
                                      make_int_item(KEY_TYPE, c.type), make_int_item(KEY_LENGTH, c.length)};
    if (c.label != nullptr) col.push_back(make_address_item(KEY_LABEL, ITEM_TEXT_HANDLE, const_cast<void*>(c.label)));
    if (c.format != nullptr) col.push_back(make_address_item(KEY_FORMAT, ITEM_TEXT_HANDLE, const_cast<void*>(c.format)));
    // A negative width or number of decimals is left out of the message instead of being sent.
    if (c.width >= 0) col.push_back(make_int_item(KEY_WIDTH, c.width));
    if (c.decimals >= 0) col.push_back(make_int_item(KEY_DECIMALS, c.decimals));
    // Each property takes two items in a row, its name under KEY_SCALAR and its value under
    // KEY_VALUE, so the order must be kept.
    for (const stored_property& p : c.properties) {
      col.push_back(make_address_item(KEY_SCALAR, ITEM_TEXT_HANDLE, const_cast<void*>(p.name)));
      col.push_back(property_item(p));
    }
    if (st = send_method(data, OM_NEW_COL, static_cast<std::int32_t>(col.size()), col.data()); st_failed(st))
      return fail(st);
  }
  for (const stored_property& p : table->scalars) {
    argument_item set[2] = {make_address_item(KEY_SCALAR, ITEM_TEXT_HANDLE, const_cast<void*>(p.name)), property_item(p)};
    if (st = send_method(data, OM_SET_SCALARS, 2, set); st_failed(st)) return fail(st);
  }
  if (st = send_method(data, OM_INIT, 0, nullptr); st_failed(st)) return fail(st);
  class_record* c = find_class(host::current(), "DOCUMENT", "TABLE");
  argument_item made[2] = {make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr),
                           make_address_item(KEY_POOL, ITEM_ADDRESS, pool)};
  // The pool item is counted only when the caller gave a pool.
  if (st = call_cell(c->cells[CELL_NEW], c, OM_NEW, pool != nullptr ? 2 : 1, made); st_failed(st)) return fail(st);
  readback_block* b = readback_of(made[0].address);
  b->data = data;
  b->table = table;
  b->string_manager = string_manager;
  b->name = intern(r.name);
  b->label = r.label.empty() ? nullptr : intern(r.label);
  *data_out = data;
  *output_out = made[0].address;
  return ST_OK;
}

// ---- the document object ----

status_t document_method(void* object, const method_context*, std::int32_t id, std::int32_t count,
                         argument_item* items) {
  (void)object;
  // Answered before the check for a first item, so asking for attributes with an empty list
  // succeeds. The other messages need item 0.
  if (id == OM_GET_ATTRIBUTES) {
    for (std::int32_t i = 0; items != nullptr && i < count; ++i)
      if (items[i].key == KEY_NAME) items[i] = make_text_item(KEY_NAME, "KIVEDOC", 7);
    return ST_OK;
  }
  if (count < 1 || items == nullptr) return ST_TOO_FEW_ITEMS;
  switch (id) {
    // The new item has no stored table yet, so OM_IDOC_NEW_TABLE answers ST_NOT_FOUND for it until
    // its store is set.
    case OM_IDOC_2518: {
      const std::string name = count >= 2 ? text_of(&items[1]) : std::string();
      document_record* r = new_item(name);
      note_call("2518 " + r->path);
      items[0] = make_address_item(0, ITEM_REFERENCE, &r->item);
      return ST_OK;
    }
    case OM_IDOC_780:
    case OM_IDOC_2427:
    case OM_IDOC_2424:
    case OM_IDOC_2517:
    case OM_IDOC_2519: {
      document_record* r = record_of(items[0]);
      if (r == nullptr) return ST_BAD_ITEM;
      if (id == OM_IDOC_780) r->label = text_of(find(count, items, KEY_LABEL));
      // The presence of KEY_2425 counts, not its value. It adds a plus sign to the noted call, and
      // with OM_IDOC_2424 it keeps the item from being released.
      const bool finished = find(count, items, KEY_2425) != nullptr;
      note_call(std::to_string(id) + (finished ? "+ " : " ") + r->path);
      if (id == OM_IDOC_2519) {
        // The item lets go of its table, but the table stays in the host's list, so a reader still
        // attached to it keeps valid rows.
        r->item.store = nullptr;
        r->released = 1;
      }
      if (id == OM_IDOC_2424 && !finished) r->released = 1;
      return ST_OK;
    }
    case OM_IDOC_WHERE: {
      // The item's rows that the document's WHERE clause rejects leave it
      // (document_where.cpp).
      document_record* r = record_of(items[0]);
      const argument_item* data_set = find(count, items, KEY_OPEN_DATA_SET);
      if (r == nullptr || data_set == nullptr) return ST_BAD_ITEM;
      note_call("where " + r->path);
      return apply_document_where(host::current(), &r->item, data_set->address);
    }
    case OM_IDOC_NEW_TABLE: {
      if (count < 2) return ST_TOO_FEW_ITEMS;
      const std::string text = text_of(find(count, items, KEY_DOC_NAME));
      note_call("new_table " + text);
      const argument_item* pool = find(count, items, KEY_2561);
      const argument_item* sm = find(count, items, KEY_STRING_MANAGER);
      document_record* r = find_item(text);
      // An item without a stored table is answered like a name that does not exist.
      if (r == nullptr || r->item.store == nullptr) return ST_NOT_FOUND;
      void *data = nullptr, *output = nullptr;
      status_t st = read_back(*r, pool != nullptr ? static_cast<host_pool*>(pool->address) : nullptr,
                              sm != nullptr ? sm->address : nullptr, &data, &output);
      if (st_failed(st)) return st;
      // The first two items are overwritten only now, because pool and sm point into the same
      // array and had to be read first.
      items[0] = make_address_item(0, ITEM_REFERENCE, &r->item);
      items[1] = make_address_item(0, ITEM_OBJECT, output);
      return ST_OK;
    }
    default: return ST_OK;
  }
}

// ---- the DOCUMENT destination agent ----

status_t agent_new(void* object, const method_context* context, std::int32_t, std::int32_t count,
                   argument_item* items) {
  // The parent makes the object and answers it in item 0; the agent's block can be filled only
  // after that.
  status_t st = call_cell(context->parent->cells[CELL_NEW], object, OM_NEW, count, items);
  if (st_failed(st)) return st;
  void* made = items[0].address;
  document_block* b = block_of(made);
  class_record* c = find_class(host::current(), "DOCUMENT", "DOCUMENT");
  argument_item doc = make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr);
  if (st = call_cell(c->cells[CELL_NEW], c, OM_NEW, 1, &doc); st_failed(st)) return st;
  b->document = doc.address;
  qis::session_control_block* s = session();
  b->server = s != nullptr ? s->server : nullptr;
  // Without a server the agent is still usable, just not connected as a destination.
  if (b->server == nullptr) return ST_OK;
  argument_item connect[4] = {make_address_item(0, ITEM_OBJECT, made), {}, {}, {}};
  st = send_method(b->server, OM_CONNECT_DEST, 4, connect);
  // The server answers the destination's number in item 1; OM_QIA_458 gives it back when
  // disconnecting.
  b->id = connect[1].value;
  return st;
}

// Ends a capture without keeping its rows. Calling it with none under way does no harm, since
// deleting null does nothing.
void drop_receiving(document_block* b) {
  delete b->receiving;
  b->receiving = nullptr;
}

status_t agent_delete(void* object, const method_context* context, std::int32_t, std::int32_t count,
                      argument_item* items) {
  // The agent's own parts go first, because the parent's delete method ends the object that holds
  // the block.
  document_block* b = block_of(object);
  drop_receiving(b);
  delete_object(b->document);
  b->document = nullptr;
  return call_cell(context->parent->cells[CELL_DELETE], object, OM_DELETE, count, items);
}

// KEY_2399 answers the item of the last output that ended; an output still being received does not
// show yet.
status_t agent_get(void* object, const method_context*, std::int32_t, std::int32_t count, argument_item* items) {
  document_block* b = block_of(object);
  for (std::int32_t i = 0; items != nullptr && i < count; ++i) {
    if (items[i].key == KEY_INTERNAL_DOCUMENT) items[i] = make_address_item(items[i].key, ITEM_OBJECT, b->document);
    if (items[i].key == KEY_2399) items[i] = make_address_item(items[i].key, ITEM_REFERENCE, b->current);
  }
  return ST_OK;
}

// The agent takes every output it is sent into the document: the rows it
// is offered become the stored table of a new item, which becomes the
// current item (KEY_2399) when the output ends.
status_t agent_rows(void* object, const method_context*, std::int32_t, std::int32_t count, argument_item* items) {
  // Called by the data object as the reader method that OM_ADD_OUTPUT registers. A call without
  // rows, or with no output under way, is accepted and ignored.
  document_block* b = block_of(object);
  if (b->receiving == nullptr || count < 2 || items == nullptr || items[0].address == nullptr) return ST_OK;
  capture_rows(*b->receiving, static_cast<const std::uint8_t*>(items[0].address), items[1].value);
  if (count >= 4) items[3].value = -1;
  return ST_OK;
}

status_t agent_event(void* object, const method_context*, std::int32_t id, std::int32_t count,
                     argument_item* items) {
  document_block* b = block_of(object);
  // Worked out for every message, though item 0 is an output descriptor only for some:
  // OM_PRESENTATION sends a selection list there. Only the output cases may read through d.
  const auto* d = count >= 1 && items != nullptr ? static_cast<const qis::output_descriptor*>(items[0].address)
                                                 : nullptr;
  switch (id) {
    case OM_PRESENTATION: {
      auto* list = count >= 1 ? static_cast<qis::selection_list*>(items[0].address) : nullptr;
      if (list != nullptr && list->first == nullptr && list->exclude == 0) list->empty_answer = 1;
      return ST_OK;
    }
    case OM_ADD_OUTPUT: {
      if (d == nullptr || d->data_object == nullptr) return ST_OK;
      // An output that never ended is dropped when the next one begins.
      drop_receiving(b);
      b->receiving = new capture;
      // The columns are laid out before the agent registers as a reader, so the first rows offered
      // find a table to go to.
      begin_capture(*b->receiving, d->data_object);
      argument_item reg[3] = {make_address_item(0, ITEM_ADDRESS, nullptr), make_address_item(KEY_READER, ITEM_OBJECT, object),
                              make_int_item(KEY_READER_METHOD, OM_PUT)};
      // If the registration fails no rows will come, so the capture is dropped and OM_END_OUTPUT
      // then finds nothing to do.
      if (st_failed(send_method(d->data_object, OM_INIT_TRANSFER, 3, reg)))
        drop_receiving(b);
      else
        b->registration = reg[0].address;
      return ST_OK;
    }
    case OM_END_OUTPUT: {
      if (d == nullptr || b->receiving == nullptr) return ST_OK;
      // Taken before the agent leaves the data object, which may go with
      // its last reader.
      void* data = b->receiving->data;
      // finish_capture sets the capture's data pointer to null and still reads the data object's
      // columns and scalars. The pointer is therefore saved before it, and the registration is
      // ended after it.
      stored_table* t = finish_capture(*b->receiving);
      argument_item drop = make_address_item(0, ITEM_ADDRESS, b->registration);
      send_method(data, OM_TERM_TRANSFER, 1, &drop);
      b->registration = nullptr;
      std::string name;
      {
        // This t is the name's text and hides the stored table t only inside the block. A name
        // that cannot be resolved stays empty, and new_item then uses "Table".
        const char* t = nullptr;
        std::int32_t n = 0;
        auto* f = qis_routine<status_t(void*, const void*, const char**, std::int32_t*)>(43);
        if (f != nullptr && d->name != nullptr && !st_failed(f(d->string_manager, d->name, &t, &n)) && t != nullptr)
          name.assign(t, static_cast<std::size_t>(n));
      }
      drop_receiving(b);
      document_record* r = new_item(name);
      r->item.store = t;
      b->current = &r->item;
      note_call("received " + r->path);
      return ST_OK;
    }
    case OM_QIA_458: {
      drop_receiving(b);
      if (b->server != nullptr) {
        argument_item leave = make_int_item(0, b->id);
        send_method(b->server, OM_DISCONNECT_DEST, 1, &leave);
      }
      // The agent deletes itself here, so neither object nor b may be touched after the call.
      auto* h = static_cast<object_header*>(object);
      return call_cell(h->cls->cells[CELL_DELETE], object, OM_DELETE, 0, nullptr);
    }
    default: return ST_OK;
  }
}

}  // namespace

document_state& documents_of(host& h) { return h.area<document_state>(); }

// Compares addresses without reading through the pointer, so it can be asked about a pointer of
// unknown origin. Null is not a known table.
bool known_table(host& h, const void* owner_data) {
  if (owner_data == nullptr) return false;
  document_state& s = h.area<document_state>();
  std::lock_guard<std::mutex> g(s.lock);
  for (const auto& t : s.tables)
    if (t.get() == owner_data) return true;
  return false;
}

void install_internal_document(host& h) {
  // A block of 8 bytes is enough because the helper's working state lives in helper_states, not in
  // the object.
  define_host_class(h, "QIS", "Table_helper", 8,
                    {{OM_DELETE, &helper_delete},
                     {OM_ATTACH, &helper_method},
                     {OM_NEXT, &helper_method},
                     {OM_RESET, &helper_method},
                     {OM_DETACH, &helper_method},
                     {OM_GET_ATTRIBUTES, &helper_method},
                     {OM_HELPER_SETUP, &helper_method},
                     {OM_HELPER_ROWS, &helper_method},
                     {OM_HELPER_FINISH, &helper_method}});
  // Messages missing from this list do not reach document_method, so a new case in its switch also
  // needs an entry here.
  define_host_class(h, "DOCUMENT", "DOCUMENT", 8,
                    {{OM_DELETE, &document_delete},
                     {OM_GET_ATTRIBUTES, &document_method},
                     {OM_IDOC_2518, &document_method},
                     {OM_IDOC_780, &document_method},
                     {OM_IDOC_2427, &document_method},
                     {OM_IDOC_2424, &document_method},
                     {OM_IDOC_2517, &document_method},
                     {OM_IDOC_2519, &document_method},
                     {OM_IDOC_NEW_TABLE, &document_method},
                     {OM_IDOC_WHERE, &document_method}});
  define_host_class(h, "DOCUMENT", "TABLE", sizeof(readback_block),
                    {{OM_GET_ATTRIBUTES, &readback_get}, {OM_DELETE, &readback_delete}});
  std::vector<host_method> agent = {{OM_NEW, &agent_new},
                                    {OM_DELETE, &agent_delete},
                                    {OM_GET_ATTRIBUTES, &agent_get},
                                    {OM_PUT, &agent_rows}};
  // These messages share one handler, which answers ST_OK to those it has no case for, such as
  // OM_TITLES and OM_PAGE.
  for (std::int32_t id : {OM_PRESENTATION, OM_INIT, OM_TERM, OM_NODE_ADDED, OM_NODE_CLOSED, OM_TITLES, OM_PAGE,
                          OM_ADD_OUTPUT, OM_END_OUTPUT, OM_BYGROUP, OM_END_RUN, OM_QIA_458, OM_QIA_493, OM_SEL,
                          OM_PRINT_NAME, OM_DATASET, OM_NOTE})
    agent.push_back({id, &agent_event});
  define_host_class(h, "DOCUMENT", "QIA", sizeof(document_block), agent);
}

// Answers null for an unknown number, for a released item and for an item whose store is not set.
// The table stays the host's; the caller must not delete it.
const stored_table* document_table(host& h, std::int32_t sequence) {
  auto& items = h.area<document_items>();
  std::lock_guard<std::mutex> g(items.lock);
  for (auto& r : items.records)
    if (r->released == 0 && r->item.sequence == sequence) return static_cast<const stored_table*>(r->item.store);
  return nullptr;
}

}  // namespace platform
