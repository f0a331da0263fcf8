#include "io/protocol/session/client-async/precise_timeout.h"

#include "errors/client_exceptions.h"
#include "errors/exception.h"
#include "utils/kj/async.h"
#include "utils/time.h"

namespace oxmira::detail {

std::exception_ptr operationTimedOut(const std::string& name, std::chrono::milliseconds timeout,
                                     const std::string& sentence) {
  std::string text = "Execution of " + name + " took longer than " + toString(toHigherRep(timeout)) + ".";
  if (!sentence.empty()) {
    text += " " + sentence + (sentence.back() == '.' ? "" : ".");
  }
  return std::make_exception_ptr(VXTimeoutException(text));
}

std::exception_ptr eventLoopFailure(const kj::Exception& exception) {
  return std::make_exception_ptr(ApiConnectionException(std::string(exception.getDescription().cStr())));
}

kj::Promise<void> preciseDeadline(kj::Timer& timer, std::chrono::milliseconds delay) {
  return preciseAfterDelay(timer, delay);
}

}  // namespace oxmira::detail
