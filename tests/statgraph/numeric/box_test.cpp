// The box-plot statistics engine over grouped records delivered in chunks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "host/formats.h"
#include "host/missing.h"
#include "host/supervisor_formats.h"
#include "platform/host.h"
#include "platform/pools.h"
#include "statgraph/numeric/box.h"
#include "statgraph/numeric/small.h"
#include "tests/support/host_fixture.h"

namespace {

constexpr std::int32_t GROUP_LENGTH = 4, LABEL_LENGTH = 3;

// Records of a box run; a group is a number or a text, so is a label.
struct record {
  double value;
  double group_number = 0;
  std::string group_text = "";
  double label_number = 0;
  std::string label_text = "";
};

struct source {
  std::vector<record> records;
  std::size_t next = 0;
  std::int32_t chunk = statgraph::BOX_CHUNK;  // records per call
  std::int32_t fail_at_call = -1;            // this call answers a failure
  std::int32_t calls = 0;
};

std::int32_t get(statgraph::box_block* b, double* group_numbers, char* group_texts, double* values,
                 double* label_numbers, char* label_texts, std::int32_t* count) {
  auto* s = static_cast<source*>(b->context);
  if (s->calls++ == s->fail_at_call) return static_cast<std::int32_t>(0x80000805);
  std::int32_t n = 0;
  while (n < *count && n < s->chunk && s->next < s->records.size()) {
    const record& r = s->records[s->next++];
    values[n] = r.value;
    if (group_numbers != nullptr) group_numbers[n] = r.group_number;
    if (group_texts != nullptr) {
      std::memset(group_texts + n * GROUP_LENGTH, ' ', GROUP_LENGTH);
      std::memcpy(group_texts + n * GROUP_LENGTH, r.group_text.data(), r.group_text.size());
    }
    if (label_numbers != nullptr) label_numbers[n] = r.label_number;
    if (label_texts != nullptr) {
      std::memset(label_texts + n * LABEL_LENGTH, ' ', LABEL_LENGTH);
      std::memcpy(label_texts + n * LABEL_LENGTH, r.label_text.data(), r.label_text.size());
    }
    ++n;
  }
  *count = n;
  return n == 0 ? 0x801 : 0;
}

struct row {
  std::int32_t tag;
  double value;
};

class box_test : public host_test {
 protected:
  statgraph::box_block block(source& s, bool numeric_groups = true) {
    statgraph::box_block b{};
    b.get = &get;
    b.context = &s;
    b.group_numeric = numeric_groups;
    b.group_text_length = GROUP_LENGTH;
    b.label_text_length = LABEL_LENGTH;
    return b;
  }
  static std::vector<row> rows(const statgraph::box_block& b) {
    std::vector<row> out;
    for (std::int32_t r = 0; r < b.rows; ++r) out.push_back({b.out_tags[r], b.out_values[r]});
    return out;
  }
  static std::vector<record> values(std::initializer_list<double> v, double group = 0) {
    std::vector<record> out;
    for (double x : v) out.push_back(record{x, group});
    return out;
  }
};

bool missing(double v) { return statgraph::wzmis(v) != 0; }

TEST_F(box_test, statistics_of_one_group_by_percentile_definition) {
  source s{values({1, 2, 3, 4, 5, 6, 7, 8, 9, 10})};
  statgraph::box_block b = block(s);
  ASSERT_EQ(statgraph::zbox(&b), 0);
  ASSERT_EQ(b.rows, 8);
  const double expected[8] = {1, 3, 5.5, 8, 10, 5.5, std::sqrt(55.0 / 6), 10};
  for (std::int32_t t = 0; t < 8; ++t) {
    EXPECT_EQ(b.out_tags[t], t);
    EXPECT_NEAR(b.out_values[t], expected[t], 1e-12) << t;
  }
  EXPECT_EQ(b.percentile_definition, 5);  // 0 was replaced
  statgraph::zboxtrm(&b);

  const double x[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  struct {
    std::int32_t definition;
    double q1, median, q3;
  } cases[] = {
      {1, 2.5, 5, 7.5}, {2, 3, 5, 8}, {3, 3, 5, 8}, {4, 2.75, 5.5, 8.25}, {5, 3, 5.5, 8},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(statgraph::percentile(0.25, x, 10, c.definition), c.q1, 1e-10) << c.definition;
    EXPECT_NEAR(statgraph::percentile(0.5, x, 10, c.definition), c.median, 1e-10) << c.definition;
    EXPECT_NEAR(statgraph::percentile(0.75, x, 10, c.definition), c.q3, 1e-10) << c.definition;
  }
  EXPECT_TRUE(std::isnan(statgraph::percentile(0.5, x, 10, 9)));
}

TEST_F(box_test, outliers_follow_the_statistics_far_ones_first) {
  source s{values({100, 2, -30, 3, 1, 4, 2, 3, 8})};
  // Sorted: -30 1 2 2 3 3 4 8 100; Q1 2, Q3 4, IQR 2: -30 and 100 are far
  // (beyond 3 IQR), 8 is an outlier (beyond 1.5 IQR).
  statgraph::box_block b = block(s);
  ASSERT_EQ(statgraph::zbox(&b), 0);
  std::vector<row> r = rows(b);
  ASSERT_EQ(r.size(), 11u);
  EXPECT_EQ(r[0].value, 1);  // lower whisker
  EXPECT_EQ(r[4].value, 4);  // upper whisker
  EXPECT_EQ(r[8].tag, 9);
  EXPECT_EQ(r[8].value, -30);
  EXPECT_EQ(r[9].tag, 9);
  EXPECT_EQ(r[9].value, 100);
  EXPECT_EQ(r[10].tag, 8);
  EXPECT_EQ(r[10].value, 8);
  statgraph::zboxtrm(&b);

  // With extreme set the whiskers are the extremes and nothing else follows.
  s.next = 0;
  b = block(s);
  b.extreme = 1;
  ASSERT_EQ(statgraph::zbox(&b), 0);
  ASSERT_EQ(b.rows, 8);
  EXPECT_EQ(b.out_values[0], -30);
  EXPECT_EQ(b.out_values[4], 100);
  statgraph::zboxtrm(&b);
}

TEST_F(box_test, groups_are_runs_of_equal_group_values) {
  // A, A, B, A: three groups; a middle group of missing values still gives
  // its eight rows, the same group at the end none; one value has no
  // standard deviation.
  std::vector<record> recs = {{1, 0, "A"}, {2, 0, "A"}, {5, 0, "B"}, {missing::standard, 0, "C"},
                              {7, 0, "A"}, {missing::standard, 0, "D"}};
  source s{recs};
  s.chunk = 2;  // groups straddle the chunks
  statgraph::box_block b = block(s, false);
  ASSERT_EQ(statgraph::zbox(&b), 0);
  ASSERT_EQ(b.rows, 32);
  auto group = [&](std::int32_t r) { return std::string(b.out_group_texts + r * GROUP_LENGTH, GROUP_LENGTH); };
  EXPECT_EQ(group(0), "A   ");
  EXPECT_EQ(b.out_values[7], 2);
  EXPECT_EQ(group(8), "B   ");
  EXPECT_TRUE(missing(b.out_values[8 + 6]));  // one value: no standard deviation
  EXPECT_EQ(b.out_values[8 + 2], 5);
  EXPECT_EQ(group(16), "C   ");
  EXPECT_TRUE(missing(b.out_values[16 + 2]));
  EXPECT_EQ(b.out_values[16 + 7], 0);
  EXPECT_EQ(group(24), "A   ");
  EXPECT_EQ(b.out_values[24 + 7], 1);
  statgraph::zboxtrm(&b);

  // Numeric groups: the same missing value is one group.
  source n{{{1, missing::standard}, {2, missing::standard}, {3, 1}, {4, 1}}};
  b = block(n);
  ASSERT_EQ(statgraph::zbox(&b), 0);
  ASSERT_EQ(b.rows, 16);
  EXPECT_TRUE(missing(b.out_group_numbers[0]));
  EXPECT_EQ(b.out_values[7], 2);
  EXPECT_EQ(b.out_group_numbers[8], 1);
  statgraph::zboxtrm(&b);
}

TEST_F(box_test, outliers_carry_the_labels_of_their_records) {
  std::vector<record> recs;
  const double v[] = {100, 2, -30, 3, 1, 4, 2, 3, 8};
  const char* names[] = {"hi", "b", "lo", "d", "e", "f", "g", "h", "mid"};
  for (int i = 0; i < 9; ++i) recs.push_back({v[i], 0, "", 0, names[i]});
  for (std::int32_t labelfar : {0, 1}) {
    source s{recs};
    statgraph::box_block b = block(s);
    b.labels = 1;
    b.labelfar = labelfar;
    ASSERT_EQ(statgraph::zbox(&b), 0);
    ASSERT_EQ(b.rows, 11);
    auto label = [&](std::int32_t r) { return std::string(b.out_label_texts + r * LABEL_LENGTH, LABEL_LENGTH); };
    EXPECT_EQ(label(2), "   ");  // statistic rows have none
    EXPECT_EQ(label(8), "lo ");
    EXPECT_EQ(label(9), "hi ");
    EXPECT_EQ(label(10), labelfar != 0 ? "   " : "mid");
    statgraph::zboxtrm(&b);
  }
  // Numeric labels.
  source s{{{5, 0, "", 50}, {100, 0, "", 1000}, {5, 0, "", 51}, {6, 0, "", 60}, {5, 0, "", 52}}};
  statgraph::box_block b = block(s);
  b.labels = 1;
  b.label_numeric = 1;
  ASSERT_EQ(statgraph::zbox(&b), 0);
  ASSERT_EQ(b.rows, 9);
  EXPECT_TRUE(missing(b.out_label_numbers[0]));
  EXPECT_EQ(b.out_values[8], 100);
  EXPECT_EQ(b.out_label_numbers[8], 1000);
  statgraph::zboxtrm(&b);
}

TEST_F(box_test, formatted_groups_compare_by_their_formatted_text) {
  const void* f = nullptr;
  name_descriptor d{};
  ASSERT_EQ(host::xfrname(nullptr, "F", 1, NAME_FORMAT, &d, &f), ST_OK);
  // 1.2 and 1.4 both show as "1" in F3.: one group; 2.6 shows as "3".
  source s{{{10, 1.2}, {20, 1.4}, {30, 2.6}}};
  statgraph::box_block b = block(s);
  b.group_formatted = 1;
  b.format = f;
  b.format_width = -3;
  ASSERT_EQ(statgraph::zbox(&b), 0);
  ASSERT_EQ(b.rows, 16);
  EXPECT_EQ(b.out_values[7], 2);
  EXPECT_EQ(b.out_group_numbers[0], 1.2);  // rows carry the first value of the group
  EXPECT_EQ(b.out_group_numbers[8], 2.6);
  statgraph::zboxtrm(&b);
}

TEST_F(box_test, many_rows_grow_the_outputs_and_failures_end_the_run) {
  // 1200 groups of one value each: the output arrays grow in steps.
  source s;
  for (int i = 0; i < 1200; ++i) s.records.push_back({static_cast<double>(i), static_cast<double>(i)});
  statgraph::box_block b = block(s);
  ASSERT_EQ(statgraph::zbox(&b), 0);
  ASSERT_EQ(b.rows, 9600);
  EXPECT_EQ(b.out_values[9599], 1);
  EXPECT_EQ(b.out_values[9592 + 2], 1199);
  statgraph::zboxtrm(&b);

  // A failing get ends the reading with its status: no endless loop.
  s.next = 0;
  s.calls = 0;
  s.fail_at_call = 1;
  b = block(s);
  EXPECT_EQ(statgraph::zbox(&b), static_cast<std::int32_t>(0x80000805));
  EXPECT_EQ(b.rows, 499 * 8);  // the groups closed before it
  statgraph::zboxtrm(&b);

  // Memory running out gives 1016; the pool still goes with zboxtrm.
  auto& pools = host().area<platform::pool_state>();
  for (std::int64_t after : {0, 1, 3}) {
    s.next = 0;
    s.fail_at_call = -1;
    s.calls = 0;
    b = block(s);
    pools.fail_after = after;
    EXPECT_EQ(statgraph::zbox(&b), statgraph::BOX_NO_MEMORY) << after;
    pools.fail_after = -1;
    statgraph::zboxtrm(&b);
  }
}

}  // namespace
