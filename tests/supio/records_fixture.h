// A host with kivrecs's routine table registered and a fresh member of
// fixed-length records in a scratch directory: records are 33 bytes (an
// 8-byte double, then 25 characters) on 1024-byte pages, 30 to a page, so a
// few dozen records span pages.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host/libraries.h"
#include "host/record_blocks.h"
#include "host/storage_engine.h"
#include "host/where_node.h"
#include "platform/storage/storage_engine.h"
#include "supio/entry.h"
#include "supio/records.h"
#include "tests/support/host_fixture.h"

class records_test : public host_test {
 protected:
  // from, from + 1, ..., to.
  static std::vector<int> range(int from, int to) {
    std::vector<int> v;
    for (int i = from; i <= to; ++i) v.push_back(i);
    return v;
  }
  static constexpr std::uint32_t RECORD = 33;
  static constexpr std::uint32_t PAGE = 1024;

  void SetUp() override {
    host_test::SetUp();
    ASSERT_EQ(host().register_table(tables::RECORDS_ID, recs::e7iotbl, nullptr), ST_OK);
    dir_ = std::filesystem::temp_directory_path() /
           ("kiv_recs_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "member.kivstore").string();
    ASSERT_EQ(platform::create_member(host(), path_, RECORD, "X:8,C:$25", PAGE, m_), ST_OK);
  }

  void TearDown() override {
    if (m_ != nullptr) {
      EXPECT_EQ(platform::close_member(host(), m_), ST_OK);
    }
    m_ = nullptr;
    host_test::TearDown();
    std::filesystem::remove_all(dir_);
  }

  host::record_layer_handle* handle() { return &m_->handle; }
  host::member_shared_block* shared() { return m_->handle.shared; }

  // Record i: the double i and the text "R<i>".
  void fill_record(std::uint8_t* to, int i) {
    double x = i;
    std::memcpy(to, &x, 8);
    std::string c = "R" + std::to_string(i);
    c.resize(RECORD - 8, ' ');
    std::memcpy(to + 8, c.data(), RECORD - 8);
  }
  static double x_of(const std::uint8_t* record) {
    double x;
    std::memcpy(&x, record, 8);
    return x;
  }

  status_t add(int i, std::uint8_t flags = 0) {
    fill_record(m_->open.record, i);
    host::record_add_request r{};
    r.open = &m_->open;
    r.add_flags = flags;
    return recs::e7oadd(&r);
  }
  void add_records(int n) {
    for (int i = 1; i <= n; ++i) ASSERT_EQ(add(i), ST_OK) << i;
  }

  // Closes and opens the member again (for update, or for input).
  void reopen(bool update) {
    ASSERT_EQ(platform::close_member(host(), m_), ST_OK);
    m_ = nullptr;
    ASSERT_EQ(platform::open_member(host(), path_, update, m_), ST_OK);
  }

  // Closes the member and creates a fresh one beside it (member<n>), for
  // tables of cases that each need an empty member.
  void fresh_member(int n, bool bitmap_pages = false) {
    ASSERT_EQ(platform::close_member(host(), m_), ST_OK);
    m_ = nullptr;
    path_ = (dir_ / ("member" + std::to_string(n) + ".kivstore")).string();
    ASSERT_EQ(platform::create_member(host(), path_, RECORD, "X:8,C:$25", PAGE, m_, bitmap_pages), ST_OK);
  }

  host::record_get_request request(std::int32_t kind) {
    host::record_get_request q{};
    q.open = &m_->open;
    q.kind = kind;
    return q;
  }

  // Flags the record at page:slot deleted in its page's bitmap (in the
  // shared page buffer; an input open does not write it back).
  void delete_position(std::uint32_t page, std::uint16_t slot) {
    host::page_record* r = nullptr;
    ASSERT_EQ(host::yzbread(handle()->file, static_cast<std::int32_t>(page), 0, &r), ST_OK);
    std::uint32_t i = slot - 1u;
    r->buffer[platform::DATA_PAGE_HEADER + (i >> 3)] |= static_cast<std::uint8_t>(0x80u >> (i & 7));
    r->buffer[16] |= 0x80;
    ASSERT_EQ(host::yzbrlsp(handle()->file, r), ST_OK);
  }

  // Gives the open a WHERE tree that the host's evaluator decides with eval
  // (the WHERE module's slot 9), with the engine's WHERE flag when asked;
  // end_where takes it away again.
  using where_eval = std::int32_t(where_node*, const void*, where_node*);
  void use_where(where_eval* eval, bool flag) {
    static routine where_table[tables::WHERE_WORDS] = {};
    where_table[9] = as_routine(eval);
    ASSERT_EQ(host().register_table(tables::WHERE_ID, where_table, nullptr), ST_OK);
    static where_node tree{};
    m_->engine.where_tree = &tree;
    if (flag) m_->engine.flags |= host::EF_WHERE;
  }
  // A host evaluator: records with an even x qualify.
  static std::int32_t even_x(where_node*, const void* record, where_node*) {
    return static_cast<long long>(x_of(static_cast<const std::uint8_t*>(record))) % 2 == 0 ? 1 : 0;
  }
  void end_where() {
    m_->engine.where_tree = nullptr;
    m_->engine.flags &= ~host::EF_WHERE;
    EXPECT_EQ(host().withdraw_table(tables::WHERE_ID), ST_OK);
  }

  static void big_endian(std::uint32_t page, std::uint16_t slot, std::uint8_t out[8]) {
    recs::to_caller(host::record_id{page, slot, 0, 0}, out);
  }

  std::filesystem::path dir_;
  std::string path_;
  platform::member_open* m_ = nullptr;
};
