// The node factory and the node tree operations over real containers.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "errors/exception.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_node_factory.h"
#include "nodes/common/core_node_tree.h"
#include "nodes/common/core_scalar.h"
#include "nodes/common/vx_node.h"

namespace oxmira {
namespace {

TEST(CoreNodeFactory, EveryValueTypeCodeYieldsItsNode) {
  struct Case {
    uint32_t code;
    bool hasTimestamp;
  };
  const Case withNodes[] = {
      {4, false}, {8, true},  {35, true},  {36, true}, {1, false}, {2, false}, {3, true},   {5, true},
      {6, true},  {7, false}, {16, false}, {32, true}, {33, true}, {34, true}, {38, true},  {46, true},
      {47, true}, {48, true}, {50, true},  {64, true}, {65, true}, {66, true}, {67, true},  {68, true},
      {69, true}, {70, true}, {71, true},  {72, true}, {73, true}, {74, true}, {75, false}, {76, true}};
  for (const auto& c : withNodes) {
    const auto node = CoreNodeFactory::makeNode(static_cast<VXValueType_enum>(c.code), VX_API_LEVEL6);
    ASSERT_NE(node, nullptr) << c.code;
    EXPECT_EQ(node->hasTimestamp(), c.hasTimestamp) << c.code;
    // A new node is not without chunks: it starts with one chunk that holds no data. size() counts
    // chunks, emptyChunks() looks at their contents.
    EXPECT_EQ(node->size(), 1u) << c.code;
    EXPECT_TRUE(node->emptyChunks()) << c.code;
  }
  // The node is a temporary that lives until the end of the full expression, so the raw pointer
  // may be tested here but must not be stored.
  EXPECT_NE(dynamic_cast<VxData<CoreDouble>*>(
                CoreNodeFactory::makeNode(VX_VALUE_TYPE_DOUBLE_DATA, VX_API_LEVEL1).get()),
            nullptr);
  // The API level picks the element type for the same code: level 5 gives plain std::string
  // elements, level 6 gives CoreString.
  EXPECT_NE(dynamic_cast<VxData<std::string>*>(
                CoreNodeFactory::makeNode(VX_VALUE_TYPE_BYTE_ARRAY_TS, VX_API_LEVEL5).get()),
            nullptr);
  EXPECT_NE(dynamic_cast<VxData<CoreString>*>(
                CoreNodeFactory::makeNode(VX_VALUE_TYPE_BYTE_ARRAY_TS, VX_API_LEVEL6).get()),
            nullptr);
}

TEST(CoreNodeFactory, CodesWithoutNodeAreRefused) {
  auto messageOf = [](uint32_t code) {
    try {
      CoreNodeFactory::makeNode(static_cast<VXValueType_enum>(code), VX_API_LEVEL6);
    } catch (const Exception& e) {
      return std::string(e.what());
    }
    // Returned when nothing was thrown, so a code that is wrongly accepted fails the comparison
    // with a readable text.
    return std::string("<no exception>");
  };
  EXPECT_EQ(messageOf(0), "Invalid node type (0).");
  // These codes lie in gaps between known codes or directly after one, such as 37 between 36 and
  // 38. Code 0 has a message of its own.
  for (uint32_t code : {9u, 37u, 49u, 63u, 77u}) {
    EXPECT_EQ(messageOf(code),
              "Unknown node type (" + std::to_string(code) + "). Consider to upgrade the Kestro API.");
  }
}

std::shared_ptr<VxNode> doubleNode(size_t chunks) {
  std::shared_ptr<VxNode> node = CoreNodeFactory::makeNode(VX_VALUE_TYPE_DOUBLE_DATA_TS, VX_API_LEVEL6);
  // The factory node already has one chunk; resize sets the count to the given number, and 0
  // leaves a node without chunks.
  node->resize(chunks);
  return node;
}

TEST(CoreNodeTree, MapOperations) {
  CoreNodeTree tree;
  EXPECT_EQ(getChunkCount(tree), 0u);
  // Access by operator[] inserts the path with a null node, as in a standard map, whereas at()
  // throws for an unknown path.
  tree["/missing"];
  EXPECT_TRUE(tree.contains("/missing"));
  EXPECT_EQ(tree.at("/missing"), nullptr);
  EXPECT_THROW(tree.at("/other"), std::out_of_range);

  auto first = doubleNode(3);
  EXPECT_TRUE(tree.insert("/a", first).second);
  // Inserting an existing path is refused and keeps the first node; the new one is dropped.
  EXPECT_FALSE(tree.insert("/a", doubleNode(1)).second);
  EXPECT_EQ(tree.at("/a"), first);
  EXPECT_EQ(tree.erase("/nothing"), 0u);
  EXPECT_EQ(tree.erase("/missing"), 1u);
  tree.insert("/b", doubleNode(1));
  // The count is 3, not the sum 4 of both nodes.
  EXPECT_EQ(getChunkCount(tree), 3u);

  // Every node grows by one chunk, whatever its length: 3 becomes 4 and 1 becomes 2.
  appendChunks(tree);
  EXPECT_EQ(tree.at("/a")->size(), 4u);
  EXPECT_EQ(tree.at("/b")->size(), 2u);
}

TEST(CoreNodeTree, CopyToMergesByPath) {
  CoreNodeTree source;
  source.insert("/a", doubleNode(2));
  source.insert("/c", doubleNode(3));
  CoreNodeTree target;
  target.insert("/b", doubleNode(1));
  copyTo(source, target);
  ASSERT_TRUE(target.contains("/a") && target.contains("/c"));
  EXPECT_EQ(target.at("/a")->size(), 2u);
  EXPECT_EQ(target.at("/c")->size(), 3u);
  EXPECT_EQ(target.at("/b")->size(), 4u);  // grown by the chunk count of the next source node, /c
  // The target gets a node object of its own, so later growth of one tree's node does not change
  // the other's list.
  EXPECT_NE(target.at("/a"), source.at("/a"));

  CoreNodeTree second;
  second.insert("/a", doubleNode(1));
  second.insert("/z", doubleNode(1));
  copyTo(source, second);
  // The path exists on both sides, so the 2 source chunks are added to the 1 already there. "/z"
  // sorts after the last source path and is not grown.
  EXPECT_EQ(second.at("/a")->size(), 3u);
  EXPECT_EQ(second.at("/z")->size(), 1u);
}

TEST(CoreNodeTree, TransferToRemovesEmptyOrGrowsPassedNodes) {
  CoreNodeTree source;
  source.insert("/b", doubleNode(3));
  CoreNodeTree target;
  target.insert("/a", doubleNode(0));
  target.insert("/b", doubleNode(0));
  // "/a" sorts before the source's "/b" and is empty, so it is removed. "/b" receives 2 of the 3
  // source chunks, the limit given as the last argument.
  transferTo(source, target, 2);
  EXPECT_FALSE(target.contains("/a"));
  EXPECT_EQ(target.at("/b")->size(), 2u);

  CoreNodeTree fresh;
  fresh.insert("/b", doubleNode(3));
  CoreNodeTree kept;
  kept.insert("/a", doubleNode(1));
  transferTo(fresh, kept, 2);
  // "/a" is passed as well but holds a chunk, so it is kept and grows by the limit: 1 + 2 = 3.
  EXPECT_EQ(kept.at("/a")->size(), 3u);
}

}  // namespace
}  // namespace oxmira
