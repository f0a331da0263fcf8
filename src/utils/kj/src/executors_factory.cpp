/*
 * Turns an execution setup into a type-erased executor, either for the calling thread's loop or
 * for a dedicated thread, and gives access to the I/O provider behind such an executor.
 */
#include "errors/exception.h"
#include "utils/kj/executors/any_executor.h"

namespace oxmira::kj_asio {

namespace {

template <class E>
AnyExecutor erase(E executor) {
  return AnyExecutor(std::make_unique<detail::TypeErasedExecutorImpl<E>>(std::move(executor)));
}

AnyExecutor makeLocal(AsyncBehavior behavior) {
  switch (behavior) {
    case AsyncBehavior::deferred:
      return erase(ThreadLocalExecutor<AsyncBehavior::deferred>());
    case AsyncBehavior::immediate:
      return erase(ThreadLocalExecutor<AsyncBehavior::immediate>());
  }
  // Reached only by a value outside the two enumerators, for instance one made by a cast.
  OXMIRA_THROW(Exception("Unrecognized async behavior option."));
}

}  // namespace

AnyExecutor makeExecutor(const ExecutionSetup& setup) {
  if (const auto* local = std::get_if<RunLocally>(&setup)) {
    return makeLocal(local->behavior);
  }
  return erase(DedicatedThreadExecutor<KjIoContextThread>(std::get<RunInSeparateThread>(setup).thread));
}

IoProvider& getIoProviderOf(const AnyExecutor& executor) {
  // The cast lets callers holding a const executor reach the provider.
  return const_cast<AnyExecutor&>(executor).impl().doGetIoProvider();
}

}  // namespace oxmira::kj_asio
