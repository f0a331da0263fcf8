#pragma once
// The parser's tree of a Tarv program. The grammar does not build typed nodes: on every reduction it calls
// one of the node-building operations below, which make `Expression` records told apart by an operation
// type and, for operators and statements, by an operator or command code. The compiler converts the
// accepted tree into the typed syntax tree (toTarvAst) and may print it for debugging.
//
// The operations take over the nodes they are given (plain pointers, as they live on the parser's stack),
// hold children through shared pointers and return a new node, stamped with the context's current line.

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

// While only the parser's stack refers to a node, the node holds itself, so the plain pointers the grammar
// passes around own it. Adopting the node (as a child, or as the result of the parse) takes this hold; a
// node the parser drops is released. A copy holds nothing.
class ParserHold {
 public:
  ParserHold() = default;
  ParserHold(const ParserHold&) noexcept {}
  ParserHold& operator=(const ParserHold&) noexcept { return *this; }

 private:
  friend Expression* newExpression(EOperationType type);
  friend Expression* newExpression(const Expression& copy);
  friend std::shared_ptr<Expression> adoptExpression(Expression* node);
  friend void releaseExpression(Expression* node);
  std::shared_ptr<Expression> node_;
};

struct Expression {
  explicit Expression(EOperationType type) : operationType(type) {}
  // Shallow: the copy shares the children.
  Expression(const Expression&) = default;
  Expression& operator=(const Expression&) = delete;
  // Releases the children without recursion, so that a deep tree ends on any stack.
  ~Expression();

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
  double value = 0.0;
  std::string name;
  // Room for an operator's two operands in the node itself; more come from the compile arena like the
  // nodes.
  boost::container::small_vector<std::shared_ptr<Expression>, 2, ArenaAllocator<std::shared_ptr<Expression>>>
      children;
  ParserHold hold;
};

// A new node (or shallow copy) that holds itself until it is adopted or released.
Expression* newExpression(EOperationType type);
Expression* newExpression(const Expression& copy);
// Takes the parser's hold on `node`: the returned pointer owns it. Null for null.
std::shared_ptr<Expression> adoptExpression(Expression* node);
// Drops the parser's hold; the node goes unless something else holds it.
void releaseExpression(Expression* node);

// A deep copy: every child replaced by its own copy; empty children stay empty.
std::shared_ptr<Expression> copyExpression(const std::shared_ptr<Expression>& expression);

// Names of the enumerations; empty outside them. An operator is named by its symbol ("+", "<<", ...).
std::string str(EOperationType type);
std::string str(EOperator op);
std::string str(ECommandType command);

// The node-building operations of the grammar. Every node they return holds itself (see ParserHold).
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
