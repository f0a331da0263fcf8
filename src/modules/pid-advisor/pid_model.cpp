#include "modules/pid-advisor/pid_model.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include <boost/algorithm/string/predicate.hpp>
#include <fmt/format.h>

#include "errors/exception.h"

namespace oxmira::detail {

bool isPllType(const std::string& type) {
  return boost::algorithm::iequals(type, "pll");
}

void requireFiniteTf(const TransferFn& g) {
  const auto finite = [](const std::vector<double>& v) {
    return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
  };
  if (!finite(g.numerator()) || !finite(g.denumerator()) || !std::isfinite(g.props().delay)) {
    throw Exception("The loop model has coefficients that are not finite.");
  }
}

namespace {

constexpr double kTwoPi = 6.283185307179586;
// The damping of the second-order paths of the auxiliary inputs and outputs.
constexpr double kAuxDamping = 0.706;

TransferFn block(std::vector<double> num, std::vector<double> den, double delay, const char* name) {
  return TransferFn(std::move(num), std::move(den), TfProperties(0.0, delay, "", "", name));
}

TransferFn constant(double gain, double delay, const char* name) {
  return block({gain}, {1.0}, delay, name);
}

TransferFn secondOrderLowPass(double omega, double damping, double gain, double delay, const char* name) {
  return block({gain * omega * omega}, {1.0, 2.0 * damping * omega, omega * omega}, delay, name);
}

}  // namespace

PidModel::PidModel(const DeviceParams& device, const PidAdvisorParams& params) : device_(device), params_(params) {
  using In = PidInputSignalType_enum;
  using Out = PidOutputSignalType_enum;
  dominantTimeConstant_ = 1.0 / (kTwoPi * device_.systemBandwidth);
  systems_.reserve(kBlocks);

  const In input = getInputSignalType(params_.input);
  if (input == In::AuxIn) {
    const double omega = kTwoPi * device_.auxInBandwidth;
    systems_.push_back(secondOrderLowPass(omega, kAuxDamping, 1.0, device_.auxInDelay, "Input"));
    timeConstantSum_ += 1.0 / omega;
  } else {
    systems_.push_back(
        constant(1.0, input == In::Direct ? device_.directInputDelay : device_.inputDelay, "Input"));
  }

  if (input == In::AuxIn || input == In::Direct) {
    systems_.push_back(constant(1.0, 0.0, "Demodulator"));
  } else {
    const auto order = static_cast<unsigned long>(std::max<int64_t>(params_.demodOrder, 0));
    const double a = params_.input == 3 ? 1.0 : std::pow(2.0, -0.5 / static_cast<double>(order));
    TransferFn filter({a}, {params_.demodTimeConstant, 1.0}, TfProperties());
    filter.pow(order);
    TfProperties props = filter.props();
    props.name = "Demodulator";
    props.delay = device_.demodDelay;
    filter.setProps(props);
    systems_.push_back(std::move(filter));
    timeConstantSum_ += params_.demodTimeConstant;
    dominantCandidate(params_.demodTimeConstant, order);
  }

  const double t = std::max(1.0 / (kTwoPi * device_.maxDLimitBandwidth), params_.dLimitTimeConstant);
  systems_.push_back(block({t * params_.p + params_.d, params_.i * t + params_.p, params_.i}, {t, 1.0, 0.0},
                           0.5 / params_.rate, "PID"));

  const Out output = getOutputSignalType(params_.output);
  const auto harmonic = static_cast<double>(params_.demodHarmonic);
  switch (output) {
    case Out::SigOutAmplitude:
    case Out::SigOutOffset:
      systems_.push_back(constant(1.0, device_.outputDelay, "Output"));
      break;
    case Out::OscFrequency:
      systems_.push_back(constant(harmonic, device_.outputDelay + device_.oscDelay, "Output"));
      break;
    case Out::DemodPhase: {
      const double sign = params_.input == 3 && params_.sameChannel ? -1.0 : 1.0;
      systems_.push_back(constant(sign * harmonic, device_.outputDelay + device_.oscDelay, "Output"));
      break;
    }
    case Out::AuxOutOffset:
      systems_.push_back(
          secondOrderLowPass(kTwoPi * device_.auxOutBandwidth, kAuxDamping, 1.0, device_.auxOutDelay, "Output"));
      break;
    default:
      systems_.push_back(constant(1.0, 0.0, "Output"));
      break;
  }

  const double gain = params_.dutGain;
  const double delay = params_.dutDelay;
  const double sigma = device_.phaseInverted ? -1.0 : 1.0;
  switch (params_.dutSource) {
    case 0:
      systems_.push_back(constant(gain, delay, "DUT"));
      break;
    case 1: {
      const double tau = 1.0 / (kTwoPi * params_.dutBw);
      systems_.push_back(block({gain}, {tau, 1.0}, delay, "DUT"));
      timeConstantSum_ += tau;
      dominantCandidate(tau, 1);
      break;
    }
    case 2: {
      const double omega = kTwoPi * params_.dutBw;
      systems_.push_back(secondOrderLowPass(omega, params_.dutDamping, gain, delay, "DUT"));
      timeConstantSum_ += 1.0 / omega;
      dominantCandidate(1.0 / omega, 2);
      break;
    }
    case 3: {
      const double tau = 2.0 * params_.dutQ / (kTwoPi * params_.dutFcenter);
      systems_.push_back(
          block({sigma * 360.0 * params_.dutQ / (std::numbers::pi * params_.dutFcenter)}, {tau, 1.0}, delay, "DUT"));
      timeConstantSum_ += tau;
      dominantCandidate(tau, 1);
      break;
    }
    case 4:
      systems_.push_back(block({sigma * 360.0}, {1.0, 0.0}, delay, "DUT"));
      ++integratorOrder_;
      break;
    case 5: {
      const double tau = 1.0 / (kTwoPi * params_.dutBw);
      systems_.push_back(block({360.0 * gain}, {tau, 1.0, 0.0}, delay, "DUT"));
      ++integratorOrder_;
      break;
    }
    case 6: {
      if (!(params_.dutFcenter > 0)) {
        params_.dutFcenter = 1e-06;
      }
      const double tau = 2.0 * params_.dutQ / (kTwoPi * params_.dutFcenter);
      systems_.push_back(block({gain}, {tau, 1.0}, delay, "DUT"));
      timeConstantSum_ += tau;
      dominantCandidate(tau, 1);
      break;
    }
    default:
      systems_.push_back(constant(1.0, delay, "DUT"));
      break;
  }
}

void PidModel::dominantCandidate(double tau, uint64_t order) {
  if (tau > dominantTimeConstant_) {
    dominantTimeConstant_ = tau;
    dominantOrder_ = order;
    integratorOrder_ = 0;
  }
}

const TransferFn& PidModel::getSystemByIdx(size_t index) const {
  if (index >= kBlocks) {
    throw Exception("Unknown system index in PID model.");
  }
  return systems_[index];
}

std::vector<size_t> PidModel::getForwardRange(size_t first, size_t last) {
  std::vector<size_t> range;
  const size_t end = last > first ? last : last + kBlocks;
  for (size_t i = first + 1; i <= end; ++i) {
    range.push_back(i % kBlocks);
  }
  return range;
}

std::vector<size_t> PidModel::getFeedbackRange(size_t first, size_t last) {
  std::vector<size_t> range;
  const size_t begin = (last > first ? last : last + kBlocks) + 1;
  for (size_t i = begin; i <= first + kBlocks; ++i) {
    range.push_back(i % kBlocks);
  }
  return range;
}

PidInputSignalType_enum PidModel::getInputSignalType(int64_t selector) const {
  const auto found = device_.inputSignalTypes.find(selector);
  if (found == device_.inputSignalTypes.end()) {
    throw Exception(fmt::format("Invalid or not yet supported pid input signal index {} for device type {}.",
                                selector, device_.deviceType));
  }
  return found->second;
}

PidOutputSignalType_enum PidModel::getOutputSignalType(int64_t selector) const {
  const auto found = device_.outputSignalTypes.find(selector);
  if (found == device_.outputSignalTypes.end()) {
    throw Exception(fmt::format("Invalid or not yet supported pid output signal index {} for device type {}.",
                                selector, device_.deviceType));
  }
  return found->second;
}

TransferFn PidModel::series(const std::vector<size_t>& blocks) const {
  TransferFn path({1.0}, {1.0}, TfProperties());
  for (const size_t index : blocks) {
    path = mult(path, getSystemByIdx(index));
  }
  return path;
}

namespace {
// A block number of the advisor parameters; values outside the ring are refused by the lookup.
size_t blockNumber(int64_t value) {
  return value < 0 ? PidModel::kBlocks : static_cast<size_t>(value);
}
}  // namespace

TransferFn PidModel::openPathTf(bool wholeLoop) const {
  return wholeLoop ? series(getForwardRange(1, 1))
                   : series(getForwardRange(blockNumber(params_.tfInput), blockNumber(params_.tfOutput)));
}

TransferFn PidModel::feedbackPathTf(bool wholeLoop) const {
  return wholeLoop ? series(getFeedbackRange(1, 1))
                   : series(getFeedbackRange(blockNumber(params_.tfInput), blockNumber(params_.tfOutput)));
}

}  // namespace oxmira::detail
