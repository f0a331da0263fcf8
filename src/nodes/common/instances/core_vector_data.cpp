/*
 * Reassembles a vector that a device sends as numbered blocks and keeps the finished bytes in
 * buffers shared between copies. Block 0 starts a transfer in the assembler, and later blocks must
 * continue it exactly; the result is ready when the announced element count has arrived, or when a
 * rejected block carries the failure flag. CoreVectorData feeds the assembler, and on completion
 * swaps the bytes into buffers of its own, so copies made earlier keep theirs. The assembler does
 * not know where a payload ends, so blocks read from an event need the bounds checks of
 * vectorBlockAt() first.
 */
#include "nodes/common/instances/core_vector_data.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "errors/exception.h"
#include "io/protocol/device/vxcom/vector_header.h"
#include "logging/log_record.h"
#include "nodes/common/chunk_header.h"

namespace oxmira {

namespace {

using logging::Severity;
using logging::detail::LogRecord;

constexpr uint8_t kFailedTransferFlag = 2;
// The element bytes of a block follow its 296-byte head.
constexpr size_t kBlockHeadSize = sizeof(VXVectorData);
// blockBytes() finds the elements by this size, so a changed struct layout must fail to compile
// instead of shifting the data.
static_assert(kBlockHeadSize == 296);
// Up to this many bytes are reserved when a transfer starts; larger transfers grow as their blocks arrive, so
// a size announced by a device cannot make the system reserve memory it will never receive.
constexpr uint64_t kMaxReservedBytes = uint64_t{64} << 20;

// Points behind the struct, so the block must still lie in its receive buffer; a VXVectorData
// copied by value has no elements after it.
const uint8_t* blockBytes(const VXVectorData& block) {
  return reinterpret_cast<const uint8_t*>(&block) + kBlockHeadSize;
}

size_t elementSize(uint8_t elementType) {
  return getElementSize(static_cast<VXVectorElementType_enum>(elementType));
}

// The flags are the top byte: 0x05000010 gives 5.
uint8_t extraHeaderFlagsOf(uint32_t extraHeaderInfo) {
  return static_cast<uint8_t>(extraHeaderInfo >> 24);
}

// A static object lets the accessors return a reference even when there is no buffer.
const CoreVectorData::Bytes& emptyBytes() {
  static const CoreVectorData::Bytes empty;
  return empty;
}

}  // namespace

// --- VectorAssembler ---

bool VectorAssembler::isValidFirstBlock(const VXVectorData& block) const {
  if ((block.flags & kFailedTransferFlag) != 0) {
    LogRecord(Severity::error) << "Vector transfer: transfer from device failed with flags "
                               << static_cast<unsigned>(block.flags);
    return false;
  }
  if (block.blockOffset != 0) {
    LogRecord(Severity::error) << "Vector transfer: invalid block offset " << block.blockOffset
                               << " for the first block";
    return false;
  }
  // Also protects startTransfer(), which divides by this size.
  if (elementSize(block.elementType) == 0) {
    LogRecord(Severity::error) << "Vector transfer: invalid vector element type "
                               << static_cast<unsigned>(block.elementType);
    return false;
  }
  return true;
}

bool VectorAssembler::isValidNextBlock(const VXVectorData& block) const {
  // Both cases reject the block and differ only in the message. Once valid_ is false, later blocks
  // are turned away until a block 0 starts a new transfer.
  if (!valid_) {
    if (dataBytes_.empty()) {
      LogRecord(Severity::error) << "Vector transfer: received non-zero block " << block.blockNumber
                                 << " as the first block";
    } else {
      LogRecord(Severity::error) << "Vector transfer: skipped block " << block.blockNumber
                                 << " due to previous errors";
    }
    return false;
  }
  if (block.sequenceNumber != sequenceNumber_) {
    LogRecord(Severity::error) << "Vector transfer: sequence number has changed during transfer: "
                               << sequenceNumber_ << "->" << block.sequenceNumber;
    return false;
  }
  if (block.elementType != static_cast<uint8_t>(elementType_)) {
    LogRecord(Severity::error) << "Vector transfer: element type has changed during transfer: "
                               << static_cast<unsigned>(elementType_) << "->"
                               << static_cast<unsigned>(block.elementType);
    return false;
  }
  // blockCount_ counts accepted blocks from 0 and so is the next expected number. With 3 expected
  // and 5 received, the log names blocks 3 - 4 as lost; a repeated block is rejected here as well.
  // Block 0 does not come this way, so the subtraction cannot wrap.
  if (block.blockNumber != blockCount_) {
    LogRecord(Severity::error) << "Vector transfer: lost block(s) " << blockCount_ << " - "
                               << static_cast<uint64_t>(block.blockNumber) - 1;
    return false;
  }
  if (block.blockOffset != receivedElements_) {
    LogRecord(Severity::error) << "Vector transfer: block offset inconsistency " << receivedElements_
                               << " != " << block.blockOffset;
    return false;
  }
  if (block.totalElements != totalElements_) {
    LogRecord(Severity::error) << "Vector transfer: total elements inconsistency " << totalElements_
                               << " != " << block.totalElements;
    return false;
  }
  return true;
}

bool VectorAssembler::isValid(const VXVectorData& block) const {
  return block.blockNumber == 0 ? isValidFirstBlock(block) : isValidNextBlock(block);
}

// The checks come before the first member is changed, so a refused block leaves the collected
// bytes and counters as they were.
bool VectorAssembler::startTransfer(const VXVectorData& block) {
  const uint64_t size = elementSize(block.elementType);
  const uint32_t headerInfo = block.extraHeader[0];
  const uint32_t headerSize = vxcom::getExtraHeaderByteSize(headerInfo);
  // The whole stream in bytes; a count whose byte size does not fit 64 bits cannot be a real transfer.
  if (block.totalElements > std::numeric_limits<uint64_t>::max() / size) {
    LogRecord(Severity::error) << "Vector transfer: total elements " << block.totalElements
                               << " exceed the addressable size";
    return false;
  }
  const uint64_t streamBytes = block.totalElements * size;
  // The extra header is part of the stream, and this check keeps streamBytes - headerSize from
  // wrapping when the reserve size is computed.
  if (headerSize > streamBytes) {
    LogRecord(Severity::error) << "Vector transfer: extra header of " << headerSize
                               << " bytes is longer than the transfer of " << streamBytes << " bytes";
    return false;
  }
  elementType_ = static_cast<VXVectorElementType_enum>(block.elementType);
  extraHeaderFlags_ = extraHeaderFlagsOf(headerInfo);
  extraHeaderVersion_ = vxcom::getExtraHeaderVersion(headerInfo);
  extraHeaderSize_ = headerSize;
  extraHeaderRemaining_ = headerSize;
  sequenceNumber_ = block.sequenceNumber;
  totalElements_ = block.totalElements;
  // A valid block 0 in the middle of a transfer starts over: the counters return to zero and the
  // bytes gathered so far are dropped.
  blockCount_ = 0;
  receivedElements_ = 0;
  dataBytes_.clear();
  dataBytes_.reserve(static_cast<size_t>(std::min(streamBytes - headerSize, kMaxReservedBytes)));
  extraHeaderBytes_.clear();
  extraHeaderBytes_.reserve(headerSize);
  valid_ = true;
  return true;
}

void VectorAssembler::appendBlockBytes(const VXVectorData& block, size_t byteCount) {
  const uint8_t* bytes = blockBytes(block);
  // The extra header may span blocks. With a 20-byte header and 16-byte blocks, the first block
  // goes entirely to the header, and the second gives it 4 bytes and the data 12.
  if (extraHeaderRemaining_ != 0) {
    const size_t headerPart = static_cast<size_t>(std::min<uint64_t>(byteCount, extraHeaderRemaining_));
    extraHeaderBytes_.insert(extraHeaderBytes_.end(), bytes, bytes + headerPart);
    extraHeaderRemaining_ -= headerPart;
    bytes += headerPart;
    byteCount -= headerPart;
  }
  dataBytes_.insert(dataBytes_.end(), bytes, bytes + byteCount);
}

void VectorAssembler::update(const VXVectorData& block) {
  // Taken before validation, so a transfer that fails at its first block still reports that
  // block's time stamp.
  if (block.blockNumber == 0) {
    timestamp_ = block.timestamp;
  }
  if (!isValid(block)) {
    // Only a failure announced by the device makes the result ready while invalid, which lets the
    // owner report it. Other errors are logged and the transfer ends without a result.
    if ((block.flags & kFailedTransferFlag) != 0) {
      ready_ = true;
    }
    valid_ = false;
    return;
  }
  if (block.blockNumber == 0 && !startTransfer(block)) {
    valid_ = false;
    return;
  }
  const uint64_t received = receivedElements_ + block.blockElements;
  // Tested before the bytes are appended, so the buffers do not grow past the announced total.
  if (received > totalElements_) {
    LogRecord(Severity::error) << "Vector transfer: received " << received << " elements, > "
                               << totalElements_ << " expected total elements";
    valid_ = false;
    return;
  }
  appendBlockBytes(block, static_cast<size_t>(block.blockElements) * elementSize(block.elementType));
  ++blockCount_;
  receivedElements_ = received;
  // An empty vector, with zero total elements, is complete after its first block.
  if (receivedElements_ == totalElements_) {
    ready_ = true;
  }
}

void VectorAssembler::swapVectorDataTo(Bytes& data, Bytes& extraHeader) {
  if (!ready_ || !valid_) {
    return;
  }
  // Swapping passes the bytes on without a copy and leaves the receiver's old storage here, where
  // the next startTransfer() clears it.
  dataBytes_.swap(data);
  extraHeaderBytes_.swap(extraHeader);
  clearReady();
}

// --- CoreVectorData ---

CoreVectorData::CoreVectorData()
    : vectorData_(std::make_shared<Bytes>()), rawExtraHeader_(std::make_shared<Bytes>()) {}

CoreVectorData::~CoreVectorData() = default;

CoreVectorData& CoreVectorData::operator=(const CoreVectorData& other) {
  if (this != &other) {
    updateFrom(other);
  }
  return *this;
}

const CoreVectorData::Bytes& CoreVectorData::vectorData() const {
  return vectorData_ ? *vectorData_ : emptyBytes();
}

const CoreVectorData::Bytes& CoreVectorData::rawExtraHeader() const {
  return rawExtraHeader_ ? *rawExtraHeader_ : emptyBytes();
}

uint64_t CoreVectorData::getSize() const {
  // Relies on this being the largest enumerator. The type is tested before the buffer, so an
  // unknown type throws even when there are no bytes.
  if (elementType > VX_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE) {
    throwWithLocation(VXTypeMismatchException("Unknown vector element type " +
                                              std::to_string(static_cast<uint32_t>(elementType))));
  }
  if (!vectorData_) {
    return 0;
  }
  // asciiz counts one byte per element like uint8.
  const size_t size = elementType == VX_VECTOR_ELEMENT_TYPE_ASCIIZ ? 1 : getElementSize(elementType);
  // Integer division ignores an incomplete last element: 20 bytes of 8-byte elements count as 2.
  return size == 0 ? 0 : vectorData_->size() / size;
}

// A use count above 1 means that a copy still refers to the buffer. Swapping new bytes into it
// would change that copy too, so this must run before swapVectorDataTo().
void CoreVectorData::detachSharedBuffers() {
  // The bytes a completed transfer replaces are dropped, so a buffer of one's own need not copy them.
  if (!vectorData_ || vectorData_.use_count() > 1) {
    vectorData_ = std::make_shared<Bytes>();
  }
  if (!rawExtraHeader_ || rawExtraHeader_.use_count() > 1) {
    rawExtraHeader_ = std::make_shared<Bytes>();
  }
}

// True means that a transfer has ended, well or not; false means that more blocks are needed or
// the block was dropped.
bool CoreVectorData::updateFrom(const VXVectorData& block) {
  assembler_.update(block);
  if (!assembler_.isReady()) {
    return false;
  }
  if (assembler_.isValid()) {
    extraHeaderFlags_ = assembler_.extraHeaderFlags();
    extraHeaderVersion_ = assembler_.extraHeaderVersion();
    detachSharedBuffers();
    assembler_.swapVectorDataTo(*vectorData_, *rawExtraHeader_);
    flags = 0;
    readExtraHeader();
  } else {
    // Without this the failed transfer would be reported again with the next block. The buffers
    // keep the bytes of the previous vector, so only the flag tells the reader that the new one
    // did not arrive.
    assembler_.clearReady();
    flags = kTransferErrorFlag;
  }
  timestamp = assembler_.timestamp();
  elementType = assembler_.elementType();
  return true;
}

// Shares both buffers instead of copying bytes. The assembler is left out, so a transfer running
// in this object goes on and one running in `other` is not taken over.
bool CoreVectorData::updateFrom(const CoreVectorData& other) {
  timestamp = other.timestamp;
  flags = other.flags;
  elementType = other.elementType;
  vectorData_ = other.vectorData_;
  rawExtraHeader_ = other.rawExtraHeader_;
  extraHeaderFlags_ = other.extraHeaderFlags_;
  extraHeaderVersion_ = other.extraHeaderVersion_;
  if (!rawExtraHeader().empty()) {
    readExtraHeader();
  }
  return true;
}

// Neither buffer pointer is exchanged: each object keeps its bytes, while element type, flags and
// running transfer come from the other.
void CoreVectorData::swapPartialData(CoreVectorData& other) {
  std::swap(timestamp, other.timestamp);
  std::swap(flags, other.flags);
  std::swap(elementType, other.elementType);
  std::swap(extraHeaderFlags_, other.extraHeaderFlags_);
  std::swap(extraHeaderVersion_, other.extraHeaderVersion_);
  std::swap(assembler_, other.assembler_);
}

double selectSignal(const CoreVectorData&, size_t) {
  return std::numeric_limits<double>::quiet_NaN();
}

namespace detail {

const VXVectorData* vectorBlockAt(const VXEvent& event, size_t index) {
  const size_t capacity = payloadCapacity(event);
  const size_t offset = index * kBlockHeadSize;
  // The head must fit before its fields are read: index 1 starts at byte 296 and needs a capacity
  // of 592.
  if (offset + kBlockHeadSize > capacity) {
    LogRecord(Severity::error) << "Vector transfer: block " << index << " lies outside the event payload";
    return nullptr;
  }
  const auto* block = reinterpret_cast<const VXVectorData*>(event.payload + offset);
  const uint64_t bytes = uint64_t{block->blockElements} * elementSize(block->elementType);
  // The first check keeps this subtraction from wrapping. With a capacity of 1320 and index 0,
  // 1024 bytes remain, so 128 elements of 8 bytes fit and 129 do not. An unknown element type has
  // size 0, passes here and is rejected by the assembler.
  if (bytes > capacity - offset - kBlockHeadSize) {
    LogRecord(Severity::error) << "Vector transfer: block " << index << " with " << block->blockElements
                               << " elements reaches past the event payload";
    return nullptr;
  }
  return block;
}

void advanceLastTimestamp(ContinuousTime& time, TickType timestamp) {
  updateLastTimestamp(time, timestamp);
}

}  // namespace detail

}  // namespace oxmira
