/*
 * Covers how a client connection comes into being and how its set mode is put on the wire. The
 * factory picks a connection by server kind and hands out one shared event loop thread, while the
 * trait translates set modes to and from the session schema. Connections are only constructed
 * here, never opened.
 */
#include <gtest/gtest.h>

#include <thread>

#include "errors/client_exceptions.h"
#include "io/protocol/capnp/session/session_protocol.capnp.h"
#include "io/protocol/session/binmsg/client/binmsg_connection.h"
#include "io/protocol/session/client/client_connection_factory.h"
#include "io/protocol/session/client/session_config.h"
#include "io/protocol/session/client/set_value_mode_capnp.h"
#include "utils/kj/kj_io_context_thread.h"

namespace oxmira {
namespace {

const SessionConfig config(ReportStreamingError::report, OnKestroVersionMismatch::raise, KvtVectorParsing::off);

TEST(MainClientConnectionFactory, MakesConnectionsByKind) {
  MainClientConnectionFactory factory;
  auto binmsg = factory.makeClientConnection(DataServerKind::binmsg, config);
  EXPECT_NE(dynamic_cast<BinmsgConnection*>(binmsg.get()), nullptr);
  EXPECT_FALSE(binmsg->isConnected());
  try {
    // The cast makes a kind that the factory has no branch for, so it has to throw instead of
    // returning a null connection.
    factory.makeClientConnection(static_cast<DataServerKind>(2), config);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Cannot create connection. Unknown server kind.");
  }
  // The broker road: an unconnected broker connection behind the blocking adapter.
  auto broker = factory.makeClientConnection(DataServerKind::broker, config);
  ASSERT_NE(broker, nullptr);
  EXPECT_FALSE(broker->isConnected());
}

TEST(MainClientConnectionFactory, StartsOneEventLoopThreadForAllCallers) {
  MainClientConnectionFactory factory;
  // Each thread writes its own slot and both are joined before the slots are read, so the array
  // needs no lock.
  SharedRunnable<kj_asio::KjIoContextThread> seen[2];
  std::thread first([&] { seen[0] = factory.kjThread(); });
  std::thread second([&] { seen[1] = factory.kjThread(); });
  first.join();
  second.join();
  // Checked first because two empty handles could compare equal and let the next line pass for
  // nothing.
  ASSERT_TRUE(seen[0]);
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(factory.kjThread(), seen[0]);
}

TEST(SetValueMode, MapsToTheSessionSchema) {
  using Capnp = oxmira_capnp::ReturnFromSetWhen;
  using Trait = CapnpTrait<SetValueMode>;
  Capnp out{};
  Trait::toCapnp(SetValueMode::asap, out);
  EXPECT_EQ(out, Capnp::ASAP);
  // Three modes share one schema value, so the mapping cannot be undone: a transactional mode sent
  // as DEVICE_ACK does not come back as transactional.
  for (auto mode : {SetValueMode::synchronous, SetValueMode::asynchronous, SetValueMode::transactional}) {
    Trait::toCapnp(mode, out);
    EXPECT_EQ(out, Capnp::DEVICE_ACK);
  }
  SetValueMode mode{};
  // Reading still accepts this value, although toCapnp does not produce it for the transactional
  // mode.
  Trait::fromCapnp(Capnp::UNUSED_TRANSACTIONAL, mode);
  EXPECT_EQ(mode, SetValueMode::transactional);
  try {
    // A number outside the schema's known values must raise, and the text carries the number, here
    // 4.
    Trait::fromCapnp(static_cast<Capnp>(4), mode);
    ADD_FAILURE() << "no exception";
  } catch (const VXIOException& e) {
    EXPECT_STREQ(e.what(), "Invalid capnp ReturnFromSetWhen mode: 4");
    EXPECT_EQ(e.code().value(), 0x801C);
  }
}

}  // namespace
}  // namespace oxmira
