#pragma once
// The asynchronous session with one data-server kernel of the newer server generation.
//
// Every node operation of the kernel's `Session` capability, as a call that returns at once with a promise:
// listings, gets (one node, or many as lazy node events), sets in the four set-value modes, client-side
// transactions, subscriptions and the device disconnect. Errors travel as values: a failed RPC becomes
// ApiConnectionException with the library's description, an Error inside an answer the exception it maps to.
// The session chooses, per call, between the current and the deprecated methods by the `Session` schema
// version the kernel announced. Everything runs on the event-loop thread that owns the RPC connection.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/common/lazy_node_event.h"
#include "errors/client_exceptions.h"
#include "io/protocol/capnp/common/value.capnp.h"
#include "io/protocol/session/capnp/client/capnp_api_deserializer.h"
#include "io/protocol/session/capnp/client/subscription_lifetime.h"
#include "io/protocol/session/client-async/sink.h"
#include "io/protocol/session/client/fwd.h"
#include "io/protocol/session/client/set_value_mode.h"
#include "utils/kj/hopefully.h"
#include "utils/typed_value.h"

enum VXVectorElementType_enum : std::uint32_t;

namespace oxmira {

// The failure of an RPC that the kernel answered as disconnected: its side of the session is gone while the
// connection still carries answers. The same exception as every failed RPC, so that callers see it as a lost
// connection; the broker tells it apart.
class KernelDisconnectedException final : public ApiConnectionException {
 public:
  using ApiConnectionException::ApiConnectionException;
};

namespace detail {
// The outcome of one set with the node path it was sent for.
struct MaybeSetOutcome {
  std::string path;
  ExceptionOr<CapnpApiDeserializer::SetOutcome> outcome;
};
}  // namespace detail

class AsyncCapnpConnection {
 public:
  template <class T>
  using Hopefully = kj_asio::Hopefully<T>;
  using AnnotatedValueSink = Sink<oxmira_capnp::AnnotatedValue::Reader>;

  virtual ~AsyncCapnpConnection() = default;

  // Paths, or their JSON description, of the nodes the expression matches; flags: VXListNodes_enum, sent as
  // they are. The listing names a group's subscriber (group 1 unless given): `subscribedonly` keeps the
  // nodes that this subscriber holds.
  virtual Hopefully<std::vector<std::string>> listNodes(const std::string& path, uint32_t flags,
                                                        SubscriptionGroupId subscriber) = 0;
  Hopefully<std::vector<std::string>> listNodes(const std::string& path, uint32_t flags) {
    return listNodes(path, flags, SubscriptionGroupId(1));
  }
  virtual Hopefully<JsonString> listNodesJson(const std::string& path, uint32_t flags) = 0;
  // The reply for one exact node path; the caller converts its first element.
  virtual Hopefully<oxmira_capnp::GenericGetResponse> get(const std::string& path) = 0;
  // One lazy node event per node the expression matches; an error of one node surfaces only when its event
  // is populated.
  virtual Hopefully<std::vector<std::unique_ptr<LazyNodeEvent>>> getNodes(const std::string& path,
                                                                          uint32_t flags) = 0;
  // The same request as getNodes, the reply as it came.
  virtual Hopefully<oxmira_capnp::GenericGetResponse> getNodesRaw(const std::string& path,
                                                                  uint32_t flags) = 0;

  // Sets: modes 0 and 1 wait for every outstanding set and give this set's outcome, 2 and 3 settle at once
  // (their outcomes are judged later, by sync or by endTransaction). A mode outside 0 to 3 is refused with
  // Exception "Unknown SetValueMode with code <n>." before anything is built or sent. Values that cannot be
  // encoded throw from the call.
  virtual Hopefully<void> setStringData(const std::string& path, const std::string& value,
                                        SetValueMode mode) = 0;
  virtual Hopefully<std::optional<int64_t>> setIntegerData(const std::string& path, int64_t value,
                                                           SetValueMode mode) = 0;
  virtual Hopefully<std::optional<double>> setDoubleData(const std::string& path, double value,
                                                         SetValueMode mode) = 0;
  virtual Hopefully<std::optional<std::complex<double>>> setComplexData(const std::string& path,
                                                                        const std::complex<double>& value,
                                                                        SetValueMode mode) = 0;
  virtual Hopefully<void> setBinaryData(const std::string& path, const std::vector<uint8_t>& value,
                                        SetValueMode mode) = 0;
  // The elements are copied before the call returns.
  virtual Hopefully<void> setVector(const std::string& path, const void* data, VXVectorElementType_enum type,
                                    std::size_t count, SetValueMode mode) = 0;

  // Transactions live on the client: sets of mode 3 are sent at once and judged together at the end.
  virtual Hopefully<bool> hasTransactionSupport() = 0;
  virtual Hopefully<void> beginTransaction() = 0;
  virtual Hopefully<void> endTransaction() = 0;

  // Values of the node stream into `sink` until the returned lifetime is destroyed; the sink must outlive it.
  virtual Hopefully<SubscriptionLifetime> subscribe(SubscriptionGroupId group, const std::string& path,
                                                    AnnotatedValueSink& sink) = 0;
  virtual Hopefully<void> unsubscribe(SubscriptionGroupId group, const std::vector<std::string>& paths) = 0;
  // Settles when every set sent so far has its outcome; failures are only logged. The open transaction's
  // sets are awaited too, and stay the transaction's to judge.
  virtual kj::Promise<void> waitOutstandingSets() = 0;
  virtual Hopefully<void> disconnectDevice() = 0;
};

}  // namespace oxmira
