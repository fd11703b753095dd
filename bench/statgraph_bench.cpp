// The distribution functions of the numerical library against the reference
// library's double-precision policy (when it is installed), on the same
// inputs in one run: each pair of lines is one function, ours first; Time is
// nanoseconds per call. Every input set spans the regions a graph reaches,
// tails and large shapes included, so that a fast common case does not hide
// a slow awkward one; the far tail of the quantile and large shapes of the
// incomplete gamma also run on their own.
//
// zigamma answers P, Q and the density in one call; its comparison computes
// P alone (Q follows as 1 - P), so it favours the reference library.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "statgraph/numeric/beta.h"
#include "statgraph/numeric/beta_mle.h"
#include "statgraph/numeric/gamma.h"
#include "statgraph/numeric/normal.h"

#ifdef KIV_HAVE_BOOST_MATH
#include <boost/math/distributions/chi_squared.hpp>
#include <boost/math/distributions/fisher_f.hpp>
#include <boost/math/distributions/normal.hpp>
#include <boost/math/special_functions/beta.hpp>
#include <boost/math/special_functions/digamma.hpp>
#include <boost/math/special_functions/erf.hpp>
#include <boost/math/special_functions/gamma.hpp>
#include <boost/math/special_functions/trigamma.hpp>
#endif

namespace {

struct point {
  double x, a, b;
};

// Uniform in the logarithm between 10^lo and 10^hi.
double decade(std::mt19937_64& g, double lo, double hi) {
  return std::pow(10.0, std::uniform_real_distribution<double>(lo, hi)(g));
}

std::vector<point> make(int kind) {
  std::mt19937_64 g(20261217 + kind);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<point> v(1024);
  for (point& p : v) {
    switch (kind) {
      case 0:  // erfc and Phi: the centre, the rational range and the far tails
        p.x = std::uniform_real_distribution<double>(-38.0, 27.0)(g);
        break;
      case 1:  // probabilities for quantiles down to 1e-16: uniform, and every decade
        p.x = unit(g) < 0.5 ? decade(g, -16, -0.31) : unit(g);
        break;
      case 2:  // probabilities beyond 1e-16 (the far-tail path)
        p.x = decade(g, -300, -16.5);
        break;
      case 3:  // digamma, trigamma, log gamma: negative, small and large x
        p.x = unit(g) < 0.3 ? -decade(g, -3, 6) + 0.37 : decade(g, -5, 9);
        break;
      case 4: {  // incomplete gamma: shapes 0.01 to 1e6, x within a few deviations
        p.a = decade(g, -2, 6);
        const double x = p.a + std::normal_distribution<double>(0.0, 3.0)(g) * std::sqrt(p.a);
        p.x = x > 0 ? x : unit(g) * p.a;
        break;
      }
      case 5:  // large shapes only, near the mean
        p.a = decade(g, 3, 8);
        p.x = p.a + std::normal_distribution<double>(0.0, 2.0)(g) * std::sqrt(p.a);
        break;
      case 6:  // incomplete beta: shapes 0.1 to 1e4
        p.a = decade(g, -1, 4);
        p.b = decade(g, -1, 4);
        p.x = unit(g);
        break;
      case 7:  // beta and F quantiles: shapes 0.5 to 200, p down to 1e-20
        p.a = decade(g, -0.3, 2.3);
        p.b = decade(g, -0.3, 2.3);
        p.x = unit(g) < 0.3 ? decade(g, -20, -1) : unit(g) * 0.998 + 0.001;
        break;
      case 9: {  // incomplete beta: two shapes 1e5 to 1e6, x within 3 deviations of the mean
        p.a = decade(g, 5, 6);
        p.b = decade(g, 5, 6);
        const double s = p.a + p.b;
        p.x = p.a / s + std::normal_distribution<double>(0.0, 1.5)(g) * std::sqrt(p.a * p.b / (s + 1)) / s;
        break;
      }
      case 10: {  // incomplete gamma: shapes 1 to 1e5, the smaller tail near 1e-100 to 1e-300
        p.a = decade(g, 0, 5);
        const double target = std::uniform_real_distribution<double>(230.0, 690.0)(g);
        // -ln of the density's core, a (x/a - 1 - ln(x/a)), is target at x.
        const bool below = unit(g) < 0.5;
        double lo = below ? -690.0 : std::log(p.a), hi = below ? std::log(p.a) : 30.0;
        for (int i = 0; i < 80; ++i) {
          const double mid = (lo + hi) / 2, x = std::exp(mid);
          const double core = x - p.a - p.a * (mid - std::log(p.a));
          ((core > target) == below ? lo : hi) = mid;
        }
        p.x = std::exp(lo);
        break;
      }
      case 11: {  // incomplete beta: shapes 1 to 1e4, lower tails near 1e-100 to 1e-300
        p.a = decade(g, 0, 4);
        p.b = decade(g, 0, 4);
        const double target = std::uniform_real_distribution<double>(230.0, 690.0)(g);
        const double s = p.a + p.b, x0 = p.a / s;
        double lo = 1e-300, hi = x0;
        for (int i = 0; i < 80; ++i) {
          const double mid = (lo + hi) / 2;
          const double core = -(p.a * std::log(mid / x0) + p.b * std::log1p(-mid) - p.b * std::log(p.b / s));
          (core > target ? lo : hi) = mid;
        }
        p.x = hi;
        break;
      }
      default:  // chi-square: 1 to 1e6 degrees of freedom near the centre
        p.a = std::floor(decade(g, 0, 6));
        p.x = p.a * std::exp(std::normal_distribution<double>(0.0, 2.0)(g) / std::sqrt(p.a));
        break;
    }
  }
  return v;
}

template <typename F>
void run(benchmark::State& state, int kind, F f) {
  const std::vector<point> inputs = make(kind);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f(inputs[i]));
    i = (i + 1) & (inputs.size() - 1);
  }
}

#define PAIR(NAME, KIND, OURS, THEIRS)                 \
  void NAME##_kiv(benchmark::State& s) {               \
    run(s, KIND, [](const point& p) { return OURS; }); \
  }                                                    \
  BENCHMARK(NAME##_kiv);                               \
  REFERENCE(NAME, KIND, THEIRS)

#ifdef KIV_HAVE_BOOST_MATH
using namespace boost::math::policies;
// Doubles evaluated in doubles, errors reported through errno: the policy a
// double-precision caller would pick.
using double_policy =
    policy<promote_double<false>, promote_float<false>, domain_error<errno_on_error>,
           pole_error<errno_on_error>, overflow_error<errno_on_error>, evaluation_error<errno_on_error>>;
const double_policy pol;
using normal = boost::math::normal_distribution<double, double_policy>;
#define REFERENCE(NAME, KIND, THEIRS)                    \
  void NAME##_reference(benchmark::State& s) {           \
    run(s, KIND, [](const point& p) { return THEIRS; }); \
  }                                                      \
  BENCHMARK(NAME##_reference);
#else
#define REFERENCE(NAME, KIND, THEIRS)
#endif

double both_tails(double x, double a) {
  double p, q, d;
  statgraph::zigamma(x, a, &p, &q, &d);
  return p + q + d;
}
double inverse_beta(double p, double a, double b) {
  double x = 0;
  statgraph::zprobin(p, a, b, &x);
  return x;
}
double f_quantile(double p, double d1, double d2) {
  double v = 0;
  statgraph::zqf(p, d1, d2, &v);
  return v;
}
double incomplete_beta(double x, double a, double b) {
  double p = 0, d = 0;
  statgraph::zibeta(x, a, b, &p, &d);
  return p + d;
}
double digamma(double x) {
  double r = 0;
  statgraph::zdigama(x, &r);
  return r;
}
double trigamma(double x) {
  std::int32_t fault = 0;
  return statgraph::ztigama(x, &fault);
}

PAIR(erfc, 0, statgraph::zferfc(p.x / 1.5), boost::math::erfc(p.x / 1.5, pol))
PAIR(normal_cdf, 0, statgraph::zprbnrm(p.x), boost::math::cdf(normal(), p.x))
PAIR(normal_quantile, 1, statgraph::zprobit(p.x), boost::math::quantile(normal(), p.x))
PAIR(normal_quantile_far_tail, 2, statgraph::zprobit(p.x), boost::math::quantile(normal(), p.x))
PAIR(log_gamma, 3, statgraph::zlgamma(std::fabs(p.x)), boost::math::lgamma(std::fabs(p.x), pol))
PAIR(digamma, 3, digamma(p.x), boost::math::digamma(p.x, pol))
PAIR(trigamma, 3, trigamma(p.x), boost::math::trigamma(p.x, pol))
PAIR(incomplete_gamma, 4, both_tails(p.x, p.a), boost::math::gamma_p(p.a, p.x, pol))
PAIR(incomplete_gamma_large_shapes, 5, both_tails(p.x, p.a), boost::math::gamma_p(p.a, p.x, pol))
PAIR(chi_square_upper_tail, 8, statgraph::zpgx2(p.x, static_cast<std::int32_t>(p.a)),
     boost::math::cdf(complement(boost::math::chi_squared_distribution<double, double_policy>(p.a), p.x)))
PAIR(incomplete_gamma_far_tails, 10, both_tails(p.x, p.a),
     p.x < p.a ? boost::math::gamma_p(p.a, p.x, pol) : boost::math::gamma_q(p.a, p.x, pol))
PAIR(incomplete_beta, 6, incomplete_beta(p.x, p.a, p.b), boost::math::ibeta(p.a, p.b, p.x, pol))
PAIR(incomplete_beta_large_shapes, 9, incomplete_beta(p.x, p.a, p.b), boost::math::ibeta(p.a, p.b, p.x, pol))
PAIR(incomplete_beta_far_tails, 11, incomplete_beta(p.x, p.a, p.b), boost::math::ibeta(p.a, p.b, p.x, pol))
PAIR(inverse_incomplete_beta, 7, inverse_beta(p.x, p.a, p.b), boost::math::ibeta_inv(p.a, p.b, p.x, pol))
PAIR(f_quantile, 7, f_quantile(p.x, 2 * p.a, 2 * p.b),
     boost::math::quantile(boost::math::fisher_f_distribution<double, double_policy>(2 * p.a, 2 * p.b), p.x))

}  // namespace
