#pragma once
// The typed syntax tree of a Tarv program: one object per construct, of a class that says what the
// construct is (a variable, a literal, a for loop, a `+`, ...), holding its parts as owned child nodes.
// `toTarvAst` builds it from the parser's tree; the compiler evaluates the root; the symbol table keeps
// clones of function bodies; `printTarvAst` lists it for debugging.
//
// Every node owns its children exclusively (absent children are empty entries); the views that
// `children()` and the accessors hand out live as long as the node. A tree is never changed after it is
// built, except that evaluation may give a declared variable its type.

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <new>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "vxAWG/vxAWGCompilerLib/common/compile_arena.h"
#include "vxAWG/vxAWGCompilerLib/common/fwd.h"
#include "vxAWG/vxAWGCompilerLib/syntax/value_category.h"
#include "vxAWG/vxAWGCompilerLib/syntax/var_type.h"

namespace oxmira {

class TarvAstNode {
 public:
  using Ptr = std::unique_ptr<TarvAstNode>;
  // Room for an operator's two operands in the node itself; more (a for loop's four parts, a list's
  // elements) come from the compile arena like the nodes.
  static constexpr std::size_t kChildrenInPlace = 2;

  // A node's owned children: the two in place, or a buffer of the arena (whose address then takes the
  // place of the first), with the count and the room in 32 bits each. 24 bytes where a general small
  // vector of two takes 40: a program's tree is mostly operators and leaves, and a process's first
  // compilation has every byte of its tree cleared by the system before use.
  class Children {
   public:
    // Empty, with the room in place; no entry is made until a child comes.
    Children() noexcept {}  // NOLINT(modernize-use-equals-default): no entry of the union is made
    Children(Children&& other) noexcept : size_(other.size_), capacity_(other.capacity_) {
      if (other.isInPlace()) {
        for (uint32_t i = 0; i < size_; ++i) new (inPlace_ + i) Ptr(other.inPlace_[i].release());
      } else {
        buffer_ = other.buffer_;
        other.capacity_ = kChildrenInPlace;
      }
      other.size_ = 0;
    }
    // The children moved out of [first, last).
    template <class Iterator>
    Children(Iterator first, Iterator last) : Children() {
      reserve(static_cast<std::size_t>(std::distance(first, last)));
      for (; first != last; ++first) appendToRoom(Ptr(*first).release());
    }
    Children(const Children&) = delete;
    Children& operator=(const Children&) = delete;
    Children& operator=(Children&&) = delete;
    // Deletes the children left (a node's own list has none left here: releaseSubtree took them) and the
    // buffer.
    [[gnu::always_inline]] ~Children() {
      if (size_ != 0) deleteAll();
      if (!isInPlace()) freeBuffer(buffer_, capacity_);
    }

    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return size_ == 0; }
    Ptr* begin() noexcept { return data(); }
    Ptr* end() noexcept { return data() + size_; }
    const Ptr* begin() const noexcept { return data(); }
    const Ptr* end() const noexcept { return data() + size_; }
    Ptr& operator[](std::size_t index) noexcept { return data()[index]; }
    const Ptr& operator[](std::size_t index) const noexcept { return data()[index]; }
    Ptr& back() noexcept { return data()[size_ - 1]; }
    // Removes the last entry, deleting what it holds.
    void pop_back() noexcept { data()[--size_].~Ptr(); }

    // Room for `count` children; throws std::bad_alloc as the arena does, the list unchanged then.
    void reserve(std::size_t count) {
      if (count <= capacity_) return;
      if (count > kMostChildren) throw std::bad_alloc();
      auto* grown = static_cast<Ptr*>(CompileArena::allocateTree(count * sizeof(Ptr)));
      Ptr* old = data();
      for (uint32_t i = 0; i < size_; ++i) {
        new (grown + i) Ptr(old[i].release());
        old[i].~Ptr();
      }
      if (!isInPlace()) freeBuffer(buffer_, capacity_);
      buffer_ = grown;
      capacity_ = static_cast<uint32_t>(count);
    }
    // Takes `child` (null for an absent entry) over after the last, the room doubled when full; throws
    // std::bad_alloc without taking it when no room comes.
    void push_back(Ptr&& child) {
      if (size_ == capacity_) reserve(2 * std::size_t{capacity_});
      appendToRoom(child.release());
    }
    // Takes `child` over after the last, in room there is.
    void appendToRoom(TarvAstNode* child) noexcept { new (data() + size_++) Ptr(child); }
    // Removes the absent entries, keeping the order of the others.
    void dropAbsent() noexcept {
      Ptr* entries = data();
      uint32_t kept = 0;
      for (uint32_t i = 0; i < size_; ++i) {
        if (entries[i]) entries[kept++].reset(entries[i].release());
      }
      while (size_ > kept) pop_back();
    }

   private:
    static constexpr std::size_t kMostChildren = UINT32_MAX;

    bool isInPlace() const noexcept { return capacity_ == kChildrenInPlace; }
    Ptr* data() noexcept { return isInPlace() ? inPlace_ : buffer_; }
    const Ptr* data() const noexcept { return isInPlace() ? inPlace_ : buffer_; }
    [[gnu::noinline]] void deleteAll() noexcept {
      while (size_ > 0) pop_back();
    }
    [[gnu::noinline]] static void freeBuffer(Ptr* buffer, uint32_t capacity) noexcept {
      CompileArena::deallocate(buffer, capacity * sizeof(Ptr));
    }

    // The entries [0, size_) are made: in place while the room is kChildrenInPlace, else in the buffer.
    union {
      Ptr inPlace_[kChildrenInPlace];
      Ptr* buffer_;
    };
    uint32_t size_ = 0;
    uint32_t capacity_ = kChildrenInPlace;
  };
  template <std::size_t N>
  using FixedChildren = std::array<TarvAstNode*, N>;

 private:
  // The child fields in field order; the elements of a list. Ahead of the fields of four bytes, which then
  // end the node next to a derived class's first one: an operator takes 48 bytes, not 64.
  Children nodes_;

 public:
  TarvAstNode(EValueCategory valueCategory, int line, EDirection direction)
      : nodes_(), valueCategory(valueCategory), line(line), direction(direction) {}
  TarvAstNode& operator=(const TarvAstNode&) = delete;
  // Nodes come from the compile arena within a compilation, from blocks of the tree's own: the program's
  // statements go once evaluated, and each block of them then goes back for the evaluation's records.
  // Inlined into every `new` of a node: the call would cost about as much as taking the bytes.
  [[gnu::always_inline]] static void* operator new(std::size_t bytes) { return CompileArena::allocateTree(bytes); }
  [[gnu::always_inline]] static void operator delete(void* node, std::size_t bytes) noexcept {
    CompileArena::deallocate(node, bytes);
  }

  // The node's compile-time values, instructions and play/load nodes. The abstract classes have nothing
  // to evaluate and answer null.
  virtual std::shared_ptr<EvalResults> evaluate(const std::shared_ptr<Resources>& scope,
                                                FrontendLoweringContext& context,
                                                FrontendLoweringState& state) const;
  // Names of the elements of a list (the arguments of a call); one empty name for a node that is no
  // list and no variable.
  virtual std::vector<std::string> getListElements() const;
  // The child fields in field order, absent ones as null.
  virtual std::vector<TarvAstNode*> children() const;
  // Writes the node's label to standard output, without a line break.
  virtual void print() const = 0;
  // A deep copy of the node and its subtree.
  virtual Ptr clone() const = 0;
  // Releases the subtree without recursion, so that a deep tree ends on any stack; a node without
  // children goes without a walk (inlined into every class's destructor, so that a leaf's makes no call for
  // it: out of line the call went through the shared object's table of calls, every node twice).
  [[gnu::always_inline]] virtual ~TarvAstNode() {
    if (!nodes_.empty()) releaseSubtree();
  }

  EValueCategory valueCategory;
  int line;
  EDirection direction;

 protected:
  // The children are taken by reference so that they move once, into the node, however deep the class.
  TarvAstNode(EValueCategory valueCategory, int line, EDirection direction, Children&& children)
      : nodes_(std::move(children)), valueCategory(valueCategory), line(line), direction(direction) {}
  // A fixed number of children (makeChildren), which the node owns from here: put straight into its own
  // list, or deleted should the list's room fail to come.
  template <std::size_t N>
  TarvAstNode(EValueCategory valueCategory, int line, EDirection direction, const FixedChildren<N>& children)
      : nodes_(), valueCategory(valueCategory), line(line), direction(direction) {
    if constexpr (N > kChildrenInPlace) {
      try {
        nodes_.reserve(N);
      } catch (...) {
        for (TarvAstNode* child : children) delete child;
        throw;
      }
    }
    for (TarvAstNode* child : children) nodes_.appendToRoom(child);
  }
  // Copies the common fields and clones every child; absent children stay absent.
  TarvAstNode(const TarvAstNode& other);

  TarvAstNode* child(std::size_t index) const {
    return index < nodes_.size() ? nodes_[index].get() : nullptr;
  }
  std::size_t childCount() const noexcept { return nodes_.size(); }
  // Drops the child at `index` unless it is a `T`.
  template <class T>
  void keepOnly(std::size_t index) {
    if (index < nodes_.size() && dynamic_cast<T*>(nodes_[index].get()) == nullptr) nodes_[index].reset();
  }
  // Removes the absent entries (list copies hold none).
  void dropAbsentChildren();
  // Adds `node` (absent for null) after the last child.
  void appendChild(Ptr node) { nodes_.push_back(std::move(node)); }
  // Room for one child more: a full list grows to twice its size (at least kChildrenGrown), where one the
  // parser builds a child at a time (a program's statements, by the thousand) would grow by half and move
  // its children every few children. Throws std::bad_alloc as the list's buffer does.
  void makeRoomForChild() {
    if (!hasRoomForChild()) growChildren();
  }
  bool hasRoomForChild() const noexcept { return nodes_.size() < nodes_.capacity(); }
  // Takes `node` (absent for null) over after the last child, in the room makeRoomForChild made.
  void appendToRoom(TarvAstNode* node) noexcept { nodes_.appendToRoom(node); }
  static constexpr std::size_t kChildrenGrown = 8;
  void growChildren();
  // Deletes the child at `index` and its subtree, leaving the entry absent.
  void releaseChild(std::size_t index) noexcept {
    if (index < nodes_.size()) nodes_[index].reset();
  }
  // Deletes every node below this one, leaving its list of children empty.
  void releaseSubtree() noexcept;
  static void writeLabel(const char* label);

  // The children released from their owners for a node's constructor, which takes them over: plain
  // pointers pass down the classes' constructors without a list of owners to move from and destroy.
  template <class... C>
  static FixedChildren<sizeof...(C)> makeChildren(C&&... children) noexcept {
    return {Ptr(std::forward<C>(children)).release()...};
  }
};

// Base of every concrete node: adds the type the construct declares or carries.
class TarvOperation : public TarvAstNode {
 public:
  TarvOperation(EValueCategory valueCategory, int line, EDirection direction, VarType varType)
      : TarvAstNode(valueCategory, line, direction), varType(varType) {}

  void print() const override;
  Ptr clone() const override;
  // The name of `varType`.
  virtual std::vector<std::string> getVarTypes() const;

  VarType varType;

 protected:
  TarvOperation(EValueCategory valueCategory, int line, EDirection direction, VarType varType,
                Children&& children)
      : TarvAstNode(valueCategory, line, direction, std::move(children)), varType(varType) {}
  template <std::size_t N>
  TarvOperation(EValueCategory valueCategory, int line, EDirection direction, VarType varType,
                const FixedChildren<N>& children)
      : TarvAstNode(valueCategory, line, direction, children), varType(varType) {}
  TarvOperation(const TarvOperation&) = default;
};

// Base of the statements and the unary operators.
class TarvCommand : public TarvOperation {
 public:
  using TarvOperation::TarvOperation;
  void print() const override;
  Ptr clone() const override;

 protected:
  TarvCommand(const TarvCommand&) = default;
};

// Base of the binary operators: a left and a right operand, either may be absent.
class TarvOperator : public TarvOperation {
 public:
  TarvOperator(EValueCategory valueCategory, int line, EDirection direction, VarType varType, Ptr lhs,
               Ptr rhs)
      : TarvOperation(valueCategory, line, direction, varType, makeChildren(std::move(lhs), std::move(rhs))) {
  }

  using TarvOperation::evaluate;
  // Evaluates the left operand, then the right one, and hands both results to the operator's own rules;
  // a declaration with an initialiser first gives the declared type to its variable.
  std::shared_ptr<EvalResults> evaluate(const std::shared_ptr<Resources>& scope, FrontendLoweringContext& context,
                                        FrontendLoweringState& state) const override;
  // The operator applied to its evaluated operands; each operator class has its own rules.
  virtual std::shared_ptr<EvalResults> evaluate(const std::shared_ptr<Resources>& scope,
                                                FrontendLoweringContext& context,
                                                FrontendLoweringState& state, EvalResults& left,
                                                EvalResults& right) const;
  // [lhs, rhs], also when both are absent.
  std::vector<TarvAstNode*> children() const override;
  void print() const override;
  Ptr clone() const override;

  TarvAstNode* lhs() const { return child(0); }
  TarvAstNode* rhs() const { return child(1); }

 protected:
  TarvOperator(EValueCategory valueCategory, int line, EDirection direction, VarType varType,
               Children&& children)
      : TarvOperation(valueCategory, line, direction, varType, std::move(children)) {}
  template <std::size_t N>
  TarvOperator(EValueCategory valueCategory, int line, EDirection direction, VarType varType,
               const FixedChildren<N>& children)
      : TarvOperation(valueCategory, line, direction, varType, children) {}
  TarvOperator(const TarvOperator&) = default;
};

namespace detail {

// The names of every present element, in order.
std::vector<std::string> listElementNames(const std::vector<TarvAstNode*>& elements);

// A concrete class: its label and its copy.
template <class Derived, class Base>
class TarvNodeKind : public Base {
 public:
  void print() const override { TarvAstNode::writeLabel(Derived::kLabel); }
  TarvAstNode::Ptr clone() const override {
    return std::make_unique<Derived>(static_cast<const Derived&>(*this));
  }

 protected:
  using Base::Base;
  TarvNodeKind(const TarvNodeKind&) = default;
};

// A concrete class with `N` child fields, taken by the constructor in field order.
template <class Derived, class Base, std::size_t N>
class TarvFixedNode : public TarvNodeKind<Derived, Base> {
 public:
  template <class... C>
  requires(sizeof...(C) == N && (std::is_convertible_v<C, TarvAstNode::Ptr> && ...))
      TarvFixedNode(EValueCategory valueCategory, int line, EDirection direction, VarType varType,
                    C&&... children)
      : TarvNodeKind<Derived, Base>(
            valueCategory, line, direction, varType,
            TarvAstNode::makeChildren(TarvAstNode::Ptr(std::forward<C>(children))...)) {}

 protected:
  TarvFixedNode(const TarvFixedNode&) = default;
};

// A list: a sequence of elements. A copy leaves out the absent elements.
template <class Derived>
class TarvListNode : public TarvNodeKind<Derived, TarvOperation> {
 public:
  TarvListNode(EValueCategory valueCategory, int line, EDirection direction, VarType varType,
               TarvAstNode::Children&& elements)
      : TarvNodeKind<Derived, TarvOperation>(valueCategory, line, direction, varType, std::move(elements)) {}
  // The names of every element in order.
  std::vector<std::string> getListElements() const override { return listElementNames(this->children()); }
  // The number of elements, absent ones included, and the element at `index` (null when absent): a walk
  // over a long list (a program's statements) without a copy of it.
  std::size_t elementCount() const noexcept { return this->childCount(); }
  TarvAstNode* element(std::size_t index) const noexcept { return this->child(index); }
  // Adds an element at the end, for the parser that builds a list as it reads it.
  void append(TarvAstNode::Ptr element) { this->appendChild(std::move(element)); }
  // The same in two steps, for a parser holding the element itself: room for it (which may throw), then the
  // element taken over (which does not).
  void makeRoomForElement() { this->makeRoomForChild(); }
  bool hasRoomForElement() const noexcept { return this->hasRoomForChild(); }
  void appendToRoom(TarvAstNode* element) noexcept { TarvAstNode::appendToRoom(element); }

 protected:
  TarvListNode(const TarvListNode& other) : TarvNodeKind<Derived, TarvOperation>(other) {
    this->dropAbsentChildren();
  }
};

template <class Derived>
using TarvBinaryOperator = TarvFixedNode<Derived, TarvOperator, 2>;

}  // namespace detail

class TarvVariable final : public detail::TarvNodeKind<TarvVariable, TarvOperation> {
 public:
  static constexpr const char* kLabel = "Variable";
  // The name moves once, from the caller's text into the node.
  TarvVariable(EValueCategory valueCategory, int line, EDirection direction, VarType varType,
               std::string&& name)
      : TarvNodeKind(valueCategory, line, direction, varType), name(std::move(name)) {}
  TarvVariable(EValueCategory valueCategory, int line, EDirection direction, VarType varType,
               const std::string& name)
      : TarvNodeKind(valueCategory, line, direction, varType), name(name) {}
  // The name made in place from the text the parser read (or a literal's).
  TarvVariable(EValueCategory valueCategory, int line, EDirection direction, VarType varType,
               std::string_view name)
      : TarvNodeKind(valueCategory, line, direction, varType), name(name) {}
  TarvVariable(EValueCategory valueCategory, int line, EDirection direction, VarType varType, const char* name)
      : TarvNodeKind(valueCategory, line, direction, varType), name(name) {}
  // "Variable: <name>", " (<type>)" unless the type is notype, then " [<direction>]".
  void print() const override;
  std::vector<std::string> getListElements() const override { return {name}; }
  std::shared_ptr<EvalResults> evaluate(const std::shared_ptr<Resources>& scope, FrontendLoweringContext& context,
                                        FrontendLoweringState& state) const override;

  std::string name;
};

class TarvValue final : public detail::TarvNodeKind<TarvValue, TarvOperation> {
 public:
  static constexpr const char* kLabel = "Value";
  TarvValue(EValueCategory valueCategory, int line, EDirection direction, VarType varType, std::string&& text)
      : TarvNodeKind(valueCategory, line, direction, varType), value(std::move(text)) {}
  TarvValue(EValueCategory valueCategory, int line, EDirection direction, VarType varType,
            const std::string& text)
      : TarvNodeKind(valueCategory, line, direction, varType), value(text) {}
  TarvValue(EValueCategory valueCategory, int line, EDirection direction, VarType varType, std::string_view text)
      : TarvNodeKind(valueCategory, line, direction, varType), value(std::in_place_type<std::string>, text) {}
  TarvValue(EValueCategory valueCategory, int line, EDirection direction, VarType varType, const char* text)
      : TarvNodeKind(valueCategory, line, direction, varType), value(std::in_place_type<std::string>, text) {}
  TarvValue(EValueCategory valueCategory, int line, EDirection direction, VarType varType, double number)
      : TarvNodeKind(valueCategory, line, direction, varType), value(number) {}
  // "Value = " and the text, or the number in fixed notation with six decimals.
  void print() const override;
  std::shared_ptr<EvalResults> evaluate(const std::shared_ptr<Resources>& scope, FrontendLoweringContext& context,
                                        FrontendLoweringState& state) const override;

  // The text of a string or character literal as written, quotes included, or the number.
  std::variant<std::string, double> value;

 private:
  // The number's text as evaluation gives it, made at the first evaluation (an unrolled loop evaluates a
  // literal once an iteration), with the number it was made for. In place, not a string of its own: a
  // literal takes 112 bytes instead of 144 (the formatted text of any number fits; a longer one would not be
  // kept). kNoNumberText: none made.
  static constexpr std::size_t kNumberTextRoom = 15;
  static constexpr uint8_t kNoNumberText = 0xFF;
  mutable double numberTextOf_ = 0;
  mutable char numberText_[kNumberTextRoom] = {};
  mutable uint8_t numberTextSize_ = kNoNumberText;
};

class TarvVariableType final : public detail::TarvFixedNode<TarvVariableType, TarvOperation, 0> {
 public:
  static constexpr const char* kLabel = "VariableType";
  using TarvFixedNode::TarvFixedNode;
  std::shared_ptr<EvalResults> evaluate(const std::shared_ptr<Resources>& scope, FrontendLoweringContext& context,
                                        FrontendLoweringState& state) const override;
};

class TarvLabel final : public detail::TarvFixedNode<TarvLabel, TarvOperation, 0> {
 public:
  static constexpr const char* kLabel = "Label";
  using TarvFixedNode::TarvFixedNode;
  std::shared_ptr<EvalResults> evaluate(const std::shared_ptr<Resources>& scope, FrontendLoweringContext& context,
                                        FrontendLoweringState& state) const override;
};

class TarvFunctionCall final : public detail::TarvNodeKind<TarvFunctionCall, TarvOperation> {
 public:
  static constexpr const char* kLabel = "FunctionCall";
  TarvFunctionCall(EValueCategory valueCategory, int line, EDirection direction, VarType varType,
                   std::unique_ptr<TarvVariable> funName, Ptr arguments)
      : TarvNodeKind(valueCategory, line, direction, varType,
                     makeChildren(Ptr(std::move(funName)), std::move(arguments))) {}
  TarvFunctionCall(const TarvFunctionCall& other) : TarvNodeKind(other) { keepOnly<TarvVariable>(0); }
  // A user function's body inlined, or the built-in library's answer.
  std::shared_ptr<EvalResults> evaluate(const std::shared_ptr<Resources>& scope, FrontendLoweringContext& context,
                                        FrontendLoweringState& state) const override;

  TarvVariable* funName() const { return static_cast<TarvVariable*>(child(0)); }
  // A single argument, a TarvArgList, or null for a call without arguments.
  TarvAstNode* arguments() const { return child(1); }
};

class TarvFunction final : public detail::TarvNodeKind<TarvFunction, TarvOperation> {
 public:
  static constexpr const char* kLabel = "Function";
  TarvFunction(EValueCategory valueCategory, int line, EDirection direction, VarType varType,
               std::unique_ptr<TarvFunctionCall> call, Ptr params, Ptr body,
               std::unique_ptr<TarvVariableType> retType)
      : TarvNodeKind(
            valueCategory, line, direction, varType,
            makeChildren(Ptr(std::move(call)), std::move(params), std::move(body), Ptr(std::move(retType)))) {
  }
  TarvFunction(const TarvFunction& other) : TarvNodeKind(other) {
    keepOnly<TarvFunctionCall>(0);
    keepOnly<TarvVariableType>(3);
  }
  // Registers the function in the scope; main's body is the program's code, every other body is checked
  // once and stored for the calls to inline.
  std::shared_ptr<EvalResults> evaluate(const std::shared_ptr<Resources>& scope, FrontendLoweringContext& context,
                                        FrontendLoweringState& state) const override;

  // The function's name, as a call without arguments.
  TarvFunctionCall* call() const { return static_cast<TarvFunctionCall*>(child(0)); }
  // A single parameter, a TarvParamList, or null.
  TarvAstNode* params() const { return child(1); }
  TarvAstNode* body() const { return child(2); }
  TarvVariableType* retType() const { return static_cast<TarvVariableType*>(child(3)); }
};

class TarvArray final : public detail::TarvNodeKind<TarvArray, TarvOperation> {
 public:
  static constexpr const char* kLabel = "Array";
  TarvArray(EValueCategory valueCategory, int line, EDirection direction, VarType varType,
            std::unique_ptr<TarvVariable> array, Ptr index)
      : TarvNodeKind(valueCategory, line, direction, varType,
                     makeChildren(Ptr(std::move(array)), std::move(index))) {}
  TarvArray(const TarvArray& other) : TarvNodeKind(other) { keepOnly<TarvVariable>(0); }

  TarvVariable* array() const { return static_cast<TarvVariable*>(child(0)); }
  TarvAstNode* index() const { return child(1); }
  std::shared_ptr<EvalResults> evaluate(const std::shared_ptr<Resources>& scope, FrontendLoweringContext& context,
                                        FrontendLoweringState& state) const override;
};

class TarvArgList final : public detail::TarvListNode<TarvArgList> {
 public:
  static constexpr const char* kLabel = "ArgList";
  using TarvListNode::TarvListNode;
  std::shared_ptr<EvalResults> evaluate(const std::shared_ptr<Resources>& scope, FrontendLoweringContext& context,
                                        FrontendLoweringState& state) const override;
  std::vector<TarvAstNode*> params() const { return children(); }
};

class TarvDeclList final : public detail::TarvListNode<TarvDeclList> {
 public:
  static constexpr const char* kLabel = "DeclList";
  using TarvListNode::TarvListNode;
  std::shared_ptr<EvalResults> evaluate(const std::shared_ptr<Resources>& scope, FrontendLoweringContext& context,
                                        FrontendLoweringState& state) const override;
  std::vector<TarvAstNode*> decls() const { return children(); }
};

class TarvParamList final : public detail::TarvListNode<TarvParamList> {
 public:
  static constexpr const char* kLabel = "ParamList";
  using TarvListNode::TarvListNode;
  std::shared_ptr<EvalResults> evaluate(const std::shared_ptr<Resources>& scope, FrontendLoweringContext& context,
                                        FrontendLoweringState& state) const override;
  std::vector<TarvAstNode*> params() const { return children(); }
  // The types of every parameter in order.
  std::vector<std::string> getVarTypes() const override;
};

class TarvStmtList final : public detail::TarvListNode<TarvStmtList> {
 public:
  static constexpr const char* kLabel = "StmtList";
  using TarvListNode::TarvListNode;
  // From the lasting blocks rather than the tree's: the program's own list, made with its first
  // statements, lives to the end of the evaluation that frees its statements, and would hold their block
  // to the end.
  [[gnu::always_inline]] static void* operator new(std::size_t bytes) { return CompileArena::allocate(bytes); }
  [[gnu::always_inline]] static void operator delete(void* node, std::size_t bytes) noexcept {
    CompileArena::deallocate(node, bytes);
  }
  std::shared_ptr<EvalResults> evaluate(const std::shared_ptr<Resources>& scope, FrontendLoweringContext& context,
                                        FrontendLoweringState& state) const override;
  std::vector<TarvAstNode*> stmts() const { return children(); }
  // Deletes the statement at `index` (an evaluation that needs it no more), leaving its entry absent.
  void releaseStatement(std::size_t index) noexcept { releaseChild(index); }
};

class TarvIfCondition final : public detail::TarvFixedNode<TarvIfCondition, TarvCommand, 2> {
 public:
  static constexpr const char* kLabel = "IfCondition";
  using TarvFixedNode::TarvFixedNode;
  std::shared_ptr<EvalResults> evaluate(const std::shared_ptr<Resources>& scope, FrontendLoweringContext& context,
                                        FrontendLoweringState& state) const override;
  TarvAstNode* cond() const { return child(0); }
  TarvAstNode* ifBody() const { return child(1); }
};

class TarvIfElse final : public detail::TarvFixedNode<TarvIfElse, TarvCommand, 3> {
 public:
  static constexpr const char* kLabel = "IfElse";
  using TarvFixedNode::TarvFixedNode;
  std::shared_ptr<EvalResults> evaluate(const std::shared_ptr<Resources>& scope, FrontendLoweringContext& context,
                                        FrontendLoweringState& state) const override;
  TarvAstNode* cond() const { return child(0); }
  TarvAstNode* ifBody() const { return child(1); }
  TarvAstNode* elseBody() const { return child(2); }
};

class TarvCaseEntry final : public detail::TarvFixedNode<TarvCaseEntry, TarvCommand, 2> {
 public:
  static constexpr const char* kLabel = "CaseEntry";
  using TarvFixedNode::TarvFixedNode;
  std::shared_ptr<EvalResults> evaluate(const std::shared_ptr<Resources>& scope, FrontendLoweringContext& context,
                                        FrontendLoweringState& state) const override;
  // The label as written, any expression (a literal, a negated one, a named constant); null for default.
  TarvAstNode* labelExpression() const { return child(0); }
  // The case value as a literal; null for default and for a label that is no literal.
  TarvValue* label() const { return dynamic_cast<TarvValue*>(child(0)); }
  bool hasLabel() const { return child(0) != nullptr; }
  bool validLabel() const { return label() != nullptr; }
  TarvAstNode* body() const { return child(1); }
};

class TarvSwitchCase final : public detail::TarvFixedNode<TarvSwitchCase, TarvCommand, 2> {
 public:
  static constexpr const char* kLabel = "SwitchCase";
  using TarvFixedNode::TarvFixedNode;
  std::shared_ptr<EvalResults> evaluate(const std::shared_ptr<Resources>& scope, FrontendLoweringContext& context,
                                        FrontendLoweringState& state) const override;
  // One evaluated entry per case and default of the body, in source order; the code of the statements
  // that follow an entry joins that entry.
  std::vector<std::shared_ptr<EvalResults>> evalCases(const std::shared_ptr<Resources>& scope,
                                                     const EvalResults& selector, FrontendLoweringContext& context,
                                                     FrontendLoweringState& state) const;
  TarvAstNode* cond() const { return child(0); }
  // The body as a list of case entries; null when it is absent or no statement list.
  TarvStmtList* cases() const { return dynamic_cast<TarvStmtList*>(child(1)); }
  // The body as a single case entry; null when it is absent or no case entry.
  TarvCaseEntry* singleCase() const { return dynamic_cast<TarvCaseEntry*>(child(1)); }
  bool isSingleCase() const { return singleCase() != nullptr; }
  bool hasCases() const { return child(1) != nullptr; }
};

class TarvForLoop final : public detail::TarvFixedNode<TarvForLoop, TarvCommand, 4> {
 public:
  static constexpr const char* kLabel = "ForLoop";
  using TarvFixedNode::TarvFixedNode;
  std::shared_ptr<EvalResults> evaluate(const std::shared_ptr<Resources>& scope, FrontendLoweringContext& context,
                                        FrontendLoweringState& state) const override;
  TarvAstNode* init() const { return child(0); }
  TarvAstNode* cond() const { return child(1); }
  TarvAstNode* incr() const { return child(2); }
  TarvAstNode* body() const { return child(3); }
};

class TarvWhileLoop final : public detail::TarvFixedNode<TarvWhileLoop, TarvCommand, 2> {
 public:
  static constexpr const char* kLabel = "WhileLoop";
  using TarvFixedNode::TarvFixedNode;
  std::shared_ptr<EvalResults> evaluate(const std::shared_ptr<Resources>& scope, FrontendLoweringContext& context,
                                        FrontendLoweringState& state) const override;
  TarvAstNode* cond() const { return child(0); }
  TarvAstNode* body() const { return child(1); }
};

// The condition comes first, although it follows the body in the source.
class TarvDoWhile final : public detail::TarvFixedNode<TarvDoWhile, TarvCommand, 2> {
 public:
  static constexpr const char* kLabel = "DoWhile";
  using TarvFixedNode::TarvFixedNode;
  std::shared_ptr<EvalResults> evaluate(const std::shared_ptr<Resources>& scope, FrontendLoweringContext& context,
                                        FrontendLoweringState& state) const override;
  TarvAstNode* cond() const { return child(0); }
  TarvAstNode* body() const { return child(1); }
};

class TarvRepeat final : public detail::TarvFixedNode<TarvRepeat, TarvCommand, 2> {
 public:
  static constexpr const char* kLabel = "Repeat";
  using TarvFixedNode::TarvFixedNode;
  std::shared_ptr<EvalResults> evaluate(const std::shared_ptr<Resources>& scope, FrontendLoweringContext& context,
                                        FrontendLoweringState& state) const override;
  // The repeat count.
  TarvAstNode* cond() const { return child(0); }
  TarvAstNode* body() const { return child(1); }
};

// c ? a : b
class TarvCondExpr final : public detail::TarvFixedNode<TarvCondExpr, TarvCommand, 3> {
 public:
  static constexpr const char* kLabel = "CondExpr";
  using TarvFixedNode::TarvFixedNode;
  std::shared_ptr<EvalResults> evaluate(const std::shared_ptr<Resources>& scope, FrontendLoweringContext& context,
                                        FrontendLoweringState& state) const override;
  TarvAstNode* cond() const { return child(0); }
  TarvAstNode* ifBody() const { return child(1); }
  TarvAstNode* elseBody() const { return child(2); }
};

class TarvContinueStatement final : public detail::TarvFixedNode<TarvContinueStatement, TarvCommand, 0> {
 public:
  static constexpr const char* kLabel = "ContinueStatement";
  using TarvFixedNode::TarvFixedNode;
  std::shared_ptr<EvalResults> evaluate(const std::shared_ptr<Resources>& scope, FrontendLoweringContext& context,
                                        FrontendLoweringState& state) const override;
};

class TarvBreakStatement final : public detail::TarvFixedNode<TarvBreakStatement, TarvCommand, 0> {
 public:
  static constexpr const char* kLabel = "BreakStatement";
  using TarvFixedNode::TarvFixedNode;
  std::shared_ptr<EvalResults> evaluate(const std::shared_ptr<Resources>& scope, FrontendLoweringContext& context,
                                        FrontendLoweringState& state) const override;
};

// The empty statement.
class TarvNoCmd final : public detail::TarvFixedNode<TarvNoCmd, TarvCommand, 0> {
 public:
  static constexpr const char* kLabel = "NoCmd";
  using TarvFixedNode::TarvFixedNode;
  std::shared_ptr<EvalResults> evaluate(const std::shared_ptr<Resources>& scope, FrontendLoweringContext& context,
                                        FrontendLoweringState& state) const override;
};

namespace detail {
// A command with one operand, `expr`.
template <class Derived>
class TarvUnaryCommand : public TarvFixedNode<Derived, TarvCommand, 1> {
 public:
  using TarvFixedNode<Derived, TarvCommand, 1>::TarvFixedNode;
  TarvAstNode* expr() const { return this->child(0); }

 protected:
  TarvUnaryCommand(const TarvUnaryCommand&) = default;
};
}  // namespace detail

// `expr` is the returned value, absent for a bare return.
class TarvReturnStatement final : public detail::TarvUnaryCommand<TarvReturnStatement> {
 public:
  static constexpr const char* kLabel = "ReturnStatement";
  using TarvUnaryCommand::TarvUnaryCommand;
  std::shared_ptr<EvalResults> evaluate(const std::shared_ptr<Resources>& scope, FrontendLoweringContext& context,
                                        FrontendLoweringState& state) const override;
};

class TarvNeg final : public detail::TarvUnaryCommand<TarvNeg> {
 public:
  static constexpr const char* kLabel = "Neg";
  using TarvUnaryCommand::TarvUnaryCommand;
  std::shared_ptr<EvalResults> evaluate(const std::shared_ptr<Resources>& scope, FrontendLoweringContext& context,
                                        FrontendLoweringState& state) const override;
};

class TarvPos final : public detail::TarvUnaryCommand<TarvPos> {
 public:
  static constexpr const char* kLabel = "Pos";
  using TarvUnaryCommand::TarvUnaryCommand;
  std::shared_ptr<EvalResults> evaluate(const std::shared_ptr<Resources>& scope, FrontendLoweringContext& context,
                                        FrontendLoweringState& state) const override;
};

class TarvInv final : public detail::TarvUnaryCommand<TarvInv> {
 public:
  static constexpr const char* kLabel = "Inv";
  using TarvUnaryCommand::TarvUnaryCommand;
  std::shared_ptr<EvalResults> evaluate(const std::shared_ptr<Resources>& scope, FrontendLoweringContext& context,
                                        FrontendLoweringState& state) const override;
};

class TarvNotExpr final : public detail::TarvUnaryCommand<TarvNotExpr> {
 public:
  static constexpr const char* kLabel = "NotExpr";
  using TarvUnaryCommand::TarvUnaryCommand;
  std::shared_ptr<EvalResults> evaluate(const std::shared_ptr<Resources>& scope, FrontendLoweringContext& context,
                                        FrontendLoweringState& state) const override;
};

// The binary operators, each with its own rules for its evaluated operands. TarvInc and TarvDec carry one
// operand: the left for x++ and x--, the right for ++x and --x.
#define OXMIRA_TARV_EVALUATED_OPERATOR(Class, Label)                                                          \
  class Class final : public detail::TarvBinaryOperator<Class> {                                              \
   public:                                                                                                    \
    static constexpr const char* kLabel = Label;                                                              \
    using TarvFixedNode::TarvFixedNode;                                                                       \
    using TarvOperator::evaluate;                                                                             \
    std::shared_ptr<EvalResults> evaluate(const std::shared_ptr<Resources>& scope, FrontendLoweringContext& context, \
                                          FrontendLoweringState& state, EvalResults& left,              \
                                          EvalResults& right) const override;                           \
  };
OXMIRA_TARV_EVALUATED_OPERATOR(TarvPlus, "Plus")
OXMIRA_TARV_EVALUATED_OPERATOR(TarvMinus, "Minus")
OXMIRA_TARV_EVALUATED_OPERATOR(TarvMult, "Mult")
OXMIRA_TARV_EVALUATED_OPERATOR(TarvDiv, "Div")
OXMIRA_TARV_EVALUATED_OPERATOR(TarvMod, "Mod")
OXMIRA_TARV_EVALUATED_OPERATOR(TarvInc, "Inc")
OXMIRA_TARV_EVALUATED_OPERATOR(TarvDec, "Dec")
OXMIRA_TARV_EVALUATED_OPERATOR(TarvAndExpr, "AndExpr")
OXMIRA_TARV_EVALUATED_OPERATOR(TarvOrExpr, "OrExpr")
OXMIRA_TARV_EVALUATED_OPERATOR(TarvXorExpr, "XorExpr")
OXMIRA_TARV_EVALUATED_OPERATOR(TarvLogAnd, "LogAnd")
OXMIRA_TARV_EVALUATED_OPERATOR(TarvLogOr, "LogOr")
OXMIRA_TARV_EVALUATED_OPERATOR(TarvShiftR, "ShiftR")
OXMIRA_TARV_EVALUATED_OPERATOR(TarvShiftL, "ShiftL")
OXMIRA_TARV_EVALUATED_OPERATOR(TarvGreater, "Greater")
OXMIRA_TARV_EVALUATED_OPERATOR(TarvLower, "Lower")
OXMIRA_TARV_EVALUATED_OPERATOR(TarvLEqual, "LEqual")
OXMIRA_TARV_EVALUATED_OPERATOR(TarvGEqual, "GEqual")
OXMIRA_TARV_EVALUATED_OPERATOR(TarvEqual, "Equal")
OXMIRA_TARV_EVALUATED_OPERATOR(TarvNEqual, "NEqual")
OXMIRA_TARV_EVALUATED_OPERATOR(TarvAssign, "Assign")
#undef OXMIRA_TARV_EVALUATED_OPERATOR

// No operator: both operands absent.
class TarvNoOp final : public detail::TarvFixedNode<TarvNoOp, TarvOperator, 0> {
 public:
  static constexpr const char* kLabel = "NoOp";
  using TarvFixedNode::TarvFixedNode;
  using TarvOperator::evaluate;
  std::shared_ptr<EvalResults> evaluate(const std::shared_ptr<Resources>& scope, FrontendLoweringContext& context,
                                        FrontendLoweringState& state, EvalResults& left,
                                        EvalResults& right) const override;
};

// `node` as a `T` when it is exactly one, `T` being a final class; null otherwise. Cheaper than
// dynamic_cast, which compares type names all the way up the node's classes when the answer is no.
template <class T>
const T* exactly(const TarvAstNode* node) {
  static_assert(std::is_final_v<T>);
  return node != nullptr && typeid(*node) == typeid(T) ? static_cast<const T*>(node) : nullptr;
}

// The syntax tree of a parse tree; null for an empty tree. Nodes of unknown kinds and children of the
// wrong class for a typed field become absent. Each node converted is a step of `cancel` (when given),
// whose cancellation ends the conversion with its exception.
TarvAstNode::Ptr toTarvAst(const std::shared_ptr<Expression>& root, CancelPoll* cancel = nullptr);
// The same, taking the parse tree (`root` is null after): its nodes are freed while the conversion goes
// on, so that the syntax tree takes their memory (a node some other pointer holds stays whole).
TarvAstNode::Ptr toTarvAst(std::shared_ptr<Expression>&& root, CancelPoll* cancel = nullptr);
// Lists the tree on standard output, one node per line with its line number, indented by depth.
void printTarvAst(const TarvAstNode& root);

}  // namespace oxmira
