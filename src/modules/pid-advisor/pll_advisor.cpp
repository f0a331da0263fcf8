#include "modules/pid-advisor/pll_advisor.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "errors/exception.h"
#include "logging/log_record.h"
#include "modules/common/module_param_factory.h"
#include "modules/common/module_session.h"
#include "modules/pid-advisor/pll_control_math.h"
#include "modules/pid-advisor/pll_model.h"
#include "nodes/common/instances/core_advisor_wave.h"
#include "utils/time.h"

namespace oxmira {

namespace {

using logging::Severity;
using logging::detail::LogRecord;

// Loop units: the model counts phase in half turns and refers i and d to the base rate.
constexpr double kInvBaseRate = 7.111111111111111e-08;
double loopP(double p) {
  return -180 * p;
}
double loopI(double i) {
  return -180 * i * kInvBaseRate;
}
double loopD(double d) {
  return -180 * d * detail::kPllBaseRate;
}

// A change by more than 1e-15; a value that is not a number differs from every number and equals
// another such value, so that it is taken once and not again and again.
bool differs(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) != std::isnan(b);
  return std::abs(a - b) > 1e-15;
}

// The exponent e of the rate 14 062 500 / 2^e nearest to `rate` (in octaves), 0 ... 7; 0 for a rate
// that is not a positive finite number.
uint64_t rateExponentOf(double rate) {
  if (!(rate > 0) || !std::isfinite(rate)) return 0;
  const double e = std::floor(std::log((1.8e9 / rate) * 0.0078125) / 0.6931471805599453 + 0.5);
  if (!(e > 0)) return 0;
  return e >= 7 ? 7 : static_cast<uint64_t>(e);
}

void requireFinite(const detail::TransferFunction& tf) {
  for (const auto* list : {&tf.numerator, &tf.denominator}) {
    for (double c : *list) {
      if (!std::isfinite(c)) throw Exception("The loop model has coefficients that are not finite.");
    }
  }
}

}  // namespace

PllAdvisor::PllAdvisor(ExceptionCarrier& carrier, std::shared_ptr<ModuleSession> session,
                       const std::string& directory, const std::string& sessionDirectory)
    : BasicCoreModule("pllAdvisor", carrier, std::move(session), directory, sessionDirectory, kJoinTimeout) {
  registerParameters();
}

PllAdvisor::~PllAdvisor() = default;

void PllAdvisor::registerParameters() {
  ModuleParamFactory factory = paramFactory();
  using Ints = ParamLimits<int64_t>;
  using Reals = ParamLimits<double>;
  constexpr auto normal = ModuleParamTraits::Normal;
  constexpr auto reported = ModuleParamTraits::ReadOnly;
  // "demodbw" and "order" keep their own values: the run loop compares them with the working
  // values to notice a change.
  factory.makeParam(pParam_, "p", 1.0, Reals(), normal);
  factory.makeParam(iParam_, "i", 0.0, Reals(), normal);
  factory.makeParam(dParam_, "d", 0.0, Reals(), normal);
  factory.makeParam(targetBwParam_, "targetbw", &targetBandwidth_, Reals(), normal);
  factory.makeParam(demodBwParam_, "demodbw", 20000.0, Reals(), normal);
  factory.makeParam(centerParam_, "center", &center_, Reals(), normal);
  factory.makeParam(orderParam_, "order", int64_t{1}, Ints(), normal);
  factory.makeParam(rateParam_, "rate", 0.0, Reals(), normal);
  factory.makeParam(pllBwParam_, "pllbw", 0.0, Reals(), reported);
  factory.makeParam(pmParam_, "pm", 0.0, Reals(), reported);
  factory.makeParam(pmFreqParam_, "pmfreq", 0.0, Reals(), reported);
  factory.makeParam(calculateParam_, "calculate", int64_t{0}, Ints(), normal);
  factory.makeParam(targetFailParam_, "targetfail", int64_t{0}, Ints(), reported);
  factory.makeParam(bodeParam_, "bode", reported);
  factory.makeParam(modeParam_, "mode", &mode_, Ints(), normal);
  factory.makeParam(qParam_, "q", &q_, Reals(), normal);
  factory.makeParam(stableParam_, "stable", int64_t{0}, Ints(), reported);
}

void PllAdvisor::run() {
  handleExternalRequests();
  if (isFinished()) {
    steadySleep(std::chrono::milliseconds(10));
    return;
  }
  try {
    switch (state_) {
      case Idle:
        steadySleep(std::chrono::milliseconds(100));
        break;
      case AdviceRequested:
        advise();
        state_ = ResponsePending;
        break;
      case ResponsePending:
        response();
        state_ = ResultsReady;
        break;
      default:
        break;
    }
  } catch (const std::exception& e) {
    // A failed step ends the request; the settings that caused it stay until they change.
    LogRecord(Severity::warning) << "PLL Advisor: calculation failed: " << e.what();
    std::lock_guard lock(moduleMutex());
    if (adviceRequested_) calculateParam_->set(int64_t{0});
    adviceRequested_ = false;
    state_ = Idle;
  }
  takeRequests();
  steadySleep(std::chrono::milliseconds(5));
}

void PllAdvisor::takeRequests() {
  std::lock_guard lock(moduleMutex());
  switch (state_) {
    case Idle:
      if (calculateParam_->getInt() == 1) {
        demodBandwidth_ = demodBwParam_->getDouble();
        order_ = orderParam_->getInt();
        adviceRequested_ = true;
        state_ = AdviceRequested;
        taken_ = settingsNow();
      } else if (calculateParam_->getInt() == 0 && settingsChanged()) {
        adoptSettings();
        taken_ = settingsNow();
        LogRecord(Severity::debug) << "Detected PLL coefficient change. Will calculate frequency response.";
        state_ = ResponsePending;
      }
      break;
    case ResultsReady:
      publish();
      state_ = Idle;
      break;
    default:
      break;
  }
}

bool PllAdvisor::settingsChanged() const {
  return differs(p_, loopP(pParam_->getDouble())) || differs(i_, loopI(iParam_->getDouble())) ||
         differs(d_, loopD(dParam_->getDouble())) || differs(rate_, rateParam_->getDouble()) ||
         differs(demodBandwidth_, demodBwParam_->getDouble()) || order_ != orderParam_->getInt();
}

void PllAdvisor::adoptSettings() {
  p_ = loopP(pParam_->getDouble());
  i_ = loopI(iParam_->getDouble());
  d_ = loopD(dParam_->getDouble());
  rateExponent_ = rateExponentOf(rateParam_->getDouble());
  rate_ = detail::kPllBaseRate / static_cast<double>(uint64_t{1} << rateExponent_);
  rateParam_->set(rate_);
  demodBandwidth_ = demodBwParam_->getDouble();
  if (demodBandwidth_ > 1e6) {
    LogRecord(Severity::warning) << "Demodulator bandwidth larger than 1MHz is not supported for PLL.";
    demodBandwidth_ = 1e6;
  }
  order_ = orderParam_->getInt();
}

void PllAdvisor::response() {
  const detail::PllModel model(p_, i_, d_, static_cast<uint64_t>(order_), demodBandwidth_, rateExponent_);
  requireFinite(model.closedLoopTf);
  if (LogRecord record(Severity::debug); record.isOpen()) {
    record << fmt::format("BW = {:f} -> calc_bw = {}", demodBandwidth_,
                                              detail::gainCrossOver(model.closedLoopTf, detail::kMinus3dB));
  }
  grid_ = detail::logspace(-1, 5.301029995663981, 250);
  const auto h = detail::freqz(model.closedLoopTf, grid_);
  real_.clear();
  imag_.clear();
  for (const auto& v : h) {
    real_.push_back(v.real());
    imag_.push_back(v.imag());
  }
  detail::Chain chain = model.plantChain(static_cast<uint64_t>(order_));
  chain.emplace_back(model.controllerTf, 1);
  loopBandwidth_ = detail::gainCrossOver(chain, detail::kMinus3dB);
  const detail::Margins margins = detail::allmargin(chain);
  phaseMargin_ = margins.phaseMargins.back();
  phaseMarginFrequency_ = margins.frequencies.back();
  stable_ = margins.valid && phaseMargin_ >= stabilityThreshold_;
}

PllAdvisor::Settings PllAdvisor::settingsNow() const {
  return {pParam_->getDouble(),     iParam_->getDouble(),  dParam_->getDouble(),  rateParam_->getDouble(),
          demodBwParam_->getDouble(), orderParam_->getInt(), targetBwParam_->getDouble()};
}

void PllAdvisor::publish() {
  // A setting that a caller changed while the results were computed keeps the caller's value (and
  // is taken by the next change test); the others show the values the results belong to.
  const Settings now = settingsNow();
  const auto untouched = [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); };
  const auto publishDouble = [&](ModuleParamDouble& param, double taken, double current, double value) {
    if (untouched(taken, current)) param.set(value);
  };
  publishDouble(*targetBwParam_, taken_.targetBw, now.targetBw, targetBandwidth_);
  publishDouble(*demodBwParam_, taken_.demodBw, now.demodBw, demodBandwidth_);
  if (taken_.order == now.order) orderParam_->set(order_);
  publishDouble(*pParam_, taken_.p, now.p, p_ / -180);
  publishDouble(*iParam_, taken_.i, now.i, i_ / -1.28e-05);
  publishDouble(*dParam_, taken_.d, now.d, d_ / -2.53125e9);
  // The working gains are taken back from the published values as the change test derives them,
  // so the published settings never count as a change.
  if (untouched(taken_.p, now.p)) p_ = loopP(pParam_->getDouble());
  if (untouched(taken_.i, now.i)) i_ = loopI(iParam_->getDouble());
  if (untouched(taken_.d, now.d)) d_ = loopD(dParam_->getDouble());
  publishDouble(*rateParam_, taken_.rate, now.rate, rate_);
  pllBwParam_->set(loopBandwidth_);
  pmParam_->set(phaseMargin_);
  pmFreqParam_->set(phaseMarginFrequency_);
  stableParam_->set(int64_t{stable_ ? 1 : 0});
  // Only an advice ends a request: one made during a plain response is served next.
  if (adviceRequested_) calculateParam_->set(int64_t{0});
  adviceRequested_ = false;
  targetFailParam_->set(int64_t{targetBandwidth_ > loopBandwidth_ ? 1 : 0});
  bodeParam_->set(CoreAdvisorWave(0, 0, grid_, real_, imag_));
}

}  // namespace oxmira
