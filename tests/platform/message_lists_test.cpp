// Message lists of the stand-in host: a list keeps messages aside from the
// current one and gives them back, issues them or hands them to the log.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/kernel_messages.h"
#include "host/message_lists.h"
#include "host/status.h"
#include "platform/message_lists.h"
#include "platform/messages.h"
#include "tests/support/host_fixture.h"

namespace {

using message_list_test = host_test;
using values = std::vector<std::string>;

// Kind 3: a name, then a block with the 32-bit count in its last 4 bytes.
void counted(const char* name, const char* block, std::int32_t count) {
  char buffer[16] = {};
  const std::size_t n = std::strlen(block);
  std::memcpy(buffer, block, n);
  std::memcpy(buffer + n, &count, sizeof count);
  host::wrmksub(3, name, static_cast<std::int32_t>(std::strlen(name)), buffer, static_cast<std::int32_t>(n + 4));
}

TEST_F(message_list_test, a_list_keeps_messages_aside_and_gives_them_back) {
  auto& m = host().area<platform::message_state>();
  void* list = nullptr;
  void* empty = nullptr;
  ASSERT_EQ(host::wrinlf(&list, -1, nullptr), ST_OK);
  ASSERT_EQ(host::wrinlf(&empty, -1, nullptr), ST_OK);
  counted("A", "LIB.MEM", 7);
  EXPECT_EQ(m.substitutions, (values{"A", "LIB.MEM", "7"}));
  ASSERT_EQ(host::wrcpl(0x21065, list), ST_OK);
  counted("B", "LIB.MEM", 12);
  ASSERT_EQ(host::wrcpl(0x21066, list), ST_OK);
  // The empty list leaves no values current and gives back no code.
  status_t code = 1;
  ASSERT_EQ(host::wrrepl(empty, &code), ST_OK);
  EXPECT_EQ(code, 0u);
  EXPECT_TRUE(m.substitutions.empty());
  // The list's last message becomes current again and is issued with its
  // values and the catalogue text of its code.
  ASSERT_EQ(host::wrrepl(list, &code), ST_OK);
  EXPECT_EQ(code, 0x21066u);
  ASSERT_EQ(host::wradle(code | 0x40000000u), ST_OK);
  ASSERT_FALSE(m.raised.empty());
  EXPECT_EQ(m.raised.back().status, 0x40021066u);
  EXPECT_EQ(m.raised.back().values, (values{"B", "LIB.MEM", "12"}));
  EXPECT_EQ(m.raised.back().text, "12 record(s) appended to LIB.MEM were rejected by integrity constraint B.");
  EXPECT_EQ(host().area<platform::log_state>().lines[0].back(), m.raised.back().text);
  // The trail takes every message of the list in order.
  const std::size_t before = m.raised.size();
  ASSERT_EQ(host::wrcatlt(list), ST_OK);
  ASSERT_EQ(m.raised.size(), before + 2);
  EXPECT_EQ(m.raised[before].values, (values{"A", "LIB.MEM", "7"}));
  EXPECT_EQ(m.raised[before].status, 0x21065u);
  EXPECT_EQ(m.raised[before + 1].status, 0x21066u);
  ASSERT_EQ(host::wrclrlf(list), ST_OK);
  ASSERT_EQ(host::wrrepl(list, &code), ST_OK);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(host::wrfrlf(list), ST_OK);
  EXPECT_EQ(host::wrfrlf(empty), ST_OK);
  EXPECT_EQ(platform::open_message_lists(host()), 0u);
}

// A handle no wrinlf gave out, or one freed already, is refused by every
// routine that takes a list.
TEST_F(message_list_test, a_freed_or_unknown_list_is_refused) {
  void* list = nullptr;
  ASSERT_EQ(host::wrinlf(&list, -1, nullptr), ST_OK);
  ASSERT_EQ(host::wrfrlf(list), ST_OK);
  int unknown = 0;
  for (void* handle : {list, static_cast<void*>(&unknown), static_cast<void*>(nullptr)}) {
    status_t code = 0;
    EXPECT_TRUE(st_failed(host::wrcpl(0x21065, handle)));
    EXPECT_TRUE(st_failed(host::wrrepl(handle, &code)));
    EXPECT_TRUE(st_failed(host::wrclrlf(handle)));
    EXPECT_TRUE(st_failed(host::wrcatlt(handle)));
    EXPECT_TRUE(st_failed(host::wrfrlf(handle)));
  }
  EXPECT_TRUE(st_failed(host::wrinlf(nullptr, -1, nullptr)));
}

}  // namespace
