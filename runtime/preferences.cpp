/*
 * Turns preference values kept in the registry into item arrays, one per destination entry, and
 * gives word-list and boolean access to single registry values. Value names, boolean words and
 * level words are message texts of set 580, so they are fetched at run time. make_preference_table
 * gives a session its rows with the names filled in, and qispref needs that table in the session
 * block, since a null table matches no value. qispref walks the keys depth first through visit,
 * which hands the values to apply_value so that deeper keys set their items first. Other routines
 * look up encoding names and open the results key before a result is shown.
 */
#include "runtime/preferences.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "host/ids.h"
#include "host/library_info.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/registry.h"
#include "host/status.h"
#include "host/supervisor_messages.h"
#include "host/supervisor_options.h"
#include "runtime/session.h"
#include "runtime/support/text.h"
#include "runtime/translation_tables.h"

namespace qis {

// The columns are selection bit, message number, item keyword, text and its length. The text stays
// null here because make_preference_table fills it in a pool copy. A new row needs its bit in
// TEXT_PREFERENCES or NUMBER_PREFERENCES: with neither, apply_value drops numbers and takes text
// for a boolean word.
const pref_row pref_lookup[PREFERENCE_ROWS] = {
    {0x80000, 622, 2608, nullptr, 0},    {0x100000, 623, 2611, nullptr, 0},
    {0x8, 624, 1870, nullptr, 0},        {0x10, 626, 527, nullptr, 0},
    {0x2, 627, 380, nullptr, 0},         {0x4, 628, 1879, nullptr, 0},
    {0x40, 629, 897, nullptr, 0},        {0x80, 630, 2578, nullptr, 0},
    {0x100, 631, 1877, nullptr, 0},      {0x200, 632, 1878, nullptr, 0},
    {0x400, 633, 554, nullptr, 0},       {0x800, 634, 1792, nullptr, 0},
    {0x2000, 635, 2507, nullptr, 0},     {0x4000, 636, 3035, nullptr, 0},
    {0x8000, 637, 2803, nullptr, 0},     {0x10000, 638, 2280, nullptr, 0},
    {0x20, 639, 627, nullptr, 0},        {0x20000, 640, 295, nullptr, 0},
    {0x40000, 641, 2528, nullptr, 0},    {0x200000, 644, 305, nullptr, 0},
    {0x400000, 645, 306, nullptr, 0},    {0x800000, 646, 2621, nullptr, 0},
    {0x1000000, 647, 2622, nullptr, 0},  {0x2000000, 648, 2263, nullptr, 0},
    {0x8000000, 679, 2020, nullptr, 0},  {0x10000000, 680, 898, nullptr, 0},
    {0x20000000, 668, 3425, nullptr, 0}, {0x4000000, 658, 3351, nullptr, 0},
    {0x40000000, 684, 3488, nullptr, 0}};

namespace {

constexpr std::int32_t SET = 580;
// Bits of the rows whose text is handled by the keyword switch in apply_value; for other rows text
// must be a boolean word. Row bits 0x4, 0x20 and 0x20000000 are in NUMBER_PREFERENCES as well, so
// those rows take either type.
constexpr std::uint32_t TEXT_PREFERENCES = 0x79F813FE;
// Bits of the rows that accept a number; a number found for another row is skipped without a
// message.
constexpr std::uint32_t NUMBER_PREFERENCES = 0x2607EC25;
// Set by visit in the selection it hands down below a key whose name was asked for. No row uses
// bit 31, so the flag can travel with the preference bits without selecting a preference.
constexpr std::uint32_t NAMED_SUBTREE = 0x80000000;
// Boolean words: the index modulo 2 is the value.
constexpr std::int32_t BOOLEAN_WORDS[] = {656, 657, 664, 663};
constexpr std::int32_t MSG_NOT_IN_LIST = 659, MSG_UNKNOWN_NAME = 683, MSG_NOT_POSITIVE = 706;
constexpr std::int32_t MSG_USE_WORK_LIBRARY = 625, MSG_NAME_DESTINATION = 642, MSG_SHOW_IN_BROWSER = 278;
constexpr std::uint16_t KW_LIBRARY_PATH = 1870, KW_ENCODING = 2578, KW_BOOLEAN_OR_TEXT = 1879,
                        KW_THREE_WAY = 3425, KW_SEPARATOR = 3488, KW_DETAIL = 627, KW_DETAIL_OPEN = 3413,
                        KW_POSITIVE = 2280, KW_TRANSLATION_TABLE = 898;

// A message that cannot be fetched gives an empty string, not an error. The reported length is
// clamped to 0 through 256, the size of the buffer, and the string is built from it rather than
// from a terminator.
std::string word(std::int32_t number) {
  char buffer[256];
  std::int32_t n = 0;
  if (st_failed(host::xpmstr(SET, number, buffer, sizeof buffer, &n))) return {};
  return std::string(buffer, static_cast<std::size_t>(n < 0 ? 0 : n > 256 ? 256 : n));
}

std::string joined(const std::int32_t* messages, std::int32_t count) {
  std::string s;
  for (std::int32_t i = 0; i < count; ++i) s += (i > 0 ? ", " : "") + word(messages[i]);
  return s;
}

// Index of text among the words (case-blind, blank-padded), or -1.
std::int32_t find_word(const char* text, std::int32_t length, const std::int32_t* messages,
                       std::int32_t count) {
  // The first match wins, and callers compute with its position: index 3 of BOOLEAN_WORDS gives 3
  // % 2 = 1.
  for (std::int32_t i = 0; i < count; ++i) {
    std::string w = word(messages[i]);
    if (kiv::wzstcmn(text, length, w.data(), static_cast<std::int32_t>(w.size())) == 0) return i;
  }
  return -1;
}

// The key's parent path and name.
void key_names(void* owner, registry_key* key, std::string* parent, std::string* name) {
  // The information block holds the name at byte 4 and the parent path at byte 260, each read up
  // to its terminator. When the call fails both outputs keep what they held.
  std::vector<char> info(520);
  std::int32_t size = static_cast<std::int32_t>(info.size());
  if (st_failed(host::xaainfo(owner, key, nullptr, nullptr, 1, info.data(), &size, 0))) return;
  *name = std::string(info.data() + 4);
  *parent = std::string(info.data() + 260);
}

// Message 659: the value's path and the words allowed.
void report_not_in_list(void* owner, registry_key* key, const char* name, std::int32_t length,
                        const std::string& words) {
  std::string parent, key_name;
  key_names(owner, key, &parent, &key_name);
  // Without a parent the backslash is left out too, so the path shown starts with the key's own
  // name.
  const std::string separator = parent.empty() ? "" : "\\";
  const message_value values[6] = {{parent.data(), static_cast<std::int32_t>(parent.size())},
                                   {separator.data(), static_cast<std::int32_t>(separator.size())},
                                   {key_name.data(), static_cast<std::int32_t>(key_name.size())},
                                   {"\\", 1},
                                   {name, length},
                                   {words.data(), static_cast<std::int32_t>(words.size())}};
  host::xpmlogv(SET, MSG_NOT_IN_LIST, values, 6);
}

}  // namespace

// The caller owns the table and returns it through release_preference_table with the same pool. A
// null result means memory ran out, and whatever had been allocated is already released.
pref_row* make_preference_table(host_pool* pool) {
  auto* table = static_cast<pref_row*>(pool->allocate(pool, sizeof pref_lookup, POOL_ZERO_FILL));
  if (table == nullptr) return nullptr;
  std::memcpy(table, pref_lookup, sizeof pref_lookup);
  for (pref_row& r : std::span<pref_row>(table, PREFERENCE_ROWS)) {
    std::string w = word(r.message);
    // A name that could not be fetched leaves the text null; find_preference passes over such a
    // row, so its preference cannot be matched.
    if (w.empty()) continue;
    auto* copy = static_cast<char*>(pool->allocate(pool, static_cast<std::uint32_t>(w.size()), 0));
    if (copy == nullptr) {
      // Rows not reached yet still have the null text copied from pref_lookup, so this releases
      // just the copies made so far.
      release_preference_table(pool, table);
      return nullptr;
    }
    std::memcpy(copy, w.data(), w.size());
    r.text = copy;
    r.length = static_cast<std::int32_t>(w.size());
  }
  return table;
}

// A text goes back with the size it was allocated with, so a row's length must not change while
// the table lives.
void release_preference_table(host_pool* pool, pref_row* table) {
  if (table == nullptr) return;
  for (std::int32_t i = 0; i < PREFERENCE_ROWS; ++i)
    if (table[i].text != nullptr)
      pool->release(pool, const_cast<char*>(table[i].text), static_cast<std::uint32_t>(table[i].length), 0);
  pool->release(pool, table, sizeof pref_lookup, 0);
}

extern "C" {

// Reads a text value and finds its place among the allowed words. *buffer_length is the room on
// entry and the text's length on success. A text outside the list is logged but still answers
// ST_OK, with *index at -1, so a caller that cares must test the index.
status_t qisqnm(void* owner, registry_key* key, const char* name, std::int32_t length,
                const std::int32_t* messages, std::int32_t count, char* buffer, std::int32_t* buffer_length,
                std::int32_t* index) {
  if (index != nullptr) *index = -1;
  if (buffer == nullptr || buffer_length == nullptr || *buffer_length < 0) return ST_BAD_ARGUMENT;
  std::int32_t room = *buffer_length;
  std::memset(buffer, ' ', static_cast<std::size_t>(room));
  std::int32_t type = 0, n = room;
  status_t st = host::xaaqval(owner, key, name, length, &type, buffer, &n, 32, nullptr);
  if (st_failed(st)) return st;
  if (type != REG_TEXT) return ST_BAD_ITEM;
  *buffer_length = n;
  std::int32_t found = find_word(buffer, n, messages, count);
  if (index != nullptr) *index = found;
  if (found < 0) report_not_in_list(owner, key, name, length, joined(messages, count));
  return ST_OK;
}

// The text is checked against the words when both a list and an index pointer are given; otherwise
// it is written as it is. A text outside the list is logged, answers ST_BAD_ARGUMENT and leaves
// the registry value unchanged.
status_t qissnm(void* owner, registry_key* key, const char* name, std::int32_t length,
                const std::int32_t* messages, std::int32_t count, const char* text, std::int32_t text_length,
                std::int32_t* index) {
  if (text == nullptr || text_length < 0) return ST_BAD_ARGUMENT;
  if (messages != nullptr && count > 0 && index != nullptr) {
    *index = find_word(text, text_length, messages, count);
    if (*index < 0) {
      report_not_in_list(owner, key, name, length, joined(messages, count));
      return ST_BAD_ARGUMENT;
    }
  }
  return host::xaasval(owner, key, name, length, REG_TEXT, text, text_length, 0);
}

// The first query passes no buffer and serves to learn the type, which is why ST_REG_VALUE_EXISTS
// is the answer it needs. Any other code goes back with *result untouched, so callers can preset a
// default, as qisvhtml and visit do.
status_t qisqbl(void* owner, registry_key* key, const char* name, std::int32_t length, std::int32_t* result) {
  std::int32_t type = 0;
  status_t st = host::xaaqval(owner, key, name, length, &type, nullptr, nullptr, 32, nullptr);
  if (st_code(st) != st_code(ST_REG_VALUE_EXISTS)) return st;
  if (type == REG_NUMBER) {
    std::int32_t value = 0, n = 4;
    st = host::xaaqval(owner, key, name, length, &type, &value, &n, 32, nullptr);
    // The number is handed on as stored, not reduced to 0 or 1.
    if (!st_failed(st) && result != nullptr) *result = value;
    return st;
  }
  if (type != REG_TEXT) return st;
  char buffer[256];
  std::int32_t n = sizeof buffer, index = -1;
  st = qisqnm(owner, key, name, length, BOOLEAN_WORDS, 4, buffer, &n, &index);
  // Text outside the four words gives -1, which is neither true nor false.
  if (!st_failed(st) && result != nullptr) *result = index < 0 ? -1 : index % 2;
  return st;
}

// Keeps the type of an existing value: text is replaced by a boolean word, a number by the number
// given. A missing value is created as text, and a value of another type is left alone with ST_OK.
status_t qissbl(void* owner, registry_key* key, const char* name, std::int32_t length, std::int32_t value) {
  std::int32_t type = 0;
  status_t st = host::xaaqval(owner, key, name, length, &type, nullptr, nullptr, 32, nullptr);
  bool exists = st_code(st) == st_code(ST_REG_VALUE_EXISTS);
  if (!exists && st_code(st) != st_code(ST_REG_NO_VALUE)) return st;
  if (!exists || type == REG_TEXT) {
    std::string w = word(value != 0 ? 657 : 656);
    return host::xaasval(owner, key, name, length, REG_TEXT, w.data(), static_cast<std::int32_t>(w.size()),
                         0);
  }
  // The number itself travels in the data argument, cast to a pointer; it is not the address of a
  // variable.
  if (type == REG_NUMBER)
    return host::xaasval(owner, key, name, length, REG_NUMBER,
                         reinterpret_cast<const void*>(static_cast<std::intptr_t>(value)), 4, 0);
  return ST_OK;
}

// Finds an encoding by name, or the session's own when no name is given, and copies out the name
// wztxcnm has for it. An unknown name or a missing session encoding answers ST_OK with *length_out
// at 0, so the length tells whether there is a name. The buffer must hold ENCODING_NAME_BYTES, as
// no size is passed in.
status_t qisnlse(void*, const char* name, std::int32_t name_length, char* buffer, std::int32_t* length_out) {
  if (buffer == nullptr || length_out == nullptr) return ST_BAD_ARGUMENT;
  *length_out = 0;
  std::int32_t id = 0;
  if (name != nullptr && name_length > 0) {
    if (st_failed(host::wztxcei(0, name, name_length, &id))) return ST_OK;
    // The two six-character names of the Windows Latin encoding stand for
    // Latin-1 itself.
    if ((id == 24 || id == 25) && name_length == 6) id = 19;
  } else {
    const host_control_block* g = v_global_gcb_anchor;
    if (g == nullptr || g->encoding == nullptr) return ST_OK;
    id = static_cast<std::int32_t>(g->encoding->encoding_id);
  }
  if (id == 0) return ST_OK;
  const char* shown = nullptr;
  std::int32_t n = 0;
  if (st_failed(host::wztxcnm(id, 6, &shown, &n)) || shown == nullptr || n <= 0) return ST_OK;
  n = std::min(n, ENCODING_NAME_BYTES);
  std::memcpy(buffer, shown, static_cast<std::size_t>(n));
  *length_out = n;
  return ST_OK;
}

// Copies one value of a key below the preferences path, cut to the room given in *length_io. A
// null key_name asks for the session's encoding name instead. An absent key or value answers ST_OK
// with length 0.
status_t qisnlsg(void* owner, const char* key_name, const char* value_name, char* buffer,
                 std::int32_t* length_io) {
  if (buffer == nullptr || length_io == nullptr || *length_io < 0) return ST_BAD_ARGUMENT;
  if (key_name == nullptr) {
    char name[ENCODING_NAME_BYTES];
    std::int32_t n = 0;
    status_t st = qisnlse(owner, nullptr, 0, name, &n);
    // qisnlse may write up to ENCODING_NAME_BYTES, so it fills a local buffer and the name is cut
    // to the caller's room afterwards.
    n = std::min(n, *length_io);
    std::memcpy(buffer, name, static_cast<std::size_t>(n));
    *length_io = n;
    return st;
  }
  const std::int32_t room = *length_io;
  *length_io = 0;
  std::string path = "QIS\\PREFERENCES\\" + std::string(key_name);
  registry_key* key = nullptr;
  if (st_failed(host::xaaopen(owner, nullptr, path.data(), static_cast<std::int32_t>(path.size()), &key)))
    return ST_OK;
  // The value's whole data, in a work buffer of the task's temporary pool.
  const std::int32_t name_length =
      value_name != nullptr ? static_cast<std::int32_t>(std::strlen(value_name)) : 0;
  std::int32_t type = 0, longest = 0;
  // The key's longest value sizes the work buffer, so a value longer than the caller's room is
  // read whole and then cut: with room for 8, a 12-byte value gives its first 8 bytes.
  status_t st = host::xaaqkey(owner, key, nullptr, nullptr, nullptr, nullptr, &longest, nullptr, nullptr);
  const host_control_block* g = v_global_gcb_anchor;
  task_record* task = g != nullptr && g->current_task != nullptr ? g->current_task() : nullptr;
  host_pool* pool = task != nullptr ? task->temporary_pool : nullptr;
  if (!st_failed(st) && longest > 0 && pool != nullptr) {
    auto size = static_cast<std::uint32_t>(longest);
    auto* work = static_cast<char*>(pool->allocate(pool, size, 0));
    std::int32_t n = longest;
    if (work == nullptr) {
      st = ST_NO_MEMORY;
    } else {
      if (!st_failed(host::xaaqval(owner, key, value_name, name_length, &type, work, &n, 32, nullptr))) {
        n = std::min({n, room, longest});
        std::memcpy(buffer, work, static_cast<std::size_t>(n));
        *length_io = n;
      }
      pool->release(pool, work, size, 0);
    }
  }
  host::xaaclos(owner, key);
  // A failed key query counts as a missing value; running out of memory is the one failure passed
  // on from here.
  return st_failed(st) && st != ST_NO_MEMORY ? ST_OK : st;
}

void qisvterm() {}

}  // extern "C"

namespace {

void* current_task() {
  return v_global_gcb_anchor != nullptr && v_global_gcb_anchor->current_task != nullptr
             ? static_cast<void*>(v_global_gcb_anchor->current_task())
             : nullptr;
}

// Opens and closes the results-view key when results are shown in the
// results window; *shown receives the browser preference when asked for.
status_t results_view(std::int32_t* shown) {
  // Without a session block, or with its results_view at 0, no key is opened and *shown keeps the
  // caller's value.
  session_control_block* b = qisggcb(nullptr);
  if (b == nullptr || b->results_view == 0) return ST_OK;
  void* owner = current_task();
  registry_key* key = nullptr;
  static const char path[] = "QIS\\GUI\\RESULTS";
  status_t st = host::xaaopen(owner, nullptr, path, sizeof path - 1, &key);
  if (st_failed(st)) return st;
  if (shown != nullptr) {
    std::string w = word(MSG_SHOW_IN_BROWSER);
    qisqbl(owner, key, w.data(), static_cast<std::int32_t>(w.size()), shown);
  }
  return host::xaaclos(owner, key);
}

}  // namespace

extern "C" {

// The preset 0 survives when the value is absent or the results view is off, so the browser starts
// just for a preference that reads exactly 1. A key that cannot be opened returns its failure
// first.
status_t qisvhtml(const char* address, std::int32_t length) {
  std::int32_t shown = 0;
  status_t st = results_view(&shown);
  if (st_failed(st) || shown != 1) return st;
  return host::xubrwsr(address, length, 1);
}

// With a null argument the preference is not read; the status tells whether the key could be
// opened and closed, or is ST_OK when the results view is off.
status_t qisvrtf() { return results_view(nullptr); }
status_t qisvpdf() { return results_view(nullptr); }
status_t qisvxls() { return results_view(nullptr); }

}  // extern "C"

// The destination-preference loader walks the registry depth first, one
// call per key.
namespace {

// Carried unchanged through the whole walk of one qispref call. names is borrowed from the caller,
// and a name_count of 0 selects all destinations. state collects the entries, so its count before
// and after a nested visit brackets what that visit added.
struct loader {
  void* owner;
  host_pool* pool;
  session_control_block* block;
  const argument_item* names;
  std::int32_t name_count;
  destination_preferences* state;
};

// Null means either nothing to copy or no memory; text_item tells the two apart by the length.
void* pool_copy(host_pool* pool, const void* data, std::int32_t n) {
  if (n <= 0) return nullptr;
  void* p = pool->allocate(pool, static_cast<std::uint32_t>(n), 0);
  if (p != nullptr) std::memcpy(p, data, static_cast<std::size_t>(n));
  return p;
}

// A counted-text item with a pool copy of the text (empty for none).
bool text_item(host_pool* pool, std::uint16_t key, const char* text, std::int32_t n, argument_item* out) {
  // Counted text has a 16-bit length, so longer text is cut to 65535 bytes. False means the copy
  // could not be allocated, and *out is then unchanged.
  if (n > 0xFFFF) n = 0xFFFF;
  const void* copy = n > 0 ? pool_copy(pool, text, n) : nullptr;
  if (n > 0 && copy == nullptr) return false;
  *out = make_text_item(key, static_cast<const char*>(copy), static_cast<std::uint16_t>(n > 0 ? n : 0));
  return true;
}

// Appends an entry whose first `used` items are zeroed slots kept for names. Null stands for a
// full state as well as for no memory, and visit tells them apart by comparing count with
// capacity. The count rises after the items are allocated, so a failure leaves the state as it
// was.
preference_entry* new_entry(loader& l, std::int32_t capacity, std::uint16_t used) {
  destination_preferences* s = l.state;
  if (s->count >= s->capacity || s->entries == nullptr) return nullptr;
  if (capacity < used) capacity = used;
  if (capacity > 0xFFFF) capacity = 0xFFFF;
  auto* items = static_cast<argument_item*>(
      l.pool->allocate(l.pool, static_cast<std::uint32_t>(capacity) * sizeof(argument_item), POOL_ZERO_FILL));
  if (items == nullptr) return nullptr;
  preference_entry* e = &s->entries[s->count++];
  e->capacity = static_cast<std::uint16_t>(capacity);
  e->used = used;
  e->items = items;
  return e;
}

// Adds an item, growing the entry's array when it is full: one value can
// add two items and a late library-path item may follow them.
status_t add_item(host_pool* pool, preference_entry* e, const argument_item& item) {
  // A full array of 14 grows to 14 * 2 + 4 = 32. At 65535, the limit of the 16-bit fields, growth
  // ends with ST_NO_MEMORY. A failed allocation leaves the entry and its old array usable.
  if (e->used >= e->capacity) {
    std::int32_t capacity = e->capacity * 2 + 4;
    if (capacity > 0xFFFF) capacity = 0xFFFF;
    if (capacity <= e->used) return ST_NO_MEMORY;
    auto* items = static_cast<argument_item*>(
        pool->allocate(pool, static_cast<std::uint32_t>(capacity) * sizeof(argument_item), POOL_ZERO_FILL));
    if (items == nullptr) return ST_NO_MEMORY;
    std::memcpy(items, e->items, e->used * sizeof(argument_item));
    pool->release(pool, e->items, e->capacity * static_cast<std::uint32_t>(sizeof(argument_item)), 0);
    e->items = items;
    e->capacity = static_cast<std::uint16_t>(capacity);
  }
  e->items[e->used++] = item;
  return ST_OK;
}

// The search starts at 1 because slot 0 is kept for the destination's name. The pointer returned
// holds until add_item grows the array.
argument_item* item_of(preference_entry* e, std::uint16_t keyword) {
  for (std::uint16_t i = 1; i < e->used; ++i)
    if (e->items[i].key == keyword) return &e->items[i];
  return nullptr;
}

// Sets an int item, adding it at its first setting.
status_t set_int(host_pool* pool, preference_entry* e, std::uint16_t keyword, std::int32_t value) {
  // A later setting replaces an earlier one, so when two words of a detail text set the same
  // keyword, the last one counts.
  if (argument_item* it = item_of(e, keyword)) {
    *it = make_int_item(keyword, value);
    return ST_OK;
  }
  return add_item(pool, e, make_int_item(keyword, value));
}

std::string lower(const char* text, std::int32_t n) {
  std::string s(text, static_cast<std::size_t>(n));
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return s;
}

// The detail preference: a boolean word, or words holding level words.
status_t apply_detail(loader& l, preference_entry* e, const char* text, std::int32_t n, bool report,
                      registry_key* key, const char* name, std::int32_t name_length) {
  // A single boolean word sets both items, the second to the opposite: message 657, at index 1,
  // gives KW_DETAIL 1 and KW_DETAIL_OPEN 0.
  std::int32_t b = find_word(text, n, BOOLEAN_WORDS, 4);
  if (b >= 0) {
    if (status_t st = set_int(l.pool, e, KW_DETAIL, b % 2); st_failed(st)) return st;
    return set_int(l.pool, e, KW_DETAIL_OPEN, (b + 1) % 2);
  }
  // The two arrays run in parallel. Indexes 0 to 3 set KW_DETAIL and 5 to 8 set KW_DETAIL_OPEN, so
  // a new word must go on the right side of index 4. For example, message 675 sets KW_DETAIL to 2
  // and message 678 sets KW_DETAIL_OPEN to 0.
  static const std::int32_t levels[9] = {672, 674, 673, 675, 676, 677, 678, 707, 708};
  static const std::int32_t values[9] = {4, 3, 3, 2, -1, 1, 0, 1, 0};
  std::string all = lower(text, n);
  bool set_any = false;
  std::size_t at = 0;
  while (at < all.size()) {
    std::size_t end = all.find(' ', at);
    if (end == std::string::npos) end = all.size();
    std::string w = all.substr(at, end - at);
    at = end + 1;
    if (w.empty()) continue;
    for (int k = 0; k < 9; ++k) {
      std::string level = word(levels[k]);
      level = lower(level.data(), static_cast<std::int32_t>(level.size()));
      // A level counts when it occurs anywhere inside the word, and the first usable one in table
      // order wins. A level whose message could not be fetched is empty and is passed over.
      if (level.empty() || kiv::wzstndx(w.data(), static_cast<std::int32_t>(w.size()), level.data(),
                                        static_cast<std::int32_t>(level.size())) < 0)
        continue;
      if (values[k] < 0) continue;  // a word that sets nothing: the search goes on
      std::uint16_t keyword = k < 4 ? KW_DETAIL : KW_DETAIL_OPEN;
      if (status_t st = set_int(l.pool, e, keyword, values[k]); st_failed(st)) return st;
      set_any = true;
      break;
    }
  }
  if (!set_any && report)
    report_not_in_list(l.owner, key, name, name_length,
                       "<" + joined(BOOLEAN_WORDS, 4) + "> <" + joined(levels, 9) + ">");
  return ST_OK;
}

// With a null text the message gets two values, path and name, instead of three.
void report(loader& l, registry_key* key, std::int32_t message, const char* name, std::int32_t name_length,
            const char* text, std::int32_t text_length) {
  std::string parent, key_name;
  key_names(l.owner, key, &parent, &key_name);
  std::string path = parent.empty() ? key_name : parent + "\\" + key_name;
  const message_value values[3] = {
      {path.data(), static_cast<std::int32_t>(path.size())}, {name, name_length}, {text, text_length}};
  host::xpmlogv(SET, message, values, text != nullptr ? 3 : 2);
}

// The result points into the session's table and lives as long as that table does.
const pref_row* find_preference(const session_control_block* b, const char* name, std::int32_t n) {
  if (b->preference_table == nullptr) return nullptr;
  for (std::int32_t i = 0; i < PREFERENCE_ROWS; ++i) {
    const pref_row& r = b->preference_table[i];
    if (r.text != nullptr && kiv::wzsteqn(r.text, r.length, name, n) != 0) return &r;
  }
  return nullptr;
}

// The library-path item: the session library's path when the work-library
// boolean is true, else an empty text.
bool library_path_item(const loader& l, std::int32_t library_boolean, argument_item* item) {
  const library_information& lib = l.block->library;
  // When the boolean is not 1 or there is no path, the item is still made, with empty text. False
  // from this function therefore means no memory.
  bool on = library_boolean == 1 && lib.path != nullptr;
  return text_item(l.pool, KW_LIBRARY_PATH, lib.path, on ? lib.path_length : 0, item);
}

// One value of a key applied to one entry; report: this is the key's first
// entry (values that cannot be used are reported there only).
status_t apply_value(loader& l, preference_entry* e, const pref_row& row, std::int32_t type, const char* data,
                     std::int32_t n, bool report_here, registry_key* key, const char* name,
                     std::int32_t name_length, std::int32_t library_boolean,
                     std::int32_t server_preferences) {
  // Values that do not fit are dropped with ST_OK so that the walk goes on; a failure status from
  // here means no memory.
  const std::uint16_t kw = row.keyword;
  const bool text_pref = (row.bit & TEXT_PREFERENCES) != 0, number_pref = (row.bit & NUMBER_PREFERENCES) != 0;
  argument_item item{};
  if (type == REG_NUMBER) {
    if (!number_pref) return ST_OK;
    std::int32_t v = 0;
    std::memcpy(&v, data, 4);
    if (kw == KW_POSITIVE && v <= 0) {
      if (report_here) report(l, key, MSG_NOT_POSITIVE, name, name_length, nullptr, 0);
      return ST_OK;
    }
    return add_item(l.pool, e, make_int_item(kw, v));
  }
  if (type != REG_TEXT) return ST_OK;
  std::int32_t b = find_word(data, n, BOOLEAN_WORDS, 4);
  if (!text_pref) {
    if (b >= 0) return add_item(l.pool, e, make_int_item(kw, b % 2));
    if (!report_here) return ST_OK;
    if (kw == KW_POSITIVE)
      report(l, key, MSG_NOT_POSITIVE, name, name_length, nullptr, 0);
    else
      report_not_in_list(l.owner, key, name, name_length, "0, 1, " + joined(BOOLEAN_WORDS, 4));
    return ST_OK;
  }
  switch (kw) {
    case KW_ENCODING: {
      std::int32_t id = 0;
      if (st_failed(host::wztxcei(0, data, n, &id))) {
        if (report_here) report(l, key, MSG_UNKNOWN_NAME, name, name_length, data, n);
        // An unknown name becomes empty text instead of being left out. The keyword is then
        // present in the entry, so a key higher up can no longer supply its own value.
        n = 0;
      }
      if (!text_item(l.pool, kw, data, n, &item)) return ST_NO_MEMORY;
      return add_item(l.pool, e, item);
    }
    case KW_TRANSLATION_TABLE: {
      // The text must name a translation table the host can read.
      table_name t{};
      // The text is cut to 32 characters, and the name field is filled with blanks before the copy
      // so that a shorter name is padded.
      t.length = static_cast<std::uint16_t>(n < 0 ? 0 : n > 32 ? 32 : n);
      std::memset(t.name, ' ', sizeof t.name);
      std::memcpy(t.name, data, t.length);
      std::uint8_t tables[512];
      if (zgettab(t, tables, nullptr) < 0) {
        if (report_here) report(l, key, MSG_UNKNOWN_NAME, name, name_length, data, n);
        n = 0;
      }
      if (!text_item(l.pool, kw, data, n, &item)) return ST_NO_MEMORY;
      return add_item(l.pool, e, item);
    }
    case KW_BOOLEAN_OR_TEXT:
      if (b >= 0) return add_item(l.pool, e, make_int_item(kw, b % 2));
      if (!text_item(l.pool, kw, data, n, &item)) return ST_NO_MEMORY;
      return add_item(l.pool, e, item);
    case KW_THREE_WAY: {
      // The words alternate between 0 and 1: message 671 at index 4 gives 0 and 669 at index 5
      // gives 1. Message 670 is the third state, 2. Other text adds nothing and is not reported.
      static const std::int32_t words[6] = {656, 657, 664, 663, 671, 669};
      std::int32_t k = find_word(data, n, words, 6);
      if (k >= 0) return add_item(l.pool, e, make_int_item(kw, k % 2));
      static const std::int32_t automatic[1] = {670};
      if (find_word(data, n, automatic, 1) == 0) return add_item(l.pool, e, make_int_item(kw, 2));
      return ST_OK;
    }
    case KW_SEPARATOR:
      if (n <= 0) return ST_OK;
      // Just the first byte is used. The unsigned cast keeps a high byte positive where char is
      // signed: 0xA7 gives 167, not -89.
      item = make_int_item(kw, static_cast<std::uint8_t>(data[0]));
      item.type = ITEM_BYTE;
      return add_item(l.pool, e, item);
    case KW_DETAIL:
      return apply_detail(l, e, data, n, report_here, key, name, name_length);
    case KW_LIBRARY_PATH: {
      // The registry's text is never the item: the path is the session
      // library's, and only a server that asks for it (-2) gets one.
      l.block->library_path_boolean = library_boolean;
      std::string w = word(MSG_USE_WORK_LIBRARY);
      if (server_preferences != -2 ||
          kiv::wzsteqn(name, name_length, w.data(), static_cast<std::int32_t>(w.size())) == 0)
        return ST_OK;
      if (!library_path_item(l, library_boolean, &item)) return ST_NO_MEMORY;
      return add_item(l.pool, e, item);
    }
    default:
      // Unlike an unknown encoding, empty text adds no item here, so a key higher up may still
      // supply the value.
      if (n <= 0) return ST_OK;
      if (!text_item(l.pool, kw, data, n, &item)) return ST_NO_MEMORY;
      return add_item(l.pool, e, item);
  }
}

// The names must be counted-text items, as their address and length are read without a type test.
bool named(const loader& l, const char* name, std::int32_t n) {
  for (std::int32_t i = 0; i < l.name_count; ++i) {
    const argument_item& it = l.names[i];
    if (kiv::wzsteqn(static_cast<const char*>(it.counted.address), it.counted.length, name, n) != 0)
      return true;
  }
  return false;
}

// Handles the subkeys first and then applies this key's own values to the entries made below it. A
// keyword an entry already has is skipped, so a value set deeper wins and one higher up acts as a
// default: if a key and its subkey both give keyword 897, the subkey's stays. value_count is the
// number of values in the keys above.
status_t visit(loader& l, registry_key* key, bool top, std::uint32_t selection, std::int32_t value_count) {
  destination_preferences* s = l.state;
  // Entries from this index on belong to this key's subtree; earlier ones are not touched by its
  // values.
  const std::uint16_t first = s->count;
  std::int32_t subkeys = 0, longest_subkey = 0, values = 0, longest_name = 0, longest_value = 0;
  status_t st = host::xaaqkey(l.owner, key, &subkeys, &longest_subkey, &values, &longest_name, &longest_value,
                              nullptr, nullptr);
  if (st_failed(st)) return st;
  // When no names are asked for, a key with subkeys gets its own entry ahead of theirs, with slot
  // 0 alone reserved. The result is not tested, so without room the walk goes on with no such
  // entry.
  if (!top && subkeys > 0 && l.name_count == 0) new_entry(l, value_count + values + 6, 1);

  // One buffer serves the subkey names and later the value names, hence the larger of the two
  // lengths.
  std::vector<char> name(
      static_cast<std::size_t>(longest_subkey > longest_name ? longest_subkey : longest_name) + 1);
  for (std::int32_t i = 0; i < subkeys; ++i) {
    std::int32_t n = static_cast<std::int32_t>(name.size());
    if (st_failed(host::xaaekey(l.owner, key, i, name.data(), &n, 32, nullptr))) continue;
    registry_key* sub = nullptr;
    if (st_failed(host::xaaopen(l.owner, key, name.data(), n, &sub))) continue;
    std::uint32_t sub_selection = selection;
    bool go = l.name_count == 0 || (selection & NAMED_SUBTREE) != 0;
    if (l.name_count > 0 && named(l, name.data(), n)) {
      // The flag goes into this subkey's copy of the selection, so the subtree below the name is
      // selected and its sibling keys are not.
      sub_selection |= NAMED_SUBTREE;
      go = true;
    }
    // While there is no entry yet, an unnamed subkey is still entered if it has subkeys of its
    // own, as a wanted name may lie deeper.
    if (!go && s->count == 0) {
      std::int32_t grand = 0;
      host::xaaqkey(l.owner, sub, &grand, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
      go = grand > 0;
    }
    std::uint16_t before = s->count;
    if (go) st = visit(l, sub, false, sub_selection, value_count + values);
    if (!st_failed(st)) {
      if (top) {
        // Back at the top level the subkey's name is the destination: it goes into slot 0 of the
        // entries this subkey added, keeping the item key already set there.
        for (std::uint16_t k = before; k < s->count; ++k) {
          preference_entry& e = s->entries[k];
          if (!text_item(l.pool, e.items[0].key, name.data(), n, &e.items[0])) st = ST_NO_MEMORY;
        }
      } else if (s->count > before && s->entries[s->count - 1].used >= 3) {
        // At least three used items mean that slots 1 and 2 exist; the last entry gets the
        // subkey's name as both type and instance name.
        preference_entry& e = s->entries[s->count - 1];
        if (!text_item(l.pool, KEY_TYPE, name.data(), n, &e.items[1]) ||
            !text_item(l.pool, KEY_INSTANCE_NAME, name.data(), n, &e.items[2]))
          st = ST_NO_MEMORY;
      }
    }
    // Closing comes before the status test, so a failure in the subtree does not leave the subkey
    // open.
    host::xaaclos(l.owner, sub);
    if (st_failed(st)) return st;
  }

  // Keys entered merely in search of a name stop here, so their values do not become defaults.
  bool selected = l.name_count == 0 || (selection & NAMED_SUBTREE) != 0;
  if (values == 0 || !selected) return ST_OK;
  std::int32_t library_boolean = 0;
  std::string w = word(MSG_USE_WORK_LIBRARY);
  qisqbl(l.owner, key, w.data(), static_cast<std::int32_t>(w.size()), &library_boolean);
  // Compares with the boolean apply_value last stored for a library-path value, so this must run
  // before the values below are applied.
  l.block->library_path_changed = library_boolean != l.block->library_path_boolean;
  std::int32_t server_preferences = 0;
  if (l.block->server != nullptr) {
    argument_item query = make_int_item(KEY_PREFERENCES, 0);
    auto* server = static_cast<object_header*>(l.block->server);
    // Without a server, or when the call fails, the value stays 0 and the tests for -2 do not
    // hold.
    if (!st_failed(call_cell(server->cls->cells[CELL_GET_ATTRIBUTES], server, OM_GET_ATTRIBUTES, 1, &query)))
      server_preferences = query.value;
  }
  if (s->count == first) {
    std::uint16_t key_of_destination = 0;
    // Selection bit 1 belongs to no row of the table. With it, and with the boolean true, slot 0
    // gets KEY_DESTINATION; otherwise its key stays 0.
    if ((selection & 1) != 0) {
      std::int32_t b = 0;
      std::string d = word(MSG_NAME_DESTINATION);
      qisqbl(l.owner, key, d.data(), static_cast<std::int32_t>(d.size()), &b);
      if (b == 1) key_of_destination = KEY_DESTINATION;
    }
    // Leaves room for the values here and in the keys above, plus 8: with 5 above and 3 here that
    // is 16 items, 3 of them reserved for names.
    preference_entry* e = new_entry(l, value_count + values + 8, 3);
    // A full state ends this key quietly with ST_OK; if there was still a place, the items could
    // not be allocated.
    if (e == nullptr) return s->count >= s->capacity ? ST_OK : ST_NO_MEMORY;
    e->items[0].key = key_of_destination;
    e->items[0].type = ITEM_TEXT;
  }
  // At least 4 bytes are needed even when the values are shorter, because apply_value copies 4 for
  // a number.
  std::vector<char> data(static_cast<std::size_t>(longest_value < 4 ? 4 : longest_value) + 1);
  for (std::int32_t v = 0; v < values; ++v) {
    std::int32_t n = static_cast<std::int32_t>(name.size()), dn = static_cast<std::int32_t>(data.size()),
                 type = 0;
    if (st_failed(host::xaaeval(l.owner, key, v, name.data(), &n, &type, data.data(), &dn, 32, nullptr)))
      continue;
    const pref_row* row = find_preference(l.block, name.data(), n);
    if (row == nullptr || (row->bit & selection) == 0) continue;
    for (std::uint16_t k = first; k < s->count; ++k) {
      preference_entry* e = &s->entries[k];
      if (item_of(e, row->keyword) != nullptr) continue;
      st = apply_value(l, e, *row, type, data.data(), dn, k == first, key, name.data(), n, library_boolean,
                       server_preferences);
      if (st_failed(st)) return st;
    }
  }
  // Bit 8 is the library-path row. A server that answers -2 gets the item in entries still lacking
  // it, even when the registry holds no such value.
  if (server_preferences == -2 && (selection & 8) != 0) {
    for (std::uint16_t k = first; k < s->count; ++k) {
      preference_entry* e = &s->entries[k];
      if (item_of(e, KW_LIBRARY_PATH) != nullptr) continue;
      argument_item item{};
      if (!library_path_item(l, library_boolean, &item)) return ST_NO_MEMORY;
      if (st = add_item(l.pool, e, item); st_failed(st)) return st;
    }
  }
  return ST_OK;
}

}  // namespace

// With a key, that key is walked directly and the state must already have its entry array. Without
// one, the destinations key is opened and its subkeys are the destinations. Entries are appended,
// so calls with the same state add up, and a failed walk leaves those already made in it.
// *value_count is read but not written.
extern "C" status_t qispref(host_pool* pool, const argument_item* names, std::int32_t name_count,
                            registry_key* key, std::uint32_t selection, session_control_block* block,
                            destination_preferences* state, std::int32_t* value_count) {
  if (pool == nullptr || block == nullptr || state == nullptr) return ST_BAD_ARGUMENT;
  loader l{block->area, pool, block, names, names != nullptr ? name_count : 0, state};
  std::int32_t count = value_count != nullptr ? *value_count : 0;
  if (key != nullptr) return visit(l, key, false, selection, count);
  static const char path[] = "QIS\\DESTINATIONS";
  registry_key* top = nullptr;
  status_t st = host::xaaopen(l.owner, nullptr, path, sizeof path - 1, &top);
  if (st_failed(st)) return st;
  // Capacity 0 marks a state not set up yet. It is raised after the array exists, so a failed
  // allocation leaves an empty state that a later call can set up.
  if (state->capacity == 0) {
    *state = destination_preferences{};
    state->entries = static_cast<preference_entry*>(
        pool->allocate(pool, PREFERENCE_ENTRIES * sizeof(preference_entry), POOL_ZERO_FILL));
    if (state->entries == nullptr) {
      host::xaaclos(l.owner, top);
      return ST_NO_MEMORY;
    }
    state->capacity = PREFERENCE_ENTRIES;
    count = 0;
  }
  st = visit(l, top, true, selection, count);
  host::xaaclos(l.owner, top);
  return st;
}

}  // namespace qis
