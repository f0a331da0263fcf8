/*
 * Keeps the kernel connections by uid, together with a path tree that routes first tokens to them.
 * A connection has to be stored before a token can be routed to it, and storing it starts a
 * watcher that erases the kernel when its connection ends. Tree nodes hold raw pointers to the
 * stored connections, so erase removes the routes before the connection and signals the loss last.
 */
#include "io/protocol/session/broker/client/connections_index.h"

#include <boost/container_hash/hash.hpp>
#include <boost/range/adaptor/map.hpp>
#include <boost/range/adaptor/indirected.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "errors/exception_utils.h"
#include "io/protocol/session/client-async/async_client_connection.h"
#include "logging/exception_logging.h"
#include "logging/log_record.h"
#include "utils/kj/hopefully.h"
#include "utils/path/node_path.h"

namespace oxmira {

namespace {

using logging::Severity;
using logging::detail::LogRecord;

// Logs a clean end of a kernel's connection.
auto logDisconnection(KernelUid uid) {
  return [uid]() { LogRecord(Severity::info) << "Closing connection to data server " << toString(uid); };
}

// Logs an end that came with an error; the kernel is assumed gone all the same.
auto logDisconnectException(KernelUid uid) {
  // Returning normally turns the failure into success, so the erase chained in addConnection runs
  // after a failed end just as after a clean one.
  return [uid](const Exception& exception) {
    LogRecord(Severity::info) << "Closing connection to data server " << toString(uid);
    LogRecord(Severity::debug) << "The wait for data-server " << toString(uid)
                               << " disconnection completed with an exception. Will assume the data-server "
                                  "disconnected anyway. The exception was: "
                               << exception.what();
  };
}

}  // namespace

std::size_t KernelUidHash::operator()(const KernelUid& uid) const noexcept {
  return boost::hash_range(uid.value().begin(), uid.value().end());
}

std::string toString(const KernelUid& uid) {
  return boost::uuids::to_string(uid.value());
}

KernelConnection::KernelConnection(KernelUid uid, std::unique_ptr<AsyncClientConnection> connection)
    : uid(uid), connection(std::move(connection)) {}
KernelConnection::KernelConnection(KernelConnection&&) noexcept = default;
KernelConnection& KernelConnection::operator=(KernelConnection&&) noexcept = default;
// Defined where AsyncClientConnection is complete, as deleting the held connection requires.
KernelConnection::~KernelConnection() = default;

ConnectionsIndex::ConnectionsIndex() : tasks_(std::make_unique<kj_asio::LoggingTaskSet>()) {}

ConnectionsIndex::~ConnectionsIndex() {
  try {
    // The watchers go first: their continuations call erase on this index and must not run once
    // its maps are being destroyed.
    tasks_.reset();
  } catch (...) {
    detail::logExceptionNoexcept(Severity::debug, std::current_exception(), "DestructorCatcher dtor", false);
  }
}

AsyncClientConnection& ConnectionsIndex::addConnection(KernelConnection record) {
  const KernelUid uid = record.uid;
  auto connection = std::move(record.connection);
  // The watcher is made while the connection is still held locally. If the uid turns out to be
  // stored already, both are dropped when this call ends.
  kj::Promise<void> watcher =
      connection->onDisconnect().then(logDisconnection(uid)).catch_(logDisconnectException(uid));
  return addConnection(uid, connection, kj::mv(watcher));
}

AsyncClientConnection& ConnectionsIndex::addConnection(const KernelUid& uid,
                                                       std::unique_ptr<AsyncClientConnection>& connection,
                                                       kj::Promise<void> disconnected) {
  // Inserts a null pointer that is filled below. For a known uid the stored connection wins:
  // connecting a device twice, with the same kernel uid answered both times, returns the first
  // connection and leaves the second with the caller.
  auto [place, inserted] = connections_.try_emplace(uid);
  if (!inserted) {
    return *place->second;
  }
  place->second = std::move(connection);
  // The continuation runs on a later turn of the event loop, so even a connection that has already
  // ended is stored and returned here before it is erased.
  tasks_->fireAndForget(disconnected.then([this, uid] { erase(uid); }),
                        fmt::format("deletion of connection {} from index", toString(uid)), Severity::warning);
  // The reference is to the object behind the unique_ptr, so it survives growth of the map and
  // ends only with the erase.
  return *place->second;
}

void ConnectionsIndex::addRouting(PathTokenView token, const KernelUid& uid) {
  // An unknown uid is logged and ignored, not thrown, so a caller that routes before storing gets
  // no route and no error.
  auto stored = connections_.find(uid);
  if (stored == connections_.end()) {
    LogRecord(Severity::debug) << "Cannot route requests for " << token.value() << " to " << toString(uid)
                               << ". There's no kernel with such id.";
    return;
  }
  auto [node, created] = routing_.addPath(token.value());
  if (node.depth() == 0) {
    return;  // no token: nothing to route
  }
  // Routing a token again replaces its payload, so the latest kernel serves it.
  node.payload = detail::IndexingNode{uid, stored->second.get()};
}

void ConnectionsIndex::addRouting(const DeviceSerial& serial, const KernelUid& uid) {
  // The lower-case form is the key that the serial lookup uses too; both must change together.
  const std::string token = serial.toStringLowerCase();
  addRouting(PathTokenView(token), uid);
}

AsyncClientConnection* ConnectionsIndex::find(const DeviceSerial& serial) const {
  const auto* node = routing_.find(serial.toStringLowerCase());
  return node == nullptr ? nullptr : node->payload.connection;
}

AsyncClientConnection* ConnectionsIndex::find(const KernelUid& uid) const {
  auto stored = connections_.find(uid);
  return stored == connections_.end() ? nullptr : stored->second.get();
}

KernelMap ConnectionsIndex::find(const NodePath& path) const {
  KernelMap kernels;
  auto take = [&kernels](const PathIndexNode<detail::IndexingNode>& node) {
    if (node.payload.connection != nullptr) {
      // One kernel may be routed under several tokens; try_emplace keeps it once.
      kernels.try_emplace(node.payload.kernelUid, *node.payload.connection);
    }
  };
  const auto tokens = tokenizePath(path.string());
  auto& root = routing_.root();
  // Only the first token decides: "/dev1234/demods/0/sample" looks up "dev1234" alone, a wildcard
  // there can match several nodes, and a path without tokens takes all top-level nodes that are
  // not hidden.
  if (tokens.empty()) {
    for (const auto& node : root.allChildren(IncludeHidden(false))) take(node);
  } else if (isWildcardPattern(tokens.front())) {
    for (const auto& node : root.wildcardMatching(PathTokenView(tokens.front()), IncludeHidden(false))) take(node);
  } else if (const auto* node = root.child(tokens.front())) {
    take(*node);
  }
  return kernels;
}

ConnectionRange ConnectionsIndex::all() const {
  // The view reads connections_ itself, so it must not be iterated across a turn of the event
  // loop, where an erase may change the map.
  return connections_ | boost::adaptors::map_values | boost::adaptors::indirected;
}

void ConnectionsIndex::erase(const KernelUid& uid) {
  // Paths are collected first and erased afterwards, so the tree does not change while it is being
  // walked.
  std::vector<std::string> routed;
  routing_.doMatchAll(
      routing_.root(),
      [&routed, &uid](PathIndexNode<detail::IndexingNode>& node) {
        // The connection check skips nodes that were never routed, whatever uid their payload
        // holds.
        if (node.payload.kernelUid == uid && node.payload.connection != nullptr) {
          routed.push_back(node.tokens().asString());
        }
      },
      IncludeHidden(true));
  for (const auto& path : routed) {
    routing_.erase(path, DoNothing());
  }
  if (const auto stored = connections_.find(uid); stored != connections_.end() && stored->second) {
    // Read before the connection is destroyed below. An empty text overwrites an earlier one, so
    // the value belongs to the kernel lost last.
    lastUnreadable_ = stored->second->unreadableText();
  }
  connections_.erase(uid);
  // Fulfilled last, so whoever wakes finds the kernel gone from both maps and its text in place.
  lost_.fulfill();
}

}  // namespace oxmira
