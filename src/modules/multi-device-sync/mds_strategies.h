#pragma once
// The family strategies of the multi-device sync module (internal to the module's folder).
//
// NX4 synchronises in one step; PZ in four steps over several passes; RMD and WKFEB run a numbered step
// machine whose waits poll the devices' ready bits once per pass until a firmware operation has finished or
// its time-out (counted in passes of 100 ms) has expired.

#include <cstdint>
#include <string>

#include "modules/multi-device-sync/multi_device_sync_module.h"

namespace oxmira {

class MultiDeviceSyncModule::MultiDeviceSyncStrategyNX4 : public MultiDeviceSyncStrategyBase {
 public:
  using MultiDeviceSyncStrategyBase::MultiDeviceSyncStrategyBase;
  int32_t synchronize() override;
  bool monitor() override;
  void disable() override {}
  void syncOscPhases() override;
};

class MultiDeviceSyncModule::MultiDeviceSyncStrategyPZ : public MultiDeviceSyncStrategyBase {
 public:
  using MultiDeviceSyncStrategyBase::MultiDeviceSyncStrategyBase;
  int32_t synchronize() override;
  bool monitor() override;
  void disable() override;
  void syncOscPhases() override;

  void handleTimestampSyncPZ();
  void handleTimestampSyncWaitValid();
  void handleTimestampSyncWaitTs();
  bool handleWaitCompletePZ();
  void checkHardwareRevisions();

 private:
  int32_t state = 0;
};

namespace mds_detail {

// The armed wait of the stepped strategies: a message for its time-out, the time-out and the step that
// follows when every device reports the done bit.
struct ArmedWait {
  int32_t state = 0;
  std::string timeoutMessage;
  uint32_t timeoutMs = 0;
  int32_t nextState = 0;
};

inline constexpr const char* kStartNode = "/$device$/raw/mds/start";
inline constexpr const char* kTrigDelayNode = "/$device$/raw/mds/trigdelay";
inline constexpr const char* kTimeNode = "/$device$/status/time";

// Sums of device delays wrap like the 32-bit registers they end up in.
inline int32_t wrappingAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// A board revision text "major.minor..." below 1.4, or one that does not parse.
bool isOldBoardRevision(const std::string& revision);

}  // namespace mds_detail

class MultiDeviceSyncModule::MultiDeviceSyncStrategyRMD : public MultiDeviceSyncStrategyBase {
 public:
  enum InternalStateRMD_t : int32_t {
    ExtLockStart = 0,
    ExtLockWait = 1,
    Calibrate = 3,
    MeasureDelay = 4,
    ApplyDelay = 5,
    PhaseSync = 6,
    PrepareTimestampSync = 7,
    ArmTimestampSync = 8,
    TimestampSync = 9,
    Wait = 10,
    Finalize = 11,
    Done = 12,
    Error = 13,
  };

  using MultiDeviceSyncStrategyBase::MultiDeviceSyncStrategyBase;
  int32_t synchronize() override;
  bool monitor() override;
  void disable() override;
  void init() override;
  void syncOscPhases() override;

  void handleExtLockStart();
  void handleExtLockWait();
  void applyDelay();
  void handleTimestampSync();
  void handleWait();
  void initializeWait(const std::string& message, InternalStateRMD_t next, unsigned timeoutMs);

 private:
  mds_detail::ArmedWait wait_;
};

class MultiDeviceSyncModule::MultiDeviceSyncStrategyWKFEB : public MultiDeviceSyncStrategyBase {
 public:
  enum InternalStateWKFEB_t : int32_t {
    ExtLockStart = 0,
    ExtLockWait = 1,
    Connectivity = 2,
    Calibrate = 4,
    MeasureDelay = 5,
    ApplyDelay = 6,
    PhaseSync = 7,
    PrepareTimestampSync = 8,
    ArmTimestampSync = 9,
    TimestampSync = 10,
    Wait = 11,
    Finalize = 12,
    Done = 13,
    Error = 14,
  };

  using MultiDeviceSyncStrategyBase::MultiDeviceSyncStrategyBase;
  int32_t synchronize() override;
  bool monitor() override;
  void disable() override;
  void syncOscPhases() override;

  void handleExtLockStart();
  void handleExtLockWait();
  void handleConnectivity();
  void applyDelay();
  void handleTimestampSync();
  void handleWait();
  void initializeWait(const std::string& message, InternalStateWKFEB_t next, unsigned timeoutMs);

 private:
  mds_detail::ArmedWait wait_;
};

}  // namespace oxmira
