// Host functions called by handle (host table 38, host/function_calls.h).
//
// Host functions by handle (yfxfn), their catalogue, macro variables and the
// kernel casing routines. yfxfn takes untrusted call blocks: it checks the
// block, the argument count and kinds, every slot's pointer and lengths and
// the target before it reads or writes anything.
#include "platform/services/host_functions.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "host/formats.h"
#include "host/function_calls.h"
#include "host/host_functions.h"
#include "host/kernel_text.h"
#include "host/missing.h"
#include "platform/supervisor/formats.h"
#include "platform/host.h"
#include "runtime/support/plain_text.h"

namespace platform {

namespace {

// The longest text a text_slot holds (its lengths are 16-bit).
constexpr std::size_t TEXT_SLOT_MAXIMUM = INT16_MAX;

// The arguments of one call, read in place from the caller's block once
// read_call has checked it: a call copies and allocates nothing.
class call {
 public:
  call() = default;
  call(const function_argument* arguments, std::int32_t count) : arguments_(arguments), count_(count) {}
  std::size_t size() const { return static_cast<std::size_t>(count_); }
  // Argument i as a number; 0 for a character argument.
  double number(std::size_t i) const {
    const function_argument& a = arguments_[i];
    if (!is_numeric_kind(a.kind)) return 0;
    double v;
    std::memcpy(&v, a.value, sizeof v);
    return v;
  }
  // Argument i as a text; empty for a numeric argument.
  std::string_view text(std::size_t i) const {
    const function_argument& a = arguments_[i];
    if (!is_character_kind(a.kind)) return {};
    const auto* s = static_cast<const text_slot*>(a.value);
    return {s->text, static_cast<std::size_t>(s->length)};
  }
  static bool is_numeric_kind(std::uint8_t k) {
    return k == ARGUMENT_KIND_NUMERIC || k == ARGUMENT_KIND_NUMERIC_LITERAL;
  }
  static bool is_character_kind(std::uint8_t k) {
    return k == ARGUMENT_KIND_CHARACTER || k == ARGUMENT_KIND_CHARACTER_LITERAL;
  }

 private:
  const function_argument* arguments_ = nullptr;
  std::int32_t count_ = 0;
};

// A character result being built: bytes past the capacity are dropped, so
// the result is what a text of any length cut to the target would be.
class text_result {
 public:
  text_result(char* bytes, std::int32_t capacity) : bytes_(bytes), capacity_(static_cast<std::size_t>(capacity)) {}
  void push_back(char c) {
    if (length_ < capacity_) bytes_[length_] = c;
    ++length_;
  }
  void append(std::string_view t) {
    std::size_t n = length_ < capacity_ ? std::min(t.size(), capacity_ - length_) : 0;
    if (n > 0) std::memmove(bytes_ + length_, t.data(), n);
    length_ += t.size();
  }
  // Pads with c up to n bytes; a longer text keeps its length.
  void pad(std::size_t n, char c) {
    while (length_ < n) push_back(c);
  }
  // The bytes kept.
  std::int16_t kept() const { return static_cast<std::int16_t>(std::min(length_, capacity_)); }

 private:
  char* bytes_;
  std::size_t capacity_;
  std::size_t length_ = 0;
};

using numeric_function = status_t (*)(const call&, double&);
using character_function = status_t (*)(const call&, text_result&);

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

[[gnu::always_inline]] inline bool any_missing(const call& c) {
  for (std::size_t i = 0; i < c.size(); ++i)
    if (missing::is_missing(c.number(i))) return true;
  return false;
}

status_t f_abs(const call& c, double& r) {
  r = any_missing(c) ? missing::standard : std::fabs(c.number(0));
  return 0;
}
status_t f_int(const call& c, double& r) {
  r = any_missing(c) ? missing::standard : std::trunc(c.number(0));
  return 0;
}
status_t f_round(const call& c, double& r) {
  r = missing::standard;
  if (any_missing(c)) return 0;
  double unit = c.size() > 1 ? c.number(1) : 1.0;
  if (!(unit > 0) || !std::isfinite(unit)) return FN_BAD_ARGUMENT;
  double steps = std::round(c.number(0) / unit);
  double inverse = std::round(1.0 / unit);
  // A decimal unit (0.1, 0.01 ...) divides rather than multiplies, so that
  // ROUND(0.3, 0.1) is 0.3 and not 0.30000000000000004.
  r = (unit < 1 && std::fabs(inverse * unit - 1.0) < 1e-12) ? steps / inverse : steps * unit;
  return 0;
}
status_t f_mod(const call& c, double& r) {
  r = missing::standard;
  if (any_missing(c)) return 0;
  if (c.number(1) == 0) return FN_BAD_ARGUMENT;
  r = std::fmod(c.number(0), c.number(1));
  return 0;
}
template <int Which>  // 0 MIN, 1 MAX, 2 SUM
status_t f_over(const call& c, double& r) {
  bool any = false;
  double acc = 0;
  for (std::size_t i = 0; i < c.size(); ++i) {
    double v = c.number(i);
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

status_t f_upcase(const call& c, text_result& r) {
  for (char ch : c.text(0)) r.push_back(kiv::upper_ascii(ch));
  return 0;
}
status_t f_lowcase(const call& c, text_result& r) {
  for (char ch : c.text(0)) r.push_back((ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch);
  return 0;
}
status_t f_left(const call& c, text_result& r) {
  std::string_view t = c.text(0);
  std::size_t first = t.find_first_not_of(' ');
  r.append(first == std::string_view::npos ? t : t.substr(first));
  r.pad(t.size(), ' ');
  return 0;
}
status_t f_trim(const call& c, text_result& r) {
  std::string_view t = c.text(0);
  std::size_t last = t.find_last_not_of(' ');
  r.append(last == std::string_view::npos ? std::string_view(" ") : t.substr(0, last + 1));
  return 0;
}
status_t f_compress(const call& c, text_result& r) {
  std::string_view remove = c.size() > 1 ? c.text(1) : std::string_view(" ");
  for (char ch : c.text(0))
    if (remove.find(ch) == std::string_view::npos) r.push_back(ch);
  return 0;
}
status_t f_substr(const call& c, text_result& r) {
  std::string_view t = c.text(0);
  double p = c.number(1);
  if (missing::is_missing(p) || !(p >= 1) || p > static_cast<double>(t.size())) return FN_BAD_ARGUMENT;
  std::size_t start = static_cast<std::size_t>(p) - 1;
  std::size_t n = t.size() - start;
  if (c.size() > 2) {
    double k = c.number(2);
    if (missing::is_missing(k) || !(k >= 0) || k > static_cast<double>(n)) return FN_BAD_ARGUMENT;
    n = static_cast<std::size_t>(k);
  }
  r.append(t.substr(start, n));
  return 0;
}
status_t f_index(const call& c, double& r) {
  std::string_view t = c.text(0), p = c.text(1);
  std::size_t at = p.empty() ? std::string_view::npos : t.find(p);
  r = at == std::string_view::npos ? 0 : static_cast<double>(at + 1);
  return 0;
}
status_t f_length(const call& c, double& r) {
  std::size_t last = c.text(0).find_last_not_of(' ');
  r = last == std::string_view::npos ? 1 : static_cast<double>(last + 1);
  return 0;
}
status_t f_symget(const call& c, text_result& r) {
  // The name without blanks, in upper case: at most as long as the text.
  std::string_view text = c.text(0);
  char name[TEXT_SLOT_MAXIMUM];
  std::size_t n = 0;
  for (char ch : text)
    if (ch != ' ' && n < sizeof name) name[n++] = kiv::upper_ascii(ch);
  auto& table = host::current().area<macro_variables>();
  auto it = table.values.find(std::string_view(name, n));
  if (it == table.values.end()) return FN_BAD_ARGUMENT;
  r.append(it->second);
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

// The row a handle names: an address inside the table at a row's start.
const function_row* row_of(const void* handle) {
  const auto at = reinterpret_cast<std::uintptr_t>(handle);
  const auto first = reinterpret_cast<std::uintptr_t>(&function_rows[0]);
  if (at < first) return nullptr;
  const std::uintptr_t offset = at - first;
  if (offset % sizeof(function_row) != 0 || offset / sizeof(function_row) >= std::size(function_rows)) return nullptr;
  return &function_rows[offset / sizeof(function_row)];
}

// Checks the block against the row: count and kind of every argument, each
// slot's pointer and lengths.
[[gnu::always_inline]] inline status_t read_call(const function_row& r, const function_argument_block* b, call& c) {
  if (b == nullptr || b->argument_count < 0 || b->argument_count > 1000) return FN_BAD_CALL;
  std::int32_t n = b->argument_count;
  if (n < r.minimum || (r.maximum >= r.minimum && n > r.maximum)) return FN_BAD_CALL;
  if (n > 0 && b->arguments == nullptr) return FN_BAD_CALL;
  std::uint32_t types = r.types;
  for (std::int32_t i = 0; i < n; ++i) {
    const function_argument& a = b->arguments[i];
    std::uint32_t want = types & 7;
    if (types >= 8) types >>= 3;
    if (a.value == nullptr) return FN_BAD_CALL;
    if (call::is_numeric_kind(a.kind) && (want & N)) continue;
    if (call::is_character_kind(a.kind) && (want & C)) {
      const text_slot* s = static_cast<const text_slot*>(a.value);
      if (s->length < 0 || s->length > s->capacity || (s->length > 0 && s->text == nullptr)) return FN_BAD_CALL;
      continue;
    }
    return FN_BAD_CALL;
  }
  c = call(b->arguments, n);
  return 0;
}

status_t yfxfn_impl(task_control_record*, const void* handle, function_argument_block* block, void* target) {
  const function_row* r = row_of(handle);
  if (r == nullptr || target == nullptr) return FN_BAD_CALL;
  if (r->numeric != nullptr) {
    double& out = *static_cast<double*>(target);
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
  if (out.capacity < 0 || (out.capacity > 0 && out.text == nullptr)) return FN_BAD_CALL;
  // Built aside and then copied: the target may share bytes with an
  // argument's text.
  char built[TEXT_SLOT_MAXIMUM];
  text_result v(built, out.capacity);
  call c;
  status_t s = read_call(*r, block, c);
  if (s == 0) s = r->character(c, v);
  if (s != 0) {
    std::memset(out.text, ' ', static_cast<std::size_t>(out.capacity));
    out.length = out.capacity;
    return s;
  }
  if (v.kept() > 0) std::memcpy(out.text, built, static_cast<std::size_t>(v.kept()));
  out.length = static_cast<std::int16_t>(v.kept());
  return 0;
}

installer install_functions([](host& h) {
  h.set<::host::yfxfn_slot>(&yfxfn_impl);
});

}  // namespace

status_t find_function(const std::string& name, name_descriptor& d, const void*& handle) {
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
  h.area<macro_variables>().values[kiv::upper_ascii(name)] = value;
}

}  // namespace platform
