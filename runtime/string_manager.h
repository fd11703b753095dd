// QIS.STRING_MANAGER: interned texts behind stable text handles.
//
// A handle points at the public part of a text_entry. Entries live in blocks
// of 100 taken from the manager's pool and are never moved or freed one at a
// time; texts live in string_records in the pages of the manager's own
// string set. Equal texts interned in one manager give one handle: entries
// are found by a CRC-32 key in 128 text buckets or 127 message buckets, and
// two entries with equal keys are the same text only when their bytes are
// equal (a different text with the same key is re-hashed).
//
// string_record (in a page, 4-aligned; in memory only):
//   tag "OsT", flags (1 message, 2 argument block, 4 literal, 8 flagged,
//   16 system directive text: macro-variable directives are expanded only in
//   such texts), key length, text length (or message set), message number,
//   argument block page/offset/count/bytes, key text offset (0: the key text
//   is the stored text), then the text and a NUL, then the key text and a
//   NUL when it differs from the stored text.
#pragma once

#include <cstdint>

#include "host/object_records.h"
#include "host/object_system.h"
#include "host/types.h"
#include "runtime/qis_base.h"
#include "runtime/support/balanced_tree.h"

namespace qis {

struct string_manager_block;

// The public part of an entry; a text_handle points here.
struct text_handle_data {
  std::uint32_t folded_crc;  // CRC-32 of the stored text upper-cased; 0xFFFFFFFF without one
  std::uint32_t key;         // the hash, or (set << 16) | number for a plain message
  std::uint16_t page;        // 0xFFFF: plain catalogue message (no record)
  std::uint16_t offset;      // record offset; a plain message's cached length (0xFFFF unknown)
  string_manager_block* owner;
};
using text_handle = const text_handle_data*;

struct text_entry {
  kiv::tree_node links;  // left doubles as the chain link; balance as the chain marker 0xFC19
  std::uint16_t spare;
  text_handle_data pub;
};

// argument_record: one compiled argument of a directive text.
struct argument_record {
  std::uint16_t format;  // 0xFFFF: none
  std::int16_t width;    // -32768: unspecified
  std::int16_t precision;
  std::int16_t type;  // 3 int, 4 long, 5 double, 20/-20 counted text, 66 handle, 0 width carrier
  union {
    std::int32_t i;
    double d;
    const void* p;
    struct {
      std::uint16_t offset;
      std::int16_t length;
      std::uint32_t spare;
      const char* text;
    } counted;
  } value;
};

constexpr std::int16_t UNSPECIFIED = -32768;
constexpr std::int32_t MAX_RECORDS = 16;
constexpr std::int32_t EXPANSION_BYTES = 4000;

// One argument of a directive text as a caller hands it over: a typed
// vector with a count replaces the variable argument list, so that a text
// asking for more arguments than were given is refused.
struct text_argument {
  std::int16_t type;    // 3 int, 4 long, 5 double, 6 text, 17 pointer ("@"), 66 handle
  std::int32_t length;  // texts: -1 NUL-terminated
  union {
    std::int32_t i;
    double d;
    const void* p;
  };
};

inline text_argument int_arg(std::int32_t v) { text_argument a{3, 0, {}}; a.i = v; return a; }
inline text_argument double_arg(double v) { text_argument a{5, 0, {}}; a.d = v; return a; }
inline text_argument text_arg(const char* t, std::int32_t n = -1) { text_argument a{6, n, {}}; a.p = t; return a; }
inline text_argument handle_arg(text_handle h) { text_argument a{66, 0, {}}; a.p = h; return a; }
// For "@": the directive's value is read through the pointer (an int, a
// double, a text pointer or a handle, by the directive's letter).
inline text_argument pointer_arg(const void* p) { text_argument a{17, 0, {}}; a.p = p; return a; }

// The argument list of KEY_VARARGS.
struct argument_list {
  const text_argument* arguments;
  std::int32_t count;
};

constexpr status_t ST_TOO_FEW_ARGUMENTS = 0x80122004;  // ST_BAD_ARGUMENT

struct page_header {
  std::uint16_t capacity;
  std::uint16_t used;
};

struct string_set_block {
  void* owner;
  char tag[4];  // "OsEt"
  host_pool* pool;
  string_set_block* next;
  std::int32_t strings;
  std::int32_t bytes;
  std::int32_t message_set;
  std::int32_t message_index;
  std::int32_t index_stride;
  std::int32_t pages;
  std::int32_t page_capacity;
  std::int32_t page_size;
  std::int32_t allocated;
  page_header** page_array;
};

struct catalogue_word {
  std::uint16_t spare;
  std::uint16_t length;
  const char* text;
};

struct entry_block;
struct result_buffer;

struct string_manager_block {
  qis_block base;
  host_lock lock;
  string_set_block own;
  string_set_block* extra_sets;
  catalogue_word words[6];  // ERROR, WARNING, FATAL, NOTE, line, column
  host_pool* pool;
  void* format_rows;
  void* format_root;
  text_entry* free_entries;
  entry_block* entry_blocks;
  text_entry* text_buckets[128];
  text_entry* message_buckets[127];
  void* spare_table_node;
  const std::uint32_t* crc_table;
  std::int32_t key_636, key_637, format_rows_used, format_capacity;
  std::int32_t message_set;  // KEY_MESSAGE_SET
  std::int32_t directives;   // KEY_DIRECTIVES
  char expansion[EXPANSION_BYTES];
  result_buffer* results;    // per-task result buffers (see result_area)
};

// Class-definition routine of QIS.STRING_MANAGER (class dispatch row 12).
status_t qistrnd(class_request* request);

// The manager's block from the object (null for a null object).
string_manager_block* manager_of(void* object);

// Interning, called with the manager's lock held; null when nothing could be
// interned (*status says why).
text_handle add_string(string_manager_block* m, const char* key, std::int32_t key_length, const char* text,
                       std::int32_t text_length, std::int32_t set, std::int32_t number,
                       const argument_record* records, std::int32_t count, std::int32_t flags_extra,
                       bool literal, status_t* status);

// The record of a handle, or null.
const std::uint8_t* record_of(text_handle h);

// What persisting a string reads of a handle's record: its flags (1
// message, 2 argument block, 4 literal, 8 flagged, 16 system text), the
// stored text or the message set and number, and the argument records
// (counted-text values point into the record's argument block). False for a
// handle without a record.
struct record_view {
  std::uint8_t flags;
  const char* text;
  std::int32_t text_length;
  std::int32_t set;
  std::int32_t number;
  const argument_record* records;
  std::int32_t count;
};
bool view_record(text_handle h, record_view* out);
// Sets the flagged bit of a handle's record (no record: nothing).
void mark_flagged(text_handle h);

// What an expansion reads besides the handle: the string set through which
// catalogue messages are read (its message set, index and stride), and the
// directive letters that are dropped instead of being copied as they stand.
struct expansion_options {
  const string_set_block* set = nullptr;
  const char* drop = nullptr;
  std::int32_t drop_count = 0;
  void* const* collections = nullptr;  // scalar collections for "%(name)" directives
  std::int32_t collection_count = 0;
};

// Looks a name up in a scalar collection (OM_FIND with the name's handle);
// with climb, a name the collection lacks is looked up in its parent scope,
// which the collection answers to OM_FIND of the hidden text entry
// "^P_S_T^". The value item is cleared (type 0) on failure.
extern "C" status_t qisscvl(argument_item* value_out, void* collection, text_handle name, std::int32_t climb);

// Expands a handle into out (capacity bytes), with its owner's tables; the
// caller holds the owner's lock. Answers the length.
std::int32_t expand(text_handle h, char* out, std::int32_t capacity, bool final, bool scalars_off,
                    const expansion_options* options = nullptr);

// True when set is a string set (its tag reads "OsEt").
bool valid_set(const string_set_block* set);

// The buffer in which results of this task's calls on m are handed out:
// valid until this task's next call on m, and never written by another task.
char* result_area(string_manager_block* m);

// The directive engine. args non-null: compile mode (records are filled from
// args, at most MAX_RECORDS, *record_count set); otherwise expansion from the
// records. Answers the bytes needed by counted-text arguments, or a negative
// value when the text asks for more arguments than were given.
std::int32_t parse(string_manager_block* m, const char* text, std::int32_t length, argument_record* records,
                   std::int32_t* record_count, char* out, std::int32_t capacity, std::int32_t* out_length,
                   const argument_list* args, std::int32_t keep, bool final, bool system_text,
                   const expansion_options* options = nullptr);

// The naming rule of name mode 0 (from the option VALIDVARNAME); other modes
// are answered unchanged.
std::int32_t resolve_name_mode(std::int32_t mode);

// Methods of the manager built in other files.
status_t sm_unique(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                   argument_item* items);
status_t sm_string_set(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                       argument_item* items);
status_t sm_del_string_set(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                           argument_item* items);
status_t sm_reset_string_set(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                             argument_item* items);

// The format table: the index of a specification (interned once), or -1;
// without a text the format text is the host's description of the format
// reference (100 or more; -1 below); the blank-stripped text of an index (0
// when there is none); release.
std::int32_t add_format(string_manager_block* m, std::int32_t reference, const char* text, std::int32_t length);
std::int32_t format_specification(const string_manager_block* m, std::int32_t index, const char** text);
void release_format_table(string_manager_block* m);

// The first position from offset at which byte starts a character, or -1;
// in a double-byte session an occurrence inside a character does not count.
std::int32_t kstrpos(const char* text, std::int32_t offset, std::int32_t length, char byte);

// Justifies length bytes in a width-byte field: 'l', 'r' or 'c'.
void justify(char* buffer, std::int32_t length, std::int32_t width, char letter);

// Shared routines.
kiv::tree_node* qisbdf(kiv::tree_node** root, kiv::tree_node* node, std::int32_t key_length,
                       std::int32_t key_offset);
// Quotes text in place in a buffer of capacity bytes; answers the new length
// or -1 when it does not fit (nothing is changed then).
std::int32_t quote_me(char* text, std::int32_t length, std::int32_t mode, std::int32_t capacity);

}  // namespace qis
