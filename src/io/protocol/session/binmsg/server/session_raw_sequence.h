#pragma once
// Received frames and the queue that holds them.
//
// The frame reader appends one `SessionRawSequence` per received frame to the connection's queue. Records
// point into the read buffer that holds their data instead of copying it, so a read buffer goes back to the
// pool only when every record pointing into it has been released (`releaseSessionBuffers`). Records leave
// the queue at its front; scans of the queue keep their place in a `SessionRawSequenceQueueIndex`, which
// survives removals at the front.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "io/protocol/session/binmsg/server/block_header.h"

namespace oxmira {

struct SessionRawSequence {
  enum Flags : uint16_t {
    // The connection is done with the record.
    released = 1,
    // The buffer holding its data was handed back; `start` is no longer valid.
    bufferReleased = 2,
    // Taken over by scope-frame reassembly.
    scopeFrame = 4,
    // Lent out to an owner (a reply wait, a lazy event, a deferred set reply).
    inUse = 8,
  };

  session_protocol::MessageType type{};
  // Byte count of the frame's data: the payload less the path prefix.
  uint32_t length = 0;
  session_protocol::MessageReference reference = 0;
  // First data byte; null when the frame has no data.
  const uint8_t* start = nullptr;
  // The path of the path prefix; empty when there is none.
  std::string path;
  // Running number of the frames received on the session, from 0.
  uint64_t serial = 0;
  // Index of the read buffer that holds the data, or the id of a temporary buffer (32768 or above).
  uint16_t bufferId = 0;
  uint16_t flags = 0;

  bool has(Flags flag) const noexcept { return (flags & flag) != 0; }
  void set(Flags flag) noexcept { flags = static_cast<uint16_t>(flags | flag); }
  void clear(Flags flag) noexcept { flags = static_cast<uint16_t>(flags & ~flag); }
  const uint8_t* end() const noexcept { return start + length; }
};

using SessionRawSequenceQueue = std::deque<SessionRawSequence>;

// Neither released nor in use.
inline bool isReadyForUse(const SessionRawSequence& record) noexcept {
  return (record.flags & (SessionRawSequence::released | SessionRawSequence::inUse)) == 0;
}

// A position in the queue that follows removals at the front.
class SessionRawSequenceQueueIndex {
 public:
  // Lowers the index by the number of records removed at the front since the last adjust (not below 0); an
  // empty queue sets it to 0. Every scan adjusts its position before use.
  void adjust(const SessionRawSequenceQueue& queue) noexcept;

  size_t operator()() const noexcept { return index_; }
  bool operator<(size_t n) const noexcept { return index_ < n; }
  SessionRawSequenceQueueIndex& operator++() noexcept {
    ++index_;
    return *this;
  }
  SessionRawSequenceQueueIndex& operator--() noexcept {
    if (index_ > 0) {
      --index_;
    }
    return *this;
  }
  uint64_t lastKnownSerial() const noexcept { return lastKnownSerial_; }
  bool valid() const noexcept { return valid_; }

 private:
  bool valid_ = false;
  uint64_t lastKnownSerial_ = 0;
  size_t index_ = 0;
};

// Hands back buffers whose records are all released (one call of `release` per buffer), then drops records
// from the queue's front while they are buffer-released. A record behind an unreleased one stays queued,
// buffer-released, until the records before it are gone.
void releaseSessionBuffers(SessionRawSequenceQueue& queue, const std::function<void(uint16_t)>& release);

// Logs "Corrupted data detected in the communication between an API session and the data server." at error
// and throws Exception with the same text. Every decoder of frame payloads calls it when a payload is shorter
// than the fields it must read.
[[noreturn]] void reportCorruptedData();

}  // namespace oxmira
