#pragma once
// What the CPU-per-call benchmarks of this folder measure: process CPU (every thread's) beside wall time.

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <stdexcept>
#include <utility>
#include <vector>

namespace oxmira::bench {

// Process CPU seconds so far (every thread: the caller's and the loop's).
inline double processCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Wall and process CPU seconds per call of a run of calls.
struct Spent {
  double wall = 0;
  double cpu = 0;
};

// Wall and process CPU seconds per call of `calls` calls of `call`, with the caller busy for `gap` between
// them as an interpreter is between two gets.
template <typename Call>
Spent spentPerCall(int calls, std::chrono::microseconds gap, Call&& call) {
  const auto start = std::chrono::steady_clock::now();
  const double cpu = processCpuSeconds();
  for (int i = 0; i < calls; ++i) {
    call();
    for (const auto until = std::chrono::steady_clock::now() + gap; std::chrono::steady_clock::now() < until;) {
    }
  }
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / calls,
          (processCpuSeconds() - cpu) / calls};
}

inline double median(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

// A peer in a child process on one end of a connected pair (`fds[1]`), whose CPU is not this process's: the
// child runs `body` on its end and exits. Made before any loop thread of this process, so the child forks a
// single-threaded process. The child ends when this side's end (`fds[0]`) closes.
class ChildPeer {
 public:
  template <typename Body>
  ChildPeer(std::array<int, 2> fds, Body&& body) {
    child_ = ::fork();
    if (child_ < 0) throw std::runtime_error("fork");
    if (child_ == 0) {
      ::close(fds[0]);
      std::forward<Body>(body)(fds[1]);
      ::_exit(0);
    }
    ::close(fds[1]);
    ours_ = fds[0];
  }
  ChildPeer(const ChildPeer&) = delete;
  ChildPeer& operator=(const ChildPeer&) = delete;
  ~ChildPeer() {
    if (ours_ >= 0) ::close(ours_);
    ::waitpid(child_, nullptr, 0);
  }
  // This side's end; taken once.
  int take() { return std::exchange(ours_, -1); }

 private:
  pid_t child_ = -1;
  int ours_ = -1;
};

}  // namespace oxmira::bench
