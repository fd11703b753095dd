// Four-parameter beta fit of the distribution-fit engine: threshold theta,
// scale sigma and shapes alpha and beta. Parameters the caller gives stay
// fixed; the others are estimated by maximum likelihood.
#pragma once

#include <cstdint>

#include "statgraph/numeric/fit.h"
#include "statgraph/numeric/optimiser.h"

namespace statgraph {

// 0, 1 when the estimate fails, FIT_NO_MEMORY.
std::int32_t fitbeta(fit_work* work);
// n·width times the beta density at x.
double betaplot(double x, fit_work* work);
// The parameter vector is (alpha, beta, theta, sigma); the context is the
// fit_work. The negative log-likelihood, stored as the block's objective;
// the largest double (not stored) when theta + sigma is below the largest
// value.
double betaNegLogLike(newton_block* nb);
// Gradient and packed Hessian of the negative log-likelihood; a fixed
// parameter gets a zero gradient, a unit diagonal and zero off-diagonals.
std::int32_t betaDerNegLogLike(newton_block* nb);

}  // namespace statgraph
