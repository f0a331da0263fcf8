// Setting values over the binary-message connection.

#include <cstring>
#include <exception>
#include <limits>
#include <optional>

#include "errors/client_exceptions.h"
#include "io/protocol/device/vxcom/byte_io.h"
#include "io/protocol/device/vxcom/vector_element_type.h"
#include "io/protocol/session/binmsg/client/binmsg_connection.h"
#include "io/protocol/session/binmsg/client/reply_status.h"
#include "io/protocol/session/binmsg/client/set_reply_processors.h"
#include "io/protocol/session/binmsg/client/unique_session_raw_sequence.h"
#include "io/protocol/session/binmsg/server/io_session_raw.h"
#include "io/protocol/session/client/set_value_mode.h"
#include "threading/interruption.h"
#include "utils/path/node_path.h"

namespace oxmira {

using session_protocol::MessageReference;
using session_protocol::MessageType;

namespace {

// The request types of the scalar sets: acknowledged by the device (mode synchronous) or not.
template <class T>
struct ScalarSetTypes;
template <>
struct ScalarSetTypes<double> {
  static constexpr MessageType plain = MessageType::setDoubleRequest;
  static constexpr MessageType acknowledged = MessageType::syncSetDoubleRequest;
};
template <>
struct ScalarSetTypes<int64_t> {
  static constexpr MessageType plain = MessageType::setIntegerRequest;
  static constexpr MessageType acknowledged = MessageType::syncSetIntegerRequest;
};
template <>
struct ScalarSetTypes<std::complex<double>> {
  static constexpr MessageType plain = MessageType::setComplexRequest;
  static constexpr MessageType acknowledged = MessageType::syncSetComplexRequest;
};

// Bytes of elements in one vector chunk.
constexpr size_t vectorChunkBytes = 1024;
// Bytes of a chunk frame besides its path and elements: the header, the path's byte count, the total and
// offset (u64 each), the chunk's element count (u32) and the element type (u8).
constexpr size_t vectorChunkOverhead = session_protocol::BlockHeader::kSize + 2 + 8 + 8 + 4 + 1;
// Chunks leave in batches of up to this many, one write each: two pieces a chunk (its first bytes and its
// elements), 1,024 pieces being the most one system call sends.
constexpr size_t vectorBatchChunks = 512;
// The longest a vector set waits on the socket before it looks at its cancel callback and deadline again.
constexpr std::chrono::milliseconds vectorWaitSlice{10};

}  // namespace

bool BinmsgConnection::defersReplies(SetValueMode mode) const noexcept {
  return mode == SetValueMode::transactional && !nx4Server_;
}

void BinmsgConnection::deferSetReplies(MessageReference reference, std::unique_ptr<SetReplyProcessor> processor) {
  if (deferredSetReplies_.insert_or_assign(reference, std::move(processor)).second) {
    deferredSetOrder_.push_back(reference);
  }
}

template <class T>
std::optional<T> BinmsgConnection::setScalar(const NodePath& path, T value, SetValueMode mode) {
  checkConnected();
  appendStringToMessage(path.string());
  if constexpr (std::is_same_v<T, std::complex<double>>) {
    appendToMessage(value.real());
    appendToMessage(value.imag());
  } else {
    appendToMessage(value);
  }
  const MessageReference reference = nextReference();
  socket().write(mode == SetValueMode::synchronous ? ScalarSetTypes<T>::acknowledged : ScalarSetTypes<T>::plain,
                 reference);
  if (mode == SetValueMode::asynchronous) {
    socket().flush();
    return std::nullopt;
  }
  if (defersReplies(mode)) {
    deferSetReplies(reference, std::make_unique<DeferredScalarSetReplyProcessor>(path));
    fetchData();
    return std::nullopt;
  }
  socket().flush();
  const std::optional<T> result = processSetNumericReply<T>(reference, path);
  return trustSyncSetReplies_ ? result : std::nullopt;
}

template <class T>
std::optional<T> BinmsgConnection::processSetNumericReply(MessageReference reference, const NodePath& path) {
  ScalarSetReplyProcessor processor(path);
  processor.process(*pollAndWaitForMsgRef(reference, timeouts_.reply));
  for (uint32_t i = 0; i < processor.followingReplies(); ++i) {
    const UniqueSessionRawSequence reply = pollAndWaitForMsgRef(reference, timeouts_.reply);
    const MaybeScalarValue value = processor.process(*reply);
    if (hasValue(value)) {
      if (const T* typed = std::get_if<T>(&value)) {
        return *typed;
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<double> BinmsgConnection::setDoubleData(const NodePath& path, double value, SetValueMode mode) {
  const CurrentCall current = enterCall("setDoubleData", path.string());
  return setScalar<double>(path, value, mode);
}

std::optional<int64_t> BinmsgConnection::setIntegerData(const NodePath& path, int64_t value, SetValueMode mode) {
  const CurrentCall current = enterCall("setIntegerData", path.string());
  return setScalar<int64_t>(path, value, mode);
}

std::optional<std::complex<double>> BinmsgConnection::setComplexData(const NodePath& path,
                                                                     const std::complex<double>& value,
                                                                     SetValueMode mode) {
  const CurrentCall current = enterCall("setComplexData", path.string());
  return setScalar<std::complex<double>>(path, value, mode);
}

void BinmsgConnection::setBinaryData(const NodePath& path, const std::vector<unsigned char>& value,
                                     SetValueMode mode) {
  const CurrentCall current = enterCall("setBinaryData", path.string());
  if (value.size() > std::numeric_limits<uint32_t>::max()) {
    throwWithLocation(ApiLengthException());
  }
  checkConnected();
  appendStringToMessage(path.string());
  appendToMessage(static_cast<uint32_t>(value.size()));
  auto& buffer = socket().sessionBuffer();
  buffer.insert(buffer.end(), value.begin(), value.end());
  const MessageReference reference = nextReference();
  socket().write(mode == SetValueMode::synchronous ? MessageType::syncSetBytesRequest : MessageType::setBytesRequest,
                 reference);
  if (defersReplies(mode)) {
    deferSetReplies(reference, std::make_unique<DeferredBinarySetReplyProcessor>(path, value));
    fetchData();
    return;
  }
  socket().flush();
  if (mode == SetValueMode::asynchronous) {
    return;
  }
  BinarySetReplyProcessor processor(path, value, nx4Server_);
  processor.process(*pollAndWaitForMsgRef(reference, timeouts_.reply));
  for (uint32_t i = 0; i < processor.status(); ++i) {
    processor.process(*pollAndWaitForMsgRef(reference, timeouts_.reply));
  }
}

void BinmsgConnection::setStringData(const NodePath& path, const std::string& value, SetValueMode mode) {
  const CurrentCall current = enterCall("setStringData", path.string());
  setBinaryData(path, std::vector<unsigned char>(value.begin(), value.end()), mode);
}

void BinmsgConnection::collectWhileSending(MessageReference reference, const NodePath& path,
                                           uint32_t& acknowledged) {
  pollSocket();
  // The set's own replies are left to the scan below, which names the node in an error without a text.
  scanForOtherErrors(reference);
  replyScanIndex_.adjust(receivedMessages_);
  if (noPollTimer_.expired()) {
    dropPendingData(true);
  }
  for (size_t i = replyScanIndex_(); i < receivedMessages_.size(); ++i) {
    SessionRawSequence& message = receivedMessages_[i];
    if (isReadyForUse(message) && message.reference == reference) {
      message.set(SessionRawSequence::released);
      checkReplyType(message, MessageType::setVectorReply, path);
      ++acknowledged;
    }
  }
}

std::vector<uint8_t> BinmsgConnection::vectorChunkPrefix(MessageReference reference, const std::string& path,
                                                         uint64_t total,
                                                         VXVectorElementType_enum elementType) {
  std::vector<uint8_t> prefix(vectorChunkOverhead + path.size());
  session_protocol::BlockHeader::Header(MessageType::setVectorRequest, 0, reference).serialize(prefix.data());
  uint8_t* field = prefix.data() + session_protocol::BlockHeader::kSize;
  vxcom::writeLe<uint16_t>(field, static_cast<uint16_t>(path.size()));
  std::memcpy(field + 2, path.data(), path.size());
  vxcom::writeLe<uint64_t>(field + 2 + path.size(), total);
  prefix.back() = static_cast<uint8_t>(elementType);
  return prefix;
}

std::span<const uint8_t> BinmsgConnection::appendVectorChunkHead(std::vector<uint8_t>& heads,
                                                                 const std::vector<uint8_t>& prefix,
                                                                 uint64_t offset, uint32_t count,
                                                                 size_t bytes) {
  const size_t at = heads.size();
  heads.insert(heads.end(), prefix.begin(), prefix.end());
  uint8_t* frame = heads.data() + at;
  vxcom::writeLe<uint32_t>(frame + 4, static_cast<uint32_t>(prefix.size() + bytes));
  // The offset (u64) and the element count (u32) stand before the element type, the prefix's last byte.
  vxcom::writeLe<uint64_t>(frame + prefix.size() - 13, offset);
  vxcom::writeLe<uint32_t>(frame + prefix.size() - 5, count);
  return {frame, prefix.size()};
}

void BinmsgConnection::setVector(const NodePath& path, const void* data, VXVectorElementType_enum elementType,
                                 size_t count, SetValueMode mode) {
  const CurrentCall current = enterCall("setVector", path.string());
  const size_t elementSize = getElementSize(elementType);
  if (elementSize == 0) {
    throwWithLocation(ApiLengthException());
  }
  if (elementType == VX_VECTOR_ELEMENT_TYPE_ASCIIZ && data != nullptr) {
    count = strnlen(static_cast<const char*>(data), count);
  }
  if (data == nullptr) {
    count = 0;
  }
  const std::string& pathText = path.string();
  if (pathText.size() > 0xFFFF) {
    throwWithLocation(ApiLengthException());
  }
  const size_t chunkElements = vectorChunkBytes / elementSize;
  const auto cancel = cancelCallback_.lock();
  const auto progress = progressCallback_.lock();
  const MessageReference reference = nextReference();
  // A set that fails (an error reply, a time-out) leaves the replies of the chunks already sent to come.
  const struct EndedOnFailure {
    BinmsgConnection& connection;
    MessageReference reference;
    int exceptions = std::uncaught_exceptions();
    ~EndedOnFailure() {
      if (std::uncaught_exceptions() > exceptions) connection.noteEndedReference(reference);
    }
  } endedOnFailure{*this, reference};
  // Every chunk frame begins alike; each writes its own length, offset and element count into its copy.
  const std::vector<uint8_t> prefix = vectorChunkPrefix(reference, pathText, count, elementType);
  const auto* bytes = static_cast<const uint8_t*>(data);
  const size_t total = count;
  size_t remaining = count;
  uint32_t chunks = 0;
  uint32_t acknowledged = 0;
  bool cancelled = false;
  // Since when the batch in flight has kept the next one waiting; the epoch while nothing waits.
  TimeTracker::Clock::time_point blockedSince{};
  const auto fraction = [&] { return total == 0 ? 1.0 : static_cast<double>(total - remaining) / total; };
  const auto moreChunks = [&] { return !cancelled && (remaining > 0 || chunks == 0); };

  // The chunks' first bytes, framed per batch (reserved whole, so the pieces pointing into them stay put),
  // and the pieces of a batch.
  std::vector<uint8_t> heads;
  heads.reserve(vectorBatchChunks * prefix.size());
  std::vector<std::span<const uint8_t>> pieces;
  pieces.reserve(2 * vectorBatchChunks);
  while (moreChunks()) {
    // A send into a server that reads slowly lasts as long as it reads: a caller that may end it (Ctrl-C) is
    // asked between the batches and the waits for the batch in flight, as in the wait for the replies.
    threading::interruptionPoint();
    if (socket().writing()) {
      if (cancel && cancel->cancel()) {
        break;
      }
      // A peer that stops taking data would keep this loop waiting for ever: once the batch in flight has
      // been stuck for the transfer warning time, the wait for it is left to the transfer limit.
      const auto now = TimeTracker::Clock::now();
      if (blockedSince == TimeTracker::Clock::time_point{}) {
        blockedSince = now;
      }
      if (now - blockedSince >= timeouts_.transferWarning) {
        socket().awaitWrite();
        blockedSince = {};
      } else {
        socket().waitForActivity(vectorWaitSlice);  // ends once the batch in flight has left or replies came
      }
      collectWhileSending(reference, path, acknowledged);
      continue;
    }
    blockedSince = {};
    // The elements are sent from where the caller holds them; only what the socket does not take at once is
    // copied (writeReferencing), so a chunk costs its first bytes, not a copy of its elements.
    heads.clear();
    pieces.clear();
    size_t batchChunks = 0;
    do {
      if (cancel && cancel->cancel()) {
        cancelled = true;
        break;
      }
      const size_t n = std::min(remaining, chunkElements);
      const size_t offset = total - remaining;
      pieces.push_back(
          appendVectorChunkHead(heads, prefix, offset, static_cast<uint32_t>(n), n * elementSize));
      if (n > 0) {
        pieces.emplace_back(bytes + offset * elementSize, n * elementSize);
      }
      remaining -= n;
      ++chunks;
      ++batchChunks;
    } while (moreChunks() && batchChunks < vectorBatchChunks);
    // The progress is told once per batch: a progress callback's clock reading per chunk costs more than
    // framing the chunk's first bytes.
    if (progress) {
      progress->setProgress(fraction());
    }
    if (!pieces.empty()) {
      socket().writeReferencing(pieces);
    }
    collectWhileSending(reference, path, acknowledged);
  }
  if (progress) {
    progress->setProgress(fraction());
  }

  auto processor = std::make_unique<DeferredVectorSetReplyProcessor>(path);
  if (defersReplies(mode)) {
    deferSetReplies(reference, std::move(processor));
    return;
  }
  socket().flush();
  awaitVectorAcknowledgements(reference, chunks, acknowledged, *processor, cancel.get());
}

void BinmsgConnection::awaitVectorAcknowledgements(MessageReference reference, uint32_t chunks,
                                                   uint32_t acknowledged, SetReplyProcessor& processor,
                                                   const CancelCallback* cancel) {
  timeTracker_->updateTime();
  auto deadline = timeTracker_->lastUpdateTime() + timeouts_.reply;
  while (acknowledged < chunks) {
    pollSocket();
    replyScanIndex_.adjust(receivedMessages_);
    if (noPollTimer_.expired()) {
      dropPendingData(true);
    }
    bool progressed = false;
    for (; replyScanIndex_() < receivedMessages_.size(); ++replyScanIndex_) {
      SessionRawSequence& message = receivedMessages_[replyScanIndex_()];
      if (!isReadyForUse(message)) {
        continue;
      }
      if (message.reference == reference) {
        // An acknowledgement says nothing more than that it came; any other reply goes to the processor,
        // which keeps the first error code.
        if (message.type == MessageType::setVectorReply) {
          message.set(SessionRawSequence::released);
        } else {
          processor.process(take(message));
        }
        ++acknowledged;
        progressed = true;
      } else {
        handToDeferredProcessor(message);
      }
    }
    processor.outcome();
    if (acknowledged >= chunks) {
      break;
    }
    if (progressed) {
      deadline = timeTracker_->lastUpdateTime() + timeouts_.reply;
    } else if (timeTracker_->lastUpdateTime() > deadline) {
      raiseTimeout(timeouts_.reply);
    }
    if (cancel != nullptr && cancel->cancel()) {
      noteEndedReference(reference);  // the acknowledgements still due come late
      break;
    }
    threading::interruptionPoint();
    if (!progressed) {
      // Sleeps in the socket until acknowledgements arrive; the slice bounds the time between looks at
      // the cancel callback and the deadline.
      socket().waitForData(vectorWaitSlice);
    }
  }
}

}  // namespace oxmira
