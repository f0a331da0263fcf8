#include "control.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "binmsg_server.h"
#include "peer.h"
#include "sim_daq_bursts.h"
#include "sim_daq_streams.h"
#include "sim_device.h"
#include "text_util.h"

namespace oxmira::testpeer {

namespace {

// A control line longer than this is refused (a fault spec with a long hex payload fits).
constexpr size_t kMaxControlLine = 16u << 20;
// One `emit` streams at most this many samples per subscription, or this many shots, vectors or
// values (each far larger than a sample).
constexpr uint64_t kMaxEmitSamples = 1u << 22;
constexpr uint64_t kMaxEmitValues = 1024;


// The rest of `line` after its first `words` words (a value may hold spaces).
std::string_view restAfterWords(std::string_view line, size_t words) {
  line = trim(line);
  for (size_t i = 0; i < words; ++i) {
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return {};
    line = trim(line.substr(space + 1));
  }
  return line;
}

}  // namespace

void writeStdout(std::string_view text) {
  while (!text.empty()) {
    const auto n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd out{STDOUT_FILENO, POLLOUT, 0};
      ::poll(&out, 1, 1000);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // Nobody reads the replies any more: the test is gone, so is the peer.
      std::_Exit(0);
    }
  }
}

Control::Control(Peer& peer, kj::Own<kj::AsyncInputStream> input) : peer_(peer), input_(kj::mv(input)) {}

kj::Promise<void> Control::run() {
  return readMore();
}

kj::Promise<void> Control::readMore() {
  return input_->tryRead(buffer_.data(), 1, buffer_.size()).then([this](size_t n) -> kj::Promise<void> {
    if (n == 0) {
      peer_.stop();
      return kj::READY_NOW;
    }
    pending_.append(buffer_.data(), n);
    size_t start = 0;
    for (auto lf = pending_.find('\n'); lf != std::string::npos; lf = pending_.find('\n', start)) {
      const auto line = std::string_view(pending_).substr(start, lf - start);
      start = lf + 1;
      if (trim(line).empty()) continue;
      writeStdout(execute(line) + "\n");
      if (trim(line) == "quit") {
        peer_.stop();
        return kj::READY_NOW;
      }
    }
    pending_.erase(0, start);
    if (pending_.size() > kMaxControlLine) {
      writeStdout(controlError("control line too long") + "\n");
      pending_.clear();
    }
    return readMore();
  });
}

std::string Control::execute(std::string_view line) {
  const auto words = split(trim(line), ' ', true);
  const auto& command = words.front();
  try {
    if (command == "set") return cmdSet(words, line);
    if (command == "del") return cmdDel(words);
    if (command == "rate") return cmdRate(words);
    if (command == "emit") return cmdEmit(words);
    if (command == "gap") return cmdGap(words);
    if (command == "clock") return cmdClock(words);
    if (command == "server") return cmdServer(words);
    if (command == "fault") return cmdFault(line);
    if (command == "unfault") return cmdUnfault(words);
    if (command == "release") return cmdRelease(words);
    if (command == "drop") return cmdDrop(words);
    if (command == "hole") return cmdHole(words);
    if (command == "log") return cmdLog(words);
    if (command == "ping" || command == "quit") return controlOk();
    if (command == "hello") return cmdHello(words);
    if (command == "http") return cmdHttp(words);
    if (command == "kernel") return cmdKernel(words);
    if (command == "vector-sink") return cmdVectorSink(words);
    if (command == "model") return cmdModel(words);
    if (command == "props") return cmdProps(words);
    if (command == "transient") return cmdTransient(words);
    if (command == "settle") return cmdSettle(words);
    if (command == "offset") return cmdOffset(words);
    if (command == "awg") return cmdAwg(words);
    if (command == "wave") return cmdWave(words);
    if (command == "burst") return cmdBurst(words);
    if (command == "dio" || command == "trig" || command == "counter" || command == "vectors") {
      return daqPatternCommand(peer_.tree(), words);  // sim_daq_streams.cpp
    }
    if (command == "history") return cmdHistory(words);
    if (command == "blob") return impedanceBlobCommand(peer_.tree(), words);  // sim_impedance.cpp
    if (command == "mds") {  // sim_mds.cpp
      return peer_.sims() ? peer_.sims()->mds().command(words) : controlError("no simulated devices (start with --sim)");
    }
    if (command == "standard") return cmdStandard(words);
    return controlError("unknown command " + command);
  } catch (const std::exception& e) {
    return controlError(e.what());
  }
}

std::string Control::cmdVectorSink(const std::vector<std::string>& words) {
  if (words.size() != 2) return controlError("usage: vector-sink BYTES|off");
  const auto bytes = words[1] == "off" ? std::optional<uint64_t>(UINT64_MAX) : parseUnsigned(words[1]);
  if (!bytes) return controlError("bad byte count " + words[1]);
  peer_.tree().setVectorSinkAbove(*bytes);
  return controlOk();
}

std::string Control::cmdSet(const std::vector<std::string>& words, std::string_view line) {
  if (words.size() < 2) return controlError("usage: set PATH VALUE");
  Node* node = peer_.tree().find(words[1]);
  if (!node) return controlError("no node " + words[1]);
  if (!peer_.tree().preset(*node, restAfterWords(line, 2))) return controlError("bad value for " + node->path);
  return controlOk();
}

std::string Control::cmdDel(const std::vector<std::string>& words) {
  if (words.size() != 2) return controlError("usage: del PATH");
  return peer_.tree().remove(words[1]) ? controlOk() : controlError("no node " + words[1]);
}

std::string Control::cmdRate(const std::vector<std::string>& words) {
  const auto hz = words.size() == 3 ? parseDouble(words[2]) : std::nullopt;
  if (!hz || *hz < 0 || !std::isfinite(*hz)) return controlError("usage: rate PATH HZ");
  size_t changed = 0;
  for (Node* node : peer_.tree().matchLeaves(words[1])) {
    if (!node->hasRate()) continue;
    if (node->sim) return controlError(node->path + " follows the rate node of its simulated device");
    peer_.setStreamRate(*node, *hz);
    ++changed;
  }
  return changed ? controlOk("rate " + std::to_string(changed)) : controlError("no streamed node matches " + words[1]);
}

std::string Control::cmdEmit(const std::vector<std::string>& words) {
  if (words.size() < 2) return controlError("usage: emit PATH [N] [OPTION...]");
  size_t first = 2;
  uint64_t count = 1;
  if (words.size() > 2) {
    if (const auto n = parseUnsigned(words[2])) {
      count = *n;
      first = 3;
    }
  }
  const auto options = parseEmitOptions({words.begin() + static_cast<std::ptrdiff_t>(first), words.end()});
  const auto nodes = peer_.tree().matchLeaves(words[1]);
  if (nodes.empty()) return controlError("no node matches " + words[1]);
  const bool samplesOnly = std::all_of(nodes.begin(), nodes.end(),
                                       [](const Node* n) { return streamFormat(n->kind).has_value(); });
  const uint64_t limit = samplesOnly ? kMaxEmitSamples : kMaxEmitValues;
  if (count > limit) return controlError("emit count above " + std::to_string(limit));
  size_t frames = 0;
  for (auto* connection : peer_.connections()) frames += connection->emit(nodes, count, options);
  return controlOk("emit " + std::to_string(frames));
}

std::string Control::cmdGap(const std::vector<std::string>& words) {
  const auto k = words.size() == 3 ? parseUnsigned(words[2]) : std::nullopt;
  if (!k) return controlError("usage: gap PATH K");
  size_t subscriptions = 0;
  for (const Node* node : peer_.tree().matchLeaves(words[1])) {
    for (auto* connection : peer_.connections()) subscriptions += connection->gap(*node, *k) ? 1 : 0;
  }
  return controlOk("gap " + std::to_string(subscriptions));
}

std::string Control::cmdClock(const std::vector<std::string>& words) {
  auto& clock = peer_.clock();
  if (words.size() == 2 && words[1] == "pause") {
    clock.pause();
  } else if (words.size() == 2 && words[1] == "run") {
    clock.run();
  } else if (words.size() == 3 && words[1] == "step") {
    const auto ticks = parseUnsigned(words[2]);
    if (!ticks) return controlError("usage: clock step TICKS");
    clock.step(*ticks);
  } else if (words.size() != 1) {
    return controlError("usage: clock pause|run|step TICKS");
  }
  return controlOk("clock " + std::to_string(clock.now()));
}

std::string Control::cmdServer(const std::vector<std::string>& words) {
  auto server = peer_.server();
  for (size_t i = 1; i < words.size(); ++i) {
    const auto eq = words[i].find('=');
    const auto key = words[i].substr(0, eq);
    const auto value = eq == std::string::npos ? std::string() : words[i].substr(eq + 1);
    if (key == "revision") {
      const auto n = parseUnsigned(value);
      if (!n) return controlError("bad revision " + value);
      server.revision = *n;
    } else if (key == "nx4" || key == "plain-gets") {
      if (value != "0" && value != "1") return controlError(key + " is 0 or 1");
      (key == "nx4" ? server.nx4 : server.plainGets) = value == "1";
    } else if (key == "k7ver") {
      if (!server.setVersion(value)) return controlError("bad k7ver " + value);
    } else {
      return controlError("unknown server key " + key);
    }
  }
  peer_.server() = server;
  if (auto* revision = peer_.tree().find("/vx/about/revision"))
    revision->intValue = static_cast<int64_t>(server.revision);
  if (auto* version = peer_.tree().find("/vx/about/version")) version->textValue = server.versionText();
  return controlOk();
}

std::string Control::cmdFault(std::string_view line) {
  try {
    return controlOk("fault " + std::to_string(peer_.faults().arm(restAfterWords(line, 1))));
  } catch (const std::invalid_argument& e) {
    return controlError(e.what());
  }
}

std::string Control::cmdUnfault(const std::vector<std::string>& words) {
  if (words.size() != 2) return controlError("usage: unfault ID|all");
  if (words[1] == "all") {
    peer_.faults().disarmAll();
    return controlOk();
  }
  const auto id = parseUnsigned(words[1]);
  if (!id || !peer_.faults().disarm(*id)) return controlError("no armed fault " + words[1]);
  return controlOk();
}

std::string Control::cmdRelease(const std::vector<std::string>& words) {
  const auto id = words.size() == 2 ? parseUnsigned(words[1]) : std::nullopt;
  if (!id) return controlError("usage: release ID");
  if (!peer_.faults().known(*id)) return controlError("no fault " + words[1]);
  size_t released = 0;
  for (auto* connection : peer_.connections()) released += connection->release(*id);
  return controlOk("released " + std::to_string(released));
}

std::string Control::cmdDrop(const std::vector<std::string>& words) {
  size_t i = 1;
  const bool rst = words.size() > i && words[i] == "rst";
  if (rst) ++i;
  std::optional<uint64_t> only;
  if (words.size() > i && words[i] != "all") {
    only = parseUnsigned(words[i]);
    if (!only) return controlError("usage: drop [rst] [CONN|all]");
  }
  size_t dropped = 0;
  for (auto* connection : peer_.connections()) {
    if (only && connection->id() != *only) continue;
    connection->drop(rst);
    ++dropped;
  }
  if (only && dropped == 0) return controlError("no connection " + std::to_string(*only));
  return controlOk("dropped " + std::to_string(dropped));
}

std::string Control::cmdHole(const std::vector<std::string>& words) {
  std::optional<uint64_t> only;
  if (words.size() > 2 || (words.size() == 2 && words[1] != "all" && !(only = parseUnsigned(words[1])))) {
    return controlError("usage: hole [CONN|all]");
  }
  size_t holed = 0;
  for (auto* connection : peer_.connections()) {
    if (only && connection->id() != *only) continue;
    if (peer_.hole(connection->id())) ++holed;
  }
  if (only && holed == 0) return controlError("no open connection " + std::to_string(*only));
  return controlOk("holed " + std::to_string(holed));
}

std::string Control::cmdHello(const std::vector<std::string>& words) {
  if (words.size() == 2 && words[1] == "clear") {
    peer_.hellos().clear();
    return controlOk();
  }
  if (words.size() < 2) return controlError("usage: hello PORT [count=N|always] OPTION... | hello clear");
  const auto& port = words[1];
  if (port != "front" && port != "any" && !peer_.kernel(port)) return controlError("no port " + port);
  std::optional<uint64_t> count = 1;
  std::vector<std::string> options;
  for (size_t i = 2; i < words.size(); ++i) {
    if (words[i] == "count=always") {
      count.reset();
    } else if (words[i].starts_with("count=")) {
      count = parseUnsigned(std::string_view(words[i]).substr(6));
      if (!count || *count == 0) return controlError("bad " + words[i]);
    } else {
      options.push_back(words[i]);
    }
  }
  return controlOk("hello " + std::to_string(peer_.hellos().add(port, count, parseHelloSpec(options))));
}

std::string Control::cmdHttp(const std::vector<std::string>& words) {
  if (words.size() == 2 && words[1] == "reset") {
    peer_.http().clear();
    return controlOk();
  }
  if (words.size() < 2) return controlError("usage: http DEST=RESPONSE ... | http reset");
  std::vector<std::pair<std::string, HttpAnswer>> answers;
  for (size_t i = 1; i < words.size(); ++i) {
    const auto eq = words[i].find('=');
    if (eq == std::string::npos || eq == 0) return controlError("http entries are DEST=RESPONSE, got " + words[i]);
    answers.emplace_back(toLower(words[i].substr(0, eq)), parseHttpAnswer(words[i].substr(eq + 1)));
  }
  for (auto& [dest, answer] : answers) peer_.http().set(dest, std::move(answer));
  return controlOk();
}

std::string Control::cmdKernel(const std::vector<std::string>& words) {
  if (words.size() < 2) return controlError("usage: kernel NAME [key=value...]");
  Kernel* kernel = peer_.kernel(words[1]);
  if (!kernel) return controlError("no kernel " + words[1]);
  applyKernelSettings(*kernel, {words.begin() + 2, words.end()});
  return controlOk(fmt::format("port={} uid={} schema={} proto={} remote={} host={} version={}", kernel->port, kernel->uid,
                        kernel->schema, kernel->proto, kernel->remote ? 1 : 0, kernel->descriptorHost(),
                        kernel->descriptorVersion()));
}

std::string Control::cmdLog(const std::vector<std::string>& words) {
  const auto& recorder = peer_.recorder();
  if (words.size() == 2 && words[1] == "stats") {
    const bool bounded = recorder.limit() != std::numeric_limits<size_t>::max();
    return controlOk(fmt::format("log first={} last={} bytes={} limit={}", recorder.first(), recorder.last(),
                                 recorder.bytes(), bounded ? std::to_string(recorder.limit()) : "none"));
  }
  uint64_t since = 0;
  if (words.size() == 2 && words[1].starts_with("since=")) {
    const auto n = parseUnsigned(std::string_view(words[1]).substr(6));
    if (!n) return controlError("usage: log [since=N|stats]");
    since = *n;
  } else if (words.size() != 1) {
    return controlError("usage: log [since=N|stats]");
  }
  // Events the bound dropped are not there to be read: a reader that asks for them learns it.
  if (recorder.dropped(since)) {
    return controlError(fmt::format("log: events {} to {} were dropped (the record keeps the newest {} bytes)",
                                    since + 1, recorder.first() - 1, recorder.limit()));
  }
  const auto lines = recorder.since(since);
  std::string out = "LOG " + std::to_string(lines.size());
  for (const auto& l : lines) out += "\n" + l;
  return out;
}

}  // namespace oxmira::testpeer

// ---- simulated devices ------------------------------------------------------------------------

namespace oxmira::testpeer {

namespace {

// The simulated devices a command names: one by serial, or all when `serial` is empty.
std::vector<SimDevice*> simDevicesOf(SimDevices& sims, std::string_view serial) {
  if (serial.empty()) return sims.all();
  auto* device = sims.find(serial);
  if (!device) throw std::invalid_argument("no simulated device " + std::string(serial));
  return {device};
}

SimDevices& simsOf(Peer& peer) {
  auto* sims = peer.sims();
  if (!sims) throw std::invalid_argument("no simulated devices (start with --sim)");
  return *sims;
}

}  // namespace

std::string Control::cmdModel(const std::vector<std::string>& words) {
  if (words.size() != 3) return controlError("usage: model DEV TEXT");
  for (auto* device : simDevicesOf(simsOf(peer_), words[1])) device->setModel(modelOf(words[2]));
  return controlOk();
}

std::string Control::cmdProps(const std::vector<std::string>& words) {
  if ((words.size() != 2 && words.size() != 3) || (words[1] != "on" && words[1] != "off")) {
    return controlError("usage: props on|off [DEV]");
  }
  for (auto* device : simDevicesOf(simsOf(peer_), words.size() == 3 ? words[2] : "")) {
    device->setProperties(words[1] == "on");
  }
  return controlOk();
}

std::string Control::cmdStandard(const std::vector<std::string>& words) {
  if (words.size() < 3) return controlError("usage: standard DEV short|open|none|R C");
  return impedanceStandardCommand(simDevicesOf(simsOf(peer_), words[1]), words);
}

std::string Control::cmdTransient(const std::vector<std::string>& words) {
  const auto ticks = words.size() >= 2 ? parseUnsigned(words.back()) : std::nullopt;
  if (!ticks || words.size() > 3) return controlError("usage: transient [DEV] TICKS");
  auto& sims = simsOf(peer_);
  if (words.size() == 2) {
    sims.setTransient(*ticks);
  } else {
    for (auto* device : simDevicesOf(sims, words[1])) device->setTransient(*ticks);
  }
  return controlOk();
}

std::string Control::cmdSettle(const std::vector<std::string>& words) {
  if (words.size() < 2) return controlError("usage: settle DEV TICKS [devicetime=on|off] [lag=TICKS]");
  return settleCommand(simDevicesOf(simsOf(peer_), words[1]), words);  // sim_device.cpp
}

std::string Control::cmdOffset(const std::vector<std::string>& words) {
  const auto ticks = words.size() == 3 ? parseInt(words[2]) : std::nullopt;
  // Years of ticks either way; more would overflow the device's time.
  constexpr int64_t kMaxOffset = int64_t{1} << 60;
  if (!ticks || *ticks > kMaxOffset || *ticks < -kMaxOffset) return controlError("usage: offset DEV TICKS (|TICKS| <= 2^60)");
  for (auto* device : simDevicesOf(simsOf(peer_), words[1])) device->setOffset(*ticks);
  return controlOk();
}

std::string Control::cmdWave(const std::vector<std::string>& words) {
  if (words.size() < 3) return controlError("usage: wave PATH off|square|sine|saw|pulse [period=P amp=A offset=O width=W]");
  Node* node = peer_.tree().find(words[1]);
  if (!node || !node->sim || !node->isStream()) return controlError("no simulated stream " + words[1]);
  if (words[2] == "off") {
    node->sim->setShape(*node, std::nullopt);
    return controlOk();
  }
  std::string error;
  const auto shape = parseShape(std::vector<std::string>(words.begin() + 2, words.end()), error);
  if (!shape) return controlError(error);
  node->sim->setShape(*node, shape);
  return controlOk();
}

std::string Control::cmdBurst(const std::vector<std::string>& words) {
  // `burst DEV demod K ...`: sim_timeline.cpp
  if (words.size() >= 3 && words[2] == "demod") return simsOf(peer_).timeline().command(words);
  if (words.size() < 3) return controlError("usage: burst PATH off|[start=S] [repeat=B] [zero=B] [skip=B:K]");
  Node* node = peer_.tree().find(words[1]);
  if (!node || !node->sim || !node->isStream()) return controlError("no simulated stream " + words[1]);
  const auto refused = setBurstIndexing(node->path, std::vector<std::string>(words.begin() + 2, words.end()));
  return refused ? controlError(*refused) : controlOk();
}

std::string Control::cmdAwg(const std::vector<std::string>& words) {
  if (words.size() >= 2 && words[1] != "point") return simsOf(peer_).awg().command(words);  // sim_awg.cpp
  if (words.size() < 2 || words[1] != "point") return controlError("usage: awg point [DEV] [skip=K]");
  std::string serial;
  uint64_t skip = 0;
  for (size_t i = 2; i < words.size(); ++i) {
    if (words[i].starts_with("skip=")) {
      const auto k = parseUnsigned(std::string_view(words[i]).substr(5));
      if (!k) return controlError("bad " + words[i]);
      skip = *k;
    } else {
      serial = words[i];
    }
  }
  size_t points = 0;
  for (auto* device : simDevicesOf(simsOf(peer_), serial)) points += device->awgPoint(skip) ? 1 : 0;
  if (points == 0) return controlError("no AWG sweeper enabled (raw/awgs/0/sweeps/0/enable)");
  return controlOk("awg " + std::to_string(points));
}

std::string Control::cmdHistory(const std::vector<std::string>& words) {
  if (words.size() != 2) return controlError("usage: history PATH");
  const Node* node = peer_.tree().find(words[1]);
  const SettingHistory* history = node && node->sim ? node->sim->history(*node) : nullptr;
  if (!history) return controlError("no setting of a simulated device at " + words[1]);
  std::string out = "history " + std::to_string(history->entries().size());
  for (const auto& e : history->entries()) out += fmt::format(" {}={}", e.tick, e.value);
  return controlOk(out);
}

}  // namespace oxmira::testpeer
