/*
 * Names the runtime's types without pulling in any kj header; creating an object or calling its
 * members needs the defining header.
 */
#pragma once
// Forward declarations of the event-loop runtime.

#include <cstdint>

namespace oxmira {
class AnyMovable;
namespace utils {
template <class T>
class DestructorCatcher;
template <class T>
class StandalonePromise;
}  // namespace utils
namespace kj_asio {
template <class T>
class Hopefully;
template <class T>
class CrossThreadValue;
class CrossThreadSignal;
class KjSignal;
class LoggingTaskSet;
class TerminatingErrorHandler;
class TerminatingTaskSet;
class IoProvider;
class ThreadLocalExecutionContext;
class KjIoContextThread;
class AnyExecutor;
class RpcClient;
class HttpHeader;
// The fixed underlying type makes this enum complete here, so it can be held by value; its
// definition must repeat uint32_t.
enum class AsyncBehavior : uint32_t;
}  // namespace kj_asio
}  // namespace oxmira
