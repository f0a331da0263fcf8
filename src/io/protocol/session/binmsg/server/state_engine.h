#pragma once
// The frame reader: cuts the bytes of each completed socket read into frames and appends one record per
// frame to the received-message queue.
//
// Frames are decoded in place: a record points into the read buffer that holds its data. Only a frame whose
// data span several reads is copied, once, into a temporary buffer whose storage is recycled; the owner of
// the socket may receive the rest of such a frame straight into that buffer (`missingDataBytes`,
// `assemblySpace`, `assemblyFilled`), so a frame larger than a read costs no copy of its own. A header or a
// path split between reads is completed from the next read. A header that cannot start a frame (a length
// below 12, a path type too short for its path) is dropped with an error record and the reader takes the
// next byte as the start of a new header, so it never waits for or allocates a payload the header only
// claims. Reading what a data server sends, a header that no reply can begin (a type no data server sends, a
// length beyond the longest such reply) makes the stream unreadable: nothing after it can be told apart from
// what the header claims, so the reader takes no byte more and its owner ends the connection.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "io/protocol/session/binmsg/server/block_header.h"
#include "io/protocol/session/binmsg/server/session_raw_sequence.h"

namespace oxmira::ethernet {
class ReadBuffer;
}  // namespace oxmira::ethernet

namespace oxmira::session_protocol {

// An allocator whose default construction leaves bytes unwritten: storage that grows to be filled from the
// socket is not cleared first.
template <typename T>
class UnclearedAllocator : public std::allocator<T> {
 public:
  template <typename U>
  struct rebind {
    using other = UnclearedAllocator<U>;
  };
  UnclearedAllocator() = default;
  template <typename U>
  UnclearedAllocator(const UnclearedAllocator<U>&) noexcept {}

  template <typename U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// The storage of a frame assembled from several reads.
using AssemblyBytes = std::vector<uint8_t, UnclearedAllocator<uint8_t>>;

// Buffers holding the data of frames that spanned reads, by id (first id + slot). A slot is free once its
// frame was released (`clear`) and nobody shares its storage any more (`share`).
class TemporaryBuffers {
 public:
  explicit TemporaryBuffers(uint16_t firstId) : firstId_(firstId) {}

  // Takes over the storage of `bytes` (which receives the storage of a free slot) and returns its id. Throws
  // VXIOInternalException "Temporary buffer id is too large." when no id is left.
  uint16_t swapIn(AssemblyBytes& bytes);
  const uint8_t* data(uint16_t id) const;
  // The storage of slot `id`, shared: it stays as it is, and the slot unused, while the result is held,
  // also after the frame's release and the buffers' end.
  std::shared_ptr<const AssemblyBytes> share(uint16_t id) const;
  // Frees a slot (once its storage is no longer shared). Slots beyond the first 4 are dropped from the end
  // once the last has stayed free for `shrinkDelay` clears: storage that a stream keeps cycling through is
  // not given back and faulted in again.
  void clear(uint16_t id);
  bool owns(uint16_t id) const noexcept { return id >= firstId_ && size_t(id - firstId_) < slots_.size(); }
  size_t slotCount() const noexcept { return slots_.size(); }

 private:
  static constexpr size_t shrinkDelay = 1000;

  struct Slot {
    std::shared_ptr<AssemblyBytes> bytes = std::make_shared<AssemblyBytes>();
    // A received frame's record points into the storage.
    bool held = false;
  };
  // Neither held nor shared; its storage may be written again.
  static bool isFree(const Slot& slot) noexcept;

  uint16_t firstId_;
  std::vector<Slot> slots_;
  size_t idleClears_ = 0;
};

class StateEngine {
 public:
  enum class MessageState : uint8_t {
    expectHeader = 0,
    expectPartialHeader = 1,
    expectPathLengthLow = 2,
    expectPathLengthHigh = 3,
    expectPath = 4,
    expectData = 5,
  };

  // Where the frames come from: any peer, or a data server, whose headers are checked against the frames a
  // data server sends (longestServerFrame).
  enum class Source : uint8_t { any, dataServer };

  explicit StateEngine(uint16_t firstTemporaryId, Source source = Source::any)
      : source_(source), temporary_(firstTemporaryId) {}

  // Consumes every byte of `buffer` from its read position and appends the records of the completed frames
  // in stream order. When a record points into the buffer (or a record without data came from it), the
  // buffer is left as it is, else it is reset (size 0), so the caller knows whether to keep it.
  void process(ethernet::ReadBuffer& buffer, SessionRawSequenceQueue& queue, uint16_t bufferId);
  // Data bytes still missing from a frame whose data span reads; 0 while no frame is being assembled.
  size_t missingDataBytes() const noexcept;
  // Room at the end of the frame being assembled for up to `limit` of its missing bytes, where a caller
  // receives them directly. The storage grows only with the room asked for, so a length that a header only
  // claims is never allocated. Call `assemblyFilled` before anything else.
  std::span<uint8_t> assemblySpace(size_t limit);
  // `count` bytes were written at the start of the room last given (0: none came); a frame made whole by
  // them is queued.
  void assemblyFilled(size_t count, SessionRawSequenceQueue& queue);
  void releaseTemporary(uint16_t id) { temporary_.clear(id); }
  bool ownsTemporary(uint16_t id) const noexcept { return temporary_.owns(id); }
  std::shared_ptr<const AssemblyBytes> shareTemporary(uint16_t id) const { return temporary_.share(id); }
  // The path rule for the current header.
  bool blockHasPath() const noexcept;
  void switchState(MessageState state) noexcept {
    previousState_ = state_;
    state_ = state;
  }
  MessageState state() const noexcept { return state_; }
  const TemporaryBuffers& temporaryBuffers() const noexcept { return temporary_; }
  // Data bytes copied from read buffers into the storage of frames that span reads, so far.
  uint64_t copiedDataBytes() const noexcept { return copiedDataBytes_; }
  // Why the stream cannot be read ("a frame header names the type 5978, which no data server sends"); empty
  // while it can. Once set, every byte given to `process` is dropped.
  const std::string& unreadable() const noexcept { return unreadable_; }
  void markUnreadable(std::string reason);
  // Where the stream is inside a frame of which some bytes came and the rest not yet, as a text ("inside a frame
  // of type 15 and 4096 bytes after 76 of them"); empty between frames.
  std::string frameUnderWay() const;

 private:
  void step(ethernet::ReadBuffer& buffer, SessionRawSequenceQueue& queue);
  void afterHeader(SessionRawSequenceQueue& queue);
  // A header that a data server's reply cannot begin, as the reason the stream cannot be read; empty for any
  // other.
  std::string refusedHeader() const;
  void takeData(ethernet::ReadBuffer& buffer, SessionRawSequenceQueue& queue);
  void produce(SessionRawSequenceQueue& queue, const uint8_t* start, uint32_t length, uint16_t bufferId);
  void produceWithoutData(SessionRawSequenceQueue& queue);
  // Queues the assembled frame and frees the assembly for the next one.
  void produceAssembled(SessionRawSequenceQueue& queue);
  uint32_t dataLength() const noexcept;

  Source source_;
  std::string unreadable_;
  MessageState state_ = MessageState::expectHeader;
  MessageState previousState_ = MessageState::expectHeader;
  // Data bytes of the current frame consumed so far.
  uint32_t consumed_ = 0;
  uint64_t copiedDataBytes_ = 0;
  AssemblyBytes assembly_;
  std::vector<uint8_t> partialHeader_;
  std::string path_;
  uint16_t pathRemaining_ = 0;
  TemporaryBuffers temporary_;
  uint16_t bufferId_ = 0;
  bool bufferReferenced_ = false;
  uint64_t serial_ = 0;
  BlockHeader header_;
};

}  // namespace oxmira::session_protocol
