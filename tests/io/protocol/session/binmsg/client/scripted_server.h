#pragma once
// A small scripted data server for connection tests: listens on 127.0.0.1 with an ephemeral port, accepts
// one client, writes the given hello line, reads the answer line, writes the binary hello, then reads frames
// and hands each request to the test's handler, which writes the replies. It decodes frames with its own
// reading of the layout (not the client's), and records every request.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "io/protocol/session/binmsg/frame_builder.h"

namespace oxmira::testing {

// What the server does before it serves frames.
struct ServerScript {
  // Written as it stands right after accepting; empty: nothing is written.
  std::string helloLine = "vxDataServer V26.07 revision 260720005\n";
  // Written after the answer line; the binary hello of version 26.7.2 by default.
  Bytes binaryHello = frame(1, 0, Packer().u16(26).u16(7).u16(2).bytes());
  // Read the answer line before going on.
  bool readAnswer = true;
};

class ScriptedServer {
 public:
  struct Request {
    uint16_t type = 0;
    uint16_t reference = 0;
    std::string path;
    // The payload after the path prefix (the whole payload for types without a path).
    Bytes data;
  };
  using Handler = std::function<void(const Request&, ScriptedServer&)>;

  using Script = ServerScript;

  explicit ScriptedServer(Script script = Script{}, Handler handler = nullptr)
      : script_(std::move(script)), handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(listener_, 4);
    socklen_t length = sizeof(address);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }

  ~ScriptedServer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    closeClient();
    thread_.join();
    ::close(listener_);
  }

  uint16_t port() const { return port_; }

  // Writes bytes to the client (from the handler or from the test).
  void send(const Bytes& bytes) {
    std::lock_guard lock(writeMutex_);
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(client_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

  // Closes the client connection now.
  void closeClient() {
    std::lock_guard lock(writeMutex_);
    if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
  }

  bool accepted() const { return accepted_; }
  std::string answerLine() {
    std::lock_guard lock(mutex_);
    return answer_;
  }
  std::vector<Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Waits until the client has closed its end (or the wait runs out).
  bool waitForClose(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return clientClosed_; });
  }

  // The path rule of the protocol: types whose payload begins with a path.
  static bool hasPath(uint16_t type, uint32_t length) {
    static const std::set<uint16_t> withPath = {2,  4,  5,  7,  8,  9,  11, 13, 17, 18, 19, 20, 21, 26, 27, 28, 29,
                                                30, 31, 33, 34, 35, 37, 39, 41, 42, 43, 44, 45, 46, 47, 48, 49};
    return length != 12 && (type > 53 || withPath.contains(type));
  }

 private:
  bool readExactly(uint8_t* into, size_t size) {
    size_t got = 0;
    while (got < size) {
      const ssize_t n = ::recv(client_, into + got, size - got, 0);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  }

  void run() {
    const int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0 || stop_) {
      if (client >= 0) ::close(client);
      return;
    }
    {
      std::lock_guard lock(writeMutex_);
      client_ = client;
    }
    accepted_ = true;
    int one = 1;
    ::setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (!script_.helloLine.empty()) send(Bytes(script_.helloLine.begin(), script_.helloLine.end()));
    if (script_.readAnswer) {
      std::string line;
      uint8_t c = 0;
      while (line.size() < 256 && readExactly(&c, 1)) {
        line.push_back(static_cast<char>(c));
        if (c == '\n') break;
      }
      {
        std::lock_guard lock(mutex_);
        answer_ = line;
      }
      if (!line.empty() && line.back() == '\n' && !script_.binaryHello.empty()) send(script_.binaryHello);
    }
    serveFrames();
    {
      std::lock_guard lock(mutex_);
      clientClosed_ = true;
    }
    changed_.notify_all();
    std::lock_guard lock(writeMutex_);
    ::close(client_);
    client_ = -1;
  }

  void serveFrames() {
    uint8_t head[12];
    while (!stop_ && readExactly(head, 12)) {
      Request request;
      request.type = static_cast<uint16_t>(head[0] | head[1] << 8);
      const uint32_t length = head[4] | head[5] << 8 | head[6] << 16 | uint32_t(head[7]) << 24;
      request.reference = static_cast<uint16_t>(head[8] | head[9] << 8);
      Bytes payload(length - 12);
      if (!readExactly(payload.data(), payload.size())) return;
      size_t at = 0;
      if (hasPath(request.type, length) && payload.size() >= 2) {
        const size_t size = payload[0] | payload[1] << 8;
        request.path.assign(payload.begin() + 2, payload.begin() + 2 + size);
        at = 2 + size;
      }
      request.data.assign(payload.begin() + at, payload.end());
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      changed_.notify_all();
      if (handler_) handler_(request, *this);
    }
  }

  Script script_;
  Handler handler_;
  int listener_ = -1;
  int client_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> accepted_{false};
  std::mutex mutex_;
  std::mutex writeMutex_;
  std::condition_variable changed_;
  std::string answer_;
  std::vector<Request> requests_;
  bool clientClosed_ = false;
  std::thread thread_;
};

// Replies that most scripts need.
inline Bytes statusReply(uint16_t type, uint16_t reference, uint32_t status) {
  return frame(type, reference, Packer().u32(status).bytes());
}
inline Bytes errorReply(uint16_t reference, uint16_t code, const std::string& text = {}) {
  Packer p;
  p.u16(code);
  if (!text.empty()) p.u32(static_cast<uint32_t>(text.size())).raw(text);
  return frame(16, reference, p.bytes());
}
inline Bytes doubleValue(uint16_t reference, const std::string& path, double value) {
  return frame(15, reference, valuePayload(32, 1, path, Packer().u64(1000).f64(value).bytes()));
}

}  // namespace oxmira::testing
