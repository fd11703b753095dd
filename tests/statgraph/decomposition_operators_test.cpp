// The decomposition operators against a classical decomposition computed
// here: the centred moving average over one season (2 x s for an even s)
// as trend-cycle, the seasonal as the mean seasonal-irregular of each
// season position made to sum to 0, and the Hodrick-Prescott trend as the
// solution of (I + lambda K'K) t = x by a dense elimination.
#include <cmath>
#include <numeric>

#include "tests/statgraph/operator_fixture.h"

namespace {

using namespace operator_fixture;
using platform::graph_argument;

// Runs graph templates through the DCOMP operators and checks trend-cycle, seasonal, irregular,
// adjusted and Hodrick-Prescott columns against the reference functions below. centred_average
// feeds additive_seasonal, and the tests derive the remaining additive components from those two;
// hodrick_prescott stands alone. Results are read as rounded listing text through expect_column or
// as stored numbers where the digits matter. A NaN marks a missing value, and messages pile up in
// the host's message area until a test clears them.
const double m = std::nan("");

// The option's value is text, such as ADD or NONE, and travels in the argument's last field.
graph_argument mode(const std::string& keyword) { return {"Mode", ARGUMENT_DYNAMIC, 0, keyword}; }

// Rows whose window runs off either end keep the initial NaN: the first and last s / 2 rows, or
// all of them when x is too short. A NaN inside a window makes that average a NaN too. s must be
// at least 1.
std::vector<double> centred_average(const std::vector<double>& x, int s) {
  std::vector<double> t(x.size(), m);
  const int n = static_cast<int>(x.size());
  const int h = s / 2;
  for (int i = h; i + h < n; ++i) {
    double sum = 0;
    // An even season has no middle row, so the window spans s + 1 rows with half weight at both
    // ends and the weights still add up to s. For quarterly at row 2: (5 + 14 + 8 + 12 + 5.5) / 4
    // = 11.125.
    if (s % 2 == 0) {
      sum = 0.5 * x[i - h] + 0.5 * x[i + h];
      for (int k = -h + 1; k < h; ++k) sum += x[i + k];
    } else {
      for (int k = -h; k <= h; ++k) sum += x[i + k];
    }
    t[i] = sum / s;
  }
  return t;
}

std::vector<double> additive_seasonal(const std::vector<double>& x, int s) {
  const std::vector<double> t = centred_average(x, s);
  // Season positions are row numbers modulo s, so row 0 is position 0. Every position needs at
  // least one row with an average, or its mean becomes 0/0 and spoils the total for all.
  std::vector<double> mean(s, 0), count(s, 0);
  for (std::size_t i = 0; i < x.size(); ++i)
    if (t[i] == t[i]) mean[i % s] += x[i] - t[i], count[i % s] += 1;
  double total = 0;
  // Turns the position's sum into its mean and adds that mean to the total in one step.
  for (int p = 0; p < s; ++p) total += (mean[p] /= count[p]);
  std::vector<double> sc(x.size());
  // Subtracting the average of the means makes one season sum to 0. For quarterly the means are
  // -0.875, 3.8125, -3.25 and 0.4375, total 0.125, so each drops by 0.03125 and position 0 becomes
  // -0.90625.
  for (std::size_t i = 0; i < x.size(); ++i) sc[i] = mean[i % s] - total / s;
  return sc;
}

std::vector<double> hodrick_prescott(const std::vector<double>& x, double lambda) {
  const std::size_t n = x.size();
  // Column n holds the right-hand side, so the elimination changes it along with the matrix.
  std::vector<std::vector<double>> a(n, std::vector<double>(n + 1, 0));
  for (std::size_t i = 0; i < n; ++i) a[i][i] = 1, a[i][n] = x[i];
  // K is the second-difference operator: row j = (1, -2, 1) at j, j+1, j+2.
  for (std::size_t j = 0; j + 2 < n; ++j) {
    // Adds lambda times the products of one row of K with itself. With fewer than three values
    // there is no such row and the trend is x.
    const double k[3] = {1, -2, 1};
    for (int p = 0; p < 3; ++p)
      for (int q = 0; q < 3; ++q) a[j + p][j + q] += lambda * k[p] * k[q];
  }
  // No row exchange is needed: for lambda of 0 or more the matrix is symmetric and positive
  // definite, so the pivots stay above 0.
  for (std::size_t c = 0; c < n; ++c)
    for (std::size_t r = c + 1; r < n; ++r) {
      // Kept in a local because the first step of the inner loop overwrites a[r][c].
      const double f = a[r][c] / a[c][c];
      for (std::size_t k = c; k <= n; ++k) a[r][k] -= f * a[c][k];
    }
  std::vector<double> t(n);
  // Solves from the last row up. The test before the decrement lets the unsigned index reach 0 and
  // stop there.
  for (std::size_t r = n; r-- > 0;) {
    double v = a[r][n];
    for (std::size_t k = r + 1; k < n; ++k) v -= a[r][k] * t[k];
    t[r] = v / a[r][r];
  }
  return t;
}

class decomposition_operator_test : public operator_test {
 protected:
  // The row count must match exactly, so a caller that expects padding has to put the missing rows
  // in want itself.
  void expect_column(const std::string& heading, const std::vector<double>& want) {
    const std::vector<double> got = numbers_of(column(heading));
    ASSERT_EQ(got.size(), want.size()) << heading;
    for (std::size_t r = 0; r < want.size(); ++r) {
      SCOPED_TRACE(heading + " row " + std::to_string(r));
      if (want[r] != want[r]) {
        EXPECT_NE(got[r], got[r]);
      } else {
        // The tolerance is relative for values above 1 and absolute below, to suit the listing's
        // rounded text.
        EXPECT_NEAR(got[r], want[r], 1e-4 * std::max(1.0, std::fabs(want[r])));
      }
    }
  }
  bool has_column(const std::string& heading) {
    const std::vector<strings> t = listing();
    return !t.empty() && std::find(t[0].begin(), t[0].end(), heading) != t[0].end();
  }
};

// Three years of four seasons, rising slowly, with position 1 the highest and position 2 the
// lowest.
const std::vector<double> quarterly = {10, 14, 8, 12, 11, 16, 9, 13, 12, 17, 10, 15};

TEST_F(decomposition_operator_test, additive_components_match_the_classical_decomposition) {
  const std::vector<double> tcc = centred_average(quarterly, 4);
  const std::vector<double> sc = additive_seasonal(quarterly, 4);
  std::vector<double> sic(quarterly.size()), sa(quarterly.size()), ic(quarterly.size());
  // The seasonal exists for all rows, so the adjusted series has no gaps, while the components
  // that need the trend-cycle are missing in the first two and last two rows. Row 0 is adjusted to
  // 10 + 0.90625 = 10.90625.
  for (std::size_t i = 0; i < quarterly.size(); ++i) {
    sic[i] = tcc[i] == tcc[i] ? quarterly[i] - tcc[i] : m;
    sa[i] = quarterly[i] - sc[i];
    ic[i] = tcc[i] == tcc[i] ? quarterly[i] - tcc[i] - sc[i] : m;
  }
  const std::vector<graph_argument> args = {Y, keyword("Seasonality", 4), mode("ADD")};
  ASSERT_EQ(run(level_of({{OPERATOR_DCOMP + 1, "TCC", "TCC", 0, args},
                          {OPERATOR_DCOMP + 2, "SIC", "SIC", 0, args},
                          {OPERATOR_DCOMP + 3, "SC", "SC", 0, args},
                          {OPERATOR_DCOMP + 5, "IC", "IC", 0, args},
                          {OPERATOR_DCOMP + 6, "SA", "SA", 0, args},
                          {OPERATOR_DCOMP, "D", "D", 0, args}}),
                {{"X", quarterly}}, {{"Y", "X"}}),
            ST_OK);
  expect_column("TCC", tcc);
  expect_column("SIC", sic);
  expect_column("SC", sc);
  expect_column("IC", ic);
  expect_column("SA", sa);
  // With these arguments the operator at the base code gives the same column as SA.
  expect_column("D", sa);
  EXPECT_TRUE(raised_messages(host(), 719).empty());
}

TEST_F(decomposition_operator_test, additive_components_of_constant_huge_tiny_and_non_finite_series) {
  struct series_case {
    const char* name;
    std::vector<double> x;
    std::vector<double> reference;  // the series the components are computed from
  };
  std::vector<double> non_finite = quarterly, as_missing = quarterly;
  non_finite[5] = HUGE_VAL, as_missing[5] = m;
  non_finite[8] = raw_nan(), as_missing[8] = m;
  const series_case cases[] = {
      {"constant", std::vector<double>(12, 5.0), std::vector<double>(12, 5.0)},
      {"values near 1e200", scaled(quarterly, 1e200), scaled(quarterly, 1e200)},
      {"values near 1e-200", scaled(quarterly, 1e-200), scaled(quarterly, 1e-200)},
      {"an infinity and a NaN are missing values", non_finite, as_missing},
  };
  for (const series_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<graph_argument> args = {Y, keyword("Seasonality", 4), mode("ADD")};
    ASSERT_EQ(run(level_of({{OPERATOR_DCOMP + 1, "TCC", "TCC", 0, args}, {OPERATOR_DCOMP + 6, "SA", "SA", 0, args}}),
                  {{"X", c.x}}, {{"Y", "X"}}),
              ST_OK);
    // The centred average of the reference, missing wherever its window
    // holds a missing value.
    std::vector<double> tcc = centred_average(c.reference, 4);
    // The tolerance has to follow the size of the data: for values near 1e200 the scale is 1e201
    // and the allowed error 1e188, while a fixed one would be meaningless at 1e-200.
    const double scale = std::fabs(c.reference[0]);
    const std::vector<double> got = stored_numbers("TCC");
    ASSERT_EQ(got.size(), tcc.size());
    for (std::size_t r = 0; r < tcc.size(); ++r) {
      if (tcc[r] != tcc[r]) {
        EXPECT_NE(got[r], got[r]) << "row " << r;
      } else {
        EXPECT_NEAR(got[r], tcc[r], 1e-13 * scale) << "row " << r;
      }
    }
    // Leaves out the case with an infinity and a NaN. Its gaps at rows 5 and 8 leave only row 2
    // with an average, so three season positions have none and the helper has no seasonal to
    // offer.
    if (c.reference == c.x) {
      const std::vector<double> sc = additive_seasonal(c.x, 4);
      std::vector<double> sa;
      for (std::size_t i = 0; i < c.x.size(); ++i) sa.push_back(c.x[i] - sc[i]);
      const std::vector<double> got_sa = stored_numbers("SA");
      ASSERT_EQ(got_sa.size(), sa.size());
      for (std::size_t r = 0; r < sa.size(); ++r) EXPECT_NEAR(got_sa[r], sa[r], 1e-13 * scale) << "row " << r;
    }
  }
  // One value is a series shorter than a season: its own trend-cycle.
  host().area<platform::message_state>().raised.clear();
  ASSERT_EQ(run(level_of({{OPERATOR_DCOMP + 1, "TCC", "TCC", 0, {Y, keyword("Seasonality", 4), mode("ADD")}}}),
                {{"X", {7.5}}}, {{"Y", "X"}}),
            ST_OK);
  expect_near(stored_numbers("TCC"), {7.5}, 0);
  EXPECT_EQ(raised_messages(host(), 719), (strings{"2010 X"}));
}

TEST_F(decomposition_operator_test, trend_and_cycle_of_the_raw_series_use_the_whole_smoothing_parameter) {
  // Mode NONE filters the raw series. The smoothing parameter's fraction
  // is dropped: 6.25 is used as 6, 1600.9 as 1600.
  const std::vector<double> x = {3, 5, 4, 8, 7, 9, 12, 10, 13, 15};
  for (const auto& [given, used] : {std::pair{6.25, 6.0}, std::pair{1600.9, 1600.0}}) {
    SCOPED_TRACE(given);
    const std::vector<double> trend = hodrick_prescott(x, used);
    std::vector<double> cycle(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) cycle[i] = x[i] - trend[i];
    // Season 1 is accepted together with mode NONE; with mode ADD it is refused, as the last test
    // shows.
    const std::vector<graph_argument> args = {Y, keyword("Seasonality", 1), keyword("Lambda", given), mode("NONE")};
    ASSERT_EQ(run(level_of({{OPERATOR_DCOMP + 7, "TC", "TC", 0, args}, {OPERATOR_DCOMP + 8, "CC", "CC", 0, args}}),
                  {{"X", x}}, {{"Y", "X"}}),
              ST_OK);
    // The stored digits tell the two parameters apart; the listing's
    // rounded ones need not.
    expect_near(stored_numbers("TC"), trend, 1e-10);
    expect_near(stored_numbers("CC"), cycle, 1e-10);
    const std::vector<double> unrounded = hodrick_prescott(x, given);
    // If dropping the fraction hardly moved the trend, the comparison above would pass either way.
    // The difference must exceed its tolerance of 1e-10 by a good margin.
    EXPECT_GT(std::fabs(unrounded[0] - trend[0]), 1e-8) << "the fixture tells the two parameters apart";
  }
}

TEST_F(decomposition_operator_test, reads_the_columns_count_or_every_source_record) {
  // A column with "___NOBS___" 8 gives 8 values; one without has all 12
  // records of the source.
  const std::vector<double> first8(quarterly.begin(), quarterly.begin() + 8);
  const std::vector<graph_argument> args = {Y, keyword("Seasonality", 4), mode("ADD")};
  ASSERT_EQ(run(level_of({{OPERATOR_DCOMP + 1, "TCC", "TCC", 0, args}}),
                {{"X", quarterly, {}, 8, {{"___NOBS___", 8}}}}, {{"Y", "X"}}),
            ST_OK);
  std::vector<double> want = centred_average(first8, 4);
  // The table still has 12 rows, so the wanted column is filled up with missing cells. Rows 6 to 9
  // would hold averages if the operator read all 12 values; with 8 it can fill only rows 2 to 5.
  want.resize(quarterly.size(), m);
  expect_column("TCC", want);

  ASSERT_EQ(run(level_of({{OPERATOR_DCOMP + 1, "TCC", "TCC", 0, args}}), {{"X", quarterly}}, {{"Y", "X"}}), ST_OK);
  expect_column("TCC", centred_average(quarterly, 4));
}

TEST_F(decomposition_operator_test, missing_values_leave_the_windows_that_hold_them_empty) {
  std::vector<double> x = quarterly;
  x[5] = m;
  std::vector<double> want = centred_average(quarterly, 4);
  // A window reaches two rows to each side, so the gap at row 5 empties rows 3 to 7. Rows 2, 8 and
  // 9 keep the averages of the complete series, because their windows do not touch it.
  for (int i = 3; i <= 7; ++i) want[static_cast<std::size_t>(i)] = m;
  ASSERT_EQ(run(level_of({{OPERATOR_DCOMP + 1, "TCC", "TCC", 0, {Y, keyword("Seasonality", 4), mode("ADD")}}}),
                {{"X", x}}, {{"Y", "X"}}),
            ST_OK);
  expect_column("TCC", want);
}

TEST_F(decomposition_operator_test, a_series_shorter_than_a_season_is_its_own_trend_cycle_with_a_note) {
  const std::vector<double> x = {4, 6, 5};
  ASSERT_EQ(run(level_of({{OPERATOR_DCOMP + 1, "TCC", "TCC", 0, {Y, keyword("Seasonality", 4), mode("ADD")}}}),
                {{"X", x}}, {{"Y", "X"}}),
            ST_OK);
  // centred_average would give only missing values for three rows and a season of four, so x
  // itself is the expected column.
  expect_column("TCC", x);
  EXPECT_EQ(raised_messages(host(), 719), (strings{"2010 X"}));
}

TEST_F(decomposition_operator_test, bad_requests_generate_no_column) {
  struct bad_case {
    const char* name;
    std::vector<graph_argument> arguments;
    std::vector<source_column> source;
    strings messages;
    // Placed last with a default so that only the smoothing case has to name another operator
    // code.
    int code = OPERATOR_DCOMP + 1;
  };
  const std::vector<source_column> numbers = {{"X", quarterly}};
  // Requests without a usable season or numeric column end silently. The others leave two
  // messages, and the comparison fixes their order as well as their text.
  const bad_case cases[] = {
      {"no season", {Y, mode("ADD")}, numbers, {}},
      {"season 0", {Y, keyword("Seasonality", 0), mode("ADD")}, numbers, {}},
      {"a missing season is no season", {Y, keyword("Seasonality", m), mode("ADD")}, numbers, {}},
      {"no column", {keyword("Seasonality", 4)}, numbers, {}},
      {"a text column", {Y, keyword("Seasonality", 4)}, {{"X", {}, {"a", "b", "c", "d", "e"}}}, {}},
      {"season 1 outside mode NONE", {Y, keyword("Seasonality", 1), mode("ADD")}, numbers, {"2001 X", "2008 X"}},
      {"smoothing out of range",
       {Y, keyword("Seasonality", 4), keyword("Lambda", -1), mode("ADD")}, numbers, {"2006 X", "2008 X"}, 72},
      {"components of mode NONE", {Y, keyword("Seasonality", 4), mode("NONE")}, numbers, {"2004 X", "2008 X"}},
      {"all values missing", {Y, keyword("Seasonality", 4), mode("ADD")}, {{"X", {m, m, m, m, m, m}}},
       {"2012 X", "2016 X"}},
  };
  for (const bad_case& c : cases) {
    SCOPED_TRACE(c.name);
    host().area<platform::message_state>().raised.clear();
    // The run returns ST_OK even when the operator refuses; the refusal shows in the absent column
    // and in the messages.
    ASSERT_EQ(run(level_of({{c.code, "TCC", "TCC", 0, c.arguments}}), c.source, {{"Y", "X"}}), ST_OK);
    EXPECT_FALSE(has_column("TCC"));
    EXPECT_EQ(raised_messages(host(), 719), c.messages);
  }
}

}  // namespace
