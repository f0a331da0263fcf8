// Conversion of the parser's tree into the typed syntax tree, and the tree's debug listing.

#include <iostream>
#include <string>

#include "vxAWG/vxAWGCompilerLib/expression.h"
#include "vxAWG/vxAWGCompilerLib/tarv_ast_nodes.h"

namespace oxmira {
namespace {

using Ptr = TarvAstNode::Ptr;

// Declared ahead because the helpers below and convertExpression call each other. The recursion
// goes one level deeper for each level of the parse tree, so a deep tree costs call stack.
Ptr convertExpression(const Expression* expression);

// An index past the last child gives null, just as a null child does. Callers can therefore ask
// for optional children without checking the count: a return without children becomes a node with
// a null operand.
Ptr convertChild(const Expression& expression, std::size_t index) {
  return index < expression.children.size() ? convertExpression(expression.children[index].get()) : nullptr;
}

// The converted child when it is a `T`; any other node is dropped.
template <class T>
std::unique_ptr<T> convertChildAs(const Expression& expression, std::size_t index) {
  Ptr node = convertChild(expression, index);
  if (auto* typed = dynamic_cast<T*>(node.get())) {
    // Ownership is given up only once the cast has succeeded, so that the two pointers never both
    // own the node. For another node type, node keeps the converted subtree and frees it on
    // return; a null child fails the cast too and gives null.
    node.release();
    return std::unique_ptr<T>(typed);
  }
  return nullptr;
}

// Passes the four fields every node takes first, then the children as given. The order of the
// children must match the constructor of T, since most of them share the type Ptr and a swap would
// still compile.
template <class T, class... Children>
Ptr buildNode(const Expression& e, Children&&... children) {
  return std::make_unique<T>(e.valueCategory, e.line, e.direction, e.varType,
                             std::forward<Children>(children)...);
}

// Children c0 and c1 in that order, then the node.
template <class T>
Ptr buildWithTwo(const Expression& e) {
  // Separate locals fix the order of conversion; as arguments of one call, the two conversions
  // could run in either order.
  Ptr first = convertChild(e, 0);
  Ptr second = convertChild(e, 1);
  return buildNode<T>(e, std::move(first), std::move(second));
}

template <class T>
Ptr buildWithThree(const Expression& e) {
  // A child the parse tree doesn't have arrives as null in its own position, so the ones before it
  // do not shift.
  Ptr first = convertChild(e, 0);
  Ptr second = convertChild(e, 1);
  Ptr third = convertChild(e, 2);
  return buildNode<T>(e, std::move(first), std::move(second), std::move(third));
}

template <class T>
Ptr buildList(const Expression& e) {
  TarvAstNode::Children elements;
  elements.reserve(e.children.size());
  // A null child stays in the list as a null element, so element i always comes from child i and
  // the two lists have equal length.
  for (const auto& child : e.children) elements.push_back(convertExpression(child.get()));
  return buildNode<T>(e, std::move(elements));
}

// Chooses the node type by command and fixes which child goes to which constructor argument. The
// switch has no default: a command outside its cases falls through to the null at the end.
Ptr convertCommand(const Expression& e) {
  switch (e.command) {
    case eIF:
      return buildWithTwo<TarvIfCondition>(e);
    case eIFELSE:
      return buildWithThree<TarvIfElse>(e);
    case eSWITCH:
      return buildWithTwo<TarvSwitchCase>(e);
    case eCASE:
      return buildWithTwo<TarvCaseEntry>(e);
    // Children 0 to 3 are the initialisation, condition, increment and body; one that is absent
    // becomes null.
    case eFOR: {
      Ptr init = convertChild(e, 0);
      Ptr cond = convertChild(e, 1);
      Ptr incr = convertChild(e, 2);
      Ptr body = convertChild(e, 3);
      return buildNode<TarvForLoop>(e, std::move(init), std::move(cond), std::move(incr), std::move(body));
    }
    case eWHILE:
      return buildWithTwo<TarvWhileLoop>(e);
    case eDOWHILE: {
      // The parse tree holds the body first; the syntax tree the condition.
      Ptr cond = convertChild(e, 1);
      Ptr body = convertChild(e, 0);
      return buildNode<TarvDoWhile>(e, std::move(cond), std::move(body));
    }
    case eREPEAT:
      return buildWithTwo<TarvRepeat>(e);
    case eCONDEXPR:
      return buildWithThree<TarvCondExpr>(e);
    case eCONTINUE:
      return buildNode<TarvContinueStatement>(e);
    case eBREAK:
      return buildNode<TarvBreakStatement>(e);
    case eRETURN:
      return buildNode<TarvReturnStatement>(e, convertChild(e, 0));
    case eNEG:
      return buildNode<TarvNeg>(e, convertChild(e, 0));
    case ePOS:
      return buildNode<TarvPos>(e, convertChild(e, 0));
    case eINV:
      return buildNode<TarvInv>(e, convertChild(e, 0));
    case eNOT:
      return buildNode<TarvNotExpr>(e, convertChild(e, 0));
    case eNOCMD:
      return buildNode<TarvNoCmd>(e);
  }
  return nullptr;
}

// Every operator but eOP_NONE takes the two-child path, increment and decrement included. An
// operand slot that is empty in the parse tree therefore reaches the node as null, still in its
// own position.
Ptr convertOperator(const Expression& e) {
  switch (e.op) {
    case eOP_ADD:
      return buildWithTwo<TarvPlus>(e);
    case eOP_SUB:
      return buildWithTwo<TarvMinus>(e);
    case eOP_MUL:
      return buildWithTwo<TarvMult>(e);
    case eOP_DIV:
      return buildWithTwo<TarvDiv>(e);
    case eOP_MOD:
      return buildWithTwo<TarvMod>(e);
    case eOP_SHR:
      return buildWithTwo<TarvShiftR>(e);
    case eOP_SHL:
      return buildWithTwo<TarvShiftL>(e);
    case eOP_GT:
      return buildWithTwo<TarvGreater>(e);
    case eOP_LT:
      return buildWithTwo<TarvLower>(e);
    case eOP_LE:
      return buildWithTwo<TarvLEqual>(e);
    case eOP_GE:
      return buildWithTwo<TarvGEqual>(e);
    case eOP_EQ:
      return buildWithTwo<TarvEqual>(e);
    case eOP_NE:
      return buildWithTwo<TarvNEqual>(e);
    case eOP_INC:
      return buildWithTwo<TarvInc>(e);
    case eOP_DEC:
      return buildWithTwo<TarvDec>(e);
    case eOP_BITAND:
      return buildWithTwo<TarvAndExpr>(e);
    case eOP_BITOR:
      return buildWithTwo<TarvOrExpr>(e);
    case eOP_BITXOR:
      return buildWithTwo<TarvXorExpr>(e);
    case eOP_LOGAND:
      return buildWithTwo<TarvLogAnd>(e);
    case eOP_LOGOR:
      return buildWithTwo<TarvLogOr>(e);
    case eOP_ASSIGN:
      return buildWithTwo<TarvAssign>(e);
    case eOP_NONE:
      return buildNode<TarvNoOp>(e);
  }
  return nullptr;
}

// Null in gives null out, which lets the helpers pass on empty child slots unchecked. The parse
// tree is only read here; the result is a separate tree owned by the returned pointer.
Ptr convertExpression(const Expression* expression) {
  if (expression == nullptr) {
    return nullptr;
  }
  const Expression& e = *expression;
  switch (e.operationType) {
    case eCOMMAND:
      return convertCommand(e);
    case eFUNCTION: {
      // The return type is child 3 but is converted second, ahead of the parameters and the body.
      // The call and the return type must convert to exactly the node types named here; anything
      // else leaves a null member and raises no error.
      auto call = convertChildAs<TarvFunctionCall>(e, 0);
      auto retType = convertChildAs<TarvVariableType>(e, 3);
      Ptr params = convertChild(e, 1);
      Ptr body = convertChild(e, 2);
      return buildNode<TarvFunction>(e, std::move(call), std::move(params), std::move(body),
                                     std::move(retType));
    }
    case eFUNCTIONCALL: {
      // Only a child that converts to a TarvVariable is kept as the callee; for any other
      // expression the call node gets null.
      auto callee = convertChildAs<TarvVariable>(e, 0);
      Ptr arguments = convertChild(e, 1);
      return buildNode<TarvFunctionCall>(e, std::move(callee), std::move(arguments));
    }
    case eVARIABLE:
      return buildNode<TarvVariable>(e, e.name);
    case eOPERATOR:
      return convertOperator(e);
    case eARRAY: {
      auto array = convertChildAs<TarvVariable>(e, 0);
      Ptr index = convertChild(e, 1);
      return buildNode<TarvArray>(e, std::move(array), std::move(index));
    }
    case eARGLIST:
      return buildList<TarvArgList>(e);
    case eDECLLIST:
      return buildList<TarvDeclList>(e);
    case ePARAMLIST:
      return buildList<TarvParamList>(e);
    case eSTMTLIST:
      return buildList<TarvStmtList>(e);
    case eLABEL:
      return buildNode<TarvLabel>(e);
    case eVARIABLETYPE:
      return buildNode<TarvVariableType>(e);
    // A string constant carries its text in name, any other constant its number in value; varType
    // decides which of the two is read.
    case eVALUE:
      return e.varType == eSTRING ? buildNode<TarvValue>(e, e.name) : buildNode<TarvValue>(e, e.value);
  }
  return nullptr;
}

// `prefix` is shared by every level (extended before a child, cut back after it), so a deep tree
// costs one text, not one per level.
void printAstNode(const TarvAstNode& node, std::string& prefix) {
  // The node's own line is finished before its children are visited, so the listing runs parent
  // first. The caller has already written the branch mark in front of it.
  node.print();
  std::cout << " (line: " << node.line << ")\n";
  const std::vector<TarvAstNode*> children = node.children();
  for (std::size_t i = 0; i < children.size(); ++i) {
    const bool last = i + 1 == children.size();
    std::cout << prefix << (last ? "`-" : "|-");
    // A null child still gets its line, so the position of the children after it can be read from
    // the listing.
    if (children[i] == nullptr) {
      std::cout << "NULL\n";
      continue;
    }
    // Both strings are two characters long, which the cut after the call relies on. For a root
    // with two children, the first child's only child is printed behind "| `-": the bar leads on
    // to the second child. Below the last child, blanks take its place.
    prefix += last ? "  " : "| ";
    printAstNode(*children[i], prefix);
    prefix.resize(prefix.size() - 2);
  }
}

}  // namespace

// A null root gives a null tree. The caller's pointer is only borrowed for the call, and the
// result holds no share in it.
TarvAstNode::Ptr toTarvAst(const std::shared_ptr<Expression>& root) {
  return convertExpression(root.get());
}

// Starts with an empty prefix, so the root stands at the left edge without a branch mark.
void printTarvAst(const TarvAstNode& root) {
  std::string prefix;
  printAstNode(root, prefix);
}

}  // namespace oxmira
