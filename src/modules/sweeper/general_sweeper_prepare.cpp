// The general sweeper's preparation of a sweep (`resetState`): validation, the inventory of channels, fast or
// synchronous set mode, the demodulator filters and the bandwidth, the grid with its per-point tables,
// impedance ranging, the visiting order, the start settings and the time estimate.

#include <algorithm>
#include <cmath>

#include <boost/algorithm/string/case_conv.hpp>
#include <fmt/format.h>

#include "device/types/time_constant.h"
#include "errors/exception.h"
#include "logging/log_record.h"
#include "modules/common/module_signals.h"
#include "modules/sweeper/general_sweeper.h"
#include "modules/sweeper/sweep_event_statistics.h"
#include "modules/sweeper/sweep_grids.h"
#include "session/client_session.h"
#include "utils/numbers.h"
#include "utils/path/node_path.h"
#include "utils/pather.h"

namespace oxmira::detail {

using logging::Severity;
using logging::detail::LogRecord;

namespace {

// Upper bound on the polls in `collectPathsOfSlowMode`, so a stream that never runs empty cannot
// hold up the start of the sweep.
constexpr size_t kSlowModePolls = 10;
// In seconds. `prepareImpedanceRanging` writes it to the invalidation and minimum acquisition
// times of both input ranges.
constexpr double kImpedanceRangeTime = 0.08;
// In seconds. For points measured over one period it is the whole settling time when `filterMode`
// is 0, and the lower bound of it otherwise.
constexpr double kOnePeriodSettling = 0.2;

// Reads of one device's nodes through the module's session.
class DeviceNodes {
 public:
  // Keeps a reference to the session, so an object of this class must not outlive it. The serial
  // is bound once and fills `$device$` in each pattern expanded later.
  DeviceNodes(ClientSession& session, const std::string& serial) : session_(session), pather_("device", serial) {}

  // Binds a placeholder for the calls that follow: after `arg("demod", 3)` the pattern
  // "/$device$/demods/$demod$/rate" leads to the rate of demodulator 3. The binding stays until it
  // is replaced, so loops must bind the new index before they read or write.
  DeviceNodes& arg(const std::string& name, uint64_t value) {
    pather_.arg(name, value);
    return *this;
  }
  NodePath path(const std::string& pattern) const { return NodePath(pather_.expand(pattern)); }
  int64_t getInt(const std::string& pattern) { return session_.getInt(path(pattern)); }
  double getDouble(const std::string& pattern) { return session_.getDouble(path(pattern)); }
  void setInt(const std::string& pattern, int64_t value) { session_.setInt(path(pattern), value); }
  void setDouble(const std::string& pattern, double value) { session_.setDouble(path(pattern), value); }

 private:
  ClientSession& session_;
  Pather pather_;
};

// The oscillator of demodulator `index` when its oscselect node cannot be read; beyond the table a
// demodulator counts as on no oscillator (its index is never the swept one).
std::optional<uint64_t> defaultOscillator(DeviceFamily family, size_t index) {
  // The two tables differ at indices 3 and 6. With oscillator 0 swept, demodulator 6 is controlled
  // on an Nx4 (entry 0) but not on the other families (entry 1).
  static constexpr uint64_t kNx4[8] = {0, 0, 0, 1, 1, 1, 0, 1};
  static constexpr uint64_t kOthers[8] = {0, 0, 0, 0, 1, 1, 1, 1};
  if (index >= 8) {
    return std::nullopt;
  }
  return family == DeviceFamily::Nx4 ? kNx4[index] : kOthers[index];
}

// A filter order read or given, refused below 1 and above 8 before it becomes unsigned.
uint64_t checkedOrder(int64_t order) {
  // The test runs on the signed value. A node reading of -1 cast first would become a huge
  // unsigned number, and an order of 0 would later index `orderBandwidthLimits` at -1.
  if (order < 1) {
    throwWithLocation(VXAPIException("Order must be larger than zero."));
  }
  if (order > 8) {
    throwWithLocation(VXAPIException("Illegal order for demodulator."));
  }
  return static_cast<uint64_t>(order);
}

// Ratio of filter cutoff to signal frequency at which a filter of this order still damps the omega
// component by `omegaSuppression` decibels. Callers multiply it by the frequency and by
// `factor3dB()` before converting to a noise bandwidth.
double suppressionFactorOf(double omegaSuppression, uint64_t order) {
  // Written as a negation so that NaN lands here as well as zero and negative values. The huge
  // factor means that suppression puts no practical limit on the bandwidth.
  if (!(omegaSuppression > 0)) {
    return 1e9;
  }
  // For 40 dB and order 4 the exponent is 40 / 40 = 1, which gives 1 / sqrt(10 - 1) = 0.333: a 900
  // Hz signal allows about 300 Hz. The condition above keeps the exponent positive, so the root is
  // not taken of zero or less.
  return 1.0 / std::sqrt(std::pow(10.0, omegaSuppression / (10.0 * static_cast<double>(order))) - 1.0);
}

// Mirrors a table behind itself for the there-and-back scan: {1, 2, 3} becomes {1, 2, 3, 3, 2, 1}.
// The turning point is therefore measured twice.
template <typename T>
void appendReversedCopy(std::vector<T>& table) {
  // The original length has to be fixed before the loop, because the table grows while it is being
  // read.
  const size_t n = table.size();
  table.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    table.push_back(table[n - 1 - i]);
  }
}

}  // namespace

// Returns a permutation of 0 to n - 1. Scan 1 visits the grid coarse to fine, so that an
// unfinished sweep already covers the range roughly. The other scans go straight through, since
// `orderGrid` has already reversed or doubled the tables for them.
std::vector<uint64_t> makeVisitingOrder(size_t n, int64_t scan) {
  std::vector<uint64_t> order;
  order.reserve(n);
  if (scan != 1) {
    for (uint64_t i = 0; i < n; ++i) {
      order.push_back(i);
    }
    return order;
  }
  // A mask of low one bits. It is shortened until half of it no longer exceeds n, so the first
  // passes pick few or no indices. With n = 5 it starts at 7, with n = 0 at 1.
  uint64_t level = ~uint64_t{0};
  while ((level >> 1) > n) {
    level >>= 1;
  }
  std::vector<bool> taken(n, false);
  // Each pass takes the untaken indices whose low bits are all ones under the mask, then drops one
  // bit. For n = 5, mask 7 finds nothing, 3 takes index 3, 1 takes 1, and 0 takes 0, 2 and 4,
  // giving 3, 1, 0, 2, 4. Mask 0 matches every index, so the order always ends up complete.
  for (;; level >>= 1) {
    for (uint64_t j = 0; j < n && order.size() < n; ++j) {
      if (!taken[j] && (j & level) == level) {
        taken[j] = true;
        order.push_back(j);
      }
    }
    if (order.size() >= n || level == 0) {
      break;
    }
  }
  return order;
}

// The steps depend on each other: the mode needs the controlled demodulators, the filters need the
// mode, the per-point tables need the filters, and the run state needs the final grid length.
// `Preparation` carries the intermediate results that matter only during this call.
void GeneralSweeper::resetState() {
  LogRecord(Severity::debug) << "Sweep execute, averaging " << settings.averagingSample << " samples "
                             << settings.averagingTime << " s or " << settings.averagingTc << " x tc, settling "
                             << settings.settlingTime << "s or " << settings.settlingTc << " x tc ("
                             << settings.settlingInaccuracy << ")";
  // Comes before any subscription or node write, so a refused sweep leaves the device settings as
  // they were.
  validateSettings();
  takeChannelInventory();
  subscribeGridNodes();
  Preparation prep;
  findControlledDemods(prep);
  decideMode(prep);
  setUpDemodulators(prep);
  buildGridAndTables(prep);
  prepareImpedanceRanging();
  LogRecord(Severity::debug) << "Used settlingTimeFactor " << prep.settlingTimeFactor;
  // Must follow `prepareImpedanceRanging`, which still changes single points of the tables and
  // their share of the time estimate, and precede `resetRunState`, which sizes its vectors from
  // the grid and builds the visiting order.
  orderGrid();
  resetRunState();
  if (fastMode) {
    for (auto& device : deviceProps) {
      if (!device.imps.empty()) {
        suppressAutoRange(device, 0);
      }
    }
  }
  // Needs `gridIndex` from `resetRunState`, because the first point visited is not always the
  // first grid entry.
  checkFirstPoint();
  echoAllDevices();
  prepareRecordings();
  collectPathsOfSlowMode();
  if (settings.awgControl) {
    restartAwg();
  }
  // Comes last because it adds the overhead per point for the final grid length and then starts
  // the clock of the estimate.
  finishTimeEstimate();
}

void GeneralSweeper::validateSettings() {
  if (deviceParam->getString().empty()) {
    throwWithLocation(VXAPIException("Device has not been set. The parameter 'device' must be set to a device ID in "
                                     "order for the sweeper module to work."));
  }
  // The negated comparison also refuses equal limits and NaN in either of them. Downward sweeps
  // use the same ascending limits together with scan 3.
  if (!(settings.start < settings.stop)) {
    throwWithLocation(VXAPIException(
        fmt::format("Sweep start value must be smaller than stop value: start is {} and stop {}. A sweep runs from "
                    "start to stop; scan 3 (\"reverse\") runs it downwards, from stop to start.",
                    settings.start, settings.stop)));
  }
  // `buildGridAndTables` takes the distance between the first two grid values, which needs a
  // second point.
  if (settings.sampleCount < 2) {
    throwWithLocation(VXAPIException("At least two samples must be recorded in a sweep."));
  }
  if (settings.settlingTime < 0) {
    throwWithLocation(VXAPIException("Sweep settling time must be equal or larger zero."));
  }
}

// Fits the channel lists to the nodes the device reports now and clears what an earlier
// preparation found. The `subscribed` flags of impedances and boxcars are not touched here, and
// later steps rely on them to choose channels.
void GeneralSweeper::takeChannelInventory() {
  for (auto& device : deviceProps) {
    device.demods.resize(nodeCount(client(), device.serial, "demods"));
    device.imps.resize(nodeCount(client(), device.serial, "imps"));
    device.boxcars.resize(nodeCount(client(), device.serial, "boxcars"));
    for (auto& demod : device.demods) {
      reset(demod);
    }
    for (auto& imp : device.imps) {
      imp.enabled = false;
      imp.controlled = false;
      // NaN stands for a rate that has not been read. `readImpedanceChannels` fills it for
      // subscribed impedances.
      imp.rate = kSweeperNaN;
      imp.currentDemod = 0;
    }
    for (auto& boxcar : device.boxcars) {
      boxcar.enabled = false;
    }
  }
}

void GeneralSweeper::subscribeGridNodes() {
  for (auto& device : deviceProps) {
    // A Wkfeb swept by oscillator frequency gets the subscription regardless of the sinc setting.
    // In the remaining cases the grid node is subscribed only when the sinc filter is requested.
    if (gridIsOscFrequency && device.family == DeviceFamily::Wkfeb) {
      LogRecord(Severity::status) << "Device is an WKFEB.";
    } else if (!settings.sincFilter) {
      continue;
    }
    if (gridNode.empty()) {
      LogRecord(Severity::warning) << "Tried to subscribe to an empty grid node.";
      // Ends the whole loop rather than one round, since all devices share the same grid node.
      return;
    }
    Pather pather("device", device.serial);
    pather.arg("grid", gridNode);
    device.gridPath = pather.expand("/$device$/$grid$");
    const std::string path = device.gridPath;
    subscribeSignal(path, true);
  }
}

// Marks the demodulators whose oscillator is the swept one. `fastMode` is only provisional here:
// it says that the grid is an oscillator frequency, and `decideMode` withdraws it if no device has
// anything controlled.
void GeneralSweeper::findControlledDemods(Preparation& prep) {
  fastMode = isOscillatorGridNode(gridNode);
  for (auto& device : deviceProps) {
    device.anyControlled = false;
    if (fastMode) {
      // With the full match the second level is the one digit between "oscs/" and "/freq".
      oscIndex = static_cast<uint64_t>(gridNode[5] - '0');
      LogRecord(Severity::debug) << "Oscillator index " << oscIndex << " for path " << gridNode;
    }
    DeviceNodes nodes(client(), device.serial);
    try {
      for (size_t i = 0; i < device.demods.size(); ++i) {
        auto& demod = device.demods[i];
        demod.oscSelect = static_cast<uint64_t>(nodes.arg("demod", i).getInt("/$device$/demods/$demod$/oscselect"));
        demod.controlled = fastMode && demod.oscSelect == oscIndex;
        device.anyControlled = device.anyControlled || (demod.controlled && demod.subscribed);
      }
    } catch (const VXAPIException&) {
      if (device.family != DeviceFamily::Nx4) {
        LogRecord(Severity::error) << "All newer devices should have a valid oscselect node for the demodulators.";
      }
      // Starts again from the first demodulator, so selections read before the exception are
      // replaced by the family defaults. Beyond index 7 the default is empty and never equals
      // `oscIndex`, which leaves those demodulators uncontrolled.
      for (size_t i = 0; i < device.demods.size(); ++i) {
        auto& demod = device.demods[i];
        demod.oscSelect = oscIndex;
        demod.controlled = fastMode && defaultOscillator(device.family, i) == oscIndex;
        device.anyControlled = device.anyControlled || (demod.controlled && demod.subscribed);
      }
    }
    readImpedanceChannels(device, prep);
  }
}

// Extends the controlled set by the demodulators that subscribed impedances work with, even if
// those demodulators are not subscribed themselves. It runs after the demodulators' own
// oscillators are known, because it compares the impedance's oscillator with theirs.
void GeneralSweeper::readImpedanceChannels(DeviceProp& device, Preparation& prep) {
  twoTerminal = false;
  DeviceNodes nodes(client(), device.serial);
  const uint64_t demodCount = device.demods.size();
  try {
    for (size_t j = 0; j < device.imps.size(); ++j) {
      auto& imp = device.imps[j];
      nodes.arg("imp", j);
      imp.enabled = nodes.getInt("/$device$/imps/$imp$/enable") == 1;
      if (!imp.subscribed) {
        continue;
      }
      // A negative selection becomes a very large number through the cast, so the `demodCount`
      // checks below reject it along with indices that are merely too high.
      const auto oscillator = static_cast<uint64_t>(nodes.getInt("/$device$/imps/$imp$/demod/oscselect"));
      const auto voltage = static_cast<uint64_t>(nodes.getInt("/$device$/imps/$imp$/voltage/demodselect"));
      const auto current = static_cast<uint64_t>(nodes.getInt("/$device$/imps/$imp$/current/demodselect"));
      const int64_t mode = nodes.getInt("/$device$/imps/$imp$/mode");
      twoTerminal = twoTerminal || mode == 1;
      bool voltageOn = false;
      if (mode == 0 && voltage < demodCount) {
        auto& demod = device.demods[voltage];
        voltageOn = fastMode && oscillator == demod.oscSelect;
        demod.controlled = demod.controlled || voltageOn;
        demod.usedByImpedance = true;
        device.anyControlled = true;
      }
      bool currentOn = false;
      if (current < demodCount) {
        auto& demod = device.demods[current];
        currentOn = fastMode && oscillator == demod.oscSelect;
        demod.controlled = demod.controlled || currentOn;
        demod.usedByImpedance = true;
        device.anyControlled = true;
      }
      // In mode 0 both the voltage and the current demodulator must run on the impedance's
      // oscillator. In other modes the current demodulator alone decides.
      imp.controlled = fastMode && currentOn && (mode != 0 || voltageOn);
      imp.rate = nodes.getDouble("/$device$/imps/$imp$/demod/rate");
      imp.currentDemod = current;
    }
  } catch (const VXAPIException&) {
    LogRecord(Severity::warning) << "Cannot access impedance registers.";
  }
  prep.controlledFound = prep.controlledFound || device.anyControlled;
}

// Settles the final mode. All later steps that depend on `fastMode` must come after this call.
void GeneralSweeper::decideMode(const Preparation& prep) {
  // Remembered before `fastMode` may be cleared, so that an oscillator sweep without controlled
  // demodulators gets the first message and not the second one as well.
  const bool oscillatorGrid = fastMode;
  if (fastMode && !prep.controlledFound) {
    fastMode = false;
    LogRecord(Severity::warning) << "Sweeper will run in slower synchronous set mode. "
                                 << "Enable controlled demodulators to get fast mode.";
  }
  if (!oscillatorGrid) {
    LogRecord(Severity::status)
        << "Sweeper will run in slower synchronous set mode as sweep parameter is not a oscillator frequency.";
  }
}

// ---- demodulator setup ----

void GeneralSweeper::setUpDemodulators(Preparation& prep) {
  for (const auto& device : deviceProps) {
    const auto used = std::find_if(device.demods.begin(), device.demods.end(), isUsed);
    if (used == device.demods.end()) {
      continue;
    }
    prep.usedDemodFound = true;
    // Detection is done only while no minimum is known and the sweeper sets the bandwidth itself.
    // The first device with a used demodulator provides the value, and a nonzero result keeps
    // later devices from repeating it.
    if (floatEqual(minTimeConstant, 0.0) && settings.bandwidthControl != 0) {
      minTimeConstant = detectMinTc(static_cast<uint64_t>(used - device.demods.begin()));
    }
  }
  const uint64_t order = chooseFilterOrder();
  if (fastMode) {
    for (auto& device : deviceProps) {
      if (!device.imps.empty()) {
        suppressAutoRange(device, 0);
      }
    }
  }
  filterOrder = order;
  // A first value for the common order. With manual bandwidth control, `takeManualBandwidth`
  // replaces it with the factor of the demodulator that settles slowest.
  prep.settlingTimeFactor = DemodulatorFilter(filterOrder).inaccuracy2tc(settings.settlingInaccuracy);
  if (settings.bandwidthControl == 0) {
    takeManualBandwidth(prep);
  } else if (fastMode) {
    setFastBandwidthControl();
  } else {
    setSynchronousBandwidthControl();
  }
  LogRecord(Severity::debug) << "Sweep fast: " << fastMode << ", bandwidth control: " << settings.bandwidthControl
                             << ", bw: " << settings.bandwidth;
  // Runs after the branches above because it reads back the time constants and orders they may
  // have written.
  summariseDemodulators(prep);
  prep.orderBandwidthLimits.clear();
  for (uint64_t o = 1; o <= 8; ++o) {
    double limit = DemodulatorFilter(o).tc2nebw(minTimeConstant);
    if (settings.bandwidthControl == 2) {
      // The argument order matters: `std::min` returns its first argument when the second is NaN,
      // so an unset maximum leaves the limit from the time constant in force. Entry o - 1 belongs
      // to order o.
      limit = std::min(limit, settings.maxBandwidth);
    }
    prep.orderBandwidthLimits.push_back(limit);
  }
}

// An explicit order wins. Order 0 means taking over the order of the first used demodulator found,
// and 4 if there is none or the node reads 0. Both ways end in the same range check.
uint64_t GeneralSweeper::chooseFilterOrder() {
  int64_t order = settings.order;
  if (order == 0) {
    order = 4;
    for (const auto& device : deviceProps) {
      const auto used = std::find_if(device.demods.begin(), device.demods.end(), isUsed);
      if (used == device.demods.end()) {
        continue;
      }
      const int64_t read = DeviceNodes(client(), device.serial)
                               .arg("demod", static_cast<uint64_t>(used - device.demods.begin()))
                               .getInt("/$device$/demods/$demod$/order");
      if (read != 0) {
        order = read;
      }
      break;
    }
  }
  return checkedOrder(order);
}

// Leaves the demodulators' filters as the user set them and derives the sweep's bandwidth and
// settling factor from them. Nothing is written to the device's demodulator nodes here.
void GeneralSweeper::takeManualBandwidth(Preparation& prep) {
  double maxTc = minTimeConstant;
  uint64_t slowestOrder = filterOrder;
  double longestSettling = 0.0;
  for (auto& device : deviceProps) {
    DeviceNodes nodes(client(), device.serial);
    for (size_t i = 0; i < device.demods.size(); ++i) {
      auto& demod = device.demods[i];
      if (isUsed(demod)) {
        nodes.arg("demod", i);
        const double tc = nodes.getDouble("/$device$/demods/$demod$/timeconstant");
        const double rate = nodes.getDouble("/$device$/demods/$demod$/rate");
        const uint64_t order = checkedOrder(nodes.getInt("/$device$/demods/$demod$/order"));
        const double factor = DemodulatorFilter(order).inaccuracy2tc(settings.settlingInaccuracy);
        // The settling factor comes from the largest product of factor and time constant, the
        // bandwidth from the largest time constant alone, and these can be different demodulators.
        // With 5 x 0.02 s = 0.1 s and 12 x 0.01 s = 0.12 s, the second gives the factor and the
        // first the bandwidth.
        if (factor * tc > longestSettling) {
          prep.settlingTimeFactor = factor;
        }
        longestSettling = std::max(longestSettling, factor * tc);
        if (tc > maxTc) {
          slowestOrder = order;
        }
        maxTc = std::max(maxTc, tc);
        demod.rate = rate;
      }
      // Writes the factor back into the parameter, so that it shows the settling that results from
      // the filters. The comparison avoids setting a value that is already there.
      if (!floatEqual(settings.settlingTc, prep.settlingTimeFactor)) {
        settings.settlingTc = prep.settlingTimeFactor;
        settlingTcParam->set(settings.settlingTc);
      }
    }
  }
  if (floatEqual(maxTc, 0.0)) {
    LogRecord(Severity::error)
        << "Timeconstant is zero. This condition is illegal and could only be triggered if no demodulator is "
           "subscribed.";
  }
  settings.bandwidth = DemodulatorFilter(slowestOrder).tc2nebw(maxTc);
}

// Sets only the order, because in this mode the time constants are worked out per grid point in
// `buildGridAndTables`. It also makes sure that samples arrive at a usable rate.
void GeneralSweeper::setFastBandwidthControl() {
  bool fastEnough = false;
  for (auto& device : deviceProps) {
    DeviceNodes nodes(client(), device.serial);
    for (size_t i = 0; i < device.demods.size(); ++i) {
      auto& demod = device.demods[i];
      nodes.arg("demod", i);
      if (isUsed(demod)) {
        nodes.setInt("/$device$/demods/$demod$/order", static_cast<int64_t>(filterOrder));
      }
      demod.order = filterOrder;
      demod.rate = nodes.getDouble("/$device$/demods/$demod$/rate");
      // One used demodulator above 0.01 is enough to leave all rates alone. They are raised
      // together only if none qualifies.
      fastEnough = fastEnough || (isUsed(demod) && demod.rate > 0.01);
    }
  }
  if (fastEnough) {
    return;
  }
  LogRecord(Severity::warning)
      << "All subscribed demodulator sampling rates are smaller than 10mHz. Will force higher value.";
  setUsedDemods("rate", 200.0, false);
  for (auto& device : deviceProps) {
    for (auto& demod : device.demods) {
      if (isUsed(demod)) {
        // Repeats the forced rate in the local state, since `summariseDemodulators` takes the
        // minimum rate from there and the overhead per point is divided by it.
        demod.rate = 200.0;
      }
    }
  }
}

// Finds one bandwidth for the whole sweep and writes it to every used demodulator. In the
// automatic case this is the narrowest bandwidth that any of them needs at its present oscillator
// frequency. In the fixed case the given bandwidth stays and only the sinc filters are decided.
void GeneralSweeper::setSynchronousBandwidthControl() {
  const DemodulatorFilter filter(filterOrder);
  const double k = suppressionFactorOf(settings.omegaSuppression, filterOrder);
  const bool automatic = settings.bandwidth <= 0 || settings.bandwidthControl == 2;
  const bool fixed = !automatic && settings.bandwidthControl == 1;
  if (automatic) {
    // Starting value for the minimum taken below, and therefore the widest bandwidth the automatic
    // case can give. It also remains if no used demodulator has a positive frequency.
    settings.bandwidth = 2000.0;
  }
  if (automatic || fixed) {
    for (auto& device : deviceProps) {
      DeviceNodes nodes(client(), device.serial);
      for (size_t i = 0; i < device.demods.size(); ++i) {
        auto& demod = device.demods[i];
        if (!isUsed(demod)) {
          continue;
        }
        nodes.arg("demod", i).arg("osc", demod.oscSelect);
        const double frequency = nodes.getDouble("/$device$/oscs/$osc$/freq");
        if (!(frequency > 0)) {
          continue;
        }
        const double omegaBandwidth = filter.bw3dB2nebw(k * frequency * filter.factor3dB());
        // For demodulators that belong to an impedance the sinc state is read and respected, not
        // set. The `continue` skips the write further down.
        if (demod.usedByImpedance) {
          demod.sinc = nodes.getInt("/$device$/demods/$demod$/sinc") == 1;
          if (automatic && demod.sinc) {
            settings.bandwidth = std::min(settings.bandwidth, std::min(frequency, 50.0));
          } else if (automatic) {
            settings.bandwidth = std::min(settings.bandwidth, omegaBandwidth);
          }
          continue;
        }
        double nebw = omegaBandwidth;
        if (automatic) {
          // Below 50 Hz the sinc filter takes over and the bandwidth follows the frequency: at 20
          // Hz it becomes 20 Hz.
          demod.sinc = settings.sincFilter && frequency < 50;
          if (demod.sinc) {
            nebw = std::min(frequency, 50.0);
          }
          settings.bandwidth = std::min(settings.bandwidth, nebw);
        } else {
          // With a fixed bandwidth, sinc is switched on where the filter alone would be too wide
          // to reach the requested suppression.
          demod.sinc = settings.sincFilter && omegaBandwidth < settings.bandwidth;
        }
        nodes.setInt("/$device$/demods/$demod$/sinc", demod.sinc ? 1 : 0);
      }
    }
  }
  // The time constant needs the minimum over all devices, so it can be computed only after the
  // loop above has finished. That is why the devices are walked a second time.
  const double tc = filter.nebw2tc(settings.bandwidth);
  for (auto& device : deviceProps) {
    DeviceNodes nodes(client(), device.serial);
    for (size_t i = 0; i < device.demods.size(); ++i) {
      auto& demod = device.demods[i];
      nodes.arg("demod", i);
      if (isUsed(demod)) {
        nodes.setInt("/$device$/demods/$demod$/order", static_cast<int64_t>(filterOrder));
        nodes.setDouble("/$device$/demods/$demod$/timeconstant", tc);
      }
      demod.order = filterOrder;
      demod.rate = nodes.getDouble("/$device$/demods/$demod$/rate");
    }
  }
}

// Collects what the grid tables need: the lowest rate, the lowest harmonic and whether sinc is in
// use. It stores the order and time constant found on the device, which may differ between
// demodulators under manual control.
void GeneralSweeper::summariseDemodulators(Preparation& prep) {
  sincActive = false;
  for (auto& device : deviceProps) {
    DeviceNodes nodes(client(), device.serial);
    for (size_t i = 0; i < device.demods.size(); ++i) {
      auto& demod = device.demods[i];
      if (isUsed(demod)) {
        nodes.arg("demod", i);
        const double tc = nodes.getDouble("/$device$/demods/$demod$/timeconstant");
        const uint64_t order = checkedOrder(nodes.getInt("/$device$/demods/$demod$/order"));
        const int64_t harmonic = nodes.getInt("/$device$/demods/$demod$/harmonic");
        const int64_t sinc = nodes.getInt("/$device$/demods/$demod$/sinc");
        demod.timeConstant = tc;
        demod.bandwidth = DemodulatorFilter(order).tc2nebw(tc);
        demod.sinc = sinc == 1;
        // A harmonic below 1 would make frequencies and periods meaningless: it counts as 1.
        demod.harmonic = harmonic < 1 ? 1 : static_cast<uint64_t>(harmonic);
        demod.order = order;
        // Fast mode with bandwidth control decides about sinc point by point in the tables, so the
        // device's filter is switched off here as the starting state.
        if (settings.bandwidthControl != 0 && fastMode) {
          nodes.setInt("/$device$/demods/$demod$/sinc", 0);
          demod.sinc = false;
        } else {
          prep.sincInUse = prep.sincInUse || sinc != 0;
          if (demod.controlled) {
            sincActive = sincActive || prep.sincInUse;
          }
        }
        // A rate that was never read is NaN and must not enter the minimum that later serves as a
        // divisor.
        if (!std::isnan(demod.rate)) {
          prep.minDemodRate = std::min(prep.minDemodRate, demod.rate);
        }
        if (demod.harmonic < prep.minHarmonic) {
          prep.minHarmonic = demod.harmonic;
          prep.harmonicFound = true;
        }
      }
      LogRecord(Severity::debug) << "D" << i << " " << device.serial << ": subscribed=" << demod.subscribed
                                 << ", active=" << demod.controlled << ", sinc=" << demod.sinc
                                 << ", harm=" << demod.harmonic << ", order=" << demod.order
                                 << ", rate=" << demod.rate << ", tc=" << demod.timeConstant;
    }
  }
}

// ---- grid and per-point tables ----

void GeneralSweeper::buildGridAndTables(Preparation& prep) {
  grid.clear();
  bandwidths.clear();
  timeConstants.clear();
  settlingTimes.clear();
  sincPoints.clear();
  onePeriodPoints.clear();
  averagingUnits.clear();
  if (settings.xMapping == 1) {
    grid = makeLogarithmicGrid(settings.start, settings.stop, settings.sampleCount);
    // The flag is set only for a logarithmic grid with automatic bandwidth and cleared for linear
    // grids, so it does not carry over from an earlier sweep.
    settings.logAutoBandwidth = settings.bandwidthControl == 2;
  } else {
    grid = makeLinearGrid(settings.start, settings.stop, settings.sampleCount);
    settings.logAutoBandwidth = false;
  }
  const double suppressionFactor = suppressionFactorOf(settings.omegaSuppression, filterOrder);

  bool boxcarOnSweptOscillator = false;
  uint64_t boxcarPeriods = 0;
  double boxcarSettlingTime = 0.0;
  try {
    for (const auto& device : deviceProps) {
      DeviceNodes nodes(client(), device.serial);
      for (size_t j = 0; j < device.boxcars.size(); ++j) {
        if (!device.boxcars[j].subscribed) {
          continue;
        }
        nodes.arg("boxcar", j);
        const bool enabled = nodes.getInt("/$device$/boxcars/$boxcar$/enable") == 1;
        const int64_t periods = nodes.getInt("/$device$/boxcars/$boxcar$/periods");
        const auto oscillator = static_cast<uint64_t>(nodes.getInt("/$device$/boxcars/$boxcar$/oscselect"));
        const double frequency = nodes.arg("osc", oscillator).getDouble("/$device$/oscs/$osc$/freq");
        if (fastMode && oscillator == oscIndex) {
          // A boxcar on the swept oscillator has a settling time that changes with the point, so
          // only its period count is kept. For other oscillators the time is fixed: 100 periods at
          // 1 kHz need 2 x 100 / 1000 = 0.2 s.
          boxcarOnSweptOscillator = true;
          boxcarPeriods = periods < 0 ? 0 : static_cast<uint64_t>(periods);
        } else if (frequency > 0) {
          boxcarSettlingTime = std::max(boxcarSettlingTime, 2.0 * static_cast<double>(periods) / frequency);
        }
        if (!enabled) {
          LogRecord(Severity::warning) << "Boxcar " << j << " is subscribed but not enabled.";
        }
      }
    }
  } catch (const VXAPIException&) {
    LogRecord(Severity::warning) << "Cannot access boxcar registers.";
  }

  totalTimeEstimate = 0.0;
  if (prep.usedDemodFound) {
    // Time to collect the required samples at the slowest used rate: 10 samples at 200 per second
    // add 0.05 s to each point.
    pointOverhead = static_cast<double>(settings.averagingSample) / prep.minDemodRate;
  } else {
    // Without a used demodulator there is no rate to go by, so fixed estimates apply. Fast mode
    // with bandwidth control 1 gives 0.015 + 0.006 = 0.021 s per point.
    pointOverhead = fastMode ? 0.015 : 0.1;
    static constexpr double kControlOverhead[3] = {0.005, 0.006, 0.007};
    if (settings.bandwidthControl >= 0 && settings.bandwidthControl <= 2) {
      pointOverhead += kControlOverhead[settings.bandwidthControl];
    }
  }

  const hw::TimeConstant quantiser(deviceProps.empty() ? DeviceFamily::Rmd : deviceProps.front().family);
  double longestSincPeriod = 0.0;
  // Outside fast mode one sinc period serves the whole grid. It is the longest among the
  // subscribed demodulators, at the oscillator frequencies read now.
  if (!fastMode) {
    for (const auto& device : deviceProps) {
      DeviceNodes nodes(client(), device.serial);
      for (size_t i = 0; i < device.demods.size(); ++i) {
        const auto& demod = device.demods[i];
        if (!demod.subscribed || !demod.sinc) {
          continue;
        }
        nodes.arg("demod", i);
        const auto oscillator = static_cast<uint64_t>(nodes.getInt("/$device$/demods/$demod$/oscselect"));
        const int64_t harmonic = nodes.getInt("/$device$/demods/$demod$/harmonic");
        const double frequency = nodes.arg("osc", oscillator).getDouble("/$device$/oscs/$osc$/freq");
        const double demodFrequency = frequency * static_cast<double>(harmonic);
        if (frequency > 0 && demodFrequency > 0) {
          longestSincPeriod = std::max(longestSincPeriod, 1.0 / demodFrequency);
        }
      }
    }
  }

  const DemodulatorFilter filter(filterOrder);
  // Adds one entry per point to each parallel table, so the same index always describes the same
  // point. Bandwidth varies between points only in fast mode with control 2, apart from the limits
  // applied to all points.
  for (size_t n = 0; n < grid.size(); ++n) {
    bool sincPoint = prep.sincInUse && fastMode;
    double nebw = settings.bandwidth;
    // The lowest harmonic in use gives the slowest signal and hence the strictest demand on
    // bandwidth and waiting time.
    const double f = prep.harmonicFound ? grid[n] * static_cast<double>(prep.minHarmonic) : grid[n];
    if (fastMode && settings.bandwidthControl == 2) {
      nebw = filter.bw3dB2nebw(suppressionFactor * f * filter.factor3dB());
      if (settings.sincFilter && f < 50) {
        nebw = std::min(f, 50.0);
        sincPoint = true;
      } else if (!settings.bandwidthOverlap) {
        // Keeps neighbouring points from overlapping: with a 100 Hz step and harmonic 1 the
        // bandwidth is at most 50 Hz. The first point has no predecessor and uses the step after
        // it.
        const double step = n == 0 ? grid[1] - grid[0] : grid[n] - grid[n - 1];
        nebw = std::min(nebw, step * 0.5 * static_cast<double>(prep.minHarmonic));
      }
    }
    if (fastMode && settings.bandwidthControl == 1 && settings.sincFilter && !floatEqual(f, 0.0)) {
      sincPoint = sincPoint || nebw > filter.bw3dB2nebw(suppressionFactor * f * filter.factor3dB());
    }
    double tc = filter.nebw2tc(std::min(nebw, prep.orderBandwidthLimits.at(filterOrder - 1)));
    // The round trip replaces the wanted time constant with the one that the device's coding can
    // express. The bandwidth is then computed back from it, so both tables describe the same
    // filter.
    tc = quantiser.eps2tc(quantiser.tc2eps(tc));
    bandwidths.push_back(filter.tc2nebw(tc));
    timeConstants.push_back(tc);
    // A zero frequency has no finite period. Using 0 keeps infinity out of the settling times and
    // the total.
    const double period = floatEqual(f, 0.0) ? 0.0 : 1.0 / f;
    const double unit = sincPoint ? period : longestSincPeriod;
    averagingUnits.push_back(prep.usedDemodFound ? std::max(unit, tc) : 0.0);
    double settle = std::max({boxcarOnSweptOscillator ? 2.0 * static_cast<double>(boxcarPeriods) * period : 0.0,
                              boxcarSettlingTime, settings.settlingTime});
    if (prep.usedDemodFound) {
      // The filter has to settle and, with sinc, two further periods must pass. A 10 ms time
      // constant with factor 10 at a 10 Hz sinc point gives 0.1 + 0.2 = 0.3 s, unless a boxcar or
      // the configured settling time asks for more.
      settle = std::max(settle, tc * prep.settlingTimeFactor + 2.0 * unit);
    }
    settlingTimes.push_back(settle);
    sincPoints.push_back(sincPoint ? 1 : 0);
    onePeriodPoints.push_back(0);
    totalTimeEstimate += settings.averagingTc * averagingUnits.back() + settle;
  }
}

// ---- impedance ranging ----

void GeneralSweeper::prepareImpedanceRanging() {
  fullAutoRange = false;
  currentInputAutoRange = true;
  signalInputAutoRange = true;
  rangeStepping = false;
  onePeriod = false;
  double minImpedanceRate = 860000.0;
  try {
    for (const auto& device : deviceProps) {
      DeviceNodes nodes(client(), device.serial);
      for (size_t j = 0; j < device.imps.size(); ++j) {
        const auto& imp = device.imps[j];
        if (!imp.enabled || !imp.subscribed) {
          continue;
        }
        nodes.arg("imp", j);
        const int64_t autoRange = nodes.getInt("/$device$/imps/$imp$/auto/inputrange");
        const int64_t currentInput = nodes.getInt("/$device$/imps/$imp$/current/inputselect");
        const int64_t voltageInput = nodes.getInt("/$device$/imps/$imp$/voltage/inputselect");
        fullAutoRange = fullAutoRange || autoRange == 1;
        rangeStepping = rangeStepping || autoRange != 0;
        // Starts as true and stays so only while each enabled and subscribed impedance has an
        // input selection below 8. The signal input below follows the same rule.
        currentInputAutoRange = currentInputAutoRange && currentInput < 8;
        signalInputAutoRange = signalInputAutoRange && voltageInput < 8;
        const bool onePeriodEnabled = nodes.getInt("/$device$/imps/$imp$/oneperiod/enable") == 1;
        // A current demodulator the device does not list has no rate: it leaves the minimum alone.
        if (onePeriodEnabled && imp.currentDemod < device.demods.size() &&
            !std::isnan(device.demods[imp.currentDemod].rate)) {
          minImpedanceRate = std::min(minImpedanceRate, device.demods[imp.currentDemod].rate);
        }
        onePeriod = onePeriod || onePeriodEnabled;
      }
      if (fastMode && fullAutoRange) {
        LogRecord(Severity::status) << "Found impedance in auto range mode. Will set invalidation time to "
                                    << kImpedanceRangeTime << "s.";
        nodes.setDouble("/$device$/raw/sigins/0/rangestep/invalidatetime", kImpedanceRangeTime);
        nodes.setDouble("/$device$/raw/currins/0/rangestep/invalidatetime", kImpedanceRangeTime);
        nodes.setDouble("/$device$/raw/sigins/0/rangestep/minacquisitiontime", kImpedanceRangeTime);
        nodes.setDouble("/$device$/raw/currins/0/rangestep/minacquisitiontime", kImpedanceRangeTime);
      }
    }
    if (onePeriod) {
      // Called after all devices have been read, because it needs the lowest rate among the
      // current demodulators of the impedances with one-period measurement.
      handleOnePeriod(minImpedanceRate);
    }
  } catch (const VXAPIException&) {
    LogRecord(Severity::warning) << "Cannot access impedance registers.";
  }
  if (rangeStepping && !deviceProps.empty()) {
    readFrequencyLimits();
  }
}

// Fills eight pairs of range and frequency from the first device, with the table chosen by the
// two- or four-terminal mode that `readImpedanceChannels` found.
void GeneralSweeper::readFrequencyLimits() {
  frequencyLimits.clear();
  DeviceNodes nodes(client(), deviceProps.front().serial);
  try {
    const std::string base = std::string("/$device$/system/impedance/") + (twoTerminal ? "freqlimit2T" : "freqlimit4T");
    for (uint64_t index = 0; index < 8; ++index) {
      nodes.arg("index", index);
      const double range = nodes.getDouble(base + "/$index$/range");
      const double frequency = nodes.getDouble(base + "/$index$/freq");
      frequencyLimits.emplace_back(range, frequency);
    }
  } catch (const VXAPIException&) {
    LogRecord(Severity::warning) << "Cannot access frequency limit registers. Use Fallback values.";
    // `assign` also discards pairs that were read before the exception, so device values and
    // fallback values are never mixed. Entries not set below stay at zero, and the list keeps its
    // length of eight.
    frequencyLimits.assign(8, {0.0, 0.0});
    frequencyLimits[0] = {0.01, 10000000.0};
    frequencyLimits[1] = {0.001, 1000000.0};
    if (twoTerminal) {
      frequencyLimits[2] = {0.0001, 50000.0};
      frequencyLimits[3] = {0.00001, 1000.0};
    } else {
      frequencyLimits[2] = {0.00001, 1000.0};
    }
    LogRecord(Severity::status) << "Sweeper: wrote standard frequency limits.";
  }
}

// Reworks the table entries of the points that can be measured over a single period. It must run
// before `orderGrid`, while the estimate still counts each point once.
void GeneralSweeper::handleOnePeriod(double rate) {
  if (!onePeriod) {
    return;
  }
  const DemodulatorFilter filter(filterOrder);
  for (size_t i = 0; i < grid.size(); ++i) {
    if (!allowsOnePeriod(grid[i], rate)) {
      continue;
    }
    // Takes out this point's old share with the values that `buildGridAndTables` added. The new
    // share goes in after the entries are changed, so the total stays equal to the sum over the
    // tables.
    totalTimeEstimate -= settings.averagingTc * averagingUnits[i] + settlingTimes[i];
    sincPoints[i] = 0;
    onePeriodPoints[i] = 1;
    if (settings.bandwidthControl == 2) {
      // The NaN test is needed here because `std::min` would return an unset maximum when it is
      // the first argument. A maximum of 30 gives 30, while 500 or no maximum gives 100.
      const double b = std::isnan(settings.maxBandwidth) ? 100.0 : std::min(settings.maxBandwidth, 100.0);
      bandwidths[i] = filter.bw3dB2nebw(b);
      timeConstants[i] = filter.bw3dB2tc(b);
    }
    if (settings.filterMode != 0) {
      settlingTimes[i] = std::max({filter.inaccuracy2tc(settings.settlingInaccuracy) * timeConstants[i],
                                   settings.settlingTime, kOnePeriodSettling});
      averagingUnits[i] = timeConstants[i];
    } else {
      settlingTimes[i] = kOnePeriodSettling;
      averagingUnits[i] = 0.0;
    }
    totalTimeEstimate += settings.averagingTc * averagingUnits[i] + settlingTimes[i];
    // The measurement itself lasts one period, so a point at 0.1 Hz adds 10 s. The bound keeps
    // zero and extremely low values from being divided by.
    if (grid[i] > 2e-7) {
      totalTimeEstimate += 1.0 / grid[i];
    }
  }
}

// Arranges all seven per-point tables in the direction of the scan. A new per-point table has to
// be added to both branches, or its entries would belong to other points after the reordering.
void GeneralSweeper::orderGrid() {
  if (settings.scan == 3) {
    std::reverse(grid.begin(), grid.end());
    std::reverse(bandwidths.begin(), bandwidths.end());
    std::reverse(timeConstants.begin(), timeConstants.end());
    std::reverse(settlingTimes.begin(), settlingTimes.end());
    std::reverse(sincPoints.begin(), sincPoints.end());
    std::reverse(onePeriodPoints.begin(), onePeriodPoints.end());
    std::reverse(averagingUnits.begin(), averagingUnits.end());
  } else if (settings.scan == 2) {
    appendReversedCopy(grid);
    appendReversedCopy(bandwidths);
    appendReversedCopy(timeConstants);
    appendReversedCopy(settlingTimes);
    appendReversedCopy(sincPoints);
    appendReversedCopy(onePeriodPoints);
    appendReversedCopy(averagingUnits);
    // Doubles only the settling and averaging shares. The overhead per point is added later from
    // the grid size, which is already doubled by then.
    totalTimeEstimate *= 2.0;
  }
}

// ---- run state and start settings ----

void GeneralSweeper::createSequenceVector() {
  sequence = makeVisitingOrder(grid.size(), settings.scan);
}

// Brings the progress counters to the start of a sweep. The vectors follow the final grid length,
// twice the base grid for scan 2.
void GeneralSweeper::resetRunState() {
  createSequenceVector();
  const size_t n = grid.size();
  startTimestamps.assign(n, 0);
  settledTimestamps.assign(n, 0);
  skippedPoints.assign(n, 0);
  loopsDone = 0;
  state = SweepState::NextPoint;
  pointsDone = 0;
  gridSize = n;
  timedPoints = 0;
  lastTriggerBits = 0;
  lastAwgTimestamp = 0;
  // For scan 1 this is usually not index 0: five points start at index 3.
  gridIndex = sequence.empty() ? 0 : sequence.front();
  lastTimeConstant = kSweeperNaN;
}

// Setting a device to the value it already has would cause no change in the data stream, so the
// start of the first point could not be recognised. In fast mode such a device is first moved
// slightly off the value.
void GeneralSweeper::checkFirstPoint() {
  valueMovedAway = false;
  for (auto& device : deviceProps) {
    if (!fastMode) {
      device.movedAwayTo = kSweeperNaN;
      continue;
    }
    currentGridValue = client().getDouble(gridNodePath(device));
    const double first = grid.at(gridIndex);
    // A preparation that ran again before the move of the one before it showed: the stream may still hold data
    // measured at the first value before that move.
    const bool moveUnseen = !std::isnan(device.movedAwayTo) && !device.movedAwayShownAt &&
                            std::abs(device.movedAwayTo - currentGridValue) < device.frequencyResolution;
    // If the sweep starts at 1000 and the device already stands there, it is sent to 1010. If a
    // second preparation follows at once, the device reads 1010 and this test fails, but
    // `moveUnseen` keeps the recorded move so that older data are still told apart.
    if (std::abs(first - currentGridValue) < device.frequencyResolution) {
      moveAwayFrom(device, first);
    } else if (!moveUnseen) {
      device.movedAwayTo = kSweeperNaN;
    }
    valueMovedAway = valueMovedAway || !std::isnan(device.movedAwayTo);
  }
}

NodePath GeneralSweeper::gridNodePath(const DeviceProp& device) const {
  Pather pather("device", device.serial);
  pather.arg("grid", gridNode);
  return NodePath(pather.expand("/$device$/$grid$"));
}

// Records the value that the device really took, not the requested one, because that is what will
// appear in the data. The time at which an earlier move showed is cleared, as it does not apply to
// this move.
void GeneralSweeper::moveAwayFrom(DeviceProp& device, double value) {
  device.movedAwayTo = moveGridAway(device, gridNodePath(device), value * 1.01);
  device.movedAwayShownAt.reset();
  valueMovedAway = true;
}

double GeneralSweeper::moveGridAway(const DeviceProp& device, const NodePath& path, double value) {
  double taken = value;
  // Devices that need an echo after a set are written, echoed and only then read, so that the
  // reading reflects the new value. For the others the synchronous set returns the accepted value
  // itself.
  if (device.echoAfterSet) {
    client().setDouble(path, value);
    client().echoDevice(device.serial);
    taken = client().getDouble(path);
  } else {
    taken = client().syncSetDouble(path, value);
  }
  // The data show the value the device took (within its limits and resolution).
  return std::isfinite(taken) ? taken : value;
}

// Trimming comes after a new recording may have been started, so the new one counts towards the
// history length.
void GeneralSweeper::prepareRecordings() {
  if (dataSaver.containsEmptyNodes() || dataSaver.containsOnlyValidNodes()) {
    dataSaver.startNewRecording();
  }
  dataSaver.keepOnlyLastRecordings(static_cast<size_t>(historyLength));
}

// Polls the stream briefly to learn which paths deliver data, and registers each one in the
// statistics before the first point. Fast mode only clears the old entries.
void GeneralSweeper::collectPathsOfSlowMode() {
  eventStatistics.clear();
  unaveragedPaths.clear();
  if (fastMode) {
    return;
  }
  for (size_t i = 0; i < kSlowModePolls; ++i) {
    streamBuffer->poll(client(), sweeperTimeouts_.poll);
    if (streamBuffer->empty()) {
      break;
    }
    // Lower case makes spellings of one path that differ only in case share a single statistics
    // entry.
    const std::string path = boost::algorithm::to_lower_copy(std::string(streamBuffer->event().path()));
    if (!eventStatistics.contains(path)) {
      StatisticsMap::iterator entry;
      updateStatsList(path, entry);
    }
  }
}

void GeneralSweeper::finishTimeEstimate() {
  // Adds the overhead for every point visited: 200 points at 0.05 s make 10 s more.
  totalTimeEstimate += static_cast<double>(grid.size()) * pointOverhead;
  restartTimeEstimate();
  // Known from the start: a sweep whose first point takes hours says so before that point is done.
  remainingTimeParam->set(totalTimeEstimate);
}

// The lock covers the estimate together with its factor and time stamps, so a reader holding the
// same mutex sees them change as one. With AWG control the factor and the start time are left as
// they are.
void GeneralSweeper::restartTimeEstimate() {
  std::lock_guard lock(estimateMutex);
  remainingTimeEstimate = totalTimeEstimate;
  if (!settings.awgControl) {
    remainingTimeFactor = 1.0;
    sweepStartTime = std::chrono::steady_clock::now();
    remainingTimeStamp = sweepStartTime;
  }
}

}  // namespace oxmira::detail
