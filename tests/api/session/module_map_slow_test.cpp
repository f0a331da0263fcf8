// A module thread stuck in a call to a stalled data server: the map interrupts that module's client session
// when the thread does not join within its time-out (10 s), and goes on.

#include <gtest/gtest.h>

#include <atomic>

#include "api/session/api_session.h"
#include "api/session/api_session_state.h"
#include "io/protocol/session/client/kestro_version_check.h"
#include "io/protocol/session/client/session_config.h"
#include "modules/common/module_session.h"
#include "modules/common/module_test_support.h"
#include "session/client_session.h"
#include "support/peer_process.h"
#include "support/temp_dir.h"
#include "utils/path/node_path.h"

namespace oxmira {
namespace {

using testing::TestModule;

TEST(ModuleMapSlow, AStuckModuleThreadHasItsSessionDisconnected) {
  testing::PeerProcess peer({"--front", "binmsg", "--devices", "dev1234"});
  std::atomic<bool> destroyed{false};
  std::atomic<bool> entered{false};
  detail::ApiSessionOptions options = detail::defaultApiSessionOptions();
  options.moduleMaker = [&](CoreModuleType type, ExceptionCarrier& carrier, std::shared_ptr<ModuleSession> session,
                            const std::string&, const std::string&) -> std::shared_ptr<CoreModule> {
    auto module = TestModule::makeShared(carrier, std::move(session));
    if (type == CoreModuleType::Sweep) {
      module->destroyedFlag = &destroyed;
      module->step = [&entered](TestModule& self) {
        if (entered.exchange(true)) return;
        try {
          self.session().clientSession()->getDouble(NodePath("/dev1234/oscs/0/freq"));
        } catch (...) {
          // Unblocked by the interrupt.
        }
      };
    }
    module->start();
    return module;
  };
  ApiSession session(options);
  testing::TempDir dir;
  session.init("127.0.0.1", peer.port("front"),
               SessionConfig(ReportStreamingError::drop, OnKestroVersionMismatch::accept, KvtVectorParsing::off),
               VX_API_LEVEL6, dir.file("save"));
  peer.ok("fault front request=getValueRequest path=/dev1234/oscs/0/freq stall");
  const VXModuleHandle stuck = session.makeModule(CoreModuleType::Sweep);
  const VXModuleHandle other = session.makeModule(CoreModuleType::ZoomFFT);
  peer.awaitLog("\"path\":\"/dev1234/oscs/0/freq\"");

  const auto start = std::chrono::steady_clock::now();
  session.clear(stuck);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(19));
  // The other module works on.
  EXPECT_DOUBLE_EQ(session.getDouble(other, "/rate"), 1.5);
  // The stuck thread ended once its session was interrupted, and its module went with it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!destroyed && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(destroyed);
}

}  // namespace
}  // namespace oxmira
