#include "tracing/ostream_exporter.h"

#include <fmt/format.h>

namespace oxmira::tracing {

std::string toHex(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const auto byte : bytes) {
    fmt::format_to(std::back_inserter(text), "{:02x}", byte);
  }
  return text;
}

namespace {

template <typename T>
std::string scalarText(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return value;
  } else {
    return fmt::format("{}", value);
  }
}

}  // namespace

std::string toString(const AttributeValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::vector<bool>>) {
          std::vector<std::string> parts;
          for (bool b : v) {
            parts.push_back(scalarText(b));
          }
          return fmt::format("[{}]", fmt::join(parts, ", "));
        } else if constexpr (requires { v.begin(); } && !std::is_same_v<T, std::string>) {
          std::vector<std::string> parts;
          for (const auto& element : v) {
            parts.push_back(scalarText(element));
          }
          return fmt::format("[{}]", fmt::join(parts, ", "));
        } else {
          return scalarText(v);
        }
      },
      value.value());
}

ExportResult OstreamSpanExporter::exportSpans(const std::vector<SpanData>& spans) {
  std::lock_guard lock(mutex_);
  for (const auto& span : spans) {
    out_ << "{\n"
         << "  name          : " << span.name << "\n"
         << "  trace_id      : " << toHex(span.traceId) << "\n"
         << "  span_id       : " << toHex(span.spanId) << "\n"
         << "  parent_span_id: " << toHex(span.parentSpanId) << "\n"
         << "  scope         : " << span.scopeName << "\n"
         << "  start         : " << span.startTimeUnixNano << "\n"
         << "  duration      : " << (span.endTimeUnixNano - span.startTimeUnixNano) << "\n"
         << "  attributes    : \n";
    for (const auto& [key, value] : span.attributes) {
      out_ << "\t" << key << ": " << toString(value) << "\n";
    }
    out_ << "}\n";
  }
  out_.flush();
  return ExportResult::success;
}

}  // namespace oxmira::tracing
