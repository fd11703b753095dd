// The log channel of an open: the lines kivrecs writes about an open (WHERE
// program errors and trace, the close's trace and note) land on that open's
// channel and are passed on to the task's log; a line for a task's owner, or
// for no log, reaches the task's log only; the channel goes with the open.
#include <string>
#include <thread>
#include <vector>

#include "host/engine_close.h"
#include "host/supervisor_messages.h"
#include "platform/messages.h"
#include "platform/storage/open_logs.h"
#include "platform/tasks.h"
#include "tests/supio/records_fixture.h"

namespace {

class open_log_test : public records_test {
 protected:
  std::vector<std::string>& task_log() { return host().area<platform::log_state>().lines[0]; }
  std::vector<std::string> channel(const platform::member_open* m) {
    return platform::open_log_lines(host(), m->open.log);
  }
  // A second open of the same member, whose channel must stay quiet.
  platform::member_open* other_ = nullptr;
  void open_other() { ASSERT_EQ(platform::open_member(host(), path_, false, other_), ST_OK); }
  void TearDown() override {
    if (other_ != nullptr) {
      EXPECT_EQ(platform::close_member(host(), other_), ST_OK);
    }
    records_test::TearDown();
  }
};

TEST_F(open_log_test, each_open_has_its_own_live_channel_in_both_blocks) {
  open_other();
  EXPECT_TRUE(platform::open_log_live(host(), m_->open.log));
  EXPECT_EQ(m_->open.log, m_->engine.log);
  EXPECT_TRUE(platform::open_log_live(host(), other_->open.log));
  EXPECT_NE(m_->open.log, other_->open.log);
}

// The three log routines given an open's channel, a task's owner or no log.
TEST_F(open_log_test, log_routines_write_to_an_open_channel_and_pass_the_line_on) {
  open_other();
  void* owner = platform::current_task_record()->control;
  ASSERT_NE(owner, nullptr);
  const struct {
    const char* what;
    void* log;
    bool on_channel;
  } logs[] = {{"the open's channel", m_->open.log, true}, {"a task's owner", owner, false}, {"no log", nullptr, false}};
  const std::string text = "a line about member %1";
  for (const auto& l : logs) {
    SCOPED_TRACE(l.what);
    task_log().clear();
    const std::size_t before = channel(m_).size();
    host::ypsnlog(l.log, "plain line", 10);
    host::ypsllog(l.log, text.data(), static_cast<std::int32_t>(text.size()), 5, "SALES", 0, 0);
    host::yprrlog(l.log, 0x80000a77);
    // The status line's text is the catalogue's; the other two are exact.
    const std::vector<std::string> lines = task_log();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "plain line");
    EXPECT_EQ(lines[1], "a line about member SALES");
    std::vector<std::string> kept = channel(m_);
    kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(kept, l.on_channel ? lines : std::vector<std::string>{});
    EXPECT_TRUE(channel(other_).empty());
  }
}

// A WHERE program of the open: an unknown case and the trace of a decided
// node are written on the channel of the program's open, nowhere else but
// the task's log.
TEST_F(open_log_test, where_program_lines_go_to_the_channel_of_the_programs_open) {
  open_other();
  const struct {
    const char* what;
    std::int32_t case_number;
    std::uint32_t node_flags, program_flags;
    double field;
    std::vector<std::string> expected;
  } cases[] = {
      {"unknown case", 200, 0, 0, 5, {"wheval error: no case 200 in node 0"}},
      {"unknown removing case", 66, host::EWN_REMOVING, 0, 5, {"whevals error: no case 66 in node 0"}},
      // Ascending EQ 5 met by 7: decided false, so no later record can
      // qualify; both are traced.
      {"trace",
       54 + 4,
       host::EWN_REMOVING,
       host::WP_TRACE,
       7,
       {"WHERE program 3: node 0 decided F (evaluation 1).",
        "WHERE program 3: no later record can qualify (evaluation 1)."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host::engine_where_node node{};
    host::engine_where_program p{};
    node.program = &p;
    node.case_number = c.case_number;
    node.flags = c.node_flags;
    node.constant = 5;
    node.field_length = 8;
    node.next_true = node.next_false = 2;
    p.nodes = &node;
    p.node_count = 1;
    p.open = &m_->open;
    p.trace_number = 3;
    p.flags = c.program_flags;
    std::uint8_t record[RECORD] = {};
    std::memcpy(record, &c.field, 8);
    task_log().clear();
    const std::size_t before = channel(m_).size();
    recs::yoeweve(nullptr, &p, record);
    std::vector<std::string> kept = channel(m_);
    kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(kept, c.expected);
    EXPECT_EQ(task_log(), kept);
    EXPECT_TRUE(channel(other_).empty());
  }
}

// The close writes its trace and its note on the open's channel; closing
// the open frees the channel, and a line for the freed address then reaches
// the task's log only.
TEST_F(open_log_test, the_close_writes_on_the_channel_which_goes_with_the_open) {
  add_records(1);
  std::memset(m_->engine.member_name, ' ', sizeof m_->engine.member_name);
  std::memcpy(m_->engine.member_name + 0x16, "SALES", 5);
  m_->file_block.trace_level = 1;
  handle()->cleared_by_add = 1;  // a note to report at close
  void* log = m_->open.log;
  EXPECT_EQ(recs::e7oclos(&m_->open, 0), host::RS_CLOSE_NOTE);
  const std::vector<std::string> kept = platform::open_log_lines(host(), log);
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.front(), "Close of member SALES begins.");
  bool noted = false;
  for (const auto& line : kept) noted = noted || (line != kept.front() && line.find("SALES") != std::string::npos);
  EXPECT_TRUE(noted) << "the close note names the member";

  ASSERT_EQ(platform::close_member(host(), m_), ST_OK);
  m_ = nullptr;
  EXPECT_FALSE(platform::open_log_live(host(), log));
  task_log().clear();
  host::ypsnlog(log, "after close", 11);
  EXPECT_EQ(task_log(), std::vector<std::string>{"after close"});
  EXPECT_TRUE(platform::open_log_lines(host(), log).empty());
}

// Tasks on several threads write to their opens' channels at once: each
// channel keeps exactly its own lines, in the order they were written.
TEST_F(open_log_test, concurrent_writers_keep_their_lines_apart) {
  open_other();
  auto lines_of = [](const std::string& who) {
    std::vector<std::string> v;
    for (int i = 0; i < 200; ++i) v.push_back(who + " " + std::to_string(i));
    return v;
  };
  auto write = [](void* log, const std::vector<std::string>& lines) {
    for (const auto& l : lines) host::ypsnlog(log, l.data(), static_cast<std::int32_t>(l.size()));
  };
  const std::vector<std::string> a = lines_of("first"), b = lines_of("second");
  std::thread one(write, m_->open.log, std::cref(a));
  std::thread two(write, other_->open.log, std::cref(b));
  one.join();
  two.join();
  EXPECT_EQ(channel(m_), a);
  EXPECT_EQ(channel(other_), b);
}

}  // namespace
