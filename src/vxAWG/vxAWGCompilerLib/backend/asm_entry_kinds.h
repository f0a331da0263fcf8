#pragma once
// What the optimizer's passes and register allocation ask of an entry: whether it is an instruction, a
// branch or a label.

#include "vxAWG/vxAWGCompilerLib/lowering/asm_list.h"

namespace oxmira::asm_entry {

// Neither without command, nor a label, nor a comment line.
inline bool isInstruction(const AsmList::Asm& entry) {
  const Assembler::Command command = entry.instruction.command;
  return command != Assembler::none && command != Assembler::label && command != Assembler::comment;
}

// brz, brnz, brgz or jmp: its label name is its target.
inline bool isBranch(const AsmList::Asm& entry) {
  switch (entry.instruction.command) {
    case Assembler::brz:
    case Assembler::brnz:
    case Assembler::brgz:
    case Assembler::jmp:
      return true;
    default:
      return false;
  }
}

inline bool isLabel(const AsmList::Asm& entry) {
  return entry.instruction.command == Assembler::label;
}

}  // namespace oxmira::asm_entry
