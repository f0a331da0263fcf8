// The upload request of the AWG module: each addressed core's ELF file checked against the instrument's
// bitstream revision and memory, sent as 32-bit words to the core's ELF data node, and followed until the
// instrument reports that it took the program.

#include <algorithm>
#include <atomic>
#include <chrono>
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
#include "utils/filesystem/regular_file.h"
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

// The transfer of core `core` of `cores` moves "progress" through the first fifth of that core's share.
class ElfUploadProgressCallback final : public ProgressCallback {
 public:
  ElfUploadProgressCallback(std::shared_ptr<ModuleParamDouble> progress, std::atomic<double>& mirror, uint64_t cores,
                            uint64_t core)
      : progress_(std::move(progress)),
        mirror_(mirror),
        last_(detail::SetRequestCancelCallback::now()),
        cores_(cores),
        core_(core) {}

  void setProgress(double fraction) override {
    const int64_t time = detail::SetRequestCancelCallback::now();
    if (time - last_ <= kProgressInterval) return;
    const double overall =
        (static_cast<double>(core_) + kTransferShare * fraction) / static_cast<double>(std::max<uint64_t>(cores_, 1));
    progress_->set(cappedProgress(overall));
    mirror_.store(cappedProgress(overall));
    LogRecord(Severity::debug) << "Progress : " << fraction << ", " << kTransferShare * fraction << ", " << overall;
    last_ = time;
  }

 private:
  std::shared_ptr<ModuleParamDouble> progress_;
  std::atomic<double>& mirror_;
  int64_t last_;
  uint64_t cores_;
  uint64_t core_;
};

// The CRC of the image from the sums of its stretches, each summed by the thread that read it while the
// stretch is still in that processor's cache: the sum then costs a fraction of a second pass over the image,
// and nothing competes with the transfer for the processor or the memory.
class StretchChecksums {
 public:
  explicit StretchChecksums(uint64_t size) { stretches_.reserve(size / RegularFile::kStretchBytes + 8); }

  RegularFile::Arrival arrival() {
    return [this](uint64_t offset, const char* bytes, size_t size) {
      const uint16_t crc = crc16CcittFalseUpdate(0, bytes, size);
      const std::lock_guard lock(mutex_);
      stretches_.push_back({offset, size, crc});
    };
  }

  // The CRC of the whole image, once it has been read without a gap.
  uint16_t checksum() {
    const std::lock_guard lock(mutex_);
    std::sort(stretches_.begin(), stretches_.end(),
              [](const Stretch& a, const Stretch& b) { return a.offset < b.offset; });
    uint16_t crc = 0xFFFF;
    for (const Stretch& stretch : stretches_) crc = crc16CcittFalseCombine(crc, stretch.crc, stretch.size);
    return crc;
  }

 private:
  struct Stretch {
    uint64_t offset;
    uint64_t size;
    uint16_t crc;
  };
  std::mutex mutex_;
  std::vector<Stretch> stretches_;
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
    // The progress is whole before the status says the upload succeeded: a caller that sees the status reads it.
    setProgress(1.0);
    setElfStatus(int64_t{0});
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

  StretchChecksums sums(error ? 0 : size);
  const ElfReader reader(elfPath, device.maxElfSize, sums.arrival());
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

  // The checksum was summed as the file was read; it is only published after the device took the program.
  const uint16_t checksum = sums.checksum();
  {
    const auto cancel = std::make_shared<detail::SetRequestCancelCallback>(
        requestPendingFlag(), "ElfUploadCancelCallback", "File upload interrupted.", "");
    const auto progress = std::make_shared<ElfUploadProgressCallback>(progressParam_, progress_, params_.coreCount, i);
    ClientSession& session = client();
    session.setCancelCallback(cancel);
    session.setProgressCallback(progress);
    session.setVector(NodePath(pather.expand(device.pathPatterns.elfData)), image.data(),
                      VX_VECTOR_ELEMENT_TYPE_UINT32, image.size() / sizeof(uint32_t));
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
