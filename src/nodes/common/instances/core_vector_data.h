#pragma once
// Vector node values: one whole vector (a waveform, a result array) per element, and the reassembly of the
// transfer blocks in which a device sends it.
//
// A vector reaches the system as one or more `VXVectorData` blocks, each in an event of its own. The blocks
// of one transfer share a sequence number; `VectorAssembler` checks each block against the transfer in
// progress and collects the extra-header bytes and the element bytes until the transfer is complete or has
// failed. `CoreVectorData` is the element type of vector nodes: the element bytes and the raw extra header
// live behind shared pointers, so copies of a value share the bytes and a value moves into a chunk without
// copying them.
//
// In a `VxData<CoreVectorData>` node the last value is the working value: its reassembler holds the transfer
// in progress, and each completed transfer is moved from there into the last chunk (`appendVectorData`).
// Writing a completed transfer never changes bytes that another value still shares: a shared buffer is
// replaced by one of the value's own first.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "api/common/vx_event.h"
#include "io/protocol/device/vxcom/vector_element_type.h"
#include "nodes/common/vx_node.h"
#include "utils/saturating_cast.h"
#include "version/version.h"

namespace oxmira {

// Collects the blocks of one vector transfer. A plain value: copies are deep.
class VectorAssembler {
 public:
  using Bytes = std::vector<uint8_t>;

  VectorAssembler() = default;

  // Checks a block against the transfer in progress; a refused block is logged at severity error with the
  // reason.
  bool isValid(const VXVectorData& block) const;
  // Feeds one block: starts, continues, completes or abandons the transfer.
  void update(const VXVectorData& block);

  // A transfer has ended (completed or failed) and waits to be taken.
  bool isReady() const { return ready_; }
  // A transfer is being collected, or has completed without error.
  bool isValid() const { return valid_; }
  VXVectorElementType_enum elementType() const { return elementType_; }
  uint64_t timestamp() const { return timestamp_; }
  uint8_t extraHeaderFlags() const { return extraHeaderFlags_; }
  const SemVer& extraHeaderVersion() const { return extraHeaderVersion_; }
  const Bytes& dataBytes() const { return dataBytes_; }
  const Bytes& extraHeaderBytes() const { return extraHeaderBytes_; }

  // Only for a complete transfer: exchanges the collected element bytes with `data` and the collected extra
  // header with `extraHeader`, then returns to idle. Otherwise does nothing.
  void swapVectorDataTo(Bytes& data, Bytes& extraHeader);
  // Returns to idle after the ended transfer was taken, keeping the collected bytes.
  void clearReady() {
    ready_ = false;
    valid_ = false;
  }

 private:
  bool isValidFirstBlock(const VXVectorData& block) const;
  bool isValidNextBlock(const VXVectorData& block) const;
  // Starts a new transfer from an accepted first block; false when its sizes cannot be held.
  bool startTransfer(const VXVectorData& block);
  void appendBlockBytes(const VXVectorData& block, size_t byteCount);

  bool ready_ = false;
  bool valid_ = false;
  VXVectorElementType_enum elementType_ = VX_VECTOR_ELEMENT_TYPE_UINT8;
  uint32_t blockCount_ = 0;
  uint64_t receivedElements_ = 0;
  uint64_t totalElements_ = 0;
  uint32_t sequenceNumber_ = 0;
  uint64_t timestamp_ = 0;
  uint8_t extraHeaderFlags_ = 0;
  SemVer extraHeaderVersion_{};
  uint32_t extraHeaderSize_ = 0;
  uint64_t extraHeaderRemaining_ = 0;
  Bytes dataBytes_;
  Bytes extraHeaderBytes_;
};

// One vector node value. Polymorphic: the result vector types derive from it and decode the raw extra header
// in `readExtraHeader`.
class CoreVectorData {
 public:
  using Bytes = std::vector<uint8_t>;

  // Timestamp 0, flags 0, element type uint8, two new empty byte vectors of its own, an idle reassembler.
  CoreVectorData();
  // A value holding a copy of typed elements in a byte vector of its own.
  template <typename E>
  explicit CoreVectorData(const std::vector<E>& elements) : CoreVectorData() {
    setVectorData(elements);
  }
  // Shares the two byte vectors; copies the reassembler (its collected bytes included).
  CoreVectorData(const CoreVectorData& other) = default;
  // Takes over both byte vectors and the reassembler; the source keeps no byte vector.
  CoreVectorData(CoreVectorData&& other) noexcept = default;
  // `updateFrom(other)`: shares other's bytes, leaves this value's reassembler untouched.
  CoreVectorData& operator=(const CoreVectorData& other);
  CoreVectorData& operator=(CoreVectorData&& other) noexcept = default;
  virtual ~CoreVectorData();

  // Decodes the raw extra header; nothing for a plain vector value.
  virtual void readExtraHeader() {}

  // The element bytes and the raw extra header (empty for a value whose byte vectors were moved away).
  const Bytes& vectorData() const;
  const Bytes& rawExtraHeader() const;
  // The shared byte vectors themselves, for holders that keep or compare them.
  const std::shared_ptr<Bytes>& vectorDataPtr() const { return vectorData_; }
  const std::shared_ptr<Bytes>& rawExtraHeaderPtr() const { return rawExtraHeader_; }
  uint8_t extraHeaderFlags() const { return extraHeaderFlags_; }
  const SemVer& extraHeaderVersion() const { return extraHeaderVersion_; }
  const VectorAssembler& assembler() const { return assembler_; }

  bool hasTransferError() const { return (flags & kTransferErrorFlag) != 0; }
  // A device read that was refused leaves the timestamp 0.
  bool hasReadNackError() const { return timestamp == 0; }
  bool receivedValidData() const { return !hasTransferError() && timestamp != 0; }
  // Number of elements: the byte count divided by the element size; VXTypeMismatchException for an unknown
  // type.
  uint64_t getSize() const;

  // Feeds a block to the reassembler; when a transfer ends with it, takes the transfer over and returns true.
  bool updateFrom(const VXVectorData& block);
  // Takes timestamp, flags, element type, the shared byte vectors and the extra-header fields of `other`;
  // always true.
  bool updateFrom(const CoreVectorData& other);
  // Exchanges everything but the two byte vectors.
  void swapPartialData(CoreVectorData& other);

  // Replaces the element bytes by a copy of typed elements in a byte vector of its own; values that shared
  // the previous bytes keep them.
  template <typename E>
  void setVectorData(const std::vector<E>& elements) {
    static_assert(std::is_trivially_copyable_v<E>);
    elementType = elementTypeOf<E>();
    const auto* first = reinterpret_cast<const uint8_t*>(elements.data());
    vectorData_ = std::make_shared<Bytes>(first, first + elements.size() * sizeof(E));
  }

  // The elements as a new vector of T, for T uint8_t, uint16_t, uint32_t, uint64_t, float, double,
  // std::complex<float> or std::complex<double>. Real targets take the real and text types (a text byte read
  // as a signed char), each element through `saturatingCast`; complex targets take the two complex types,
  // each part converted. Any other pairing, an unknown element type or a value without bytes gives an empty
  // vector; bytes short of a whole element at the end are ignored.
  template <typename T>
  std::vector<T> getVectorData() const;

  // The dispatcher behind getVectorData<T>, for callers that dispatch on an element type themselves.
  template <typename T>
  class GetVectorDataDispatcher;

  static constexpr uint8_t kTransferErrorFlag = 2;

  // Timestamp of the transfer (the element timestamp in a node).
  uint64_t timestamp = 0;
  // Status bits; bit value 2: the transfer failed.
  uint8_t flags = 0;
  // Type of the elements in the element bytes.
  VXVectorElementType_enum elementType = VX_VECTOR_ELEMENT_TYPE_UINT8;

 private:
  template <typename E>
  static constexpr VXVectorElementType_enum elementTypeOf();
  // Gives the value byte vectors of its own where another value shares them, before new bytes are written.
  void detachSharedBuffers();

  std::shared_ptr<Bytes> vectorData_;
  std::shared_ptr<Bytes> rawExtraHeader_;
  uint8_t extraHeaderFlags_ = 0;
  SemVer extraHeaderVersion_{};
  VectorAssembler assembler_;
};

template <typename E>
constexpr VXVectorElementType_enum CoreVectorData::elementTypeOf() {
  if constexpr (std::is_same_v<E, uint8_t>) {
    return VX_VECTOR_ELEMENT_TYPE_UINT8;
  } else if constexpr (std::is_same_v<E, uint16_t>) {
    return VX_VECTOR_ELEMENT_TYPE_UINT16;
  } else if constexpr (std::is_same_v<E, uint32_t>) {
    return VX_VECTOR_ELEMENT_TYPE_UINT32;
  } else if constexpr (std::is_same_v<E, uint64_t>) {
    return VX_VECTOR_ELEMENT_TYPE_UINT64;
  } else if constexpr (std::is_same_v<E, float>) {
    return VX_VECTOR_ELEMENT_TYPE_FLOAT;
  } else if constexpr (std::is_same_v<E, double>) {
    return VX_VECTOR_ELEMENT_TYPE_DOUBLE;
  } else if constexpr (sizeof(E) == 2 * sizeof(float) && std::is_same_v<typename E::value_type, float>) {
    return VX_VECTOR_ELEMENT_TYPE_COMPLEX_FLOAT;
  } else {
    static_assert(sizeof(E) == 2 * sizeof(double) && std::is_same_v<typename E::value_type, double>,
                  "no vector element type for this C++ type");
    return VX_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE;
  }
}

namespace detail {
template <typename T>
inline constexpr bool kIsComplex = false;
template <typename T>
inline constexpr bool kIsComplex<std::complex<T>> = true;
}  // namespace detail

template <typename T>
class CoreVectorData::GetVectorDataDispatcher {
 public:
  explicit GetVectorDataDispatcher(const CoreVectorData& value) : value_(value) {}

  template <typename E>
  std::vector<T> apply(VectorTypeTag<E>) const {
    if constexpr (detail::kIsComplex<E> != detail::kIsComplex<T>) {
      return {};
    } else {
      // Text bytes are signed characters, whatever the signedness of plain char.
      using Source = std::conditional_t<std::is_same_v<E, char>, signed char, E>;
      const Bytes& bytes = value_.vectorData();
      std::vector<T> result(bytes.size() / sizeof(Source));
      for (size_t i = 0; i < result.size(); ++i) {
        Source element;
        std::memcpy(&element, bytes.data() + i * sizeof(Source), sizeof(Source));
        result[i] = convert(element);
      }
      return result;
    }
  }

  std::vector<T> error(VXVectorElementType_enum) const { return {}; }

 private:
  template <typename S>
  static T convert(const S& element) {
    if constexpr (detail::kIsComplex<T>) {
      using Part = typename T::value_type;
      return T(static_cast<Part>(element.real()), static_cast<Part>(element.imag()));
    } else {
      return saturatingCast<T>(element);
    }
  }

  const CoreVectorData& value_;
};

template <typename T>
std::vector<T> CoreVectorData::getVectorData() const {
  return dispatchOnVectorType(elementType, GetVectorDataDispatcher<T>(*this));
}

// A vector value has no scalar signal: NaN for every index.
double selectSignal(const CoreVectorData& value, size_t index);

namespace detail {
// The block records of a vector event: the i-th record starts at 296 × i bytes into the payload; a record
// whose head or element bytes would reach past the event's payload area is refused (nullptr, logged).
const VXVectorData* vectorBlockAt(const VXEvent& event, size_t index);
// Advances a chunk's last timestamp (logging a timestamp that goes backwards).
void advanceLastTimestamp(ContinuousTime& time, TickType timestamp);
}  // namespace detail

// Moves one complete vector value into the node's last chunk (a first chunk is grown when the node has none).
template <typename Node, typename T>
void appendCompleteVector(Node& node, T&& value) {
  if (node.empty()) {
    node.growBy(1);
  }
  auto& chunk = node.lastDataChunk();
  detail::advanceLastTimestamp(chunk.time, value.timestamp);
  chunk.data.push_back(std::forward<T>(value));
}

// Decodes a vector event into a vector node: each block goes into the node's working value (its last value);
// each completed or failed transfer is moved into the last chunk (a first chunk is grown when the node has
// none) and the working value starts afresh. Needs VxData<T> defined (include the container header before
// calling).
template <typename Node>
void appendVectorData(Node& node, const VXEvent& event) {
  using T = typename Node::value_type;
  node.checkPath(getPathView(event));
  node.setName(getPathView(event));
  for (size_t i = 0; i < event.count; ++i) {
    const VXVectorData* block = detail::vectorBlockAt(event, i);
    if (block == nullptr) {
      return;
    }
    T& working = node.lastValueRef();
    if (!working.updateFrom(*block)) {
      continue;
    }
    appendCompleteVector(node, std::move(working));
    working = T();
  }
}

}  // namespace oxmira
