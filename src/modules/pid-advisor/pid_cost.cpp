#include "modules/pid-advisor/pid_cost.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <sstream>

#include <boost/algorithm/string/case_conv.hpp>

#include "api/common/event_view.h"
#include "errors/exception.h"
#include "logging/log_record.h"
#include "modules/common/demodulator_filter.h"
#include "modules/common/state_space.h"
#include "modules/common/transfer_fn.h"
#include "modules/pid-advisor/pid_model.h"
#include "session/client_session.h"
#include "utils/numbers.h"
#include "utils/path/node_path.h"

namespace oxmira::detail {

namespace {

using logging::Severity;
using logging::detail::LogRecord;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr auto kTunerPoll = std::chrono::milliseconds(200);

double& termOf(PidAdvisorParams& params, int64_t bit) {
  switch (bit) {
    case 1:
      return params.p;
    case 2:
      return params.i;
    case 4:
      return params.d;
    default:
      return params.dLimitTimeConstant;
  }
}

// Samples to average: time times rate, 0 for what is not a finite non-negative count.
uint64_t sampleCount(double averageTime, double rate) {
  const double n = averageTime * rate;
  if (!(n >= 0)) return 0;
  return n >= 1.8e19 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(n);
}

}  // namespace

// ---- Optimizer ---------------------------------------------------------------------------------

Optimizer::Optimizer(const DeviceParams& device, const PidAdvisorParams& params, const std::atomic<bool>& interrupt,
                     bool wholeLoop)
    : device_(device), params_(params), interrupt_(&interrupt), wholeLoop_(wholeLoop) {
  const PidModel model(device_, params_);
  const TransferFn open = model.openPathTf(wholeLoop_);
  const TransferFn back = model.feedbackPathTf(wholeLoop_);
  requireFiniteTf(open);
  requireFiniteTf(back);
  loopDelay_ = open.props().delay + back.props().delay;
  const double tauSum = model.timeConstantSum();
  const uint64_t nint = model.integratorOrder();

  uint64_t order = 1;
  double tc = tauSum;
  const double target = params_.targetBw;
  if (!floatEqual(target, kInf) && !floatEqual(target, 0.0)) {
    const uint64_t kdom = model.dominantOrder();
    const double fdom = DemodulatorFilter(kdom).tc2bw3dB(model.dominantTimeConstant());
    LogRecord(Severity::status) << "Target BW: " << target << ", dominant: " << fdom << ", order: " << kdom;
    order = 2.1 * fdom > target ? 1 : kdom;
    params_.effectiveTargetBw = target;
    if (target > 100 * fdom) {
      LogRecord(Severity::warning) << "Reducing target BW to " << 100 * fdom
                                   << " Hz because it is too far above dominant BW in the system.";
      params_.effectiveTargetBw = 100 * fdom;
    }
    order += nint;
    LogRecord(Severity::status) << "Using PID fit with dominant order " << order << ".";
    tc = DemodulatorFilter(std::min<uint64_t>(order, 8)).bw3dB2tc(1.05 * params_.effectiveTargetBw);
  }

  const int64_t source = params_.dutSource;
  const double settle = source == 1 || source == 3 || source == 6 ? std::max(tauSum / 100, tc) : std::max(tauSum, tc);
  startTime_ = 2 * loopDelay_;
  endTime_ = std::max(20 * (settle + loopDelay_) + 2 * loopDelay_, 3e-5);

  if (tc > 0 && loopDelay_ >= 0) {
    TransferFn target1({1.0}, {tc, 1.0}, TfProperties());
    target1.pow(order);
    reference_ = integrateStateSpace(StateSpace(target1), startTime_ - loopDelay_, endTime_ - loopDelay_, points_,
                                     0.0, *interrupt_);
    if (nint == 1) {
      const auto count = static_cast<double>(reference_.size());
      for (size_t j = 0; j < reference_.size(); ++j) {
        reference_[j].second *= 1 + 0.01 * (count - static_cast<double>(j)) / count;
      }
    }
  } else {
    reference_.clear();
    for (uint64_t j = 0; j < points_; ++j) {
      reference_.emplace_back(startTime_ + static_cast<double>(j) * (endTime_ - startTime_) / 251.0, 1.0);
    }
  }
}

void Optimizer::guessInitVector() {
  PidAdvisorParams plain = params_;
  plain.p = 1;
  plain.i = 0;
  plain.d = 0;
  plain.dLimitTimeConstant = 0;
  const TransferFn g = PidModel(device_, plain).openPathTf(wholeLoop_);
  requireFiniteTf(g);
  const double f = params_.effectiveTargetBw;
  const double magnitude = bode(g, {f}, true).magnitude.at(0);
  const double gain = zpk(g).gain;
  if (!floatEqual(magnitude, 0.0) && !floatEqual(f, 0.0)) {
    params_.p = gain < 0 ? -0.6 / magnitude : 0.6 / magnitude;
    if ((params_.mode & 2) != 0) params_.i = 2 * params_.p * f;
    if ((params_.mode & 4) != 0) params_.d = params_.p * 0.03125 / f;
  }
}

std::vector<double> Optimizer::getInitVector() {
  std::vector<double> x0;
  for (const int64_t bit : kMaskBits) {
    if ((params_.mode & bit) == 0) continue;
    if (bit == 8 && floatEqual(params_.dLimitTimeConstant, 0.0)) params_.dLimitTimeConstant = 1e-4;
    x0.push_back(termOf(params_, bit));
  }
  return x0;
}

double Optimizer::operator()(const std::vector<double>& values) {
  size_t k = 0;
  for (const int64_t bit : kMaskBits) {
    if ((params_.mode & bit) != 0) termOf(params_, bit) = values.at(k++);
  }
  const PidModel model(device_, params_);
  const TransferFn open = model.openPathTf(wholeLoop_);
  const TransferFn back = model.feedbackPathTf(wholeLoop_);
  requireFiniteTf(open);
  const double b = std::max(1e-8, 100 * loopDelay_);
  const TransferFn closed = model.timeConstantSum() > b && params_.effectiveTargetBw < 1 / b
                                ? feedback(open, back)
                                : feedback(pade(open), pade(back));
  const auto y = integrateStateSpace(StateSpace(closed), startTime_, endTime_, points_, 0.0, *interrupt_);
  double sum = 0;
  for (size_t j = 0; j < y.size(); ++j) {
    const double ref = j < reference_.size() ? reference_[j].second : kNaN;
    sum += std::fabs(ref - y[j].second);
  }
  return sum / static_cast<double>(y.size());
}

// ---- Tuner -------------------------------------------------------------------------------------

namespace {
constexpr const char* kErrorStream = "/$device$/pids/$pid$/stream/error";
constexpr const char* kStreamRate = "/$device$/pids/$pid$/stream/rate";
constexpr const char* kTermPaths[] = {"/$device$/pids/$pid$/p", "/$device$/pids/$pid$/i", "/$device$/pids/$pid$/d",
                                      "/$device$/pids/$pid$/dlimittimeconstant"};
constexpr const char* kTermNames[] = {" P = ", " I = ", " D = ", " D Limit TC = "};
}  // namespace

Tuner::Tuner(ClientSession& session, const std::string& device, uint64_t index, const DeviceParams& deviceParams,
             const PidAdvisorParams& params, const std::atomic<bool>& interrupt, double streamRate)
    : session_(&session),
      device_(device),
      index_(index),
      pather_("device", device),
      deviceParams_(deviceParams),
      params_(params),
      interrupt_(&interrupt) {
  pather_.arg("pid", index_);
  session_->subscribe(NodePath(path(kErrorStream)));
  session_->setDouble(NodePath(path(kStreamRate)), streamRate);
}

Tuner::~Tuner() {
  try {
    session_->unsubscribe(NodePath(path(kErrorStream)));
  } catch (const Exception&) {
    LogRecord(Severity::warning) << "Could not unsubscribe PID stream.";
  }
}

std::string Tuner::path(const char* relative) const {
  return pather_.expandPartial(relative);
}

std::vector<double> Tuner::getInitVector() const {
  std::vector<double> x0;
  for (size_t b = 0; b < 4; ++b) {
    if ((params_.tunerMode & kMaskBits[b]) != 0) x0.push_back(session_->getDouble(NodePath(path(kTermPaths[b]))));
  }
  return x0;
}

double Tuner::operator()(const std::vector<double>& values) {
  std::ostringstream text;
  size_t k = 0;
  for (size_t b = 0; b < 4; ++b) {
    if ((params_.tunerMode & kMaskBits[b]) == 0) continue;
    const double v = values.at(k++);
    session_->setDouble(NodePath(path(kTermPaths[b])), v);
    text << kTermNames[b] << v;
  }
  LogRecord(Severity::debug) << text.str();
  session_->sync();
  const uint64_t n = sampleCount(params_.tunerAverageTime, session_->getDouble(NodePath(path(kStreamRate))));
  const std::string stream = boost::algorithm::to_lower_copy(path(kErrorStream));
  uint64_t count = 0;
  double mean = 0;
  double m2 = 0;
  const auto take = [&](double x) {
    ++count;
    const double delta = x - mean;
    mean += delta / static_cast<double>(count);
    m2 += delta * (x - mean);
  };
  while (count < n) {
    if (interrupt_->load()) {
      throw VXInterruptException();
    }
    const auto event = session_->pollData(kTunerPoll);
    if (!event || event->empty() || event->getPathLower() != stream) continue;
    const VXEvent& raw = event->rawEvent();
    if (event->valueType() == VX_VALUE_TYPE_DOUBLE_DATA) {
      for (const double x : VxEventView<const double>::createView(raw)) {
        if (count == n) break;
        take(x);
      }
    } else if (event->valueType() == VX_VALUE_TYPE_DOUBLE_DATA_TS) {
      for (const auto& sample : VxEventView<const VXDoubleDataTS>::createView(raw)) {
        if (count == n) break;
        take(sample.value);
      }
    }
  }
  const double variance = m2 / static_cast<double>(count);
  return mean * mean + variance * variance;
}

}  // namespace oxmira::detail
