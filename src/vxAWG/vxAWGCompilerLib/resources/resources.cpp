#include "vxAWG/vxAWGCompilerLib/resources/resources.h"

#include <boost/algorithm/string/replace.hpp>

#include <algorithm>
#include <iostream>
#include <iterator>
#include <sstream>

#include "vxAWG/vxAWGCompilerLib/common/compile_arena.h"
#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/resources/global_resources.h"
#include "vxAWG/vxAWGCompilerLib/syntax/expression.h"
#include "vxAWG/vxAWGCompilerLib/syntax/tarv_ast_nodes.h"

namespace oxmira {
namespace {

template <class... Args>
[[noreturn]] void throwResources(ErrorMessageT key, const Args&... arguments) {
  throw ResourcesException(errMsg.format(key, arguments...));
}

// A stored value as the listing shows it; a value that holds nothing does not end the listing.
template <class Convert>
std::string listedValue(Convert&& convert) {
  try {
    return convert();
  } catch (const ValueException&) {
    return "<unspecified>";
  }
}

const char* stateName(Resources::State state) {
  switch (state) {
    case Resources::Loop:
      return "Loop";
    case Resources::Branch:
      return "Branch";
    case Resources::LoopedBranch:
      return "LoopedBranch";
    default:
      return "";
  }
}

}  // namespace

Resources::Resources(std::string name, std::weak_ptr<Resources> parent)
    : name_(std::move(name)), parent_(std::move(parent)) {
  if (auto alive = parent_.lock()) {
    staticScope_ = alive->staticScope_;
    parentView_ = alive.get();
  }
}

Resources::~Resources() = default;

Resources::Variable* Resources::getVariable(const std::string& name) {
  if (auto found = variableIndex_.find(name); found != variableIndex_.end()) {
    found->second->frozen = valuesFrozen;
    return found->second;
  }
  if (parentView_ != nullptr) {
    Variable* variable = parentView_->getVariable(name);
    if (variable != nullptr) {
      variable->frozen = variable->frozen || valuesFrozen;
    }
    return variable;
  }
  return staticScope_ ? staticScope_->getVariable(name) : nullptr;
}

std::shared_ptr<Resources> Resources::createSubScope(const std::string& name) {
  std::weak_ptr<Resources> self = weak_from_this();
  if (self.expired()) {
    throw std::bad_weak_ptr();
  }
  auto scope = std::allocate_shared<Resources>(ArenaAllocator<Resources>(), name, std::move(self));
  scope->subScope_ = true;
  children_.push_back(scope);
  return scope;
}

std::string Resources::getName() const {
  // Outwards without recursion: a scope may sit thousands of levels deep.
  std::vector<std::shared_ptr<const Resources>> held;
  std::vector<const std::string*> names{&name_};
  for (const Resources* scope = this; scope->subScope_;) {
    std::shared_ptr<const Resources> parent = scope->parent_.lock();
    if (!parent) break;
    scope = parent.get();
    names.push_back(&scope->name_);
    held.push_back(std::move(parent));
  }
  std::string name = *names.back();
  for (auto part = std::next(names.rbegin()); part != names.rend(); ++part) name += ":" + **part;
  return name;
}

void Resources::releaseSubScope(const Resources& child) {
  const auto found = std::find_if(children_.rbegin(), children_.rend(),
                                  [&child](const std::shared_ptr<Resources>& scope) { return scope.get() == &child; });
  if (found != children_.rend()) children_.erase(std::next(found).base());
}

const std::deque<Resources::Variable>& Resources::getVariables() const noexcept {
  static const std::deque<Variable> none;
  return variables_ ? *variables_ : none;
}

void Resources::releaseSubScopesAfter(std::size_t kept) {
  if (children_.size() > kept) children_.resize(kept);
}

bool Resources::variableExists(const std::string& name) const {
  if (variableIndex_.contains(name)) {
    return true;
  }
  if (parentView_ != nullptr) {
    return parentView_->variableExists(name);
  }
  return staticScope_ && staticScope_->variableExists(name);
}

bool Resources::variableExistsInScope(const std::string& name) const {
  return variableIndex_.contains(name) || (staticScope_ && staticScope_->variableExists(name));
}

VarType Resources::getVariableType(const std::string& name) {
  const Variable* variable = getVariable(name);
  if (variable == nullptr) {
    throwResources(ErrorMessageT::unknownVariable, name);
  }
  return variable->type;
}

VarSubType Resources::getVariableSubType(const std::string& name) {
  const Variable* variable = getVariable(name);
  if (variable == nullptr) {
    throwResources(ErrorMessageT::unknownVariable, name);
  }
  return variable->subType;
}

bool Resources::variableDependsOnVar(const std::string& name) const {
  if (variableIndex_.contains(name)) {
    return state_ != None;
  }
  if (parentView_ != nullptr) {
    return parentView_->variableDependsOnVar(name) || state_ != None;
  }
  return false;
}

Resources::Variable& Resources::declare(const std::string& name, Variable variable) {
  if (variableExistsInScope(name)) {
    throwResources(ErrorMessageT::alreadyDefined, name);
  }
  variable.name = name;
  if (!variables_) variables_ = std::make_unique<std::deque<Variable>>();
  Variable& stored = variables_->emplace_back(std::move(variable));
  variableIndex_.emplace(name, &stored);
  return stored;
}

void Resources::addVar(const std::string& name, VarSubType subType) {
  if (variableExistsInScope(name)) {
    throwResources(ErrorMessageT::alreadyDefined, name);
  }
  declare(name,
          {eVAR, eSUBNONE, Value(int32_t{0}), AsmRegister(getRegisterNumber()), {}, subType == eSUBARG});
}

void Resources::addString(const std::string& name, const std::string& text) {
  declare(name, {eSTRING, eSUBNONE, Value(text), AsmRegister(), {}, true});
}

void Resources::addString(const std::string& name, VarSubType subType) {
  declare(name, {eSTRING, subType, Value(std::string()), AsmRegister(), {}, subType == eSUBARG});
}

void Resources::addWave(const std::string& name, const std::string& waveName) {
  declare(name, {eWAVE, eSUBNONE, Value(waveName), AsmRegister(), {}, true});
}

void Resources::addWave(const std::string& name, VarSubType subType) {
  declare(name, {eWAVE, subType, Value(std::string()), AsmRegister(), {}, true});
}

void Resources::addConst(const std::string& name, double value, VarSubType subType) {
  declare(name, {eCONST, subType, Value(value), AsmRegister(), {}, true});
}

void Resources::addConst(const std::string& name, VarSubType subType) {
  declare(name, {eCONST, subType, Value(int32_t{0}), AsmRegister(), {}, subType == eSUBARG});
}

void Resources::addCvar(const std::string& name, double value, VarSubType subType) {
  declare(name, {eCVAR, subType, Value(value), AsmRegister(), {}, true});
}

void Resources::addCvar(const std::string& name, VarSubType subType) {
  declare(name, {eCVAR, subType, Value(int32_t{0}), AsmRegister(), {}, subType == eSUBARG});
}

Resources::Variable& Resources::knownVariable(const std::string& name) {
  Variable* variable = getVariable(name);
  if (variable == nullptr) {
    throwResources(ErrorMessageT::uninitializedVariable, name);
  }
  return *variable;
}

namespace {

// The checks every write of a compile-time value makes, in order.
Resources::Variable& writableVariable(Resources& scope, Resources::Variable& variable, VarType type,
                                      const std::string& name) {
  if (variable.type != type) {
    throwResources(ErrorMessageT::cantWriteTo, str(type), str(variable.type));
  }
  if (scope.variableDependsOnVar(name)) {
    throwResources(ErrorMessageT::dependsOnVar, str(type));
  }
  return variable;
}

void storeUnlessFrozen(Resources::Variable& variable, Value value, VarSubType subType) {
  if (!variable.frozen) {
    variable.value = std::move(value);
    variable.subType = subType;
  }
  variable.initialized = true;
}

}  // namespace

void Resources::updateVar(const std::string& name) {
  Variable& variable = knownVariable(name);
  if (variable.type != eVAR) {
    throwResources(ErrorMessageT::cantWriteTo, str(eVAR), str(variable.type));
  }
  variable.initialized = true;
}

void Resources::updateString(const std::string& name, const std::string& text, VarSubType subType) {
  storeUnlessFrozen(writableVariable(*this, knownVariable(name), eSTRING, name), Value(text), subType);
}

void Resources::updateWave(const std::string& name, const std::string& waveName, VarSubType subType) {
  storeUnlessFrozen(writableVariable(*this, knownVariable(name), eWAVE, name), Value(waveName), subType);
}

void Resources::updateConst(const std::string& name, double value, VarSubType subType, bool allowReassign) {
  Variable& variable = writableVariable(*this, knownVariable(name), eCONST, name);
  if (!allowReassign && variable.initialized) {
    throwResources(ErrorMessageT::modifyConst);
  }
  storeUnlessFrozen(variable, Value(value), subType);
}

void Resources::updateCvar(const std::string& name, double value, VarSubType subType) {
  storeUnlessFrozen(writableVariable(*this, knownVariable(name), eCVAR, name), Value(value), subType);
}

namespace {

// The variable a read returns: initialized unless it is the target of a write, and of the wanted type.
const Resources::Variable& readableVariable(const Resources::Variable& variable, const std::string& name,
                                            EDirection direction, VarType type, ErrorMessageT mismatch,
                                            const std::string& expected) {
  if (!variable.initialized && direction != eIN) {
    throwResources(ErrorMessageT::uninitializedVariable, name);
  }
  if (variable.type != type) {
    if (mismatch == ErrorMessageT::cantReadAs) {
      throwResources(mismatch, str(variable.type), expected);
    }
    throwResources(mismatch, expected, str(variable.type));
  }
  return variable;
}

// The value a read of `variable` (named `name`) as `type` gives.
EvalResultValue readAs(const Resources::Variable& variable, const std::string& name, EDirection direction,
                       VarType type) {
  switch (type) {
    case eSTRING:
      readableVariable(variable, name, direction, eSTRING, ErrorMessageT::cantReadAs, "string");
      return {eSTRING, variable.subType, Value(variable.value.toString()), AsmRegister()};
    case eWAVE:
      readableVariable(variable, name, direction, eWAVE, ErrorMessageT::cantReadAs, "wave");
      return {eWAVE, variable.subType, Value(variable.value.toString()), AsmRegister()};
    case eCONST:
      readableVariable(variable, name, direction, eCONST, ErrorMessageT::cantWriteTo, "const");
      return {eCONST, variable.subType, variable.value, AsmRegister()};
    default:
      readableVariable(variable, name, direction, eCVAR, ErrorMessageT::cantWriteTo, "CVAR");
      return {eCVAR, variable.subType, variable.value, AsmRegister()};
  }
}

void checkVarVariable(const Resources::Variable* variable, const std::string& name) {
  if (variable == nullptr || !variable->initialized) {
    throwResources(ErrorMessageT::uninitializedVariable, name);
  }
  if (variable->type == eSTRING) {
    throwResources(ErrorMessageT::cantReadAs, "string", "var");
  }
}

// The variable's register, bound to the next number first when it has none (or register 0).
int32_t registerOf(Resources::Variable& variable) {
  if (!variable.reg.isValid() || variable.reg.number() == 0) {
    variable.reg = AsmRegister(Resources::getRegisterNumber());
  }
  return variable.reg.number();
}

}  // namespace

EvalResultValue Resources::readString(const std::string& name, EDirection direction) {
  return readAs(knownVariable(name), name, direction, eSTRING);
}

EvalResultValue Resources::readWave(const std::string& name, EDirection direction) {
  return readAs(knownVariable(name), name, direction, eWAVE);
}

EvalResultValue Resources::readConst(const std::string& name, EDirection direction) {
  return readAs(knownVariable(name), name, direction, eCONST);
}

EvalResultValue Resources::readCvar(const std::string& name, EDirection direction) {
  return readAs(knownVariable(name), name, direction, eCVAR);
}

void Resources::checkVar(const std::string& name) {
  checkVarVariable(getVariable(name), name);
}

std::optional<EvalResultValue> Resources::readVariable(const std::string& name, EDirection direction) {
  Variable* variable = getVariable(name);
  if (variable == nullptr) return std::nullopt;
  switch (variable->type) {
    case eVAR:
      if (direction != eIN && !valuesFrozen) checkVarVariable(variable, name);
      return EvalResultValue{eVAR, eSUBNONE, Value(), AsmRegister(registerOf(*variable))};
    case eSTRING:
    case eWAVE:
    case eCONST:
    case eCVAR:
      return readAs(*variable, name, direction, variable->type);
    default:
      return EvalResultValue{};
  }
}

bool Resources::constIsSet(const std::string& name) {
  return knownVariable(name).initialized;
}

int32_t Resources::getRegisterNumber() {
  return GlobalResources::regNumber++;
}

int32_t Resources::getRegister(const std::string& name) {
  return registerOf(knownVariable(name));
}

template <class Read>
auto Resources::readFunctionScope(Read read) const {
  const Resources* scope = this;
  while (scope->returnType_ == eNOTYPE) {
    scope = scope->parentView_;
    if (scope == nullptr) {
      throwResources(ErrorMessageT::returnNotInFunction);
    }
  }
  return read(*scope);
}

VarType Resources::getReturnType() const {
  return readFunctionScope([](const Resources& scope) { return scope.returnType_; });
}

Value Resources::getReturnValue() const {
  return readFunctionScope([](const Resources& scope) { return scope.returnValue_; });
}

int32_t Resources::getReturnReg() const {
  return readFunctionScope([](const Resources& scope) { return scope.returnReg_.number(); });
}

void Resources::setReturnValue(const Value& value) {
  if (valuesFrozen) {
    return;
  }
  if (returnType_ == eNOTYPE) {
    if (parentView_ == nullptr) {
      throwResources(ErrorMessageT::returnNotInFunction);
    }
    parentView_->setReturnValue(value);
  }
  returnValue_ = value;
}

void Resources::setReturnReg(int32_t number) {
  if (returnType_ == eNOTYPE) {
    if (parentView_ == nullptr) {
      throwResources(ErrorMessageT::returnNotInFunction);
    }
    parentView_->setReturnReg(number);
  }
  returnReg_ = AsmRegister(number);
}

std::shared_ptr<Resources::Function> Resources::addFunction(const std::string& name,
                                                            const std::string& argString,
                                                            VarType returnType) {
  if (functionExistsInScope(name, argString)) {
    throwResources(ErrorMessageT::alreadyDefined, name);
  }
  std::weak_ptr<Resources> self = weak_from_this();
  if (self.expired()) {
    throw std::bad_weak_ptr();
  }
  auto function = std::make_shared<Function>(name, argString, returnType, self);
  functions_.push_back(function);
  functionIndex_[name].push_back(function.get());
  return function;
}

bool Resources::functionExistsInScope(const std::string& name, const std::string& argString) const {
  const auto found = functionIndex_.find(name);
  if (found == functionIndex_.end()) {
    return false;
  }
  for (const Function* function : found->second) {
    if (function->sameArgString(argString)) return true;
  }
  return false;
}

std::shared_ptr<Resources::Function> Resources::getFunction(const std::string& name,
                                                            const std::string& argString) const {
  if (const auto found = functionIndex_.find(name); found != functionIndex_.end()) {
    for (Function* function : found->second) {
      if (function->sameArgString(argString)) return function->shared_from_this();
    }
  }
  if (parentView_ != nullptr) {
    return parentView_->getFunction(name, argString);
  }
  return nullptr;
}

bool Resources::functionExists(const std::string& name, const std::string& argString) const {
  if (!argString.empty()) {
    return getFunction(name, argString) != nullptr;
  }
  // Up the chain of scopes without recursion; most scopes (argument scopes of nested calls among them) hold
  // no function, so their empty index is not searched.
  for (const Resources* scope = this; scope != nullptr; scope = scope->parentView_) {
    if (!scope->functionIndex_.empty() && scope->functionIndex_.contains(name)) return true;
  }
  return false;
}

std::vector<std::string> Resources::getPossibleFunctions(const std::string& name) const {
  std::vector<std::string> possible;
  for (const Resources* scope = this; scope != nullptr;) {
    if (const auto found = scope->functionIndex_.find(name); found != scope->functionIndex_.end()) {
      for (const Function* function : found->second) possible.push_back(name + function->getArgString());
    }
    auto parent = scope->parent_.lock();
    scope = parent.get();
  }
  return possible;
}

bool Resources::hasMain() const {
  return functionIndex_.contains("main");
}

std::string Resources::newLabel(const std::string& prefix) {
  return (prefix.empty() ? std::string("label") : prefix) + std::to_string(GlobalResources::labelIndex++);
}

void Resources::writeVariableLines(std::string& text) const {
  std::ostringstream lines;
  for (const Variable& variable : getVariables()) {
    const auto asText = [&variable] {
      return listedValue([&variable] { return variable.value.toString(); });
    };
    const auto asNumber = [&variable] {
      return listedValue([&variable] {
        std::ostringstream number;
        number << variable.value.toDouble();
        return number.str();
      });
    };
    switch (variable.type) {
      case eVAR:
        lines << "v: " << variable.name << "(Reg: " << variable.reg.number() << ")\n";
        break;
      case eSTRING:
        lines << "s: " << variable.name << " -> " << asText() << "\n";
        break;
      case eCONST:
        lines << "c: " << variable.name << " -> " << asNumber() << "\n";
        break;
      case eWAVE:
        lines << "w: " << variable.name << " -> " << asText() << "\n";
        break;
      case eCVAR:
        lines << "cv:" << variable.name << " -> " << asNumber() << "\n";
        break;
      default:
        lines << "?: " << variable.name << "\n";
        break;
    }
  }
  text += lines.str();
}

std::string Resources::toString() const {
  std::ostringstream header;
  header << "scope " << getName() << " (" << static_cast<const void*>(this) << ", " << stateName(state_)
         << (valuesFrozen ? " L" : "") << ")\n"
         << std::string(36, '-') << "\n";
  std::string text = header.str();
  // The predefined constants would bury the program's own names.
  if (dynamic_cast<const StaticResources*>(this) == nullptr) {
    writeVariableLines(text);
  }
  for (const auto& function : functions_) {
    text += "f: " + function->getName() + function->getArgString() + "\n";
  }
  return text + "\n";
}

void Resources::print() const {
  if (auto parent = parent_.lock()) {
    parent->print();
  }
  std::cout << toString();
}

void Resources::printScopes() const {
  for (const auto& child : children_) {
    std::cout << child->toString();
    child->printScopes();
  }
}

void Resources::printAll() const {
  std::cout << toString();
  printScopes();
}

Resources::Function::Function(std::string name, std::string argString, VarType returnType,
                              std::weak_ptr<Resources> parent)
    : name_(std::move(name)),
      argString_(std::move(argString)),
      returnType_(returnType),
      scope_(std::allocate_shared<Resources>(ArenaAllocator<Resources>(), name_, std::move(parent))) {
  scope_->setReturnType(returnType_);
}

Resources::Function::~Function() = default;

void Resources::Function::addArgument(const std::string& name, VarType type) {
  switch (type) {
    case eVAR:
      if (returnType_ != eVOID && returnType_ != eVAR) {
        throwResources(ErrorMessageT::varArgumentReturnType, name_, str(returnType_));
      }
      scope_->addVar(name, eSUBARG);
      break;
    case eSTRING:
      scope_->addString(name, eSUBARG);
      break;
    case eCONST:
      scope_->addConst(name, eSUBARG);
      break;
    case eWAVE:
      scope_->addWave(name, eSUBARG);
      break;
    case eCVAR:
      scope_->addCvar(name, eSUBARG);
      break;
    default:
      throwResources(ErrorMessageT::invalidArgumentType, str(type), name_, name,
                     "const, cvar, string, wave or var");
  }
  arguments_.push_back({type, eSUBNONE, Value(), AsmRegister(), name, true, false});
}

namespace {

// The name a parameter node declares: a plain name, or the name of an array declarator.
std::string parameterName(const TarvAstNode& node) {
  if (const auto* variable = dynamic_cast<const TarvVariable*>(&node)) {
    return variable->name;
  }
  if (const auto* array = dynamic_cast<const TarvArray*>(&node);
      array != nullptr && array->array() != nullptr) {
    return array->array()->name;
  }
  return {};
}

VarType parameterType(const TarvAstNode& node) {
  const auto* operation = dynamic_cast<const TarvOperation*>(&node);
  return operation != nullptr ? operation->varType : eNOTYPE;
}

}  // namespace

void Resources::Function::addArguments(const TarvAstNode* node) {
  if (node == nullptr) {
    return;
  }
  if (const auto* list = dynamic_cast<const TarvParamList*>(node)) {
    for (const TarvAstNode* param : list->params()) {
      if (param != nullptr) addArgument(parameterName(*param), parameterType(*param));
    }
    return;
  }
  addArgument(parameterName(*node), parameterType(*node));
}

void Resources::Function::addArguments(const std::shared_ptr<Expression>& expression) {
  if (!expression) {
    return;
  }
  if (expression->operationType == ePARAMLIST) {
    for (const auto& child : expression->children) {
      if (child) addArgument(child->name, child->varType);
    }
    return;
  }
  addArgument(expression->name, expression->varType);
}

void Resources::Function::addBody(const TarvAstNode& node) {
  body_ = node.clone();
}

std::unique_ptr<TarvAstNode> Resources::Function::getBody() const {
  return body_ ? body_->clone() : nullptr;
}

bool Resources::Function::isSame(const std::string& name, const std::string& argString) const {
  return name == name_ && sameArgString(argString);
}

bool Resources::Function::sameArgString(const std::string& argString) const {
  if (argString_.size() < 3) {
    return true;
  }
  const auto normalised = [](std::string text) {
    boost::algorithm::replace_all(text, "cvar", "const");
    boost::algorithm::replace_all(text, "const", "var");
    return text;
  };
  return normalised(argString_) == normalised(argString);
}

void Resources::Function::resetScope() {
  const VarType returnType = scope_->returnType_;
  const Value returnValue = scope_->returnValue_;
  const int32_t returnReg = scope_->returnReg_.number();
  std::weak_ptr<Resources> parent = scope_->parent_;
  scope_ = std::allocate_shared<Resources>(ArenaAllocator<Resources>(), name_ + argString_, parent);
  for (const Variable& argument : arguments_) scope_->declare(argument.name, argument);
  scope_->returnType_ = returnType;
  scope_->returnValue_ = returnValue;
  scope_->returnReg_ = AsmRegister(returnReg);
}

}  // namespace oxmira
