/*
 * Holds one process-wide set of keep-alive bounds behind a mutex and applies a copy of it to a
 * socket descriptor, so a later change of the bounds leaves sockets already set up as they are.
 */
#include "io/interface/ethernet/keep_alive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <mutex>

namespace oxmira::ethernet {

namespace {

std::mutex& boundsMutex() {
  static std::mutex mutex;
  return mutex;
}

KeepAliveBounds& currentBounds() {
  static KeepAliveBounds bounds;
  return bounds;
}

std::error_code setIntOption(int descriptor, int level, int option, int value) {
  if (::setsockopt(descriptor, level, option, &value, sizeof value) != 0) {
    return {errno, std::system_category()};
  }
  return {};
}

}  // namespace

KeepAliveBounds keepAliveBounds() {
  const std::lock_guard lock(boundsMutex());
  return currentBounds();
}

void setKeepAliveBounds(const KeepAliveBounds& bounds) {
  const std::lock_guard lock(boundsMutex());
  currentBounds() = bounds;
}

std::error_code enableKeepAlive(int descriptor) {
  const KeepAliveBounds bounds = keepAliveBounds();
  const auto seconds = [](std::chrono::seconds s) { return static_cast<int>(s.count()); };
  struct Option {
    int level;
    int name;
    int value;
  };
  // SO_KEEPALIVE comes first: when a later option is refused, probing is already on, with the
  // system's values for whatever was not set. The default bounds give a silent peer 15 + 3 * 5 =
  // 30 seconds.
  const Option options[] = {{SOL_SOCKET, SO_KEEPALIVE, 1},
                            {IPPROTO_TCP, TCP_KEEPIDLE, seconds(bounds.idle)},
                            {IPPROTO_TCP, TCP_KEEPINTVL, seconds(bounds.interval)},
                            {IPPROTO_TCP, TCP_KEEPCNT, bounds.probes}};
  for (const Option& option : options) {
    if (const std::error_code error = setIntOption(descriptor, option.level, option.name, option.value)) {
      return error;
    }
  }
  return {};
}

}  // namespace oxmira::ethernet
