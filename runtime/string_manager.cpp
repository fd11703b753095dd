/*
 * Keeps texts and catalogue messages so that equal ones share an entry, and turns an entry back
 * into finished text with its arguments filled in. An add hashes a key, finds or inserts an entry
 * in a bucket, and writes a record into the pages of the manager's own string set; the handle
 * returned points at the entry, which holds the record's page and offset. A get follows that path
 * back, fetches message text from the catalogue, and hands text with a percent sign to parse.
 * Adding and expanding run under the manager's lock. Extra string sets give room for expanded
 * copies and can redirect message numbers.
 */
#include "runtime/methods.h"
#include "runtime/string_manager.h"

#include <cstddef>
#include <cstring>

#include "host/ids.h"
#include "host/status.h"
#include "host/kernel_messages.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/supervisor_messages.h"
#include "host/supervisor_options.h"
#include "host/supervisor_tokens.h"
#include "host/types.h"
#include "runtime/class_definition.h"
#include "runtime/support/dispatch.h"
#include "runtime/instance_lock.h"
#include "runtime/string_tables.h"
#include "runtime/support/text.h"

namespace qis {

// Entries are carved out of blocks of 100 and recycled through the manager's free list. A block
// goes back to the pool when the manager is deleted, so a handle keeps its address until then.
struct entry_block {
  entry_block* next;
  text_entry entries[100];
};

// One expansion buffer for one task, found by comparing the task pointer. It stays on the
// manager's list until the manager is deleted, and the task's next expansion into it overwrites
// the text.
struct result_buffer {
  result_buffer* next;
  const void* task;
  char text[EXPANSION_BYTES];
};

namespace {

// Kept in the balance field of a bucket's first member to say that the bucket is a plain list.
// Read as a signed 16-bit number it is -999, while a member entering a tree starts with balance 0.
constexpr std::uint16_t CHAIN_MARKER = 0xFC19;
// The words of the message lines: ERROR, WARNING, FATAL, NOTE, line, column.
constexpr std::int32_t WORD_MESSAGES = 205;
// F_MESSAGE: the record names a catalogue message and holds no text. F_ARGS: argument records were
// supplied. F_LITERAL: expansion copies the text without parsing it. F_SYSTEM is handed on to
// parse as its system_text argument.
constexpr std::uint8_t F_MESSAGE = 1, F_ARGS = 2, F_LITERAL = 4, F_SYSTEM = 16;

// Record header; the text follows it.
struct record_header {
  // Must stay "OsT": record_of accepts a place in a page as a record after comparing these three
  // bytes. The whole header takes 20 bytes, and the text begins directly behind it.
  char tag[3];
  std::uint8_t flags;
  std::uint16_t key_length;
  std::uint16_t text_length;  // or the message set
  std::uint16_t number;
  std::uint16_t args_page, args_offset, arg_count, arg_bytes;
  std::uint16_t key_text_offset;  // 0: the key text is the stored text
};

// The zero fill is relied on throughout: a new page starts with used 0, stored texts get their
// ending zero byte from it, and the last entry of a new block ends the free list.
void* pool_alloc(host_pool* pool, std::uint32_t size) { return pool->allocate(pool, size, POOL_ZERO_FILL); }
// Accepts null. The size has to be the one used for the allocation, which is why pages and arrays
// keep their capacity.
void pool_free(host_pool* pool, void* p, std::uint32_t size) {
  if (p != nullptr) pool->release(pool, p, size, 0);
}

// size includes the 4-byte page header, and the capacity behind it must fit 16 bits, hence the
// limit of 65535 + 4.
bool new_page(string_set_block* set, std::int32_t size) {
  if (size > 65535 + 4) return false;
  // The page array starts with 256 slots and doubles: 256, 512, 1024. The new array is filled
  // before the old one is freed, so a failed allocation leaves the set as it was.
  if (set->pages == set->page_capacity) {
    std::int32_t capacity = set->page_capacity == 0 ? 256 : set->page_capacity * 2;
    auto* array = static_cast<page_header**>(pool_alloc(set->pool, static_cast<std::uint32_t>(capacity) * sizeof(void*)));
    if (array == nullptr) return false;
    if (set->pages > 0) std::memcpy(array, set->page_array, static_cast<std::size_t>(set->pages) * sizeof(void*));
    pool_free(set->pool, set->page_array, static_cast<std::uint32_t>(set->page_capacity) * sizeof(void*));
    set->page_array = array;
    set->page_capacity = capacity;
  }
  // Page indexes are 16 bits wide and 0xFFFF is taken as the mark of an entry without a record, so
  // the highest index handed out is 0xFFFE.
  if (set->pages >= 0xFFFF) return false;
  auto* page = static_cast<page_header*>(pool_alloc(set->pool, static_cast<std::uint32_t>(size)));
  if (page == nullptr) return false;
  page->capacity = static_cast<std::uint16_t>(size - 4);
  set->page_array[set->pages++] = page;
  return true;
}

// Clears the whole record, including the next link and the allocated mark, and forgets the page
// array. A caller that reuses a set releases the pages first and puts the link and the mark back
// afterwards.
bool init_set(string_set_block* set, void* owner, host_pool* pool, std::int32_t page_size) {
  std::memset(set, 0, sizeof *set);
  std::memcpy(set->tag, "OsEt", 4);
  set->owner = owner;
  set->pool = pool;
  set->index_stride = 100;
  set->page_size = page_size;
  return new_page(set, page_size);
}

// A string set: the record handed in (cleared), or one allocated from the
// pool (the host's default pool when none is given) and marked allocated;
// its first page added. Null when the record or the page cannot be had
// (an allocated record is freed again).
string_set_block* new_set(void* owner, host_pool* pool, string_set_block* set, std::int32_t page_size) {
  if (pool == nullptr) pool = v_global_gcb_anchor->default_pool;
  if (pool == nullptr) return nullptr;
  bool allocated = set == nullptr;
  if (allocated) set = static_cast<string_set_block*>(pool_alloc(pool, sizeof(string_set_block)));
  if (set == nullptr) return nullptr;
  if (!init_set(set, owner, pool, page_size)) {
    if (allocated) pool->release(pool, set, sizeof *set, 0);
    return nullptr;
  }
  // Set after init_set, which would have cleared it. free_extra_set reads it to decide whether the
  // record itself goes back to the pool.
  set->allocated = allocated ? 1 : 0;
  return set;
}

// Page sizes differ, because an oversized request gets a page of its own, so each size is worked
// out from the stored capacity plus the 4 header bytes. With pages back at 0, record_of answers
// null for handles that pointed into the set.
void release_pages(string_set_block* set) {
  for (std::int32_t i = 0; i < set->pages; ++i)
    pool_free(set->pool, set->page_array[i], static_cast<std::uint32_t>(set->page_array[i]->capacity) + 4);
  pool_free(set->pool, set->page_array, static_cast<std::uint32_t>(set->page_capacity) * sizeof(void*));
  set->page_array = nullptr;
  set->pages = set->page_capacity = 0;
}

// Unlinks an extra set of the manager; false when it is not one of them.
bool unlink_set(string_manager_block* m, string_set_block* set) {
  // Walks the address of the link rather than the set, so removing the head and removing a later
  // member are the same assignment. The pointer handed in is compared but not followed until it
  // has been found.
  for (string_set_block** p = &m->extra_sets; *p != nullptr; p = &(*p)->next)
    if (*p == set) {
      *p = set->next;
      return true;
    }
  return false;
}

// The set must already be off the manager's list. Clearing the tag makes valid_set refuse the
// record from here on, also when the record was supplied by a caller and is not released.
void free_extra_set(string_set_block* set) {
  release_pages(set);
  std::memset(set->tag, 0, 4);
  if (set->allocated != 0) set->pool->release(set->pool, set, sizeof *set, 0);
}


}  // namespace

// Bump allocation in a set; mode 1 aligns to 4 from the page start.
void* salloc(string_set_block* set, std::int32_t size, std::int32_t mode, std::uint16_t* page_out,
             std::uint16_t* offset_out, bool large) {
  // Without large, a request that cannot fit a normal page fails at once. The set must hold at
  // least one page, since the last page is read without a test.
  if (size < 0 || (!large && size > set->page_size - 4)) return nullptr;
  // The first round tries the last page and the second a page just added. Room left at the end of
  // earlier pages is not looked at again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    page_header* page = set->page_array[set->pages - 1];
    std::int32_t used = page->used;
    // Mode 1 aligns to 4 from the page start; mode 2 (argument blocks, which
    // hold doubles and pointers) to 8 in memory.
    std::int32_t pad = mode == 1 ? (4 - (used + 4) % 4) % 4 : 0;
    // The pad is taken from the real address, because a page header of 4 bytes shifts everything
    // behind it. If the next free byte lies at an address ending in 4, the pad is 4.
    if (mode == 2)
      pad = static_cast<std::int32_t>((8 - reinterpret_cast<std::uintptr_t>(reinterpret_cast<char*>(page + 1) + used) % 8) % 8);
    if (used + pad + size <= page->capacity) {
      auto offset = static_cast<std::uint16_t>(used + pad);
      page->used = static_cast<std::uint16_t>(used + pad + size);
      // Counts the padding along with the request, but not the unused tail of a page left behind.
      set->bytes += pad + size;
      if (page_out != nullptr) *page_out = static_cast<std::uint16_t>(set->pages - 1);
      if (offset_out != nullptr) *offset_out = offset;
      return reinterpret_cast<char*>(page + 1) + offset;
    }
    // An oversized request gets a page for itself: 5000 bytes in a set with 4096-byte pages make a
    // page of 5012, which has 5008 usable bytes, leaving 8 for alignment.
    if (attempt == 1 || !new_page(set, size > set->page_size - 4 ? size + 12 : set->page_size)) return nullptr;
  }
  return nullptr;
}

// Looks in the own set of the handle's manager, where add_string places its records. Null, the
// mark 0xFFFF, a page or offset out of range and a missing tag answer null, so callers need one
// test.
const std::uint8_t* record_of(text_handle h) {
  if (h == nullptr || h->page == 0xFFFF) return nullptr;
  const string_set_block& set = h->owner->own;
  if (h->page >= set.pages) return nullptr;
  const page_header* page = set.page_array[h->page];
  if (h->offset + sizeof(record_header) > page->capacity) return nullptr;
  auto* r = reinterpret_cast<const std::uint8_t*>(page + 1) + h->offset;
  return std::memcmp(r, "OsT", 3) == 0 ? r : nullptr;
}

namespace {

const record_header* header_of(text_handle h) { return reinterpret_cast<const record_header*>(record_of(h)); }
const char* text_of(const record_header* r) { return reinterpret_cast<const char*>(r + 1); }
// Offset 0 serves two cases. For a text it means that the key equals the stored text; for a
// message, which stores no text, the key itself lies directly behind the header.
const char* key_text_of(const record_header* r) {
  return r->key_text_offset == 0 ? text_of(r) : text_of(r) + r->key_text_offset;
}
// The count is tested as well as the flag, because the flag is set before the argument block
// exists. The answer points into the manager's pages, so a caller that changes arguments works on
// a copy.
const argument_record* args_of(const string_manager_block* m, const record_header* r) {
  if ((r->flags & F_ARGS) == 0 || r->arg_count == 0 || r->args_page >= m->own.pages) return nullptr;
  return reinterpret_cast<const argument_record*>(reinterpret_cast<const char*>(m->own.page_array[r->args_page] + 1) +
                                                  r->args_offset);
}

}  // namespace

// Splits the field that has two meanings: for a message record text_length holds the message set,
// so the view reports no text and a text length of 0. The argument count is cut to MAX_RECORDS.
bool view_record(text_handle h, record_view* out) {
  const record_header* r = header_of(h);
  if (r == nullptr) return false;
  out->flags = r->flags;
  bool message = (r->flags & F_MESSAGE) != 0;
  out->text = message ? nullptr : text_of(r);
  out->text_length = message ? 0 : r->text_length;
  out->set = message ? r->text_length : 0;
  out->number = message ? r->number : 0;
  out->records = args_of(h->owner, r);
  out->count = out->records == nullptr ? 0 : (r->arg_count > MAX_RECORDS ? MAX_RECORDS : r->arg_count);
  return true;
}

// Sets bit 8, which the comparison in add_string masks out, so a marked record is still found when
// the same text is added again. A handle without a record is left alone.
void mark_flagged(text_handle h) {
  if (const record_header* r = header_of(h)) const_cast<record_header*>(r)->flags |= 8;
}

namespace {

// One step of a table-driven checksum that takes the high byte first; t must have 256 entries.
std::uint32_t crc_update(const std::uint32_t* t, std::uint32_t crc, std::uint8_t b) {
  return (crc << 8) ^ t[((crc >> 24) ^ b) & 0xFF];
}

// Folds letters before hashing, so "Abc" and "ABC" give the same value. An empty text gives the
// start value 0xFFFFFFFF, the same number add_string stores for messages.
std::uint32_t folded_crc(const std::uint32_t* t, const char* text, std::int32_t length) {
  const std::uint8_t* up = kiv::upper_case_table();
  std::uint32_t crc = 0xFFFFFFFF;
  for (std::int32_t i = 0; i < length; ++i) crc = crc_update(t, crc, up[static_cast<std::uint8_t>(text[i])]);
  return crc;
}

// Answers a cleared entry, or null when no block can be had. The links member has to stay first in
// text_entry, since a link pointer is cast straight back to its entry here and in the buckets.
text_entry* take_entry(string_manager_block* m) {
  if (m->free_entries == nullptr) {
    auto* b = static_cast<entry_block*>(pool_alloc(m->pool, sizeof(entry_block)));
    if (b == nullptr) return nullptr;
    b->next = m->entry_blocks;
    m->entry_blocks = b;
    // Links entries 0 to 98 to their successors; entry 99 keeps the null link it got from the zero
    // fill and so ends the list.
    for (int i = 0; i < 99; ++i) b->entries[i].links.left = &b->entries[i + 1].links;
    m->free_entries = &b->entries[0];
  }
  text_entry* e = m->free_entries;
  m->free_entries = reinterpret_cast<text_entry*>(e->links.left);
  std::memset(e, 0, sizeof *e);
  return e;
}

// The entry must not be in a bucket, because its left link is reused for the free list.
void give_back(string_manager_block* m, text_entry* e) {
  e->links.left = reinterpret_cast<kiv::tree_node*>(m->free_entries);
  m->free_entries = e;
}

bool is_chain(const text_entry* first) { return static_cast<std::uint16_t>(first->links.balance) == CHAIN_MARKER; }

// Finds the member with the key in a bucket, or inserts e; converts a chain
// walked past 12 members into a tree. Answers the member found, or e.
text_entry* bucket_insert(text_entry** bucket, text_entry* e) {
  // A bucket starts as a chain with a single member, and the marker in that member is what later
  // calls go by.
  if (*bucket == nullptr) {
    e->links.left = e->links.right = nullptr;
    e->links.balance = static_cast<std::int16_t>(CHAIN_MARKER);
    *bucket = e;
    return e;
  }
  // In a chain the left link leads to the next member, newest first. An equal key ends the search,
  // and the caller decides whether the contents are equal too.
  if (is_chain(*bucket)) {
    int walked = 0;
    for (text_entry* x = *bucket; x != nullptr; x = reinterpret_cast<text_entry*>(x->links.left), ++walked)
      if (x->pub.key == e->pub.key) return x;
    // With 12 members walked the new one still joins, making 13. The next new key walks 13 and
    // sends the bucket on to be rebuilt as a tree.
    if (walked <= 12) {
      e->links.left = &(*bucket)->links;
      e->links.right = nullptr;
      e->links.balance = static_cast<std::int16_t>(CHAIN_MARKER);
      *bucket = e;
      return e;
    }
    text_entry* chain = *bucket;
    *bucket = nullptr;
    auto** root = reinterpret_cast<kiv::tree_node**>(bucket);
    while (chain != nullptr) {
      // The next member has to be read before the links are cleared, because the chain and the
      // tree use the same left field.
      text_entry* next = reinterpret_cast<text_entry*>(chain->links.left);
      chain->links.left = chain->links.right = nullptr;
      chain->links.balance = 0;
      qisbdf(root, &chain->links, 0, offsetof(text_entry, pub.key));
      chain = next;
    }
  }
  // Reached for a bucket that is a tree already and for one just rebuilt. The tree routine
  // searches and inserts in one step, so the result differs from e when the key was there.
  e->links.left = e->links.right = nullptr;
  e->links.balance = 0;
  return reinterpret_cast<text_entry*>(
      qisbdf(reinterpret_cast<kiv::tree_node**>(bucket), &e->links, 0, offsetof(text_entry, pub.key)));
}

}  // namespace

string_manager_block* manager_of(void* object) {
  if (object == nullptr) return nullptr;
  auto* h = static_cast<object_header*>(object);
  // The module block starts at the offset of the most derived class of this
  // module; every class of the chain shares it.
  return reinterpret_cast<string_manager_block*>(static_cast<char*>(object) + h->cls->module_block_offset);
}

namespace {
// A message entry may carry no key at all (null, length 0): compare only
// what is there.
bool same_bytes(const char* a, const char* b, std::int32_t n) {
  return n <= 0 || std::memcmp(a, b, static_cast<std::size_t>(n)) == 0;
}
}  // namespace

// Finds or stores a text or message and answers its handle. It takes no lock itself, so the caller
// holds the manager's. A null answer with ST_OK means there was nothing to store: no text, no
// arguments, and set and number both 0. Equal additions get the same handle.
text_handle add_string(string_manager_block* m, const char* key, std::int32_t key_length, const char* text,
                       std::int32_t text_length, std::int32_t set, std::int32_t number,
                       const argument_record* records, std::int32_t count, std::int32_t flags_extra, bool literal,
                       status_t* status) {
  *status = ST_OK;
  // Texts and messages with arguments are hashed and get a record. A bare message needs none,
  // because its key can hold the set and the number.
  bool hashed = count > 0 || text != nullptr;
  if (!hashed && set == 0 && number == 0) return nullptr;
  // Both lengths are kept in 16-bit header fields, so longer input is refused before an entry is
  // taken.
  if (key_length < 0 || key_length > 0xFFFF || text_length > 0xFFFF) {
    *status = ST_BAD_ARGUMENT;
    return nullptr;
  }
  const std::uint32_t* t = m->crc_table;
  std::uint32_t k;
  if (hashed) {
    k = 0xFFFFFFFF;
    // The first byte hashed keeps a text apart from a message whose key has the same bytes.
    k = crc_update(t, k, text != nullptr ? 't' : 'm');
    if (text == nullptr) {
      k = crc_update(t, k, static_cast<std::uint8_t>(set));
      // Numbers above 255 add a zero byte, so number 44 and number 300, whose low bytes are both
      // 44, hash differently. Numbers 300 and 556 still collide and are told apart by the
      // comparison further down.
      if (set > 255) k = crc_update(t, k, 0);
      k = crc_update(t, k, static_cast<std::uint8_t>(number));
      if (number > 255) k = crc_update(t, k, 0);
    }
    for (std::int32_t i = 0; i < key_length; ++i) k = crc_update(t, k, static_cast<std::uint8_t>(key[i]));
  } else {
    // Set 205 with number 95 becomes 205 * 65536 + 95 = 13434975. expand and length_of take the
    // key apart the same way, so the packing must change in all three places together.
    k = (static_cast<std::uint32_t>(set) << 16) | (static_cast<std::uint32_t>(number) & 0xFFFF);
  }
  // Taken before the search, because bucket_insert searches and inserts in one pass. The paths
  // that find an existing member, or give up on the key, return the entry to the free list.
  text_entry* e = take_entry(m);
  if (e == nullptr) {
    *status = ST_NO_MEMORY;
    return nullptr;
  }
  e->pub.key = k;
  e->pub.owner = m;
  std::uint8_t flags = static_cast<std::uint8_t>(flags_extra);
  if (text == nullptr) flags |= F_MESSAGE;
  if (count > 0) flags |= F_ARGS;
  // A text without a percent sign has nothing to expand, so it is marked literal even when the
  // caller did not ask for it, which spares the parser on later gets.
  if (text != nullptr && (literal || kstrpos(text, 0, text_length, '%') < 0)) flags |= F_LITERAL;
  for (std::int32_t attempt = 0;; ++attempt) {
    // The mask relies on 128 text buckets. Bare messages are spread by remainder instead: key
    // 13434975 leaves 26.
    text_entry** bucket = hashed ? &m->text_buckets[e->pub.key & 127] : &m->message_buckets[e->pub.key % 127];
    text_entry* found = bucket_insert(bucket, e);
    if (found == e) break;
    // For bare messages whose set and number fit 16 bits, equal keys mean the same message, so
    // nothing further is compared.
    if (!hashed) {
      give_back(m, e);
      return &found->pub;
    }
    // Equal keys: the same text only when the bytes are equal too.
    const record_header* r = header_of(&found->pub);
    // An entry without a record counts as different. Argument records are not compared; where
    // sm_add keeps them for a text with a percent sign, it passes the expanded text as the key, so
    // a difference shows in the key bytes. For messages text_length is compared with the set.
    bool same = r != nullptr && r->key_length == key_length &&
                ((r->flags & (F_MESSAGE | F_ARGS | F_SYSTEM)) == (flags & (F_MESSAGE | F_ARGS | F_SYSTEM))) &&
                same_bytes(key_text_of(r), key, key_length) &&
                (text == nullptr ? r->text_length == set && r->number == number
                                 : r->text_length == text_length &&
                                       std::memcmp(text_of(r), text, static_cast<std::size_t>(text_length)) == 0);
    if (same) {
      give_back(m, e);
      return &found->pub;
    }
    // Six keys are tried in all: the first and five derived ones.
    if (attempt + 1 > 5) {
      give_back(m, e);
      *status = ST_DUPLICATE;
      return nullptr;
    }
    // The new key depends on the old key and the attempt number alone, so adding the same text
    // later walks the same sequence of keys and reaches the same entry.
    e->pub.key = (e->pub.key << 8) ^ t[((e->pub.key >> 24) ^ static_cast<std::uint32_t>(attempt + 1)) & 0xFF];
  }
  // The entry is in its bucket now; a failure below leaves it there with no
  // record (a handle without a record expands to nothing) and answers null.
  e->pub.folded_crc = text != nullptr ? folded_crc(t, text, text_length) : 0xFFFFFFFF;
  // Page 0xFFFF says that the entry has no record. Offset 0xFFFF says that the message length is
  // not known yet; length_of replaces it. Such entries are not counted in strings.
  if (!hashed) {
    e->pub.page = e->pub.offset = 0xFFFF;
    return &e->pub;
  }
  // The key is stored a second time when it differs from the text. A 5-byte text that is its own
  // key takes 20 + 6 = 26 bytes; a message with a 12-byte key takes 20 + 13 = 33.
  bool distinct_key = text == nullptr || key_length != text_length || !same_bytes(key, text, key_length);
  std::int32_t stored = text != nullptr ? text_length + 1 : 0;
  std::int32_t size = static_cast<std::int32_t>(sizeof(record_header)) + stored + (distinct_key ? key_length + 1 : 0);
  std::uint16_t page = 0, offset = 0;
  // Mode 1 keeps the header's 16-bit fields aligned, and the large flag lets a long text have a
  // page to itself.
  auto* r = static_cast<record_header*>(salloc(&m->own, size, 1, &page, &offset, true));
  if (r == nullptr) {
    e->pub.page = 0xFFFE;  // no record: never found by record_of
    *status = ST_NO_MEMORY;
    return nullptr;
  }
  std::memcpy(r->tag, "OsT", 3);
  r->flags = flags;
  r->key_length = static_cast<std::uint16_t>(key_length);
  r->text_length = static_cast<std::uint16_t>(text != nullptr ? text_length : set);
  r->number = static_cast<std::uint16_t>(number);
  char* body = reinterpret_cast<char*>(r + 1);
  if (text != nullptr) std::memcpy(body, text, static_cast<std::size_t>(text_length));
  if (distinct_key) {
    // For a message stored is 0, so the offset stays 0 and key_text_of finds the key directly
    // behind the header.
    r->key_text_offset = static_cast<std::uint16_t>(stored);
    if (key_length > 0) std::memcpy(body + stored, key, static_cast<std::size_t>(key_length));
  }
  if (count > 0) {
    std::int32_t bytes = count * static_cast<std::int32_t>(sizeof(argument_record));
    // Texts among the arguments are copied behind the array, so their room is added up first: a
    // 5-byte text counts 8 + 4 = 12 bytes, enough for rounding its start and its length.
    for (std::int32_t i = 0; i < count; ++i)
      if (records[i].type == 20 || records[i].type == -20) bytes += (records[i].value.counted.length + 3) / 4 * 4 + 4;
    std::uint16_t ap = 0, ao = 0;
    auto* block = static_cast<char*>(salloc(&m->own, bytes, 2, &ap, &ao, true));
    if (block != nullptr) {
      // The array is copied first and then corrected in place: counted texts still point at the
      // caller's memory until the loop redirects them to the copies.
      std::memcpy(block, records, static_cast<std::size_t>(count) * sizeof(argument_record));
      std::int32_t at = count * static_cast<std::int32_t>(sizeof(argument_record));
      auto* copy = reinterpret_cast<argument_record*>(block);
      for (std::int32_t i = 0; i < count; ++i) {
        if (copy[i].type != 20 && copy[i].type != -20) continue;
        // Rounds each text up to a multiple of 4 from the block start: one that ends at 53 is
        // followed by one at 56. A negative length is copied as an empty text.
        at = (at + 3) / 4 * 4;
        std::int32_t n = copy[i].value.counted.length < 0 ? 0 : copy[i].value.counted.length;
        if (n > 0) std::memcpy(block + at, copy[i].value.counted.text, static_cast<std::size_t>(n));
        copy[i].value.counted.offset = static_cast<std::uint16_t>(at);
        copy[i].value.counted.text = block + at;
        at += n;
      }
      r->args_page = ap;
      r->args_offset = ao;
      r->arg_count = static_cast<std::uint16_t>(count);
      r->arg_bytes = static_cast<std::uint16_t>(bytes);
    }
  }
  e->pub.page = page;
  e->pub.offset = offset;
  ++m->own.strings;
  // Both fields follow the longest key added. They can drift apart, because key_637 may be written
  // through its attribute while key_636 can be read only.
  if (key_length > m->key_636) m->key_636 = key_length;
  if (key_length > m->key_637) m->key_637 = key_length;
  return &e->pub;
}

// Answers the calling task's buffer of EXPANSION_BYTES, made on first use, or null when the lock
// or the memory cannot be had. The text in it lasts until the same task expands into it again, so
// a caller that keeps it copies it.
char* result_area(string_manager_block* m) {
  const void* task = v_global_gcb_anchor != nullptr && v_global_gcb_anchor->current_task != nullptr
                         ? static_cast<const void*>(v_global_gcb_anchor->current_task())
                         : nullptr;
  // Tasks share the list: the search and the push are one step under the
  // manager's lock, so two first calls cannot both push and lose one buffer.
  // The buffer found belongs to the calling task alone.
  bool taken = false;
  if (st_failed(lock_acquire_reentrant(&m->lock, &taken))) return nullptr;
  result_buffer* b = m->results;
  while (b != nullptr && b->task != task) b = b->next;
  if (b == nullptr) {
    b = static_cast<result_buffer*>(pool_alloc(m->pool, sizeof(result_buffer)));
    if (b != nullptr) {
      b->task = task;
      b->next = m->results;
      m->results = b;
    }
  }
  lock_release_reentrant(&m->lock, taken);
  return b != nullptr ? b->text : nullptr;
}

// Accepts null, and refuses a set whose tag free_extra_set has cleared.
bool valid_set(const string_set_block* set) { return set != nullptr && std::memcmp(set->tag, "OsEt", 4) == 0; }

// Writes the finished text to out and answers its byte count, cut to capacity and without an
// ending zero byte. The owner's lock must be held, which expand_locked sees to. A null handle, no
// room, a missing record or a failed catalogue read answers 0.
std::int32_t expand(text_handle h, char* out, std::int32_t capacity, bool final, bool scalars_off,
                    const expansion_options* options) {
  const string_set_block* through = options != nullptr && valid_set(options->set) ? options->set : nullptr;
  if (h == nullptr || capacity <= 0) return 0;
  string_manager_block* m = h->owner;
  const record_header* r = header_of(h);
  const char* text;
  std::int32_t length;
  char catalogue[EXPANSION_BYTES];
  bool system_text;
  // A message comes in two forms: bare, with set and number in the key, or as a record that also
  // carries arguments. Both read their text from the catalogue at this point, so a stored message
  // holds no wording.
  if (h->page == 0xFFFF || (r != nullptr && (r->flags & F_MESSAGE) != 0)) {
    std::int32_t set = r != nullptr ? r->text_length : static_cast<std::int32_t>(h->key >> 16);
    std::int32_t number = r != nullptr ? r->number : static_cast<std::int32_t>(h->key & 0xFFFF);
    // A set read through may name another message set and shift the number.
    if (through != nullptr) {
      // With message_index 2 and a stride of 100, number 7 is read as 207. A message set of 0
      // leaves the message's own set in force.
      if (through->message_set != 0) set = through->message_set;
      number += through->message_index * through->index_stride;
    }
    status_t st = host::wkread(set, number, catalogue, sizeof catalogue, &length);
    if (st_failed(st)) {
      host::xprrlog(0, st);
      return 0;
    }
    // The reported length can exceed the buffer, so it is cut before the text is scanned.
    if (length > static_cast<std::int32_t>(sizeof catalogue)) length = sizeof catalogue;
    text = catalogue;
    system_text = true;
  } else if (r != nullptr) {
    text = text_of(r);
    length = r->text_length;
    system_text = (r->flags & F_SYSTEM) != 0;
    // Literal texts leave here, so a percent sign in them comes out unchanged.
    if ((r->flags & F_LITERAL) != 0) {
      std::int32_t n = length < capacity ? length : capacity;
      std::memmove(out, text, static_cast<std::size_t>(n));
      return n;
    }
  } else {
    return 0;
  }
  // Parsing works on a copy of the argument records and of their count, which keeps the stored
  // record the same for the next expansion.
  argument_record records[MAX_RECORDS];
  std::int32_t count = 0;
  if (r != nullptr) {
    if (const argument_record* a = args_of(m, r)) {
      count = r->arg_count > MAX_RECORDS ? MAX_RECORDS : r->arg_count;
      std::memcpy(records, a, static_cast<std::size_t>(count) * sizeof(argument_record));
    }
  }
  // Catalogue texts are not marked literal, so this test spares the parser for messages without a
  // directive.
  if (kstrpos(text, 0, length, '%') < 0) {
    std::int32_t n = length < capacity ? length : capacity;
    std::memmove(out, text, static_cast<std::size_t>(n));
    return n;
  }
  std::int32_t produced = 0;
  parse(m, text, length, records, &count, out, capacity, &produced, nullptr, scalars_off ? -1 : 0, final,
        system_text, options);
  return produced;
}

// Pads in place, so the buffer must have room for width bytes. Text already as long as width is
// left alone and not cut, and an unknown letter changes nothing.
void justify(char* buffer, std::int32_t length, std::int32_t width, char letter) {
  if (length >= width) return;
  switch (letter) {
    case 'l':
      std::memset(buffer + length, ' ', static_cast<std::size_t>(width - length));
      break;
    case 'r':
      // The text is moved before the blanks are written, because blanks written first would
      // overwrite its beginning; memmove is needed since the two ranges can overlap.
      std::memmove(buffer + width - length, buffer, static_cast<std::size_t>(length));
      std::memset(buffer, ' ', static_cast<std::size_t>(width - length));
      break;
    case 'c': {
      // An odd blank goes to the right: 5 bytes in a width of 10 get 2 blanks before and 3 after.
      std::int32_t before = (width - length) / 2;
      std::memmove(buffer + before, buffer, static_cast<std::size_t>(length));
      std::memset(buffer, ' ', static_cast<std::size_t>(before));
      std::memset(buffer + before + length, ' ', static_cast<std::size_t>(width - length - before));
      break;
    }
    default:
      break;
  }
}

namespace {

string_manager_block* block_of(void* object, const method_context* context) {
  return module_block<string_manager_block>(object, context);
}

// Starts at item 1 because item 0 is where the new object comes back. When a key appears twice,
// the later item wins.
const argument_item* find(std::int32_t count, const argument_item* items, std::int32_t key, std::int32_t from = 1) {
  const argument_item* found = nullptr;
  for (std::int32_t i = from; i < count; ++i)
    if (items[i].key == key) found = &items[i];
  return found;
}

// Locks the owner of a handle; released by the destructor.
struct owner_lock {
  // Must stay declared before status: members are initialised in the order of declaration, and the
  // initialiser of status uses this pointer. Whoever creates the guard tests status before going
  // on.
  host_lock* lock;
  status_t status;
  explicit owner_lock(string_manager_block* m) : lock(&m->lock), status(lock_acquire(lock)) {}
  ~owner_lock() {
    if (!st_failed(status)) lock_release(lock);
  }
};

status_t sm_new(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                argument_item* items) {
  // The parent class makes the object and leaves its address in item 0; the manager's block can be
  // reached only after that.
  status_t st = wobmth(object, context->parent, id, count, items);
  if (st_failed(st)) return st;
  void* made = items[0].address;
  string_manager_block* m = block_of(made, context);
  const argument_item* page = find(count, items, KEY_PAGE_SIZE);
  const argument_item* pool = find(count, items, KEY_POOL);
  // The page size given is the usable part, so 4 header bytes are added: 1000 makes pages of 1004
  // bytes. A missing, non-positive or too large value gives 4096.
  std::int32_t page_size = page != nullptr && page->value > 0 && page->value <= 65531 ? page->value + 4 : 4096;
  lock_init(&m->lock);
  m->directives = 1;
  m->pool = pool != nullptr && pool->address != nullptr ? static_cast<host_pool*>(pool->address)
                                                        : v_global_gcb_anchor->default_pool;
  // Hashing and thus adding depends on the session's table, so an object without one is not handed
  // out.
  m->crc_table = m->base.session != nullptr ? m->base.session->crc_table : nullptr;
  if (m->crc_table == nullptr || new_set(made, m->pool, &m->own, page_size) == nullptr) {
    // Undoes a half-made object through the class's own delete method, which copes with an own set
    // that has no page array. Item 0 is cleared so that the caller does not keep the dead address.
    call_cell(static_cast<object_header*>(made)->cls->cells[CELL_DELETE], made, OM_DELETE, 0, nullptr);
    items[0].address = nullptr;
    return ST_NO_MEMORY;
  }
  // The position in this list is the index in words, so the order matters although the numbers do
  // not ascend. A word that cannot be read is logged and skipped, and the object is still created.
  static const std::int32_t numbers[6] = {95, 97, 98, 96, 99, 100};
  for (int i = 0; i < 6; ++i) {
    char word[64];
    std::int32_t n = 0;
    status_t w = host::wkread(WORD_MESSAGES, numbers[i], word, sizeof word, &n);
    if (st_failed(w)) {
      host::xprrlog(0, w);
      continue;
    }
    if (n > static_cast<std::int32_t>(sizeof word)) n = sizeof word;
    // The word was read into a local array, so it needs a copy that outlives this call; the own
    // set's pages hold it.
    auto* copy = static_cast<char*>(salloc(&m->own, n, 0, nullptr, nullptr, false));
    if (copy == nullptr) continue;
    std::memcpy(copy, word, static_cast<std::size_t>(n));
    m->words[i].length = static_cast<std::uint16_t>(n);
    m->words[i].text = copy;
  }
  return st;
}

// Extra sets are freed in either case. If the bit in item 0 is set, the rest of the object stays;
// otherwise the manager's own memory goes first and the parent runs last, because the block being
// read here lies inside the object.
status_t sm_delete(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                   argument_item* items) {
  string_manager_block* m = block_of(object, context);
  while (string_set_block* set = m->extra_sets) {
    m->extra_sets = set->next;
    free_extra_set(set);
  }
  if (count > 0 && items != nullptr && items[0].boolean.bit != 0) return ST_OK;
  if (m->pool != nullptr) {
    pool_free(m->pool, m->spare_table_node, sizeof(table_node));
    m->spare_table_node = nullptr;
    release_format_table(m);
    // Skipped when construction failed before the set got its page array.
    if (m->own.page_array != nullptr) release_pages(&m->own);
    for (entry_block* b = m->entry_blocks; b != nullptr;) {
      // The link is read before the block that contains it is freed; the list of result buffers is
      // handled the same way.
      entry_block* next = b->next;
      pool_free(m->pool, b, sizeof *b);
      b = next;
    }
    m->entry_blocks = nullptr;
    for (result_buffer* b = m->results; b != nullptr;) {
      result_buffer* next = b->next;
      pool_free(m->pool, b, sizeof *b);
      b = next;
    }
    m->results = nullptr;
  }
  return wobmth(object, context->parent, id, count, items);
}

}  // namespace

// A nonzero mode is taken as given; 0 asks the VALIDVARNAME option. The second character is enough
// to tell the values apart: V7 gives 3, UPCASE 2, V6 1 and ANY 4. A failed lookup or a value
// shorter than 2 characters gives 3.
std::int32_t resolve_name_mode(std::int32_t mode) {
  if (mode != 0) return mode;
  char value[32] = {};
  std::int32_t n = 0;
  if (st_failed(host::xoptcgt("VALIDVARNAME", value, sizeof value, &n)) || n < 2) return 3;
  switch (kiv::upper_case_table()[static_cast<std::uint8_t>(value[1])]) {
    case '7': return 3;
    case 'P': return 2;
    case '6': return 1;
    case 'N': return 4;
    default: return 3;
  }
}

namespace {

// Works out three things for add_string: the key that identifies the addition, the text to store,
// and the arguments to keep. Arguments are normally worked into a text right away, but kept as
// records for messages and for texts that refer to other handles.
status_t sm_add(void* object, const method_context* context, std::int32_t, std::int32_t count,
                argument_item* items) {
  if (count < 1 || items == nullptr) return ST_TOO_FEW_ITEMS;
  string_manager_block* m = block_of(object, context);
  // Cleared first, so a caller gets a null handle from the early returns below.
  items[0] = make_address_item(0, ITEM_TEXT_HANDLE, nullptr);
  const char* text = nullptr;
  std::int32_t length = 0, set = 0, number = 0, name_mode = -1;
  bool literal = m->directives == 0, has_set = false, has_number = false;
  const argument_item* args = nullptr;
  const argument_list* varargs = nullptr;
  for (std::int32_t i = 1; i < count; ++i) {
    const argument_item& it = items[i];
    switch (it.key) {
      case KEY_TEXT:
        text = static_cast<const char*>(it.counted.address);
        // A length of 0xFFFF asks for the text to be measured up to its ending zero byte, which
        // happens after the loop.
        length = it.counted.length == 0xFFFF ? -1 : it.counted.length;
        break;
      case KEY_MESSAGE_SET: set = it.value; has_set = true; break;
      case KEY_MESSAGE_NUMBER: number = it.value; has_number = true; break;
      case KEY_ARGS: args = &it; break;
      case KEY_VARARGS: varargs = static_cast<const argument_list*>(it.address); break;
      case KEY_NAME_MODE: name_mode = it.value; break;
      case KEY_DIRECTIVES: literal = it.value == 0; break;
      default: break;
    }
  }
  if (text != nullptr && length < 0) length = kiv::wzstlen(text);
  // A number without a set uses the manager's current message set, the attribute KEY_MESSAGE_SET.
  if (has_number && !has_set) set = m->message_set, has_set = true;
  // A set without a number is not enough to name a message, so nothing is added and the handle
  // stays null. If a text is given as well, the next line lets the text win.
  if (text == nullptr && !(has_set && has_number)) return ST_OK;
  if (text != nullptr) set = number = 0;
  argument_record records[MAX_RECORDS];
  std::int32_t record_count = 0;
  if (args != nullptr) {
    std::int32_t n = args->counted.length;
    // Tested before the loop, because records has a fixed MAX_RECORDS places.
    if (n > MAX_RECORDS) {
      host::wrmksub(2, "QIS.STRING_MANAGER", 18, "STRING_ADD", 10);
      return ST_BAD_ARGUMENT;
    }
    auto* list = static_cast<const argument_item*>(args->counted.address);
    for (std::int32_t i = 0; i < n; ++i) {
      records[i] = argument_record{};
      records[i].format = 0xFFFF;
      records[i].type = static_cast<std::int16_t>(list[i].type);
      std::memcpy(&records[i].value, &list[i].value, 8);
      // Counted texts are laid out differently in the two structures, so their length and pointer
      // are set field by field over the 8 bytes just copied.
      if (list[i].type == ITEM_TEXT) {
        records[i].value.counted.length = static_cast<std::int16_t>(list[i].counted.length);
        records[i].value.counted.text = static_cast<const char*>(list[i].counted.address);
      }
    }
    record_count = n;
  }
  bool with_args = args != nullptr || varargs != nullptr;
  // Held until return: the expansion buffer, the buckets and the own pages belong to the manager
  // and are shared between its callers.
  owner_lock guard(m);
  if (st_failed(guard.status)) return guard.status;
  char catalogue[EXPANSION_BYTES];
  const char* source = text;
  std::int32_t source_length = length;
  // A message's wording is needed here only to work its arguments into a key. A message without
  // arguments is added without reading the catalogue.
  if (text == nullptr && with_args) {
    status_t st = host::wkread(set, number, catalogue, sizeof catalogue, &source_length);
    if (st_failed(st)) return st;
    if (source_length > static_cast<std::int32_t>(sizeof catalogue)) source_length = sizeof catalogue;
    source = catalogue;
  }
  const char* key = source;
  std::int32_t key_length = source_length;
  const char* stored = text;
  std::int32_t stored_length = length;
  std::int32_t flags = 0;
  const argument_record* keep_records = nullptr;
  std::int32_t keep_count = 0;
  if (with_args && source != nullptr && kstrpos(source, 0, source_length, '%') >= 0) {
    std::int32_t produced = 0;
    // Expands into the manager's buffer and may fill records from the variable arguments, which
    // are passed on only when no argument list was given. The mode is 1 for a text and 0 for a
    // message.
    std::int32_t bytes = parse(m, source, source_length, records, &record_count, m->expansion, EXPANSION_BYTES,
                               &produced, args == nullptr ? varargs : nullptr, text != nullptr ? 1 : 0, true, true);
    if (bytes < 0) return ST_BAD_ARGUMENT;
    key = m->expansion;
    key_length = produced;
    bool nested = false;
    // An argument that is itself a handle keeps the text from being finished now: the original
    // text and the records are stored, and the expansion made here serves as the key alone.
    for (std::int32_t i = 0; i < record_count; ++i) nested = nested || records[i].type == ITEM_TEXT_HANDLE;
    if (text != nullptr && nested) {
      keep_records = records, keep_count = record_count, flags = F_SYSTEM;
      stored = text, stored_length = length;
    } else if (text != nullptr) {
      // Kept subject to expansion: "%" from %S arguments were doubled and
      // read back single.
      stored = m->expansion, stored_length = produced;
    } else {
      // A message keeps its set, number and arguments, so its wording is read again at each
      // expansion. If parsing left no records, the set and number identify it without a key.
      keep_records = records, keep_count = record_count;
      if (record_count == 0) key = nullptr, key_length = 0;
    }
  } else if (with_args && text == nullptr) {
    // The wording has no directive, so there is no expansion to use as a key. A given argument
    // list is still kept, while variable arguments are dropped.
    keep_records = args != nullptr ? records : nullptr;
    keep_count = args != nullptr ? record_count : 0;
    key = nullptr, key_length = 0;
  }
  if (text != nullptr && keep_records == nullptr && (with_args || name_mode != -1)) {
    if (stored != m->expansion) {
      // Text that does not come from the parser is copied to the expansion buffer and cut to
      // EXPANSION_BYTES - 1, which leaves one byte for the blank added below.
      std::int32_t n = stored_length < EXPANSION_BYTES - 1 ? stored_length : EXPANSION_BYTES - 1;
      std::memmove(m->expansion, stored, static_cast<std::size_t>(n));
      stored = m->expansion, stored_length = n;
    }
    if (name_mode != -1) {
      std::int32_t mode = resolve_name_mode(name_mode);
      // The blank is added when a byte is free, for modes other than 4, and is seen by zname;
      // wzstrip then determines the final length.
      if (mode != 4 && stored_length < EXPANSION_BYTES) m->expansion[stored_length++] = ' ';
      host::zname(mode, m->expansion, stored_length);
      stored_length = kiv::wzstrip(m->expansion, stored_length);
      // A converted name is stored literal, so a percent sign in it is not taken for a directive
      // later.
      literal = true;
    }
    // The key follows the text as it is finally stored, so two spellings that end up as the same
    // name share one entry.
    key = stored, key_length = stored_length;
  }
  if (text == nullptr && keep_records == nullptr && !with_args) key = nullptr, key_length = 0;
  status_t st = ST_OK;
  text_handle h = add_string(m, key, key_length, text != nullptr ? stored : nullptr, stored_length, set, number,
                             keep_records, keep_count, flags, literal, &st);
  items[0].address = const_cast<text_handle_data*>(h);
  // A text without a handle is reported as an error even if add_string gave no reason. For a
  // message a null handle can go with ST_OK, as for set 0 and number 0.
  return h == nullptr && text != nullptr ? (st_failed(st) ? st : ST_NO_MEMORY) : st;
}

// Expands a handle of any manager into out, under its owner's lock. When
// out is the calling manager's result area, the owner's lock guards only
// its own tables: the result area belongs to this task alone.
std::int32_t expand_locked(text_handle h, char* out, std::int32_t capacity, bool final, bool scalars_off,
                           const expansion_options* options) {
  if (h == nullptr) return 0;
  owner_lock guard(h->owner);
  if (st_failed(guard.status)) return 0;
  return expand(h, out, capacity, final, scalars_off, options);
}

// KEY_HANDLE_IN_PLACE: the handle's expansion copied into the current string
// set (prefix and suffix bytes around it, or exactly width bytes), handed
// back as a counted text; an empty text without a set or without room.
void convert_in_place(string_manager_block* m, argument_item& it, std::int32_t prefix, std::int32_t suffix,
                      std::int32_t width, char letter, const expansion_options& options) {
  // The handle and key are saved before the item is overwritten. From then on the item holds an
  // empty text, which is what the early returns leave behind.
  auto h = static_cast<text_handle>(it.address);
  std::uint16_t key = it.key;
  it = make_text_item(key, nullptr, 0);
  char* area = result_area(m);
  if (area == nullptr) return;
  // Expanded before this manager's lock is taken below: expand_locked has released the owner's
  // lock by then, so the handle's owner and this manager are not locked together here.
  std::int32_t n = expand_locked(h, area, EXPANSION_BYTES, true, false, &options);
  auto* set = const_cast<string_set_block*>(options.set);
  if (!valid_set(set)) return;
  // With prefix 2, suffix 1 and a 5-byte expansion, 8 bytes are taken and filled with blanks, and
  // the item describes the 5 bytes from offset 2. With a width, the item covers exactly width
  // bytes and longer text is cut.
  std::int32_t size = width > 0 ? width : prefix + n + suffix;
  if (size <= 0 || (width <= 0 && (prefix < 0 || suffix < 0))) return;
  owner_lock guard(m);
  if (st_failed(guard.status)) return;
  auto* copy = static_cast<char*>(salloc(set, size, 0, nullptr, nullptr, true));
  if (copy == nullptr) return;
  // salloc counts bytes but not strings, so the count reported by sm_stats is kept here.
  ++set->strings;
  if (width > 0) {
    std::int32_t k = n < width ? n : width;
    std::memcpy(copy, area, static_cast<std::size_t>(k));
    justify(copy, k, width, letter);
    it = make_text_item(key, copy, static_cast<std::uint16_t>(width));
  } else {
    std::memset(copy, ' ', static_cast<std::size_t>(size));
    std::memcpy(copy + prefix, area, static_cast<std::size_t>(n));
    it = make_text_item(key, copy + prefix, static_cast<std::uint16_t>(n));
  }
}

// Items are worked through in order, and a setting affects the items behind it. The handle, string
// set, width and the like must therefore come before the output item they are meant for.
status_t sm_get(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                argument_item* items) {
  if (count < 2 || items == nullptr) return too_few_items(object, id);
  string_manager_block* m = block_of(object, context);
  text_handle current = nullptr;
  std::int32_t width = 0, prefix = 0, suffix = 0;
  char letter = 'l';
  bool final = true, scalars_off = false, converting = false;
  expansion_options options;
  for (std::int32_t i = 0; i < count; ++i) {
    argument_item& it = items[i];
    if (converting) {
      // After KEY_CONVERT_HANDLES only positional handles are looked at.
      if (it.key == 0 && it.type == ITEM_TEXT_HANDLE) convert_in_place(m, it, prefix, suffix, width, letter, options);
      continue;
    }
    switch (it.key) {
      case KEY_HANDLE: current = static_cast<text_handle>(it.address); break;
      case KEY_STRING_SET: options.set = static_cast<const string_set_block*>(it.address); break;
      case KEY_SCALAR:
        // A length of 0xFFFF switches scalars off and drops the collections given before;
        // otherwise the item supplies an array of collections and its count.
        scalars_off = it.counted.length == 0xFFFF;
        options.collections = scalars_off ? nullptr : static_cast<void* const*>(it.counted.address);
        options.collection_count = scalars_off || options.collections == nullptr ? 0 : it.counted.length;
        break;
      case KEY_TMPL_FLAG_254: {
        auto c = static_cast<char>(it.value & 0xFF);
        // Setting bit 0x20 makes an ASCII letter lower case, so 'R' and 'r' both justify right; 0
        // means left.
        letter = c == 0 ? 'l' : static_cast<char>(c | 0x20);
        break;
      }
      case KEY_PREFIX_BYTES: prefix = it.value; break;
      case KEY_SUFFIX_BYTES: suffix = it.value; break;
      case KEY_JUSTIFY_WIDTH: width = it.value; break;
      case KEY_FINAL_EXPANSION: final = it.address != nullptr; break;
      case KEY_DROP_DIRECTIVES:
        options.drop = static_cast<const char*>(it.counted.address);
        options.drop_count = options.drop == nullptr ? 0 : it.counted.length;
        break;
      case KEY_HANDLE_IN_PLACE:
        // Read before the conversion, which replaces the item by a text. The handle also remains
        // current for a text output item that follows.
        current = static_cast<text_handle>(it.address);
        convert_in_place(m, it, prefix, suffix, width, letter, options);
        break;
      case KEY_CONVERT_HANDLES:
        options.set = static_cast<const string_set_block*>(it.address);
        converting = true;
        break;
      case KEY_TEXT_OUT: {
        char* out = static_cast<char*>(const_cast<void*>(it.counted.address));
        std::int32_t capacity = it.counted.length;
        // Without a buffer from the caller the task's result area is used. The text starts prefix
        // bytes into it and suffix bytes stay free at the end, so the caller can add to both sides
        // without copying.
        if (out == nullptr) {
          if (prefix < 0 || suffix < 0 || prefix + suffix > EXPANSION_BYTES) return ST_BAD_ARGUMENT;
          char* area = result_area(m);
          if (area == nullptr) return ST_NO_MEMORY;
          out = area + prefix;
          capacity = EXPANSION_BYTES - prefix - suffix;
        }
        std::int32_t n = expand_locked(current, out, capacity, final, scalars_off, &options);
        if (width > n) {
          // Padding stops at the capacity: width 10 in a buffer of 8 with 5 bytes of text gives 8
          // bytes. The count grows for the three known letters, since justify ignores others.
          std::int32_t w = width < capacity ? width : capacity;
          justify(out, n, w, letter);
          if (letter == 'l' || letter == 'r' || letter == 'c') n = w;
        }
        // The address is written back as well as the length, because it may have changed from null
        // to the result area.
        it.counted.length = static_cast<std::uint16_t>(n);
        it.counted.address = out;
        break;
      }
      default: break;
    }
  }
  return ST_OK;
}

// Gives the stored text without expanding it, directives included. Messages and records with
// arguments count as not plain and yield nothing. An in-place item ends up pointing straight into
// the manager's page, so that text lasts no longer than the page does.
status_t sm_get_raw(void* object, const method_context* context, std::int32_t, std::int32_t count,
                    argument_item* items) {
  if (count < 1 || items == nullptr) return ST_TOO_FEW_ITEMS;
  (void)block_of(object, context);
  auto h = static_cast<text_handle>(items[0].address);
  argument_item* in_place = nullptr;
  argument_item* text_out = nullptr;
  std::int32_t capacity = 0;
  for (std::int32_t i = 1; i < count; ++i) {
    if (items[i].key == KEY_HANDLE_IN_PLACE) in_place = &items[i], text_out = nullptr, capacity = EXPANSION_BYTES;
    if (items[i].key == KEY_TEXT_OUT) text_out = &items[i], capacity = items[i].counted.length;
  }
  const record_header* r = header_of(h);
  bool plain = r != nullptr && (r->flags & (F_MESSAGE | F_ARGS)) == 0;
  std::int32_t n = plain ? (r->text_length < capacity ? r->text_length : capacity) : 0;
  if (in_place != nullptr) {
    *in_place = make_text_item(in_place->key, plain ? text_of(r) : nullptr, static_cast<std::uint16_t>(n));
  } else if (text_out != nullptr && plain && text_out->counted.address != nullptr) {
    std::memcpy(const_cast<void*>(text_out->counted.address), text_of(r), static_cast<std::size_t>(n));
  }
  return ST_OK;
}

// Answers the length of the key for an entry with a record, which for an expanded text is the
// expanded length. For a bare message the catalogue is asked once and the answer kept in offset.
std::int32_t length_of(text_handle h) {
  if (h == nullptr) return 0;
  if (h->page != 0xFFFF) {
    const record_header* r = header_of(h);
    return r == nullptr ? 0 : r->key_length;
  }
  if (h->offset != 0xFFFF) return h->offset;
  std::int32_t n = 0;
  status_t st = host::wkread(static_cast<std::int32_t>(h->key >> 16), static_cast<std::int32_t>(h->key & 0xFFFF),
                             nullptr, 0, &n);
  if (st_failed(st)) {
    host::xprrlog(0, st);
    n = 0;
  }
  // Capped at 0xFFFE, because 0xFFFF in offset means not yet known. A failed read is logged and
  // remembered as 0, so it is not repeated.
  if (n > 0xFFFE) n = 0xFFFE;
  const_cast<text_handle_data*>(h)->offset = static_cast<std::uint16_t>(n);
  return n;
}

// The handle item must come before the length item, since the answer uses the handle seen so far;
// with none the length is 0.
status_t sm_length(void*, const method_context*, std::int32_t, std::int32_t count, argument_item* items) {
  text_handle h = nullptr;
  for (std::int32_t i = 0; i < count; ++i) {
    if (items[i].key == KEY_HANDLE) h = static_cast<text_handle>(items[i].address);
    if (items[i].key == KEY_LENGTH) items[i] = make_int_item(KEY_LENGTH, length_of(h));
  }
  return ST_OK;
}

// Reports on the own set until an item names another, and a null set item switches back to it.
status_t sm_stats(void* object, const method_context* context, std::int32_t, std::int32_t count,
                  argument_item* items) {
  string_manager_block* m = block_of(object, context);
  string_set_block* set = &m->own;
  for (std::int32_t i = 0; i < count; ++i) {
    if (items[i].key == KEY_STRING_SET)
      set = items[i].address != nullptr ? static_cast<string_set_block*>(items[i].address) : &m->own;
    if (items[i].key == KEY_STRING_COUNT) items[i] = make_int_item(KEY_STRING_COUNT, set->strings);
    if (items[i].key == KEY_BYTE_COUNT) {
      // The own set adds 28 per string to the bytes taken from its pages: 3 strings with 200 bytes
      // give 284. Extra sets report the page bytes alone.
      std::int32_t bytes = set->bytes + (set == &m->own ? 28 * set->strings : 0);
      items[i] = make_int_item(KEY_BYTE_COUNT, bytes);
      // Changed after make_int_item has built the item, which would otherwise overwrite the type.
      items[i].type = ITEM_LONG;
    }
  }
  return ST_OK;
}

}  // namespace

// Creates an extra set on the manager's list and answers its address in item 0. Its message set,
// index and stride take effect when a get reads messages through the set.
status_t sm_string_set(void* object, const method_context* context, std::int32_t, std::int32_t count,
                       argument_item* items) {
  if (count < 1 || items == nullptr) return ST_TOO_FEW_ITEMS;
  string_manager_block* m = block_of(object, context);
  std::int32_t stride = 100, message_set = 0, index = 0;
  // Held in 64 bits so that adding the 4 header bytes to the largest 32-bit value cannot overflow
  // before the range test.
  std::int64_t page_size = 4096;
  host_pool* pool = nullptr;
  for (std::int32_t i = 1; i < count; ++i) {
    switch (items[i].key) {
      case KEY_OFFSET: stride = items[i].value; break;
      case KEY_POOL: pool = static_cast<host_pool*>(items[i].address); break;
      case KEY_MESSAGE_SET: message_set = items[i].value; break;
      case KEY_PAGE_SIZE: page_size = std::int64_t{items[i].value} + 4; break;
      case KEY_MESSAGE_INDEX: index = items[i].value; break;
      default: break;
    }
  }
  items[0] = make_address_item(0, ITEM_ADDRESS, nullptr);
  // A page too small for a record, or too large for the 16-bit page fields,
  // makes no set: the caller gets the null set, as for a failed allocation.
  if (page_size < 16 || page_size > 65535 + 4) return ST_OK;
  string_set_block* set = new_set(object, pool, nullptr, static_cast<std::int32_t>(page_size));
  if (set == nullptr) return ST_OK;
  // Read back from the set, because new_set puts the host's default pool in place of a null one,
  // and the failure path below needs the real pool.
  pool = set->pool;
  set->message_set = message_set;
  set->message_index = index;
  set->index_stride = stride;
  owner_lock guard(m);
  if (st_failed(guard.status)) {
    // The set is not on the list yet, so sm_delete would not find it; the pages and the record are
    // given back here.
    release_pages(set);
    pool->release(pool, set, sizeof *set, 0);
    return guard.status;
  }
  set->next = m->extra_sets;
  m->extra_sets = set;
  items[0].address = set;
  return ST_OK;
}

status_t sm_del_string_set(void* object, const method_context* context, std::int32_t, std::int32_t count,
                           argument_item* items) {
  string_manager_block* m = block_of(object, context);
  auto* set = count > 0 && items != nullptr ? static_cast<string_set_block*>(items[0].address) : nullptr;
  owner_lock guard(m);
  if (st_failed(guard.status)) return guard.status;
  if (set == nullptr || set == &m->own) {
    release_pages(&m->own);
    return ST_OK;
  }
  // Looks the address up in the list before the set is touched, so an address the manager does not
  // know is refused without being read.
  if (!unlink_set(m, set)) return ST_BAD_ARGUMENT;
  free_extra_set(set);
  return ST_OK;
}

// Empties a set but keeps its address, owner, pool and page size. Texts handed out from its pages
// end with this call.
status_t sm_reset_string_set(void* object, const method_context* context, std::int32_t, std::int32_t count,
                             argument_item* items) {
  string_manager_block* m = block_of(object, context);
  auto* set = count > 0 && items != nullptr ? static_cast<string_set_block*>(items[0].address) : nullptr;
  if (set == nullptr) set = &m->own;
  owner_lock guard(m);
  if (st_failed(guard.status)) return guard.status;
  bool known = set == &m->own;
  for (string_set_block* s = m->extra_sets; s != nullptr && !known; s = s->next) known = s == set;
  if (!known) return ST_BAD_ARGUMENT;
  // Saved because init_set clears the record. Releasing the pages also has to come first, or the
  // address of the page array would be lost.
  std::int32_t page_size = set->page_size, allocated = set->allocated;
  void* owner = set->owner;
  host_pool* pool = set->pool;
  string_set_block* next = set->next;
  release_pages(set);
  bool ok = init_set(set, owner, pool, page_size);
  set->allocated = allocated;
  // Put back even when the new page could not be had, so the sets behind this one stay on the
  // manager's list.
  set->next = next;
  // With message set, index and stride all 0, a set that has been reset no longer changes which
  // message is read through it.
  set->index_stride = 0;
  return ok ? ST_OK : ST_NO_MEMORY;
}

namespace {

// Deleting a single string succeeds without doing anything. add_string hands the same entry to
// whoever adds the same text, and the entry has no count of its holders.
status_t sm_nothing(void*, const method_context*, std::int32_t, std::int32_t, argument_item*) { return ST_OK; }

// Lists the same ids, in the same order, as bindings below; a new method needs a row in both.
const method_declaration_row methods[] = {
    {.method_id = OM_NEW},          {.method_id = OM_STRING_ADD},       {.method_id = OM_STRING_GET_RAW},
    {.method_id = OM_STRING_GET},   {.method_id = OM_STRING_SET},       {.method_id = OM_DEL_STRING_SET},
    {.method_id = OM_RESET_STRING_SET}, {.method_id = OM_DEL_STRING},   {.method_id = OM_DELETE},
    {.method_id = OM_STATS},        {.method_id = OM_LENGTH},           {.method_id = OM_STRING_TABLE},
    {.method_id = OM_DEL_STRING_TABLE}, {.method_id = OM_PERSIST_STRING}, {.method_id = OM_RESTORE_STRING},
    {.method_id = OM_UNIQUE},       {.method_id = OM_EXPORT_STRINGS}};

constexpr std::int32_t field(std::size_t offset) { return static_cast<std::int32_t>(offset); }

// Each row ties a keyword to a field by its offset in the manager's block. sm_add reads
// message_set and directives anew at each call, so a changed value applies from the next addition;
// directives 0 makes texts literal unless the call says otherwise.
const attribute_row attributes[] = {
    {.keyword_id = KEY_MESSAGE_SET, .block_offset = field(offsetof(string_manager_block, message_set)),
     .access = ATTRIBUTE_READ_WRITE, .type = ITEM_INT},
    {.keyword_id = KEY_DIRECTIVES, .block_offset = field(offsetof(string_manager_block, directives)),
     .access = ATTRIBUTE_READ_WRITE, .type = ITEM_INT},
    {.keyword_id = KEY_636, .block_offset = field(offsetof(string_manager_block, key_636)),
     .access = ATTRIBUTE_READ_ONLY, .type = ITEM_INT},
    {.keyword_id = KEY_637, .block_offset = field(offsetof(string_manager_block, key_637)),
     .access = ATTRIBUTE_READ_WRITE, .type = ITEM_INT}};


// OM_NEW is bound to the class, since there is no instance yet when it runs; the others work on an
// existing manager.
const method_to_bind bindings[] = {{OM_NEW, &sm_new, BIND_CLASS_METHOD},
                                   {OM_STRING_ADD, &sm_add, BIND_INSTANCE_METHOD},
                                   {OM_STRING_GET_RAW, &sm_get_raw, BIND_INSTANCE_METHOD},
                                   {OM_STRING_GET, &sm_get, BIND_INSTANCE_METHOD},
                                   {OM_STRING_SET, &sm_string_set, BIND_INSTANCE_METHOD},
                                   {OM_DEL_STRING_SET, &sm_del_string_set, BIND_INSTANCE_METHOD},
                                   {OM_RESET_STRING_SET, &sm_reset_string_set, BIND_INSTANCE_METHOD},
                                   {OM_DEL_STRING, &sm_nothing, BIND_INSTANCE_METHOD},
                                   {OM_DELETE, &sm_delete, BIND_INSTANCE_METHOD},
                                   {OM_STATS, &sm_stats, BIND_INSTANCE_METHOD},
                                   {OM_LENGTH, &sm_length, BIND_INSTANCE_METHOD},
                                   {OM_STRING_TABLE, &sm_string_table, BIND_INSTANCE_METHOD},
                                   {OM_DEL_STRING_TABLE, &sm_del_string_table, BIND_INSTANCE_METHOD},
                                   {OM_PERSIST_STRING, &sm_persist_string, BIND_INSTANCE_METHOD},
                                   {OM_RESTORE_STRING, &sm_restore_string, BIND_INSTANCE_METHOD},
                                   {OM_UNIQUE, &sm_unique, BIND_INSTANCE_METHOD},
                                   {OM_EXPORT_STRINGS, &sm_export_strings, BIND_INSTANCE_METHOD}};

}  // namespace

// Describes the class to the object system. module_block_size reserves the string_manager_block in
// an object, the same block that block_of and manager_of look up.
status_t qistrnd(class_request* request) {
  class_definition d{};
  d.declaration = find_declaration("QIS", "STRING_MANAGER");
  d.methods = methods;
  d.attributes = attributes;
  d.module_block_size = sizeof(string_manager_block);
  d.bindings = bindings;
  return define_class(request, d);
}

}  // namespace qis
