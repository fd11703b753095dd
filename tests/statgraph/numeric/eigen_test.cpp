// The symmetric eigen solver against closed forms and an independent
// solver by cyclic plane rotations.
#include "statgraph/numeric/eigen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "tests/support/host_fixture.h"

namespace {

using statgraph::zeigen2;

class eigen : public host_test {};

using matrix = std::vector<std::vector<double>>;

// Stores the lower triangle row by row, so element (i, j) with j <= i lands at i * (i + 1) / 2 +
// j; a 3 x 3 matrix gives a00, a10, a11, a20, a21, a22. The upper triangle is never read, so a
// test must fill both halves alike or the two solvers would see different matrices.
std::vector<double> pack(const matrix& a) {
  std::vector<double> p;
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j <= i; ++j) p.push_back(a[i][j]);
  return p;
}

// Eigenvalues by cyclic plane rotations, descending.
std::vector<double> rotation_values(matrix a) {
  const std::size_t n = a.size();
  for (int sweep = 0; sweep < 100; ++sweep) {
    double off = 0;
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j)
        if (i != j) off += a[i][j] * a[i][j];
    // The limit is absolute, not relative to the size of the matrix, so this reference suits
    // matrices with elements around 1. If it is never reached, the loop stops after 100 sweeps.
    if (off < 1e-30) break;
    for (std::size_t p = 0; p < n; ++p)
      for (std::size_t q = p + 1; q < n; ++q) {
        // A zero element needs no rotation, and theta below would divide by it.
        if (a[p][q] == 0) continue;
        const double theta = (a[q][q] - a[p][p]) / (2 * a[p][q]);
        // The smaller root of t * t + 2 * theta * t - 1 = 0, so |t| <= 1 and the rotation turns by
        // at most 45 degrees. Theta 0 must count as positive: for {{2, 1}, {1, 2}} it gives t = 1
        // and c = s = 0.707, which turns the diagonal into 1 and 3 and the off-diagonal element
        // into 0.
        const double t = (theta >= 0 ? 1 : -1) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
        const double c = 1 / std::sqrt(t * t + 1), s = t * c;
        // The columns are rotated first, then the rows of that result, which together keep the
        // matrix symmetric and its eigenvalues unchanged. Both old values are saved because the
        // first assignment overwrites one that the second needs.
        for (std::size_t k = 0; k < n; ++k) {
          const double kp = a[k][p], kq = a[k][q];
          a[k][p] = c * kp - s * kq;
          a[k][q] = s * kp + c * kq;
        }
        for (std::size_t k = 0; k < n; ++k) {
          const double pk = a[p][k], qk = a[q][k];
          a[p][k] = c * pk - s * qk;
          a[q][k] = s * pk + c * qk;
        }
      }
  }
  // With the off-diagonal part gone, the diagonal holds the eigenvalues in no particular order.
  // Sorting them descending lets a test compare them index by index with the solver's w.
  std::vector<double> w(n);
  for (std::size_t i = 0; i < n; ++i) w[i] = a[i][i];
  std::sort(w.begin(), w.end(), std::greater<>());
  return w;
}

// Vector j occupies z[j * n] to z[j * n + n - 1] and belongs to w[j].
struct solution {
  std::int32_t result;
  std::vector<double> w, z;
};

solution solve(const matrix& a, std::int32_t m) {
  const auto n = static_cast<std::int32_t>(a.size());
  // The solver gets a non-const pointer, so it works on this packed copy and the caller's matrix
  // stays intact for the residual checks.
  auto packed = pack(a);
  solution s;
  s.w.assign(a.size(), 0.0);
  // Room for at least one vector even when m is 0, so z.data() points at real storage in an
  // eigenvalues-only call.
  s.z.assign(a.size() * static_cast<std::size_t>(std::max(m, 1)), 0.0);
  std::vector<double> work(static_cast<std::size_t>(statgraph::eigen_work_doubles(n)));
  s.result = zeigen2(n, packed.data(), s.w.data(), m, s.z.data(), work.data());
  return s;
}

// Every vector: unit length, orthogonal to the others, A v = w v, and the
// sign rule (positive sum, or positive dominant component when the sum is
// about 0).
void expect_eigenvectors(const matrix& a, const solution& s, std::int32_t m, double tolerance) {
  const std::size_t n = a.size();
  // Starting at 1 keeps the residual tolerance from shrinking towards zero when all the
  // eigenvalues are small.
  double scale = 1;
  for (double v : s.w) scale = std::max(scale, std::fabs(v));
  for (std::int32_t j = 0; j < m; ++j) {
    const double* v = s.z.data() + static_cast<std::size_t>(j) * n;
    double length = 0, sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
      length += v[i] * v[i];
      sum += v[i];
      double av = 0;
      for (std::size_t k = 0; k < n; ++k) av += a[i][k] * v[k];
      EXPECT_NEAR(av, s.w[static_cast<std::size_t>(j)] * v[i], tolerance * scale)
          << "vector " << j << " row " << i;
    }
    EXPECT_NEAR(length, 1.0, tolerance);
    if (std::fabs(sum) >= 1.053671212772351e-8) {
      EXPECT_GT(sum, 0.0) << "vector " << j;
    } else {
      double dominant = v[0];
      // A later component takes over only if it is larger by more than the threshold, so rounding
      // cannot decide a tie and the earliest one wins. For (0.707, -0.707) the sum is about 0,
      // both sizes tie, and the first component must be the positive one.
      for (std::size_t i = 1; i < n; ++i)
        if (std::fabs(v[i]) > std::fabs(dominant) + 1.053671212772351e-8) dominant = v[i];
      EXPECT_GT(dominant, 0.0) << "vector " << j;
    }
    // Only earlier vectors are visited, so each pair is checked once.
    for (std::int32_t k = 0; k < j; ++k) {
      const double* u = s.z.data() + static_cast<std::size_t>(k) * n;
      double dot = 0;
      for (std::size_t i = 0; i < n; ++i) dot += u[i] * v[i];
      EXPECT_NEAR(dot, 0.0, tolerance) << "vectors " << k << " and " << j;
    }
  }
}

TEST_F(eigen, closed_forms) {
  const auto one = solve({{4.5}}, 1);
  EXPECT_EQ(one.result, 0);
  EXPECT_DOUBLE_EQ(one.w[0], 4.5);
  EXPECT_DOUBLE_EQ(one.z[0], 1.0);

  const auto two = solve({{2, 1}, {1, 2}}, 2);
  EXPECT_EQ(two.result, 0);
  EXPECT_NEAR(two.w[0], 3.0, 1e-14);
  EXPECT_NEAR(two.w[1], 1.0, 1e-14);
  const double r = 1 / std::sqrt(2.0);
  EXPECT_NEAR(two.z[0], r, 1e-14);
  EXPECT_NEAR(two.z[1], r, 1e-14);
  // Its sum is about 0: the first component, the dominant one, is positive.
  EXPECT_NEAR(two.z[2], r, 1e-14);
  EXPECT_NEAR(two.z[3], -r, 1e-14);
}

TEST_F(eigen, diagonal_matrix_gives_sorted_diagonal_and_unit_vectors) {
  const auto s = solve({{1, 0, 0}, {0, 3, 0}, {0, 0, 2}}, 3);
  EXPECT_EQ(s.result, 0);
  EXPECT_EQ(s.w, (std::vector<double>{3, 2, 1}));
  // The vectors follow the sorted values: 3 sits in the second row, 2 in the third and 1 in the
  // first, which gives the unit vectors in that order.
  EXPECT_EQ(s.z, (std::vector<double>{0, 1, 0, 0, 0, 1, 1, 0, 0}));
}

TEST_F(eigen, eigenvalues_only_and_bad_arguments) {
  const matrix a = {{4, 1, 0}, {1, 3, 1}, {0, 1, 2}};
  const auto s = solve(a, 0);
  EXPECT_EQ(s.result, 0);
  const auto reference = rotation_values(a);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(s.w[i], reference[i], 1e-13);

  std::vector<double> p = pack(a), w(3), z(9), work(27);
  struct bad_case {
    std::int32_t n, m;
    double *a, *w, *z, *work;
  };
  // Each row spoils one argument and leaves the others usable, so a result of 99 can be traced to
  // that argument.
  const bad_case cases[] = {
      {0, 0, p.data(), w.data(), z.data(), work.data()},   // no order
      {3, -1, p.data(), w.data(), z.data(), work.data()},  // m < 0
      {3, 4, p.data(), w.data(), z.data(), work.data()},   // m > n
      {3, 1, nullptr, w.data(), z.data(), work.data()},    // no matrix
      {3, 1, p.data(), nullptr, z.data(), work.data()},    // no values
      {3, 1, p.data(), w.data(), nullptr, work.data()},    // vectors wanted, no room
      {3, 1, p.data(), w.data(), z.data(), nullptr},       // no work area
  };
  for (const auto& c : cases) EXPECT_EQ(zeigen2(c.n, c.a, c.w, c.m, c.z, c.work), 99);
  // With m = 0 no vectors are written, so a null z is accepted here although it is refused above
  // for m = 1.
  EXPECT_EQ(zeigen2(3, p.data(), w.data(), 0, nullptr, work.data()), 0);
}

TEST_F(eigen, random_symmetric_matrices_against_plane_rotations) {
  // A fixed seed repeats the same matrices on every run, so a failure can be reproduced.
  std::mt19937 random(12345);
  std::uniform_real_distribution<double> value(-1, 1);
  for (int n : {3, 5, 10, 17}) {
    SCOPED_TRACE(n);
    matrix a(static_cast<std::size_t>(n), std::vector<double>(static_cast<std::size_t>(n)));
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j) a[i][j] = a[j][i] = value(random);
    const auto s = solve(a, n);
    EXPECT_EQ(s.result, 0);
    const auto reference = rotation_values(a);
    for (int i = 0; i < n; ++i)
      EXPECT_NEAR(s.w[static_cast<std::size_t>(i)], reference[static_cast<std::size_t>(i)], 1e-12);
    expect_eigenvectors(a, s, n, 1e-10);
    // Fewer vectors: the same leading ones.
    const auto some = solve(a, 2);
    // The first 2 * n doubles are the two leading vectors. They can be compared with their signs
    // because the sign rule settles which of v and -v is returned.
    for (int i = 0; i < 2 * n; ++i)
      EXPECT_NEAR(some.z[static_cast<std::size_t>(i)], s.z[static_cast<std::size_t>(i)], 1e-12);
  }
}

TEST_F(eigen, repeated_eigenvalues_get_an_orthonormal_basis) {
  // I + u uᵀ with u = (1, 2, 2): eigenvalues 10, 1, 1.
  const double u[] = {1, 2, 2};
  // u has squared length 9, so A u = u + 9 u = 10 u, while a vector orthogonal to u is left
  // unchanged. That plane has no unique basis, so the vectors are checked by their properties and
  // not against fixed numbers.
  matrix a(3, std::vector<double>(3));
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) a[i][j] = (i == j ? 1 : 0) + u[i] * u[j];
  const auto s = solve(a, 3);
  EXPECT_EQ(s.result, 0);
  EXPECT_NEAR(s.w[0], 10, 1e-13);
  EXPECT_NEAR(s.w[1], 1, 1e-13);
  EXPECT_NEAR(s.w[2], 1, 1e-13);
  expect_eigenvectors(a, s, 3, 1e-10);

  // A multiple of the identity: the unit vectors.
  const auto identity = solve({{2, 0, 0}, {0, 2, 0}, {0, 0, 2}}, 3);
  EXPECT_EQ(identity.result, 0);
  EXPECT_EQ(identity.w, (std::vector<double>{2, 2, 2}));
  EXPECT_EQ(identity.z, (std::vector<double>{1, 0, 0, 0, 1, 0, 0, 0, 1}));

  // A 4 x 4 block-diagonal matrix whose two blocks share eigenvalue 3.
  const matrix blocks = {{2, 1, 0, 0}, {1, 2, 0, 0}, {0, 0, 3, 0}, {0, 0, 0, 1}};
  // The first block gives 3 and 1 and the last two diagonal elements give 3 and 1 again, so
  // vectors from separate blocks must still come out orthogonal.
  const auto b = solve(blocks, 4);
  EXPECT_EQ(b.result, 0);
  EXPECT_NEAR(b.w[0], 3, 1e-13);
  EXPECT_NEAR(b.w[1], 3, 1e-13);
  expect_eigenvectors(blocks, b, 4, 1e-10);
}

TEST_F(eigen, bisection_agrees_with_ql) {
  // Tridiagonal: d = (1, 2, 3, 4, 5), e = (-, 1, 1, 1, 1).
  const std::int32_t n = 5;
  // The work area is treated as columns of n doubles: the diagonal at 0, further input at n and 2
  // * n, where index 0 stays unused, and scratch space from 7 * n on.
  std::vector<double> work(static_cast<std::size_t>(9 * n), 0.0);
  for (int i = 0; i < n; ++i) {
    work[static_cast<std::size_t>(i)] = i + 1;
    if (i > 0) {
      work[static_cast<std::size_t>(n + i)] = 1;
      work[static_cast<std::size_t>(2 * n + i)] = 1;
    }
  }
  // The copy must be taken before zimtqlv runs, because that call writes into work: element 2 * n
  // starts as 0 and is 2 afterwards. Each bisection then starts from the untouched input.
  std::vector<double> saved = work, ql(n), bisected(n), tags(n);
  ASSERT_EQ(statgraph::zimtqlv(n, work.data(), ql.data(), tags.data(), work.data() + 7 * n), 0);
  EXPECT_EQ(work[2 * n], 2.0);  // descending
  for (std::int32_t m : {5, 2, -2}) {
    SCOPED_TRACE(m);
    std::vector<double> w2 = saved;
    const auto found =
        statgraph::zbisect(n, m, 0.0, w2.data(), bisected.data(), tags.data(), w2.data() + 7 * n);
    ASSERT_EQ(found, std::abs(m));
    // A positive m asks for the largest eigenvalues and a negative one for the smallest, both in
    // descending order. For m = -2 and n = 5, first is 3, so the results are matched with ql[3]
    // and ql[4].
    const std::size_t first = m > 0 ? 0 : static_cast<std::size_t>(n + m);
    for (std::int32_t i = 0; i < found; ++i)
      EXPECT_NEAR(bisected[static_cast<std::size_t>(i)], ql[first + static_cast<std::size_t>(i)], 1e-13);
  }
}

TEST_F(eigen, non_finite_input_ends_with_a_code) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(solve({{1, nan}, {nan, 2}}, 2).result, 98);
  // An infinite element ends too, with its values or with the code.
  const auto inf = solve({{std::numeric_limits<double>::infinity(), 1}, {1, 1}}, 1);
  EXPECT_TRUE(inf.result == 0 || inf.result == 98 || inf.result < 0) << inf.result;
}

TEST_F(eigen, cluster_regrouping_makes_a_canonical_basis_or_fails_on_dependent_vectors) {
  // Tridiagonal diag(1, 1), so both eigenvalues form one cluster.
  std::vector<double> work = {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const std::vector<double> w = {1, 1};
  std::vector<double> scratch(8);
  const double r = 1 / std::sqrt(2.0);
  // Any orthonormal basis of the plane becomes the unit vectors, up to sign.
  std::vector<double> z = {r, r, r, -r};
  EXPECT_EQ(statgraph::zeiggrp(2, 2, work.data(), w.data(), z.data(), scratch.data()), 0);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(std::fabs(z[i]), i == 0 || i == 3 ? 1.0 : 0.0, 1e-15);
  // The same vector twice spans only a line, so no basis of the plane can be built from it and the
  // call reports 1.
  std::vector<double> same = {1, 0, 1, 0};
  EXPECT_EQ(statgraph::zeiggrp(2, 2, work.data(), w.data(), same.data(), scratch.data()), 1);
}

// The same matrix at any magnitude a double holds: the eigenvalues scale
// with it to a few units in the last place of its norm, and the vectors
// satisfy A v = w v and are orthonormal, with no warning. The residual is
// taken on the unscaled matrix so that it can be formed at every scale.
TEST_F(eigen, any_magnitude_gives_the_same_solution) {
  std::mt19937 random(2024);
  std::uniform_real_distribution<double> value(-1, 1);
  const int n = 7;
  matrix a(n, std::vector<double>(n));
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) a[i][j] = a[j][i] = value(random);
  // A pair of close eigenvalues and an exact zero element are in as well.
  a[6][6] = a[5][5];
  a[5][6] = a[6][5] = 1e-9;
  a[3][0] = a[0][3] = 0.0;
  double norm = 0;
  // The largest absolute row sum bounds the size of every eigenvalue, so the tolerances below are
  // relative to the matrix.
  for (int i = 0; i < n; ++i) {
    double row = 0;
    for (int j = 0; j < n; ++j) row += std::fabs(a[i][j]);
    norm = std::max(norm, row);
  }
  const auto reference = solve(a, n);
  ASSERT_EQ(reference.result, 0);
  // At 1e-200 the square of an element underflows to 0 and at 1e200 it overflows to infinity, so a
  // solver that squares unscaled elements fails here.
  for (double scale : {1e-300, 1e-250, 1e-200, 1e-160, 1e-150, 1e-100, 1e100, 1e160, 1e200, 1e250, 1e300}) {
    SCOPED_TRACE(scale);
    matrix scaled = a;
    for (auto& row : scaled)
      for (double& v : row) v *= scale;
    const auto s = solve(scaled, n);
    EXPECT_EQ(s.result, 0);
    for (int j = 0; j < n; ++j) {
      // Dividing the scale out again brings the value back to the range of the reference and of
      // the unscaled matrix used for the residual.
      const double wj = s.w[static_cast<std::size_t>(j)] / scale;
      EXPECT_NEAR(wj, reference.w[static_cast<std::size_t>(j)], 1e-14 * norm) << j;
      const double* v = s.z.data() + static_cast<std::size_t>(j) * n;
      for (int i = 0; i < n; ++i) {
        double av = 0;
        for (int k = 0; k < n; ++k) av += a[i][k] * v[k];
        EXPECT_NEAR(av, wj * v[i], 1e-13 * norm) << "vector " << j << " row " << i;
      }
      // k runs up to j itself, so the same loop checks unit length (k == j) and orthogonality.
      for (int k = 0; k <= j; ++k) {
        const double* u = s.z.data() + static_cast<std::size_t>(k) * n;
        double dot = 0;
        for (int i = 0; i < n; ++i) dot += u[i] * v[i];
        EXPECT_NEAR(dot, k == j ? 1.0 : 0.0, 1e-13) << "vectors " << k << " and " << j;
      }
    }
  }
}

}  // namespace
