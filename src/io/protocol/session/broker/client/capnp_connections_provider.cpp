/*
 * Asks the orchestrator over Cap'n Proto which kernel serves a destination, then has the factory
 * connect to the kernel described in the answer. newConnectionFor picks the query by the kind of
 * destination, and both queries go through sendQuery, which turns a reply or an RPC failure into a
 * descriptor or an exception value. A query that fails because the session is gone also sets the
 * shared lost state that onOrchestratorLost reports. Continuations hold a plain pointer to the
 * provider, so it must outlive the promises it hands out.
 */
#include "io/protocol/session/broker/client/capnp_connections_provider.h"

#include <capnp/message.h>

#include <utility>

#include "device/types/device_interface.h"
#include "errors/client_exceptions.h"
#include "errors/exception_utils.h"
#include "io/protocol/session/broker/client/kernel_descriptor_capnp.h"
#include "io/protocol/session/capnp/client/capnp_traits.h"
#include "io/protocol/session/capnp/client/orchestrator.h"
#include "io/protocol/session/capnp/client/session_continuations.h"
#include "io/protocol/session/client-async/async_client_connection.h"
#include "io/protocol/session/client-async/async_client_connection_factory.h"
#include "logging/log_record.h"
#include "utils/kj/rpc_client.h"

namespace oxmira {

namespace {

// Orchestrator answers may carry large descriptors; the limits of the whole RPC connection.
capnp::ReaderOptions orchestratorReaderOptions() {
  // A word is 8 bytes, so 8388608 words allow 64 MiB to be traversed; data read twice counts
  // twice.
  capnp::ReaderOptions options;
  options.traversalLimitInWords = 8388608;
  options.nestingLimit = 64;
  return options;
}

// The descriptor of a reply, or the failure it reports.
template <class Response>
ExceptionOr<KernelDescriptor> parseResponse(const Response& response) {
  // Reading an unset result would give a default value instead of an error, so it is refused
  // before parsing.
  if (!response.hasResult()) {
    logging::detail::LogRecord(logging::Severity::debug)
        << "Orchestrator returned an empty response, which is not allowed";
    return ExceptionOr<KernelDescriptor>(
        std::make_exception_ptr(ApiInternalException("Received non-conformant response from orchestrator.")));
  }
  // The null exception pointer is only a placeholder: fromCapnp needs an existing object to write
  // the descriptor or the reported failure into.
  ExceptionOr<KernelDescriptor> result(std::exception_ptr{});
  CapnpTrait<ExceptionOr<KernelDescriptor>, KernelQueryResult>::fromCapnp(response.getResult(), result);
  return result;
}

// A request that failed as a whole (broken connection, RPC exception).
ExceptionOr<KernelDescriptor> returnError(kj::Exception&& exception) {
  // The failure is returned as a value, so callers find RPC failures and failures reported in a
  // reply in the same place.
  return ExceptionOr<KernelDescriptor>(
      sharedError(ApiConnectionException(std::string(exception.getDescription().cStr()))));
}

// The query's answer; `disconnected` runs first when the orchestrator answered that its session is gone.
template <class Request, class OnDisconnected>
kj::Promise<ExceptionOr<KernelDescriptor>> sendQuery(Request& request, OnDisconnected disconnected) {
  return request.send().then([](auto&& response) { return parseResponse(response); },
                             [disconnected](kj::Exception&& exception) {
                               // The exception is examined before the next line moves it away. A
                               // failure carried inside a normal reply goes through parseResponse
                               // and does not mark the session lost.
                               if (session_detail::answeredAsDisconnected(exception)) disconnected();
                               return returnError(kj::mv(exception));
                             });
}

}  // namespace

// rpcClient_ stays null here, which onOrchestratorLost takes to mean that there is no connection
// of its own to watch.
CapnpConnectionsProvider::CapnpConnectionsProvider(std::string host, oxmira_capnp::Orchestrator::Client orchestrator,
                                                   std::unique_ptr<AsyncClientConnectionFactory> factory)
    : host_(std::move(host)), orchestrator_(std::move(orchestrator)), factory_(std::move(factory)) {}

// The initializers rely on the member order: rpcClient_ is declared before orchestrator_, so it
// exists when getMain is called and is destroyed after the capability obtained from it.
CapnpConnectionsProvider::CapnpConnectionsProvider(std::string host, kj::Own<kj::AsyncIoStream> stream,
                                                   std::unique_ptr<AsyncClientConnectionFactory> factory)
    : host_(std::move(host)),
      rpcClient_(std::make_unique<kj_asio::RpcClient>(kj::mv(stream), orchestratorReaderOptions())),
      orchestrator_(rpcClient_->getMain().castAs<oxmira_capnp::Orchestrator>()),
      factory_(std::move(factory)) {}

// Defined here because the header only forward-declares the factory, and its unique_ptr needs the
// complete type to delete it.
CapnpConnectionsProvider::~CapnpConnectionsProvider() = default;

kj::Promise<ExceptionOr<KernelDescriptor>> CapnpConnectionsProvider::queryKernelFor(
    const DeviceConnectionParams& device) {
  auto request = orchestrator_->getKernelInfoRequest();
  request.initDevice().setDeviceId(device.serial.toString().c_str());
  auto settings = request.initDevConnSettings();
  oxmira_capnp::DeviceInterface interface{};
  CapnpTrait<DeviceInterface, oxmira_capnp::DeviceInterface>::toCapnp(toDeviceInterface(device.settings.interface),
                                                                      interface);
  settings.setInterface(interface);
  // The wire flag is the inverse of the setting: a plain lookup (autolaunch off) sends true, an
  // explicit connectDevice sends false.
  settings.setDisableKernelAutoLaunch(!device.settings.autoLaunch.value());
  // Only the low 8 bits are sent: a value of 6 goes out as 6, and so would 0x106.
  settings.setApiLevel(static_cast<uint8_t>(static_cast<uint32_t>(device.settings.apiLevel) & 0xFFu));
  awaiting("answer to getKernelInfo for " + device.serial.toString() + " from the orchestrator at " + server());
  return sendQuery(request, [this] { noteSessionLost(); });
}

kj::Promise<ExceptionOr<KernelDescriptor>> CapnpConnectionsProvider::queryKernelFor(
    const VxPathConnectionParams& /*vx*/) {
  auto request = orchestrator_->getSelfKernelInfoRequest();
  awaiting("answer to getSelfKernelInfo from the orchestrator at " + server());
  return sendQuery(request, [this] { noteSessionLost(); });
}

kj_asio::Hopefully<KernelConnection> CapnpConnectionsProvider::newConnectionFor(
    const DestinationParams& destination) {
  // Overload resolution on the held alternative chooses between getKernelInfo and
  // getSelfKernelInfo.
  auto query = std::visit([this](const auto& params) { return queryKernelFor(params); },
                          static_cast<const std::variant<DeviceConnectionParams, VxPathConnectionParams>&>(destination));
  // Copied out now, because the destination is a reference that may be gone when the answer
  // arrives.
  const VXAPIVersion_enum apiLevel = destination.apiLevel();
  return kj_asio::Hopefully<KernelDescriptor>(kj::mv(query)).then([this, apiLevel](KernelDescriptor&& descriptor) {
    const KernelUid uid(descriptor.uid);
    awaitingKernel(descriptor, host_);
    return factory_->launchClientConnection(descriptor, apiLevel, host_)
        .then([uid](std::unique_ptr<AsyncClientConnection>&& connection) {
          return KernelConnection(uid, std::move(connection));
        });
  });
}

kj_asio::Hopefully<void> CapnpConnectionsProvider::onOrchestratorLost() {
  if (sessionLost_) {
    return ok();
  }
  auto answered = sessionLostSignal_.wait().then([] { return ok(); });
  if (!rpcClient_) {
    return kj::mv(answered);
  }
  // Whichever ends first settles the result, and exclusiveJoin cancels the other wait.
  return rpcClient_->onDisconnect().release().exclusiveJoin(kj::mv(answered));
}

void CapnpConnectionsProvider::noteSessionLost() {
  // Several queries in flight can each fail as disconnected; only the first fulfils the signal.
  // The flag serves those who ask later.
  if (sessionLost_) return;
  sessionLost_ = true;
  sessionLostSignal_.fulfill();
}

}  // namespace oxmira
