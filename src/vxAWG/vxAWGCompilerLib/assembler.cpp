#include "vxAWG/vxAWGCompilerLib/assembler.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <iterator>
#include <ostream>
#include <unordered_map>
#include <utility>

namespace oxmira {
namespace {

struct CommandRow {
  // Null for the codes without a mnemonic.
  const char* mnemonic;
  Assembler::Command command;
  int format;
  int cycles;
  int type;
  Assembler::RegOrder registerOrder;
};

using A = Assembler;
constexpr CommandRow kCommandTable[] = {
    {"end", A::end, 0, 0, 0, A::noRegister},
    {"nop", A::nop, 3, 1, 0, A::noRegister},
    {nullptr, A::label, 0, 0, 0, A::noRegister},
    {"msg", A::msg, 0, 0, 0, A::noRegister},
    {nullptr, A::comment, 0, 0, 0, A::noRegister},
    {"err", A::err, 0, 0, 0, A::noRegister},
    {"prf", A::prf, 3, 1, 1, A::firstThenSource},
    {"wvf", A::wvf, 3, 1, 1, A::firstThenSource},
    {"wvfi", A::wvfi, 3, 1, 1, A::firstThenSource},
    {"wvfs", A::wvfs, 3, 1, 1, A::source},
    {"addi", A::addi, 3, 1, 3, A::destinationThenSource},
    {"addiu", A::addiu, 3, 1, 3, A::destinationThenSource},
    {"addr", A::addr, 3, 1, 7, A::firstThenSource},
    {"subr", A::subr, 3, 1, 7, A::firstThenSource},
    {"andr", A::andr, 3, 1, 7, A::firstThenSource},
    {"orr", A::orr, 3, 1, 7, A::firstThenSource},
    {"xnorr", A::xnorr, 3, 1, 7, A::firstThenSource},
    {"ssl", A::ssl, 3, 1, 7, A::firstThenSource},
    {"ssr", A::ssr, 3, 1, 7, A::firstThenSource},
    {"xorr", A::xorr, 3, 1, 7, A::firstThenSource},
    {"andi", A::andi, 3, 1, 3, A::destinationThenSource},
    {"andiu", A::andiu, 3, 1, 3, A::destinationThenSource},
    {"ori", A::ori, 3, 1, 3, A::destinationThenSource},
    {"oriu", A::oriu, 3, 1, 3, A::destinationThenSource},
    {"xnori", A::xnori, 3, 1, 3, A::destinationThenSource},
    {"xnoriu", A::xnoriu, 3, 1, 3, A::destinationThenSource},
    {"ld", A::ld, 1, 1, 2, A::destination},
    {"wtrig", A::wtrig, 3, 1, 1, A::firstThenSource},
    {"wprf", A::wprf, 4, 1, 0, A::noRegister},
    {"wwvfq", A::wprf, 4, 1, 0, A::noRegister},
    {"wwvf", A::wwvf, 4, 1, 0, A::noRegister},
    {"cwvf", A::cwvf, 4, 1, 0, A::noRegister},
    {"brz", A::brz, 4, 3, 1, A::source},
    {"brnz", A::brnz, 4, 3, 1, A::source},
    {"brgz", A::brgz, 4, 3, 1, A::source},
    {"st", A::st, 4, 1, 1, A::source},
    {"trap", A::trap, 4, 1, 0, A::noRegister},
    {"irpt", A::irpt, 4, 1, 0, A::noRegister},
    {"cwvfr", A::cwvfr, 4, 1, 1, A::source},
    {"wvfe", A::wvfe, 4, 1, 1, A::source},
    // Reads no register from text, though the register analysis treats it as reading.
    {"wvfei", A::wvfei, 4, 1, 1, A::noRegister},
    {"wvfet", A::wvfet, 4, 1, 1, A::source},
    {"wtrigi", A::wtrigi, 4, 1, 0, A::noRegister},
    {"jmp", A::jmp, 4, 1, 0, A::noRegister},
    {"fb", A::fb, 4, 1, 0, A::noRegister},
};

const CommandRow* findRow(Assembler::Command command) {
  static const std::unordered_map<int32_t, const CommandRow*> rows = [] {
    std::unordered_map<int32_t, const CommandRow*> byCode;
    for (const CommandRow& row : kCommandTable) byCode.emplace(row.command, &row);
    return byCode;
  }();
  const auto found = rows.find(command);
  return found == rows.end() ? nullptr : found->second;
}

// The mnemonic of each code, the first in mnemonic order where two share one.
const std::unordered_map<int32_t, std::string>& mnemonics() {
  static const std::unordered_map<int32_t, std::string> names = [] {
    std::unordered_map<int32_t, std::string> byCode;
    for (const auto& [mnemonic, command] : Assembler::cmdMap()) byCode.emplace(command, mnemonic);
    return byCode;
  }();
  return names;
}

}  // namespace

int32_t Immediate::asInt() const {
  if (const auto* address = std::get_if<detail::AddressImpl<unsigned int>>(&alternative)) {
    return static_cast<int32_t>(address->value);
  }
  if (const auto* number = std::get_if<int32_t>(&alternative)) return *number;
  return -1;
}

uint32_t Immediate::asUnsigned() const {
  if (const auto* address = std::get_if<detail::AddressImpl<unsigned int>>(&alternative))
    return address->value;
  if (const auto* number = std::get_if<int32_t>(&alternative)) return static_cast<uint32_t>(*number);
  return 0;
}

std::string toString(const Immediate& immediate) {
  if (const auto* address = std::get_if<detail::AddressImpl<unsigned int>>(&immediate.alternative)) {
    return std::to_string(address->value);
  }
  if (const auto* number = std::get_if<int32_t>(&immediate.alternative)) return std::to_string(*number);
  return std::get<std::string>(immediate.alternative);
}

std::ostream& operator<<(std::ostream& out, const Immediate& immediate) {
  return out << toString(immediate);
}

const std::map<std::string, Assembler::Command>& Assembler::cmdMap() {
  static const std::map<std::string, Command> table = [] {
    std::map<std::string, Command> byName;
    for (const CommandRow& row : kCommandTable) {
      if (row.mnemonic != nullptr) byName.emplace(row.mnemonic, row.command);
    }
    return byName;
  }();
  return table;
}

std::string Assembler::commandToString(Command command) {
  const auto& names = mnemonics();
  const auto found = names.find(command);
  return found == names.end() ? std::string() : found->second;
}

Assembler::Command Assembler::commandFromString(const std::string& text) {
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto& table = cmdMap();
  const auto found = table.find(lower);
  return found == table.end() ? none : found->second;
}

int Assembler::getOpcodeType(Command command) {
  const CommandRow* row = findRow(command);
  return row == nullptr ? 0 : row->format;
}

int Assembler::getCycles(Command command) {
  const CommandRow* row = findRow(command);
  return row == nullptr ? 0 : row->cycles;
}

int Assembler::getCmdType(Command command) {
  const CommandRow* row = findRow(command);
  return row == nullptr ? 0 : row->type;
}

Assembler::RegOrder Assembler::getRegisterOrder(Command command) {
  const CommandRow* row = findRow(command);
  return row == nullptr ? noRegister : row->registerOrder;
}

std::string quoteAsmText(const std::string& text) {
  std::string literal = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        literal += "\\\"";
        break;
      case '\\':
        literal += "\\\\";
        break;
      case '\n':
        literal += "\\n";
        break;
      case '\r':
        literal += "\\r";
        break;
      case '\0':
        literal += "\\0";
        break;
      default:
        literal += c;
    }
  }
  return literal + "\"";
}

std::string unquoteAsmText(const std::string& literal) {
  if (literal.size() < 2 || literal.front() != '"' || literal.back() != '"') return literal;
  std::string text;
  for (std::size_t i = 1; i + 1 < literal.size(); ++i) {
    char c = literal[i];
    if (c == '\\' && i + 2 < literal.size()) {
      c = literal[++i];
      if (c == 'n') c = '\n';
      if (c == 'r') c = '\r';
      if (c == '0') c = '\0';
    }
    text += c;
  }
  return text;
}

std::string Assembler::str(bool withComment) const {
  std::string text;
  // Most lines fit: one allocation.
  text.reserve(48);
  appendTo(text, withComment);
  return text;
}

void Assembler::appendTo(std::string& out, bool withComment) const {
  const std::size_t start = out.size();
  if (command == label) {
    out += labelName;
    out += ':';
    return;
  }
  char digits[16];
  const auto number = [&](auto value) {
    const auto written = std::to_chars(std::begin(digits), std::end(digits), value);
    out.append(digits, written.ptr);
  };
  out += '\t';
  const auto& names = mnemonics();
  if (const auto found = names.find(command); found != names.end()) out += found->second;
  const auto immediate = [&](const Immediate& value) {
    out += ' ';
    if (const auto* address = std::get_if<detail::AddressImpl<unsigned int>>(&value.alternative)) {
      number(address->value);
    } else if (const auto* integer = std::get_if<int32_t>(&value.alternative)) {
      number(*integer);
    } else {
      out += quoteAsmText(std::get<std::string>(value.alternative));
    }
    out += ',';
  };
  for (const Immediate& value : leadImmediates) immediate(value);
  for (const AsmRegister* reg : {&destReg, &firstReg, &srcReg}) {
    if (reg->isValid()) {
      out += " R";
      number(reg->number());
      out += ',';
    }
  }
  for (const Immediate& value : immediates) immediate(value);
  if (!labelName.empty()) {
    out += ' ';
    out += labelName;
  }
  if (out.size() > start && out.back() == ',') out.pop_back();
  if (withComment && (command == comment || !commentText.empty())) {
    constexpr std::size_t kCommentColumn = 25;
    if (out.size() - start < kCommentColumn) out.append(kCommentColumn - (out.size() - start), ' ');
    out += "// ";
    out += commentText;
  }
}

std::optional<int32_t> Assembler::highestRegisterNumber() const {
  std::optional<int32_t> highest;
  for (const AsmRegister* reg : {&srcReg, &destReg, &firstReg}) {
    if (reg->isValid() && (!highest || reg->number() > *highest)) highest = reg->number();
  }
  return highest;
}

}  // namespace oxmira
