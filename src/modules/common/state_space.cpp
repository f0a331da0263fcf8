#include "modules/common/state_space.h"

#include <boost/numeric/odeint/stepper/rosenbrock4.hpp>
#include <boost/numeric/ublas/lu.hpp>
#include <boost/numeric/ublas/matrix.hpp>
#include <boost/numeric/ublas/matrix_proxy.hpp>
#include <boost/numeric/ublas/vector.hpp>

#include <algorithm>
#include <stdexcept>

#include "errors/exception.h"
#include "logging/log_record.h"
#include "modules/common/transfer_fn.h"

namespace oxmira {

namespace {

namespace ublas = boost::numeric::ublas;
using SsMatrix = ublas::matrix<double>;
using SsVector = ublas::vector<double>;
using SsRange = ublas::range;

// 2^-52: a requested time closer than this to the current one is recorded without a step.
constexpr double kSsTimeTolerance = 2.220446049250313e-16;
constexpr size_t kSsReserveLimit = size_t{1} << 16;

SsMatrix toUblas(const StateMatrix& m) {
  SsMatrix result(m.rows(), m.cols());
  for (size_t r = 0; r < m.rows(); ++r) {
    for (size_t c = 0; c < m.cols(); ++c) {
      result(r, c) = m(r, c);
    }
  }
  return result;
}

template <class M>
StateMatrix fromUblas(const M& m) {
  StateMatrix result(m.size1(), m.size2());
  for (size_t r = 0; r < m.size1(); ++r) {
    for (size_t c = 0; c < m.size2(); ++c) {
      result(r, c) = m(r, c);
    }
  }
  return result;
}

// The sizes of a system: n states, m inputs (columns of D), p outputs (rows of D). Without
// states, B and C carry nothing and may have any width and height (the default system has 0 x 0).
struct StateSpaceShape {
  size_t n;
  size_t m;
  size_t p;
};

StateSpaceShape checkedShape(const StateSpace& ss) {
  const StateSpaceShape shape{ss.A.rows(), ss.D.cols(), ss.D.rows()};
  const bool consistent = ss.A.cols() == shape.n && shape.m >= 1 && shape.p >= 1 && ss.B.rows() == shape.n &&
                          ss.C.cols() == shape.n &&
                          (shape.n == 0 || (ss.B.cols() == shape.m && ss.C.rows() == shape.p));
  if (!consistent) {
    OXMIRA_THROW(Exception("State space matrices have inconsistent sizes."));
  }
  return shape;
}

// A single-input single-output system as n x n, n x 1, 1 x n and 1 x 1 matrices.
struct SisoMatrices {
  size_t n;
  SsMatrix a;
  SsMatrix b;
  SsMatrix c;
  SsMatrix d;
};

SisoMatrices sisoOf(const StateSpace& ss) {
  const StateSpaceShape shape = checkedShape(ss);
  if (shape.m != 1 || shape.p != 1) {
    OXMIRA_THROW(Exception("State space connections need single-input single-output systems."));
  }
  SisoMatrices siso{shape.n, toUblas(ss.A), SsMatrix(shape.n, 1), SsMatrix(1, shape.n), toUblas(ss.D)};
  for (size_t i = 0; i < shape.n; ++i) {
    siso.b(i, 0) = ss.B(i, 0);
    siso.c(0, i) = ss.C(0, i);
  }
  return siso;
}

// The block-diagonal matrix [[m1, 0], [0, m2]].
SsMatrix appendStateMatrices(const SsMatrix& m1, const SsMatrix& m2) {
  SsMatrix result = ublas::zero_matrix<double>(m1.size1() + m2.size1(), m1.size2() + m2.size2());
  ublas::subrange(result, 0, m1.size1(), 0, m1.size2()) = m1;
  ublas::subrange(result, m1.size1(), result.size1(), m1.size2(), result.size2()) = m2;
  return result;
}

// The integrated system: w = [x; z], w' = J w + [B; D] for a unit step, J = [[A, 0], [C, -I]].
struct AugmentedSystem {
  SsMatrix jacobian;
  SsVector forcing;
  // Output y = C x + D for the unit step.
  SsVector outputRow;
  double directTerm;
  size_t states;
};

AugmentedSystem stateSpaceJacobian(const StateSpace& ss) {
  const StateSpaceShape shape = checkedShape(ss);
  const size_t size = shape.n + shape.p;
  AugmentedSystem system{ublas::zero_matrix<double>(size, size), SsVector(size, 0.0), SsVector(shape.n, 0.0),
                         ss.D(0, 0), shape.n};
  for (size_t r = 0; r < shape.n; ++r) {
    for (size_t c = 0; c < shape.n; ++c) {
      system.jacobian(r, c) = ss.A(r, c);
    }
    system.forcing(r) = ss.B(r, 0);
    system.outputRow(r) = ss.C(0, r);
  }
  for (size_t r = 0; r < shape.p; ++r) {
    for (size_t c = 0; c < shape.n; ++c) {
      system.jacobian(shape.n + r, c) = ss.C(r, c);
    }
    system.jacobian(shape.n + r, shape.n + r) = -1.0;
    system.forcing(shape.n + r) = ss.D(r, 0);
  }
  return system;
}

// The right-hand side; checks the cancel flag at every evaluation, several times per step.
struct StateSpaceSys {
  const AugmentedSystem* system;
  const std::atomic<bool>* cancel;

  void operator()(const SsVector& w, SsVector& dwdt, double /*t*/) const {
    if (cancel->load()) {
      OXMIRA_THROW(VXInterruptException());
    }
    dwdt = ublas::prod(system->jacobian, w) + system->forcing;
  }
};

struct StateSpaceSysJacobian {
  const AugmentedSystem* system;

  void operator()(const SsVector& /*w*/, SsMatrix& jacobian, double /*t*/, SsVector& dfdt) const {
    jacobian = system->jacobian;
    dfdt = ublas::zero_vector<double>(system->jacobian.size1());
  }
};

// The step response's output for the augmented state w. The input is the unit step, so the direct
// term adds D itself (not D times the auxiliary state z, which only follows C x).
double calculateIntegrationResult(const AugmentedSystem& system, const SsVector& w) {
  double y = system.directTerm;
  for (size_t i = 0; i < system.states; ++i) {
    y += system.outputRow(i) * w(i);
  }
  return y;
}

// Integrates with the Rosenbrock stepper's plain step (no error control) and records outputs.
class StateSpaceIntegrator {
 public:
  StateSpaceIntegrator(const StateSpace& ss, double initial, const std::atomic<bool>& cancel)
      : system_(stateSpaceJacobian(ss)),
        w_(system_.jacobian.size1(), initial),
        functions_(StateSpaceSys{&system_, &cancel}, StateSpaceSysJacobian{&system_}) {}

  void step(double t, double dt) {
    if (dt != 0.0) {
      stepper_.do_step(functions_, w_, t, dt);
    }
  }
  void record(double t) { result_.emplace_back(t, calculateIntegrationResult(system_, w_)); }
  // Room for the expected samples, bounded: a huge count only grows as far as it gets before a cancel.
  void reserve(size_t n) { result_.reserve(std::min<size_t>(n, kSsReserveLimit)); }
  IntegrationResult take() { return std::move(result_); }

 private:
  AugmentedSystem system_;
  SsVector w_;
  std::pair<StateSpaceSys, StateSpaceSysJacobian> functions_;
  boost::numeric::odeint::rosenbrock4<double> stepper_;
  IntegrationResult result_;
};

bool tooFewTimePoints(size_t count) {
  if (count > 1) {
    return false;
  }
  logging::detail::LogRecord(logging::Severity::warning) << "At least two time points needed to integrate state space.";
  return true;
}

}  // namespace

StateSpaceProperties::StateSpaceProperties(bool flag, const DenseMatrix<std::string>& labels, double sampleTime,
                                           double inputSideValue, double outputSideValue, std::string text1,
                                           std::string text2, std::string text3)
    : flag(flag),
      labels(labels),
      sampleTime(sampleTime),
      inputSideValue(inputSideValue),
      outputSideValue(outputSideValue),
      text1(std::move(text1)),
      text2(std::move(text2)),
      text3(std::move(text3)) {}

StateSpace::StateSpace() : D(1, 1, 1.0) {}

StateSpace::StateSpace(const TransferFn& tf) {
  const std::vector<double>& num = tf.numerator();
  const std::vector<double>& den = tf.denumerator();
  if (den.empty()) {
    throw std::length_error("The all-zero transfer function has no state space form.");
  }
  const size_t n = den.size() - 1;
  std::vector<double> b(n + 1);
  for (size_t k = 0; k <= n; ++k) {
    b[k] = num[k] / den[0];
  }
  D = StateMatrix(1, 1, b[0]);
  if (n == 0) {
    A = StateMatrix(0, 0);
    B = StateMatrix(0, 1);
    C = StateMatrix(1, 0);
    return;
  }
  A = StateMatrix(n, n, 0.0);
  B = StateMatrix(n, 1, 0.0);
  C = StateMatrix(1, n, 0.0);
  for (size_t i = 0; i < n; ++i) {
    const double a = den[i + 1] / den[0];
    A(0, i) = -a;
    C(0, i) = b[i + 1] - a * b[0];
  }
  for (size_t i = 1; i < n; ++i) {
    A(i, i - 1) = 1.0;
  }
  B(0, 0) = 1.0;
  props.labels = DenseMatrix<std::string>(1, 1);
  props.deadTime = tf.props().delay;
  props.sampleTime = tf.props().sampleTime;
}

StateSpace mult(const StateSpace& sys1, const StateSpace& sys2) {
  const SisoMatrices s1 = sisoOf(sys1);
  const SisoMatrices s2 = sisoOf(sys2);
  const size_t n = s1.n + s2.n;
  SsMatrix a = ublas::zero_matrix<double>(n, n);
  ublas::subrange(a, 0, s2.n, 0, s2.n) = s2.a;
  ublas::subrange(a, 0, s2.n, s2.n, n) = ublas::prod(s2.b, s1.c);
  ublas::subrange(a, s2.n, n, s2.n, n) = s1.a;
  SsMatrix b(n, 1);
  ublas::subrange(b, 0, s2.n, 0, 1) = ublas::prod(s2.b, s1.d);
  ublas::subrange(b, s2.n, n, 0, 1) = s1.b;
  SsMatrix c(1, n);
  ublas::subrange(c, 0, 1, 0, s2.n) = s2.c;
  ublas::subrange(c, 0, 1, s2.n, n) = ublas::prod(s2.d, s1.c);

  StateSpace result;
  result.A = fromUblas(a);
  result.B = fromUblas(b);
  result.C = fromUblas(c);
  result.D = fromUblas(SsMatrix(ublas::prod(s2.d, s1.d)));
  StateSpaceProperties props;
  props.sampleTime = sys1.props.sampleTime;
  props.inputSideValue = sys1.props.inputSideValue;
  props.outputSideValue = sys2.props.outputSideValue;
  result.setProps(std::move(props));
  return result;
}

StateSpace feedback(const StateSpace& sys1, const StateSpace& sys2) {
  const SisoMatrices s1 = sisoOf(sys1);
  const SisoMatrices s2 = sisoOf(sys2);
  const size_t n = s1.n + s2.n;
  // M = [[A, B], [C, D]] of the two systems side by side; inputs (u1, u2), outputs (y1, y2).
  SsMatrix m(n + 2, n + 2);
  ublas::subrange(m, 0, n, 0, n) = appendStateMatrices(s1.a, s2.a);
  ublas::subrange(m, 0, n, n, n + 2) = appendStateMatrices(s1.b, s2.b);
  ublas::subrange(m, n, n + 2, 0, n) = appendStateMatrices(s1.c, s2.c);
  ublas::subrange(m, n, n + 2, n, n + 2) = appendStateMatrices(s1.d, s2.d);
  // The loop u1 = r - y2, u2 = y1: R holds the outputs with y2 negated, T the input columns in
  // the order (u2, u1).
  SsMatrix r = ublas::subrange(m, n, n + 2, 0, n + 2);
  ublas::row(r, 1) *= -1.0;
  SsMatrix t(n + 2, 2);
  ublas::column(t, 0) = ublas::column(m, n + 1);
  ublas::column(t, 1) = ublas::column(m, n);
  SsMatrix e = ublas::identity_matrix<double>(2);
  e(0, 0) -= r(0, n + 1);
  e(0, 1) -= r(0, n);
  e(1, 0) -= r(1, n + 1);
  e(1, 1) -= r(1, n);
  ublas::permutation_matrix<size_t> pivots(2);
  if (ublas::lu_factorize(e, pivots) != 0) {
    OXMIRA_THROW(
        Exception("Matrix is not invertible. Therefore cannot compute aggregate state space for feedback connection."));
  }
  SsMatrix eInverse = ublas::identity_matrix<double>(2);
  ublas::lu_substitute(e, pivots, eInverse);
  const SsMatrix eInverseR = ublas::prod(eInverse, r);
  const SsMatrix closed = m + ublas::prod(t, eInverseR);

  StateSpace result;
  result.A = fromUblas(ublas::subrange(closed, 0, n, 0, n));
  result.B = fromUblas(ublas::subrange(closed, 0, n, n, n + 1));
  result.C = fromUblas(ublas::subrange(closed, n, n + 1, 0, n));
  result.D = StateMatrix(1, 1, closed(n, n));
  return result;
}

IntegrationResult integrateStateSpace(const StateSpace& ss, double t0, double t1, unsigned long n, double initial,
                                      const std::atomic<bool>& cancel) {
  if (tooFewTimePoints(n)) {
    return {};
  }
  StateSpaceIntegrator integrator(ss, initial, cancel);
  integrator.reserve(n);
  const double dt = (t1 - t0) / static_cast<double>(n - 1);
  for (unsigned long i = 0; i + 1 < n; ++i) {
    const double t = t0 + static_cast<double>(i) * dt;
    integrator.record(t);
    integrator.step(t, dt);
  }
  integrator.record(t0 + static_cast<double>(n - 1) * dt);
  return integrator.take();
}

IntegrationResult integrateStateSpace(const StateSpace& ss, const std::vector<double>& times, double initial,
                                      const std::atomic<bool>& cancel) {
  if (tooFewTimePoints(times.size())) {
    return {};
  }
  StateSpaceIntegrator integrator(ss, initial, cancel);
  integrator.reserve(times.size());
  const double dt = (times.back() - times.front()) / static_cast<double>(times.size() - 1);
  const bool forward = dt > 0.0;
  double t = times.front();
  integrator.record(t);
  for (size_t k = 1; k < times.size(); ++k) {
    const double target = times[k];
    while ((forward ? target - t : t - target) > kSsTimeTolerance) {
      double step = forward ? std::min(dt, target - t) : std::max(dt, target - t);
      // A nominal step too small to move the clock (or none at all) goes straight to the target.
      if (t + step == t) {
        step = target - t;
      }
      integrator.step(t, step);
      const double next = t + step;
      if (next == t) {
        break;
      }
      t = next;
    }
    integrator.record(target);
  }
  return integrator.take();
}

}  // namespace oxmira
