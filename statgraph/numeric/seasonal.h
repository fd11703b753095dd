// Seasonal decomposition engine: splits a series with a known season length
// into the classical components of a centred moving-average decomposition,
// trend-cycle (TCC), seasonal-irregular (SIC), seasonal (SC),
// trend-cycle-seasonal (TCS), irregular (IC) and seasonally adjusted series
// (SA), in an additive, multiplicative, log-additive or pseudo-additive
// model; on top of that the relative change of SA (PCSA), the
// Hodrick-Prescott trend (TC) and cycle (CC) of the trend-cycle, and
// per-season standard deviations of the irregular part.
//
// Engine style: ztscdi creates the engine from the caller's pool, ztscdc
// decomposes a series into the engine's arrays (valid until the next ztscdc
// or ztscdt), ztscdt frees it. The engine writes no catalogue messages; it
// answers small integers that its caller turns into messages. Wherever it
// has no value it writes the host's ordinary missing value.
//
// ztscdi: 0; -99 no pool or no out pointer; -1 out of memory (the host's
// out-of-memory note is written, the handle is 0); -2 season negative, or
// below 2 while the mode is not NONE; -3 reserved option above 2; -4 unknown
// mode; -5 components wanted with mode NONE; -7 lambda outside
// [0, 1 000 000]; -8 bad candidate list; -9 unknown criterion.
// ztscdc: 0; warnings 1 (series not longer than the season, or season 1:
// the trend-cycle is the series and the seasonal parts are neutral) and 3
// (no seasonal deviation could be computed); errors -99 bad arguments, -1 out
// of memory, -10 all values missing, -20 a value at or below the model's
// lower bound (or its logarithm failed), -11 no trend-cycle value, -12 no
// seasonal value, -30 automatic selection found no usable candidate.
#pragma once

#include <cstdint>

#include "host/types.h"

namespace statgraph {

// Decomposition models (the mode of the options).
enum decomposition_mode : std::uint8_t {
  DECOMP_ADD = 1,
  DECOMP_MULT = 2,
  DECOMP_LOGADD = 3,
  DECOMP_PSUEDOADD = 4,
  DECOMP_MULTORADD = 10,  // chosen from the signs and sizes of the values
  DECOMP_AUTOMATIC = 20,  // chosen by comparing the candidates
  DECOMP_NONE = 99
};

// Filled by the caller; every flag is one byte, 0 = off.
struct decomposition_options {
  std::uint8_t use;  // 0: ignore the rest and take the defaults
  std::uint8_t mode;
  std::uint8_t candidates[4];    // candidate models of an automatic selection, 1 to 4
  std::int32_t candidate_count;  // <= 0: all four
  std::uint8_t reserved_option;  // 0 to 2 (0 stands for 1)
  std::uint8_t criterion;        // 1, 2 (autocorrelation), 10 to 13 (re-adjustment distance), 99
  std::uint8_t reserved_flag;
  std::uint8_t want_tcc;
  std::uint8_t want_sic;
  std::uint8_t want_sc;
  std::uint8_t want_deviations;
  std::uint8_t want_tcs;
  std::uint8_t want_ic;
  std::uint8_t want_sa;
  std::uint8_t want_pcsa;
  std::uint8_t want_tc;
  std::uint8_t want_cc;
  double lambda;  // Hodrick-Prescott smoothing; missing stands for 1600
};

// Zero-filled at creation; every array comes from the pool and holds
// capacity doubles (the filter work area 6 x capacity), allocated only when
// the stage, the wanted components or the filter need it.
struct decomposition_engine {
  host_pool* pool;
  status_t memory_error;          // host memory-error codes of failed allocations
  std::int32_t capacity;          // series length the arrays hold; 0 before the first allocation
  decomposition_options options;  // candidates in standard order 1, 2, 3, 4
  std::int32_t season;
  std::uint8_t strict;  // moving-average windows with a missing value yield nothing
  std::uint8_t reserved_option;
  std::uint8_t mode;    // effective mode
  std::uint8_t stage;   // 10 combined, 11 TCC, 12/13 seasonal, 14 TCS, 15 IC, 16 SA, 99 none
  std::uint8_t filter;  // 20 trend and cycle, 21 trend, 22 cycle, 99 none
  double lambda;        // missing when no filter is wanted
  double* tcc;
  double* sic;
  double* sc;
  double* deviations;
  double* tcs;
  double* ic;
  double* sa;
  double* pcsa;
  double* tc;
  double* cc;
  double* filter_work;
  double* log_series;
  std::int32_t n;
  const double* series;
  double criterion_values[4];  // per candidate model 1 to 4
  std::uint8_t kind;           // 0 additive, 1 multiplicative, 2 pseudo-additive
  std::uint8_t type;           // the model used: 1 ADD, 2 MULT, 3 LOGADD, 4 PSUEDOADD, 99 NONE
  std::int32_t warning;
};

std::int32_t ztscdi(host_pool* pool, std::int32_t capacity, std::int32_t strict, std::int32_t season,
                    const decomposition_options* options, decomposition_engine** out);
std::int32_t ztscdc(decomposition_engine* engine, const double* series, std::int32_t n);
// Frees the arrays and the engine and clears *engine; null is ignored.
void ztscdt(decomposition_engine** engine);

// Trend-cycle: centred moving average over one season (2 x s for even s).
// Values only in [s / 2, n - s / 2). kind sets the lower bound that fails
// with -20: 0 additive (-half the largest double / n), 1 multiplicative
// (machine epsilon), 2 pseudo-additive (minus the underflow limit). 0; 1
// when n <= s or s <= 1 (TCC is the series); -99 n < 1 or s < 0; -10 all
// missing; -20 a value at or below the bound; -11 no trend-cycle value.
std::int32_t ztscdtc(const double* series, std::int32_t n, std::int32_t s, std::int32_t kind,
                     std::int32_t strict, double* tcc);

// Trend-cycle, seasonal-irregular and seasonal: the trend-cycle code, or -12
// when no season position has a value. a: additive, m: multiplicative, p:
// pseudo-additive.
std::int32_t ztscdas(const double* series, std::int32_t n, std::int32_t s, std::int32_t strict, double* tcc,
                     double* sic, double* sc);
std::int32_t ztscdms(const double* series, std::int32_t n, std::int32_t s, std::int32_t strict, double* tcc,
                     double* sic, double* sc);
std::int32_t ztscdps(const double* series, std::int32_t n, std::int32_t s, std::int32_t strict, double* tcc,
                     double* sic, double* sc);

// One derived component besides TCC and SC (the seasonal-irregular passes
// through the component's own array).
std::int32_t ztscdam(const double* series, std::int32_t n, std::int32_t s, std::int32_t strict, double* tcc,
                     double* sc, double* tcs);
std::int32_t ztscdmm(const double* series, std::int32_t n, std::int32_t s, std::int32_t strict, double* tcc,
                     double* sc, double* tcs);
std::int32_t ztscdpm(const double* series, std::int32_t n, std::int32_t s, std::int32_t strict, double* tcc,
                     double* sc, double* tcs);
std::int32_t ztscdai(const double* series, std::int32_t n, std::int32_t s, std::int32_t strict, double* tcc,
                     double* sc, double* ic);
std::int32_t ztscdmi(const double* series, std::int32_t n, std::int32_t s, std::int32_t strict, double* tcc,
                     double* sc, double* ic);
std::int32_t ztscdpi(const double* series, std::int32_t n, std::int32_t s, std::int32_t strict, double* tcc,
                     double* sc, double* ic);
std::int32_t ztscdaa(const double* series, std::int32_t n, std::int32_t s, std::int32_t strict, double* tcc,
                     double* sc, double* sa);
std::int32_t ztscdma(const double* series, std::int32_t n, std::int32_t s, std::int32_t strict, double* tcc,
                     double* sc, double* sa);
std::int32_t ztscdpa(const double* series, std::int32_t n, std::int32_t s, std::int32_t strict, double* tcc,
                     double* sc, double* sa);

// Every component at once.
std::int32_t ztscda(const double* series, std::int32_t n, std::int32_t s, std::int32_t strict, double* tcc,
                    double* sic, double* sc, double* tcs, double* ic, double* sa);
std::int32_t ztscdm(const double* series, std::int32_t n, std::int32_t s, std::int32_t strict, double* tcc,
                    double* sic, double* sc, double* tcs, double* ic, double* sa);
std::int32_t ztscdp(const double* series, std::int32_t n, std::int32_t s, std::int32_t strict, double* tcc,
                    double* sic, double* sc, double* tcs, double* ic, double* sa);

// Per-season standard deviation of SIC about SC (ztscdmv) or of x about 0
// (ztscdav), repeated along the series: 0, or 3 (out all missing) when no
// season has two usable positions or n <= s.
std::int32_t ztscdmv(const double* sic, const double* sc, std::int32_t n, std::int32_t s, double* out);
std::int32_t ztscdav(const double* x, std::int32_t n, std::int32_t s, double* out);

// Lag-s autocorrelation of x (of its first differences, computed in place,
// when differenced is set); missing when n < s or no value is present.
double getcorr(double* x, std::int32_t n, std::int32_t differenced, std::int32_t s);
// Mean distance between a and b over the positions where both are present:
// 10 |d|, 11 |d / series|, 12 d^2, 13 (d / series)^2; missing for any other
// criterion, when no position is usable or the sum grows past half the
// largest double.
double getcrit(const double* a, const double* b, const double* series, std::int32_t n,
               std::int32_t criterion);

// Automatic selection of the engine's current computation: fill the
// criterion value of each candidate (criterion 1 or 2, and 10 to 13).
void selectcorr(decomposition_engine* engine);
void selectcrit(decomposition_engine* engine);

}  // namespace statgraph
