#pragma once
// One compiler of Tarv program text for one AWG core: it normalises line endings, parses, builds the
// scopes of the predefined and the program-level names, converts the parse tree into the syntax tree and
// lowers that tree. The later stages (optimisation, waveform placement, assembly) follow the lowering.
//
// Every entry that takes program text runs on the compile thread (a helper thread with a large stack, see
// compile_thread.h) and waits for it; its exceptions reach the caller unchanged. One compiler serves one
// compilation at a time; separate compilers may compile at once on separate threads.

#include <memory>
#include <string>
#include <vector>

#include "vxAWG/vxAWGCompilerLib/awg_compiler_config.h"
#include "vxAWG/vxAWGCompilerLib/compiler_message_collection.h"
#include "vxAWG/vxAWGCompilerLib/fwd.h"
#include "vxAWG/vxAWGCompilerLib/parser_context.h"

namespace oxmira {

class Compiler {
 public:
  // `config` and `deviceConstants` must outlive the compiler.
  Compiler(const AWGCompilerConfig& config, const DeviceConstants& deviceConstants,
           std::shared_ptr<WavetableFront> wavetableFront);
  Compiler(const Compiler&) = delete;
  Compiler& operator=(const Compiler&) = delete;
  ~Compiler();

  // Runs one compilation up to the lowering. Throws CompilerException when the text is longer than the
  // configuration's maxProgramTextBytes, has a syntax error ("Syntax error while parsing sequence"), or the lowering
  // reported errors or passed a bound on its cost; the details are in the messages.
  void compile(const std::string& text);
  // "\r\n" becomes "\n" when the text has any; otherwise every "\r" does.
  std::string unifyLineEndings(const std::string& text) const;
  // The parse tree of `text` (null for a program without statements); keeps the text's lines. Throws
  // CompilerException for a text longer than the configuration's maxProgramTextBytes.
  std::shared_ptr<Expression> parse(const std::string& text);
  // Lists a parse tree on standard output.
  void printAST(const std::shared_ptr<Expression>& node, const std::string& indent) const;
  // Clears the messages and the had-error flag.
  void reset() { messageCollection_.reset(); }
  void setLineNr(int line);

  std::vector<CompilerMessage> getCompileMessages() const { return messageCollection_.messages; }
  const std::vector<std::string>& getSourceLines() const noexcept { return sourceLines_; }
  // What the last compilation's lowering gave: the play graph of "main" (null without one) and the
  // evaluation result of the whole program.
  const std::shared_ptr<Node>& getMainNode() const noexcept { return mainNode_; }
  const std::shared_ptr<EvalResults>& getLoweringResult() const noexcept { return loweringResult_; }

 private:
  void compileOnThisThread(const std::string& text);
  // Reports a text longer than the configuration's maxProgramTextBytes and throws CompilerException;
  // nothing for any other.
  void checkTextSize(const std::string& text);
  std::shared_ptr<Expression> parseOnThisThread(const std::string& text);
  // Converts the parse tree, lets go of it, and lowers the syntax tree.
  void lower(std::shared_ptr<Expression> tree, const std::shared_ptr<GlobalResources>& globalScope);

  const AWGCompilerConfig& config_;
  const DeviceConstants& deviceConstants_;
  int currentLine_ = 0;
  std::shared_ptr<Node> mainNode_;
  std::shared_ptr<EvalResults> loweringResult_;
  CompilerMessageCollection messageCollection_;
  std::vector<std::string> sourceLines_;
  std::shared_ptr<WavetableFront> wavetableFront_;
  std::shared_ptr<AsmCommands> asmCommands_;
  std::shared_ptr<WaveformGenerator> waveformGenerator_;
  std::shared_ptr<CustomFunctions> customFunctions_;
  TarvParserContext parserContext_;
};

}  // namespace oxmira
