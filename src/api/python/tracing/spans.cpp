/*
 * Implements the telemetry and no-op spans and tracers behind the Python classes. Starting a span
 * checks the switch in TracingSettings, converts the Python attributes, gets a tracer from the
 * current provider and wraps the new span, which makes it the active span of the thread. Ending
 * the wrapper ends the span and takes that activation back.
 */
#include "api/python/tracing/spans.h"

#include <optional>

#include <pybind11/pybind11.h>

#include "api/python/tracing/attribute_conversion.h"
#include "api/python/tracing/tracing_settings.h"
#include "tracing/tracer_provider.h"

namespace oxmira::tracing::python {

namespace py = pybind11;

TelemetrySpan::TelemetrySpan(std::shared_ptr<tracing::Span> span)
    : span_(std::move(span)), activation_(std::make_unique<ActiveSpanScope>(span_)) {}

TelemetrySpan::~TelemetrySpan() {
  activation_.reset();
}

void TelemetrySpan::setAttribute(const std::string& name, const py::object& value) {
  if (auto attribute = pyObjectToAttribute(value)) {
    span_->setAttribute(name, std::move(*attribute));
  }
}

void TelemetrySpan::addEvent(const std::string& name, const py::dict& attributes) {
  span_->addEvent(name, pyDictToAttributeMap(attributes));
}

void TelemetrySpan::addEvent(const std::string& name) {
  span_->addEvent(name);
}

void TelemetrySpan::registerError(const std::string& message) {
  span_->setStatus(SpanStatusCode::error, message);
}

// Python runs __exit__ while the exception is being handled, so format_exc() finds it without the
// value and traceback arguments.
void TelemetrySpan::exit(const py::object& type, const py::object& /*value*/, const py::object& /*traceback*/) {
  if (!type.is_none()) {
    const auto text = py::module_::import("traceback").attr("format_exc")();
    span_->setStatus(SpanStatusCode::error, text.cast<std::string>());
  }
  end();
}

// span_ is kept, so an ended span can still be given as a parent.
void TelemetrySpan::end() {
  span_->end();
  activation_.reset();
}

std::shared_ptr<Span> NoopTracer::start(const std::string&, const py::dict*, const Span*) {
  return makeNoopSpan();
}

std::shared_ptr<Span> NoopTracer::currentSpan() {
  return makeNoopSpan();
}

std::shared_ptr<Span> TelemetryTracer::start(const std::string& name, const py::dict* attributes,
                                             const Span* parent) {
  auto& settings = TracingSettings::getInstance();
  if (!settings.isEnabled()) {
    return makeNoopSpan();
  }
  SpanAttributes converted = attributes ? pyDictToAttributeMap(*attributes) : SpanAttributes();
  // A no-op parent holds no span: the thread's active span is the parent then.
  std::optional<SpanContext> parentContext;
  if (parent && parent->span()) {
    parentContext = parent->span()->context();
  }
  // this->name() is the tracer's name, while name is the span's. The tracer is fetched on each
  // start, which is how a later configure() takes effect.
  auto span = settings.tracer(this->name(), version())->startSpan(name, std::move(converted), parentContext);
  return TelemetrySpan::makeShared(std::move(span));
}

std::shared_ptr<Span> TelemetryTracer::currentSpan() {
  if (!TracingSettings::getInstance().isEnabled()) {
    return makeNoopSpan();
  }
  auto span = activeSpan();
  if (!span) {
    // The invalid span: it records nothing, and spans started under it are roots.
    span = std::make_shared<tracing::Span>();
  }
  // The wrapper activates the span once more and shares it: end() on the wrapper ends the active
  // span itself.
  return TelemetrySpan::makeShared(std::move(span));
}

const std::shared_ptr<NoopSpan>& makeNoopSpan() {
  static const auto span = NoopSpan::makeShared();
  return span;
}

const std::shared_ptr<NoopTracer>& makeNoopTracer() {
  static const auto tracer = NoopTracer::makeShared(std::string());
  return tracer;
}

// The choice is made once, here: a no-op tracer fetched while tracing is off stays a no-op after
// enable().
std::shared_ptr<Tracer> tracer(const std::string& name, const std::string& version) {
  if (TracingSettings::getInstance().isEnabled()) {
    return TelemetryTracer::makeShared(name, version);
  }
  return makeNoopTracer();
}

}  // namespace oxmira::tracing::python
