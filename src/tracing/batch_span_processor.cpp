/*
 * Ended spans pass from the threads that end them through a bounded queue to one worker thread,
 * which makes the exportSpans calls. One mutex guards the queue, counters and flags; wake_ rouses
 * the worker, and exported_ tells flushing callers that a round is finished. Flushing compares
 * running totals: received_ grows with each queued span and done_ with each batch handled, so a
 * flush waits until done_ reaches the received_ it saw.
 */
#include "tracing/batch_span_processor.h"

#include <algorithm>
#include <vector>

#include "logging/log_record.h"
#include "logging/logger.h"

namespace oxmira::tracing {

namespace {

// A batch of no spans would never empty the queue, and no delay would keep the thread spinning.
BatchSpanProcessorOptions workableBatchOptions(BatchSpanProcessorOptions options) {
  options.maxExportBatchSize = std::max<std::size_t>(options.maxExportBatchSize, 1);
  options.scheduleDelay = std::max(options.scheduleDelay, std::chrono::milliseconds(1));
  return options;
}

}  // namespace

BatchSpanProcessor::BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter,
                                       BatchSpanProcessorOptions options)
    : exporter_(std::move(exporter)), options_(workableBatchOptions(options)) {
  thread_ = std::thread([this] { run(); });
}

BatchSpanProcessor::~BatchSpanProcessor() {
  try {
    shutdown();
  } catch (...) {
  }
}

void BatchSpanProcessor::onEnd(SpanData span) {
  std::lock_guard lock(mutex_);
  // Spans refused once shutdown has begun count as dropped too. They never enter received_, so no
  // flush waits for them.
  if (stopping_ || queue_.size() >= options_.maxQueueSize) {
    ++dropped_;
    return;
  }
  queue_.push_back(std::move(span));
  ++received_;
  if (queue_.size() >= options_.maxExportBatchSize) {
    wake_.notify_one();
  }
}

void BatchSpanProcessor::forceFlush() {
  std::unique_lock lock(mutex_);
  if (shutDown_) {
    return;
  }
  const std::uint64_t target = received_;
  flushTarget_ = std::max(flushTarget_, target);
  wake_.notify_one();
  exported_.wait(lock, [&] { return done_ >= target || !thread_.joinable(); });
}

void BatchSpanProcessor::shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (shutDown_) {
      return;
    }
    shutDown_ = true;
    stopping_ = true;
  }
  // The lock is released by now, because the worker needs it to drain the queue before it can be
  // joined.
  wake_.notify_one();
  if (thread_.joinable()) {
    thread_.join();
  }
  // Comes after the join, so that the exporter is not shut down while the worker is still
  // exporting.
  exporter_->shutdown();
}

std::uint64_t BatchSpanProcessor::droppedSpans() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void BatchSpanProcessor::run() {
  logging::setThreadName("span_export");
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait_for(lock, options_.scheduleDelay, [&] {
      return stopping_ || queue_.size() >= options_.maxExportBatchSize || flushTarget_ > done_;
    });
    // A timed-out wait exports whatever is queued, as do flushes and the final round.
    while (!queue_.empty()) {
      exportBatch(lock);
    }
    exported_.notify_all();
    if (stopping_) {
      return;
    }
  }
}

void BatchSpanProcessor::exportBatch(std::unique_lock<std::mutex>& lock) {
  std::vector<SpanData> batch;
  const std::size_t count = std::min(queue_.size(), options_.maxExportBatchSize);
  batch.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    batch.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  // Exporting can be slow, so onEnd must be able to queue spans meanwhile; the loop in run() picks
  // those up as well.
  lock.unlock();
  try {
    if (exporter_->exportSpans(batch) != ExportResult::success) {
      logging::detail::LogRecord(logging::Severity::debug) << "Failed to export " << count << " spans.";
    }
  } catch (const std::exception& e) {
    logging::detail::LogRecord(logging::Severity::debug) << "Span export failed: " << e.what();
  }
  lock.lock();
  // Failed batches count as well, or forceFlush would wait forever for spans that have already
  // left the queue.
  done_ += count;
}

}  // namespace oxmira::tracing
