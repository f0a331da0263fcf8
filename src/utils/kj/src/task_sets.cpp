#include "utils/kj/task_sets.h"

#include <fmt/format.h>

#include <exception>
#include <iostream>

#include "errors/exception_utils.h"
#include "logging/exception_logging.h"
#include "logging/log_record.h"

namespace oxmira::kj_asio {

namespace {

// A fatal record, or the plain message on the standard error stream when logging fails.
void robustLog(const std::string& message) noexcept {
  try {
    logging::detail::LogRecord(logging::Severity::fatal) << message;
  } catch (...) {
    try {
      std::cerr << message;
    } catch (...) {
    }
  }
}

}  // namespace

void LoggingTaskSet::LoggingErrorHandler::taskFailed(kj::Exception&& exception) {
  kj::throwFatalException(kj::mv(exception));
}

LoggingTaskSet::LoggingTaskSet(kj::SourceLocation location) : m_location(location), m_tasks(m_handler) {}

namespace {

void logTaskFailure(logging::Severity severity, std::string_view name, const kj::Exception& exception) {
  logging::detail::LogRecord(severity)
      << "An exception occurred when executing " << name << ": " << exception.getDescription().cStr();
}

}  // namespace

void LoggingTaskSet::fireAndForget(kj::Promise<void>&& work, const std::string& name,
                                   logging::Severity severity) {
  m_tasks.add(work.catch_(
      [name, severity](kj::Exception&& exception) { logTaskFailure(severity, name, exception); }));
}

void LoggingTaskSet::fireAndForget(kj::Promise<void>&& work, LastingName name, logging::Severity severity) {
  m_tasks.add(work.catch_([name, severity](kj::Exception&& exception) {
    logTaskFailure(severity, std::string_view(name.text().begin(), name.text().size()), exception);
  }));
}

void LoggingTaskSet::fireAndForget(Hopefully<void>&& work, const std::string& name,
                                   logging::Severity severity) {
  m_tasks.add(std::move(work).catch_([name, severity](std::exception_ptr exception) {
    logging::detail::LogRecord(severity)
        << "An exception occurred when executing " << name << ": " << diagnosticInfo(toException(exception));
  }));
}

kj::Promise<void> LoggingTaskSet::onEmpty() {
  return m_tasks.onEmpty();
}

TerminatingErrorHandler::TerminatingErrorHandler(std::string name) : m_name(std::move(name)) {}

void TerminatingErrorHandler::setFailureHook(FailureHook hook) {
  std::lock_guard lock(m_hookLock);
  m_hook = std::move(hook);
}

void TerminatingErrorHandler::logAndTerminate(std::string_view text, std::exception_ptr failure) const {
  robustLog(fmt::format("Unhandled exception thrown by the {}. {}", m_name, text));
  FailureHook hook;
  {
    std::lock_guard lock(m_hookLock);
    hook = m_hook;
  }
  if (hook) {
    try {
      hook(failure);
    } catch (...) {
      oxmira::detail::logExceptionNoexcept(logging::Severity::debug, std::current_exception(),
                                           "TerminatingErrorHandler", false);
    }
  }
}

void TerminatingErrorHandler::doHandleException(std::exception_ptr exception) {
  logAndTerminate(diagnosticInfo(exception), exception);
}

void TerminatingErrorHandler::taskFailed(kj::Exception&& exception) {
  auto text = kj::str(exception);
  logAndTerminate(text.cStr(), std::make_exception_ptr(kj::mv(exception)));
}

TerminatingTaskSet::TerminatingTaskSet(std::string name, kj::SourceLocation location)
    : m_handler(std::move(name)), m_location(location), m_tasks(m_handler) {}

void TerminatingTaskSet::add(kj::Promise<void>&& work) {
  m_tasks.add(kj::mv(work));
}

kj::Promise<void> TerminatingTaskSet::onEmpty() {
  return m_tasks.onEmpty();
}

}  // namespace oxmira::kj_asio
