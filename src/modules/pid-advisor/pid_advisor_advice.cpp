// The PID advisor's computing steps: the advice (gains fitted to the loop model), the tuning on the
// running instrument and the response of the loop.

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>

#include <boost/algorithm/string/predicate.hpp>

#include "errors/exception.h"
#include "logging/log_record.h"
#include "modules/common/demodulator_filter.h"
#include "modules/common/state_space.h"
#include "modules/common/transfer_fn.h"
#include "modules/pid-advisor/pid_advisor.h"
#include "modules/pid-advisor/pid_cost.h"
#include "modules/pid-advisor/pid_model.h"
#include "modules/pid-advisor/simplex.h"
#include "session/client_session.h"
#include "utils/numbers.h"
#include "utils/path/node_path.h"

namespace oxmira {

namespace {

using logging::Severity;
using logging::detail::LogRecord;

constexpr double kInf = std::numeric_limits<double>::infinity();
// 1e8 times the double epsilon.
constexpr double kTolerance = 2.220446049250313e-08;

// What a computing step logs for an exception it ends with.
void logCalculationFailure(const char* interrupted, const char* incomplete, bool withText) {
  try {
    throw;
  } catch (const VXInterruptException&) {
    LogRecord(Severity::debug) << interrupted;
  } catch (const std::exception& e) {
    if (withText) {
      LogRecord(Severity::warning) << incomplete << " - no result produced. " << e.what();
    } else {
      LogRecord(Severity::warning) << incomplete << " - tuning aborted";
    }
  } catch (...) {
    LogRecord(Severity::warning) << incomplete << (withText ? " - no result produced" : " - tuning aborted");
  }
}

}  // namespace

bool PidAdvisor::advise() {
  try {
    LogRecord(Severity::status) << "PID Advisor advise ...";
    const detail::DeviceParams& device = getDeviceParams();
    if (params_.autoBw != 0 && params_.input <= 3) {
      const DemodulatorFilter filter(static_cast<uint64_t>(params_.demodOrder));
      const double widest = filter.tc2bw3dB(params_.minTimeConstant);
      const double bw = floatEqual(params_.targetBw, kInf) ? widest : std::min(5 * params_.targetBw, widest);
      params_.demodTimeConstant = filter.bw3dB2tc(bw);
      demodTimeConstantParam_->set(params_.demodTimeConstant);
    }
    {
      std::lock_guard lock(moduleMutex());
      if (boost::algorithm::iequals(device.deviceType, "NX4MAK")) {
        rateParam_->set(device.maxPidRate);
      } else {
        // The slowest of maxPidRate / 2^k (k 0 to 7) still at least 10000 times the target.
        double k = std::floor(std::log2(device.maxPidRate / (10000 * params_.targetBw)));
        k = std::isnan(k) ? 0.0 : std::clamp(k, 0.0, 7.0);
        rateParam_->set(device.maxPidRate / std::exp2(k));
      }
      params_.rate = rateParam_->getDouble();
    }
    detail::Optimizer optimizer(device, params_, requestPendingFlag(), true);
    const int64_t mode = params_.mode;
    if (params_.guessRestart || ((mode & 1) != 0 && floatEqual(params_.p, 0.0)) ||
        ((mode & 2) != 0 && floatEqual(params_.i, 0.0)) || ((mode & 4) != 0 && floatEqual(params_.d, 0.0))) {
      optimizer.guessInitVector();
      params_.guessRestart = false;
    }
    const std::vector<double> x0 = optimizer.getInitVector();
    const SimplexCost cost = [&optimizer](const std::vector<double>& x) { return optimizer(x); };
    const SimplexProgress progress = [this](const double& v) { progressParam_->set(0.05 + 0.9 * v); };
    const std::vector<double> best = simplex(cost, x0, kTolerance, {}, iterationLimit_, progress);
    const bool pll = pllMode();
    {
      std::lock_guard lock(moduleMutex());
      size_t k = 0;
      for (const int64_t bit : detail::kMaskBits) {
        if ((mode & bit) == 0) continue;
        double v = best.at(k++);
        switch (bit) {
          case 1:
            if (pll) nx4P(v);
            pParam_->set(v);
            params_.p = v;
            break;
          case 2:
            if (pll) nx4I(v);
            iParam_->set(v);
            params_.i = v;
            break;
          case 4:
            if (pll) nx4D(v);
            dParam_->set(v);
            params_.d = v;
            break;
          default:
            if (!floatEqual(v, 0.0)) v = clampDLimit(v, device.maxPidRate);
            dLimitParam_->set(v);
            params_.dLimitTimeConstant = v;
            break;
        }
      }
    }
    progressParam_->set(1.0);
    return true;
  } catch (...) {
    logCalculationFailure("PID Advisor: calculation interrupted", "PID Advisor: calculation was incomplete", true);
    return false;
  }
}

bool PidAdvisor::tune() {
  std::vector<double> start;
  std::unique_ptr<detail::Tuner> tuner;
  try {
    LogRecord(Severity::status) << "PID tuning ...";
    tuner = std::make_unique<detail::Tuner>(client(), deviceParam_->getString(),
                                            static_cast<uint64_t>(indexParam_->getInt()), getDeviceParams(), params_,
                                            requestPendingFlag(), tunerStreamRate_);
    start = tuner->getInitVector();
    const SimplexCost cost = [&tuner](const std::vector<double>& x) { return (*tuner)(x); };
    const std::vector<double> best = simplex(cost, start, kTolerance, {}, iterationLimit_, nullptr);
    // The device keeps the best gains found, not the last trial, and the parameters show them.
    writeTunedGains(best);
    return true;
  } catch (...) {
    logCalculationFailure("PID Advisor: tuning interrupted", "PID Advisor: calculation was incomplete", false);
    if (tuner && !start.empty()) {
      try {
        writeTunedGains(start);
      } catch (const Exception&) {
        LogRecord(Severity::warning) << "Could not access device in PID advisor.";
      }
    }
    return false;
  }
}

void PidAdvisor::writeTunedGains(const std::vector<double>& gains) {
  static constexpr const char* kPaths[] = {"/$device$/pids/$index$/p", "/$device$/pids/$index$/i",
                                           "/$device$/pids/$index$/d", "/$device$/pids/$index$/dlimittimeconstant"};
  const std::shared_ptr<ModuleParamDouble> params[] = {pParam_, iParam_, dParam_, dLimitParam_};
  const std::string index = std::to_string(indexParam_->getInt());
  ClientSession& session = client();
  size_t k = 0;
  for (size_t b = 0; b < 4; ++b) {
    if ((params_.tunerMode & detail::kMaskBits[b]) == 0) continue;
    const double v = gains.at(k++);
    session.setDouble(NodePath(expand(kPaths[b], index)), v);
    params[b]->set(v);
  }
}

bool PidAdvisor::response() {
  try {
    const detail::DeviceParams& device = getDeviceParams();
    const detail::PidModel model(device, params_);
    const TransferFn loop = model.openPathTf(true);
    const TransferFn back = model.feedbackPathTf(true);
    detail::requireFiniteTf(loop);
    const TransferFn loopPade = pade(loop);
    const TransferFn closed = feedback(loopPade, pade(back));
    closedLoopBandwidth_ = bandwidth(closed, true);

    const Margins margins = margin(loopPade);
    if (margins.phaseMargin.empty()) {
      phaseMargin_ = 0;
      phaseMarginFrequency_ = 0;
      stable_ = false;
    } else {
      phaseMarginTarget_ = params_.dutSource == 4 ? 45 : 60;
      phaseMargin_ = margins.phaseMargin.back();
      phaseMarginFrequency_ = margins.pmFrequency.back();
      stable_ = (floatEqual(phaseMargin_, kInf) || phaseMargin_ >= phaseMarginTarget_) && margins.stable;
    }

    const TransferFn a = model.openPathTf(false);
    const TransferFn b = model.feedbackPathTf(false);
    const double delay = a.props().delay + b.props().delay;
    const double d = 100 * delay;
    const TransferFn closedDisplay = floatEqual(d, 0.0) || model.timeConstantSum() > d || 1 / d > params_.targetBw
                                         ? feedback(a, b)
                                         : feedback(pade(a), pade(b));
    const TransferFn displayed = params_.tfClosedLoop != 0 ? closedDisplay : pade(a);
    detail::requireFiniteTf(displayed);
    targetFail_ = !floatEqual(params_.targetBw, kInf) && params_.targetBw > closedLoopBandwidth_;
    updateGrids(delay, model.timeConstantSum());
    frequencyResponse_ = freqresp(displayed, frequencyGrid_, true);
    Mp mp = bode(displayed, frequencyGrid_, true);
    bodeMagnitude_ = std::move(mp.magnitude);
    bodePhase_ = std::move(mp.phase);
    stepResponse_ = integrateStateSpace(StateSpace(displayed), timeGrid_.front(), timeGrid_.back(), timeGrid_.size(),
                                        0.0, requestPendingFlag());
    return true;
  } catch (...) {
    logCalculationFailure("PID Advisor: calculation interrupted", "PID Advisor: calculation was incomplete", true);
    return false;
  }
}

}  // namespace oxmira
