/*
 * Keeps one client's link to a data server and routes what is asked of it through that link:
 * connecting over one of two protocols, polling, device and node requests, and poll commands. A
 * connect tries the binary-message protocol first and falls back to the broker one. Polls serve
 * events set aside earlier before they ask the connection, and poll commands go to a command
 * processor that works on the session's own request container and timestamp manager. The
 * connection pointer and the two end flags are shared with threads that interrupt, so swapping the
 * one and touching the others happens under one mutex. Most requests throw when there is no
 * connection object, and a few device calls do nothing while unconnected.
 */
#include "session/client_session.h"

#include <fmt/format.h>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "api/common/api_command_info.h"
#include "api/common/api_command_info_sink.h"
#include "device/types/device_serial.h"
#include "errors/client_exceptions.h"
#include "errors/exception_utils.h"
#include "io/protocol/session/client/client_connection.h"
#include "io/protocol/session/client/client_connection_factory.h"
#include "logging/exception_logging.h"
#include "logging/log_record.h"
#include "nodes/common/node_props.h"
#include "session/client_command.h"
#include "session/client_session_record.h"
#include "session/core_device.h"
#include "session/kvt_waveform_preprocessor.h"
#include "session/timestamp_manager.h"
#include "session/vx_node_postprocessor.h"
#include "telemetry/metrics/counter_set.h"
#include "telemetry/metrics/statsd_client.h"
#include "threading/interruption.h"
#include "utils/path/node_path.h"
#include "utils/path/path_expressions.h"
#include "utils/regex.h"

namespace oxmira {

namespace {

using logging::Severity;
using logging::detail::LogRecord;

// Polls that name no group use this one, and it is the only group to which deferred events are
// handed back.
const SubscriptionGroupId defaultGroup{1};

const char* const connectionsCounter = "client_connections_total";

// Ends without a full stop because callers continue the sentence with a reason or add their own
// punctuation.
std::string couldNotConnect(const std::string& host, uint16_t port) {
  return "Could not connect to a Oxmira data server on host '" + host + "' and port " + std::to_string(port);
}

std::string serverNotReachable(const std::string& host, uint16_t port) {
  return couldNotConnect(host, port) +
         ". Make sure that the server is running, host / port names are correct, and API / DataServer versions "
         "match.";
}

}  // namespace

bool isSupportedApiLevel(uint64_t level) {
  return level == 0 || level == VX_API_LEVEL1 || level == VX_API_LEVEL4 || level == VX_API_LEVEL5 ||
         level == VX_API_LEVEL6;
}

std::string unsupportedApiLevelText(const std::string& host, uint16_t port, uint64_t level) {
  return "Unsupported API level for specified server on host '" + host + "' and port " +
         std::to_string(port) + ". Make sure that the selected API level " + std::to_string(level) +
         " is supported.";
}

// Built once, on the first call, and shared by the sessions of the process, which keep a plain
// pointer to it. The preprocessor has to be registered inside the initializer, because the object
// is const from then on.
const NodeProps& theNodeProps() {
  static const NodeProps props = [] {
    NodeProps database(
        std::make_shared<GenericNodePropsContext>("node_props.xml", deviceNodePropsDocument(), nullptr, nullptr));
    database.registerPreprocessor(KvtWaveformPreprocessor::get());
    return database;
  }();
  return props;
}

// The command processor receives references to the request container, the last poll time and the
// timestamp manager, so these members must be constructed before it and outlive it. Reordering the
// members in the class can break this, since initialization follows declaration order and not the
// order written here.
ClientSession::ClientSession(std::string host, uint16_t port, std::shared_ptr<ClientConnectionFactory> factory,
                             const SessionConfig& config, VXAPIVersion_enum apiLevel)
    : connectionFactory_(std::move(factory)),
      config_(config),
      host_(std::move(host)),
      port_(port),
      apiLevel_(apiLevel),
      toldApiLevel_(apiLevel),
      lastPollAndAppend_(std::chrono::steady_clock::now()),
      metricsRegistry_(std::make_unique<MetricsRegistry>()),
      counterSet_(CounterSet::makeUnique()),
      eventAllocator_(DynamicVxEventAllocator::create(*metricsRegistry_)),
      timeTracker_(TimeTracker::makeShared()),
      timestampManager_(std::make_unique<TimestampManager>()),
      nodeProps_(&theNodeProps()),
      postprocessor_(std::make_unique<detail::VxNodePostprocessor>(*this)),
      commandProcessor_(std::make_unique<detail::ClientCommandProcessor>(
          *this, asyncRequests_, lastPollAndAppend_, timeTracker_, apiLevel_, *timestampManager_)) {
  // The connection object exists from here on but is not opened; connect() does that.
  connection_ = connectionFactory_->makeClientConnection(DataServerKind::binmsg, config_);
}

ClientSession::ClientSession(std::string host, uint16_t port, const SessionConfig& config,
                             VXAPIVersion_enum apiLevel)
    : ClientSession(std::move(host), port, std::make_shared<MainClientConnectionFactory>(), config, apiLevel) {}

// An exception leaving a destructor would end the program, so failures of reporting or
// disconnecting are only logged. The connection is closed only if a connect was tried and not yet
// undone by disconnect().
ClientSession::~ClientSession() {
  try {
    reportMetricsRegistry(*metricsRegistry_);
    reportMetricsRegistry(counterSet_->metricsRegistry());
    if (connectCalled_) {
      disconnect();
    }
  } catch (...) {
    detail::logExceptionNoexcept(Severity::debug, std::current_exception(), "ClientSession dtor");
  }
}

// The clone shares the connection factory but starts unconnected, with a connection, caches,
// timestamps and deferred events of its own.
std::unique_ptr<ClientSession> ClientSession::doClone() const {
  return std::make_unique<ClientSession>(host_, port_, connectionFactory_, config_, apiLevel_);
}

// The pointer can be null after replaceConnection(), which drops the old connection before the
// factory makes the new one: if the factory throws, nothing is left in its place.
ClientConnection& ClientSession::conn() const {
  if (!connection_) {
    throwWithLocation(ApiConnectionException());
  }
  return *connection_;
}

// ---- connection ----

void ClientSession::connect() {
  // Set before the attempt, so that a connect that fails halfway is still cleaned up by
  // disconnect() or the destructor.
  connectCalled_ = true;
  // A connection whose server went away (killed, say, and started again) is made anew, as after disconnect().
  const bool connected = connection_ && connection_->isConnected();
  const bool serverGone = connected && connection_->isServerGone();
  // A live connection is left untouched, including its timestamps, a deferred loss and the
  // interrupt flags; all the resets below belong to a new connection only.
  if (connected && !serverGone) {
    return;
  }
  if (serverGone) {
    LogRecord(Severity::debug) << "The connection to " << host_ << ":" << port_
                               << " was ended by the server; connecting again";
    // Event processors may hold half-assembled data of the old stream, which must not be joined
    // with events of the new one.
    commandProcessor_->releasePollBuffers();
  }
  // Both belong to the previous connection. A loss left in place would be thrown by the first poll
  // on the new one.
  timestampManager_->clear();
  deferredConnectionLoss_ = nullptr;
  {
    // From here an interrupt() by another thread counts for this attempt, and the handler below
    // sees it; one that came earlier is forgotten.
    const std::lock_guard lock(interruptMutex_);
    interrupted_ = false;
    endedByClient_ = false;
  }
  // The fallback is told how long the first protocol took, so that both attempts share one
  // time-out.
  const auto started = std::chrono::steady_clock::now();
  try {
    conn().connect(host_, port_, apiLevel_);
    record<ConnectServerInfo>(host_, port_, apiLevel_);
    counterSet_->increment(connectionsCounter, {{"data_server_kind", "default"}});
  } catch (const ApiLevelException&) {
    throwWithLocation(VXAPIException(unsupportedApiLevelText(host_, port_, apiLevel_)));
  } catch (const ApiVersionMismatchException& e) {
    throwWithLocation(VXAPIException(couldNotConnect(host_, port_) + ". " + e.what()));
  } catch (const VXIOException& e) {
    throwWithLocation(VXAPIException(couldNotConnect(host_, port_) +
                                     " due to a connection error. Please make sure all required ports are "
                                     "accessible. " +
                                     e.what()));
  } catch (const ApiUnknownHostException&) {
    // A name without an address has none on any protocol.
    throw;
  } catch (const ApiNotADataServerException& e) {
    throwWithLocation(ApiConnectionException(couldNotConnect(host_, port_) + ". The peer answered '" + e.answer() +
                                             "' instead of a data server's hello: make sure that host and port "
                                             "are those of a data server."));
  } catch (const ClientException& e) {
    // Only failures that reach this handler lead to the second protocol. Those caught above, such
    // as a refused API level or an unknown host, end the connect at once.
    if (interrupted()) {
      // Ended by another thread (its disconnect()): no other protocol is tried.
      throw;
    }
    connectFallback(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started),
        e.descriptionText());
  }
  // Reached after either protocol succeeded. If both failed, the level told before stays.
  toldApiLevel_ = conn().connectionApiLevel();
}

void ClientSession::connectFallback(std::chrono::milliseconds spent, const std::string& firstFailure) {
  LogRecord(Severity::debug) << "Attempt to connect to " << host_ << ":" << port_
                             << " using the binmsg protocol failed. Attempting with the capnp protocol";
  try {
    connectBroker(spent, firstFailure);
  } catch (...) {
    // Neither protocol connected: the next connect tries both again, as the first one did, since the server
    // that comes up on the port may speak either.
    if (connection_) replaceConnection(DataServerKind::binmsg);
    throw;
  }
}

void ClientSession::connectBroker(std::chrono::milliseconds spent, const std::string& firstFailure) {
  try {
    replaceConnection(DataServerKind::broker);
    // One connect, one time-out: the second attempt gets what the first one left of it, and its time-out says
    // what did not come in it (and, when that was the server's hello, what the first attempt met).
    connection_->connectRemaining(host_, port_, apiLevel_, spent, "the binary-message attempt met: " + firstFailure);
    counterSet_->increment(connectionsCounter, {{"data_server_kind", "orchestrator"}});
  } catch (const ApiConnectionException&) {
    // An interrupted attempt keeps its own exception, since the text about an unreachable server
    // would blame the wrong cause.
    if (interrupted()) {
      throw;
    }
    throwWithLocation(VXAPIException(serverNotReachable(host_, port_)));
  } catch (const Exception& e) {
    // Errors of the library's own kind pass on unchanged after being logged, while other standard
    // exceptions are wrapped below so that callers see a VXAPIException with host and port. The
    // order of the handlers decides which treatment an error gets.
    LogRecord(Severity::debug) << "Connection to " << host_ << ":" << port_
                               << " failed with both the capnp and binmsg protocol. Reason: " << diagnosticInfo(e);
    throw;
  } catch (const std::exception& e) {
    throwWithLocation(VXAPIException(serverNotReachable(host_, port_) + " " + e.what()));
  }
}

// Refused while connected, because host and port describe the open connection. The connection is
// replaced even when only the host changes, since an earlier fallback may have left a broker
// connection, and a new server is to be tried with binary messages first.
void ClientSession::connect(const std::string& host, uint16_t port, VXAPIVersion_enum apiLevel) {
  if (connection_ && connection_->isConnected()) {
    throwWithLocation(VXAPIException("Host, port and API level can only be changed if socket is disconnected."));
  }
  host_ = host;
  port_ = port;
  apiLevel_ = apiLevel;
  toldApiLevel_ = apiLevel;
  replaceConnection(DataServerKind::binmsg);
  connect();
}

// A pending interrupt is cleared even if no connect was ever called. The mutex is released before
// the connection is closed, so that interrupt() in another thread need not wait for the close. The
// connect mark is cleared last: if closing throws, the mark stays and the destructor tries again.
void ClientSession::disconnect() {
  {
    const std::lock_guard lock(interruptMutex_);
    interrupted_ = false;
  }
  if (!connectCalled_) {
    return;
  }
  {
    const std::lock_guard lock(interruptMutex_);
    endedByClient_ = true;
  }
  if (connection_) {
    connection_->disconnect();
  }
  commandProcessor_->releasePollBuffers();
  connectCalled_ = false;
}

// The lock spans the whole swap, so interrupt() meets either the old connection or the finished
// new one, never one being destroyed. An interrupt that comes during the swap waits and then
// reaches the new connection.
void ClientSession::replaceConnection(DataServerKind kind) {
  const std::lock_guard lock(interruptMutex_);
  connection_.reset();
  connection_ = connectionFactory_->makeClientConnection(kind, config_);
  // A connection made after an interrupt (the broker attempt of an interrupted connect) is interrupted too.
  if (interrupted_) connection_->interrupt();
}

// Meant to be called from another thread than the one waiting in the session. The flag outlasts
// the call so that a connection made later in the same connect is ended too; the next disconnect()
// or the next real connect clears it.
void ClientSession::interrupt() noexcept {
  const std::lock_guard lock(interruptMutex_);
  interrupted_ = true;
  endedByClient_ = true;
  if (connection_) connection_->interrupt();
}

bool ClientSession::interrupted() {
  const std::lock_guard lock(interruptMutex_);
  return interrupted_;
}

bool ClientSession::endedByClient() {
  const std::lock_guard lock(interruptMutex_);
  return endedByClient_;
}

void ClientSession::holdEndedPoll(SubscriptionGroupId group, CoreNodeTree tree) {
  endedPolls_.emplace_back(group, std::move(tree));
}

// Trees of one group come out in the order they were held, one for each call. The tree is moved
// out before its entry is erased, and the loop is left at once because erasing invalidates the
// iterator.
std::optional<CoreNodeTree> ClientSession::takeEndedPoll(SubscriptionGroupId group) {
  for (auto held = endedPolls_.begin(); held != endedPolls_.end(); ++held) {
    if (held->first == group) {
      CoreNodeTree tree = std::move(held->second);
      endedPolls_.erase(held);
      return tree;
    }
  }
  return std::nullopt;
}

// Can still be true after the server ended the connection; connect() tells that case apart by also
// asking isServerGone().
bool ClientSession::isConnected() const {
  return connection_ && connection_->isConnected();
}

VXAPIVersion_enum ClientSession::connectionApiLevel() const {
  // Not asked of the connection: closed, a connection of either protocol forgets its level in its own way
  // (binary messages fall back to 1), and another thread's connect may be replacing it.
  return toldApiLevel_;
}

bool ClientSession::isServerRevisionAvailable() const {
  return conn().isServerRevisionAvailable();
}

void ClientSession::setCancelCallback(std::weak_ptr<CancelCallback> callback) {
  conn().setCancelCallback(std::move(callback));
}

void ClientSession::setProgressCallback(std::weak_ptr<ProgressCallback> callback) {
  conn().setProgressCallback(std::move(callback));
}

// The session and its command processor both keep this plain pointer without owning it, so the
// sink must stay alive until another is set or the session is gone.
void ClientSession::setApiCommandInfoSink(ApiCommandInfoSink* sink) {
  apiCommandInfoSink_ = sink;
  commandProcessor_->setApiCommandInfoSink(sink);
}

// ---- raw polls ----

std::optional<VxEventHolder> ClientSession::pollData(std::chrono::milliseconds timeout) {
  return pollData(defaultGroup, *eventAllocator_, timeout);
}

std::optional<VxEventHolder> ClientSession::pollData(SubscriptionGroupId group, std::chrono::milliseconds timeout) {
  return pollData(group, *eventAllocator_, timeout);
}

std::optional<VxEventHolder> ClientSession::pollData(SubscriptionGroupId group, VxEventAllocator& allocator,
                                                     std::chrono::milliseconds timeout) {
  // What a look past an event left for the next poll: that event, or the loss it met.
  const auto deferred = [&]() -> std::optional<VxEventHolder> {
    // Events come before the loss, so data that arrived before the connection broke is still
    // delivered. The loss is thrown to whichever group polls next, and only once, because the
    // exchange empties it.
    if (auto event = takeDeferredEvent(group)) {
      return event;
    }
    if (deferredConnectionLoss_) {
      std::rethrow_exception(std::exchange(deferredConnectionLoss_, nullptr));
    }
    return std::nullopt;
  };
  const bool sliced = threading::slicedWaits();
  using Clock = std::chrono::steady_clock;
  // Fixed before the session is lent for the first time, so that lending cannot lengthen the
  // caller's time-out.
  const Clock::time_point deadline = Clock::now() + timeout;
  if (sliced) {
    // What has come already is taken before the session is lent, and the session is lent only where the poll
    // would wait (or once a slice while events keep coming): lent before every event, a poll took one event
    // per round of the other callers' calls and fell behind its stream.
    threading::busyPoint();
  }
  if (auto event = deferred()) {
    return event;
  }
  if (!sliced) {
    return conn().poll(group, allocator, timeout);
  }
  // A poll without waiting fetches what has already arrived, so the slices below are entered only
  // when there is nothing to take.
  if (auto event = conn().poll(group, allocator, std::chrono::milliseconds(0))) {
    return event;
  }
  if (timeout <= std::chrono::milliseconds(0)) {
    return std::nullopt;
  }
  // A caller that may end the wait early, or lets other callers use the session while nothing arrives, gets it
  // in slices; between them the session holds nothing of the wait, and the time lent counts as waited.
  while (true) {
    const std::chrono::milliseconds slice = threading::idlePoint();
    // The session's other callers may have polled meanwhile, and left what they looked past.
    if (auto event = deferred()) {
      return event;
    }
    // Rounding up keeps a rest of 0.4 ms from becoming a poll of 0 ms that ends the wait early,
    // and a deadline already passed counts as 0, not as a negative time. With 250 ms to wait and
    // slices of 100 ms, the polls last about 100, 100 and 50 ms; the third finds the rest no
    // longer than a slice and ends the loop.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        std::max(deadline - Clock::now(), Clock::duration::zero()));
    if (auto event = conn().poll(group, allocator, std::min(left, slice))) {
      return event;
    }
    if (left <= slice) {
      return std::nullopt;
    }
  }
}

// Keeps the held payload bytes under a limit by dropping the oldest events first. With a limit of
// 100 and events of 60 and 30 held, one of 50 brings the sum to 140; dropping the 60 leaves 80.
// The newest event stays even if it alone exceeds the limit. The size is read before the event is
// moved away, and the sum must change with each insertion and removal.
void ClientSession::deferEvent(VxEventHolder event) {
  deferredEventBytes_ += event.payloadSize();
  deferredEvents_.push_back(std::move(event));
  while (deferredEventBytes_ > maxDeferredEventBytes && deferredEvents_.size() > 1) {
    LogRecord(Severity::warning) << "Dropped streamed data of " << deferredEvents_.front().path()
                                 << " that arrived while nodes were read over poll";
    deferredEventBytes_ -= deferredEvents_.front().payloadSize();
    deferredEvents_.pop_front();
  }
}

// Other groups get nothing here and go on to the connection. The size is taken from the moved-out
// event, as the queue's own element is gone by then.
std::optional<VxEventHolder> ClientSession::takeDeferredEvent(SubscriptionGroupId group) {
  if (group != defaultGroup || deferredEvents_.empty()) {
    return std::nullopt;
  }
  VxEventHolder event = std::move(deferredEvents_.front());
  deferredEvents_.pop_front();
  deferredEventBytes_ -= event.payloadSize();
  return event;
}

// ---- devices and listing ----

void ClientSession::connectDevice(const std::string& serial, const std::string& interface,
                                  const std::string& parameters) {
  // Without a connection this returns silently and records nothing, unlike sync() or echoDevice(),
  // which go straight to the connection.
  if (!isConnected()) {
    return;
  }
  record<ConnectDeviceInfo>(serial, interface);
  conn().connectDevice(DeviceSerial(serial), UnparsedDeviceInterface(interface), parameters);
}

void ClientSession::disconnectDevice(const std::string& serial) {
  if (!isConnected()) {
    return;
  }
  record<DisconnectDeviceInfo>(serial);
  conn().disconnectDevice(DeviceSerial(serial));
}

void ClientSession::update() {
  if (!isConnected()) {
    return;
  }
  record<UpdateInfo>();
  conn().updateDevices();
}

// Recorded before it is sent, so the record also holds a command whose call then throws.
void ClientSession::sync() {
  record<SyncInfo>();
  conn().sync();
}

void ClientSession::echoDevice(const std::string& serial) {
  record<EchoDeviceInfo>(serial);
  conn().echoDevice(DeviceSerial(serial));
}

std::vector<std::string> ClientSession::listNodes(const NodePaths& paths, uint32_t flags) {
  record<ListNodesInfo>(paths.string(), flags);
  return conn().listNodes(paths, flags);
}

JsonString ClientSession::listNodesJson(const NodePaths& paths, uint32_t flags) {
  record<ListNodesInfo>(paths.string(), flags);
  return conn().listNodesJson(paths, flags);
}

// An Nx4 server is taken to have the device without asking. Otherwise the serial is compared in
// lower case with the server's list, and an empty serial is refused first, because it would match
// the empty entry between two separators.
bool ClientSession::isDeviceConnected(const std::string& serial) {
  if (conn().isNx4Server()) {
    return true;
  }
  const std::string wanted = boost::algorithm::to_lower_copy(serial);
  if (wanted.empty()) {
    return false;
  }
  std::string listed = boost::algorithm::to_lower_copy(getString(NodePath("/vx/devices/connected")));
  // The server lists the serials separated by commas (older servers: blanks or line breaks); only whole
  // entries count.
  for (char& c : listed) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') c = ',';
  }
  // Walks the entries between commas. For "dev10,dev1" and the serial "dev1", the first entry
  // spans 0 to 5 and differs, then start becomes 6 and the second entry matches. Where no comma
  // follows, the entry ends at the end of the list, and start then passes the size, which ends the
  // loop.
  size_t start = 0;
  while (start <= listed.size()) {
    const size_t end = std::min(listed.find(',', start), listed.size());
    if (listed.compare(start, end - start, wanted) == 0 && end - start == wanted.size()) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

// ---- device information ----

double ClientSession::getTimeBase(const std::string& pathOrDevice) {
  // The first alternative takes a bare id and the second a path, so the id is in group 1 or group
  // 2: "/DEV1234/demods/0" fills group 2 with "DEV1234", which becomes "dev1234".
  static const boost::regex extractDeviceId(
      "^(vx|dev[0-9]+|session|errors)$|^\\/(vx|dev[0-9]+|session|errors)\\/?.*$", boost::regex::icase);
  boost::smatch match;
  if (!boost::regex_match(pathOrDevice, match, extractDeviceId)) {
    throwWithLocation(VXAPIException("Could not extract device ID from '" + pathOrDevice + "'."));
  }
  // The id is compared and cached in lower case: /DEV1234/... and dev1234 are one device.
  const std::string id = boost::algorithm::to_lower_copy(match[1].matched ? match[1].str() : match[2].str());
  if (const auto cached = timeBaseCache_.find(id); cached != timeBaseCache_.end()) {
    return cached->second;
  }
  double timeBase = 0;
  // These two ids take the inverse of the server's clock base: 1000000 gives 0.000001. A device is
  // asked for its time base directly, and "errors" has none, so it gets NaN without a request.
  if (id == "vx" || id == "session") {
    timeBase = 1.0 / getDouble(NodePath("/vx/clockbase"));
  } else if (id == "errors") {
    timeBase = std::numeric_limits<double>::quiet_NaN();
  } else {
    timeBase = getDouble(NodePath(makeAbsolutePath(id, "/system/properties/timebase")));
  }
  // Reached only when the value was obtained; a failed request leaves no entry, and the next call
  // asks again.
  timeBaseCache_.emplace(id, timeBase);
  return timeBase;
}

// Lets data that was already polled be used after the connection broke: a loss yields NaN as the
// time base, other errors pass through. This NaN is not cached, since getTimeBase() threw before
// storing anything.
double ClientSession::timeBaseOfPolled(const std::string& path) {
  try {
    return getTimeBase(path);
  } catch (const Exception& exception) {
    if (!isConnectionLoss(exception)) {
      throw;
    }
    return std::numeric_limits<double>::quiet_NaN();
  }
}

bool isConnectionLoss(const Exception& exception) {
  return dynamic_cast<const VXIOConnectionResetException*>(&exception) != nullptr ||
         dynamic_cast<const ApiConnectionException*>(&exception) != nullptr ||
         dynamic_cast<const VXAPIDisconnectedException*>(&exception) != nullptr;
}

// Rethrowing is how the stored exception's type is found out. A null pointer and exceptions
// outside the library's own hierarchy count as no connection loss.
bool isConnectionLoss(const std::exception_ptr& error) {
  if (!error) {
    return false;
  }
  try {
    std::rethrow_exception(error);
  } catch (const Exception& e) {
    return isConnectionLoss(e);
  } catch (...) {
    return false;
  }
}

// The cache key is the path exactly as given, so spellings that differ in case are fetched and
// stored separately, unlike the ids in getTimeBase().
double ClientSession::getDeviceSystemProperty(const std::string& path) {
  if (const auto cached = systemPropertyCache_.find(path); cached != systemPropertyCache_.end()) {
    return cached->second;
  }
  const double value = getDouble(NodePath(path));
  systemPropertyCache_.emplace(path, value);
  return value;
}

const TimestampManager& ClientSession::currentTimestamps() const {
  return *timestampManager_;
}

// An empty name means the first entry, whichever device that is. The result is 1, not 0, when no
// timestamp is known, and names are compared exactly, including case.
uint64_t ClientSession::currentTimestamp(const std::string& device) const {
  const auto& entries = timestampManager_->entries();
  if (device.empty()) {
    return entries.empty() ? 1 : entries.front().second;
  }
  for (const auto& [name, timestamp] : entries) {
    if (name == device) {
      return timestamp;
    }
  }
  return 1;
}

// The path is normalized before the wildcard check, since a pattern could stand for devices of
// several families. Names that do not start with "dev", such as "vx", give an empty string without
// the device type being looked up.
std::string ClientSession::getDeviceFamilyFromPath(const std::string& path) {
  const std::string normalized = normalizeCopyPath(path);
  if (isDeviceWildcard(normalized)) {
    throwWithLocation(Exception("Device ID must not contain wildcards."));
  }
  const std::string device = extractDeviceName(normalized);
  if (!boost::algorithm::istarts_with(device, "dev")) {
    return {};
  }
  return toString(getDeviceType(*this, device).family());
}

// ---- poll commands ----

void ClientSession::execute(ClientCommand& command) {
  command.accept(*commandProcessor_);
}

// Never returns 0: when the counter wraps around to 0 it is stepped once more, so the tag after
// the highest one is 1.
uint32_t ClientSession::nextAutoAsyncTag() {
  if (++autoAsyncTag_ == 0) {
    ++autoAsyncTag_;
  }
  return autoAsyncTag_;
}

}  // namespace oxmira
