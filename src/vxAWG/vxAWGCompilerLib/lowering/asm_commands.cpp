#include "vxAWG/vxAWGCompilerLib/lowering/asm_commands.h"

#include <boost/numeric/conversion/converter_policies.hpp>

#include <sstream>
#include <string_view>
#include <utility>

#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/common/resources_exception.h"
#include "vxAWG/vxAWGCompilerLib/resources/resources.h"
#include "vxAWG/vxAWGUtils/wavetable.h"

namespace oxmira {
namespace {

constexpr int32_t kSmallestImmediate = -524287;
constexpr int32_t kLargestImmediate = 524286;

[[noreturn, gnu::noinline]] void missingRegister(std::string_view tag) {
  throw ResourcesException(errMsg.format(ErrorMessageT(0), tag));
}

// The tag names the instruction in the message; it is made into a text only then.
void checkRegister(std::string_view tag, AsmRegister r) {
  if (!r.isValid()) missingRegister(tag);
}

void checkRegisters(Assembler::Command command, AsmRegister a, AsmRegister b) {
  // The mnemonic is looked up only for the message.
  if (!a.isValid() || !b.isValid()) {
    const std::string tag = Assembler::commandToString(command);
    checkRegister(tag, a);
    checkRegister(tag, b);
  }
}

Immediate address(uint32_t value) {
  return Immediate(detail::AddressImpl<unsigned int>{value});
}

// An entry's id and the line it stems from.
void stamp(AsmList::Asm& made, int32_t line, int32_t& ids) {
  made.id = ids++;
  made.sourceLine = line;
}

// An ALU instruction with an immediate operand: destination = source op operand.
void setAlui(Assembler& instruction, Assembler::Command command, AsmRegister destination, AsmRegister source,
             Immediate operand) {
  instruction.command = command;
  instruction.destReg = destination;
  instruction.srcReg = source;
  instruction.immediates.push_back(std::move(operand));
}

// An ALU instruction between registers: a = a op b.
void setAlur(Assembler& instruction, Assembler::Command command, AsmRegister a, AsmRegister b) {
  instruction.command = command;
  instruction.firstReg = a;
  instruction.srcReg = b;
}

}  // namespace

AsmCommands::AsmCommands(AwgDeviceType kind, WarningCallback warningCallback,
                         std::shared_ptr<WavetableFront> wavetable, int32_t deviceCount)
    : encoder_(AsmCommandsImpl::getInstance(kind)),
      warningCallback_(std::move(warningCallback)),
      wavetable_(std::move(wavetable)),
      deviceCount_(deviceCount > 0 ? deviceCount : 1),
      entryIds_(&AsmList::Asm::threadIdCounter()),
      nodeIds_(&Node::idCounter_) {}

AsmList::Asm AsmCommands::entry(Assembler::Command command) const {
  AsmList::Asm made;
  stamp(made, currentLine, *entryIds_);
  made.instruction.command = command;
  return made;
}

Assembler& AsmCommands::appendEntry(AsmList& list) const {
  list.reserveOneMore();
  AsmList::Asm& made = list.entries.emplace_back();
  stamp(made, currentLine, *entryIds_);
  return made.instruction;
}

AsmList::Asm AsmCommands::placeholder(Node::NodeType type) const {
  AsmList::Asm made = entry(Assembler::none);
  made.node = std::allocate_shared<Node>(ArenaAllocator<Node>(), type, made.id, deviceCount_, *nodeIds_);
  return made;
}

// A load (`ld`, into `r`) or a store (`st`, of `r`) of one sequencer address.
AsmList::Asm AsmCommands::transfer(Assembler::Command command, const char* tag, AsmRegister r,
                                   Immediate at) const {
  checkRegister(tag, r);
  AsmList::Asm made = entry(command);
  (command == Assembler::ld ? made.instruction.destReg : made.instruction.srcReg) = r;
  made.instruction.immediates.push_back(std::move(at));
  return made;
}

AsmList::Asm AsmCommands::load(const char* tag, AsmRegister r, Immediate from) const {
  return transfer(Assembler::ld, tag, r, std::move(from));
}

AsmList::Asm AsmCommands::store(const char* tag, AsmRegister r, Immediate to) const {
  return transfer(Assembler::st, tag, r, std::move(to));
}

AsmList::Asm AsmCommands::bare(Assembler::Command command) const {
  return entry(command);
}

AsmList::Asm AsmCommands::aluiEntry(Assembler::Command command, AsmRegister destination, AsmRegister source,
                                    Immediate operand) const {
  AsmList::Asm made = entry(command);
  setAlui(made.instruction, command, destination, source, std::move(operand));
  return made;
}

AsmList AsmCommands::alui(Assembler::Command command, AsmRegister destination, AsmRegister source,
                          const Immediate& immediate) const {
  AsmList list;
  alui(list, command, destination, source, immediate);
  return list;
}

void AsmCommands::alui(AsmList& list, Assembler::Command command, AsmRegister destination, AsmRegister source,
                       const Immediate& immediate) const {
  checkRegisters(command, destination, source);
  const int32_t number = immediate.asInt();
  const auto add = [&](Assembler::Command code, AsmRegister to, AsmRegister from, Immediate operand) {
    setAlui(appendEntry(list), code, to, from, std::move(operand));
  };
  if (number >= kSmallestImmediate && number <= kLargestImmediate) {
    add(command, destination, source, Immediate(number));
    return;
  }
  const uint32_t bits = immediate.asUnsigned();
  if (command == Assembler::addi) {
    add(Assembler::addi, destination, source, address(bits & 0xFFF));
    add(Assembler::addiu, destination, destination, address(bits >> 12));
    return;
  }
  Assembler::Command between = Assembler::none;
  switch (command) {
    case Assembler::andi:
      between = Assembler::andr;
      break;
    case Assembler::ori:
      between = Assembler::orr;
      break;
    case Assembler::xnori:
      between = Assembler::xnorr;
      break;
    default:
      throw ResourcesException(errMsg.format(ErrorMessageT(218), Assembler::commandToString(command)));
  }
  // The constant is built in the destination, which the register operation then combines with the source;
  // when both are one register, the constant goes to a fresh one, so that the source is still there to
  // combine it with.
  const AsmRegister constant =
      destination == source ? AsmRegister(Resources::getRegisterNumber()) : destination;
  add(Assembler::addi, constant, AsmRegister(0), address(bits & 0xFFF));
  add(Assembler::addiu, constant, constant, address(bits >> 12));
  alur(list, between, destination, constant == destination ? source : constant);
}

AsmList::Asm AsmCommands::aluiu(Assembler::Command command, AsmRegister destination, AsmRegister source,
                                Immediate immediate) const {
  checkRegisters(command, destination, source);
  return aluiEntry(command, destination, source, std::move(immediate));
}

AsmList::Asm AsmCommands::alur(Assembler::Command command, AsmRegister a, AsmRegister b) const {
  checkRegisters(command, a, b);
  AsmList::Asm made = entry(command);
  setAlur(made.instruction, command, a, b);
  return made;
}

void AsmCommands::alur(AsmList& into, Assembler::Command command, AsmRegister a, AsmRegister b) const {
  checkRegisters(command, a, b);
  setAlur(appendEntry(into), command, a, b);
}

AsmList AsmCommands::addi(AsmRegister destination, AsmRegister source, const Immediate& immediate) const {
  return alui(Assembler::addi, destination, source, immediate);
}

AsmList AsmCommands::addi(AsmRegister destination, AsmRegister source, const Value& value) const {
  return alui(Assembler::addi, destination, source, Immediate(toInt32(value)));
}

void AsmCommands::addi(AsmList& into, AsmRegister destination, AsmRegister source, const Immediate& immediate) const {
  alui(into, Assembler::addi, destination, source, immediate);
}

void AsmCommands::addi(AsmList& into, AsmRegister destination, AsmRegister source, const Value& value) const {
  alui(into, Assembler::addi, destination, source, Immediate(toInt32(value)));
}

AsmList AsmCommands::andi(AsmRegister destination, AsmRegister source, const Immediate& immediate) const {
  return alui(Assembler::andi, destination, source, immediate);
}

AsmList AsmCommands::ori(AsmRegister destination, AsmRegister source, const Immediate& immediate) const {
  return alui(Assembler::ori, destination, source, immediate);
}

AsmList AsmCommands::xnori(AsmRegister destination, AsmRegister source, const Immediate& immediate) const {
  return alui(Assembler::xnori, destination, source, immediate);
}

AsmList AsmCommands::andi(AsmRegister destination, AsmRegister source, const Value& value) const {
  return alui(Assembler::andi, destination, source, Immediate(toInt32(value)));
}

AsmList AsmCommands::ori(AsmRegister destination, AsmRegister source, const Value& value) const {
  return alui(Assembler::ori, destination, source, Immediate(toInt32(value)));
}

AsmList AsmCommands::xnori(AsmRegister destination, AsmRegister source, const Value& value) const {
  return alui(Assembler::xnori, destination, source, Immediate(toInt32(value)));
}

AsmList::Asm AsmCommands::addiu(AsmRegister destination, AsmRegister source,
                                const Immediate& immediate) const {
  return aluiu(Assembler::addiu, destination, source, immediate);
}

AsmList::Asm AsmCommands::andiu(AsmRegister destination, AsmRegister source,
                                const Immediate& immediate) const {
  return aluiu(Assembler::andiu, destination, source, immediate);
}

AsmList::Asm AsmCommands::oriu(AsmRegister destination, AsmRegister source,
                               const Immediate& immediate) const {
  return aluiu(Assembler::oriu, destination, source, immediate);
}

AsmList::Asm AsmCommands::xnoriu(AsmRegister destination, AsmRegister source,
                                 const Immediate& immediate) const {
  return aluiu(Assembler::xnoriu, destination, source, immediate);
}

AsmList::Asm AsmCommands::addiu(AsmRegister destination, AsmRegister source, const Value& value) const {
  return aluiu(Assembler::addiu, destination, source, Immediate(toInt32(value)));
}

AsmList::Asm AsmCommands::andiu(AsmRegister destination, AsmRegister source, const Value& value) const {
  return aluiu(Assembler::andiu, destination, source, Immediate(toInt32(value)));
}

AsmList::Asm AsmCommands::oriu(AsmRegister destination, AsmRegister source, const Value& value) const {
  return aluiu(Assembler::oriu, destination, source, Immediate(toInt32(value)));
}

AsmList::Asm AsmCommands::xnoriu(AsmRegister destination, AsmRegister source, const Value& value) const {
  return aluiu(Assembler::xnoriu, destination, source, Immediate(toInt32(value)));
}

AsmList::Asm AsmCommands::asmZero(AsmRegister r) const {
  checkRegisters(Assembler::addi, r, AsmRegister(0));
  return aluiEntry(Assembler::addi, r, AsmRegister(0), Immediate(0));
}

AsmList::Asm AsmCommands::asmOne(AsmRegister r) const {
  checkRegisters(Assembler::addi, r, AsmRegister(0));
  return aluiEntry(Assembler::addi, r, AsmRegister(0), Immediate(1));
}

AsmList::Asm AsmCommands::nop() const {
  return bare(Assembler::nop);
}

AsmList::Asm AsmCommands::end() const {
  return bare(Assembler::end);
}

AsmList AsmCommands::addi32(AsmRegister destination, AsmRegister source, const Immediate& immediate) const {
  checkRegister("addi32", destination);
  checkRegister("addi32", source);
  const uint32_t bits = immediate.asUnsigned();
  AsmList list;
  list.entries.reserve(2);
  Assembler& low = appendEntry(list);
  low.command = Assembler::addi;
  low.destReg = destination;
  low.srcReg = source;
  low.immediates.push_back(address(bits & 0xFFF));
  Assembler& high = appendEntry(list);
  high.command = Assembler::addiu;
  high.destReg = destination;
  high.srcReg = destination;
  high.immediates.push_back(address(bits >> 12));
  for (auto& made : list.entries) made.disableOpt = true;
  return list;
}

AsmList::Asm AsmCommands::ld(AsmRegister r, uint32_t from) const {
  return load("LD", r, address(from));
}

AsmList::Asm AsmCommands::st(AsmRegister r, uint32_t to) const {
  return store("ST", r, address(to));
}

AsmList::Asm AsmCommands::luser(AsmRegister r, uint32_t from) const {
  return load("LUSER", r, address(from));
}

AsmList::Asm AsmCommands::suser(AsmRegister r, uint32_t to) const {
  return store("SUSER", r, address(to));
}

AsmList::Asm AsmCommands::ldio(AsmRegister r, bool debug) const {
  return load("LDIO", r, address(debug ? 510 : 32));
}

AsmList::Asm AsmCommands::sdio(AsmRegister r, bool debug) const {
  return store("SDIO", r, address(debug ? 510 : 32));
}

AsmList::Asm AsmCommands::sid(AsmRegister r, bool debug) const {
  return store("SDI", r, address(debug ? 511 : 33));
}

AsmList::Asm AsmCommands::ltrig(AsmRegister r) const {
  return load("LTRIG", r, address(34));
}

AsmList::Asm AsmCommands::strig(AsmRegister r) const {
  return store("STRIG", r, address(34));
}

AsmList::Asm AsmCommands::sinttrig(AsmRegister r) const {
  return store("SINTTRIG", r, address(35));
}

AsmList::Asm AsmCommands::lcnt(AsmRegister r, uint32_t counter) const {
  return load("LCNT", r, address(100 + counter));
}

AsmList::Asm AsmCommands::ldiotrig(AsmRegister r) const {
  checkRegister("LDIOTRIG", r);
  return encoder_->ldiotrig(r, currentLine);
}

AsmList::Asm AsmCommands::asmWtrigLSPlaceholder(int32_t n) const {
  return store("ST", AsmRegister(0), Immediate(static_cast<int32_t>(static_cast<uint32_t>(n) + 64u)));
}

AsmList::Asm AsmCommands::asmSyncVantok() const {
  return suser(AsmRegister(0), 110);
}

AsmList AsmCommands::smap(AsmRegister a, AsmRegister b, int32_t value) const {
  checkRegister("SMAP", a);
  checkRegister("SMAP", b);
  AsmList list = alui(Assembler::addi, a, AsmRegister(0), Immediate(value));
  list.append(st(a, 98));
  list.append(st(b, 99));
  return list;
}

AsmList AsmCommands::syncPelmora(AsmRegister a, AsmRegister b, bool first) const {
  const AsmRegister r0(0);
  AsmList list = addi(b, r0, Immediate(4194304));
  if (first) {
    list.append(addi(a, r0, Immediate(1)));
    list.append(suser(a, 68));
    list.append(addi(a, r0, Immediate(8388608)));
    list.append(wtrig(a, a));
    list.append(suser(r0, 68));
    list.append(wtrig(b, b));
    list.append(suser(r0, 68));
  } else {
    list.append(addi(a, r0, Immediate(8388608)));
    list.append(wtrig(a, a));
    list.append(addi(a, r0, Immediate(1)));
    list.append(suser(a, 69));
    list.append(wtrig(b, b));
    list.append(suser(r0, 69));
  }
  return list;
}

AsmList AsmCommands::unsyncPelmora() const {
  AsmList list;
  list.append(store("ST", AsmRegister(0), Immediate(68)));
  list.append(store("ST", AsmRegister(0), Immediate(69)));
  return list;
}

AsmList::Asm AsmCommands::prf(AsmRegister a, AsmRegister b, int32_t n) const {
  checkRegister("PRF", a);
  checkRegister("PRF", b);
  AsmList::Asm made = entry(Assembler::prf);
  made.instruction.firstReg = a;
  made.instruction.srcReg = b;
  made.instruction.immediates.emplace_back(n);
  return made;
}

AsmList::Asm AsmCommands::wvf(AsmRegister a, AsmRegister b, int32_t n) const {
  checkRegister("WVF", a);
  return encoder_->wvf(a, b, Immediate(n), currentLine);
}

AsmList::Asm AsmCommands::wvfi(AsmRegister a, AsmRegister b, int32_t n) const {
  checkRegister("WVFI", a);
  return encoder_->wvfi(a, b, Immediate(n), currentLine);
}

AsmList::Asm AsmCommands::wvfs(Assembler::PlayDummyType type, AsmRegister r, int32_t n) const {
  if (type != Assembler::playWave && type != Assembler::playDummy) {
    throw ResourcesException("WVFS play type " + std::to_string(static_cast<int32_t>(type)) +
                             " is neither 0 nor 1");
  }
  return encoder_->wvfs(type, r.number() == 0 ? AsmRegister(0) : r, Immediate(n), currentLine);
}

AsmList::Asm AsmCommands::withImmediate(Assembler::Command command, int32_t n) const {
  AsmList::Asm made = entry(command);
  made.instruction.immediates.emplace_back(n);
  return made;
}

AsmList::Asm AsmCommands::cwvf(int32_t n) const {
  return withImmediate(Assembler::cwvf, n);
}

AsmList::Asm AsmCommands::cwvfr(AsmRegister r) const {
  AsmList::Asm made = entry(Assembler::cwvfr);
  made.instruction.srcReg = r;
  return made;
}

AsmList::Asm AsmCommands::wtrigi(int32_t n) const {
  return withImmediate(Assembler::wtrigi, n);
}

AsmList::Asm AsmCommands::irpt() const {
  return bare(Assembler::irpt);
}

AsmList::Asm AsmCommands::wprf() const {
  return encoder_->wprf(currentLine);
}

AsmList::Asm AsmCommands::trap() const {
  return bare(Assembler::trap);
}

AsmList::Asm AsmCommands::wwvf() const {
  return bare(Assembler::wwvf);
}

AsmList::Asm AsmCommands::wwvfq() const {
  return encoder_->wwvfq(currentLine);
}

AsmList::Asm AsmCommands::fb(int32_t word) const {
  return withImmediate(Assembler::fb, word);
}

AsmList::Asm AsmCommands::wvft(AsmRegister r, int32_t value) const {
  return encoder_->wvft(r, Immediate(value), currentLine);
}

AsmList::Asm AsmCommands::asmMessage(const std::string& text, bool isError) const {
  AsmList::Asm made = entry(isError ? Assembler::err : Assembler::msg);
  made.instruction.immediates.emplace_back(text);
  made.sourceLine = 0;
  made.disableOpt = true;
  return made;
}

AsmList::Asm AsmCommands::wtrig(AsmRegister state, AsmRegister mask) const {
  checkRegister("WTRIG", state);
  checkRegister("WTRIG", mask);
  AsmList::Asm made = entry(Assembler::wtrig);
  made.instruction.firstReg = state;
  made.instruction.srcReg = mask;
  return made;
}

AsmList::Asm AsmCommands::branch(Assembler::Command command, const char* tag, AsmRegister r,
                                 const std::string& label, bool keep) const {
  checkRegister(tag, r);
  AsmList::Asm made = entry(command);
  made.instruction.labelName = label;
  made.instruction.srcReg = r;
  made.disableOpt = keep;
  return made;
}

AsmList::Asm AsmCommands::brz(AsmRegister r, const std::string& label, bool keep) const {
  checkRegister("BRZ", r);
  return encoder_->brz(r, label, keep, currentLine);
}

AsmList::Asm AsmCommands::brnz(AsmRegister r, const std::string& label, bool keep) const {
  return branch(Assembler::brnz, "BRNZ", r, label, keep);
}

AsmList::Asm AsmCommands::brgz(AsmRegister r, const std::string& label, bool keep) const {
  return branch(Assembler::brgz, "BRGZ", r, label, keep);
}

AsmList::Asm AsmCommands::ssl(AsmRegister r) const {
  checkRegister("SSL", r);
  return encoder_->ssl(r, currentLine);
}

AsmList::Asm AsmCommands::ssr(AsmRegister r) const {
  checkRegister("SSR", r);
  return encoder_->ssr(r, currentLine);
}

AsmList::Asm AsmCommands::asmLabel(const std::string& label) const {
  AsmList::Asm made = entry(Assembler::label);
  made.instruction.labelName = label;
  made.sourceLine = 0;
  return made;
}

AsmList::Asm AsmCommands::asmLabel(std::string label, int32_t id) const {
  AsmList::Asm made;
  made.id = id;
  made.instruction.command = Assembler::label;
  made.instruction.labelName = std::move(label);
  return made;
}

AsmList::Asm AsmCommands::asmSetVarPlaceholder(AsmRegister r) const {
  AsmList::Asm made = placeholder(Node::setvar);
  made.node->indexOffsetReg = r;
  return made;
}

AsmList::Asm AsmCommands::asmRate(int32_t rate) const {
  AsmList::Asm made = placeholder(Node::rate);
  made.node->globalRate = rate;
  return made;
}

AsmList::Asm AsmCommands::asmSetPrecompFlags(uint32_t flags) const {
  AsmList::Asm made = placeholder(Node::setprecomp);
  made.node->defaultPrecompFlags = flags;
  return made;
}

// A node that names a waveform in one core's slot. The callers always pass a slot of the group and, for
// lock and unlock, a waveform; anything else is a fault of the compiler, reported as such.
AsmList::Asm AsmCommands::slotPlaceholder(Node::NodeType type, const std::shared_ptr<WaveformFront>& wave,
                                          int32_t coreIndex) const {
  if (wave && (coreIndex < 0 || coreIndex >= deviceCount_)) {
    throw ResourcesException(errMsg[ErrorMessageT::unexpectedError]);
  }
  AsmList::Asm made = placeholder(type);
  if (wave) {
    made.node->wavesPerDev[static_cast<std::size_t>(coreIndex)] = wave->name;
    made.node->deviceIndex = coreIndex;
  }
  return made;
}

AsmList::Asm AsmCommands::asmLockPlaceholder(const std::shared_ptr<WaveformFront>& wave,
                                             int32_t coreIndex) const {
  if (!wave) throw ResourcesException(errMsg[ErrorMessageT::unexpectedError]);
  return slotPlaceholder(Node::lock, wave, coreIndex);
}

AsmList::Asm AsmCommands::asmUnlockPlaceholder(const std::shared_ptr<WaveformFront>& wave,
                                               int32_t coreIndex) const {
  if (!wave) throw ResourcesException(errMsg[ErrorMessageT::unexpectedError]);
  return slotPlaceholder(Node::unlock, wave, coreIndex);
}

AsmList::Asm AsmCommands::asmPrefetch(const std::shared_ptr<WaveformFront>& wave, int32_t coreIndex,
                                      int32_t offsetRegister, int32_t length) const {
  AsmList::Asm made = slotPlaceholder(Node::plainload, wave, coreIndex);
  made.node->indexOffsetReg = AsmRegister(offsetRegister);
  made.node->length = length;
  if (wave) wave->load = true;
  return made;
}

void AsmCommands::channelsAndMarkers(const std::shared_ptr<WaveformFront>& wave, bool firstChannelEmpty,
                                     PlayConfig& config) const {
  config.channelMask = 0;
  config.markerBits = 0;
  if (!wave) return;
  const uint32_t channels = wave->signal.channels;
  config.channelMask = channels == 1 && firstChannelEmpty ? 2u : (uint32_t{1} << (channels % 32)) - 1u;
  if (!isCWVFRSupported()) return;
  const std::vector<uint8_t> perChannel = wave->signal.markerBitsPerChannel();
  uint32_t bits = 0;
  const std::size_t count = perChannel.size() % 65536;
  for (std::size_t k = 0; k < count && 2 * k < 32; ++k) {
    const uint32_t code = (perChannel[k] | (perChannel[k] >> 1)) & 3u;
    bits += code << (2 * k);
  }
  config.markerBits = firstChannelEmpty && bits < 4 ? bits * 4 : bits;
}

PlayConfig AsmCommands::genPlayConfig(const std::shared_ptr<WaveformFront>& wave, bool firstChannelEmpty,
                                      bool dummyWhenNoWave, bool now, bool hold, int32_t rate,
                                      uint32_t suppress, bool is4Channel, uint32_t trigger) const {
  PlayConfig config;
  channelsAndMarkers(wave, firstChannelEmpty, config);
  config.rate = rate;
  config.suppress = suppress;
  config.is4Channel = is4Channel;
  config.trigger = trigger;
  config.now = now;
  config.hold = hold;
  config.dummy = !wave && dummyWhenNoWave;
  return config;
}

AsmList::Asm AsmCommands::asmPlay(const std::vector<std::shared_ptr<WaveformFront>>& waves, int32_t coreIndex,
                                  bool firstChannelEmpty, bool now, bool hold, int32_t rate,
                                  uint32_t suppress, bool is4Channel, AsmRegister offsetRegister,
                                  int32_t length, AsmRegister lengthRegister, uint32_t trigger) const {
  AsmList::Asm made = placeholder(Node::play);
  Node& node = *made.node;
  if (!waves.empty()) {
    node.wavesPerDev.clear();
    for (const auto& wave : waves) {
      node.wavesPerDev.push_back(wave ? std::optional<std::string>(wave->name) : std::nullopt);
    }
    node.deviceIndex = coreIndex;
  }
  std::shared_ptr<WaveformFront> played;
  if (node.deviceIndex >= 0 && static_cast<std::size_t>(node.deviceIndex) < node.wavesPerDev.size()) {
    const auto& name = node.wavesPerDev[static_cast<std::size_t>(node.deviceIndex)];
    if (name) {
      played = wavetable_ ? wavetable_->getWaveformByName(name)
                          : waves[static_cast<std::size_t>(node.deviceIndex)];
    }
  }
  node.config =
      genPlayConfig(played, firstChannelEmpty, true, now, hold, rate, suppress, is4Channel, trigger);
  node.indexOffsetReg = offsetRegister;
  node.length = length;
  node.lengthReg = lengthRegister;
  if (played) {
    played->load = true;
    if (played->waveIndex < 0) played->playConfig = static_cast<int32_t>(node.config.encodeCwvf(-1));
  }
  return made;
}

AsmList::Asm AsmCommands::asmTable(int32_t tableIndex, const std::shared_ptr<WaveformFront>& wave,
                                   int32_t coreIndex, bool firstChannelEmpty, bool now, int32_t rate,
                                   uint32_t suppress, bool is4Channel, AsmRegister offsetRegister,
                                   int32_t length) const {
  AsmList::Asm made = slotPlaceholder(Node::table, wave, coreIndex);
  Node& node = *made.node;
  node.config = genPlayConfig(wave, firstChannelEmpty, false, now, false, rate, suppress, is4Channel, 0);
  node.indexOffsetReg = offsetRegister;
  node.length = length;
  node.tableIndex = tableIndex;
  if (wave) wave->load = true;
  return made;
}

int32_t AsmCommands::toInt32(const Value& value) const {
  const auto warn = [&] {
    if (!warningCallback_) return;
    std::ostringstream number;
    number << value.toDouble();
    warningCallback_(errMsg.format(ErrorMessageT::valueOutOfRange, number.str(), 32));
  };
  try {
    return value.toInt();
  } catch (const boost::numeric::positive_overflow&) {
    warn();
    return INT32_MAX;
  } catch (const boost::numeric::negative_overflow&) {
    warn();
    return INT32_MIN;
  }
}

}  // namespace oxmira
