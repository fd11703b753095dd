// The distribution-fit engine reads the values at most twice through the
// caller's get routine: once for n, min, max and the mean (when any is not
// given), and once more for the standard deviation when the values are not
// kept. BETA, KERNEL and the Johnson fits keep the values, once per
// distinct value in a tree (nodes 512 at a time in a pool of the tree's
// own) or in a growing array, and sort them once. The curve and every
// array that outlives a step live in the engine's pool until zfittrm.
#include "statgraph/numeric/fit.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "host/ordered_tree.h"
#include "host/pool_flags.h"
#include "host/sort_records.h"
#include "host/status.h"
#include "host/supervisor_memory.h"
#include "host/types.h"
#include "host/vector_kernels.h"
#include "runtime/support/text.h"
#include "statgraph/numeric/beta_fit.h"
#include "statgraph/numeric/gamma.h"
#include "statgraph/numeric/kernel_density.h"
#include "statgraph/numeric/small.h"

namespace statgraph {

namespace {

constexpr std::int32_t END_OF_DATA = 0x801;
constexpr double INV_SQRT_2PI = 0.3989422804014327;
constexpr double EPSILON = 1.110223024625157e-16;
// Counts and point numbers travel as doubles but are cast to 32-bit integers later. A given n
// above this limit is treated as not given, while a points value above it is lowered to it.
constexpr double MAX_COUNT = 2147483647.0;
constexpr std::int32_t TREE_NODES = 512;
constexpr std::int32_t ARRAY_GROWTH = 512;
constexpr double PERCENT[9] = {0.01, 0.05, 0.10, 0.25, 0.50, 0.75, 0.90, 0.95, 0.99};

// NaN counts as absent along with the missing values wzmis recognises. Finiteness is not tested
// here, so the fit routines check their parameters with isfinite or usable before they draw.
bool present(double v) { return wzmis(v) == 0 && !std::isnan(v); }

// Statistics whose absence starts a data pass, by kind.
enum : unsigned { NEED_N = 1, NEED_MEAN = 2, NEED_MIN = 4, NEED_MAX = 8 };

// RULES is indexed by the block's kind, as is FITS in run, so a new or moved kind must keep its
// place in both tables.
struct kind_rule {
  unsigned statistics;  // NEED_... that start a pass when missing
  // True for each kind that keeps values, because the reading pass is what fills the tree or the
  // array. Statistics supplied by the caller cannot replace it.
  bool always_pass;
  bool needs_std;
  bool keeps_values;
};

// The parametric kinds other than NORMAL estimate what the caller does not
// give from the mean and standard deviation and draw over the data's range,
// so all of them gather n, mean, min and max.
constexpr kind_rule RULES[10] = {
    {NEED_N | NEED_MEAN, false, true, false},                         // normal
    {NEED_N | NEED_MEAN | NEED_MIN | NEED_MAX, false, false, false},  // exponential
    {NEED_N | NEED_MEAN | NEED_MIN | NEED_MAX, false, true, false},   // lognormal
    {NEED_N | NEED_MEAN | NEED_MIN | NEED_MAX, false, true, false},   // Weibull
    {NEED_N | NEED_MEAN | NEED_MIN | NEED_MAX, false, true, false},   // Weibull, second form
    {NEED_N | NEED_MEAN | NEED_MIN | NEED_MAX, false, true, false},   // gamma
    {0, true, true, true},                                            // beta
    {NEED_N | NEED_MEAN | NEED_MIN | NEED_MAX, true, true, true},     // Johnson SB
    {NEED_N | NEED_MEAN | NEED_MIN | NEED_MAX, true, true, true},     // Johnson SU
    {0, true, false, true},                                           // kernel
};

// Asking for 1 byte when 0 are wanted leaves null to mean failure alone. The zero fill matters to
// treeit: a fresh node's count must start at 0 and the last node of a batch must have a null link.
void* allocate(host_pool* pool, std::size_t bytes) {
  if (pool == nullptr || bytes > UINT32_MAX) return nullptr;
  return kiv::vmalcp_handler(pool, static_cast<std::uint32_t>(bytes == 0 ? 1 : bytes), POOL_ZERO_FILL);
}

void release(host_pool* pool, void* block) {
  if (pool != nullptr && block != nullptr) kiv::vmfree_handler(pool, block, 0, 4);
}

class engine {
 public:
  explicit engine(fit_block* b) : b_(b) {}
  // tree_pool is still set here only when run returned before copytree deleted it. The sorted
  // array goes back to the block's pool, which stays alive with the curve for the caller.
  ~engine() {
    if (w_.tree_pool != nullptr) host::xmpoold(w_.tree_pool);
    release(b_->pool, w_.sorted);
  }
  std::int32_t run();

 private:
  // One reading pass; visit(value) sees each non-missing value, at most
  // limit of them. The count of values read, or -1 with status_ set when
  // get failed or memory ran out.
  template <class Visit>
  double pass(double limit, Visit visit);
  std::int32_t keep(const double* values, std::int32_t count);
  std::int32_t append(double v);

  fit_block* b_;
  fit_work w_{};
  std::int32_t status_ = 0;
};

// Missing values are not counted against limit, so a source with gaps is read further until limit
// real values have arrived or it ends. Kinds that keep values store them during the pass through
// keep, chunk by chunk, after visit has seen them.
template <class Visit>
double engine::pass(double limit, Visit visit) {
  double values[FIT_CHUNK];
  double count = 0;
  while (count < limit) {
    const auto want = static_cast<std::int32_t>(std::min(static_cast<double>(FIT_CHUNK), limit - count));
    if (want < 1) break;
    std::int32_t delivered = want;
    const std::int32_t st = b_->get(b_, values, &delivered);
    // The end mark is recognised before the failure test so that it cannot be taken for an error,
    // and the values delivered with it are still processed below.
    const bool end = st == END_OF_DATA;
    if (!end && st_failed(static_cast<status_t>(st))) {
      status_ = st;
      return -1;
    }
    // The count comes from the caller's routine. Clamping it keeps the index inside values and the
    // total within limit.
    delivered = std::clamp(delivered, 0, want);
    std::int32_t kept = 0;
    for (std::int32_t i = 0; i < delivered && count < limit; ++i) {
      if (!present(values[i])) continue;
      // Compacting in place works because kept never passes i: a value is written only to a slot
      // that has already been read.
      values[kept++] = values[i];
      count += 1;
      visit(values[i]);
    }
    if (kept > 0) {
      const std::int32_t st2 = keep(values, kept);
      if (st2 != 0) {
        status_ = st2;
        return -1;
      }
    }
    // The end, or a source that has nothing more to give.
    if (end || delivered == 0) break;
  }
  return count;
}

std::int32_t engine::keep(const double* values, std::int32_t count) {
  if (!RULES[b_->kind].keeps_values) return 0;
  // A non-null tree pool is the sign that run chose the tree; otherwise the values go to the
  // array.
  if (w_.tree_pool != nullptr) return treeit(&w_, values, count);
  for (std::int32_t i = 0; i < count; ++i)
    if (append(values[i]) != 0) return FIT_NO_MEMORY;
  return 0;
}

// The array grows by 512 values at a time: the 1st value takes room for 512, the 513th raises it
// to 1024. When run has reserved room for a given n, the pass limit keeps the count within it and
// no growth happens.
std::int32_t engine::append(double v) {
  if (w_.sorted_count >= w_.sorted_capacity) {
    const std::int64_t capacity = static_cast<std::int64_t>(w_.sorted_capacity) + ARRAY_GROWTH;
    // The size must fit the 32-bit byte count of the allocator, so the test comes before the cast,
    // which would otherwise wrap.
    if (capacity * 8 > UINT32_MAX) return FIT_NO_MEMORY;
    const auto bytes = static_cast<std::uint32_t>(capacity * 8);
    void* grown = w_.sorted == nullptr ? allocate(b_->pool, bytes)
                                       : host::xmrealc(b_->pool, w_.sorted, -1, bytes, XMREALC_ZERO_FILL);
    if (grown == nullptr) return FIT_NO_MEMORY;
    w_.sorted = static_cast<double*>(grown);
    w_.sorted_capacity = static_cast<std::int32_t>(capacity);
  }
  w_.sorted[w_.sorted_count++] = v;
  return 0;
}

// The order of the steps matters: the pass settles n, mean, min and max; sorting needs that n; the
// deviation needs the mean; the fit needs them all and sets the density and range that fitpoints
// draws. Any non-zero status ends the run, and the pool, once created, stays with the block until
// zfittrm.
std::int32_t engine::run() {
  fit_block* b = b_;
  w_.block = b;
  // A negative peak height tells fitpoints that there is no extra point to insert. Only the normal
  // and exponential fits shown here replace it.
  w_.peak_y = -1;
  w_.key_offset = static_cast<std::int32_t>(offsetof(value_node, value));
  if (b->scale != FIT_COUNT && b->scale != FIT_PROPORTION) b->scale = FIT_PERCENT;
  // An n of 1 or of 3e9 is dropped as if it had not been given, which forces a pass that counts
  // the values.
  if (present(b->n) && (b->n < 2.0 || b->n > MAX_COUNT)) b->n = missing_value();
  if (!present(b->width)) b->width = 1.0;
  // The kind must be checked before it indexes RULES.
  if (b->kind < FIT_NORMAL || b->kind > FIT_KERNEL) return 1;
  const kind_rule& rule = RULES[b->kind];

  const bool normal = b->kind == FIT_NORMAL;
  // A standard deviation the caller gives (NORMAL's sigma, or the block's
  // std) is used as given, whether or not a pass runs.
  const bool std_needed = rule.needs_std && !present(b->std) && !(normal && present(b->param2));
  unsigned stats = rule.statistics;
  // NORMAL with mu given needs no sample mean: mu is the mean in force, also
  // for a standard deviation computed without a statistics pass.
  if (normal && present(b->param1)) stats &= ~static_cast<unsigned>(NEED_MEAN);
  // A missing n starts a pass for every kind. With n and mu given, NORMAL needs none, and if sigma
  // is absent too, the values are read just once, for the deviation.
  const bool pass_needed = rule.always_pass || !present(b->n) || ((stats & NEED_MEAN) && !present(b->mean)) ||
                           ((stats & NEED_MIN) && !present(b->min)) ||
                           ((stats & NEED_MAX) && !present(b->max));

  b->pool = host::xmpoolc(0, 1024, 4096);
  if (b->pool == nullptr) return FIT_NO_MEMORY;
  if (!present(b->points) || b->points < 1.0) b->points = b->kind == FIT_KERNEL ? 512 : 200;
  if (b->points > MAX_COUNT) b->points = MAX_COUNT;

  if (rule.keeps_values) {
    if (b->keep_array == 0) {
      w_.tree_pool = host::xmpoolc(0, 1024, 4096);
      if (w_.tree_pool == nullptr) return FIT_NO_MEMORY;
    } else if (present(b->n)) {
      const auto n = static_cast<std::int64_t>(b->n);
      // A given n above 536870911 needs more bytes than 32 bits can express, so allocate answers
      // null and the run ends with FIT_NO_MEMORY.
      w_.sorted = static_cast<double*>(allocate(b->pool, static_cast<std::size_t>(n) * 8));
      if (w_.sorted == nullptr) return FIT_NO_MEMORY;
      w_.sorted_capacity = static_cast<std::int32_t>(n);
    }
  }
  const double limit = present(b->n) ? std::trunc(b->n) : MAX_COUNT;

  if (pass_needed) {
    double lo = DBL_MAX, hi = -DBL_MAX, sum = 0;
    const double n = pass(limit, [&](double v) {
      lo = std::min(lo, v);
      hi = std::max(hi, v);
      sum += v;
    });
    if (n < 0) return status_;
    // A spread needs at least two values. Zero points and a null curve tell the caller that there
    // is nothing to draw.
    if (n < 2) {
      b->points = 0;
      b->curve = nullptr;
      return 1;
    }
    // reset follows each successful pass, when there is one, because the deviation may need the
    // values again through the same get.
    if (b->reset != nullptr) b->reset(b);
    // What was read replaces what the caller gave: with n = 1000 and a source that ends after 640
    // values, n becomes 640. The given min, max and mean are overwritten too.
    b->n = n;
    b->min = lo;
    b->max = hi;
    b->mean = sum / n;
  }
  const double n = b->n;

  if (rule.keeps_values) {
    if (w_.tree_pool != nullptr) {
      // This must follow the assignment of b->n, from which copytree sizes its array.
      const std::int32_t st = copytree(&w_);
      if (st != 0) return st;
    } else {
      std::sort(w_.sorted, w_.sorted + w_.sorted_count);
    }
    for (int i = 0; i < 9; ++i) {
      std::int32_t lo = 0, hi = 0;
      // f is the weight of the upper of two neighbouring order statistics, so the values must
      // already be ascending.
      const double f = calcfrac(&w_, &lo, &hi, w_.sorted_count, PERCENT[i]);
      b->percentiles[i] = (1 - f) * w_.sorted[lo] + f * w_.sorted[hi];
    }
    // Indexes 5 and 3 are the 75th and 25th percentiles in PERCENT.
    w_.iqr = b->percentiles[5] - b->percentiles[3];
  }
  w_.range = b->max - b->min;

  if (std_needed) {
    // The sample mean when a pass computed it, else the mean in force.
    const double mean = !pass_needed && normal && present(b->param1) ? b->param1 : b->mean;
    // Squares scaled: values beyond 1e154 or below 1e-154 keep their
    // deviation.
    scaled_squares ss;
    // Kept values give the deviation without a second reading. This also means that the second
    // pass runs only for kinds whose keep does nothing, so no value is stored twice.
    if (rule.keeps_values) {
      for (std::int32_t i = 0; i < w_.sorted_count; ++i) ss.add(w_.sorted[i] - mean);
    } else {
      const double read = pass(limit, [&](double v) { ss.add(v - mean); });
      if (read < 0) return status_;
      if (b->reset != nullptr) b->reset(b);
    }
    // A deviation within a thousand roundings of the mean is no spread.
    const double sd = ss.root_mean(n - 1);
    // With a mean of 1000, a deviation up to about 1.1e-10 becomes 0. Fits that must estimate a
    // scale from it then answer 1 instead of drawing a spike made of rounding errors.
    b->std = sd <= std::fabs(mean) * 1.1102230246251565e-13 ? 0.0 : sd;
  }

  if (b->kind == FIT_BETA && b->std > 0) {
    double s3 = 0, s4 = 0;
    for (std::int32_t i = 0; i < w_.sorted_count; ++i) {
      const double z = (w_.sorted[i] - b->mean) / b->std;
      s3 += z * z * z;
      s4 += z * z * z * z;
    }
    if (n - 2 > 1.110223024625157e-13) {
      // These are the sample skewness and excess kurtosis with small-sample factors. For n = 10, c
      // is 10/72 and the kurtosis subtracts 3 * 81/56, about 4.34. Two values allow neither, three
      // only the skewness, as the divisors n - 2 and n - 3 would be 0.
      const double c = n / ((n - 1) * (n - 2));
      // A sum of cubes this close to 0 is rounding left over from symmetric data and is taken as
      // exactly 0.
      w_.skewness = std::fabs(s3) < n * 1.110223024625157e-13 ? 0 : c * s3;
      if (n - 3 > 1.110223024625157e-13)
        w_.kurtosis = c * s4 * (n + 1) / (n - 3) - 3 * (n - 1) * (n - 1) / ((n - 2) * (n - 3));
    }
  }

  std::int32_t st;
  if (b->kind == FIT_KERNEL) {
    st = fitkernel(&w_);
  } else {
    using fit_routine = std::int32_t (*)(fit_work*);
    constexpr fit_routine FITS[9] = {fitnormal, fitexponential, fitlognormal, fitweibull, fitweibull2,
                                     fitgamma,  fitbeta,        fitsb,        fitsu};
    // The fit routine must succeed before fitpoints runs, since it supplies density, xlo and xhi.
    // KERNEL has no entry in FITS and is handled in the branch above.
    st = FITS[b->kind](&w_);
    if (st == 0) st = fitpoints(&w_);
  }
  if (st == 0 && b->scale != FIT_COUNT && b->curve != nullptr) {
    // The parametric curves are built in counts, with n and width in their constant, so FIT_COUNT
    // needs no step here. For n = 200, a height of 30 becomes 15 percent or a proportion of 0.15.
    const double factor = b->scale == FIT_PERCENT ? 100 / n : 1 / n;
    const auto points = static_cast<std::int32_t>(b->points);
    for (std::int32_t i = 0; i < points; ++i) b->curve[i].y *= factor;
  }
  return st;
}

// The threshold of a kind drawn above it: the caller's, else 0. 1 when the
// values do not lie above it.
std::int32_t threshold(const fit_block* b, double* theta, bool strictly) {
  *theta = present(b->param1) ? b->param1 : 0.0;
  // The negated comparisons also reject a NaN. The lognormal fit asks for the strict form because
  // it takes the logarithm of the distance to theta; Weibull and gamma accept a minimum equal to
  // theta.
  if (strictly ? !(b->min > *theta) : !(b->min >= *theta)) return 1;
  // This catches data lying entirely on the threshold, which would leave a mean distance of 0 to
  // divide by.
  if (!(b->mean - *theta > 0)) return 1;
  return 0;
}

// Curve range of the kinds drawn from their threshold over the data.
void data_range(fit_work* w, double from) {
  const fit_block* b = w->block;
  w->xlo = present(b->lower) ? std::min(b->lower, from) : from;
  w->xhi = present(b->upper) ? std::max(b->upper, b->max) : b->max;
}

bool usable(double v) { return std::isfinite(v) && v > 0; }

}  // namespace

// The old curve and pool pointers are overwritten without being freed, so a block used before must
// go through zfittrm first. It must do so after a failed fit as well, since the pool may already
// exist.
std::int32_t zfit(fit_block* block) {
  if (block == nullptr || block->get == nullptr) return 1;
  block->curve = nullptr;
  block->pool = nullptr;
  engine e(block);
  return e.run();
}

// Clearing both pointers makes a second call harmless, as it returns at the null pool.
void zfittrm(fit_block* block) {
  if (block == nullptr || block->pool == nullptr) return;
  release(block->pool, block->curve);
  host::xmpoold(block->pool);
  block->curve = nullptr;
  block->pool = nullptr;
}

// Each distinct value takes one node whose count holds its repeats. The values 4, 4, 7 give two
// nodes with counts 2 and 1: the node tried for the second 4 is not inserted and serves again for
// the 7.
std::int32_t treeit(fit_work* work, const double* buffer, std::int32_t count) {
  for (std::int32_t i = 0; i < count; ++i) {
    if (!present(buffer[i])) continue;
    if (work->next_free == nullptr) {
      auto* nodes = static_cast<value_node*>(allocate(work->tree_pool, sizeof(value_node) * TREE_NODES));
      if (nodes == nullptr) return FIT_NO_MEMORY;
      // Free nodes are chained through link. The last one keeps its null link from the zero fill,
      // so using up the batch makes next_free null and brings the next allocation.
      for (std::int32_t k = 0; k + 1 < TREE_NODES; ++k) nodes[k].link = &nodes[k + 1];
      work->next_free = nodes;
    }
    value_node* node = work->next_free;
    // The rest of the free chain is saved first, because link is cleared before the node is
    // offered to the tree.
    auto* chained = static_cast<value_node*>(node->link);
    node->link = nullptr;
    node->right = nullptr;
    node->height = 0;
    node->value = buffer[i];
    auto* holder = static_cast<value_node*>(
        host::ztrebld(&work->tree_root, node, host::TREE_KEY_DOUBLE, work->key_offset));
    if (holder == nullptr) return FIT_NO_MEMORY;
    // The holder is either the new node or the one already holding an equal value. A rejected
    // node's own count is not touched, so it is still 0 when the node is used again.
    holder->count += 1;
    if (holder == node) {
      work->next_free = chained;
    } else {
      node->link = chained;  // not inserted: the node stays free
    }
  }
  return 0;
}

std::int32_t copytree(fit_work* work) {
  fit_block* b = work->block;
  const auto n = static_cast<std::int64_t>(b->n);
  release(b->pool, work->sorted);
  work->sorted = static_cast<double*>(allocate(b->pool, static_cast<std::size_t>(n) * 8));
  work->sorted_count = 0;
  work->sorted_capacity = 0;
  if (work->sorted == nullptr) return FIT_NO_MEMORY;
  work->sorted_capacity = static_cast<std::int32_t>(n);
  // From here on the tree is walked as a list from its root through link, no longer searched, and
  // no value may be inserted any more.
  host::ztrelst(&work->tree_root);
  for (auto* node = static_cast<value_node*>(work->tree_root); node != nullptr;
       node = static_cast<value_node*>(node->link))
    for (std::int32_t k = 0; k < node->count && work->sorted_count < n; ++k)
      work->sorted[work->sorted_count++] = node->value;
  // The nodes are no longer needed once copied. Clearing the pool pointer keeps the engine's
  // destructor from deleting it a second time.
  host::xmpoold(work->tree_pool);
  work->tree_pool = nullptr;
  work->tree_root = nullptr;
  work->next_free = nullptr;
  return 0;
}

// Percentile by averaging at whole positions: for n = 20 and p = 0.25, p * n is 5, so the values
// at indexes 4 and 5 get half weight each. For n = 10 it is 2.5, and the value at index 2 gets
// full weight.
double calcfrac(fit_work*, std::int32_t* lo, std::int32_t* hi, double n, double p) {
  const double eps = std::min(1e-12 * n, 1e-8);
  const double pn = p * n;
  // eps lifts a product that rounding left just below a whole number up to it. The remainder g is
  // then slightly negative and still gives the weight 0.5.
  const double j = std::trunc(pn + eps);
  const double g = pn - j;
  const double w = g > 1e-10 ? 1.0 : 0.5;
  // Clamping handles the extremes: for n = 5 and p = 0.01, j is 0 and both indexes become 0, the
  // smallest value.
  const double last = std::max(std::trunc(n) - 1, 0.0);
  *lo = static_cast<std::int32_t>(std::clamp(j - 1, 0.0, last));
  *hi = static_cast<std::int32_t>(std::clamp(j, 0.0, last));
  return w;
}

std::int32_t fitpoints(fit_work* work) {
  fit_block* b = work->block;
  // The grid needs its two end points, whatever was asked for.
  const std::int32_t P = std::max(static_cast<std::int32_t>(b->points), 2);
  const double xlo = work->xlo, xhi = work->xhi, px = work->peak_x, py = work->peak_y;
  // Besides infinities and NaN this rejects an empty range, for which the step would be 0 or
  // negative.
  if (!std::isfinite(xlo) || !std::isfinite(xhi) || !(xlo < xhi)) return 1;
  const bool peak = py >= 0 && xlo < px && px < xhi;
  const std::int64_t room = static_cast<std::int64_t>(P) + (peak ? 1 : 0);
  auto* curve = static_cast<fit_curve_point*>(
      allocate(b->pool, static_cast<std::size_t>(room) * sizeof(fit_curve_point)));
  if (curve == nullptr) return FIT_NO_MEMORY;
  b->curve = curve;
  const double step = (xhi - xlo) / (P - 1);
  std::int32_t k = 0;
  for (std::int32_t i = 0; i < P; ++i) {
    // The last point is set to xhi itself, because adding up rounded steps could miss it slightly.
    const double x = i == P - 1 ? xhi : xlo + i * step;
    curve[k++] = {x, work->density(x, work)};
    // The peak goes in only where it falls strictly between two grid points. Over 0 to 10 with 5
    // points, a peak at 6 gives 0, 2.5, 5, 6, 7.5, 10, while a peak at 5 is already on the grid.
    if (peak && i < P - 1 && x < px && px < x + step && k < room) curve[k++] = {px, py};
  }
  // The caller's points becomes the number stored, which can be one more than was asked for. The
  // scaling loop in run relies on it.
  b->points = k;
  return 0;
}

std::int32_t fitnormal(fit_work* w) {
  const fit_block* b = w->block;
  const double mu = present(b->param1) ? b->param1 : b->mean;
  const double sigma = present(b->param2) ? b->param2 : b->std;
  const double lower = present(b->lower) ? b->lower : DBL_MAX;
  const double upper = present(b->upper) ? b->upper : -DBL_MAX;
  if (!(std::fabs(sigma) >= EPSILON) || !std::isfinite(sigma) || !std::isfinite(mu)) return 1;
  w->normal_mu = mu;
  w->normal_sigma = sigma;
  w->xlo = std::min(lower, mu - 3 * sigma);
  w->xhi = std::max(upper, mu + 3 * sigma);
  // Expected count per interval at the centre: n = 100, width = 2 and sigma = 5 give about 15.96.
  // It is also the peak height, as the exponential is 1 at mu.
  w->c = b->n * b->width * INV_SQRT_2PI / sigma;
  w->peak_x = mu;
  w->peak_y = w->c;
  w->density = normalplot;
  return 0;
}

double normalplot(double x, fit_work* w) {
  const double z = (x - w->normal_mu) / w->normal_sigma;
  if (std::fabs(z) > 4) return 0;
  return w->c * std::exp(-z * z / 2);
}

std::int32_t fitexponential(fit_work* w) {
  const fit_block* b = w->block;
  double theta = b->min;
  // A given threshold above the data is lowered to the minimum. With min = 2 and mean = 5 and
  // nothing given, theta is 2 and sigma is 3.
  if (present(b->param1)) theta = std::min(b->param1, b->min);
  const double sigma = present(b->param2) ? b->param2 : b->mean - theta;
  // All values equal leave no scale: there is no curve to draw.
  if (!usable(sigma) || !std::isfinite(theta)) return 1;
  w->expo_theta = theta;
  w->expo_sigma = sigma;
  w->c = b->n * b->width / sigma;
  w->peak_x = theta;
  // expoplot answers 0 at theta itself, so the jump to full height needs its own point, wanted
  // only when both bounds enclose theta.
  w->peak_y = present(b->lower) && present(b->upper) && b->lower <= theta && theta <= b->upper ? w->c : 0.0;
  data_range(w, theta);
  w->density = expoplot;
  return 0;
}

double expoplot(double x, fit_work* w) {
  const double z = (x - w->expo_theta) / w->expo_sigma;
  return z > 0 && z <= 10 ? w->c * std::exp(-z) : 0;
}

namespace {
// The margin is relative, so for theta = 1000 x must exceed about 1000.0001, while for theta = 0
// any positive x will do. It keeps the densities away from the logarithm of 0 and from powers that
// grow without limit.
bool above(double x, double theta) { return x - theta > 1e-7 * std::fabs(theta); }
bool below(double x, double u) { return u - x > 1e-7 * std::fabs(u); }
}  // namespace

std::int32_t fitlognormal(fit_work* w) {
  const fit_block* b = w->block;
  double theta;
  if (threshold(b, &theta, true) != 0) return 1;
  const double m = b->mean - theta, s = b->std;
  double sigma = b->param2, zeta = b->param3;
  if (!present(sigma)) {
    if (!usable(s)) return 1;
    // Matching moments: for m = s = 10, sigma squared is ln 2 and zeta about 1.956, which gives
    // back the mean 10. log1p keeps small ratios s/m accurate.
    sigma = std::sqrt(std::log1p((s / m) * (s / m)));
  }
  if (!present(zeta)) zeta = std::log(m) - sigma * sigma / 2;
  if (!usable(sigma) || !std::isfinite(zeta)) return 1;
  w->logn_theta = theta;
  w->logn_zeta = zeta;
  w->logn_sigma = sigma;
  w->c = INV_SQRT_2PI * b->n * b->width / sigma;
  data_range(w, theta);
  w->density = lognormplot;
  return 0;
}

double lognormplot(double x, fit_work* w) {
  if (!above(x, w->logn_theta)) return 0;
  const double z = (std::log(x - w->logn_theta) - w->logn_zeta) / w->logn_sigma;
  if (std::fabs(z) > 5) return 0;
  // Dividing by the distance to theta turns the normal density of the logarithm into a density of
  // x.
  return w->c * std::exp(-z * z / 2) / (x - w->logn_theta);
}

namespace {
// Weibull shape c whose coefficient of variation squared is cv2:
// Γ(1 + 2/c)/Γ(1 + 1/c)² - 1 falls as c grows, so bisect on ln c.
double weibull_shape(double cv2) {
  auto f = [](double c) { return std::exp(zlgamma(1 + 2 / c) - 2 * zlgamma(1 + 1 / c)) - 1; };
  // The bracket limits the shape to 0.02 through 200. A cv2 beyond what these can produce ends at
  // the nearer limit instead of failing. As a check, cv2 = 1 leads to shape 1, the exponential
  // case.
  double lo = std::log(0.02), hi = std::log(200.0);
  for (int i = 0; i < 200; ++i) {
    const double mid = (lo + hi) / 2;
    if (f(std::exp(mid)) > cv2)
      lo = mid;
    else
      hi = mid;
  }
  return std::exp((lo + hi) / 2);
}
}  // namespace

std::int32_t fitweibull(fit_work* w) {
  const fit_block* b = w->block;
  double theta;
  if (threshold(b, &theta, false) != 0) return 1;
  const double m = b->mean - theta, s = b->std;
  double c = b->param3, sigma = b->param2;
  if (!present(c)) {
    if (!usable(s)) return 1;
    c = weibull_shape((s / m) * (s / m));
  }
  if (!usable(c)) return 1;
  // The mean distance of a Weibull variable is sigma times Γ(1 + 1/c), so for c = 2 and m = 10
  // sigma is about 11.28. A given c is used here as it stands, and no deviation is needed then.
  if (!present(sigma)) sigma = m / std::exp(zlgamma(1 + 1 / c));
  if (!usable(sigma)) return 1;
  w->weib_theta = theta;
  w->weib_c = c;
  w->weib_sigma = sigma;
  w->c = b->n * b->width * c / sigma;
  data_range(w, theta);
  w->density = weibullplot;
  return 0;
}

// Both Weibull kinds share one estimate and one curve; the separate name fills the second one's
// place in FITS.
std::int32_t fitweibull2(fit_work* w) { return fitweibull(w); }

double weibullplot(double x, fit_work* w) {
  if (!above(x, w->weib_theta)) return 0;
  const double z = (x - w->weib_theta) / w->weib_sigma;
  const double zc = std::pow(z, w->weib_c);
  if (zc > 10) return 0;
  return w->c * std::pow(z, w->weib_c - 1) * std::exp(-zc);
}

std::int32_t fitgamma(fit_work* w) {
  const fit_block* b = w->block;
  double theta;
  if (threshold(b, &theta, false) != 0) return 1;
  const double m = b->mean - theta, s = b->std;
  double alpha = b->param3, sigma = b->param2;
  if (!present(alpha) || !present(sigma)) {
    if (!usable(s)) return 1;
    // From mean alpha * sigma and variance alpha * sigma squared: m = 6 and s = 3 give alpha = 4
    // and sigma = 1.5. A given alpha is kept, and sigma follows from it.
    if (!present(alpha)) alpha = (m / s) * (m / s);
    if (!present(sigma)) sigma = m / alpha;
  }
  if (!usable(alpha) || !usable(sigma)) return 1;
  w->gamma_theta = theta;
  w->gamma_alpha = alpha;
  w->gamma_sigma = sigma;
  // Unlike in the other fits, c is a logarithm here, because the gamma function of a large alpha
  // would overflow. gammaplot adds it inside the exponent.
  w->c = std::log(b->n) + std::log(b->width) - std::log(sigma) - zlgamma(alpha);
  if (!std::isfinite(w->c)) return 1;
  data_range(w, theta);
  w->density = gammaplot;
  return 0;
}

double gammaplot(double x, fit_work* w) {
  if (!above(x, w->gamma_theta)) return 0;
  const double z = (x - w->gamma_theta) / w->gamma_sigma;
  const double t = (w->gamma_alpha - 1) * std::log(z) - z + w->c;
  return t > -708.3964185 ? std::exp(t) : 0;
}

namespace {
// Mean and standard deviation of f over the kept values; false when f is
// not finite somewhere or the spread is 0.
template <class F>
bool transformed_moments(const fit_work* w, F f, double* mean, double* sd) {
  const std::int32_t n = w->sorted_count;
  if (n < 2) return false;
  double sum = 0;
  for (std::int32_t i = 0; i < n; ++i) {
    const double v = f(w->sorted[i]);
    if (!std::isfinite(v)) return false;
    sum += v;
  }
  *mean = sum / n;
  double ss = 0;
  // f is evaluated again for each value rather than stored, so no memory is needed and f must give
  // the same answer both times.
  for (std::int32_t i = 0; i < n; ++i) ss += (f(w->sorted[i]) - *mean) * (f(w->sorted[i]) - *mean);
  *sd = std::sqrt(ss / (n - 1));
  return usable(*sd);
}
}  // namespace

std::int32_t fitsb(fit_work* w) {
  const fit_block* b = w->block;
  // Without a given support it reaches a twentieth of the range past the
  // data on each side.
  const double margin = w->range / 20;
  const double theta = present(b->param1) ? b->param1 : b->min - margin;
  const double sigma = present(b->param2) ? b->param2 : b->max + margin - theta;
  if (!usable(sigma) || !std::isfinite(theta)) return 1;
  // All data must lie strictly inside the support, since the logit is infinite at its ends.
  if (!(b->min > theta) || !(b->max < theta + sigma)) return 1;
  double delta = b->param3, gamma = b->param4;
  if (!present(delta) || !present(gamma)) {
    double mean, sd;
    auto logit = [&](double x) {
      const double u = (x - theta) / sigma;
      return std::log(u / (1 - u));
    };
    if (!transformed_moments(w, logit, &mean, &sd)) return 1;
    // These choices give gamma + delta * logit a mean of 0 and a deviation of 1 over the data:
    // mean 0.5 and sd 2 yield delta = 0.5 and gamma = -0.25. When only delta is given, gamma still
    // centres with it.
    if (!present(delta)) delta = 1 / sd;
    if (!present(gamma)) gamma = -mean * delta;
  }
  if (!usable(delta) || !std::isfinite(gamma)) return 1;
  w->sb_theta = theta;
  w->sb_sigma = sigma;
  w->sb_delta = delta;
  w->sb_gamma = gamma;
  w->c = INV_SQRT_2PI * delta * b->n * b->width / sigma;
  w->xlo = present(b->lower) ? std::min(b->lower, theta) : theta;
  w->xhi = present(b->upper) ? std::max(b->upper, theta + sigma) : theta + sigma;
  w->density = sbplot;
  return 0;
}

double sbplot(double x, fit_work* w) {
  const double top = w->sb_theta + w->sb_sigma;
  // Both ends are cut off because u(1 - u), the divisor below, goes to 0 there.
  if (!above(x, w->sb_theta) || !below(x, top)) return 0;
  const double u = (x - w->sb_theta) / w->sb_sigma;
  const double z = w->sb_gamma + w->sb_delta * std::log(u / (1 - u));
  return w->c * std::exp(-z * z / 2) / (u * (1 - u));
}

std::int32_t fitsu(fit_work* w) {
  const fit_block* b = w->block;
  const double xi = present(b->param1) ? b->param1 : b->mean;
  const double lambda = present(b->param2) ? b->param2 : b->std;
  if (!usable(lambda) || !std::isfinite(xi)) return 1;
  double delta = b->param3, gamma = b->param4;
  if (!present(delta) || !present(gamma)) {
    double mean, sd;
    // asinh accepts any real value, so unlike fitsb this fit needs no support check and is drawn
    // over the data's range.
    if (!transformed_moments(
            w, [&](double x) { return std::asinh((x - xi) / lambda); }, &mean, &sd))
      return 1;
    if (!present(delta)) delta = 1 / sd;
    if (!present(gamma)) gamma = -mean * delta;
  }
  if (!usable(delta) || !std::isfinite(gamma)) return 1;
  w->su_xi = xi;
  w->su_lambda = lambda;
  w->su_delta = delta;
  w->su_gamma = gamma;
  w->c = INV_SQRT_2PI * delta * b->n * b->width / lambda;
  w->xlo = present(b->lower) ? std::min(b->lower, b->min) : b->min;
  w->xhi = present(b->upper) ? std::max(b->upper, b->max) : b->max;
  w->density = suplot;
  return 0;
}

double suplot(double x, fit_work* w) {
  const double v = (x - w->su_xi) / w->su_lambda;
  // The root comes from the derivative of asinh and turns the normal density of z into one of x.
  const double r = std::sqrt(v * v + 1);
  const double z = w->su_gamma + w->su_delta * std::asinh(v);
  return w->c * std::exp(-z * z / 2) / r;
}

}  // namespace statgraph
