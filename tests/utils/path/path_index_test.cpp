#include "utils/path/path_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace oxmira {
namespace {

using Index = PathIndex<int>;

std::vector<std::string> matched(Index& index, std::string_view path, bool recursive, bool wildcards) {
  std::vector<std::string> visited;
  index.doMatch(
      index.root(), tokenizePath(path), [&](Index::Node& node) { visited.push_back(node.tokens().asString()); },
      IncludeHidden(false), Recursive(recursive), MatchWildcards(wildcards));
  return visited;
}

TEST(PathIndex, AddPathNumbersNodesAndFindsExistingOnes) {
  Index index;
  auto [demods, created] = index.addPath("/dev1234/demods");
  EXPECT_TRUE(created);
  EXPECT_EQ(demods.id(), 2u);
  EXPECT_EQ(demods.parent()->id(), 1u);
  EXPECT_EQ(demods.depth(), 2u);
  EXPECT_EQ(demods.token(), "demods");
  EXPECT_EQ(demods.tokens().asString(), "/dev1234/demods");

  // Existing: nothing is made, but an id is drawn per token.
  auto again = index.addPath("//dev1234//demods/");
  EXPECT_FALSE(again.second);
  EXPECT_EQ(&again.first, &demods);
  EXPECT_EQ(index.addPath("dev1234/demods/x").first.id(), 7u);

  for (const char* none : {"", "/", "//"}) {
    auto root = index.addPath(none);
    EXPECT_EQ(&root.first, &index.root());
    EXPECT_FALSE(root.second);
  }
  EXPECT_EQ(index.addPath("/y").first.id(), 8u);

  EXPECT_EQ(index.find("/dev1234"), demods.parent());
  EXPECT_EQ(index.find("dev1234/"), demods.parent());
  EXPECT_EQ(index.find("/DEV1234"), nullptr);
  EXPECT_EQ(index.find("/dev*"), nullptr);
  EXPECT_EQ(index.find("/"), nullptr);
}

TEST(PathIndex, WildcardPatternsMatchWholeTokens) {
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"dem*", "demods", true},  {"dem*", "dem", true},     {"dem*", "xdemods", false},
      {"*s", "demods", true},    {"*s", "s", true},         {"d*m*s", "demods", true},
      {"d*m*s", "dms", true},    {"d*m*s", "demo", false},  {"*", "anything", true},
      {"*34", "dev1234", true},  {"d*v*4", "dev1234", true}, {"dev*", "DEV1234", false},
      {"dev*", "mydev", false},  {"dev?234", "dev1234", false}, {"dev?234", "dev?234", true},
      {"**", "abc", true},       {"a**c", "ac", true},      {"abc", "abc", true},
      {"abc", "abcd", false},    {"*", "", true},
  };
  for (const auto& [pattern, token, matches] : cases) {
    EXPECT_EQ(wildcardMatch(pattern, token), matches) << pattern << " vs " << token;
  }
}

TEST(PathIndex, MatchVisitsEveryNodeAlongTheWayAndBelowWhenRecursive) {
  Index index;
  for (const char* path : {"/dev1234/demods/0/sample", "/dev1234/auxins/0/sample", "/dev12345/demods/0",
                           "/dev1234/*"}) {
    index.addPath(path);
  }
  EXPECT_EQ(matched(index, "/dev1234/*", false, true),
            (std::vector<std::string>{"/dev1234", "/dev1234/*", "/dev1234/auxins", "/dev1234/demods"}));
  EXPECT_EQ(matched(index, "/dev1234/*", false, false), (std::vector<std::string>{"/dev1234", "/dev1234/*"}));
  EXPECT_EQ(matched(index, "/dev1234/a*", true, true),
            (std::vector<std::string>{"/dev1234", "/dev1234/auxins", "/dev1234/auxins/0",
                                      "/dev1234/auxins/0/sample"}));
  // No token and recursive: every node but the root.
  EXPECT_EQ(matched(index, "", true, true).size(), 11u);
  EXPECT_TRUE(matched(index, "", false, true).empty());

  // Hidden nodes stay out of wildcard matches and subtree walks, not out of exact steps.
  index.find("/dev1234/demods")->hidden = true;
  EXPECT_EQ(matched(index, "/dev1234/d*", true, true), std::vector<std::string>{"/dev1234"});
  EXPECT_EQ(matched(index, "/dev1234/demods", false, true),
            (std::vector<std::string>{"/dev1234", "/dev1234/demods"}));
}

TEST(PathIndex, ChildrenAreInByteOrder) {
  Index index;
  for (const char* path : {"/dev2", "/dev12", "/dev1", "/DEV1", "/ab", "/a"}) index.addPath(path);
  std::vector<std::string> tokens;
  for (auto& child : index.root().allChildren(IncludeHidden(true))) tokens.push_back(child.token());
  EXPECT_EQ(tokens, (std::vector<std::string>{"DEV1", "a", "ab", "dev1", "dev12", "dev2"}));
}

TEST(PathIndex, EraseRemovesSubtreesAndKeepsAncestors) {
  Index index;
  index.addPath("/a/b/c");
  index.addPath("/a/d");
  index.addPath("/x/y");
  index.addPath("/a/b").first.payload = 5;
  std::vector<std::string> erased;
  index.erase("/a/b", [&](Index::Node& node) { erased.push_back(node.tokens().asString()); });
  EXPECT_EQ(erased, (std::vector<std::string>{"/a/b/c", "/a/b"}));
  EXPECT_EQ(index.find("/a/b"), nullptr);
  ASSERT_NE(index.find("/a"), nullptr);
  EXPECT_NE(index.find("/a/d"), nullptr);

  index.erase("");
  EXPECT_NE(index.find("/x/y"), nullptr);
  index.erase("/*");
  EXPECT_TRUE(index.root().children().empty());
  // A new node after erasing gets a fresh payload.
  EXPECT_EQ(index.addPath("/a/b").first.payload, 0);
}

}  // namespace
}  // namespace oxmira
