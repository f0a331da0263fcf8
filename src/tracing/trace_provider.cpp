/*
 * Keeps one tracer provider for the process, its handle guarded by a mutex and its on/off switch
 * an atomic read without that mutex. Configuring puts the new provider in place and then turns the
 * switch on. A scoped span tests the switch, takes its own handle to the provider, and starts a
 * span that stays the thread's active one until the scoped span is destroyed.
 */
#include "tracing/trace_provider.h"

#include "version/version.h"

#include "tracing/batch_span_processor.h"
#include "tracing/otlp_http_exporter.h"

namespace oxmira::tracing {

TraceProvider& TraceProvider::getInstance() {
  static TraceProvider instance;
  return instance;
}

void TraceProvider::configure(std::unique_ptr<SpanProcessor> processor,
                              const ResourceAttributes& attributes) {
  // Built before the lock is taken, so the mutex covers only the exchange of handles.
  auto provider = std::make_shared<TracerProvider>(std::move(processor), attributes);
  std::shared_ptr<TracerProvider> previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::exchange(provider_, std::move(provider));
  }
  tracingEnabled_.store(true, std::memory_order_relaxed);
  // The previous provider is released outside the lock (its destructor flushes).
  previous.reset();
}

std::shared_ptr<TracerProvider> TraceProvider::getProvider() const {
  std::lock_guard lock(mutex_);
  return provider_;
}

std::shared_ptr<TracerProvider> TraceProvider::activeProvider() const {
  return isEnabled() ? getProvider() : nullptr;
}

void TraceProvider::forceFlush() {
  // The local handle keeps the provider alive if another thread configures a new one during the
  // flush, which runs without the mutex.
  if (auto provider = activeProvider()) {
    provider->forceFlush();
  }
}

void TraceProvider::shutdown() {
  if (auto provider = activeProvider()) {
    provider->shutdown();
  }
}

std::unique_ptr<SpanProcessor> makeDefaultSpanProcessor(const std::string& endpoint) {
  return std::make_unique<BatchSpanProcessor>(
      std::make_unique<OtlpHttpExporter>(OtlpHttpExporterOptions::fromEnvironment(endpoint)),
      BatchSpanProcessorOptions{
          .maxQueueSize = 2048, .scheduleDelay = std::chrono::milliseconds(5000), .maxExportBatchSize = 512});
}

const ResourceAttributes& getDefaultKestroResource() {
  static const ResourceAttributes resource = {
      {"service.name", "kestro"},
      {"service.namespace", "oxmira"},
      {"service.version", "26.07"},
      {"service.commitHash", KestroVersion::commitHash()},
  };
  return resource;
}

ScopedSpan::ScopedSpan(std::string_view tracerName, std::string_view spanName) {
  if (TraceProvider::getInstance().isEnabled()) {
    start(tracerName, spanName, {});
  }
}

ScopedSpan::ScopedSpan(std::string_view tracerName, std::string_view spanName,
                       std::initializer_list<Attribute> attributes) {
  if (TraceProvider::getInstance().isEnabled()) {
    start(tracerName, spanName, attributes);
  }
}

void ScopedSpan::start(std::string_view tracerName, std::string_view spanName,
                       std::initializer_list<Attribute> attributes) {
  const auto provider = TraceProvider::getInstance().getProvider();
  // Empty when `enable` came before `configure`; the scoped span then stays empty, as with tracing
  // off.
  if (!provider) {
    return;
  }
  SpanAttributes copied;
  copied.reserve(attributes.size());
  for (const auto& [name, value] : attributes) {
    copied.emplace_back(std::string(name), value);
  }
  // Started first, activated second: `startSpan` takes the thread's active span as parent, which
  // must still be the enclosing one here.
  span_ = provider->getTracer(tracerName)->startSpan(spanName, std::move(copied));
  scope_.emplace(span_);
}

ScopedSpan::~ScopedSpan() {
  // Deactivating drops the stack's handle, so the release below ends the span unless a copy of the
  // handle is held elsewhere.
  scope_.reset();
  span_.reset();
}

}  // namespace oxmira::tracing
