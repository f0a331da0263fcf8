// Register allocation: virtual registers onto registers 1 to 15 by live ranges, loops stretching the
// ranges they read, the exhaustion error, and the constant splitting it retries with.

#include <gtest/gtest.h>

#include "backend_test_support.h"
#include "vxAWG/vxAWGCompilerLib/backend/asm_optimize.h"
#include "vxAWG/vxAWGCompilerLib/resources/global_resources.h"

namespace oxmira::testing {
namespace {

AsmOptimize allocator(int32_t registerCount = 16) {
  return AsmOptimize(
      registerCount, 255, [](const std::string&, int32_t) {}, [](const std::string&, int32_t) {});
}

// Assembler text of `count` writes of R<first>... followed by a read of each, so that all ranges overlap;
// the writes are constants, or loads, which no splitting reloads.
std::string overlapping(int first, int count, bool loads = false) {
  std::string text;
  for (int r = first; r < first + count; ++r) {
    text += (loads ? "ld R" : "addi R") + std::to_string(r) + (loads ? ", 5\n" : ", R0, 1\n");
  }
  for (int r = first; r < first + count; ++r) text += "st R" + std::to_string(r) + ", 1\n";
  return text;
}

// `registerAllocation` on the list of `text`, which uses registers up to `highest`.
std::vector<std::string> allocated(const std::string& text, uint64_t highest, int32_t registerCount = 16) {
  AsmOptimize optimizer = allocator(registerCount);
  optimizer.list = AsmList::deserialize(text);
  optimizer.registerAllocation(highest);
  return linesOf(optimizer.list);
}

// The line of the OptimizeException that allocation throws, or -1.
int32_t failureLine(const std::string& text, uint64_t highest, int32_t registerCount = 16) {
  try {
    allocated(text, highest, registerCount);
  } catch (const OptimizeException& failure) {
    EXPECT_STREQ(failure.what(), "run out of free registers, please reduce complexity");
    return failure.line;
  }
  return -1;
}

std::string nops(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "nop\n";
  return text;
}

TEST(RegisterAllocation, PacksRangesOntoFifteenRegisters) {
  EXPECT_EQ(allocated("nop\nend", 0), (std::vector<std::string>{"nop", "end"}));
  const std::vector<std::string> fifteen = allocated(overlapping(1, 15), 15);
  EXPECT_EQ(fifteen.front(), "addi R1, R0, 1");
  EXPECT_EQ(fifteen[14], "addi R15, R0, 1");
  // A sixteenth fails at the line (index) of its first use.
  EXPECT_EQ(failureLine(overlapping(1, 16), 16), 15);
  EXPECT_EQ(failureLine(overlapping(20, 16), 35), 15);
  // Ranges 1-2 and 3-4 share a register; 1-2 and 2-3 do not. Numbers are compacted.
  EXPECT_EQ(allocated("nop\naddi R3, R0, 1\nst R3, 1\naddi R8, R0, 1\nst R8, 2", 8),
            (std::vector<std::string>{"nop", "addi R1, R0, 1", "st R1, 1", "addi R1, R0, 1", "st R1, 2"}));
  EXPECT_EQ(allocated("nop\naddi R3, R0, 1\naddi R8, R3, 1\nst R8, 2", 8),
            (std::vector<std::string>{"nop", "addi R1, R0, 1", "addi R2, R1, 1", "st R2, 2"}));
  EXPECT_EQ(allocated("addi R40, R0, 1\naddi R41, R0, 1\naddr R40, R41", 41),
            (std::vector<std::string>{"addi R1, R0, 1", "addi R2, R0, 1", "addr R1, R2"}));
  // No register at all: the first register in use fails.
  EXPECT_EQ(failureLine("nop\naddi R3, R0, 1\nst R3, 1", 3, 0), 1);
}

TEST(RegisterAllocation, LoopsKeepWhatTheirBodiesRead) {
  // R2 is set before the loop and read inside it: it lives to the loop's branch, so R3, whose range lies
  // inside the loop after R2's last read, cannot share its register.
  EXPECT_EQ(allocated("addi R2, R0, 1\ntop:\nst R2, 1\naddi R3, R0, 1\nst R3, 2\nbrnz R3, top", 3),
            (std::vector<std::string>{"addi R1, R0, 1", "top:", "st R1, 1", "addi R2, R0, 1", "st R2, 2",
                                      "brnz R2, top"}));
  // Written before it is read in the loop: not stretched, and R3 shares the register.
  EXPECT_EQ(
      allocated("addi R2, R0, 1\nst R2, 1\ntop:\naddi R2, R0, 1\nst R2, 1\naddi R3, R0, 1\nbrnz R3, top", 3),
      (std::vector<std::string>{"addi R1, R0, 1", "st R1, 1", "top:", "addi R1, R0, 1", "st R1, 1",
                                "addi R1, R0, 1", "brnz R1, top"}));
  // Nested loops: R2, set before both and read in the inner one, lives to the outer branch, so R5 cannot
  // take its register; R3, written in the outer loop and read in the inner one, lives to the inner branch
  // only, so R4 cannot share with it but R5 can.
  EXPECT_EQ(allocated("addi R2, R0, 1\nouter:\naddi R3, R0, 1\ninner:\nst R2, 1\nst R3, 2\naddi R4, R0, 1\n"
                      "brnz R4, inner\naddi R5, R0, 1\nst R5, 3\nbrnz R5, outer",
                      5),
            (std::vector<std::string>{"addi R1, R0, 1", "outer:", "addi R2, R0, 1", "inner:", "st R1, 1",
                                      "st R2, 2", "addi R3, R0, 1", "brnz R3, inner", "addi R2, R0, 1",
                                      "st R2, 3", "brnz R2, outer"}));
}

TEST(RegisterAllocation, OnlyBranchesBackToALabelStretchRanges) {
  struct Row {
    std::string text;
    uint64_t highest;
    std::vector<std::string> lines;
  };
  for (const Row& row : {
           // Forward branches, and a branch to a name no label has, form no loop: R2 and R3 share a register.
           Row{"addi R2, R0, 1\nst R2, 1\nbrnz R2, ahead\naddi R3, R0, 1\nst R3, 2\nahead:\nnop",
               3,
               {"addi R1, R0, 1", "st R1, 1", "brnz R1, ahead", "addi R1, R0, 1", "st R1, 2",
                "ahead:", "nop"}},
           Row{"addi R2, R0, 1\nbrnz R2, nowhere\naddi R3, R0, 1\nst R3, 1",
               3,
               {"addi R1, R0, 1", "brnz R1, nowhere", "addi R1, R0, 1", "st R1, 1"}},
           // A loop behind a forward branch still keeps R2, read in its body, alive to its branch.
           Row{"addi R4, R0, 1\nbrnz R4, ahead\nahead:\naddi R2, R0, 1\n"
               "top:\nst R2, 1\naddi R3, R0, 1\nst R3, 2\nbrnz R3, top",
               4,
               {"addi R1, R0, 1", "brnz R1, ahead", "ahead:", "addi R1, R0, 1", "top:", "st R1, 1",
                "addi R2, R0, 1", "st R2, 2", "brnz R2, top"}},
       }) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(allocated(row.text, row.highest), row.lines);
  }
}

// `text` with each "$i" replaced by numbers[i].
std::string numbered(std::string text, const std::vector<int64_t>& numbers) {
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    const std::string mark = "$" + std::to_string(i);
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at))
      text.replace(at, mark.size(), std::to_string(numbers[i]));
  }
  return text;
}

TEST(RegisterAllocation, FarApartNumbersPackLikeCloseOnes) {
  // Above the device's registers only the order of the numbers counts: numbers far apart, up to the highest
  // a register can have, are packed as close ones are, loops included. R$0 is read in the loop before it is
  // written there, so it lives to the branch; R$2 and R$3 share a register, R$1 and R$4 another.
  const std::string text =
      "addi R$0, R0, 1\naddi R$1, R0, 2\ntop:\nst R$0, 1\naddi R$2, R$1, 1\nst R$2, 2\naddi R$3, R0, 3\n"
      "st R$3, 3\nbrnz R$1, top\naddi R$4, R0, 4\nst R$4, 4\naddr R$0, R$4\nend";
  const std::vector<std::string> expected = {
      "addi R1, R0, 1", "addi R2, R0, 2", "top:",           "st R1, 1",       "addi R3, R2, 1",
      "st R3, 2",       "addi R3, R0, 3", "st R3, 3",       "brnz R2, top",   "addi R2, R0, 4",
      "st R2, 4",       "addr R1, R2",    "end"};
  for (const std::vector<int64_t>& numbers : std::vector<std::vector<int64_t>>{
           {17, 18, 19, 20, 21},
           {17, 1000, 70000, 5000000, 2147483646},
           {100, 101, 2000000000, 2000000001, 2147483645},
       }) {
    SCOPED_TRACE(numbers[1]);
    const std::string program = numbered(text, numbers);
    EXPECT_EQ(allocated(program, static_cast<uint64_t>(numbers.back())), expected);
    // Two device registers (R1 only) do not suffice; the first register that finds none fails, at its line.
    EXPECT_EQ(failureLine(program, static_cast<uint64_t>(numbers.back()), 2), 1);
    // Registers above `highest` are not the allocation's: left as they are.
    const std::vector<std::string> lower = allocated(program, static_cast<uint64_t>(numbers[3] - 1));
    EXPECT_EQ(lower[9], "addi R" + std::to_string(numbers[4]) + ", R0, 4");
    EXPECT_EQ(lower[5], "st R3, 2");
  }
}

// In the post stage the allocation takes its use lists from the register index the removal of unread writes
// made and followed through its folds and removals; called alone it collects them afresh. Both give the same
// list: folded copies (the write taking the copy's register, also one it already names), removed writes,
// zeroing merged (also behind an instruction naming the same register), loops, and numbers far apart.
TEST(RegisterAllocation, TheRemovalsIndexGivesWhatAFreshCollectionGives) {
  for (const std::string text : {
           "addi R5, R0, 3\naddi R6, R5, 0\nst R6, 10\nend",
           "addi R5, R6, 3\naddi R6, R5, 0\nst R6, 10\nst R7, 1\naddi R7, R0, 1\nend",
           "addi R5, R0, 3\naddi R6, R5, 0\nst R6, 10\nst R5, 11\naddi R5, R0, 3\nend",
           "addi R4, R0, 0\naddiu R4, R4, 7\naddi R8, R4, 0\nst R8, 1\naddi R9, R0, 2\nend",
           "st R4, 1\naddi R4, R0, 0\naddiu R4, R4, 7\nst R4, 2\naddi R3, R4, 1\naddi R9, R3, 0\nst R9, 3\nend",
           "addi R2, R0, 1\nouter:\naddi R3, R0, 1\ninner:\nst R2, 1\nst R3, 2\naddi R4, R3, 0\n"
           "brnz R4, inner\naddi R5, R0, 1\naddi R6, R5, 0\nst R6, 3\nbrnz R6, outer\nend",
           "addi R17, R0, 1\naddi R2000000000, R17, 0\ntop:\nst R2000000000, 1\naddi R70000, R0, 3\n"
           "addi R5, R70000, 0\nst R5, 2\nbrnz R5, top\nend",
       }) {
    SCOPED_TRACE(text);
    AsmOptimize staged = allocator();
    staged.list = AsmList::deserialize(text);
    staged.list = staged.optimizePostWaveform(std::move(staged.list));
    AsmOptimize alone = allocator();
    alone.list = AsmList::deserialize(text);
    alone.oneStepJumpElimination();
    alone.removeUnusedLabels();
    alone.mergeLabels();
    alone.mergeRegisterZeroing();
    alone.registerAllocation(static_cast<uint64_t>(alone.removeUnusedRegs()));
    EXPECT_EQ(linesOf(staged.list), linesOf(alone.list));
  }
}

TEST(RegisterAllocation, SplitsDistantConstants) {
  GlobalResources::regNumber = 1;
  AsmOptimize optimizer = allocator();
  // R9 read 2 and 14 instructions after its load: the far read gets a reload of its own.
  optimizer.list = AsmList::deserialize("addi R9, R0, 5\nnop\nst R9, 1\n" + nops(11) + "st R9, 2\n");
  EXPECT_EQ(optimizer.splitConstRegisters(9), 10u);
  std::vector<std::string> expected = {"addi R9, R0, 5", "nop", "st R9, 1"};
  for (int i = 0; i < 11; ++i) expected.emplace_back("nop");
  expected.insert(expected.end(), {"addi R10, R0, 5", "st R10, 2"});
  EXPECT_EQ(linesOf(optimizer.list), expected);

  // Loaded in two halves and read once, 12 instructions later: the load goes, a reload pair takes its place.
  optimizer.list = AsmList::deserialize("addi R3, R0, 1234\naddiu R3, R3, 5\n" + nops(11) + "st R3, 2\n");
  EXPECT_EQ(optimizer.splitConstRegisters(10), 11u);
  expected = {"-", "-"};
  for (int i = 0; i < 11; ++i) expected.emplace_back("nop");
  expected.insert(expected.end(), {"addi R11, R0, 1234", "addiu R11, R11, 5", "st R11, 2"});
  EXPECT_EQ(linesOf(optimizer.list), expected);

  // What register zeroing leaves (an emptied load of R0 and the upper half from R0) is a constant too.
  optimizer.list = AsmList::deserialize("addi R4, R0, 0\naddiu R4, R4, 7\n" + nops(11) + "st R4, 2\n");
  optimizer.mergeRegisterZeroing();
  optimizer.splitConstRegisters(11);
  expected = {"-", "-"};
  for (int i = 0; i < 11; ++i) expected.emplace_back("nop");
  expected.insert(expected.end(), {"-", "addiu R12, R0, 7", "st R12, 2"});
  EXPECT_EQ(linesOf(optimizer.list), expected);

  // One instruction reading two distant constants: the second keeps its register and its load.
  optimizer.list = AsmList::deserialize("addi R1, R0, 1\naddi R2, R0, 2\n" + nops(11) + "prf R1, R2, 0\n");
  optimizer.splitConstRegisters(12);
  expected = {"-", "addi R2, R0, 2"};
  for (int i = 0; i < 11; ++i) expected.emplace_back("nop");
  expected.insert(expected.end(), {"addi R13, R0, 1", "prf R13, R2, 0"});
  EXPECT_EQ(linesOf(optimizer.list), expected);
}

TEST(RegisterAllocation, RetriesWithSplitConstantsBeforeItGivesUp) {
  // Fifteen registers in use throughout, and a constant loaded first and read last: allocation fails,
  // splitting the constant makes it fit.
  GlobalResources::regNumber = 1;
  const std::string text = "addi R16, R0, 77\n" + overlapping(1, 15) + "st R16, 3\nend\n";
  EXPECT_EQ(failureLine(text, 16), 0);
  AsmOptimize optimizer = allocator();
  const AsmList out = optimizer.optimizePostWaveform(AsmList::deserialize(text));
  const std::vector<std::string> lines = linesOf(out);
  EXPECT_EQ(lines.front(), "-");
  EXPECT_EQ(lines[lines.size() - 3], "addi R1, R0, 77");
  EXPECT_EQ(lines[lines.size() - 2], "st R1, 3");
  // Sixteen loaded registers live at once: no split helps, the error reaches the caller.
  AsmOptimize stuck = allocator();
  EXPECT_THROW(stuck.optimizePostWaveform(AsmList::deserialize(overlapping(1, 16, true))), OptimizeException);
}

}  // namespace
}  // namespace oxmira::testing
