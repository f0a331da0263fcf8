#pragma once
// One asynchronous call per element of a range, joined, then reduced to one result.
//
//   auto total = mapReduce(connections, [](Conn& c) { return c.count(); },
//                          [](kj::Array<int>&& counts) { return sum(counts); });
//
// Every call is issued before any is awaited; the join waits for all of them (a failure does not cut the
// others short) and then keeps the failure of the earliest element, the others collapsed into one debug
// record. A `map` that throws stops the walk: the promises collected so far are dropped (which cancels their
// calls) and the exception leaves mapReduce.

#include <kj/vector.h>

#include <iterator>
#include <type_traits>
#include <utility>

#include "utils/kj/collapse.h"

namespace oxmira::kj_asio {

// The value type U of the Hopefully<U> that `map` returns for an element of `range`.
template <class Range, class Map>
using MappedValue = typename std::remove_cvref_t<
    std::invoke_result_t<Map&, decltype(*std::begin(std::declval<Range&>()))>>::ValueType;

// The promises of `map` over `range`, in range order.
template <class Range, class Map>
auto mapAll(Range&& range, Map&& map) {
  using U = MappedValue<Range, Map>;
  kj::Vector<kj::Promise<ExceptionOr<U>>> promises;
  for (auto&& element : range) {
    promises.add(map(element).release());
  }
  return promises.releaseAsArray();
}

// The joined calls of `map` over `range` (Hopefully<kj::Array<U>>, or Hopefully<void> for void calls).
template <class Range, class Map>
auto mapJoin(Range&& range, Map&& map) {
  using U = MappedValue<Range, Map>;
  return joinPromises<U>(mapAll(std::forward<Range>(range), std::forward<Map>(map)));
}

template <class Range, class Map, class Reduce>
auto mapReduce(Range&& range, Map&& map, Reduce&& reduce) {
  return mapJoin(std::forward<Range>(range), std::forward<Map>(map)).then(std::forward<Reduce>(reduce));
}

}  // namespace oxmira::kj_asio
