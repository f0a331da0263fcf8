// The unroll limit as compilations use it, and the compilation-wide budget that ends loops nested in
// unrolled loops: long programs, in the slow tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vxAWG/vxAWGCompilerLib/common/awg_compiler_config.h"
#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/lowering/front_end_lowering_facade.h"
#include "vxAWG/vxAWGCompilerLib/tarv_eval_support.h"

namespace oxmira::testing {
namespace {

const std::string kTooMany =
    "too many iterations to unroll this loop, use a const variable for infinite loop or a var variable for this "
    "many iterations";

TEST(TarvUnrolling, StopsAtTheConfiguredLimit) {
  const std::string program = "cvar i = 1;\nwhile (i) {\n  var a = 1;\n}";
  // Its list is longer than the cache planner takes, which ends the lowering as soon as it passes that.
  {
    TestCompiler compiler;
    const Evaluated planned = evaluateWith(compiler, program);
    EXPECT_EQ(planned.messages,
              (std::vector<LineMessage>{
                  {0, fmt::format(limitMessages::kTooManyInstructions, kMaxPlannedInstructions,
                                  kLargestInstructionMemory)}}));
  }
  TestCompiler compiler;
  compiler.config().maxPlannedInstructions = SIZE_MAX;
  const Evaluated evaluated = evaluateWith(compiler, program);
  EXPECT_EQ(evaluated.messages, (std::vector<LineMessage>{{2, kTooMany}}));
  // The label, then 131074 copies of two entries.
  ASSERT_EQ(evaluated.listing.size(), 1U + 2U * 131074U);
  EXPECT_EQ(evaluated.listing.back(), "setvar R131074");
}

// The thread checker keeps every call stack it meets, and a budget's worth of evaluations makes millions: in
// the sanitizer builds the loops run at a smaller unroll limit, and with it a budget as many times smaller.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr uint32_t kNestedLimit = 4096;
#else
constexpr uint32_t kNestedLimit = 131072;
#endif

// Loops within unrolled loops share the compilation's budget of repeated evaluations: past it the
// compilation ends with the budget's own message, once, and repeat loops nested deeply (each trying its
// body once before it runs it) end the same way.
TEST(TarvUnrolling, EndsNestedLoopsAtTheBudget) {
  const std::string budget =
      fmt::format(limitMessages::kRepeatedEvaluationBudget, int64_t{kNestedLimit} * kRepeatedEvaluationsPerIteration);
  TestCompiler compiler;
  compiler.config().loopUnrollLimit = kNestedLimit;
  const Evaluated nested =
      evaluateWith(compiler, fmt::format("for (cvar i = 0; i < {0}; i = i + 1) {{\n  for (cvar j = 0; j < {0}; "
                                         "j = j + 1) {{\n  }}\n}}",
                                         kNestedLimit));
  EXPECT_TRUE(nested.failed);
  EXPECT_EQ(nested.messages, (std::vector<LineMessage>{{2, budget}}));

  std::string deep = "var x = 0;\n";
  for (int level = 0; level < 40; ++level) deep += "repeat (2) {\n";
  deep += "x = x + 1;\n";
  for (int level = 0; level < 40; ++level) deep += "}\n";
  TestCompiler repeating;
  repeating.config().loopUnrollLimit = kNestedLimit;
  const Evaluated repeated = evaluateWith(repeating, deep);
  ASSERT_EQ(repeated.messages.size(), 1u);
  EXPECT_EQ(repeated.messages.front().second, budget);
}

}  // namespace
}  // namespace oxmira::testing
