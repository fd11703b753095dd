// The read path of large byte reads: bytes go straight from the pinned pages
// into the caller's memory (raw bytes, and chunks stored as written), the
// window serves the rest, and the two interleave without losing a byte.
#include <gtest/gtest.h>

#include <string>

#include "host/block_records.h"
#include "host/item_store_records.h"
#include "host/libraries.h"
#include "host/where_stack.h"
#include "itemstore/item_contents.h"
#include "itemstore/pins.h"
#include "itemstore/slotted_pages.h"
#include "platform/storage/block_io.h"
#include "platform/storage/compression.h"
#include "runtime/support/bytes.h"
#include "tests/itemstore/routines_fixture.h"

using namespace pages;

namespace {

std::string noise(std::size_t n, std::uint32_t seed) {
  std::string s(n, 0);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Chunks that compress and chunks that do not, in turn (chunks take 32767
// input bytes).
std::string mixed(std::size_t n) {
  std::string s = noise(n, 5);
  for (std::size_t at = 0; at < n; at += 2 * 32767)
    for (std::size_t i = at; i < std::min(n, at + 32767); ++i) s[i] = "large reads "[i % 12];
  return s;
}

TEST_F(routines_test, large_reads_interleave_with_the_window) {
  for (bool no_gain : {false, true}) {
    platform::set_compression_no_gain(host(), no_gain);
    item_token* root = new_store(2048);
    ASSERT_NE(root, nullptr);
    for (std::size_t n : {std::size_t{5000}, std::size_t{150001}, std::size_t{(1 << 20) + 70001}}) {
      SCOPED_TRACE(std::to_string(n) + (no_gain ? " no gain" : " compressed"));
      const std::string bytes = mixed(n);
      ASSERT_EQ(put(root, "big", bytes), ST_OK);
      item_token* t = nullptr;
      ASSERT_EQ(yseopen(root, &t, "big", 3, nullptr, KIND_ITEM, OF_READ, nullptr), ST_OK);
      std::string got(n + 16, '\xEE');
      // A few bytes through the window, then more than a page, part of it
      // still in the window; a value after an alignment pad; then a read past
      // the end that delivers what is there.
      ASSERT_EQ(yseread(t, "3S", got.data()), ST_OK);
      const std::uint32_t first = static_cast<std::uint32_t>(n / 2);
      ASSERT_EQ(yseread(t, "*S", static_cast<std::int32_t>(first), got.data() + 3), ST_OK);
      std::uint32_t at = 3 + first;
      at = (at + 3) & ~3u;
      ASSERT_EQ(yseread(t, "i", got.data() + at), ST_OK);
      at += 4;
      EXPECT_EQ(yseread(t, "*c", static_cast<std::int32_t>(n - at + 10), got.data() + at), ST_IS_END);
      got.resize(n);
      for (std::uint32_t i = 3 + first; i < ((3 + first + 3) & ~3u); ++i) got[i] = bytes[i];  // the pad
      EXPECT_TRUE(got == bytes);
      // Rewound, one read of it all.
      ASSERT_EQ(ysepnt(t, 1), ST_OK);
      std::string again(n, 0);
      EXPECT_EQ(yseread(t, "*S", static_cast<std::int32_t>(n), again.data()), ST_OK);
      EXPECT_TRUE(again == bytes);
      EXPECT_EQ(yseclos(t, 0), ST_OK);
      // A whole open hands the same bytes over in one block.
      host::item_attribute_block whole{};
      ASSERT_EQ(yseopen(root, &t, "big", 3, nullptr, KIND_ITEM, OF_READ | OF_WHOLE, &whole), ST_OK);
      ASSERT_EQ(whole.content_length, n);
      EXPECT_TRUE(std::string(reinterpret_cast<const char*>(whole.content), n) == bytes);
      EXPECT_EQ(yseclos(t, 0), ST_OK);
    }
    EXPECT_EQ(check(root), std::vector<std::string>{});
    EXPECT_EQ(yseclos(root, 0), ST_OK);
  }
  platform::set_compression_no_gain(host(), false);
}

class direct_read_test : public store_test {};

// Reads an entry the way the pack-format reader does: straight across
// while it can, through the window when it cannot.
status_t read_like_yseread(open_store* os, open_node* n, std::uint32_t flags, std::string& out) {
  item_token t{};
  t.os = os;
  t.node = n;
  t.flags = flags;
  start_reading(&t);
  status_t st = ST_OK;
  std::string chunk(1 << 20, 0);
  while (true) {
    std::uint32_t k = 0;
    st = readdirect(&t, reinterpret_cast<std::uint8_t*>(chunk.data()), static_cast<std::uint32_t>(chunk.size()), k);
    if (st_failed(st)) break;
    out.append(chunk.data(), k);
    if (k > 0) continue;
    st = readbuf(&t);
    if (st != ST_OK) break;
    out.append(reinterpret_cast<const char*>(t.buffer), t.size);
    t.position = t.size;
  }
  finish_token(&t);
  drop_lists(os, n);
  EXPECT_EQ(rlsall(os), ST_OK);
  return st == ST_IS_END ? ST_OK : st;
}

TEST_F(direct_read_test, damage_met_on_the_way_gives_a_status) {
  const std::uint32_t P = 1024;
  open_store* os = open_store_file(P, true);
  ASSERT_NE(os, nullptr);
  auto new_node = [&] {
    auto* n = static_cast<open_node*>(pool_get(os->pool, sizeof(open_node)));
    n->image[IMAGE_VERSION] = 1;
    n->image[IMAGE_KIND] = KIND_ITEM;
    return n;
  };
  auto as_vector = [](const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  platform::set_compression_no_gain(host(), true);
  const std::string raw = noise(6 * P, 1), chunked = noise(3 * P, 2);
  open_node* pages_node = new_node();
  ASSERT_EQ(write_contents(os, pages_node, as_vector(raw), TOKEN_RAW), ST_OK);
  open_node* chunk_node = new_node();  // one chunk stored as written, over several pieces
  ASSERT_EQ(write_contents(os, chunk_node, as_vector(chunked), 0), ST_OK);
  platform::set_compression_no_gain(host(), false);
  std::string back;
  ASSERT_EQ(read_like_yseread(os, pages_node, TOKEN_RAW, back), ST_OK);
  EXPECT_TRUE(back == raw);
  back.clear();
  ASSERT_EQ(read_like_yseread(os, chunk_node, 0, back), ST_OK);
  EXPECT_TRUE(back == chunked);

  struct row {
    const char* what;
    open_node* base;
    std::uint32_t at;  // image offset
    std::uint32_t value;
    int width;
  };
  const std::uint32_t L0 = IMAGE_INLINE + 8;  // first page-list entry
  for (row c : {row{"header page as data", pages_node, L0, 1, 4},
                row{"run past the file", pages_node, L0 + 4, 0x40000900, 4},
                row{"length past the list", pages_node, IMAGE_LENGTH, 50 * P, 4},
                row{"stored length past the pieces", chunk_node, IMAGE_STORED, 40 * P, 4},
                row{"largest chunk below the chunk", chunk_node, IMAGE_LARGEST, 100, 2}}) {
    SCOPED_TRACE(c.what);
    open_node* n = new_node();
    std::memcpy(n->image, c.base->image, IMAGE_SIZE);
    if (c.width == 2)
      kiv::store_u16(n->image + c.at, static_cast<std::uint16_t>(c.value));
    else
      kiv::store_u32(n->image + c.at, c.value);
    back.clear();
    EXPECT_TRUE(st_failed(read_like_yseread(os, n, c.base == chunk_node ? 0 : TOKEN_RAW, back)));
  }
  // A data page whose type was overwritten, met in the middle of a read.
  std::uint32_t second = kiv::load_u32(pages_node->image + L0);
  page_record* r = nullptr;
  ASSERT_EQ(readpag(os, static_cast<std::int32_t>(second + 1), &r), ST_OK);
  ASSERT_EQ(page_type(r), TYPE_DATA);
  kiv::store_u16(r->buffer + PAGE_TYPE, TYPE_SLOTTED_1);
  ASSERT_EQ(rlsall(os), ST_OK);
  back.clear();
  EXPECT_EQ(read_like_yseread(os, pages_node, TOKEN_RAW, back), ST_IS_DAMAGED);
  EXPECT_EQ(back.size(), 0u);  // the direct read stops at the damage without handing out its bytes
  close_store(os);
}

// Long sequential passes through the block service: read-ahead and the
// buffers it hands round must serve what another opening wrote and has not
// forced, keep the cache within its bound, and lose no byte.
class sequential_pass_test : public store_test {
 protected:
  void* open_file(std::uint32_t mode, std::uint32_t access, std::uint32_t page_size) {
    host::block_open_record r{};
    r.access = access;
    r.library_reference = reference_;
    r.page_size = page_size;
    r.mode = mode;
    r.name_length = 4;
    std::memcpy(r.member_name, "SCAN", 4);
    void* file = nullptr;
    return st_failed(host::yzbopen(&r, &file)) ? nullptr : file;
  }
  std::uint32_t reference_[5] = {7, 0, 0, 0, 0};
};

std::uint8_t byte_of(std::uint32_t page, std::uint32_t k, std::uint32_t round) {
  return static_cast<std::uint8_t>(page * 13 + k * 7 + round);
}

TEST_F(sequential_pass_test, passes_see_unforced_pages_of_other_openings) {
  for (std::uint32_t P : {1024u, 16384u}) {
    SCOPED_TRACE(P);
    const std::uint32_t pages = 700, changed = 333, hot = 5;
    void* w = open_file(host::BLOCK_MODE_OUTPUT, host::BLOCK_ACCESS_UPDATE, P);
    ASSERT_NE(w, nullptr);
    for (std::uint32_t i = 1; i <= pages; ++i) {
      host::page_record* r = nullptr;
      ASSERT_EQ(host::yzbread(w, host::NEW_PAGE, 0, &r), ST_OK);
      for (std::uint32_t k = 4; k < P; ++k) r->buffer[k] = byte_of(i, k, 0);
      r->dirty = 1;
      ASSERT_EQ(host::yzbrlsp(w, r), ST_OK);
    }
    ASSERT_EQ(host::yzbclos(w, 0), ST_OK);

    void* a = open_file(host::BLOCK_MODE_UPDATE, host::BLOCK_ACCESS_UPDATE, 0);
    void* b = open_file(host::BLOCK_MODE_UPDATE, host::BLOCK_ACCESS_READ, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const std::string path = platform::member_path(host(), 7, "SCAN");
    // A page used again and again, and a page changed through a but not
    // forced: b's passes must meet the change.
    for (int n = 0; n < 3; ++n) {
      host::page_record* r = nullptr;
      ASSERT_EQ(host::yzbread(b, static_cast<std::int32_t>(hot), 0, &r), ST_OK);
      ASSERT_EQ(host::yzbrlsp(b, r), ST_OK);
    }
    host::page_record* c = nullptr;
    ASSERT_EQ(host::yzbread(a, static_cast<std::int32_t>(changed), 0, &c), ST_OK);
    for (std::uint32_t k = 4; k < P; ++k) c->buffer[k] = byte_of(changed, k, 1);
    c->dirty = 1;
    ASSERT_EQ(host::yzbrlsp(a, c), ST_OK);
    for (int pass = 0; pass < 2; ++pass) {
      for (std::uint32_t i = 1; i <= pages; ++i) {
        host::page_record* r = nullptr;
        ASSERT_EQ(host::yzbread(b, static_cast<std::int32_t>(i), 32, &r), ST_OK);
        ASSERT_EQ(r->page, i);
        std::uint32_t round = i == changed ? 1 : 0;
        for (std::uint32_t k = 4; k < P; k += 61) ASSERT_EQ(r->buffer[k], byte_of(i, k, round)) << "page " << i;
        ASSERT_EQ(host::yzbrlsp(b, r), ST_OK);
        // The cached pages and the one dirty page.
        ASSERT_LE(platform::cached_pages(host(), path), 256u + 1);
      }
    }
    host::page_record* r = nullptr;
    ASSERT_EQ(host::yzbread(b, static_cast<std::int32_t>(hot), 0, &r), ST_OK);
    EXPECT_EQ(r->buffer[100], byte_of(hot, 100, 0));
    ASSERT_EQ(host::yzbrlsp(b, r), ST_OK);
    ASSERT_EQ(host::yzbclos(b, 0), ST_OK);
    ASSERT_EQ(host::yzbclos(a, 0), ST_OK);  // the last close writes the change

    void* again = open_file(host::BLOCK_MODE_INPUT, host::BLOCK_ACCESS_READ, 0);
    ASSERT_NE(again, nullptr);
    ASSERT_EQ(host::yzbread(again, static_cast<std::int32_t>(changed), 0, &r), ST_OK);
    EXPECT_EQ(r->buffer[P - 1], byte_of(changed, P - 1, 1));
    ASSERT_EQ(host::yzbrlsp(again, r), ST_OK);
    ASSERT_EQ(host::yzbclos(again, 0), ST_OK);
  }
}

}  // namespace
