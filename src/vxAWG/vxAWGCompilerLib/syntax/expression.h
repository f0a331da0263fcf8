#pragma once
// The parser's tree of a Tarv program. The grammar does not build typed nodes: on every reduction it calls
// one of the node-building operations below, which make `Expression` records told apart by an operation
// type and, for operators and statements, by an operator or command code. The compiler converts the
// accepted tree into the typed syntax tree (toTarvAst) and may print it for debugging.
//
// The operations take over the nodes they are given (plain pointers, as they live on the parser's stack),
// hold children through counted links and return a new node, stamped with the context's current line.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "vxAWG/vxAWGCompilerLib/common/compile_arena.h"
#include "vxAWG/vxAWGCompilerLib/syntax/value_category.h"
#include "vxAWG/vxAWGCompilerLib/syntax/var_type.h"

namespace oxmira {

class TarvParserContext;

enum EOperationType : int {
  eCOMMAND = 0,       // statement or unary command; `command` says which
  eFUNCTION = 1,      // function definition: header (a call holding the name), parameters, body, return type
  eFUNCTIONCALL = 2,  // call, or the header of a function declarator: callee, arguments
  eVARIABLE = 3,      // identifier in `name`
  eOPERATOR = 4,      // binary, assignment, increment or decrement operator: left, right
  eARRAY = 5,         // indexed access or array declarator: array, index
  eARGLIST = 6,
  eDECLLIST = 7,
  ePARAMLIST = 8,
  eSTMTLIST = 9,
  eLABEL = 10,         // no grammar action makes one
  eVARIABLETYPE = 11,  // type keyword, in `varType`
  eVALUE = 12,         // literal: a number in `value`, or a text in `name` when `varType` is string
};

enum EOperator : int {
  eOP_ADD = 0,
  eOP_SUB = 1,
  eOP_MUL = 2,
  eOP_DIV = 3,
  eOP_MOD = 4,
  eOP_SHR = 5,
  eOP_SHL = 6,
  eOP_GT = 7,
  eOP_LT = 8,
  eOP_LE = 9,
  eOP_GE = 10,
  eOP_EQ = 11,
  eOP_NE = 12,
  eOP_INC = 13,  // x++ holds the operand on the left, ++x on the right
  eOP_DEC = 14,
  eOP_BITAND = 15,
  eOP_BITOR = 16,
  eOP_BITXOR = 17,
  eOP_LOGAND = 18,
  eOP_LOGOR = 19,
  eOP_ASSIGN = 20,
  eOP_NONE = 21,
};

enum ECommandType : int {
  eIF = 0,        // condition, statement
  eIFELSE = 1,    // condition, then, else
  eSWITCH = 2,    // selector, body
  eCASE = 3,      // label value (empty for default), statements
  eFOR = 4,       // initialisation, condition, step, body
  eWHILE = 5,     // condition, body
  eDOWHILE = 6,   // body, condition
  eREPEAT = 7,    // count, body
  eCONDEXPR = 8,  // condition, value if true, value if false
  eCONTINUE = 9,
  eBREAK = 10,
  eRETURN = 11,  // nothing, or the returned expression
  eNEG = 12,
  ePOS = 13,
  eINV = 14,
  eNOT = 15,
  eNOCMD = 16,
};

// Deepest parse tree the grammar accepts; nesting beyond it ends the parse with "memory exhausted", so
// that every recursive walk over a tree stays within the compile thread's stack.
inline constexpr int32_t kMaxExpressionDepth = 10000;

struct Expression;

// A counted link to a parse-tree node. Trees share nodes (a shallow copy shares its children), and a node
// goes with its last link. The count lives in the node; it is atomic, as std::shared_ptr's is, so that a
// tree may be copied or released on any thread.
class ExpressionRef {
 public:
  ExpressionRef() noexcept = default;
  ExpressionRef(std::nullptr_t) noexcept {}  // NOLINT(google-explicit-constructor)
  // Takes over the reference that the node's maker holds (see newExpression).
  explicit ExpressionRef(Expression* node) noexcept : node_(node) {}
  ExpressionRef(const ExpressionRef& other) noexcept;
  ExpressionRef(ExpressionRef&& other) noexcept : node_(other.node_) { other.node_ = nullptr; }
  ExpressionRef& operator=(const ExpressionRef& other) noexcept;
  ExpressionRef& operator=(ExpressionRef&& other) noexcept;
  ~ExpressionRef();

  Expression* get() const noexcept { return node_; }
  Expression* operator->() const noexcept { return node_; }
  Expression& operator*() const noexcept { return *node_; }
  explicit operator bool() const noexcept { return node_ != nullptr; }
  bool operator==(std::nullptr_t) const noexcept { return node_ == nullptr; }
  // The references to the node, this one included; 0 for none.
  long use_count() const noexcept;
  void reset() noexcept;
  // Gives up the link without dropping its reference, which the caller then holds.
  Expression* release() noexcept {
    Expression* node = node_;
    node_ = nullptr;
    return node;
  }

 private:
  Expression* node_ = nullptr;
};

// A node's count of references. A new node starts with the one its maker holds; a copied node starts
// afresh, its count not copied.
class ExpressionReferences {
 public:
  ExpressionReferences() = default;
  ExpressionReferences(const ExpressionReferences&) noexcept {}
  ExpressionReferences& operator=(const ExpressionReferences&) noexcept { return *this; }

  void add() noexcept { count_.fetch_add(1, std::memory_order_relaxed); }
  // True when this was the last reference.
  bool drop() noexcept { return count_.fetch_sub(1, std::memory_order_acq_rel) == 1; }
  int32_t count() const noexcept { return count_.load(std::memory_order_acquire); }

 private:
  std::atomic<int32_t> count_{1};
};

struct Expression {
  explicit Expression(EOperationType type) : operationType(type) {}
  // A node holding `text` in `name` (a name, or a string literal's text), made with it in place.
  Expression(EOperationType type, std::string_view text) : operationType(type), name(text) {}
  // Shallow: the copy shares the children.
  Expression(const Expression&) = default;
  Expression& operator=(const Expression&) = delete;
  // Releases the children without recursion, so that a deep tree ends on any stack; a node without
  // children (a leaf, or one whose children were taken) goes without a walk.
  ~Expression() {
    if (!children.empty()) releaseChildren();
  }
  // Nodes come from the compile arena within a compilation.
  static void* operator new(std::size_t bytes) { return CompileArena::allocate(bytes); }
  static void operator delete(void* node, std::size_t bytes) noexcept {
    CompileArena::deallocate(node, bytes);
  }

  // The fields of four bytes first, so that a node, made by the hundred thousand, carries no padding.
  EOperationType operationType;
  EValueCategory valueCategory = eNOVALUECATEGORY;
  int32_t line = 0;
  EOperator op = eOP_NONE;
  ECommandType command = eNOCMD;
  VarType varType = eNOTYPE;
  EDirection direction = eINOUT;
  // Nodes on the longest path from this node to a leaf, this one included.
  int32_t depth = 1;
  ExpressionReferences references;
  double value = 0.0;
  std::string name;
  // Room for an operator's two operands in the node itself; more come from the compile arena like the
  // nodes.
  boost::container::small_vector<ExpressionRef, 2, ArenaAllocator<ExpressionRef>> children;

 private:
  void releaseChildren() noexcept;
};

inline ExpressionRef::ExpressionRef(const ExpressionRef& other) noexcept : node_(other.node_) {
  if (node_ != nullptr) node_->references.add();
}

inline ExpressionRef& ExpressionRef::operator=(const ExpressionRef& other) noexcept {
  if (other.node_ != nullptr) other.node_->references.add();
  reset();
  node_ = other.node_;
  return *this;
}

inline ExpressionRef& ExpressionRef::operator=(ExpressionRef&& other) noexcept {
  if (this != &other) {
    reset();
    node_ = other.release();
  }
  return *this;
}

inline ExpressionRef::~ExpressionRef() {
  reset();
}

inline long ExpressionRef::use_count() const noexcept {
  return node_ != nullptr ? node_->references.count() : 0;
}

inline void ExpressionRef::reset() noexcept {
  Expression* node = release();
  if (node != nullptr && node->references.drop()) delete node;
}

// The plain pointers the grammar passes around each own the reference their node's maker holds: adopting
// the node (as a child, or as the result of the parse) takes it over; a node the parser drops is released.
// A new node (or shallow copy), with the reference its maker holds.
Expression* newExpression(EOperationType type);
Expression* newExpression(const Expression& copy);
// Takes over the maker's reference to `node`: the returned pointer owns it. Null for null.
std::shared_ptr<Expression> adoptExpression(Expression* node);
// Drops the maker's reference; the node goes unless something else refers to it.
void releaseExpression(Expression* node);

// A deep copy: every child replaced by its own copy; empty children stay empty.
std::shared_ptr<Expression> copyExpression(const std::shared_ptr<Expression>& expression);

// Names of the enumerations; empty outside them. An operator is named by its symbol ("+", "<<", ...).
std::string str(EOperationType type);
std::string str(EOperator op);
std::string str(ECommandType command);

// The node-building operations of the grammar. Every node they return comes with its maker's reference.
Expression* createValue(const TarvParserContext& context, double number);
Expression* createString(const TarvParserContext& context, const char* text);
Expression* createString(const TarvParserContext& context, std::string_view text);
Expression* createVariable(const TarvParserContext& context, const char* name);
Expression* createVariable(const TarvParserContext& context, std::string_view name);
Expression* createVariableType(const TarvParserContext& context, VarType type);
// Gives the declarator (each element of a declarator list, recursively) the type of `typeNode` and the
// current line, and returns it; unless `nested`, frees the type node.
Expression* addVariableType(const TarvParserContext& context, Expression* declarators, Expression* typeNode,
                            bool nested);
// The same with the type itself, for a parser that makes no node of it.
Expression* addVariableType(const TarvParserContext& context, Expression* declarators, VarType type);
Expression* createOperator(const TarvParserContext& context, Expression* left, Expression* right,
                           EOperator op);
// a op= b: an assignment to a shallow copy of a whose value is (a op b).
Expression* createAssignOperator(const TarvParserContext& context, Expression* target, Expression* source,
                                 EOperator op);
// target = source, with the target marked as written (an lvalue, direction in).
Expression* createAssignment(const TarvParserContext& context, Expression* target, Expression* source);
// target op= source: the operand passed is marked as written; the assignment's target is a copy taken
// before the marking.
Expression* createCompoundAssignment(const TarvParserContext& context, Expression* target, Expression* source,
                                     EOperator op);
Expression* createArray(const TarvParserContext& context, Expression* array, Expression* index);
Expression* createListType(const TarvParserContext& context, EOperationType type, Expression* first,
                           Expression* second);
// Appends `next` to `first` when that is a list of `type`, else makes a new list of both.
Expression* createOrAppendListType(const TarvParserContext& context, EOperationType type, Expression* first,
                                   Expression* next);
Expression* createOrAppendArgList(const TarvParserContext& context, Expression* first, Expression* next);
Expression* createOrAppendDeclList(const TarvParserContext& context, Expression* first, Expression* next);
Expression* createOrAppendParamList(const TarvParserContext& context, Expression* first, Expression* next);
Expression* createOrAppendStmtList(const TarvParserContext& context, Expression* first, Expression* next);
Expression* createFunctionCall(const TarvParserContext& context, Expression* callee, Expression* arguments);
Expression* createFunction(const TarvParserContext& context, Expression* declarator, Expression* body,
                           Expression* returnType);
// A command with `count` (0 or 1) operands.
Expression* createCommand(const TarvParserContext& context, ECommandType command, int count,
                          Expression* operand = nullptr);
Expression* createIf(const TarvParserContext& context, Expression* condition, Expression* statement);
Expression* createIfElse(const TarvParserContext& context, Expression* condition, Expression* thenStatement,
                         Expression* elseStatement);
Expression* createSwitch(const TarvParserContext& context, Expression* selector, Expression* body);
// Stamped with the line before the current one when it has statements.
Expression* createCase(const TarvParserContext& context, Expression* label, Expression* statements);
Expression* createCondExpression(const TarvParserContext& context, Expression* condition, Expression* ifTrue,
                                 Expression* ifFalse);
Expression* createFor(const TarvParserContext& context, Expression* init, Expression* condition,
                      Expression* step, Expression* body);
Expression* createWhile(const TarvParserContext& context, Expression* condition, Expression* body);
Expression* createRepeat(const TarvParserContext& context, Expression* count, Expression* body);
// Stores the body before the condition.
Expression* createDoWhile(const TarvParserContext& context, Expression* condition, Expression* body);

}  // namespace oxmira
