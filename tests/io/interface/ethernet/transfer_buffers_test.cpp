/*
 * Tests the buffers that carry asynchronous reads and writes over a connected TCP handle. A
 * transfer is started, driven by updateEvent or waitAsync on the calling thread, and its outcome
 * is reported by waitAsync. Real loopback connections let the tests control the peer: it sends
 * little, closes, never reads, or reads late. The write tests send many megabytes so that the
 * socket can't take everything at once and the write stays pending.
 */
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "errors/exception.h"
#include "io/interface/ethernet/handle_socket.h"
#include "io/interface/ethernet/transfer_buffers.h"
#include "logging/log_capture.h"

namespace oxmira::ethernet {
namespace {

using boost::asio::ip::tcp;
using namespace std::chrono_literals;

// A connected handle and the peer's end of the connection, on 127.0.0.1.
struct Connection {
  // Must stay the first member: the acceptor and the peer are built on it and have to be destroyed
  // before it.
  boost::asio::io_context context;
  tcp::acceptor acceptor{context, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)};
  std::shared_ptr<HandleTcp> handle = std::make_shared<HandleTcp>();
  tcp::socket peer{context};

  Connection() {
    handle->connect(acceptor.local_endpoint());
    acceptor.accept(peer);
  }
};

// Polls for at most 10 s, so a read that never ends fails instead of hanging. A failed ASSERT
// leaves only this helper, and the calling test goes on.
void driveUntilFinished(ReadBuffer& buffer) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!buffer.finished() && std::chrono::steady_clock::now() < until) {
    buffer.updateEvent();
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(buffer.finished());
}

TEST(ReadBuffer, FilledBytesAreReadFromTheStart) {
  ReadBuffer buffer(nullptr, 16);
  const uint8_t bytes[] = {1, 2, 3};
  buffer.fill(bytes);
  EXPECT_EQ(buffer.size(), 3u);
  buffer.consume(2);
  EXPECT_EQ(*buffer.current(), 3);
  // One byte is left after consuming 2 of 3, so asking for 5 stops at the end instead of running
  // past it.
  buffer.consume(5);
  EXPECT_EQ(buffer.remaining(), 0u);
  buffer.reset();
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_THROW(buffer.readAsync(4), VXIOException) << "no socket";
  // Here the request of 3 bytes also exceeds the capacity of 2.
  EXPECT_THROW(ReadBuffer(nullptr, 2).readAsync(3), VXIOException);
  // More bytes than the capacity are placed whole; fewer afterwards read back as themselves.
  const std::vector<uint8_t> many(40, 9);
  buffer.fill(many);
  EXPECT_EQ(std::vector<uint8_t>(buffer.data(), buffer.data() + buffer.size()), many);
  buffer.fill(bytes);
  EXPECT_EQ(std::vector<uint8_t>(buffer.data(), buffer.data() + buffer.size()), std::vector<uint8_t>({1, 2, 3}));
}

TEST(ReadBuffer, AHugeRequestAllocatesNothingAndAPendingReadKeepsItsBytes) {
  Connection connection;
  ReadBuffer buffer(connection.handle, 1024);
  // 2^40 bytes against a capacity of 1024: the size is refused before any storage is made.
  EXPECT_THROW(buffer.readAsync(size_t{1} << 40), VXIOException) << "Requested a too large data package.";
  EXPECT_EQ(buffer.data(), nullptr) << "nothing allocated for a refused request";
  // The 16 is an upper limit, not an amount to wait for: the read finishes with the 3 bytes that
  // arrive.
  buffer.readAsync(16);
  const uint8_t* storage = buffer.data();
  const uint8_t replacement[] = {7};
  EXPECT_THROW(buffer.fill(replacement), VXIOException) << "the pending read writes into these bytes";
  boost::asio::write(connection.peer, boost::asio::buffer("abc", 3));
  driveUntilFinished(buffer);
  buffer.waitAsync();
  // The same address as before shows that the refused fill neither replaced nor moved the storage
  // the read was using.
  EXPECT_EQ(buffer.data(), storage);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size()), "abc");
}

TEST(ReadBuffer, ReceivesAndReportsAClosedPeerOnEveryWait) {
  Connection connection;
  ReadBuffer buffer(connection.handle, 1024);
  buffer.readAsync(1024);
  EXPECT_THROW(buffer.readAsync(1024), VXIOException) << "Transfer is still pending!";
  boost::asio::write(connection.peer, boost::asio::buffer("hello", 5));
  driveUntilFinished(buffer);
  buffer.waitAsync();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size()), "hello");

  buffer.reset();
  buffer.readAsync(1024);
  connection.peer.close();
  driveUntilFinished(buffer);
  // The second round shows that waiting doesn't use up the error: each wait raises it again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      buffer.waitAsync();
      FAIL() << "a closed peer must raise";
    } catch (const VXIOConnectionResetException& e) {
      // rfind with position 0 matches only at the start, so this compares the prefix and leaves
      // the error number and text open.
      EXPECT_EQ(std::string(e.what()).rfind("During a Read, the data server closed the connection. Low level error: (", 0),
                0u)
          << e.what();
    }
  }
  EXPECT_EQ(buffer.size(), 0u);
}

TEST(WriteBuffer, APeerThatStopsReadingCostsTheLimitThenTheConnection) {
  logging::testing::LogCapture capture;
  Connection connection;
  // The first time is when a late write is logged, the second when it is given up: a warning after
  // 50 ms, failure after 400 ms.
  WriteBuffer writer(connection.handle, TransferTimeouts{50ms, 400ms});
  const std::vector<uint8_t> bytes(64u << 20, 7);
  writer.writeAsync({std::span<const uint8_t>(bytes)});
  const auto start = std::chrono::steady_clock::now();
  try {
    writer.waitAsync();
    FAIL() << "the peer never reads";
  } catch (const VXIOInternalException& e) {
    EXPECT_NE(std::string(e.what()).find("did not finish within 400ms"), std::string::npos) << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_NE(capture.text().find("timed out during TCP Write (last event loop advancement: "), std::string::npos)
      << capture.text();
  // The write is over (cancelled), and the failure is reported again by the next wait.
  EXPECT_TRUE(writer.finished());
  EXPECT_THROW(writer.waitAsync(), VXIOInternalException);
}

TEST(WriteBuffer, ALateWriteIsLoggedOnceAndItsRecoveryByTheNextWait) {
  logging::testing::LogCapture capture;
  Connection connection;
  // The peer starts reading after 300 ms, between the warning at 50 ms and the limit at 30 s, so
  // the write is late but succeeds.
  WriteBuffer writer(connection.handle, TransferTimeouts{50ms, 30s});
  const std::vector<uint8_t> bytes(16u << 20, 1);
  std::thread reader([&] {
    std::this_thread::sleep_for(300ms);
    // Three bytes more than the first write, so this one blocking read also takes the tail and
    // returns only after both writes have arrived.
    std::vector<uint8_t> sink(bytes.size() + 3);
    boost::asio::read(connection.peer, boost::asio::buffer(sink));
  });
  writer.writeAsync({std::span<const uint8_t>(bytes)});
  writer.waitAsync();
  const std::vector<uint8_t> tail(3, 2);
  // A second transfer is needed because the recovery is logged by the wait that follows the late
  // one.
  writer.writeAsync({std::span<const uint8_t>(tail)});
  while (!writer.finished()) {
    writer.updateEvent();
  }
  writer.waitAsync();
  reader.join();
  const std::string text = capture.text();
  EXPECT_NE(text.find("timed out during TCP Write"), std::string::npos) << text;
  EXPECT_NE(text.find("Recovered from timeout during TCP Write."), std::string::npos) << text;
}

// A write that copies its rest: what the socket does not take at once leaves from a copy, so the pieces may be
// overwritten (or freed) as soon as the call returns and the peer still receives them as they were.
TEST(WriteBuffer, AWriteThatCopiesItsRestSendsThePiecesAsTheyWereWhenItStarted) {
  Connection connection;
  WriteBuffer writer(connection.handle);
  std::vector<uint8_t> first(24u << 20);
  std::vector<uint8_t> second(1000);
  // The bytes vary with their position, for example 37 * 7 = 259 is stored as 3, so shifted or
  // lost data shows up as a difference.
  for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<uint8_t>(i * 7);
  for (size_t i = 0; i < second.size(); ++i) second[i] = static_cast<uint8_t>(i * 3);
  const std::vector<uint8_t> expected = [&] {
    std::vector<uint8_t> both(first);
    both.insert(both.end(), second.begin(), second.end());
    return both;
  }();
  // More than the socket takes at once: nobody reads yet.
  writer.writeAsyncCopyingRest({std::span<const uint8_t>(first), std::span<const uint8_t>(second)});
  // If everything had already left, no rest would have been copied and the overwriting below would
  // prove nothing.
  EXPECT_FALSE(writer.finished());
  std::fill(first.begin(), first.end(), uint8_t{0xEE});
  std::fill(second.begin(), second.end(), uint8_t{0xEE});
  std::vector<uint8_t> received(expected.size());
  // Reading starts only after the overwriting, so a rest sent from the original pieces would
  // arrive as 0xEE.
  std::thread reader([&] { boost::asio::read(connection.peer, boost::asio::buffer(received)); });
  writer.waitAsync();
  reader.join();
  EXPECT_TRUE(received == expected);
}

}  // namespace
}  // namespace oxmira::ethernet
