#pragma once
// The one implementation of `AsyncCapnpConnection`: the session over one kernel's `Session` capability.
//
// It owns the capability, a random version-4 client identifier (sent with gets and sets, and the namespace
// of the subscriber identifiers of its subscription groups), the two lists of promised set outcomes
// (outstanding sets and the open transaction's sets), the garbage collector that keeps the replies of lazy
// gets, the buffers that large vector sets are sent from (shared with the connection, which keeps them past
// its RPC system), and the kernel's `Session` schema version, which chooses per call between the current
// methods (from 1.5.0 the kernel resolves path expressions itself) and the deprecated ones (below 1.5.0 the
// client lists the nodes first; below 1.2.0 the deprecated set answers without the value). Neither copied nor moved;
// event-loop thread only. Destroying it drops pending set outcomes without waiting and never throws.

#include <kj/function.h>

#include <boost/uuid/uuid.hpp>
#include <memory>

#include "io/protocol/capnp/session/session_protocol.capnp.h"
#include "io/protocol/session/capnp/client/async_capnp_connection.h"
#include "io/protocol/session/capnp/client/uuid.h"
#include "io/protocol/session/capnp/client/vector_set_buffers.h"
#include "utils/kj/destructor_catcher.h"
#include "utils/kj/garbage_collector.h"
#include "version/version.h"

namespace oxmira {

class BasicAsyncCapnpConnection final : public AsyncCapnpConnection {
 public:
  // From this version on the kernel expands path expressions itself (`getValue`, `setValue`).
  static constexpr SemVer minVersionForServerSidePathResolving{1, 5, 0};
  // From this version on the deprecated set answers with the acknowledged value (`deprecatedSetValue2`).
  static constexpr SemVer minVersionForSetValueAck{1, 2, 0};

  // Large vector sets go out from `vectorBuffers` (which must outlive the RPC system that carries the
  // session's messages); without it they are copied into their messages.
  BasicAsyncCapnpConnection(oxmira_capnp::Session::Client session, const SemVer& serverSchemaVersion,
                            std::shared_ptr<VectorSetBuffers> vectorBuffers = nullptr);
  BasicAsyncCapnpConnection(const BasicAsyncCapnpConnection&) = delete;
  BasicAsyncCapnpConnection& operator=(const BasicAsyncCapnpConnection&) = delete;
  ~BasicAsyncCapnpConnection() override;

  using AsyncCapnpConnection::listNodes;
  Hopefully<std::vector<std::string>> listNodes(const std::string& path, uint32_t flags,
                                                SubscriptionGroupId subscriber) override;
  Hopefully<JsonString> listNodesJson(const std::string& path, uint32_t flags) override;
  Hopefully<oxmira_capnp::GenericGetResponse> get(const std::string& path) override;
  Hopefully<std::vector<std::unique_ptr<LazyNodeEvent>>> getNodes(const std::string& path,
                                                                  uint32_t flags) override;
  Hopefully<oxmira_capnp::GenericGetResponse> getNodesRaw(const std::string& path, uint32_t flags) override;

  Hopefully<void> setStringData(const std::string& path, const std::string& value,
                                SetValueMode mode) override;
  Hopefully<std::optional<int64_t>> setIntegerData(const std::string& path, int64_t value,
                                                   SetValueMode mode) override;
  Hopefully<std::optional<double>> setDoubleData(const std::string& path, double value,
                                                 SetValueMode mode) override;
  Hopefully<std::optional<std::complex<double>>> setComplexData(const std::string& path,
                                                                const std::complex<double>& value,
                                                                SetValueMode mode) override;
  Hopefully<void> setBinaryData(const std::string& path, const std::vector<uint8_t>& value,
                                SetValueMode mode) override;
  Hopefully<void> setVector(const std::string& path, const void* data, VXVectorElementType_enum type,
                            std::size_t count, SetValueMode mode) override;

  Hopefully<bool> hasTransactionSupport() override;
  Hopefully<void> beginTransaction() override;
  Hopefully<void> endTransaction() override;

  Hopefully<SubscriptionLifetime> subscribe(SubscriptionGroupId group, const std::string& path,
                                            AnnotatedValueSink& sink) override;
  Hopefully<void> unsubscribe(SubscriptionGroupId group, const std::vector<std::string>& paths) override;
  kj::Promise<void> waitOutstandingSets() override;
  Hopefully<void> disconnectDevice() override;

  // The client identifier and the subscriber identifier of a group: the name-based (SHA-1) UUID of the
  // group number's 8 little-endian bytes in the client identifier's namespace.
  const boost::uuids::uuid& clientId() const noexcept { return clientId_; }
  boost::uuids::uuid subscriberId(SubscriptionGroupId group) const;

  // The raw listing that deprecated gets and sets send first: the caller's flags with `absolute` and
  // `leavesonly` added, the subscriber identifier of group 1.
  capnp::RemotePromise<oxmira_capnp::Session::ListNodesResults> sendListNodes(const std::string& path,
                                                                              uint32_t flags);

 private:
  using SetOutcome = CapnpApiDeserializer::SetOutcome;
  using OutcomeList = kj::Vector<kj::Promise<detail::MaybeSetOutcome>>;

  bool isOlderThan(const SemVer& version) const { return serverSchemaVersion_ < version; }
  template <class Request>
  void writeSubscriberId(Request& request, SubscriptionGroupId group) const {
    CapnpTrait<boost::uuids::uuid, capnp::Data>::toCapnp(subscriberId(group), request.initSubscriberId(16));
  }
  template <class Request>
  void writeClientId(Request& request) const {
    CapnpTrait<boost::uuids::uuid, capnp::Data>::toCapnp(clientId_, request.initClient(16));
  }

  // Gets.
  Hopefully<capnp::Response<oxmira_capnp::Session::GetValueResults>> doGetNodesNoListNodes(
      const std::string& path);
  Hopefully<capnp::Response<oxmira_capnp::Session::DeprecatedGetValuesResults>>
  doDeprecatedGetNodesNoListNodes(const std::string& path);
  Hopefully<capnp::Response<oxmira_capnp::Session::GetValueResults>> doGetNodes(const std::string& path,
                                                                                uint32_t flags);
  Hopefully<capnp::Response<oxmira_capnp::Session::DeprecatedGetValuesResults>> doDeprecatedGetNodes(
      const std::string& path, uint32_t flags);

  // Sets: the common core and its deprecated road.
  template <class... Args>
  Hopefully<SetOutcome> set(const std::string& path, SetValueMode mode, const Args&... value);
  // Sends one current set whose value `writeValue` writes; `lease` (possibly empty) holds the buffer that
  // the value references until the set's answer.
  Hopefully<SetOutcome> sendSetValue(const std::string& path, SetValueMode mode,
                                     kj::FunctionParam<void(oxmira_capnp::Value::Builder)> writeValue,
                                     VectorSetBuffers::Lease lease);
  template <class... Args>
  Hopefully<SetOutcome> setWithClientSideListNodes(const std::string& path, SetValueMode mode,
                                                   const Args&... value);
  template <class... Args>
  void sendSetDeprecated(const std::string& path, SetValueMode mode, const Args&... value);
  template <class... Args>
  kj::Promise<detail::MaybeSetOutcome> doSendSetDeprecated(const std::string& path, SetValueMode mode,
                                                           const Args&... value);
  template <class... Args>
  kj::Promise<detail::MaybeSetOutcome> doSendSetDeprecatedNoValue(const std::string& path, SetValueMode mode,
                                                                  const Args&... value);
  static kj::Promise<detail::MaybeSetOutcome> imprintPath(Hopefully<SetOutcome>&& outcome,
                                                          const std::string& path);
  OutcomeList& listFor(SetValueMode mode) {
    return mode == SetValueMode::transactional ? *transactionSets_ : *outstandingSets_;
  }

  // Outcomes.
  // `own`: how many of the last outcomes belong to the calling set (several for a deprecated set that was
  // expanded to several nodes); the last failure among them, else the last outcome, is the set's result.
  Hopefully<SetOutcome> setResults(SetValueMode mode, std::size_t own = 1);
  Hopefully<void> waitAsyncSets();
  ExceptionOr<void> pathNotFound(const std::string& path, SetValueMode mode);

  boost::uuids::uuid clientId_;
  utils::DestructorCatcher<oxmira_capnp::Session::Client> session_;
  utils::DestructorCatcher<OutcomeList> outstandingSets_;
  utils::DestructorCatcher<OutcomeList> transactionSets_;
  utils::DestructorCatcher<kj_asio::GarbageCollector> garbageCollector_;
  SemVer serverSchemaVersion_;
  std::shared_ptr<VectorSetBuffers> vectorBuffers_;
  // Continuations that reach back into the session hold it weakly: one that runs after the session was
  // destroyed fails with ApiConnectionException instead. Destroyed first.
  std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

}  // namespace oxmira
