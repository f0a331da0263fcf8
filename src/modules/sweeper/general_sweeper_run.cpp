// The general sweeper's run loop: one step per `run()`, which polls once, feeds the polled node into its
// statistics and advances the run states from setting a point to its completion, loop after loop.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>

#include "api/common/event_allocator.h"
#include "errors/exception.h"
#include "logging/log_record.h"
#include "modules/common/module_save.h"
#include "modules/common/module_session.h"
#include "modules/sweeper/general_sweeper.h"
#include "modules/sweeper/sweep_event_statistics.h"
#include "nodes/common/node_statistics.h"
#include "session/client_session.h"
#include "utils/path/node_path.h"
#include "utils/path/path_signal_pair.h"
#include "utils/pather.h"
#include "utils/regex.h"
#include "utils/saturating_cast.h"

namespace oxmira::detail {

using logging::Severity;
using logging::detail::LogRecord;

namespace {

// Pause after a poll that brought no data, so that the loop does not spin on an empty stream.
constexpr std::chrono::milliseconds kEmptyPollPause{1};

const boost::regex& streamedOscillatorPattern() {
  // For /dev1234/oscs/0/freq, group 2 is dev1234 and group 3 is 0. The pattern is lower case only,
  // so it relies on the caller having lowered the path first. The function-local static builds it
  // once, on the first call.
  static const boost::regex pattern(R"((\/(dev[0-9]+)\/oscs\/([0-9]+)\/)freq$)");
  return pattern;
}
// The initialiser calls the function during static initialisation, so the pattern is compiled
// before a sweep needs it and not in the middle of a step.
const bool kStreamedOscillatorPatternCompiled = !streamedOscillatorPattern().empty();

bool valueTypeIn(uint32_t valueType, std::initializer_list<uint32_t> types) {
  return std::find(types.begin(), types.end(), valueType) != types.end();
}

// The newest value of a block of numbers (with or without timestamps).
std::optional<double> newestNumber(const VXEvent& event) {
  if (event.count == 0) {
    return std::nullopt;
  }
  // The check for an empty block must come first: with a count of 0 this subtraction would wrap
  // around to a huge index. The values are copied out with memcpy because the payload is raw bytes
  // with no promise of alignment.
  const size_t last = event.count - 1;
  switch (event.valueType) {
    case VX_VALUE_TYPE_DOUBLE_DATA: {
      double value;
      std::memcpy(&value, event.payload + last * sizeof(double), sizeof(value));
      return value;
    }
    case VX_VALUE_TYPE_INTEGER_DATA: {
      int64_t value;
      std::memcpy(&value, event.payload + last * sizeof(int64_t), sizeof(value));
      return static_cast<double>(value);
    }
    case VX_VALUE_TYPE_DOUBLE_DATA_TS: {
      VXDoubleDataTS value;
      std::memcpy(&value, event.payload + last * sizeof(value), sizeof(value));
      return value.value;
    }
    case VX_VALUE_TYPE_INTEGER_DATA_TS: {
      VXIntegerDataTS value;
      std::memcpy(&value, event.payload + last * sizeof(value), sizeof(value));
      return static_cast<double>(value.value);
    }
    default:
      return std::nullopt;
  }
}

// Timestamp and frequency of sample i of a demodulator or impedance block (both keep them at @0 and @24).
struct FrequencySample {
  uint64_t timestamp;
  double frequency;
};

FrequencySample frequencySample(const VXEvent& event, size_t i) {
  // The two sample types share the leading fields but differ in size, so the stride depends on the
  // type. Any type other than the impedance one is read with the demodulator stride: callers check
  // the type beforehand.
  const size_t size = event.valueType == VX_VALUE_TYPE_IMPEDANCE_SAMPLE ? sizeof(VXImpedanceSample)
                                                                       : sizeof(VXDemodSample);
  FrequencySample sample{};
  std::memcpy(&sample.timestamp, event.payload + i * size, sizeof(sample.timestamp));
  std::memcpy(&sample.frequency, event.payload + i * size + 24, sizeof(sample.frequency));
  return sample;
}

// The time stamp of the first of `count` samples whose value lies within `tolerance` of `wanted` and that was
// measured once the set took effect (from `appliedBy` on); none where no sample is. `sample(i)` gives the
// value and time stamp of sample i.
template <typename Sample>
std::optional<uint64_t> firstSampleAt(size_t count, double wanted, double tolerance, uint64_t appliedBy,
                                      Sample&& sample) {
  for (size_t i = 0; i < count; ++i) {
    const auto [value, timestamp] = sample(i);
    // The comparison is strict, so a tolerance of 0 or a NaN value matches nothing. With wanted
    // 1000, tolerance 0.5 and appliedBy 65, the samples 990 at 50, 1000 at 60 and 1000 at 70 give
    // 70: the second has the value but was measured too early.
    if (tolerance > std::abs(wanted - value) && timestamp >= appliedBy) {
      return timestamp;
    }
  }
  return std::nullopt;
}

// The demodulator that measures channel `index` of a block of demodulator samples (that demodulator) or of
// impedance samples (the channel's current demodulator); nullptr for other blocks and for channels or
// demodulators the device does not list.
const DemodInfo* measuringDemod(const DeviceProp& device, uint32_t valueType, uint64_t index) {
  if (valueType == VX_VALUE_TYPE_IMPEDANCE_SAMPLE) {
    if (index >= device.imps.size()) {
      return nullptr;
    }
    // From here on the index counts demodulators instead of impedance channels, so the range check
    // at the end covers both block types.
    index = device.imps[index].currentDemod;
  } else if (valueType != VX_VALUE_TYPE_DEMOD_SAMPLE) {
    return nullptr;
  }
  return index < device.demods.size() ? &device.demods[index] : nullptr;
}

VXDoubleDataTS timedDouble(const VXEvent& event, size_t i) {
  VXDoubleDataTS value;
  std::memcpy(&value, event.payload + i * sizeof(value), sizeof(value));
  return value;
}

}  // namespace

// The base class prepares first, then the save helper is started on this module, before run()
// hands it to the data saver in each step.
void GeneralSweeper::pre() {
  BasicCoreModule::pre();
  moduleSave->addStart(*this);
  (void)kStreamedOscillatorPatternCompiled;
}

// One step handles requests and the remaining time, then either idles or polls once, and ends with
// saving and transfer. The last two also happen when the sweep is finished, so results can still
// be saved and read after the last loop.
void GeneralSweeper::run() {
  handleExternalRequests();
  publishRemainingTime();
  if (clearHistory) {
    // Recordings are dropped under the module mutex. The flag and its parameter go back to 0
    // afterwards, so that one request clears the history once.
    std::lock_guard lock(moduleMutex());
    if (!dataSaver.empty()) {
      dataSaver.keepOnlyLastRecordings(0);
    }
    clearHistory = false;
    clearHistoryParam->set(int64_t{0});
  }
  if (isFinished()) {
    pauseIdle();
  } else {
    // Both calls come before the poll because neither may depend on data arriving: the wait for a
    // moved value must run out on a silent stream too, and the first point of a loop is set
    // without waiting for an event.
    endLateMoveAwayWait();
    startLoop();
    streamBuffer->poll(client(), sweeperTimeouts_.poll);
    if (streamBuffer->buffer().count > 0 && streamBuffer->event().valueType() != VX_VALUE_TYPE_NONE) {
      processPolledEvent();
    } else {
      std::this_thread::sleep_for(kEmptyPollPause);
    }
  }
  // Also before any device is known: a requested save is answered (there is nothing to save), not left waiting.
  dataSaver.save(*moduleSave, deviceTypes.empty() ? DeviceTypeSource() : firstDeviceType());
  serveTransfer();
}

// Routes one polled block. A path with statistics goes through the state machine; for a path that
// gets none, such as the grid node, only the value it reports matters, and handleGridNodeEvent
// looks at that. The path is lowered so that different spellings of a node share one map entry.
void GeneralSweeper::processPolledEvent() {
  const std::string path = boost::algorithm::to_lower_copy(std::string(streamBuffer->event().path()));
  auto entry = eventStatistics.find(path);
  // A true result means that updateStatsList has created the statistics and pointed the iterator
  // at them, so the first block of a new path is already processed in this step.
  if (entry == eventStatistics.end() && !updateStatsList(path, entry)) {
    handleGridNodeEvent(path);
    return;
  }
  // Held here: a restart during the step empties the map.
  const std::shared_ptr<EventStatistics> statistics = entry->second;
  // Data without time stamps borrow the time of the latest demodulator statistics, which lets them
  // be compared with the settled time stamps of the points.
  if (statistics->hasTimestamp()) {
    if (streamBuffer->buffer().valueType == VX_VALUE_TYPE_DEMOD_SAMPLE) {
      lastDemodTimestamp = statistics->lastTimestamp();
    }
  } else {
    statistics->setLastTimestamp(lastDemodTimestamp);
  }
  if (statistics->deviceIndex() >= deviceProps.size()) {
    throwWithLocation(VXAPIException("Node " + path + " belongs to no device of the sweep."));
  }
  DeviceProp& device = deviceProps[statistics->deviceIndex()];
  dispatchState(path, *statistics, device);
  // At grid values below 10 in fast mode, the auto range suppression of devices with impedance
  // channels is renewed as soon as the data time reaches the end of the previous one, since one
  // point can outlast a single suppression.
  if (fastMode && !device.imps.empty() && gridIndex < grid.size() && grid[gridIndex] < 10 &&
      statistics->lastTimestamp() >= device.suppressUntil) {
    suppressAutoRange(device, statistics->lastTimestamp());
  }
}

// Works in two stages. The switch handles the block for the current state, and the checks after it
// act on the state that results. A block that completes a point thus moves from Measure through
// completePositions() and advance() to SetPoint, and the next point is set in the same call
// without waiting for more data.
void GeneralSweeper::dispatchState(const std::string& path, EventStatistics& statistics, DeviceProp& device) {
  switch (state) {
    case SweepState::NextPoint:
      advance();
      break;
    case SweepState::SetPoint:
      break;
    case SweepState::WaitForFrequency:
      // The block that shows the new frequency may already hold settled samples, so it is measured
      // at once instead of being dropped.
      if (checkFrequencyChange(static_cast<uint64_t>(statistics.demodIndex()), device)) {
        measure(path, statistics);
      }
      break;
    case SweepState::WaitForTimestamp:
      waitForTimestamp(device);
      if (state == SweepState::Measure) {
        measure(path, statistics);
      }
      break;
    case SweepState::WaitForAwgIndex:
      // The result is not checked here: measure() processes positions below timedPoints only, so
      // without a newly timed position it does nothing.
      findAwgIndex(device.timeBase);
      measure(path, statistics);
      break;
    case SweepState::Measure:
      measure(path, statistics);
      break;
    case SweepState::SweepDone:
      break;
    case SweepState::WaitForMoveAway:
      if (checkMoveAway(static_cast<uint64_t>(statistics.demodIndex()), device)) {
        // Called while the state is still WaitForMoveAway, which is how setGridValue() knows not
        // to start the wait a second time.
        setGridValue();
      }
      break;
    default:
      LogRecord(Severity::debug) << "Unknown SweepState with code " << static_cast<uint32_t>(state) << ".";
      break;
  }
  if (state == SweepState::SetPoint) {
    setPoint();
    if (fastMode && !device.imps.empty() && statistics.lastTimestamp() >= device.suppressUntil) {
      suppressAutoRange(device, statistics.lastTimestamp());
    }
  }
  // The loop ends with the data that completed its last point.
  if (state == SweepState::SweepDone) {
    sweepDone();
  }
}

// ---- setting a point ----

void GeneralSweeper::startLoop() {
  if (state != SweepState::NextPoint || settings.awgControl || fullAutoRange) {
    return;
  }
  advance();
  // An empty grid makes advance() go straight to SweepDone, and grid[gridIndex] must not be read
  // then.
  if (state != SweepState::SetPoint) {
    return;
  }
  setPoint();
  // No data has given a device time yet: the suppression counts from the first data on (the next point's set
  // renews it). The preparation suppressed for the first loop.
  if (loopsDone == 0) {
    return;
  }
  for (auto& device : deviceProps) {
    if (fastMode && !device.imps.empty()) {
      suppressAutoRange(device, 0);
    }
  }
}

// The order matters: the range and filter steps compare the new grid value with currentGridValue,
// which holds the previous point until setGridValue() overwrites it at the end.
void GeneralSweeper::setPoint() {
  writeSampleCounts();
  stepImpedanceRange();
  if (fastMode && settings.bandwidthControl != 0) {
    writeFilterSettings();
  }
  setGridValue();
}

// Writes the value of the current point and chooses the wait that finds its start: the AWG index,
// the frequency seen in the data (fast mode), or a time stamp after an echo. It may return early
// to wait for a move away; state and currentGridValue then do not yet describe the new point, and
// a second call finishes the job.
void GeneralSweeper::setGridValue() {
  const double value = grid[gridIndex];
  SweepState next;
  if (settings.awgControl) {
    if (!settings.awgIndexGrid) {
      asyncSetDoubleAllDevices("raw/awgs/0/sweeps/0/value", value);
    }
    next = SweepState::WaitForAwgIndex;
  } else if (fastMode) {
    // One device standing at the value is enough to move all of them, so that they share one wait.
    // At a turn-around from 1000 to 1000 the difference is 0, below a positive resolution, and the
    // move is made.
    if (!valueMovedAway && std::any_of(deviceProps.begin(), deviceProps.end(), [&](const DeviceProp& device) {
          return std::abs(value - currentGridValue) < device.frequencyResolution;
        })) {
      // The grid node stands at this value already (the value set last: the turn-around of a bidirectional
      // sweep, a loop that starts where the one before ended): the data of the point before, measured at this
      // value, would start this point before its own set took effect, as the data measured before the sweep
      // would start a first point that the preparation found at its value. It is moved away first, likewise.
      for (auto& device : deviceProps) {
        moveAwayFrom(device, value);
      }
    }
    if (valueMovedAway && state != SweepState::WaitForMoveAway) {
      // The stream still holds data measured at this value before the sweep moved it away, and the move and
      // this set may take effect between the same two samples, so that no sample shows the value in between;
      // a device that sends its samples late still sends some of those older data after a synchronisation.
      // The set waits until the data show the moved value: data at this value stamped from then on were
      // measured after the set.
      startMoveAwayWait();
      return;
    }
    // Before the first point of a loop the range is found 1 % above the value, at 1010 for a point
    // at 1000. The set that follows is then a change that the data can show.
    if (fullAutoRange && pointsDone.load() == 0) {
      syncSetDoubleAllDevices(gridNode, value * 1.01);
      executeFullAutoRange();
    }
    for (auto& device : deviceProps) {
      // 0 means no lower bound on the start. Bounds left from an earlier point are cleared here,
      // and only the branch after a move away sets new ones.
      device.setAppliedBy = 0;
    }
    // Reading and clearing the flag in one step ends the move: the value is set again below, and
    // the next point must decide afresh whether a move is needed.
    if (std::exchange(valueMovedAway, false)) {
      // Confirmed and followed by the device time where the device gives one, which bounds the start as the
      // time the move showed does.
      syncSetDoubleAllDevices(gridNode, value);
      readSetAppliedTimes();
      for (auto& device : deviceProps) {
        device.setAppliedBy = std::max(device.setAppliedBy, device.movedAwayShownAt.value_or(0));
      }
    } else if (sincActive) {
      syncSetDoubleAllDevices(gridNode, value);
    } else {
      asyncSetDoubleAllDevices(gridNode, value);
    }
    // checkFrequencyChange() compares the incoming samples with this value.
    targetFrequency = value;
    next = SweepState::WaitForFrequency;
  } else {
    // Without fast mode the grid node of the first device alone is written. The echo and the
    // device times read after it cover all devices, and waitForTimestamp() uses those times as the
    // lower bound of the start.
    if (!deviceProps.empty()) {
      Pather pather("device", deviceProps.front().serial);
      pather.arg("grid", gridNode);
      client().setDouble(NodePath(pather.expand("/$device$/$grid$")), value);
    }
    if (fullAutoRange && pointsDone.load() == 0) {
      executeFullAutoRange();
    }
    echoAllDevices();
    readSetAppliedTimes();
    next = SweepState::WaitForTimestamp;
  }
  state = next;
  currentGridValue = value;
}

void GeneralSweeper::writeSampleCounts() {
  for (auto& device : deviceProps) {
    // With several devices each must report the new value again, so the reports of the previous
    // point are cleared before it is set.
    device.frequencyChanged = false;
    for (auto& demod : device.demods) {
      if (!isUsed(demod)) {
        continue;
      }
      const double rate = demod.rate;
      // The largest of three demands wins. With 10 samples, 0.1 s at a rate of 1000, and 5 units
      // of 0.01 s, the candidates are 10, 100 and about 50, so 100 samples are averaged. The
      // minimum is one sample, otherwise a demodulator could complete a point without data.
      uint64_t count = settings.averagingSample;
      count = std::max(count, saturatingCast<uint64_t>(settings.averagingTime * rate));
      count = std::max(count, saturatingCast<uint64_t>(settings.averagingTc * averagingUnits[gridIndex] * rate + 0.5));
      if (count == 0) {
        count = 1;
      }
      // Points marked for one period take a single sample from demodulators used by an impedance
      // channel, whatever the settings above ask for.
      if (demod.usedByImpedance && onePeriodPoints[gridIndex] != 0 && settings.filterMode == 0) {
        count = 1;
      }
      demod.sampleCount = count;
    }
  }
}

void GeneralSweeper::stepImpedanceRange() {
  try {
    const double value = grid[gridIndex];
    if (rangeStepping && currentInputAutoRange && !frequencyLimits.empty()) {
      // The search takes the first limit below the value, which relies on limits in descending
      // order; band k then reaches from above limit k up to limit k-1. With limits 1000, 100 and
      // 10, the value 50 falls into band 2, above 10 up to 100.
      const auto band = std::find_if(frequencyLimits.begin(), frequencyLimits.end(),
                                     [value](const auto& limit) { return limit.second < value; });
      if (band != frequencyLimits.end()) {
        const auto k = static_cast<size_t>(band - frequencyLimits.begin());
        const double minRange = band->first == 0.0 ? 1e-7 : band->first;
        const double previous = currentGridValue;
        // The minimum range is written only on entering a band or at the first point of a loop.
        // Going from 80 to 50 with the limits 1000, 100 and 10 writes nothing, going from 200 to
        // 50 does.
        const bool sameBand = pointsDone.load() != 0 &&
                              (k == 0 ? previous > frequencyLimits[0].second
                                      : previous > frequencyLimits[k].second && previous <= frequencyLimits[k - 1].second);
        if (!sameBand) {
          asyncSetDoubleAllDevices("raw/currins/0/rangestep/minrange", minRange);
        }
      }
    }
    // The first point runs the full auto range in setGridValue(); later points only trigger a
    // single range step, on the node that fits the inputs with auto range enabled.
    if (fullAutoRange && pointsDone.load() != 0) {
      if (currentInputAutoRange && signalInputAutoRange) {
        asyncSetIntAllDevices("raw/impedance/rangesteptrigger", 1);
      } else if (currentInputAutoRange) {
        asyncSetIntAllDevices("currins/0/rangestep/trigger", 1);
      } else if (signalInputAutoRange) {
        asyncSetIntAllDevices("sigins/0/rangestep/trigger", 1);
      }
    }
  } catch (const Exception&) {
    // Range stepping is an aid: the point is set all the same.
  }
}

void GeneralSweeper::writeFilterSettings() {
  const bool wantSinc = sincPoints[gridIndex] != 0;
  // The filter is switched only on a change, and the echo follows the switch so that the requests
  // after it are made with the new filter in place.
  if (wantSinc != sincActive) {
    setUsedDemods("sinc", int64_t{wantSinc ? 1 : 0}, false);
    echoAllDevices();
    sincActive = wantSinc;
  }
  const double tc = timeConstants[gridIndex];
  // Written as a negated equality so that a NaN on either side counts as a change and the time
  // constant is written.
  if (!(tc == lastTimeConstant)) {
    // On a rising grid the frequency is first moved 1 % above the new point, before the time
    // constant changes: from 100 to 200 the node passes through 202. setGridValue() sets the exact
    // value afterwards.
    if (settings.logAutoBandwidth && grid[gridIndex] > currentGridValue) {
      asyncSetDoubleAllDevices(gridNode, grid[gridIndex] * 1.01);
    }
    setUsedDemods("timeconstant", tc, true);
    lastTimeConstant = tc;
  }
}

// ---- finding the start of a point ----

void GeneralSweeper::waitForTimestamp(DeviceProp& device) {
  const VXEvent& event = streamBuffer->buffer();
  if (event.count == 0) {
    return;
  }
  const uint32_t type = event.valueType;
  if (valueTypeIn(type, {1, 2, 4, 7, 16})) {
    return;
  }
  if (!valueTypeIn(type, {3, 5, 6, 8, 32, 33, 35, 36, 38, 46, 48, 50, 67, 68})) {
    throwWithLocation(Exception("Unknown event type."));
  }
  uint64_t first = 0;
  std::memcpy(&first, event.payload, sizeof(first));
  // The stream lags behind the requests: data polled after the echo may still have been measured before the
  // set took effect. The device time read after the echo bounds the start from below, so the settling time
  // counts from the change.
  startTimestamps[gridIndex] = std::max(first, device.setAppliedBy);
  calculateNextTimeStamp(device.timeBase);
  ++timedPoints;
  state = SweepState::Measure;
}

// Gives the time at which a block first shows the value, or nothing if the block cannot tell. Both
// the wait for a moved value and the wait for a new point use it, for demodulator and impedance
// samples as well as for the streamed grid node.
std::optional<uint64_t> GeneralSweeper::firstSampleShowing(double value, uint64_t index, const DeviceProp& device,
                                                          uint64_t appliedBy) const {
  const VXEvent& event = streamBuffer->buffer();
  if (event.count == 0) {
    return std::nullopt;
  }
  switch (event.valueType) {
    case VX_VALUE_TYPE_IMPEDANCE_SAMPLE:
    case VX_VALUE_TYPE_DEMOD_SAMPLE: {
      const DemodInfo* demod = measuringDemod(device, event.valueType, index);
      if (demod == nullptr || !demod->controlled) {
        return std::nullopt;
      }
      // The samples hold the oscillator frequency times the harmonic, so value and tolerance are
      // scaled alike: at harmonic 2, a value of 1000 is looked for at 2000 with twice the
      // resolution.
      const double harmonic = static_cast<double>(demod->harmonic);
      const double tolerance = device.frequencyResolution * harmonic;
      const double wanted = value * harmonic;
      // The newest sample must show the value too. A block that passed through the value and left
      // it again is no evidence that the set has arrived.
      if (!(tolerance > std::abs(wanted - frequencySample(event, event.count - 1).frequency))) {
        return std::nullopt;
      }
      return firstSampleAt(event.count, wanted, tolerance, appliedBy, [&](size_t i) {
        const FrequencySample sample = frequencySample(event, i);
        return std::pair{sample.frequency, sample.timestamp};
      });
    }
    case VX_VALUE_TYPE_DOUBLE_DATA_TS: {
      const std::string path = getPath(event);
      // Other timed numbers may happen to equal the wanted value, so only the grid node of this
      // device counts.
      if (!boost::algorithm::iequals(path, device.gridPath)) {
        return std::nullopt;
      }
      const double last = timedDouble(event, event.count - 1).value;
      LogRecord(Severity::debug) << "Frequency value " << path << ": " << last;
      if (!(device.frequencyResolution > std::abs(value - last))) {
        return std::nullopt;
      }
      return firstSampleAt(event.count, value, device.frequencyResolution, appliedBy, [&](size_t i) {
        const VXDoubleDataTS sample = timedDouble(event, i);
        return std::pair{sample.value, sample.timestamp};
      });
    }
    default:
      return std::nullopt;
  }
}

void GeneralSweeper::startMoveAwayWait() {
  state = SweepState::WaitForMoveAway;
  double slowestInterval = 0.0;
  for (const auto& device : deviceProps) {
    for (const auto& demod : device.demods) {
      if (isUsed(demod) && demod.rate > 0) {
        slowestInterval = std::max(slowestInterval, 1.0 / demod.rate);
      }
    }
  }
  // The slowest demodulator in use adds three of its sample intervals to the time allowed: at 10
  // samples per second that is 0.3 s. Otherwise a low rate could use up the wait before a sample
  // can show the move.
  moveAwayDeadline = std::chrono::steady_clock::now() + sweeperTimeouts_.moveAway +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(3 * slowestInterval));
}

// Records for one device when its moved value first showed, then reports whether every moved
// device has shown it. A NaN target marks a device that was not moved. The time is kept once
// found, because it later bounds the start of the point.
bool GeneralSweeper::checkMoveAway(uint64_t index, DeviceProp& device) {
  if (!std::isnan(device.movedAwayTo) && !device.movedAwayShownAt) {
    device.movedAwayShownAt = firstSampleShowing(device.movedAwayTo, index, device, 0);
  }
  return std::all_of(deviceProps.begin(), deviceProps.end(), [](const DeviceProp& each) {
    return std::isnan(each.movedAwayTo) || each.movedAwayShownAt.has_value();
  });
}

void GeneralSweeper::endLateMoveAwayWait() {
  if (state != SweepState::WaitForMoveAway || std::chrono::steady_clock::now() < moveAwayDeadline) {
    return;
  }
  for (const auto& device : deviceProps) {
    if (!std::isnan(device.movedAwayTo) && !device.movedAwayShownAt) {
      LogRecord(Severity::warning) << "The sweep moved " << gridNode << " of " << device.serial
                                   << " away from the value of its next point, and no data showed the move in time: "
                                      "the point is set all the same, and may start with data measured before it.";
    }
  }
  // The state is still WaitForMoveAway, so this sets the point instead of waiting again. A device
  // that showed no move adds no bound of its own.
  setGridValue();
}

// Returns true once the start of the point is known, which with several devices takes a report
// from each that can give one. The point is timed at that moment, and the caller may measure the
// current block.
bool GeneralSweeper::checkFrequencyChange(uint64_t index, DeviceProp& device) {
  const auto changed = firstSampleShowing(targetFrequency, index, device, device.setAppliedBy);
  if (!changed) {
    return false;
  }
  device.frequencyChangeTimestamp = *changed;
  if (streamBuffer->buffer().valueType == VX_VALUE_TYPE_DOUBLE_DATA_TS) {
    LogRecord(Severity::debug) << "Found frequency change on oscillator " << device.gridPath << " " << targetFrequency;
  }
  if (deviceProps.size() > 1) {
    device.frequencyChanged = true;
    for (const auto& other : deviceProps) {
      // A device without controlled demodulators cannot show the frequency in its samples, so it
      // is not waited for, except for the family named here.
      const bool needsNoReport = !other.anyControlled && other.family != DeviceFamily::Wkfeb;
      if (!other.frequencyChanged && !needsNoReport) {
        return false;
      }
    }
  }
  // The latest change counts for all devices: with changes seen at 5000 and 5040 the point starts
  // at 5040, when the last of them has reached the value.
  uint64_t start = 0;
  for (const auto& other : deviceProps) {
    start = std::max(start, other.frequencyChangeTimestamp);
  }
  startTimestamps[gridIndex] = start;
  ++timedPoints;
  calculateNextTimeStamp(device.timeBase);
  state = SweepState::Measure;
  return true;
}

void GeneralSweeper::calculateNextTimeStamp(double timeBase) {
  // Needs the start time stamp of the current point to be stored already. With ticks of 0.5 s, a
  // start at 1000 and a settling time of 2 s give 1004; a start delay of 1 s makes it 1006 for the
  // first point of a loop.
  uint64_t settled = startTimestamps[gridIndex] + ticksRoundedUp(settlingTimes[gridIndex], timeBase);
  if (pointsDone.load() == 0) {
    settled += ticksRoundedUp(settings.startDelay, timeBase);
  }
  settledTimestamps[gridIndex] = settled;
}

// Lets a streamed oscillator node end a wait even when no demodulator sample shows the value. No
// measurement follows here, since the grid node has no statistics; the next data block is measured
// in the Measure state.
void GeneralSweeper::handleGridNodeEvent(const std::string& path) {
  const bool waiting = state == SweepState::WaitForFrequency || state == SweepState::WaitForMoveAway;
  if (!waiting || !boost::algorithm::iends_with(path, gridNode) || deviceProps.empty()) {
    return;
  }
  boost::smatch match;
  if (!boost::regex_search(path, match, streamedOscillatorPattern()) || !match[2].matched || !match[3].matched) {
    return;
  }
  const std::string serial = match[2].str();
  DeviceProp* device = findDevice(serial);
  if (device == nullptr) {
    device = &deviceProps.front();
  }
  uint64_t oscillator = 0;
  try {
    oscillator = parseChannelIndex(match[3].str(), path);
  } catch (const VXAPIException&) {
    return;
  }
  if (state == SweepState::WaitForMoveAway) {
    if (checkMoveAway(oscillator, *device)) {
      setGridValue();
    }
    return;
  }
  const bool changed = checkFrequencyChange(oscillator, *device);
  LogRecord(Severity::debug) << "Oscillator " << oscillator << " on device " << serial << " result " << changed;
}

// ---- measuring ----

void GeneralSweeper::measure(const std::string& path, EventStatistics& statistics) {
  const VXEvent& event = streamBuffer->buffer();
  uint64_t required = settings.averagingSample;
  if (statistics.deviceIndex() < deviceProps.size()) {
    const DemodInfo* demod =
        measuringDemod(deviceProps[statistics.deviceIndex()], event.valueType, statistics.demodIndex());
    if (demod != nullptr) {
      required = demod->sampleCount;
    }
  }
  bool completed = false;
  for (uint64_t k = statistics.nextSweepIndex(); k < timedPoints; ++k) {
    // Statistics count positions in sweep order, while results and settings are stored by grid
    // index; sequence translates one into the other.
    const uint64_t g = sequence[k];
    if (skippedPoints[g] == 0) {
      // False means that the point still needs data. The position stays, the partial average is
      // kept, and the next block continues it.
      if (!statistics.process(event, settledTimestamps[g], required)) {
        break;
      }
      saveSweepPoint(path, g, statistics);
    }
    // A skipped point counts as completed without being saved, otherwise this path would hold up
    // the sweep there.
    completed = true;
    statistics.reset();
    statistics.setNextSweepIndex(k + 1);
    statistics.setNextProcessingIndex(0);
  }
  if (completed) {
    completePositions(path, completedPositions());
  }
}

// The sweep is as far as its slowest path: with 5 timed positions and paths at 5 and 3, the result
// is 3. Paths that cannot be averaged and demodulators no longer subscribed are left out, since
// they would block progress for good.
uint64_t GeneralSweeper::completedPositions() const {
  uint64_t done = timedPoints;
  for (const auto& [path, statistics] : eventStatistics) {
    if (unaveragedPaths.contains(path)) {
      continue;
    }
    if (statistics->hasTimestamp() && dynamic_cast<const BasicEventStatistics<CoreDemodSample>*>(statistics.get())) {
      if (statistics->deviceIndex() >= deviceProps.size()) {
        continue;
      }
      const auto& demods = deviceProps[statistics->deviceIndex()].demods;
      if (statistics->demodIndex() >= demods.size() || !demods[statistics->demodIndex()].subscribed) {
        continue;
      }
    }
    done = std::min<uint64_t>(done, statistics->nextSweepIndex());
  }
  return done;
}

// Called after a path has finished positions, but acts only when the slowest path has moved on.
// Several positions may be completed at once, and the time estimate is reduced for each.
void GeneralSweeper::completePositions(const std::string& path, uint64_t done) {
  const uint64_t before = pointsDone.load();
  if (done <= before) {
    return;
  }
  std::optional<double> remaining;
  {
    std::lock_guard lock(estimateMutex);
    for (uint64_t i = before; i < done; ++i) {
      const uint64_t g = sequence[i];
      // The limit keeps the reciprocal bounded for grid values at or near 0. A point at 10 takes
      // another 0.1 s for its period.
      if (onePeriodPoints[g] != 0 && grid[g] > 2e-7) {
        remainingTimeEstimate -= 1.0 / grid[g];
      }
      remainingTimeEstimate -= pointOverhead + settlingTimes[g] + settings.averagingTc * averagingUnits[g];
    }
    remainingTimeEstimate = std::max(remainingTimeEstimate, 0.0);
    pendingRemainingTime.reset();
    if (settings.awgControl) {
      remaining = remainingTimeEstimate;
    } else {
      const auto now = std::chrono::steady_clock::now();
      remainingTimeStamp = now;
      const double elapsed = std::chrono::duration<double>(now - sweepStartTime).count();
      // Once more than 10 s have passed and more than 10 s of the estimate are used up, the
      // estimate is scaled by the real pace: 30 s elapsed for 20 s estimated gives 1.5, so a
      // remaining 40 s is shown as 60 s.
      if (elapsed > 10 && totalTimeEstimate - remainingTimeEstimate > 10) {
        remainingTimeFactor = elapsed / (totalTimeEstimate - remainingTimeEstimate);
      }
      timestampCalls = 0;
      remaining = remainingTimeEstimate * remainingTimeFactor;
    }
  }
  remainingTimeParam->set(*remaining);
  // Must be read before advance(), which clears the settled time stamps when the last point is
  // done.
  const uint64_t settled = settledTimestamps[sequence[done - 1]];
  publishTimestamp(settled);
  dataSaver.updateTimestamp(path, settled);
  // advance() picks the next point from this counter, so it is updated first.
  pointsDone = done;
  state = SweepState::NextPoint;
  advance();
}

// Selects the next point from pointsDone, or ends the loop when the grid is used up. It only
// changes the state; setting the point or closing the loop is left to the caller.
void GeneralSweeper::advance() {
  const uint64_t done = pointsDone.load();
  if (done < grid.size()) {
    gridIndex = sequence[done];
    state = SweepState::SetPoint;
    return;
  }
  std::fill(startTimestamps.begin(), startTimestamps.end(), 0);
  std::fill(settledTimestamps.begin(), settledTimestamps.end(), 0);
  std::fill(skippedPoints.begin(), skippedPoints.end(), 0);
  state = SweepState::SweepDone;
}

void GeneralSweeper::sweepDone() {
  ++loopsDone;
  // The recording is closed before the decision on another loop, so the last loop is marked
  // finished as well.
  dataSaver.markFinished();
  if (!settings.endless && loopsDone >= settings.loopCount) {
    // The module timestamp stays at the settled timestamp of the last point.
    setFinished(true);
    return;
  }
  pointsDone = 0;
  gridIndex = sequence.empty() ? 0 : sequence.front();
  timedPoints = 0;
  lastAwgTimestamp = 0;
  std::fill(startTimestamps.begin(), startTimestamps.end(), 0);
  std::fill(settledTimestamps.begin(), settledTimestamps.end(), 0);
  std::fill(skippedPoints.begin(), skippedPoints.end(), 0);
  // Statistics left at the end position would find nothing to process in the new loop, as
  // measure() runs only from their position up to timedPoints.
  for (const auto& [path, statistics] : eventStatistics) {
    statistics->setNextSweepIndex(0);
    statistics->setNextProcessingIndex(0);
  }
  // With manual bandwidth the stored order and time constant of each subscribed demodulator are
  // written again, so that every loop starts from the same filter settings.
  if (settings.bandwidthControl == 0) {
    for (const auto& device : deviceProps) {
      Pather pather("device", device.serial);
      for (size_t i = 0; i < device.demods.size(); ++i) {
        const auto& demod = device.demods[i];
        if (!demod.subscribed) continue;
        pather.arg("demod", i);
        client().asyncSetInt(NodePath(pather.expand("/$device$/demods/$demod$/order")),
                             static_cast<int64_t>(demod.order));
        client().asyncSetDouble(NodePath(pather.expand("/$device$/demods/$demod$/timeconstant")), demod.timeConstant);
      }
    }
  }
  if (settings.awgControl) {
    restartAwg();
  }
  state = SweepState::NextPoint;
  restartTimeEstimate();
  dataSaver.startNewRecording();
}

// ---- statistics ----

bool GeneralSweeper::updateStatsList(const std::string& path, StatisticsMap::iterator& entry) {
  const VXEvent& event = streamBuffer->buffer();
  if (boost::algorithm::icontains(path, "raw")) {
    return false;
  }
  if (boost::algorithm::iends_with(path, "order")) {
    const auto order = newestNumber(event);
    // The points of a fast sweep with bandwidth control rest on one filter order, so a different
    // order restarts the sweep instead of mixing results.
    if (order && fastMode && settings.bandwidthControl != 0 &&
        saturatingCast<int64_t>(*order) != static_cast<int64_t>(filterOrder)) {
      LogRecord(Severity::status) << "Detected a demodulator filter order change during the sweep.";
      restart();
    }
    return false;
  }
  if (boost::algorithm::iends_with(path, gridNode)) {
    // With the sinc filter active, the value reported by the grid node becomes the target, so the
    // data are compared with the frequency the node really holds.
    if (fastMode && sincActive) {
      if (const auto frequency = newestNumber(event)) {
        targetFrequency = *frequency;
      }
    }
    return false;
  }
  const auto valueType = static_cast<VXValueType_enum>(event.valueType);
  size_t deviceIndex = 0;
  size_t channel = 0;
  if (valueType == VX_VALUE_TYPE_DEMOD_SAMPLE || valueType == VX_VALUE_TYPE_IMPEDANCE_SAMPLE) {
    const std::string serial = extractDeviceFromPath(path);
    for (size_t i = 0; i < deviceProps.size(); ++i) {
      if (boost::algorithm::iequals(deviceProps[i].serial, serial)) {
        deviceIndex = i;
        break;
      }
    }
    // The fourth field of the path split at "/": /dev1234/demods/2/sample gives 2.
    size_t field = 0;
    size_t begin = 0;
    std::string digits;
    for (size_t position = 0; position <= path.size(); ++position) {
      if (position == path.size() || path[position] == '/') {
        if (field == 3) {
          digits = path.substr(begin, position - begin);
          break;
        }
        ++field;
        begin = position + 1;
      }
    }
    channel = field == 3 ? parseChannelIndex(digits, path) : 0;
  }
  auto statistics = makeSweepEventStatistics(valueType, deviceIndex, channel, settings.phaseUnwrap,
                                             static_cast<int>(client().apiLevel()));
  // The entry is made for data that cannot be averaged too: the path is then found at once in
  // later steps, and the warning is not repeated for each block.
  entry = eventStatistics.emplace(path, std::move(statistics)).first;
  if (!isAveragedValueType(valueType)) {
    unaveragedPaths.insert(path);
    LogRecord(Severity::warning) << "The sweep cannot average the data of " << path
                                 << ": it records no points for it and does not wait for it.";
  }
  return true;
}

// Collects the conditions of one finished point and appends them with its averages. The point is
// given by its grid index g, not by gridIndex, since the path may be completing a different
// position from the one set last.
void GeneralSweeper::saveSweepPoint(const std::string& path, uint64_t g, const EventStatistics& statistics) {
  const uint32_t valueType = streamBuffer->buffer().valueType;
  const bool withPhase = valueType == VX_VALUE_TYPE_DEMOD_SAMPLE || valueType == VX_VALUE_TYPE_IMPEDANCE_SAMPLE;
  SweeperDataSaver::StatisticsMetaData metaData;
  metaData.timeBase = deviceProps.empty() ? DeviceProp("").timeBase : deviceProps.front().timeBase;
  metaData.gridValue = grid[g];
  metaData.bandwidth = bandwidths[g];
  metaData.timestamp = statistics.lastTimestamp();
  metaData.nextTimestamp = settledTimestamps[g];
  metaData.sampleCount = grid.size();
  metaData.gridIndex = g;
  metaData.sweepMode = settings.scan;
  metaData.bandwidthMode = settings.bandwidthControl;
  metaData.hasPhase = withPhase;
  metaData.sincFilter = settings.sincFilter;
  metaData.phaseUnwrap = settings.phaseUnwrap;
  if (withPhase) {
    fillOptionalParameters(metaData, g);
    if (settings.bandwidthControl == 0) {
      // Runs after fillOptionalParameters() because it replaces the time constant stored there.
      // With manual bandwidth the settings of the measuring demodulator apply, not the values
      // planned per point; if no such demodulator is found, the planned ones stay.
      correctForManualBandwidth(metaData, statistics);
    }
  }
  dataSaver.append(path, statistics.statistics(), metaData);
}

void GeneralSweeper::fillOptionalParameters(SweeperDataSaver::StatisticsMetaData& metaData, uint64_t g) {
  metaData.timeConstant = timeConstants[g];
  metaData.measuredTimeConstant = timeConstants[g];
  metaData.settlingTime = settlingTimes[g];
  metaData.settingTimestamp = startTimestamps[g];
}

void GeneralSweeper::correctForManualBandwidth(SweeperDataSaver::StatisticsMetaData& metaData,
                                               const EventStatistics& statistics) {
  if (statistics.deviceIndex() >= deviceProps.size()) {
    return;
  }
  const DemodInfo* demod =
      measuringDemod(deviceProps[statistics.deviceIndex()], streamBuffer->buffer().valueType, statistics.demodIndex());
  if (demod == nullptr) {
    return;
  }
  metaData.bandwidth = demod->bandwidth;
  metaData.timeConstant = demod->timeConstant;
}

// ---- saving ----

void GeneralSweeper::saveImpl(const std::string& fileName) {
  moduleSave->saveAndWait(fileName);
}

void GeneralSweeper::saveLookupImpl(const CoreNodeTree& tree, const std::string& fileName,
                                    const FileFormatProperties& properties, const DeviceType& deviceType) {
  // The device type is captured by value, so the callback does not depend on the lifetime of the
  // caller's argument.
  moduleSave->saveData(tree, fileName, properties, [deviceType] { return deviceType; });
}

}  // namespace oxmira::detail
