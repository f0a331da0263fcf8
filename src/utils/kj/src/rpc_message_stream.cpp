#include "utils/kj/rpc_message_stream.h"

#include <capnp/rpc.capnp.h>
#include <capnp/serialize.h>
#include <kj/debug.h>
#include <endian.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace oxmira::kj_asio {

namespace {

using Segments = kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>>;

// Reading the root's union tag looks at a word or two; a message that asks for more is no release.
constexpr uint64_t kClassifyWords = 64;
// The most segments a frame may have, as the standard reader allows.
constexpr uint32_t kMostSegments = 512;
// A frame's words are stored at once up to this many (8 MiB); a larger one grows as its words arrive.
constexpr uint64_t kWordsAtOnce = uint64_t(1) << 20;

// Words are not assignable one by one (the type forbids copies); their bytes are.
void copyWords(kj::ArrayPtr<const capnp::word> from, capnp::word* to) {
  std::memcpy(static_cast<void*>(to), from.begin(), from.size() * sizeof(capnp::word));
}

// A frame that no message can be, or a stream that stopped inside one: the failure of the read, which says so.
kj::Exception unreadable(const std::string& reason) {
  return kj::Exception(kj::Exception::Type::FAILED, __FILE__, __LINE__,
                       kj::str("The stream from the data server cannot be read: ", reason.c_str(),
                               ". The connection to it is closed."));
}


// No message: the peer ended between messages. Made by a continuation, not as a ready value: with the folder
// compiled as one batch at -O2, GCC 12 takes the moved-from empty value inside a ready promise of this type for
// uninitialised (-Wmaybe-uninitialized), which fails a build that treats warnings as errors.
kj::Promise<kj::Maybe<capnp::MessageReaderAndFds>> peerEndedBetweenMessages() {
  return kj::Promise<void>(kj::READY_NOW).then([]() -> kj::Maybe<capnp::MessageReaderAndFds> { return nullptr; });
}

}  // namespace

// ---- reads ---------------------------------------------------------------------------------

RpcMessageStream::BufferedInput::BufferedInput(kj::AsyncIoStream& inner, size_t capacity)
    : m_inner(inner), m_buffer(kj::heapArray<kj::byte>(std::max<size_t>(capacity, 1))) {}

size_t RpcMessageStream::BufferedInput::take(kj::byte* to, size_t maxBytes) {
  const size_t n = std::min(maxBytes, m_end - m_begin);
  if (n > 0) {
    std::memcpy(to, m_buffer.begin() + m_begin, n);
    m_begin += n;
    m_taken += n;
  }
  return n;
}

kj::Promise<size_t> RpcMessageStream::BufferedInput::tryRead(void* buffer, size_t minBytes, size_t maxBytes) {
  auto* to = static_cast<kj::byte*>(buffer);
  const size_t taken = take(to, maxBytes);
  if (taken >= minBytes) {
    return taken;
  }
  return readMore(to + taken, minBytes - taken, maxBytes - taken).then([taken](size_t n) { return taken + n; });
}

kj::Promise<size_t> RpcMessageStream::BufferedInput::readMore(kj::byte* to, size_t minBytes, size_t maxBytes) {
  // Each read takes what has come (at least a byte), so the time of every arrival is known. A read as large as
  // the buffer goes to its destination without a copy.
  const bool direct = maxBytes >= m_buffer.size();
  auto read = direct ? m_inner.tryRead(to, 1, maxBytes) : m_inner.tryRead(m_buffer.begin(), 1, m_buffer.size());
  return m_reads.wrap(kj::mv(read)).then([this, to, minBytes, maxBytes, direct](size_t n) -> kj::Promise<size_t> {
    noteArrival(n);
    size_t got = n;
    if (!direct) {
      m_begin = 0;
      m_end = n;
      got = take(to, maxBytes);
    } else {
      m_taken += n;
    }
    if (n == 0 || got >= minBytes) {
      return got;
    }
    return readMore(to + got, minBytes - got, maxBytes - got).then([got](size_t more) { return got + more; });
  });
}

void RpcMessageStream::BufferedInput::noteArrival(size_t bytes) {
  if (bytes > 0) {
    m_arrived += bytes;
    m_lastArrival = std::chrono::steady_clock::now();
  }
}

// ---- the stream ----------------------------------------------------------------------------

RpcMessageStream::RpcMessageStream(kj::AsyncIoStream& inner, Options options)
    : m_inner(inner), m_options(options), m_input(inner, options.readBuffer) {}

RpcMessageStream::~RpcMessageStream() noexcept(false) {
  m_bound = nullptr;
  if (m_held.empty() || m_ended || m_writeFailure != nullptr || flushing() || m_writesPending > 0) {
    return;
  }
  // The socket takes these few bytes in the call; a write that would have to wait is dropped.
  auto messages = kj::heapArrayBuilder<Segments>(m_held.size());
  for (auto& held : m_held) {
    messages.add(held.segments);
  }
  auto all = messages.finish();
  KJ_IF_MAYBE(exception, kj::runCatchingExceptions([&] { auto dropped = capnp::writeMessages(m_inner, all); })) {
    (void)exception;  // the connection is going away; nothing waits for the outcome
  }
}

kj::Promise<kj::Maybe<capnp::MessageReaderAndFds>> RpcMessageStream::tryReadMessage(
    kj::ArrayPtr<kj::AutoCloseFd> /*fdSpace*/, capnp::ReaderOptions options, kj::ArrayPtr<capnp::word> /*scratch*/) {
  KJ_IF_MAYBE(abandoned, m_abandoned) {
    return kj::cp(*abandoned);
  }
  m_reading = true;
  m_messageStart = m_input.taken();
  m_messageBytes = 0;
  auto frame = kj::heap<IncomingFrame>();
  auto& f = *frame;
  return readFrame(f, options)
      .then([this](kj::Maybe<capnp::MessageReaderAndFds>&& message) {
        m_reading = false;
        return kj::mv(message);
      })
      .attach(kj::mv(frame));
}

kj::Promise<kj::Maybe<capnp::MessageReaderAndFds>> RpcMessageStream::readFrame(IncomingFrame& f,
                                                                               capnp::ReaderOptions options) {
  return m_input.tryRead(f.header, sizeof(f.header), sizeof(f.header))
      .then([this, &f, options](size_t n) -> kj::Promise<kj::Maybe<capnp::MessageReaderAndFds>> {
        if (n == 0) {
          return peerEndedBetweenMessages();
        }
        KJ_REQUIRE(n == sizeof(f.header), "Premature EOF.");
        f.header[0] = le32toh(f.header[0]);
        f.header[1] = le32toh(f.header[1]);
        const uint64_t segmentCount = uint64_t(f.header[0]) + 1;
        if (segmentCount > kMostSegments) {
          cannotBeRead(fmt::format("a message announces {} segments, more than the {} a message may have",
                                   segmentCount, kMostSegments));
        }
        f.sizes = kj::heapArray<uint32_t>(segmentCount + 1 - segmentCount % 2);  // the table's rest, padded
        f.sizes[0] = f.header[1];
        if (segmentCount == 1) {
          return readFrameBody(f, options);
        }
        return m_input.read(f.sizes.begin() + 1, (f.sizes.size() - 1) * sizeof(uint32_t))
            .then([this, &f, options] { return readFrameBody(f, options); });
      });
}

kj::Promise<kj::Maybe<capnp::MessageReaderAndFds>> RpcMessageStream::readFrameBody(IncomingFrame& f,
                                                                                   capnp::ReaderOptions options) {
  const size_t segmentCount = f.header[0] + size_t(1);
  uint64_t total = 0;
  for (size_t i = 1; i < segmentCount; ++i) {
    f.sizes[i] = le32toh(f.sizes[i]);
  }
  for (size_t i = 0; i < segmentCount; ++i) {
    total += f.sizes[i];
  }
  const uint64_t mostWords = std::min<uint64_t>(options.traversalLimitInWords, m_options.mostWords);
  if (total > mostWords) {
    cannotBeRead(fmt::format("a message announces {} bytes, more than the {} a message may hold",
                             total * sizeof(capnp::word), mostWords * sizeof(capnp::word)));
  }
  f.total = total;
  m_messageBytes = sizeof(f.header) + (f.sizes.size() - 1) * sizeof(uint32_t) + total * sizeof(capnp::word);
  // A frame's stated size is only a claim: storage grows with the words that actually arrive.
  f.words = kj::heapArray<capnp::word>(std::min<uint64_t>(total, kWordsAtOnce));
  return readFrameWords(f).then([&f, segmentCount, options]() -> kj::Maybe<capnp::MessageReaderAndFds> {
    auto segments = kj::heapArray<kj::ArrayPtr<const capnp::word>>(segmentCount);
    size_t at = 0;
    for (size_t i = 0; i < segmentCount; ++i) {
      segments[i] = f.words.slice(at, at + f.sizes[i]);
      at += f.sizes[i];
    }
    auto reader = kj::heap<capnp::SegmentArrayMessageReader>(segments.asPtr(), options);
    return capnp::MessageReaderAndFds{
        kj::Own<capnp::MessageReader>(kj::mv(reader)).attach(kj::mv(segments), kj::mv(f.words)), nullptr};
  });
}

std::string RpcMessageStream::stalledMessage(std::chrono::milliseconds quiet) const {
  const uint64_t came = m_input.arrived() - m_messageStart;
  const bool whole = m_messageBytes != 0 && came >= m_messageBytes;
  if (!m_reading || came == 0 || whole || std::chrono::steady_clock::now() - m_input.lastArrival() < quiet) {
    return {};
  }
  if (m_messageBytes == 0) {
    return fmt::format("inside a message's segment table after {} of its bytes", came);
  }
  return fmt::format("inside a message of {} bytes after {} of them", m_messageBytes, came);
}

void RpcMessageStream::cannotBeRead(const std::string& reason) {
  const kj::Exception exception = unreadable(reason);
  if (m_abandoned == nullptr) {
    m_abandoned = kj::cp(exception);
  }
  kj::throwFatalException(kj::cp(exception));
}

std::string RpcMessageStream::unreadableText() const {
  KJ_IF_MAYBE(abandoned, m_abandoned) {
    return abandoned->getDescription().cStr();
  }
  return {};
}

std::string RpcMessageStream::abandon(const std::string& reason) {
  const kj::Exception exception = unreadable(reason);
  if (m_abandoned == nullptr) {
    m_abandoned = kj::cp(exception);
  }
  m_input.cancel(exception);
  return exception.getDescription().cStr();
}

kj::Promise<void> RpcMessageStream::readFrameWords(IncomingFrame& f) {
  if (f.received == f.words.size() && f.received < f.total) {
    auto larger = kj::heapArray<capnp::word>(std::min<uint64_t>(f.total, f.words.size() * uint64_t(2)));
    copyWords(f.words, larger.begin());
    f.words = kj::mv(larger);
  }
  if (f.received == f.total) {
    return kj::READY_NOW;
  }
  const size_t wanted = f.words.size() - f.received;
  return m_input.read(f.words.begin() + f.received, wanted * sizeof(capnp::word)).then([this, &f, wanted] {
    f.received += wanted;
    return readFrameWords(f);
  });
}

bool RpcMessageStream::onlyReleases(Segments segments) {
  if (segments.size() == 0 || segments[0].size() == 0) {
    return false;
  }
  bool releases = false;
  auto failure = kj::runCatchingExceptions([&] {
    capnp::ReaderOptions options;
    options.traversalLimitInWords = kClassifyWords;
    options.nestingLimit = 2;
    capnp::SegmentArrayMessageReader reader(segments, options);
    const auto which = reader.getRoot<capnp::rpc::Message>().which();
    releases = which == capnp::rpc::Message::FINISH || which == capnp::rpc::Message::RELEASE;
  });
  return failure == nullptr && releases;
}

kj::Promise<void> RpcMessageStream::writeMessage(kj::ArrayPtr<const int> /*fds*/, Segments segments) {
  Segments one[] = {segments};
  return writeMessages(kj::arrayPtr(one, 1));
}

kj::Promise<void> RpcMessageStream::writeMessages(kj::ArrayPtr<Segments> messages) {
  KJ_IF_MAYBE(failure, m_writeFailure) {
    return kj::cp(*failure);
  }
  const bool holdable = (m_options.timer != nullptr || m_options.untilIdle) && !m_ended && messages.size() > 0 &&
                        std::all_of(messages.begin(), messages.end(), &RpcMessageStream::onlyReleases);
  if (!holdable) {
    return writeBehindHeld(messages);
  }
  for (auto segments : messages) {
    hold(segments);
  }
  if (m_held.size() >= m_options.mostHeldMessages || m_heldBytes >= m_options.mostHeldBytes) {
    // Enough to be worth a write of its own; a flush or write under way takes it along with the next one.
    if (!flushing() && m_writesPending == 0) {
      m_bound = nullptr;
      m_boundArmed = false;
      startFlush();
      return kj::READY_NOW;
    }
  }
  armBound();
  return kj::READY_NOW;
}

void RpcMessageStream::hold(Segments segments) {
  size_t words = 0;
  for (auto segment : segments) {
    words += segment.size();
  }
  HeldMessage held{kj::heapArray<capnp::word>(words), kj::heapArray<kj::ArrayPtr<const capnp::word>>(segments.size())};
  size_t at = 0;
  for (size_t i = 0; i < segments.size(); ++i) {
    copyWords(segments[i], held.words.begin() + at);
    held.segments[i] = held.words.slice(at, at + segments[i].size());
    at += segments[i].size();
  }
  m_heldBytes += words * sizeof(capnp::word);
  m_held.add(kj::mv(held));
}

void RpcMessageStream::armBound() {
  if (m_boundArmed) {
    return;
  }
  m_boundArmed = true;
  m_bound = boundLapse().eagerlyEvaluate(nullptr);
}

kj::Promise<void> RpcMessageStream::boundLapse() {
  auto lapse = m_options.timer != nullptr ? m_options.timer->afterDelay(m_options.bound) : kj::evalLast([] {});
  return lapse.then([this]() -> kj::Promise<void> {
    if (!m_held.empty() && (flushing() || m_writesPending > 0)) {
      // A write is under way: what is held goes with the next one, or after one more bound (once that write
      // ended, when the loop's last work is the bound: it would come round again at once).
      if (m_options.timer == nullptr) {
        m_boundArmed = false;
        return kj::READY_NOW;
      }
      return boundLapse();
    }
    m_boundArmed = false;
    if (!m_held.empty()) {
      startFlush();
    }
    return kj::READY_NOW;
  });
}

kj::Promise<void> RpcMessageStream::writeBehindHeld(kj::ArrayPtr<Segments> messages) {
  if (m_boundArmed) {
    m_bound = nullptr;
    m_boundArmed = false;
  }
  if (flushing()) {
    auto kept = kj::heapArray<Segments>(messages);
    return KJ_ASSERT_NONNULL(m_flush).addBranch().then([this, kept = kj::mv(kept)]() mutable -> kj::Promise<void> {
      KJ_IF_MAYBE(failure, m_writeFailure) {
        return kj::cp(*failure);
      }
      return writeNow(kept).attach(kj::mv(kept));
    });
  }
  m_flush = nullptr;
  return writeNow(messages);
}

kj::Promise<void> RpcMessageStream::writeNow(kj::ArrayPtr<Segments> messages) {
  if (m_held.empty() && messages.size() == 0) {
    return kj::READY_NOW;
  }
  auto held = kj::mv(m_held);
  m_held = kj::Vector<HeldMessage>();
  m_heldBytes = 0;
  auto all = kj::heapArrayBuilder<Segments>(held.size() + messages.size());
  for (auto& message : held) {
    all.add(message.segments);
  }
  for (auto message : messages) {
    all.add(message);
  }
  auto pieces = all.finish();
  ++m_writesPending;
  return kj::evalNow([&] { return capnp::writeMessages(m_inner, pieces); })
      .attach(kj::mv(held), kj::mv(pieces))
      .then([this] {
              --m_writesPending;
              if (m_writesPending == 0 && !m_held.empty() && m_options.timer == nullptr) {
                armBound();
              }
            },
            [this](kj::Exception&& exception) {
              --m_writesPending;
              kj::throwFatalException(kj::mv(exception));
            })
      .eagerlyEvaluate(nullptr);
}

void RpcMessageStream::startFlush() {
  m_flushPending = true;
  auto written = writeNow(nullptr).then([this] { m_flushPending = false; },
                                        [this](kj::Exception&& exception) {
                                          m_flushPending = false;
                                          if (m_writeFailure == nullptr) {
                                            m_writeFailure = kj::mv(exception);
                                          }
                                        });
  m_flush = written.fork();
}

kj::Maybe<int> RpcMessageStream::getSendBufferSize() {
  int size = 0;
  uint length = sizeof(size);
  m_inner.getsockopt(SOL_SOCKET, SO_SNDBUF, &size, &length);
  KJ_ASSERT(length == sizeof(size)) { return nullptr; }
  return size;
}

kj::Promise<void> RpcMessageStream::end() {
  m_ended = true;
  return writeBehindHeld(nullptr).then([this] { m_inner.shutdownWrite(); });
}

}  // namespace oxmira::kj_asio
