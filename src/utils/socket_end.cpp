/*
 * Asks the kernel through one poll with a zero timeout, so the call returns at once.
 */
#include "utils/socket_end.h"

#include <poll.h>

namespace oxmira {

bool socketPeerHasEnded(int fd) noexcept {
  if (fd < 0) {
    return false;
  }
  pollfd probe{};
  probe.fd = fd;
  // poll reports POLLHUP and POLLERR unrequested; only POLLRDHUP must be asked for.
  probe.events = POLLRDHUP;
  return ::poll(&probe, 1, 0) == 1 && (probe.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace oxmira
