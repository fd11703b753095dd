// Qualification of many-record transfer and batch append: the reasons
// written as notes when option 4291 asks for them, the debug variables that
// refuse the transfer, and the catalogue information of the file.
#include "host/record_host_services.h"
#include "platform/messages.h"
#include "platform/supervisor/options.h"
#include "platform/storage/record_host_services.h"
#include "tests/supio/records_fixture.h"

namespace {

// Asks the get, put and batch append entries whether an open qualifies, and checks the status
// returned against the lines left in the host's log. The fixture's helpers send requests that
// carry just the open and a kind or operation, so every answer depends on state the tests set
// beforehand: the engine's transfer flags, the shared options, the catalogue information and a
// debug variable. That state outlives a call, so the tests set it anew for each case or put it
// back.
class notes_test : public records_test {
 protected:
  std::vector<std::string> log() { return host().area<platform::log_state>().lines[0]; }
  void clear_log() { host().area<platform::log_state>().lines[0].clear(); }
  status_t qualify(bool put) {
    host::many_record_request q{};
    q.open = &m_->open;
    q.kind = host::MANY_QUALIFY;
    return put ? recs::e7opmny(&q) : recs::e7ogmny(&q);
  }
  status_t begin_batch() {
    host::batch_request r{};
    r.open = &m_->open;
    r.operation = host::BATCH_BEGIN;
    return recs::e7obat(&r);
  }
  void end_batch() {
    host::batch_request r{};
    r.open = &m_->open;
    r.operation = host::BATCH_END;
    ASSERT_EQ(recs::e7obat(&r), ST_OK);
  }
};

TEST_F(notes_test, refusals_write_their_reasons_when_the_option_asks_for_notes) {
  enum what { GET, PUT, BATCH };
  struct case_t {
    const char* name;
    what kind;
    bool asked;
    std::uint32_t information;
    std::uint32_t options;
    // One expected fragment per log line, in order; a refusal has a headline first and then a line
    // for each reason.
    std::vector<std::string> lines;
  };
  const case_t cases[] = {
      {"get qualifies", GET, true, 0, 0, {"many-record get."}},
      {"get not asked", GET, false, 0, 0, {"does not qualify for many-record get", "not asked for"}},
      {"get of records that change", GET, true, 0, host::MO_CHANGE_UNDER_READER,
       {"does not qualify for many-record get", "change under a reader"}},
      {"put qualifies", PUT, true, 0, 0, {"qualifies for many-record put"}},
      {"put the catalogue forbids", PUT, true, host::CI_NO_TRANSFER, 0,
       {"does not qualify for many-record put", "catalogue information"}},
      {"batch qualifies", BATCH, true, 0, 0, {"qualifies for batch append"}},
      {"batch not asked, catalogue forbids", BATCH, false, host::CI_NO_TRANSFER, 0,
       {"does not qualify for batch append", "not asked for", "catalogue information"}},
  };
  platform::set_option(host(), host::OPTION_NOTES, "I");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_log();
    m_->engine.transfer_flags = c.asked ? host::EF_MANY : 0;
    platform::set_catalogue_information(host(), c.information);
    // The case's options are added for this one call and taken out before the first check, so a
    // failing ASSERT cannot leave them set.
    const std::uint32_t options = shared()->options;
    shared()->options |= c.options;
    // A single line means success. "batch not asked, catalogue forbids" lists three, a headline
    // and two reasons, so RS_USE_SINGLE is expected.
    const bool qualifies = c.lines.size() == 1;
    status_t st = c.kind == BATCH ? begin_batch() : qualify(c.kind == PUT);
    shared()->options = options;
    EXPECT_EQ(st, qualifies ? ST_OK : host::RS_USE_SINGLE);
    // Only a batch that began is ended. The log is read afterwards, so a line written by the end
    // would also upset the count.
    if (c.kind == BATCH && qualifies) end_batch();
    const std::vector<std::string> lines = log();
    // Must stop the test on a mismatch, since the loop below indexes both vectors with one
    // counter.
    ASSERT_EQ(lines.size(), c.lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_NE(lines[i].find(c.lines[i]), std::string::npos) << lines[i];
    handle()->page_mode &= ~host::PM_MANY;
  }
  // Without the option nothing is written.
  platform::clear_option(host(), host::OPTION_NOTES);
  clear_log();
  // The same refusal as "get not asked", which wrote two lines while the option was set.
  m_->engine.transfer_flags = 0;
  EXPECT_EQ(qualify(false), host::RS_USE_SINGLE);
  EXPECT_TRUE(log().empty());
  // The last case left CI_NO_TRANSFER in place.
  platform::set_catalogue_information(host(), 0);
}

TEST_F(notes_test, the_debug_variable_refuses_get_or_put) {
  struct case_t {
    std::int32_t value;
    status_t get, put;
  };
  const case_t cases[] = {{0, ST_OK, ST_OK}, {1, host::RS_USE_SINGLE, ST_OK}, {2, ST_OK, host::RS_USE_SINGLE}};
  // With the transfer asked for, a refusal below comes from the variable: 1 refuses get alone, 2
  // put alone.
  m_->engine.transfer_flags = host::EF_MANY;
  for (const auto& c : cases) {
    platform::set_debug_variable(host(), "YOE_NO_MANY=", c.value);
    EXPECT_EQ(qualify(false), c.get) << c.value;
    EXPECT_EQ(qualify(true), c.put) << c.value;
  }
  platform::clear_debug_variable(host(), "YOE_NO_MANY=");
}

}  // namespace
