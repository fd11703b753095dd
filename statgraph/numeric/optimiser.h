// Constrained ridged Newton-Raphson optimiser. znewrap minimises a smooth
// objective over n parameters with Newton steps under simple bounds on each
// parameter, holding parameters at their bounds through an active set. When
// the Hessian of the free parameters is not positive definite a growing
// ridge is added to its diagonal; steps are cut by a ratio test against the
// nearest bound and by a backtracking line search. NewtonRaphson is the
// driver for callers that hand over a newton_block with their callbacks.
//
// Instead of bounds, linear constraints may hold: rows a_j of a constraint
// matrix with right-hand sides b_j, a_j·x = b_j for the equalities (first)
// and a_j·x >= b_j for the inequalities; the active ones are kept in a
// product of Householder reflections whose trailing columns span the
// directions that keep them.
//
// Symmetric matrices are held as packed lower triangles (element (i, j),
// j <= i, at i(i + 1)/2 + j). An upper bound equal to the largest double
// means none, and so does a lower bound equal to the most negative double.
#pragma once

#include <cstdint>

#include "host/types.h"

namespace statgraph {

struct newton_state;
struct newton_options;

// The caller's block, handed to the objective and derivative callbacks and
// to the convergence test.
struct newton_block {
  std::int32_t n;            // number of parameters
  std::int32_t evaluations;  // objective evaluations since the last test (the objective counts)
  std::int32_t iterations;   // convergence tests made
  std::int32_t iteration_limit;
  std::int32_t* free_flags;  // n: 1 estimate, 0 fixed (for the derivative callback)
  std::int32_t* active;      // n: parameters held at a bound, -1 for empty slots
  double tolerance;          // of the convergence test
  double convergence;        // out: the last convergence measure
  double objective;          // current objective value (written by the objective)
  double* x;                 // n: the parameters
  double* lower;             // n
  double* upper;             // n
  double* gradient;          // n, written by the derivative callback
  double* hessian;           // n(n + 1)/2 packed, written by the derivative callback
  double* work;              // newton_work_doubles(n), laid out below
  void* context;             // for the callbacks
  newton_state* state;
  newton_options* options;
  host_pool* pool;  // where NewtonRaphson takes its work areas (null: the host's default pool)
};

using newton_objective = double(newton_block* nb);
using newton_derivatives = std::int32_t(newton_block* nb);
using newton_test = std::int32_t(newton_block* nb);

struct newton_options {
  std::int32_t n;
  std::int32_t active_count;  // out
  std::int32_t equalities;
  std::int32_t inequalities;
  std::int32_t bounds_mode;       // non-zero: simple bounds
  std::int32_t use_defaults;      // non-zero: the defaults below replace the fields
  std::int32_t iteration_limit;   // default 50
  std::int32_t final_recompute;   // recompute the derivatives at the solution; default 0
  std::int32_t no_extrapolation;  // default 1
  double tolerance;               // default 1e-6
  double max_ridge;               // default 1024
  double initial_ridge;           // default 0.3125
  double ridge_factor;            // default 4
};

struct newton_state {
  double* work;              // base of the work area
  double* hessian;           // packed n(n + 1)/2
  double* gradient;          // n
  double* reduced_gradient;  // n: the last projected gradient
  double* saved_x;           // n
  double* x;                 // n
  double* constraints;       // constraint mode: one row of n per constraint, equalities first
  double* right_hand_sides;  // constraint mode: one per constraint
  double* reduced_hessian;   // packed, order n - active count
  double* free_mask;         // bounds mode: n, 1.0 free, 0.0 held; constraint mode: a work vector of n
  double* lower;
  double* upper;
  double* householder;          // constraint mode: one reflection vector of n per constraint
  double* householder_scalars;  // constraint mode: one per constraint
  double objective;
  double previous_objective;
  // Bounds mode: n, the held parameters then -1. Constraint mode: one per
  // constraint, the constraints' own numbers in their current order (the
  // active ones first).
  std::int32_t* active;
};

// The work area of order n, in doubles: two packed matrices (the reduced
// Hessian, the convergence test's copy of the Hessian) and eight vectors
// (free mask, saved x, reduced gradient, direction, gradient copy and three
// scratch vectors).
constexpr std::int64_t newton_work_doubles(std::int64_t n) { return n * (n + 1) + 8 * n; }
// Constraint mode needs a full n x n matrix after those.
constexpr std::int64_t newton_constraint_work_doubles(std::int64_t n) {
  return newton_work_doubles(n) + n * n;
}
// Points the state at the block's arrays and lays out the block's work
// area; the constraint arrays are the caller's to set.
void newton_layout(newton_block* nb, newton_state* state);

// Runs znewrap in bounds mode with ConvCheck: 0 on success (znewrap 0 or
// 4), else 1 (also when the work areas cannot be had: the out-of-memory note
// is written).
std::int32_t NewtonRaphson(newton_block* nb, newton_objective* objective, newton_derivatives* derivatives);
// 0 converged, 1 not yet, -(i + 1): release parameter i from its bound.
std::int32_t ConvCheck(newton_block* nb);
// 0 converged; 1 iteration limit or too many zero steps; 3 no positive
// definite Hessian within the ridge limit (x back at the iteration's
// start); 4 converged, but the unridged Hessian is not positive definite;
// 5 the start point is outside the bounds or violates a constraint.
std::int32_t znewrap(newton_block* nb, newton_state* state, newton_options* options, double* ridge,
                     newton_objective* objective, newton_derivatives* derivatives, newton_test* test);

// Steps of znewrap.
std::int32_t bigger(newton_state* state, newton_options* options, double* ridge);
std::int32_t zbinit(newton_state* state, newton_options* options);
void zhproj(newton_state* state, newton_options* options);
void zgproj(newton_state* state, newton_options* options, double* d);
double zridgit(newton_state* state, newton_options* options, double ridge);
double znewstp(newton_block* nb, newton_options* options, newton_state* state, const double* d, double* ridge,
               newton_objective* objective, newton_derivatives* derivatives);
double getalf(newton_block* nb, newton_options* options, newton_state* state, const double* d, double* ridge,
              newton_objective* objective, double smallest, double largest, std::int32_t blocking);
void zconadd(newton_state* state, newton_options* options, std::int32_t i, double* ridge);
void zcondrp(newton_state* state, newton_options* options, std::int32_t i, double* ridge);
// Constraint mode: checks the start point and activates the equalities.
std::int32_t zcinit(newton_state* state, newton_options* options, double* ridge);
// Swaps constraints i and j: their rows, right-hand sides and order entries.
void colswap(newton_state* state, newton_options* options, std::int32_t i, std::int32_t j);

// Householder reflection that zeroes elements k + 1 .. n - 1 of the strided
// vector v (element i at v[i·stride]): v[k] takes the new value, U[k..n)
// the reflection's vector and u its scalar. 0, or 1 (u = 0) when elements
// k .. n - 1 are all 0.
std::int32_t zhh1(double* v, double* U, double* u, std::int32_t k, std::int32_t stride, std::int32_t n);
// Applies the reflection (U, u) of position k to the strided vector v;
// nothing when u is 0.
void zhh2(double* v, const double* U, std::int32_t k, double u, std::int32_t stride, std::int32_t n);
// The packed symmetric a of order m as a full m x m matrix (rows of m).
void zmmovsr(const double* a, double* full, std::int32_t m);
// The trailing principal block of the full matrix (rows of stride), from
// row and column k - 1 on, packed into dest.
void zmmovrs(const double* full, double* dest, std::int32_t k, std::int32_t m, std::int32_t stride);

// Packed Cholesky: row k of L in place (rows before k done); answers the
// pivot before its square root; the diagonal becomes 0 when the pivot is at
// most tol, and an element whose column has a zero diagonal becomes 0.
double zchol(std::int32_t k, double* a, double tol);
// L·y = b in place (0 where the diagonal is 0).
void zchol2(std::int32_t m, const double* l, double* b);
// Lᵀ·z = y in place (0 where the diagonal is 0).
void zbaksub(std::int32_t m, const double* l, double* y);

}  // namespace statgraph
