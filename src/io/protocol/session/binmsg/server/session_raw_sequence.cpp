#include "io/protocol/session/binmsg/server/session_raw_sequence.h"

#include "errors/exception.h"
#include "logging/log_record.h"

namespace oxmira {

void SessionRawSequenceQueueIndex::adjust(const SessionRawSequenceQueue& queue) noexcept {
  if (queue.empty()) {
    index_ = 0;
    return;
  }
  const uint64_t front = queue.front().serial;
  if (valid_) {
    const uint64_t removed = front - lastKnownSerial_;
    index_ = removed < index_ ? index_ - removed : 0;
  }
  lastKnownSerial_ = front;
  valid_ = true;
}

void releaseSessionBuffers(SessionRawSequenceQueue& queue, const std::function<void(uint16_t)>& release) {
  if (queue.empty()) {
    return;
  }
  // A run is a maximal sequence of neighbouring records of one buffer whose buffer is still held; records
  // whose buffer went back already separate runs, so a buffer reused later never shares a run with the
  // leftovers of its earlier fill.
  auto it = queue.begin();
  while (it != queue.end()) {
    if (it->has(SessionRawSequence::bufferReleased)) {
      ++it;
      continue;
    }
    const uint16_t id = it->bufferId;
    bool releasable = true;
    auto last = it;
    for (; last != queue.end() && last->bufferId == id && !last->has(SessionRawSequence::bufferReleased);
         ++last) {
      releasable = releasable && last->has(SessionRawSequence::released);
    }
    if (releasable) {
      release(id);
      for (auto record = it; record != last; ++record) {
        record->set(SessionRawSequence::bufferReleased);
      }
    }
    it = last;
  }
  while (!queue.empty() && queue.front().has(SessionRawSequence::bufferReleased)) {
    queue.pop_front();
  }
}

void reportCorruptedData() {
  static constexpr const char* text =
      "Corrupted data detected in the communication between an API session and the data server.";
  logging::detail::LogRecord(logging::Severity::error) << text;
  throwWithLocation(Exception(text));
}

}  // namespace oxmira
