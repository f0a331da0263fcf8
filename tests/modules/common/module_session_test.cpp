// A module's own client session against the loopback test peer: the module-session recipe, copies of a
// session, a module working through its session, and a save engine that records data polled through it.

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <algorithm>
#include <set>

#include "api/common/event_allocator.h"
#include "api/common/vx_event.h"
#include "errors/exception.h"
#include "io/protocol/session/client/client_connection.h"
#include "io/protocol/session/client/session_config.h"
#include "modules/common/hdf5_interface/hdf5_test_support.h"
#include "modules/common/module_factory.h"
#include "modules/common/module_session.h"
#include "modules/common/module_test_support.h"
#include "modules/common/save_engine.h"
#include "nodes/common/vx_node.h"
#include "session/client_session.h"
#include "support/peer_process.h"
#include "threading/exception_carrier.h"
#include "utils/path/node_path.h"

namespace oxmira {
namespace {

using namespace std::chrono_literals;
namespace fs = boost::filesystem;
using testing::PeerProcess;
using testing::RecordingModuleSession;
using testing::TempDir;

size_t countEvents(PeerProcess& peer, const std::string& kind) {
  size_t count = 0;
  for (const auto& line : peer.log()) count += line.find("\"kind\":\"" + kind + "\"") != std::string::npos;
  return count;
}

std::vector<std::string> filesBelow(const std::string& folder, const std::string& extension) {
  std::vector<std::string> files;
  for (fs::recursive_directory_iterator it(folder), end; it != end; ++it) {
    if (fs::is_regular_file(it->path()) && it->path().extension() == extension) files.push_back(it->path().string());
  }
  return files;
}

class ModuleSessionPeer : public ::testing::Test {
 protected:
  uint16_t port() const { return peer.port("front"); }
  // A save engine on a module session of its own, saving below `folder`/session.
  std::shared_ptr<SaveEngine> makeEngine(const std::shared_ptr<ModuleSession>& session) {
    return std::dynamic_pointer_cast<SaveEngine>(
        makeModule(CoreModuleType::SaveEngine, carrier, session, folder.string(), "session"));
  }

  PeerProcess peer{{"--front", "binmsg", "--devices", "dev1234"}};
  TempDir folder;
  ExceptionCarrier carrier{16};
};

TEST_F(ModuleSessionPeer, TheRecipeConnectsWithItsOwnSettingsAndLevelZeroBecomesOne) {
  for (const auto& [asked, expected] : {std::pair{VXAPIVersion_enum(0), VX_API_LEVEL1},
                                        std::pair{VX_API_LEVEL6, VX_API_LEVEL6}}) {
    const size_t before = countEvents(peer, "accept");
    auto session = makeModuleSession("127.0.0.1", port(), asked);
    // Its stream and its requests travel on connections of their own.
    EXPECT_EQ(countEvents(peer, "accept"), before + 2);
    EXPECT_TRUE(session->isConnected());
    EXPECT_EQ(session->apiLevel(), expected);
    EXPECT_EQ(session->config().reportStreamingError, ReportStreamingError::drop);
    EXPECT_EQ(session->config().onKestroVersionMismatch, OnKestroVersionMismatch::accept);
    EXPECT_EQ(session->config().kvtVectorParsing, KvtVectorParsing::off);
  }
}

TEST_F(ModuleSessionPeer, ACopyIsConnectedOnItsOwnConnection) {
  auto original = makeModuleSession("127.0.0.1", port(), VX_API_LEVEL6);
  const size_t before = countEvents(peer, "accept");
  auto copy = cloneSession(*original);
  EXPECT_EQ(countEvents(peer, "accept"), before + 2);
  ASSERT_TRUE(copy->isConnected());
  EXPECT_EQ(copy->apiLevel(), VX_API_LEVEL6);
  copy->setDouble(NodePath("/dev1234/oscs/0/freq"), 2e6);
  EXPECT_EQ(original->getDouble(NodePath("/dev1234/oscs/0/freq")), 2e6);

  // A module session's copy is a module session of its own.
  ClientModuleSession moduleSession(std::move(copy));
  const std::shared_ptr<ModuleSession> inner = cloneSession(moduleSession);
  ASSERT_NE(inner->clientSession(), nullptr);
  EXPECT_NE(inner->clientSession(), moduleSession.clientSession());
  EXPECT_EQ(countEvents(peer, "accept"), before + 4);
}

TEST_F(ModuleSessionPeer, CopyingFailsWhenTheServerIsGoneOrThereIsNoClientSession) {
  auto original = makeModuleSession("127.0.0.1", port(), VX_API_LEVEL6);
  RecordingModuleSession framework;
  EXPECT_THROW(cloneSession(framework), VXInternalException);
  EXPECT_THROW(ClientModuleSession(nullptr), VXInternalException);
  peer.stop();
  EXPECT_THROW(cloneSession(*original), Exception);
  EXPECT_THROW(makeModuleSession("127.0.0.1", port(), VX_API_LEVEL6), Exception);
}

TEST_F(ModuleSessionPeer, AModuleWorksThroughItsOwnSession) {
  auto session = std::make_shared<ClientModuleSession>(makeModuleSession("127.0.0.1", port(), VX_API_LEVEL6));
  const std::shared_ptr<BasicCoreModule> module = makeEngine(session);
  ASSERT_TRUE(module);
  ClientSession* client = module->session().clientSession();
  ASSERT_EQ(client, session->clientSession());
  client->setDouble(NodePath("/dev1234/oscs/0/freq"), 3.5e6);
  EXPECT_EQ(client->getDouble(NodePath("/dev1234/oscs/0/freq")), 3.5e6);
  EXPECT_EQ(module->session().listNodes("/dev1234/demods/0/rate", 2), std::vector<std::string>{"/dev1234/demods/0/rate"});

  // The module's own subscriptions reach the server through the same session.
  module->subscribe("/dev1234/demods/0/sample");
  EXPECT_NE(peer.awaitLog("\"kind\":\"subscribeRequest\"").find("demods/0/sample"), std::string::npos);
  module->stop();
  // The module shares the session; the session outlives the module's thread.
  EXPECT_TRUE(client->isConnected());
  EXPECT_FALSE(carrier.popException());
}

TEST_F(ModuleSessionPeer, ASaveEngineRecordsDataPolledThroughItsSession) {
  auto session = std::make_shared<ClientModuleSession>(makeModuleSession("127.0.0.1", port(), VX_API_LEVEL6));
  auto engine = makeEngine(session);
  ASSERT_TRUE(engine);
  ClientSession& client = *session->clientSession();
  client.setDouble(NodePath("/dev1234/demods/0/rate"), 1000);
  client.subscribe(NodePath("/dev1234/demods/0/sample"));
  CoreNodeTree polled;
  for (int i = 0; i < 100 && polled.empty(); ++i) {
    polled = poll(client, Seconds(0.05), 1000ms, PollFlags::DEFAULT);
  }
  ASSERT_EQ(polled.size(), 1u);
  const std::string path = polled.begin()->first;
  ASSERT_NE(path.find("demods/0/sample"), std::string::npos) << path;

  engine->setNodesFilter({path});
  CoreNodeTree recycled;
  engine->transfer(polled, {StreamingTransition({{"dev1234", 0}}, true, true, FileFormat::HDF5, ";", "C", folder.string())},
                   1, recycled);
  for (int i = 0; i < 6000 && engine->getInt("/savedbytes") == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GT(engine->getInt("/savedbytes"), 0);
  engine->stop();
  EXPECT_FALSE(carrier.popException());

  // The peer's sample k has x = k: the file holds the samples in order from the first one.
  const auto files = filesBelow(folder.string() + "/session", ".h5");
  ASSERT_EQ(files.size(), 1u);
  const auto dump = testing::readWithH5py(files.front());
  bool found = false;
  for (const auto& [name, entry] : dump.at("objects").as_object()) {
    const std::string object(name);
    if (object.find("demods/0/sample") == std::string::npos || !object.ends_with("/x")) continue;
    const auto& values = entry.at("values").as_array();
    ASSERT_FALSE(values.empty());
    for (size_t k = 0; k < values.size(); ++k) EXPECT_EQ(values[k].to_number<double>(), static_cast<double>(k));
    found = true;
  }
  EXPECT_TRUE(found) << boost::json::serialize(dump.at("objects"));
}

// The connection of the request `kind` (a message type name of the peer's log) about `path`, the last one logged.
std::string connectionOf(PeerProcess& peer, const std::string& kind, const std::string& path) {
  std::string connection;
  for (const auto& line : peer.log()) {
    if (line.find("\"kind\":\"" + kind + "\"") == std::string::npos ||
        line.find("\"dir\":\"in\"") == std::string::npos ||
        (!path.empty() && line.find("\"path\":\"" + path + "\"") == std::string::npos)) {
      continue;
    }
    const size_t at = line.find("\"conn\":");
    connection = line.substr(at + 7, line.find_first_of(",}", at) - at - 7);
  }
  return connection;
}

// A module session keeps its stream apart from its requests: the samples' subscription, polls and
// synchronisations on one connection; gets, sets and listings on the other. The subscription of a setting goes
// to the stream without waiting for its answer, which never reaches a poll, so the setting's change comes in
// order with the samples: before those taken after it. A listing of subscribed nodes takes both kinds.
TEST(ModuleConnectionPeer, TheStreamAndTheRequestsTravelApart) {
  PeerProcess peer({"--front", "binmsg", "--sim", "--clock-paused", "--devices", "dev1234:RMDEN"});
  auto session = makeModuleSession("127.0.0.1", peer.port("front"), VX_API_LEVEL6);
  session->subscribe(NodePath("/dev1234/demods/0/sample"));
  session->subscribe(NodePath("/dev1234/demods/0/timeconstant"));
  (void)session->getDouble(NodePath("/dev1234/oscs/0/freq"));
  const std::string stream = connectionOf(peer, "subscribeRequest", "/dev1234/demods/0/sample");
  const std::string requests = connectionOf(peer, "getValueRequest", "/dev1234/oscs/0/freq");
  ASSERT_FALSE(stream.empty());
  ASSERT_FALSE(requests.empty());
  EXPECT_NE(stream, requests);
  EXPECT_EQ(connectionOf(peer, "asyncSubscribeRequest", "/dev1234/demods/0/timeconstant"), stream);
  EXPECT_EQ(connectionOf(peer, "subscribeRequest", "/dev1234/demods/0/timeconstant"), "");

  const auto subscribed = session->listNodes(NodePaths("/dev1234/demods/0/*"),
                                             VX_LIST_NODES_ABSOLUTE | VX_LIST_NODES_SUBSCRIBEDONLY);
  EXPECT_EQ(std::set<std::string>(subscribed.begin(), subscribed.end()),
            (std::set<std::string>{"/dev1234/demods/0/sample", "/dev1234/demods/0/timeconstant"}));
  EXPECT_EQ(session->listNodes(NodePaths("/dev1234/demods/0/timeconstant"),
                               VX_LIST_NODES_ABSOLUTE | VX_LIST_NODES_SUBSCRIBEDONLY),
            std::vector<std::string>{"/dev1234/demods/0/timeconstant"});

  // Twice a change of the setting, each followed by samples: every poll of the samples after a change comes
  // after the change.
  auto other = makeModuleSession("127.0.0.1", peer.port("front"), VX_API_LEVEL6);
  std::vector<std::string> polled;
  for (const double tc : {0.01, 0.02}) {
    other->setDouble(NodePath("/dev1234/demods/0/timeconstant"), tc);
    peer.ok("emit /dev1234/demods/0/sample 10");
    size_t samples = 0;
    for (int i = 0; i < 300 && samples < 10; ++i) {
      auto event = session->pollData(10ms);
      if (!event || event->empty()) continue;
      EXPECT_NE(event->valueType(), VX_VALUE_TYPE_ASYNC_REPLY) << "an answer to the module connection's own";
      const std::string path = event->getPathLower();
      if (polled.empty() || polled.back() != path) polled.push_back(path);
      if (path == "/dev1234/demods/0/sample") samples += event->rawEvent().count;
    }
  }
  // Each change comes on the stream, followed by the samples emitted after it.
  EXPECT_EQ(std::count(polled.begin(), polled.end(), "/dev1234/demods/0/timeconstant"), 2) << polled.size();
  ASSERT_FALSE(polled.empty());
  EXPECT_EQ(polled.back(), "/dev1234/demods/0/sample");

  session->unsubscribe(NodePath("/dev1234/demods/0/timeconstant"));
  // Sent without waiting for its answer: the peer logs it once it has read it, which may be after the log's read.
  std::string unsubscribedOn;
  for (int i = 0; i < 500 && unsubscribedOn.empty(); ++i) {
    unsubscribedOn = connectionOf(peer, "asyncUnsubscribeRequest", "/dev1234/demods/0/timeconstant");
    if (unsubscribedOn.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(unsubscribedOn, stream);
  session->sync();
  size_t syncs = 0;
  for (const auto& line : peer.log()) syncs += line.find("\"kind\":\"syncRequest\"") != std::string::npos;
  EXPECT_EQ(syncs, 2u);
}

TEST(ModuleFactoryRecorder, TheDeprecatedRecorderTakesTheCallersWindowAndFlags) {
  ExceptionCarrier carrier(16);
  auto session = std::make_shared<RecordingModuleSession>();
  auto module = makeDeprecatedRecorderModule(carrier, session, 1.5, toPollFlags(8), "", "");
  EXPECT_EQ(module->getDouble("trigger/buffersize"), 1.5);
  EXPECT_EQ(module->getInt("trigger/flags"), 8);
  auto made = makeModule(CoreModuleType::Trigger, carrier, session, "", "");
  EXPECT_EQ(made->getDouble("trigger/buffersize"), 1.0);
  EXPECT_EQ(made->getInt("trigger/flags"), 1);
  // A recording needs a device.
  EXPECT_THROW(made->execute(), VXAPIException);
  made->stop();
  module->stop();
}

}  // namespace
}  // namespace oxmira
