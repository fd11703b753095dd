// String tables and persisted strings (methods of QIS.STRING_MANAGER).
//
// Stored member (offsets from the member's start):
//   0     u16   number of strings n (at most 0xFFFF; index 0xFFFF means none)
//   2..   n persisted strings, in index order from 0
//
// Persisted string (u32 words 4-aligned, u16 words 2-aligned, bytes
// unaligned; alignment counted from the member's start):
//   u32   h, 1..4: number of header words
//   u16   flags: 1 catalogue message, 2 argument records follow, 4 literal,
//         8 flagged, 16 system text; 0xFFFF alone (h = 1): a null handle
//   u16   number of argument records (only with flag 2; at most 16)
//   u16   message set, u16 message number (only with flag 1)
//   text (flag 1 clear):
//     u32 length (at most 0xFFFF), then the text bytes
//   per argument record (flag 2):
//     u16 format index (0xFFFF: none), i16 width, i16 precision, i16 type
//     format specification (index not 0xFFFF): u32 length 1..32, bytes
//     value by type: 3, 4: u32; 5: 8-byte double (4-aligned);
//       20, -20: u32 length (at most 0x7FFF), bytes;
//       66: a complete nested persisted string; other types: nothing
// The header words agree with the flags: h = 1 + (flag 2) + 2 * (flag 1).
// A catalogue message written as expanded text has flags 1 and 2 cleared.
#include "runtime/string_tables.h"

#include <cstddef>
#include <cstring>
#include <vector>

#include "host/ids.h"
#include "host/item_store_records.h"
#include "host/item_store_services.h"
#include "host/kernel_messages.h"
#include "host/object_records.h"
#include "host/status.h"
#include "host/supervisor_messages.h"
#include "host/types.h"
#include "runtime/instance_lock.h"
#include "runtime/persistence.h"
#include "runtime/support/dispatch.h"
#include "runtime/support/text.h"

namespace qis {

namespace {

// Writes the distinct strings of an object as one counted member and later turns that member back
// into interned handles. In write mode, persist calls register handles in a tree that gives out
// indexes, and deleting the table opens the member, writes the strings in index order and frees
// the table. In read mode, creating the table reads the whole member at once, so later restore
// calls merely look up an index. A string can also bypass the table and go straight to or from an
// open token or stream; both routes share write_string and restore_string. Access to a manager's
// interned strings is guarded by its lock.
constexpr std::uint8_t F_MESSAGE = 1, F_ARGS = 2, F_LITERAL = 4, F_FLAGGED = 8, F_SYSTEM = 16;
constexpr std::uint32_t MEMBER_KIND = 16;
constexpr std::uint32_t READ_WHOLE = 0x40001;
constexpr std::uint32_t MASK_ROOT_TOKEN = 0x100, MASK_EXTENSION = 0x8;
constexpr std::uint32_t MAX_TEXT = 0xFFFF;
constexpr std::uint32_t MAX_ARGUMENT_TEXT = 0x7FFF;
constexpr std::uint32_t MAX_SPECIFICATION = 32;
constexpr std::int32_t THREE_PART_NAME = 64;  // the only 64-byte binary argument
// Nested handles inside argument records: a stored string nests no deeper.
constexpr std::int32_t MAX_NESTED_STRINGS = 8;

string_manager_block* block_of(void* object, const method_context* context) {
  return module_block<string_manager_block>(object, context);
}

// Blocks come back zero-filled, and callers rely on it: a fresh table record already has a null
// root, null handles and zero counts, so free_table can be called on it at any point.
void* pool_alloc(string_manager_block* m, std::size_t size) {
  return m->pool->allocate(m->pool, static_cast<std::uint32_t>(size), POOL_ZERO_FILL);
}
// The pool is told the block's size on release, so the caller must pass the same size it allocated
// with.
void pool_free(string_manager_block* m, void* p, std::size_t size) {
  if (p != nullptr) m->pool->release(m->pool, p, static_cast<std::uint32_t>(size), 0);
}

struct manager_lock {
  // Declared before status because members are initialised in declaration order and the acquire
  // call reads lock.
  host_lock* lock;
  status_t status;
  explicit manager_lock(string_manager_block* m) : lock(&m->lock), status(lock_acquire(lock)) {}
  ~manager_lock() {
    // A lock that was not acquired must not be released, so users test status first and the
    // destructor tests it again.
    if (!st_failed(status)) lock_release(lock);
  }
};

// The size of the handle array is recomputed from count, so count must be set as soon as handles
// is allocated and must not change afterwards. The tree nodes are not freed here; free_nodes has
// to run first.
void free_table(string_manager_block* m, string_table_record* t) {
  if (t->handles != nullptr) pool_free(m, t->handles, static_cast<std::size_t>(t->count) * sizeof(text_handle));
  pool_free(m, t, sizeof *t);
}

// ---- writing ----

// Expands a catalogue message as text (non-final, named scalars kept).
std::int32_t expand_message(text_handle h, char* out) {
  // Locks the manager that owns the handle, not one passed in. A failed lock gives -1, which
  // write_string turns into a write error.
  manager_lock guard(h->owner);
  if (st_failed(guard.status)) return -1;
  return expand(h, out, EXPANSION_BYTES, false, true, nullptr);
}

status_t write_header(void* token, const std::uint16_t* words, std::int32_t n) {
  return host::xyswrit(token, "*s", n, words);
}

// Writes one string and recurses for type 66 arguments. It first settles which flags, numbers and
// text describe the handle, then writes header and text, then the argument records. A failure part
// way leaves a partial string behind, so the caller must treat the whole item as failed.
status_t write_string(void* token, text_handle h, bool flagged, bool as_text, std::int32_t depth) {
  // Depth starts at 0 for the outer string, so depths 0 to 8 are accepted and 9 is refused.
  // restore_string applies the same limit, which keeps anything written here readable.
  if (depth > MAX_NESTED_STRINGS) return ST_STRING_WRITE;
  // Marked before the record is viewed, so that the flags taken from the view can include the
  // mark.
  if (flagged && h != nullptr) mark_flagged(h);
  record_view v{};
  bool has_record = h != nullptr && view_record(h, &v);
  // A handle without a record is valid only when its page is 0xFFFF, the form of a plain catalogue
  // message. Any other handle without a record is stored as a null handle.
  if (h == nullptr || (!has_record && h->page != 0xFFFF)) {
    const std::uint16_t null_word = 0xFFFF;
    return write_header(token, &null_word, 1);
  }
  // Such a handle carries its message in the key: the upper 16 bits are the set, the lower 16 the
  // number. Key 0x00020005 gives set 2, number 5.
  if (!has_record) {  // a plain catalogue message
    v.flags = static_cast<std::uint8_t>(F_MESSAGE | (flagged ? F_FLAGGED : 0));
    v.set = static_cast<std::int32_t>(h->key >> 16);
    v.number = static_cast<std::int32_t>(h->key & 0xFFFF);
  }
  bool message = (v.flags & F_MESSAGE) != 0;
  // The arguments are already merged into the expanded text, so their flag goes too and no records
  // follow. Flags 1 + 2 + 8 = 11 become 8, the header is one word, and the string later restores
  // as ordinary text.
  if (message && as_text) {
    std::vector<char> text(EXPANSION_BYTES);
    std::int32_t n = expand_message(h, text.data());
    if (n < 0) return ST_STRING_WRITE;
    std::uint16_t flags = static_cast<std::uint16_t>(v.flags & ~(F_MESSAGE | F_ARGS));
    return host::xyswrit(token, "*s*c", 1, &flags, n, text.data());
  }
  std::uint16_t words[4];
  std::int32_t n = 0;
  // The order is flags, count, set, number. Flags 3 give four words and flags 1 give three; the
  // reader finds set and number by counting back from the end.
  words[n++] = v.flags;
  if ((v.flags & F_ARGS) != 0) words[n++] = static_cast<std::uint16_t>(v.count);
  if (message) {
    words[n++] = static_cast<std::uint16_t>(v.set);
    words[n++] = static_cast<std::uint16_t>(v.number);
  }
  // A message stores no text, since set and number identify it; any other string has its length
  // and bytes straight after the header.
  status_t st = message ? write_header(token, words, n)
                        : host::xyswrit(token, "*s*c", n, words, v.text_length, v.text);
  if (st_failed(st)) return st;
  if ((v.flags & F_ARGS) == 0) return ST_OK;
  for (std::int32_t i = 0; i < v.count; ++i) {
    const argument_record& r = v.records[i];
    const char* spec = nullptr;
    std::int32_t spec_length = r.format == 0xFFFF ? 0 : format_specification(h->owner, r.format, &spec);
    // Without a usable specification the index is stored as 0xFFFF, which tells the reader that no
    // specification bytes follow. Any other stored index merely signals their presence: the reader
    // registers the bytes anew and takes the index it gets then.
    std::uint16_t fields[4] = {static_cast<std::uint16_t>(spec_length > 0 ? r.format : 0xFFFF),
                               static_cast<std::uint16_t>(r.width), static_cast<std::uint16_t>(r.precision),
                               static_cast<std::uint16_t>(r.type)};
    if (st_failed(st = host::xyswrit(token, "4s", fields))) return st;
    if (spec_length > 0 && st_failed(st = host::xyswrit(token, "*c", spec_length, spec))) return st;
    switch (r.type) {
      case 3: case 4: st = host::xyswrit(token, "i", r.value.i); break;
      case 5: st = host::xyswrit(token, "d", r.value.d); break;
      case 20: case -20: {
        // A negative length is stored as an empty value, with a non-null pointer still handed to
        // the writer.
        std::int32_t length = r.value.counted.length < 0 ? 0 : r.value.counted.length;
        const char* text = length > 0 ? r.value.counted.text : "";
        char name[THREE_PART_NAME];
        if (r.type == -20 && length == THREE_PART_NAME) {
          // A three-part name record: its unused bytes are stored as zeros.
          std::memcpy(name, text, sizeof name);
          std::memset(name + 8, 0, 12);
          std::memset(name + 62, 0, 2);
          text = name;
        }
        st = host::xyswrit(token, r.type == 20 ? "*c" : "*b", length, text);
        break;
      }
      // The nested string inherits the flagged and as_text choices, so a message inside an
      // argument is also expanded when the outer one would be. A null nested handle is written as
      // the null word, keeping the record complete.
      case 66: st = write_string(token, static_cast<text_handle>(r.value.p), flagged, as_text, depth + 1); break;
      default: break;
    }
    if (st_failed(st)) return st;
  }
  return ST_OK;
}

// True when the store holding the directory has no type tag of the system
// (its root's extension is empty or starts F0 0D 00 00): catalogue messages
// are then written as their text.
status_t untagged_store(void* token, bool* untagged) {
  host::item_information_record r{};
  // Two queries are needed: the first gets the root's token from the given token, the second reads
  // the root's extension.
  status_t st = host::xysinfo(token, &r, nullptr, -1, 0, 0, MASK_ROOT_TOKEN);
  if (st_failed(st)) return st;
  if (r.root_token == nullptr) return ST_FAIL;
  host::item_information_record root{};
  if (st_failed(st = host::xysinfo(r.root_token, &root, nullptr, -1, 0, 0, MASK_EXTENSION))) return st;
  static const std::uint8_t plain[4] = {0xF0, 0x0D, 0x00, 0x00};
  // An extension shorter than four bytes is compared over its own length, so the two bytes F0 0D
  // also count as untagged, as does an absent extension.
  std::uint32_t n = root.extension == nullptr ? 0 : (root.extension_length < 4 ? root.extension_length : 4);
  *untagged = n == 0 || std::memcmp(root.extension, plain, n) == 0;
  return ST_OK;
}

// The tree is ordered by handle, not by registration, so this walk drops each node into the slot
// of its index. The cast relies on links being the first member of table_node.
void collect(kiv::tree_node* n, std::vector<table_node*>& by_index) {
  if (n == nullptr) return;
  collect(n->left, by_index);
  auto* t = reinterpret_cast<table_node*>(n);
  if (t->index < by_index.size()) by_index[t->index] = t;
  collect(n->right, by_index);
}

// ---- reading ----

struct restore_state {
  string_manager_block* m;
  tag_stream* s;
  bool damaged = false;  // the cursor no longer stands at a string boundary
};

status_t restore_string(restore_state& rs, std::int32_t depth, text_handle* out);

// The stored bytes do not describe a string: reported through the host
// once, at the point of damage.
status_t overrun(restore_state& rs) {
  // The flag keeps one damaged spot from being logged again, and it tells callers to stop reading;
  // a plain failure status without it means the next string can still be read.
  if (!rs.damaged) host::xprrlog(0, ST_FAIL);
  rs.damaged = true;
  return ST_BAD_STREAM;
}

// Reads one string's bytes and interns it. Texts and counted arguments are
// used where they lie in the stream, which stays in memory for the call.
status_t restore_string(restore_state& rs, std::int32_t depth, text_handle* out) {
  *out = nullptr;
  tag_stream* s = rs.s;
  // The limit stops a damaged or endlessly nested stream from exhausting the stack.
  if (depth > MAX_NESTED_STRINGS) return overrun(rs);
  std::uint32_t n = 0;
  std::uint16_t words[4] = {};
  // The range test must come before the loop, since n decides how many entries of words[4] are
  // filled.
  if (st_failed(read_u32(s, &n)) || n < 1 || n > 4) return overrun(rs);
  for (std::uint32_t i = 0; i < n; ++i)
    if (st_failed(read_u16(s, &words[i]))) return overrun(rs);
  // The null word is valid only on its own. The result is then success with *out still null.
  if (words[0] == 0xFFFF) return n == 1 ? ST_OK : overrun(rs);
  std::uint16_t flags = words[0];
  bool message = (flags & F_MESSAGE) != 0, with_args = (flags & F_ARGS) != 0;
  // Flags 3 need 1 + 1 + 2 = 4 words, flags 1 need 3 and flags 4 need 1. Past this test the fixed
  // positions used below are known to be filled.
  if (n != 1u + (with_args ? 1u : 0u) + (message ? 2u : 0u)) return overrun(rs);
  std::int32_t arg_count = with_args ? words[1] : 0;
  // Tested before any record is read because records has room for MAX_RECORDS entries.
  if (arg_count > MAX_RECORDS) return overrun(rs);
  // Set and number are the last two words with or without a count: words 1 and 2 for flags 1,
  // words 2 and 3 for flags 3.
  std::int32_t set = message ? words[n - 2] : 0, number = message ? words[n - 1] : 0;
  const char* text = nullptr;
  std::uint32_t text_length = 0;
  if (!message) {
    // The length is tested against the bytes left before the cursor moves, so text cannot point
    // past the stream's end.
    if (st_failed(read_u32(s, &text_length)) || text_length > MAX_TEXT || text_length > bytes_left(s))
      return overrun(rs);
    // The generations field serves as the read offset within content here, so text read in place
    // has to advance it by hand.
    text = reinterpret_cast<const char*>(s->content + s->generations);
    s->generations += text_length;
  }
  argument_record records[MAX_RECORDS];
  bool failed = false;
  for (std::int32_t i = 0; i < arg_count; ++i) {
    argument_record& r = records[i];
    r = argument_record{};
    std::uint16_t fields[4];
    for (auto& f : fields)
      if (st_failed(read_u16(s, &f))) return overrun(rs);
    r.format = 0xFFFF;
    // The casts bring back the sign: a stored 0xFFFF becomes -1, and type -20 is recognised again
    // in the switch below.
    r.width = static_cast<std::int16_t>(fields[1]);
    r.precision = static_cast<std::int16_t>(fields[2]);
    r.type = static_cast<std::int16_t>(fields[3]);
    if (fields[0] != 0xFFFF) {
      std::uint32_t length = 0;
      char spec[MAX_SPECIFICATION];
      // The specification is registered at its full 32 bytes, so a shorter one must be padded with
      // blanks. A stored "%5d" becomes those three characters and 29 blanks.
      std::memset(spec, ' ', sizeof spec);
      if (st_failed(read_u32(s, &length)) || length == 0 || length > MAX_SPECIFICATION ||
          st_failed(read_bytes(s, spec, length)))
        return overrun(rs);
      // Held just for this block. It is released before a type 66 value is read, because the
      // nested call takes the manager's lock itself.
      manager_lock guard(rs.m);
      std::int32_t index = st_failed(guard.status) ? -1 : add_format(rs.m, 0, spec, MAX_SPECIFICATION);
      // The failure is noted and reading goes on, because the rest of the record must still be
      // consumed for the cursor to reach the next string.
      if (index < 0) failed = true;
      else r.format = static_cast<std::uint16_t>(index);
    }
    switch (r.type) {
      case 3: case 4: {
        std::uint32_t v = 0;
        if (st_failed(read_u32(s, &v))) return overrun(rs);
        r.value.i = static_cast<std::int32_t>(v);
        break;
      }
      case 5:
        if (st_failed(read_double(s, &r.value.d))) return overrun(rs);
        break;
      case 20: case -20: {
        std::uint32_t length = 0;
        if (st_failed(read_u32(s, &length)) || length > MAX_ARGUMENT_TEXT || length > bytes_left(s))
          return overrun(rs);
        // The narrowing is exact because the length was limited to 0x7FFF, the largest 16-bit
        // signed value.
        r.value.counted.length = static_cast<std::int16_t>(length);
        r.value.counted.text = reinterpret_cast<const char*>(s->content + s->generations);
        s->generations += length;
        break;
      }
      case 66: {
        text_handle nested = nullptr;
        status_t st = restore_string(rs, depth + 1, &nested);
        // Damage in a nested string has already been logged and leaves no boundary to resume from,
        // so it ends the outer string at once. Any other nested failure is remembered in failed
        // while the remaining records are read.
        if (rs.damaged) return st;
        if (st_failed(st)) failed = true;
        r.value.p = nested;
        break;
      }
      default: break;
    }
  }
  // Every byte of the string is read: a failure from here on leaves the
  // cursor at the next string.
  if (failed) return ST_BAD_STREAM;
  std::vector<char> catalogue;
  std::int32_t source_length = static_cast<std::int32_t>(text_length);
  const char* source = text;
  // The catalogue text is needed just to merge arguments into it; a message without arguments is
  // interned by set and number alone.
  if (message && arg_count > 0) {
    catalogue.resize(EXPANSION_BYTES);
    status_t st = host::wkread(set, number, catalogue.data(), EXPANSION_BYTES, &source_length);
    if (st_failed(st)) {
      host::xprrlog(0, st);
      return ST_BAD_STREAM;
    }
    // The reported length may not fit the buffer, so it is held between 0 and EXPANSION_BYTES
    // before the text is scanned.
    if (source_length > EXPANSION_BYTES) source_length = EXPANSION_BYTES;
    if (source_length < 0) source_length = 0;
    source = catalogue.data();
  }
  // Stays held until the end of the function: key may point into the manager's shared expansion
  // buffer, which must not change between parse and add_string.
  manager_lock guard(rs.m);
  if (st_failed(guard.status)) return ST_BAD_STREAM;
  const char* key = message ? nullptr : text;
  std::int32_t key_length = message ? 0 : static_cast<std::int32_t>(text_length);
  std::int32_t count = arg_count;
  // With arguments and a '%' in the source, the string is keyed by its expanded text, while the
  // unexpanded text and the records are still passed to add_string. Without a '%', the arguments
  // cannot alter the text and the plain key stands.
  if (arg_count > 0 && source != nullptr && kstrpos(source, 0, source_length, '%') >= 0) {
    argument_record scratch[MAX_RECORDS];
    // parse gets its own copy of the records and the count, so add_string receives them as they
    // were read.
    std::memcpy(scratch, records, static_cast<std::size_t>(arg_count) * sizeof(argument_record));
    std::int32_t scratch_count = arg_count, produced = 0;
    parse(rs.m, source, source_length, scratch, &scratch_count, rs.m->expansion, EXPANSION_BYTES, &produced, nullptr,
          message ? 0 : 1, true, true);
    key = rs.m->expansion;
    key_length = produced;
  }
  status_t st = ST_OK;
  text_handle h = add_string(rs.m, key, key_length, message ? nullptr : text,
                             message ? 0 : static_cast<std::int32_t>(text_length),
                             set, number, count > 0 ? records : nullptr, count, flags & (F_FLAGGED | F_SYSTEM),
                             (flags & F_LITERAL) != 0, &st);
  // Not marked as damage: the stream was read to the string's end, so a table load leaves this
  // entry null and carries on.
  if (h == nullptr) return ST_BAD_STREAM;
  *out = h;
  return ST_OK;
}

const argument_item* find(std::int32_t count, const argument_item* items, std::int32_t key) {
  // Starts at 2 because items 0 and 1 are the result and the handle, read by position. The first
  // item with the key wins.
  for (std::int32_t i = 2; i < count; ++i)
    if (items[i].key == key) return &items[i];
  return nullptr;
}

// Registers a handle in a write-mode table; *index gets its index.
status_t register_string(string_manager_block* m, string_table_record* t, text_handle h, std::uint16_t* index) {
  // A null handle, or one whose record is gone, is not an error; *index is left alone, so the
  // caller must have preset it to NO_INDEX.
  if (h == nullptr || (h->page != 0xFFFF && record_of(h) == nullptr)) return ST_OK;
  // Indexes run from 0 to 0xFFFE. At 0xFFFF the table is full, since that value means no string.
  if (t->mode == TABLE_READ || t->next >= NO_INDEX) return ST_STRING_WRITE;
  // The tree insert needs a node before it is known whether the handle is new. A node left over
  // from a duplicate is parked in the manager and tried first here, which saves an allocation for
  // repeated strings.
  auto* node = static_cast<table_node*>(m->spare_table_node);
  if (node == nullptr) node = static_cast<table_node*>(pool_alloc(m, sizeof(table_node)));
  if (node == nullptr) return ST_STRING_WRITE;
  std::memset(node, 0, sizeof *node);
  node->handle = h;
  node->key = h->key;
  // Keyed by the handle itself: two distinct strings may share a 32-bit key
  // (a text's hash and a plain message's set and number), never a handle.
  auto* found = reinterpret_cast<table_node*>(
      qisbdf(&t->root, &node->links, static_cast<std::int32_t>(sizeof(text_handle)), offsetof(table_node, handle)));
  // Getting our own node back means it was linked in; a different one is the earlier entry for the
  // same handle. Registering A, B, A gives 0, 1, 0, and next stays at 2, the number of distinct
  // strings.
  if (found == node) {
    node->index = static_cast<std::uint16_t>(t->next++);
    // The tree now owns the node, so it must not be handed out again as the spare.
    m->spare_table_node = nullptr;
  } else {
    m->spare_table_node = node;
  }
  *index = found->index;
  return ST_OK;
}

// Children go before their parent, because the parent's links are read to reach them.
void free_nodes(string_manager_block* m, kiv::tree_node* n) {
  if (n == nullptr) return;
  free_nodes(m, n->left);
  free_nodes(m, n->right);
  pool_free(m, n, sizeof(table_node));
}

}  // namespace

// Creates a table and returns it in items[0]. For writing it just records directory, name and
// mode; for reading it loads and interns the whole member before returning. The table must be
// handed to sm_del_string_table in either case.
status_t sm_string_table(void* object, const method_context* context, std::int32_t, std::int32_t count,
                         argument_item* items) {
  if (count < 1 || items == nullptr) return ST_TOO_FEW_ITEMS;
  // Set first so that an early return leaves a null table. Missing items count as success with
  // that null result.
  items[0] = make_address_item(0, ITEM_ADDRESS, nullptr);
  if (count < 4 || items[1].address == nullptr || items[2].counted.address == nullptr || items[2].counted.length == 0)
    return ST_OK;
  std::int32_t name_length = items[2].counted.length;
  // The name is copied into a fixed array of MAX_MEMBER_NAME bytes; its length is kept beside it,
  // as no terminator is stored.
  if (name_length > MAX_MEMBER_NAME) return ST_BAD_ARGUMENT;
  string_manager_block* m = block_of(object, context);
  auto* t = static_cast<string_table_record*>(pool_alloc(m, sizeof(string_table_record)));
  if (t == nullptr) return ST_NO_MEMORY;
  t->manager = object;
  t->directory = items[1].address;
  t->mode = items[3].value;
  t->name_length = static_cast<std::uint16_t>(name_length);
  std::memcpy(t->name, items[2].counted.address, static_cast<std::size_t>(name_length));
  // Any other mode is kept as the open flags for later; the member is not touched until the table
  // is deleted.
  if (t->mode != TABLE_READ) {
    items[0].address = t;
    return ST_OK;
  }
  void* member = nullptr;
  host::item_attribute_block cursor{};
  if (st_failed(host::xysopen(t->directory, &member, t->name, name_length, nullptr, MEMBER_KIND, READ_WHOLE, &cursor))) {
    free_table(m, t);
    return ST_BAD_STREAM;
  }
  // The offset must start at 0, where the string count lies.
  cursor.generations = 0;
  std::uint16_t n = 0;
  status_t st = read_u16(&cursor, &n);
  // A count of 0 is a valid empty table, with no handle array.
  if (!st_failed(st) && n > 0) {
    t->handles = static_cast<text_handle*>(pool_alloc(m, n * sizeof(text_handle)));
    st = t->handles == nullptr ? ST_NO_MEMORY : ST_OK;
    if (t->handles != nullptr) t->count = n;
  }
  if (st_failed(st)) {
    host::xysclos(member, 0);
    free_table(m, t);
    return st == ST_NO_MEMORY ? st : ST_BAD_STREAM;
  }
  restore_state rs{m, &cursor};
  for (std::int32_t i = 0; i < n; ++i) {
    // A string that cannot be interned stays null; a damaged one leaves the
    // cursor nowhere, so nothing after it can be read.
    restore_string(rs, 0, &t->handles[i]);
    if (rs.damaged) break;
    t->next = i + 1;
  }
  // Closed after the loop and not before, because restored texts are used where they lie in the
  // member's memory.
  host::xysclos(member, 0);
  if (rs.damaged) {
    free_table(m, t);
    return ST_BAD_STREAM;
  }
  items[0].address = t;
  return ST_OK;
}

// Ends a table's life and, in write mode, writes its member. The table is freed on success and
// failure alike, so the pointer is invalid after this call.
status_t sm_del_string_table(void* object, const method_context* context, std::int32_t, std::int32_t count,
                             argument_item* items) {
  if (count < 1 || items == nullptr || items[0].address == nullptr) return ST_OK;
  string_manager_block* m = block_of(object, context);
  auto* t = static_cast<string_table_record*>(items[0].address);
  // A read table has nothing to write, and a write table with no registered string creates no
  // member.
  if (t->mode == TABLE_READ || t->next == 0) {
    free_nodes(m, t->root);
    free_table(m, t);
    return ST_OK;
  }
  std::vector<table_node*> by_index(static_cast<std::size_t>(t->next), nullptr);
  collect(t->root, by_index);
  // Any failure is answered: a strings member that is missing or cut short
  // would make the object that refers to it unreadable.
  status_t result = ST_OK;
  void* member = nullptr;
  bool as_text = false;
  // The stored mode serves as the open flags here.
  if (st_failed(host::xysopen(t->directory, &member, t->name, t->name_length, nullptr, MEMBER_KIND,
                              static_cast<std::uint32_t>(t->mode), nullptr)))
    result = ST_STRING_WRITE;
  // The count precedes the strings because the reader sizes its array from it. Whether messages
  // become text is decided once for the whole member.
  if (!st_failed(result) && (st_failed(host::xyswrit(member, "s", t->next)) || st_failed(untagged_store(member, &as_text))))
    result = ST_STRING_WRITE;
  for (std::size_t i = 0; i < by_index.size() && !st_failed(result); ++i) {
    // An empty slot is written as a null string, since skipping it would shift every later index.
    text_handle h = by_index[i] != nullptr ? by_index[i]->handle : nullptr;
    // The flagged argument is false because marking was already done on the handle when it was
    // registered.
    if (st_failed(write_string(member, h, false, as_text, 0))) result = ST_STRING_WRITE;
  }
  // The member is closed even after a failed write. A failing close also counts as a failure, but
  // it does not replace an earlier one.
  if (member != nullptr && st_failed(host::xysclos(member, 1)) && !st_failed(result)) result = ST_STRING_WRITE;
  free_nodes(m, t->root);
  pool_free(m, m->spare_table_node, sizeof(table_node));
  // Cleared because the spare outlives the table in the manager; a stale pointer would be reused
  // by the next registration.
  m->spare_table_node = nullptr;
  free_table(m, t);
  return result;
}

// Sends a string to one of two places: a table, which returns an index in items[0], or directly to
// a token, where items[0] stays NO_INDEX. The table wins if both are given.
status_t sm_persist_string(void* object, const method_context* context, std::int32_t, std::int32_t count,
                           argument_item* items) {
  if (count < 2 || items == nullptr) return ST_TOO_FEW_ITEMS;
  string_manager_block* m = block_of(object, context);
  items[0] = make_int_item(0, NO_INDEX);
  items[0].type = ITEM_SHORT;
  auto h = static_cast<text_handle>(items[1].address);
  const argument_item* table = find(count, items, KEY_STRING_TABLE);
  const argument_item* token = find(count, items, KEY_VALUE_ITEM);
  const argument_item* flag = find(count, items, KEY_293);
  const argument_item* text = find(count, items, KEY_TEXT);
  bool flagged = flag != nullptr && flag->boolean.bit != 0;
  // Applies to direct writes alone; for a table, the target store decides when the member is
  // written.
  bool as_text = text != nullptr && text->boolean.bit != 0;
  if (table != nullptr && table->address != nullptr) {
    // Marked now, since writing the table later has no record of which call asked for it.
    if (flagged && h != nullptr) mark_flagged(h);
    std::uint16_t index = NO_INDEX;
    status_t st = register_string(m, static_cast<string_table_record*>(table->address), h, &index);
    items[0].value = index;
    return st_failed(st) ? ST_STRING_WRITE : ST_OK;
  }
  if (token == nullptr || token->address == nullptr) return ST_STRING_WRITE;
  return st_failed(write_string(token->address, h, flagged, as_text, 0)) ? ST_STRING_WRITE : ST_OK;
}

status_t sm_restore_string(void* object, const method_context* context, std::int32_t, std::int32_t count,
                           argument_item* items) {
  if (count < 2 || items == nullptr) return ST_TOO_FEW_ITEMS;
  items[0] = make_address_item(0, ITEM_TEXT_HANDLE, nullptr);
  // The key of items[1] chooses the source: a loaded table with an index in items[2], or else a
  // stream positioned at a persisted string.
  if (items[1].key == KEY_STRING_TABLE) {
    auto* t = static_cast<const string_table_record*>(items[1].address);
    if (t == nullptr || t->mode != TABLE_READ) return ST_BAD_STREAM;
    std::int32_t index = count > 2 ? items[2].value : NO_INDEX;
    // An index outside the table, or NO_INDEX, yields a null handle with success, so a caller
    // cannot tell it from a stored null by the status.
    if (index >= 0 && index < t->count && index != NO_INDEX)
      items[0].address = const_cast<text_handle_data*>(t->handles[index]);
    return ST_OK;
  }
  auto* stream = static_cast<tag_stream*>(items[1].address);
  if (stream == nullptr) return ST_BAD_STREAM;
  restore_state rs{block_of(object, context), stream};
  text_handle h = nullptr;
  status_t st = restore_string(rs, 0, &h);
  items[0].address = const_cast<text_handle_data*>(h);
  return st_failed(st) ? ST_BAD_STREAM : ST_OK;
}

// Writes the number of strings, then one line per index. Here items[0] is an input, the table, and
// not a result slot.
status_t sm_export_strings(void* object, const method_context* context, std::int32_t, std::int32_t count,
                           argument_item* items) {
  if (count < 2 || items == nullptr) return ST_TOO_FEW_ITEMS;
  (void)block_of(object, context);
  auto* t = static_cast<const string_table_record*>(items[0].address);
  auto* out = static_cast<const export_output*>(items[1].address);
  if (t == nullptr || t->mode != TABLE_READ || out == nullptr) return ST_BAD_ARGUMENT;
  auto write = [&](const char* text, std::int32_t length) -> status_t {
    // The stream entry is preferred; the file entry is tried when the stream has none, and having
    // neither is an error.
    if (out->stream != nullptr && out->stream->write != nullptr)
      return out->stream->write(const_cast<export_output*>(out), text, length, 0);
    if (out->file != nullptr && out->file->write != nullptr) return out->file->write(out->file_handle, text, length, 0);
    return ST_NO_ROUTINE;
  };
  char number[16];
  std::int32_t n = 0;
  // Digits come out lowest first and are reversed below: 120 is collected as 0, 2, 1. The test at
  // the loop's end lets a count of 0 still produce one digit.
  for (std::uint32_t v = static_cast<std::uint32_t>(t->count);; v /= 10) {
    number[n++] = static_cast<char>('0' + v % 10);
    if (v < 10) break;
  }
  for (std::int32_t i = 0; i < n / 2; ++i) std::swap(number[i], number[n - 1 - i]);
  status_t st = write(number, n);
  if (st_failed(st)) return st;
  std::vector<char> line(4 + EXPANSION_BYTES);
  for (std::int32_t i = 0; i < t->count; ++i) {
    text_handle h = t->handles[i];
    std::int32_t length = 0;
    if (h != nullptr) {
      // Released at the end of this block, so the output routine is not called with the lock held.
      manager_lock guard(h->owner);
      if (st_failed(guard.status)) return guard.status;
      length = expand(h, line.data() + 4, EXPANSION_BYTES, false, true, nullptr);
    }
    record_view v{};
    bool flagged = h != nullptr && view_record(h, &v) && (v.flags & F_FLAGGED) != 0;
    // The first four bytes of the line are a marker column, which is why the text was expanded at
    // offset 4. A null handle gives a line of four blanks.
    std::memcpy(line.data(), flagged ? "*** " : "    ", 4);
    if (st_failed(st = write(line.data(), 4 + length))) return st;
  }
  return st;
}

extern "C" {

status_t qissstr(string_table_record* table, text_handle handle, std::uint16_t* index_out, std::int32_t flagged) {
  if (index_out != nullptr) *index_out = NO_INDEX;
  if (table == nullptr || table->manager == nullptr) return ST_STRING_WRITE;
  // Result and handle go by position; the table and the flag are found by key in
  // sm_persist_string.
  argument_item items[4] = {make_int_item(0, NO_INDEX),
                            make_address_item(0, ITEM_TEXT_HANDLE, const_cast<text_handle_data*>(handle)),
                            make_address_item(KEY_STRING_TABLE, ITEM_ADDRESS, table),
                            make_boolean_item(KEY_293, flagged != 0)};
  status_t st = wobmth(table->manager, nullptr, OM_PERSIST_STRING, 4, items);
  // The index is taken only on status 0. It can still be NO_INDEX then, for a handle that had
  // nothing to register.
  if (index_out != nullptr) *index_out = st == ST_OK ? static_cast<std::uint16_t>(items[0].value) : NO_INDEX;
  return st;
}

status_t qisrstr(string_table_record* table, text_handle* handle_out, std::int32_t index) {
  if (handle_out != nullptr) *handle_out = nullptr;
  if (table == nullptr || table->manager == nullptr) return ST_BAD_STREAM;
  // sm_restore_string reads these by position, so the table must be second and the index third.
  argument_item items[3] = {make_address_item(0, ITEM_TEXT_HANDLE, nullptr),
                            make_address_item(KEY_STRING_TABLE, ITEM_ADDRESS, table), make_int_item(0, index)};
  status_t st = wobmth(table->manager, nullptr, OM_RESTORE_STRING, 3, items);
  if (handle_out != nullptr) *handle_out = st == ST_OK ? static_cast<text_handle>(items[0].address) : nullptr;
  return st;
}

}  // extern "C"

}  // namespace qis
