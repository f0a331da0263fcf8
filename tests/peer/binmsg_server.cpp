// Connection life of the binary-message server: hello, reading frames, replies and the faults
// that shape them. The requests themselves are in binmsg_requests.cpp, streaming in
// binmsg_streams.cpp.

#include "binmsg_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>

#include "peer.h"
#include "text_util.h"

namespace oxmira::testpeer {

using namespace binmsg;

namespace {

// Longest answer line the peer waits for before it calls the client broken.
constexpr size_t kMaxAnswerLine = 256;

bool isAnswerLine(const std::string& line, bool nx4) {
  if (nx4) return line == "proto bin 0" || line == "proto bin";
  for (const std::string_view prefix : {"proto bin v4 r", "proto bin r"}) {
    if (line.starts_with(prefix)) {
      const auto digits = std::string_view(line).substr(prefix.size());
      return !digits.empty() &&
             std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    }
  }
  return false;
}

// Rewrites the value frames of a reply for the value-frame faults.
void rewriteValueFrame(Bytes& frame, const FaultActions& a) {
  if (frame.size() < kHeaderSize + 8 || readLe(frame.data(), 2) != msg::kNodeValue) return;
  if (a.valueType) {
    frame[12] = static_cast<uint8_t>(*a.valueType);
    frame[13] = static_cast<uint8_t>(*a.valueType >> 8);
  }
  if (a.valueCount) {
    for (size_t i = 0; i < 4; ++i) frame[14 + i] = static_cast<uint8_t>(*a.valueCount >> (8 * i));
  }
  if (a.valuePathLength) {
    const size_t oldLength = readLe(frame.data() + 18, 2);
    if (kHeaderSize + 8 + oldLength > frame.size()) return;
    std::string path(reinterpret_cast<const char*>(frame.data() + 20), oldLength);
    path.resize(*a.valuePathLength, 'x');
    Bytes payload(frame.begin() + kHeaderSize, frame.begin() + kHeaderSize + 6);
    LePacker(payload).text(path).bytes(frame.data() + 20 + oldLength, frame.size() - 20 - oldLength);
    frame = makeFrame(msg::kNodeValue, static_cast<uint16_t>(readLe(frame.data() + 8, 2)), payload);
  }
}

}  // namespace

EmitOptions parseEmitOptions(const std::vector<std::string>& words) {
  EmitOptions o;
  for (const auto& word : words) {
    const auto eq = word.find('=');
    const std::string key = word.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : word.substr(eq + 1);
    const auto number = [&]() {
      const auto n = parseUnsigned(value);
      if (!n) throw std::invalid_argument("bad value for " + key + ": " + value);
      return *n;
    };
    if (key == "end") {
      o.endInto = static_cast<size_t>(number());
    } else if (key == "nack") {
      o.vector.nack = static_cast<uint16_t>(number());
    } else if (key == "zero") {
      o.vector.empty = true;
    } else if (key == "vframes") {
      o.vector.frames = static_cast<uint32_t>(number());
    } else if (key == "asciiz") {
      // An ASCIIZ block with a NUL inside its elements.
      o.vectorValue = VectorValue{kElementAsciiz, Bytes{'a', 'b', 'c', 0, 'd', 'e', 'f'}};
    } else if (key == "elements" || key == "vbig") {
      const uint64_t n = key == "vbig" ? 20000 : std::min<uint64_t>(number(), 1u << 22);
      VectorValue v;
      LePacker out(v.bytes);
      for (uint64_t i = 0; i < n; ++i) out.f64(static_cast<double>(i));
      o.vectorValue = std::move(v);
    } else if (key == "streamingerror") {
      o.capnp.streamingError = true;
    } else if (key == "none") {
      o.capnp.none = true;
    } else if (key == "largevector") {
      o.capnp.largeVector = true;
    } else if (key == "unknownkind") {
      o.capnp.unknownKind = true;
    } else if (key == "parentpath") {
      o.capnp.parentPath = true;
    } else if (key == "cntsingles") {
      o.capnp.counterSingles = true;
    } else if (key == "record") {
      if (value != "scope" && value != "reslog" && value != "pid" && value != "boxcar" && value != "waveform") {
        throw std::invalid_argument("record is scope, reslog, pid, boxcar or waveform");
      }
      o.capnp.record = value;
    } else if (key == "batch") {
      o.capnp.batchSamples = number();
      if (o.capnp.batchSamples == 0) throw std::invalid_argument("batch needs at least one sample");
    } else if (!parseScopeOption(word, o.scope)) {
      throw std::invalid_argument("unknown emit option " + word);
    }
  }
  return o;
}

BinmsgConnection::BinmsgConnection(Peer& peer, uint64_t id, std::string port,
                                   kj::Own<kj::AsyncIoStream> stream)
    : peer_(peer),
      id_(id),
      port_(std::move(port)),
      root_(peer.kernel(port_) ? peer.kernel(port_)->root() : std::string()),
      stream_(kj::mv(stream)),
      nx4_(peer.server().nx4),
      recordTraffic_(!peer.options().bench),
      tasks_(*this) {
  outbox_ = std::make_unique<Outbox>(
      *stream_, peer_.timer(), tasks_,
      Outbox::Callbacks{[this](Outbox::End how) { onEnded(how); },
                        [this](const kj::Exception& e) { onClientGone(e.getDescription().cStr()); }});
}

BinmsgConnection::~BinmsgConnection() = default;

void BinmsgConnection::taskFailed(kj::Exception&& exception) {
  onClientGone(exception.getDescription().cStr());
}

LogEvent BinmsgConnection::event(std::string_view kind) const {
  LogEvent e(kind);
  e.set("conn", id_).set("port", port_).set("proto", "binmsg");
  return e;
}

void BinmsgConnection::start(bool textHello, bool binaryHelloSent) {
  binaryHelloSent_ = binaryHelloSent;
  int one = 1;
  try {
    stream_->setsockopt(IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  } catch (const kj::Exception&) {
    // Not a TCP stream: nothing to tune.
  }
  peer_.recorder().record(event("accept"));
  if (textHello) sendHello();
  tasks_.add(readLoop());
}

void BinmsgConnection::sendHello() {
  auto fault = peer_.faults().take(FaultStage::Accept, port_, nullptr);
  if (fault && fault->actions.dribble) outbox_->setDribble(*fault->actions.dribble);
  const auto line = peer_.server().helloLine();
  Reply hello;
  hello.textHello = true;
  hello.frames.push_back(Bytes(line.begin(), line.end()));
  hello.fault = std::move(fault);
  deliver(std::move(hello));
}

Bytes binaryHelloFrame(const ServerIdentity& server) {
  Bytes payload;
  LePacker(payload).u16(server.year).u16(server.month).u16(server.patch);
  return makeFrame(msg::kBinaryHello, 0, payload);
}

void BinmsgConnection::sendBinaryHello() {
  Reply hello;
  hello.frames.push_back(binaryHelloFrame(peer_.server()));
  hello.fault = peer_.faults().take(FaultStage::AfterHello, port_, nullptr);
  deliver(std::move(hello));
}

void BinmsgConnection::makeReadRoom() {
  if (inpos_ == inend_) inpos_ = inend_ = 0;
  if (inbuf_.size() - inend_ >= kMinReadRoom) return;
  // The bytes not yet taken move to the front; a frame larger than the buffer makes it grow.
  std::copy(inbuf_.begin() + static_cast<std::ptrdiff_t>(inpos_),
            inbuf_.begin() + static_cast<std::ptrdiff_t>(inend_), inbuf_.begin());
  inend_ -= inpos_;
  inpos_ = 0;
  if (inbuf_.size() - inend_ < kMinReadRoom) inbuf_.resize(inend_ + kReadRoom);
}

kj::Promise<void> BinmsgConnection::readLoop() {
  makeReadRoom();
  return stream_->tryRead(inbuf_.data() + inend_, 1, inbuf_.size() - inend_)
      .then(
          [this](size_t n) -> kj::Promise<void> {
            if (n == 0) {
              onClientGone("");
              return kj::READY_NOW;
            }
            inend_ += n;
            try {
              onBytes();
            } catch (const std::exception& e) {
              // A fault of the peer itself: the test sees it in the log and on stderr.
              std::fprintf(stderr, "test-peer: connection %llu: %s\n", static_cast<unsigned long long>(id_),
                           e.what());
              auto ev = event("peer-error");
              ev.set("error", e.what());
              peer_.recorder().record(ev);
              drop(true);
            }
            if (gone_) return kj::READY_NOW;
            return readLoop();
          },
          [this](kj::Exception&& e) { onClientGone(e.getDescription().cStr()); });
}

void BinmsgConnection::onBytes() {
  while (!gone_ && inpos_ < inend_) {
    if (phase_ == Phase::Closing) {
      inpos_ = inend_;
      break;
    }
    if (phase_ == Phase::Hello) {
      const auto begin = inbuf_.begin() + static_cast<std::ptrdiff_t>(inpos_);
      const auto end = inbuf_.begin() + static_cast<std::ptrdiff_t>(inend_);
      const auto lf = std::find(begin, end, '\n');
      if (lf == end) {
        if (inend_ - inpos_ > kMaxAnswerLine) {
          Bytes head(begin, end);
          violation("no answer line within 256 bytes", head);
          drop(false);
        }
        break;
      }
      std::string line(begin, lf);
      inpos_ = static_cast<size_t>(lf - inbuf_.begin()) + 1;
      onAnswerLine(line);
      continue;
    }
    size_t consumed = 0;
    if (takeVectorChunk(std::span<const uint8_t>(inbuf_).subspan(inpos_, inend_ - inpos_), consumed)) {
      inpos_ += consumed;
      continue;
    }
    std::optional<ClientFrame> frame;
    try {
      frame = takeFrame(inbuf_.data() + inpos_, inend_ - inpos_, consumed);
    } catch (const DecodeError& e) {
      Bytes head(inbuf_.begin() + static_cast<std::ptrdiff_t>(inpos_),
                 inbuf_.begin() + static_cast<std::ptrdiff_t>(std::min(inend_, inpos_ + kHeaderSize)));
      violation(e.what(), head);
      drop(false);
      break;
    }
    if (!frame) break;
    inpos_ += consumed;
    onFrame(std::move(*frame));
  }
}

void BinmsgConnection::onAnswerLine(const std::string& line) {
  const bool valid = isAnswerLine(line, nx4_);
  auto e = event("answer");
  e.set("dir", "in").set("line", line).set("valid", valid);
  if (!nx4_) {
    e.set("level", std::string_view(line.starts_with("proto bin v4") ? "4-6" : "0-1"));
  } else {
    e.set("level", std::string_view(line == "proto bin 0" ? "0" : "1"));
  }
  peer_.recorder().record(e);
  if (!valid && peer_.options().strict) violation("unexpected answer line: " + line);
  phase_ = Phase::Frames;
  if (!binaryHelloSent_) sendBinaryHello();
}

void BinmsgConnection::violation(const std::string& what, std::span<const uint8_t> raw) {
  auto e = event("violation");
  e.set("reason", what);
  if (!raw.empty()) e.hex("hex", raw.data(), raw.size());
  peer_.recorder().record(e);
}

void BinmsgConnection::onClientGone(const std::string& why) {
  if (gone_) return;
  gone_ = true;
  auto e = event("closed-by-client");
  if (!why.empty()) e.set("error", why);
  peer_.recorder().record(e);
  peer_.forget(id_);
}

void BinmsgConnection::onEnded(Outbox::End how) {
  phase_ = Phase::Closing;
  auto e = event("closed-by-peer");
  e.set("how", how == Outbox::End::Rst ? "rst" : "fin");
  peer_.recorder().record(e);
  if (how == Outbox::End::Rst) {
    // A zero linger time makes the close send RST instead of FIN.
    struct linger hard {
      1, 0
    };
    try {
      stream_->setsockopt(SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    } catch (const kj::Exception&) {
    }
    gone_ = true;
    peer_.forget(id_);
  }
  // After a FIN the read loop drains until the client closes too.
}

void BinmsgConnection::drop(bool rst) {
  if (gone_) return;
  phase_ = Phase::Closing;
  if (rst) {
    onEnded(Outbox::End::Rst);
  } else {
    outbox_->endNow(Outbox::End::Fin);
  }
}

void BinmsgConnection::onFrame(ClientFrame frame) {
  Request request;
  request.frame = std::move(frame);
  request.index = ++requests_;
  try {
    decode(request);
  } catch (const DecodeError& e) {
    auto ev = event(messageTypeName(request.frame.type));
    ev.set("dir", "in").set("type", static_cast<unsigned>(request.frame.type));
    ev.set("ref", static_cast<unsigned>(request.frame.reference))
        .hex("hex", request.frame.raw.data(), request.frame.raw.size());
    peer_.recorder().record(ev);
    violation(std::string("malformed ") + messageTypeName(request.frame.type) + ": " + e.what(),
              request.frame.raw);
    if (request.frame.reference != 0) {
      reply(request, {errorFrame(request.frame.reference, 0x801F, "malformed request")});
    }
    return;
  }
  if (recordTraffic_) recordRequest(request);
  if (request.frame.type == msg::kSetVectorRequest) {
    // A chunk's acknowledgement carries no value and no time: the streams need no catching up before it,
    // and the thousands of chunks of a large vector no look at the clock.
    handle(request, 0);
    return;
  }
  const uint64_t now = peer_.clock().now();
  catchUp(now);
  handle(request, now);
}

std::optional<Fault> BinmsgConnection::takeFault(const Request& request) {
  RequestInfo info;
  info.type = request.frame.type;
  info.path = request.frame.path;
  info.index = request.index;
  return peer_.faults().take(FaultStage::Request, port_, &info);
}

void BinmsgConnection::reply(const Request& request, Bytes frame) {
  auto fault = takeFault(request);
  if (!fault) {
    // A reply of one frame and no fault, as most are, goes out as it is.
    if (outbox_->finished() || gone_) return;
    if (recordTraffic_) recordOut(frame);
    outbox_->write(std::move(frame));
    return;
  }
  std::vector<Bytes> frames;
  frames.push_back(std::move(frame));
  reply(request, std::move(frames), std::move(fault));
}

void BinmsgConnection::reply(const Request& request, std::vector<Bytes> frames) {
  reply(request, std::move(frames), takeFault(request));
}

void BinmsgConnection::reply(const Request& request, std::vector<Bytes> frames, std::optional<Fault> fault) {
  Reply r;
  r.reference = request.frame.reference;
  r.frames = std::move(frames);
  r.fault = std::move(fault);
  deliver(std::move(r));
}

void BinmsgConnection::deliver(Reply r) {
  if (r.fault) {
    auto e = event("fault");
    e.set("fault", r.fault->id).set("spec", r.fault->spec).set("ref", static_cast<unsigned>(r.reference));
    peer_.recorder().record(e);
    const auto& a = r.fault->actions;
    if (a.blackhole) {
      peer_.hole(id_);
      return;
    }
    if (a.error) {
      r.frames = {errorFrame(r.reference, a.error->first, a.error->second)};
      r.textHello = false;
    } else if (a.replace) {
      r.frames.clear();
      for (const auto& spec : *a.replace) {
        r.frames.push_back(makeFrame(spec.type, spec.reference.value_or(r.reference), spec.payload));
      }
      r.textHello = false;
    } else if (a.raw) {
      r.frames = {*a.raw};
    }
    if (a.valueType || a.valueCount || a.valuePathLength) {
      for (auto& frame : r.frames) rewriteValueFrame(frame, a);
    }
    if (a.stall) {
      hold(std::move(r), true, 0);
      return;
    }
    if (a.delayMs && !a.closeAfter) {
      const auto ms = *a.delayMs;
      hold(std::move(r), false, ms);
      return;
    }
  }
  push(std::move(r));
}

void BinmsgConnection::hold(Reply r, bool stalled, uint32_t delayMs) {
  const uint64_t seq = ++heldSeq_;
  const uint64_t faultId = r.fault ? r.fault->id : 0;
  held_.push_back(Held{seq, faultId, stalled, std::move(r)});
  if (!stalled) {
    tasks_.add(
        peer_.timer().afterDelay(delayMs * kj::MILLISECONDS).then([this, seq]() { releaseHeld(seq); }));
  }
}

void BinmsgConnection::releaseHeld(uint64_t seq) {
  const auto it = std::find_if(held_.begin(), held_.end(), [seq](const Held& h) { return h.seq == seq; });
  if (it == held_.end()) return;  // cancelled
  auto r = std::move(it->reply);
  held_.erase(it);
  push(std::move(r));
}

size_t BinmsgConnection::release(uint64_t faultId) {
  std::vector<uint64_t> seqs;
  for (const auto& h : held_) {
    if (h.stalled && h.faultId == faultId) seqs.push_back(h.seq);
  }
  for (auto seq : seqs) releaseHeld(seq);
  return seqs.size();
}

void BinmsgConnection::push(Reply r) {
  if (outbox_->finished() || gone_) return;
  if (!r.fault && r.frames.size() == 1) {
    if (recordTraffic_) recordOut(r.frames.front(), r.textHello);
    outbox_->write(std::move(r.frames.front()));
    return;
  }
  const FaultActions* a = r.fault ? &r.fault->actions : nullptr;
  Bytes bytes = a ? a->garbage : Bytes{};
  const bool replaced = a && (a->close || a->rst);
  if (!replaced) {
    size_t total = bytes.size();
    for (const auto& frame : r.frames) total += frame.size();
    bytes.reserve(total);
    for (const auto& frame : r.frames) {
      if (recordTraffic_) recordOut(frame, r.textHello);
      bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
  }
  const bool truncated = a && a->truncate;
  if (truncated && *a->truncate < bytes.size()) bytes.resize(*a->truncate);
  outbox_->write(std::move(bytes), a && a->dribble ? *a->dribble : 0);
  if (truncated || (a && a->close)) {
    phase_ = Phase::Closing;
    outbox_->end(Outbox::End::Fin);
  } else if (a && a->rst) {
    phase_ = Phase::Closing;
    outbox_->end(Outbox::End::Rst);
  } else if (a && a->closeAfter) {
    closeAfterReply(a->delayMs.value_or(0));
  }
}

void BinmsgConnection::closeAfterReply(uint32_t delayMs) {
  if (delayMs == 0) {
    phase_ = Phase::Closing;
    outbox_->end(Outbox::End::Fin);
    return;
  }
  tasks_.add(peer_.timer().afterDelay(delayMs * kj::MILLISECONDS).then([this]() {
    if (outbox_->finished() || gone_) return;
    phase_ = Phase::Closing;
    outbox_->end(Outbox::End::Fin);
  }));
}

void BinmsgConnection::recordOut(const Bytes& frame, bool textHello) {
  if (textHello) {
    auto e = event("hello-sent");
    std::string line(frame.begin(), frame.end());
    if (!line.empty() && line.back() == '\n') line.pop_back();
    e.set("dir", "out").set("line", line);
    peer_.recorder().record(e);
    return;
  }
  if (frame.size() < kHeaderSize) {
    auto e = event("raw");
    e.set("dir", "out").hex("hex", frame);
    peer_.recorder().record(e);
    return;
  }
  const auto type = static_cast<uint16_t>(readLe(frame.data(), 2));
  auto e = event(messageTypeName(type));
  e.set("dir", "out")
      .set("type", static_cast<unsigned>(type))
      .set("ref", static_cast<unsigned>(readLe(frame.data() + 8, 2)))
      .hex("hex", frame);
  peer_.recorder().record(e);
}

Bytes BinmsgConnection::statusFrame(uint16_t type, uint16_t reference, uint32_t status) {
  Bytes frame;
  frame.reserve(kHeaderSize + 4);
  const size_t start = beginFrame(frame, type, reference);
  LePacker(frame).u32(status);
  endFrame(frame, start);
  return frame;
}

Bytes BinmsgConnection::errorFrame(uint16_t reference, uint16_t code, std::string_view message) {
  return makeFrame(msg::kErrorReply, reference, errorReplyPayload(code, message));
}

Bytes BinmsgConnection::valueFrame(uint16_t reference, const Node& node, uint64_t now) {
  const auto value = getValueOf(node, now, peer_.server().plainGets);
  Bytes frame;
  frame.reserve(kHeaderSize + 8 + node.path.size() + value->data.size());
  const size_t start = beginFrame(frame, msg::kNodeValue, reference);
  appendValuePayload(frame, value->valueType, 1, node.path, value->data);
  endFrame(frame, start);
  return frame;
}

}  // namespace oxmira::testpeer
