// The stand-in's block I/O, compression service and clock as the item store
// uses them.
#include <gtest/gtest.h>

#include <filesystem>

#include <random>
#include <thread>

#include "host/block_records.h"
#include "host/compression.h"
#include "host/kernel_text.h"
#include "host/libraries.h"
#include "host/status.h"
#include "host/types.h"
#include "host/where_stack.h"
#include "platform/storage/block_io.h"
#include "platform/storage/compression.h"
#include "platform/kernel/kernel_text.h"
#include "tests/itemstore/store_fixture.h"

namespace {

class block_io_test : public store_test {
 protected:
  void* open_file(std::uint32_t mode, std::uint32_t access, std::uint32_t page_size, std::uint32_t* size_out = nullptr,
                  const std::string& member = "DATA") {
    host::block_open_record r{};
    r.access = access;
    r.library_reference = reference_;
    r.page_size = page_size;
    r.mode = mode;
    r.name_length = static_cast<std::int16_t>(std::min<std::size_t>(member.size(), sizeof r.member_name));
    std::memcpy(r.member_name, member.data(), static_cast<std::size_t>(r.name_length));
    void* file = nullptr;
    status_t st = host::yzbopen(&r, &file);
    if (st_failed(st)) return nullptr;
    if (size_out != nullptr) *size_out = r.page_size;
    count_ = r.page_count;
    return file;
  }
  std::uint32_t reference_[5] = {7, 0, 0, 0, 0};
  std::uint32_t count_ = 0;
};

TEST_F(block_io_test, pages_are_shared_across_openings_and_survive_a_close) {
  void* a = open_file(host::BLOCK_MODE_OUTPUT, host::BLOCK_ACCESS_UPDATE, 2048);
  ASSERT_NE(a, nullptr);
  host::page_record* r = nullptr;
  ASSERT_EQ(host::yzbread(a, host::NEW_PAGE, 0, &r), ST_OK);
  EXPECT_EQ(r->page, 1u);
  EXPECT_EQ(r->lock.kind, LOCK_KIND);
  r->buffer[100] = 42;
  r->dirty = 1;
  std::uint32_t size = 0;
  void* b = open_file(host::BLOCK_MODE_UPDATE, host::BLOCK_ACCESS_UPDATE, 0, &size);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(size, 2048u);
  host::page_record* same = nullptr;
  ASSERT_EQ(host::yzbread(b, 1, 0, &same), ST_OK);
  EXPECT_EQ(same, r);  // one buffer per page for every opening
  EXPECT_EQ(host::yzbread(b, 2, 0, &same), host::ST_BAD_PAGE_NUMBER);
  ASSERT_EQ(host::yzbrlsp(b, r), ST_OK);
  ASSERT_EQ(host::yzbforc(a, nullptr, 1), ST_OK);
  ASSERT_EQ(host::yzbrlsp(a, r), ST_OK);
  ASSERT_EQ(host::yzbclos(b, 0), ST_OK);
  ASSERT_EQ(host::yzbclos(a, 0), ST_OK);
  void* c = open_file(host::BLOCK_MODE_INPUT, host::BLOCK_ACCESS_READ, 0, &size);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(size, 2048u);
  EXPECT_EQ(count_, 1u);
  ASSERT_EQ(host::yzbread(c, 1, 0, &r), ST_OK);
  EXPECT_EQ(r->buffer[100], 42);
  EXPECT_EQ(host::yzbread(c, host::NEW_PAGE, 0, &same), host::ST_FILE_READ_ONLY);
  ASSERT_EQ(host::yzbrlsp(c, r), ST_OK);
  ASSERT_EQ(host::yzbclos(c, 0), ST_OK);
}

TEST_F(block_io_test, absent_files_and_bad_page_sizes) {
  reference_[0] = 99;
  EXPECT_EQ(open_file(host::BLOCK_MODE_INPUT, host::BLOCK_ACCESS_READ, 0), nullptr);
  reference_[0] = 7;
  EXPECT_EQ(open_file(host::BLOCK_MODE_OUTPUT, host::BLOCK_ACCESS_UPDATE, 1000), nullptr);
  // A file whose first word is not a page size is refused.
  std::string path = platform::member_path(host(), 7, "DATA");
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fputs("not a page file at all", f);
  std::fclose(f);
  EXPECT_EQ(open_file(host::BLOCK_MODE_INPUT, host::BLOCK_ACCESS_READ, 0), nullptr);
  // A member name is a name: nothing in it may lead out of the library.
  for (const char* member : {"../DATA", "A/B", "", "A.B", "A B"})
    EXPECT_EQ(open_file(host::BLOCK_MODE_OUTPUT, host::BLOCK_ACCESS_UPDATE, 2048, nullptr, member), nullptr) << member;
}

// A file closed with the delete flag goes when its last opening closes,
// with nothing written back.
TEST_F(block_io_test, the_delete_flag_removes_the_file_at_the_last_close) {
  void* a = open_file(host::BLOCK_MODE_OUTPUT, host::BLOCK_ACCESS_UPDATE, 2048);
  ASSERT_NE(a, nullptr);
  void* b = open_file(host::BLOCK_MODE_UPDATE, host::BLOCK_ACCESS_UPDATE, 0);
  ASSERT_NE(b, nullptr);
  host::page_record* r = nullptr;
  ASSERT_EQ(host::yzbread(a, host::NEW_PAGE, 0, &r), ST_OK);
  r->dirty = 1;
  ASSERT_EQ(host::yzbrlsp(a, r), ST_OK);
  const std::string path = platform::member_path(host(), 7, "DATA");
  EXPECT_EQ(host::yzbclos(a, 1), ST_OK);
  EXPECT_TRUE(std::filesystem::exists(path));  // another opening still holds it
  EXPECT_EQ(host::yzbclos(b, 0), ST_OK);
  EXPECT_FALSE(std::filesystem::exists(path));
}

// Many pages read in order (with read-ahead), backwards and at random: every
// byte comes back, the clean-page cache stays bounded, and a page pinned by
// two openings while read-ahead runs is still one buffer.
TEST_F(block_io_test, cached_pages_stay_bounded_and_read_ahead_keeps_one_buffer_per_page) {
  constexpr std::uint32_t pages = 600, page_size = 1024;
  void* w = open_file(host::BLOCK_MODE_OUTPUT, host::BLOCK_ACCESS_UPDATE, page_size);
  ASSERT_NE(w, nullptr);
  for (std::uint32_t i = 1; i <= pages; ++i) {
    host::page_record* r = nullptr;
    ASSERT_EQ(host::yzbread(w, host::NEW_PAGE, 0, &r), ST_OK);
    ASSERT_EQ(r->page, i);
    for (std::uint32_t k = 4; k < page_size; ++k) r->buffer[k] = static_cast<std::uint8_t>(i * 7 + k);
    r->dirty = 1;
    ASSERT_EQ(host::yzbrlsp(w, r), ST_OK);
  }
  ASSERT_EQ(host::yzbclos(w, 0), ST_OK);

  void* a = open_file(host::BLOCK_MODE_UPDATE, host::BLOCK_ACCESS_READ, 0);
  void* b = open_file(host::BLOCK_MODE_UPDATE, host::BLOCK_ACCESS_READ, 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  std::string path = platform::member_path(host(), 7, "DATA");
  std::vector<std::uint32_t> order;
  for (std::uint32_t i = 1; i <= pages; ++i) order.push_back(i);
  for (std::uint32_t i = pages; i >= 1; --i) order.push_back(i);
  std::mt19937 random(17);
  for (int n = 0; n < 600; ++n) order.push_back(1 + random() % pages);
  host::page_record* held = nullptr;  // page 1, pinned through b the whole time
  ASSERT_EQ(host::yzbread(b, 1, 0, &held), ST_OK);
  for (std::uint32_t page : order) {
    host::page_record* r = nullptr;
    ASSERT_EQ(host::yzbread(a, page, 0, &r), ST_OK);
    for (std::uint32_t k = 4; k < page_size; k += 97)
      ASSERT_EQ(r->buffer[k], static_cast<std::uint8_t>(page * 7 + k)) << "page " << page;
    if (page == 1) {
      EXPECT_EQ(r, held);
    }
    ASSERT_EQ(host::yzbrlsp(a, r), ST_OK);
    // Clean pages are cached up to 256, plus the pinned one and a read-ahead
    // run of at most 64 KiB.
    ASSERT_LE(platform::cached_pages(host(), path), 256u + 1 + 64 * 1024 / page_size);
  }
  ASSERT_EQ(host::yzbrlsp(b, held), ST_OK);
  ASSERT_EQ(host::yzbclos(a, 0), ST_OK);
  ASSERT_EQ(host::yzbclos(b, 0), ST_OK);
}

// Threads, each with an opening of its own, pin pages of one file at once:
// some walk their own share in order (read-ahead runs side by side), all
// meet on a few common pages (pinned while another thread loads them) and
// on random ones. Every pin sees the page's bytes, a page has one buffer
// while any thread pins it, and no pin is left behind.
TEST_F(block_io_test, threads_pinning_pages_of_one_file_see_every_byte) {
  constexpr std::uint32_t pages = 400, page_size = 2048;
  constexpr int threads = 6;
  void* w = open_file(host::BLOCK_MODE_OUTPUT, host::BLOCK_ACCESS_UPDATE, page_size);
  ASSERT_NE(w, nullptr);
  for (std::uint32_t i = 1; i <= pages; ++i) {
    host::page_record* r = nullptr;
    ASSERT_EQ(host::yzbread(w, host::NEW_PAGE, 0, &r), ST_OK);
    for (std::uint32_t k = 4; k < page_size; ++k) r->buffer[k] = static_cast<std::uint8_t>(i * 13 + k);
    r->dirty = 1;
    ASSERT_EQ(host::yzbrlsp(w, r), ST_OK);
  }
  ASSERT_EQ(host::yzbclos(w, 0), ST_OK);

  std::vector<void*> opens;
  for (int t = 0; t < threads; ++t) {
    opens.push_back(open_file(host::BLOCK_MODE_UPDATE, host::BLOCK_ACCESS_READ, 0));
    ASSERT_NE(opens.back(), nullptr);
  }
  // Page 1 stays pinned by this thread throughout: every thread that pins
  // it must get this very buffer.
  host::page_record* first = nullptr;
  ASSERT_EQ(host::yzbread(opens[0], 1, 0, &first), ST_OK);
  std::vector<int> wrong(threads, 0);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      std::vector<std::uint32_t> order;
      const std::uint32_t from = 1 + pages * t / threads, to = pages * (t + 1) / threads;
      for (int pass = 0; pass < 3; ++pass) {
        for (std::uint32_t p = from; p <= to; ++p) order.push_back(p);
        for (std::uint32_t p = 1; p <= 8; ++p) order.push_back(p);
      }
      std::mt19937 random(static_cast<unsigned>(t));
      for (int n = 0; n < 300; ++n) order.push_back(1 + random() % pages);
      for (std::uint32_t page : order) {
        host::page_record* r = nullptr;
        if (host::yzbread(opens[t], static_cast<std::int32_t>(page), 0, &r) != ST_OK || r->page != page) {
          ++wrong[t];
          continue;
        }
        for (std::uint32_t k = 4; k < page_size; k += 29)
          if (r->buffer[k] != static_cast<std::uint8_t>(page * 13 + k)) ++wrong[t];
        if (page == 1 && r != first) ++wrong[t];
        if (host::yzbrlsp(opens[t], r) != ST_OK) ++wrong[t];
      }
    });
  for (auto& t : workers) t.join();
  for (int t = 0; t < threads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
  ASSERT_EQ(host::yzbrlsp(opens[0], first), ST_OK);
  // Every pin was released: a close with a page still pinned answers a
  // failure.
  for (void* o : opens) EXPECT_EQ(host::yzbclos(o, 0), ST_OK);
}

TEST_F(block_io_test, dirty_pages_past_a_bound_go_back_to_the_file_before_the_close) {
  // 32 MiB of pages written and released one by one: the buffers held stay
  // near the 16 MiB of dirty pages that may wait, and every byte arrives.
  constexpr std::uint32_t pages = 1024, page_size = 32768;
  void* w = open_file(host::BLOCK_MODE_OUTPUT, host::BLOCK_ACCESS_UPDATE, page_size);
  ASSERT_NE(w, nullptr);
  std::string path = platform::member_path(host(), 7, "DATA");
  for (std::uint32_t i = 1; i <= pages; ++i) {
    host::page_record* r = nullptr;
    ASSERT_EQ(host::yzbread(w, host::NEW_PAGE, 0, &r), ST_OK);
    for (std::uint32_t k = 4; k < page_size; k += 61) r->buffer[k] = static_cast<std::uint8_t>(i * 3 + k);
    r->dirty = 1;
    ASSERT_EQ(host::yzbrlsp(w, r), ST_OK);
    ASSERT_LE(platform::cached_pages(host(), path), (16u << 20) / page_size + 256 + 1) << "page " << i;
  }
  ASSERT_EQ(host::yzbclos(w, 0), ST_OK);
  void* a = open_file(host::BLOCK_MODE_UPDATE, host::BLOCK_ACCESS_READ, 0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(count_, pages);
  for (std::uint32_t i = 1; i <= pages; i += 37) {
    host::page_record* r = nullptr;
    ASSERT_EQ(host::yzbread(a, i, 0, &r), ST_OK);
    for (std::uint32_t k = 4; k < page_size; k += 61)
      ASSERT_EQ(r->buffer[k], static_cast<std::uint8_t>(i * 3 + k)) << "page " << i;
    ASSERT_EQ(host::yzbrlsp(a, r), ST_OK);
  }
  ASSERT_EQ(host::yzbclos(a, 0), ST_OK);
}

class compression_test : public host_test {};

TEST_F(compression_test, round_trips_and_no_gain) {
  std::mt19937 random(5);
  for (std::size_t n : {std::size_t{1}, std::size_t{4}, std::size_t{300}, std::size_t{32767}}) {
    for (bool repetitive : {true, false}) {
      std::vector<std::uint8_t> in(n), packed(n), out(n);
      for (std::size_t i = 0; i < n; ++i) in[i] = repetitive ? static_cast<std::uint8_t>(i % 7) : static_cast<std::uint8_t>(random());
      compression_request r{};
      r.routine = &platform::compression_service;
      r.operation = COMPRESS;
      r.input = in.data();
      r.input_length = static_cast<std::uint32_t>(n);
      r.output = packed.data();
      r.output_length = static_cast<std::uint32_t>(n);
      status_t st = run_compression(&r);
      if (!repetitive || n < 8) {
        EXPECT_EQ(st, ST_NO_GAIN) << n;
        continue;
      }
      ASSERT_EQ(st, ST_OK);
      EXPECT_LT(r.output_length, n / 4);
      compression_request x{};
      x.routine = &platform::compression_service;
      x.operation = EXPAND;
      x.input = packed.data();
      x.input_length = r.output_length;
      x.output = out.data();
      x.output_length = static_cast<std::uint32_t>(n);
      ASSERT_EQ(run_compression(&x), ST_OK);
      EXPECT_EQ(x.output_length, n);
      EXPECT_EQ(out, in);
      // Damaged: cut short, or an output that does not fit.
      x.input_length = r.output_length - 1;
      x.output_length = static_cast<std::uint32_t>(n);
      EXPECT_TRUE(st_failed(run_compression(&x)) || x.output_length != n);
      x.input_length = r.output_length;
      x.output_length = static_cast<std::uint32_t>(n - 1);
      EXPECT_EQ(run_compression(&x), ST_COMPRESSION_DAMAGED);
    }
  }
  platform::set_compression_no_gain(host(), true);
  std::vector<std::uint8_t> zeros(1000, 0), out(1000);
  compression_request r{0, 1000, nullptr, out.data(), {}, &platform::compression_service, nullptr, COMPRESS};
  r.input_length = 1000;
  r.input = zeros.data();
  EXPECT_EQ(run_compression(&r), ST_NO_GAIN);
  r.input_length = 40000;
  EXPECT_EQ(run_compression(&r), ST_COMPRESSION_BAD_REQUEST);
}

TEST_F(compression_test, clock_is_injectable) {
  double now = 0;
  ASSERT_EQ(host::wzdttme(&now), ST_OK);
  EXPECT_GT(now, 2.0e9);  // after 2023 counted from 1960
  platform::set_clock(host(), [] { return 12345.25; });
  ASSERT_EQ(host::wzdttme(&now), ST_OK);
  EXPECT_EQ(now, 12345.25);
}

}  // namespace
