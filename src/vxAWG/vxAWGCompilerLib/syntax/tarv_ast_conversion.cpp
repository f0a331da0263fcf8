// Conversion of the parser's tree into the typed syntax tree, and the tree's debug listing.

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "vxAWG/vxAWGCompilerLib/common/cancel_poll.h"
#include "vxAWG/vxAWGCompilerLib/syntax/expression.h"
#include "vxAWG/vxAWGCompilerLib/syntax/tarv_ast_nodes.h"

namespace oxmira {
namespace {

using Ptr = TarvAstNode::Ptr;
using Children = TarvAstNode::Children;

// How many children of `e` the conversion takes, by position; 0 for a kind outside the mapping, whose
// children are not converted at all.
std::size_t convertedChildCount(const Expression& e) {
  switch (e.operationType) {
    case eCOMMAND:
      switch (e.command) {
        case eIFELSE:
        case eCONDEXPR:
          return 3;
        case eFOR:
          return 4;
        case eIF:
        case eSWITCH:
        case eCASE:
        case eWHILE:
        case eDOWHILE:
        case eREPEAT:
          return 2;
        case eRETURN:
        case eNEG:
        case ePOS:
        case eINV:
        case eNOT:
          return 1;
        default:
          return 0;
      }
    case eOPERATOR:
      return e.op >= eOP_ADD && e.op < eOP_NONE ? 2 : 0;
    case eFUNCTION:
      return 4;
    case eFUNCTIONCALL:
    case eARRAY:
      return 2;
    case eARGLIST:
    case eDECLLIST:
    case ePARAMLIST:
    case eSTMTLIST:
      return e.children.size();
    default:
      return 0;
  }
}

// The converted child when the parse tree's child it came from is of `kind` (the only kind that converts
// into a `T`); any other node is dropped.
template <class T>
std::unique_ptr<T> narrowed(Ptr& node, const Expression& parent, std::size_t index, EOperationType kind) {
  if (node != nullptr && parent.children[index]->operationType == kind) {
    return std::unique_ptr<T>(static_cast<T*>(node.release()));
  }
  node.reset();
  return nullptr;
}

template <class T, class... Args>
Ptr buildNode(const Expression& e, Args&&... arguments) {
  return Ptr(new T(e.valueCategory, e.line, e.direction, e.varType, std::forward<Args>(arguments)...));
}

Ptr buildCommand(const Expression& e, Ptr* c) {
  switch (e.command) {
    case eIF:
      return buildNode<TarvIfCondition>(e, std::move(c[0]), std::move(c[1]));
    case eIFELSE:
      return buildNode<TarvIfElse>(e, std::move(c[0]), std::move(c[1]), std::move(c[2]));
    case eSWITCH:
      return buildNode<TarvSwitchCase>(e, std::move(c[0]), std::move(c[1]));
    case eCASE:
      return buildNode<TarvCaseEntry>(e, std::move(c[0]), std::move(c[1]));
    case eFOR:
      return buildNode<TarvForLoop>(e, std::move(c[0]), std::move(c[1]), std::move(c[2]), std::move(c[3]));
    case eWHILE:
      return buildNode<TarvWhileLoop>(e, std::move(c[0]), std::move(c[1]));
    case eDOWHILE:
      // The parse tree holds the body first; the syntax tree the condition.
      return buildNode<TarvDoWhile>(e, std::move(c[1]), std::move(c[0]));
    case eREPEAT:
      return buildNode<TarvRepeat>(e, std::move(c[0]), std::move(c[1]));
    case eCONDEXPR:
      return buildNode<TarvCondExpr>(e, std::move(c[0]), std::move(c[1]), std::move(c[2]));
    case eCONTINUE:
      return buildNode<TarvContinueStatement>(e);
    case eBREAK:
      return buildNode<TarvBreakStatement>(e);
    case eRETURN:
      return buildNode<TarvReturnStatement>(e, std::move(c[0]));
    case eNEG:
      return buildNode<TarvNeg>(e, std::move(c[0]));
    case ePOS:
      return buildNode<TarvPos>(e, std::move(c[0]));
    case eINV:
      return buildNode<TarvInv>(e, std::move(c[0]));
    case eNOT:
      return buildNode<TarvNotExpr>(e, std::move(c[0]));
    case eNOCMD:
      return buildNode<TarvNoCmd>(e);
  }
  return nullptr;
}

template <class T>
Ptr buildOperator(const Expression& e, Ptr* c) {
  return buildNode<T>(e, std::move(c[0]), std::move(c[1]));
}

Ptr buildOperator(const Expression& e, Ptr* c) {
  switch (e.op) {
    case eOP_ADD:
      return buildOperator<TarvPlus>(e, c);
    case eOP_SUB:
      return buildOperator<TarvMinus>(e, c);
    case eOP_MUL:
      return buildOperator<TarvMult>(e, c);
    case eOP_DIV:
      return buildOperator<TarvDiv>(e, c);
    case eOP_MOD:
      return buildOperator<TarvMod>(e, c);
    case eOP_SHR:
      return buildOperator<TarvShiftR>(e, c);
    case eOP_SHL:
      return buildOperator<TarvShiftL>(e, c);
    case eOP_GT:
      return buildOperator<TarvGreater>(e, c);
    case eOP_LT:
      return buildOperator<TarvLower>(e, c);
    case eOP_LE:
      return buildOperator<TarvLEqual>(e, c);
    case eOP_GE:
      return buildOperator<TarvGEqual>(e, c);
    case eOP_EQ:
      return buildOperator<TarvEqual>(e, c);
    case eOP_NE:
      return buildOperator<TarvNEqual>(e, c);
    case eOP_INC:
      return buildOperator<TarvInc>(e, c);
    case eOP_DEC:
      return buildOperator<TarvDec>(e, c);
    case eOP_BITAND:
      return buildOperator<TarvAndExpr>(e, c);
    case eOP_BITOR:
      return buildOperator<TarvOrExpr>(e, c);
    case eOP_BITXOR:
      return buildOperator<TarvXorExpr>(e, c);
    case eOP_LOGAND:
      return buildOperator<TarvLogAnd>(e, c);
    case eOP_LOGOR:
      return buildOperator<TarvLogOr>(e, c);
    case eOP_ASSIGN:
      return buildOperator<TarvAssign>(e, c);
    case eOP_NONE:
      return buildNode<TarvNoOp>(e);
  }
  return nullptr;
}

// The node for `e` from its converted children `c` (convertedChildCount of them, by position). With
// `owned` nothing else holds `e`, which then gives up its text instead of copying it.
Ptr buildSyntaxNode(Expression& e, bool owned, Ptr* c) {
  // The node's text: taken from a node nothing else holds, else copied.
  const auto withText = [&e, owned](auto build) {
    return owned ? build(std::move(e.name)) : build(static_cast<const std::string&>(e.name));
  };
  const auto elements = [&e, c] {
    return Children(std::make_move_iterator(c), std::make_move_iterator(c + e.children.size()));
  };
  switch (e.operationType) {
    case eCOMMAND:
      return buildCommand(e, c);
    case eOPERATOR:
      return buildOperator(e, c);
    case eFUNCTION: {
      auto call = narrowed<TarvFunctionCall>(c[0], e, 0, eFUNCTIONCALL);
      auto retType = narrowed<TarvVariableType>(c[3], e, 3, eVARIABLETYPE);
      return buildNode<TarvFunction>(e, std::move(call), std::move(c[1]), std::move(c[2]),
                                     std::move(retType));
    }
    case eFUNCTIONCALL:
      return buildNode<TarvFunctionCall>(e, narrowed<TarvVariable>(c[0], e, 0, eVARIABLE), std::move(c[1]));
    case eVARIABLE:
      return withText(
          [&e](auto&& name) { return buildNode<TarvVariable>(e, std::forward<decltype(name)>(name)); });
    case eARRAY:
      return buildNode<TarvArray>(e, narrowed<TarvVariable>(c[0], e, 0, eVARIABLE), std::move(c[1]));
    case eARGLIST:
      return buildNode<TarvArgList>(e, elements());
    case eDECLLIST:
      return buildNode<TarvDeclList>(e, elements());
    case ePARAMLIST:
      return buildNode<TarvParamList>(e, elements());
    case eSTMTLIST:
      return buildNode<TarvStmtList>(e, elements());
    case eLABEL:
      return buildNode<TarvLabel>(e);
    case eVARIABLETYPE:
      return buildNode<TarvVariableType>(e);
    case eVALUE:
      if (e.varType != eSTRING) return buildNode<TarvValue>(e, e.value);
      return withText(
          [&e](auto&& text) { return buildNode<TarvValue>(e, std::forward<decltype(text)>(text)); });
  }
  return nullptr;
}

// Lets go of the children of `e`, a node nothing but its parent (or the caller) holds, once it is
// converted. A child held by nothing else was converted as owned and has let go of its own children: it
// goes at once, without a count to drop. A child held twice keeps its subtree for its other holder.
void releaseConvertedChildren(Expression& e) {
  for (ExpressionRef& link : e.children) {
    Expression* child = link.release();
    if (child == nullptr) continue;
    if (child->references.count() == 1) {
      delete child;
    } else {
      ExpressionRef(child).reset();
    }
  }
  e.children.clear();
}

// Children before their parents, with stacks of its own rather than recursion, so that a tree as deep as
// the grammar allows converts on any thread: `pending` holds the nodes being converted, `converted` the
// finished children of all of them, each node's after those of the nodes below it in `pending`. With
// `owned`, nothing but the caller holds `root`, and a node that nothing but its parent holds lets go of its
// children once it is converted: the parse tree is freed as the syntax tree grows, which then takes the
// memory just freed instead of fresh memory. A node held twice (the shallow copy of `a op= b`) keeps its
// whole subtree, children and names, for its other holder.
Ptr convertDeepTree(Expression& root, bool owned, CancelPoll* cancel) {
  struct Pending {
    Expression* node;
    std::size_t firstChild;  // where its converted children start in `converted`
    uint32_t nextChild;
    uint32_t childCount;  // convertedChildCount
    // Nothing but the path from the root holds the node: it may give up what it has once converted.
    bool owned;
  };
  std::vector<Pending> pending;
  std::vector<Ptr> converted;
  pending.reserve(64);
  converted.reserve(256);
  pending.push_back({&root, 0, 0, static_cast<uint32_t>(convertedChildCount(root)), owned});
  while (!pending.empty()) {
    Pending& top = pending.back();
    Expression& e = *top.node;
    if (top.nextChild < top.childCount) {
      const std::size_t index = top.nextChild++;
      Expression* child = index < e.children.size() ? e.children[index].get() : nullptr;
      if (child == nullptr) {
        converted.emplace_back();
        continue;
      }
      const bool childOwned = top.owned && child->references.count() == 1;
      const auto childCount = static_cast<uint32_t>(convertedChildCount(*child));
      if (childCount == 0) {
        // A leaf converts at once.
        if (cancel != nullptr) cancel->step();
        converted.push_back(buildSyntaxNode(*child, childOwned, nullptr));
        if (childOwned) releaseConvertedChildren(*child);
      } else {
        pending.push_back({child, converted.size(), 0, childCount, childOwned});
      }
      continue;
    }
    if (cancel != nullptr) cancel->step();
    const bool nodeOwned = top.owned;
    const std::size_t first = top.firstChild;
    Ptr node = buildSyntaxNode(e, nodeOwned, converted.data() + first);
    converted.resize(first);
    converted.push_back(std::move(node));
    if (nodeOwned) releaseConvertedChildren(e);
    pending.pop_back();
  }
  return std::move(converted.front());
}

// Levels of the tree the conversion takes by recursion; a subtree below them is converted by
// convertDeepTree, so that the recursion stays within a few ten kilobytes of any thread's stack. Programs
// nest far less than this.
constexpr int kRecursiveLevels = 96;

// Children before their parents by recursion, each node's children into a place of its own on the
// stack: what convertDeepTree does for the levels a program uses, without its stacks. Every node, its
// children and its text are given up as convertDeepTree gives them up.
class Conversion {
 public:
  explicit Conversion(CancelPoll* cancel) : cancel_(cancel) {}

  // The node for `e`, by the kinds programs are made of; any other kind as buildSyntaxNode builds it.
  Ptr convert(Expression& e, bool owned, int level) {
    if (isLeaf(e)) return leaf(e, owned);
    switch (e.operationType) {
      case eOPERATOR:
        if (e.op >= eOP_ADD && e.op < eOP_NONE) return convertOperator(e, owned, level);
        break;
      case eFUNCTIONCALL: {
        // The callee's kind is read before its conversion may free it.
        const bool named = !e.children.empty() && e.children[0] && e.children[0]->operationType == eVARIABLE;
        Ptr callee = child(e, 0, owned, level);
        Ptr arguments = child(e, 1, owned, level);
        step();
        Ptr node = buildNode<TarvFunctionCall>(e, named ? narrow<TarvVariable>(callee) : nullptr,
                                               std::move(arguments));
        if (owned) releaseConvertedChildren(e);
        return node;
      }
      case eSTMTLIST:
      case eARGLIST:
      case eDECLLIST:
      case ePARAMLIST: {
        Children elements;
        elements.reserve(e.children.size());
        for (ExpressionRef& link : e.children) elements.push_back(child(link, owned, level));
        step();
        Ptr node = buildList(e, std::move(elements));
        if (owned) releaseConvertedChildren(e);
        return node;
      }
      default:
        break;
    }
    const std::size_t count = convertedChildCount(e);
    Ptr children[4];
    for (std::size_t i = 0; i < count; ++i) children[i] = child(e, i, owned, level);
    step();
    Ptr node = buildSyntaxNode(e, owned, children);
    if (owned) releaseConvertedChildren(e);
    return node;
  }

 private:
  // A name or a number, the most of a program's nodes: built where its parent converts its children,
  // without a call.
  static bool isLeaf(const Expression& e) {
    return e.children.empty() &&
           (e.operationType == eVARIABLE || (e.operationType == eVALUE && e.varType != eSTRING));
  }

  Ptr leaf(Expression& e, bool owned) {
    step();
    if (e.operationType == eVALUE) return buildNode<TarvValue>(e, e.value);
    if (owned) return buildNode<TarvVariable>(e, std::move(e.name));
    return buildNode<TarvVariable>(e, static_cast<const std::string&>(e.name));
  }

  template <class T>
  static std::unique_ptr<T> narrow(Ptr& node) {
    return std::unique_ptr<T>(static_cast<T*>(node.release()));
  }

  // A binary, assignment, increment or decrement operator: both operands, then the operator's class.
  Ptr convertOperator(Expression& e, bool owned, int level) {
    Ptr operands[2] = {child(e, 0, owned, level), child(e, 1, owned, level)};
    step();
    Ptr node = buildOperator(e, operands);
    if (owned) releaseConvertedChildren(e);
    return node;
  }

  // The converted child at `index`, null for an absent one.
  Ptr child(Expression& e, std::size_t index, bool owned, int level) {
    return index < e.children.size() ? child(e.children[index], owned, level) : nullptr;
  }

  static Ptr buildList(const Expression& e, Children&& elements) {
    switch (e.operationType) {
      case eARGLIST:
        return buildNode<TarvArgList>(e, std::move(elements));
      case eDECLLIST:
        return buildNode<TarvDeclList>(e, std::move(elements));
      case ePARAMLIST:
        return buildNode<TarvParamList>(e, std::move(elements));
      default:
        return buildNode<TarvStmtList>(e, std::move(elements));
    }
  }

  Ptr child(const ExpressionRef& link, bool owned, int level) {
    Expression* node = link.get();
    if (node == nullptr) return nullptr;
    const bool childOwned = owned && node->references.count() == 1;
    if (isLeaf(*node)) return leaf(*node, childOwned);
    if (level >= kRecursiveLevels) return convertDeepTree(*node, childOwned, cancel_);
    return convert(*node, childOwned, level + 1);
  }

  void step() {
    if (cancel_ != nullptr) cancel_->step();
  }

  CancelPoll* cancel_;
};

Ptr convertTree(Expression* root, bool owned, CancelPoll* cancel) {
  if (root == nullptr) return nullptr;
  return Conversion(cancel).convert(*root, owned, 0);
}

// `prefix` is shared by every level (extended before a child, cut back after it), so a deep tree
// costs one text, not one per level.
void printAstNode(const TarvAstNode& node, std::string& prefix) {
  node.print();
  std::cout << " (line: " << node.line << ")\n";
  const std::vector<TarvAstNode*> children = node.children();
  for (std::size_t i = 0; i < children.size(); ++i) {
    const bool last = i + 1 == children.size();
    std::cout << prefix << (last ? "`-" : "|-");
    if (children[i] == nullptr) {
      std::cout << "NULL\n";
      continue;
    }
    prefix += last ? "  " : "| ";
    printAstNode(*children[i], prefix);
    prefix.resize(prefix.size() - 2);
  }
}

}  // namespace

TarvAstNode::Ptr toTarvAst(const std::shared_ptr<Expression>& root, CancelPoll* cancel) {
  return convertTree(root.get(), false, cancel);
}

TarvAstNode::Ptr toTarvAst(std::shared_ptr<Expression>&& root, CancelPoll* cancel) {
  const std::shared_ptr<Expression> taken = std::move(root);
  const bool owned = taken != nullptr && taken.use_count() == 1 && taken->references.count() == 1;
  return convertTree(taken.get(), owned, cancel);
}

void printTarvAst(const TarvAstNode& root) {
  std::string prefix;
  printAstNode(root, prefix);
}

}  // namespace oxmira
