#include "vxAWG/vxAWGCompilerLib/backend/awg_assembler.h"

#include <fmt/format.h>
#include <boost/bimap.hpp>
#include <boost/bimap/multiset_of.hpp>
#include <boost/bimap/set_of.hpp>
#include <boost/container/small_vector.hpp>
#include <climits>
#include <filesystem>
#include <functional>
#include <iostream>
#include <iterator>
#include <string_view>
#include <utility>

#include "errors/exception.h"
#include "logging/log_record.h"
#include "utils/filesystem/regular_file.h"
#include "utils/scope_exit.h"
#include "version/version.h"
#include "vxAWG/vxAWGCompilerLib/backend/asm_expression.h"
#include "vxAWG/vxAWGCompilerLib/backend/asm_grammar.h"
#include "vxAWG/vxAWGCompilerLib/backend/asm_parser_context.h"
#include "vxAWG/vxAWGCompilerLib/common/awg_compiler_config.h"
#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/elf/elf_writer.h"
#include "vxAWG/vxAWGCompilerLib/lowering/asm_list.h"
#define YYSTYPE ASMSTYPE
#include "vxAWG/vxAWGCompilerLib/backend/asm_scanner.h"

namespace oxmira {
namespace {

constexpr const char* kSyntaxErrorText = "Syntax error while assembling machine code";
// The largest assembler source file the assembler reads.
constexpr uintmax_t kMaxSourceFileSize = uintmax_t{1} << 28;
constexpr uint32_t kNopWord = 0x40000000;

// The lines of a text: a last line without a line break counts, a trailing line break adds none.
std::vector<std::string_view> splitTextLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// One operand as the encoder reads it, taken from a parsed line or straight from an instruction record.
struct AsmOperand {
  AsmOperationType operation = AsmOperationType::value;
  int32_t value = 0;
  // Name operands: the label; it lives in the expression or record the line was taken from.
  std::string_view name;
};

// One line to encode: its command and operands. A record is read into it on the stack, so that encoding a
// list allocates nothing per instruction.
struct AsmLine {
  // none for a line that makes the word 0 (a placeholder, or a node that is no command); label for a
  // line that makes no word.
  Assembler::Command command = Assembler::none;
  boost::container::small_vector<AsmOperand, 6> args;
};

AsmLine lineOf(const AsmExpression& expression) {
  AsmLine line;
  if (expression.command == Assembler::label) {
    line.command = Assembler::label;
    return line;
  }
  if (expression.operation != AsmOperationType::cmd) return line;
  line.command = expression.command;
  for (const auto& arg : expression.args) {
    if (arg) line.args.push_back({arg->operation, arg->value, arg->name});
  }
  return line;
}

// The operands of a record in the order its text names them: lead immediates, destination, first and
// source register, immediates, the label.
AsmLine lineOf(const Assembler& record) {
  AsmLine line;
  line.command = record.command;
  for (const Immediate& immediate : record.leadImmediates) {
    line.args.push_back({AsmOperationType::value, immediate.asInt(), {}});
  }
  if (record.destReg.isValid()) line.args.push_back({AsmOperationType::reg, record.destReg.number(), {}});
  if (record.firstReg.isValid()) line.args.push_back({AsmOperationType::reg, record.firstReg.number(), {}});
  if (record.srcReg.isValid()) line.args.push_back({AsmOperationType::reg, record.srcReg.number(), {}});
  for (const Immediate& immediate : record.immediates) {
    line.args.push_back({AsmOperationType::value, immediate.asInt(), {}});
  }
  if (!record.labelName.empty()) line.args.push_back({AsmOperationType::name, 0, record.labelName.str()});
  return line;
}

// The low `bits` bits of an operand, into `low`: a label's address is masked to the field, a number must
// fit it. Inlined at each of the encoder's calls (a lambda over the operand was called out of line).
[[gnu::always_inline]] inline bool fitsField(bool number, int32_t operand, int bits, uint32_t& low) {
  const uint32_t mask = (uint32_t{1} << bits) - 1;
  if (number && operand > static_cast<int32_t>(mask)) return false;
  low = static_cast<uint32_t>(operand) & mask;
  return true;
}

// The text after the first "//" of a line; empty without one.
std::string commentAfterSlashes(std::string_view line) {
  const std::size_t slashes = line.find("//");
  return slashes == std::string_view::npos ? std::string() : std::string(line.substr(slashes + 2));
}

}  // namespace

// Label names and their word addresses while a program is encoded: the first definition of a name wins.
// Open-addressed over the names' hashes, each name viewed where the program being encoded holds it, so that
// a branch finds its target without a copy of the name or a walk down a tree.
class LabelAddresses {
 public:
  void clear() {
    slots_.clear();
    count_ = 0;
  }
  void add(std::string_view name, int32_t address) {
    if (2 * (count_ + 1) > slots_.size()) grow();
    const std::size_t hash = std::hash<std::string_view>{}(name);
    Slot& slot = slots_[probe(slots_, hash, name)];
    if (slot.used) return;
    slot = {hash, name, address, true};
    ++count_;
  }
  // The address of `name`; null for a name no label has.
  const int32_t* find(std::string_view name) const {
    if (slots_.empty()) return nullptr;
    const Slot& slot = slots_[probe(slots_, std::hash<std::string_view>{}(name), name)];
    return slot.used ? &slot.address : nullptr;
  }

 private:
  struct Slot {
    std::size_t hash = 0;
    std::string_view name;
    int32_t address = 0;
    bool used = false;
  };

  static std::size_t probe(const std::vector<Slot>& slots, std::size_t hash, std::string_view name) {
    const std::size_t mask = slots.size() - 1;
    std::size_t at = hash & mask;
    while (slots[at].used && (slots[at].hash != hash || slots[at].name != name)) at = (at + 1) & mask;
    return at;
  }
  void grow() {
    std::vector<Slot> larger(slots_.empty() ? 64 : 2 * slots_.size());
    for (const Slot& slot : slots_) {
      if (slot.used) larger[probe(larger, slot.hash, slot.name)] = slot;
    }
    slots_.swap(larger);
  }

  std::vector<Slot> slots_;
  std::size_t count_ = 0;
};

// Lines of text kept end to end in one string: a listing of many lines costs no string per line.
class ListingLines {
 public:
  void clear() {
    text_.clear();
    ends_.clear();
  }
  void reserve(std::size_t lines) { ends_.reserve(lines); }
  void append(std::string_view line) {
    text_.append(line);
    ends_.push_back(text_.size());
  }
  void append(const Assembler& record) {
    record.appendTo(text_, true);
    ends_.push_back(text_.size());
  }
  std::size_t size() const noexcept { return ends_.size(); }
  std::string_view operator[](std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(begin, ends_[i] - begin);
  }

 private:
  std::string text_;
  std::vector<std::size_t> ends_;
};

class AWGAssemblerImpl {
 public:
  explicit AWGAssemblerImpl(const DeviceConstants& constants) : constants_(constants) {}

  // `recordOf` gives the record of an element of `records`, or null for one that is skipped (not counted
  // as a line).
  template <class Records, class RecordOf>
  void assembleRecords(const Records& records, RecordOf recordOf);
  void assembleText(const std::string& text);
  void assembleFile(const std::string& path);
  std::vector<std::shared_ptr<AsmExpression>> expressionsOf(const std::string& text);
  void printOpcode(int firstAddress, std::ostream& out) const;
  std::string getReport() const;
  void setListingKept(bool kept) { listingKept_ = kept; }
  void writeToFile(const std::string& path);
  void forgetSourceFile() {
    sourcePath_.clear();
    sourceText_.clear();
  }

  std::vector<uint32_t> opcodes;
  uint32_t memoryOffset = 0;

 private:
  struct Message {
    uint64_t line = 0;
    std::string text;
  };
  // Name <-> word address; a name enters once (the first definition wins), an address may have several
  // names, kept in the order they were added.
  using LabelTable = boost::bimap<boost::bimaps::set_of<std::string>, boost::bimaps::multiset_of<int32_t>>;

  // Enters a label of the program being encoded (`name` viewed where the program holds it).
  void addLabel(std::string_view name, int32_t address) {
    labelAddresses_.add(name, address);
    definedLabels_.append(name);
    definedAddresses_.push_back(address);
  }
  // The label table of the last program, made when first asked for (only a printed listing asks).
  const LabelTable& labels() const;

  void startEntryPoint();
  // The line's tree (none for a line without a statement); false when the line did not parse.
  bool getAST(std::string_view line, std::shared_ptr<AsmExpression>& tree);
  void assembleExpressions(const std::vector<std::shared_ptr<AsmExpression>>& expressions,
                           const std::vector<uint64_t>& lines);
  // Starts the words of a program whose labels are entered.
  void startWords(std::size_t count);
  // Ends them: the collected errors thrown, the end word added.
  void finishWords();
  uint32_t evaluate(const AsmLine& line);
  // The word of a record of the shape its command's text usually has (no lead immediate, its registers,
  // at most one number or label behind them), every register and value in range and the label known: what
  // evaluate(lineOf(record)) gives, without the operand line. False for any other record, which goes through
  // its line (and is reported there). Inlined into the loop over the records: the registers it keeps are
  // saved once for the loop, not once per record.
  [[gnu::always_inline]] inline bool directWord(const Assembler& record, uint32_t& word) const;
  uint32_t opcode0(const AsmLine& line);
  uint32_t opcode1(const AsmLine& line);
  uint32_t opcode3(const AsmLine& line);
  uint32_t opcode4(const AsmLine& line);
  uint32_t getReg(const AsmOperand& arg);
  uint32_t getVal(const AsmOperand& arg, int bits);
  void errorMessage(const std::string& text) { parserMessage(currentLine_, text); }
  void parserMessage(uint64_t line, const std::string& text) {
    messages_.push_back({line, text});
    context_.setSyntaxError();
  }
  static std::string mnemonic(const AsmLine& line) { return Assembler::commandToString(line.command); }

  const DeviceConstants& constants_;
  std::string sourcePath_;
  std::string sourceText_;
  uint64_t currentLine_ = 0;
  // The text of each word's line, for the printed listing; records add theirs only while it is kept.
  ListingLines listing_;
  bool listingKept_ = true;
  std::vector<Message> messages_;
  // While a program is encoded: its labels by name.
  LabelAddresses labelAddresses_;
  // The labels of the last program in the order defined (names end to end, no string per label, and their
  // addresses), and the table made of them.
  ListingLines definedLabels_;
  std::vector<int32_t> definedAddresses_;
  mutable LabelTable labels_;
  mutable bool labelsMade_ = false;
  AsmParserContext context_;
};

const AWGAssemblerImpl::LabelTable& AWGAssemblerImpl::labels() const {
  if (!labelsMade_) {
    labels_.clear();
    for (std::size_t k = 0; k < definedLabels_.size(); ++k) {
      labels_.insert({std::string(definedLabels_[k]), definedAddresses_[k]});
    }
    labelsMade_ = true;
  }
  return labels_;
}

void AWGAssemblerImpl::startEntryPoint() {
  context_.clearSyntaxError();
  // Parser reports belong to the line being parsed, whatever the parser counted before it.
  context_.setErrorCallback(
      [this](int /*line*/, const std::string& text) { parserMessage(currentLine_ + 1, text); });
  currentLine_ = 0;
  // A listing tells this program's lines only.
  listing_.clear();
}

template <class Records, class RecordOf>
void AWGAssemblerImpl::assembleRecords(const Records& records, RecordOf recordOf) {
  startEntryPoint();
  labelAddresses_.clear();
  definedLabels_.clear();
  definedAddresses_.clear();
  labelsMade_ = false;
  if (listingKept_) listing_.reserve(records.size());
  // First the labels (a branch may name a label further on) and the listing; the records are encoded
  // where they lie, each read into a line on the stack.
  int32_t nextAddress = 0;
  for (const auto& element : records) {
    const Assembler* const record = recordOf(element);
    if (record == nullptr) continue;
    ++currentLine_;
    switch (record->command) {
      case Assembler::msg:
      case Assembler::err:
        std::cout << "Warning (line: " << currentLine_ << "): contains asm print statement (msg or err)! "
                  << std::endl;
        break;
      case Assembler::comment:
        break;
      case Assembler::label:
        addLabel(record->labelName.str(), nextAddress);
        break;
      default:
        if (listingKept_) listing_.append(*record);
        ++nextAddress;
        break;
    }
  }
  startWords(static_cast<std::size_t>(nextAddress));
  currentLine_ = 0;
  for (const auto& element : records) {
    const Assembler* const record = recordOf(element);
    if (record == nullptr) continue;
    ++currentLine_;
    switch (record->command) {
      case Assembler::msg:
      case Assembler::err:
      case Assembler::comment:
      case Assembler::label:
        break;
      default: {
        uint32_t word = 0;
        opcodes.push_back(directWord(*record, word) ? word : evaluate(lineOf(*record)));
        break;
      }
    }
  }
  finishWords();
}

bool AWGAssemblerImpl::getAST(std::string_view line, std::shared_ptr<AsmExpression>& tree) {
  tree.reset();
  yyscan_t scanner = nullptr;
  if (asmlex_init_extra(&context_, &scanner) != 0) {
    logging::detail::LogRecord(logging::Severity::error) << "Couldn't initialize asmParser\n";
    return false;
  }
  YY_BUFFER_STATE buffer = nullptr;
  ScopeExit release([&] {
    if (buffer != nullptr) asm_delete_buffer(buffer, scanner);
    asmlex_destroy(scanner);
  });
  AsmExpression* root = nullptr;
  int result = 1;
  // The scanner's buffer holds the length in an int.
  if (line.size() > static_cast<std::size_t>(INT_MAX) - 2) {
    asmerror(&context_, &root, scanner, "memory exhausted");
  } else {
    try {
      buffer = asm_scan_bytes(line.data(), static_cast<int>(line.size()), scanner);
      result = asmparse(&context_, &root, scanner);
    } catch (const CompilerException& failure) {
      // The scanner could not set up its buffer.
      asmerror(&context_, &root, scanner, failure.what());
    }
  }
  // A failed line's tree is dropped.
  std::shared_ptr<AsmExpression> parsed(root);
  if (result != 0) {
    logging::detail::LogRecord(logging::Severity::error) << "asmParser error\n";
    return false;
  }
  tree = std::move(parsed);
  return true;
}

void AWGAssemblerImpl::assembleText(const std::string& text) {
  startEntryPoint();
  context_.startText();
  ScopeExit clean([this] { context_.cleanStringCopies(); });
  std::vector<std::shared_ptr<AsmExpression>> expressions;
  std::vector<uint64_t> lines;
  for (const std::string_view line : splitTextLines(text)) {
    std::shared_ptr<AsmExpression> expression;
    getAST(line, expression);
    ++currentLine_;
    ScopeExit endLine([this] { context_.endLineComment(); });
    if (!expression) continue;
    expression->line = currentLine_;
    expression->disableOpt = !context_.doOpt();
    if (expression->command != Assembler::label) listing_.append(line);
    expressions.push_back(std::move(expression));
    lines.push_back(currentLine_);
  }
  assembleExpressions(expressions, lines);
}

void AWGAssemblerImpl::assembleFile(const std::string& path) {
  RegularFile file(path, kMaxSourceFileSize);
  if (file.missing()) OXMIRA_THROW(VXAWGCompilerException(errMsg.format(ErrorMessageT(113), path)));
  std::string text;
  if (!file || !file.readAll(text)) {
    const std::string reason = file ? "it changed while read" : file.reason();
    OXMIRA_THROW(
        VXAWGCompilerException("Input file '" + path + "' is no readable assembler source: " + reason));
  }
  sourcePath_ = path;
  sourceText_ = std::move(text);
  assembleText(sourceText_);
}

std::vector<std::shared_ptr<AsmExpression>> AWGAssemblerImpl::expressionsOf(const std::string& text) {
  startEntryPoint();
  context_.startText();
  std::vector<std::shared_ptr<AsmExpression>> expressions;
  {
    ScopeExit clean([this] { context_.cleanStringCopies(); });
    for (const std::string_view line : splitTextLines(text)) {
      std::shared_ptr<AsmExpression> expression;
      const bool parsed = getAST(line, expression);
      ++currentLine_;
      ScopeExit endLine([this] { context_.endLineComment(); });
      if (expression) {
        listing_.append(line);
        expression->line = currentLine_;
        expression->comment = commentAfterSlashes(line);
        expression->disableOpt = !context_.doOpt();
        expressions.push_back(std::move(expression));
      } else if (parsed && context_.isLineComment()) {
        listing_.append(line);
        auto comment = std::make_shared<AsmExpression>();
        comment->command = Assembler::comment;
        comment->line = currentLine_;
        comment->comment = commentAfterSlashes(line);
        context_.incrementProgramCounter();
        expressions.push_back(std::move(comment));
      }
    }
  }
  if (context_.hadSyntaxError()) {
    std::cout << getReport() << std::endl;
    OXMIRA_THROW(VXAWGCompilerException(kSyntaxErrorText));
  }
  return expressions;
}

void AWGAssemblerImpl::assembleExpressions(const std::vector<std::shared_ptr<AsmExpression>>& expressions,
                                           const std::vector<uint64_t>& lines) {
  labelAddresses_.clear();
  definedLabels_.clear();
  definedAddresses_.clear();
  labelsMade_ = false;
  for (const auto& expression : expressions) {
    if (expression && expression->label) addLabel(*expression->label, expression->address);
  }
  startWords(expressions.size());
  for (std::size_t i = 0; i < expressions.size(); ++i) {
    currentLine_ = lines[i];
    if (!expressions[i]) {
      opcodes.push_back(0);
      continue;
    }
    const AsmLine line = lineOf(*expressions[i]);
    if (line.command != Assembler::label) opcodes.push_back(evaluate(line));
  }
  finishWords();
}

void AWGAssemblerImpl::startWords(std::size_t count) {
  opcodes.clear();
  opcodes.reserve(count + 1);
}

void AWGAssemblerImpl::finishWords() {
  if (context_.hadSyntaxError()) {
    std::cout << getReport() << std::endl;
    OXMIRA_THROW(VXAWGCompilerException(kSyntaxErrorText));
  }
  if (!opcodes.empty() && opcodes.back() != 0) opcodes.push_back(0);
}

uint32_t AWGAssemblerImpl::evaluate(const AsmLine& line) {
  if (line.command == Assembler::none) return 0;
  switch (Assembler::getOpcodeType(line.command)) {
    case 1:
      return opcode1(line);
    case 3:
      return opcode3(line);
    case 4:
      return opcode4(line);
    default:
      return opcode0(line);
  }
}

bool AWGAssemblerImpl::directWord(const Assembler& record, uint32_t& word) const {
  const Assembler::Command command = record.command;
  if (!record.leadImmediates.empty() || record.immediates.size() > 1) return false;
  // The registers in the order of the line: destination, first, source.
  uint32_t registers[3] = {0, 0, 0};
  std::size_t named = 0;
  const auto take = [&](AsmRegister reg) {
    if (!reg.isValid()) return true;
    if (static_cast<uint64_t>(reg.number()) >= constants_.registerCount) return false;
    registers[named++] = static_cast<uint32_t>(reg.number());
    return true;
  };
  if (!take(record.destReg) || !take(record.firstReg) || !take(record.srcReg)) return false;
  // The operand behind them: a number (not a text) or a known label, not both. A label's address is masked
  // to the field, a number must fit it.
  const bool number = !record.immediates.empty();
  const bool labelled = !record.labelName.empty();
  int32_t operand = 0;
  if (number) {
    if (labelled || record.immediates.front().kind() == Immediate::Kind::text) return false;
    operand = record.immediates.front().asInt();
  } else if (labelled) {
    const int32_t* address = labelAddresses_.find(record.labelName.str());
    if (address == nullptr) return false;
    operand = *address;
  }
  const bool valued = number || labelled;
  uint32_t low = 0;
  const auto code = static_cast<uint32_t>(command);
  const std::size_t operands = named + (valued ? 1 : 0);
  switch (Assembler::getOpcodeType(command)) {
    case 0:
      if (command != Assembler::end || operands != 0) return false;
      word = code;
      return true;
    case 1:
      if (named != 1 || !valued || !fitsField(number, operand, 20, low)) return false;
      word = static_cast<uint32_t>(Assembler::ld) | registers[0] << 24 | low;
      return true;
    case 3:
      if (command == Assembler::nop) {
        word = kNopWord;
        return true;
      }
      if (command == Assembler::wvfs || named != 2) return false;
      switch (command) {
        case Assembler::addr:
        case Assembler::subr:
        case Assembler::andr:
        case Assembler::orr:
        case Assembler::xnorr:
        case Assembler::xorr:
          if (valued) return false;
          break;
        default:
          break;
      }
      if (valued && !fitsField(number, operand, 20, low)) return false;
      word = code | registers[0] << 24 | registers[1] << 20 | low;
      return true;
    case 4:
      if (operands == 0) {
        if (command != Assembler::wprf && command != Assembler::wwvf && command != Assembler::trap &&
            command != Assembler::irpt && command != Assembler::fb) {
          return false;
        }
        word = code;
        return true;
      }
      if (operands == 1) {
        if (named == 1) {
          if (command != Assembler::st && command != Assembler::cwvfr) return false;
          word = code | registers[0] << 20;
          return true;
        }
        const int bits = command == Assembler::cwvf || command == Assembler::fb ? 24
                         : command == Assembler::wtrigi                         ? 5
                         : command == Assembler::jmp                            ? 20
                                                                                : 0;
        if (bits == 0 || !fitsField(number, operand, bits, low)) return false;
        word = code | low;
        return true;
      }
      if (operands != 2 || named != 1 || !fitsField(number, operand, 20, low)) return false;
      if (command == Assembler::st && low >= constants_.userRegisterCount) return false;
      word = code | registers[0] << 20 | low;
      return true;
    default:
      return false;
  }
}

uint32_t AWGAssemblerImpl::opcode0(const AsmLine& line) {
  if (!line.args.empty()) {
    errorMessage(errMsg.format(ErrorMessageT(7), mnemonic(line), 0, 0));
    return 0;
  }
  return static_cast<uint32_t>(line.command);
}

uint32_t AWGAssemblerImpl::opcode1(const AsmLine& line) {
  const auto& args = line.args;
  if (args.size() < 2) {
    errorMessage(errMsg.format(ErrorMessageT(7), mnemonic(line), 1, 2));
    return 0;
  }
  return static_cast<uint32_t>(Assembler::ld) | getReg(args[0]) << 24 | getVal(args[1], 20);
}

uint32_t AWGAssemblerImpl::opcode3(const AsmLine& line) {
  const auto& args = line.args;
  const auto code = static_cast<uint32_t>(line.command);
  // addi R0, R0, 0, whatever the operands.
  if (line.command == Assembler::nop) return kNopWord;
  if (args.size() < 2) {
    errorMessage(errMsg.format(ErrorMessageT(4), mnemonic(line), 3, 2, args.size()));
    return 0;
  }
  switch (line.command) {
    case Assembler::addr:
    case Assembler::subr:
    case Assembler::andr:
    case Assembler::orr:
    case Assembler::xnorr:
    case Assembler::xorr:
      if (args.size() != 2) errorMessage(errMsg[ErrorMessageT(6)]);
      break;
    default:
      break;
  }
  if (args.size() == 3 && line.command == Assembler::wvfs) {
    return static_cast<uint32_t>(Assembler::wvfi) | getVal(args[0], 1) << 24 | getReg(args[1]) << 20 |
           getVal(args[2], 20);
  }
  uint32_t word = code | getReg(args[0]) << 24 | getReg(args[1]) << 20;
  if (args.size() == 3) word |= getVal(args[2], 20);
  return word;
}

uint32_t AWGAssemblerImpl::opcode4(const AsmLine& line) {
  const auto& args = line.args;
  const auto code = static_cast<uint32_t>(line.command);
  const Assembler::Command command = line.command;
  switch (args.size()) {
    case 0:
      if (command == Assembler::wprf || command == Assembler::wwvf || command == Assembler::trap ||
          command == Assembler::irpt || command == Assembler::fb) {
        return code;
      }
      errorMessage(errMsg.format(ErrorMessageT(4), mnemonic(line), 4, 1, 0));
      return 0;
    case 1:
      switch (command) {
        case Assembler::cwvf:
        case Assembler::fb:
          return code | getVal(args[0], 24);
        case Assembler::st:
        case Assembler::cwvfr:
          return code | getReg(args[0]) << 20;
        case Assembler::wtrigi:
          return code | getVal(args[0], 5);
        case Assembler::jmp:
          return code | getVal(args[0], 20);
        default:
          errorMessage(errMsg.format(ErrorMessageT(7), mnemonic(line), 4, 2));
          return 0;
      }
    case 2: {
      const uint32_t word = code | getReg(args[0]) << 20;
      const uint32_t value = getVal(args[1], 20);
      if (command == Assembler::st && value >= constants_.userRegisterCount) {
        errorMessage(errMsg.format(ErrorMessageT(10), constants_.userRegisterCount));
        return word;
      }
      return word | value;
    }
    default:
      errorMessage(errMsg.format(ErrorMessageT(7), mnemonic(line), 4, 2));
      return 0;
  }
}

uint32_t AWGAssemblerImpl::getReg(const AsmOperand& arg) {
  if (arg.operation != AsmOperationType::reg) {
    errorMessage(errMsg[ErrorMessageT(8)]);
    return 0;
  }
  if (arg.value < 0 || static_cast<uint64_t>(arg.value) >= constants_.registerCount) {
    errorMessage(errMsg[ErrorMessageT(3)]);
    return 0;
  }
  return static_cast<uint32_t>(arg.value);
}

uint32_t AWGAssemblerImpl::getVal(const AsmOperand& arg, int bits) {
  const uint32_t mask = (uint32_t{1} << bits) - 1;
  switch (arg.operation) {
    case AsmOperationType::value:
      if (arg.value <= static_cast<int32_t>(mask)) return static_cast<uint32_t>(arg.value) & mask;
      errorMessage(errMsg.format(ErrorMessageT::valueOutOfRange, arg.value, bits));
      return 0;
    case AsmOperationType::name: {
      if (const int32_t* address = labelAddresses_.find(arg.name)) return static_cast<uint32_t>(*address) & mask;
      errorMessage(errMsg.format(ErrorMessageT(120), std::string(arg.name)));
      return 0;
    }
    default:
      errorMessage(errMsg[ErrorMessageT(9)]);
      return 0;
  }
}

std::string AWGAssemblerImpl::getReport() const {
  std::string report;
  for (const Message& message : messages_) {
    report += "Assembler Error (line: " + std::to_string(message.line) + "): " + message.text + "\n";
  }
  return report;
}

void AWGAssemblerImpl::printOpcode(int firstAddress, std::ostream& out) const {
  for (std::size_t i = 0; i < opcodes.size(); ++i) {
    const auto address = static_cast<uint32_t>(firstAddress) + static_cast<uint32_t>(i);
    const auto named = labels().right.find(static_cast<int32_t>(i));
    if (named != labels().right.end()) out << named->second << "\n";
    if (i < listing_.size()) {
      out << fmt::format("{:08x}: {:08x} {}\n", address, opcodes[i], listing_[i]);
    } else if (opcodes[i] == 0) {
      out << fmt::format("{:08x}: {:08x} \tend\n", address, opcodes[i]);
    } else if (!listingKept_) {
      out << fmt::format("{:08x}: {:08x}\n", address, opcodes[i]);
    }
  }
}

void AWGAssemblerImpl::writeToFile(const std::string& path) {
  if (context_.hadSyntaxError() || opcodes.empty()) return;
  ElfWriter writer(2);
  writer.setMemoryOffset(static_cast<uint32_t>(memoryOffset + 128u));
  writer.addCode(opcodes);
  const CalVer version = getKestroVersion();
  const std::string comment =
      fmt::format("VX AWG Assembler Version {}.{:02}", version.year(), version.month());
  const std::string fileName = std::filesystem::path(sourcePath_).filename().string();
  writer.addData(comment.data(), comment.size(), ".comment");
  writer.addData(fileName.data(), fileName.size(), ".filename");
  writer.addData(sourceText_.data(), sourceText_.size(), ".asm");
  opcodes.clear();
  if (!writer.writeFile(path)) OXMIRA_THROW(VXAWGCompilerException(errMsg.format(ErrorMessageT(148), path)));
}

AWGAssembler::AWGAssembler(const DeviceConstants& constants)
    : impl_(std::make_unique<AWGAssemblerImpl>(constants)) {}

AWGAssembler::~AWGAssembler() = default;

void AWGAssembler::assembleAsmList(const std::vector<Assembler>& records) {
  impl_->forgetSourceFile();
  impl_->assembleRecords(records, [](const Assembler& record) { return &record; });
}

void AWGAssembler::assembleAsmList(const AsmList& list) {
  impl_->forgetSourceFile();
  impl_->assembleRecords(list.entries, [](const AsmList::Asm& entry) {
    return entry.instruction.command == Assembler::none ? nullptr : &entry.instruction;
  });
}

void AWGAssembler::assembleString(const std::string& text) {
  impl_->forgetSourceFile();
  impl_->assembleText(text);
}

void AWGAssembler::assembleFile(const std::string& path) {
  impl_->assembleFile(path);
}

std::vector<std::shared_ptr<AsmExpression>> AWGAssembler::assembleStringToExpressionsVec(
    const std::string& text) {
  return impl_->expressionsOf(text);
}

const std::vector<uint32_t>& AWGAssembler::getOpcode() const {
  return impl_->opcodes;
}

std::string AWGAssembler::getReport() const {
  return impl_->getReport();
}

void AWGAssembler::printOpcode(int firstAddress) const {
  impl_->printOpcode(firstAddress, std::cout);
}

void AWGAssembler::printOpcode(int firstAddress, std::ostream& out) const {
  impl_->printOpcode(firstAddress, out);
}

void AWGAssembler::setListingKept(bool kept) {
  impl_->setListingKept(kept);
}

void AWGAssembler::setMemoryOffset(unsigned int offset) {
  impl_->memoryOffset = offset;
}

void AWGAssembler::writeToFile(const std::string& path) {
  impl_->writeToFile(path);
}

}  // namespace oxmira
