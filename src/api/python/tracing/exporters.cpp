#include "api/python/tracing/exporters.h"

#include <stdexcept>

#include "tracing/batch_span_processor.h"
#include "tracing/ostream_exporter.h"
#include "tracing/otlp_http_exporter.h"

namespace oxmira::tracing::python {

OstreamExporter::OstreamExporter() : stream_(std::make_shared<SharedOstream>()) {}

std::string OstreamExporter::readTraces() const {
  return stream_->text();
}

void OstreamExporter::clearTraces() {
  stream_->clear();
}

std::unique_ptr<tracing::SpanExporter> OstreamExporter::doToOpenTelemetryExporter() {
  return std::make_unique<OstreamSpanExporter>(stream_);
}

std::unique_ptr<tracing::SpanExporter> OtlpHttpExporter::doToOpenTelemetryExporter() {
  return std::make_unique<tracing::OtlpHttpExporter>(OtlpHttpExporterOptions::fromEnvironment(url_));
}

SpanProcessor::SpanProcessor(std::shared_ptr<SpanExporter> exporter) : exporter_(std::move(exporter)) {
  if (!exporter_) {
    throw std::invalid_argument("A span processor needs an exporter.");
  }
}

BatchSpanProcessor::BatchSpanProcessor(const std::shared_ptr<SpanExporter>& exporter, unsigned long maxQueueSize,
                                       std::chrono::milliseconds scheduleDelay, unsigned long maxExportBatchSize)
    : SpanProcessor(exporter),
      maxQueueSize_(maxQueueSize),
      scheduleDelay_(scheduleDelay),
      maxExportBatchSize_(maxExportBatchSize) {}

std::unique_ptr<tracing::SpanProcessor> BatchSpanProcessor::doToOpenTelemetryProcessor() {
  return std::make_unique<tracing::BatchSpanProcessor>(
      exporter_->toOpenTelemetryExporter(),
      BatchSpanProcessorOptions{
          .maxQueueSize = maxQueueSize_, .scheduleDelay = scheduleDelay_, .maxExportBatchSize = maxExportBatchSize_});
}

}  // namespace oxmira::tracing::python
