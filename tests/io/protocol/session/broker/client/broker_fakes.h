#pragma once
// Fakes of the broker tests: kernel connections whose end the test controls, and a connections provider
// that records every destination and answers from a script.

#include <kj/async.h>

#include <boost/uuid/uuid.hpp>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/common/vx_event.h"
#include "errors/exception.h"
#include "io/protocol/session/broker/client/broker_connection_manager.h"
#include "io/protocol/session/client-async/fake_async_connection.h"

namespace oxmira::testing {

inline KernelUid uidOf(uint8_t last) {
  boost::uuids::uuid bytes{};
  bytes.data[15] = last;
  return KernelUid(bytes);
}

// A kernel connection whose end is held open until the test calls `end`.
struct Kernel {
  FakeAsyncConnection* connection = nullptr;
  using Enders = std::vector<kj::Own<kj::PromiseFulfiller<ExceptionOr<void>>>>;
  // One per onDisconnect call.
  std::shared_ptr<Enders> enders = std::make_shared<Enders>();
  std::shared_ptr<bool> destroyed = std::make_shared<bool>(false);

  // Ends the connection cleanly, or with `failure`.
  void end(std::exception_ptr failure = nullptr) const {
    for (auto& ender : *enders) {
      if (ender->isWaiting()) ender->fulfill(failure ? ExceptionOr<void>(failure) : ok());
    }
  }
};

// The first connection made for a Kernel binds to it (the one the index keeps); later ones for the same
// kernel uid are discarded by the index and stay unbound.
class EndableConnection : public FakeAsyncConnection {
 public:
  explicit EndableConnection(Kernel& kernel) {
    if (kernel.connection != nullptr) {
      on_onDisconnect = [] { return Hopefully<void>(kj::Promise<ExceptionOr<void>>(kj::NEVER_DONE)); };
      return;
    }
    destroyed_ = kernel.destroyed;
    kernel.connection = this;
    auto enders = kernel.enders;
    on_onDisconnect = [enders]() {
      auto pair = kj::newPromiseAndFulfiller<ExceptionOr<void>>();
      enders->push_back(kj::mv(pair.fulfiller));
      return Hopefully<void>(kj::mv(pair.promise));
    };
  }
  ~EndableConnection() override {
    if (destroyed_) *destroyed_ = true;
  }

 private:
  std::shared_ptr<bool> destroyed_;
};

inline std::unique_ptr<EndableConnection> endable(Kernel& kernel) {
  return std::make_unique<EndableConnection>(kernel);
}

inline std::string destinationName(const DestinationParams& destination) {
  if (const auto* device = std::get_if<DeviceConnectionParams>(&destination)) {
    return device->serial.toStringLowerCase();
  }
  return "vx";
}

// Answers every destination by the script of its name ("vx", "dev1234"): a kernel (uid and connection made
// anew per call), a failure, or a result held open by the test.
class FakeConnectionsProvider : public BrokerConnectionsProvider {
 public:
  struct Script {
    Script() = default;
    Script(uint8_t uid, std::function<std::unique_ptr<AsyncClientConnection>()> make)
        : uid(uid), make(std::move(make)) {}

    uint8_t uid = 0;
    std::function<std::unique_ptr<AsyncClientConnection>()> make;
    std::exception_ptr failure;
    bool hold = false;
  };

  kj_asio::Hopefully<KernelConnection> newConnectionFor(const DestinationParams& destination) override {
    destinations->push_back(destination);
    const std::string name = destinationName(destination);
    auto script = scripts->find(name);
    if (script == scripts->end()) {
      return ExceptionOr<KernelConnection>(std::make_exception_ptr(Exception("no kernel for " + name)));
    }
    if (script->second.hold) {
      auto pair = kj::newPromiseAndFulfiller<ExceptionOr<KernelConnection>>();
      held->push_back(kj::mv(pair.fulfiller));
      return kj::mv(pair.promise);
    }
    if (script->second.failure) {
      return ExceptionOr<KernelConnection>(script->second.failure);
    }
    return ExceptionOr<KernelConnection>(KernelConnection(uidOf(script->second.uid), script->second.make()));
  }

  std::shared_ptr<std::map<std::string, Script>> scripts = std::make_shared<std::map<std::string, Script>>();
  std::shared_ptr<std::vector<DestinationParams>> destinations = std::make_shared<std::vector<DestinationParams>>();
  std::shared_ptr<std::vector<kj::Own<kj::PromiseFulfiller<ExceptionOr<KernelConnection>>>>> held =
      std::make_shared<std::vector<kj::Own<kj::PromiseFulfiller<ExceptionOr<KernelConnection>>>>>();
};

}  // namespace oxmira::testing
