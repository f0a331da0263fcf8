// The compile-time math functions: their values at the edges of rounding and domain, the refusals with
// their texts, and which names and counts exist.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "support/exception_message.h"
#include "vxAWG/vxAWGCompilerLib/builtins/math_compiler.h"

namespace oxmira::testing {
namespace {

// Evaluates math functions by name over a list of doubles, where a call either returns a number or
// throws MathCompilerException with a fixed text. Values covers the results, including the inputs
// that answer with NaN or infinity, and Refusals covers those that throw. The last test asks
// whether a name exists for a given argument count, a looser question than whether the call
// succeeds. NaN equals nothing, itself included, so results that are NaN are tested with isnan
// outside the tables.
const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

TEST(MathCompiler, Values) {
  const MathCompiler math;
  struct Row {
    std::string name;
    std::vector<double> arguments;
    double result;
  };
  // sign tells -0.0 from 0.0, which a comparison with zero could not. round takes halves away from
  // zero, and 0.49999999999999994 guards against adding 0.5 and flooring: that sum rounds up to
  // 1.0 and would give 1. log is the base 10 logarithm, so 100 gives 2, and ln is the natural one.
  for (const Row& row : {
           Row{"sign", {0.0}, 1.0},
           Row{"sign", {-0.0}, -1.0},
           Row{"round", {2.5}, 3.0},
           Row{"round", {-2.5}, -3.0},
           Row{"round", {0.49999999999999994}, 0.0},
           Row{"round", {0.5}, 1.0},
           Row{"round", {-0.49999999999999994}, 0.0},
           Row{"acos", {1.0}, 0.0},
           Row{"asin", {-1.0}, -std::numbers::pi / 2},
           Row{"acosh", {1.0}, 0.0},
           Row{"log", {100.0}, 2.0},
           Row{"ln", {1.0}, 0.0},
           Row{"ln", {0.0}, -inf},
           Row{"log10", {0.0}, -inf},
           Row{"abs", {-3.5}, 3.5},
           Row{"ceil", {-1.5}, -1.0},
           Row{"floor", {-1.5}, -2.0},
           Row{"max", {5.0, nan}, 5.0},
           Row{"min", {-1.0, -1.0, 2.0}, -1.0},
           Row{"avg", {4.0}, 4.0},
           Row{"avg", {1.0, 2.0, 6.0}, 3.0},
           Row{"sum", {1.0, 2.0, 3.5}, 6.5},
           Row{"pow", {2.0, 10.0}, 1024.0},
       }) {
    EXPECT_EQ(math.call(row.name, row.arguments), row.result) << row.name;
  }
  // Neighbouring doubles near 3 lie about 4.4e-16 apart, so the tolerance lets the result be off
  // by two such steps.
  EXPECT_NEAR(math.call("log2", {8.0}), 3.0, 1e-15);
  // The order of the arguments matters: a NaN in first place stays, while max of 5 and NaN in the
  // table above gives 5.
  EXPECT_TRUE(std::isnan(math.call("max", {nan, 5.0})));
  // A negative root answers with NaN, unlike a negative logarithm, which throws.
  EXPECT_TRUE(std::isnan(math.call("sqrt", {-4.0})));
  EXPECT_TRUE(std::isnan(math.call("acos", {nan})));  // a plain comparison never refuses NaN
  // With no arguments max and avg have no answer and give NaN, while sum gives its neutral value
  // 0.
  EXPECT_TRUE(std::isnan(math.call("max", {})));
  EXPECT_TRUE(std::isnan(math.call("avg", {})));
  EXPECT_EQ(math.call("sum", {}), 0.0);
}

TEST(MathCompiler, Refusals) {
  const MathCompiler math;
  struct Row {
    std::string name;
    std::vector<double> arguments;
    std::string message;
  };
  // The limits sit exactly at the edge of each domain. atanh refuses 1 and -1 themselves, while
  // asin accepts -1 and acosh accepts 1 in the table of values. ln gives minus infinity at 0 but
  // refuses even -1e-300.
  for (const Row& row : {
           Row{"acos", {2.0}, "acos: invalid argument"},
           Row{"asin", {-1.0000001}, "asin: invalid argument"},
           Row{"atanh", {1.0}, "atanh: invalid argument"},
           Row{"atanh", {-1.0}, "atanh: invalid argument"},
           Row{"acosh", {0.999}, "acosh: invalid argument"},
           Row{"ln", {-1e-300}, "ln: invalid argument"},
           Row{"log", {-inf}, "log: invalid argument"},
           Row{"log2", {-1.0}, "log2: invalid argument"},
           Row{"log10", {-2.0}, "log10: invalid argument"},
           Row{"pow", {2.0}, "function 'pow' accepts exactly two arguments"},
           Row{"pow", {2.0, 3.0, 4.0}, "function 'pow' accepts exactly two arguments"},
           Row{"sin", {}, "function 'sin' accepts a single argument"},
           Row{"sin", {1.0, 2.0}, "function 'sin' accepts a single argument"},
           Row{"sine", {1.0}, "calling unknown function 'sine'"},
       }) {
    EXPECT_EQ(messageOf<MathCompilerException>([&] { math.call(row.name, row.arguments); }), row.message);
  }
  // An empty message is replaced by a general text, so what() still says something.
  EXPECT_STREQ(MathCompilerException("").what(), "MathCompiler Exception");
}

TEST(MathCompiler, FunctionExistsByNameAndCount) {
  const MathCompiler math;
  struct Row {
    std::string name;
    std::size_t count;
    bool anyCount;
    bool exists;
  };
  // With anyCount set the count is ignored, so sin with 2 exists only then. max with 0 doesn't
  // exist by count, although calling it without arguments returns NaN.
  for (const Row& row : {
           Row{"sin", 1, false, true},
           Row{"sin", 2, false, false},
           Row{"sin", 2, true, true},
           Row{"sin", 0, false, false},
           Row{"max", 0, false, false},
           Row{"max", 0, true, true},
           Row{"max", 7, false, true},
           Row{"pow", 3, false, true},  // the count is checked by the call
           Row{"playWave", 1, true, false},
           Row{"", 0, true, false},
       }) {
    EXPECT_EQ(math.functionExists(row.name, row.count, row.anyCount), row.exists) << row.name << row.count;
  }
}

}  // namespace
}  // namespace oxmira::testing
