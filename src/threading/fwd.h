#pragma once
// Forward declarations of the threading subsystem.

namespace oxmira {
class ExceptionHandler;
class ExceptionCarrier;
class Task;
class TaskQueue;
class Condition;
class Notifier;
class Runnable;
class JoinTimeoutException;
template <class T>
class UniqueRunnable;
}  // namespace oxmira
