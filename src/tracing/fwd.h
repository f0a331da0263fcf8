#pragma once
// Forward declarations of the tracing layer.

namespace oxmira::tracing {

class AttributeValue;
struct SpanData;
class SpanProcessor;
class SpanExporter;
class TracerProvider;
class Tracer;
class Span;
class TraceProvider;
class ScopedSpan;

}  // namespace oxmira::tracing
