#pragma once
// Where a client session gets its connection.
//
// A `ClientConnectionFactory` makes connections by `DataServerKind`: a binary-message connection for an older
// data server, or a broker connection in front of the kernels of a newer one. Broker connections do their
// asynchronous work on an event-loop thread ("capnp_conn") that `MainClientConnectionFactory` starts with its
// first broker connection and shares with every later one; the thread ends when the factory and the last of
// those connections are gone. Sessions share a factory through a shared pointer, so all broker connections of
// one API session and of its modules run on one thread. Connections come unconnected: the session connects.

#include <cstdint>
#include <memory>
#include <mutex>

#include "io/protocol/session/client/fwd.h"
#include "threading/unique_runnable.h"

namespace oxmira {

namespace kj_asio {
class KjIoContextThread;
class ExecutionSetup;
}  // namespace kj_asio

// The kind of connection a session asks for.
enum class DataServerKind : uint32_t {
  // A data server spoken to over the binary-message protocol.
  binmsg = 0,
  // The broker (orchestrator) in front of one or more data-server kernels.
  broker = 1,
};

class ClientConnectionFactory {
 public:
  virtual ~ClientConnectionFactory() = default;
  // A new, unconnected connection; any kind but 0 and 1 throws Exception "Cannot create connection. Unknown
  // server kind.".
  virtual std::unique_ptr<ClientConnection> makeClientConnection(DataServerKind kind,
                                                                 const SessionConfig& config) = 0;
};

class MainClientConnectionFactory final : public ClientConnectionFactory {
 public:
  // An empty handle is allowed: the thread then starts with the first broker connection.
  explicit MainClientConnectionFactory(SharedRunnable<kj_asio::KjIoContextThread> thread = {});
  ~MainClientConnectionFactory() override;

  std::unique_ptr<ClientConnection> makeClientConnection(DataServerKind kind, const SessionConfig& config) override;

  // Work in the factory's event-loop thread, started first when there is none.
  kj_asio::ExecutionSetup executionSetup();
  // The factory's event-loop thread, started first when there is none. Safe to call from several threads at
  // once: they all get the one thread.
  SharedRunnable<kj_asio::KjIoContextThread> kjThread();

 private:
  std::mutex threadLock_;
  SharedRunnable<kj_asio::KjIoContextThread> thread_;
};

}  // namespace oxmira
