// GCC 12 at -O2 reports the members of kj's holder of a settled ExceptionOr as maybe uninitialised in its
// destructor, which destroys only what it holds; the pragma must come before the standard headers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "io/protocol/session/client-async/fair_queue.h"

#include <capnp/any.h>
#include <capnp/message.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "errors/exception_utils.h"
#include "io/protocol/session/capnp/client/capnp_api_deserializer.h"
#include "logging/log_record.h"
#include "utils/kj/async.h"
#include "utils/kj/kj_io_context_thread.h"

namespace oxmira {

namespace detail {

std::uint64_t encodedSize(capnp::MessageSize size) {
  return size.wordCount * 8;
}

std::uint64_t encodedSize(oxmira_capnp::AnnotatedValue::Reader value) {
  return encodedSize(value.totalSize());
}

// As capnp::clone does, without counting the value's size a second time and without a second allocation for
// the reader: the flat copy is exactly the value's words and a root pointer, zeroed first.
OwnedStreamValueWithCumulativeSize::OwnedStreamValueWithCumulativeSize(oxmira_capnp::AnnotatedValue::Reader value,
                                                                       capnp::MessageSize size,
                                                                       std::uint64_t cumulativeSize)
    : cumulativeSize_(cumulativeSize) {
  if (size.capCount != 0) {
    withCapabilities_ = capnp::clone(value);
    reader_ = **withCapabilities_;
    return;
  }
  words_ = kj::heapArray<capnp::word>(size.wordCount + 1);
  std::memset(words_.asBytes().begin(), 0, words_.asBytes().size());
  capnp::copyToUnchecked(value, words_);
  reader_ = capnp::readMessageUnchecked<oxmira_capnp::AnnotatedValue>(words_.begin());
}

std::uint64_t OwnedStreamValueWithCumulativeSize::timestamp() const {
  return reader().getMetadata().getTimestamp();
}

}  // namespace detail

namespace {

constexpr unsigned kStreamingErrorKind = 8;

// A streaming error read from the raw union without trusting the schema's reader: the value struct must be
// present, its data section must reach the discriminant (80 bits), and the discriminant must be 8.
bool fairQueueIsStreamingError(oxmira_capnp::AnnotatedValue::Reader value) {
  if (!value.hasValue()) {
    return false;
  }
  auto data = capnp::toAny(value.getValue()).getDataSection();
  if (data.size() < 10) {
    return false;
  }
  const unsigned discriminant = static_cast<unsigned>(data[8]) | (static_cast<unsigned>(data[9]) << 8);
  return discriminant == kStreamingErrorKind;
}

std::uint64_t fairQueueTimestamp(const oxmira_capnp::AnnotatedValue::Reader& value) {
  return value.getMetadata().getTimestamp();
}

}  // namespace

// ---- PathQueue

FairQueue::PathQueue::PathQueue(std::string path, std::uint64_t byteCap)
    : path_(std::move(path)), byteCap_(byteCap) {}

bool FairQueue::PathQueue::acceptable(const oxmira_capnp::AnnotatedValue::Reader& value) const {
  return fairQueueTimestamp(value) >= cutOffTime_;
}

void FairQueue::PathQueue::push(oxmira_capnp::AnnotatedValue::Reader value) {
  if (!acceptable(value)) {
    return;
  }
  const auto size = value.totalSize();
  values_.emplace_back(value, size, bytesAppended_);
  bytesAppended_ += detail::encodedSize(size);
  capQueueSize();
}

std::uint64_t FairQueue::PathQueue::bytesHeld() const noexcept {
  return values_.empty() ? 0 : bytesAppended_ - values_.front().cumulativeSize();
}

void FairQueue::PathQueue::capQueueSize() {
  while (!values_.empty() && bytesAppended_ - values_.front().cumulativeSize() > byteCap_) {
    values_.pop_front();
  }
}

void FairQueue::PathQueue::consume(std::size_t count) {
  values_.erase(values_.begin(), values_.begin() + static_cast<std::ptrdiff_t>(std::min(count, values_.size())));
}

void FairQueue::PathQueue::filterOldDataFromBuffer(Values& values, std::uint64_t timestamp) {
  auto keep = std::partition_point(values.begin(), values.end(),
                                   [timestamp](const auto& v) { return v.timestamp() < timestamp; });
  values.erase(values.begin(), keep);
}

void FairQueue::PathQueue::filterDataOlderThan(std::uint64_t timestamp) {
  filterOldDataFromBuffer(values_, timestamp);
  cutOffTime_ = timestamp;
}

// ---- FairQueue

FairQueue::FairQueue(kj::Timer& timer, std::unique_ptr<CapnpApiDeserializer> deserializer,
                     unsigned long long byteCap, ReportStreamingError reportStreamingError)
    : byteCap_(byteCap),
      timer_(timer),
      deserializer_(std::move(deserializer)),
      reportStreamingError_(reportStreamingError) {}

FairQueue::~FairQueue() = default;

FairQueue::PathQueue& FairQueue::getQueue(const std::string& path) {
  return queueOf(path);
}

FairQueue::PathQueue& FairQueue::queueOf(std::string_view path) {
  auto known = byText_.find(path);
  if (known != byText_.end()) {
    return *known->second;
  }
  std::string text(path);
  auto& slot = index_.addPath(text).first.payload;
  if (!slot) {
    slot.emplace(text, byteCap_);
  }
  byText_.emplace(std::move(text), &*slot);
  return *slot;
}

void FairQueue::markReady(PathQueue& queue) {
  if (!queue.ready_) {
    queue.ready_ = true;
    ready_.insert(queue.pathRef(), std::ref(queue));
  } else {
    ready_.notifyOne();
  }
}

void FairQueue::eraseReady(ReadySet::Map::iterator entry) {
  entry->second.get().ready_ = false;
  ready_.erase(entry);
}

void FairQueue::push(oxmira_capnp::AnnotatedValue::Reader value) {
  if (closed_) {
    return;
  }
  if (reportStreamingError_ == ReportStreamingError::drop && fairQueueIsStreamingError(value)) {
    return;
  }
  const auto path = value.getMetadata().getPath();
  PathQueue& queue = queueOf(std::string_view(path.begin(), path.size()));
  queue.push(value);
  markReady(queue);
}

std::optional<std::reference_wrapper<FairQueue::PathQueue>> FairQueue::nextData() {
  while (!ready_.empty()) {
    auto entry = ready_.next();
    PathQueue& queue = entry->second;
    if (!queue.empty()) {
      return std::ref(queue);
    }
    eraseReady(entry);
  }
  return std::nullopt;
}

kj::Promise<ExceptionOr<std::optional<VxEventHolder>>> FairQueue::waitAndFill(VxEventAllocator& allocator) {
  using Result = ExceptionOr<std::optional<VxEventHolder>>;
  // The queue is found and filled from in one continuation: a reference to it never waits across a turn of
  // the loop, in which the group could be deleted.
  return ready_.waitNotEmpty().then([this, &allocator]() -> kj::Promise<Result> {
    if (closed_) {
      return Result(std::optional<VxEventHolder>());
    }
    auto found = nextData();
    if (!found) {
      return waitAndFill(allocator);
    }
    PathQueue& queue = *found;
    std::optional<VxEventHolder> result;
    auto outcome = runCatchingExceptions([&] { fill(queue, allocator, result); });
    handleRemainingData(queue);
    if (outcome.hasException()) {
      return Result(outcome.exception());
    }
    return Result(std::move(result));
  });
}

void FairQueue::handleRemainingData(PathQueue& queue) {
  if (queue.empty() && queue.ready_) {
    queue.ready_ = false;
    ready_.erase(queue.pathRef());
  }
}

void FairQueue::fill(PathQueue& queue, VxEventAllocator& allocator, std::optional<VxEventHolder>& result) {
  try {
    auto [event, used] = deserializer_->fillEvent(queue.begin(), queue.end(), allocator);
    result = std::move(event);
    queue.consume(used);
  } catch (...) {
    // Left at the head, the value would fail every later poll of its path.
    logging::detail::LogRecord(logging::Severity::debug)
        << "Dropped a streamed value of " << queue.pathRef()
        << " that cannot be turned into an event: " << extractCurrentExceptionMessage();
    queue.consume(1);
    throw;
  }
}

ExceptionOr<std::optional<VxEventHolder>> FairQueue::tryPopulate(VxEventAllocator& allocator) {
  return runCatchingExceptions([&]() -> std::optional<VxEventHolder> {
    std::optional<VxEventHolder> result;
    if (auto queue = nextData()) {
      fill(*queue, allocator, result);
    }
    return result;
  });
}

kj_asio::Hopefully<std::optional<VxEventHolder>> FairQueue::populate(VxEventAllocator& allocator,
                                                                    std::chrono::milliseconds timeout) {
  using Result = ExceptionOr<std::optional<VxEventHolder>>;
  auto served = waitAndFill(allocator);
  auto deadline = preciseAfterDelay(timer_, timeout).then([]() { return Result(std::optional<VxEventHolder>()); });
  return served.exclusiveJoin(kj::mv(deadline)).catch_([](kj::Exception&& e) -> Result {
    return Result(std::make_exception_ptr(kj_asio::translate(e)));
  });
}

void FairQueue::visit(std::string_view pattern, const std::function<void(PathQueue&)>& f) {
  index_.doMatch(
      index_.root(), tokenizePath(pattern),
      [&f](Index::Node& node) {
        if (node.payload) {
          f(*node.payload);
        }
      },
      IncludeHidden(false), Recursive(true), MatchWildcards(true));
}

void FairQueue::dropQueued(const std::string& path) {
  visit(path, [](PathQueue& queue) { queue.clear(); });
}

void FairQueue::close() {
  closed_ = true;
  ready_.clear();
  byText_.clear();
  index_ = Index();
  ready_.notifyAll();
}

}  // namespace oxmira
