/*
 * Lets a test play the far end of an AsyncClientConnection without any network. A call passes its
 * arguments straight to a std::function member and returns that hook's result, and no connection
 * state is kept between calls. Where the return type is a Hopefully, a missing hook yields an
 * already failed result. The methods with plain return types use a fixed answer instead, apart
 * from createSubscriptionGroup, which throws. Hooks belong to one object, while the clone counter
 * is shared between a connection and its clones, and destroyedOn is shared with the test that
 * supplies it.
 */
#pragma once
// A scriptable asynchronous connection: each operation runs the hook of the same name (on_<operation>) when
// the test set one, and otherwise settles with a failure that names the operation. It records the thread it
// was destroyed on and counts its clones.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "api/common/event_allocator.h"
#include "api/common/lazy_node_event.h"
#include "errors/exception.h"
#include "io/protocol/session/capnp/client/sync_timestamp.h"
#include "io/protocol/session/client-async/async_client_connection.h"
#include "io/protocol/session/client/json_string.h"
#include "utils/kj/hopefully.h"
#include "utils/path/node_path.h"

namespace oxmira::testing {

// Hooks are public members to be assigned before the code under test makes the call. Const methods
// can run them too, because calling a std::function is a const operation, and a hook may still
// change what it captured by reference.
class FakeAsyncConnection : public AsyncClientConnection {
 public:
  // Wraps the exception in the result and does not throw it, so the caller meets it where it
  // handles the result, as with a real asynchronous failure. T appears in no parameter and has to
  // be named: notScripted<int64_t>("getIntegerData") fails with "getIntegerData is not scripted".
  template <class T>
  static Hopefully<T> notScripted(const char* name) {
    return Hopefully<T>(ExceptionOr<T>(std::make_exception_ptr(Exception(std::string(name) + " is not scripted"))));
  }

  // Records the event loop (its executor) the connection is destroyed on, nullptr outside any loop.
  ~FakeAsyncConnection() override {
    // Recording is optional: with no destroyedOn set, destruction leaves no trace.
    if (destroyedOn) {
      // Stays nullptr when the lookup below throws, which separates "destroyed outside a loop"
      // from an optional that is still empty, meaning "not destroyed yet".
      const kj::Executor* loop = nullptr;
      try {
        // KJ throws here if the thread runs no event loop. The exception is caught because one
        // that leaves a destructor would normally end the program.
        loop = &kj::getCurrentThreadExecutor();
      } catch (const kj::Exception&) {
      }
      *destroyedOn = loop;
    }
  }

  // The clone gets neither the hooks nor destroyedOn. Its calls fall back to the unscripted
  // answers and its destruction is not recorded, so a test that needs more from a clone has to
  // replace this method.
  std::unique_ptr<AsyncClientConnection> doClone() const override {
    // The count sits behind a pointer, so this const method can raise it.
    ++*clones;
    auto clone = std::make_unique<FakeAsyncConnection>();
    // Replaces the clone's own new counter with the shared one, so clones of clones count as well:
    // two clones of the original and one clone of a clone make 3.
    clone->clones = clones;
    return clone;
  }

  // An exception thrown by the hook itself leaves this call directly. To test a failure that
  // arrives later, the hook has to return a failed Hopefully.
  Hopefully<void> connect(const std::string& host, uint16_t port, VXAPIVersion_enum apiLevel) override {
    if (on_connect) return on_connect(host, port, apiLevel);
    return notScripted<void>("connect");
  }
  // Without a hook this settles with a failure at once. A test whose connection should stay up
  // needs a hook that returns a result which does not settle.
  Hopefully<void> onDisconnect() override {
    if (on_onDisconnect) return on_onDisconnect();
    return notScripted<void>("onDisconnect");
  }
  // Independent of connect and disconnect: it stays false after a successful on_connect unless its
  // own hook says otherwise.
  bool isConnected() const override {
    if (on_isConnected) return on_isConnected();
    return false;
  }
  Hopefully<int64_t> getIntegerData(const NodePath& path) override {
    if (on_getIntegerData) return on_getIntegerData(path);
    return notScripted<int64_t>("getIntegerData");
  }
  // Returns nothing that could carry a failure, so without a hook the call passes silently.
  void disconnect() override {
    if (on_disconnect) return on_disconnect();
    return;
  }
  // The answer is asynchronous here, so a missing hook gives a failure and not false. Code that
  // asks this needs the hook even when the answer is no.
  Hopefully<bool> isNx4Server() const override {
    if (on_isNx4Server) return on_isNx4Server();
    return notScripted<bool>("isNx4Server");
  }
  // The fake does not store the callback. A hook that wants to call it later must keep the weak
  // pointer and lock it first.
  Hopefully<void> setCancelCallback(std::weak_ptr<CancelCallback> callback) override {
    if (on_setCancelCallback) return on_setCancelCallback(callback);
    return notScripted<void>("setCancelCallback");
  }
  Hopefully<void> setProgressCallback(std::weak_ptr<ProgressCallback> callback) override {
    if (on_setProgressCallback) return on_setProgressCallback(callback);
    return notScripted<void>("setProgressCallback");
  }
  // Answers 6 by default, whatever level was passed to connect.
  VXAPIVersion_enum connectionApiLevel() const override {
    if (on_connectionApiLevel) return on_connectionApiLevel();
    return static_cast<VXAPIVersion_enum>(6);
  }
  Hopefully<void> updateDevices() override {
    if (on_updateDevices) return on_updateDevices();
    return notScripted<void>("updateDevices");
  }
  Hopefully<void> disconnectDevice(const DeviceSerial& serial) override {
    if (on_disconnectDevice) return on_disconnectDevice(serial);
    return notScripted<void>("disconnectDevice");
  }
  Hopefully<std::vector<SyncTimestamp>> sync() override {
    if (on_sync) return on_sync();
    return notScripted<std::vector<SyncTimestamp>>("sync");
  }
  Hopefully<void> echoDevice(const DeviceSerial& serial) override {
    if (on_echoDevice) return on_echoDevice(serial);
    return notScripted<void>("echoDevice");
  }
  // The arguments arrive by reference. A hook that finishes later or records them for a check
  // should copy what it needs.
  Hopefully<void> connectDevice(const DeviceSerial& serial, const UnparsedDeviceInterface& interface, const std::string& parameters) override {
    if (on_connectDevice) return on_connectDevice(serial, interface, parameters);
    return notScripted<void>("connectDevice");
  }
  Hopefully<std::vector<std::string>> listNodes(const NodePaths& paths, uint32_t flags) override {
    if (on_listNodes) return on_listNodes(paths, flags);
    return notScripted<std::vector<std::string>>("listNodes");
  }
  Hopefully<JsonString> listNodesJson(const NodePaths& paths, uint32_t flags) override {
    if (on_listNodesJson) return on_listNodesJson(paths, flags);
    return notScripted<JsonString>("listNodesJson");
  }
  Hopefully<bool> asyncGetValueAsPollData(const NodePath& path, uint32_t tag, SubscriptionGroupId group) override {
    if (on_asyncGetValueAsPollData) return on_asyncGetValueAsPollData(path, tag, group);
    return notScripted<bool>("asyncGetValueAsPollData");
  }
  // Defaults to false, so code that asks first sees no support until the test sets the hook, even
  // if on_getNodes is already scripted.
  bool hasNewGetSupport() const override {
    if (on_hasNewGetSupport) return on_hasNewGetSupport();
    return false;
  }
  // The events are held by unique_ptr and a std::function must be copyable, so a hook cannot
  // capture ready-made events by value. It builds them inside its body or reaches them through a
  // reference or shared pointer.
  Hopefully<std::vector<std::unique_ptr<LazyNodeEvent>>> getNodes(const NodePaths& paths, uint32_t flags) override {
    if (on_getNodes) return on_getNodes(paths, flags);
    return notScripted<std::vector<std::unique_ptr<LazyNodeEvent>>>("getNodes");
  }
  // The hook delivers its data by writing to buffer and has to stay within size. Without a hook
  // the buffer is left untouched.
  Hopefully<void> getSample(const NodePath& path, void* buffer, size_t size, uint16_t valueType) override {
    if (on_getSample) return on_getSample(path, buffer, size, valueType);
    return notScripted<void>("getSample");
  }
  Hopefully<double> getDoubleData(const NodePath& path) override {
    if (on_getDoubleData) return on_getDoubleData(path);
    return notScripted<double>("getDoubleData");
  }
  Hopefully<std::complex<double>> getComplexData(const NodePath& path) override {
    if (on_getComplexData) return on_getComplexData(path);
    return notScripted<std::complex<double>>("getComplexData");
  }
  Hopefully<std::vector<uint8_t>> getBinaryData(const NodePath& path) override {
    if (on_getBinaryData) return on_getBinaryData(path);
    return notScripted<std::vector<uint8_t>>("getBinaryData");
  }
  // The hook chooses between a value and an empty optional, both of which are successes. A failed
  // write has to be a failed Hopefully.
  Hopefully<std::optional<double>> setDoubleData(const NodePath& path, double value, SetValueMode mode) override {
    if (on_setDoubleData) return on_setDoubleData(path, value, mode);
    return notScripted<std::optional<double>>("setDoubleData");
  }
  Hopefully<std::optional<std::complex<double>>> setComplexData(const NodePath& path, const std::complex<double>& value, SetValueMode mode) override {
    if (on_setComplexData) return on_setComplexData(path, value, mode);
    return notScripted<std::optional<std::complex<double>>>("setComplexData");
  }
  Hopefully<std::optional<int64_t>> setIntegerData(const NodePath& path, int64_t value, SetValueMode mode) override {
    if (on_setIntegerData) return on_setIntegerData(path, value, mode);
    return notScripted<std::optional<int64_t>>("setIntegerData");
  }
  Hopefully<void> setBinaryData(const NodePath& path, const std::vector<uint8_t>& value, SetValueMode mode) override {
    if (on_setBinaryData) return on_setBinaryData(path, value, mode);
    return notScripted<void>("setBinaryData");
  }
  Hopefully<void> setStringData(const NodePath& path, const std::string& value, SetValueMode mode) override {
    if (on_setStringData) return on_setStringData(path, value, mode);
    return notScripted<void>("setStringData");
  }
  // Fails when unscripted, unlike hasNewGetSupport, which answers false. Scripting just
  // beginTransaction and endTransaction is not enough for code that checks support first.
  Hopefully<bool> hasTransactionSupport() const override {
    if (on_hasTransactionSupport) return on_hasTransactionSupport();
    return notScripted<bool>("hasTransactionSupport");
  }
  Hopefully<void> beginTransaction() override {
    if (on_beginTransaction) return on_beginTransaction();
    return notScripted<void>("beginTransaction");
  }
  Hopefully<void> endTransaction() override {
    if (on_endTransaction) return on_endTransaction();
    return notScripted<void>("endTransaction");
  }
  // Neither the fake nor its failure waits for duration, so a hook that models a timeout must do
  // the waiting itself. A hook that completes later also needs the allocator to be alive until
  // then.
  Hopefully<std::optional<VxEventHolder>> poll(SubscriptionGroupId group, VxEventAllocator& allocator, std::chrono::milliseconds duration) override {
    if (on_poll) return on_poll(group, allocator, duration);
    return notScripted<std::optional<VxEventHolder>>("poll");
  }
  // The data is an untyped pointer, so a hook has to pick the type to read from elementType and
  // copy whatever it wants to compare after the call.
  Hopefully<void> setVector(const NodePath& path, const void* data, VXVectorElementType_enum elementType, size_t count, SetValueMode mode) override {
    if (on_setVector) return on_setVector(path, data, elementType, count, mode);
    return notScripted<void>("setVector");
  }
  // The plain return type leaves no room for a failed Hopefully, so this one throws at the call.
  // Code that creates a group needs this hook before the subscribe and poll hooks can matter.
  SubscriptionGroupId createSubscriptionGroup() override {
    if (on_createSubscriptionGroup) return on_createSubscriptionGroup();
    throw Exception("createSubscriptionGroup is not scripted");
  }
  Hopefully<void> subscribe(SubscriptionGroupId group, const NodePath& path) override {
    if (on_subscribe) return on_subscribe(group, path);
    return notScripted<void>("subscribe");
  }
  Hopefully<std::vector<std::string>> unsubscribe(SubscriptionGroupId group, const NodePath& path) override {
    if (on_unsubscribe) return on_unsubscribe(group, path);
    return notScripted<std::vector<std::string>>("unsubscribe");
  }
  Hopefully<void> deleteSubscriptionGroup(SubscriptionGroupId group) override {
    if (on_deleteSubscriptionGroup) return on_deleteSubscriptionGroup(group);
    return notScripted<void>("deleteSubscriptionGroup");
  }
  // Both values of subscribe reach the same hook, which has to look at the flag to tell the two
  // requests apart.
  Hopefully<bool> asyncSubscribe(const NodePath& path, bool subscribe, uint32_t tag) override {
    if (on_asyncSubscribe) return on_asyncSubscribe(path, subscribe, tag);
    return notScripted<bool>("asyncSubscribe");
  }
  Hopefully<void> getValueAsPollData(const NodePath& path, SubscriptionGroupId group) override {
    if (on_getValueAsPollData) return on_getValueAsPollData(path, group);
    return notScripted<void>("getValueAsPollData");
  }
  bool isServerRevisionAvailable() const override {
    if (on_isServerRevisionAvailable) return on_isServerRevisionAvailable();
    return false;
  }
  // The default false matters to tests of code that chooses its way of polling by this answer. Set
  // the hook to reach the other branch.
  bool needsDirectPolling() const override {
    if (on_needsDirectPolling) return on_needsDirectPolling();
    return false;
  }

  // An empty std::function converts to false and would throw std::bad_function_call if called,
  // which is why each method tests its hook first. The signatures follow the methods, so a new
  // operation needs a method and a matching member here.
  std::function<Hopefully<void>(const std::string&, uint16_t, VXAPIVersion_enum)> on_connect;
  std::function<Hopefully<void>()> on_onDisconnect;
  std::function<bool()> on_isConnected;
  std::function<Hopefully<int64_t>(const NodePath&)> on_getIntegerData;
  std::function<void()> on_disconnect;
  std::function<Hopefully<bool>()> on_isNx4Server;
  std::function<Hopefully<void>(std::weak_ptr<CancelCallback>)> on_setCancelCallback;
  std::function<Hopefully<void>(std::weak_ptr<ProgressCallback>)> on_setProgressCallback;
  std::function<VXAPIVersion_enum()> on_connectionApiLevel;
  std::function<Hopefully<void>()> on_updateDevices;
  std::function<Hopefully<void>(const DeviceSerial&)> on_disconnectDevice;
  std::function<Hopefully<std::vector<SyncTimestamp>>()> on_sync;
  std::function<Hopefully<void>(const DeviceSerial&)> on_echoDevice;
  std::function<Hopefully<void>(const DeviceSerial&, const UnparsedDeviceInterface&, const std::string&)> on_connectDevice;
  std::function<Hopefully<std::vector<std::string>>(const NodePaths&, uint32_t)> on_listNodes;
  std::function<Hopefully<JsonString>(const NodePaths&, uint32_t)> on_listNodesJson;
  std::function<Hopefully<bool>(const NodePath&, uint32_t, SubscriptionGroupId)> on_asyncGetValueAsPollData;
  std::function<bool()> on_hasNewGetSupport;
  std::function<Hopefully<std::vector<std::unique_ptr<LazyNodeEvent>>>(const NodePaths&, uint32_t)> on_getNodes;
  std::function<Hopefully<void>(const NodePath&, void*, size_t, uint16_t)> on_getSample;
  std::function<Hopefully<double>(const NodePath&)> on_getDoubleData;
  std::function<Hopefully<std::complex<double>>(const NodePath&)> on_getComplexData;
  std::function<Hopefully<std::vector<uint8_t>>(const NodePath&)> on_getBinaryData;
  std::function<Hopefully<std::optional<double>>(const NodePath&, double, SetValueMode)> on_setDoubleData;
  std::function<Hopefully<std::optional<std::complex<double>>>(const NodePath&, const std::complex<double>&, SetValueMode)> on_setComplexData;
  std::function<Hopefully<std::optional<int64_t>>(const NodePath&, int64_t, SetValueMode)> on_setIntegerData;
  std::function<Hopefully<void>(const NodePath&, const std::vector<uint8_t>&, SetValueMode)> on_setBinaryData;
  std::function<Hopefully<void>(const NodePath&, const std::string&, SetValueMode)> on_setStringData;
  std::function<Hopefully<bool>()> on_hasTransactionSupport;
  std::function<Hopefully<void>()> on_beginTransaction;
  std::function<Hopefully<void>()> on_endTransaction;
  // The allocator comes as a non-const reference, so the hook can build its event in the caller's
  // allocator.
  std::function<Hopefully<std::optional<VxEventHolder>>(SubscriptionGroupId, VxEventAllocator&, std::chrono::milliseconds)> on_poll;
  std::function<Hopefully<void>(const NodePath&, const void*, VXVectorElementType_enum, size_t, SetValueMode)> on_setVector;
  std::function<SubscriptionGroupId()> on_createSubscriptionGroup;
  std::function<Hopefully<void>(SubscriptionGroupId, const NodePath&)> on_subscribe;
  std::function<Hopefully<std::vector<std::string>>(SubscriptionGroupId, const NodePath&)> on_unsubscribe;
  std::function<Hopefully<void>(SubscriptionGroupId)> on_deleteSubscriptionGroup;
  std::function<Hopefully<bool>(const NodePath&, bool, uint32_t)> on_asyncSubscribe;
  std::function<Hopefully<void>(const NodePath&, SubscriptionGroupId)> on_getValueAsPollData;
  std::function<bool()> on_isServerRevisionAvailable;
  std::function<bool()> on_needsDirectPolling;
  // Null by default. A test supplies a shared optional and keeps its own copy of the pointer, so
  // the result can be read after the connection is gone. The recorded executor pointer is not
  // owned and does not keep the executor alive.
  std::shared_ptr<std::optional<const kj::Executor*>> destroyedOn;
  // Atomic, so clones may be made on different threads. A test can copy the pointer before handing
  // the connection over and still read the count later. A connection made outside doClone starts
  // at 0.
  std::shared_ptr<std::atomic<int>> clones = std::make_shared<std::atomic<int>>(0);
};

}  // namespace oxmira::testing
