// The instruction builders the front end uses: the split of an immediate that does not fit its field, the
// register checks and the clamping of a compile-time value to 32 bits.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/exception_message.h"
#include "tarv_eval_support.h"
#include "vxAWG/vxAWGCompilerLib/asm_commands.h"
#include "vxAWG/vxAWGCompilerLib/resources_exception.h"

namespace oxmira::testing {
namespace {

const AsmRegister a(5);
const AsmRegister b(6);

// A split puts the low 12 bits in addi and the upper 20 in addiu: 524287 is 127 * 4096 + 4095. For
// -524288 the upper part is 0xFFF80, or 1048448. The andi row first builds the constant in the
// destination from R0, 0x678 and 0x12345, and then combines it with the source.
TEST(AsmCommands, ImmediatesBeyondTheFieldAreSplit) {
  AsmCommands commands;
  commands.currentLine = 7;
  struct Row {
    AsmList list;
    std::vector<std::string> listing;
  };
  for (const Row& row : {
           Row{commands.addi(a, b, Immediate(524286)), {"addi R5, R6, 524286"}},
           Row{commands.addi(a, b, Immediate(524287)), {"addi R5, R6, @4095", "addiu R5, R5, @127"}},
           Row{commands.addi(a, b, Immediate(-524287)), {"addi R5, R6, -524287"}},
           Row{commands.addi(a, b, Immediate(-524288)), {"addi R5, R6, @0", "addiu R5, R5, @1048448"}},
           Row{commands.addi(a, b, Immediate(detail::AddressImpl<unsigned int>{5})), {"addi R5, R6, 5"}},
           Row{commands.andi(a, b, Immediate(0x12345678)),
               {"addi R5, R0, @1656", "addiu R5, R5, @74565", "andr R5, R6"}},
           Row{commands.ori(a, a, Immediate(0x12345678)),
               {"addi R5, R0, @1656", "addiu R5, R5, @74565", "orr R5, R5"}},
       }) {
    EXPECT_EQ(renderListing(row.list), row.listing);
    // All entries of a split carry the line set in currentLine, so later messages can point to the
    // one source line they came from.
    for (const auto& entry : row.list.entries) EXPECT_EQ(entry.sourceLine, 7);
  }
  // Ids grow from call to call, even for identical instructions.
  const int32_t first = commands.addi(a, b, Immediate(1)).entries[0].id;
  EXPECT_LT(first, commands.addi(a, b, Immediate(1)).entries[0].id);
}

TEST(AsmCommands, RefusesAbsentRegisters) {
  AsmCommands commands;
  EXPECT_EQ(messageOf<ResourcesException>([&] { commands.addi(AsmRegister(), b, Immediate(1)); }),
            "addi command without valid register");
  EXPECT_EQ(messageOf<ResourcesException>([&] { commands.orr(a, AsmRegister()); }),
            "orr command without valid register");
}

TEST(AsmCommands, ClampsValuesBeyond32BitsWithAWarning) {
  std::vector<std::string> warnings;
  AsmCommands commands(AwgDeviceType::rmden, [&](const std::string& text) { warnings.push_back(text); });
  // Only doubles outside both 32-bit ranges clamp and warn. 3e9 fits unsigned and wraps to
  // 3000000000 - 2^32 = -1294967296; the string wraps too, to 705032704, and neither adds a
  // warning.
  EXPECT_EQ(commands.toInt32(Value(5e9)), 2147483647);
  EXPECT_EQ(commands.toInt32(Value(-5e9)), -2147483647 - 1);
  EXPECT_EQ(commands.toInt32(Value(3e9)), -1294967296);
  EXPECT_EQ(commands.toInt32(Value("5000000000")), 705032704);
  EXPECT_EQ(warnings, (std::vector<std::string>{"value 5e+09 is out of range for 32 bits",
                                                "value -5e+09 is out of range for 32 bits"}));
  EXPECT_EQ(renderListing(commands.addi(a, AsmRegister(0), Value(2.9))), std::vector<std::string>{"addi R5, R0, 2"});
}

TEST(AsmCommands, BranchesAndShiftsFollowTheArchitecture) {
  const AsmCommands older(AwgDeviceType::rmden);
  const AsmCommands newer(AwgDeviceType::kvtys);
  // The older type has no jmp here and branches on R0 being zero instead, which always holds.
  EXPECT_EQ(renderEntry(older.br("ret0", true)), "brz R0, ret0");
  EXPECT_EQ(renderEntry(newer.br("ret0", true)), "jmp ret0");
  EXPECT_TRUE(newer.br("ret0", true).disableOpt);
  EXPECT_EQ(renderEntry(newer.brz(a, "l", false)), "brz R5, l");
  // The second operand differs: the older type repeats the register, the newer names R0.
  EXPECT_EQ(renderEntry(older.ssl(a)), "ssl R5, R5");
  EXPECT_EQ(renderEntry(newer.ssr(a)), "ssr R5, R0");
  EXPECT_EQ(messageOf<ResourcesException>([&] { newer.brnz(AsmRegister(), "l", false); }),
            "BRNZ command without valid register");
  EXPECT_EQ(renderEntry(older.asmLabel("ret0")), "ret0:");
  // currentLine was not set on this object, so the line is 0.
  EXPECT_EQ(older.asmLabel("ret0").sourceLine, 0);
}

TEST(AsmCommands, SetVariablePlaceholderCarriesItsNode) {
  AsmCommands commands;
  const AsmList::Asm entry = commands.asmSetVarPlaceholder(a);
  ASSERT_NE(entry.node, nullptr);
  EXPECT_EQ(entry.node->type, Node::setvar);
  // The node repeats the id of its entry, which links the two. The placeholder itself costs no
  // cycles, as checked below.
  EXPECT_EQ(entry.node->asmId, entry.id);
  EXPECT_EQ(renderEntry(entry), "setvar R5");
  EXPECT_EQ(Assembler::getCycles(entry.instruction.command), 0);
  EXPECT_EQ(Assembler::getCycles(Assembler::brz), 3);
  EXPECT_EQ(Assembler::getCycles(Assembler::addi), 1);
}

}  // namespace
}  // namespace oxmira::testing
