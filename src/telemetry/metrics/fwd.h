#pragma once
// Forward declarations of the metrics layer.

namespace oxmira {

class Metric;
template <typename T>
class ScalarMetric;
template <typename T>
class Counter;
template <typename T>
class Gauge;
class LabeledCounter;
class MetricLabels;
class MetricsRegistry;
class CounterSet;
class CounterSetImpl;
class StatsdClient;

}  // namespace oxmira
