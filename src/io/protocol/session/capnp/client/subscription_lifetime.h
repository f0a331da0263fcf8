#pragma once
// The token of one live subscription on a kernel.
//
// The session's `subscribe` makes one, hands its end signal (`onDestruction`) and its end flag (`ended`) to the
// streaming server of the subscription and gives the lifetime to the caller. Destroying the lifetime sets the
// flag, so that the streaming server takes no value from then on, and fires the signal: on a later turn of the
// event loop the streaming server detaches from its sink, and the kernel's next `sendValues` fails, which tells
// the kernel the subscription is over. Movable, not copyable; a moved-from lifetime fires
// nothing. Event-loop thread only.

#include <memory>
#include <kj/async.h>

#include "utils/kj/destructor_catcher.h"

namespace oxmira {

class SubscriptionLifetime {
 public:
  SubscriptionLifetime() : signal_(kj::newPromiseAndFulfiller<void>()) {}
  SubscriptionLifetime(SubscriptionLifetime&&) = default;
  SubscriptionLifetime& operator=(SubscriptionLifetime&& other) noexcept {
    if (this != &other) {
      fire();
      signal_ = std::move(other.signal_);
      ended_ = std::move(other.ended_);
    }
    return *this;
  }
  ~SubscriptionLifetime() noexcept { fire(); }

  // The end signal; takes the only copy of the promise, so it is called once.
  kj::Promise<void> onDestruction() { return kj::mv(signal_->promise); }
  // True from the lifetime's end on, at once: values that come before the streaming server has detached are
  // not taken either.
  std::shared_ptr<const bool> ended() const { return ended_; }

 private:
  void fire() noexcept {
    if (ended_) {
      *ended_ = true;
    }
    if (signal_.engaged() && signal_->fulfiller.get() != nullptr) {
      try {
        signal_->fulfiller->fulfill();
      } catch (...) {
        oxmira::detail::logExceptionNoexcept(logging::Severity::debug, std::current_exception(),
                                             "DestructorCatcher dtor", false);
      }
    }
    signal_.reset();
  }

  utils::DestructorCatcher<kj::PromiseFulfillerPair<void>> signal_;
  std::shared_ptr<bool> ended_ = std::make_shared<bool>(false);
};

}  // namespace oxmira
