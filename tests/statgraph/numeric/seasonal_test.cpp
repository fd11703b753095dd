// Seasonal decomposition engine: creation checks, the decomposition of
// series built from a known trend and seasonal pattern in every model, the
// model choice, missing values, short series, the derived series (relative
// change, Hodrick-Prescott trend and cycle, seasonal deviations) and memory
// running out.
#include "statgraph/numeric/seasonal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "host/missing.h"
#include "platform/messages.h"
#include "platform/pools.h"
#include "statgraph/numeric/hp_filter.h"
#include "statgraph/numeric/small.h"
#include "tests/support/host_fixture.h"

namespace {

using namespace statgraph;

// Stands for a missing value both in input series and in expected results; expect_series reads it
// as "this position must be missing".
const double M = missing::standard;

// wzmis reports by a nonzero return, so this turns it into a plain bool for the EXPECT macros.
bool is_missing(double v) { return wzmis(v) != 0; }

using series = std::vector<double>;

// Copies the first n values of a raw engine array into a vector so that expect_series can check
// lengths. The engine's arrays may be longer than the series (capacity 48 with n 30, for example),
// so n has to be the series length.
std::vector<double> view(const double* a, std::int32_t n) { return std::vector<double>(a, a + n); }

// Element-wise comparison; a missing expectation asks for a missing value.
void expect_series(const series& got, const series& want, double tolerance = 1e-9) {
  // ASSERT leaves just this helper, not the calling test, but that is enough to keep got[i] inside
  // its bounds when the sizes differ.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    // The missing case comes first because a tolerance comparison says nothing useful about a
    // missing value.
    if (is_missing(want[i])) {
      EXPECT_TRUE(is_missing(got[i])) << "position " << i << " holds " << got[i];
    } else {
      EXPECT_FALSE(is_missing(got[i])) << "position " << i << " is missing";
      // The tolerance is relative above 1 and absolute below: at 1e-9, a wanted 200 allows 2e-7
      // and a wanted 0.01 allows 1e-9. A tolerance of 0 asks for equal values.
      EXPECT_NEAR(got[i], want[i], tolerance * std::max(1.0, std::fabs(want[i]))) << "position " << i;
    }
  }
}

// A zero-sum seasonal pattern of season 12.
const double pattern[12] = {3, -1, 2, -4, 1, 0, -2, 5, -3, 1, -1, -1};

// Trend 10 + 0.5 t plus the pattern, with no noise: t = 13 gives 10 + 6.5 - 1 = 15.5. As the
// pattern sums to 0 over 12 values, a centred average returns the trend.
series additive_series(std::int32_t n) {
  series x(n);
  for (std::int32_t t = 0; t < n; ++t) x[t] = 10 + 0.5 * t + pattern[t % 12];
  return x;
}

// Seasonal factors averaging 1, on a rising trend.
series multiplicative_series(std::int32_t n) {
  series x(n);
  // The factors run from 0.6 to 1.5, so the values are positive and suit the multiplicative and
  // logarithmic models too. For t = 3 this is 106 * 0.6 = 63.6.
  for (std::int32_t t = 0; t < n; ++t) x[t] = (100 + 2.0 * t) * (1 + pattern[t % 12] / 10);
  return x;
}

// The centred 2 x 12 moving average, written out with its weights.
series centred_average_12(const series& x) {
  const std::int32_t n = static_cast<std::int32_t>(x.size());
  // Starting from missing leaves the first and last six positions without an average, as their
  // windows would run off the series.
  series out(n, M);
  for (std::int32_t t = 6; t + 6 < n; ++t) {
    // Positions t - 6 and t + 6 fall on the same season position, so they share one weight: 2/24 +
    // 11/12 = 1, and all twelve season positions count equally. There is no check for missing
    // input, so callers must pass complete series.
    double sum = x[t - 6] / 24 + x[t + 6] / 24;
    for (std::int32_t k = -5; k <= 5; ++k) sum += x[t + k] / 12;
    out[t] = sum;
  }
  return out;
}

// Base options for the tests: a model and no wanted outputs. Tests switch on the outputs they
// need, which also decides the stage the engine picks.
decomposition_options options(std::uint8_t mode) {
  decomposition_options o{};
  o.use = 1;
  o.mode = mode;
  // A missing lambda leaves the choice to the engine, which takes 1600 once TC or CC is wanted.
  o.lambda = M;
  return o;
}

decomposition_options all_components(std::uint8_t mode) {
  decomposition_options o = options(mode);
  // TC, CC and the deviations stay off here; tests that need them set want_tc, want_cc or
  // want_deviations on the returned copy.
  o.want_tcc = o.want_sic = o.want_sc = o.want_tcs = o.want_ic = o.want_sa = o.want_pcsa = 1;
  return o;
}

// Gives each test its own pool from the host. The engines are created in that pool, so a forgotten
// ztscdt shows up as a leftover block at the end of the test.
class seasonal_test : public host_test {
 protected:
  void SetUp() override {
    host_test::SetUp();
    pool_ = platform::create_pool(host(), nullptr, "seasonal", false);
  }
  void TearDown() override {
    // The blocks must be counted before the pool is deleted, and the pool must go before the base
    // class takes down the host it belongs to.
    EXPECT_EQ(platform::pool_blocks(pool_), 0u) << "the engine left blocks in its pool";
    platform::delete_pool(host(), pool_);
    host_test::TearDown();
  }

  // Creates an engine (asserting success) with no preallocation.
  decomposition_engine* make(const decomposition_options& o, std::int32_t season, std::int32_t strict = 0,
                             std::int32_t capacity = 0) {
    // ASSERT cannot be used in a function that returns a value, so a failed creation is reported
    // by EXPECT and null is returned. Mind the argument order: make takes season, strict,
    // capacity, while ztscdi takes capacity, strict, season.
    decomposition_engine* e = nullptr;
    EXPECT_EQ(ztscdi(pool_, capacity, strict, season, &o, &e), 0);
    return e;
  }

  host_pool* pool_ = nullptr;
};

// ---------------------------------------------------------------- creation

TEST_F(seasonal_test, creation_checks_its_arguments) {
  // One creation attempt: the season and options to pass and the return code wanted. A code below
  // 0 is a refusal and tells which argument was at fault.
  struct creation {
    const char* what;
    std::int32_t season;
    decomposition_options o;
    std::int32_t want;
  };
  // Builds a table row's options from a mode and one change, so that a refusal can be traced to
  // that change. The second parameter is auto because each lambda has its own type.
  auto with = [](std::uint8_t mode, auto change) {
    decomposition_options o = options(mode);
    change(o);
    return o;
  };
  auto none = [](decomposition_options&) {};
  const creation cases[] = {
      {"defaults", 12, decomposition_options{}, 0},
      {"negative season", -1, options(DECOMP_ADD), -2},
      {"season 1 with a model", 1, options(DECOMP_ADD), -2},
      {"season 0 with mode NONE", 0, options(DECOMP_NONE), 0},
      {"reserved option 3", 12, with(DECOMP_ADD, [](auto& o) { o.reserved_option = 3; }), -3},
      {"reserved option 2", 12, with(DECOMP_ADD, [](auto& o) { o.reserved_option = 2; }), 0},
      {"unknown mode", 12, options(5), -4},
      {"mode 0 is MULTORADD", 12, options(0), 0},
      {"NONE with TCC", 12, with(DECOMP_NONE, [](auto& o) { o.want_tcc = 1; }), -5},
      {"NONE with deviations", 12, with(DECOMP_NONE, [](auto& o) { o.want_deviations = 1; }), -5},
      {"NONE with TC", 12, with(DECOMP_NONE, [](auto& o) { o.want_tc = 1; }), 0},
      {"lambda below 0", 12, with(DECOMP_ADD, [](auto& o) { o.want_tc = 1, o.lambda = -1; }), -7},
      {"lambda above 1e6", 12, with(DECOMP_ADD, [](auto& o) { o.want_cc = 1, o.lambda = 1.0000001e6; }), -7},
      {"lambda not a number", 12,
       with(DECOMP_ADD, [](auto& o) { o.want_cc = 1, o.lambda = std::numeric_limits<double>::quiet_NaN(); }),
       -7},
      {"lambda ignored without a filter", 12, with(DECOMP_ADD, [](auto& o) { o.lambda = -1; }), 0},
      {"candidates 2, 2", 12,
       with(DECOMP_AUTOMATIC, [](auto& o) { o.candidates[0] = o.candidates[1] = 2, o.candidate_count = 2; }),
       -8},
      {"candidate 5", 12, with(DECOMP_AUTOMATIC, [](auto& o) { o.candidates[0] = 5, o.candidate_count = 1; }),
       -8},
      {"five candidates", 12,
       with(DECOMP_AUTOMATIC,
            [](auto& o) {
              // Fills the four slots with 4, 3, 2, 1, which are valid and distinct, so the count
              // of 5 is the sole reason for the refusal.
              for (int i = 0; i < 4; ++i) o.candidates[i] = static_cast<std::uint8_t>(4 - i);
              o.candidate_count = 5;
            }),
       -8},
      {"criterion 3", 12, with(DECOMP_AUTOMATIC, [](auto& o) { o.criterion = 3; }), -9},
      {"criterion 99 accepted", 12, with(DECOMP_AUTOMATIC, [](auto& o) { o.criterion = 99; }), 0},
      {"plain", 2, with(DECOMP_MULT, none), 0},
  };
  for (const creation& c : cases) {
    decomposition_engine* e = reinterpret_cast<decomposition_engine*>(&e);  // not null: must be cleared
    EXPECT_EQ(ztscdi(pool_, 20, 0, c.season, &c.o, &e), c.want) << c.what;
    // A refusal has to null the caller's pointer; otherwise the ztscdt below would be handed the
    // junk address stored above.
    if (c.want != 0) {
      EXPECT_EQ(e, nullptr) << c.what;
    }
    // Runs after refusals as well, so it also checks that deleting through a pointer to null is
    // harmless, and that a real engine's pointer is cleared.
    ztscdt(&e);
    EXPECT_EQ(e, nullptr);
  }
  decomposition_engine* e = nullptr;
  EXPECT_EQ(ztscdi(nullptr, 0, 0, 12, nullptr, &e), -99);
  EXPECT_EQ(ztscdi(pool_, 0, 0, 12, nullptr, nullptr), -99);
  ztscdt(nullptr);  // ignored
}

TEST_F(seasonal_test, creation_normalises_options_and_picks_the_stage) {
  // Pairs a set of wanted outputs with the stage expected from it. One component has its own
  // stage, 11 to 16; two different ones need the combined stage 10. TCC does not count as a second
  // one, and deviations count as SC, since they compare SIC with SC.
  struct staging {
    const char* what;
    void (*set)(decomposition_options&);
    std::uint8_t stage;
  };
  const staging cases[] = {
      {"nothing", [](decomposition_options&) {}, 16},
      {"TCC", [](decomposition_options& o) { o.want_tcc = 1; }, 11},
      {"SIC", [](decomposition_options& o) { o.want_sic = 1; }, 12},
      {"TCC and SC", [](decomposition_options& o) { o.want_tcc = o.want_sc = 1; }, 13},
      {"deviations", [](decomposition_options& o) { o.want_deviations = 1; }, 13},
      {"TCS", [](decomposition_options& o) { o.want_tcs = 1; }, 14},
      {"IC", [](decomposition_options& o) { o.want_ic = 1; }, 15},
      {"SA and PCSA", [](decomposition_options& o) { o.want_sa = o.want_pcsa = 1; }, 16},
      {"SA and deviations", [](decomposition_options& o) { o.want_sa = o.want_deviations = 1; }, 10},
      {"SIC and IC", [](decomposition_options& o) { o.want_sic = o.want_ic = 1; }, 10},
      {"TCS and PCSA", [](decomposition_options& o) { o.want_tcs = o.want_pcsa = 1; }, 10},
  };
  for (const staging& c : cases) {
    // Starts from fresh options each round, so outputs wanted by an earlier case do not add up and
    // push the stage to 10.
    decomposition_options o = options(DECOMP_ADD);
    c.set(o);
    decomposition_engine* e = make(o, 12);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stage, c.stage) << c.what;
    ztscdt(&e);
  }

  // Defaults: MULTORADD with TCC, SC, IC and SA (combined), lambda unused.
  decomposition_engine* e = make(decomposition_options{}, 12);
  EXPECT_EQ(e->mode, DECOMP_MULTORADD);
  EXPECT_EQ(e->stage, 10);
  // 99 is the value for no filter: neither TC nor CC is wanted, and so lambda stays missing
  // instead of becoming 1600.
  EXPECT_EQ(e->filter, 99);
  EXPECT_TRUE(is_missing(e->lambda));
  ztscdt(&e);

  // Candidates put in standard order; a single one becomes the mode.
  decomposition_options o = options(DECOMP_AUTOMATIC);
  // Given as 4, 1 and expected back as 1, 4. The criterion is left at 0 here and comes back as 1.
  o.candidates[0] = 4, o.candidates[1] = 1, o.candidate_count = 2;
  e = make(o, 12);
  EXPECT_EQ(e->mode, DECOMP_AUTOMATIC);
  EXPECT_EQ(e->stage, 10);
  EXPECT_EQ(e->options.candidates[0], 1);
  EXPECT_EQ(e->options.candidates[1], 4);
  EXPECT_EQ(e->options.criterion, 1);
  ztscdt(&e);
  // candidates[1] still holds 1 from above, but a count of 1 keeps it out. With one candidate
  // there is nothing to choose, so the engine stores mode 3 and a candidate count of 0.
  o.candidates[0] = 3, o.candidate_count = 1;
  e = make(o, 12);
  EXPECT_EQ(e->mode, DECOMP_LOGADD);
  EXPECT_EQ(e->options.candidate_count, 0);
  ztscdt(&e);

  // Filter selection and the default lambda.
  o = options(DECOMP_ADD);
  // Asking for both trend and cycle gives filter 20, and the missing lambda becomes 1600.
  o.want_tc = o.want_cc = 1;
  e = make(o, 12);
  EXPECT_EQ(e->filter, 20);
  EXPECT_EQ(e->lambda, 1600);
  ztscdt(&e);
}

// ---------------------------------------------------------------- decompositions

TEST_F(seasonal_test, additive_series_decomposes_back_exactly) {
  // Season 12, 36 values: a linear trend plus a zero-sum pattern.
  const series x = additive_series(36);
  decomposition_engine* e = make(all_components(DECOMP_ADD), 12);
  ASSERT_EQ(ztscdc(e, x.data(), 36), 0);
  EXPECT_EQ(e->type, DECOMP_ADD);
  // trend, tcs and ic start out missing because they need a trend-cycle, which the six values at
  // each end lack. sc repeats by season position and sa is the series less sc, so these two exist
  // at all 36 positions.
  series trend(36, M), sc(36), tcs(36, M), ic(36, M), sa(36);
  for (std::int32_t t = 0; t < 36; ++t) {
    sc[t] = pattern[t % 12];
    sa[t] = 10 + 0.5 * t;
    // The whole comma chain hangs on the if: trend and tcs get the line, then tcs gains the
    // pattern, and ic is 0. At t = 6 that makes trend 13, tcs 11 and ic 0.
    if (t >= 6 && t < 30) trend[t] = tcs[t] = 10 + 0.5 * t, tcs[t] += pattern[t % 12], ic[t] = 0;
  }
  expect_series(view(e->tcc, 36), trend);
  expect_series(view(e->sc, 36), sc);
  expect_series(view(e->tcs, 36), tcs);
  expect_series(view(e->ic, 36), ic, 1e-12);
  expect_series(view(e->sa, 36), sa);
  double sum = 0;
  // One full season of additive components must sum to 0; otherwise part of the level would sit in
  // the seasonal instead of the trend.
  for (std::int32_t j = 0; j < 12; ++j) sum += e->sc[j];
  EXPECT_NEAR(sum, 0, 1e-12);
  ztscdt(&e);
}

TEST_F(seasonal_test, every_season_length_recovers_trend_and_pattern) {
  // A linear trend plus a zero-sum pattern of season s: the centred average
  // is the trend exactly, over [s / 2, n - s / 2), odd and even s alike.
  for (std::int32_t s : {2, 3, 4, 5, 7, 12}) {
    // One value more than three full seasons, so the series ends partway through a season. For s =
    // 5 that is 16 values with a trend over [2, 14), which still leaves at least two trend values
    // for each season position.
    const std::int32_t n = 3 * s + 1;
    series x(n), trend(n, M), sc(n);
    for (std::int32_t t = 0; t < n; ++t) {
      const std::int32_t j = t % s;
      // For s = 4 the pattern is -1.5, -0.5, 0.5, 1.5.
      sc[t] = j - (s - 1) * 0.5;  // 0.5 (s - 1) - j summed over j is 0
      x[t] = 4 - 0.25 * t + sc[t];
      if (t >= s / 2 && t < n - s / 2) trend[t] = 4 - 0.25 * t;
    }
    series tcc(n), sic(n), seasonal(n);
    // Strict windows are on (the fourth argument), which costs nothing here because no value is
    // missing. sic is a required output but is not compared.
    ASSERT_EQ(ztscdas(x.data(), n, s, 1, tcc.data(), sic.data(), seasonal.data()), 0) << s;
    expect_series(tcc, trend, 1e-12);
    expect_series(seasonal, sc, 1e-12);
  }
}

// An average that overflows is no trend-cycle value.
TEST_F(seasonal_test, overflowing_averages_give_no_trend) {
  // Each value is finite, but two of them already add up to 3.4e308, beyond the largest double.
  // The answer must be -11 and missing values, not infinities.
  const series x(8, 1.7e308);
  series tcc(8);
  EXPECT_EQ(ztscdtc(x.data(), 8, 2, 0, 0, tcc.data()), -11);
  expect_series(tcc, series(8, M));
  // Every window of three overflows although the mean would fit: 1e307 + 1.7e308 + 1e307 = 1.9e308
  // is past the limit of about 1.797e308.
  const series z = {1e307, 1.7e308, 1e307, 1.7e308, 1e307};
  EXPECT_EQ(ztscdtc(z.data(), 5, 3, 0, 0, tcc.data()), -11);
  // Large values whose sums stay finite average normally.
  const series y = {8e307, 8e307, 8e307, 8e307};
  // Two neighbours add up to 1.6e308, still finite. tcc has room for 8 values and this call fills
  // 4, hence the view below.
  EXPECT_EQ(ztscdtc(y.data(), 4, 2, 0, 0, tcc.data()), 0);
  expect_series(view(tcc.data(), 4), {M, 8e307, 8e307, M});
}

TEST_F(seasonal_test, noisy_series_decomposes_within_tolerance) {
  // Ten years of monthly values with a little noise, additive and
  // multiplicative.
  const std::int32_t n = 120;
  // A fixed seed and unsigned arithmetic, which wraps by definition, give the same noise on every
  // run, so the tolerances below cannot fail at random.
  std::uint32_t state = 12345;
  series noise(n);
  for (double& v : noise) {
    state = state * 1103515245u + 12345u;
    v = ((state >> 8) % 1000) / 1000.0 - 0.5;  // in [-0.5, 0.5)
  }
  series add(n), mult(n);
  for (std::int32_t t = 0; t < n; ++t) {
    // The sine makes the trend curve, which a moving average follows closely but not exactly.
    // Together with noise of up to 0.1 either way, that is why sc is compared within 0.15.
    add[t] = 50 + 0.3 * t + 10 * std::sin(t / 20.0) + pattern[t % 12] + 0.2 * noise[t];
    mult[t] = (200 + t) * (1 + pattern[t % 12] / 10) * (1 + 0.002 * noise[t]);
  }
  decomposition_engine* e = make(all_components(DECOMP_ADD), 12, 1);
  ASSERT_EQ(ztscdc(e, add.data(), n), 0);
  for (std::int32_t t = 0; t < n; ++t) EXPECT_NEAR(e->sc[t], pattern[t % 12], 0.15) << t;
  ztscdt(&e);

  // MULTORADD finds the positive series multiplicative; its trend-cycle is
  // the centred 2 x 12 average and its factors average 1.
  e = make(all_components(DECOMP_MULTORADD), 12, 1);
  ASSERT_EQ(ztscdc(e, mult.data(), n), 0);
  EXPECT_EQ(e->type, DECOMP_MULT);
  EXPECT_EQ(e->kind, 1);
  expect_series(view(e->tcc, n), centred_average_12(mult), 1e-12);
  double mean = 0;
  // The twelve factors must average 1; otherwise the adjusted series would be shifted in level
  // against the original.
  for (std::int32_t j = 0; j < 12; ++j) mean += e->sc[j] / 12;
  EXPECT_NEAR(mean, 1, 1e-12);
  for (std::int32_t t = 0; t < n; ++t) {
    EXPECT_NEAR(e->sc[t], 1 + pattern[t % 12] / 10, 0.01) << t;
    EXPECT_NEAR(e->sa[t] / (200 + t), 1, 0.01) << t;
    // The six positions at each end have no trend-cycle, so there is no product to compare there.
    if (!is_missing(e->tcc[t])) {
      EXPECT_NEAR(e->tcs[t], e->tcc[t] * e->sc[t], 1e-9);
    }
  }
  ztscdt(&e);
}

TEST_F(seasonal_test, period_two_and_single_component_routines_agree_with_the_combined_one) {
  // x = t + (-1)^t: the centred 2 x 2 average is t exactly.
  const std::int32_t n = 10;
  series x(n);
  // The values start 6, 5, 8; the average at t = 1 is (6 + 2 * 5 + 8) / 4 = 6, which is 5 + t.
  for (std::int32_t t = 0; t < n; ++t) x[t] = 5 + t + (t % 2 == 0 ? 1 : -1);
  series tcc(n), sic(n), sc(n), tcs(n), ic(n), sa(n);
  ASSERT_EQ(ztscda(x.data(), n, 2, 0, tcc.data(), sic.data(), sc.data(), tcs.data(), ic.data(), sa.data()),
            0);
  series trend(n, M), seasonal(n), adjusted(n);
  for (std::int32_t t = 0; t < n; ++t) {
    if (t >= 1 && t < n - 1) trend[t] = 5 + t;
    seasonal[t] = t % 2 == 0 ? 1 : -1;
    adjusted[t] = 5 + t;
  }
  expect_series(tcc, trend);
  expect_series(sc, seasonal);
  expect_series(sa, adjusted);

  // The routines of one component give the combined routine's values, in
  // every model.
  using one =
      std::int32_t (*)(const double*, std::int32_t, std::int32_t, std::int32_t, double*, double*, double*);
  using all = std::int32_t (*)(const double*, std::int32_t, std::int32_t, std::int32_t, double*, double*,
                               double*, double*, double*, double*);
  struct model {
    all combined;
    // The four share a signature but not the meaning of the last three arrays: seasonal writes
    // tcc, sic, sc, while the others write tcc, sc and their own component. Swapping a function
    // between these fields would compile and compare the wrong series.
    one tcs, ic, sa, seasonal;
  };
  // One row per model: additive, multiplicative, pseudo-additive. The order within a row must
  // match the fields of model.
  const model models[] = {{ztscda, ztscdam, ztscdai, ztscdaa, ztscdas},
                          {ztscdm, ztscdmm, ztscdmi, ztscdma, ztscdms},
                          {ztscdp, ztscdpm, ztscdpi, ztscdpa, ztscdps}};
  // Positive throughout, so the same series is acceptable to all three models.
  const series y = multiplicative_series(30);
  const std::int32_t m = 30;
  for (const model& md : models) {
    // a, b, c, d, f, g receive the combined routine's tcc, sic, sc, tcs, ic, sa in that order; t2,
    // s2 and out receive the results of the single routines.
    series a(m), b(m), c(m), d(m), f(m), g(m), t2(m), s2(m), out(m);
    ASSERT_EQ(md.combined(y.data(), m, 12, 0, a.data(), b.data(), c.data(), d.data(), f.data(), g.data()), 0);
    ASSERT_EQ(md.seasonal(y.data(), m, 12, 0, t2.data(), out.data(), s2.data()), 0);
    expect_series(out, b);
    expect_series(s2, c);
    ASSERT_EQ(md.tcs(y.data(), m, 12, 0, t2.data(), s2.data(), out.data()), 0);
    expect_series(out, d);
    ASSERT_EQ(md.ic(y.data(), m, 12, 0, t2.data(), s2.data(), out.data()), 0);
    expect_series(out, f);
    ASSERT_EQ(md.sa(y.data(), m, 12, 0, t2.data(), s2.data(), out.data()), 0);
    expect_series(out, g);
    // t2 is overwritten by each call, so this compares the trend-cycle left by the last one,
    // md.sa.
    expect_series(t2, a);
  }
}

TEST_F(seasonal_test, logadd_is_the_additive_decomposition_of_the_logarithms) {
  const std::int32_t n = 48;
  const series x = multiplicative_series(n);
  series logs(n);
  for (std::int32_t t = 0; t < n; ++t) logs[t] = std::log(x[t]);
  decomposition_engine* add = make(all_components(DECOMP_ADD), 12);
  decomposition_engine* log = make(all_components(DECOMP_LOGADD), 12);
  ASSERT_EQ(ztscdc(add, logs.data(), n), 0);
  ASSERT_EQ(ztscdc(log, x.data(), n), 0);
  EXPECT_EQ(log->type, DECOMP_LOGADD);
  EXPECT_EQ(log->kind, 1);
  // Pointers to members let one loop compare the same array in both engines.
  for (double* decomposition_engine::*c :
       {&decomposition_engine::tcc, &decomposition_engine::sc, &decomposition_engine::tcs,
        &decomposition_engine::ic, &decomposition_engine::sa}) {
    series want(n);
    // Back on the series scale an additive term becomes a factor: exp(0) = 1 for a component
    // without effect. Missing values are passed on and not run through exp.
    for (std::int32_t t = 0; t < n; ++t) want[t] = is_missing((add->*c)[t]) ? M : std::exp((add->*c)[t]);
    expect_series(view(log->*c, n), want, 1e-12);
  }
  ztscdt(&add);
  ztscdt(&log);

  // A single candidate 3 behaves as LOGADD.
  decomposition_options o = all_components(DECOMP_AUTOMATIC);
  o.candidates[0] = 3, o.candidate_count = 1;
  decomposition_engine* single = make(o, 12);
  log = make(all_components(DECOMP_LOGADD), 12);
  ASSERT_EQ(ztscdc(single, x.data(), n), 0);
  ASSERT_EQ(ztscdc(log, x.data(), n), 0);
  EXPECT_EQ(single->type, DECOMP_LOGADD);
  // Tolerance 0: both engines run the same model on the same data, so even rounding must agree.
  expect_series(view(single->sa, n), view(log->sa, n), 0);
  ztscdt(&single);
  ztscdt(&log);

  // The trend-cycle alone of a LOGADD series is taken on its logarithms
  // additively: values at or below 1 (logarithms <= 0) are fine.
  series small(n);
  // The largest value is 0.97, at t = 47, so the logarithms are all negative. The bump of 0.1 once
  // a season lifts the average by about 0.1 / 12 = 0.008, which the tolerance of 0.02 below allows
  // for.
  for (std::int32_t t = 0; t < n; ++t) small[t] = 0.5 + 0.01 * t + 0.1 * (t % 12 == 0);
  o = options(DECOMP_LOGADD);
  o.want_tcc = 1;
  log = make(o, 12);
  ASSERT_EQ(log->stage, 11);
  ASSERT_EQ(ztscdc(log, small.data(), n), 0);
  for (std::int32_t t = 6; t < n - 6; ++t) EXPECT_NEAR(log->tcc[t], 0.5 + 0.01 * t, 0.02) << t;
  ztscdt(&log);
}

TEST_F(seasonal_test, logadd_trend_filter_and_change_are_on_the_series_scale) {
  // Only TC (or only PCSA) wanted: still computed from back-transformed
  // components, so they match the values of a request that also wants
  // TCC and SA.
  const std::int32_t n = 48;
  const series x = multiplicative_series(n);
  decomposition_options only = options(DECOMP_LOGADD);
  // TCC and SA are left unrequested although TC is derived from the first and PCSA from the
  // second. The engine still has to compute both and take them back from logarithms before
  // deriving anything.
  only.want_tc = only.want_pcsa = 1;
  decomposition_options also = only;
  also.want_tcc = also.want_sa = 1;
  decomposition_engine* a = make(only, 12);
  decomposition_engine* b = make(also, 12);
  ASSERT_EQ(ztscdc(a, x.data(), n), 0);
  ASSERT_EQ(ztscdc(b, x.data(), n), 0);
  expect_series(view(a->tc, n), view(b->tc, n), 1e-12);
  expect_series(view(a->pcsa, n), view(b->pcsa, n), 1e-12);
  // Independently: the centred average of the logarithms, back to the
  // series scale, filtered.
  series logs(n), work(3 * n), trend(n);
  for (std::int32_t t = 0; t < n; ++t) logs[t] = std::log(x[t]);
  // The average must be taken on the logarithms and exp applied afterwards; averaging the series
  // itself would give a different trend.
  series tcc = centred_average_12(logs);
  for (double& v : tcc)
    if (!is_missing(v)) v = std::exp(v);
  // Lambda is 1600 because both engines were given a missing one. The work array holds three
  // values per series value, and null for the cycle means it is not wanted.
  ASSERT_EQ(ztshpfm(tcc.data(), n, 1600, work.data(), trend.data(), nullptr, nullptr), 0);
  expect_series(view(a->tc, n), trend, 1e-9);
  ztscdt(&a);
  ztscdt(&b);
}

// ---------------------------------------------------------------- model choice and bounds

TEST_F(seasonal_test, multorradd_classifies_by_sign_and_size) {
  struct classification {
    const char* what;
    series x;
    std::int32_t rc;
    std::uint8_t type;
    std::uint8_t kind;
  };
  series positive = multiplicative_series(24);
  series negative = positive, zero = positive, all_missing(24, M);
  // One negative value is enough to move the series from multiplicative to additive.
  negative[20] = -1;
  zero[3] = 0;
  // Negative zero must count as a zero: taken as negative, it would turn the pseudo-additive
  // choice into additive.
  zero[21] = -0.0;
  series negative_after_zero = zero;
  // The negative value comes last, after two zeros, so a scan that stopped at the first zero would
  // pick the wrong model.
  negative_after_zero[23] = -5;
  const classification cases[] = {
      {"positive", positive, 0, DECOMP_MULT, 1},
      {"a negative value", negative, 0, DECOMP_ADD, 0},
      {"zeros", zero, 0, DECOMP_PSUEDOADD, 2},
      {"zeros then a negative value", negative_after_zero, 0, DECOMP_ADD, 0},
      {"all missing", all_missing, -10, DECOMP_MULT, 1},
  };
  // One engine serves all five series, so type and kind must be decided anew on each call and not
  // carried over.
  decomposition_engine* e = make(all_components(DECOMP_MULTORADD), 12);
  for (const classification& c : cases) {
    EXPECT_EQ(ztscdc(e, c.x.data(), 24), c.rc) << c.what;
    EXPECT_EQ(e->type, c.type) << c.what;
    EXPECT_EQ(e->kind, c.kind) << c.what;
  }
  ztscdt(&e);
}

TEST_F(seasonal_test, models_refuse_values_at_their_lower_bound) {
  // Puts one value into an otherwise valid series and names the result: 0 when the model accepts
  // it, -20 when it is at or below the model's lower bound.
  struct bound {
    std::uint8_t mode;
    double value;
    std::int32_t rc;
  };
  const bound cases[] = {
      {DECOMP_MULT, 1.110223024625157e-16, -20},
      {DECOMP_MULT, 1e-17, -20},
      {DECOMP_MULT, 1e-15, 0},
      {DECOMP_PSUEDOADD, 0, 0},
      {DECOMP_PSUEDOADD, -1, -20},
      {DECOMP_LOGADD, 0, -20},
      {DECOMP_LOGADD, -3, -20},
      {DECOMP_ADD, -1e300, 0},
      {DECOMP_ADD, -8.9e307, -20},
  };
  for (const bound& c : cases) {
    series x = multiplicative_series(24);
    x[7] = c.value;
    decomposition_engine* e = make(all_components(c.mode), 12);
    EXPECT_EQ(ztscdc(e, x.data(), 24), c.rc) << int(c.mode) << " " << c.value;
    if (c.rc == -20) {
      // A single refused value rejects the series as a whole, and the trend-cycle must come back
      // missing and not half filled.
      for (std::int32_t t = 0; t < 24; ++t) EXPECT_TRUE(is_missing(e->tcc[t]));
    }
    ztscdt(&e);
  }
}

TEST_F(seasonal_test, automatic_selection) {
  // With a negative value only the additive candidate can decompose: it
  // wins under every criterion.
  series x = additive_series(48);
  // The multiplicative, pseudo-additive and logarithmic models refuse values below 0, which leaves
  // one candidate whatever the criterion.
  x[5] = -2;
  for (std::uint8_t criterion : {1, 2, 10, 11, 12, 13}) {
    decomposition_options o = all_components(DECOMP_AUTOMATIC);
    o.criterion = criterion;
    decomposition_engine* e = make(o, 12);
    EXPECT_EQ(ztscdc(e, x.data(), 48), 0) << int(criterion);
    EXPECT_EQ(e->type, DECOMP_ADD) << int(criterion);
    EXPECT_FALSE(is_missing(e->criterion_values[0]));
    // criterion_values is indexed by mode less 1: entry 0 is additive, and entries 1 to 3 are the
    // models that could not decompose the series.
    for (int c = 1; c < 4; ++c) EXPECT_TRUE(is_missing(e->criterion_values[c])) << c;
    ztscdt(&e);
  }

  // The smallest criterion value wins; the decomposition is then that of
  // the winning model.
  const series y = multiplicative_series(48);
  decomposition_options o = all_components(DECOMP_AUTOMATIC);
  o.criterion = 12;
  decomposition_engine* e = make(o, 12);
  ASSERT_EQ(ztscdc(e, y.data(), 48), 0);
  // Repeats the engine's choice independently. The first of equal values is kept, and best + 1
  // turns the index back into a mode.
  std::int32_t best = 0;
  for (int c = 1; c < 4; ++c)
    if (e->criterion_values[c] < e->criterion_values[best]) best = c;
  EXPECT_EQ(e->type, best + 1);
  decomposition_engine* direct = make(all_components(static_cast<std::uint8_t>(best + 1)), 12);
  ASSERT_EQ(ztscdc(direct, y.data(), 48), 0);
  // Equality is asked for: after the choice, the engine's arrays must hold the winner's results,
  // not those of the candidate tried last.
  expect_series(view(e->sa, 48), view(direct->sa, 48), 0);
  ztscdt(&direct);
  ztscdt(&e);

  // Criterion 99 never finds a candidate; neither does a series no
  // candidate can decompose.
  o.criterion = 99;
  e = make(o, 12);
  EXPECT_EQ(ztscdc(e, y.data(), 48), -30);
  ztscdt(&e);
  const series nothing(48, M);
  o.criterion = 1;
  e = make(o, 12);
  EXPECT_EQ(ztscdc(e, nothing.data(), 48), -30);
  ztscdt(&e);
}

// ---------------------------------------------------------------- short series and missing values

TEST_F(seasonal_test, series_no_longer_than_the_season_is_its_own_trend) {
  // Covers a length equal to the season and one below it. In both cases the routines return 1: not
  // an error, but a sign that the series was taken as its own trend.
  for (std::int32_t n : {12, 5}) {
    const series x = multiplicative_series(n);
    for (std::uint8_t mode : {DECOMP_ADD, DECOMP_MULT, DECOMP_PSUEDOADD, DECOMP_LOGADD}) {
      decomposition_options o = all_components(mode);
      o.want_deviations = 1;
      decomposition_engine* e = make(o, 12);
      EXPECT_EQ(ztscdc(e, x.data(), n), 1) << int(mode);
      // The component without effect is a factor 1 in the multiplicative and pseudo-additive
      // models and a term 0 in the additive one.
      const double neutral = mode == DECOMP_MULT || mode == DECOMP_PSUEDOADD ? 1.0 : 0.0;
      for (std::int32_t t = 0; t < n; ++t) {
        // Not compared for equality, because LOGADD takes the value through log and exp, which may
        // change its last digits.
        EXPECT_NEAR(e->tcc[t], x[t], 1e-12 * x[t]) << int(mode);
        EXPECT_NEAR(e->sa[t], x[t], 1e-12 * x[t]) << int(mode);
        // LOGADD's seasonal is 0 on the log scale, a factor 1 back.
        EXPECT_EQ(e->sc[t], mode == DECOMP_LOGADD ? 1.0 : neutral) << int(mode);
        // With at most one value per season position there is no spread to measure.
        EXPECT_TRUE(is_missing(e->deviations[t]));
      }
      ztscdt(&e);
    }
  }
  // Season 1 (mode NONE aside) is left to the routines: the trend is the
  // series.
  const series x = additive_series(6);
  series tcc(6);
  // Seasons 1 and 0 both return 1 here, while an empty series or a negative season is a bad
  // argument, -99.
  EXPECT_EQ(ztscdtc(x.data(), 6, 1, 0, 0, tcc.data()), 1);
  expect_series(tcc, x, 0);
  EXPECT_EQ(ztscdtc(x.data(), 6, 0, 0, 0, tcc.data()), 1);
  EXPECT_EQ(ztscdtc(x.data(), 0, 2, 0, 0, tcc.data()), -99);
  EXPECT_EQ(ztscdtc(x.data(), 6, -1, 0, 0, tcc.data()), -99);
}

TEST_F(seasonal_test, strict_windows_blank_the_trend_around_a_missing_value) {
  // Season 4: the centred window of t covers t - 2 .. t + 2.
  const std::int32_t n = 20;
  series x(n);
  for (std::int32_t t = 0; t < n; ++t) x[t] = 10 + t + (t % 4) * 0.5;
  x[10] = M;
  series tcc(n);
  ASSERT_EQ(ztscdtc(x.data(), n, 4, 0, 1, tcc.data()), 0);
  for (std::int32_t t = 0; t < n; ++t) {
    // The gap at 10 lies inside the windows of 8 to 12, so these have no trend, as do the two
    // positions at each end.
    const bool expected = t >= 2 && t < n - 2 && (t < 8 || t > 12);
    EXPECT_EQ(!is_missing(tcc[t]), expected) << t;
  }
  // Without strict windows the gap is left out of the average, so only the ends stay missing.
  ASSERT_EQ(ztscdtc(x.data(), n, 4, 0, 0, tcc.data()), 0);
  for (std::int32_t t = 0; t < n; ++t) EXPECT_EQ(!is_missing(tcc[t]), t >= 2 && t < n - 2) << t;

  // Odd season 3 with missing ends: the inner values still average, and a
  // trend with values is no failure.
  const series ends = {M, 1, 2, M};
  series out(4);
  // The window at 1 holds M, 1, 2 and the one at 2 holds 1, 2, M; both average 1.5 over two
  // values. With strict windows neither is complete, no trend is left and the result is -11.
  EXPECT_EQ(ztscdtc(ends.data(), 4, 3, 0, 0, out.data()), 0);
  expect_series(out, {M, 1.5, 1.5, M});
  EXPECT_EQ(ztscdtc(ends.data(), 4, 3, 0, 1, out.data()), -11);
  expect_series(out, {M, M, M, M});

  // A season position with no value at all is left missing.
  series y = additive_series(36);
  // Removes positions 0, 12 and 24, so season position 0 has nothing to estimate from while the
  // other eleven are complete.
  for (std::int32_t t = 0; t < 36; t += 12) y[t] = M;
  series tc(36), sic(36), sc(36);
  ASSERT_EQ(ztscdas(y.data(), 36, 12, 0, tc.data(), sic.data(), sc.data()), 0);
  EXPECT_TRUE(is_missing(sc[0]) && is_missing(sc[12]) && is_missing(sc[24]));
  EXPECT_FALSE(is_missing(sc[1]));
  // No trend-cycle: the seasonal parts are missing too.
  const series sparse = {M, 1, 2, M, M, M, M};
  // Strict windows need three present values in a row and just two exist, so the call fails and
  // must also blank the seasonal output.
  EXPECT_EQ(ztscdas(sparse.data(), 7, 3, 1, tc.data(), sic.data(), sc.data()), -11);
  expect_series(view(sc.data(), 7), series(7, M));
}

// ---------------------------------------------------------------- derived series

TEST_F(seasonal_test, relative_change_of_the_adjusted_series) {
  // Additive: SA is the trend t - 10, crossing 0 at t = 10.
  const std::int32_t n = 36;
  series x(n);
  // Taking out the pattern leaves t - 10, so the change from t - 1 to t is 1 / (t - 11). The
  // divisor keeps its sign: t = 1 gives 1 / -10 = -0.1.
  for (std::int32_t t = 0; t < n; ++t) x[t] = t - 10.0 + pattern[t % 12];
  decomposition_options o = options(DECOMP_ADD);
  o.want_pcsa = 1;
  decomposition_engine* e = make(o, 12);
  ASSERT_EQ(ztscdc(e, x.data(), n), 0);
  EXPECT_TRUE(is_missing(e->pcsa[0]));
  for (std::int32_t t = 1; t < n; ++t) {
    // The value before t = 11 is 0, so there is no base for a relative change.
    if (t == 11) {
      EXPECT_TRUE(is_missing(e->pcsa[t])) << "a change from 0 is missing, not " << e->pcsa[t];
    } else {
      EXPECT_NEAR(e->pcsa[t], 1.0 / (t - 11.0), 1e-9) << t;
    }
  }
  ztscdt(&e);
}

TEST_F(seasonal_test, hodrick_prescott_of_the_trend_or_of_the_raw_series) {
  const std::int32_t n = 36;
  const series x = multiplicative_series(n);
  series work(3 * n), trend(n), cycle(n);

  // Mode NONE with TC filters the series itself.
  decomposition_options o = options(DECOMP_NONE);
  o.want_tc = o.want_cc = 1;
  o.lambda = 100;
  // Season 0 is allowed because mode NONE does not decompose. The stage is then 99 and the filter
  // reads the series directly.
  decomposition_engine* e = make(o, 0);
  ASSERT_EQ(e->stage, 99);
  ASSERT_EQ(ztscdc(e, x.data(), n), 0);
  EXPECT_EQ(e->type, DECOMP_NONE);
  ASSERT_EQ(ztshpfm(x.data(), n, 100, work.data(), trend.data(), cycle.data(), nullptr), 0);
  expect_series(view(e->tc, n), trend, 1e-12);
  expect_series(view(e->cc, n), cycle, 1e-12);
  EXPECT_EQ(e->tcc, nullptr);
  ztscdt(&e);

  // A model filters its trend-cycle (runs of present values only).
  o.mode = DECOMP_MULT;
  o.want_cc = 0;
  e = make(o, 12);
  ASSERT_EQ(ztscdc(e, x.data(), n), 0);
  EXPECT_EQ(e->cc, nullptr);
  // want_tcc is off, yet the engine holds the trend-cycle because it is the filter's input.
  ASSERT_EQ(ztshpfm(e->tcc, n, 100, work.data(), trend.data(), nullptr, nullptr), 0);
  expect_series(view(e->tc, n), trend, 1e-12);
  // The trend-cycle of season 12 starts at position 6, so the filtered trend can have no value
  // before that.
  EXPECT_TRUE(is_missing(e->tc[0]) && !is_missing(e->tc[6]));
  ztscdt(&e);
}

TEST_F(seasonal_test, seasonal_deviations) {
  // Season 2: positions 0, 2, 4 and 1, 3, 5.
  const series sic = {1, 10, 3, 10, 5, M};
  const series sc = {3, 10, 3, 10, 3, 10};
  series out(6);
  // The deviation is the root of the summed squares of SIC - SC over count - 1, for each season
  // position. It is repeated along the whole output, so position 5 gets a value although its SIC
  // is missing.
  EXPECT_EQ(ztscdmv(sic.data(), sc.data(), 6, 2, out.data()), 0);
  // Even season: (4 + 0 + 4) / 2 -> 2; odd season: two usable deviations
  // of 0 -> 0.
  expect_series(out, {2, 0, 2, 0, 2, 0});
  // Position 0 has two values: (4 + 0) / 1 = 4, root 2. Position 1 has none and stays missing, but
  // one usable position is enough for a result of 0.
  const series lonely = {1, M, 3, M, M, M};
  EXPECT_EQ(ztscdmv(lonely.data(), sc.data(), 6, 2, out.data()), 0);
  expect_series(out, {2, M, 2, M, 2, M});
  // Each season position has exactly one value, so count - 1 is 0 and nothing can be computed: the
  // result is 3.
  const series none = {1, M, M, M, M, 2};
  EXPECT_EQ(ztscdmv(none.data(), sc.data(), 6, 2, out.data()), 3);
  expect_series(out, {M, M, M, M, M, M});
  // A season as long as the series gives one value per position, and a season of 0 gives no
  // positions at all; both return 3.
  EXPECT_EQ(ztscdmv(sic.data(), sc.data(), 6, 6, out.data()), 3);
  EXPECT_EQ(ztscdmv(sic.data(), sc.data(), 6, 0, out.data()), 3);
  expect_series(out, {M, M, M, M, M, M});

  const series x = {1, -2, -1, 2, 3, M};
  // Measures the spread about 0 and not about the mean: 1, -1, 3 give (1 + 1 + 9) / 2 = 5.5, where
  // deviations from their mean of 1 would give 4.
  EXPECT_EQ(ztscdav(x.data(), 6, 2, out.data()), 0);
  expect_series(out, {std::sqrt(11.0 / 2), std::sqrt(8.0), std::sqrt(11.0 / 2), std::sqrt(8.0),
                      std::sqrt(11.0 / 2), std::sqrt(8.0)});

  // Through the engine: the deviations of SIC about SC of an exact
  // additive series are 0.
  decomposition_options o = options(DECOMP_ADD);
  o.want_deviations = 1;
  decomposition_engine* e = make(o, 12);
  const series y = additive_series(48);
  ASSERT_EQ(ztscdc(e, y.data(), 48), 0);
  for (std::int32_t t = 0; t < 48; ++t) EXPECT_NEAR(e->deviations[t], 0, 1e-12) << t;
  ztscdt(&e);
}

TEST_F(seasonal_test, clamped_quotients_become_missing) {
  // Pseudo-additive, season 4: the inner values of season 0 are 0, so its
  // factor is 0, and the first value (no trend-cycle there) cannot be
  // adjusted by dividing by it.
  const std::int32_t n = 12;
  series x = {5, 2, 3, 4, 0, 2, 3, 4, 0, 2, 3, 4};
  series tcc(n), sc(n), sa(n), sic(n), tcs(n), ic(n);
  ASSERT_EQ(ztscdpa(x.data(), n, 4, 0, tcc.data(), sc.data(), sa.data()), 0);
  EXPECT_EQ(sc[0], 0);
  EXPECT_TRUE(is_missing(sa[0])) << sa[0];
  ASSERT_EQ(ztscdp(x.data(), n, 4, 0, tcc.data(), sic.data(), sc.data(), tcs.data(), ic.data(), sa.data()),
            0);
  EXPECT_TRUE(is_missing(sa[0])) << sa[0];
  // Position 1 has no trend-cycle either, but its factor is not 0, so dividing by it works.
  EXPECT_FALSE(is_missing(sa[1]));
}

TEST_F(seasonal_test, autocorrelation_and_distance_criteria) {
  // Lag 2 of 1, 2, 3, 4: mean 2.5, v = 1.25, g = (-1.5 * 0.5 + -0.5 * 1.5) / 4.
  series x = {1, 2, 3, 4};
  EXPECT_NEAR(getcorr(x.data(), 4, 0, 2), (-1.5 / 4) / 1.25, 1e-15);
  // A lag equal to the length leaves no pairs and gives exactly 0; a longer lag is out of range
  // and gives a missing value.
  EXPECT_NEAR(getcorr(x.data(), 4, 0, 4), 0, 0);
  EXPECT_TRUE(is_missing(getcorr(x.data(), 4, 0, 5)));
  // Differenced: M, 1, 1, 1 -> variance 0, no lag-1 product: divide(0, 0).
  EXPECT_EQ(getcorr(x.data(), 4, 1, 1), 0);
  EXPECT_TRUE(is_missing(x[0]));
  series gaps = {1, M, 3, 5, M, 7};
  // mean 4, v = (1 + 9 + 25 + 49 - 256 / 4) / 4 = 5; of the five lag-1
  // pairs only (3, 5) is complete: (-1)(1) / (6 - 4).
  EXPECT_NEAR(getcorr(gaps.data(), 6, 0, 1), (-1.0 / 2) / 5, 1e-15);
  series all_missing = {M, M};
  EXPECT_TRUE(is_missing(getcorr(all_missing.data(), 2, 0, 1)));

  const series a = {1, 2, M, 4}, b = {2, 2, 3, 1}, s = {2, 0, 1, 3};
  // Position 2 is skipped because a is missing there, leaving differences 1, 0, 3. Criteria 10 and
  // 12 average their sizes and squares; 11 and 13 first divide by s, giving 0.5, 0, 1, where 0 / 0
  // at position 1 counts as 0.
  EXPECT_NEAR(getcrit(a.data(), b.data(), s.data(), 4, 10), (1 + 0 + 3) / 3.0, 1e-15);
  EXPECT_NEAR(getcrit(a.data(), b.data(), s.data(), 4, 12), (1 + 0 + 9) / 3.0, 1e-15);
  EXPECT_NEAR(getcrit(a.data(), b.data(), s.data(), 4, 11), (0.5 + 0 + 1) / 3.0, 1e-15);
  EXPECT_NEAR(getcrit(a.data(), b.data(), s.data(), 4, 13), (0.25 + 0 + 1) / 3.0, 1e-15);
  EXPECT_TRUE(is_missing(getcrit(a.data(), b.data(), s.data(), 4, 14)));
  const series big = {1e200, 1e200}, zero = {0, 0};
  // The square of 1e200 overflows, and a criterion value that is not finite must come back missing
  // so that it cannot take part in the choice.
  EXPECT_TRUE(is_missing(getcrit(big.data(), zero.data(), s.data(), 2, 12)));
  EXPECT_TRUE(is_missing(getcrit(all_missing.data(), zero.data(), s.data(), 2, 10)));
}

// ---------------------------------------------------------------- arguments and memory

TEST_F(seasonal_test, bad_arguments_and_growing_arrays) {
  decomposition_engine* e = make(all_components(DECOMP_ADD), 12, 0, 24);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->capacity, 24);
  const series x = additive_series(48);
  EXPECT_EQ(ztscdc(nullptr, x.data(), 48), -99);
  EXPECT_EQ(ztscdc(e, nullptr, 48), -99);
  EXPECT_EQ(ztscdc(e, x.data(), 0), -99);
  // The engine was created for 24 values, so this call has to enlarge its arrays before it can
  // decompose 48.
  ASSERT_EQ(ztscdc(e, x.data(), 48), 0);
  EXPECT_EQ(e->capacity, 48);
  // A shorter series keeps the arrays.
  ASSERT_EQ(ztscdc(e, x.data(), 30), 0);
  EXPECT_EQ(e->capacity, 48);
  EXPECT_EQ(e->n, 30);
  ztscdt(&e);
}

TEST_F(seasonal_test, memory_running_out) {
  auto& pools = host().area<platform::pool_state>();
  auto& messages = host().area<platform::message_state>();
  decomposition_options o = all_components(DECOMP_AUTOMATIC);
  // With all_components this asks for every output, so creation makes as many separate allocations
  // as possible and the loop below can fail each in turn.
  o.want_tc = o.want_cc = o.want_deviations = 1;
  // Creation: the engine itself, then each of its arrays.
  for (std::int64_t after = 0; after < 14; ++after) {
    const std::size_t raised = messages.raised.size();
    decomposition_engine* e = nullptr;
    // Lets that many allocations succeed and fails the next one. It is set back to -1 straight
    // after the call so that later allocations are not affected.
    pools.fail_after = after;
    const std::int32_t rc = ztscdi(pool_, 40, 0, 12, &o, &e);
    pools.fail_after = -1;
    if (rc == 0) {
      // Success after fewer than 13 allowed allocations would mean that a failed request went
      // unnoticed.
      EXPECT_GE(after, 13);
      ztscdt(&e);
      continue;
    }
    EXPECT_EQ(rc, -1) << after;
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(messages.raised.size(), raised + 1) << "one out-of-memory note";
    // Whatever was allocated before the failure, the engine included, must already have been given
    // back.
    EXPECT_EQ(platform::pool_blocks(pool_), 0u) << after;
  }

  // Growing: -1, nothing written, and the engine works once memory is back.
  decomposition_engine* e = make(o, 12, 0, 24);
  const series x = additive_series(48);
  const std::size_t raised = messages.raised.size();
  // Fails partway through growing, after three allocations have gone through, so old and new
  // arrays have to be cleaned up together.
  pools.fail_after = 3;
  EXPECT_EQ(ztscdc(e, x.data(), 48), -1);
  pools.fail_after = -1;
  // Growing reports the shortage by its return code alone, unlike creation, which also raises a
  // message.
  EXPECT_EQ(messages.raised.size(), raised);
  // A capacity of 0 records that no arrays are held, so the next call allocates them all again
  // instead of writing into released ones.
  EXPECT_EQ(e->capacity, 0);
  EXPECT_EQ(ztscdc(e, x.data(), 48), 0);
  EXPECT_GE(e->type, 1);
  EXPECT_LE(e->type, 4);
  ztscdt(&e);

  // A series too long for a pool request is refused, not truncated.
  e = make(options(DECOMP_ADD), 12);
  // At 8 bytes a value this would need about 17 GB per array. x holds just 48 values, so the
  // refusal must come before the series is read.
  EXPECT_EQ(ztscdc(e, x.data(), 0x7fffffff), -1);
  ztscdt(&e);
}

}  // namespace
