#pragma once
// What the steps of a connect wait for, so that a connect that runs out of time says what did not come.
//
// The owner of a connect makes one and hands it to the steps; each step names what it waits for before it
// waits ("answer to getSelfKernelInfo from the orchestrator at 127.0.0.1 port 8004"). When the connect's
// time-out comes, the last name is what did not come:
//
//   progress->awaiting("answer to the HTTP upgrade request for /api/v1/kernel/vx?apiLevel=6 from " +
//                      progress->server());
//   ...
//   ConnectProgress::noneWithin(progress->awaited(), 10s)  // "No answer to the HTTP upgrade ... within 10 s."
//
// Event-loop thread only.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace oxmira {

class ConnectProgress {
 public:
  // `server`: where the connect goes, as the steps name it ("127.0.0.1 port 8004").
  explicit ConnectProgress(std::string server) : server_(std::move(server)) {}
  // "127.0.0.1 port 8004" of `host` and `port`.
  static std::string serverText(const std::string& host, uint16_t port);

  const std::string& server() const noexcept { return server_; }
  // The connect waits for `what` from now on.
  void awaiting(std::string what) { awaited_ = std::move(what); }
  // Empty before a step named what it waits for: the connection to the server and its hello.
  const std::string& awaited() const noexcept { return awaited_; }

  // "No <what> within <timeout> s", the time-out in seconds ("20", "0.5").
  static std::string noneWithin(const std::string& what, std::chrono::milliseconds timeout);

 private:
  std::string server_;
  std::string awaited_;
};

}  // namespace oxmira
