// Document paths (add, remove, join, free, print, parse, copy, compare) and
// the small utilities of document code: counted texts, item use counts and
// key words, object references, item type messages.
//
// Text form of a document path: segments separated by the separator (for
// docparp '\'); a segment is a name, optionally followed by '#' and the
// node's number; a name that is not a plain name is written 'name'n. A path
// whose root has no name starts with the separator.
//
// Key block of an item: the item's extension, 100 bytes (shorter
// extensions read as if zero-filled to 100):
//
//   offset  size  meaning
//   0       36    kept as it is (other users of the extension)
//   36      64    16 key words, unsigned 32-bit little-endian
//
// Object reference in an item stream (written with the pack format
// "s*c s*c", read from the tag stream with its alignment):
//
//   size             meaning
//   2 (aligned 2)    tag 143
//   4 (aligned 4)    family name length n, 1 to 56
//   n                family name
//   2 (aligned 2)    tag 138
//   4 (aligned 4)    class name length m, 1 to 32
//   m                class name
#include "output/document_paths.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "host/format_definitions.h"
#include "host/ids.h"
#include "host/item_store_records.h"
#include "host/item_store_services.h"
#include "host/kernel_tables.h"
#include "host/kernel_tasks.h"
#include "host/kernel_text.h"
#include "host/object_records.h"
#include "host/sessions.h"
#include "host/status.h"
#include "host/supervisor_formats.h"
#include "host/supervisor_memory.h"
#include "host/supervisor_tasks.h"
#include "host/types.h"
#include "output/user_format.h"
#include "output/user_format_class.h"
#include "runtime/methods.h"
#include "runtime/session.h"
#include "runtime/support/bytes.h"
#include "runtime/support/dispatch.h"
#include "runtime/support/text.h"
#include "runtime/text_service.h"

namespace qis {

namespace {

// Smallest name room a node is given. docaddp pads shorter names to it and records it as the
// capacity, so the two must stay in step.
constexpr std::int32_t MIN_CAPACITY = 8;
constexpr std::int32_t COUNTED_START = 40;
constexpr std::uint32_t KEY_BLOCK_BYTES = 100;
// The key words start after the 36 bytes kept for others: 36 + 16 * 4 = 100, exactly
// KEY_BLOCK_BYTES. A change to one of these three constants has to keep that sum.
constexpr std::uint32_t KEYS_AT = 36;
constexpr std::int32_t KEY_WORDS = 16;
constexpr std::uint32_t INFO_USE_COUNT = 0x400 | 0x8;  // what docincr and docdecr ask for
constexpr std::uint32_t INFO_EXTENSION = 0x8;
constexpr std::uint32_t UPDATE_USE_COUNT = 1;
constexpr std::uint32_t UPDATE_EXTENSION = 4;
constexpr std::uint16_t TAG_FAMILY = KEY_FAMILY;  // 143
constexpr std::uint16_t TAG_CLASS = KEY_NAME;     // 138
constexpr std::uint32_t MAX_FAMILY = 56;
constexpr std::uint32_t MAX_CLASS = 32;

// Path nodes of this file keep the capacity of their name area, in characters, in date_time.
// docaddp sets it when a node is made and carries it over on reuse; the value does not count the
// one extra byte behind the name.
std::int32_t capacity_of(const path_node* n) { return static_cast<std::int32_t>(n->date_time); }

// A name literal 'x'n or "x"n loses its quotes; '^'n stays as it is.
std::string unquoted(const char* name, std::int32_t length) {
  std::string s(name, static_cast<std::size_t>(length));
  // The length must exceed 3, so an empty literal ''n keeps its quotes. For 'ab'n the length is 5:
  // s[4] is the n, s[3] matches s[0], and the name becomes ab. The last condition exempts a caret
  // as the sole quoted character.
  if (length > 3 && s[static_cast<std::size_t>(length - 1)] == 'n' && (s[0] == '\'' || s[0] == '"') &&
      s[static_cast<std::size_t>(length - 2)] == s[0] && !(length == 4 && s[1] == '^')) {
    s.push_back('\0');  // room for the NUL the unquoting writes
    // The length passed leaves out the closing n, so the call sees a plain quoted string; its
    // result is the length of the name that remains.
    const std::int32_t n = kiv::wzstrpq(s.data(), length - 1);
    s.resize(static_cast<std::size_t>(n));
  }
  return s;
}

// Makes n the new end of the path and moves *tail to it. With an empty path (*tail null) n becomes
// its own root at depth 1; otherwise it takes over the root of the old tail and a depth one
// greater.
void link_tail(path_node* n, path_node** tail) {
  path_node* t = *tail;
  n->parent = t;
  n->child = nullptr;
  if (t != nullptr) {
    t->child = n;
    n->root = t->root;
    n->depth = static_cast<std::int16_t>(t->depth + 1);
  } else {
    n->root = n;
    n->depth = 1;
  }
  *tail = n;
}

// Folds A to Z and leaves other bytes alone, whatever the session's encoding; docforp uses it for
// the characters after the first.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The walk of doceqp and docpref: answers 1 when the nodes agree until a's
// end, setting *b_ended when b ended with it; 0 on a mismatch or when b
// ends first.
bool same_node(const path_node* x, const path_node* y) {
  // Number and name decide; flags, quoting and depth do not count. The lengths are compared first,
  // so a name never matches a longer one that merely starts with it.
  return x->number == y->number && x->name_length == y->name_length &&
         kiv::wzstcmn(x->name(), x->name_length, y->name(), y->name_length) == 0;
}

// Both chains are walked from the root by child pointers, and a path ends at the node given, not
// where its chain ends. For a = x\y and b = x\y\z the answer is 1 with *both_ended false; with the
// two swapped it is 0, since b ends first. *both_ended is written just when the answer is 1.
std::int32_t compare_paths(const path_node* a, const path_node* b, bool* both_ended) {
  const path_node* x = a->root;
  const path_node* y = b->root;
  for (;;) {
    if (x == nullptr || y == nullptr) return 0;  // a chain that does not reach its node
    if (!same_node(x, y)) return 0;
    const bool a_end = x == a, b_end = y == b;
    // The end of a is tested before the end of b, so two paths that end together answer 1 here
    // instead of 0 below.
    if (a_end) {
      *both_ended = b_end;
      return 1;
    }
    if (b_end) return 0;
    x = x->child;
    y = y->child;
  }
}

// Adds one segment of a path's text.
status_t add_segment(host_pool* pool, const char* segment, std::int32_t length, std::uint32_t flags,
                     path_node** tail, path_node** free_list) {
  std::int32_t hash = -1;
  // Searched from the right, so the last '#' is the one that may introduce a number.
  for (std::int32_t i = length - 1; i >= 0; --i) {
    if (segment[i] == '#') {
      hash = i;
      break;
    }
  }
  std::int32_t name_length = length;
  // -1 marks a segment without a written number. docforp prints neither -1 nor 0, but same_node
  // tells the two apart.
  std::int32_t number = -1;
  // A '#' at the very start, or one that follows another '#', belongs to the name. Table#3 gives a
  // name of 5 characters and the number 3; a##3 stays a name of 4 characters with the number -1.
  if (hash > 0 && segment[hash - 1] != '#') {
    name_length = hash;
    number = 0;
    host::wzrlchr(segment + hash + 1, length - hash - 1, &number);
    // A '#' with nothing but blanks before it is refused here as a bad path; without this test
    // docaddp would answer ST_BAD_NAME for it.
    if (kiv::wzstrip(segment, name_length) == 0) return ST_BAD_PATH;
  }
  return docaddp(pool, segment, name_length, number, flags, tail, free_list);
}

// Fills all 100 bytes of block on success and leaves it untouched when the item's information
// cannot be read, so callers must test the status before using a key.
status_t read_key_block(void* token, const char* name, std::int32_t length, std::int32_t number,
                        std::uint8_t* block) {
  host::item_information_record r{};
  status_t st = host::xysinfo(token, &r, name, length, number, 0, INFO_EXTENSION);
  if (st_failed(st)) return st;
  // Cleared before the copy so that a short extension reads as zeros behind its end: with 40
  // bytes, key 0 comes from the item and keys 1 to 15 are 0.
  std::memset(block, 0, KEY_BLOCK_BYTES);
  if (r.extension != nullptr)
    std::memcpy(block, r.extension,
                r.extension_length < KEY_BLOCK_BYTES ? r.extension_length : KEY_BLOCK_BYTES);
  return ST_OK;
}

// Writes the whole block as the item's extension, including the first 36 bytes. The block must
// therefore come from read_key_block on the same item, or the data of the other users would be
// replaced.
status_t write_key_block(void* token, const char* name, std::int32_t length, std::int32_t number,
                         const std::uint8_t* block) {
  host::item_attribute_block a{};
  a.extension = reinterpret_cast<const char*>(block);
  a.extension_length = KEY_BLOCK_BYTES;
  return host::xysattu(token, name, length, number, 0, UPDATE_EXTENSION, &a);
}

// The index is not checked here; it must be 0 to 15. Index 2 reads bytes 44 to 47, index 15 the
// last four bytes of the block.
std::uint32_t key_at(const std::uint8_t* block, std::int32_t index) {
  return kiv::load_u32(block + KEYS_AT + 4 * static_cast<std::uint32_t>(index));
}

void set_key(std::uint8_t* block, std::int32_t index, std::uint32_t value) {
  kiv::store_u32(block + KEYS_AT + 4 * static_cast<std::uint32_t>(index), value);
}

// The use count of an item is held in its generation count. *count is set even when the call
// fails, so the status has to be looked at first.
status_t use_count(void* token, const char* name, std::int32_t length, std::int32_t number,
                   std::uint32_t* count) {
  host::item_information_record r{};
  status_t st = host::xysinfo(token, &r, name, length, number, 0, INFO_USE_COUNT);
  *count = r.own_generations;
  return st;
}

// The attribute block is zero except for the count; the update mask names the one attribute that
// is to be changed.
status_t set_use_count(void* token, const char* name, std::int32_t length, std::int32_t number,
                       std::uint32_t count) {
  host::item_attribute_block a{};
  a.generations = count;
  return host::xysattu(token, name, length, number, 0, UPDATE_USE_COUNT, &a);
}

constexpr char DOCMAN_NAME[] = "__QIS_DOCMAN";
// Keeps bit 31 and bits 0 to 21 of a status, so two statuses that differ just in bits 22 to 30
// compare equal.
constexpr std::uint32_t USER_FORMAT_MASK = 0x803FFFFF;
constexpr status_t END_OF_DIRECTORY = 0x0001F8AF;

// Words 21 and 22 of the session block: the reference to the document
// manager, chained into the manager's list of referring cells.
reference_node* manager_cell(session_control_block* s) {
  // The cell lies inside the session block. It is emptied and unlinked when the manager goes,
  // never freed on its own.
  return reinterpret_cast<reference_node*>(&s->words19_24[2]);
}

// A FORMAT.STREAM object, through the session's object-system root.
status_t new_stream(void** out) {
  *out = nullptr;
  // A null task asks for the session without naming a task; the object cannot be made without the
  // session's root.
  session_control_block* s = qisggcb(nullptr);
  if (s == nullptr || s->root == nullptr) return ST_NO_SESSION;
  // The first two items choose the class; the third is the slot in which the new object comes
  // back.
  argument_item items[3] = {text_item(KEY_FAMILY, "Format"), text_item(KEY_CLASS, "Stream"),
                            make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr)};
  status_t st = wobmth(s->root, nullptr, OM_NEW_INSTANCE, 3, items);
  if (!st_failed(st)) *out = items[2].address;
  // Success without an object is turned into ST_FAIL, so a caller that sees no failure may use
  // *out without testing it for null.
  return st_failed(st) ? st : *out == nullptr ? ST_FAIL : st;
}

// Calls the delete routine straight from the object's class record. The object must not be null,
// since its header is read first; items may be null when count is 0.
status_t delete_object(void* object, std::int32_t count, argument_item* items) {
  const class_record* cls = static_cast<object_header*>(object)->cls;
  return call_cell(cls->cells[CELL_DELETE], object, OM_DELETE, count, items);
}

// A directory entry as the pack-format letter "D" reads it (548 bytes):
//
//   offset  size  meaning
//   0       2     kind: 4 directory, 16 item, 64 link
//   2       2     name length (at most 256)
//   8       4     number
//   36      256   name
//   292     256   extension
constexpr std::size_t ENTRY_BYTES = 548;
constexpr std::size_t ENTRY_NAME_AT = 36;
// Longest name that fits its field: 36 + 256 = 292, where the extension begins.
constexpr std::uint16_t ENTRY_NAME_MAX = 256;

}  // namespace

// Registered by docgdm as the cleanup routine of a resource whose block is the session block. It
// takes the session's cell out of the manager's list, empties it and then deletes the manager.
void cleanup(void* owner, std::uint32_t resource_id) {
  auto* s = static_cast<session_control_block*>(
      resource_block(static_cast<task_control_record*>(owner), resource_id));
  if (s == nullptr) return;
  reference_node* cell = manager_cell(s);
  void* manager = cell->object;
  // An empty cell means no manager was made, or it is already gone, so there is nothing to delete.
  if (manager == nullptr) return;
  auto* header = static_cast<object_header*>(manager);
  // Walking the address of each link lets the first cell and a later one be unlinked by the same
  // assignment.
  for (reference_node** p = &header->references; *p != nullptr; p = &(*p)->next) {
    if (*p == cell) {
      *p = cell->next;
      break;
    }
  }
  // Emptied before the delete, so the session no longer points at an object that is going away and
  // a later docgdm would make a new manager.
  cell->object = nullptr;
  cell->next = nullptr;
  argument_item item = make_boolean_item(KEY_1975, true);
  delete_object(manager, 1, &item);
}

extern "C" {

// Answers the session's one document manager and makes it on the first call; later calls find it
// in the cell. With a null manager_out the call just makes sure that the manager exists.
status_t docgdm(void* task, void** manager_out) {
  if (manager_out != nullptr) *manager_out = nullptr;
  session_control_block* s = qisggcb(task);
  if (s == nullptr) return ST_NO_SESSION;
  reference_node* cell = manager_cell(s);
  if (cell->object == nullptr) {
    task_control_record* area = nullptr;
    status_t st = host::xytrcr2(host::xytgexe(1), host::xytgses(task), DOCMAN_NAME, sizeof DOCMAN_NAME - 1,
                                128, 6144, 16384, &area);
    if (st_failed(st)) return st;
    std::uint32_t id = 0;
    const host_descriptor* routine = host::vir2g(as_routine(&cleanup), nullptr);
    // The cleanup is registered before the manager is made, so a manager never exists without a
    // routine that deletes it. The failure paths below have to take the resource off again,
    // because the cell is still empty then.
    if (st = host::wtrscrt(area, &id, s, routine); st_failed(st)) return st;
    if (s->root == nullptr) {
      host::wtrsdel(area, id);
      return ST_NO_SESSION;
    }
    argument_item items[4] = {text_item(KEY_FAMILY, "qis"), text_item(KEY_CLASS, "doc_manager"),
                              make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr),
                              make_address_item(KEY_TASK, ITEM_ADDRESS, task)};
    st = wobmth(s->root, nullptr, OM_NEW_INSTANCE, 4, items);
    if (st_failed(st) || items[2].address == nullptr) {
      host::wtrsdel(area, id);  // nothing for its cleanup to do
      return st_failed(st) ? st : ST_FAIL;
    }
    // The cell goes to the head of the manager's list of references; cleanup later looks for it by
    // its address.
    auto* header = static_cast<object_header*>(items[2].address);
    cell->object = items[2].address;
    cell->next = header->references;
    header->references = cell;
  }
  if (manager_out != nullptr) *manager_out = cell->object;
  return ST_OK;
}

// Tries the catalogs in list order and stops at the first that has the entry; *found is its index.
// If none has it, *found stays -1 and the status is that of the last attempt, or ST_OK for a null
// or empty list. Callers must therefore go by *found and not by the status alone.
status_t search_format_catalogs(const format_search_entry* list, std::int32_t entries, const char* entry,
                                std::int32_t entry_length, const char* entry_type, std::int32_t* found,
                                double* value) {
  *found = -1;
  status_t st = ST_OK;
  for (std::int32_t i = 0; list != nullptr && i < entries; ++i) {
    void* catalog = nullptr;
    st = host::xlopen(&list[i], &catalog);
    // A catalog that cannot be opened does not end the search; the next one is tried.
    if (st_failed(st)) continue;
    st = host::xlmopen(catalog, entry, entry_length, entry_type, value);
    // Closed before the status is tested, so hit and miss both give the catalog back.
    host::xlclose(catalog);
    if (st_failed(st)) continue;
    *found = i;
    return st;
  }
  return st;
}

status_t resolve_fmt(const char* name, std::int32_t length, format_resolution* record) {
  if (name == nullptr || length <= 0 || record == nullptr) return ST_BAD_ITEM;
  status_t st = host::yfubfmt(name, length);
  // A name that is not classed as a user format needs no search: its status is the answer and the
  // record stays as the caller gave it.
  if ((st & USER_FORMAT_MASK) != (YFUBFMT_USER & USER_FORMAT_MASK)) return st;
  const format_search_entry* list = nullptr;
  std::int32_t entries = 0;
  if (st = host::yfopts(nullptr, &list, &entries); st_failed(st)) return st;
  // "$name" is a character format: entry "name" of type FORMATC.
  const bool character = name[0] == '$';
  // For $abc of length 4 the entry is abc of length 3. The full name with its '$' is still what
  // the definition is read by below.
  const char* entry = character ? name + 1 : name;
  const std::int32_t entry_length = character ? length - 1 : length;
  // Both type names are filled with blanks to 8 characters.
  const char* type = character ? "FORMATC " : "FORMAT  ";
  std::int32_t found = -1;
  double value = 0;
  st = search_format_catalogs(list, entries, entry, entry_length, type, &found, &value);
  // A hit in another library than WORK leaves record->entry alone.
  if (found >= 0 && list[found].library.length == 4 && std::memcmp(list[found].library.text, "WORK", 4) == 0)
    record->entry = list[found];
  // The test is on the record, not on found, so an entry that the caller had put there also leads
  // to the definition being read. With an empty second part the status of the search is answered.
  if (record->entry.second.length == 0) return st;
  host_pool* pool = host::xmpoolc(0, 1024, 0);
  if (pool == nullptr) return ST_NO_MEMORY;
  // From here the record holds the pool. On success it stays with the record; on failure it is
  // deleted and the record is reset, so no pointer to it remains.
  record->pool = pool;
  const format_definition* definition = nullptr;
  st = host::xfrdfmt(nullptr, name, length, &definition);
  if (st_failed(st) || definition == nullptr) {
    // The failure is answered: an empty record is no definition.
    host::xmpoold(pool);
    *record = format_resolution{};
    return st_failed(st) ? st : ST_FAIL;
  }
  record->definition = definition;
  return st;
}

// Saves a user format into the item store below _formats_ when it is not a permanent one. It loads
// the format into a stream object, asks whether it is permanent, and writes the object only if
// not. No name means nothing to save and counts as success.
status_t docsf(void*, void* store, const char* name, std::int32_t length) {
  if (name == nullptr || length <= 0) return ST_OK;
  // Cut to 32 so that the item name fits its buffer: 10 characters of prefix, 32 of name and the
  // NUL make 43 of 50 bytes.
  if (length > 32) length = 32;
  void* stream = nullptr;
  status_t st = new_stream(&stream);
  if (st_failed(st)) return st;
  argument_item load = make_text_item(KEY_NAME, name, static_cast<std::uint16_t>(length));
  st = wobmth(stream, nullptr, OM_LOAD, 1, &load);
  if (!st_failed(st) && (st & USER_FORMAT_MASK) != (ST_NOT_USER_FORMAT & USER_FORMAT_MASK)) {
    // Starts as permanent, so the format is written only if the query itself sets 0.
    std::int32_t permanent = 1;
    st = format_permanent(stream, &permanent);
    if (!st_failed(st) && permanent == 0) {
      char item[50];
      const int n = std::snprintf(item, sizeof item, "_formats_\\%.*s", static_cast<int>(length), name);
      argument_item write[2] = {make_address_item(KEY_PARENT_NODE, ITEM_REFERENCE, store),
                                make_text_item(KEY_NAME, item, static_cast<std::uint16_t>(n))};
      st = wobmth(stream, nullptr, OM_WRITE, 2, write);
    }
  } else {
    st = ST_OK;  // nothing to save: not a user format, or none of that name
  }
  // The stream is deleted on every path from here on, and the status of the delete counts only if
  // nothing failed before it.
  const status_t deleted = delete_object(stream, 0, nullptr);
  if (!st_failed(st)) st = deleted;
  // Failures after the stream was made become ST_PERSIST_FAILED; a failure to make it was returned
  // above with its own status.
  return st_failed(st) ? ST_PERSIST_FAILED : st;
}

// The counterpart of docsf for a whole directory: each entry is read in turn and loaded through a
// single stream object, until the directory ends or a read fails.
status_t docrpf(void*, void* directory, void* const* context) {
  void* stream = nullptr;
  status_t st = new_stream(&stream);
  if (st_failed(st)) return ST_RESTORE_FAILED;
  // The sixth pointer of the context is handed on as the task; without a context the task is null.
  void* task = context != nullptr ? context[5] : nullptr;
  std::uint8_t entry[ENTRY_BYTES];
  for (;;) {
    // Cleared for each entry so that nothing of the previous one is left in fields the read does
    // not fill.
    std::memset(entry, 0, sizeof entry);
    st = host::xysread(directory, "D", entry);
    if (st_code(st) == st_code(END_OF_DIRECTORY)) {
      st = ST_OK;
      break;
    }
    if (st != ST_OK) break;
    std::uint16_t name_length = kiv::load_u16(entry + 2);
    // Bounds the length to the name field, since the text item below points straight into the
    // entry buffer.
    if (name_length > ENTRY_NAME_MAX) name_length = ENTRY_NAME_MAX;
    // Built anew for each entry, because name length and number change with it.
    argument_item read[4] = {
        make_address_item(KEY_PARENT_NODE, ITEM_REFERENCE, directory),
        make_text_item(KEY_NAME, reinterpret_cast<const char*>(entry + ENTRY_NAME_AT), name_length),
        make_int_item(KEY_POSITION, static_cast<std::int32_t>(kiv::load_u32(entry + 8))),
        make_address_item(KEY_TASK, ITEM_ADDRESS, task)};
    // One format that cannot be read ends the restore; the entries behind it are not tried.
    if (st_failed(wobmth(stream, nullptr, OM_READ, 4, read))) {
      st = ST_RESTORE_FAILED;
      break;
    }
  }
  const status_t deleted = delete_object(stream, 0, nullptr);
  if (!st_failed(st)) st = deleted;
  return st_failed(st) ? ST_RESTORE_FAILED : st;
}

// Adds one node behind *tail, taken from the free list if one there has enough room, otherwise
// newly made. A null name or a length of 0 or less gives a nameless node, which docparp uses as
// the root of a path that starts with the separator. On failure *tail is not moved.
status_t docaddp(host_pool* pool, const char* name, std::int32_t length, std::int32_t number,
                 std::uint32_t flags, path_node** tail, path_node** free_list) {
  if (tail == nullptr || free_list == nullptr) return ST_BAD_ITEM;
  if (name == nullptr || length < 0) length = 0;
  const std::string text = length > 0 ? unquoted(name, length) : std::string();
  // given is the length after unquoting, trimmed the length without trailing blanks. Room is
  // sought for the first, while the second becomes the name's length: for "ab  " they are 4 and 2.
  const auto given = static_cast<std::int32_t>(text.size());
  const std::int32_t trimmed = given > 0 ? kiv::wzstrip(text.data(), given) : 0;
  // Checked before either way of making the node: a name refused leaves the
  // path and the free list as they were.
  if (given > 0 && (trimmed < 1 || trimmed > NODE_NAME_MAX)) return ST_BAD_NAME;

  // First fit: the list is searched from its head, and a node with more room than needed is taken
  // as it is.
  path_node* f = *free_list;
  while (f != nullptr && capacity_of(f) < given) f = f->child;
  if (f != nullptr) {
    // The free list is linked both ways, child to the next node and parent to the one before. A
    // node without a parent is its head, so *free_list has to move instead.
    if (f->parent != nullptr)
      f->parent->child = f->child;
    else
      *free_list = f->child;
    if (f->child != nullptr) f->child->parent = f->parent;
    // Extension block, pool and capacity belong to the node's storage and not to its old contents.
    // They are saved before the wipe and put back after it; without the capacity the node could
    // not be judged for reuse again.
    void* extension = f->directory_token;
    host_pool* own_pool = f->pool;
    const double capacity = f->date_time;
    // Clears the node together with its name area and the byte behind it, so a shorter new name is
    // followed by zeros.
    std::memset(static_cast<void*>(f), 0, sizeof(path_node) + static_cast<std::size_t>(capacity_of(f)) + 1);
    if (extension != nullptr) std::memset(extension, 0, KEY_BLOCK_BYTES);
    f->directory_token = extension;
    f->pool = own_pool;
    f->date_time = capacity;
    if (trimmed > 0) std::memcpy(f->name(), text.data(), static_cast<std::size_t>(trimmed));
    f->name_length = trimmed;
    f->number = number;
    f->flags = flags;
    // Set for a name that is not plain, which makes docforp write it as 'name'n.
    f->quoting = trimmed > 0 && !plain_name(text.data(), trimmed) ? 1 : 0;
    link_tail(f, tail);
    return ST_OK;
  }

  // A new node has room for at least 8 characters, so that it can be
  // reused for short names.
  std::string handed = given == 0 ? std::string(MIN_CAPACITY, 'X') : text;
  // A name such as abc is handed over with five blanks behind it, and its length is set back to 3
  // after the node is made.
  if (given > 0 && given < MIN_CAPACITY) handed.resize(MIN_CAPACITY, ' ');
  // A copy of the tail goes in and the new node comes out, so *tail keeps its value if the call
  // fails.
  path_node* cell = *tail;
  // The flags are the document's own: they go into the node after it is
  // made, so that none of them (a leaf or sub-output bit) keeps the node
  // from being linked as the old tail's child.
  status_t st = qisaddp(&cell, pool, number, handed.data(), static_cast<std::int32_t>(handed.size()), 0,
                        nullptr, 0, 0, 0);
  if (st_failed(st)) return st;
  cell->name_length = trimmed;
  // Records the room really asked for: 8 for a shorter or missing name, otherwise the length
  // given.
  cell->date_time = given < MIN_CAPACITY ? MIN_CAPACITY : given;
  cell->flags = flags;
  *tail = cell;
  return st;
}

// Moves the last node of a path to the head of the free list, and its parent becomes the new tail.
// For a\b, b goes to the list and *tail is a; when the root itself is removed, *tail is null. The
// node must be the end of its chain, because its child pointer is reused as the list's link.
status_t docremp(path_node** tail, path_node** free_list) {
  if (tail == nullptr || free_list == nullptr) return ST_BAD_ITEM;
  path_node* n = *tail;
  if (n == nullptr) return ST_WRONG_STATE;
  path_node* up = n->parent;
  if (up != nullptr && up->child == n) up->child = nullptr;
  *tail = up;
  // Node and path are cut apart fully: a node on the free list has no root, and its parent means
  // the list neighbour before it.
  n->root = nullptr;
  n->parent = nullptr;
  n->child = *free_list;
  if (*free_list != nullptr) (*free_list)->parent = n;
  *free_list = n;
  return ST_OK;
}

// Hangs a whole path below node without copying, so afterwards the nodes are shared with the
// caller's path pointer. node should be the end of its own path, since its child pointer is
// overwritten.
status_t doccatp(path_node* node, path_node* path) {
  if (node == nullptr || path == nullptr || node == path) return ST_OK;
  path_node* first = path->root;
  if (first == nullptr) return ST_OK;
  node->child = first;
  first->parent = node;
  // Each appended node must name the new root, because printing, comparing and freeing start from
  // the root pointer.
  for (path_node* n = first; n != nullptr; n = n->child) n->root = node->root;
  return ST_OK;
}

// Puts the nodes from the root down to node in front of the free list as one run. Freeing a\b\c
// onto a list that holds x gives a, b, c, x, and docaddp can later take any of them singly.
status_t docfrep(path_node* node, path_node** free_list) {
  if (node == nullptr || free_list == nullptr) return ST_OK;
  // A node without a root is freed alone. The root is fetched before the loop, which clears it.
  path_node* first = node->root != nullptr ? node->root : node;
  for (path_node* n = first; n != nullptr; n = n->child) {
    n->root = nullptr;
    if (n == node) break;
  }
  // The last node of the run is joined to the old head, and the run's first node becomes a head
  // without a parent.
  node->child = *free_list;
  if (*free_list != nullptr) (*free_list)->parent = node;
  first->parent = nullptr;
  *free_list = first;
  return ST_OK;
}

// Writes the path from its root to node as text in a block of the given pool. The text has no
// closing NUL, so it must be used with its length. A null node gives the prefix alone, or an empty
// text.
status_t docforp(host_pool* pool, path_node* node, char separator, const char* prefix,
                 std::int32_t prefix_length, char** text_out, std::int32_t* length_out) {
  if (text_out != nullptr) *text_out = nullptr;
  if (length_out != nullptr) *length_out = 0;
  if (pool == nullptr || text_out == nullptr || length_out == nullptr) return ST_BAD_ITEM;
  std::string out;
  if (prefix != nullptr && prefix_length > 0) {
    out += separator;
    out.append(prefix, static_cast<std::size_t>(prefix_length));
  }
  const path_node* root = node != nullptr ? node->root : nullptr;
  const path_node* start = root;
  // A nameless root is written as the leading separator. With '\' as separator, a root followed by
  // WORK and then sales with number 2 gives \Work\Sales#2.
  if (root != nullptr && root->name_length == 0) {
    out += separator;
    start = root == node ? nullptr : root->child;
  }
  for (const path_node* n = start; n != nullptr; n = n->child) {
    if (n->name_length > 0) {
      std::string name(n->name(), static_cast<std::size_t>(n->name_length));
      // Unless the node asks to keep its case, the first character is raised and the rest lowered:
      // SALES becomes Sales. The stored name is not changed.
      if ((n->flags & DOC_KEEP_CASE) == 0) {
        name[0] = kiv::upper_session(name[0]);
        for (std::size_t i = 1; i < name.size(); ++i) name[i] = lower(name[i]);
      }
      if (n->quoting != 0) out += '\'';
      out += name;
      if (n->quoting != 0) out += "'n";
      // Numbers of 0 and below mean that none is to be shown.
      if (n->number > 0) out += "#" + std::to_string(n->number);
    }
    // The text ends at the given node even when it has no name.
    if (n == node) break;
    // Reached only when the path goes on, so no separator follows the last node; a nameless node
    // in the middle adds none either.
    if (n->name_length > 0 && n->child != nullptr) out += separator;
  }
  // Measured first: the block is exactly the text (at least one byte).
  const std::uint32_t size = out.empty() ? 1 : static_cast<std::uint32_t>(out.size());
  auto* block = static_cast<char*>(pool->allocate(pool, size, POOL_ZERO_FILL));
  if (block == nullptr) return ST_NO_MEMORY;
  std::memcpy(block, out.data(), out.size());
  *text_out = block;
  *length_out = static_cast<std::int32_t>(out.size());
  return ST_OK;
}

// Builds a new path from text; *tail is reset first, so an old path there must have been freed by
// the caller. Empty text gives an empty path and ST_OK. On a failure in the middle, *tail holds
// the nodes added so far and can be given to docfrep.
status_t docparp(host_pool* pool, const char* text, std::int32_t length, std::uint32_t flags,
                 path_node** tail, path_node** free_list) {
  if (tail == nullptr || free_list == nullptr) return ST_BAD_ITEM;
  *tail = nullptr;
  if (text == nullptr || length <= 0) return ST_OK;
  std::int32_t i = 0;
  // A leading separator becomes a nameless root with number 0; a text of just the separator is
  // that root alone.
  if (text[0] == '\\') {
    if (status_t st = docaddp(pool, nullptr, 0, 0, flags, tail, free_list); st_failed(st)) return st;
    i = 1;
    if (i == length) return ST_OK;
  }
  // Traced for \a\\b#2: after the root, i = 1 finds a; at i = 3 the segment is empty and not the
  // last, so it is skipped; i = 4 finds b#2, which adds b with number 2 and ends the loop.
  for (;;) {
    std::int32_t j = i;
    while (j < length && text[j] != '\\') ++j;
    const bool last = j >= length;
    // Two separators in a row add nothing; the last segment always adds a
    // node (a nameless one when it is empty).
    if (j > i || last) {
      if (status_t st = add_segment(pool, text + i, j - i, flags, tail, free_list); st_failed(st)) return st;
    }
    if (last) return ST_OK;
    i = j + 1;
  }
}

// Rebuilds the path node by node through docaddp, so the copy can reuse nodes of the free list.
// node serves to find the root; the copy runs to the end of the chain. On failure *tail holds the
// part already copied.
status_t docdupp(host_pool* pool, path_node* node, path_node** tail, path_node** free_list) {
  if (node == nullptr || tail == nullptr || free_list == nullptr) return ST_BAD_ITEM;
  *tail = nullptr;
  // Without a pool of its own the copy is made in the pool of the given node.
  host_pool* p = pool != nullptr ? pool : node->pool;
  for (const path_node* n = node->root; n != nullptr; n = n->child) {
    status_t st = docaddp(p, n->name(), n->name_length, n->number, n->flags, tail, free_list);
    if (st_failed(st)) return st;
  }
  return ST_OK;
}

// Equal means that each path leads the other: the nodes agree and both end at the same step. Two
// null paths are equal, and a null path equals no other.
std::int32_t doceqp(path_node* a, path_node* b) {
  if (a == nullptr || b == nullptr) return a == b ? 1 : 0;
  bool both = false;
  return compare_paths(a, b, &both) == 1 && both ? 1 : 0;
}

// Answers whether a is a leading part of b, equal paths included. A null a leads every path, even
// a null one, and for that reason it is tested before b.
std::int32_t docpref(path_node* a, path_node* b) {
  if (a == nullptr) return 1;
  if (b == nullptr) return 0;
  bool both = false;
  return compare_paths(a, b, &both);
}

// Sets a counted text from text, or from the stream if text is null. With neither, just the length
// is set, the bytes staying as they were. The buffer is allocated on first use and grows as
// needed, but is never shrunk.
status_t docsstr(counted_buffer* buffer, const char* text, tag_stream* cursor, std::int32_t length,
                 host_pool* pool) {
  // Length and capacity are stored in 16 bits, hence the upper limit.
  if (buffer == nullptr || length < 0 || length > INT16_MAX) return ST_BAD_ITEM;
  if (buffer->capacity <= 0 || buffer->bytes == nullptr) {
    if (pool == nullptr) return ST_BAD_ITEM;
    auto* bytes = static_cast<char*>(pool->allocate(pool, COUNTED_START, POOL_ZERO_FILL));
    if (bytes == nullptr) return ST_NO_MEMORY;
    buffer->bytes = bytes;
    buffer->capacity = COUNTED_START;
    buffer->length = COUNTED_START;
  }
  // Grows to exactly the length asked for: a first text of 100 bytes goes from 40 to 100. A text
  // that fits needs no pool.
  if (length > buffer->capacity) {
    if (pool == nullptr) return ST_BAD_ITEM;
    void* grown = host::xmrealc(pool, buffer->bytes, buffer->capacity, static_cast<std::uint32_t>(length), 0);
    if (grown == nullptr) return ST_NO_MEMORY;
    buffer->bytes = static_cast<char*>(grown);
    buffer->capacity = static_cast<std::int16_t>(length);
  }
  buffer->length = static_cast<std::int16_t>(length);
  if (text != nullptr) {
    std::memcpy(buffer->bytes, text, static_cast<std::size_t>(length));
  } else if (cursor != nullptr) {
    // Checked before the copy: with too few bytes left the stream position does not move and the
    // whole buffer is cleared, though its length is already the new one.
    if (bytes_left(cursor) < static_cast<std::uint32_t>(length) || cursor->content == nullptr) {
      std::memset(buffer->bytes, 0, static_cast<std::size_t>(buffer->capacity));
      return ST_FAIL;
    }
    // The cursor's generations field is the read position within content; it moves on by the bytes
    // taken.
    std::memcpy(buffer->bytes, cursor->content + cursor->generations, static_cast<std::size_t>(length));
    cursor->generations += static_cast<std::uint32_t>(length);
  }
  return ST_OK;
}

// Picks the message for an item's type: record[2] is the main choice and the bits of record[0]
// refine it. A missing record or an unlisted value gives message 554.
status_t doctype(void* manager, const std::uint32_t* record, text_handle* handle_out) {
  if (handle_out == nullptr) return ST_OK;
  std::int32_t number = 554;
  if (record != nullptr) {
    const std::uint32_t flags = record[0];
    switch (record[2]) {
      case 0:
        number = (flags & 0x100) != 0 ? 553 : 554;
        break;
      case 1:
        number = 553;
        break;
      case 2:
        // This bit outranks the type bits below: flags 0x2002 give 544, while 0x2000 gives 546.
        if ((flags & 2) != 0) {
          number = 544;
          break;
        }
        // The masked bits must equal a case exactly, so two of them set together, as in 0x3000,
        // fall to the default, 551.
        switch (flags & 0xFFF000) {
          case 0x1000:
          case 0x10000:
            number = 545;
            break;
          case 0x2000:
            number = 546;
            break;
          case 0x4000:
          case 0x100000:
            number = 547;
            break;
          case 0x8000:
            number = 548;
            break;
          case 0x20000:
          case 0x40000:
            number = 549;
            break;
          case 0x80000:
            number = 550;
            break;
          default:
            number = 551;
            break;
        }
        break;
      case 4:
        number = 552;
        break;
      default:
        number = 554;
        break;
    }
  }
  *handle_out = qissmsg(manager, 580, number);
  return ST_OK;
}

// Adds one use to an item by reading its count and writing it back. A name with number 0 is no
// particular item, and nothing is done; with a null name the number is not tested.
status_t docincr(void* token, const char* name, std::int32_t length, std::int32_t number) {
  if (name != nullptr && number == 0) return ST_OK;
  std::uint32_t count = 0;
  if (status_t st = use_count(token, name, length, number, &count); st_failed(st)) return st;
  return set_use_count(token, name, length, number, count + 1);
}

// Takes one use from an item and deletes the item when that was the last: a count of 3 becomes 2,
// a count of 1 leads to the delete and is never written as 0.
status_t docdecr(void* token, const char* name, std::int32_t length, std::int32_t number) {
  if (name != nullptr && number == 0) return ST_OK;
  std::uint32_t count = 0;
  if (status_t st = use_count(token, name, length, number, &count); st_failed(st)) return st;
  // An item without uses has none to take: its count is not wrapped round.
  if (count == 0) return ST_WRONG_STATE;
  if (count == 1) {
    // The delete takes the number by address, so it gets a copy of its own.
    std::int32_t n = number;
    return host::xysdel(token, name, length, &n, 0);
  }
  return set_use_count(token, name, length, number, count - 1);
}

// Changes one key word. The block is read, altered and written whole, so the other fifteen keys
// and the first 36 bytes keep their values.
status_t docpky(void* token, const char* name, std::int32_t length, std::int32_t number, std::int32_t index,
                std::uint32_t value) {
  if (index < 0 || index >= KEY_WORDS) return ST_BAD_ITEM;
  std::uint8_t block[KEY_BLOCK_BYTES];
  if (status_t st = read_key_block(token, name, length, number, block); st_failed(st)) return st;
  // An equal value needs no write to the item.
  if (key_at(block, index) == value) return ST_OK;
  set_key(block, index, value);
  return write_key_block(token, name, length, number, block);
}

// Changes several key words with a single write. values must hold 16 words, each one greater than
// the key to store, so that 0 can mean leave this key alone: 1 stores 0 and 5 stores 4. The key
// value 0xFFFFFFFF cannot be set this way.
status_t docpkys(void* token, const char* name, std::int32_t length, std::int32_t number,
                 const std::uint32_t* values) {
  if (values == nullptr) return ST_BAD_ITEM;
  std::uint8_t block[KEY_BLOCK_BYTES];
  if (status_t st = read_key_block(token, name, length, number, block); st_failed(st)) return st;
  bool changed = false;
  for (std::int32_t i = 0; i < KEY_WORDS; ++i) {
    if (values[i] == 0 || key_at(block, i) == values[i] - 1) continue;
    set_key(block, i, values[i] - 1);
    changed = true;
  }
  return changed ? write_key_block(token, name, length, number, block) : ST_OK;
}

// *index goes in as the key's index and comes out as its value. On failure it keeps the index. The
// key is unsigned, so one of 0xFFFFFFFF comes out as -1.
status_t docgky(void* token, const char* name, std::int32_t length, std::int32_t number,
                std::int32_t* index) {
  if (index == nullptr || *index < 0 || *index >= KEY_WORDS) return ST_BAD_ITEM;
  std::uint8_t block[KEY_BLOCK_BYTES];
  if (status_t st = read_key_block(token, name, length, number, block); st_failed(st)) return st;
  *index = static_cast<std::int32_t>(key_at(block, *index));
  return ST_OK;
}

// Gives the 16 keys as they are stored, without the one that docpkys expects to be added; to write
// them back through docpkys, add 1 to each first.
status_t docgkys(void* token, const char* name, std::int32_t length, std::int32_t number,
                 std::uint32_t* values) {
  if (values == nullptr) return ST_BAD_ITEM;
  std::uint8_t block[KEY_BLOCK_BYTES];
  if (status_t st = read_key_block(token, name, length, number, block); st_failed(st)) return st;
  for (std::int32_t i = 0; i < KEY_WORDS; ++i) values[i] = key_at(block, i);
  return ST_OK;
}

// Writes the class names and then lets the object write its own contents behind them, the order in
// which docrsob reads. Without argument_2 only the reference is written.
status_t docstob(void* stream, void* object, void* argument_2, void* argument_3) {
  if (stream == nullptr || object == nullptr) return ST_PERSIST_FAILED;
  if (!write_class_reference(stream, object, MAX_FAMILY, MAX_CLASS)) return ST_PERSIST_FAILED;
  if (argument_2 == nullptr) return ST_OK;
  argument_item items[3] = {make_address_item(0, ITEM_ADDRESS, stream),
                            make_address_item(0, ITEM_ADDRESS, argument_2),
                            make_address_item(0, ITEM_ADDRESS, argument_3)};
  // The status of the object's own method is passed on unchanged, unlike the failures above.
  return wobmth(object, nullptr, OM_PERSIST_YOURSELF, 3, items);
}

// Reads an object reference, makes an object of that class and has it restore itself from the same
// cursor, which then stands just behind the names. Unless the restore step is reached, *object_out
// is null.
status_t docrsob(tag_stream* cursor, host_pool* pool, void** manager_cell, void* argument,
                 void** object_out) {
  if (object_out != nullptr) *object_out = nullptr;
  if (cursor == nullptr || object_out == nullptr) return ST_RESTORE_FAILED;
  // The names are kept without a closing NUL; their lengths go with them into the items.
  char family[MAX_FAMILY], name[MAX_CLASS];
  std::uint16_t tag = 0;
  std::uint32_t family_length = 0, name_length = 0;
  // The order matters: each length is checked against its buffer before the bytes are read into
  // it. For a family name of 3 bytes at stream start, the tag is at 0, the length at 4, the name
  // at 8 to 10, the second tag at 12 and its length at 16.
  if (st_failed(read_u16(cursor, &tag)) || tag != TAG_FAMILY || st_failed(read_u32(cursor, &family_length)) ||
      family_length == 0 || family_length > MAX_FAMILY ||
      st_failed(read_bytes(cursor, family, family_length)) || st_failed(read_u16(cursor, &tag)) ||
      tag != TAG_CLASS || st_failed(read_u32(cursor, &name_length)) || name_length == 0 ||
      name_length > MAX_CLASS || st_failed(read_bytes(cursor, name, name_length)))
    return ST_RESTORE_FAILED;
  // A string manager is required, because the new object is given it on creation.
  void* manager = manager_cell != nullptr ? *manager_cell : nullptr;
  if (manager == nullptr) return ST_RESTORE_FAILED;
  session_control_block* session = qisggcb(nullptr);
  if (session == nullptr || session->root == nullptr) return ST_RESTORE_FAILED;
  argument_item family_item = make_text_item(KEY_FAMILY, family, static_cast<std::uint16_t>(family_length));
  argument_item class_item = make_text_item(KEY_CLASS, name, static_cast<std::uint16_t>(name_length));
  // The stored names choose the class: only a class that restores itself
  // from a stream is made, never an arbitrary class of the host.
  argument_item query[3] = {family_item, class_item,
                            make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr)};
  if (st_failed(wobmth(session->root, nullptr, OM_GET_CLASS, 3, query)) || query[2].address == nullptr ||
      !binds(static_cast<const class_record*>(query[2].address), OM_RESTORE_YOURSELF))
    return ST_RESTORE_FAILED;
  argument_item items[5] = {family_item, class_item,
                            make_address_item(KEY_RESULT_OBJECT, ITEM_OBJECT, nullptr),
                            make_address_item(KEY_POOL, ITEM_ADDRESS, pool),
                            make_address_item(KEY_STRING_MANAGER, ITEM_OBJECT, manager)};
  status_t st = wobmth(session->root, nullptr, OM_NEW_INSTANCE, 5, items);
  // A failed creation keeps its own status; most other failures here are reported as
  // ST_RESTORE_FAILED.
  if (st_failed(st)) return st;
  *object_out = items[2].address;
  if (*object_out == nullptr) return ST_RESTORE_FAILED;
  // The object gets the address of the manager's cell, not the manager itself, and the caller's
  // argument unchanged.
  argument_item restore[3] = {make_address_item(0, ITEM_ADDRESS, cursor),
                              make_address_item(0, ITEM_ADDRESS, manager_cell),
                              make_address_item(0, ITEM_ADDRESS, argument)};
  // If this step fails, *object_out still holds the new object, so the caller has to delete it in
  // that case too.
  return wobmth(*object_out, nullptr, OM_RESTORE_YOURSELF, 3, restore);
}

}  // extern "C"

}  // namespace qis
