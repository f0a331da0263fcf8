#include "io/interface/ethernet/transfer_buffers.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>

#include <sys/socket.h>
#include <sys/uio.h>

#include "errors/client_exceptions.h"
#include "errors/exception.h"
#include "io/interface/ethernet/do_try_and_log.h"
#include "io/interface/ethernet/handle_socket.h"
#include "logging/log_record.h"
#include "utils/time.h"

namespace oxmira::ethernet {

namespace detail {

// What a running transfer keeps alive: its completion record and the generation of the wait whose timer may
// still mark it as timed out (a timer of an earlier wait must not touch a later transfer).
struct TransferCore {
  EventHandle event;
  uint64_t waitGeneration = 0;
};

// The bytes of a read buffer. They are never cleared: a receive writes them before anything reads them, and
// only the bytes it wrote are read, so a buffer costs only the pages its receives touch. A pool of read buffers
// that grows while replies wait in it thus costs a page per small reply, not its whole capacity.
struct ReadState : TransferCore {
  std::unique_ptr<uint8_t[]> storage;
  size_t allocated = 0;

  // Room for at least `n` bytes, and at least `capacity` once anything is allocated, so that a buffer is
  // allocated once; earlier bytes are not kept.
  void makeRoom(size_t n, size_t capacity) {
    if (allocated >= n && storage != nullptr) {
      return;
    }
    const size_t size = std::max({n, capacity, size_t{1}});
    storage = std::make_unique_for_overwrite<uint8_t[]>(size);
    allocated = size;
  }
};

// A gathered batch as Asio sees it: a range over buffers that the state owns, so starting a write copies no
// container.
struct BufferRange {
  const boost::asio::const_buffer* first;
  const boost::asio::const_buffer* last;
  const boost::asio::const_buffer* begin() const { return first; }
  const boost::asio::const_buffer* end() const { return last; }
};

struct WriteState : TransferCore {
  std::vector<boost::asio::const_buffer> buffers;
  std::vector<iovec> vectors;
  // The bytes a write that copies its rest (writeAsyncCopyingRest) still has to send.
  std::vector<uint8_t> rest;
};

}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;

std::string errorCodeText(const boost::system::error_code& error) {
  return fmt::format("{}:{}", error.category().name(), error.value());
}

// The errors after which nothing more can travel on the connection: the server is gone, or the path to it.
bool meansConnectionLoss(const boost::system::error_code& error) {
  namespace e = boost::asio::error;
  return error == e::connection_reset || error == e::eof || error == e::broken_pipe ||
         error == e::connection_aborted || error == e::not_connected || error == e::shut_down ||
         error == e::timed_out || error == e::network_reset || error == e::network_down ||
         error == e::network_unreachable || error == e::host_unreachable;
}

// Raises the error of a failed transfer of `handle`; `reset` empties the read buffer for the errors that end its
// bytes. A connection that was lost (reset, closed, a write into a closed connection, a network that went)
// raises VXIOConnectionResetException, any other failure VXIOInternalException; a handle that another thread
// interrupted raises the reason it was given.
[[noreturn]] void raiseTransferError(const HandleTcp* handle, const boost::system::error_code& error,
                                     const char* operation, const std::function<void()>& reset) {
  if (error != boost::asio::error::connection_reset && reset) {
    reset();
  }
  if (const char* reason = handle != nullptr ? handle->interruptReason() : nullptr) {
    throwWithLocation(ApiConnectionException(reason));
  }
  const std::string tail = errorCodeText(error) + ") " + error.message();
  if (error == boost::asio::error::connection_reset) {
    throwWithLocation(VXIOConnectionResetException(fmt::format(
        "During a {}, the connection to the data server was reset. Low level error: ({}", operation, tail)));
  }
  if (error == boost::asio::error::eof) {
    throwWithLocation(VXIOConnectionResetException(fmt::format(
        "During a {}, the data server closed the connection. Low level error: ({}", operation, tail)));
  }
  const std::string lost = fmt::format(
      "During a {}, the connection to the data server was lost. This is usually due to a networking issue. Low "
      "level error: ({}",
      operation, tail);
  if (meansConnectionLoss(error)) {
    throwWithLocation(VXIOConnectionResetException(lost));
  }
  throwWithLocation(VXIOInternalException(lost));
}

// Shuts the socket down and cancels its transfers, then runs the loop until this transfer has completed
// (cancelled operations complete at once).
void abandonTransfer(HandleTcp& handle, detail::TransferCore& core) {
  boost::system::error_code ignored;
  handle.socket().cancel(ignored);
  handle.close();
  for (int round = 0; round < 1000 && !core.event.done(); ++round) {
    handle.updateEvent();
  }
}

// The wait shared by reads and writes (see the header). `state` is the shared state of the transfer.
void waitForTransfer(HandleTcp* handle, const std::shared_ptr<detail::TransferCore>& state, bool& pending,
                     bool& timedOutLogged, const TransferTimeouts& timeouts, const char* operation) {
  if (!pending) {
    return;
  }
  pending = false;
  if (handle == nullptr) {
    return;
  }
  if (!state->event.done()) {
    handle->updateEvent();
  }
  if (state->event.done()) {
    if (timedOutLogged) {
      logging::detail::LogRecord(logging::Severity::status)
          << "Recovered from timeout during TCP " << operation << ".";
      timedOutLogged = false;
    }
    return;
  }
  const auto start = Clock::now();
  const uint64_t generation = ++state->waitGeneration;
  handle->timer().expires_after(timeouts.warning);
  handle->timer().async_wait([state, generation](const boost::system::error_code& error) {
    if (!error && state->waitGeneration == generation) {
      state->event.handleTimeout();
    }
  });
  while (!state->event.done() && !state->event.timedOut()) {
    handle->runOne();
  }
  if (state->event.done()) {
    handle->timer().cancel();
    return;
  }
  if (!timedOutLogged) {
    const std::chrono::duration<double> idle = Clock::now() - handle->lastEventLoopExecution();
    logging::detail::LogRecord(logging::Severity::status)
        << "Socket " << handle->name() << " timed out during TCP " << operation
        << " (last event loop advancement: " << idle.count() << " ago)";
    timedOutLogged = true;
  }
  while (!state->event.done()) {
    if (Clock::now() - start >= timeouts.limit) {
      abandonTransfer(*handle, *state);
      logging::detail::LogRecord(logging::Severity::error)
          << "Socket " << handle->name() << " gave up the TCP " << operation << " after "
          << toString(toHigherRep(timeouts.limit)) << "; the connection is shut down.";
      throwWithLocation(VXIOInternalException(
          fmt::format("During a {}, the transfer did not finish within {}. The connection was shut down.",
                      operation, toString(toHigherRep(timeouts.limit)))));
    }
    handle->updateEvent();
    if (!state->event.done()) {
      steadySleep(std::chrono::milliseconds(5));
    }
  }
}

// Runs the loop until a transfer has completed, sleeping between rounds; bounded by `limit`.
void drainTransfer(HandleTcp& handle, const detail::TransferCore& core, std::chrono::milliseconds limit) {
  const auto start = Clock::now();
  while (!core.event.done() && Clock::now() - start < limit) {
    handle.updateEvent();
    if (!core.event.done()) {
      steadySleep(std::chrono::milliseconds(5));
    }
  }
}

}  // namespace

ReadBuffer::ReadBuffer(std::shared_ptr<HandleTcp> handle, size_t capacity, TransferTimeouts timeouts)
    : handle_(std::move(handle)),
      state_(std::make_shared<detail::ReadState>()),
      capacity_(capacity),
      timeouts_(timeouts) {}

ReadBuffer::~ReadBuffer() {
  if (pending_ && handle_ != nullptr) {
    oxmira::detail::doTryAndLog([this] { drainTransfer(*handle_, *state_, timeouts_.limit); }, "ReadBuffer dtor",
                                false, logging::Severity::debug);
  }
}

void ReadBuffer::prepareRead(size_t n) {
  if (pending_) {
    throwWithLocation(VXIOException("Transfer is still pending!"));
  }
  if (n > capacity_) {
    throwWithLocation(VXIOException("Requested a too large data package."));
  }
  if (handle_ == nullptr) {
    throwWithLocation(VXIOException("The buffer has no socket to read from."));
  }
  state_->makeRoom(n, capacity_);
  position_ = 0;
}

bool ReadBuffer::receiveNow(size_t n) {
  prepareRead(n);
  ssize_t got = 0;
  do {
    got = ::recv(handle_->socket().native_handle(), state_->storage.get(), n, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    return false;
  }
  state_->event.startTransfer();
  pending_ = true;
  if (got < 0) {
    state_->event.handleTransfer(boost::system::error_code(errno, boost::asio::error::get_system_category()), 0);
  } else if (got == 0 && n != 0) {
    state_->event.handleTransfer(boost::asio::error::eof, 0);
  } else {
    state_->event.handleTransfer({}, static_cast<uint64_t>(got));
  }
  return true;
}

void ReadBuffer::readAsync(size_t n) {
  prepareRead(n);
  state_->event.startTransfer();
  auto state = state_;
  handle_->socket().async_receive(boost::asio::buffer(state_->storage.get(), n),
                                  [state](const boost::system::error_code& error, size_t bytes) {
                                    state->event.handleTransfer(error, bytes);
                                  });
  pending_ = true;
}

void ReadBuffer::updateEvent() {
  if (handle_ != nullptr) {
    handle_->updateEvent();
  }
}

bool ReadBuffer::finished() const {
  return state_->event.done();
}

void ReadBuffer::waitAsync() {
  waitForTransfer(handle_.get(), state_, pending_, timedOutLogged_, timeouts_, "Read");
  if (state_->event.transferError()) {
    raiseTransferError(handle_.get(), state_->event.transferError(), "Read", [this] { reset(); });
  }
  // A receive never reports more than it was given room for; a count beyond the room is not believed.
  size_ = std::min<size_t>(state_->event.bytesTransferred(), state_->allocated);
  position_ = 0;
}

void ReadBuffer::fill(std::span<const uint8_t> bytes) {
  if (pending_) {
    throwWithLocation(VXIOException("Transfer is still pending!"));
  }
  state_->makeRoom(bytes.size(), capacity_);
  if (!bytes.empty()) {
    std::memcpy(state_->storage.get(), bytes.data(), bytes.size());
  }
  size_ = bytes.size();
  position_ = 0;
}

void ReadBuffer::reset() {
  size_ = 0;
  position_ = 0;
}

const uint8_t* ReadBuffer::data() const {
  return state_->storage.get();
}

const EventHandle& ReadBuffer::event() const {
  return state_->event;
}

WriteBuffer::WriteBuffer(std::shared_ptr<HandleTcp> handle, TransferTimeouts timeouts)
    : handle_(std::move(handle)), state_(std::make_shared<detail::WriteState>()), timeouts_(timeouts) {}

WriteBuffer::~WriteBuffer() {
  if (pending_ && handle_ != nullptr) {
    oxmira::detail::doTryAndLog([this] { drainTransfer(*handle_, *state_, timeouts_.limit); },
                                "WriteBuffer dtor", false, logging::Severity::debug);
  }
}

void WriteBuffer::writeAsync(const std::vector<std::span<const uint8_t>>& pieces) {
  start(pieces, false);
}

void WriteBuffer::writeAsyncCopyingRest(const std::vector<std::span<const uint8_t>>& pieces) {
  start(pieces, true);
}

void WriteBuffer::start(const std::vector<std::span<const uint8_t>>& pieces, bool copyRest) {
  if (pending_) {
    throwWithLocation(VXIOException("Transfer is still pending!"));
  }
  if (handle_ == nullptr) {
    throwWithLocation(VXIOException("The buffer has no socket to write to."));
  }
  state_->event.startTransfer();
  pending_ = true;
  // What the socket takes at once leaves in one system call here; only a rest goes to the loop. A batch sent
  // whole (a request, as a rule) then leaves no completion for the loop to run, so the caller's next wait
  // for a reply blocks in one system call instead of first turning the loop over for that completion.
  const size_t sent = sendAtOnce(pieces);
  if (state_->event.done()) {
    return;
  }
  auto& buffers = state_->buffers;
  buffers.clear();
  state_->rest.clear();
  size_t skip = sent;
  for (const auto& piece : pieces) {
    if (skip >= piece.size()) {
      skip -= piece.size();
      continue;
    }
    if (copyRest) {
      state_->rest.insert(state_->rest.end(), piece.begin() + static_cast<std::ptrdiff_t>(skip), piece.end());
    } else {
      buffers.emplace_back(piece.data() + skip, piece.size() - skip);
    }
    skip = 0;
  }
  if (copyRest) {
    buffers.emplace_back(state_->rest.data(), state_->rest.size());
  }
  auto state = state_;
  boost::asio::async_write(handle_->socket(), detail::BufferRange{buffers.data(), buffers.data() + buffers.size()},
                           [state, sent](const boost::system::error_code& error, size_t bytes) {
                             state->event.handleTransfer(error, sent + bytes);
                           });
}

size_t WriteBuffer::sendAtOnce(const std::vector<std::span<const uint8_t>>& pieces) {
  auto& vectors = state_->vectors;
  vectors.clear();
  size_t total = 0;
  for (const auto& piece : pieces) {
    if (!piece.empty()) {
      vectors.push_back(iovec{const_cast<uint8_t*>(piece.data()), piece.size()});
      total += piece.size();
    }
  }
  if (total == 0 || vectors.size() > IOV_MAX) {
    return 0;
  }
  msghdr message{};
  message.msg_iov = vectors.data();
  message.msg_iovlen = vectors.size();
  const ssize_t sent = ::sendmsg(handle_->socket().native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      state_->event.handleTransfer(
          boost::system::error_code(errno, boost::asio::error::get_system_category()), 0);
    }
    return 0;
  }
  if (static_cast<size_t>(sent) == total) {
    state_->event.handleTransfer({}, total);
  }
  return static_cast<size_t>(sent);
}

void WriteBuffer::updateEvent() {
  if (handle_ != nullptr) {
    handle_->updateEvent();
  }
}

bool WriteBuffer::finished() const {
  return state_->event.done();
}

bool WriteBuffer::failed() const noexcept {
  return state_->event.done() && static_cast<bool>(state_->event.transferError());
}

void WriteBuffer::waitAsync() {
  waitForTransfer(handle_.get(), state_, pending_, timedOutLogged_, timeouts_, "Write");
  if (state_->event.transferError()) {
    raiseTransferError(handle_.get(), state_->event.transferError(), "Write", nullptr);
  }
}

const EventHandle& WriteBuffer::event() const {
  return state_->event;
}

}  // namespace oxmira::ethernet
