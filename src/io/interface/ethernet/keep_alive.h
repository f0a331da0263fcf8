#pragma once
// TCP keep-alive for every connection of the client to a data server.
//
// A link that is cut (a cable pulled, a route gone, a firewall that drops) sends no FIN and no RST: without
// keep-alive a socket that only waits for data would wait for the system's two hours. Every client socket
// therefore probes a silent peer after `idle`, every `interval`, and gives up after `probes` unanswered probes;
// the connection's next read or write then fails as after a reset, and its caller learns that the connection is
// lost. A connection that waits for its own data to be acknowledged sends no probes: the calls' own time-outs (a
// reply's, a write's) bound that wait, and no shorter system bound cuts a write into a server that only reads
// slowly.
//
// Fixed; tests inject shorter ones (process-wide, for sockets opened afterwards).

#include <chrono>
#include <system_error>

namespace oxmira::ethernet {

struct KeepAliveBounds {
  std::chrono::seconds idle{15};
  std::chrono::seconds interval{5};
  int probes = 3;

  // How long a silent peer is given before the connection is ended: idle + probes * interval.
  std::chrono::seconds silence() const { return idle + probes * interval; }
};

// The bounds that sockets opened from now on take.
KeepAliveBounds keepAliveBounds();
void setKeepAliveBounds(const KeepAliveBounds& bounds);

// Switches keep-alive with the current bounds on for a TCP socket; the system's error when an option is
// refused (the socket stays usable).
std::error_code enableKeepAlive(int descriptor);

}  // namespace oxmira::ethernet
