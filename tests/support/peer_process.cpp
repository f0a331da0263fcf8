/*
 * Runs the peer as a child process and talks to it line by line over two pipes. The constructor
 * spawns it, waits for the READY line and parses the entries that port() and uid() look up. A
 * request goes through command(), which writes one line and reads one back; ok() and log() build
 * on it, and numericSets() and awaitLog() on log(). Replies are matched to requests by order
 * alone, so each must be read in full before the next request. stop() ends the child and closes
 * both pipes.
 */
#include "support/peer_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace oxmira::testing {

namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("test-peer: " + what);
}

[[noreturn]] void failErrno(const std::string& what) {
  fail(what + ": " + std::strerror(errno));
}

// 1500 ms becomes 1 s and 500'000'000 ns. An interrupted nanosleep stores the remaining time in
// `t`, so the loop sleeps only for the rest.
void sleepMs(long ms) {
  timespec t{ms / 1000, (ms % 1000) * 1'000'000};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string PeerProcess::program() {
#ifdef OXMIRA_TEST_PEER
  return OXMIRA_TEST_PEER;
#else
  fail("OXMIRA_TEST_PEER is not defined for this test executable");
#endif
}

PeerProcess::PeerProcess(std::vector<std::string> args, std::chrono::milliseconds timeout)
    : timeout_(timeout) {
  int toPeer[2];
  int fromPeer[2];
  // Close-on-exec keeps the parent's ends out of spawned programs: a child holding a copy of the
  // write end would keep the peer's stdin from reaching its end. The copies made by dup2 below
  // lack the flag, so the peer keeps its stdin and stdout.
  if (pipe2(toPeer, O_CLOEXEC) != 0) failErrno("pipe");
  if (pipe2(fromPeer, O_CLOEXEC) != 0) {
    close(toPeer[0]);
    close(toPeer[1]);
    failErrno("pipe");
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toPeer[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fromPeer[1], STDOUT_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A spawned process inherits the caller's blocked and ignored signals. The peer starts with none
  // blocked and with SIGPIPE at its default, whatever the test has set.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  const std::string path = program();
  // `argv` only points into `path`, `args`, `logLimit` and `unbounded`, which must stay alive and
  // unchanged until posix_spawn returns.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (auto& a : args) argv.push_back(a.data());
  // Tests read the whole record of events: no bound unless a test sets one.
  std::string logLimit = "--log-limit";
  std::string unbounded = "none";
  if (std::find(args.begin(), args.end(), logLimit) == args.end()) {
    argv.push_back(logLimit.data());
    argv.push_back(unbounded.data());
  }
  argv.push_back(nullptr);
  const int spawned = posix_spawn(&pid_, path.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The parent gives up the child's ends. If it kept the write end of `fromPeer`, readLine() would
  // see no end of file when the peer dies.
  close(toPeer[0]);
  close(fromPeer[1]);
  toPeer_ = toPeer[1];
  fromPeer_ = fromPeer[0];
  if (spawned != 0) {
    // posix_spawn returns its error number, and without a child there is nothing to wait for. A
    // constructor that throws runs no destructor, so each failure from here on calls stop() itself
    // to close the pipes.
    pid_ = -1;
    stop();
    fail("cannot start " + path + ": " + std::strerror(spawned));
  }

  try {
    ready_ = readLine();
  } catch (...) {
    stop();
    throw;
  }
  if (!ready_.starts_with("READY")) {
    const auto line = ready_;
    stop();
    fail("expected READY, got: " + line);
  }
  // Entries "name=port" or "name=port:uid".
  std::string_view rest(ready_);
  rest.remove_prefix(5);
  while (!(rest = trimmed(rest)).empty()) {
    const auto end = rest.find(' ');
    // For "READY front=4000 vx=5000:ab" the first entry is "front=4000", stored as "front" and
    // "4000"; the second maps "vx" to "5000:ab". The last entry has no space after it, so `end` is
    // npos and takes the rest.
    const auto entry = rest.substr(0, end);
    const auto eq = entry.find('=');
    if (eq != std::string_view::npos)
      entries_.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
}

PeerProcess::~PeerProcess() {
  stop();
}

uint16_t PeerProcess::port(std::string_view name) const {
  const auto it = entries_.find(name);
  if (it == entries_.end()) fail("no entry " + std::string(name) + " in: " + ready_);
  // "5000:ab" is cut at its colon to "5000"; without a colon, npos keeps the whole text.
  return static_cast<uint16_t>(std::stoul(it->second.substr(0, it->second.find(':'))));
}

std::string PeerProcess::uid(std::string_view name) const {
  const auto it = entries_.find(name);
  // Unlike port(), an unknown name gives an empty string here, the same as an entry without a uid.
  if (it == entries_.end()) return {};
  const auto colon = it->second.find(':');
  return colon == std::string::npos ? std::string() : it->second.substr(colon + 1);
}

// One read may bring several lines or part of one, so what follows the first line feed stays in
// `buffered_` for the next call. Buffered lines are looked for before the deadline is checked, and
// are returned without waiting.
std::string PeerProcess::readLine() {
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  while (true) {
    const auto lf = buffered_.find('\n');
    if (lf != std::string::npos) {
      auto line = buffered_.substr(0, lf);
      buffered_.erase(0, lf + 1);
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) fail("no reply within " + std::to_string(timeout_.count()) + " ms");
    pollfd in{fromPeer_, POLLIN, 0};
    const int ready = poll(&in, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) failErrno("poll");
    if (ready == 0) continue;
    char chunk[4096];
    const auto n = read(fromPeer_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failErrno("read");
    if (n == 0) fail("the peer ended (stdout closed)");
    buffered_.append(chunk, static_cast<size_t>(n));
  }
}

void PeerProcess::writeAll(std::string_view text) {
  // A peer that died must make this call fail, not kill the test with SIGPIPE.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  sigset_t previous;
  // Blocked in this thread, the SIGPIPE of a failed write stays pending and write returns EPIPE.
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  int error = 0;
  while (!text.empty()) {
    const auto n = write(toPeer_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      break;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  if (error == EPIPE) {
    // Takes the pending SIGPIPE without waiting; otherwise it would be delivered as soon as the
    // old mask is restored.
    timespec zero{0, 0};
    sigtimedwait(&pipeSignal, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (error != 0) fail(std::string("write: ") + std::strerror(error));
}

std::string PeerProcess::command(std::string_view line) {
  if (toPeer_ < 0) fail("the peer was stopped");
  std::string text(line);
  text.push_back('\n');
  writeAll(text);
  return readLine();
}

std::string PeerProcess::ok(std::string_view line) {
  const auto reply = command(line);
  if (!reply.starts_with("OK")) fail("'" + std::string(line) + "' answered: " + reply);
  return std::string(trimmed(std::string_view(reply).substr(2)));
}

std::vector<std::pair<std::string, double>> PeerProcess::numericSets(uint64_t since) {
  std::vector<std::pair<std::string, double>> out;
  for (const auto& line : log(since)) {
    // The kind has no closing quote here, so this matches each kind that begins with "set" or
    // "syncSet".
    if (line.find("\"kind\":\"set") == std::string::npos && line.find("\"kind\":\"syncSet") == std::string::npos) {
      continue;
    }
    if (line.find("Vector") != std::string::npos) continue;  // vector sets carry no single value
    const auto at = line.find("\"path\":\"");
    const auto value = line.find("\"value\":");
    if (at == std::string::npos || value == std::string::npos) continue;
    // Both search keys are 8 characters long, hence the offsets. The path runs to the next quote,
    // and strtod stops at the first character that is not part of a number.
    out.emplace_back(line.substr(at + 8, line.find('"', at + 8) - at - 8),
                     std::strtod(line.c_str() + value + 8, nullptr));
  }
  return out;
}

std::vector<std::string> PeerProcess::log(uint64_t since) {
  const auto head = command(since == 0 ? "log" : "log since=" + std::to_string(since));
  if (!head.starts_with("LOG ")) fail("log answered: " + head);
  const auto n = std::stoul(head.substr(4));
  std::vector<std::string> lines;
  lines.reserve(n);
  // The head "LOG 3" announces three more lines. All are read, since one left behind would be
  // taken for the reply to the next command. Each line gets the full time-out.
  for (size_t i = 0; i < n; ++i) lines.push_back(readLine());
  return lines;
}

// Asks for the whole log after `since` again every 5 ms. The deadline is checked after a search,
// so the log is searched at least once.
std::string PeerProcess::awaitLog(std::string_view needle, uint64_t since) {
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  while (true) {
    for (auto& line : log(since)) {
      if (line.find(needle) != std::string::npos) return line;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      fail("no event with " + std::string(needle) + " within " + std::to_string(timeout_.count()) + " ms");
    }
    sleepMs(5);
  }
}

// Can be called again at no cost: closed descriptors and a reaped child are marked -1, which also
// makes later commands fail.
void PeerProcess::stop() {
  if (toPeer_ >= 0) {
    close(toPeer_);
    toPeer_ = -1;
  }
  if (pid_ > 0) {
    // The peer ends with its stdin. Under a sanitizer its end takes a while and may write reports (ThreadSanitizer
    // waits a second at exit, LeakSanitizer looks for leaks then): it is killed as hung only after 20 s, as the
    // Python tests' peers are, so that what it reports at its end is not lost with it.
    constexpr int kEndMs = 20000;
    bool ended = false;
    for (int waited = 0; waited < kEndMs; waited += 10) {
      const pid_t r = waitpid(pid_, nullptr, WNOHANG);
      // An error other than EINTR means there is no child left to wait for, so it counts as ended.
      if (r == pid_ || (r < 0 && errno != EINTR)) {
        ended = true;
        break;
      }
      sleepMs(10);
    }
    if (!ended) {
      kill(pid_, SIGKILL);
      while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
  }
  // Closed last, so that the peer can still write to its stdout while it ends.
  if (fromPeer_ >= 0) {
    close(fromPeer_);
    fromPeer_ = -1;
  }
}

}  // namespace oxmira::testing
