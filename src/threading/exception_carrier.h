#pragma once
// Handing exceptions from a worker thread to the thread that owns the work.

#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

namespace oxmira {

class ExceptionHandler;

// How a worker thread reaches an ExceptionHandler that may end before the thread does (a worker whose join
// timed out runs on). While the handler exists, calls reach it, and the handler's end waits for a call in
// progress; after its end, calls are dropped with a debug record.
class ExceptionHandlerLink {
 public:
  explicit ExceptionHandlerLink(ExceptionHandler* handler) : m_handler(handler) {}
  ExceptionHandlerLink(const ExceptionHandlerLink&) = delete;
  ExceptionHandlerLink& operator=(const ExceptionHandlerLink&) = delete;

  // True when the handler took the exception.
  bool handleException(std::exception_ptr exception);
  void disconnect() noexcept;

 private:
  std::recursive_mutex m_lock;  // a handler may end itself from within its own call
  ExceptionHandler* m_handler;
};

// Receives exceptions that escaped a worker thread. Handlers are owned elsewhere
// and never destroyed through this interface. Threads that may outlive a handler
// hold its link() instead of the handler.
class ExceptionHandler {
 public:
  // Hands the pointer on to the implementation. A caller that keeps no copy of its own hands the exception over
  // whole: it then ends on the thread that takes it, not on the worker after that thread read it.
  void handleException(std::exception_ptr exception) { doHandleException(std::move(exception)); }
  const std::shared_ptr<ExceptionHandlerLink>& link() const { return m_link; }

 protected:
  ExceptionHandler() : m_link(std::make_shared<ExceptionHandlerLink>(this)) {}
  ExceptionHandler(const ExceptionHandler&) : ExceptionHandler() {}
  ExceptionHandler& operator=(const ExceptionHandler&) { return *this; }
  ~ExceptionHandler() { disconnect(); }
  // Cuts the link. A final handler class calls it first thing in its destructor, so that no call through
  // the link reaches a half-destroyed handler.
  void disconnect() noexcept { m_link->disconnect(); }

 private:
  friend class ExceptionHandlerLink;
  virtual void doHandleException(std::exception_ptr exception) = 0;

  std::shared_ptr<ExceptionHandlerLink> m_link;
};

// Keeps exceptions of worker threads, oldest first, until the owner's thread
// rethrows them. A kj exception is kept as its thread-neutral copy (see threadNeutral). Holds at most `maximum`; when full, or after stop(), new
// exceptions are dropped without a message. Every operation is thread-safe.
class ExceptionCarrier : public ExceptionHandler {
 public:
  explicit ExceptionCarrier(uint64_t maximum);
  ExceptionCarrier(const ExceptionCarrier&) = delete;
  ExceptionCarrier& operator=(const ExceptionCarrier&) = delete;
  virtual ~ExceptionCarrier() { disconnect(); }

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
