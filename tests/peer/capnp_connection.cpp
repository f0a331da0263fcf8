// Connection life of orchestrator fronts and Cap'n Proto kernel ports: the 256-byte hello, the
// HTTP upgrade, the hand-over to RPC (or to the binary-message server) and the faults that shape
// the bytes before RPC and the RPC messages after.

#include "capnp_connection.h"

#include <capnp/message.h>
#include <capnp/rpc-twoparty.h>
#include <capnp/serialize.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>

#include "binmsg_server.h"
#include "capnp_services.h"
#include "http_upgrade.h"
#include "peer.h"
#include "text_util.h"

namespace oxmira::testpeer {

namespace {
namespace oc = oxmira_capnp;
}  // namespace

// Named rather than anonymous: `CapnpConnection::Rpc` (declared in the header, so not local to this file)
// holds one as a member.
namespace capnp_connection_detail {

// Forwards a connection's stream to the RPC system, with the message faults of the calls: raw bytes
// before the next message, or that message cut after N bytes and the stream shut down.
class FaultStream final : public kj::AsyncIoStream {
 public:
  // Holds only a reference: the wrapped stream has to outlive this object and the RPC system that
  // writes through it.
  explicit FaultStream(kj::AsyncIoStream& inner) : inner_(inner) {}

  // Used up by the write it precedes.
  Bytes garbage;
  // Counts bytes of the message alone; garbage sent in front of it is not included.
  std::optional<size_t> truncate;
  // Runs once the next message is written (a `close-after` fault's close).
  std::function<void()> afterNext;

  kj::Promise<size_t> read(void* buffer, size_t minBytes, size_t maxBytes) override {
    return inner_.read(buffer, minBytes, maxBytes);
  }
  kj::Promise<size_t> tryRead(void* buffer, size_t minBytes, size_t maxBytes) override {
    return inner_.tryRead(buffer, minBytes, maxBytes);
  }
  // Goes through the gathering overload, so the faults and the cut apply to both forms of write.
  kj::Promise<void> write(const void* buffer, size_t size) override {
    const kj::ArrayPtr<const kj::byte> piece(static_cast<const kj::byte*>(buffer), size);
    return write(kj::arrayPtr(&piece, 1));
  }
  kj::Promise<void> write(kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> pieces) override {
    // Later writes report success, so the RPC system carries on without an error although nothing
    // more is sent.
    if (cut_) return kj::READY_NOW;  // the client only sees the cut message
    if (afterNext) {
      // The callback is taken out before the write begins, so a further write cannot run it a
      // second time.
      return inner_.write(pieces).then([next = std::exchange(afterNext, {})]() { next(); });
    }
    if (garbage.empty() && !truncate) return inner_.write(pieces);
    auto bytes = std::exchange(garbage, {});
    // Remembered so that the cut falls inside the message: with 4 bytes of garbage, a truncate of
    // 10 and a message of 100 bytes, 14 bytes go out.
    const size_t before = bytes.size();
    for (const auto& p : pieces) bytes.insert(bytes.end(), p.begin(), p.end());
    if (truncate) {
      bytes.resize(std::min(bytes.size(), before + *truncate));
      cut_ = true;
    }
    // The joined bytes exist only here and the write may finish on a later turn, so the array is
    // attached to the promise to stay alive until then.
    auto owned = kj::heapArray<kj::byte>(bytes.data(), bytes.size());
    auto promise = inner_.write(owned.begin(), owned.size()).attach(kj::mv(owned));
    if (!cut_) return promise;
    // The write side is shut only after the cut bytes are out; the read side stays open.
    return promise.then([this]() { inner_.shutdownWrite(); });
  }
  kj::Promise<void> whenWriteDisconnected() override { return inner_.whenWriteDisconnected(); }
  void shutdownWrite() override { inner_.shutdownWrite(); }
  void abortRead() override { inner_.abortRead(); }
  void getsockopt(int level, int option, void* value, kj::uint* length) override {
    inner_.getsockopt(level, option, value, length);
  }
  void setsockopt(int level, int option, const void* value, kj::uint length) override {
    inner_.setsockopt(level, option, value, length);
  }
  void getsockname(struct sockaddr* addr, kj::uint* length) override { inner_.getsockname(addr, length); }
  void getpeername(struct sockaddr* addr, kj::uint* length) override { inner_.getpeername(addr, length); }

 private:
  kj::AsyncIoStream& inner_;
  bool cut_ = false;
};

}  // namespace capnp_connection_detail

namespace {

capnp::ReaderOptions rpcReaderOptions() {
  capnp::ReaderOptions options;
  // Cap'n Proto counts the words read from a message against this limit, 64 MiB by default, and
  // also refuses a message larger than it. At the maximum, large values get through.
  options.traversalLimitInWords = std::numeric_limits<uint64_t>::max();
  options.nestingLimit = 64;
  return options;
}

std::string productVersion(const ServerIdentity& server) {
  return fmt::format("{}.{}.{}", server.year, server.month, server.patch);
}

// The result includes the segment table in front of the segments, as a reader of a serialized
// message expects. The bytes are copied because `words` frees its memory on return.
Bytes flatMessage(capnp::MessageBuilder& message) {
  const auto words = capnp::messageToFlatArray(message);
  const auto bytes = words.asBytes();
  return Bytes(bytes.begin(), bytes.end());
}

}  // namespace

// Members are built in this order and destroyed in reverse: the RPC system uses the network and
// the network uses the stream, so each goes before what it stands on.
struct CapnpConnection::Rpc {
  Rpc(kj::AsyncIoStream& raw) : stream(raw), network(stream, capnp::rpc::twoparty::Side::SERVER, rpcReaderOptions()) {}

  capnp_connection_detail::FaultStream stream;
  capnp::TwoPartyVatNetwork network;
  // Empty until startRpc has a bootstrap capability, which for a kernel needs the session first.
  kj::Maybe<capnp::RpcSystem<capnp::rpc::twoparty::VatId>> system;
  std::shared_ptr<SessionContext> session;  // kernel sessions; goes before the RPC system
};

// `kernel` must be set for Role::Kernel, since sendHello and startRpc use it. The outbox writes to
// the raw stream and carries everything sent before RPC; RPC messages go through Rpc::stream
// instead.
CapnpConnection::CapnpConnection(Peer& peer, uint64_t id, std::string port, kj::Own<kj::AsyncIoStream> stream,
                                 Role role, Kernel* kernel)
    : peer_(peer), id_(id), port_(std::move(port)), stream_(kj::mv(stream)), role_(role), kernel_(kernel), tasks_(*this) {
  outbox_ = std::make_unique<Outbox>(
      *stream_, peer_.timer(), tasks_,
      Outbox::Callbacks{[this](Outbox::End how) { onEnded(how); },
                        [this](const kj::Exception& e) { onClientGone(e.getDescription().cStr()); }});
}

CapnpConnection::~CapnpConnection() {
  // The session context goes first: its streams hold capabilities of the RPC system. A call still under way (a
  // delayed answer) holds the context beyond the connection: its streams, which report to the connection,
  // end now.
  alive_.reset();
  if (rpc_ && rpc_->session) {
    endSessionStreams(*rpc_->session);
    rpc_->session.reset();
  }
}

// A failure of any task in `tasks_`, such as a read error, ends the connection as if the client
// had gone.
void CapnpConnection::taskFailed(kj::Exception&& exception) {
  onClientGone(exception.getDescription().cStr());
}

LogEvent CapnpConnection::event(std::string_view kind) const {
  LogEvent e(kind);
  e.set("conn", id_).set("port", port_).set("proto", "capnp");
  return e;
}

// Only records. Where a violation should also end the connection, the caller drops it.
void CapnpConnection::violation(const std::string& what) {
  auto e = event("violation");
  e.set("reason", what);
  peer_.recorder().record(e);
}

bool CapnpConnection::strict() const {
  return peer_.options().strict;
}

void CapnpConnection::start() {
  int one = 1;
  try {
    // Without this the system may hold back small writes and join them, which would blur the
    // pieces of a dribbled answer.
    stream_->setsockopt(IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  } catch (const kj::Exception&) {
    // Not a TCP stream: nothing to tune.
  }
  peer_.recorder().record(event("accept"));
  sendHello();
}

void CapnpConnection::sendHello() {
  HelloFields fields;
  const auto k7ver = peer_.server().versionText();
  if (role_ == Role::Kernel) {
    fields = {"drn", "capnp", kernel_->schema, k7ver};
  } else {
    fields = {"orchestrator", role_ == Role::OrchHttp ? "http" : "capnp", peer_.options().schema, k7ver};
  }
  const auto hello = buildHello(fields, peer_.hellos().take(port_));
  // Kept for startRpc, so that the session is made with the schema the hello announced; "1.0.0"
  // stands in when the hello carries none.
  announcedSchema_ = hello.schema.value_or("1.0.0");
  auto e = event("hello-sent");
  std::string text(hello.bytes.begin(), hello.bytes.end());
  // The log shows only the text before the first newline or NUL. The explicit length 2 keeps the
  // NUL in the set of characters searched for; without it the view would end before it.
  text = std::string(trim(text.substr(0, text.find_first_of(std::string_view("\n\0", 2)))));
  e.set("dir", "out").set("text", text).set("size", static_cast<uint64_t>(hello.bytes.size())).hex("hex", hello.bytes);
  peer_.recorder().record(e);
  const bool closeAfter = hello.closeAfter;
  writeShaped(hello.bytes, peer_.faults().take(FaultStage::Accept, port_, nullptr), [this, closeAfter]() {
    if (closeAfter) {
      outbox_->end(Outbox::End::Fin);
      return;
    }
    afterHello();
  });
}

// The stage after the hello depends on the role. A fault armed for this point is run with an empty
// body, so the client sees just the fault's own bytes, if any, before the stage begins.
void CapnpConnection::afterHello() {
  auto next = [this]() {
    switch (role_) {
      case Role::OrchCapnp:
        startRpc(nullptr, announcedSchema_);
        break;
      case Role::OrchHttp:
        readHttpHead();
        break;
      case Role::Kernel:
        startRpc(kernel_, announcedSchema_);
        break;
    }
  };
  auto fault = peer_.faults().take(FaultStage::AfterHello, port_, nullptr);
  if (!fault) {
    next();
    return;
  }
  writeShaped({}, fault, kj::mv(next));
}

// Writes `bytes` as the fault shapes them and runs `next` once they are written. The order of the
// checks decides between combined actions: a black hole beats everything, close and rst beat raw
// and truncate, and a stall beats a delay. `next` does not run after a black hole, a close, a
// reset or a cut, so the connection goes no further.
void CapnpConnection::writeShaped(Bytes bytes, const std::optional<Fault>& fault, std::function<void()> next) {
  if (gone_ || ended_) return;
  if (!fault) {
    outbox_->write(std::move(bytes));
    outbox_->whenWritten(std::move(next));
    return;
  }
  auto e = event("fault");
  e.set("fault", fault->id).set("spec", fault->spec);
  peer_.recorder().record(e);
  const auto& a = fault->actions;
  if (a.blackhole) {
    peer_.hole(id_);
    return;
  }
  Bytes out = a.garbage;
  // Garbage still goes out before the close; the real bytes do not.
  if (a.close || a.rst) {
    outbox_->write(std::move(out));
    ended_ = true;
    outbox_->end(a.rst ? Outbox::End::Rst : Outbox::End::Fin);
    return;
  }
  const Bytes& body = a.raw ? *a.raw : bytes;
  out.insert(out.end(), body.begin(), body.end());
  // This limit covers garbage and body together: 4 bytes of garbage, a body of 256 and a truncate
  // of 100 leave 96 bytes of the body.
  if (a.truncate) {
    out.resize(std::min(out.size(), *a.truncate));
    outbox_->write(std::move(out));
    ended_ = true;
    outbox_->end(Outbox::End::Fin);
    return;
  }
  const size_t piece = a.dribble.value_or(0);
  auto send = [this, out = std::move(out), piece, next = std::move(next)]() mutable {
    outbox_->write(std::move(out), piece);
    outbox_->whenWritten(std::move(next));
  };
  // The task belongs to the connection, so if the connection goes first the held bytes are not
  // sent.
  if (a.stall) {
    tasks_.add(stalled(fault->id).then(kj::mv(send)));
  } else if (a.delayMs) {
    tasks_.add(peer_.timer().afterDelay(*a.delayMs * kj::MILLISECONDS).then(kj::mv(send)));
  } else {
    send();
  }
}

// The returned promise waits until release is called with the same fault id. Several waits may
// share one id.
kj::Promise<void> CapnpConnection::stalled(uint64_t faultId) {
  auto paf = kj::newPromiseAndFulfiller<void>();
  stalls_.emplace_back(faultId, kj::mv(paf.fulfiller));
  return kj::mv(paf.promise);
}

size_t CapnpConnection::release(uint64_t faultId) {
  size_t n = binmsg_ ? binmsg_->release(faultId) : 0;
  for (auto it = stalls_.begin(); it != stalls_.end();) {
    if (it->first == faultId) {
      // Fulfilling only schedules the waiting continuation for a later turn, so `stalls_` does not
      // change under this loop.
      it->second->fulfill();
      it = stalls_.erase(it);
      ++n;
    } else {
      ++it;
    }
  }
  return n;
}

// Reads until the blank line that ends the head is in `inbuf_`, calling itself after each piece.
// The search starts from the front each time, so an end mark split between two reads is found.
void CapnpConnection::readHttpHead() {
  static constexpr std::string_view kEnd = "\r\n\r\n";
  const auto end = std::search(inbuf_.begin(), inbuf_.end(), kEnd.begin(), kEnd.end());
  if (end != inbuf_.end()) {
    onHttpHead(static_cast<size_t>(end - inbuf_.begin()) + kEnd.size());
    return;
  }
  // Checked only when the end mark is missing, and before the next read, so the buffer can pass
  // the limit by up to one read of 4096 bytes.
  if (inbuf_.size() > kMaxHttpHead) {
    violation("no request head within 16 KiB");
    drop(false);
    return;
  }
  auto buffer = kj::heapArray<kj::byte>(4096);
  // Taken before `buffer` moves into the attachment below; moving the array leaves its memory
  // where it is, so the pointer holds until the read is done.
  auto* data = buffer.begin();
  tasks_.add(stream_->tryRead(data, 1, buffer.size())
                 .then([this, data](size_t n) {
                   if (n == 0) {
                     onClientGone("");
                     return;
                   }
                   inbuf_.insert(inbuf_.end(), data, data + n);
                   readHttpHead();
                 })
                 .attach(kj::mv(buffer)));
}

void CapnpConnection::onHttpHead(size_t headEnd) {
  const std::string text(inbuf_.begin(), inbuf_.begin() + static_cast<std::ptrdiff_t>(headEnd));
  // `headEnd` counts the four bytes of the end mark, which the parser does not get.
  const auto head = parseRequestHead(std::string_view(text).substr(0, headEnd - 4));
  auto e = event("upgrade-request");
  e.set("dir", "in");
  if (!head) {
    e.set("head", text);
    peer_.recorder().record(e);
    violation("not an HTTP request head");
    drop(false);
    return;
  }
  const auto dest = head->destination();
  e.set("method", head->method).set("target", head->target).set("path", head->path).set("dest", dest);
  for (const auto& [k, v] : head->query) e.set("q." + k, v);
  for (const auto& [k, v] : head->headers) e.set("h." + toLower(k), v);
  peer_.recorder().record(e);

  // What the client must send: a GET without a body, asking to upgrade to either protocol.
  const auto expect = [&](bool ok, const std::string& what) {
    if (!ok) violation(what);
  };
  // These checks only record violations; the answer below is chosen without regard to them.
  expect(head->method == "GET" && head->version == "HTTP/1.1", "request line " + head->method + " " + head->version);
  if (head->header("Content-Length") || head->header("Transfer-Encoding")) violation("request announces a body");
  // The client may not speak the new protocol until it has seen the 101, so bytes behind the head
  // are reported.
  if (inbuf_.size() > headEnd) violation("bytes after the request head before the answer");
  if (strict()) {
    expect(toLower(head->header("Connection").value_or("")) == "upgrade", "Connection header");
    expect(head->header("Upgrade").value_or("") == "capnp,binmsg", "Upgrade header");
    expect(head->header("Accept").value_or("") == "application/capnp", "Accept header");
    expect(head->header("Host").has_value(), "Host header");
  }

  Kernel* kernel = peer_.kernel(dest);
  HttpAnswer answer;
  // A planned answer for this destination wins over what the kernel itself would give.
  if (const auto planned = peer_.http().find(dest)) {
    answer = *planned;
  } else if (kernel) {
    answer.status = 101;
    answer.variant = kernel->proto;
  } else {
    answer.status = 404;
    answer.variant = "err";
  }
  // Status 101 goes on to use the kernel and 200 describes it, so without one the whole plan is
  // replaced by a plain 404, its other fields back at their defaults.
  if (!kernel && (answer.status == 101 || answer.status == 200)) {
    answer = HttpAnswer{};
    answer.status = 404;
    answer.variant = "err";
  }
  if (answer.silent) {
    auto s = event("upgrade-answer");
    s.set("dir", "out").set("status", "silent");
    peer_.recorder().record(s);
    return;  // never answers; the client's time-out ends it
  }

  // The variant decides which protocol follows the 101. The text of the Upgrade header can be set
  // apart from it and changes nothing in what is served.
  const bool binmsg = answer.status == 101 && answer.variant == "binmsg";
  const std::string uid = answer.badUid ? "not-a-uid" : kernel ? kernel->uid : "";
  std::string version;
  if (kernel) version = binmsg ? productVersion(peer_.server()) : kernel->schema;
  // This value also becomes the schema of the RPC session, even when `noVersion` keeps the header
  // out of the answer.
  if (answer.version) version = *answer.version;

  std::string lines;
  const auto header = [&lines](std::string_view name, std::string_view value) {
    lines += fmt::format("{}: {}\r\n", name, value);
  };
  const auto identity = [&]() {
    if (!answer.noUid && !uid.empty()) header("Oxmira-Kernel-Uid", uid);
  };
  Bytes body;
  std::string status;
  bool keepOpen = false;
  switch (answer.status) {
    case 101:
      status = "101 Switching Protocols";
      header("Connection", "Upgrade");
      if (!answer.noUpgrade) header("Upgrade", answer.upgrade.value_or(answer.variant));
      identity();
      if (!answer.noVersion && !version.empty()) header("Oxmira-Kernel-Version", version);
      keepOpen = true;
      break;
    case 200:
    case 404: {
      status = answer.status == 200 ? "200 OK" : "404 Not Found";
      capnp::MallocMessageBuilder message;
      auto result = message.initRoot<oc::Result<oc::KernelDescriptor, oc::Orchestrator::Error>>();
      if (answer.status == 404 && answer.variant == "err") {
        auto err = result.initErr();
        const auto code = orchestratorErrorCode(answer.errorCode);
        // An error name that orchestratorErrorCode does not know is sent as code 2.
        err.setCode(static_cast<oc::Orchestrator::ErrorCode>(code.value_or(2)));
        err.setMessage("test-peer: no kernel for " + (dest.empty() ? head->path : dest));
      } else if (kernel) {
        fillDescriptor(result.initOk(), *kernel, peer_.closedPort(), answer.variant == "port0" ? "port0" : "");
      }
      body = flatMessage(message);
      if (answer.variant == "text") {
        const std::string t = "kernel not found";
        body.assign(t.begin(), t.end());
        header("Content-Type", "text/plain");
      } else if (answer.variant != "nocontenttype") {
        header("Content-Type", "application/capnp");
      }
      if (answer.status == 200) identity();
      header("Content-Length", std::to_string(body.size()));
      header("Connection", "close");
      // Content-Length was written from the full size before this cut: a body of 120 bytes is
      // announced as 120, then 60 bytes and the FIN follow.
      if (answer.variant == "truncated") body.resize(body.size() / 2);
      break;
    }
    default:
      status = fmt::format("{} Odd Status", answer.status);
      header("Content-Length", "0");
      header("Connection", "close");
      break;
  }
  const std::string headText = "HTTP/1.1 " + status + "\r\n" + lines + "\r\n";
  Bytes bytes(headText.begin(), headText.end());
  bytes.insert(bytes.end(), body.begin(), body.end());
  // The binary hello joins the 101 in one write, so the client may get both in a single read.
  // startBinmsg is told, so that it is not sent twice.
  const bool helloSent = binmsg && answer.helloFirst;
  if (helloSent) {
    const Bytes hello = binaryHelloFrame(peer_.server());
    bytes.insert(bytes.end(), hello.begin(), hello.end());
  }
  auto s = event("upgrade-answer");
  s.set("dir", "out").set("status", static_cast<int64_t>(answer.status)).set("head", headText).hex("hex", bytes);
  peer_.recorder().record(s);
  inbuf_.clear();

  // The upgrade is matched against armed faults like a request. Its index is 1 because a
  // connection reads just one request head.
  RequestInfo info;
  info.method = "upgrade";
  info.path = head->target;
  info.index = 1;
  auto fault = peer_.faults().take(FaultStage::Request, "http", &info);
  // Everything is captured by value: a stall or delay can run this long after the locals are gone.
  // `kernel` is a bare pointer and must still be valid then.
  writeShaped(std::move(bytes), fault, [this, keepOpen, binmsg, helloSent, kernel, version]() {
    if (!keepOpen) {
      ended_ = true;
      outbox_->end(Outbox::End::Fin);
    } else if (binmsg) {
      startBinmsg(*kernel, helloSent);
    } else {
      startRpc(kernel, version);
    }
  });
}

// Without a kernel the client gets the orchestrator as bootstrap, with one a session. The
// bootstrap has to exist before makeRpcServer, which starts serving the stream with it.
void CapnpConnection::startRpc(Kernel* kernel, std::string schema) {
  if (gone_) return;
  rpc_ = std::make_unique<Rpc>(*stream_);
  capnp::Capability::Client bootstrap = nullptr;
  if (kernel) {
    rpc_->session = std::make_shared<SessionContext>(*this, *kernel, schema);
    bootstrap = makeSession(rpc_->session);
  } else {
    bootstrap = makeOrchestrator(*this);
  }
  rpc_->system = capnp::makeRpcServer(rpc_->network, kj::mv(bootstrap));
  auto e = event("rpc-start");
  e.set("bootstrap", kernel ? "Session" : "Orchestrator");
  if (kernel) e.set("kernel", kernel->name).set("schema", schema);
  peer_.recorder().record(e);
  tasks_.add(rpc_->network.onDisconnect().then([this]() { onClientGone(""); }));
}

void CapnpConnection::startBinmsg(Kernel& kernel, bool binaryHelloSent) {
  auto e = event("upgraded");
  e.set("to", "binmsg").set("kernel", kernel.name);
  peer_.recorder().record(e);
  // The stream moves to the new connection and `stream_` is null from here on. This object stays
  // as a shell that passes calls on to `binmsg_`.
  binmsg_ = std::make_unique<BinmsgConnection>(peer_, id_, kernel.name, kj::mv(stream_));
  binmsg_->start(false, binaryHelloSent);
}

// Arms faults for the next message the RPC system writes, so it has to be called before that
// message goes out. Without RPC it does nothing.
void CapnpConnection::armNextMessage(const FaultActions& actions) {
  if (!rpc_) return;
  if (!actions.garbage.empty()) rpc_->stream.garbage = actions.garbage;
  if (actions.truncate) rpc_->stream.truncate = actions.truncate;
  if (actions.closeAfter) {
    const uint32_t delayMs = actions.delayMs.value_or(0);
    rpc_->stream.afterNext = [this, delayMs]() {
      // Even with a delay of 0 the close runs as a task of its own, not inside the continuation of
      // the write that triggered it.
      tasks_.add(peer_.timer().afterDelay(delayMs * kj::MILLISECONDS).then([this]() { drop(false); }));
    };
  }
}

// The end can be noticed by a read, the outbox, the RPC network or a failed task. The first to
// report it sets `gone_`, so one closing event is recorded and the peer is told once.
void CapnpConnection::onClientGone(const std::string& why) {
  if (gone_) return;
  gone_ = true;
  auto e = event("closed-by-client");
  if (!why.empty()) e.set("error", why);
  peer_.recorder().record(e);
  peer_.forget(id_);
}

void CapnpConnection::setLingerZero() {
  // A zero linger time makes the close send RST instead of FIN.
  struct linger hard {
    1, 0
  };
  try {
    // `stream_` is null once a binary-message connection has taken it over.
    if (stream_) stream_->setsockopt(SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  } catch (const kj::Exception&) {
  }
}

void CapnpConnection::onEnded(Outbox::End how) {
  if (gone_) return;
  auto e = event("closed-by-peer");
  e.set("how", how == Outbox::End::Rst ? "rst" : "fin");
  peer_.recorder().record(e);
  // The option acts when the socket is closed, so it has to be set before the peer forgets the
  // connection.
  if (how == Outbox::End::Rst) setLingerZero();
  gone_ = true;
  peer_.forget(id_);
}

void CapnpConnection::dropFromCall(bool rst) {
  drop(rst);
}

void CapnpConnection::dropOtherKernels(uint32_t delayMs) {
  for (auto* connection : peer_.connections()) {
    auto* other = dynamic_cast<CapnpConnection*>(connection);
    // Only connections accepted in the kernel role are closed. Fronts stay, and so does a session
    // reached by upgrading on one, since its role is still OrchHttp.
    if (other == nullptr || other == this || other->role_ != Role::Kernel) continue;
    // Each one's own task: a connection that ends before the delay takes its close with it.
    other->tasks_.add(peer_.timer().afterDelay(delayMs * kj::MILLISECONDS).then([other]() { other->drop(false); }));
  }
}

// How the close happens depends on the stage: an upgraded connection does it itself, before RPC
// the outbox ends the stream, and with RPC running the connection is given up directly, because
// RPC messages do not pass through the outbox.
void CapnpConnection::drop(bool rst) {
  if (binmsg_) {
    binmsg_->drop(rst);
    return;
  }
  if (gone_) return;
  if (!rpc_) {
    // Keeps writeShaped from sending anything more, for instance when a stalled or delayed stage
    // goes on after this.
    ended_ = true;
    outbox_->endNow(rst ? Outbox::End::Rst : Outbox::End::Fin);
    return;
  }
  // The RPC system goes with the connection, a turn later: the socket closes then.
  onEnded(rst ? Outbox::End::Rst : Outbox::End::Fin);
}

void CapnpConnection::tick(uint64_t now) {
  if (binmsg_) return binmsg_->tick(now);
  // Only a kernel session has values to stream; during the hello, the HTTP exchange and on an
  // orchestrator connection a tick does nothing.
  if (rpc_ && rpc_->session && !gone_) sessionTick(*rpc_->session, now);
}

size_t CapnpConnection::emit(const std::vector<Node*>& nodes, uint64_t count, const EmitOptions& options) {
  if (binmsg_) return binmsg_->emit(nodes, count, options);
  if (!rpc_ || !rpc_->session || gone_) return 0;
  const size_t frames = sessionEmit(*rpc_->session, nodes, count, options);
  // The emission's message is written on a later turn, as the next message: cut after B bytes, then the
  // stream shut.
  if (options.endInto && frames > 0) rpc_->stream.truncate = *options.endInto;
  return frames;
}

bool CapnpConnection::gap(const Node& node, uint64_t k) {
  if (binmsg_) return binmsg_->gap(node, k);
  // False when there is no session to hold the gap, as for a node that is not subscribed on the
  // binary protocol.
  return rpc_ && rpc_->session && sessionGap(*rpc_->session, node, k);
}

void CapnpConnection::rateChanged(const Node& node, uint64_t oldDtTicks) {
  if (binmsg_) return binmsg_->rateChanged(node, oldDtTicks);
  if (rpc_ && rpc_->session) sessionRateChanged(*rpc_->session, node, oldDtTicks);
}

void CapnpConnection::streamEcho(const Node& echoRead) {
  if (binmsg_) return binmsg_->streamEcho(echoRead);
  if (rpc_ && rpc_->session && !gone_) sessionEcho(*rpc_->session, echoRead);
}

void CapnpConnection::streamSetting(const SettingUpdate& update) {
  if (binmsg_) return binmsg_->streamSetting(update);
  if (rpc_ && rpc_->session && !gone_) sessionSetting(*rpc_->session, update);
}

}  // namespace oxmira::testpeer
