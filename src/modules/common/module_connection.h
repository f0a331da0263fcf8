#pragma once
// ModuleConnection: the connection of a module's own client session, made of two connections to the same data
// server. The stream connection carries what belongs to the module's streamed data: subscriptions, polls,
// values delivered as poll data, synchronisation and listings of subscribed nodes. The request connection
// carries every other request: gets, sets, transactions, vectors, device lists and plain listings.
//
// A data server answers on one connection in order, after every value it streamed before the answer; on a
// connection that streams a million samples a second a get waits behind all of them. Asked on a connection of
// their own, a module's gets and sets never queue behind its own stream, so a module serves its callers'
// requests in time whatever the rate. Subscriptions of paths without streaming nodes (settings such as a
// demodulator's time constant, whose changes a module follows) belong to the stream all the same, since a
// change must reach the module in order with the samples: the one taken before it were made with the old
// setting, the ones after it with the new. They are sent without waiting for the answer (the answer comes
// behind the stream and is dropped here), so subscribing them never waits behind the samples either; that the
// path names settings is asked of the request connection first. Listings of subscribed nodes and
// unsubscriptions reach the stream connection (a node subscribed by its own path, and a subscribed settings
// path, are listed without asking it, since it would answer behind everything it streamed since). Order
// between the two connections is kept where it matters: a synchronisation goes through the request connection
// first, so every request made before it has reached the server when the stream connection's synchronisation
// answers; a device echo, a round trip to the device behind the requests made before it, goes through the
// request connection alone.
//
//   auto session = makeModuleSession(host, port, apiLevel);   // a client session over a ModuleConnection
//
// A module's connection finds a dead link within its time-outs, also one that sends no FIN and no RST (a cut
// cable, a server that stopped answering): a request of the request connection that its time-out ends, and a
// stream that has delivered nothing for the silence bound while something is subscribed and then leaves a probe
// (a listing of a subscribed path, a round trip on the stream connection) unanswered, lose the connection, as a
// reset or a closed connection does. A lost module connection raises that loss (a connection error) from every
// later call until it is connected again, so that the module's thread ends on it and its callers are told; a
// stream that is silent only because nothing is due answers the probe and goes on. The sockets' keep-alive
// (io/interface/ethernet/keep_alive.h) ends a connection whose peer does not even acknowledge.
//
// `ModuleConnectionFactory` makes them from the connections of another factory, one kind for both halves.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "io/protocol/session/client/client_connection.h"
#include "io/protocol/session/client/client_connection_factory.h"

namespace oxmira {

class ModuleConnection final : public ClientConnection {
 public:
  // How long a stream with subscriptions may deliver nothing before the stream connection is probed. Fixed;
  // tests inject shorter ones.
  static constexpr std::chrono::milliseconds kStreamSilence{5000};

  // Both connections unconnected, of the same kind.
  ModuleConnection(std::unique_ptr<ClientConnection> stream, std::unique_ptr<ClientConnection> requests);
  ~ModuleConnection() override;

  std::unique_ptr<ClientConnection> doClone() const override;

  // Connects the stream connection, then the request connection; a failure of either leaves both
  // disconnected.
  void connect(const std::string& host, uint16_t port, VXAPIVersion_enum apiLevel) override;
  // False once the connection was lost.
  bool isConnected() const override;
  bool isServerGone() const override;
  void disconnect() override;
  void interrupt() noexcept override;
  bool isNx4Server() const override;
  void setCancelCallback(std::weak_ptr<CancelCallback> callback) override;
  void setProgressCallback(std::weak_ptr<ProgressCallback> callback) override;
  VXAPIVersion_enum connectionApiLevel() const override;
  bool isServerRevisionAvailable() const override;

  // The request connection.
  int64_t getIntegerData(const NodePath& path) override;
  void updateDevices() override;
  void disconnectDevice(const DeviceSerial& serial) override;
  void connectDevice(const DeviceSerial& serial, const UnparsedDeviceInterface& interface,
                     const std::string& parameters) override;
  bool hasNewGetSupport() const override;
  std::vector<std::unique_ptr<LazyNodeEvent>> getNodes(const NodePaths& paths, uint32_t flags) override;
  void getSample(const NodePath& path, void* buffer, size_t size, uint16_t valueType) override;
  double getDoubleData(const NodePath& path) override;
  std::complex<double> getComplexData(const NodePath& path) override;
  std::vector<unsigned char> getBinaryData(const NodePath& path) override;
  std::optional<double> setDoubleData(const NodePath& path, double value, SetValueMode mode) override;
  std::optional<std::complex<double>> setComplexData(const NodePath& path, const std::complex<double>& value,
                                                     SetValueMode mode) override;
  std::optional<int64_t> setIntegerData(const NodePath& path, int64_t value, SetValueMode mode) override;
  void setBinaryData(const NodePath& path, const std::vector<unsigned char>& value, SetValueMode mode) override;
  void setStringData(const NodePath& path, const std::string& value, SetValueMode mode) override;
  bool hasTransactionSupport() const override;
  void beginTransaction() override;
  void endTransaction() override;
  void setVector(const NodePath& path, const void* data, VXVectorElementType_enum elementType, size_t count,
                 SetValueMode mode) override;

  // Listings of subscribed nodes go to the stream connection (its subscriptions), every other to the request
  // connection.
  std::vector<std::string> listNodes(const NodePaths& paths, uint32_t flags) override;
  JsonString listNodesJson(const NodePaths& paths, uint32_t flags) override;

  // A synchronisation passes the request connection, then the stream connection; a device echo the request
  // connection alone.
  void sync() override;
  void echoDevice(const DeviceSerial& serial) override;
  std::optional<VxEventHolder> poll(SubscriptionGroupId group, VxEventAllocator& allocator,
                                    std::chrono::milliseconds timeout) override;
  std::optional<VxEventHolder> pollWithYield(SubscriptionGroupId group, VxEventAllocator& allocator,
                                             std::chrono::milliseconds timeout, const ExecutionFlow& flow) override;
  SubscriptionGroupId createSubscriptionGroup() override;
  void subscribe(SubscriptionGroupId group, const NodePath& path) override;
  std::vector<std::string> unsubscribe(SubscriptionGroupId group, const NodePath& path) override;
  void deleteSubscriptionGroup(SubscriptionGroupId group) override;
  bool asyncSubscribe(const NodePath& path, bool subscribe, uint32_t tag) override;
  void getValueAsPollData(const NodePath& path, SubscriptionGroupId group) override;
  bool asyncGetValueAsPollData(const NodePath& path, uint32_t tag, SubscriptionGroupId group) override;

  void setStreamSilence(std::chrono::milliseconds silence) { streamSilence_ = silence; }

 private:
  // A call of the request connection: the loss it meets (a time-out among them, see above) is kept and thrown
  // by every later call.
  template <typename Call>
  decltype(auto) onRequests(Call&& call);
  // A call of the stream connection: the loss it meets is kept as well; its time-outs pass unchanged.
  template <typename Call>
  decltype(auto) onStream(Call&& call);
  // Keeps the loss that `error` (an exception in flight) is, if it is one.
  void keepLoss(std::exception_ptr error);
  void throwIfLost() const;
  // After a poll of the stream: probes a stream silent for the silence bound (see above).
  void watchSilence(bool delivered);
  // True when `path` stands for no streaming node: a settings path, subscribed without waiting.
  bool carriesNoStream(const NodePath& path);
  // Sends the subscription or unsubscription of a settings path on the stream connection without waiting.
  void sendSettingsSubscription(const NodePath& path, bool subscribe);
  // True (and the tags settled) when `event` holds nothing but answers to `sendSettingsSubscription`.
  bool isOwnReply(const VxEventHolder& event);
  // The stream's next event (`pollStream` with a wait) within `timeout`, past the answers to our own
  // subscriptions.
  std::optional<VxEventHolder> pollPastOwnReplies(
      std::chrono::milliseconds timeout,
      const std::function<std::optional<VxEventHolder>(std::chrono::milliseconds)>& pollStream);

  std::unique_ptr<ClientConnection> stream_;
  std::unique_ptr<ClientConnection> requests_;
  // The paths (as subscribed) of the stream connection's subscriptions in the default group, and those of them
  // that name settings.
  std::set<std::string> streamSubscriptions_;
  std::set<std::string> settingsSubscriptions_;
  // The tags of settings subscriptions whose answers are still to come; counted down from the top, away from
  // the tags a client session counts up from 1.
  std::set<uint32_t> ownTags_;
  uint32_t nextTag_ = UINT32_MAX;
  std::chrono::milliseconds streamSilence_ = kStreamSilence;
  // The last sign of life of the stream connection: an event, an answered probe, a subscription.
  std::chrono::steady_clock::time_point streamAlive_ = std::chrono::steady_clock::now();
  // The loss that ended the connection; cleared by connect and disconnect.
  std::exception_ptr lost_;
};

class ModuleConnectionFactory final : public ClientConnectionFactory {
 public:
  // `inner` null: a MainClientConnectionFactory of its own.
  explicit ModuleConnectionFactory(std::shared_ptr<ClientConnectionFactory> inner = nullptr);
  ~ModuleConnectionFactory() override;

  std::unique_ptr<ClientConnection> makeClientConnection(DataServerKind kind, const SessionConfig& config) override;

 private:
  std::shared_ptr<ClientConnectionFactory> inner_;
};

}  // namespace oxmira
