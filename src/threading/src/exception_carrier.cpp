#include "threading/exception_carrier.h"

#include <utility>

#include "errors/exception_or.h"
#include "logging/exception_logging.h"

namespace oxmira {

bool ExceptionHandlerLink::handleException(std::exception_ptr exception) {
  std::lock_guard lock(m_lock);
  if (m_handler == nullptr) {
    detail::logExceptionNoexcept(logging::Severity::debug, exception,
                                 "Exception of a worker thread dropped: its handler has ended.", false);
    return false;
  }
  m_handler->handleException(std::move(exception));
  return true;
}

void ExceptionHandlerLink::disconnect() noexcept {
  std::lock_guard lock(m_lock);
  m_handler = nullptr;
}

ExceptionCarrier::ExceptionCarrier(uint64_t maximum) : m_maximum(maximum) {}

void ExceptionCarrier::doHandleException(std::exception_ptr exception) {
  transferException(std::move(exception));
}

void ExceptionCarrier::transferException(std::exception_ptr exception) {
  exception = threadNeutral(std::move(exception));  // before the lock: the original is released here
  std::lock_guard lock(m_lock);
  if (m_stopped || m_exceptions.size() >= m_maximum) {
    return;
  }
  m_exceptions.push_back(std::move(exception));
}

std::exception_ptr ExceptionCarrier::popException() {
  std::lock_guard lock(m_lock);
  if (m_exceptions.empty()) {
    return nullptr;
  }
  auto oldest = std::move(m_exceptions.front());
  m_exceptions.pop_front();
  return oldest;
}

void ExceptionCarrier::rethrowException() {
  if (auto exception = popException()) {
    std::rethrow_exception(exception);
  }
}

void ExceptionCarrier::stop() {
  std::lock_guard lock(m_lock);
  m_stopped = true;
}

void ExceptionCarrier::restart() {
  std::lock_guard lock(m_lock);
  m_stopped = false;
  m_exceptions.clear();
}

}  // namespace oxmira
