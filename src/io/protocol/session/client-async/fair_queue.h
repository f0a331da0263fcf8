#pragma once
// The queue of streamed values of one subscription group, served fairly by path.
//
// The streaming server of every subscription of a group pushes each received value into the group's
// `FairQueue`. It keeps a copy of the value in a queue of its own per node path, bounds each path's queue by
// a byte cap (the oldest values go first), and hands values out to polls one event at a time: `populate`
// waits up to a time-out, `tryPopulate` takes what is there. Every event comes from one path, and successive
// events serve the paths that hold values in a fixed cyclic order, so a path that streams fast cannot starve
// a slow one; within a path values leave in arrival order.
//
//   FairQueue queue(timer, std::make_unique<CapnpApiDeserializer>(VX_API_LEVEL6), 320000000,
//                   ReportStreamingError::report);
//   queue.push(value);                                         // from a streaming server
//   auto event = co_await queue.populate(allocator, 100ms);    // from a poll
//
// `push` never throws for a value's path: a value for "" or "/" or for an inner node of longer paths gets a
// queue of its own. A value that cannot be turned into an event is dropped from the head of its path, and
// the poll that met it fails once with the reason, so later polls of that path go on.
//
// Everything runs on the event-loop thread; nothing is locked. Pending polls and streaming servers refer to
// the queue: its owner keeps it alive while they may (`close` ends its use first).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <kj/async.h>
#include <kj/timer.h>

#include "api/common/event_allocator.h"
#include "errors/exception_or.h"
#include "io/protocol/capnp/common/value.capnp.h"
#include "io/protocol/session/client-async/sink.h"
#include "io/protocol/session/client/session_config.h"
#include "utils/kj/destructor_catcher.h"
#include "utils/kj/hopefully.h"
#include "utils/kj/producer_consumer_map.h"
#include "utils/path/path_index.h"

namespace oxmira {

class CapnpApiDeserializer;

using StreamedValueSink = Sink<oxmira_capnp::AnnotatedValue::Reader>;
using StreamedValueSinkManager = SinkManager<oxmira_capnp::AnnotatedValue::Reader>;

namespace detail {

// One queued value: a self-contained copy of the streamed value (one flat buffer, the value as the root of a
// message of its own) and the number of bytes appended to its path queue before it.
class OwnedStreamValueWithCumulativeSize {
 public:
  // `size` is the value's `totalSize()`, which the caller has counted already: the copy does not count again.
  OwnedStreamValueWithCumulativeSize(oxmira_capnp::AnnotatedValue::Reader value, capnp::MessageSize size,
                                     std::uint64_t cumulativeSize);

  oxmira_capnp::AnnotatedValue::Reader reader() const { return reader_; }
  std::uint64_t cumulativeSize() const noexcept { return cumulativeSize_; }
  // The metadata timestamp; 0 without metadata.
  std::uint64_t timestamp() const;

 private:
  std::uint64_t cumulativeSize_;
  // The value copied into one flat buffer of its own, and the reader over that buffer. A value that carries
  // capabilities (none is expected of a server) is cloned the general way and held in `withCapabilities_`.
  kj::Array<capnp::word> words_;
  utils::DestructorCatcher<kj::Own<oxmira_capnp::AnnotatedValue::Reader>> withCapabilities_;
  oxmira_capnp::AnnotatedValue::Reader reader_;
};

// Makes queued values readable by the event assembly.
inline oxmira_capnp::AnnotatedValue::Reader annotatedValueReader(const OwnedStreamValueWithCumulativeSize& v) {
  return v.reader();
}

// The encoded size of a value in bytes: its words (data and everything it points to) times 8.
std::uint64_t encodedSize(oxmira_capnp::AnnotatedValue::Reader value);
std::uint64_t encodedSize(capnp::MessageSize size);

}  // namespace detail

class FairQueue final : public StreamedValueSink {
 public:
  using Values = std::deque<detail::OwnedStreamValueWithCumulativeSize>;

  // The values of one path, oldest first, never more than the byte cap in encoded bytes.
  class PathQueue final : public StreamedValueSink {
   public:
    PathQueue(std::string path, std::uint64_t byteCap);

    // Copies the value unless it is older than the cut-off time; then drops the oldest values until the
    // queue is within its byte cap (a value larger than the cap leaves the queue empty).
    void push(oxmira_capnp::AnnotatedValue::Reader value) override;
    // True when the value's timestamp is at least the cut-off time.
    bool acceptable(const oxmira_capnp::AnnotatedValue::Reader& value) const;
    void capQueueSize();
    // Removes the first `count` values (at most all).
    void consume(std::size_t count);
    // Drops the leading values older than `timestamp` and makes it the cut-off time.
    void filterDataOlderThan(std::uint64_t timestamp);
    static void filterOldDataFromBuffer(Values& values, std::uint64_t timestamp);

    Values::iterator begin() { return values_.begin(); }
    Values::iterator end() { return values_.end(); }
    Values::const_iterator begin() const { return values_.begin(); }
    Values::const_iterator end() const { return values_.end(); }
    bool empty() const noexcept { return values_.empty(); }
    std::size_t size() const noexcept { return values_.size(); }
    std::string path() const { return path_; }
    const std::string& pathRef() const noexcept { return path_; }
    // Bytes held now: appended minus the start offset of the first queued value.
    std::uint64_t bytesHeld() const noexcept;
    std::uint64_t cutOffTime() const noexcept { return cutOffTime_; }
    void clear() { values_.clear(); }

   private:
    friend class FairQueue;

    std::string path_;
    // Whether the ready set holds this path.
    bool ready_ = false;
    std::uint64_t byteCap_;
    std::uint64_t cutOffTime_ = 0;
    std::uint64_t bytesAppended_ = 0;
    Values values_;
  };

  FairQueue(kj::Timer& timer, std::unique_ptr<CapnpApiDeserializer> deserializer, unsigned long long byteCap,
            ReportStreamingError reportStreamingError);
  ~FairQueue() override;
  FairQueue(const FairQueue&) = delete;
  FairQueue& operator=(const FairQueue&) = delete;

  // Accepts one streamed value; the reader may become invalid when the call returns. A streaming error is
  // dropped when the flag says so; after `close` every value is dropped.
  void push(oxmira_capnp::AnnotatedValue::Reader value) override;
  // Drops the values queued under the path (the path and everything below it).
  void dropQueued(const std::string& path) override;
  // The path's queue, made on first use. Paths with the same tokens share one queue.
  PathQueue& getQueue(const std::string& path);

  // Waits up to `timeout` for values and turns the leading run of one path into one event; empty when the
  // time-out came first or the queue was closed. The deadline is fixed at the call.
  kj_asio::Hopefully<std::optional<VxEventHolder>> populate(VxEventAllocator& allocator,
                                                            std::chrono::milliseconds timeout);
  // The same without waiting.
  ExceptionOr<std::optional<VxEventHolder>> tryPopulate(VxEventAllocator& allocator);

  // True when no path is ready.
  bool empty() const { return ready_.empty(); }

  // Runs `f` on the queue of every node that the pattern reaches (wildcards honoured, hidden nodes left out,
  // everything below a full match included); nodes without a queue are skipped.
  void visit(std::string_view pattern, const std::function<void(PathQueue&)>& f);

  // Ends the queue's use before its owner lets it go: frees every queued value, wakes the waiting polls,
  // which complete empty, and drops later pushes.
  void close();
  bool closed() const noexcept { return closed_; }

 private:
  using Index = PathIndex<std::optional<PathQueue>>;
  using ReadySet = kj_asio::ProducerConsumerMap<std::string, std::reference_wrapper<PathQueue>>;

  // Waits until a path holds values, then fills one event from it.
  kj::Promise<ExceptionOr<std::optional<VxEventHolder>>> waitAndFill(VxEventAllocator& allocator);
  std::optional<std::reference_wrapper<PathQueue>> nextData();
  void handleRemainingData(PathQueue& queue);
  // Builds one event from the queue's leading run into `result` and removes the values used; a value that
  // cannot be converted is dropped from the head, reported once through the exception.
  void fill(PathQueue& queue, VxEventAllocator& allocator, std::optional<VxEventHolder>& result);

  // Finds the queue of a path text without splitting it again; the index stays the owner.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };
  using QueuesByText = std::unordered_map<std::string, PathQueue*, TextHash, std::equal_to<>>;

  PathQueue& queueOf(std::string_view path);
  void markReady(PathQueue& queue);
  void eraseReady(ReadySet::Map::iterator entry);

  std::uint64_t byteCap_;
  kj::Timer& timer_;
  Index index_;
  QueuesByText byText_;
  ReadySet ready_;
  std::unique_ptr<CapnpApiDeserializer> deserializer_;
  ReportStreamingError reportStreamingError_;
  bool closed_ = false;
};

}  // namespace oxmira
