#pragma once
// The continuations that every operation of the asynchronous session chains behind its RPC; internal to the
// session's source files (and the orchestrator's provider, which tells a disconnected answer the same way).

#include <capnp/capability.h>
#include <kj/async.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "errors/client_exceptions.h"
#include "errors/exception_or.h"
#include "io/protocol/session/capnp/client/async_capnp_connection.h"
#include "io/protocol/session/capnp/client/capnp_api_deserializer.h"

namespace oxmira::session_detail {

// A Text reader over the string's own bytes (std::string keeps a NUL behind them).
inline capnp::Text::Reader text(const std::string& value) {
  return capnp::Text::Reader(value.data(), value.size());
}

// Whether the failure is the kernel's answer to the call (of any kind) rather than one the RPC system met
// here: the kernel answers only a call whose message it has read whole.
inline bool answeredByKernel(const kj::Exception& failure) {
  return std::string_view(failure.getDescription().cStr()).starts_with("remote exception: ");
}

// Whether the kernel answered the call with a disconnected failure: its session is gone although the
// connection carried the answer. (A connection that ends fails its calls as disconnected too, locally; the
// broker learns of that from the connection's end.)
inline bool answeredAsDisconnected(const kj::Exception& failure) {
  return failure.getType() == kj::Exception::Type::DISCONNECTED && answeredByKernel(failure);
}

// Behind an RPC: its failure becomes ApiConnectionException with the failure's description (one that the
// kernel answered as disconnected, KernelDisconnectedException).
template <class T>
auto returnError() {
  return [](kj::Exception&& failure) -> ExceptionOr<T> {
    std::string description(failure.getDescription().cStr());
    if (answeredAsDisconnected(failure)) {
      return ExceptionOr<T>(wrapException(KernelDisconnectedException(description)));
    }
    return ExceptionOr<T>(wrapException(ApiConnectionException(description)));
  };
}

// Converts a typed response with the deserializer; the system's own exceptions become the failed value, any
// other leaves the continuation for the catch step behind it.
template <class T>
auto parseResponse() {
  return [](auto&& response) -> ExceptionOr<T> {
    try {
      if constexpr (std::is_void_v<T>) {
        CapnpApiDeserializer::parseResponse(std::move(response));
        return ok();
      } else {
        return ExceptionOr<T>(CapnpApiDeserializer::parseResponse(std::move(response)));
      }
    } catch (const Exception&) {
      return ExceptionOr<T>(wrapCurrentException());
    }
  };
}

// An RPC's response as the value of a Hopefully, a failed RPC as ApiConnectionException.
template <class Results>
kj::Promise<ExceptionOr<capnp::Response<Results>>> settled(kj::Promise<capnp::Response<Results>>&& promise) {
  return promise.then(
      [](capnp::Response<Results>&& response) {
        return ExceptionOr<capnp::Response<Results>>(std::move(response));
      },
      returnError<capnp::Response<Results>>());
}

// The failure of an operation whose session has been destroyed while it was under way.
ExceptionOr<void> sessionClosed();

}  // namespace oxmira::session_detail
