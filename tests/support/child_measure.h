#pragma once
// Work measured in a child process of its own: the wall and CPU seconds it takes, and how far the child's
// resident memory grows above what it held when it began, with a time limit past which the child is
// killed. The child is forked, so the work sees the parent's memory as it was and hands back nothing but
// the text it returns. Header-only: POSIX calls, and Linux's /proc/self for the memory figure.
//
// Fork before the process starts threads of its own where a sanitizer watches threads: the thread
// sanitizer ends a child that starts threads after a fork of a process that had several.

#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <fstream>
#include <functional>
#include <string>

namespace oxmira::testing {

struct ChildMeasure {
  // The work returned in time and the child ended normally.
  bool finished = false;
  // The child was killed at the time limit.
  bool timedOut = false;
  double wallSeconds = 0;
  // User and system time of the child.
  double cpuSeconds = 0;
  // Peak resident memory of the child less what it held before the work.
  uint64_t memoryGrowthBytes = 0;
  // What the work returned ("exception: <what>" for an exception it let through).
  std::string answer;
};

namespace child_detail {

// A kB field of /proc/self/status ("VmRSS:", "VmHWM:"); 0 when it cannot be read.
inline uint64_t statusKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(field.size()));
  }
  return 0;
}

inline void writeAll(int fd, const std::string& text) {
  for (std::size_t written = 0; written < text.size();) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

// The child's side: runs the work and writes "<growth bytes>\n<answer>" to `fd`.
[[noreturn]] inline void runMeasuredChild(int fd, const std::function<std::string()>& work) {
  // Gives back the free memory the parent left in the heap, which the work would otherwise reuse without
  // its growing, then resets the peak of resident memory to what is resident now.
  ::malloc_trim(0);
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const uint64_t before = statusKiB("VmRSS:");
  std::string answer;
  try {
    answer = work();
  } catch (const std::exception& failure) {
    answer = std::string("exception: ") + failure.what();
  } catch (...) {
    answer = "exception";
  }
  const uint64_t peak = statusKiB("VmHWM:");
  writeAll(fd, std::to_string((peak > before ? peak - before : 0) * 1024) + "\n" + answer);
  ::close(fd);
  ::_exit(0);
}

}  // namespace child_detail

inline ChildMeasure measureInChild(const std::function<std::string()>& work, std::chrono::milliseconds limit) {
  ChildMeasure measure;
  int ends[2];
  if (::pipe(ends) != 0) return measure;
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    return measure;
  }
  if (child == 0) {
    ::close(ends[0]);
    child_detail::runMeasuredChild(ends[1], work);
  }
  ::close(ends[1]);
  std::string report;
  const auto deadline = start + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      measure.timedOut = true;
      break;
    }
    pollfd readable{ends[0], POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(ends[0], buffer, sizeof(buffer));
    if (n <= 0) break;
    report.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(ends[0]);
  if (measure.timedOut) ::kill(child, SIGKILL);
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  measure.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  measure.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  const std::size_t newline = report.find('\n');
  if (!measure.timedOut && WIFEXITED(status) && WEXITSTATUS(status) == 0 && newline != std::string::npos) {
    measure.finished = true;
    measure.memoryGrowthBytes = std::stoull(report.substr(0, newline));
    measure.answer = report.substr(newline + 1);
  }
  return measure;
}

}  // namespace oxmira::testing
