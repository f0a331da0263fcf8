#pragma once
// The public face of the Tarv compiler: one compiler for one AWG core, described by its configuration.
//
//   AWGCompilerConfig config = ...;          // must outlive the compiler
//   AWGCompiler compiler(config);
//   compiler.addWaveforms({"/path/waves"});  // optional
//   compiler.compileString(program);         // VXAWGCompilerException on failure; see getCompileReport()
//   compiler.writeToFile("program.elf");
//
// Only exceptions of the Exception family leave it: the compiler's failures are VXAWGCompilerException
// (with the report's details), a cancellation is VXInterruptException, any other failure becomes
// VXAWGCompilerException with its text.

#include <exception>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "utils/callbacks.h"
#include "vxAWG/vxAWGCompilerLib/common/awg_compiler_config.h"

namespace oxmira {

class AWGCompilerImpl;

class AWGCompiler {
 public:
  explicit AWGCompiler(const AWGCompilerConfig& config);
  ~AWGCompiler();
  AWGCompiler(const AWGCompiler&) = delete;
  AWGCompiler& operator=(const AWGCompiler&) = delete;

  void compileFile(const std::string& path);
  void compileString(const std::string& text);
  void addWaveforms(const std::vector<std::string>& names);
  void writeToStream(std::ostream& out, const std::string& fileName);
  // The program file's bytes, as writeToStream writes them.
  std::string programImage(const std::string& fileName);
  void writeToFile(const std::string& fileName);
  void writeAssemblerToFile(const std::string& path);
  void setCancelCallback(std::weak_ptr<CancelCallback> callback);
  void setProgressCallback(std::weak_ptr<ProgressCallback> callback);
  std::string getCompileReport() const;
  // What to show for a call that `failure` ended: the compile report, then the failure's own text unless the
  // report holds it already (a file that cannot be read or written has no message in the report).
  std::string getFailureReport(const std::exception& failure) const;
  boost::json::object getJsonWaveformMemoryInfo() const;
  // The listing and the instruction words of the last compilation.
  std::string getAssemblerListing() const;
  std::vector<uint32_t> getOpcode() const;

 private:
  std::unique_ptr<AWGCompilerImpl> impl_;
};

}  // namespace oxmira
