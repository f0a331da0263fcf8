#pragma once
// Handing exceptions from a worker thread to the thread that owns the work.

#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>

namespace oxmira {

// Receives exceptions that escaped a worker thread. Handlers are owned elsewhere
// and never destroyed through this interface.
class ExceptionHandler {
 public:
  // Passes a copy of the pointer on to the implementation.
  void handleException(std::exception_ptr exception) { doHandleException(exception); }

 protected:
  ExceptionHandler() = default;
  ExceptionHandler(const ExceptionHandler&) = default;
  ExceptionHandler& operator=(const ExceptionHandler&) = default;
  ~ExceptionHandler() = default;

 private:
  virtual void doHandleException(std::exception_ptr exception) = 0;
};

// Keeps exceptions of worker threads, oldest first, until the owner's thread
// rethrows them. Holds at most `maximum`; when full, or after stop(), new
// exceptions are dropped without a message. Every operation is thread-safe.
class ExceptionCarrier : public ExceptionHandler {
 public:
  explicit ExceptionCarrier(uint64_t maximum);
  ExceptionCarrier(const ExceptionCarrier&) = delete;
  ExceptionCarrier& operator=(const ExceptionCarrier&) = delete;
  virtual ~ExceptionCarrier() = default;

  void transferException(std::exception_ptr exception);
  // The oldest held exception, removed from the carrier; null when none is held.
  std::exception_ptr popException();
  // Rethrows the oldest held exception on the calling thread; returns when none is held.
  void rethrowException();
  // Drops every later exception until restart(); held exceptions stay.
  void stop();
  // Accepts exceptions again and forgets every held one.
  void restart();

 private:
  void doHandleException(std::exception_ptr exception) override;

  const uint64_t m_maximum;
  std::deque<std::exception_ptr> m_exceptions;
  std::mutex m_lock;
  bool m_stopped = false;
};

}  // namespace oxmira
