/*
 * Opens the listeners, accepts connections and drives them from one event loop. run() chains the
 * port openings into one promise whose text becomes the READY line; only then do control and the
 * emission ticker start. The accept loop of a port hands each raw stream to serve(), which wraps
 * it in a HoleStream and registers a binmsg or capnp connection under a fresh id. The ticker,
 * setting updates and rate changes reach clients by walking connections(). Removal goes through
 * forget(), which erases on a later turn, so pointers taken in the current turn stay valid.
 */
#include "peer.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "bench_ports.h"
#include "binmsg_server.h"
#include "capnp_connection.h"
#include "control.h"
#include "hole_stream.h"
#include "sim_device.h"
#include "text_util.h"

namespace oxmira::testpeer {

// Members are built in the order the class declares them, so `options_` must stay declared before
// `server_`, `clock_` and `recorder_`, which read it. The parameter itself has been moved from and
// must not be read here.
Peer::Peer(kj::AsyncIoContext& io, PeerOptions options)
    : io_(io),
      options_(std::move(options)),
      server_(options_.server),
      clock_(options_.clockPaused),
      recorder_(options_.logLimitBytes),
      tasks_(*this) {
  // With simulation on, the fixture gets an empty device list and the loop below hands each serial
  // to `sims_` instead.
  tree_.buildFixture(options_.sim ? std::vector<std::string>{} : options_.devices, server_.revision,
                     server_.versionText());
  if (options_.sim) {
    sims_ = std::make_unique<SimDevices>(tree_, clock_, [this](const SettingUpdate& update) {
      for (auto* connection : connections()) connection->streamSetting(update);
    });
    sims_->setTransient(options_.transient);
    // A benchmark reads no log: its AWG cores neither sum an uploaded image nor log it, since the sum of a
    // 16 MiB image would hold the last chunk's reply for tens of milliseconds and so be most of what an
    // upload measures.
    if (!options_.bench) sims_->awg().setRecorder(&recorder_);
    for (size_t i = 0; i < options_.devices.size(); ++i) {
      // The model list may be shorter than the device list: a device without an entry, or with an
      // empty one, gets the default model of the server kind.
      const auto& model = i < options_.models.size() ? options_.models[i] : std::string();
      sims_->add(options_.devices[i], model.empty() ? defaultModelName(server_.nx4) : model);
      tree_.setDeviceConnected(options_.devices[i], true);
    }
  }
  if (options_.front != FrontMode::Binmsg) {
    // Kernel uids are fixed and ordered: vx first, then the devices as listed.
    std::vector<std::string> names{"vx"};
    names.insert(names.end(), options_.devices.begin(), options_.devices.end());
    kernels_.reserve(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
      Kernel k;
      k.name = names[i];
      k.device = i == 0 ? "" : names[i];
      k.uid = kernelUidText(i + 1);
      k.schema = options_.schema;
      k.proto = options_.kernelProto;
      kernels_.push_back(std::move(k));
    }
  }
}

Peer::~Peer() = default;

void Peer::taskFailed(kj::Exception&& exception) {
  std::fprintf(stderr, "test-peer: %s\n", exception.getDescription().cStr());
}

kj::Promise<void> Peer::run() {
  auto stopped = kj::newPromiseAndFulfiller<void>();
  stopFulfiller_ = kj::mv(stopped.fulfiller);
  control_ = std::make_unique<Control>(*this, io_.lowLevelProvider->wrapInputFd(STDIN_FILENO));
  auto ports = openPort("front", options_.frontPort).then([this](uint16_t front) {
    return openKernels(0).then([front](std::string kernels) { return "front=" + std::to_string(front) + kernels; });
  });
  if (options_.front != FrontMode::Binmsg) {
    // A port where nothing listens: opened, then closed again.
    ports = io_.provider->getNetwork().parseAddress(options_.bindAddress, 0).then(
        [this, ports = kj::mv(ports)](kj::Own<kj::NetworkAddress> address) mutable {
          // The receiver is a temporary that dies at the end of this statement, which frees the
          // port while its number is kept.
          closedPort_ = static_cast<uint16_t>(address->listen()->getPort());
          return kj::mv(ports);
        });
  }
  if (options_.bench) {
    bench_ = std::make_unique<BenchPorts>(io_);
    ports = ports.then([this](std::string front) {
      return bench_->open().then(
          [front = std::move(front)](std::string bench) { return front + " " + bench; });
    });
  }
  // The starter sees one line such as "READY front=40001 vx=40002:<uid>". Control commands are not
  // read before it is written, so a command finds the ports open.
  tasks_.add(ports.then(
      [this](std::string line) {
        writeStdout("READY " + line + "\n");
        tasks_.add(control_->run());
        tasks_.add(emissionTicker());
      },
      [this](kj::Exception&& exception) {
        // A port that cannot be had (a fixed front port still taken): the starter reads this instead of READY.
        std::string why = exception.getDescription().cStr();
        // Line breaks become spaces so that the report stays a single line.
        std::replace(why.begin(), why.end(), '\n', ' ');
        writeStdout("FAILED " + why + "\n");
        // The promise of run() is fulfilled here too, not rejected: a failed start shows in the
        // FAILED line, not as an exception from run().
        stop();
      }));
  return kj::mv(stopped.promise);
}

// Does nothing before run() has made the fulfiller, or on a second call.
void Peer::stop() {
  if (stopFulfiller_.get() != nullptr && stopFulfiller_->isWaiting()) stopFulfiller_->fulfill();
}

// Opens one kernel port after the other by recursion, so the text lists them in the order of
// `kernels_`; an index past the end gives the empty tail.
kj::Promise<std::string> Peer::openKernels(size_t from) {
  // Built a turn later rather than as a ready string: GCC 12 takes the ready promise of a string for uninitialised.
  if (from >= kernels_.size()) return kj::evalLater([] { return std::string(); });
  return openPort(kernels_[from].name).then([this, from](uint16_t port) {
    kernels_[from].port = port;
    return openKernels(from + 1).then([this, from, port](std::string rest) {
      return " " + kernels_[from].name + "=" + std::to_string(port) + ":" + kernels_[from].uid + rest;
    });
  });
}

kj::Promise<uint16_t> Peer::openPort(std::string port, uint16_t number) {
  return io_.provider->getNetwork()
      .parseAddress(options_.bindAddress, number)
      .then([this, port = std::move(port)](kj::Own<kj::NetworkAddress> address) mutable {
        auto receiver = address->listen();
        const auto number = static_cast<uint16_t>(receiver->getPort());
        // The loop holds a reference to the receiver, so `receivers_` must keep it alive. Moving
        // the owner into the vector leaves the receiver itself in place.
        tasks_.add(acceptLoop(*receiver, std::move(port)));
        receivers_.push_back(kj::mv(receiver));
        return number;
      });
}

// Takes the next connection only after the last one was served. A failed accept ends the loop of
// this port alone and is reported by taskFailed().
kj::Promise<void> Peer::acceptLoop(kj::ConnectionReceiver& receiver, std::string port) {
  return receiver.accept().then(
      [this, &receiver, port = std::move(port)](kj::Own<kj::AsyncIoStream> stream) mutable {
        serve(port, kj::mv(stream));
        return acceptLoop(receiver, std::move(port));
      });
}

void Peer::serve(std::string port, kj::Own<kj::AsyncIoStream> raw) {
  const uint64_t id = nextConnectionId_++;
  auto holed = std::make_shared<bool>(false);
  holes_.emplace(id, holed);
  kj::Own<kj::AsyncIoStream> stream = kj::heap<HoleStream>(kj::mv(raw), std::move(holed));
  Kernel* k = port == "front" ? nullptr : kernel(port);
  if (options_.front == FrontMode::Binmsg || (k && k->proto == "binmsg")) {
    auto connection = std::make_unique<BinmsgConnection>(*this, id, port, kj::mv(stream));
    auto* started = connection.get();
    // Registered before it starts, so that whatever start() sets off already finds the connection
    // in the map.
    connections_.emplace(id, std::move(connection));
    started->start();
    return;
  }
  using Role = CapnpConnection::Role;
  const Role role = k ? Role::Kernel : options_.front == FrontMode::OrchHttp ? Role::OrchHttp : Role::OrchCapnp;
  auto connection = std::make_unique<CapnpConnection>(*this, id, port, kj::mv(stream), role, k);
  auto* started = connection.get();
  connections_.emplace(id, std::move(connection));
  started->start();
}

// Only the name asked for is lowered, so the names in `kernels_` must be lower case to be found.
Kernel* Peer::kernel(std::string_view name) {
  const auto lower = toLower(name);
  for (auto& k : kernels_) {
    if (k.name == lower) return &k;
  }
  return nullptr;
}

Kernel* Peer::kernelOfDevice(std::string_view serial) {
  const auto lower = toLower(serial);
  if (lower == "vx") return nullptr;
  return kernel(lower);
}

kj::Promise<void> Peer::emissionTicker() {
  // The delay begins when the previous step is done, so a long step pushes the next one back
  // instead of piling steps up.
  return timer().afterDelay(options_.emissionPeriodUs * kj::MICROSECONDS).then([this]() {
    const uint64_t now = clock_.now();
    stepEnds_ = std::chrono::steady_clock::now() + std::chrono::microseconds(options_.emissionPeriodUs);
    const auto all = connections();
    // With three connections and `steps_` at 4, the order is 1, 2, 0. With none the loop body does
    // not run, so there is no division by zero.
    for (size_t i = 0; i < all.size(); ++i) all[(steps_ + i) % all.size()]->tick(now);
    ++steps_;
    // Must be read before the reset: without a deadline stepTimeLeft() is true, and an overrun
    // would go unnoticed.
    lastStepOverran_ = !stepTimeLeft();
    stepEnds_.reset();
    return emissionTicker();
  });
}

void Peer::setStreamRate(Node& stream, double hz) {
  const uint64_t oldDt = stream.dtTicks;
  stream.rate = hz;
  if (hz > 0) {
    // At least one tick, so that timestamps still advance at a rate above the clock's. A rate of 0
    // leaves the old spacing in place.
    stream.dtTicks = std::max<uint64_t>(1, static_cast<uint64_t>(std::llround(DeviceClock::kTicksPerSecond / hz)));
  }
  for (auto* connection : connections()) connection->rateChanged(stream, oldDt);
}

void Peer::afterSet(const Node& node) {
  if (!node.echoTarget.empty()) {
    if (Node* target = tree_.find(node.echoTarget)) {
      // Stored before the connections are told, since they are given only the target node.
      target->intValue = node.intValue;
      for (auto* connection : connections()) connection->streamEcho(*target);
    }
  }
  if (!node.rateTarget.empty()) {
    if (Node* stream = tree_.find(node.rateTarget)) setStreamRate(*stream, node.doubleValue);
  }
}

bool Peer::stepTimeLeft() const {
  return !stepEnds_ || std::chrono::steady_clock::now() < *stepEnds_;
}

// Ordered by id, oldest connection first. The pointers must not be kept for a later turn, when
// forget() may have destroyed their targets.
std::vector<PeerConnection*> Peer::connections() {
  std::vector<PeerConnection*> out;
  out.reserve(connections_.size());
  for (auto& [id, connection] : connections_) out.push_back(connection.get());
  return out;
}

void Peer::forget(uint64_t connectionId) {
  tasks_.add(kj::evalLater([this, connectionId]() {
    connections_.erase(connectionId);
    holes_.erase(connectionId);
  }));
}

bool Peer::hole(uint64_t connectionId) {
  const auto found = holes_.find(connectionId);
  if (found == holes_.end() || *found->second) return false;
  *found->second = true;
  LogEvent e("holed");
  e.set("conn", connectionId);
  recorder_.record(e);
  return true;
}

}  // namespace oxmira::testpeer
