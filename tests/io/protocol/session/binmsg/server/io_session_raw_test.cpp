#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <memory>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "errors/exception.h"
#include "io/protocol/session/binmsg/frame_builder.h"
#include "io/protocol/session/binmsg/server/io_session_raw.h"
#include "logging/log_capture.h"

namespace oxmira {
namespace {

using boost::asio::ip::tcp;
using namespace std::chrono_literals;
using oxmira::testing::Bytes;
using oxmira::testing::frame;
using session_protocol::MessageType;

// A raw session to a listener on 127.0.0.1 and the accepted end of the connection.
struct Session {
  boost::asio::io_context context;
  tcp::acceptor acceptor{context, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)};
  std::unique_ptr<IoSessionRaw> session;
  tcp::socket peer{context};

  explicit Session(ethernet::TransferTimeouts timeouts = {}) {
    session = std::make_unique<IoSessionRaw>("127.0.0.1", acceptor.local_endpoint().port(), timeouts);
    acceptor.accept(peer);
  }

  // What the peer received, driving the session's writes while waiting for `count` bytes.
  Bytes receive(size_t count) {
    Bytes bytes;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (bytes.size() < count && std::chrono::steady_clock::now() < until) {
      session->willBlock();
      const size_t available = peer.available();
      if (available > 0) {
        const size_t at = bytes.size();
        bytes.resize(at + available);
        boost::asio::read(peer, boost::asio::buffer(bytes.data() + at, available));
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    return bytes;
  }

  // Waits (up to 10 s) until the session's end of the connection holds no unread bytes: what the peer wrote
  // has been received, so the session's next receive finds the socket empty, however late the polling
  // thread runs on a loaded machine.
  void waitUntilReceived() {
    const int fd = sessionSocket();
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (int unread = 1; unread > 0 && std::chrono::steady_clock::now() < until;) {
      if (::ioctl(fd, FIONREAD, &unread) != 0) return;
      if (unread > 0) std::this_thread::sleep_for(100us);
    }
  }

  // The session's socket: the descriptor whose local end is the peer's remote one.
  int sessionSocket() {
    const tcp::endpoint remote = peer.remote_endpoint();
    for (int fd = 0; fd < 4096; ++fd) {
      sockaddr_storage address{};
      socklen_t length = sizeof(address);
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
          address.ss_family != AF_INET) {
        continue;
      }
      const auto& in = reinterpret_cast<const sockaddr_in&>(address);
      if (ntohs(in.sin_port) == remote.port() && fd != peer.native_handle()) return fd;
    }
    ADD_FAILURE() << "the session's socket was not found";
    return -1;
  }

  // Polls until the queue holds `count` records (or a poll raises).
  void pollUntil(SessionRawSequenceQueue& queue, size_t count) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (queue.size() < count && std::chrono::steady_clock::now() < until) {
      session->poll(queue);
      std::this_thread::sleep_for(1ms);
    }
  }
};

TEST(IoSessionRaw, GathersFramesAndFlushesBeforeTheBatchOverflows) {
  Session s;
  s.session->flush();  // nothing queued: returns at once
  for (uint16_t i = 1; i <= 32; ++i) {
    s.session->sessionBuffer() = Bytes(10, static_cast<uint8_t>(i));
    s.session->write(MessageType::setDoubleRequest, i);
    EXPECT_TRUE(s.session->sessionBuffer().empty());
  }
  EXPECT_TRUE(s.session->almostFull()) << "64 pieces";
  EXPECT_EQ(s.peer.available(), 0u) << "nothing is sent before a flush";
  s.session->write(MessageType::syncRequest, 33);  // flushes the 32 frames first
  Bytes received = s.receive(32 * 22);
  ASSERT_EQ(received.size(), 32u * 22);
  for (uint16_t i = 0; i < 32; ++i) {
    Bytes expected = frame(8, static_cast<uint16_t>(i + 1), Bytes(10, static_cast<uint8_t>(i + 1)));
    EXPECT_EQ(Bytes(received.begin() + i * 22, received.begin() + (i + 1) * 22), expected) << i;
  }
  s.session->flush();
  EXPECT_EQ(s.receive(12), frame(26, 33));
}

TEST(IoSessionRaw, ReadsTheHelloLineWithinItsDeadlineAndCap) {
  {
    Session s;
    boost::asio::write(s.peer, boost::asio::buffer(std::string("vxDataServer V26.07 revision 1\r\nEXTRA")));
    EXPECT_EQ(s.session->readLineSync(), "vxDataServer V26.07 revision 1\r");
  }
  {
    Session s;
    boost::asio::write(s.peer, boost::asio::buffer(std::string("no line feed")));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(s.session->readLineSync(100ms), VXIOTimeoutException);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  {
    Session s;
    boost::asio::write(s.peer, boost::asio::buffer(std::string(3000, 'x')));
    EXPECT_THROW(s.session->readLineSync(5s, 1024), VXIOSizeException);
  }
  {
    Session s;
    s.peer.close();
    EXPECT_THROW(s.session->readLineSync(5s), boost::system::system_error);
  }
}

TEST(IoSessionRaw, PollCutsFramesDrainsTheSocketAndReturnsBuffers) {
  Session s;
  const Bytes stream = oxmira::testing::concat({frame(12, 1), frame(6, 2, Bytes{1, 0, 0, 0}), frame(14, 3)});
  boost::asio::write(s.peer, boost::asio::buffer(stream));
  SessionRawSequenceQueue queue;
  s.pollUntil(queue, 3);
  ASSERT_EQ(queue.size(), 3u);
  EXPECT_EQ(queue[1].reference, 2);
  EXPECT_EQ(queue[1].length, 4u);
  s.session->poll(queue);
  EXPECT_TRUE(s.session->pool().awaitingRead()) << "every byte received and cut";
  const uint16_t buffer = queue[0].bufferId;
  EXPECT_EQ(s.session->pool().state(buffer), detail::ScatterBufferReleasing::bufferClaimed);
  for (auto& record : queue) record.set(SessionRawSequence::released);
  s.session->poll(queue);
  EXPECT_TRUE(queue.empty());
  EXPECT_NE(s.session->pool().state(buffer), detail::ScatterBufferReleasing::bufferClaimed);
}

TEST(IoSessionRaw, BytesKeepArrivingWhileTheSessionWaitsForItsOwnWrite) {
  // The peer sends 16 MiB of frames before it reads anything, and the session sends 16 MiB at the same
  // time: once the socket buffers are full each write completes only if the other side keeps receiving
  // while it waits for its own write.
  Session s({1s, 30s});  // a session that stopped receiving gives its write up within 30 s
  constexpr size_t frames = 256;
  Bytes stream;
  for (size_t i = 0; i < frames; ++i) {
    const Bytes one = frame(14, static_cast<uint16_t>(i + 1), Bytes(65536, static_cast<uint8_t>(i)));
    stream.insert(stream.end(), one.begin(), one.end());
  }
  const Bytes outgoing(16u << 20, 7);
  std::thread peer([&] {
    try {
      boost::asio::write(s.peer, boost::asio::buffer(stream));
      Bytes sink(outgoing.size() + 12);
      boost::asio::read(s.peer, boost::asio::buffer(sink));
    } catch (const boost::system::system_error&) {
      // The session gave up and shut the connection down: its own call reports the failure.
    }
  });
  try {
    s.session->write(outgoing.data(), outgoing.size());
    s.session->flush();
    s.session->write(MessageType::syncRequest, 1);
    s.session->flush();  // waits for the 16 MiB write
  } catch (...) {
    ::shutdown(s.peer.native_handle(), SHUT_RDWR);
    peer.join();
    throw;
  }
  peer.join();
  SessionRawSequenceQueue queue;
  s.pollUntil(queue, frames);
  ASSERT_EQ(queue.size(), frames);
  for (size_t i = 0; i < frames; ++i) {
    ASSERT_EQ(queue[i].reference, i + 1);
    ASSERT_EQ(queue[i].length, 65536u);
    EXPECT_EQ(queue[i].start[65535], static_cast<uint8_t>(i));
  }
}

TEST(IoSessionRaw, FramesLargerThanAReadArriveWholeAndInOrder) {
  // Frames of 1 to 3 read buffers' size between small ones, written while the session polls: the rest of a
  // large frame is received into the frame's own storage, the frames around it still come from read buffers.
  Session s;
  const std::vector<size_t> sizes = {1300000, 10, 3u << 20, 70000, 5, 1048564, 2500000, 1};
  Bytes stream;
  for (size_t i = 0; i < sizes.size(); ++i) {
    Bytes data(sizes[i]);
    for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<uint8_t>(k * 31 + i);
    const Bytes one = frame(3, static_cast<uint16_t>(i + 1), data);
    stream.insert(stream.end(), one.begin(), one.end());
  }
  std::thread peer([&] {
    // Dribbled in uneven pieces, so frames start and end at every kind of place in a read.
    size_t at = 0;
    for (size_t piece = 1; at < stream.size(); ++piece) {
      const size_t n = std::min(stream.size() - at, (piece * 389111) % 1500000 + 1);
      boost::asio::write(s.peer, boost::asio::buffer(stream.data() + at, n));
      at += n;
    }
  });
  SessionRawSequenceQueue queue;
  s.pollUntil(queue, sizes.size());
  peer.join();
  ASSERT_EQ(queue.size(), sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(queue[i].reference, i + 1);
    ASSERT_EQ(queue[i].length, sizes[i]);
    bool same = true;
    for (size_t k = 0; k < sizes[i] && same; ++k) same = queue[i].start[k] == static_cast<uint8_t>(k * 31 + i);
    EXPECT_TRUE(same);
  }
}

// A stream of frames a little larger than a read buffer, arriving in pieces with pauses (so receives find
// the socket empty in between and at the frames' ends, as a paced stream's do): after the first frame, only
// the start of each frame lands in a read buffer and is copied; the rest is received straight into the
// frame's storage.
TEST(IoSessionRaw, AStreamOfLargeFramesIsCopiedOnlyAtEachFramesStart) {
  Session s;
  constexpr size_t kFrames = 12;
  constexpr size_t kDataBytes = (1u << 20) + 100;
  std::thread peer([&] {
    // Each frame in two writes, each received before the next: the socket runs empty inside a frame and at
    // its end.
    for (size_t i = 0; i < kFrames; ++i) {
      const Bytes one = frame(3, static_cast<uint16_t>(i + 1), Bytes(kDataBytes, static_cast<uint8_t>(i)));
      for (const auto& [at, n] : {std::pair<size_t, size_t>{0, 300000}, {300000, one.size() - 300000}}) {
        boost::asio::write(s.peer, boost::asio::buffer(one.data() + at, n));
        s.waitUntilReceived();
      }
    }
  });
  SessionRawSequenceQueue queue;
  s.pollUntil(queue, kFrames);
  peer.join();
  ASSERT_EQ(queue.size(), kFrames);
  for (size_t i = 0; i < kFrames; ++i) {
    ASSERT_EQ(queue[i].length, kDataBytes);
    EXPECT_EQ(queue[i].start[kDataBytes - 1], static_cast<uint8_t>(i));
  }
  const uint64_t copied = s.session->engine().copiedDataBytes();
  EXPECT_LE(copied, kDataBytes + (kFrames - 1) * detail::ScatterBufferReleasing::directReceiveMinimum)
      << "bytes copied out of read buffers";
  // After the first frame, only each next frame's start is taken with the end of the frame before it.
  EXPECT_LE(copied, kDataBytes + (kFrames - 1) * detail::ScatterBufferReleasing::frameStartReceive)
      << "bytes copied out of read buffers";
}

// A poll's wait pauses after its wake-up only while a fast stream runs (at least streamRunBytes received since
// the wait before), only when its limit leaves room for the pause, and not when nothing came: a reply or a
// trickle of values is never held.
TEST(IoSessionRaw, AStreamWaitPausesOnlyForAFastStreamWithinItsLimit) {
  struct Case {
    const char* name;
    size_t before;  // bytes of the frame received before the wait
    bool more;      // bytes arrive for the wait
    std::chrono::milliseconds limit;
    uint64_t pauses;
  };
  constexpr size_t kRun = IoSessionRaw::streamRunBytes;
  const Case cases[] = {
      {"a reply after a few bytes", 1000, true, 2000ms, 0},
      {"a fast stream", kRun, true, 2000ms, 1},
      {"a fast stream at its deadline", kRun, true, 0ms, 0},
      {"a fast stream that stopped", kRun, false, 5ms, 0},
  };
  for (const auto& c : cases) {
    Session s;
    SessionRawSequenceQueue queue;
    boost::asio::write(s.peer, boost::asio::buffer(frame(3, 1, Bytes(c.before, 1))));
    s.pollUntil(queue, 1);
    ASSERT_EQ(queue.size(), 1u) << c.name;
    s.session->poll(queue);
    ASSERT_TRUE(s.session->pool().awaitingRead()) << c.name << ": the socket was drained";
    if (c.more) {
      boost::asio::write(s.peer, boost::asio::buffer(frame(3, 2, Bytes(10, 2))));
    }
    s.session->waitForStream(c.limit);
    EXPECT_EQ(s.session->streamPauses(), c.pauses) << c.name;
    if (c.more) {
      s.pollUntil(queue, 2);
      ASSERT_EQ(queue.size(), 2u) << c.name << ": the bytes the wait woke for are received";
      EXPECT_EQ(queue[1].reference, 2) << c.name;
    }
  }
  // The run is counted from the previous wait: a small frame after the stream's pause is not paused for.
  Session s;
  SessionRawSequenceQueue queue;
  boost::asio::write(s.peer, boost::asio::buffer(frame(3, 1, Bytes(kRun, 1))));
  s.pollUntil(queue, 1);
  s.session->poll(queue);
  for (uint16_t reference = 2; reference <= 3; ++reference) {
    boost::asio::write(s.peer, boost::asio::buffer(frame(3, reference, Bytes(10, 2))));
    s.session->waitForStream(2000ms);
    s.pollUntil(queue, reference);
  }
  ASSERT_EQ(queue.size(), 3u);
  EXPECT_EQ(s.session->streamPauses(), 1u);
}

// A frame assembled in storage of its own is shared, so its data can be read where they lie after the frame's
// release and the session's end; a frame inside a read buffer, which is reused, is not.
TEST(IoSessionRaw, FramesInStorageOfTheirOwnAreSharedBeyondTheSession) {
  auto s = std::make_unique<Session>();
  Bytes large(3u << 20);
  for (size_t k = 0; k < large.size(); ++k) large[k] = static_cast<uint8_t>(k * 7);
  const Bytes stream = oxmira::testing::concat({frame(3, 1, large), frame(3, 2, Bytes{5, 6})});
  std::thread peer([&] { boost::asio::write(s->peer, boost::asio::buffer(stream)); });
  SessionRawSequenceQueue queue;
  s->pollUntil(queue, 2);
  peer.join();
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(s->session->shareFrameData(queue[1]), nullptr);
  std::shared_ptr<const void> shared = s->session->shareFrameData(queue[0]);
  ASSERT_NE(shared, nullptr);
  const uint8_t* data = queue[0].start;
  for (auto& record : queue) record.set(SessionRawSequence::released);
  s->session->poll(queue);
  s.reset();
  bool same = true;
  for (size_t k = 0; k < large.size() && same; ++k) same = data[k] == static_cast<uint8_t>(k * 7);
  EXPECT_TRUE(same);
}

TEST(IoSessionRaw, APeerThatClosesInsideALargeFrameIsReported) {
  Session s;
  const Bytes whole = frame(3, 1, Bytes(3u << 20, 4));
  SessionRawSequenceQueue queue;
  boost::asio::write(s.peer, boost::asio::buffer(whole.data(), 1500000));
  s.session->poll(queue);
  s.peer.close();
  const auto until = std::chrono::steady_clock::now() + 10s;
  bool reported = false;
  while (!reported && std::chrono::steady_clock::now() < until) {
    try {
      s.session->poll(queue);
      std::this_thread::sleep_for(1ms);
    } catch (const VXIOConnectionResetException&) {
      reported = true;
    }
  }
  EXPECT_TRUE(reported);
  EXPECT_TRUE(queue.empty());
  EXPECT_THROW(s.session->poll(queue), VXIOConnectionResetException);
}

TEST(IoSessionRaw, APeerThatClosesIsReportedByEveryPoll) {
  Session s;
  SessionRawSequenceQueue queue;
  s.session->poll(queue);
  s.peer.close();
  const auto until = std::chrono::steady_clock::now() + 10s;
  std::string text;
  while (text.empty() && std::chrono::steady_clock::now() < until) {
    try {
      s.session->poll(queue);
      std::this_thread::sleep_for(1ms);
    } catch (const VXIOConnectionResetException& e) {
      text = e.what();
    }
  }
  EXPECT_EQ(text.rfind("During a Read, the data server closed the connection.", 0), 0u) << text;
  EXPECT_THROW(s.session->poll(queue), VXIOConnectionResetException);
}

TEST(IoSessionRaw, AFailedConnectListsWhatToVerify) {
  logging::testing::LogCapture capture;
  uint16_t closed = 0;
  {
    boost::asio::io_context context;
    tcp::acceptor acceptor(context, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    closed = acceptor.local_endpoint().port();
  }
  EXPECT_THROW(IoSessionRaw("127.0.0.1", closed), VXSocketException);
  EXPECT_NE(capture.text().find("encountered during connection. Verify that:\n - Server is running;"),
            std::string::npos)
      << capture.text();
}

}  // namespace
}  // namespace oxmira
