#pragma once
// Races an operation on the event loop against a deadline on the precise monotonic clock.
//
//   Hopefully<double> value = preciseTimeoutAfter(timer, 20s, connection.getDoubleData(path), "getDoubleData");
//
// The result is the operation's own `ExceptionOr<T>` when it settles first, its own failure included. When
// the deadline comes first the operation's promise is dropped (which cancels it on the client side) and the
// result holds a VXTimeoutException "Execution of <name> took longer than <time-out>.", or what `atExpiry`,
// when given, makes of the time-out instead (it runs on the loop before the operation is dropped). A failure of the
// event loop itself (a dropped connection, a stopping loop) is not a time-out: it becomes an
// ApiConnectionException with the loop's description. The returned promise does not reject.
//
// The deadline is read from the precise monotonic clock at the call, not from the loop's cached time. Runs on
// the event-loop thread that owns `timer`.

#include <kj/async.h>
#include <kj/timer.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <string>

#include "errors/exception_or.h"
#include "utils/kj/hopefully.h"

namespace oxmira {

namespace detail {
// The VXTimeoutException of an expired deadline, "Execution of <name> took longer than <time-out>.", followed by
// " <sentence>." when `sentence` (what did not come) is given (its own full stop, when it ends with one).
std::exception_ptr operationTimedOut(const std::string& name, std::chrono::milliseconds timeout,
                                     const std::string& sentence = {});
// The ApiConnectionException that stands for a failure of the event loop or the transport.
std::exception_ptr eventLoopFailure(const kj::Exception& exception);
// A timer promise whose deadline is `delay` from now on the precise monotonic clock.
kj::Promise<void> preciseDeadline(kj::Timer& timer, std::chrono::milliseconds delay);
}  // namespace detail

// What the deadline's coming makes of a time-out: the failure the operation ends with instead of the plain
// time-out, or null for that one.
using AtExpiry = std::function<std::exception_ptr()>;

// `spent`: the part of `timeout` that passed before the operation started (a further attempt of one call);
// the deadline is what is left of it, and the message still names the whole time-out.
template <class T>
kj_asio::Hopefully<T> preciseTimeoutAfter(kj::Timer& timer, std::chrono::milliseconds timeout,
                                          kj_asio::Hopefully<T>&& operation, const std::string& name,
                                          std::chrono::milliseconds spent = std::chrono::milliseconds(0),
                                          AtExpiry atExpiry = {}) {
  using Result = ExceptionOr<T>;
  const auto left = std::max(timeout - spent, std::chrono::milliseconds(0));
  auto expiry = detail::preciseDeadline(timer, left).then([name, timeout, atExpiry = std::move(atExpiry)]() -> Result {
    if (atExpiry) {
      if (std::exception_ptr instead = atExpiry()) {
        return Result(instead);
      }
    }
    return Result(detail::operationTimedOut(name, timeout));
  });
  return kj_asio::Hopefully<T>(std::move(operation).release().exclusiveJoin(kj::mv(expiry)).catch_(
      [](kj::Exception&& exception) -> Result { return Result(detail::eventLoopFailure(exception)); }));
}

}  // namespace oxmira
