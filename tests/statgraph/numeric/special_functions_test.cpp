// Quadrature, normal, gamma and beta special functions of the numerical
// library, checked against libm and closed forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <limits>

#include "host/missing.h"
#include "statgraph/numeric/beta.h"
#include "statgraph/numeric/gamma.h"
#include "statgraph/numeric/normal.h"
#include "statgraph/numeric/quadrature.h"
#include "tests/support/host_fixture.h"

namespace {

using namespace statgraph;

constexpr double pi = 3.141592653589793;

double relative_error(double got, double want) {
  if (want == 0) return std::fabs(got);
  return std::fabs(got - want) / std::fabs(want);
}

// ---------------------------------------------------------------- quadrature

TEST(small_special_functions, log_of_one_plus_x_on_both_sides_of_the_series_switch) {
  EXPECT_EQ(zln1px(1e-10), std::log1p(1e-10));
  for (double x : {-0.5, -0.03125, -0.01, -1e-300, 0.0, 1e-17, 0.001, 0.03125, 0.04, 1.0, 1e10}) {
    EXPECT_LE(relative_error(zln1px(x), std::log1p(x)), 1e-15) << x;
  }
}

TEST(small_special_functions, log_of_a_sum_of_exponentials_does_not_overflow) {
  EXPECT_DOUBLE_EQ(zlnSumOfExp(0, 0), std::log(2.0));
  EXPECT_EQ(zlnSumOfExp(1000, 0), 1000.0);
  EXPECT_EQ(zlnSumOfExp(-5, 1000), 1000.0);
  EXPECT_DOUBLE_EQ(zlnSumOfExp(1, 2), std::log(std::exp(1.0) + std::exp(2.0)));
  EXPECT_DOUBLE_EQ(zlnSumOfExp(800, 800), 800 + std::log(2.0));
}

int normal_density(double t, void*, double* value) {
  *value = std::exp(-t * t / 2) / std::sqrt(2 * pi);
  return 0;
}
int constant_density(double, void* context, double* value) {
  *value = *static_cast<double*>(context);
  return 0;
}
int exponential_density(double t, void*, double* value) {
  *value = std::exp(-t);
  return 0;
}
int kinked_density(double t, void*, double* value) {
  *value = std::fabs(t) * std::exp(-t * t);
  return 0;
}
int pole_at_one(double t, void*, double* value) {
  *value = std::exp(-t) / (t - 1);
  return 0;
}
int failing_integrand(double t, void*, double* value) {
  *value = 1;
  return t > 1.5 ? 1 : 0;
}

// t^(a-1) e^-t divided by e^E, raising E as the values grow: the integral is
// Gamma(a), far outside the double range for a large a.
struct scaled_gamma {
  double a;
  quadrature_request* request;
};
int scaled_gamma_density(double t, void* context, double* value) {
  auto* s = static_cast<scaled_gamma*>(context);
  const double v = (s->a - 1) * std::log(t) - t;
  if (v > s->request->running_exponent) s->request->running_exponent = static_cast<std::int32_t>(v);
  *value = std::exp(v - s->request->running_exponent);
  return 0;
}

quadrature_request basic_request(int kind, double a, double b, double centre, quadrature_integrand f,
                                 void* context) {
  quadrature_request rq{};
  rq.tolerance = 1e-10;
  rq.lower = a;
  rq.upper = b;
  rq.centre = centre;
  rq.initial_step = 1.0;
  rq.max_halvings = 30;
  rq.range_kind = kind;
  rq.integrand = f;
  rq.context = context;
  rq.log_base = 2.718281828459045;
  rq.running_exponent = -2147483647;
  rq.scaled_exponent = -2147483647;
  return rq;
}

TEST(quadrature, integrates_over_the_line_the_half_line_and_an_interval) {
  double one = 1.0, three = 3.0;
  struct {
    int kind;
    double a, b, centre;
    quadrature_integrand f;
    void* context;
    double want;
  } cases[] = {
      {1, 0, 0, 0.3, normal_density, nullptr, 1.0},
      {3, 1, 4, 2, constant_density, &one, 3.0},
      {3, -2, 5, 4.99999999999, constant_density, &three, 21.0},  // centre at b: replaced
      {2, 1, 0, 2, exponential_density, nullptr, std::exp(-1.0)},
      {2, 0, 0, -1, exponential_density, nullptr, 1.0},  // centre below a: replaced by h0
  };
  for (auto& c : cases) {
    for (int mode : {0, 1234567}) {
      quadrature_request rq = basic_request(c.kind, c.a, c.b, c.centre, c.f, c.context);
      rq.mode = mode;
      double result = -1;
      ASSERT_EQ(zhrdys(&rq, &result), 0) << c.kind << " " << c.want;
      EXPECT_LE(relative_error(result, c.want), 1e-9) << c.kind << " " << c.want;
      EXPECT_EQ(result, rq.integral);
    }
  }
}

TEST(quadrature, log_scaling_integrates_beyond_the_double_range) {
  quadrature_request rq = basic_request(2, 0, 0, 299, scaled_gamma_density, nullptr);
  scaled_gamma s{300.0, &rq};
  rq.context = &s;
  rq.log_scaling = 1;
  rq.test_mode = 1;
  rq.small_value_stop = 1;
  rq.initial_step = 1.0 / std::log(300.0);
  double result = 0;
  ASSERT_EQ(zhrdys(&rq, &result), 0);
  const double log_integral = std::log(result) + rq.running_exponent;
  EXPECT_GT(rq.running_exponent, 700);
  EXPECT_LE(relative_error(log_integral, std::lgamma(300.0)), 1e-12);
}

TEST(quadrature, failures_answer_one) {
  // The integrand fails.
  quadrature_request rq = basic_request(1, 0, 0, 0, failing_integrand, nullptr);
  double result = 42;
  EXPECT_EQ(zhrdys(&rq, &result), 1);
  EXPECT_EQ(result, 42);
  // A walk that reaches the end of the range in floating point while the
  // integrand is still significant there answers the end status.
  rq = basic_request(2, 1, 0, 2, pole_at_one, nullptr);
  rq.end_status = 1;
  EXPECT_EQ(zhrdys(&rq, &result), 1);
  // No halving allowed.
  rq = basic_request(1, 0, 0, 0, normal_density, nullptr);
  rq.max_halvings = 0;
  EXPECT_EQ(zhrdys(&rq, &result), 1);
  // A tolerance that can never be met stops at the point limit, even with
  // an unbounded number of halvings.
  rq = basic_request(1, 0, 0, 0, normal_density, nullptr);
  rq.tolerance = 0;
  rq.max_halvings = 2147483647;
  EXPECT_EQ(zhrdys(&rq, &result), 1);
  rq = basic_request(1, 0, 0, 0.3, kinked_density, nullptr);
  rq.tolerance = 1e-300;
  rq.max_halvings = 2147483647;
  EXPECT_EQ(zhrdys(&rq, &result), 1);
  EXPECT_LT(rq.halvings, 20);
}

// -------------------------------------------------------------------- normal

TEST(normal_functions, error_function_and_complement_match_libm) {
  for (double x = -30; x <= 30; x += 0.0625) {
    for (double y : {x, x + 0.0123}) {
      EXPECT_LE(std::fabs(zferf(y) - std::erf(y)), 4e-16) << y;
      if (std::erfc(y) > 1e-300) {
        EXPECT_LE(relative_error(zferfc(y), std::erfc(y)), 1e-15 * (1 + y * y)) << y;
      }
    }
  }
  for (double y : {0.46875, -0.46875, 4.0, -4.0, 1e-17, 0.0, 26.6, 27.0, 1003.8, 1e300}) {
    EXPECT_LE(std::fabs(zferf(y) - std::erf(y)), 4e-16) << y;
    EXPECT_LE(std::fabs(zferfc(y) - std::erfc(y)), 1e-13 * std::erfc(y) + 1e-300) << y;
  }
  EXPECT_EQ(zferfc(-1.5), 2.0 - zferfc(1.5));
  double r = 0;
  calerf(0.25, &r, 0);
  EXPECT_EQ(r, zferf(0.25));
  calerf(-0.25, &r, 1);
  EXPECT_EQ(r, 1 - zferf(-0.25));
}

TEST(normal_functions, distribution_function_and_its_logarithms) {
  EXPECT_EQ(zprbnrm(0), 0.5);
  EXPECT_EQ(zprbnrm(-40), 0.0);
  EXPECT_EQ(zprbnrm(40), 1.0);
  for (double x : {-37.0, -30.0, -10.0, -5.001, -5.0, -4.999, -1.0, -0.1, 0.0, 0.3, 2.0, 4.999, 5.0, 5.001,
                   9.0, 20.0, 37.0}) {
    const double cdf = std::erfc(-x / std::sqrt(2.0)) / 2, survival = std::erfc(x / std::sqrt(2.0)) / 2;
    EXPECT_LE(relative_error(zprbnrm(x), cdf), 1e-15 * (1 + x * x)) << x;
    double lc = 0, ls = 0, ld = 0;
    ASSERT_EQ(zlognrm(x, &lc, &ls, &ld), 0) << x;
    EXPECT_NEAR(lc, std::log(cdf), 1e-13 * (1 + std::fabs(std::log(cdf)))) << x;
    EXPECT_NEAR(ls, std::log(survival), 1e-13 * (1 + std::fabs(std::log(survival)))) << x;
    EXPECT_NEAR(ld, -x * x / 2 - std::log(std::sqrt(2 * pi)), 1e-13 * (1 + x * x)) << x;
    double ratio = 0;
    if (x >= -30) {
      ASSERT_EQ(zmillsr(x, &ratio), 0) << x;
      EXPECT_LE(relative_error(ratio, survival / std::exp(ld)), 1e-12) << x;
    }
  }
  double ratio = 0;
  EXPECT_EQ(zcnfmill(1e6, &ratio), 0);
  EXPECT_LE(relative_error(ratio, 1e-6), 1e-11);
  EXPECT_EQ(zcnfmill(0.5, &ratio), 1);  // far below its range the fraction does not settle
}

TEST(normal_functions, quantile_inverts_the_distribution_function) {
  EXPECT_EQ(zprobit(0), -std::sqrt(1416.792837));
  EXPECT_EQ(zprobit(1), 7.941345326170997);
  EXPECT_NEAR(zprobit(0.5), 0.0, 1e-15);
  EXPECT_NEAR(zprobit(0.975), 1.959963984540054, 1e-14);
  EXPECT_NEAR(zprobit(0.05), -1.6448536269514722, 1e-14);
  for (double p : {1e-16, 1e-12, 1e-5, 0.0099, 0.01, 0.0101, 0.2, 0.4999}) {
    const double z = zprobit(p);
    EXPECT_LE(relative_error(zprbnrm(z), p), 1e-12) << p;
    EXPECT_NEAR(zprobit(1 - p), -z,
                1e-15 * std::fabs(z) + std::fabs(zprobit(1 - p) - zprobit(1 - (1 - p)) + z) + 2e-8)
        << p;
  }
  for (double p : {1e-17, 1e-100, 1e-300, 2.3e-306}) {
    const double z = zprobit(p);
    EXPECT_EQ(z, szprobit(p));
    double lc = 0, ls = 0, ld = 0;
    ASSERT_EQ(zlognrm(z, &lc, &ls, &ld), 0);
    EXPECT_LE(relative_error(lc, std::log(p)), 1e-12) << p;
  }
}

// Reference values: mpmath, 50 digits, at the double inputs shown. Far tails
// of erfc and Phi, down into the subnormal numbers (where a result can only be
// as close as one unit of the smallest subnormal), and quantiles next to 1/2
// and far in the tail.
TEST(normal_functions, tails_and_quantiles_against_high_precision_references) {
  auto close = [](double got, double want, double tolerance) {
    return std::fabs(got - want) <=
           std::max(tolerance * std::fabs(want), std::numeric_limits<double>::denorm_min());
  };
  struct reference {
    double x, want;
  };
  const reference erfc_table[] = {
      {4.5, 1.9661604415428875e-10},   {10, 2.0884875837625448e-45},
      {21.3, 2.4406452134964050e-199}, {24, 1.6489825831519335e-252},
      {26.5, 2.2109076642637343e-307}, {26.7, 5.2531104135944542e-312},
      {27.2, 1.0189049142703155e-323}, {27.5, 0.0},
  };
  for (const reference& r : erfc_table) {
    EXPECT_PRED3(close, zferfc(r.x), r.want, 1e-15) << r.x;
    EXPECT_PRED3(close, zferfc(-r.x), 2.0 - r.want, 1e-16) << r.x;
  }
  const reference phi_table[] = {
      {-5.7, 5.9903714010635282e-9},    {-12.345, 2.5917120678961970e-35}, {-23.5, 2.0393675632499762e-122},
      {-24, 1.3903921185497031e-127},   {-30, 4.9067139271481871e-198},    {-35, 1.1249107064724062e-268},
      {-37.5, 4.6053530095819548e-308}, {-38, 2.8854283600687843e-316},
  };
  for (const reference& r : phi_table) EXPECT_PRED3(close, zprbnrm(r.x), r.want, 1e-15) << r.x;
  const reference quantile_table[] = {
      {0.500001, 2.5066282747057052e-6},
      {0.500000000001, 2.5065728237018605e-12},
      {0.499999999999, -2.5065728237018605e-12},
      {0.4999, -0.00025066283008800749},
      {0.24, -0.70630256284008748},
      // Both sides of the edges of the central rational, |p - 1/2| = 0.425.
      {0.075, -1.4395314709384559},
      {0.07500000000000001, -1.4395314709384558},
      {0.0749, -1.4402382675279637},
      {0.3, -0.52440051270804082},
      {0.8, 0.84162123357291436},
      {0.925, 1.4395314709384562},
      {0.9251, 1.4402382675279639},
      {0.9999999, 5.1993375822906611},
      {1e-16, -8.2220822161304356},
      {9e-17, -8.2347054213218170},
      {1e-17, -8.4937932241095981},
      {1e-100, -21.273453560965324},
      {1e-300, -37.047096299361199},
      {1e-310, -37.663060331949524},
  };
  for (const reference& r : quantile_table) EXPECT_PRED3(close, zprobit(r.x), r.want, 1e-15) << r.x;
}

TEST(normal_functions, inverse_gaussian_distribution_function) {
  EXPECT_EQ(zprbigs(0, 2), 0.0);
  for (double lambda : {0.5, 2.0, 20.0, 60.0}) {
    for (double x : {0.2, 0.7, 1.0, 1.6, 4.0}) {
      const double s = std::sqrt(x), l = std::sqrt(lambda);
      const double want = std::erfc(-(s - 1 / s) * l / std::sqrt(2.0)) / 2 +
                          std::exp(2 * lambda) * std::erfc((s + 1 / s) * l / std::sqrt(2.0)) / 2;
      EXPECT_LE(relative_error(zprbigs(x, lambda), want), 1e-12) << x << " " << lambda;
    }
  }
  EXPECT_LE(zprbigs(0.5, 800), 1e-30);  // e^(2 lambda) alone would overflow
}

// F of a mixture of normals, by libm.
double mixture_cdf(const double* w, const double* m, const double* s, int k, double x) {
  double f = 0;
  for (int j = 0; j < k; ++j) f += w[j] * std::erfc(-(x - m[j]) / s[j] / std::sqrt(2.0)) / 2;
  return f;
}

TEST(normal_mixture, distribution_density_and_quantile) {
  double w[3] = {0.3, 0.5, 0.2}, m[3] = {5, -1, 1.5}, s[3] = {1, 2, 0.5};
  normal_mixture_request rq{};
  rq.k = 3;
  rq.weights = w;
  rq.means = m;
  rq.deviations = s;
  for (double x : {-12.0, -1.0, 0.7, 3.0, 9.0, 14.0}) {
    rq.x = x;
    ASSERT_EQ(zmxnorm(&rq), 0) << x;
    EXPECT_NEAR(rq.log_cdf, std::log(mixture_cdf(w, m, s, 3, x)), 1e-12) << x;
    double survival = 0;
    for (int j = 0; j < 3; ++j) survival += w[j] * std::erfc((x - m[j]) / s[j] / std::sqrt(2.0)) / 2;
    EXPECT_NEAR(rq.log_survival, std::log(survival), 1e-12) << x;
    double f = 0;
    for (int j = 0; j < 3; ++j)
      f += w[j] * std::exp(-std::pow((x - m[j]) / s[j], 2) / 2) / (s[j] * std::sqrt(2 * pi));
    EXPECT_NEAR(rq.log_density, std::log(f), 1e-12) << x;
  }
  // Quantiles in the lower tail (F at the lowest mean is about 0.25), between
  // means and in the upper tail (F at the highest mean is about 0.85).
  for (double p : {1e-6, 0.01, 0.2, 0.5, 0.75, 0.95, 0.999999}) {
    normal_mixture_request q{};
    double qw[3] = {0.3, 0.5, 0.2}, qm[3] = {5, -1, 1.5}, qs[3] = {1, 2, 0.5};
    q.k = 3;
    q.weights = qw;
    q.means = qm;
    q.deviations = qs;
    q.flags = 2;
    q.p = p;
    ASSERT_EQ(zmxnorm(&q), 0) << p;
    EXPECT_NEAR(std::log(mixture_cdf(qw, qm, qs, 3, q.x)), std::log(p), 2e-5) << p;
    EXPECT_TRUE(qm[0] < qm[1] && qm[1] < qm[2]);
    EXPECT_EQ(qw[0], 0.5);  // weights and deviations move with their means
    EXPECT_EQ(qs[2], 1.0);
    EXPECT_EQ(q.phase, p < 0.25 ? 1 : p > 0.85 ? 3 : 2) << p;
  }
  // One component: the normal quantile itself.
  double one = 1, mean = 2, sd = 3;
  normal_mixture_request single{};
  single.k = 1;
  single.weights = &one;
  single.means = &mean;
  single.deviations = &sd;
  single.flags = 2;
  single.p = 0.3;
  ASSERT_EQ(zmxnorm(&single), 0);
  EXPECT_NEAR(single.x, 2 + 3 * zprobit(0.3), 1e-5);
}

TEST(normal_mixture, component_validation_codes) {
  struct {
    double w[2], s[2];
    std::int32_t code;
  } cases[] = {
      {{0.5, 0.49}, {1, 1}, 20},  // weights sum to 0.99
      {{0.6, 0.6}, {1, 1}, 20},   // running sum above 1
      {{0.5, 0.0}, {1, 1}, 3},    // weight 1 not positive
      {{1.5, -0.5}, {1, 1}, 2},   // weight 0 above 1
      {{0.5, 0.5}, {1, -1}, 5},   // deviation 1 negative
      {{0.5, 0.5}, {1, 0}, 0},    // a zero deviation is allowed
  };
  for (auto& c : cases) {
    double m[2] = {0, 1};
    normal_mixture_request rq{};
    rq.k = 2;
    rq.weights = c.w;
    rq.means = m;
    rq.deviations = c.s;
    EXPECT_EQ(zmxnorm(&rq), c.code) << c.w[0] << " " << c.w[1] << " " << c.s[1];
    EXPECT_EQ(rq.state & 1u, c.code == 0 ? 1u : 0u);
  }
  double w = 1, m = 0, s = 1;
  normal_mixture_request rq{};
  rq.k = 1;
  rq.weights = &w;
  rq.means = &m;
  rq.deviations = &s;
  EXPECT_EQ(zmxnorm(&rq), 0);
  EXPECT_NEAR(rq.log_cdf, std::log(0.5), 1e-15);
  rq.k = 0;
  rq.state = 0;
  EXPECT_EQ(zmxnorm(&rq), 1);
  rq.k = 1;
  rq.flags = 2;
  for (double p : {0.0, 1.0, -0.5, std::numeric_limits<double>::quiet_NaN()}) {
    rq.p = p;
    EXPECT_EQ(zmxnorm(&rq), 1) << p;
  }
}

// --------------------------------------------------------------------- gamma

TEST(gamma_functions, log_gamma_matches_libm) {
  EXPECT_EQ(zlgamma(1), 0.0);
  EXPECT_EQ(zlgamma(2), 0.0);
  EXPECT_NEAR(zlgamma(0.5), std::log(std::sqrt(pi)), 1e-15);
  EXPECT_EQ(zlgamma(0), -99.0);
  EXPECT_EQ(zlgamma(-2.5), -99.0);
  EXPECT_EQ(zlgamma(std::numeric_limits<double>::quiet_NaN()), -99.0);
  for (double x :
       {1e-8, 0.01, 0.3, 0.999, 1.2, 1.5, 1.7, 2.5, 3.3, 7.5, 14.99, 15.0, 15.01, 40.0, 171.5, 1e5, 1e15}) {
    EXPECT_NEAR(zlgamma(x), std::lgamma(x), 1e-14 * (1 + std::fabs(std::lgamma(x)))) << x;
  }
  EXPECT_NEAR(zlgbern(20), std::lgamma(20.0) - (19.5 * std::log(20.0) - 20 + 0.9189385332046728), 1e-15);
}

// Q(a, x) for integer a: e^-x times the first a terms of the exponential series.
double integer_q(int a, double x) {
  double term = 1, sum = 1;
  for (int k = 1; k < a; ++k) sum += term *= x / k;
  return std::exp(-x) * sum;
}

// Reference values: mpmath, 50 digits, at the double inputs shown. Just
// below 1 the shift to x + 1 once rounded x away.
TEST(gamma_functions, log_gamma_next_to_one_against_high_precision_references) {
  const std::pair<double, double> table[] = {
      {0.999999, 5.7721648738556524e-7},
      {0.999999999999, 5.7720289589896659e-13},
      {0.7, 0.26086724653166657},
      {0.3, 1.0957979948180756},
      {1.000000000001, -5.7726697970945635e-13},
  };
  for (auto [x, want] : table) EXPECT_LE(relative_error(zlgamma(x), want), 1e-15) << x;
}

TEST(gamma_functions, incomplete_gamma_on_every_branch) {
  struct {
    double x, a, q;
  } cases[] = {
      {0.5, 1, std::exp(-0.5)},    {3, 1, std::exp(-3.0)},          {0.1, 0.5, std::erfc(std::sqrt(0.1))},
      {4, 0.5, std::erfc(2.0)},    {2, 5, integer_q(5, 2)},         {9, 5, integer_q(5, 9)},
      {30, 25, integer_q(25, 30)}, {20, 25, integer_q(25, 20)},     {0.7, 1e-3, 0},
      {60, 3, integer_q(3, 60)},   {100, 100, integer_q(100, 100)}, {500, 3, integer_q(3, 500)},
  };
  for (auto& c : cases) {
    double p = 0, q = 0, d = 0;
    ASSERT_EQ(zigamma(c.x, c.a, &p, &q, &d), 0) << c.x << " " << c.a;
    const double density = std::exp((c.a - 1) * std::log(c.x) - c.x - std::lgamma(c.a));
    EXPECT_LE(relative_error(d, density), 1e-12) << c.x << " " << c.a;
    if (c.a == 1e-3) {
      EXPECT_GT(p, 0.99);
      EXPECT_NEAR(p + q, 1.0, 1e-15);
      continue;
    }
    EXPECT_LE(relative_error(q, c.q), 1e-12) << c.x << " " << c.a;
    EXPECT_NEAR(p, 1 - c.q, 1e-14) << c.x << " " << c.a;
  }
  double p = 0, q = 0, d = 0;
  ASSERT_EQ(zigamma(0, 1, &p, &q, &d), 0);
  EXPECT_EQ(p, 0.0);
  EXPECT_EQ(d, 1.0);
  ASSERT_EQ(zigamma(0, 3, &p, &q, &d), 0);
  EXPECT_EQ(d, 0.0);
  ASSERT_EQ(zigamma(2, 0, &p, &q, &d), 0);
  EXPECT_EQ(p, 1.0);
  EXPECT_EQ(q, 0.0);
  for (auto [x, a] : {std::pair{-1.0, 2.0}, {1.0, -2.0}, {std::numeric_limits<double>::quiet_NaN(), 1.0}}) {
    EXPECT_EQ(zigamma(x, a, &p, &q, &d), 1);
    EXPECT_EQ(p, -2.0);
    EXPECT_EQ(q, -2.0);
    EXPECT_EQ(d, 0.0);
  }
}

TEST(gamma_functions, huge_shapes_near_the_mean_agree_with_wilson_hilferty_and_use_fractions_beyond) {
  const double a = 2e9;
  double p = 0, q = 0, d = 0;
  ASSERT_EQ(zigamma(a, a, &p, &q, &d), 0);
  // The uniform expansion is exact where Wilson-Hilferty is only close.
  double wq = 0;
  const double wp = wilhil(a, a, &wq);
  EXPECT_NEAR(q, wq, 1e-12);
  EXPECT_NEAR(p, 0.50000297354019360, 1e-16);                     // mpmath, 50 digits
  EXPECT_NEAR(wp, 0.5 + 1 / (3 * std::sqrt(2 * pi * a)), 1e-12);  // P(a, a) to first order
  EXPECT_NEAR(d, 1 / std::sqrt(2 * pi * a), 1e-12);
  ASSERT_EQ(zigamma(0.5 * a, a, &p, &q, &d), 0);
  EXPECT_EQ(p, 0.0);
  EXPECT_EQ(q, 1.0);
  ASSERT_EQ(zigamma(1.5 * a, a, &p, &q, &d), 0);
  EXPECT_EQ(q, 0.0);
  EXPECT_EQ(p, 1.0);
  // Moderate shapes: the approximation is close to the exact value.
  wilhil(50, 55, &wq);
  EXPECT_NEAR(wq, integer_q(50, 55), 5e-5);
  EXPECT_EQ(wilhil(1, 2000, &wq), 1.0);
  EXPECT_EQ(wq, 0.0);
}

// Reference values: mpmath, 50 digits, at the double inputs shown. Large
// shapes a few standard deviations from the mean (once refused by a series
// cap, or taken from Wilson-Hilferty), and densities whose logarithm once lost
// a times the rounding of ln(x/a).
TEST(gamma_functions, incomplete_gamma_against_high_precision_references) {
  struct reference {
    double x, a, p, q, density, tolerance;
  };
  const reference table[] = {
      {99683.77, 1e5, 0.15865313673742569, 0.84134686326257431, 0.00076678932054483047, 1e-14},
      {999000, 1e6, 0.15865521357430365, 0.84134478642569635, 0.00024213213250636925, 1e-14},
      {9990000, 1e7, 0.00078015321525204870, 0.99921984678474795, 8.4805384897692740e-7, 1e-14},
      {1.0006e8, 1e8, 0.99999999900630152, 9.9369848273425536e-10, 6.1160975896564396e-13, 1e-13},
      {2e9, 2e9, 0.50000297354019360, 0.49999702645980640, 8.9206205803921630e-6, 1e-14},
      {70, 100, 0.00043037259497989086, 0.99956962740502011, 0.00019682876770053730, 1e-14},
      {161, 100, 0.99999990260837421, 9.7391625785895156e-8, 3.8401349447294530e-8, 1e-13},
      {1e-5, 20, 4.1102784776168768e-119, 1.0, 8.2205530406829066e-113, 1e-13},
  };
  for (const reference& r : table) {
    SCOPED_TRACE(testing::Message() << "x " << r.x << " a " << r.a);
    double p = 0, q = 0, d = 0;
    ASSERT_EQ(zigamma(r.x, r.a, &p, &q, &d), 0);
    EXPECT_LE(relative_error(p, r.p), r.tolerance) << p;
    EXPECT_LE(relative_error(q, r.q), r.tolerance) << q;
    EXPECT_LE(relative_error(d, r.density), r.tolerance) << d;
  }
  // The chi-square tail of about 2e5 degrees of freedom and more near the centre.
  EXPECT_LE(relative_error(zpgx2(199400, 200000), 0.82858268548549708), 1e-14);
  EXPECT_LE(relative_error(zpgx2(1998000, 2000000), 0.84134478642569635), 1e-14);
}

// Tails between the smallest normal double and 1e-100: their logarithm, up
// to about -700, must keep its last digits (one rounding of it is 6e-14 of
// the result). Shapes from 0.5 to 3e5, both sides of the mean.
TEST(gamma_functions, far_tails_against_high_precision_references) {
  struct reference {
    double x, a, p, q, density;
  };
  const reference table[] = {
#include "tests/statgraph/numeric/far_tail_gamma_references.inc"
  };
  for (const reference& r : table) {
    SCOPED_TRACE(testing::Message() << "x " << r.x << " a " << r.a);
    double p = 0, q = 0, d = 0;
    ASSERT_EQ(zigamma(r.x, r.a, &p, &q, &d), 0);
    EXPECT_LE(relative_error(p, r.p), 1e-14) << p;
    EXPECT_LE(relative_error(q, r.q), 1e-14) << q;
    if (r.density >= std::numeric_limits<double>::min()) {
      EXPECT_LE(relative_error(d, r.density), 1e-14) << d;
    }
  }
}

// At the bottom of the double range: P(1/2, x) = erf(sqrt x) and the
// density x^(-1/2) e^-x/sqrt(pi) (once an overflow of 1/x gave infinity);
// a huge shape far above x has P = 0 (once refused).
TEST(gamma_functions, points_at_the_bottom_of_the_double_range) {
  for (double x : {1e-300, 1e-310, 4.9406564584124654e-324}) {
    SCOPED_TRACE(testing::Message() << "x " << x);
    double p = 0, q = 0, d = 0;
    ASSERT_EQ(zigamma(x, 0.5, &p, &q, &d), 0);
    EXPECT_LE(relative_error(p, 2.0 / std::sqrt(pi) * std::sqrt(x)), 1e-14) << p;
    EXPECT_EQ(q, 1.0);
    EXPECT_LE(relative_error(d, 1.0 / (std::sqrt(pi) * std::sqrt(x))), 1e-14) << d;
  }
  for (double a : {1e5, 1e10}) {
    double p = -1, q = -1, d = -1;
    ASSERT_EQ(zigamma(1e-300, a, &p, &q, &d), 0) << a;
    EXPECT_EQ(p, 0.0);
    EXPECT_EQ(q, 1.0);
    EXPECT_EQ(d, 0.0);
  }
}

gamma_log_request gamma_request(std::int32_t flags, double x, double a) {
  gamma_log_request rq{};
  rq.flags = flags;
  rq.x = x;
  rq.a = a;
  rq.tolerance = 1e-14;
  return rq;
}

TEST(gamma_functions, log_scale_front_end_keeps_far_tails) {
  // Against zigamma where the tails are in range.
  for (auto [x, a] : {std::pair{0.5, 0.3}, {2.0, 5.0}, {9.0, 5.0}, {120.0, 100.0}, {3.0, 1e-3}}) {
    gamma_log_request rq = gamma_request(3, x, a);
    ASSERT_EQ(zloggam(&rq), 0) << x << " " << a;
    double p = 0, q = 0, d = 0;
    ASSERT_EQ(zigamma(x, a, &p, &q, &d), 0);
    EXPECT_NEAR(rq.log_p, std::log(p), 1e-12 * (1 + std::fabs(std::log(p)))) << x << " " << a;
    EXPECT_NEAR(rq.log_q, std::log(q), 1e-12 * (1 + std::fabs(std::log(q)))) << x << " " << a;
    EXPECT_NEAR(rq.log_density, std::log(d), 1e-12 * (1 + std::fabs(std::log(d)))) << x << " " << a;
  }
  // Far upper tails: Q(2, x) = e^-x (1 + x); Q(1/2, y^2) = erfc(y).
  gamma_log_request rq = gamma_request(1, 1000, 2);
  ASSERT_EQ(zloggam(&rq), 0);
  EXPECT_NEAR(rq.log_q, -1000 + std::log(1001.0), 1e-12);
  EXPECT_EQ(rq.log_p, 0.0);
  const double y = std::sqrt(2000.0);
  rq = gamma_request(1, 2000, 0.5);
  ASSERT_EQ(zloggam(&rq), 0);
  const double log_erfc =
      -y * y - std::log(y * std::sqrt(pi)) + std::log1p(-1 / (2 * y * y) + 3 / (4 * y * y * y * y));
  EXPECT_NEAR(rq.log_q, log_erfc, 1e-9);
  // Far lower tail: P(3, x) = x^3/6 to first order for tiny x.
  rq = gamma_request(1, 1e-100, 3);
  ASSERT_EQ(zloggam(&rq), 0);
  EXPECT_NEAR(rq.log_p, 3 * std::log(1e-100) - std::log(6.0), 1e-12);
  // Near the mean of a large shape the log-scale fraction does not settle in
  // time and the density is integrated instead (ln Gamma(a) near 1.7e9
  // cancels against the integral's exponent, leaving about 1e-7 of rounding);
  // zigamma answers there by its uniform expansion.
  double p = 0, q = 0, d = 0;
  EXPECT_EQ(zigamma(1e8 + 2000, 1e8, &p, &q, &d), 0);
  rq = gamma_request(1, 1e8 + 2000, 1e8);
  rq.tolerance = 1e-10;
  ASSERT_EQ(zloggam(&rq), 0);
  EXPECT_NEAR(rq.log_q, std::log(q), 1e-6);
  // At x = 0.
  for (auto [a, density] :
       {std::pair{2.0, -1.7976931348623157e308}, {1.0, 0.0}, {0.5, 1.7976931348623157e308}}) {
    rq = gamma_request(3, 0, a);
    ASSERT_EQ(zloggam(&rq), 0);
    EXPECT_EQ(rq.log_p, -1.7976931348623157e308);
    EXPECT_EQ(rq.log_q, 0.0);
    EXPECT_EQ(rq.log_density, density);
  }
}

// Upper tails of shapes below 1, where Q(a + 1, x) less the density term
// would keep only a/x of the digits. Reference values: mpmath, 50 digits,
// ln Q(a, x) at the double inputs shown.
TEST(gamma_functions, log_scale_upper_tail_of_small_shapes_against_high_precision_references) {
  struct {
    double x, a, log_q;
  } rows[] = {
      {593.0, 0.56, -596.27310520752635},  {1000.0, 2e-09, -1026.9388724247123}, {2000.0, 0.3, -2006.4167794805587},
      {50.0, 0.999, -50.004509676463013},  {5.0, 0.01, -11.351357837733177},     {700.0, 1e-05, -718.0653600256551},
      {3.0, 0.5, -4.2470847467855897},
  };
  for (const auto& r : rows) {
    gamma_log_request rq = gamma_request(1, r.x, r.a);
    ASSERT_EQ(zloggam(&rq), 0) << r.x << " " << r.a;
    EXPECT_NEAR(rq.log_q, r.log_q, 1e-15 * std::fabs(r.log_q)) << r.x << " " << r.a;
  }
}

// Q(a, x) of a shape below 1 on the lower side, where 1 - P keeps only
// about 1e-16/Q: both zigamma and the log-scale front end, with ln P next to
// 1 kept relative. Reference values: mpmath, 50 digits, at the inputs shown.
TEST(gamma_functions, small_shape_upper_tail_below_the_shape_against_high_precision_references) {
  struct {
    double x, a, q;
  } rows[] = {
      {0.5, 2e-09, 1.1195471907258409e-9},   {1e-05, 1e-06, 1.0935660827725528e-5}, {1e-300, 0.01, 0.99899429347149962},
      {0.9, 0.3, 0.097747351970330455},      {1.01, 0.0335, 0.007474971792095536}, {1.9, 0.95, 0.13782866768175038},
  };
  for (const auto& r : rows) {
    double p = 0, q = 0, d = 0;
    ASSERT_EQ(zigamma(r.x, r.a, &p, &q, &d), 0) << r.x << " " << r.a;
    EXPECT_NEAR(q, r.q, 4e-15 * r.q) << r.x << " " << r.a;
    gamma_log_request rq = gamma_request(1, r.x, r.a);
    ASSERT_EQ(zloggam(&rq), 0) << r.x << " " << r.a;
    EXPECT_NEAR(rq.log_q, std::log(r.q), 4e-15 * (1 + std::fabs(std::log(r.q)))) << r.x << " " << r.a;
    const double log_p = std::log1p(-r.q);
    EXPECT_NEAR(rq.log_p, log_p, 4e-15 * std::fabs(log_p)) << r.x << " " << r.a;
  }
}

TEST(gamma_functions, log_scale_quantile_and_invalid_requests) {
  for (auto [p, a] : {std::pair{0.3, 2.5}, {0.999, 0.4}, {1e-200, 3.0}, {0.5, 1e6}}) {
    gamma_log_request rq = gamma_request(4, 0, a);
    rq.p = p;
    ASSERT_EQ(zloggam(&rq), 0) << p << " " << a;
    EXPECT_NEAR(rq.log_p, std::log(p), 1e-6 * std::fabs(std::log(p)) + 1e-9) << p << " " << a;
    gamma_log_request check = gamma_request(1, rq.x, a);
    ASSERT_EQ(zloggam(&check), 0);
    EXPECT_NEAR(check.log_p, std::log(p), 1e-6 * std::fabs(std::log(p)) + 1e-6) << p << " " << a;
  }
  struct {
    std::int32_t flags;
    double x, a, p;
  } invalid[] = {
      {0, 1, 1, 0},
      {8, 1, 1, 0},
      {1, -1, 2, 0},
      {1, 1, 1e-10, 0},
      {1, std::numeric_limits<double>::quiet_NaN(), 2, 0},
      {2, -1, 2, 0},
      {4, 0, 2, 0},
      {4, 0, 2, 1},
      {4, 0, 2, -0.5},
      {4, 0, 0, 0.5},
  };
  for (auto& c : invalid) {
    gamma_log_request rq = gamma_request(c.flags, c.x, c.a);
    rq.p = c.p;
    EXPECT_EQ(zloggam(&rq), 1) << c.flags << " " << c.x << " " << c.a << " " << c.p;
  }
}

class special_functions_host_test : public host_test {};

TEST_F(special_functions_host_test, chi_square_upper_tail_and_missing_results) {
  EXPECT_NEAR(zpgx2(3.841458820694124, 1), 0.05, 1e-14);
  EXPECT_NEAR(zpgx2(4, 2), std::exp(-2.0), 1e-15);
  EXPECT_NEAR(zpgx2f(4, 2.0), std::exp(-2.0), 1e-15);
  EXPECT_TRUE(missing::is_missing(zpgx2(-1, 3)));
  EXPECT_TRUE(missing::is_missing(zpgx2f(1, -0.5)));
  for (double p : {-0.1, 1.5, std::numeric_limits<double>::quiet_NaN(), missing::standard}) {
    EXPECT_TRUE(missing::is_missing(zprobit(p))) << p;
  }
}

// ---------------------------------------------------------------------- beta

// I_x(a, b) for integer shapes: a binomial tail.
double integer_beta(int a, int b, double x) {
  const int n = a + b - 1;
  double sum = 0;
  for (int j = a; j <= n; ++j) {
    sum += std::exp(std::lgamma(n + 1.0) - std::lgamma(j + 1.0) - std::lgamma(n - j + 1.0)) * std::pow(x, j) *
           std::pow(1 - x, n - j);
  }
  return sum;
}

TEST(beta_functions, incomplete_beta_on_every_branch) {
  struct {
    double x, a, b, want;
  } cases[] = {
      {0.5, 1, 1, 0.5},
      {0.3, 2, 3, 0.3483},
      {0.3, 0.5, 2, 0.7394254526319},
      {0.9, 2, 3, integer_beta(2, 3, 0.9)},  // swapped
      {0.2, 12, 7, integer_beta(12, 7, 0.2)},
      {0.75, 12, 7, integer_beta(12, 7, 0.75)},
      {0.4, 0.3, 1, std::pow(0.4, 0.3)},      // shifted
      {0.4, 1, 0.4, 1 - std::pow(0.6, 0.4)},  // swapped and shifted
      {0.95, 0.3, 1, std::pow(0.95, 0.3)},
      {0.01, 40, 30, integer_beta(40, 30, 0.01)},  // density below the exponential floor
      // x^5 = 1.2e-311 is not a normal double (mpmath, 50 digits).
      {2.599973732020576e-63, 5, 1000, 1.0000000000000005e-300},
  };
  for (auto& c : cases) {
    double p = 0, d = 0;
    ASSERT_EQ(zibeta(c.x, c.a, c.b, &p, &d), 0) << c.x << " " << c.a << " " << c.b;
    EXPECT_NEAR(p, c.want, 1e-12 * c.want + 1e-320) << c.x << " " << c.a << " " << c.b;
    const double density = std::exp((c.a - 1) * std::log(c.x) + (c.b - 1) * std::log1p(-c.x) +
                                    std::lgamma(c.a + c.b) - std::lgamma(c.a) - std::lgamma(c.b));
    EXPECT_LE(relative_error(d, density), 1e-11) << c.x << " " << c.a << " " << c.b;
  }
  double p = 0, d = 7;
  EXPECT_EQ(zibeta(0, 2, 3, &p, &d), 0);
  EXPECT_EQ(p, 0.0);
  EXPECT_EQ(d, 0.0);
  EXPECT_EQ(zibeta(1, 2, 3, &p, &d), 0);
  EXPECT_EQ(p, 1.0);
  for (auto [x, a, b] : {std::tuple{-0.1, 1.0, 1.0},
                         {1.1, 1.0, 1.0},
                         {0.5, 0.0, 1.0},
                         {0.5, 1.0, -1.0},
                         {std::numeric_limits<double>::quiet_NaN(), 1.0, 1.0}}) {
    d = 5;
    EXPECT_EQ(zibeta(x, a, b, &p, &d), -1);
    EXPECT_EQ(p, -1.0);
    EXPECT_EQ(d, 0.0);
  }
  p = 3;
  d = 4;
  EXPECT_EQ(zibeta(0.5, 3e9, 2, &p, &d), 1);
  EXPECT_EQ(p, 3.0);
  EXPECT_EQ(d, 4.0);
}

// Reference values: mpmath, 50 digits (the large shapes by quadrature of
// the density), at the double inputs shown. For two large shapes the log
// density once lost (a + b) times the rounding of its terms.
TEST(beta_functions, incomplete_beta_with_large_shapes_against_high_precision_references) {
  struct reference {
    double x, a, b, probability, density, tolerance;
  };
  const reference table[] = {
      {0.5, 1000.5, 1200, 0.99998962208979331, 0.0043494814630655056, 1e-14},
      {0.3, 3000, 7000, 0.50116076913624899, 87.053613650670567, 1e-14},
      {0.5, 10000, 10000, 0.5, 112.83650624440840, 1e-14},
      {0.499, 100000, 100000, 0.18554674455755675, 239.18729835074406, 1e-13},
      {0.49, 100000, 100000, 1.8571347290404196e-19, 1.5044359758464930e-15, 1e-13},
      {0.4995, 1e6, 1e6, 0.078649577580901631, 415.10765308600387, 1e-14},
      {0.95, 6000, 200, 3.4935922482423886e-12, 8.2801106188353643e-9, 1e-13},
      {0.45, 200, 300, 0.98814634562026288, 1.3823960921403639, 1e-14},
      // Within a few deviations of the mean of shapes 1e5 to 1e6 (the
      // continued fraction's cancelling steps once cost up to 1e-13 there,
      // or it did not settle and the normal approximation answered).
      {0.6855117066061732, 701774.2333540973, 320098.633819297, 3.4289881594612539e-3, 2.245649482149155e+1, 1e-14},
      {0.5749906137231965, 982977.0, 724347.0, 2.3598342146238811e-2, 1.471635451362499e+2, 1e-14},
      {0.1613328622991439, 169341.03946486124, 881598.2015519547, 7.1143395993287374e-1, 9.5161279496735872e+2,
       1e-14},
      {0.28585424120483993, 347866.39199437766, 869258.933686077, 5.432838122246087e-1, 9.683645856566073e+2,
       1e-14},
      {0.5187636262028821, 92126.98142984169, 85018.91578161284, 1.3688255822218208e-1, 1.8462956064002684e+2,
       1e-14},
      // The faster fraction gives the upper tail 0.9985 here; its complement
      // once kept 1.1e-13 of the lower tail (mpmath, 50 digits).
      {0.94801437135659972, 49.160184622452533, 0.060682847442035996, 1.4735635020972113e-3,
       9.7497754020124621e-2, 1e-14},
  };
  for (const reference& r : table) {
    SCOPED_TRACE(testing::Message() << "x " << r.x << " a " << r.a << " b " << r.b);
    double probability = 0, density = 0;
    ASSERT_EQ(zibeta(r.x, r.a, r.b, &probability, &density), 0);
    EXPECT_LE(relative_error(probability, r.probability), r.tolerance) << probability;
    EXPECT_LE(relative_error(density, r.density), r.tolerance) << density;
  }
}

// Lower tails between the smallest normal double and 1e-100, shapes from
// 0.5 to 3e4 in every combination of small and large (the upper tail of
// (a, b) at x is the lower tail of (b, a) at 1 - x).
TEST(beta_functions, far_tails_against_high_precision_references) {
  struct reference {
    double x, a, b, probability, density;
  };
  const reference table[] = {
#include "tests/statgraph/numeric/far_tail_beta_references.inc"
  };
  for (const reference& r : table) {
    SCOPED_TRACE(testing::Message() << "x " << r.x << " a " << r.a << " b " << r.b);
    double probability = 0, density = 0;
    ASSERT_EQ(zibeta(r.x, r.a, r.b, &probability, &density), 0);
    EXPECT_LE(relative_error(probability, r.probability), 1e-14) << probability;
    if (r.density >= std::numeric_limits<double>::min() && r.density <= std::numeric_limits<double>::max()) {
      EXPECT_LE(relative_error(density, r.density), 1e-14) << density;
    }
  }
}

// Small shapes next to an end. For a first shape of 2e-5 at x = 4.5e-6 the
// fraction first tried does not settle (the other orientation was once
// tried only after it had): refused with -1. A small lower tail next to
// x = 1 with a small second shape was once formed as 1 - (upper tail): 3e-13
// of relative error at (0.999, 1000, 0.01), 1e-6 at b = 1.5e-10. mpmath,
// 60 digits, at the double inputs shown.
TEST(beta_functions, small_shapes_next_to_an_end_against_high_precision_references) {
  struct reference {
    double x, a, b, probability;
  };
  const reference table[] = {
      {4.5323428119357776e-06, 2.1541714112279244e-05, 2357.7909301717978, 0.99991443009818177917},
      {0.999, 1000, 0.01, 0.0022162154994438497538},
      {0.99999120911677641, 1813.57, 1.523e-10, 5.4487971189082003029e-10},
  };
  for (const reference& r : table) {
    SCOPED_TRACE(testing::Message() << "x " << r.x << " a " << r.a << " b " << r.b);
    double probability = 0, density = 0;
    ASSERT_EQ(zibeta(r.x, r.a, r.b, &probability, &density), 0);
    EXPECT_LE(relative_error(probability, r.probability), 1e-14) << probability;
  }
}

// The whole domain: shapes 1e-10 to 1e9, x from the smallest normal double
// to 1 - 1e-16. Every point is answered, to 1e-13.
TEST(beta_functions, log_uniform_scan_of_the_incomplete_beta_against_high_precision_references) {
  struct reference {
    double x, a, b, probability;
  };
  const reference table[] = {
#include "tests/statgraph/numeric/scan_incomplete_beta_references.inc"
  };
  for (const reference& r : table) {
    SCOPED_TRACE(testing::Message() << std::setprecision(17) << "x " << r.x << " a " << r.a << " b " << r.b);
    double probability = 0, density = 0;
    ASSERT_EQ(zibeta(r.x, r.a, r.b, &probability, &density), 0);
    EXPECT_LE(relative_error(probability, r.probability), 1e-13) << probability;
  }
}

TEST(beta_functions, large_shapes_agree_with_the_normal_approximation) {
  // Near the mean of a = 6000, b = 200.
  const double a = 6000, b = 200, x = a / (a + b);
  double p = 0, d = 0;
  ASSERT_EQ(zibeta(x, a, b, &p, &d), 0);
  const double w = std::cbrt(b * x / (a * (1 - x)));
  const double z = (w * (1 - 1 / (9 * b)) - (1 - 1 / (9 * a))) / std::sqrt(w * w / (9 * b) + 1 / (9 * a));
  EXPECT_NEAR(p, zprbnrm(z), 1e-3);
}

TEST(beta_functions, log_beta) {
  EXPECT_EQ(zlbeta(0, 1), 99.0);
  EXPECT_EQ(zlbeta(1, -2), 99.0);
  for (auto [a, b] :
       {std::pair{0.5, 0.5}, {2.0, 3.0}, {1e-3, 14.0}, {0.7, 15.0}, {20.0, 3.5}, {40.0, 60.0}, {1e6, 2.0}}) {
    // B(a, 2) = 1/(a (a + 1)) spares the reference a cancellation of huge log gammas.
    const double want =
        b == 2.0 ? -std::log(a) - std::log1p(a) : std::lgamma(a) + std::lgamma(b) - std::lgamma(a + b);
    EXPECT_NEAR(zlbeta(a, b), want, 1e-13 * (1 + std::fabs(want))) << a << " " << b;
  }
}

TEST(beta_functions, inverse_incomplete_beta_and_f_quantiles) {
  double x = 0;
  ASSERT_EQ(zprobin(0.5, 2, 2, &x), 0);
  EXPECT_NEAR(x, 0.5, 1e-9);
  ASSERT_EQ(zprobin(0, 2, 2, &x), 0);
  EXPECT_EQ(x, 0.0);
  ASSERT_EQ(zprobin(1, 2, 2, &x), 0);
  EXPECT_EQ(x, 1.0);
  for (auto [p, a, b] : {std::tuple{0.05, 2.0, 3.0},
                         {0.9, 2.0, 3.0},
                         {0.3, 0.5, 0.5},
                         {0.99, 0.5, 4.0},
                         {1e-6, 5.0, 1.0},
                         {0.7, 30.0, 80.0}}) {
    ASSERT_EQ(zprobin(p, a, b, &x), 0) << p << " " << a << " " << b;
    double i = 0, d = 0;
    ASSERT_EQ(zibeta(x, a, b, &i, &d), 0);
    EXPECT_LE(relative_error(i, p), 1e-6) << p << " " << a << " " << b;
  }
  EXPECT_EQ(zprobin(0.5, -1, 2, &x), 1);
  EXPECT_EQ(x, -1.0);

  double f = 0;
  ASSERT_EQ(zqf(0.95, 2, 10, &f), 0);
  EXPECT_NEAR(f, 4.102821015130399, 1e-6);
  ASSERT_EQ(zqf(0.5, 7, 7, &f), 0);
  EXPECT_NEAR(f, 1.0, 1e-7);
  EXPECT_NEAR(zqunf(0.05, 2, 10), 4.102821015130399, 1e-6);
  EXPECT_EQ(zqunf(1, 3, 4), 0.0);
  EXPECT_EQ(zqunf(0, 3, 4), -1.0);
  EXPECT_EQ(zqunf(0.5, 0, 4), -1.0);
  EXPECT_EQ(zqunf(1.5, 3, 4), -1.0);
  EXPECT_EQ(zqf(1, 3, 4, &f), 1);
  EXPECT_LT(f, 0);
}

beta_log_request beta_request(std::uint8_t flags, double x, double a, double b) {
  beta_log_request rq{};
  rq.flags = flags;
  rq.x = x;
  rq.a = a;
  rq.b = b;
  return rq;
}

// Reference values: mpmath, 50 digits, at the double inputs shown. Tiny
// probabilities (once refused, or answered only for some of them), and F
// quantiles in the lower tail (once formed as (1 - b)/b, which cancels).
TEST(beta_functions, inverse_incomplete_beta_and_f_quantiles_against_high_precision_references) {
  struct reference {
    double p, a, b, x, tolerance;
  };
  const reference inverse[] = {
      {1e-300, 5, 5, 3.8012452545008435e-61, 1e-13},    {1e-20, 2, 0.05, 6.1721339972773269e-10, 1e-14},
      {1e-15, 2, 0.05, 1.9518000252621472e-7, 1e-14},   {1e-40, 2, 0.05, 6.1721339984836760e-20, 1e-14},
      {1e-100, 0.5, 3, 2.8444444444444446e-201, 1e-13}, {0.01, 0.1, 0.1, 8.8692806555502343e-18, 1e-13},
      {0.2, 200, 300, 0.38152060706596610, 1e-14},      {1e-10, 200, 300, 0.26844037938049957, 1e-14},
      {0.999, 3, 0.5, 0.99999971555544768, 1e-15},      {1e-200, 30, 0.3, 2.4194328477730911e-7, 1e-14},
      // A first shape of 0.05: above p = 1/2 the quantile can still be tiny
      // (once formed as 1 - y, correct to 9 digits), and far below it the
      // density at x near 1e-200 once lost the rounding of a - 1 times ln x.
      // x moves by 20 times the relative error of I here (mpmath, 40 digits).
      {0.5265278850048574, 0.05, 245.12221562890792, 6.406853191709998e-9, 1e-13},
      {0.8212809370364955, 0.05, 14.424130641605034, 8.2513091715093744e-4, 2e-13},
      {1.1810802308952005e-7, 0.05, 29.64094870936838, 5.5904640449108088e-141, 1e-13},
      {5.4245566321715074e-12, 0.05, 6.0100601930790365, 5.1325585720779149e-227, 1e-13},
      {0.20902802367400247, 0.05, 9.79531505525785, 1.5893132210123872e-15, 1e-13},
      // The first guess in the far tail is off by 700 times the rounding of
      // ln p; the step from it once rounded to nothing (7.9e-14), and x^a
      // below the normal doubles cost the density 1e-11 (mpmath, 50 digits).
      {1e-300, 1, 2, 5.0000000000000001e-301, 2e-16},
      {1e-300, 5, 1000, 2.5999737320205758e-63, 1e-13},
      {1e-30, 0.1, 1000, 6.0757822136654597e-304, 1e-13},
      // Near p = 1 with a small first shape the quantile is small and is
      // matched through its upper tail 1 - p; matched through p, the rounding
      // of I near 1 cost it 5.8e-13 (mpmath, 32 digits).
      {0.999999, 0.05, 100000, 8.6965258081211979e-5, 1e-13},
      {0.999999, 1, 100000, 1.3814556260223176e-4, 1e-13},
  };
  for (const reference& r : inverse) {
    SCOPED_TRACE(testing::Message() << "p " << r.p << " a " << r.a << " b " << r.b);
    double x = 0;
    ASSERT_EQ(zprobin(r.p, r.a, r.b, &x), 0);
    EXPECT_LE(relative_error(x, r.x), r.tolerance) << x;
  }
  const reference f_quantiles[] = {
      {1e-10, 1, 1, 2.4674011002723398e-20, 1e-14}, {1e-10, 1, 10, 1.6511967750062989e-20, 1e-14},
      {1e-4, 2, 10, 0.00010000600044003521, 1e-14}, {1e-6, 10, 3, 0.016432529122043985, 1e-14},
      {1e-15, 4, 4, 1.8257419027949994e-8, 1e-14},  {0.95, 2, 10, 4.1028210151303997, 1e-14},
      {0.999999, 3, 8, 102.68297059997146, 1e-14},
  };
  for (const reference& r : f_quantiles) {
    SCOPED_TRACE(testing::Message() << "p " << r.p << " d1 " << r.a << " d2 " << r.b);
    double value = 0;
    ASSERT_EQ(zqf(r.p, r.a, r.b, &value), 0);
    EXPECT_LE(relative_error(value, r.x), r.tolerance) << value;
  }
  // Every decade of p is answered, and the quantile grows with p.
  for (auto [a, b] : {std::pair{2.0, 0.05}, {5.0, 5.0}, {0.5, 3.0}, {300.0, 200.0}}) {
    double previous = 0;
    for (int e = -300; e <= -1; ++e) {
      double x = -1;
      ASSERT_EQ(zprobin(std::pow(10.0, e), a, b, &x), 0) << a << " " << b << " 1e" << e;
      EXPECT_GE(x, previous) << a << " " << b << " 1e" << e;
      previous = x;
    }
  }
  // A quantile below the smallest double is 0 (or 1 in the upper tail).
  double x = -1;
  EXPECT_EQ(zprobin(1e-300, 0.5, 0.5, &x), 0);
  EXPECT_EQ(x, 0.0);
  EXPECT_EQ(zprobin(1 - 1e-16, 4, 0.05, &x), 0);
  EXPECT_EQ(x, 1.0);
}

// Quantile searches that once ran out of their steps and refused the
// input: a tiny first shape with p above 1/2, and shapes 1e2 to 1e4 against
// 1e6 to 1e8 at both ends. F quantiles with one degree of freedom far above
// the other, once formed as u/(1 - u) or (1 - b)/b with u or b next to 1:
// 3.7e-12 of relative error at (0.5, 1e5, 1), 7.6e-8 at 7.8e8. mpmath, 60
// digits, at the double inputs shown.
TEST(beta_functions, quantiles_once_refused_or_cancelled_against_high_precision_references) {
  struct reference {
    double p, a, b, x;
  };
  const reference inverse[] = {
      {0.7622560295075729, 0.0010282347238334407, 31.420141936773277, 3.960293872581454709200468e-117},
      {1.9734926891950953e-43, 268.5703733086137, 11390256.13237761, 8.867385950346015396130932e-6},
      {0.9999999999999862, 133435717.20702463, 7907.3947632531435, 0.9999456729270791675185149},
  };
  for (const reference& r : inverse) {
    SCOPED_TRACE(testing::Message() << "p " << r.p << " a " << r.a << " b " << r.b);
    double x = 0;
    ASSERT_EQ(zprobin(r.p, r.a, r.b, &x), 0);
    EXPECT_LE(relative_error(x, r.x), 1e-13) << x;
  }
  struct f_reference {
    double p, d1, d2, lower_quantile, exceeded;
  };
  const f_reference f_quantiles[] = {
      {0.5, 1e5, 1, 2.1980933478064751628, 2.1980933478064751628},
      {0.5, 7.8e8, 1, 2.1981093362676623159, 2.1981093362676623159},
      {0.5, 1, 7.8e8, 0.45493642354386991388, 0.45493642354386991388},
      {0.999, 2e5, 3, 123.46935784109200291, -1},
  };
  for (const f_reference& r : f_quantiles) {
    SCOPED_TRACE(testing::Message() << "p " << r.p << " d1 " << r.d1 << " d2 " << r.d2);
    double value = 0;
    ASSERT_EQ(zqf(r.p, r.d1, r.d2, &value), 0);
    EXPECT_LE(relative_error(value, r.lower_quantile), 1e-14) << value;
    if (r.exceeded > 0) {
      EXPECT_LE(relative_error(zqunf(1 - r.p, r.d1, r.d2), r.exceeded), 1e-14);
    }
  }
  EXPECT_LE(relative_error(zqunf(0.001, 2e5, 3), 123.46935784109207466), 1e-14);
  // The beta quantile below the normal doubles (1.06e-310), where the ratio
  // comes from its logarithm.
  double value = 0;
  ASSERT_EQ(zqf(7.437724424805023e-280, 1.8381480998946926, 3574881.835071083, &value), 0);
  EXPECT_LE(relative_error(value, 2.0664182077891697e-304), 1e-14) << value;
  EXPECT_LE(relative_error(zqunf(7.437724424805023e-280, 3574881.835071083, 1.8381480998946926),
                           4.8392914668995547e+303),
            1e-14);
  // Quantiles beyond the largest double (3.27e316 and 1.16e322, mpmath)
  // are the largest double, as the quantile of a beta quantile of 0 is,
  // never an infinity.
  EXPECT_EQ(zqunf(5.6989052862055719e-42, 204079.07959184315, 0.26005649706551937), 1.7976931348623157e308);
  ASSERT_EQ(zqf(0.99999999999999722, 0.095823397234858221, 0.088629389212332543, &value), 0);
  EXPECT_EQ(value, 1.7976931348623157e308);
}

// The whole domain: shapes 1e-10 to 1e9, p from the smallest normal double
// to 1 - 1e-16. Every point is answered, to 1e-13: the beta quantile x, the
// F(2a, 2b) quantile at p and the F(2b, 2a) value exceeded with
// probability p, its reciprocal.
TEST(beta_functions, log_uniform_scan_of_beta_and_f_quantiles_against_high_precision_references) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct reference {
    double p, a, b, x, f;
  };
  const reference table[] = {
#include "tests/statgraph/numeric/scan_beta_quantile_references.inc"
  };
  for (const reference& r : table) {
    SCOPED_TRACE(testing::Message() << std::setprecision(17) << "p " << r.p << " a " << r.a << " b " << r.b);
    double x = 0;
    ASSERT_EQ(zprobin(r.p, r.a, r.b, &x), 0);
    EXPECT_LE(relative_error(x, r.x), 1e-13) << x;
    if (!(r.f >= std::numeric_limits<double>::min() && r.f < inf)) continue;
    double value = 0;
    ASSERT_EQ(zqf(r.p, 2 * r.a, 2 * r.b, &value), 0);
    EXPECT_LE(relative_error(value, r.f), 1e-13) << value;
    EXPECT_LE(relative_error(zqunf(r.p, 2 * r.b, 2 * r.a), 1 / r.f), 1e-13);
  }
}

TEST(beta_functions, log_scale_distribution_function_and_density) {
  for (auto [x, a, b] :
       {std::tuple{0.3, 2.0, 3.0}, {0.3, 0.5, 2.0}, {0.9, 2.0, 3.0}, {0.4, 1.0, 0.4}, {0.6, 30.0, 20.0}}) {
    for (std::uint8_t flags : {0, 1, 7}) {
      beta_log_request rq = beta_request(flags, x, a, b);
      ASSERT_EQ(zlogbet(&rq), 0) << x << " " << a << " " << b;
      double p = 0, d = 0;
      ASSERT_EQ(zibeta(x, a, b, &p, &d), 0);
      EXPECT_NEAR(rq.log_p, std::log(p), 1e-12) << x << " " << a << " " << b;
      EXPECT_NEAR(rq.log_q, std::log1p(-p), 1e-11) << x << " " << a << " " << b;
    }
  }
  // Far lower tail: I_x(2, 3) = 6 x^2 to first order.
  beta_log_request rq = beta_request(1, 1e-100, 2, 3);
  ASSERT_EQ(zlogbet(&rq), 0);
  EXPECT_NEAR(rq.log_p, std::log(6.0) + 2 * std::log(1e-100), 1e-12);
  EXPECT_NEAR(rq.log_q, -6e-200, 1e-212);
  rq = beta_request(1, 0, 2, 3);
  ASSERT_EQ(zlogbet(&rq), 0);
  EXPECT_EQ(rq.log_p, -1.7976931348623157e308);
  rq = beta_request(1, 1, 2, 3);
  ASSERT_EQ(zlogbet(&rq), 0);
  EXPECT_EQ(rq.log_q, -1.7976931348623157e308);
  // Huge shapes at the mean: the tails of zibeta (there the fraction at the
  // request's tolerance would not settle, and integrating the density left
  // 1e-4 in log P).
  rq = beta_request(1, 0.5, 1e6, 1e6);
  rq.tolerance = 1e-14;
  ASSERT_EQ(zlogbet(&rq), 0);
  EXPECT_NEAR(rq.log_p, std::log(0.5), 1e-14);
  EXPECT_NEAR(rq.log_q, std::log(0.5), 1e-14);
  // Next to x = 1 the upper tail is 9.99e-52 (mpmath): log P is minus it,
  // to its last digits; a first shape of 1.4e-10 is answered too.
  struct log_reference {
    double x, a, b, log_p, log_q;
  };
  for (const log_reference& r : {log_reference{0.99999678266004499, 4.3543243673781733, 9.7641697749015446,
                                               -9.993728367654477726e-52, -117.43246710268001035},
                                 log_reference{0.00032708715683537335, 1.3584237115978686e-10, 0.018208192509683474,
                                               -8.5466228364080874573e-9, -18.577729626193900563}}) {
    rq = beta_request(1, r.x, r.a, r.b);
    ASSERT_EQ(zlogbet(&rq), 0);
    EXPECT_LE(relative_error(rq.log_p, r.log_p), 1e-13) << rq.log_p;
    EXPECT_LE(relative_error(rq.log_q, r.log_q), 1e-13) << rq.log_q;
  }
  // Log density.
  rq = beta_request(2, 0.3, 2, 3);
  ASSERT_EQ(zlogbet(&rq), 0);
  EXPECT_NEAR(rq.log_density, std::log(12 * 0.3 * 0.49), 1e-14);
  rq = beta_request(2, 0, 1, 3);
  ASSERT_EQ(zlogbet(&rq), 0);
  EXPECT_NEAR(rq.log_density, std::log(3.0), 1e-15);
  rq = beta_request(2, 1, 4, 1);
  ASSERT_EQ(zlogbet(&rq), 0);
  EXPECT_NEAR(rq.log_density, std::log(4.0), 1e-15);
}

TEST(beta_functions, log_scale_quantile_and_invalid_requests) {
  for (auto [p, a, b] :
       {std::tuple{0.3, 2.0, 3.0}, {0.99, 0.5, 4.0}, {1e-200, 2.0, 3.0}, {0.5, 6000.0, 50.0}}) {
    beta_log_request rq = beta_request(4, 0, a, b);
    rq.p = p;
    ASSERT_EQ(zlogbet(&rq), 0) << p << " " << a << " " << b;
    EXPECT_NEAR(rq.log_p, std::log(p), 1e-6 * std::fabs(std::log(p)) + 1e-7) << p << " " << a << " " << b;
    beta_log_request check = beta_request(1, rq.x, a, b);
    ASSERT_EQ(zlogbet(&check), 0);
    EXPECT_NEAR(check.log_p, std::log(p), 1e-6 * std::fabs(std::log(p)) + 1e-7) << p << " " << a << " " << b;
  }
  beta_log_request rq = beta_request(4, 0.5, 2, 3);
  rq.p = 0;
  ASSERT_EQ(zlogbet(&rq), 0);
  EXPECT_EQ(rq.x, 0.0);
  rq.p = 1;
  ASSERT_EQ(zlogbet(&rq), 0);
  EXPECT_EQ(rq.x, 1.0);
  struct {
    std::uint8_t flags;
    double x, a, b, p;
  } invalid[] =
      {
          {1, 0.5, 0, 1, 0},      {1, 0.5, 1, -1, 0}, {1, 1.5, 2, 2, 0}, {1, -0.1, 2, 2, 0},
          {1, 0.5, 3e9, 2, 0},    {4, 0, 2, 2, -0.1}, {4, 0, 2, 2, 1.1}, {2, 1.5, 2, 2, 0},
          {4, 0, 0.5, 3, 1e-200},  // the quantile lies below the lowest point searched
      };
  for (auto& c : invalid) {
    beta_log_request r = beta_request(c.flags, c.x, c.a, c.b);
    r.p = c.p;
    EXPECT_EQ(zlogbet(&r), 1) << int(c.flags) << " " << c.x << " " << c.a << " " << c.b << " " << c.p;
  }
}

TEST_F(special_functions_host_test, beta_log_density_without_a_finite_value_is_missing) {
  beta_log_request rq = beta_request(2, 0, 2, 3);
  ASSERT_EQ(zlogbet(&rq), 0);
  EXPECT_TRUE(missing::is_missing(rq.log_density));
}

}  // namespace
