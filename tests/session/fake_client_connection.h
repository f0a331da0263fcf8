/*
 * Requests and streamed data take two separate paths through the fake connection. A request
 * appends a line of text to `calls`, the sets also note their mode, and the answer comes from
 * public fields the test filled beforehand. Streamed data starts in the event builders, which pack
 * records into raw bytes; `queue` files them under a subscription group, and a poll takes the
 * front one and rebuilds it in the caller's allocator. The factory gives ownership of a fake to
 * the session and keeps a bare pointer, so a test can reach it no longer than the session holds
 * that connection. Apart from the `serverGone` flag nothing here is synchronised.
 */
#pragma once
// In-process doubles for the client session's tests: a `FakeClientConnection` whose answers the test sets and
// whose calls it reads back, a factory that hands out fakes by kind, and a sink that keeps every command
// record it is given.

#include <atomic>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/common/api_command_info.h"
#include "api/common/api_command_info_sink.h"
#include "api/common/event_allocator.h"
#include "api/common/lazy_node_event.h"
#include "device/types/device_serial.h"
#include "errors/client_exceptions.h"
#include "io/protocol/session/client/client_connection.h"
#include "io/protocol/session/client/client_connection_factory.h"
#include "io/protocol/session/client/json_string.h"
#include "io/protocol/session/client/set_value_mode.h"
#include "utils/path/node_path.h"
#include "utils/typed_value.h"

namespace oxmira::testing {

// An event the fake hands out from a poll: its record is built in the poller's allocator.
struct FakeEvent {
  std::string path;
  VXValueType_enum valueType;
  // Number of records, not of bytes. A vector block counts as one record however many elements it
  // carries.
  uint32_t count;
  std::vector<uint8_t> bytes;
};

// Copies the records' memory as it is, so Record must be a plain structure without pointers to
// data of its own. Two demodulator samples give a count of 2 and twice sizeof(VXDemodSample)
// bytes.
template <typename Record>
FakeEvent makeFakeEvent(const std::string& path, VXValueType_enum valueType, const std::vector<Record>& records) {
  const auto* first = reinterpret_cast<const uint8_t*>(records.data());
  return FakeEvent{path, valueType, static_cast<uint32_t>(records.size()),
                   std::vector<uint8_t>(first, first + records.size() * sizeof(Record))};
}

// The tag has to repeat the one the request was sent with, since that is how a reply finds its
// request. A result of 0 means success.
inline FakeEvent asyncReplyEvent(const std::string& path, uint16_t command, uint32_t tag, uint16_t result = 0) {
  VXAsyncReply reply{};
  reply.command = command;
  reply.tag = tag;
  reply.resultCode = result;
  return makeFakeEvent(path, VX_VALUE_TYPE_ASYNC_REPLY, std::vector<VXAsyncReply>{reply});
}

// Holds a bare double without a timestamp, so whoever polls it must supply one.
inline FakeEvent doubleEvent(const std::string& path, double value) {
  return makeFakeEvent(path, VX_VALUE_TYPE_DOUBLE_DATA, std::vector<double>{value});
}

inline FakeEvent demodEvent(const std::string& path, const std::vector<uint64_t>& timestamps) {
  std::vector<VXDemodSample> samples(timestamps.size());
  for (size_t i = 0; i < timestamps.size(); ++i) {
    samples[i] = VXDemodSample{};
    samples[i].timestamp = timestamps[i];
    // The value repeats the timestamp, so a sample can be recognised by its data too.
    samples[i].x = static_cast<double>(timestamps[i]);
  }
  return makeFakeEvent(path, VX_VALUE_TYPE_DEMOD_SAMPLE, samples);
}

// One vector block: `elements` doubles of a transfer of `total`, from element `offset`.
inline FakeEvent vectorBlockEvent(const std::string& path, uint32_t sequence, uint32_t block, uint64_t total,
                                  uint64_t offset, const std::vector<double>& elements, uint64_t timestamp = 100) {
  // One buffer for the header and, directly behind it, the elements: two doubles take
  // sizeof(VXVectorData) + 16 bytes.
  std::vector<uint8_t> bytes(sizeof(VXVectorData) + elements.size() * sizeof(double));
  VXVectorData head{};
  head.timestamp = timestamp;
  head.sequenceNumber = sequence;
  head.blockNumber = block;
  // Total and offset count elements of the whole transfer, not bytes. Blocks {1, 2} at offset 0
  // and {3} at offset 2 complete a total of 3.
  head.totalElements = total;
  head.blockOffset = offset;
  head.blockElements = static_cast<uint32_t>(elements.size());
  head.elementType = VX_VECTOR_ELEMENT_TYPE_DOUBLE;
  std::memcpy(bytes.data(), &head, sizeof(head));
  // data() of an empty vector may be null, and memcpy does not accept a null pointer even for zero
  // bytes.
  if (!elements.empty()) {
    std::memcpy(bytes.data() + sizeof(head), elements.data(), elements.size() * sizeof(double));
  }
  return FakeEvent{path, VX_VALUE_TYPE_VECTOR_DATA, 1, std::move(bytes)};
}

class FakeClientConnection final : public ClientConnection {
 public:
  // What the test sets.
  std::function<void()> onConnect;
  bool nx4 = false;
  bool newGetSupport = false;
  bool transactionSupport = false;
  // Result of the asynchronous requests: true promises a reply event later, false means the
  // request is already settled.
  bool asyncAnswers = true;
  // Looked up by the exact path text, case included. A missing entry raises ApiNotFoundException,
  // as an unknown node would.
  std::map<std::string, double> doubles;
  // Unlike the other two maps, a missing entry here raises std::out_of_range, which is not an API
  // exception.
  std::map<std::string, int64_t> integers;
  std::map<std::string, std::string> texts;
  // Empty means the server reported no value back, and the session then falls back to the value
  // that was set.
  std::optional<double> reportedDouble;
  // The key is the whole text of the requested paths, so a request for several paths needs one
  // entry under the joined text.
  std::map<std::string, std::vector<std::string>> listings;
  std::vector<std::string> unsubscribed;
  // One queue per subscription group, polled first in, first out.
  std::map<uint64_t, std::deque<FakeEvent>> events;
  // Thrown by a poll that finds its group's queue empty (a lost connection, say); none: the poll finds nothing.
  std::exception_ptr failWhenEmpty;
  // Called for every asyncGetValueAsPollData; may queue events.
  std::function<void(const std::string& path, uint32_t tag)> onAsyncGet;
  // Returned by a direct get whatever paths it asks for.
  std::vector<FakeEvent> getNodesEvents;

  // What the test reads.
  std::vector<std::string> calls;
  // One entry per set call, in call order. Transaction begin and end add none, so this list does
  // not line up with `calls`.
  std::vector<SetValueMode> modes;
  // Kept for comparing addresses. The buffer may be gone once the call has returned, so contents
  // are to be read from lastVectorBytes.
  const void* lastVectorData = nullptr;
  std::vector<uint8_t> lastVectorBytes;
  VXVectorElementType_enum lastVectorType = VX_VECTOR_ELEMENT_TYPE_UINT8;
  size_t lastVectorCount = 0;
  bool connected = false;
  // The server ended the connection (until the next connect); any thread may set it.
  std::atomic<bool> serverGone{false};
  // Points to a counter owned by the test, because a disconnect made by a session's destructor
  // could not be read from the fake afterwards.
  int* disconnectCount = nullptr;

  // The session's clone gets its connection from the factory, so the tests do without a copy of
  // the fake.
  std::unique_ptr<ClientConnection> doClone() const override { return nullptr; }

  void connect(const std::string&, uint16_t, VXAPIVersion_enum) override {
    // Logged before onConnect may throw, so a refused attempt shows up in `calls` too, while
    // `connected` keeps its old value.
    calls.push_back("connect");
    if (onConnect) onConnect();
    connected = true;
    serverGone = false;
  }
  bool isConnected() const override { return connected; }
  bool isServerGone() const override { return serverGone.load(); }
  int64_t getIntegerData(const NodePath& path) override {
    calls.push_back("getInt " + path.string());
    return integers.at(path.string());
  }
  void disconnect() override {
    calls.push_back("disconnect");
    // Counts each call, whether or not the fake was connected, so a superfluous disconnect is
    // noticed.
    if (disconnectCount != nullptr) ++*disconnectCount;
    connected = false;
  }
  bool isNx4Server() const override { return nx4; }
  void setCancelCallback(std::weak_ptr<CancelCallback>) override {}
  void setProgressCallback(std::weak_ptr<ProgressCallback>) override {}
  VXAPIVersion_enum connectionApiLevel() const override { return VX_API_LEVEL6; }
  void updateDevices() override { calls.push_back("updateDevices"); }
  void disconnectDevice(const DeviceSerial& serial) override { calls.push_back("disconnectDevice " + serial.toString()); }
  void sync() override { calls.push_back("sync"); }
  void echoDevice(const DeviceSerial& serial) override { calls.push_back("echoDevice " + serial.toString()); }
  void connectDevice(const DeviceSerial& serial, const UnparsedDeviceInterface& interface,
                     const std::string&) override {
    calls.push_back("connectDevice " + serial.toString() + " " + interface.value());
  }
  std::vector<std::string> listNodes(const NodePaths& paths, uint32_t flags) override {
    calls.push_back("listNodes " + paths.string() + " " + std::to_string(flags));
    const auto found = listings.find(paths.string());
    // A path without a listing yields an empty list, not an error.
    return found == listings.end() ? std::vector<std::string>{} : found->second;
  }
  JsonString listNodesJson(const NodePaths&, uint32_t) override { return JsonString(); }
  bool hasNewGetSupport() const override { return newGetSupport; }
  std::vector<std::unique_ptr<LazyNodeEvent>> getNodes(const NodePaths& paths, uint32_t flags) override;
  void getSample(const NodePath& path, void* buffer, size_t size, uint16_t valueType) override {
    calls.push_back("getSample " + path.string() + " " + std::to_string(size) + " " + std::to_string(valueType));
    // Clears the whole buffer and then puts the timestamp at its start, so size must be at least
    // eight bytes. The other fields of the sample read as zero.
    std::memset(buffer, 0, size);
    std::memcpy(buffer, &sampleTimestamp, sizeof(sampleTimestamp));
  }
  uint64_t sampleTimestamp = 77;
  double getDoubleData(const NodePath& path) override {
    // Logged before the lookup, so a request for an unknown node is still visible to the test.
    calls.push_back("getDouble " + path.string());
    const auto found = doubles.find(path.string());
    if (found == doubles.end()) throwWithLocation(ApiNotFoundException());
    return found->second;
  }
  std::complex<double> getComplexData(const NodePath& path) override {
    calls.push_back("getComplex " + path.string());
    return {1, 2};
  }
  std::vector<unsigned char> getBinaryData(const NodePath& path) override {
    calls.push_back("getBinary " + path.string());
    const auto found = texts.find(path.string());
    if (found == texts.end()) throwWithLocation(ApiNotFoundException());
    return std::vector<unsigned char>(found->second.begin(), found->second.end());
  }
  std::optional<double> setDoubleData(const NodePath& path, double, SetValueMode mode) override {
    calls.push_back("setDouble " + path.string());
    modes.push_back(mode);
    // The value sent is neither stored nor logged; a later getDoubleData still answers from
    // `doubles`.
    return reportedDouble;
  }
  std::optional<std::complex<double>> setComplexData(const NodePath& path, const std::complex<double>&,
                                                     SetValueMode mode) override {
    calls.push_back("setComplex " + path.string());
    modes.push_back(mode);
    return std::nullopt;
  }
  std::optional<int64_t> setIntegerData(const NodePath& path, int64_t value, SetValueMode mode) override {
    calls.push_back("setInt " + path.string());
    modes.push_back(mode);
    // Off by one on purpose of telling apart the value reported and the value sent: setting 4
    // reports 5.
    return value + 1;
  }
  void setBinaryData(const NodePath& path, const std::vector<unsigned char>& value, SetValueMode mode) override {
    calls.push_back("setBinary " + path.string() + " " + std::to_string(value.size()));
    modes.push_back(mode);
  }
  void setStringData(const NodePath& path, const std::string& value, SetValueMode mode) override {
    calls.push_back("setString " + path.string() + " " + value);
    modes.push_back(mode);
  }
  bool hasTransactionSupport() const override { return transactionSupport; }
  void beginTransaction() override { calls.push_back("beginTransaction"); }
  void endTransaction() override { calls.push_back("endTransaction"); }
  std::optional<VxEventHolder> poll(SubscriptionGroupId group, VxEventAllocator& allocator,
                                    std::chrono::milliseconds) override {
    // operator[] creates an empty queue for a group that had none, so polling an unknown group
    // simply finds nothing.
    auto& queue = events[group.value()];
    // Events already queued are handed out first, and the failure shows once they are used up. The
    // exception stays set, so further polls fail as well.
    if (queue.empty() && failWhenEmpty) std::rethrow_exception(failWhenEmpty);
    // Returns at once instead of waiting for the timeout, so a caller that waits for data has to
    // keep the time itself.
    if (queue.empty()) return std::nullopt;
    // Moved out before pop_front, which destroys the element the reference points to.
    FakeEvent event = std::move(queue.front());
    queue.pop_front();
    return allocateFromRawData(allocator, event.path, event.valueType, event.count, event.bytes);
  }
  std::optional<VxEventHolder> pollWithYield(SubscriptionGroupId group, VxEventAllocator& allocator,
                                             std::chrono::milliseconds timeout, const ExecutionFlow&) override {
    return poll(group, allocator, timeout);
  }
  void setVector(const NodePath& path, const void* data, VXVectorElementType_enum type, size_t count,
                 SetValueMode mode) override {
    calls.push_back("setVector " + path.string());
    modes.push_back(mode);
    lastVectorData = data;
    lastVectorType = type;
    lastVectorCount = count;
    const auto* bytes = static_cast<const uint8_t*>(data);
    // Takes four bytes per element, so the data must hold at least count * 4 bytes. That is exact
    // for 32-bit words; of two doubles it keeps 8 of the 16 bytes.
    lastVectorBytes.assign(bytes, bytes + count * 4);
  }
  // The same number on each call, and different from the group 1 that queue() uses by default, so
  // events for such a group must be queued with 2 explicitly.
  SubscriptionGroupId createSubscriptionGroup() override { return SubscriptionGroupId(2); }
  void subscribe(SubscriptionGroupId group, const NodePath& path) override {
    calls.push_back("subscribe " + std::to_string(group.value()) + " " + path.string());
  }
  std::vector<std::string> unsubscribe(SubscriptionGroupId group, const NodePath& path) override {
    calls.push_back("unsubscribe " + std::to_string(group.value()) + " " + path.string());
    // Returns the prepared list without regard to the path, so the test must set it to suit the
    // call and change it between calls.
    return unsubscribed;
  }
  void deleteSubscriptionGroup(SubscriptionGroupId) override {}
  bool asyncSubscribe(const NodePath& path, bool subscribe, uint32_t tag) override {
    calls.push_back(std::string(subscribe ? "asyncSubscribe " : "asyncUnsubscribe ") + path.string() + " " +
                    std::to_string(tag));
    return asyncAnswers;
  }
  void getValueAsPollData(const NodePath& path, SubscriptionGroupId) override {
    calls.push_back("getValueAsPollData " + path.string());
  }
  bool asyncGetValueAsPollData(const NodePath& path, uint32_t tag, SubscriptionGroupId) override {
    calls.push_back("asyncGetValueAsPollData " + path.string() + " " + std::to_string(tag));
    // Runs before the request returns, so the events it queues are there by the time the caller
    // first polls.
    if (onAsyncGet) onAsyncGet(path.string(), tag);
    return asyncAnswers;
  }
  bool isServerRevisionAvailable() const override { return true; }

  void queue(const FakeEvent& event, uint64_t group = 1) { events[group].push_back(event); }
  // Compares the beginning of each entry, since most carry a path behind the name. A short prefix
  // can match more than one request: "connect" also counts "connectDevice".
  size_t callCount(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& call : calls) n += call.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
};

// Every FakeEvent of getNodesEvents as one lazy event each.
class FakeLazyNodeEvent final : public LazyNodeEvent {
 public:
  explicit FakeLazyNodeEvent(FakeEvent event) : event_(std::move(event)) {}
  // Hands over the one event there is. hasMoreData turns false with it, which ends the caller's
  // loop.
  VxEventHolder populate(VxEventAllocator& allocator) override {
    done_ = true;
    return allocateFromRawData(allocator, event_.path, event_.valueType, event_.count, event_.bytes);
  }
  bool hasMoreData() const override { return !done_; }

 private:
  FakeEvent event_;
  bool done_ = false;
};

// Defined outside the class because it needs FakeLazyNodeEvent, which is declared after the
// connection.
inline std::vector<std::unique_ptr<LazyNodeEvent>> FakeClientConnection::getNodes(const NodePaths& paths,
                                                                                  uint32_t flags) {
  calls.push_back("getNodes " + paths.string() + " " + std::to_string(flags));
  std::vector<std::unique_ptr<LazyNodeEvent>> result;
  // Copies the events, so a second get returns the same ones again.
  for (const auto& event : getNodesEvents) result.push_back(std::make_unique<FakeLazyNodeEvent>(event));
  return result;
}

// Hands out a fake per call; `prepare` may set it up (or throw, as a failing factory would).
class FakeConnectionFactory final : public ClientConnectionFactory {
 public:
  std::function<void(DataServerKind, FakeClientConnection&)> prepare;
  std::vector<DataServerKind> made;
  // Not owned. It dangles once the session drops the connection, and is null until the first one
  // has been made.
  FakeClientConnection* last = nullptr;

  std::unique_ptr<ClientConnection> makeClientConnection(DataServerKind kind, const SessionConfig&) override {
    // Noted before prepare runs, so a connection whose making fails is counted as well.
    made.push_back(kind);
    auto connection = std::make_unique<FakeClientConnection>();
    // If this throws, `last` still points to the previous fake and the new one is destroyed.
    if (prepare) prepare(kind, *connection);
    last = connection.get();
    return connection;
  }
};

class RecordingSink final : public ApiCommandInfoSink {
 public:
  void suspendApiLogging() override {}
  void resumeApiLogging() override {}
  // Stores a copy, so records stay readable after the command that pushed them has ended.
  void push(const ApiCommandInfo& record) override { records.push_back(record); }

  std::vector<std::string> names() const {
    std::vector<std::string> result;
    for (const auto& record : records) result.push_back(record.asString());
    return result;
  }

  std::vector<ApiCommandInfo> records;
};

}  // namespace oxmira::testing
