#include "io/protocol/session/client/json_string.h"

#include <boost/json.hpp>

#include "logging/log_record.h"

namespace oxmira {

namespace {

// The members of a JSON object text; empty (with a warning) for a text that is no JSON object.
boost::json::object membersOf(const std::string& text) {
  boost::system::error_code error;
  boost::json::value value = boost::json::parse(text, error);
  if (error || !value.is_object()) {
    logging::detail::LogRecord(logging::Severity::warning)
        << "Node listing that is no JSON object ignored in a merge: " << text.substr(0, 80);
    return {};
  }
  return std::move(value.as_object());
}

}  // namespace

JsonString::JsonString() : text_("{\n}\n") {}

JsonString::JsonString(const char* text) : JsonString() {
  if (text != nullptr) {
    text_ = text;
  }
}

JsonString& JsonString::operator+=(const JsonString& other) {
  boost::json::object theirs = membersOf(other.text_);
  if (theirs.empty()) {
    return *this;
  }
  boost::json::object merged = membersOf(text_);
  if (merged.empty()) {
    text_ = other.text_;
    return *this;
  }
  for (auto& member : theirs) {
    merged[member.key()] = std::move(member.value());
  }
  text_ = boost::json::serialize(merged);
  return *this;
}

}  // namespace oxmira
