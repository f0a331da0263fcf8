/*
 * Runs the stream, address, header and RPC helpers against a real event loop. The socket tests
 * share a fixture whose loop belongs to the test's own thread, so both ends of a connection make
 * progress only while the test waits on a promise. Most of them take the same path: listen on a
 * free loopback port, read that port back, connect to it and, where the far end matters, accept.
 * Expected failures of the helpers come back as error values, which a test inspects or unwraps
 * into a thrown exception.
 */
#include "utils/kj/async.h"

#include <gtest/gtest.h>
#include <kj/debug.h>

#include <capnp/any.h>
#include <capnp/capability.h>
#include <capnp/rpc-twoparty.h>
#include <future>
#include <set>
#include <thread>

#include "errors/exception.h"
#include "support/keep_alive_options.h"
#include "utils/kj/executors/thread_local_executor.h"
#include "utils/kj/http_header.h"
#include "utils/kj/rpc_client.h"

namespace oxmira::kj_asio {
namespace {

class StreamTest : public ::testing::Test {
 protected:
  // Must stay the first member: the two references below are taken from it during construction, in
  // declaration order.
  ThreadLocalExecutor<AsyncBehavior::deferred> local;
  kj::WaitScope& waitScope = local.waitScope();
  kj::Network& network = local.ioProvider().network();

  // A listener on 127.0.0.1 with an ephemeral port.
  kj::Own<kj::ConnectionReceiver> listen() {
    return network.parseAddress("127.0.0.1", 0).wait(waitScope)->listen();
  }

  // Gives the message of a failed result and an empty string for a successful one, so comparing it
  // with an expected message also fails when the call unexpectedly succeeds.
  template <class T>
  std::string errorText(ExceptionOr<T>&& result) {
    try {
      std::move(result).unwrap();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
};

TEST_F(StreamTest, ReadAndWriteTurnFailuresIntoConnectionResets) {
  // The in-memory pipe is unbuffered: a write completes when the other end reads.
  auto pipe = kj::newTwoWayPipe();
  const uint8_t bytes[] = {1, 2, 3};
  uint8_t received[3] = {};
  // Started before the write is waited for; with no reader pending, that wait would not end.
  auto reading = read(*pipe.ends[1], received);
  EXPECT_FALSE(write(*pipe.ends[0], bytes).wait(waitScope).hasException());
  EXPECT_FALSE(std::move(reading).wait(waitScope).hasException());
  EXPECT_EQ(received[2], 3);

  // Asks for three bytes but gets two and then the end of the stream, so the read must fail
  // instead of reporting a partial result.
  auto early = read(*pipe.ends[1], received);
  pipe.ends[0]->write(bytes, 2).wait(waitScope);
  pipe.ends[0]->shutdownWrite();
  auto result = std::move(early).wait(waitScope);
  ASSERT_TRUE(result.hasException());
  try {
    result.unwrap();
  } catch (const VXIOConnectionResetException& e) {
    // Searching backwards from position 0 can match only at the very start, so this checks the
    // prefix and leaves the rest of the message open.
    EXPECT_EQ(std::string(e.what()).rfind("Issues connecting to the server: ", 0), 0u);
  }
  pipe.ends[1] = nullptr;
  // The writing side is shut down and its peer is gone, and the failure must have the same type as
  // that of the short read.
  EXPECT_THROW(write(*pipe.ends[0], bytes).wait(waitScope).unwrap(), VXIOConnectionResetException);
}

TEST_F(StreamTest, ConnectReportsLookupAndConnectionFailures) {
  // A failing lookup without asking a real name server.
  const Resolver unknown = [](const std::string& host, uint16_t) {
    return ExceptionOr<boost::asio::ip::tcp::endpoint>(
        wrapException(VXIOException("Unable to resolve server address '" + host + "'")));
  };
  // The resolver's message must arrive unchanged, without the "Could not connect" prefix that a
  // refused connection gets below.
  EXPECT_EQ(errorText(connect(network, "no-such-host.invalid", 80, unknown).wait(waitScope)),
            "Unable to resolve server address 'no-such-host.invalid'");
  EXPECT_EQ(detail::resolveIpv4("127.0.0.1", 81).unwrap(),
            boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 81));

  uint16_t closedPort;
  {
    // The listener closes at the end of this block, which leaves a port number that was just valid
    // but has nobody listening on it.
    auto receiver = listen();
    closedPort = getBindEndpoint(*receiver).port();
  }
  auto refused = errorText(connect(network, "127.0.0.1", closedPort).wait(waitScope));
  EXPECT_EQ(refused.rfind("Could not connect to 127.0.0.1:" + std::to_string(closedPort) + ". Details: ", 0),
            0u)
      << refused;
}

TEST_F(StreamTest, ConnectDoesNotBlockTheLoopWhileResolving) {
  auto receiver = listen();
  const auto port = getBindEndpoint(*receiver).port();
  // A resolver that hangs until the loop has shown it still runs its timers.
  auto released = std::make_shared<std::promise<void>>();
  // A shared future can be copied along with the lambda, which a plain one could not.
  const Resolver slow = [answer = released->get_future().share()](const std::string& host, uint16_t port) {
    answer.wait();
    return detail::resolveIpv4(host, port);
  };
  auto connecting = connect(network, "localhost", port, slow);
  // Has to finish before the resolver is released: if the lookup ran on this thread, the test
  // would hang and never reach the next line.
  local.ioProvider().timer().afterDelay(20 * kj::MILLISECONDS).wait(waitScope);  // a time-out still fires
  released->set_value();
  auto stream = std::move(connecting).wait(waitScope).unwrap();
  auto accepted = receiver->accept().wait(waitScope);
  EXPECT_EQ(getPeerEndpoint(*stream), getBindEndpoint(*receiver));
  const auto peer = getPeerEndpoint(*accepted);
  EXPECT_EQ(peer.address().to_string(), "127.0.0.1");
  EXPECT_NE(peer.port(), 0);
}

TEST_F(StreamTest, DuplicateFdOnlyForDescriptorBackedStreams) {
  auto pipe = kj::newTwoWayPipe();
  kj::Own<kj::AsyncIoStream> inMemory = kj::mv(pipe.ends[0]);
  EXPECT_EQ(duplicateFdAndCloseOriginal(kj::mv(inMemory)), nullptr);
  // kj::mv is only a cast, so a stream without a descriptor must still belong to the caller after
  // the call; the TCP stream below is taken instead.
  EXPECT_NE(inMemory.get(), nullptr);

  auto receiver = listen();
  auto stream = connect(network, "127.0.0.1", getBindEndpoint(*receiver).port()).wait(waitScope).unwrap();
  auto duplicate = duplicateFdAndCloseOriginal(kj::mv(stream));
  EXPECT_EQ(stream.get(), nullptr);
  KJ_IF_MAYBE (fd, duplicate) {
    EXPECT_GE(fd->get(), 0);
  } else {
    ADD_FAILURE() << "a TCP stream has a descriptor";
  }
}

// Every connection of the event-loop clients keeps a silent peer alive within seconds, with the bounds in force.
TEST_F(StreamTest, AConnectedStreamKeepsItsPeerAliveWithinSeconds) {
  auto receiver = listen();
  const auto port = getBindEndpoint(*receiver).port();
  const auto optionsOf = [](kj::AsyncIoStream& stream) {
    KJ_IF_MAYBE (fd, stream.getFd()) {
      return testing::keepAliveOptionsOf(*fd);
    }
    return testing::KeepAliveOptions{};
  };
  auto plain = connect(network, "127.0.0.1", port).wait(waitScope).unwrap();
  EXPECT_EQ(optionsOf(*plain), testing::defaultKeepAliveOptions());
  // Applies while this object lives, so the plain connection above has to be made first to show
  // the defaults.
  const testing::ScopedKeepAliveBounds shorter({std::chrono::seconds(3), std::chrono::seconds(2), 2});
  auto shortened = connect(network, "127.0.0.1", port).wait(waitScope).unwrap();
  // The bounds of 3 s, 2 s and 2 reappear as the last three values.
  EXPECT_EQ(optionsOf(*shortened), (testing::KeepAliveOptions{1, 3, 2, 2}));
}

TEST(ConvertAddress, SocketAddressesAndFamilies) {
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(4711);
  // Setting only the last of the 16 zeroed bytes gives ::1. The port is stored in network byte
  // order, and the conversion must turn it back into 4711.
  in6.sin6_addr.s6_addr[15] = 1;
  auto endpoint = convertAddress(reinterpret_cast<const sockaddr*>(&in6));
  EXPECT_EQ(endpoint.address().to_string(), "::1");
  EXPECT_EQ(endpoint.port(), 4711);

  sockaddr unknown{};
  unknown.sa_family = AF_UNIX;
  try {
    convertAddress(&unknown);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Unsupported address family");
  }
}

TEST(HttpHeader, OneTableForAllThreads) {
  const kj::HttpHeaderTable* tables[2] = {};
  // Each thread writes its own slot and both are joined before the slots are read, so the array
  // needs no lock even though the two calls may overlap.
  std::thread a([&] { tables[0] = &HttpHeader::defaultTable(); });
  std::thread b([&] { tables[1] = &HttpHeader::defaultTable(); });
  a.join();
  b.join();
  EXPECT_EQ(tables[0], tables[1]);
  EXPECT_EQ(HttpHeader::accept().toString(), "Accept");
  EXPECT_EQ(HttpHeader::kernelUid().toString(), "Oxmira-Kernel-Uid");
  EXPECT_EQ(HttpHeader::kernelVersion().toString(), "Oxmira-Kernel-Version");
  auto headers = HttpHeader::make();
  headers.set(HttpHeader::kernelUid(), "abc");
  EXPECT_EQ(KJ_ASSERT_NONNULL(headers.get(HttpHeader::kernelUid())), "abc");
  EXPECT_EQ(&HttpHeader::defaultTable(), tables[0]);
}

// Answers every call with its method number plus the integer it was sent.
class AddingServer : public capnp::Capability::Server {
 public:
  // Parameters and results are plain text: "x" sent to method 7 gives "x+7". The interface id is
  // ignored, so a client may pass any number for it.
  DispatchCallResult dispatchCall(uint64_t, uint16_t methodId,
                                  capnp::CallContext<capnp::AnyPointer, capnp::AnyPointer> context) override {
    auto sent = context.getParams().getAs<capnp::Text>();
    context.getResults().setAs<capnp::Text>(kj::str(sent, "+", methodId));
    // The result is already set, so the call completes at once; false marks it as not streaming.
    return {kj::READY_NOW, false};
  }
};

TEST_F(StreamTest, RpcClientTalksToLocalServer) {
  auto receiver = listen();
  const auto port = getBindEndpoint(*receiver).port();
  auto server = kj::heap<capnp::TwoPartyServer>(kj::heap<AddingServer>());
  auto stream = connect(network, "127.0.0.1", port).wait(waitScope).unwrap();
  // The connection can complete before it is accepted because the system queues it on the
  // listening socket.
  server->accept(receiver->accept().wait(waitScope));

  RpcClient client(kj::mv(stream));
  auto call = client.getMain().typelessRequest(0x1234, 7, nullptr);
  call.setAs<capnp::Text>("x");
  auto answer = call.send().wait(waitScope);
  EXPECT_EQ(kj::str(answer.getAs<capnp::Text>()), "x+7");

  // The server going away ends the connection; that is not an error value.
  auto disconnected = client.onDisconnect();
  // Destroying the server drops its end of the connection, which is what settles the promise taken
  // just before.
  server = nullptr;
  EXPECT_FALSE(std::move(disconnected).wait(waitScope).hasException());
}

TEST_F(StreamTest, PreciseAfterDelayWaitsAtLeastTheDelay) {
  const auto start = std::chrono::steady_clock::now();
  preciseAfterDelay(local.ioProvider().timer(), std::chrono::milliseconds(15)).wait(waitScope);
  // Only the lower bound is checked, since a busy machine may wake the loop late.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(15));
}

}  // namespace
}  // namespace oxmira::kj_asio
