#pragma once
// RecorderEcho: the recorder's device echo, off the module thread. Every reset of the recorder echoes its
// device, a round trip through the data server; on the module thread a slow server would hold up every
// request handed to the module meanwhile, and the sets queued behind it would time out. The echo goes out on a
// copy of the module's client session instead, on a worker thread of its own, and nothing waits for it: the
// recorder uses no answer of it. Echoes asked for while one is under way fold into one that follows it.
//
//   RecorderEcho echo;
//   echo.request(*session.clientSession(), "dev1234");   // module thread; returns at once
//   echo.cancel();                                      // the call under way is interrupted, the worker joined

#include <condition_variable>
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
  // it); returns at once. A failed echo is logged.
  void request(const ClientSession& session, const std::string& device);
  // Ends the worker: the call under way is interrupted (a connection that cannot be interrupted ends it at its
  // own time-out) and the worker joined. A later request starts a new one.
  void cancel() noexcept;
 private:
  void work();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::unique_ptr<ClientSession> copy_;
  std::optional<std::string> next_;
  bool stop_ = false;
  std::thread worker_;
};

}  // namespace oxmira
