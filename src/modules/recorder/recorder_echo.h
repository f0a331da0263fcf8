#pragma once
// RecorderEcho: the recorder's device echo, off the module thread. Every reset of the recorder echoes its
// device, a round trip through the data server; on the module thread a slow server would hold up every
// request handed to the module meanwhile, and the sets queued behind it would time out. The echo goes out on a
// copy of the module's client session instead, on a worker thread of its own, and nothing waits for it: the
// recorder uses no answer of it. Echoes asked for while one is under way fold into one that follows it.
//
// A failed echo is the module's failure, as the echo on the module thread would be: the worker keeps it,
// and the module thread raises it (`rethrowFailure`), so that it reaches the module's callers. The worker
// ends with the module thread (`end`): an echo still under way when the module failed or stopped is
// interrupted, and what it meets afterwards (the server going away, say) is nobody's failure.
//
//   RecorderEcho echo;
//   echo.request(*session.clientSession(), "dev1234");  // module thread; returns at once
//   echo.rethrowFailure();                              // module thread: raises a failed echo's error
//   echo.end();                                         // the call under way is interrupted; returns at once
//   echo.cancel();                                      // the same, and the worker joined

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace oxmira {

class ClientSession;

class RecorderEcho {
 public:
  RecorderEcho();
  ~RecorderEcho();
  RecorderEcho(const RecorderEcho&) = delete;
  RecorderEcho& operator=(const RecorderEcho&) = delete;

  // Echoes `device` through a copy of `session` (made here, unconnected, the first time; the worker connects
  // it); returns at once. A failed echo is kept for `rethrowFailure`.
  void request(const ClientSession& session, const std::string& device);
  // Raises the error of the first echo that failed since the last call, once.
  void rethrowFailure();
  // Asks the worker to end without waiting for it: the call under way is interrupted and its error, like any
  // later one, dropped. A later request starts a new worker once `cancel` has joined this one.
  void end() noexcept;
  // `end`, then joins the worker (a connection that cannot be interrupted ends its call at its own time-out).
  // A later request starts a new one.
  void cancel() noexcept;

 private:
  void work();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::unique_ptr<ClientSession> copy_;
  std::optional<std::string> next_;
  std::exception_ptr failure_;
  bool stop_ = false;
  std::thread worker_;
};

}  // namespace oxmira
