// The deepest tree the grammar accepts passes through conversion, copy, both listings, evaluation and
// release on the compile thread. The listings of such a tree are long (each line is indented by its depth), hence a slow
// test.

#include <gtest/gtest.h>

#include <iostream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/compile_thread.h"
#include "vxAWG/vxAWGCompilerLib/lowering/front_end_lowering_facade.h"
#include "vxAWG/vxAWGCompilerLib/syntax/tarv_ast_nodes.h"
#include "vxAWG/vxAWGCompilerLib/tarv_eval_support.h"

namespace oxmira::testing {
namespace {

// Counts what is written and keeps none of it.
class CountingBuffer : public std::streambuf {
 public:
  std::size_t lines = 0;

 protected:
  int_type overflow(int_type c) override {
    if (c == '\n') ++lines;
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    for (std::streamsize i = 0; i < count; ++i) lines += text[i] == '\n' ? 1 : 0;
    return count;
  }
};

// 1 + 1 + ... + 1 as deep as the parser allows: it folds to one constant.
std::string deepestChain() {
  std::string text = "1";
  for (int i = 1; i < kMaxExpressionDepth; ++i) text += " + 1";
  return text + ";";
}

TEST(TarvDepth, DeepestTreePassesEveryWalkOnTheCompileThread) {
  const std::string program = deepestChain();
  CountingBuffer counter;
  std::streambuf* original = std::cout.rdbuf(&counter);
  ScopeExit restore([original] { std::cout.rdbuf(original); });

  TestCompiler compiler;
  compiler.config().debugFlags = 0x6;  // both listings
  compiler.config().keepLoweringText = true;
  compiler->compile(program);
  EXPECT_TRUE(compiler.messages().empty());
  EXPECT_EQ(renderValues(compiler->getLoweringResult()->values),
            std::vector<std::string>{fmt::format("const {}", kMaxExpressionDepth)});
  const std::size_t treeLines = 2 * kMaxExpressionDepth - 1;
  EXPECT_EQ(counter.lines, 2 * (treeLines + 2));

  runOnCompileThread([&] {
    const auto tree = compiler->parse(program);
    EXPECT_EQ(tree->depth, kMaxExpressionDepth);
    TarvAstNode::Ptr root = toTarvAst(tree);
    TarvAstNode::Ptr copy = root->clone();
    counter.lines = 0;
    printTarvAst(*copy);
    EXPECT_EQ(counter.lines, treeLines);
    root.reset();
    copy.reset();
  });
}

// Two deep bodies, one inlined inside the other, pass the bound on nested evaluations: the compilation
// ends with its own error instead of on the compile thread's stack.
TEST(TarvDepth, NestedInlinedBodiesEndAtTheNestingBound) {
  const auto chain = [](const std::string& first) {
    std::string text = "  return " + first;
    for (int i = 0; i < 9000; ++i) text += " + 1";
    return text + ";\n";
  };
  const Evaluated evaluated =
      evaluateProgram("const f() {\n" + chain("1") + "}\nconst g() {\n" + chain("f()") + "}\n");
  ASSERT_TRUE(evaluated.failed);
  EXPECT_EQ(evaluated.messages,
            (std::vector<LineMessage>{
                {2, fmt::format("program nested too deeply: more than {} evaluations within one another, "
                                "inlined function bodies included",
                                kMaxEvaluationNesting)}}));
}

// Each function calls the one before twice: 2^20 calls, ended by the budget of inlined calls.
TEST(TarvDepth, MultiplyingCallsEndAtTheInliningBudget) {
  std::string doubling = "void f0() {\n  var a = 1;\n}\n";
  for (int i = 1; i <= 20; ++i) {
    doubling += fmt::format("void f{}() {{\n  f{}();\n  f{}();\n}}\n", i, i - 1, i - 1);
  }
  const Evaluated exponential = evaluateProgram(doubling + "f20();");
  ASSERT_TRUE(exponential.failed);
  ASSERT_EQ(exponential.messages.size(), 1u);
  EXPECT_EQ(exponential.messages[0].second, fmt::format(limitMessages::kTooManyInlinedCalls, kMaxInlinedCalls));
}

// Chains of var operations, each level taking its operands' instructions and text: a chain of n terms gives
// the listing and text of the short chains extended n times, with nothing lost, doubled or reordered (and
// costs its length, not its square: the quadratic form took minutes here).
TEST(TarvDepth, LongVarChainsKeepEveryInstructionOnce) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // The instrumented builds take a shorter chain, which shows the same order and counts: under the thread
  // sanitizer the long one grew past 20 GB.
  constexpr int kTerms = 1500;
#else
  constexpr int kTerms = 9000;
#endif
  // a op t op t ..., or t op (t op (... (a))) when nested.
  const auto chain = [](const std::string& op, const std::string& term, int terms, bool nested) {
    std::string expression = "a";
    for (int i = 1; i < terms; ++i) expression = nested ? term + op + "(" + expression + ")" : expression + op + term;
    return expression;
  };
  const std::vector<std::pair<std::string, std::string>> operations = {
      {" + ", "a"}, {" * ", "3"}, {" < ", "a"}, {" && ", "a"}, {" | ", "a"}};
  for (const auto& [op, term] : operations) {
    for (const bool nested : {false, true}) {
      SCOPED_TRACE(op + (nested ? "nested" : "flat"));
      const int terms = nested ? kTerms / 3 : kTerms;  // nested: within the parser's depth with the brackets
      const auto run = [&](int n) {
        return evaluateProgram("var a = 1;\nvar x = " + chain(op, term, n, nested) + ";");
      };
      const Evaluated two = run(2);
      const Evaluated three = run(3);
      const Evaluated many = run(terms);
      ASSERT_TRUE(many.messages.empty()) << many.messages[0].second;
      const std::size_t perLevel = three.listing.size() - two.listing.size();
      ASSERT_GT(perLevel, 0u);
      ASSERT_EQ(many.listing.size(), two.listing.size() + perLevel * (terms - 2));
      // The first operations are those of the short chain (for the flat form; the nested one starts with
      // its innermost operation); the last line is the assignment's.
      if (!nested) {
        EXPECT_EQ(std::vector<std::string>(many.listing.begin(), many.listing.begin() + 2 + 2 * perLevel),
                  std::vector<std::string>(three.listing.begin(), three.listing.begin() + 2 + 2 * perLevel));
      }
      EXPECT_EQ(many.listing.back(), three.listing.back());
      // Brackets are not part of the text.
      std::string expected = "a";
      for (int i = 1; i < terms; ++i) expected += nested ? "" : op + term;
      if (nested) {
        expected.clear();
        for (int i = 1; i < terms; ++i) expected += term + op;
        expected += "a";
      }
      EXPECT_TRUE(many.text == "a = 1, x = " + expected) << many.text.substr(0, 80);
    }
  }
}

}  // namespace
}  // namespace oxmira::testing
