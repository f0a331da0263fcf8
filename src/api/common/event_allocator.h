#pragma once
// Allocators, owning handles and holders of event records.
//
// Producers of events never create records ad hoc: they ask the `VxEventAllocator` that their caller hands
// in. Polls and gets allocate one record per delivered value and return it inside a `VxEventHolder`; dropping
// the holder gives the record back. `StaticallySizedVxEventAllocator` wraps one full-size record that the
// caller owns; `DynamicVxEventAllocator` hands out heap blocks of the size asked for, keeps one nominal-size
// block for reuse and reports the bytes it holds through the gauge "event_allocator_size_bytes".
//
// Neither allocator has a lock: an allocator and its records are used by one thread at a time.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/common/vx_event.h"

namespace oxmira {

template <typename T>
class Gauge;
class MetricsRegistry;
class PointerRepository;

using ByteSize = uint64_t;

// Takes event records back.
class VxEventDeallocator {
 public:
  virtual ~VxEventDeallocator() = default;
  virtual void deallocate(VXEvent* event) = 0;
};

namespace detail {

// The owning handle of one record: knows the record, its payload capacity and the deallocator it goes back
// to, and keeps that deallocator alive. Move-only.
class ManagedVxEvent {
 public:
  ManagedVxEvent() = default;
  ManagedVxEvent(VXEvent* event, ByteSize payloadSize, std::shared_ptr<VxEventDeallocator> deallocator);
  ManagedVxEvent(ManagedVxEvent&& other) noexcept;
  ManagedVxEvent& operator=(ManagedVxEvent&& other);
  ManagedVxEvent(const ManagedVxEvent&) = delete;
  ManagedVxEvent& operator=(const ManagedVxEvent&) = delete;
  ~ManagedVxEvent();

  // The record; each throws Exception "Attempt to access freed event" when none is held.
  VXEvent* tryGetEvent() const;
  VXEvent* operator->() { return tryGetEvent(); }
  const VXEvent* operator->() const { return tryGetEvent(); }
  VXEvent& operator*() { return *tryGetEvent(); }
  const VXEvent& operator*() const { return *tryGetEvent(); }
  // Stops holding the record without giving it back. A payload that a kept owner holds (an array of records)
  // is first copied into the record's own area, since the owner goes with the handle.
  VXEvent* release();

  ByteSize payloadSize() const noexcept { return payloadSize_; }
  bool holdsEvent() const noexcept { return event_ != nullptr; }
  // Keeps `owner`, which holds the record's payload (an array of records), alive until the record is given
  // back. False, with nothing changed, for a record that is never given back (a caller's own record), which
  // may outlive any handle.
  bool keepUntilGivenBack(std::shared_ptr<const void> owner);

 private:
  void giveBack() noexcept;

  std::shared_ptr<VxEventDeallocator> deallocator_;
  ByteSize payloadSize_ = 0;
  bool payloadKept_ = false;
  VXEvent* event_ = nullptr;
};

}  // namespace detail

// Base of the allocators. An allocator whose records must be given back lives in a std::shared_ptr.
class VxEventAllocator : public VxEventDeallocator, public std::enable_shared_from_this<VxEventAllocator> {
 public:
  ~VxEventAllocator() override = default;
  void deallocate(VXEvent* event) final { doDeallocate(event); }

  // The largest block the allocator can hand out, header included.
  virtual ByteSize maxAvailableSize() const = 0;
  ByteSize maxPayloadSize() const { return maxAvailableSize() - kEventHeaderSize; }

  // A record with a payload area of at least max(payloadSize, 1024) bytes; its fields are not initialised.
  detail::ManagedVxEvent allocate(ByteSize payloadSize);

 protected:
  virtual void* doAllocate(ByteSize size) = 0;
  virtual bool needsDeallocation() const = 0;
  virtual void doDeallocate(void* block) = 0;
};

// Wraps one full-size record that the caller owns and that outlives the allocator. Every allocation returns
// (and resets) that same record, so callers allocate one event at a time.
class StaticallySizedVxEventAllocator : public VxEventAllocator {
 public:
  explicit StaticallySizedVxEventAllocator(VXEvent& event);
  ~StaticallySizedVxEventAllocator() override;
  void reset();
  ByteSize maxAvailableSize() const override { return kFullEventSize; }

 protected:
  void* doAllocate(ByteSize size) override;
  bool needsDeallocation() const override { return false; }
  void doDeallocate(void*) override {}

 private:
  VXEvent& event_;
};

// Hands out heap blocks of the size asked for and keeps one nominal-size block as a spare for reuse.
class DynamicVxEventAllocator : public VxEventAllocator {
 public:
  // Uses the registry's live gauge "event_allocator_size_bytes" or registers a new one.
  static std::shared_ptr<DynamicVxEventAllocator> create(MetricsRegistry& registry);
  // The same with a gauge that no registry holds.
  static std::shared_ptr<DynamicVxEventAllocator> create();

  explicit DynamicVxEventAllocator(std::shared_ptr<Gauge<uint64_t>> gauge);
  ~DynamicVxEventAllocator() override;

  ByteSize maxAvailableSize() const override;
  // Blocks the repository tracks: handed-out blocks plus the spare block.
  size_t size() const;
  const std::shared_ptr<Gauge<uint64_t>>& gauge() const { return gauge_; }

 protected:
  void* doAllocate(ByteSize size) override;
  bool needsDeallocation() const override { return true; }
  void doDeallocate(void* block) override;

 private:
  std::unique_ptr<PointerRepository> repository_;
  std::map<void*, ByteSize> sizes_;
  std::shared_ptr<Gauge<uint64_t>> gauge_;
  void* spare_ = nullptr;
};

// The movable owner of one record that the rest of the system passes around; every access on an empty holder
// throws Exception "Attempt to access empty event holder.".
class VxEventHolder {
 public:
  VxEventHolder() = default;
  explicit VxEventHolder(detail::ManagedVxEvent event) : event_(std::move(event)) {}

  bool empty() const noexcept { return !event_.holdsEvent(); }
  VXEvent& mutableRawEvent();
  const VXEvent& rawEvent() const;
  std::string_view path() const;
  std::string getPathLower() const;
  // The record's code when it is below 77, else 0.
  VXValueType_enum valueType() const;
  // Lowers the record's count; a larger count throws Exception "Attempt to increase element count.".
  void shrinkToCount(uint32_t count);
  // Payload capacity of the held record; only valid while a record is held.
  ByteSize payloadSize() const noexcept { return event_.payloadSize(); }
  // For a record whose payload points at storage that `owner` keeps (a received frame's bytes) instead of
  // its own area: the holder keeps `owner` until the record goes back. False, with nothing changed, when
  // the record would outlive the holder (StaticallySizedVxEventAllocator): its payload must be its own.
  bool keepPayloadOwner(std::shared_ptr<const void> owner) { return event_.keepUntilGivenBack(std::move(owner)); }
  VXEvent* release() &&;

 private:
  const VXEvent& checkedEvent() const;

  detail::ManagedVxEvent event_;
};

// Empty when the holder is empty or its value type is 0 (codes above 76 included).
std::optional<VxEventHolder> ensureValidEvent(VxEventHolder&& holder);
// A record with a 4194304-byte payload whose payload points at its inline area; other fields are unset.
VxEventHolder allocateNominalSizeEvent(VxEventAllocator& allocator);
// A record initialised with the path, count and value type whose payload starts with `bytes`. The count and
// the inner lengths of the records (texts, error messages, vector blocks) must fit the bytes, else the size
// error (ApiInternalException) is thrown before anything is allocated. The record's payload capacity is the
// bytes given, so decoders never read further.
VxEventHolder allocateFromRawData(VxEventAllocator& allocator, std::string_view path,
                                  VXValueType_enum valueType, uint32_t count,
                                  const std::vector<uint8_t>& bytes);

// Byte size of one payload element of an array value type; 0 for single-record and payload-less codes.
size_t arrayElementSize(VXValueType_enum valueType);

}  // namespace oxmira
