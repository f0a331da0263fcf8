#pragma once
// The store of one broker's kernel connections.
//
// The index owns every connection to a data-server kernel, one per kernel uid, and knows which kernel serves
// which device serial and which first path token ("vx" for the server's own paths). It watches every stored
// connection: when one ends, the index logs it, drops every routing to that kernel, destroys the
// connection and settles the waits for a lost connection. The connection manager is its only user;
// everything runs on the event-loop thread.
//
// Routes lie one level below the root: a path is served by the kernel routed under its first token.

#include <boost/range/any_range.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "io/protocol/session/broker/client/kernel_descriptor.h"
#include "utils/kj/kj_signal.h"
#include "utils/kj/task_sets.h"
#include "utils/path/path_index.h"

namespace oxmira {

class AsyncClientConnection;
class NodePath;

// Hashes and orders kernel uids by their 16 bytes.
struct KernelUidHash {
  std::size_t operator()(const KernelUid& uid) const noexcept;
};
struct KernelUidLess {
  bool operator()(const KernelUid& a, const KernelUid& b) const noexcept { return a.value() < b.value(); }
};

// The standard 36-character lower-case text of a uid.
std::string toString(const KernelUid& uid);

// A new kernel connection as a provider hands it over.
struct KernelConnection {
  KernelUid uid;
  std::unique_ptr<AsyncClientConnection> connection;

  KernelConnection(KernelUid uid, std::unique_ptr<AsyncClientConnection> connection);
  KernelConnection(KernelConnection&&) noexcept;
  KernelConnection& operator=(KernelConnection&&) noexcept;
  ~KernelConnection();
};

// The kernels that serve a path, in ascending uid order.
using KernelMap = std::map<KernelUid, std::reference_wrapper<AsyncClientConnection>, KernelUidLess>;
using ConnectionRange =
    boost::any_range<AsyncClientConnection, boost::forward_traversal_tag, AsyncClientConnection&, std::ptrdiff_t>;

namespace detail {
// What a routing node records: the kernel that serves its token (nil uid and null while none does).
struct IndexingNode {
  KernelUid kernelUid;
  AsyncClientConnection* connection = nullptr;
};
}  // namespace detail

class ConnectionsIndex {
 public:
  ConnectionsIndex();
  // Cancels the watchers (no erase, nothing logged), then drops the routing and the connections.
  ~ConnectionsIndex();
  ConnectionsIndex(const ConnectionsIndex&) = delete;
  ConnectionsIndex& operator=(const ConnectionsIndex&) = delete;

  // Stores the connection unless its uid is stored already (then the newcomer is destroyed); returns the
  // connection stored for the uid. The connection is watched from then on.
  AsyncClientConnection& addConnection(KernelConnection connection);
  // The same with the end given: when `disconnected` resolves, the kernel is erased.
  AsyncClientConnection& addConnection(const KernelUid& uid, std::unique_ptr<AsyncClientConnection>& connection,
                                       kj::Promise<void> disconnected);

  // Routes the token to the kernel (the last routing of a token wins); a uid that is not stored is logged
  // and ignored.
  void addRouting(PathTokenView token, const KernelUid& uid);
  // Routes the device's lower-case serial token.
  void addRouting(const DeviceSerial& serial, const KernelUid& uid);

  AsyncClientConnection* find(const DeviceSerial& serial) const;
  AsyncClientConnection* find(const KernelUid& uid) const;
  // The kernels routed under the path's first token ('*' patterns match; no token: every route).
  KernelMap find(const NodePath& path) const;
  // Every stored connection, in no promised order; a change of the index invalidates the range.
  ConnectionRange all() const;

  // Drops the kernel's routing and destroys its connection, then settles every waiting onConnectionLost().
  // Run by the watchers only.
  void erase(const KernelUid& uid);
  // Settles when a stored connection ends and has been erased; not for one that ended before the call.
  kj::Promise<void> onConnectionLost() { return lost_.wait(); }
  // Why the last erased connection's stream ended, when it could not be read (AsyncClientConnection::
  // unreadableText), once; empty otherwise.
  std::string takeUnreadableText() { return std::exchange(lastUnreadable_, {}); }

 private:
  using Connections = std::unordered_map<KernelUid, std::unique_ptr<AsyncClientConnection>, KernelUidHash>;

  Connections connections_;
  mutable PathIndex<detail::IndexingNode> routing_;
  std::unique_ptr<kj_asio::LoggingTaskSet> tasks_;
  kj_asio::KjSignal lost_;
  std::string lastUnreadable_;
};

}  // namespace oxmira
