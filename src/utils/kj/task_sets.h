#pragma once
// Fire-and-forget work on a kj event loop and what happens to its failures.
//
// LoggingTaskSet logs the failure of a task with the task's name at a chosen
// severity and carries on. TerminatingErrorHandler treats every failure that
// reaches it as fatal for the loop it guards: one fatal record, then its
// failure hook ends that loop (spawnKjThread marks its thread failed, so
// every pending and later call on it breaks with a catchable exception). The
// host process is never ended: it may hold other connections and the caller
// can reconnect.
// Task sets belong to one event loop and are used on its thread only.

#include <kj/async.h>
#include <kj/source-location.h>

#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "logging/severity.h"
#include "threading/exception_carrier.h"
#include "utils/kj/hopefully.h"

namespace oxmira::kj_asio {

class LoggingTaskSet {
 public:
  class LoggingErrorHandler : public kj::TaskSet::ErrorHandler {
   public:
    // Only library failures of Hopefully work arrive here; they are rethrown as fatal.
    void taskFailed(kj::Exception&& exception) override;
    virtual ~LoggingErrorHandler() = default;
  };

  // `location` names the owner in diagnostics (kj's task set of this version takes none).
  explicit LoggingTaskSet(kj::SourceLocation location = {});

  // A task's name that outlives the task (a literal, or a member of the set's owner): the task refers to it
  // instead of keeping a copy, which spares an allocation per task where tasks are many.
  class LastingName {
   public:
    explicit LastingName(const std::string& name) : m_name(name.c_str(), name.size()) {}
    explicit LastingName(kj::StringPtr name) : m_name(name) {}
    kj::StringPtr text() const { return m_name; }

   private:
    kj::StringPtr m_name;
  };

  // A broken promise is logged: "An exception occurred when executing <name>: <description>".
  void fireAndForget(kj::Promise<void>&& work, const std::string& name, logging::Severity severity);
  void fireAndForget(kj::Promise<void>&& work, LastingName name, logging::Severity severity);
  // An error value is logged with the exception's diagnostic text; success logs nothing.
  void fireAndForget(Hopefully<void>&& work, const std::string& name, logging::Severity severity);
  kj::Promise<void> onEmpty();
  bool isEmpty() { return m_tasks.isEmpty(); }
  const kj::SourceLocation& location() const { return m_location; }

 private:
  LoggingErrorHandler m_handler;
  kj::SourceLocation m_location;
  kj::TaskSet m_tasks;
};

class TerminatingErrorHandler final : public ExceptionHandler, public kj::TaskSet::ErrorHandler {
 public:
  explicit TerminatingErrorHandler(std::string name);
  ~TerminatingErrorHandler() { disconnect(); }

  using FailureHook = std::function<void(std::exception_ptr)>;

  void taskFailed(kj::Exception&& exception) override;
  // Writes "Unhandled exception thrown by the <name>. <text>" at fatal, then
  // hands the failure to the hook, which ends the failing loop.
  void logAndTerminate(std::string_view text, std::exception_ptr failure) const;
  const std::string& name() const { return m_name; }
  void setFailureHook(FailureHook hook);

 private:
  void doHandleException(std::exception_ptr exception) override;

  std::string m_name;
  FailureHook m_hook;
  mutable std::mutex m_hookLock;
};

class TerminatingTaskSet {
 public:
  TerminatingTaskSet(std::string name, kj::SourceLocation location = {});
  void add(kj::Promise<void>&& work);
  bool isEmpty() { return m_tasks.isEmpty(); }
  kj::Promise<void> onEmpty();

 private:
  TerminatingErrorHandler m_handler;
  kj::SourceLocation m_location;
  kj::TaskSet m_tasks;
};

}  // namespace oxmira::kj_asio
