#pragma once
// Serves the keys of an ordered map in a fixed cyclic order, whatever is inserted or erased meanwhile.
//
// It remembers the key it served last, not an iterator, so erasing that entry does not disturb it: the next
// step takes the first key greater than the last one served, wrapping around to the smallest. A key inserted
// while others are served gets its turn when the cycle reaches its place in the order.

#include <map>
#include <utility>

namespace oxmira {

template <class K, class V, class Compare = std::less<K>>
class RoundRobinIterator {
 public:
  using Map = std::map<K, V, Compare>;

  explicit RoundRobinIterator(Map& map) : map_(&map) {}

  // The next entry in the cycle, or end() for an empty map.
  typename Map::iterator next() {
    if (map_->empty()) {
      return map_->end();
    }
    auto found = served_ ? map_->upper_bound(last_) : map_->begin();
    if (found == map_->end()) {
      found = map_->begin();
    }
    last_ = found->first;
    served_ = true;
    return found;
  }

  const K& lastServed() const noexcept { return last_; }

 private:
  Map* map_;
  K last_{};
  bool served_ = false;
};

}  // namespace oxmira
