#pragma once
// The scoped symbol table of the Tarv compiler. One `Resources` object is one scope: the variables
// declared in it (var, const, cvar, string, wave), the user functions defined in it, the return state of a
// function scope, a weak link to the enclosing scope and a shared link to the static scope of predefined
// constants. Lookups walk outwards through the enclosing scopes and end in the static scope.
//
// Scopes live in shared pointers (they hand out pointers to themselves). Every error is a
// ResourcesException carrying the text of one compiler message; a failing operation changes nothing.
// Register and label numbers come from counters of the compiling thread, reset by each new program-level
// scope (GlobalResources), so compilations on separate threads number independently.
//
// Names are found through hash tables, and declaration order is kept for the listings, so a long program
// does not make its lookups slower; a lookup that walks outwards hashes its name once, and a scope without
// variables (most sub-scopes) is passed without a probe.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vxAWG/vxAWGCompilerLib/common/compile_arena.h"
#include "vxAWG/vxAWGCompilerLib/common/fwd.h"
#include "vxAWG/vxAWGCompilerLib/common/resources_exception.h"
#include "vxAWG/vxAWGCompilerLib/lowering/asm_register.h"
#include "vxAWG/vxAWGCompilerLib/lowering/eval_results.h"
#include "vxAWG/vxAWGCompilerLib/syntax/value_category.h"
#include "vxAWG/vxAWGCompilerLib/syntax/var_type.h"
#include "vxAWG/vxAWGUtils/value.h"

namespace oxmira {

class Resources : public std::enable_shared_from_this<Resources> {
 public:
  // Whether code of the scope runs under a run-time loop or branch; a second mark makes LoopedBranch.
  enum State : int { None = 0, Loop = 1, Branch = 2, LoopedBranch = 3 };

  struct Variable {
    VarType type = eNOTYPE;
    VarSubType subType = eSUBNONE;
    Value value;
    // Bound to a var; absent for every other type.
    AsmRegister reg;
    std::string name;
    // Declared with a value, written since, or a function parameter.
    bool initialized = false;
    // Set by every lookup that passes a scope whose values are frozen; writes then keep the value.
    bool frozen = false;
    // The write that was to give it its first value failed, and the failure was reported there: a read
    // gives no value and no error of its own (one error per mistake). A write that succeeds clears it.
    bool failed = false;
  };

  class Function;
  // Declaration order, with handles that stay valid as variables are added; from the compile arena.
  using Variables = std::deque<Variable, ArenaAllocator<Variable>>;

  // A scope named `name` inside `parent` (which may be empty); it shares the parent's static scope.
  Resources(std::string name, std::weak_ptr<Resources> parent);
  Resources(const Resources&) = delete;
  Resources& operator=(const Resources&) = delete;
  virtual ~Resources();

  // The variable visible under `name`, changed in place through the pointer; null when unknown.
  virtual Variable* getVariable(const std::string& name);

  // A new scope "<this name>:<name>" inside this one, kept alive by it.
  std::shared_ptr<Resources> createSubScope(std::string_view name);
  // Lets go of a sub-scope whose evaluation is over (one copy of an unrolled loop body), so that a long
  // unrolling keeps no scope per copy; the listings no longer show it.
  void releaseSubScope(const Resources& child);
  // Lets go of the sub-scopes made after the first `kept` ones: those of a statement whose evaluation is
  // over (its branches, loops and calls), so that a long program keeps no scope per statement.
  void releaseSubScopesAfter(std::size_t kept) {
    if (children_.size() > kept) releaseChildrenAfter(kept);
  }
  void updateParent(const std::shared_ptr<Resources>& parent) {
    parent_ = parent;
    parentView_ = parent.get();
  }
  // Marks code of the scope as running under a run-time loop (1) or branch (2).
  void setState(State newState) { state_ = state_ == None ? newState : LoopedBranch; }

  // A sub-scope's name follows its parent's and a ":" ("global:loop"); made when asked for, so that a scope
  // deep within nested statements costs its own name only.
  std::string getName() const;
  State getState() const noexcept { return state_; }
  std::shared_ptr<Resources> getParent() const { return parent_.lock(); }
  const std::vector<std::shared_ptr<Resources>>& getChildren() const noexcept { return children_; }
  // The variables declared in this scope, in declaration order.
  const Variables& getVariables() const noexcept;

  bool variableExists(const std::string& name) const;
  // Declared in this scope or predefined; the enclosing scopes do not count.
  bool variableExistsInScope(const std::string& name) const;
  // Unknown names: message 177.
  VarType getVariableType(const std::string& name);
  VarSubType getVariableSubType(const std::string& name);
  // Whether a scope between the declaring one and this one, both included, runs under a run-time loop or
  // branch: compile-time values cannot change there.
  bool variableDependsOnVar(const std::string& name) const;

  // Declarations; a name declared in this scope or predefined is refused with message 171.
  void addVar(const std::string& name, VarSubType subType);
  void addString(const std::string& name, const std::string& text);
  void addString(const std::string& name, VarSubType subType);
  void addWave(const std::string& name, const std::string& waveName);
  void addWave(const std::string& name, VarSubType subType);
  void addConst(const std::string& name, double value, VarSubType subType);
  void addConst(const std::string& name, VarSubType subType);
  void addCvar(const std::string& name, double value, VarSubType subType);
  void addCvar(const std::string& name, VarSubType subType);

  // Writes: unknown names 176, another type 175, a compile-time value under a run-time loop or branch
  // 230, an initialized const without `allowReassign` 32. A frozen variable keeps its value and is only
  // marked as initialized.
  void updateVar(const std::string& name);
  void updateString(const std::string& name, const std::string& text, VarSubType subType);
  void updateWave(const std::string& name, const std::string& waveName, VarSubType subType);
  void updateConst(const std::string& name, double value, VarSubType subType, bool allowReassign);
  void updateCvar(const std::string& name, double value, VarSubType subType);

  // Reads: unknown names, and uninitialized variables unless `direction` is eIN, 176; another type 174
  // (string, wave) or 175 (const, cvar).
  EvalResultValue readString(const std::string& name, EDirection direction);
  EvalResultValue readWave(const std::string& name, EDirection direction);
  EvalResultValue readConst(const std::string& name, EDirection direction);
  EvalResultValue readCvar(const std::string& name, EDirection direction);

  // Unknown or uninitialized: 176; a string: 174.
  void checkVar(const std::string& name);
  // A read of `name` as an expression reads it, with one lookup: null for an unknown name; otherwise what
  // the read of its type gives (readString, readWave, readConst, readCvar), and for a var its register
  // (getRegister) after checkVar's check unless `direction` is eIN or this scope's values are frozen.
  // A variable of any other type (none is declared) gives a value without a type.
  std::optional<EvalResultValue> readVariable(const std::string& name, EDirection direction);
  // The same read appended to `into` (nothing for a value without a type, or, unless it is the target of a
  // write (eIN), for a variable whose value failed, which is read without a check).
  enum class ReadOutcome { unknown, read, failed };
  ReadOutcome readVariableInto(const std::string& name, EDirection direction, EvalValues& into);
  bool constIsSet(const std::string& name);

  // The next register number of the calling thread (never 0).
  static int32_t getRegisterNumber();
  // The variable's register, bound to the next number first when it has none (or register 0).
  int32_t getRegister(const std::string& name);

  // Return state; the nearest function scope is the first, walking outwards, with a return type.
  // Without one: message 173.
  void setReturnType(VarType type) { returnType_ = type; }
  VarType getReturnType() const;
  // Stored in every scope from this one up to the function scope; a scope with frozen values stops it. The
  // sub-type goes with the value: one that derives from a parameter not bound yet (a definition's check pass)
  // stays such a value for the caller, as the parameter itself is.
  void setReturnValue(const Value& value, VarSubType subType = eSUBNONE);
  void setReturnValue(double number) { setReturnValue(Value(number)); }
  Value getReturnValue() const;
  VarSubType getReturnSubType() const;
  void setReturnReg(int32_t number);
  int32_t getReturnReg() const;

  // User functions. A function whose signature matches one of this scope is refused with message 171.
  std::shared_ptr<Function> addFunction(const std::string& name, const std::string& argString,
                                        VarType returnType);
  bool functionExistsInScope(const std::string& name, const std::string& argString) const;
  // The first matching function of this scope in definition order, else of the enclosing scopes.
  std::shared_ptr<Function> getFunction(const std::string& name, const std::string& argString) const;
  // With an empty signature: whether any function of that name is visible.
  bool functionExists(const std::string& name, const std::string& argString) const;
  // Whether any function of that name is visible.
  bool functionExists(const std::string& name) const;
  // "<name><signature>" of every function of that name, this scope's first.
  std::vector<std::string> getPossibleFunctions(const std::string& name) const;
  bool hasMain() const;

  // "<prefix><n>" ("label<n>" for an empty prefix) with the calling thread's label counter.
  static std::string newLabel(std::string_view prefix);
  // The counter's next number alone, for a label that may not be needed: labelName makes its text later,
  // as newLabel would have made it then.
  static int32_t newLabelNumber();
  static std::string labelName(std::string_view prefix, int32_t number);

  // Adds to `into` the texts this scope and the scopes around it hold (their variables' values and return
  // values), among them the names of the waveforms their wave variables refer to; the views last while the
  // variables keep their values.
  void collectTexts(std::unordered_set<std::string_view>& into) const;

  // Listings for debugging; the predefined constants are left out.
  std::string toString() const;
  // The enclosing scopes' listings, then this one's.
  void print() const;
  // Every sub-scope, depth first, each before its own sub-scopes.
  void printScopes() const;
  // This scope, then printScopes().
  void printAll() const;

  // Set while the body of a do-while or repeat loop or the cases of a switch are evaluated.
  bool valuesFrozen = false;
  // Set and read by the evaluation of a switch.
  bool caseMatched = false;

 protected:
  // Makes `scope` the static scope of predefined constants this scope and its sub-scopes look up last.
  void setStaticScope(std::shared_ptr<Resources> scope) {
    staticScope_ = std::move(scope);
    staticView_ = staticScope_.get();
  }

 private:
  friend class Function;

  // The variables of one scope by name: open addressing over the hashes of the names (nameHash), which a
  // lookup through several scopes computes once.
  class VariableIndex {
   public:
    Variable* find(std::string_view name, std::size_t hash) const noexcept {
      if (size_ == 0) return nullptr;
      for (std::size_t at = hash & mask_;; at = (at + 1) & mask_) {
        const Slot& slot = slots_[at];
        if (slot.variable == nullptr) return nullptr;
        if (slot.hash == hash && sameName(slot.variable->name, name)) return slot.variable;
      }
    }
    // `variable` (whose name is not in the index yet) under `hash`.
    void insert(Variable* variable, std::size_t hash);

   private:
    // Names are a few characters: compared here rather than through a call.
    static bool sameName(std::string_view a, std::string_view b) noexcept {
      if (a.size() != b.size()) return false;
      if (a.size() > 8) return a == b;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i]) return false;
      }
      return true;
    }

    struct Slot {
      std::size_t hash = 0;
      Variable* variable = nullptr;
    };
    // A power of two of slots, at most half of them used.
    std::vector<Slot, ArenaAllocator<Slot>> slots_;
    std::size_t mask_ = 0;
    std::size_t size_ = 0;
  };

  // A scope made by createSubScope: the parent's static scope without a share of it (a sub-scope lives
  // within its parent's lifetime).
  struct SubScopeKey {
    explicit SubScopeKey() = default;
  };

 public:
  Resources(SubScopeKey, std::string_view name, Resources& parent);

 private:
  // FNV-1a: names are a few characters, for which it is cheaper than the library's hash.
  static std::size_t nameHash(std::string_view name) noexcept {
    uint64_t hash = 14695981039346656037ull;
    for (const char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return static_cast<std::size_t>(hash ^ (hash >> 29));
  }

  Variable& declare(const std::string& name, Variable variable);
  void releaseChildrenAfter(std::size_t kept);
  // The hash of a name this scope may declare: message 171 for one it or the static scope declares.
  std::size_t newNameHash(const std::string& name) const;
  Variable& store(const std::string& name, std::size_t hash, Variable variable);
  // The variable for a write or a read: unknown names throw message 176.
  Variable& knownVariable(const std::string& name);
  // The variable a write of a compile-time value of `type` goes to, found with one walk outwards: unknown
  // names 176, another type 175, a scope under a run-time loop or branch on the way 230.
  Variable& writableVariable(const std::string& name, VarType type);
  // `read` applied to the nearest function scope; message 173 without one.
  template <class Read>
  auto readFunctionScope(Read read) const;
  void writeVariableLines(std::string& text) const;

  // The static scope of predefined constants; empty in the static scope itself, and in a sub-scope, which
  // looks it up through staticView_ only.
  std::shared_ptr<Resources> staticScope_;
  Resources* staticView_ = nullptr;
  // The scope's own name; a sub-scope's full name (getName) puts its parent's before it.
  std::string name_;
  bool subScope_ = false;
  std::weak_ptr<Resources> parent_;
  // The parent itself, for the lookups that walk outwards: a scope is used only while the scope it was
  // made in lives (the evaluation that uses it runs within the parent's), and locking each weak link on
  // every lookup cost two atomic updates a step.
  Resources* parentView_ = nullptr;
  State state_ = None;
  VarType returnType_ = eNOTYPE;
  Value returnValue_{int32_t{0}};
  VarSubType returnSubType_ = eSUBNONE;
  AsmRegister returnReg_{0};
  // In declaration order; a deque keeps the handles of getVariable valid as variables are added. Made with
  // the first variable: most scopes (a branch, a call's arguments) declare none, and an empty deque already
  // takes memory.
  std::optional<Variables> variables_;
  VariableIndex variableIndex_;
  std::vector<std::shared_ptr<Function>> functions_;
  std::unordered_map<std::string, std::vector<Function*>> functionIndex_;
  std::vector<std::shared_ptr<Resources>> children_;
};

// A user function: its signature, parameters, body and own scope. Every call starts from a fresh scope
// (resetScope) and evaluates its own clone of the body.
class Resources::Function : public std::enable_shared_from_this<Resources::Function> {
 public:
  Function(std::string name, std::string argString, VarType returnType, std::weak_ptr<Resources> parent);
  ~Function();

  // Declares a parameter in the function's scope: var only for a void or var function (else message
  // 170), string, const, wave and cvar always, any other type refused with message 70.
  void addArgument(const std::string& name, VarType type);
  // Every parameter of a parameter list, or the node as the only parameter.
  void addArguments(const TarvAstNode* node);
  void addArguments(const std::shared_ptr<Expression>& expression);
  // Keeps a clone of the body, replacing an earlier one.
  void addBody(const TarvAstNode& node);
  // A fresh clone of the body; null before addBody.
  std::unique_ptr<TarvAstNode> getBody() const;
  // The body itself, which evaluations leave as they found it; null before addBody.
  const TarvAstNode* body() const noexcept { return body_.get(); }

  bool isSame(const std::string& name, const std::string& argString) const;
  // Every call matches a function without parameters; otherwise var, const and cvar match each other
  // ("cvar" read as "const", then "const" as "var") and the texts must be equal.
  bool sameArgString(const std::string& argString) const;
  // Replaces the scope by a new one named name + signature, with the same parent and return state and
  // the parameters declared again; holders of the old scope keep it.
  void resetScope();

  const std::string& getName() const noexcept { return name_; }
  const std::string& getArgString() const noexcept { return argString_; }
  VarType getReturnType() const noexcept { return returnType_; }
  const std::vector<Variable>& getArguments() const noexcept { return arguments_; }
  const std::shared_ptr<Resources>& getScope() const noexcept { return scope_; }

 private:
  std::string name_;
  std::string argString_;
  VarType returnType_;
  std::vector<Variable> arguments_;
  std::shared_ptr<Resources> scope_;
  std::unique_ptr<TarvAstNode> body_;
};

}  // namespace oxmira
