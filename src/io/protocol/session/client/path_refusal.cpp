#include "io/protocol/session/client/path_refusal.h"

#include <fmt/format.h>

#include "errors/exception.h"

namespace oxmira {

void throwPathWithoutNode(const std::string& path, std::string_view command) {
  throw VXAPIException(fmt::format(
      "'{}' is not a valid path for command '{}'. '{}' does not accept a single '/' or an empty path.", path,
      command, command));
}

}  // namespace oxmira
