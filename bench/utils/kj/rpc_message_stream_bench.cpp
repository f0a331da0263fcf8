// RPC calls from a blocked caller through the event-loop thread to a Cap'n Proto server in a child process over
// the loopback, as a get from Python travels, in turns within one run over three client streams: the two-party
// network's own stream (`plain`: every message written at once, each frame read in two reads), the client's
// message stream reading through its buffer (`buffered`, what RpcClient does by default), and the same holding
// ends of calls and releases for the next write (`held`). Counters per side: wall per call, process CPU over
// wall, and CPU and wall over the plain stream's (CPU: lower is better; wall: not above 1). Argument: the
// caller's busy gap between calls in us.
#include <benchmark/benchmark.h>
#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cpu_spent.h"
#include "utils/kj/executors/any_executor.h"
#include "utils/kj/kj_io_context_thread.h"
#include "utils/kj/rpc_client.h"

namespace {

using namespace oxmira;
using namespace oxmira::kj_asio;

using oxmira::bench::median;
using oxmira::bench::spentPerCall;
using oxmira::bench::Spent;

// Answers every call with the text it was sent.
class EchoServer final : public capnp::Capability::Server {
 public:
  DispatchCallResult dispatchCall(uint64_t, uint16_t,
                                  capnp::CallContext<capnp::AnyPointer, capnp::AnyPointer> context) override {
    auto sent = context.getParams().getAs<capnp::Text>();
    context.getResults().setAs<capnp::Text>(sent);
    return {kj::READY_NOW, false};
  }
};

// A connected pair of loopback TCP sockets (no Nagle delay, as kj's own connections).
void loopbackPair(int fds[2]) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("loopback listener");
  }
  fds[0] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fds[0] < 0 || ::connect(fds[0], reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    throw std::runtime_error("loopback connect");
  }
  fds[1] = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  const int one = 1;
  for (int i = 0; i < 2; ++i) {
    ::setsockopt(fds[i], IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  }
}

// The server in a child process, forked before any loop of this process exists in the calling thread; it
// ends when the client's end closes.
class ServerProcess {
 public:
  ServerProcess()
      : peer_(pair(), [](int fd) {
          auto io = kj::setupAsyncIo();
          auto stream = io.lowLevelProvider->wrapSocketFd(fd, kj::LowLevelAsyncIoProvider::TAKE_OWNERSHIP);
          capnp::TwoPartyServer server(kj::heap<EchoServer>());
          server.accept(*stream).wait(io.waitScope);
        }) {}
  int take() { return peer_.take(); }

 private:
  static std::array<int, 2> pair() {
    std::array<int, 2> fds{};
    loopbackPair(fds.data());
    return fds;
  }
  oxmira::bench::ChildPeer peer_;
};

// The client side as it was before: the two-party network straight over the socket's stream.
struct PlainClient {
  explicit PlainClient(kj::Own<kj::AsyncIoStream> s)
      : stream(kj::mv(s)),
        network(*stream, capnp::rpc::twoparty::Side::CLIENT),
        rpc(capnp::makeRpcClient(network)) {}
  capnp::Capability::Client main() {
    capnp::word scratch[4] = {};
    capnp::MallocMessageBuilder message(scratch);
    auto vatId = message.getRoot<capnp::rpc::twoparty::VatId>();
    vatId.setSide(capnp::rpc::twoparty::Side::SERVER);
    return rpc.bootstrap(vatId);
  }
  kj::Own<kj::AsyncIoStream> stream;
  capnp::TwoPartyVatNetwork network;
  capnp::RpcSystem<capnp::rpc::twoparty::VatId> rpc;
};

// `calls` calls on `cap` from this thread, each waited for, with the caller busy for `gap` between them as an
// interpreter is between two gets.
Spent timedCalls(AnyExecutor& executor, capnp::Capability::Client& cap, int calls, std::chrono::microseconds gap) {
  return spentPerCall(calls, gap, [&] {
    auto result = executor.execute([&] {
      auto request = cap.typelessRequest(0x1234, 0, nullptr);
      request.setAs<capnp::Text>("/dev1234/demods/0/rate");
      return Hopefully<void>(request.send().then([](auto&&) { return ok(); }));
    });
    benchmark::DoNotOptimize(result);
  });
}

void rpcCallCpu(benchmark::State& state) {
  const std::chrono::microseconds gap(state.range(0));
  // Sides: the plain stream, ours reading through its buffer only, ours holding ends of calls as well.
  constexpr int kSides = 3;
  const char* names[kSides] = {"plain", "buffered", "held"};
  ServerProcess servers[kSides];
  auto thread = spawnKjThread("capnp_conn");
  auto executor = makeExecutor(RunInSeparateThread{thread});
  std::unique_ptr<PlainClient> plain;
  std::unique_ptr<RpcClient> ours[2];
  std::vector<capnp::Capability::Client> caps;
  (*thread)->executeSync([&] {
    plain = std::make_unique<PlainClient>((*thread)->wrapSocketFd(kj::AutoCloseFd(servers[0].take())));
    caps.push_back(plain->main());
    for (int i = 0; i < 2; ++i) {
      RpcMessageStream::Options messages;
      messages.timer = i == 1 ? &(*thread)->timer() : nullptr;
      ours[i] = std::make_unique<RpcClient>((*thread)->wrapSocketFd(kj::AutoCloseFd(servers[i + 1].take())),
                                            capnp::ReaderOptions{}, messages);
      caps.push_back(ours[i]->getMain());
    }
  });
  constexpr int kCalls = 400;
  std::vector<double> wall[kSides], cpu[kSides];
  for (auto _ : state) {
    for (int turn = 0; turn < 10; ++turn) {
      for (int k = 0; k < kSides; ++k) {
        const int side = (turn + k) % kSides;
        (void)timedCalls(executor, caps[side], 20, gap);
        const Spent spent = timedCalls(executor, caps[side], kCalls, gap);
        wall[side].push_back(spent.wall);
        cpu[side].push_back(spent.cpu);
      }
    }
  }
  (*thread)->executeSync([&] {
    caps.clear();
    plain.reset();
    ours[0].reset();
    ours[1].reset();
  });
  for (int side = 0; side < kSides; ++side) {
    const std::string name = names[side];
    state.counters[name + "_wall_us"] = median(wall[side]) * 1e6;
    state.counters[name + "_cpu_per_wall"] = median(cpu[side]) / median(wall[side]);
    if (side > 0) {
      state.counters[name + "_cpu_over_plain"] = median(cpu[side]) / median(cpu[0]);
      state.counters[name + "_wall_over_plain"] = median(wall[side]) / median(wall[0]);
    }
  }
}
BENCHMARK(rpcCallCpu)->ArgName("gap_us")->Arg(0)->Arg(20)->Iterations(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
