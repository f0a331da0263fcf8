#pragma once
// The instructions that differ between the two sequencer generations, Pelmora (kinds 1 and 4) and Vantok
// (every other kind): the two uses of code 0xF0000000 (`wprf`, `wwvfq`), the plays `wvf`, `wvfi`, `wvfs` and
// `wvft`, the branch on R0, the shifts and the triggered-DIO load. The instruction builders own one encoder,
// chosen once from the device kind. Each operation returns a finished entry (fresh id, the given source
// line) or raises ResourcesException when the generation lacks the instruction.

#include <cstdint>
#include <memory>
#include <string>

#include "vxAWG/vxAWGCompilerLib/common/awg_compiler_config.h"
#include "vxAWG/vxAWGCompilerLib/lowering/asm_list.h"

namespace oxmira {

class AsmCommandsImpl {
 public:
  virtual ~AsmCommandsImpl() = default;
  // Vantok for kinds 2 to 256, Pelmora for every other value.
  static std::unique_ptr<AsmCommandsImpl> getInstance(AwgDeviceType kind);

  // Whether the generation takes a play configuration from a register (`cwvfr`).
  virtual bool isCWVFRSupported() const = 0;
  // Waits until the play queue is empty.
  virtual AsmList::Asm wwvfq(int32_t line) const = 0;
  virtual AsmList::Asm wprf(int32_t line) const = 0;
  virtual AsmList::Asm wvf(AsmRegister a, AsmRegister b, const Immediate& immediate, int32_t line) const = 0;
  virtual AsmList::Asm wvfi(AsmRegister a, AsmRegister b, const Immediate& immediate, int32_t line) const = 0;
  virtual AsmList::Asm wvfs(Assembler::PlayDummyType type, AsmRegister r, const Immediate& immediate,
                            int32_t line) const = 0;
  virtual AsmList::Asm wvft(AsmRegister r, const Immediate& immediate, int32_t line) const = 0;
  virtual AsmList::Asm brz(AsmRegister r, const std::string& label, bool disableOpt, int32_t line) const = 0;
  virtual AsmList::Asm ssl(AsmRegister r, int32_t line) const = 0;
  virtual AsmList::Asm ssr(AsmRegister r, int32_t line) const = 0;
  virtual AsmList::Asm ldiotrig(AsmRegister r, int32_t line) const = 0;

 protected:
  // The entry counter of the thread that made the encoder (see AsmCommands), found once.
  int32_t* entryIds_ = &AsmList::Asm::threadIdCounter();
};

class AsmCommandsImplPelmora final : public AsmCommandsImpl {
 public:
  bool isCWVFRSupported() const override { return false; }
  // Message 11: the generation has no play queue.
  AsmList::Asm wwvfq(int32_t line) const override;
  AsmList::Asm wprf(int32_t line) const override;
  AsmList::Asm wvf(AsmRegister a, AsmRegister b, const Immediate& immediate, int32_t line) const override;
  // Only with R0 as `b` (message 0 otherwise).
  AsmList::Asm wvfi(AsmRegister a, AsmRegister b, const Immediate& immediate, int32_t line) const override;
  // Message 11.
  AsmList::Asm wvfs(Assembler::PlayDummyType type, AsmRegister r, const Immediate& immediate,
                    int32_t line) const override;
  // Message 11.
  AsmList::Asm wvft(AsmRegister r, const Immediate& immediate, int32_t line) const override;
  AsmList::Asm brz(AsmRegister r, const std::string& label, bool disableOpt, int32_t line) const override;
  AsmList::Asm ssl(AsmRegister r, int32_t line) const override;
  AsmList::Asm ssr(AsmRegister r, int32_t line) const override;
  // `ld` from user register 96.
  AsmList::Asm ldiotrig(AsmRegister r, int32_t line) const override;
};

class AsmCommandsImplVantok final : public AsmCommandsImpl {
 public:
  bool isCWVFRSupported() const override { return true; }
  AsmList::Asm wwvfq(int32_t line) const override;
  // An entry without command: the generation prefetches on its own.
  AsmList::Asm wprf(int32_t line) const override;
  // `wvfe` when `b` is R0.
  AsmList::Asm wvf(AsmRegister a, AsmRegister b, const Immediate& immediate, int32_t line) const override;
  // Message 11.
  AsmList::Asm wvfi(AsmRegister a, AsmRegister b, const Immediate& immediate, int32_t line) const override;
  AsmList::Asm wvfs(Assembler::PlayDummyType type, AsmRegister r, const Immediate& immediate,
                    int32_t line) const override;
  // `wvfet`.
  AsmList::Asm wvft(AsmRegister r, const Immediate& immediate, int32_t line) const override;
  // `jmp` when `r` is R0.
  AsmList::Asm brz(AsmRegister r, const std::string& label, bool disableOpt, int32_t line) const override;
  // The shifts read R0 as their second register.
  AsmList::Asm ssl(AsmRegister r, int32_t line) const override;
  AsmList::Asm ssr(AsmRegister r, int32_t line) const override;
  // `ld` from user register 104.
  AsmList::Asm ldiotrig(AsmRegister r, int32_t line) const override;
};

}  // namespace oxmira
