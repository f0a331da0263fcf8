// Conversion of the parser's tree into the typed syntax tree, and the tree's debug listing.

#include <cstdint>
#include <iostream>
#include <new>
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

// The parse-tree records the conversion has freed, for the syntax-tree nodes it builds after them: a node
// that fits in a record takes one instead of fresh memory, so that the memory of a converted subtree goes
// straight to the nodes made from it, without a trip through the arena's count for each record freed and
// each node made. Both kinds of record come from the compile arena (or from operator new outside its
// scope), which frees a record by where it lies, whatever its class: a node in a parse-tree record is freed
// as any node is. The records left unused at the end go back as parse-tree records.
class Recycled {
 public:
  Recycled() = default;
  ~Recycled() {
    for (void* record : records_) Expression::operator delete(record, sizeof(Expression));
  }
  Recycled(const Recycled&) = delete;
  Recycled& operator=(const Recycled&) = delete;

  // Ends `node`, which nothing else holds and whose children are released, and keeps its memory.
  void keep(Expression* node) noexcept {
    if (records_.size() == records_.capacity() && !grow()) {
      delete node;
      return;
    }
    node->~Expression();
    records_.push_back(node);
  }

  // A new `T` of `arguments`, in a kept record when one is left and a `T` fits in it. Inlined with the
  // node's constructor into each place that builds a node of its class, whatever else the file's
  // compilation batch holds.
  template <class T, class... Args>
  [[gnu::always_inline]] Ptr make(Args&&... arguments) {
    if constexpr (sizeof(T) <= sizeof(Expression) && alignof(T) <= alignof(Expression)) {
      if (!records_.empty()) {
        void* record = records_.back();
        records_.pop_back();
        try {
          return Ptr(::new (record) T(std::forward<Args>(arguments)...));
        } catch (...) {
          // The record was just taken from the list: there is room for it again.
          records_.push_back(record);
          throw;
        }
      }
    }
    return Ptr(new T(std::forward<Args>(arguments)...));
  }

 private:
  bool grow() noexcept {
    try {
      records_.reserve(records_.capacity() * 2 + 64);
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

  std::vector<void*> records_;
};

template <class T, class... Args>
[[gnu::always_inline]] inline Ptr buildNode(Recycled& recycled, const Expression& e, Args&&... arguments) {
  return recycled.make<T>(e.valueCategory, e.line, e.direction, e.varType, std::forward<Args>(arguments)...);
}

Ptr buildCommand(Recycled& recycled, const Expression& e, Ptr* c) {
  switch (e.command) {
    case eIF:
      return buildNode<TarvIfCondition>(recycled, e, std::move(c[0]), std::move(c[1]));
    case eIFELSE:
      return buildNode<TarvIfElse>(recycled, e, std::move(c[0]), std::move(c[1]), std::move(c[2]));
    case eSWITCH:
      return buildNode<TarvSwitchCase>(recycled, e, std::move(c[0]), std::move(c[1]));
    case eCASE:
      return buildNode<TarvCaseEntry>(recycled, e, std::move(c[0]), std::move(c[1]));
    case eFOR:
      return buildNode<TarvForLoop>(recycled, e, std::move(c[0]), std::move(c[1]), std::move(c[2]),
                                    std::move(c[3]));
    case eWHILE:
      return buildNode<TarvWhileLoop>(recycled, e, std::move(c[0]), std::move(c[1]));
    case eDOWHILE:
      // The parse tree holds the body first; the syntax tree the condition.
      return buildNode<TarvDoWhile>(recycled, e, std::move(c[1]), std::move(c[0]));
    case eREPEAT:
      return buildNode<TarvRepeat>(recycled, e, std::move(c[0]), std::move(c[1]));
    case eCONDEXPR:
      return buildNode<TarvCondExpr>(recycled, e, std::move(c[0]), std::move(c[1]), std::move(c[2]));
    case eCONTINUE:
      return buildNode<TarvContinueStatement>(recycled, e);
    case eBREAK:
      return buildNode<TarvBreakStatement>(recycled, e);
    case eRETURN:
      return buildNode<TarvReturnStatement>(recycled, e, std::move(c[0]));
    case eNEG:
      return buildNode<TarvNeg>(recycled, e, std::move(c[0]));
    case ePOS:
      return buildNode<TarvPos>(recycled, e, std::move(c[0]));
    case eINV:
      return buildNode<TarvInv>(recycled, e, std::move(c[0]));
    case eNOT:
      return buildNode<TarvNotExpr>(recycled, e, std::move(c[0]));
    case eNOCMD:
      return buildNode<TarvNoCmd>(recycled, e);
  }
  return nullptr;
}

template <class T>
Ptr buildOperator(Recycled& recycled, const Expression& e, Ptr* c) {
  return buildNode<T>(recycled, e, std::move(c[0]), std::move(c[1]));
}

Ptr buildOperator(Recycled& recycled, const Expression& e, Ptr* c) {
  switch (e.op) {
    case eOP_ADD:
      return buildOperator<TarvPlus>(recycled, e, c);
    case eOP_SUB:
      return buildOperator<TarvMinus>(recycled, e, c);
    case eOP_MUL:
      return buildOperator<TarvMult>(recycled, e, c);
    case eOP_DIV:
      return buildOperator<TarvDiv>(recycled, e, c);
    case eOP_MOD:
      return buildOperator<TarvMod>(recycled, e, c);
    case eOP_SHR:
      return buildOperator<TarvShiftR>(recycled, e, c);
    case eOP_SHL:
      return buildOperator<TarvShiftL>(recycled, e, c);
    case eOP_GT:
      return buildOperator<TarvGreater>(recycled, e, c);
    case eOP_LT:
      return buildOperator<TarvLower>(recycled, e, c);
    case eOP_LE:
      return buildOperator<TarvLEqual>(recycled, e, c);
    case eOP_GE:
      return buildOperator<TarvGEqual>(recycled, e, c);
    case eOP_EQ:
      return buildOperator<TarvEqual>(recycled, e, c);
    case eOP_NE:
      return buildOperator<TarvNEqual>(recycled, e, c);
    case eOP_INC:
      return buildOperator<TarvInc>(recycled, e, c);
    case eOP_DEC:
      return buildOperator<TarvDec>(recycled, e, c);
    case eOP_BITAND:
      return buildOperator<TarvAndExpr>(recycled, e, c);
    case eOP_BITOR:
      return buildOperator<TarvOrExpr>(recycled, e, c);
    case eOP_BITXOR:
      return buildOperator<TarvXorExpr>(recycled, e, c);
    case eOP_LOGAND:
      return buildOperator<TarvLogAnd>(recycled, e, c);
    case eOP_LOGOR:
      return buildOperator<TarvLogOr>(recycled, e, c);
    case eOP_ASSIGN:
      return buildOperator<TarvAssign>(recycled, e, c);
    case eOP_NONE:
      return buildNode<TarvNoOp>(recycled, e);
  }
  return nullptr;
}

// The node for `e` from its converted children `c` (convertedChildCount of them, by position). With
// `owned` nothing else holds `e`, which then gives up its text instead of copying it.
Ptr buildSyntaxNode(Recycled& recycled, Expression& e, bool owned, Ptr* c) {
  // The node's text: taken from a node nothing else holds, else copied.
  const auto withText = [&e, owned](auto build) {
    return owned ? build(std::move(e.name)) : build(static_cast<const std::string&>(e.name));
  };
  const auto elements = [&e, c] {
    return Children(std::make_move_iterator(c), std::make_move_iterator(c + e.children.size()));
  };
  switch (e.operationType) {
    case eCOMMAND:
      return buildCommand(recycled, e, c);
    case eOPERATOR:
      return buildOperator(recycled, e, c);
    case eFUNCTION: {
      auto call = narrowed<TarvFunctionCall>(c[0], e, 0, eFUNCTIONCALL);
      auto retType = narrowed<TarvVariableType>(c[3], e, 3, eVARIABLETYPE);
      return buildNode<TarvFunction>(recycled, e, std::move(call), std::move(c[1]), std::move(c[2]),
                                     std::move(retType));
    }
    case eFUNCTIONCALL:
      return buildNode<TarvFunctionCall>(recycled, e, narrowed<TarvVariable>(c[0], e, 0, eVARIABLE),
                                         std::move(c[1]));
    case eVARIABLE:
      return withText([&recycled, &e](auto&& name) {
        return buildNode<TarvVariable>(recycled, e, std::forward<decltype(name)>(name));
      });
    case eARRAY:
      return buildNode<TarvArray>(recycled, e, narrowed<TarvVariable>(c[0], e, 0, eVARIABLE),
                                  std::move(c[1]));
    case eARGLIST:
      return buildNode<TarvArgList>(recycled, e, elements());
    case eDECLLIST:
      return buildNode<TarvDeclList>(recycled, e, elements());
    case ePARAMLIST:
      return buildNode<TarvParamList>(recycled, e, elements());
    case eSTMTLIST:
      return buildNode<TarvStmtList>(recycled, e, elements());
    case eLABEL:
      return buildNode<TarvLabel>(recycled, e);
    case eVARIABLETYPE:
      return buildNode<TarvVariableType>(recycled, e);
    case eVALUE:
      if (e.varType != eSTRING) return buildNode<TarvValue>(recycled, e, e.value);
      return withText([&recycled, &e](auto&& text) {
        return buildNode<TarvValue>(recycled, e, std::forward<decltype(text)>(text));
      });
  }
  return nullptr;
}

// Lets go of the children of `e`, a node nothing but its parent (or the caller) holds, once it is
// converted. A child held by nothing else was converted as owned and has let go of its own children: it
// goes at once, without a count to drop, its memory kept for the nodes still to build. A child held twice
// keeps its subtree for its other holder.
void releaseConvertedChildren(Recycled& recycled, Expression& e) {
  for (ExpressionRef& link : e.children) {
    Expression* child = link.release();
    if (child == nullptr) continue;
    if (child->references.count() == 1) {
      recycled.keep(child);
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
Ptr convertDeepTree(Recycled& recycled, Expression& root, bool owned, CancelPoll* cancel) {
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
        converted.push_back(buildSyntaxNode(recycled, *child, childOwned, nullptr));
        if (childOwned) releaseConvertedChildren(recycled, *child);
      } else {
        pending.push_back({child, converted.size(), 0, childCount, childOwned});
      }
      continue;
    }
    if (cancel != nullptr) cancel->step();
    const bool nodeOwned = top.owned;
    const std::size_t first = top.firstChild;
    Ptr node = buildSyntaxNode(recycled, e, nodeOwned, converted.data() + first);
    converted.resize(first);
    converted.push_back(std::move(node));
    if (nodeOwned) releaseConvertedChildren(recycled, e);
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
        Ptr node = buildNode<TarvFunctionCall>(recycled_, e, named ? narrow<TarvVariable>(callee) : nullptr,
                                               std::move(arguments));
        if (owned) releaseConvertedChildren(recycled_, e);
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
        Ptr node = buildList(recycled_, e, std::move(elements));
        if (owned) releaseConvertedChildren(recycled_, e);
        return node;
      }
      default:
        break;
    }
    const std::size_t count = convertedChildCount(e);
    Ptr children[4];
    for (std::size_t i = 0; i < count; ++i) children[i] = child(e, i, owned, level);
    step();
    Ptr node = buildSyntaxNode(recycled_, e, owned, children);
    if (owned) releaseConvertedChildren(recycled_, e);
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
    if (e.operationType == eVALUE) return buildNode<TarvValue>(recycled_, e, e.value);
    if (owned) return buildNode<TarvVariable>(recycled_, e, std::move(e.name));
    return buildNode<TarvVariable>(recycled_, e, static_cast<const std::string&>(e.name));
  }

  template <class T>
  static std::unique_ptr<T> narrow(Ptr& node) {
    return std::unique_ptr<T>(static_cast<T*>(node.release()));
  }

  // A binary, assignment, increment or decrement operator: both operands, then the operator's class.
  Ptr convertOperator(Expression& e, bool owned, int level) {
    Ptr operands[2] = {child(e, 0, owned, level), child(e, 1, owned, level)};
    step();
    Ptr node = buildOperator(recycled_, e, operands);
    if (owned) releaseConvertedChildren(recycled_, e);
    return node;
  }

  // The converted child at `index`, null for an absent one.
  Ptr child(Expression& e, std::size_t index, bool owned, int level) {
    return index < e.children.size() ? child(e.children[index], owned, level) : nullptr;
  }

  static Ptr buildList(Recycled& recycled, const Expression& e, Children&& elements) {
    switch (e.operationType) {
      case eARGLIST:
        return buildNode<TarvArgList>(recycled, e, std::move(elements));
      case eDECLLIST:
        return buildNode<TarvDeclList>(recycled, e, std::move(elements));
      case ePARAMLIST:
        return buildNode<TarvParamList>(recycled, e, std::move(elements));
      default:
        return buildNode<TarvStmtList>(recycled, e, std::move(elements));
    }
  }

  Ptr child(const ExpressionRef& link, bool owned, int level) {
    Expression* node = link.get();
    if (node == nullptr) return nullptr;
    const bool childOwned = owned && node->references.count() == 1;
    if (isLeaf(*node)) return leaf(*node, childOwned);
    if (level >= kRecursiveLevels) return convertDeepTree(recycled_, *node, childOwned, cancel_);
    return convert(*node, childOwned, level + 1);
  }

  void step() {
    if (cancel_ != nullptr) cancel_->step();
  }

  CancelPoll* cancel_;
  Recycled recycled_;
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
