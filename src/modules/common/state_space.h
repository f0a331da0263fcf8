#pragma once
// The time-domain side of the control library: the state-space form of a transfer function, the
// series and feedback connection of two single-input single-output systems, and the response to a
// unit step, integrated on a time grid with a fourth-order Rosenbrock method:
//
//   StateSpace plant(TransferFn({1}, {1, 2}, {}));
//   std::atomic<bool> cancel{false};
//   auto samples = integrateStateSpace(plant, 0.0, 5.0, 501, 0.0, cancel);   // (t, y) pairs
//
// `cancel` may be set from any other thread: the integration then throws VXInterruptException.
// The matrices are dense and row-major; the linear algebra and the integrator stay in the
// implementation file.

#include <atomic>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace oxmira {

class TransferFn;

// A dense row-major matrix of values.
template <class T>
class DenseMatrix {
 public:
  DenseMatrix() = default;
  DenseMatrix(size_t rows, size_t cols, const T& value = T{}) : rows_(rows), cols_(cols), data_(rows * cols, value) {}

  size_t rows() const noexcept { return rows_; }
  size_t cols() const noexcept { return cols_; }
  T& operator()(size_t row, size_t col) noexcept { return data_[row * cols_ + col]; }
  const T& operator()(size_t row, size_t col) const noexcept { return data_[row * cols_ + col]; }
  // The elements row after row.
  const std::vector<T>& data() const noexcept { return data_; }

  bool operator==(const DenseMatrix&) const = default;

 private:
  size_t rows_ = 0;
  size_t cols_ = 0;
  std::vector<T> data_;
};

using StateMatrix = DenseMatrix<double>;

// Carried along with a system; no operation here applies the dead time or the sample time.
struct StateSpaceProperties {
  StateSpaceProperties() = default;
  // deadTime starts at 0.
  StateSpaceProperties(bool flag, const DenseMatrix<std::string>& labels, double sampleTime, double inputSideValue,
                       double outputSideValue, std::string text1, std::string text2, std::string text3);

  bool flag = false;
  DenseMatrix<std::string> labels;
  // Taken over from a transfer function's delay.
  double deadTime = 0.0;
  // Taken over from a transfer function (0 = continuous).
  double sampleTime = 0.0;
  // A series connection takes it from the input-side system.
  double inputSideValue = 0.0;
  // A series connection takes it from the output-side system.
  double outputSideValue = 0.0;
  std::string text1;
  std::string text2;
  std::string text3;
};

// x' = A x + B u, y = C x + D u.
class StateSpace {
 public:
  // No states and the unit gain: D = [1].
  StateSpace();
  // The controllable canonical form of tf. The all-zero function (no denominator) is refused with
  // std::length_error.
  explicit StateSpace(const TransferFn& tf);

  void setProps(StateSpaceProperties properties) noexcept { props = std::move(properties); }

  // n x n
  StateMatrix A;
  // n x m
  StateMatrix B;
  // p x n
  StateMatrix C;
  // p x m
  StateMatrix D;
  StateSpaceProperties props;
};

// Series connection: sys1's output drives sys2's input; state [x2; x1]. Single-input
// single-output systems only (Exception otherwise).
StateSpace mult(const StateSpace& sys1, const StateSpace& sys2);
// sys1 in the forward path, sys2 in the negative feedback path; state [x1; x2]. Exception "Matrix is
// not invertible. Therefore cannot compute aggregate state space for feedback connection." for a
// singular algebraic loop (1 + D1 D2 = 0).
StateSpace feedback(const StateSpace& sys1, const StateSpace& sys2);

// (time, output) pairs of the unit-step response.
using IntegrationResult = std::vector<std::pair<double, double>>;

// n samples on the grid t0 ... t1, every state starting at `initial`. Fewer than two points: a
// warning and an empty result.
IntegrationResult integrateStateSpace(const StateSpace& ss, double t0, double t1, unsigned long n, double initial,
                                      const std::atomic<bool>& cancel);
// The same at the given times, with steps of at most the mean spacing.
IntegrationResult integrateStateSpace(const StateSpace& ss, const std::vector<double>& times, double initial,
                                      const std::atomic<bool>& cancel);

}  // namespace oxmira
