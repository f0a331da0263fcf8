// Spans that change after their start (attributes, events, status, an explicit end), the no-op
// tracer, explicit parents, providers side by side, and activations that end out of order or on
// other threads.
#include "tracing/tracer_provider.h"

#include <barrier>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "memory_exporter.h"
#include "protobuf_reader.h"
#include "tracing/batch_span_processor.h"
#include "tracing/ostream_exporter.h"
#include "tracing/otlp_encoding.h"

namespace oxmira::tracing {
namespace {

using testing::MemoryExporter;
using testing::MemorySpans;

struct RecordingProvider {
  explicit RecordingProvider(ResourceAttributes resource = {})
      : provider(std::make_unique<SimpleSpanProcessor>(std::make_unique<MemoryExporter>(spans)),
                 std::move(resource)) {}
  std::shared_ptr<MemorySpans> spans = std::make_shared<MemorySpans>();
  TracerProvider provider;
};

TEST(Span, StatusEventsAndAttributesUntilTheExplicitEnd) {
  RecordingProvider recording;
  auto tracer = recording.provider.getTracer("py", "1.2");
  auto span = tracer->startSpan("work", {{"a", AttributeValue(1)}});
  EXPECT_TRUE(span->isRecording());
  span->setAttribute("a", AttributeValue("replaced"));
  span->setAttribute("b", AttributeValue(true));
  span->addEvent("first");
  span->addEvent("second", {{"k", AttributeValue(2.5)}});
  span->setStatus(SpanStatusCode::ok, "ignored for ok");
  span->setStatus(SpanStatusCode::error, "went wrong");
  span->end();
  EXPECT_FALSE(span->isRecording());
  // Ended: later changes and ends are ignored, and the span is exported once.
  span->setAttribute("late", AttributeValue(1));
  span->addEvent("late");
  span->setStatus(SpanStatusCode::ok);
  span->end();
  span.reset();

  const auto done = recording.spans->spans();
  ASSERT_EQ(done.size(), 1u);
  const SpanData& data = done[0];
  EXPECT_EQ(data.scopeName, "py");
  EXPECT_EQ(data.scopeVersion, "1.2");
  ASSERT_EQ(data.attributes.size(), 2u);
  EXPECT_EQ(data.attributes[0], (std::pair<std::string, AttributeValue>{"a", AttributeValue("replaced")}));
  EXPECT_EQ(data.attributes[1].second, AttributeValue(true));
  ASSERT_EQ(data.events.size(), 2u);
  EXPECT_EQ(data.events[0].name, "first");
  EXPECT_TRUE(data.events[0].attributes.empty());
  EXPECT_EQ(data.events[1].attributes.at(0).second, AttributeValue(2.5));
  EXPECT_LE(data.startTimeUnixNano, data.events[0].timeUnixNano);
  EXPECT_LE(data.events[1].timeUnixNano, data.endTimeUnixNano);
  EXPECT_EQ(data.status, (SpanStatus{SpanStatusCode::error, "went wrong"}));
}

TEST(Span, NoopTracerRecordsNothingAndItsSpansMakeRoots) {
  RecordingProvider recording;
  EXPECT_EQ(noopTracer(), noopTracer());
  auto noop = noopTracer()->startSpan("nothing");
  EXPECT_FALSE(noop->isRecording());
  EXPECT_FALSE(noop->context().isValid());
  noop->setAttribute("a", AttributeValue(1));
  noop->addEvent("e");
  noop->setStatus(SpanStatusCode::error, "x");
  noop->end();
  EXPECT_TRUE(noop->data().attributes.empty());
  {
    ActiveSpanScope scope(noop);
    recording.provider.getTracer("t")->startSpan("root").reset();
  }
  const auto done = recording.spans->spans();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].parentSpanId, SpanId{});
}

TEST(Span, ExplicitParentAcrossThreadsAndProviders) {
  RecordingProvider first({{"service.name", AttributeValue("first")}});
  RecordingProvider second({{"service.name", AttributeValue("second")}});
  auto parent = first.provider.getTracer("a")->startSpan("parent");
  std::thread([&] {
    // Another thread: no active span there, the explicit parent makes the child.
    second.provider.getTracer("b")->startSpan("explicit", {}, parent->context()).reset();
    second.provider.getTracer("b")->startSpan("orphan").reset();
    second.provider.getTracer("b")->startSpan("invalid parent", {}, SpanContext{}).reset();
  }).join();
  {
    // The active span of one provider is the parent of the spans of another.
    ActiveSpanScope scope(parent);
    second.provider.getTracer("b")->startSpan("nested").reset();
  }
  parent->end();

  const auto children = second.spans->spans();
  ASSERT_EQ(children.size(), 4u);
  EXPECT_EQ(children[0].parentSpanId, parent->context().spanId);
  EXPECT_EQ(children[0].traceId, parent->context().traceId);
  EXPECT_EQ(children[1].parentSpanId, SpanId{});
  EXPECT_EQ(children[2].parentSpanId, SpanId{});
  EXPECT_EQ(children[3].parentSpanId, parent->context().spanId);
  EXPECT_EQ(children[3].resource->at("service.name"), AttributeValue("second"));
  ASSERT_EQ(first.spans->spans().size(), 1u);
  EXPECT_EQ(first.spans->spans()[0].resource->at("service.name"), AttributeValue("first"));
}

TEST(ActiveSpanScope, EndingOutOfOrderOrElsewhereTouchesOnlyItsOwnEntry) {
  RecordingProvider recording;
  auto tracer = recording.provider.getTracer("t");
  auto a = tracer->startSpan("a");
  auto b = tracer->startSpan("b");
  auto c = tracer->startSpan("c");
  auto first = std::make_unique<ActiveSpanScope>(a);
  auto second = std::make_unique<ActiveSpanScope>(b);
  auto third = std::make_unique<ActiveSpanScope>(c);
  EXPECT_EQ(activeSpan(), c);

  second.reset();  // out of order: the newest stays active
  EXPECT_EQ(activeSpan(), c);
  third->detach();
  third->detach();
  EXPECT_EQ(activeSpan(), a);

  // Detached on another thread: that thread's own activations are left alone.
  auto d = tracer->startSpan("d");
  std::thread([&] {
    ActiveSpanScope own(d);
    first.reset();
    EXPECT_EQ(activeSpan(), d);
  }).join();
  EXPECT_EQ(activeSpan(), nullptr);

  // A scope whose thread has ended detaches harmlessly.
  std::unique_ptr<ActiveSpanScope> orphan;
  std::thread([&] { orphan = std::make_unique<ActiveSpanScope>(d); }).join();
  orphan.reset();
  EXPECT_EQ(activeSpan(), nullptr);
}

TEST(ActiveSpanScope, ThreadsDetachingEachOthersScopesWhileTheyRun) {
  RecordingProvider recording;
  auto span = recording.provider.getTracer("t")->startSpan("shared");
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::vector<std::unique_ptr<ActiveSpanScope>> scopes(kThreads * kRounds);
  std::barrier made(kThreads);
  std::barrier detached(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto own = recording.provider.getTracer("t")->startSpan("own");
      ActiveSpanScope ownScope(own);
      for (int i = 0; i < kRounds; ++i) {
        scopes[t * kRounds + i] = std::make_unique<ActiveSpanScope>(span);
      }
      made.arrive_and_wait();
      // Detach the scopes of the next thread while it detaches those of the one after it.
      for (int i = 0; i < kRounds; ++i) {
        scopes[((t + 1) % kThreads) * kRounds + i].reset();
        (void)activeSpan();
      }
      detached.arrive_and_wait();
      EXPECT_EQ(activeSpan(), own);
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(activeSpan(), nullptr);
}

TEST(SharedOstream, ExportersOfOneStreamWriteWholeBlocksAndKeepItAlive) {
  auto stream = std::make_shared<SharedOstream>();
  auto exporterA = std::make_unique<OstreamSpanExporter>(stream);
  auto exporterB = std::make_unique<OstreamSpanExporter>(stream);
  TracerProvider a(std::make_unique<SimpleSpanProcessor>(std::move(exporterA)), {});
  TracerProvider b(std::make_unique<SimpleSpanProcessor>(std::move(exporterB)), {});
  std::weak_ptr<SharedOstream> watch = stream;
  stream.reset();  // the exporters keep the stream
  ASSERT_FALSE(watch.expired());

  constexpr int kSpans = 200;
  std::thread writerA([&] {
    for (int i = 0; i < kSpans; ++i) a.getTracer("a")->startSpan("from-a").reset();
  });
  std::thread writerB([&] {
    for (int i = 0; i < kSpans; ++i) b.getTracer("b")->startSpan("from-b").reset();
  });
  std::thread reader([&] {
    for (int i = 0; i < 50; ++i) (void)watch.lock()->text();
  });
  writerA.join();
  writerB.join();
  reader.join();
  const std::string text = watch.lock()->text();
  // Every block is whole: each name line is followed by the trace id line of the same block.
  std::istringstream lines(text);
  std::string line;
  int blocks = 0;
  int opened = 0;
  while (std::getline(lines, line)) {
    if (line == "{") {
      ++opened;
      ASSERT_EQ(opened, 1) << "interleaved blocks";
    } else if (line == "}") {
      --opened;
      ++blocks;
    }
  }
  EXPECT_EQ(blocks, 2 * kSpans);
  watch.lock()->clear();
  EXPECT_EQ(watch.lock()->text(), "");
}

TEST(OstreamSpanExporter, WritesStatusEventsAndResource) {
  std::ostringstream out;
  TracerProvider provider(std::make_unique<SimpleSpanProcessor>(std::make_unique<OstreamSpanExporter>(out)),
                          {{"service.name", AttributeValue("svc")}, {"count", AttributeValue(std::int64_t{4})}});
  auto span = provider.getTracer("t", "9")->startSpan("s");
  span->addEvent("ev", {{"n", AttributeValue(std::int64_t{3})}});
  span->setStatus(SpanStatusCode::error, "broken");
  span->end();
  const std::string text = out.str();
  for (const char* expected : {"  scope_version : 9\n", "  status        : Error\n", "  description   : broken\n",
                               "\t  name          : ev\n", "\t\tn: 3\n", "  resources     : \n\tcount: 4\n\tservice.name: svc\n"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << " in\n" << text;
  }
}

TEST(OtlpEncoding, EventsStatusAndScopeVersion) {
  using oxmira::testing::fieldsNumbered;
  using oxmira::testing::readProtobuf;
  SpanData span;
  span.name = "s";
  span.scopeName = "py";
  span.scopeVersion = "1.0";
  span.spanId[0] = 1;
  span.events = {SpanEvent{"ev", 77, {{"k", AttributeValue("v")}}}};
  span.status = SpanStatus{SpanStatusCode::error, "bad"};
  SpanData plain = span;
  plain.scopeVersion.clear();
  plain.events.clear();
  plain.status = {};

  const auto scopeSpans =
      fieldsNumbered(readProtobuf(fieldsNumbered(readProtobuf(detail::encodeExportTraceServiceRequest({span, plain})), 1)
                                      .at(0)
                                      .bytes),
                     2);
  ASSERT_EQ(scopeSpans.size(), 2u);  // one scope per name and version
  const auto versioned = readProtobuf(scopeSpans[1].bytes);
  const auto scope = readProtobuf(fieldsNumbered(versioned, 1).at(0).bytes);
  EXPECT_EQ(fieldsNumbered(scope, 2).at(0).bytes, "1.0");
  const auto encoded = readProtobuf(fieldsNumbered(versioned, 2).at(0).bytes);
  const auto event = readProtobuf(fieldsNumbered(encoded, 11).at(0).bytes);
  EXPECT_EQ(fieldsNumbered(event, 1).at(0).integer, 77u);
  EXPECT_EQ(fieldsNumbered(event, 2).at(0).bytes, "ev");
  EXPECT_EQ(fieldsNumbered(event, 3).size(), 1u);
  const auto status = readProtobuf(fieldsNumbered(encoded, 15).at(0).bytes);
  EXPECT_EQ(fieldsNumbered(status, 2).at(0).bytes, "bad");
  EXPECT_EQ(fieldsNumbered(status, 3).at(0).integer, 2u);

  const auto unversioned = readProtobuf(scopeSpans[0].bytes);
  EXPECT_TRUE(fieldsNumbered(readProtobuf(fieldsNumbered(unversioned, 1).at(0).bytes), 2).empty());
  const auto bare = readProtobuf(fieldsNumbered(unversioned, 2).at(0).bytes);
  EXPECT_TRUE(fieldsNumbered(bare, 11).empty());
  EXPECT_TRUE(fieldsNumbered(bare, 15).empty());
}

TEST(BatchSpanProcessor, ZeroBatchSizeAndDelayStillExport) {
  auto spans = std::make_shared<MemorySpans>();
  TracerProvider provider(
      std::make_unique<BatchSpanProcessor>(
          std::make_unique<MemoryExporter>(spans),
          BatchSpanProcessorOptions{.maxQueueSize = 8, .scheduleDelay = std::chrono::milliseconds(0),
                                    .maxExportBatchSize = 0}),
      {});
  for (int i = 0; i < 3; ++i) {
    provider.getTracer("t")->startSpan("s").reset();
  }
  provider.forceFlush();
  EXPECT_EQ(spans->spans().size(), 3u);
}

}  // namespace
}  // namespace oxmira::tracing
