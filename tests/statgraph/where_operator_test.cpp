// WHERE hands the level's source, opened as a data set through a
// temporary library, to the internal document, which keeps the rows its
// clause (evaluated by the WHERE module) accepts; the level's table then
// has only those rows.
#include <cmath>

#include "host/data_sets.h"
#include "host/libraries.h"
#include "platform/objects/document_where.h"
#include "platform/objects/stat_summary.h"
#include "tests/runtime/qis_stand_ins.h"
#include "tests/statgraph/operator_fixture.h"

namespace {

using namespace operator_fixture;

// A NaN whose bits differ from raw_nan()'s, so write_table stores it as the host's missing value
// and the column reads back as ".".
const double m = std::nan("");

class where_operator_test : public operator_test {
 protected:
  qis_fixture::where_module where_module;
  // The WHERE module starts on the host that the base SetUp prepares, so the base goes first; if
  // the module does not start, the assertion keeps the test body from running.
  void SetUp() override {
    operator_test::SetUp();
    ASSERT_EQ(where_module.start(host()), ST_OK);
  }
  // Undoes SetUp in reverse: the module is stopped while the base fixture has not yet torn down
  // the host it was started on.
  void TearDown() override {
    where_module.stop(host());
    operator_test::TearDown();
  }
  // Runs WHERE (and the operators given) over X and NAME under the clause.
  status_t run_where(const std::string& clause, std::vector<platform::graph_operator> more = {},
                     std::vector<double> x = {1, 2, 3, 4, 5, 6}) {
    // The clause belongs to the host's document, not to the operator, so it has to be in place
    // before run() and stays there until the next call replaces it.
    platform::set_document_where(host(), clause);
    // WHERE comes first in the list and the operators given follow it, all passed to the same
    // level.
    std::vector<platform::graph_operator> operators = {{OPERATOR_WHERE, "W", "W", 0, {}}};
    operators.insert(operators.end(), more.begin(), more.end());
    strings names;
    // Names the rows by letter, 'a' for the first: six values give a to f, so the names that come
    // back tell which rows were kept. An empty x gives no names, and the table then has no rows.
    for (std::size_t i = 0; i < x.size(); ++i) names.push_back(std::string(1, static_cast<char>('a' + i)));
    return run(level_with(operators, {"NAME"}), {{"X", x}, {"NAME", {}, names, 1}}, {{"Y", "X"}});
  }
  std::size_t where_calls() {
    std::size_t n = 0;
    // rfind from position 0 can match only at the start of the text, so this counts the log
    // entries beginning with "where ".
    for (const std::string& c : platform::documents_of(host()).calls) n += c.rfind("where ", 0) == 0 ? 1 : 0;
    return n;
  }
};

TEST_F(where_operator_test, the_table_keeps_the_rows_the_clause_accepts) {
  struct where_case {
    const char* clause;
    strings x, names;
  };
  // Kept rows stay in table order, not in the order the clause names them: the second case takes a
  // through X = 1 and b and e through the list. In the third, the range admits 2, 3 and 4 with
  // both ends included, and the name test then drops c. An empty clause keeps all six rows.
  const where_case cases[] = {
      {"X > 3", {"4", "5", "6"}, {"d", "e", "f"}},
      {"NAME in ('b', 'e') or X = 1", {"1", "2", "5"}, {"a", "b", "e"}},
      {"X between 2 and 4 and NAME ne 'c'", {"2", "4"}, {"b", "d"}},
      {"", {"1", "2", "3", "4", "5", "6"}, {"a", "b", "c", "d", "e", "f"}},
  };
  for (const where_case& c : cases) {
    SCOPED_TRACE(c.clause);
    ASSERT_EQ(run_where(c.clause), ST_OK);
    EXPECT_EQ(column("X"), c.x);
    EXPECT_EQ(column("NAME"), c.names);
  }
  // Every temporary library, option list and data set went again.
  EXPECT_TRUE(platform::assigned_libraries(host()).empty());
}

// A missing value orders below every number, so "X < 2" keeps both missing rows beside the 1,
// while "is not missing" leaves only 1 and 3.
TEST_F(where_operator_test, missing_values_are_compared_as_the_clause_says) {
  ASSERT_EQ(run_where("X is not missing", {}, {1, m, 3, m}), ST_OK);
  EXPECT_EQ(column("X"), (strings{"1", "3"}));
  ASSERT_EQ(run_where("X < 2", {}, {1, m, 3, m}), ST_OK);
  EXPECT_EQ(column("X"), (strings{"1", ".", "."}));
}

TEST_F(where_operator_test, runs_once_at_the_first_row_and_never_for_an_empty_table) {
  ASSERT_EQ(run_where("X > 1"), ST_OK);
  // Six rows were read but one call is logged: the clause is applied to the whole source at once,
  // not row by row.
  EXPECT_EQ(where_calls(), 1u);
  // The log adds up over runs; without clearing it, the call of the first run would be counted in
  // the second.
  platform::documents_of(host()).calls.clear();
  ASSERT_EQ(run_where("X > 1", {}, {}), ST_OK);
  EXPECT_EQ(where_calls(), 0u);
}

TEST_F(where_operator_test, other_operators_of_the_level_keep_their_rows) {
  // LAGS has its 5 rows; the copied source columns end after the rows kept.
  ASSERT_EQ(run_where("X >= 5", {{OPERATOR_LAGS, "L", "L", 0, {Y, keyword("Max", 4)}}}), ST_OK);
  // Max 4 gives the lags 0 to 4, hence five rows. X keeps only 5 and 6, so its last three rows are
  // filled with missing values.
  EXPECT_EQ(column("L"), (strings{"0", "1", "2", "3", "4"}));
  EXPECT_EQ(column("X"), (strings{"5", "6", ".", ".", "."}));
}

TEST_F(where_operator_test, the_level_below_sees_only_the_rows_kept) {
  // X counts its values: the count goes down with the rows kept.
  platform::set_document_where(host(), "X > 3");
  // run_where is not used here, as it puts 0 in the operator's fourth field and gives X no
  // properties. This X carries ___NOBS___ 6, a count that is right only before the rows are
  // filtered.
  ASSERT_EQ(run(level_with({{OPERATOR_WHERE, "W", "W", 1, {}}, {OPERATOR_NUMERATE, "N", "N", 0, {Y}}}, {"NAME"}),
                {{"X", {1, 2, 3, 4, 5, 6}, {}, 8, {{"___NOBS___", 6}}}, {"NAME", {}, {"a", "b", "c", "d", "e", "f"}, 1}},
                {{"Y", "X"}}),
            ST_OK);
  // Numbering from the stored count of 6 would give six values; three show that the count was
  // taken from the kept rows.
  EXPECT_EQ(column("N"), (strings{"1", "2", "3"}));
  EXPECT_EQ(column("X"), (strings{"4", "5", "6"}));
  EXPECT_EQ(column("NAME"), (strings{"d", "e", "f"}));
}

// The first clause names a column the table does not have, the second lacks its right-hand side.
// Neither fails the run: the status is still ST_OK and only the empty column shows it.
TEST_F(where_operator_test, a_clause_that_cannot_be_applied_keeps_no_row) {
  for (const char* clause : {"NOPE > 1", "X >"}) {
    SCOPED_TRACE(clause);
    ASSERT_EQ(run_where(clause), ST_OK);
    EXPECT_TRUE(column("X").empty());
  }
}

TEST_F(where_operator_test, a_library_of_the_users_with_the_temporary_name_is_left_alone) {
  // The user's own __TMPLIB is elsewhere: the WHERE cannot open the
  // source, keeps no row, and the user's library is still there after.
  ASSERT_EQ(host::xhlasn2(nullptr, "__TMPLIB", "KIVEDOC ", "KIVEDOC\\Mine", 12, 36864, 0), ST_OK);
  ASSERT_EQ(run_where("X > 3"), ST_OK);
  EXPECT_TRUE(column("X").empty());
  EXPECT_EQ(platform::assigned_libraries(host()), (strings{"__TMPLIB"}));
  // Assigning again with the same path tells whether the library is unchanged: the same path
  // answers LIBRARY_ALREADY_ASSIGNED, a different one would answer LIBRARY_IN_USE.
  EXPECT_EQ(host::xhlasn2(nullptr, "__TMPLIB", "KIVEDOC ", "KIVEDOC\\Mine", 12, 36864, 0),
            host::LIBRARY_ALREADY_ASSIGNED);
  EXPECT_EQ(host::xhldas2(nullptr, "__TMPLIB"), ST_OK);
}

TEST_F(where_operator_test, member_options_and_libraries_refuse_what_they_do_not_know) {
  std::uint8_t block[652] = {};
  struct option_case {
    const char* text;
    status_t want;
  };
  // The option needs a number that is not negative and fits: the last case has eleven digits, more
  // than 32 bits can hold. An empty value and an unknown option name are refused too.
  for (const option_case& c : {option_case{"DOC_SEQNO=3", ST_OK}, option_case{"DOC_SEQNO=12", ST_OK},
                               option_case{"DOC_SEQNO=", ST_BAD_ARGUMENT},
                               option_case{"DOC_SEQNO=-1", ST_BAD_ARGUMENT},
                               option_case{"OTHER=1", ST_BAD_ARGUMENT},
                               option_case{"DOC_SEQNO=99999999999", ST_BAD_ARGUMENT}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(host::xhopt(1, c.text, block, 1), c.want);
    // All cases share one block, so it is freed after each, and the free has to succeed after a
    // refused option as well.
    EXPECT_EQ(host::xyhpfre(block, 1, 0), ST_OK);
  }
  EXPECT_EQ(host::xhlasn2(nullptr, "__TMPLIB", nullptr, "p", 1, 36864, 0), ST_BAD_ARGUMENT);
  EXPECT_EQ(host::xhlasn2(nullptr, "__\tMPLIB", "KIVEDOC ", "p", 1, 36864, 0), ST_BAD_ARGUMENT);
  EXPECT_EQ(host::xhlasn2(nullptr, "        ", "KIVEDOC ", "p", 1, 36864, 0), ST_BAD_ARGUMENT);
  EXPECT_EQ(host::xhlasn2(nullptr, "__TMPLIB", "KIVEDOC ", "p", 1, 36864, 0), ST_OK);
  // Library names compare without regard to case, so this is the library just assigned; with the
  // same path the answer differs from the one for path "q" below.
  EXPECT_EQ(host::xhlasn2(nullptr, "__tmplib", "KIVEDOC ", "p", 1, 36864, 0), host::LIBRARY_ALREADY_ASSIGNED);
  EXPECT_EQ(host::xhlasn2(nullptr, "__TMPLIB", "KIVEDOC ", "q", 1, 36864, 0), host::LIBRARY_IN_USE);
  EXPECT_EQ(host::xhldas2(nullptr, "__TMPLIB"), ST_OK);
  // The first release removed the library, so a second one finds nothing.
  EXPECT_EQ(host::xhldas2(nullptr, "__TMPLIB"), ST_NOT_FOUND);
}

}  // namespace
