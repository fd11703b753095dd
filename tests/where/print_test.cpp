// The printer writes numbers, format names and dates through kivfiltr's
// own entries to the host (the formatter and the format services), never
// through kivqis's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "host/status.h"
#include "host/supervisor_formats.h"
#include "platform/pools.h"
#include "tests/support/host_fixture.h"
#include "where/evaluate.h"
#include "where/parse.h"
#include "where/session.h"

namespace {

class where_print : public host_test {
 protected:
  std::string print(where_node* tree) {
    host_pool* pool = platform::create_pool(host(), nullptr, "print", false);
    std::int32_t count = 0;
    say_chunk* first = nullptr;
    const status_t st = filtr::yowrsod(nullptr, pool, tree, 512, 512, &count, &first);
    std::string out;
    for (say_chunk* c = first; c != nullptr; c = c->next)
      out.append(c->text(), static_cast<std::size_t>(c->used));
    platform::delete_pool(host(), pool);
    return st == 0 ? out : "status " + std::to_string(st);
  }
  std::string print(const std::string& clause) {
    where_node* tree = nullptr;
    if (st_failed(filtr::yowpars(clause.data(), static_cast<std::int32_t>(clause.size()), &tree)))
      return "failed";
    return print(tree);
  }
  void TearDown() override {
    filtr::yowrterm(nullptr);
    host_test::TearDown();
  }
};

TEST_F(where_print, numbers_formats_and_dates_need_only_the_where_modules_own_entries) {
  host().set<::host::xfrname_slot>(nullptr);
  host().set<::host::xffmt_slot>(nullptr);
  const struct {
    const char* clause;
    const char* text;
  } cases[] = {
      {"x = 100", "x=100"},
      {"x = 100000", "x=1e+05"},
      {"x = 0.0001", "x=1e-04"},
      {"x = 0.001", "x=0.001"},
      {"x = 123456789.125", "x=123456789.125"},
      {"x = 0.1 + 0.2", "x=(0.1+0.2)"},
      {"x = '01jan2004'd", "x='01JAN2004'D"},
      {"x = '10:00:00't", "x='10:00:00'T"},
      {"put(x, longformatname12.) = 'a'", "PUT(x, longformatname12.)='a'"},
      {"put(x, best12.3) = 'a'", "PUT(x, best12.3)='a'"},
  };
  for (const auto& c : cases) EXPECT_EQ(print(c.clause), c.text) << c.clause;
}

// Every number printed reads back to the same double.
TEST_F(where_print, printed_numbers_read_back_to_the_same_value) {
  for (const double v :
       {0.1, 1.0 / 3, -2.5, 2.5e-300, 5e-324, 1.7976931348623157e308, 4503599627370497.0, 123456.789e-10}) {
    where_node* literal = filtr::yowaloc(WN_LITN);
    literal->litn.value = v;
    const std::string out = print(literal);
    EXPECT_EQ(std::strtod(out.c_str(), nullptr), v) << out;
  }
}

// Without the host's formatter a number cannot be written: the print fails
// with a status instead of writing something else.
TEST_F(where_print, a_number_the_host_cannot_format_fails_the_print) {
  host().set<::host::ypsnstr_slot>(nullptr);
  EXPECT_EQ(print("x = 1"), "status " + std::to_string(ST_FAIL));
  EXPECT_EQ(print("x = y"), "x=y");
  host().set<::host::ypsstr_slot>(nullptr);
  EXPECT_EQ(print("put(x, best12.) = 'a'"), "status " + std::to_string(ST_FAIL));
}

}  // namespace
