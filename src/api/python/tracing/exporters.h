#pragma once
// Span exporters and processors as Python sees them: recipes. Each conversion builds a new exporter
// or processor of the tracing layer, so one Python object can serve several providers at once (the
// system's own and the one of `_tracing`), each with its own export thread.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "tracing/span_data.h"
#include "utils/shared_only.h"

namespace oxmira::tracing {
class SharedOstream;
}

namespace oxmira::tracing::python {

class SpanExporter : public std::enable_shared_from_this<SpanExporter> {
 public:
  virtual ~SpanExporter() = default;
  std::unique_ptr<tracing::SpanExporter> toOpenTelemetryExporter() { return doToOpenTelemetryExporter(); }

 private:
  virtual std::unique_ptr<tracing::SpanExporter> doToOpenTelemetryExporter() = 0;
};

// Every exporter made from one object writes into the object's one text stream, which lives as
// long as any of them (a provider may outlive the Python object).
class OstreamExporter : public SpanExporter, public SharedOnly<OstreamExporter> {
 public:
  // The text written so far; the stream is left as it is.
  std::string readTraces() const;
  // Empties the stream and clears its error state.
  void clearTraces();

 protected:
  OstreamExporter();
  friend class SharedOnly<OstreamExporter>;

 private:
  std::unique_ptr<tracing::SpanExporter> doToOpenTelemetryExporter() override;

  std::shared_ptr<SharedOstream> stream_;
};

// Posts protobuf-encoded spans to the URL, with the time-out and headers of the standard
// environment variables.
class OtlpHttpExporter : public SpanExporter, public SharedOnly<OtlpHttpExporter> {
 public:
  const std::string& url() const { return url_; }

 protected:
  explicit OtlpHttpExporter(std::string url) : url_(std::move(url)) {}
  friend class SharedOnly<OtlpHttpExporter>;

 private:
  std::unique_ptr<tracing::SpanExporter> doToOpenTelemetryExporter() override;

  std::string url_;
};

class SpanProcessor : public std::enable_shared_from_this<SpanProcessor> {
 public:
  // Refuses an empty exporter.
  explicit SpanProcessor(std::shared_ptr<SpanExporter> exporter);
  virtual ~SpanProcessor() = default;

  std::shared_ptr<SpanExporter> exporter() const { return exporter_; }
  std::unique_ptr<tracing::SpanProcessor> toOpenTelemetryProcessor() { return doToOpenTelemetryProcessor(); }

 protected:
  std::shared_ptr<SpanExporter> exporter_;

 private:
  virtual std::unique_ptr<tracing::SpanProcessor> doToOpenTelemetryProcessor() = 0;
};

class BatchSpanProcessor : public SpanProcessor, public SharedOnly<BatchSpanProcessor> {
 protected:
  BatchSpanProcessor(const std::shared_ptr<SpanExporter>& exporter, unsigned long maxQueueSize,
                     std::chrono::milliseconds scheduleDelay, unsigned long maxExportBatchSize);
  friend class SharedOnly<BatchSpanProcessor>;

 private:
  // A new batch processor with a new exporter of its own, on its own thread.
  std::unique_ptr<tracing::SpanProcessor> doToOpenTelemetryProcessor() override;

  std::size_t maxQueueSize_;
  std::chrono::milliseconds scheduleDelay_;
  std::size_t maxExportBatchSize_;
};

}  // namespace oxmira::tracing::python
