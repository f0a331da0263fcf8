#pragma once
// Failures of a kernel's answer: an `Error` that the answer carries for one node, an answer that lacks its
// content, and an answer whose bytes the Cap'n Proto library cannot read.

#include <kj/exception.h>

#include <string>
#include <utility>

#include "errors/client_exceptions.h"
#include "io/protocol/capnp/common/error.capnp.h"

namespace oxmira {

// Raises ApiNotFoundException for code 0x4003 and ApiServerException with the server's code otherwise, the
// error's message as details in both cases. Only `code` and `message` are read. An error without a code (code
// 0, which would read as success) carries the general code 0x8000. A not-found error without a text of its
// own is raised as `UnnamedNotFoundException`, which `namingTheNode` names.
[[noreturn]] void rethrowServerError(oxmira_capnp::Error::Reader error);

// The error as ApiServerException whatever its code, 0x4003 included, for readers that report one node's own
// error as a server error; an error without a code carries 0x8000 as above.
ApiServerException serverException(oxmira_capnp::Error::Reader error);

// A kernel's not-found error that carries no text: an ApiNotFoundException with the code's own text ("Value or
// node not found") until the reader of the answer names the node it asked for.
class UnnamedNotFoundException : public ApiNotFoundException {
 public:
  UnnamedNotFoundException() = default;
};

// Runs `read`, which reads a kernel's answer for the node (or path expression) `path`. Every error keeps the
// kernel's own text; a not-found error without one names the path, in the words of the binary-message calls
// ('Could not find any node that matches path "..."').
template <class F>
decltype(auto) namingTheNode(const std::string& path, F&& read) {
  try {
    return std::forward<F>(read)();
  } catch (const UnnamedNotFoundException&) {
    throwWithLocation(ApiNotFoundException::defaultMessage(TypedValue<std::string, PathTag>(path)));
  }
}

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
