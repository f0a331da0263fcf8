#pragma once
// The blocking interface of one connection to one data server.
//
// Every client session owns exactly one `ClientConnection` and sends every node operation through it; the
// session never talks to a socket itself. Two implementations exist: the binary-message client for older
// servers, which works on the caller's thread, and the blocking adapter that posts each call to the event-loop
// thread and waits for an asynchronous connection (usually the multi-server broker). A connection is created
// unconnected, connected by its session, possibly disconnected and connected again, and destroyed with the
// session. It is used by one thread at a time; every operation reports failure by throwing an exception of
// the system's tree.
//
// This header stays light: it declares the types it passes around and leaves their definitions to
// utils/path/node_path.h, api/common/event_allocator.h, api/common/lazy_node_event.h,
// device/types/device_serial.h, utils/typed_value.h and the headers of this folder.

#include <algorithm>
#include <chrono>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/types/fwd.h"
#include "io/protocol/session/client/call_names.h"
#include "io/protocol/session/client/fwd.h"
#include "io/protocol/session/client/user_call.h"
#include "utils/callbacks.h"
#include "utils/clonable.h"
#include "utils/path/fwd.h"

enum VXAPIVersion_enum : uint32_t;
enum VXVectorElementType_enum : std::uint32_t;

// Flags of the node listings (also offered to Python as `vxListEnum`).
enum VXListNodes_enum : uint32_t {
  VX_LIST_NODES_NONE = 0,
  // Descend into every level below the path.
  VX_LIST_NODES_RECURSIVE = 1,
  // Absolute paths instead of paths relative to the pattern.
  VX_LIST_NODES_ABSOLUTE = 2,
  VX_LIST_NODES_LEAVESONLY = 4,
  VX_LIST_NODES_SETTINGSONLY = 8,
  VX_LIST_NODES_STREAMINGONLY = 16,
  // Only nodes subscribed on this connection.
  VX_LIST_NODES_SUBSCRIBEDONLY = 32,
  VX_LIST_NODES_BASECHANNEL = 64,
  VX_LIST_NODES_GETONLY = 128,
  VX_LIST_NODES_EXCLUDESTREAMING = 0x100000,
  VX_LIST_NODES_EXCLUDEVECTORS = 0x1000000,
};

namespace oxmira {

class LazyNodeEvent;
class VxEventAllocator;
class VxEventHolder;

// The words every connection uses for a call that another thread's interrupt() ended (and for the later calls
// until the owner disconnects), with ApiConnectionException.
inline constexpr const char* kInterruptedCallText =
    "The call was interrupted: its connection to the data server is being closed.";

// How long the bytes of a message under way must have stopped coming, when a call's `timeout` ends it, for its
// stream to count as stopped inside that message: a second, or half a shorter time-out. Such a stream can bring
// no reply any more (a header that only looked like one may have taken the replies' bytes as its own), so the
// connection is ended rather than left for later calls to wait on.
inline std::chrono::milliseconds stalledMessageQuiet(std::chrono::milliseconds timeout) {
  return std::min(std::chrono::milliseconds(1000), timeout / 2);
}

// The words of an operation called after the caller's own disconnect(); `operation` names what was called, as
// the user calls it (the user's call that carries it, else callName: getString, not getBinary).
inline std::string disconnectedCallText(std::string_view operation) {
  return "Cannot execute '" + UserCall::describe(operation, {}) +
         "'. The client has been explicitly disconnected from the data-server with a 'disconnect()' call.";
}

class ClientConnection : public utils::Clonable<ClientConnection> {
 public:
  ~ClientConnection() override = default;

  // On success isConnected() is true. Failures: ClientException (ApiLevelException,
  // ApiVersionMismatchException, ApiConnectionException, ...) or VXIOException.
  virtual void connect(const std::string& host, uint16_t port, VXAPIVersion_enum apiLevel) = 0;
  // connect() as the further attempt of one connect that began `spent` ago: a connection that bounds its
  // connect by a time-out counts it from that start, so the whole connect keeps the time-out its message
  // names, and says what the attempt before it met (`earlierAttempt`, "the binary-message attempt met: ...")
  // when its own time-out came before the server's hello. The default connects as connect() does.
  virtual void connectRemaining(const std::string& host, uint16_t port, VXAPIVersion_enum apiLevel,
                                std::chrono::milliseconds /*spent*/, const std::string& /*earlierAttempt*/) {
    connect(host, port, apiLevel);
  }
  // Cheap and local.
  virtual bool isConnected() const = 0;
  // Cheap and local: the connection is still connected, but its server's side of it has ended (the server
  // closed it or went away) without the caller's disconnect() or interrupt(), so a connect must make it anew.
  // A connection that cannot tell says false.
  virtual bool isServerGone() const { return false; }
  virtual int64_t getIntegerData(const NodePath& path) = 0;
  // Also called after a failed connect.
  virtual void disconnect() = 0;
  // The one call that may come from another thread while a call is in progress: makes that call (and every
  // later one) fail with a connection error, without tearing anything down; the owning thread disconnects
  // afterwards. A connection that cannot be interrupted leaves the call to its own time-out.
  virtual void interrupt() noexcept {}
  // The oldest device family's own data server: changes get and device-list behaviour.
  virtual bool isNx4Server() const = 0;
  virtual void setCancelCallback(std::weak_ptr<CancelCallback> callback) = 0;
  virtual void setProgressCallback(std::weak_ptr<ProgressCallback> callback) = 0;
  // The level negotiated at connect.
  virtual VXAPIVersion_enum connectionApiLevel() const = 0;
  // Asks the server to refresh its device list.
  virtual void updateDevices() = 0;
  virtual void disconnectDevice(const DeviceSerial& serial) = 0;
  // Blocks until the server has confirmed the synchronisation.
  virtual void sync() = 0;
  // Returns after a request has gone through the server to the device and back.
  virtual void echoDevice(const DeviceSerial& serial) = 0;
  virtual void connectDevice(const DeviceSerial& serial, const UnparsedDeviceInterface& interface,
                             const std::string& parameters) = 0;
  // Flags: VXListNodes_enum.
  virtual std::vector<std::string> listNodes(const NodePaths& paths, uint32_t flags) = 0;
  virtual JsonString listNodesJson(const NodePaths& paths, uint32_t flags) = 0;
  // True when getNodes is served by the server itself.
  virtual bool hasNewGetSupport() const = 0;
  // Each lazy event fills one or more events through populate(allocator) while hasMoreData().
  virtual std::vector<std::unique_ptr<LazyNodeEvent>> getNodes(const NodePaths& paths, uint32_t flags) = 0;
  // Fills `buffer` with one sample record of the value type: 3 demodulator sample (64 bytes), 5 auxiliary
  // input sample (24 bytes), 6 DIO sample (16 bytes).
  virtual void getSample(const NodePath& path, void* buffer, size_t size, uint16_t valueType) = 0;
  virtual double getDoubleData(const NodePath& path) = 0;
  virtual std::complex<double> getComplexData(const NodePath& path) = 0;
  // Also used for text nodes.
  virtual std::vector<unsigned char> getBinaryData(const NodePath& path) = 0;
  // The value the device reports back, when the mode waits for it.
  virtual std::optional<double> setDoubleData(const NodePath& path, double value, SetValueMode mode) = 0;
  virtual std::optional<std::complex<double>> setComplexData(const NodePath& path,
                                                             const std::complex<double>& value,
                                                             SetValueMode mode) = 0;
  virtual std::optional<int64_t> setIntegerData(const NodePath& path, int64_t value, SetValueMode mode) = 0;
  virtual void setBinaryData(const NodePath& path, const std::vector<unsigned char>& value,
                             SetValueMode mode) = 0;
  virtual void setStringData(const NodePath& path, const std::string& value, SetValueMode mode) = 0;
  // Decides whether transactional sets use SetValueMode::transactional.
  virtual bool hasTransactionSupport() const = 0;
  // Later sets in transactional mode join the transaction.
  virtual void beginTransaction() = 0;
  // Sends and closes the transaction.
  virtual void endTransaction() = 0;
  // At most one event, allocated from `allocator`; empty when nothing arrived within the time-out. A time-out
  // of 0 does not wait for data.
  virtual std::optional<VxEventHolder> poll(SubscriptionGroupId group, VxEventAllocator& allocator,
                                            std::chrono::milliseconds timeout) = 0;
  // The same, pausing through `flow` between passes.
  virtual std::optional<VxEventHolder> pollWithYield(SubscriptionGroupId group, VxEventAllocator& allocator,
                                                     std::chrono::milliseconds timeout,
                                                     const ExecutionFlow& flow) = 0;
  virtual void setVector(const NodePath& path, const void* data, VXVectorElementType_enum elementType,
                         size_t count, SetValueMode mode) = 0;
  // A connection without groups may refuse with an exception.
  virtual SubscriptionGroupId createSubscriptionGroup() = 0;
  virtual void subscribe(SubscriptionGroupId group, const NodePath& path) = 0;
  // The paths that were unsubscribed.
  virtual std::vector<std::string> unsubscribe(SubscriptionGroupId group, const NodePath& path) = 0;
  virtual void deleteSubscriptionGroup(SubscriptionGroupId group) = 0;
  // True when the request went out asynchronously and a reply carrying the tag will arrive in group 1's poll
  // data; false when it was carried out synchronously and no reply follows.
  virtual bool asyncSubscribe(const NodePath& path, bool subscribe, uint32_t tag) = 0;
  // The node's current value will arrive as poll data of that group.
  virtual void getValueAsPollData(const NodePath& path, SubscriptionGroupId group) = 0;
  // As asyncSubscribe: true means a tagged reply and the value will arrive as poll data.
  virtual bool asyncGetValueAsPollData(const NodePath& path, uint32_t tag, SubscriptionGroupId group) = 0;
  virtual bool isServerRevisionAvailable() const = 0;
};

}  // namespace oxmira
