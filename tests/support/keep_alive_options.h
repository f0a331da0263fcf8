#pragma once
// The keep-alive options a TCP socket holds, as the system reports them, and a scope that injects keep-alive
// bounds for the sockets opened within it.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <ostream>

#include "io/interface/ethernet/keep_alive.h"

namespace oxmira::testing {

struct KeepAliveOptions {
  int on = -1;
  int idleSeconds = -1;
  int intervalSeconds = -1;
  int probes = -1;

  bool operator==(const KeepAliveOptions&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const KeepAliveOptions& o) {
    return out << "on " << o.on << ", idle " << o.idleSeconds << " s, interval " << o.intervalSeconds << " s, "
               << o.probes << " probes";
  }
};

inline KeepAliveOptions keepAliveOptionsOf(int descriptor) {
  KeepAliveOptions options;
  const auto read = [descriptor](int level, int name, int& value) {
    socklen_t length = sizeof value;
    if (::getsockopt(descriptor, level, name, &value, &length) != 0) value = -2;
  };
  read(SOL_SOCKET, SO_KEEPALIVE, options.on);
  read(IPPROTO_TCP, TCP_KEEPIDLE, options.idleSeconds);
  read(IPPROTO_TCP, TCP_KEEPINTVL, options.intervalSeconds);
  read(IPPROTO_TCP, TCP_KEEPCNT, options.probes);
  return options;
}

// The fixed bounds: 15 s idle, 5 s between 3 probes.
inline KeepAliveOptions defaultKeepAliveOptions() { return {1, 15, 5, 3}; }

class ScopedKeepAliveBounds {
 public:
  explicit ScopedKeepAliveBounds(const ethernet::KeepAliveBounds& bounds) : before_(ethernet::keepAliveBounds()) {
    ethernet::setKeepAliveBounds(bounds);
  }
  ~ScopedKeepAliveBounds() { ethernet::setKeepAliveBounds(before_); }
  ScopedKeepAliveBounds(const ScopedKeepAliveBounds&) = delete;
  ScopedKeepAliveBounds& operator=(const ScopedKeepAliveBounds&) = delete;

 private:
  ethernet::KeepAliveBounds before_;
};

}  // namespace oxmira::testing
