#include "vxAWG/vxAWGCompilerLib/syntax/tarv_ast_nodes.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>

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

TarvAstNode::~TarvAstNode() {
  // A child with children of its own is taken out and released once its own such children are taken out
  // too, so no destructor below this one recurses; leaves go with the node that holds them.
  bool inner = false;
  for (const Ptr& node : nodes_) inner = inner || (node && !node->nodes_.empty());
  if (!inner) return;
  Children pending;
  const auto takeInner = [&pending](Children& nodes) {
    for (Ptr& node : nodes) {
      if (node && !node->nodes_.empty()) pending.push_back(std::move(node));
    }
  };
  takeInner(nodes_);
  while (!pending.empty()) {
    Ptr node = std::move(pending.back());
    pending.pop_back();
    takeInner(node->nodes_);
  }
}

TarvAstNode::TarvAstNode(const TarvAstNode& other)
    : valueCategory(other.valueCategory), line(other.line), direction(other.direction) {
  nodes_.reserve(other.nodes_.size());
  for (const Ptr& node : other.nodes_) nodes_.push_back(node ? node->clone() : nullptr);
}

void TarvAstNode::dropAbsentChildren() {
  nodes_.erase(std::remove(nodes_.begin(), nodes_.end(), nullptr), nodes_.end());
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
