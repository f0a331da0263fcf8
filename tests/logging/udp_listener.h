/*
 * Binds a loopback socket on construction, so datagrams sent to `port()` queue in the kernel until
 * `receive` or `receiveAll` takes them out.
 */
#pragma once
// A UDP listener of the test's own on 127.0.0.1 (ephemeral port) that collects datagrams.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace oxmira::testing {

class UdpListener {
 public:
  UdpListener() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; `getsockname` below reads the choice back into
    // `address`.
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot open the UDP listener");
    }
    port_ = ntohs(address.sin_port);
  }
  ~UdpListener() { ::close(fd_); }
  // A copy would close the same descriptor twice.
  UdpListener(const UdpListener&) = delete;
  UdpListener& operator=(const UdpListener&) = delete;

  std::uint16_t port() const { return port_; }

  // The next datagram, or nothing when none arrives within the time-out.
  std::optional<std::string> receive(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
    pollfd poller{fd_, POLLIN, 0};
    // Zero means the time-out passed, a negative result an error; both give nothing.
    if (::poll(&poller, 1, static_cast<int>(timeout.count())) <= 0) {
      return std::nullopt;
    }
    // Larger than the biggest UDP payload over IPv4 (65507 bytes), so no datagram is cut off.
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
    // Zero is not a failure: an empty datagram comes back as an empty string.
    if (n < 0) {
      return std::nullopt;
    }
    return std::string(buffer, static_cast<std::size_t>(n));
  }

  // Every datagram that arrives until none comes for `quiet`.
  std::vector<std::string> receiveAll(std::chrono::milliseconds quiet = std::chrono::milliseconds(300)) {
    std::vector<std::string> datagrams;
    // The wait restarts after each datagram: with 300 ms, arrivals at 0, 200 and 400 ms are all
    // collected, and the call returns near 700 ms.
    while (auto datagram = receive(quiet)) {
      datagrams.push_back(*datagram);
    }
    return datagrams;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace oxmira::testing
