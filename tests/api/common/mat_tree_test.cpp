// MatTree and pathToBranch: splitting paths, natural field order, provisional elements, the capped index.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/common/mat_tree.h"
#include "errors/exception.h"
#include "logging/log_capture.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_scalar.h"
#include "nodes/common/vx_node_none.h"

namespace oxmira {
namespace {

using SharedTree = MatTree<std::shared_ptr<VxNode>>;
using UniqueTree = MatTree<std::unique_ptr<VxNode>>;
using Branch = SharedTree::Branch;

// Fixes the pointer type to shared_ptr, so the tests need only a path. The flags turn off two
// rewrites: numeric segments becoming indices, and dots in names becoming underscores.
Branch branch(const std::string& path, bool indices = true, bool dots = true) {
  return pathToBranch<std::shared_ptr<VxNode>>(path, indices, dots);
}

std::shared_ptr<VxNode> doubleNode(double value) {
  return std::make_shared<VxData<CoreDouble>>(true, CoreDouble(1, value));
}

// A number in a path is the index of the name after it, so "/dev1/demods/1/sample" ends in
// sample[1]. The last of several numbers counts ("/a/1/2/b" gives b[2]), and a number that ends
// the path gets the name "value". Empty segments from doubled or trailing slashes are dropped.
TEST(MatTreeTest, PathsSplitIntoBranches) {
  const std::pair<std::string, Branch> cases[] = {
      {"/dev1/demods/1/sample", {{"dev1", 0}, {"demods", 0}, {"sample", 1}}},
      {"/dev1/sigouts/0/amplitudes/3", {{"dev1", 0}, {"sigouts", 0}, {"amplitudes", 0}, {"value", 3}}},
      {"/a/1/2/b", {{"a", 0}, {"b", 2}}},
      {"//dev1//x/", {{"dev1", 0}, {"x", 0}}},
      {"/scope.wave/x", {{"scope_wave", 0}, {"x", 0}}},
      {"/5/a", {{"a", 5}}},
      {"/a/5", {{"a", 0}, {"value", 5}}},
      {"/", {}},
      {"", {}},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(branch(path), expected) << path;
  }
  // Without indices the number is a name of its own, and each element has index 0.
  EXPECT_EQ(branch("/dev1/demods/1/sample", false),
            (Branch{{"dev1", 0}, {"demods", 0}, {"1", 0}, {"sample", 0}}));
  EXPECT_EQ(branch("/scope.wave/x", true, false), (Branch{{"scope.wave", 0}, {"x", 0}}));
}

TEST(MatTreeTest, IndicesAreCapped) {
  // 1048575 is the greatest index taken. The refused ones are the next number, the largest 64-bit
  // value, and one too long for 64 bits, which must not wrap into range.
  EXPECT_EQ(branch("/a/1048575").back().index, 1048575u);
  for (const std::string path : {"/a/1048576/b", "/a/18446744073709551615", "/a/99999999999999999999999"}) {
    try {
      branch(path);
      ADD_FAILURE() << path;
    } catch (const Exception& e) {
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos);
    }
  }
  SharedTree root;
  // The refusal comes before the field is made, so the root stays without fields.
  EXPECT_THROW(root("a", kMatTreeMaxIndex + 1), Exception);
  EXPECT_FALSE(root.hasFields());
}

TEST(MatTreeTest, FieldsAreInNaturalOrderAndShareEqualNames) {
  SharedTree root;
  // Digits compare as numbers, so 9 comes before 10 and x2 before x10; plain text order would swap
  // both pairs.
  for (const std::string name : {"10", "x10", "9", "x2"}) {
    root(name, 0).setValue(doubleNode(1));
  }
  const std::vector<std::pair<std::string, size_t>> expected{{"9", 1}, {"10", 1}, {"x2", 1}, {"x10", 1}};
  EXPECT_EQ(root.children(), expected);
  SharedTree& first = root("ch01", 0);
  // "ch01" and "ch1" are one field under this order. The spelling used first stays as its name.
  EXPECT_EQ(&root("ch1", 0), &first);
  EXPECT_EQ(first.name(), "ch01");
  EXPECT_EQ(first.parent(), &root);
}

TEST(MatTreeTest, SharedPrefixesShareElements) {
  SharedTree root;
  root(branch("/a/b")).setValue(doubleNode(1));
  root(branch("/a/c")).setValue(doubleNode(2));
  const auto children = root.at("a", 0).children();
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0].first, "b");
  EXPECT_EQ(children[1].first, "c");
  // An empty branch leads nowhere, so the lookup returns the root itself.
  EXPECT_EQ(&root(Branch{}), &root);
}

TEST(MatTreeTest, LookupsMarkNewElementsProvisional) {
  SharedTree root;
  SharedTree& third = root("a", 2);
  // Asking for index 2 grows the field to three elements, but only the one asked for is marked.
  // Looking up the existing element 1 later does not mark it either.
  EXPECT_EQ(root.children().front().second, 3u);
  EXPECT_TRUE(third.isProvisional());
  EXPECT_FALSE(root.at("a", 0).isProvisional());
  EXPECT_FALSE(root("a", 1).isProvisional());
  EXPECT_THROW(third.children(), Exception);
  EXPECT_THROW(third.value(), Exception);

  SharedTree& fifth = root("a", 4);
  EXPECT_EQ(root.children().front().second, 5u);
  // Growing the field from three to five elements must not move the old ones, because callers hold
  // references to them.
  EXPECT_EQ(&root.at("a", 2), &third);
  EXPECT_TRUE(fifth.isProvisional());

  third.setValue(doubleNode(3));
  EXPECT_TRUE(third.children().empty());
  EXPECT_EQ(third.value()->toDouble(), 3.0);
  // An empty node, or none, is an empty field.
  third.setValue(std::make_shared<VxNodeNone>(false));
  try {
    third.value();
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Empty field. Tried to read from an empty field.");
  }
}

TEST(MatTreeTest, ValuesClearTheProvisionalMarkUpwards) {
  SharedTree root;
  SharedTree& leaf = root(branch("/x/y/z"));
  EXPECT_TRUE(leaf.isProvisional());
  leaf.setValue(doubleNode(1));
  // Walks from z to the root, whose parent is null; one value at the leaf clears the mark on the
  // whole way up.
  for (const SharedTree* node = &leaf; node != nullptr; node = node->parent()) {
    EXPECT_FALSE(node->isProvisional());
  }
}

TEST(MatTreeTest, AddChildReplacesAFieldWithAWarning) {
  logging::testing::LogCapture capture({}, logging::Severity::warning);
  SharedTree root;
  root("a", 1).setValue(doubleNode(1));
  root.addChild("a", 3);
  EXPECT_EQ(root.children().front().second, 3u);
  // The value was stored at index 1. That index exists in the new field of three, but holds
  // nothing.
  EXPECT_FALSE(root.at("a", 1).storedValue());
  EXPECT_NE(capture.text().find("MATTree: Field a did already exist and was replaced by the new structure."),
            std::string::npos);
  root.resize("a", 1);
  EXPECT_EQ(root.children().front().second, 1u);
}

// With unique_ptr the value is moved into the tree and read in place, so this test also keeps the
// template free of node copies.
TEST(MatTreeTest, UniqueInstanceOwnsItsNodes) {
  UniqueTree root;
  auto& leaf = root(pathToBranch<std::unique_ptr<VxNode>>("/dev1/x", true, true));
  leaf.setValue(std::make_unique<VxData<CoreDouble>>(true, CoreDouble(1, 4.0)));
  EXPECT_EQ(root.at("dev1", 0).at("x", 0).value()->toDouble(), 4.0);
}

}  // namespace
}  // namespace oxmira
