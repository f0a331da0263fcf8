#pragma once
// MultiDeviceSyncModule: the module kind "multiDeviceSyncModule". It brings a group of instruments of one
// family to a common external clock and common timestamps (and, on request, common oscillator phases), then
// watches the group until the user clears `start`.
//
// Every session of one data server coordinates through the group nodes /vx/mds/groups/<group>/{locked,
// keepalive,status,devices}: a module claims a group by writing KEEPALIVE 1 and waiting until the server sets
// LOCKED, holds it with a keep-alive every 11 passes, and releases it by writing LOCKED 0. A module that
// finds the group held by someone else only mirrors STATUS and DEVICES into `status` and `devices`.
//
// The synchronisation itself is the job of one strategy object per device family (NX4, RMD, PZ, WKFEB), which
// performs one numbered step per pass of the module thread and counts its waits in passes. `status` and
// `message` report the progress; STATUS on the server follows `status`.
//
// Threads: everything runs on the module thread with the module's own session; callers reach the module only
// through queued parameter sets. The waits of a pass (the 100 ms pass, the 10 ms LOCKED polls, the 2 s
// observer sleep, the strategies' sleeps) are injectable through `setTimings`.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/types/device_family.h"
#include "modules/common/basic_core_module.h"
#include "utils/pather.h"
#include "utils/shared_only.h"

namespace oxmira {

class ClientSession;
class NodePath;

namespace mds_detail {
struct ArmedWait;
}  // namespace mds_detail

// The waits of the module thread; the defaults are the instruments' and the server's, tests shorten them.
struct MultiDeviceSyncTimings {
  // the sleep at the end of every pass
  std::chrono::milliseconds pass{100};
  // the interval of LOCKED reads after a claim
  std::chrono::milliseconds lockPoll{10};
  // the bound of the wait for LOCKED after a claim
  std::chrono::milliseconds lockWait{5000};
  // the sleep of a pass that found the group held by another session
  std::chrono::milliseconds observer{2000};
  // when set, every sleep of a strategy (0.1 s to 1 s) takes this instead
  std::optional<std::chrono::milliseconds> strategySleep;
};

class MultiDeviceSyncModule : public BasicCoreModule, public SharedOnly<MultiDeviceSyncModule> {
 public:
  // The operation codes written to a device's raw/mds/start.
  enum Firmware_op_enum : int32_t {
    Disable = 0,
    CalibrateDelay = 2,
    MeasureDelay = 3,
    PhaseSyncFirst = 5,
    PhaseSyncOthers = 6,
    TimestampSyncFirst = 7,
    TimestampSyncOthers = 8,
    Finalize = 9,
    PrepareTimestampSync = 10,
    ArmFirst = 11,
    ArmOthers = 12,
    OscLinkFirst = 13,
    OscLinkOthers = 14,
    OscLinkPulse = 15,
    TriggerLoopTest = 17,
    OscLinkFailed = 18,
  };

  // The trigger-line delay measured for one device.
  struct MeasurementResult {
    int32_t delay = 0;
  };

  // What a family does to synchronise and watch a group; one object per synchronisation.
  class MultiDeviceSyncStrategyBase {
   public:
    explicit MultiDeviceSyncStrategyBase(MultiDeviceSyncModule& module) : module_(&module) {}
    virtual ~MultiDeviceSyncStrategyBase() = default;
    // One step; the new run state: 1 go on, 2 failed, 3 synchronised.
    virtual int32_t synchronize() = 0;
    // True while the group is still synchronised (the reason is reported otherwise).
    virtual bool monitor() = 0;
    // Undoes what the strategy set on the devices.
    virtual void disable() = 0;
    // Once per new synchronisation, after the group lock was taken.
    virtual void init() {}
    virtual void syncOscPhases() = 0;

   protected:
    MultiDeviceSyncModule& module() const { return *module_; }
    // The steps the RMD and WKFEB families take alike, named by the family's own states; false for a state the
    // family takes itself. `runState` gets the step's new run state.
    template <class Strategy>
    bool sharedStep(Strategy& self, int32_t state, int32_t& runState);

   private:
    MultiDeviceSyncModule* module_;
  };
  class MultiDeviceSyncStrategyNX4;
  class MultiDeviceSyncStrategyPZ;
  class MultiDeviceSyncStrategyRMD;
  class MultiDeviceSyncStrategyWKFEB;

  // Run states.
  static constexpr int32_t kIdle = 0;
  static constexpr int32_t kSynchronizing = 1;
  static constexpr int32_t kFailed = 2;
  static constexpr int32_t kMonitoring = 3;

  // Group status values (`status` and STATUS).
  static constexpr int64_t kStatusError = -1;
  static constexpr int64_t kStatusNew = 0;
  static constexpr int64_t kStatusSync = 1;
  static constexpr int64_t kStatusAlive = 2;

  ~MultiDeviceSyncModule() override;

  // Before the module runs.
  void setTimings(const MultiDeviceSyncTimings& timings) { timings_ = timings; }

  // ---- shared operations of the strategies (module thread) ----
  void printFeedback(const std::string& text);
  void printFeedbackAppend(const std::string& text);
  void startOperation(Firmware_op_enum op);
  void startPhaseSync();
  void prepareTimestampSync();
  void armTimestampSync();
  void handleFinalize();
  bool deviceExtClockLocked(unsigned long index);
  bool allHaveState(unsigned long long mask, bool includeFirst);
  bool checkTsMismatch(double toleranceSeconds);

 protected:
  MultiDeviceSyncModule(ExceptionCarrier& carrier, std::shared_ptr<ModuleSession> session,
                        const std::string& directory, const std::string& sessionDirectory);

  void run() override;
  double doProgress() const override { return 0.0; }

 private:
  friend class SharedOnly<MultiDeviceSyncModule>;

  // One pass of the state machine, after the queued requests.
  void step();
  void handleIdle();
  void updateStatus(long long status);
  bool checkDevices();
  void updateLists();
  void onChangeGroup();
  void onChangeDevices();
  // Writes KEEPALIVE 1 and waits (bounded, stop-aware) until LOCKED reads nonzero; on expiry reports it and
  // fails the run.
  bool claimGroup();
  void releaseGroup();
  // The strategy's `disable`; a failure is logged, so that the group is still released.
  void disableStrategy();

  // Node access through the module's session.
  ClientSession& client() const;
  NodePath groupPath(const char* node) const;
  NodePath devicePath(size_t index, const std::string& node) const;
  // The identifier of device `index` of the list, as written in `devices`.
  std::string deviceName(size_t index) const { return devices_.at(index).expand("$device$"); }
  size_t deviceCount() const { return devices_.size(); }
  int64_t readInt(size_t index, const std::string& node);
  void setInt(size_t index, const std::string& node, int64_t value);
  void syncSetInt(size_t index, const std::string& node, int64_t value);
  // The step machine that the RMD and WKFEB strategies share: arming a wait (the next passes poll the ready
  // bits), one pass of an armed wait, and one pass of the wait for the external clocks (`limit` + 1 checks).
  void armWait(mds_detail::ArmedWait& wait, int32_t waitState, const std::string& message, int32_t next,
               unsigned timeoutMs);
  void serveWait(mds_detail::ArmedWait& wait, int32_t errorState);
  // True when every device is locked now.
  bool extLockWait(int32_t& state, uint64_t limit, int32_t errorState);
  // Reads the trigger delay that device `index` measured, keeps it among the measurement results and reports it.
  int32_t takeMeasuredDelay(size_t index);
  // The latest device time of the group (each device's is logged).
  uint64_t largestDeviceTime();
  // A strategy's sleep of `nominal`, or the injected one.
  void strategySleep(std::chrono::milliseconds nominal) const;

  MultiDeviceSyncTimings timings_;
  int32_t runState_ = kIdle;
  std::shared_ptr<MultiDeviceSyncStrategyBase> strategy_;
  uint64_t passCounter_ = 0;
  bool start_ = false;
  Pather groupPather_{"group", "$group$"};
  std::string devicesText_;
  DeviceFamily groupFamily_ = DeviceFamily::None;
  double timebase_ = 1.0;
  uint16_t monitoringCounter_ = 0;
  uint16_t keepAliveCounter_ = 0;
  int64_t largestTimestamp_ = 0;
  bool phasesync_ = false;
  std::vector<Pather> devices_;
  std::vector<MeasurementResult> measurementResults_;
  std::string lastPassError_;

  std::shared_ptr<ModuleParamInt> groupParam_;
  std::shared_ptr<ModuleParamString> devicesParam_;
  std::shared_ptr<ModuleParamInt> startParam_;
  std::shared_ptr<ModuleParamInt> statusParam_;
  std::shared_ptr<ModuleParamString> messageParam_;
  std::shared_ptr<ModuleParamInt> recoverParam_;
  std::shared_ptr<ModuleParamInt> phasesyncParam_;
};

}  // namespace oxmira
