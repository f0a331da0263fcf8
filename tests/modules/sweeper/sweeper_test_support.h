#pragma once
// A sweeper module as the module factory makes it, on a session of its own to a test peer, for the sweeper's
// tests: the facade, its general sweeper, and waits for the sweep's state.

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/common/module_names.h"
#include "modules/common/module_factory.h"
#include "modules/common/module_test_support.h"
#include "modules/common/module_session.h"
#include "modules/sweeper/general_sweeper.h"
#include "modules/sweeper/lockin_sweeper.h"
#include "modules/sweeper/sweeper.h"
#include "nodes/common/core_node_tree.h"
#include "session/client_session.h"
#include "session/fake_client_connection.h"
#include "support/peer_process.h"
#include "support/temp_dir.h"
#include "threading/exception_carrier.h"

namespace oxmira::testing {

// The waits of the sweeper in the tests: a read gives up after 2 s instead of 8 s.
inline detail::SweeperTimeouts shortSweeperTimeouts() {
  detail::SweeperTimeouts timeouts;
  timeouts.read = std::chrono::seconds(2);
  return timeouts;
}

class SweeperHarness {
 public:
  explicit SweeperHarness(std::vector<std::string> peerArgs) : peer(std::move(peerArgs)) {}
  ~SweeperHarness() {
    for (const auto& module : modules_) {
      try {
        module->stop();
      } catch (...) {
        // A stop that timed out is reported by the test that caused it.
      }
    }
  }
  SweeperHarness(const SweeperHarness&) = delete;
  SweeperHarness& operator=(const SweeperHarness&) = delete;

  // A new sweeper module on a session of its own.
  std::shared_ptr<Sweeper> makeSweeper() {
    auto session = std::make_shared<ClientModuleSession>(
        makeModuleSession("127.0.0.1", peer.port("front"), VX_API_LEVEL6));
    auto module = makeModule(CoreModuleType::Sweep, carrier, std::move(session), directory.string(), "session");
    modules_.push_back(module);
    return std::dynamic_pointer_cast<Sweeper>(module);
  }

  // The general sweeper behind a bound facade (with the short waits), or nullptr.
  static std::shared_ptr<detail::GeneralSweeper> general(const Sweeper& sweeper) {
    auto impl = std::dynamic_pointer_cast<detail::GeneralSweeper>(sweeper.impl());
    if (impl) {
      impl->setSweeperTimeouts(shortSweeperTimeouts());
    }
    return impl;
  }

  // The lock-in sweeper behind a bound facade (reads give up after 2 s, polls after 50 ms), or nullptr.
  static std::shared_ptr<detail::LockinSweeper> lockin(const Sweeper& sweeper) {
    auto impl = std::dynamic_pointer_cast<detail::LockinSweeper>(sweeper.impl());
    if (impl) {
      impl->setReadTimeout(std::chrono::seconds(2));
      impl->setPollTimeout(std::chrono::milliseconds(50));
    }
    return impl;
  }

  // Throws the first error of a module thread, if any.
  void rethrowModuleError() { carrier.rethrowException(); }

  PeerProcess peer;
  TempDir directory;
  ExceptionCarrier carrier{16};

 private:
  std::vector<std::shared_ptr<CoreModule>> modules_;
};

// A general sweeper of device dev1 (RMDEN) on a fake connection that the test fills before the module starts;
// from then on only the module thread touches the fake.
class FakeSweeper {
 public:
  explicit FakeSweeper(const std::function<void(FakeClientConnection&)>& fill) {
    auto factory = std::make_shared<FakeConnectionFactory>();
    factory->prepare = [&fill](DataServerKind, FakeClientConnection& fake) {
      fake.texts["/dev1/features/devtype"] = "RMDEN";
      fake.texts["/dev1/features/options"] = "";
      fake.doubles["/dev1/system/properties/timebase"] = 1.0 / 60e6;
      fill(fake);
    };
    auto client = std::make_unique<ClientSession>(
        "127.0.0.1", 8004, factory,
        SessionConfig(ReportStreamingError::drop, OnKestroVersionMismatch::accept, KvtVectorParsing::off),
        VX_API_LEVEL6);
    client->connect();
    module = detail::makeSweeperModule({"dev1"}, "sweep", carrier,
                                       std::make_shared<ClientModuleSession>(std::move(client)),
                                       directory.string(), "");
    std::dynamic_pointer_cast<detail::GeneralSweeper>(module)->setSweeperTimeouts(shortSweeperTimeouts());
    module->start();
  }
  ~FakeSweeper() {
    try {
      module->stop();
    } catch (...) {
      // Reported by the test that caused it.
    }
  }
  FakeSweeper(const FakeSweeper&) = delete;
  FakeSweeper& operator=(const FakeSweeper&) = delete;

  ExceptionCarrier carrier{16};
  TempDir directory;
  std::shared_ptr<CoreModule> module;
};

}  // namespace oxmira::testing
