#pragma once
// Reporting of a metrics registry to a StatsD server over UDP, one counter datagram per metric
// line:  requests{api="python", kind="get"} 2  becomes  requests#api=python,kind=get:2|c
// Reports go out only inside the maker's own network: the server is chosen from the machine's DNS
// search domains, and elsewhere reporting does nothing.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace oxmira {

class MetricsRegistry;

// A StatsD server by DNS search domain.
struct StatsdServerRow {
  const char* searchDomain;
  const char* host;
  int port;
};
extern const StatsdServerRow prodStatsdServers[1];

using StatsdServer = std::pair<std::string, int>;

// Sends the registry's metrics to the server chosen (once per process) from the search domains;
// does nothing for an empty registry or outside the maker's network.
void reportMetricsRegistry(MetricsRegistry& registry);

// The server of the first table row whose domain equals one of the search domains exactly.
std::optional<StatsdServer> findStatsdServer();

// One StatsD target; a host that does not resolve leaves the client silent.
class StatsdClient {
 public:
  StatsdClient(const std::string& host, std::int32_t port);
  virtual ~StatsdClient();
  StatsdClient(const StatsdClient&) = delete;
  StatsdClient& operator=(const StatsdClient&) = delete;

  // Sends "<name>:<value>|c".
  void sendMetric(std::string_view name, std::int32_t value);
  // Sends each line of the registry as one counter datagram.
  void sendMetricsRegistry(MetricsRegistry& registry);
  // Sends one datagram; failures are logged (throttled) and go no further.
  virtual void send(std::string_view text);

  bool hasEndpoint() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

namespace detail {

// The StatsD datagram of one registry line; empty for a line without a blank.
std::string toStatsdLine(std::string_view line);

}  // namespace detail
}  // namespace oxmira
