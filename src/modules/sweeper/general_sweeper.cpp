// The general sweeper: construction, parameters and their handlers, and the corrections that keep start,
// stop, grid mapping and bandwidth settings consistent.

#include "modules/sweeper/general_sweeper.h"

#include <cmath>

#include <fmt/format.h>

#include "api/common/event_allocator.h"
#include "errors/client_exceptions.h"
#include "errors/exception.h"
#include "logging/log_record.h"
#include "modules/common/module_param.h"
#include "modules/common/module_session.h"
#include "modules/sweeper/device_lists.h"
#include "modules/sweeper/sweeper_nodes.h"
#include "session/client_session.h"
#include "utils/path/path_expressions.h"
#include "utils/path/path_signal_pair.h"
#include "utils/regex.h"
#include "utils/typed_value.h"

namespace oxmira::detail {

using logging::Severity;
using logging::detail::LogRecord;

namespace {

const boost::regex& validRelativePattern() {
  static const boost::regex pattern(R"(^[a-z0-9\/]+$)");
  return pattern;
}
// Has no anchors, so it relies on regex_match, which must cover the whole text. The index is a
// single digit: "oscs/3/freq" matches, "oscs/10/freq" does not.
const boost::regex& oscillatorGridPattern() {
  static const boost::regex pattern("oscs/[0-9]/freq");
  return pattern;
}
// Anchored because it is used with regex_search. Group 1 captures the trigger digit, 0 to 3, from
// which onChangeGridNode builds the trigger mask.
const boost::regex& awgIndexPattern() {
  static const boost::regex pattern(R"(^awgs/[0-9]/sweep/awgtrigs/([0-3])$)");
  return pattern;
}
// ApiNotFoundException for the grid node's text `text` unless it names a node relative to the device.
void refuseInvalidGridNode(const std::string& relative, const std::string& text) {
  if (!boost::regex_match(relative, validRelativePattern())) {
    throwWithLocation(ApiNotFoundException::defaultMessage(TypedValue<std::string, PathTag>(text)));
  }
}

// Compiled with the library.
const bool kSweeperPatternsCompiled =
    !validRelativePattern().empty() && !oscillatorGridPattern().empty() && !awgIndexPattern().empty();

void warn(const char* text) {
  LogRecord(Severity::warning) << text;
}

// `magnitude` with the sign of `value` (negative exactly when value < 0).
double withSignOf(double magnitude, double value) {
  return value < 0 ? -magnitude : magnitude;
}

}  // namespace

bool isOscillatorGridNode(const std::string& gridNode) {
  return boost::regex_match(gridNode, oscillatorGridPattern());
}

// ---- records ----

DeviceProp::DeviceProp(std::string serial) : serial(std::move(serial)) {}

// Resets marks in this record only and sends nothing to the device. The channel entries with their
// enabled flags and rates stay. `anyControlled` goes too, since it stands for a subscribed
// demodulator.
void DeviceProp::unsubscribeAll() {
  anyControlled = false;
  for (auto& demod : demods) {
    demod.subscribed = false;
  }
  for (auto& imp : imps) {
    imp.subscribed = false;
  }
  for (auto& boxcar : boxcars) {
    boxcar.subscribed = false;
  }
  gridPath.clear();
}

// Reads the defaults from the same SweeperNodes entries that registerParameters builds the
// parameters from, so settings and parameters agree before any handler has run. The members
// missing here are derived ones and keep the initial values of their declarations.
SweepSetting::SweepSetting()
    : device(SweeperNodes::device.defaultValue),
      start(SweeperNodes::start.defaultValue),
      stop(SweeperNodes::stop.defaultValue),
      loopCount(static_cast<uint64_t>(SweeperNodes::loopCount.defaultValue)),
      endless(SweeperNodes::endless.defaultValue != 0),
      sampleCount(static_cast<uint64_t>(SweeperNodes::sampleCount.defaultValue)),
      settlingTime(SweeperNodes::settlingTime.defaultValue),
      settlingTc(SweeperNodes::settlingTc.defaultValue),
      settlingInaccuracy(SweeperNodes::settlingInaccuracy.defaultValue),
      xMapping(SweeperNodes::xMapping.defaultValue),
      phaseUnwrap(SweeperNodes::phaseUnwrap.defaultValue != 0),
      scan(SweeperNodes::scan.defaultValue),
      order(SweeperNodes::order.defaultValue),
      bandwidth(SweeperNodes::bandwidth.defaultValue),
      maxBandwidth(SweeperNodes::maxBandwidth.defaultValue),
      bandwidthOverlap(SweeperNodes::bandwidthOverlap.defaultValue != 0),
      omegaSuppression(SweeperNodes::omegaSuppression.defaultValue),
      averagingTc(SweeperNodes::averagingTc.defaultValue),
      averagingSample(static_cast<uint64_t>(SweeperNodes::averagingSample.defaultValue)),
      averagingTime(SweeperNodes::averagingTime.defaultValue),
      bandwidthControl(SweeperNodes::bandwidthControl.defaultValue),
      sincFilter(SweeperNodes::sincFilter.defaultValue != 0),
      awgControl(SweeperNodes::awgControl.defaultValue != 0),
      filterMode(static_cast<uint32_t>(SweeperNodes::filterMode.defaultValue)),
      startDelay(SweeperNodes::startDelay.defaultValue) {}

// ---- construction ----

bool GeneralSweeper::isSupported(DeviceFamily family) {
  // A list of what is allowed: a family added to the enum is refused until it is named here.
  // registerSetChecks hands this function to the device check, so the two cannot disagree.
  switch (family) {
    case DeviceFamily::Nx4:
    case DeviceFamily::Rmd:
    case DeviceFamily::Pz:
    case DeviceFamily::Wkfeb:
      return true;
    default:
      return false;
  }
}

GeneralSweeper::GeneralSweeper(const std::string& name, ExceptionCarrier& carrier,
                               std::shared_ptr<ModuleSession> session, const std::string& directory,
                               const std::string& sessionDirectory)
    : BasicCoreModule(name, carrier, std::move(session), directory, sessionDirectory, kJoinTimeout),
      dataSaver(*chunkNameGenerator()),
      gridNode(SweeperNodes::gridNode.defaultValue),
      remainingTimeEstimate(SweeperNodes::remainingTime.defaultValue) {
  // Without a client session the sweeper could not reach a device: refuse at once.
  (void)client();
  streamBuffer = std::make_unique<StreamBuffer>(DynamicVxEventAllocator::create(client().metricsRegistry()));
  moduleSave = makeModuleSave(carrier, *this, sessionDirectory);
  registerParameters();
  (void)kSweeperPatternsCompiled;
}

// Defined here because destroying the unique_ptr to ModuleSave needs the complete type, which the
// header only forward-declares.
GeneralSweeper::~GeneralSweeper() = default;

// Asks the module session on each call instead of caching the pointer, and turns a null into an
// exception, so callers can use the reference without a test.
ClientSession& GeneralSweeper::client() const {
  ClientSession* session = this->session().clientSession();
  if (session == nullptr) {
    throwWithLocation(VXInternalException("The sweeper needs a client session."));
  }
  return *session;
}

// Bound parameters write straight into `settings` or a member, and their callback then restarts
// the sweep or runs a handler that corrects related values first. The bound members must live as
// long as the parameters, and the callbacks capture `this`. The set checks come last because they
// need the device and grid node parameters to exist.
void GeneralSweeper::registerParameters() {
  using N = SweeperNodes;
  ModuleParamFactory factory = paramFactory();
  const auto restartOnChange = [this] { restart(); };
  const auto param = [&](const auto& node) { return makeParamBuilder(factory, node); };
  deviceParam = param(N::device).bindReference(settings.device).callback([this] { onChangeDevice(); }).makeAndRegister();
  gridNodeParam = param(N::gridNode).bindReference(gridNode).callback([this] { onChangeGridNode(); }).makeAndRegister();
  startParam = param(N::start).bindReference(settings.start).callback([this] { onChangeStart(); }).makeAndRegister();
  stopParam = param(N::stop).bindReference(settings.stop).callback([this] { onChangeStop(); }).makeAndRegister();
  param(N::loopCount).bindReference(settings.loopCount).callback(restartOnChange).makeAndRegister();
  // Bound without a callback: a new value reaches the settings but requests no restart. The same
  // holds for historyLength and filterMode.
  param(N::endless).bindReference(settings.endless).makeAndRegister();
  param(N::sampleCount).bindReference(settings.sampleCount).callback(restartOnChange).makeAndRegister();
  param(N::settlingTime).bindReference(settings.settlingTime).callback(restartOnChange).makeAndRegister();
  settlingTcParam = param(N::settlingTc)
                        .bindReference(settings.settlingTc)
                        .callback([this] { onChangeSettlingTc(); })
                        .makeAndRegister();
  settlingInaccuracyParam = param(N::settlingInaccuracy)
                                .bindReference(settings.settlingInaccuracy)
                                .callback([this] { onChangeSettlingInaccuracy(); })
                                .makeAndRegister();
  // Not bound, like order, bandwidth and bandwidthControl: when the handler runs, `settings` still
  // holds the old value to compare with the parameter's new one. If it were bound, both would be
  // equal and a change of mapping would go unnoticed.
  xMappingParam = param(N::xMapping).callback([this] { onChangeXLog(); }).makeAndRegister();
  param(N::phaseUnwrap).bindReference(settings.phaseUnwrap).callback(restartOnChange).makeAndRegister();
  param(N::scan).bindReference(settings.scan).callback(restartOnChange).makeAndRegister();
  orderParam = param(N::order).callback([this] { onChangeFilterOrder(); }).makeAndRegister();
  bandwidthParam = param(N::bandwidth).callback([this] { onChangeBandwidthOrBandwidthControl(); }).makeAndRegister();
  param(N::maxBandwidth).bindReference(settings.maxBandwidth).callback(restartOnChange).makeAndRegister();
  param(N::bandwidthOverlap).bindReference(settings.bandwidthOverlap).callback(restartOnChange).makeAndRegister();
  param(N::omegaSuppression).bindReference(settings.omegaSuppression).callback(restartOnChange).makeAndRegister();
  param(N::averagingTc).bindReference(settings.averagingTc).callback(restartOnChange).makeAndRegister();
  param(N::averagingSample).bindReference(settings.averagingSample).callback(restartOnChange).makeAndRegister();
  param(N::averagingTime).bindReference(settings.averagingTime).callback(restartOnChange).makeAndRegister();
  bandwidthControlParam =
      param(N::bandwidthControl).callback([this] { onChangeBandwidthOrBandwidthControl(); }).makeAndRegister();
  param(N::sincFilter).bindReference(settings.sincFilter).callback(restartOnChange).makeAndRegister();
  clearHistoryParam = param(N::clearHistory).bindReference(clearHistory).callback(restartOnChange).makeAndRegister();
  historyLengthParam = param(N::historyLength).bindReference(historyLength).makeAndRegister();
  remainingTimeParam = param(N::remainingTime).makeAndRegister();
  awgControlParam =
      param(N::awgControl).bindReference(settings.awgControl).callback([this] { onChangeAwgControl(); }).makeAndRegister();
  param(N::filterMode).bindReference(settings.filterMode).makeAndRegister();
  param(N::startDelay).bindReference(settings.startDelay).callback(restartOnChange).makeAndRegister();
  // The unbound parameters mirror into the settings by their handlers; their defaults are there already.
  registerSetChecks();
}

void GeneralSweeper::registerSetChecks() {
  // Built once and copied into the grid node's check below, so a device named in a grid path meets
  // the same rule as one set directly.
  auto deviceCheck =
      deviceSetCheck(name(), session(), &GeneralSweeper::isSupported, [this] { return requestedValue(*deviceParam); });
  deviceParam->setApiCheck(deviceCheck);
  // A grid node that names a device sets the device.
  gridNodeParam->setApiCheck([deviceCheck](const std::string& text) {
    // For "/dev1/oscs/0/freq" the device dev1 is checked first, then the relative part. A path
    // without a device skips the first test and leaves the device setting out of it.
    if (const std::string device = extractDeviceFromPath(text); !device.empty()) {
      deviceCheck(device);
    }
    refuseInvalidGridNode(getRelativePath(text), text);
  });
}

// ---- handlers ----

void GeneralSweeper::onChangeAwgControl() {
  // The atomic copy is what callers' threads read; `settings` belongs to the handlers and the
  // sweep and has no lock.
  awgControlActive = settings.awgControl;
  restart();
}

void GeneralSweeper::onChangeDevice() {
  // The old entries are dropped before the new list is taken over, so no state of the former
  // devices carries on. An empty text skips this and only requests the restart.
  if (!settings.device.empty()) {
    deviceProps.clear();
    onChangeDeviceList();
  }
  restart();
}

void GeneralSweeper::onChangeGridNode() {
  // The device must be taken out before `gridNode` is cut to its relative part, or it would be
  // lost. Setting the device parameter then makes it the device of the sweep.
  const std::string device = extractDeviceFromPath(gridNode);
  if (!device.empty()) {
    deviceParam->set(device);
  }
  gridNode = getRelativePath(gridNode);
  refuseInvalidGridNode(gridNode, gridNodeParam->getString());
  gridIsOscFrequency = isOscillatorGridNode(gridNode);
  boost::smatch awgIndex;
  settings.awgIndexGrid = boost::regex_search(gridNode, awgIndex, awgIndexPattern());
  if (settings.awgIndexGrid) {
    // A grid of AWG trigger indices needs AWG control, so it is switched on here; the setting, the
    // atomic copy and the parameter must all say the same.
    if (!settings.awgControl) {
      settings.awgControl = true;
      awgControlActive = true;
      awgControlParam->set(int64_t{1});
    }
    // Triggers 0 to 3 map to bits 10 to 13: "awgtrigs/2" gives 1 << 12 = 4096. Trigger 0 gives
    // 1024, the value that other grid nodes get below.
    settings.awgTriggerMask = 1U << (static_cast<unsigned>(awgIndex[1].str().front() - '0') + 10);
    // Fast mode watches the stream for a new oscillator frequency, which a trigger index does not
    // produce.
    fastMode = false;
  } else {
    settings.awgTriggerMask = 1024;
  }
  restart();
}

void GeneralSweeper::onChangeStart() {
  // Both values are noted before any correction, so that warnRangeChanges can tell what was moved.
  // The order matters: first the range, then the crossing, then the report, and last the
  // corrections that depend on the final sign of start and stop.
  const double start = settings.start;
  const double stop = settings.stop;
  keepInFrequencyRange(settings.start, *startParam, false,
                       "Sweep start value smaller than minimal possible frequency. Will adjust start value.",
                       "Sweep start value larger than maximal possible frequency. Will adjust start value.");
  checkStopLessThanStart(true);
  warnRangeChanges(start, stop);
  // Say the devices allow negative frequencies and -5 Hz is in range: a start of -5 on an
  // oscillator grid with logarithmic mapping, automatic bandwidth control and bandwidth 0 ends
  // with linear mapping, fixed control and 10 Hz.
  forceLinearSweepForZeroOrNegativeSweepParam();
  forceFixedBandwidthControlIfZeroOrNegativeSweepParam();
  forceBandwidthIfZeroOrNegativeSweepParam();
  restart();
}

void GeneralSweeper::onChangeStop() {
  const double start = settings.start;
  const double stop = settings.stop;
  keepInFrequencyRange(settings.stop, *stopParam, true,
                       "Sweep stop value smaller than minimal possible frequency. Will adjust stop value.",
                       "Sweep stop value larger than maximal possible frequency. Will adjust stop value.");
  // Mirrors onChangeStart: the value just set is kept where possible and the other one gives way,
  // here the start.
  checkStopLessThanStart(false);
  warnRangeChanges(start, stop);
  forceLinearSweepForZeroOrNegativeSweepParam();
  forceFixedBandwidthControlIfZeroOrNegativeSweepParam();
  forceBandwidthIfZeroOrNegativeSweepParam();
  restart();
}

void GeneralSweeper::keepInFrequencyRange(double& value, ModuleParamDouble& param, bool lowerByMagnitude,
                                          const char* smaller, const char* larger) {
  // The limits are oscillator frequencies and mean nothing for other grid nodes, whose values pass
  // unchanged.
  if (!gridIsOscFrequency) {
    return;
  }
  const double v = value;
  const auto adjust = [&](double adjusted, const char* warning) {
    value = adjusted;
    param.set(value);
    warn(warning);
  };
  if (negativeFrequency) {
    // With negative frequencies the limits apply to the magnitude and the sign is kept. For a
    // range of 1 to 100 Hz, -0.5 becomes -1 and -200 becomes -100; 0 becomes +1.
    if (minFrequency > std::abs(v)) {
      adjust(withSignOf(minFrequency, v), smaller);
    } else if (std::abs(v) > maxFrequency) {
      adjust(withSignOf(maxFrequency, v), larger);
    }
  } else if (lowerByMagnitude ? minFrequency > std::abs(v) : v < minFrequency) {
    // 10 Hz, not the minimal frequency.
    adjust(10.0, smaller);
  } else if (v > maxFrequency) {
    adjust(maxFrequency, larger);
  }
}

void GeneralSweeper::onChangeSettlingTc() {
  // The time constants and the inaccuracy express the same settling requirement, so setting one
  // recomputes the other and writes it back to its parameter.
  settings.settlingInaccuracy = settlingTcToInaccuracy(settings.settlingTc);
  settlingInaccuracyParam->set(settings.settlingInaccuracy);
  restart();
}

void GeneralSweeper::onChangeSettlingInaccuracy() {
  calculateSettlingTc();
}

void GeneralSweeper::onChangeXLog() {
  const int64_t old = settings.xMapping;
  const int64_t requested = xMappingParam->getInt();
  // Stored before the correction because forceLinearSweep tests the setting. The restart goes by
  // the request: asking for logarithmic mapping on a linear sweep that starts at -1 falls back to
  // linear and still restarts.
  settings.xMapping = requested;
  if (zeroOrNegativeSweepParam() && settings.xMapping == 1) {
    forceLinearSweep();
  }
  if (requested != old) {
    restart();
  }
}

void GeneralSweeper::onChangeFilterOrder() {
  const int64_t old = settings.order;
  settings.order = orderParam->getInt();
  // With fixed bandwidth the filter's time constant is kept across the change of order: the old
  // order turns the bandwidth into a time constant and the new order turns it back, which gives
  // another bandwidth. Order 0 leaves the choice to the device, so there is no filter model to
  // convert with.
  if (settings.bandwidthControl == 1 && settings.order != old && settings.order != 0 && old != 0) {
    const double tc = DemodulatorFilter(static_cast<uint64_t>(old)).nebw2tc(settings.bandwidth);
    settings.bandwidth = DemodulatorFilter(static_cast<uint64_t>(settings.order)).tc2nebw(tc);
    bandwidthParam->set(settings.bandwidth);
  }
  if (settings.order == old) {
    return;
  }
  // How many time constants an inaccuracy takes depends on the order, so the settling value has to
  // follow the new one.
  calculateSettlingTc();
  restart();
}

void GeneralSweeper::onChangeBandwidthOrBandwidthControl() {
  // One handler serves both parameters, so it reads both and finds out by comparison which one
  // changed. The old values must be saved before `settings` is overwritten.
  const int64_t oldControl = settings.bandwidthControl;
  const double oldBandwidth = settings.bandwidth;
  settings.bandwidthControl = bandwidthControlParam->getInt();
  settings.bandwidth = bandwidthParam->getDouble();
  // `control` and `bandwidthChanged` hold the request as made; the corrections below may alter the
  // settings, but the restart at the end is decided by these two.
  const int64_t control = settings.bandwidthControl;
  const bool bandwidthChanged = significantDifference(oldBandwidth, settings.bandwidth);
  if (zeroOrNegativeSweepParam()) {
    if (gridIsOscFrequency && settings.bandwidthControl == 2) {
      forceFixedBandwidthControl();
    }
    // The negated comparison is also true for NaN, which forceBandwidth then replaces with 10 Hz
    // as well.
    if (!(settings.bandwidth > 0)) {
      forceBandwidth();
    }
    if (settings.xMapping == 1) {
      forceLinearSweep();
    }
  } else {
    // Leaving automatic control with no usable bandwidth gets 10 Hz first. Going from 2 to 1 with
    // bandwidth 0 therefore stays at 1; without this step the next test would switch straight back
    // to 2.
    if (oldControl == 2 && settings.bandwidthControl != 2 && settings.bandwidth <= 0) {
      settings.bandwidth = 10.0;
      bandwidthParam->set(settings.bandwidth);
    }
    if (settings.bandwidth <= 0 && settings.bandwidthControl != 2) {
      warn("Bandwidth is smaller or equal to zero. Will switch to auto bandwidth mode. Set the bandwidth to a "
           "positive value to avoid this message.");
      settings.bandwidthControl = 2;
      bandwidthControlParam->set(int64_t{2});
    }
  }
  // A new bandwidth alone restarts the sweep only when fixed control was requested; under manual
  // or automatic control it is stored without a restart.
  if (control != oldControl || (control == 1 && bandwidthChanged)) {
    restart();
  }
}

// ---- corrections ----

void GeneralSweeper::checkStopLessThanStart(bool adjustStop) {
  // Equal values count as crossed. If either value is NaN the comparison is false and nothing is
  // moved.
  if (!(settings.start >= settings.stop)) {
    return;
  }
  if (adjustStop) {
    // A start of 5 with a stop of 3 moves the stop to 5.01. On an oscillator grid that ends at 100
    // Hz, a start of 100 would need 100.01, so the pair becomes 99.99 and 100 and the start
    // parameter is rewritten too.
    settings.stop = settings.start + 0.01;
    if (gridIsOscFrequency && settings.stop > maxFrequency) {
      settings.stop = maxFrequency;
      settings.start = maxFrequency - 0.01;
      startParam->set(settings.start);
    }
    stopParam->set(settings.stop);
    warnCrossing("Sweep start value greater than or equal to stop value. Will adjust stop value.");
  } else {
    // The same at the lower end: with a minimum of 1 Hz, a stop of 1 would put the start at 0.99,
    // so the pair becomes 1 and 1.01.
    settings.start = settings.stop - 0.01;
    if (gridIsOscFrequency && minFrequency > settings.start) {
      settings.start = minFrequency;
      settings.stop = minFrequency + 0.01;
      stopParam->set(settings.stop);
    }
    startParam->set(settings.start);
    warnCrossing("Sweep stop value less than or equal to start value. Will adjust start value.");
  }
}

void GeneralSweeper::warnCrossing(const char* adjusted) const {
  const char* unit = gridIsOscFrequency ? " Hz" : "";
  // Must run after the correction, as it prints the corrected settings. The span is rounded to six
  // digits, so that 5.01 - 5 reads 0.01 and not a long binary remainder.
  warnParameterChange(fmt::format("{} The sweep now spans {:.6g}{}, from {} to {}{}: a sweep runs from start to "
                                  "stop, and scan 3 (\"reverse\") runs it downwards, from stop to start.",
                                  adjusted, settings.stop - settings.start, unit, settings.start, settings.stop,
                                  unit));
}

void GeneralSweeper::warnRangeChanges(double start, double stop) const {
  const std::string why = gridIsOscFrequency
                              ? fmt::format(": a frequency sweep stays within the device's range, {} to {} Hz, and "
                                            "starts below its stop",
                                            minFrequency, maxFrequency)
                              : std::string(": a sweep starts below its stop");
  // Both parameters are reported after either one was set, since resolving a crossing can move the
  // other.
  tellParameterMove(*startParam, start, settings.start, why);
  tellParameterMove(*stopParam, stop, settings.stop, why);
}

// Zero counts as well, because a logarithmic grid has no point at or below zero. One such end is
// enough.
bool GeneralSweeper::zeroOrNegativeSweepParam() const {
  return settings.start <= 0 || settings.stop <= 0;
}

void GeneralSweeper::forceLinearSweep() {
  // Does nothing on a linear sweep, so callers need no test of their own and the warning appears
  // only when the mapping really changes. The two other force functions follow the same pattern.
  if (settings.xMapping != 1) {
    return;
  }
  warn("For negative grid values only linear sweeps are supported. Will switch to linear mode.");
  settings.xMapping = 0;
  xMappingParam->set(int64_t{0});
}

void GeneralSweeper::forceLinearSweepForZeroOrNegativeSweepParam() {
  if (zeroOrNegativeSweepParam()) {
    forceLinearSweep();
  }
}

void GeneralSweeper::forceFixedBandwidthControl() {
  // Only automatic control is replaced; manual control (0) stays as the user set it.
  if (settings.bandwidthControl != 2) {
    return;
  }
  warn("For negative or zero frequencies auto bandwidth mode is not supported. Will switch to fixed bandwidth "
       "mode.");
  settings.bandwidthControl = 1;
  bandwidthControlParam->set(int64_t{1});
}

void GeneralSweeper::forceFixedBandwidthControlIfZeroOrNegativeSweepParam() {
  // Narrower than the linear and bandwidth corrections: other grid nodes may keep automatic
  // control at zero or negative values, since there the grid value is no frequency.
  if (gridIsOscFrequency && zeroOrNegativeSweepParam()) {
    forceFixedBandwidthControl();
  }
}

void GeneralSweeper::forceBandwidth() {
  if (settings.bandwidth > 0) {
    return;
  }
  warn("When using negative frequencies a bandwidth setting smaller or equal to zero is not supported. Will force "
       "a minimal bandwidth of 10Hz. Set the bandwidth to a positive value to avoid this message.");
  settings.bandwidth = 10.0;
  bandwidthParam->set(settings.bandwidth);
}

void GeneralSweeper::forceBandwidthIfZeroOrNegativeSweepParam() {
  if (zeroOrNegativeSweepParam()) {
    forceBandwidth();
  }
}

void GeneralSweeper::calculateSettlingTc() {
  // With order 0 the device decides the order, so no conversion is possible here and the settling
  // time constants keep their last value.
  if (settings.order == 0) {
    return;
  }
  settings.settlingTc =
      DemodulatorFilter(static_cast<uint64_t>(settings.order)).inaccuracy2tc(settings.settlingInaccuracy);
  settlingTcParam->set(settings.settlingTc);
}

}  // namespace oxmira::detail
