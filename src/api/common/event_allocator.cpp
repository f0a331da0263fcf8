#include "api/common/event_allocator.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "api/common/pointer_repository.h"
#include "errors/client_exceptions.h"
#include "errors/exception.h"

namespace oxmira {

namespace {
constexpr ByteSize kMinPayloadSize = 1024;
}  // namespace

namespace detail {

ManagedVxEvent::ManagedVxEvent(VXEvent* event, ByteSize payloadSize,
                               std::shared_ptr<VxEventDeallocator> deallocator)
    : deallocator_(std::move(deallocator)), payloadSize_(payloadSize), event_(event) {}

ManagedVxEvent::ManagedVxEvent(ManagedVxEvent&& other) noexcept
    : deallocator_(std::move(other.deallocator_)), payloadSize_(other.payloadSize_), event_(other.event_) {
  other.payloadSize_ = 0;
  other.event_ = nullptr;
}

ManagedVxEvent& ManagedVxEvent::operator=(ManagedVxEvent&& other) {
  if (this == &other) {
    return *this;
  }
  giveBack();
  deallocator_ = other.deallocator_;
  payloadSize_ = other.payloadSize_;
  event_ = other.event_;
  other.payloadSize_ = 0;
  other.event_ = nullptr;
  return *this;
}

ManagedVxEvent::~ManagedVxEvent() {
  giveBack();
}

void ManagedVxEvent::giveBack() noexcept {
  if (event_ != nullptr && deallocator_) {
    try {
      deallocator_->deallocate(event_);
    } catch (...) {
      // A record that its allocator refuses cannot be given back; nothing else can be done with it here.
    }
  }
  event_ = nullptr;
}

VXEvent* ManagedVxEvent::tryGetEvent() const {
  if (event_ == nullptr) {
    throwWithLocation(Exception("Attempt to access freed event"));
  }
  return event_;
}

VXEvent* ManagedVxEvent::release() {
  VXEvent* event = tryGetEvent();
  event_ = nullptr;
  payloadSize_ = 0;
  return event;
}

}  // namespace detail

detail::ManagedVxEvent VxEventAllocator::allocate(ByteSize payloadSize) {
  const ByteSize capacity = std::max(payloadSize, kMinPayloadSize);
  void* block = doAllocate(capacity + kEventHeaderSize);
  std::shared_ptr<VxEventDeallocator> deallocator;
  if (needsDeallocation()) {
    try {
      deallocator = shared_from_this();
    } catch (...) {
      doDeallocate(block);
      throw;
    }
  }
  return detail::ManagedVxEvent(static_cast<VXEvent*>(block), capacity, std::move(deallocator));
}

StaticallySizedVxEventAllocator::StaticallySizedVxEventAllocator(VXEvent& event) : event_(event) {
  resetEvent(event_);
}

void StaticallySizedVxEventAllocator::reset() {
  resetEvent(event_);
}

void* StaticallySizedVxEventAllocator::doAllocate(ByteSize size) {
  if (size > kFullEventSize) {
    throw std::bad_alloc();
  }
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
  return code <= VX_VALUE_TYPE_BOXCAR_VECTOR ? static_cast<VXValueType_enum>(code) : VX_VALUE_TYPE_NONE;
}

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

VxEventHolder allocateFromRawData(VxEventAllocator& allocator, std::string_view path,
                                  VXValueType_enum valueType, uint32_t count,
                                  const std::vector<uint8_t>& bytes) {
  // A count that claims more records than the bytes hold would let decoders read past the copied data.
  const size_t elementSize = arrayElementSize(valueType);
  const uint64_t needed = elementSize != 0 ? uint64_t{count} * elementSize : (count > 1 ? UINT64_MAX : 0);
  if (needed > bytes.size()) {
    throwWithLocation(
        ApiInternalException(fmt::format("Server returned a response, which cannot be deserialized into a "
                                         "VXEvent due to size constraints. ({} > {}) ",
                                         needed == UINT64_MAX ? uint64_t{count} : needed, bytes.size())));
  }
  VxEventHolder holder(allocator.allocate(bytes.size()));
  VXEvent& event = holder.mutableRawEvent();
  initEvent(event, path, count, valueType);  // a refused path gives the record back through the holder
  if (!bytes.empty()) {
    std::memcpy(event.payload, bytes.data(), bytes.size());
  }
  return holder;
}

}  // namespace oxmira
