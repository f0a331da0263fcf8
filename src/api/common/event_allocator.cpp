/*
 * Hands out event records and controls who gives them back. `allocate` takes a block from the
 * concrete allocator's `doAllocate` and wraps it in a `ManagedVxEvent`, which returns it through
 * its deallocator when destroyed, unless `release` passes the bare pointer on. `VxEventHolder`
 * puts checked access on top of that. Raw payload bytes are measured against the records they
 * claim to hold before any block is taken for them.
 */
#include "api/common/event_allocator.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "api/common/event_view.h"
#include "api/common/pointer_repository.h"
#include "errors/client_exceptions.h"
#include "errors/exception.h"

namespace oxmira {

namespace {
constexpr ByteSize kMinPayloadSize = 1024;
}  // namespace

namespace detail {

namespace {

// Gives the record back to the allocator's deallocator after letting go of what its payload points at.
class OwnerKeepingDeallocator final : public VxEventDeallocator {
 public:
  OwnerKeepingDeallocator(std::shared_ptr<VxEventDeallocator> deallocator, std::shared_ptr<const void> owner)
      : deallocator_(std::move(deallocator)), owner_(std::move(owner)) {}

  void deallocate(VXEvent* event) override {
    // After this the payload may point at freed memory, so the deallocator called next must not
    // read through it.
    owner_.reset();
    deallocator_->deallocate(event);
  }

 private:
  std::shared_ptr<VxEventDeallocator> deallocator_;
  std::shared_ptr<const void> owner_;
};

}  // namespace

ManagedVxEvent::ManagedVxEvent(VXEvent* event, ByteSize payloadSize,
                               std::shared_ptr<VxEventDeallocator> deallocator)
    : deallocator_(std::move(deallocator)), payloadSize_(payloadSize), event_(event) {}

// `other` ends up without event or deallocator, so its destructor gives nothing back and the
// record is returned once.
ManagedVxEvent::ManagedVxEvent(ManagedVxEvent&& other) noexcept
    : deallocator_(std::move(other.deallocator_)),
      payloadSize_(other.payloadSize_),
      payloadKept_(std::exchange(other.payloadKept_, false)),
      event_(other.event_) {
  other.payloadSize_ = 0;
  other.event_ = nullptr;
}

ManagedVxEvent& ManagedVxEvent::operator=(ManagedVxEvent&& other) {
  if (this == &other) {
    return *this;
  }
  // The record held so far goes back first, since its deallocator is overwritten next. The
  // self-assignment test above keeps this from giving back the very record being assigned.
  giveBack();
  deallocator_ = other.deallocator_;
  payloadSize_ = other.payloadSize_;
  payloadKept_ = std::exchange(other.payloadKept_, false);
  event_ = other.event_;
  other.payloadSize_ = 0;
  other.event_ = nullptr;
  return *this;
}

ManagedVxEvent::~ManagedVxEvent() {
  giveBack();
}

// Runs from the destructor, so no exception may leave it. Without a deallocator the record is
// merely forgotten, as its storage is not this object's to return. Clearing `event_` makes a
// second call do nothing.
void ManagedVxEvent::giveBack() noexcept {
  if (event_ != nullptr && deallocator_) {
    try {
      deallocator_->deallocate(event_);
    } catch (...) {
      // A record that its allocator refuses cannot be given back; nothing else can be done with it here.
    }
  }
  event_ = nullptr;
  payloadKept_ = false;
}

// Ties `owner`'s lifetime to the record by wrapping the current deallocator, so repeated calls
// nest and each owner is let go when the record goes back. On false nothing is kept: `owner` is
// dropped as the call returns, and a payload pointing into it needs another holder.
bool ManagedVxEvent::keepUntilGivenBack(std::shared_ptr<const void> owner) {
  if (event_ == nullptr || !deallocator_) {
    return false;
  }
  deallocator_ = std::make_shared<OwnerKeepingDeallocator>(std::move(deallocator_), std::move(owner));
  payloadKept_ = true;
  return true;
}

VXEvent* ManagedVxEvent::tryGetEvent() const {
  if (event_ == nullptr) {
    throwWithLocation(Exception("Attempt to access freed event"));
  }
  return event_;
}

VXEvent* ManagedVxEvent::release() {
  VXEvent* event = tryGetEvent();
  // A payload outside the record may live in the kept owner, which can disappear along with this
  // object. It is therefore copied into the record before the bare pointer leaves.
  if (std::exchange(payloadKept_, false) && event->payload != event->inlinePayload) {
    const size_t bytes = size_t{event->count} * arrayElementSize(static_cast<VXValueType_enum>(event->valueType));
    // Three doubles make 3 * 8 = 24 bytes. The limit is the record's own payload size, so the copy
    // cannot run past the block.
    std::memmove(event->inlinePayload, event->payload, std::min<size_t>(bytes, payloadSize_));
    event->payload = event->inlinePayload;
    detail::trackPayloadCapacity(event, std::min<size_t>(bytes, payloadSize_));
  }
  // From here the caller owns the record; the destructor finds no event and gives nothing back.
  event_ = nullptr;
  payloadSize_ = 0;
  return event;
}

}  // namespace detail

detail::ManagedVxEvent VxEventAllocator::allocate(ByteSize payloadSize) {
  // Requests of 0 or 100 bytes both get 1024; one of 5000 stays 5000.
  const ByteSize capacity = std::max(payloadSize, kMinPayloadSize);
  // Compared before adding the header, which could wrap the block size.
  constexpr ByteSize kLargestPayload = std::numeric_limits<ByteSize>::max() - kEventHeaderSize;
  if (capacity > kLargestPayload) {
    detail::throwEventSizeError(payloadSize, kLargestPayload);
  }
  void* block = doAllocate(capacity + kEventHeaderSize);
  std::shared_ptr<VxEventDeallocator> deallocator;
  if (needsDeallocation()) {
    try {
      // The shared pointer keeps the allocator alive until the record has gone back. It throws
      // when no `shared_ptr` owns the allocator, and the block is then returned here because no
      // `ManagedVxEvent` holds it yet.
      deallocator = shared_from_this();
    } catch (...) {
      doDeallocate(block);
      throw;
    }
  }
  auto* event = static_cast<VXEvent*>(block);
  // The payload is the block's own from the start, so its capacity reads as the size allocated even before
  // the record is filled in.
  event->payload = event->inlinePayload;
  detail::trackPayloadCapacity(event, capacity);
  return detail::ManagedVxEvent(event, capacity, std::move(deallocator));
}

// Keeps a reference to the caller's record, which must outlive the allocator.
StaticallySizedVxEventAllocator::StaticallySizedVxEventAllocator(VXEvent& event) : event_(event) {
  resetEvent(event_);
}

StaticallySizedVxEventAllocator::~StaticallySizedVxEventAllocator() {
  detail::untrackPayloadCapacity(&event_);  // the caller's record is full-size again
}

void StaticallySizedVxEventAllocator::reset() {
  resetEvent(event_);
}

void* StaticallySizedVxEventAllocator::doAllocate(ByteSize size) {
  // `size` already includes the event header, so it is compared with the full event size and not
  // with a payload size.
  if (size > kFullEventSize) {
    throw std::bad_alloc();
  }
  // Each allocation hands out the same record, so a new one wipes what an earlier one wrote.
  resetEvent(event_);
  return &event_;
}

const VXEvent& VxEventHolder::checkedEvent() const {
  if (empty()) {
    throwWithLocation(Exception("Attempt to access empty event holder."));
  }
  return *event_;
}

VXEvent& VxEventHolder::mutableRawEvent() {
  // Called only for its exception on an empty holder.
  checkedEvent();
  return *event_;
}

const VXEvent& VxEventHolder::rawEvent() const {
  return checkedEvent();
}

std::string_view VxEventHolder::path() const {
  return getPathView(checkedEvent());
}

std::string VxEventHolder::getPathLower() const {
  return oxmira::getPathLower(checkedEvent());
}

VXValueType_enum VxEventHolder::valueType() const {
  const uint32_t code = checkedEvent().valueType;
  // The boxcar vector is the upper bound: a kind with a higher code reads as NONE, and
  // `ensureValidEvent` drops it, until this bound is raised.
  return code <= VX_VALUE_TYPE_BOXCAR_VECTOR ? static_cast<VXValueType_enum>(code) : VX_VALUE_TYPE_NONE;
}

// Changes the count alone; payload bytes and capacity stay as they are. An equal count is
// accepted.
void VxEventHolder::shrinkToCount(uint32_t count) {
  VXEvent& event = mutableRawEvent();
  if (count > event.count) {
    throwWithLocation(Exception("Attempt to increase element count."));
  }
  event.count = count;
}

VXEvent* VxEventHolder::release() && {
  return event_.release();
}

// On `nullopt` the holder has not been moved from, so the caller's object still owns any record it
// had.
std::optional<VxEventHolder> ensureValidEvent(VxEventHolder&& holder) {
  if (holder.empty() || holder.valueType() == VX_VALUE_TYPE_NONE) {
    return std::nullopt;
  }
  return std::optional<VxEventHolder>(std::move(holder));
}

VxEventHolder allocateNominalSizeEvent(VxEventAllocator& allocator) {
  VxEventHolder holder(allocator.allocate(kNominalPayloadSize));
  VXEvent& event = holder.mutableRawEvent();
  event.payload = event.inlinePayload;
  return holder;
}

// Returns 0 for kinds without a fixed element size here, such as byte arrays and vectors.
// `checkRawRecords` then allows at most one record, so a new fixed-size array kind needs its own
// case.
size_t arrayElementSize(VXValueType_enum valueType) {
  switch (valueType) {
    case VX_VALUE_TYPE_DOUBLE_DATA:
    case VX_VALUE_TYPE_INTEGER_DATA:
    case VX_VALUE_TYPE_UNSIGNED_INTEGER_DATA:
      return 8;
    case VX_VALUE_TYPE_DEMOD_SAMPLE:
      return sizeof(VXDemodSample);
    case VX_VALUE_TYPE_AUXIN_SAMPLE:
      return sizeof(VXAuxInSample);
    case VX_VALUE_TYPE_DIO_SAMPLE:
      return sizeof(VXDIOSample);
    case VX_VALUE_TYPE_TREE_CHANGE_DATA_OLD:
      return sizeof(TreeChange);
    case VX_VALUE_TYPE_DOUBLE_DATA_TS:
      return sizeof(VXDoubleDataTS);
    case VX_VALUE_TYPE_INTEGER_DATA_TS:
      return sizeof(VXIntegerDataTS);
    case VX_VALUE_TYPE_COMPLEX_DATA:
      return sizeof(VXComplexData);
    case VX_VALUE_TYPE_CNT_SAMPLE:
      return sizeof(VXCntSample);
    case VX_VALUE_TYPE_TRIG_SAMPLE:
      return sizeof(VXTrigSample);
    case VX_VALUE_TYPE_TREE_CHANGE_DATA:
      return sizeof(VXTreeChangeData);
    case VX_VALUE_TYPE_ASYNC_REPLY:
      return sizeof(VXAsyncReply);
    case VX_VALUE_TYPE_IMPEDANCE_SAMPLE:
      return sizeof(VXImpedanceSample);
    case VX_VALUE_TYPE_ERROR:
      return sizeof(VXError);
    default:
      return 0;
  }
}

namespace {

template <typename T>
T rawFieldAt(const std::vector<uint8_t>& bytes, size_t offset) {
  // Copied bytewise because the offset need not be aligned for `T`. There is no bounds check:
  // callers first make sure that the field lies within `bytes`.
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// Refuses raw payload bytes whose records reach past them: the count of an array kind, more than one record
// of a single-record kind, a text's length, every error record's message and a vector block's elements.
void checkRawRecords(VXValueType_enum valueType, uint32_t count, const std::vector<uint8_t>& bytes) {
  const uint64_t given = bytes.size();
  const auto need = [given](uint64_t requested) {
    if (requested > given) {
      detail::throwEventSizeError(requested, given);
    }
  };
  const size_t elementSize = arrayElementSize(valueType);
  if (elementSize == 0 && count > 1) {
    detail::throwEventSizeError(count, given);
  }
  // Multiplied in 64 bits so that a large 32-bit count cannot wrap to a small size. It also
  // guarantees that the fixed part of each error record read below is present.
  need(uint64_t{count} * elementSize);
  if (count == 0) {
    return;
  }
  switch (valueType) {
    case VX_VALUE_TYPE_ERROR:
      for (uint64_t i = 0; i < count; ++i) {
        const uint64_t message = i * sizeof(VXError) + offsetof(VXError, message);
        // The length is the 32-bit field just before the text. One byte more than that is
        // required, so a length of 5 asks for 6 bytes from `message` on.
        need(message + rawFieldAt<uint32_t>(bytes, message - 4) + 1);
      }
      break;
    case VX_VALUE_TYPE_BYTE_ARRAY:
      // Asked for on its own first, so that the length at offset 0 can be read at all before the
      // text's extent is computed from it.
      need(offsetof(VXByteArray, bytes));
      need(offsetof(VXByteArray, bytes) + uint64_t{rawFieldAt<uint32_t>(bytes, 0)} + 1);
      break;
    case VX_VALUE_TYPE_BYTE_ARRAY_TS:
      need(offsetof(VXByteArrayTS, bytes));
      need(offsetof(VXByteArrayTS, bytes) + uint64_t{rawFieldAt<uint32_t>(bytes, 8)} + 1);
      break;
    case VX_VALUE_TYPE_VECTOR_DATA:
    case VX_VALUE_TYPE_GENERATOR_WAVEFORM_VECTOR:
    case VX_VALUE_TYPE_RESULT_LOGGER_VECTOR:
    case VX_VALUE_TYPE_SCOPE_VECTOR:
    case VX_VALUE_TYPE_DEMOD_VECTOR:
    case VX_VALUE_TYPE_PID_VECTOR:
    case VX_VALUE_TYPE_BOXCAR_VECTOR: {
      // The fixed header must be present before its element type and count are read. With 100
      // elements of 4 bytes, 400 more bytes are then needed after it.
      need(sizeof(VXVectorData));
      const auto elementType =
          getElementType(rawFieldAt<uint8_t>(bytes, offsetof(VXVectorData, elementType)));
      const uint32_t elements = rawFieldAt<uint32_t>(bytes, offsetof(VXVectorData, blockElements));
      need(sizeof(VXVectorData) + uint64_t{elements} * getElementSize(elementType));
      break;
    }
    default:
      break;  // waves of nodes are bounded by the record's capacity when decoded
  }
}

}  // namespace

VxEventHolder allocateFromRawData(VxEventAllocator& allocator, std::string_view path,
                                  VXValueType_enum valueType, uint32_t count,
                                  const std::vector<uint8_t>& bytes) {
  // Comes before the allocation, so refused bytes neither take a block nor overwrite a shared
  // record.
  checkRawRecords(valueType, count, bytes);
  // 20 bytes still get a block with 1024 bytes of payload; the tracked capacity is narrowed to 20
  // at the end.
  VxEventHolder holder(allocator.allocate(bytes.size()));
  VXEvent& event = holder.mutableRawEvent();
  initEvent(event, path, count, valueType);  // a refused path gives the record back through the holder
  // An empty vector may have a null `data()`, which `memcpy` does not accept even for zero bytes.
  if (!bytes.empty()) {
    std::memcpy(event.payload, bytes.data(), bytes.size());
  }
  // Decoders read no further than the bytes given, whatever the records claim.
  detail::trackPayloadCapacity(&event, bytes.size());
  return holder;
}

}  // namespace oxmira
