#pragma once
// Exporter that writes each span as a readable block of text to a stream (for debugging).

#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>

#include "tracing/span_data.h"

namespace oxmira::tracing {

// A text stream shared by every exporter that writes into it and every reader of it: each use
// holds the one lock of the stream, and shared ownership keeps the stream alive as long as any
// exporter still writes into it.
class SharedOstream {
 public:
  // Writes into a text buffer of its own.
  SharedOstream() : out_(&own_) {}
  // Writes into `out`, which must outlive this object.
  explicit SharedOstream(std::ostream& out) : out_(&out) {}
  SharedOstream(const SharedOstream&) = delete;
  SharedOstream& operator=(const SharedOstream&) = delete;

  // Calls `write(stream)` under the lock.
  template <typename Write>
  void write(Write&& write) {
    std::lock_guard lock(mutex_);
    write(*out_);
  }
  // A copy of the text of the own buffer (empty for an outside stream).
  std::string text() const;
  // Empties the own buffer and clears the stream's error state.
  void clear();

 private:
  mutable std::mutex mutex_;
  std::ostringstream own_;
  std::ostream* out_;
};

class OstreamSpanExporter : public SpanExporter {
 public:
  explicit OstreamSpanExporter(std::shared_ptr<SharedOstream> out) : out_(std::move(out)) {}
  // The stream is not owned and must outlive the exporter.
  explicit OstreamSpanExporter(std::ostream& out) : out_(std::make_shared<SharedOstream>(out)) {}
  ExportResult exportSpans(const std::vector<SpanData>& spans) override;

 private:
  std::shared_ptr<SharedOstream> out_;
};

// Lower-case hexadecimal text of an identifier.
std::string toHex(std::span<const std::uint8_t> bytes);

// The text form of an attribute value ("true", "42", "text", "[1, 2]").
std::string toString(const AttributeValue& value);

}  // namespace oxmira::tracing
