/*
 * Splits a series into trend-cycle, seasonal factors and irregular part, under an additive,
 * multiplicative, pseudo-additive or log-additive model. Control runs upward in layers: ztscdtc
 * smooths the series, seasonal averages what is left for each season, the derive_ helpers
 * recombine the parts, and the ztscd wrappers fix the model family. An engine wraps these
 * routines: ztscdi checks the options and picks a stage, ztscdc runs one series through it, and
 * ztscdt releases it. The engine's arrays are shared working storage, so candidate selection
 * overwrites them before the final decomposition fills them again. Negative answers are failures,
 * positive ones are warnings with usable output.
 */
#include "statgraph/numeric/seasonal.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <new>

#include "host/supervisor_memory.h"
#include "host/types.h"
#include "runtime/support/text.h"
#include "statgraph/numeric/guarded.h"
#include "statgraph/numeric/hp_filter.h"
#include "statgraph/numeric/moving_window.h"
#include "statgraph/numeric/series_transforms.h"
#include "statgraph/numeric/small.h"

namespace statgraph {

namespace {

using series_guard::clamp;
using series_guard::half_max;
using series_guard::underflow;

// Lower bound of multiplicative series: a trend-cycle at or below it would
// make the seasonal quotients meaningless.
constexpr double epsilon = 1.110223024625157e-16;

// Takes the place of a missing lambda, and is the preset when the caller supplies no options.
constexpr double default_lambda = 1600.0;
// Upper end of the range ztscdi accepts for lambda; the lower end is 0.
constexpr double largest_lambda = 1000000.0;

// Model families of the decomposition routines.
enum family : std::int32_t { ADDITIVE = 0, MULTIPLICATIVE = 1, PSEUDO_ADDITIVE = 2 };

bool present(double v) { return wzmis(v) == 0; }

void fill(double* a, std::int32_t n, double value) {
  for (std::int32_t t = 0; t < n; ++t) a[t] = value;
}

// The guarded quotient where a clamped value must not be kept: missing
// instead.
double quotient(double a, double b) {
  const double q = divide(a, b);
  if (!present(q) || q <= -clamp || q >= clamp) return missing_value();
  return q;
}

// ---------------------------------------------------------------- components

// Trend-cycle, seasonal-irregular (into sic) and normalised seasonal factors
// repeated along the series (into sc).
std::int32_t seasonal(const double* x, std::int32_t n, std::int32_t s, std::int32_t strict, family kind,
                      double* tcc, double* sic, double* sc) {
  if (x == nullptr || tcc == nullptr || sic == nullptr || sc == nullptr || n < 1) return -99;
  const double missing = missing_value();
  // The family value doubles as the kind argument of ztscdtc, where it chooses the lower bound the
  // series must stay above.
  const std::int32_t rc = ztscdtc(x, n, s, kind, strict, tcc);
  if (rc < 0) {
    // The trend routine failed before any quotient was formed, so both seasonal arrays are set to
    // missing and hold no stale numbers.
    fill(sic, n, missing);
    fill(sc, n, missing);
    return rc;
  }
  // A positive answer means that ztscdtc copied the series into tcc, because s <= 1 or n <= s. The
  // trend then carries the whole series, and the parts below must leave it unchanged when
  // recombined.
  if (rc > 0) {
    // No seasonality to find: the neutral seasonal parts.
    const double neutral = kind == ADDITIVE ? 0.0 : 1.0;
    fill(sic, n, neutral);
    fill(sc, n, neutral);
    return rc;
  }
  // Here 1 < s < n, so the s factors fit in sc.
  std::int32_t usable = 0;
  double total = 0;
  // Each pass handles one position in the season and steps by s. With s = 4 and n = 10, j = 1
  // visits t = 1, 5 and 9. Values without a trend, such as those at both ends, do not enter the
  // mean.
  for (std::int32_t j = 0; j < s; ++j) {
    double sum = 0;
    std::int32_t count = 0;
    for (std::int32_t t = j; t < n; t += s) {
      double v = missing;
      if (kind == ADDITIVE) {
        if (present(x[t]) && present(tcc[t])) v = x[t] - tcc[t];
      } else {
        v = quotient(x[t], tcc[t]);
      }
      sic[t] = v;
      if (present(v)) {
        sum += v;
        ++count;
      }
    }
    // The first s entries of sc serve as the table of raw factors until they are repeated at the
    // end. A season without a usable value stays missing and does not count in the overall mean.
    if (count > 0) {
      sc[j] = sum / count;
      total += sc[j];
      ++usable;
    } else {
      sc[j] = missing;
    }
  }
  // Reached only when no season had a single usable value, so sic is entirely missing here as
  // well.
  if (usable == 0) {
    fill(sc, n, missing);
    return -12;
  }
  // Normalising keeps the level of the series in the trend: additive factors end up averaging 0,
  // the others 1. Additive means 3, 1, -1, 5 have m = 2 and become 1, -1, -3, 3. Multiplicative
  // means 2, 1, 1, 4 also have m = 2 and become 1, 0.5, 0.5, 2.
  const double m = total / usable;
  for (std::int32_t j = 0; j < s; ++j) {
    if (!present(sc[j])) continue;
    if (kind == ADDITIVE) {
      // For the other families, a mean no larger in size than underflow is not divided by, and the
      // factors keep their raw values.
      sc[j] -= m;
    } else if (std::fabs(m) > underflow) {
      sc[j] = quotient(sc[j], m);
    }
  }
  // Runs last because it copies the normalised factors. The source index t % s stays below s, so
  // the loop never reads an entry it has written.
  for (std::int32_t t = s; t < n; ++t) sc[t] = sc[t % s];
  return 0;
}

// The pseudo-additive family multiplies here too; it differs from the multiplicative one only in
// how the irregular is separated, in ic_of.
double tcs_of(double tcc, double sc, family kind) {
  if (!present(tcc) || !present(sc)) return missing_value();
  return kind == ADDITIVE ? tcc + sc : tcc * sc;
}

// In the pseudo-additive model the quotient sic equals sc + ic - 1, so the irregular is sic - sc +
// 1 and stays centred on 1. With sic = 1.25 and sc = 1.10 it is 1.15, while the multiplicative
// family would give about 1.136.
double ic_of(double sic, double sc, family kind) {
  if (!present(sic) || !present(sc)) return missing_value();
  switch (kind) {
    case ADDITIVE:
      return sic - sc;
    case MULTIPLICATIVE:
      return quotient(sic, sc);
    case PSEUDO_ADDITIVE:
      return sic - sc + 1.0;
  }
  return missing_value();
}

// The adjusted series from the trend-cycle and the irregular, or from the
// series and the seasonal factor where one of those is missing. A clamped
// quotient is no adjusted value.
double sa_of(double tcc, double ic, double x, double sc, family kind) {
  // The trend is missing for about half a season at each end, so the second route is what gives
  // adjusted values there. In the interior both factors exist and the first route applies.
  if (present(tcc) && present(ic)) return kind == ADDITIVE ? tcc + ic : tcc * ic;
  if (!present(x) || !present(sc)) return missing_value();
  return kind == ADDITIVE ? x - sc : quotient(x, sc);
}

std::int32_t derive_tcs(const double* x, std::int32_t n, std::int32_t s, std::int32_t strict, family kind,
                        double* tcc, double* sc, double* tcs) {
  // The output array tcs is lent to seasonal as its sic area, which spares a separate array. The
  // loop below then overwrites it, since tcs does not depend on sic.
  const std::int32_t rc = seasonal(x, n, s, strict, kind, tcc, tcs, sc);
  if (rc < 0) return rc;
  for (std::int32_t t = 0; t < n; ++t) tcs[t] = tcs_of(tcc[t], sc[t], kind);
  return rc;
}

std::int32_t derive_ic(const double* x, std::int32_t n, std::int32_t s, std::int32_t strict, family kind,
                       double* tcc, double* sc, double* ic) {
  // Here ic first receives sic and is then converted in place. Each step reads only its own
  // element, so the order of the loop does not matter.
  const std::int32_t rc = seasonal(x, n, s, strict, kind, tcc, ic, sc);
  if (rc < 0) return rc;
  for (std::int32_t t = 0; t < n; ++t) ic[t] = ic_of(ic[t], sc[t], kind);
  return rc;
}

std::int32_t derive_sa(const double* x, std::int32_t n, std::int32_t s, std::int32_t strict, family kind,
                       double* tcc, double* sc, double* sa) {
  const std::int32_t rc = seasonal(x, n, s, strict, kind, tcc, sa, sc);
  if (rc < 0) return rc;
  // At this point sa[t] still holds sic[t]. It is turned into the irregular by ic_of and then, in
  // the same statement, replaced by the adjusted value.
  for (std::int32_t t = 0; t < n; ++t) sa[t] = sa_of(tcc[t], ic_of(sa[t], sc[t], kind), x[t], sc[t], kind);
  return rc;
}

std::int32_t derive_all(const double* x, std::int32_t n, std::int32_t s, std::int32_t strict, family kind,
                        double* tcc, double* sic, double* sc, double* tcs, double* ic, double* sa) {
  // The other three arrays are checked inside seasonal; these must be checked here because
  // seasonal never sees them.
  if (tcs == nullptr || ic == nullptr || sa == nullptr) return -99;
  const double missing = missing_value();
  const std::int32_t rc = seasonal(x, n, s, strict, kind, tcc, sic, sc);
  if (rc < 0) {
    // An answer of -99 can mean n < 1 or an absent array, so nothing is filled in that case. The
    // other failures leave all outputs missing.
    if (rc != -99) {
      fill(tcs, n, missing);
      fill(ic, n, missing);
      fill(sa, n, missing);
    }
    return rc;
  }
  for (std::int32_t t = 0; t < n; ++t) {
    // Without a seasonal factor none of the three can be formed, though tcc and sic may still have
    // values at this t.
    if (!present(sc[t])) {
      tcs[t] = ic[t] = sa[t] = missing;
      continue;
    }
    tcs[t] = tcs_of(tcc[t], sc[t], kind);
    ic[t] = ic_of(sic[t], sc[t], kind);
    sa[t] = sa_of(tcc[t], ic[t], x[t], sc[t], kind);
  }
  return rc;
}

// ---------------------------------------------------------------- engine memory

// Every array of the engine, in the order of the record.
double* decomposition_engine::*const arrays[] = {
    &decomposition_engine::tcc,        &decomposition_engine::sic,         &decomposition_engine::sc,
    &decomposition_engine::deviations, &decomposition_engine::tcs,         &decomposition_engine::ic,
    &decomposition_engine::sa,         &decomposition_engine::pcsa,        &decomposition_engine::tc,
    &decomposition_engine::cc,         &decomposition_engine::filter_work, &decomposition_engine::log_series};

// Doubles per series value of an array: the filter work area holds six.
std::uint64_t width_of(double* decomposition_engine::*array) {
  return array == &decomposition_engine::filter_work ? 6 : 1;
}

// Decides per array from the stage, filter and options that ztscdi has already settled. Stages 14,
// 15 and 16 get no sic because the derive_ helpers use their own output array for it. Stage 10
// holds the six basic components and pcsa. AUTOMATIC needs log_series because LOGADD may be among
// its candidates.
bool needed(const decomposition_engine* e, double* decomposition_engine::*array) {
  const decomposition_options& o = e->options;
  const std::uint8_t st = e->stage;
  if (array == &decomposition_engine::tcc) return st != 99;
  if (array == &decomposition_engine::sic) return st == 10 || st == 12 || st == 13;
  if (array == &decomposition_engine::sc) return st != 99 && st != 11;
  if (array == &decomposition_engine::tcs) return st == 10 || st == 14;
  if (array == &decomposition_engine::ic) return st == 10 || st == 15;
  if (array == &decomposition_engine::sa) return st == 10 || st == 16;
  if (array == &decomposition_engine::pcsa) return st == 10 || (st == 16 && o.want_pcsa != 0);
  if (array == &decomposition_engine::deviations) return o.want_deviations != 0;
  if (array == &decomposition_engine::tc) return e->filter == 20 || e->filter == 21;
  if (array == &decomposition_engine::cc) return e->filter == 20 || e->filter == 22;
  if (array == &decomposition_engine::filter_work) return e->filter != 99;
  if (array == &decomposition_engine::log_series)
    return e->mode == DECOMP_LOGADD || e->mode == DECOMP_AUTOMATIC;
  return false;
}

// Clearing each pointer lets this run again on a half-filled or already emptied engine. Capacity 0
// makes the next ztscdc call allocate afresh.
void free_arrays(decomposition_engine* e) {
  for (auto array : arrays) {
    if (e->*array != nullptr) kiv::vmfree_handler(e->pool, e->*array, 0, 4);
    e->*array = nullptr;
  }
  e->capacity = 0;
}

// Allocates every array the engine needs for c values. On failure all are
// freed again (capacity 0) and *failed_size receives the size refused.
bool allocate_arrays(decomposition_engine* e, std::int32_t c, std::uint64_t* failed_size) {
  // Growing does not keep old contents; ztscdc fills the arrays with missing values before it uses
  // them.
  free_arrays(e);
  for (auto array : arrays) {
    if (!needed(e, array)) continue;
    const std::uint64_t bytes = static_cast<std::uint64_t>(c) * width_of(array) * sizeof(double);
    void* block = nullptr;
    // The size is computed in 64 bits because the host allocator takes 32. The filter work area
    // needs 48 bytes per value, so 100,000,000 values would ask for 4,800,000,000 bytes, which is
    // refused here and not truncated.
    if (bytes <= std::numeric_limits<std::uint32_t>::max()) {
      block = kiv::vmalcp_handler(e->pool, static_cast<std::uint32_t>(bytes), 0);
    }
    // Each pointer is checked: a null array must never reach a routine,
    // whatever the host's memory-error status says.
    if (block == nullptr) {
      e->memory_error |= host::xmemdef();
      if (failed_size != nullptr) *failed_size = bytes;
      free_arrays(e);
      return false;
    }
    e->*array = static_cast<double*>(block);
  }
  e->capacity = c;
  return true;
}

// ---------------------------------------------------------------- model choice

family family_of(std::uint8_t type) {
  // LOGADD falls through to ADDITIVE on purpose of the arithmetic: by the time a family is
  // applied, its series has been replaced by logarithms.
  if (type == DECOMP_MULT) return MULTIPLICATIVE;
  if (type == DECOMP_PSUEDOADD) return PSEUDO_ADDITIVE;
  return ADDITIVE;
}

// For LOGADD, kind becomes 1 while family_of answers ADDITIVE. Code that passes kind to ztscdtc
// must therefore override it for logarithms, as stage 11 does.
void set_model(decomposition_engine* e, std::uint8_t type) {
  e->type = type;
  switch (type) {
    case DECOMP_MULT:
    case DECOMP_LOGADD:
      e->kind = 1;
      break;
    case DECOMP_PSUEDOADD:
      e->kind = 2;
      break;
    default:
      e->kind = 0;
      break;
  }
}

// MULTORADD: additive as soon as a value is negative; pseudo-additive when a
// value is zero or tiny; multiplicative otherwise (also with no value).
std::uint8_t classify(const double* x, std::int32_t n) {
  // The scan goes on after a tiny value because a later negative one still decides. Values 5, 0, 3
  // give the pseudo-additive model, but 5, 0, -1 give the additive one.
  bool tiny = false;
  for (std::int32_t t = 0; t < n; ++t) {
    if (!present(x[t])) continue;
    if (x[t] < 0) return DECOMP_ADD;
    if (x[t] < underflow) tiny = true;
  }
  return tiny ? DECOMP_PSUEDOADD : DECOMP_MULT;
}

using adjust_routine = std::int32_t (*)(const double*, std::int32_t, std::int32_t, std::int32_t, double*,
                                        double*, double*);

// One candidate's single-component decomposition of in into out; LOGADD
// decomposes the logarithms additively and, when asked, transforms back.
std::int32_t candidate_pass(decomposition_engine* e, std::uint8_t candidate, adjust_routine additive,
                            adjust_routine multiplicative, adjust_routine pseudo, const double* in,
                            double* out, bool back) {
  // Each pass overwrites the engine's tcc and sc, and LOGADD also log_series, so only out survives
  // until the next candidate. The input may be an engine array as long as it is none of those
  // three or out.
  const std::int32_t n = e->n, s = e->season, strict = e->strict;
  switch (candidate) {
    case DECOMP_ADD:
      return additive(in, n, s, strict, e->tcc, e->sc, out);
    case DECOMP_MULT:
      return multiplicative(in, n, s, strict, e->tcc, e->sc, out);
    case DECOMP_PSUEDOADD:
      return pseudo(in, n, s, strict, e->tcc, e->sc, out);
    case DECOMP_LOGADD: {
      // Any nonzero answer of the log transform rules this candidate out, with the same code
      // ztscdtc uses for values too low for the model.
      if (ztstfv(in, n, TRANSFORM_LOG, 0.0, e->log_series) != 0) return -20;
      const std::int32_t rc = additive(e->log_series, n, s, strict, e->tcc, e->sc, out);
      // Without the back transform the result stays on the log scale, which is how selectcorr
      // examines the irregular. Failed passes are not transformed.
      if (rc >= 0 && back) ztstiv(out, n, TRANSFORM_LOG, 0.0, out);
      return rc;
    }
  }
  return -99;
}

// The five arrays a selection writes to or passes on. Stage 10 together with AUTOMATIC provides
// them all.
bool arrays_for_selection(const decomposition_engine* e) {
  return e->tcc != nullptr && e->sc != nullptr && e->sa != nullptr && e->tcs != nullptr &&
         e->log_series != nullptr;
}

}  // namespace

// ---------------------------------------------------------------- routines

std::int32_t ztscdtc(const double* series, std::int32_t n, std::int32_t s, std::int32_t kind,
                     std::int32_t strict, double* tcc) {
  if (n < 1 || s < 0 || series == nullptr || tcc == nullptr) return -99;
  // A season of 0 or 1 has nothing to average away.
  if (n <= s || s <= 1) {
    // The series itself is the trend, and the answer 1 tells seasonal to use neutral factors.
    // Missing values are copied along, and no lower bound is checked on this path.
    for (std::int32_t t = 0; t < n; ++t) tcc[t] = series[t];
    return 1;
  }
  const double missing = missing_value();
  // For s = 5 the window reaches 2 values each way. For s = 4 it cannot be symmetric, so it takes
  // 2 back and 1 ahead and is centred in a second step.
  const std::int32_t h = s / 2;
  const bool even = s % 2 == 0;
  // Values beyond half_max / n stay in the averages: sums of n of them stay
  // finite.
  const double lower = kind == 1 ? epsilon : kind == 2 ? -underflow : -half_max / n;
  std::int32_t absent = 0, low = 0;
  // Missing and too low values are counted apart because they fail differently. Kind 1 rejects
  // zero, while kind 2 lets zero pass and rejects only values at or below -underflow.
  for (std::int32_t t = 0; t < n; ++t) {
    if (!present(series[t])) {
      ++absent;
    } else if (series[t] <= lower) {
      ++low;
    }
  }
  // A single present value is enough to get past this test; whether any average results is checked
  // at the end.
  if (absent == n) {
    fill(tcc, n, missing);
    return -10;
  }
  // One value at or below the bound rejects the whole series; it is not skipped like a missing
  // one.
  if (low > 0) {
    fill(tcc, n, missing);
    return -20;
  }
  // Even seasons: a window of s values, h back and h - 1 ahead, then the
  // mean of two neighbours centres it (the 2 x s average).
  ztsmsum(series, n, nullptr, s, even ? h - 1 : h, strict, 0, 0, tcc);
  // An average whose sum overflowed is no value.
  for (std::int32_t t = 0; t < n; ++t)
    if (present(tcc[t]) && !std::isfinite(tcc[t])) tcc[t] = missing;
  // The first h positions and the last few have no full window, so whatever the moving average
  // left there is discarded.
  for (std::int32_t t = 0; t < h; ++t) tcc[t] = missing;
  const std::int32_t tail = even ? h - 1 : h;
  for (std::int32_t t = n - tail; t < n; ++t) tcc[t] = missing;
  // With s = 4 and n = 10, averages exist at t = 2 to 8. The mean of those at t and t + 1 weights
  // x[t-2] to x[t+2] by 1/8, 1/4, 1/4, 1/4, 1/8, so each season counts equally. The loop must run
  // upward, since tcc[t + 1] has to be uncentred still when it is read.
  if (even) {
    for (std::int32_t t = h; t < n - h; ++t) {
      const bool a = present(tcc[t]), b = present(tcc[t + 1]);
      if (a && b) {
        // Halves first: exact, and the sum of two large halves cannot
        // overflow.
        tcc[t] = tcc[t] * 0.5 + tcc[t + 1] * 0.5;
      } else if (strict != 0) {
        // In strict mode both neighbours are required. Otherwise the one present stands for the
        // pair: b is copied, and a is already in place.
        tcc[t] = missing;
      } else if (b) {
        tcc[t] = tcc[t + 1];
      }
    }
    // This entry served only as the right neighbour of the last centred one and was never centred
    // itself. In the example with n = 10 it is t = 8.
    tcc[n - h] = missing;
  }
  for (std::int32_t t = h; t < n - h; ++t)
    if (present(tcc[t])) return 0;
  // The series had present values, but no window produced an average.
  return -11;
}

// This and the next two wrappers only fix the family. They answer 0, the positive 1 for a series
// without a season to find, or a negative failure of seasonal.
std::int32_t ztscdas(const double* series, std::int32_t n, std::int32_t s, std::int32_t strict, double* tcc,
                     double* sic, double* sc) {
  return seasonal(series, n, s, strict, ADDITIVE, tcc, sic, sc);
}
std::int32_t ztscdms(const double* series, std::int32_t n, std::int32_t s, std::int32_t strict, double* tcc,
                     double* sic, double* sc) {
  return seasonal(series, n, s, strict, MULTIPLICATIVE, tcc, sic, sc);
}
std::int32_t ztscdps(const double* series, std::int32_t n, std::int32_t s, std::int32_t strict, double* tcc,
                     double* sic, double* sc) {
  return seasonal(series, n, s, strict, PSEUDO_ADDITIVE, tcc, sic, sc);
}

// These three give the trend-cycle combined with the seasonal factor. The caller supplies no sic
// array, because tcs holds it in the meantime.
std::int32_t ztscdam(const double* series, std::int32_t n, std::int32_t s, std::int32_t strict, double* tcc,
                     double* sc, double* tcs) {
  return derive_tcs(series, n, s, strict, ADDITIVE, tcc, sc, tcs);
}
std::int32_t ztscdmm(const double* series, std::int32_t n, std::int32_t s, std::int32_t strict, double* tcc,
                     double* sc, double* tcs) {
  return derive_tcs(series, n, s, strict, MULTIPLICATIVE, tcc, sc, tcs);
}
std::int32_t ztscdpm(const double* series, std::int32_t n, std::int32_t s, std::int32_t strict, double* tcc,
                     double* sc, double* tcs) {
  return derive_tcs(series, n, s, strict, PSEUDO_ADDITIVE, tcc, sc, tcs);
}

// These three give the irregular, converted in place from the seasonal-irregular values. Their
// signature matches adjust_routine, so selectcorr can pass them as candidates.
std::int32_t ztscdai(const double* series, std::int32_t n, std::int32_t s, std::int32_t strict, double* tcc,
                     double* sc, double* ic) {
  return derive_ic(series, n, s, strict, ADDITIVE, tcc, sc, ic);
}
std::int32_t ztscdmi(const double* series, std::int32_t n, std::int32_t s, std::int32_t strict, double* tcc,
                     double* sc, double* ic) {
  return derive_ic(series, n, s, strict, MULTIPLICATIVE, tcc, sc, ic);
}
std::int32_t ztscdpi(const double* series, std::int32_t n, std::int32_t s, std::int32_t strict, double* tcc,
                     double* sc, double* ic) {
  return derive_ic(series, n, s, strict, PSEUDO_ADDITIVE, tcc, sc, ic);
}

// These three give the adjusted series and are the routines both selection methods use to compare
// models on adjusted values.
std::int32_t ztscdaa(const double* series, std::int32_t n, std::int32_t s, std::int32_t strict, double* tcc,
                     double* sc, double* sa) {
  return derive_sa(series, n, s, strict, ADDITIVE, tcc, sc, sa);
}
std::int32_t ztscdma(const double* series, std::int32_t n, std::int32_t s, std::int32_t strict, double* tcc,
                     double* sc, double* sa) {
  return derive_sa(series, n, s, strict, MULTIPLICATIVE, tcc, sc, sa);
}
std::int32_t ztscdpa(const double* series, std::int32_t n, std::int32_t s, std::int32_t strict, double* tcc,
                     double* sc, double* sa) {
  return derive_sa(series, n, s, strict, PSEUDO_ADDITIVE, tcc, sc, sa);
}

// These three fill all six arrays in one run, so unlike the single-component routines they need a
// separate sic.
std::int32_t ztscda(const double* series, std::int32_t n, std::int32_t s, std::int32_t strict, double* tcc,
                    double* sic, double* sc, double* tcs, double* ic, double* sa) {
  return derive_all(series, n, s, strict, ADDITIVE, tcc, sic, sc, tcs, ic, sa);
}
std::int32_t ztscdm(const double* series, std::int32_t n, std::int32_t s, std::int32_t strict, double* tcc,
                    double* sic, double* sc, double* tcs, double* ic, double* sa) {
  return derive_all(series, n, s, strict, MULTIPLICATIVE, tcc, sic, sc, tcs, ic, sa);
}
std::int32_t ztscdp(const double* series, std::int32_t n, std::int32_t s, std::int32_t strict, double* tcc,
                    double* sic, double* sc, double* tcs, double* ic, double* sa) {
  return derive_all(series, n, s, strict, PSEUDO_ADDITIVE, tcc, sic, sc, tcs, ic, sa);
}

namespace {

// Per-season standard deviation of d(t) = value(t) - centre(t) (centre null:
// 0), repeated along the series.
std::int32_t season_deviations(const double* value, const double* centre, std::int32_t n, std::int32_t s,
                               double* out) {
  if (value == nullptr || out == nullptr || n < 1) return -99;
  const double missing = missing_value();
  // With no more than one season of data, no position has a second value to spread against.
  if (n <= s || s < 1) {
    fill(out, n, missing);
    return 3;
  }
  bool any = false;
  for (std::int32_t j = 0; j < s; ++j) {
    double sum = 0;
    std::int32_t c = 0;
    for (std::int32_t t = j; t < n; t += s) {
      // A term needs both the value and, when a centre is given, its centre; otherwise it counts
      // neither in the sum nor in c.
      if (!present(value[t]) || (centre != nullptr && !present(centre[t]))) continue;
      const double d = centre != nullptr ? value[t] - centre[t] : value[t];
      sum += d * d;
      ++c;
    }
    // The divisor is c - 1, so a single value gives no deviation. Differences 1, -1 and 0 sum to 2
    // in squares, and the result is sqrt(2 / 2) = 1.
    if (c > 1) {
      out[j] = std::sqrt(sum / (c - 1));
      any = true;
    } else {
      out[j] = missing;
    }
  }
  for (std::int32_t t = s; t < n; ++t) out[t] = out[t % s];
  // The answer 3 says that no season had two usable values; ztscdc passes it on as a warning.
  return any ? 0 : 3;
}

}  // namespace

// Measures the seasonal-irregular values around their seasonal factor, which is the spread of the
// irregular within each season.
std::int32_t ztscdmv(const double* sic, const double* sc, std::int32_t n, std::int32_t s, double* out) {
  if (sc == nullptr) return -99;
  return season_deviations(sic, sc, n, s, out);
}

// Measures x around 0 and not around its own mean, so it suits values that are already deviations.
std::int32_t ztscdav(const double* x, std::int32_t n, std::int32_t s, double* out) {
  return season_deviations(x, nullptr, n, s, out);
}

// Autocorrelation of x at lag s, optionally after first differences. Differencing overwrites the
// caller's array, so x must be expendable when that flag is set.
double getcorr(double* x, std::int32_t n, std::int32_t differenced, std::int32_t s) {
  const double missing = missing_value();
  if (x == nullptr || n < 1 || s < 0 || n < s) return missing;
  if (differenced != 0) {
    // Runs from the end so that x[t - 1] is still the original value when it is subtracted. The
    // series 3, 5, 9 becomes missing, 2, 4.
    for (std::int32_t t = n - 1; t >= 1; --t)
      x[t] = present(x[t]) && present(x[t - 1]) ? x[t] - x[t - 1] : missing;
    x[0] = missing;
  }
  double sum = 0, squares = 0;
  std::int32_t c = 0;
  for (std::int32_t t = 0; t < n; ++t) {
    if (!present(x[t])) continue;
    sum += x[t];
    squares += x[t] * x[t];
    ++c;
  }
  if (c == 0) return missing;
  const double m = sum / c;
  // The variance uses the divisor c, to match the covariance below: at lag 0 the two agree and the
  // ratio is 1, up to rounding.
  const double v = (squares - sum * sum / c) / c;
  // At lag n there are no pairs at all, so the covariance is taken as 0.
  if (s == n) return divide(0.0, v);
  double g = 0;
  std::int32_t incomplete = 0;
  // Only pairs with a missing member reduce the divisor; it stays n for a complete series,
  // although there are just n - s products.
  for (std::int32_t t = s; t < n; ++t) {
    if (present(x[t]) && present(x[t - s])) {
      g += (x[t] - m) * (x[t - s] - m);
    } else {
      ++incomplete;
    }
  }
  // n - incomplete >= s, and >= c when s is 0: never 0.
  return divide(g / (n - incomplete), v);
}

// Mean distance between a and b: 10 absolute, 11 absolute relative to the series, 12 squared, 13
// squared relative. For a = 10, b = 8 and a series value of 20, the terms are 2, 0.1, 4 and 0.01.
double getcrit(const double* a, const double* b, const double* series, std::int32_t n,
               std::int32_t criterion) {
  const double missing = missing_value();
  if (a == nullptr || b == nullptr || n < 1 || criterion < 10 || criterion > 13) return missing;
  const bool relative = criterion == 11 || criterion == 13;
  if (relative && series == nullptr) return missing;
  double sum = 0;
  std::int32_t used = 0;
  for (std::int32_t t = 0; t < n; ++t) {
    if (!present(a[t]) || !present(b[t])) continue;
    double d = a[t] - b[t];
    if (relative) {
      d = divide(d, series[t]);
      // A point whose relative difference cannot be formed is left out of the mean and does not
      // spoil it.
      if (!present(d)) continue;
    }
    sum += criterion == 10 || criterion == 11 ? std::fabs(d) : d * d;
    ++used;
    // Stops before the sum can overflow; the missing answer takes the candidate out of the choice.
    if (sum > half_max) return missing;
  }
  return used == 0 ? missing : sum / used;
}

// Scores each candidate by the autocorrelation left at the seasonal lag. Criterion 2 looks at the
// differenced adjusted series, criterion 1 at the irregular as it is. Both use the engine's sa
// array as scratch, whatever it then holds.
void selectcorr(decomposition_engine* e) {
  if (e == nullptr || !arrays_for_selection(e)) return;
  const bool adjusted = e->options.criterion == 2;
  for (std::int32_t i = 0; i < e->options.candidate_count && i < 4; ++i) {
    const std::uint8_t candidate = e->options.candidates[i];
    if (candidate < 1 || candidate > 4) continue;
    const std::int32_t rc =
        adjusted ? candidate_pass(e, candidate, ztscdaa, ztscdma, ztscdpa, e->series, e->sa, true)
                 : candidate_pass(e, candidate, ztscdai, ztscdmi, ztscdpi, e->series, e->sa, false);
    e->criterion_values[candidate - 1] = rc < 0 ? missing_value() : getcorr(e->sa, e->n, adjusted, e->season);
  }
}

// Scores each candidate by adjusting the series and then adjusting the result again. A model that
// removed the season the first time changes little the second time, so a small distance is good.
// The second result goes into tcs, which is only scratch here.
void selectcrit(decomposition_engine* e) {
  if (e == nullptr || !arrays_for_selection(e)) return;
  for (std::int32_t i = 0; i < e->options.candidate_count && i < 4; ++i) {
    const std::uint8_t candidate = e->options.candidates[i];
    if (candidate < 1 || candidate > 4) continue;
    std::int32_t rc = candidate_pass(e, candidate, ztscdaa, ztscdma, ztscdpa, e->series, e->sa, true);
    if (rc >= 0) rc = candidate_pass(e, candidate, ztscdaa, ztscdma, ztscdpa, e->sa, e->tcs, true);
    e->criterion_values[candidate - 1] =
        rc < 0 ? missing_value() : getcrit(e->sa, e->tcs, e->series, e->n, e->options.criterion);
  }
}

// ---------------------------------------------------------------- engine

std::int32_t ztscdi(host_pool* pool, std::int32_t capacity, std::int32_t strict, std::int32_t season,
                    const decomposition_options* options, decomposition_engine** out) {
  if (pool == nullptr || out == nullptr) return -99;
  *out = nullptr;
  if (season < 0) return -2;
  // The engine lives in the host's pool, so it must be released through ztscdt and not with
  // delete.
  void* block = kiv::vmalcp_handler(pool, sizeof(decomposition_engine), POOL_ZERO_FILL);
  if (block == nullptr) {
    host::xmemdef();
    host::xmemmsg(sizeof(decomposition_engine));
    return -1;
  }
  decomposition_engine* e = new (block) decomposition_engine{};
  e->pool = pool;
  e->season = season;
  e->strict = static_cast<std::uint8_t>(strict);
  // Releases the half-built engine on each later failure. The caller's *out was set to null above
  // and stays so until success.
  auto fail = [&e](std::int32_t rc) {
    ztscdt(&e);
    return rc;
  };

  decomposition_options& o = e->options;
  // The options are copied, and the checks below normalise the copy; the caller's structure is not
  // changed.
  if (options != nullptr && options->use != 0) {
    o = *options;
  } else {
    o = decomposition_options{};
    o.use = 1;
    o.mode = DECOMP_MULTORADD;
    for (std::uint8_t c = 0; c < 4; ++c) o.candidates[c] = static_cast<std::uint8_t>(c + 1);
    o.candidate_count = 4;
    o.reserved_option = 1;
    o.reserved_flag = 1;
    o.want_tcc = o.want_sc = o.want_ic = o.want_sa = 1;
    o.lambda = default_lambda;
  }

  if (o.reserved_option == 0) o.reserved_option = 1;
  if (o.reserved_option > 2) return fail(-3);
  e->reserved_option = o.reserved_option;

  if (o.mode == 0) o.mode = DECOMP_MULTORADD;
  switch (o.mode) {
    case DECOMP_ADD:
    case DECOMP_MULT:
    case DECOMP_LOGADD:
    case DECOMP_PSUEDOADD:
    case DECOMP_MULTORADD:
    case DECOMP_AUTOMATIC:
    case DECOMP_NONE:
      break;
    default:
      return fail(-4);
  }
  // Season 0 or 1 is accepted only when nothing is decomposed, as when the engine just runs the
  // trend filter.
  if (o.mode != DECOMP_NONE && season < 2) return fail(-2);

  if (o.mode == DECOMP_AUTOMATIC) {
    if (o.candidate_count <= 0) {
      for (std::uint8_t c = 0; c < 4; ++c) o.candidates[c] = static_cast<std::uint8_t>(c + 1);
      o.candidate_count = 4;
    } else {
      bool found[5] = {};
      // Marks valid candidates, so the rebuilt list is free of duplicates and in ascending order.
      // Candidates 4, 2 with a count of 2 become 2, 4. Candidates 2, 2 leave one distinct value
      // for a count of 2 and fail with -8, as does any count above 4.
      for (std::int32_t i = 0; i < o.candidate_count && i < 4; ++i)
        if (o.candidates[i] >= 1 && o.candidates[i] <= 4) found[o.candidates[i]] = true;
      std::int32_t distinct = 0;
      std::uint8_t list[4] = {};
      for (std::uint8_t c = 1; c <= 4; ++c)
        if (found[c]) list[distinct++] = c;
      if (distinct < o.candidate_count) return fail(-8);
      for (std::int32_t i = 0; i < 4; ++i) o.candidates[i] = list[i];
      o.candidate_count = distinct;
      // With one candidate there is nothing to compare. Candidate numbers are mode codes, so it
      // becomes the fixed mode and selection is skipped.
      if (distinct == 1) {
        o.mode = list[0];
        o.candidate_count = 0;
      }
    }
  }
  e->mode = o.mode;

  if (o.criterion == 0) o.criterion = 1;
  switch (o.criterion) {
    case 1:
    case 2:
    case 10:
    case 11:
    case 12:
    case 13:
    case 99:
      break;
    default:
      return fail(-9);
  }

  // The stage: the smallest routine that serves every wanted component.
  std::uint8_t stage = o.mode == DECOMP_NONE ? 99 : 16;
  // Later tests override earlier ones, since each higher stage also fills tcc, and those from 12
  // up also sc. Wanting sc and ic gives 15, which yields both. Pairs no single routine can serve
  // are caught by the combined test below.
  if (o.want_tcc) stage = 11;
  if (o.want_sic) stage = 12;
  if (o.want_sc) stage = 13;
  if (o.want_deviations) stage = 13;
  if (o.want_tcs) stage = 14;
  if (o.want_ic) stage = 15;
  if (o.want_sa) stage = 16;
  if (o.want_pcsa) stage = 16;
  const bool combined = (o.want_tcs && (o.want_deviations || o.want_ic || o.want_sa || o.want_pcsa)) ||
                        (o.want_pcsa && o.want_deviations) || (o.want_sa && o.want_deviations) ||
                        (o.want_sic && (o.want_tcs || o.want_ic || o.want_sa || o.want_pcsa)) ||
                        (o.want_ic && (o.want_deviations || o.want_sa || o.want_pcsa));
  // AUTOMATIC takes stage 10 even for one wanted component, because selection needs the sa and tcs
  // arrays as scratch.
  if (combined || o.mode == DECOMP_AUTOMATIC) stage = 10;
  if (o.mode == DECOMP_NONE && stage != 99) return fail(-5);
  e->stage = stage;

  // 21 asks for tc, 22 for cc, 20 for both and 99 for no filter; needed allocates the arrays
  // accordingly.
  e->filter = 99;
  if (o.want_tc) e->filter = 21;
  if (o.want_cc) e->filter = 22;
  if (o.want_tc && o.want_cc) e->filter = 20;
  if (e->filter == 99) {
    e->lambda = missing_value();
  } else {
    e->lambda = present(o.lambda) ? o.lambda : default_lambda;
    // A lambda that is not a number would pass both bounds.
    if (!(e->lambda >= 0 && e->lambda <= largest_lambda)) return fail(-7);
  }

  // A capacity below 1 is no error: ztscdc then allocates when it sees the first series.
  if (capacity >= 1) {
    std::uint64_t refused = 0;
    if (!allocate_arrays(e, capacity, &refused)) {
      host::xmemmsg(refused);
      return fail(-1);
    }
  }
  *out = e;
  return 0;
}

std::int32_t ztscdc(decomposition_engine* e, const double* series, std::int32_t n) {
  if (e == nullptr || series == nullptr || n < 1) return -99;
  // Arrays only grow; a shorter series reuses them. After a failure the capacity is 0, so a later
  // call with a shorter series can still succeed.
  if (n > e->capacity && !allocate_arrays(e, n, nullptr)) return -1;
  const double missing = missing_value();
  // Clears results of an earlier series, so a failed or skipped step leaves missing values and not
  // old ones. The cast holds because the 32-bit allocation limit keeps 6 n below 536,870,912.
  for (auto array : arrays)
    if (e->*array != nullptr) fill(e->*array, static_cast<std::int32_t>(n * width_of(array)), missing);
  for (double& v : e->criterion_values) v = missing;
  e->kind = e->type = 0;
  e->warning = 0;
  e->n = n;
  // Only the pointer is kept, and the selection routines read the series through it.
  e->series = series;
  const decomposition_options& o = e->options;
  const std::int32_t s = e->season, strict = e->strict;

  switch (e->mode) {
    case DECOMP_ADD:
    case DECOMP_MULT:
    case DECOMP_LOGADD:
    case DECOMP_PSUEDOADD:
    case DECOMP_NONE:
      set_model(e, e->mode);
      break;
    case DECOMP_MULTORADD:
      set_model(e, classify(series, n));
      break;
    case DECOMP_AUTOMATIC: {
      if (e->stage != 10 || !arrays_for_selection(e)) return -99;
      if (o.criterion == 1 || o.criterion == 2) {
        selectcorr(e);
      } else if (o.criterion >= 10 && o.criterion <= 13) {
        selectcrit(e);
      }
      // The smallest value wins, and a tie keeps the earlier candidate. Values 0.3, missing, 0.1,
      // 0.1 for candidates 1 to 4 choose 3. If no candidate has a value, the answer is -30.
      std::uint8_t winner = 0;
      for (std::int32_t i = 0; i < o.candidate_count && i < 4; ++i) {
        const std::uint8_t c = o.candidates[i];
        if (c < 1 || c > 4 || !present(e->criterion_values[c - 1])) continue;
        if (winner == 0 || e->criterion_values[c - 1] < e->criterion_values[winner - 1]) winner = c;
      }
      if (winner == 0) return -30;
      set_model(e, winner);
      break;
    }
    default:
      return -99;
  }

  const double* x = series;
  if (e->type == DECOMP_LOGADD) {
    if (e->log_series == nullptr) return -99;
    // The transform is repeated even after a selection, because log_series may then hold the
    // logarithms of an adjusted series from a candidate pass.
    if (ztstfv(series, n, TRANSFORM_LOG, 0.0, e->log_series) != 0) return -20;
    x = e->log_series;
  }

  const family f = family_of(e->type);
  std::int32_t rc = 0;
  switch (e->stage) {
    case 11:
      // The logarithms of a LOGADD series are decomposed additively: they
      // may be zero or negative.
      rc = ztscdtc(x, n, s, e->type == DECOMP_LOGADD ? 0 : e->kind, strict, e->tcc);
      break;
    case 12:
    case 13:
      rc = seasonal(x, n, s, strict, f, e->tcc, e->sic, e->sc);
      break;
    case 14:
      if (e->tcs == nullptr) return -99;
      rc = derive_tcs(x, n, s, strict, f, e->tcc, e->sc, e->tcs);
      break;
    case 15:
      if (e->ic == nullptr) return -99;
      rc = derive_ic(x, n, s, strict, f, e->tcc, e->sc, e->ic);
      break;
    case 16:
      if (e->sa == nullptr) return -99;
      rc = derive_sa(x, n, s, strict, f, e->tcc, e->sc, e->sa);
      break;
    case 10:
      // Overwrites tcc, sc, sa and tcs, which a selection may have left filled with another
      // candidate's results.
      rc = derive_all(x, n, s, strict, f, e->tcc, e->sic, e->sc, e->tcs, e->ic, e->sa);
      break;
    case 99:
      if (e->type != DECOMP_NONE) return -99;
      break;
    default:
      return -99;
  }
  if (rc < 0) return rc;
  if (rc > 0) e->warning = rc;

  // Must come before the back transform: sic and sc are still on the scale they were computed on,
  // so for LOGADD these are deviations of logarithms.
  if (o.want_deviations && e->deviations != nullptr && e->sic != nullptr && e->sc != nullptr) {
    const std::int32_t d = ztscdmv(e->sic, e->sc, n, s, e->deviations);
    // A warning of the decomposition itself takes precedence over that of the deviations.
    if (d > 0 && e->warning == 0) e->warning = d;
  }

  if (e->type == DECOMP_LOGADD) {
    // Back to the scale of the series: the wanted components, and those the
    // trend filter and the relative change are computed from.
    const struct {
      // An array that is allocated but not wanted is skipped, so after a LOGADD run it still holds
      // logarithms.
      bool wanted;
      double* array;
    } back[] = {{o.want_tcc || o.want_tc || o.want_cc, e->tcc},
                {o.want_sic != 0, e->sic},
                {o.want_sc != 0, e->sc},
                {o.want_tcs != 0, e->tcs},
                {o.want_ic != 0, e->ic},
                {o.want_sa || o.want_pcsa, e->sa}};
    for (const auto& b : back)
      if (b.wanted && b.array != nullptr) ztstiv(b.array, n, TRANSFORM_LOG, 0.0, b.array);
  }

  if (e->pcsa != nullptr && e->sa != nullptr) {
    // A change from 0 has no finite relative size: missing, not the clamp.
    e->pcsa[0] = missing;
    // The change is a fraction and not a percentage: from 200 to 210 gives 0.05. It needs sa
    // already back on the scale of the series, hence its place after the transform.
    for (std::int32_t t = 1; t < n; ++t) {
      const double a = e->sa[t], b = e->sa[t - 1];
      e->pcsa[t] = present(a) && present(b) ? quotient(a - b, b) : missing;
    }
  }

  if (e->filter != 99) {
    if (e->filter_work == nullptr) return -99;
    // Without a decomposition there is no trend-cycle, so the series itself is filtered. When only
    // one of tc and cc was asked for, the other pointer passed below is null.
    const double* source = e->type == DECOMP_NONE || e->stage == 99 ? series : e->tcc;
    if (source == nullptr) return -99;
    const std::int32_t hp = ztshpfm(source, n, e->lambda, e->filter_work, e->tc, e->cc, nullptr);
    if (hp < 0) return hp;
  }
  return e->warning;
}

void ztscdt(decomposition_engine** engine) {
  if (engine == nullptr || *engine == nullptr) return;
  decomposition_engine* e = *engine;
  free_arrays(e);
  // The pool pointer is stored inside the engine, so it is copied out before the destructor runs.
  // The arrays go first for the same reason: they are reached only through the engine.
  host_pool* pool = e->pool;
  e->~decomposition_engine();
  kiv::vmfree_handler(pool, e, 0, 4);
  *engine = nullptr;
}

}  // namespace statgraph
