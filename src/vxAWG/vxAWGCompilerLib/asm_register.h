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
  explicit AsmRegister(int32_t n) : number_(n > 0 ? n : 0), valid_(n >= 0) {}

  // A valid register numbered 0x7FFFFFFF, which no sequencer register has: the register allocation marks
  // spare entries with it.
  static AsmRegister magicSkipRegister() noexcept { return AsmRegister(0x7FFFFFFF); }

  bool isValid() const noexcept { return valid_; }
  int32_t number() const noexcept { return number_; }
  // Two absent registers are equal; present ones when their numbers are.
  bool operator==(const AsmRegister& other) const noexcept {
    return valid_ == other.valid_ && (!valid_ || number_ == other.number_);
  }

 private:
  int32_t number_ = 0;
  bool valid_ = false;
};

}  // namespace oxmira
