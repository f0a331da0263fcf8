/*
 * Takes a timeline from document to running sequencer. Reading a document fills `program_` and
 * `awgCore_`; `compileTarv` passes the program on, the two waits follow its compilation and
 * upload, and `start` enables the core. Those calls belong in that order, since each relies on the
 * result of the one before. The waits share `statusChanged_`, which lets a status change cut a
 * pause short.
 */
#include "modules/timeline/experiment_runner.h"

#include <fmt/format.h>

#include "errors/exception.h"
#include "modules/awg/status_notice.h"
#include "modules/common/core_module.h"
#include "timeline/timeline/device_access_interface.h"
#include "utils/time.h"

namespace oxmira {

namespace {

// compiler/status: still compiling
constexpr int64_t kCompiling = -1;
// elf/status: no upload begun, an upload in progress
constexpr int64_t kUploadNotStarted = -1;
constexpr int64_t kUploading = 2;
// Sequencer status bits: running (0), waiting (2), armed (4); error (3).
constexpr long long kSequencerActive = 0x15;
constexpr long long kSequencerError = 0x8;

}  // namespace

std::string moduleParamPath(const CoreModule& module, const std::string& local) {
  return module.name() + "/" + local;
}

ExperimentRunner::ExperimentRunner(CoreModule& awgModule, std::unique_ptr<TimelineInterface> timeline,
                                   TimelineTimeouts timeouts)
    : module_(awgModule), timeline_(std::move(timeline)), timeouts_(timeouts) {
  // A module without `StatusNotice` gives a null pointer here; the waits then run at the plain
  // poll period.
  if (auto* notice = dynamic_cast<StatusNotice*>(&module_)) {
    notice->noticeStatusTo(Notifier(statusChanged_));
  }
}

ExperimentRunner::~ExperimentRunner() = default;

void ExperimentRunner::readJson(const std::string& json, DeviceAccessInterface* instrument) {
  timeline_->readJson(json);
  // A refusal throws before `program_`, `awgCore_` and the module's index are touched.
  if (instrument != nullptr) checkParameters(*instrument);
  updateParametersFromJson();
}

// Takes no instrument, so a check against one needs a separate call of `checkParameters`.
void ExperimentRunner::readJsonFromFile(const std::string& path) {
  timeline_->readJsonFromFile(path);
  updateParametersFromJson();
}

void ExperimentRunner::updateParametersFromJson() {
  program_ = timeline_->getTarv();
  awgCore_ = timeline_->getAwgCore();
  module_.set(moduleParamPath(module_, "index"), static_cast<int64_t>(awgCore_));
}

const timelinelib::ir::Sequence* ExperimentRunner::getIrSequence() const {
  return timeline_->getIrSequence();
}

std::optional<timelinelib::daq::DeviceConfig::Demod> ExperimentRunner::getDemodConfig(uint32_t index) const {
  return timeline_->getDemodConfig(index);
}

std::optional<timelinelib::daq::DeviceConfig::Pid> ExperimentRunner::getPidConfig(uint32_t index) const {
  return timeline_->getPidConfig(index);
}

const TimelineInterface::MeasurementTiming& ExperimentRunner::getMeasurementTiming() const {
  return timeline_->getMeasurementTiming();
}

void ExperimentRunner::checkParameters(DeviceAccessInterface& access) {
  timeline_->checkParameters(access);
}

std::vector<std::string> ExperimentRunner::getWarnings() const {
  return timeline_->getWarnings();
}

void ExperimentRunner::setNodesOnDevice(DeviceAccessInterface& access) {
  timeline_->setNodes(access);
}

// Returns as soon as the source is handed over; `waitForCompilation` finds out how it went.
void ExperimentRunner::compileTarv() {
  if (program_.empty()) {
    throwWithLocation(VXIOException("Nothing to compile. Did you upload a valid timeline json?"));
  }
  module_.set(moduleParamPath(module_, "compiler/sourcestring"), program_);
}

int64_t ExperimentRunner::awgStatus(const std::string& local) {
  // Clearing must come before the look. The other way round, a change between look and clear would
  // be wiped out, and the next step would sleep its full period.
  statusChanged_.clear();
  return module_.getInt(moduleParamPath(module_, local));
}

void ExperimentRunner::waitStep(IntervalTimer& timer, const char* message) {
  // It does not matter whether a notice or the period ended the wait, as the caller reads the
  // status again. By default the 5000 ms allow about 50 full pauses of 100 ms, more when notices
  // shorten them.
  statusChanged_.doWaitFor(timeouts_.awgPoll);
  if (timer.expiredAfterUpdate()) {
    throwWithLocation(VXTimeoutException(message));
  }
}

void ExperimentRunner::waitForCompilation() {
  static const std::string status = "compiler/status";
  static const std::string statusString = "compiler/statusstring";
  auto timer = makeStandAloneIntervalTimer(timeouts_.awgWait);
  while (awgStatus(status) == kCompiling) {
    waitStep(timer, "Timeout while waiting for compiled tarV.");
  }
  // Past the loop the status is no longer -1, so anything except 0 is a failure.
  if (awgStatus(status) != 0) {
    const std::string text = module_.getString(moduleParamPath(module_, statusString));
    throwWithLocation(VXInternalException("Compilation failed. \n" + text + "\n\n Tarv code:\n" + program_));
  }
}

void ExperimentRunner::waitForElfUpload() {
  static const std::string status = "elf/status";
  // The upload gets a full period of its own, so compilation and upload together may take twice
  // `awgWait`.
  auto timer = makeStandAloneIntervalTimer(timeouts_.awgWait);
  // Both looks of a pass clear the notice: a change after the second one still ends the wait step.
  while (awgStatus(status) == kUploadNotStarted || awgStatus(status) == kUploading) {
    waitStep(timer, "Timeout while waiting for elf upload.");
  }
  if (awgStatus(status) != 0) {
    throwWithLocation(VXInternalException("Upload of tarV failed."));
  }
}

void ExperimentRunner::start() {
  module_.set(moduleParamPath(module_, "awg/enable"), int64_t{1});
  // Set only after the enable went through: if that throws, `stop` has nothing to disable.
  running_ = true;
}

void ExperimentRunner::stop() {
  if (!running_) {
    return;
  }
  module_.set(moduleParamPath(module_, "awg/enable"), int64_t{0});
  // Cleared last, so that after a failed disable another `stop` tries again.
  running_ = false;
}

bool ExperimentRunner::isExperimentRunning(const DeviceAccessInterface& access) const {
  const long long status = access.get(fmt::format("raw/awgs/{}/sequencer/status", awgCore_));
  // The error bit wins over the active ones: 0x9 has the running bit set and still throws.
  if ((status & kSequencerError) != 0) {
    throwWithLocation(VXInternalException("Sequencer error."));
  }
  // Any one active bit is enough: 0x4 gives 4 and counts as running, while 0x2 gives 0 and does
  // not.
  return (status & kSequencerActive) != 0;
}

}  // namespace oxmira
