// The confidence-ellipse engine.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "host/missing.h"
#include "platform/pools.h"
#include "statgraph/numeric/ellipse.h"
#include "tests/support/host_fixture.h"

namespace {

struct pairs {
  std::vector<double> x, y;
  std::size_t next = 0;
  std::int32_t fail_at_call = -1, calls = 0;
};

std::int32_t get(statgraph::ellipse_block* b, double* x, double* y, std::int32_t* count) {
  auto* p = static_cast<pairs*>(b->context);
  if (p->calls++ == p->fail_at_call) return -5;
  std::int32_t n = 0;
  while (n < *count && p->next < p->x.size()) {
    x[n] = p->x[p->next];
    y[n] = p->y[p->next];
    ++n, ++p->next;
  }
  *count = n;
  return p->next >= p->x.size() ? 0x801 : 0;
}

class ellipse_test : public host_test {
 protected:
  static statgraph::ellipse_block block(pairs& p, std::int32_t type = 0) {
    statgraph::ellipse_block b{};
    b.get = &get;
    b.context = &p;
    b.confidence = missing::standard;
    b.type = type;
    b.minor = missing::standard;
    return b;
  }
};

TEST_F(ellipse_test, axes_and_orientation) {
  // Points on y = 2x: no spread across the line.
  pairs line{{1, 2, 3, 4, 5}, {2, 4, 6, 8, 10}};
  statgraph::ellipse_block b = block(line);
  ASSERT_EQ(statgraph::zcnfell(&b), 0);
  EXPECT_DOUBLE_EQ(b.x_centre, 3);
  EXPECT_DOUBLE_EQ(b.y_centre, 6);
  EXPECT_NEAR(b.minor, 0, 1e-7);
  EXPECT_NEAR(b.slope, 2, 1e-12);
  EXPECT_NEAR(b.angle, std::atan(2.0), 1e-12);
  EXPECT_NEAR(b.angle_degrees, std::atan(2.0) * 180 / M_PI, 1e-9);
  EXPECT_GT(b.major, 0);

  // All x equal: the major axis is vertical.
  pairs vertical{{1, 1, 1, 1}, {1, 2, 3, 4}};
  b = block(vertical);
  ASSERT_EQ(statgraph::zcnfell(&b), 0);
  EXPECT_TRUE(std::isinf(b.slope));
  EXPECT_NEAR(b.angle, M_PI / 2, 1e-12);

  // Three points: F with 2 and 1 degrees of freedom (199.5 at 0.95). The
  // covariance of (0,0) (1,0) (0,1) with divisor 3 has eigenvalues 1/3 and
  // 1/9; k = 2F / 1.
  pairs three{{0, 1, 0}, {0, 0, 1}};
  b = block(three);
  ASSERT_EQ(statgraph::zcnfell(&b), 0);
  EXPECT_NEAR(b.major, std::sqrt(2 * 199.5 / 3), 1e-6);
  EXPECT_NEAR(b.minor, std::sqrt(2 * 199.5 / 9), 1e-6);
}

TEST_F(ellipse_test, prediction_ellipses_are_wider_by_the_square_root_of_n_plus_one) {
  pairs p{{1, 3, 2, 5, 4, 6}, {2, 1, 4, 3, 6, 5}};
  statgraph::ellipse_block mean = block(p, 0);
  ASSERT_EQ(statgraph::zcnfell(&mean), 0);
  p.next = 0;
  statgraph::ellipse_block predicted = block(p, 1);
  ASSERT_EQ(statgraph::zcnfell(&predicted), 0);
  EXPECT_NEAR(predicted.major, mean.major * std::sqrt(7.0), 1e-9);
  EXPECT_NEAR(predicted.minor, mean.minor * std::sqrt(7.0), 1e-9);
  // Any other type counts as the mean's.
  p.next = 0;
  statgraph::ellipse_block other = block(p, 7);
  ASSERT_EQ(statgraph::zcnfell(&other), 0);
  EXPECT_EQ(other.type, 0);
  EXPECT_DOUBLE_EQ(other.major, mean.major);
}

TEST_F(ellipse_test, incomplete_pairs_short_data_and_failures) {
  // Pairs with a missing value are not counted: two complete pairs remain.
  pairs gaps{{1, missing::standard, 3, 4}, {1, 2, missing::standard, 4}};
  statgraph::ellipse_block b = block(gaps);
  EXPECT_EQ(statgraph::zcnfell(&b), 1);
  EXPECT_EQ(b.x_centre, 0);
  EXPECT_EQ(b.major, 0);

  pairs p{{1, 2, 3, 4}, {4, 1, 3, 2}};
  for (double confidence : {0.0, 1.0, -0.5, 1.5}) {
    p.next = 0;
    b = block(p);
    b.confidence = confidence;
    EXPECT_EQ(statgraph::zcnfell(&b), 1) << confidence;
  }
  p.next = 0;
  p.fail_at_call = 0;
  b = block(p);
  EXPECT_EQ(statgraph::zcnfell(&b), -5);

  // Many pairs grow the buffers; memory running out gives 1016 and the
  // engine's pool is gone either way (the fixture checks for leaks).
  pairs many;
  for (int i = 0; i < 2000; ++i) many.x.push_back(i % 17), many.y.push_back(i % 13);
  b = block(many);
  ASSERT_EQ(statgraph::zcnfell(&b), 0);
  EXPECT_NEAR(b.x_centre, 7.96, 0.05);
  for (std::int64_t after : {0, 1, 2, 5}) {
    many.next = 0;
    b = block(many);
    host().area<platform::pool_state>().fail_after = after;
    EXPECT_EQ(statgraph::zcnfell(&b), 1016) << after;
    host().area<platform::pool_state>().fail_after = -1;
  }
}

}  // namespace
