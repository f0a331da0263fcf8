// The compiler up to the lowering: line endings, parse failures, debug printouts, the compile thread and
// the lowering facade.

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/exception_message.h"
#include "tarv_test_support.h"
#include "vxAWG/vxAWGCompilerLib/common/compiler_message_collection.h"
#include "vxAWG/vxAWGCompilerLib/compile_thread.h"
#include "vxAWG/vxAWGCompilerLib/lowering/asm_commands.h"
#include "vxAWG/vxAWGCompilerLib/lowering/eval_results.h"
#include "vxAWG/vxAWGCompilerLib/lowering/front_end_lowering_facade.h"
#include "vxAWG/vxAWGCompilerLib/resources/global_resources.h"
#include "vxAWG/vxAWGCompilerLib/syntax/tarv_ast_nodes.h"
#include "vxAWG/vxAWGCompilerLib/waveforms/waveform_generator.h"
#include "vxAWG/vxAWGUtils/wavetable.h"
#include "wave_table_fixture.h"

namespace oxmira::testing {
namespace {

// The carriage return alone counts as a line ending only in a text without a "\r\n" pair: "a\rb\r"
// has none, so both of its returns become newlines.
TEST(Compiler, UnifiesLineEndings) {
  TestCompiler compiler;
  EXPECT_EQ(compiler->unifyLineEndings("a\r\nb\r\n"), "a\nb\n");
  EXPECT_EQ(compiler->unifyLineEndings("a\rb\r"), "a\nb\n");
  EXPECT_EQ(compiler->unifyLineEndings("a\r\nb\rc"), "a\nb\rc");  // with pairs, a lone CR stays
  EXPECT_EQ(compiler->unifyLineEndings("a\nb"), "a\nb");
}

TEST(Compiler, CompilesAProgramUpToItsLowering) {
  TestCompiler compiler;
  compiler->compile("var x = 1;\r\n\r\n# x;\r\n");
  EXPECT_EQ(compiler.messages(), (std::vector<LineMessage>{{3, "Unexpected character"}}));
  EXPECT_EQ(compiler->getSourceLines(), (std::vector<std::string>{"var x = 1;", "", "# x;"}));
  // The second run on the same compiler drops the first one's message. A text without a statement
  // leaves no lowering result, so a caller must expect null even after a compilation that did not
  // fail.
  compiler->compile("// nothing but a comment");
  EXPECT_TRUE(compiler.messages().empty());
  EXPECT_EQ(compiler->getLoweringResult(), nullptr);
}

TEST(Compiler, FailsOnBadTextWithItsMessageAtTheLine) {
  TestCompiler compiler;
  // A one and 64 zeros are 65 binary digits, the shortest literal that no longer fits into 64
  // bits.
  const std::string binary = "0b1" + std::string(64, '0');
  struct Row {
    std::string text;
    LineMessage message;
  };
  // The empty line in the first text must be counted, which puts the error at 3 and not at 2. The
  // 12000 open parentheses have to end in a message as well, instead of overflowing the stack.
  for (const Row& row :
       {Row{"x = 1;\n\ny = ;", {3, "syntax error, unexpected ';'"}},
        Row{"x = 1;\ny = " + binary + ";", {2, "value " + binary + " is out of range for 64 bits"}},
        Row{"x = 1;\n" + std::string(12000, '(') + "1", {2, "memory exhausted"}}}) {
    // A failure has two parts: the exception's text is the same for the three rows, and the reason
    // with its line is found in the messages alone.
    EXPECT_EQ(messageOf<CompilerException>([&] { compiler->compile(row.text); }),
              "Syntax error while parsing sequence");
    EXPECT_EQ(compiler.messages(), std::vector<LineMessage>{row.message});
  }
  // The next compilation starts without the last one's messages.
  compiler->compile("var x = 1;");
  EXPECT_TRUE(compiler.messages().empty());
}

// A lowered list longer than the configured bound ends the compilation before the cache planner, with the
// bound's message and no line; a list of just the bound's length goes on.
TEST(Compiler, RefusesALoweredListLongerThanItPlans) {
  TestCompiler compiler;
  const std::string program = "var a = getUserReg(0);\nsetUserReg(1, a + 1);\nwait(a);\n";
  compiler->compile(program);
  ASSERT_NE(compiler->getLoweringResult(), nullptr);
  // The length is measured on the program itself, so the test holds for whatever number of entries
  // the lowering makes of it.
  const std::size_t entries = compiler->getLoweringResult()->asmList.entries.size();
  // The bound is changed on a compiler that has already run, so compile has to read it anew each
  // time.
  compiler.config().maxPlannedInstructions = entries;
  compiler->compile(program);
  EXPECT_TRUE(compiler.messages().empty());
  EXPECT_FALSE(compiler->getAssemblerCommands().empty());
  compiler.config().maxPlannedInstructions = entries - 1;
  EXPECT_EQ(messageOf<CompilerException>([&] { compiler->compile(program); }),
            "Compilation passed a bound on its cost");
  EXPECT_EQ(compiler.messages(),
            (std::vector<LineMessage>{
                {0, fmt::format(limitMessages::kTooManyInstructions, entries - 1, kLargestInstructionMemory)}}));
  // The run before left commands behind. They must be gone, or a refused program could be taken
  // for the one compiled before it.
  EXPECT_TRUE(compiler->getAssemblerCommands().empty());
}

// Index 2 is already outside a grouping of 2, as indices count from 0. The refusal comes before
// the evaluation, which would have left a message about the undeclared x; here the reason is in
// the exception alone.
TEST(Compiler, RefusesAUnitOutsideItsChannelGroup) {
  TestCompiler compiler;
  compiler.config().channelGrouping = 2;
  compiler.config().deviceIndex = 2;
  EXPECT_EQ(messageOf<CompilerException>([&] { compiler->compile("x = 1;"); }),
            "invalid device nr 2, just 2 devices activated");
  EXPECT_TRUE(compiler.messages().empty());
}

TEST(Compiler, PrintsBothTreesWhenAsked) {
  TestCompiler compiler;
  // 0x6 joins the flags 0x02 and 0x04, one for each tree. The parser's tree comes first, whatever
  // the order of the flags.
  compiler.config().debugFlags = 0x6;
  const std::string dashes(47, '-');
  EXPECT_EQ(
      captureStdout([&] {
        // x is not declared: the listings come before the evaluation that reports it.
        EXPECT_THROW(compiler->compile("x = 2;"), CompilerException);
      }),
      "Generated Abstract Syntax Tree (Parser):\n" + dashes + "\n" +
          "eOPERATOR (=)  (line: 1)\n|-eVARIABLE = x [IN]  (line: 1)\n`-eVALUE = 2 (VALUE)  (line: 1)\n" +
          "Generated Abstract Syntax Tree:\n" + dashes + "\n" +
          "Assign (line: 1)\n|-Variable: x [eIN] (line: 1)\n`-Value = 2.000000 (line: 1)\n");
}

TEST(Compiler, CompilesOnTwoThreadsAtOnce) {
  std::vector<std::vector<LineMessage>> messages(2);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([t, &messages] {
      TestCompiler compiler(t == 0 ? AwgDeviceType::rmden : AwgDeviceType::kvtut);
      for (int i = 0; i < 20; ++i) compiler->compile(std::string(t + 1, '\n') + "var x = 1; $");
      // No lock is needed: the vector has its two elements from the start, each thread assigns
      // only its own, and they are read after the joins.
      messages[t] = compiler.messages();
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(messages[0], (std::vector<LineMessage>{{2, "Unexpected character"}}));
  EXPECT_EQ(messages[1], (std::vector<LineMessage>{{3, "Unexpected character"}}));
}

// A type of the test's own shows that an exception crosses the threads as what it was thrown as,
// not just as some runtime_error with the same text.
class Refusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

TEST(CompileThread, RunsWithItsOwnStackAndHandsExceptionsBack) {
  std::size_t stack = 0;
  // The local can be written from the other thread and read below without a lock, because the call
  // returns only after the function has ended.
  runOnCompileThread([&stack] {
    stack = currentHelperStackBytes();
    // A call already on the compile thread runs inline.
    runOnCompileThread([&stack] { stack += currentHelperStackBytes() == kCompileStackBytes ? 1 : 0; });
  });
  // The outer call stores the stack size and the inner one adds 1 if it sees the same size.
  // Outside a compile thread the size reads as 0.
  EXPECT_EQ(stack, kCompileStackBytes + 1);
  EXPECT_EQ(currentHelperStackBytes(), 0u);
  EXPECT_EQ(
      messageOf<Refusal>([] { runOnCompileThread([] { throw Refusal("refused on the compile thread"); }); }),
      "refused on the compile thread");
}

// A root that records what the lowering gives it and answers with a result of its own.
class StubRoot final : public TarvOperation {
 public:
  StubRoot() : TarvOperation(eNOVALUECATEGORY, 3, eINOUT, eNOTYPE) {}

  std::shared_ptr<EvalResults> evaluate(const std::shared_ptr<Resources>& scope, FrontendLoweringContext& context,
                                        FrontendLoweringState& state) const override {
    seenScope = scope;
    seenLimit = context.unrollLimit;
    seenWavetable = context.wavetable;
    context.messages.warningMessage("evaluated", line);
    // The root must get a fresh state: in no function, call or switch, and with no return labels
    // pending.
    EXPECT_FALSE(state.definingFunction || state.inliningCall || state.inSwitch);
    EXPECT_TRUE(state.returnLabels.empty());
    // The facade hands back the state's main node, so the test can recognise this one in the first
    // half of the answer.
    state.mainNode = mainNode;
    auto result = std::make_shared<EvalResults>(eVAR);
    result->text = "root";
    return result;
  }

  // These are mutable because evaluate is const and the facade gets the root as a const object.
  // The test reads them after lower has returned.
  mutable std::shared_ptr<Resources> seenScope;
  mutable int seenLimit = 0;
  mutable std::shared_ptr<WavetableFront> seenWavetable;
  std::shared_ptr<Node> mainNode = std::make_shared<Node>();
};

TEST(FrontEndLoweringFacade, EvaluatesTheRootOnceWithTheGivenServices) {
  const auto global = std::make_shared<GlobalResources>(std::make_shared<StaticResources>(nullptr));
  const auto wavetable = makeWavetable();
  CompilerMessageCollection messages;
  const StubRoot root;
  const auto [mainNode, result] = FrontEndLoweringFacade::lower(
      global, root, messages, nullptr, nullptr, std::make_shared<WaveformGenerator>(), wavetable, 131072);
  EXPECT_EQ(mainNode, root.mainNode);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->text, "root");
  EXPECT_EQ(result->values.size(), 1u);
  EXPECT_EQ(root.seenScope, global);
  EXPECT_EQ(root.seenLimit, 131072);
  EXPECT_EQ(root.seenWavetable, wavetable);
  // One warning stands for one evaluation; a second would have issued it again.
  ASSERT_EQ(messages.messages.size(), 1u);
  EXPECT_EQ(messages.messages[0].line, 3);

  // The abstract classes have nothing to evaluate.
  const TarvCommand command(eNOVALUECATEGORY, 1, eINOUT, eNOTYPE);
  const auto [noMain, noResult] =
      FrontEndLoweringFacade::lower(global, command, messages, nullptr, nullptr, nullptr, nullptr, 1);
  EXPECT_EQ(noMain, nullptr);
  EXPECT_EQ(noResult, nullptr);
}

// A statement that counts the statements alive when it is evaluated, and the live ones with it.
class CountedStatement final : public TarvOperation {
 public:
  CountedStatement(int line, int& alive, std::vector<int>& seen)
      : TarvOperation(eNOVALUECATEGORY, line, eINOUT, eNOTYPE), alive_(alive), seen_(seen) {
    ++alive_;
  }
  // Copies have to count themselves. The implicit copy constructor would leave the counter alone
  // while the destructor still takes one off, and the count would drop too low.
  CountedStatement(const CountedStatement& other)
      : TarvOperation(other), alive_(other.alive_), seen_(other.seen_) {
    ++alive_;
  }
  ~CountedStatement() override { --alive_; }

  std::shared_ptr<EvalResults> evaluate(const std::shared_ptr<Resources>& /*scope*/,
                                        FrontendLoweringContext& /*context*/,
                                        FrontendLoweringState& /*state*/) const override {
    // The statement being evaluated is included, so the last one left sees 1 and not 0.
    seen_.push_back(alive_);
    return std::make_shared<EvalResults>(eVAR);
  }
  void print() const override {}
  // Cloning goes through the counting copy, so a tree copied by the lowering would show as more
  // than four alive.
  Ptr clone() const override { return std::make_unique<CountedStatement>(*this); }

 private:
  // Both refer to locals of the test, which must outlive every tree built on them.
  int& alive_;
  std::vector<int>& seen_;
};

TEST(FrontEndLoweringFacade, FreesEachTopLevelStatementOfATreeItOwnsOnceEvaluated) {
  const auto global = std::make_shared<GlobalResources>(std::make_shared<StaticResources>(nullptr));
  const auto wavetable = makeWavetable();
  const auto commands = std::make_shared<AsmCommands>();
  CompilerMessageCollection messages;
  int alive = 0;
  std::vector<int> seen;
  // { s1; { s2; s3; } s4; }: the block's statements go as the root's do.
  const auto program = [&] {
    auto block = std::make_unique<TarvStmtList>(eNOVALUECATEGORY, 2, eINOUT, eNOTYPE, TarvAstNode::Children());
    block->append(std::make_unique<CountedStatement>(2, alive, seen));
    block->append(std::make_unique<CountedStatement>(3, alive, seen));
    auto root = std::make_unique<TarvStmtList>(eNOVALUECATEGORY, 1, eINOUT, eNOTYPE, TarvAstNode::Children());
    root->append(std::make_unique<CountedStatement>(1, alive, seen));
    root->append(std::move(block));
    root->append(std::make_unique<CountedStatement>(4, alive, seen));
    return root;
  };
  {
    // Passed by reference, the tree still belongs to the test and nothing in it may be freed: each
    // evaluation finds all four statements alive.
    const auto kept = program();
    FrontEndLoweringFacade::lower(global, *kept, messages, commands, nullptr, nullptr, wavetable, 1);
    EXPECT_EQ(seen, (std::vector<int>{4, 4, 4, 4}));
  }
  EXPECT_EQ(alive, 0);
  seen.clear();
  // Handing over the pointer gives the tree away. s1 sees 4 and is freed, s2 sees 3, s3 sees 2 and
  // s4 only itself. A block freed just as a whole would give 4, 3, 3, 1.
  const auto [mainNode, result] =
      FrontEndLoweringFacade::lower(global, TarvAstNode::Ptr(program()), messages, commands, nullptr, nullptr,
                                    wavetable, 1);
  EXPECT_EQ(seen, (std::vector<int>{4, 3, 2, 1}));
  EXPECT_EQ(alive, 0);
  ASSERT_NE(result, nullptr);
  EXPECT_TRUE(messages.messages.empty());
}

}  // namespace
}  // namespace oxmira::testing
