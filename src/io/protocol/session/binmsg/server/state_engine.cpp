/*
 * Cuts the bytes of a read buffer into frames with a small state machine and queues one record per
 * frame. `process` runs `step` until the buffer is empty or the stream is marked unreadable;
 * `afterHeader` then decides whether a frame continues with a path, with data or is already
 * complete. `takeData` either points a record into the read buffer or gathers bytes in
 * `assembly_`, which `produceAssembled` hands to a slot of `TemporaryBuffers`. `header_`, `path_`
 * and `consumed_` describe the current frame between calls, so a frame may stop at any byte and go
 * on with the next buffer. A slot is reused only after its id was cleared and its last sharer let
 * go.
 */
#include "io/protocol/session/binmsg/server/state_engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "errors/exception.h"
#include "io/interface/ethernet/transfer_buffers.h"
#include "logging/log_record.h"

namespace oxmira::session_protocol {

namespace {

constexpr uint32_t headerSize = BlockHeader::kSize;
// Header and path byte count.
constexpr uint32_t minimalPathFrame = headerSize + 2;
constexpr size_t keptTemporarySlots = 4;
// Storage reserved up front for a frame that spans reads; larger frames grow as their bytes arrive.
constexpr size_t assemblyReserveLimit = 16u << 20;

// Appends bytes as one block: the assembly's allocator constructs elements one by one, which a range insert
// would do byte by byte.
void appendBytes(AssemblyBytes& bytes, const uint8_t* first, size_t count) {
  // `first` must not point into `bytes`, since the resize may move the storage.
  const size_t at = bytes.size();
  bytes.resize(at + count);
  std::memcpy(bytes.data() + at, first, count);
}

void logProtocolError(const char* text) {
  logging::detail::LogRecord(logging::Severity::error) << text;
}

}  // namespace

// Two conditions are needed: `held` covers the raw pointer in a record, which the shared pointer
// does not count, and a use count of 1 means that only the slot itself owns the storage.
bool TemporaryBuffers::isFree(const Slot& slot) noexcept {
  if (slot.held || slot.bytes.use_count() != 1) {
    return false;
  }
  // The last sharer's reads of the storage come before the writes of its next frame.
  std::atomic_thread_fence(std::memory_order_acquire);
  return true;
}

// The lowest free slot wins. Clearing it keeps its capacity, so the swap gives the caller emptied
// but already allocated storage for the next frame. With a first id of 100, slot 2 yields id 102.
uint16_t TemporaryBuffers::swapIn(AssemblyBytes& bytes) {
  for (size_t slot = 0; slot < slots_.size(); ++slot) {
    if (isFree(slots_[slot])) {
      slots_[slot].bytes->clear();
      slots_[slot].bytes->swap(bytes);
      slots_[slot].held = true;
      return static_cast<uint16_t>(firstId_ + slot);
    }
  }
  const size_t id = firstId_ + slots_.size();
  // Checked in `size_t` before the slot is added, so the id cannot wrap and a throw leaves `bytes`
  // and the slots unchanged.
  if (id > 0xFFFF) {
    throwWithLocation(VXIOInternalException("Temporary buffer id is too large."));
  }
  Slot& slot = slots_.emplace_back();
  slot.bytes->swap(bytes);
  slot.held = true;
  return static_cast<uint16_t>(id);
}

// An id below the first one turns into a huge index in the cast, so `at` throws for it just as for
// an id past the last slot.
const uint8_t* TemporaryBuffers::data(uint16_t id) const {
  return slots_.at(static_cast<size_t>(id - firstId_)).bytes->data();
}

std::shared_ptr<const AssemblyBytes> TemporaryBuffers::share(uint16_t id) const {
  return slots_.at(static_cast<size_t>(id - firstId_)).bytes;
}

void TemporaryBuffers::clear(uint16_t id) {
  if (!owns(id)) {
    return;
  }
  Slot& cleared = slots_[id - firstId_];
  cleared.held = false;
  // Storage that is still shared keeps its contents here; `swapIn` empties it when the slot is
  // taken again.
  if (isFree(cleared)) {
    cleared.bytes->clear();
  }
  // Counts consecutive clears that find more than 4 slots and the last one free; any other clear
  // starts the count again. Slots go only from the end because an id is a position, and removing
  // one in the middle would renumber those after it.
  if (slots_.size() <= keptTemporarySlots || !isFree(slots_.back())) {
    idleClears_ = 0;
    return;
  }
  if (++idleClears_ >= shrinkDelay) {
    idleClears_ = 0;
    while (slots_.size() > keptTemporarySlots && isFree(slots_.back())) {
      slots_.pop_back();
    }
  }
}

bool StateEngine::blockHasPath() const noexcept {
  return session_protocol::blockHasPath(header_.type(), header_.length());
}

// Valid only once the header was accepted and the whole path was read. With a 12-byte header, a
// frame of 40 bytes with a 6-byte path has 40 - 12 - 2 - 6 = 20 data bytes.
uint32_t StateEngine::dataLength() const noexcept {
  const uint32_t payload = header_.length() - headerSize;
  return blockHasPath() ? payload - 2 - static_cast<uint32_t>(path_.size()) : payload;
}

void StateEngine::process(ethernet::ReadBuffer& buffer, SessionRawSequenceQueue& queue, uint16_t bufferId) {
  bufferId_ = bufferId;
  while (buffer.remaining() > 0 && unreadable_.empty()) {
    step(buffer, queue);
  }
  if (!unreadable_.empty()) {
    buffer.consume(buffer.remaining());
  }
  // The flag covers one call only, so it is lowered here for the next buffer.
  if (bufferReferenced_) {
    bufferReferenced_ = false;
  } else {
    buffer.reset();
  }
}

// Needs at least one unread byte, which the loop in `process` ensures; the path length states read
// `*buffer.current()` without a check.
void StateEngine::step(ethernet::ReadBuffer& buffer, SessionRawSequenceQueue& queue) {
  switch (state_) {
    case MessageState::expectHeader:
      // `takeData` takes a non-zero count as an assembly under way, so the count left by the
      // previous frame has to go before new data is read.
      consumed_ = 0;
      if (buffer.remaining() < headerSize) {
        partialHeader_.assign(buffer.current(), buffer.current() + buffer.remaining());
        buffer.consume(buffer.remaining());
        switchState(MessageState::expectPartialHeader);
        return;
      }
      header_ = BlockHeader::Header(buffer.current());
      buffer.consume(headerSize);
      path_.clear();
      afterHeader(queue);
      return;
    case MessageState::expectPartialHeader: {
      // With 5 of 12 header bytes kept, at most 7 more are taken; if fewer are there, the state
      // stays and the next buffer continues.
      const size_t take = std::min(headerSize - partialHeader_.size(), buffer.remaining());
      partialHeader_.insert(partialHeader_.end(), buffer.current(), buffer.current() + take);
      buffer.consume(take);
      if (partialHeader_.size() == headerSize) {
        header_ = BlockHeader::Header(partialHeader_.data());
        path_.clear();
        afterHeader(queue);
      }
      return;
    }
    // The path length comes low byte first and is read one byte at a time, so it may be split
    // between reads: 0x05 then 0x01 gives 261.
    case MessageState::expectPathLengthLow:
      pathRemaining_ = *buffer.current();
      buffer.consume(1);
      switchState(MessageState::expectPathLengthHigh);
      return;
    case MessageState::expectPathLengthHigh:
      pathRemaining_ = static_cast<uint16_t>(pathRemaining_ | (*buffer.current() << 8));
      buffer.consume(1);
      // A 20-byte frame cannot hold a 10-byte path, which needs 12 + 2 + 10 = 24. Passing this
      // test also keeps `dataLength` from wrapping below zero.
      if (header_.length() < minimalPathFrame + pathRemaining_) {
        logProtocolError("Block length too short. Serious protocol error.");
        switchState(MessageState::expectHeader);
      } else if (pathRemaining_ != 0) {
        path_.reserve(pathRemaining_);
        switchState(MessageState::expectPath);
      } else if (header_.length() != minimalPathFrame) {
        switchState(MessageState::expectData);
      } else {
        produceWithoutData(queue);
        switchState(MessageState::expectHeader);
      }
      return;
    case MessageState::expectPath: {
      // The path ended in an earlier step and data follow. This step takes no byte, only changes
      // the state.
      if (pathRemaining_ == 0) {
        switchState(MessageState::expectData);
        return;
      }
      const size_t take = std::min<size_t>(pathRemaining_, buffer.remaining());
      path_.append(reinterpret_cast<const char*>(buffer.current()), take);
      buffer.consume(take);
      pathRemaining_ = static_cast<uint16_t>(pathRemaining_ - take);
      // A frame that ends with its path is queued at once; going through `expectData` would hold
      // its record back until another byte arrived.
      if (pathRemaining_ == 0 && header_.length() == minimalPathFrame + path_.size()) {
        produceWithoutData(queue);
        switchState(MessageState::expectHeader);
      }
      return;
    }
    case MessageState::expectData:
      takeData(buffer, queue);
      return;
  }
  throwWithLocation(VXIOInternalException("Illegal state of RD engine."));
}

// `reason` must not be empty, because a non-empty text is what marks the stream as unreadable.
// Assigning a new vector gives the assembly's memory back, which `clear` would keep.
void StateEngine::markUnreadable(std::string reason) {
  logProtocolError(("Unreadable stream: " + reason + ". Serious protocol error.").c_str());
  unreadable_ = std::move(reason);
  switchState(MessageState::expectHeader);
  assembly_ = AssemblyBytes();
  consumed_ = 0;
}

std::string StateEngine::refusedHeader() const {
  if (source_ != Source::dataServer) {
    return {};
  }
  const auto type = static_cast<uint16_t>(header_.type());
  const uint32_t longest = longestServerFrame(header_.type());
  // A longest length of 0 stands for a type that is not sent at all, so it is tested before the
  // length.
  if (longest == 0) {
    return fmt::format("a frame header names the type {}, which no data server sends", type);
  }
  if (header_.length() > longest) {
    return fmt::format("a frame header of type {} claims {} bytes, more than the {} of the longest such frame",
                       type, header_.length(), longest);
  }
  return {};
}

std::string StateEngine::frameUnderWay() const {
  size_t came = 0;
  switch (state_) {
    case MessageState::expectHeader:
      return {};
    case MessageState::expectPartialHeader:
      return fmt::format("inside a frame header after {} of its {} bytes", partialHeader_.size(), headerSize);
    case MessageState::expectPathLengthLow:
      came = headerSize;
      break;
    case MessageState::expectPathLengthHigh:
      came = headerSize + 1;
      break;
    case MessageState::expectPath:
      came = minimalPathFrame + path_.size();
      break;
    case MessageState::expectData:
      // For example, 12 header bytes, 2 length bytes, a 6-byte path and 50 data bytes make 70.
      came = headerSize + (blockHasPath() ? 2 + path_.size() : 0) + consumed_;
      break;
  }
  return fmt::format("inside a frame of type {} and {} bytes after {} of them", static_cast<uint16_t>(header_.type()),
                     header_.length(), came);
}

void StateEngine::afterHeader(SessionRawSequenceQueue& queue) {
  if (std::string refused = refusedHeader(); !refused.empty()) {
    markUnreadable(std::move(refused));
    return;
  }
  // Comes before the path rule, so a bare header of a path type is queued with an empty path
  // instead of being refused.
  if (header_.length() == headerSize) {
    produceWithoutData(queue);
    switchState(MessageState::expectHeader);
  } else if (header_.length() < headerSize) {
    // The length would wrap the data length to nearly 4 GiB: the header cannot be the start of a frame.
    logProtocolError("Block length below the header size. Serious protocol error.");
    switchState(MessageState::expectHeader);
  } else if (blockHasPath()) {
    if (header_.length() < minimalPathFrame) {
      logProtocolError("Illegal path length detected. Serious protocol error.");
      switchState(MessageState::expectHeader);
    } else {
      switchState(MessageState::expectPathLengthLow);
    }
  } else {
    switchState(MessageState::expectData);
  }
}

void StateEngine::takeData(ethernet::ReadBuffer& buffer, SessionRawSequenceQueue& queue) {
  const uint32_t total = dataLength();
  const size_t available = buffer.remaining();
  if (consumed_ > 0) {
    const size_t take = std::min<size_t>(total - consumed_, available);
    appendBytes(assembly_, buffer.current(), take);
    copiedDataBytes_ += take;
    buffer.consume(take);
    consumed_ += static_cast<uint32_t>(take);
    if (consumed_ == total) {
      produceAssembled(queue);
    }
    return;
  }
  // At least one byte is available here, so `consumed_` becomes non-zero and the next call
  // continues the assembly.
  if (available < total) {
    assembly_.clear();
    assembly_.reserve(std::min<size_t>(total, assemblyReserveLimit));
    appendBytes(assembly_, buffer.current(), available);
    copiedDataBytes_ += available;
    buffer.consume(available);
    consumed_ = static_cast<uint32_t>(available);
    return;
  }
  produce(queue, buffer.current(), total, bufferId_);
  buffer.consume(total);
  bufferReferenced_ = true;
  switchState(MessageState::expectHeader);
}

// Also 0 when data are expected but none came yet: the assembly starts only in `takeData`.
size_t StateEngine::missingDataBytes() const noexcept {
  return state_ == MessageState::expectData && consumed_ > 0 ? dataLength() - consumed_ : 0;
}

// With 16 MiB received and as much capacity, a frame of 100 MiB and a limit of 1 MiB, 17 MiB are
// needed and 32 MiB get reserved. The span is valid only until the assembly is resized or swapped
// away.
std::span<uint8_t> StateEngine::assemblySpace(size_t limit) {
  const size_t room = std::min(missingDataBytes(), limit);
  const size_t needed = consumed_ + room;
  if (needed > assembly_.capacity()) {
    // Doubling, within twice the bytes received and the room asked for.
    assembly_.reserve(std::max(needed, std::min<size_t>(dataLength(), 2 * assembly_.capacity())));
  }
  assembly_.resize(needed);
  return {assembly_.data() + consumed_, room};
}

// Cuts off the part of the room that was not filled. `consumed_` keeps its final value after a
// frame is queued, so without the test for a non-zero count an empty call could queue that frame
// again.
void StateEngine::assemblyFilled(size_t count, SessionRawSequenceQueue& queue) {
  assembly_.resize(consumed_ + count);
  consumed_ += static_cast<uint32_t>(count);
  if (count > 0 && consumed_ == dataLength()) {
    produceAssembled(queue);
  }
}

void StateEngine::produceAssembled(SessionRawSequenceQueue& queue) {
  const uint16_t id = temporary_.swapIn(assembly_);
  assembly_.clear();
  // The pointer is taken from the slot after the swap and stays good when `slots_` grows, since
  // each slot keeps its bytes behind a shared pointer.
  produce(queue, temporary_.data(id), consumed_, id);
  switchState(MessageState::expectHeader);
}

// Every record is made here, so serials run without gaps in queue order; a dropped frame uses
// none.
void StateEngine::produce(SessionRawSequenceQueue& queue, const uint8_t* start, uint32_t length,
                          uint16_t bufferId) {
  SessionRawSequence& record = queue.emplace_back();
  record.type = header_.type();
  record.reference = header_.reference();
  record.length = length;
  record.start = length > 0 ? start : nullptr;
  record.path = path_;
  record.serial = serial_++;
  record.bufferId = bufferId;
  record.flags = 0;
}

void StateEngine::produceWithoutData(SessionRawSequenceQueue& queue) {
  produce(queue, nullptr, 0, bufferId_);
  // The record carries this buffer's id even though it points to no data, so the buffer must not
  // be reset.
  bufferReferenced_ = true;
}

}  // namespace oxmira::session_protocol
