/*
 * Builds the instruction entries whose encoding depends on the sequencer generation. The factory
 * picks one of two encoders from the device kind, and callers then use the common interface
 * without testing the kind again. Each encoder method either hands its operands to a small local
 * helper, which stamps a fresh id and the source line and fills in the registers and immediates,
 * or throws when its generation has no such instruction. Ids come from the thread counter that the
 * instruction builders also use, so the order of calls decides the numbering.
 */
#include "vxAWG/vxAWGCompilerLib/lowering/asm_commands_impl.h"

#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/common/resources_exception.h"

namespace oxmira {
namespace {

// Compared with operands to pick the R0 forms, and passed as an operand where an instruction has
// to name R0 explicitly.
const AsmRegister kEncoderR0(0);

// An entry of `command` with the next id of `ids` and the builders' line; the caller fills in the operands,
// in the entry itself (an instruction moved into an entry costs as much as the entry).
AsmList::Asm encoded(int32_t& ids, Assembler::Command command, int32_t line, bool disableOpt = false) {
  AsmList::Asm entry;
  // The entry takes the counter's present value and leaves the next one behind: at 7 it gets id 7
  // and the counter becomes 8.
  entry.id = ids++;
  entry.instruction.command = command;
  entry.sourceLine = line;
  entry.disableOpt = disableOpt;
  return entry;
}

// Being `[[noreturn]]`, it lets a method that returns an entry consist of this call alone. It
// throws before any entry is built, so a rejected instruction uses up no id.
[[noreturn]] void notAnOpcode(const char* mnemonic) {
  throw ResourcesException(errMsg.format(ErrorMessageT(11), mnemonic));
}

// `first` may be a default-constructed register for plays that have no first operand; it is stored
// without a check.
AsmList::Asm play(int32_t& ids, Assembler::Command command, AsmRegister first, AsmRegister source,
                  const Immediate& immediate, int32_t line) {
  AsmList::Asm entry = encoded(ids, command, line);
  entry.instruction.firstReg = first;
  entry.instruction.srcReg = source;
  entry.instruction.immediates.push_back(immediate);
  return entry;
}

AsmList::Asm branchOn(int32_t& ids, AsmRegister r, const std::string& label, bool disableOpt, int32_t line) {
  AsmList::Asm entry = encoded(ids, Assembler::brz, line, disableOpt);
  entry.instruction.srcReg = r;
  entry.instruction.labelName = label;
  return entry;
}

AsmList::Asm shiftOf(int32_t& ids, Assembler::Command command, AsmRegister r, AsmRegister source,
                     int32_t line) {
  AsmList::Asm entry = encoded(ids, command, line);
  entry.instruction.firstReg = r;
  entry.instruction.srcReg = source;
  return entry;
}

// The loaded register goes into `destReg`, unlike the plays and shifts, which put their first
// operand in `firstReg`.
AsmList::Asm loadTriggeredDio(int32_t& ids, AsmRegister r, int32_t address, int32_t line) {
  AsmList::Asm entry = encoded(ids, Assembler::ld, line);
  entry.instruction.destReg = r;
  entry.instruction.immediates.emplace_back(address);
  return entry;
}

}  // namespace

// A kind not listed here gets the Pelmora encoder without an error, so a new Vantok kind has to be
// added to the list. Call it on the thread that will build the entries: the encoder keeps a
// pointer to the creating thread's id counter.
std::unique_ptr<AsmCommandsImpl> AsmCommandsImpl::getInstance(AwgDeviceType kind) {
  switch (kind) {
    case AwgDeviceType::wkfeb:
    case AwgDeviceType::kvtut:
    case AwgDeviceType::kvtys:
    case AwgDeviceType::kvtuwSg:
    case AwgDeviceType::kvten:
    case AwgDeviceType::blqen:
    case AwgDeviceType::dxren:
      return std::make_unique<AsmCommandsImplVantok>();
    default:
      return std::make_unique<AsmCommandsImplPelmora>();
  }
}

AsmList::Asm AsmCommandsImplPelmora::wwvfq(int32_t /*line*/) const {
  notAnOpcode("WWVFQ");
}

AsmList::Asm AsmCommandsImplPelmora::wprf(int32_t line) const {
  return encoded(*entryIds_, Assembler::wprf, line);
}

AsmList::Asm AsmCommandsImplPelmora::wvf(AsmRegister a, AsmRegister b, const Immediate& immediate,
                                         int32_t line) const {
  return play(*entryIds_, Assembler::wvf, a, b, immediate, line);
}

AsmList::Asm AsmCommandsImplPelmora::wvfi(AsmRegister a, AsmRegister b, const Immediate& immediate,
                                          int32_t line) const {
  // Message 0 rather than 11, because the instruction exists here and only the register is
  // refused. The test comes before the entry is built, so a refusal draws no id.
  if (!(b == kEncoderR0)) throw ResourcesException(errMsg.format(ErrorMessageT(0), "WVFI"));
  return play(*entryIds_, Assembler::wvfi, a, kEncoderR0, immediate, line);
}

AsmList::Asm AsmCommandsImplPelmora::wvfs(Assembler::PlayDummyType /*type*/, AsmRegister /*r*/,
                                          const Immediate& /*immediate*/, int32_t /*line*/) const {
  notAnOpcode("WVFS");
}

AsmList::Asm AsmCommandsImplPelmora::wvft(AsmRegister /*r*/, const Immediate& /*immediate*/,
                                          int32_t /*line*/) const {
  notAnOpcode("WVFT");
}

AsmList::Asm AsmCommandsImplPelmora::brz(AsmRegister r, const std::string& label, bool disableOpt,
                                         int32_t line) const {
  return branchOn(*entryIds_, r, label, disableOpt, line);
}

AsmList::Asm AsmCommandsImplPelmora::ssl(AsmRegister r, int32_t line) const {
  // The register is both operands here; the Vantok form names R0 as the second.
  return shiftOf(*entryIds_, Assembler::ssl, r, r, line);
}

AsmList::Asm AsmCommandsImplPelmora::ssr(AsmRegister r, int32_t line) const {
  return shiftOf(*entryIds_, Assembler::ssr, r, r, line);
}

AsmList::Asm AsmCommandsImplPelmora::ldiotrig(AsmRegister r, int32_t line) const {
  return loadTriggeredDio(*entryIds_, r, 96, line);
}

AsmList::Asm AsmCommandsImplVantok::wwvfq(int32_t line) const {
  // The command is named for the Pelmora prefetch wait, but on this generation the same code waits
  // for the play queue.
  return encoded(*entryIds_, Assembler::wprf, line);
}

AsmList::Asm AsmCommandsImplVantok::wprf(int32_t line) const {
  // Even without a command the entry draws an id and keeps its line, so callers can append it as
  // they would on Pelmora.
  return encoded(*entryIds_, Assembler::none, line);
}

AsmList::Asm AsmCommandsImplVantok::wvf(AsmRegister a, AsmRegister b, const Immediate& immediate,
                                        int32_t line) const {
  // With R0 as `b`, `a` moves from the first to the source register: (R5, R0) gives `wvfe` with
  // source R5, while (R5, R3) gives `wvf` with first R5 and source R3.
  if (b == kEncoderR0) return play(*entryIds_, Assembler::wvfe, AsmRegister(), a, immediate, line);
  return play(*entryIds_, Assembler::wvf, a, b, immediate, line);
}

AsmList::Asm AsmCommandsImplVantok::wvfi(AsmRegister /*a*/, AsmRegister /*b*/, const Immediate& /*immediate*/,
                                         int32_t /*line*/) const {
  notAnOpcode("WVFI");
}

AsmList::Asm AsmCommandsImplVantok::wvfs(Assembler::PlayDummyType type, AsmRegister r,
                                         const Immediate& immediate, int32_t line) const {
  AsmList::Asm entry = encoded(*entryIds_, Assembler::wvfs, line);
  // Any type other than `playWave` is encoded as 1. The flag has its own list, apart from the
  // play's immediate in `immediates`.
  entry.instruction.leadImmediates.emplace_back(type != Assembler::playWave ? 1 : 0);
  entry.instruction.srcReg = r;
  entry.instruction.immediates.push_back(immediate);
  return entry;
}

AsmList::Asm AsmCommandsImplVantok::wvft(AsmRegister r, const Immediate& immediate, int32_t line) const {
  return play(*entryIds_, Assembler::wvfet, AsmRegister(), r, immediate, line);
}

AsmList::Asm AsmCommandsImplVantok::brz(AsmRegister r, const std::string& label, bool disableOpt,
                                        int32_t line) const {
  // The jump carries only the label and no source register. `disableOpt` is passed on in both
  // forms, so a branch that must be kept stays protected when it becomes a `jmp`.
  if (!(r == kEncoderR0)) return branchOn(*entryIds_, r, label, disableOpt, line);
  AsmList::Asm entry = encoded(*entryIds_, Assembler::jmp, line, disableOpt);
  entry.instruction.labelName = label;
  return entry;
}

AsmList::Asm AsmCommandsImplVantok::ssl(AsmRegister r, int32_t line) const {
  return shiftOf(*entryIds_, Assembler::ssl, r, kEncoderR0, line);
}

AsmList::Asm AsmCommandsImplVantok::ssr(AsmRegister r, int32_t line) const {
  return shiftOf(*entryIds_, Assembler::ssr, r, kEncoderR0, line);
}

AsmList::Asm AsmCommandsImplVantok::ldiotrig(AsmRegister r, int32_t line) const {
  return loadTriggeredDio(*entryIds_, r, 104, line);
}

}  // namespace oxmira
