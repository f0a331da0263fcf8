// The simplex search: convergence, its stops, and the cases of the method's rules.

#include "modules/pid-advisor/simplex.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "errors/exception.h"
#include "logging/log_capture.h"
#include "support/exception_message.h"

namespace oxmira {
namespace {

// Exercises the simplex search on small cost functions whose answers are known beforehand. Most
// tests use bowl, which has its minimum of 0 at (3, -2). When no starting simplex is passed, the
// search builds one: vertex k is the start vector with element k enlarged by a twentieth, and the
// start vector itself comes last. Several expected values rest on that order.
constexpr double kTolerance = 2.220446049250313e-08;

double bowl(const std::vector<double>& x) {
  return (x[0] - 3) * (x[0] - 3) + 10 * (x[1] + 2) * (x[1] + 2);
}

TEST(Simplex, FindsTheMinimumAndReportsProgressUpToOne) {
  std::vector<double> reports;
  const auto best = simplex(bowl, {1.0, 1.0}, kTolerance, {}, 100000, [&](const double& v) { reports.push_back(v); });
  EXPECT_NEAR(best[0], 3.0, 1e-4);
  EXPECT_NEAR(best[1], -2.0, 1e-4);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front(), 0.0);
  for (size_t k = 1; k < reports.size(); ++k) {
    // Reports may repeat a value but never fall; the first one is pinned to 0 above, so the loop
    // starts at the second.
    EXPECT_GE(reports[k], reports[k - 1]);
    EXPECT_LE(reports[k], 1.0);
  }
}

TEST(Simplex, TheIterationLimitEndsTheSearchWithAWarning) {
  logging::testing::LogCapture capture({}, logging::Severity::warning);
  int calls = 0;
  const auto counted = [&](const std::vector<double>& x) {
    ++calls;
    return bowl(x);
  };
  // With a limit of 0 the first built vertex comes back unevaluated: 2.0 + 2.0 / 20 = 2.1 in
  // element 0.
  EXPECT_EQ(simplex(counted, {2.0, 1.0}, kTolerance, {}, 0, nullptr), (std::vector<double>{2.0 + 2.0 / 20, 1.0}));
  EXPECT_EQ(calls, 0);
  const auto after3 = simplex(counted, {2.0, 1.0}, kTolerance, {}, 3, nullptr);
  EXPECT_LT(bowl(after3), bowl({2.0, 1.0}));
  EXPECT_NE(capture.text().find("Iteration limit reached, result may not be optimal."), std::string::npos);
  // An empty start vector never meets the tolerance: 0/0.
  EXPECT_TRUE(simplex([](const std::vector<double>&) { return 1.0; }, {}, kTolerance, {}, 5, nullptr).empty());
}

TEST(Simplex, AZeroStartElementNeverMovesAndANaNReflectionChangesNothing) {
  // The two built vertices that differ in element 0 only leave a flat simplex: it closes in slowly.
  const auto best = simplex(bowl, {1.0, 0.0}, kTolerance, {}, 100000, nullptr);
  EXPECT_NEAR(best[0], 3.0, 0.1);
  // A twentieth of 0 is 0, so all vertices share 0 in element 1 and no combination of them can
  // leave it.
  EXPECT_EQ(best[1], 0.0);
  // Every point but the built vertices costs NaN: the simplex stays as built.
  const std::vector<std::vector<double>> built = {{1.0 + 1.0 / 20, 1.0}, {1.0, 1.0 + 1.0 / 20}, {1.0, 1.0}};
  const auto nanOutside = [&](const std::vector<double>& x) {
    for (size_t k = 0; k < built.size(); ++k) {
      // The comparison is exact, so built must use the same arithmetic as the search; the vertices
      // cost 0, 1 and 2, which makes built[0] the best.
      if (x == built[k]) return static_cast<double>(k);
    }
    return std::numeric_limits<double>::quiet_NaN();
  };
  EXPECT_EQ(simplex(nanOutside, {1.0, 1.0}, kTolerance, {}, 4, nullptr), built[0]);
}

TEST(Simplex, ErrorsOfTheCostAndMisshapenStartsReachTheCaller) {
  // The return type is spelled out because a body that only throws would be deduced as void.
  const auto throwing = [](const std::vector<double>&) -> double { throw VXInterruptException(); };
  EXPECT_EQ(testing::messageOf<VXInterruptException>([&] { simplex(throwing, {1.0}, kTolerance, {}, 10, nullptr); }),
            "VXInterruptException");
  EXPECT_THROW(simplex(SimplexCost(), {1.0}, kTolerance, {}, 10, nullptr), std::bad_function_call);
  EXPECT_EQ(testing::messageOf<Exception>([&] { simplex(bowl, {1.0, 1.0}, kTolerance, {{1.0, 1.0}}, 10, nullptr); }),
            "A starting simplex needs one vertex more than the start vector has elements, each as long.");
  // From (0, 0) the built vertices would all coincide, so only the given simplex lets this search
  // move.
  const auto given = simplex(bowl, {0.0, 0.0}, kTolerance, {{0.0, 0.0}, {1.0, 0.0}, {0.0, 1.0}}, 100000, nullptr);
  EXPECT_NEAR(given[0], 3.0, 1e-4);
  EXPECT_NEAR(given[1], -2.0, 1e-4);
}

}  // namespace
}  // namespace oxmira
