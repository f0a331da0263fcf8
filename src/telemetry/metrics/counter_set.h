#pragma once
// Labelled counters incremented by name, with a registry of their own; sessions and modules count
// what they do through one and report its registry when they end.
//
//   auto counters = CounterSet::makeUnique();
//   counters->increment("requests", {{"api", "python"}, {"kind", "get"}});

#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "telemetry/metrics/metrics.h"
#include "telemetry/metrics/metrics_registry.h"

namespace oxmira {

class CounterSet {
 public:
  static std::unique_ptr<CounterSet> makeUnique();

  virtual ~CounterSet() = default;
  virtual void increment(std::string_view name, const MetricLabelMap& labels) = 0;
  virtual void incrementBy(std::string_view name, const MetricLabelMap& labels, std::uint64_t n) = 0;
  virtual void incrementBy(std::string_view name, std::uint64_t n) = 0;
  virtual MetricsRegistry& metricsRegistry() = 0;
};

class CounterSetImpl : public CounterSet {
 public:
  void increment(std::string_view name, const MetricLabelMap& labels) override;
  void incrementBy(std::string_view name, const MetricLabelMap& labels, std::uint64_t n) override;
  void incrementBy(std::string_view name, std::uint64_t n) override;
  MetricsRegistry& metricsRegistry() override { return registry_; }

 private:
  MetricsRegistry registry_;
  // Keeps the labelled counters alive, keyed by the hash of their name.
  std::unordered_map<std::size_t, std::shared_ptr<LabeledCounter>> cache_;
};

}  // namespace oxmira
