// Records the seed corpora of the stream targets (stream_targets.h) from the loopback data server:
//
//   build/tests/fuzz/record_fuzz_seeds tests/fuzz/corpus
//
// binmsg_stream: a binary-message connection goes through a relay that keeps what the server sends; each
//   script of requests (the target's own) becomes one seed, the bytes that came during a request forming
//   the read before it.
// capnp_values: the values of get replies and of streamed batches of a kernel's session, each value or batch
//   a seed of consecutive messages.
// hello: the 256-byte hellos of an orchestrator and of a kernel, as the server prints them.
// hello_line: the text hello lines of a binary-message server, of its NX4 form and of a revision below the
//   minimum, each sent at once and then the stream ended (the target's first byte, then the line).
// qa_results, settings_listing: what the quantum analyzer module and the settings loader read from a server
//   (recordModules).
//
// Seeds are written under their script's name, replacing files of the same name. Not run by the tests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <capnp/message.h>
#include <capnp/rpc-twoparty.h>
#include <capnp/serialize.h>
#include <kj/async-io.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/common/event_allocator.h"
#include "api/common/vx_event.h"
#include "errors/exception.h"
#include "io/protocol/capnp/session/session_protocol.capnp.h"
#include "io/protocol/capnp/streaming/streaming.capnp.h"
#include "io/protocol/session/binmsg/client/binmsg_connection.h"
#include "io/protocol/session/client/json_string.h"
#include "io/protocol/session/client/session_config.h"
#include "stream_targets.h"
#include "support/peer_process.h"
#include "utils/path/node_path.h"

namespace oxmira::fuzz {
namespace {

using namespace std::chrono_literals;
using testing::PeerProcess;
using Bytes = std::vector<uint8_t>;

void writeSeed(const std::filesystem::path& folder, const std::string& name, const Bytes& bytes) {
  std::filesystem::create_directories(folder);
  std::ofstream(folder / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                      static_cast<std::streamsize>(bytes.size()));
  std::printf("%s/%s: %zu bytes\n", folder.filename().c_str(), name.c_str(), bytes.size());
}

// ---- binary messages ----

// Passes bytes both ways between one client and the server, keeping what the server sends.
class Relay {
 public:
  explicit Relay(uint16_t serverPort) : serverPort_(serverPort) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(listener_, 1);
    socklen_t length = sizeof(address);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~Relay() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  uint16_t port() const { return port_; }
  // What the server sent since the last call.
  Bytes take() {
    std::lock_guard lock(mutex_);
    return std::exchange(received_, {});
  }

 private:
  void run() {
    pollfd waiting{listener_, POLLIN, 0};
    while (!stop_ && ::poll(&waiting, 1, 50) == 0) {
    }
    if (stop_) return;
    const int client = ::accept(listener_, nullptr, nullptr);
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(serverPort_);
    ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    std::vector<uint8_t> buffer(1 << 16);
    while (!stop_) {
      pollfd both[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(both, 2, 20) <= 0) continue;
      if (both[0].revents != 0) {
        const ssize_t n = ::recv(client, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        ::send(server, buffer.data(), static_cast<size_t>(n), MSG_NOSIGNAL);
      }
      if (both[1].revents != 0) {
        const ssize_t n = ::recv(server, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        {
          std::lock_guard lock(mutex_);
          received_.insert(received_.end(), buffer.begin(), buffer.begin() + n);
        }
        ::send(client, buffer.data(), static_cast<size_t>(n), MSG_NOSIGNAL);
      }
    }
    ::close(client);
    ::close(server);
  }

  uint16_t serverPort_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  Bytes received_;
  std::thread thread_;
};

// A script: requests of the target by name, or "!<command>" for the server's control.
struct BinmsgScript {
  const char* name;
  uint32_t apiLevel;
  std::vector<std::string> steps;
};

const std::vector<BinmsgScript>& binmsgScripts() {
  static const std::vector<BinmsgScript> scripts = {
      {"gets", 6,
       {"getDouble", "getInt", "getComplex", "getString", "listNodes", "listNodesJson", "getNodes", "getSample",
        "getAsEvent", "poll", "setDouble", "sync"}},
      {"gets_level1", 1, {"getDouble", "getInt", "getString", "getNodes", "getAsEvent", "poll", "sync"}},
      {"demod", 6, {"subscribeDemod", "poll", "poll", "poll", "unsubscribe", "poll"}},
      {"demod_level4", 4, {"subscribeDemod", "poll", "poll", "sync", "poll"}},
      {"pid_counter", 6, {"subscribePid", "subscribeCounter", "poll", "poll", "poll", "sync", "unsubscribe"}},
      {"scope", 6,
       {"!rate /dev1234/scopes/0/wave 0", "subscribeScope", "!emit /dev1234/scopes/0/wave 2 frames=3 perpacket=1",
        "poll", "poll", "!emit /dev1234/scopes/0/wave 1 length=512", "poll", "poll", "unsubscribe"}},
      {"scope_wide", 6,
       {"!rate /dev1234/scopes/0/wave 0", "subscribeScope",
        "!emit /dev1234/scopes/0/wave 1 frames=2 perpacket=2 channels=2 length=256", "poll", "poll"}},
      {"mixed", 6,
       {"subscribeDemod", "getDouble", "poll", "setDouble", "poll", "getNodes", "poll", "getAsEvent", "poll",
        "sync", "unsubscribe", "poll"}},
      {"vectors", 6,
       {"!rate /dev1234/demods/0/sample 0", "subscribeDemod", "!emit /dev1234/demods/0/sample 40", "poll",
        "getNodes", "!emit /dev1234/demods/0/sample 3", "poll"}},
      // Frames large enough to be received into their own storage, one right behind the other, and a run of
      // bytes long enough for a poll to wait on as a fast stream's.
      {"demod_large_frames", 6,
       {"!rate /dev1234/demods/0/sample 0", "subscribeDemod", "!emit /dev1234/demods/0/sample 5000", "poll",
        "poll", "poll", "unsubscribe"}},
  };
  return scripts;
}

const BinmsgRequest& requestNamed(const std::string& name, uint8_t& index) {
  const auto requests = binmsgRequests();
  for (size_t i = 0; i < requests.size(); ++i) {
    if (name == requests[i].name) {
      index = static_cast<uint8_t>(i);
      return requests[i];
    }
  }
  throw std::runtime_error("no request " + name);
}

Bytes recordBinmsg(const BinmsgScript& script) {
  PeerProcess peer({"--front", "binmsg", "--devices", "dev1234"});
  peer.ok("rate /dev1234/demods/0/sample 200");
  peer.ok("rate /dev1234/pids/0/stream/value 100");
  peer.ok("rate /dev1234/cnts/0/sample 100");
  Relay relay(peer.port("front"));
  auto allocator = DynamicVxEventAllocator::create();
  BinmsgConnection connection(OnKestroVersionMismatch::accept);
  connection.connect("127.0.0.1", relay.port(), static_cast<VXAPIVersion_enum>(script.apiLevel));
  std::this_thread::sleep_for(20ms);
  (void)relay.take();  // the hellos: the target writes its own
  uint8_t levelIndex = 0;
  while (kBinmsgApiLevels[levelIndex] != script.apiLevel) ++levelIndex;
  Bytes seed{levelIndex};
  const EventSink ignore = [](VxEventHolder&&) {};
  for (const auto& step : script.steps) {
    if (step.starts_with("!")) {
      peer.ok(step.substr(1));
      continue;
    }
    uint8_t index = 0;
    const auto& request = requestNamed(step, index);
    if (step == "poll") std::this_thread::sleep_for(60ms);
    try {
      request.make(connection, *allocator, ignore);
    } catch (const Exception& e) {
      std::printf("  %s: %s\n", step.c_str(), e.what());
    }
    std::this_thread::sleep_for(10ms);
    Bytes read = relay.take();
    // A read longer than a step holds goes first as polls of its own.
    while (read.size() > 0xFFFF) {
      seed.insert(seed.end(), {0, 0xFF, 0xFF});
      seed.insert(seed.end(), read.begin(), read.begin() + 0xFFFF);
      read.erase(read.begin(), read.begin() + 0xFFFF);
    }
    seed.insert(seed.end(), {index, static_cast<uint8_t>(read.size()), static_cast<uint8_t>(read.size() >> 8)});
    seed.insert(seed.end(), read.begin(), read.end());
  }
  connection.disconnect();
  return seed;
}

// ---- hello lines ----

// The bytes a binary-message server sends before it is answered: its hello line.
Bytes helloLineOf(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  Bytes line;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
    uint8_t byte = 0;
    while (line.size() < 1024 && ::recv(fd, &byte, 1, 0) == 1) {
      line.push_back(byte);
      if (byte == '\n') break;
    }
  }
  ::close(fd);
  return line;
}

void recordHelloLines(const std::filesystem::path& corpus) {
  struct Server {
    const char* name;
    std::vector<std::string> options;
  };
  const std::vector<Server> servers = {
      {"data_server", {}},
      {"nx4_server", {"--nx4"}},
      {"revision_below_minimum", {"--revision", "26000"}},
  };
  // API level 6 (the fifth of kBinmsgApiLevels), the stream ended after the line.
  constexpr uint8_t kLevel6Ended = (4 << 2) | 1;
  for (const auto& server : servers) {
    std::vector<std::string> arguments = {"--front", "binmsg", "--devices", "dev1234"};
    arguments.insert(arguments.end(), server.options.begin(), server.options.end());
    PeerProcess peer(arguments);
    Bytes seed{kLevel6Ended};
    const Bytes line = helloLineOf(peer.port("front"));
    seed.insert(seed.end(), line.begin(), line.end());
    writeSeed(corpus / "hello_line", server.name, seed);
  }
}

// ---- Cap'n Proto values and hellos ----

Bytes messageBytes(capnp::MessageBuilder& message) {
  const auto words = capnp::messageToFlatArray(message);
  const auto bytes = words.asBytes();
  return Bytes(bytes.begin(), bytes.end());
}

Bytes valueMessages(capnp::List<oxmira_capnp::AnnotatedValue>::Reader values) {
  Bytes bytes;
  for (const auto value : values) {
    capnp::MallocMessageBuilder message;
    message.setRoot(value);
    const Bytes one = messageBytes(message);
    bytes.insert(bytes.end(), one.begin(), one.end());
  }
  return bytes;
}

// Keeps the first batches each subscription streams.
class RecordingHandle final : public oxmira_capnp::StreamingHandle::Server {
 public:
  explicit RecordingHandle(std::vector<Bytes>& batches) : batches_(batches) {}
  kj::Promise<void> sendValues(SendValuesContext context) override {
    batches_.push_back(valueMessages(context.getParams().getValues()));
    return kj::READY_NOW;
  }

 private:
  std::vector<Bytes>& batches_;
};

Bytes helloOf(kj::AsyncIoContext& io, uint16_t port) {
  auto stream = io.provider->getNetwork().parseAddress("127.0.0.1", port).wait(io.waitScope)->connect().wait(
      io.waitScope);
  Bytes hello(256);
  stream->read(hello.data(), hello.size()).wait(io.waitScope);
  return hello;
}

void recordCapnp(const std::filesystem::path& corpus) {
  PeerProcess peer({"--front", "orch-capnp", "--devices", "dev1234"});
  auto io = kj::setupAsyncIo();
  writeSeed(corpus / "hello", "orchestrator", helloOf(io, peer.port("front")));
  peer.ok("hello front schema=1.5.0 k7ver=25.01.0");
  writeSeed(corpus / "hello", "orchestrator_older", helloOf(io, peer.port("front")));
  peer.ok("hello front k7ver=26.07.2.x");
  writeSeed(corpus / "hello", "unreadable_version", helloOf(io, peer.port("front")));
  writeSeed(corpus / "hello", "kernel", helloOf(io, peer.port("dev1234")));

  auto stream = io.provider->getNetwork()
                    .parseAddress("127.0.0.1", peer.port("dev1234"))
                    .wait(io.waitScope)
                    ->connect()
                    .wait(io.waitScope);
  Bytes hello(256);
  stream->read(hello.data(), hello.size()).wait(io.waitScope);
  capnp::TwoPartyClient rpc(*stream);
  auto session = rpc.bootstrap().castAs<oxmira_capnp::Session>();
  const auto folder = corpus / "capnp_values";

  // Get replies: one seed per value.
  for (const char* path : {"/dev1234/oscs/0/freq", "/dev1234/sigouts/0/on", "/dev1234/test/complex",
                           "/dev1234/test/string", "/dev1234/test/vector", "/dev1234/test/bytes",
                           "/dev1234/demods/0/sample"}) {
    auto request = session.getValueRequest();
    request.setPathExpression(path);
    auto response = request.send().wait(io.waitScope);
    for (const auto result : response.getResult()) {
      if (!result.isOk()) continue;
      capnp::MallocMessageBuilder message;
      message.setRoot(result.getOk());
      std::string name = std::string("get") + path;
      std::replace(name.begin(), name.end(), '/', '_');
      writeSeed(folder, name, messageBytes(message));
    }
  }

  // Streamed batches: the first few of each subscription, with the server's emit variants.
  struct Stream {
    const char* name;
    const char* path;
    std::vector<std::string> commands;
  };
  const std::vector<Stream> streams = {
      {"demod", "/dev1234/demods/0/sample", {"rate /dev1234/demods/0/sample 0", "emit /dev1234/demods/0/sample 20"}},
      {"pid", "/dev1234/pids/0/stream/value", {"rate /dev1234/pids/0/stream/value 0",
                                               "emit /dev1234/pids/0/stream/value 12 batch=4"}},
      {"counter", "/dev1234/cnts/0/sample", {"rate /dev1234/cnts/0/sample 0", "emit /dev1234/cnts/0/sample 8"}},
      {"counter_singles", "/dev1234/cnts/0/sample", {"emit /dev1234/cnts/0/sample 4 cntsingles"}},
      {"scope", "/dev1234/scopes/0/wave", {"rate /dev1234/scopes/0/wave 0", "emit /dev1234/scopes/0/wave 1 length=64"}},
      {"large_vector", "/dev1234/test/vector", {"emit /dev1234/test/vector 1 largevector"}},
      {"streaming_error", "/dev1234/demods/0/sample", {"emit /dev1234/demods/0/sample 1 streamingerror"}},
      {"none", "/dev1234/demods/0/sample", {"emit /dev1234/demods/0/sample 1 none"}},
      {"parent_path", "/dev1234/demods/0/sample", {"emit /dev1234/demods/0/sample 2 parentpath"}},
  };
  uint8_t subscriber = 0;
  for (const auto& s : streams) {
    std::vector<Bytes> batches;
    auto request = session.subscribeRequest();
    auto subscription = request.initSubscription();
    subscription.setPath(s.path);
    subscription.setStreamingHandle(kj::heap<RecordingHandle>(batches));
    const uint8_t id[16] = {++subscriber};
    subscription.setSubscriberId(kj::arrayPtr(id, sizeof(id)));
    request.send().wait(io.waitScope);
    for (const auto& command : s.commands) peer.ok(command);
    const auto until = std::chrono::steady_clock::now() + 300ms;
    while (std::chrono::steady_clock::now() < until && batches.size() < 3) {
      io.provider->getTimer().afterDelay(10 * kj::MILLISECONDS).wait(io.waitScope);
    }
    auto stop = session.unsubscribeRequest();
    stop.setSubscriberId(kj::arrayPtr(id, sizeof(id)));
    stop.send().wait(io.waitScope);
    for (size_t i = 0; i < batches.size() && i < 3; ++i) {
      writeSeed(folder, std::string("stream_") + s.name + "_" + std::to_string(i), batches[i]);
    }
  }
}

// ---- what modules read from a server ----

// An event as the scripted server of the module targets hands it to a poll: a byte that is not 0 modulo 8,
// the path's and the value type's index in the target's tables, the count (one byte below 0xf0, else 0xf0 and
// four bytes), the payload's length in 16 bits and the payload (nothing when it does not fit 16 bits).
void appendScriptedEvent(Bytes& seed, uint8_t pathIndex, uint8_t typeIndex, const VxEventHolder& event) {
  static constexpr size_t kElementBytes[] = {1, 2, 4, 8, 4, 8, 1, 8, 16};
  const VXEvent& raw = event.rawEvent();
  // A vector block: its header and the elements it carries.
  const auto& block = *reinterpret_cast<const VXVectorData*>(raw.payload);
  if (block.elementType >= std::size(kElementBytes)) return;
  const size_t length = sizeof(VXVectorData) + size_t{block.blockElements} * kElementBytes[block.elementType];
  if (raw.count != 1 || length > 0xffff || length > event.payloadSize()) return;
  seed.push_back(1);
  seed.push_back(pathIndex);
  seed.push_back(typeIndex);
  if (raw.count < 0xf0) {
    seed.push_back(static_cast<uint8_t>(raw.count));
  } else {
    seed.push_back(0xf0);
    for (int i = 0; i < 4; ++i) seed.push_back(static_cast<uint8_t>(raw.count >> (8 * i)));
  }
  seed.push_back(static_cast<uint8_t>(length));
  seed.push_back(static_cast<uint8_t>(length >> 8));
  const auto* payload = raw.payload;
  seed.insert(seed.end(), payload, payload + length);
}

// qa_results: the simulated quantum analyzer's result vectors as a session polls them; settings_listing: the
// JSON listing of a device's setting nodes.
void recordModules(const std::filesystem::path& corpus) {
  PeerProcess peer({"--front", "binmsg", "--sim", "--devices", "dev2345:RMDEN", "--clock-paused"});
  BinmsgConnection connection(OnKestroVersionMismatch::accept);
  connection.connect("127.0.0.1", peer.port("front"), VX_API_LEVEL6);
  const auto listing = connection.listNodesJson(NodePaths("/dev2345"), 8).string();
  writeSeed(corpus / "settings_listing", "peer_dev2345", Bytes(listing.begin(), listing.end()));

  // The target's paths: data/0 and data/1 of qas/0; its types: vector data twice, result logger, double.
  const std::pair<const char*, uint8_t> results[] = {{"/dev2345/qas/0/result/data/0/wave", 0},
                                                     {"/dev2345/qas/0/result/data/1/wave", 1}};
  for (const auto& [path, index] : results) connection.subscribe(SubscriptionGroupId(1), NodePath(path));
  auto allocator = DynamicVxEventAllocator::create();
  Bytes seed;
  for (int round = 0; round < 3; ++round) {
    for (const auto& [path, index] : results) peer.ok(std::string("emit ") + path + " 1");
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    size_t taken = 0;
    while (taken < std::size(results) && std::chrono::steady_clock::now() < deadline) {
      auto event = connection.poll(SubscriptionGroupId(1), *allocator, 100ms);
      if (!event || event->empty()) continue;
      const uint8_t pathIndex = event->getPathLower().find("data/1") != std::string::npos ? 1 : 0;
      const uint8_t typeIndex = event->valueType() == VX_VALUE_TYPE_RESULT_LOGGER_VECTOR ? 2 : 0;
      appendScriptedEvent(seed, pathIndex, typeIndex, *event);
      ++taken;
    }
  }
  writeSeed(corpus / "qa_results", "peer_results", seed);
}

}  // namespace
}  // namespace oxmira::fuzz

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: record_fuzz_seeds <corpus folder>\n");
    return 2;
  }
  const std::filesystem::path corpus(argv[1]);
  try {
    for (const auto& script : oxmira::fuzz::binmsgScripts()) {
      oxmira::fuzz::writeSeed(corpus / "binmsg_stream", script.name, oxmira::fuzz::recordBinmsg(script));
    }
    oxmira::fuzz::recordHelloLines(corpus);
    oxmira::fuzz::recordCapnp(corpus);
    oxmira::fuzz::recordModules(corpus);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "record_fuzz_seeds: %s\n", e.what());
    return 1;
  }
  return 0;
}
