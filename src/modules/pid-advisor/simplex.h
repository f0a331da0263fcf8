#pragma once
// Derivative-free minimisation of a scalar cost over a vector of reals by the downhill simplex
// method of Nelder and Mead (reflection 1, expansion 2, inside contraction 0.5, shrink 0.5):
//
//   auto best = simplex([](const std::vector<double>& x) { return (x[0] - 3) * (x[0] - 3); },
//                       {1.0}, 2.220446049250313e-08, {}, 100000, nullptr);
//
// Every iteration evaluates all n + 1 vertices again. The search stops when the L1 change of the
// vertex sum since the previous iteration, divided by n, falls below the tolerance, or after
// `iterationLimit` iterations (logged as a warning; the best vertex is returned). Exceptions of
// the cost or of the progress callback reach the caller, so a cost can end the search by throwing.

#include <cstdint>
#include <functional>
#include <vector>

namespace oxmira {

using SimplexCost = std::function<double(const std::vector<double>&)>;
using SimplexProgress = std::function<void(const double&)>;

// `start` empty: n + 1 vertices built from x0 (vertex i has element i scaled by 1.05, vertex n is
// x0). `progress`, when set, is told values from 0 to 1 that never decrease.
std::vector<double> simplex(const SimplexCost& cost, std::vector<double> x0, double tolerance,
                            std::vector<std::vector<double>> start, uint64_t iterationLimit,
                            const SimplexProgress& progress);

}  // namespace oxmira
