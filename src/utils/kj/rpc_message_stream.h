#pragma once
// The message stream under an RPC client: Cap'n Proto messages over a byte stream, framed as the standard
// stream serialisation frames them, with fewer system calls per round trip than writing and reading each
// message on its own.
//
// - Writes. A message that only lets go of something the peer keeps for us (the end of a call, whose answer
//   was taken, or the release of a capability) needs no prompt delivery: it is held back and leaves in the
//   same write as the next message, or on its own once it waited `bound`. Every other message is written at
//   once, behind whatever is held, so the peer sees the messages in the order they were sent. A held
//   message is copied: its sender is told at once that it was written.
// - Reads. One read takes whatever the socket holds, up to a buffer's size; the messages in it are served
//   from there. A message therefore costs one read (plus the one that finds the socket empty) instead of one
//   for its frame header and one for its body. Reads larger than the buffer go straight to their
//   destination.
//
// - Frames that no message can be. A frame whose table announces more segments than a message may have, or
//   more words than `Options::mostWords` (or the reader options' traversal limit, when lower), fails the read at
//   once, before anything of its claimed size is stored: "The stream from the data server cannot be read: ...".
//   Storage for a frame grows only with the words that arrive. A frame that stopped arriving is ended by the
//   owner (`stalledMessage`, `abandon`) when a call's time-out finds it so: its claim may have taken the
//   replies' bytes as its own, and nothing read after it could be trusted.
//
// The inner stream must outlive this one; at most one read and one write (as Cap'n Proto's two-party
// network makes them) are pending at a time. Everything runs on the loop's thread.

#include <capnp/serialize-async.h>
#include <kj/async-io.h>
#include <kj/timer.h>
#include <kj/vector.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace oxmira::kj_asio {

class RpcMessageStream final : public capnp::MessageStream {
 public:
  struct Options {
    // The timer of the stream's loop that bounds how long a message is held; none: nothing is held, unless
    // `untilIdle`.
    kj::Timer* timer = nullptr;
    // How long a held message waits for company at most (the loop's timers wake at millisecond steps).
    kj::Duration bound = 200 * kj::MICROSECONDS;
    // Without a timer: a held message waits for company only until its loop has nothing else to do (it
    // leaves in the work the loop runs last). A loop lent to blocked callers runs that work when the next
    // caller waits for its reply, after its request took the held message along, or when the loop's thread
    // takes the loop back.
    bool untilIdle = false;
    // The read buffer's size in bytes.
    size_t readBuffer = 64 * 1024;
    // Held messages beyond these are sent without waiting.
    size_t mostHeldBytes = 16 * 1024;
    size_t mostHeldMessages = 64;
    // The largest message read, in words: 2 GiB, beyond any answer a client keeps whole in memory (a vector of
    // 2^25 doubles is a quarter of it); a frame that claims more is no answer.
    uint64_t mostWords = uint64_t(1) << 28;
  };

  RpcMessageStream(kj::AsyncIoStream& inner, Options options);
  // Messages still held are written if no write is pending (a socket takes a few bytes at once); what the
  // socket does not take at once is dropped with the stream.
  ~RpcMessageStream() noexcept(false);
  KJ_DISALLOW_COPY(RpcMessageStream);

  kj::Promise<kj::Maybe<capnp::MessageReaderAndFds>> tryReadMessage(
      kj::ArrayPtr<kj::AutoCloseFd> fdSpace, capnp::ReaderOptions options = capnp::ReaderOptions(),
      kj::ArrayPtr<capnp::word> scratchSpace = nullptr) override;
  kj::Promise<void> writeMessage(kj::ArrayPtr<const int> fds,
                                 kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>> segments) override;
  kj::Promise<void> writeMessages(
      kj::ArrayPtr<kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>>> messages) override;
  kj::Maybe<int> getSendBufferSize() override;
  // Writes what is held, then shuts down the write direction.
  kj::Promise<void> end() override;

  // Messages held back now.
  size_t heldMessages() const { return m_held.size(); }

  // Where the stream is inside a message of which some bytes came and no byte more within the last `quiet`, as
  // a text ("inside a message of 2056 bytes after 160 of them"); empty when no message is under way or its
  // bytes still come.
  std::string stalledMessage(std::chrono::milliseconds quiet) const;
  // Fails the read under way, and every later one, with a FAILED exception "The stream from the data server
  // cannot be read: <reason>. ..." and returns that text: the RPC connection over the stream ends with it, and
  // every call still waiting on it fails so.
  std::string abandon(const std::string& reason);
  // The text of the failure that ended the reads because the stream cannot be read (a frame no message can be, or
  // the stream abandoned); empty while it can be read.
  std::string unreadableText() const;

  // True for a message whose root is an RPC message that only releases something (`Finish`, `Release`);
  // anything that is not a well-formed RPC message is not.
  static bool onlyReleases(kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>> segments);

 private:
  // A held message's copy: its words in one block and its segments as views into them.
  struct HeldMessage {
    kj::Array<capnp::word> words;
    kj::Array<kj::ArrayPtr<const capnp::word>> segments;
  };

  // The socket's bytes, served to the frame reader; notes when each arrived.
  class BufferedInput final : public kj::AsyncInputStream {
   public:
    BufferedInput(kj::AsyncIoStream& inner, size_t capacity);
    kj::Promise<size_t> tryRead(void* buffer, size_t minBytes, size_t maxBytes) override;
    // Bytes received from the inner stream, and those handed to readers, so far.
    uint64_t arrived() const { return m_arrived; }
    uint64_t taken() const { return m_taken; }
    std::chrono::steady_clock::time_point lastArrival() const { return m_lastArrival; }
    // Fails the inner read under way with `exception`.
    void cancel(const kj::Exception& exception) { m_reads.cancel(exception); }

   private:
    size_t take(kj::byte* to, size_t maxBytes);
    // Reads from the inner stream, at least `minBytes` unless it ends first; the buffer is empty.
    kj::Promise<size_t> readMore(kj::byte* to, size_t minBytes, size_t maxBytes);
    void noteArrival(size_t bytes);
    kj::AsyncIoStream& m_inner;
    kj::Array<kj::byte> m_buffer;
    size_t m_begin = 0;
    size_t m_end = 0;
    uint64_t m_arrived = 0;
    uint64_t m_taken = 0;
    std::chrono::steady_clock::time_point m_lastArrival = std::chrono::steady_clock::now();
    kj::Canceler m_reads;
  };

  // A frame being read: its first word, its table of segment sizes, and its words as they arrive.
  struct IncomingFrame {
    uint32_t header[2] = {};
    kj::Array<uint32_t> sizes;
    uint64_t total = 0;
    uint64_t received = 0;
    kj::Array<capnp::word> words;
  };
  // Fails the read, and every later one, with "The stream from the data server cannot be read: <reason>. ...".
  [[noreturn]] void cannotBeRead(const std::string& reason);
  kj::Promise<kj::Maybe<capnp::MessageReaderAndFds>> readFrameBody(IncomingFrame& f, capnp::ReaderOptions options);
  kj::Promise<kj::Maybe<capnp::MessageReaderAndFds>> readFrame(IncomingFrame& f, capnp::ReaderOptions options);
  kj::Promise<void> readFrameWords(IncomingFrame& f);

  void hold(kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>> segments);
  void armBound();
  kj::Promise<void> boundLapse();
  // Writes what is held followed by `messages` (possibly none) in one write, after a flush in progress.
  kj::Promise<void> writeBehindHeld(kj::ArrayPtr<kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>>> messages);
  kj::Promise<void> writeNow(kj::ArrayPtr<kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>>> messages);
  // Starts writing what is held on its own.
  void startFlush();
  bool flushing() const { return m_flushPending; }

  kj::AsyncIoStream& m_inner;
  const Options m_options;
  BufferedInput m_input;
  // The message being read: whether one is, where its bytes began on the stream, and its length in bytes once
  // its segment table told it (0 before).
  bool m_reading = false;
  uint64_t m_messageStart = 0;
  uint64_t m_messageBytes = 0;
  kj::Maybe<kj::Exception> m_abandoned;

  kj::Vector<HeldMessage> m_held;
  size_t m_heldBytes = 0;
  bool m_boundArmed = false;
  kj::Promise<void> m_bound = nullptr;
  // A flush of held messages that the bound started; later writes go behind it.
  bool m_flushPending = false;
  kj::Maybe<kj::ForkedPromise<void>> m_flush;
  size_t m_writesPending = 0;
  bool m_ended = false;
  kj::Maybe<kj::Exception> m_writeFailure;
};

}  // namespace oxmira::kj_asio
