#pragma once
// A client connection's stream that a black hole can swallow: once its switch is on, the peer reads nothing
// more from the client (a read under way completes, but its bytes are dropped) and writes nothing more to it (a
// write never completes), and the connection stays open. The client sees what a cut link shows: no data, no
// answer, no FIN, no RST, while its own packets are still acknowledged by the peer's system.

#include <kj/async-io.h>
#include <kj/async.h>

#include <memory>
#include <utility>

namespace oxmira::testpeer {

class HoleStream final : public kj::AsyncIoStream {
 public:
  HoleStream(kj::Own<kj::AsyncIoStream> inner, std::shared_ptr<bool> holed)
      : inner_(kj::mv(inner)), holed_(std::move(holed)) {}

  kj::Promise<size_t> read(void* buffer, size_t minBytes, size_t maxBytes) override {
    if (*holed_) return kj::NEVER_DONE;
    return swallowed(inner_->read(buffer, minBytes, maxBytes));
  }
  kj::Promise<size_t> tryRead(void* buffer, size_t minBytes, size_t maxBytes) override {
    if (*holed_) return kj::NEVER_DONE;
    return swallowed(inner_->tryRead(buffer, minBytes, maxBytes));
  }
  kj::Promise<void> write(const void* buffer, size_t size) override {
    if (*holed_) return kj::NEVER_DONE;
    return inner_->write(buffer, size);
  }
  kj::Promise<void> write(kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> pieces) override {
    if (*holed_) return kj::NEVER_DONE;
    return inner_->write(pieces);
  }
  kj::Promise<void> whenWriteDisconnected() override { return inner_->whenWriteDisconnected(); }
  void shutdownWrite() override {
    if (!*holed_) inner_->shutdownWrite();
  }
  void abortRead() override { inner_->abortRead(); }
  void getsockopt(int level, int option, void* value, kj::uint* length) override {
    inner_->getsockopt(level, option, value, length);
  }
  void setsockopt(int level, int option, const void* value, kj::uint length) override {
    inner_->setsockopt(level, option, value, length);
  }
  void getsockname(struct sockaddr* addr, kj::uint* length) override { inner_->getsockname(addr, length); }
  void getpeername(struct sockaddr* addr, kj::uint* length) override { inner_->getpeername(addr, length); }

 private:
  // A read that completes after the switch went on hands nothing over.
  kj::Promise<size_t> swallowed(kj::Promise<size_t> reading) {
    return reading.then([holed = holed_](size_t n) -> kj::Promise<size_t> {
      if (*holed) return kj::NEVER_DONE;
      return n;
    });
  }

  kj::Own<kj::AsyncIoStream> inner_;
  std::shared_ptr<bool> holed_;
};

}  // namespace oxmira::testpeer
