#pragma once
// The builder of instruction-list entries: one operation per instruction the front end emits, and the
// placeholder entries that carry play-graph nodes. A builder returns a new entry or a short list of entries
// that the caller appends; the forms that take a list append to it instead, building the entries in place
// (the arithmetic of long expressions). Every entry carries `currentLine`, which the
// evaluation sets to the line of the syntax-tree node it is working on. A register that must be present
// and is not raises ResourcesException with message 0 naming the instruction.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vxAWG/vxAWGCompilerLib/common/awg_compiler_config.h"
#include "vxAWG/vxAWGCompilerLib/common/fwd.h"
#include "vxAWG/vxAWGCompilerLib/lowering/asm_commands_impl.h"
#include "vxAWG/vxAWGCompilerLib/lowering/asm_list.h"
#include "vxAWG/vxAWGCompilerLib/lowering/play_config.h"
#include "vxAWG/vxAWGUtils/value.h"

namespace oxmira {

class AsmCommands {
 public:
  using WarningCallback = std::function<void(const std::string&)>;

  // The instructions that differ between the two sequencer architectures are built for `kind`'s. The
  // play placeholder finds its waveforms by name in `wavetable`; every play-graph node gets `deviceCount`
  // waveform slots, one per AWG core of the group.
  explicit AsmCommands(AwgDeviceType kind = AwgDeviceType::rmden, WarningCallback warningCallback = {},
                       std::shared_ptr<WavetableFront> wavetable = nullptr, int32_t deviceCount = 1);

  // Whether the architecture takes a play configuration from a register (and so marker bits in it).
  bool isCWVFRSupported() const { return encoder_->isCWVFRSupported(); }

  // destination = source + immediate: one `addi` when the immediate fits the 20-bit field (-524287 to
  // 524286), otherwise `addi` with its low 12 bits and `addiu` with its upper 20.
  AsmList addi(AsmRegister destination, AsmRegister source, const Immediate& immediate) const;
  AsmList addi(AsmRegister destination, AsmRegister source, const Value& value) const;
  // The same appended to `into`: no list of its own for an instruction or two.
  void addi(AsmList& into, AsmRegister destination, AsmRegister source, const Immediate& immediate) const;
  void addi(AsmList& into, AsmRegister destination, AsmRegister source, const Value& value) const;
  // The same rule; a constant that does not fit is built in two halves (in the destination, or in a fresh
  // register when destination and source are one) and combined by the matching register operation.
  AsmList andi(AsmRegister destination, AsmRegister source, const Immediate& immediate) const;
  AsmList ori(AsmRegister destination, AsmRegister source, const Immediate& immediate) const;
  AsmList xnori(AsmRegister destination, AsmRegister source, const Immediate& immediate) const;
  AsmList andi(AsmRegister destination, AsmRegister source, const Value& value) const;
  AsmList ori(AsmRegister destination, AsmRegister source, const Value& value) const;
  AsmList xnori(AsmRegister destination, AsmRegister source, const Value& value) const;
  // destination = source op immediate with the immediate as it is: the upper-half forms.
  AsmList::Asm addiu(AsmRegister destination, AsmRegister source, const Immediate& immediate) const;
  AsmList::Asm andiu(AsmRegister destination, AsmRegister source, const Immediate& immediate) const;
  AsmList::Asm oriu(AsmRegister destination, AsmRegister source, const Immediate& immediate) const;
  AsmList::Asm xnoriu(AsmRegister destination, AsmRegister source, const Immediate& immediate) const;
  AsmList::Asm addiu(AsmRegister destination, AsmRegister source, const Value& value) const;
  AsmList::Asm andiu(AsmRegister destination, AsmRegister source, const Value& value) const;
  AsmList::Asm oriu(AsmRegister destination, AsmRegister source, const Value& value) const;
  AsmList::Asm xnoriu(AsmRegister destination, AsmRegister source, const Value& value) const;
  // a = a op b.
  AsmList::Asm addr(AsmRegister a, AsmRegister b) const { return alur(Assembler::addr, a, b); }
  AsmList::Asm subr(AsmRegister a, AsmRegister b) const { return alur(Assembler::subr, a, b); }
  AsmList::Asm andr(AsmRegister a, AsmRegister b) const { return alur(Assembler::andr, a, b); }
  AsmList::Asm orr(AsmRegister a, AsmRegister b) const { return alur(Assembler::orr, a, b); }
  AsmList::Asm xnorr(AsmRegister a, AsmRegister b) const { return alur(Assembler::xnorr, a, b); }
  // The same appended to `into`; nothing is appended when it throws.
  void addr(AsmList& into, AsmRegister a, AsmRegister b) const { alur(into, Assembler::addr, a, b); }
  void subr(AsmList& into, AsmRegister a, AsmRegister b) const { alur(into, Assembler::subr, a, b); }
  // `addi` r, R0, 0 or 1.
  AsmList::Asm asmZero(AsmRegister r) const;
  AsmList::Asm asmOne(AsmRegister r) const;
  AsmList::Asm nop() const;
  // The program's end (word 0).
  AsmList::Asm end() const;
  // destination = source + immediate as two entries whatever the value (low 12 bits, then the upper 20),
  // both kept away from the optimizer.
  AsmList addi32(AsmRegister destination, AsmRegister source, const Immediate& immediate) const;

  // Loads and stores of sequencer addresses.
  AsmList::Asm ld(AsmRegister r, uint32_t address) const;
  AsmList::Asm st(AsmRegister r, uint32_t address) const;
  AsmList::Asm luser(AsmRegister r, uint32_t address) const;
  // "st": stores the register to the user register at `address`.
  AsmList::Asm suser(AsmRegister r, uint32_t address) const;
  // The DIO word (32, or 510 on the lock-in kinds, `debug`), the ID word (33 or 511).
  AsmList::Asm ldio(AsmRegister r, bool debug) const;
  AsmList::Asm sdio(AsmRegister r, bool debug) const;
  AsmList::Asm sid(AsmRegister r, bool debug) const;
  // The trigger word (34), the internal trigger (35), counter n (100 + n).
  AsmList::Asm ltrig(AsmRegister r) const;
  AsmList::Asm strig(AsmRegister r) const;
  AsmList::Asm sinttrig(AsmRegister r) const;
  AsmList::Asm lcnt(AsmRegister r, uint32_t counter) const;
  // The triggered DIO word: address 96 on the older architecture, 104 on the newer.
  AsmList::Asm ldiotrig(AsmRegister r) const;
  // Waits for trigger bit n: a store of R0 to 64 + n.
  AsmList::Asm asmWtrigLSPlaceholder(int32_t n) const;
  // The synchronisation of the newer architecture: a store of R0 to 110.
  AsmList::Asm asmSyncVantok() const;
  // The mapping `value` through user registers 98 and 99: a = value, then stores of a and b.
  AsmList smap(AsmRegister a, AsmRegister b, int32_t value) const;
  // The synchronisation of the older architecture, overwriting a and b: 10 entries for the first core of
  // the group (`first`), 9 for the others.
  AsmList syncPelmora(AsmRegister a, AsmRegister b, bool first) const;
  // Releases the older architecture's synchronisation: stores of R0 to 68 and 69.
  AsmList unsyncPelmora() const;

  // Waveform plays and prefetches: `prf` a, b, n; the plays that differ between the architectures go
  // through the encoder (`wvfs` takes play-dummy type 0 or 1, an absent or R0 register as R0).
  AsmList::Asm prf(AsmRegister a, AsmRegister b, int32_t n) const;
  AsmList::Asm wvf(AsmRegister a, AsmRegister b, int32_t n) const;
  AsmList::Asm wvfi(AsmRegister a, AsmRegister b, int32_t n) const;
  AsmList::Asm wvfs(Assembler::PlayDummyType type, AsmRegister r, int32_t n) const;
  // Loads the play configuration word n, or the one in register r.
  AsmList::Asm cwvf(int32_t n) const;
  AsmList::Asm cwvfr(AsmRegister r) const;
  // Waits for the trigger selected by n.
  AsmList::Asm wtrigi(int32_t n) const;
  AsmList::Asm irpt() const;
  // Waits for the prefetch: code 0xF0000000 on the older architecture, no instruction on the newer.
  AsmList::Asm wprf() const;

  // Hands control to the device's controller.
  AsmList::Asm trap() const;
  // Waits until waveform output has finished.
  AsmList::Asm wwvf() const;
  // Waits until the play queue is empty: code 0xF0000000 on the newer architecture (message 11 on the older).
  AsmList::Asm wwvfq() const;
  AsmList::Asm fb(int32_t word) const;
  // The command-table play `wvfet` of the newer architecture; the older one has none (message 11).
  AsmList::Asm wvft(AsmRegister r, int32_t value) const;
  // A user message (`msg`) or error (`err`) carrying its text; no source line, never optimized away.
  AsmList::Asm asmMessage(const std::string& text, bool isError) const;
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
  // An entry id drawn now for a label that may not be needed: asmLabel(label, id) makes the label later
  // as asmLabel(label) would have made it when the id was drawn.
  int32_t newEntryId() const noexcept { return (*entryIds_)++; }
  AsmList::Asm asmLabel(std::string label, int32_t id) const;
  // Placeholders carrying a new branch or loop node of the play graph.
  AsmList::Asm asmBranchNode() const { return placeholder(Node::branch); }
  AsmList::Asm asmLoopNode() const { return placeholder(Node::loopNode); }
  // A placeholder that records the write of a variable held in `r`: no instruction, a set-variable node.
  AsmList::Asm asmSetVarPlaceholder(AsmRegister r) const;
  AsmList::Asm asmLoadPlaceholder() const { return placeholder(Node::load); }
  AsmList::Asm asmSyncPlaceholderPelmora() const { return placeholder(Node::syncPelmora); }
  // A rate node: the rate applies to the plays that follow.
  AsmList::Asm asmRate(int32_t rate) const;
  AsmList::Asm asmSetPrecompFlags(uint32_t flags) const;
  // Lock and unlock nodes naming `wave` in the slot `coreIndex`.
  AsmList::Asm asmLockPlaceholder(const std::shared_ptr<WaveformFront>& wave, int32_t coreIndex) const;
  AsmList::Asm asmUnlockPlaceholder(const std::shared_ptr<WaveformFront>& wave, int32_t coreIndex) const;
  // A prefetch of `length` samples of `wave` (may be absent) from the offset in register `offsetRegister`
  // (none when negative); a present wave is marked for loading.
  AsmList::Asm asmPrefetch(const std::shared_ptr<WaveformFront>& wave, int32_t coreIndex,
                           int32_t offsetRegister, int32_t length) const;
  // A play of `waves` (one per AWG core, empty for none) as core `coreIndex` sees it. The played waveform
  // is marked for loading and, unless it has a wave index, takes the configuration word.
  AsmList::Asm asmPlay(const std::vector<std::shared_ptr<WaveformFront>>& waves, int32_t coreIndex,
                       bool firstChannelEmpty, bool now, bool hold, int32_t rate, uint32_t suppress,
                       bool is4Channel, AsmRegister offsetRegister, int32_t length,
                       AsmRegister lengthRegister, uint32_t trigger) const;
  // One entry of a command table: entry `tableIndex` plays `wave` (may be absent) on core `coreIndex`; a
  // present wave is marked for loading.
  AsmList::Asm asmTable(int32_t tableIndex, const std::shared_ptr<WaveformFront>& wave, int32_t coreIndex,
                        bool firstChannelEmpty, bool now, int32_t rate, uint32_t suppress, bool is4Channel,
                        AsmRegister offsetRegister, int32_t length) const;
  // The configuration of a play of `wave` (may be absent: a dummy play when `dummyWhenNoWave`).
  PlayConfig genPlayConfig(const std::shared_ptr<WaveformFront>& wave, bool firstChannelEmpty,
                           bool dummyWhenNoWave, bool now, bool hold, int32_t rate, uint32_t suppress,
                           bool is4Channel, uint32_t trigger) const;

  // The value as a 32-bit immediate; beyond the range a warning (message 5) and the nearest end.
  int32_t toInt32(const Value& value) const;

  // The source line stamped on every entry built.
  int32_t currentLine = 0;

 private:
  // A new entry of `command` with an id and the current line; the caller fills in its operands there.
  AsmList::Asm entry(Assembler::Command command) const;
  // A new entry at the end of `list` with an id and the current line, built in place; the caller fills in
  // its instruction.
  Assembler& appendEntry(AsmList& list) const;
  AsmList::Asm placeholder(Node::NodeType type) const;
  AsmList::Asm transfer(Assembler::Command command, const char* tag, AsmRegister r, Immediate at) const;
  AsmList::Asm load(const char* tag, AsmRegister r, Immediate address) const;
  AsmList::Asm store(const char* tag, AsmRegister r, Immediate address) const;
  AsmList::Asm bare(Assembler::Command command) const;
  AsmList::Asm slotPlaceholder(Node::NodeType type, const std::shared_ptr<WaveformFront>& wave,
                               int32_t coreIndex) const;
  void channelsAndMarkers(const std::shared_ptr<WaveformFront>& wave, bool firstChannelEmpty,
                          PlayConfig& config) const;
  AsmList alui(Assembler::Command command, AsmRegister destination, AsmRegister source,
               const Immediate& immediate) const;
  // The same appended to `into`; nothing is appended when it throws.
  void alui(AsmList& into, Assembler::Command command, AsmRegister destination, AsmRegister source,
            const Immediate& immediate) const;
  // One ALU instruction with an immediate that fits its field, registers already checked.
  AsmList::Asm aluiEntry(Assembler::Command command, AsmRegister destination, AsmRegister source,
                         Immediate operand) const;
  AsmList::Asm aluiu(Assembler::Command command, AsmRegister destination, AsmRegister source,
                     Immediate immediate) const;
  AsmList::Asm alur(Assembler::Command command, AsmRegister a, AsmRegister b) const;
  void alur(AsmList& into, Assembler::Command command, AsmRegister a, AsmRegister b) const;
  AsmList::Asm branch(Assembler::Command command, const char* tag, AsmRegister r, const std::string& label,
                      bool keep) const;
  AsmList::Asm withImmediate(Assembler::Command command, int32_t n) const;

  // The instructions that differ between the architectures.
  std::unique_ptr<AsmCommandsImpl> encoder_;
  WarningCallback warningCallback_;
  std::shared_ptr<WavetableFront> wavetable_;
  int32_t deviceCount_;
  // The counters of the thread that made the builders, which builds every entry and node of its
  // compilation: the entry ids (AsmList::Asm::createUniqueID's) and the node ids (Node::idCounter_).
  int32_t* entryIds_;
  int32_t* nodeIds_;
};

}  // namespace oxmira
