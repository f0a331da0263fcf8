/*
 * Parses timeline text within the size and depth limits and gives read failures one common form.
 * While a value is walked, a pointer string grows token by token. The first handler that catches
 * an error writes the pointer into the message and attaches it to the exception; handlers further
 * out find the attachment and pass the exception on unchanged.
 */
#include "timeline/timeline/json_reading.h"

#include <boost/exception/get_error_info.hpp>
#include <boost/exception/info.hpp>
#include <algorithm>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>
#include <boost/system/system_error.hpp>

#include "errors/exception.h"

namespace oxmira::timelinelib {

namespace {

// Line and column (both from 1) of the byte at `offset`.
std::pair<size_t, size_t> lineAndColumn(std::string_view text, size_t offset) {
  const auto before = text.substr(0, std::min(offset, text.size()));
  const size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  const size_t lastBreak = before.rfind('\n');
  const size_t column = 1 + (lastBreak == std::string_view::npos ? before.size() : before.size() - lastBreak - 1);
  return {line, column};
}

}  // namespace

boost::json::value parseTimelineJson(std::string_view text) {
  if (text.size() > kMaxTimelineJsonBytes) {
    throwWithLocation(VXIOException(fmt::format("Timeline JSON of {} bytes is longer than the limit of {} bytes.",
                                                text.size(), kMaxTimelineJsonBytes)));
  }
  boost::json::parse_options options;
  options.max_depth = kMaxTimelineJsonDepth;
  boost::json::stream_parser parser(boost::json::make_shared_resource<boost::json::monotonic_resource>(), options);
  boost::system::error_code error;
  const size_t consumed = parser.write(text.data(), text.size(), error);
  if (!error) {
    // Text that ends inside a value, such as "[1,", fails only here; all of it has been consumed,
    // so the error points at its end.
    parser.finish(error);
  }
  if (error) {
    const auto [line, column] = lineAndColumn(text, consumed);
    throwWithLocation(VXIOException(
        fmt::format("Invalid timeline JSON: {} at line {}, column {}.", error.message(), line, column)));
  }
  return parser.release();
}

void appendPointerToken(std::string& pointer, std::string_view token) {
  pointer += '/';
  // One pass over the token keeps an inserted "~" from being escaped again: "a/b~c" becomes
  // "/a~1b~0c".
  for (const char c : token) {
    if (c == '~') {
      pointer += "~0";
    } else if (c == '/') {
      pointer += "~1";
    } else {
      pointer += c;
    }
  }
}

std::string readErrorText(const std::exception& error) {
  if (const auto* systemError = dynamic_cast<const boost::system::system_error*>(&error)) {
    return systemError->code().message();
  }
  return error.what();
}

const std::string* readErrorPointer(const std::exception& error) {
  const auto* info = dynamic_cast<const boost::exception*>(&error);
  return info == nullptr ? nullptr : boost::get_error_info<JsonPointerInfo>(*info);
}

void throwAt(const std::string& pointer, const std::string& message) {
  VXIOException located(message + "\n  @ " + pointer);
  located << JsonPointerInfo(pointer);
  throwWithLocation(std::move(located));
}

void rethrowLocated(const std::string& pointer) {
  std::string text;
  try {
    // Needs an exception in flight: called outside a catch handler, this would terminate the
    // program.
    throw;
  } catch (const std::exception& error) {
    if (readErrorPointer(error) != nullptr) {
      throw;
    }
    text = readErrorText(error);
  }
  throwAt(pointer, text);
}

}  // namespace oxmira::timelinelib
