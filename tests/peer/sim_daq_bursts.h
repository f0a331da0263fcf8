#pragma once
// Trigger indices of the newest family's vector blocks (control command `burst`). Every streamed block of a
// numbered stream carries the next index: block b (counted from the command on) gets start + b plus the
// indexes skipped so far; `repeat=B` gives block B the index of block B - 1, `zero=B` gives it 0,
// `skip=B:K` leaves K indexes out before block B. Streams without numbering carry index 0.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace oxmira::testpeer {

// `burst PATH off|[start=S] [repeat=B] [zero=B] [skip=B:K]` for the stream at `path` (the node's own path);
// the reason when refused.
std::optional<std::string> setBurstIndexing(const std::string& path, const std::vector<std::string>& options);
// The index of the next block streamed at `path`, counting the block.
uint32_t nextBurstIndex(const std::string& path);

}  // namespace oxmira::testpeer
