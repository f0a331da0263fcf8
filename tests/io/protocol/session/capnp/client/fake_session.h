#pragma once
// An in-process kernel for tests of the asynchronous session: a `Session` server on one end of an in-memory
// two-way pipe, a real two-party RPC client on the other. Every call is recorded (its parameters copied, and
// the raw data section, where fields with defaults are stored XOR their default); answers come from scripts
// that the test queues per method. An unscripted call fails with a kj FAILED exception.

#include <capnp/any.h>
#include <capnp/message.h>
#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "io/protocol/capnp/session/session_protocol.capnp.h"
#include "utils/kj/rpc_client.h"

namespace oxmira::testing {

template <class Params, class Results>
struct Script {
  using Handler = std::function<kj::Promise<void>(typename Params::Reader, typename Results::Builder)>;
  // Answered in order; when empty, `fallback` answers (when set).
  std::deque<Handler> handlers;
  Handler fallback;

  void then(Handler handler) { handlers.push_back(std::move(handler)); }
  // Answers with a failure of the given kj type.
  void fail(kj::Exception::Type type, const char* description) {
    then([type, description](auto, auto) -> kj::Promise<void> {
      return kj::Exception(type, __FILE__, __LINE__, kj::str(description));
    });
  }
};

struct RecordedCall {
  std::string method;
  std::vector<uint8_t> dataSection;
  std::shared_ptr<capnp::MallocMessageBuilder> params;

  template <class Params>
  typename Params::Reader as() const {
    return params->getRoot<Params>().asReader();
  }
};

class FakeSession final : public oxmira_capnp::Session::Server {
 public:
  using S = oxmira_capnp::Session;

  Script<S::ListNodesParams, S::ListNodesResults> onListNodes;
  Script<S::ListNodesJsonParams, S::ListNodesJsonResults> onListNodesJson;
  Script<S::GetValueParams, S::GetValueResults> onGetValue;
  Script<S::DeprecatedGetValuesParams, S::DeprecatedGetValuesResults> onDeprecatedGetValues;
  Script<S::SetValueParams, S::SetValueResults> onSetValue;
  Script<S::DeprecatedSetValueParams, S::DeprecatedSetValueResults> onDeprecatedSetValue;
  Script<S::DeprecatedSetValue2Params, S::DeprecatedSetValue2Results> onDeprecatedSetValue2;
  Script<S::SubscribeParams, S::SubscribeResults> onSubscribe;
  Script<S::UnsubscribeParams, oxmira_capnp::VoidStruct> onUnsubscribe;
  Script<S::DisconnectDeviceParams, oxmira_capnp::VoidStruct> onDisconnectDevice;

  std::vector<RecordedCall> calls;
  // The streaming handles of the subscribe calls, in order.
  std::vector<oxmira_capnp::StreamingHandle::Client> handles;

  // The recorded calls of one method.
  std::vector<const RecordedCall*> callsOf(const std::string& method) const {
    std::vector<const RecordedCall*> found;
    for (const auto& call : calls) {
      if (call.method == method) found.push_back(&call);
    }
    return found;
  }

 protected:
  kj::Promise<void> listNodes(ListNodesContext context) override {
    return serve("listNodes", onListNodes, context);
  }
  kj::Promise<void> listNodesJson(ListNodesJsonContext context) override {
    return serve("listNodesJson", onListNodesJson, context);
  }
  kj::Promise<void> getValue(GetValueContext context) override {
    return serve("getValue", onGetValue, context);
  }
  kj::Promise<void> deprecatedGetValues(DeprecatedGetValuesContext context) override {
    return serve("deprecatedGetValues", onDeprecatedGetValues, context);
  }
  kj::Promise<void> setValue(SetValueContext context) override {
    return serve("setValue", onSetValue, context);
  }
  kj::Promise<void> deprecatedSetValue(DeprecatedSetValueContext context) override {
    return serve("deprecatedSetValue", onDeprecatedSetValue, context);
  }
  kj::Promise<void> deprecatedSetValue2(DeprecatedSetValue2Context context) override {
    return serve("deprecatedSetValue2", onDeprecatedSetValue2, context);
  }
  kj::Promise<void> subscribe(SubscribeContext context) override {
    handles.push_back(context.getParams().getSubscription().getStreamingHandle());
    return serve("subscribe", onSubscribe, context);
  }
  kj::Promise<void> unsubscribe(UnsubscribeContext context) override {
    return serve("unsubscribe", onUnsubscribe, context);
  }
  kj::Promise<void> disconnectDevice(DisconnectDeviceContext context) override {
    return serve("disconnectDevice", onDisconnectDevice, context);
  }

 private:
  template <class Params>
  void record(const char* method, typename Params::Reader params) {
    RecordedCall call{method, {}, std::make_shared<capnp::MallocMessageBuilder>()};
    const auto data = capnp::AnyStruct::Reader(params).getDataSection();
    call.dataSection.assign(data.begin(), data.end());
    if constexpr (std::is_same_v<Params, S::SubscribeParams>) {
      // A capability cannot be copied into a message of its own: the subscription without its handle.
      auto copy = call.params->initRoot<S::SubscribeParams>().initSubscription();
      const auto subscription = params.getSubscription();
      copy.setPath(subscription.getPath());
      copy.setSubscriberId(subscription.getSubscriberId());
    } else {
      call.params->setRoot(params);
    }
    calls.push_back(std::move(call));
  }

  template <class Params, class Results, class Context>
  kj::Promise<void> serve(const char* method, Script<Params, Results>& script, Context& context) {
    auto params = context.getParams();
    record<Params>(method, params);
    typename Script<Params, Results>::Handler handler;
    if (!script.handlers.empty()) {
      handler = std::move(script.handlers.front());
      script.handlers.pop_front();
    } else if (script.fallback) {
      handler = script.fallback;
    } else {
      return kj::Exception(kj::Exception::Type::FAILED, __FILE__, __LINE__,
                           kj::str("unscripted call ", method));
    }
    return handler(params, context.getResults());
  }
};

// A stream whose writes wait while it is shut, as towards a kernel that has stopped reading: a write that
// began before stays as it is, the next ones pass when it opens. Reads pass through.
class GatedStream final : public kj::AsyncIoStream {
 public:
  explicit GatedStream(kj::Own<kj::AsyncIoStream> inner) : inner_(kj::mv(inner)) {}

  void shut() {
    if (!shut_) {
      auto opened = kj::newPromiseAndFulfiller<void>();
      opened_ = opened.promise.fork();
      opener_ = kj::mv(opened.fulfiller);
      shut_ = true;
    }
  }
  void open() {
    if (shut_) {
      opener_->fulfill();
      shut_ = false;
    }
  }

  kj::Promise<size_t> tryRead(void* buffer, size_t minBytes, size_t maxBytes) override {
    return inner_->tryRead(buffer, minBytes, maxBytes);
  }
  kj::Promise<void> write(const void* buffer, size_t size) override {
    if (!shut_) return inner_->write(buffer, size);
    return opened_.addBranch().then([this, buffer, size]() { return inner_->write(buffer, size); });
  }
  kj::Promise<void> write(kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> pieces) override {
    if (!shut_) return inner_->write(pieces);
    return opened_.addBranch().then([this, pieces]() { return inner_->write(pieces); });
  }
  kj::Promise<void> whenWriteDisconnected() override { return inner_->whenWriteDisconnected(); }
  void shutdownWrite() override { inner_->shutdownWrite(); }
  void abortRead() override { inner_->abortRead(); }

 private:
  kj::Own<kj::AsyncIoStream> inner_;
  kj::ForkedPromise<void> opened_ = kj::Promise<void>(kj::READY_NOW).fork();
  kj::Own<kj::PromiseFulfiller<void>> opener_;
  bool shut_ = false;
};

// The loop, the pipe, the fake kernel and the client's bootstrap capability. The client's end of the pipe
// is a gated stream, open at first.
class FakeSessionHarness {
 public:
  FakeSessionHarness() : io_(kj::setupAsyncIo()), pipe_(kj::newTwoWayPipe()) {
    auto fake = kj::heap<FakeSession>();
    fake_ = fake.get();
    server_.emplace(capnp::Capability::Client(kj::mv(fake)));
    server_->accept(kj::mv(pipe_.ends[0]));
    auto gated = kj::heap<GatedStream>(kj::mv(pipe_.ends[1]));
    gate_ = gated.get();
    client_.emplace(kj::mv(gated));
  }

  kj::WaitScope& waitScope() { return io_.waitScope; }
  FakeSession& fake() { return *fake_; }
  oxmira_capnp::Session::Client session() { return client_->getMain().castAs<oxmira_capnp::Session>(); }
  // Lets the loop run until nothing is left to do right now.
  void settle() { io_.waitScope.poll(); }
  // Ends the kernel's side of the connection.
  void dropServer() { server_.reset(); }
  // The gate of the client's writes.
  GatedStream& gate() { return *gate_; }
  // Ends the client's side: its RPC system and stream.
  void dropClient() { client_.reset(); }

 private:
  kj::AsyncIoContext io_;
  kj::TwoWayPipe pipe_;
  FakeSession* fake_ = nullptr;
  GatedStream* gate_ = nullptr;
  std::optional<capnp::TwoPartyServer> server_;
  std::optional<kj_asio::RpcClient> client_;
};

// Answers a listing with the given paths.
inline auto listing(std::vector<std::string> paths) {
  return [paths](auto, oxmira_capnp::Session::ListNodesResults::Builder results) -> kj::Promise<void> {
    auto list = results.initPaths(static_cast<unsigned>(paths.size()));
    for (unsigned i = 0; i < paths.size(); ++i) list.set(i, paths[i].c_str());
    return kj::READY_NOW;
  };
}

// Sends one batch of values with the given paths on a streaming handle, as a kernel streams them.
inline kj::Promise<void> sendBatch(oxmira_capnp::StreamingHandle::Client& handle,
                                   std::vector<std::string> paths) {
  auto request = handle.sendValuesRequest();
  auto values = request.initValues(static_cast<unsigned>(paths.size()));
  for (unsigned i = 0; i < paths.size(); ++i) {
    values[i].initMetadata().setPath(paths[i].c_str());
    values[i].initValue().setInt64(i);
  }
  return request.send();
}

// Streaming calls settle on the sender's side before the receiver has run them: the loop runs on until it
// has.
inline void deliver(FakeSessionHarness& harness, oxmira_capnp::StreamingHandle::Client& handle,
                    std::vector<std::string> paths) {
  sendBatch(handle, std::move(paths)).wait(harness.waitScope());
  harness.settle();
}

// The failure of a refused streaming call arrives with the next call on the handle.
inline std::optional<kj::Exception> refusal(FakeSessionHarness& harness,
                                            oxmira_capnp::StreamingHandle::Client& handle) {
  try {
    deliver(harness, handle, {"/late"});
    deliver(harness, handle, {"/late"});
  } catch (const kj::Exception& e) {
    return e;
  }
  return std::nullopt;
}

}  // namespace oxmira::testing
