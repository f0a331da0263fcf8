#pragma once
// Span exporter that keeps the exported spans in memory for inspection.

#include <memory>
#include <mutex>
#include <vector>

#include "tracing/span_data.h"

namespace oxmira::tracing::testing {

class MemorySpans {
 public:
  void add(const std::vector<SpanData>& spans) {
    std::lock_guard lock(mutex_);
    spans_.insert(spans_.end(), spans.begin(), spans.end());
    batches_.push_back(spans.size());
  }
  std::vector<SpanData> spans() const {
    std::lock_guard lock(mutex_);
    return spans_;
  }
  std::vector<std::size_t> batches() const {
    std::lock_guard lock(mutex_);
    return batches_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<SpanData> spans_;
  std::vector<std::size_t> batches_;
};

class MemoryExporter : public SpanExporter {
 public:
  explicit MemoryExporter(std::shared_ptr<MemorySpans> spans) : spans_(std::move(spans)) {}
  ExportResult exportSpans(const std::vector<SpanData>& spans) override {
    spans_->add(spans);
    return ExportResult::success;
  }

 private:
  std::shared_ptr<MemorySpans> spans_;
};

}  // namespace oxmira::tracing::testing
