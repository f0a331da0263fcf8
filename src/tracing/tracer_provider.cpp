#include "tracing/tracer_provider.h"

#include <chrono>
#include <random>

namespace oxmira::tracing {

namespace {

thread_local std::shared_ptr<Span> currentSpan;

std::uint64_t nowUnixNano() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Random identifiers, never all zero (an all-zero id is invalid).
template <std::size_t N>
std::array<std::uint8_t, N> randomId() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::array<std::uint8_t, N> id{};
  do {
    for (std::size_t i = 0; i < N; i += 8) {
      const std::uint64_t bits = generator();
      for (std::size_t j = 0; j < 8 && i + j < N; ++j) {
        id[i + j] = static_cast<std::uint8_t>(bits >> (8 * j));
      }
    }
  } while (id == std::array<std::uint8_t, N>{});
  return id;
}

}  // namespace

Span::Span(SpanData data, std::shared_ptr<SpanProcessor> processor)
    : data_(std::move(data)), processor_(std::move(processor)) {}

Span::~Span() {
  data_.endTimeUnixNano = nowUnixNano();
  try {
    processor_->onEnd(std::move(data_));
  } catch (...) {
    // A span that cannot be handed on is dropped.
  }
}

std::shared_ptr<Span> Tracer::startSpan(std::string_view name, SpanAttributes attributes) {
  SpanData data;
  if (const auto parent = currentSpan) {
    data.traceId = parent->data().traceId;
    data.parentSpanId = parent->data().spanId;
  } else {
    data.traceId = randomId<16>();
  }
  data.spanId = randomId<8>();
  data.name = std::string(name);
  data.scopeName = name_;
  data.attributes = std::move(attributes);
  data.resource = resource_;
  data.startTimeUnixNano = nowUnixNano();
  return std::make_shared<Span>(std::move(data), processor_);
}

TracerProvider::TracerProvider(std::unique_ptr<SpanProcessor> processor, ResourceAttributes resource)
    : processor_(std::move(processor)),
      resource_(std::make_shared<const ResourceAttributes>(std::move(resource))) {}

TracerProvider::~TracerProvider() {
  try {
    shutdown();
  } catch (...) {
  }
}

std::shared_ptr<Tracer> TracerProvider::getTracer(std::string_view name) {
  return std::make_shared<Tracer>(std::string(name), processor_, resource_);
}

void TracerProvider::forceFlush() {
  processor_->forceFlush();
}

void TracerProvider::shutdown() {
  if (!shutDown_) {
    shutDown_ = true;
    processor_->shutdown();
  }
}

ActiveSpanScope::ActiveSpanScope(std::shared_ptr<Span> span)
    : previous_(std::exchange(currentSpan, std::move(span))) {}

ActiveSpanScope::~ActiveSpanScope() {
  currentSpan = std::move(previous_);
}

std::shared_ptr<Span> activeSpan() {
  return currentSpan;
}

SimpleSpanProcessor::SimpleSpanProcessor(std::unique_ptr<SpanExporter> exporter)
    : exporter_(std::move(exporter)) {}

void SimpleSpanProcessor::onEnd(SpanData span) {
  std::lock_guard lock(mutex_);
  if (!shutDown_) {
    exporter_->exportSpans({std::move(span)});
  }
}

void SimpleSpanProcessor::shutdown() {
  std::lock_guard lock(mutex_);
  if (!shutDown_) {
    shutDown_ = true;
    exporter_->shutdown();
  }
}

}  // namespace oxmira::tracing
