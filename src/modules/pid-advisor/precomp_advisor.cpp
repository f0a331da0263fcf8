/*
 * Turns the filter and signal parameters into three published waves and a latency figure. The
 * filter handlers fit their settings to realisable values and lead to recalculateResponse(), which
 * works on the shared initialGrid_ and initialX_. Those two are filled by the signal builder that
 * onChangePlotParam() selects, or later by updateAWGWave() when the samples come from the
 * instrument. For the clock and the AWG waves the handlers defer steps that subscribe and request,
 * and run() polls for the answers. The followed paths record what is subscribed, so that a change
 * of device or AWG can undo exactly that.
 */
#include "modules/pid-advisor/precomp_advisor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <utility>

#include "errors/exception.h"
#include "logging/log_record.h"
#include "modules/common/module_param_factory.h"
#include "modules/common/module_session.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_node_tree.h"
#include "nodes/common/instances/core_advisor_wave.h"
#include "nodes/common/instances/core_vector_data.h"
#include "session/client_session.h"
#include "utils/numbers.h"
#include "utils/path/node_path.h"
#include "utils/pather.h"
#include "utils/time.h"

namespace oxmira {

namespace {

using logging::Severity;
using logging::detail::LogRecord;

// Bounds in samples. Generated signals are clamped to them, while a resampled input vector that
// falls outside is refused with a status text.
constexpr int64_t kMinPlotPoints = 200;
constexpr int64_t kMaxPlotPoints = 10000000;
// Sample 96 of a step or impulse is at time 0.
constexpr int64_t kSignalStart = 96;
// Path templates: awgPath() fills the names between dollar signs from the current parameters.
constexpr const char* kSampleClock = "/$device$/system/clocks/sampleclock/freq";
constexpr const char* kAllDescriptors = "/$device$/awgs/*/waveform/descriptors";
constexpr const char* kDescriptor = "/$device$/awgs/$index$/waveform/descriptors";
constexpr const char* kWave = "/$device$/awgs/$index$/waveform/waves/$waveIndex$";
const SubscriptionGroupId kEventGroup(1);

}  // namespace

// The parameters must exist before the first handler call, which reads them. With the default
// source 0 that call publishes a step and its filtered waves, so the outputs hold data before a
// device is chosen.
PrecompAdvisor::PrecompAdvisor(ExceptionCarrier& carrier, std::shared_ptr<ModuleSession> session,
                               const std::string& directory, const std::string& sessionDirectory)
    : BasicCoreModule("precompensationAdvisor", carrier, std::move(session), directory, sessionDirectory,
                      kJoinTimeout) {
  registerParameters();
  onChangePlotParam();
}

PrecompAdvisor::~PrecompAdvisor() = default;

void PrecompAdvisor::registerParameters() {
  ModuleParamFactory factory = paramFactory();
  using Self = PrecompAdvisor;
  using Ints = ParamLimits<int64_t>;
  using Reals = ParamLimits<double>;
  constexpr auto normal = ModuleParamTraits::Normal;
  constexpr auto reported = ModuleParamTraits::ReadOnly;
  constexpr double kMax = std::numeric_limits<double>::max();
  const ParamLimits<std::string> text;
  using Doubles = std::vector<double>;
  // Vector parameters keep their own value.
  const auto vectorParam = [&](std::shared_ptr<ModuleParamVector<double>>& out, const char* name, Doubles value,
                               void (Self::*onChange)()) {
    // The callback captures the member pointer by value, because it outlives this helper and its
    // arguments.
    factory.doMakeParam(out, name, std::move(value), std::make_unique<ModuleValueRefVoid<Doubles>>(),
                        [this, onChange] { (this->*onChange)(); }, ParamLimits<Doubles>(), normal);
  };
  for (size_t k = 0; k < detail::kPrecompExponentials; ++k) {
    const Pather pather("expindex", std::to_string(k));
    factory.makeParam(expEnableParams_[k], pather.expandPartial("exponentials/$expindex$/enable"), int64_t{0}, this,
                      &Self::recalculateResponse, Ints(0, 1), normal);
    factory.makeParam(expTimeConstantParams_[k], pather.expandPartial("exponentials/$expindex$/timeconstant"), 1e-6,
                      this, &Self::onChangeExpFilterParam, Reals(), normal);
    factory.makeParam(expAmplitudeParams_[k], pather.expandPartial("exponentials/$expindex$/amplitude"), 0.0, this,
                      &Self::onChangeExpFilterParam, Reals(), normal);
  }
  factory.makeParam(highPassEnableParam_, "highpass/0/enable", int64_t{0}, this, &Self::recalculateResponse,
                    Ints(0, 1), normal);
  factory.makeParam(highPassTimeConstantParam_, "highpass/0/timeconstant", 1e-6, this,
                    &Self::onChangeHighPFilterParam, Reals(), normal);
  factory.makeParam(bounceEnableParam_, "bounces/0/enable", int64_t{0}, this, &Self::recalculateResponse, Ints(0, 1),
                    normal);
  factory.makeParam(bounceDelayParam_, "bounces/0/delay", 5e-9, this, &Self::onChangeBounceFilterParam,
                    Reals(0, kMax), normal);
  factory.makeParam(bounceAmplitudeParam_, "bounces/0/amplitude", 0.0, this, &Self::onChangeBounceFilterParam,
                    Reals(-1, 1), normal);
  factory.makeParam(firEnableParam_, "fir/enable", int64_t{0}, this, &Self::recalculateResponse, Ints(0, 1), normal);
  // A leading 1 followed by zeros is the FIR filter that passes a signal through unchanged.
  std::vector<double> identity(detail::kPrecompFirCoefficients, 0.0);
  identity[0] = 1;
  vectorParam(firCoefficientsParam_, "fir/coefficients", identity, &Self::onChangeFIRParam);
  vectorParam(inputVectorParam_, "wave/input/inputvector", Doubles(), &Self::onChangePlotParam);
  factory.makeParam(inputSamplingFreqParam_, "wave/input/samplingfreq", 2.4e9, this, &Self::onChangePlotParam,
                    Reals(0, kMax), normal);
  factory.makeParam(inputDelayParam_, "wave/input/delay", 0.0, this, &Self::onChangePlotParam, Reals(), normal);
  factory.makeParam(inputGainParam_, "wave/input/gain", 1.0, this, &Self::onChangePlotParam, Reals(), normal);
  factory.makeParam(inputOffsetParam_, "wave/input/offset", 0.0, this, &Self::onChangePlotParam, Reals(), normal);
  factory.makeParam(statusParam_, "wave/input/statusstring", std::string(), text, reported);
  factory.makeParam(lengthParam_, "wave/input/length", int64_t{1500}, this, &Self::onChangePlotParam, Ints(),
                    normal);
  // No limits are given here; onChangePlotParam() sets a value outside 0 to 3 back to 0.
  factory.makeParam(sourceParam_, "wave/input/source", int64_t{0}, this, &Self::onChangePlotParam, Ints(), normal);
  // Counts output channels, two to an AWG core: awgPath() divides it by 2 for the node, and
  // updateAWGWave() takes the remainder as the channel within the wave.
  factory.makeParam(awgIndexParam_, "wave/input/awgindex", int64_t{0}, this, &Self::onChangeAWGIndex, Ints(0, 8),
                    normal);
  factory.makeParam(waveIndexParam_, "wave/input/waveindex", int64_t{0}, this, &Self::onChangeWaveIndex,
                    Ints(0, 16000), normal);
  factory.makeParam(initialWaveParam_, "wave/output/initialwave", reported);
  factory.makeParam(forwardWaveParam_, "wave/output/forwardwave", reported);
  factory.makeParam(backwardWaveParam_, "wave/output/backwardwave", reported);
  factory.makeParam(latencyEnableParam_, "latency/enable", int64_t{0}, this, &Self::onChangeLatencyEnable,
                    Ints(0, 1), normal);
  factory.makeParam(latencyValueParam_, "latency/value", 0.0, Reals(0, kMax), reported);
  // Reported, yet with a handler: run() writes the instrument's clock here, and the handler then
  // refits the settings that depend on the rate.
  factory.makeParam(samplingFreqParam_, "samplingfreq", 2.4e9, this, &Self::onChangeSamplingFreq, Reals(0, kMax),
                    reported);
  factory.makeParam(deviceParam_, "device", std::string(), this, &Self::onChangeDevice, text, normal);
  checkDeviceSets(*deviceParam_, DeviceSetRule{});
}

double PrecompAdvisor::fs() const {
  return samplingFreqParam_->getDouble();
}

// Copies the parameters into one plain struct, so that the filter functions work on a consistent
// set and need no access to the module.
detail::PrecompSettings PrecompAdvisor::settings() const {
  detail::PrecompSettings s;
  s.fs = fs();
  for (size_t k = 0; k < detail::kPrecompExponentials; ++k) {
    s.exponentials[k] = {expEnableParams_[k]->getInt() != 0, expTimeConstantParams_[k]->getDouble(),
                         expAmplitudeParams_[k]->getDouble()};
  }
  s.highPassEnable = highPassEnableParam_->getInt() != 0;
  s.highPassTimeConstant = highPassTimeConstantParam_->getDouble();
  s.bounceEnable = bounceEnableParam_->getInt() != 0;
  s.bounceDelay = bounceDelayParam_->getDouble();
  s.bounceAmplitude = bounceAmplitudeParam_->getDouble();
  s.firEnable = firEnableParam_->getInt() != 0;
  s.fir = firCoefficientsParam_->getVector();
  return s;
}

// ---- run loop ----------------------------------------------------------------------------------

void PrecompAdvisor::run() {
  handleExternalRequests();
  // The pause comes before the early return below, so a module without a device does not spin.
  steadySleep(std::chrono::milliseconds(5));
  const std::string device = deviceParam_->getString();
  ClientSession* session = client();
  if (device.empty() || session == nullptr) return;
  try {
    CoreNodeTree tree;
    pollAndAppend(*session, Seconds(0.1), std::chrono::milliseconds(50), tree, PollFlags{});
    const std::string clock = NodePath(awgPath(kSampleClock)).string();
    // The polled tree serves as the sign that the clock reported something; the value itself is
    // read from the session.
    if (tree.contains(clock)) samplingFreqParam_->set(session->getDouble(NodePath(clock)));
    // AWG descriptors matter for source 2 alone. With another source they are ignored, so a late
    // answer cannot replace a step, an impulse or the user's vector.
    if (sourceParam_->getInt() == 2) checkAWGWaveChanges(tree);
  } catch (const std::exception& e) {
    LogRecord(Severity::warning) << "precompensationAdvisor: device access failed: " << e.what();
  }
}

// ---- change handlers ---------------------------------------------------------------------------

void PrecompAdvisor::recalculateResponse() {
  // The latency has to come first: applyFilters() may call LatencySimulation(), which shifts the
  // forward wave by the stored latency value.
  calcLatency();
  applyFilters();
}

// Refits all the exponentials, whichever one changed, since the same handler also serves a change
// of the sampling rate. The values are written back without callbacks; otherwise each write would
// start this handler again before the loop is through.
void PrecompAdvisor::onChangeExpFilterParam() {
  for (size_t k = 0; k < detail::kPrecompExponentials; ++k) {
    const auto [tau, amplitude] = detail::realisableExponential(expTimeConstantParams_[k]->getDouble(),
                                                                expAmplitudeParams_[k]->getDouble(), fs());
    expTimeConstantParams_[k]->setWithoutCallback(tau);
    expAmplitudeParams_[k]->setWithoutCallback(amplitude);
  }
  recalculateResponse();
}

// Works in two passes when the value needs rounding: set() stores the rounded time constant and
// its callback brings control back here, where the values now agree and the response is
// recomputed. The rounding must therefore return its own results unchanged, within floatEqual().
// While the filter is disabled an already fitting value causes no recalculation.
void PrecompAdvisor::onChangeHighPFilterParam() {
  const double tau = detail::realisableHighPassTimeConstant(highPassTimeConstantParam_->getDouble(), fs());
  if (!floatEqual(tau, highPassTimeConstantParam_->getDouble())) {
    highPassTimeConstantParam_->set(tau);
  } else if (highPassEnableParam_->getInt() != 0) {
    recalculateResponse();
  }
}

// Same two-pass scheme as for the high-pass: a delay that does not fit is stored rounded first,
// and the recalculation belongs to the pass that finds it fitting.
void PrecompAdvisor::onChangeBounceFilterParam() {
  const double delay = detail::realisableBounceDelay(bounceDelayParam_->getDouble(), fs());
  if (floatEqual(delay, bounceDelayParam_->getDouble())) {
    if (bounceEnableParam_->getInt() != 0) recalculateResponse();
  } else {
    bounceDelayParam_->set(delay);
  }
}

void PrecompAdvisor::onChangeFIRParam() {
  const std::vector<double>& current = firCoefficientsParam_->getVector();
  std::vector<double> realisable = detail::realisableFir(current);
  // The vector comparison is exact and includes the length, so a list that was cut or padded
  // counts as changed too.
  if (realisable != current) {
    firCoefficientsParam_->setImpl(std::move(realisable), false);
    return;
  }
  recalculateResponse();
}

// Rebuilds the test signal for the selected source, then recomputes the filtered waves from it. If
// the input vector is refused, initialGrid_ and initialX_ keep their former contents and the waves
// are recomputed from those.
void PrecompAdvisor::onChangePlotParam() {
  switch (sourceParam_->getInt()) {
    case 0:
      clampPlotPointsNoCallback();
      createStepSignal(false);
      break;
    case 1:
      clampPlotPointsNoCallback();
      createStepSignal(true);
      break;
    case 2:
      // This only asks for the descriptor. The samples arrive in a later run() through
      // checkAWGWaveChanges(); until then the recalculation below uses the signal already present.
      forceAWGDescUpdate();
      break;
    case 3:
      if (createSignalFromInputVector()) {
        statusParam_->setImpl(std::string("OK"), false);
      } else {
        LogRecord(Severity::warning) << "precompensationAdvisor: " << statusParam_->getString();
      }
      break;
    default:
      // Storing 0 brings control back through the callback with a valid source, so this pass
      // returns without recalculating.
      sourceParam_->set(int64_t{0});
      return;
  }
  recalculateResponse();
}

void PrecompAdvisor::onChangeAWGIndex() {
  deferToStep("subscription of the AWG waves", [this] { followAwgWaves(); });
}

void PrecompAdvisor::followAwgWaves() {
  ClientSession* session = client();
  if (session == nullptr) return;
  try {
    // Exactly what was subscribed before: a settings path's unsubscription goes out without waiting behind
    // the stream.
    if (!followedDescriptors_.empty()) session->unsubscribe(NodePath(std::exchange(followedDescriptors_, {})));
    if (deviceParam_->getString().empty()) return;
    const std::string descriptors = awgPath(kDescriptor);
    session->subscribe(NodePath(descriptors));
    // Recorded after subscribe() has returned: a failed subscription leaves the member empty and
    // nothing to undo.
    followedDescriptors_ = descriptors;
  } catch (const Exception& e) {
    LogRecord(Severity::warning) << "precompensationAdvisor: could not subscribe the AWG waves: " << e.what();
  }
}

void PrecompAdvisor::onChangeWaveIndex() {
  // The descriptor path does not contain the wave index, so the subscription can stay and a fresh
  // request is enough.
  forceAWGDescUpdate();
}

void PrecompAdvisor::onChangeLatencyEnable() {
  // Switching the latency moves the time axis of the forward wave and leaves its samples alone, so
  // the filters need not run again.
  LatencySimulation();
}

// The filter settings are refitted to the new rate first, and the signal is rebuilt last, so that
// the final recalculation sees both. The FIR coefficients are left out because their rounding does
// not depend on the rate.
void PrecompAdvisor::onChangeSamplingFreq() {
  onChangeExpFilterParam();
  onChangeHighPFilterParam();
  onChangeBounceFilterParam();
  onChangePlotParam();
}

void PrecompAdvisor::onChangeDevice() {
  // Subscriptions and value requests travel on the stream connection: the module's step makes them, so the set
  // that changed the device does not wait for their answers.
  deferToStep("subscription of the sample clock", [this] { followSampleClock(); });
  // Has to follow the subscription step, which fills followedClock_; the request does nothing
  // while that path is empty.
  deferToStep("request of the sample clock", [this] { requestSampleClock(); });
  onChangeAWGIndex();
}

void PrecompAdvisor::followSampleClock() {
  ClientSession* session = client();
  if (session == nullptr) return;
  try {
    if (!followedClock_.empty()) session->unsubscribe(NodePath(std::exchange(followedClock_, {})));
    if (deviceParam_->getString().empty()) return;
    const NodePath clock(awgPath(kSampleClock));
    session->subscribe(clock);
    followedClock_ = clock.string();
  } catch (const Exception& e) {
    LogRecord(Severity::warning) << "precompensationAdvisor: could not subscribe the sample clock: " << e.what();
  }
}

void PrecompAdvisor::requestSampleClock() {
  ClientSession* session = client();
  if (session == nullptr || followedClock_.empty()) return;
  try {
    session->getAsEvent(NodePath(followedClock_), kEventGroup);
  } catch (const Exception& e) {
    LogRecord(Severity::warning) << "precompensationAdvisor: could not request the sample clock: " << e.what();
  }
}

// ---- test signals ------------------------------------------------------------------------------

void PrecompAdvisor::clampPlotPointsNoCallback() {
  const int64_t n = lengthParam_->getInt();
  if (n < kMinPlotPoints) lengthParam_->setWithoutCallback(kMinPlotPoints);
  if (n > kMaxPlotPoints) lengthParam_->setWithoutCallback(kMaxPlotPoints);
}

void PrecompAdvisor::storeWave(ModuleParamCoreAdvisorWave& param, const std::vector<double>& grid,
                               const std::vector<double>& x) {
  param.set(CoreAdvisorWave(1, 0, grid, x, std::vector<double>(grid.size(), 0.0)));
}

void PrecompAdvisor::createStepSignal(bool impulse) {
  // Clamped here as well, so the allocation stays bounded and a negative length never reaches the
  // unsigned type.
  const auto n = static_cast<size_t>(std::clamp(lengthParam_->getInt(), kMinPlotPoints, kMaxPlotPoints));
  const double rate = fs();
  initialGrid_.assign(n, 0.0);
  initialX_.assign(n, 0.0);
  for (size_t i = 0; i < n; ++i) {
    const auto k = static_cast<int64_t>(i);
    // Time runs from before the event: at 2.4 GHz the first sample lies at -96 / 2.4e9 s = -40 ns.
    initialGrid_[i] = static_cast<double>(k - kSignalStart) / rate;
    // The impulse is 1 at sample 96 itself, whereas the step is still 0 there and becomes 1 from
    // sample 97 on.
    initialX_[i] = impulse ? (k == kSignalStart ? 1.0 : 0.0) : (k > kSignalStart ? 1.0 : 0.0);
  }
  storeWave(*initialWaveParam_, initialGrid_, initialX_);
}

// Resamples the user's vector to the sampling rate by linear interpolation. The checks come before
// anything is stored, so a refusal returns false with the reason in statusParam_ and leaves the
// previous signal intact.
bool PrecompAdvisor::createSignalFromInputVector() {
  const std::vector<double> v = inputVectorParam_->getVector();
  const size_t m = v.size();
  // Interpolation needs at least one segment, that is two samples; this also keeps m - 1 and m - 2
  // below from wrapping around.
  if (m < 2) {
    statusParam_->setImpl(std::string("Source wave contains less than 2 samples, resampling impossible - ignoring"),
                          false);
    return false;
  }
  const double rate = fs();
  // A frequency of 0 makes the period infinite, which the upper limit check below turns away
  // before a count is cast from it.
  const double inputPeriod = 1 / inputSamplingFreqParam_->getDouble();
  const double outputSamples = rate * (static_cast<double>(m - 1) * inputPeriod);
  // Not-a-number counts as too many: no count is formed from it.
  if (!(outputSamples <= static_cast<double>(kMaxPlotPoints))) {
    statusParam_->setImpl(
        std::string("Resampling of the source wave to the target sample frequency will result in more than 10M "
                    "samples - ignoring"),
        false);
    clampPlotPointsNoCallback();
    return false;
  }
  const auto count = outputSamples > 0 ? static_cast<uint64_t>(outputSamples) : uint64_t{0};
  // The count is of intervals, so one more point closes the range. For example, 1001 samples at
  // 1.2 GHz span 1000 input periods, nominally 2000 periods at 2.4 GHz, and give 2001 points.
  const uint64_t length = count + 1;
  if (length < static_cast<uint64_t>(kMinPlotPoints)) {
    statusParam_->setImpl("Resampling of the source wave to the target sample frequency will result in less than " +
                              std::to_string(kMinPlotPoints) + " samples - ignoring",
                          false);
    clampPlotPointsNoCallback();
    return false;
  }
  const double delay = inputDelayParam_->getDouble();
  const double gain = inputGainParam_->getDouble();
  const double offset = inputOffsetParam_->getDouble();
  const auto y = [&](size_t k) { return gain * v[k] + offset; };
  // The delay is part of both the input times and the output times, so it shifts the grid without
  // changing which samples are interpolated.
  const auto inputTime = [&](size_t k) { return static_cast<double>(k) * inputPeriod + delay; };
  initialGrid_.assign(length, 0.0);
  initialX_.assign(length, 0.0);
  // Index of the input segment that holds t. Since t grows with i, it only moves forward and the
  // whole pass is linear in both lengths. It stops at m - 2, which keeps k + 1 inside the vector.
  // With 1.2 GHz input and 2.4 GHz output, i = 3 lies halfway between samples 1 and 2 and yields
  // their mean.
  size_t k = 0;
  for (uint64_t i = 0; i < length; ++i) {
    const double t = static_cast<double>(i) / rate + delay;
    while (t > inputTime(k + 1) && k < m - 2) ++k;
    initialGrid_[i] = t;
    initialX_[i] = y(k) + (t - inputTime(k)) * (y(k + 1) - y(k)) / inputPeriod;
  }
  storeWave(*initialWaveParam_, initialGrid_, initialX_);
  lengthParam_->set(static_cast<int64_t>(length));
  return true;
}

void PrecompAdvisor::createAWGSignal() {
  // Until a wave has been read there is nothing to show, and the previous signal stays.
  if (awgWave_.empty()) return;
  const double rate = fs();
  initialGrid_.resize(awgWave_.size());
  // An imported wave starts at time 0, without the lead of the step and the impulse, and its own
  // size sets the number of points, not lengthParam_.
  for (size_t i = 0; i < awgWave_.size(); ++i) initialGrid_[i] = static_cast<double>(i) / rate;
  initialX_ = awgWave_;
  storeWave(*initialWaveParam_, initialGrid_, initialX_);
}

// ---- filters -----------------------------------------------------------------------------------

void PrecompAdvisor::applyFilters() {
  const detail::PrecompSettings s = settings();
  // Kept as a member because LatencySimulation() publishes it again later without filtering.
  forwardX_ = detail::forwardChain(s, initialX_);
  storeWave(*forwardWaveParam_, initialGrid_, forwardX_);
  // Publishes the forward wave a second time, now on the shifted grid, so forwardX_ has to be up
  // to date by here.
  if (latencyEnableParam_->getInt() != 0) LatencySimulation();
  // The inverse chain also starts from the initial signal, not from the forward wave, so the two
  // outputs are independent.
  storeWave(*backwardWaveParam_, initialGrid_, detail::backwardChain(s, initialX_));
}

void PrecompAdvisor::calcLatency() {
  // Samples divided by the rate give seconds: 24 samples at 2.4 GHz are 10 ns.
  latencyValueParam_->set(static_cast<double>(detail::latencySamples(settings())) / fs());
}

void PrecompAdvisor::LatencySimulation() {
  // The shift is applied to a copy. Changing initialGrid_ itself would add the latency again on
  // every call and would move the other two waves too. With the latency off, the copy goes out
  // unshifted and undoes an earlier shift.
  std::vector<double> grid = initialGrid_;
  if (latencyEnableParam_->getInt() != 0) {
    const double latency = latencyValueParam_->getDouble();
    for (double& t : grid) t += latency;
  }
  storeWave(*forwardWaveParam_, grid, forwardX_);
}

// ---- AWG wave import ---------------------------------------------------------------------------

ClientSession* PrecompAdvisor::client() const {
  // May be null, so the callers test it before use.
  return session().clientSession();
}

std::string PrecompAdvisor::awgPath(const char* path) const {
  Pather pather("device", deviceParam_->getString());
  // Two channels share one AWG core: indices 4 and 5 both lead to awgs/2.
  pather.arg("index", std::to_string(awgIndexParam_->getInt() / 2));
  pather.arg("waveIndex", std::to_string(waveIndexParam_->getInt()));
  return pather.expandPartial(path);
}

void PrecompAdvisor::forceAWGDescUpdate() {
  // Deferred, so a handler returns without waiting for the stream connection.
  deferToStep("request of the AWG waves", [this] { requestAwgWaves(); });
}

void PrecompAdvisor::requestAwgWaves() {
  ClientSession* session = client();
  if (deviceParam_->getString().empty() || session == nullptr) return;
  try {
    session->getAsEvent(NodePath(awgPath(kDescriptor)), kEventGroup);
  } catch (const Exception& e) {
    LogRecord(Severity::warning) << "precompensationAdvisor: could not request the AWG waves: " << e.what();
  }
}

void PrecompAdvisor::checkAWGWaveChanges(const CoreNodeTree& tree) {
  const auto found = tree.find(NodePath(awgPath(kDescriptor)).string());
  // A poll without a descriptor is the normal case and passes without a message.
  if (found == tree.end() || !found->second) return;
  const auto* data = dynamic_cast<const VxData<CoreVectorData>*>(found->second.get());
  if (data == nullptr || data->empty() || data->lastDataChunk().data.empty()) {
    LogRecord(Severity::warning) << "precompensationAdvisor: the AWG wave descriptor holds no text.";
    return;
  }
  // The last entry of the last chunk is the newest descriptor; older ones from the same poll are
  // skipped.
  const auto& bytes = data->lastDataChunk().data.back().vectorData();
  const std::string text(bytes.begin(), bytes.end());
  int64_t waveIndex = waveIndexParam_->getInt();
  const auto wave = detail::parseAwgDescriptor(text, waveIndex);
  // The parser may change the index it was given. The parameter has to follow before
  // updateAWGWave() runs, because the path of the wave is built from the parameter.
  if (waveIndex != waveIndexParam_->getInt()) waveIndexParam_->set(waveIndex);
  if (wave) updateAWGWave(*wave);
}

void PrecompAdvisor::updateAWGWave(const detail::AwgWaveDescriptor& wave) {
  const uint64_t channel = static_cast<uint64_t>(awgIndexParam_->getInt()) % 2;
  // Index 3 asks for channel 1; a wave with a single channel has none, so channel 0 is used
  // instead.
  const uint64_t offset = channel < wave.channels ? channel : 0;
  const std::string path = awgPath(kWave);
  try {
    ClientSession* session = client();
    // Raised so that a lost session ends in the same error message, with the path, as a failed
    // read.
    if (session == nullptr) throw Exception("no session");
    const auto nodes = session->getNodes(NodePaths(path), 1);
    if (!nodes.empty() && nodes.front()) {
      const auto* data = dynamic_cast<const VxData<CoreVectorData>*>(nodes.front().get());
      if (data != nullptr && !data->empty() && !data->lastDataChunk().data.empty()) {
        const auto& bytes = data->lastDataChunk().data.back().vectorData();
        awgWave_ = detail::awgChannelSamples(std::span<const uint8_t>(bytes.data(), bytes.size()), wave, offset);
        // The reported length has a floor of kMinPlotPoints, but the samples are not padded: a
        // wave of 64 samples reports 200 and is still plotted with 64.
        lengthParam_->set(std::max<int64_t>(static_cast<int64_t>(awgWave_.size()), kMinPlotPoints));
      }
    }
  } catch (const Exception& e) {
    LogRecord(Severity::error) << "Failed to get the node \"" << path << "\". Details: " << e.what();
  }
  // Runs after a failed read too; awgWave_ then still holds the samples of the last successful
  // one, if there was any.
  createAWGSignal();
  recalculateResponse();
}

}  // namespace oxmira
