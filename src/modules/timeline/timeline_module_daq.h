#pragma once
// TimelineModuleDaq: the acquisition part of the timeline module. Callers subscribe demodulator or PID stream
// signals on the timeline module; this part keeps them, groups them by source, index and operation, and runs
// one internal data acquisition module per group, each on a session of its own. Armed for an experiment, it
// configures every acquisition module from the timeline's measurements and executes it. In listener mode the
// acquisition output stays paused until the timeline's AWG core is enabled on the instrument, and is then
// released with the sequencer's start time. Reads collect the acquired signals of all acquisition modules,
// with timestamps counted from the timeline's measurement start on request.
//
// Everything but `readSpecifics` runs on the timeline module's thread; reads come on a caller's thread while
// that caller holds the timeline module's API lock. The list of acquisition modules and the timing of the
// armed timeline are guarded by a leaf mutex that no call into another module holds.

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "modules/common/module_param_factory.h"
#include "modules/timeline/experiment_runner.h"
#include "modules/timeline/group_subscription.h"

namespace oxmira {

class ClientSession;
class CoreModule;
class CoreNodeTree;
struct DaqConfigParams;
class DeviceAccessInterface;
class DeviceType;
class ExceptionCarrier;
class ModuleFactory;
class ModuleSession;
class PathSignalPair;
class Runnable;
class TimelineModuleSequence;
class VxNode;

// The key of a group of subscribed signals: one acquisition module each.
struct SubscriptionGroup {
  // "demod" or "pid", as written in the path
  std::string source;
  int64_t index = 0;
  // "", "avg" or "std"
  std::string operation;

  auto operator<=>(const SubscriptionGroup&) const = default;
  bool operator==(const SubscriptionGroup&) const = default;
};
// SubscriptionGroup{source: "demod", index: 0, operation: "avg"}; the operation only when not empty.
std::ostream& operator<<(std::ostream& out, const SubscriptionGroup& group);

// Signal texts by group, in group order; texts that name no demodulator or PID are logged and left out.
std::map<SubscriptionGroup, std::vector<std::string>> groupSubscriptions(
    const std::vector<std::string>& signals);
// Whether the timeline module takes a subscription of this signal text (a demodulator or PID stream sample
// component, with any chain of .avg, .std, .fft, .abs, .pwr).
bool isTargetSignal(const std::string& signal);
// Shifts the timestamps of a node of doubles so that its first sample reads `ticks`, keeping all distances;
// other node types stay as they are.
void shiftTimestampsTo(const std::shared_ptr<VxNode>& node, uint64_t ticks);

class TimelineModuleDaq {
 public:
  TimelineModuleDaq(ModuleParamFactory& factory, ModuleSession& session, DeviceAccessInterface& deviceAccess,
                    TimelineModuleSequence& sequence, TimelineTimeouts timeouts = {});
  ~TimelineModuleDaq();
  TimelineModuleDaq(const TimelineModuleDaq&) = delete;
  TimelineModuleDaq& operator=(const TimelineModuleDaq&) = delete;

  // Exception 0x801F for a device without AWG sequencer.
  void onChangeDevice(const std::string& serial, const DeviceType& deviceType);
  void onChangeListenerMode(bool listener);
  void onChangeEndless(bool endless);
  void onClearHistory();
  void subscribe(const PathSignalPair& signal);
  void unsubscribe(const PathSignalPair& signal);
  // One acquisition module per group of the subscriptions: surplus ones stopped, the others reused in group
  // order, missing ones made through `factory` (the module table's factory when null) and started as
  // children of `parent`.
  void addStartInternalModules(ModuleFactory* factory, ExceptionCarrier& carrier,
                               const std::string& directory, const std::string& sessionDirectory,
                               Runnable& parent);
  void arm(int64_t historyLength, bool endless, bool withSequence);
  // Throws what `arm` would throw of the loaded timeline for the groups subscribed now (no block-tree timeline
  // to acquire from, a grid the acquisition cannot lay out), without a device read or a call of an acquisition
  // module, so that an execute can refuse it at once.
  void checkArm(bool withSequence) const;
  // Listener mode: true once the timeline's AWG core was seen enabled and the output released.
  bool waitReady();
  bool isRunning() const;
  void stop();
  double progress() const;
  void readSpecifics(CoreNodeTree& tree);

  size_t childCount() const;
  // The acquisition modules, in group order.
  std::vector<std::shared_ptr<CoreModule>> modules() const;
  const std::string& awgEnablePattern() const { return awgEnable_.path(); }
  bool acquisitionStarted() const { return acquisitionStarted_; }
  const std::vector<std::string>& targetSignals() const { return targetSignals_; }

 private:
  struct ChildModuleData {
    std::shared_ptr<ModuleSession> session;
    std::shared_ptr<CoreModule> module;
    SubscriptionGroup group;
    std::vector<std::string> signals;
  };

  // The loaded block-tree timeline; VXAPIException when there is none.
  const timelinelib::ir::Sequence& armedSequence() const;
  // The acquisition settings of a group, its window and rate aside.
  DaqConfigParams daqParams(const SubscriptionGroup& group, int64_t burstLength, double rate) const;
  std::pair<uint64_t, bool> tryStartTimestamp() const;
  void configure(ChildModuleData& child, int64_t historyLength, bool endless);
  void finishAll();

  ModuleSession& session_;
  DeviceAccessInterface& deviceAccess_;
  TimelineModuleSequence& sequence_;
  mutable std::mutex childrenMutex_;
  std::vector<ChildModuleData> children_;
  // The measurement timing of the timeline last armed; read by readers.
  TimelineInterface::MeasurementTiming timing_;
  std::vector<std::string> targetSignals_;
  std::shared_ptr<ModuleParamInt> fftAbsolute_;
  std::shared_ptr<ModuleParamInt> fftWindow_;
  std::shared_ptr<ModuleParamInt> fftPowerCompensation_;
  std::shared_ptr<ModuleParamInt> relativeTimestamps_;
  std::string device_;
  bool withSequence_ = false;
  bool acquisitionStarted_ = true;
  // the enable nodes of all AWG cores of the device, "*" for the core
  GroupSubscription awgEnable_;
  TimelineTimeouts timeouts_;
};

}  // namespace oxmira
