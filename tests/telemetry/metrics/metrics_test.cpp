/*
 * Checks the text that metrics serialize to and the rules a registry keeps for their names. The
 * tests add counters and gauges to a registry, directly or through a CounterSet, and compare the
 * serialized lines; the label tests follow label sets through merging into the braces of a line.
 * The registry does not keep a metric alive by itself, as the released gauge shows.
 */
#include "telemetry/metrics/metrics.h"

#include <gtest/gtest.h>

#include "errors/exception.h"
#include "telemetry/metrics/counter_set.h"
#include "telemetry/metrics/metrics_registry.h"

namespace oxmira {
namespace {

// The lines of a text, sorted (map iteration order is not fixed).
std::vector<std::string> sortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST(Metrics, ScalarLines) {
  MetricsRegistry registry;
  EXPECT_TRUE(registry.empty());
  auto calls = registry.addMetric<Counter<std::uint64_t>>("calls");
  calls->add(2);
  calls->increment();
  EXPECT_EQ(registry.serialize(), "calls 3\n");
  // Asking again for a name with the same type yields the same object, so callers share one count.
  EXPECT_EQ(registry.addMetric<Counter<std::uint64_t>>("calls"), calls);

  auto ratio = std::make_shared<Counter<double>>("ratio");
  ratio->add(0.1);
  EXPECT_EQ(ratio->serialize(), "ratio 0.1\n");
  std::string labelled;
  ratio->serializeTo(labelled, MetricLabels::fromRange(MetricLabelMap{{"a", "1"}}));
  EXPECT_EQ(labelled, "ratio{a=\"1\"} 0.1\n");
}

TEST(Metrics, CounterSetLinesPerLabelSet) {
  auto counters = CounterSet::makeUnique();
  counters->increment("requests", {{"api", "python"}, {"kind", "get"}});
  // The order in which labels are given does not matter: this raises the same count as the line
  // before, hence the 2 below.
  counters->increment("requests", {{"kind", "get"}, {"api", "python"}});
  counters->increment("requests", {{"api", "python"}, {"kind", "set"}});
  counters->incrementBy("bytes", 100);
  // No labels and an empty label set are one entry: 100 + 5 = 105.
  counters->incrementBy("bytes", {}, 5);
  EXPECT_EQ(sortedLines(counters->metricsRegistry().serialize()),
            (std::vector<std::string>{"bytes 105", R"(requests{api="python", kind="get"} 2)",
                                      R"(requests{api="python", kind="set"} 1)"}));
}

TEST(Metrics, NameTakenByAnotherTypeFails) {
  auto counters = CounterSet::makeUnique();
  counters->increment("requests", {});
  try {
    counters->metricsRegistry().addMetric<Gauge<std::uint64_t>>("requests");
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.code().value(), 0x801F);
    EXPECT_STREQ(e.what(), "Metric requests already exists with a different type");
  }
  auto gauge = counters->metricsRegistry().addMetric<Gauge<std::uint64_t>>("level");
  // The clash is found the other way round too, when a counter is wanted where a gauge has the
  // name.
  EXPECT_THROW(counters->increment("level", {}), Exception);
}

TEST(Metrics, ReleasedGaugeLeavesTheRegistry) {
  MetricsRegistry registry;
  auto gauge = registry.addMetric<Gauge<std::uint64_t>>("queue");
  int scrapes = 0;
  // The slot runs inside serialize(), before the value is written: the first scrape sets 1 * 7,
  // and the later calls make it 7 + 5 - 2 = 10.
  registry.onScrape().connect([&] { gauge->set(++scrapes * 7); });
  EXPECT_EQ(registry.serialize(), "queue 7\n");
  gauge->add(5);
  gauge->subtract(2);
  EXPECT_EQ(gauge->value(), 10u);
  // The slot uses the gauge through this pointer, so it must go before the pointer is reset; the
  // next serialize() would otherwise call it on null.
  registry.onScrape().disconnect_all_slots();
  gauge.reset();
  // A released gauge stays listed until the next serialize() sweeps it out.
  EXPECT_FALSE(registry.empty());
  EXPECT_EQ(registry.serialize(), "");
  EXPECT_TRUE(registry.empty());
  // The name is free again, even for another type.
  EXPECT_NO_THROW(registry.addMetric<Counter<double>>("queue"));
}

TEST(Metrics, LabelMerging) {
  const auto outer = MetricLabels::fromRange(MetricLabelMap{{"a", "1"}});
  const auto inner = MetricLabels::fromRange(MetricLabelMap{{"b", "say \"x\""}, {"c", "3"}});
  const auto merged = MetricLabels::mergeLabels(outer, inner);
  EXPECT_EQ(merged.text(), R"(a="1", b="say "x"", c="3")");
  EXPECT_EQ(fmt::format("{}", merged), merged.text());
  EXPECT_EQ(MetricLabels::mergeLabels(MetricLabels(), inner).text(), inner.text());
  EXPECT_TRUE(MetricLabels().empty());
  try {
    MetricLabels::mergeLabels(outer, MetricLabels::fromRange(MetricLabelMap{{"a", "2"}}));
    FAIL() << "no exception";
  } catch (const VXAPIException& e) {
    EXPECT_STREQ(e.what(), "Duplicated metric label found: a");
  }
}

TEST(Metrics, LabeledCounterWithOuterLabels) {
  LabeledCounter counter("requests");
  counter.counter({{"kind", "get"}}).add(4);
  std::string text;
  counter.serializeTo(text, MetricLabels::fromRange(MetricLabelMap{{"session", "s1"}}));
  // Outer labels come first, whatever their names: session stands before kind.
  EXPECT_EQ(text, R"(requests{session="s1", kind="get"} 4)"
                  "\n");
  std::string clash;
  EXPECT_THROW(counter.serializeTo(clash, MetricLabels::fromRange(MetricLabelMap{{"kind", "x"}})),
               VXAPIException);
}

}  // namespace
}  // namespace oxmira
