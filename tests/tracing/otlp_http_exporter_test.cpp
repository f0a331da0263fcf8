#include "tracing/otlp_http_exporter.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "http_listener.h"
#include "logging/log_capture.h"
#include "protobuf_reader.h"
#include "support/scoped_environment.h"
#include "tracing/ostream_exporter.h"
#include "tracing/otlp_encoding.h"
#include "tracing/trace_provider.h"

namespace oxmira::tracing {
namespace {

using oxmira::testing::fieldsNumbered;
using oxmira::testing::HttpListener;
using oxmira::testing::readProtobuf;

// Key and text value of an encoded KeyValue holding a string.
std::pair<std::string, std::string> stringKeyValue(const std::string& bytes) {
  const auto fields = readProtobuf(bytes);
  const auto any = readProtobuf(fieldsNumbered(fields, 2).at(0).bytes);
  return {fieldsNumbered(fields, 1).at(0).bytes, fieldsNumbered(any, 1).at(0).bytes};
}

TEST(OtlpHttpExporter, PostsProtobufSpansThroughTheDefaultProcessor) {
  oxmira::testing::ScopedEnvironment env;
  HttpListener listener;
  env.set("OTEL_EXPORTER_OTLP_HEADERS", "x-general=no");
  env.set("OTEL_EXPORTER_OTLP_TRACES_HEADERS", "authorization=Bearer%20token, x-tenant = lab ");
  auto& provider = TraceProvider::getInstance();
  provider.configure(makeDefaultSpanProcessor(listener.url()), getDefaultKestroResource());
  {
    ScopedSpan outer("api", "getDouble", {{"path", "/dev1/x"}, {"count", -2}, {"ok", true}});
    ScopedSpan inner("api", "poll");
  }
  provider.forceFlush();
  const auto requests = listener.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.requestLine, "POST /v1/traces HTTP/1.1");
  EXPECT_EQ(request.headers.at("content-type"), "application/x-protobuf");
  EXPECT_EQ(request.headers.at("authorization"), "Bearer token");
  EXPECT_EQ(request.headers.at("x-tenant"), "lab");
  EXPECT_EQ(request.headers.count("x-general"), 0u);

  // ExportTraceServiceRequest -> ResourceSpans -> (Resource, ScopeSpans -> (scope, Span...)).
  const auto resourceSpans = fieldsNumbered(readProtobuf(request.body), 1);
  ASSERT_EQ(resourceSpans.size(), 1u);
  const auto resourceFields = readProtobuf(resourceSpans[0].bytes);
  std::map<std::string, std::string> resource;
  for (const auto& keyValue :
       fieldsNumbered(readProtobuf(fieldsNumbered(resourceFields, 1).at(0).bytes), 1)) {
    resource.insert(stringKeyValue(keyValue.bytes));
  }
  EXPECT_EQ(resource.at("service.name"), "kestro");
  EXPECT_EQ(resource.at("service.namespace"), "oxmira");
  EXPECT_EQ(resource.at("service.version"), "26.07");
  EXPECT_EQ(resource.at("service.commitHash").size(), 40u);

  const auto scopeSpans = fieldsNumbered(resourceFields, 2);
  ASSERT_EQ(scopeSpans.size(), 1u);
  const auto scopeFields = readProtobuf(scopeSpans[0].bytes);
  EXPECT_EQ(fieldsNumbered(readProtobuf(fieldsNumbered(scopeFields, 1).at(0).bytes), 1).at(0).bytes, "api");
  const auto spans = fieldsNumbered(scopeFields, 2);
  ASSERT_EQ(spans.size(), 2u);
  const auto inner = readProtobuf(spans[0].bytes);
  const auto outer = readProtobuf(spans[1].bytes);
  EXPECT_EQ(fieldsNumbered(inner, 5).at(0).bytes, "poll");
  EXPECT_EQ(fieldsNumbered(outer, 5).at(0).bytes, "getDouble");
  EXPECT_EQ(fieldsNumbered(inner, 1).at(0).bytes.size(), 16u);
  EXPECT_EQ(fieldsNumbered(inner, 1).at(0).bytes, fieldsNumbered(outer, 1).at(0).bytes);
  EXPECT_EQ(fieldsNumbered(inner, 4).at(0).bytes, fieldsNumbered(outer, 2).at(0).bytes);
  EXPECT_TRUE(fieldsNumbered(outer, 4).empty());
  EXPECT_EQ(fieldsNumbered(outer, 6).at(0).integer, 1u);
  EXPECT_LE(fieldsNumbered(outer, 7).at(0).integer, fieldsNumbered(outer, 8).at(0).integer);
  const auto attributes = fieldsNumbered(outer, 9);
  ASSERT_EQ(attributes.size(), 3u);
  EXPECT_EQ(stringKeyValue(attributes[0].bytes), (std::pair<std::string, std::string>{"path", "/dev1/x"}));
  const auto count = readProtobuf(fieldsNumbered(readProtobuf(attributes[1].bytes), 2).at(0).bytes);
  EXPECT_EQ(static_cast<std::int64_t>(fieldsNumbered(count, 3).at(0).integer), -2);
  const auto ok = readProtobuf(fieldsNumbered(readProtobuf(attributes[2].bytes), 2).at(0).bytes);
  EXPECT_EQ(fieldsNumbered(ok, 2).at(0).integer, 1u);
  provider.shutdown();
}

TEST(OtlpHttpExporter, BodyDecodesWithProtoc) {
  SpanData span;
  span.name = "checked";
  span.scopeName = "api";
  span.traceId[0] = 1;
  span.spanId[0] = 2;
  span.attributes = {{"values", AttributeValue(std::vector<std::int64_t>{1, 2})},
                     {"ratio", AttributeValue(0.25)}};
  const std::string body = detail::encodeExportTraceServiceRequest({span});
  const std::string path = ::testing::TempDir() + "/otlp_body.bin";
  std::ofstream(path, std::ios::binary) << body;
  FILE* pipe = ::popen(("protoc --decode_raw < " + path + " 2>&1").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string decoded;
  char buffer[256];
  while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
    decoded += buffer;
  }
  ASSERT_EQ(::pclose(pipe), 0) << decoded;
  EXPECT_NE(decoded.find("5: \"checked\""), std::string::npos) << decoded;
  EXPECT_NE(decoded.find("1: \"values\""), std::string::npos) << decoded;
  EXPECT_NE(decoded.find("4: 0x3fd0000000000000"), std::string::npos) << decoded;
}

TEST(OtlpHttpExporter, FailuresAreLoggedWithoutSecrets) {
  HttpListener listener(500);
  logging::testing::LogCapture log;
  OtlpHttpExporterOptions options;
  options.url = "http://user:password@127.0.0.1:" + listener.url().substr(listener.url().rfind(':') + 1);
  options.headers = {{"authorization", "Bearer s3cret"}};
  OtlpHttpExporter exporter(options);
  SpanData span;
  span.name = "x";
  EXPECT_EQ(exporter.exportSpans({span}), ExportResult::failure);
  ASSERT_EQ(listener.requests().size(), 1u);
  EXPECT_EQ(listener.requests()[0].headers.at("authorization"), "Bearer s3cret");
  const std::string text = log.text();
  EXPECT_NE(text.find("HTTP status 500"), std::string::npos) << text;
  EXPECT_NE(text.find("'http://127.0.0.1:"), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_EQ(text.find("password"), std::string::npos) << text;
}

TEST(OtlpHttpExporter, HonoursTheTimeout) {
  oxmira::testing::ScopedEnvironment env;
  HttpListener listener(200, /*silent=*/true);
  env.set("OTEL_EXPORTER_OTLP_TIMEOUT", "5s");
  env.set("OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "200");
  OtlpHttpExporter exporter(OtlpHttpExporterOptions::fromEnvironment(listener.url()));
  EXPECT_EQ(exporter.options().timeout, std::chrono::milliseconds(200));
  SpanData span;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(exporter.exportSpans({span}), ExportResult::failure);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(OtlpHttpExporter, EnvironmentDefaultsAndParsing) {
  oxmira::testing::ScopedEnvironment env;
  env.unset("OTEL_EXPORTER_OTLP_TRACES_TIMEOUT");
  env.unset("OTEL_EXPORTER_OTLP_TIMEOUT");
  EXPECT_EQ(OtlpHttpExporterOptions::fromEnvironment("u").timeout, std::chrono::seconds(10));
  env.set("OTEL_EXPORTER_OTLP_TIMEOUT", "2s");
  EXPECT_EQ(OtlpHttpExporterOptions::fromEnvironment("u").timeout, std::chrono::seconds(2));

  struct TimeoutCase {
    std::string text;
    std::optional<std::chrono::milliseconds> expected;
  };
  const TimeoutCase timeouts[] = {{"1500", std::chrono::milliseconds(1500)},
                                  {"250ms", std::chrono::milliseconds(250)},
                                  {"3s", std::chrono::seconds(3)},
                                  {"1m", std::chrono::minutes(1)},
                                  {"-1", std::nullopt},
                                  {"10 parsecs", std::nullopt},
                                  {"", std::nullopt}};
  for (const auto& c : timeouts) {
    EXPECT_EQ(detail::parseExporterTimeout(c.text), c.expected) << c.text;
  }

  using Headers = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(detail::parseExporterHeaders("a=1, b = x%3Dy ,broken,=nokey,c=%0D%0AInjected: yes,d%3A=e"),
            (Headers{{"a", "1"}, {"b", "x=y"}}));
  EXPECT_EQ(detail::redactUrl("https://u:p@host:4318/v1/traces?x=a@b"), "https://host:4318/v1/traces?x=a@b");
  EXPECT_EQ(detail::redactUrl("http://host/v1"), "http://host/v1");
}

}  // namespace
}  // namespace oxmira::tracing
