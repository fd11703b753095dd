// The statistics engine "Stat"."Summary" and the document library engine
// (see stat_summary.h).
#include "platform/objects/stat_summary.h"

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "host/data_sets.h"
#include "host/ids.h"
#include "host/items.h"
#include "host/libraries.h"
#include "host/object_records.h"
#include "host/status.h"
#include "host/tables.h"
#include "platform/services/data_sets.h"
#include "platform/objects/internal_document.h"
#include "platform/objects/object_system.h"
#include "runtime/support/dispatch.h"

namespace platform {

namespace {

// ---- the document library engine ----

struct library_assignment {
  // Kept in the form reference_text gives, so comparisons ignore case and trailing blanks. The
  // path is kept byte for byte.
  std::string engine;
  std::string path;
};

// A document member open as a data set, and the sequence number of the
// document item it was opened from.
struct open_member {
  // Owns the data set whose record address is the caller's handle, so the handle is good only
  // while this entry exists.
  std::unique_ptr<data_set> rows;
  // Stays -1 when the open block carried no DOC_SEQNO option.
  std::int32_t sequence = -1;
};

// One instance per host; lock guards all three maps. An option is parsed into sequence first, the
// open then reads assigned and sequence, and the opened rows land in open.
struct document_library_state {
  std::mutex lock;
  std::map<std::string, library_assignment> assigned;  // by library reference
  std::map<const std::uint8_t*, std::int32_t> sequence;  // DOC_SEQNO parsed into an open block
  std::map<const void*, open_member> open;
};

document_library_state& libraries() { return host::current().area<document_library_state>(); }

// Reads at most 8 characters, so a blank-filled field without a terminator is fine, then drops
// trailing blanks and raises the case: "work    " becomes "WORK". The pointer must not be null.
std::string reference_text(const char* reference) {
  std::string t(reference, strnlen(reference, 8));
  while (!t.empty() && t.back() == ' ') t.pop_back();
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return t;
}

// A reference already assigned is never replaced under its owner: the same
// engine and path give a note (the assignment stays the owner's to end),
// another library LIBRARY_IN_USE.
status_t xhlasn2_impl(void*, const char* reference, const char* engine, const char* path, std::int32_t length,
                      std::int32_t, std::int32_t) {
  // A null path is accepted only with length 0 and is then stored as an empty path.
  if (reference == nullptr || engine == nullptr || (path == nullptr && length > 0) || length < 0 || length > 4096)
    return ST_BAD_ARGUMENT;
  // Only the 8 characters that reference_text will use are checked; anything after them is
  // ignored.
  for (std::size_t i = 0; i < strnlen(reference, 8); ++i)
    if (!std::isprint(static_cast<unsigned char>(reference[i]))) return ST_BAD_ARGUMENT;
  const std::string name = reference_text(reference);
  // A reference of blanks alone trims to nothing and cannot serve as a key.
  if (name.empty()) return ST_BAD_ARGUMENT;
  library_assignment wanted{reference_text(engine),
                            std::string(path != nullptr ? path : "", static_cast<std::size_t>(length))};
  auto& s = libraries();
  std::lock_guard<std::mutex> g(s.lock);
  if (auto it = s.assigned.find(name); it != s.assigned.end())
    return it->second.engine == wanted.engine && it->second.path == wanted.path ? ::host::LIBRARY_ALREADY_ASSIGNED
                                                                                : ::host::LIBRARY_IN_USE;
  s.assigned[name] = std::move(wanted);
  return ST_OK;
}

// Ends the assignment only. Members opened through it keep their own rows in the open map until
// each is closed. A second call for the same reference answers ST_NOT_FOUND.
status_t xhldas2_impl(void*, const char* reference) {
  if (reference == nullptr) return ST_BAD_ARGUMENT;
  auto& s = libraries();
  std::lock_guard<std::mutex> g(s.lock);
  return s.assigned.erase(reference_text(reference)) == 1 ? ST_OK : ST_NOT_FOUND;
}

// Only DOC_SEQNO=n is an option of a document member.
status_t xhopt_impl(std::int32_t, const char* text, std::uint8_t* block, std::int32_t) {
  if (text == nullptr || block == nullptr) return ST_BAD_ARGUMENT;
  constexpr char key[] = "DOC_SEQNO=";
  if (std::strncmp(text, key, sizeof key - 1) != 0) return ST_BAD_ARGUMENT;
  char* end = nullptr;
  const long n = std::strtol(text + sizeof key - 1, &end, 10);
  // Refuses a value without digits, with trailing characters, negative or too large:
  // "DOC_SEQNO=12" gives 12, while "DOC_SEQNO=" and "DOC_SEQNO=12x" fail.
  if (end == text + sizeof key - 1 || *end != 0 || n < 0 || n > INT32_MAX) return ST_BAD_ARGUMENT;
  auto& s = libraries();
  std::lock_guard<std::mutex> g(s.lock);
  // Keyed by the block's address, so the same block must be handed to open_document_member. A
  // repeated option replaces the earlier number.
  s.sequence[block] = static_cast<std::int32_t>(n);
  return ST_OK;
}

// Must run before the block's memory is used for another open, or the old number would be applied
// to the new block. A block without an option is no error.
status_t xyhpfre_impl(std::uint8_t* block, std::int32_t, std::int32_t) {
  auto& s = libraries();
  std::lock_guard<std::mutex> g(s.lock);
  s.sequence.erase(block);
  return ST_OK;
}

status_t xvsele_impl(void* data) { return data == nullptr ? ST_BAD_ARGUMENT : ST_OK; }

installer install_document_libraries([](host& h) {
  h.set<::host::xhlasn2_slot>(&xhlasn2_impl);
  h.set<::host::xhldas2_slot>(&xhldas2_impl);
  h.set<::host::xhopt_slot>(&xhopt_impl);
  h.set<::host::xyhpfre_slot>(&xyhpfre_impl);
  h.set<::host::xvsele_slot>(&xvsele_impl);
});

// Each non-empty map stands for a missing counterpart call: a close, an end of assignment or a
// release of the open block. Every kind gets one line with its count.
leak_check open_document_members([](host& h, std::vector<std::string>& out) {
  auto& s = h.area<document_library_state>();
  std::lock_guard<std::mutex> g(s.lock);
  if (!s.open.empty()) out.push_back(std::to_string(s.open.size()) + " document member(s) still open");
  if (!s.assigned.empty()) out.push_back(std::to_string(s.assigned.size()) + " library reference(s) still assigned");
  if (!s.sequence.empty()) out.push_back(std::to_string(s.sequence.size()) + " open option(s) not released");
});

// Routines of the output module's table, as the host reaches them.
constexpr unsigned TEXT_OF_HANDLE = 43;  // qisgstr

// Goes through the table registered for the output module. A null handle, an absent table or
// routine and a failed call all give an empty string, so callers need a fallback where empty text
// won't do.
std::string text_of_handle(const void* handle) {
  const registered_table* t = host::current().table(tables::QIS);
  if (handle == nullptr || t == nullptr || t->table == nullptr) return {};
  auto* f = reinterpret_cast<status_t (*)(void*, const void*, const char**, std::int32_t*)>(t->table[TEXT_OF_HANDLE]);
  const char* text = nullptr;
  std::int32_t n = 0;
  if (f == nullptr || st_failed(f(nullptr, handle, &text, &n)) || text == nullptr) return {};
  // The routine reports the length separately, so the text is copied by length and needs no
  // terminator.
  return std::string(text, static_cast<std::size_t>(n));
}

// Tests for NaN patterns only. An infinity has a zero mantissa (top 16 bits 0xFFF0 for the
// negative one) and is not caught here, which is why the callers also test isfinite.
bool missing_number(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, 8);
  return (bits >> 48) == 0xFFFF || std::isnan(v);
}

// Doubles each inner quote, as CSV needs: a"b becomes "a""b". Commas in the text are then harmless
// to the column split.
std::string quoted(const std::string& t) {
  std::string out = "\"";
  for (char c : t) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

// The stored table as the CSV text the data sets are read from: every
// column a variable of its stored kind.
std::string table_text(const stored_table& table) {
  std::string text;
  for (std::size_t c = 0; c < table.columns.size(); ++c) {
    const stored_column& col = table.columns[c];
    // Types 1 to 5 hold numbers. The rows below repeat this test, and the two must agree or the
    // values would not match the declared kind.
    const bool number = col.type >= 1 && col.type <= 5;
    std::string name = text_of_handle(col.name);
    // A nameless column still needs a variable name; the first column would become _COL1.
    if (name.empty()) name = "_COL" + std::to_string(c + 1);
    // The header carries name and kind, for example "x:8,city:$12". A text length below 1 is
    // raised to 1.
    text += (c > 0 ? "," : "") + name + (number ? ":8" : ":$" + std::to_string(std::max(col.length, 1)));
  }
  text += '\n';
  for (const auto& row : table.rows) {
    // A row shorter than the column list ends early instead of being read past its last cell.
    for (std::size_t c = 0; c < table.columns.size() && c < row.size(); ++c) {
      const stored_column& col = table.columns[c];
      if (c > 0) text += ',';
      if (col.type >= 1 && col.type <= 5) {
        // An infinity or a NaN is no value: written as missing, as the
        // graph operators count it (the data set reads no other spelling).
        if (missing_number(row[c].number) || !std::isfinite(row[c].number)) {
          text += '.';
        } else {
          char number[40];
          // 17 significant digits are enough for a double to come back unchanged from its decimal
          // text.
          std::snprintf(number, sizeof number, "%.17g", row[c].number);
          text += number;
        }
      } else {
        // Type 66 cells hold a handle whose text must be fetched; other text cells carry their
        // text directly.
        text += quoted(col.type == 66 ? text_of_handle(row[c].handle) : row[c].text);
      }
    }
    text += '\n';
  }
  return text;
}

}  // namespace

// Opens in two locked steps with the slow part between them: look up the library and sequence
// number, build the data set from the stored table's text without the lock, then register it. The
// block must begin with the library reference.
status_t open_document_member(std::uint8_t* block, void** handle) {
  auto& s = libraries();
  std::int32_t sequence = -1;
  {
    std::lock_guard<std::mutex> g(s.lock);
    auto a = s.assigned.find(reference_text(reinterpret_cast<const char*>(block)));
    // Only libraries assigned with this engine are served; a reference under another engine is
    // answered like an unknown one.
    if (a == s.assigned.end() || a->second.engine != "KIVEDOC") return ST_NOT_FOUND;
    auto q = s.sequence.find(block);
    if (q != s.sequence.end()) sequence = q->second;
  }
  // Without an option the sequence stays -1 and is passed on as such to document_table.
  const stored_table* table = document_table(host::current(), sequence);
  if (table == nullptr) return DS_CANNOT_OPEN;
  std::unique_ptr<data_set> ds;
  // The rows are read from a text copy of the table, so the data set does not refer to the stored
  // table afterwards.
  if (status_t st = data_set::read(host::current(), table_text(*table), ds); st_failed(st)) return st;
  if (ds == nullptr) return DS_CANNOT_OPEN;
  *handle = &ds->record();
  std::lock_guard<std::mutex> g(s.lock);
  // Moving the unique_ptr leaves the data set where it is, so the record address already given out
  // as the handle stays correct.
  s.open[*handle] = {std::move(ds), sequence};
  return ST_OK;
}

// Takes the rows out of the map under the lock, but ds lives in the outer scope, so the data set
// is destroyed after the lock is released. An unknown or already closed handle gives false.
bool close_document_member(void* handle) {
  auto& s = libraries();
  std::unique_ptr<data_set> ds;
  {
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.open.find(handle);
    if (it == s.open.end()) return false;
    ds = std::move(it->second.rows);
    s.open.erase(it);
  }
  return true;
}

// The pointer returned is borrowed and dies with close_document_member. For an unknown handle the
// result is null and *sequence is left untouched.
data_set* document_member_rows(host& h, void* handle, std::int32_t* sequence) {
  auto& s = h.area<document_library_state>();
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.open.find(handle);
  if (it == s.open.end()) return nullptr;
  if (sequence != nullptr) *sequence = it->second.sequence;
  return it->second.rows.get();
}

// The references come out in the map's sorted order, not in the order of assignment.
std::vector<std::string> assigned_libraries(host& h) {
  auto& s = h.area<document_library_state>();
  std::lock_guard<std::mutex> g(s.lock);
  std::vector<std::string> out;
  for (const auto& [reference, a] : s.assigned) out.push_back(reference);
  return out;
}

// ---- the statistics ----

namespace {

// The regularised incomplete beta I_x(a, b) by its continued fraction.
double beta_fraction(double a, double b, double x) {
  // Stands in for a numerator or denominator that comes too close to zero, so that the reciprocals
  // below never divide by zero.
  const double tiny = 1e-300;
  double c = 1, d = 1 - (a + b) * x / (a + 1);
  if (std::fabs(d) < tiny) d = tiny;
  d = 1 / d;
  double h = d;
  // Each pass applies two terms of the fraction, the even one and then the odd one, multiplying h
  // by the ratio each contributes. After 500 passes the value reached is returned as it is.
  for (int m = 1; m <= 500; ++m) {
    const double m2 = 2.0 * m;
    double aa = m * (b - m) * x / ((a + m2 - 1) * (a + m2));
    d = 1 + aa * d;
    if (std::fabs(d) < tiny) d = tiny;
    c = 1 + aa / c;
    if (std::fabs(c) < tiny) c = tiny;
    d = 1 / d;
    h *= d * c;
    aa = -(a + m) * (a + b + m) * x / ((a + m2) * (a + m2 + 1));
    d = 1 + aa * d;
    if (std::fabs(d) < tiny) d = tiny;
    c = 1 + aa / c;
    if (std::fabs(c) < tiny) c = tiny;
    d = 1 / d;
    const double step = d * c;
    h *= step;
    // Doubles next to 1 differ from it by more than 1e-16, so this stops only when the factor has
    // become exactly 1.
    if (std::fabs(step - 1) < 1e-16) break;
  }
  return h;
}

double incomplete_beta(double a, double b, double x) {
  // The end points are answered directly, because the logarithms below would be infinite there.
  if (x <= 0) return 0;
  if (x >= 1) return 1;
  // Computed through logarithms because the gamma values themselves overflow for large arguments.
  const double front =
      std::exp(std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) + a * std::log(x) + b * std::log1p(-x));
  // The fraction converges quickly only below this bound; above it the mirror identity I_x(a, b) =
  // 1 - I_(1-x)(b, a) is used. With a = b = 0.5 and x = 0.5 the bound is 1.5 / 3 = 0.5, so the
  // mirrored form is taken and gives 0.5.
  if (x < (a + 1) / (a + b + 2)) return front * beta_fraction(a, b, x) / a;
  return 1 - front * beta_fraction(b, a, 1 - x) / b;
}

// P(|T| > |t|) for Student's t with df degrees of freedom.
double two_sided_t(double t, double df) { return incomplete_beta(df / 2, 0.5, df / (df + t * t)); }

// The t value exceeded (in absolute value) with probability p.
double t_quantile(double p, double df) {
  // Bisection works because two_sided_t falls as t grows: too high a probability means t must
  // rise. Answers are limited to the range 0 to 1e8. For p = 0.05 and df = 1 it settles near
  // 12.706.
  double lo = 0, hi = 1e8;
  for (int i = 0; i < 300; ++i) {
    const double mid = (lo + hi) / 2;
    if (two_sided_t(mid, df) > p) lo = mid;
    else hi = mid;
  }
  return (lo + hi) / 2;
}

// The p-point of sorted values by the empirical distribution with
// averaging at the jumps.
double percentile(const std::vector<double>& x, double p) {
  // x must be sorted and not empty. For 1, 2, 3, 4 and p = 0.25, np is exactly 1, so the first two
  // values are averaged to 1.5. For five values and p = 0.5, np is 2.5 and the third value is
  // taken.
  const double np = static_cast<double>(x.size()) * p;
  const double j = std::floor(np);
  const auto k = static_cast<std::size_t>(j);
  if (np == j) {
    // np = 0 has no value before the jump; without this test x[k - 1] would index before the
    // start.
    if (k == 0) return x.front();
    // Halved after the sum where it fits (exact for the smallest values),
    // before it where the sum would pass the largest double.
    const double a = x[k - 1], b = x[std::min(k, x.size() - 1)];
    return std::isfinite(a + b) ? (a + b) / 2 : a / 2 + b / 2;
  }
  return x[std::min(k, x.size() - 1)];
}

}  // namespace

// The moments run on the values scaled by the power of two that brings the
// largest magnitude into [0.5, 1): sums of values near 1e300 do not
// overflow, nor squared deviations of values near 1e-300 underflow. The
// scaling is exact, so ordinary data keep the digits of the unscaled sums;
// each statistic is scaled back by its own power (2^e for the mean, 2^2e for
// sums of squares, none for ratios). A statistic whose value a double cannot
// hold (the sum of squares of values near 1e300) is missing.
double summary_statistic(std::int32_t statistic, std::vector<double> x, std::int64_t missing) {
  const double none = host::current().gcb().standard_missing;
  const double n = static_cast<double>(x.size());
  // The counts are answered ahead of the empty test, so a variable with no values still reports 0
  // and its number of missing values.
  if (statistic == 1) return n;
  if (statistic == 2) return static_cast<double>(missing);
  if (statistic == 6) return n;  // every value weighs 1
  if (x.empty()) return none;
  // Minimum, maximum and the percentiles all rely on this order. x is a by-value parameter, so the
  // caller's vector is not reordered.
  std::sort(x.begin(), x.end());
  int e = 0;
  // For 2, 4, 6 the largest is 0.75 * 2^3, so e = 3 and the values become 0.25, 0.5, 0.75. Their
  // mean 0.5 scales back to 4, and css 0.125 times 2^6 gives 8. All zeros give e = 0.
  std::frexp(std::max(std::fabs(x.front()), std::fabs(x.back())), &e);
  auto down = [e](double v) { return std::ldexp(v, -e); };
  auto up = [e](double v, int power) { return std::ldexp(v, power * e); };
  double sum = 0;
  for (double v : x) sum += down(v);
  const double mean = sum / n;
  double css = 0, uss = 0, m3 = 0, m4 = 0;
  for (double v : x) {
    const double d = down(v) - mean;
    css += d * d;
    uss += down(v) * down(v);
  }
  // With a single value there is no spread to estimate, and n - 1 would be a zero divisor. The
  // cases below repeat the n > 1 test so that the missing value is never scaled.
  const double var = n > 1 ? css / (n - 1) : none;
  const double sd = n > 1 ? std::sqrt(var) : none;
  const double se = n > 1 ? sd / std::sqrt(n) : none;
  // A second pass is needed because z uses the finished mean and sd. Constant data have sd = 0 and
  // are skipped. z is a ratio, so m3 and m4 need no scaling back.
  if (n > 1 && sd > 0)
    for (double v : x) {
      const double z = (down(v) - mean) / sd;
      m3 += z * z * z;
      m4 += z * z * z * z;
    }
  double result = none;
  switch (statistic) {
    case 3: result = x.front(); break;
    case 4: result = x.back(); break;
    case 5: result = up(down(x.back()) - down(x.front()), 1); break;
    case 8: result = up(sum, 1); break;
    case 13: result = up(mean, 1); break;
    case 14: result = up(css, 2); break;
    case 15: result = up(uss, 2); break;
    case 16: result = n > 1 ? up(var, 2) : none; break;
    case 17: result = n > 1 ? up(sd, 1) : none; break;
    case 19: result = n > 1 && mean != 0 ? 100 * sd / mean : none; break;
    case 20: result = n > 1 ? up(se, 1) : none; break;
    case 21: result = n > 1 && se > 0 ? mean / se : none; break;
    // Probability of a t at least this large in magnitude if the true mean were zero, with n - 1
    // degrees of freedom.
    case 22: result = n > 1 && se > 0 ? two_sided_t(mean / se, n - 1) : none; break;
    case 24:
    case 25: {
      // One value would leave zero degrees of freedom for t_quantile.
      if (n < 2) return none;
      // Half the width of the two-sided 95% confidence interval of the mean, still in scaled
      // units; 24 is the upper limit and 25 the lower.
      const double half = t_quantile(0.05, n - 1) * se;
      result = up(statistic == 24 ? mean + half : mean - half, 1);
      break;
    }
    // Skewness with the small-sample factor, whose divisor is zero at n = 2. For 0, 0, 3 the sum
    // m3 is about 1.155 and the factor 3 / (2 * 1) = 1.5, giving about 1.732.
    case 28: result = n > 2 && sd > 0 ? n / ((n - 1) * (n - 2)) * m3 : none; break;
    case 29:
      // Excess kurtosis: the subtracted term brings normal data to about 0. The divisor n - 3 is
      // why four values are needed.
      result = n > 3 && sd > 0
                   ? n * (n + 1) / ((n - 1) * (n - 2) * (n - 3)) * m4 - 3 * (n - 1) * (n - 1) / ((n - 2) * (n - 3))
                   : none;
      break;
    // Distance between the quartiles: for 1, 2, 3, 4 it is 3.5 - 1.5 = 2.
    case 39: result = up(down(percentile(x, 0.75)) - down(percentile(x, 0.25)), 1); break;
    case 40: result = percentile(x, 0.01); break;
    case 41: result = percentile(x, 0.05); break;
    case 42: result = percentile(x, 0.10); break;
    case 43: result = percentile(x, 0.25); break;
    case 44: result = percentile(x, 0.50); break;
    case 45: result = percentile(x, 0.75); break;
    case 46: result = percentile(x, 0.90); break;
    case 47: result = percentile(x, 0.95); break;
    case 48: result = percentile(x, 0.99); break;
    default: return none;
  }
  // Scaling back can overflow to infinity; such a result is reported as missing.
  return std::isfinite(result) ? result : none;
}

// ---- "Stat"."Summary" ----

namespace {

// One request moves through three stages: variables are added, statistics are asked for by the
// position of a variable in this request, and the run fills results in the same order as wanted.
struct summary_request {
  // Decides which statistic numbers the request accepts; fixed when the request is made.
  bool percentile = false;
  std::vector<std::int32_t> variables;                        // by variable request (from 1)
  std::vector<std::pair<std::int32_t, std::int32_t>> wanted;  // statistic, variable request
  std::vector<double> results;                                // by wanted, after the run
};

// The state of one object, kept beside it in the host's area and not in its instance block.
struct summary_engine {
  void* data = nullptr;  // the open data set
  std::vector<summary_request> requests;
  // Requests count from 1, so 0 means that none has been selected.
  std::int32_t selected = 0;
  // Set when a run has gone through every request; results are refused until then.
  bool computed = false;
};

// The lock covers the map and the call list, not the contents of an engine, which the methods use
// after engine_of has released it.
struct summary_state {
  std::mutex lock;
  std::map<void*, std::unique_ptr<summary_engine>> engines;
  std::vector<std::string> calls;
};

summary_state& summaries() { return host::current().area<summary_state>(); }

// Makes the engine on an object's first call, so no creation method is needed. The pointer stays
// good until summary_delete erases the entry.
summary_engine* engine_of(void* object) {
  auto& s = summaries();
  std::lock_guard<std::mutex> g(s.lock);
  auto& e = s.engines[object];
  if (e == nullptr) e = std::make_unique<summary_engine>();
  return e.get();
}

void note(std::string call) {
  auto& s = summaries();
  std::lock_guard<std::mutex> g(s.lock);
  s.calls.push_back(std::move(call));
}

// An absent item reads as 0, which is no valid request number, so request_at turns a short
// argument list into a null request.
std::int32_t number_at(std::int32_t count, const argument_item* items, std::int32_t i) {
  return i < count && items != nullptr ? items[i].value : 0;
}

// The pointer goes into the requests vector, so it must not be kept across the making of another
// request, which may move the elements.
summary_request* request_at(summary_engine* e, std::int32_t r) {
  return r >= 1 && static_cast<std::size_t>(r) <= e->requests.size() ? &e->requests[static_cast<std::size_t>(r - 1)]
                                                                     : nullptr;
}

status_t compute(summary_engine* e) {
  // The address is looked up among the open data sets before use, so a data set that is not found
  // ends the run with ST_WRONG_STATE.
  data_set* ds = find_data_set(host::current(), static_cast<const open_data_set*>(e->data));
  if (ds == nullptr) return ST_WRONG_STATE;
  const auto& vars = ds->variables();
  for (summary_request& r : e->requests) {
    // A second run starts afresh; otherwise its results would be appended and no longer line up
    // with wanted.
    r.results.clear();
    for (const auto& [statistic, v] : r.wanted) {
      // Two numbers are resolved here, both from 1. With variables {3, 1} and v = 2 the data set's
      // variable 1 is used, that is vars[0]. A position outside the request becomes 0 and is
      // refused below.
      const std::int32_t variable = v >= 1 && static_cast<std::size_t>(v) <= r.variables.size()
                                        ? r.variables[static_cast<std::size_t>(v - 1)]
                                        : 0;
      if (variable < 1 || static_cast<std::size_t>(variable) > vars.size() ||
          vars[static_cast<std::size_t>(variable - 1)].type != VARIABLE_NUMERIC)
        return ST_BAD_ARGUMENT;
      const data_set_variable& var = vars[static_cast<std::size_t>(variable - 1)];
      std::vector<double> values;
      std::int64_t missing = 0;
      // All observations are read again for each statistic wanted, so the cost is statistics times
      // observations.
      for (std::int32_t o = 0; o < ds->observations(); ++o) {
        if (status_t st = ds->read_observation(o); st_failed(st)) return st;
        double v;
        // Copied bytewise because the value's offset in the observation need not be aligned for a
        // double.
        std::memcpy(&v, ds->record().observation + var.offset, 8);
        // An infinity or a NaN is no value: it counts as missing, as the
        // graph operators count it.
        if (missing_number(v) || !std::isfinite(v)) ++missing;
        else values.push_back(v);
      }
      r.results.push_back(summary_statistic(statistic, std::move(values), missing));
    }
  }
  e->computed = true;
  return ST_OK;
}

status_t summary_method(void* object, const method_context*, std::int32_t id, std::int32_t count,
                        argument_item* items) {
  summary_engine* e = engine_of(object);
  auto at = [&](std::int32_t i) { return number_at(count, items, i); };
  std::string call = std::to_string(id);
  // The noted text also carries the statistic number for these two methods, so the list shows
  // which statistics were asked for and in what order.
  if (id == OM_SUMMARY_1153 || id == OM_SUMMARY_1163) call += " " + std::to_string(at(1));
  if (id == OM_SUMMARY_1097 && count >= 1 && items != nullptr) call += items[0].boolean.bit != 0 ? " 1" : " 0";
  note(call);
  switch (id) {
    case OM_SET_ATTRIBUTES:
      // Items with other keys are passed over. The data set stays the caller's; only its address
      // is kept, and it must be open when the run starts.
      for (std::int32_t i = 0; i < count && items != nullptr; ++i)
        if (items[i].key == KEY_STAT_DATA_SET) e->data = items[i].address;
      return ST_OK;
    case OM_SUMMARY_1149:
    case OM_SUMMARY_1157:
      if (count < 1 || items == nullptr) return ST_TOO_FEW_ITEMS;
      e->requests.push_back({});
      e->requests.back().percentile = id == OM_SUMMARY_1157;
      // The new request's number, counted from 1, goes back through the first item; later calls
      // name the request by it.
      items[0].value = static_cast<std::int32_t>(e->requests.size());
      return ST_OK;
    case OM_SUMMARY_1150:
    case OM_SUMMARY_1162: {
      summary_request* r = request_at(e, at(0));
      // A request found proves that items is not null, since number_at would have given 0, and the
      // count test makes items[2] writable.
      if (r == nullptr || count < 3) return ST_BAD_ARGUMENT;
      r->variables.push_back(at(1));
      // Returns the variable's position within this request, which the statistic calls then pass
      // as their third item.
      items[2].value = static_cast<std::int32_t>(r->variables.size());
      return ST_OK;
    }
    case OM_SUMMARY_1153:
    case OM_SUMMARY_1163: {
      summary_request* r = request_at(e, at(0));
      if (r == nullptr || count < 3) return ST_BAD_ARGUMENT;
      // Numbers 35 to 48 belong to percentile requests and the rest to plain ones: 44 is refused
      // by a request made with OM_SUMMARY_1149.
      const bool percentile = at(1) >= 35 && at(1) <= 48;
      if (percentile != r->percentile) return ST_BAD_ARGUMENT;
      // The variable position is not checked here; a wrong one shows up as ST_BAD_ARGUMENT when
      // the run starts.
      r->wanted.emplace_back(at(1), at(2));
      return ST_OK;
    }
    case OM_START_SOURCE: return e->data == nullptr ? ST_WRONG_STATE : compute(e);
    case OM_SUMMARY_1206:
      if (request_at(e, at(1)) == nullptr) return ST_BAD_ARGUMENT;
      e->selected = at(1);
      return ST_OK;
    case OM_SUMMARY_1211: {
      summary_request* r = request_at(e, e->selected);
      // Needs a selected request and a finished run, in addition to an address to write to.
      if (r == nullptr || !e->computed || count < 2 || items[1].address == nullptr) return ST_WRONG_STATE;
      // Delivers the first statistic of the selected request, 8 bytes. A request without
      // statistics succeeds and leaves the target as it was.
      if (!r->results.empty()) std::memcpy(items[1].address, &r->results.front(), 8);
      return ST_OK;
    }
    default: return ST_OK;  // options and output layout: nothing to keep
  }
}

// Drops the engine first and then passes the deletion up the chain. A later object at the same
// address would otherwise inherit the old requests. The lock is released before the parent's
// method runs.
status_t summary_delete(void* object, const method_context* context, std::int32_t id, std::int32_t count,
                        argument_item* items) {
  note(std::to_string(OM_DELETE));
  {
    auto& s = summaries();
    std::lock_guard<std::mutex> g(s.lock);
    s.engines.erase(object);
  }
  return call_cell(context->parent->cells[CELL_DELETE], object, id, count, items);
}

}  // namespace

void install_stat_summary(host& h) {
  std::vector<host_method> methods = {{OM_DELETE, &summary_delete},
                                      {OM_SET_ATTRIBUTES, &summary_method},
                                      {OM_START_SOURCE, &summary_method}};
  // Some of these ids have no case of their own in summary_method and just answer ST_OK. They must
  // still be bound, since an unbound id is answered with ST_NO_SUCH_METHOD.
  for (std::int32_t id : {OM_SUMMARY_1097, OM_SUMMARY_1149, OM_SUMMARY_1150, OM_SUMMARY_1153, OM_SUMMARY_1154,
                          OM_SUMMARY_1157, OM_SUMMARY_1162, OM_SUMMARY_1163, OM_SUMMARY_1164, OM_SUMMARY_1178,
                          OM_SUMMARY_1180, OM_SUMMARY_1193, OM_SUMMARY_1194, OM_SUMMARY_1202, OM_SUMMARY_1205,
                          OM_SUMMARY_1206, OM_SUMMARY_1211})
    methods.push_back({id, &summary_method});
  define_host_class(h, "Stat", "Summary", 8, methods);
}

// A copy, oldest call first, taken over all objects of the host and including their deletions.
std::vector<std::string> summary_calls(host& h) {
  auto& s = h.area<summary_state>();
  std::lock_guard<std::mutex> g(s.lock);
  return s.calls;
}

}  // namespace platform
