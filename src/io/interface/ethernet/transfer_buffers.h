#pragma once
// The read and write buffers of a TCP handle and the wait for their transfers.
//
// A blocking client keeps reads and writes running asynchronously on the handle's own I/O context and drives
// that context from its thread (handle_socket.h). A `ReadBuffer` holds one receive of up to its capacity and
// the bytes it brought: its storage is allocated once, at its first read, and never cleared, so an idle buffer
// costs nothing and a used one only the pages its receives wrote. A `WriteBuffer` sends one gathered batch of
// byte pieces. `waitAsync` completes a transfer: it returns at once for a finished one, otherwise advances the
// loop until the transfer finishes. A transfer that takes longer than the warning time is logged once; one
// that takes longer than the limit is given up: the socket is shut down, the transfer cancelled and
// VXIOInternalException raised, so a peer that stops reading never hangs the caller. A failed transfer raises
// its error on every later wait: a lost connection (reset, closed, a write into a closed connection, a network
// that went away) VXIOConnectionResetException, anything else VXIOInternalException, and any failure of a
// handle that another thread interrupted (HandleTcp::interrupt) ApiConnectionException with its reason.
//
// The bytes and the completion record of a transfer live in shared state that the running operation keeps
// alive, so dropping a buffer with a transfer in flight never lets the operation write to freed memory. The
// Asio types stay in the .cpp file.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "io/interface/ethernet/event_handle.h"

namespace oxmira::ethernet {

class HandleTcp;

// The longest a TCP connect waits unless its caller says otherwise: the connect time-out of a session.
inline constexpr std::chrono::milliseconds defaultConnectTimeout{20000};

// Bounds of the wait for one transfer.
struct TransferTimeouts {
  // After this long the wait logs that the transfer timed out and goes on waiting.
  std::chrono::milliseconds warning{10000};
  // After this long the wait gives up.
  std::chrono::milliseconds limit{60000};
};

namespace detail {
struct ReadState;
struct WriteState;
}  // namespace detail

class ReadBuffer {
 public:
  // A buffer that receives from `handle` (may be null for a buffer that is only filled by `fill`).
  ReadBuffer(std::shared_ptr<HandleTcp> handle, size_t capacity, TransferTimeouts timeouts = {});
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  // Waits (bounded) for a read still pending; failures are logged at debug ("ReadBuffer dtor").
  ~ReadBuffer();

  // Starts one receive of at most `n` bytes, which completes as soon as any bytes arrived. Throws
  // VXIOException "Transfer is still pending!" while a read is pending and "Requested a too large data
  // package." when `n` exceeds the capacity.
  void readAsync(size_t n);
  // Receives what the socket holds now, at most `n` bytes, without waiting and without the loop: the read
  // is complete at once (`waitAsync` returns its bytes, or raises its failure; the peer's close counts as a
  // failure). Returns false, starting nothing, when the socket has nothing to read. Throws like `readAsync`.
  bool receiveNow(size_t n);
  // Runs at most one ready handler of the handle's loop.
  void updateEvent();
  // The last read has completed (true when none was started).
  bool finished() const;
  // Completes the read started last (see the header comment): afterwards its bytes are readable from the
  // start. Returns at once when no read is pending.
  void waitAsync();

  // Places `bytes` as if one read had received them: read position at the start. The storage grows past the
  // capacity when it must. Throws VXIOException "Transfer is still pending!" while a read is pending.
  void fill(std::span<const uint8_t> bytes);
  // Size 0 and read position at the start.
  void reset();

  const uint8_t* data() const;
  // Bytes received by the completed read.
  size_t size() const noexcept { return size_; }
  size_t position() const noexcept { return position_; }
  size_t remaining() const noexcept { return size_ - position_; }
  const uint8_t* current() const { return data() + position_; }
  // Moves the read position on by `n` bytes (at most to the end of the received bytes).
  void consume(size_t n) noexcept { position_ += n < remaining() ? n : remaining(); }
  size_t capacity() const noexcept { return capacity_; }
  bool pending() const noexcept { return pending_; }
  const EventHandle& event() const;

 private:
  // The checks of a new read; sizes the storage for `n` bytes.
  void prepareRead(size_t n);

  std::shared_ptr<HandleTcp> handle_;
  std::shared_ptr<detail::ReadState> state_;
  size_t capacity_;
  size_t position_ = 0;
  size_t size_ = 0;
  bool pending_ = false;
  bool timedOutLogged_ = false;
  TransferTimeouts timeouts_;
};

class WriteBuffer {
 public:
  explicit WriteBuffer(std::shared_ptr<HandleTcp> handle, TransferTimeouts timeouts = {});
  WriteBuffer(const WriteBuffer&) = delete;
  WriteBuffer& operator=(const WriteBuffer&) = delete;
  ~WriteBuffer();

  // Starts one write of all pieces in order; it completes when every byte is sent or an error occurs. The
  // pieces must stay untouched until the write has been waited for. Throws VXIOException "Transfer is still
  // pending!" when the previous write was never waited for.
  void writeAsync(const std::vector<std::span<const uint8_t>>& pieces);
  // As writeAsync, but what the socket does not take at once is copied first: nothing refers to the pieces
  // when this returns, so their memory may go at once while the write goes on.
  void writeAsyncCopyingRest(const std::vector<std::span<const uint8_t>>& pieces);
  void updateEvent();
  bool finished() const;
  // The write started last has completed with an error, which waitAsync raises.
  bool failed() const noexcept;
  // Completes the write started last (see the header comment); returns at once when none is pending.
  void waitAsync();
  bool pending() const noexcept { return pending_; }
  const EventHandle& event() const;

 private:
  void start(const std::vector<std::span<const uint8_t>>& pieces, bool copyRest);
  // Sends what the socket takes without waiting; completes the transfer when that is everything or the
  // socket failed. Returns the bytes sent.
  size_t sendAtOnce(const std::vector<std::span<const uint8_t>>& pieces);

  std::shared_ptr<HandleTcp> handle_;
  std::shared_ptr<detail::WriteState> state_;
  bool pending_ = false;
  bool timedOutLogged_ = false;
  TransferTimeouts timeouts_;
};

}  // namespace oxmira::ethernet
