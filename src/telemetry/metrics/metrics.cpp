#include "telemetry/metrics/metrics.h"

#include <functional>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "errors/exception.h"
#include "telemetry/metrics/counter_set.h"
#include "telemetry/metrics/metrics_registry.h"

namespace oxmira {

void MetricLabels::add(std::string_view name, std::string_view value) {
  if (!text_.empty()) {
    text_ += ", ";
  }
  fmt::format_to(std::back_inserter(text_), "{}=\"{}\"", name, value);
  names_.emplace(name);
}

MetricLabels MetricLabels::mergeLabels(const MetricLabels& outer, const MetricLabels& inner) {
  MetricLabels merged;
  merged.names_ = outer.names_;
  for (const auto& name : inner.names_) {
    if (!merged.names_.insert(name).second) {
      throwWithLocation(VXAPIException("Duplicated metric label found: " + name));
    }
  }
  merged.text_ = outer.text_;
  if (!outer.text_.empty()) {
    merged.text_ += ", ";
  }
  merged.text_ += inner.text_;
  return merged;
}

std::string Metric::serialize() const {
  std::string output;
  serializeTo(output, MetricLabels());
  return output;
}

template <typename T>
void ScalarMetric<T>::doSerializeTo(std::string& output, const MetricLabels& labels) const {
  if (labels.empty()) {
    fmt::format_to(std::back_inserter(output), "{} {}\n", name(), value_);
  } else {
    fmt::format_to(std::back_inserter(output), "{}{{{}}} {}\n", name(), labels.text(), value_);
  }
}

template class ScalarMetric<std::uint64_t>;
template class ScalarMetric<double>;

std::size_t LabeledCounter::LabelMapHash::operator()(const MetricLabelMap& labels) const {
  std::size_t seed = labels.size();
  for (const auto& [name, value] : labels) {
    for (const auto* text : {&name, &value}) {
      seed ^= std::hash<std::string>{}(*text) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    }
  }
  return seed;
}

Counter<std::uint64_t>& LabeledCounter::counter(const MetricLabelMap& labels) {
  return counters_.try_emplace(labels, name()).first->second;
}

void LabeledCounter::doSerializeTo(std::string& output, const MetricLabels& outer) const {
  for (const auto& [labelMap, counter] : counters_) {
    const MetricLabels own = MetricLabels::fromRange(labelMap);
    counter.serializeTo(output, outer.empty() ? own : MetricLabels::mergeLabels(outer, own));
  }
}

std::string MetricsRegistry::serialize() {
  std::string output;
  output.reserve(4096);
  scrape_();
  std::vector<std::string> released;
  for (const auto& [name, weak] : metrics_) {
    if (auto metric = weak.lock()) {
      metric->serializeTo(output, MetricLabels());
    } else {
      released.push_back(name);
    }
  }
  for (const auto& name : released) {
    metrics_.erase(name);
  }
  return output;
}

std::unique_ptr<CounterSet> CounterSet::makeUnique() {
  return std::make_unique<CounterSetImpl>();
}

void CounterSetImpl::increment(std::string_view name, const MetricLabelMap& labels) {
  incrementBy(name, labels, 1);
}

void CounterSetImpl::incrementBy(std::string_view name, const MetricLabelMap& labels, std::uint64_t n) {
  const std::size_t hash = std::hash<std::string_view>{}(name);
  auto found = cache_.find(hash);
  if (found == cache_.end()) {
    found = cache_.emplace(hash, registry_.addMetric<LabeledCounter>(std::string(name))).first;
  }
  found->second->counter(labels).add(n);
}

void CounterSetImpl::incrementBy(std::string_view name, std::uint64_t n) {
  incrementBy(name, {}, n);
}

}  // namespace oxmira
