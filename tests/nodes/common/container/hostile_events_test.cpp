// Decoders of node containers against records that lie: small records of the dynamic allocator whose counts
// and inner lengths claim more than the record holds, and events of another value type than the container's.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/common/event_allocator.h"
#include "api/common/vx_event.h"
#include "errors/client_exceptions.h"
#include "errors/exception.h"
#include "nodes/common/container/core_pid_sample.h"
#include "nodes/common/container/core_pwa_wave.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_records.h"
#include "nodes/common/core_samples.h"
#include "nodes/common/core_scalar.h"
#include "nodes/common/core_scope_wave.h"
#include "nodes/common/core_trigger_sample.h"
#include "nodes/common/instances/core_vector_data.h"

namespace oxmira {
namespace {

// A record of the dynamic allocator with a payload of `payloadBytes` (at least 1024), zeroed.
struct SmallEvent {
  // `count` is only what the header claims; it is not checked against the payload size, which lets
  // a test build a record that promises more than it holds.
  SmallEvent(VXValueType_enum type, uint32_t count, size_t payloadBytes = 100)
      : allocator(DynamicVxEventAllocator::create()), holder(allocator->allocate(payloadBytes)) {
    initEvent(holder.mutableRawEvent(), "/dev1/x", count, type);
    // Clears the whole capacity, not just the bytes asked for, so that a field which a test does
    // not set reads as 0 and the results are repeatable.
    std::memset(holder.mutableRawEvent().payload, 0, payloadCapacity(holder.rawEvent()));
  }
  // Naming T at the call fixes how many bytes are written, whatever the type of the literal. The
  // copy works at unaligned offsets but checks no bounds: offset plus size must stay within the
  // payload.
  template <typename T>
  void put(size_t offset, const T& value) {
    std::memcpy(holder.mutableRawEvent().payload + offset, &value, sizeof value);
  }
  const VXEvent& operator*() const { return holder.rawEvent(); }

  // Must stay declared before the holder: members are initialized in this order and the holder is
  // made from the allocator. On destruction the holder goes first.
  std::shared_ptr<DynamicVxEventAllocator> allocator;
  VxEventHolder holder;
};

constexpr size_t kCapacity = 1024;  // what a small record of the dynamic allocator holds

TEST(HostileEvents, TextLengthStopsAtTheSmallRecord) {
  SmallEvent text(VX_VALUE_TYPE_BYTE_ARRAY, 1);
  // The length field comes first and claims almost 4 GiB. The text is cut to 1024 - 5 = 1019
  // bytes: 4 for the length field and one more stay out of it.
  text.put<uint32_t>(0, 0xFFFFFFF0u);
  VxData<std::string> plain(false);
  plain.resize(1);
  plain.appendData(*text);
  EXPECT_EQ(plain.lastDataChunk().data.back().size(), kCapacity - 5);

  SmallEvent stamped(VX_VALUE_TYPE_BYTE_ARRAY_TS, 1);
  // Here the length follows an 8-byte timestamp, so 8 + 4 + 1 = 13 bytes are lost to the text and
  // 1011 remain.
  stamped.put<uint32_t>(8, 0xFFFFFFF0u);
  VxData<CoreString> strings(true);
  strings.resize(1);
  strings.appendData(*stamped);
  EXPECT_EQ(strings.lastDataChunk().data.back().value.size(), kCapacity - 13);
}

TEST(HostileEvents, ErrorRecordsAreBoundedByTheBytesBehindThem) {
  SmallEvent errors(VX_VALUE_TYPE_ERROR, 2, 2 * sizeof(VXError));
  errors.put<uint32_t>(offsetof(VXError, messageLength), 3);
  // Added to the record size of 296 in 32 bits, this length would wrap around to 40 and look
  // harmless, so it also tests the arithmetic of the bounds check.
  errors.put<uint32_t>(sizeof(VXError) + offsetof(VXError, messageLength), 0xFFFFFF00u);
  // The message bytes are all zero, yet the size is 3: the length field decides, not the first
  // zero byte.
  EXPECT_EQ(CoreError(*errors, 0).code.message.size(), 3u);
  // Record 1 starts 296 bytes in: its message may use what follows it, no more.
  EXPECT_EQ(CoreError(*errors, 1).code.message.size(),
            kCapacity - sizeof(VXError) - offsetof(VXError, message) - 1);
}

TEST(HostileEvents, WavesAndVectorBlocksStopAtTheSmallRecord) {
  SmallEvent pwa(VX_VALUE_TYPE_PWA_WAVE, 1);
  // The claimed bin count is the largest a 32-bit field can hold. The expected count is the whole
  // bins that fit into the 1024 - 48 = 976 bytes behind the wave's header.
  pwa.put<uint32_t>(offsetof(VXPWAWave, binCount), 0xFFFFFFFFu);
  VxData<CorePwaWave> waves(true);
  waves.resize(1);
  waves.appendData(*pwa);
  EXPECT_EQ(waves.last().bins.size(), (kCapacity - 48) / sizeof(VXPWASample));

  SmallEvent scope(VX_VALUE_TYPE_SCOPE_WAVE, 1);
  scope.put<uint8_t>(offsetof(VXScopeWave, channelenable), 1);
  scope.put<uint32_t>(offsetof(VXScopeWave, samplecount), 0xFFFFFFFFu);
  VxData<CoreScopeWave> scopes(true);
  scopes.resize(1);
  scopes.appendData(*scope);
  // An upper bound only, at 2 bytes per sample: the wave may come out shorter, but not longer than
  // the record.
  EXPECT_LE(scopes.last().waveSize(), (kCapacity - sizeof(VXScopeWave)) / 2);

  SmallEvent vector(VX_VALUE_TYPE_VECTOR_DATA, 1);
  vector.put<uint8_t>(offsetof(VXVectorData, elementType), VX_VECTOR_ELEMENT_TYPE_DOUBLE);
  vector.put<uint32_t>(offsetof(VXVectorData, blockElements), 200);  // 1600 bytes claimed, 728 there
  // Both element counts agree, so a mismatch between them cannot be the reason for the refusal.
  // Unlike the waves above, a block that is too short is not cut but yields null.
  vector.put<uint64_t>(offsetof(VXVectorData, totalElements), 200);
  EXPECT_EQ(detail::vectorBlockAt(*vector, 0), nullptr);
}

// 200 doubles fed to a demodulator node would be read as 200 records of 64 bytes.
TEST(HostileEvents, EventsOfAnotherValueTypeAreRefusedBeforeAnyRead) {
  // This record is honest, with 200 * 8 = 1600 bytes really there, so only the value type can
  // cause the exception. Read as 64-byte records, the same count would need 12800 bytes.
  SmallEvent doubles(VX_VALUE_TYPE_DOUBLE_DATA, 200, 1600);
  // Each container is a type of its own, so the calls are wrapped to share one list. Every node
  // gets its chunk first, so that a missing chunk cannot be what throws.
  const std::vector<std::function<void(const VXEvent&)>> appends = {
      [](const VXEvent& e) {
        VxData<CoreDemodSample> n(true);
        n.resize(1);
        n.appendData(e);
      },
      [](const VXEvent& e) {
        VxData<CoreAuxInSample> n(true);
        n.resize(1);
        n.appendData(e);
      },
      [](const VXEvent& e) {
        VxData<CoreDioSample> n(true);
        n.resize(1);
        n.appendData(e);
      },
      [](const VXEvent& e) {
        VxData<CoreImpedanceSample> n(true);
        n.resize(1);
        n.appendData(e);
      },
      [](const VXEvent& e) {
        VxData<CoreCounterSample> n(true);
        n.resize(1);
        n.appendData(e);
      },
      [](const VXEvent& e) {
        VxData<CoreTriggerSample> n(true);
        n.resize(1);
        n.appendData(e);
      },
      [](const VXEvent& e) {
        VxData<CorePidSample> n(true);
        n.resize(1);
        n.appendData(e);
      },
      [](const VXEvent& e) {
        VxData<CoreAsyncReply> n(true);
        n.resize(1);
        n.appendData(e);
      },
      [](const VXEvent& e) {
        VxData<CoreComplex> n(true);
        n.resize(1);
        n.appendData(e);
      },
      [](const VXEvent& e) {
        VxData<CoreTreeChange> n(true);
        n.resize(1);
        n.appendData(e);
      },
  };
  for (size_t i = 0; i < appends.size(); ++i) {
    EXPECT_THROW(appends[i](*doubles), ApiTypeMismatchException) << "container " << i;
  }
}

// The value type fits and there is nothing to store, but the node was never given a chunk. The
// exception shows that the chunk is checked even when the count is 0.
TEST(HostileEvents, UnsignedNodeWithoutChunkSaysSoEvenForAnEmptyEvent) {
  SmallEvent empty(VX_VALUE_TYPE_UNSIGNED_INTEGER_DATA, 0);
  VxData<uint64_t> node(false);
  EXPECT_THROW(node.appendData(*empty), Exception);
}

}  // namespace
}  // namespace oxmira
