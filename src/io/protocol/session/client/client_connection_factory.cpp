#include "io/protocol/session/client/client_connection_factory.h"

#include <algorithm>
#include <source_location>

#include "errors/client_exceptions.h"
#include "io/protocol/session/binmsg/client/binmsg_connection.h"
#include "io/protocol/session/client-async/async_client_connection_factory.h"
#include "io/protocol/session/client/session_config.h"
#include "logging/log_record.h"
#include "utils/kj/executors/any_executor.h"
#include "utils/kj/kj_io_context_thread.h"

namespace oxmira {

namespace {

// The broker road of the factory: the broker connection on the session's event-loop thread, behind the
// blocking adapter.
std::unique_ptr<ClientConnection> makeBrokerConnection(const kj_asio::ExecutionSetup& setup,
                                                       const SessionConfig& config) {
  return wrapBrokerInBlockingLayer(setup, config);
}

}  // namespace

MainClientConnectionFactory::MainClientConnectionFactory(SharedRunnable<kj_asio::KjIoContextThread> thread)
    : thread_(std::move(thread)) {}

MainClientConnectionFactory::~MainClientConnectionFactory() = default;

std::unique_ptr<ClientConnection> MainClientConnectionFactory::makeClientConnection(DataServerKind kind,
                                                                                    const SessionConfig& config) {
  switch (kind) {
    case DataServerKind::binmsg:
    {
      // The TCP connect and the hello line are waited for within the connect's time-out: a silent peer
      // leaves the broker attempt what is left of it.
      BinmsgTimeouts timeouts;
      timeouts.connect = config.callTimeout;
      timeouts.helloLine = std::min(timeouts.helloLine, config.callTimeout);
      return std::make_unique<BinmsgConnection>(config.onKestroVersionMismatch, timeouts);
    }
    case DataServerKind::broker:
      logging::detail::LogRecord(logging::Severity::debug) << "Will create a new broker connection";
      return makeBrokerConnection(executionSetup(), config);
  }
  throwWithLocation(Exception("Cannot create connection. Unknown server kind."));
}

kj_asio::ExecutionSetup MainClientConnectionFactory::executionSetup() {
  logging::detail::LogRecord(logging::Severity::debug) << "Connection will run in a separate thread";
  return kj_asio::RunInSeparateThread{kjThread()};
}

SharedRunnable<kj_asio::KjIoContextThread> MainClientConnectionFactory::kjThread() {
  // Two sessions sharing the factory may connect from two threads at once; one lock keeps them from starting
  // two threads.
  const std::lock_guard lock(threadLock_);
  if (!thread_ || !thread_->get()) {
    thread_ = kj_asio::spawnKjThread("capnp_conn");
  }
  return thread_;
}

}  // namespace oxmira
