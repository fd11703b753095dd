// The front end's lock refusal: a lock whose status word says "refused" is
// given back and the entry fails.
#include "tests/supio/records_fixture.h"

namespace {

class front_end_test : public records_test {};

// A lock whose status word says "refused", with or without the failure
// bit, fails the add with the refusal, and the lock is given back: it is
// free afterwards and the next add takes it.
TEST_F(front_end_test, a_refused_member_lock_fails_the_add_and_is_given_back) {
  ASSERT_EQ(shared()->member_lock.kind, LOCK_KIND);
  add_records(3);
  const std::uint32_t refusals[] = {0x3010u, 0x80003010u};
  for (std::uint32_t refusal : refusals) {
    const std::uint32_t before = shared()->record_count;
    shared()->member_lock.status = refusal;
    EXPECT_EQ(add(100), host::RS_LOCK_REFUSED) << std::hex << refusal;
    EXPECT_EQ(shared()->member_lock.owner, nullptr) << std::hex << refusal;
    EXPECT_EQ(shared()->record_count, before);
    shared()->member_lock.status = 0;
    ASSERT_EQ(add(4), ST_OK) << std::hex << refusal;
    ASSERT_EQ(add(5), ST_OK) << std::hex << refusal;
    EXPECT_EQ(shared()->member_lock.owner, nullptr);
    EXPECT_EQ(shared()->record_count, before + 2);
  }
}

}  // namespace
