#pragma once
// What evaluating one syntax-tree node yields: the values it stands for, the piece of instruction list it
// emits, its part of the play graph and a few links for the nodes around it. Always passed by shared
// pointer, made by makeEvalResults; a copy copies the values, the instructions, the return mark and the
// text, and shares the play node, the waveform and the element reference.

#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "vxAWG/vxAWGCompilerLib/common/fwd.h"
#include "vxAWG/vxAWGCompilerLib/lowering/asm_list.h"
#include "vxAWG/vxAWGCompilerLib/lowering/asm_register.h"
#include "vxAWG/vxAWGCompilerLib/syntax/var_type.h"
#include "vxAWG/vxAWGUtils/value.h"

namespace oxmira {

// The source-like text of an evaluated expression. A short text, as nearly every expression's is, lives in
// the object itself, so that copying, moving and joining texts as evaluation passes them up costs a few
// words; a longer one (a statement list's, which gathers its statements') lives in a buffer that grows
// geometrically. It reads as a std::string_view and converts to a std::string.
class EvalText {
 public:
  EvalText() noexcept {}  // NOLINT(modernize-use-equals-default): leaves the characters unwritten.
  EvalText(std::string_view text) { append(text); }         // NOLINT(google-explicit-constructor)
  EvalText(const std::string& text) { append(text); }       // NOLINT(google-explicit-constructor)
  EvalText(const char* text) { append(text); }              // NOLINT(google-explicit-constructor)
  EvalText(const EvalText& other) {
    if (other.onHeap()) {
      append(other.view());
    } else {
      std::memcpy(static_cast<void*>(this), static_cast<const void*>(&other), sizeof(EvalText));
    }
  }
  EvalText(EvalText&& other) noexcept { take(other); }
  EvalText& operator=(const EvalText& other) {
    if (this != &other) assign(other.view());
    return *this;
  }
  EvalText& operator=(EvalText&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  EvalText& operator=(std::string_view text) { return assign(text); }
  EvalText& operator=(const std::string& text) { return assign(text); }
  EvalText& operator=(const char* text) { return assign(text); }
  ~EvalText() { release(); }

  std::string_view view() const noexcept { return {data(), size_}; }
  std::string str() const { return std::string(view()); }
  operator std::string() const { return str(); }  // NOLINT(google-explicit-constructor)
  const char* data() const noexcept { return onHeap() ? heap_ : inline_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  void clear() noexcept { size_ = 0; }

  // Room for `size` characters in all.
  void reserve(std::size_t size) {
    if (size > capacity()) grow(size);
  }
  EvalText& assign(std::string_view text) {
    clear();
    return append(text);
  }
  [[gnu::always_inline]] EvalText& append(std::string_view text) {
    const std::size_t size = size_ + text.size();
    if (size > capacity()) return growAround(text, false);
    copy((onHeap() ? heap_ : inline_) + size_, text.data(), text.size());
    size_ = static_cast<uint32_t>(size);
    return *this;
  }
  [[gnu::always_inline]] EvalText& operator+=(std::string_view text) { return append(text); }
  // The three pieces one after the other in place of the characters, with one test for room; no piece may
  // lie in this text's own characters.
  [[gnu::always_inline]] EvalText& assign(std::string_view first, std::string_view second, std::string_view third) {
    const std::size_t size = first.size() + second.size() + third.size();
    clear();
    reserve(size);
    char* to = onHeap() ? heap_ : inline_;
    copy(to, first.data(), first.size());
    copy(to + first.size(), second.data(), second.size());
    copy(to + first.size() + second.size(), third.data(), third.size());
    size_ = static_cast<uint32_t>(size);
    return *this;
  }
  // Puts `text` in front.
  EvalText& prepend(std::string_view text) {
    const std::size_t size = size_ + text.size();
    if (size > capacity()) return growAround(text, true);
    char* begin = onHeap() ? heap_ : inline_;
    if (!text.empty()) {
      std::memmove(begin + text.size(), begin, size_);
      std::memcpy(begin, text.data(), text.size());
    }
    size_ = static_cast<uint32_t>(size);
    return *this;
  }

  friend bool operator==(const EvalText& text, std::string_view other) noexcept { return text.view() == other; }
  friend std::ostream& operator<<(std::ostream& out, const EvalText& text);

  // The longest text kept in the object itself.
  static constexpr std::size_t kInline = 40;

 private:

  bool onHeap() const noexcept { return capacity_ != 0; }
  // Most pieces are a few characters, copied here rather than through a call, the shortest first: one to
  // three (operators, separators, one-letter names) as their first, middle and last character, up to
  // sixteen in two overlapping words.
  [[gnu::always_inline]] static void copy(char* to, const char* from, std::size_t size) noexcept {
    if (size < 4) {
      if (size == 0) return;
      to[0] = from[0];
      to[size / 2] = from[size / 2];
      to[size - 1] = from[size - 1];
    } else if (size < 8) {
      std::memcpy(to, from, 4);
      std::memcpy(to + size - 4, from + size - 4, 4);
    } else if (size <= 16) {
      std::memcpy(to, from, 8);
      std::memcpy(to + size - 8, from + size - 8, 8);
    } else {
      std::memcpy(to, from, size);
    }
  }
  std::size_t capacity() const noexcept { return onHeap() ? capacity_ : kInline; }
  // To at least `size` characters, at least doubling; std::length_error beyond 4 GB.
  void grow(std::size_t size);
  // The characters with `text` in front or behind, in a new buffer (at least doubling): `text` may lie in
  // the old one.
  EvalText& growAround(std::string_view text, bool inFront);
  void release() noexcept {
    if (onHeap()) std::allocator<char>().deallocate(heap_, capacity_);
  }
  // Takes `other`'s characters and leaves it empty.
  void take(EvalText& other) noexcept {
    std::memcpy(static_cast<void*>(this), static_cast<const void*>(&other), sizeof(EvalText));
    other.size_ = 0;
    other.capacity_ = 0;
  }

  uint32_t size_ = 0;
  // 0 while the characters are in inline_; the size of heap_ otherwise.
  uint32_t capacity_ = 0;
  union {
    char inline_[kInline];
    char* heap_;
  };
};

// One evaluated value: its language type and sub-type, its compile-time value (Unspecified when it exists
// only at run time or only its type is known) and the register that holds it at run time.
struct EvalResultValue {
  EvalResultValue() = default;
  // A value that lives on (a variable's, another result's) is copied once, straight into the record.
  EvalResultValue(VarType type, VarSubType subType, const Value& valueIn, AsmRegister regIn)
      : varType(type), varSubType(subType), value(valueIn), reg(regIn) {}
  EvalResultValue(VarType type, VarSubType subType, Value&& valueIn, AsmRegister regIn)
      : varType(type), varSubType(subType), value(std::move(valueIn)), reg(regIn) {}

  VarType varType = eNOTYPE;
  VarSubType varSubType = eSUBNONE;
  Value value;
  AsmRegister reg;
};

// The values of a result: an expression has one, which then needs no storage of its own; a statement list
// gathers many, and its storage grows in the compile arena (with the short-lived records) and kept blocks.
using EvalValues = boost::container::small_vector<EvalResultValue, 1, TransientAllocator<EvalResultValue>>;

struct EvalResults {
  // Written out rather than defaulted: a result made by makeEvalResults (once an evaluation) is then not
  // zero-filled before its members are constructed.
  EvalResults() noexcept {}  // NOLINT(modernize-use-equals-default)
  // One value of the type: no sub-type, Unspecified, no register.
  explicit EvalResults(VarType type) {
    // A default value given its type: no Unspecified value is made to be moved in.
    values.emplace_back().varType = type;
  }

  // Each replaces every value by exactly one and leaves the other members alone. A register number of -1
  // is the absent register; without a type the value is a const.
  void setValue(VarType type) { setOne(type, eSUBNONE, Value(), -1); }
  void setValue(VarType type, int32_t reg) { setOne(type, eSUBNONE, Value(), reg); }
  void setValue(VarType type, const std::string& text) { setOne(type, eSUBNONE, Value(text), -1); }
  void setValue(VarType type, const Value& value) { setOne(type, eSUBNONE, value, -1); }
  void setValue(VarType type, const Value& value, int32_t reg) { setOne(type, eSUBNONE, value, reg); }
  void setValue(VarType type, VarSubType subType, const Value& value) { setOne(type, subType, value, -1); }
  // A value made for the result (a folded constant, a literal) is moved in, its alternative known where it
  // is made.
  void setValue(VarType type, VarSubType subType, Value&& value) { setOne(type, subType, std::move(value), -1); }
  void setValue(VarType type, VarSubType subType, const Value& value, int32_t reg) {
    setOne(type, subType, value, reg);
  }
  void setValue(const Value& value) { setOne(eCONST, eSUBNONE, value, -1); }
  void setValue(double number) { setOne(eCONST, eSUBNONE, Value(number), -1); }
  void setValue(Value&& value) { setOne(eCONST, eSUBNONE, std::move(value), -1); }

  // The compile-time value of the last entry; Unspecified when there is none.
  Value getValue() const { return values.empty() ? Value() : values.back().value; }
  // The sub-type of the last entry; none when there is none.
  VarSubType getSubType() const { return values.empty() ? eSUBNONE : values.back().varSubType; }
  // The compile-time value of the last entry of `other` with its sub-type, as the value of a statement (a
  // branch taken, a return) is handed on.
  void setValueFrom(const EvalResults& other) { setOne(eCONST, other.getSubType(), other.getValue(), -1); }
  void addAssembler(const AsmList::Asm& entry) { asmList.append(entry); }
  void addAssembler(AsmList::Asm&& entry) { asmList.append(std::move(entry)); }

  // One entry for an expression; the entries of the children for a list; empty for no value.
  EvalValues values;
  // The instructions the node emits, in execution order.
  AsmList asmList;
  // The fragment ends in a return on every path.
  bool returns = false;
  // The first play-graph node the fragment contributes; later ones hang on its `next` links.
  std::shared_ptr<Node> node;
  // The waveform a wave-valued result stands for.
  std::shared_ptr<WaveformFront> waveform;
  // Source-like text of the evaluated expression, for enclosing nodes and messages.
  EvalText text;
  // The indexed wave element an assignment writes through.
  std::shared_ptr<EvalResults> arrayElement;

 private:
  void setOne(VarType type, VarSubType subType, const Value& value, int32_t reg) {
    if (values.size() == 1) {
      EvalResultValue& one = values.front();
      one.varType = type;
      one.varSubType = subType;
      one.value = value;
      one.reg = AsmRegister(reg);
      return;
    }
    if (values.empty()) {
      values.emplace_back(type, subType, value, AsmRegister(reg));
      return;
    }
    // Made before the old values go: `value` may be one of them.
    EvalResultValue made{type, subType, value, AsmRegister(reg)};
    values.clear();
    values.push_back(std::move(made));
  }
  // In line in its callers: a value made there is put in place without a look at its alternative.
  [[gnu::always_inline]] void setOne(VarType type, VarSubType subType, Value&& value, int32_t reg) {
    if (values.empty()) {
      values.emplace_back(type, subType, std::move(value), AsmRegister(reg));
      return;
    }
    EvalResultValue made{type, subType, std::move(value), AsmRegister(reg)};
    if (values.size() == 1) {
      values.front() = std::move(made);
      return;
    }
    values.clear();
    values.push_back(std::move(made));
  }
};

// A new result, record and count in one piece from the compile arena's blocks of short-lived records: an
// evaluation makes one a node, and most end with the statement.
template <class... Args>
std::shared_ptr<EvalResults> makeEvalResults(Args&&... args) {
  return std::allocate_shared<EvalResults>(TransientAllocator<EvalResults>(), std::forward<Args>(args)...);
}

}  // namespace oxmira
