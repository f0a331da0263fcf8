#pragma once
// ExperimentRunner: one timeline and the AWG module that plays it. It reads a timeline document into the
// timeline (validated, lowered, generated), hands the program to the AWG module and waits for the module to
// compile and upload it, writes the timeline's node settings, enables and disables the AWG core, and tells
// from the sequencer status whether the experiment still runs.
//
// The AWG module is reached only through its public operations (each hands the request to that module's
// thread); the runner holds no lock. It runs on the timeline module's thread. Between two looks at the AWG
// module's status it waits one poll period, or less when the module gives notice of a status change
// (`StatusNotice`): then it looks again as soon as the status has changed.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "threading/condition.h"
#include "timeline/timeline/timeline_interface.h"

namespace oxmira {

class CoreModule;
class DeviceAccessInterface;
class IntervalTimer;

// The waits of a timeline experiment; the defaults are the system's, tests shorten them.
struct TimelineTimeouts {
  // Longest wait for the AWG module's compilation, and again for its upload.
  std::chrono::milliseconds awgWait{5000};
  // Longest pause between two looks at the AWG module's status.
  std::chrono::milliseconds awgPoll{100};
  // Longest wait for a peer's timeline document in one pass of a listening module.
  std::chrono::milliseconds peerPoll{10};
  // Longest wait for the AWG enable in one pass of a listening module.
  std::chrono::milliseconds enablePoll{100};
};

class ExperimentRunner {
 public:
  ExperimentRunner(CoreModule& awgModule, std::unique_ptr<TimelineInterface> timeline,
                   TimelineTimeouts timeouts = {});
  ~ExperimentRunner();
  ExperimentRunner(const ExperimentRunner&) = delete;
  ExperimentRunner& operator=(const ExperimentRunner&) = delete;

  // The timeline's errors propagate; the program of the last good document stays. With `instrument`, the
  // document is checked against it (checkParameters) before the AWG module is pointed at the document's core:
  // a core the instrument lacks is then refused in the document's words alone, not by the AWG module as well.
  void readJson(const std::string& json, DeviceAccessInterface* instrument = nullptr);
  void readJsonFromFile(const std::string& path);
  // Takes program and AWG core from the timeline and points the AWG module at that core.
  void updateParametersFromJson();

  const timelinelib::ir::Sequence* getIrSequence() const;
  std::optional<timelinelib::daq::DeviceConfig::Demod> getDemodConfig(uint32_t index) const;
  std::optional<timelinelib::daq::DeviceConfig::Pid> getPidConfig(uint32_t index) const;
  const TimelineInterface::MeasurementTiming& getMeasurementTiming() const;
  void checkParameters(DeviceAccessInterface& access);
  // The warnings of the last document read (TimelineInterface::getWarnings).
  std::vector<std::string> getWarnings() const;
  void setNodesOnDevice(DeviceAccessInterface& access);

  // VXIOException "Nothing to compile. Did you upload a valid timeline json?" without a program.
  void compileTarv();
  // VXTimeoutException "Timeout while waiting for compiled tarV." after the wait; VXInternalException
  // "Compilation failed. ..." with the status text and the program for any status but 0.
  void waitForCompilation();
  // VXTimeoutException "Timeout while waiting for elf upload."; VXInternalException "Upload of tarV failed."
  void waitForElfUpload();
  void start();
  // Disables the AWG core only when this runner enabled it.
  void stop();
  // From the core's sequencer status: VXInternalException "Sequencer error." on the error bit.
  bool isExperimentRunning(const DeviceAccessInterface& access) const;

  const std::string& program() const { return program_; }
  uint64_t awgCore() const { return awgCore_; }
  bool running() const { return running_; }

 private:
  // Waits one poll period, or until the AWG module's notice of a status change; the timeout's exception once
  // `timer` has run out.
  void waitStep(IntervalTimer& timer, const char* message);
  // A status of the AWG module; a change after this look ends the next wait step.
  int64_t awgStatus(const std::string& local);

  CoreModule& module_;
  std::unique_ptr<TimelineInterface> timeline_;
  std::string program_;
  uint64_t awgCore_ = 0;
  bool running_ = false;
  TimelineTimeouts timeouts_;
  Condition statusChanged_;
};

// The AWG module's parameter `local` as its public operations name it: the module's name first.
std::string moduleParamPath(const CoreModule& module, const std::string& local);

}  // namespace oxmira
