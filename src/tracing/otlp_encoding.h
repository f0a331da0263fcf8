#pragma once
// Protocol Buffers encoding of the OTLP trace export request, written by hand (only the few
// messages needed). Field numbers of the OTLP trace protocol:
//
//   ExportTraceServiceRequest  1: ResourceSpans (repeated)
//   ResourceSpans              1: Resource        2: ScopeSpans (repeated)
//   Resource                   1: KeyValue (repeated)
//   ScopeSpans                 1: InstrumentationScope  2: Span (repeated)
//   InstrumentationScope       1: name (string)  2: version (string, absent when empty)
//   Span                       1: trace_id (16 bytes)  2: span_id (8 bytes)  4: parent_span_id (8 bytes,
//                              absent for roots)  5: name  6: kind (varint, 1 = internal)
//                              7: start_time_unix_nano (fixed64)  8: end_time_unix_nano (fixed64)
//                              9: KeyValue attributes (repeated)  11: Event (repeated)
//                              15: Status (absent while unset)
//   Event                      1: time_unix_nano (fixed64)  2: name  3: KeyValue attributes (repeated)
//   Status                     2: message (string, absent when empty)  3: code (varint: 1 ok, 2 error)
//   KeyValue                   1: key (string)  2: AnyValue
//   AnyValue (one of)          1: string  2: bool (varint)  3: int (int64 varint)  4: double (fixed64)
//                              5: ArrayValue  7: bytes
//   ArrayValue                 1: AnyValue (repeated)

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tracing/span_data.h"

namespace oxmira::tracing::detail {

// Appends Protocol Buffers fields to a byte string.
class ProtobufWriter {
 public:
  void varintField(std::uint32_t field, std::uint64_t value);
  void fixed64Field(std::uint32_t field, std::uint64_t value);
  void doubleField(std::uint32_t field, double value);
  void bytesField(std::uint32_t field, std::string_view bytes);
  // A nested message: its encoded bytes as a length-delimited field.
  void messageField(std::uint32_t field, const ProtobufWriter& message) { bytesField(field, message.bytes_); }

  const std::string& bytes() const { return bytes_; }

 private:
  void tag(std::uint32_t field, std::uint32_t wireType);
  void varint(std::uint64_t value);

  std::string bytes_;
};

// The body of an OTLP/HTTP trace export (content type application/x-protobuf).
std::string encodeExportTraceServiceRequest(const std::vector<SpanData>& spans);

}  // namespace oxmira::tracing::detail
