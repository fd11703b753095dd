// Name utilities, item-store housekeeping and wildcards of kivqis.
#include "runtime/name_utilities.h"

#include <cstring>

#include "host/formats.h"
#include "host/host_functions.h"
#include "host/ids.h"
#include "host/item_store_services.h"
#include "host/kernel_text.h"
#include "host/libraries.h"
#include "host/library_info.h"
#include "host/multibyte.h"
#include "host/object_records.h"
#include "host/object_system.h"
#include "host/status.h"
#include "host/store_names.h"
#include "host/supervisor_files.h"
#include "host/supervisor_formats.h"
#include "host/types.h"
#include "runtime/support/text.h"

namespace qis {

namespace {

// Callers check both limits before fill_name_block copies the names, because it does not check
// them again.
constexpr std::int32_t MEMBER_NAME_MAX = 32;
constexpr std::int32_t LIBRARY_NAME_MAX = 8;
// Digits of a trailing number that count: 2147483647 has ten, and any nine
// fit a 32-bit integer.
constexpr std::int32_t NUMBER_DIGITS_MAX = 9;

// Answers null when the host anchor or its task function is absent.
task_record* current_task() {
  host_control_block* g = v_global_gcb_anchor;
  return g == nullptr || g->current_task == nullptr ? nullptr : g->current_task();
}

task_control_record* current_task_control() {
  task_record* t = current_task();
  return t == nullptr ? nullptr : t->control;
}

std::uint8_t char_class(char c) {
  // The host's class table is preferred; the fallback knows only ASCII letters and digits, so
  // other bytes get no class.
  host_control_block* g = v_global_gcb_anchor;
  auto u = static_cast<std::uint8_t>(c);
  if (g != nullptr && g->character_class != nullptr) return g->character_class[u];
  std::uint8_t cls = 0;
  if (u >= 'A' && u <= 'Z') cls |= CC_UPPER;
  if (u >= 'a' && u <= 'z') cls |= CC_LOWER;
  if (u >= '0' && u <= '9') cls |= CC_DIGIT;
  return cls;
}

// In a double-byte session a separator or digit counts only where a
// one-byte character starts.
struct character_positions {
  const char* text;
  std::int32_t length;
  bool double_byte;
  bool single(std::int32_t i) const {
    return !double_byte || host::wzsxoff(reinterpret_cast<const std::uint8_t*>(text), length, i) == 1;
  }
};

// The backslash separates in mode 1 only; in mode 0 it is an ordinary character of the name.
bool is_separator(char c, std::int32_t mode) { return c == '.' || c == '/' || (mode == 1 && c == '\\'); }

// The element [start, end) of t[0, n) that mode selects.
void select_element(std::int32_t mode, const character_positions& at, std::int32_t& start, std::int32_t& end) {
  // Modes 0 and 1 search backwards for the last separator, mode 3 takes what precedes the first
  // ".", and any other mode keeps the whole text, as does a text without a separator.
  const char* t = at.text;
  const std::int32_t n = at.length;
  start = 0;
  end = n;
  if (mode == 0 || mode == 1) {
    std::int32_t k = n - 1;
    while (k >= 0 && !(is_separator(t[k], mode) && at.single(k))) --k;
    if (k < 0) return;
    // After a slash the element is what follows: "a/b12" gives "b12". A "." ends the element
    // instead, which then reaches back to the separator before it: "lib.part.data" gives "part",
    // start 4 and end 8.
    if (t[k] != '.') {
      start = k + 1;
      return;
    }
    end = k;
    std::int32_t j = k - 1;
    while (j >= 0 && !(is_separator(t[j], mode) && at.single(j))) --j;
    start = j + 1;
  } else if (mode == 3) {
    // Up to the first "."; a text without one is the whole element.
    for (std::int32_t k = 0; k < n; ++k)
      if (t[k] == '.' && at.single(k)) {
        end = k;
        return;
      }
  }
}

bool is_digit_at(const character_positions& at, std::int32_t i) {
  return (char_class(at.text[i]) & CC_DIGIT) != 0 && at.single(i);
}

// Short acronyms that keep their upper-case form as a part of a dotted name.
struct dictionary_entry {
  std::int32_t length;
  const char* text;
};
// The lengths are counted by hand and must agree with the texts, since normalise_part passes them
// to the comparison.
constexpr dictionary_entry name_dictionary[11] = {{2, "ID"},  {2, "OK"},  {3, "CSV"},  {3, "CSS"},
                                                  {3, "PDF"}, {3, "RTF"}, {3, "SQL"},  {3, "URL"},
                                                  {3, "XML"}, {4, "HTML"}, {5, "ANOVA"}};

// Works in place and keeps the length. A part found in the dictionary takes the spelling there;
// otherwise a part in a single case gets a capital first letter and a lower-case remainder, so
// "SUMMARY" becomes "Summary".
void normalise_part(char* p, std::int32_t n) {
  if (n <= 0) return;
  for (const dictionary_entry& e : name_dictionary)
    if (kiv::wzsteqn(p, n, e.text, e.length) != 0) {
      std::memcpy(p, e.text, static_cast<std::size_t>(n));
      return;
    }
  bool upper = false, lower = false;
  for (std::int32_t i = 0; i < n; ++i) {
    std::uint8_t c = char_class(p[i]);
    upper = upper || (c & CC_UPPER) != 0;
    lower = lower || (c & CC_LOWER) != 0;
  }
  // Mixed case is taken as deliberate: "myTable" stays as it is.
  if (upper && lower) return;
  if ((char_class(p[0]) & (CC_UPPER | CC_LOWER)) == 0) return;
  // The first byte of a double-byte character must not go through the one-byte upper-case table,
  // which could turn it into another character.
  if (kiv::double_byte_session() && host::wzsxoff(reinterpret_cast<const std::uint8_t*>(p), n, 0) != 1) return;
  p[0] = static_cast<char>(kiv::upper_case_table()[static_cast<std::uint8_t>(p[0])]);
  if (n > 1) host::wzstrlo(p + 1, n - 1);
}

// Splits LIBRARY.MEMBER at its first "."; false when either part is empty or
// too long for its field.
bool split_store_name(const char* name, std::int32_t length, std::int32_t& dot) {
  // For "WORK.ITEMS" dot is 4 and the member has 10 - 4 - 1 = 5 bytes. The library may have 1 to 8
  // bytes and the member 1 to 32; further dots count as part of the member.
  if (name == nullptr || length <= 0) return false;
  dot = kiv::wzstpos(name, length, '.');
  if (dot <= 0 || dot > LIBRARY_NAME_MAX) return false;
  std::int32_t member = length - dot - 1;
  return member > 0 && member <= MEMBER_NAME_MAX;
}

void fill_name_block(store_name_block& b, const library_information& info, const char* library,
                     std::int32_t library_length, const char* member, std::int32_t member_length) {
  // The library is padded with blanks, while the member is counted by member_length and has zeros
  // after it.
  b = store_name_block{};
  std::memset(b.library, ' ', sizeof b.library);
  std::memcpy(b.library, library, static_cast<std::size_t>(library_length));
  b.library_session = info.session;
  b.library_word8 = info.words8_11[0];
  // The three bytes go above the flags, the first one lowest: flags 4 and bytes 1, 2, 3 give
  // 0x03020104.
  b.library_word7 = static_cast<std::uint32_t>(info.flags) | static_cast<std::uint32_t>(info.bytes29_31[0]) << 8 |
                    static_cast<std::uint32_t>(info.bytes29_31[1]) << 16 |
                    static_cast<std::uint32_t>(info.bytes29_31[2]) << 24;
  b.member_length = static_cast<std::int16_t>(member_length);
  std::memcpy(b.member, member, static_cast<std::size_t>(member_length));
  std::memcpy(b.member_type, "ITEMSTOR", 8);
}

}  // namespace

extern "C" {

// Finds the last run of digits in the element that mode selects and cuts the text around it. In
// mode 0 "lib/tab12.x" has the element "tab12" and gives number 12, name "lib/tab" and rest ".x".
// The name starts at the first non-blank character of the text, not at the element. Both pointers
// point into the caller's text, so they live no longer than it does.
status_t qisext(std::int32_t mode, const char* text, std::int32_t length, std::int32_t* number, const char** name,
                std::int32_t* name_length, const char** rest, std::int32_t* rest_length) {
  // The results are preset so that a null text, or one without digits, leaves number at -1.
  if (number != nullptr) *number = -1;
  if (name != nullptr) *name = nullptr;
  if (name_length != nullptr) *name_length = 0;
  if (rest != nullptr) *rest = nullptr;
  if (rest_length != nullptr) *rest_length = 0;
  if (text == nullptr) return ST_OK;
  // The absolute value of the most negative length does not fit: clamp it.
  std::int32_t total = length >= 0 ? length : (length == INT32_MIN ? INT32_MAX : -length);
  std::int32_t s = 0;
  while (s < total && text[s] == ' ') ++s;
  std::int32_t e = total;
  while (e > s && text[e - 1] == ' ') --e;
  // From here on, positions count from the first non-blank character, not from the start of text.
  const character_positions at{text + s, e - s, kiv::double_byte_session()};

  std::int32_t start = 0, end = 0;
  select_element(mode, at, start, end);

  // The digits need not end the element: "a12b" gives number 12, name "a" and rest "b".
  std::int32_t d = end - 1;
  while (d >= start && !is_digit_at(at, d)) --d;
  std::int32_t name_end = end, rest_start = end;
  if (d >= start) {
    std::int32_t first = d;
    while (first > start && is_digit_at(at, first - 1)) --first;
    // The last nine digits count and earlier ones stay in the name: "t1234567890" gives name "t1"
    // and number 234567890.
    if (d - first + 1 > NUMBER_DIGITS_MAX) first = d - NUMBER_DIGITS_MAX + 1;
    std::int32_t value = 0;
    // The host's value is used only if it converted the whole run.
    if (host::wzrlchr(at.text + first, d - first + 1, &value) != d - first + 1) {
      // No host conversion: the digits are plain decimal.
      value = 0;
      for (std::int32_t i = first; i <= d; ++i) value = value * 10 + (at.text[i] - '0');
    }
    if (number != nullptr) *number = value;
    name_end = first;
    rest_start = d + 1;
  }
  if (name != nullptr) *name = at.text;
  if (name_length != nullptr) *name_length = name_end;
  if (rest != nullptr) *rest = at.text + rest_start;
  if (rest_length != nullptr) *rest_length = total - s - rest_start;
  return ST_OK;
}

void qisnorm(char* name, std::int32_t length, std::int32_t flag) {
  if (name == nullptr || length <= 0) return;
  std::int32_t a = 0;
  // Running up to a == length lets a name that ends in "." close with an empty part, which
  // normalise_part ignores.
  while (a <= length) {
    std::int32_t b = a;
    while (b < length && name[b] != '.') ++b;
    normalise_part(name + a, b - a);
    a = b + 1;
  }
  // Done last, because the loop above finds the parts by their dots.
  if (flag != 0) kiv::wzstrns(name, length, ".", "\\", 1);
}

// Hands status back unchanged, so a failing method can delete its object and return in one
// statement. What the delete method answers is dropped.
status_t qiskill(void* object, status_t status) {
  if (object != nullptr) {
    auto* header = static_cast<object_header*>(object);
    call_cell(header->cls->cells[CELL_DELETE], object, OM_DELETE, 0, nullptr);
  }
  return status;
}

status_t qisdels(const char* name, std::int32_t length) {
  if (name == nullptr || length <= 0) return ST_BAD_NAME;
  void* token = nullptr;
  // Kind 1: the store's root; flags 1: read.
  status_t st = host::xysopen(nullptr, &token, name, length, nullptr, 1, 1, nullptr);
  // Anything but ST_OK, a mere note included, ends the call without deleting the store.
  if (st != ST_OK) {
    // A note that still opened the root must not leave it open.
    if (!st_failed(st) && token != nullptr) host::xysclos(token, 0);
    return st;
  }
  // Option 4: the store file is closed with its delete flag.
  return host::xysclos(token, 4);
}

status_t qisrens(const char* old_name, std::int32_t old_length, const char* new_name, std::int32_t new_length) {
  std::int32_t old_dot = 0, new_dot = 0;
  if (!split_store_name(old_name, old_length, old_dot) || new_name == nullptr || new_length <= 0)
    return ST_BAD_NAME;
  // Only the member of the new name is used. The library part is not compared with the old one, so
  // renaming "WORK.OLD" to "OTHER.NEW" yields NEW in WORK. The "." itself is required.
  new_dot = kiv::wzstpos(new_name, new_length, '.');
  std::int32_t new_member = new_length - new_dot - 1;
  if (new_dot < 0 || new_member <= 0 || new_member > MEMBER_NAME_MAX) return ST_BAD_NAME;

  library_information info{};
  std::memset(info.name, ' ', sizeof info.name);
  std::memcpy(info.name, old_name, static_cast<std::size_t>(old_dot));
  task_record* task = current_task();
  // The library must be known to the host first, because its session and flag words go into both
  // name blocks.
  status_t st = host::xhlinf2(task, &info);
  if (st != ST_OK) return st;

  store_name_block from{}, to{};
  fill_name_block(from, info, old_name, old_dot, old_name + old_dot + 1, old_length - old_dot - 1);
  fill_name_block(to, info, old_name, old_dot, new_name + new_dot + 1, new_member);
  return host::xdren2(task, &from, &to, 0, 0, 0, -1000);
}

// On entry *field_length is the width of the field to justify, on return the length that the
// justification reports; a failing call leaves it unchanged. A failed format lookup leaves target
// untouched too, but a failure while formatting comes after it has been blanked.
status_t fmt_dbl(double value, std::int32_t width, std::int32_t decimals, std::int32_t target_length,
                 const char* format_name, std::int32_t format_name_length, char* target,
                 std::int32_t* field_length) {
  if (target == nullptr || field_length == nullptr || target_length <= 0 || format_name == nullptr ||
      format_name_length <= 0)
    return ST_BAD_ARGUMENT;
  task_control_record* owner = current_task_control();
  name_descriptor descriptor{};
  const void* format = nullptr;
  status_t st = host::xfrname(owner, format_name, format_name_length, NAME_FORMAT, &descriptor, &format);
  if (st_failed(st)) return st;
  // The field may be wider than what the format writes: the rest reads as
  // blanks, never as what the target held before.
  std::memset(target, ' ', static_cast<std::size_t>(target_length));
  format_request_block request{};
  request.width = width;
  request.decimals = decimals;
  // This points at the by-value parameter, which lives until the function returns, long enough for
  // the formatting call.
  request.value = &value;
  request.value_length = static_cast<std::int32_t>(sizeof value);
  request.output = target;
  request.output_capacity = target_length;
  request.owner = owner;
  st = host::xfxbpn(&request, format);
  if (st_failed(st)) return st;
  // The field never reaches past the target the caller gave.
  std::int32_t field = *field_length;
  // With a target of 12 bytes, a field of 20 is cut to 12 and a negative one becomes 0.
  if (field < 0) field = 0;
  if (field > target_length) field = target_length;
  std::int32_t result = 0;
  kiv::wzstjls(target, field, 'L', &result, nullptr);
  *field_length = result;
  return st;
}

// The pattern must cover the whole text, compared byte by byte without regard to case. An empty
// pattern matches only an empty text, and null pointers are accepted where the length is 0.
std::int32_t qiswcrd(const char* pattern, std::int32_t pattern_length, const char* text, std::int32_t text_length) {
  if (pattern_length < 0 || text_length < 0) return 0;
  if ((pattern_length > 0 && pattern == nullptr) || (text_length > 0 && text == nullptr)) return 0;
  const std::uint8_t* upper = kiv::upper_case_table();
  auto same = [upper](char a, char b) {
    return upper[static_cast<std::uint8_t>(a)] == upper[static_cast<std::uint8_t>(b)];
  };
  // Two pointers and the last "*" seen: a mismatch lets that "*" take one
  // more character and resumes after it. Earlier stars never need to take
  // more, so the work is bounded by pattern length times text length.
  std::int32_t p = 0, t = 0, star = -1, resume = 0;
  while (t < text_length) {
    // Tested before the literal comparison, so a "*" in the pattern is a wildcard even where the
    // text has a "*" too.
    if (p < pattern_length && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern_length && (pattern[p] == '?' || same(pattern[p], text[t]))) {
      ++p;
      ++t;
    } else if (star >= 0) {
      // With "a*c" against "abcbc", the first "c" matches at 2 but text remains, so the star takes
      // more until "c" matches at 4, the end.
      p = star + 1;
      t = ++resume;
    } else {
      return 0;
    }
  }
  while (p < pattern_length && pattern[p] == '*') ++p;
  // The text is used up here, so whatever is left of the pattern after its trailing stars has
  // nothing to match.
  return p == pattern_length ? 1 : 0;
}

}  // extern "C"

}  // namespace qis
