#include "bench_ports.h"

#include <capnp/capability.h>
#include <capnp/rpc-twoparty.h>
#include <kj/async.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

namespace oxmira::testpeer {

namespace {

constexpr size_t kBenchBuffer = 65536;
// How often the paced port hands the socket what has come due.
constexpr auto kPacedTick = 2 * kj::MILLISECONDS;

// Answers every call with a copy of its parameters, whatever interface or method it names.
class EchoCapability final : public capnp::Capability::Server {
 public:
  DispatchCallResult dispatchCall(uint64_t, uint16_t,
                                  capnp::CallContext<capnp::AnyPointer, capnp::AnyPointer> context) override {
    const auto params = context.getParams();
    context.getResults(params.targetSize()).set(params);
    return {kj::READY_NOW, false};
  }
};

kj::Promise<void> echoLoop(kj::AsyncIoStream& stream, kj::ArrayPtr<kj::byte> buffer) {
  return stream.tryRead(buffer.begin(), 1, buffer.size())
      .then([&stream, buffer](size_t n) -> kj::Promise<void> {
        if (n == 0) return kj::READY_NOW;
        return stream.write(buffer.begin(), n).then([&stream, buffer]() { return echoLoop(stream, buffer); });
      });
}

kj::Promise<void> blastLoop(kj::AsyncIoStream& stream, kj::ArrayPtr<const kj::byte> zeros) {
  return stream.write(zeros.begin(), zeros.size()).then([&stream, zeros]() {
    return blastLoop(stream, zeros);
  });
}

// Zeros at `rate` bytes per second from `start` on: what has come due is written, then the loop waits a tick.
kj::Promise<void> pacedLoop(kj::AsyncIoStream& stream, kj::Timer& timer, kj::ArrayPtr<const kj::byte> zeros,
                            uint64_t rate, kj::TimePoint start, uint64_t sent) {
  const auto elapsedNs = static_cast<double>((timer.now() - start) / kj::NANOSECONDS);
  const auto due = static_cast<uint64_t>(elapsedNs * 1e-9 * static_cast<double>(rate));
  if (due <= sent) {
    return timer.afterDelay(kPacedTick).then([&stream, &timer, zeros, rate, start, sent]() {
      return pacedLoop(stream, timer, zeros, rate, start, sent);
    });
  }
  const size_t n = static_cast<size_t>(std::min<uint64_t>(due - sent, zeros.size()));
  return stream.write(zeros.begin(), n).then([&stream, &timer, zeros, rate, start, sent, n]() {
    return pacedLoop(stream, timer, zeros, rate, start, sent + n);
  });
}

kj::Promise<void> sinkBody(kj::AsyncIoStream& stream, kj::ArrayPtr<kj::byte> buffer, uint64_t left);

kj::Promise<void> sinkLoop(kj::AsyncIoStream& stream, kj::ArrayPtr<kj::byte> buffer) {
  return stream.tryRead(buffer.begin(), 8, 8).then([&stream, buffer](size_t n) -> kj::Promise<void> {
    if (n < 8) return kj::READY_NOW;
    uint64_t length = 0;
    for (size_t i = 0; i < 8; ++i) length |= static_cast<uint64_t>(buffer[i]) << (8 * i);
    return sinkBody(stream, buffer, length);
  });
}

kj::Promise<void> sinkBody(kj::AsyncIoStream& stream, kj::ArrayPtr<kj::byte> buffer, uint64_t left) {
  if (left == 0) {
    buffer[0] = 1;
    return stream.write(buffer.begin(), 1).then([&stream, buffer]() { return sinkLoop(stream, buffer); });
  }
  const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
  return stream.tryRead(buffer.begin(), 1, want).then([&stream, buffer, left](size_t n) -> kj::Promise<void> {
    if (n == 0) return kj::READY_NOW;
    return sinkBody(stream, buffer, left - n);
  });
}

// The acknowledging frame sink: where it stands in the stream of frames, across reads.
struct AckSink {
  static constexpr size_t kHeader = 12;
  static constexpr uint16_t kAcknowledgement = 32;
  kj::Array<kj::byte> buffer = kj::heapArray<kj::byte>(size_t{1} << 20);
  std::array<kj::byte, kHeader> header{};
  size_t headerBytes = 0;
  // Payload bytes of the current frame still to be dropped.
  uint64_t skip = 0;
  std::vector<kj::byte> acks;

  // Walks `n` received bytes; false on a frame shorter than its header.
  bool take(const kj::byte* bytes, size_t n) {
    for (size_t i = 0; i < n;) {
      if (skip > 0) {
        const size_t dropped = static_cast<size_t>(std::min<uint64_t>(skip, n - i));
        skip -= dropped;
        i += dropped;
        continue;
      }
      const size_t copied = std::min(kHeader - headerBytes, n - i);
      std::copy(bytes + i, bytes + i + copied, header.begin() + headerBytes);
      headerBytes += copied;
      i += copied;
      if (headerBytes < kHeader) break;
      headerBytes = 0;
      const uint32_t length =
          header[4] | header[5] << 8 | header[6] << 16 | static_cast<uint32_t>(header[7]) << 24;
      if (length < kHeader) return false;
      skip = length - kHeader;
      const kj::byte ack[kHeader] = {kAcknowledgement, 0, 0, 0, kHeader, 0, 0, 0, header[8], header[9], 0, 0};
      acks.insert(acks.end(), ack, ack + kHeader);
    }
    return true;
  }
};

kj::Promise<void> ackLoop(kj::AsyncIoStream& stream, AckSink& sink) {
  return stream.tryRead(sink.buffer.begin(), 1, sink.buffer.size())
      .then([&stream, &sink](size_t n) -> kj::Promise<void> {
        if (n == 0 || !sink.take(sink.buffer.begin(), n)) return kj::READY_NOW;
        if (sink.acks.empty()) return ackLoop(stream, sink);
        return stream.write(sink.acks.data(), sink.acks.size()).then([&stream, &sink]() {
          sink.acks.clear();
          return ackLoop(stream, sink);
        });
      });
}

}  // namespace

struct BenchPorts::Impl final : private kj::TaskSet::ErrorHandler {
  explicit Impl(kj::AsyncIoContext& io) : io(io), capnpEcho(kj::heap<EchoCapability>()), tasks(*this) {}

  // A bench connection that fails has only ended early: nothing to report.
  void taskFailed(kj::Exception&&) override {}

  using Serve = kj::Promise<void> (*)(Impl&, kj::Own<kj::AsyncIoStream>);

  kj::Promise<void> acceptLoop(kj::ConnectionReceiver& receiver, Serve serve) {
    return receiver.accept().then([this, &receiver, serve](kj::Own<kj::AsyncIoStream> stream) {
      int one = 1;
      KJ_IF_MAYBE (e, kj::runCatchingExceptions(
                          [&]() { stream->setsockopt(IPPROTO_TCP, TCP_NODELAY, &one, sizeof one); })) {
        (void)e;  // not a TCP stream: nothing to tune
      }
      tasks.add(serve(*this, kj::mv(stream)).catch_([](kj::Exception&&) {}));
      return acceptLoop(receiver, serve);
    });
  }

  static kj::Promise<void> serveEcho(Impl&, kj::Own<kj::AsyncIoStream> stream) {
    auto buffer = kj::heapArray<kj::byte>(kBenchBuffer);
    auto ptr = buffer.asPtr();
    auto& s = *stream;
    return echoLoop(s, ptr).attach(kj::mv(stream), kj::mv(buffer));
  }

  static kj::Promise<void> serveBlast(Impl& impl, kj::Own<kj::AsyncIoStream> stream) {
    auto& s = *stream;
    return blastLoop(s, impl.zeros.asPtr()).attach(kj::mv(stream));
  }

  // The client names the byte rate first (8 bytes, little-endian); zeros follow at that rate.
  static kj::Promise<void> servePaced(Impl& impl, kj::Own<kj::AsyncIoStream> stream) {
    auto rateBytes = kj::heapArray<kj::byte>(8);
    auto* bytes = rateBytes.begin();
    auto& s = *stream;
    auto& timer = impl.io.provider->getTimer();
    const auto zeros = impl.zeros.asPtr();
    return s.read(bytes, 8)
        .then([&s, &timer, zeros, bytes]() {
          uint64_t rate = 0;
          for (size_t i = 0; i < 8; ++i) rate |= static_cast<uint64_t>(bytes[i]) << (8 * i);
          if (rate == 0) return kj::Promise<void>(kj::READY_NOW);
          return pacedLoop(s, timer, zeros, rate, timer.now(), 0);
        })
        .attach(kj::mv(stream), kj::mv(rateBytes));
  }

  static kj::Promise<void> serveSink(Impl&, kj::Own<kj::AsyncIoStream> stream) {
    auto buffer = kj::heapArray<kj::byte>(kBenchBuffer);
    auto ptr = buffer.asPtr();
    auto& s = *stream;
    return sinkLoop(s, ptr).attach(kj::mv(stream), kj::mv(buffer));
  }

  static kj::Promise<void> serveAcks(Impl&, kj::Own<kj::AsyncIoStream> stream) {
    auto sink = kj::heap<AckSink>();
    auto& s = *stream;
    auto& state = *sink;
    return ackLoop(s, state).attach(kj::mv(stream), kj::mv(sink));
  }

  kj::Promise<uint> listen(Serve serve) {
    return io.provider->getNetwork()
        .parseAddress("127.0.0.1", 0)
        .then([this, serve](kj::Own<kj::NetworkAddress> address) {
          auto receiver = address->listen();
          const uint port = receiver->getPort();
          if (serve) {
            tasks.add(acceptLoop(*receiver, serve));
          } else {
            tasks.add(capnpEcho.listen(*receiver));
          }
          receivers.push_back(kj::mv(receiver));
          return port;
        });
  }

  kj::AsyncIoContext& io;
  kj::Array<kj::byte> zeros = kj::heapArray<kj::byte>(kBenchBuffer);
  capnp::TwoPartyServer capnpEcho;
  std::vector<kj::Own<kj::ConnectionReceiver>> receivers;
  kj::TaskSet tasks;
};

BenchPorts::BenchPorts(kj::AsyncIoContext& io) : impl_(std::make_unique<Impl>(io)) {
  std::fill(impl_->zeros.begin(), impl_->zeros.end(), 0);
}

BenchPorts::~BenchPorts() = default;

kj::Promise<std::string> BenchPorts::open() {
  auto* impl = impl_.get();
  return impl->listen(&Impl::serveEcho).then([impl](uint echo) {
    return impl->listen(&Impl::serveBlast).then([impl, echo](uint blast) {
      return impl->listen(&Impl::serveSink).then([impl, echo, blast](uint sink) {
        return impl->listen(nullptr).then([impl, echo, blast, sink](uint capnpEcho) {
          return impl->listen(&Impl::servePaced).then([impl, echo, blast, sink, capnpEcho](uint paced) {
            return impl->listen(&Impl::serveAcks).then([echo, blast, sink, capnpEcho, paced](uint acks) {
              return std::string(kj::str("echo=", echo, " blast=", blast, " sink=", sink,
                                         " capnp-echo=", capnpEcho, " paced=", paced, " acks=", acks)
                                     .cStr());
            });
          });
        });
      });
    });
  });
}

}  // namespace oxmira::testpeer
