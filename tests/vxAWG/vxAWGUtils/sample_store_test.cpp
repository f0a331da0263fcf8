// The store of large sample and marker buffers: the room a buffer is made with, the requests a kept buffer
// serves, what it does not keep, and its bound, the buffers kept longest going first. The store is the
// process's: each test counts what it changes, with sizes of its own.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "vxAWG/vxAWGUtils/sample_store.h"

namespace oxmira::testing {
namespace {

constexpr std::size_t kKiB = 1024;

TEST(SampleStore, MakesABufferWithTheRoomOfItsClass) {
  struct Row {
    std::size_t bytes;
    std::size_t classBytes;
  };
  for (const Row& row : {Row{64 * kKiB, 64 * kKiB}, Row{64 * kKiB + 1, 80 * kKiB}, Row{80 * kKiB, 80 * kKiB},
                         Row{112 * kKiB + 8, 128 * kKiB}, Row{(3u << 20) - 8, 3u << 20},
                         Row{(1u << 20) + 8, (5u << 20) / 4}}) {
    SCOPED_TRACE(row.bytes);
    EXPECT_EQ(SampleStore::classBytes(row.bytes), row.classBytes);
  }
  EXPECT_EQ(SampleStore::values(100 * kKiB / 8).capacity(), 112 * kKiB / 8);
  EXPECT_EQ(SampleStore::markers(100 * kKiB).capacity(), 112 * kKiB);
  // Below the smallest, the room asked for; so too where the class is beyond what the store keeps, which it
  // would never keep (reserved room only: no page is touched).
  EXPECT_EQ(SampleStore::values(1000).capacity(), 1000u);
  for (const std::size_t bytes : {SampleStore::kKeptBytes + 8, SampleStore::kKeptBytes * 3 / 2 + 8}) {
    SCOPED_TRACE(bytes);
    ASSERT_GT(SampleStore::classBytes(bytes), SampleStore::kKeptBytes);
    EXPECT_EQ(SampleStore::values(bytes / 8).capacity(), bytes / 8);
    EXPECT_EQ(SampleStore::markers(bytes).capacity(), bytes);
  }
  // The largest class kept is still made with its room.
  EXPECT_EQ(SampleStore::markers(SampleStore::kKeptBytes - 8).capacity(), SampleStore::kKeptBytes);
}

TEST(SampleStore, AKeptBufferServesTheRequestsOfItsClass) {
  // 200 KiB of values: class 224 KiB.
  std::vector<double> values = SampleStore::values(200 * kKiB / 8);
  values.assign(values.capacity(), 1.5);
  const double* memory = values.data();
  const std::size_t before = SampleStore::keptBytes();
  SampleStore::keep(values);
  EXPECT_TRUE(values.empty());
  EXPECT_EQ(values.capacity(), 0u);
  EXPECT_EQ(SampleStore::keptBytes(), before + 224 * kKiB);
  // A request of the same class, a little larger than the first, takes it empty.
  std::vector<double> again = SampleStore::values(210 * kKiB / 8);
  EXPECT_EQ(again.data(), memory);
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(SampleStore::keptBytes(), before);
  again.resize(210 * kKiB / 8);
  EXPECT_EQ(again.back(), 0.0);
  // Kept again, it serves the class below too (a quarter more room), but not one beyond.
  SampleStore::keep(again);
  EXPECT_NE(SampleStore::values(300 * kKiB / 8).data(), memory);
  EXPECT_EQ(SampleStore::values(180 * kKiB / 8).data(), memory);

  // Markers keep to their own shelf.
  std::vector<uint8_t> markers = SampleStore::markers(400 * kKiB);
  const uint8_t* markerMemory = markers.data();
  SampleStore::keep(markers);
  EXPECT_NE(static_cast<const void*>(SampleStore::values(400 * kKiB / 8).data()),
            static_cast<const void*>(markerMemory));
  EXPECT_EQ(SampleStore::markers(400 * kKiB).data(), markerMemory);
}

TEST(SampleStore, KeepsNeitherSmallBuffersNorMoreThanItsBound) {
  const std::size_t before = SampleStore::keptBytes();
  std::vector<double> small(1000, 1.0);
  SampleStore::keep(small);
  EXPECT_TRUE(small.empty());
  EXPECT_EQ(SampleStore::keptBytes(), before);

  // Reserved room only: no page of them is touched. Ten of 16 MiB pass the 128 MiB kept.
  constexpr std::size_t kLarge = std::size_t{16} << 20;
  std::vector<std::vector<double>> buffers;
  std::vector<const double*> made;
  for (int i = 0; i < 10; ++i) {
    buffers.push_back(SampleStore::values(kLarge / 8));
    made.push_back(buffers.back().data());
  }
  for (auto& buffer : buffers) {
    SampleStore::keep(buffer);
    EXPECT_LE(SampleStore::keptBytes(), SampleStore::kKeptBytes);
  }
  EXPECT_GT(SampleStore::keptBytes(), SampleStore::kKeptBytes - kLarge);
  // The last kept come first, the newest first; the first ones went to make room (eight fit, or seven beside
  // what the store held before).
  for (int i = 9; i >= 3; --i) EXPECT_EQ(SampleStore::values(kLarge / 8).data(), made[i]) << i;
  // One larger than the bound is freed.
  std::vector<double> huge = SampleStore::values((SampleStore::kKeptBytes + kLarge) / 8);
  const std::size_t kept = SampleStore::keptBytes();
  SampleStore::keep(huge);
  EXPECT_EQ(SampleStore::keptBytes(), kept);
}

TEST(SampleStore, ThreadsShareIt) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        std::vector<double> values = SampleStore::values((64 + 16 * (i % 8) + t) * kKiB / 8);
        values.assign(values.capacity(), static_cast<double>(t));
        std::vector<uint8_t> markers = SampleStore::markers((64 + 16 * (i % 8)) * kKiB);
        markers.assign(markers.capacity(), static_cast<uint8_t>(t));
        for (const double value : values) ASSERT_EQ(value, t);
        SampleStore::keep(values);
        SampleStore::keep(markers);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(SampleStore::keptBytes(), SampleStore::kKeptBytes);
}

}  // namespace
}  // namespace oxmira::testing
