/*
 * Hands out trigger indexes for streamed blocks from a table of per-path states that one mutex
 * guards. setBurstIndexing parses its options into a fresh state and stores it once all of them
 * are accepted, so a refused command leaves the earlier numbering as it was. nextBurstIndex
 * advances the state of its path by one block per call.
 */
#include "sim_daq_bursts.h"

#include <map>
#include <mutex>

#include "text_util.h"

namespace oxmira::testpeer {

namespace {

struct BurstIndexing {
  uint64_t start = 1;
  std::optional<uint64_t> repeat;
  std::optional<uint64_t> zero;
  std::optional<uint64_t> skipAt;
  uint64_t skip = 0;
  uint64_t block = 0;
  uint32_t last = 0;
};

std::mutex& mutex() {
  static std::mutex m;
  return m;
}

std::map<std::string, BurstIndexing>& streams() {
  static std::map<std::string, BurstIndexing> s;
  return s;
}

}  // namespace

std::optional<std::string> setBurstIndexing(const std::string& path, const std::vector<std::string>& options) {
  std::lock_guard lock(mutex());
  if (options.size() == 1 && options[0] == "off") {
    streams().erase(path);
    return std::nullopt;
  }
  BurstIndexing indexing;
  for (const std::string& option : options) {
    const auto eq = option.find('=');
    const std::string key = option.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : option.substr(eq + 1);
    if (key == "skip") {
      const auto colon = value.find(':');
      const auto at = parseUnsigned(value.substr(0, colon));
      const auto count = colon == std::string::npos ? std::nullopt : parseUnsigned(value.substr(colon + 1));
      if (!at || !count) return "bad skip " + value + " (skip=B:K)";
      indexing.skipAt = *at;
      indexing.skip = *count;
      continue;
    }
    const auto number = parseUnsigned(value);
    if (!number) return "bad option " + option;
    if (key == "start") {
      indexing.start = *number;
    } else if (key == "repeat" && *number > 0) {
      indexing.repeat = *number;
    } else if (key == "zero") {
      indexing.zero = *number;
    } else {
      // repeat=0 ends here too, since block 0 has no earlier block to copy.
      return "bad option " + option;
    }
  }
  streams()[path] = indexing;
  return std::nullopt;
}

uint32_t nextBurstIndex(const std::string& path) {
  std::lock_guard lock(mutex());
  const auto found = streams().find(path);
  if (found == streams().end()) return 0;
  BurstIndexing& s = found->second;
  const uint64_t b = s.block++;
  uint64_t index = s.start + b + (s.skipAt && b >= *s.skipAt ? s.skip : 0);
  // The count runs on beneath a repeat: with start=1 and repeat=2 the blocks get 1, 2, 2, 4.
  if (s.repeat && b == *s.repeat) index = s.last;
  // Tested after repeat, so zero wins when both name the same block.
  if (s.zero && b == *s.zero) index = 0;
  s.last = static_cast<uint32_t>(index);
  return s.last;
}

}  // namespace oxmira::testpeer
