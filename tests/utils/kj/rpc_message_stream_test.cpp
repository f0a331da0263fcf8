#include "utils/kj/rpc_message_stream.h"

#include <gtest/gtest.h>
#include <kj/debug.h>

#include <capnp/rpc-twoparty.h>
#include <capnp/rpc.capnp.h>
#include <capnp/serialize.h>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "utils/kj/async.h"
#include "utils/kj/executors/thread_local_executor.h"
#include "utils/kj/rpc_client.h"

namespace oxmira::kj_asio {
namespace {

using Bytes = std::vector<kj::byte>;

// A byte stream that keeps each write as one entry and serves reads from arrivals: a read takes what the
// front arrivals hold, as a socket's read takes what came, and never more than one arrival beyond what it
// needs for its least count. Writes can be made to wait, or to fail.
class ScriptedStream final : public kj::AsyncIoStream {
 public:
  std::vector<Bytes> writes;
  std::deque<Bytes> arrivals;
  size_t reads = 0;
  bool shutDown = false;
  bool writesWait = false;
  kj::Maybe<kj::Exception> writeFailure;

  // Completes the write that waits.
  void completeWrite() { KJ_ASSERT_NONNULL(m_pending)->fulfill(); }
  bool writePending() const { return m_writing; }

  kj::Promise<size_t> tryRead(void* buffer, size_t minBytes, size_t maxBytes) override {
    ++reads;
    auto* to = static_cast<kj::byte*>(buffer);
    size_t got = 0;
    while (!arrivals.empty() && got < maxBytes && (got < minBytes || got == 0)) {
      auto& front = arrivals.front();
      const size_t n = std::min(front.size(), maxBytes - got);
      std::copy(front.begin(), front.begin() + n, to + got);
      got += n;
      front.erase(front.begin(), front.begin() + n);
      if (front.empty()) {
        arrivals.pop_front();
      }
    }
    return got;
  }

  kj::Promise<void> write(const void* buffer, size_t size) override {
    const auto* bytes = static_cast<const kj::byte*>(buffer);
    return record(Bytes(bytes, bytes + size));
  }
  kj::Promise<void> write(kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> pieces) override {
    Bytes all;
    for (auto piece : pieces) {
      all.insert(all.end(), piece.begin(), piece.end());
    }
    return record(std::move(all));
  }
  kj::Promise<void> whenWriteDisconnected() override { return kj::NEVER_DONE; }
  void shutdownWrite() override { shutDown = true; }

 private:
  kj::Promise<void> record(Bytes bytes) {
    EXPECT_FALSE(m_writing) << "two writes at once";
    KJ_IF_MAYBE(failure, writeFailure) {
      return kj::cp(*failure);
    }
    writes.push_back(std::move(bytes));
    if (!writesWait) {
      return kj::READY_NOW;
    }
    m_writing = true;
    auto paf = kj::newPromiseAndFulfiller<void>();
    m_pending = kj::mv(paf.fulfiller);
    return paf.promise.then([this] { m_writing = false; });
  }

  bool m_writing = false;
  kj::Maybe<kj::Own<kj::PromiseFulfiller<void>>> m_pending;
};

// An RPC message built by `fill`, with its stream bytes.
struct Message {
  explicit Message(const std::function<void(capnp::rpc::Message::Builder)>& fill, uint firstSegmentWords = 1024) {
    builder = std::make_unique<capnp::MallocMessageBuilder>(firstSegmentWords);
    fill(builder->initRoot<capnp::rpc::Message>());
    auto words = capnp::messageToFlatArray(*builder);
    bytes.assign(words.asBytes().begin(), words.asBytes().end());
  }
  kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>> segments() { return builder->getSegmentsForOutput(); }
  std::unique_ptr<capnp::MallocMessageBuilder> builder;
  Bytes bytes;
};

Message finish(uint32_t question) {
  return Message([question](capnp::rpc::Message::Builder m) { m.initFinish().setQuestionId(question); });
}
Message release(uint32_t id) {
  return Message([id](capnp::rpc::Message::Builder m) { m.initRelease().setId(id); });
}
Message call(uint32_t question) {
  return Message([question](capnp::rpc::Message::Builder m) {
    auto c = m.initCall();
    c.setQuestionId(question);
    c.setMethodId(3);
    c.initParams().initContent().setAs<capnp::Text>("a call's parameters");
  });
}

Bytes concat(std::initializer_list<const Message*> messages) {
  Bytes all;
  for (const auto* m : messages) {
    all.insert(all.end(), m->bytes.begin(), m->bytes.end());
  }
  return all;
}

class RpcMessageStreamTest : public ::testing::Test {
 protected:
  ~RpcMessageStreamTest() noexcept override {}

  ThreadLocalExecutor<AsyncBehavior::deferred> local;
  kj::WaitScope& waitScope = local.waitScope();
  kj::TimerImpl timer{kj::origin<kj::TimePoint>()};
  ScriptedStream inner;

  RpcMessageStream::Options holding(kj::Duration bound = 200 * kj::MICROSECONDS) {
    RpcMessageStream::Options options;
    options.timer = &timer;
    options.bound = bound;
    return options;
  }
  void advance(kj::Duration by) {
    timer.advanceTo(timer.now() + by);
    waitScope.poll();
  }
  // Writes `m` and expects the sender to be told at once that it went out.
  void send(RpcMessageStream& stream, Message& m) {
    auto written = stream.writeMessage(nullptr, m.segments());
    ASSERT_TRUE(written.poll(waitScope));
    written.wait(waitScope);
  }
};

TEST_F(RpcMessageStreamTest, TellsReleasingMessagesFromOthers) {
  struct Case {
    const char* what;
    std::function<void(capnp::rpc::Message::Builder)> fill;
    bool releases;
  };
  const Case cases[] = {
      {"finish", [](capnp::rpc::Message::Builder m) { m.initFinish().setQuestionId(1); }, true},
      {"release", [](capnp::rpc::Message::Builder m) { m.initRelease().setId(2); }, true},
      {"call", [](capnp::rpc::Message::Builder m) { m.initCall().setQuestionId(3); }, false},
      {"return", [](capnp::rpc::Message::Builder m) { m.initReturn().setAnswerId(4); }, false},
      {"bootstrap", [](capnp::rpc::Message::Builder m) { m.initBootstrap().setQuestionId(5); }, false},
      {"abort", [](capnp::rpc::Message::Builder m) { m.initAbort().setReason("gone"); }, false},
      {"resolve", [](capnp::rpc::Message::Builder m) { m.initResolve().setPromiseId(6); }, false},
      {"disembargo", [](capnp::rpc::Message::Builder m) { m.initDisembargo(); }, false},
  };
  for (const auto& c : cases) {
    Message m(c.fill);
    EXPECT_EQ(RpcMessageStream::onlyReleases(m.segments()), c.releases) << c.what;
  }

  // What is not a well-formed RPC message is never held.
  // Each case: the words of one segment (words are not copyable; their values live in aligned integers).
  const std::vector<std::vector<uint64_t>> hostile = {
      // a struct root pointing far beyond its segment
      {0x0001000000fffff0ULL},
      // a list pointer as root
      {0x0000000500000001ULL, 0},
      // a far pointer to a segment that does not exist
      {0x0000000700000002ULL},
      // a struct root with a data word whose tag says "finish", but it lies outside the segment
      {0x0001000100000000ULL},
  };
  for (size_t i = 0; i < hostile.size(); ++i) {
    kj::ArrayPtr<const capnp::word> segment(reinterpret_cast<const capnp::word*>(hostile[i].data()),
                                            hostile[i].size());
    EXPECT_FALSE(RpcMessageStream::onlyReleases(kj::arrayPtr(&segment, 1))) << "hostile case " << i;
  }
  const uint64_t none[1] = {};
  kj::ArrayPtr<const capnp::word> empty(reinterpret_cast<const capnp::word*>(none), size_t(0));
  EXPECT_FALSE(RpcMessageStream::onlyReleases(kj::arrayPtr(&empty, 1)));
  EXPECT_FALSE(RpcMessageStream::onlyReleases(nullptr));
}

TEST_F(RpcMessageStreamTest, HeldMessagesLeaveWithTheNextOneInOneWriteInOrder) {
  RpcMessageStream stream(inner, holding());
  auto f = finish(1);
  auto r = release(9);
  auto c = call(2);
  send(stream, f);
  send(stream, r);
  EXPECT_TRUE(inner.writes.empty());
  EXPECT_EQ(stream.heldMessages(), 2u);

  stream.writeMessage(nullptr, c.segments()).wait(waitScope);
  ASSERT_EQ(inner.writes.size(), 1u);
  EXPECT_EQ(inner.writes[0], concat({&f, &r, &c}));
  EXPECT_EQ(stream.heldMessages(), 0u);

  // With nothing held, a message goes out alone; the bound that was cancelled writes nothing.
  auto c2 = call(3);
  stream.writeMessage(nullptr, c2.segments()).wait(waitScope);
  advance(10 * kj::MILLISECONDS);
  ASSERT_EQ(inner.writes.size(), 2u);
  EXPECT_EQ(inner.writes[1], c2.bytes);
}

TEST_F(RpcMessageStreamTest, HeldMessagesLeaveAloneAfterTheBound) {
  RpcMessageStream stream(inner, holding(300 * kj::MICROSECONDS));
  auto f = finish(1);
  auto f2 = finish(2);
  send(stream, f);
  advance(200 * kj::MICROSECONDS);
  send(stream, f2);  // the bound counts from the first held message
  advance(99 * kj::MICROSECONDS);
  EXPECT_TRUE(inner.writes.empty());
  advance(1 * kj::MICROSECONDS);
  ASSERT_EQ(inner.writes.size(), 1u);
  EXPECT_EQ(inner.writes[0], concat({&f, &f2}));

  // Without a timer nothing is held.
  RpcMessageStream plain(inner, RpcMessageStream::Options{});
  auto f3 = finish(3);
  plain.writeMessage(nullptr, f3.segments()).wait(waitScope);
  ASSERT_EQ(inner.writes.size(), 2u);
  EXPECT_EQ(inner.writes[1], f3.bytes);
}

// Without a timer, held until the loop has nothing else to do: a call written before that takes them along;
// otherwise they leave alone once the loop ran out of work, and after a write that was under way then.
TEST_F(RpcMessageStreamTest, HeldUntilIdleMessagesLeaveWithTheNextOneOrWhenTheLoopRanOutOfWork) {
  RpcMessageStream::Options options;
  options.untilIdle = true;
  RpcMessageStream stream(inner, options);
  auto f = finish(1);
  auto c = call(2);
  send(stream, f);
  EXPECT_TRUE(inner.writes.empty());
  stream.writeMessage(nullptr, c.segments()).wait(waitScope);
  ASSERT_EQ(inner.writes.size(), 1u);
  EXPECT_EQ(inner.writes[0], concat({&f, &c}));

  auto f2 = finish(3);
  send(stream, f2);
  waitScope.poll();
  ASSERT_EQ(inner.writes.size(), 2u);
  EXPECT_EQ(inner.writes[1], f2.bytes);

  inner.writesWait = true;
  auto c2 = call(4);
  auto written = stream.writeMessage(nullptr, c2.segments());
  waitScope.poll();
  ASSERT_TRUE(inner.writePending());
  auto r = release(5);
  send(stream, r);
  waitScope.poll();
  EXPECT_EQ(inner.writes.size(), 3u);  // not beside the write under way
  inner.writesWait = false;
  inner.completeWrite();
  written.wait(waitScope);
  waitScope.poll();
  ASSERT_EQ(inner.writes.size(), 4u);
  EXPECT_EQ(inner.writes[3], r.bytes);
}

TEST_F(RpcMessageStreamTest, ManyHeldMessagesLeaveWithoutWaiting) {
  auto options = holding();
  options.mostHeldMessages = 3;
  RpcMessageStream stream(inner, options);
  std::vector<Message> released;
  for (uint32_t i = 0; i < 3; ++i) {
    released.push_back(release(i));
  }
  for (auto& r : released) {
    send(stream, r);
  }
  waitScope.poll();
  ASSERT_EQ(inner.writes.size(), 1u);
  EXPECT_EQ(inner.writes[0], concat({&released[0], &released[1], &released[2]}));
}

TEST_F(RpcMessageStreamTest, AWriteWaitsForAFlushUnderWay) {
  RpcMessageStream stream(inner, holding());
  inner.writesWait = true;
  auto f = finish(1);
  auto f2 = finish(2);
  auto c = call(3);
  send(stream, f);
  advance(1 * kj::MILLISECONDS);  // the bound starts a flush, which waits in the socket
  ASSERT_EQ(inner.writes.size(), 1u);
  ASSERT_TRUE(inner.writePending());

  send(stream, f2);
  auto written = stream.writeMessage(nullptr, c.segments());
  waitScope.poll();
  EXPECT_EQ(inner.writes.size(), 1u);  // behind the flush, not beside it
  advance(1 * kj::MILLISECONDS);       // nor does the bound start a second write
  EXPECT_EQ(inner.writes.size(), 1u);

  inner.completeWrite();
  waitScope.poll();
  ASSERT_EQ(inner.writes.size(), 2u);
  EXPECT_EQ(inner.writes[0], f.bytes);
  EXPECT_EQ(inner.writes[1], concat({&f2, &c}));
  inner.completeWrite();
  written.wait(waitScope);
}

TEST_F(RpcMessageStreamTest, EndAndDestructionWriteWhatIsHeld) {
  {
    RpcMessageStream stream(inner, holding());
    auto f = finish(1);
    send(stream, f);
    stream.end().wait(waitScope);
    EXPECT_TRUE(inner.shutDown);
    ASSERT_EQ(inner.writes.size(), 1u);
    EXPECT_EQ(inner.writes[0], f.bytes);
  }
  auto r = release(4);
  {
    RpcMessageStream stream(inner, holding());
    send(stream, r);
  }
  ASSERT_EQ(inner.writes.size(), 2u);
  EXPECT_EQ(inner.writes[1], r.bytes);
}

TEST_F(RpcMessageStreamTest, APeerThatClosedWhileAMessageWasHeldFailsTheNextWrite) {
  RpcMessageStream stream(inner, holding());
  auto f = finish(1);
  auto c = call(2);
  send(stream, f);
  inner.writeFailure = KJ_EXCEPTION(DISCONNECTED, "peer closed");
  advance(1 * kj::MILLISECONDS);
  auto written = stream.writeMessage(nullptr, c.segments());
  auto failure = kj::runCatchingExceptions([&] { written.wait(waitScope); });
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(KJ_ASSERT_NONNULL(failure).getType(), kj::Exception::Type::DISCONNECTED);

  // A held message followed at once by a failing write: the write's own failure.
  RpcMessageStream second(inner, holding());
  send(second, f);
  auto again = second.writeMessage(nullptr, c.segments());
  EXPECT_NE(kj::runCatchingExceptions([&] { again.wait(waitScope); }), nullptr);
}

// Hands out a new object with each call and counts the objects alive.
class HandingServer final : public capnp::Capability::Server {
 public:
  explicit HandingServer(int& alive) : m_alive(alive) {}
  DispatchCallResult dispatchCall(uint64_t, uint16_t,
                                  capnp::CallContext<capnp::AnyPointer, capnp::AnyPointer> context) override {
    context.getResults().setAs<capnp::Capability>(capnp::Capability::Client(kj::heap<Counted>(m_alive)));
    return {kj::READY_NOW, false};
  }

 private:
  class Counted final : public capnp::Capability::Server {
   public:
    explicit Counted(int& alive) : m_alive(alive) { ++m_alive; }
    ~Counted() { --m_alive; }
    DispatchCallResult dispatchCall(uint64_t, uint16_t, capnp::CallContext<capnp::AnyPointer, capnp::AnyPointer>) override {
      KJ_UNIMPLEMENTED("nothing to call");
    }

   private:
    int& m_alive;
  };
  int& m_alive;
};

TEST_F(RpcMessageStreamTest, ReleasesReachARealServerWithTheNextCallOrAfterTheBound) {
  auto& network = local.ioProvider().network();
  auto receiver = network.parseAddress("127.0.0.1", 0).wait(waitScope)->listen();
  int alive = 0;
  capnp::TwoPartyServer server(kj::heap<HandingServer>(alive));
  auto waitUntilNoneAlive = [&] {
    for (int wait = 0; wait < 2000 && alive != 0; ++wait) {
      local.ioProvider().timer().afterDelay(1 * kj::MILLISECONDS).wait(waitScope);
    }
    EXPECT_EQ(alive, 0);
  };
  auto takeObject = [&](capnp::Capability::Client main) {
    auto answer = main.typelessRequest(0x1234, 0, nullptr).send().wait(waitScope);
    EXPECT_EQ(alive, 1);
  };  // the answer and the object it carried are let go: an end of call and a release

  // A client on a new connection that holds releases and ends of calls for up to `bound`.
  auto holdingClient = [&](kj::Duration bound) {
    auto stream = connect(network, "127.0.0.1", receiver->getPort()).wait(waitScope).unwrap();
    server.accept(receiver->accept().wait(waitScope));
    RpcMessageStream::Options messages;
    messages.timer = &local.ioProvider().timer();
    messages.bound = bound;
    return kj::heap<RpcClient>(kj::mv(stream), capnp::ReaderOptions{}, messages);
  };

  {
    auto client = holdingClient(10 * kj::SECONDS);
    auto main = client->getMain();
    takeObject(main);
    waitScope.poll();
    EXPECT_EQ(alive, 1);  // held back: the server still keeps the object
    takeObject(main);     // its call carried the release ahead of it, so the first object went before it
    EXPECT_EQ(alive, 1);
  }
  waitUntilNoneAlive();  // the client's end closed
  {
    auto client = holdingClient(2 * kj::MILLISECONDS);
    takeObject(client->getMain());
    waitUntilNoneAlive();  // while the client stays connected: the bound sent the release
  }
}

// Messages of several sizes (one of several segments), as the peer sends them.
std::vector<Message> incoming() {
  std::vector<Message> out;
  out.emplace_back([](capnp::rpc::Message::Builder m) { m.initFinish().setQuestionId(7); });
  out.emplace_back(
      [](capnp::rpc::Message::Builder m) {
        auto r = m.initReturn();
        r.setAnswerId(8);
        r.initResults().initContent().setAs<capnp::Text>(std::string(300, 'x'));
      },
      4);  // a small first segment: the text goes to further segments
  out.emplace_back([](capnp::rpc::Message::Builder m) { m.initRelease().setId(9); });
  return out;
}

std::vector<Bytes> readAll(RpcMessageStream& stream, kj::WaitScope& waitScope) {
  std::vector<Bytes> out;
  for (;;) {
    auto message = stream.tryReadMessage(nullptr).wait(waitScope);
    KJ_IF_MAYBE(m, message) {
      capnp::MallocMessageBuilder copy;
      copy.setRoot(m->reader->getRoot<capnp::rpc::Message>());
      auto words = capnp::messageToFlatArray(copy);
      out.emplace_back(words.asBytes().begin(), words.asBytes().end());
    } else {
      return out;
    }
  }
}

// The messages re-encoded alone (segments joined), to compare what was read with what was sent.
std::vector<Bytes> canonical(std::vector<Message>& messages) {
  std::vector<Bytes> out;
  for (auto& m : messages) {
    capnp::MallocMessageBuilder copy;
    copy.setRoot(m.builder->getRoot<capnp::rpc::Message>().asReader());
    auto words = capnp::messageToFlatArray(copy);
    out.emplace_back(words.asBytes().begin(), words.asBytes().end());
  }
  return out;
}

TEST_F(RpcMessageStreamTest, ReadsMessagesSplitAnywhereAndSeveralInOneRead) {
  auto messages = incoming();
  ASSERT_GT(messages[1].builder->getSegmentsForOutput().size(), 1u);
  Bytes all;
  for (auto& m : messages) {
    all.insert(all.end(), m.bytes.begin(), m.bytes.end());
  }
  const auto expected = canonical(messages);

  // Every message in one arrival: one read takes them all, one more finds the end.
  {
    ScriptedStream source;
    source.arrivals.push_back(all);
    RpcMessageStream stream(source, RpcMessageStream::Options{});
    EXPECT_EQ(readAll(stream, waitScope), expected);
    EXPECT_EQ(source.reads, 2u);
  }
  // Two arrivals split at every byte boundary, and one byte per arrival.
  for (size_t split = 1; split < all.size(); ++split) {
    ScriptedStream source;
    source.arrivals.emplace_back(all.begin(), all.begin() + split);
    source.arrivals.emplace_back(all.begin() + split, all.end());
    RpcMessageStream stream(source, RpcMessageStream::Options{});
    ASSERT_EQ(readAll(stream, waitScope), expected) << "split at " << split;
  }
  {
    ScriptedStream source;
    for (auto b : all) {
      source.arrivals.push_back(Bytes{b});
    }
    RpcMessageStream stream(source, RpcMessageStream::Options{});
    EXPECT_EQ(readAll(stream, waitScope), expected);
  }
  // A buffer smaller than a message: the rest goes straight to the message.
  {
    ScriptedStream source;
    source.arrivals.push_back(all);
    auto options = RpcMessageStream::Options{};
    options.readBuffer = 16;
    RpcMessageStream stream(source, options);
    EXPECT_EQ(readAll(stream, waitScope), expected);
  }
}

TEST_F(RpcMessageStreamTest, HostileFramesFailWithoutCrashOrHugeAllocation) {
  auto frame = [](std::initializer_list<uint32_t> table, size_t bodyBytes) {
    Bytes out;
    for (auto v : table) {
      for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<kj::byte>(v >> (8 * i)));
      }
    }
    out.resize(out.size() + bodyBytes, 0);
    return out;
  };
  struct Case {
    const char* what;
    Bytes bytes;
    // What the failure says of a frame that no message can be; empty for a stream cut short.
    const char* unreadable;
  };
  const Case cases[] = {
      {"truncated header", Bytes{0, 0, 0}, ""},
      {"truncated body", frame({0, 4}, 16), ""},
      {"truncated segment table", frame({3, 1}, 0), ""},
      {"too many segments", frame({100000, 1}, 64), "a message announces 100001 segments, more than the 512"},
      {"the largest count of segments", frame({0xffffffffu, 1}, 64),
       "a message announces 4294967296 segments, more than the 512"},
      {"513 segments", frame({512, 1}, 64), "a message announces 513 segments, more than the 512"},
      {"a segment of 2^32-1 words", frame({0, 0xffffffffu}, 64),
       "a message announces 34359738360 bytes, more than the 2147483648 a message may hold"},
      {"a segment of 2^29-1 words", frame({0, 0x1fffffffu}, 64),
       "a message announces 4294967288 bytes, more than the 2147483648 a message may hold"},
      {"segments beyond the limit together", frame({1, 0x08000000u, 0x08000001u, 0}, 64),
       "a message announces 2147483656 bytes, more than the 2147483648 a message may hold"},
  };
  for (const auto& c : cases) {
    ScriptedStream source;
    source.arrivals.push_back(c.bytes);
    RpcMessageStream stream(source, RpcMessageStream::Options{});
    capnp::ReaderOptions options;  // the session's own: no limit of the reader on a message's size
    options.traversalLimitInWords = std::numeric_limits<uint64_t>::max();
    auto failure = kj::runCatchingExceptions([&] { stream.tryReadMessage(nullptr, options).wait(waitScope); });
    KJ_IF_MAYBE(e, failure) {
      const std::string description = e->getDescription().cStr();
      if (*c.unreadable != '\0') {
        EXPECT_EQ(description.find(std::string("The stream from the data server cannot be read: ") + c.unreadable),
                  0u)
            << c.what << ": " << description;
      } else {
        EXPECT_EQ(description.find("cannot be read"), std::string::npos) << c.what << ": " << description;
      }
    } else {
      ADD_FAILURE() << c.what << " was read";
    }
  }
  // A reader's traversal limit below the stream's own is the limit (the orchestrator's 64 MiB).
  {
    ScriptedStream source;
    source.arrivals.push_back(frame({0, 8388609}, 64));
    RpcMessageStream stream(source, RpcMessageStream::Options{});
    capnp::ReaderOptions options;
    options.traversalLimitInWords = 8388608;
    auto failure = kj::runCatchingExceptions([&] { stream.tryReadMessage(nullptr, options).wait(waitScope); });
    ASSERT_NE(failure, nullptr);
    EXPECT_NE(std::string(KJ_ASSERT_NONNULL(failure).getDescription().cStr())
                  .find("a message announces 67108872 bytes, more than the 67108864 a message may hold"),
              std::string::npos);
  }

  // Random frames with small tables, cut into random arrivals: each is read or refused, never more.
  std::mt19937 random(38);
  for (int round = 0; round < 3000; ++round) {
    const uint32_t segments = random() % 4;
    Bytes bytes = frame({segments}, 0);
    for (uint32_t i = 0; i <= segments; ++i) {
      const auto more = frame({static_cast<uint32_t>(random() % 6)}, 0);
      bytes.insert(bytes.end(), more.begin(), more.end());
    }
    bytes.resize(bytes.size() + random() % 64);
    for (size_t i = 8; i < bytes.size(); ++i) {
      if (random() % 3 == 0) {
        bytes[i] = static_cast<kj::byte>(random());
      }
    }
    ScriptedStream source;
    for (size_t at = 0; at < bytes.size();) {
      const size_t n = std::min<size_t>(bytes.size() - at, 1 + random() % 24);
      source.arrivals.emplace_back(bytes.begin() + at, bytes.begin() + at + n);
      at += n;
    }
    RpcMessageStream stream(source, RpcMessageStream::Options{});
    (void)kj::runCatchingExceptions([&] {
      for (;;) {
        auto message = stream.tryReadMessage(nullptr).wait(waitScope);
        KJ_IF_MAYBE(m, message) {
          (void)m->reader->getRoot<capnp::rpc::Message>().which();
        } else {
          break;
        }
      }
    });
  }
}

// A message that stops arriving is told as such once its bytes stopped coming for the quiet asked for, and
// abandoning it fails the read under way and every later one with the text that says the stream cannot be read.
TEST_F(RpcMessageStreamTest, AMessageThatStopsArrivingIsToldAndAbandoned) {
  auto pipe = kj::newTwoWayPipe();
  RpcMessageStream stream(*pipe.ends[0], RpcMessageStream::Options{});
  auto reading = stream.tryReadMessage(nullptr);
  EXPECT_FALSE(reading.poll(waitScope));
  EXPECT_EQ(stream.stalledMessage(std::chrono::milliseconds(0)), "") << "nothing of a message came";
  const Message whole = call(1);
  const Bytes sent(whole.bytes.begin(), whole.bytes.begin() + 4);
  pipe.ends[1]->write(sent.data(), sent.size()).wait(waitScope);
  EXPECT_FALSE(reading.poll(waitScope));
  EXPECT_EQ(stream.stalledMessage(std::chrono::milliseconds(0)),
            "inside a message's segment table after 4 of its bytes");
  const Bytes rest(whole.bytes.begin() + 4, whole.bytes.begin() + 24);
  pipe.ends[1]->write(rest.data(), rest.size()).wait(waitScope);
  EXPECT_FALSE(reading.poll(waitScope));
  EXPECT_EQ(stream.stalledMessage(std::chrono::milliseconds(0)),
            "inside a message of " + std::to_string(whole.bytes.size()) + " bytes after 24 of them");
  EXPECT_EQ(stream.stalledMessage(std::chrono::hours(1)), "") << "its bytes came just now";

  const std::string text = stream.abandon("it stopped");
  EXPECT_EQ(text, "The stream from the data server cannot be read: it stopped. The connection to it is closed.");
  auto failure = kj::runCatchingExceptions([&] { reading.wait(waitScope); });
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(std::string(KJ_ASSERT_NONNULL(failure).getDescription().cStr()), text);
  auto again = kj::runCatchingExceptions([&] { stream.tryReadMessage(nullptr).wait(waitScope); });
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(std::string(KJ_ASSERT_NONNULL(again).getDescription().cStr()), text);
}

}  // namespace
}  // namespace oxmira::kj_asio
