#pragma once
// Exporter that writes each span as a readable block of text to a stream (for debugging).

#include <mutex>
#include <ostream>

#include "tracing/span_data.h"

namespace oxmira::tracing {

class OstreamSpanExporter : public SpanExporter {
 public:
  // The stream is not owned and must outlive the exporter.
  explicit OstreamSpanExporter(std::ostream& out) : out_(out) {}
  ExportResult exportSpans(const std::vector<SpanData>& spans) override;

 private:
  std::mutex mutex_;
  std::ostream& out_;
};

// Lower-case hexadecimal text of an identifier.
std::string toHex(std::span<const std::uint8_t> bytes);

// The text form of an attribute value ("true", "42", "text", "[1, 2]").
std::string toString(const AttributeValue& value);

}  // namespace oxmira::tracing
