#pragma once
// What the benchmarks of the session layers measure their figures with: a plain blocking TCP connection to
// one of the test peer's baseline ports, the process's minor page faults and CPU seconds, and the median of
// a series. Header-only, POSIX calls only.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

namespace oxmira::testing {

// A plain blocking TCP connection to a port of the peer on 127.0.0.1.
class RawSocket {
 public:
  explicit RawSocket(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      ::close(fd_);
      throw std::runtime_error("cannot reach the peer");
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  }
  ~RawSocket() { ::close(fd_); }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  int fd() const noexcept { return fd_; }

  void sendAll(const uint8_t* bytes, size_t size) {
    for (size_t sent = 0; sent < size;) {
      const ssize_t n = ::send(fd_, bytes + sent, size - sent, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      sent += static_cast<size_t>(n);
    }
  }
  size_t receiveSome(uint8_t* into, size_t size) {
    const ssize_t n = ::recv(fd_, into, size, 0);
    if (n <= 0) throw std::runtime_error("receive failed");
    return static_cast<size_t>(n);
  }
  void receiveAll(uint8_t* into, size_t size) {
    for (size_t got = 0; got < size;) got += receiveSome(into + got, size - got);
  }

 private:
  int fd_;
};

inline double percentile50(std::vector<double>& samples) {
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  return samples[samples.size() / 2];
}

inline long minorFaults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// CPU seconds (user and system) this process has used so far.
inline double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Medians of wall and CPU seconds per run of a call and of its baseline, run in alternated order (each
// first in every other round) so that a drift of the machine falls on both alike.
struct AlternatedMedians {
  double callSeconds = 0;
  double callCpu = 0;
  double baselineSeconds = 0;
  double baselineCpu = 0;
};

template <typename Call, typename Baseline>
AlternatedMedians alternatedRounds(int rounds, const Call& call, const Baseline& baseline) {
  std::vector<double> callSeconds, callCpu, baselineSeconds, baselineCpu;
  const auto measure = [](const auto& body, std::vector<double>& seconds, std::vector<double>& cpu) {
    const double cpuStart = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    body();
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    cpu.push_back(cpuSeconds() - cpuStart);
  };
  for (int round = 0; round < rounds; ++round) {
    if (round % 2 == 0) {
      measure(call, callSeconds, callCpu);
      measure(baseline, baselineSeconds, baselineCpu);
    } else {
      measure(baseline, baselineSeconds, baselineCpu);
      measure(call, callSeconds, callCpu);
    }
  }
  return {percentile50(callSeconds), percentile50(callCpu), percentile50(baselineSeconds),
          percentile50(baselineCpu)};
}

// The figures of a transfer of `bytes` measured by alternatedRounds beside a baseline named `baseline`: both
// rates in MiB/s and their ratio, both CPU medians in ms and their ratio, as counter names and values.
inline std::vector<std::pair<std::string, double>> transferFigures(const AlternatedMedians& spent, size_t bytes,
                                                                    const std::string& baseline) {
  const double mib = static_cast<double>(bytes) / (1 << 20);
  const double call = mib / spent.callSeconds;
  const double base = mib / spent.baselineSeconds;
  return {{"client_MiBps", call},
          {baseline + "_MiBps", base},
          {"ratio", call / base},
          {"client_cpu_ms", spent.callCpu * 1e3},
          {baseline + "_cpu_ms", spent.baselineCpu * 1e3},
          {"cpu_ratio", spent.callCpu / spent.baselineCpu}};
}

// What Debian's Python prints for `script` (which holds no single quote); empty when it cannot be started.
inline std::string pythonOutput(const std::string& script) {
  const std::string command = "/usr/bin/python3 -c '" + script + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string output;
  if (!pipe) {
    return output;
  }
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) {
    output += buffer;
  }
  return output;
}

}  // namespace oxmira::testing
