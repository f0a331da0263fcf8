#include "support/unanswered_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace oxmira::testing {

namespace {

[[noreturn]] void failErrno(const std::string& what) {
  throw std::runtime_error("unanswered port: " + what + ": " + std::strerror(errno));
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// A connect to `port` that completes within 200 ms (it lands in the accept queue), or -1 when it does not
// (the SYN was dropped). Loopback answers in microseconds: 200 ms is room for a loaded machine.
int connectedWithin200ms(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) failErrno("socket");
  const sockaddr_in address = loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
  if (errno != EINPROGRESS) failErrno("connect");
  pollfd wait{fd, POLLOUT, 0};
  int error = 0;
  socklen_t size = sizeof error;
  if (::poll(&wait, 1, 200) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) {
    return fd;
  }
  ::close(fd);
  return -1;
}

}  // namespace

UnansweredPort::UnansweredPort() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) failErrno("socket");
  sockaddr_in address = loopback(0);
  socklen_t size = sizeof address;
  if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) failErrno("bind");
  if (::listen(listener_, 0) != 0) failErrno("listen");
  if (::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) failErrno("getsockname");
  port_ = ntohs(address.sin_port);
  // Linux queues one connection more than the backlog; a few tries cover any other count.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const int fd = connectedWithin200ms(port_);
    if (fd < 0) {
      if (held_.empty()) break;
      return;
    }
    held_.push_back(fd);
  }
  for (const int fd : held_) ::close(fd);
  ::close(listener_);
  throw std::runtime_error("unanswered port: the accept queue could not be filled");
}

UnansweredPort::~UnansweredPort() {
  for (const int fd : held_) ::close(fd);
  ::close(listener_);
}

bool UnansweredPort::connecting() const {
  // /proc/net/tcp: "sl local rem st ...", addresses as hex "ADDR:PORT"; state 02 is SYN-SENT.
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const auto colon = remote.find(':');
    if (state == "02" && colon != std::string::npos && std::stoul(remote.substr(colon + 1), nullptr, 16) == port_) {
      return true;
    }
  }
  return false;
}

}  // namespace oxmira::testing
