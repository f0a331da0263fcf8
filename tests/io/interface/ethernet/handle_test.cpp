/*
 * Tests the bookkeeping of a single transfer and the TCP and UDP handles that own a socket and its
 * event loop. The socket tests work on loopback with ports chosen by the system, so they need no
 * outside peer. An asynchronous operation reports to an EventHandle through its completion
 * handler, and that handler runs only while the test drives the handle's loop. The connect tests
 * cover a refused port, a peer that never answers and an interrupted wait, and tell them apart by
 * exception type and text.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <optional>

#include "errors/exception.h"
#include "io/interface/ethernet/event_handle.h"
#include "io/interface/ethernet/handle_socket.h"
#include "logging/log_capture.h"
#include "support/keep_alive_options.h"
#include "support/unanswered_port.h"
#include "threading/interruption.h"

namespace oxmira::ethernet {
namespace {

using boost::asio::ip::tcp;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

TEST(EventHandle, CycleAndTimeoutWarning) {
  logging::testing::LogCapture capture;
  EventHandle handle;
  EXPECT_TRUE(handle.done());
  EXPECT_EQ(handle.bytesTransferred(), 0u);
  EXPECT_FALSE(handle.transferError());

  handle.startTransfer();
  EXPECT_FALSE(handle.done());
  handle.handleTimeout();
  handle.handleTimeout();
  EXPECT_TRUE(handle.timedOut());
  // A late completion still counts: the error and the 7 bytes are kept although the timeout came
  // first.
  handle.handleTransfer(boost::asio::error::operation_aborted, 7);
  handle.handleTimeout();  // finished: no warning
  EXPECT_TRUE(handle.done());
  EXPECT_EQ(handle.bytesTransferred(), 7u);
  EXPECT_EQ(handle.transferError(), boost::asio::error::operation_aborted);
  const auto lines = capture.lines();
  // Three handleTimeout calls but two lines, because the third came after the transfer had
  // finished.
  ASSERT_EQ(lines.size(), 2u) << capture.text();
  EXPECT_NE(lines[0].find("[warning] Timeout is over but transfer is not marked as finished!"),
            std::string::npos);

  // Starting again must clear the timeout mark and the byte count, or the next transfer would
  // begin with the last one's result.
  handle.startTransfer();
  EXPECT_FALSE(handle.timedOut());
  EXPECT_EQ(handle.bytesTransferred(), 0u);
}

TEST(HandleSocket, UnopenedHandleClosesWithBadDescriptorAndDiesQuietly) {
  logging::testing::LogCapture capture;
  {
    // The inner block makes both destructors run before the log is checked, so a message from
    // either would be caught.
    HandleTcp tcp;
    EXPECT_EQ(tcp.close(), boost::asio::error::bad_descriptor);
    HandleUdp udp;
    EXPECT_EQ(udp.close(), boost::asio::error::bad_descriptor);
  }
  EXPECT_EQ(capture.text(), "");
}

TEST(HandleTcp, ConnectToClosedPortThrowsSocketExceptionWithSystemText) {
  boost::asio::io_context context;
  tcp::endpoint closed;
  {
    // Port 0 lets the system choose a free port. The acceptor dies at the end of this block, which
    // leaves an address where nothing listens and a connect is refused at once.
    tcp::acceptor acceptor(context, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    closed = acceptor.local_endpoint();
  }
  HandleTcp handle;
  try {
    handle.connect(closed);
    FAIL();
  } catch (const VXSocketException& e) {
    EXPECT_EQ(std::string(e.what()),
              boost::system::error_code(boost::asio::error::connection_refused).message());
  }
}

// A connection whose link is cut without a FIN or an RST ends within seconds: the handle switches keep-alive on
// with the fixed bounds, or with the bounds in force when it connects.
TEST(HandleTcp, AConnectedSocketKeepsItsPeerAliveWithinSeconds) {
  boost::asio::io_context context;
  tcp::acceptor acceptor(context, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  {
    HandleTcp handle;
    handle.connect(acceptor.local_endpoint());
    EXPECT_EQ(testing::keepAliveOptionsOf(handle.socket().native_handle()), testing::defaultKeepAliveOptions());
  }
  // Declared before the handle connects, since the bounds are taken at connect time; the handle
  // above connected without them and shows the defaults.
  const testing::ScopedKeepAliveBounds shorter({std::chrono::seconds(2), std::chrono::seconds(1), 4});
  HandleTcp handle;
  handle.connect(acceptor.local_endpoint());
  // The last three values are the bounds set above: 2 s, 1 s and 4.
  EXPECT_EQ(testing::keepAliveOptionsOf(handle.socket().native_handle()), (testing::KeepAliveOptions{1, 2, 1, 4}));
}

// An interruption check that answers true from `after` on.
class InterruptAfter final : public threading::InterruptionCheck {
 public:
  // The time runs from construction, not from the first question, so build the check right before
  // the call it should interrupt.
  explicit InterruptAfter(milliseconds after) : at_(Clock::now() + after) {}
  bool interrupted() override { return Clock::now() >= at_; }

 private:
  Clock::time_point at_;
};

// Towards a host that does not answer, a connect ends at its deadline or at the thread's interruption check,
// with its socket closed, instead of at the system's own time-out minutes later.
TEST(HandleTcp, AnUnansweredConnectEndsAtItsDeadlineOrWhenInterrupted) {
  struct Case {
    const char* name;
    milliseconds timeout;
    std::optional<milliseconds> interruptAfter;
    milliseconds earliest;
  };
  // The interrupted case keeps the default timeout, so that the check at 200 ms and not a short
  // deadline ends the connect.
  const Case cases[] = {
      {"deadline", milliseconds(300), std::nullopt, milliseconds(300)},
      {"interrupted", defaultConnectTimeout, milliseconds(200), milliseconds(200)},
  };
  testing::UnansweredPort port;
  const tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), port.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandleTcp handle;
    // The check is declared before the scope that registers it, so it is destroyed after it and
    // outlives the registration.
    std::optional<InterruptAfter> check;
    std::optional<threading::ScopedInterruptionCheck> scope;
    if (c.interruptAfter) scope.emplace(check.emplace(*c.interruptAfter));
    const auto started = Clock::now();
    try {
      handle.connect(endpoint, c.timeout);
      ADD_FAILURE() << "connected";
    } catch (const VXInterruptException& e) {
      // The exception type must match the case: an interrupt only where a check was installed, a
      // socket exception only where none was.
      EXPECT_TRUE(c.interruptAfter) << e.what();
    } catch (const VXSocketException& e) {
      EXPECT_FALSE(c.interruptAfter);
      EXPECT_EQ(std::string(e.what()), "No connection to 127.0.0.1:" + std::to_string(port.port()) + " within 300ms.");
    }
    const auto took = Clock::now() - started;
    // The lower bound rules out a connect that fails at once for another reason; the upper one
    // rules out waiting for the system's own limit.
    EXPECT_GE(took, c.earliest);
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_FALSE(handle.socket().is_open());
    EXPECT_FALSE(port.connecting());
  }
}

TEST(HandleTcp, TransfersAreDrivenByTheOwningThread) {
  boost::asio::io_context context;
  tcp::acceptor acceptor(context, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  HandleTcp handle;
  // The connect returns before accept is called because the system completes the handshake for a
  // listening socket, so one thread can play both ends.
  handle.connect(acceptor.local_endpoint());
  tcp::socket peer(context);
  acceptor.accept(peer);
  EXPECT_EQ(handle.name(), std::to_string(handle.socket().native_handle()));

  EventHandle event;
  char buffer[4] = {};
  event.startTransfer();
  // async_read completes once the whole 4-byte buffer is full or an error occurs, so the handler
  // runs once for "ping".
  boost::asio::async_read(
      handle.socket(), boost::asio::buffer(buffer),
      [&](const boost::system::error_code& error, size_t bytes) { event.handleTransfer(error, bytes); });
  handle.updateEvent();  // nothing ready yet: never blocks
  EXPECT_FALSE(event.done());
  boost::asio::write(peer, boost::asio::buffer("ping", 4));
  // Taken before the loop runs, so the later comparison shows that runOne moved the time stamp
  // forward.
  const auto before = handle.lastEventLoopExecution();
  while (!event.done()) {
    handle.runOne();
  }
  EXPECT_GT(handle.lastEventLoopExecution(), before);
  EXPECT_EQ(event.bytesTransferred(), 4u);
  EXPECT_EQ(std::string(buffer, 4), "ping");
  // close returns an error code, and false means that there was no error.
  EXPECT_FALSE(handle.close());

  // A descriptor accepted elsewhere is adopted.
  tcp::socket second(context);
  HandleTcp client;
  client.connect(acceptor.local_endpoint());
  acceptor.accept(second);
  // release() makes the asio socket give up the descriptor, so the adopting handle is its only
  // owner and it isn't closed twice.
  HandleTcp adopted(kj::AutoCloseFd(second.release()));
  boost::asio::write(client.socket(), boost::asio::buffer("pong", 4));
  char reply[4] = {};
  boost::asio::read(adopted.socket(), boost::asio::buffer(reply));
  EXPECT_EQ(std::string(reply, 4), "pong");
}

}  // namespace
}  // namespace oxmira::ethernet
