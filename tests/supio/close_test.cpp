// The close's own work beside the record layer: the open's and the
// member's constraint checking, index positions, the index and audit
// closes, the compression statistics note, the note logged at close and the
// trace lines; and the force of indexes and the audit member.
#include <map>
#include <string>
#include <vector>

#include "host/engine_close.h"
#include "host/kernel_members.h"
#include "platform/storage/engine_trace.h"
#include "platform/messages.h"
#include "platform/supervisor/options.h"
#include "platform/storage/storage_engine_close.h"
#include "tests/supio/records_fixture.h"

namespace {

class close_test : public records_test {
 protected:
  void SetUp() override {
    records_test::SetUp();
    calls().calls.clear();
    calls().answers.clear();
  }
  platform::engine_close_calls& calls() { return platform::engine_close_record(host()); }
  int called(const std::string& name) {
    int n = 0;
    for (const auto& c : calls().calls) n += c == name;
    return n;
  }
  // Gives the open everything the close ends: constraint checking of the
  // open and of the member, index positions, an index control block and an
  // audit trail; the open changes the member (layer state 0x80), so its
  // close may produce the compression note.
  void equip() {
    handle()->state |= host::HS_CHANGES;
    handle()->constraint_handle = &open_constraints_;
    shared()->constraint_handle = &member_constraints_;
    m_->engine.index_positions = 2;
    m_->engine.index_control = &index_control_;
    m_->open.audit_open = &audit_open_;
    shared()->options |= host::MO_CHANGE_UNDER_READER;
  }
  // Lets the stand-in finish the closed open and starts again on a fresh
  // member (the stand-in's member header keeps only its own options).
  void finish_and_recreate() {
    ASSERT_EQ(platform::close_member(host(), m_), ST_OK);
    m_ = nullptr;
    ASSERT_EQ(platform::create_member(host(), path_, RECORD, "X:8,C:$25", PAGE, m_), ST_OK);
    calls().calls.clear();
  }
  void name_member(const char* name) {
    std::memset(m_->engine.member_name, ' ', sizeof m_->engine.member_name);
    std::memcpy(m_->engine.member_name, "MYLIB", 5);
    std::memcpy(m_->engine.member_name + 0x16, name, std::strlen(name));
    std::memcpy(m_->engine.member_name + host::MEMBER_TYPE_OFFSET, "DATA    ", 8);
  }
  std::vector<std::string>& log() { return host().area<platform::log_state>().lines[0]; }

  int open_constraints_ = 0, member_constraints_ = 0;
  host::index_file_block index_file_{};
  host::index_control_block index_control_{&index_file_};
  host::host_open_record audit_open_{};
};

TEST_F(close_test, the_close_ends_every_part_of_the_open_and_answers_by_priority) {
  const status_t A = 0x80000a01, B = 0x80000a02, C = 0x80000a03, D = 0x80000a04, E = 0x80000a05;
  // Each row fails some routines; the answer is the failure ranked first:
  // constraints, locks, index close, record locks, force, header records,
  // companions, audit close, id cache, index metadata, options, the
  // compression note, the header update.
  const struct {
    std::map<std::string, status_t> failing;
    status_t header_update, force;
    status_t expected;
  } cases[] = {
      {{}, 0, 0, ST_OK},
      {{{"yoecclo", A}, {"yoeiclo", B}}, 0, 0, A},
      {{{"yoeiclo", B}, {"yzaclos", C}}, 0, D, B},
      {{{"yzaclos", C}}, E, D, D},
      {{{"yzaclos", C}, {"yoepcnt", A}}, E, 0, C},
      {{{"yoepcnt", A}}, E, 0, A},
      {{{"e7iset", E}, {"yoeiclo", B}}, 0, 0, E},
  };
  auto& engine = platform::engine_record(host());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    add_records(3);
    equip();
    calls().answers = c.failing;
    engine.header_update_status = c.header_update;
    engine.force_status = c.force;
    EXPECT_EQ(recs::e7oclos(&m_->open, 0), c.expected);
    // The last open closes the open's and the member's checking, gives its
    // index positions back and closes its indexes and audit trail once.
    EXPECT_EQ(called("yoecclo"), 2);
    EXPECT_EQ(called("e7iset"), 1);
    EXPECT_EQ(called("yoeiclo"), 1);
    EXPECT_EQ(called("yzaclos"), 1);
    EXPECT_EQ(shared()->constraint_handle, nullptr);
    EXPECT_EQ(m_->engine.index_positions, 0);
    engine.header_update_status = engine.force_status = 0;
    calls().answers.clear();
    finish_and_recreate();
  }
}

TEST_F(close_test, the_members_checking_stays_while_another_open_uses_it) {
  platform::member_open* second = nullptr;
  ASSERT_EQ(platform::open_member(host(), path_, false, second), ST_OK);
  int second_constraints = 0;
  second->handle.constraint_handle = &second_constraints;
  shared()->constraint_handle = &member_constraints_;
  ASSERT_EQ(recs::e7oclos(&second->open, 0), ST_OK);
  EXPECT_EQ(called("yoecclo"), 1) << "the open's own checking only";
  EXPECT_EQ(second->handle.constraint_handle, nullptr);
  EXPECT_EQ(shared()->constraint_handle, &member_constraints_);
  ASSERT_EQ(platform::close_member(host(), second), ST_OK);
  calls().calls.clear();
  ASSERT_EQ(recs::e7oclos(&m_->open, 0), ST_OK);
  EXPECT_EQ(called("yoecclo"), 1) << "the last open ends the member's";
  EXPECT_EQ(shared()->constraint_handle, nullptr);
  finish_and_recreate();
}

// The close updates the header of an open that changed the member and
// forces an open that writes the member once it changed it or the member
// is damaged; an input open is never forced.
TEST_F(close_test, the_header_is_updated_after_changes_and_only_an_open_that_writes_is_forced) {
  add_records(2);
  finish_and_recreate();
  const struct {
    const char* what;
    bool update;
    int adds;
    bool damaged;
    int header_updates, forces;
  } cases[] = {
      {"update open, nothing changed", true, 0, false, 0, 0},
      {"update open after an add", true, 1, false, 1, 1},
      {"update open of a damaged member", true, 0, true, 0, 1},
      {"input open of a damaged member", false, 0, true, 0, 0},
  };
  auto& engine = platform::engine_record(host());
  for (const auto& c : cases) {
    ASSERT_EQ(platform::close_member(host(), m_), ST_OK);
    m_ = nullptr;
    ASSERT_EQ(platform::open_member(host(), path_, c.update, m_), ST_OK) << c.what;
    for (int i = 0; i < c.adds; ++i) ASSERT_EQ(add(10 + i), ST_OK) << c.what;
    if (c.damaged) shared()->state |= host::MS_DAMAGED;
    engine.counts.clear();
    recs::e7oclos(&m_->open, 0);
    EXPECT_EQ(engine.counts["yoeuhdr"], c.header_updates) << c.what;
    EXPECT_EQ(engine.counts["yzrforc"], c.forces) << c.what;
  }
  finish_and_recreate();
}

TEST_F(close_test, a_final_close_of_a_member_with_set_wide_constraints_is_refused_with_its_name) {
  add_records(1);  // a change: the close updates the header
  name_member("SALES");
  const std::uint32_t library = 7;
  m_->open.library_reference = &library;
  shared()->constraints |= 0x20;
  auto& messages = host().area<platform::message_state>();
  messages.substitutions.clear();
  platform::engine_record(host()).counts.clear();
  // The failure carries the member-name flag: it is answered without it.
  EXPECT_EQ(recs::e7oclos(&m_->open, host::CLOSE_FINAL), static_cast<status_t>(0x8001f8ba));
  ASSERT_FALSE(messages.substitutions.empty());
  const std::string block = messages.substitutions.back();
  ASSERT_EQ(block.size(), host::MEMBER_NAME_BLOCK);
  EXPECT_EQ(block.substr(0, 8), "WORK    ") << "the library's alias";
  EXPECT_EQ(block.substr(0x16, 5), "SALES");
  EXPECT_EQ(block.substr(host::MEMBER_TYPE_OFFSET, 8), "DATA    ");
  EXPECT_EQ(platform::engine_record(host()).counts["yoeuhdr"], 1) << "the flag was dropped: the header is updated";
  shared()->constraints = 0;
  finish_and_recreate();
}

TEST_F(close_test, the_compression_note_follows_its_two_options) {
  const struct {
    const char* number;  // option 4218 (null: not set)
    const char* text;    // option 4163 (null: not set)
    char member_type;
    bool produced;
    bool changes = true;  // the open changes the member (layer state 0x80)
  } cases[] = {
      {nullptr, nullptr, 'D', true},       {"0", nullptr, 'D', true},
      {"1", nullptr, 'D', false},          {"1", "yoe_compmsg", 'D', true},
      {"1", "YOE_COMPMSG ", 'D', false},   {"1", "YOE_COMPMS", 'D', false},
      {nullptr, nullptr, 'A', false},      {nullptr, nullptr, 'D', false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.number ? c.number : "-") + "/" + (c.text ? c.text : "-") + c.member_type +
                 (c.changes ? "" : " no changes"));
    add_records(2);
    if (c.changes) handle()->state |= host::HS_CHANGES;
    if (c.number != nullptr) platform::set_option(host(), host::OPTION_COMPRESSION_NOTE, c.number);
    if (c.text != nullptr) platform::set_option(host(), host::OPTION_DEBUG_NAME, c.text);
    name_member("SALES");
    m_->engine.member_name[host::MEMBER_TYPE_OFFSET] = c.member_type;
    shared()->options |= host::MO_CHANGE_UNDER_READER;
    EXPECT_EQ(recs::e7oclos(&m_->open, 0), ST_OK);
    EXPECT_EQ(called("yoepcnt"), c.produced ? 1 : 0);
    EXPECT_EQ(calls().messages_held, 0) << "messages are held only around the text read";
    platform::clear_option(host(), host::OPTION_COMPRESSION_NOTE);
    platform::clear_option(host(), host::OPTION_DEBUG_NAME);
    finish_and_recreate();
  }
}

TEST_F(close_test, the_close_note_is_logged_with_the_member_name_and_answered) {
  add_records(1);
  name_member("SALES");
  handle()->cleared_by_add = 1;
  log().clear();
  EXPECT_EQ(recs::e7oclos(&m_->open, 0), host::RS_CLOSE_NOTE);
  EXPECT_EQ(called("yprrlog"), 1);
  bool named = false;
  for (const auto& line : log()) named = named || line.find("SALES") != std::string::npos;
  EXPECT_TRUE(named);
  finish_and_recreate();
  // A failure outranks the note; the note is still logged.
  handle()->cleared_by_add = 1;
  calls().answers["yoeiclo"] = 0x80000a01;
  EXPECT_EQ(recs::e7oclos(&m_->open, 0), static_cast<status_t>(0x80000a01));
  EXPECT_EQ(called("yprrlog"), 1);
  calls().answers.clear();
  finish_and_recreate();
}

TEST_F(close_test, trace_lines_name_the_member_at_each_step_the_close_reaches) {
  name_member("SALES");
  m_->file_block.trace_level = 1;
  log().clear();
  const std::int32_t ended = platform::trace_blocks_ended(host());
  ASSERT_EQ(recs::e7oclos(&m_->open, 0), ST_OK);
  // The close unlinks the block from the open: a second close of the same
  // open is refused, without a trace line.
  EXPECT_EQ(m_->open.engine, nullptr);
  EXPECT_EQ(recs::e7oclos(&m_->open, 0), host::RS_BAD_CODE);
  // A block the host marks closed (flag 0x800) answers 0: steps 0 and 1.
  m_->open.engine = &m_->engine;
  ASSERT_EQ(recs::e7oclos(&m_->open, 0), ST_OK);
  std::memcpy(m_->engine.eye_catcher, "XXXX", 4);
  m_->engine.flags &= ~host::EF_CLOSED;
  EXPECT_EQ(recs::e7oclos(&m_->open, 0), host::RS_BAD_CODE);
  const std::vector<std::string> expected = {
      "Close of member SALES begins.",
      "Close of member SALES begins.",
      "Close of member SALES: the open is already closed.",
      "Close of member SALES begins.",
      "Close of member SALES: the open block is not the engine's.",
  };
  std::vector<std::string> traced;
  for (const auto& line : log())
    if (line.rfind("Close of member", 0) == 0) traced.push_back(line);
  EXPECT_EQ(traced, expected);
  EXPECT_EQ(platform::trace_blocks_ended(host()) - ended, 5);
  std::memcpy(m_->engine.eye_catcher, "O604", 4);
  m_->engine.flags |= host::EF_CLOSED;
  m_->file_block.trace_level = 0;
  finish_and_recreate();
}

TEST_F(close_test, a_force_writes_the_indexes_and_the_audit_member_with_the_members_update_count) {
  add_records(2);
  equip();
  host::member_shared_block audit_shared{};
  shared()->linked = &audit_shared;
  platform::engine_record(host()).counts.clear();
  ASSERT_EQ(recs::e7oforc(&m_->open), ST_OK);
  EXPECT_EQ(index_file_.update_stamp, shared()->update_count);
  EXPECT_EQ(called("yziforc"), 1);
  EXPECT_EQ(audit_shared.update_count, shared()->update_count);
  EXPECT_EQ(platform::engine_record(host()).counts["yzrforc"], 2) << "the audit open, then the open";
  // An index write meeting damage marks the member damaged by its index.
  // The force withdrew the member's locate-mode adds; a batch begin would
  // allow them again, which this open's next add needs.
  shared()->transform_flags |= host::TF_LOCATE_MODE;
  ASSERT_EQ(add(3), ST_OK);
  calls().answers["yziforc"] = 0x8001f853;
  EXPECT_EQ(recs::e7oforc(&m_->open), static_cast<status_t>(0x8001f853));
  EXPECT_NE(shared()->state & host::MS_DAMAGED_INDEX, 0u);
  calls().answers.clear();
  shared()->state = 0;
  shared()->linked = nullptr;
  m_->open.audit_open = nullptr;
  m_->engine.index_control = nullptr;
  handle()->constraint_handle = nullptr;
  shared()->constraint_handle = nullptr;
}

// A force or a close ends the member's locate-mode adds for every open of
// it: an open that changes the member then adds only once a batch allows it
// again, while an ordinary open goes on adding.
TEST_F(close_test, a_force_and_a_close_withdraw_the_members_locate_mode_adds) {
  platform::member_open* second = nullptr;
  ASSERT_EQ(platform::open_member(host(), path_, false, second), ST_OK);
  ASSERT_NE(shared()->transform_flags & host::TF_LOCATE_MODE, 0);
  handle()->state |= host::HS_CHANGES;
  ASSERT_EQ(add(1), ST_OK);
  ASSERT_EQ(recs::e7oforc(&m_->open), ST_OK);
  EXPECT_EQ(shared()->transform_flags & host::TF_LOCATE_MODE, 0);
  EXPECT_EQ(add(2), host::RS_NOT_SUPPORTED) << "a changing open outside a batch";
  handle()->state = static_cast<std::uint16_t>(handle()->state & ~host::HS_CHANGES);
  EXPECT_EQ(add(2), ST_OK) << "an ordinary open";
  // The close of another open withdraws them too.
  shared()->transform_flags |= host::TF_LOCATE_MODE;
  ASSERT_EQ(recs::e7oclos(&second->open, 0), ST_OK);
  ASSERT_EQ(platform::close_member(host(), second), ST_OK);
  EXPECT_EQ(shared()->transform_flags & host::TF_LOCATE_MODE, 0);
  handle()->state |= host::HS_CHANGES;
  EXPECT_EQ(add(3), host::RS_NOT_SUPPORTED);
  handle()->state = static_cast<std::uint16_t>(handle()->state & ~host::HS_CHANGES);
}

TEST_F(close_test, a_force_without_changes_since_the_last_one_only_unlocks) {
  auto& engine = platform::engine_record(host());
  // Each step: adds before the force, then what the force wrote.
  const struct {
    int adds;
    bool writes;
  } steps[] = {{0, false}, {2, true}, {0, false}, {1, true}};
  int added = 0;
  for (const auto& step : steps) {
    for (int i = 0; i < step.adds; ++i) ASSERT_EQ(add(++added), ST_OK);
    engine.counts.clear();
    ASSERT_EQ(recs::e7oforc(&m_->open), ST_OK);
    EXPECT_EQ(engine.counts["yoeuhdr"], step.writes ? 1 : 0) << added;
    EXPECT_EQ(engine.counts["yzrforc"], step.writes ? 1 : 0) << added;
    EXPECT_EQ(engine.counts["yzrunlk"], step.writes ? 0 : 1) << added;
  }
}

}  // namespace
