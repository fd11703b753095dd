// Record numbers that stay true after any mix of adds, deletes, updates
// and truncations: a member is changed at random and, after every step,
// compared with a plain model (one entry per position, the record's value
// or "deleted") through the sequential read, get by number for every
// number, the read from a number on, and the threaded read.
#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "host/kernel_io_extension.h"
#include "platform/kernel/kernel_io_extension.h"
#include "platform/storage/record_compression.h"
#include "supio/header_records.h"
#include "tests/supio/records_fixture.h"

namespace {

class record_numbers_test : public records_test {
 protected:
  // Position n (1-based) holds model_[n - 1]: a record's value, or nothing
  // when the record there was deleted.
  std::vector<std::optional<int>> model_;
  int next_value_ = 1;
  std::mt19937 random_{35};
  std::string kind_;
  int last_step_ = 0;

  int pick(int n) { return static_cast<int>(random_() % static_cast<unsigned>(n)); }
  std::vector<int> live_from(std::size_t from) const {
    std::vector<int> out;
    for (std::size_t i = from; i < model_.size(); ++i)
      if (model_[i]) out.push_back(*model_[i]);
    return out;
  }
  std::vector<std::size_t> live_positions() const {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < model_.size(); ++i)
      if (model_[i]) out.push_back(i + 1);
    return out;
  }

  status_t get_number(std::int64_t n, host::record_get_request& q) {
    q = request(host::GET_BY_NUMBER);
    q.number = n;
    return recs::e7oget(&q);
  }

  void add_one() {
    ASSERT_EQ(add(next_value_), ST_OK) << kind_;
    model_.push_back(next_value_++);
  }
  void delete_number(std::size_t n) {
    host::record_get_request q{};
    ASSERT_EQ(get_number(static_cast<std::int64_t>(n), q), ST_OK) << kind_ << " #" << n << " step " << last_step_;
    ASSERT_EQ(recs::yzrdlet(handle()), ST_OK) << kind_ << " #" << n;
    model_[n - 1].reset();
  }
  void update_number(std::size_t n) {
    host::record_get_request q{};
    ASSERT_EQ(get_number(static_cast<std::int64_t>(n), q), ST_OK) << kind_ << " #" << n;
    std::vector<std::uint8_t> r(RECORD);
    fill_record(r.data(), next_value_);
    ASSERT_EQ(recs::yzrupdt(handle(), r.data(), static_cast<std::int32_t>(RECORD)), ST_OK) << kind_;
    model_[n - 1] = next_value_++;
  }
  // Delete mode on the member's last record: it leaves the member.
  void truncate_last() {
    const std::size_t n = model_.size();
    host::record_get_request q{};
    ASSERT_EQ(get_number(static_cast<std::int64_t>(n), q), ST_OK) << kind_ << " #" << n << " step " << last_step_;
    handle()->state |= host::HS_DELETE_MODE;
    ASSERT_EQ(recs::yzrdlet(handle()), ST_OK) << kind_;
    model_.pop_back();
  }

  // One random change: adds (one or a page's worth), deletes (first,
  // middle, last live record, or a run of a page's worth), updates and
  // truncations of the last record while it is live.
  void random_step() {
    const std::vector<std::size_t> live = live_positions();
    const int what = live.empty() ? 0 : pick(10);
    if (what <= 2) {
      for (int k = what == 2 ? 30 : 1; k > 0; --k) add_one();
    } else if (what <= 5) {
      const std::size_t at = what == 3 ? 0 : what == 4 ? live.size() - 1 : static_cast<std::size_t>(pick(static_cast<int>(live.size())));
      delete_number(live[at]);
    } else if (what == 6) {
      const std::size_t from = live[static_cast<std::size_t>(pick(static_cast<int>(live.size())))];
      for (std::size_t n = from; n < from + 30 && n <= model_.size() && !HasFailure(); ++n)
        if (model_[n - 1]) delete_number(n);
    } else if (what == 7) {
      update_number(live[static_cast<std::size_t>(pick(static_cast<int>(live.size())))]);
    } else {
      for (int k = what == 9 ? 1 + pick(35) : 1; k > 0 && !model_.empty() && model_.back() && !HasFailure(); --k) truncate_last();
    }
  }

  std::vector<int> sequential_from(std::int64_t from, status_t& st) {
    std::vector<int> out;
    auto q = request(host::GET_FIRST);
    st = ST_OK;
    if (from > 0) {
      q.kind = host::GET_BY_NUMBER;
      q.number = from;
      q.flags = host::GET_AT_OR_AFTER;
      st = recs::e7opnt(&q);
      q.kind = host::GET_NOTED;
      q.flags = 0;
    }
    for (int n = 0; !st_failed(st) && n <= static_cast<int>(model_.size()); ++n) {
      st = recs::e7oget(&q);
      if (st != ST_OK) break;
      out.push_back(static_cast<int>(x_of(q.record)));
      q.kind = host::GET_SEQUENCE;
    }
    if (st == host::RS_END) st = ST_OK;
    return out;
  }

  // The threaded read's rows; workers serve fixed-length members only, and
  // a refusal gives nothing to compare.
  std::optional<std::vector<int>> threaded(int threads) {
    std::vector<platform::member_open*> opens(static_cast<std::size_t>(threads));
    for (auto*& o : opens) EXPECT_EQ(platform::open_member(host(), path_, false, o), ST_OK);
    std::vector<platform::thread_rows> rows;
    const status_t st = platform::run_threaded_read(host(), opens, rows);
    if (st == host::IO_REFUSED && platform::compressed_member(*shared())) {
      for (auto* o : opens) EXPECT_EQ(platform::close_member(host(), o), ST_OK);
      return std::nullopt;
    }
    EXPECT_EQ(st, ST_OK);
    std::vector<int> out;
    for (const auto& t : rows)
      for (const auto& r : t.records) out.push_back(static_cast<int>(x_of(r.data())));
    for (auto* o : opens) EXPECT_EQ(platform::close_member(host(), o), ST_OK);
    return out;
  }

  // The member against the model.
  void check(int step) {
    SCOPED_TRACE(kind_ + ", step " + std::to_string(step));
    EXPECT_EQ(shared()->record_count, model_.size());
    status_t st = ST_OK;
    EXPECT_EQ(sequential_from(0, st), live_from(0));
    EXPECT_EQ(st, ST_OK);
    for (std::size_t n = 1; n <= model_.size() + 1; ++n) {
      host::record_get_request q{};
      st = get_number(static_cast<std::int64_t>(n), q);
      if (n > model_.size()) {
        EXPECT_EQ(st, host::RS_END) << "#" << n;
      } else if (model_[n - 1]) {
        ASSERT_EQ(st, ST_OK) << "#" << n;
        EXPECT_EQ(static_cast<int>(x_of(q.record)), *model_[n - 1]) << "#" << n;
        EXPECT_EQ(q.number, static_cast<std::int64_t>(n));
      } else {
        EXPECT_TRUE(st_failed(st)) << "#" << n << " is deleted";
      }
    }
    std::vector<std::int64_t> froms = {1, static_cast<std::int64_t>(model_.size())};
    for (int k = 0; k < 6 && !model_.empty(); ++k) froms.push_back(1 + pick(static_cast<int>(model_.size())));
    for (std::int64_t from : froms) {
      if (from < 1) continue;
      EXPECT_EQ(sequential_from(from, st), live_from(static_cast<std::size_t>(from - 1))) << "--from " << from;
      EXPECT_EQ(st, ST_OK) << "--from " << from;
    }
    if (step % 15 == 0) {
      const auto rows = threaded(8);
      if (rows) {
        EXPECT_EQ(*rows, live_from(0)) << "threaded";
      }
    }
  }
};

TEST_F(record_numbers_test, numbers_follow_a_model_through_random_changes_on_every_page_kind) {
  const struct {
    const char* kind;
    bool compressed, bitmap;
  } kinds[] = {{"packed", false, false}, {"bitmap pages", false, true}, {"compressed", true, false}};
  int member = 0;
  for (const auto& k : kinds) {
    kind_ = k.kind;
    model_.clear();
    fresh_member(++member, k.bitmap);
    if (k.compressed) {
      ASSERT_EQ(platform::make_compressed_member(m_), ST_OK);
    }
    for (int i = 0; i < 75; ++i) add_one();
    check(0);
    for (int step = 1; step <= 150 && !HasFailure(); ++step) {
      last_step_ = step;
      random_step();
      check(step);
    }
    // The numbers are the member's own: they hold after it is opened again.
    reopen(true);
    check(0);
  }
}

// A header-extension page among the data pages: numbering passes over it
// in every open, also one that never asked for the header directory.
TEST_F(record_numbers_test, a_plain_open_numbers_past_header_pages) {
  for (bool bitmap : {false, true}) {
    fresh_member(bitmap ? 2 : 1, bitmap);
    host::header_record_request q{};
    q.open = &m_->open;
    q.code = host::HDR_INIT;
    ASSERT_EQ(recs::yzrhset(&q), ST_OK);
    add_records(40);
    std::string big(700, 'h');
    q = host::header_record_request{};
    q.open = &m_->open;
    q.code = host::HDR_ADD;
    q.type = 7;
    q.record = reinterpret_cast<std::uint8_t*>(big.data());
    q.length = static_cast<std::int32_t>(big.size());
    ASSERT_EQ(recs::yzrhset(&q), ST_OK);
    for (int i = 41; i <= 80; ++i) ASSERT_EQ(add(i), ST_OK);
    q = host::header_record_request{};
    q.open = &m_->open;
    q.code = host::HDR_TERM;
    ASSERT_EQ(recs::yzrhset(&q), ST_OK);
    ASSERT_EQ(shared()->header_page_count, 1);
    ASSERT_LT(shared()->header_pages[0], shared()->last_page) << "the header page lies among the data pages";
    reopen(false);
    for (int n = 1; n <= 81; ++n) {
      host::record_get_request g{};
      const status_t st = get_number(n, g);
      if (n == 81) {
        EXPECT_EQ(st, host::RS_END) << (bitmap ? "bitmap " : "packed ") << n;
        continue;
      }
      ASSERT_EQ(st, ST_OK) << (bitmap ? "bitmap #" : "packed #") << n;
      EXPECT_EQ(static_cast<int>(x_of(g.record)), n) << (bitmap ? "bitmap #" : "packed #") << n;
    }
  }
}

}  // namespace
