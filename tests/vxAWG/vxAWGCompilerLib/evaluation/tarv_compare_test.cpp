// Shifts and comparisons through the compiler.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vxAWG/vxAWGCompilerLib/tarv_eval_support.h"

namespace oxmira::testing {
namespace {

TEST(TarvShift, FoldsUnrollsAndLoops) {
  TestCompiler compiler;
  // Counts are taken modulo 32 and a negative one shifts the other way, so x << 35 shifts three
  // times and 1 << -1 gives 0. With a var count the sign is tested at run time: y = 2 jumps to
  // shift0 and doubles 3 twice to 12, while a negative y is negated into R5 and shifts right. The
  // loops test their count at the bottom, hence the brz ahead of each.
  expectRows(compiler, {
      {"1 << 3;\n1 << 32;\n1 << -1;\n-8 >> 1;\n1 << 31;\ncvar k = 1;\n2 << k;", {},
       {"const 8", "const 1", "const 0", "const -4", "const -2147483648", "cvar 1", "cvar 4"}, {}},
      {"var x = 1;\nx << 0;\nx << 35;\nx >> -2;",
       {"addi R1, R0, 1", "setvar R1", "addi R2, R1, 0", "addi R3, R1, 0", "ssl R3, R0", "ssl R3, R0", "ssl R3, R0",
        "addi R4, R1, 0", "ssl R4, R0", "ssl R4, R0"},
       {"var R2", "var R3", "var R4"}, {}},
      // A count that is a multiple of 32 leaves the loops before their first shift.
      {"var x = 1;\nvar y = 2;\n3 << y;",
       {"addi R1, R0, 1", "setvar R1", "addi R2, R0, 2", "setvar R2", "addi R4, R0, 3", "addi R3, R4, 0",
        "brgz R2, shift0", "brz R2, end1", "addi R5, R0, 0", "subr R5, R2", "andi R5, R5, 31", "brz R5, end1",
        "iloop2:", "ssr R3, R0", "addi R5, R5, -1", "brgz R5, iloop2", "jmp end1", "shift0:", "andi R5, R2, 31",
        "brz R5, end1", "loop3:", "ssl R3, R0", "addi R5, R5, -1", "brgz R5, loop3", "end1:"},
       {"var R3"}, {}},
      {"wave w;\nw << 1;", {}, {"wave __w_1_0"}, {{2, "can't shift a wave variable depending on a const"}}},
  });
}

TEST(TarvComparison, FoldsAndMaterialisesTruthValues) {
  TestCompiler compiler;
  // <= and != are the inverse of > and ==, which is why their results lose the bool mark and 'a'
  // != 'a' reports three messages. For a var the inversion is xnori with -2, which turns 1 into 0
  // and 0 into 1. 5 > x tests x - 4: x = 4 gives 0 and stays true, x = 5 gives 1 and branches to
  // false. Equality allows a tolerance, as 0.1 + 0.2 is not exactly 0.3 in doubles.
  expectRows(compiler, {
      {"3 > 2;\ncvar k = 1;\n2 > k;\n2 == 2;\n2 != 2;\n3 <= 2;\n2 <= 3;\n0.1 + 0.2 == 0.3;", {},
       {"const:bool 1", "cvar 1", "cvar:bool 1", "cvar:bool 1", "cvar 0", "const 0", "const 1", "cvar:bool 1"}, {}},
      {"var x = 1;\nvar y = 2;\nx > y;\n5 > x;",
       {"addi R1, R0, 1", "setvar R1", "addi R2, R0, 2", "setvar R2", "addi R3, R1, 0", "subr R3, R2",
        "addi R4, R0, 1", "brgz R3, true0", "addi R4, R0, 0", "true0:", "addi R5, R1, -4", "addi R6, R0, 0",
        "brgz R5, false1", "addi R6, R0, 1", "false1:"},
       {"var:bool R4", "var:bool R6"}, {}},
      {"var x = 1;\nvar y = 2;\nx <= y;",
       {"addi R1, R0, 1", "setvar R1", "addi R2, R0, 2", "setvar R2", "addi R3, R1, 0", "subr R3, R2",
        "addi R4, R0, 1", "brgz R3, true0", "addi R4, R0, 0", "true0:", "xnori R5, R4, -2"},
       {"var R5"}, {}},
      {"'a' != 'a';", {}, {},
       {{1, "can't compare data type string with string"}, {1, "can't interpret notype as boolean expression"},
        {1, "can't logically invert a variable of type notype"}}},
  });
}

// A var compared with a constant that has a fraction gets the exact answer for every integer it holds.
TEST(TarvComparison, FractionalConstantsCompareExactly) {
  const auto differences = [](const std::string& comparison) {
    const Evaluated evaluated = evaluateProgram("var x = 1;\n" + comparison + ";");
    EXPECT_TRUE(evaluated.messages.empty()) << comparison;
    // Drops the two instructions of var x = 1, leaving those of the comparison.
    return std::vector<std::string>(evaluated.listing.begin() + 2, evaluated.listing.end());
  };
  struct Row {
    const char* fraction;
    const char* integral;
  };
  // The bound rounds down for x > c and x <= c, and up for x < c and x >= c. Cutting toward zero
  // would break negatives: x > -2.5 holds for -2, but x > -2 does not.
  for (const Row& row : {Row{"x < 2.5", "x < 3"}, Row{"x > 2.5", "x > 2"}, Row{"x > -2.5", "x > -3"},
                         Row{"x < -2.5", "x < -2"}, Row{"2.5 > x", "3 > x"}, Row{"2.5 < x", "2 < x"},
                         Row{"x >= 2.5", "x >= 3"}, Row{"x <= 2.5", "x <= 2"}}) {
    EXPECT_EQ(differences(row.fraction), differences(row.integral)) << row.fraction;
  }
  // No integer equals 2.5, so these fold to constants and add no instructions after the
  // declaration.
  const Evaluated never = evaluateProgram("var x = 1;\nx == 2.5;\n2.5 == x;\nx != 2.5;");
  EXPECT_EQ(never.listing, (std::vector<std::string>{"addi R1, R0, 1", "setvar R1"}));
  EXPECT_EQ(never.values, (std::vector<std::string>{"cvar:bool 0", "cvar:bool 0", "cvar 1"}));
}

}  // namespace
}  // namespace oxmira::testing
