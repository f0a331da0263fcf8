#pragma once
// One compiler of Tarv program text for one AWG core: it normalises line endings, parses, builds the
// scopes of the predefined and the program-level names, converts the parse tree into the syntax tree and
// lowers that tree, frames the instruction list with its start label, the root load and the closing
// instructions, optimises it, and runs the cache planner, which places the waveforms in wave memory and
// replaces the placeholders by instructions. The later stages (the second optimisation with register
// allocation, assembly) follow.
//
// Every entry that takes program text runs on the compile thread (a helper thread with a large stack, see
// compile_thread.h) and waits for it; its exceptions reach the caller unchanged. One compiler serves one
// compilation at a time; separate compilers may compile at once on separate threads.

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "utils/callbacks.h"
#include "vxAWG/vxAWGCompilerLib/common/awg_compiler_config.h"
#include "vxAWG/vxAWGCompilerLib/common/cancel_poll.h"
#include "vxAWG/vxAWGCompilerLib/common/compiler_message_collection.h"
#include "vxAWG/vxAWGCompilerLib/common/fwd.h"
#include "vxAWG/vxAWGCompilerLib/lowering/asm_list.h"
#include "vxAWG/vxAWGCompilerLib/nodemaps/node_map.h"
#include "vxAWG/vxAWGCompilerLib/syntax/parser_context.h"

namespace oxmira {

class Prefetch;
class WavetableIR;

class Compiler {
 public:
  // The stages of the cache planner after which a planner observer is called: the planner made (nothing
  // planned yet), the graph prepared, the waveforms placed in wave memory, the loads placed and the cache
  // allocated, the placeholders filled.
  enum class PlannerStage { created, prepared, wavesPlaced, loadsPlaced, placeholdersFilled };
  using PlannerObserver = std::function<void(const Prefetch&, PlannerStage)>;

  // `config` and `deviceConstants` must outlive the compiler.
  Compiler(const AWGCompilerConfig& config, const DeviceConstants& deviceConstants,
           std::shared_ptr<WavetableFront> wavetableFront);
  Compiler(const Compiler&) = delete;
  Compiler& operator=(const Compiler&) = delete;
  ~Compiler();

  // Runs one compilation up to the placed waveforms and the filled instruction list. Throws
  // CompilerException when the text is longer than the configuration's maxProgramTextBytes, has a syntax
  // error ("Syntax error while parsing sequence"), the lowering reported errors or passed a bound on its
  // cost, the planner reported errors, or the placeholders could not be filled; the details are in the
  // messages. A cancellation ends it, in whichever stage it is seen, with VXInterruptException (or the
  // exception the cancel callback throws).
  void compile(const std::string& text);
  // The cache planner's step of a compilation: plans `list` (framed, its root load behind `placeholder`) on
  // `waveTable`; returns the filled list (made of the entries of `list`) and the wave table to use from then
  // on. The last `headEntries` entries of `list` are the frame's head (see Prefetch::fillInPlaceholders):
  // they come first in the filled list.
  std::pair<AsmList, std::shared_ptr<WavetableIR>> runPrefetcher(std::shared_ptr<WavetableIR> waveTable,
                                                                  AsmList list,
                                                                  std::shared_ptr<AsmCommands> asmCommands,
                                                                  const AsmList::Asm& placeholder,
                                                                  const DeviceConstants& deviceConstants,
                                                                  const AWGCompilerConfig& config,
                                                                  std::size_t headEntries = 0);
  // Asked whether to stop, within every stage (every few hundred tokens, tree nodes, evaluations, entries or
  // graph nodes); also handed to the waveform generators and the planner.
  void setCancelCallback(std::weak_ptr<CancelCallback> callback) { cancelCallback_ = std::move(callback); }
  // Called with the planner after each of its stages (to look at a plan as it forms).
  void setPlannerObserver(PlannerObserver observer) { plannerObserver_ = std::move(observer); }
  // Whether the lowering result keeps its instruction list once the list is planned (the default, for a look
  // at it after the compilation); a caller that never reads it saves a copy of the whole list.
  void setKeepLoweredList(bool keep) { keepLoweredList_ = keep; }
  // Told the progress (0 when a compilation starts).
  void setProgressCallback(std::weak_ptr<ProgressCallback> callback) { progressCallback_ = std::move(callback); }
  // The last compilation's program: the commands of its final list without placeholders, copied out of
  // the list when first asked for (the driver assembles the list itself); empty unless the compilation
  // finished.
  const std::vector<Assembler>& getAssemblerCommands() const;
  // Whether the last compilation read DEVICE_SAMPLE_RATE.
  bool usedDeviceSampleRate() const noexcept { return deviceSampleRateUsed_; }
  // The device nodes the last program writes, in order of first access, and every way each was reached.
  const std::vector<NodeMapItem>& getNodeAccessList() const;
  const std::unordered_map<NodeMapItem, std::set<AccessMode>>& getNodeToModeMap() const;
  // 1 when the program uses the DIO triggers, 2 the Vorta ones, 0 neither.
  int32_t getExternalTriggerMode() const;
  // The instrument options the program needs, in ascending order.
  std::vector<std::string> getRequiredOptions() const;
  // Four integers per instruction of the final list: offset + index, index, entry number (labels counted),
  // source line.
  std::vector<int32_t> getLineMap(int32_t offset) const;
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
  // The lines of the text last parsed, as a line-by-line read of a text stream gives them (no empty line
  // after a last line break).
  std::vector<std::string> getSourceLines() const;
  // What the last compilation's lowering gave: the play graph of "main" (null without one) and the
  // evaluation result of the whole program. Its instruction list is empty after the cache planner unless the
  // lowered list is kept.
  const std::shared_ptr<Node>& getMainNode() const noexcept { return mainNode_; }
  const std::shared_ptr<EvalResults>& getLoweringResult() const noexcept { return loweringResult_; }
  // The last compilation's instruction list (placeholders filled) and its back-end wave table.
  const AsmList& getAsmList() const noexcept { return asmList_; }
  // The list as the planner filled it, before the second optimizer pass; kept only while a planner observer is
  // set.
  const AsmList& getPlannedAsmList() const noexcept { return plannedAsmList_; }
  const std::shared_ptr<WavetableIR>& getWavetableIR() const noexcept { return wavetableIR_; }
  // The channels the program's plays use and whether any play uses four-channel mode (0 or 1).
  std::vector<int32_t> getChannelInfo() const {
    return {static_cast<int32_t>(usedChannels_), usedFourChannelMode_ ? 1 : 0};
  }

 private:
  void compileOnThisThread(const std::string& text);
  // Reports a text longer than the configuration's maxProgramTextBytes and throws CompilerException;
  // nothing for any other.
  void checkTextSize(const std::string& text);
  // Reports a lowered instruction list longer than the configuration's maxPlannedInstructions and throws
  // CompilerException,
  // before the stages after the lowering spend seconds on a program no device holds.
  void checkPlannedInstructions();
  std::shared_ptr<Expression> parseOnThisThread(const std::string& text);
  // The same parse, giving the syntax tree (null for a program without statements).
  std::unique_ptr<TarvAstNode> parseSyntaxOnThisThread(const std::string& text);
  void keepSourceLines(const std::string& text);
  // Line `number` (from 1) of the text last parsed; empty beyond its lines.
  std::string_view sourceLine(std::size_t number) const;
  // Converts the parse tree, lets go of it, and lowers the syntax tree.
  // A syntax tree given (`root`) is lowered as it is, the parse tree then empty.
  void lower(std::shared_ptr<Expression> tree, std::unique_ptr<TarvAstNode> root,
             const std::shared_ptr<GlobalResources>& globalScope);
  // Frames the lowered list and runs the first optimisation and the cache planner.
  void planWaveforms(const std::shared_ptr<GlobalResources>& globalScope);
  void observe(const Prefetch& planner, PlannerStage stage) const {
    if (plannerObserver_) plannerObserver_(planner, stage);
  }

  // The steps after the cache planner: the second optimisation, the closing unsynchronise of kinds 1 and
  // 4, source-line comments, the final listing; fails on recorded errors.
  void finish(const std::shared_ptr<GlobalResources>& globalScope);
  void attachSourceLines();

  const AWGCompilerConfig& config_;
  const DeviceConstants& deviceConstants_;
  // Whether the last compilation finished (its final list is asmList_), and its commands once asked for.
  bool finished_ = false;
  mutable bool commandsMade_ = false;
  mutable std::vector<Assembler> commands_;
  bool deviceSampleRateUsed_ = false;
  std::weak_ptr<ProgressCallback> progressCallback_;
  int currentLine_ = 0;
  std::shared_ptr<Node> mainNode_;
  std::shared_ptr<EvalResults> loweringResult_;
  AsmList asmList_;
  AsmList plannedAsmList_;
  std::shared_ptr<WavetableIR> wavetableIR_;
  uint32_t usedChannels_ = 0;
  bool usedFourChannelMode_ = false;
  std::weak_ptr<CancelCallback> cancelCallback_;
  // The count of small steps (tokens, tree nodes, evaluations) between two looks at the cancel callback.
  CancelPoll cancelPoll_;
  PlannerObserver plannerObserver_;
  bool keepLoweredList_ = true;
  CompilerMessageCollection messageCollection_;
  // The text last parsed and where each of its lines ends, in kept memory: a compilation's list of the
  // lines is no new allocation of its size (at 100,000 lines a copy of each line faulted in 3 MB afresh).
  // The ends are found when a line is first asked for: most compilations never ask.
  std::basic_string<char, std::char_traits<char>, KeptAllocator<char>> sourceText_;
  mutable KeptVector<std::size_t> lineEnds_;
  mutable bool lineEndsFound_ = false;
  const KeptVector<std::size_t>& lineEnds() const;
  std::shared_ptr<WavetableFront> wavetableFront_;
  std::shared_ptr<AsmCommands> asmCommands_;
  std::shared_ptr<WaveformGenerator> waveformGenerator_;
  std::shared_ptr<CustomFunctions> customFunctions_;
  TarvParserContext parserContext_;
};

}  // namespace oxmira
