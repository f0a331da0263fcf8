#pragma once
// Process-wide tracing: one switch and tracer provider, and scoped spans around API calls and
// module work. Tracing is off until `configure`; while it is off a ScopedSpan costs one flag test.
//
//   tracing::TraceProvider::getInstance().configure(
//       tracing::makeDefaultSpanProcessor("http://collector:4318/v1/traces"),
//       tracing::getDefaultKestroResource());
//   {
//     tracing::ScopedSpan span("api", "getDouble", {{"path", "/dev1/x"}});
//     ...  // spans opened here are children of `span`
//   }

#include <atomic>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tracing/attributes.h"
#include "tracing/tracer_provider.h"

namespace oxmira::tracing {

class TraceProvider {
 public:
  static TraceProvider& getInstance();

  // Replaces the provider with one made of the processor and a resource of the attributes, and
  // switches tracing on.
  void configure(std::unique_ptr<SpanProcessor> processor, const ResourceAttributes& attributes);
  void enable() { tracingEnabled_.store(true, std::memory_order_relaxed); }
  void disable() { tracingEnabled_.store(false, std::memory_order_relaxed); }
  bool isEnabled() const { return tracingEnabled_.load(std::memory_order_relaxed); }
  // The configured provider; empty before configure.
  std::shared_ptr<TracerProvider> getProvider() const;
  // Both act only while tracing is on and a provider is held.
  void forceFlush();
  void shutdown();

 private:
  TraceProvider() = default;
  std::shared_ptr<TracerProvider> activeProvider() const;

  mutable std::mutex mutex_;
  std::shared_ptr<TracerProvider> provider_;
  std::atomic<bool> tracingEnabled_{false};
};

// The batch span processor (queue 2048, delay 5000 ms, batch 512) feeding an OTLP/HTTP exporter
// for the URL, with the time-out and headers of the standard OTEL environment variables.
std::unique_ptr<SpanProcessor> makeDefaultSpanProcessor(const std::string& endpoint);

// "service.name" kestro, "service.namespace" oxmira, "service.version" 26.07 and
// "service.commitHash" (the build's 40-character commit id).
const ResourceAttributes& getDefaultKestroResource();

// A span from construction to destruction, active on the calling thread meanwhile. Empty when
// tracing was off at construction. Destroy scoped spans on their thread in reverse order.
class ScopedSpan {
 public:
  using Attribute = std::pair<std::string_view, AttributeValue>;

  ScopedSpan(std::string_view tracerName, std::string_view spanName);
  ScopedSpan(std::string_view tracerName, std::string_view spanName,
             std::initializer_list<Attribute> attributes);
  ~ScopedSpan();
  ScopedSpan(const ScopedSpan&) = delete;
  ScopedSpan& operator=(const ScopedSpan&) = delete;

  // The span; empty when tracing was off.
  const std::shared_ptr<Span>& span() const { return span_; }

 private:
  void start(std::string_view tracerName, std::string_view spanName,
             std::initializer_list<Attribute> attributes);

  std::shared_ptr<Span> span_;
  std::optional<ActiveSpanScope> scope_;
};

}  // namespace oxmira::tracing
