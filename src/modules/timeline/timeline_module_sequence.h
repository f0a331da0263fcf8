#pragma once
// TimelineModuleSequence: the part of the timeline module that owns the timeline document and turns it into a
// running sequencer program: the parameters under "sequence", an internal AWG module on a session of its own,
// and the `ExperimentRunner` with its timeline (one per selected device, made anew on every device change).
//
// In normal mode `start` writes the document to the device node /raw/timeline/sequence/data, has the AWG
// module compile and upload the program, writes the node settings and enables the sequencer. In listener mode
// the part subscribes that node instead, so that a listening module learns the timeline a peer started on the
// instrument; the document it receives passes the same bounds and schema as one set by the caller.
//
// Everything runs on the timeline module's thread; the AWG module is reached through its public operations.

#include <memory>
#include <optional>
#include <string>

#include "modules/common/module_param_factory.h"
#include "modules/timeline/experiment_runner.h"
#include "modules/timeline/group_subscription.h"

namespace oxmira {

class ClientSession;
class CoreModule;
class DeviceAccessInterface;
class DeviceType;
class ExceptionCarrier;
class ModuleFactory;
class ModuleSession;
class Runnable;

class VxEventHolder;

// The timeline document a peer wrote, from an event of the sequence node's subscription: the bytes up to the
// first zero. VXAPIException "Unexpected event from pollData. path: <path> value type: <type>." for an event
// of another type or path (`sequenceNodePath` lower case), or one too short to hold a byte array.
std::string peerSequenceText(const VxEventHolder& event, const std::string& sequenceNodePath);

class TimelineModuleSequence {
 public:
  // The device node that carries the timeline document, relative to the device.
  static constexpr const char* kSequenceNode = "/raw/timeline/sequence/data";

  TimelineModuleSequence(ModuleParamFactory& factory, ModuleSession& session,
                         DeviceAccessInterface& deviceAccess, TimelineTimeouts timeouts = {});
  ~TimelineModuleSequence();
  TimelineModuleSequence(const TimelineModuleSequence&) = delete;
  TimelineModuleSequence& operator=(const TimelineModuleSequence&) = delete;

  // Clones the session and makes the AWG module (kind 8) on the clone through `factory`, or through the
  // factory of the module table when it is null.
  void createInternalModules(ModuleFactory* factory, ExceptionCarrier& carrier, const std::string& directory,
                             const std::string& sessionDirectory);
  void addStartInternalModules(Runnable& parent);

  void onChangeDevice(const std::string& serial, const DeviceType& deviceType);
  void onChangeListenerMode(bool listener);
  // The change callback of "sequence/sourcestring": VXAPIException "Error while parsing or uploading a source
  // string: <reason>".
  void onUploadSourceString();
  // VXAPIException "The device node must be set first." before a device is set.
  void checkRunner() const;
  // Reads a document (the one set, or a peer's in listener mode) and tells what the read changed of it without
  // refusing it: a warning each, and the lines of "sequence/statusstring".
  void readDocument(const std::string& text);

  // The AWG core the timeline runs on (the AWG module's "index").
  uint64_t awgIndex() const;
  const timelinelib::ir::Sequence* getIrSequence() const;
  std::optional<timelinelib::daq::DeviceConfig::Demod> getDemodConfig(uint32_t index) const;
  std::optional<timelinelib::daq::DeviceConfig::Pid> getPidConfig(uint32_t index) const;
  const TimelineInterface::MeasurementTiming& getMeasurementTiming() const;

  // Normal mode: document to the device, compile, upload, node settings, "/raw/awgs/<core>/single" (0
  // endless, else 1), enable. The AWG module is finished on every way out.
  void start(bool endless);
  void stop();
  bool isRunning() const;
  // Listener mode: true when a peer's document arrived (and was read). VXAPIException "Unexpected event from
  // pollData. path: <path> value type: <type>." for anything else on the node's subscription.
  bool pollPeerSequence();

  CoreModule* awgModule() const { return awgModule_.get(); }
  const std::string& sequenceNodePath() const { return sequenceNode_.path(); }

 private:
  ModuleSession& session_;
  DeviceAccessInterface& deviceAccess_;
  std::shared_ptr<ModuleSession> awgSession_;
  std::shared_ptr<CoreModule> awgModule_;
  std::unique_ptr<ExperimentRunner> runner_;
  std::string sourceString_;
  bool listenerMode_ = false;
  GroupSubscription sequenceNode_;
  TimelineTimeouts timeouts_;
  std::shared_ptr<ModuleParamString> sourceStringParam_;
  std::shared_ptr<ModuleParamString> sourceSchemaParam_;
  // "sequence/statusstring": the warnings of the last document read, one per line.
  std::shared_ptr<ModuleParamString> statusStringParam_;
  std::shared_ptr<ModuleParamString> legacySourceSchemaParam_;
};

}  // namespace oxmira
