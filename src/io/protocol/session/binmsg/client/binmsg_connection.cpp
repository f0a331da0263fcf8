// Life cycle, hello exchange and the reply waits shared by every operation of the binary-message connection.

#include "io/protocol/session/binmsg/client/binmsg_connection.h"
#include "io/protocol/session/client-async/connect_progress.h"

#include <fmt/format.h>
#include <kj/io.h>

#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <new>
#include <set>
#include <utility>

#include "errors/client_exceptions.h"
#include "io/interface/ethernet/handle_socket.h"
#include "io/protocol/device/vxcom/byte_io.h"
#include "io/protocol/session/binmsg/client/reply_status.h"
#include "io/protocol/session/binmsg/client/scope_frames_tracker.h"
#include "io/protocol/session/binmsg/client/set_reply_processors.h"
#include "io/protocol/session/binmsg/client/unique_session_raw_sequence.h"
#include "io/protocol/session/binmsg/server/io_session_raw.h"
#include "io/protocol/session/client/user_call.h"
#include "logging/log_record.h"
#include "threading/interruption.h"
#include "utils/regex.h"
#include "utils/socket_end.h"

namespace oxmira {

using session_protocol::MessageReference;
using session_protocol::MessageType;

namespace {

constexpr const char* defaultHost = "localhost";
constexpr uint16_t defaultPort = 8005;
constexpr std::chrono::milliseconds keepAlivePeriod{500};
constexpr uint64_t keepAliveUpdatePeriod = 50;

const boost::regex& helloStrNx4RegEx() {
  static const boost::regex expression("vxServer V([0-9]+)\\.([0-9]+) revision ([0-9]+).*", boost::regex::perl);
  return expression;
}

const boost::regex& helloStrRegEx() {
  static const boost::regex expression("vxDataServer V([0-9]+)\\.([0-9]+) revision ([0-9]+).*",
                                       boost::regex::perl);
  return expression;
}

// The starts of this protocol's hello lines.
constexpr std::string_view helloLineStarts[] = {"vxDataServer V", "vxServer V"};

// Whether the first bytes of a connection (no line feed among them) can still begin a hello: one of this
// protocol's lines, or, while they are white space alone, a newer server's JSON hello. Anything else (a
// prompt, a binary greeting) is told at once instead of after the hello line's deadline.
bool mayBeginHello(std::string_view bytes) {
  for (const std::string_view start : helloLineStarts) {
    const size_t common = std::min(bytes.size(), start.size());
    if (bytes.substr(0, common) == start.substr(0, common)) {
      return true;
    }
  }
  return bytes.find_first_not_of(" \t\r\v\f") == std::string_view::npos;
}

// A line of the peer as printable text for a message.
std::string printable(std::string line) {
  boost::algorithm::trim(line);
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
  }
  return line;
}

// A printable line short enough to quote in a message: its start, marked as cut.
std::string quotable(std::string line) {
  constexpr size_t longest = 120;
  if (line.size() > longest) {
    line.resize(longest);
    line += "...";
  }
  return line;
}

void verifySupportedApiLevel(VXAPIVersion_enum apiLevel) {
  switch (static_cast<uint32_t>(apiLevel)) {
    case 0:
    case 1:
    case 4:
    case 5:
    case 6:
      return;
    default:
      throwWithLocation(ApiLevelException());
  }
}

CalVer tryParseRevision(const std::string& text) {
  try {
    return fromDecimal(text);
  } catch (...) {
    return CalVer{};
  }
}

std::string answerLine(const char* prefix) {
  return fmt::format("{}{}\n", prefix, asBinary(getKestroVersion()));
}

std::string fourFieldVersion(const CalVer& version) {
  return fmt::format("{}.{}", toString(version), version.build());
}

// The path of a streamed value message, without raising on a short one.
std::optional<std::string> peekValuePath(const SessionRawSequence& message) {
  if (message.length < 8) {
    return std::nullopt;
  }
  const uint16_t size = vxcom::readLe<uint16_t>(message.start + 6);
  if (message.length - 8 < size) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(message.start + 8), size);
}

// A host name the resolver found no IPv4 address for, in the caller's terms: the host and port as given, and why.
std::string unknownHostText(const std::string& host, uint16_t port, const boost::system::error_code& lookup) {
  std::string reason;
  if (!lookup || lookup == boost::asio::error::no_data) {
    reason = fmt::format("the host '{}' has no IPv4 address", host);
  } else if (lookup == boost::asio::error::host_not_found) {
    reason = fmt::format("no host named '{}' is known; check the host name", host);
  } else if (lookup == boost::asio::error::host_not_found_try_again) {
    reason = fmt::format("the name '{}' could not be looked up now (no name server answered); try again later", host);
  } else {
    reason = fmt::format("the name '{}' could not be looked up ({})", host, lookup.message());
  }
  return fmt::format("Cannot connect to a data server at {}:{}: {}.", host, port, reason);
}

}  // namespace

const std::string& BinmsgConnection::protoSwitchBinRev() {
  static const std::string line = answerLine("proto bin r");
  return line;
}

const std::string& BinmsgConnection::protoSwitchBinV4Rev() {
  static const std::string line = answerLine("proto bin v4 r");
  return line;
}

BinmsgConnection::BinmsgConnection(OnKestroVersionMismatch onVersionMismatch, BinmsgTimeouts timeouts)
    : onVersionMismatch_(onVersionMismatch),
      timeouts_(timeouts),
      apiLevel_(static_cast<VXAPIVersion_enum>(1)),
      timeTracker_(TimeTracker::makeShared()),
      noPollTimer_(timeTracker_->startIntervalTimer(timeouts.noPoll, 0)),
      keepAliveTimer_(timeTracker_->startIntervalTimer(keepAlivePeriod, keepAliveUpdatePeriod)) {}

BinmsgConnection::~BinmsgConnection() {
  deferredSetReplies_.clear();
  deferredSetOrder_.clear();
  scopeTrackers_.clear();
  replaceSocket(nullptr);
}

void BinmsgConnection::setTimeouts(const BinmsgTimeouts& timeouts) {
  timeouts_ = timeouts;
  noPollTimer_ = timeTracker_->startIntervalTimer(timeouts.noPoll, 0);
}

std::unique_ptr<ClientConnection> BinmsgConnection::doClone() const {
  return std::make_unique<BinmsgConnection>(onVersionMismatch_, timeouts_);
}

// ---- life cycle ----

void BinmsgConnection::watchForInterrupt(std::shared_ptr<ethernet::HandleTcp> handle) {
  std::shared_ptr<ethernet::HandleTcp> previous;
  const std::lock_guard lock(interruptMutex_);
  previous = std::exchange(interruptHandle_, std::move(handle));
  if (interruptHandle_ != nullptr && interrupted_) {
    interruptHandle_->interrupt(kInterruptedCallText);
  }
}

void BinmsgConnection::replaceSocket(std::unique_ptr<IoSessionRaw> socket) {
  watchForInterrupt(nullptr);
  // Records point into the buffers of the session that received them: they go with it, and owners that
  // still hold one of them see the token expire.
  sessionToken_.reset();
  scopeTrackers_.clear();
  receivedMessages_.clear();
  errorScanIndex_ = {};
  replyScanIndex_ = {};
  pollIndex_ = {};
  endedReferences_.clear();
  socket_ = std::move(socket);
  if (socket_ != nullptr) {
    sessionToken_ = std::make_shared<const int>(0);
    watchForInterrupt(socket_->handle());
  }
}

bool BinmsgConnection::isServerGone() const {
  if (socket_ == nullptr || socket_->handle()->interruptReason() != nullptr) {
    return false;
  }
  return socketPeerHasEnded(socket_->handle()->socket().native_handle());
}

void BinmsgConnection::interrupt() noexcept {
  const std::lock_guard lock(interruptMutex_);
  interrupted_ = true;
  if (interruptHandle_ != nullptr) {
    interruptHandle_->interrupt(kInterruptedCallText);
  }
}

void BinmsgConnection::connect(const std::string& host, uint16_t port, VXAPIVersion_enum apiLevel) {
  beginConnect();
  verifySupportedApiLevel(apiLevel);
  apiLevel_ = apiLevel;
  const std::string name = host.empty() ? defaultHost : host;
  const uint16_t service = port == 0 ? defaultPort : port;
  serverText_ = ConnectProgress::serverText(name, service);
  boost::asio::io_context context;
  boost::asio::ip::tcp::resolver resolver(context);
  boost::system::error_code lookup;
  const auto endpoints = resolver.resolve(boost::asio::ip::tcp::v4(), name, std::to_string(service),
                                          boost::asio::ip::tcp::resolver::all_matching, lookup);
  if (lookup || endpoints.empty()) {
    throwWithLocation(ApiUnknownHostException(unknownHostText(name, service, lookup)));
  }
  const auto endpoint = endpoints.begin()->endpoint();
  const auto started = std::chrono::steady_clock::now();
  std::unique_ptr<IoSessionRaw> socket;
  // The TCP connect can be interrupted by another thread through its handle; a failed one leaves interrupt()
  // reaching the socket it had before.
  auto handle = std::make_shared<ethernet::HandleTcp>();
  watchForInterrupt(handle);
  try {
    socket = std::make_unique<IoSessionRaw>(
        handle, endpoint.address().to_string(), endpoint.port(),
        ethernet::TransferTimeouts{timeouts_.transferWarning, timeouts_.transferLimit}, timeouts_.connect);
  } catch (const VXSocketException& e) {
    watchForInterrupt(socket_ != nullptr ? socket_->handle() : nullptr);
    throwWithLocation(ApiConnectionException(e.what()));
  } catch (...) {
    watchForInterrupt(socket_ != nullptr ? socket_->handle() : nullptr);
    throw;
  }
  replaceSocket(std::move(socket));
  const auto spent =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  doConnect(std::nullopt,
            std::clamp(timeouts_.connect - spent, std::chrono::milliseconds(0), timeouts_.helloLine));
}

void BinmsgConnection::accept(kj::AutoCloseFd fd, VXAPIVersion_enum apiLevel, const CalVer& revision) {
  auto handle = std::make_shared<ethernet::HandleTcp>(std::move(fd));
  beginConnect();
  verifySupportedApiLevel(apiLevel);
  apiLevel_ = apiLevel;
  replaceSocket(std::make_unique<IoSessionRaw>(
      std::weak_ptr<ethernet::HandleTcp>(handle), 0,
      ethernet::TransferTimeouts{timeouts_.transferWarning, timeouts_.transferLimit}));
  doConnect(ServerInfo{false, revision}, timeouts_.helloLine);
}

void BinmsgConnection::beginConnect() {
  disconnectedByCaller_ = false;
  const std::lock_guard lock(interruptMutex_);
  interrupted_ = false;
}

void BinmsgConnection::disconnect() {
  doDisconnect();
  disconnectedByCaller_ = true;
}

void BinmsgConnection::doDisconnect() {
  replaceSocket(nullptr);
  apiLevel_ = static_cast<VXAPIVersion_enum>(1);
  nx4Server_ = false;
}

void BinmsgConnection::doConnect(std::optional<ServerInfo> given, std::chrono::milliseconds helloLine) {
  scopeTrackers_.clear();
  ServerInfo info;
  try {
    if (given) {
      info = *given;
    } else {
      info = readServerHelloMsg(helloLine);
      checkVersionMatch(info.revision, onVersionMismatch_);
    }
    const std::string line = determineProtocol(info, apiLevel_);
    socket().write(reinterpret_cast<const uint8_t*>(line.data()), line.size());
    socket().flush();
    nx4Server_ = info.nx4Server;
    UniqueSessionRawSequence hello;
    try {
      hello = pollAndWaitForMsgRef(0, timeouts_.reply);
    } catch (const ApiTimeoutException&) {
      // A server that said this protocol's hello and then nothing: no other protocol is worth trying.
      throwWithLocation(VXTimeoutException(fmt::format("No binary hello from the data server within {}.",
                                                       toString(toHigherRep(timeouts_.reply)))));
    }
    checkBinaryHelloMsg(*hello);
  } catch (const ClientException&) {
    doDisconnect();
    throw;
  } catch (const VXTimeoutException&) {
    doDisconnect();
    throw;
  } catch (const VXInterruptException&) {
    // A hello left half-way is no connection.
    doDisconnect();
    throw;
  }
  noPollTimer_.restart();
  deriveCapabilities(info);
}

BinmsgConnection::ServerInfo BinmsgConnection::readServerHelloMsg(std::chrono::milliseconds wait) {
  std::string line;
  // A peer that is silent, or that never ends a line that begins like a hello, is no data server of this
  // kind: it costs the deadline or 1 KiB, never a connect that hangs. The deadline is what the TCP connect
  // left of the connect's time-out; its message names the time-out itself.
  try {
    line = socket().readLineSync(wait, ClientSocket::defaultMaxLineLength, mayBeginHello);
  } catch (const VXIOTimeoutException&) {
    throwWithLocation(ApiConnectionException(fmt::format("No hello line from the data server within {}.",
                                                         toString(toHigherRep(helloLineTimeout())))));
  } catch (const VXIOSizeException&) {
    throwWithLocation(ApiConnectionException(fmt::format(
        "The hello line of the data server is longer than {} bytes.", ClientSocket::defaultMaxLineLength)));
  } catch (const boost::system::system_error& e) {
    raiseIfInterrupted();
    throwWithLocation(
        ApiConnectionException("Reading the hello line of the data server failed: " + e.code().message()));
  }
  boost::smatch match;
  ServerInfo info;
  if (boost::regex_match(line, match, helloStrNx4RegEx())) {
    info.nx4Server = true;
  } else if (boost::regex_match(line, match, helloStrRegEx())) {
    info.nx4Server = false;
  } else {
    logging::detail::LogRecord(logging::Severity::debug)
        << "Data Server hello string is not recognized: '" << boost::algorithm::trim_copy(line) << "'";
    std::string answer = printable(line);
    if (answer.empty() || answer.front() == '{') {
      // The first line of the 256-byte hello of a Cap'n Proto data server (JSON, possibly after white space):
      // the other protocol is tried.
      throwWithLocation(ApiConnectionException("The data server's hello is not the binary-message protocol's."));
    }
    // Any other service (a web server's status line, an SSH banner) is told at once, by what it said.
    throwWithLocation(ApiNotADataServerException(quotable(std::move(answer))));
  }
  info.revision = tryParseRevision(match[3].str());
  return info;
}

std::string BinmsgConnection::determineProtocol(const ServerInfo& info, VXAPIVersion_enum apiLevel) const {
  const auto level = static_cast<uint32_t>(apiLevel);
  CalVer minimum;
  std::string line;
  if (info.nx4Server) {
    if (level >= 2) {
      throwWithLocation(ApiLevelException());
    }
    minimum = minNx4ServerVersionWithSync;
    line = level == 0 ? "proto bin 0\n" : "proto bin\n";
  } else {
    minimum = minServerVersionWithGetAsEvent;
    line = level >= 4 ? protoSwitchBinV4Rev() : protoSwitchBinRev();
  }
  if (info.revision < minimum) {
    const CalVer client = getKestroVersion();
    logging::detail::LogRecord(logging::Severity::error)
        << "Data Server v" << info.revision << " is below minimum v" << minimum << " required by API " << client
        << " (client version " << fourFieldVersion(client) << ")";
    // A version refusal, not a plain connection failure: the server spoke and is too old, so no other protocol
    // is worth trying on its port.
    throwWithLocation(ApiVersionMismatchException(revisionBelowMinimumMessage(minimum)));
  }
  return line;
}

void BinmsgConnection::deriveCapabilities(const ServerInfo& info) {
  trustSyncSetReplies_ = info.nx4Server || !(info.revision < minServerVersionWithTrustedSyncSetReplies);
  if (!trustSyncSetReplies_) {
    logging::detail::LogRecord(logging::Severity::warning)
        << "Data Server does not return acknowledged values for syncSet.";
  }
  if (info.nx4Server) {
    transactionSupport_ = newGetSupport_ = transactionTimeoutSupport_ = false;
  } else if (info.revision < minServerVersionWithTransactionSupport) {
    transactionSupport_ = newGetSupport_ = transactionTimeoutSupport_ = false;
    logging::detail::LogRecord(logging::Severity::warning)
        << "Data Server without support of transactions and high-level get.";
  } else {
    transactionSupport_ = newGetSupport_ = true;
    transactionTimeoutSupport_ = !(info.revision < minServerVersionWithTransactionTimeout);
  }
}

void BinmsgConnection::checkBinaryHelloMsg(const SessionRawSequence& message) {
  switch (message.type) {
    case MessageType::binaryHello:
      return;
    case MessageType::errorReply:
      reportCommandError(message);
    default:
      throwWithLocation(ApiConnectionException());
  }
}

// ---- shared machinery ----

BinmsgConnection::CurrentCall::CurrentCall(const BinmsgConnection& connection, const char* operation,
                                           std::string_view path) noexcept
    : connection_(connection),
      previousOperation_(connection.callOperation_),
      previousPath_(connection.callPath_) {
  if (previousOperation_ == nullptr) {
    connection_.callOperation_ = operation;
    connection_.callPath_ = path;
  }
}

BinmsgConnection::CurrentCall::~CurrentCall() {
  connection_.callOperation_ = previousOperation_;
  connection_.callPath_ = previousPath_;
}

BinmsgConnection::CurrentCall BinmsgConnection::enterCall(const char* operation, std::string_view path) const {
  checkConnected(operation);
  return CurrentCall(*this, operation, path);
}

void BinmsgConnection::checkConnected(const char* operation) const {
  if (socket_ != nullptr) {
    return;
  }
  if (disconnectedByCaller_ && operation != nullptr) {
    throwWithLocation(ApiConnectionException(disconnectedCallText(operation)));
  }
  throwWithLocation(ApiConnectionException());
}

void BinmsgConnection::raiseIfInterrupted() const {
  if (const char* reason = socket_ != nullptr ? socket_->handle()->interruptReason() : nullptr) {
    throwWithLocation(ApiConnectionException(reason));
  }
}

IoSessionRaw& BinmsgConnection::socket() const {
  checkConnected();
  return *socket_;
}

void BinmsgConnection::appendStringToMessage(const std::string& text) {
  if (text.size() > 0xFFFF) {
    throwWithLocation(ApiLengthException());
  }
  appendToMessage(static_cast<uint16_t>(text.size()));
  auto& buffer = socket().sessionBuffer();
  buffer.insert(buffer.end(), text.begin(), text.end());
}

template <class T>
void BinmsgConnection::appendToMessage(T value) {
  auto& buffer = socket().sessionBuffer();
  const size_t at = buffer.size();
  buffer.resize(at + sizeof(T));
  vxcom::writeLe<T>(buffer.data() + at, value);
}

template void BinmsgConnection::appendToMessage<uint8_t>(uint8_t);
template void BinmsgConnection::appendToMessage<uint16_t>(uint16_t);
template void BinmsgConnection::appendToMessage<uint32_t>(uint32_t);
template void BinmsgConnection::appendToMessage<uint64_t>(uint64_t);
template void BinmsgConnection::appendToMessage<int64_t>(int64_t);
template void BinmsgConnection::appendToMessage<double>(double);

MessageReference BinmsgConnection::nextReference() {
  const MessageReference reference = referenceGenerator_.next();
  endedReferences_.erase(reference);
  return reference;
}

void BinmsgConnection::noteEndedReference(MessageReference reference) noexcept {
  try {
    endedReferences_.try_emplace(reference, false);
  } catch (const std::bad_alloc&) {
    // Without room to remember it, its late replies are taken for errors of earlier sets, as before.
  }
}

bool BinmsgConnection::drainLateReply(SessionRawSequence& message) {
  if (endedReferences_.empty()) {
    return false;
  }
  const auto ended = endedReferences_.find(message.reference);
  if (ended == endedReferences_.end()) {
    return false;
  }
  message.set(SessionRawSequence::released);
  if (message.type == MessageType::errorReply && !ended->second) {
    ended->second = true;
    std::string text;
    try {
      reportCommandError(message);
    } catch (const Exception& error) {
      text = error.what();
    }
    logging::detail::LogRecord(logging::Severity::warning)
        << "Dropped the late error replies of an ended request (reference " << message.reference << "): " << text;
  }
  return true;
}

MessageReference BinmsgConnection::sendRequest(MessageType type) {
  const MessageReference reference = nextReference();
  socket().write(type, reference);
  socket().flush();
  return reference;
}

UniqueSessionRawSequence BinmsgConnection::take(SessionRawSequence& message) {
  return UniqueSessionRawSequence(message, sessionToken_);
}

void BinmsgConnection::pollSocket() {
  socket().poll(receivedMessages_);
  timeTracker_->updateTime();
}

bool BinmsgConnection::handToDeferredProcessor(SessionRawSequence& message) {
  if (message.reference == 0 || deferredSetReplies_.empty()) {
    return false;
  }
  const auto found = deferredSetReplies_.find(message.reference);
  if (found == deferredSetReplies_.end()) {
    return false;
  }
  found->second->process(take(message));
  return true;
}

UniqueSessionRawSequence BinmsgConnection::pollAndWaitForMsgRef(MessageReference reference,
                                                                 std::chrono::milliseconds timeout) {
  checkConnected();
  bool firstPass = true;
  TimeTracker::Clock::time_point deadline;
  while (true) {
    scanForOtherErrors(reference);
    replyScanIndex_.adjust(receivedMessages_);
    if (noPollTimer_.expired()) {
      dropPendingData(true);
    }
    for (; replyScanIndex_() < receivedMessages_.size(); ++replyScanIndex_) {
      SessionRawSequence& message = receivedMessages_[replyScanIndex_()];
      if (!isReadyForUse(message)) {
        continue;
      }
      if (message.reference == reference) {
        ++replyScanIndex_;
        return take(message);
      }
      handToDeferredProcessor(message);
    }
    if (firstPass) {
      // The bound counts from when the call was made: what it waited for the session (behind the calls of other
      // threads) is spent of it.
      timeTracker_->updateTime();
      deadline = timeTracker_->lastUpdateTime() + timeout - CallWaitedBefore::take();
      firstPass = false;
    } else if (timeTracker_->lastUpdateTime() > deadline) {
      noteEndedReference(reference);
      raiseTimeout(timeout);
    }
    // A caller that may end the wait early (Ctrl-C) leaves it as a time-out would: the late reply is dropped.
    try {
      threading::interruptionPoint();
    } catch (...) {
      noteEndedReference(reference);
      throw;
    }
    // Nothing queued answers: wait for the next read (at once when one has completed already, at most the
    // millisecond of a sleep otherwise), then collect. Waiting before collecting spares the request just
    // sent a system call that could only find nothing.
    socket().waitForData(std::chrono::milliseconds(1));
    pollSocket();
  }
}

void BinmsgConnection::raiseTimeout(std::chrono::milliseconds timeout) {
  std::string stalled = socket().stalledFrame(stalledMessageQuiet(timeout));
  if (!stalled.empty()) {
    socket().declareUnreadable(
        fmt::format("no reply came within {}, and the stream stopped {}", toString(toHigherRep(timeout)), stalled));
  }
  // What did not come: the reply to the call as the user made it, of its path, within the bound.
  const std::string call = callOperation_ == nullptr ? std::string("the request") : UserCall::describe(callOperation_, callPath_);
  throwWithLocation(ApiTimeoutException::withDetail(ConnectProgress::noneWithin(
      "answer to " + call + " from the data server" + (serverText_.empty() ? "" : " at " + serverText_), timeout) +
      "."));
}

void BinmsgConnection::scanForOtherErrors(MessageReference reference) {
  errorScanIndex_.adjust(receivedMessages_);
  std::optional<size_t> first;
  for (; errorScanIndex_() < receivedMessages_.size(); ++errorScanIndex_) {
    SessionRawSequence& message = receivedMessages_[errorScanIndex_()];
    if (!isReadyForUse(message) || message.reference == 0 || message.reference == reference ||
        drainLateReply(message)) {
      continue;
    }
    // Error replies to the sets of an open transaction are judged when it ends.
    if (message.type == MessageType::errorReply && !deferredSetReplies_.contains(message.reference)) {
      message.set(SessionRawSequence::released);
      if (!first) {
        first = errorScanIndex_();
      }
    }
  }
  if (first) {
    reportCommandError(receivedMessages_[*first]);
  }
}

void BinmsgConnection::dropPendingData(bool warn) {
  pollIndex_.adjust(receivedMessages_);
  replyScanIndex_.adjust(receivedMessages_);
  bool released = false;
  bool streamed = false;
  std::set<std::string> paths;
  for (; pollIndex_() < replyScanIndex_() && pollIndex_() < receivedMessages_.size(); ++pollIndex_) {
    SessionRawSequence& message = receivedMessages_[pollIndex_()];
    if (!isReadyForUse(message)) {
      continue;
    }
    message.set(SessionRawSequence::released);
    released = true;
    if (message.reference == 0 && message.type == MessageType::nodeValue) {
      streamed = true;
      if (auto path = peekValuePath(message)) {
        paths.insert(std::move(*path));
      }
    }
  }
  if (!released) {
    return;
  }
  noPollTimer_.restart();
  if (warn && streamed) {
    logging::detail::LogRecord(logging::Severity::warning)
        << "No poll within " << toString(toHigherRep(timeouts_.noPoll)) << ". Dropped pending data to avoid memory overflow.";
    std::string joined;
    for (const auto& path : paths) {
      joined += joined.empty() ? path : ", " + path;
    }
    logging::detail::LogRecord(logging::Severity::debug) << "Dropped pending data for paths: " << joined;
  }
}

void BinmsgConnection::fetchData() {
  if (!keepAliveTimer_.expiredAfterUpdate()) {
    return;
  }
  keepAliveTimer_.restart();
  pollSocket();
  scanForOtherErrors(0);
}

}  // namespace oxmira
