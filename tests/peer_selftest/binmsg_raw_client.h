#pragma once
// A raw binary-message client for the peer's own tests: plain blocking sockets and bytes written
// here, no library code, so the peer's frames are checked byte by byte.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace oxmira::testing::peerwire {

using namespace std::chrono_literals;

using Bytes = std::vector<uint8_t>;

inline constexpr char kAnswerV4[] = "proto bin v4 r436674565\n";
inline constexpr uint64_t kOriginTick = 1'000'000'000;

inline void putLe(Bytes& out, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline uint64_t getLe(const Bytes& in, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(in.at(at + i)) << (8 * i);
  return v;
}

inline void putText(Bytes& out, std::string_view s) {
  putLe(out, s.size(), 2);
  out.insert(out.end(), s.begin(), s.end());
}

inline Bytes frame(uint16_t type, uint16_t ref, const Bytes& payload = {}) {
  Bytes out;
  putLe(out, type, 2);
  putLe(out, 0, 2);
  putLe(out, 12 + payload.size(), 4);
  putLe(out, ref, 2);
  putLe(out, 0, 2);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

inline Bytes pathPayload(std::string_view path) {
  Bytes p;
  putText(p, path);
  return p;
}

struct Frame {
  uint16_t type = 0;
  uint16_t ref = 0;
  Bytes payload;
};

// A plain blocking TCP client with a watchdog on every read.
class RawClient {
 public:
  explicit RawClient(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    }
  }
  ~RawClient() { close(fd_); }

  void send(const Bytes& bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  void send(std::string_view text) { send(Bytes(text.begin(), text.end())); }

  // Exactly `n` bytes; fewer when the peer closed first.
  Bytes receive(size_t n) {
    Bytes out;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      uint8_t chunk[65536];
      const auto got = recv(fd_, chunk, std::min(sizeof chunk, n - out.size()), 0);
      if (got <= 0) break;
      out.insert(out.end(), chunk, chunk + got);
    }
    return out;
  }

  std::string line() {
    std::string out;
    while (out.empty() || out.back() != '\n') {
      const auto b = receive(1);
      if (b.empty()) break;
      out.push_back(static_cast<char>(b[0]));
    }
    return out;
  }

  Frame next() {
    const auto header = receive(12);
    if (header.size() < 12) throw std::runtime_error("connection ended inside a frame header");
    Frame f{static_cast<uint16_t>(getLe(header, 0, 2)), static_cast<uint16_t>(getLe(header, 8, 2)), {}};
    f.payload = receive(getLe(header, 4, 4) - 12);
    return f;
  }

  // Hello line, answer, binary hello.
  void handshake() {
    EXPECT_EQ(line(), "vxDataServer V26.07 revision 260720005\n");
    send(kAnswerV4);
    EXPECT_EQ(next().type, 1);
  }

  // The peer closed its side: a read finds the end of the stream.
  bool endsWithin(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    uint8_t b;
    return recv(fd_, &b, 1, 0) == 0;
  }

 private:
  int fd_ = -1;
};

}  // namespace oxmira::testing::peerwire
