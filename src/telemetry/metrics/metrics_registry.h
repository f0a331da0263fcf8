#pragma once
// The registry of a set of named metrics. It does not keep metrics alive: their owners hold them,
// and a metric whose owner released it disappears from the next serialisation.
//
//   auto calls = registry.addMetric<Counter<std::uint64_t>>("calls");
//   calls->increment();
//   registry.serialize();  // "calls 1\n"

#include <memory>
#include <string>
#include <unordered_map>

#include <fmt/format.h>
#include <boost/signals2/signal.hpp>

#include "errors/exception.h"
#include "telemetry/metrics/metrics.h"

namespace oxmira {

class MetricsRegistry {
 public:
  using ScrapeSignal = boost::signals2::signal<void()>;

  // The live metric of that name when it is a T; otherwise a new T registered under the name.
  // Throws Exception (0x801F) "Metric <name> already exists with a different type".
  template <typename T>
  std::shared_ptr<T> addMetric(const std::string& name);

  // Emitted at the start of serialize, so owners of gauges can refresh them.
  ScrapeSignal& onScrape() { return scrape_; }
  // The lines of all live metrics; names of released metrics are removed.
  std::string serialize();
  // True when no name is registered (live or not).
  bool empty() const { return metrics_.empty(); }

 private:
  std::unordered_map<std::string, std::weak_ptr<Metric>> metrics_;
  ScrapeSignal scrape_;
};

template <typename T>
std::shared_ptr<T> MetricsRegistry::addMetric(const std::string& name) {
  if (auto found = metrics_.find(name); found != metrics_.end()) {
    if (auto metric = found->second.lock()) {
      if (auto typed = std::dynamic_pointer_cast<T>(metric)) {
        return typed;
      }
      throwWithLocation(Exception(VX_ERROR_INVALID_ARGUMENT,
                                  fmt::format("Metric {} already exists with a different type", name)));
    }
    metrics_.erase(found);
  }
  auto metric = std::make_shared<T>(name);
  metrics_.emplace(name, metric);
  return metric;
}

}  // namespace oxmira
