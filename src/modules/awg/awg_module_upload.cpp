// The upload request of the AWG module: each addressed core's ELF file checked against the instrument's
// bitstream revision and memory, sent as 32-bit words to the core's ELF data node, and followed until the
// instrument reports that it took the program.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/exception.h"
#include "io/protocol/device/vxcom/vector_element_type.h"
#include "logging/log_record.h"
#include "modules/awg/awg_module.h"
#include "modules/awg/set_request_cancel.h"
#include "session/client_session.h"
#include "utils/callbacks.h"
#include "utils/crc16.h"
#include "utils/path/node_path.h"
#include "utils/pather.h"
#include "utils/time.h"
#include "vxAWG/vxAWGCompilerLib/elf/elf_reader.h"

namespace oxmira {

namespace {

using logging::Severity;
using logging::detail::LogRecord;
namespace fs = std::filesystem;

constexpr int64_t kProgressInterval = 100000000;  // ns between two accepted transfer progress updates
constexpr double kProgressCap = 0.98;
constexpr double kTransferShare = 0.2;

double cappedProgress(double value) {
  return std::clamp(value, 0.0, kProgressCap);
}

// The transfer of core `core` of `cores` moves "progress" through the first fifth of that core's share. It
// also sums the image as it goes out: the connection tells the progress as it frames the words it is about to
// send, and while they travel it mostly waits for the socket, so the sum fills those waits instead of running
// on a thread of its own that competes with the transfer for the processor; `checksum` sums whatever the
// connection did not announce (all of it when it tells no progress).
class ElfUploadProgressCallback final : public ProgressCallback {
 public:
  ElfUploadProgressCallback(std::shared_ptr<ModuleParamDouble> progress, std::atomic<double>& mirror, uint64_t cores,
                            uint64_t core, std::string_view image)
      : progress_(std::move(progress)),
        mirror_(mirror),
        last_(detail::SetRequestCancelCallback::now()),
        cores_(cores),
        core_(core),
        image_(image) {}

  void setProgress(double fraction) override {
    sumUpTo(fraction);
    const int64_t time = detail::SetRequestCancelCallback::now();
    if (time - last_ <= kProgressInterval) return;
    const double overall =
        (static_cast<double>(core_) + kTransferShare * fraction) / static_cast<double>(std::max<uint64_t>(cores_, 1));
    progress_->set(cappedProgress(overall));
    mirror_.store(cappedProgress(overall));
    LogRecord(Severity::debug) << "Progress : " << fraction << ", " << kTransferShare * fraction << ", " << overall;
    last_ = time;
  }

  // The CRC of the whole image.
  uint16_t checksum() {
    sumUpTo(1.0);
    std::lock_guard lock(sumMutex_);
    return crc_;
  }

 private:
  // Sums the words up to `fraction` of the image that are not summed yet. A connection may tell the progress
  // from a thread of its own, hence the lock.
  void sumUpTo(double fraction) {
    const size_t words = image_.size() / sizeof(uint32_t);
    const auto upTo =
        static_cast<size_t>(std::llround(std::clamp(fraction, 0.0, 1.0) * static_cast<double>(words)));
    const size_t end = fraction >= 1.0 ? image_.size() : std::min(upTo * sizeof(uint32_t), image_.size());
    std::lock_guard lock(sumMutex_);
    if (end <= summed_) return;
    crc_ = crc16CcittFalseUpdate(crc_, image_.data() + summed_, end - summed_);
    summed_ = end;
  }

  std::shared_ptr<ModuleParamDouble> progress_;
  std::atomic<double>& mirror_;
  int64_t last_;
  uint64_t cores_;
  uint64_t core_;
  std::string_view image_;
  std::mutex sumMutex_;
  uint16_t crc_ = 0xFFFF;
  size_t summed_ = 0;
};

uint32_t deviceBitstreamRevision(ClientSession& session, const std::string& pattern, const std::string& serial) {
  return static_cast<uint32_t>(session.getInt(NodePath(Pather("device", serial).expand(pattern))));
}

// The minimum bitstream revision a program file names in ".version_bin": four little-endian words, the
// third the revision and the fourth 0; none for any other content.
std::optional<uint32_t> minimumRevision(const ElfReader& reader) {
  const std::string_view bytes = reader.getSection(".version_bin").bytes();
  if (bytes.size() / 4 != 4) return std::nullopt;
  const auto word = [&bytes](size_t i) {
    uint32_t value = 0;
    for (size_t b = 0; b < 4; ++b) value |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[4 * i + b])) << (8 * b);
    return value;
  };
  if (word(2) == 0 || word(3) != 0) return std::nullopt;
  return word(2);
}

}  // namespace

bool AwgModule::uploadElf() {
  try {
    if (params_.device.empty() && params_.deviceNames.empty()) {
      throwWithLocation(VXAPIException("Device name/group missing."));
    }
    if (params_.elfFile.empty()) throwWithLocation(VXAPIException("ELF file name missing."));
    if (!updateDevices(false)) {
      setElfStatus(int64_t{1});
      return false;
    }
    setElfStatus(int64_t{2});
    setProgress(0.0);
    for (size_t i = 0; i < params_.cores.size(); ++i) {
      if (!uploadCore(i)) {
        setElfStatus(int64_t{1});
        return false;
      }
    }
    setElfStatus(int64_t{0});
    setProgress(1.0);
    return true;
  } catch (const VXInterruptException& e) {
    appendCompilerStatus("Elf upload interrupted.");
    setElfStatus(int64_t{1});
    LogRecord(Severity::error) << "AWG module: elf upload interrupted. " << e.what();
  } catch (const Exception& e) {
    appendCompilerStatus(std::string("Elf upload failed. ") + e.what());
    setElfStatus(int64_t{1});
    LogRecord(Severity::error) << "AWG module: elf upload failed. " << e.what();
  } catch (const std::exception&) {
    appendCompilerStatus("Elf upload failed.");
    setElfStatus(int64_t{1});
    LogRecord(Severity::warning) << "AWG module: elf upload failed.";
  }
  return false;
}

bool AwgModule::uploadCore(size_t i) {
  const detail::AwgDevice& device = *params_.cores[i];
  const uint64_t coreIndex = params_.coreIndices[i];
  Pather pather("device", device.serial);
  pather.arg("index", coreIndex);
  const std::string elfPath = elfFilePath(i).string();

  // The size first, from the file system: a file too big for the core's own instrument is refused before
  // anything of it is read.
  std::error_code error;
  const uintmax_t size = fs::file_size(elfPath, error);
  if (!error && size > device.maxElfSize) {
    appendCompilerStatus("Error: ELF file too big for device memory.");
    return false;
  }

  const ElfReader reader(elfPath, device.maxElfSize);
  if (const auto minimum = minimumRevision(reader)) {
    const uint32_t revision = deviceBitstreamRevision(client(), device.revisionPath, device.serial);
    LogRecord(Severity::info) << "ELF minimum bitstream revision: " << *minimum;
    LogRecord(Severity::info) << "Device bitstream revision: " << revision;
    if (revision == 0) {
      LogRecord(Severity::warning) << "Skipping ELF file revision check due to missing device bitstream revision";
    } else if (*minimum > revision) {
      const std::string text = "Cannot upload ELF file " + elfPath + " compiled for min. bitstream revision " +
                               std::to_string(*minimum) + " to device with bitstream revision " +
                               std::to_string(revision);
      appendCompilerStatus(text);
      throwWithLocation(VXAPIException(text));
    }
  } else {
    LogRecord(Severity::warning) << "No bitstream revision found in ELF file \"" << elfPath << "\"";
  }

  // The reader holds the whole file: those bytes are what is checked, transferred and summed, so the file is
  // read once.
  const std::string_view image = reader.image();
  if (error) throwWithLocation(VXAPIException("Cannot open ELF file '" + elfPath + "'."));
  std::string label = device.serial;
  if (params_.coreCount >= 2) label += ", core " + std::to_string(coreIndex);
  appendCompilerStatus("Uploading ELF file to device " + label);
  LogRecord(Severity::info) << "Uploading ELF file " << elfPath << " to device " << label;
  if (image.size() % sizeof(uint32_t) != 0) {
    throwWithLocation(Exception("File length does not match data type border."));
  }
  if (image.size() < size) throwWithLocation(Exception("Failed to read ELF file."));

  // The checksum is summed as the words go out; it is only published after the device took the program.
  uint16_t checksum = 0;
  {
    const auto cancel = std::make_shared<detail::SetRequestCancelCallback>(
        requestPendingFlag(), "ElfUploadCancelCallback", "File upload interrupted.", "");
    const auto progress =
        std::make_shared<ElfUploadProgressCallback>(progressParam_, progress_, params_.coreCount, i, image);
    ClientSession& session = client();
    session.setCancelCallback(cancel);
    session.setProgressCallback(progress);
    session.setVector(NodePath(pather.expand(device.pathPatterns.elfData)), image.data(),
                      VX_VECTOR_ELEMENT_TYPE_UINT32, image.size() / sizeof(uint32_t));
    checksum = progress->checksum();
  }
  waitForDevice(i);

  elfChecksumParam_->set(int64_t{checksum});
  appendCompilerStatus("File successfully uploaded");
  char hex[8];
  std::snprintf(hex, sizeof(hex), "0x%04x", static_cast<unsigned>(checksum));
  LogRecord(Severity::info) << "Pattern upload successful with CRC " << hex;
  return true;
}

void AwgModule::waitForDevice(size_t i) {
  const detail::AwgDevice& device = *params_.cores[i];
  Pather pather("device", device.serial);
  pather.arg("index", params_.coreIndices[i]);
  const NodePath path(pather.expand(device.pathPatterns.elfProgress));
  ClientSession& session = client();
  double p = session.getDouble(path);
  double last = p;
  uint32_t unchanged = 0;
  const double share = static_cast<double>(std::max<uint64_t>(params_.coreCount, 1));
  while (p < 100.0) {
    p = session.getDouble(path);
    if (p == last) {
      if (unchanged >= timings_.unchangedReadings) {
        throwWithLocation(Exception("Timeout during ELF file download to device."));
      }
      ++unchanged;
    } else {
      last = p;
      unchanged = 0;
    }
    const double overall = (p / 100.0 + static_cast<double>(i)) / share;
    setProgress(cappedProgress(std::max(progressParam_->getDouble(), overall)));
    if (requestPending()) throwWithLocation(VXInterruptException("File upload interrupted."));
    // The period is the longest pause between two readings; none follows the one that shows the end.
    if (p < 100.0) steadySleep(timings_.progressPoll);
  }
}

}  // namespace oxmira
