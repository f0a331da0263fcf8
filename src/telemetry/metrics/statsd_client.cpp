#include "telemetry/metrics/statsd_client.h"

#include <algorithm>
#include <mutex>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "logging/log_record.h"
#include "logging/search_domains.h"
#include "logging/throttle.h"
#include "telemetry/metrics/metrics_registry.h"

namespace oxmira {

namespace asio = boost::asio;
using asio::ip::udp;
using logging::Severity;

const StatsdServerRow prodStatsdServers[1] = {
    {logging::kMakerSearchDomain, logging::kMakerStatsdHost, 9125},
};

struct StatsdClient::Impl {
  asio::io_context context;
  udp::socket socket{context, udp::v4()};
  std::optional<udp::endpoint> endpoint;
};

namespace {

std::optional<StatsdServer>& chosenServer() {
  static std::optional<StatsdServer> server;
  return server;
}

}  // namespace

void reportMetricsRegistry(MetricsRegistry& registry) {
  if (registry.empty()) {
    return;
  }
  static std::once_flag chosen;
  std::call_once(chosen, [] { chosenServer() = findStatsdServer(); });
  if (!chosenServer()) {
    return;
  }
  StatsdClient client(chosenServer()->first, chosenServer()->second);
  client.sendMetricsRegistry(registry);
}

std::optional<StatsdServer> findStatsdServer() {
  const auto domains = logging::searchDomains();
  for (const auto& row : prodStatsdServers) {
    if (std::find(domains.begin(), domains.end(), row.searchDomain) != domains.end()) {
      return StatsdServer{row.host, row.port};
    }
  }
  return std::nullopt;
}

StatsdClient::StatsdClient(const std::string& host, std::int32_t port) : impl_(std::make_unique<Impl>()) {
  udp::resolver resolver(impl_->context);
  boost::system::error_code error;
  const auto results = resolver.resolve(udp::v4(), host, std::to_string(port), error);
  if (!error && !results.empty()) {
    impl_->endpoint = results.begin()->endpoint();
    logging::detail::LogRecord(Severity::info) << "Will send statistics to '" << host << ":" << port << "'.";
  }
}

StatsdClient::~StatsdClient() = default;

bool StatsdClient::hasEndpoint() const {
  return impl_->endpoint.has_value();
}

void StatsdClient::sendMetric(std::string_view name, std::int32_t value) {
  send(std::string(name) + ":" + std::to_string(value) + "|c");
}

void StatsdClient::sendMetricsRegistry(MetricsRegistry& registry) {
  if (!impl_->endpoint) {
    return;
  }
  const std::string text = registry.serialize();
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string datagram = detail::toStatsdLine(rest.substr(0, end));
    if (!datagram.empty()) {
      send(datagram);
    }
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
}

void StatsdClient::send(std::string_view text) {
  if (!impl_->endpoint) {
    return;
  }
  boost::system::error_code error;
  impl_->socket.send_to(asio::buffer(text.data(), text.size()), *impl_->endpoint, 0, error);
  if (error) {
    logging::detail::ThrottledLogRecord({Severity::error}, 5)
        << "Failed to send metrics: " << error.message();
  }
}

namespace detail {

std::string toStatsdLine(std::string_view line) {
  const auto lastBlank = line.rfind(' ');
  if (lastBlank == std::string_view::npos) {
    return {};
  }
  std::string datagram(line);
  datagram[lastBlank] = ':';
  std::replace(datagram.begin(), datagram.end(), '{', '#');
  std::erase_if(datagram, [](char c) { return c == ' ' || c == '"' || c == '}'; });
  return datagram + "|c";
}

}  // namespace detail
}  // namespace oxmira
