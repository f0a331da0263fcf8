#pragma once
// One line of assembler text as its parser gives it: a tree whose root is a command node (an instruction,
// a label-only line or a placeholder line) holding its operands as register, name and value nodes. The
// assembler encodes command nodes; the instruction-list reader turns them into entries.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vxAWG/vxAWGCompilerLib/lowering/assembler.h"

namespace oxmira {

class AsmParserContext;

enum class AsmOperationType : uint32_t {
  // An instruction, label-only or placeholder line (or an argument list while it is built).
  cmd = 0,
  reg = 1,
  // A name operand (a label, or a quoted text as written), or the mnemonic while a line is built.
  name = 2,
  value = 3,
};

// "cmd", "reg", "name", "value"; "?" for any other kind.
std::string str(AsmOperationType type);

struct AsmExpression {
  AsmOperationType operation = AsmOperationType::cmd;
  // Name nodes: the word as scanned.
  std::string name;
  // Set by the assembler: the text after "//" of the line.
  std::string comment;
  // Command nodes: the mnemonic's code; none for a placeholder line or an unknown mnemonic; label for a
  // label-only line. `end` (0) in other nodes.
  Assembler::Command command = Assembler::end;
  // Register nodes: the number; value nodes: the number; command nodes: the program counter of the line.
  int32_t value = 0;
  std::vector<std::shared_ptr<AsmExpression>> args;
  // The label's address: the program counter of the line.
  int32_t address = 0;
  std::optional<std::string> label;
  // Placeholder lines: the node text behind the "#".
  std::optional<std::string> node;
  // Set by the assembler from the line's optimisation switch.
  bool disableOpt = false;
  // Set by the assembler's text entry points: the 1-based line of the text.
  uint64_t line = 0;
};

// A debugging text of the tree: one line per node (mnemonic, "R<n>", name or value, then " (<kind>)"),
// arguments indented by two spaces.
std::string str(const std::shared_ptr<AsmExpression>& expression);

// The grammar's node-building operations. Nodes are owned by the caller until they are handed to a parent
// or to the parse result; `addNode` and `addCommand` report their errors to the context.
AsmExpression* createValue(int32_t value);
AsmExpression* createRegister(int32_t number);
// None for an empty text.
AsmExpression* createName(const std::string* text);
AsmExpression* createArgList(AsmExpression* arg);
AsmExpression* appendArgList(AsmExpression* list, AsmExpression* arg);
// A placeholder line "placeholder #<node>".
AsmExpression* addNode(AsmParserContext& context, const std::string* text);
// An instruction line of `mnemonic` (a name node, taken) with `args` (taken), a label, or both.
AsmExpression* addCommand(AsmParserContext& context, AsmExpression* args, AsmExpression* mnemonic, int32_t pc,
                          const std::string* labelText);

}  // namespace oxmira
