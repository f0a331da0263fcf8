#pragma once
// An HTTP listener of the test's own on 127.0.0.1 (ephemeral port): accepts connections on a
// thread, reads each request (headers and a Content-Length body) and answers with a fixed status,
// or not at all when told to stay silent.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace oxmira::testing {

struct HttpRequest {
  std::string requestLine;
  // Header names in lower case.
  std::map<std::string, std::string> headers;
  std::string body;
};

class HttpListener {
 public:
  explicit HttpListener(int status = 200, bool silent = false) : status_(status), silent_(silent) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot open the HTTP listener");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpListener() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::string url(const std::string& path = "/v1/traces") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Waits up to `timeout` for `count` requests and returns those received.
  std::vector<HttpRequest> requests(std::size_t count = 1,
                                    std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    std::unique_lock lock(mutex_);
    received_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd poller{fd_, POLLIN, 0};
      if (::poll(&poller, 1, 50) <= 0) {
        continue;
      }
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        continue;
      }
      HttpRequest request;
      if (read(client, request)) {
        {
          std::lock_guard lock(mutex_);
          requests_.push_back(request);
        }
        received_.notify_all();
        if (silent_) {
          while (!stop_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        } else {
          const std::string reply =
              "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
          (void)::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
      }
      ::close(client);
    }
  }

  static bool read(int client, HttpRequest& request) {
    std::string data;
    char buffer[4096];
    std::size_t headerEnd = std::string::npos;
    std::size_t contentLength = 0;
    while (true) {
      pollfd poller{client, POLLIN, 0};
      if (::poll(&poller, 1, 5000) <= 0) {
        return false;
      }
      const ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
      if (n <= 0) {
        return false;
      }
      data.append(buffer, static_cast<std::size_t>(n));
      if (headerEnd == std::string::npos && (headerEnd = data.find("\r\n\r\n")) != std::string::npos) {
        parseHeaders(data.substr(0, headerEnd), request);
        contentLength =
            std::stoul(request.headers["content-length"].empty() ? "0" : request.headers["content-length"]);
      }
      if (headerEnd != std::string::npos && data.size() >= headerEnd + 4 + contentLength) {
        request.body = data.substr(headerEnd + 4, contentLength);
        return true;
      }
    }
  }

  static void parseHeaders(const std::string& text, HttpRequest& request) {
    std::size_t start = 0;
    bool first = true;
    while (start <= text.size()) {
      const auto end = std::min(text.find("\r\n", start), text.size());
      const std::string line = text.substr(start, end - start);
      if (first) {
        request.requestLine = line;
        first = false;
      } else if (const auto colon = line.find(':'); colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        request.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
      }
      start = end + 2;
    }
  }

  int status_;
  bool silent_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable received_;
  std::vector<HttpRequest> requests_;
  std::thread thread_;
};

}  // namespace oxmira::testing
