#pragma once
// The transport interface through which the binary-message connection writes frames, flushes them and
// polls the frames received. The public operations forward to protected virtual ones, so an implementation
// overrides only the `do...` operations.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "io/protocol/session/binmsg/server/block_header.h"
#include "io/protocol/session/binmsg/server/session_raw_sequence.h"

namespace oxmira {

class ClientSocket {
 public:
  // Defaults of the hello-line read: a peer that sends no line feed costs at most this long and this much.
  static constexpr std::chrono::milliseconds defaultLineTimeout{15000};
  static constexpr size_t defaultMaxLineLength = 1024;

  virtual ~ClientSocket() = default;

  // Never blocks: appends the frames of every completed read to `queue` in stream order.
  void poll(SessionRawSequenceQueue& queue) { doPoll(queue); }
  // Whether the bytes received so far (no line feed among them) can still begin the line awaited.
  using LineStart = std::function<bool(std::string_view)>;

  // Reads until a line feed and returns the characters before it; bytes after the line feed are not kept.
  // Used only before the first poll. With `mayBegin`, the read ends as soon as the bytes received cannot
  // begin the line, and returns them all (the caller tells such a line by asking `mayBegin` again). Throws
  // VXIOTimeoutException when no line feed arrives within `timeout`, VXIOSizeException when more than
  // `maxLength` bytes arrive without one, and the socket library's system error (operation "read_until")
  // when the read fails.
  std::string readLineSync(std::chrono::milliseconds timeout = defaultLineTimeout,
                           size_t maxLength = defaultMaxLineLength, const LineStart& mayBegin = {}) {
    return doReadLineSync(timeout, maxLength, mayBegin);
  }
  // Queues one frame whose payload is the session buffer, which comes back empty. Nothing is sent yet.
  void write(session_protocol::MessageType type, session_protocol::MessageReference reference) {
    doWrite(type, reference);
  }
  // Queues raw bytes without a header.
  void write(const uint8_t* bytes, size_t length) { doWrite(bytes, length); }
  // Sends what was queued; returns once the write has been started.
  void flush() { doFlush(); }
  size_t maxSendSize() const { return doMaxSendSize(); }
  // Filled with the payload of the next frame (path prefix first where the type carries one).
  std::vector<uint8_t>& sessionBuffer() { return doSessionBuffer(); }
  // Keeps the data of a received frame as they are for as long as the result is held, also after the frame
  // was released and the socket closed; empty when the data lie in storage the socket reuses at once (then
  // they must be copied before the frame's release).
  std::shared_ptr<const void> shareFrameData(const SessionRawSequence& record) { return doShareFrameData(record); }

 protected:
  virtual void doPoll(SessionRawSequenceQueue& queue) = 0;
  virtual std::string doReadLineSync(std::chrono::milliseconds timeout, size_t maxLength,
                                     const LineStart& mayBegin) = 0;
  virtual void doWrite(session_protocol::MessageType type, session_protocol::MessageReference reference) = 0;
  virtual void doWrite(const uint8_t* bytes, size_t length) = 0;
  virtual void doFlush() = 0;
  virtual size_t doMaxSendSize() const = 0;
  virtual std::vector<uint8_t>& doSessionBuffer() = 0;
  virtual std::shared_ptr<const void> doShareFrameData(const SessionRawSequence& /*record*/) { return nullptr; }
};

}  // namespace oxmira
