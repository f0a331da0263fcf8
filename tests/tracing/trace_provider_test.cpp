#include "tracing/trace_provider.h"

#include <cstdlib>
#include <iostream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "memory_exporter.h"
#include "tracing/batch_span_processor.h"
#include "tracing/ostream_exporter.h"

namespace oxmira::tracing {
namespace {

using testing::MemoryExporter;
using testing::MemorySpans;

std::shared_ptr<MemorySpans> configureInMemory() {
  auto spans = std::make_shared<MemorySpans>();
  TraceProvider::getInstance().configure(
      std::make_unique<SimpleSpanProcessor>(std::make_unique<MemoryExporter>(spans)),
      getDefaultKestroResource());
  return spans;
}

// The provider is process-wide and the other tests configure it: the state before any configure is looked at
// in a fresh run of this program (the thread-safe death-test style executes it anew), whatever ran before.
// Each broken expectation is named on stderr and fails the exit code.
TEST(Tracing, NothingIsRecordedBeforeConfigure) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::ostringstream broken;
        const auto expect = [&](bool holds, const char* what) {
          if (!holds) broken << what << "\n";
        };
        auto& provider = TraceProvider::getInstance();
        expect(!provider.isEnabled(), "tracing is on before configure");
        expect(provider.getProvider() == nullptr, "a provider is held before configure");
        provider.forceFlush();
        provider.shutdown();
        provider.enable();
        {
          ScopedSpan span("api", "call");
          expect(span.span() == nullptr, "a span was recorded without a provider");
          expect(activeSpan() == nullptr, "a span is active without a provider");
        }
        provider.forceFlush();
        provider.shutdown();
        std::cerr << broken.str();
        std::exit(broken.str().empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Tracing, NestedSpansFormATree) {
  auto spans = configureInMemory();
  {
    ScopedSpan outer("api", "outer", {{"path", "/dev1/x"}, {"count", 3}, {"ok", true}, {"ratio", 0.5}});
    ASSERT_NE(outer.span(), nullptr);
    EXPECT_EQ(activeSpan(), outer.span());
    {
      ScopedSpan inner("module", "inner");
      EXPECT_EQ(activeSpan(), inner.span());
    }
    EXPECT_EQ(activeSpan(), outer.span());
  }
  EXPECT_EQ(activeSpan(), nullptr);
  const auto done = spans->spans();
  ASSERT_EQ(done.size(), 2u);
  const SpanData& inner = done[0];
  const SpanData& outer = done[1];
  EXPECT_EQ(inner.name, "inner");
  EXPECT_EQ(inner.scopeName, "module");
  EXPECT_EQ(inner.parentSpanId, outer.spanId);
  EXPECT_EQ(inner.traceId, outer.traceId);
  EXPECT_EQ(outer.parentSpanId, SpanId{});
  EXPECT_NE(outer.traceId, TraceId{});
  EXPECT_LE(outer.startTimeUnixNano, inner.startTimeUnixNano);
  EXPECT_GE(outer.endTimeUnixNano, inner.endTimeUnixNano);
  ASSERT_EQ(outer.attributes.size(), 4u);
  EXPECT_EQ(outer.attributes[0], (std::pair<std::string, AttributeValue>{"path", std::string("/dev1/x")}));
  EXPECT_EQ(outer.attributes[1].second, AttributeValue(std::int32_t{3}));
  EXPECT_EQ(outer.attributes[2].second, AttributeValue(true));
  EXPECT_EQ(outer.attributes[3].second, AttributeValue(0.5));
}

TEST(Tracing, DisableAffectsOnlyNewSpans) {
  auto spans = configureInMemory();
  auto& provider = TraceProvider::getInstance();
  {
    ScopedSpan before("api", "before");
    provider.disable();
    ScopedSpan after("api", "after");
    EXPECT_EQ(after.span(), nullptr);
    EXPECT_EQ(activeSpan(), before.span());
  }
  ASSERT_EQ(spans->spans().size(), 1u);
  EXPECT_EQ(spans->spans()[0].name, "before");
  provider.enable();
  { ScopedSpan again("api", "again"); }
  EXPECT_EQ(spans->spans().size(), 2u);
}

TEST(Tracing, ShutdownStopsExportButKeepsTracingOn) {
  auto spans = configureInMemory();
  auto& provider = TraceProvider::getInstance();
  provider.shutdown();
  EXPECT_TRUE(provider.isEnabled());
  EXPECT_NE(provider.getProvider(), nullptr);
  { ScopedSpan late("api", "late"); }
  EXPECT_TRUE(spans->spans().empty());
  // A second configure replaces the provider and records again.
  auto fresh = configureInMemory();
  { ScopedSpan span("api", "fresh"); }
  EXPECT_EQ(fresh->spans().size(), 1u);
}

TEST(Tracing, DefaultResource) {
  const auto& first = getDefaultKestroResource();
  const auto& second = getDefaultKestroResource();
  EXPECT_EQ(&first, &second);
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first.at("service.name"), AttributeValue("kestro"));
  EXPECT_EQ(first.at("service.namespace"), AttributeValue("oxmira"));
  EXPECT_EQ(first.at("service.version"), AttributeValue("26.07"));
  const auto& hash = std::get<std::string>(first.at("service.commitHash").value());
  EXPECT_TRUE(std::regex_match(hash, std::regex("[0-9a-f]{40}"))) << hash;
}

TEST(Tracing, AttributeValueKinds) {
  const std::vector<std::uint8_t> bytes = {1, 2};
  const std::vector<std::string_view> names = {"a", "b"};
  struct Case {
    AttributeValue value;
    std::string text;
  };
  const Case cases[] = {
      {AttributeValue(std::int64_t{-5}), "-5"},
      {AttributeValue(std::uint64_t{7}), "7"},
      {AttributeValue(std::uint32_t{8}), "8"},
      {AttributeValue(false), "false"},
      {AttributeValue(std::span<const std::uint8_t>(bytes)), "[1, 2]"},
      {AttributeValue(std::span<const std::string_view>(names)), "[a, b]"},
      {AttributeValue(std::vector<double>{1.5, 2}), "[1.5, 2]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toString(c.value), c.text);
  }
  EXPECT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(cases[4].value.value()));
}

TEST(BatchSpanProcessor, ExportsInBatchesOnItsOwnThread) {
  auto spans = std::make_shared<MemorySpans>();
  auto processor = std::make_unique<BatchSpanProcessor>(
      std::make_unique<MemoryExporter>(spans),
      BatchSpanProcessorOptions{
          .maxQueueSize = 10, .scheduleDelay = std::chrono::hours(1), .maxExportBatchSize = 4});
  auto* batch = processor.get();
  TracerProvider provider(std::move(processor), {});
  auto tracer = provider.getTracer("t");
  for (int i = 0; i < 14; ++i) {
    tracer->startSpan("s" + std::to_string(i)).reset();
  }
  provider.forceFlush();
  const auto done = spans->spans();
  // The queue holds 10; batches never exceed 4.
  EXPECT_EQ(done.size() + batch->droppedSpans(), 14u);
  EXPECT_GE(done.size(), 10u);
  for (auto size : spans->batches()) {
    EXPECT_LE(size, 4u);
  }
  provider.shutdown();
  tracer->startSpan("after shutdown").reset();
  provider.forceFlush();
  EXPECT_EQ(spans->spans().size(), done.size());
}

TEST(BatchSpanProcessor, ScheduleDelayExportsWithoutFlush) {
  auto spans = std::make_shared<MemorySpans>();
  TracerProvider provider(std::make_unique<BatchSpanProcessor>(
                              std::make_unique<MemoryExporter>(spans),
                              BatchSpanProcessorOptions{.scheduleDelay = std::chrono::milliseconds(20)}),
                          {});
  provider.getTracer("t")->startSpan("timed").reset();
  for (int i = 0; i < 200 && spans->spans().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(spans->spans().size(), 1u);
}

TEST(OstreamSpanExporter, WritesReadableSpans) {
  std::ostringstream out;
  TracerProvider provider(std::make_unique<SimpleSpanProcessor>(std::make_unique<OstreamSpanExporter>(out)),
                          {});
  provider.getTracer("t")->startSpan("readable", {{"k", AttributeValue("v")}}).reset();
  EXPECT_NE(out.str().find("name          : readable"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("\tk: v\n"), std::string::npos) << out.str();
}

}  // namespace
}  // namespace oxmira::tracing
