/*
 * Builds the parse tree bottom-up, one node-building call at a time, and copies, releases and
 * names its nodes. The builders link the nodes they are given as children, mostly through makeNode
 * and adoptChild, and the caller goes on with the returned pointer. A null child is stored as an
 * empty position, so that a child's index tells its role. Appending to a list changes it in place
 * and has to come before a parent adopts it, because the parent reads its depth once. Release
 * works through a pending list, whereas copying recurses.
 */
#include "vxAWG/vxAWGCompilerLib/syntax/expression.h"

#include <algorithm>
#include <utility>

#include "vxAWG/vxAWGCompilerLib/common/compile_arena.h"
#include "vxAWG/vxAWGCompilerLib/syntax/enum_names.h"
#include "vxAWG/vxAWGCompilerLib/syntax/parser_context.h"

namespace oxmira {
namespace {

// Moves an existing link over without touching the count, for children that already belong to
// another node. The depth has to be read first, as the move leaves `child` empty.
void adoptShared(Expression& node, ExpressionRef&& child) {
  if (child) {
    node.depth = std::max(node.depth, child->depth + 1);
  }
  node.children.push_back(std::move(child));
}

// Appends `child` as the node's next child (an empty position for null) and keeps the depth. Inlined
// whatever else the file's compilation batch holds: every node the parser builds goes through it.
[[gnu::always_inline]] inline void adoptChild(Expression& node, Expression* child) {
  // The child's depth is read once, here; a child that grows later does not update its parent. Two
  // leaves of depth 1 give an operator of depth 2.
  if (child != nullptr) node.depth = std::max(node.depth, child->depth + 1);
  node.children.emplace_back(child);
}

// A node of `type` adopting `children` in order, stamped with the current line.
template <class... Children>
Expression* makeNode(const TarvParserContext& context, EOperationType type, Children*... children) {
  Expression* node = newExpression(type);
  if constexpr (sizeof...(Children) > 2) node->children.reserve(sizeof...(Children));
  (adoptChild(*node, children), ...);
  node->line = context.currentLineNumber();
  return node;
}

template <class... Children>
Expression* makeCommand(const TarvParserContext& context, ECommandType command, Children*... children) {
  Expression* node = makeNode(context, eCOMMAND, children...);
  node->command = command;
  return node;
}

}  // namespace

Expression* newExpression(EOperationType type) {
  return new Expression(type);
}

Expression* newExpression(const Expression& copy) {
  return new Expression(copy);
}

std::shared_ptr<Expression> adoptExpression(Expression* node) {
  if (node == nullptr) return nullptr;
  // The deleter drops one reference instead of deleting the node outright, since links in other
  // trees may still hold it.
  return std::shared_ptr<Expression>(node, [](Expression* root) { ExpressionRef{root}.reset(); });
}

void releaseExpression(Expression* node) {
  ExpressionRef{node}.reset();
}

// For a chain a, b, c with a going and no other holders: b is put on the pending list, then c, a
// leaf, is deleted while b's links are emptied, and b goes last. The stack use does not grow with
// the depth.
void Expression::releaseChildren() noexcept {
  // A child whose last reference this node holds takes its own children along into the pending list before
  // it goes, so that no destructor below this one recurses (and only a node with such a child lists
  // anything).
  std::vector<Expression*> pending;
  const auto unlink = [&pending](ExpressionRef& link) {
    Expression* child = link.release();
    // When other references remain, the subtree stays whole for their holders. The link is already
    // empty by then, so its own destructor does not drop the reference a second time.
    if (child == nullptr || !child->references.drop()) return;
    if (child->children.empty()) {
      delete child;
    } else {
      pending.push_back(child);
    }
  };
  for (ExpressionRef& child : children) unlink(child);
  while (!pending.empty()) {
    Expression* node = pending.back();
    pending.pop_back();
    // The links have to be emptied before the delete: the node's vector still has entries, so its
    // destructor calls releaseChildren again, and that nested call must meet only null links.
    for (ExpressionRef& child : node->children) unlink(child);
    delete node;
  }
}

namespace {

// The copy first shares the children, then each link is exchanged for a copy of its own, which
// drops the shared reference again. A node reached through two links is copied twice. The
// recursion goes as deep as the tree, which is why kMaxExpressionDepth matters here.
Expression* copyNode(const Expression& expression) {
  Expression* copy = new Expression(expression);
  for (ExpressionRef& child : copy->children) {
    if (child) child = ExpressionRef(copyNode(*child));
  }
  return copy;
}

}  // namespace

std::shared_ptr<Expression> copyExpression(const std::shared_ptr<Expression>& expression) {
  return expression ? adoptExpression(copyNode(*expression)) : nullptr;
}

// The names stand by enumerator value, here and in the two functions below, so a new enumerator
// needs its name at the same position or the later names shift.
std::string str(EOperationType type) {
  return enumName(type,
                  {"eCOMMAND", "eFUNCTION", "eFUNCTIONCALL", "eVARIABLE", "eOPERATOR", "eARRAY", "eARGLIST",
                   "eDECLLIST", "ePARAMLIST", "eSTMTLIST", "eLABEL", "eVARIABLETYPE", "eVALUE"});
}

std::string str(EOperator op) {
  return enumName(op, {"+",  "-",  "*",  "/",  "%", ">>", "<<", ">",  "<",  "<=", ">=",
                       "==", "!=", "++", "--", "&", "|",  "^",  "&&", "||", "=",  ""});
}

std::string str(ECommandType command) {
  return enumName(command,
                  {"eIF", "eIFELSE", "eSWITCH", "eCASE", "eFOR", "eWHILE", "eDOWHILE", "eREPEAT", "eCONDEXPR",
                   "eCONTINUE", "eBREAK", "eRETURN", "eNEG", "ePOS", "eINV", "eNOT", "eNOCMD"});
}

Expression* createValue(const TarvParserContext& context, double number) {
  Expression* node = makeNode(context, eVALUE);
  node->valueCategory = eRVALUE;
  node->value = number;
  return node;
}

Expression* createString(const TarvParserContext& context, const char* text) {
  return createString(context, std::string_view(text));
}

Expression* createString(const TarvParserContext& context, std::string_view text) {
  auto* node = new Expression(eVALUE, text);
  node->line = context.currentLineNumber();
  node->valueCategory = eRVALUE;
  node->varType = eSTRING;
  return node;
}

Expression* createVariable(const TarvParserContext& context, const char* name) {
  return createVariable(context, std::string_view(name));
}

Expression* createVariable(const TarvParserContext& context, std::string_view name) {
  auto* node = new Expression(eVARIABLE, name);
  node->line = context.currentLineNumber();
  return node;
}

Expression* createVariableType(const TarvParserContext& context, VarType type) {
  Expression* node = makeNode(context, eVARIABLETYPE);
  node->varType = type;
  return node;
}

Expression* addVariableType(const TarvParserContext& context, Expression* declarators, Expression* typeNode,
                            bool nested) {
  declarators = addVariableType(context, declarators, typeNode != nullptr ? typeNode->varType : eNOTYPE);
  if (!nested) releaseExpression(typeNode);
  return declarators;
}

Expression* addVariableType(const TarvParserContext& context, Expression* declarators, VarType type) {
  if (declarators == nullptr) {
    // Without a declarator a bare type node is made, so callers have to go on with the returned
    // pointer.
    declarators = newExpression(eVARIABLETYPE);
  }
  if (declarators->operationType == eDECLLIST) {
    for (const auto& child : declarators->children) {
      // Empty positions are skipped, because the recursive call would make a node for null that no
      // link owns. For a real child the call returns that same child, so the result can be
      // ignored.
      if (child) addVariableType(context, child.get(), type);
    }
  } else {
    declarators->varType = type;
    declarators->line = context.currentLineNumber();
  }
  return declarators;
}

Expression* createOperator(const TarvParserContext& context, Expression* left, Expression* right,
                           EOperator op) {
  // A null operand keeps its position, which tells the two increment forms apart: x++ has the
  // children x and empty, ++x has empty and x.
  Expression* node = makeNode(context, eOPERATOR, left, right);
  node->op = op;
  return node;
}

Expression* createAssignOperator(const TarvParserContext& context, Expression* target, Expression* source,
                                 EOperator op) {
  // For a += b the original a goes into (a + b) and a shallow copy becomes the assignment's left
  // side. With leaves, the inner operator has depth 2 and the assignment 3. `target` is
  // dereferenced for the copy and must not be null.
  Expression* inner = createOperator(context, target, source, op);
  return createOperator(context, newExpression(*target), inner, eOP_ASSIGN);
}

namespace {

void markTarget(Expression* target) {
  if (target != nullptr) {
    target->valueCategory = eLVALUE;
    target->direction = eIN;
  }
}

}  // namespace

Expression* createAssignment(const TarvParserContext& context, Expression* target, Expression* source) {
  Expression* node = createOperator(context, target, source, eOP_ASSIGN);
  markTarget(target);
  return node;
}

Expression* createCompoundAssignment(const TarvParserContext& context, Expression* target, Expression* source,
                                     EOperator op) {
  Expression* node = createAssignOperator(context, target, source, op);
  // Marking before the call would carry the mark into the copy as well, since the copy takes over
  // the target's fields.
  markTarget(target);
  return node;
}

Expression* createArray(const TarvParserContext& context, Expression* array, Expression* index) {
  return createListType(context, eARRAY, array, index);
}

Expression* createListType(const TarvParserContext& context, EOperationType type, Expression* first,
                           Expression* second) {
  return makeNode(context, type, first, second);
}

Expression* createOrAppendListType(const TarvParserContext& context, EOperationType type, Expression* first,
                                   Expression* next) {
  // For a, b, c the first call makes a list of a and b and the second appends c, which gives one
  // flat list of three. A null `first` makes a new list with an empty first position. An extended
  // list keeps the line of its creation.
  if (first != nullptr && first->operationType == type) {
    adoptChild(*first, next);
    return first;
  }
  return createListType(context, type, first, next);
}

Expression* createOrAppendArgList(const TarvParserContext& context, Expression* first, Expression* next) {
  return createOrAppendListType(context, eARGLIST, first, next);
}

Expression* createOrAppendDeclList(const TarvParserContext& context, Expression* first, Expression* next) {
  return createOrAppendListType(context, eDECLLIST, first, next);
}

Expression* createOrAppendParamList(const TarvParserContext& context, Expression* first, Expression* next) {
  return createOrAppendListType(context, ePARAMLIST, first, next);
}

Expression* createOrAppendStmtList(const TarvParserContext& context, Expression* first, Expression* next) {
  return createOrAppendListType(context, eSTMTLIST, first, next);
}

Expression* createFunctionCall(const TarvParserContext& context, Expression* callee, Expression* arguments) {
  Expression* node = makeNode(context, eFUNCTIONCALL, callee, arguments);
  node->valueCategory = eRVALUE;
  return node;
}

// The children end up as header, parameters, body, return type. A header f(x) from
// createFunctionCall keeps f, and its argument child moves to index 1 of the function; a null
// argument list leaves that index empty.
Expression* createFunction(const TarvParserContext& context, Expression* declarator, Expression* body,
                           Expression* returnType) {
  Expression* node = newExpression(eFUNCTION);
  adoptChild(*node, declarator);
  if (declarator != nullptr && declarator->children.size() > 1) {
    // The header keeps only the name; its parameters move to the function.
    for (auto it = declarator->children.begin() + 1; it != declarator->children.end(); ++it) {
      adoptShared(*node, std::move(*it));
    }
    declarator->children.resize(1);
    // Adopting only raises a depth, so the header's is computed anew once its parameters are gone:
    // with a leaf as name it goes back to 2.
    declarator->depth = declarator->children[0] ? declarator->children[0]->depth + 1 : 1;
  }
  adoptChild(*node, body);
  adoptChild(*node, returnType);
  node->line = context.currentLineNumber();
  return node;
}

Expression* createCommand(const TarvParserContext& context, ECommandType command, int count,
                          Expression* operand) {
  // The operand is taken over either way. A count of 0 gives a node without children, whereas 1
  // with a null operand gives one empty position.
  if (count <= 0) {
    releaseExpression(operand);
    return makeCommand(context, command);
  }
  return makeCommand(context, command, operand);
}

Expression* createIf(const TarvParserContext& context, Expression* condition, Expression* statement) {
  return makeCommand(context, eIF, condition, statement);
}

Expression* createIfElse(const TarvParserContext& context, Expression* condition, Expression* thenStatement,
                         Expression* elseStatement) {
  return makeCommand(context, eIFELSE, condition, thenStatement, elseStatement);
}

Expression* createSwitch(const TarvParserContext& context, Expression* selector, Expression* body) {
  return makeCommand(context, eSWITCH, selector, body);
}

Expression* createCase(const TarvParserContext& context, Expression* label, Expression* statements) {
  const bool hasStatements = statements != nullptr;
  Expression* node = makeCommand(context, eCASE, label, statements);
  if (hasStatements) {
    node->line = context.currentLineNumber() - 1;
  }
  return node;
}

Expression* createCondExpression(const TarvParserContext& context, Expression* condition, Expression* ifTrue,
                                 Expression* ifFalse) {
  return makeCommand(context, eCONDEXPR, condition, ifTrue, ifFalse);
}

// Omitted parts stay as empty positions, so the body is found at index 3 even when the first three
// are null, as for a loop without header parts.
Expression* createFor(const TarvParserContext& context, Expression* init, Expression* condition,
                      Expression* step, Expression* body) {
  return makeCommand(context, eFOR, init, condition, step, body);
}

Expression* createWhile(const TarvParserContext& context, Expression* condition, Expression* body) {
  return makeCommand(context, eWHILE, condition, body);
}

Expression* createRepeat(const TarvParserContext& context, Expression* count, Expression* body) {
  return makeCommand(context, eREPEAT, count, body);
}

// Unlike in createWhile, index 0 is the body and index 1 the condition, so a walk over the
// children meets them in the order they run.
Expression* createDoWhile(const TarvParserContext& context, Expression* condition, Expression* body) {
  return makeCommand(context, eDOWHILE, body, condition);
}

}  // namespace oxmira
