#pragma once
// A TCP port on 127.0.0.1 whose connects never complete, as towards a host that does not answer.
//
// It listens with a backlog of 0 and holds its accept queue full with a connection it never accepts: Linux
// then drops every later SYN, so a client's connect waits in SYN-SENT until its own deadline (or the system's,
// minutes later). Needs no root and sends nothing beyond loopback.
//
//   oxmira::testing::UnansweredPort port;
//   handle.connect({boost::asio::ip::address_v4::loopback(), port.port()}, 300ms);  // ends at the 300 ms
//
// POSIX calls only.

#include <cstdint>
#include <vector>

namespace oxmira::testing {

class UnansweredPort {
 public:
  // Raises std::runtime_error when the queue cannot be filled (a kernel that queues every connection).
  UnansweredPort();
  ~UnansweredPort();
  UnansweredPort(const UnansweredPort&) = delete;
  UnansweredPort& operator=(const UnansweredPort&) = delete;

  uint16_t port() const noexcept { return port_; }
  // True while a socket of this machine waits in SYN-SENT towards the port: a connect that has not given up.
  bool connecting() const;

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  // The connections in the accept queue.
  std::vector<int> held_;
};

}  // namespace oxmira::testing
