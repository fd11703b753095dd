// Constrained ridged Newton-Raphson optimiser: see optimiser.h.
//
// Work area of order n (T = n(n + 1)/2 doubles):
//   [0, T)            the reduced Hessian, factored in place
//   [T, 2T)           the convergence test's copy of the Hessian
//   [2T, 2T + 8n)     free mask, saved x, reduced gradient, direction,
//                     gradient copy, three scratch vectors (n each)
//   [2T + 8n, + n²)   constraint mode: the Hessian as a full matrix
#include "statgraph/numeric/optimiser.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "host/packed_kernels.h"
#include "host/supervisor_memory.h"
#include "host/types.h"
#include "host/vector_kernels.h"
#include "statgraph/numeric/small.h"

namespace statgraph {

namespace {

// Relative size below which a step or an expected decrease counts as nothing; it is also the usual
// lower limit for step halving.
constexpr double STEP_FUZZ = 1.110223024625157e-13;
constexpr double MIN_DIRECTION = 1.1102230246251565e-16;  // 2^-53
constexpr double GRADIENT_FUZZ = 1e-12;

std::ptrdiff_t packed(std::int32_t m) { return static_cast<std::ptrdiff_t>(m) * (m + 1) / 2; }
// Lower triangle stored row by row, so element (2, 1) is at 3 + 1 = 4. Callers must keep j <= i.
std::ptrdiff_t at(std::int32_t i, std::int32_t j) { return packed(i) + j; }  // j <= i

double* vectors(newton_state* state, std::int32_t n) { return state->work + 2 * packed(n); }
double* hessian_copy(newton_state* state, std::int32_t n) { return state->work + packed(n); }
double* direction(newton_state* state, std::int32_t n) { return vectors(state, n) + 3 * n; }
double* gradient_copy(newton_state* state, std::int32_t n) { return vectors(state, n) + 4 * n; }
double* scratch(newton_state* state, std::int32_t n, int which) {
  return vectors(state, n) + (5 + which) * n;
}

double* full_matrix(newton_state* state, std::int32_t n) { return vectors(state, n) + 8 * n; }
double* constraint_row(newton_state* state, std::int32_t n, std::int32_t j) {
  return state->constraints + static_cast<std::ptrdiff_t>(j) * n;
}
double* reflection(newton_state* state, std::int32_t n, std::int32_t j) {
  return state->householder + static_cast<std::ptrdiff_t>(j) * n;
}
// Equality constraints occupy the first rows and inequalities follow; zcinit and zcondrp rely on
// that order.
std::int32_t constraint_count(const newton_options* options) {
  return options->equalities + options->inequalities;
}

double norm(const double* v, std::int32_t n) { return std::sqrt(::host::zinner(v, v, n)); }

bool no_upper(double u) { return u == DBL_MAX || u == HUGE_VAL; }
bool no_lower(double l) { return l == -DBL_MAX || l == -HUGE_VAL; }

// x = saved x + alpha·d, alpha being the step to the blocking parameter's
// bound when there is one: that parameter is put exactly on its bound, so
// that rounding leaves it neither outside nor a hair inside.
void move_to(newton_state* state, newton_options* options, const double* d, double alpha,
             std::int32_t blocking) {
  ::host::zvz111(state->x, state->saved_x, d, options->n, alpha);
  // The sign of the direction tells which bound was reached. Constraint mode has no single
  // parameter to set, so x stays as computed there.
  if (blocking >= 0 && options->bounds_mode != 0)
    state->x[blocking] = d[blocking] > 0.0 ? state->upper[blocking] : state->lower[blocking];
}

}  // namespace

// The state only points into the block's arrays and its work area, so it must not outlive them. It
// is reset first, so constraint arrays have to be set after this call.
void newton_layout(newton_block* nb, newton_state* state) {
  const std::int32_t n = nb->n;
  *state = newton_state{};
  state->work = nb->work;
  state->hessian = nb->hessian;
  state->gradient = nb->gradient;
  state->x = nb->x;
  state->lower = nb->lower;
  state->upper = nb->upper;
  state->active = nb->active;
  state->reduced_hessian = nb->work;
  double* v = vectors(state, n);
  state->free_mask = v;
  state->saved_x = v + n;
  state->reduced_gradient = v + 2 * n;
}

// Factors row k of a packed matrix in place, given that rows 0 to k - 1 are factored already. For
// rows (4) and (2, 5) the factor is (2) and (1, 2). The unrooted pivot is returned so that callers
// can compare it with their tolerance.
double zchol(std::int32_t k, double* a, double tol) {
  double* row = a + packed(k);
  for (std::int32_t j = 0; j < k; ++j) {
    const double* rj = a + packed(j);
    row[j] = rj[j] == 0.0 ? 0.0 : (row[j] - ::host::zinner(row, rj, j)) / rj[j];
  }
  const double pivot = row[k] - ::host::zinner(row, row, k);
  // A pivot at or below the tolerance is stored as 0, and later rows and both solvers then put 0
  // in that position instead of dividing.
  row[k] = pivot > tol ? std::sqrt(pivot) : 0.0;
  return pivot;
}

// Forward substitution: solves L y = b in place, with y replacing b from the top down.
void zchol2(std::int32_t m, const double* l, double* b) {
  for (std::int32_t i = 0; i < m; ++i) {
    const double* row = l + packed(i);
    b[i] = row[i] == 0.0 ? 0.0 : (b[i] - ::host::zinner(row, b, i)) / row[i];
  }
}

void zbaksub(std::int32_t m, const double* l, double* y) {
  for (std::int32_t i = m - 1; i >= 0; --i) {
    double s = y[i];
    // Row i of the transposed factor is column i of L below the diagonal. The entries of y after i
    // are solved already, hence the downward loop.
    for (std::int32_t t = i + 1; t < m; ++t) s -= l[at(t, i)] * y[t];
    const double diagonal = l[at(i, i)];
    y[i] = diagonal == 0.0 ? 0.0 : s / diagonal;
  }
}

// Builds the reflection that clears v beyond position k. For v = (3, 4) and k = 0 the pivot is -5,
// U is (8, 4) and u is -40; v becomes (-5, 0). When there is nothing to reflect u stays 0, which
// zhh2 treats as the identity.
std::int32_t zhh1(double* v, double* U, double* u, std::int32_t k, std::int32_t stride, std::int32_t n) {
  *u = 0.0;
  const std::int32_t length = n - k;
  if (length <= 0) return 1;
  double* vk = v + static_cast<std::ptrdiff_t>(k) * stride;
  if (!(::host::zvamxj(vk, stride, length) > 0.0)) return 1;
  const double size = ::host::zvenorm(length, stride, vk);
  // The pivot takes the sign opposite to the leading entry, so the subtraction that forms U[k]
  // adds magnitudes and does not cancel.
  const double pivot = vk[0] > 0.0 ? -size : size;
  std::fill(U + k, U + n, 0.0);
  U[k] = vk[0] - pivot;
  ::host::zvxay1j(U + k + 1, vk + stride, stride, length - 1, 1.0);
  // H = I + w wᵀ / u with u = pivot·w[k] (negative): H v has pivot at k.
  *u = pivot * U[k];
  vk[0] = pivot;
  for (std::int32_t i = 1; i < length; ++i) vk[static_cast<std::ptrdiff_t>(i) * stride] = 0.0;
  return 0;
}

// Applies one reflection to v, changing only positions k and beyond. Stride 1 walks a row and
// stride n a column of a full matrix. A reflection undoes itself, so a sequence is reversed by
// applying it in the opposite order.
void zhh2(double* v, const double* U, std::int32_t k, double u, std::int32_t stride, std::int32_t n) {
  if (u == 0.0 || n - k <= 0) return;
  double* vk = v + static_cast<std::ptrdiff_t>(k) * stride;
  const double s = ::host::zvdotj1(vk, stride, U + k, n - k);
  if (s != 0.0) ::host::zvxayj1(vk, stride, U + k, n - k, s / u);
}

void zmmovsr(const double* a, double* full, std::int32_t m) {
  for (std::int32_t i = 0; i < m; ++i)
    for (std::int32_t j = 0; j <= i; ++j)
      full[static_cast<std::ptrdiff_t>(i) * m + j] = full[static_cast<std::ptrdiff_t>(j) * m + i] =
          a[at(i, j)];
}

void zmmovrs(const double* full, double* dest, std::int32_t k, std::int32_t m, std::int32_t stride) {
  std::ptrdiff_t r = 0;
  // k is 1-based here: k = 2 with m = 3 copies elements (1,1), (2,1) and (2,2) counted from 0. If
  // k exceeds m nothing is copied.
  for (std::int32_t i = k - 1; i < m; ++i)
    for (std::int32_t j = k - 1; j <= i; ++j) dest[r++] = full[static_cast<std::ptrdiff_t>(i) * stride + j];
}

// Row, right-hand side and original constraint number travel together. Reflections are not
// exchanged, so a caller that moves an active row must rebuild them with reflect.
void colswap(newton_state* state, newton_options* options, std::int32_t i, std::int32_t j) {
  if (i == j) return;
  const std::int32_t n = options->n;
  std::swap_ranges(constraint_row(state, n, i), constraint_row(state, n, i) + n, constraint_row(state, n, j));
  std::swap(state->right_hand_sides[i], state->right_hand_sides[j]);
  std::swap(state->active[i], state->active[j]);
}

namespace {

// Rebuilds the reflection of the active constraint at position i from its
// row and the reflections before it.
void reflect(newton_state* state, newton_options* options, std::int32_t i) {
  const std::int32_t n = options->n;
  // Constraint mode does not use the free mask as a mask, so its storage serves as a temporary
  // row; the constraint itself is left intact.
  double* w = state->free_mask;
  std::memcpy(w, constraint_row(state, n, i), sizeof(double) * static_cast<std::size_t>(n));
  // The earlier reflections must come first and in ascending order, because reflection i is
  // defined on the row as they leave it. Together they make the last n - t transformed coordinates
  // the directions that keep all t active constraints unchanged.
  for (std::int32_t r = 0; r < i; ++r)
    zhh2(w, reflection(state, n, r), r, state->householder_scalars[r], 1, n);
  zhh1(w, reflection(state, n, i), &state->householder_scalars[i], i, 1, n);
}

}  // namespace

std::int32_t zcinit(newton_state* state, newton_options* options, double* ridge) {
  const std::int32_t n = options->n, count = constraint_count(options);
  options->active_count = 0;
  for (std::int32_t j = 0; j < count; ++j) state->active[j] = j;
  for (std::int32_t j = 0; j < count; ++j) {
    const double ax = ::host::zinner(constraint_row(state, n, j), state->x, n);
    // The slack is relative to the constraint's value but at least 1e-12: a value of 1000 allows
    // 1e-9.
    const double slack = 1e-12 * std::max(1.0, std::fabs(ax));
    const double b = state->right_hand_sides[j];
    if (j < options->equalities ? !(std::fabs(ax - b) <= slack) : !(ax >= b - slack)) return 5;
  }
  // Equalities are activated before any step, so they fill the leading active positions.
  for (std::int32_t j = 0; j < options->equalities; ++j) zconadd(state, options, j, ridge);
  return 0;
}

// Raises the ridge after a failed factorisation; returns 1 when the search must stop, with x put
// back. With a start of 0.3125, a factor of 4 and a maximum of 1024 the ridges are 0.3125, 1.25,
// 5, 20, 80 and 320; 1280 ends it.
std::int32_t bigger(newton_state* state, newton_options* options, double* ridge) {
  const double old = *ridge;
  *ridge = old == 0.0 ? options->initial_ridge : old * options->ridge_factor;
  // A ridge that does not grow would be tried for ever: it ends the search
  // like one past the maximum.
  if (!(*ridge > options->max_ridge) && *ridge > old) return 0;
  std::memcpy(state->x, state->saved_x, sizeof(double) * static_cast<std::size_t>(options->n));
  return 1;
}

std::int32_t zbinit(newton_state* state, newton_options* options) {
  options->active_count = 0;
  for (std::int32_t i = 0; i < options->n; ++i) {
    state->free_mask[i] = 1.0;
    // -1 marks an empty slot, which ConvCheck skips when it scans all n slots.
    state->active[i] = -1;
  }
  for (std::int32_t i = 0; i < options->n; ++i)
    if (state->x[i] < state->lower[i] || state->x[i] > state->upper[i]) return 5;
  return 0;
}

void zhproj(newton_state* state, newton_options* options) {
  const std::int32_t n = options->n;
  if (options->bounds_mode == 0) {
    // Qᵀ H Q, then its trailing block of order n - active count.
    double* full = full_matrix(state, n);
    const std::int32_t t = options->active_count;
    zmmovsr(state->hessian, full, n);
    // Reflecting every column applies the transformation from the left, and reflecting every row
    // below applies it from the right. Both sides are needed to keep the matrix symmetric.
    for (std::int32_t r = 0; r < t; ++r)
      for (std::int32_t c = 0; c < n; ++c)
        zhh2(full + c, reflection(state, n, r), r, state->householder_scalars[r], n, n);
    for (std::int32_t r = 0; r < t; ++r)
      for (std::int32_t row = 0; row < n; ++row)
        zhh2(full + static_cast<std::ptrdiff_t>(row) * n, reflection(state, n, r), r,
             state->householder_scalars[r], 1, n);
    zmmovrs(full, state->reduced_hessian, t + 1, n, n);
    return;
  }
  // Only rows and columns of free parameters survive, packed anew. With n = 3 and parameter 1
  // held, packed entries 0, 3 and 5 remain.
  std::ptrdiff_t r = 0;
  for (std::int32_t i = 0; i < n; ++i) {
    if (state->free_mask[i] != 1.0) continue;
    for (std::int32_t j = 0; j <= i; ++j)
      if (state->free_mask[j] == 1.0) state->reduced_hessian[r++] = state->hessian[at(i, j)];
  }
}

// Adds the scaled ridge to the diagonal and returns the pivot tolerance. It must run after zhproj
// and before zchol, which overwrites the matrix.
double zridgit(newton_state* state, newton_options* options, double ridge) {
  const std::int32_t m = options->n - options->active_count;
  const std::ptrdiff_t k = packed(m);
  double* h = state->reduced_hessian;
  double lambda = 0.0;
  if (ridge > 0.0 && k > 0) {
    // The ridge is scaled by the size of the packed entries: for (3, 0, 4) the norm is 5 over 3
    // entries, so a ridge of 0.3125 adds about 0.52. A Hessian too small to scale by gets 1
    // instead.
    lambda = ridge * std::sqrt(::host::zinner(h, h, static_cast<std::int32_t>(k))) / static_cast<double>(k);
    if (lambda < options->tolerance) lambda = 1.0;
  }
  // Starting from 0 keeps the tolerance from going negative, so a matrix without a positive
  // diagonal fails at its first pivot.
  double largest = 0.0;
  for (std::int32_t i = 0; i < m; ++i) {
    h[at(i, i)] += lambda;
    largest = std::max(largest, h[at(i, i)]);
  }
  return options->tolerance * largest;
}

// Computes the Newton direction from the factored reduced Hessian by a forward and a backward
// solve. The reduced gradient is saved first because the solves overwrite their input.
void zgproj(newton_state* state, newton_options* options, double* d) {
  const std::int32_t n = options->n;
  double* y = scratch(state, n, 0);
  if (options->bounds_mode == 0) {
    // d = -Z (Zᵀ H Z)⁻¹ Zᵀ g.
    const std::int32_t t = options->active_count, m = n - t;
    std::memcpy(y, state->gradient, sizeof(double) * static_cast<std::size_t>(n));
    for (std::int32_t r = 0; r < t; ++r)
      zhh2(y, reflection(state, n, r), r, state->householder_scalars[r], 1, n);
    // The first t transformed coordinates would move x off the active constraints, so they are
    // zeroed.
    std::fill(y, y + t, 0.0);
    std::memcpy(state->reduced_gradient, y + t, sizeof(double) * static_cast<std::size_t>(m));
    zchol2(m, state->reduced_hessian, y + t);
    zbaksub(m, state->reduced_hessian, y + t);
    // Descending order undoes the reflections and brings the step back to the original
    // coordinates.
    for (std::int32_t r = t - 1; r >= 0; --r)
      zhh2(y, reflection(state, n, r), r, state->householder_scalars[r], 1, n);
    for (std::int32_t i = 0; i < n; ++i) d[i] = -y[i];
    return;
  }
  std::int32_t m = 0;
  for (std::int32_t i = 0; i < n; ++i)
    if (state->free_mask[i] == 1.0) y[m++] = state->gradient[i];
  std::memcpy(state->reduced_gradient, y, sizeof(double) * static_cast<std::size_t>(m));
  zchol2(m, state->reduced_hessian, y);
  zbaksub(m, state->reduced_hessian, y);
  m = 0;
  // Free parameters take the packed solution in turn; held ones get 0, so the step cannot move
  // them.
  for (std::int32_t i = 0; i < n; ++i) d[i] = state->free_mask[i] == 1.0 ? -y[m++] : 0.0;
}

void zconadd(newton_state* state, newton_options* options, std::int32_t i, double* ridge) {
  if (options->bounds_mode == 0) {
    const std::int32_t t = options->active_count;
    // n active constraints leave no direction: a further one is not added.
    if (t >= options->n || i < t || i >= constraint_count(options)) return;
    // Active constraints stay contiguous at positions 0 to t - 1. The new one is swapped to
    // position t, which leaves the earlier reflections valid, so only one has to be built.
    colswap(state, options, i, t);
    reflect(state, options, t);
    ++options->active_count;
    *ridge = 0.0;
    return;
  }
  state->free_mask[i] = 0.0;
  state->active[options->active_count++] = i;
  *ridge = 0.0;
}

void zcondrp(newton_state* state, newton_options* options, std::int32_t i, double* ridge) {
  if (options->bounds_mode == 0) {
    if (i < options->equalities || i >= options->active_count) return;  // equalities stay
    // After the decrement the count is the index of the last active row. Dropping row 1 of four
    // swaps rows 1 and 3 and rebuilds reflections 1 and 2; those before the gap do not depend on
    // it.
    --options->active_count;
    *ridge = 0.0;
    colswap(state, options, i, options->active_count);
    for (std::int32_t r = i; r < options->active_count; ++r) reflect(state, options, r);
    return;
  }
  std::int32_t slot = 0;
  while (slot < options->active_count && state->active[slot] != i) ++slot;
  if (slot == options->active_count) return;  // not held
  // Closing the gap keeps the occupied slots contiguous, which the append in zconadd relies on.
  for (; slot + 1 < options->active_count; ++slot) state->active[slot] = state->active[slot + 1];
  state->active[slot] = -1;
  state->free_mask[i] = 1.0;
  --options->active_count;
  *ridge = 0.0;
}

// Chooses a step along d that lowers the objective enough, or returns 0. A positive result means
// that x and the stored objective belong to the accepted step and the former objective is in
// previous_objective.
double getalf(newton_block* nb, newton_options* options, newton_state* state, const double* d, double* ridge,
              newton_objective* objective, double smallest, double largest, std::int32_t blocking) {
  const std::int32_t n = options->n;
  const double f0 = state->objective;
  const double a_max = std::min(largest, 2.0);
  // One twentieth of the decrease the gradient predicts for a unit step. The next test turns away
  // directions that climb, promise a negligible gain or yield NaN.
  const double s = 0.05 * -::host::zinner(state->gradient, d, n);
  if (!(s >= STEP_FUZZ * std::fabs(f0))) return 0.0;

  double alpha = 0.0, f = f0;
  bool accepted = false;
  if (blocking >= 0) {
    move_to(state, options, d, largest, blocking);
    // A constraint this close counts as reached: it becomes active although the step is reported
    // as 0, and znewrap recognises that case by the larger active count.
    if (largest <= 1e-5) {
      zconadd(state, options, blocking, ridge);
      return 0.0;
    }
    const double f_largest = objective(nb);
    // The step to the constraint competes with half the capped step: a limit of 0.8 compares 0.8
    // with 0.4, a limit of 3 compares 3 with 1.
    move_to(state, options, d, a_max / 2, -1);
    const double f_half = objective(nb);
    const bool take_largest = f_largest < f_half;
    alpha = take_largest ? largest : a_max / 2;
    f = take_largest ? f_largest : f_half;
    if (f0 - f > alpha * s) {
      accepted = true;
      if (take_largest) {
        // The last evaluation was at the shorter step, so x and the objective are brought back to
        // the chosen point before the constraint is added.
        move_to(state, options, d, largest, blocking);
        f = objective(nb);
        zconadd(state, options, blocking, ridge);
      }
    }
  }
  if (!accepted) {
    alpha = a_max;
    for (;;) {
      // Halving comes before the first trial, so without a nearby constraint the cap of 2 makes
      // the full Newton step 1 the first one tried.
      alpha /= 2;
      if (alpha <= smallest) return 0.0;
      move_to(state, options, d, alpha, -1);
      f = objective(nb);
      if (f0 - f >= alpha * s) break;
    }
    // Extrapolation tries 1.2, 1.44 and so on after an accepted step of 1, as long as each trial
    // gains more than alpha times s and stays short of the limit.
    if (options->no_extrapolation == 0) {
      double evaluated_at = alpha;
      for (;;) {
        const double grown = alpha * 1.2;
        if (grown >= largest) break;
        move_to(state, options, d, grown, -1);
        const double f_grown = objective(nb);
        evaluated_at = grown;
        if (!(f - f_grown > alpha * s)) break;
        alpha = grown;
        f = f_grown;
      }
      // The last trial was rejected, so the accepted point is evaluated again to leave x and the
      // caller's data in agreement.
      if (evaluated_at != alpha) {
        move_to(state, options, d, alpha, -1);
        f = objective(nb);
      }
    }
  }
  state->previous_objective = f0;
  state->objective = f;
  return alpha;
}

// Finds how far x can move along d before an inactive constraint or a bound stops it, at most 10,
// and passes that limit to getalf. A direction negligible beside x ends with a step of 0.
double znewstp(newton_block* nb, newton_options* options, newton_state* state, const double* d, double* ridge,
               newton_objective* objective, newton_derivatives*) {
  const std::int32_t n = options->n;
  if (norm(d, n) <= STEP_FUZZ * norm(state->x, n)) {
    state->previous_objective = state->objective;
    return 0.0;
  }
  double largest = 10.0, smallest = STEP_FUZZ;
  std::int32_t blocking = -1;
  if (options->bounds_mode == 0) {
    for (std::int32_t j = options->active_count; j < constraint_count(options); ++j) {
      const double* a = constraint_row(state, n, j);
      const double ad = ::host::zinner(a, d, n);
      if (!(ad < 0.0)) continue;
      // Only a constraint whose value falls along d can block. A margin of 2 falling at a rate of
      // 4 allows a step of 0.5.
      const double t = (::host::zinner(a, state->x, n) - state->right_hand_sides[j]) / -ad;
      if (t <= largest) {
        largest = t;
        blocking = j;
        if (t < smallest) smallest = t;
      }
    }
    return getalf(nb, options, state, d, ridge, objective, smallest, largest, blocking);
  }
  for (std::int32_t i = 0; i < n; ++i) {
    if (state->free_mask[i] != 1.0 || !(std::fabs(d[i]) >= MIN_DIRECTION)) continue;
    double t;
    if (d[i] > 0.0 && !no_upper(state->upper[i])) {
      t = (state->upper[i] - state->x[i]) / d[i];
    } else if (d[i] < 0.0 && !no_lower(state->lower[i])) {
      t = (state->lower[i] - state->x[i]) / d[i];
    } else {
      continue;
    }
    // A parameter slightly past its bound would give a negative step, so the limit becomes 0 and
    // the bound blocks at once.
    if (t < 0.0) t = 0.0;
    if (t <= largest) {
      largest = t;
      blocking = i;
      // The lower limit for halving must not exceed the distance to the nearest bound.
      if (t < smallest) smallest = t;
    }
  }
  return getalf(nb, options, state, d, ridge, objective, smallest, largest, blocking);
}

// Runs the main iteration: factor with a growing ridge, find a direction, take a step, then test.
// Returns 0 on success, 1 without convergence, 3 when the ridge is exhausted, 4 when the final
// Hessian fails its check and 5 for an infeasible start.
std::int32_t znewrap(newton_block* nb, newton_state* state, newton_options* options, double* ridge,
                     newton_objective* objective, newton_derivatives* derivatives, newton_test* test) {
  if (options->use_defaults != 0) {
    options->iteration_limit = 50;
    options->tolerance = 1e-6;
    options->max_ridge = 1024;
    options->initial_ridge = 0.3125;
    options->ridge_factor = 4;
    options->final_recompute = 0;
    options->no_extrapolation = 1;
  }
  const std::int32_t n = options->n;
  state->objective = objective(nb);
  derivatives(nb);
  const std::int32_t start =
      options->bounds_mode != 0 ? zbinit(state, options) : zcinit(state, options, ridge);
  if (start > 0) return start;

  double* d = direction(state, n);
  double pivot_tolerance = 0.0;
  std::int32_t iterations = 0, zero_steps = 0;
  bool converged = false;
  while (iterations < options->iteration_limit) {
    *ridge = 0.0;
    for (;;) {
      std::memcpy(state->saved_x, state->x, sizeof(double) * static_cast<std::size_t>(n));
      // Factoring overwrites the reduced Hessian, so each new ridge starts again from the original
      // matrix.
      zhproj(state, options);
      pivot_tolerance = zridgit(state, options, *ridge);
      const std::int32_t m = n - options->active_count;
      bool factored = true;
      for (std::int32_t k = 0; k < m && factored; ++k)
        factored = zchol(k, state->reduced_hessian, pivot_tolerance) > pivot_tolerance;
      if (factored) break;
      if (bigger(state, options, ridge) != 0) return 3;
    }
    // Adding a constraint during the step clears the ridge, so the value used is kept for the
    // check after the loop.
    const double ridge_used = *ridge;
    zgproj(state, options, d);
    const std::int32_t held = options->active_count;
    const double alpha = znewstp(nb, options, state, d, ridge, objective, derivatives);
    if (alpha == 0.0) {
      // Consecutive zero steps are limited by n, so that constraints being added and released
      // without progress cannot use up the whole iteration limit.
      if (zero_steps > n) return 1;
      ++zero_steps;
      if (options->active_count > held) {
        ++iterations;
        continue;
      }
    } else {
      zero_steps = 0;
    }
    derivatives(nb);
    const std::int32_t verdict = test(nb);
    if (verdict == 0) {
      converged = true;
      *ridge = ridge_used;
      break;
    }
    // A negative verdict names the constraint to release: -3 releases index 2. A positive one just
    // asks for another iteration.
    if (verdict < 0) zcondrp(state, options, -verdict - 1, ridge);
    ++iterations;
  }
  if (!converged) return 1;
  // A ridge of 0 means the reduced Hessian was factored as it stood. Otherwise the success came
  // from an altered matrix, and the full Hessian is factored without a ridge to see whether it is
  // positive definite.
  if (*ridge != 0.0) {
    if (options->final_recompute != 0) derivatives(nb);
    std::memcpy(state->reduced_hessian, state->hessian, sizeof(double) * static_cast<std::size_t>(packed(n)));
    for (std::int32_t k = 0; k < n; ++k) {
      zchol(k, state->reduced_hessian, pivot_tolerance);
      if (state->reduced_hessian[at(k, k)] < pivot_tolerance) return 4;
    }
  }
  return 0;
}

// Tests the bounds first and then the size of the remaining gradient. It works on copies, because
// removing held parameters and factoring destroy the data. Returns 0 for convergence, 1 to go on,
// or -(i + 1) to release parameter i.
std::int32_t ConvCheck(newton_block* nb) {
  const std::int32_t n = nb->n;
  newton_state* state = nb->state;
  double* g = gradient_copy(state, n);
  double* h = hessian_copy(state, n);
  double* held = scratch(state, n, 1);
  std::memcpy(g, nb->gradient, sizeof(double) * static_cast<std::size_t>(n));
  std::memcpy(h, nb->hessian, sizeof(double) * static_cast<std::size_t>(packed(n)));
  ++nb->iterations;
  std::fill(held, held + n, 0.0);
  for (std::int32_t slot = 0; slot < n; ++slot) {
    const std::int32_t i = nb->active[slot];
    if (i < 0 || i >= n) continue;
    bool at_lower;
    if (no_upper(nb->upper[i])) {
      at_lower = true;
    } else if (no_lower(nb->lower[i])) {
      at_lower = false;
    } else {
      // With two finite bounds, the half of the interval that contains x tells which one holds it.
      at_lower = nb->x[i] < 0.5 * (nb->lower[i] + nb->upper[i]);
    }
    // At a minimum the gradient must not be negative at a lower bound or positive at an upper one.
    // The wrong sign means that moving inward lowers the objective.
    if ((at_lower && g[i] < -GRADIENT_FUZZ) || (!at_lower && g[i] > GRADIENT_FUZZ)) {
      nb->convergence = missing_value();
      return -(i + 1);
    }
    held[i] = 1.0;
  }
  // Remove the held rows and columns from the copies.
  std::int32_t m = 0;
  // Compacting in place works because the write position never passes the read position.
  std::ptrdiff_t r = 0;
  for (std::int32_t i = 0; i < n; ++i) {
    if (held[i] != 0.0) continue;
    for (std::int32_t j = 0; j <= i; ++j)
      if (held[j] == 0.0) h[r++] = h[at(i, j)];
    g[m++] = g[i];
  }
  double c = 0.0;
  if (m > 0) {
    bool definite = true;
    for (std::int32_t i = 0; i < m; ++i) {
      const double diagonal = h[at(i, i)];
      const double tol = diagonal == 0.0 ? GRADIENT_FUZZ : GRADIENT_FUZZ * std::fabs(diagonal);
      zchol(i, h, tol);
      if (!(h[at(i, i)] >= tol)) definite = false;
    }
    if (definite) {
      double* y = scratch(state, n, 2);
      std::memcpy(y, g, sizeof(double) * static_cast<std::size_t>(m));
      zchol2(m, h, y);
      // The squared length of the forward solution is g' H^-1 g without a back substitution: g = 2
      // and H = 4 give L = 2, y = 1 and c = 1. Without a definite Hessian the squared gradient
      // length is used.
      c = ::host::zinner(y, y, m);
    } else {
      c = ::host::zinner(g, g, m);
    }
    // Relative to the objective; an objective of about 0 leaves the
    // measure absolute, so that a minimum at 0 can still be reached.
    const double size = std::fabs(nb->objective);
    if (size >= GRADIENT_FUZZ) c /= size;
  }
  nb->convergence = c;
  nb->evaluations = 0;
  // With every parameter held c stays 0, while a NaN fails the comparison and the iteration
  // continues.
  return c < nb->tolerance ? 0 : 1;
}

// Minimises under simple bounds. It borrows two arrays from the pool, runs znewrap with ConvCheck
// as its test and returns 0 or 1; x and the convergence measure remain in the caller's block.
std::int32_t NewtonRaphson(newton_block* nb, newton_objective* objective, newton_derivatives* derivatives) {
  nb->convergence = DBL_MAX;
  nb->iterations = 0;
  const std::int32_t n = nb->n;
  if (n < 1) return 1;
  const std::uint64_t work_bytes = static_cast<std::uint64_t>(newton_work_doubles(n)) * sizeof(double);
  const std::uint64_t active_bytes = static_cast<std::uint64_t>(n) * sizeof(std::int32_t);
  host_pool* pool = nb->pool != nullptr ? nb->pool : v_global_gcb_anchor->default_pool;
  // The pool takes a 32-bit size, so the 64-bit byte count is checked before it is narrowed.
  if (work_bytes > UINT32_MAX) {
    ::host::xmemmsg(work_bytes);
    return 1;
  }
  auto* work = static_cast<double*>(pool->allocate(pool, static_cast<std::uint32_t>(work_bytes), 0));
  if (work == nullptr) {
    ::host::xmemmsg(work_bytes);
    return 1;
  }
  auto* active =
      static_cast<std::int32_t*>(pool->allocate(pool, static_cast<std::uint32_t>(active_bytes), 0));
  if (active == nullptr) {
    // The first array is already held, so this exit has to give it back.
    pool->release(pool, work, static_cast<std::uint32_t>(work_bytes), 0);
    ::host::xmemmsg(active_bytes);
    return 1;
  }
  nb->work = work;
  nb->active = active;
  newton_state state;
  newton_layout(nb, &state);
  // Zero initialisation leaves use_defaults off, so znewrap keeps the caller's iteration limit set
  // below.
  newton_options options{};
  options.n = n;
  options.bounds_mode = 1;
  options.iteration_limit = nb->iteration_limit;
  options.no_extrapolation = 1;
  options.tolerance = 1e-6;
  options.max_ridge = 1024;
  options.initial_ridge = 0.3125;
  options.ridge_factor = 4.0;
  nb->state = &state;
  nb->options = &options;
  double ridge = 0.0;
  const std::int32_t result = znewrap(nb, &state, &options, &ridge, objective, derivatives, &ConvCheck);
  pool->release(pool, active, static_cast<std::uint32_t>(active_bytes), 0);
  pool->release(pool, work, static_cast<std::uint32_t>(work_bytes), 0);
  // The block outlives this call, but the state and options are locals and the arrays have been
  // released, so none of these pointers may remain.
  nb->work = nullptr;
  nb->active = nullptr;
  nb->state = nullptr;
  nb->options = nullptr;
  // Code 4 counts as success: the iteration converged and only the later check of the full Hessian
  // failed, as can happen with a parameter held at a bound.
  return result == 0 || result == 4 ? 0 : 1;
}

}  // namespace statgraph
