#pragma once
// ErrorHandler: how a module that runs commands for the caller reports a failed command. It declares the
// parameters "throwonerror" (the caller's choice: 0 log, 1 raise, 2 ignore) and "errortext" (the last error,
// read-only) and stores the error text before it logs or raises it.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/exception_ptr.hpp>

#include "errors/fwd.h"
#include "logging/severity.h"
#include "modules/common/module_param.h"

namespace oxmira {

enum class BehaviorOnError : uint32_t { Log = 0, Throw = 1, Ignore = 2 };

class ErrorHandler {
 public:
  ErrorHandler(std::map<std::string, std::shared_ptr<ModuleParam>>& params, std::mutex& valueMutex,
               BehaviorOnError behavior, logging::Severity severity);

  void resetErrorText();
  void setErrorText(const std::string& text);
  // Stores `text`, then logs or raises it (VXAPIException with `cause` nested, when it holds one).
  void handleError(const std::string& text, const boost::exception_ptr& cause);
  // Stores `text` alone and reports "<text>: <details>".
  void handleError(const std::string& text, const std::string& details, const boost::exception_ptr& cause);
  // Stores `text` alone and reports "<text>: <failure's message>"; the log names where it was thrown as well,
  // the raised error (the caller's text) never.
  void handleError(const std::string& text, const Exception& failure, const boost::exception_ptr& cause);
  void logOrThrowError(const std::string& message, const boost::exception_ptr& cause) const;
  // As above with a record of its own for the log.
  void logOrThrowError(const std::string& message, const std::string& logged, const boost::exception_ptr& cause) const;

 private:
  std::shared_ptr<ModuleParamInt> throwOnError_;
  std::shared_ptr<ModuleParamString> errorText_;
  logging::Severity severity_;
};

}  // namespace oxmira
