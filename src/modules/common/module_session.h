#pragma once
// ModuleSession: what the module framework itself asks of the data-server session a module works on. The
// module shares ownership of it, so no session ends under a running module thread.
//
// The framework needs only the signal subscriptions, the node listing that resolves a subscribed path into
// concrete nodes, the session's counters and device types. Modules that drive instruments reach the full
// client session through `clientSession()`.

#include <cstdint>
#include <string>
#include <vector>

#include "device/types/fwd.h"

namespace oxmira {

class ClientSession;
class CounterSet;

class ModuleSession {
 public:
  virtual ~ModuleSession() = default;

  // Subscribes (group 1) or unsubscribes a node path.
  virtual void subscribe(const std::string& path) = 0;
  virtual void unsubscribe(const std::string& path) = 0;
  // The node paths a path expression stands for (flags of the node listing: 2 absolute, 32 subscribed only).
  virtual std::vector<std::string> listNodes(const std::string& path, uint32_t flags) = 0;
  virtual CounterSet& counterSet() = 0;
  virtual DeviceType getDeviceType(const std::string& device) = 0;
  // The client session behind this one; null where there is none (a session that only serves the framework).
  virtual ClientSession* clientSession() { return nullptr; }
};

}  // namespace oxmira
