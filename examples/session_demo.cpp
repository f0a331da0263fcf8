// A client session at work against the project's loopback test data server: connect, read and write
// settings, subscribe to a demodulator, poll streamed samples into a node tree and print them with their
// timestamps.

#include <cstdio>
#include <exception>

#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_samples.h"
#include "session/client_session.h"
#include "support/peer_process.h"
#include "utils/path/node_path.h"

int main() {
  using namespace std::chrono_literals;
  try {
    oxmira::testing::PeerProcess server({"--front", "binmsg", "--devices", "dev1234", "--clock-paused"});
    const oxmira::SessionConfig config(oxmira::ReportStreamingError::report, oxmira::OnKestroVersionMismatch::accept,
                                       oxmira::KvtVectorParsing::off);
    oxmira::ClientSession session("127.0.0.1", server.port("front"), config, VX_API_LEVEL6);
    session.connect();
    std::printf("connected to 127.0.0.1:%u, device dev1234 connected: %s\n", session.port(),
                session.isDeviceConnected("dev1234") ? "yes" : "no");

    const oxmira::NodePath rate("/dev1234/demods/0/rate");
    session.setDouble(rate, 1000);
    std::printf("%s = %g\n", rate.string().c_str(), session.getDouble(rate));
    std::printf("time base of dev1234: %g s per tick\n", session.getTimeBase("dev1234"));

    const std::string samplePath = "/dev1234/demods/0/sample";
    server.ok("rate " + samplePath + " 0");
    session.subscribe(oxmira::NodePath(samplePath));
    server.ok("emit " + samplePath + " 5");
    oxmira::CoreNodeTree tree;
    for (int i = 0; i < 50 && !tree.contains(samplePath); ++i) {
      oxmira::pollAndAppend(session, oxmira::Seconds(0.1), 50ms, tree, oxmira::PollFlags::DETECT);
    }
    if (!tree.contains(samplePath)) {
      std::fprintf(stderr, "no samples arrived\n");
      return 1;
    }
    const auto& node = dynamic_cast<const oxmira::VxData<oxmira::CoreDemodSample>&>(*tree.at(samplePath));
    for (const auto& chunk : node) {
      for (const auto& sample : chunk->data) {
        std::printf("%s  timestamp %llu  x %g  y %g\n", samplePath.c_str(),
                    static_cast<unsigned long long>(sample.timestamp), sample.x, sample.y);
      }
    }
    session.unsubscribe(oxmira::NodePath(samplePath));
    session.disconnect();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "session demo failed: %s\n", e.what());
    return 1;
  }
}
