// The cache planner's table of per-node records: values found by the node, kept where they are while the
// table grows, the null node a key like any other, and an emptied table ready for new nodes.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "vxAWG/vxAWGCompilerLib/lowering/node.h"
#include "vxAWG/vxAWGCompilerLib/prefetch/node_table.h"

namespace oxmira::testing {
namespace {

TEST(NodeTable, FindsEveryNodesValueAndKeepsValuesInPlace) {
  std::vector<std::shared_ptr<Node>> nodes;
  for (int i = 0; i < 3000; ++i) nodes.push_back(std::make_shared<Node>());
  NodeTable<int> table;
  EXPECT_EQ(table.find(nodes[0].get()), nullptr);
  int& first = table[nodes[0].get()];
  first = -1;
  // Thousands of nodes later (the slots grew several times) the first value is where it was.
  for (std::size_t i = 1; i < nodes.size(); ++i) table[nodes[i].get()] = static_cast<int>(i);
  EXPECT_EQ(&table[nodes[0].get()], &first);
  EXPECT_EQ(first, -1);
  EXPECT_EQ(table.size(), nodes.size());
  for (std::size_t i = 1; i < nodes.size(); ++i) {
    const int* found = table.find(nodes[i].get());
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(*found, static_cast<int>(i));
  }
  // A node asked for again is not entered twice; one never entered is not found.
  table[nodes[5].get()] += 100;
  EXPECT_EQ(*table.find(nodes[5].get()), 105);
  EXPECT_EQ(table.size(), nodes.size());
  const auto other = std::make_shared<Node>();
  EXPECT_EQ(table.find(other.get()), nullptr);

  // The null node has a value of its own.
  EXPECT_EQ(table.find(nullptr), nullptr);
  table[nullptr] = 42;
  EXPECT_EQ(*table.find(nullptr), 42);
  EXPECT_EQ(table.size(), nodes.size() + 1);

  // Emptied, it finds nothing, and values made anew start at their default.
  table.clear();
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.find(nodes[1].get()), nullptr);
  EXPECT_EQ(table.find(nullptr), nullptr);
  EXPECT_EQ(table[nodes[1].get()], 0);
  EXPECT_EQ(table[nullptr], 0);
}

TEST(NodeTable, ClearedValuesLetGoOfWhatTheyHeld) {
  NodeTable<std::shared_ptr<Node>> table;
  const auto node = std::make_shared<Node>();
  table[node.get()] = node;
  EXPECT_EQ(node.use_count(), 2);
  table.clear();
  EXPECT_EQ(node.use_count(), 1);
}

}  // namespace
}  // namespace oxmira::testing
