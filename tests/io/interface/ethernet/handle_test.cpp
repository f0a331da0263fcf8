#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "errors/exception.h"
#include "io/interface/ethernet/event_handle.h"
#include "io/interface/ethernet/handle_socket.h"
#include "logging/log_capture.h"

namespace oxmira::ethernet {
namespace {

using boost::asio::ip::tcp;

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
  handle.handleTransfer(boost::asio::error::operation_aborted, 7);
  handle.handleTimeout();  // finished: no warning
  EXPECT_TRUE(handle.done());
  EXPECT_EQ(handle.bytesTransferred(), 7u);
  EXPECT_EQ(handle.transferError(), boost::asio::error::operation_aborted);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u) << capture.text();
  EXPECT_NE(lines[0].find("[warning] Timeout is over but transfer is not marked as finished!"),
            std::string::npos);

  handle.startTransfer();
  EXPECT_FALSE(handle.timedOut());
  EXPECT_EQ(handle.bytesTransferred(), 0u);
}

TEST(HandleSocket, UnopenedHandleClosesWithBadDescriptorAndDiesQuietly) {
  logging::testing::LogCapture capture;
  {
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

TEST(HandleTcp, TransfersAreDrivenByTheOwningThread) {
  boost::asio::io_context context;
  tcp::acceptor acceptor(context, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  HandleTcp handle;
  handle.connect(acceptor.local_endpoint());
  tcp::socket peer(context);
  acceptor.accept(peer);
  EXPECT_EQ(handle.name(), std::to_string(handle.socket().native_handle()));

  EventHandle event;
  char buffer[4] = {};
  event.startTransfer();
  boost::asio::async_read(
      handle.socket(), boost::asio::buffer(buffer),
      [&](const boost::system::error_code& error, size_t bytes) { event.handleTransfer(error, bytes); });
  handle.updateEvent();  // nothing ready yet: never blocks
  EXPECT_FALSE(event.done());
  boost::asio::write(peer, boost::asio::buffer("ping", 4));
  const auto before = handle.lastEventLoopExecution();
  while (!event.done()) {
    handle.runOne();
  }
  EXPECT_GT(handle.lastEventLoopExecution(), before);
  EXPECT_EQ(event.bytesTransferred(), 4u);
  EXPECT_EQ(std::string(buffer, 4), "ping");
  EXPECT_FALSE(handle.close());

  // A descriptor accepted elsewhere is adopted.
  tcp::socket second(context);
  HandleTcp client;
  client.connect(acceptor.local_endpoint());
  acceptor.accept(second);
  HandleTcp adopted(kj::AutoCloseFd(second.release()));
  boost::asio::write(client.socket(), boost::asio::buffer("pong", 4));
  char reply[4] = {};
  boost::asio::read(adopted.socket(), boost::asio::buffer(reply));
  EXPECT_EQ(std::string(reply, 4), "pong");
}

}  // namespace
}  // namespace oxmira::ethernet
