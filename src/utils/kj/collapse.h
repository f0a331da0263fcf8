#pragma once
// Turning several results of parallel steps into one.
//
// collapse() keeps the exception of the first failing element and logs the
// dropped ones at debug; joinPromises() waits for every promise of an array
// (a failure does not cut the others short) and then collapses the results.

#include <kj/array.h>
#include <kj/async.h>

#include <string>
#include <type_traits>
#include <vector>

#include "errors/exception_or.h"
#include "utils/kj/hopefully.h"

namespace oxmira::detail {

// Logs "Collapsing <n> ExceptionOr<void> objects into one. The dropped exceptions are:"
// followed by one line per failing element after the first.
void logCollapsedExceptions(const std::vector<std::exception_ptr>& failures) noexcept;

}  // namespace oxmira::detail

namespace oxmira::kj_asio {

// Success when no element failed; otherwise the first failure.
template <class Range>
ExceptionOr<void> collapse(const Range& results) {
  std::vector<std::exception_ptr> failures;
  for (const auto& result : results) {
    if (result.hasException()) {
      failures.push_back(result.exception());
    }
  }
  if (failures.empty()) {
    return ok();
  }
  if (failures.size() >= 2) {
    oxmira::detail::logCollapsedExceptions(failures);
  }
  return ExceptionOr<void>(failures.front());
}

ExceptionOr<void> collapseArray(const kj::Array<ExceptionOr<void>>& results);
ExceptionOr<void> collapseArray(kj::Array<ExceptionOr<void>>&& results);

// The values in array order, or the first failure.
template <class T>
requires(!std::is_void_v<T>) ExceptionOr<kj::Array<T>> collapseArray(kj::Array<ExceptionOr<T>>&& results) {
  auto collapsed = collapse(results);
  if (collapsed.hasException()) {
    return ExceptionOr<kj::Array<T>>(collapsed);
  }
  auto values = kj::heapArrayBuilder<T>(results.size());
  for (auto& result : results) {
    values.add(std::move(result).unwrap());
  }
  return ExceptionOr<kj::Array<T>>(values.finish());
}

// Resolves when every promise has resolved, then collapses their results.
template <class T>
auto joinPromises(kj::Array<kj::Promise<ExceptionOr<T>>>&& promises) {
  using Values = std::conditional_t<std::is_void_v<T>, void, kj::Array<T>>;
  return Hopefully<Values>(kj::joinPromises(kj::mv(promises)).then([](kj::Array<ExceptionOr<T>>&& results) {
    return collapseArray(kj::mv(results));
  }));
}

}  // namespace oxmira::kj_asio
