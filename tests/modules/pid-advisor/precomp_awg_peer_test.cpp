// The precompensation advisor's AWG wave import against the simulated device of the loopback peer:
// a channel of an interleaved wave becomes the test signal; hostile descriptors and a failing wave
// read are logged and leave the module running.

#include "modules/pid-advisor/precomp_advisor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "logging/log_capture.h"
#include "modules/common/module_session.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_node_tree.h"
#include "nodes/common/instances/core_advisor_wave.h"
#include "session/client_session.h"
#include "support/peer_process.h"
#include "threading/exception_carrier.h"

namespace oxmira {
namespace precomp_awg_peer_test {
namespace {

// Runs the advisor module against a simulated device in a peer process and checks what it makes of
// AWG waves. A test writes the descriptor and the wave words to the device through peer commands,
// then switches the module's wave source so that it fetches them. The module works on its own
// thread, so results are awaited by polling with waitFor, either on the initial wave or on the
// captured log. Values the module shows, such as the length, are read only after such a wait.
bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The loop variable is unsigned so that bytes from 0x80 up stay non-negative and each byte gives
// exactly two digits: '{' becomes "7b".
std::string hexOf(const std::string& bytes) {
  std::string out;
  for (const unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// 16-bit words k (even k) and -k (odd k), as hex.
std::string wordsHex(size_t count) {
  std::string out;
  for (size_t k = 0; k < count; ++k) {
    const auto w = static_cast<uint16_t>(static_cast<int16_t>(k % 2 == 0 ? k : -static_cast<int64_t>(k)));
    // The low byte goes first: word 2 is written as "0200" and word 3, which holds -3 or 0xfffd,
    // as "fdff".
    out += fmt::format("{:02x}{:02x}", w & 0xff, w >> 8);
  }
  return out;
}

class PrecompAwgPeer : public ::testing::Test {
 protected:
  // The peer has to run first, because the session needs the port it reports, and the module needs
  // the session before it can start.
  void SetUp() override {
    peer = std::make_unique<testing::PeerProcess>(
        std::vector<std::string>{"--front", "binmsg", "--sim", "--devices", "dev1234:RMDEN"});
    auto session =
        std::make_shared<ClientModuleSession>(makeModuleSession("127.0.0.1", peer->port("front"), VX_API_LEVEL6));
    module = SharedOnly<PrecompAdvisor>::makeShared(carrier, session, "", "");
    module->start();
  }
  void TearDown() override {
    // GoogleTest calls TearDown even when SetUp failed, and then module may still be null.
    if (module) module->stop();
  }
  void describe(const std::string& json) {
    peer->ok("set /dev1234/awgs/0/waveform/descriptors bytes:6:" + hexOf(json));
  }
  // Asks for the descriptor again: the source leaves "nodes" and comes back.
  void reload() {
    module->set("precompensationAdvisor/wave/input/source", int64_t{0});
    module->set("precompensationAdvisor/wave/input/source", int64_t{2});
  }
  // Returns signal "x" of the newest wave in the newest chunk, or an empty vector while there is
  // none, so callers can poll its size without a separate check for existence.
  std::vector<double> initial() {
    const CoreNodeTree tree = module->getNodes("precompensationAdvisor/wave/output/initialwave");
    for (const auto& [path, node] : tree) {
      // The cast is unchecked: the path asked for above must deliver only CoreAdvisorWave nodes.
      const auto& data = static_cast<const VxData<CoreAdvisorWave>&>(*node);
      if (!data.empty() && !data.back()->data.empty()) return data.back()->data.back().doubleSignal("x");
    }
    return {};
  }

  // Members are destroyed in reverse order, so the fixture lets go of the module before the peer
  // it talks to and before the carrier it was given.
  ExceptionCarrier carrier{16};
  std::unique_ptr<testing::PeerProcess> peer;
  std::shared_ptr<PrecompAdvisor> module;
};

TEST_F(PrecompAwgPeer, AChannelOfTheSelectedWaveBecomesTheTestSignal) {
  // Descriptor and words are on the device before the source is switched to 2, so the first fetch
  // already finds a complete wave.
  describe(R"({"waveforms":[{"channels":"2","length":"1000","marker_bits":"0;0"}]})");
  peer->ok("set /dev1234/awgs/0/waveform/waves/0 bytes:1:" + wordsHex(2000));
  module->set("precompensationAdvisor/device", std::string("dev1234"));
  module->set("precompensationAdvisor/wave/input/awgindex", int64_t{1});
  module->set("precompensationAdvisor/wave/input/source", int64_t{2});
  // Setting the source does not mean the wave has arrived; the size of 1000 is the sign that the
  // import is done.
  ASSERT_TRUE(waitFor([&] { return initial().size() == 1000; }));
  const auto x = initial();
  EXPECT_EQ(x[0], -1 / 32767.0);
  EXPECT_EQ(x[1], -3 / 32767.0);
  EXPECT_EQ(module->getInt("precompensationAdvisor/wave/input/length"), 1000);
  // A short wave: the length shows at least 200 while the wave keeps its 100 samples.
  describe(R"({"waveforms":[{"channels":"1","length":"100","marker_bits":"0"}]})");
  peer->ok("set /dev1234/awgs/0/waveform/waves/0 bytes:1:" + wordsHex(100));
  reload();
  // The earlier wave had 1000 samples, so a size of 100 can only come from the new descriptor.
  ASSERT_TRUE(waitFor([&] { return initial().size() == 100; }));
  // awgindex is still 1 here, yet sample 2 is word 2, as expected when one channel gives a stride
  // of 1.
  EXPECT_EQ(initial()[2], 2 / 32767.0) << "channel 0 of a one-channel wave";
  EXPECT_EQ(module->getInt("precompensationAdvisor/wave/input/length"), 200);
}

TEST_F(PrecompAwgPeer, HostileDescriptorsAndAFailingReadAreLogged) {
  module->set("precompensationAdvisor/device", std::string("dev1234"));
  struct Case {
    std::string json;
    const char* logged;
  };
  // The length 18446744073709551615 is 2^64 - 1; read as a signed number it would be -1 and slip
  // under an upper limit, so the message shows that it is treated as a huge value.
  const std::vector<Case> cases = {
      {"{\"waveforms\": [", "Error parsing JSON: ("},
      {R"({"waves":[]})", "Error parsing JSON: ("},
      {R"({"waveforms":[{"channels":"x","length":"10"}]})", "Error parsing JSON: ("},
      {R"({"waveforms":[{"channels":"1","length":"18446744073709551615"}]})", "AWG wave is too long"},
      {R"({"waveforms":[{"channels":"0","length":"10"}]})", "channels"},
      {R"({"waveforms":[{"channels":"18446744073709551615","length":"10"}]})", "channels"},
      {R"({"waveforms":[]})", "No AWG waves on the device."},
  };
  for (const Case& c : cases) {
    // Each case gets its own capture, opened before the descriptor changes: several cases expect
    // the same text, and a message left from an earlier one would end the wait too soon.
    logging::testing::LogCapture capture({}, logging::Severity::warning);
    describe(c.json);
    reload();
    ASSERT_TRUE(waitFor([&] { return capture.text().find(c.logged) != std::string::npos; })) << c.json;
  }
  // More channels than the wave has words, then a read the device refuses.
  peer->ok("set /dev1234/awgs/0/waveform/waves/0 bytes:1:" + wordsHex(3));
  {
    logging::testing::LogCapture capture({}, logging::Severity::warning);
    // One sample of four channels takes 4 words, and the device holds 3.
    describe(R"({"waveforms":[{"channels":"4","length":"1","marker_bits":"0"}]})");
    reload();
    ASSERT_TRUE(waitFor([&] { return capture.text().find("hold no sample") != std::string::npos; }));
  }
  // The fault is set only now because the cases above need this node to be readable; count=always
  // makes repeated reads fail as well.
  peer->ok("fault any path=/dev1234/awgs/0/waveform/waves/0 error=0x4003 count=always");
  {
    logging::testing::LogCapture capture({}, logging::Severity::warning);
    describe(R"({"waveforms":[{"channels":"1","length":"3","marker_bits":"0"}]})");
    reload();
    ASSERT_TRUE(waitFor([&] {
      return capture.text().find("Failed to get the node \"/dev1234/awgs/0/waveform/waves/0\"") != std::string::npos;
    }));
  }
  // The refused wave set the length to 200: the step of the last reload has that length.
  EXPECT_EQ(module->getInt("precompensationAdvisor/wave/input/length"), 200);
  EXPECT_EQ(initial().size(), 200u);
  // An error that ended the module thread would be waiting in the carrier, so null shows that the
  // failures were handled inside the module.
  EXPECT_EQ(carrier.popException(), nullptr) << "the module thread did not end";
}

}  // namespace
}  // namespace precomp_awg_peer_test
}  // namespace oxmira
