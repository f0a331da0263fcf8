/*
 * Checks the way from a registry's text to UDP datagrams. Serialized lines are converted and sent
 * by a StatsdClient, here to a listener on the loopback address. Reporting without a given client
 * looks for a server through the search domains, which the tests replace by a source of their own;
 * a test must set it before it depends on a lookup.
 */
#include "telemetry/metrics/statsd_client.h"

#include <gtest/gtest.h>

#include "logging/log_capture.h"
#include "logging/search_domains.h"
#include "logging/udp_listener.h"
#include "telemetry/metrics/counter_set.h"
#include "telemetry/metrics/metrics_registry.h"

namespace oxmira {
namespace {

using logging::setSearchDomainsSource;

TEST(Statsd, LineConversion) {
  struct Case {
    std::string line;
    std::string datagram;
  };
  // name{labels} value becomes name#labels:value|c. Quotes and the blanks within a label value are
  // dropped, as my lab shows, and a line with no blank before a value yields an empty text.
  const Case cases[] = {
      {R"(requests{api="python", kind="get"} 2)", "requests#api=python,kind=get:2|c"},
      {"calls 3", "calls:3|c"},
      {"queue 7", "queue:7|c"},
      {R"(requests{host="my lab"} 1)", "requests#host=mylab:1|c"},
      {"", ""},
      {"noblank", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::toStatsdLine(c.line), c.datagram) << c.line;
  }
}

TEST(Statsd, FindsServerOnlyForTheExactDomain) {
  struct Case {
    std::vector<std::string> domains;
    bool found;
  };
  // The domain must match whole and in lower case, but need not come first: the second entry of
  // the last case is enough.
  const Case cases[] = {{{}, false},
                        {{"example.org", "lab.local"}, false},
                        {{"lab.corp.oxmira.internal"}, false},
                        {{"CORP.OXMIRA.INTERNAL"}, false},
                        {{"example.org", "corp.oxmira.internal"}, true}};
  for (const auto& c : cases) {
    setSearchDomainsSource([&] { return c.domains; });
    const auto server = findStatsdServer();
    ASSERT_EQ(server.has_value(), c.found);
    if (server) {
      EXPECT_EQ(server->first, prodStatsdServers[0].host);
      EXPECT_EQ(server->second, 9125);
    }
  }
}

TEST(Statsd, ReportOutsideTheMakersNetworkSendsNothing) {
  int lookups = 0;
  setSearchDomainsSource([&] {
    ++lookups;
    return std::vector<std::string>{"example.org"};
  });
  MetricsRegistry empty;
  reportMetricsRegistry(empty);
  // An empty registry returns before the lookup and so does not use up the one choice per process.
  // The 1 below needs this to be the process's first report of a filled registry.
  EXPECT_EQ(lookups, 0);
  auto counters = CounterSet::makeUnique();
  counters->incrementBy("calls", 3);
  reportMetricsRegistry(counters->metricsRegistry());
  reportMetricsRegistry(counters->metricsRegistry());
  // The server is chosen once per process.
  EXPECT_EQ(lookups, 1);
}

TEST(Statsd, SendsOneDatagramPerLine) {
  testing::UdpListener listener;
  // Created before the client, whose constructor writes the record checked below.
  logging::testing::LogCapture log;
  StatsdClient client("127.0.0.1", listener.port());
  ASSERT_TRUE(client.hasEndpoint());
  EXPECT_NE(
      log.text().find("[info] Will send statistics to '127.0.0.1:" + std::to_string(listener.port()) + "'."),
      std::string::npos)
      << log.text();

  auto counters = CounterSet::makeUnique();
  counters->increment("requests", {{"api", "python"}, {"kind", "get"}});
  counters->increment("requests", {{"api", "python"}, {"kind", "get"}});
  auto gauge = counters->metricsRegistry().addMetric<Gauge<std::uint64_t>>("queue");
  // Gauges go out with the same |c ending as counters.
  gauge->set(7);
  client.sendMetricsRegistry(counters->metricsRegistry());
  auto datagrams = listener.receiveAll();
  std::sort(datagrams.begin(), datagrams.end());
  EXPECT_EQ(datagrams, (std::vector<std::string>{"queue:7|c", "requests#api=python,kind=get:2|c"}));

  client.sendMetric("calls", -3);
  EXPECT_EQ(listener.receive(), "calls:-3|c");
}

TEST(Statsd, FailedSendsAreLoggedOncePerPeriod) {
  testing::UdpListener listener;
  StatsdClient client("127.0.0.1", listener.port());
  // Started after the client, so that the constructor's record is not among the lines counted
  // below.
  logging::testing::LogCapture log;
  // Larger than any UDP datagram can be.
  const std::string tooLarge(70000, 'x');
  client.sendMetric(tooLarge, 1);
  client.sendMetric(tooLarge, 2);
  client.sendMetric("small", 3);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u) << log.text();
  EXPECT_NE(lines[0].find("[error] Failed to send metrics: "), std::string::npos) << lines[0];
  // The remaining datagrams still go out.
  EXPECT_EQ(listener.receive(), "small:3|c");
}

}  // namespace
}  // namespace oxmira
