#pragma once
// Failures of a kernel's answer: an `Error` that the answer carries for one node, an answer that lacks its
// content, and an answer whose bytes the Cap'n Proto library cannot read.

#include <kj/exception.h>

#include <string>
#include <utility>

#include "io/protocol/capnp/common/error.capnp.h"

namespace oxmira {

class ApiInternalException;

// Raises ApiNotFoundException for code 0x4003 and ApiServerException with the server's code otherwise, the
// error's message as details in both cases. Only `code` and `message` are read. An error without a code (code
// 0, which would read as success) carries the general code 0x8000.
[[noreturn]] void rethrowServerError(oxmira_capnp::Error::Reader error);

// Logs the warning "Server returned an empty response, which is not allowed" and raises ApiInternalException
// "Received non-conformant response from server.".
[[noreturn]] void throwEmptyResponse();
// The same exception, after the same warning, for callers that hand failures on as values.
ApiInternalException emptyResponseException();

namespace detail {
// The exception for a kj failure met while reading an answer (a malformed or truncated message).
[[noreturn]] void throwMalformedAnswer(const kj::Exception& failure);
}  // namespace detail

// Runs `read`, which reads a kernel's answer; a failure of the Cap'n Proto library (malformed pointers, a
// message beyond its limits) becomes ApiInternalException "Received non-conformant response from server. "
// followed by the library's description. The system's own exceptions pass unchanged.
template <class F>
decltype(auto) readingAnswer(F&& read) {
  try {
    return std::forward<F>(read)();
  } catch (const kj::Exception& failure) {
    detail::throwMalformedAnswer(failure);
  }
}

}  // namespace oxmira
