#pragma once
// An ordered map that consumers on a kj event loop wait on and serve in round-robin order.
//
// Producers `insert` entries (an existing key is left as it is) and wake the oldest waiting consumer;
// consumers wait with `waitNotEmpty` and take entries in a fixed cycle with `next`, erasing what they find
// used up. Everything runs on the loop's thread; there is no lock.

#include <kj/async.h>

#include <cstddef>
#include <map>
#include <utility>

#include "utils/kj/kj_signal.h"
#include "utils/round_robin_iterator.h"

namespace oxmira::kj_asio {

template <class K, class V, class Compare = std::less<K>>
class ProducerConsumerMap {
 public:
  using Map = std::map<K, V, Compare>;

  ProducerConsumerMap() : cycle_(map_) {}
  ProducerConsumerMap(const ProducerConsumerMap&) = delete;
  ProducerConsumerMap& operator=(const ProducerConsumerMap&) = delete;

  // Adds the entry unless the key is there, then wakes the oldest waiter, if any.
  template <class Key, class Value>
  void insert(Key&& key, Value&& value) {
    map_.try_emplace(std::forward<Key>(key), std::forward<Value>(value));
    notifyOne();
  }
  // Wakes the oldest waiter without inserting anything.
  void notifyOne() {
    if (!waiters_.empty()) {
      waiters_.fulfillOne();
    }
  }
  // Wakes every waiter.
  void notifyAll() { waiters_.fulfill(); }

  // Ready at once when the map holds an entry; otherwise when a later insert wakes this waiter. Dropping the
  // promise takes the waiter off the list.
  kj::Promise<void> waitNotEmpty() {
    if (!map_.empty()) {
      return kj::READY_NOW;
    }
    return waiters_.wait();
  }

  // The next entry of the cycle, or end().
  typename Map::iterator next() { return cycle_.next(); }
  typename Map::iterator end() { return map_.end(); }
  template <class Key>
  void erase(const Key& key) {
    auto found = map_.find(key);
    if (found != map_.end()) {
      map_.erase(found);
    }
  }
  void erase(typename Map::iterator entry) { map_.erase(entry); }
  typename Map::iterator find(const K& key) { return map_.find(key); }
  void clear() { map_.clear(); }
  std::size_t size() const noexcept { return map_.size(); }
  bool empty() const noexcept { return map_.empty(); }
  bool hasWaiters() const { return !waiters_.empty(); }

 private:
  Map map_;
  RoundRobinIterator<K, V, Compare> cycle_;
  KjSignal waiters_;
};

}  // namespace oxmira::kj_asio
