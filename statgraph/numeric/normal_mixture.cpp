// Distribution function, density and quantile of a finite normal mixture
// (the zmxnorm entry of normal.h). Everything is carried on the log scale so
// that far tails keep their precision.
#include <cmath>
#include <cstdint>

#include "statgraph/numeric/normal.h"
#include "statgraph/numeric/quadrature.h"
#include "statgraph/numeric/small.h"

namespace statgraph {

namespace {

// Running sums can start here because, against an ordinary log value, the exponential of the gap
// underflows to 0 and the first component replaces the seed.
constexpr double log_zero = -9007199254740992.0;  // -2^53 stands for ln 0
constexpr double largest = 1.7976931348623157e308;
constexpr double smallest_deviation = 1.053671212772351e-8;

// ln(e^a + e^b); for a log probability the result is capped at 0.
double LogSumOfExpProb(double a, double b, bool probability) {
  double r;
  if (a == b) {
    // Taking equal arguments apart also keeps two equal infinities from giving NaN in the
    // subtraction below.
    r = a + 0.6931471805599453;
  } else {
    const double larger = a > b ? a : b, smaller = a > b ? b : a;
    // With the larger term factored out the exponent is never positive. For -1000 and -1001 this
    // gives -1000 + ln(1 + e^-1), about -999.687, although both exponentials would underflow.
    r = larger + zln1px(std::exp(smaller - larger));
  }
  return probability && r > 0 ? 0.0 : r;
}

// Returns the code of the first fault met, with j counted from 0: for k = 3 a bad weight gives 3
// to 5, a bad deviation 6 to 8, a bad total 30.
std::int32_t VerifyQ(const normal_mixture_request* rq) {
  const std::int32_t k = rq->k;
  double total = 0;
  for (std::int32_t j = 0; j < k; ++j) {
    const double w = rq->weights[j];
    // The negated test also rejects NaN, and refusing a weight of 0 keeps its logarithm finite
    // later.
    if (!(w > 0 && w <= 1)) return j + k;
    total += w;
    if (total > 1.000000000000001) return 10 * k;
    if (!(rq->deviations[j] >= 0)) return j + 2 * k;
  }
  if (total < 0.9999999999999989 || total > 1.000000000000001) return 10 * k;
  return 0;
}

// Diminishing-increment insertion sort of the components by mean.
void SortAccordingToTheMeans(normal_mixture_request* rq) {
  const std::int32_t k = rq->k;
  for (std::int32_t gap = k / 2; gap >= 1; gap /= 2) {
    for (std::int32_t i = gap; i < k; ++i) {
      // The three arrays move together so that one index keeps naming one component. For k = 5 the
      // gaps are 2 and 1, and the pass with gap 1 completes the order.
      const double m = rq->means[i], w = rq->weights[i], s = rq->deviations[i];
      std::int32_t j = i;
      for (; j >= gap && rq->means[j - gap] > m; j -= gap) {
        rq->means[j] = rq->means[j - gap];
        rq->weights[j] = rq->weights[j - gap];
        rq->deviations[j] = rq->deviations[j - gap];
      }
      rq->means[j] = m;
      rq->weights[j] = w;
      rq->deviations[j] = s;
    }
  }
}

std::int32_t ComputeTheProbOrTheDens(normal_mixture_request* rq) {
  double lc = log_zero, ls = log_zero, ld = log_zero;
  for (std::int32_t j = 0; j < rq->k; ++j) {
    // A deviation of 0 passes VerifyQ; the floor keeps the division and the logarithm finite. Such
    // a component is nearly a step that contributes half its weight at its own mean.
    const double sigma = rq->deviations[j] > smallest_deviation ? rq->deviations[j] : smallest_deviation;
    const double z = (rq->x - rq->means[j]) / sigma;
    double c = 0, s = 0, d = 0;
    if (zlognrm(z, &c, &s, &d) != 0) {
      rq->log_cdf = rq->log_survival = rq->log_density = missing_value();
      return 1;
    }
    const double lw = std::log(rq->weights[j]);
    // F and 1 - F are summed separately, because taking one from the other would lose the smaller
    // one's digits.
    lc = LogSumOfExpProb(lc, lw + c, true);
    ls = LogSumOfExpProb(ls, lw + s, true);
    // Subtracting ln sigma turns the density of z into that of x. It may exceed 1, so it is not
    // capped: sigma 0.1 peaks near 3.99.
    ld = LogSumOfExpProb(ld, lw - std::log(sigma) + d, false);
  }
  rq->log_cdf = lc;
  rq->log_survival = ls;
  rq->log_density = ld;
  return 0;
}

// A point of the search with log F, log(1 - F), log f and the slope of log F.
struct search_point {
  double x, lc, ls, ld, slope;
};

// Each evaluation overwrites x and the three logs in the request, so a successful search leaves
// the quantile and its results there simply by evaluating it last.
std::int32_t ComputeF(normal_mixture_request* rq, double x, search_point* point) {
  rq->x = x;
  if (ComputeTheProbOrTheDens(rq) != 0) return 1;
  *point = {x, rq->log_cdf, rq->log_survival, rq->log_density, std::exp(rq->log_density - rq->log_cdf)};
  return 0;
}

// Cubic Hermite model of log F on the bracket [a, b], and its slope.
struct hermite_model {
  double a, b, h, ya, yb, ga, gb, u;
  double value(double x) const {
    const double da = x - a, db = x - b;
    return ((gb * da * da * da + ga * db * db * db) / 3 + u * db * db * (da / 2 - db / 6)) / (h * h) + yb -
           h * gb / 3;
  }
  double slope(double x) const {
    const double da = x - a, db = x - b;
    return (gb * da * da + ga * db * db + u * da * db) / (h * h);
  }
};

// The phase-2 step: the root of the model of log F at ln p inside [a, b].
std::int32_t SolveApproxF(const search_point& left, const search_point& right, double log_p, double* out) {
  hermite_model m{left.x, right.x, right.x - left.x, left.lc, right.lc, left.slope, right.slope, 0};
  // This u makes the value at a equal ya, which completes the interpolation.
  m.u = 2 * (m.ga + m.gb) + 6 * (m.ya - m.yb) / m.h;
  double start = m.a, other = m.b;
  const double d = m.u * m.u - 4 * m.ga * m.gb;
  if (d > 0) {
    const double t1 = (-m.u - std::sqrt(d)) / (2 * m.gb), t2 = (std::sqrt(d) - m.u) / (2 * m.gb);
    // t is the ratio (x - a)/(x - b) where the model's slope vanishes, turned back into x. If the
    // model has not passed ln p by the lower stationary point, Newton starts from b instead.
    const double x1 = (m.a - t1 * m.b) / (1 - t1), x2 = (m.a - t2 * m.b) / (1 - t2);
    const double xs = x1 < x2 ? x1 : x2;
    if (!(m.value(xs) > log_p)) {
      start = m.b;
      other = m.a;
    }
  }
  double x = start;
  bool restarted = false;
  int steps = 0;
  while (steps < 30) {
    ++steps;
    const double s = (m.value(x) - log_p) / m.slope(x);
    x -= s;
    const double scale = std::fabs(x) > 0.001 ? std::fabs(x) : 0.001;
    if (std::fabs(s) < scale * 1e-7) break;
    // Leaving the bracket allows one restart from the other end with a fresh step count; leaving
    // it again is a failure.
    if ((x - m.a) * (x - m.b) > 0 || !std::isfinite(x)) {
      if (restarted) return 1;
      restarted = true;
      x = other;
      steps = 0;
    }
  }
  if (x < m.a) x = m.a;
  if (x > m.b) x = m.b;
  if (!std::isfinite(x)) return 1;
  *out = x;
  return 0;
}

std::int32_t ComputeTheQuantile(normal_mixture_request* rq) {
  const double p = rq->p;
  if (!(p > 0 && p < 1)) return 1;
  const double log_p = std::log(p);
  const std::int32_t k = rq->k;
  search_point previous{}, point{};
  std::int32_t j = 0;
  for (; j < k; ++j) {
    if (ComputeF(rq, rq->means[j], &point) != 0) return 1;
    if (point.lc >= log_p) break;
    previous = point;
  }
  search_point left{}, right{}, current{};
  // The first mean with F >= p selects the phase: none below it means the lower tail, no such mean
  // the upper tail, otherwise its left neighbour closes a bracket.
  if (j == 0) {
    rq->phase = 1;
    rq->target = log_p;
    if (ComputeF(rq, rq->means[0] + rq->deviations[0] * zprobit(p), &current) != 0) return 1;
  } else if (j == k) {
    rq->phase = 3;
    rq->target = zln1px(-p);
    if (ComputeF(rq, rq->means[k - 1] + rq->deviations[k - 1] * zprobit(p), &current) != 0) return 1;
  } else {
    rq->phase = 2;
    rq->target = log_p;
    left = previous;
    right = point;
    for (int side = 0; side < 2; ++side) {
      // Trials five deviations inside each end shorten a wide gap between means. A trial that
      // falls outside the current bracket is skipped.
      const double trial = side == 0 ? left.x + 5 * rq->deviations[j - 1] : right.x - 5 * rq->deviations[j];
      if (side == 0 ? !(trial < right.x) : !(trial > left.x)) continue;
      search_point t{};
      if (ComputeF(rq, trial, &t) != 0) return 1;
      if (t.lc <= log_p) {
        left = t;
      } else {
        right = t;
      }
    }
  }
  double last_x = largest;
  for (int step = 1; step <= 40; ++step) {
    double x;
    if (rq->phase == 1) {
      // Newton's step on ln F, whose slope is f/F. The clamp holds because this phase already
      // knows the quantile is not above the first mean.
      x = current.x + std::exp(current.lc - current.ld) * (log_p - current.lc);
      if (x > rq->means[0]) x = rq->means[0];
    } else if (rq->phase == 3) {
      x = current.x - std::exp(current.ls - current.ld) * (rq->target - current.ls);
      if (x < rq->means[k - 1]) x = rq->means[k - 1];
    } else if (SolveApproxF(left, right, log_p, &x) != 0) {
      return 1;
    }
    search_point fresh{};
    if (ComputeF(rq, x, &fresh) != 0) return 1;
    if (rq->phase == 2) {
      if (fresh.lc <= log_p) {
        left = fresh;
      } else {
        right = fresh;
      }
    } else {
      current = fresh;
    }
    const double value = rq->phase == 3 ? fresh.ls : fresh.lc;
    // Both the probability and the position must settle; the huge initial last_x prevents
    // acceptance on the first step.
    if (std::fabs(value - rq->target) < 1e-5 && std::fabs(x - last_x) < 1e-5) return 0;
    last_x = x;
  }
  return 1;
}

}  // namespace

std::int32_t zmxnorm(normal_mixture_request* rq) {
  // Without components there is nothing to evaluate; 10 k would read as success.
  if (rq->k < 1 || rq->weights == nullptr || rq->means == nullptr || rq->deviations == nullptr) return 1;
  // The bit makes validation run once per request, so a caller that changes the components must
  // clear it to have them checked again.
  if ((rq->state & 1u) == 0) {
    const std::int32_t code = VerifyQ(rq);
    if (code != 0) return code;
    if ((rq->flags & 2u) != 0) SortAccordingToTheMeans(rq);
    rq->state |= 1u;
  }
  if ((rq->flags & 2u) != 0) return ComputeTheQuantile(rq);
  return ComputeTheProbOrTheDens(rq);
}

}  // namespace statgraph
