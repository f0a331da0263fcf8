/*
 * Turns finished spans into indented text blocks and writes them to a stream that several
 * exporters and readers may share. A batch goes from exportSpans through SharedOstream::write,
 * which holds the stream's lock while writeSpan prints each span with the help of toHex and
 * toString. Reading or emptying the text takes the same lock, so a reader sees whole batches.
 */
#include "tracing/ostream_exporter.h"

#include <fmt/format.h>

namespace oxmira::tracing {

std::string toHex(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const auto byte : bytes) {
    // The fixed width of two keeps leading zeros: byte 10 becomes "0a", so a 16-byte trace id
    // always gives 32 characters.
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
        // vector<bool> packs its elements and holds no real bool objects, so each one is read into
        // a plain bool to be sure that scalarText picks its true/false branch.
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

std::string SharedOstream::text() const {
  std::lock_guard lock(mutex_);
  return own_.str();
}

void SharedOstream::clear() {
  std::lock_guard lock(mutex_);
  own_.str(std::string());
  // This resets only the error flags of the stream in use; text already written to an outside
  // stream stays there.
  out_->clear();
}

namespace {

const char* statusText(SpanStatusCode code) {
  switch (code) {
    case SpanStatusCode::ok:
      return "Ok";
    case SpanStatusCode::error:
      return "Error";
    default:
      return "Unset";
  }
}

template <typename Attributes>
void writeAttributes(std::ostream& out, const Attributes& attributes, const char* indent) {
  for (const auto& [key, value] : attributes) {
    out << indent << key << ": " << toString(value) << "\n";
  }
}

void writeSpan(std::ostream& out, const SpanData& span) {
  // The times are unsigned, so the duration relies on the end not being before the start: 1500 -
  // 1000 prints 500. A root span shows its parent id as 16 zeros.
  out << "{\n"
      << "  name          : " << span.name << "\n"
      << "  trace_id      : " << toHex(span.traceId) << "\n"
      << "  span_id       : " << toHex(span.spanId) << "\n"
      << "  parent_span_id: " << toHex(span.parentSpanId) << "\n"
      << "  scope         : " << span.scopeName << "\n"
      << "  scope_version : " << span.scopeVersion << "\n"
      << "  start         : " << span.startTimeUnixNano << "\n"
      << "  duration      : " << (span.endTimeUnixNano - span.startTimeUnixNano) << "\n"
      << "  status        : " << statusText(span.status.code) << "\n";
  if (span.status.code == SpanStatusCode::error) {
    out << "  description   : " << span.status.description << "\n";
  }
  out << "  attributes    : \n";
  writeAttributes(out, span.attributes, "\t");
  out << "  events        : \n";
  for (const auto& event : span.events) {
    out << "\t{\n"
        << "\t  name          : " << event.name << "\n"
        << "\t  timestamp     : " << event.timeUnixNano << "\n"
        << "\t  attributes    : \n";
    writeAttributes(out, event.attributes, "\t\t");
    out << "\t}\n";
  }
  out << "  resources     : \n";
  // Without a resource the heading is still printed, with no lines under it.
  if (span.resource) {
    writeAttributes(out, *span.resource, "\t");
  }
  out << "}\n";
}

}  // namespace

ExportResult OstreamSpanExporter::exportSpans(const std::vector<SpanData>& spans) {
  // The whole batch is written in one call, hence under one lock, so blocks of exporters sharing
  // this stream cannot interleave.
  out_->write([&](std::ostream& out) {
    for (const auto& span : spans) {
      writeSpan(out, span);
    }
    out.flush();
  });
  return ExportResult::success;
}

}  // namespace oxmira::tracing
