#pragma once
// Exporter that posts spans to an OTLP/HTTP collector: one POST per batch, the body the
// protobuf-encoded export request, content type application/x-protobuf. The exporter headers
// may carry credentials: they are sent, never logged.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tracing/span_data.h"

namespace oxmira::tracing {

struct OtlpHttpExporterOptions {
  // The collector URL, e.g. http://localhost:4318/v1/traces (http and https only).
  std::string url;
  std::chrono::milliseconds timeout{10000};
  std::vector<std::pair<std::string, std::string>> headers;

  // Options for the URL with the time-out and headers of the standard environment variables:
  // OTEL_EXPORTER_OTLP_TRACES_TIMEOUT, else OTEL_EXPORTER_OTLP_TIMEOUT, else 10 s (a number of
  // milliseconds, or a number with the unit ms, s, m or h); OTEL_EXPORTER_OTLP_TRACES_HEADERS,
  // else OTEL_EXPORTER_OTLP_HEADERS ("key=value,key2=value2", percent-encoded).
  static OtlpHttpExporterOptions fromEnvironment(std::string url);
};

class OtlpHttpExporter : public SpanExporter {
 public:
  explicit OtlpHttpExporter(OtlpHttpExporterOptions options);
  ExportResult exportSpans(const std::vector<SpanData>& spans) override;
  void shutdown() override { shutDown_ = true; }

  const OtlpHttpExporterOptions& options() const { return options_; }

 private:
  OtlpHttpExporterOptions options_;
  bool shutDown_ = false;
};

namespace detail {

// Parses a time-out text; nothing for text that is not a non-negative number with a known unit.
std::optional<std::chrono::milliseconds> parseExporterTimeout(std::string_view text);
// Parses "key=value,..." with percent-decoding; malformed entries are skipped.
std::vector<std::pair<std::string, std::string>> parseExporterHeaders(std::string_view text);
// The URL without user information ("user:password@"), for messages.
std::string redactUrl(const std::string& url);

}  // namespace detail
}  // namespace oxmira::tracing
