#include "io/protocol/session/broker/client/broker_connection_manager.h"

#include <kj/array.h>

#include <cctype>
#include <optional>
#include <typeinfo>
#include <utility>

#include "device/types/device_serial.h"
#include "errors/exception.h"
#include "errors/exception_utils.h"
#include "errors/result_codes.h"
#include "io/protocol/session/client-async/async_client_connection.h"
#include "io/protocol/session/client-async/connect_progress.h"
#include "logging/log_record.h"
#include "utils/kj/hopefully_coroutine.h"
#include "utils/kj/map_reduce.h"
#include "utils/path/node_path.h"

namespace oxmira {

namespace {

class MainBrokerConnectionManager final : public BrokerConnectionManager {
 public:
  using Stored = std::pair<KernelUid, ConnectionRef>;

  MainBrokerConnectionManager(std::unique_ptr<BrokerConnectionsProvider> provider, VXAPIVersion_enum apiLevel)
      : provider_(std::move(provider)), apiLevel_(apiLevel) {}
  // An attempt to connect the server's kernel again goes first, then the index (with every kernel
  // connection), before the provider that made them.
  ~MainBrokerConnectionManager() override {
    serverKernelAttempt_ = nullptr;
    index_.reset();
  }

  kj_asio::Hopefully<ConnectionList> getServersForPath(const NodePath& path) override {
    return doGetServersForPath(path, SkipEmptyPaths(false), MissingDevice::fails).then(&asVector);
  }

  kj_asio::Hopefully<ConnectionList> getServersForPaths(const NodePaths& paths,
                                                        SkipEmptyPaths skipEmptyPaths) override {
    return kj_asio::mapReduce(
        paths,
        [this, skipEmptyPaths](const NodePath& path) {
          return doGetServersForPath(path, skipEmptyPaths, MissingDevice::contributesNothing);
        },
        &aggregateConnections);
  }

  kj_asio::Hopefully<ConnectionRef> connectDevice(const DeviceSerial& serial,
                                                  const UnparsedDeviceInterface& interface) override {
    return connectDeviceCoroutine(serial, orchestrator::DeviceConnectionSettings{
                                              interface.value(), orchestrator::AutoLaunch(true), apiLevel_});
  }

  kj_asio::Hopefully<ConnectionRef> getServerFor(const DeviceSerial& serial) override {
    if (auto* connection = index_->find(serial)) {
      return ExceptionOr<ConnectionRef>(ConnectionRef(*connection));
    }
    return launchAndStoreNewConnection(serial, lookupSettings()).then([](Stored&& stored) {
      return stored.second;
    });
  }

  ConnectionRange getAllServers() const override { return index_->all(); }

  bool routes(const NodePath& path) const override { return !index_->find(path).empty(); }

  kj_asio::Hopefully<void> onDisconnect() override {
    if (auto* server = index_->find(serverKernelUid_)) {
      return server->onDisconnect();
    }
    return ok();
  }

  kj_asio::Hopefully<void> onKernelLost() override {
    return index_->onConnectionLost().then([] { return ok(); });
  }

  std::string takeKernelLossText() override { return index_->takeUnreadableText(); }

  kj_asio::Hopefully<void> onOrchestratorLost() override { return provider_->onOrchestratorLost(); }

  // Connects, stores and routes the server-path kernel.
  kj_asio::Hopefully<void> setupVxPathRouting() {
    return provider_->newConnectionFor(DestinationParams::vxConnection(apiLevel_))
        .then([this](KernelConnection&& kernel) {
          const KernelUid uid = kernel.uid;
          index_->addConnection(std::move(kernel));
          index_->addRouting(PathTokenView("vx"), uid);
          serverKernelUid_ = uid;
        });
  }

 private:
  orchestrator::DeviceConnectionSettings lookupSettings() const {
    return {std::string(), orchestrator::AutoLaunch(false), apiLevel_};
  }

  kj_asio::Hopefully<ConnectionRef> connectDeviceCoroutine(DeviceSerial serial,
                                                           orchestrator::DeviceConnectionSettings settings) {
    auto stored = co_await launchAndStoreNewConnection(serial, std::move(settings));
    co_return stored.second;
  }

  // What a lookup makes of a device the server has no kernel for (the orchestrator's answer 0x801B): the
  // call of one path fails with that answer, its class and the server's text; a path among several (a
  // listing, a get of several nodes) adds no kernel, as a binary-message server lists nothing there.
  enum class MissingDevice { fails, contributesNothing };

  kj_asio::Hopefully<KernelMap> doGetServersForPath(const NodePath& path, SkipEmptyPaths skipEmptyPaths,
                                                    MissingDevice missingDevice) {
    if (skipEmptyPaths.value() && tokenizePath(path.string()).empty()) {
      return ExceptionOr<KernelMap>(KernelMap());
    }
    if (namesServerKernel(path) && index_->find(serverKernelUid_) == nullptr) {
      // The server's own kernel was lost: it is connected again for the paths it serves.
      return ensureServerKernel().then([this, path]() { return ExceptionOr<KernelMap>(index_->find(path)); });
    }
    KernelMap routed = index_->find(path);
    if (!routed.empty()) {
      return ExceptionOr<KernelMap>(std::move(routed));
    }
    std::optional<DeviceSerial> serial = deviceOfPath(path);
    if (!serial) {
      return ExceptionOr<KernelMap>(KernelMap());
    }
    return launchAndStoreNewConnection(*serial, lookupSettings())
        .release()
        .then([missingDevice](ExceptionOr<Stored>&& stored) -> ExceptionOr<KernelMap> {
          KernelMap kernels;
          if (!stored.hasException()) {
            kernels.emplace(stored.unwrap().first, stored.unwrap().second);
          } else if (missingDevice == MissingDevice::fails ||
                     !isDeviceNotFound(toException(stored.exception()))) {
            return ExceptionOr<KernelMap>(stored.exception());
          }
          return kernels;
        });
  }

  // The server's own kernel, connected, stored and routed again when its connection was lost since launch.
  // Callers that need it while an attempt is under way share that attempt: the device launches and lookups
  // of the server's paths that follow a loss make one kernel connection, not one each.
  kj_asio::Hopefully<void> ensureServerKernel() {
    if (index_->find(serverKernelUid_) != nullptr) {
      return ok();
    }
    if (serverKernelAttemptSettled_) {
      serverKernelAttempt_ = nullptr;
    }
    if (serverKernelAttempt_) {
      return kj_asio::Hopefully<void>(serverKernelAttempt_->addBranch());
    }
    serverKernelAttemptSettled_ = false;
    // The attempt is not dropped from inside its own continuation (the hub runs it): it is marked settled,
    // and the next caller that finds the kernel missing starts a new one.
    serverKernelAttempt_ = std::make_unique<kj::ForkedPromise<ExceptionOr<void>>>(
        setupVxPathRouting()
            .release()
            .then([this](ExceptionOr<void>&& made) {
              serverKernelAttemptSettled_ = true;
              return kj::mv(made);
            })
            .fork());
    return kj_asio::Hopefully<void>(serverKernelAttempt_->addBranch());
  }

  kj_asio::Hopefully<Stored> launchAndStoreNewConnection(const DeviceSerial& serial,
                                                         orchestrator::DeviceConnectionSettings settings) {
    // A device's kernel made again after the kernels were lost comes with the server's own, which the polls
    // watch for the end of the data server; a device call does not fail for it, the paths it serves will.
    auto server = ensureServerKernel().release().then([](ExceptionOr<void>&& made) {
      if (made.hasException()) {
        logging::detail::LogRecord(logging::Severity::debug)
            << "The server's own kernel could not be connected again: " << extractMessage(made.exception());
      }
    });
    return kj_asio::Hopefully<void>(server.then([] { return ok(); }))
        .then([this, serial, settings = std::move(settings)]() mutable {
          return launchDeviceKernel(serial, std::move(settings));
        });
  }

  kj_asio::Hopefully<Stored> launchDeviceKernel(const DeviceSerial& serial,
                                                orchestrator::DeviceConnectionSettings settings) {
    return provider_->newConnectionFor(DestinationParams::deviceConnection(serial, std::move(settings)))
        .then([this, serial](KernelConnection&& kernel) {
          const KernelUid uid = kernel.uid;
          AsyncClientConnection& stored = index_->addConnection(std::move(kernel));
          index_->addRouting(serial, uid);
          return Stored(uid, stored);
        });
  }

  static ConnectionList asVector(KernelMap&& kernels) {
    ConnectionList list;
    list.reserve(kernels.size());
    for (auto& entry : kernels) list.push_back(entry.second);
    return list;
  }

  static ConnectionList aggregateConnections(kj::Array<KernelMap>&& perPath) {
    KernelMap merged;
    for (auto& kernels : perPath) merged.insert(kernels.begin(), kernels.end());
    return asVector(std::move(merged));
  }

  std::unique_ptr<BrokerConnectionsProvider> provider_;
  std::unique_ptr<ConnectionsIndex> index_ = std::make_unique<ConnectionsIndex>();
  VXAPIVersion_enum apiLevel_;
  KernelUid serverKernelUid_;
  // The attempt under way (or the last one, once settled) to connect the server's kernel again.
  std::unique_ptr<kj::ForkedPromise<ExceptionOr<void>>> serverKernelAttempt_;
  bool serverKernelAttemptSettled_ = false;
};

}  // namespace

BrokerConnectionsProvider::~BrokerConnectionsProvider() = default;

void BrokerConnectionsProvider::awaiting(const std::string& what) {
  if (progress_) progress_->awaiting(what);
}

void BrokerConnectionsProvider::awaitingKernel(const KernelDescriptor& descriptor, const std::string& host) {
  awaiting("hello from the kernel at " + ConnectProgress::serverText(descriptor.isRemote ? descriptor.host : host,
                                                                     descriptor.port));
}

std::string BrokerConnectionsProvider::server() const {
  return progress_ ? progress_->server() : std::string();
}

std::optional<DeviceSerial> deviceOfPath(const NodePath& path) {
  try {
    return DeviceSerial::fromPath(path.string());
  } catch (const Exception&) {
    return std::nullopt;
  } catch (const std::bad_cast&) {
    // A serial too large for 32 bits is no device either: it must not escape as a foreign exception.
    return std::nullopt;
  }
}

bool namesServerKernel(const NodePath& path) {
  const auto tokens = tokenizePath(path.string());
  if (tokens.empty()) return false;
  const std::string_view first = tokens.front();
  return first.size() == 2 && std::tolower(static_cast<unsigned char>(first[0])) == 'v' &&
         std::tolower(static_cast<unsigned char>(first[1])) == 'x';
}

bool isDeviceNotFound(const Exception& exception) {
  return exception.code() == make_error_code(VX_ERROR_DEVICE_NOT_FOUND);
}

kj_asio::Hopefully<void> BrokerConnectionsProvider::onOrchestratorLost() {
  return kj::Promise<ExceptionOr<void>>(kj::NEVER_DONE);
}

kj_asio::Hopefully<void> BrokerConnectionManager::onOrchestratorLost() {
  return kj::Promise<ExceptionOr<void>>(kj::NEVER_DONE);
}

kj_asio::Hopefully<std::unique_ptr<BrokerConnectionManager>> BrokerConnectionManager::launch(
    std::unique_ptr<BrokerConnectionsProvider> provider, VXAPIVersion_enum apiLevel) {
  auto manager = std::make_unique<MainBrokerConnectionManager>(std::move(provider), apiLevel);
  auto& launched = *manager;
  return launched.setupVxPathRouting().then(
      [manager = std::move(manager)]() mutable -> std::unique_ptr<BrokerConnectionManager> {
        return std::move(manager);
      });
}

}  // namespace oxmira
