// The compile request of the AWG module: the program of "compiler/sourcefile" or "compiler/sourcestring"
// compiled once per addressed AWG core into that core's ELF file.

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include "device/types/device_option.h"
#include "errors/exception.h"
#include "errors/exception_utils.h"
#include "logging/log_record.h"
#include "modules/awg/awg_module.h"
#include "modules/awg/set_request_cancel.h"
#include "session/client_session.h"
#include "utils/callbacks.h"
#include "utils/path/node_path.h"
#include "utils/pather.h"
#include "vxAWG/vxAWGCompilerLib/driver/awg_compiler.h"

namespace oxmira {

namespace {

using logging::Severity;
using logging::detail::LogRecord;
namespace fs = std::filesystem;

constexpr int32_t kWaveformCacheSize = 134217728;

// The waveform files of a compilation: the whole "waves" folder, or each ";"-separated name inside it (a
// run of separators counting as one). A name that is absolute or climbs out of the folder is refused, as the
// one-call compile refuses it.
std::vector<std::string> waveformList(const fs::path& waves, const std::string& names) {
  if (names.empty()) return {waves.string()};
  std::vector<std::string> list;
  size_t start = 0;
  // With "a;;b" the passes give [0,1), the empty [2,2) and [3,4), so the list is "a" and "b". The
  // min turns "no further separator" into the end of the text, and the step past it ends the loop.
  while (start <= names.size()) {
    const size_t end = std::min(names.find(';', start), names.size());
    if (end > start) {
      const std::string name = names.substr(start, end - start);
      const fs::path relative = fs::path(name).lexically_normal();
      // The check runs on the normalised form, so "a/../b.csv" passes as "b.csv" while
      // "a/../../b.csv" becomes "../b.csv" and is refused. The list keeps the name as it was
      // written.
      if (relative.has_root_path() || (!relative.empty() && *relative.begin() == "..")) {
        throwWithLocation(VXAPIException("Waveform file '" + name + "' must name a file inside the waveform folder."));
      }
      list.push_back((waves / name).string());
    }
    start = end + 1;
  }
  // Text made of separators alone, such as ";", ends here with an empty list, unlike empty text,
  // which stands for the whole folder.
  return list;
}

}  // namespace

// Returns false in every case so that compile() can end with it directly. The compiler's report,
// if there is one, goes in front of the closing line.
bool AwgModule::compileFailed(const std::string& report) {
  if (!report.empty()) appendCompilerStatus(report);
  appendCompilerStatus("Compilation failed");
  compilerStatus_ = detail::CompilerStatus::failed;
  return false;
}

// Checks the request, resolves the cores, then compiles for one core after another and stops at
// the first failure; ELF files already written for earlier cores stay. Compiler exceptions caught
// in the loop end in compileFailed() with the compiler's own report, other exceptions in the
// handlers at the bottom.
bool AwgModule::compile() {
  try {
    const bool fileMode = params_.compilerStart;
    if (fileMode && params_.sourceFile.empty()) {
      throwWithLocation(VXAPIException("Sequencer file to compile missing."));
    }
    if (!fileMode && params_.sourceString.empty()) {
      throwWithLocation(VXAPIException("Sequencer string to compile empty."));
    }
    // Only a missing name is filled in: "demo.seqc" gives "demo.elf", and a source string gives
    // "awg_default.elf".
    if (params_.elfFile.empty()) {
      elfFileParam_->set(fileMode ? fs::path(params_.sourceFile).stem().string() + ".elf" : "awg_default.elf");
    }
    // This has to come before the loop, which runs over the cores and core indices that the device
    // update fills in.
    if (!updateDevices(true)) {
      compilerStatus_ = detail::CompilerStatus::failed;
      return false;
    }
    const fs::path base = awgBasePath();
    // The names are resolved once, before any compiler exists, so a refused name stops the request
    // with no core compiled.
    const std::vector<std::string> waveforms = waveformList(base / "waves", params_.waveforms);
    const detail::AwgDevice& device = *deviceAccessor_.get();
    AWGCompilerConfig config;
    config.deviceType = device.awgDeviceType;
    config.sampleFormat = device.compilerParameter;
    config.memoryOffset = device.waveformMemoryBase;
    config.playChannels = {2, 4};
    config.waveformCache = device.compilerFlag;
    config.fifoPlay = device.hasFifoPlay();
    // This is the number of cores, not the value of the grouping node: a single instrument with
    // grouping 2 gives 4.
    config.channelGrouping = static_cast<uint32_t>(params_.coreCount);
    config.optimizerFlags = 0xFF;
    config.loopUnrollLimit = 131072;
    config.fileCacheSize = kWaveformCacheSize;
    config.fileCacheFolder = (base / "waves" / ".cache").string();
    // One callback serves the compilers of all cores. It ends a compilation by throwing once a
    // parameter set is pending.
    const auto cancel = std::make_shared<detail::SetRequestCancelCallback>(
        requestPendingFlag(), "CompilerCancelCallback", "Compiler interrupted.", "Compiler interrupted");
    boost::json::array extra;
    const std::string sourcePath = (base / "src" / params_.sourceFile).string();

    for (size_t i = 0; i < params_.cores.size(); ++i) {
      const detail::AwgDevice& core = *params_.cores[i];
      const NodePath options(Pather("device", core.serial).expand("/$device$/features/options"));
      config.deviceOptions = splitDeviceOptions(client().getString(options));
      // Undoes the numbering of a single instrument's group: with two cores per group and AWG
      // index 1 the core indices are 2 and 3, and both divide back to 1. The max keeps a core
      // count of 0 from dividing by zero.
      config.awgIndex = static_cast<uint32_t>(params_.coreIndices[i] / std::max<uint64_t>(params_.coreCount, 1));
      config.sampleRate = core.sampleRate();
      // Each core gets a compiler of its own, built after the three per-core fields of the shared
      // configuration have been overwritten.
      AWGCompiler compiler(config);
      compiler.setCancelCallback(cancel);
      try {
        compiler.addWaveforms(waveforms);
      } catch (const VXAWGCompilerException& e) {
        return compileFailed(compiler.getFailureReport(e));
      }
      // Reset for every core, so that the result of an earlier compilation does not stand while
      // this one runs.
      compilerStatus_ = detail::CompilerStatus::idle;
      setCompilerStatus(int64_t{-1});
      setElfStatus(int64_t{-1});
      const std::string of = std::to_string(i + 1) + " of " + std::to_string(params_.coreCount);
      std::string text = fileMode ? "Compiling file " + sourcePath : "Compiling source string";
      if (params_.coreCount >= 2) text += " for core " + of;
      appendCompilerStatus(text);
      LogRecord(Severity::info) << text;
      // uploadCore() asks elfFilePath() with the same position, which is how an upload finds the
      // file written here.
      const std::string elfPath = elfFilePath(i).string();
      try {
        if (fileMode) {
          compiler.compileFile(sourcePath);
        } else {
          compiler.compileString(params_.sourceString);
        }
        compiler.writeToFile(elfPath);
        const std::string report = compiler.getCompileReport();
        // A report after the file was written means warnings, not failure: the loop goes on to the
        // next core.
        if (!report.empty()) {
          appendCompilerStatus(report);
          compilerStatus_ = detail::CompilerStatus::warnings;
        } else {
          appendCompilerStatus("Compilation successful");
          compilerStatus_ = detail::CompilerStatus::success;
        }
        LogRecord(Severity::info) << "Sequence successfully compiled and written to " << elfPath;
      } catch (const VXAWGCompilerException& e) {
        return compileFailed(compiler.getFailureReport(e));
      }
      boost::json::object entry;
      entry["wavemem"] = compiler.getJsonWaveformMemoryInfo();
      extra.push_back(std::move(entry));
    }
    // Reached only when every core compiled, with one entry per core in core order. A failed
    // request leaves the parameter as it was.
    extraJsonParam_->set(boost::json::serialize(extra));
    return true;
  } catch (const Exception& e) {
    // The status is the user's: the message without the place it was thrown, which the log keeps.
    LogRecord(Severity::error) << "AWG module: compiler failed: " << diagnosticInfo(e);
    appendCompilerStatus(e.what());
  } catch (const std::exception& e) {
    LogRecord(Severity::warning) << "AWG module: compiler failed: " << e.what();
    appendCompilerStatus(std::string("General error: ") + e.what());
  }
  // Only the two handlers above lead here; the ending matches that of compileFailed().
  appendCompilerStatus("Compilation failed");
  compilerStatus_ = detail::CompilerStatus::failed;
  return false;
}

}  // namespace oxmira
