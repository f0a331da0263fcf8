#pragma once
// ApiSession: the session object of the programming interface, behind the Python class vxDAQServer.
//
// `init` builds the session state (the command log's sink, the main client session and the module map) and
// connects to the data server; node operations then go to the main client session with their path texts
// turned into node paths, module operations go by handle to the module map, and exceptions of module threads
// come back through the session's exception carrier. The session records no command itself: the main client
// session pushes a record of every node call into the state's command log, which `enableLogging` switches on.
//
//   ApiSession session;
//   session.init("127.0.0.1", port, config, VX_API_LEVEL6, saveDirectory);
//   session.enableLogging(LOG_ALL, "log.py", LOG_STYLE_PYTHON);
//   double frequency = session.getDouble("/dev1234/oscs/0/freq");
//
// A session without state (before `init`) refuses node, module and log calls with VXAPIException "Session
// is not initialised.". Replacing or ending the state is locked against every call that uses it; node calls
// are not: they reach the main client session, which takes one caller at a time, so callers of several threads
// serialise their node calls (the Python server object does).

#include <atomic>
#include <chrono>
#include <complex>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "api/common/api_command_formatter.h"
#include "api/common/api_command_info.h"
#include "api/common/event_allocator.h"
#include "api/common/module_names.h"
#include "api/common/vx_event.h"
#include "api/session/module_map.h"
#include "io/protocol/session/client/fwd.h"
#include "logging/fwd.h"
#include "nodes/common/core_node_tree.h"
#include "threading/exception_carrier.h"

namespace oxmira {

class ClientConnectionFactory;
class ClientSession;
class CounterSet;
class Exception;
class JsonString;
class LazyNodeEvent;
class NodePath;
class PointerRepository;
class SessionConfig;
class VxNode;
struct CoreAuxInSample;
struct CoreDemodSample;
struct CoreDioSample;

namespace detail {

class ApiSessionState;

// What tests replace: the connection factory that the main client session and every module session share,
// and the maker of modules.
struct ApiSessionOptions {
  std::function<std::shared_ptr<ClientConnectionFactory>()> connectionFactoryMaker;
  ModuleMaker moduleMaker = defaultModuleMaker();
};

ApiSessionOptions defaultApiSessionOptions();

}  // namespace detail

class ApiSession {
 public:
  explicit ApiSession(detail::ApiSessionOptions options = detail::defaultApiSessionOptions());
  // Stops the modules, logs a held module-thread exception, disconnects; never throws.
  ~ApiSession();
  ApiSession(const ApiSession&) = delete;
  ApiSession& operator=(const ApiSession&) = delete;

  // ---- process-wide ----
  // The first call stores the type; later calls do nothing.
  static void setApiType(ApiType type);
  static ApiType apiType();
  // "26.07".
  static std::string version();
  // The product's own version packed as a decimal number: 260720005.
  static uint32_t revision();
  // 40 hexadecimal digits; 40 zeros when the build knows no commit.
  static std::string commit();
  // The kind a module name stands for in the process's API style; ApiNotFoundException "Could not find
  // module with id <name>" for an unknown name.
  static CoreModuleType getModuleType(const std::string& name);
  // Starts the logs of "vxDAQ" (closing them first when they run) with every sink at `level`.
  static void setDebugLevel(logging::Severity level);
  static void writeDebugLog(logging::Severity severity, const std::string& message);

  // ---- lifecycle ----
  // Replaces counters and state, connects and checks the server's revision.
  void init(const std::string& host, uint16_t port, const SessionConfig& config, VXAPIVersion_enum apiLevel,
            const std::string& saveDirectory);
  // 127.0.0.1:8005, API level 6.
  void init();
  // Connects the session, and the session of every module that a lost connection ended, again.
  void connect();
  // Stops and removes the modules and closes the connection; the state stays for a later connect().
  void disconnect();
  // The one call another thread may make while a node call of the session is in progress: that call, and
  // every later one until disconnect() and connect(), fails at once with the connection's error. It waits
  // for nothing but a replacement of the state (init).
  void interrupt() noexcept;
  std::string host() const;
  uint16_t port() const;
  VXAPIVersion_enum connectionApiLevel() const;
  detail::ApiSessionState* apiSessionState() const;

  // ---- node operations (paths are validated before anything is sent) ----
  double getDouble(const std::string& path);
  int64_t getInt(const std::string& path);
  std::complex<double> getComplex(const std::string& path);
  std::vector<unsigned char> getByte(const std::string& path);
  std::string getString(const std::string& path);
  CoreDemodSample getSample(const std::string& path);
  CoreDioSample getDioSample(const std::string& path);
  CoreAuxInSample getAuxInSample(const std::string& path);
  // The same gets of a path made a NodePath already (a caller that keeps one across calls).
  double getDouble(const NodePath& path);
  int64_t getInt(const NodePath& path);
  std::complex<double> getComplex(const NodePath& path);
  std::vector<unsigned char> getByte(const NodePath& path);
  std::string getString(const NodePath& path);
  CoreDemodSample getSample(const NodePath& path);
  CoreDioSample getDioSample(const NodePath& path);
  CoreAuxInSample getAuxInSample(const NodePath& path);
  void setDouble(const std::string& path, double value);
  void setInt(const std::string& path, int64_t value);
  void setComplex(const std::string& path, const std::complex<double>& value);
  void setByte(const std::string& path, const std::vector<unsigned char>& value);
  void setString(const std::string& path, const std::string& value);
  void asyncSetDouble(const std::string& path, double value);
  void asyncSetInt(const std::string& path, int64_t value);
  void asyncSetByte(const std::string& path, const std::vector<unsigned char>& value);
  void asyncSetString(const std::string& path, const std::string& value);
  double syncSetDouble(const std::string& path, double value);
  int64_t syncSetInt(const std::string& path, int64_t value);
  void syncSetByte(const std::string& path, const std::vector<unsigned char>& value);
  void syncSetString(const std::string& path, const std::string& value);
  void setDoubleT(const std::string& path, double value);
  void setComplexT(const std::string& path, const std::complex<double>& value);
  void setIntT(const std::string& path, int64_t value);
  void setByteT(const std::string& path, const std::vector<unsigned char>& value);
  void setStringT(const std::string& path, const std::string& value);
  // A path holding "*": VXInternalException "Setting vector to wildcard paths is not supported.".
  void setVector(const std::string& path, const void* data, VXVectorElementType_enum type, size_t count);
  void setVectorT(const std::string& path, const void* data, VXVectorElementType_enum type, size_t count);
  std::vector<std::string> listNodes(const std::string& pathExpression, uint32_t flags);
  JsonString listNodesJson(const std::string& pathExpression, uint32_t flags);
  std::vector<std::unique_ptr<VxNode>> getNodes(const std::string& pathExpression, uint32_t flags);
  void subscribe(const std::string& path);
  void subscribe(SubscriptionGroupId group, const std::string& path);
  void unsubscribe(const std::string& path);
  void getAsEvent(const std::string& path, SubscriptionGroupId group);
  void asyncSubscribe(const std::string& path, uint32_t tag);
  void asyncUnsubscribe(const std::string& path, uint32_t tag);
  void asyncGetAsEvent(const std::string& path, SubscriptionGroupId group);
  void asyncGetAsEvent(const std::string& path, uint32_t tag, SubscriptionGroupId group);
  double getTimeBase(const std::string& path);
  double getDeviceSystemProperty(const std::string& path);
  void echoDevice(const std::string& serial);
  void disconnectDevice(const std::string& serial);
  void connectDevice(const std::string& serial, const std::string& interface, const std::string& parameters);
  void programRt(const std::string& device, const std::string& fileName);
  void beginTransaction();
  void endTransaction();
  void update();
  void sync();
  void flush() { sync(); }
  SubscriptionGroupId createSubscriptionGroup();
  void deleteSubscriptionGroup(SubscriptionGroupId group);
  std::shared_ptr<VxNode> pollEvent(std::chrono::milliseconds timeout);
  std::optional<VxEventHolder> pollData(VxEventAllocator& allocator, std::chrono::milliseconds timeout);
  std::optional<VxEventHolder> pollData(SubscriptionGroupId group, VxEventAllocator& allocator,
                                        std::chrono::milliseconds timeout);
  CoreNodeTree poll(double recordingTime, std::chrono::milliseconds timeout, uint32_t flags);
  CoreNodeTree poll(SubscriptionGroupId group, double recordingTime, std::chrono::milliseconds timeout,
                    uint32_t flags);
  // The help text of the nodes of a path expression.
  std::string nodeHelp(const std::string& pathExpression);

  // ---- command log ----
  void enableLogging(LogFlags flags, const std::string& fileName, LogStyle style);
  void disableLogging();

  // ---- modules ----
  VXModuleHandle makeModule(CoreModuleType type);
  VXModuleHandle makeModule(VXModuleHandle& handle, const std::string& name);
  VXModuleHandle sweep() { return makeModule(CoreModuleType::Sweep); }
  VXModuleHandle zoomFft() { return makeModule(CoreModuleType::ZoomFFT); }
  VXModuleHandle record() { return makeModule(CoreModuleType::Trigger); }
  VXModuleHandle pllAdvisor() { return makeModule(CoreModuleType::PllAdvisor); }
  VXModuleHandle pidAdvisor() { return makeModule(CoreModuleType::PidAdvisor); }
  VXModuleHandle deviceSettings() { return makeModule(CoreModuleType::DeviceSettings); }
  VXModuleHandle precompensationAdvisor() { return makeModule(CoreModuleType::PrecompensationAdvisor); }
  VXModuleHandle saveEngine() { return makeModule(CoreModuleType::SaveEngine); }
  VXModuleHandle awgModule() { return makeModule(CoreModuleType::AwgModule); }
  VXModuleHandle impedanceModule() { return makeModule(CoreModuleType::ImpedanceModule); }
  VXModuleHandle multiDeviceSyncModule() { return makeModule(CoreModuleType::MultiDeviceSyncModule); }
  VXModuleHandle scopeModule() { return makeModule(CoreModuleType::ScopeModule); }
  VXModuleHandle dataAcquisitionModule() { return makeModule(CoreModuleType::DataAcquisitionModule); }
  VXModuleHandle quantumAnalyzerModule() { return makeModule(CoreModuleType::QuantumAnalyzerModule); }
  VXModuleHandle timelineModule() { return makeModule(CoreModuleType::TimelineModule); }
  VXModuleHandle dataStreamingModule() { return makeModule(CoreModuleType::DataStreamingModule); }
  VXModuleHandle record_deprecated(double recordingTime, uint32_t flags);
  CoreModuleType moduleType(VXModuleHandle handle);
  // The module, held for the caller's use; a held module-thread exception is thrown first, an unknown handle
  // raises Exception "No module found for the handle specified.".
  std::shared_ptr<CoreModule> getModuleByHandle(VXModuleHandle handle);

  void setString(VXModuleHandle handle, const std::string& path, const std::string& value);
  void setInt(VXModuleHandle handle, const std::string& path, int64_t value);
  void setDouble(VXModuleHandle handle, const std::string& path, double value);
  void setComplex(VXModuleHandle handle, const std::string& path, const std::complex<double>& value);
  void setVector(VXModuleHandle handle, const std::string& path, const void* data, VXVectorElementType_enum type,
                 size_t count);
  // Copies the vector into `destination`; a buffer of fewer than the vector's bytes gets nothing, `bufferBytes`
  // the needed size, `count` 0, and ApiLengthException is raised.
  void getVector(VXModuleHandle handle, const std::string& path, void* destination, uint32_t& bufferBytes,
                 VXVectorElementType_enum& elementType, uint32_t& count);
  std::string nodeHelp(VXModuleHandle handle, const std::string& path);
  void execute(VXModuleHandle handle);
  void clear(VXModuleHandle handle);
  // What an owner of a handle does as it goes: the module, when the session still has it, is stopped and
  // removed with its session. A handle the session has no more (disconnect() ended its modules), a session
  // without state and a held module-thread exception (it stays for the session's next call) are no failure.
  void releaseModule(VXModuleHandle handle);

  std::vector<std::string> listNodes(VXModuleHandle handle, const std::string& path, uint32_t flags);
  std::string listNodesJson(VXModuleHandle handle, const std::string& path, uint32_t flags);
  void subscribe(VXModuleHandle handle, const std::string& path);
  void unsubscribe(VXModuleHandle handle, const std::string& path);
  void save(VXModuleHandle handle, const std::string& fileName);
  void finish(VXModuleHandle handle);
  void trigger(VXModuleHandle handle);
  bool finished(VXModuleHandle handle);
  double progress(VXModuleHandle handle);
  void read(VXModuleHandle handle, CoreNodeTree& tree);
  CoreNodeTree get(VXModuleHandle handle, const std::string& path);
  int64_t getInt(VXModuleHandle handle, const std::string& path);
  double getDouble(VXModuleHandle handle, const std::string& path);
  std::string getString(VXModuleHandle handle, const std::string& path);
  // CoreModule::requestedText, and the one module call that leaves a module thread's error held (it is raised
  // by the next call that can raise it): for what cannot raise, such as repr() of a module.
  std::optional<std::string> requestedString(VXModuleHandle handle, const std::string& path);
  void readAndCache(VXModuleHandle handle, const std::string& path);
  void selectNextNode(VXModuleHandle handle, std::string& path, VXValueType_enum& valueType, size_t& count);
  CoreNodeTree::const_iterator& getCurrentNode(VXModuleHandle handle);
  PointerRepository& getModuleEventRepository(VXModuleHandle handle);

  ExceptionCarrier& carrier() noexcept { return carrier_; }

 private:
  // Runs `action` on the state under the shared state lock; no state: "Session is not initialised.".
  template <typename Action>
  decltype(auto) withState(Action&& action) const;
  template <typename Action>
  decltype(auto) withClient(Action&& action) const;
  // A call of the session met the loss of its connection (`error`, the exception in flight): when the session
  // cannot go on without connect(), its modules are lost with it (ModuleMap::connectionLost).
  void noteConnectionLoss(detail::ApiSessionState& state, const Exception& error) const;
  // The sentence that follows the refusal of a handle the session had: what ended its module ("clear()", "the
  // session's disconnect()"), `when` it did and how to go on; empty for a handle it never had.
  std::string whyNoModule(VXModuleHandle handle, const char* when) const;
  [[noreturn]] void throwNoModule(VXModuleHandle handle, const char* when) const;
  // Runs `call` on the module of `handle`; a call that fails because another thread's clear() or disconnect()
  // ended the module meanwhile raises the refusal of an unknown handle with why (`rethrowWhenEnded`).
  template <typename Call>
  decltype(auto) withModule(VXModuleHandle handle, Call&& call);
  // `parameter`: the module parameter a set of it failed, whose refusal is told; null for any other call.
  void rethrowWhenEnded(VXModuleHandle handle, const std::string* parameter = nullptr) const;
  // The refusal of an unknown handle: of the set of `parameter` ("Illegal module handle encountered in attempt
  // to set parameter '...'."), or, for null, of any other call ("No module found for the handle specified.").
  static std::string refusalOf(const std::string* parameter);
  // The module parameter set: unknown handle names the path, the carrier is checked after the set.
  template <typename Value>
  void setModuleParameter(VXModuleHandle handle, const std::string& path, const Value& value);
  void checkRevision(ClientSession& session);
  // Takes the oldest held module-thread exception and logs it, then clears the module map.
  void terminate(detail::ApiSessionState& state);
  void stopState(detail::ApiSessionState& state);

  detail::ApiSessionOptions options_;
  mutable std::shared_mutex stateMutex_;
  std::unique_ptr<detail::ApiSessionState> state_;
  ExceptionCarrier carrier_;
  std::unique_ptr<CounterSet> counters_;
  std::atomic<VXModuleHandle> handleCounter_{0};
};

}  // namespace oxmira
