// Host functions called by handle (host table 38, host/function_calls.h).
//
// Host functions by handle (yfxfn), their catalogue, macro variables and the
// kernel casing routines. yfxfn takes untrusted call blocks: it checks the
// block, the argument count and kinds, every slot's pointer and lengths and
// the target before it reads or writes anything.
#include "platform/host_functions.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "host/formats.h"
#include "host/function_calls.h"
#include "host/host_functions.h"
#include "host/kernel_text.h"
#include "host/missing.h"
#include "platform/formats.h"
#include "platform/host.h"
#include "runtime/support/plain_text.h"

namespace platform {

namespace {

// The checked arguments of one call.
struct call {
  // Both vectors get one entry per argument, so an index is the argument's position whatever its
  // kind.
  std::vector<double> numbers;            // by argument; 0 for a character one
  // The views point into the caller's slots and own nothing, so they must not outlive the call.
  std::vector<std::string_view> texts;    // by argument; empty for a numeric one
};

using numeric_function = status_t (*)(const call&, double&);
using character_function = status_t (*)(const call&, std::string&);

// A row fills either numeric or character, and yfxfn_impl uses that choice to decide whether the
// target is a double or a text slot. types packs the accepted kinds three bits per argument, first
// argument lowest.
struct function_row {
  const char* name;
  std::int16_t minimum, maximum;  // maximum below minimum: no upper limit
  std::uint32_t flags;
  std::uint32_t types;
  numeric_function numeric;
  character_function character;
};

constexpr std::uint32_t N = ARGUMENT_NUMERIC, C = ARGUMENT_CHARACTER;
constexpr std::uint32_t TEXT_LIKE_FIRST = FUNCTION_CHARACTER | FUNCTION_LENGTH_OF_FIRST;

// Character arguments count as 0 here and so never make a call missing.
bool any_missing(const call& c) {
  return std::any_of(c.numbers.begin(), c.numbers.end(), [](double v) { return missing::is_missing(v); });
}

status_t f_abs(const call& c, double& r) {
  r = any_missing(c) ? missing::standard : std::fabs(c.numbers[0]);
  return 0;
}
status_t f_int(const call& c, double& r) {
  r = any_missing(c) ? missing::standard : std::trunc(c.numbers[0]);
  return 0;
}
status_t f_round(const call& c, double& r) {
  r = missing::standard;
  if (any_missing(c)) return 0;
  double unit = c.numbers.size() > 1 ? c.numbers[1] : 1.0;
  // Written as a negated comparison so that a NaN unit is refused along with zero and negative
  // ones.
  if (!(unit > 0) || !std::isfinite(unit)) return FN_BAD_ARGUMENT;
  double steps = std::round(c.numbers[0] / unit);
  // For unit 0.1 the inverse is 10 and 10 * 0.1 is 1 within the tolerance, so 3 steps give 3 / 10.
  // For unit 0.3 the inverse rounds to 3, 3 * 0.3 misses 1, and the steps are multiplied instead.
  double inverse = std::round(1.0 / unit);
  // A decimal unit (0.1, 0.01 ...) divides rather than multiplies, so that
  // ROUND(0.3, 0.1) is 0.3 and not 0.30000000000000004.
  r = (unit < 1 && std::fabs(inverse * unit - 1.0) < 1e-12) ? steps / inverse : steps * unit;
  return 0;
}
status_t f_mod(const call& c, double& r) {
  r = missing::standard;
  if (any_missing(c)) return 0;
  if (c.numbers[1] == 0) return FN_BAD_ARGUMENT;
  // fmod keeps the sign of the first argument: -7 and 3 give -1.
  r = std::fmod(c.numbers[0], c.numbers[1]);
  return 0;
}
template <int Which>  // 0 MIN, 1 MAX, 2 SUM
status_t f_over(const call& c, double& r) {
  // Missing values are skipped, so SUM of missing, 2 and 3 is 5. Only when no value is left does
  // the result become missing, which is why any is tracked apart from acc.
  bool any = false;
  double acc = 0;
  for (double v : c.numbers) {
    if (missing::is_missing(v)) continue;
    if (!any) acc = (Which == 2) ? 0 : v;
    if (Which == 0) acc = std::min(acc, v);
    if (Which == 1) acc = std::max(acc, v);
    if (Which == 2) acc += v;
    any = true;
  }
  r = any ? acc : missing::standard;
  return 0;
}
status_t f_today(const call&, double& r) {
  r = today_date();
  return 0;
}

status_t f_upcase(const call& c, std::string& r) {
  r = c.texts[0];
  r = kiv::upper_ascii(r);
  return 0;
}
status_t f_lowcase(const call& c, std::string& r) {
  r = c.texts[0];
  for (char& ch : r) ch = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
  return 0;
}
status_t f_left(const call& c, std::string& r) {
  std::string_view t = c.texts[0];
  std::size_t first = t.find_first_not_of(' ');
  r = first == std::string_view::npos ? std::string(t) : std::string(t.substr(first));
  // The blanks taken from the front come back at the end, so the length is unchanged: "  ab"
  // becomes "ab  ".
  r.resize(t.size(), ' ');
  return 0;
}
status_t f_trim(const call& c, std::string& r) {
  std::string_view t = c.texts[0];
  std::size_t last = t.find_last_not_of(' ');
  // A text that is empty or all blank gives one blank, never an empty string.
  r = last == std::string_view::npos ? std::string(" ") : std::string(t.substr(0, last + 1));
  return 0;
}
status_t f_compress(const call& c, std::string& r) {
  // The second argument is a set of characters, not a substring. Given but empty, it removes
  // nothing; only leaving it out selects the blank.
  std::string_view remove = c.texts.size() > 1 ? c.texts[1] : std::string_view(" ");
  r.clear();
  for (char ch : c.texts[0])
    if (remove.find(ch) == std::string_view::npos) r.push_back(ch);
  return 0;
}
status_t f_substr(const call& c, std::string& r) {
  r.clear();
  std::string_view t = c.texts[0];
  double p = c.numbers[1];
  // Positions start at 1 and fractions are cut off, so 2.7 means 2. An empty text has no valid
  // position and is always refused.
  if (missing::is_missing(p) || !(p >= 1) || p > static_cast<double>(t.size())) return FN_BAD_ARGUMENT;
  std::size_t start = static_cast<std::size_t>(p) - 1;
  std::size_t n = t.size() - start;
  if (c.numbers.size() > 2) {
    double k = c.numbers[2];
    // The length may be 0 but may not run past the end: from position 2 of "ABCD" at most 3
    // characters can be asked for.
    if (missing::is_missing(k) || !(k >= 0) || k > static_cast<double>(n)) return FN_BAD_ARGUMENT;
    n = static_cast<std::size_t>(k);
  }
  r = t.substr(start, n);
  return 0;
}
status_t f_index(const call& c, double& r) {
  std::string_view t = c.texts[0], p = c.texts[1];
  // An empty pattern counts as not found, whereas find would report it at the start. The answer is
  // 1-based, with 0 for no match.
  std::size_t at = p.empty() ? std::string_view::npos : t.find(p);
  r = at == std::string_view::npos ? 0 : static_cast<double>(at + 1);
  return 0;
}
status_t f_length(const call& c, double& r) {
  std::size_t last = c.texts[0].find_last_not_of(' ');
  // An all-blank or empty text has length 1, which agrees with the single blank f_trim returns.
  r = last == std::string_view::npos ? 1 : static_cast<double>(last + 1);
  return 0;
}
status_t f_symget(const call& c, std::string& r) {
  std::string name;
  // Blanks are dropped wherever they stand and letters upper-cased, to meet the upper-case keys
  // set_macro_variable stores. An unknown name is an error, and yfxfn_impl then blanks the target.
  for (char ch : c.texts[0])
    if (ch != ' ') name.push_back(kiv::upper_ascii(ch));
  auto& table = host::current().area<macro_variables>();
  auto it = table.values.find(name);
  if (it == table.values.end()) {
    r.clear();
    return FN_BAD_ARGUMENT;
  }
  r = it->second;
  return 0;
}

// Sorted by name.
const function_row function_rows[] = {
    {"ABS", 1, 1, 0, N, f_abs, nullptr},
    {"COMPRESS", 1, 2, TEXT_LIKE_FIRST, C, nullptr, f_compress},
    {"DATE", 0, 0, 0, N, f_today, nullptr},
    {"INDEX", 2, 2, 0, C, f_index, nullptr},
    {"INT", 1, 1, 0, N, f_int, nullptr},
    {"LEFT", 1, 1, TEXT_LIKE_FIRST, C, nullptr, f_left},
    {"LENGTH", 1, 1, 0, C, f_length, nullptr},
    {"LOWCASE", 1, 1, TEXT_LIKE_FIRST, C, nullptr, f_lowcase},
    {"MAX", 1, 0, 0, N, f_over<1>, nullptr},
    {"MIN", 1, 0, 0, N, f_over<0>, nullptr},
    {"MOD", 2, 2, 0, N, f_mod, nullptr},
    {"ROUND", 1, 2, 0, N, f_round, nullptr},
    {"SUBSTR", 2, 3, TEXT_LIKE_FIRST, C | (N << 3), nullptr, f_substr},
    {"SUM", 1, 0, 0, N, f_over<2>, nullptr},
    {"SYMGET", 1, 1, FUNCTION_CHARACTER | FUNCTION_LENGTH_200, C, nullptr, f_symget},
    {"TODAY", 0, 0, 0, N, f_today, nullptr},
    {"TRIM", 1, 1, TEXT_LIKE_FIRST, C, nullptr, f_trim},
    {"UPCASE", 1, 1, TEXT_LIKE_FIRST, C, nullptr, f_upcase},
};

// A handle is the address of a row, as given out by find_function. It is compared with every row
// and not dereferenced, so a foreign pointer simply yields null.
const function_row* row_of(const void* handle) {
  for (const auto& r : function_rows)
    if (handle == &r) return &r;
  return nullptr;
}

bool is_numeric_kind(std::uint8_t k) { return k == ARGUMENT_KIND_NUMERIC || k == ARGUMENT_KIND_NUMERIC_LITERAL; }
bool is_character_kind(std::uint8_t k) {
  return k == ARGUMENT_KIND_CHARACTER || k == ARGUMENT_KIND_CHARACTER_LITERAL;
}

// Checks the block against the row and reads the arguments.
status_t read_call(const function_row& r, const function_argument_block* b, call& c) {
  if (b == nullptr || b->argument_count < 0 || b->argument_count > 1000) return FN_BAD_CALL;
  std::int32_t n = b->argument_count;
  // A maximum below the minimum lifts the upper limit, as in the MAX row with 1 and 0.
  if (n < r.minimum || (r.maximum >= r.minimum && n > r.maximum)) return FN_BAD_CALL;
  if (n > 0 && b->arguments == nullptr) return FN_BAD_CALL;
  std::uint32_t types = r.types;
  for (std::int32_t i = 0; i < n; ++i) {
    const function_argument& a = b->arguments[i];
    std::uint32_t want = types & 7;
    // The last group of bits is kept for all further arguments. SUBSTR starts with C, shifts to N
    // for the second argument, and stays at N for the third.
    if (types >= 8) types >>= 3;
    if (a.value == nullptr) return FN_BAD_CALL;
    if (is_numeric_kind(a.kind) && (want & N)) {
      double v;
      // Copying the bytes avoids relying on the caller's value being aligned for a double.
      std::memcpy(&v, a.value, sizeof v);
      c.numbers.push_back(v);
      c.texts.emplace_back();
    } else if (is_character_kind(a.kind) && (want & C)) {
      const text_slot* s = static_cast<const text_slot*>(a.value);
      if (s->length < 0 || s->length > s->capacity || (s->length > 0 && s->text == nullptr)) return FN_BAD_CALL;
      c.numbers.push_back(0);
      c.texts.emplace_back(s->text, static_cast<std::size_t>(s->length));
    } else {
      return FN_BAD_CALL;
    }
  }
  return 0;
}

status_t yfxfn_impl(task_control_record*, const void* handle, function_argument_block* block, void* target) {
  const function_row* r = row_of(handle);
  if (r == nullptr || target == nullptr) return FN_BAD_CALL;
  if (r->numeric != nullptr) {
    double& out = *static_cast<double*>(target);
    // The target is set before the block is checked, so a refused call leaves a missing value and
    // not old contents.
    out = missing::standard;
    call c;
    status_t s = read_call(*r, block, c);
    if (s != 0) return s;
    double v = missing::standard;
    s = r->numeric(c, v);
    out = s == 0 ? v : missing::standard;
    return s;
  }
  text_slot& out = *static_cast<text_slot*>(target);
  // This must come before blank is used, since blank writes capacity bytes through out.text.
  if (out.capacity < 0 || (out.capacity > 0 && out.text == nullptr)) return FN_BAD_CALL;
  auto blank = [&out] {
    std::memset(out.text, ' ', static_cast<std::size_t>(out.capacity));
    out.length = out.capacity;
  };
  call c;
  status_t s = read_call(*r, block, c);
  std::string v;
  if (s == 0) s = r->character(c, v);
  // A failed call fills the whole slot with blanks and sets its length to the capacity.
  if (s != 0) {
    blank();
    return s;
  }
  // A result longer than the slot is cut without an error. The length is set to what was copied,
  // and bytes beyond it stay as they were. The result is complete in v before the slot is written,
  // so the target may share memory with an argument.
  std::size_t n = std::min(v.size(), static_cast<std::size_t>(out.capacity));
  std::memcpy(out.text, v.data(), n);
  out.length = static_cast<std::int16_t>(n);
  return 0;
}

installer install_functions([](host& h) {
  h.set<::host::yfxfn_slot>(&yfxfn_impl);
});

}  // namespace

status_t find_function(const std::string& name, name_descriptor& d, const void*& handle) {
  // The comparison is exact, so the caller must pass the name in upper case. The descriptor and
  // handle are written only on a match, and the handle stays valid because the rows are static.
  for (const auto& r : function_rows) {
    if (name != r.name) continue;
    d.minimum_arguments = r.minimum;
    d.maximum_arguments = r.maximum;
    d.flags = r.flags;
    d.argument_types = r.types;
    handle = &r;
    return 0;
  }
  return FMT_NOT_FOUND;
}

void set_macro_variable(host& h, const std::string& name, const std::string& value) {
  // A second call with the same name in any case replaces the value.
  h.area<macro_variables>().values[kiv::upper_ascii(name)] = value;
}

}  // namespace platform
