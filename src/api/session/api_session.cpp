/*
 * Carries the calls of the client API to two places: the ClientSession, which talks to the server,
 * and the module map, whose modules are addressed by handle. Both live in one ApiSessionState,
 * which init() creates or replaces under an exclusive stateMutex_, while ordinary calls hold it
 * shared. Node calls pass through withClient, which tells the modules of a lost connection. Most
 * module calls pass through withModule, which keeps the module alive and runs without the mutex.
 * Errors of module threads wait in carrier_ until a later call rethrows them. init() must come
 * before node and module calls.
 */
#include "api/session/api_session.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "api/common/module_names.h"
#include "api/session/api_session_state.h"
#include "api/session/node_help.h"
#include "api/session/set_vector_dispatcher.h"
#include "errors/client_exceptions.h"
#include "errors/exception.h"
#include "errors/exception_utils.h"
#include "io/protocol/session/client/client_connection.h"
#include "io/protocol/session/client/client_connection_factory.h"
#include "io/protocol/session/client/json_string.h"
#include "io/protocol/session/client/kestro_version_check.h"
#include "io/protocol/session/client/session_config.h"
#include "logging/exception_logging.h"
#include "logging/log_record.h"
#include "logging/logger.h"
#include "modules/common/core_module.h"
#include "nodes/common/core_samples.h"
#include "session/client_session.h"
#include "telemetry/metrics/counter_set.h"
#include "telemetry/metrics/statsd_client.h"
#include "utils/filesystem/vx_folder.h"
#include "utils/path/node_path.h"
#include "utils/path/path_expressions.h"
#include "version/version.h"

namespace oxmira {

namespace detail {

// init() calls the maker each time it runs, so each new state gets a connection factory of its
// own.
ApiSessionOptions defaultApiSessionOptions() {
  ApiSessionOptions options;
  options.connectionFactoryMaker = [] { return std::make_shared<MainClientConnectionFactory>(); };
  return options;
}

// The client session and the module map use the same factory, so it is passed to both and not
// moved. carrier and handleCounter are references to members of the ApiSession, which outlive a
// state that init() replaces.
ApiSessionState::ApiSessionState(const std::string& host, uint16_t port, VXAPIVersion_enum apiLevel,
                                 const std::string& saveDirectory, ExceptionCarrier& carrier,
                                 const SessionConfig& config, std::shared_ptr<ClientConnectionFactory> factory,
                                 std::atomic<VXModuleHandle>& handleCounter, ModuleMaker moduleMaker)
    : clientSession_(std::make_unique<ClientSession>(host, port, factory, config, apiLevel)),
      moduleMap_(std::make_unique<ModuleMap>(host, port, apiLevel, saveDirectory, carrier, factory, handleCounter,
                                             std::move(moduleMaker))) {
  // The session is given the address of this state, so the state must not move; ApiSession holds
  // it through a unique_ptr.
  clientSession_->setApiCommandInfoSink(this);
}

// The explicit resets fix the order whatever the order of the members: the modules go first, while
// the client session still exists.
ApiSessionState::~ApiSessionState() {
  moduleMap_.reset();
  clientSession_.reset();
}

}  // namespace detail

namespace {

constexpr uint64_t kMaxHeldExceptions = 1024;
// whyNoModule() returns text with a leading space, so that it can follow this full stop.
const std::string kNoModuleText = "No module found for the handle specified.";
// checkRevision() refuses only a lower version; a server of exactly this version passes.
const CalVer kMinimumServerVersion(0, 0, 15729, 0);

// A function-local static is built at its first use, so code that runs during the initialisation
// of other globals finds it ready. C is the type until one is set.
std::atomic<ApiType>& processApiType() {
  static std::atomic<ApiType> type{ApiType::C};
  return type;
}

std::atomic<bool>& apiTypeSet() {
  static std::atomic<bool> set{false};
  return set;
}

std::mutex& debugLogMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

// Runs action on the state under a shared lock that lasts until action returns. Calls can
// therefore overlap, while init() and the destructor wait for them. decltype(auto) passes a
// reference result through as a reference. Without a state, the call throws.
template <typename Action>
decltype(auto) ApiSession::withState(Action&& action) const {
  const std::shared_lock lock(stateMutex_);
  if (!state_) OXMIRA_THROW(VXAPIException("Session is not initialised."));
  return action(*state_);
}

// Runs action on the client session. An Exception is first shown to noteConnectionLoss() and then
// rethrown unchanged; errors of other types pass straight through. The handler sits inside the
// withState action, so the state is still locked while the modules are told.
template <typename Action>
decltype(auto) ApiSession::withClient(Action&& action) const {
  return withState([&](detail::ApiSessionState& state) -> decltype(auto) {
    try {
      return action(state.clientSession());
    } catch (const Exception& e) {
      noteConnectionLoss(state, e);
      throw;
    }
  });
}

// Must be called from within a catch block, because it hands std::current_exception() to the
// modules. The early returns filter out errors that are no loss of the whole session.
void ApiSession::noteConnectionLoss(detail::ApiSessionState& state, const Exception& error) const {
  if (!isConnectionLoss(error)) return;
  ClientSession& session = state.clientSession();
  // The session's own end (disconnect(), interrupt()) is no loss; nor is that of one kernel's connection, which
  // the next call makes anew while the session stays connected.
  if (session.endedByClient()) return;
  const ClientConnection* connection = session.connection();
  // The error is ignored only if the connection exists, is connected and its server is not gone.
  // With no connection object at all, the modules are told of a loss.
  if (connection != nullptr && connection->isConnected() && !connection->isServerGone()) return;
  state.moduleMap().connectionLost(std::current_exception());
}

// ---- process-wide ----

void ApiSession::setApiType(ApiType type) {
  // exchange() returns the previous value, so only the first call in the process sees false and
  // sets the type. Later calls change nothing, even with another type.
  if (!apiTypeSet().exchange(true)) processApiType() = type;
}

ApiType ApiSession::apiType() {
  return processApiType();
}

// Two digits each, padded with zeros: a year of 2025 and a month of 1 give "25.01".
std::string ApiSession::version() {
  const CalVer version = getKestroVersion();
  return fmt::format("{:02}.{:02}", version.year() % 100, version.month() % 100);
}

uint32_t ApiSession::revision() {
  return asDecimal(getKestroVersion());
}

std::string ApiSession::commit() {
  return KestroVersion::commitHash();
}

// The lookup also depends on apiType(), so the type has to be set before names are resolved. An
// Exception of the lookup is replaced by one that carries the requested name.
CoreModuleType ApiSession::getModuleType(const std::string& name) {
  try {
    return oxmira::getModuleType(name, apiType());
  } catch (const Exception&) {
    OXMIRA_THROW(ApiNotFoundException("Could not find module with id " + name));
  }
}

// Closing, starting and setting the level are one step under the mutex; otherwise two threads
// could both find the logs closed and both start them.
void ApiSession::setDebugLevel(logging::Severity level) {
  const std::lock_guard lock(debugLogMutex());
  // A second start would add a second set of sinks: every record would be written twice.
  if (logging::isLoggingEnabled()) logging::closeLogs();
  logging::initLogs("vxDAQ");
  logging::setLogLevel(level, logging::LogSink::all);
}

void ApiSession::writeDebugLog(logging::Severity severity, const std::string& message) {
  logging::detail::LogRecord(severity) << message;
}

// ---- lifecycle ----

ApiSession::ApiSession(detail::ApiSessionOptions options)
    : options_(std::move(options)), carrier_(kMaxHeldExceptions) {}

// Nothing may escape a destructor, so errors are logged and swallowed. counters_ is empty if
// init() never ran. carrier_ is stopped before the exclusive lock is requested, since that lock
// has to wait for calls that are still running.
ApiSession::~ApiSession() {
  try {
    if (counters_) reportMetricsRegistry(counters_->metricsRegistry());
    carrier_.stop();
    const std::unique_lock lock(stateMutex_);
    if (state_) stopState(*state_);
  } catch (...) {
    detail::logExceptionNoexcept(logging::Severity::debug, std::current_exception(), "ApiSession dtor",
                                          false);
  }
  // The first lock ended with the try block, so it is taken again here. Outside the try, the state
  // is dropped even when stopping it threw.
  const std::unique_lock lock(stateMutex_);
  state_.reset();
}

// Holds the exclusive lock through the connect and the revision check, so other calls wait until
// the session is ready or has failed. Calling it again replaces the previous state.
void ApiSession::init(const std::string& host, uint16_t port, const SessionConfig& config,
                      VXAPIVersion_enum apiLevel, const std::string& saveDirectory) {
  const std::unique_lock lock(stateMutex_);
  counters_ = CounterSet::makeUnique();
  counters_->increment("api_sessions_total", {{"api_type", toString(apiType())}, {"version", version()}});
  // The old state goes first, so its modules end before the new state's sessions start.
  state_.reset();
  // The state is stored before connect(): if connecting throws, it stays in place and a later
  // connect() can try again with it.
  state_ = std::make_unique<detail::ApiSessionState>(host, port, apiLevel, saveDirectory, carrier_, config,
                                                     options_.connectionFactoryMaker(), handleCounter_,
                                                     options_.moduleMaker);
  ClientSession& session = state_->clientSession();
  session.connect();
  if (session.isServerRevisionAvailable()) checkRevision(session);
}

// Connects to a server on the same machine with default settings. Accepting a version mismatch in
// the configuration does not lift the minimum that checkRevision() enforces.
void ApiSession::init() {
  init("127.0.0.1", 8005,
       SessionConfig(ReportStreamingError::drop, OnKestroVersionMismatch::accept, KvtVectorParsing::off),
       VX_API_LEVEL6, VxFolder("WebServer").sessionSaveDirectoryName("00"));
}

// The server reports its revision as one decimal number, which fromDecimal() turns back into a
// version, so that the comparison goes by version parts. init() calls this only when the session
// can supply the revision.
void ApiSession::checkRevision(ClientSession& session) {
  const auto revision = static_cast<uint32_t>(session.getInt(NodePath("/vx/about/revision")));
  if (fromDecimal(revision) < kMinimumServerVersion) {
    throwWithLocation(Exception(VX_ERROR_GENERAL, revisionBelowMinimumMessage(kMinimumServerVersion)));
  }
}

// Takes up an existing state again, for example after disconnect(). carrier_ is restarted first
// because stopState() stopped it, and the modules are reconnected only once the session is
// connected.
void ApiSession::connect() {
  withState([this](detail::ApiSessionState& state) {
    carrier_.restart();
    ClientSession& session = state.clientSession();
    const ClientConnection* connection = session.connection();
    // Must be read before session.connect(), which may change the answer. A live connection gives
    // up = true and thus reconnect(false); a closed one, or one whose server is gone, gives
    // reconnect(true).
    const bool up = session.isConnected() && (connection == nullptr || !connection->isServerGone());
    session.connect();
    state.moduleMap().reconnect(!up);
  });
}

// Logs an exception still held by carrier_ instead of throwing it, so the modules are cleared in
// either case. Rethrowing it locally is the way to tell an Exception from other types.
void ApiSession::terminate(detail::ApiSessionState& state) {
  if (const std::exception_ptr held = carrier_.popException()) {
    try {
      std::rethrow_exception(held);
    } catch (const Exception& e) {
      logging::detail::LogRecord(logging::Severity::error) << "Child Thread " << diagnosticInfo(e);
    } catch (...) {
      logging::detail::LogRecord(logging::Severity::error)
          << "Non-VX exception in child thread:\n" << diagnosticInfo(std::current_exception());
    }
  }
  state.moduleMap().clear();
}

// The modules are ended and cleared before the client session disconnects. The caller must hold
// stateMutex_, since nothing is locked here.
void ApiSession::stopState(detail::ApiSessionState& state) {
  // Ended before they are asked to stop: a call that meets the stop of its module says what ended it.
  state.moduleMap().endAll(ModuleLife::disconnected);
  carrier_.stop();
  terminate(state);
  state.clientSession().disconnect();
}

// Leaves state_ in place, so that connect() can resume and whyNoModule() can still explain old
// handles. Without a state it does nothing, where withState would throw.
void ApiSession::disconnect() {
  const std::shared_lock lock(stateMutex_);
  if (state_) stopState(*state_);
}

// Takes only a shared lock, so it can reach the session while another thread is inside a call that
// holds the same lock. Taking the lock may itself throw, which is why it stands inside the try.
void ApiSession::interrupt() noexcept {
  try {
    const std::shared_lock lock(stateMutex_);
    if (state_) state_->clientSession().interrupt();
  } catch (...) {
    detail::logExceptionNoexcept(logging::Severity::debug, std::current_exception(), "ApiSession interrupt", false);
  }
}

std::string ApiSession::host() const {
  return withClient([](ClientSession& s) { return s.host(); });
}

uint16_t ApiSession::port() const {
  return withClient([](ClientSession& s) { return s.port(); });
}

VXAPIVersion_enum ApiSession::connectionApiLevel() const {
  return withClient([](ClientSession& s) { return s.connectionApiLevel(); });
}

// The lock protects only the read of the pointer. The pointer is valid until the next init() or
// the destructor, and it is null before the first init().
detail::ApiSessionState* ApiSession::apiSessionState() const {
  const std::shared_lock lock(stateMutex_);
  return state_.get();
}

// ---- node operations ----

#define OXMIRA_NODE_GET(Result, name)                                                    \
  Result ApiSession::name(const std::string& path) {                                     \
    return withClient([&](ClientSession& s) { return s.name(NodePath(path)); });         \
  }                                                                                      \
  Result ApiSession::name(const NodePath& path) {                                        \
    return withClient([&](ClientSession& s) { return s.name(path); });                   \
  }
// The NodePath is built inside the action, so a session that is not initialised is reported before
// a path is parsed. Setters get only the string form, while getters also accept a ready NodePath.
#define OXMIRA_NODE_SET(Result, name, Value)                                             \
  Result ApiSession::name(const std::string& path, Value value) {                        \
    return withClient([&](ClientSession& s) { return s.name(NodePath(path), value); });  \
  }

// Each line below defines complete methods that forward to the ClientSession method of the same
// name, so a new entry needs a matching method there and a declaration in the class.
OXMIRA_NODE_GET(double, getDouble)
OXMIRA_NODE_GET(int64_t, getInt)
OXMIRA_NODE_GET(std::complex<double>, getComplex)
OXMIRA_NODE_GET(std::vector<unsigned char>, getByte)
OXMIRA_NODE_GET(std::string, getString)
OXMIRA_NODE_GET(CoreDemodSample, getSample)
OXMIRA_NODE_GET(CoreDioSample, getDioSample)
OXMIRA_NODE_GET(CoreAuxInSample, getAuxInSample)
OXMIRA_NODE_SET(void, setDouble, double)
OXMIRA_NODE_SET(void, setInt, int64_t)
OXMIRA_NODE_SET(void, setComplex, const std::complex<double>&)
OXMIRA_NODE_SET(void, setByte, const std::vector<unsigned char>&)
OXMIRA_NODE_SET(void, asyncSetDouble, double)
OXMIRA_NODE_SET(void, asyncSetInt, int64_t)
OXMIRA_NODE_SET(void, asyncSetByte, const std::vector<unsigned char>&)
OXMIRA_NODE_SET(void, asyncSetString, const std::string&)
OXMIRA_NODE_SET(double, syncSetDouble, double)
OXMIRA_NODE_SET(int64_t, syncSetInt, int64_t)
OXMIRA_NODE_SET(void, syncSetByte, const std::vector<unsigned char>&)
OXMIRA_NODE_SET(void, syncSetString, const std::string&)
OXMIRA_NODE_SET(void, setDoubleT, double)
OXMIRA_NODE_SET(void, setComplexT, const std::complex<double>&)
OXMIRA_NODE_SET(void, setIntT, int64_t)
OXMIRA_NODE_SET(void, setByteT, const std::vector<unsigned char>&)
OXMIRA_NODE_SET(void, setStringT, const std::string&)

#undef OXMIRA_NODE_GET
#undef OXMIRA_NODE_SET

// The same operation as syncSetString.
void ApiSession::setString(const std::string& path, const std::string& value) {
  syncSetString(path, value);
}

namespace {

// Called before withClient, so a wildcard path is refused without touching the session or its
// lock.
void refuseWildcardVector(const std::string& path) {
  if (isWildcardPath(path)) OXMIRA_THROW(VXInternalException("Setting vector to wildcard paths is not supported."));
}

}  // namespace

void ApiSession::setVector(const std::string& path, const void* data, VXVectorElementType_enum type, size_t count) {
  refuseWildcardVector(path);
  withClient([&](ClientSession& s) { s.setVector(NodePath(path), data, type, count); });
}

void ApiSession::setVectorT(const std::string& path, const void* data, VXVectorElementType_enum type, size_t count) {
  refuseWildcardVector(path);
  withClient([&](ClientSession& s) { s.setVectorT(NodePath(path), data, type, count); });
}

std::vector<std::string> ApiSession::listNodes(const std::string& pathExpression, uint32_t flags) {
  return withClient([&](ClientSession& s) { return s.listNodes(NodePaths(pathExpression), flags); });
}

JsonString ApiSession::listNodesJson(const std::string& pathExpression, uint32_t flags) {
  return withClient([&](ClientSession& s) { return s.listNodesJson(NodePaths(pathExpression), flags); });
}

std::vector<std::unique_ptr<VxNode>> ApiSession::getNodes(const std::string& pathExpression, uint32_t flags) {
  return withClient([&](ClientSession& s) { return s.getNodes(NodePaths(pathExpression), flags); });
}

void ApiSession::subscribe(const std::string& path) {
  withClient([&](ClientSession& s) { s.subscribe(NodePath(path)); });
}

void ApiSession::subscribe(SubscriptionGroupId group, const std::string& path) {
  withClient([&](ClientSession& s) { s.subscribe(group, NodePath(path)); });
}

void ApiSession::unsubscribe(const std::string& path) {
  withClient([&](ClientSession& s) { s.unsubscribe(NodePath(path)); });
}

void ApiSession::getAsEvent(const std::string& path, SubscriptionGroupId group) {
  withClient([&](ClientSession& s) { s.getAsEvent(NodePath(path), group); });
}

void ApiSession::asyncSubscribe(const std::string& path, uint32_t tag) {
  withClient([&](ClientSession& s) { s.asyncSubscribe(NodePath(path), tag); });
}

void ApiSession::asyncUnsubscribe(const std::string& path, uint32_t tag) {
  withClient([&](ClientSession& s) { s.asyncUnsubscribe(NodePath(path), tag); });
}

void ApiSession::asyncGetAsEvent(const std::string& path, SubscriptionGroupId group) {
  withClient([&](ClientSession& s) { s.asyncGetAsEvent(NodePath(path), group); });
}

void ApiSession::asyncGetAsEvent(const std::string& path, uint32_t tag, SubscriptionGroupId group) {
  withClient([&](ClientSession& s) { s.asyncGetAsEvent(NodePath(path), tag, group); });
}

// The path is passed on as text; no NodePath is built here, unlike in the node calls above.
double ApiSession::getTimeBase(const std::string& path) {
  return withClient([&](ClientSession& s) { return s.getTimeBase(path); });
}

double ApiSession::getDeviceSystemProperty(const std::string& path) {
  return withClient([&](ClientSession& s) { return s.getDeviceSystemProperty(path); });
}

void ApiSession::echoDevice(const std::string& serial) {
  withClient([&](ClientSession& s) { s.echoDevice(serial); });
}

void ApiSession::disconnectDevice(const std::string& serial) {
  withClient([&](ClientSession& s) { s.disconnectDevice(serial); });
}

void ApiSession::connectDevice(const std::string& serial, const std::string& interface, const std::string& parameters) {
  withClient([&](ClientSession& s) { s.connectDevice(serial, interface, parameters); });
}

void ApiSession::programRt(const std::string& device, const std::string& fileName) {
  withClient([&](ClientSession& s) { s.programRt(device, fileName); });
}

void ApiSession::beginTransaction() {
  withClient([](ClientSession& s) { s.beginTransaction(); });
}

void ApiSession::endTransaction() {
  withClient([](ClientSession& s) { s.endTransaction(); });
}

void ApiSession::update() {
  withClient([](ClientSession& s) { s.update(); });
}

void ApiSession::sync() {
  withClient([](ClientSession& s) { s.sync(); });
}

SubscriptionGroupId ApiSession::createSubscriptionGroup() {
  return withClient([](ClientSession& s) { return s.createSubscriptionGroup(); });
}

void ApiSession::deleteSubscriptionGroup(SubscriptionGroupId group) {
  withClient([&](ClientSession& s) { s.deleteSubscriptionGroup(group); });
}

// The shared lock is held for the whole wait, so an init() on another thread may have to wait as
// long as the timeout.
std::shared_ptr<VxNode> ApiSession::pollEvent(std::chrono::milliseconds timeout) {
  return withClient([&](ClientSession& s) { return s.pollEvent(timeout); });
}

// Polls group 1, the same group that poll() uses when none is given.
std::optional<VxEventHolder> ApiSession::pollData(VxEventAllocator& allocator, std::chrono::milliseconds timeout) {
  return pollData(SubscriptionGroupId(1), allocator, timeout);
}

std::optional<VxEventHolder> ApiSession::pollData(SubscriptionGroupId group, VxEventAllocator& allocator,
                                                  std::chrono::milliseconds timeout) {
  return withClient([&](ClientSession& s) { return s.pollData(group, allocator, timeout); });
}

// The two times differ in unit: recordingTime is in seconds and timeout in milliseconds, so half a
// second is 0.5 for the first and 500 for the second.
CoreNodeTree ApiSession::poll(double recordingTime, std::chrono::milliseconds timeout, uint32_t flags) {
  return poll(SubscriptionGroupId(1), recordingTime, timeout, flags);
}

CoreNodeTree ApiSession::poll(SubscriptionGroupId group, double recordingTime, std::chrono::milliseconds timeout,
                              uint32_t flags) {
  return withClient(
      [&](ClientSession& s) { return oxmira::poll(s, group, Seconds(recordingTime), timeout, toPollFlags(flags)); });
}

// Works from the JSON listing of the nodes, so the same formatter serves this form and the one for
// modules.
std::string ApiSession::nodeHelp(const std::string& pathExpression) {
  return nodeHelpFromJson(listNodesJson(pathExpression, 7), pathExpression);
}

// ---- command log ----

void ApiSession::enableLogging(LogFlags flags, const std::string& fileName, LogStyle style) {
  // Both steps run under one shared lock, so init() cannot replace the state between them.
  withState([&](detail::ApiSessionState& state) {
    state.enableLogging(flags, fileName);
    state.changeLogFormat(style);
  });
}

void ApiSession::disableLogging() {
  withState([](detail::ApiSessionState& state) { state.disableLogging(); });
}

// ---- modules ----

VXModuleHandle ApiSession::makeModule(CoreModuleType type) {
  return withState([&](detail::ApiSessionState& state) { return state.moduleMap().makeModule(type); });
}

// The name is resolved first: for an unknown one this throws and handle keeps its old value. On
// success the new handle is both stored and returned.
VXModuleHandle ApiSession::makeModule(VXModuleHandle& handle, const std::string& name) {
  handle = makeModule(getModuleType(name));
  return handle;
}

VXModuleHandle ApiSession::record_deprecated(double recordingTime, uint32_t flags) {
  return withState([&](detail::ApiSessionState& state) {
    return state.moduleMap().makeDeprecatedRecorderModule(recordingTime, flags);
  });
}

CoreModuleType ApiSession::moduleType(VXModuleHandle handle) {
  return withState([&](detail::ApiSessionState& state) { return state.moduleMap().moduleType(handle); });
}

// Returns the reason why a handle has no module, or an empty string if the map has no record of
// its end. The text is meant to be appended to another sentence. when is inserted after the name
// of the ending call: " during the call" gives "ended by clear() during the call".
std::string ApiSession::whyNoModule(VXModuleHandle handle, const char* when) const {
  const auto ended = withState([&](detail::ApiSessionState& state) { return state.moduleMap().ended(handle); });
  if (!ended) return {};
  const std::string factory = getModuleApiName(ended->type, apiType());
  if (ended->end == ModuleLife::cleared) {
    return fmt::format(" This {} module was ended by clear(){}: make a new one with {}() to go on.", factory, when,
                       factory);
  }
  // Any end other than cleared is reported as a disconnect, so a new ModuleLife value that can end
  // a module needs a branch of its own above.
  return fmt::format(
      " This {} module was ended by the session's disconnect(){}, which ends every module of the session: make a "
      "new one with {}() once connect() has connected the session again to go on.",
      factory, when, factory);
}

void ApiSession::throwNoModule(VXModuleHandle handle, const char* when) const {
  throwWithLocation(Exception(kNoModuleText + whyNoModule(handle, when)));
}

// Looks up the module and returns shared ownership, so the module survives the release of the lock
// even if another thread erases it from the map.
std::shared_ptr<CoreModule> ApiSession::getModuleByHandle(VXModuleHandle handle) {
  auto module = withState([&](detail::ApiSessionState& state) {
    // An error held from a module thread is thrown before the lookup, so it is reported even when
    // the handle is unknown.
    carrier_.rethrowException();
    return state.moduleMap().find(handle);
  });
  if (!module) throwNoModule(handle, "");
  return module;
}

// Runs call on the module without holding stateMutex_, so a long module call does not block init()
// or disconnect(). Another thread can therefore end the module in the middle of the call; the
// second handler then reports that end in place of the error it caused.
template <typename Call>
decltype(auto) ApiSession::withModule(VXModuleHandle handle, Call&& call) {
  auto module = getModuleByHandle(handle);
  try {
    return std::forward<Call>(call)(*module);
  } catch (const VXInterruptException&) {
    // Caught ahead of Exception so that an interrupt keeps its own type even if the module was
    // ended meanwhile.
    throw;
  } catch (const Exception&) {
    rethrowWhenEnded(handle);
    throw;
  }
}

// Returns normally when the map records no end for the handle, so a caller in a catch block must
// follow it with a plain throw to keep the original error. A parameter name selects the wording
// used by the setters.
void ApiSession::rethrowWhenEnded(VXModuleHandle handle, const std::string* parameter) const {
  // A module that clear() or disconnect() of another thread ended under the call (it is ended before it is
  // stopped): that is what the call failed of.
  const std::string why = whyNoModule(handle, " during the call");
  if (!why.empty()) throwWithLocation(Exception(refusalOf(parameter) + why));
}

std::string ApiSession::refusalOf(const std::string* parameter) {
  if (parameter == nullptr) return kNoModuleText;
  return fmt::format("Illegal module handle encountered in attempt to set parameter '{}'.", *parameter);
}

// Does its own lookup instead of using withModule, for two reasons visible below: the refusal
// names the parameter, and an error held from a module thread is thrown after the value has been
// set, not before.
template <typename Value>
void ApiSession::setModuleParameter(VXModuleHandle handle, const std::string& path, const Value& value) {
  auto module = withState([&](detail::ApiSessionState& state) { return state.moduleMap().find(handle); });
  if (!module) {
    throwWithLocation(Exception(refusalOf(&path) + whyNoModule(handle, "")));
  }
  try {
    module->set(path, value);
  } catch (const VXInterruptException&) {
    throw;
  } catch (const Exception&) {
    rethrowWhenEnded(handle, &path);
    throw;
  }
  // Reached only when the value was accepted, so an exception from here does not mean that the
  // parameter was left unset.
  carrier_.rethrowException();
}

void ApiSession::setString(VXModuleHandle handle, const std::string& path, const std::string& value) {
  setModuleParameter(handle, path, value);
}

void ApiSession::setInt(VXModuleHandle handle, const std::string& path, int64_t value) {
  setModuleParameter(handle, path, value);
}

void ApiSession::setDouble(VXModuleHandle handle, const std::string& path, double value) {
  setModuleParameter(handle, path, value);
}

void ApiSession::setComplex(VXModuleHandle handle, const std::string& path, const std::complex<double>& value) {
  setModuleParameter(handle, path, value);
}

// The raw data is turned into a typed value before the handle is looked up, so an error in the
// conversion comes before one about the handle.
void ApiSession::setVector(VXModuleHandle handle, const std::string& path, const void* data,
                           VXVectorElementType_enum type, size_t count) {
  setModuleParameter(handle, path, makeVectorValue(data, type, count));
}

// bufferBytes is the capacity on entry. If the data does not fit, it becomes the size needed,
// count becomes 0 and the call throws. With 32 bytes of data and a buffer of 16, the caller gets
// bufferBytes 32 and can repeat the call with a larger buffer. On success bufferBytes is left as
// it was. elementType is set in both cases.
void ApiSession::getVector(VXModuleHandle handle, const std::string& path, void* destination, uint32_t& bufferBytes,
                           VXVectorElementType_enum& elementType, uint32_t& count) {
  const CoreVectorData vector = withModule(handle, [&](CoreModule& module) { return module.getVector(path); });
  elementType = vector.elementType;
  const auto& bytes = vector.vectorData();
  if (bytes.size() > bufferBytes) {
    // The size is capped because the output has only 32 bits; a plain cast would wrap a larger
    // size to a small, misleading number.
    bufferBytes = static_cast<uint32_t>(std::min<size_t>(bytes.size(), UINT32_MAX));
    count = 0;
    OXMIRA_THROW(ApiLengthException());
  }
  count = static_cast<uint32_t>(vector.getSize());
  // The destination may be null when there is nothing to copy, and memcpy does not allow a null
  // pointer even for a size of 0.
  if (!bytes.empty()) std::memcpy(destination, bytes.data(), bytes.size());
}

// The handle form lists with flags 0, while the session form above passes its own value. json must
// outlive the JsonString built from its characters, which the local variable ensures.
std::string ApiSession::nodeHelp(VXModuleHandle handle, const std::string& path) {
  const std::string json = withModule(handle, [&](CoreModule& module) { return module.listNodesJson(path, 0); });
  return nodeHelpFromJson(JsonString(json.c_str()), path);
}

// start() comes before execute(), so a module that was stopped earlier can be executed again
// through the same handle.
void ApiSession::execute(VXModuleHandle handle) {
  withModule(handle, [](CoreModule& module) {
    // A stopped module that lives starts again; the execute tells a lost or ended one what it is.
    if (module.life() == ModuleLife::live && module.isStopRequested()) module.start();
    module.execute();
  });
}

void ApiSession::clear(VXModuleHandle handle) {
  // An unknown handle and a held module-thread exception are told first; the module is ended before its stop.
  getModuleByHandle(handle);
  // The result of the lookup above is discarded, so no reference from this call keeps the module
  // alive while it is erased.
  withState([&](detail::ApiSessionState& state) { state.moduleMap().erase(handle); });
}

// The quiet counterpart of clear(): a missing state is no error, the handle is not checked first,
// and an exception held by carrier_ stays there for a later call.
void ApiSession::releaseModule(VXModuleHandle handle) {
  const std::shared_lock lock(stateMutex_);
  if (!state_) return;
  state_->moduleMap().erase(handle);
}

std::vector<std::string> ApiSession::listNodes(VXModuleHandle handle, const std::string& path, uint32_t flags) {
  return withModule(handle, [&](CoreModule& module) -> decltype(auto) { return module.listNodes(path, flags); });
}

std::string ApiSession::listNodesJson(VXModuleHandle handle, const std::string& path, uint32_t flags) {
  return withModule(handle, [&](CoreModule& module) -> decltype(auto) { return module.listNodesJson(path, flags); });
}

void ApiSession::subscribe(VXModuleHandle handle, const std::string& path) {
  withModule(handle, [&](CoreModule& module) { module.subscribe(path); });
}

void ApiSession::unsubscribe(VXModuleHandle handle, const std::string& path) {
  withModule(handle, [&](CoreModule& module) { module.unsubscribe(path); });
}

void ApiSession::save(VXModuleHandle handle, const std::string& fileName) {
  withModule(handle, [&](CoreModule& module) { module.save(fileName); });
}

void ApiSession::finish(VXModuleHandle handle) {
  withModule(handle, [&](CoreModule& module) { module.finish(); });
}

void ApiSession::trigger(VXModuleHandle handle) {
  withModule(handle, [&](CoreModule& module) { module.trigger(); });
}

// withModule already throws an error held before the question is asked. The second look happens
// only for a true answer; a false one is returned at once, and a later call reports the error.
bool ApiSession::finished(VXModuleHandle handle) {
  const bool finished = withModule(handle, [](CoreModule& module) { return module.finished(); });
  if (finished) {
    // A run that failed is finished once its thread handed the error over, which may be after the look above:
    // the error goes first, so that True never comes before it.
    carrier_.rethrowException();
  }
  return finished;
}

double ApiSession::progress(VXModuleHandle handle) {
  return withModule(handle, [&](CoreModule& module) -> decltype(auto) { return module.progress(); });
}

void ApiSession::read(VXModuleHandle handle, CoreNodeTree& tree) {
  withModule(handle, [&](CoreModule& module) { module.readNodes(tree); });
}

CoreNodeTree ApiSession::get(VXModuleHandle handle, const std::string& path) {
  return withModule(handle, [&](CoreModule& module) -> decltype(auto) { return module.getNodes(path); });
}

int64_t ApiSession::getInt(VXModuleHandle handle, const std::string& path) {
  return withModule(handle, [&](CoreModule& module) -> decltype(auto) { return module.getInt(path); });
}

double ApiSession::getDouble(VXModuleHandle handle, const std::string& path) {
  return withModule(handle, [&](CoreModule& module) -> decltype(auto) { return module.getDouble(path); });
}

std::string ApiSession::getString(VXModuleHandle handle, const std::string& path) {
  return withModule(handle, [&](CoreModule& module) -> decltype(auto) { return module.getString(path); });
}

// Goes to the map directly, so an error held in carrier_ is not thrown here and remains for the
// next call that looks. Errors of the module itself pass through without the check for an ended
// module.
std::optional<std::string> ApiSession::requestedString(VXModuleHandle handle, const std::string& path) {
  auto module = withState([&](detail::ApiSessionState& state) { return state.moduleMap().find(handle); });
  if (!module) throwNoModule(handle, "");
  return module->requestedText(path);
}

void ApiSession::readAndCache(VXModuleHandle handle, const std::string& path) {
  withModule(handle, [&](CoreModule& module) { module.readAndCache(path); });
}

void ApiSession::selectNextNode(VXModuleHandle handle, std::string& path, VXValueType_enum& valueType, size_t& count) {
  withModule(handle, [&](CoreModule& module) { module.selectNextNode(path, valueType, count); });
}

// decltype(auto) on the lambda keeps the result a reference; with plain auto it would be a copy,
// which cannot bind to the returned reference. The module is no longer kept alive by this call
// once it returns.
CoreNodeTree::const_iterator& ApiSession::getCurrentNode(VXModuleHandle handle) {
  return withModule(handle, [&](CoreModule& module) -> decltype(auto) { return module.currentNode(); });
}

// Returns a reference in the same way, so the caller must not let clear() or disconnect() end the
// module while still using it.
PointerRepository& ApiSession::getModuleEventRepository(VXModuleHandle handle) {
  return withModule(handle, [&](CoreModule& module) -> decltype(auto) { return module.moduleEventRepository(); });
}

// The element type is known only at run time: dispatchOnVectorType picks the matching case, and
// the dispatcher fills value from the untyped data. data must therefore really hold elements of
// the given type.
CoreVectorData makeVectorValue(const void* data, VXVectorElementType_enum type, size_t count) {
  CoreVectorData value;
  dispatchOnVectorType(type, SetVectorDispatcher(value, data, count));
  return value;
}

}  // namespace oxmira
