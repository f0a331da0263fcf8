#include "vxAWG/vxAWGCompilerLib/lowering/assembler.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <iterator>
#include <ostream>
#include <string_view>
#include <type_traits>
#include <utility>

#include "vxAWG/vxAWGCompilerLib/common/compile_arena.h"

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

// Command codes use only their top byte and their three lowest bits, so those eleven bits index a table.
constexpr std::size_t kCommandKeys = std::size_t{1} << 11;
constexpr std::size_t kNoCommandKey = kCommandKeys;

constexpr std::size_t keyOf(Assembler::Command command) {
  const auto code = static_cast<uint32_t>(command);
  if ((code & 0x00FFFFF8u) != 0) return kNoCommandKey;
  return ((code >> 24) << 3) | (code & 7u);
}

// Every row has a key, and rows share one only where they share the code.
constexpr bool keysAreDistinct() {
  for (std::size_t a = 0; a < std::size(kCommandTable); ++a) {
    if (keyOf(kCommandTable[a].command) == kNoCommandKey) return false;
    for (std::size_t b = 0; b < a; ++b) {
      if (keyOf(kCommandTable[a].command) == keyOf(kCommandTable[b].command) &&
          kCommandTable[a].command != kCommandTable[b].command) {
        return false;
      }
    }
  }
  return true;
}
static_assert(keysAreDistinct(), "command codes must differ in their top byte or three lowest bits");

// Per key, the index of the code's first row in the table; -1 for a key no code has. Made when the library
// is built: the optimizer asks a command's row for every instruction of every pass.
constexpr auto kRowOfKey = [] {
  std::array<int8_t, kCommandKeys> rows{};
  rows.fill(-1);
  for (std::size_t i = 0; i < std::size(kCommandTable); ++i) {
    int8_t& slot = rows[keyOf(kCommandTable[i].command)];
    if (slot < 0) slot = static_cast<int8_t>(i);
  }
  return rows;
}();
static_assert(std::size(kCommandTable) < 128, "row indices are kept in a signed byte");

constexpr std::size_t kLongestMnemonic = 6;
static_assert(std::all_of(std::begin(kCommandTable), std::end(kCommandTable),
                          [](const CommandRow& row) {
                            return row.mnemonic == nullptr ||
                                   std::string_view(row.mnemonic).size() <= kLongestMnemonic;
                          }),
              "the listing leaves room for mnemonics of six letters");

// A mnemonic as the listing copies it: in a word of eight characters, zeros behind it, so that the copy
// has one fixed size.
struct PaddedMnemonic {
  std::array<char, 8> text{};
  uint8_t size = 0;
};
static_assert(kLongestMnemonic <= sizeof(PaddedMnemonic::text));

// Per key, the code's mnemonic: the first in mnemonic order where two share one; empty for none.
constexpr auto kMnemonicOfKey = [] {
  std::array<PaddedMnemonic, kCommandKeys> names{};
  for (const CommandRow& row : kCommandTable) {
    if (row.mnemonic == nullptr) continue;
    PaddedMnemonic& name = names[keyOf(row.command)];
    const std::string_view own(row.mnemonic);
    if (name.size != 0 && std::string_view(name.text.data(), name.size) < own) continue;
    name = PaddedMnemonic{};
    for (std::size_t i = 0; i < own.size(); ++i) name.text[i] = own[i];
    name.size = static_cast<uint8_t>(own.size());
  }
  return names;
}();

}  // namespace

// Per key, the command type of the code's first row; 0 for a key no code has.
constexpr std::array<int8_t, kCommandKeys> assembler_detail::kCommandTypes = [] {
  std::array<int8_t, kCommandKeys> types{};
  for (std::size_t key = 0; key < kCommandKeys; ++key) {
    if (kRowOfKey[key] >= 0) types[key] = static_cast<int8_t>(kCommandTable[static_cast<std::size_t>(kRowOfKey[key])].type);
  }
  return types;
}();

// Per key, the word format of the code's first row; 0 for a key no code has.
constexpr std::array<int8_t, kCommandKeys> assembler_detail::kCommandFormats = [] {
  std::array<int8_t, kCommandKeys> formats{};
  for (std::size_t key = 0; key < kCommandKeys; ++key) {
    if (kRowOfKey[key] >= 0) {
      formats[key] = static_cast<int8_t>(kCommandTable[static_cast<std::size_t>(kRowOfKey[key])].format);
    }
  }
  return formats;
}();

namespace {

// The same as strings, for the callers that take one.
struct CommandNames {
  std::array<std::string, kCommandKeys> names;

  CommandNames() {
    for (auto found = Assembler::cmdMap().rbegin(); found != Assembler::cmdMap().rend(); ++found) {
      names[keyOf(found->second)] = found->first;
    }
  }
};

const CommandNames& commandNames() {
  static const CommandNames index;
  return index;
}

const CommandRow* findRow(Assembler::Command command) {
  const std::size_t key = keyOf(command);
  if (key == kNoCommandKey) return nullptr;
  const int row = kRowOfKey[key];
  return row < 0 ? nullptr : &kCommandTable[static_cast<std::size_t>(row)];
}

// The mnemonic of a code; null for a code without one.
const std::string* mnemonicOf(Assembler::Command command) {
  const std::size_t key = keyOf(command);
  if (key == kNoCommandKey) return nullptr;
  const std::string& name = commandNames().names[key];
  return name.empty() ? nullptr : &name;
}

}  // namespace

std::string toString(const Immediate& immediate) {
  switch (immediate.kind()) {
    case Immediate::Kind::address:
      return std::to_string(immediate.asUnsigned());
    case Immediate::Kind::integer:
      return std::to_string(immediate.asInt());
    case Immediate::Kind::text:
      break;
  }
  return immediate.text();
}

std::ostream& operator<<(std::ostream& out, const Immediate& immediate) {
  return out << toString(immediate);
}

const std::string RecordText::empty_;

void* RecordText::Held::operator new(std::size_t bytes) {
  return CompileArena::allocate(bytes);
}

void RecordText::Held::operator delete(void* held, std::size_t bytes) noexcept {
  CompileArena::deallocate(held, bytes);
}

std::ostream& operator<<(std::ostream& out, const RecordText& text) {
  return out << text.str();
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
  const std::string* name = mnemonicOf(command);
  return name == nullptr ? std::string() : *name;
}

Assembler::Command Assembler::commandFromString(const std::string& text) {
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto& table = cmdMap();
  const auto found = table.find(lower);
  return found == table.end() ? none : found->second;
}

int Assembler::getCycles(Command command) {
  const CommandRow* row = findRow(command);
  return row == nullptr ? 0 : row->cycles;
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

namespace {

// The characters of a text immediate's quoted literal (quoteAsmText's) written from `out` on; returns the end.
char* putQuoted(char* out, const std::string& text) {
  *out++ = '"';
  for (const char c : text) {
    switch (c) {
      case '"':
        *out++ = '\\';
        *out++ = '"';
        break;
      case '\\':
        *out++ = '\\';
        *out++ = '\\';
        break;
      case '\n':
        *out++ = '\\';
        *out++ = 'n';
        break;
      case '\r':
        *out++ = '\\';
        *out++ = 'r';
        break;
      case '\0':
        *out++ = '\\';
        *out++ = '0';
        break;
      default:
        *out++ = c;
    }
  }
  *out++ = '"';
  return out;
}

// The decimal digits of `number` from `at` on; returns the end.
template <class Number>
char* putDigits(char* at, char* limit, Number number) {
  // Registers and most immediates are one digit.
  if (static_cast<std::make_unsigned_t<Number>>(number) < 10) {
    *at++ = static_cast<char>('0' + number);
    return at;
  }
  return std::to_chars(at, limit, number).ptr;
}

// " <immediate>," from `at` on; returns the end.
char* putImmediate(char* at, char* limit, const Immediate& value) {
  *at++ = ' ';
  switch (value.kind()) {
    case Immediate::Kind::address:
      at = putDigits(at, limit, value.asUnsigned());
      break;
    case Immediate::Kind::integer:
      at = putDigits(at, limit, value.asInt());
      break;
    case Immediate::Kind::text:
      at = putQuoted(at, value.text());
      break;
  }
  *at++ = ',';
  return at;
}

// " R<number>," from `at` on for a valid register; returns the end.
char* putRegister(char* at, char* limit, AsmRegister reg) {
  if (!reg.isValid()) return at;
  *at++ = ' ';
  *at++ = 'R';
  at = putDigits(at, limit, reg.number());
  *at++ = ',';
  return at;
}

// The record's text up to its comment, written from `first` on into room for the longest text it can make
// (see Assembler::appendTo, which leaves room for a whole padded mnemonic); returns the end.
char* writeRecordText(const Assembler& record, char* first, char* limit) {
  char* at = first;
  *at++ = '\t';
  const std::size_t key = keyOf(record.command);
  if (key != kNoCommandKey) {
    const PaddedMnemonic& name = kMnemonicOfKey[key];
    std::memcpy(at, name.text.data(), sizeof(name.text));
    at += name.size;
  }
  for (const Immediate& value : record.leadImmediates) at = putImmediate(at, limit, value);
  at = putRegister(at, limit, record.destReg);
  at = putRegister(at, limit, record.firstReg);
  at = putRegister(at, limit, record.srcReg);
  for (const Immediate& value : record.immediates) at = putImmediate(at, limit, value);
  if (!record.labelName.empty()) {
    *at++ = ' ';
    std::memcpy(at, record.labelName.str().data(), record.labelName.str().size());
    at += record.labelName.str().size();
  }
  // The tab written first keeps this to the record's own text.
  if (at[-1] == ',') --at;
  return at;
}

}  // namespace

template <class Text>
void Assembler::appendTo(Text& out, bool withComment) const {
  const std::size_t start = out.size();
  if (command == label) {
    out += std::string_view(labelName.str());
    out += ':';
    return;
  }
  // Written straight into room for the longest text the record can make: a number takes at most eleven
  // characters and its separators three ("R" and ", "), a quoted text at most twice its length and two.
  constexpr std::size_t kNumberRoom = 14;
  std::size_t room = 1 + sizeof(PaddedMnemonic::text) + 3 * kNumberRoom + 1 + labelName.str().size();
  const auto roomFor = [&](const auto& values) {
    for (const Immediate& value : values) {
      room += value.kind() == Immediate::Kind::text ? 2 * value.text().size() + 4 : kNumberRoom;
    }
  };
  roomFor(leadImmediates);
  roomFor(immediates);
  // A usual instruction (registers, a number or two, a short label) is written on the stack and appended
  // once: growing the text by the whole room and cutting it back filled the room with zeros first.
  constexpr std::size_t kStackRoom = 128;
  if (room <= kStackRoom) {
    char text[kStackRoom];
    out.append(text, static_cast<std::size_t>(writeRecordText(*this, text, text + room) - text));
  } else {
    out.resize(start + room);
    char* const first = out.data() + start;
    out.resize(static_cast<std::size_t>(writeRecordText(*this, first, first + room) - out.data()));
  }
  if (withComment && (command == comment || !commentText.empty())) {
    constexpr std::size_t kCommentColumn = 25;
    if (out.size() - start < kCommentColumn) out.append(kCommentColumn - (out.size() - start), ' ');
    out += "// ";
    out += std::string_view(commentText.str());
  }
}

template void Assembler::appendTo(std::string& out, bool withComment) const;
template void Assembler::appendTo(KeptString& out, bool withComment) const;


}  // namespace oxmira
