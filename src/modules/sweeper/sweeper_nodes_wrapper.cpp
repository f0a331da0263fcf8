/*
 * Turns changes of the sweeper's module parameters into updates of the state a sweep reads, then
 * asks the owner to restart. registerParameters ties each parameter to a bound member, a handler
 * or both; handlers first bring the constant parameters or a calculator up to date and call
 * notifyRestart last, so a restarted sweep finds the new values. Some handlers write other
 * parameters: a grid node that names a device sets the device parameter, and the two settling
 * settings follow each other. Those writes either run the other handler on purpose or use
 * setWithoutCallback to keep the handlers from calling each other. Subscriptions feed both the
 * device set and the bandwidth control.
 */
#include "modules/sweeper/sweeper_nodes_wrapper.h"

#include <cmath>
#include <limits>

#include "device/types/device_type.h"
#include "errors/exception.h"
#include "logging/log_record.h"
#include "modules/common/demodulator_filter.h"
#include "modules/common/module_param.h"
#include "modules/common/module_param_factory.h"
#include "modules/sweeper/device_lists.h"
#include "modules/sweeper/relative_path.h"
#include "modules/sweeper/sweep_grids.h"
#include "modules/sweeper/sweeper_nodes.h"
#include "utils/path/path_expressions.h"
#include "utils/path/path_signal_pair.h"
#include "utils/regex.h"

namespace oxmira::detail {

namespace {

// The device types this sweeper serves; addDevice throws for others.
bool isLockinDeviceType(DeviceTypeCode code) {
  return code == DeviceTypeCode::Kvten || code == DeviceTypeCode::Blqen || code == DeviceTypeCode::Dxren;
}

// The multiband grid node as user interfaces show it, "/dev1234/multiband/sigins0/oscs1", in node form.
std::string correctGuiPath(const std::string& text) {
  // Built once, on the first call. Each index is a single digit, captured apart from its name so
  // that it can become its own path segment.
  static const boost::regex guiForm("(/dev[0-9]+).multiband/sigins([0-9])/oscs([0-9])");
  boost::smatch match;
  // The whole text has to match: "/dev1234/multiband/sigins0/oscs1" becomes
  // "/dev1234/multiband/sigins/0/oscs/1", while the same text with anything after it comes back
  // unchanged.
  if (!boost::regex_match(text, match, guiForm)) {
    return text;
  }
  return match[1].str() + "/multiband/sigins/" + match[2].str() + "/oscs/" + match[3].str();
}

}  // namespace

// Members are built in the order the class declares them, not the order listed here: parameters_
// and constParameters_ come first because the bandwidth control and the timing calculators are
// constructed from them. Keep that order in the class.
SweeperNodesWrapper::SweeperNodesWrapper(ModuleParamFactory factory, std::string moduleName,
                                         ClientSession& session, std::function<void()> restart,
                                         RemainingSweepTime::Clock clock)
    : constParameters_(session),
      restart_(std::move(restart)),
      moduleName_(std::move(moduleName)),
      loopCount_(static_cast<uint64_t>(SweeperNodes::loopCount.defaultValue)),
      historyLength_(static_cast<uint64_t>(SweeperNodes::historyLength.defaultValue)),
      endless_(SweeperNodes::endless.defaultValue != 0),
      bandwidthControl_(session, constParameters_, parameters_),
      settlingTime_(parameters_),
      averaging_(parameters_),
      startDelay_(parameters_),
      remainingTime_(parameters_, constParameters_, std::move(clock)) {
  // The callback uses remainingTimeParam_, which is null until registerParameters has run, so no
  // remaining time may be published before then. The subscription is the last member declared and
  // therefore the first destroyed, which ends it while the parameter handle still exists.
  remainingTimeSubscription_ = parameters_.subscribeToRemainingSweepTime(
      [this](double seconds) { remainingTimeParam_->set(seconds); });
  registerParameters(factory);
  // The default grid node is an oscillator frequency: set on every device like any frequency grid.
  constParameters_.frequencyGrid = FrequencyPath::match(RelativePath(gridNode_));
  // Builds the first grid from the defaults. It ends in notifyRestart, so the owner's restart
  // callback already runs inside this constructor and must not rely on the finished wrapper.
  onChangeGridPoints();
}

SweeperNodesWrapper::~SweeperNodesWrapper() = default;

void SweeperNodesWrapper::registerParameters(ModuleParamFactory& factory) {
  using N = SweeperNodes;
  // The node's value type picks the makeParamBuilder overload, so one helper serves string, double
  // and integer parameters.
  const auto param = [&](const auto& node) { return makeParamBuilder(factory, node); };
  const auto restarting = [this] { notifyRestart(); };
  deviceParam_ = param(N::device).callback([this] { onChangeDevice(); }).makeAndRegister();
  param(N::gridNode).bindReference(gridNode_).callback([this] { onChangeGridNode(); }).makeAndRegister();
  // Start, stop, sample count and mapping have no bound member; the grid code reads them through
  // the handles kept here.
  startParam_ = param(N::start).callback([this] { onChangeGridPoints(); }).makeAndRegister();
  stopParam_ = param(N::stop).callback([this] { onChangeGridPoints(); }).makeAndRegister();
  param(N::loopCount).bindReference(loopCount_).callback(restarting).makeAndRegister();
  // Has no handler, so a change leaves the running sweep going; historylength below works the same
  // way.
  param(N::endless).bindReference(endless_).makeAndRegister();
  sampleCountParam_ = param(N::sampleCount).callback([this] { onChangeGridPoints(); }).makeAndRegister();
  param(N::settlingTime)
      .bindReference(values_.settlingTime)
      .callback([this] {
        // The calculator gets its value before the restart is requested; the other handlers in
        // this function keep that order too.
        settlingTime_.setMinSettlingTime(values_.settlingTime);
        notifyRestart();
      })
      .makeAndRegister();
  settlingTcParam_ = param(N::settlingTc).callback([this] { onChangeSettlingTc(); }).makeAndRegister();
  settlingInaccuracyParam_ =
      param(N::settlingInaccuracy).callback([this] { onChangeSettlingInaccuracy(); }).makeAndRegister();
  param(N::bandwidthControl)
      .bindReference(constParameters_.bandwidthControl)
      .callback([this] {
        // The cast relies on the node's limits of 0 to 2 to yield a valid mode.
        bandwidthControl_.setMode(static_cast<Bandwidth>(constParameters_.bandwidthControl));
        notifyRestart();
      })
      .makeAndRegister();
  xMappingParam_ = param(N::xMapping).callback([this] { onChangeGridPoints(); }).makeAndRegister();
  param(N::phaseUnwrap)
      .bindReference(values_.phaseUnwrap)
      .callback([this] {
        constParameters_.phaseUnwrap = values_.phaseUnwrap != 0;
        notifyRestart();
      })
      .makeAndRegister();
  param(N::scan)
      .bindReference(constParameters_.scan)
      .callback([this] { onChangeGridPoints(); })
      .makeAndRegister();
  orderParam_ =
      param(N::order).bindReference(values_.order).callback([this] { onChangeOrder(); }).makeAndRegister();
  // The bandwidth control reports whether the new value matters to the sweep; if not, the sweep
  // carries on. The next three parameters work alike.
  param(N::bandwidth)
      .bindReference(values_.bandwidth)
      .callback([this] { restartIf(bandwidthControl_.setBandwidth(values_.bandwidth)); })
      .makeAndRegister();
  param(N::maxBandwidth)
      .bindReference(values_.maxBandwidth)
      .callback([this] { restartIf(bandwidthControl_.setMaxBandwidth(values_.maxBandwidth)); })
      .makeAndRegister();
  param(N::bandwidthOverlap)
      .bindReference(values_.bandwidthOverlap)
      .callback([this] { restartIf(bandwidthControl_.setBandwidthOverlap(values_.bandwidthOverlap != 0)); })
      .makeAndRegister();
  param(N::omegaSuppression)
      .bindReference(values_.omegaSuppression)
      .callback([this] { restartIf(bandwidthControl_.setOmegaSupression(values_.omegaSuppression)); })
      .makeAndRegister();
  param(N::averagingTc)
      .bindReference(values_.averagingTc)
      .callback([this] {
        averaging_.setTcFactor(values_.averagingTc);
        notifyRestart();
      })
      .makeAndRegister();
  param(N::averagingSample)
      .bindReference(values_.averagingSample)
      .callback([this] {
        averaging_.setMinSamples(static_cast<uint64_t>(values_.averagingSample));
        notifyRestart();
      })
      .makeAndRegister();
  param(N::averagingTime)
      .bindReference(values_.averagingTime)
      .callback([this] {
        averaging_.setMinTime(values_.averagingTime);
        notifyRestart();
      })
      .makeAndRegister();
  sincFilterParam_ = param(N::sincFilter)
                         .bindReference(values_.sincFilter)
                         .callback([this] { onChangeSincFilter(); })
                         .makeAndRegister();
  clearHistoryParam_ = param(N::clearHistory).callback(restarting).makeAndRegister();
  param(N::historyLength).bindReference(historyLength_).makeAndRegister();
  remainingTimeParam_ = param(N::remainingTime).makeAndRegister();
  startDelayParam_ = param(N::startDelay).callback([this] { onChangeStartDelay(); }).makeAndRegister();
  for (const auto* unsupported : {&N::awgControl, &N::filterMode}) {
    // The handler outlives this loop, so it captures its own copy of the path.
    const std::string path = unsupported->path;
    param(*unsupported)
        .callback([path] {
          logging::detail::LogRecord(logging::Severity::warning)
              << "Ignored node setting in the sweep: " << path
              << ", the node is not supported for this device";
        })
        .makeAndRegister();
  }
}

bool SweeperNodesWrapper::clearHistory() {
  if (clearHistoryParam_->getInt() == 0) {
    return false;
  }
  // Uses set rather than setWithoutCallback, so the parameter's handler requests a restart before
  // this returns. With the value back at 0, one request is reported once.
  clearHistoryParam_->set(int64_t{0});
  return true;
}

// NaN replaces the old estimate first, so the restart callback does not see a remaining time that
// belongs to the abandoned pass.
void SweeperNodesWrapper::notifyRestart() {
  remainingTimeParam_->set(std::numeric_limits<double>::quiet_NaN());
  restart_();
}

void SweeperNodesWrapper::restartIf(bool needed) {
  if (needed) {
    notifyRestart();
  }
}

// Writing the parameter runs onChangeDevice, which rebuilds the device set from the new text. The
// lower-case form is the one removeDevice compares with.
void SweeperNodesWrapper::setDevice(const DeviceSerial& serial) {
  deviceParam_->set(serial.toStringLowerCase());
}

bool SweeperNodesWrapper::addDevice(const DeviceSerial& serial) {
  // A serial already in the set returns here, without a second type check.
  if (!constParameters_.devices.insert(serial).second) {
    return false;
  }
  const DeviceType& type = constParameters_.deviceProps.type(serial);
  if (!isLockinDeviceType(type.code())) {
    throwWithLocation(
        VXAPIException("The " + moduleName_ + " does not support the device type: " + toString(type) + "."));
  }
  return true;
}

bool SweeperNodesWrapper::removeDevice(const DeviceSerial& serial) {
  if (serial.toStringLowerCase() == deviceParam_->getString()) {
    return false;
  }
  // One subscribed path on the device is enough to keep it in the set.
  for (const NodePath& path : constParameters_.subscribedPaths) {
    if (DeviceSerial::fromPath(path.string()) == serial) {
      return false;
    }
  }
  return constParameters_.devices.erase(serial) != 0;
}

void SweeperNodesWrapper::addSubscribedPath(const NodePath& path) {
  constParameters_.subscribedPaths.insert(path);
  const DeviceSerial serial = DeviceSerial::fromPath(path.string());
  // Logs only when this path brought in a new device, not for further paths on a known one.
  if (addDevice(serial)) {
    logAddSubscriptionDevice(path, serial);
  }
  // Only paths that yield a demodulator index concern the bandwidth control.
  if (const auto index = getDemodulatorIndex(path)) {
    bandwidthControl_.addDemodulator(serial, *index);
  }
}

void SweeperNodesWrapper::removeSubscribedPath(const NodePath& path) {
  // Has to come before removeDevice, which would otherwise find this very path and keep the
  // device. With two paths on one device, removing the first keeps the device and removing the
  // second can drop it.
  constParameters_.subscribedPaths.erase(path);
  const DeviceSerial serial = DeviceSerial::fromPath(path.string());
  if (removeDevice(serial)) {
    logging::detail::LogRecord(logging::Severity::debug)
        << "Unsubscribed from node '" << path.string() << "'. No subscriptions to device '"
        << serial.toString() << "' remaining. Will remove device from list.";
  }
  if (const auto index = getDemodulatorIndex(path)) {
    bandwidthControl_.removeDemodulator(serial, *index);
  }
}

void SweeperNodesWrapper::clearSubscribedPaths() {
  constParameters_.subscribedPaths.clear();
  // Rebuilds the set from the device parameter alone, so devices that came in only through
  // subscriptions disappear.
  updateDevices();
  bandwidthControl_.clearDemodulators();
}

void SweeperNodesWrapper::updateDevices() {
  constParameters_.devices.clear();
  // Serial 0 stands for no primary device; it stays when the text is empty or a device is refused
  // below.
  constParameters_.primaryDevice = DeviceSerial(0);
  const std::string text = deviceParam_->getString();
  if (text.empty()) {
    return;
  }
  const std::vector<std::string> serials = splitDevices(text);
  for (const std::string& serial : serials) {
    // A serial named twice is added once; the false result for the repeat is ignored.
    addDevice(DeviceSerial(serial));
  }
  // Set after the loop, so the first named device becomes primary only once all of them were
  // accepted.
  constParameters_.primaryDevice = DeviceSerial(serials.front());
}

bool SweeperNodesWrapper::isAnyDeviceOfType(DeviceTypeCode code) const {
  for (const DeviceSerial& serial : constParameters_.devices) {
    if (constParameters_.deviceProps.type(serial).code() == code) {
      return true;
    }
  }
  return false;
}

// Points in their plain order, before the scan mode rearranges them. The logarithmic case depends
// on onChangeGridPoints having switched to linear when start or stop is not positive.
std::vector<double> SweeperNodesWrapper::makeRawGridPoints() const {
  const double start = startParam_->getDouble();
  const double stop = stopParam_->getDouble();
  const auto n = static_cast<size_t>(sampleCountParam_->getInt());
  switch (xMappingParam_->getInt()) {
    case 0:
      return makeLinearGrid(start, stop, n);
    case 1:
      return makeLogarithmicGrid(start, stop, n);
    default:
      throwWithLocation(VXAPIException("Unknown xmapping."));
  }
}

// Applies the scan mode to the raw points, so the result is in measuring order. Mode 0 returns
// them as they are.
std::vector<double> SweeperNodesWrapper::makeGridPoints() const {
  std::vector<double> raw = makeRawGridPoints();
  switch (constParameters_.scan) {
    case 0:
      return raw;
    case 1:
      return makeBinaryGrid(raw);
    case 2:
      return makeBidirectionalGrid(std::move(raw));
    case 3:
      return makeReverseGrid(std::move(raw));
    default:
      throwWithLocation(VXAPIException("Unknown scan."));
  }
}

void SweeperNodesWrapper::onChangeDevice() {
  try {
    updateDevices();
  } catch (...) {
    // addDevice inserts a serial before it checks the type, so after a refusal the set holds the
    // refused device and those named before it. Clearing drops them all, and the rethrow skips the
    // restart.
    constParameters_.devices.clear();
    throw;
  }
  notifyRestart();
}

void SweeperNodesWrapper::onChangeGridNode() {
  std::string text = correctGuiPath(gridNode_);
  const std::string device = extractDeviceFromPath(text);
  if (!device.empty()) {
    // Runs onChangeDevice at once, which replaces the device set and requests a restart of its
    // own. If it throws, the grid sequence and the frequency flag keep their old values.
    deviceParam_->set(device);
    text = getRelativePath(text);
  } else if (!text.empty() && text.front() == '/') {
    // Without a device only the leading slash goes: "/oscs/0/freq" becomes "oscs/0/freq", the
    // relative form the matching below works on.
    text.erase(0, 1);
  }
  // A plain assignment to the bound member, which does not run this handler again. It has to
  // precede the next two steps, as both read gridNode_.
  gridNode_ = text;
  // The grid points do not depend on the node, so the existing ones are reused and only the
  // sequence of node settings is rebuilt.
  constParameters_.gridSequence =
      makeSweeperGridSequence(constParameters_.gridPoints, gridNode_, getKvtenBands());
  constParameters_.frequencyGrid = FrequencyPath::match(RelativePath(gridNode_));
  notifyRestart();
}

void SweeperNodesWrapper::onChangeGridPoints() {
  if (startParam_->getDouble() <= 0.0 || stopParam_->getDouble() <= 0.0) {
    // A logarithmic grid needs positive ends: with start -10 and mapping 1, the mapping falls back
    // to 0. This function is also the mapping's handler, so a write with callback would enter it
    // again.
    xMappingParam_->setWithoutCallback(int64_t{0});
  }
  // Points and sequence are both built in locals before either is stored. If one step throws, the
  // previous grid and its sequence stay in place as a matching pair.
  std::vector<double> points = makeGridPoints();
  GridSequence sequence = makeSweeperGridSequence(points, gridNode_, getKvtenBands());
  constParameters_.gridPoints = std::move(points);
  constParameters_.gridSequence = std::move(sequence);
  notifyRestart();
}

void SweeperNodesWrapper::updateSettlingTc() {
  if (values_.order != 0) {
    // Skips the handler of settling/tc, which would log the deprecation warning and overwrite the
    // inaccuracy with its first-order conversion.
    settlingTcParam_->setWithoutCallback(DemodulatorFilter(static_cast<uint64_t>(values_.order))
                                             .inaccuracy2tc(settlingInaccuracyParam_->getDouble()));
  }
}

void SweeperNodesWrapper::onChangeSettlingTc() {
  const double inaccuracy = settlingTcToInaccuracy(settlingTcParam_->getDouble());
  // Skips the inaccuracy handler, which would recompute settling/tc for the current filter order
  // and replace the value just entered. Entering 5 stores an inaccuracy of about 0.0067 and leaves
  // settling/tc at 5.
  settlingInaccuracyParam_->setWithoutCallback(inaccuracy);
  settlingTime_.setMaxSettlingInaccuracy(inaccuracy);
  notifyRestart();
}

void SweeperNodesWrapper::onChangeSettlingInaccuracy() {
  updateSettlingTc();
  settlingTime_.setMaxSettlingInaccuracy(settlingInaccuracyParam_->getDouble());
  notifyRestart();
}

// The inaccuracy is the setting that holds; a new order changes only the number of time constants
// that corresponds to it.
void SweeperNodesWrapper::onChangeOrder() {
  updateSettlingTc();
  restartIf(bandwidthControl_.setOrder(values_.order));
}

void SweeperNodesWrapper::onChangeSincFilter() {
  // These are the same three types addDevice accepts, so the setting gets through only while none
  // of them is in the set. The throw leaves constParameters_.sincFilter as it was and requests no
  // restart.
  if (isAnyDeviceOfType(DeviceTypeCode::Kvten) || isAnyDeviceOfType(DeviceTypeCode::Blqen) ||
      isAnyDeviceOfType(DeviceTypeCode::Dxren)) {
    refuseSincFilter();
  }
  constParameters_.sincFilter = values_.sincFilter != 0;
  notifyRestart();
}

void refuseSincFilter() {
  throwWithLocation(VXAPIException("Sinc filter is not implemented for KVT and BLQ."));
}

void SweeperNodesWrapper::onChangeStartDelay() {
  startDelay_.setStartDelay(startDelayParam_->getDouble());
  // Takes the delay back from startDelay_ rather than from the parameter, so the estimate counts
  // with the value the delay object reports.
  remainingTime_.setStartDelay(startDelay_.startDelay());
  notifyRestart();
}

}  // namespace oxmira::detail
