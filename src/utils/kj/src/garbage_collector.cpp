#include "utils/kj/garbage_collector.h"

#include "errors/client_exceptions.h"
#include "logging/exception_logging.h"

namespace oxmira::kj_asio {

namespace detail {

void throwObjectReleased() {
  throw ApiConnectionException(
      "The reply can no longer be read: the session that received it has been closed.");
}

void logReleaseFailure() noexcept {
  oxmira::detail::logExceptionNoexcept(logging::Severity::debug, std::current_exception(),
                                       "DestructorCatcher dtor", false);
}

}  // namespace detail

kj::Own<kj::CrossThreadPromiseFulfiller<void>> GarbageCollector::keep(
    std::shared_ptr<detail::CustodyRecord> record) {
  auto released = kj::newPromiseAndCrossThreadFulfiller<void>();
  // The releaser is dropped unfulfilled: the rejection that brings is the expected end of the task, not a
  // failure to log. Whether the task ends or is cancelled with the collector, the guard frees the object
  // here.
  auto guard = kj::defer([record = std::move(record)]() noexcept { record->release(); });
  m_tasks.fireAndForget(released.promise.then([]() {}, [](kj::Exception&&) {}).attach(kj::mv(guard)),
                        "Capnp object deletion", logging::Severity::error);
  return kj::mv(released.fulfiller);
}

}  // namespace oxmira::kj_asio
