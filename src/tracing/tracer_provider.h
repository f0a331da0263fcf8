#pragma once
// The small tracing SDK: a provider owns a span processor and a resource and hands out tracers;
// a tracer starts spans; a span ends when its last handle is released and then goes to the
// processor. Each thread has an active span, the parent of the spans it starts next.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tracing/span_data.h"

namespace oxmira::tracing {

// A span being recorded. Shared handles; the span ends at `end()` or, at the latest, when the last
// handle is released, and then goes to the processor. A span of the no-op tracer records nothing:
// its context is all zero and every change is ignored. Any thread may change or end a span.
class Span {
 public:
  Span(SpanData data, std::shared_ptr<SpanProcessor> processor);
  // A span that records nothing.
  Span() = default;
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  const SpanContext& context() const { return context_; }
  // True until the span has ended; never for a span that records nothing.
  bool isRecording() const;
  // Sets an attribute, replacing an earlier value of the same name.
  void setAttribute(std::string_view name, AttributeValue value);
  // Adds an event time-stamped now.
  void addEvent(std::string_view name, SpanAttributes attributes = {});
  void setStatus(SpanStatusCode code, std::string_view description = {});
  // Ends the span now; later calls, and later changes, are ignored.
  void end();
  // A copy of what the span holds so far.
  SpanData data() const;

 private:
  const SpanContext context_{};
  mutable std::mutex mutex_;
  SpanData data_;
  // Empty once the span has ended, and for a span that records nothing.
  std::shared_ptr<SpanProcessor> processor_;
};

class Tracer {
 public:
  // A tracer without a processor is a no-op tracer: its spans record nothing.
  Tracer(std::string name, std::string version, std::shared_ptr<SpanProcessor> processor,
         std::shared_ptr<const ResourceAttributes> resource)
      : name_(std::move(name)),
        version_(std::move(version)),
        processor_(std::move(processor)),
        resource_(std::move(resource)) {}

  // Starts a span now. Its parent is `parent` when given (a root span when that context is not
  // valid), else the calling thread's active span, if any.
  std::shared_ptr<Span> startSpan(std::string_view name, SpanAttributes attributes = {},
                                  std::optional<SpanContext> parent = std::nullopt);
  const std::string& name() const { return name_; }
  const std::string& version() const { return version_; }

 private:
  std::string name_;
  std::string version_;
  std::shared_ptr<SpanProcessor> processor_;
  std::shared_ptr<const ResourceAttributes> resource_;
};

// The process-wide tracer whose spans record nothing (name and version empty).
const std::shared_ptr<Tracer>& noopTracer();

// A provider owns a processor and a resource. Several providers may live side by side; the spans of
// all of them share the threads' active spans, so a span of one provider can be the parent of a span
// of another.
class TracerProvider {
 public:
  TracerProvider(std::unique_ptr<SpanProcessor> processor, ResourceAttributes resource);
  // Shuts the processor down (flushing it) unless that happened already.
  ~TracerProvider();
  TracerProvider(const TracerProvider&) = delete;
  TracerProvider& operator=(const TracerProvider&) = delete;

  std::shared_ptr<Tracer> getTracer(std::string_view name, std::string_view version = {});
  void forceFlush();
  // The first call shuts the processor down; later calls do nothing. Any thread.
  void shutdown();
  const ResourceAttributes& resource() const { return *resource_; }

 private:
  std::shared_ptr<SpanProcessor> processor_;
  std::shared_ptr<const ResourceAttributes> resource_;
  std::atomic<bool> shutDown_{false};
};

namespace detail {
struct ThreadSpanStack;
}

// Makes a span the calling thread's active span until the scope ends (destruction or `detach()`).
// Scopes stack per thread: the active span is that of the newest scope still attached. A scope
// that ends out of order, or on another thread, removes only its own entry from the stack of the
// thread where it began, and leaves every other scope as it was.
class ActiveSpanScope {
 public:
  explicit ActiveSpanScope(std::shared_ptr<Span> span);
  ~ActiveSpanScope();
  ActiveSpanScope(const ActiveSpanScope&) = delete;
  ActiveSpanScope& operator=(const ActiveSpanScope&) = delete;

  // Ends the scope now; later calls do nothing.
  void detach();

 private:
  std::weak_ptr<detail::ThreadSpanStack> stack_;
  std::uint64_t id_ = 0;
};

// The calling thread's active span (empty when none).
std::shared_ptr<Span> activeSpan();

}  // namespace oxmira::tracing
