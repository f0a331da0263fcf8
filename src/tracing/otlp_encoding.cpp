/*
 * Serialises a batch of spans into the bytes of one trace export request. Spans are first grouped
 * by resource and scope, then each group is built from the inside out: a nested message gets a
 * ProtobufWriter of its own, which is filled completely before messageField copies it into its
 * parent. That order is required because the length of a nested message stands before its bytes.
 * Attribute values go through anyValue, which calls itself for the elements of an array.
 */
#include "tracing/otlp_encoding.h"

#include <bit>
#include <map>
#include <utility>

namespace oxmira::tracing::detail {

namespace {

constexpr std::uint32_t kWireVarint = 0;
constexpr std::uint32_t kWireFixed64 = 1;
constexpr std::uint32_t kWireLengthDelimited = 2;
constexpr std::uint64_t kSpanKindInternal = 1;

// The result is a view of the id's own bytes and must not outlive it; bytesField copies them at
// once.
std::string_view bytesOf(std::span<const std::uint8_t> id) {
  return {reinterpret_cast<const char*>(id.data()), id.size()};
}

void writeScalar(ProtobufWriter& any, bool value) {
  // A false value is written out as 0 too, since leaving the field out would give a value of no
  // type at all.
  any.varintField(2, value ? 1 : 0);
}
void writeScalar(ProtobufWriter& any, std::int64_t value) {
  // Negative numbers keep their 64-bit two's complement form, so -1 takes ten varint bytes.
  any.varintField(3, static_cast<std::uint64_t>(value));
}
void writeScalar(ProtobufWriter& any, double value) {
  any.doubleField(4, value);
}
void writeScalar(ProtobufWriter& any, const std::string& value) {
  any.bytesField(1, value);
}

ProtobufWriter anyValue(const AttributeValue& value) {
  ProtobufWriter any;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // Tested before the general array branch, so that bytes become one compact field instead
        // of a list of integers.
        if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
          any.bytesField(7, std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
        } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, double> ||
                             std::is_same_v<T, std::string>) {
          writeScalar(any, v);
        } else if constexpr (std::is_integral_v<T>) {
          // Every integer type ends up as the protocol's single signed 64-bit kind; an unsigned
          // value above the signed maximum therefore wraps to a negative one.
          writeScalar(any, static_cast<std::int64_t>(v));
        } else {
          ProtobufWriter array;
          for (const auto& element : v) {
            // The cast turns a packed vector<bool> element into a real bool, so the right
            // AttributeValue constructor is chosen. Elements are always scalars, so the recursion
            // goes just one level deep.
            array.messageField(1, anyValue(AttributeValue(static_cast<typename T::value_type>(element))));
          }
          // Written for an empty array as well, which keeps it distinct from a missing value.
          any.messageField(5, array);
        }
      },
      value.value());
  return any;
}

ProtobufWriter keyValue(const std::string& key, const AttributeValue& value) {
  ProtobufWriter keyValue;
  keyValue.bytesField(1, key);
  keyValue.messageField(2, anyValue(value));
  return keyValue;
}

ProtobufWriter span(const SpanData& data) {
  ProtobufWriter span;
  span.bytesField(1, bytesOf(data.traceId));
  span.bytesField(2, bytesOf(data.spanId));
  if (data.parentSpanId != SpanId{}) {
    span.bytesField(4, bytesOf(data.parentSpanId));
  }
  span.bytesField(5, data.name);
  span.varintField(6, kSpanKindInternal);
  span.fixed64Field(7, data.startTimeUnixNano);
  span.fixed64Field(8, data.endTimeUnixNano);
  for (const auto& [key, value] : data.attributes) {
    span.messageField(9, keyValue(key, value));
  }
  for (const auto& event : data.events) {
    ProtobufWriter eventMessage;
    eventMessage.fixed64Field(1, event.timeUnixNano);
    eventMessage.bytesField(2, event.name);
    for (const auto& [key, value] : event.attributes) {
      eventMessage.messageField(3, keyValue(key, value));
    }
    span.messageField(11, eventMessage);
  }
  if (data.status.code != SpanStatusCode::unset) {
    ProtobufWriter status;
    if (!data.status.description.empty()) {
      status.bytesField(2, data.status.description);
    }
    // The enum's numbers go onto the wire unchanged, so renumbering SpanStatusCode would change
    // the encoded request.
    status.varintField(3, static_cast<std::uint64_t>(data.status.code));
    span.messageField(15, status);
  }
  return span;
}

}  // namespace

void ProtobufWriter::tag(std::uint32_t field, std::uint32_t wireType) {
  // The low three bits hold the wire type. Field 15 with type 2 gives 15 * 8 + 2 = 122, a single
  // byte; from field 16 on the tag needs two.
  varint((static_cast<std::uint64_t>(field) << 3) | wireType);
}

void ProtobufWriter::varint(std::uint64_t value) {
  // Seven bits are emitted at a time, lowest first, with the top bit set while more follow: 300
  // gives 0xAC (its low bits 0x2C plus 0x80), then 0x02.
  while (value >= 0x80) {
    bytes_ += static_cast<char>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  bytes_ += static_cast<char>(value);
}

void ProtobufWriter::varintField(std::uint32_t field, std::uint64_t value) {
  tag(field, kWireVarint);
  varint(value);
}

void ProtobufWriter::fixed64Field(std::uint32_t field, std::uint64_t value) {
  tag(field, kWireFixed64);
  for (int i = 0; i < 8; ++i) {
    // Shifting puts the lowest byte first whatever the byte order of the machine.
    bytes_ += static_cast<char>(value >> (8 * i));
  }
}

void ProtobufWriter::doubleField(std::uint32_t field, double value) {
  fixed64Field(field, std::bit_cast<std::uint64_t>(value));
}

void ProtobufWriter::bytesField(std::uint32_t field, std::string_view bytes) {
  tag(field, kWireLengthDelimited);
  varint(bytes.size());
  bytes_.append(bytes);
}

std::string encodeExportTraceServiceRequest(const std::vector<SpanData>& spans) {
  // Spans grouped by resource, then by the tracer that made them.
  using Scope = std::pair<std::string, std::string>;
  std::map<const ResourceAttributes*, std::map<Scope, std::vector<const SpanData*>>> groups;
  for (const auto& data : spans) {
    // Resources are told apart by address, not content, so two equal maps at different addresses
    // form two groups, and spans without a resource share the null group. The stored pointers
    // refer into the caller's vector, which must stay unchanged during the call. Three spans of
    // one resource from scopes x, y, x give one ResourceSpans with two ScopeSpans, of two spans
    // and one.
    groups[data.resource.get()][{data.scopeName, data.scopeVersion}].push_back(&data);
  }
  ProtobufWriter request;
  for (const auto& [resource, scopes] : groups) {
    ProtobufWriter resourceSpans;
    ProtobufWriter resourceMessage;
    if (resource != nullptr) {
      for (const auto& [key, value] : *resource) {
        resourceMessage.messageField(1, keyValue(key, value));
      }
    }
    resourceSpans.messageField(1, resourceMessage);
    for (const auto& [scopeNameAndVersion, scopeSpans] : scopes) {
      ProtobufWriter scopeMessage;
      ProtobufWriter scope;
      scope.bytesField(1, scopeNameAndVersion.first);
      if (!scopeNameAndVersion.second.empty()) {
        scope.bytesField(2, scopeNameAndVersion.second);
      }
      scopeMessage.messageField(1, scope);
      for (const SpanData* data : scopeSpans) {
        scopeMessage.messageField(2, span(*data));
      }
      resourceSpans.messageField(2, scopeMessage);
    }
    request.messageField(1, resourceSpans);
  }
  return request.bytes();
}

}  // namespace oxmira::tracing::detail
