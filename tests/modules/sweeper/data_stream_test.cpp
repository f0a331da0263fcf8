// The push streams of the lock-in sweeper's chain: delivery, replacement, teardown order and exceptions.

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "modules/sweeper/data_stream.h"

namespace oxmira::data_stream {
namespace {

// Notes its end in a shared log.
struct Tracer {
  // The log is kept by pointer and written to in the destructor, so it must outlive the tracer.
  Tracer(std::vector<std::string>& log, std::string name) : log(&log), name(std::move(name)) {}
  ~Tracer() { log->push_back("~" + name); }
  std::vector<std::string>* log;
  std::string name;
};

// A stage that adds one to every value; it lives inside its input's connection.
Source<std::unique_ptr<int>> plusOne(Source<std::unique_ptr<int>> input, std::vector<std::string>& log) {
  struct Stage {
    std::shared_ptr<SourceDefinition<std::unique_ptr<int>>> output;
    // Shared so that copies of the stage own one tracer: the log gets a single entry, when the
    // last copy is gone.
    std::shared_ptr<Tracer> tracer;
    void operator()(std::unique_ptr<int> v) const {
      ++*v;
      output->push(std::move(v));
    }
  };
  auto output = std::make_shared<SourceDefinition<std::unique_ptr<int>>>();
  Source<std::unique_ptr<int>> result = output->source();
  // The result owns the connection to the input, and the stage in that connection's sink owns the
  // output it pushes to. Whoever holds the result's attachments therefore keeps the stage alive.
  result.attach(std::make_shared<ScopedConnection>(
      input.connect(Stage{output, std::make_shared<Tracer>(log, "stage")})));
  return result;
}

TEST(DataStream, ChainDeliversAndTheLastScopedConnectionHoldsIt) {
  // Declared first so that it is destroyed last: tracers still write to it while the objects below
  // are torn down.
  std::vector<std::string> log;
  SourceDefinition<std::unique_ptr<int>> producer;
  std::vector<int> received;
  {
    ScopedConnection chain =
        plusOne(plusOne(producer.source(), log), log).connect([&received](std::unique_ptr<int> v) {
          received.push_back(*v);
        });
    producer.push(std::make_unique<int>(1));
    producer.push(std::make_unique<int>(5));
    // The sources returned by both plusOne calls were temporaries and are already gone. An empty
    // log shows that connecting handed their attachments on to the chain.
    EXPECT_TRUE(log.empty());
  }
  // Each value passes two stages: 1 becomes 2, then 3, and 5 becomes 7.
  EXPECT_EQ(received, (std::vector<int>{3, 7}));
  EXPECT_EQ(log, (std::vector<std::string>{"~stage", "~stage"}));
  producer.push(std::make_unique<int>(1));  // the chain is gone: dropped
  EXPECT_EQ(received.size(), 2u);
}

TEST(DataStream, UnconnectedAndReplacedConsumers) {
  SourceDefinition<int> producer;
  producer.push(1);  // nobody connected
  std::vector<std::string> got;
  ScopedConnection first =
      producer.source().connect([&got](int v) { got.push_back("first " + std::to_string(v)); });
  // The producer serves one consumer at a time, so this connection takes the place of the first,
  // and 2 reaches only the second.
  ScopedConnection second =
      producer.source().connect([&got](int v) { got.push_back("second " + std::to_string(v)); });
  producer.push(2);
  // Giving up the replaced connection must not affect the one that took its place.
  first = ScopedConnection();
  producer.push(3);
  EXPECT_EQ(got, (std::vector<std::string>{"second 2", "second 3"}));
}

TEST(DataStream, AttachmentsReleaseInReverseOrder) {
  std::vector<std::string> log;
  {
    AttachmentsContainer attachments;
    for (const char* name : {"first", "second", "third"})
      attachments.add(std::make_shared<Tracer>(log, name));
  }
  EXPECT_EQ(log, (std::vector<std::string>{"~third", "~second", "~first"}));
}

TEST(DataStream, NeverConnectedSourceReleasesTheStagesUpstream) {
  std::vector<std::string> log;
  SourceDefinition<std::unique_ptr<int>> producer;
  { Source<std::unique_ptr<int>> unused = plusOne(producer.source(), log); }
  // Dropping the unconnected source released its attachment, the connection to the producer, and
  // the stage with it.
  EXPECT_EQ(log, (std::vector<std::string>{"~stage"}));
  producer.push(std::make_unique<int>(1));
}

TEST(DataStream, MoveAssignmentReleasesAttachmentsWithoutDisconnecting) {
  std::vector<std::string> log;
  SourceDefinition<int> producer;
  int received = 0;
  Source<int> source = producer.source();
  source.attach(std::make_shared<Tracer>(log, "attachment"));
  ScopedConnection live = source.connect([&received](int) { ++received; });
  live = ScopedConnection();
  // The source is still in scope here, so the entry shows that connect moved the attachment into
  // the connection, where the assignment released it.
  EXPECT_EQ(log, (std::vector<std::string>{"~attachment"}));
  producer.push(1);  // the old connection was not disconnected
  EXPECT_EQ(received, 1);
}

TEST(DataStream, ThrowingSinkLeavesTheChainConnected) {
  std::vector<std::string> log;
  SourceDefinition<std::unique_ptr<int>> producer;
  int calls = 0;
  ScopedConnection chain = plusOne(producer.source(), log).connect([&calls](std::unique_ptr<int> v) {
    ++calls;
    if (*v == 2) throw std::runtime_error("sink");
  });
  // The stage turns 1 into 2, the value the sink throws on, and the exception travels back through
  // the stage to the caller of push.
  EXPECT_THROW(producer.push(std::make_unique<int>(1)), std::runtime_error);
  // Arrives as 5, which does not throw; the second call shows that the chain survived the
  // exception.
  producer.push(std::make_unique<int>(4));
  EXPECT_EQ(calls, 2);
}

TEST(DataStream, FanInJoinsSeveralUpstreams) {
  SourceDefinition<int> a;
  SourceDefinition<int> b;
  SourceDefinition<int> joined;
  // The joined definition acts as the consumer of each upstream here, and it takes the place of
  // neither when the other connects.
  ScopedConnection fromA = joined.connectTo(a.source());
  ScopedConnection fromB = joined.connectTo(b.source());
  std::vector<int> got;
  ScopedConnection consumer = joined.source().connect([&got](int v) { got.push_back(v); });
  a.push(1);
  b.push(2);
  // Delivery happens within push, so the values stand in the order of the pushes without any
  // waiting.
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace oxmira::data_stream
