/*
 * Checks the conversion of transfer functions into state-space matrices, the series and feedback
 * connection of such systems, and their step integration, against hand-worked matrices and
 * closed-form responses. Systems are built from numerator and denominator coefficients, highest
 * power first, and the resulting matrices are compared element by element. The integration tests
 * also hand over an atomic flag, which ends a run with an exception once it is set.
 */
#include "modules/common/state_space.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "errors/exception.h"
#include "logging/log_capture.h"
#include "modules/common/transfer_fn.h"

namespace oxmira {
namespace {

using Coefficients = std::vector<double>;

// Element (r, c) comes from rowMajor[r * cols + c], so the list must hold at least rows * cols
// values: in a 2x2 matrix from {-3, -2, 1, 0}, the 1 lands at (1, 0).
StateMatrix matrix(size_t rows, size_t cols, const std::vector<double>& rowMajor) {
  StateMatrix m(rows, cols);
  for (size_t r = 0; r < rows; ++r) {
    for (size_t c = 0; c < cols; ++c) {
      m(r, c) = rowMajor[r * cols + c];
    }
  }
  return m;
}

// The ASSERTs leave only this helper, not the calling test. They keep the element loop from
// indexing past the smaller matrix when the shapes differ.
void expectMatrix(const StateMatrix& actual, const StateMatrix& expected, double tolerance = 1e-15) {
  ASSERT_EQ(actual.rows(), expected.rows());
  ASSERT_EQ(actual.cols(), expected.cols());
  for (size_t r = 0; r < actual.rows(); ++r) {
    for (size_t c = 0; c < actual.cols(); ++c) {
      EXPECT_NEAR(actual(r, c), expected(r, c), tolerance) << r << "," << c;
    }
  }
}

StateSpace system(Coefficients num, Coefficients den) {
  return StateSpace(TransferFn(std::move(num), std::move(den), {}));
}

TEST(StateSpace, ControllableCanonicalForm) {
  const StateSpace first(TransferFn({1}, {1, 2}, TfProperties(0.01, 0.3, "u", "y", "g")));
  expectMatrix(first.A, matrix(1, 1, {-2}));
  expectMatrix(first.B, matrix(1, 1, {1}));
  expectMatrix(first.C, matrix(1, 1, {1}));
  expectMatrix(first.D, matrix(1, 1, {0}));
  // The labels passed in the transfer function properties do not reappear here, while both times
  // carry over. The label matrix has one row for this one-state system and none for the stateless
  // gain below.
  EXPECT_EQ(first.props.labels, DenseMatrix<std::string>(1, 1));
  EXPECT_EQ(first.props.deadTime, 0.3);
  EXPECT_EQ(first.props.sampleTime, 0.01);

  // (2s^2 + 3s + 5) / (2s^2 + 6s + 4): the leading denominator coefficient is divided out.
  const StateSpace second = system({2, 3, 5}, {2, 6, 4});
  // Dividing by 2 gives (s^2 + 1.5s + 2.5) / (s^2 + 3s + 2), so D is 1. C holds what remains of
  // the numerator after D times the denominator is taken off: 1.5 - 3 and 2.5 - 2.
  expectMatrix(second.A, matrix(2, 2, {-3, -2, 1, 0}));
  expectMatrix(second.B, matrix(2, 1, {1, 0}));
  expectMatrix(second.C, matrix(1, 2, {1.5 - 3, 2.5 - 2}));
  expectMatrix(second.D, matrix(1, 1, {1}));

  // A constant has no states, yet B keeps its one column and C its one row, so the input and
  // output counts survive. The default system below differs: its B has no columns either.
  const StateSpace gain = system({3}, {2});
  EXPECT_EQ(gain.A.rows(), 0u);
  EXPECT_EQ(gain.B.rows(), 0u);
  EXPECT_EQ(gain.B.cols(), 1u);
  EXPECT_EQ(gain.C.rows(), 1u);
  EXPECT_EQ(gain.C.cols(), 0u);
  expectMatrix(gain.D, matrix(1, 1, {1.5}));
  EXPECT_EQ(gain.props.labels.rows(), 0u);

  const StateSpace unit;
  EXPECT_EQ(unit.A.rows(), 0u);
  EXPECT_EQ(unit.B.cols(), 0u);
  expectMatrix(unit.D, matrix(1, 1, {1}));

  EXPECT_THROW(system({0}, {0}), std::length_error);
}

TEST(StateSpace, SeriesConnection) {
  StateSpace sys1 = system({1}, {1, 1});
  sys1.props.sampleTime = 0.5;
  sys1.props.inputSideValue = 7;
  sys1.props.text1 = "dropped";
  StateSpace sys2 = system({1}, {1, 2});
  sys2.props.outputSideValue = 9;
  const StateSpace series = mult(sys1, sys2);
  // State [x2; x1].
  expectMatrix(series.A, matrix(2, 2, {-2, 1, 0, -1}));
  // The input drives only x1 and the output reads only x2, so the signal runs through sys1 first.
  // The 1 in the upper right of A is B2 * C1, the coupling between them.
  expectMatrix(series.B, matrix(2, 1, {0, 1}));
  expectMatrix(series.C, matrix(1, 2, {1, 0}));
  expectMatrix(series.D, matrix(1, 1, {0}));
  EXPECT_EQ(series.props.sampleTime, 0.5);
  EXPECT_EQ(series.props.inputSideValue, 7);
  EXPECT_EQ(series.props.outputSideValue, 9);
  EXPECT_EQ(series.props.text1, "");

  // Direct terms pass through: (s + 1)/(s + 2) after the gain 3.
  const StateSpace withGain = mult(system({3}, {1}), system({1, 1}, {1, 2}));
  // The gain adds no state, so one remains; B is B2 * D1 = 1 * 3 and D is D2 * D1 = 1 * 3.
  expectMatrix(withGain.B, matrix(1, 1, {3}));
  expectMatrix(withGain.D, matrix(1, 1, {3}));
  expectMatrix(mult(StateSpace(), StateSpace()).D, matrix(1, 1, {1}));
}

TEST(StateSpace, FeedbackConnection) {
  // 1/(s + 1) with unit feedback is 1/(s + 2).
  const StateSpace closed = feedback(system({1}, {1, 1}), system({1}, {1}));
  expectMatrix(closed.A, matrix(1, 1, {-2}));
  expectMatrix(closed.B, matrix(1, 1, {1}));
  expectMatrix(closed.C, matrix(1, 1, {1}));
  expectMatrix(closed.D, matrix(1, 1, {0}));

  // With direct terms on both sides, against the closed form with delta = 1 + D1 D2.
  const StateSpace s1 = system({1, 1}, {1, 2});  // A -2, B 1, C -1, D 1
  const StateSpace s2 = system({2, 1}, {1, 3});  // A -3, B 1, C -5, D 2
  // Dividing out gives s1 = 1 - 1/(s + 2) and s2 = 2 - 5/(s + 3), hence delta = 1 + 1 * 2.
  const double delta = 3.0;
  const StateSpace loop = feedback(s1, s2);
  // The state order is [x1; x2] here, unlike in the series connection. The first entry is A1 - B1
  // D2 C1 / delta = -2 + 2/3.
  expectMatrix(loop.A, matrix(2, 2, {-2 - 1 * 2 * -1 / delta, -1 * -5 / delta, 1 * -1 / delta, -3 - 1 * 1 * -5 / delta}),
               1e-14);
  expectMatrix(loop.B, matrix(2, 1, {1 / delta, 1 * 1 / delta}), 1e-15);
  expectMatrix(loop.C, matrix(1, 2, {-1 / delta, -1 * -5 / delta}), 1e-15);
  expectMatrix(loop.D, matrix(1, 1, {1 / delta}), 1e-15);

  try {
    // Here 1 + D1 D2 = 1 + 0.5 * -2 = 0, so the algebraic loop has no solution.
    feedback(system({0.5}, {1}), system({-2}, {1}));
    ADD_FAILURE() << "singular loop accepted";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(),
                 "Matrix is not invertible. Therefore cannot compute aggregate state space for feedback connection.");
  }
  // B and D are widened together, so the system is consistent in itself with two inputs and one
  // output; it is the loop that cannot be closed. The broken system below contradicts itself: a
  // 2x2 A against a one-row B.
  StateSpace wide = system({1}, {1, 1});
  wide.B = StateMatrix(1, 2);
  wide.D = StateMatrix(1, 2);
  EXPECT_THROW(feedback(wide, wide), Exception);
  StateSpace broken = system({1}, {1, 1});
  broken.A = StateMatrix(2, 2);
  EXPECT_THROW(mult(broken, broken), Exception);
}

TEST(StateSpace, StepResponsesOnAGrid) {
  const std::atomic<bool> cancel{false};
  struct Case {
    const char* label;
    StateSpace ss;
    double (*expected)(double);
  };
  const Case cases[] = {
      {"1/(s+2)", system({1}, {1, 2}), [](double t) { return (1 - std::exp(-2 * t)) / 2; }},
      // A direct term adds D itself for the unit step.
      {"(s+1)/(s+2)", system({1, 1}, {1, 2}), [](double t) { return 0.5 + 0.5 * std::exp(-2 * t); }},
      {"3", system({3}, {1}), [](double) { return 3.0; }},
      {"1/(s^2+2s+1)", system({1}, {1, 2, 1}), [](double t) { return 1 - (1 + t) * std::exp(-t); }},
      {"unit gain", StateSpace(), [](double) { return 1.0; }},
  };
  for (const auto& c : cases) {
    const auto samples = integrateStateSpace(c.ss, 0.0, 5.0, 501, 0.0, cancel);
    ASSERT_EQ(samples.size(), 501u) << c.label;
    for (size_t i = 0; i < samples.size(); ++i) {
      // Exact equality requires each time to be start + i * step, with step 5 / 500; adding up
      // 0.01 repeatedly would gather rounding errors.
      EXPECT_EQ(samples[i].first, 0.0 + static_cast<double>(i) * 0.01) << c.label;
      EXPECT_NEAR(samples[i].second, c.expected(samples[i].first), 1e-8) << c.label << " t " << samples[i].first;
    }
  }
  // Every state starts at the initial value: x(0) = 1 for 1/(s + 2) decays towards 0.5.
  const auto fromOne = integrateStateSpace(system({1}, {1, 2}), 0.0, 1.0, 11, 1.0, cancel);
  EXPECT_EQ(fromOne.front().second, 1.0);
  EXPECT_NEAR(fromOne.back().second, 0.5 + 0.5 * std::exp(-2.0), 1e-6);
  // An empty time span records the initial output throughout.
  const auto still = integrateStateSpace(system({1}, {1, 2}), 2.0, 2.0, 3, 0.0, cancel);
  ASSERT_EQ(still.size(), 3u);
  EXPECT_EQ(still.back(), std::make_pair(2.0, 0.0));
}

TEST(StateSpace, StepResponsesAtGivenTimes) {
  const std::atomic<bool> cancel{false};
  // The times are uneven and repeat 0.5, so a zero-length interval must leave the output
  // unchanged.
  const std::vector<double> times{0.0, 0.001, 0.5, 0.5, 1.25, 3.0};
  const auto samples = integrateStateSpace(system({1}, {1, 2}), times, 0.0, cancel);
  ASSERT_EQ(samples.size(), times.size());
  for (size_t i = 0; i < times.size(); ++i) {
    EXPECT_EQ(samples[i].first, times[i]);
    // Steps of up to 0.6 here, hence the looser tolerance.
    EXPECT_NEAR(samples[i].second, (1 - std::exp(-2 * times[i])) / 2, 1e-3) << times[i];
  }
  // Backwards in time.
  const auto backwards = integrateStateSpace(system({1}, {1, 2}), std::vector<double>{0.0, -0.5, -1.0}, 0.0, cancel);
  EXPECT_NEAR(backwards.back().second, (1 - std::exp(2.0)) / 2, 1e-2);
  // Far from the origin the nominal step (16384 / 1000) cannot move the clock (whose resolution
  // there is 16384): the target is reached in one step instead of never.
  std::vector<double> far(1000, 1e20);
  // The first thousand times are equal, so all movement happens in this last interval. By its end
  // e^(-2t) has vanished, leaving the steady state 1/2.
  far.push_back(1e20 + 16384.0);
  const auto farSamples = integrateStateSpace(system({1}, {1, 2}), far, 0.0, cancel);
  ASSERT_EQ(farSamples.size(), far.size());
  EXPECT_NEAR(farSamples.back().second, 0.5, 1e-3);
}

TEST(StateSpace, TooFewTimePoints) {
  const std::atomic<bool> cancel{false};
  // Each of the three calls below must return no samples and log one warning.
  logging::testing::LogCapture log;
  const StateSpace ss = system({1}, {1, 2});
  EXPECT_TRUE(integrateStateSpace(ss, 0.0, 1.0, 1, 0.0, cancel).empty());
  EXPECT_TRUE(integrateStateSpace(ss, 0.0, 1.0, 0, 0.0, cancel).empty());
  EXPECT_TRUE(integrateStateSpace(ss, std::vector<double>{1.0}, 0.0, cancel).empty());
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u) << log.text();
  for (const auto& line : lines) {
    EXPECT_TRUE(line.ends_with("[warning] At least two time points needed to integrate state space.")) << line;
  }
}

TEST(StateSpace, CancelledIntegration) {
  const StateSpace ss = system({1}, {1, 2});
  const std::atomic<bool> cancelled{true};
  EXPECT_THROW(integrateStateSpace(ss, 0.0, 1.0, 10, 0.0, cancelled), VXInterruptException);

  // An integration that would run for days ends only through the flag, set from another thread.
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel = true;
  });
  // This must be EXPECT, not ASSERT: leaving the test before join() would destroy a joinable
  // thread, which terminates the program. The thread also refers to the local flag, so it has to
  // finish before the flag goes out of scope.
  EXPECT_THROW(integrateStateSpace(ss, 0.0, 1e6, 1'000'000'000'000ul, 0.0, cancel), VXInterruptException);
  canceller.join();
}

}  // namespace
}  // namespace oxmira
