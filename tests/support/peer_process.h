#pragma once
// PeerProcess starts the project's loopback data server (`test-peer`, built from tests/peer) for a
// test and drives it through its control protocol on stdin.
//
// The peer binds 127.0.0.1 on ephemeral ports and prints them in its READY line; a test connects
// its client to `port("front")`, arms faults, steps the device clock and reads the recorded events:
//
//   oxmira::testing::PeerProcess peer({"--front", "binmsg", "--clock-paused"});
//   peer.ok("fault front request=getValueRequest stall");
//   ... connect to 127.0.0.1:peer.port("front") ...
//   for (const auto& line : peer.log()) { ... one JSON object per line ... }
//
// POSIX calls only (posix_spawn with pipes): every test executable links this file. Teardown
// closes the peer's stdin (the peer exits on EOF), waits 2 s, then kills that one process.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace oxmira::testing {

class PeerProcess {
 public:
  // Starts the peer with `args` and waits for its READY line; raises std::runtime_error when it
  // does not come within `timeout` (also the limit of every later reply).
  explicit PeerProcess(std::vector<std::string> args = {"--front", "binmsg"},
                       std::chrono::milliseconds timeout = std::chrono::seconds(30));
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // The path of the peer program this build made.
  static std::string program();

  const std::string& readyLine() const { return ready_; }
  // The port of a READY entry ("front", "echo", "vx", ...); raises when there is none.
  uint16_t port(std::string_view name) const;
  // The uid of a kernel entry ("vx=<port>:<uid>"); empty when the entry has none.
  std::string uid(std::string_view name) const;

  // Sends one command line and returns the reply line without its line feed.
  std::string command(std::string_view line);
  // The same, but the reply must start with "OK"; returns what follows it (trimmed). Raises
  // std::runtime_error with the reply otherwise.
  std::string ok(std::string_view line);
  // The recorded events numbered above `since`, one JSON object text each.
  std::vector<std::string> log(uint64_t since = 0);
  // (path, value) of the scalar sets and sync sets numbered above `since`, in the order the peer received them;
  // values that are not numbers read as 0.
  std::vector<std::pair<std::string, double>> numericSets(uint64_t since = 0);
  // Waits until an event numbered above `since` contains `needle` (say "\"kind\":\"cancelRequest\"")
  // and returns it; raises std::runtime_error when none comes within the reply time-out. For
  // requests that have no reply, instead of sleeping.
  std::string awaitLog(std::string_view needle, uint64_t since = 0);

  pid_t pid() const { return pid_; }
  // Ends the peer (also done by the destructor): closes stdin, waits up to 2 s, then SIGKILL.
  void stop();

 private:
  std::string readLine();
  void writeAll(std::string_view text);

  std::chrono::milliseconds timeout_;
  pid_t pid_ = -1;
  int toPeer_ = -1;
  int fromPeer_ = -1;
  std::string buffered_;
  std::string ready_;
  std::map<std::string, std::string, std::less<>> entries_;
};

}  // namespace oxmira::testing
