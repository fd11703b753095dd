// Item contents: round trips of every storage form, page-list encodings and
// damaged contents.
#include <gtest/gtest.h>

#include <random>

#include "host/block_records.h"
#include "itemstore/free_space.h"
#include "itemstore/item_contents.h"
#include "itemstore/pins.h"
#include "itemstore/slotted_pages.h"
#include "platform/storage/compression.h"
#include "platform/messages.h"
#include "runtime/support/bytes.h"
#include "tests/itemstore/store_fixture.h"

using namespace pages;

namespace {

// Compressible samples repeat a 20-byte phrase, raised by 0, 1 or 2 at each further 997 bytes, so
// a long item still packs well but its stretches differ. Otherwise the bytes are noise from the
// seed. Equal arguments give equal bytes.
std::vector<std::uint8_t> sample(std::size_t n, bool compressible, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = compressible ? static_cast<std::uint8_t>("item store contents "[i % 20] + (i / 997) % 3)
                        : static_cast<std::uint8_t>(random());
  return v;
}

class contents_test : public store_test {
 protected:
  void open(std::uint32_t P) {
    os_ = open_store_file(P, true);
    ASSERT_NE(os_, nullptr);
  }
  // The node comes from the pool of the current opening, so it must not be used once os_ is
  // closed. Only version and kind are filled in; a test that reopens the store copies a saved
  // image over them.
  open_node* new_node(std::uint8_t kind = KIND_ITEM) {
    auto* n = static_cast<open_node*>(pool_get(os_->pool, sizeof(open_node)));
    n->image[IMAGE_VERSION] = 1;
    n->image[IMAGE_KIND] = kind;
    return n;
  }
  // For tests that call mappage directly instead of going through write.
  item_token token(open_node* n, std::uint32_t flags) {
    item_token t{};
    t.os = os_;
    t.node = n;
    t.flags = flags;
    return t;
  }
  status_t write(open_node* n, const std::vector<std::uint8_t>& bytes, std::uint32_t flags) {
    return write_contents(os_, n, bytes, flags);
  }
  status_t read(open_node* n, std::uint32_t flags, std::vector<std::uint8_t>& out) {
    return read_contents(os_, n, flags, out);
  }
  // The storage form recorded in the image, not the token flags given to write and read: an item
  // written with flags 0 can come out raw, chunked, inline or with a list.
  std::uint16_t flags(open_node* n) { return kiv::load_u16(n->image + IMAGE_FLAGS); }
  // Every page past the headers is free.
  void expect_all_free() {
    // The file may have grown while items were written and does not shrink here, so the free count
    // is compared with the present page count less the two header pages.
    std::uint32_t pages = page_count(os_);
    EXPECT_EQ(kiv::load_u32(os_->header[0]->buffer + H1_FREE_COUNT), pages - 2);
    auto problems = check_store(os_);
    EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
  }
};

TEST_F(contents_test, round_trips_from_nothing_to_many_pages_compressed_or_not) {
  for (std::uint32_t P : {1024u, 4096u}) {
    open(P);
    struct form {
      std::uint32_t flags;
      bool compressible;
      bool no_gain;
    };
    for (form f : {form{TOKEN_RAW, true, false}, form{0, true, false}, form{0, false, false}, form{0, true, true}}) {
      // With no_gain set the compressor declines even repetitive input, so the last form sends
      // compressible bytes down the uncompressed path.
      platform::set_compression_no_gain(host(), f.no_gain);
      std::vector<open_node*> nodes;
      std::vector<std::vector<std::uint8_t>> written;
      // The sizes sit on both sides of each change of form: 256 bytes is the inline area and P - 8
      // is one data page body (1016 for P = 1024), so 257 and P - 7 are the first sizes past them.
      // 40000 and 100001 are longer than the 32767 bytes the compression test packs in one
      // request.
      for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{255}, std::size_t{256}, std::size_t{257},
                            std::size_t{P - 8}, std::size_t{P - 7}, std::size_t{3 * P + 5}, std::size_t{40000},
                            std::size_t{100001}}) {
        auto bytes = sample(n, f.compressible, static_cast<unsigned>(n));
        open_node* node = new_node();
        ASSERT_EQ(write(node, bytes, f.flags), ST_OK) << n;
        // The image holds the length of the item as the caller gave it, whatever form its bytes
        // took.
        EXPECT_EQ(kiv::load_u32(node->image + IMAGE_LENGTH), n);
        std::vector<std::uint8_t> back;
        ASSERT_EQ(read(node, f.flags, back), ST_OK) << n;
        ASSERT_EQ(back, bytes) << "size " << n << " flags " << f.flags << " P " << P;
        nodes.push_back(node);
        written.push_back(bytes);
      }
      EXPECT_TRUE(check_store(os_).empty()) << ::testing::PrintToString(check_store(os_));
      // Closed and opened again, the pages give the same bytes.
      std::vector<std::vector<std::uint8_t>> images;
      // The images are copied out before the close because the nodes belong to the pool of the
      // opening that is about to go.
      for (open_node* node : nodes) images.emplace_back(node->image, node->image + IMAGE_SIZE);
      close_store(os_);
      os_ = open_store_file(P, false);
      ASSERT_NE(os_, nullptr);
      for (std::size_t i = 0; i < nodes.size(); ++i) {
        open_node* node = new_node();
        std::memcpy(node->image, images[i].data(), IMAGE_SIZE);
        std::vector<std::uint8_t> back;
        ASSERT_EQ(read(node, f.flags, back), ST_OK);
        ASSERT_EQ(back, written[i]) << i;
        // The freeing loop below has to work on nodes of the new opening, so the old pointers are
        // replaced here.
        nodes[i] = node;
      }
      // Freeing every item gives every page back, page lists included.
      for (open_node* node : nodes) {
        // retdata gives back the item's storage and resets its length; rlsall then drops the page
        // pins before the next item is handled.
        ASSERT_EQ(retdata(os_, node), ST_OK);
        ASSERT_EQ(rlsall(os_), ST_OK);
        EXPECT_EQ(kiv::load_u32(node->image + IMAGE_LENGTH), 0u);
      }
      expect_all_free();
    }
    // The last form left the compressor declining, so it is set back before the next page size.
    platform::set_compression_no_gain(host(), false);
    close_store(os_);
    os_ = nullptr;
  }
}

TEST_F(contents_test, storage_forms_at_their_edges) {
  const std::uint32_t P = 4096;
  open(P);
  open_node* n = new_node();
  // The bytes fit the inline area exactly, so no compression is tried on the item's form and the
  // file keeps just its two header pages.
  ASSERT_EQ(write(n, sample(256, false, 1), 0), ST_OK);
  EXPECT_EQ(flags(n), 0);  // raw and inline
  EXPECT_EQ(page_count(os_), 2u);

  n = new_node();
  ASSERT_EQ(write(n, sample(257, true, 2), 0), ST_OK);
  // The packed chunk is small enough for the image itself. Its two-byte header is repeated in
  // IMAGE_FIRST_CHUNK: bit 0x8000 marks packed bytes, while IMAGE_LARGEST keeps the expanded
  // length, 257.
  EXPECT_EQ(flags(n), FLAG_COMPRESSED | FLAG_CHUNK_INLINE);
  EXPECT_EQ(kiv::load_u16(n->image + IMAGE_FIRST_CHUNK), kiv::load_u16(n->image + IMAGE_INLINE));
  EXPECT_NE(kiv::load_u16(n->image + IMAGE_FIRST_CHUNK) & 0x8000, 0);
  EXPECT_EQ(kiv::load_u16(n->image + IMAGE_LARGEST), 257);

  n = new_node();  // does not compress: one chunk of 2 + 257 bytes as a tail
  ASSERT_EQ(write(n, sample(257, false, 3), 0), ST_OK);
  // The flag stands for the chunked form, not for a gain: this chunk's header is plain 257 without
  // bit 0x8000, so its bytes are stored as they were.
  EXPECT_EQ(flags(n), FLAG_COMPRESSED);
  EXPECT_EQ(kiv::load_u16(n->image + IMAGE_FIRST_CHUNK), 257);
  EXPECT_EQ(kiv::load_u32(n->image + IMAGE_STORED), 2u + 257 + 1);
  EXPECT_NE(kiv::load_u16(n->image + IMAGE_PIECE_SLOT), 0);
  // Raw reading gives the stored chunk, header first.
  std::vector<std::uint8_t> stored;
  ASSERT_EQ(read(n, TOKEN_RAW, stored), ST_OK);
  ASSERT_EQ(stored.size(), 260u);
  EXPECT_EQ(kiv::load_u16(stored.data()), 257);

  n = new_node();  // exactly one data page body
  ASSERT_EQ(write(n, sample(P - 8, false, 4), TOKEN_RAW), ST_OK);
  EXPECT_EQ(flags(n), 0);
  // Slot 0 means that the piece is a whole data page; a tail in a slotted page has a nonzero slot.
  EXPECT_EQ(kiv::load_u16(n->image + IMAGE_PIECE_SLOT), 0);
  page_record* r = nullptr;
  ASSERT_EQ(readpag(os_, static_cast<std::int32_t>(kiv::load_u32(n->image + IMAGE_PIECE_PAGE)), &r), ST_OK);
  EXPECT_EQ(page_type(r), TYPE_DATA);
  ASSERT_EQ(rlsall(os_), ST_OK);

  n = new_node();  // one byte more: a page and a 4-byte tail, in an inline list
  ASSERT_EQ(write(n, sample(P - 7, false, 5), TOKEN_RAW), ST_OK);
  EXPECT_EQ(flags(n), FLAG_LIST_INLINE);
  const std::uint8_t* list = n->image + IMAGE_INLINE;
  // Entries start 8 bytes into the list, after the count at 4. The three are the full page, the
  // page that holds the tail, and LIST_TAIL combined with the tail's slot. The one byte left over,
  // 4089 - 4088, takes a 4-byte segment.
  ASSERT_EQ(kiv::load_u16(list + 4), 3);
  std::uint32_t tail = kiv::load_u32(list + 16);
  EXPECT_EQ(tail & LIST_TAIL, LIST_TAIL);
  std::uint32_t offset = 0, length = 0;
  ASSERT_EQ(readpag(os_, static_cast<std::int32_t>(kiv::load_u32(list + 12)), &r), ST_OK);
  ASSERT_TRUE(segment_of(page_bytes(os_, r), static_cast<std::uint16_t>(tail - LIST_TAIL), offset, length));
  EXPECT_EQ(length, 4u);
  ASSERT_EQ(rlsall(os_), ST_OK);
}

TEST_F(contents_test, page_lists_record_runs_and_tails) {
  open(4096);
  open_node* n = new_node();
  item_token t = token(n, TOKEN_RAW);
  // Pages 7, 8 and 9 follow one another and become 7 and 0x40000003, where the count includes the
  // first page. Page 12 stands alone. The tail in slot 3 of page 20 becomes 20 and 0x80000003.
  for (std::uint32_t p : {7u, 8u, 9u, 12u}) ASSERT_EQ(mappage(&t, p, 0, 0), ST_OK);
  ASSERT_EQ(mappage(&t, 20, 3, 1), ST_OK);
  const std::uint8_t* list = n->image + IMAGE_INLINE;
  std::vector<std::uint32_t> entries;
  for (std::uint32_t i = 0; i < kiv::load_u16(list + 4); ++i) entries.push_back(kiv::load_u32(list + 8 + 4 * i));
  EXPECT_EQ(entries, (std::vector<std::uint32_t>{7, 0x40000003, 12, 20, 0x80000003}));
  EXPECT_EQ(flags(n), FLAG_LIST_INLINE);
  drop_lists(os_, n);

  // A run that ends the stream is closed at once.
  n = new_node();
  t = token(n, TOKEN_RAW);
  for (std::uint32_t p : {30u, 31u}) ASSERT_EQ(mappage(&t, p, 0, p == 31), ST_OK);
  EXPECT_EQ(kiv::load_u32(n->image + IMAGE_INLINE + 12), 0x40000002u);
  drop_lists(os_, n);

  // The 63rd entry moves the list out of the inline area into 512 bytes.
  n = new_node();
  t = token(n, TOKEN_RAW);
  // The inline area holds (256 - 8) / 4 = 62 entries. Page numbers go up by two so that no run
  // forms and each call costs one entry.
  for (std::uint32_t i = 0; i < 62; ++i) ASSERT_EQ(mappage(&t, 100 + 2 * i, 0, 0), ST_OK);
  EXPECT_EQ(flags(n), FLAG_LIST_INLINE);
  ASSERT_EQ(mappage(&t, 500, 0, 0), ST_OK);
  EXPECT_EQ(flags(n), FLAG_LIST_SEGMENT);
  EXPECT_EQ(n->lists->size, 512u);
  EXPECT_EQ(kiv::load_u16(n->lists->list + 4), 63);
  for (std::uint32_t i = 0; i < 256; ++i) EXPECT_EQ(n->image[IMAGE_INLINE + i], 0);
  // The largest list (P-28 bytes) refuses to grow.
  for (std::uint32_t i = 0; n->lists->size < os_->store->slotted_free || kiv::load_u16(n->lists->list + 4) < n->lists->capacity; ++i)
    ASSERT_EQ(mappage(&t, 1000 + 2 * i, 0, 0), ST_OK);
  // Page 90000 does not continue the page before it, so it needs an entry of its own and cannot be
  // absorbed by a run.
  EXPECT_EQ(mappage(&t, 90000, 0, 0), ST_IS_LIST_FULL);
  drop_lists(os_, n);
}

TEST_F(contents_test, damaged_contents_give_a_status) {
  const std::uint32_t P = 1024;
  open(P);
  open_node* good = new_node();
  // 5120 bytes are five bodies of 1016 and a tail of 40, which gives the rows below both a run and
  // a tail to damage.
  ASSERT_EQ(write(good, sample(5 * P, false, 9), TOKEN_RAW), ST_OK);
  ASSERT_EQ(flags(good), FLAG_LIST_INLINE);
  open_node* chunked = new_node();
  ASSERT_EQ(write(chunked, sample(3 * P, false, 10), 0), ST_OK);  // one stored chunk over 4 pieces
  struct row {
    const char* what;
    open_node* base;
    std::uint32_t at;  // image offset
    std::uint32_t value;
    int width;
  };
  const std::uint32_t L0 = IMAGE_INLINE + 8;  // first list entry
  for (row c : {row{"list count past its size", good, IMAGE_INLINE + 4, 300, 2},
                row{"run marker first", good, L0, 0x40000002, 4},
                row{"run of one page", good, L0 + 4, 0x40000001, 4},
                row{"run past the file", good, L0 + 4, 0x40000900, 4},
                row{"header page as data", good, L0, 1, 4},
                row{"tail slot 0", good, L0 + 4, 0x80000000, 4},
                row{"tail slot missing", good, L0 + 4, 0x80000007, 4},
                row{"length past the list", good, IMAGE_LENGTH, 50 * P, 4},
                row{"piece page beyond the file", chunked, IMAGE_INLINE + 8, 4000, 4},
                row{"stored length past the pieces", chunked, IMAGE_STORED, 40 * P, 4},
                row{"largest chunk zero", chunked, IMAGE_LARGEST, 0, 2}}) {
    open_node* n = new_node();
    // Each row spoils one field in a fresh copy of the image, so the stored pages and the base
    // node stay intact for the next row.
    std::memcpy(n->image, c.base->image, IMAGE_SIZE);
    if (c.width == 2)
      kiv::store_u16(n->image + c.at, static_cast<std::uint16_t>(c.value));
    else
      kiv::store_u32(n->image + c.at, c.value);
    std::vector<std::uint8_t> back;
    // The copy is read the way its base was written. The chunked one must be read without
    // TOKEN_RAW, since raw reading returns stored chunks without taking them apart.
    status_t st = read(n, c.base == chunked ? 0 : TOKEN_RAW, back);
    EXPECT_TRUE(st_failed(st)) << c.what;
  }
  // Bytes that claim to be compressed but do not decode.
  open_node* n = new_node();
  std::memcpy(n->image, chunked->image, IMAGE_SIZE);
  // The damage below is done in a page buffer, so the chunk must not lie in the image.
  ASSERT_EQ(flags(chunked) & FLAG_CHUNK_INLINE, 0);
  page_record* r = nullptr;
  std::uint32_t page = kiv::load_u32(n->image + IMAGE_PIECE_PAGE);
  // With a list, the first page of the stored bytes is the list's first entry instead of
  // IMAGE_PIECE_PAGE.
  if ((flags(n) & FLAG_LIST_INLINE) != 0) page = kiv::load_u32(n->image + IMAGE_INLINE + 8);
  ASSERT_EQ(readpag(os_, static_cast<std::int32_t>(page), &r), ST_OK);
  // In a data page the chunk starts right at the body; in a slotted page its offset has to be
  // looked up by slot.
  std::uint32_t offset = PAGE_BODY, length = 0;
  if (page_type(r) != TYPE_DATA) {
    ASSERT_TRUE(segment_of(page_bytes(os_, r), kiv::load_u16(n->image + IMAGE_PIECE_SLOT), offset, length));
  }
  // The header is stored low byte first, so this sets bit 0x8000: a length of 3072 turns from
  // 0x0C00 into 0x8C00.
  r->buffer[offset + 1] |= 0x80;  // the header claims compressed bytes
  r->buffer[offset + 2] = 0x85;  // a copy from before the start of the output
  r->buffer[offset + 3] = 0x40;
  r->buffer[offset + 4] = 0x00;
  ASSERT_EQ(rlsall(os_), ST_OK);
  std::vector<std::uint8_t> back;
  EXPECT_EQ(read(n, 0, back), ST_IS_EXPAND_FAILED);
}

}  // namespace

namespace {

TEST_F(contents_test, a_read_only_opening_cannot_write_and_the_message_names_the_store) {
  open(4096);
  // The store has to exist before it can be opened read-only, so it is created and closed first.
  close_store(os_);
  os_ = open_store_file(4096, false, true);
  open_node* n = new_node();
  // 300 bytes of noise neither fit the inline area nor shrink into it, so this write needs pages.
  EXPECT_EQ(write(n, sample(300, false, 1), 0), ST_IS_READ_ONLY);
  // The failure also leaves its message text in the host's message area, with the store's name as
  // the single substitution.
  auto& m = host().area<platform::message_state>();
  ASSERT_EQ(m.substitutions.size(), 1u);
  EXPECT_EQ(m.substitutions[0], "Item store TESTLIB.STORE");
}

}  // namespace
