/*
 * Lets promises wait in a shared list that is settled from the front, one waiter or all at once.
 * Each wait() puts a Node in its promise, and the Node links itself into the list. Signals are not
 * remembered: with no waiter, fulfilling or rejecting does nothing, and a later wait() needs the
 * next one.
 */
#include "utils/kj/kj_signal.h"

#include "logging/exception_logging.h"
#include "utils/kj/cross_thread_value.h"

namespace oxmira::kj_asio {

KjSignal::Node::Node(kj::PromiseFulfiller<void>& fulfiller, Waiters& waiters)
    : BaseNode(fulfiller), m_waiters(waiters) {
  m_waiters.add(*this);
}

KjSignal::Node::~Node() noexcept {
  try {
    // takeFront() has already unlinked a settled node; one whose promise is dropped while waiting
    // is still linked.
    if (link.isLinked()) {
      m_waiters.remove(*this);
    }
  } catch (...) {
    oxmira::detail::logExceptionNoexcept(logging::Severity::debug, std::current_exception(),
                                         "KjSignal::Node dtor", false);
  }
}

// Nodes hold a reference to the list, so it sits on the heap, where moving the signal leaves its
// address unchanged.
KjSignal::KjSignal() : m_waiters(kj::heap<Waiters>()) {}

KjSignal::~KjSignal() noexcept {
  if (m_waiters.get() == nullptr) {
    return;  // moved from
  }
  try {
    reject(detail::valueWillNotBeProduced());
  } catch (...) {
    oxmira::detail::logExceptionNoexcept(logging::Severity::debug, std::current_exception(), "KjSignal dtor",
                                         false);
  }
}

kj::Promise<void> KjSignal::wait() {
  return kj::newAdaptedPromise<void, Node>(*m_waiters);
}

KjSignal::BaseNode& KjSignal::takeFront() {
  auto& front = m_waiters->front();
  m_waiters->remove(front);
  return front;
}

void KjSignal::fulfill() {
  while (!m_waiters->empty()) {
    takeFront().fulfiller.fulfill();
  }
}

void KjSignal::fulfillOne() {
  if (!m_waiters->empty()) {
    takeFront().fulfiller.fulfill();
  }
}

void KjSignal::reject(kj::Exception&& exception) {
  while (!m_waiters->empty()) {
    takeFront().fulfiller.reject(kj::cp(exception));
  }
}

void KjSignal::rejectOne(kj::Exception&& exception) {
  if (!m_waiters->empty()) {
    takeFront().fulfiller.reject(kj::mv(exception));
  }
}

bool KjSignal::empty() const {
  return m_waiters->empty();
}

}  // namespace oxmira::kj_asio
