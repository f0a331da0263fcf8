// Assembler text parsed line by line into expressions: the tree of each kind of line, the counters that
// carry over, comments, the optimisation directive and placeholder lines.

#include <gtest/gtest.h>

#include "backend_test_support.h"
#include "support/exception_message.h"
#include "vxAWG/vxAWGCompilerLib/backend/asm_expression.h"

namespace oxmira::testing {
namespace {

// The expressions of a text, each as its debugging text with its label, address, node, comment and
// optimisation flag appended.
std::vector<std::string> parsedLines(const std::string& text) {
  const DeviceConstants constants = getDeviceConstants(AwgDeviceType::wkfeb);
  AWGAssembler assembler(constants);
  std::vector<std::string> lines;
  for (const auto& expression : assembler.assembleStringToExpressionsVec(text)) {
    std::string line = str(expression);
    if (expression->label)
      line += "label " + *expression->label + " at " + std::to_string(expression->address) + "\n";
    if (expression->node) line += "node [" + *expression->node + "]\n";
    if (!expression->comment.empty()) line += "comment [" + expression->comment + "]\n";
    if (expression->disableOpt) line += "not optimised\n";
    line += "pc " + std::to_string(expression->value) + "\n";
    lines.push_back(line);
  }
  return lines;
}

TEST(AsmText, LinesBecomeExpressions) {
  struct Row {
    std::string text;
    std::vector<std::string> expressions;
  };
  for (const Row& row : {
           Row{"loop: brnz R1, loop", {"brnz (cmd)\n  R1 (reg)\n  loop (name)\nlabel loop at 0\npc 0\n"}},
           Row{"only:\nnop", {" (cmd)\nlabel only at 0\npc 0\n", "nop (cmd)\npc 1\n"}},
           Row{"addi R007, r2, -5\nwvfs 0x10, R1, +3",
               {"addi (cmd)\n  R7 (reg)\n  R2 (reg)\n  -5 (value)\npc 0\n",
                "wvfs (cmd)\n  16 (value)\n  R1 (reg)\n  3 (value)\npc 1\n"}},
           // A word that is no register and a literal keep their text.
           Row{"msg R1x, \"a \\\" b\"", {"msg (cmd)\n  R1x (name)\n  \"a \\\" b\" (name)\npc 0\n"}},
           Row{"\n   \nnop // after\n  // alone\n/* block */\n",
               {"nop (cmd)\ncomment [ after]\npc 0\n", " (cmd)\ncomment [ alone]\npc 0\n"}},
           Row{"nop #disableOpt\n\nnop", {"nop (cmd)\nnot optimised\npc 0\n", "nop (cmd)\npc 1\n"}},
           Row{"placeholder #   {\"a\": 1}  \nnop",
               {" (cmd)\nnode [{\"a\": 1}]\npc 0\n", "nop (cmd)\npc 0\n"}},
           // A comment does not hide a placeholder line.
           Row{"// placeholder # 7", {" (cmd)\nnode [7]\ncomment [ placeholder # 7]\npc 0\n"}},
           Row{"/* open\nnop\n*/ nop", {"nop (cmd)\npc 0\n"}},
       }) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parsedLines(row.text), row.expressions);
  }
}

TEST(AsmText, ASyntaxErrorFailsTheText) {
  const DeviceConstants constants = getDeviceConstants(AwgDeviceType::wkfeb);
  AWGAssembler assembler(constants);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(messageOf<VXAWGCompilerException>(
                [&] { assembler.assembleStringToExpressionsVec("nop\nnop R1 R2\n"); }),
            "Syntax error while assembling machine code");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Assembler Error (line: 2): syntax error, unexpected REGISTER, expecting end of file\n\n");
  // A period between two words is reported once, and the line reads as a mnemonic and a name.
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(assembler.assembleStringToExpressionsVec("wait.here"), VXAWGCompilerException);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(assembler.getReport(),
            "Assembler Error (line: 2): syntax error, unexpected REGISTER, expecting end of file\n"
            "Assembler Error (line: 1): Unexpected character\n"
            "Assembler Error (line: 1): unknown command: wait\n");
}

}  // namespace
}  // namespace oxmira::testing
