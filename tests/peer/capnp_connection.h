#pragma once
// A connection of an orchestrator front or of a Cap'n Proto kernel port: the 256-byte hello, then
//   - front `orch-capnp`: Cap'n Proto RPC with the bootstrap `Orchestrator`;
//   - front `orch-http`: one HTTP upgrade request, answered by the plan of `http` (101 to a kernel
//     session or to the binary-message server on the same socket, 200 with a descriptor, errors);
//   - kernel port: Cap'n Proto RPC with the bootstrap `Session` of that kernel.
// Before RPC begins the peer has read no byte it did not consume: the client sends nothing before
// it has read the hello or the 101 head, and anything else is recorded as a violation.

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <kj/async-io.h>
#include <kj/async.h>

#include "connection.h"
#include "faults.h"
#include "hello.h"
#include "kernels.h"
#include "outbox.h"
#include "recorder.h"

namespace oxmira::testpeer {

class Peer;
class BinmsgConnection;

class CapnpConnection final : public PeerConnection, private kj::TaskSet::ErrorHandler {
 public:
  enum class Role { OrchCapnp, OrchHttp, Kernel };

  // `kernel` is the kernel of a kernel port (nullptr on a front).
  CapnpConnection(Peer& peer, uint64_t id, std::string port, kj::Own<kj::AsyncIoStream> stream, Role role,
                  Kernel* kernel);
  ~CapnpConnection();

  void start();

  uint64_t id() const override { return id_; }
  void tick(uint64_t now) override;
  size_t emit(const std::vector<Node*>& nodes, uint64_t count, const EmitOptions& options) override;
  bool gap(const Node& node, uint64_t k) override;
  void rateChanged(const Node& node, uint64_t oldDtTicks) override;
  void streamEcho(const Node& echoRead) override;
  void streamSetting(const SettingUpdate& update) override;
  void drop(bool rst) override;
  size_t release(uint64_t faultId) override;

  // For the services of this connection.
  Peer& peer() { return peer_; }
  const std::string& port() const { return port_; }
  LogEvent event(std::string_view kind) const;
  void violation(const std::string& what);
  // Ends the connection from inside a call: the pending call never completes.
  void dropFromCall(bool rst);
  // Closes (FIN) every other kernel connection of the peer, `delayMs` from now; fronts stay.
  void dropOtherKernels(uint32_t delayMs);
  // Arms the stream for the next RPC message written: raw bytes before it, a cut after N bytes, or a FIN
  // after it (`close-after`).
  void armNextMessage(const FaultActions& actions);
  // A promise held until `release` of the fault.
  kj::Promise<void> stalled(uint64_t faultId);
  // Expires when the connection is destroyed: what waits beyond a turn of the loop (a delayed or held answer)
  // asks it before it touches the connection.
  std::weak_ptr<const bool> alive() const { return alive_; }
  bool strict() const;

  struct Rpc;  // the RPC side: stream wrapper, network, RPC system, subscriptions

 private:
  void taskFailed(kj::Exception&& exception) override;
  void sendHello();
  void afterHello();
  // Writes bytes before RPC begins, shaped by `fault`, then runs `next` (not after a close).
  void writeShaped(Bytes bytes, const std::optional<Fault>& fault, std::function<void()> next);
  void readHttpHead();
  void onHttpHead(size_t headEnd);
  void startRpc(Kernel* kernel, std::string schema);
  void startBinmsg(Kernel& kernel, bool binaryHelloSent);
  void onClientGone(const std::string& why);
  void onEnded(Outbox::End how);
  void setLingerZero();

  Peer& peer_;
  uint64_t id_;
  std::string port_;
  kj::Own<kj::AsyncIoStream> stream_;
  Role role_;
  Kernel* kernel_;
  bool gone_ = false;
  bool ended_ = false;
  std::string announcedSchema_;
  Bytes inbuf_;
  std::list<std::pair<uint64_t, kj::Own<kj::PromiseFulfiller<void>>>> stalls_;
  std::unique_ptr<Outbox> outbox_;
  std::unique_ptr<BinmsgConnection> binmsg_;  // after a 101 binmsg upgrade
  std::unique_ptr<Rpc> rpc_;
  std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
  kj::TaskSet tasks_;  // last: its tasks go first
};

}  // namespace oxmira::testpeer
