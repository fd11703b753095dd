#include "supio/index_metadata.h"

#include <deque>
#include <string>
#include <vector>

#include "platform/messages.h"
#include "platform/storage/open_logs.h"
#include "platform/storage/record_transforms.h"
#include "runtime/support/bytes.h"
#include "tests/supio/records_fixture.h"

namespace {

// The fixture's member has two variables, X and C: a simple index on X
// (variable 1) and a composite index XC on both.
class index_metadata_test : public records_test {
 protected:
  void SetUp() override {
    records_test::SetUp();
    simple_ = index("", {1}, 11);
    composite_ = index("XC", {1, 2}, 12);
    simple_.next = &composite_;
    m_->engine.indexes = &simple_;
    m_->engine.flags |= host::EF_INDEX_DEFINITIONS;
  }

  host::index_key_structure index(const std::string& name, std::vector<std::int32_t> keys, std::uint32_t id) {
    keys_.push_back(std::move(keys));
    descriptors_.push_back(host::index_descriptor{&attributes_, id});
    host::index_key_structure x{};
    std::memcpy(x.name, name.data(), name.size());
    x.name_length = static_cast<std::int16_t>(name.size());
    x.flags = 0x0010;
    x.state = host::IK_NEW;
    x.key_count = static_cast<std::int32_t>(keys_.back().size());
    x.descriptor = &descriptors_.back();
    x.keys = keys_.back().data();
    return x;
  }

  // The list yzrgimd reads back, as "name:keys:id"; the status too.
  std::vector<std::string> read_back(status_t& st) {
    host::index_definition* list = nullptr;
    host::index_metadata_request r{&m_->open, 0, 0, &list};
    st = recs::yzrgimd(&r);
    std::vector<std::string> out;
    for (auto* d = list; d != nullptr; d = d->next) {
      std::string s = std::string(d->name == nullptr ? "?" : std::string(d->name, d->name_length)) + ":";
      for (std::int32_t i = 0; i < d->key_count; ++i) s += (i ? "," : "") + std::to_string(d->keys[i]);
      out.push_back(s + ":" + std::to_string(d->id) + ":" + std::to_string(d->attribute_b));
    }
    recs::yzrfimd(&m_->open, list);
    return out;
  }

  status_t add_raw(const std::vector<std::uint8_t>& record) {
    host::header_record_request q{};
    q.open = &m_->open;
    q.code = host::HDR_INIT;
    recs::yzrhset(&q);
    q.code = host::HDR_ADD;
    q.type = host::HDR_INDEX_METADATA_TYPE;
    q.record = const_cast<std::uint8_t*>(record.data());
    q.length = static_cast<std::int32_t>(record.size());
    status_t st = recs::yzrhset(&q);
    q.code = host::HDR_TERM;
    recs::yzrhset(&q);
    return st;
  }

  // Deletes every stored index record.
  void remove_all() {
    host::header_record_request q{};
    q.open = &m_->open;
    q.code = host::HDR_INIT;
    recs::yzrhset(&q);
    q.code = host::HDR_POINT;
    q.type = host::HDR_INDEX_METADATA_TYPE;
    q.sub_code = host::HDR_SUB_BEFORE_FIRST;
    recs::yzrhset(&q);
    q.sub_code = 0;
    handle()->lock_bits |= host::HL_NO_MEMBER_LOCK;
    for (;;) {
      q.code = host::HDR_NEXT;
      if (recs::yzrhset(&q) != ST_OK) break;
      q.code = host::HDR_DELETE;
      ASSERT_EQ(recs::yzrhset(&q), ST_OK);
    }
    handle()->lock_bits &= static_cast<std::uint16_t>(~host::HL_NO_MEMBER_LOCK);
    q.code = host::HDR_TERM;
    recs::yzrhset(&q);
  }

  host::index_attributes attributes_{3, 5};
  std::vector<std::vector<std::int32_t>> keys_;
  std::deque<host::index_descriptor> descriptors_;
  host::index_key_structure simple_{}, composite_{};
};

TEST_F(index_metadata_test, records_round_trip_and_follow_deletes_and_changes) {
  ASSERT_EQ(recs::yzrsimd(&m_->open), ST_OK);
  EXPECT_EQ(simple_.state & host::IK_NEW, 0);
  EXPECT_EQ(m_->engine.flags & host::EF_INDEX_DEFINITIONS, 0u);
  status_t st = 0;
  EXPECT_EQ(read_back(st), (std::vector<std::string>{"X:1:11:5", "XC:1,2:12:5"}));
  EXPECT_EQ(st, ST_OK);

  // A changed index is rewritten in place; a deleted one loses its record.
  attributes_.attribute_b = 9;
  simple_.state = host::IK_CHANGED;
  m_->engine.indexes = &simple_;
  simple_.next = nullptr;
  composite_.next = nullptr;
  m_->engine.deleted_indexes = &composite_;
  m_->engine.flags |= host::EF_INDEX_DEFINITIONS | host::EF_INDEXES_CHANGED;
  ASSERT_EQ(recs::yzrsimd(&m_->open), ST_OK);
  EXPECT_EQ(m_->engine.deleted_indexes, nullptr);
  EXPECT_EQ(read_back(st), (std::vector<std::string>{"X:1:11:9"}));

  // A stored simple index the engine no longer knows: the failure names its
  // variable number.
  m_->engine.indexes = nullptr;
  ASSERT_EQ(recs::yzrsimd(&m_->open), host::RS_NO_SIMPLE_INDEX);
  EXPECT_EQ(host().area<platform::message_state>().substitutions, std::vector<std::string>{"1"});
}

// A key list too long for a header page is stored without keys (n = 0,
// the name kept), with a debug note giving the length and the limit.
TEST_F(index_metadata_test, a_key_list_too_long_for_a_page_is_stored_without_keys) {
  std::vector<std::int32_t> many(600, 1);
  composite_.key_count = static_cast<std::int32_t>(many.size());
  composite_.keys = many.data();
  m_->file_block.debug_word = 1;
  const std::size_t before = platform::open_log_lines(host(), m_->open.log).size();
  EXPECT_EQ(recs::yzrsimd(&m_->open), ST_OK);
  m_->file_block.debug_word = 0;
  const std::vector<std::string> lines = platform::open_log_lines(host(), m_->open.log);
  ASSERT_EQ(lines.size(), before + 1);
  EXPECT_EQ(lines.back(), "YZRSIMD: Reclen (1218) > pagesize (968). Index header record truncated.");
  EXPECT_EQ(composite_.state & host::IK_NEW, 0) << "stored";
  EXPECT_EQ(m_->engine.flags & host::EF_INDEX_DEFINITIONS, 0u);
  EXPECT_EQ(shared()->state & host::MS_DAMAGED, 0u);

  // The stored records as they lie: the simple index's with its key, the
  // composite's 18 bytes with n = 0 and its name.
  host::header_record_request q{};
  q.open = &m_->open;
  q.code = host::HDR_INIT;
  ASSERT_EQ(recs::yzrhset(&q), ST_OK);
  q.code = host::HDR_POINT;
  q.type = host::HDR_INDEX_METADATA_TYPE;
  q.sub_code = host::HDR_SUB_BEFORE_FIRST;
  ASSERT_EQ(recs::yzrhset(&q), ST_OK);
  q.sub_code = 0;
  std::vector<std::pair<std::int32_t, std::uint16_t>> stored;  // length, n
  std::uint16_t name_length = 0;
  for (q.code = host::HDR_NEXT; recs::yzrhset(&q) == ST_OK;) {
    stored.emplace_back(q.length, kiv::load_u16(q.record + 16));
    if (kiv::load_u16(q.record + 16) == 0) name_length = kiv::load_u16(q.record + 8);
  }
  q.code = host::HDR_TERM;
  recs::yzrhset(&q);
  EXPECT_EQ(stored, (std::vector<std::pair<std::int32_t, std::uint16_t>>{{20, 1}, {18, 0}}));
  EXPECT_EQ(name_length, 2);
}

TEST_F(index_metadata_test, damaged_records_answer_a_format_error_and_no_list) {
  auto record = [](std::uint16_t name_length, std::int16_t n, std::vector<std::uint16_t> keys,
                   std::uint16_t name_page = 0) {
    std::vector<std::uint8_t> r(18 + 2 * keys.size(), 0);
    kiv::store_u16(r.data() + 4, name_page);
    kiv::store_u16(r.data() + 8, name_length);
    kiv::store_u16(r.data() + 16, static_cast<std::uint16_t>(n));
    for (std::size_t i = 0; i < keys.size(); ++i) kiv::store_u16(r.data() + 18 + 2 * i, keys[i]);
    return r;
  };
  const struct {
    const char* what;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"no keys", record(0, 0, {})},
      {"more keys than variables", record(0, 3, {1, 2, 1})},
      {"count past the record", record(0, 4, {1, 2})},
      {"key 0", record(0, 1, {0})},
      {"key past the variables", record(0, 1, {7})},
      {"name past 32 bytes", record(40, 2, {1, 2})},
      {"shorter than the fixed fields", std::vector<std::uint8_t>(10, 0)},
  };
  for (const auto& c : cases) {
    reopen(true);
    ASSERT_EQ(add_raw(c.bytes), ST_OK) << c.what;
    status_t st = 0;
    EXPECT_TRUE(read_back(st).empty()) << c.what;
    EXPECT_EQ(st, host::RS_FORMAT) << c.what;
    remove_all();  // for the next case
  }
}

// Reading with repair: what each stored record becomes, what is made again,
// and what is reported. X (variable 1) and C (variable 2) carry the flags
// the host's variable descriptors give them.
TEST_F(index_metadata_test, repair_deletes_unsound_records_and_makes_missing_simple_indexes) {
  std::uint8_t descriptors[2 * host::VARIABLE_DESCRIPTOR_SIZE] = {};
  auto set_flags = [&](int v, std::uint16_t f) {
    kiv::store_u16(descriptors + v * host::VARIABLE_DESCRIPTOR_SIZE + 8, f);
  };
  auto repaired = [&](status_t& st, bool drop_composite) {
    m_->open.variable_descriptors = descriptors;
    handle()->state |= host::HS_REPAIR;
    host::index_definition* list = nullptr;
    host::index_metadata_request r{&m_->open, static_cast<std::int16_t>(drop_composite ? 1 : 0), 0, &list};
    st = recs::yzrgimd(&r);
    handle()->state = static_cast<std::uint16_t>(handle()->state & ~host::HS_REPAIR);
    std::vector<std::string> out;
    for (auto* d = list; d != nullptr; d = d->next) {
      std::string t = std::string(d->name == nullptr ? "?" : std::string(d->name, d->name_length)) + ":";
      for (std::int32_t i = 0; i < d->key_count; ++i) t += (i ? "," : "") + std::to_string(d->keys[i]);
      out.push_back(t + ":" + std::to_string(d->id) + ":" + std::to_string(d->flags));
    }
    recs::yzrfimd(&m_->open, list);
    return out;
  };
  auto log_has = [&](const std::string& text) {
    for (const std::string& line : host().area<platform::log_state>().lines[0])
      if (line.find(text) != std::string::npos) return true;
    return false;
  };
  const struct {
    const char* what;
    std::uint16_t x_flags, c_flags, simple_flags;
    bool drop_composite;
    std::vector<std::string> expected;  // the repaired list
    std::vector<std::string> stored;    // read back afterwards without repair
  } cases[] = {
      {"sound records stay", 0x0001, 0x0002, 0x0010, false, {"X:1:11:16", "XC:1,2:12:16"}, {"X:1:11:5", "XC:1,2:12:5"}},
      {"composite records dropped on request", 0x0001, 0x0002, 0x0010, true, {"X:1:11:16"}, {"X:1:11:5"}},
      {"0x4000 cleared in place", 0x0001, 0x0002, 0x4010, false, {"X:1:11:16", "XC:1,2:12:16"},
       {"X:1:11:5", "XC:1,2:12:5"}},
      {"an ICONLY simple index goes and is not made again", 0x0001, 0x0002, 0x0000, false, {"XC:1,2:12:16"},
       {"XC:1,2:12:5"}},
  };
  m_->engine.flags &= ~host::EF_INDEX_DEFINITIONS;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    simple_.state = composite_.state = host::IK_NEW;
    simple_.flags = c.simple_flags;
    simple_.next = &composite_;
    composite_.next = nullptr;
    m_->engine.indexes = &simple_;
    m_->engine.deleted_indexes = nullptr;
    m_->engine.flags |= host::EF_INDEX_DEFINITIONS;
    ASSERT_EQ(recs::yzrsimd(&m_->open), ST_OK);
    set_flags(0, c.x_flags);
    set_flags(1, c.c_flags);
    status_t st = 1;
    EXPECT_EQ(repaired(st, c.drop_composite), c.expected);
    EXPECT_EQ(st, ST_OK);
    EXPECT_EQ(read_back(st), c.stored);
    remove_all();
  }

  // A variable that says it has a simple index and has no record gets one
  // (id 0, attribute words 0 and 5) and a note on the log; a composite key
  // that no composite record uses is reported. Nothing is stored.
  set_flags(0, 0x0001 | 0x0008);
  set_flags(1, 0x0002);
  status_t st = 1;
  host().area<platform::log_state>().lines[0].clear();
  EXPECT_EQ(repaired(st, false), (std::vector<std::string>{"X:1:0:18"}));
  EXPECT_EQ(st, ST_OK);
  EXPECT_TRUE(log_has("simple index of variable X was defined again"));
  EXPECT_TRUE(log_has("Variable C is marked as a composite index key"));
  EXPECT_EQ(read_back(st), (std::vector<std::string>{"X:1:0:5"}));

  // A damaged record is deleted rather than failing the read.
  remove_all();
  std::vector<std::uint8_t> bad(18, 0);  // no keys
  ASSERT_EQ(add_raw(bad), ST_OK);
  set_flags(0, 0);
  set_flags(1, 0);
  EXPECT_TRUE(repaired(st, false).empty());
  EXPECT_EQ(st, ST_OK);
  EXPECT_TRUE(read_back(st).empty());
  EXPECT_EQ(st, ST_OK);
}

// The repair's debug lines (variables whose flags deny the stored indexes)
// are written on the open's log channel, and only while the engine's debug
// word is on.
TEST_F(index_metadata_test, debug_lines_go_to_the_opens_channel_while_the_debug_word_is_on) {
  ASSERT_EQ(recs::yzrsimd(&m_->open), ST_OK);
  std::uint8_t descriptors[2 * host::VARIABLE_DESCRIPTOR_SIZE] = {};  // neither TSIMP nor TCOMP
  m_->open.variable_descriptors = descriptors;
  const std::vector<std::string> debug_lines = {
      "ERROR: Terse TSIMP flag off for index #0 in yzrgimd.",
      "ERROR: Terse TCOMP flag off for var #0 in index #1 in yzrgimd.",
      "ERROR: Terse TCOMP flag off for var #1 in index #1 in yzrgimd.",
  };
  for (std::int32_t debug : {0, 1}) {
    SCOPED_TRACE(debug);
    m_->file_block.debug_word = debug;
    const std::size_t before = platform::open_log_lines(host(), m_->open.log).size();
    handle()->state |= host::HS_REPAIR;
    host::index_definition* list = nullptr;
    host::index_metadata_request r{&m_->open, 0, 0, &list};
    EXPECT_EQ(recs::yzrgimd(&r), ST_OK);
    handle()->state = static_cast<std::uint16_t>(handle()->state & ~host::HS_REPAIR);
    recs::yzrfimd(&m_->open, list);
    std::vector<std::string> kept = platform::open_log_lines(host(), m_->open.log);
    kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(kept, debug != 0 ? debug_lines : std::vector<std::string>{});
  }
  m_->file_block.debug_word = 0;
  m_->open.variable_descriptors = nullptr;
}

}  // namespace

namespace {

// The same indexes on a member whose records pass through a transform: the
// name store keeps the composite index's name encoded, and the records read
// back with their names readable.
class transformed_index_metadata_test : public index_metadata_test {
 protected:
  void SetUp() override {
    index_metadata_test::SetUp();
    composite_ = index("PAIR", {1, 2}, 12);
    simple_.next = &composite_;
    ASSERT_EQ(platform::attach_record_transform(m_, 0x2345), ST_OK);
  }
  // Whether text lies plain anywhere in the member's name store.
  bool stored_plain(const std::string& text) {
    if (host::yzsrdsp(handle()) != ST_OK) return false;
    for (std::int32_t p = 0; p < handle()->name_page_count; ++p) {
      const char* page = reinterpret_cast<const char*>(handle()->name_pages[p]);
      if (std::string(page, PAGE).find(text) != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(transformed_index_metadata_test, names_stored_encoded_read_back_readable) {
  ASSERT_EQ(recs::yzrsimd(&m_->open), ST_OK);
  EXPECT_FALSE(stored_plain("PAIR"));
  status_t st = 0;
  EXPECT_EQ(read_back(st), (std::vector<std::string>{"X:1:11:5", "PAIR:1,2:12:5"}));
  EXPECT_EQ(st, ST_OK);

  // Deleting the composite index finds its record by the readable name.
  simple_.next = nullptr;
  composite_.next = nullptr;
  m_->engine.deleted_indexes = &composite_;
  m_->engine.flags |= host::EF_INDEX_DEFINITIONS;
  ASSERT_EQ(recs::yzrsimd(&m_->open), ST_OK);
  EXPECT_EQ(m_->engine.deleted_indexes, nullptr);
  EXPECT_EQ(read_back(st), (std::vector<std::string>{"X:1:11:5"}));
}

TEST_F(transformed_index_metadata_test, the_readable_form_is_refused_for_addresses_outside_the_store) {
  ASSERT_EQ(host::yzsrdsp(handle()), ST_OK);
  ASSERT_GT(handle()->name_page_count, 0);
  const std::uint8_t* page = handle()->name_pages[0];
  std::uint8_t elsewhere[8] = {};
  const struct {
    const char* name;
    const std::uint8_t* address;
    std::int32_t length;
    std::int32_t mode;
    status_t status;
  } cases[] = {
      {"in the store", page, 1, 1, ST_OK},
      {"outside the store", elsewhere, 1, 1, host::RS_FORMAT},
      {"running past the page", page + PAGE - 2, 4, 1, host::RS_FORMAT},
      {"negative length", page, -1, 1, host::RS_FORMAT},
      {"unknown mode", page, 1, 2, host::RS_NOT_SUPPORTED},
  };
  for (const auto& c : cases) {
    std::int32_t length = c.length;
    const std::uint8_t* readable = nullptr;
    EXPECT_EQ(host::yzstmps(handle(), c.address, &length, c.mode, &readable), c.status) << c.name;
    EXPECT_EQ(readable != nullptr, c.status == ST_OK) << c.name;
  }
}

}  // namespace
