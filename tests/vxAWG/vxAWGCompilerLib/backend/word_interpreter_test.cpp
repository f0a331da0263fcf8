// The builders' constants, run: a small interpreter of the sequencer's arithmetic words (add, and, or and
// xnor with a register or an immediate, the upper-half add, stores to user registers) executes what the
// builders emit once assembled, and the registers must hold what the source asked for, also when the
// destination is the source.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>

#include "backend_test_support.h"
#include "vxAWG/vxAWGCompilerLib/lowering/asm_commands.h"
#include "vxAWG/vxAWGCompilerLib/resources/global_resources.h"

namespace oxmira::testing {
namespace {

struct Machine {
  std::array<uint32_t, 16> registers{};
  std::map<uint32_t, uint32_t> userRegisters;

  // Runs the words up to the first `end`.
  void run(const std::vector<uint32_t>& program) {
    for (const uint32_t word : program) {
      if (word == 0) return;
      const uint32_t operation = word >> 28;
      const uint32_t a = word >> 24 & 0xF;
      const uint32_t b = word >> 20 & 0xF;
      const uint32_t value = word & 0xFFFFF;
      // The 20-bit immediate, sign-extended.
      const uint32_t immediate = (value & 0x80000) != 0 ? value | 0xFFF00000u : value;
      const uint32_t source = registers[b];
      switch (operation) {
        case 0x4:
          set(a, source + immediate);
          break;
        case 0x5:
          set(a, source + (value << 12));
          break;
        case 0x7:
          set(a, source & immediate);
          break;
        case 0x9:
          set(a, source | immediate);
          break;
        case 0xB:
          set(a, ~(source ^ immediate));
          break;
        case 0x6:
          switch (word & 7) {
            case 0:
              set(a, registers[a] + source);
              break;
            case 2:
              set(a, registers[a] & source);
              break;
            case 3:
              set(a, registers[a] | source);
              break;
            case 4:
              set(a, ~(registers[a] ^ source));
              break;
            default:
              FAIL() << std::hex << word;
          }
          break;
        case 0xF:
          ASSERT_EQ(word >> 24, 0xF6u) << std::hex << word;
          userRegisters[value] = source;
          break;
        default:
          FAIL() << "unexpected word " << std::hex << word;
      }
    }
  }
  void set(uint32_t reg, uint32_t value) {
    if (reg != 0) registers[reg] = value;
  }
};

const AsmRegister zero(0);
const AsmRegister r1(1);
const AsmRegister r2(2);
const AsmRegister r3(3);
const AsmRegister r4(4);

// Loads the bases into R1 and R4, runs the builder's entries, and answers the machine.
Machine runWith(uint32_t base, const std::function<AsmList(const AsmCommands&)>& builder) {
  GlobalResources::regNumber = 10;  // fresh registers from R10 on
  const AsmCommands commands(AwgDeviceType::kvtys);
  AsmList list = commands.addi32(r1, zero, Immediate(static_cast<int32_t>(base)));
  list.append(commands.addi32(r4, zero, Immediate(0x0BADF00D)));
  list.append(builder(commands));
  Machine machine;
  machine.run(wordsOf(list));
  return machine;
}

TEST(WordInterpreter, SplitConstantsComputeWhatTheSourceAsked) {
  const uint32_t base = 0xA5A5F00Fu;
  for (const int32_t value :
       {0, 5, -7, 524286, 524287, -524287, -524288, 0x12345678, -1, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(value);
    const auto v = static_cast<uint32_t>(value);
    const Immediate immediate(value);
    EXPECT_EQ(runWith(base, [&](auto& c) { return c.addi(r2, r1, immediate); }).registers[2], base + v);
    EXPECT_EQ(runWith(base, [&](auto& c) { return c.addi32(r2, r1, immediate); }).registers[2], base + v);
    EXPECT_EQ(runWith(base, [&](auto& c) { return c.andi(r2, r1, immediate); }).registers[2], base & v);
    EXPECT_EQ(runWith(base, [&](auto& c) { return c.ori(r2, r1, immediate); }).registers[2], base | v);
    EXPECT_EQ(runWith(base, [&](auto& c) { return c.xnori(r2, r1, immediate); }).registers[2], ~(base ^ v));
    // x = x op c keeps x for the operation.
    EXPECT_EQ(runWith(base, [&](auto& c) { return c.addi(r1, r1, immediate); }).registers[1], base + v);
    EXPECT_EQ(runWith(base, [&](auto& c) { return c.andi(r1, r1, immediate); }).registers[1], base & v);
    EXPECT_EQ(runWith(base, [&](auto& c) { return c.ori(r1, r1, immediate); }).registers[1], base | v);
    EXPECT_EQ(runWith(base, [&](auto& c) { return c.xnori(r1, r1, immediate); }).registers[1], ~(base ^ v));
    const Machine mapped = runWith(base, [&](auto& c) { return c.smap(r3, r4, value); });
    EXPECT_EQ(mapped.userRegisters.at(98), v);
    EXPECT_EQ(mapped.userRegisters.at(99), 0x0BADF00Du);
  }
}

}  // namespace
}  // namespace oxmira::testing
