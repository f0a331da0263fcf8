#pragma once
// GeneralSweeper: the sweeper of the older lock-in families (NX4, RMD, PZ, WKFEB). It sweeps one device node,
// usually an oscillator frequency, over a grid on every listed device, and runs the whole sweep as one state
// machine on its module thread:
//
// - Execute, or a parameter change while the sweep runs, prepares the sweep (`resetState`): it takes stock of
//   the devices' demodulators, impedance channels and boxcars, decides between the fast mode (the grid node is
//   an oscillator that a subscribed demodulator follows: the new value is seen in the stream) and the slower
//   synchronous set mode, sets up the demodulator filters, builds the grid with a time constant, settling
//   time and averaging time per point, and writes the start settings.
// - Each `run()` step serves the callers' requests, polls the module's session once, feeds the polled node
//   into its statistics and advances the run states: set the point on all devices, find the device timestamp
//   at which it took effect, wait out the settling time in device ticks, collect the samples, hand the point
//   to the result store, and after the last point start the next loop or finish.
//
// Callers read results through the framework's read hand-shake: the module thread moves the results into the
// reader's tree. Progress and the remaining time are published for callers' threads without locks of the
// sweep (atomics and one leaf lock).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "device/types/device_family.h"
#include "device/types/device_type.h"
#include "modules/common/basic_core_module.h"
#include "modules/common/demodulator_filter.h"
#include "modules/common/kvt_event_processor.h"
#include "modules/sweeper/sweeper_data_saver.h"
#include "utils/shared_only.h"

struct VXEvent;

namespace oxmira {

class ClientSession;
class EventStatistics;
class ModuleSave;
class NodePath;
class VxEventAllocator;
class VxEventHolder;

namespace detail {

constexpr double kSweeperNaN = std::numeric_limits<double>::quiet_NaN();

struct ImpedanceInfo {
  bool enabled = false;
  // the channel's current demodulator follows the swept oscillator
  bool controlled = false;
  bool subscribed = false;
  double rate = kSweeperNaN;
  // index of the demodulator that measures the current
  uint64_t currentDemod = 0;
};

struct BoxcarInfo {
  bool enabled = false;
  bool subscribed = false;
};

// One device of the device list.
struct DeviceProp {
  explicit DeviceProp(std::string serial);
  // Clears every subscription mark and the grid path.
  void unsubscribeAll();

  std::string serial;
  DeviceFamily family = DeviceFamily::Nx4;
  // the device confirms a set by an echo instead of a synchronous set (NX4)
  bool echoAfterSet = false;
  // seconds per timestamp tick
  double timeBase = 1.0 / 210e6;
  // smallest frequency step, Hz; also the tolerance when a new frequency is looked for in the stream
  double frequencyResolution = 1.4921397450962104e-6;
  std::vector<DemodInfo> demods;
  std::vector<ImpedanceInfo> imps;
  std::vector<BoxcarInfo> boxcars;
  // device timestamp until which the impedance auto-range suppression holds
  uint64_t suppressUntil = 0;
  bool frequencyChanged = false;
  uint64_t frequencyChangeTimestamp = 0;
  // device time read once the grid value of the point was set and echoed: data stamped before it may have
  // been measured with the old value (0: not known)
  uint64_t setAppliedBy = 0;
  // The value the sweep moved the grid node to because it stood at the value of the point to be set (the first
  // point's value before the sweep, or the value set last: the turn-around of a bidirectional sweep, a loop that
  // starts where the one before ended; NaN: not moved), and the device time of the first data that showed it:
  // the point is set only then, and data at its value stamped before that time were measured before its set.
  double movedAwayTo = kSweeperNaN;
  std::optional<uint64_t> movedAwayShownAt;
  // a subscribed demodulator runs on the swept oscillator
  bool anyControlled = false;
  std::string gridPath;
};

// The last polled block of data; an empty event stands in when nothing was polled. Demodulator data that
// arrive as the newest family's demodulator vectors (as a Cap'n Proto kernel streams every demodulator) are
// taken as the demodulator samples they hold, one converted event per poll (`KvtSampleSource`).
class StreamBuffer {
 public:
  explicit StreamBuffer(std::shared_ptr<VxEventAllocator> allocator);
  ~StreamBuffer();
  StreamBuffer(const StreamBuffer&) = delete;
  StreamBuffer& operator=(const StreamBuffer&) = delete;

  void poll(ClientSession& session, std::chrono::milliseconds timeout);
  const VxEventHolder& event() const;
  const VXEvent& buffer() const;
  bool processed() const;
  // Nothing polled, or a block without values.
  bool empty() const;

 private:
  std::shared_ptr<VxEventAllocator> allocator_;
  std::unique_ptr<VxEventHolder> emptyEvent_;
  std::unique_ptr<VxEventHolder> polledEvent_;
  size_t processed_ = 0;
  detail::KvtSampleSource samples_;
};

// The parameter values of a sweep.
struct SweepSetting {
  SweepSetting();

  std::string device;
  double start;
  double stop;
  uint64_t loopCount;
  bool endless;
  uint64_t sampleCount;
  double settlingTime;
  double settlingTc;
  double settlingInaccuracy;
  // 0 linear, 1 logarithmic
  int64_t xMapping;
  bool phaseUnwrap;
  // 0 sequential, 1 binary, 2 bidirectional, 3 reverse
  int64_t scan;
  // 0: the order of the device
  int64_t order;
  double bandwidth;
  double maxBandwidth;
  bool bandwidthOverlap;
  double omegaSuppression;
  double averagingTc;
  uint64_t averagingSample;
  double averagingTime;
  // 0 manual, 1 fixed, 2 auto
  int64_t bandwidthControl;
  // logarithmic grid with automatic bandwidth
  bool logAutoBandwidth = false;
  bool sincFilter;
  bool awgControl;
  // the grid node is an AWG trigger index
  bool awgIndexGrid = false;
  uint32_t awgTriggerMask = 1024;
  uint32_t filterMode;
  double startDelay;
};

enum class SweepState : uint32_t {
  NextPoint = 0,
  SetPoint = 1,
  WaitForFrequency = 2,
  WaitForTimestamp = 3,
  WaitForAwgIndex = 4,
  Measure = 5,
  SweepDone = 6,
  // fast mode, before a point whose value the grid node stands at: wait until the data show the grid node moved
  // away from it
  WaitForMoveAway = 7,
};

// The waits of the sweeper; fixed by the design, injectable for tests.
struct SweeperTimeouts {
  // a read of the results while the sweep runs
  std::chrono::milliseconds read{8000};
  // one poll of the run loop and of the preparation
  std::chrono::milliseconds poll{500};
  // how long a point waits for the data to show the grid node moved away from its value, beyond three sample
  // intervals of the slowest used demodulator; then it is set all the same, with a warning
  std::chrono::milliseconds moveAway{2000};
};

// The decimal channel index of a node path; VXAPIException "Channel index <digits> of <path> is out of
// range." for an index from 255 on (no device lists more channels of a kind) or a text that is no number.
uint64_t parseChannelIndex(const std::string& digits, const std::string& path);
// The number of child nodes of "/<serial>/<branch>/", at most 255.
uint64_t nodeCount(ClientSession& session, const std::string& serial, const std::string& branch);
// A demodulator whose data the sweep records: subscribed, or used by a subscribed impedance channel.
bool isUsed(const DemodInfo& demod);
// Seconds as ticks of a clock of `timeBase` seconds per tick, rounded up; 0 without a valid time base.
uint64_t ticksRoundedUp(double seconds, double timeBase);

// The grid node is the frequency of one oscillator ("oscs/<digit>/freq"): the sweep can run in fast mode.
bool isOscillatorGridNode(const std::string& gridNode);

// The visiting order of n grid points: sequential, or for the binary scan (scan 1) the points with more
// trailing one bits first.
std::vector<uint64_t> makeVisitingOrder(size_t n, int64_t scan);

class GeneralSweeper : public BasicCoreModule, public SharedOnly<GeneralSweeper> {
 public:
  // NX4, RMD, PZ and WKFEB. The mock family is not: its demodulators have no time-constant model.
  static bool isSupported(DeviceFamily family);

  ~GeneralSweeper() override;

  void setSweeperTimeouts(SweeperTimeouts timeouts) { sweeperTimeouts_ = timeouts; }

 protected:
  void pre() override;
  void run() override;
  double doProgress() const override;
  bool doTimestamp(uint64_t& timestamp) override;
  void readSpecifics(CoreNodeTree& tree) override;
  std::optional<std::shared_ptr<ModuleSigInfo>> subscribeDetail(const PathSignalPair& signal, bool internal) override;
  void unsubscribeDetail(const PathSignalPair& signal, const std::shared_ptr<ModuleSigInfo>& info,
                         bool internal) override;
  void resetState() override;
  void saveImpl(const std::string& fileName) override;
  void saveLookupImpl(const CoreNodeTree& tree, const std::string& fileName, const FileFormatProperties& properties,
                      const DeviceType& deviceType) override;

 private:
  friend class SharedOnly<GeneralSweeper>;
  using StatisticsMap = std::map<std::string, std::shared_ptr<EventStatistics>>;

  GeneralSweeper(const std::string& name, ExceptionCarrier& carrier, std::shared_ptr<ModuleSession> session,
                 const std::string& directory, const std::string& sessionDirectory);

  // Values that one preparation hands from phase to phase.
  struct Preparation {
    bool controlledFound = false;
    bool usedDemodFound = false;
    double settlingTimeFactor = 0.0;
    double minDemodRate = 1e6;
    uint64_t minHarmonic = 4294967295ULL;
    bool harmonicFound = false;
    bool sincInUse = false;
    std::vector<double> orderBandwidthLimits;
  };

  // The client session of the module, through which the devices are read and written.
  ClientSession& client() const;
  void registerParameters();
  // The checks of the device and grid-node sets that the caller's thread makes (ApiSetCheck).
  void registerSetChecks();

  // ---- parameter handlers and corrections ----
  void onChangeDevice();
  void onChangeGridNode();
  void onChangeStart();
  void onChangeStop();
  void onChangeSettlingTc();
  void onChangeSettlingInaccuracy();
  void onChangeXLog();
  void onChangeFilterOrder();
  void onChangeBandwidthOrBandwidthControl();
  void onChangeAwgControl();
  // Pulls a new start or stop value of an oscillator grid into the devices' frequency range, with the warning
  // `smaller` or `larger`. Without negative frequencies the stop's lower bound compares its magnitude, the
  // start's the value itself.
  void keepInFrequencyRange(double& value, ModuleParamDouble& param, bool lowerByMagnitude, const char* smaller,
                            const char* larger);
  // Moves stop above start (`adjustStop`) or start below stop when they crossed, with the warning that says so,
  // what the sweep now spans and how a sweep goes downwards.
  void checkStopLessThanStart(bool adjustStop);
  // After a set of start or stop: tells the user each of the two that holds another value than `start` and `stop`
  // (the one set as requested, the other as it was), as a clamped integer is told (tellParameterMove).
  void warnRangeChanges(double start, double stop) const;
  // The warning `adjusted` of a crossing, followed by what the sweep now spans and how a sweep goes downwards.
  void warnCrossing(const char* adjusted) const;
  bool zeroOrNegativeSweepParam() const;
  void forceLinearSweep();
  void forceLinearSweepForZeroOrNegativeSweepParam();
  void forceFixedBandwidthControl();
  void forceFixedBandwidthControlIfZeroOrNegativeSweepParam();
  void forceBandwidth();
  void forceBandwidthIfZeroOrNegativeSweepParam();
  void calculateSettlingTc();

  // ---- devices ----
  DeviceProp* findDevice(const std::string& serial);
  void onChangeDeviceList();
  double detectMinTc(uint64_t demod);
  void setDoubleAllDevices(const std::string& relativePath, double value);
  void syncSetDoubleAllDevices(const std::string& relativePath, double value);
  void asyncSetDoubleAllDevices(const std::string& relativePath, double value);
  void setIntAllDevices(const std::string& relativePath, int64_t value);
  void asyncSetIntAllDevices(const std::string& relativePath, int64_t value);
  void echoAllDevices();
  // Reads every device's current time (its raw/stats/sync node) into `setAppliedBy`; call it after the echo
  // that confirms a set. A device that gives no time keeps 0, and the session is then synchronised, so that
  // the stream holds nothing from before the set.
  void readSetAppliedTimes();
  void executeFullAutoRange();
  void suppressAutoRange(DeviceProp& device, uint64_t timestamp);
  void restartAwg();
  void findAwgIndex(double timeBase);
  // Writes `value` to the demodulator node `leaf` of every used demodulator of every device.
  void setUsedDemods(const std::string& leaf, int64_t value, bool async);
  void setUsedDemods(const std::string& leaf, double value, bool async);

  // ---- preparation ----
  void validateSettings();
  void takeChannelInventory();
  void subscribeGridNodes();
  void findControlledDemods(Preparation& prep);
  void readImpedanceChannels(DeviceProp& device, Preparation& prep);
  void decideMode(const Preparation& prep);
  void setUpDemodulators(Preparation& prep);
  uint64_t chooseFilterOrder();
  void takeManualBandwidth(Preparation& prep);
  void setFastBandwidthControl();
  void setSynchronousBandwidthControl();
  void summariseDemodulators(Preparation& prep);
  void buildGridAndTables(Preparation& prep);
  void prepareImpedanceRanging();
  void readFrequencyLimits();
  void orderGrid();
  void createSequenceVector();
  void handleOnePeriod(double rate);
  void resetRunState();
  void checkFirstPoint();
  void prepareRecordings();
  void collectPathsOfSlowMode();
  void finishTimeEstimate();
  // The remaining time starts again from the estimate of the whole loop.
  void restartTimeEstimate();

  // ---- run loop ----
  void processPolledEvent();
  void dispatchState(const std::string& path, EventStatistics& statistics, DeviceProp& device);
  // A loop's first point is set as the loop starts, not with the first data polled (a point otherwise starts
  // with the data that completed the one before it), so the loop waits for no data it does not use. Not with
  // AWG control or the full auto range of the first point, which take their start from that data.
  void startLoop();
  // Sets the point at gridIndex and moves on to the wait for its start.
  void setPoint();
  // The grid value's write of setPoint, after the point's sample counts, range steps and filters. In fast mode a
  // point whose value the grid node stands at already is first moved away from it, waits here for the move to
  // show (WaitForMoveAway) and is written when it showed.
  void setGridValue();
  // The grid node of `device`.
  NodePath gridNodePath(const DeviceProp& device) const;
  // Moves the grid node of `device` away from `value` (by 1 %), so that the data show when a set of `value`
  // took effect.
  void moveAwayFrom(DeviceProp& device, double value);
  // Writes the value that moves the grid node of `device` away; returns the value the device took.
  double moveGridAway(const DeviceProp& device, const NodePath& path, double value);
  // Enters WaitForMoveAway with its deadline.
  void startMoveAwayWait();
  // The polled data of `device` (channel `index`) show the value the sweep moved its grid node to: true once
  // every moved device has shown it, so that the point can be set.
  bool checkMoveAway(uint64_t index, DeviceProp& device);
  // Sets the point all the same when the move away did not show in time.
  void endLateMoveAwayWait();
  void writeSampleCounts();
  void stepImpedanceRange();
  void writeFilterSettings();
  // Takes the start of the point from the polled data of `device`: its first timestamp, but never one before
  // the time the device read once the set was confirmed.
  void waitForTimestamp(DeviceProp& device);
  void measure(const std::string& path, EventStatistics& statistics);
  // Smallest position every averaged statistics object has reached.
  uint64_t completedPositions() const;
  void completePositions(const std::string& path, uint64_t done);
  void advance();
  void sweepDone();
  void handleGridNodeEvent(const std::string& path);
  // True when the polled data shows the target frequency on the demodulator (or impedance channel) `index`
  // of `device`, or on the device's grid node; then the point's start is known.
  bool checkFrequencyChange(uint64_t index, DeviceProp& device);
  // The time stamp of the first sample of the polled block that shows `value` on `device` (scaled by the
  // harmonic of a demodulator) and was measured from `appliedBy` on, once the block's newest sample shows it:
  // demodulator or impedance samples of channel `index` measured on the swept oscillator, or values of the
  // device's grid node; none otherwise.
  std::optional<uint64_t> firstSampleShowing(double value, uint64_t index, const DeviceProp& device,
                                             uint64_t appliedBy) const;
  void calculateNextTimeStamp(double timeBase);
  bool updateStatsList(const std::string& path, StatisticsMap::iterator& entry);
  void saveSweepPoint(const std::string& path, uint64_t gridIndex, const EventStatistics& statistics);
  void correctForManualBandwidth(SweeperDataSaver::StatisticsMetaData& metaData, const EventStatistics& statistics);
  void fillOptionalParameters(SweeperDataSaver::StatisticsMetaData& metaData, uint64_t gridIndex);
  void serveTransfer();
  DeviceTypeSource firstDeviceType() const;
  void publishTimestamp(uint64_t timestamp);
  // Writes the remaining time that a caller's timestamp query computed.
  void publishRemainingTime();

  std::unique_ptr<StreamBuffer> streamBuffer;
  std::vector<DeviceProp> deviceProps;
  double minFrequency = 0.0;
  double maxFrequency = 1e8;
  bool negativeFrequency = false;
  double minTimeConstant = 0.0;
  SweeperDataSaver dataSaver;
  CoreNodeTree transferTree;
  double lastTimeConstant = kSweeperNaN;
  StatisticsMap eventStatistics;
  // paths whose element type cannot be averaged: they do not hold the sweep back
  std::set<std::string> unaveragedPaths;
  SweepSetting settings;
  std::vector<uint64_t> settledTimestamps;
  std::vector<uint64_t> startTimestamps;
  std::vector<uint8_t> skippedPoints;
  uint64_t lastDemodTimestamp = 0;
  uint64_t timedPoints = 0;
  uint32_t lastTriggerBits = 0;
  uint64_t lastAwgTimestamp = 0;
  std::vector<double> grid;
  std::vector<double> bandwidths;
  std::vector<double> timeConstants;
  std::vector<double> settlingTimes;
  std::vector<uint8_t> sincPoints;
  std::vector<uint8_t> onePeriodPoints;
  std::vector<double> averagingUnits;
  std::vector<uint64_t> sequence;
  uint64_t filterOrder = 1;
  uint64_t loopsDone = 0;
  bool fastMode = false;
  bool gridIsOscFrequency = true;
  double currentGridValue = 0.0;
  // The sweep moved the oscillator away from the value of the point to be set: the stream still holds data
  // measured at that value before the point's set (before the sweep, or for the point before), which must not
  // start the point.
  bool valueMovedAway = false;
  // until when the point waits for the move away to show (WaitForMoveAway)
  std::chrono::steady_clock::time_point moveAwayDeadline{};
  double targetFrequency = 0.0;
  uint64_t oscIndex = 0;
  uint64_t gridIndex = 0;
  bool sincActive = false;
  bool fullAutoRange = false;
  bool currentInputAutoRange = true;
  bool signalInputAutoRange = true;
  bool rangeStepping = false;
  std::vector<std::pair<double, double>> frequencyLimits;
  bool twoTerminal = false;
  bool onePeriod = false;
  SweepState state = SweepState::NextPoint;
  std::string gridNode;
  double pointOverhead = 0.0;
  double totalTimeEstimate = kSweeperNaN;
  std::chrono::steady_clock::time_point sweepStartTime{};
  std::vector<DeviceType> deviceTypes;

  // Read by callers' threads: progress and the module timestamp.
  std::atomic<uint64_t> pointsDone{0};
  std::atomic<uint64_t> gridSize{0};
  std::atomic<bool> awgControlActive{false};
  // Guards the remaining-time estimate, which the run loop and the timestamp query both update.
  mutable std::mutex estimateMutex;
  double remainingTimeEstimate = kSweeperNaN;
  uint64_t timestampCalls = 0;
  std::chrono::steady_clock::time_point remainingTimeStamp{};
  double remainingTimeFactor = 1.0;
  uint64_t timestamp = 0;
  std::optional<double> pendingRemainingTime;

  std::shared_ptr<ModuleParamString> deviceParam;
  std::shared_ptr<ModuleParamString> gridNodeParam;
  std::shared_ptr<ModuleParamDouble> startParam;
  std::shared_ptr<ModuleParamDouble> stopParam;
  std::shared_ptr<ModuleParamDouble> settlingTcParam;
  std::shared_ptr<ModuleParamDouble> settlingInaccuracyParam;
  std::shared_ptr<ModuleParamInt> xMappingParam;
  std::shared_ptr<ModuleParamInt> orderParam;
  std::shared_ptr<ModuleParamDouble> bandwidthParam;
  std::shared_ptr<ModuleParamInt> bandwidthControlParam;
  std::shared_ptr<ModuleParamInt> clearHistoryParam;
  std::shared_ptr<ModuleParamDouble> remainingTimeParam;
  std::shared_ptr<ModuleParamInt> awgControlParam;
  std::shared_ptr<ModuleParamInt> historyLengthParam;
  std::unique_ptr<ModuleSave> moduleSave;
  SweeperTimeouts sweeperTimeouts_;
};

}  // namespace detail
}  // namespace oxmira
