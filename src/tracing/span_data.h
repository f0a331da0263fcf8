#pragma once
// A finished span as processors and exporters see it, and the two extension points of the SDK:
// span processors (receive spans when they end) and span exporters (send batches of spans).

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tracing/attributes.h"

namespace oxmira::tracing {

using TraceId = std::array<std::uint8_t, 16>;
using SpanId = std::array<std::uint8_t, 8>;

// Where a span sits in its trace; all zero for a span that records nothing.
struct SpanContext {
  TraceId traceId{};
  SpanId spanId{};

  bool isValid() const { return spanId != SpanId{}; }
  bool operator==(const SpanContext&) const = default;
};

// How a span's operation ended; unset unless someone says otherwise.
enum class SpanStatusCode {
  unset = 0,
  ok = 1,
  error = 2,
};

struct SpanStatus {
  SpanStatusCode code = SpanStatusCode::unset;
  // Only an error status carries a description.
  std::string description;
  bool operator==(const SpanStatus&) const = default;
};

// Something that happened at one moment during a span.
struct SpanEvent {
  std::string name;
  // Nanoseconds since 1970-01-01 UTC.
  std::uint64_t timeUnixNano = 0;
  SpanAttributes attributes;
};

struct SpanData {
  TraceId traceId{};
  SpanId spanId{};
  // All zero for a root span.
  SpanId parentSpanId{};
  std::string name;
  // Name of the tracer that made the span (its instrumentation scope).
  std::string scopeName;
  std::string scopeVersion;
  // Nanoseconds since 1970-01-01 UTC.
  std::uint64_t startTimeUnixNano = 0;
  std::uint64_t endTimeUnixNano = 0;
  SpanAttributes attributes;
  std::vector<SpanEvent> events;
  SpanStatus status;
  // The resource of the provider that made the span.
  std::shared_ptr<const ResourceAttributes> resource;
};

enum class ExportResult {
  success,
  failure,
};

// Sends batches of finished spans somewhere.
class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  virtual ExportResult exportSpans(const std::vector<SpanData>& spans) = 0;
  virtual void shutdown() {}
};

// Receives every span when it ends.
class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  virtual void onEnd(SpanData span) = 0;
  // Exports everything pending; waits without a time limit.
  virtual void forceFlush() = 0;
  // Flushes and stops; later spans are dropped.
  virtual void shutdown() = 0;
};

// Hands each span straight to the exporter on the thread that ends it.
class SimpleSpanProcessor : public SpanProcessor {
 public:
  explicit SimpleSpanProcessor(std::unique_ptr<SpanExporter> exporter);
  void onEnd(SpanData span) override;
  void forceFlush() override {}
  void shutdown() override;

 private:
  std::mutex mutex_;
  std::unique_ptr<SpanExporter> exporter_;
  bool shutDown_ = false;
};

}  // namespace oxmira::tracing
