#include "io/protocol/session/client/json_string.h"

namespace oxmira {

JsonString::JsonString() : text_("{\n}\n") {}

JsonString::JsonString(const char* text) : JsonString() {
  if (text != nullptr) {
    text_ = text;
  }
}

JsonString& JsonString::operator+=(const JsonString& other) {
  const auto last = text_.rfind('}');
  const auto beforeLast = last == std::string::npos || last == 0 ? std::string::npos : text_.rfind('}', last - 1);
  if (beforeLast == std::string::npos) {
    text_ = other.text_;
    return *this;
  }
  const auto open = other.text_.find('{');
  text_.resize(beforeLast + 1);
  text_ += ',';
  text_.append(other.text_, open == std::string::npos ? 0 : open + 1);
  return *this;
}

}  // namespace oxmira
