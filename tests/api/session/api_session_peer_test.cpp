// The API session against the loopback test peer: the revision check, the command log of real calls, and the
// client session of each module.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "api/session/api_session.h"
#include "errors/exception.h"
#include "io/protocol/session/client/kestro_version_check.h"
#include "io/protocol/session/client/session_config.h"
#include "support/peer_process.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"

namespace oxmira {
namespace {

using testing::PeerProcess;
using testing::TempDir;

const SessionConfig peerConfig(ReportStreamingError::drop, OnKestroVersionMismatch::accept, KvtVectorParsing::off);

std::vector<std::string> fileLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

size_t countEvents(PeerProcess& peer, const std::string& kind) {
  size_t count = 0;
  for (const auto& line : peer.log()) count += line.find("\"kind\":\"" + kind + "\"") != std::string::npos;
  return count;
}

TEST(ApiSessionPeer, TheLogStartsWithItsHeaderAndTheConnectionToThePeer) {
  testing::ScopedEnvironment environment;
  environment.set("TZ", "America/New_York");
  tzset();
  PeerProcess peer({"--front", "binmsg", "--devices", "dev1234"});
  TempDir dir;
  ApiSession session;
  session.init("127.0.0.1", peer.port("front"), peerConfig, VX_API_LEVEL6, dir.file("save"));
  session.enableLogging(LOG_ALL, dir.file("log.py"), LOG_STYLE_PYTHON);
  session.setDouble("/dev1234/oscs/0/freq", 1e6);
  EXPECT_EQ(session.getDouble("/dev1234/oscs/0/freq"), 1e6);
  session.disableLogging();

  const auto lines = fileLines(dir.file("log.py"));
  ASSERT_EQ(lines.size(), 7u);
  std::smatch stamp;
  ASSERT_TRUE(std::regex_match(lines[0], stamp, std::regex("# Log sequence created on (\\d{4}/\\d\\d/\\d\\d \\d\\d):\\d\\d:\\d\\d")));
  const std::time_t now = std::time(nullptr);
  char utcHour[32];
  std::strftime(utcHour, sizeof utcHour, "%Y/%m/%d %H", std::gmtime(&now));
  // UTC, not New York time (an hour boundary between the two readings is the only other answer).
  const std::time_t earlier = now - 3600;
  char previousHour[32];
  std::strftime(previousHour, sizeof previousHour, "%Y/%m/%d %H", std::gmtime(&earlier));
  EXPECT_TRUE(stamp[1] == utcHour || stamp[1] == previousHour) << lines[0] << " vs " << utcHour;
  EXPECT_EQ(lines[1], "import time");
  EXPECT_EQ(lines[4], "daq = oxmira.core.vxDAQServer('127.0.0.1', " + std::to_string(peer.port("front")) + ", 6)");
  EXPECT_EQ(lines[5], "daq.set('/dev1234/oscs/0/freq', 1000000)");
  EXPECT_EQ(lines[6], "daq.getDouble('/dev1234/oscs/0/freq')");
}

// A server too old for the binary-message protocol is refused by its revision at connect, before the session's
// own revision check could run, and that refusal is what the caller sees: no broker attempt on the same port.
TEST(ApiSessionPeer, RevisionCheckAgainstThePeer) {
  for (const auto& [revision, passes] : {std::pair{"99999", false}, std::pair{"100000", true}}) {
    SCOPED_TRACE(revision);
    PeerProcess peer({"--front", "binmsg", "--devices", "dev1234", "--revision", revision});
    ApiSession session;
    TempDir dir;
    if (passes) {
      EXPECT_NO_THROW(session.init("127.0.0.1", peer.port("front"), peerConfig, VX_API_LEVEL6, dir.file("save")));
    } else {
      try {
        session.init("127.0.0.1", peer.port("front"), peerConfig, VX_API_LEVEL6, dir.file("save"));
        ADD_FAILURE() << "revision " << revision << " passed";
      } catch (const VXAPIException& e) {
        EXPECT_EQ(std::string(e.what()), "Could not connect to a Oxmira data server on host '127.0.0.1' and port " +
                                             std::to_string(peer.port("front")) +
                                             ". VXAPIVersionMismatchException with status code: 32780 - The Data "
                                             "Server version is below 0.0.27000. Please update the Oxmira Data "
                                             "Server.");
      }
      EXPECT_EQ(countEvents(peer, "accept"), 1u);
    }
  }
}

TEST(ApiSessionPeer, EachModuleHasAClientSessionOfItsOwn) {
  PeerProcess peer({"--front", "binmsg", "--devices", "dev1234"});
  TempDir dir;
  ApiSession session;
  session.init("127.0.0.1", peer.port("front"), peerConfig, VX_API_LEVEL6, dir.file("save"));
  const size_t before = countEvents(peer, "accept");
  const VXModuleHandle handle = session.saveEngine();
  // Two connections a module: its stream, and its requests apart from the stream.
  EXPECT_EQ(countEvents(peer, "accept"), before + 2);
  EXPECT_EQ(session.moduleType(handle), CoreModuleType::SaveEngine);
  // The old recording call makes its session by the same recipe.
  const VXModuleHandle recorder = session.record_deprecated(1.0, 1);
  EXPECT_EQ(session.moduleType(recorder), CoreModuleType::Trigger);
  EXPECT_EQ(countEvents(peer, "accept"), before + 4);
  session.clear(recorder);
  session.clear(handle);
  session.disconnect();
}

}  // namespace
}  // namespace oxmira
