#pragma once
// Named metrics that sessions and modules keep while they run and report when they end. Each
// metric writes itself as text lines, one per value:
//   calls 3
//   requests{api="python", kind="get"} 2

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include <fmt/core.h>

namespace oxmira {

// A label set: label name to label value, in name order.
using MetricLabelMap = std::map<std::string, std::string>;

// The text of a label set, `name="value"` pairs joined by ", " (values unescaped), and its names.
class MetricLabels {
 public:
  MetricLabels() = default;
  // From an ordered range of (name, value) string pairs.
  template <typename Range>
  static MetricLabels fromRange(const Range& range) {
    MetricLabels labels;
    for (const auto& [name, value] : range) {
      labels.add(name, value);
    }
    return labels;
  }
  // The union of both sets; throws VXAPIException "Duplicated metric label found: <name>" when an
  // inner name is already an outer one.
  static MetricLabels mergeLabels(const MetricLabels& outer, const MetricLabels& inner);

  bool empty() const { return text_.empty(); }
  const std::string& text() const { return text_; }
  const std::set<std::string>& names() const { return names_; }

 private:
  void add(std::string_view name, std::string_view value);

  std::string text_;
  std::set<std::string> names_;
};

inline const std::string& format_as(const MetricLabels& labels) {
  return labels.text();
}

// Base of all metrics: a name and the lines of its values.
class Metric {
 public:
  explicit Metric(std::string name) : name_(std::move(name)) {}
  virtual ~Metric() = default;
  Metric(const Metric&) = delete;
  Metric& operator=(const Metric&) = delete;

  const std::string& name() const { return name_; }
  // Appends the metric's lines, with `labels` around its own.
  void serializeTo(std::string& output, const MetricLabels& labels) const { doSerializeTo(output, labels); }
  std::string serialize() const;

 protected:
  virtual void doSerializeTo(std::string& output, const MetricLabels& labels) const = 0;

 private:
  std::string name_;
};

// One value, initially 0, written as "name value" or "name{labels} value".
template <typename T>
class ScalarMetric : public Metric {
 public:
  explicit ScalarMetric(std::string name) : Metric(std::move(name)) {}
  T value() const { return value_; }

 protected:
  void doSerializeTo(std::string& output, const MetricLabels& labels) const override;

  T value_{};
};

template <typename T>
class Counter : public ScalarMetric<T> {
 public:
  using ScalarMetric<T>::ScalarMetric;
  void increment() { this->value_ += 1; }
  void add(T amount) { this->value_ += amount; }
};

// A value its owner sets (refreshed through the registry's scrape signal).
template <typename T>
class Gauge : public ScalarMetric<T> {
 public:
  using ScalarMetric<T>::ScalarMetric;
  void set(T value) { this->value_ = value; }
  void add(T amount) { this->value_ += amount; }
  void subtract(T amount) { this->value_ -= amount; }
};

extern template class ScalarMetric<std::uint64_t>;
extern template class ScalarMetric<double>;

// One counter per distinct label set, each written as a line with its labels.
class LabeledCounter : public Metric {
 public:
  using Metric::Metric;
  // The counter of exactly this label set, made with value 0 on first use.
  Counter<std::uint64_t>& counter(const MetricLabelMap& labels);

 protected:
  void doSerializeTo(std::string& output, const MetricLabels& outer) const override;

 private:
  struct LabelMapHash {
    std::size_t operator()(const MetricLabelMap& labels) const;
  };
  std::unordered_map<MetricLabelMap, Counter<std::uint64_t>, LabelMapHash> counters_;
};

}  // namespace oxmira

template <>
struct fmt::formatter<oxmira::MetricLabels> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const oxmira::MetricLabels& labels, FormatContext& context) const {
    return fmt::formatter<std::string_view>::format(labels.text(), context);
  }
};
