/*
 * Answers ClientConnection calls from std::function members on the calling thread, so a call lasts
 * as long as its hook does. What happens without a hook depends on the return type: void calls
 * return quietly, bool calls answer false, and calls with another result throw an Exception with
 * the operation's name. No state links the calls, so connecting, subscribing and polling affect
 * each other just as far as the hooks share captured data.
 */
#pragma once
// A scriptable blocking connection: each operation runs the hook of the same name (on_<operation>) when the
// test set one; otherwise queries answer false and operations throw an exception that names them.

#include <functional>
#include <memory>

#include "api/common/event_allocator.h"
#include "api/common/lazy_node_event.h"
#include "errors/exception.h"
#include "io/protocol/session/client/client_connection.h"
#include "io/protocol/session/client/execution_flow.h"
#include "io/protocol/session/client/json_string.h"
#include "utils/path/node_path.h"

namespace oxmira::testing {

// A missing hook for a void operation goes unnoticed. A test that wants to prove such a call
// happened must set the hook and record it there.
class FakeClientConnection : public ClientConnection {
 public:
  // The clone is a new, unscripted connection with no tie to this one: hooks set here do not run
  // for calls on the clone.
  std::unique_ptr<ClientConnection> doClone() const override { return std::make_unique<FakeClientConnection>(); }

  // Succeeds without a hook, but isConnected still answers false afterwards. A test that needs a
  // connected client scripts isConnected as well, for example with a flag that both hooks capture.
  void connect(const std::string& host, uint16_t port, VXAPIVersion_enum apiLevel) override {
    if (on_connect) return on_connect(host, port, apiLevel);
    return;
  }
  bool isConnected() const override {
    if (on_isConnected) return on_isConnected();
    return false;
  }
  // Throws because no number could serve as a neutral answer: a returned 0 would look like a real
  // reading.
  int64_t getIntegerData(const NodePath& path) override {
    if (on_getIntegerData) return on_getIntegerData(path);
    throw Exception("getIntegerData is not scripted");
  }
  void disconnect() override {
    if (on_disconnect) return on_disconnect();
    return;
  }
  // A direct bool here, so an unscripted call means no and the caller goes on.
  bool isNx4Server() const override {
    if (on_isNx4Server) return on_isNx4Server();
    return false;
  }
  // The weak pointer is dropped when no hook takes it. A test that wants to trigger the callback
  // stores it in the hook and locks it before use.
  void setCancelCallback(std::weak_ptr<CancelCallback> callback) override {
    if (on_setCancelCallback) return on_setCancelCallback(callback);
    return;
  }
  void setProgressCallback(std::weak_ptr<ProgressCallback> callback) override {
    if (on_setProgressCallback) return on_setProgressCallback(callback);
    return;
  }
  // The one parameterless getter that throws when unscripted. Code that looks at the level needs
  // this hook even if the test does not care about the value.
  VXAPIVersion_enum connectionApiLevel() const override {
    if (on_connectionApiLevel) return on_connectionApiLevel();
    throw Exception("connectionApiLevel is not scripted");
  }
  void updateDevices() override {
    if (on_updateDevices) return on_updateDevices();
    return;
  }
  void disconnectDevice(const DeviceSerial& serial) override {
    if (on_disconnectDevice) return on_disconnectDevice(serial);
    return;
  }
  // Returns no timestamps, so a hook can show a failed sync just by throwing.
  void sync() override {
    if (on_sync) return on_sync();
    return;
  }
  void echoDevice(const DeviceSerial& serial) override {
    if (on_echoDevice) return on_echoDevice(serial);
    return;
  }
  void connectDevice(const DeviceSerial& serial, const UnparsedDeviceInterface& interface, const std::string& parameters) override {
    if (on_connectDevice) return on_connectDevice(serial, interface, parameters);
    return;
  }
  // A hook that returns an empty list means that nothing matched, which the code under test can
  // tell from the exception of a missing hook.
  std::vector<std::string> listNodes(const NodePaths& paths, uint32_t flags) override {
    if (on_listNodes) return on_listNodes(paths, flags);
    throw Exception("listNodes is not scripted");
  }
  JsonString listNodesJson(const NodePaths& paths, uint32_t flags) override {
    if (on_listNodesJson) return on_listNodesJson(paths, flags);
    throw Exception("listNodesJson is not scripted");
  }
  // Not derived from on_getNodes: a test that scripts getNodes sets this hook too if the code asks
  // for support first.
  bool hasNewGetSupport() const override {
    if (on_hasNewGetSupport) return on_hasNewGetSupport();
    return false;
  }
  // The result owns its events, so the hook hands over new ones at each call. It cannot capture
  // them by value, since unique_ptr is not copyable and std::function needs a copyable callable.
  std::vector<std::unique_ptr<LazyNodeEvent>> getNodes(const NodePaths& paths, uint32_t flags) override {
    if (on_getNodes) return on_getNodes(paths, flags);
    throw Exception("getNodes is not scripted");
  }
  // Returns normally without writing to buffer when unscripted, so the caller goes on with what
  // the buffer held before. The hook must fill it, within size bytes, for the result to mean
  // anything.
  void getSample(const NodePath& path, void* buffer, size_t size, uint16_t valueType) override {
    if (on_getSample) return on_getSample(path, buffer, size, valueType);
    return;
  }
  double getDoubleData(const NodePath& path) override {
    if (on_getDoubleData) return on_getDoubleData(path);
    throw Exception("getDoubleData is not scripted");
  }
  std::complex<double> getComplexData(const NodePath& path) override {
    if (on_getComplexData) return on_getComplexData(path);
    throw Exception("getComplexData is not scripted");
  }
  std::vector<unsigned char> getBinaryData(const NodePath& path) override {
    if (on_getBinaryData) return on_getBinaryData(path);
    throw Exception("getBinaryData is not scripted");
  }
  // The setters that return an optional throw without a hook, while setBinaryData, setStringData
  // and setVector accept the value silently. The same missing hook is therefore loud for a number
  // and quiet for a string.
  std::optional<double> setDoubleData(const NodePath& path, double value, SetValueMode mode) override {
    if (on_setDoubleData) return on_setDoubleData(path, value, mode);
    throw Exception("setDoubleData is not scripted");
  }
  std::optional<std::complex<double>> setComplexData(const NodePath& path, const std::complex<double>& value, SetValueMode mode) override {
    if (on_setComplexData) return on_setComplexData(path, value, mode);
    throw Exception("setComplexData is not scripted");
  }
  std::optional<int64_t> setIntegerData(const NodePath& path, int64_t value, SetValueMode mode) override {
    if (on_setIntegerData) return on_setIntegerData(path, value, mode);
    throw Exception("setIntegerData is not scripted");
  }
  void setBinaryData(const NodePath& path, const std::vector<unsigned char>& value, SetValueMode mode) override {
    if (on_setBinaryData) return on_setBinaryData(path, value, mode);
    return;
  }
  void setStringData(const NodePath& path, const std::string& value, SetValueMode mode) override {
    if (on_setStringData) return on_setStringData(path, value, mode);
    return;
  }
  // With the default false, code that checks for support can skip transactions. The test sets this
  // to true to see the begin and end hooks used.
  bool hasTransactionSupport() const override {
    if (on_hasTransactionSupport) return on_hasTransactionSupport();
    return false;
  }
  void beginTransaction() override {
    if (on_beginTransaction) return on_beginTransaction();
    return;
  }
  void endTransaction() override {
    if (on_endTransaction) return on_endTransaction();
    return;
  }
  // Throws at once when unscripted and does not wait for timeout. A hook returns an empty optional
  // for a poll that found nothing.
  std::optional<VxEventHolder> poll(SubscriptionGroupId group, VxEventAllocator& allocator, std::chrono::milliseconds timeout) override {
    if (on_poll) return on_poll(group, allocator, timeout);
    throw Exception("poll is not scripted");
  }
  // Has a hook of its own and does not fall back to on_poll, so a test must script whichever of
  // the two the code calls, or both.
  std::optional<VxEventHolder> pollWithYield(SubscriptionGroupId group, VxEventAllocator& allocator, std::chrono::milliseconds timeout, const ExecutionFlow& flow) override {
    if (on_pollWithYield) return on_pollWithYield(group, allocator, timeout, flow);
    throw Exception("pollWithYield is not scripted");
  }
  // The pointer is the caller's data and is good for the length of the call, so a hook that
  // records the vector copies the elements.
  void setVector(const NodePath& path, const void* data, VXVectorElementType_enum elementType, size_t count, SetValueMode mode) override {
    if (on_setVector) return on_setVector(path, data, elementType, count, mode);
    return;
  }
  // Throws because an invented id could collide with one the test uses. The hook decides which ids
  // exist, and the other methods pass on the id they get without checking it.
  SubscriptionGroupId createSubscriptionGroup() override {
    if (on_createSubscriptionGroup) return on_createSubscriptionGroup();
    throw Exception("createSubscriptionGroup is not scripted");
  }
  void subscribe(SubscriptionGroupId group, const NodePath& path) override {
    if (on_subscribe) return on_subscribe(group, path);
    return;
  }
  // The hook supplies the returned strings. Unlike subscribe, this cannot pass unscripted.
  std::vector<std::string> unsubscribe(SubscriptionGroupId group, const NodePath& path) override {
    if (on_unsubscribe) return on_unsubscribe(group, path);
    throw Exception("unsubscribe is not scripted");
  }
  void deleteSubscriptionGroup(SubscriptionGroupId group) override {
    if (on_deleteSubscriptionGroup) return on_deleteSubscriptionGroup(group);
    return;
  }
  // False is an ordinary return value here, so an unscripted call looks to the caller like a
  // request answered with no.
  bool asyncSubscribe(const NodePath& path, bool subscribe, uint32_t tag) override {
    if (on_asyncSubscribe) return on_asyncSubscribe(path, subscribe, tag);
    return false;
  }
  void getValueAsPollData(const NodePath& path, SubscriptionGroupId group) override {
    if (on_getValueAsPollData) return on_getValueAsPollData(path, group);
    return;
  }
  // Kept apart from getValueAsPollData: this one carries a tag and answers with a bool, and each
  // has its own hook.
  bool asyncGetValueAsPollData(const NodePath& path, uint32_t tag, SubscriptionGroupId group) override {
    if (on_asyncGetValueAsPollData) return on_asyncGetValueAsPollData(path, tag, group);
    return false;
  }
  bool isServerRevisionAvailable() const override {
    if (on_isServerRevisionAvailable) return on_isServerRevisionAvailable();
    return false;
  }

  // Left empty until a test assigns them, and an empty hook tests as false in the methods above.
  // Replacing a hook between two calls changes the answer from the next call on, which is how a
  // test can script a sequence.
  std::function<void(const std::string&, uint16_t, VXAPIVersion_enum)> on_connect;
  std::function<bool()> on_isConnected;
  std::function<int64_t(const NodePath&)> on_getIntegerData;
  std::function<void()> on_disconnect;
  std::function<bool()> on_isNx4Server;
  std::function<void(std::weak_ptr<CancelCallback>)> on_setCancelCallback;
  std::function<void(std::weak_ptr<ProgressCallback>)> on_setProgressCallback;
  std::function<VXAPIVersion_enum()> on_connectionApiLevel;
  std::function<void()> on_updateDevices;
  std::function<void(const DeviceSerial&)> on_disconnectDevice;
  // Takes and returns nothing, so a counter or flag captured by reference is the way to observe
  // the call.
  std::function<void()> on_sync;
  std::function<void(const DeviceSerial&)> on_echoDevice;
  std::function<void(const DeviceSerial&, const UnparsedDeviceInterface&, const std::string&)> on_connectDevice;
  std::function<std::vector<std::string>(const NodePaths&, uint32_t)> on_listNodes;
  std::function<JsonString(const NodePaths&, uint32_t)> on_listNodesJson;
  std::function<bool()> on_hasNewGetSupport;
  std::function<std::vector<std::unique_ptr<LazyNodeEvent>>(const NodePaths&, uint32_t)> on_getNodes;
  std::function<void(const NodePath&, void*, size_t, uint16_t)> on_getSample;
  std::function<double(const NodePath&)> on_getDoubleData;
  std::function<std::complex<double>(const NodePath&)> on_getComplexData;
  std::function<std::vector<unsigned char>(const NodePath&)> on_getBinaryData;
  std::function<std::optional<double>(const NodePath&, double, SetValueMode)> on_setDoubleData;
  std::function<std::optional<std::complex<double>>(const NodePath&, const std::complex<double>&, SetValueMode)> on_setComplexData;
  std::function<std::optional<int64_t>(const NodePath&, int64_t, SetValueMode)> on_setIntegerData;
  std::function<void(const NodePath&, const std::vector<unsigned char>&, SetValueMode)> on_setBinaryData;
  std::function<void(const NodePath&, const std::string&, SetValueMode)> on_setStringData;
  std::function<bool()> on_hasTransactionSupport;
  std::function<void()> on_beginTransaction;
  std::function<void()> on_endTransaction;
  std::function<std::optional<VxEventHolder>(SubscriptionGroupId, VxEventAllocator&, std::chrono::milliseconds)> on_poll;
  // Receives the caller's ExecutionFlow by const reference as a fourth argument, so the same
  // lambda cannot serve both poll hooks unless it accepts both argument lists.
  std::function<std::optional<VxEventHolder>(SubscriptionGroupId, VxEventAllocator&, std::chrono::milliseconds, const ExecutionFlow&)> on_pollWithYield;
  std::function<void(const NodePath&, const void*, VXVectorElementType_enum, size_t, SetValueMode)> on_setVector;
  std::function<SubscriptionGroupId()> on_createSubscriptionGroup;
  std::function<void(SubscriptionGroupId, const NodePath&)> on_subscribe;
  std::function<std::vector<std::string>(SubscriptionGroupId, const NodePath&)> on_unsubscribe;
  std::function<void(SubscriptionGroupId)> on_deleteSubscriptionGroup;
  // The bool argument tells subscribing from unsubscribing, and the returned bool is the answer
  // given to the caller.
  std::function<bool(const NodePath&, bool, uint32_t)> on_asyncSubscribe;
  std::function<void(const NodePath&, SubscriptionGroupId)> on_getValueAsPollData;
  std::function<bool(const NodePath&, uint32_t, SubscriptionGroupId)> on_asyncGetValueAsPollData;
  std::function<bool()> on_isServerRevisionAvailable;
};

}  // namespace oxmira::testing
