/*
 * Minimises a cost by moving a set of n + 1 vertices. Each pass ranks the vertices, measures how
 * far their sum moved since the last pass, reports progress, tests for the end and only then
 * replaces the worst vertex or shrinks the set. The vertex sum is carried from pass to pass in
 * previousSum, so it must be stored after the measure has been taken.
 */
#include "modules/pid-advisor/simplex.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "errors/exception.h"
#include "logging/log_record.h"

namespace oxmira {

namespace {

using logging::Severity;
using logging::detail::LogRecord;

using Vertex = std::vector<double>;

void warnLimit() {
  LogRecord(Severity::warning) << "Iteration limit reached, result may not be optimal.";
}

Vertex combine(const Vertex& a, double wa, const Vertex& b, double wb) {
  Vertex out(a.size());
  for (size_t j = 0; j < a.size(); ++j) {
    out[j] = wa * a[j] + wb * b[j];
  }
  return out;
}

}  // namespace

std::vector<double> simplex(const SimplexCost& cost, std::vector<double> x0, double tolerance,
                            std::vector<std::vector<double>> start, uint64_t iterationLimit,
                            const SimplexProgress& progress) {
  const size_t n = x0.size();
  std::vector<Vertex> vertices = std::move(start);
  // A given start is measured against a zero sum in the first pass, so its first measure is the L1
  // norm of its own vertex sum.
  Vertex previousSum(n, 0.0);
  if (!vertices.empty()) {
    bool fits = vertices.size() == n + 1;
    for (const Vertex& v : vertices) fits = fits && v.size() == n;
    if (!fits) {
      throw Exception("A starting simplex needs one vertex more than the start vector has elements, each as long.");
    }
  } else {
    vertices.assign(n + 1, x0);
    for (size_t i = 0; i < n; ++i) {
      // The step is relative to the element, so an element of 0 gets no spread along its axis.
      vertices[i][i] += x0[i] / 20.0;
    }
    for (size_t j = 0; j < n; ++j) {
      previousSum[j] = static_cast<double>(n + 1) * x0[j];
    }
  }
  // The search ends once measure / n is below the tolerance, so this is the logarithm of the
  // measure at which progress reaches 1.
  const double logTolerance = std::log(tolerance * static_cast<double>(n));
  if (iterationLimit == 0) {
    warnLimit();
    // Nothing has been evaluated yet, so this is the first vertex and not a best one.
    return vertices.at(0);
  }
  double firstMeasure = 0;
  double reportedMeasure = 0;
  std::vector<double> costs(n + 1);
  for (uint64_t iteration = 1;; ++iteration) {
    for (size_t i = 0; i <= n; ++i) {
      // With the one or two trial points below, a pass that does not end the search costs n + 2 or
      // n + 3 evaluations.
      costs[i] = cost(vertices[i]);
    }
    size_t lo = 0;
    size_t hi = 0;
    for (size_t i = 1; i <= n; ++i) {
      if (costs[i] < costs[lo]) lo = i;
      if (costs[i] > costs[hi]) hi = i;
    }
    // The highest cost strictly below the worst. Costs 1, 5, 5, 3 give lo = 0, hi = 1 and nh = 3;
    // when no cost lies between best and worst, nh stays at lo.
    size_t nh = lo;
    for (size_t k = 0; k <= n; ++k) {
      if (costs[k] < costs[hi] && costs[k] > costs[nh]) nh = k;
    }
    Vertex centroid(n, 0.0);
    for (size_t i = 0; i <= n; ++i) {
      if (i == hi) continue;
      for (size_t j = 0; j < n; ++j) centroid[j] += vertices[i][j];
    }
    // Copied before the division, because the sum needs the undivided total plus the worst vertex.
    Vertex sum = centroid;
    for (size_t j = 0; j < n; ++j) {
      sum[j] += vertices[hi][j];
      centroid[j] /= static_cast<double>(n);
    }
    double measure = 0;
    for (size_t j = 0; j < n; ++j) {
      measure += std::fabs(previousSum[j] - sum[j]);
    }
    if (progress) {
      const bool first = firstMeasure == 0;
      if (first) firstMeasure = measure;
      // Passes with a larger measure than the last reported one are left out, which keeps progress
      // from going back. On the logarithmic scale, a first measure of 0.05, a target of 5e-8 and a
      // current 5e-5 give 0.5.
      if (first || measure <= reportedMeasure) {
        const double r = (std::log(measure) - logTolerance) / (std::log(firstMeasure) - logTolerance);
        progress(std::min(1.0, 1.0 - r));
        reportedMeasure = measure;
      }
    }
    if (tolerance > measure / static_cast<double>(n)) {
      return vertices[lo];
    }
    const double fLo = costs[lo];
    const double fNh = costs[nh];
    const double fHi = costs[hi];
    // For (x - 3)^2 from 1.0 the vertices are 1.05 and 1.0. The worst, 1.0, is reflected to 1.1;
    // that beats 1.05, so 1.15 is tried and, being better still, taken.
    const Vertex reflected = combine(centroid, 2.0, vertices[hi], -1.0);
    const double fr = cost(reflected);
    if (fLo <= fr && fr <= fNh) {
      vertices[hi] = reflected;
    } else if (fr < fLo) {
      Vertex expanded = combine(reflected, 2.0, centroid, -1.0);
      const double fe = cost(expanded);
      vertices[hi] = fe < fr ? std::move(expanded) : reflected;
    } else if (fr > fNh) {
      Vertex contracted = combine(centroid, 0.5, vertices[hi], 0.5);
      const double fc = cost(contracted);
      if (fc < fHi) {
        vertices[hi] = std::move(contracted);
      } else {
        // The copy keeps the best vertex as a fixed target while the others move halfway towards
        // it.
        const Vertex best = vertices[lo];
        for (size_t i = 0; i <= n; ++i) {
          if (i != lo) vertices[i] = combine(best, 0.5, vertices[i], 0.5);
        }
      }
    }
    previousSum = std::move(sum);
    if (iteration == iterationLimit) {
      warnLimit();
      return vertices[lo];
    }
  }
}

}  // namespace oxmira
