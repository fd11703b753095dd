/*
 * Gives each test a store file in a temporary directory and judges that file by its bytes.
 * open_store_file builds an opening by hand and keeps both header pages until close_store.
 * check_store and check_tree each copy the pages into memory first: the former tests pages, free
 * chain, free-space tables and cached names, the latter follows entries from the root and counts
 * how often pages and segments are named. Both return one text per problem, so an empty vector
 * means that nothing was found. write_contents and read_contents move bytes through a token set up
 * directly on a node.
 */
#include "tests/itemstore/store_fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>

#include "host/block_records.h"
#include "host/kernel_memory.h"
#include "host/kernel_tables.h"
#include "host/kernel_tasks.h"
#include "host/libraries.h"
#include "host/status.h"
#include "host/types.h"
#include "itemstore/directories.h"
#include "itemstore/free_space.h"
#include "itemstore/item_contents.h"
#include "itemstore/pins.h"
#include "itemstore/slotted_pages.h"
#include "platform/storage/block_io.h"
#include "runtime/support/bytes.h"

using namespace pages;

namespace {
constexpr std::uint32_t LIBRARY = 7;
}

void store_test::SetUp() {
  host_test::SetUp();
  // mkdtemp writes the final name over the six X characters, so this must be a writable array and
  // not a pointer to a literal.
  char pattern[] = "/tmp/kivpages-XXXXXX";
  directory_ = ::mkdtemp(pattern);
  platform::assign_library(host(), LIBRARY, "TESTLIB", directory_);
}

// The store is closed while the host is still up, because close_store works through host calls.
// The directory goes last, when the file in it is no longer open.
void store_test::TearDown() {
  if (os_ != nullptr) close_store(os_);
  os_ = nullptr;
  host_test::TearDown();
  std::string command = "rm -rf '" + directory_ + "'";
  if (std::system(command.c_str()) != 0) ADD_FAILURE() << "could not remove " << directory_;
}

// Sets up the opening without yseopis: a pool, the two control blocks in it, the block file, the
// sizes derived from the page size, and the header pages. The page_size argument counts only with
// create; an existing file supplies its own.
pages::open_store* store_test::open_store_file(std::uint32_t page_size, bool create, bool read_only) {
  host_pool* pool = nullptr;
  if (st_failed(host::wmrpc(&pool, nullptr, 4096, 4096, 0))) return nullptr;
  auto* os = static_cast<open_store*>(pool_get(pool, sizeof(open_store)));
  auto* b = static_cast<store_block*>(pool_get(pool, sizeof(store_block)));
  os->store = b;
  os->pool = pool;
  b->pool = pool;
  host::wtsini(&b->lock);
  b->lock_recursion = 0;
  os->library_reference[0] = LIBRARY;
  std::memcpy(os->member_name, "STORE", 5);
  os->name_length = 5;
  os->separator = '\\';
  os->generation_marker = '#';
  os->read_only = read_only ? 1 : 0;
  os->buffer_allowance = 64;
  host::block_open_record r{};
  r.access = read_only ? host::BLOCK_ACCESS_READ : host::BLOCK_ACCESS_UPDATE;
  r.library_reference = os->library_reference;
  r.page_size = create ? page_size : 0;
  r.mode = create ? host::BLOCK_MODE_OUTPUT : (read_only ? host::BLOCK_MODE_INPUT : host::BLOCK_MODE_UPDATE);
  r.name_length = 5;
  std::memcpy(r.member_name, "STORE", 5);
  EXPECT_EQ(host::yzbopen(&r, &os->file), ST_OK);
  // Taken from the record after the open, not from the argument: for an existing file the record
  // went in with 0, and the sizes below need the real value.
  std::uint32_t P = r.page_size;
  b->page_size = P;
  b->data_body = P - 8;
  b->slotted_free = P - 28;
  b->control = P - 16;
  b->item_tail = P - 512;
  b->directory_tail = P - 512;
  // The cap matters only for large pages: 4096 gives 4088, while 65536 would give 65528 and is
  // held to 32767.
  b->buffer_size = std::min<std::uint32_t>(P - 8, 32767);
  auto* anchor = host::yhanchr();
  os->data_compression = anchor->data_template;
  os->directory_compression = anchor->directory_template;
  for (int i = 0; i < 2; ++i) {
    // An existing file has its headers at pages 1 and 2. A new file asks for a fresh page twice,
    // and i + 1 is stored as the page type, giving the types 1 and 2 that check_store expects.
    std::int32_t n = create ? host::NEW_PAGE : i + 1;
    EXPECT_EQ(host::yzbread(os->file, n, 0x20, &os->header[i]), ST_OK);
    if (create) {
      // The first 4 bytes stay as yzbread delivered them. The rest is cleared before the type is
      // stored, which leaves the free chain and the tables empty.
      std::memset(os->header[i]->buffer + 4, 0, P - 4);
      kiv::store_u16(os->header[i]->buffer + PAGE_TYPE, static_cast<std::uint16_t>(i + 1));
      os->header[i]->dirty = 1;
    }
  }
  return os;
}

// The order matters: pages in use go first, then the two headers held since the opening, then the
// file. The pool is last because os and its store block were allocated from it, so os must not be
// used afterwards.
void store_test::close_store(pages::open_store* os) {
  EXPECT_EQ(rlsall(os), ST_OK);
  for (int i = 0; i < 2; ++i) host::yzbrlsp(os->file, os->header[i]);
  EXPECT_EQ(host::yzbclos(os->file, 0), ST_OK);
  host::wmpoolr(os->pool);
}

std::vector<std::uint8_t> store_test::page_copy(pages::open_store* os, std::uint32_t n) {
  page_record* r = nullptr;
  // The headers are held for the life of the opening, so their bytes come from there without
  // another read. Page numbers start at 1, hence n - 1.
  if (n <= 2) return {os->header[n - 1]->buffer, os->header[n - 1]->buffer + os->store->page_size};
  EXPECT_EQ(readpag(os, static_cast<std::int32_t>(n), &r), ST_OK);
  std::vector<std::uint8_t> copy(r->buffer, r->buffer + os->store->page_size);
  rlspage(os, r);
  return copy;
}

std::uint32_t store_test::page_count(pages::open_store* os) {
  // Appending and giving back would change the file; probe instead.
  std::uint32_t n = 3;
  for (;;) {
    page_record* r = nullptr;
    // The first page that cannot be read ends the count: a failure at page 3 means 2 pages, the
    // headers alone.
    if (st_failed(host::yzbread(os->file, static_cast<std::int32_t>(n), 0, &r))) return n - 1;
    host::yzbrlsp(os->file, r);
    ++n;
  }
}

namespace {

// Every open directory node's page-name cache against the file: it covers a
// prefix of the directory's pages, and entry k holds the last name (or, in a
// numbered directory, the number) on page k, length 0 for an empty index.
void check_name_caches(pages::open_store* os, const std::vector<std::vector<std::uint8_t>>& file,
                       std::vector<std::string>& problems) {
  using kiv::load_u16;
  using kiv::load_u32;
  // Nodes already visited are remembered, so child and next links that lead back to an earlier
  // node cannot keep the walk going forever.
  std::set<const open_node*> seen;
  std::vector<const open_node*> work;
  if (os->store->root != nullptr) work.push_back(os->store->root);
  auto segment = [&](std::uint32_t page, std::uint16_t slot, std::uint32_t& length) -> const std::uint8_t* {
    std::uint32_t offset = 0;
    if (page >= file.size() || !segment_of(file[page], slot, offset, length)) return nullptr;
    return file[page].data() + offset;
  };
  while (!work.empty()) {
    const open_node* d = work.back();
    work.pop_back();
    if (!seen.insert(d).second) continue;
    for (const open_node* c = d->child; c != nullptr; c = c->next) work.push_back(c);
    const auto* cache = static_cast<const page_name_cache*>(d->name_cache);
    if (cache == nullptr) continue;
    const std::uint8_t* im = d->image;
    std::string who(reinterpret_cast<const char*>(im + IMAGE_TEXTS), im[IMAGE_NAME_LENGTH]);
    std::uint16_t flags = load_u16(im + IMAGE_FLAGS);
    // (page, index bytes) of each directory page in page-list order.
    std::vector<std::pair<std::uint32_t, const std::uint8_t*>> pages;
    std::uint32_t length = 0;
    // The directory's pages are found in one of three ways: through a page list, in the image or
    // in a segment of its own; through an index inside the image; or through one index segment.
    // The last is tried only if the directory has entries or is numbered.
    if ((flags & (FLAG_LIST_INLINE | FLAG_LIST_SEGMENT)) != 0) {
      const std::uint8_t* list = im + IMAGE_INLINE;
      if ((flags & FLAG_LIST_SEGMENT) != 0)
        list = segment(load_u32(im + IMAGE_PIECE_PAGE), load_u16(im + IMAGE_PIECE_SLOT), length);
      if (list == nullptr) {
        problems.push_back(who + ": page list unreadable");
        continue;
      }
      // The list has its 16-bit count at byte 4 and 4-byte page numbers from byte 8, so page
      // number 2, counting from 0, is at byte 16.
      for (std::uint32_t i = 0; i < load_u16(list + 4); ++i) {
        std::uint32_t page = load_u32(list + 8 + 4 * i);
        // On a listed page the index is in slot 1. A null index is stored as well, so that
        // position k still matches cache entry k; the comparison below reports it.
        pages.emplace_back(page, segment(page, 1, length));
      }
    } else if (load_u32(im) > 0 || (flags & FLAG_NUMBERED) != 0) {
      if ((flags & FLAG_INDEX_INLINE) != 0) {
        // An index begins with the number of the page that holds its entries, which is why the
        // inline one can supply both halves of the pair.
        pages.emplace_back(load_u32(im + IMAGE_INLINE), im + IMAGE_INLINE);
      } else {
        std::uint32_t page = load_u32(im + IMAGE_PIECE_PAGE);
        const std::uint8_t* index = segment(page, load_u16(im + IMAGE_PIECE_SLOT), length);
        if (index != nullptr) pages.emplace_back(page, index);
      }
      if (!pages.empty() && load_u16(pages[0].second + 4) == 0) pages.clear();  // empty: nothing to cache
    }
    // Fewer cached names than pages is fine, since the cache covers a prefix. More names than
    // pages, or than the cache has room for, would make the loop below run past an array.
    if (cache->count > pages.size() || cache->count > cache->capacity) {
      problems.push_back(who + ": " + std::to_string(cache->count) + " cached names for " +
                         std::to_string(pages.size()) + " pages");
      continue;
    }
    for (std::uint32_t k = 0; k < cache->count; ++k) {
      const page_name& e = cache->entries[k];
      auto [page, index] = pages[k];
      if (index == nullptr) {
        problems.push_back(who + ": page " + std::to_string(page) + " has no index");
        continue;
      }
      std::uint32_t count = load_u16(index + 4);
      std::string want, held;
      std::uint32_t number = 0;
      if (count > 0) {
        // The index lists 2-byte slot numbers from byte 6 in name order, so the last of 3 entries
        // has its slot number at byte 10.
        const std::uint8_t* c = segment(page, load_u16(index + 6 + 2 * (count - 1)), length);
        if (c == nullptr || length < 3) {
          problems.push_back(who + ": last entry of page " + std::to_string(page) + " unreadable");
          continue;
        }
        // An entry opens with a signed 16-bit number whose magnitude is the count of bytes to skip
        // before the name. With -5, m is 5, the name's length is at byte 7 and its text starts at
        // byte 8.
        std::int16_t n = static_cast<std::int16_t>(load_u16(c));
        std::uint32_t m = static_cast<std::uint32_t>(n < 0 ? -n : n);
        want.assign(reinterpret_cast<const char*>(c + 3 + m), c[2 + m]);
        if (want.size() == 4) number = load_u32(reinterpret_cast<const std::uint8_t*>(want.data()));
      }
      // A numbered directory caches the number itself, so the text is not compared. An empty page
      // goes on to the name comparison, where want is empty and a cached length of 0 is right.
      if ((flags & FLAG_NUMBERED) != 0 && count > 0) {
        if (e.length != 4 || e.number != number)
          problems.push_back(who + ": cached number " + std::to_string(e.number) + " for page " + std::to_string(page) +
                             ", last is " + std::to_string(number));
        continue;
      }
      // Room for a cached name is at least 16 bytes and a multiple of 4, so a name of 18 bytes
      // needs 20 or more. A badly allocated entry leaves held empty, and its text is not read.
      if (e.length > 0 && (e.text == nullptr || e.allocated < e.length || e.allocated < 16 || e.allocated % 4 != 0))
        problems.push_back(who + ": cache entry " + std::to_string(k) + " badly allocated");
      else if (e.length > 0) held.assign(reinterpret_cast<const char*>(e.text), e.length);
      if (held != want)
        problems.push_back(who + ": cached last name '" + held + "' for page " + std::to_string(page) + ", last is '" +
                           want + "'");
    }
  }
}

}  // namespace

// Expects a store at rest, as it reports pages that still carry claims. The sections build on each
// other: the room found for each slotted page is what the table checks are measured against.
std::vector<std::string> check_store(pages::open_store* os) {
  std::vector<std::string> problems;
  const std::uint32_t P = os->store->page_size;
  std::vector<std::vector<std::uint8_t>> file(1);  // file[n] = page n
  // Element 0 is an empty placeholder, which lets page numbers serve as indexes. The first failing
  // read is taken as the end of the file.
  for (std::uint32_t n = 1;; ++n) {
    page_record* r = nullptr;
    if (st_failed(host::yzbread(os->file, static_cast<std::int32_t>(n), 0, &r))) break;
    file.emplace_back(r->buffer, r->buffer + P);
    host::yzbrlsp(os->file, r);
  }
  auto type = [&](std::uint32_t n) { return kiv::load_u16(file[n].data() + PAGE_TYPE); };
  auto say = [&](const std::string& s) { problems.push_back(s); };
  // With the placeholder counted, two header pages make a size of 3. Everything below indexes
  // file[1] and file[2], so a shorter file has to return here.
  if (file.size() < 3) return {"fewer than 2 pages"};
  if (type(1) != 1 || type(2) != 2) say("header page types");
  // Free-page chain.
  std::set<std::uint32_t> free_pages;
  std::uint32_t n = kiv::load_u32(file[1].data() + H1_FIRST_FREE);
  while (n != 0) {
    // Both tests must come before the page is looked at: a number outside the file would index
    // past the vector, and a repeated one would loop without end.
    if (n >= file.size()) { say("free chain leaves the file at " + std::to_string(n)); break; }
    if (!free_pages.insert(n).second) { say("free chain cycles at " + std::to_string(n)); break; }
    if (type(n) != TYPE_FREE) say("page " + std::to_string(n) + " on the free chain has type " + std::to_string(type(n)));
    // The link to the next free page lies below byte 12, so the test for zeros starts after it.
    for (std::uint32_t i = 12; i < P; ++i)
      if (file[n][i] != 0) { say("free page " + std::to_string(n) + " not zero"); break; }
    n = kiv::load_u32(file[n].data() + PAGE_BODY);
  }
  if (free_pages.size() != kiv::load_u32(file[1].data() + H1_FREE_COUNT)) say("free count differs from chain");
  // The reverse of the walk above: a page marked free that the chain does not reach would
  // otherwise go unnoticed.
  for (std::uint32_t p = 3; p < file.size(); ++p)
    if (type(p) == TYPE_FREE && free_pages.count(p) == 0) say("free page " + std::to_string(p) + " not on the chain");
  // Slotted pages.
  std::map<std::uint32_t, std::uint32_t> room;
  for (std::uint32_t p = 3; p < file.size(); ++p) {
    std::uint16_t t = type(p);
    if (t != TYPE_SLOTTED_1 && t != TYPE_SLOTTED_2 && t != TYPE_DIRECTORY) continue;
    std::span<const std::uint8_t> page(file[p]);
    // The offsets read below are only usable on a sound page. An unsound one is skipped and gets
    // no room entry, so a table that lists it is reported too.
    if (!slotted_sound(page)) { say("slotted page " + std::to_string(p) + " unsound"); continue; }
    if (kiv::load_u16(file[p].data() + PAGE_CLAIMS) != 0) say("page " + std::to_string(p) + " claimed at rest");
    // T is the start of the 16-byte trailer, with the free bytes at T + 2, the slot count at T +
    // 10 and the first free block at T + 12. Slots grow downward from T, 4 bytes each: with
    // 4096-byte pages T is 4080 and slot 3 is at 4068.
    std::uint32_t T = P - 16, count = kiv::load_u16(file[p].data() + T + 10);
    std::uint32_t used = 4 * count;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
    for (std::uint32_t i = 1; i <= count; ++i) {
      std::uint32_t off = kiv::load_u16(file[p].data() + T - 4 * i), len = kiv::load_u16(file[p].data() + T - 4 * i + 2);
      // A slot of length 0 is unused. It still costs its 4 bytes, already counted in used, but
      // covers no part of the page.
      if (len != 0) { used += len; spans.push_back({off, len}); }
    }
    std::uint32_t blocks = 0;
    // Each free block starts with the offset of the next block and its own length, and the chain
    // ends at T. The step limit stops a chain that runs in a circle.
    for (std::uint32_t b = kiv::load_u16(file[p].data() + T + 12), steps = 0; b != T && steps < P; ++steps) {
      spans.push_back({b, kiv::load_u16(file[p].data() + b + 2)});
      blocks += kiv::load_u16(file[p].data() + b + 2);
      b = kiv::load_u16(file[p].data() + b);
    }
    std::sort(spans.begin(), spans.end());
    // Once sorted by offset, overlapping pieces show up between neighbours, so comparing adjacent
    // spans is enough.
    for (std::size_t k = 1; k < spans.size(); ++k)
      if (spans[k - 1].first + spans[k - 1].second > spans[k].first) say("overlap on page " + std::to_string(p));
    std::uint32_t free = kiv::load_u16(file[p].data() + T + 2);
    // The blocks may total less than the free bytes, because free room that is in no block counts
    // as well. They may not total more.
    if (blocks > free) say("blocks exceed free bytes on page " + std::to_string(p));
    // P - 24 is the page without its 8-byte head and 16-byte trailer. With 4096-byte pages that is
    // 4072: two segments of 100 and 60 bytes use 168 with their slots, so the free bytes must be
    // 3904.
    if (used + free != P - 24) say("page " + std::to_string(p) + ": segments, slots and free bytes do not add up");
    room[p] = slotted_room(page);
  }
  // Tables.
  std::set<std::uint32_t> listed;
  // Class 1 has its table on page 1 and class 2 on page 2. Entries are 16 bytes, and an entry's
  // own offset in the page says how much room its pages have.
  for (int cls = 1; cls <= 2; ++cls) {
    const std::uint8_t* h = file[cls].data();
    for (std::uint32_t at = cls == 1 ? H1_TABLE : H2_TABLE; at + 16 <= P; at += 16) {
      std::vector<std::uint32_t> list;
      // A continued entry gives the page and slot of a segment holding the list, with the count at
      // byte 2 and the pages from byte 4. A plain entry holds up to three page numbers itself.
      if ((h[at] & ENTRY_CONTINUED) != 0) {
        std::uint32_t sp = kiv::load_u32(h + at + 4), ss = kiv::load_u32(h + at + 8), off = 0, len = 0;
        if (sp >= file.size() || !segment_of(std::span<const std::uint8_t>(file[sp]), static_cast<std::uint16_t>(ss), off, len)) {
          say("continued entry " + std::to_string(at) + " names no segment");
          continue;
        }
        std::uint32_t c = kiv::load_u16(file[sp].data() + off + 2);
        if (4 + 4 * c > len || c == 0) say("continuation at " + std::to_string(at) + " count");
        // The second condition keeps the reads inside the segment when the count is too large: a
        // length of 12 admits two pages whatever c says.
        for (std::uint32_t i = 0; i < c && 8 + 4 * i <= len; ++i) list.push_back(kiv::load_u32(file[sp].data() + off + 4 + 4 * i));
      } else {
        std::uint32_t c = kiv::load_u16(h + at + 2);
        if (c > 3) say("entry " + std::to_string(at) + " count");
        for (std::uint32_t i = 0; i < c && i < 3; ++i) list.push_back(kiv::load_u32(h + at + 4 + 4 * i));
      }
      for (std::size_t i = 0; i < list.size(); ++i) {
        std::uint32_t p = list[i];
        if (i > 0 && list[i - 1] >= p) say("entry " + std::to_string(at) + " not ascending");
        // One set serves both tables, so a page listed under two entries or in both classes is
        // caught here.
        if (!listed.insert(p).second) say("page " + std::to_string(p) + " listed twice");
        if (room.count(p) == 0) { say("listed page " + std::to_string(p) + " is not slotted"); continue; }
        std::uint16_t t = type(p);
        if ((cls == 1) != (t == TYPE_SLOTTED_1)) say("page " + std::to_string(p) + " in the wrong class");
        // Room is rounded down to a multiple of 16 to find the entry: a page with 1000 bytes of
        // room belongs at offset 992.
        if (room[p] / 16 * 16 != at) say("page " + std::to_string(p) + " listed at " + std::to_string(at) + " with " + std::to_string(room[p]) + " free");
      }
    }
  }
  // Every slotted page of a class is in use, on the free chain or in its
  // table: an empty one belongs on the chain, and one with room enough for
  // its class is listed. Left out by design: class-2 pages with less than
  // 256 free when their entry was full (unless the opening never keeps data
  // inline), and pages of an entry whose continuation segment cannot grow.
  for (const auto& [p, F] : room) {
    std::uint16_t t = type(p);
    if (t != TYPE_SLOTTED_1 && t != TYPE_SLOTTED_2) continue;
    // P - 28 is the slotted_free of open_store_file, 4068 with 4096-byte pages. A page with that
    // much room holds nothing and should have been freed.
    if (F >= P - 28) {
      say("empty slotted page " + std::to_string(p) + " is not on the free chain");
      continue;
    }
    int cls = t == TYPE_SLOTTED_1 ? 1 : 2;
    // Below these limits a page need not be listed. One with 200 bytes of room is passed over in
    // class 1, and in class 2 it is required only under OPEN_NEVER_INLINE.
    if (listed.count(p) != 0 || F < (cls == 1 ? 256u : 16u)) continue;
    if (cls == 2 && F < 256 && (os->flags & OPEN_NEVER_INLINE) == 0) continue;
    const std::uint8_t* e = file[cls].data() + F / 16 * 16;
    if ((e[0] & ENTRY_CONTINUED) != 0) {
      // The continuation counts as unable to grow when 256 more bytes would not fit on a page:
      // with 4096-byte pages, when it is longer than 3812.
      std::uint32_t sp = kiv::load_u32(e + 4), off = 0, len = 0;
      if (sp < file.size() && segment_of(std::span<const std::uint8_t>(file[sp]), static_cast<std::uint16_t>(kiv::load_u32(e + 8)), off, len) &&
          len + 256 > P - 28)
        continue;
    }
    say("page " + std::to_string(p) + " with " + std::to_string(F) + " free is in no table");
  }
  check_name_caches(os, file, problems);
  return problems;
}

// Follows the entries from the root as the page copies hold them, without consulting the open
// nodes, and counts each naming of a page or segment. The final pass then requires exactly one
// naming, which finds lost pages and segments as well as shared ones.
std::vector<std::string> check_tree(pages::open_store* os) {
  using kiv::load_u16;
  using kiv::load_u32;
  std::vector<std::string> problems;
  auto say = [&](const std::string& s) { problems.push_back(s); };
  const std::uint32_t P = os->store->page_size;
  std::vector<std::vector<std::uint8_t>> file(1);
  for (std::uint32_t n = 1;; ++n) {
    page_record* r = nullptr;
    if (st_failed(host::yzbread(os->file, static_cast<std::int32_t>(n), 0, &r))) break;
    file.emplace_back(r->buffer, r->buffer + P);
    host::yzbrlsp(os->file, r);
  }
  if (file.size() < 4) return {"no root page"};
  auto type = [&](std::uint32_t n) { return load_u16(file[n].data() + PAGE_TYPE); };
  std::map<std::uint32_t, int> page_refs;                         // listed pages
  std::map<std::pair<std::uint32_t, std::uint16_t>, int> seg_refs;  // named segments
  // A named segment: its bytes, or null (said) when it is not there.
  auto segment = [&](std::uint32_t page, std::uint16_t slot, std::uint32_t& length,
                     const std::string& who) -> const std::uint8_t* {
    std::uint32_t offset = 0;
    // Header pages and pages outside the file get type 0, which fails the type test before
    // file[page] is indexed.
    std::uint16_t t = page < file.size() && page >= 3 ? type(page) : 0;
    if ((t != TYPE_SLOTTED_1 && t != TYPE_SLOTTED_2 && t != TYPE_DIRECTORY) ||
        !segment_of(std::span<const std::uint8_t>(file[page]), slot, offset, length)) {
      say(who + ": names segment " + std::to_string(page) + "/" + std::to_string(slot) + ", which is not there");
      return nullptr;
    }
    // A successful lookup counts as one naming. Call this once for each reference in the file,
    // since a second call for the same reference would report the segment as named twice.
    ++seg_refs[{page, slot}];
    return file[page].data() + offset;
  };
  // Free-space table continuations name segments too.
  for (int cls = 1; cls <= 2; ++cls)
    for (std::uint32_t at = cls == 1 ? H1_TABLE : H2_TABLE; at + 16 <= P; at += 16)
      if ((file[cls][at] & ENTRY_CONTINUED) != 0) {
        std::uint32_t length = 0;
        // Only the counting is wanted here, so the returned bytes are ignored. Without it the
        // continuation segments would appear as named 0 times.
        segment(load_u32(file[cls].data() + at + 4), static_cast<std::uint16_t>(load_u32(file[cls].data() + at + 8)),
                length, "table entry " + std::to_string(at));
      }
  // The pages and segments of an entry's contents (items and links).
  auto contents = [&](const std::uint8_t* im, const std::string& who) {
    std::uint16_t f = load_u16(im + IMAGE_FLAGS);
    bool listed = (f & (FLAG_LIST_INLINE | FLAG_LIST_SEGMENT)) != 0;
    if (!listed) {
      if ((f & FLAG_CHUNK_INLINE) != 0) return;
      // Short uncompressed contents are in the image itself and name no page, unless the opening
      // never keeps data inline. Compressed ones reach this point only when they are not inline.
      if ((f & FLAG_COMPRESSED) == 0 && load_u32(im + IMAGE_LENGTH) <= INLINE_SIZE &&
          (os->flags & OPEN_NEVER_INLINE) == 0)
        return;
      std::uint32_t page = load_u32(im + IMAGE_PIECE_PAGE);
      std::uint16_t slot = load_u16(im + IMAGE_PIECE_SLOT);
      if (page == 0 && load_u32(im + IMAGE_LENGTH) == 0) return;  // nothing stored
      std::uint32_t length = 0;
      // A slot makes the piece a segment on a slotted page, which other entries may share. Slot 0
      // means that the whole page belongs to this entry.
      if (slot != 0) segment(page, slot, length, who);
      else ++page_refs[page];
      return;
    }
    const std::uint8_t* list = im + IMAGE_INLINE;
    std::uint32_t length = INLINE_SIZE;
    if ((f & FLAG_LIST_SEGMENT) != 0)
      list = segment(load_u32(im + IMAGE_PIECE_PAGE), load_u16(im + IMAGE_PIECE_SLOT), length, who + " page list");
    if (list == nullptr) return;
    std::uint32_t count = load_u16(list + 4), previous = 0;
    if (LIST_HEADER + 4 * count > length) return say(who + ": page list overruns its room");
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint32_t e = load_u32(list + LIST_HEADER + 4 * i);
      // A list word is a page, a run or a tail, and the latter two refer to the page word before
      // them. For page 20, a run of 3, page 35 and a tail in slot 2, pages 20, 21 and 22 are
      // counted once each, and then segment 35/2.
      if ((e & LIST_TAIL) != 0) {
        std::uint32_t tail = 0;
        segment(previous, static_cast<std::uint16_t>(e & 0xffff), tail, who + " tail");
      } else if ((e & LIST_RUN) != 0) {
        for (std::uint32_t k = 1; k < (e & ~LIST_RUN); ++k) ++page_refs[previous + k];
      } else {
        // A page followed by a tail entry only names the tail's page.
        bool tail_page = i + 1 < count && (load_u32(list + LIST_HEADER + 4 * (i + 1)) & LIST_TAIL) != 0;
        // The page of a tail is slotted and can hold segments of other entries, so it is accounted
        // for by its segments. Counting it as a listed page would report it at the end.
        if (!tail_page) ++page_refs[e];
        previous = e;
      }
    }
  };
  struct directory_to_walk {
    std::vector<std::uint8_t> image;
    std::string path;
  };
  std::vector<directory_to_walk> work;
  std::uint32_t root_length = 0;
  // The root's entry is in slot 1 of page 3 and is used as an image directly, whereas entries
  // found in directories are expanded first.
  const std::uint8_t* root = segment(3, 1, root_length, "root");
  if (root == nullptr || root_length < IMAGE_SIZE) return problems;
  work.push_back({std::vector<std::uint8_t>(root, root + IMAGE_SIZE), ""});
  // dirxpnd wants a directory node. This zeroed one, its own parent, serves for the whole walk, so
  // no open node is involved.
  open_node scratch{};
  scratch.parent = &scratch;
  std::size_t walked = 0;
  // The limit ends the walk when a directory leads back to itself, as its entries would be queued
  // again and again.
  while (!work.empty() && ++walked < 100000) {
    // Moved out of the vector because im points into its image, and the push_back below may
    // reallocate work.
    directory_to_walk d = std::move(work.back());
    work.pop_back();
    const std::uint8_t* im = d.image.data();
    std::uint16_t f = load_u16(im + IMAGE_FLAGS);
    const std::string who = d.path.empty() ? std::string("root") : d.path;
    // (entries' page, index bytes) of each of the directory's pages.
    std::vector<std::pair<std::uint32_t, const std::uint8_t*>> indexes;
    std::uint32_t length = 0;
    if ((f & (FLAG_LIST_INLINE | FLAG_LIST_SEGMENT)) != 0) {
      const std::uint8_t* list = im + IMAGE_INLINE;
      length = INLINE_SIZE;
      if ((f & FLAG_LIST_SEGMENT) != 0)
        list = segment(load_u32(im + IMAGE_PIECE_PAGE), load_u16(im + IMAGE_PIECE_SLOT), length, who + " page list");
      if (list == nullptr) continue;
      std::uint32_t count = load_u16(list + 4);
      if (count == 0 || LIST_HEADER + 4 * count > length) {
        say(who + ": page list of " + std::to_string(count) + " pages");
        continue;
      }
      for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t page = load_u32(list + LIST_HEADER + 4 * i);
        // Counted before the page is examined, so a number outside the file also shows up in the
        // final pass over page_refs.
        ++page_refs[page];
        if (page >= file.size() || type(page) != TYPE_DIRECTORY) {
          say(who + ": listed page " + std::to_string(page) + " is no directory page");
          continue;
        }
        std::uint32_t index_length = 0;
        const std::uint8_t* index = segment(page, 1, index_length, who + " index");
        if (index != nullptr) indexes.emplace_back(page, index);
      }
    } else if ((f & FLAG_INDEX_INLINE) != 0) {
      // An inline index with no entries is left out, so its page number is not relied on.
      if (load_u16(im + IMAGE_INLINE + 4) > 0) indexes.emplace_back(load_u32(im + IMAGE_INLINE), im + IMAGE_INLINE);
    } else if (load_u32(im) > 0 || (f & FLAG_NUMBERED) != 0) {
      std::uint32_t page = load_u32(im + IMAGE_PIECE_PAGE);
      const std::uint8_t* index = segment(page, load_u16(im + IMAGE_PIECE_SLOT), length, who + " index");
      if (index != nullptr) indexes.emplace_back(page, index);
    }
    std::uint32_t entries = 0;
    for (auto [page, index] : indexes) {
      std::uint32_t count = load_u16(index + 4);
      for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t c_length = 0;
        const std::uint8_t* c = segment(page, load_u16(index + 6 + 2 * i), c_length, who + " entry " + std::to_string(i));
        std::uint8_t* e = nullptr;
        if (c == nullptr) continue;
        if (st_failed(dirxpnd(os, &scratch, c, c_length, &e))) {
          say(who + ": entry " + std::to_string(i) + " on page " + std::to_string(page) + " does not expand");
          continue;
        }
        std::uint16_t ef = load_u16(e + IMAGE_FLAGS);
        std::string name(reinterpret_cast<const char*>(e + IMAGE_TEXTS), e[IMAGE_NAME_LENGTH]);
        // Four-byte numeric names are shown as numbers, for instance "#12", to keep raw bytes out
        // of the paths in the reports.
        if ((ef & FLAG_NUMERIC_NAME) != 0 && name.size() == 4)
          name = "#" + std::to_string(load_u32(e + IMAGE_TEXTS));
        std::string path = d.path.empty() ? name : d.path + "\\" + name;
        // A numbered entry adds its own count to the parent's total instead of 1: two plain items
        // and a numbered entry of 5 make 7.
        if ((ef & FLAG_NUMBERED) != 0) entries += load_u32(e);
        else ++entries;
        if (entry_kind(e) == KIND_DIRECTORY)
          work.push_back({std::vector<std::uint8_t>(e, e + IMAGE_SIZE), path});
        else
          contents(e, path);
      }
    }
    // The count at the start of the image is compared only for directories that are not numbered
    // themselves.
    if ((f & FLAG_NUMBERED) == 0 && entries != load_u32(im))
      say(who + ": counts " + std::to_string(load_u32(im)) + " entries, holds " + std::to_string(entries));
  }
  // Every page once: free, listed once, or a slotted page whose segments
  // are all named once.
  std::set<std::uint32_t> free_pages;
  // Faults in the chain are reported by check_store. Here the walk just ends at a repeated page or
  // one outside the file.
  for (std::uint32_t n = load_u32(file[1].data() + H1_FIRST_FREE); n != 0 && n < file.size();
       n = load_u32(file[n].data() + PAGE_BODY))
    if (!free_pages.insert(n).second) break;
  for (auto [page, refs] : page_refs)
    if (page >= file.size() || page < 3) say("page " + std::to_string(page) + " listed but outside the file");
  for (std::uint32_t p = 3; p < file.size(); ++p) {
    std::uint16_t t = type(p);
    int refs = page_refs.count(p) != 0 ? page_refs[p] : 0;
    const std::string page = "page " + std::to_string(p);
    if (free_pages.count(p) != 0) {
      if (refs != 0) say(page + " is free and listed");
      continue;
    }
    // Data and directory pages must be listed exactly once: 0 means the page is lost, 2 that two
    // owners claim it. Pages of other types are reached through their segments, so being listed at
    // all is wrong for them.
    if (t == TYPE_DATA || t == TYPE_DIRECTORY) {
      if (refs != 1) say(page + " (type " + std::to_string(t) + ") listed " + std::to_string(refs) + " times");
    } else if (refs != 0) {
      say(page + " (type " + std::to_string(t) + ") listed " + std::to_string(refs) + " times");
    }
    if (t != TYPE_SLOTTED_1 && t != TYPE_SLOTTED_2 && t != TYPE_DIRECTORY) {
      if (t != TYPE_DATA) say(page + " has type " + std::to_string(t));
      continue;
    }
    std::uint32_t T = P - 16, count = load_u16(file[p].data() + T + 10);
    for (std::uint32_t i = 1; i <= count; ++i) {
      // Unused slots have length 0 and need no owner. A slot in use must have been named exactly
      // once during the walk.
      if (load_u16(file[p].data() + T - 4 * i + 2) == 0) continue;
      auto it = seg_refs.find({p, static_cast<std::uint16_t>(i)});
      int named = it == seg_refs.end() ? 0 : it->second;
      if (named != 1) say("segment " + std::to_string(p) + "/" + std::to_string(i) + " named " + std::to_string(named) + " times");
    }
  }
  return problems;
}

namespace {

// Brings the node's page list to where its image says it is. For a list in a segment, it takes
// room for the header and 4 bytes per word, copies the list there and records page and slot in the
// image; an inline list needs no copy. The lists in memory are then dropped.
status_t store_list(open_store* os, open_node* n) {
  std::uint8_t* im = n->image;
  status_t st = ST_OK;
  if ((kiv::load_u16(im + IMAGE_FLAGS) & FLAG_LIST_SEGMENT) != 0 && n->lists != nullptr) {
    std::uint32_t length = LIST_HEADER + 4 * kiv::load_u16(n->lists->list + 4), page = 0;
    page_record* r = nullptr;
    st = getspc(os, SPACE_ENTRIES, length, &page, &r);
    if (st_failed(st)) return st;
    std::uint8_t* at = nullptr;
    std::uint16_t slot = 0;
    st = getpseg(os, 0, length, r, &at, &slot);
    if (!st_failed(st)) {
      std::memcpy(at, n->lists->list, length);
      kiv::store_u32(im + IMAGE_PIECE_PAGE, r->page);
      kiv::store_u16(im + IMAGE_PIECE_SLOT, slot);
    }
    // Reached after a failed getpseg as well, since the page obtained from getspc has to go back
    // either way.
    drtypag(os, r);
    retspc(os, SPACE_ENTRIES, r);
  }
  drop_lists(os, n);
  return st;
}

}  // namespace

// Writes bytes as the node's whole contents with a token on the stack, so no path or directory is
// involved. The page list is stored after finish_token, and only if the writing succeeded.
status_t write_contents(open_store* os, open_node* n, const std::vector<std::uint8_t>& bytes, std::uint32_t flags) {
  item_token t{};
  t.os = os;
  t.node = n;
  t.flags = flags;
  start_writing(&t);
  status_t st = ST_OK;
  for (std::size_t at = 0; at < bytes.size() && !st_failed(st);) {
    // A full buffer is written only when more bytes follow, so the last part, even a full one, is
    // left for the final call. With a buffer of 4000, 10000 bytes go out as 4000, 4000 and 2000.
    if (t.position == t.size) {
      st = writbuf(&t, 0);
      continue;
    }
    std::size_t k = std::min<std::size_t>(t.size - t.position, bytes.size() - at);
    std::memcpy(t.buffer + t.position, bytes.data() + at, k);
    t.position += static_cast<std::uint32_t>(k);
    at += k;
  }
  // The 1 marks the last call. It is also made for empty input, where the loop does not run at
  // all.
  if (!st_failed(st)) st = writbuf(&t, 1);
  finish_token(&t);
  if (!st_failed(st)) st = store_list(os, n);
  EXPECT_EQ(rlsall(os), ST_OK);
  return st;
}

// Appends one buffer after another until readbuf returns something other than ST_OK. Reaching the
// end is reported as ST_OK; after a failure, out keeps what was read before it.
status_t read_contents(open_store* os, open_node* n, std::uint32_t flags, std::vector<std::uint8_t>& out) {
  item_token t{};
  t.os = os;
  t.node = n;
  t.flags = flags;
  start_reading(&t);
  status_t st;
  out.clear();
  while ((st = readbuf(&t)) == ST_OK) out.insert(out.end(), t.buffer, t.buffer + t.size);
  if (st == ST_IS_END) {
    EXPECT_EQ(readbuf(&t), ST_IS_END);  // stays at the end
  }
  finish_token(&t);
  // The node's page lists are dropped here as in write_contents, so the next transfer on the node
  // does not start from lists left in memory.
  drop_lists(os, n);
  EXPECT_EQ(rlsall(os), ST_OK);
  return st == ST_IS_END ? ST_OK : st;
}
