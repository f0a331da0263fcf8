#pragma once
// Span processor that queues ended spans and exports them in batches on its own thread: when a
// batch is full, when the schedule delay has passed, on forceFlush and on shutdown. Spans that
// arrive while the queue is full are dropped.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "tracing/span_data.h"

namespace oxmira::tracing {

// A batch size of 0 counts as 1 and a delay of 0 as 1 ms.
struct BatchSpanProcessorOptions {
  std::size_t maxQueueSize = 2048;
  std::chrono::milliseconds scheduleDelay{5000};
  std::size_t maxExportBatchSize = 512;
};

class BatchSpanProcessor : public SpanProcessor {
 public:
  BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, BatchSpanProcessorOptions options = {});
  ~BatchSpanProcessor() override;

  void onEnd(SpanData span) override;
  // Returns when every span queued before the call has been exported.
  void forceFlush() override;
  // Exports what is queued, stops the thread and shuts the exporter down.
  void shutdown() override;

  const BatchSpanProcessorOptions& options() const { return options_; }
  // Spans dropped because the queue was full.
  std::uint64_t droppedSpans() const;

 private:
  void run();
  void exportBatch(std::unique_lock<std::mutex>& lock);

  std::unique_ptr<SpanExporter> exporter_;
  BatchSpanProcessorOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable exported_;
  std::deque<SpanData> queue_;
  // Spans handed to onEnd so far, and spans exported (or given up) so far.
  std::uint64_t received_ = 0;
  std::uint64_t done_ = 0;
  std::uint64_t flushTarget_ = 0;
  std::uint64_t dropped_ = 0;
  bool stopping_ = false;
  bool shutDown_ = false;
  std::thread thread_;
};

}  // namespace oxmira::tracing
