#include "threading/condition.h"

namespace oxmira {
namespace detail {

int32_t ConditionImpl::doRegisterNotifier() {
  std::lock_guard lock(m_lock);
  m_notified = false;
  m_hasNotifier = true;
  return 0;
}

void ConditionImpl::doGetNotifiedFrom(const Notifier&) {
  {
    std::lock_guard lock(m_lock);
    m_notified = true;
  }
  // The flag is level-triggered: every waiter may return, so wake them all.
  m_wake.notify_all();
}

void ConditionImpl::wait() {
  std::unique_lock lock(m_lock);
  m_wake.wait(lock, [this] { return m_notified; });
}

bool ConditionImpl::doWaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_lock);
  return m_wake.wait_until(lock, std::chrono::steady_clock::now() + timeout, [this] { return m_notified; });
}

void ConditionImpl::clear() {
  std::lock_guard lock(m_lock);
  m_notified = false;
}

}  // namespace detail

Condition::Condition() : m_impl(std::make_shared<detail::ConditionImpl>()) {}

void Condition::wait() {
  m_impl->wait();
}
bool Condition::doWaitFor(std::chrono::milliseconds timeout) {
  return m_impl->doWaitFor(timeout);
}
void Condition::clear() {
  m_impl->clear();
}
std::shared_ptr<detail::NotifiableImpl> Condition::impl() {
  return m_impl;
}

Notifier::Notifier(detail::Notifiable& target) : Notifier(target.impl()) {}

Notifier::Notifier(const std::shared_ptr<detail::NotifiableImpl>& target)
    : m_id(target->registerNotifier()), m_target(target) {}

void Notifier::notify() const {
  if (auto target = m_target.lock()) {
    target->doGetNotifiedFrom(*this);
  }
}

void Notifier::swap(Notifier& other) noexcept {
  std::swap(m_id, other.m_id);
  m_target.swap(other.m_target);
}

}  // namespace oxmira
