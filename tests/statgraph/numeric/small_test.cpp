// The small shared routines of the numerical library.
#include "statgraph/numeric/small.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "host/missing.h"
#include "runtime/session.h"
#include "runtime/text_service.h"
#include "statgraph/numeric/beta_mle.h"
#include "statgraph/numeric/gamma.h"
#include "statgraph/numeric/normal.h"
#include "tests/runtime/qis_fixture.h"

namespace {

double from_bits(std::uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

TEST(small_routines, packed_index_maximum_and_missing_test) {
  EXPECT_EQ(statgraph::zisub(2, 1), 4);
  EXPECT_EQ(statgraph::zisub(1, 2), 4);
  EXPECT_EQ(statgraph::zisub(3, 3), 9);
  EXPECT_EQ(statgraph::zisub(0, 0), 0);
  EXPECT_EQ(statgraph::zisub(2, 0), 3);
  EXPECT_EQ(statgraph::max(-1, -5), -1);
  EXPECT_EQ(statgraph::lmax(3, 7), 7);
  EXPECT_EQ(statgraph::wzmis(missing::standard), 1);
  EXPECT_EQ(statgraph::wzmis(from_bits(0xFFFF1A0000000000ull)), 1);  // a lettered missing value
  EXPECT_EQ(statgraph::wzmis(from_bits(0xFFFF000000000001ull)), 1);  // any pattern with those bits
  EXPECT_EQ(statgraph::wzmis(0.0), 0);
  EXPECT_EQ(statgraph::wzmis(std::numeric_limits<double>::infinity()), 0);
  EXPECT_EQ(statgraph::wzmis(-std::numeric_limits<double>::infinity()), 0);
  EXPECT_EQ(statgraph::wzmis(std::numeric_limits<double>::quiet_NaN()), 0);
}

// The numerical routines are pure: called where no host is loaded they
// answer, their missing results being the ordinary missing value.
TEST(small_routines, pure_routines_answer_without_a_host) {
  host_control_block* const saved = v_global_gcb_anchor;
  v_global_gcb_anchor = nullptr;
  double psi = 0;
  EXPECT_EQ(statgraph::zdigama(-2, &psi), 1);
  const double results[] = {statgraph::missing_value(), psi, statgraph::zpgx2(-1, 2), statgraph::zprobit(2)};
  v_global_gcb_anchor = saved;
  for (double r : results) EXPECT_EQ(std::memcmp(&r, &missing::standard, sizeof r), 0);
}

class column_name_test : public qis_test {};

TEST_F(column_name_test, a_handle_becomes_a_blank_padded_column_name) {
  statgraph::column_name_record r{};
  ASSERT_EQ(statgraph::zname_col(qis::qistxt("Height", -1), qis::qisgsm(), &r), ST_OK);
  EXPECT_EQ(r.length, 6);
  EXPECT_EQ(std::string(r.characters, 32), "Height" + std::string(26, ' '));
  const std::string long_name(40, 'a');
  ASSERT_EQ(statgraph::zname_col(qis::qistxt(long_name.c_str(), -1), qis::qisgsm(), &r), ST_OK);
  EXPECT_EQ(r.length, 32);
  EXPECT_EQ(std::string(r.characters, 32), std::string(32, 'a'));
  // An empty text: whatever the host's name rule makes of 32 blanks, the
  // length counts up to its last non-blank character.
  ASSERT_EQ(statgraph::zname_col(qis::qistxt("", 0), qis::qisgsm(), &r), ST_OK);
  std::string name(r.characters, 32);
  EXPECT_EQ(r.length, name.find_last_not_of(' ') == std::string::npos ? 0 : name.find_last_not_of(' ') + 1);
}

}  // namespace
