// The waveform cache model: sequences of operations on a cache and the entries they leave, as the model
// prints them, with the pointers the allocations handed out and the messages of refused operations.

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "vxAWG/vxAWGCompilerLib/prefetch/cache.h"
#include "vxAWG/vxAWGUtils/waveform.h"

namespace oxmira::testing {
namespace {

// One scenario of the cache model: the cache to build, the steps `run` replays on it, and what
// they must hand out and leave behind. Beyond the verbs described at `steps` there is "freeMemory
// <wave>", which reports the free bytes as a result; its name only fills the second word and is
// ignored.
struct CacheRow {
  const char* name;
  uint32_t size;
  // Allocations round their size up to a multiple of this, so 100 bytes at granularity 64 take
  // 128; a double buffer rounds to twice the value. Entries made by "write" are not rounded.
  int32_t granularity;
  // When true, allocations all land at address 0 and a later one displaces the earlier: after 100
  // and then 300 bytes only 0+320 remains.
  bool deviceManaged;
  // "alloc <wave> <bytes> [<shares>] [split]": an allocation (fits unless "split"); "play <wave> free|ready";
  // "reuse <wave>", "free <wave>", "free null", "play null", "reset", "lock <wave>" (its entries may be
  // overwritten), "write <wave> <address> <bytes>" (an entry written as it is), "scope" (what follows works
  // on a snapshot; "back" returns to the cache it was taken from), "still <wave>".
  std::vector<std::string> steps;
  // Per allocation "<wave>: <address>+<size>" (and " x<fillCount> ~<toggle mask in hex>" for a double
  // buffer), per "still" yes or no, and the message of a refused step (which ends the row).
  std::vector<std::string> results;
  // The entries of the cache (of the snapshot when the row ends inside one) as `print` writes them.
  std::string entries;
};

// Replays the steps of a row on a fresh cache and returns the collected results. `entries` is
// filled after the last step or after a refused one, so it also shows what a refusal left in the
// cache.
std::vector<std::string> run(const CacheRow& row, std::string& entries) {
  std::vector<std::string> results;
  // One waveform object per name, made at first use, so that steps naming the same wave mean the
  // same waveform to the cache.
  std::map<std::string, std::shared_ptr<WaveformIR>> waves;
  std::map<std::string, Cache::Pointer::Ptr> pointers;
  // Filled by "lock" and handed to every allocation. It belongs to the run and not to a cache, so
  // a lock stays in force across "scope" and "back".
  Cache::Replaceable replaceable;
  auto base = std::make_shared<Cache>(row.size, row.granularity, row.deviceManaged);
  // The cache the steps currently work on; `base` keeps the original alive while this points to a
  // snapshot.
  std::shared_ptr<Cache> cache = base;
  const auto wave = [&waves](const std::string& name) {
    auto& made = waves[name];
    if (!made) {
      made = std::make_shared<WaveformIR>();
      made->name = name;
    }
    return made;
  };
  try {
    for (const std::string& step : row.steps) {
      std::istringstream words(step);
      std::string verb, name;
      words >> verb >> name;
      if (verb == "alloc") {
        uint32_t bytes = 0;
        int32_t shares = 1;
        std::string split;
        words >> bytes;
        // The share count is optional. Trying to read "split" as a number fails and stores 0,
        // hence the default is set again.
        if (!(words >> shares)) shares = 1;
        // The failed read leaves the stream in an error state, in which the word "split" could not
        // be read.
        words.clear();
        words >> split;
        const auto p = cache->allocate(wave(name), bytes, replaceable, shares, split != "split");
        // A later allocation under the same name replaces the pointer, so following steps refer to
        // the newest one.
        pointers[name] = p;
        std::ostringstream text;
        text << name << ": " << p->address << "+" << p->size;
        // A result without this suffix therefore also asserts a fill count of 1. The mask is the
        // inverse of the bits in which the two halves' addresses differ: 1536 bytes at 1024 have
        // halves at 0x400 and 0x700, which differ in 0x300, giving fffffcff. Hex is switched on
        // last, so the other numbers stay decimal.
        if (p->fillCount != 1) text << " x" << p->fillCount << " ~" << std::hex << p->toggleMask;
        results.push_back(text.str());
      } else if (verb == "play") {
        std::string after;
        words >> after;
        // Any word but "ready" means free. `at` throws for a name without a pointer, and since
        // that is no CacheException it fails the test instead of passing for a refused step.
        cache->play(name == "null" ? nullptr : pointers.at(name),
                    after == "ready" ? Cache::PointerState::ready : Cache::PointerState::free);
      } else if (verb == "reuse") {
        cache->reuse(pointers.at(name));
      } else if (verb == "free") {
        // The pointer stays in the map after being freed, which lets a row free it a second time
        // and reach message 20.
        cache->free(name == "null" ? nullptr : pointers.at(name));
      } else if (verb == "reset") {
        // Ends the play in progress: an entry played with "free" goes from last played to free,
        // one played with "ready" from playing back to ready.
        cache->resetPlay();
      } else if (verb == "lock") {
        replaceable[name] = true;
      } else if (verb == "write") {
        // Bypasses placement, so a row can lay out exact gaps, overwrite an entry or exceed the
        // cache size. The entry is complete before the cache receives it.
        auto p = std::make_shared<Cache::Pointer>();
        words >> p->address >> p->size;
        p->wave = wave(name);
        p->state = Cache::PointerState::ready;
        cache->memoryWrite(p);
        pointers[name] = p;
      } else if (verb == "scope") {
        cache = cache->getScope();
      } else if (verb == "back") {
        // Returns to the original cache, not to an enclosing snapshot. Entries allocated in the
        // snapshot are absent here, so 128 is available again, while a play state changed there is
        // still seen.
        cache = base;
      } else if (verb == "still") {
        results.push_back(cache->stillInMemory(pointers[name]) ? "yes" : "no");
      } else if (verb == "freeMemory") {
        // Entries of 200 + 200 bytes in a cache of 256 must give 0, not a negative or wrapped
        // number.
        results.push_back(std::to_string(cache->getFreeMemory()));
      } else {
        // A misspelled verb fails the test instead of being skipped; the remaining steps still
        // run.
        ADD_FAILURE() << "unknown step " << step;
      }
    }
  } catch (const CacheException& failure) {
    // The message becomes the last result, so a row expecting a refusal has to end its results
    // with it.
    results.push_back(failure.what());
  }
  std::ostringstream printed;
  cache->print(printed);
  entries = printed.str();
  return results;
}

TEST(CacheModel, OperationSequences) {
  // Each row gets its own cache, so their order does not matter. For the smallest larger gap, the
  // written entries leave 64-255, 320-447 and 512-639 open: 192, 128 and 128 bytes. A request of
  // 64 takes one of the 128-byte gaps, the lower at 320.
  const std::vector<CacheRow> rows = {
      {"first allocation at 0, rounded to the granularity", 1024, 64, false,
       {"alloc a 100", "alloc b 64"}, {"a: 0+128", "b: 128+64"},
       "0 - 127 -> ready\n128 - 191 -> ready\n"},
      {"a double buffer is rounded to twice the granularity", 200, 64, false,
       {"alloc a 100 2 split"}, {"a: 0+128 x2 ~ffffffbf"},
       "0 - 127 -> ready\n"},
      {"a request below its share is no double buffer", 1024, 64, false,
       {"alloc a 100 2 split"}, {"a: 0+128"}, "0 - 127 -> ready\n"},
      {"a request of the free memory streams in pieces of at most half the cache", 4096, 64, false,
       {"alloc a 1024", "alloc b 3072 1 split"}, {"a: 0+1024", "b: 1024+1536 x5 ~fffffcff"},
       "0 - 1023 -> ready\n1024 - 2559 -> ready\n"},
      {"a play ends the play before it: last played becomes free, playing ready", 512, 128, false,
       {"alloc a 256", "alloc b 128", "play b free", "play a ready", "alloc c 64", "reset"},
       {"a: 0+256", "b: 256+128", "c: 384+128"},
       "0 - 255 -> ready\n256 - 383 -> free\n384 - 511 -> ready\n"},
      {"behind the last entry first, even where a free entry or a gap would fit", 1024, 64, false,
       {"alloc a 128", "alloc b 128", "alloc c 128", "free b", "play a free", "reset", "alloc d 64"},
       {"a: 0+128", "b: 128+128", "c: 256+128", "d: 384+64"},
       "0 - 127 -> free\n256 - 383 -> ready\n384 - 447 -> ready\n"},
      {"no room behind: the exact gap wins at once", 1024, 64, false,
       {"write a 0 128", "write b 256 128", "write c 448 64", "write d 640 384", "alloc e 64"},
       {"e: 384+64"},
       "0 - 127 -> ready\n256 - 383 -> ready\n384 - 447 -> ready\n448 - 511 -> ready\n640 - 1023 -> ready\n"},
      {"otherwise the smallest larger gap, the lower of two equal ones", 1024, 64, false,
       {"write a 0 64", "write b 256 64", "write c 448 64", "write d 640 384", "alloc e 64"},
       {"e: 320+64"},
       "0 - 63 -> ready\n256 - 319 -> ready\n320 - 383 -> ready\n448 - 511 -> ready\n640 - 1023 -> ready\n"},
      {"free entries and locked waveforms count as gap", 512, 64, false,
       {"alloc a 256", "alloc b 128", "alloc c 128", "lock a", "alloc d 192"},
       {"a: 0+256", "b: 256+128", "c: 384+128", "d: 0+192"},
       "0 - 191 -> ready\n256 - 383 -> ready\n384 - 511 -> ready\n"},
      {"behind the last occupied entry, over what is not occupied", 512, 64, false,
       {"alloc a 128", "alloc b 384", "play b free", "reset", "alloc c 256"},
       {"a: 0+128", "b: 128+384", "c: 128+256"}, "0 - 127 -> ready\n128 - 383 -> ready\n"},
      {"nowhere to go: message 21, the cache unchanged", 256, 64, false,
       {"alloc a 128", "alloc b 128", "alloc c 64"}, {"a: 0+128", "b: 128+128", "cache memory full"},
       "0 - 127 -> ready\n128 - 255 -> ready\n"},
      {"a share of 0 bytes is refused", 256, 64, false,
       {"alloc a 256", "alloc b 64 2 split"}, {"a: 0+256", "cache memory full"}, "0 - 255 -> ready\n"},
      {"a chunk of 0 bytes is refused", 256, 1, false,
       {"alloc a 255", "alloc b 1 1 split"}, {"a: 0+255", "cache memory full"}, "0 - 254 -> ready\n"},
      {"a cache without halves is refused", 1, 1, false, {"alloc a 1 1 split"}, {"cache memory full"}, ""},
      {"the device's own cache puts everything at 0", 1024, 64, true,
       {"alloc a 100", "alloc b 300", "still a", "still b"}, {"a: 0+128", "b: 0+320", "no", "yes"},
       "0 - 319 -> ready\n"},
      {"still in memory: same waveform, address and size, whatever its state", 512, 64, false,
       {"alloc a 128", "play a free", "reset", "still a", "write b 0 128", "still a", "still b"},
       {"a: 0+128", "yes", "no", "yes"}, "0 - 127 -> ready\n"},
      {"reuse makes the entry ready again", 512, 64, false,
       {"alloc a 128", "play a free", "reset", "reuse a"}, {"a: 0+128"}, "0 - 127 -> ready\n"},
      {"free memory of entries adding up to more than the size is 0", 256, 64, false,
       {"write a 0 200", "write b 200 200", "freeMemory a"}, {"0"}, "0 - 199 -> ready\n200 - 399 -> ready\n"},
      {"a snapshot shares play states but not new entries", 1024, 64, false,
       {"alloc a 128", "scope", "alloc b 128", "play a free", "back", "alloc c 64"},
       {"a: 0+128", "b: 128+128", "c: 128+64"}, "0 - 127 -> last played\n128 - 191 -> ready\n"},
      {"message 19", 256, 64, false, {"free null"}, {"tried to free a NULL pointer"}, ""},
      {"message 20", 256, 64, false, {"alloc a 128", "free a", "free a"},
       {"a: 0+128", "tried to free a modified memory pointer"}, ""},
      {"message 22", 256, 64, false, {"play null free"}, {"tried to play a NULL pointer"}, ""},
  };
  for (const CacheRow& row : rows) {
    SCOPED_TRACE(row.name);
    std::string entries;
    // This has to come before the comparison below, because `run` fills `entries`.
    EXPECT_EQ(run(row, entries), row.results);
    EXPECT_EQ(entries, row.entries);
  }
}

TEST(CacheModel, PrintedForms) {
  Cache::Pointer entry;
  // The printed end is the last byte inside the entry: 256 + 128 - 1 = 383.
  entry.address = 256;
  entry.size = 128;
  entry.state = Cache::PointerState::free;
  EXPECT_EQ(entry.str(), "256 - 383 -> free");
  // The entry ends exactly at the top of the 32-bit range: address plus size is 2^32, yet the last
  // byte must print as 4294967295.
  entry.address = 0xFFFFFF00u;
  entry.size = 0x100;
  // A value outside the four named states must still print, with a marker in place of the name.
  entry.state = static_cast<Cache::PointerState>(7);
  EXPECT_EQ(entry.str(), "4294967040 - 4294967295 -> INVALID STATE");
  // No row above ends with an entry in the playing state, so its name is checked here.
  const std::vector<std::pair<Cache::PointerState, std::string>> names = {
      {Cache::PointerState::ready, "ready"},
      {Cache::PointerState::lastPlayed, "last played"},
      {Cache::PointerState::playing, "playing"},
      {Cache::PointerState::free, "free"}};
  for (const auto& [state, name] : names) EXPECT_EQ(Cache::stateName(state), name);
  // Compares the characters; EXPECT_EQ on two C strings would compare their addresses.
  EXPECT_STREQ(CacheException("").what(), "Cache Exception");
}

}  // namespace
}  // namespace oxmira::testing
