// The split of the polled stream by node path.

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modules/sweeper/node_data_dispatcher.h"
#include "nodes/common/core_scalar.h"
#include "nodes/common/node_data.h"

namespace oxmira {
namespace {

// Checks that data reaches the consumer connected for exactly its path, and that other data goes
// to the sink given to the dispatcher's constructor. Consumers connect to what dispatch returns
// for a path; data then enters by calling the dispatcher, or by a push once the dispatcher has
// been moved into a connection. The batches carry no samples because only their path matters here.
std::unique_ptr<NodeData> dataOf(const std::string& path) {
  return std::make_unique<NodeDataHolder<CoreDouble>>(path, std::vector<CoreDouble>{});
}

TEST(NodeDataDispatcher, RoutesByExactPath) {
  std::vector<std::string> unmatched;
  NodeDataPathDispatcher dispatcher(
      [&unmatched](std::unique_ptr<NodeData> d) { unmatched.push_back(d->path()); });
  std::map<std::string, std::vector<std::string>> received;
  // Keeps the connections alive until the end of the test, the replaced one included.
  std::vector<data_stream::ScopedConnection> connections;
  for (const char* path : {"/dev1/demods/0/sample", "/dev1/demods/1/sample"}) {
    connections.push_back(
        dispatcher.dispatch(NodePath(path)).connect([&received, path](std::unique_ptr<NodeData> d) {
          received[path].push_back(d->path());
        }));
  }
  // A second consumer of the same path replaces the first.
  std::vector<std::string> replacement;
  connections.push_back(
      dispatcher.dispatch(NodePath("/dev1/demods/1/sample"))
          .connect([&replacement](std::unique_ptr<NodeData> d) { replacement.push_back(d->path()); }));

  // Besides the two registered paths, the probes are a parent node, a different case, another
  // device and a wildcard, which is compared as plain text and not expanded.
  for (const char* path : {"/dev1/demods/0/sample", "/dev1/demods/1/sample", "/dev1/demods/0",
                           "/dev1/DEMODS/0/sample", "/dev2/demods/0/sample", "/dev1/demods/*/sample"}) {
    dispatcher(dataOf(path));
  }
  EXPECT_EQ(received["/dev1/demods/0/sample"], (std::vector<std::string>{"/dev1/demods/0/sample"}));
  // Stays empty although the first consumer's connection is still held, since the later connect
  // took over the path.
  EXPECT_TRUE(received["/dev1/demods/1/sample"].empty());
  EXPECT_EQ(replacement, (std::vector<std::string>{"/dev1/demods/1/sample"}));
  // The intermediate node drops silently; the rest reach the default sink.
  EXPECT_EQ(unmatched, (std::vector<std::string>{"/dev1/DEMODS/0/sample", "/dev2/demods/0/sample",
                                                 "/dev1/demods/*/sample"}));
}

TEST(NodeDataDispatcher, DefaultSinkErrorReachesThePusherAndTheDispatcherMovesIntoAConnection) {
  data_stream::SourceDefinition<std::unique_ptr<NodeData>> polled;
  NodeDataPathDispatcher dispatcher([](std::unique_ptr<NodeData> d) {
    throw std::runtime_error("Data received for unregistered subscription: " + d->path());
  });
  int counted = 0;
  data_stream::ScopedConnection sample =
      dispatcher.dispatch(NodePath("/dev1/demods/0/sample")).connect([&counted](std::unique_ptr<NodeData>) {
        ++counted;
      });
  // The consumer was registered before the move and still receives data afterwards, so the routes
  // travel with the dispatcher.
  data_stream::ScopedConnection chain = polled.source().connect(std::move(dispatcher));
  polled.push(dataOf("/dev1/demods/0/sample"));
  // The sink's exception passes through the connection and out of push to the caller.
  EXPECT_THROW(polled.push(dataOf("/dev2/demods/0/sample")), std::runtime_error);
  // The chain survives that exception: this push is delivered too, which makes the count 2.
  polled.push(dataOf("/dev1/demods/0/sample"));
  EXPECT_EQ(counted, 2);
}

}  // namespace
}  // namespace oxmira
