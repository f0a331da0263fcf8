#pragma once
// Runs a function when the scope ends. An exception thrown by the function is reported on
// the standard error stream and never leaves the destructor.

#include <functional>
#include <utility>

namespace oxmira {

class ScopeExit {
 public:
  explicit ScopeExit(std::function<void()> function) : function_(std::move(function)) {}
  ScopeExit(ScopeExit&& other) noexcept : function_(std::exchange(other.function_, nullptr)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ScopeExit& operator=(ScopeExit&&) = delete;
  ~ScopeExit();

 private:
  std::function<void()> function_;
};

}  // namespace oxmira
