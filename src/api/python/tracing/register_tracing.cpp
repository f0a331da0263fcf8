/*
 * Builds the Python side of tracing with pybind11: one submodule that holds exporters, span
 * processors, free functions, spans and tracers. From Python, an exporter goes into a batch
 * processor, the processor goes into configure, and from then on tracers hand out spans through
 * start_span. The free functions forward to the single TracingSettings instance, so they act on
 * the whole process. The classes share a std::shared_ptr holder, so C++ code can keep an object
 * alive after Python has dropped it.
 */
#include <chrono>
#include <cstdint>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "api/python/tracing/exporters.h"
#include "api/python/tracing/py_tracing.h"
#include "api/python/tracing/spans.h"
#include "api/python/tracing/tracing_settings.h"

namespace oxmira::tracing::python {

namespace py = pybind11;

namespace {

// pybind11 needs a base registered before the class that names it, so SpanExporter comes first. It
// gets no constructor and serves as the parameter type that accepts either exporter.
void makePyExporters(py::module_& module) {
  py::class_<SpanExporter, std::shared_ptr<SpanExporter>>(module, "SpanExporter", "Span exporter interface.");
  py::class_<OtlpHttpExporter, SpanExporter, std::shared_ptr<OtlpHttpExporter>>(module, "OtlpHttpExporter",
                                                                                "OTLP HTTP span exporter.")
      .def(py::init([](std::string url) { return OtlpHttpExporter::makeShared(std::move(url)); }), py::arg("url"),
           "Export spans over OTLP HTTP to url.");
  py::class_<OstreamExporter, SpanExporter, std::shared_ptr<OstreamExporter>>(module, "OstreamExporter",
                                                                              "Stream span exporter.")
      .def(py::init([] { return OstreamExporter::makeShared(); }), "Export spans as text into a stream.")
      .def("read_traces", &OstreamExporter::readTraces, "Read trace data.")
      .def("clear_traces", &OstreamExporter::clearTraces, "Clear trace data.");
}

void makePyProcessors(py::module_& module) {
  py::class_<SpanProcessor, std::shared_ptr<SpanProcessor>>(module, "SpanProcessor", "Span processor interface.");
  // None is refused for the exporter before the lambda runs. The three numbers are unsigned 16-bit
  // values: pybind11 raises a TypeError for -1 or 65536 instead of wrapping them.
  py::class_<BatchSpanProcessor, SpanProcessor, std::shared_ptr<BatchSpanProcessor>>(module, "BatchSpanProcessor",
                                                                                     "Batch span processor.")
      .def(py::init([](const std::shared_ptr<SpanExporter>& exporter, std::uint16_t numSpans,
                       std::uint16_t exportDelayMillis, std::uint16_t maxBatchSize) {
             // The delay arrives as a plain count of milliseconds: 5000 is five seconds, and
             // 65535, the largest value that fits, is a little over 65 seconds.
             return BatchSpanProcessor::makeShared(exporter, numSpans, std::chrono::milliseconds(exportDelayMillis),
                                                   maxBatchSize);
           }),
           py::arg("exporter").none(false), py::arg("num_spans"), py::arg("export_delay_millis"),
           py::arg("max_batch_size"), "Batch span processor over exporter.");
}

void enableTracing() {
  TracingSettings::getInstance().enable();
}
void disableTracing() {
  TracingSettings::getInstance().disable();
}
void forceFlush() {
  TracingSettings::getInstance().forceFlush();
}
void shutdown() {
  TracingSettings::getInstance().shutdown();
}
// Entered with the interpreter lock held. configure() reads the dict under it and releases it by
// itself for the part that may wait.
void configureTracing(const py::dict& resource, const std::shared_ptr<SpanProcessor>& processor, bool debug,
                      bool mergeAttributes) {
  TracingSettings::getInstance().configure(resource, processor, debug, mergeAttributes);
}

void makePyFunctions(py::module_& module) {
  module.def("enable_tracing", &enableTracing);
  module.def("disable_tracing", &disableTracing);
  module.def("force_flush", &forceFlush);
  module.def("shutdown", &shutdown);
  // None is refused for the processor. merge_attributes has an effect only together with debug,
  // since configure() reads it in its debug branch alone.
  module.def("configure", &configureTracing, py::arg("resource"), py::arg("exporter").none(false),
             py::arg("debug") = false, py::arg("merge_attributes") = false);
  // tracer() returns a pointer to Tracer, which is not registered. pybind11 looks up the dynamic
  // type instead and gives Python a NoopTracer or a TelemetryTracer, so both classes must be
  // registered by the time of the call.
  module.def("get_tracer", &tracer, py::arg("name"), py::arg("version") = std::string());
}

void makePySpanBase(py::module_& module) {
  py::class_<Span, std::shared_ptr<Span>>(module, "Span", "Span interface.");
}

// Binds the virtual methods of Span for one concrete class T, so each call reaches the override of
// T. A telemetry span is active from its start, not from __enter__: used without a with block, it
// stays active until end() or its destruction.
template <typename T>
void makePySpan(py::module_& module, const char* name) {
  py::class_<T, Span, std::shared_ptr<T>>(module, name, "Telemetry span.")
      .def("end", &Span::end, "End the span.")
      .def("set_attribute", &Span::setAttribute, py::arg("name"), py::arg("value"), "Set span attribute.")
      .def("add_event", py::overload_cast<const std::string&>(&Span::addEvent), "Add event to the span.")
      .def("add_event", py::overload_cast<const std::string&, const py::dict&>(&Span::addEvent),
           "Add event to the span.")
      .def("register_error", &Span::registerError, py::arg("message"), "Register error to span.")
      .def("__enter__", &Span::enter, "Enter a with block over the span; returns the span.")
      // Returns None: an exception raised in the `with` block is never suppressed.
      .def("__exit__", [](Span& span, const py::object& type, const py::object& value,
                          const py::object& traceback) { span.exit(type, value, traceback); },
           "End the span; an exception of the block marks it as an error.");
}

// Each alias picks one startSpan overload. pybind11 tries them in the order of registration, and a
// dict cannot pass for a span: start_span("a", span) skips the dict form and lands on the parent
// form.
template <typename T>
void makePyTracer(py::module_& module, const char* name) {
  using StartSpan = std::shared_ptr<Span> (Tracer::*)(const std::string&);
  using StartSpanWithAttributes = std::shared_ptr<Span> (Tracer::*)(const std::string&, const py::dict&);
  using StartSpanWithParent = std::shared_ptr<Span> (Tracer::*)(const std::string&, Span&);
  using StartSpanWithBoth = std::shared_ptr<Span> (Tracer::*)(const std::string&, const py::dict&, Span&);
  // No base is named because Tracer is not registered; pybind11 binds the Tracer methods to T. The
  // constructors of T are protected, so instances come from makeShared.
  py::class_<T, std::shared_ptr<T>>(module, name, "Telemetry tracer.")
      .def(py::init([](const std::string& tracerName) { return T::makeShared(tracerName); }), py::arg("name"),
           "Telemetry tracer of the given name.")
      .def(py::init([](const std::string& tracerName, const std::string& version) {
             return T::makeShared(tracerName, version);
           }),
           py::arg("name"), py::arg("version"), "Telemetry tracer of the given name and version.")
      .def("start_span", static_cast<StartSpan>(&Tracer::startSpan), "Start span.")
      .def("start_span", static_cast<StartSpanWithAttributes>(&Tracer::startSpan), "Start span.")
      .def("start_span", static_cast<StartSpanWithParent>(&Tracer::startSpan), "Start span.")
      .def("start_span", static_cast<StartSpanWithBoth>(&Tracer::startSpan), "Start span.")
      .def("get_current_span", &Tracer::currentSpan, "Get current active span.");
}

}  // namespace

// makePySpanBase must run before both makePySpan calls, or the import fails on an unknown base
// type.
void registerTracing(py::module_& module) {
  auto submodule = module.def_submodule("_tracing", "Tracing control: exporters, span processors and tracers.");
  makePyExporters(submodule);
  makePyProcessors(submodule);
  makePyFunctions(submodule);
  makePySpanBase(submodule);
  makePySpan<NoopSpan>(submodule, "NoopSpan");
  makePyTracer<NoopTracer>(submodule, "NoopTracer");
  makePySpan<TelemetrySpan>(submodule, "TelemetrySpan");
  makePyTracer<TelemetryTracer>(submodule, "TelemetryTracer");
}

}  // namespace oxmira::tracing::python
