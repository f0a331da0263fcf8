// Setting values over the binary-message connection.

#include <cstring>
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
// Chunks are framed into batches of about this many bytes, one piece and one write each.
constexpr size_t vectorBatchBytes = 262144;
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
  const MessageReference reference = referenceGenerator_.next();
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
  return setScalar<double>(path, value, mode);
}

std::optional<int64_t> BinmsgConnection::setIntegerData(const NodePath& path, int64_t value, SetValueMode mode) {
  return setScalar<int64_t>(path, value, mode);
}

std::optional<std::complex<double>> BinmsgConnection::setComplexData(const NodePath& path,
                                                                     const std::complex<double>& value,
                                                                     SetValueMode mode) {
  return setScalar<std::complex<double>>(path, value, mode);
}

void BinmsgConnection::setBinaryData(const NodePath& path, const std::vector<unsigned char>& value,
                                     SetValueMode mode) {
  if (value.size() > std::numeric_limits<uint32_t>::max()) {
    throwWithLocation(ApiLengthException());
  }
  checkConnected();
  appendStringToMessage(path.string());
  appendToMessage(static_cast<uint32_t>(value.size()));
  auto& buffer = socket().sessionBuffer();
  buffer.insert(buffer.end(), value.begin(), value.end());
  const MessageReference reference = referenceGenerator_.next();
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
  setBinaryData(path, std::vector<unsigned char>(value.begin(), value.end()), mode);
}

void BinmsgConnection::keepAliveWhileSending(MessageReference reference, uint32_t& acknowledged) {
  if (!keepAliveTimer_.expiredAfterUpdate()) {
    return;
  }
  keepAliveTimer_.restart();
  pollSocket();
  scanForOtherErrors(0);
  replyScanIndex_.adjust(receivedMessages_);
  if (noPollTimer_.expired()) {
    dropPendingData(true);
  }
  for (size_t i = replyScanIndex_(); i < receivedMessages_.size(); ++i) {
    SessionRawSequence& message = receivedMessages_[i];
    if (isReadyForUse(message) && message.reference == reference) {
      message.set(SessionRawSequence::released);
      checkReplyType(message, MessageType::setVectorReply);
      ++acknowledged;
    }
  }
}

void BinmsgConnection::appendVectorChunk(std::vector<uint8_t>& batch, MessageReference reference,
                                         const std::string& path, uint64_t total, uint64_t offset,
                                         uint32_t count, VXVectorElementType_enum elementType,
                                         const uint8_t* elements, size_t bytes) {
  const size_t prefix = vectorChunkOverhead + path.size();
  const size_t at = batch.size();
  batch.resize(at + prefix);
  session_protocol::BlockHeader::Header(MessageType::setVectorRequest, static_cast<uint32_t>(prefix + bytes),
                                        reference)
      .serialize(batch.data() + at);
  uint8_t* field = batch.data() + at + session_protocol::BlockHeader::kSize;
  vxcom::writeLe<uint16_t>(field, static_cast<uint16_t>(path.size()));
  std::memcpy(field + 2, path.data(), path.size());
  field += 2 + path.size();
  vxcom::writeLe<uint64_t>(field, total);
  vxcom::writeLe<uint64_t>(field + 8, offset);
  vxcom::writeLe<uint32_t>(field + 16, count);
  field[20] = static_cast<uint8_t>(elementType);
  if (bytes > 0) {
    batch.insert(batch.end(), elements, elements + bytes);
  }
}

void BinmsgConnection::setVector(const NodePath& path, const void* data, VXVectorElementType_enum elementType,
                                 size_t count, SetValueMode mode) {
  checkConnected();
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
  const MessageReference reference = referenceGenerator_.next();
  const auto* bytes = static_cast<const uint8_t*>(data);
  const size_t total = count;
  size_t remaining = count;
  uint32_t chunks = 0;
  uint32_t acknowledged = 0;
  bool cancelled = false;
  std::optional<TimeTracker::Clock::time_point> blockedSince;
  const auto fraction = [&] { return total == 0 ? 1.0 : static_cast<double>(total - remaining) / total; };
  const auto moreChunks = [&] { return !cancelled && (remaining > 0 || chunks == 0); };

  while (moreChunks()) {
    if (socket().willBlock()) {
      if (cancel && cancel->cancel()) {
        break;
      }
      // A peer that stops taking data would keep this loop waiting for ever: once the batch in flight has
      // been stuck for the transfer warning time, the flush waits for it, within the transfer limit.
      const auto now = TimeTracker::Clock::now();
      if (!blockedSince) {
        blockedSince = now;
      } else if (now - *blockedSince >= timeouts_.transferWarning) {
        socket().flush();
        blockedSince.reset();
      }
      // Ends as soon as the batch in flight has left or acknowledgements arrive.
      socket().waitForActivity(vectorWaitSlice);
      keepAliveWhileSending(reference, acknowledged);
      continue;
    }
    blockedSince.reset();
    if (socket().almostFull()) {
      socket().flush();  // the batch in flight has left: the full one goes without a wait
    }
    // The chunks are framed straight into one piece of about vectorBatchBytes: a frame costs a copy of its
    // elements, not a piece and a system call of its own.
    auto& batch = socket().sessionBuffer();
    batch.reserve(vectorBatchBytes + vectorChunkBytes + vectorChunkOverhead + pathText.size());
    do {
      if (cancel && cancel->cancel()) {
        cancelled = true;
        break;
      }
      const size_t n = std::min(remaining, chunkElements);
      const size_t offset = total - remaining;
      appendVectorChunk(batch, reference, pathText, total, offset, n, elementType,
                        n > 0 ? bytes + offset * elementSize : nullptr, n * elementSize);
      remaining -= n;
      ++chunks;
      if (progress) {
        progress->setProgress(fraction());
      }
    } while (moreChunks() && batch.size() < vectorBatchBytes);
    if (!batch.empty()) {
      socket().writeFrames();
    }
    keepAliveWhileSending(reference, acknowledged);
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
      throwWithLocation(ApiTimeoutException());
    }
    if (cancel != nullptr && cancel->cancel()) {
      break;
    }
    if (!progressed) {
      // Sleeps in the socket until acknowledgements arrive; the slice bounds the time between looks at
      // the cancel callback and the deadline.
      socket().waitForData(vectorWaitSlice);
    }
  }
}

}  // namespace oxmira
