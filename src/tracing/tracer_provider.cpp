/*
 * Carries a span from its start to the processor. A tracer fills in the span's data, with ids
 * taken from or drawn beside those of the parent, and gives the span a shared handle to the
 * processor; that handle doubles as the mark that the span is still recording. Ending takes the
 * handle away and passes on a copy of the data. Parents are found through a stack of active spans
 * per thread, which scopes push to and remove from by id.
 */
#include "tracing/tracer_provider.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <random>
#include <utility>
#include <vector>

namespace oxmira::tracing {

namespace detail {

// The activations of one thread, oldest first. Other threads reach it only to remove an activation
// that began here, hence the lock.
struct ThreadSpanStack {
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<Span>>> entries;
  // Ids only grow, so a scope finds its own entry even when the same span is active twice.
  std::uint64_t nextId = 1;
};

}  // namespace detail

namespace {

// The thread holds the lasting handle and scopes hold weak ones, so a scope that outlives its
// thread finds no stack instead of a dangling one.
const std::shared_ptr<detail::ThreadSpanStack>& threadSpanStack() {
  thread_local const auto stack = std::make_shared<detail::ThreadSpanStack>();
  return stack;
}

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
    // Each draw fills eight bytes, lowest bits first: a 16-byte trace id takes two draws, an
    // 8-byte span id one.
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

// `context_` is declared before `data_`, so the ids are read before `data` is moved from. Being
// const, it can be read without the lock.
Span::Span(SpanData data, std::shared_ptr<SpanProcessor> processor)
    : context_{data.traceId, data.spanId}, data_(std::move(data)), processor_(std::move(processor)) {}

Span::~Span() {
  // Copying the data in `end()` can throw outside its own try block, and an exception leaving a
  // destructor would terminate the process.
  try {
    end();
  } catch (...) {
    // A span that cannot be handed on is dropped.
  }
}

bool Span::isRecording() const {
  std::lock_guard lock(mutex_);
  return processor_ != nullptr;
}

void Span::setAttribute(std::string_view name, AttributeValue value) {
  std::lock_guard lock(mutex_);
  if (!processor_) {
    return;
  }
  for (auto& [key, old] : data_.attributes) {
    if (key == name) {
      old = std::move(value);
      return;
    }
  }
  data_.attributes.emplace_back(std::string(name), std::move(value));
}

void Span::addEvent(std::string_view name, SpanAttributes attributes) {
  std::lock_guard lock(mutex_);
  if (processor_) {
    data_.events.push_back(SpanEvent{std::string(name), nowUnixNano(), std::move(attributes)});
  }
}

void Span::setStatus(SpanStatusCode code, std::string_view description) {
  std::lock_guard lock(mutex_);
  if (processor_) {
    data_.status = SpanStatus{code, code == SpanStatusCode::error ? std::string(description) : std::string()};
  }
}

void Span::end() {
  std::shared_ptr<SpanProcessor> processor;
  SpanData data;
  {
    std::lock_guard lock(mutex_);
    if (!processor_) {
      return;
    }
    // Taking the handle under the lock marks the span as ended, so of several threads calling
    // `end()` just one reaches the processor.
    processor = std::move(processor_);
    processor_.reset();
    data_.endTimeUnixNano = nowUnixNano();
    // Copied, not moved, so that `data()` still answers after the end. The hand-over below runs
    // without the span's lock, as a processor may export right there.
    data = data_;
  }
  try {
    processor->onEnd(std::move(data));
  } catch (...) {
    // A span that cannot be handed on is dropped.
  }
}

SpanData Span::data() const {
  std::lock_guard lock(mutex_);
  return data_;
}

std::shared_ptr<Span> Tracer::startSpan(std::string_view name, SpanAttributes attributes,
                                        std::optional<SpanContext> parent) {
  if (!processor_) {
    return std::make_shared<Span>();
  }
  // A given parent wins even when it is not valid: the span then becomes a root and the active
  // span is not consulted.
  if (!parent) {
    if (const auto active = activeSpan()) {
      parent = active->context();
    }
  }
  SpanData data;
  if (parent && parent->isValid()) {
    data.traceId = parent->traceId;
    data.parentSpanId = parent->spanId;
  } else {
    data.traceId = randomId<16>();
  }
  data.spanId = randomId<8>();
  data.name = std::string(name);
  data.scopeName = name_;
  data.scopeVersion = version_;
  data.attributes = std::move(attributes);
  data.resource = resource_;
  data.startTimeUnixNano = nowUnixNano();
  // The span shares the processor, not the provider, so it can still end after the provider is
  // gone.
  return std::make_shared<Span>(std::move(data), processor_);
}

const std::shared_ptr<Tracer>& noopTracer() {
  static const auto tracer = std::make_shared<Tracer>(std::string(), std::string(), nullptr, nullptr);
  return tracer;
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

std::shared_ptr<Tracer> TracerProvider::getTracer(std::string_view name, std::string_view version) {
  return std::make_shared<Tracer>(std::string(name), std::string(version), processor_, resource_);
}

void TracerProvider::forceFlush() {
  processor_->forceFlush();
}

void TracerProvider::shutdown() {
  // `exchange` returns the earlier value, so one caller alone sees false and goes on, even when
  // several threads arrive together.
  if (!shutDown_.exchange(true)) {
    processor_->shutdown();
  }
}

ActiveSpanScope::ActiveSpanScope(std::shared_ptr<Span> span) {
  const auto& stack = threadSpanStack();
  std::lock_guard lock(stack->mutex);
  id_ = stack->nextId++;
  stack->entries.emplace_back(id_, std::move(span));
  stack_ = stack;
}

ActiveSpanScope::~ActiveSpanScope() {
  detach();
}

void ActiveSpanScope::detach() {
  // Emptying `stack_` makes a second call return early; the locked handle keeps the stack alive
  // until this call is done.
  const auto stack = std::exchange(stack_, {}).lock();
  if (!stack) {
    return;  // detached already, or its thread has ended
  }
  std::shared_ptr<Span> released;
  {
    std::lock_guard lock(stack->mutex);
    auto& entries = stack->entries;
    // Searched from the newest entry, which is the match at once when scopes end in reverse order.
    const auto entry = std::find_if(entries.rbegin(), entries.rend(),
                                    [this](const auto& candidate) { return candidate.first == id_; });
    if (entry != entries.rend()) {
      // Moved out first, so that `erase` destroys an empty handle and no span ends while the stack
      // is locked.
      released = std::move(entry->second);
      // A reverse iterator's base lies one past its element, hence the `next`: with three entries,
      // the newest has base 3, and its `next` has base 2, its real index.
      entries.erase(std::next(entry).base());
    }
  }
  // The last handle may end the span: that happens outside the lock.
  released.reset();
}

std::shared_ptr<Span> activeSpan() {
  const auto& stack = threadSpanStack();
  std::lock_guard lock(stack->mutex);
  return stack->entries.empty() ? nullptr : stack->entries.back().second;
}

SimpleSpanProcessor::SimpleSpanProcessor(std::unique_ptr<SpanExporter> exporter)
    : exporter_(std::move(exporter)) {}

// Exports on the thread that ends the span, one span at a time. The mutex is held throughout, so a
// shutdown waits for a running export, and spans ending later are dropped.
void SimpleSpanProcessor::onEnd(SpanData span) {
  std::lock_guard lock(mutex_);
  if (!shutDown_) {
    exporter_->exportSpans({std::move(span)});
  }
}

void SimpleSpanProcessor::shutdown() {
  std::lock_guard lock(mutex_);
  if (!shutDown_) {
    // Set before the call, so an exporter whose shutdown throws is not shut down twice.
    shutDown_ = true;
    exporter_->shutdown();
  }
}

}  // namespace oxmira::tracing
