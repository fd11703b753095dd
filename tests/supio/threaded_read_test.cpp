// The threaded sequential read against the plain read: random members
// (deleted records, header-extension pages among the data pages) read with
// 1 to 8 real worker threads, with and without random WHERE clauses, give
// the plain read's rows in the same order.
#include <string>
#include <vector>

#include "host/kernel_io_extension.h"
#include "platform/kernel/kernel_io_extension.h"
#include "platform/rz_kernel/rz_kernel.h"
#include "supio/header_records.h"
#include "tests/supio/records_fixture.h"
#include "tests/supio/where_random.h"

namespace {

class threaded_read_test : public where_random_test {
 protected:
  // A member of n records with random deletions and, every so often, a
  // header record that takes a fresh header-extension page.
  void fill(int n) {
    ASSERT_EQ(load_headers(), ST_OK);
    host::header_record_request q{};
    q.open = &m_->open;
    q.code = host::HDR_INIT;
    ASSERT_EQ(recs::yzrhset(&q), ST_OK);
    std::string big(700, 'h');
    for (int i = 1; i <= n; ++i) {
      std::uint8_t* r = m_->open.record;
      std::memset(r, ' ', RECORD);
      record(r);
      host::record_add_request a{};
      a.open = &m_->open;
      ASSERT_EQ(recs::e7oadd(&a), ST_OK);
      if (pick(40) == 0) {
        q = host::header_record_request{};
        q.open = &m_->open;
        q.code = host::HDR_ADD;
        q.type = 7;
        q.record = reinterpret_cast<std::uint8_t*>(big.data());
        q.length = static_cast<std::int32_t>(big.size());
        ASSERT_EQ(recs::yzrhset(&q), ST_OK);
      }
    }
    q = host::header_record_request{};
    q.open = &m_->open;
    q.code = host::HDR_TERM;
    ASSERT_EQ(recs::yzrhset(&q), ST_OK);
    for (int i = 1; i <= n; ++i)
      if (pick(6) == 0) {
        auto g = request(host::GET_BY_NUMBER);
        g.number = i;
        if (recs::e7oget(&g) == ST_OK) {
          ASSERT_EQ(recs::yzrdlet(handle()), ST_OK);
        }
      }
  }
  status_t load_headers() {
    host::header_record_request q{};
    q.open = &m_->open;
    q.code = host::HDR_LOAD_DIRECTORY;
    return recs::yzrhset(&q);
  }

  // The plain read's rows (the 24 bytes the clauses look at).
  std::vector<std::string> plain(where_node* tree) {
    std::vector<std::string> out;
    for (auto q = request(host::GET_FIRST); recs::e7oget(&q) == ST_OK; q = request(host::GET_NEXT)) {
      where_node result{};
      if (tree == nullptr || filtr::yoweval(tree, q.record, &result) != 0)
        out.emplace_back(reinterpret_cast<const char*>(q.record), 24);
    }
    return out;
  }

  // Plain and threaded reads of the member, without and with random
  // WHERE clauses, on 1 to 8 threads.
  void same_rows_as_plain();

  std::vector<std::string> threaded(int threads, const std::string& clause, status_t& st) {
    std::vector<platform::member_open*> opens(static_cast<std::size_t>(threads));
    std::vector<where_node*> trees(opens.size(), nullptr);
    for (std::size_t i = 0; i < opens.size(); ++i) {
      EXPECT_EQ(platform::open_member(host(), path_, false, opens[i]), ST_OK);
      if (clause.empty()) continue;
      EXPECT_FALSE(
          st_failed(filtr::yowpars(clause.data(), static_cast<std::int32_t>(clause.size()), &trees[i])));
      EXPECT_EQ(filtr::yowcusr(trees[i], &bind, nullptr), ST_OK);
      opens[i]->engine.where_tree = trees[i];
      opens[i]->engine.flags |= host::EF_WHERE;
      host::yoewevi(&opens[i]->open, trees[i], &opens[i]->engine.program, 0x10000);
    }
    std::vector<platform::thread_rows> rows;
    st = platform::run_threaded_read(host(), opens, rows);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < rows.size(); ++i)
      for (std::size_t k = 0; k < rows[i].records.size(); ++k) {
        where_node result{};
        const std::uint8_t* r = rows[i].records[k].data();
        if (trees[i] == nullptr || rows[i].filtered[k] || filtr::yoweval(trees[i], r, &result) != 0)
          out.emplace_back(reinterpret_cast<const char*>(r), 24);
      }
    for (auto* o : opens) EXPECT_EQ(platform::close_member(host(), o), ST_OK);
    return out;
  }
};

TEST_F(threaded_read_test, threaded_rows_equal_plain_rows_for_every_thread_count) {
  fill(400);
  ASSERT_GE(shared()->header_page_count, 1);
  same_rows_as_plain();
}

// Bitmap pages: every page opens with its slot directory, so a scan that
// goes on to a later page starts at that page's first record position.
TEST_F(threaded_read_test, threaded_rows_equal_plain_rows_on_bitmap_pages) {
  fresh_member(2, true);
  fill(400);
  ASSERT_NE(shared()->options & host::MO_BITMAP_PAGES, 0u);
  ASSERT_GE(shared()->header_page_count, 1);
  same_rows_as_plain();
}

void threaded_read_test::same_rows_as_plain() {
  std::vector<std::string> clauses = {""};
  for (int k = 0; k < 12; ++k) clauses.push_back(clause(2));
  for (const std::string& text : clauses) {
    where_node* tree = nullptr;
    if (!text.empty()) {
      ASSERT_FALSE(st_failed(filtr::yowpars(text.data(), static_cast<std::int32_t>(text.size()), &tree)));
      ASSERT_EQ(filtr::yowcusr(tree, &bind, nullptr), ST_OK);
    }
    const std::vector<std::string> expected = plain(tree);
    for (int threads : {1, 2, 3, 4, 8}) {
      status_t st = 0;
      EXPECT_EQ(threaded(threads, text, st), expected) << threads << " threads, where " << text;
      EXPECT_EQ(st, ST_OK) << threads;
    }
  }
}

TEST_F(threaded_read_test, an_empty_member_and_more_threads_than_pages) {
  status_t st = 0;
  EXPECT_TRUE(threaded(4, "", st).empty());
  EXPECT_EQ(st, ST_OK);
  fill(5);
  EXPECT_EQ(threaded(8, "", st), plain(nullptr));
  EXPECT_EQ(st, ST_OK);
}

TEST_F(threaded_read_test, runs_are_cut_at_deleted_records_and_resume_after_them) {
  const struct {
    std::vector<int> deleted;  // record indexes of the page
    std::vector<std::int32_t> runs;
  } cases[] = {
      {{}, {10}}, {{0, 1, 2}, {7}}, {{4}, {4, 5}}, {{0, 9}, {8}}, {{1, 3, 5}, {1, 1, 1, 4}},
  };
  // Packed pages, and bitmap pages whose records start past a directory
  // of four slots.
  for (bool bitmap_pages : {false, true})
    for (const auto& c : cases) {
      reopen(true);
      ASSERT_EQ(platform::close_member(host(), m_), ST_OK);
      m_ = nullptr;
      ASSERT_EQ(platform::create_member(host(), path_, RECORD, "X:8,C:$25", PAGE, m_, bitmap_pages), ST_OK);
      add_records(10);
      for (int i : c.deleted) {
        const int slot = i + 1 + (bitmap_pages ? 4 : 0);
        handle()->current = host::record_id{2, static_cast<std::uint16_t>(slot), 0, 0};
        ASSERT_EQ(recs::yzrdlet(handle()), ST_OK);
      }
      platform::member_open* o = nullptr;
      ASSERT_EQ(platform::open_member(host(), path_, false, o), ST_OK);
      std::vector<std::int32_t> runs;
      EXPECT_EQ(platform::run_threaded_read(
                    host(), {o},
                    [&](std::size_t, const std::uint8_t*, std::int32_t n, bool) { runs.push_back(n); }),
                ST_OK);
      EXPECT_EQ(runs, c.runs) << (bitmap_pages ? "bitmap pages" : "packed pages");
      ASSERT_EQ(platform::close_member(host(), o), ST_OK);
    }
}

TEST_F(threaded_read_test, a_failed_start_leaves_no_descriptor_pointing_at_freed_state) {
  // No extension: the kernel refuses to load it.
  platform::kernel k;
  k.refuse.insert("rziop");
  host().gcb().kernel_handle = static_cast<rz_kernel*>(&k);
  host::io_thread_descriptor d[2]{};
  d[0].open = d[1].open = &m_->open;
  host::io_thread_descriptor* array = d;
  host::threaded_read_request r{};
  r.threads = 2;
  r.descriptors = &array;
  EXPECT_EQ(recs::e7otini(&r), ST_NO_MEMORY);
  for (const auto& x : d) {
    EXPECT_EQ(x.state, nullptr);
    EXPECT_EQ(x.callback, nullptr);
  }
  host().gcb().kernel_handle = nullptr;
}

}  // namespace
