#pragma once
// Which kernel connections serve a path, a list of paths or a device.
//
// The manager owns every kernel connection of one broker (through its connections index) and answers the
// broker's routing questions. It starts with one kernel, the one serving the server's own paths (first token
// "vx"), and adds the kernel of a device when a lookup first names a device it does not know, or when the
// device is connected explicitly. Kernels come from a `BrokerConnectionsProvider` (orchestrator or HTTP
// upgrade); the manager never opens a socket itself.
//
//   auto manager = co_await BrokerConnectionManager::launch(std::move(provider), VX_API_LEVEL6);
//   auto kernels = co_await manager->getServersForPath(NodePath("/dev1234/demods/0/sample"));
//
// Lists of connections are in ascending kernel-uid order, each kernel once. The references point into the
// index and stay valid until that kernel's connection ends or the manager goes; promises handed out must not
// outlive the manager. Everything runs on the event-loop thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "io/protocol/session/broker/client/connections_index.h"
#include "io/protocol/session/client/fwd.h"
#include "utils/kj/hopefully.h"

namespace oxmira {

class ConnectProgress;
class Exception;
class NodePaths;
struct SkipEmptyPathsTag {};
using SkipEmptyPaths = TypedValue<bool, SkipEmptyPathsTag>;
using ConnectionRef = std::reference_wrapper<AsyncClientConnection>;
using ConnectionList = std::vector<ConnectionRef>;

// Where new kernel connections come from.
class BrokerConnectionsProvider {
 public:
  virtual ~BrokerConnectionsProvider();
  // A connection ready for calls to the kernel of the destination, with the kernel's uid; or the failure.
  virtual kj_asio::Hopefully<KernelConnection> newConnectionFor(const DestinationParams& destination) = 0;
  // Settles when the provider's own connection to the server (the one it asks for kernels over) ends; never
  // for a provider that keeps none.
  virtual kj_asio::Hopefully<void> onOrchestratorLost();
  // Where the provider names what it waits for while it makes a kernel's connection, so that a connect that
  // runs out of time can say what did not come.
  void reportProgressTo(std::shared_ptr<ConnectProgress> progress) { progress_ = std::move(progress); }

 protected:
  // The provider waits for `what` ("answer to getSelfKernelInfo from the orchestrator at " + server) from now on.
  void awaiting(const std::string& what);
  // The provider connects to the kernel of `descriptor` (on `host` unless it is remote) and waits for its hello.
  void awaitingKernel(const KernelDescriptor& descriptor, const std::string& host);
  // What the provider connects to, as the steps name it ("127.0.0.1 port 8004"); empty when nobody follows.
  std::string server() const;
  const std::shared_ptr<ConnectProgress>& progress() const noexcept { return progress_; }

 private:
  std::shared_ptr<ConnectProgress> progress_;
};

class BrokerConnectionManager {
 public:
  virtual ~BrokerConnectionManager() = default;

  // The connections serving the path (a device path that no kernel serves yet launches the device's kernel);
  // empty for a path that is neither routed nor a device path. A device the server has no kernel for fails
  // with the server's answer (0x801B and its text).
  virtual kj_asio::Hopefully<ConnectionList> getServersForPath(const NodePath& path) = 0;
  // The union over the paths, each kernel once; with `skipEmptyPaths` paths without tokens add nothing, and
  // neither does a path of a device the server has no kernel for.
  virtual kj_asio::Hopefully<ConnectionList> getServersForPaths(const NodePaths& paths,
                                                                SkipEmptyPaths skipEmptyPaths) = 0;
  // Asks the provider for the device's kernel (autolaunch on) every time, stores and routes it.
  virtual kj_asio::Hopefully<ConnectionRef> connectDevice(const DeviceSerial& serial,
                                                          const UnparsedDeviceInterface& interface) = 0;
  // The device's routed connection, else the device's kernel launched now (autolaunch off).
  virtual kj_asio::Hopefully<ConnectionRef> getServerFor(const DeviceSerial& serial) = 0;
  // A live view of every held connection, in the index's own order.
  virtual ConnectionRange getAllServers() const = 0;
  // Whether a held connection serves the path now (no kernel is launched for it).
  virtual bool routes(const NodePath& /*path*/) const { return false; }
  // Settles when the server-path kernel's connection ends; at once with success when it has ended already.
  virtual kj_asio::Hopefully<void> onDisconnect() = 0;
  // Settles with success when the connection of any kernel held now ends (not for one that ended before).
  virtual kj_asio::Hopefully<void> onKernelLost() = 0;
  // Why the kernel whose loss onKernelLost told last ended, when its stream could not be read, once; empty
  // otherwise.
  virtual std::string takeKernelLossText() { return {}; }
  // The provider's `onOrchestratorLost`: the kernels it gave stay connected, no new one can be had.
  virtual kj_asio::Hopefully<void> onOrchestratorLost();

  // Builds a manager and connects the server-path kernel; the manager is handed out only once that kernel is
  // stored and routed under "vx".
  static kj_asio::Hopefully<std::unique_ptr<BrokerConnectionManager>> launch(
      std::unique_ptr<BrokerConnectionsProvider> provider, VXAPIVersion_enum apiLevel);
};

// The device that the path's first token names, if it names one.
std::optional<DeviceSerial> deviceOfPath(const NodePath& path);
// Whether the path's first token is that of the server's own paths ("vx", in any letter case).
bool namesServerKernel(const NodePath& path);
// Whether the failure says that the data server has no kernel for a device (result code 0x801B).
bool isDeviceNotFound(const Exception& exception);

}  // namespace oxmira
