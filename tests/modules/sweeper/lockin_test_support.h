#pragma once
// A client session on a fake connection for the lock-in sweeper's parts: the test sets the node values the
// parts read and reads back the calls they made.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "session/client_session.h"
#include "session/fake_client_connection.h"

namespace oxmira::testing {

class FakeLockinSession {
 public:
  FakeLockinSession() : factory_(std::make_shared<FakeConnectionFactory>()) {
    session = std::make_unique<ClientSession>(
        "127.0.0.1", 8004, factory_,
        SessionConfig(ReportStreamingError::drop, OnKestroVersionMismatch::accept, KvtVectorParsing::off),
        VX_API_LEVEL6);
    session->connect();
  }

  FakeClientConnection& fake() { return *factory_->last; }

  // A device of the given model with its time base.
  void addDevice(const std::string& device, const std::string& model, double timebase = 1.0 / 60e6) {
    fake().texts["/" + device + "/features/devtype"] = model;
    fake().texts["/" + device + "/features/options"] = "";
    fake().doubles["/" + device + "/system/properties/timebase"] = timebase;
  }

  // How often the fake saw exactly this call.
  size_t count(const std::string& call) { return std::count(fake().calls.begin(), fake().calls.end(), call); }
  // The calls made since the last `take`, which starts a new record.
  std::vector<std::string> take() {
    std::vector<std::string> calls = std::move(fake().calls);
    fake().calls.clear();
    return calls;
  }
  // The calls made so far that start with `prefix`.
  std::vector<std::string> callsStartingWith(const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& call : fake().calls) {
      if (call.rfind(prefix, 0) == 0) found.push_back(call);
    }
    return found;
  }

  std::unique_ptr<ClientSession> session;

 private:
  std::shared_ptr<FakeConnectionFactory> factory_;
};

}  // namespace oxmira::testing
