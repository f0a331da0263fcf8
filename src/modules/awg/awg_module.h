#pragma once
// AwgModule: the module kind "awgModule". A caller names a device, writes a Tarv program (a file in the
// module's "awg/src" folder or a string), and the module compiles it once per addressed AWG core into an ELF
// image in "awg/elf" and uploads the images to the cores; it also starts and stops the cores ("awg/enable")
// and mirrors the leading core's enable node. Which cores an operation addresses is decided by the AWG
// device classes (awg_device.h): one core, a channel group of a WKFEB instrument, or the cores of a
// synchronised group of instruments.
//
// Requests: a non-empty "compiler/sourcestring" or "compiler/start" 1 compiles (and uploads when
// "compiler/upload" is 1); "elf/upload" 1 uploads the existing ELF files. They run after `execute()`, one
// step at a time on the module thread; results go to "compiler/status", "compiler/statusstring",
// "compiler/extrajson", "elf/status", "elf/checksum" (CRC-16/CCITT-FALSE of the last uploaded file) and
// "progress". Any parameter set that arrives during a compilation or an upload interrupts it; the set is
// applied in the next step.
//
// Threads: everything runs on the module thread. The compilation itself runs on the compiler's compile
// thread while the module thread waits for it; the cancel and progress callbacks, which may run on the
// compile thread or on the connection's thread, touch only the set-request flag, their own time stamp and
// the "progress" parameter. An upload reads a large ELF file in pieces on short-lived threads of the file's
// reader, which sum the stretches they read for the checksum. No step holds the module mutex.
//
// An owner that waits for "compiler/status" or "elf/status" may ask for a notice of their changes
// (`noticeStatusTo`), so that its wait ends when the status arrives. The idle step ends as soon as a caller
// queues a set or waits for an execute or a finish: the set wakes the module thread at once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "modules/awg/awg_device.h"
#include "modules/awg/status_notice.h"
#include "modules/common/basic_core_module.h"
#include "utils/shared_only.h"

namespace oxmira {

class ClientSession;

namespace detail {
// -1 idle or running, 0 compiled without messages, 1 failed, 2 compiled with warnings.
enum class CompilerStatus : int32_t { idle = -1, success = 0, failed = 1, warnings = 2 };
}  // namespace detail

// The waits of an upload; the defaults are the instrument's, tests shorten them.
struct AwgUploadTimings {
  // between two readings of a core's ELF progress node
  std::chrono::milliseconds progressPoll{50};
  // unchanged readings after which the device counts as stuck
  uint32_t unchangedReadings = 100;
  // between the followers' and the leader's enable in a group
  std::chrono::milliseconds groupEnable{100};
};

class AwgModule : public BasicCoreModule, public SharedOnly<AwgModule>, public StatusNotice {
 public:
  ~AwgModule() override;
  void start() override;

  // Before the module runs.
  void setUploadTimings(const AwgUploadTimings& timings) { timings_ = timings; }
  // Notified after every write of "compiler/status" and "elf/status".
  void noticeStatusTo(Notifier notifier) override;

  // "directory"/awg.
  std::filesystem::path awgBasePath() const;
  // The ELF file of entry `core` of the addressed cores: awg/elf/<serial>_<core index>_<elf/file>.
  std::filesystem::path elfFilePath(size_t core) const;

 protected:
  AwgModule(ExceptionCarrier& carrier, std::shared_ptr<ModuleSession> session, const std::string& directory,
            const std::string& sessionDirectory);

  void run() override;
  double doProgress() const override;

 private:
  friend class SharedOnly<AwgModule>;

  enum Request : int32_t { kNone = 0, kUpload = 1, kCompile = 2 };

  ClientSession& client() const;
  void makeDirectories() const;
  void clearWaveformCache();
  bool updateDevices(bool throwOnError);
  void refreshAwgEnable();
  std::string enablePath() const;
  void clearCompilerStatus(const std::string& text);
  void appendCompilerStatus(const std::string& text);
  void resetStartFlags();
  // "compiler/status" and "elf/status", with the owner's notice.
  void setCompilerStatus(int64_t status);
  void setElfStatus(int64_t status);
  void announceStatus();
  // "progress" and the copy that `progress()` reads from other threads.
  void setProgress(double value);

  // awg_module_compile.cpp
  bool compile();
  // Ends a compilation that the compiler refused: its failure report (the messages and what ended it) and
  // "Compilation failed" in the status; returns false.
  bool compileFailed(const std::string& report);
  // awg_module_upload.cpp
  bool uploadElf();
  bool uploadCore(size_t core);
  void waitForDevice(size_t core);

  // A compile or upload request on a device without the addressed AWG core ends at once as failed, with the
  // reason the device's set gave, instead of waiting for an execute() that the same reason refuses.
  void endRequestWithoutCore();
  void onChangeSourceString();
  void onChangeStart();
  void onChangeDevice();
  void onChangeDirectory();
  void onChangeElfFile();
  void onChangeElfUpload();
  void onChangeAwgEnable();

  int32_t pendingRequest_ = kNone;
  // Why the configured device has no core to address (its set was refused for it); empty otherwise.
  std::string missingCore_;
  detail::AwgDeviceAccessor deviceAccessor_;
  int32_t sequencerType_ = 0;
  bool awgEnable_ = false;
  std::set<std::string> clearedCachePaths_;
  detail::AwgParams params_;
  detail::CompilerStatus compilerStatus_ = detail::CompilerStatus::idle;
  AwgUploadTimings timings_;
  std::atomic<double> progress_{0.0};
  std::mutex noticeMutex_;
  Notifier statusNotifier_;

  std::shared_ptr<ModuleParamString> sourceFileParam_;
  std::shared_ptr<ModuleParamString> sourceStringParam_;
  std::shared_ptr<ModuleParamString> waveformsParam_;
  std::shared_ptr<ModuleParamString> statusStringParam_;
  std::shared_ptr<ModuleParamString> extraJsonParam_;
  std::shared_ptr<ModuleParamInt> compilerStatusParam_;
  std::shared_ptr<ModuleParamInt> compilerStartParam_;
  std::shared_ptr<ModuleParamInt> uploadParam_;
  std::shared_ptr<ModuleParamString> deviceParam_;
  std::shared_ptr<ModuleParamInt> indexParam_;
  std::shared_ptr<ModuleParamInt> sequencerTypeParam_;
  std::shared_ptr<ModuleParamString> directoryParam_;
  std::shared_ptr<ModuleParamString> elfFileParam_;
  std::shared_ptr<ModuleParamInt> elfUploadParam_;
  std::shared_ptr<ModuleParamInt> elfStatusParam_;
  std::shared_ptr<ModuleParamInt> elfChecksumParam_;
  std::shared_ptr<ModuleParamDouble> progressParam_;
  std::shared_ptr<ModuleParamInt> mdsGroupParam_;
  std::shared_ptr<ModuleParamInt> awgEnableParam_;
};

}  // namespace oxmira
