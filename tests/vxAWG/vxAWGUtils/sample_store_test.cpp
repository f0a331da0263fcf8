// The store of large sample and marker buffers: where in its range a buffer lies and which freed memory
// serves the next, what comes from the general allocator instead, a request no memory can meet, threads
// sharing it, and the copy that appends samples. The store is the process's: each test begins with none of
// its range in use and frees all it takes.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "vxAWG/vxAWGUtils/sample_store.h"

namespace oxmira::testing {
namespace {

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kPage = 4096;

char* take(std::size_t bytes) {
  return static_cast<char*>(SampleStore::allocate(bytes));
}

TEST(SampleStore, TakesWholePagesFromTheSmallestFreeStretchAndJoinsWhatIsFreed) {
  ASSERT_EQ(SampleStore::usedBytes(), 0u);
  // A page and a byte more than 50 pages: 52 pages.
  char* const first = take(51 * kPage + 1);
  ASSERT_TRUE(SampleStore::holds(first));
  EXPECT_EQ(SampleStore::usedBytes(), 52 * kPage);
  char* const second = take(64 * kKiB);
  char* const third = take(64 * kKiB);
  EXPECT_EQ(second, first + 52 * kPage);
  EXPECT_EQ(third, second + 64 * kKiB);
  // The hole between first and third is the smallest stretch that holds a buffer of its size.
  SampleStore::deallocate(second, 64 * kKiB);
  char* const again = take(64 * kKiB);
  EXPECT_EQ(again, second);
  // Freed neighbours are one stretch: together they hold a buffer neither holds alone.
  SampleStore::deallocate(first, 51 * kPage + 1);
  SampleStore::deallocate(again, 64 * kKiB);
  char* const joined = take(52 * kPage + 64 * kKiB);
  EXPECT_EQ(joined, first);
  // The written bytes stay the buffer's: the memory is the range's, ready for use.
  std::memset(joined, 0x5a, 52 * kPage + 64 * kKiB);
  SampleStore::deallocate(joined, 52 * kPage + 64 * kKiB);
  SampleStore::deallocate(third, 64 * kKiB);
  EXPECT_EQ(SampleStore::usedBytes(), 0u);
  // All free again, the range is one stretch: a buffer of all of it fits.
  char* const whole = take(SampleStore::kKeptBytes);
  EXPECT_EQ(whole, first);
  SampleStore::deallocate(whole, SampleStore::kKeptBytes);
}

// The pages of [begin, begin + bytes) that are in memory.
std::size_t residentPages(const char* begin, std::size_t bytes) {
  std::vector<unsigned char> pages(bytes / kPage);
  if (::mincore(const_cast<char*>(begin), bytes, pages.data()) != 0) return 0;
  std::size_t resident = 0;
  for (unsigned char page : pages) resident += page & 1;
  return resident;
}

TEST(SampleStore, OnceNoBufferIsTakenOnlyTheFirstPagesStayWithTheProcess) {
  ASSERT_EQ(SampleStore::usedBytes(), 0u);
  constexpr std::size_t kept = SampleStore::kResidentBytes;
  constexpr std::size_t last = 64 * kKiB;
  constexpr std::size_t rest = SampleStore::kKeptBytes - kept - last;
  char* const most = take(SampleStore::kKeptBytes - last);
  char* const other = take(last);
  ASSERT_TRUE(SampleStore::holds(other));
  std::memset(most, 0x5a, SampleStore::kKeptBytes - last);
  EXPECT_EQ(residentPages(most + kept, rest), rest / kPage);
  // A buffer freed while another is taken leaves its pages where the next one finds them.
  SampleStore::deallocate(most, SampleStore::kKeptBytes - last);
  EXPECT_EQ(residentPages(most + kept, rest), rest / kPage);
  SampleStore::deallocate(other, last);
  EXPECT_EQ(residentPages(most + kept, rest), 0u) << "the pages beyond the first go back";
  EXPECT_EQ(residentPages(most, kept), kept / kPage) << "the first pages stay for the next compilation";
  // A buffer there again reads as fresh memory.
  char* const again = take(SampleStore::kKeptBytes);
  EXPECT_EQ(again, most);
  EXPECT_EQ(again[SampleStore::kKeptBytes - last - 1], 0);
  EXPECT_EQ(again[0], 0x5a);
  SampleStore::deallocate(again, SampleStore::kKeptBytes);
}

TEST(SampleStore, WhatItsRangeDoesNotTakeComesFromTheGeneralAllocator) {
  ASSERT_EQ(SampleStore::usedBytes(), 0u);
  struct Row {
    const char* what;
    std::size_t bytes;
  };
  for (const Row row : {Row{"below the smallest", SampleStore::kSmallestBytes - 1},
                        Row{"beyond the range", SampleStore::kKeptBytes + 1}}) {
    SCOPED_TRACE(row.what);
    char* const buffer = take(row.bytes);
    EXPECT_FALSE(SampleStore::holds(buffer));
    buffer[0] = 1;
    buffer[row.bytes - 1] = 2;
    SampleStore::deallocate(buffer, row.bytes);
    EXPECT_EQ(SampleStore::usedBytes(), 0u);
  }
  // With the range taken whole, the next buffer is the general allocator's, and the range's again once
  // there is room.
  char* const whole = take(SampleStore::kKeptBytes);
  ASSERT_TRUE(SampleStore::holds(whole));
  char* const beside = take(SampleStore::kSmallestBytes);
  EXPECT_FALSE(SampleStore::holds(beside));
  std::memset(beside, 1, SampleStore::kSmallestBytes);
  SampleStore::deallocate(whole, SampleStore::kKeptBytes);
  char* const inside = take(SampleStore::kSmallestBytes);
  EXPECT_TRUE(SampleStore::holds(inside));
  SampleStore::deallocate(beside, SampleStore::kSmallestBytes);
  SampleStore::deallocate(inside, SampleStore::kSmallestBytes);
  EXPECT_EQ(SampleStore::usedBytes(), 0u);
}

// A request no memory meets is refused as the general allocator refuses it, the vector left as it was.
TEST(SampleStore, ARequestNoMemoryMeetsThrowsBadAlloc) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator ends the process on such a request instead";
#endif
  SampleValues values(3, 0.5);
  EXPECT_THROW(values.reserve(values.max_size() / 2), std::bad_alloc);
  EXPECT_EQ(values, SampleValues(3, 0.5));
  EXPECT_EQ(SampleStore::usedBytes(), 0u);
}

TEST(SampleStore, ThreadsShareIt) {
  ASSERT_EQ(SampleStore::usedBytes(), 0u);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) {
        // 64 KiB to 5.5 MiB of values: some from the range, some from the general allocator while it is full.
        const std::size_t count = ((64 + 16 * (i % 8)) * kKiB << (i % 6)) / 8 + t;
        SampleValues values(count, static_cast<double>(t));
        SampleMarkers markers(count, static_cast<uint8_t>(t));
        for (const double value : values) ASSERT_EQ(value, t);
        for (const uint8_t marker : markers) ASSERT_EQ(marker, t);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(SampleStore::usedBytes(), 0u);
}

// Copies and appends copy the bytes at once; an append may take values of the vector itself.
TEST(SampleStore, CopiesAndAppendsKeepTheValues) {
  struct Row {
    std::vector<double> to;
    std::vector<double> from;
    std::vector<double> joined;
  };
  for (const Row& row :
       {Row{{}, {}, {}}, Row{{1}, {}, {1}}, Row{{}, {2, 3}, {2, 3}}, Row{{1}, {2, 3}, {1, 2, 3}}}) {
    SampleValues to(row.to.begin(), row.to.end());
    const SampleValues from(row.from.begin(), row.from.end());
    to.append(from);
    EXPECT_EQ(std::vector<double>(to.begin(), to.end()), row.joined);
    SampleValues copy(to);
    EXPECT_EQ(copy, to);
    copy = from;
    EXPECT_EQ(copy, from);
  }
  // A large one onto itself and a part of itself: the values read are the ones it had, wherever its growth
  // moved them.
  SampleMarkers markers(SampleStore::kSmallestBytes);
  for (std::size_t i = 0; i < markers.size(); ++i) markers[i] = static_cast<uint8_t>(i % 251);
  markers.append(markers);
  markers.append(markers.data() + 1, 2);
  ASSERT_EQ(markers.size(), 2 * SampleStore::kSmallestBytes + 2);
  for (std::size_t i = 0; i < 2 * SampleStore::kSmallestBytes; ++i) {
    ASSERT_EQ(markers[i], (i % SampleStore::kSmallestBytes) % 251) << i;
  }
  EXPECT_EQ(markers[2 * SampleStore::kSmallestBytes], 1);
  EXPECT_EQ(markers[2 * SampleStore::kSmallestBytes + 1], 2);
}

}  // namespace
}  // namespace oxmira::testing
