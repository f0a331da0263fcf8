// The fuzz targets of what measurement modules take from outside (see module_targets.h).

#include "module_targets.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <complex>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/common/event_allocator.h"
#include "api/common/lazy_node_event.h"
#include "api/common/vx_event.h"
#include "device/types/device_type.h"
#include "errors/client_exceptions.h"
#include "fuzz_input.h"
#include "io/protocol/session/client/client_connection.h"
#include "io/protocol/session/client/client_connection_factory.h"
#include "io/protocol/session/client/json_string.h"
#include "io/protocol/session/client/set_value_mode.h"
#include "modules/common/module_session.h"
#include "modules/common/save_interface_commons.h"
#include "modules/common/save_text_helpers.h"
#include "modules/device-settings/apply_settings.h"
#include "modules/device-settings/settings.h"
#include "modules/multi-device-sync/multi_device_sync_module.h"
#include "modules/pid-advisor/pid_cost.h"
#include "modules/quantum-analyzer/quantum_analyzer_module.h"
#include "modules/sweeper/sweep_event_statistics.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_node_tree.h"
#include "nodes/common/instances/core_vector_data.h"
#include "session/client_session.h"
#include "threading/exception_carrier.h"
#include "utils/path/node_path.h"
#include "utils/regex.h"

namespace oxmira::fuzz {
namespace module_targets_detail {

using namespace std::chrono_literals;

// The function-local static is created at the first call and lives to the end of the process, so
// callers may dereference the returned temporary at once, and events of every input come from the
// same allocator.
std::shared_ptr<DynamicVxEventAllocator> moduleEventAllocator() {
  static auto shared = DynamicVxEventAllocator::create();
  return shared;
}

// An event of a path and value type from the table the target gives, with the count and bytes the input
// gives, made as a connection makes it (a count that the bytes cannot hold is refused: nothing).
std::optional<VxEventHolder> scriptedEvent(Input& in, VxEventAllocator& allocator,
                                           const std::vector<std::string>& paths,
                                           const std::vector<VXValueType_enum>& types) {
  // Both lists must be non-empty, since their sizes are divisors here. The path byte is read even
  // when there is one path to choose from, which keeps the input's layout the same for all
  // targets.
  const std::string& path = paths[in.byte() % paths.size()];
  const VXValueType_enum type = types[in.byte() % types.size()];
  const uint8_t small = in.byte();
  // Counts 0 to 239 stand in the byte itself; 0xf0 and above announce a four-byte count. A byte of
  // 0x10 means 16 elements, while 0xf5 makes the next four bytes the count, which reaches sizes no
  // input could hold.
  const uint32_t count = small < 0xf0 ? small : in.u32();
  // The length, 0 to 65535, is chosen independently of the count, so an event can claim more
  // elements than its bytes can fill.
  const size_t length = in.byte() | (size_t{in.byte()} << 8);
  const auto bytes = in.take(length);
  try {
    return allocateFromRawData(allocator, path, type, count, bytes);
  } catch (const Exception&) {
    // A refusal by the system's own exception is an ordinary outcome. Any other exception type
    // passes through to the caller.
    return std::nullopt;
  }
}

// The answers of a data server, all from one input that the connections of a session and of its clones share.
// Values favour the small and the plain: one byte gives a small number, or announces eight bytes of any.
class ScriptedAnswers {
 public:
  ScriptedAnswers(const uint8_t* data, size_t size, std::vector<std::string> streamPaths,
                  std::vector<VXValueType_enum> streamTypes)
      : in_(data, size), paths_(std::move(streamPaths)), types_(std::move(streamTypes)) {}

  // Bytes 0x00 to 0x7f give 0 to 127, and 0x80 to 0xef give -1 down to -112 (0x80 - 0x7f = 1,
  // negated). From 0xf0 on, the byte itself is dropped and the next eight are taken as the whole
  // value.
  int64_t integer() {
    const std::lock_guard lock(mutex_);
    use();
    const uint8_t b = in_.byte();
    if (b < 0x80) return b;
    if (b < 0xf0) return -static_cast<int64_t>(b - 0x7f);
    return static_cast<int64_t>(in_.u64());
  }
  // Small bytes give 0 to 31.75 in quarter steps, and 0x80 to 0xef give 1000 to 112000. From 0xf0
  // on, eight bytes are taken as a bit pattern, so NaN, infinities and denormals are possible
  // answers.
  double real() {
    const std::lock_guard lock(mutex_);
    use();
    const uint8_t b = in_.byte();
    if (b < 0x80) return b * 0.25;
    if (b < 0xf0) return (b - 0x7f) * 1e3;
    return std::bit_cast<double>(in_.u64());
  }
  // The short form holds up to 255 bytes, the long one up to 65535. The bytes are not filtered, so
  // the text may contain zeros and invalid UTF-8.
  std::string text(bool longText = false) {
    const std::lock_guard lock(mutex_);
    use();
    const size_t length = longText ? (in_.byte() | (size_t{in_.byte()} << 8)) : in_.byte();
    const auto bytes = in_.take(length);
    return std::string(bytes.begin(), bytes.end());
  }
  std::vector<uint8_t> bytes(size_t n) {
    const std::lock_guard lock(mutex_);
    use();
    return in_.take(n);
  }
  // Nothing now, or an event of the target's paths and types. Once the input is used up, polls find nothing
  // (where `quietPolls`) or the lost connection.
  std::optional<VxEventHolder> event(VxEventAllocator& allocator) {
    // The lock is held until the whole event is taken, so that another connection on the same
    // script cannot consume bytes from the middle of it.
    const std::lock_guard lock(mutex_);
    // This test must come before use(), which would throw on an empty input. It also leaves
    // lastUse_ alone, so idle polls do not count as the module asking for something.
    if (quietPolls && in_.left() == 0) {
      usedUp_ = true;
      return std::nullopt;
    }
    use();
    // A byte whose low three bits are zero means no event: 0x08 yields nothing, 0x09 goes on to
    // build one. An empty result can also mean that the event was refused, so callers cannot tell
    // the two apart.
    if ((in_.byte() & 7) == 0) return std::nullopt;
    return scriptedEvent(in_, allocator, paths_, types_);
  }
  // Turns true at the first request that finds the input empty, not when the last byte is taken.
  // The last answer has therefore been handed out, and more was asked for, before a waiting loop
  // sees this.
  bool usedUp() const { return usedUp_.load(); }
  // Set before use: a module thread whose polls would otherwise end it stays up to be read.
  bool quietPolls = false;
  // Whether a module asked the server anything within the last `within`: a module thread that ended (or
  // waits for something else) does not.
  bool askedWithin(std::chrono::milliseconds within) const {
    // The atomic holds a bare tick count, which is turned back into a time point of the same
    // clock. No lock is taken, so this can be asked while a module thread is inside a request.
    return std::chrono::steady_clock::now() -
               std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastUse_.load())) <
           within;
  }

 private:
  // Once the input is used up the server is gone.
  void use() {
    // Callers already hold mutex_, which is not recursive, so this must not lock it. The time is
    // noted before the check, so a request that ends in the lost connection still counts as asked.
    lastUse_ = std::chrono::steady_clock::now().time_since_epoch().count();
    if (in_.left() == 0) {
      usedUp_ = true;
      throwWithLocation(ApiConnectionException());
    }
  }

  // Guards in_, whose read position each answer moves. The two atomics below are written under it
  // or before sharing, but read without it.
  std::mutex mutex_;
  Input in_;
  std::vector<std::string> paths_;
  std::vector<VXValueType_enum> types_;
  std::atomic<bool> usedUp_{false};
  // Starts at the time of construction, so a module that has not yet sent its first request is not
  // taken for one that has ended.
  std::atomic<std::chrono::steady_clock::rep> lastUse_{
      std::chrono::steady_clock::now().time_since_epoch().count()};
};

// A connection to the scripted server. Writes are taken and answered with nothing; reads, the JSON listing
// and polls are answered by the script.
class ScriptedConnection final : public ClientConnection {
 public:
  explicit ScriptedConnection(std::shared_ptr<ScriptedAnswers> answers) : answers_(std::move(answers)) {}

  // The clone continues the same script rather than replaying it: bytes read through one
  // connection are gone for the other. It starts out unconnected, whatever the state of its
  // source.
  std::unique_ptr<ClientConnection> doClone() const override {
    return std::make_unique<ScriptedConnection>(answers_);
  }
  void connect(const std::string&, uint16_t, VXAPIVersion_enum) override { connected_ = true; }
  bool isConnected() const override { return connected_; }
  int64_t getIntegerData(const NodePath&) override { return answers_->integer(); }
  void disconnect() override { connected_ = false; }
  bool isNx4Server() const override { return false; }
  void setCancelCallback(std::weak_ptr<CancelCallback>) override {}
  void setProgressCallback(std::weak_ptr<ProgressCallback>) override {}
  VXAPIVersion_enum connectionApiLevel() const override { return VX_API_LEVEL6; }
  void updateDevices() override {}
  void disconnectDevice(const DeviceSerial&) override {}
  void sync() override {}
  void echoDevice(const DeviceSerial&) override {}
  void connectDevice(const DeviceSerial&, const UnparsedDeviceInterface&, const std::string&) override {}
  // Lists a path as itself: the targets fuzz what modules read, not the expansion of their subscriptions.
  std::vector<std::string> listNodes(const NodePaths& paths, uint32_t) override { return {paths.string()}; }
  // Passing the text as a C string ends it at its first zero byte, though the script's full length
  // has been consumed.
  JsonString listNodesJson(const NodePaths&, uint32_t) override {
    return JsonString(answers_->text(true).c_str());
  }
  bool hasNewGetSupport() const override { return false; }
  std::vector<std::unique_ptr<LazyNodeEvent>> getNodes(const NodePaths&, uint32_t) override { return {}; }
  void getSample(const NodePath&, void* buffer, size_t size, uint16_t) override {
    const auto bytes = answers_->bytes(size);
    // Clearing first gives the whole buffer defined content even if the script delivers fewer than
    // `size` bytes. The copy is skipped when there are none, because an empty vector's data() may
    // be null and memcpy must not be given a null pointer.
    std::memset(buffer, 0, size);
    if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
  }
  double getDoubleData(const NodePath&) override { return answers_->real(); }
  std::complex<double> getComplexData(const NodePath&) override {
    // The real part is taken first, as a request of its own. Bytes 0x04 0x81 give 1.0 and 2000.0.
    // The lock is released between the two, so another connection's request may fall between them,
    // and the second may meet the end of the input.
    const double re = answers_->real();
    return {re, answers_->real()};
  }
  std::vector<unsigned char> getBinaryData(const NodePath&) override {
    // Uses the short text form, so binary answers have at most 255 bytes.
    const auto text = answers_->text();
    return std::vector<unsigned char>(text.begin(), text.end());
  }
  // This and the other setters neither consume input nor call use(). Writes thus do not shift the
  // answers that follow, but a module that does nothing except write looks idle to askedWithin().
  std::optional<double> setDoubleData(const NodePath&, double, SetValueMode) override { return std::nullopt; }
  std::optional<std::complex<double>> setComplexData(const NodePath&, const std::complex<double>&,
                                                     SetValueMode) override {
    return std::nullopt;
  }
  std::optional<int64_t> setIntegerData(const NodePath&, int64_t, SetValueMode) override {
    return std::nullopt;
  }
  void setBinaryData(const NodePath&, const std::vector<unsigned char>&, SetValueMode) override {}
  void setStringData(const NodePath&, const std::string&, SetValueMode) override {}
  bool hasTransactionSupport() const override { return false; }
  void beginTransaction() override {}
  void endTransaction() override {}
  // The group and the time-out are ignored: the call returns at once, and events arrive for any
  // path of the target's table, subscribed or not.
  std::optional<VxEventHolder> poll(SubscriptionGroupId, VxEventAllocator& allocator,
                                    std::chrono::milliseconds) override {
    return answers_->event(allocator);
  }
  std::optional<VxEventHolder> pollWithYield(SubscriptionGroupId group, VxEventAllocator& allocator,
                                             std::chrono::milliseconds timeout,
                                             const ExecutionFlow&) override {
    return poll(group, allocator, timeout);
  }
  void setVector(const NodePath&, const void*, VXVectorElementType_enum, size_t, SetValueMode) override {}
  // Every group gets the same id, which does no harm to the script because poll() does not look at
  // it.
  SubscriptionGroupId createSubscriptionGroup() override { return SubscriptionGroupId(2); }
  void subscribe(SubscriptionGroupId, const NodePath&) override {}
  std::vector<std::string> unsubscribe(SubscriptionGroupId, const NodePath&) override { return {}; }
  void deleteSubscriptionGroup(SubscriptionGroupId) override {}
  bool asyncSubscribe(const NodePath&, bool, uint32_t) override { return false; }
  void getValueAsPollData(const NodePath&, SubscriptionGroupId) override {}
  bool asyncGetValueAsPollData(const NodePath&, uint32_t, SubscriptionGroupId) override { return false; }
  bool isServerRevisionAvailable() const override { return true; }

 private:
  std::shared_ptr<ScriptedAnswers> answers_;
  bool connected_ = false;
};

// Every connection made here, whatever server kind or configuration is asked for, draws on the one
// shared script.
class ScriptedConnectionFactory final : public ClientConnectionFactory {
 public:
  explicit ScriptedConnectionFactory(std::shared_ptr<ScriptedAnswers> answers)
      : answers_(std::move(answers)) {}
  std::unique_ptr<ClientConnection> makeClientConnection(DataServerKind, const SessionConfig&) override {
    return std::make_unique<ScriptedConnection>(answers_);
  }

 private:
  std::shared_ptr<ScriptedAnswers> answers_;
};

// A connected module session to the scripted server.
std::unique_ptr<ClientSession> scriptedSession(const std::shared_ptr<ScriptedAnswers>& answers) {
  // The host and port reach ScriptedConnection::connect, which ignores them and merely marks
  // itself connected, so that connection opens no socket.
  return makeModuleSession("127.0.0.1", 8004, VX_API_LEVEL6,
                           std::make_shared<ScriptedConnectionFactory>(answers));
}

// A module of the kind on a session to the scripted server, not started; null when it cannot be built.
template <typename Module>
std::shared_ptr<Module> scriptedModule(ExceptionCarrier& carrier,
                                       const std::shared_ptr<ScriptedAnswers>& answers) {
  try {
    return SharedOnly<Module>::makeShared(
        carrier, std::make_shared<ClientModuleSession>(scriptedSession(answers)), "", "");
  } catch (const Exception&) {
    return nullptr;
  }
}

// Runs a started module until its server is used up or the module stopped asking it (at most two seconds),
// reading it meanwhile, then stops it. What the module's thread meets ends up in the carrier, as for a user.
template <typename Module>
void runUntilUsedUp(Module& module, const ScriptedAnswers& answers,
                    const std::function<void(CoreNodeTree&)>& check) {
  // Three ways out of the loop: the input is used up, nothing was asked for 200 ms, or two seconds
  // have passed. The last one bounds a module that keeps asking without using up the script.
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (!answers.usedUp() && answers.askedWithin(200ms) && std::chrono::steady_clock::now() < deadline) {
    CoreNodeTree tree;
    answerWithSystemExceptions([&] { module.readNodes(tree); });
    // Runs outside the wrapper around readNodes, so an exception thrown by the check itself ends
    // the target.
    check(tree);
    std::this_thread::sleep_for(1ms);
  }
  // A module whose thread ended answers calls only after its request time-out: it is not asked again.
  if (answers.askedWithin(200ms)) {
    // One more read fetches what the module produced after the loop's last pass, before finish()
    // is called.
    CoreNodeTree tree;
    answerWithSystemExceptions([&] { module.readNodes(tree); });
    check(tree);
    answerWithSystemExceptions([&] { module.finish(); });
  }
  // Called for a module that has gone quiet too, since only the read and finish() are skipped for
  // it.
  module.stop();
}

// Reads every element of every vector of the result nodes.
void touchVectors(CoreNodeTree& tree) {
  for (const auto& [path, node] : tree) {
    // Nodes holding another data type give null here and are passed over, so a tree may mix types.
    const auto* vectors = dynamic_cast<const VxData<CoreVectorData>*>(node.get());
    if (vectors == nullptr) continue;
    for (const auto& chunk : *vectors) {
      for (const CoreVectorData& vector : chunk->data) {
        const std::vector<double> values = vector.getVectorData<double>();
        (void)touch(std::span(values));
      }
    }
  }
}

}  // namespace module_targets_detail

using module_targets_detail::moduleEventAllocator;
using module_targets_detail::ScriptedAnswers;
using module_targets_detail::scriptedSession;

// The leading bytes choose a value type and build the statistics for it; the rest is a series of
// up to 32 steps, each feeding one event and possibly resetting. The same statistics object lives
// through all steps, so state left by one event meets the next.
void sweeperEvents(const uint8_t* data, size_t size) {
  static constexpr VXValueType_enum kTypes[] = {
      VX_VALUE_TYPE_DEMOD_SAMPLE,     VX_VALUE_TYPE_DOUBLE_DATA,          VX_VALUE_TYPE_DOUBLE_DATA_TS,
      VX_VALUE_TYPE_INTEGER_DATA,     VX_VALUE_TYPE_INTEGER_DATA_TS,      VX_VALUE_TYPE_PID_VECTOR,
      VX_VALUE_TYPE_IMPEDANCE_SAMPLE, VX_VALUE_TYPE_CNT_SAMPLE,           VX_VALUE_TYPE_AUXIN_SAMPLE,
      VX_VALUE_TYPE_BOXCAR_VECTOR,    VX_VALUE_TYPE_DEMOD_VECTOR,         VX_VALUE_TYPE_SCOPE_WAVE,
      VX_VALUE_TYPE_BYTE_ARRAY_TS,    VX_VALUE_TYPE_DIO_SAMPLE,           VX_VALUE_TYPE_TRIG_SAMPLE,
      VX_VALUE_TYPE_COMPLEX_DATA,     VX_VALUE_TYPE_UNSIGNED_INTEGER_DATA};
  Input in(data, size);
  const uint8_t flags = in.byte();
  // With the top bit of flags set, the type is any number from 0 to 76, including ones the table
  // does not list; otherwise it comes from the table. A type the factory refuses ends the run
  // below.
  const VXValueType_enum type = (flags & 0x80) != 0 ? static_cast<VXValueType_enum>(in.byte() % 77)
                                                    : kTypes[in.byte() % std::size(kTypes)];
  std::shared_ptr<EventStatistics> statistics;
  try {
    statistics = detail::makeSweepEventStatistics(type, in.byte() % 4, in.byte() % 8, (flags & 1) != 0,
                                                  (flags & 2) != 0 ? VX_API_LEVEL1 : VX_API_LEVEL6);
  } catch (const Exception&) {
    return;
  }
  const std::vector<std::string> paths = {"/dev1/demods/0/sample"};
  // Three of the four entries are the type the statistics were built for. The fourth comes from
  // flags, for instance 0x83 = 131 gives 131 % 77 = 54, so some events can arrive with a type that
  // does not match.
  const std::vector<VXValueType_enum> types = {type, type, type, static_cast<VXValueType_enum>(flags % 77)};
  for (int step = 0; step < 32 && in.left() > 0; ++step) {
    // Bit 0 selects an eight-byte start, bit 1 a four-byte required count, bit 2 a reset after the
    // event. With 5, the start is eight bytes, the count one byte, and a reset follows.
    const uint8_t how = in.byte();
    const uint64_t start = (how & 1) != 0 ? in.u64() : in.byte();
    const size_t required = (how & 2) != 0 ? in.u32() : in.byte();
    auto event = module_targets_detail::scriptedEvent(in, *moduleEventAllocator(), paths, types);
    // A refused event has still consumed its bytes, and the step's reset is dropped with it.
    if (!event) continue;
    answerWithSystemExceptions([&] {
      // If process() throws, the reset is skipped and the next step continues on the state it left
      // behind.
      statistics->process(event->rawEvent(), start, required);
      if ((how & 4) != 0) statistics->reset();
    });
  }
  (void)statistics->size();
}

void qaResults(const uint8_t* data, size_t size) {
  // The third path is the first in capitals. Only the first two are subscribed below, so results
  // also arrive under a spelling that differs in case.
  static const std::vector<std::string> kPaths = {"/dev2345/qas/0/result/data/0/wave",
                                                  "/dev2345/qas/0/result/data/1/wave",
                                                  "/DEV2345/QAS/0/RESULT/DATA/0/WAVE"};
  auto answers = std::make_shared<ScriptedAnswers>(
      data, size, kPaths,
      std::vector<VXValueType_enum>{VX_VALUE_TYPE_VECTOR_DATA, VX_VALUE_TYPE_VECTOR_DATA,
                                    VX_VALUE_TYPE_RESULT_LOGGER_VECTOR, VX_VALUE_TYPE_DOUBLE_DATA});
  ExceptionCarrier carrier(64);  // outlives the module that reports into it
  // Set before the module exists, because the flag is a plain bool that the module's thread will
  // read.
  answers->quietPolls = true;
  const auto module = module_targets_detail::scriptedModule<QuantumAnalyzerModule>(carrier, answers);
  if (!module) return;
  module->setIdleSleep(std::chrono::milliseconds(0));
  // The thread must run before the calls below, which it answers. They share one wrapper, so the
  // first that throws skips those after it.
  module->start();
  answerWithSystemExceptions([&] {
    module->subscribe(kPaths[0]);
    module->subscribe(kPaths[1]);
    module->set("quantumAnalyzerModule/rotation", 45.0);
    module->set("quantumAnalyzerModule/historylength", int64_t{3});
    module->execute();
  });
  module_targets_detail::runUntilUsedUp(*module, *answers, module_targets_detail::touchVectors);
}

// Six leading bytes set the tuner's mode, its averaging time (0 to 0.0255) and four trial values;
// the remainder is the server's script. The braced list is evaluated left to right, which fixes
// which byte becomes which trial value.
void advisorStreams(const uint8_t* data, size_t size) {
  Input head(data, size);
  detail::PidAdvisorParams params;
  params.tunerMode = head.byte() % 16;
  params.tunerAverageTime = head.byte() * 1e-4;
  const std::vector<double> trial = {head.byte() * 0.5, head.byte() * 0.5, head.byte() * 1e-3,
                                     head.byte() * 1e-6};
  // What the head has consumed is the offset at which the script begins. An input too short for
  // the head leaves the script empty, and the first request then meets the lost connection.
  const size_t used = size - head.left();
  auto answers = std::make_shared<ScriptedAnswers>(
      data + used, size - used,
      std::vector<std::string>{"/dev1/pids/0/stream/error", "/DEV1/PIDS/0/STREAM/ERROR",
                               "/dev1/pids/0/stream/value"},
      std::vector<VXValueType_enum>{VX_VALUE_TYPE_DOUBLE_DATA, VX_VALUE_TYPE_DOUBLE_DATA_TS,
                                    VX_VALUE_TYPE_DEMOD_SAMPLE});
  // Stays false throughout: the tuner is ended by its own result or by the script running out,
  // since quietPolls is not set here.
  std::atomic<bool> interrupt{false};
  answerWithSystemExceptions([&] {
    auto session = scriptedSession(answers);
    detail::Tuner tuner(*session, "dev1", 0, detail::DeviceParams{}, params, interrupt);
    (void)tuner.getInitVector();
    // Repeating the same trial on one tuner shows whether what a run leaves behind upsets the
    // next. An exception in one run ends the rest.
    for (int trialRun = 0; trialRun < 4; ++trialRun) (void)tuner(trial);
  });
}

void mdsStatus(const uint8_t* data, size_t size) {
  Input head(data, size);
  // One byte holds all the choices: bits 0 and 1 the device list, bit 2 the phase sync, the high
  // four bits the group. 0x36 picks the list with empty entries, phase sync on and group 3.
  const uint8_t flags = head.byte();
  std::string devices = "dev1101,dev1102";
  switch (flags % 4) {
    case 1:
      devices = "dev2201, dev2202 ,dev2203";
      break;
    case 2:
      devices = ",,dev3301,";
      break;
    case 3:
      devices = "dev4401,dev4402,dev4403,dev4404";
      break;
  }
  const size_t used = size - head.left();
  auto answers = std::make_shared<ScriptedAnswers>(data + used, size - used,
                                                   std::vector<std::string>{"/vx/mds/groups/0/status"},
                                                   std::vector<VXValueType_enum>{VX_VALUE_TYPE_INTEGER_DATA});
  ExceptionCarrier carrier(64);  // outlives the module that reports into it
  const auto module = module_targets_detail::scriptedModule<MultiDeviceSyncModule>(carrier, answers);
  if (!module) return;
  MultiDeviceSyncTimings timings;
  // Zero waits let the module's thread go through the script quickly, well within the two seconds
  // that runUntilUsedUp allows.
  timings.pass = timings.lockPoll = timings.observer = std::chrono::milliseconds(0);
  timings.lockWait = std::chrono::milliseconds(5);
  timings.strategySleep = std::chrono::milliseconds(0);
  module->setTimings(timings);
  module->start();
  answerWithSystemExceptions([&] {
    module->set("multiDeviceSyncModule/group", int64_t{flags >> 4});
    module->set("multiDeviceSyncModule/devices", devices);
    module->set("multiDeviceSyncModule/phasesync", int64_t{(flags >> 2) & 1});
    // Written after the group, devices and phase sync, so that those are in place when the start
    // is requested.
    module->set("multiDeviceSyncModule/start", int64_t{1});
    module->execute();
  });
  module_targets_detail::runUntilUsedUp(*module, *answers, [](CoreNodeTree&) {});
}

void settingsWrites(const uint8_t* data, size_t size) {
  Input head(data, size);
  const uint8_t flags = head.byte();
  // The input is laid out as flags, a two-byte file length, the file, then the server's answers. A
  // length that covers all the remaining bytes leaves no answers, so the first read during the
  // load finds the connection lost.
  const size_t length = head.byte() | (size_t{head.byte()} << 8);
  const auto fileBytes = head.take(length);
  const std::string file(fileBytes.begin(), fileBytes.end());
  const size_t used = size - head.left();
  auto answers =
      std::make_shared<ScriptedAnswers>(data + used, size - used, std::vector<std::string>{"/dev2345/x"},
                                        std::vector<VXValueType_enum>{VX_VALUE_TYPE_ASYNC_REPLY});
  const std::string device = (flags & 1) != 0 ? "dev2345" : "dev123";
  answerWithSystemExceptions([&] {
    device_settings::Ptree tree;
    // The parsers may report a malformed file by any standard exception, hence the wide catch. It
    // covers the parsing alone, so that failures while applying are still told apart below. The
    // return leaves just the lambda.
    try {
      tree = (flags & 2) != 0 ? device_settings::settingsFromJson(device_settings::parseSettingsJson(file))
                              : device_settings::parseSettingsXml(file);
    } catch (const std::exception&) {
      return;  // not a settings file: the load ends before any write
    }
    auto entry =
        device_settings::getSettingsNodeWithAttribute(tree, "deviceSettings", "deviceSerial", "dev9");
    if (!entry) return;
    auto session = scriptedSession(answers);
    // std::stod and its kin throw invalid_argument and out_of_range, both logic errors. Boost's
    // ptree_error is a runtime_error and so needs its own handler.
    try {
      device_settings::applySettingsToDevice(*session, entry, device);
    } catch (const std::logic_error&) {
      // the standard conversions' refusals of a vector element, which end a load
    } catch (const boost::property_tree::ptree_error&) {
      // an element without the parts its form needs (a complex value without "real"), which ends a load
    }
  });
}

// The nodes a load switches off, for a device with every option, against the whole-path pattern they stand
// for (case-insensitive), on paths short enough for a backtracking matcher and made of printable ASCII.
void checkSwitchOffPaths(const device_settings::SettingsTypeMap& map) {
  static const DeviceType everyOption("PZ", "PID\nIA\nBOX");
  // regex_match must cover the whole path, and `.*` may span slashes. "/dev1/sigouts/0/autorange"
  // matches, but "/dev1/sigouts/autorange" does not, because a second slash is required after the
  // branch name.
  static const boost::regex pattern(
      ".*/SIGOUTS/.*/AUTORANGE|.*/EXTREFS/.*/ENABLE|.*/PIDS/.*/ENABLE|.*/PLLS/.*/ENABLE|.*/PLLS/.*/AUTOCOEFF|"
      ".*/PLLS/.*/AUTOBW|.*/IMPS/.*/ENABLE|.*/INPUTPWAS/.*/INPUTINTERLOCK",
      boost::regex::icase);
  const std::vector<std::string> off = device_settings::switchOffPaths(everyOption, map);
  // Walks both sequences in step: `next` advances when the listing reaches the path it points at.
  // A chosen path that is missing from the listing, or out of its order, blocks the walk and is
  // still pending at the end, where the last check throws.
  auto next = off.begin();
  for (const auto& [path, type] : map) {
    const bool taken = next != off.end() && *next == path;
    if (taken) ++next;
    // Longer or unprintable paths are not compared with the pattern, but they still take part in
    // the order check. Bytes above 0x7e fail the test whether char is signed or not.
    const bool plain = path.size() <= 256 && std::all_of(path.begin(), path.end(), [](char c) {
      return c >= 0x20 && c < 0x7f;
    });
    // Catches both a path that should have been chosen and one that should not. The logic_error is
    // not among what settingsListing catches, so it surfaces as a finding.
    if (plain && taken != boost::regex_match(path, pattern)) {
      throw std::logic_error("switch-off choice differs from the pattern for " + path);
    }
  }
  if (next != off.end()) throw std::logic_error("switch-off paths not a part of the listing in its order");
}

void settingsListing(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    auto map = device_settings::settingsTypeMapFromJson(text);
    // Reordering comes before the check, because checkSwitchOffPaths compares against the order of
    // the map it is given.
    device_settings::orderExternalReferences(map);
    checkSwitchOffPaths(map);
  } catch (const Exception&) {
  }
}

// There is no handler here, so an exception of any type from parsing or filling escapes: every
// byte sequence has to be accepted as a template.
void saveTemplate(const uint8_t* data, size_t size) {
  std::istringstream text(std::string(reinterpret_cast<const char*>(data), size));
  SaveFileTemplate fileTemplate;
  fileTemplate.init(text);
  // A fixed date rather than the current one makes the same input give the same output on every
  // replay.
  PlaceholderValues values = dateTimePlaceholders(LocalDateTime{2026, 12, 16, 17, 5, 9});
  for (const char* name : {"frequency", "phase",     "realz",         "imagz",      "absz",     "phasez",
                           "flags",     "param0",    "param1",        "drive",      "bias",     "timestamp",
                           "counter",   "time_sec",  "real",          "imag",       "channel",  "data_info",
                           "numpoints", "month_str", "fft_bandwidth", "fft_center", "fft_nenbw"}) {
    values.emplace_back(name, printfFormat("%e", 1.5e3));
  }
  // A value that itself reads as a placeholder: if filled text were expanded again, the output
  // could outgrow the bound below.
  values.emplace_back("${day}", "${month}");
  const std::string header = fillPlaceholders(fileTemplate.header, values);
  const std::string row = fillPlaceholders(fileTemplate.row, values);
  // A placeholder grows into at most its longest value; nothing else is added.
  size_t longest = 0;
  for (const auto& [name, value] : values) longest = std::max(longest, value.size());
  // Allows each template byte to become at most the longest value. With 10 bytes and a longest
  // value of 12, the limit is 11 * 13 = 143 characters for header and row together. The added ones
  // keep the limit above zero for an empty input.
  if (header.size() + row.size() > (size + 1) * (longest + 1))
    throw std::logic_error("filled template beyond bound");
}

}  // namespace oxmira::fuzz
