#pragma once
// A register operand of a sequencer instruction: a number and whether the operand is present. Made from an
// int n, it is present when n >= 0 and numbered max(n, 0); -1 makes the absent register. Register 0
// always reads as zero.

#include <cstdint>

namespace oxmira {

class AsmRegister {
 public:
  // The absent register.
  AsmRegister() = default;
  explicit AsmRegister(int32_t n) : value_(n >= 0 ? n : kAbsent) {}

  // A valid register numbered 0x7FFFFFFF, which no sequencer register has: the register allocation marks
  // spare entries with it.
  static AsmRegister magicSkipRegister() noexcept { return AsmRegister(0x7FFFFFFF); }

  bool isValid() const noexcept { return value_ != kAbsent; }
  // 0 for the absent register.
  int32_t number() const noexcept { return value_ != kAbsent ? value_ : 0; }
  // Two absent registers are equal; present ones when their numbers are.
  bool operator==(const AsmRegister& other) const noexcept { return value_ == other.value_; }

 private:
  // The number, or kAbsent: one word, so that an instruction's three registers stay small.
  static constexpr int32_t kAbsent = -1;
  int32_t value_ = kAbsent;
};

}  // namespace oxmira
