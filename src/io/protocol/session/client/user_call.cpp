#include "io/protocol/session/client/user_call.h"

#include <algorithm>

#include "io/protocol/session/client/call_names.h"

namespace oxmira {

namespace {

thread_local const UserCall* innermostCall = nullptr;
thread_local CallWaitedBefore* innermostWait = nullptr;

}  // namespace

UserCall::UserCall(std::string_view name, std::string_view operation) noexcept
    : name_(name), operation_(operation), outer_(innermostCall) {
  innermostCall = this;
}

UserCall::UserCall(const UserCall* carried) noexcept
    : name_(carried != nullptr ? carried->name_ : std::string_view()),
      operation_(carried != nullptr ? carried->operation_ : std::string_view()),
      outer_(innermostCall) {
  innermostCall = carried != nullptr ? this : outer_;
}

UserCall::~UserCall() {
  innermostCall = outer_;
}

const UserCall* UserCall::innermost() noexcept {
  return innermostCall;
}

std::string UserCall::describe(std::string_view operation, std::string_view path) {
  return describe(innermostCall, operation, path);
}

std::string UserCall::describe(const UserCall* scope, std::string_view operation, std::string_view path) {
  // A scope names only the operation it was made for: an operation that the session makes on its own inside the
  // user's call (a time base read for a get's nodes, say) keeps its own name.
  const bool named = scope != nullptr && scope->operation_ == operation;
  std::string text(named ? scope->name_ : callName(operation));
  if (!path.empty()) {
    text += " of ";
    text += path;
  }
  return text;
}

CallWaitedBefore::CallWaitedBefore(std::chrono::steady_clock::duration waited) noexcept
    : waited_(waited), outer_(innermostWait) {
  innermostWait = this;
}

CallWaitedBefore::~CallWaitedBefore() {
  innermostWait = outer_;
}

std::chrono::milliseconds CallWaitedBefore::take() noexcept {
  if (innermostWait == nullptr) {
    return std::chrono::milliseconds(0);
  }
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(innermostWait->waited_);
  innermostWait->waited_ = std::chrono::steady_clock::duration::zero();
  return std::max(waited, std::chrono::milliseconds(0));
}

}  // namespace oxmira
