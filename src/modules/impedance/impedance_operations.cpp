/*
 * Carries out the work behind the run loop's states: checking the load values, uploading a
 * measured compensation, and moving one between the instrument and a file. An upload completes the
 * traces in calibTraces_ with references, ranges and gains, serialises them to a blob and writes
 * it to a device node before the related settings are switched on. Saving reads the data back from
 * the instrument block by block, so it stores what the device holds and not the traces in memory.
 * Loading parses a file into a separate trace set and sends it through the same writeCalibData as
 * an upload. Results are returned as a bool, with the explanation left in calibMessages_.
 */
#include "modules/impedance/impedance_operations.h"

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "io/protocol/device/vxcom/vector_element_type.h"
#include "errors/exception.h"
#include "io/protocol/session/client/client_connection.h"
#include "logging/log_record.h"
#include "nodes/common/instances/core_vector_data.h"
#include "session/client_session.h"
#include "utils/file_names.h"
#include "utils/filesystem/regular_file.h"
#include "utils/numbers.h"
#include "utils/path/node_path.h"
#include "utils/pather.h"

namespace oxmira {

namespace {

using logging::Severity;
using logging::detail::LogRecord;

// 64 MiB, or 67,108,864 bytes. The same limit applies to data fetched for saving and to files
// being loaded, so a compensation that could be saved is not too large to load again.
constexpr uintmax_t kMaxFileBytes = uintmax_t{64} << 20;

// Ends a blob transfer when the module's interrupt flag is raised.
class FileDownloadCancelCallback final : public CancelCallback {
 public:
  // Keeps only the address of the flag, so the flag must outlive the callback.
  explicit FileDownloadCancelCallback(const std::atomic<bool>& flag) : flag_(&flag) {}
  bool cancel() const override {
    // Ends the transfer by throwing instead of returning true. In toDevice the exception is caught
    // and its text reaches the user's messages.
    if (flag_->load()) throw Exception("File download interrupted.");
    return false;
  }

 private:
  const std::atomic<bool>* flag_;
};

std::string localTime() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // Fills the local struct instead of the static buffer std::localtime shares between threads.
  localtime_r(&now, &local);
  // The format yields 19 characters for a four-digit year, plus the terminator.
  char text[32];
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
  return text;
}

// The compensation file of "path" and "filename": the name with ".cal", made safe the same way for saving and
// loading, so a file loads under the name it was saved with.
std::string fileNameOf(const std::string& filename) {
  std::string name = filename + ".cal";
  sanitizeFilename(name);
  return name;
}

// With no directory the name stands alone and is resolved against the working directory of the
// process.
std::filesystem::path joined(const std::string& directory, const std::string& name) {
  return directory.empty() ? std::filesystem::path(name) : std::filesystem::path(directory) / name;
}

}  // namespace

bool ImpedanceModule::DeviceOperations::calibrate(ImpedanceModule& module, CalibrationStep step,
                                                  const std::atomic<bool>& stop) {
  return module.calibrate(step, stop);
}

// Checks the entered load values before they are used and reports every problem found among the
// three loads, not just the first. It works on members and messages alone, because it runs under
// the module mutex where a session call could block.
bool ImpedanceModule::DeviceOperations::validateLoadValues(ImpedanceModule& m) {
  bool result = true;
  const auto complain = [&](const std::string& text) {
    m.calibMessages_.add(detail::Info, text);
    // The message keeps the numeric entity for the ohm sign; the log line gets the converted text.
    LogRecord(Severity::status) << entityNumberToTxt(text);
    result = false;
  };
  if (m.currentMode_ != ImpedanceCalibModeLLL) {
    if (!m.highImpedanceLoad_) return true;
    if ((m.currentMode_ & ImpedanceCalibModeL) != 0 && !m.currentInputIsAux_) {
      // The limit sits 2 % below the 100k named in the message, which leaves room for resistor
      // tolerance: 99000 ohm passes, 90000 does not.
      if (m.loads_[3].first < 98000) {
        complain("Second load is too small. Please use a resistor >= 100k&#8486; for second load.");
        return false;
      }
      return true;
    }
  }
  for (size_t k = 0; k < 3; ++k) {
    // One load above 100 pF is enough to skip the checks below, which compare resistances only and
    // say little about a capacitive standard.
    if (m.loads_[k].second > 1e-10) return true;
  }
  for (size_t k = 0; k < 3; ++k) {
    const double r = m.loads_[k].first;
    const std::string number = std::to_string(k + 1);
    if (r < 0.1) complain("Load R" + number + " is too close to the Short. Please set it above 100m&#8486;.");
    if (r > 1e8) complain("Load R" + number + " is too close to the Open. Please set it below 100M&#8486;.");
  }
  const double r1 = m.loads_[0].first;
  const double r2 = m.loads_[1].first;
  const double r3 = m.loads_[2].first;
  // Two loads are too close when their ratio lies strictly between 0.1 and 10. 1000 and 5000 ohm
  // give 0.2 and are refused; 1000 and 10000 give 0.1 and pass. The default loads 10, 100000 and
  // 1000 give ratios of 0.0001, 0.01 and 100, so they pass as well.
  const auto close = [](double a, double b) { return 0.1 < a / b && a / b < 10; };
  // The divisor is tested first, so a zero load does not enter a ratio; the range check above has
  // already reported it.
  if (r2 > 0 && close(r1, r2)) complain("Load values R1 and R2 are too close to each other.");
  if (r3 > 0) {
    if (close(r1, r3)) complain("Load values R1 and R3 are too close to each other.");
    if (close(r2, r3)) complain("Load values R2 and R3 are too close to each other.");
  }
  return result;
}

// Writes the user compensation stored on the instrument to a file, provided the device marks it as
// valid. The helper below logs, adds an error message and returns false, so each failure can leave
// in a single statement.
bool ImpedanceModule::DeviceOperations::saveToFile(ImpedanceModule& m) {
  m.calibMessages_.clear();
  const auto fail = [&](Severity severity, const std::string& text) {
    LogRecord(severity) << text;
    m.calibMessages_.add(detail::Error, text);
    return false;
  };
  ClientSession& session = m.client();
  const Pather pather("device", m.device_);
  if (session.getInt(NodePath(pather.expand("/$device$/system/impedance/calib/user/valid"))) == 0) {
    return fail(Severity::status, "No valid user compensation found.");
  }
  const std::string directory = m.pathParam_->getString();
  const std::string filename = m.filenameParam_->getString();
  if (filename.empty()) return fail(Severity::status, "Filename cannot be empty. Will not save user compensation.");
  const std::string name = fileNameOf(filename);
  const std::filesystem::path path = joined(directory, name);

  std::vector<uint8_t> data;
  // Fetched before the file is opened: opening truncates, and a failed fetch would otherwise wipe
  // an older file of that name.
  if (!fetchCompensationData(m, data)) {
    return fail(Severity::error, "Cannot read compensation data. Failed to save compensation data.");
  }
  const std::string cannotOpen = "Cannot open file " + name + ". Failed to save compensation data.";
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) return fail(Severity::error, cannotOpen);
  file.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  // Closing flushes the buffered bytes, so a full disk may show up only here. The stream has to be
  // tested after this call, not just after the write.
  file.close();
  // A write that failed is not reported as saved.
  if (!file) return fail(Severity::error, cannotOpen);
  const std::string done = "Successfully saved user compensation as '" + name + "'.";
  LogRecord(Severity::status) << done;
  m.calibMessages_.add(detail::Info, done);
  return true;
}

// Collects the compensation vector, which may arrive in several blocks, and swaps it into the
// caller's buffer only when it is complete and valid. A wait that runs out, an event of another
// type or a block that does not fit ends the fetch with false and leaves the buffer as it was.
bool ImpedanceModule::DeviceOperations::fetchCompensationData(ImpedanceModule& m, std::vector<uint8_t>& data) {
  ClientSession& session = m.client();
  const Pather pather("device", m.device_);
  const NodePath node(pather.expand("/$device$/system/impedance/calib/user/data"));
  const SubscriptionGroupId group(1);
  // Subscribed before the value is requested below, so that the answer has a subscription to
  // arrive on.
  session.subscribe(group, node);
  // The subscription ends with the fetch, also when the session fails.
  struct Unsubscribe {
    ClientSession& session;
    const NodePath& node;
    SubscriptionGroupId group;
    ~Unsubscribe() {
      // Destructors are noexcept by default, so an exception leaving this one would terminate the
      // process. It is logged instead.
      try {
        session.unsubscribe(group, node);
      } catch (const std::exception& e) {
        LogRecord(Severity::warning) << "Impedance module: compensation data not unsubscribed: " << e.what();
      }
    }
  } unsubscribe{session, node, group};
  session.getAsEvent(node, group);
  VectorAssembler assembler;
  // A transfer that never completes ends after as many blocks as a 64 MiB vector of 64-byte blocks takes.
  constexpr size_t kMaxBlocks = size_t{1} << 20;
  for (size_t blocks = 1; blocks <= kMaxBlocks; ++blocks) {
    // The wait applies to each poll anew, 500 ms by default, so a long transfer may take longer
    // than that in total as long as blocks keep coming.
    const auto polled = session.pollData(group, m.timings_.dataWait);
    if (!polled || polled->empty() || polled->valueType() != VX_VALUE_TYPE_VECTOR_DATA) return false;
    const VXEvent& event = polled->rawEvent();
    for (size_t i = 0; i < event.count; ++i) {
      const VXVectorData* block = detail::vectorBlockAt(event, i);
      // Bytes only, and no more than a compensation file may hold.
      if (block == nullptr || block->elementType != VX_VECTOR_ELEMENT_TYPE_UINT8 ||
          block->totalElements > kMaxFileBytes) {
        return false;
      }
      assembler.update(*block);
      // Readiness is tested first because a finished vector still has to prove valid before it is
      // handed out. The test after this branch stops at a broken sequence early instead of polling
      // on for blocks that cannot repair it.
      if (assembler.isReady()) {
        if (!assembler.isValid()) return false;
        std::vector<uint8_t> header;
        assembler.swapVectorDataTo(data, header);
        LogRecord(Severity::debug) << "Impedance module: compensation data of " << std::to_string(data.size())
                                   << " bytes in " << std::to_string(blocks) << " blocks.";
        return true;
      }
      if (!assembler.isValid()) return false;
    }
  }
  return false;
}

// Sends a serialised compensation to the internal or the user node, depending on the mode. An
// empty blob returns false before the session is touched; a failing transfer throws.
bool ImpedanceModule::DeviceOperations::writeCalibData(ImpedanceModule& module, const std::vector<uint8_t>& blob,
                                                       ImpedanceCalibMode mode) {
  if (blob.empty()) {
    LogRecord(Severity::warning) << "Impedance module: Calibration data is empty and won't be transfered to data server.";
    return false;
  }
  const Pather pather("device", module.device_);
  const NodePath node(pather.expand(mode == ImpedanceCalibModeInternal
                                        ? "/$device$/raw/impedance/calib/internal/binarydata"
                                        : "/$device$/raw/impedance/calib/user/binarydata"));
  ClientSession& session = module.client();
  const auto callback = std::make_shared<FileDownloadCancelCallback>(module.requestPendingFlag());
  // Installed before the transfer starts, so that a set queued by a caller can interrupt the write
  // while it is under way.
  session.setCancelCallback(callback);
  session.setVector(node, blob.data(), VX_VECTOR_ELEMENT_TYPE_UINT8, blob.size());
  return true;
}

bool ImpedanceModule::DeviceOperations::toDevice(ImpedanceModule& m) {
  CalibTraces& set = m.calibTraces_;
  // The mode in the trace header tells whether anything was measured; with none there is nothing
  // to send.
  if (set.header.mode == ImpedanceCalibModeNone) {
    const char* text = "No calibration data available. Perform calibration first.";
    LogRecord(Severity::warning) << text;
    m.calibMessages_.add(detail::Warning, text);
    return false;
  }
  try {
    LogRecord(Severity::status) << "Transfer to device ...";
    m.calibMessages_.add(detail::Info, "Transfer to device ...");
    const uint32_t mode = static_cast<uint32_t>(m.modeParam_->getInt());
    set.header.time = localTime();
    set.header.comment = m.commentParam_->getString();
    set.header.start = m.freqStartParam_->getDouble();
    set.header.stop = m.freqStopParam_->getDouble();
    set.header.points = m.sampleCountParam_->getInt();
    set.header.currentInput = m.currentInputSelect_;
    set.header.voltageInput = m.voltageInputSelect_;
    const bool hasLoad = (mode & ImpedanceCalibModeL) != 0;
    // The high-load ranges take precedence over the internal ones. They need a mode with a load,
    // the high-impedance option and a current input that is not auxiliary. The index into this
    // list is also the index into the traces, so the choice has to match the ranges the traces
    // were measured with.
    const auto& ranges = hasLoad && m.highImpedanceLoad_ && !m.currentInputIsAux_ ? m.userHighLoadRanges_
                         : mode == ImpedanceCalibModeInternal                     ? m.internalRanges_
                                                                                  : m.userRanges_;
    // LLL, SO and an auxiliary current input use a single range. SO with three ranges handles one
    // trace; a mode without this restriction, with four ranges but two traces, handles two.
    const bool firstOnly = mode == ImpedanceCalibModeLLL || mode == ImpedanceCalibModeSO || m.currentInputIsAux_;
    // Only ranges that have a trace are processed: a compensation with fewer traces touches what exists.
    const size_t count = std::min(firstOnly ? size_t{1} : ranges.size(), std::min(ranges.size(), set.traces.size()));
    for (size_t r = 0; r < count; ++r) {
      const detail::CalibRange& range = ranges[r];
      set.calculateShort4T(r, range.shortRef4T);
      set.calculateOpen4T(r, range.openRef4T);
      set.calculateLoad4T(r, range.loadRef4T);
      set.calculateShort2T(r, range.shortRef2T);
      set.calculateLoad2T(r, range.loadRef2T);
      CalibTraces::CalibTrace& trace = set.traces[r];
      // Replaced, not appended: a retried upload sends the same blob.
      trace.currentRanges = {range.currentRange};
      trace.voltageRanges = {range.voltageRange};
      trace.voltageChannel = m.voltageInputSelect_;
      trace.currentChannel = m.currentInputSelect_;
      trace.outputChannel = 0;
      trace.extVoltageGain = 1.0F;
      trace.extCurrentGain =
          static_cast<float>(static_cast<double>(range.currentGain) * static_cast<double>(range.voltageGain));
      trace.voltageOffset = 0.0;
      trace.currentOffset = range.taOffset;
      // The internal mode has no open step, so its open data are computed as load times table
      // entry divided by the load resistance. A point that measured exactly r0 = 1000 ohm gives
      // the table entry itself. The sizes must agree because both vectors are read with the same
      // index.
      if (mode == ImpedanceCalibModeInternal && trace.loadData.size() == m.internalOpenTable_.size()) {
        const double r0 = trace.loadRC.first;
        // Cleared first so that a repeated upload rebuilds the points instead of appending a
        // second set. The load data they come from are not altered.
        trace.openData.clear();
        for (size_t i = 0; i < trace.loadData.size(); ++i) {
          const auto product = trace.loadData[i] * m.internalOpenTable_[i];
          trace.openData.emplace_back(product.real() / r0, product.imag() / r0);
        }
      }
    }
    ClientSession& session = m.client();
    const Pather pather("device", m.device_);
    if (hasLoad) {
      const bool twoTerminal = session.getInt(NodePath(pather.expand("/$device$/imps/0/mode"))) == 1;
      // Has to precede the serialisation below, or the blob would carry the old frequency limits.
      // It is needed only for modes with a load, since the limits are derived from the load
      // traces.
      findFreqLimitsMinRange(set, twoTerminal, m.freqStopParam_->getDouble());
    }
    std::vector<uint8_t> blob;
    set.calibTracesToBlob(blob);
    writeCalibData(m, blob, set.header.mode);
    // These switches follow the data write, so a transfer that throws leaves them untouched and
    // does not enable a compensation that was not delivered.
    const auto write = [&](const char* path) { session.setInt(NodePath(pather.expand(path)), 1); };
    write("/$device$/imps/0/enable");
    // The internal compensation is switched on only when neither input is auxiliary.
    if (!m.voltageInputIsAux_ && !m.currentInputIsAux_) write("/$device$/imps/0/calib/internal/enable");
    if (set.header.mode != ImpedanceCalibModeInternal) write("/$device$/imps/0/calib/user/enable");
    write("/$device$/imps/0/auto/inputrange");
    write("/$device$/imps/0/auto/bw");
  } catch (const Exception& e) {
    LogRecord(Severity::error) << "Impedance module: Transfer to device. " << e.what();
    m.calibMessages_.add(detail::Error, std::string("Transfer to device. ") + e.what());
    return false;
  } catch (const std::exception&) {
    LogRecord(Severity::warning) << "Impedance module: Transfer to device failed.";
    m.calibMessages_.add(detail::Error, "Transfer to device failed.");
    return false;
  }
  m.calibMessages_.add(detail::Info, "Transfer to device succeeded.");
  return true;
}

// Reads a compensation file and sends it to the instrument. The result is parsed into a local set,
// so the traces measured in this module stay as they are.
bool ImpedanceModule::DeviceOperations::loadFromFile(ImpedanceModule& m) {
  m.calibMessages_.clear();
  const auto fail = [&](Severity severity, const std::string& text) {
    LogRecord(severity) << text;
    m.calibMessages_.add(detail::Error, text);
    return false;
  };
  const std::string directory = m.pathParam_->getString();
  const std::string filename = m.filenameParam_->getString();
  if (filename.empty()) return fail(Severity::status, "Please choose a file to load a user compensation.");
  const std::string name = fileNameOf(filename);
  const std::filesystem::path path = joined(directory, name);
  // Only a regular file within the limit is read: a pipe or a device at the name is refused unopened.
  RegularFile file(path.string(), kMaxFileBytes);
  const std::string failed =
      "Failed to load user compensation '" + name + "'. \nPlease make sure you are using an original compensation file.";
  // The specific cases come before the general test, so a missing or oversized file gets its own
  // message and not just "cannot open".
  if (file.missing()) return fail(Severity::status, "File '" + name + "' does not exist.");
  if (file.tooLarge()) return fail(Severity::error, failed);
  if (!file) return fail(Severity::error, "Cannot open file '" + name + "': " + file.reason());
  std::string text;
  if (!file.readAll(text)) return fail(Severity::error, failed);
  const std::vector<uint8_t> bytes(text.begin(), text.end());
  CalibTraces loaded;
  std::vector<uint8_t> blob;
  try {
    // The content is parsed and serialised again, not passed on as read. A file the parser rejects
    // with an Exception therefore fails before anything is written to the device.
    loaded.parseCalibTraceJSON(bytes, m.device_);
    loaded.calibTracesToBlob(blob);
  } catch (const Exception& e) {
    return fail(Severity::error, failed + " " + e.what());
  }
  // The file's own mode decides the node: an internal compensation goes to the internal one.
  if (blob.empty() || !writeCalibData(m, blob, loaded.header.mode)) return fail(Severity::error, failed);
  const std::string done = "Successfully loaded user compensation '" + name + "'.";
  LogRecord(Severity::status) << done;
  m.calibMessages_.add(detail::Info, done);
  const Pather pather("device", m.device_);
  m.client().setInt(NodePath(pather.expand("/$device$/system/impedance/calib/internal/store")), 1);
  return true;
}

}  // namespace oxmira
