#include "io/protocol/session/capnp/client/type_mismatch.h"

#include <fmt/format.h>

#include "errors/client_exceptions.h"

namespace oxmira::detail {

void throwTypeMismatch(const std::string& path, std::string_view requested, std::string_view actual) {
  throwWithLocation(ApiInternalException(
      fmt::format("Cannot get the value at path '{}' as a {} because it is of type {} and the two types are "
                  "incompatible",
                  path, requested, actual)));
}

}  // namespace oxmira::detail
