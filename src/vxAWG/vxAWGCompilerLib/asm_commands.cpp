#include "vxAWG/vxAWGCompilerLib/asm_commands.h"

#include <boost/numeric/conversion/converter_policies.hpp>

#include <sstream>

#include "vxAWG/vxAWGCompilerLib/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/resources_exception.h"

namespace oxmira {
namespace {

constexpr int32_t kSmallestImmediate = -524287;
constexpr int32_t kLargestImmediate = 524286;

void checkRegister(const std::string& tag, AsmRegister r) {
  if (!r.isValid()) throw ResourcesException(errMsg.format(ErrorMessageT(0), tag));
}

void checkRegisters(Assembler::Command command, AsmRegister a, AsmRegister b) {
  checkRegister(Assembler::commandToString(command), a);
  checkRegister(Assembler::commandToString(command), b);
}

bool isVantok(AwgDeviceType kind) {
  switch (kind) {
    case AwgDeviceType::wkfeb:
    case AwgDeviceType::kvtut:
    case AwgDeviceType::kvtys:
    case AwgDeviceType::kvtuwSg:
    case AwgDeviceType::kvten:
    case AwgDeviceType::blqen:
    case AwgDeviceType::dxren:
      return true;
    default:
      return false;
  }
}

Immediate address(uint32_t value) {
  return Immediate(detail::AddressImpl<unsigned int>{value});
}

}  // namespace

AsmCommands::AsmCommands(AwgDeviceType kind, WarningCallback warningCallback)
    : vantok_(isVantok(kind)), warningCallback_(std::move(warningCallback)) {}

AsmList::Asm AsmCommands::entry(Assembler instruction) const {
  AsmList::Asm made;
  made.id = AsmList::Asm::createUniqueID(false);
  made.instruction = std::move(instruction);
  made.sourceLine = currentLine;
  return made;
}

AsmList::Asm AsmCommands::placeholder(Node::NodeType type) const {
  AsmList::Asm made = entry(Assembler{});
  made.node = std::make_shared<Node>(type, made.id);
  return made;
}

AsmList AsmCommands::alui(Assembler::Command command, AsmRegister destination, AsmRegister source,
                          const Immediate& immediate) const {
  checkRegisters(command, destination, source);
  const int32_t number = immediate.asInt();
  AsmList list;
  const auto add = [&](Assembler::Command code, AsmRegister to, AsmRegister from, Immediate operand) {
    Assembler instruction;
    instruction.command = code;
    instruction.destReg = to;
    instruction.srcReg = from;
    instruction.immediates.push_back(std::move(operand));
    list.append(entry(std::move(instruction)));
  };
  if (number >= kSmallestImmediate && number <= kLargestImmediate) {
    add(command, destination, source, Immediate(number));
    return list;
  }
  const uint32_t bits = immediate.asUnsigned();
  if (command == Assembler::addi) {
    add(Assembler::addi, destination, source, address(bits & 0xFFF));
    add(Assembler::addiu, destination, destination, address(bits >> 12));
    return list;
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
  add(Assembler::addi, destination, AsmRegister(0), address(bits & 0xFFF));
  add(Assembler::addiu, destination, destination, address(bits >> 12));
  list.append(alur(between, destination, source));
  return list;
}

AsmList::Asm AsmCommands::alur(Assembler::Command command, AsmRegister a, AsmRegister b) const {
  checkRegisters(command, a, b);
  Assembler instruction;
  instruction.command = command;
  instruction.firstReg = a;
  instruction.srcReg = b;
  return entry(std::move(instruction));
}

AsmList AsmCommands::addi(AsmRegister destination, AsmRegister source, const Immediate& immediate) const {
  return alui(Assembler::addi, destination, source, immediate);
}

AsmList AsmCommands::addi(AsmRegister destination, AsmRegister source, const Value& value) const {
  return alui(Assembler::addi, destination, source, Immediate(toInt32(value)));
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

AsmList::Asm AsmCommands::asmZero(AsmRegister r) const {
  return alui(Assembler::addi, r, AsmRegister(0), Immediate(0)).entries.front();
}

AsmList::Asm AsmCommands::asmOne(AsmRegister r) const {
  return alui(Assembler::addi, r, AsmRegister(0), Immediate(1)).entries.front();
}

AsmList::Asm AsmCommands::nop() const {
  Assembler instruction;
  instruction.command = Assembler::nop;
  return entry(std::move(instruction));
}

AsmList::Asm AsmCommands::suser(AsmRegister r, uint32_t userAddress) const {
  checkRegister("SUSER", r);
  Assembler instruction;
  instruction.command = Assembler::st;
  instruction.srcReg = r;
  instruction.immediates.push_back(address(userAddress));
  return entry(std::move(instruction));
}

AsmList::Asm AsmCommands::wtrig(AsmRegister state, AsmRegister mask) const {
  checkRegister("WTRIG", state);
  checkRegister("WTRIG", mask);
  Assembler instruction;
  instruction.command = Assembler::wtrig;
  instruction.firstReg = state;
  instruction.srcReg = mask;
  return entry(std::move(instruction));
}

AsmList::Asm AsmCommands::branch(Assembler::Command command, const char* tag, AsmRegister r,
                                 const std::string& label, bool keep) const {
  checkRegister(tag, r);
  Assembler instruction;
  instruction.command = command;
  instruction.labelName = label;
  if (command == Assembler::brz && vantok_ && r.number() == 0) {
    instruction.command = Assembler::jmp;
  } else {
    instruction.srcReg = r;
  }
  AsmList::Asm made = entry(std::move(instruction));
  made.disableOpt = keep;
  return made;
}

AsmList::Asm AsmCommands::brz(AsmRegister r, const std::string& label, bool keep) const {
  return branch(Assembler::brz, "BRZ", r, label, keep);
}

AsmList::Asm AsmCommands::brnz(AsmRegister r, const std::string& label, bool keep) const {
  return branch(Assembler::brnz, "BRNZ", r, label, keep);
}

AsmList::Asm AsmCommands::brgz(AsmRegister r, const std::string& label, bool keep) const {
  return branch(Assembler::brgz, "BRGZ", r, label, keep);
}

AsmList::Asm AsmCommands::shift(Assembler::Command command, const char* tag, AsmRegister r) const {
  checkRegister(tag, r);
  Assembler instruction;
  instruction.command = command;
  instruction.firstReg = r;
  instruction.srcReg = vantok_ ? AsmRegister(0) : r;
  return entry(std::move(instruction));
}

AsmList::Asm AsmCommands::ssl(AsmRegister r) const {
  return shift(Assembler::ssl, "SSL", r);
}

AsmList::Asm AsmCommands::ssr(AsmRegister r) const {
  return shift(Assembler::ssr, "SSR", r);
}

AsmList::Asm AsmCommands::asmLabel(const std::string& label) const {
  Assembler instruction;
  instruction.command = Assembler::label;
  instruction.labelName = label;
  AsmList::Asm made = entry(std::move(instruction));
  made.sourceLine = 0;
  return made;
}

AsmList::Asm AsmCommands::asmSetVarPlaceholder(AsmRegister r) const {
  AsmList::Asm made = placeholder(Node::setvar);
  made.node->indexOffsetReg = r;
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
