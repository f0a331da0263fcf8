#pragma once
// The error of the symbol table and of the instruction builders; carries the text of one compiler message.

#include <exception>
#include <string>

namespace oxmira {

class ResourcesException : public std::exception {
 public:
  explicit ResourcesException(std::string message) : message_(std::move(message)) {}
  // The message, or "Resource Exception" when it is empty.
  const char* what() const noexcept override {
    return message_.empty() ? "Resource Exception" : message_.c_str();
  }

 private:
  std::string message_;
};

}  // namespace oxmira
