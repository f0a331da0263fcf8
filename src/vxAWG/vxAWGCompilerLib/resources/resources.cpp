/*
 * Keeps the nested scopes of a program: the names each one declares, their compile-time values or
 * registers, and the functions with their own scopes. A lookup walks outwards along parentView_
 * and ends in the static scope; on the way it refreshes the variable's frozen flag, which the
 * update methods then obey. Declarations pass newNameHash before store, compile-time writes pass
 * writableVariable, and most reads pass readAs. Return values are written from the current scope
 * out to the nearest one with a return type, which is how a function scope is recognised. Register
 * and label numbers come from thread-wide counters that a new GlobalResources restarts.
 */
#include "vxAWG/vxAWGCompilerLib/resources/resources.h"

#include <boost/algorithm/string/replace.hpp>

#include <algorithm>
#include <charconv>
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

// Being noreturn, it lets callers use a looked-up pointer right after their null check without a
// further branch.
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
    // A scope with state None prints an empty state.
    default:
      return "";
  }
}

}  // namespace

Resources::Resources(std::string name, std::weak_ptr<Resources> parent)
    : name_(std::move(name)), parent_(std::move(parent)) {
  // With an empty or expired parent the scope is an outermost one: no parent view is set, and a
  // static scope has to be given to it separately.
  if (auto alive = parent_.lock()) {
    staticView_ = alive->staticView_;
    // A sub-scope holds no share of the static scope: take one from the scope itself.
    staticScope_ = alive->staticScope_ || staticView_ == nullptr ? alive->staticScope_
                                                                 : staticView_->weak_from_this().lock();
    parentView_ = alive.get();
  }
}

// Takes plain pointers to the parent and the static scope and no share of either, so a sub-scope
// is usable only while the scopes around it live. The subScope_ mark makes getName go on to the
// parent's name.
Resources::Resources(SubScopeKey /*key*/, std::string_view name, Resources& parent)
    : staticView_(parent.staticView_),
      name_(name),
      subScope_(true),
      parent_(parent.weak_from_this()),
      parentView_(&parent) {}

Resources::~Resources() = default;

// Open addressing with linear probing. The caller must have ruled out duplicates, since an equal
// name would simply take another slot. At most half the slots are ever filled, so each probe loop
// is sure to meet an empty one.
void Resources::VariableIndex::insert(Variable* variable, std::size_t hash) {
  // The table starts at 8 slots and doubles, so its size stays a power of two and the mask can
  // replace a modulo. With 8 slots the fourth entry still fits (2 * 4 = 8), while the fifth (2 * 5
  // = 10) grows the table to 16.
  if (2 * (size_ + 1) > slots_.size()) {
    std::vector<Slot, ArenaAllocator<Slot>> grown(std::max<std::size_t>(8, 2 * slots_.size()));
    const std::size_t mask = grown.size() - 1;
    for (const Slot& slot : slots_) {
      if (slot.variable == nullptr) continue;
      // The home slot depends on the table size, so each entry is probed anew; the hash kept in
      // the slot saves hashing the name again.
      std::size_t at = slot.hash & mask;
      while (grown[at].variable != nullptr) at = (at + 1) & mask;
      grown[at] = slot;
    }
    slots_.swap(grown);
    mask_ = mask;
  }
  // With 8 slots, hash 13 starts at slot 5 (13 & 7); if 5, 6 and 7 are taken, the mask wraps the
  // search round to slot 0.
  std::size_t at = hash & mask_;
  while (slots_[at].variable != nullptr) at = (at + 1) & mask_;
  slots_[at] = Slot{hash, variable};
  ++size_;
}

// Returns null for an unknown name. The frozen flag is written into the shared variable at each
// lookup and depends on the scope the lookup starts from, so it holds just until the next lookup
// of that name.
Resources::Variable* Resources::getVariable(const std::string& name) {
  const std::size_t hash = nameHash(name);
  // Every scope passed on the way to the declaring one, and the declaring one itself, marks the variable
  // frozen when its values are; the outermost scope's own flag does not reach a predefined constant.
  bool passedFrozen = false;
  for (Resources* scope = this;;) {
    if (Variable* variable = scope->variableIndex_.find(name, hash)) {
      // Assigned, not merged: a variable of an unfrozen outer scope becomes frozen when looked up
      // from a frozen inner scope, and is released again by a lookup from the outer scope itself.
      variable->frozen = scope->valuesFrozen || passedFrozen;
      return variable;
    }
    if (scope->parentView_ == nullptr) {
      // Uses the virtual getVariable of the static scope, not its index, so that the read is noted
      // and a deprecated constant is reported.
      Variable* variable = scope->staticView_ != nullptr ? scope->staticView_->getVariable(name) : nullptr;
      if (variable != nullptr) variable->frozen = variable->frozen || passedFrozen;
      return variable;
    }
    passedFrozen = passedFrozen || scope->valuesFrozen;
    scope = scope->parentView_;
  }
}

// The new scope is owned by children_ as well as by the caller, and so lives on until it is
// released here, even if the caller drops its share.
std::shared_ptr<Resources> Resources::createSubScope(std::string_view name) {
  // The child reaches its parent through weak_from_this, which is empty for a scope that no
  // shared_ptr owns, so such a scope is refused before anything is created.
  if (weak_from_this().expired()) {
    throw std::bad_weak_ptr();
  }
  auto scope = std::allocate_shared<Resources>(ArenaAllocator<Resources>(), SubScopeKey(), name, *this);
  children_.push_back(scope);
  return scope;
}

// Joins the names from the nearest scope that is not a sub-scope down to this one: sub-scope "b"
// in sub-scope "a" of the function scope "f" gives "f:a:b".
std::string Resources::getName() const {
  // Outwards without recursion: a scope may sit thousands of levels deep.
  std::vector<std::shared_ptr<const Resources>> held;
  std::vector<const std::string*> names{&name_};
  for (const Resources* scope = this; scope->subScope_;) {
    std::shared_ptr<const Resources> parent = scope->parent_.lock();
    if (!parent) break;
    scope = parent.get();
    names.push_back(&scope->name_);
    // The collected names point into the parents, so their shares are held until the text is
    // built.
    held.push_back(std::move(parent));
  }
  std::string name = *names.back();
  for (auto part = std::next(names.rbegin()); part != names.rend(); ++part) name += ":" + **part;
  return name;
}

// Searches from the newest child, so releasing the scope created last is quick. A scope that is
// not a child is ignored. If children_ held the last share, the reference passed in is dead after
// the call.
void Resources::releaseSubScope(const Resources& child) {
  const auto found = std::find_if(children_.rbegin(), children_.rend(),
                                  [&child](const std::shared_ptr<Resources>& scope) { return scope.get() == &child; });
  // The base of a reverse iterator is the element after it, so one further step is needed to erase
  // the child that was found.
  if (found != children_.rend()) children_.erase(std::next(found).base());
}

// The list of variables is created by the first declaration; until then one shared empty list
// stands in for it.
const Resources::Variables& Resources::getVariables() const noexcept {
  static const Variables none;
  return variables_ ? *variables_ : none;
}

// Drops the children created after the first `kept` ones, so a count taken earlier restores that
// state. The count must not exceed the present one, because resize would then append null entries,
// which printScopes dereferences.
void Resources::releaseChildrenAfter(std::size_t kept) {
  children_.resize(kept);
}

// Searches the indexes directly instead of calling getVariable: asking whether a name exists
// neither changes a frozen flag nor counts as a read of a predefined constant.
bool Resources::variableExists(const std::string& name) const {
  const std::size_t hash = nameHash(name);
  const Resources* scope = this;
  for (; scope->parentView_ != nullptr; scope = scope->parentView_) {
    if (scope->variableIndex_.find(name, hash) != nullptr) return true;
  }
  if (scope->variableIndex_.find(name, hash) != nullptr) return true;
  return scope->staticView_ != nullptr && scope->staticView_->variableIndex_.find(name, hash) != nullptr;
}

// Looks at this scope and the predefined constants and skips the scopes between, so a name of an
// outer scope does not count.
bool Resources::variableExistsInScope(const std::string& name) const {
  const std::size_t hash = nameHash(name);
  return variableIndex_.find(name, hash) != nullptr ||
         (staticView_ != nullptr && staticView_->variableIndex_.find(name, hash) != nullptr);
}

// Counts as a read, since it goes through getVariable: asking for the type of a deprecated
// constant gives the warning too.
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
  // The scopes from this one to the declaring one, that one included; for a name no scope declares, every
  // scope but the outermost.
  const std::size_t hash = nameHash(name);
  // The static scope is not searched, so a predefined constant is treated like an undeclared name.
  // For a variable of a plain outer scope, asked from a Loop scope below it, the Loop scope's
  // state gives true; asked from the outer scope itself, the answer is false.
  bool loopOrBranch = false;
  for (const Resources* scope = this;; scope = scope->parentView_) {
    if (scope->variableIndex_.find(name, hash) != nullptr) return loopOrBranch || scope->state_ != None;
    if (scope->parentView_ == nullptr) return loopOrBranch;
    loopOrBranch = loopOrBranch || scope->state_ != None;
  }
}

// Gives the hash to hand to store, so that a declaration hashes its name once. An inner scope may
// redeclare a name of an outer one, but a predefined constant cannot be redeclared in any scope
// that sees the static scope.
std::size_t Resources::newNameHash(const std::string& name) const {
  const std::size_t hash = nameHash(name);
  if (variableIndex_.find(name, hash) != nullptr ||
      (staticView_ != nullptr && staticView_->variableIndex_.find(name, hash) != nullptr)) {
    throwResources(ErrorMessageT::alreadyDefined, name);
  }
  return hash;
}

// Checks nothing: the name must have passed newNameHash, and the hash must be the one of this
// name.
Resources::Variable& Resources::store(const std::string& name, std::size_t hash, Variable variable) {
  variable.name = name;
  if (!variables_) variables_.emplace();
  Variable& stored = variables_->emplace_back(std::move(variable));
  // The index and the returned reference keep the element's address, so the container of the
  // variables must not move its elements when it grows.
  variableIndex_.insert(&stored, hash);
  return stored;
}

Resources::Variable& Resources::declare(const std::string& name, Variable variable) {
  return store(name, newNameHash(name), std::move(variable));
}

void Resources::addVar(const std::string& name, VarSubType subType) {
  // Checked before the register is drawn: a refused declaration takes none.
  const std::size_t hash = newNameHash(name);
  // The subtype given is not stored; it decides whether the variable starts initialized. An
  // argument does, as its value comes with the call, while any other var waits for updateVar.
  store(name, hash,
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

// Counts as initialized from the start whatever the subtype, so it can be read before the first
// updateWave.
void Resources::addWave(const std::string& name, VarSubType subType) {
  declare(name, {eWAVE, subType, Value(std::string()), AsmRegister(), {}, true});
}

void Resources::addConst(const std::string& name, double value, VarSubType subType) {
  declare(name, {eCONST, subType, Value(value), AsmRegister(), {}, true});
}

// The zero is a placeholder: unless the constant is an argument, it is marked uninitialized, and
// reading it throws until updateConst has set it.
void Resources::addConst(const std::string& name, VarSubType subType) {
  declare(name, {eCONST, subType, Value(int32_t{0}), AsmRegister(), {}, subType == eSUBARG});
}

void Resources::addCvar(const std::string& name, double value, VarSubType subType) {
  declare(name, {eCVAR, subType, Value(value), AsmRegister(), {}, true});
}

void Resources::addCvar(const std::string& name, VarSubType subType) {
  declare(name, {eCVAR, subType, Value(int32_t{0}), AsmRegister(), {}, subType == eSUBARG});
}

// Reports a missing name as uninitialized, whereas getVariableType and getVariableSubType call it
// unknown.
Resources::Variable& Resources::knownVariable(const std::string& name) {
  Variable* variable = getVariable(name);
  if (variable == nullptr) {
    throwResources(ErrorMessageT::uninitializedVariable, name);
  }
  return *variable;
}

// Does the work of getVariable and variableDependsOnVar in one walk. A change to the freezing or
// the loop rule in either of them has to be made here as well.
Resources::Variable& Resources::writableVariable(const std::string& name, VarType type) {
  Variable* variable = nullptr;
  // Whether a scope from this one to the declaring one runs under a run-time loop or branch
  // (variableDependsOnVar), found on the walk of the lookup (getVariable).
  bool loopOrBranch = false;
  if (parentView_ == nullptr && staticView_ == nullptr) {
    // The static scope: its own lookup notes what is read.
    variable = getVariable(name);
  } else {
    const std::size_t hash = nameHash(name);
    bool passedFrozen = false;
    for (Resources* scope = this;;) {
      if ((variable = scope->variableIndex_.find(name, hash)) != nullptr) {
        variable->frozen = scope->valuesFrozen || passedFrozen;
        loopOrBranch = loopOrBranch || scope->state_ != None;
        break;
      }
      // The outermost scope's state is left out here, as in variableDependsOnVar, because the name
      // was not found in it.
      if (scope->parentView_ == nullptr) {
        variable = scope->staticView_ != nullptr ? scope->staticView_->getVariable(name) : nullptr;
        if (variable != nullptr) variable->frozen = variable->frozen || passedFrozen;
        break;
      }
      passedFrozen = passedFrozen || scope->valuesFrozen;
      loopOrBranch = loopOrBranch || scope->state_ != None;
      scope = scope->parentView_;
    }
  }
  // The checks every write of a compile-time value makes, in order.
  if (variable == nullptr) {
    throwResources(ErrorMessageT::uninitializedVariable, name);
  }
  // The type is checked before the loop rule, so writing to a variable of the wrong type inside a
  // branch reports the type.
  if (variable->type != type) {
    throwResources(ErrorMessageT::cantWriteTo, str(type), str(variable->type));
  }
  if (parentView_ == nullptr && staticView_ == nullptr) loopOrBranch = variableDependsOnVar(name);
  // Whether or how often such a body runs is not known at compile time, so no compile-time value
  // may change in it. Writing an outer const from a Branch scope throws, and so does writing one
  // that the Branch scope declares itself.
  if (loopOrBranch) {
    throwResources(ErrorMessageT::dependsOnVar, str(type));
  }
  return *variable;
}

namespace {

// Relies on the frozen flag the lookup has just set. A frozen variable keeps its value and
// subtype, yet counts as written, so later reads of it pass their initialization check.
void storeUnlessFrozen(Resources::Variable& variable, Value value, VarSubType subType) {
  if (!variable.frozen) {
    variable.value = std::move(value);
    variable.subType = subType;
  }
  variable.initialized = true;
  variable.failed = false;
}

}  // namespace

// A var has no compile-time value to store; its value is in a register. So the write is allowed
// inside run-time loops and branches, and just the flags change.
void Resources::updateVar(const std::string& name) {
  Variable& variable = knownVariable(name);
  if (variable.type != eVAR) {
    throwResources(ErrorMessageT::cantWriteTo, str(eVAR), str(variable.type));
  }
  variable.initialized = true;
  variable.failed = false;
}

void Resources::updateString(const std::string& name, const std::string& text, VarSubType subType) {
  storeUnlessFrozen(writableVariable(name, eSTRING), Value(text), subType);
}

void Resources::updateWave(const std::string& name, const std::string& waveName, VarSubType subType) {
  storeUnlessFrozen(writableVariable(name, eWAVE), Value(waveName), subType);
}

void Resources::updateConst(const std::string& name, double value, VarSubType subType, bool allowReassign) {
  Variable& variable = writableVariable(name, eCONST);
  // A const declared with a value is already initialized, so a plain update throws; one declared
  // without a value accepts one update and refuses the next. With allowReassign the value may be
  // replaced any number of times.
  if (!allowReassign && variable.initialized) {
    throwResources(ErrorMessageT::modifyConst);
  }
  storeUnlessFrozen(variable, Value(value), subType);
}

void Resources::updateCvar(const std::string& name, double value, VarSubType subType) {
  storeUnlessFrozen(writableVariable(name, eCVAR), Value(value), subType);
}

namespace {

// The variable a read returns: initialized unless it is the target of a write, and of the wanted type.
const Resources::Variable& readableVariable(const Resources::Variable& variable, const std::string& name,
                                            EDirection direction, VarType type, ErrorMessageT mismatch,
                                            const char* expected) {
  if (!variable.initialized && direction != eIN) {
    throwResources(ErrorMessageT::uninitializedVariable, name);
  }
  if (variable.type != type) {
    // The two messages take their types in opposite order: cantReadAs names the actual type first,
    // cantWriteTo the expected one.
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
    // Every remaining type is checked as a cvar, so callers passing a variable's own type must
    // have dealt with eVAR before.
    default:
      readableVariable(variable, name, direction, eCVAR, ErrorMessageT::cantWriteTo, "CVAR");
      return {eCVAR, variable.subType, variable.value, AsmRegister()};
  }
}

// A missing variable and an uninitialized one give the same error. Strings are the one type
// refused; a const passes.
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
  // Binding happens at first use and then stays, so repeated reads of a variable name the same
  // register. Arguments declared by resetScope come here without a register and get theirs now.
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

// Reports an unknown or failed variable through the result, leaving `into` untouched, where the
// other readers throw or return nothing. An uninitialized variable still throws, unless it is the
// target of a write.
Resources::ReadOutcome Resources::readVariableInto(const std::string& name, EDirection direction,
                                                   EvalValues& into) {
  Variable* variable = getVariable(name);
  if (variable == nullptr) return ReadOutcome::unknown;
  // The target of a write (eIN) is read as usual: the write may give it its value.
  if (variable->failed && direction != eIN) return ReadOutcome::failed;
  switch (variable->type) {
    case eVAR:
      // With this scope's values frozen, the check is skipped and an unwritten var still yields
      // its register.
      if (direction != eIN && !valuesFrozen) checkVarVariable(variable, name);
      into.emplace_back(eVAR, eSUBNONE, Value(), AsmRegister(registerOf(*variable)));
      break;
    case eCONST:
    case eCVAR:
      // readAs with the variable's own type: only the initialisation is checked.
      if (!variable->initialized && direction != eIN) {
        throwResources(ErrorMessageT::uninitializedVariable, name);
      }
      into.emplace_back(variable->type, variable->subType, variable->value, AsmRegister());
      break;
    case eSTRING:
    case eWAVE:
      into.push_back(readAs(*variable, name, direction, variable->type));
      break;
    default:
      break;
  }
  return ReadOutcome::read;
}

// Like readVariableInto, but it does not look at the failed flag, and it returns an empty optional
// for an unknown name.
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

// The views point into the stored values, so they are valid until a variable or return value is
// overwritten or its scope goes. The static scope is not on the parent chain, and its texts are
// not collected.
void Resources::collectTexts(std::unordered_set<std::string_view>& into) const {
  for (const Resources* scope = this; scope != nullptr; scope = scope->parentView_) {
    if (scope->variables_) {
      for (const Variable& variable : *scope->variables_) {
        if (const std::string* text = variable.value.stringIf()) into.insert(*text);
      }
    }
    if (const std::string* text = scope->returnValue_.stringIf()) into.insert(*text);
  }
}

// Does not check that the name is a const; an unknown name throws.
bool Resources::constIsSet(const std::string& name) {
  return knownVariable(name).initialized;
}

// Shared by all scopes of the thread: the first call after a new GlobalResources gives 1, the next
// 2.
int32_t Resources::getRegisterNumber() {
  return GlobalResources::regNumber++;
}

int32_t Resources::getRegister(const std::string& name) {
  return registerOf(knownVariable(name));
}

// Applies `read` to the nearest scope, this one included, whose return type is set. A function
// without a result has eVOID, which also ends the search; eNOTYPE marks a scope that is no
// function's.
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

VarSubType Resources::getReturnSubType() const {
  return readFunctionScope([](const Resources& scope) { return scope.returnSubType_; });
}

int32_t Resources::getReturnReg() const {
  return readFunctionScope([](const Resources& scope) { return scope.returnReg_.number(); });
}

// Stores the value in each scope from this one out to the function's. The outer scope is written
// first, so outside a function the error comes before any scope has changed. A frozen scope stores
// nothing and does not pass the value on.
void Resources::setReturnValue(const Value& value, VarSubType subType) {
  if (valuesFrozen) {
    return;
  }
  if (returnType_ == eNOTYPE) {
    if (parentView_ == nullptr) {
      throwResources(ErrorMessageT::returnNotInFunction);
    }
    parentView_->setReturnValue(value, subType);
  }
  returnValue_ = value;
  returnSubType_ = subType;
}

// Takes the same way outwards as setReturnValue, but frozen scopes do not stop it.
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
  // Compares with this scope alone, so a function may be declared again in an inner scope, where
  // getFunction finds it first.
  if (functionExistsInScope(name, argString)) {
    throwResources(ErrorMessageT::alreadyDefined, name);
  }
  std::weak_ptr<Resources> self = weak_from_this();
  if (self.expired()) {
    throw std::bad_weak_ptr();
  }
  auto function = std::make_shared<Function>(name, argString, returnType, self);
  functions_.push_back(function);
  // The index holds plain pointers while functions_ owns the functions, so both must be changed
  // together.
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

// Within a scope the first match in declaration order wins. If the scope has the name but no
// matching overload, the search goes on outwards.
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

// An empty argument string asks for any overload of the name.
bool Resources::functionExists(const std::string& name, const std::string& argString) const {
  if (!argString.empty()) {
    return getFunction(name, argString) != nullptr;
  }
  return functionExists(name);
}

bool Resources::functionExists(const std::string& name) const {
  // Up the chain of scopes without recursion; most scopes (argument scopes of nested calls among them) hold
  // no function, so their empty index is not searched.
  for (const Resources* scope = this; scope != nullptr; scope = scope->parentView_) {
    if (!scope->functionIndex_.empty() && scope->functionIndex_.contains(name)) return true;
  }
  return false;
}

// Lists the overloads of the nearest scope first, each as its name followed by its argument
// string.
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

// Looks in this scope and not outwards, so it has to be asked of the scope that declares the
// program's functions.
bool Resources::hasMain() const {
  return functionIndex_.contains("main");
}

std::string Resources::newLabel(std::string_view prefix) {
  return labelName(prefix, newLabelNumber());
}

int32_t Resources::newLabelNumber() {
  return GlobalResources::labelIndex++;
}

std::string Resources::labelName(std::string_view prefix, int32_t number) {
  // Twelve characters hold any int32_t, the longest being "-2147483648" with eleven, so to_chars
  // cannot run out of room.
  char digits[12];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  std::string label;
  // The 5 is the length of "label", which replaces an empty prefix: number 7 gives "label7", and
  // with the prefix "loop" it gives "loop7".
  label.reserve(prefix.size() + 5 + static_cast<std::size_t>(end - digits));
  label.append(prefix.empty() ? std::string_view("label") : prefix);
  label.append(digits, end);
  return label;
}

void Resources::writeVariableLines(std::string& text) const {
  std::ostringstream lines;
  for (const Variable& variable : getVariables()) {
    const auto asText = [&variable] {
      return listedValue([&variable] { return variable.value.toString(); });
    };
    const auto asNumber = [&variable] {
      return listedValue([&variable] {
        // A stream of its own formats with the default six digits, so 0.1234567 is listed as
        // 0.123457. If the conversion throws, nothing of the number has reached the listing.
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
  // The brackets hold the scope's address and state, then " L" if its values are frozen.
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

// Prints the parent first, so the outermost scope comes out on top and this one last.
void Resources::print() const {
  if (auto parent = parent_.lock()) {
    parent->print();
  }
  std::cout << toString();
}

// Prints each child before its own children. The scopes of functions are not in children_, so
// their variables do not appear.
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

// The scope is built from name_, which therefore has to be declared before scope_ in the class. It
// is no sub-scope, so getName stops at it and the names below begin with the function's.
Resources::Function::Function(std::string name, std::string argString, VarType returnType,
                              std::weak_ptr<Resources> parent)
    : name_(std::move(name)),
      argString_(std::move(argString)),
      returnType_(returnType),
      scope_(std::allocate_shared<Resources>(ArenaAllocator<Resources>(), name_, std::move(parent))) {
  // Without the return type, reads and writes of the return value would pass this scope by and go
  // on outwards.
  scope_->setReturnType(returnType_);
}

Resources::Function::~Function() = default;

void Resources::Function::addArgument(const std::string& name, VarType type) {
  switch (type) {
    case eVAR:
      // A var argument is known at run time alone, so a function that takes one may return nothing
      // or a var, but no compile-time value.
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
  // Recorded after the scope has accepted the name, so a duplicate parameter throws and leaves the
  // list as it was. The copy has no value and no register, which makes it a clean pattern for
  // resetScope.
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
  // Any other kind of node, or an array without its name, gives an empty name.
  return {};
}

// A node that is no operation has no type; addArgument then refuses it as an invalid argument
// type.
VarType parameterType(const TarvAstNode& node) {
  const auto* operation = dynamic_cast<const TarvOperation*>(&node);
  return operation != nullptr ? operation->varType : eNOTYPE;
}

}  // namespace

// Accepts a parameter list or a single parameter. Null means no parameters, and null entries in a
// list are skipped.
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

// Reads the same two forms from an expression, where the name and type are stored directly.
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

// Each call clones the stored body, so the caller owns its tree and the function keeps its own.
// Without a body the result is null.
std::unique_ptr<TarvAstNode> Resources::Function::getBody() const {
  return body_ ? body_->clone() : nullptr;
}

bool Resources::Function::isSame(const std::string& name, const std::string& argString) const {
  return name == name_ && sameArgString(argString);
}

bool Resources::Function::sameArgString(const std::string& argString) const {
  // A declared argument string this short, such as "()", matches whatever the caller passes. The
  // test is on the declared string alone, so the comparison is not symmetric.
  if (argString_.size() < 3) {
    return true;
  }
  const auto normalised = [](std::string text) {
    // The order matters: "cvar,const" becomes "const,const" and then "var,var". The other way
    // round, a cvar would end as "const" and no longer match a var. So overloads cannot differ in
    // these three types alone.
    boost::algorithm::replace_all(text, "cvar", "const");
    boost::algorithm::replace_all(text, "const", "var");
    return text;
  };
  return normalised(argString_) == normalised(argString);
}

// Replaces the function's scope by a fresh one that has just the arguments and the return state.
// Local variables, sub-scopes and nested functions stay behind with the old scope, which is freed
// unless someone still holds it.
void Resources::Function::resetScope() {
  // Copied out first, because assigning scope_ may destroy the old scope.
  const VarType returnType = scope_->returnType_;
  const Value returnValue = scope_->returnValue_;
  const VarSubType returnSubType = scope_->returnSubType_;
  const int32_t returnReg = scope_->returnReg_.number();
  std::weak_ptr<Resources> parent = scope_->parent_;
  scope_ = std::allocate_shared<Resources>(ArenaAllocator<Resources>(), name_ + argString_, parent);
  // Goes through declare, not addVar, so a var argument draws no register until it is first used.
  for (const Variable& argument : arguments_) scope_->declare(argument.name, argument);
  scope_->returnType_ = returnType;
  scope_->returnValue_ = returnValue;
  scope_->returnSubType_ = returnSubType;
  scope_->returnReg_ = AsmRegister(returnReg);
}

}  // namespace oxmira
