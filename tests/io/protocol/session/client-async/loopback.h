#pragma once
// Byte streams for the connection-layer tests, all on the test thread's own event loop: connected socket
// pairs, and a one-connection loopback server on 127.0.0.1 with an ephemeral port that sends a scripted
// greeting, records what the client wrote up to a blank line, and answers with scripted bytes.

#include <sys/socket.h>

#include <kj/async-io.h>
#include <kj/debug.h>

#include <optional>
#include <string>
#include <utility>

#include "utils/kj/executors/thread_local_executor.h"

namespace oxmira::testing {

inline std::pair<kj::Own<kj::AsyncIoStream>, kj::Own<kj::AsyncIoStream>> socketPair(
    kj_asio::ThreadLocalExecutionContext& context) {
  int fds[2];
  KJ_SYSCALL(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  return {context.wrapSocketFd(kj::AutoCloseFd(fds[0])), context.wrapSocketFd(kj::AutoCloseFd(fds[1]))};
}

// A 256-byte hello made of the JSON text, a line feed, spaces and a final NUL.
inline std::string paddedHello(const std::string& json) {
  std::string text = json;
  if (text.size() < 255) text.push_back('\n');
  text.resize(255, ' ');
  text.push_back('\0');
  return text;
}

inline std::string orchestratorHello(const std::string& protocol = "http") {
  return paddedHello(R"({"kind":"orchestrator","protocol":")" + protocol +
                     R"(","schema":"1.17.0","k7Ver":"26.07.2"})");
}

class ScriptedServer {
 public:
  ScriptedServer(kj_asio::ThreadLocalExecutionContext& context, std::string greeting, std::string answer,
                 bool closeAfterAnswer = true)
      : greeting_(std::move(greeting)), answer_(std::move(answer)), closeAfterAnswer_(closeAfterAnswer) {
    auto address = context.network().parseAddress("127.0.0.1", 0).wait(context.waitScope());
    listener_ = address->listen();
    port_ = static_cast<uint16_t>(listener_->getPort());
    served_ = listener_->accept()
                  .then([this](kj::Own<kj::AsyncIoStream>&& stream) {
                    stream_ = kj::mv(stream);
                    return stream_->write(greeting_.data(), greeting_.size());
                  })
                  .then([this] { return readRequest(); })
                  .then([this]() -> kj::Promise<void> {
                    if (answer_.empty()) return kj::NEVER_DONE;
                    return stream_->write(answer_.data(), answer_.size());
                  })
                  .then([this] {
                    if (closeAfterAnswer_) stream_->shutdownWrite();
                  })
                  .eagerlyEvaluate([](kj::Exception&&) {});
  }

  uint16_t port() const { return port_; }
  const std::string& request() const { return request_; }
  kj::AsyncIoStream& stream() { return *stream_; }

 private:
  kj::Promise<void> readRequest() {
    return stream_->tryRead(buffer_, 1, sizeof(buffer_)).then([this](size_t n) -> kj::Promise<void> {
      request_.append(buffer_, n);
      if (n == 0 || request_.find("\r\n\r\n") != std::string::npos) return kj::READY_NOW;
      return readRequest();
    });
  }

  std::string greeting_;
  std::string answer_;
  bool closeAfterAnswer_;
  kj::Own<kj::ConnectionReceiver> listener_;
  uint16_t port_ = 0;
  kj::Own<kj::AsyncIoStream> stream_;
  std::string request_;
  char buffer_[4096];
  kj::Promise<void> served_ = nullptr;
};

}  // namespace oxmira::testing
