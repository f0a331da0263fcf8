#pragma once
// One sequencer instruction as the compiler handles it from the front end to the assembler: a command
// code with its register and immediate operands, and the label it defines or targets. Codes from `prf` on
// are the instruction word with every operand field zero (bits 31-28 select the operation, bits 31-24 for
// codes from 0xF0000000); codes 0 to 5 are `end`, `nop` and the four pseudo-commands that make no word
// (label, msg, comment, err). The command table gives each code its mnemonic, its word format, its cycles
// and how it uses its registers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vxAWG/vxAWGCompilerLib/lowering/asm_register.h"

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

// A text of a record that most records leave empty (a label's name, a comment), held behind one pointer:
// an empty one allocates nothing and moving one moves the pointer. It reads as a const std::string&.
class RecordText {
 public:
  RecordText() = default;
  RecordText(const RecordText& other) : text_(other.text_ ? held(other.text_->text) : nullptr) {}
  RecordText(RecordText&&) noexcept = default;
  RecordText& operator=(const RecordText& other) {
    if (this != &other) *this = other.str();
    return *this;
  }
  RecordText& operator=(RecordText&&) noexcept = default;
  RecordText& operator=(std::string text) {
    if (text.empty()) {
      text_.reset();
    } else if (text_) {
      text_->text = std::move(text);
    } else {
      text_ = held(std::move(text));
    }
    return *this;
  }
  ~RecordText() = default;

  const std::string& str() const noexcept { return text_ ? text_->text : empty_; }
  operator const std::string&() const noexcept { return str(); }  // NOLINT(google-explicit-constructor)
  bool empty() const noexcept { return !text_; }
  void clear() noexcept { text_.reset(); }
  friend bool operator==(const RecordText& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const RecordText& a, const RecordText& b) { return a.str() == b.str(); }
  friend std::ostream& operator<<(std::ostream& out, const RecordText& text);

 private:
  // The text's holder, from the compile arena while a compilation runs on the thread (a compilation makes
  // one per label by the thousand), from operator new otherwise.
  struct Held {
    std::string text;
    // Out of line: the records' moves and destructors, which mostly meet no text, stay small.
    static void* operator new(std::size_t bytes);
    static void operator delete(void* held, std::size_t bytes) noexcept;
  };
  static std::unique_ptr<Held> held(std::string text) { return std::unique_ptr<Held>(new Held{std::move(text)}); }

  static const std::string empty_;
  // Never an empty string: an empty text holds nothing.
  std::unique_ptr<Held> text_;
};

// One immediate operand: an address, a signed integer or the text of a msg/err. An address and an integer
// share one word and are told apart by the kind; a text is held behind a pointer, so that an operand takes
// two words and moves without copying anything.
struct Immediate {
  enum class Kind : uint8_t { address, integer, text };

  Immediate() = default;
  explicit Immediate(int32_t value) : kind_(Kind::integer), bits_(static_cast<uint32_t>(value)) {}
  explicit Immediate(detail::AddressImpl<unsigned int> address)
      : kind_(Kind::address), bits_(address.value) {}
  explicit Immediate(std::string text) : kind_(Kind::text) { text_ = std::move(text); }

  Kind kind() const noexcept { return kind_; }
  // The number as a signed 32-bit value (an address read as int keeps its bits); -1 for text.
  int32_t asInt() const noexcept { return kind_ == Kind::text ? -1 : static_cast<int32_t>(bits_); }
  // The number as an unsigned 32-bit value (an int read as unsigned keeps its bits); 0 for text.
  uint32_t asUnsigned() const noexcept { return kind_ == Kind::text ? 0 : bits_; }
  explicit operator int32_t() const { return asInt(); }
  explicit operator uint32_t() const { return asUnsigned(); }
  bool holdsUnsigned() const noexcept { return kind_ == Kind::address; }
  // The text of a text operand; empty for a number.
  const std::string& text() const noexcept { return text_.str(); }
  // Same kind with equal values.
  bool operator==(const Immediate& other) const {
    return kind_ == other.kind_ && (kind_ == Kind::text ? text_ == other.text_ : bits_ == other.bits_);
  }

 private:
  Kind kind_ = Kind::integer;
  uint32_t bits_ = 0;
  RecordText text_;
};

// The immediates of a record, in order. The usual single operand lives in the record itself and any
// further ones (rare) behind one pointer, all of them in one array then: making, copying or moving a record
// of one operand allocates nothing, and moving one is a few words' copy (records move many times on their
// way from the evaluation to the assembler).
class ImmediateList {
 public:
  using value_type = Immediate;
  using iterator = Immediate*;
  using const_iterator = const Immediate*;

  ImmediateList() = default;
  ImmediateList(std::initializer_list<Immediate> values) { assign(values.begin(), values.end()); }
  ImmediateList(const ImmediateList& other)
      : first_(other.first_),
        more_(other.size_ > 1 ? std::make_unique<std::vector<Immediate>>(*other.more_) : nullptr),
        size_(other.size_) {}
  ImmediateList(ImmediateList&& other) noexcept
      : first_(std::move(other.first_)), more_(std::move(other.more_)), size_(other.size_) {
    other.size_ = 0;
  }
  ImmediateList& operator=(const ImmediateList& other) {
    if (this != &other) assign(other.begin(), other.end());
    return *this;
  }
  ImmediateList& operator=(ImmediateList&& other) noexcept {
    first_ = std::move(other.first_);
    more_ = std::move(other.more_);
    size_ = other.size_;
    other.size_ = 0;
    return *this;
  }
  ~ImmediateList() = default;

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  Immediate* data() noexcept { return size_ <= 1 ? &first_ : more_->data(); }
  const Immediate* data() const noexcept { return size_ <= 1 ? &first_ : more_->data(); }
  iterator begin() noexcept { return data(); }
  iterator end() noexcept { return data() + size_; }
  const_iterator begin() const noexcept { return data(); }
  const_iterator end() const noexcept { return data() + size_; }
  Immediate& operator[](std::size_t i) noexcept { return data()[i]; }
  const Immediate& operator[](std::size_t i) const noexcept { return data()[i]; }
  Immediate& at(std::size_t i) {
    if (i >= size_) throw std::out_of_range("ImmediateList::at");
    return data()[i];
  }
  const Immediate& at(std::size_t i) const {
    if (i >= size_) throw std::out_of_range("ImmediateList::at");
    return data()[i];
  }
  Immediate& front() noexcept { return data()[0]; }
  const Immediate& front() const noexcept { return data()[0]; }
  Immediate& back() noexcept { return data()[size_ - 1]; }
  const Immediate& back() const noexcept { return data()[size_ - 1]; }

  void push_back(Immediate value) { emplace_back(std::move(value)); }
  template <class... Args>
  Immediate& emplace_back(Args&&... args) {
    if (size_ == 0) {
      first_ = Immediate(std::forward<Args>(args)...);
      size_ = 1;
      return first_;
    }
    if (size_ == 1) {
      if (!more_) more_ = std::make_unique<std::vector<Immediate>>();
      more_->clear();
      more_->push_back(std::move(first_));
      first_ = Immediate();
    }
    Immediate& made = more_->emplace_back(std::forward<Args>(args)...);
    ++size_;
    return made;
  }
  void clear() noexcept {
    first_ = Immediate();
    if (more_) more_->clear();
    size_ = 0;
  }
  template <class It>
  void assign(It from, It to) {
    clear();
    for (; from != to; ++from) emplace_back(*from);
  }
  void assign(std::initializer_list<Immediate> values) { assign(values.begin(), values.end()); }

  friend bool operator==(const ImmediateList& a, const ImmediateList& b) {
    if (a.size_ != b.size_) return false;
    for (std::size_t i = 0; i < a.size_; ++i) {
      if (!(a[i] == b[i])) return false;
    }
    return true;
  }

 private:
  // The only operand of a list of one; a list of more holds them all in `more_`.
  Immediate first_;
  std::unique_ptr<std::vector<Immediate>> more_;
  std::size_t size_ = 0;
};

// The operands some records carry in front of their registers (a few play commands): behind one pointer,
// so that the many records without them take one word for them and move it alone.
class LeadImmediates {
 public:
  using value_type = Immediate;
  using const_iterator = const Immediate*;

  LeadImmediates() = default;
  LeadImmediates(const LeadImmediates& other)
      : values_(other.values_ ? std::make_unique<std::vector<Immediate>>(*other.values_) : nullptr) {}
  LeadImmediates(LeadImmediates&&) noexcept = default;
  LeadImmediates& operator=(const LeadImmediates& other) {
    if (this != &other) *this = LeadImmediates(other);
    return *this;
  }
  LeadImmediates& operator=(LeadImmediates&&) noexcept = default;
  ~LeadImmediates() = default;

  std::size_t size() const noexcept { return values_ ? values_->size() : 0; }
  bool empty() const noexcept { return size() == 0; }
  const Immediate* begin() const noexcept { return values_ ? values_->data() : nullptr; }
  const Immediate* end() const noexcept { return values_ ? values_->data() + values_->size() : nullptr; }
  template <class... Args>
  Immediate& emplace_back(Args&&... args) {
    if (!values_) values_ = std::make_unique<std::vector<Immediate>>();
    return values_->emplace_back(std::forward<Args>(args)...);
  }

 private:
  std::unique_ptr<std::vector<Immediate>> values_;
};

// An address as unsigned decimal, an int as signed decimal, a text unchanged.
std::string toString(const Immediate& immediate);
std::ostream& operator<<(std::ostream& out, const Immediate& immediate);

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
    // Told from wvfi by bit 0, which is not part of its word.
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
    // Also `wwvfq`: one code, two mnemonics.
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

  // Where the registers read from assembler text go, in their textual order: none; one into srcReg; one
  // into destReg; two into firstReg and srcReg; two into destReg and srcReg.
  enum RegOrder : int32_t {
    noRegister = 0,
    source = 1,
    destination = 2,
    firstThenSource = 3,
    destinationThenSource = 4
  };

  // The first operand of `wvfs`: a play of a waveform, or a play without one. One bit of its word.
  enum PlayDummyType : int32_t { playWave = 0, playDummy = 1 };

  // The 43 mnemonics, lower case, ordered by mnemonic.
  static const std::map<std::string, Command>& cmdMap();
  // The mnemonic of a code: the first in mnemonic order, so 0xF0000000 is "wprf"; empty for a code
  // without one (label, comment, none and codes outside the table).
  static std::string commandToString(Command command);
  // The code of a mnemonic in any letter case; none (-1) for any other text.
  static Command commandFromString(const std::string& text);
  // The table's columns; 0 for every code outside it. Format: the word layout the assembler uses (0, 1, 3
  // or 4). Cycles: 3 for the conditional branches, 0 for `end` and the pseudo-commands, 1 otherwise.
  // Command type: bit 0 srcReg is read, 1 or 7 firstReg is read too, bit 1 destReg is written, 7 firstReg
  // is written too.
  static int getOpcodeType(Command command) noexcept;
  static int getCycles(Command command);
  static int getCmdType(Command command) noexcept;
  static RegOrder getRegisterOrder(Command command);

  // The assembler text of the record: "loop:" for a label; otherwise a tab, the mnemonic, the lead
  // immediates, the registers (destReg, firstReg, srcReg), the immediates and the label name, separated by
  // commas. With `withComment` a comment line, or a record with a comment, continues at column 25 with
  // "// " and the comment. A text immediate is written as a quoted literal (backslash escapes for the
  // quote, the backslash, line breaks and NUL), so that it reads back unchanged.
  std::string str(bool withComment) const;
  // The same text appended to `out`: a listing of many records is written without a string per record.
  // (A std::string or a KeptString.)
  template <class Text>
  void appendTo(Text& out, bool withComment) const;
  // The largest number among the valid registers; none without one.
  std::optional<int32_t> highestRegisterNumber() const noexcept {
    int32_t highest = -1;
    for (const AsmRegister* reg : {&srcReg, &destReg, &firstReg}) {
      if (reg->isValid() && reg->number() > highest) highest = reg->number();
    }
    return highest < 0 ? std::nullopt : std::optional<int32_t>(highest);
  }

  Command command = none;
  // Read by single-register instructions; the second register of two-register ones.
  AsmRegister srcReg;
  // Written by loads and the ALU operations with an immediate.
  AsmRegister destReg;
  // First operand (and result) of the ALU operations between registers, prf, wvf, wvfi and wtrig.
  AsmRegister firstReg;
  LeadImmediates leadImmediates;
  ImmediateList immediates;
  // The label a label record defines or a branch targets.
  RecordText labelName;
  RecordText commentText;
};

namespace assembler_detail {
// The command type of every code, by the code's top byte and three lowest bits (the codes differ there);
// the optimizer asks it of every instruction in every pass.
extern const std::array<int8_t, std::size_t{1} << 11> kCommandTypes;
// The word format of every code, by the same key; the assembler asks it of every instruction.
extern const std::array<int8_t, std::size_t{1} << 11> kCommandFormats;
}  // namespace assembler_detail

inline int Assembler::getOpcodeType(Command command) noexcept {
  const auto code = static_cast<uint32_t>(command);
  if ((code & 0x00FFFFF8u) != 0) return 0;
  return assembler_detail::kCommandFormats[((code >> 24) << 3) | (code & 7u)];
}

inline int Assembler::getCmdType(Command command) noexcept {
  const auto code = static_cast<uint32_t>(command);
  if ((code & 0x00FFFFF8u) != 0) return 0;
  return assembler_detail::kCommandTypes[((code >> 24) << 3) | (code & 7u)];
}

// A text as the quoted literal that Assembler::str writes, and back; unquote gives the text unchanged when
// it is not a quoted literal.
std::string quoteAsmText(const std::string& text);
std::string unquoteAsmText(const std::string& literal);

}  // namespace oxmira
