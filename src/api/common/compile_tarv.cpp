/*
 * Runs one compile call in two stages: the arguments are checked on the caller's thread, then the
 * compiler is built and run on the compile thread. Failures are reshaped at two levels, inside the
 * compile where the compiler's report is at hand, and in the outer function for whatever else
 * escapes.
 */
#include "api/common/compile_tarv.h"

#include <exception>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "errors/exception.h"
#include "vxAWG/vxAWGCompilerLib/common/compiler_message_collection.h"
#include "vxAWG/vxAWGCompilerLib/compile_thread.h"
#include "vxAWG/vxAWGCompilerLib/driver/awg_compiler.h"

namespace oxmira {

namespace {

std::pair<std::string, std::string> compileWithSetup(const std::string& code, const TarvCompileSetup& setup,
                                                     const std::weak_ptr<CancelCallback>& cancel) {
  AWGCompiler compiler(setup.config);
  compiler.setCancelCallback(cancel);
  std::string bytes;
  try {
    compiler.addWaveforms(setup.waveforms);
    compiler.compileString(code);
    bytes = compiler.programImage(setup.fileName);
  } catch (const VXAWGCompilerException& failure) {
    OXMIRA_THROW(Exception(VX_ERROR_GENERAL, "Compilation failed: " + compiler.getFailureReport(failure)));
  }
  // An image's section table ends it, on a multiple of four: no padding in practice.
  bytes.append((4 - bytes.size() % 4) % 4, '\0');
  boost::json::object summary;
  std::string messages;
  // Setup warnings go ahead of the compiler's own report, with 0 as the line number since they
  // belong to no program line.
  for (const std::string& warning : setup.warnings) {
    messages += CompilerMessage{CompilerMessage::warning, 0, warning}.str() + "\n";
  }
  summary["messages"] = messages + compiler.getCompileReport();
  summary["maxelfsize"] = setup.props.maxElfSize;
  summary["wavemem"] = compiler.getJsonWaveformMemoryInfo();
  return {std::move(bytes), boost::json::serialize(summary)};
}

}  // namespace

std::pair<std::string, std::string> compileTarv(const std::string& code, std::string deviceType, std::string options,
                                                uint64_t index, const std::string& kwargs,
                                                std::weak_ptr<CancelCallback> cancel,
                                                std::vector<std::string>* warnings) {
  try {
    const TarvCompileSetup setup = makeTarvCompileSetup(deviceType, options, index, kwargs, defaultTarvWaveFolder());
    if (warnings != nullptr) *warnings = setup.warnings;
    std::pair<std::string, std::string> result;
    // The lambda refers to locals of this function and `result` is read straight afterwards, so
    // this call has to block until the work is done.
    runOnCompileThread([&] { result = compileWithSetup(code, setup, cancel); });
    return result;
  } catch (const Exception&) {
    throw;
  } catch (const std::exception& failure) {
    OXMIRA_THROW(VXAWGCompilerException(failure.what()));
  }
}

}  // namespace oxmira
