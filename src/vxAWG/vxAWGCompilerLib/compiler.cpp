/*
 * Drives one compilation from program text to a list of instructions and a table of waveforms. The
 * work runs on the compile thread: the text is parsed, the tree is lowered to instructions and a
 * play graph, waveforms and loads are planned around them, and the result is optimised once more.
 * The stages hand their results on through the compiler's members, which the getters read
 * afterwards. Details of a failure mostly go to the shared message collection, while the exception
 * that ends the compilation carries a short text. One cancel poll, set afresh by each parse, is
 * asked again between the stages.
 */
#include "vxAWG/vxAWGCompilerLib/compiler.h"

#include <boost/algorithm/string/replace.hpp>
#include <boost/json/serialize.hpp>
#include <boost/numeric/conversion/converter_policies.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <iostream>
#include <utility>

#include "errors/exception.h"
#include "vxAWG/vxAWGCompilerLib/backend/asm_optimize.h"
#include "vxAWG/vxAWGCompilerLib/builtins/custom_functions.h"
#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/compile_thread.h"
#include "vxAWG/vxAWGCompilerLib/driver/output_file.h"
#include "vxAWG/vxAWGCompilerLib/elf/program_sections.h"
#include "vxAWG/vxAWGCompilerLib/lowering/asm_commands.h"
#include "vxAWG/vxAWGCompilerLib/lowering/asm_list.h"
#include "vxAWG/vxAWGCompilerLib/lowering/eval_results.h"
#include "vxAWG/vxAWGCompilerLib/lowering/front_end_lowering_facade.h"
#include "vxAWG/vxAWGCompilerLib/prefetch/prefetch.h"
#include "vxAWG/vxAWGCompilerLib/resources/global_resources.h"
#include "vxAWG/vxAWGCompilerLib/syntax/expression.h"
#include "vxAWG/vxAWGCompilerLib/syntax/tarv_ast_nodes.h"
#include "vxAWG/vxAWGCompilerLib/syntax/tarv_parser.h"
#include "vxAWG/vxAWGCompilerLib/waveforms/waveform_generator.h"
#include "vxAWG/vxAWGUtils/wavetable.h"
#include "vxAWG/vxAWGUtils/wavetable_ir.h"

namespace oxmira {
namespace {

const std::string kDashes(47, '-');

// `indent` is shared by every level (extended before a child, cut back after it), so a deep tree costs
// one text, not one per level.
void printExpression(const Expression* node, std::string& indent) {
  // An empty child is still printed, on the branch its parent has already drawn, so the listing
  // keeps every operand in its position.
  if (node == nullptr) {
    std::cout << "NULL\n";
    return;
  }
  std::cout << str(node->operationType);
  if (node->operationType == eOPERATOR) {
    std::cout << " (" << str(node->op) << ")";
  } else if (node->operationType == eCOMMAND) {
    std::cout << " (" << str(node->command) << ")";
  }
  // Only a leaf shows a name or value; a node with children is described by the lines below it.
  if (node->children.empty()) {
    switch (node->operationType) {
      case eVARIABLE:
        std::cout << " = " << node->name;
        if (node->varType != eNOTYPE) std::cout << " (" << str(node->varType) << ")";
        std::cout << (node->direction == eIN ? " [IN]" : node->direction == eOUT ? " [OUT]" : " [INOUT]");
        break;
      case eVARIABLETYPE:
        std::cout << " = " << str(node->varType);
        break;
      case eVALUE:
        // A string constant has its text in name, a number is in value; varType tells which of the
        // two to read.
        if (node->varType == eSTRING) {
          std::cout << " = " << node->name << " (STRING)";
        } else {
          std::cout << " = " << node->value << " (VALUE)";
        }
        break;
      default:
        // Reached by a leaf of another kind, such as a command without arguments, which then
        // prints its command name followed by these marks.
        std::cout << "????";
        break;
    }
    std::cout << "  (line: " << node->line << ")\n";
    return;
  }
  std::cout << "  (line: " << node->line << ")\n";
  for (std::size_t i = 0; i < node->children.size(); ++i) {
    const bool last = i + 1 == node->children.size();
    // The corner marks the last child and the bar an earlier one. With children a and b, a is
    // drawn as "|-" and its own children start with "| ", which carries the line on down to b; b
    // is drawn as "`-" and its children start with two blanks.
    std::cout << indent << (last ? "`-" : "|-");
    indent += last ? "  " : "| ";
    printExpression(node->children[i].get(), indent);
    // Both pieces added above are two characters long, so cutting two restores the parent's
    // indent. A piece of another length would shift all lines that follow.
    indent.resize(indent.size() - 2);
  }
}

}  // namespace

Compiler::Compiler(const AWGCompilerConfig& config, const DeviceConstants& deviceConstants,
                   std::shared_ptr<WavetableFront> wavetableFront)
    : config_(config),
      deviceConstants_(deviceConstants),
      // A compiler used alone keeps its waveforms in a table of its own.
      wavetableFront_(wavetableFront ? std::move(wavetableFront)
                                     : std::make_shared<WavetableFront>(deviceConstants, config.memoryOffset)) {
  // The callback captures this object's address, so it is tied to this compiler. Parser errors
  // thereby land in the same message collection as those of the later stages.
  parserContext_.setErrorCallback(
      [this](int line, const std::string& message) { messageCollection_.parserMessage(line, message); });
}

Compiler::~Compiler() = default;

void Compiler::setLineNr(int line) {
  currentLine_ = line;
}

// The pair is replaced as a whole, so "a\r\nb" becomes "a\nb" and not two line breaks, which would
// shift every later line number. A text without such pairs has its single carriage returns turned
// into newlines. The choice is made once for the whole text.
std::string Compiler::unifyLineEndings(const std::string& text) const {
  std::string unified = text;
  if (unified.find("\r\n") != std::string::npos) {
    boost::algorithm::replace_all(unified, "\r\n", "\n");
  } else {
    std::replace(unified.begin(), unified.end(), '\r', '\n');
  }
  return unified;
}

// The tree comes back through the captured local, which relies on the work being done when
// runOnCompileThread returns. Unlike compile, this does not itself clear the message collection.
std::shared_ptr<Expression> Compiler::parse(const std::string& text) {
  std::shared_ptr<Expression> tree;
  runOnCompileThread([&] { tree = parseOnThisThread(text); });
  return tree;
}

void Compiler::checkTextSize(const std::string& text) {
  if (text.size() <= config_.maxProgramTextBytes) return;
  messageCollection_.errorMessage(
      fmt::format(limitMessages::kTextTooLarge, text.size(), config_.maxProgramTextBytes), 0);
  throw CompilerException("Program text too large");
}

// Catches a list that lowering finished but that is too long to plan; a list of exactly the limit
// passes. Lowering can find the same thing earlier and throws PlannedListTooLong, which lower
// reports in the same way.
void Compiler::checkPlannedInstructions() {
  const std::size_t limit = config_.maxPlannedInstructions;
  if (!loweringResult_ || loweringResult_->asmList.entries.size() <= limit) return;
  messageCollection_.errorMessage(
      fmt::format(limitMessages::kTooManyInstructions, limit, kLargestInstructionMemory), 0);
  throw CompilerException("Compilation passed a bound on its cost");
}

std::shared_ptr<Expression> Compiler::parseOnThisThread(const std::string& text) {
  checkTextSize(text);
  parserContext_.reset();
  // The parse is the first stage of a compilation: its count of steps starts here.
  cancelPoll_ = CancelPoll(cancelCallback_);
  // The context is given the address of a member that is assigned in place, so the pointer stays
  // good from one parse to the next.
  parserContext_.setCancelPoll(&cancelPoll_);
  Expression* root = parseTarvProgram(parserContext_, text);
  // The parser's raw pointer gets its owner before the checks below, so that a tree is released
  // when one of them throws.
  std::shared_ptr<Expression> tree = adoptExpression(root);
  // Asked before the syntax errors, so that a parse cut short is reported as the interruption and
  // not as a mistake in the program.
  if (cancelPoll_.interruption()) std::rethrow_exception(cancelPoll_.interruption());
  if (parserContext_.hadSyntaxError()) {
    throw CompilerException("Syntax error while parsing sequence");
  }
  // Reached only by a text that parsed. After a failed parse the kept lines are still those of the
  // last text that succeeded.
  keepSourceLines(text);
  return tree;
}

// Takes the same steps in the same order as parseOnThisThread but yields the syntax tree directly,
// without a parse tree to convert. A change to the checks of one belongs in the other too.
TarvAstNode::Ptr Compiler::parseSyntaxOnThisThread(const std::string& text) {
  checkTextSize(text);
  parserContext_.reset();
  cancelPoll_ = CancelPoll(cancelCallback_);
  parserContext_.setCancelPoll(&cancelPoll_);
  TarvAstNode::Ptr root = parseTarvSyntaxTree(parserContext_, text, &cancelPoll_);
  if (cancelPoll_.interruption()) std::rethrow_exception(cancelPoll_.interruption());
  if (parserContext_.hadSyntaxError()) {
    throw CompilerException("Syntax error while parsing sequence");
  }
  keepSourceLines(text);
  return root;
}

// Copies the text and leaves the search for line ends to the first request. The flag has to be
// cleared along with the offsets, or lineEnds would give an empty list for the new text.
void Compiler::keepSourceLines(const std::string& text) {
  sourceText_.assign(text.data(), text.size());
  lineEnds_.clear();
  lineEndsFound_ = false;
}

// Holds for each line the offset just past its last character: "ab\nc" gives 2 and 4, "ab\n" gives
// only 2, so a final newline opens no further empty line. The first call after a parse fills the
// list, although the method is const.
const KeptVector<std::size_t>& Compiler::lineEnds() const {
  if (lineEndsFound_) return lineEnds_;
  const std::string_view text(sourceText_);
  for (std::size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n', end + 1)) {
    lineEnds_.push_back(end);
  }
  if (!text.empty() && text.back() != '\n') lineEnds_.push_back(text.size());
  lineEndsFound_ = true;
  return lineEnds_;
}

// Lines count from 1; 0 and numbers past the end give an empty view, just as a blank line does.
// The view points into the kept text and must not be used after the next successful parse.
std::string_view Compiler::sourceLine(std::size_t number) const {
  const KeptVector<std::size_t>& ends = lineEnds();
  if (number == 0 || number > ends.size()) return {};
  const std::size_t begin = number == 1 ? 0 : ends[number - 2] + 1;
  return std::string_view(sourceText_).substr(begin, ends[number - 1] - begin);
}

// Returns copies without their newlines, so the result stays valid when another text is parsed.
std::vector<std::string> Compiler::getSourceLines() const {
  const std::size_t count = lineEnds().size();
  std::vector<std::string> lines;
  lines.reserve(count);
  for (std::size_t number = 1; number <= count; ++number) lines.emplace_back(sourceLine(number));
  return lines;
}

// The indent is copied because printExpression lengthens and shortens its argument in place.
void Compiler::printAST(const std::shared_ptr<Expression>& node, const std::string& indent) const {
  std::string sharedIndent = indent;
  printExpression(node.get(), sharedIndent);
}

void Compiler::compile(const std::string& text) {
  runOnCompileThread([&] { compileOnThisThread(text); });
}

void Compiler::compileOnThisThread(const std::string& text) {
  // The old instruction lists, wave table and channel use are dropped before anything can throw,
  // so a compilation that fails does not leave them to be read as its own.
  messageCollection_.reset();
  finished_ = false;
  commandsMade_ = false;
  commands_.clear();
  deviceSampleRateUsed_ = false;
  mainNode_.reset();
  loweringResult_.reset();
  asmList_ = AsmList();
  plannedAsmList_ = AsmList();
  wavetableIR_.reset();
  usedChannels_ = 0;
  usedFourChannelMode_ = false;
  // The index counts from 0 within the group: with a grouping of 2, indices 0 and 1 pass, while 2
  // ends with "invalid device nr 2, just 2 devices activated". That text travels in the exception
  // itself.
  if (config_.deviceIndex >= config_.channelGrouping) {
    throw CompilerException(
        errMsg.format(ErrorMessageT::invalidDeviceNr, config_.deviceIndex, config_.channelGrouping));
  }
  // Before anything else: a text too long costs nothing more.
  checkTextSize(text);
  // Starts the numbering of the entries afresh, before the stages below make the first one.
  AsmList::Asm::createUniqueID(true);
  // Line -1 stands for the current line, so a warning is placed at the statement being worked on.
  const auto warn = [this](const std::string& message) { messageCollection_.warningMessage(message, -1); };
  // The builder takes a grouping from 1 to 4, so a larger one is passed as 4.
  asmCommands_ = std::make_shared<AsmCommands>(config_.deviceType, warn, wavetableFront_,
                                               static_cast<int32_t>(std::clamp<uint32_t>(config_.channelGrouping, 1, 4)));
  waveformGenerator_ = std::make_shared<WaveformGenerator>(wavetableFront_, warn);
  waveformGenerator_->setCancelCallback(cancelCallback_);
  // Made after the instruction builder and the waveform generator because it is handed both.
  customFunctions_ = std::make_shared<CustomFunctions>(config_, deviceConstants_, wavetableFront_,
                                                       waveformGenerator_, asmCommands_, warn);
  // The waveforms this compilation makes, in either table, count against one budget.
  const auto sampleBudget = std::make_shared<WaveSampleBudget>(
      waveformSampleBudget(config_, deviceConstants_), waveMemorySamples(deviceConstants_));
  wavetableFront_->setSampleBudget(sampleBudget);
  customFunctions_->ownWavetable->setSampleBudget(sampleBudget);
  {
    // The callback is held weakly: one that is gone is skipped, and the inner scope gives up the
    // lock before the long stages begin.
    const std::shared_ptr<ProgressCallback> progress = progressCallback_.lock();
    if (progress) progress->setProgress(0.0);
  }
  // A text without carriage returns is parsed as it is, without a copy.
  std::string unified;
  const bool plain = text.find('\r') == std::string::npos;
  if (!plain) unified = unifyLineEndings(text);
  // Listing the parse tree takes one; otherwise the parser builds the syntax tree itself.
  const bool listParseTree = (config_.debugFlags & 0x2) != 0;
  // At most one of the two gets set; lower converts a parse tree and takes a syntax tree as it is.
  std::shared_ptr<Expression> tree;
  TarvAstNode::Ptr root;
  if (listParseTree) {
    tree = parseOnThisThread(plain ? text : unified);
  } else {
    root = parseSyntaxOnThisThread(plain ? text : unified);
  }
  // A cancellation is never a success.
  cancelPoll_.throwIfCancelled();
  // With neither tree there is nothing to lower. The call returns without an error, but finished_
  // stays false and getAssemblerCommands gives an empty list.
  if (!tree && !root) {
    return;
  }
  if (listParseTree) {
    std::cout << "Generated Abstract Syntax Tree (Parser):\n" << kDashes << "\n";
    printAST(tree, "");
    std::cout.flush();
  }
  auto staticScope = std::make_shared<StaticResources>(
      [this](const std::string& message) { messageCollection_.warningMessage(message, -1); });
  // The static scope is filled before the custom functions and the global scope receive it.
  staticScope->init(config_, deviceConstants_);
  customFunctions_->globalResources = staticScope;
  auto globalScope = std::make_shared<GlobalResources>(staticScope);
  lower(std::move(tree), std::move(root), globalScope);
  // Lowering can record errors without throwing, so they are looked for here, before planning
  // works on an incomplete result.
  if (messageCollection_.hadCompilerError()) {
    throw CompilerException("Compiler error while evaluating sequence");
  }
  // Has to come before planWaveforms, which may take the entries out of the lowered list; counted
  // afterwards, the list could look empty.
  checkPlannedInstructions();
  cancelPoll_.throwIfCancelled();
  planWaveforms(globalScope);
  cancelPoll_.throwIfCancelled();
  finish(globalScope);
  deviceSampleRateUsed_ = staticScope->deviceSampleRateUsed;
}

void Compiler::finish(const std::shared_ptr<GlobalResources>& globalScope) {
  try {
    AsmOptimize optimizer(
        static_cast<int32_t>(deviceConstants_.registerCount), config_.optimizerFlags,
        [this](const std::string& text, int32_t line) { messageCollection_.errorMessage(text, line); },
        [this](const std::string& text, int32_t line) { messageCollection_.infoMessage(text, line); },
        cancelCallback_);
    asmList_ = optimizer.optimizePostWaveform(std::move(asmList_));
  } catch (const OptimizeException& failure) {
    // The failure is only recorded; the check for compiler errors further down ends the
    // compilation.
    messageCollection_.errorMessage(failure.what(), failure.line);
  }
  // On these two device types the instruction is added after the last optimisation, so the
  // optimiser neither sees nor moves it.
  if (config_.deviceType == AwgDeviceType::rmden || config_.deviceType == AwgDeviceType::rmdut) {
    asmList_.append(asmCommands_->unsyncPelmora());
  }
  // Done after optimisation, so that the text goes to entries that are still in the list, and
  // before the listing is printed.
  if (config_.sourceLineComments) attachSourceLines();
  if ((config_.debugFlags & 0x1) != 0) {
    std::cout << "\nOutput file:\n" << kDashes << "\n";
    asmList_.print(false, std::cout, true);
    std::cout.flush();
  }
  // Also stops for errors that runPrefetcher recorded from preparePlays and placeLoads without
  // ending the compilation there.
  if (messageCollection_.hadCompilerError()) {
    throw CompilerException("Compiler error while assembling output file");
  }
  if ((config_.debugFlags & 0x10) != 0) {
    globalScope->printAll();
    std::cout.flush();
  }
  // Set last: until then getAssemblerCommands makes no commands, whatever asmList_ already holds.
  finished_ = true;
}

// The commands are copied from the list on the first call after a finished compilation and reused
// from then on. The next compile clears them, so the returned reference should not be kept across
// it.
const std::vector<Assembler>& Compiler::getAssemblerCommands() const {
  if (finished_ && !commandsMade_) {
    // At most one command per entry: placeholders make none.
    commands_.reserve(asmList_.entries.size());
    for (const AsmList::Asm& entry : asmList_.entries) {
      if (entry.instruction.command != Assembler::none) commands_.push_back(entry.instruction);
    }
    commandsMade_ = true;
  }
  return commands_;
}

// The first eligible entry of each run from one source line carries the line's text as its comment.
void Compiler::attachSourceLines() {
  int32_t last = 0;
  for (AsmList::Asm& entry : asmList_.entries) {
    const int32_t line = entry.sourceLine;
    const Assembler::Command command = entry.instruction.command;
    if (line == 0) {
      last = 0;
    } else if (line > 0 && line != last && command != Assembler::none && command != Assembler::nop &&
               command != Assembler::label) {
      const std::string_view text = sourceLine(static_cast<std::size_t>(line));
      // A blank line, or a number past the end of the text, gives no comment.
      if (text.empty()) continue;
      std::string comment = std::to_string(line);
      comment += ": ";
      comment += text;
      entry.instruction.commentText = std::move(comment);
      last = line;
    }
  }
}

// Before the first compilation there are no custom functions, and a static empty list gives the
// reference something that lasts. Otherwise it refers into the custom functions, which a later
// compile replaces.
const std::vector<NodeMapItem>& Compiler::getNodeAccessList() const {
  static const std::vector<NodeMapItem> none;
  return customFunctions_ ? customFunctions_->accessedNodes : none;
}

const std::unordered_map<NodeMapItem, std::set<AccessMode>>& Compiler::getNodeToModeMap() const {
  static const std::unordered_map<NodeMapItem, std::set<AccessMode>> none;
  return customFunctions_ ? customFunctions_->nodeAccessModes : none;
}

int32_t Compiler::getExternalTriggerMode() const {
  return customFunctions_ ? customFunctions_->triggerMode : 0;
}

std::vector<std::string> Compiler::getRequiredOptions() const {
  if (!customFunctions_) return {};
  return {customFunctions_->usedOptions.begin(), customFunctions_->usedOptions.end()};
}

// Unpacks the packed line map into numbers, four bytes each, with the least significant byte first
// whatever the host's byte order.
std::vector<int32_t> Compiler::getLineMap(int32_t offset) const {
  const std::string bytes = program_file::lineMap(asmList_, offset);
  std::vector<int32_t> map(bytes.size() / 4);
  for (std::size_t i = 0; i < map.size(); ++i) {
    uint32_t word = 0;
    // Goes from the highest byte down: the bytes 2C 01 00 00 give 0, 0, 1 and then 1 * 256 + 44 =
    // 300. The cast to an unsigned byte keeps a value of 80 or more (hexadecimal) from being
    // sign-extended over the bytes already placed.
    for (int b = 3; b >= 0; --b) word = (word << 8) | static_cast<uint8_t>(bytes[i * 4 + static_cast<std::size_t>(b)]);
    map[i] = static_cast<int32_t>(word);
  }
  return map;
}

// Puts a head and a tail around the lowered instructions, links the play graph under one root,
// runs the first optimisation and hands list, root and wave table to the prefetcher.
void Compiler::planWaveforms(const std::shared_ptr<GlobalResources>& globalScope) {
  // The instructions made here belong to no statement, so they must not take the line that was
  // lowered last.
  asmCommands_->currentLine = 0;
  // The head of the list: its start label and the root of the play graph, a load without waveform.
  AsmList head;
  head.append(asmCommands_->asmLabel(Resources::newLabel("start")));
  const AsmList::Asm placeholder = asmCommands_->asmLoadPlaceholder();
  const std::shared_ptr<Node>& root = placeholder.node;
  // The root leads to the graph of main when the program has one, and otherwise to that of the
  // code outside functions.
  root->next = globalScope->hasMain() && mainNode_ ? mainNode_ : loweringResult_->node;
  // The walk sets parent links only: it holds the nodes by address.
  std::vector<Node*> stack{root.get()};
  // An explicit stack replaces recursion, since a chain of next links can grow with the program.
  // Visited nodes are not remembered, so the graph must be free of cycles.
  while (!stack.empty()) {
    cancelPoll_.step();
    Node* const node = stack.back();
    stack.pop_back();
    const auto adopt = [&](const std::shared_ptr<Node>& child) {
      if (!child) return;
      // The link up is weak because the links down own their nodes; two owning links would keep
      // parent and child alive forever.
      child->parent = node->weak_from_this();
      stack.push_back(child.get());
    };
    adopt(node->next);
    for (const auto& body : node->branches) adopt(body);
    adopt(node->loop);
  }
  head.append(placeholder);
  constexpr std::size_t kTail = 3;
  AsmList list;
  AsmList& lowered = loweringResult_->asmList;
  // With this flag the lowered list is copied and stays readable in loweringResult_; without it
  // only the rest of the result remains there.
  if (keepLoweredList_) {
    list.entries.reserve(lowered.entries.size() + kTail + head.entries.size());
    list.append(lowered);
  } else {
    // The lowered list is planned where it lies (it mostly has room left from its growth).
    list.entries.swap(lowered.entries);
    lowered.entries.clear();
  }
  // These are the three instructions kTail counts. Unlike the head, they are in the list before
  // the first optimisation.
  list.append(asmCommands_->wwvf());
  list.append(asmCommands_->nop());
  list.append(asmCommands_->end());
  AsmOptimize optimizer(
      static_cast<int32_t>(deviceConstants_.registerCount), config_.optimizerFlags,
      [this](const std::string& text, int32_t line) { messageCollection_.errorMessage(text, line); },
      [this](const std::string& text, int32_t line) { messageCollection_.infoMessage(text, line); },
      cancelCallback_);
  cancelPoll_.throwIfCancelled();
  // The head stays out of the first optimisation, which changes nothing in front of the first jump: a
  // label no branch names and a load are never dead there.
  list = optimizer.optimizePreWaveform(std::move(list));
  cancelPoll_.throwIfCancelled();
  // Tells the planner how many entries at the end of the list belong in front; 0 means that they
  // are already there.
  std::size_t headEntries = head.entries.size();
  AsmList::Asm rootLoad = placeholder;
  if (config_.asmListDumpFile || config_.roundTrip) {
    // The text form is of the whole list, the head in front.
    head.append(std::move(list));
    list = std::move(head);
    headEntries = 0;
  } else {
    // Placed in front of the list by the planner, which moves every entry anyway.
    list.append(std::move(head));
  }
  if (config_.asmListDumpFile) replaceFileWith(*config_.asmListDumpFile, list.serialize());
  if (config_.roundTrip) {
    // The list goes through its text form and is planned as read back, numbered afresh.
    AsmList::Asm::createUniqueID(true);
    Node::idCounter_ = 0;
    list = AsmList::deserialize(list.serialize());
    // The head is in front on this path, so the first entry with a node is the root load. It
    // replaces the earlier placeholder, whose node belongs to the graph from before the text form.
    const auto readBack = std::find_if(list.entries.begin(), list.entries.end(),
                                       [](const AsmList::Asm& entry) { return entry.node != nullptr; });
    if (readBack == list.entries.end()) throw CompilerException("Internal compiler error");
    rootLoad = *readBack;
  }
  // The samples of waveforms the program does not load are never read by the back end; a dump and the round
  // trip of the table show it whole.
  const WavetableIR::Samples samples = config_.wavetableDumpFile || config_.roundTrip
                                           ? WavetableIR::Samples::all
                                           : WavetableIR::Samples::loadedOnly;
  // A negative cache size counts as 0; cast to unsigned directly, -1 would become the largest
  // 64-bit number.
  auto waveTable = std::make_shared<WavetableIR>(*wavetableFront_, deviceConstants_, config_.memoryOffset,
                                                 static_cast<uint64_t>(std::max(config_.fileCacheSize, 0)),
                                                 config_.fileCacheFolder, cancelCallback_, samples);
  std::tie(asmList_, wavetableIR_) = runPrefetcher(std::move(waveTable), std::move(list), asmCommands_, rootLoad,
                                                   deviceConstants_, config_, headEntries);
}

// Takes the planner through its stages and shows it to the observer after each. Errors of
// preparePlays and placeLoads are recorded and the work goes on, so that later steps can add
// theirs; errors of the wave table or of filling the placeholders end the compilation here.
std::pair<AsmList, std::shared_ptr<WavetableIR>> Compiler::runPrefetcher(std::shared_ptr<WavetableIR> waveTable,
                                                                         AsmList list,
                                                                         std::shared_ptr<AsmCommands> asmCommands,
                                                                         const AsmList::Asm& placeholder,
                                                                         const DeviceConstants& deviceConstants,
                                                                         const AWGCompilerConfig& config,
                                                                         std::size_t headEntries) {
  const auto warn = [this](const std::string& message) { messageCollection_.warningMessage(message, -1); };
  const auto record = [this](const std::exception& failure) { messageCollection_.errorMessage(failure.what(), -1); };
  if (config.wavetableDumpFile) replaceFileWith(*config.wavetableDumpFile, boost::json::serialize(waveTable->toJson()));
  if (config.roundTrip) {
    // Exchanged before the planner is made, because the planner, the steps below and the caller
    // must all work on the same table.
    waveTable = WavetableIR::fromJson(waveTable->toJson(), deviceConstants, config.memoryOffset,
                                      static_cast<uint64_t>(std::max(config.fileCacheSize, 0)),
                                      config.fileCacheFolder, cancelCallback_);
  }
  Prefetch planner(config, deviceConstants, asmCommands, placeholder.node, waveTable, warn, cancelCallback_);
  observe(planner, PlannerStage::created);
  try {
    planner.preparePlays();
  } catch (const VXAWGCompilerException& failure) {
    record(failure);
  }
  observe(planner, PlannerStage::prepared);
  try {
    // The order matters: the waveforms in use follow from the plays prepared above, and sizes are
    // aligned before allocation sizes are assigned.
    waveTable->setUsedWaveforms(planner.getUsedWavesForDevice(config.deviceIndex));
    waveTable->assignWaveIndexImplicit();
    waveTable->alignWaveformSizes();
    waveTable->assignWaveformAllocationSizes();
    if (config.fifoPlay) planner.determineFixedWaves();
    waveTable->updateWaveforms(config.fifoPlay && config.waveformCache, deviceConstants.mappedWaveforms);
  } catch (const WavetableException& failure) {
    record(failure);
    throw CompilerException("Error updating waveforms");
  }
  observe(planner, PlannerStage::wavesPlaced);
  try {
    planner.placeLoads();
  } catch (const VXAWGCompilerException& failure) {
    record(failure);
  }
  if ((config.debugFlags & 0x8) != 0) {
    std::cout << "Generated Tree:\n" << kDashes << "\n";
    planner.print(nullptr, 0);
    std::cout.flush();
  }
  observe(planner, PlannerStage::loadsPlaced);
  AsmList filled;
  try {
    filled = planner.fillInPlaceholders(std::move(list), headEntries);
  } catch (const VXAWGCompilerException& failure) {
    // Here the full text goes into the exception and no message is recorded.
    throw CompilerException(failure.what());
  } catch (const ResourcesException& failure) {
    // An instruction the program asks for that the target cannot take: reported at its statement.
    messageCollection_.errorMessage(failure.what(), asmCommands->currentLine);
    throw CompilerException("Compiler error while assembling output file");
  }
  // The copy is made only for an observer, since the list can be long.
  if (plannerObserver_) plannedAsmList_ = filled;
  observe(planner, PlannerStage::placeholdersFilled);
  usedChannels_ = planner.getUsedChannels();
  usedFourChannelMode_ = planner.getUsedFourChannelMode();
  return {std::move(filled), std::move(waveTable)};
}

// Converts and lowers the tree. Whatever this throws becomes an error message at the current line and a
// CompilerException with a short text.
void Compiler::lower(std::shared_ptr<Expression> tree, TarvAstNode::Ptr syntaxTree,
                     const std::shared_ptr<GlobalResources>& globalScope) {
  const auto fail = [this](const std::string& message, const char* what) {
    messageCollection_.errorMessage(message, -1);
    throw CompilerException(what);
  };
  try {
    // The parse tree is freed as it is converted: the syntax tree, and the lowering of a long program, have
    // that memory.
    TarvAstNode::Ptr root = syntaxTree ? std::move(syntaxTree) : toTarvAst(std::move(tree), &cancelPoll_);
    if ((config_.debugFlags & 0x4) != 0 && root) {
      std::cout << "Generated Abstract Syntax Tree:\n" << kDashes << "\n";
      printTarvAst(*root);
      std::cout.flush();
    }
    if (root) {
      // The unsigned limit is capped before the cast: 3000000000 becomes 2147483647 instead of a
      // negative number.
      const int32_t unrollLimit =
          static_cast<int32_t>(std::min<uint32_t>(config_.loopUnrollLimit, INT32_MAX));
      std::tie(mainNode_, loweringResult_) =
          FrontEndLoweringFacade::lower(globalScope, std::move(root), messageCollection_, asmCommands_,
                                        customFunctions_, waveformGenerator_, wavetableFront_, unrollLimit,
                                        config_.repeatedEvaluationBudget, config_.maxPlannedInstructions,
                                        &cancelPoll_, config_.keepLoweringText);
    }
  } catch (const VXInterruptException&) {
    // A cancellation through a callback ends the compilation as it is.
    throw;
  } catch (const PlannedListTooLong& failure) {
    messageCollection_.errorMessage(failure.what(), 0);
    throw CompilerException("Compilation passed a bound on its cost");
  } catch (const CompileLimitException& failure) {
    fail(failure.what(), "Compilation passed a bound on its cost");
  } catch (const ResourcesException& failure) {
    fail(failure.what(), "Internal compiler error");
  } catch (const boost::numeric::bad_numeric_cast& failure) {
    // Thrown by a checked conversion whose value does not fit the target type. It is itself a
    // std::exception, so it must be caught before the general handler to keep its own short text.
    fail(failure.what(), "Numeric error in sequence");
  } catch (const std::exception& failure) {
    fail(failure.what(), "Error in sequence");
  } catch (...) {
    // Something that is not a std::exception offers no text to show, so the table's general
    // message is used.
    fail(errMsg[ErrorMessageT::unexpectedError], "Error in sequence");
  }
}

}  // namespace oxmira
