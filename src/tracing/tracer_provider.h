#pragma once
// The small tracing SDK: a provider owns a span processor and a resource and hands out tracers;
// a tracer starts spans; a span ends when its last handle is released and then goes to the
// processor. Each thread has an active span, the parent of the spans it starts next.

#include <memory>
#include <string>
#include <string_view>

#include "tracing/span_data.h"

namespace oxmira::tracing {

// A span being recorded. Shared handles; the span ends when the last one is released.
class Span {
 public:
  Span(SpanData data, std::shared_ptr<SpanProcessor> processor);
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  const SpanData& data() const { return data_; }

 private:
  SpanData data_;
  std::shared_ptr<SpanProcessor> processor_;
};

class Tracer {
 public:
  Tracer(std::string name, std::shared_ptr<SpanProcessor> processor,
         std::shared_ptr<const ResourceAttributes> resource)
      : name_(std::move(name)), processor_(std::move(processor)), resource_(std::move(resource)) {}

  // Starts a span now; its parent is the calling thread's active span, if any.
  std::shared_ptr<Span> startSpan(std::string_view name, SpanAttributes attributes = {});
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::shared_ptr<SpanProcessor> processor_;
  std::shared_ptr<const ResourceAttributes> resource_;
};

class TracerProvider {
 public:
  TracerProvider(std::unique_ptr<SpanProcessor> processor, ResourceAttributes resource);
  // Shuts the processor down (flushing it) unless that happened already.
  ~TracerProvider();
  TracerProvider(const TracerProvider&) = delete;
  TracerProvider& operator=(const TracerProvider&) = delete;

  std::shared_ptr<Tracer> getTracer(std::string_view name);
  void forceFlush();
  void shutdown();
  const ResourceAttributes& resource() const { return *resource_; }

 private:
  std::shared_ptr<SpanProcessor> processor_;
  std::shared_ptr<const ResourceAttributes> resource_;
  bool shutDown_ = false;
};

// Makes a span the calling thread's active span until the scope ends; the previously active
// span becomes active again then. Scopes end on their own thread, in reverse order.
class ActiveSpanScope {
 public:
  explicit ActiveSpanScope(std::shared_ptr<Span> span);
  ~ActiveSpanScope();
  ActiveSpanScope(const ActiveSpanScope&) = delete;
  ActiveSpanScope& operator=(const ActiveSpanScope&) = delete;

 private:
  std::shared_ptr<Span> previous_;
};

// The calling thread's active span (empty when none).
std::shared_ptr<Span> activeSpan();

}  // namespace oxmira::tracing
