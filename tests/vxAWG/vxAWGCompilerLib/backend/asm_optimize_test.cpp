// The optimizer's passes, lists in and lists out: dead code, one-step jumps, unused and adjacent labels,
// register zeroing, unread register writes, the user messages, the option bits and cancellation.

#include <gtest/gtest.h>

#include <atomic>

#include "backend_test_support.h"
#include "support/exception_message.h"
#include "vxAWG/vxAWGCompilerLib/backend/asm_optimize.h"

namespace oxmira::testing {
namespace {

// A list read from assembler text (each entry's line is its index).
AsmList listFromText(const std::string& text) {
  return AsmList::deserialize(text);
}

struct Reported {
  std::vector<std::string> errors;
  std::vector<std::string> infos;
};

AsmOptimize optimizerWith(uint64_t options, Reported& reported, std::weak_ptr<CancelCallback> cancel = {}) {
  return AsmOptimize(
      16, options,
      [&reported](const std::string& text, int32_t line) {
        reported.errors.push_back(text + "@" + std::to_string(line));
      },
      [&reported](const std::string& text, int32_t line) {
        reported.infos.push_back(text + "@" + std::to_string(line));
      },
      std::move(cancel));
}

// The lines of the list after `pass` ran on it with `options`.
std::vector<std::string> afterPass(const std::string& text, uint64_t options, void (AsmOptimize::*pass)()) {
  Reported reported;
  AsmOptimize optimizer = optimizerWith(options, reported);
  optimizer.list = listFromText(text);
  (optimizer.*pass)();
  return linesOf(optimizer.list);
}

using Lines = std::vector<std::string>;

TEST(AsmOptimize, DeadCodeAfterUnconditionalJumps) {
  struct Row {
    std::string text;
    Lines lines;
  };
  for (const Row& row : {
           Row{"jmp L1\naddi R1, R0, 5\nL2:\nwvf R1, R2, 0\nL1:\nend",
               {"jmp L1", "-", "L2:", "-", "L1:", "end"}},
           Row{"brz R0, L\nnop\nL:\nnop", {"brz R0, L", "-", "L:", "nop"}},
           Row{"brz R1, L\nnop\nL:\nnop", {"brz R1, L", "nop", "L:", "nop"}},
           Row{"loop:\nnop\njmp loop\nend", {"loop:", "nop", "jmp loop", "-"}},
           // A branch only after the label does not make it reachable; a removed one does not count.
           Row{"jmp out\nL:\nnop\njmp L\nout:\nend", {"jmp out", "L:", "-", "-", "out:", "end"}},
       }) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(afterPass(row.text, 4, &AsmOptimize::deadCodeElimination), row.lines);
  }
  // Many targets met before the jump, names that share a prefix: each label after it is found among them or
  // not.
  std::string many;
  Lines kept;
  for (int k = 0; k < 40; ++k) {
    many += "brz R1, L" + std::to_string(k) + "\n";
    kept.push_back("brz R1, L" + std::to_string(k));
  }
  many += "jmp L39\nnop\nL40:\nnop\nL7:\nnop\nL39:\nend";
  kept.insert(kept.end(), {"jmp L39", "-", "L40:", "-", "L7:", "nop", "L39:", "end"});
  EXPECT_EQ(afterPass(many, 4, &AsmOptimize::deadCodeElimination), kept);
  // A placeholder in dead code leaves the play graph.
  const auto root = std::make_shared<Node>(Node::load, 0);
  const auto play = std::make_shared<Node>(Node::play, 2);
  root->next = play;
  play->parent = root;
  AsmList list;
  AsmList::Asm jump;
  jump.instruction.command = Assembler::jmp;
  jump.instruction.labelName = "x";
  AsmList::Asm placeholder;
  placeholder.node = play;
  list.append(jump);
  list.append(placeholder);
  Reported reported;
  AsmOptimize optimizer = optimizerWith(4, reported);
  const AsmList out = optimizer.optimizePreWaveform(list);
  EXPECT_EQ(root->next, nullptr);
  EXPECT_EQ(out.entries[1].node, play);
  EXPECT_EQ(optimizerWith(0, reported).optimizePreWaveform(list).entries.size(), 2u);
}

TEST(AsmOptimize, JumpsAndLabels) {
  struct Row {
    std::string text;
    uint64_t options;
    void (AsmOptimize::*pass)();
    Lines lines;
  };
  for (const Row& row : {
           Row{"brnz R1, L\nL:\nnop", 1, &AsmOptimize::oneStepJumpElimination, {"-", "L:", "nop"}},
           Row{"brnz R1, L #disableOpt\nL:", 1, &AsmOptimize::oneStepJumpElimination, {"brnz R1, L", "L:"}},
           Row{"jmp L\nLx:\n// note\nL:", 1, &AsmOptimize::oneStepJumpElimination, {"-", "Lx:", "", "L:"}},
           Row{"jmp L\nnop\nL:", 1, &AsmOptimize::oneStepJumpElimination, {"jmp L", "nop", "L:"}},
           Row{"jmp L", 1, &AsmOptimize::oneStepJumpElimination, {"jmp L"}},
           Row{"L1:\nbrz R1, L1\nL2:", 2, &AsmOptimize::removeUnusedLabels, {"L1:", "brz R1, L1", "-"}},
           Row{"L1:\nL2:\nL3:\nbrz R1, L2\njmp L3",
               2,
               &AsmOptimize::mergeLabels,
               {"L1:", "-", "-", "brz R1, L1", "jmp L1"}},
           // Two runs of labels: each branch goes to the first label of its run, the branches to the kept
           // labels included.
           Row{"A:\nB:\nnop\nC:\nD:\nE:\njmp B\nbrz R1, D\njmp E\nbrnz R1, C\njmp A",
               2,
               &AsmOptimize::mergeLabels,
               {"A:", "-", "nop", "C:", "-", "-", "jmp A", "brz R1, C", "jmp C", "brnz R1, C", "jmp A"}},
           Row{"L3:\nL1:\nL2:\njmp L2\nbrz R1, L3\nL4:",
               2,
               &AsmOptimize::removeUnusedLabels,
               {"L3:", "-", "L2:", "jmp L2", "brz R1, L3", "-"}},
           // Without branches every label goes; without labels neither pass has anything to do, a branch
           // to a missing name left as it is.
           Row{"L1:\nnop\nL2:\nL3:", 2, &AsmOptimize::removeUnusedLabels, {"-", "nop", "-", "-"}},
           Row{"brz R1, L1\nnop\njmp L2",
               2,
               &AsmOptimize::removeUnusedLabels,
               {"brz R1, L1", "nop", "jmp L2"}},
           Row{"brz R1, L1\nnop\njmp L2", 2, &AsmOptimize::mergeLabels, {"brz R1, L1", "nop", "jmp L2"}},
       }) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(afterPass(row.text, row.options, row.pass), row.lines);
  }
  // An entry without command between two labels keeps them apart.
  Reported apart;
  AsmOptimize merging = optimizerWith(2, apart);
  merging.list = listFromText("L1:\nL2:\njmp L2");
  merging.list.entries.insert(merging.list.entries.begin() + 1, AsmList::Asm{});
  merging.mergeLabels();
  EXPECT_EQ(linesOf(merging.list), (Lines{"L1:", "-", "L2:", "jmp L2"}));
  // The label of a removed one-step jump goes with the unused labels.
  Reported reported;
  AsmOptimize optimizer = optimizerWith(3, reported);
  EXPECT_EQ(linesOf(optimizer.optimizePostWaveform(listFromText("brnz R1, L\nL:\nend"))),
            (Lines{"-", "-", "end"}));
}

TEST(AsmOptimize, RegisterZeroingAndUnreadWrites) {
  struct Row {
    std::string text;
    void (AsmOptimize::*pass)();
    Lines lines;
  };
  for (const Row& row : {
           Row{"addi R4, R0, 0\naddiu R4, R4, 7",
               &AsmOptimize::mergeRegisterZeroing,
               {"-", "addiu R4, R0, 7"}},
           Row{"addi R4, R0, 0 #disableOpt\naddiu R4, R4, 7",
               &AsmOptimize::mergeRegisterZeroing,
               {"addi R4, R0, 0", "addiu R4, R4, 7"}},
           Row{"addi R4, R0, 0\n// between\naddiu R4, R4, 7",
               &AsmOptimize::mergeRegisterZeroing,
               {"addi R4, R0, 0", "", "addiu R4, R4, 7"}},
           Row{"addi R4, R0, 0\naddiu R5, R5, 7",
               &AsmOptimize::mergeRegisterZeroing,
               {"addi R4, R0, 0", "addiu R5, R5, 7"}},
       }) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(afterPass(row.text, 8, row.pass), row.lines);
  }
  struct Removal {
    std::string text;
    Lines lines;
    int32_t highest;
  };
  for (const Removal& row : {
           Removal{"addi R5, R0, 3\nend", {"-", "end"}, 5},
           Removal{"addi R5, R0, 3\naddi R6, R5, 0\nst R6, 10", {"addi R6, R0, 3", "-", "st R6, 10"}, 6},
           Removal{"addi R5, R0, 3\naddi R6, R5, 0\nst R6, 10\nst R5, 11",
                   {"addi R5, R0, 3", "addi R6, R5, 0", "st R6, 10", "st R5, 11"},
                   6},
           Removal{"addi R5, R0, 3\nl:\nbrnz R5, l", {"addi R5, R0, 3", "l:", "brnz R5, l"}, 5},
           // Overwritten, then read: kept; only overwritten: removed.
           Removal{"addi R5, R0, 3\naddi R5, R0, 4\nst R5, 1",
                   {"addi R5, R0, 3", "addi R5, R0, 4", "st R5, 1"},
                   5},
           Removal{"addi R5, R0, 3\naddi R5, R0, 4", {"-", "addi R5, R0, 4"}, 5},
           Removal{"L:\n// only labels and comments", {"L:", ""}, 0},
           // Numbers up to the highest a register can have.
           Removal{"addi R2000000000, R0, 3\naddi R7, R2000000000, 0\nst R7, 10",
                   {"addi R7, R0, 3", "-", "st R7, 10"},
                   2000000000},
           Removal{"addi R2147483646, R0, 3\naddi R2147483646, R0, 4\nst R2147483646, 1\naddi R9, R0, 1",
                   {"addi R2147483646, R0, 3", "addi R2147483646, R0, 4", "st R2147483646, 1", "-"},
                   2147483646},
       }) {
    SCOPED_TRACE(row.text);
    Reported reported;
    AsmOptimize optimizer = optimizerWith(8 | 16, reported);
    optimizer.list = listFromText(row.text);
    EXPECT_EQ(optimizer.removeUnusedRegs(), row.highest);
    EXPECT_EQ(linesOf(optimizer.list), row.lines);
  }
}

TEST(AsmOptimize, UserMessagesAndOptions) {
  AsmList list;
  const auto message = [&](Assembler::Command command, Immediate text, int32_t line) {
    AsmList::Asm entry;
    entry.instruction.command = command;
    entry.instruction.immediates.push_back(std::move(text));
    entry.sourceLine = line;
    list.append(entry);
  };
  message(Assembler::err, Immediate(-3), 4);
  message(Assembler::msg, Immediate(std::string("hello, you")), 5);
  message(Assembler::err, Immediate(std::string("bad")), 6);
  for (const uint64_t options : {uint64_t{0}, uint64_t{255}}) {
    Reported reported;
    AsmOptimize optimizer = optimizerWith(options, reported);
    const AsmList out = optimizer.optimizePostWaveform(list);
    EXPECT_EQ(reported.errors, (Lines{"-3@4", "bad@6"}));
    EXPECT_EQ(reported.infos, (Lines{"hello, you@5"}));
    EXPECT_EQ(out.entries[0].instruction.command, options == 0 ? Assembler::err : Assembler::none);
  }
  // Options 0 leave a list as it is.
  Reported reported;
  const AsmList plain = listFromText("jmp L\nnop\nL:\naddi R9, R0, 1\nend");
  EXPECT_EQ(linesOf(optimizerWith(0, reported).optimizePostWaveform(plain)), linesOf(plain));
}

// Answers true from its `after`-th question on.
class CancelAfter : public CancelCallback {
 public:
  explicit CancelAfter(int after) : after_(after) {}
  bool cancel() const override { return ++asked_ > after_; }
  int asked() const { return asked_; }

 private:
  int after_;
  mutable int asked_ = 0;
};

TEST(AsmOptimize, CancelledOptimizationNeverReachesTheAssembler) {
  const AsmList list = listFromText("addi R1, R0, 1\naddi R2, R0, 2\nst R1, 1\nst R2, 2\nend");
  for (const int after : {0, 3, 5, 6}) {
    SCOPED_TRACE(after);
    const auto cancel = std::make_shared<CancelAfter>(after);
    Reported reported;
    AsmOptimize optimizer = optimizerWith(255, reported, cancel);
    EXPECT_THROW(optimizer.optimizePostWaveform(list), VXInterruptException);
  }
  const auto never = std::make_shared<CancelAfter>(1000);
  Reported reported;
  AsmOptimize optimizer = optimizerWith(255, reported, never);
  EXPECT_NO_THROW(optimizer.optimizePostWaveform(list));
  EXPECT_GT(never->asked(), 5);
}

}  // namespace
}  // namespace oxmira::testing
