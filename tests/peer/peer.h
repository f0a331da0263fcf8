#pragma once
// The test peer: one process, one thread, one kj event loop that runs every listener, every
// connection, every timer and the control protocol. Nothing blocks the loop and nothing is shared
// with another thread, so the node tree, the recorder, the fault plan and the device clock need no
// locks.
//
// It binds 127.0.0.1 only, on ephemeral ports, and never connects anywhere.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <kj/async-io.h>
#include <kj/async.h>

#include "connection.h"
#include "device_clock.h"
#include "faults.h"
#include "hello.h"
#include "http_upgrade.h"
#include "kernels.h"
#include "node_tree.h"
#include "options.h"
#include "recorder.h"

namespace oxmira::testpeer {

class BenchPorts;
class Control;
class SimDevices;

class Peer final : private kj::TaskSet::ErrorHandler {
 public:
  Peer(kj::AsyncIoContext& io, PeerOptions options);
  ~Peer();

  // Opens the listeners of the front mode, prints the READY line and serves until stdin ends or
  // `quit` arrives.
  kj::Promise<void> run();
  void stop();

  kj::Timer& timer() { return io_.provider->getTimer(); }
  kj::AsyncIoContext& io() { return io_; }
  DeviceClock& clock() { return clock_; }
  NodeTree& tree() { return tree_; }
  Recorder& recorder() { return recorder_; }
  FaultPlan& faults() { return faults_; }
  ServerIdentity& server() { return server_; }
  // The simulated devices; nullptr without `--sim`.
  SimDevices* sims() { return sims_.get(); }
  const PeerOptions& options() const { return options_; }

  HelloPlan& hellos() { return hellos_; }
  HttpPlan& http() { return http_; }

  std::vector<PeerConnection*> connections();
  // The kernel of that name ("vx", "dev1234"); nullptr when there is none (or no orchestrator).
  Kernel* kernel(std::string_view name);
  // The kernel of a device serial in any case ("DEV1234"); nullptr when unknown.
  Kernel* kernelOfDevice(std::string_view serial);
  // A loopback port where nothing listens (descriptor faults).
  uint16_t closedPort() const { return closedPort_; }
  // A stream's samples per second (0: only on `emit`); every connection re-bases its subscription so that
  // the timestamps already sent stay where they were.
  void setStreamRate(Node& stream, double hz);
  // After a client's set of `node` was taken: an echo node streams the value back, and a demodulator's rate
  // node moves its sample stream to the new rate.
  void afterSet(const Node& node);
  // A connection that has ended is destroyed on a later turn of the loop, never inside its own
  // callbacks.
  void forget(uint64_t connectionId);
  // Swallows a connection in a black hole (hole_stream.h): nothing more is read or written, and it stays open.
  // False when there is no such connection or it is swallowed already.
  bool hole(uint64_t connectionId);
  // False once the emission step that runs has used its time (one emission period): a peer slower than the
  // streams it serves (a sanitizer build, a loaded machine) leaves the rest to later steps, so that new
  // connections and requests wait about one period, not for a backlog. True outside a step.
  bool stepTimeLeft() const;
  // The last emission step ran over its time: the peer is behind its streams.
  bool lastStepOverran() const { return lastStepOverran_; }

 private:
  void taskFailed(kj::Exception&& exception) override;
  // Listens on `number` of 127.0.0.1 (0: an ephemeral port) and serves each connection with `serve`.
  kj::Promise<uint16_t> openPort(std::string port, uint16_t number = 0);
  kj::Promise<std::string> openKernels(size_t from);
  kj::Promise<void> acceptLoop(kj::ConnectionReceiver& receiver, std::string port);
  void serve(std::string port, kj::Own<kj::AsyncIoStream> stream);
  kj::Promise<void> emissionTicker();

  std::optional<std::chrono::steady_clock::time_point> stepEnds_;
  bool lastStepOverran_ = false;
  uint64_t steps_ = 0;  // each step begins with the next connection, so that none is always served last
  kj::AsyncIoContext& io_;
  PeerOptions options_;
  ServerIdentity server_;
  DeviceClock clock_;
  NodeTree tree_;
  Recorder recorder_;
  FaultPlan faults_;
  uint64_t nextConnectionId_ = 1;
  std::vector<kj::Own<kj::ConnectionReceiver>> receivers_;
  std::map<uint64_t, std::unique_ptr<PeerConnection>> connections_;
  // The black-hole switch of each connection's stream.
  std::map<uint64_t, std::shared_ptr<bool>> holes_;
  std::vector<Kernel> kernels_;  // fixed at start: connections keep pointers to them
  HelloPlan hellos_;
  HttpPlan http_;
  uint16_t closedPort_ = 0;
  std::unique_ptr<BenchPorts> bench_;
  std::unique_ptr<SimDevices> sims_;
  std::unique_ptr<Control> control_;
  kj::Own<kj::PromiseFulfiller<void>> stopFulfiller_;
  kj::TaskSet tasks_;  // last: its tasks go first
};

}  // namespace oxmira::testpeer
