#include "vxAWG/vxAWGCompilerLib/syntax/tarv_ast_nodes.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iostream>
#include <vector>

namespace oxmira {

std::shared_ptr<EvalResults> TarvAstNode::evaluate(const std::shared_ptr<Resources>& /*scope*/,
                                                   FrontendLoweringContext& /*context*/,
                                                   FrontendLoweringState& /*state*/) const {
  return nullptr;
}

std::vector<std::string> TarvAstNode::getListElements() const {
  return {std::string()};
}

std::vector<TarvAstNode*> TarvAstNode::children() const {
  std::vector<TarvAstNode*> views;
  views.reserve(nodes_.size());
  for (const Ptr& node : nodes_) views.push_back(node.get());
  return views;
}

void TarvAstNode::releaseSubtree() noexcept {
  // The subtree goes depth first with a stack of the nodes on the way down: a node's children are taken
  // from the back of its list, a leaf deleted at once, any other child emptied of its own children the same
  // way and only then deleted, so that no destructor below this one has children left to walk (nor a list
  // of taken entries to clear). The stack holds a level a frame: programs fill the frames in place, deeper
  // trees spill into the list.
  constexpr std::size_t kFramesInPlace = 64;
  std::array<TarvAstNode*, kFramesInPlace> inPlace;
  std::vector<TarvAstNode*> spilled;
  std::size_t depth = 0;
  TarvAstNode* node = this;
  for (;;) {
    Children& nodes = node->nodes_;
    if (!nodes.empty()) {
      TarvAstNode* child = nodes.back().release();
      nodes.pop_back();
      if (child == nullptr) continue;
      if (child->nodes_.empty()) {
        delete child;
        continue;
      }
      if (depth < kFramesInPlace) {
        inPlace[depth] = node;
      } else {
        spilled.push_back(node);
      }
      ++depth;
      node = child;
      continue;
    }
    if (depth == 0) break;
    // Its children are all taken: the list is empty for the destructor.
    delete node;
    --depth;
    if (depth < kFramesInPlace) {
      node = inPlace[depth];
    } else {
      node = spilled.back();
      spilled.pop_back();
    }
  }
}

TarvAstNode::TarvAstNode(const TarvAstNode& other)
    : nodes_(), valueCategory(other.valueCategory), line(other.line), direction(other.direction) {
  nodes_.reserve(other.nodes_.size());
  for (const Ptr& node : other.nodes_) nodes_.push_back(node ? node->clone() : nullptr);
}

void TarvAstNode::growChildren() {
  nodes_.reserve(std::max(kChildrenGrown, 2 * nodes_.size()));
}

void TarvAstNode::dropAbsentChildren() {
  nodes_.dropAbsent();
}

void TarvAstNode::writeLabel(const char* label) {
  std::cout << label;
}

void TarvOperation::print() const {
  writeLabel("Operation");
}
TarvAstNode::Ptr TarvOperation::clone() const {
  return Ptr(new TarvOperation(*this));
}
std::vector<std::string> TarvOperation::getVarTypes() const {
  return {str(varType)};
}

void TarvCommand::print() const {
  writeLabel("Command");
}
TarvAstNode::Ptr TarvCommand::clone() const {
  return Ptr(new TarvCommand(*this));
}

std::shared_ptr<EvalResults> TarvOperator::evaluate(const std::shared_ptr<Resources>& /*scope*/,
                                                    FrontendLoweringContext& /*context*/,
                                                    FrontendLoweringState& /*state*/,
                                                    EvalResults& /*left*/,
                                                    EvalResults& /*right*/) const {
  return nullptr;
}

std::vector<TarvAstNode*> TarvOperator::children() const {
  return {lhs(), rhs()};
}
void TarvOperator::print() const {
  writeLabel("Operator");
}
TarvAstNode::Ptr TarvOperator::clone() const {
  return Ptr(new TarvOperator(*this));
}

std::vector<std::string> detail::listElementNames(const std::vector<TarvAstNode*>& elements) {
  std::vector<std::string> names;
  for (const TarvAstNode* element : elements) {
    if (element == nullptr) continue;
    std::vector<std::string> elementNames = element->getListElements();
    std::move(elementNames.begin(), elementNames.end(), std::back_inserter(names));
  }
  return names;
}

void TarvVariable::print() const {
  std::cout << "Variable: " << name;
  if (varType != eNOTYPE) {
    std::cout << " (" << str(varType) << ")";
  }
  std::cout << " [" << str(direction) << "]";
}

void TarvValue::print() const {
  std::cout << "Value = ";
  if (const auto* text = std::get_if<std::string>(&value)) {
    std::cout << *text;
  } else {
    std::cout << fmt::format("{:.6f}", std::get<double>(value));
  }
}

std::vector<std::string> TarvParamList::getVarTypes() const {
  std::vector<std::string> types;
  for (const TarvAstNode* param : params()) {
    if (const auto* operation = dynamic_cast<const TarvOperation*>(param)) {
      std::vector<std::string> paramTypes = operation->getVarTypes();
      std::move(paramTypes.begin(), paramTypes.end(), std::back_inserter(types));
    }
  }
  return types;
}

}  // namespace oxmira
