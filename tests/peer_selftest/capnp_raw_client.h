#pragma once
// A Cap'n Proto client connection for the peer's own tests, on the test's own kj event loop: the
// 256-byte hello read raw, then RPC with the schema code generated for the peer.

#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace oxmira::testing::peerwire {

// One client connection on the test's own kj event loop.
class Client {
 public:
  Client(kj::AsyncIoContext& io, uint16_t port)
      : io_(io),
        stream_(io.provider->getNetwork().parseAddress("127.0.0.1", port).wait(io.waitScope)->connect().wait(
            io.waitScope)) {}

  // Exactly `n` bytes; fewer when the peer closed first.
  std::string read(size_t n) {
    std::string out(n, '\0');
    const size_t got = stream_->tryRead(out.data(), n, n).wait(io_.waitScope);
    out.resize(got);
    return out;
  }
  void write(std::string_view bytes) { stream_->write(bytes.data(), bytes.size()).wait(io_.waitScope); }

  // Reads the hello, then starts RPC on the same stream.
  std::string hello() { return read(256); }
  template <typename Iface>
  typename Iface::Client rpc() {
    if (!rpc_) rpc_ = kj::heap<capnp::TwoPartyClient>(*stream_);
    return rpc_->bootstrap().castAs<Iface>();
  }
  kj::WaitScope& wait() { return io_.waitScope; }
  kj::AsyncIoStream& stream() { return *stream_; }

 private:
  kj::AsyncIoContext& io_;
  kj::Own<kj::AsyncIoStream> stream_;
  kj::Own<capnp::TwoPartyClient> rpc_;
};

}  // namespace oxmira::testing::peerwire
