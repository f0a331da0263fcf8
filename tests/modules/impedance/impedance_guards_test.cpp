// The device guards of a compensation step against the simulated PZ device: what each writes over its life,
// in order, that it restores what its constructor read, and that failures of restoring are logged while
// failures of changing restore what was already changed.

#include "modules/impedance/impedance_guards.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "errors/exception.h"
#include "logging/log_capture.h"
#include "modules/common/module_session.h"
#include "session/client_session.h"
#include "support/peer_process.h"

namespace oxmira::detail {
namespace {

using logging::testing::LogCapture;
using Writes = std::vector<std::pair<std::string, double>>;

class ImpedanceGuards : public ::testing::Test {
 protected:
  void SetUp() override {
    peer = std::make_unique<testing::PeerProcess>(
        std::vector<std::string>{"--front", "binmsg", "--sim", "--devices", "dev1234:PZ,dev5678:NX4"});
    session = makeModuleSession("127.0.0.1", peer->port("front"), VX_API_LEVEL6);
  }
  // (path, value) of the sets since `since`, in order.
  Writes sets(uint64_t since) { return peer->numericSets(since); }
  uint64_t mark() { return peer->log().size(); }

  std::unique_ptr<testing::PeerProcess> peer;
  std::unique_ptr<ClientSession> session;
};

TEST_F(ImpedanceGuards, EachGuardRestoresWhatItsConstructorRead) {
  peer->ok("set /dev1234/imps/0/mode 0");
  peer->ok("set /dev1234/imps/0/auto/inputrange 0");
  peer->ok("set /dev1234/sigins/0/autorange 1");
  uint64_t before = mark();
  {
    const DisableInputVoltage voltage(DeviceFamily::Pz, "dev1234", *session);
    const Set2TMode twoTerminal("dev1234", *session);
  }
  EXPECT_EQ(sets(before), (Writes{{"/dev1234/sigins/0/on", 0},
                                  {"/dev1234/imps/0/mode", 1},
                                  {"/dev1234/imps/0/mode", 0},
                                  {"/dev1234/sigins/0/on", 1}}));
  before = mark();
  { const DisableInputVoltage other(DeviceFamily::Nx4, "dev5678", *session); }
  EXPECT_TRUE(sets(before).empty());

  // Restored to what was there, not to fixed values.
  peer->ok("set /dev1234/imps/0/auto/inputrange 0");
  before = mark();
  { const SetCurrentManualVoltageAuto manual("dev1234", *session); }
  EXPECT_EQ(sets(before), (Writes{{"/dev1234/imps/0/auto/inputrange", 0},
                                  {"/dev1234/sigins/0/autorange", 1},
                                  {"/dev1234/imps/0/auto/inputrange", 0},
                                  {"/dev1234/sigins/0/autorange", 1}}));
}

TEST_F(ImpedanceGuards, OpenLimitsAreWrittenAndTheSystemTablesRestored) {
  const uint64_t before = mark();
  { const SetOpenFreqLimits limits("dev1234", *session); }
  const Writes writes = sets(before);
  ASSERT_EQ(writes.size(), 64U) << "32 writes for the open limits, 32 to restore";
  EXPECT_EQ(writes[0], (std::pair<std::string, double>{"/dev1234/raw/impedance/calib/freqlimit4t/0/freq", 1e7}));
  EXPECT_EQ(writes[5], (std::pair<std::string, double>{"/dev1234/raw/impedance/calib/freqlimit4t/2/range", 0.00001}));
  EXPECT_EQ(writes[12], (std::pair<std::string, double>{"/dev1234/raw/impedance/calib/freqlimit2t/3/freq", 2000}));
  // The restore copies the system tables: range 10^-(2+i), freq 5e6 / 10^i (2T twice that), zero after 4.
  const Writes restore(writes.begin() + 32, writes.end());
  EXPECT_EQ(restore[0], (std::pair<std::string, double>{"/dev1234/raw/impedance/calib/freqlimit4t/0/freq", 5e6}));
  EXPECT_EQ(restore[1], (std::pair<std::string, double>{"/dev1234/raw/impedance/calib/freqlimit4t/0/range", 0.01}));
  EXPECT_EQ(restore[2], (std::pair<std::string, double>{"/dev1234/raw/impedance/calib/freqlimit2t/0/freq", 1e7}));
  EXPECT_EQ(restore[31], (std::pair<std::string, double>{"/dev1234/raw/impedance/calib/freqlimit2t/7/range", 0}));
}

TEST_F(ImpedanceGuards, FailuresWhileChangingOrRestoring) {
  LogCapture capture({}, logging::Severity::debug);
  // A failing first read: nothing written, the failure propagates.
  peer->ok("fault any path=/dev1234/system/impedance/freqlimit4T/0/range error=0x8001");
  uint64_t before = mark();
  EXPECT_THROW(SetOpenFreqLimits("dev1234", *session), Exception);
  EXPECT_TRUE(sets(before).empty());
  peer->ok("unfault all");

  // The second write of the constructor fails: the first is undone before the failure goes on.
  peer->ok("set /dev1234/imps/0/auto/inputrange 1");
  peer->ok("fault any request=syncSetIntegerRequest path=/dev1234/sigins/0/autorange error=0x8001");
  before = mark();
  EXPECT_THROW(SetCurrentManualVoltageAuto("dev1234", *session), Exception);
  const Writes undone = sets(before);
  ASSERT_FALSE(undone.empty());
  EXPECT_EQ(undone.front(), (std::pair<std::string, double>{"/dev1234/imps/0/auto/inputrange", 0}));
  EXPECT_EQ(undone.at(2), (std::pair<std::string, double>{"/dev1234/imps/0/auto/inputrange", 1})) << "undone";
  peer->ok("unfault all");

  // A failing restore is logged and swallowed.
  {
    const Set2TMode twoTerminal("dev1234", *session);
    peer->ok("fault any path=/dev1234/imps/0/mode error=0x8001");
  }
  EXPECT_NE(capture.text().find("Could not change impedance mode after compensation."), std::string::npos);
  peer->ok("unfault all");
}

}  // namespace
}  // namespace oxmira::detail
