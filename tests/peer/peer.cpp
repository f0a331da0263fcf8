#include "peer.h"

#include <unistd.h>

#include <cstdio>

#include "bench_ports.h"
#include "binmsg_server.h"
#include "control.h"

namespace oxmira::testpeer {

namespace {

// Streams are served in steps of this period.
constexpr auto kEmissionPeriod = 10 * kj::MILLISECONDS;

}  // namespace

Peer::Peer(kj::AsyncIoContext& io, PeerOptions options)
    : io_(io),
      options_(std::move(options)),
      server_(options_.server),
      clock_(options_.clockPaused),
      tasks_(*this) {
  tree_.buildFixture(options_.devices, server_.revision, server_.versionText());
}

Peer::~Peer() = default;

void Peer::taskFailed(kj::Exception&& exception) {
  std::fprintf(stderr, "test-peer: %s\n", exception.getDescription().cStr());
}

kj::Promise<void> Peer::run() {
  auto stopped = kj::newPromiseAndFulfiller<void>();
  stopFulfiller_ = kj::mv(stopped.fulfiller);
  control_ = std::make_unique<Control>(*this, io_.lowLevelProvider->wrapInputFd(STDIN_FILENO));
  auto ports = openBinmsgFront();
  if (options_.bench) {
    bench_ = std::make_unique<BenchPorts>(io_);
    ports = ports.then([this](std::string front) {
      return bench_->open().then(
          [front = std::move(front)](std::string bench) { return front + " " + bench; });
    });
  }
  tasks_.add(ports.then([this](std::string line) {
    writeStdout("READY " + line + "\n");
    tasks_.add(control_->run());
    tasks_.add(emissionTicker());
  }));
  return kj::mv(stopped.promise);
}

void Peer::stop() {
  if (stopFulfiller_.get() != nullptr && stopFulfiller_->isWaiting()) stopFulfiller_->fulfill();
}

kj::Promise<std::string> Peer::openBinmsgFront() {
  return io_.provider->getNetwork()
      .parseAddress("127.0.0.1", 0)
      .then([this](kj::Own<kj::NetworkAddress> address) {
        auto receiver = address->listen();
        const auto port = receiver->getPort();
        tasks_.add(acceptBinmsg(*receiver, "front"));
        receivers_.push_back(kj::mv(receiver));
        return "front=" + std::to_string(port);
      });
}

kj::Promise<void> Peer::acceptBinmsg(kj::ConnectionReceiver& receiver, std::string port) {
  return receiver.accept().then(
      [this, &receiver, port = std::move(port)](kj::Own<kj::AsyncIoStream> stream) mutable {
        const uint64_t id = nextConnectionId_++;
        auto connection = std::make_unique<BinmsgConnection>(*this, id, port, kj::mv(stream));
        auto* started = connection.get();
        binmsg_.emplace(id, std::move(connection));
        started->start();
        return acceptBinmsg(receiver, std::move(port));
      });
}

kj::Promise<void> Peer::emissionTicker() {
  return timer().afterDelay(kEmissionPeriod).then([this]() {
    const uint64_t now = clock_.now();
    for (auto* connection : binmsgConnections()) connection->tick(now);
    return emissionTicker();
  });
}

std::vector<BinmsgConnection*> Peer::binmsgConnections() {
  std::vector<BinmsgConnection*> out;
  out.reserve(binmsg_.size());
  for (auto& [id, connection] : binmsg_) out.push_back(connection.get());
  return out;
}

void Peer::forget(uint64_t connectionId) {
  tasks_.add(kj::evalLater([this, connectionId]() { binmsg_.erase(connectionId); }));
}

}  // namespace oxmira::testpeer
