#include "io/protocol/session/binmsg/server/io_session_raw.h"

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/system_error.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>

#include "errors/client_exceptions.h"
#include "errors/exception.h"
#include "io/interface/ethernet/do_try_and_log.h"
#include "io/interface/ethernet/handle_socket.h"
#include "logging/log_record.h"
#include "utils/time.h"

namespace oxmira {

namespace {

constexpr const char* verifyList =
    "Verify that:\n - Server is running;\n - Destination host is reachable;\n - Ports are open in firewalls;\n"
    " - Server OPEN mode is ON.";

// Connects a new handle within `timeout` and sets the socket's buffer sizes; logs what the system granted.
std::shared_ptr<ethernet::HandleTcp> openHandle(std::shared_ptr<ethernet::HandleTcp> handle,
                                                const std::string& address, uint16_t port,
                                                std::chrono::milliseconds timeout) {
  logging::detail::LogRecord(logging::Severity::status) << "Opening session: " << address;
  try {
    handle->connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(address), port), timeout);
    auto& socket = handle->socket();
    socket.set_option(boost::asio::socket_base::send_buffer_size(IoSessionRaw::socketBufferSize));
    socket.set_option(boost::asio::socket_base::receive_buffer_size(IoSessionRaw::socketBufferSize));
    // Linux doubles the sizes asked for and caps them: only what is read back is logged.
    boost::asio::socket_base::send_buffer_size sendSize;
    boost::asio::socket_base::receive_buffer_size receiveSize;
    boost::asio::ip::tcp::no_delay noDelay;
    socket.get_option(sendSize);
    socket.get_option(receiveSize);
    socket.get_option(noDelay);
    logging::detail::LogRecord(logging::Severity::debug)
        << "Send buffer size (SOL_SOCKET/SO_SNDBUF): " << sendSize.value();
    logging::detail::LogRecord(logging::Severity::debug)
        << "Receive buffer size (SOL_SOCKET/SO_RCVBUF): " << receiveSize.value();
    logging::detail::LogRecord(logging::Severity::debug)
        << "No delay (IPPROTO_TCP/TCP_NODELAY): " << noDelay.value();
  } catch (const boost::system::system_error& e) {
    logging::detail::LogRecord(logging::Severity::error)
        << "System error " << e.code() << " (" << e.code().message() << ") encountered during connection. "
        << verifyList;
    throwWithLocation(VXSocketException(e.code().message()));
  } catch (const VXSocketException&) {
    logging::detail::LogRecord(logging::Severity::error) << "An error encountered during connection. "
                                                         << verifyList;
    throw;
  }
  return handle;
}

std::shared_ptr<ethernet::HandleTcp> adoptHandle(const std::weak_ptr<ethernet::HandleTcp>& handle) {
  auto shared = handle.lock();
  if (shared == nullptr) {
    throwWithLocation(VXSocketException("The socket handle to adopt is gone."));
  }
  return shared;
}

// The state of the hello-line read, kept alive by the handlers that may still run after the call.
struct LineRead {
  std::string bytes;
  bool done = false;
  bool timedOut = false;
  boost::system::error_code error;
};

// Where a line read ends: after its line feed, or at the end of what came once that cannot begin the line.
struct LineEnd {
  // Marks the type as a match condition of the socket library's line reads.
  using result_type = bool;
  const ClientSocket::LineStart* mayBegin;

  template <class Iterator>
  std::pair<Iterator, bool> operator()(Iterator begin, Iterator end) const {
    const Iterator feed = std::find(begin, end, '\n');
    if (feed != end) {
      return {std::next(feed), true};
    }
    if (*mayBegin && !(*mayBegin)(std::string(begin, end))) {
      return {end, true};
    }
    return {begin, false};
  }
};

}  // namespace

namespace detail {

GatherBufferSessionRaw::GatherBufferSessionRaw(std::shared_ptr<ethernet::HandleTcp> handle,
                                               ethernet::TransferTimeouts timeouts)
    : writer_(std::move(handle), timeouts) {
  pieces_.reserve(maxPieces);
  buffers_.reserve(maxPieces);
}

std::vector<uint8_t>& GatherBufferSessionRaw::nextPiece() {
  if (pieces_.size() <= count_) {
    pieces_.emplace_back();
  } else {
    pieces_[count_].clear();
  }
  return pieces_[count_++];
}

void GatherBufferSessionRaw::transfer(session_protocol::MessageType type,
                                      session_protocol::MessageReference reference,
                                      std::vector<uint8_t>& payload) {
  if (count_ > maxPieces - 1) {
    throwWithLocation(VXIOException("Transfer buffer is full. Check capacity before transferring data."));
  }
  const session_protocol::BlockHeader header(type, reference, payload);
  header.serialize(nextPiece());
  bytes_ += session_protocol::BlockHeader::kSize;
  if (payload.empty()) {
    return;
  }
  if (count_ >= maxPieces) {
    throwWithLocation(VXIOException("Transfer buffer is full. Check capacity before transferring data."));
  }
  auto& piece = nextPiece();
  piece.swap(payload);
  payload.clear();
  bytes_ += piece.size();
}

void GatherBufferSessionRaw::transfer(const uint8_t* bytes, size_t length) {
  if (count_ >= maxPieces) {
    throwWithLocation(VXIOException("Transfer buffer is full. Check capacity before transferring data."));
  }
  auto& piece = nextPiece();
  piece.assign(bytes, bytes + length);
  bytes_ += length;
}

void GatherBufferSessionRaw::writeAsync() {
  busy_ = true;
  buffers_.clear();
  for (size_t i = 0; i < count_; ++i) {
    buffers_.emplace_back(pieces_[i].data(), pieces_[i].size());
  }
  writer_.writeAsync(buffers_);
}

void GatherBufferSessionRaw::reset() {
  count_ = 0;
  bytes_ = 0;
  busy_ = false;
  buffers_.clear();
}

struct ScatterBufferReleasing::WaitLink {
  ScatterBufferReleasing* pool = nullptr;
};

ScatterBufferReleasing::ScatterBufferReleasing(std::shared_ptr<ethernet::HandleTcp> handle,
                                               ethernet::TransferTimeouts timeouts, size_t capacity)
    : handle_(std::move(handle)), capacity_(capacity), timeouts_(timeouts), link_(std::make_shared<WaitLink>()) {
  link_->pool = this;
}

ScatterBufferReleasing::~ScatterBufferReleasing() {
  link_->pool = nullptr;
}

size_t ScatterBufferReleasing::grow() {
  if (buffers_.size() >= IoSessionRaw::firstTemporaryId) {
    throwWithLocation(VXIOInternalException("Too many read buffers are held by received messages."));
  }
  buffers_.push_back(spare_ != nullptr ? std::move(spare_)
                                        : std::make_shared<ethernet::ReadBuffer>(handle_, capacity_, timeouts_));
  states_.push_back(bufferNew);
  return buffers_.size() - 1;
}

size_t ScatterBufferReleasing::freeBuffer() {
  for (size_t index = 0; index < buffers_.size(); ++index) {
    if (isFree(states_[index])) {
      return index;
    }
  }
  return grow();
}

void ScatterBufferReleasing::readAsync() {
  if (armed_ || readable_ || failed_) {
    return;
  }
  // Arming asks the loop to report the socket's state anew, so bytes that came before the wait are
  // reported too; every wake-up then reads until the socket is drained.
  armed_ = true;
  handle_->socket().async_wait(boost::asio::socket_base::wait_read,
                               [link = link_](const boost::system::error_code& error) {
                                 if (link->pool != nullptr) {
                                   link->pool->onReadable(error == boost::asio::error::operation_aborted);
                                 }
                               });
}

void ScatterBufferReleasing::onReadable(bool aborted) {
  armed_ = false;
  readable_ = true;
  if (!aborted) {
    // The loop runs for a write or a poll here: what arrives meanwhile keeps leaving the kernel. Within a
    // poll it is cut at once, so that the rest of a large frame goes straight into the frame's storage.
    if (cutter_.engine != nullptr) {
      cutReceived(*cutter_.engine, *cutter_.queue);
      harvest(*cutter_.engine, *cutter_.queue);
    } else {
      receive();
    }
    readAsync();
  }
}

void ScatterBufferReleasing::keepReading() {
  if (readable_ && !armed_) {
    receive();
  }
  readAsync();
}

void ScatterBufferReleasing::receive() {
  for (size_t reads = 0; readable_ && !failed_ && reads < receivesPerWake; ++reads) {
    if (!receiveOnce()) {
      break;
    }
  }
}

bool ScatterBufferReleasing::receiveOnce(size_t tail) {
  ++receives_;
  const size_t index = freeBuffer();
  auto& buffer = *buffers_[index];
  // Right after a frame received into its own storage, the next frame is likely as large: only the rest of
  // the frame under way and the next one's start are taken, so that the frame reader copies little of it
  // before the rest goes straight into its storage. Until bytes of the next frame came, that holds.
  // The frame under way may claim any length (its rest is received here when a direct receive met the end
  // of the stream): never more than a buffer holds.
  const size_t limit = frameJustReceived_ ? std::min(capacity_, tail + frameStartReceive) : capacity_;
  if (!buffer.receiveNow(limit)) {
    readable_ = false;
    return false;
  }
  receivedBytes_ += buffer.event().bytesTransferred();
  if (buffer.event().bytesTransferred() > 0) {
    lastArrival_ = std::chrono::steady_clock::now();
  }
  if (buffer.event().bytesTransferred() > tail) {
    frameJustReceived_ = false;
  }
  states_[index] = bufferReceived;
  received_.push_back(index);
  if (buffer.event().transferError()) {
    failed_ = true;
  } else if (buffer.event().bytesTransferred() < limit) {
    readable_ = false;  // drained: a receive that came back short took everything there was
  }
  return true;
}

void ScatterBufferReleasing::raiseFailure() {
  // Receives stop at the one that failed, so it is the last received; it stays there, raising at every harvest.
  if (failed_ && !received_.empty()) {
    buffers_[received_.back()]->waitAsync();
  }
}

void ScatterBufferReleasing::process(session_protocol::StateEngine& engine, SessionRawSequenceQueue& queue,
                                     bool loopBusy) {
  // Nothing runs when bytes have arrived already, so a poll that only collects costs no system call. With
  // the wait armed or a write on the loop, ready handlers run one at a time until bytes have arrived (a
  // handler already queued costs no system call, a turn of the reactor one epoll_wait without waiting);
  // otherwise the socket is looked at directly, by one receive.
  if (awaitingRead()) {
    if (armed_ || loopBusy) {
      // A handler that runs now cuts what it receives at once, as a harvest does.
      cutter_ = {&engine, &queue};
      const struct Reset {
        Cutter& cutter;
        ~Reset() { cutter = {}; }
      } reset{cutter_};
      readAsync();
      auto& context = handle_->ioContext();
      context.restart();
      const uint64_t receives = receives_;
      while (awaitingRead() && receives_ == receives && context.poll_one() != 0) {
      }
    } else {
      readable_ = true;
    }
  }
  // What the wait's handler received comes first, so the frame reader sees the bytes in stream order.
  cutReceived(engine, queue);
  if (readable_ && !armed_) {
    harvest(engine, queue);
  }
  if (buffers_.size() > keptBuffers && isFree(states_.back())) {
    if (++idleHarvests_ >= shrinkDelay) {
      idleHarvests_ = 0;
      spare_ = std::move(buffers_.back());
      buffers_.pop_back();
      states_.pop_back();
    }
  } else {
    idleHarvests_ = 0;
  }
}

void ScatterBufferReleasing::cutReceived(session_protocol::StateEngine& engine, SessionRawSequenceQueue& queue) {
  while (!received_.empty()) {
    const size_t index = received_.front();
    auto& buffer = *buffers_[index];
    // A failed read raises here and stays at the front, so every later harvest raises it again.
    buffer.waitAsync();
    engine.process(buffer, queue, static_cast<uint16_t>(index));
    if (buffer.size() != 0) {
      states_[index] = bufferClaimed;
    } else {
      buffer.reset();
      states_[index] = bufferIdle;
    }
    received_.pop_front();
  }
}

void ScatterBufferReleasing::harvest(session_protocol::StateEngine& engine, SessionRawSequenceQueue& queue) {
  // Each receive is cut at once, so the frame reader always knows whether the socket's next bytes finish a
  // frame that spans reads: those are received straight into the frame's storage instead of a read buffer.
  for (size_t reads = 0; readable_ && !failed_ && reads < receivesPerWake; ++reads) {
    if (engine.missingDataBytes() >= directReceiveMinimum && receiveFrameRest(engine, queue)) {
      continue;
    }
    if (!receiveOnce(engine.missingDataBytes())) {
      break;
    }
    cutReceived(engine, queue);
  }
}

bool ScatterBufferReleasing::receiveFrameRest(session_protocol::StateEngine& engine, SessionRawSequenceQueue& queue) {
  const std::span<uint8_t> room = engine.assemblySpace(capacity_);
  ssize_t got = 0;
  do {
    got = ::recv(handle_->socket().native_handle(), room.data(), room.size(), MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  ++receives_;
  if (got > 0) {
    receivedBytes_ += static_cast<uint64_t>(got);
    lastArrival_ = std::chrono::steady_clock::now();
  }
  engine.assemblyFilled(got > 0 ? static_cast<size_t>(got) : 0, queue);
  // A frame that is complete, or whose short rest a read buffer's receive takes, is likely followed by one as
  // large.
  frameJustReceived_ = got > 0 && engine.missingDataBytes() < directReceiveMinimum;
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    readable_ = false;
    return true;
  }
  if (got <= 0) {
    return false;  // the end of the stream or a failure: a read buffer's receive meets it and reports it
  }
  if (static_cast<size_t>(got) < room.size()) {
    readable_ = false;  // drained
  }
  return true;
}

void ScatterBufferReleasing::release(uint16_t index) {
  if (index < buffers_.size()) {
    buffers_[index]->reset();
    states_[index] = bufferIdle;
  }
}

InterfaceSessionRaw::InterfaceSessionRaw(std::shared_ptr<ethernet::HandleTcp> handle,
                                         ethernet::TransferTimeouts timeouts)
    : current(std::make_unique<GatherBufferSessionRaw>(handle, timeouts)),
      inFlight(std::make_unique<GatherBufferSessionRaw>(handle, timeouts)),
      pool(handle, timeouts),
      handle(std::move(handle)) {}

InterfaceSessionRaw::~InterfaceSessionRaw() {
  oxmira::detail::doTryAndLog(
      [this] {
        boost::system::error_code ignored;
        handle->socket().cancel(ignored);
        handle->close();
        // Cancelled transfers complete at once: run them all before their buffers go.
        handle->drain();
      },
      "InterfaceSessionRaw dtor", false, logging::Severity::debug);
}

}  // namespace detail

IoSessionRaw::IoSessionRaw(const std::string& address, uint16_t port, ethernet::TransferTimeouts timeouts,
                           std::chrono::milliseconds connectTimeout)
    : IoSessionRaw(std::make_shared<ethernet::HandleTcp>(), address, port, timeouts, connectTimeout) {}

IoSessionRaw::IoSessionRaw(std::shared_ptr<ethernet::HandleTcp> handle, const std::string& address, uint16_t port,
                           ethernet::TransferTimeouts timeouts, std::chrono::milliseconds connectTimeout)
    : interface_(openHandle(std::move(handle), address, port, connectTimeout), timeouts) {}

IoSessionRaw::IoSessionRaw(const std::weak_ptr<ethernet::HandleTcp>& handle, size_t maxSendSize,
                           ethernet::TransferTimeouts timeouts)
    : interface_(adoptHandle(handle), timeouts), maxSendSize_(maxSendSize) {
  sessionBuffer_.reserve(maxSendSize);
}

IoSessionRaw::~IoSessionRaw() = default;

void IoSessionRaw::releaseBuffer(uint16_t id) {
  if (interface_.pool.owns(id)) {
    interface_.pool.release(id);
  } else {
    engine_.releaseTemporary(id);
  }
}

std::string IoSessionRaw::stalledFrame(std::chrono::milliseconds quiet) const {
  std::string frame = engine_.frameUnderWay();
  if (frame.empty() || std::chrono::steady_clock::now() - interface_.pool.lastArrival() < quiet) {
    return {};
  }
  return frame;
}

void IoSessionRaw::declareUnreadable(std::string reason) {
  if (engine_.unreadable().empty()) {
    engine_.markUnreadable(std::move(reason));
  }
  raiseWhenUnreadable();
  throwWithLocation(VXIOInternalException("The stream was declared unreadable without a reason."));
}

void IoSessionRaw::raiseWhenUnreadable() {
  if (engine_.unreadable().empty()) {
    return;
  }
  if (!closedUnreadable_) {
    closedUnreadable_ = true;
    interface_.handle->close();
  }
  sessionBuffer_.clear();
  throwWithLocation(ApiConnectionException(fmt::format(
      "The stream from the data server cannot be read: {}. The connection to it is closed.",
      engine_.unreadable())));
}

void IoSessionRaw::refuseWhenLost() {
  raiseWhenUnreadable();
  if (!interface_.pool.failed() && !interface_.inFlight->writer().failed()) {
    return;
  }
  sessionBuffer_.clear();
  interface_.pool.raiseFailure();
  interface_.inFlight->wait();
}

bool IoSessionRaw::writeOnLoop() const {
  const auto& writer = interface_.inFlight->writer();
  return writer.pending() && !writer.finished();
}

std::shared_ptr<const void> IoSessionRaw::doShareFrameData(const SessionRawSequence& record) {
  if (record.start == nullptr || !engine_.ownsTemporary(record.bufferId)) {
    return nullptr;
  }
  return engine_.shareTemporary(record.bufferId);
}

void IoSessionRaw::doPoll(SessionRawSequenceQueue& queue) {
  raiseWhenUnreadable();
  releaseSessionBuffers(queue, [this](uint16_t id) { releaseBuffer(id); });
  interface_.pool.process(engine_, queue, writeOnLoop());
  raiseWhenUnreadable();
}

std::string IoSessionRaw::doReadLineSync(std::chrono::milliseconds timeout, size_t maxLength,
                                         const LineStart& mayBegin) {
  auto& handle = *interface_.handle;
  auto read = std::make_shared<LineRead>();
  boost::asio::async_read_until(handle.socket(), boost::asio::dynamic_buffer(read->bytes, maxLength),
                                LineEnd{&mayBegin},
                                [read](const boost::system::error_code& error, size_t) {
                                  read->done = true;
                                  read->error = error;
                                });
  handle.timer().expires_after(timeout);
  handle.timer().async_wait([read](const boost::system::error_code& error) {
    if (!error) {
      read->timedOut = true;
    }
  });
  const auto endRead = [&] {
    handle.timer().cancel();
    if (!read->done) {
      boost::system::error_code ignored;
      handle.socket().cancel(ignored);
    }
    handle.drain();
  };
  try {
    // In slices, so that a caller that may end the wait early (Ctrl-C) is asked between them.
    while (!read->done && !read->timedOut) {
      handle.runOneSlice();
    }
  } catch (...) {
    endRead();
    throw;
  }
  endRead();
  if (!read->done || read->error == boost::asio::error::operation_aborted) {
    throwWithLocation(VXIOTimeoutException(
        fmt::format("No line arrived within {}.", toString(toHigherRep(timeout)))));
  }
  if (read->error == boost::asio::error::not_found) {
    throwWithLocation(VXIOSizeException(fmt::format("No line feed within the first {} bytes.", maxLength)));
  }
  if (read->error) {
    throw boost::system::system_error(read->error, "read_until");
  }
  return read->bytes.substr(0, read->bytes.find('\n'));
}

void IoSessionRaw::doWrite(session_protocol::MessageType type, session_protocol::MessageReference reference) {
  refuseWhenLost();
  if (interface_.current->almostFull()) {
    flush();
  }
  interface_.current->transfer(type, reference, sessionBuffer_);
}

void IoSessionRaw::doWrite(const uint8_t* bytes, size_t length) {
  refuseWhenLost();
  if (interface_.current->almostFull()) {
    flush();
  }
  interface_.current->transfer(bytes, length);
}

void IoSessionRaw::doFlush() {
  if (interface_.current->empty()) {
    return;
  }
  awaitWrite();
  interface_.inFlight->reset();
  std::swap(interface_.current, interface_.inFlight);
  interface_.inFlight->writeAsync();
}

void IoSessionRaw::waitForActivity(std::chrono::milliseconds limit) {
  interface_.pool.keepReading();
  auto& context = interface_.handle->ioContext();
  context.restart();
  if (context.run_one_for(limit) == 0 && context.stopped()) {
    steadySleep(limit);  // nothing outstanding that could end the wait
  }
}

void IoSessionRaw::waitForData(std::chrono::milliseconds limit) {
  auto& pool = interface_.pool;
  if (!pool.awaitingRead()) {
    return;
  }
  if (!pool.waiting() && !writeOnLoop()) {
    // Nothing on the loop needs running: the socket is waited for directly, and the receive that follows
    // reads the reply. Arming the loop's wait would cost a system call of its own.
    pollfd socket{interface_.handle->socket().native_handle(), POLLIN, 0};
    const auto milliseconds = std::clamp<int64_t>(limit.count(), 0, std::numeric_limits<int>::max());
    if (::poll(&socket, 1, static_cast<int>(milliseconds)) > 0) {
      pool.markReadable();
    }
    return;
  }
  pool.keepReading();
  auto& context = interface_.handle->ioContext();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  context.restart();
  while (interface_.pool.awaitingRead()) {
    if (context.run_one_until(deadline) == 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (context.stopped() && left.count() > 0) {
        steadySleep(left);  // nothing outstanding that could end the wait
      }
      return;
    }
  }
}

void IoSessionRaw::waitForStream(std::chrono::milliseconds limit) {
  const uint64_t received = interface_.pool.receivedBytes();
  const uint64_t run = received - receivedAtStreamWait_;
  const auto start = std::chrono::steady_clock::now();
  // A source that would send more than streamGatherBytes within the pause is read without it: the pause
  // would fill the socket's buffer and hold the source back.
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(start - streamWaitTime_).count();
  const auto gather = std::chrono::duration_cast<std::chrono::nanoseconds>(streamGather).count();
  const bool paceable = static_cast<double>(run) * static_cast<double>(gather) <=
                        static_cast<double>(streamGatherBytes) * static_cast<double>(since);
  const bool streaming = run >= streamRunBytes && paceable;
  receivedAtStreamWait_ = received;
  streamWaitTime_ = start;
  waitForData(limit);
  if (!streaming || interface_.pool.awaitingRead() ||
      std::chrono::steady_clock::now() - start + streamGather > limit) {
    return;  // no stream, nothing came within the limit, or no room left for the pause
  }
  ++streamPauses_;
  steadySleep(streamGather);
}

bool IoSessionRaw::writing() {
  interface_.inFlight->writer().updateEvent();
  return writeOnLoop();
}

void IoSessionRaw::awaitWrite() {
  if (writeOnLoop()) {
    interface_.pool.keepReading();  // the wait below runs the loop: what arrives meanwhile is received
  }
  interface_.inFlight->wait();
}

void IoSessionRaw::writeReferencing(const std::vector<std::span<const uint8_t>>& pieces) {
  refuseWhenLost();
  flush();
  awaitWrite();
  interface_.inFlight->reset();
  interface_.inFlight->writer().writeAsyncCopyingRest(pieces);
}

bool IoSessionRaw::willBlock() {
  interface_.inFlight->writer().updateEvent();
  if (!interface_.current->almostFull()) {
    return false;
  }
  return interface_.inFlight->writer().pending() && !interface_.inFlight->writer().finished();
}

}  // namespace oxmira
