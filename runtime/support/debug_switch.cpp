/*
 * Looks up one named switch in the text of a host option and answers its value. Each call fetches
 * the option into a local buffer, splits it at blanks and matches the words against the name
 * without regard to case. A later match replaces an earlier one, so the scan runs to the end of
 * the list. Characters are classified by the session's table when it is present, else by ASCII
 * rules.
 */
#include "runtime/support/debug_switch.h"

#include "host/kernel_text.h"
#include "host/status.h"
#include "host/supervisor_messages.h"
#include "host/supervisor_options.h"
#include "host/types.h"
#include "runtime/support/text.h"

namespace kiv {

namespace {

// Character classes of the session, or plain ASCII ones without a host.
struct classes {
  const std::uint8_t* table = v_global_gcb_anchor == nullptr ? nullptr : v_global_gcb_anchor->character_class;

  // cls is a mask: belonging to one of the classes in it is enough.
  bool has(char c, std::uint8_t cls) const {
    auto u = static_cast<std::uint8_t>(c);
    if (table != nullptr) return (table[u] & cls) != 0;
    bool upper = u >= 'A' && u <= 'Z', lower = u >= 'a' && u <= 'z', digit = u >= '0' && u <= '9';
    bool blank = u == ' ' || u == '\t' || u == '\n' || u == '\r' || u == '\f' || u == '\v';
    return ((cls & CC_UPPER) && upper) || ((cls & CC_LOWER) && lower) || ((cls & CC_DIGIT) && digit) ||
           ((cls & CC_BLANK) && blank);
  }
  bool blank(char c) const { return has(c, CC_BLANK); }
  bool name_char(char c) const { return c == '_' || has(c, CC_UPPER | CC_LOWER | CC_DIGIT); }
};

}  // namespace

std::int32_t zbugi(const char* name) {
  if (name == nullptr) return 0;
  // One byte more than the value can fill, for the NUL that ends it.
  constexpr std::int32_t value_capacity = 1023;
  char value[value_capacity + 1];
  std::int32_t length = 0;
  status_t st = host::xyrcgef(DEBUG_OPTION, value, value_capacity, &length);
  if (st_failed(st) || length <= 0) return 0;
  // Keeps the NUL store below inside the array, whose last index is 1023.
  if (length > value_capacity) length = value_capacity;
  value[length] = '\0';

  const classes cc;
  const std::uint8_t* up = upper_case_table();
  if (*name == '-') {
    ++name;
    while (*name != '\0' && cc.blank(*name)) ++name;
  }

  std::int32_t result = 0;
  const char* p = value;
  while (*p != '\0') {
    while (*p != '\0' && cc.blank(*p)) ++p;
    if (*p == '\0') break;
    const char* word = p;
    const char* n = name;
    // For the name "trace", the word "tr*=5" stops this loop at the star. The star then counts as
    // the end of the name, and the answer is 5.
    while (*n != '\0' && *p != '\0' && !cc.blank(*p) &&
           up[static_cast<std::uint8_t>(*n)] == up[static_cast<std::uint8_t>(*p)]) {
      ++n;
      ++p;
    }
    bool name_ended = *n == '\0' || cc.blank(*n);
    if (*p == '*') {
      ++p;
      name_ended = true;
    }
    // The name_char test rejects longer words: "traces" does not match "trace".
    if (p != word && name_ended && !cc.name_char(*p)) {
      result = 1;
      if (*p == '=') {
        const char* number = p + 1;
        const char* end = number;
        while (*end != '\0' && !cc.blank(*end)) ++end;
        std::int32_t v = 0;
        // If no number can be read the answer stays 1; "trace=0" cancels an earlier match.
        if (host::wzrlchr(number, static_cast<std::int32_t>(end - number), &v) > 0) result = v;
      }
    }
    while (*p != '\0' && !cc.blank(*p)) ++p;
  }

  if (result != 0) {
    host::xpselec(0, -1);
    host::xpopset(0, DEBUG_PRINT_OPTION, 1);
    host::xpselec(0, 0);
  }
  return result;
}

}  // namespace kiv
