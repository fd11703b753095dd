// The ridged Newton-Raphson optimiser under simple bounds: quadratics with
// known minima inside and beyond their bounds, held parameters, indefinite
// Hessians, a bad start, memory failure and a banana-shaped valley.
#include "statgraph/numeric/optimiser.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <functional>
#include <vector>

#include "host/status.h"
#include "host/supervisor_memory.h"
#include "platform/messages.h"
#include "platform/pools.h"
#include "statgraph/numeric/small.h"
#include "tests/support/host_fixture.h"

namespace {

using namespace statgraph;

// A problem: f, its gradient and packed Hessian at x.
struct problem {
  std::int32_t n = 0;
  std::function<double(const double*)> f;
  std::function<void(const double*, double*, double*)> derivatives;  // gradient, packed Hessian
  std::vector<double> x, lower, upper, gradient, hessian;
  std::vector<std::int32_t> free_flags;
  int objective_calls = 0, derivative_calls = 0;
  newton_block nb{};

  problem(std::int32_t order, std::function<double(const double*)> fn,
          std::function<void(const double*, double*, double*)> dv, std::vector<double> start)
      : n(order), f(std::move(fn)), derivatives(std::move(dv)), x(std::move(start)) {
    lower.assign(static_cast<std::size_t>(n), -DBL_MAX);
    upper.assign(static_cast<std::size_t>(n), DBL_MAX);
    gradient.assign(static_cast<std::size_t>(n), 0.0);
    hessian.assign(static_cast<std::size_t>(n * (n + 1) / 2), 0.0);
    free_flags.assign(static_cast<std::size_t>(n), 1);
  }

  newton_block* block(std::int32_t limit = 50) {
    nb = newton_block{};
    nb.n = n;
    nb.iteration_limit = limit;
    nb.free_flags = free_flags.data();
    nb.tolerance = 1e-8;
    nb.x = x.data();
    nb.lower = lower.data();
    nb.upper = upper.data();
    nb.gradient = gradient.data();
    nb.hessian = hessian.data();
    nb.context = this;
    return &nb;
  }
};

double objective(newton_block* nb) {
  auto* p = static_cast<problem*>(nb->context);
  ++p->objective_calls;
  ++nb->evaluations;
  nb->objective = p->f(nb->x);
  return nb->objective;
}

std::int32_t derivatives(newton_block* nb) {
  auto* p = static_cast<problem*>(nb->context);
  ++p->derivative_calls;
  p->derivatives(nb->x, nb->gradient, nb->hessian);
  // Fixed parameters get a zero gradient, as the callers' derivatives give.
  for (std::int32_t i = 0; i < nb->n; ++i)
    if (nb->free_flags[i] == 0) nb->gradient[i] = 0.0;
  return 0;
}

// f = ½ (x - c)ᵀ A (x - c) + floor, A packed.
problem quadratic(std::vector<double> a, std::vector<double> c, double floor, std::vector<double> start) {
  const auto n = static_cast<std::int32_t>(c.size());
  auto full = [a](std::int32_t i, std::int32_t j) { return i >= j ? a[zisub(i, j)] : a[zisub(j, i)]; };
  return problem(
      n,
      [=](const double* x) {
        double s = 0;
        for (std::int32_t i = 0; i < n; ++i)
          for (std::int32_t j = 0; j < n; ++j) s += (x[i] - c[i]) * full(i, j) * (x[j] - c[j]);
        return 0.5 * s + floor;
      },
      [=](const double* x, double* g, double* h) {
        for (std::int32_t i = 0; i < n; ++i) {
          g[i] = 0;
          for (std::int32_t j = 0; j < n; ++j) g[i] += full(i, j) * (x[j] - c[j]);
        }
        for (std::size_t k = 0; k < a.size(); ++k) h[k] = a[k];
      },
      std::move(start));
}

// Runs znewrap with ConvCheck on work areas of the test's own, so that the
// active set can be looked at afterwards.
struct direct_run {
  std::vector<double> work;
  std::vector<std::int32_t> active;
  newton_state state{};
  newton_options options{};
  double ridge = 0;
  std::int32_t result = -1;

  explicit direct_run(problem& p, std::int32_t limit = 50) {
    newton_block* nb = p.block(limit);
    work.assign(static_cast<std::size_t>(newton_work_doubles(p.n)), 0.0);
    active.assign(static_cast<std::size_t>(p.n), -1);
    nb->work = work.data();
    nb->active = active.data();
    newton_layout(nb, &state);
    options.n = p.n;
    options.bounds_mode = 1;
    nb->state = &state;
    nb->options = &options;
    nb->convergence = DBL_MAX;
    options.use_defaults = 0;
    options.iteration_limit = limit;
    options.no_extrapolation = 1;
    options.tolerance = 1e-6;
    options.max_ridge = 1024;
    options.initial_ridge = 0.3125;
    options.ridge_factor = 4;
    result = znewrap(nb, &state, &options, &ridge, &objective, &derivatives, &ConvCheck);
  }
};

class optimiser : public host_test {};

TEST_F(optimiser, interior_minimum_of_a_quadratic_in_one_step) {
  auto p = quadratic({4, 1, 3}, {1, -2}, 5.0, {0, 0});
  EXPECT_EQ(NewtonRaphson(p.block(), &objective, &derivatives), 0);
  EXPECT_NEAR(p.x[0], 1, 1e-12);
  EXPECT_NEAR(p.x[1], -2, 1e-12);
  EXPECT_EQ(p.nb.iterations, 1);  // one Newton step of length 1, then converged
  EXPECT_LT(p.nb.convergence, 1e-8);
  EXPECT_EQ(p.nb.work, nullptr);  // work areas given back
}

TEST_F(optimiser, minimum_beyond_an_upper_bound_is_held_there) {
  auto p = quadratic({2, 0, 2}, {3, 1}, 1.0, {0, 0});
  p.upper[0] = 1;
  direct_run run(p);
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(p.x[0], 1.0);  // exactly on the bound
  EXPECT_NEAR(p.x[1], 1, 1e-10);
  EXPECT_EQ(run.options.active_count, 1);
  EXPECT_EQ(run.active[0], 0);
  EXPECT_LT(p.gradient[0], 0);  // the objective still falls beyond the bound
  EXPECT_EQ(run.state.free_mask[0], 0.0);
}

TEST_F(optimiser, parameter_with_equal_bounds_is_activated_by_a_zero_step_and_stays_held) {
  // Coupled quadratic; x1 fixed at 0 by lower = upper = 0.
  auto p = quadratic({2, 1, 2}, {1, 2}, 1.0, {0, 0});
  p.lower[1] = p.upper[1] = 0;
  p.free_flags[1] = 0;
  direct_run run(p);
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(p.x[1], 0.0);
  // With x1 = 0 the minimum over x0 is c0 + (c1 - 0)·a10/a00 = 1 + 2·1/2.
  EXPECT_NEAR(p.x[0], 2.0, 1e-10);
  EXPECT_EQ(run.options.active_count, 1);
  EXPECT_EQ(run.active[0], 1);
}

TEST_F(optimiser, start_outside_the_bounds_answers_5_without_a_step) {
  auto p = quadratic({2}, {0}, 1.0, {5});
  p.upper[0] = 4;
  EXPECT_EQ(NewtonRaphson(p.block(), &objective, &derivatives), 1);
  direct_run run(p);
  EXPECT_EQ(run.result, 5);
  EXPECT_EQ(p.x[0], 5.0);
  EXPECT_EQ(p.objective_calls, 2);  // once per run, at the start point
}

TEST_F(optimiser, indefinite_hessian_ridged_until_it_factors) {
  // Saddle x0² - x1² on the box [-1, 1]²: the ridge makes the first step a
  // descent; x1 ends on a bound, x0 at 0.
  problem p(
      2, [](const double* x) { return x[0] * x[0] - x[1] * x[1] + 3; },
      [](const double* x, double* g, double* h) {
        g[0] = 2 * x[0];
        g[1] = -2 * x[1];
        h[0] = 2;
        h[1] = 0;
        h[2] = -2;
      },
      {0.5, 0.25});
  p.lower = {-1, -1};
  p.upper = {1, 1};
  direct_run run(p);
  EXPECT_EQ(run.result, 0);
  EXPECT_NEAR(p.x[0], 0, 1e-8);
  EXPECT_EQ(p.x[1], 1.0);
}

TEST_F(optimiser, no_ridge_within_the_limit_answers_3_and_restores_x) {
  // Order 50, Hessian diag(-1, 0, ...): the ridge ridge·‖H‖/k stays below 1.
  const std::int32_t n = 50;
  problem p(
      n, [](const double* x) { return 10 - 0.5 * x[0] * x[0]; },
      [](const double* x, double* g, double* h) {
        for (std::int32_t i = 0; i < n; ++i) g[i] = 0;
        for (std::int32_t k = 0; k < n * (n + 1) / 2; ++k) h[k] = 0;
        g[0] = -x[0];
        h[0] = -1;
      },
      std::vector<double>(n, 0.5));
  direct_run run(p);
  EXPECT_EQ(run.result, 3);
  EXPECT_EQ(p.x, std::vector<double>(n, 0.5));
}

TEST_F(optimiser, ridge_grows_by_the_factor_and_ends_past_the_maximum) {
  std::vector<double> x = {1}, saved = {7};
  newton_state state{};
  state.x = x.data();
  state.saved_x = saved.data();
  newton_options options{};
  options.n = 1;
  options.initial_ridge = 0.3125;
  options.ridge_factor = 4;
  options.max_ridge = 1024;
  double ridge = 0;
  std::vector<double> tried;
  while (bigger(&state, &options, &ridge) == 0) tried.push_back(ridge);
  EXPECT_EQ(tried, (std::vector<double>{0.3125, 1.25, 5, 20, 80, 320}));
  EXPECT_EQ(x[0], 7.0);  // restored from the saved x

  // A factor that does not grow the ridge ends the search instead of
  // trying the same ridge for ever.
  options.ridge_factor = 1;
  ridge = 0.3125;
  x[0] = 1;
  EXPECT_EQ(bigger(&state, &options, &ridge), 1);
  EXPECT_EQ(x[0], 7.0);
}

TEST_F(optimiser, ridge_added_to_the_reduced_diagonal) {
  // Packed {{2}, {0, -2}}: ‖H‖ = √8 over k = 3 elements.
  std::vector<double> h = {2, 0, -2};
  newton_state state{};
  state.reduced_hessian = h.data();
  newton_options options{};
  options.n = 2;
  options.tolerance = 1e-6;
  const double pivot_tolerance = zridgit(&state, &options, 5.0);
  const double lambda = 5.0 * std::sqrt(8.0) / 3;
  EXPECT_DOUBLE_EQ(h[0], 2 + lambda);
  EXPECT_DOUBLE_EQ(h[2], -2 + lambda);
  EXPECT_DOUBLE_EQ(pivot_tolerance, 1e-6 * (2 + lambda));
  // No ridge and no positive diagonal: tolerance 0.
  std::vector<double> negative = {-1, 0, -1};
  state.reduced_hessian = negative.data();
  EXPECT_EQ(zridgit(&state, &options, 0.0), 0.0);
}

TEST_F(optimiser, packed_cholesky_solves_and_marks_failing_pivots) {
  // A = {{4, 2, 2}, {2, 5, 3}, {2, 3, 6}}, b = A·(1, 2, 3).
  std::vector<double> a = {4, 2, 5, 2, 3, 6};
  for (std::int32_t k = 0; k < 3; ++k) EXPECT_GT(zchol(k, a.data(), 1e-12), 0);
  std::vector<double> b = {4 + 4 + 6, 2 + 10 + 9, 2 + 6 + 18};
  zchol2(3, a.data(), b.data());
  zbaksub(3, a.data(), b.data());
  EXPECT_NEAR(b[0], 1, 1e-13);
  EXPECT_NEAR(b[1], 2, 1e-13);
  EXPECT_NEAR(b[2], 3, 1e-13);

  // A pivot at or below the tolerance leaves a zero diagonal, and the
  // solves give 0 there.
  std::vector<double> singular = {1, 1, 1};
  EXPECT_GT(zchol(0, singular.data(), 1e-12), 0);
  EXPECT_EQ(zchol(1, singular.data(), 1e-12), 0.0);
  EXPECT_EQ(singular[2], 0.0);
  std::vector<double> y = {2, 5};
  zchol2(2, singular.data(), y.data());
  EXPECT_EQ(y[1], 0.0);
}

TEST_F(optimiser, convergence_test_releases_a_parameter_that_would_improve) {
  auto p = quadratic({2, 0, 2}, {0, 0}, 1.0, {1, 0});
  p.lower[0] = 1;  // held at its lower bound with gradient 2: stays
  direct_run setup(p, 0);
  newton_block* nb = &p.nb;
  nb->active[0] = 0;
  p.derivatives(p.x.data(), p.gradient.data(), p.hessian.data());
  EXPECT_EQ(ConvCheck(nb), 0);
  EXPECT_EQ(nb->convergence, 0.0);  // x1 is at its minimum, x0 held
  p.gradient[0] = -2;               // the objective would fall inside the bounds
  EXPECT_EQ(ConvCheck(nb), -1);
  EXPECT_EQ(wzmis(nb->convergence), 1);
  EXPECT_EQ(nb->iterations, 2);
}

TEST_F(optimiser, minimum_with_a_zero_objective_converges) {
  auto p = quadratic({2}, {3}, 0.0, {0});
  EXPECT_EQ(NewtonRaphson(p.block(), &objective, &derivatives), 0);
  EXPECT_NEAR(p.x[0], 3, 1e-12);
}

TEST_F(optimiser, banana_valley_reaches_its_minimum_or_stops_at_the_limit) {
  auto banana = [] {
    return problem(
        2,
        [](const double* x) {
          return 100 * (x[1] - x[0] * x[0]) * (x[1] - x[0] * x[0]) + (1 - x[0]) * (1 - x[0]) + 1;
        },
        [](const double* x, double* g, double* h) {
          g[0] = -400 * x[0] * (x[1] - x[0] * x[0]) - 2 * (1 - x[0]);
          g[1] = 200 * (x[1] - x[0] * x[0]);
          h[0] = 1200 * x[0] * x[0] - 400 * x[1] + 2;
          h[1] = -400 * x[0];
          h[2] = 200;
        },
        {-1.2, 1});
  };
  auto p = banana();
  EXPECT_EQ(NewtonRaphson(p.block(200), &objective, &derivatives), 0);
  EXPECT_NEAR(p.x[0], 1, 1e-4);
  EXPECT_NEAR(p.x[1], 1, 1e-4);

  auto limited = banana();
  direct_run run(limited, 2);
  EXPECT_EQ(run.result, 1);
  EXPECT_EQ(limited.nb.iterations, 2);
}

TEST_F(optimiser, work_area_that_cannot_be_had_writes_the_note) {
  auto p = quadratic({2}, {3}, 1.0, {0});
  host().area<platform::pool_state>().fail_after = 0;
  EXPECT_EQ(NewtonRaphson(p.block(), &objective, &derivatives), 1);
  host().area<platform::pool_state>().fail_after = -1;
  EXPECT_EQ(p.objective_calls, 0);
  EXPECT_EQ(::host::xmemdef(), ST_NO_MEMORY);
  const auto& raised = host().area<platform::message_state>().raised;
  ASSERT_FALSE(raised.empty());
  EXPECT_EQ(raised.back().status, ST_NO_MEMORY);
  // n(n + 1) + 8n doubles for n = 1.
  EXPECT_EQ(raised.back().values, std::vector<std::string>{"80"});

  // Only the second allocation fails: the first is given back.
  host().area<platform::pool_state>().fail_after = 1;
  EXPECT_EQ(NewtonRaphson(p.block(), &objective, &derivatives), 1);
  host().area<platform::pool_state>().fail_after = -1;
}

// ---- Linear constraints ----

TEST_F(optimiser, householder_reflection_zeroes_the_tail_and_applies_to_others) {
  std::vector<double> v = {3, 0, 4, 0};  // elements 0 and 1 of a vector of stride 2
  std::vector<double> U(2);
  double u = 0;
  ASSERT_EQ(zhh1(v.data(), U.data(), &u, 0, 2, 2), 0);
  EXPECT_DOUBLE_EQ(v[0], -5);
  EXPECT_EQ(v[2], 0.0);
  std::vector<double> again = {3, 4};
  zhh2(again.data(), U.data(), 0, u, 1, 2);
  EXPECT_NEAR(again[0], -5, 1e-15);
  EXPECT_NEAR(again[1], 0, 1e-15);
  // A reflection keeps lengths.
  std::vector<double> other = {1, 2};
  zhh2(other.data(), U.data(), 0, u, 1, 2);
  EXPECT_NEAR(other[0] * other[0] + other[1] * other[1], 5, 1e-14);
  // Nothing to reflect.
  std::vector<double> zero = {0, 0};
  EXPECT_EQ(zhh1(zero.data(), U.data(), &u, 0, 1, 2), 1);
  EXPECT_EQ(u, 0.0);
  zhh2(other.data(), U.data(), 0, u, 1, 2);  // scalar 0: unchanged
  EXPECT_NEAR(other[0] * other[0] + other[1] * other[1], 5, 1e-14);
}

TEST_F(optimiser, packed_and_full_matrices_convert) {
  const std::vector<double> packed = {1, 2, 3, 4, 5, 6};
  std::vector<double> full(9);
  zmmovsr(packed.data(), full.data(), 3);
  EXPECT_EQ(full, (std::vector<double>{1, 2, 4, 2, 3, 5, 4, 5, 6}));
  std::vector<double> trailing(3);
  zmmovrs(full.data(), trailing.data(), 2, 3, 3);  // from row and column 1
  EXPECT_EQ(trailing, (std::vector<double>{3, 5, 6}));
}

// A run in constraint mode: ½‖x - c‖² + 1 under the given constraints.
struct constrained_run {
  std::vector<double> work, rows, rhs, householder, scalars;
  std::vector<std::int32_t> order;
  newton_state state{};
  newton_options options{};
  double ridge = 0;
  std::int32_t result = -1;
  problem p;

  constrained_run(std::vector<double> c, std::vector<double> start, std::vector<double> constraint_rows,
                  std::vector<double> right_hand_sides, std::int32_t equalities)
      : rows(std::move(constraint_rows)),
        rhs(std::move(right_hand_sides)),
        p(quadratic(identity(static_cast<std::int32_t>(c.size())), c, 1.0, std::move(start))) {
    const auto n = static_cast<std::int32_t>(p.n);
    const auto count = static_cast<std::int32_t>(rhs.size());
    newton_block* nb = p.block();
    work.assign(static_cast<std::size_t>(newton_constraint_work_doubles(n)), 0.0);
    householder.assign(rows.size(), 0.0);
    scalars.assign(rhs.size(), 0.0);
    order.assign(rhs.size(), -1);
    nb->work = work.data();
    newton_layout(nb, &state);
    state.constraints = rows.data();
    state.right_hand_sides = rhs.data();
    state.householder = householder.data();
    state.householder_scalars = scalars.data();
    state.active = order.data();
    options.n = n;
    options.equalities = equalities;
    options.inequalities = count - equalities;
    options.use_defaults = 1;
    nb->state = &state;
    nb->options = &options;
  }

  static std::vector<double> identity(std::int32_t n) {
    std::vector<double> a(static_cast<std::size_t>(n * (n + 1) / 2), 0.0);
    for (std::int32_t i = 0; i < n; ++i) a[static_cast<std::size_t>(zisub(i, i))] = 1;
    return a;
  }

  // Converged when the gradient has no part in the directions that keep
  // the active constraints.
  static std::int32_t projected_test(newton_block* nb) {
    newton_state* s = nb->state;
    const std::int32_t n = nb->n, t = nb->options->active_count;
    std::vector<double> g(nb->gradient, nb->gradient + n);
    for (std::int32_t r = 0; r < t; ++r)
      zhh2(g.data(), s->householder + static_cast<std::ptrdiff_t>(r) * n, r, s->householder_scalars[r], 1, n);
    double size = 0;
    for (std::int32_t i = t; i < n; ++i)
      size += g[static_cast<std::size_t>(i)] * g[static_cast<std::size_t>(i)];
    ++nb->iterations;
    return size < 1e-20 ? 0 : 1;
  }

  std::int32_t run() {
    result = znewrap(&p.nb, &state, &options, &ridge, &objective, &derivatives, &projected_test);
    return result;
  }
};

TEST_F(optimiser, linear_constraints_hold_at_the_minimum) {
  // Nearest point to 0 on x0 + x1 + x2 = 1 with x0 >= 0.5: (0.5, 0.25, 0.25).
  constrained_run r({0, 0, 0}, {0.6, 0.2, 0.2}, {1, 1, 1, 1, 0, 0}, {1, 0.5}, 1);
  EXPECT_EQ(r.run(), 0);
  EXPECT_NEAR(r.p.x[0], 0.5, 1e-12);
  EXPECT_NEAR(r.p.x[1], 0.25, 1e-12);
  EXPECT_NEAR(r.p.x[2], 0.25, 1e-12);
  EXPECT_EQ(r.options.active_count, 2);

  // Without the inequality in the way: (1/3, 1/3, 1/3), only the equality held.
  constrained_run loose({0, 0, 0}, {0.6, 0.2, 0.2}, {1, 1, 1, 1, 0, 0}, {1, -5}, 1);
  EXPECT_EQ(loose.run(), 0);
  for (double v : loose.p.x) EXPECT_NEAR(v, 1.0 / 3, 1e-12);
  EXPECT_EQ(loose.options.active_count, 1);
}

TEST_F(optimiser, infeasible_start_answers_5) {
  constrained_run equality({0, 0}, {1, 1}, {1, 1}, {1}, 1);  // 1 + 1 != 1
  EXPECT_EQ(equality.run(), 5);
  constrained_run inequality({0, 0}, {0, 0}, {1, 0}, {0.5}, 0);  // 0 < 0.5
  EXPECT_EQ(inequality.run(), 5);
}

TEST_F(optimiser, releasing_a_constraint_restores_the_directions_it_took) {
  constrained_run r({0, 0, 0}, {0.6, 0.2, 0.2}, {1, 1, 1, 1, 0, 0}, {1, 0.5}, 1);
  ASSERT_EQ(zcinit(&r.state, &r.options, &r.ridge), 0);
  r.p.derivatives(r.p.x.data(), r.p.gradient.data(), r.p.hessian.data());
  std::vector<double> before(3), after(3);
  zhproj(&r.state, &r.options);
  for (std::int32_t k = 0; k < 2; ++k) zchol(k, r.state.reduced_hessian, 0);
  zgproj(&r.state, &r.options, before.data());
  zconadd(&r.state, &r.options, 1, &r.ridge);
  EXPECT_EQ(r.options.active_count, 2);
  zcondrp(&r.state, &r.options, 0, &r.ridge);  // an equality is never released
  EXPECT_EQ(r.options.active_count, 2);
  zcondrp(&r.state, &r.options, 1, &r.ridge);
  EXPECT_EQ(r.options.active_count, 1);
  zhproj(&r.state, &r.options);
  for (std::int32_t k = 0; k < 2; ++k) zchol(k, r.state.reduced_hessian, 0);
  zgproj(&r.state, &r.options, after.data());
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(after[i], before[i], 1e-14);
  // The direction keeps the equality: its components sum to 0.
  EXPECT_NEAR(after[0] + after[1] + after[2], 0, 1e-14);
}

}  // namespace
