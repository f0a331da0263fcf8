#include "vxAWG/vxAWGCompilerLib/lowering/asm_list.h"

#include <fmt/format.h>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <ostream>
#include <type_traits>

#include "errors/exception.h"
#include "logging/log_record.h"
#include "vxAWG/vxAWGCompilerLib/backend/asm_expression.h"
#include "vxAWG/vxAWGCompilerLib/backend/awg_assembler.h"
#include "vxAWG/vxAWGCompilerLib/common/awg_compiler_config.h"

namespace oxmira {

// A growing list moves its entries instead of copying them only when a move cannot throw.
static_assert(std::is_nothrow_move_constructible_v<AsmList::Asm>);
static_assert(std::is_nothrow_move_assignable_v<AsmList::Asm>);

namespace {

thread_local int32_t nextAsmID = 0;

// msg, comment and err: never optimized, never marked.
bool isPseudoText(Assembler::Command command) {
  return command == Assembler::msg || command == Assembler::comment || command == Assembler::err;
}

// The text of a message line's first argument: a quoted literal unquoted, a number or register as written.
std::string messageText(const AsmExpression& line) {
  if (line.args.empty() || !line.args.front()) return "";
  const AsmExpression& first = *line.args.front();
  switch (first.operation) {
    case AsmOperationType::name:
      return unquoteAsmText(first.name);
    case AsmOperationType::reg:
      return "R" + std::to_string(first.value);
    default:
      return std::to_string(first.value);
  }
}

// Operands in text order: a run of numbers (lead immediates), a run of registers placed by the command's
// register order, a run of numbers (immediates), then a name (the label); the rest is ignored.
void placeOperands(const AsmExpression& line, Assembler& instruction) {
  const auto& args = line.args;
  std::size_t at = 0;
  const auto is = [&](AsmOperationType type) {
    return at < args.size() && args[at] && args[at]->operation == type;
  };
  for (; is(AsmOperationType::value); ++at) instruction.leadImmediates.emplace_back(args[at]->value);
  std::vector<AsmRegister> registers;
  for (; is(AsmOperationType::reg); ++at) registers.emplace_back(args[at]->value);
  const auto reg = [&](std::size_t index) {
    return index < registers.size() ? registers[index] : AsmRegister();
  };
  switch (Assembler::getRegisterOrder(instruction.command)) {
    case Assembler::noRegister:
      break;
    case Assembler::source:
      instruction.srcReg = reg(0);
      break;
    case Assembler::destination:
      instruction.destReg = reg(0);
      break;
    case Assembler::firstThenSource:
      instruction.firstReg = reg(0);
      instruction.srcReg = reg(1);
      break;
    case Assembler::destinationThenSource:
      instruction.destReg = reg(0);
      instruction.srcReg = reg(1);
      break;
    default:
      logging::detail::LogRecord(logging::Severity::debug)
          << "Unknown Assembler::RegOrder with code " << Assembler::getRegisterOrder(instruction.command)
          << ".";
      break;
  }
  for (; is(AsmOperationType::value); ++at) instruction.immediates.emplace_back(args[at]->value);
  if (is(AsmOperationType::name)) instruction.labelName = args[at]->name;
}

[[noreturn]] void invalidNode(uint64_t line, const std::string& what) {
  OXMIRA_THROW(VXAWGCompilerException(
      fmt::format("Assembler Error (line: {}): invalid placeholder node: {}", line, what)));
}

// Whether the owning links (next, branches, loop) of `nodes` form a forest: no node held twice, no cycle.
// A list read from text could otherwise make nodes own each other, which no walk of the graph ends on.
bool ownLinksFormForest(const std::vector<std::shared_ptr<Node>>& nodes) {
  std::map<const Node*, int> owners;
  const auto owned = [&](const std::shared_ptr<Node>& child) {
    if (child) ++owners[child.get()];
  };
  for (const auto& node : nodes) {
    owned(node->next);
    owned(node->loop);
    for (const auto& head : node->branches) owned(head);
  }
  // With one owner at most, each node is pushed once: by its owner, or as a root.
  std::vector<const Node*> stack;
  for (const auto& node : nodes) {
    const int count = owners[node.get()];
    if (count > 1) return false;
    if (count == 0) stack.push_back(node.get());
  }
  std::size_t reached = 0;
  while (!stack.empty()) {
    const Node* node = stack.back();
    stack.pop_back();
    ++reached;
    if (node->next) stack.push_back(node->next.get());
    if (node->loop) stack.push_back(node->loop.get());
    for (const auto& head : node->branches) {
      if (head) stack.push_back(head.get());
    }
  }
  // Nodes that are owned but not reached from an unowned one sit on a cycle.
  return reached == nodes.size();
}

// Drops the owning links of `nodes`, so that nodes owning each other are freed with the list.
void unlinkNodes(const std::vector<std::shared_ptr<Node>>& nodes) {
  for (const auto& node : nodes) {
    node->next.reset();
    node->loop.reset();
    node->branches.clear();
  }
}

}  // namespace

int32_t AsmList::Asm::createUniqueID(bool reset) {
  if (reset) {
    nextAsmID = 0;
    return 0;
  }
  return nextAsmID++;
}

int32_t& AsmList::Asm::threadIdCounter() noexcept {
  return nextAsmID;
}

std::string AsmList::Asm::serializeNodeToJsonString(const std::map<int32_t, int32_t>& numbers) const {
  const std::string json = boost::json::serialize(node->toJson(numbers));
  // A '#' ends the node text of a placeholder line: inside a JSON string it is written as an escape.
  std::string escaped;
  escaped.reserve(json.size());
  for (const char c : json) {
    if (c == '#') {
      escaped += "\\u0023";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

void AsmList::print(bool showPlaceholders, std::ostream& out, bool showLineAndId) const {
  for (const Asm& entry : entries) {
    if (showLineAndId) out << fmt::format("{:>3} ({:>3}): ", entry.sourceLine, entry.id);
    if (entry.instruction.command != Assembler::none) {
      out << entry.instruction.str(true) << "\n";
    } else if (!showPlaceholders) {
      out << "\n";
    } else if (!entry.node) {
      out << "// <empty command>\n";
    } else {
      out << "// placeholder: " << entry.node->toString() << "\n";
    }
  }
}

std::string AsmList::serialize() const {
  // Comments and placeholders without a node make no entry when read back: they get no number.
  std::map<int32_t, int32_t> numbers;
  int32_t number = 0;
  for (const Asm& entry : entries) {
    const Assembler::Command command = entry.instruction.command;
    if (command == Assembler::comment || (command == Assembler::none && !entry.node)) continue;
    numbers[entry.id] = number++;
  }
  std::string text;
  for (const Asm& entry : entries) {
    const Assembler::Command command = entry.instruction.command;
    if (command == Assembler::none) {
      if (entry.node) text += "placeholder # " + entry.serializeNodeToJsonString(numbers) + "\n";
      continue;
    }
    text += entry.instruction.str(true);
    if (entry.disableOpt && !isPseudoText(command)) text += " #disableOpt";
    text += "\n";
  }
  return text;
}

std::pair<AsmList, std::string> AsmList::parseStringToAsmList(const std::string& text) {
  const DeviceConstants constants = getDeviceConstants(AwgDeviceType::wkfeb);
  AWGAssembler assembler(constants);
  const std::vector<std::shared_ptr<AsmExpression>> lines = assembler.assembleStringToExpressionsVec(text);
  AsmList list;
  // Per entry id, its node's JSON and the line it was read from.
  std::map<int32_t, std::pair<boost::json::value, uint64_t>> nodeJson;
  std::map<int32_t, std::shared_ptr<Node>> nodesById;
  int32_t index = 0;
  const auto add = [&](Asm entry) {
    entry.sourceLine = index++;
    list.entries.push_back(std::move(entry));
  };
  for (const auto& line : lines) {
    if (line->label) {
      Asm label;
      label.id = Asm::createUniqueID(false);
      label.instruction.command = Assembler::label;
      label.instruction.labelName = *line->label;
      add(std::move(label));
      if (line->command == Assembler::label) continue;
    }
    Asm entry;
    entry.instruction.command = line->command;
    if (line->command == Assembler::comment) {
      entry.id = -1;
      entry.disableOpt = true;
      entry.instruction.commentText = line->comment;
      add(std::move(entry));
      continue;
    }
    // Message and error entries draw their ids as every other entry does, so that the numbers the text
    // form gives its entries are the ids read back.
    entry.id = Asm::createUniqueID(false);
    if (line->command == Assembler::msg || line->command == Assembler::err) {
      entry.instruction.immediates.emplace_back(messageText(*line));
      entry.disableOpt = true;
      add(std::move(entry));
      continue;
    }
    entry.disableOpt = line->disableOpt;
    if (line->node) {
      try {
        boost::json::value json = boost::json::parse(*line->node);
        entry.node = Node::fromJson(json);
        nodesById[entry.node->nodeId] = entry.node;
        nodeJson[entry.id] = {std::move(json), line->line};
      } catch (const std::exception& failure) {
        invalidNode(line->line, failure.what());
      }
    } else {
      placeOperands(*line, entry.instruction);
      entry.instruction.commentText = line->comment;
    }
    add(std::move(entry));
  }
  std::vector<std::shared_ptr<Node>> nodes;
  for (const Asm& entry : list.entries) {
    if (entry.node) nodes.push_back(entry.node);
  }
  try {
    for (const Asm& entry : list.entries) {
      if (!entry.node) continue;
      const auto& [json, textLine] = nodeJson.at(entry.id);
      try {
        entry.node->installPointers(nodesById, json);
      } catch (const std::exception& failure) {
        invalidNode(textLine, failure.what());
      }
    }
    if (!ownLinksFormForest(nodes)) {
      OXMIRA_THROW(
          VXAWGCompilerException("Assembler Error: placeholder nodes whose links do not form a tree"));
    }
  } catch (...) {
    unlinkNodes(nodes);
    throw;
  }
  return {std::move(list), assembler.getReport()};
}

int32_t AsmList::maxRegister() const {
  int32_t highest = 0;
  for (const Asm& entry : entries) {
    const std::optional<int32_t> used = entry.instruction.highestRegisterNumber();
    if (used && *used > highest) highest = *used;
  }
  return highest;
}

}  // namespace oxmira
