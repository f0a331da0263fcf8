#pragma once
// Names of the chunks a module produces (one per trigger, sweep or record): a running three-digit number
// and the local time of day with four fractional digits, such as "007 14:03:27.5031". A name changes only
// when a new key comes; the number wraps from 999 to 000. One thread uses a generator at a time.

#include <cstdint>
#include <string>

namespace oxmira {

class ChunkNameGenerator {
 public:
  // The name for `key`: the current one while the key stays, else a new one.
  std::string get(uint64_t key);

 private:
  uint32_t counter_ = 0;
  uint64_t lastKey_ = 0;
  std::string name_;
};

}  // namespace oxmira
