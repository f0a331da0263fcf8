#pragma once
// A node of the play graph: the graph of everything a program plays, loads or configures, one node per
// placeholder of the instruction list, built while the syntax tree is evaluated. Nodes are always held by
// shared pointers.

#include <memory>

namespace oxmira {

class Node : public std::enable_shared_from_this<Node> {};

}  // namespace oxmira
