#pragma once
// A waitable flag that one designated notifier sets from another thread.
//
// A condition nobody registered with is set: waiting returns at once. Creating a
// Notifier for it arms it (clears the flag); the thread that holds the notifier
// calls notify() when its work is done, which sets the flag until clear() or the
// next registration.
//
//   Condition ready;
//   Notifier notifier(ready);          // arms the condition
//   std::thread worker([notifier] { ...; notifier.notify(); });
//   ready.wait();

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace oxmira {

class Notifier;

namespace detail {

class NotifiableImpl : public std::enable_shared_from_this<NotifiableImpl> {
 public:
  virtual ~NotifiableImpl() = default;
  virtual void doGetNotifiedFrom(const Notifier& notifier) = 0;
  int32_t registerNotifier() { return doRegisterNotifier(); }

 private:
  virtual int32_t doRegisterNotifier() = 0;
};

class Notifiable {
 public:
  virtual std::shared_ptr<NotifiableImpl> impl() = 0;

 protected:
  ~Notifiable() = default;
};

class ConditionImpl : public NotifiableImpl {
 public:
  void doGetNotifiedFrom(const Notifier& notifier) override;
  void wait();
  bool doWaitFor(std::chrono::milliseconds timeout);
  void clear();

 private:
  int32_t doRegisterNotifier() override;

  bool m_notified = true;
  std::mutex m_lock;
  std::condition_variable m_wake;
  bool m_hasNotifier = false;
};

}  // namespace detail

class Condition : public detail::Notifiable {
 public:
  Condition();
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;
  virtual ~Condition() = default;

  // Blocks until the flag is set.
  void wait();
  // Blocks until the flag is set or `timeout` passed; returns the flag.
  bool doWaitFor(std::chrono::milliseconds timeout);
  void clear();
  std::shared_ptr<detail::NotifiableImpl> impl() override;

 private:
  std::shared_ptr<detail::ConditionImpl> m_impl;
};

// A copyable handle that notifies its target; does nothing once the target is gone.
class Notifier {
 public:
  Notifier() = default;
  explicit Notifier(detail::Notifiable& target);
  explicit Notifier(const std::shared_ptr<detail::NotifiableImpl>& target);

  void notify() const;
  void swap(Notifier& other) noexcept;
  int32_t id() const { return m_id; }

 private:
  int32_t m_id = -1;
  std::weak_ptr<detail::NotifiableImpl> m_target;
};

}  // namespace oxmira
