/*
 * Reports a failed command in two steps. The handleError overloads first store the short text in
 * the "errortext" parameter and then hand the message to logOrThrowError, which reads
 * "throwonerror" at that moment to choose between a log record, an exception and silence. The
 * stored text therefore stays readable even when errors are ignored. The two parameter pointers
 * filled in the constructor are dereferenced without a check by the other methods.
 */
#include "modules/common/error_handler.h"

#include <algorithm>

#include <boost/exception/errinfo_nested_exception.hpp>
#include <boost/exception_ptr.hpp>

#include "errors/exception.h"
#include "errors/exception_utils.h"
#include "logging/log_record.h"
#include "modules/common/module_param_factory.h"

namespace oxmira {

ErrorHandler::ErrorHandler(std::map<std::string, std::shared_ptr<ModuleParam>>& params, std::mutex& valueMutex,
                           BehaviorOnError behavior, logging::Severity severity)
    : severity_(severity) {
  ModuleParamFactory factory(params, valueMutex);
  factory.makeParam(throwOnError_, "throwonerror", static_cast<int64_t>(behavior), ParamLimits<int64_t>(0, 2),
                    ModuleParamTraits::Normal);
  factory.makeParam(errorText_, "errortext", std::string(), ParamLimits<std::string>{}, ModuleParamTraits::ReadOnly);
}

void ErrorHandler::resetErrorText() {
  errorText_->set(std::string());
}

void ErrorHandler::setErrorText(const std::string& text) {
  errorText_->set(text);
}

void ErrorHandler::handleError(const std::string& text, const boost::exception_ptr& cause) {
  // Stored first because the next call may throw, and the text would then never be set.
  setErrorText(text);
  logOrThrowError(text, cause);
}

void ErrorHandler::handleError(const std::string& text, const std::string& details,
                               const boost::exception_ptr& cause) {
  setErrorText(text);
  logOrThrowError(text + ": " + details, cause);
}

void ErrorHandler::handleError(const std::string& text, const Exception& failure,
                               const boost::exception_ptr& cause) {
  setErrorText(text);
  logOrThrowError(text + ": " + failure.what(), text + ": " + diagnosticInfo(failure), cause);
}

void ErrorHandler::logOrThrowError(const std::string& message, const boost::exception_ptr& cause) const {
  logOrThrowError(message, message, cause);
}

void ErrorHandler::logOrThrowError(const std::string& message, const std::string& logged,
                                   const boost::exception_ptr& cause) const {
  // The clamp keeps the cast on an enumerator: a value of 7 acts as 2 (Ignore), and -1 acts as 0
  // (Log).
  switch (static_cast<BehaviorOnError>(std::clamp<int64_t>(throwOnError_->getInt(), 0, 2))) {
    case BehaviorOnError::Log:
      logging::detail::LogRecord(severity_) << logged;
      return;
    // The braces confine `error`; without them the jump to the Ignore label would cross its
    // initialisation, which C++ rejects.
    case BehaviorOnError::Throw: {
      VXAPIException error(message);
      if (cause) {
        error << boost::errinfo_nested_exception(cause);
      }
      throwWithLocation(error);
    }
    case BehaviorOnError::Ignore:
      return;
  }
}

}  // namespace oxmira
