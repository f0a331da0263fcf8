/*
 * Builds the tree of one assembler line and prints such trees for debugging. Operand nodes are
 * made first and gathered in an argument list, and addCommand then turns that list node itself
 * into the root of the line. Nodes are passed as raw owning pointers until a parent's shared_ptr
 * takes them over. Most errors are only reported to the AsmParserContext while building goes on,
 * so a returned node does not mean that the line was correct.
 */
#include "vxAWG/vxAWGCompilerLib/backend/asm_expression.h"

#include <memory>

#include "logging/log_record.h"
#include "vxAWG/vxAWGCompilerLib/backend/asm_parser_context.h"

namespace oxmira {
namespace {

// A fixed set of characters, so the answer depends on no locale and a negative char is no problem,
// unlike with std::isspace.
bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string trimmed(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// The parts of `text` between runs of '#'.
std::vector<std::string_view> splitAtHashes(std::string_view text) {
  // A run of '#' separates once: "a##b" gives "a" and "b", "#x" gives an empty part and "x". Text
  // without '#' comes back as one part, so the result is never empty.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t hash = text.find('#', start);
    parts.push_back(
        text.substr(start, hash == std::string_view::npos ? std::string_view::npos : hash - start));
    if (hash == std::string_view::npos) return parts;
    start = text.find_first_not_of('#', hash);
    // The text ends in '#': an empty last part is added, so "a#" has two parts just like "a#b".
    if (start == std::string_view::npos) {
      parts.emplace_back();
      return parts;
    }
  }
}

// Works depth first, two more spaces per level: under a command, register 1 and the value 5 print
// as "  R1 (reg)" and "  5 (value)".
void appendLine(std::string& text, const AsmExpression& node, const std::string& indent) {
  text += indent;
  switch (node.operation) {
    case AsmOperationType::cmd:
      text += Assembler::commandToString(node.command);
      break;
    case AsmOperationType::reg:
      text += "R" + std::to_string(node.value);
      break;
    case AsmOperationType::name:
      text += node.name;
      break;
    case AsmOperationType::value:
      text += std::to_string(node.value);
      break;
    // An unknown kind adds no text of its own, but its line still ends in " (?)" and its arguments
    // are still printed.
    default:
      logging::detail::LogRecord(logging::Severity::debug)
          << "Unknown AsmOperationType with code " << static_cast<uint32_t>(node.operation) << ".";
      break;
  }
  text += " (" + str(node.operation) + ")\n";
  for (const auto& arg : node.args) {
    if (arg) appendLine(text, *arg, indent + "  ");
  }
}

}  // namespace

std::string str(AsmOperationType type) {
  switch (type) {
    case AsmOperationType::cmd:
      return "cmd";
    case AsmOperationType::reg:
      return "reg";
    case AsmOperationType::name:
      return "name";
    case AsmOperationType::value:
      return "value";
  }
  return "?";
}

std::string str(const std::shared_ptr<AsmExpression>& expression) {
  std::string text;
  if (expression) appendLine(text, *expression, "");
  return text;
}

AsmExpression* createValue(int32_t value) {
  auto* node = new AsmExpression;
  node->operation = AsmOperationType::value;
  node->value = value;
  return node;
}

AsmExpression* createRegister(int32_t number) {
  auto* node = new AsmExpression;
  node->operation = AsmOperationType::reg;
  node->value = number;
  return node;
}

AsmExpression* createName(const std::string* text) {
  // The null result is harmless to appendArgList, which then adds no operand.
  if (text == nullptr || text->empty()) return nullptr;
  auto* node = new AsmExpression;
  node->operation = AsmOperationType::name;
  node->name = *text;
  return node;
}

AsmExpression* createArgList(AsmExpression* arg) {
  return appendArgList(nullptr, arg);
}

AsmExpression* appendArgList(AsmExpression* list, AsmExpression* arg) {
  if (list == nullptr) list = new AsmExpression;
  // The shared_ptr made here takes ownership, so the same raw node must not be appended twice or
  // deleted by the caller.
  if (arg != nullptr) list->args.emplace_back(arg);
  return list;
}

AsmExpression* addNode(AsmParserContext& context, const std::string* text) {
  if (text == nullptr || text->empty()) {
    context.raiseError("line needs to contain node");
    return nullptr;
  }
  auto* node = new AsmExpression;
  // Set explicitly because a new node starts as `end`, which is a real command.
  node->command = Assembler::none;
  const std::vector<std::string_view> parts = splitAtHashes(*text);
  // The node is made even after this error: without '#' its text is empty, and of "a#b#c" it takes
  // "b".
  if (parts.size() != 2) context.raiseError("line needs to contain exactly one '#' character");
  node->node = parts.size() > 1 ? trimmed(parts[1]) : std::string();
  return node;
}

AsmExpression* addCommand(AsmParserContext& context, AsmExpression* args, AsmExpression* mnemonic, int32_t pc,
                          const std::string* labelText) {
  // Both nodes are taken over before the first check, so the early return frees them too.
  std::unique_ptr<AsmExpression> ownedArgs(args);
  std::unique_ptr<AsmExpression> ownedMnemonic(mnemonic);
  if (!ownedMnemonic && labelText == nullptr) {
    context.raiseError("line needs to contain label, command, or both");
    return nullptr;
  }
  // Reusing the list node keeps the operands in `args` without moving them; a line without
  // operands gets a fresh node.
  std::unique_ptr<AsmExpression> node = ownedArgs ? std::move(ownedArgs) : std::make_unique<AsmExpression>();
  node->operation = AsmOperationType::cmd;
  node->value = pc;
  if (ownedMnemonic) {
    // Only the word up to the first space is looked up; without a space, find gives npos and
    // substr keeps the whole name.
    const std::string word = ownedMnemonic->name.substr(0, ownedMnemonic->name.find(' '));
    node->command = Assembler::commandFromString(word);
    if (node->command == Assembler::none) context.raiseError("unknown command: " + word);
  }
  if (labelText != nullptr) {
    // Asked before addLabel, so that a label is not taken for its own duplicate. A repeated label
    // is reported, but the node is still completed.
    if (context.hasLabel(*labelText)) context.raiseError("label " + *labelText + " defined multiple times");
    context.addLabel(*labelText);
    // With a mnemonic the instruction's code stays, and the label travels with it in `label` and
    // `address`.
    if (!ownedMnemonic) node->command = Assembler::label;
    const AsmParserContext::Label label{pc, *labelText};
    node->address = label.address;
    node->label = label.name;
  }
  return node.release();
}

}  // namespace oxmira

int asmerror(oxmira::AsmParserContext* context, oxmira::AsmExpression** /*result*/, void* /*scanner*/,
             const char* message) {
  // A syntax error is also marked through setSyntaxError, which the errors raised by addNode and
  // addCommand do not do.
  context->raiseError(message);
  context->setSyntaxError();
  return 1;
}
