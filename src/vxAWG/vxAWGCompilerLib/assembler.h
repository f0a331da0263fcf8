#pragma once
// One sequencer instruction as the compiler handles it from the front end to the assembler: a command
// code with its register and immediate operands, and the label it defines or targets. Codes from `prf` on
// are the instruction word with every operand field zero; codes 0 to 5 are `end`, `nop` and the four
// pseudo-commands that make no word (label, msg, comment, err).

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "vxAWG/vxAWGCompilerLib/asm_register.h"

namespace oxmira {

namespace detail {
// An unsigned address operand (user register, cache or wave-memory address), kept apart from signed
// immediates by its type.
template <class T>
struct AddressImpl {
  T value = 0;
  bool operator==(const AddressImpl&) const = default;
};
}  // namespace detail

// One immediate operand: an address (index 0), a signed integer (1) or the text of a msg/err (2).
struct Immediate {
  Immediate() = default;
  explicit Immediate(int32_t value) : alternative(value) {}
  explicit Immediate(detail::AddressImpl<unsigned int> address) : alternative(address) {}
  explicit Immediate(std::string text) : alternative(std::move(text)) {}

  // The number as a signed or an unsigned 32-bit value (an address read as int keeps its bits); 0 for text.
  int32_t asInt() const;
  uint32_t asUnsigned() const { return static_cast<uint32_t>(asInt()); }
  bool operator==(const Immediate&) const = default;

  std::variant<detail::AddressImpl<unsigned int>, int32_t, std::string> alternative{int32_t{0}};
};

struct Assembler {
  enum Command : int32_t {
    none = -1,
    end = 0,
    nop = 1,
    label = 2,
    msg = 3,
    comment = 4,
    err = 5,
    prf = 0x10000000,
    wvf = 0x20000000,
    wvfi = 0x30000000,
    wvfs = 0x30000001,
    addi = 0x40000000,
    addiu = 0x50000000,
    addr = 0x60000000,
    subr = 0x60000001,
    andr = 0x60000002,
    orr = 0x60000003,
    xnorr = 0x60000004,
    ssl = 0x60000005,
    ssr = 0x60000006,
    xorr = 0x60000007,
    andi = 0x70000000,
    andiu = static_cast<int32_t>(0x80000000u),
    ori = static_cast<int32_t>(0x90000000u),
    oriu = static_cast<int32_t>(0xA0000000u),
    xnori = static_cast<int32_t>(0xB0000000u),
    xnoriu = static_cast<int32_t>(0xC0000000u),
    ld = static_cast<int32_t>(0xD0000000u),
    wtrig = static_cast<int32_t>(0xE0000000u),
    wprf = static_cast<int32_t>(0xF0000000u),
    wwvf = static_cast<int32_t>(0xF1000000u),
    cwvf = static_cast<int32_t>(0xF2000000u),
    brz = static_cast<int32_t>(0xF3000000u),
    brnz = static_cast<int32_t>(0xF4000000u),
    brgz = static_cast<int32_t>(0xF5000000u),
    st = static_cast<int32_t>(0xF6000000u),
    trap = static_cast<int32_t>(0xF7000000u),
    irpt = static_cast<int32_t>(0xF8000000u),
    cwvfr = static_cast<int32_t>(0xF9000000u),
    wvfe = static_cast<int32_t>(0xFA000000u),
    wvfei = static_cast<int32_t>(0xFB000000u),
    wvfet = static_cast<int32_t>(0xFC000000u),
    wtrigi = static_cast<int32_t>(0xFD000000u),
    jmp = static_cast<int32_t>(0xFE000000u),
    fb = static_cast<int32_t>(0xFF000000u),
  };

  // Execution cycles: 3 for the conditional branches, 0 for `end`, the pseudo-commands and no command,
  // 1 for every other instruction.
  static int getCycles(Command command);
  // The mnemonic; "label", "comment" and "none" for the codes without one; "wprf" for 0xF0000000.
  static std::string commandToString(Command command);

  Command command = none;
  std::vector<Immediate> leadImmediates;
  // Read by single-register instructions; the second register of two-register ones.
  AsmRegister srcReg;
  // Written by loads and the ALU operations with an immediate.
  AsmRegister destReg;
  // First operand (and result) of the ALU operations between registers, prf, wvf, wvfi and wtrig.
  AsmRegister firstReg;
  std::vector<Immediate> immediates;
  // The label a label record defines or a branch targets.
  std::string labelName;
  std::string commentText;
};

}  // namespace oxmira
