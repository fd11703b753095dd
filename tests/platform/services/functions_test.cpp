/*
 * Looks up built-in functions by name through host::xfrname and runs them through host::yfxfn,
 * checking statuses, results, catalogue entries and the refusal of malformed calls. The lookup
 * fills a descriptor and a handle: the descriptor's flags decide whether the result goes to a
 * text_slot or a double, and the handle selects the function. The helper call() joins both steps
 * for the table-driven tests, while the tests of bad calls and shared buffers build their argument
 * blocks by hand. A block holds pointers into storage the test owns, so that storage must outlive
 * the yfxfn call.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/formats.h"
#include "host/function_calls.h"
#include "host/host_functions.h"
#include "host/kernel_text.h"
#include "host/missing.h"
#include "host/supervisor_formats.h"
#include "platform/services/host_functions.h"
#include "tests/support/host_fixture.h"

namespace {

// An argument as a test writes it: a number or a text.
struct arg {
  bool numeric;
  double number;
  std::string text;
  // The constructors are left implicit so that a case table can mix numbers and texts in one
  // braced list, as in {"abcdef", 2, 3}.
  arg(double v) : numeric(true), number(v) {}
  // Needed for a literal 0: without an exact int match it would convert equally well to double and
  // to a null const char*, and the call would be ambiguous.
  arg(int v) : numeric(true), number(v) {}
  arg(const char* t) : numeric(false), number(0), text(t) {}
};

// Just one of number and text is filled by a call, depending on the function's result type; the
// other keeps its zero or empty value.
struct result {
  status_t status;
  double number;
  std::string text;
};

// Builds the call block the way the WHERE evaluator does and calls yfxfn.
result call(const char* name, const std::vector<arg>& args) {
  name_descriptor d{};
  const void* handle = nullptr;
  status_t s = host::xfrname(nullptr, name, static_cast<std::int32_t>(std::strlen(name)), NAME_FUNCTION, &d, &handle);
  // A failed lookup hands back its own status, so a misspelt name in a case table shows up as a
  // status mismatch.
  if (s != 0) return {s, 0, {}};
  // All four vectors get their final size here because entries points into numbers and slots, and
  // slots points into buffers. Growing one of them later could move its elements and leave those
  // pointers dangling.
  std::vector<double> numbers(args.size());
  std::vector<std::string> buffers(args.size());
  std::vector<text_slot> slots(args.size());
  std::vector<function_argument> entries(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i].numeric) {
      numbers[i] = args[i].number;
      entries[i] = {ARGUMENT_KIND_NUMERIC, &numbers[i]};
    } else {
      buffers[i] = args[i].text;
      // The capacity counts the string's terminator byte and the length does not: "ab  " gives
      // capacity 5 and length 4, and an empty text gives 1 and 0.
      slots[i] = {static_cast<std::int16_t>(buffers[i].size() + 1), static_cast<std::int16_t>(buffers[i].size()),
                  buffers[i].data()};
      entries[i] = {ARGUMENT_KIND_CHARACTER, &slots[i]};
    }
  }
  function_argument_block block{nullptr, 1, 72, static_cast<std::int32_t>(args.size()), entries.data()};
  result r{};
  // The target must match the function's result type, since yfxfn receives it as an untyped
  // pointer: a text_slot for character functions, a plain double for the others.
  if (d.flags & FUNCTION_CHARACTER) {
    char out[200];
    text_slot target{200, 0, out};
    // Functions flagged this way get a result as long as their first argument. SUBSTR("abcdef", 2,
    // 3) therefore has room for 6 characters and sets length to 3, while a refused SUBSTR on "abc"
    // yields exactly 3 blanks. The empty check keeps slots[0] from being read when there are no
    // arguments.
    if (d.flags & FUNCTION_LENGTH_OF_FIRST) target.capacity = static_cast<std::int16_t>(args.empty() ? 0 : slots[0].length);
    r.status = host::yfxfn(nullptr, handle, &block, &target);
    // The length is read after the call because yfxfn sets it; it went in as 0.
    r.text.assign(out, static_cast<std::size_t>(target.length));
  } else {
    r.status = host::yfxfn(nullptr, handle, &block, &r.number);
  }
  return r;
}

// Short name for the ordinary missing value, to keep the case tables readable.
const double M = missing::standard;

}  // namespace

class functions : public host_test {};

TEST_F(functions, numeric_functions_and_missing_arguments) {
  // A missing argument gives a missing result with status 0, as in MOD(M, 3), whereas an argument
  // outside the function's domain, as in MOD(7, 0), gives missing with FN_BAD_ARGUMENT. MIN, MAX
  // and SUM skip missing values unless nothing else is left: SUM(3, M, 1, 2) is 6 but SUM(M, M) is
  // missing. INT cuts toward zero, and MOD keeps the sign of its first argument, so MOD(-7, 3) is
  // -1. LENGTH ignores trailing blanks but answers 1 for an all-blank text.
  struct {
    const char* name;
    std::vector<arg> args;
    double expected;
    status_t status;
  } cases[] = {
      {"ABS", {-2.5}, 2.5, 0},          {"ABS", {M}, M, 0},                 {"INT", {-2.7}, -2, 0},
      {"INT", {missing::of_letter('A')}, M, 0},                              {"ROUND", {2.5}, 3, 0},
      {"ROUND", {0.34, 0.1}, 0.3, 0},   {"ROUND", {17, 5}, 15, 0},           {"ROUND", {1, 0}, M, FN_BAD_ARGUMENT},
      {"ROUND", {1, -1}, M, FN_BAD_ARGUMENT},                                {"MOD", {7, 3}, 1, 0},
      {"MOD", {-7, 3}, -1, 0},          {"MOD", {7, 0}, M, FN_BAD_ARGUMENT}, {"MOD", {M, 3}, M, 0},
      {"MIN", {3, M, 1, 2}, 1, 0},      {"MAX", {3, M, 1, 2}, 3, 0},         {"SUM", {3, M, 1, 2}, 6, 0},
      {"SUM", {M, M}, M, 0},            {"MIN", {-1}, -1, 0},                {"INDEX", {"abcabc", "ca"}, 3, 0},
      {"INDEX", {"abc", "x"}, 0, 0},    {"INDEX", {"abc", ""}, 0, 0},       {"LENGTH", {"ab  "}, 2, 0},
      {"LENGTH", {"   "}, 1, 0},
  };
  for (const auto& c : cases) {
    result r = call(c.name, c.args);
    EXPECT_EQ(r.status, c.status) << c.name;
    // Missing values are NaN bit patterns, which compare unequal even to themselves, so == could
    // not confirm an expected M.
    EXPECT_EQ(missing::compare(r.number, c.expected), 0) << c.name << " got " << r.number;
  }
  // TODAY and DATE answer the host's date. The day may turn between the
  // calls, so they are compared inside a window the date did not move in.
  for (int attempt = 0;; ++attempt) {
    const double before = host::ztoday();
    result today = call("TODAY", {}), date = call("DATE", {});
    // Attempts 0 to 2 may start over; attempt 3 is compared whatever the date did, so the loop
    // ends.
    if (host::ztoday() != before && attempt < 3) continue;
    EXPECT_EQ(today.status, 0u);
    EXPECT_EQ(date.status, 0u);
    EXPECT_EQ(today.number, before);
    EXPECT_EQ(date.number, before);
    break;
  }
}

TEST_F(functions, character_functions) {
  // Stored in lower case and read below as "CITY " to show that SYMGET ignores both the case and
  // the trailing blanks of the name.
  platform::set_macro_variable(host(), "city", "Lisbon");
  // The expected text fixes the result's length too: LEFT moves leading blanks to the end and
  // keeps 4 characters, TRIM shortens, and TRIM of an all-blank text leaves one blank. SUBSTR
  // without a length runs to the end. A start of 0, a start past the end, a missing start, or a
  // length that overruns the text is refused and the target is filled with blanks.
  struct {
    const char* name;
    std::vector<arg> args;
    const char* expected;
    status_t status;
  } cases[] = {
      {"UPCASE", {"abC1"}, "ABC1", 0},     {"LOWCASE", {"AbC1"}, "abc1", 0},  {"LEFT", {"  ab"}, "ab  ", 0},
      {"TRIM", {"ab  "}, "ab", 0},         {"TRIM", {"   "}, " ", 0},        {"COMPRESS", {"a b c"}, "abc", 0},
      {"COMPRESS", {"abcabc", "ab"}, "cc", 0},                                  {"SUBSTR", {"abcdef", 2, 3}, "bcd", 0},
      {"SUBSTR", {"abcdef", 4}, "def", 0}, {"SUBSTR", {"abc", 0}, "   ", FN_BAD_ARGUMENT},
      {"SUBSTR", {"abc", 4}, "   ", FN_BAD_ARGUMENT},                          {"SUBSTR", {"abc", 2, 5}, "   ", FN_BAD_ARGUMENT},
      {"SUBSTR", {"abc", M}, "   ", FN_BAD_ARGUMENT},                          {"SYMGET", {"CITY "}, "Lisbon", 0},
  };
  for (const auto& c : cases) {
    result r = call(c.name, c.args);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.text, c.expected) << c.name;
  }
  result nosuch = call("SYMGET", {"NOSUCH"});
  EXPECT_EQ(nosuch.status, FN_BAD_ARGUMENT);
  // On failure the blanks fill the whole target, which for SYMGET is the 200 bytes that call()
  // provides.
  EXPECT_EQ(nosuch.text, std::string(200, ' '));
}

TEST_F(functions, catalogue_descriptors) {
  name_descriptor d{};
  const void* h = nullptr;
  // The lower-case name is deliberate: lookup does not depend on case.
  ASSERT_EQ(host::xfrname(nullptr, "substr", 6, NAME_FUNCTION, &d, &h), 0u);
  EXPECT_EQ(d.minimum_arguments, 2);
  EXPECT_EQ(d.maximum_arguments, 3);
  EXPECT_EQ(d.flags & (FUNCTION_CHARACTER | FUNCTION_LENGTH_OF_FIRST), FUNCTION_CHARACTER | FUNCTION_LENGTH_OF_FIRST);
  // The argument types are packed three bits apiece, the first argument lowest, so the numeric
  // start position is shifted by 3.
  EXPECT_EQ(d.argument_types, ARGUMENT_CHARACTER | (ARGUMENT_NUMERIC << 3));
  ASSERT_EQ(host::xfrname(nullptr, "SUM", 3, NAME_FUNCTION, &d, &h), 0u);
  EXPECT_LT(d.maximum_arguments, d.minimum_arguments);  // no upper limit
  ASSERT_EQ(host::xfrname(nullptr, "SYMGET", 6, NAME_FUNCTION, &d, &h), 0u);
  EXPECT_TRUE(d.flags & FUNCTION_LENGTH_200);
  EXPECT_EQ(host::xfrname(nullptr, "NOSUCHFN", 8, NAME_FUNCTION, &d, &h), FMT_NOT_FOUND);
}

TEST_F(functions, bad_calls_get_a_status) {
  // Each lookup overwrites this descriptor; the tests below need just the handles, and later pass
  // the descriptor's address as a bogus handle.
  name_descriptor d{};
  const void* abs_handle = nullptr;
  const void* upcase_handle = nullptr;
  ASSERT_EQ(host::xfrname(nullptr, "ABS", 3, NAME_FUNCTION, &d, &abs_handle), 0u);
  ASSERT_EQ(host::xfrname(nullptr, "UPCASE", 6, NAME_FUNCTION, &d, &upcase_handle), 0u);
  double x = 1, out = 0;
  char text[4] = "abc";
  text_slot slot{3, 3, text};
  function_argument numeric{ARGUMENT_KIND_NUMERIC, &x};
  function_argument character{ARGUMENT_KIND_CHARACTER, &slot};
  // The entry itself exists, but its value pointer is null, unlike no_entries, where the entry
  // array is missing.
  function_argument null_value{ARGUMENT_KIND_NUMERIC, nullptr};
  function_argument two[] = {numeric, numeric};
  function_argument_block wrong_kind{nullptr, 1, 72, 1, &character};
  function_argument_block too_many{nullptr, 1, 72, 2, two};
  function_argument_block no_entries{nullptr, 1, 72, 1, nullptr};
  function_argument_block null_slot{nullptr, 1, 72, 1, &null_value};
  function_argument_block negative{nullptr, 1, 72, -1, &numeric};
  // The cast gives the null block the same pointer type as the others, without which the braced
  // list has no single element type to deduce.
  for (auto* b : {&wrong_kind, &too_many, &no_entries, &null_slot, &negative, static_cast<function_argument_block*>(nullptr)}) {
    // Reset on every pass, so a missing value left by the previous call cannot pass for one
    // written by this call.
    out = 0;
    EXPECT_EQ(host::yfxfn(nullptr, abs_handle, b, &out), FN_BAD_CALL);
    EXPECT_TRUE(missing::is_missing(out));
  }
  function_argument_block good{nullptr, 1, 72, 1, &numeric};
  EXPECT_EQ(host::yfxfn(nullptr, &d, &good, &out), FN_BAD_CALL);  // not a handle
  EXPECT_EQ(host::yfxfn(nullptr, abs_handle, &good, nullptr), FN_BAD_CALL);
  // A character slot whose length exceeds its capacity is refused.
  text_slot lying{2, 30, text};
  function_argument lying_arg{ARGUMENT_KIND_CHARACTER, &lying};
  function_argument_block lying_block{nullptr, 1, 72, 1, &lying_arg};
  // Left uninitialised: the three blanks checked below can then be put down to the refused call,
  // which clears its target as well as answering a status.
  char target_text[3];
  text_slot target{3, 0, target_text};
  EXPECT_EQ(host::yfxfn(nullptr, upcase_handle, &lying_block, &target), FN_BAD_CALL);
  EXPECT_EQ(std::string(target_text, 3), "   ");
  // A result longer than the target is cut to its capacity.
  function_argument_block upcase_block{nullptr, 1, 72, 1, &character};
  // Truncation counts as success: "abc" becomes "ABC", and its first two characters fit, with
  // status 0.
  text_slot small{2, 0, target_text};
  EXPECT_EQ(host::yfxfn(nullptr, upcase_handle, &upcase_block, &small), 0u);
  EXPECT_EQ(std::string(target_text, 2), "AB");
}

TEST_F(functions, kernel_casing_in_place) {
  char t[] = "abZ9";
  host::wzstrup(t, 4);
  EXPECT_STREQ(t, "ABZ9");
  // The length bounds the change: only the first two of "ABZ9" are lowered, so Z stays in upper
  // case.
  host::wzstrlo(t, 2);
  EXPECT_STREQ(t, "abZ9");
  // A null text must be tolerated even with a positive length; the check is that this call
  // returns.
  host::wzstrup(nullptr, 5);
}

// A character result is cut to the target's capacity, and a target that
// shares its bytes with the argument's text still gets the whole answer.
TEST_F(functions, character_results_fit_their_target_even_over_the_argument) {
  // The function is applied before the cut: LEFT of "  abcd" into 4 bytes is "abcd", not the "ab
  // " that cutting first would give. A capacity of 0 is valid and yields an empty text with status
  // 0. With shared bytes, LEFT and COMPRESS move characters within the very buffer they are
  // reading.
  struct {
    const char* name;
    const char* text;
    std::int16_t capacity;
    bool shared;  // the target's bytes are the argument's
    const char* expected;
  } cases[] = {
      {"UPCASE", "abcdef", 3, false, "ABC"},   {"LEFT", "  abcd", 4, false, "abcd"},
      {"TRIM", "ab  ", 0, false, ""},          {"COMPRESS", "a b c d", 2, false, "ab"},
      {"LEFT", "  ab", 4, true, "ab  "},       {"UPCASE", "abc", 3, true, "ABC"},
      {"COMPRESS", "a b c", 5, true, "abc"},   {"TRIM", "xy   ", 5, true, "xy"},
  };
  for (const auto& c : cases) {
    name_descriptor d{};
    const void* handle = nullptr;
    ASSERT_EQ(host::xfrname(nullptr, c.name, static_cast<std::int32_t>(std::strlen(c.name)), NAME_FUNCTION, &d,
                            &handle),
              0u);
    // A fresh copy for each case, because a shared target overwrites the argument's bytes.
    std::string argument = c.text;
    text_slot slot{static_cast<std::int16_t>(argument.size()), static_cast<std::int16_t>(argument.size()),
                   argument.data()};
    function_argument entry{ARGUMENT_KIND_CHARACTER, &slot};
    function_argument_block block{nullptr, 1, 72, 1, &entry};
    // Larger than the biggest capacity in the table, so the capacity and not the buffer sets the
    // limit.
    char own[16] = {};
    text_slot target{c.capacity, 0, c.shared ? argument.data() : own};
    EXPECT_EQ(host::yfxfn(nullptr, handle, &block, &target), 0u) << c.name << " " << c.text;
    EXPECT_EQ(std::string(target.text, static_cast<std::size_t>(target.length)), c.expected) << c.name << " " << c.text;
  }
}
