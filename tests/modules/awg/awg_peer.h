#pragma once
// What the AWG tests share: the loopback peer with one simulated instrument of every AWG generation, a
// session to it, and waiting for a condition.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "modules/common/module_session.h"
#include "session/client_session.h"
#include "support/peer_process.h"
#include "utils/path/node_path.h"

namespace oxmira::awgtest {

// dev1001..dev1003 RMDEN (kind 1), dev1004 RMDUT (kind 4), dev2001/dev2002 WKFEB8 and dev2003 WKFEB4 (kind 2),
// dev3001 KVTUW (kinds 8 and 32), dev4001 KVTEN (kind 64, AWG option switched on by the fixture), dev5001 PZ
// (no AWG).
inline const std::vector<std::string> kPeerArgs = {
    "--front", "binmsg", "--sim", "--devices",
    "dev1001:RMDEN,dev1002:RMDEN,dev1003:RMDEN,dev1004:RMDUT,dev2001:WKFEB8,dev2002:WKFEB8,dev2003:WKFEB4,"
    "dev3001:KVTUW,dev4001:KVTEN,dev5001:PZ"};

inline bool waitUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class AwgPeer {
 public:
  AwgPeer() : peer(kPeerArgs) { peer.ok("awg dev4001 option=on"); }

  std::unique_ptr<ClientSession> connect() {
    return makeModuleSession("127.0.0.1", peer.port("front"), VX_API_LEVEL6);
  }
  ClientSession& client() {
    if (!session_) session_ = connect();
    return *session_;
  }
  void setInt(const std::string& path, int64_t value) { client().setInt(NodePath(path), value); }
  void setString(const std::string& path, const std::string& value) {
    client().setByte(NodePath(path), std::vector<unsigned char>(value.begin(), value.end()));
  }
  int64_t getInt(const std::string& path) { return client().getInt(NodePath(path)); }
  // A synchronised group 0 of `devices` with STATUS `status`.
  void group(const std::string& devices, int64_t status = 2) {
    setString("/vx/mds/groups/0/devices", devices);
    setInt("/vx/mds/groups/0/status", status);
  }

  testing::PeerProcess peer;

 private:
  std::unique_ptr<ClientSession> session_;
};

}  // namespace oxmira::awgtest
