#include "io/protocol/session/client-async/connect_progress.h"

#include <fmt/format.h>

namespace oxmira {

std::string ConnectProgress::serverText(const std::string& host, uint16_t port) {
  return fmt::format("{} port {}", host, port);
}

std::string ConnectProgress::noneWithin(const std::string& what, std::chrono::milliseconds timeout) {
  return fmt::format("No {} within {:g} s", what, std::chrono::duration<double>(timeout).count());
}

}  // namespace oxmira
