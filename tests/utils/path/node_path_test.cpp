/*
 * Fixes the rules by which node path text is normalised, refused, compared, split and joined.
 * NodePath cleans and checks a single path, NodePaths applies the same checks to each part of a
 * comma-separated expression, and the token helpers work on the levels between slashes. Equality,
 * hashing and joined text all rest on the normalised form.
 */
#include "utils/path/node_path.h"

#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

#include "errors/exception.h"

namespace oxmira {
namespace {

using namespace std::string_literals;

TEST(NodePath, AcceptedFormsAreNormalised) {
  // Normalising lowers the case, adds a leading slash and drops a trailing one. The lone "*" is
  // the exception that gets no slash, whereas "**" does.
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"*", "*"},
      {"**", "/**"},
      {"/DEV1234/Demods/0/Sample", "/dev1234/demods/0/sample"},
      {"dev1234/demods/0/sample/", "/dev1234/demods/0/sample"},
      {"a.b/", "/a.b"},
      {"/dev1234/demods/0/sample.x", "/dev1234/demods/0/sample.x"},
      {"/dev1234/*/0/_x", "/dev1234/*/0/_x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NodePath(c.text).string(), c.expected) << c.text;
    // Repeats each case through a std::string, so that both argument types give the same result.
    EXPECT_EQ(NodePath(std::string(c.text)).string(), c.expected) << c.text;
  }
}

TEST(NodePath, RefusedFormsNameTheOffence) {
  const struct {
    // Held as std::string because one case contains a NUL, which would cut a C string short.
    // Messages quote the path after normalising: "/DEV-1" is reported as '/dev-1'. For a
    // multi-byte character only its first byte is named as the offence.
    std::string text;
    std::string message;
  } cases[] = {
      {"/dev1234//demods", "Path: '/dev1234//demods' is an illegal node path. '//' is disallowed."},
      {"/dev1234/demods/0/sample x",
       "Path: '/dev1234/demods/0/sample x' is an illegal node path. ' ' is disallowed."},
      {"/DEV-1", "Path: '/dev-1' is an illegal node path. '-' is disallowed."},
      {"/a\xC3\xA9", "Path: '/a\xC3\xA9' is an illegal node path. '\xC3' is disallowed."},
      {"/a\0b"s, "Path: '/a\0b' is an illegal node path. '\0' is disallowed."s},
      {"/a,b", "Path: '/a,b' is an illegal node path. ',' is disallowed."},
      {"/a.b/c", "Path: '/a.b/c' is an illegal node path: Dots are only allowed in leaf nodes"},
      {"a.b/c/", "Path: '/a.b/c' is an illegal node path: Dots are only allowed in leaf nodes"},
  };
  for (const auto& c : cases) {
    try {
      NodePath path(c.text);
      // Without this, a path that is wrongly accepted would pass silently, as the checks sit in
      // the handler.
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const VXIllegalPathException& e) {
      EXPECT_EQ(e.description().message, c.message);
      EXPECT_EQ(e.code().value(), 0x8000);
    }
  }
}

TEST(NodePath, OrderEqualityAndHash) {
  EXPECT_LT(NodePath("/a"), NodePath("/a/b"));
  EXPECT_LT(NodePath("/a/b"), NodePath("/b"));
  EXPECT_EQ(NodePath("/A"), NodePath("a"));
  // Equal paths must also hash equally, or the set would hold both spellings.
  std::unordered_set<NodePath> set{NodePath("/a"), NodePath("/A/")};
  EXPECT_EQ(set.size(), 1u);
  const TypedValue<std::string, PathTag> tagged = NodePath("/X");
  EXPECT_EQ(tagged.value(), "/x");
}

TEST(NodePaths, ExpressionsAndJoinedText) {
  // An empty part is not skipped but becomes the root: "/a,,/b" yields three paths with "/" in the
  // middle.
  const struct {
    const char* expression;
    std::vector<std::string> paths;
    const char* text;
  } cases[] = {
      {"/a,b", {"/a", "/b"}, "/a,/b"},
      {"/a,,/b", {"/a", "/", "/b"}, "/a,/,/b"},
      {"", {"/"}, "/"},
      {"/A", {"/a"}, "/a"},
  };
  for (const auto& c : cases) {
    const NodePaths paths(c.expression);
    std::vector<std::string> got;
    for (const auto& p : paths) got.push_back(p.string());
    EXPECT_EQ(got, c.paths) << c.expression;
    EXPECT_EQ(paths.string(), c.text);
    const NodePaths copy = paths;
    EXPECT_EQ(copy.string(), c.text);
  }
  // An empty list gives the same text as the empty expression.
  EXPECT_EQ(NodePaths(std::vector<NodePath>{}).string(), "/");
  EXPECT_EQ(NodePaths(NodePath("x")).string(), "/x");
  // Blanks after a comma are not trimmed, so the second path starts with an illegal character. One
  // bad path refuses the whole list.
  EXPECT_THROW(NodePaths("/a, /b"), VXIllegalPathException);
  EXPECT_THROW(NodePaths(std::vector<std::string>{"/a", "/b//c"}), VXIllegalPathException);
}

TEST(TokensVector, ChildOfParent) {
  const TokensVector root;
  EXPECT_EQ(root.size(), 0u);
  EXPECT_EQ(root.asString(), "");
  // Each vector is its parent's tokens plus one more, so a tree walk can extend a path level by
  // level. The root has no tokens and prints as empty text, not as "/".
  const TokensVector dev(root, TypedValue<std::string_view, PathTokenViewTag>("dev1"));
  const TokensVector demods(dev, TypedValue<std::string_view, PathTokenViewTag>("demods"));
  EXPECT_EQ(demods.size(), 2u);
  EXPECT_EQ(demods.lastToken(), "demods");
  EXPECT_EQ(demods.asString(), "/dev1/demods");
}

TEST(TokenizePath, SkipsEmptyLevels) {
  // The tokens are views, so the text passed in has to outlive them; literals do.
  EXPECT_EQ(tokenizePath("/dev1234/demods/0/sample"),
            (std::vector<std::string_view>{"dev1234", "demods", "0", "sample"}));
  // Repeated slashes are tolerated here, although NodePath refuses them.
  EXPECT_EQ(tokenizePath("//a//b/"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_TRUE(tokenizePath("/").empty());
  EXPECT_TRUE(tokenizePath("").empty());
}

}  // namespace
}  // namespace oxmira
