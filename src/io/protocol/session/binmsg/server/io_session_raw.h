#pragma once
// The raw session: the TCP transport of the binary-message connection.
//
// Writes are gathered and sent by asynchronous socket writes: frames are queued into the current batch
// (the payload's storage is swapped in, never copied) and a flush starts its write while the previous batch's
// write is waited for, so one batch fills while the other is in flight. Reads are driven by a wait for
// readable data that stays armed on the socket's loop: whenever it fires the socket is read into a pool of
// read buffers, and the frame reader cuts the received bytes into frames in place. Nothing runs on a thread
// of its own: the socket handle's event loop is advanced from the calling thread whenever it writes, flushes
// or polls. One thread at a time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "io/interface/ethernet/transfer_buffers.h"
#include "io/protocol/session/binmsg/server/client_socket.h"
#include "io/protocol/session/binmsg/server/state_engine.h"

namespace oxmira {

namespace detail {

// One batch of frames for one gathered write.
class GatherBufferSessionRaw {
 public:
  static constexpr size_t maxPieces = 64;
  static constexpr size_t threshold = 131072;

  GatherBufferSessionRaw(std::shared_ptr<ethernet::HandleTcp> handle, ethernet::TransferTimeouts timeouts);

  // Adds the header and (when not empty) the payload as pieces; `payload` receives the storage of the piece
  // it took. Throws VXIOException "Transfer buffer is full. Check capacity before transferring data." when
  // no room is left.
  void transfer(session_protocol::MessageType type, session_protocol::MessageReference reference,
                std::vector<uint8_t>& payload);
  void transfer(const uint8_t* bytes, size_t length);
  // 63 or more pieces, or 131072 or more bytes.
  bool almostFull() const noexcept { return count_ >= maxPieces - 1 || bytes_ >= threshold; }
  bool empty() const noexcept { return count_ == 0; }
  void writeAsync();
  // Waits for the started write (operation "Write").
  void wait() { writer_.waitAsync(); }
  // Count and bytes 0, not busy; the pieces stay allocated for reuse.
  void reset();
  bool busy() const noexcept { return busy_; }
  ethernet::WriteBuffer& writer() noexcept { return writer_; }
  const ethernet::WriteBuffer& writer() const noexcept { return writer_; }
  size_t pieceCount() const noexcept { return count_; }
  size_t gatheredBytes() const noexcept { return bytes_; }

 private:
  std::vector<uint8_t>& nextPiece();

  bool busy_ = false;
  size_t count_ = 0;
  ethernet::WriteBuffer writer_;
  std::vector<std::vector<uint8_t>> pieces_;
  std::vector<std::span<const uint8_t>> buffers_;
  size_t bytes_ = 0;
};

// The pool of read buffers. The socket is read directly into free buffers (at most 13 receives of up to
// 1 MiB each per turn, until one comes back short; the rest of a frame larger than what a read brought goes
// straight into the frame reader's storage for it), so a reply costs one receive: no read is left waiting in
// the loop to be tried, and found empty, after the reply. Whenever the loop runs for something else (a
// write, a poll) a wait for readable data is armed on it first, and its handler receives what arrives, so
// bytes keep leaving the kernel while the caller waits for a write. The frame reader cuts the received
// bytes into frames in place.
class ScatterBufferReleasing {
 public:
  enum BufferState : uint8_t {
    bufferNew = 1,
    bufferIdle = 2,
    bufferReceived = 32,
    bufferClaimed = 64,
  };
  static constexpr size_t receivesPerWake = 13;
  static constexpr size_t keptBuffers = 14;
  // Harvests in a row that must find the last of more than 14 buffers free before it is dropped: a pool
  // that shrank at once would fault in fresh megabytes at every swing of a stream.
  static constexpr size_t shrinkDelay = 1000;
  static constexpr size_t defaultCapacity = 1048576;
  // Missing bytes of a frame from which they are received into the frame's own storage: less is taken
  // with the bytes that follow it by a read buffer's receive.
  static constexpr size_t directReceiveMinimum = 65536;
  // What the receive after such a frame takes beyond that frame's rest: the next frame's header and the start
  // of its data, so that a next frame as large is copied only this far before its rest goes straight into
  // its storage (a smaller next frame costs one more receive at most).
  static constexpr size_t frameStartReceive = 4096;

  ScatterBufferReleasing(std::shared_ptr<ethernet::HandleTcp> handle, ethernet::TransferTimeouts timeouts,
                         size_t capacity = defaultCapacity);
  ScatterBufferReleasing(const ScatterBufferReleasing&) = delete;
  ScatterBufferReleasing& operator=(const ScatterBufferReleasing&) = delete;
  ~ScatterBufferReleasing();

  // Arms the wait for readable data, unless it is armed already or the socket may still hold bytes.
  void readAsync();
  // Before the loop runs for something else: reads what the socket may still hold and arms the wait, so
  // bytes that arrive meanwhile are received by the wait's handler (which re-arms it).
  void keepReading();
  // The socket was found readable by a wait outside the loop.
  void markReadable() noexcept { readable_ = true; }
  // Reads what the socket may hold, then lets the frame reader cut every received buffer into frames, in
  // the order received; drops the last buffer (keeping it as the spare) when more than 14 exist and it has
  // stayed free. With nothing received yet, the loop runs only when the wait is armed or `loopBusy` (a
  // write in flight); otherwise one receive looks at the socket. A read that failed raises its error here,
  // now and at every later harvest.
  void process(session_protocol::StateEngine& engine, SessionRawSequenceQueue& queue, bool loopBusy = false);
  // Resets a read buffer whose records are all released and makes it free.
  void release(uint16_t index);
  // A receive met the end of the stream or a failure: nothing more will come.
  bool failed() const noexcept { return failed_; }
  // Raises the failure of that receive again (as its harvest does) without cutting what came before it; does
  // nothing while no receive failed.
  void raiseFailure();
  // Nothing has been received and the socket is not known to hold bytes: only the armed wait can bring more.
  bool awaitingRead() const noexcept { return received_.empty() && !readable_; }
  bool owns(uint16_t id) const noexcept { return id < buffers_.size(); }
  // Bytes received from the socket so far, into read buffers and into frames' own storage.
  uint64_t receivedBytes() const noexcept { return receivedBytes_; }
  // When the last bytes were received (the pool's creation before any).
  std::chrono::steady_clock::time_point lastArrival() const noexcept { return lastArrival_; }

  size_t bufferCount() const noexcept { return buffers_.size(); }
  // The wait for readable data is armed on the socket's loop.
  bool waiting() const noexcept { return armed_; }
  BufferState state(size_t index) const { return states_.at(index); }

 private:
  struct WaitLink;

  static bool isFree(BufferState state) noexcept { return (state & 0x0F) != 0; }
  void onReadable(bool aborted);
  // Receives into free buffers while the socket has bytes (see the class comment).
  void receive();
  // One receive into a free buffer, queued for cutting; clears `readable_` when it came back short or empty.
  // False when nothing was received. `tail`: the bytes still missing from the frame under way, when known.
  bool receiveOnce(size_t tail = 0);
  // Lets the frame reader cut every received buffer, in the order received.
  void cutReceived(session_protocol::StateEngine& engine, SessionRawSequenceQueue& queue);
  // Receives while the socket has bytes (at most 13 receives), cutting each at once.
  void harvest(session_protocol::StateEngine& engine, SessionRawSequenceQueue& queue);
  // Receives the missing bytes of the frame being assembled straight into its storage; false when the
  // receive met the end of the stream or a failure, which a read buffer's receive then reports.
  bool receiveFrameRest(session_protocol::StateEngine& engine, SessionRawSequenceQueue& queue);
  size_t freeBuffer();
  size_t grow();

  std::vector<std::shared_ptr<ethernet::ReadBuffer>> buffers_;
  // The buffer dropped last, kept for the next growth: a pool that swings between 14 and 15 buffers would
  // otherwise allocate and fault in 1 MiB each time.
  std::shared_ptr<ethernet::ReadBuffer> spare_;
  std::vector<BufferState> states_;
  size_t idleHarvests_ = 0;
  std::deque<size_t> received_;
  std::shared_ptr<ethernet::HandleTcp> handle_;
  size_t capacity_;
  ethernet::TransferTimeouts timeouts_;
  // The socket may hold bytes: true at first (whatever came before the first wait) and after a wake-up or
  // a run of full receives, false once a receive came back short or found nothing.
  bool readable_ = true;
  // A receive went straight into a frame's storage and completed it, or left less of it than such a receive
  // takes, and no bytes of the next frame came since: the next receive takes only that frame's start.
  bool frameJustReceived_ = false;
  // Receives made so far.
  uint64_t receives_ = 0;
  uint64_t receivedBytes_ = 0;
  std::chrono::steady_clock::time_point lastArrival_ = std::chrono::steady_clock::now();
  // Where the wait's handler cuts what it receives while a poll runs the loop; none otherwise.
  struct Cutter {
    session_protocol::StateEngine* engine = nullptr;
    SessionRawSequenceQueue* queue = nullptr;
  };
  Cutter cutter_;
  bool armed_ = false;
  bool failed_ = false;
  // Lets a wait handler that runs after the pool is gone (the loop belongs to the handle) find no pool.
  std::shared_ptr<WaitLink> link_;
};

// The socket with its two batches and its read pool. Destruction shuts the socket down and completes every
// transfer before the buffers go.
class InterfaceSessionRaw {
 public:
  InterfaceSessionRaw(std::shared_ptr<ethernet::HandleTcp> handle, ethernet::TransferTimeouts timeouts);
  InterfaceSessionRaw(const InterfaceSessionRaw&) = delete;
  InterfaceSessionRaw& operator=(const InterfaceSessionRaw&) = delete;
  ~InterfaceSessionRaw();

  std::unique_ptr<GatherBufferSessionRaw> current;
  std::unique_ptr<GatherBufferSessionRaw> inFlight;
  ScatterBufferReleasing pool;
  std::shared_ptr<ethernet::HandleTcp> handle;
};

}  // namespace detail

class IoSessionRaw final : public ClientSocket {
 public:
  // First id of the temporary buffers of the frame reader; read buffers have the ids below it.
  static constexpr uint16_t firstTemporaryId = 32768;
  static constexpr int socketBufferSize = 1048576;

  // Opens the session to `address` (numeric IPv4 or IPv6 text) and `port`: connects with TCP_NODELAY and
  // SO_REUSEADDR within `connectTimeout` and asks for 1 MiB send and receive buffers. Failures raise
  // VXSocketException with the system's text after an error record that lists what to verify; the thread's
  // interruption check ends the connect with its VXInterruptException, an interrupt of the handle with
  // ApiConnectionException (see HandleTcp::connect).
  IoSessionRaw(const std::string& address, uint16_t port, ethernet::TransferTimeouts timeouts = {},
               std::chrono::milliseconds connectTimeout = ethernet::defaultConnectTimeout);
  // The same on a fresh handle of the caller's, so that another thread may interrupt its connect.
  IoSessionRaw(std::shared_ptr<ethernet::HandleTcp> handle, const std::string& address, uint16_t port,
               ethernet::TransferTimeouts timeouts, std::chrono::milliseconds connectTimeout);
  // Adopts a connected handle; an expired one raises VXSocketException.
  IoSessionRaw(const std::weak_ptr<ethernet::HandleTcp>& handle, size_t maxSendSize,
               ethernet::TransferTimeouts timeouts = {});
  ~IoSessionRaw() override;

  // Advances the in-flight batch's loop by one handler; then true exactly when the current batch is almost
  // full and the write of the in-flight batch has not finished.
  bool willBlock();
  bool almostFull() const noexcept { return interface_.current->almostFull(); }
  // Advances the in-flight batch's loop by one handler; then true when the write of the in-flight batch has
  // not finished.
  bool writing();
  // Waits for the write of the in-flight batch (operation "Write", within the transfer bounds).
  void awaitWrite();
  // Sends frames that lie in pieces the caller keeps (a vector's elements between the frames' first bytes)
  // without copying what the socket takes at once; what it does not take is copied before this returns, so
  // the pieces may go as soon as it has. Frames queued before go first, and the write waits for the batch in
  // flight like a flush. At most IOV_MAX pieces are sent without a copy.
  void writeReferencing(const std::vector<std::span<const uint8_t>>& pieces);
  // Waits until a transfer of the socket completes, at most `limit`: a caller that found nothing new waits
  // here instead of sleeping, so data that arrives meanwhile ends the wait at once.
  void waitForActivity(std::chrono::milliseconds limit);
  // Waits until bytes have been received (or the socket may hold some), at most `limit`; returns at once
  // when they have. Completions of other transfers (a write) do not end the wait, so a caller that just sent
  // a request sleeps in one system call until its reply arrives.
  void waitForData(std::chrono::milliseconds limit);
  // The wait of a poll for streamed values: waitForData, and when the bytes received since the previous
  // such wait reach streamRunBytes (a fast stream is under way), a pause of streamGather after the wake-up
  // whenever `limit` leaves room for it. A fast stream's bytes arrive in runs while its source writes:
  // harvested at once, the wake-up's first bytes would be taken alone and the next piece waited for again,
  // a wake-up and a few short receives for every piece. After the pause the harvest takes the run in a few
  // large receives. Values wait at most that pause longer and never past `limit`; a reply, a trickle of
  // values or a source faster than the pause allows (see streamGatherBytes) is never held.
  void waitForStream(std::chrono::milliseconds limit);
  static constexpr uint64_t streamRunBytes = 262144;
  static constexpr std::chrono::milliseconds streamGather{1};
  // The most a stream may bring within streamGather at the rate of its run for the pause to be made: half
  // the socket buffer asked for, so that the pause never fills it.
  static constexpr uint64_t streamGatherBytes = socketBufferSize / 2;
  // Pauses waitForStream made so far.
  uint64_t streamPauses() const noexcept { return streamPauses_; }

  // A frame of which some bytes came and no byte more within the last `quiet`, as a text; empty when no frame
  // is under way or its bytes still come. A reply wait that times out with such a frame under way can never
  // be answered: the stream stopped inside a frame, or a frame header that only looked like one took the
  // replies' bytes as its own.
  std::string stalledFrame(std::chrono::milliseconds quiet) const;
  // Ends the connection and raises why: its socket is shut down, and this call and every later poll and write
  // raise ApiConnectionException "The stream from the data server cannot be read: <reason>. ...". The frame
  // reader's own refusal of a header ends it so too, at the poll that met it.
  [[noreturn]] void declareUnreadable(std::string reason);
  // Raises the failure of an unreadable stream (see declareUnreadable); nothing while the stream is readable.
  void raiseWhenUnreadable();

  const session_protocol::StateEngine& engine() const noexcept { return engine_; }
  const detail::ScatterBufferReleasing& pool() const noexcept { return interface_.pool; }
  const std::shared_ptr<ethernet::HandleTcp>& handle() const noexcept { return interface_.handle; }

 protected:
  void doPoll(SessionRawSequenceQueue& queue) override;
  std::string doReadLineSync(std::chrono::milliseconds timeout, size_t maxLength,
                             const LineStart& mayBegin) override;
  void doWrite(session_protocol::MessageType type, session_protocol::MessageReference reference) override;
  void doWrite(const uint8_t* bytes, size_t length) override;
  void doFlush() override;
  size_t doMaxSendSize() const override { return maxSendSize_; }
  std::vector<uint8_t>& doSessionBuffer() override { return sessionBuffer_; }
  // Frames assembled from several reads have storage of their own, which is shared; a read buffer is not.
  std::shared_ptr<const void> doShareFrameData(const SessionRawSequence& record) override;

 private:
  void releaseBuffer(uint16_t id);
  // A server known to be gone (a receive met the end of the stream or a failure, or a write failed) is sent
  // nothing more: the failure that showed it is raised again instead, and the frame being composed is dropped.
  void refuseWhenLost();
  // A write of the in-flight batch is still running on the loop.
  bool writeOnLoop() const;

  detail::InterfaceSessionRaw interface_;
  session_protocol::StateEngine engine_{firstTemporaryId, session_protocol::StateEngine::Source::dataServer};
  // The socket was shut down because the stream cannot be read.
  bool closedUnreadable_ = false;
  size_t maxSendSize_ = 0;
  std::vector<uint8_t> sessionBuffer_;
  // The pool's received bytes when waitForStream last waited.
  uint64_t receivedAtStreamWait_ = 0;
  std::chrono::steady_clock::time_point streamWaitTime_{};
  uint64_t streamPauses_ = 0;
};

}  // namespace oxmira
