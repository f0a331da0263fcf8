#include "threading/interruption.h"

#include "errors/exception.h"

namespace oxmira::threading {

namespace {

thread_local ScopedInterruptionCheck* innermostInterruptionScope = nullptr;
thread_local IdleLender* innermostLender = nullptr;

}  // namespace

ScopedInterruptionCheck::ScopedInterruptionCheck(InterruptionCheck& check) noexcept
    : check_(check), outer_(innermostInterruptionScope), lastAsked_(std::chrono::steady_clock::now()) {
  innermostInterruptionScope = this;
}

ScopedInterruptionCheck::~ScopedInterruptionCheck() {
  innermostInterruptionScope = outer_;
}

bool interruptible() noexcept {
  return innermostInterruptionScope != nullptr;
}

void interruptionPoint() {
  ScopedInterruptionCheck* scope = innermostInterruptionScope;
  if (scope == nullptr) {
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (now - scope->lastAsked_ < kInterruptionSlice) {
    return;
  }
  scope->lastAsked_ = now;
  if (scope->check_.interrupted()) {
    throwWithLocation(VXInterruptException("The call was interrupted."));
  }
}

ScopedIdleLender::ScopedIdleLender(IdleLender& lender) noexcept : outer_(innermostLender) {
  innermostLender = &lender;
}

ScopedIdleLender::~ScopedIdleLender() {
  innermostLender = outer_;
}

bool slicedWaits() noexcept {
  return innermostInterruptionScope != nullptr || innermostLender != nullptr;
}

std::chrono::milliseconds idlePoint() {
  if (innermostLender != nullptr) {
    return innermostLender->lend();
  }
  interruptionPoint();
  return kInterruptionSlice;
}

void busyPoint() {
  if (innermostLender != nullptr) {
    innermostLender->lendWhenKeptLong();
    return;
  }
  interruptionPoint();
}

}  // namespace oxmira::threading
