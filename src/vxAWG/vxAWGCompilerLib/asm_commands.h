#pragma once
// The builder of instruction-list entries: one operation per instruction the front end emits, and the
// placeholder entries that carry play-graph nodes. Builders never touch a list; each returns a new entry
// or a short list of entries that the caller appends. Every entry carries `currentLine`, which the
// evaluation sets to the line of the syntax-tree node it is working on. A register that must be present
// and is not raises ResourcesException with message 0 naming the instruction.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "vxAWG/vxAWGCompilerLib/asm_list.h"
#include "vxAWG/vxAWGCompilerLib/awg_compiler_config.h"
#include "vxAWG/vxAWGCompilerLib/fwd.h"
#include "vxAWG/vxAWGUtils/value.h"

namespace oxmira {

class AsmCommands {
 public:
  using WarningCallback = std::function<void(const std::string&)>;

  // The instructions that differ between the two sequencer architectures are built for `kind`'s.
  explicit AsmCommands(AwgDeviceType kind = AwgDeviceType::rmden, WarningCallback warningCallback = {});

  // destination = source + immediate: one `addi` when the immediate fits the 20-bit field (-524287 to
  // 524286), otherwise `addi` with its low 12 bits and `addiu` with its upper 20.
  AsmList addi(AsmRegister destination, AsmRegister source, const Immediate& immediate) const;
  AsmList addi(AsmRegister destination, AsmRegister source, const Value& value) const;
  // The same rule with the constant built in the destination first when it does not fit, then combined
  // with the source by the matching register operation.
  AsmList andi(AsmRegister destination, AsmRegister source, const Immediate& immediate) const;
  AsmList ori(AsmRegister destination, AsmRegister source, const Immediate& immediate) const;
  AsmList xnori(AsmRegister destination, AsmRegister source, const Immediate& immediate) const;
  // a = a op b.
  AsmList::Asm addr(AsmRegister a, AsmRegister b) const { return alur(Assembler::addr, a, b); }
  AsmList::Asm subr(AsmRegister a, AsmRegister b) const { return alur(Assembler::subr, a, b); }
  AsmList::Asm andr(AsmRegister a, AsmRegister b) const { return alur(Assembler::andr, a, b); }
  AsmList::Asm orr(AsmRegister a, AsmRegister b) const { return alur(Assembler::orr, a, b); }
  // `addi` r, R0, 0 or 1.
  AsmList::Asm asmZero(AsmRegister r) const;
  AsmList::Asm asmOne(AsmRegister r) const;
  AsmList::Asm nop() const;
  // "st": stores the register to the user register at `address`.
  AsmList::Asm suser(AsmRegister r, uint32_t address) const;
  // "wtrig": waits for the triggers selected by `mask`, leaving their state in `state`.
  AsmList::Asm wtrig(AsmRegister state, AsmRegister mask) const;
  // The branch to `label` taken when `r` is zero; `keep` forbids the optimizer to remove or merge it. On
  // the newer architecture a test of R0 is the unconditional `jmp`.
  AsmList::Asm brz(AsmRegister r, const std::string& label, bool keep) const;
  AsmList::Asm brnz(AsmRegister r, const std::string& label, bool keep) const;
  AsmList::Asm brgz(AsmRegister r, const std::string& label, bool keep) const;
  // The unconditional branch: brz on R0.
  AsmList::Asm br(const std::string& label, bool keep) const { return brz(AsmRegister(0), label, keep); }
  // Shifts `r` by one bit, as the architecture encodes it.
  AsmList::Asm ssl(AsmRegister r) const;
  AsmList::Asm ssr(AsmRegister r) const;
  // The label pseudo-instruction (no source line).
  AsmList::Asm asmLabel(const std::string& label) const;
  // Placeholders carrying a new branch or loop node of the play graph.
  AsmList::Asm asmBranchNode() const { return placeholder(Node::branch); }
  AsmList::Asm asmLoopNode() const { return placeholder(Node::loopNode); }
  // A placeholder that records the write of a variable held in `r`: no instruction, a set-variable node.
  AsmList::Asm asmSetVarPlaceholder(AsmRegister r) const;

  // The value as a 32-bit immediate; beyond the range a warning (message 5) and the nearest end.
  int32_t toInt32(const Value& value) const;

  // The source line stamped on every entry built.
  int32_t currentLine = 0;

 private:
  AsmList::Asm entry(Assembler instruction) const;
  AsmList::Asm placeholder(Node::NodeType type) const;
  AsmList alui(Assembler::Command command, AsmRegister destination, AsmRegister source,
               const Immediate& immediate) const;
  AsmList::Asm alur(Assembler::Command command, AsmRegister a, AsmRegister b) const;
  AsmList::Asm branch(Assembler::Command command, const char* tag, AsmRegister r, const std::string& label,
                      bool keep) const;
  AsmList::Asm shift(Assembler::Command command, const char* tag, AsmRegister r) const;

  // The newer architecture (jmp for a branch on R0, shifts reading R0).
  bool vantok_;
  WarningCallback warningCallback_;
};

}  // namespace oxmira
