// Digamma, trigamma and the beta shape maximum-likelihood solver.
#include "statgraph/numeric/beta_mle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iomanip>
#include <limits>

#include "host/missing.h"
#include "tests/support/host_fixture.h"

namespace {

using namespace statgraph;

constexpr double pi = 3.141592653589793;
constexpr double euler = 0.5772156649015329;

double psi(double x) {
  double r = 0;
  EXPECT_EQ(zdigama(x, &r), 0) << x;
  return r;
}

// psi'(x) by its series sum 1/(x + k)^2, the tail by the integral estimate.
double trigamma_reference(double x) {
  double sum = 0;
  int k = 0;
  for (; k < 200000; ++k) sum += 1 / ((x + k) * (x + k));
  const double t = x + k;
  return sum + 1 / t + 0.5 / (t * t) + 1 / (6 * t * t * t);
}

TEST(digamma_trigamma, values_across_the_branches) {
  EXPECT_NEAR(psi(1), -euler, 1e-15);
  EXPECT_NEAR(psi(0.5), -euler - 2 * std::log(2.0), 1e-14);
  // psi(x + 1) = psi(x) + 1/x ties the branches together.
  for (double x :
       {-7.3, -2.5, -0.75, 0.001, 0.3, 0.49, 0.5, 1.46, 1.9, 7.25, 18.99, 19.5, 20.0, 20.5, 300.0, 1e6}) {
    EXPECT_NEAR(psi(x + 1), psi(x) + 1 / x, 1e-13 * (1 + std::fabs(psi(x)))) << x;
  }
  EXPECT_NEAR(psi(1000), 6.907255195648812, 1e-14);
  // Reflection: psi(1 - x) - psi(x) = pi cot(pi x).
  EXPECT_NEAR(psi(-0.3) - psi(1.3), pi / std::tan(pi * 1.3), 1e-12);

  std::int32_t fault = 7;
  EXPECT_NEAR(ztigama(1, &fault), pi * pi / 6, 1e-14);
  EXPECT_EQ(fault, 0);
  for (double x : {-3.5, -0.2, 0.1, 0.5, 1.7, 5.5, 6.0, 24.9, 25.1, 300.0}) {
    EXPECT_NEAR(ztigama(x, &fault), trigamma_reference(x), 1e-10 * trigamma_reference(x)) << x;
    EXPECT_EQ(fault, 0);
  }
  EXPECT_EQ(ztigama(2e35, &fault), 1 / 2e35);
  for (double x : {0.0, -1.0, -4.0}) {
    EXPECT_EQ(ztigama(x, &fault), -1e35) << x;
    EXPECT_EQ(fault, 1);
  }
  EXPECT_EQ(digam(0.0005), -1000.0);
  EXPECT_EQ(digam(1), psi(1));
  const double f = fval(2, 3, 0.1, 0.2);
  EXPECT_NEAR(f, std::pow(psi(5) - psi(2) - 0.1, 2) + std::pow(psi(5) - psi(3) - 0.2, 2), 1e-15);
}

class digamma_pole_test : public host_test {};

TEST_F(digamma_pole_test, poles_fail_with_the_missing_value) {
  for (double x : {0.0, -1.0, -3.0, -1e6, -3e9, -std::numeric_limits<double>::infinity()}) {
    double r = 0;
    EXPECT_EQ(zdigama(x, &r), 1) << x;
    EXPECT_TRUE(missing::is_missing(r)) << x;
  }
}

// g1 and g2 of a beta(p, q) population: psi(p + q) - psi(p), psi(p + q) - psi(q).
struct moments {
  double g1, g2;
};
moments log_moments(double p, double q) { return {psi(p + q) - psi(p), psi(p + q) - psi(q)}; }

// Reference values: mpmath, 50 digits, at the double inputs shown. Next to
// a pole and at a large |x| the reflection once lost the rounding of pi x
// times |x| / (distance to the pole).
TEST(digamma_trigamma, reflection_against_high_precision_references) {
  struct reference {
    double x, digamma, trigamma;
  };
  const reference table[] = {
      {-49.99999999989, -9090981738.5576951, 8.2645949042098966e19},
      {-1999999999.3, 23.698914404951111, 15.079416984733088},
      {-7.0000001, 10000001.987598030, 99999999439140.514},
      {-123456.75, 8.5820575676918837, 19.739200702208890},
  };
  for (const reference& r : table) {
    std::int32_t fault = 0;
    EXPECT_NEAR(psi(r.x), r.digamma, 1e-14 * std::fabs(r.digamma)) << r.x;
    EXPECT_NEAR(ztigama(r.x, &fault), r.trigamma, 1e-14 * std::fabs(r.trigamma)) << r.x;
    EXPECT_EQ(fault, 0) << r.x;
  }
  EXPECT_NEAR(psi(1999999999.3), 21.416413016906356, 1e-14 * 21.4);
}

// Next to the positive root x0 = 1.46163... psi is about 0.97 (x - x0);
// the root rounded to one double once left an absolute error of 9e-17 there,
// above 1e-13 of psi within 1e-3 of the root. Points drawn with a fixed seed:
// within 1e-16 to 1e-2 of the root, log-uniformly over 1e-10 to 1e9, and on
// the negative axis away from the poles. mpmath, 50 digits.
TEST(digamma_trigamma, scan_and_the_positive_root_against_high_precision_references) {
  struct reference {
    double x, digamma;
  };
  const reference table[] = {
      {1.4616321449684582, 9.2729872765707346e-14},
      {1.4616321449878829, 1.8889457536736497e-11},
      {1.4616321449685217, 1.5418166357677797e-13},
      {1.461632144968363, 5.5218654909471049e-16},
      {1.4616321450234593, 5.3315782106653811e-11},
      {1.4616343593083243, 2.1427531521790210e-6},
      {1.4616321449683203, -4.0702162526874387e-14},
      {1.461632144968362, -3.0727905665462928e-16},
      {1.4616321449683225, -3.8553498512500956e-14},
      {1.4616321449682395, -1.1891353265007022e-13},
      {1.4616321610465426, 1.5558408668023353e-8},
      {1.461632144966232, -2.0615206680470185e-12},
      {1.461632144968341, -2.0719587193201654e-14},
      {1.461632439386694, 2.8490040967894156e-7},
      {1.4616321449557288, -1.2225131188904496e-11},
      {1.4616321449683676, 5.0643809792787328e-15},
      {1.461632144957721, -1.0297349835188196e-11},
      {1.461632144968356, -6.1086718954626910e-15},
      {1.4607938912387894, -0.00081146613718464111},
      {1.4616321449566065, -1.1375764304013232e-11},
      {1.4616321449683625, 1.2245374622004069e-16},
      {1.4616321448012541, -1.6170596774994049e-10},
      {1.4613897573221115, -0.00023457781471842030},
      {1.461632144805601, -1.5749952820836690e-10},
      {76845.33911983883, 11.249543591479211},
      {231.2562801315596, 5.4413628716767072},
      {0.00024889537945118446, -4018.3291736227492},
      {677.0661675712523, 6.5170303425332918},
      {36181461.679533824, 17.404057423504357},
      {5.465106896429612e-09, -182979038.12418590},
      {1.7928939883768192e-08, -55775746.744190137},
      {293569.42764239607, 12.589867737841683},
      {0.21682203162356517, -4.8800040616136556},
      {2.7969918391757096e-05, -35753.273548446250},
      {6.91662077593713e-05, -14458.504352715468},
      {79844375.10493587, 18.195589980612438},
      {-1.3551290294517245e-07, 7379370.5252140617},
      {-7.138636525011225e-07, 1400827.1529755558},
      {-4.638186790173821e-05, 21559.572077582817},
      {-8.994965670406991e-08, 11117329.234169153},
      {-3.183643967344293e-10, 3141054747.5583682},
      {-1605216.8526183844, 7.9956033488944232},
      {-206808992.6438231, 17.622633238480913},
      {-0.0021027084544296805, 474.99642547090080},
  };
  for (const reference& r : table) {
    EXPECT_LE(std::fabs(psi(r.x) - r.digamma), 1e-13 * std::fabs(r.digamma)) << std::setprecision(17) << r.x;
  }
}

// Next to the zeros of psi on the negative axis (one in each interval
// between poles) the two terms of the reflection, each of order ln |x|,
// cancel to the result: the nearest doubles to the zeros and points near
// them, from the first zero to one past 1e8. mpmath, 40 digits.
TEST(digamma_trigamma, the_zeros_on_the_negative_axis_against_high_precision_references) {
  struct reference {
    double x, digamma;
  };
  const reference table[] = {
      {-0.5040830082644554, 7.2897639029768949445e-17},
      {-0.5040830052644554, 2.6819395976002643202e-8},
      {-1.5734984731623904, 1.5649788481838453367e-16},
      {-2.6107228684441446, -2.1696708681018008685e-5},
      {-9.702672540001863, 4.9392568690863821965e-15},
      {-99.80953650218777, -1.9788801279290450288e-14},
      {-99.80948650218777, 1.5544287785222437007e-3},
      {-999.8641415089436, -1.3635638941675374221e-12},
      {-999999.9288278621, -6.4606309827174937853e-10},
      {-123456788.94682735, -2.6043311514448019527e-6},
  };
  for (const reference& r : table) {
    EXPECT_LE(std::fabs(psi(r.x) - r.digamma), 1e-13 * std::fabs(r.digamma)) << std::setprecision(17) << r.x;
  }
}

TEST(beta_shape_mle, known_p_symmetric_and_general_modes) {
  const double eps = 1e-10;
  double p = 2, q = -1, residual = -1;
  ASSERT_EQ(zbtamle(0, psi(5) - psi(3), &p, &q, eps, &residual), 0);
  EXPECT_NEAR(q, 3, 1e-8);
  EXPECT_EQ(p, 2);
  EXPECT_LE(residual, eps);

  // The symmetric refinement stops when psi(2p) - psi(p) is within sqrt(eps)
  // of g1, which pins large shapes only loosely.
  for (auto [shape, tolerance] :
       {std::pair{0.3, 1e-4}, {1.0, 1e-4}, {2.5, 1e-4}, {40.0, 1e-3}, {350.0, 0.05}}) {
    const moments m = log_moments(shape, shape);
    p = missing::standard;
    ASSERT_EQ(zbtamle(m.g1, m.g2, &p, &q, eps, &residual), 0) << shape;
    EXPECT_NEAR(p, shape, tolerance * shape) << shape;
    EXPECT_EQ(p, q);
    EXPECT_LE(residual, 2 * eps);
  }

  for (auto [tp, tq] : {std::pair{2.0, 5.0}, {0.5, 0.8}, {9.0, 1.5}, {30.0, 70.0}}) {
    const moments m = log_moments(tp, tq);
    p = missing::standard;
    ASSERT_EQ(zbtamle(m.g1, m.g2, &p, &q, eps, &residual), 0) << tp << " " << tq;
    EXPECT_NEAR(p, tp, 1e-3 * tp) << tp << " " << tq;
    EXPECT_NEAR(q, tq, 1e-3 * tq) << tp << " " << tq;
    EXPECT_LT(residual, eps);
  }
}

TEST(beta_shape_mle, samples_without_a_solution_fail_without_hanging) {
  double p = missing::standard, q = 0.25, residual = 0;
  // Symmetric: negative g1, and g1 below psi(2000) - psi(1000), which the
  // last table entry does not bracket.
  for (double g1 : {-1.0, 0.6932, 0.69339}) {
    EXPECT_EQ(zbtamle(g1, g1, &p, &q, 1e-10, &residual), 1) << g1;
    EXPECT_TRUE(missing::is_missing(p));
    EXPECT_EQ(q, 0.25);
  }
  // Known p whose equation has no root: q untouched.
  p = 2;
  EXPECT_EQ(zbtamle(0, -1.0, &p, &q, 1e-10, &residual), 1);
  EXPECT_EQ(q, 0.25);
}

}  // namespace
