// Unique names in a scope (OM_UNIQUE through qisuniq).
#include "runtime/unique_names.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>

#include "host/kernel_memory.h"
#include "host/status.h"
#include "host/types.h"
#include "runtime/session.h"
#include "tests/runtime/qis_fixture.h"

namespace {

// Tests share one scope cell per fixture object. It starts null, and names recorded by one call to
// unique() decide what later calls in the same test answer.
class unique_names_test : public qis_test {
 protected:
  // A null name handle asks for the release of the scope, which must also null the cell. This runs
  // before the base fixture is torn down.
  void TearDown() override {
    qis::qisuniq(nullptr, nullptr, &scope, nullptr, 0, -1, 1);
    EXPECT_EQ(scope, nullptr);
    qis_test::TearDown();
  }
  // The unique form of name in the test's scope; "!" and the status when it fails.
  std::string unique(const char* name, std::int32_t maximum = 0, std::int32_t name_mode = -1,
                     std::int32_t unique_mode = 1) {
    qis::text_handle h = qis::qistxt(name, -1);
    status_t st = qis::qisuniq(nullptr, nullptr, &scope, &h, maximum, name_mode, unique_mode);
    // A failed call must also null the handle. If it does not, the answer is "?", which no
    // expectation here uses, so the test fails.
    if (st != ST_OK) return h == nullptr ? "!" + std::to_string(st) : "?";
    return text(h);
  }
  void* scope = nullptr;
};

TEST_F(unique_names_test, equal_names_take_counters_without_regard_to_case) {
  EXPECT_EQ(unique("Table"), "Table");
  EXPECT_EQ(unique("Table"), "Table2");
  EXPECT_EQ(unique("Table"), "Table3");
  // The counter is shared across spellings, but the answer keeps the letters of the caller.
  EXPECT_EQ(unique("TABLE"), "TABLE4");
  EXPECT_EQ(unique("Table2"), "Table22");  // a name of its own, equal to a generated one
  // Enough names to turn the scope into a tree; duplicates are still found.
  for (int i = 0; i < 40; ++i)
    EXPECT_EQ(unique(("n" + std::to_string(i) + "x").c_str()), "n" + std::to_string(i) + "x");
  // Each upper-case spelling must find the lower-case entry recorded above, so each one takes
  // counter 2.
  for (int i = 0; i < 40; ++i)
    EXPECT_EQ(unique(("N" + std::to_string(i) + "X").c_str()), "N" + std::to_string(i) + "X2");
  // This is the fifth request for the name. "Table2" above counted separately and did not advance
  // it.
  EXPECT_EQ(unique("table"), "table5");
  // Released, the same cell starts again from an empty scope.
  EXPECT_EQ(qis::qisuniq(nullptr, nullptr, &scope, nullptr, 0, -1, 1), ST_OK);
  EXPECT_EQ(scope, nullptr);
  EXPECT_EQ(unique("Table"), "Table");
}

TEST_F(unique_names_test, names_are_shortened_to_the_naming_rule_before_and_for_their_counters) {
  // Name mode 1 cuts the sixteen letters to eight and upper-cases them.
  EXPECT_EQ(unique("LongProposedName", 0, 1), "LONGPROP");
  EXPECT_EQ(unique("longproposedname", 0, 1), "LONGPRO2");
  // Uses up counters 3 to 9. The tenth request then needs two digits, so the stem drops from seven
  // letters to six.
  for (int i = 3; i <= 9; ++i) unique("LongProposedName", 0, 1);
  EXPECT_EQ(unique("LongProposedName", 0, 1), "LONGPR10");
  EXPECT_EQ(unique("a b", 0, 3, qis::UNIQUE_NORMALISE_ONLY), "a_b");
  EXPECT_EQ(unique("a_b", 0, 3), "a_b");  // the normalised name was not recorded
  EXPECT_EQ(unique("a_b", 0, 3, qis::UNIQUE_REPORT_DUPLICATE), "!" + std::to_string(ST_DUPLICATE));
}

TEST_F(unique_names_test, a_name_too_short_for_its_counter_is_refused) {
  EXPECT_EQ(unique("T", 1, 3), "T");
  // "T2" needs two characters and the maximum is 1. The refusal leaves the scope usable, as "U"
  // shows next.
  EXPECT_EQ(unique("T", 1, 3), "!" + std::to_string(ST_BAD_NAME));
  EXPECT_EQ(unique("U", 1, 3), "U");
}

TEST_F(unique_names_test, different_names_with_equal_checksums_keep_their_own_counters) {
  // Two different names whose folded checksums are equal.
  qis::session_control_block* b = qis::qistini(nullptr);
  ASSERT_NE(b, nullptr);
  // Table-driven checksum, high byte first. The generated names hold just capitals and digits, so
  // folding case would not change them.
  auto key = [&](const std::string& s) {
    std::uint32_t c = 0xFFFFFFFF;
    for (unsigned char ch : s) c = (c << 8) ^ b->crc_table[((c >> 24) ^ ch) & 0xFF];
    return c;
  };
  std::unordered_map<std::uint32_t, std::string> seen;
  std::string first, second;
  static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::uint64_t state = 1;
  // The fixed starting state draws the same names on each run. With 32-bit checksums, a collision
  // is expected after roughly a hundred thousand names.
  while (second.empty()) {
    std::string name = "N";
    for (int k = 0; k < 8; ++k) {
      state = state * 6364136223846793005u + 1442695040888963407u;
      name += letters[(state >> 33) % 36];
    }
    auto [it, inserted] = seen.emplace(key(name), name);
    // Drawing the same name twice is no collision, so the names are compared too.
    if (!inserted && it->second != name) first = it->second, second = name;
  }
  // Confirms that the library's own checksums agree with the ones computed here.
  ASSERT_EQ(qis::qistxt(first.c_str(), -1)->folded_crc, qis::qistxt(second.c_str(), -1)->folded_crc);
  EXPECT_EQ(unique(first.c_str()), first);
  EXPECT_EQ(unique(second.c_str()), second);
  // The counter belongs to the name, not the checksum: a shared one would give 3 here.
  EXPECT_EQ(unique(second.c_str()), second + "2");
  EXPECT_EQ(unique(first.c_str()), first + "2");
}

TEST_F(unique_names_test, nodes_from_a_caller_pool_stay_with_that_pool) {
  host_pool* pool = nullptr;
  ASSERT_EQ(host::wmrpc(&pool, nullptr, 0, 1024, 0), ST_OK);
  qis::text_handle h = qis::qistxt("Pooled", -1);
  EXPECT_EQ(qis::qisuniq(nullptr, pool, &scope, &h, 0, -1, 1), ST_OK);
  h = qis::qistxt("Pooled", -1);
  EXPECT_EQ(qis::qisuniq(nullptr, pool, &scope, &h, 0, -1, 1), ST_OK);
  EXPECT_EQ(text(h), "Pooled2");
  // The release names no pool although the nodes were requested with one. It has to come before
  // the pool itself goes.
  EXPECT_EQ(qis::qisuniq(nullptr, nullptr, &scope, nullptr, 0, -1, 1), ST_OK);
  EXPECT_EQ(host::wmpoolr(pool), ST_OK);  // the caller's pool takes its nodes
}

}  // namespace

namespace {

TEST_F(unique_names_test, the_counter_of_a_name_never_wraps) {
  // Request i - 1 carries the number i - 1, so the loop ends with "W65533" at i = 65534. ASSERT
  // stops at the first mismatch instead of reporting thousands.
  for (int i = 2; i < 0xFFFF; ++i) ASSERT_EQ(unique("W"), i == 2 ? "W" : "W" + std::to_string(i - 1)) << i;
  EXPECT_EQ(unique("W"), "W65534");
  EXPECT_EQ(unique("W"), "!" + std::to_string(ST_BAD_NAME));  // never a second "W2"
}

}  // namespace
