#pragma once
// The message of the exception a call throws, for tests that check error texts.

#include <string>

#include "errors/exception.h"

namespace oxmira::testing {

// what() of the `E` that `call` throws, or "<no exception>" when it returns.
template <typename E = Exception, typename F>
std::string messageOf(F&& call) {
  try {
    call();
  } catch (const E& e) {
    return e.what();
  }
  return "<no exception>";
}

}  // namespace oxmira::testing
