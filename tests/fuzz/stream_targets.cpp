// The fuzz targets of what a data server sends a session (see stream_targets.h).

#include "stream_targets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <capnp/rpc.capnp.h>
#include <capnp/serialize.h>
#include <kj/exception.h>
#include <kj/async-io.h>
#include <kj/io.h>

#include <algorithm>
#include <array>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "api/common/event_allocator.h"
#include "api/common/lazy_node_event.h"
#include "api/common/vx_event.h"
#include "errors/exception.h"
#include "io/protocol/session/binmsg/client/binmsg_connection.h"
#include "io/protocol/session/binmsg/frame_builder.h"
#include "io/protocol/session/capnp/client/capnp_api_deserializer.h"
#include "io/protocol/session/capnp/client/capnp_event_assembler.h"
#include "io/protocol/session/client-async/pre_capnp_handshake.h"
#include "io/protocol/session/client/json_string.h"
#include "io/protocol/session/client/set_value_mode.h"
#include "io/protocol/session/client/session_config.h"
#include "nodes/common/core_node_factory.h"
#include "nodes/common/vx_node.h"
#include "utils/kj/rpc_message_stream.h"
#include "utils/path/node_path.h"
#include "utils/path/path_expressions.h"

namespace oxmira::fuzz {
namespace {

std::shared_ptr<DynamicVxEventAllocator> streamAllocator() {
  static auto shared = DynamicVxEventAllocator::create();
  return shared;
}

// An event into the node its value type makes, with lost-sample detection and filling on.
void eventIntoNode(const VxEventHolder& event, VXAPIVersion_enum apiLevel) {
  try {
    auto node = CoreNodeFactory::makeNode(event.valueType(), apiLevel);
    node->setPollFlags(PollFlags::DETECT | PollFlags::FILL);
    node->appendData(event.rawEvent());
  } catch (const Exception&) {
  }
}

// ---- the binary-message stream ----

constexpr const char* kFrequency = "/dev1234/oscs/0/freq";

// Polls until nothing is left, at most `kEventsPerPoll` events.
void pollEvents(BinmsgConnection& connection, VxEventAllocator& allocator, const EventSink& sink) {
  for (size_t i = 0; i < kEventsPerPoll; ++i) {
    auto event = connection.poll(SubscriptionGroupId(1), allocator, std::chrono::milliseconds(0));
    if (!event) return;
    sink(std::move(*event));
  }
}

void getNodes(BinmsgConnection& connection, VxEventAllocator& allocator, const EventSink& sink) {
  for (auto& lazy : connection.getNodes(NodePaths("/dev1234/demods/0/*,/dev1234/test/*"), 0)) {
    for (size_t blocks = 0; blocks < kEventsPerPoll; ++blocks) {
      sink(lazy->populate(allocator));
      if (!lazy->hasMoreData()) break;
    }
  }
}

void getSample(BinmsgConnection& connection, VxEventAllocator&, const EventSink&) {
  VXDemodSample sample{};
  connection.getSample(NodePath("/dev1234/demods/0/sample"), &sample, sizeof(sample), VX_VALUE_TYPE_DEMOD_SAMPLE);
}

template <const char* Path>
void subscribe(BinmsgConnection& connection, VxEventAllocator&, const EventSink&) {
  connection.subscribe(SubscriptionGroupId(1), NodePath(Path));
}

constexpr char kDemodSample[] = "/dev1234/demods/0/sample";
constexpr char kScopeWave[] = "/dev1234/scopes/0/wave";
constexpr char kPidValue[] = "/dev1234/pids/0/stream/value";
constexpr char kCounter[] = "/dev1234/cnts/0/sample";

constexpr BinmsgRequest kBinmsgRequests[] = {
    {"poll", pollEvents},
    {"getDouble", [](BinmsgConnection& c, VxEventAllocator&, const EventSink&) {
       (void)c.getDoubleData(NodePath(kFrequency));
     }},
    {"getInt", [](BinmsgConnection& c, VxEventAllocator&, const EventSink&) {
       (void)c.getIntegerData(NodePath("/dev1234/sigouts/0/on"));
     }},
    {"getComplex", [](BinmsgConnection& c, VxEventAllocator&, const EventSink&) {
       (void)c.getComplexData(NodePath("/dev1234/test/complex"));
     }},
    {"getString", [](BinmsgConnection& c, VxEventAllocator&, const EventSink&) {
       (void)c.getBinaryData(NodePath("/dev1234/test/string"));
     }},
    {"listNodes", [](BinmsgConnection& c, VxEventAllocator&, const EventSink&) {
       (void)c.listNodes(NodePaths("/dev1234/demods/0"), 0);
     }},
    {"listNodesJson", [](BinmsgConnection& c, VxEventAllocator&, const EventSink&) {
       (void)c.listNodesJson(NodePaths("/dev1234/demods/0/rate"), 0);
     }},
    {"getNodes", getNodes},
    {"getSample", getSample},
    {"subscribeDemod", subscribe<kDemodSample>},
    {"subscribeScope", subscribe<kScopeWave>},
    {"subscribePid", subscribe<kPidValue>},
    {"subscribeCounter", subscribe<kCounter>},
    {"getAsEvent", [](BinmsgConnection& c, VxEventAllocator&, const EventSink&) {
       c.getValueAsPollData(NodePath(kFrequency), SubscriptionGroupId(1));
     }},
    {"setDouble", [](BinmsgConnection& c, VxEventAllocator&, const EventSink&) {
       (void)c.setDoubleData(NodePath(kFrequency), 1234.5, SetValueMode::synchronous);
     }},
    {"sync", [](BinmsgConnection& c, VxEventAllocator&, const EventSink&) { c.sync(); }},
    {"unsubscribe", [](BinmsgConnection& c, VxEventAllocator&, const EventSink&) {
       (void)c.unsubscribe(SubscriptionGroupId(1), NodePath("/dev1234/*"));
     }},
};

// Every wait ends at once: the bytes of a step are in the socket before its request, so a reply that is not
// there never comes. The waits that decide what a stream means (continuation of a scope shot, dropping data
// nobody polls) stay long, so an input means the same at any speed.
BinmsgTimeouts streamTimeouts() {
  BinmsgTimeouts timeouts;
  timeouts.reply = std::chrono::milliseconds(0);
  timeouts.device = std::chrono::milliseconds(0);
  timeouts.sync = std::chrono::milliseconds(0);
  timeouts.echo = std::chrono::milliseconds(0);
  timeouts.noPoll = std::chrono::hours(1);
  timeouts.scopeContinuation = std::chrono::hours(1);
  return timeouts;
}

// The server's end of the connection: non-blocking, with room for everything an input holds.
class ServerEnd {
 public:
  explicit ServerEnd(int fd) : fd_(fd) {
    const int room = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &room, sizeof(room));
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~ServerEnd() { ::close(fd_); }
  ServerEnd(const ServerEnd&) = delete;
  ServerEnd& operator=(const ServerEnd&) = delete;

  // False when the socket takes no more.
  bool write(const uint8_t* bytes, size_t size) {
    while (size > 0) {
      const ssize_t n = ::send(fd_, bytes, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  // Reads and drops what the client wrote, so its writes never wait.
  void drain() {
    std::array<uint8_t, 65536> sink;
    while (::recv(fd_, sink.data(), sink.size(), 0) > 0) {
    }
  }

 private:
  int fd_;
};

[[noreturn]] void endlessRecords(size_t events, size_t streamBytes) {
  std::fprintf(stderr, "binmsg_stream: %zu events from a stream of %zu bytes, and polls still give more\n",
               events, streamBytes);
  std::abort();
}

}  // namespace

std::span<const BinmsgRequest> binmsgRequests() {
  return kBinmsgRequests;
}

void binmsgStream(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const auto apiLevel = static_cast<VXAPIVersion_enum>(kBinmsgApiLevels[data[0] % std::size(kBinmsgApiLevels)]);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
  ServerEnd server(fds[0]);
  const auto hello = testing::frame(1, 0, testing::Packer().u16(26).u16(7).u16(2).bytes());
  server.write(hello.data(), hello.size());

  auto& allocator = *streamAllocator();
  BinmsgConnection connection(OnKestroVersionMismatch::accept, streamTimeouts());
  try {
    connection.accept(kj::AutoCloseFd(fds[1]), apiLevel, CalVer(26, 7, 2));
  } catch (const Exception&) {
    return;
  }
  size_t events = 0;
  size_t streamBytes = 0;
  const EventSink sink = [&](VxEventHolder&& event) {
    ++events;
    eventIntoNode(event, apiLevel);
  };
  // Each event takes at least one byte of the stream; a connection that gives more makes records up.
  const auto checkBound = [&] {
    if (events > streamBytes + kEventsPerPoll) endlessRecords(events, streamBytes);
  };
  size_t at = 1;
  while (at + 3 <= size) {
    const auto& request = kBinmsgRequests[data[at] % std::size(kBinmsgRequests)];
    const size_t length = std::min<size_t>(data[at + 1] | (size_t{data[at + 2]} << 8), size - at - 3);
    if (!server.write(data + at + 3, length)) break;
    streamBytes += length;
    at += 3 + length;
    try {
      request.make(connection, allocator, sink);
    } catch (const Exception&) {
      // The system's answer to a stream it cannot use; the connection may still be usable, or closed.
    }
    server.drain();
    checkBound();
    if (!connection.isConnected()) return;
  }
  // What the stream still holds, until polls give nothing.
  try {
    for (size_t before = events + 1; events != before && connection.isConnected();) {
      before = events;
      pollEvents(connection, allocator, sink);
      checkBound();
    }
  } catch (const Exception&) {
  }
}

// ---- Cap'n Proto RPC frames ----

namespace {

// A connection's bytes as they arrive, at most `chunk` at a time; a read takes what arrived, as a socket's does.
// Once they are all taken the stream ends, or (`staysOpen`) stays open without sending more: a read then never
// settles.
class ArrivingBytes final : public kj::AsyncIoStream {
 public:
  ArrivingBytes(const uint8_t* data, size_t size, size_t chunk, bool staysOpen = false)
      : m_data(data), m_size(size), m_chunk(chunk), m_staysOpen(staysOpen) {}
  kj::Promise<size_t> tryRead(void* buffer, size_t minBytes, size_t maxBytes) override {
    auto* to = static_cast<uint8_t*>(buffer);
    size_t got = 0;
    while (m_at < m_size && got < maxBytes && (got < minBytes || got == 0)) {
      const size_t n = std::min({m_chunk, m_size - m_at, maxBytes - got});
      std::memcpy(to + got, m_data + m_at, n);
      got += n;
      m_at += n;
    }
    if (got == 0 && m_staysOpen && maxBytes > 0) {
      return kj::NEVER_DONE;
    }
    return got;
  }
  // The bytes taken by reads so far.
  size_t taken() const { return m_at; }
  kj::Promise<void> write(const void*, size_t) override { return kj::READY_NOW; }
  kj::Promise<void> write(kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>>) override { return kj::READY_NOW; }
  kj::Promise<void> whenWriteDisconnected() override { return kj::NEVER_DONE; }
  void shutdownWrite() override {}

 private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_chunk;
  bool m_staysOpen;
  size_t m_at = 0;
};

}  // namespace

void rpcFrames(const uint8_t* data, size_t size) {
  if (size == 0) return;
  kj::EventLoop loop;
  kj::WaitScope waitScope(loop);
  ArrivingBytes bytes(data + 1, size - 1, size_t(data[0]) + 1);
  kj_asio::RpcMessageStream stream(bytes, kj_asio::RpcMessageStream::Options{});
  // The session's reader options: no limit of the reader on a message's size (the stream's own 2 GiB bound applies).
  capnp::ReaderOptions options;
  options.traversalLimitInWords = std::numeric_limits<uint64_t>::max();
  options.nestingLimit = 64;
  try {
    for (;;) {
      auto message = stream.tryReadMessage(nullptr, options).wait(waitScope);
      KJ_IF_MAYBE(m, message) {
        (void)m->reader->getRoot<capnp::rpc::Message>().which();
      } else {
        break;
      }
    }
  } catch (const kj::Exception&) {
    // A frame that does not hold ends the connection, as the RPC system's read loop ends it.
  }
}

// ---- Cap'n Proto values ----

void capnpValues(const uint8_t* data, size_t size) {
  // Aligned words; the messages follow each other.
  auto words = kj::heapArray<capnp::word>(size / sizeof(capnp::word));
  std::memcpy(words.begin(), data, words.size() * sizeof(capnp::word));
  capnp::ReaderOptions options;
  options.traversalLimitInWords = 1 << 17;
  options.nestingLimit = 16;
  std::vector<std::unique_ptr<capnp::FlatArrayMessageReader>> messages;
  std::vector<oxmira_capnp::AnnotatedValue::Reader> values;
  try {
    kj::ArrayPtr<const capnp::word> rest = words;
    while (rest.size() > 0 && messages.size() < 64) {
      messages.push_back(std::make_unique<capnp::FlatArrayMessageReader>(rest, options));
      values.push_back(messages.back()->getRoot<oxmira_capnp::AnnotatedValue>());
      rest = kj::arrayPtr(messages.back()->getEnd(), rest.end());
    }
  } catch (const kj::Exception&) {
    // A framing that does not hold: the values read so far.
  }
  if (values.empty()) return;
  auto& allocator = *streamAllocator();
  // A Cap'n Proto message whose pointers do not hold is refused by the library as it is read (kj::Exception),
  // as the connection's read loop refuses it; every other answer must be the system's own.
  const auto answered = [](auto&& step) {
    try {
      step();
    } catch (const Exception&) {
    } catch (const kj::Exception&) {
    }
  };
  for (const uint32_t level : {1u, 2u, 4u, 5u, 6u}) {
    const auto apiLevel = static_cast<VXAPIVersion_enum>(level);
    // The queued values of one path, run after run, as a poll takes them.
    for (size_t first = 0; first < values.size();) {
      size_t used = 1;
      answered([&] {
        auto [event, taken] = fillEvent(values.begin() + static_cast<std::ptrdiff_t>(first), values.end(),
                                        allocator, apiLevel);
        used = std::max<size_t>(taken, 1);
        eventIntoNode(event, apiLevel);
      });
      first += used;
    }
  }
  // One value as a get's reply gives it.
  for (const auto& value : values) {
    answered([&] { eventIntoNode(CapnpApiDeserializer::fillEvent(value, allocator), VX_API_LEVEL6); });
    answered([&] { (void)CapnpApiDeserializer::convertTo<long long>(value); });
    answered([&] { (void)CapnpApiDeserializer::convertTo<double>(value); });
    answered([&] { (void)CapnpApiDeserializer::convertTo<VXDoubleDataTS>(value); });
    answered([&] { (void)CapnpApiDeserializer::convertTo<std::complex<double>>(value); });
    answered([&] { (void)CapnpApiDeserializer::convertTo<std::vector<unsigned char>>(value); });
    answered([&] { (void)CapnpApiDeserializer::convertTo<CapnpApiDeserializer::SetOutcome>(value); });
  }
}

// ---- the hello ----

void helloText(const uint8_t* data, size_t size) {
  std::array<kj::byte, HelloMessage::fixedLength> hello{};
  std::memcpy(hello.data(), data, std::min(size, hello.size()));
  for (const auto type : {PreCapnpHandshake::ServerType::orchestrator, PreCapnpHandshake::ServerType::drn}) {
    for (const auto policy : {OnKestroVersionMismatch::accept, OnKestroVersionMismatch::raise}) {
      try {
        (void)PreCapnpHandshake::parseAndCheckHelloMessage(kj::arrayPtr(hello.data(), hello.size()), type, policy);
      } catch (const Exception&) {
      }
    }
  }
}

// ---- the hello on a stream ----

void capnpHelloStream(const uint8_t* data, size_t size) {
  if (size < 2) return;
  const size_t chunk = size_t(data[0]) + 1;
  const uint8_t flags = data[1];
  const auto type = (flags & 2) != 0 ? PreCapnpHandshake::ServerType::drn : PreCapnpHandshake::ServerType::orchestrator;
  const auto policy = (flags & 4) != 0 ? OnKestroVersionMismatch::raise : OnKestroVersionMismatch::accept;
  kj::EventLoop loop;
  kj::WaitScope waitScope(loop);
  auto owned = kj::heap<ArrivingBytes>(data + 2, size - 2, chunk, (flags & 1) != 0);
  const ArrivingBytes& bytes = *owned;
  auto handshake = (flags & 8) != 0 ? PreCapnpHandshake::doClientSideHandshakeNoCheck(kj::mv(owned))
                                    : PreCapnpHandshake::doClientSideHandshake(kj::mv(owned), type, policy);
  auto settled = std::move(handshake).release();
  // A stream that stays open short of a whole hello leaves the read waiting: its caller's time-out ends it.
  if (!settled.poll(waitScope)) return;
  auto result = settled.wait(waitScope);
  if (result.hasException()) return;  // the system's answer to bytes that are no hello it takes
  // The stream is handed on right after the hello: nothing of what follows was read with it.
  if (bytes.taken() != HelloMessage::fixedLength) {
    std::fprintf(stderr, "capnp_hello_stream: the handshake took %zu bytes for a hello\n", bytes.taken());
    std::abort();
  }
}

// ---- the hello line ----

namespace {

// The one listening socket of the hello-line target (127.0.0.1, an ephemeral port), kept for the process.
class HelloListener {
 public:
  HelloListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd_, 4) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::perror("hello_line: no listening socket on 127.0.0.1");
      std::abort();
    }
    port_ = ntohs(address.sin_port);
  }
  int fd() const { return fd_; }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

HelloListener& helloListener() {
  static HelloListener listener;
  return listener;
}

// Waits at most this long for a step of the server's end (the client's connect, the client's end), so that a
// client that never comes or never goes ends the input as a time-out of libFuzzer's instead of a hang.
constexpr int kServerStepMs = 20000;

// The server's end of one connection: accepts the client, sends `bytes` (one byte per write when `bytewise`),
// stops writing when `endStream` says so, and reads what the client answers until the client closes.
void serveHelloBytes(const std::vector<uint8_t>& bytes, bool bytewise, bool endStream) {
  pollfd waiting{helloListener().fd(), POLLIN, 0};
  if (::poll(&waiting, 1, kServerStepMs) != 1) return;
  const int fd = ::accept4(helloListener().fd(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  const size_t piece = bytewise ? 1 : bytes.size();
  for (size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + at, std::min(piece, bytes.size() - at), MSG_NOSIGNAL);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  if (endStream) ::shutdown(fd, SHUT_WR);
  std::array<uint8_t, 4096> sink;
  for (pollfd reading{fd, POLLIN, 0}; ::poll(&reading, 1, kServerStepMs) == 1;) {
    if (::recv(fd, sink.data(), sink.size(), 0) <= 0) break;
  }
  ::close(fd);
}

}  // namespace

void helloLine(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const uint8_t flags = data[0];
  const std::vector<uint8_t> bytes(data + 1, data + size);
  const auto apiLevel =
      static_cast<VXAPIVersion_enum>(kBinmsgApiLevels[(flags >> 2) % std::size(kBinmsgApiLevels)]);
  const auto policy = (flags & 0x20) != 0 ? OnKestroVersionMismatch::raise : OnKestroVersionMismatch::accept;
  auto& listener = helloListener();
  std::thread server(serveHelloBytes, std::cref(bytes), (flags & 2) != 0, (flags & 1) != 0);
  {
    // A hello line that does not come costs a moment, and the binary hello after it is not awaited: the
    // stream after the answer line is the binary-message target's.
    BinmsgTimeouts timeouts;
    timeouts.connect = std::chrono::milliseconds(2000);
    timeouts.helloLine = std::chrono::milliseconds(20);
    timeouts.reply = std::chrono::milliseconds(0);
    BinmsgConnection connection(policy, timeouts);
    try {
      connection.connect("127.0.0.1", listener.port(), apiLevel);
    } catch (const Exception&) {
      // The system's answer to a peer that is no data server of this protocol, or not one it accepts.
    }
  }
  server.join();
}

}  // namespace oxmira::fuzz
