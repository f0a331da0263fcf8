// The result of evaluating one node: replacing its value, reading it and copying it.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "vxAWG/vxAWGCompilerLib/lowering/eval_results.h"
#include "vxAWG/vxAWGCompilerLib/lowering/node.h"

namespace oxmira {
namespace {

TEST(EvalResults, SetValueLeavesExactlyOneValueAndTheRestAlone) {
  EvalResults results;
  EXPECT_EQ(results.getValue().type(), ValueType::Unspecified);
  results.values.resize(3);
  results.text = "x";
  results.node = std::make_shared<Node>();
  results.addAssembler(AsmList::Asm{});
  results.setValue(eVAR, eSUBBOOL, Value(int32_t{1}), 7);
  ASSERT_EQ(results.values.size(), 1u);
  EXPECT_EQ(results.values[0].varType, eVAR);
  EXPECT_EQ(results.values[0].varSubType, eSUBBOOL);
  EXPECT_EQ(results.values[0].reg, AsmRegister(7));
  EXPECT_EQ(results.text, "x");
  EXPECT_NE(results.node, nullptr);
  EXPECT_EQ(results.asmList.entries.size(), 1u);

  struct Row {
    void (*set)(EvalResults&);
    VarType type;
    Value value;
    AsmRegister reg;
  };
  for (const Row& row : {
           Row{[](EvalResults& r) { r.setValue(eWAVE); }, eWAVE, Value(), AsmRegister()},
           Row{[](EvalResults& r) { r.setValue(eVAR, 3); }, eVAR, Value(), AsmRegister(3)},
           Row{[](EvalResults& r) { r.setValue(eSTRING, "s"); }, eSTRING, Value("s"), AsmRegister()},
           Row{[](EvalResults& r) { r.setValue(eCVAR, Value(2.0)); }, eCVAR, Value(2.0), AsmRegister()},
           Row{[](EvalResults& r) { r.setValue(eVAR, Value(int32_t{4}), 0); }, eVAR, Value(int32_t{4}),
               AsmRegister(0)},
           Row{[](EvalResults& r) { r.setValue(Value("t")); }, eCONST, Value("t"), AsmRegister()},
           Row{[](EvalResults& r) { r.setValue(0.5); }, eCONST, Value(0.5), AsmRegister()},
       }) {
    EvalResults one;
    one.values.resize(2);
    row.set(one);
    ASSERT_EQ(one.values.size(), 1u);
    EXPECT_EQ(one.values[0].varType, row.type);
    EXPECT_EQ(one.values[0].varSubType, eSUBNONE);
    EXPECT_EQ(one.values[0].reg, row.reg);
    if (row.value.type() == ValueType::Unspecified) {
      EXPECT_EQ(one.getValue().type(), ValueType::Unspecified);
    } else {
      EXPECT_TRUE(one.getValue() == row.value);
    }
  }
}

TEST(EvalResults, CopiesShareTheGraphNodeButNotTheInstructions) {
  EvalResults first;
  first.node = std::make_shared<Node>();
  first.addAssembler(AsmList::Asm{});
  EvalResults second = first;
  second.addAssembler(AsmList::Asm{});
  EXPECT_EQ(first.asmList.entries.size(), 1u);
  EXPECT_EQ(second.asmList.entries.size(), 2u);
  EXPECT_EQ(first.node, second.node);
}


// A text lives in the object up to 40 characters and on the heap beyond; either way it reads, copies, moves
// and grows as a string does, also when it is given a piece of itself.
TEST(EvalText, ReadsCopiesAndGrowsAsAString) {
  struct Row {
    std::vector<std::string> pieces;
  };
  for (const Row& row : {Row{{}}, Row{{"x"}}, Row{{"a", " = ", "b + c"}}, Row{{std::string(40, 'p')}},
                         Row{{std::string(39, 'q'), "rs"}}, Row{{std::string(17, 'l'), std::string(300, 'm'), "!"}}}) {
    EvalText text;
    std::string expected;
    for (const std::string& piece : row.pieces) {
      text += piece;
      expected += piece;
    }
    EXPECT_EQ(text.view(), expected);
    EXPECT_EQ(text.size(), expected.size());
    EXPECT_EQ(text.empty(), expected.empty());
    const EvalText copy = text;
    EXPECT_EQ(copy.str(), expected);
    EvalText moved = std::move(text);
    EXPECT_EQ(std::string(moved), expected);
    EXPECT_TRUE(text.empty());  // NOLINT(bugprone-use-after-move): a moved-from text is empty.
    moved.prepend("<").append(">");
    EXPECT_EQ(moved.view(), "<" + expected + ">");
    // Its own characters appended, across the growth to the heap.
    moved.append(moved.view());
    EXPECT_EQ(moved.view(), "<" + expected + "><" + expected + ">");
    moved.prepend(moved.view());
    EXPECT_EQ(moved.size(), 4 * (expected.size() + 2));
    moved = copy;
    EXPECT_TRUE(moved == expected);
  }
  EvalText assigned;
  assigned = std::string(50, 'z');
  assigned = "short";
  EXPECT_EQ(assigned, "short");
  assigned.reserve(100);
  EXPECT_EQ(assigned, "short");
}

// Pieces are copied by their length (one to three characters, up to seven, up to sixteen, more): every
// length from 0 to 20, appended after texts of 0 to 3 characters, lands whole and in order.
TEST(EvalText, AppendsPiecesOfEveryShortLength) {
  const std::string characters = "abcdefghijklmnopqrstu";
  for (std::size_t before = 0; before <= 3; ++before) {
    for (std::size_t length = 0; length <= 20; ++length) {
      const std::string head(before, '#');
      const std::string piece = characters.substr(0, length);
      EvalText text(head);
      text.append(piece).append("|");
      EXPECT_EQ(text.view(), head + piece + "|") << before << " + " << length;
    }
  }
}

// Three pieces assigned at once read as the pieces joined, in the object or on the heap, whatever the text
// held before (a short text, or a long one on the heap).
TEST(EvalText, AssignsThreePiecesAsTheirJoin) {
  struct Row {
    std::string first;
    std::string second;
    std::string third;
  };
  for (const std::string& before : {std::string(), std::string("old"), std::string(100, 'o')}) {
    for (const Row& row : {Row{"", "", ""}, Row{"k", " = ", "k * 2 + 1"}, Row{std::string(20, 'a'), " + ", std::string(17, 'b')},
                           Row{std::string(20, 'a'), " + ", std::string(18, 'b')}, Row{"x", "", std::string(300, 'y')}}) {
      EvalText text(before);
      text.assign(row.first, row.second, row.third);
      EXPECT_EQ(text.view(), row.first + row.second + row.third) << before.size() << ", " << row.third.size();
      text.append("!");
      EXPECT_EQ(text.view(), row.first + row.second + row.third + "!");
    }
  }
}

}  // namespace
}  // namespace oxmira
