#pragma once
// The working object behind the compiler facade: compiles Tarv programs for one AWG core around one run of
// the compile pipeline. It checks the FIFO-play setting against the device, keeps the program text and the
// messages, renders the assembler listing, assembles, holds the program to the device's limits on
// instruction words (message 12), loaded waveforms (message 244) and, for kind 2, wave memory (message 243),
// and sums up the wave-memory use. Waveform files named by the caller are loaded before the compilation.
// After a successful compilation it writes the program file and the listing file.
//
// One instance is used by one thread at a time; the compilation itself runs on the compile thread, and
// the callbacks are called there. A cancellation ends the compilation with VXInterruptException.

#include <cstdint>
#include <exception>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "utils/callbacks.h"
#include "vxAWG/vxAWGCompilerLib/backend/awg_assembler.h"
#include "vxAWG/vxAWGCompilerLib/common/awg_compiler_config.h"
#include "vxAWG/vxAWGCompilerLib/common/compile_arena.h"
#include "vxAWG/vxAWGCompilerLib/common/compiler_message_collection.h"
#include "vxAWG/vxAWGCompilerLib/compiler.h"

namespace oxmira {

class WavetableFront;
class WavetableIR;

class AWGCompilerImpl {
 public:
  // `config` must outlive the compiler; a kind outside the nine throws VXAWGCompilerException.
  explicit AWGCompilerImpl(const AWGCompilerConfig& config);
  ~AWGCompilerImpl();
  AWGCompilerImpl(const AWGCompilerImpl&) = delete;
  AWGCompilerImpl& operator=(const AWGCompilerImpl&) = delete;

  void setCancelCallback(std::weak_ptr<CancelCallback> callback);
  void setProgressCallback(std::weak_ptr<ProgressCallback> callback);

  // Loads waveform files, and every file of the named folders (recursively, the parsed-file cache folder
  // left out), into the front-end wave table: ".csv" and ".txt" as text, ".bin" and ".wave" as raw 16-bit
  // words; other extensions are ignored. A missing name, and a name or sub-folder that cannot be read, is a
  // warning on standard error and is left out. A raw file that is no regular file, or holds more words than
  // the device's wave memory takes, is refused unread ("Waveform file '<path>' ...").
  void addWaveforms(const std::vector<std::string>& names);
  // Compiles the text of the file at `path`: message 113 for a missing path, "Input file '<path>' cannot be
  // read: <reason>" for one that is no readable regular file, and a file longer than the text a compilation
  // takes fails as such a text does, unread.
  void compileFile(const std::string& path);
  // Compiles `text`; failures are VXAWGCompilerException with a short text, the details in the report.
  void compileString(const std::string& text);
  // Recomputes the wave-memory summary; returns the bytes of wave memory used.
  uint64_t updateWaveformMemoryInfo();
  boost::json::object getJsonWaveformMemoryInfo() const { return waveformMemoryInfo_; }
  // Every message of the last compilation ("Compiler Error (line: 3): ...") and the assembler's errors, one
  // line each.
  std::string getCompileReport() const;
  // The report, then the failure's text on a line of its own unless the report holds it already.
  std::string getFailureReport(const std::exception& failure) const;
  const std::vector<CompilerMessage>& getMessages() const noexcept { return messages_; }
  std::string_view getAssemblerListing() const noexcept { return assemblerListing_; }
  const std::vector<uint32_t>& getOpcode() const { return assembler_.getOpcode(); }

  // The program file of the last compilation (message 43 unless it succeeded). `fileName` names it in
  // its sections; nothing is opened under that name.
  void writeToStream(std::ostream& out, const std::string& fileName) const;
  // The program file's bytes, as writeToStream writes them.
  std::string programImage(const std::string& fileName) const;
  // The program file, built in memory and written under a temporary name beside `fileName`, then renamed
  // over it: a failure leaves an earlier file as it was.
  void writeToFile(const std::string& fileName) const;
  // The listing with its comment header (message 43 unless the last compilation succeeded, 148 for a file
  // that cannot be written).
  void writeAssemblerToFile(const std::string& path) const;
  std::string getAssemblerHeader(const std::string& path) const;

 private:
  // Forgets the last compilation's results, keeping `text` as the program text.
  void clearResults(const std::string& text);
  void compileOnThisThread(const std::string& text);
  void renderListing(const AsmList& program);
  void failWithMessage(const std::string& message, const char* what);
  bool cancelled() const;

  const AWGCompilerConfig& config_;
  DeviceConstants deviceConstants_;
  std::shared_ptr<WavetableFront> wavetableFront_;
  std::shared_ptr<WavetableIR> wavetable_;
  Compiler compiler_;
  std::string sourceFileName_;
  // In kept blocks, as the compilation's lists are: texts of a program's size, made by every compilation.
  KeptString sourceText_;
  KeptString assemblerListing_;
  std::vector<CompilerMessage> messages_;
  boost::json::object waveformMemoryInfo_;
  AWGAssembler assembler_;
  std::vector<std::string> waveformFiles_;
  std::weak_ptr<CancelCallback> cancelCallback_;
  std::weak_ptr<ProgressCallback> progressCallback_;
  // The last compilation ran to its end.
  bool succeeded_ = false;
};

}  // namespace oxmira
