#pragma once
// A tree of node-path tokens with a payload per node.
//
// Every node stands for one token of a slash-separated path (dev1234 in /dev1234/demods/0/sample) and carries
// a `T` chosen by the user: the broker records which kernel serves a path, the fair queue keeps the queue of
// streamed values of a path. The index answers three questions: the node of one exact path, the nodes whose
// tokens match a path in which some tokens are '*' patterns, and every node below a node.
//
//   PathIndex<int> index;
//   index.addPath("/dev1234/demods/0").first.payload = 7;
//   index.doMatch(index.root(), tokenizePath("/dev1234/*"), [](auto& node) { ... },
//                 IncludeHidden(false), Recursive(true), MatchWildcards(true));
//
// Tokens are the maximal runs of characters other than '/' (tokenizePath): leading, trailing and repeated
// slashes do not matter, case does. A node never moves while it exists, so references to it stay valid until
// it or an ancestor is erased. One index is used from one thread; it takes no lock.

#include <boost/container/flat_set.hpp>
#include <boost/range/adaptor/filtered.hpp>
#include <boost/range/adaptor/indirected.hpp>
#include <boost/range/any_range.hpp>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "utils/path/node_path.h"
#include "utils/typed_value.h"

namespace oxmira {

struct IncludeHiddenTag {};
struct RecursiveTag {};
struct MatchWildcardsTag {};
using IncludeHidden = TypedValue<bool, IncludeHiddenTag>;
using Recursive = TypedValue<bool, RecursiveTag>;
using MatchWildcards = TypedValue<bool, MatchWildcardsTag>;
using PathTokenView = TypedValue<std::string_view, PathTokenViewTag>;

// True when the whole token matches the whole pattern, '*' standing for any run of characters (the empty run
// included) and every other byte for itself. Backtracks only to the last '*', so the work is bounded by the
// product of the two lengths.
bool wildcardMatch(std::string_view pattern, std::string_view token) noexcept;
inline bool isWildcardPattern(std::string_view token) noexcept {
  return token.find('*') != std::string_view::npos;
}

// An erase action that does nothing.
struct DoNothing {
  template <class... A>
  void operator()(A&&...) const noexcept {}
};

template <class T>
class PathIndex;

template <class T>
class PathIndexNode {
 public:
  using ChildRange = boost::any_range<PathIndexNode&, boost::forward_traversal_tag, PathIndexNode&, std::ptrdiff_t>;

  // Orders children by their tokens as byte strings (std::string's order); finds a child by a token view.
  struct LexicalOrder {
    using is_transparent = void;
    bool operator()(const std::unique_ptr<PathIndexNode>& a, const std::unique_ptr<PathIndexNode>& b) const {
      return a->token() < b->token();
    }
    bool operator()(const std::unique_ptr<PathIndexNode>& a, std::string_view b) const { return a->token() < b; }
    bool operator()(std::string_view a, const std::unique_ptr<PathIndexNode>& b) const { return a < b->token(); }
  };
  using Children = boost::container::flat_set<std::unique_ptr<PathIndexNode>, LexicalOrder>;

  PathIndexNode(std::uint32_t id, TokensVector tokens) : id_(id), tokens_(std::move(tokens)) {}
  PathIndexNode(const PathIndexNode&) = delete;
  PathIndexNode& operator=(const PathIndexNode&) = delete;

  // The child carrying `token`, and true when it was made by this call.
  std::pair<PathIndexNode&, bool> addChild(std::uint32_t id, PathTokenView token) {
    auto found = children_.find(token.value());
    if (found != children_.end()) {
      return {**found, false};
    }
    auto child = std::make_unique<PathIndexNode>(id, TokensVector(tokens_, token));
    child->parent_ = this;
    auto inserted = children_.insert(std::move(child)).first;
    return {**inserted, true};
  }

  // The child whose token equals `token` exactly, hidden or not.
  PathIndexNode* child(std::string_view token) const {
    auto found = children_.find(token);
    return found == children_.end() ? nullptr : found->get();
  }

  // The children in token order, without the hidden ones unless asked for.
  ChildRange allChildren(IncludeHidden includeHidden) const {
    const bool all = includeHidden.value();
    return derefRange() | boost::adaptors::filtered([all](const PathIndexNode& n) { return all || !n.hidden; });
  }
  // The children of allChildren whose token matches the pattern, tested lazily as the range is walked.
  ChildRange wildcardMatching(PathTokenView pattern, IncludeHidden includeHidden) const {
    const bool all = includeHidden.value();
    const std::string_view text = pattern.value();
    return derefRange() | boost::adaptors::filtered([all, text](const PathIndexNode& n) {
             return (all || !n.hidden) && wildcardMatch(text, n.token());
           });
  }
  // The children as node references.
  ChildRange derefRange() const { return children_ | boost::adaptors::indirected; }

  PathIndexNode* parent() const noexcept { return parent_; }
  const Children& children() const noexcept { return children_; }
  std::uint32_t id() const noexcept { return id_; }
  const TokensVector& tokens() const noexcept { return tokens_; }
  const std::string& token() const noexcept { return tokens_.lastToken(); }
  // Number of tokens from the root; 0 for the root.
  std::uint64_t depth() const noexcept { return tokens_.size(); }

  // Left out of wildcard matches and subtree walks unless hidden nodes are asked for.
  bool hidden = false;
  T payload{};

 private:
  friend class PathIndex<T>;

  PathIndexNode* parent_ = nullptr;
  Children children_;
  std::uint32_t id_;
  TokensVector tokens_;
};

template <class T>
class PathIndex {
 public:
  using Node = PathIndexNode<T>;
  using Tokens = std::vector<std::string_view>;

  PathIndex() : root_(std::make_unique<Node>(nextId_++, TokensVector())) {}
  PathIndex(const PathIndex&) = delete;
  PathIndex& operator=(const PathIndex&) = delete;
  PathIndex(PathIndex&&) noexcept = default;
  PathIndex& operator=(PathIndex&&) noexcept = default;

  Node& root() noexcept { return *root_; }
  const Node& root() const noexcept { return *root_; }

  // The node of the path's last token, and true when this call made it; the missing nodes on the way are
  // made too. An id is drawn for every token, also for existing nodes. A path without tokens gives the root
  // and false.
  std::pair<Node&, bool> addPath(std::string_view path) {
    Node* node = root_.get();
    bool created = false;
    for (std::string_view token : tokenizePath(path)) {
      auto [child, made] = node->addChild(nextId_++, PathTokenView(token));
      node = &child;
      created = made;
    }
    return {*node, created};
  }

  // The node whose tokens equal the path's one by one ('*' is an ordinary character), or null; null for a
  // path without tokens.
  Node* find(std::string_view path) const {
    const Tokens tokens = tokenizePath(path);
    if (tokens.empty()) {
      return nullptr;
    }
    Node* node = root_.get();
    for (std::string_view token : tokens) {
      node = node->child(token);
      if (node == nullptr) {
        return nullptr;
      }
    }
    return node;
  }

  // Removes every node that matches the whole path (wildcards allowed, hidden nodes included) with
  // everything below it. `action` is called with each node before it goes. Ancestors stay.
  template <class F = DoNothing>
  void erase(std::string_view path, F&& action = F()) {
    std::vector<Node*> matched;
    doFullMatch(*root_, path, [&matched](Node& node) { matched.push_back(&node); }, IncludeHidden(true),
                MatchWildcards(true));
    for (Node* node : matched) {
      eraseNode(*node, action);
    }
  }

  // Calls `visitor` for every node at the path's depth whose tokens match the path's level by level.
  template <class F>
  void doFullMatch(Node& node, std::string_view path, F&& visitor, IncludeHidden includeHidden,
                   MatchWildcards matchWildcards) {
    const Tokens tokens = tokenizePath(path);
    const std::uint64_t depth = tokens.size();
    if (depth == 0) {
      return;
    }
    doMatch(
        node, std::span<const std::string_view>(tokens),
        [&visitor, depth](Node& child) {
          if (child.depth() == depth) {
            visitor(child);
          }
          return child.depth() < depth;
        },
        includeHidden, Recursive(false), matchWildcards);
  }

  // The first token and the rest.
  template <class Range>
  static std::pair<PathTokenView, Range> next(Range tokens) {
    return {PathTokenView(*tokens.begin()), Range(std::next(tokens.begin()), tokens.end())};
  }

  // Walks the tokens level by level from `node`: for every child that the first token selects (by '*'
  // pattern when MatchWildcards is set, else the exact child), the visitor is called, then the walk goes on
  // from it with the remaining tokens. When the tokens run out and Recursive is set, every node below is
  // visited. A visitor that returns bool false keeps the walk from descending below that node.
  template <class Range, class F>
  void doMatch(Node& node, const Range& tokens, F&& visitor, IncludeHidden includeHidden, Recursive recursive,
               MatchWildcards matchWildcards) {
    if (std::begin(tokens) == std::end(tokens)) {
      if (recursive.value()) {
        doMatchAll(node, visitor, includeHidden);
      }
      return;
    }
    auto [token, rest] = next(std::span<const std::string_view>(std::begin(tokens), std::end(tokens)));
    if (matchWildcards.value() && isWildcardPattern(token.value())) {
      for (Node& child : node.wildcardMatching(token, includeHidden)) {
        if (visitAndDescend(visitor, child)) {
          doMatch(child, rest, visitor, includeHidden, recursive, matchWildcards);
        }
      }
    } else if (Node* child = node.child(token.value())) {
      if (visitAndDescend(visitor, *child)) {
        doMatch(*child, rest, visitor, includeHidden, recursive, matchWildcards);
      }
    }
  }

  // Visits every node below `node` depth first, each before its children, siblings in token order.
  template <class F>
  void doMatchAll(Node& node, F&& visitor, IncludeHidden includeHidden) {
    for (Node& child : node.allChildren(includeHidden)) {
      if (visitAndDescend(visitor, child)) {
        doMatchAll(child, visitor, includeHidden);
      }
    }
  }

  // Removes one node and its subtree from its parent, children first.
  template <class F>
  static void eraseNode(Node& node, F&& action) {
    while (!node.children_.empty()) {
      eraseNode(**node.children_.begin(), action);
    }
    action(node);
    if (Node* parent = node.parent_) {
      auto found = parent->children_.find(std::string_view(node.token()));
      if (found != parent->children_.end()) {
        parent->children_.erase(found);
      }
    }
  }

 private:
  template <class F>
  static bool visitAndDescend(F& visitor, Node& node) {
    if constexpr (std::is_same_v<std::invoke_result_t<F&, Node&>, bool>) {
      return visitor(node);
    } else {
      visitor(node);
      return true;
    }
  }

  std::uint32_t nextId_ = 0;
  std::unique_ptr<Node> root_;
};

}  // namespace oxmira
