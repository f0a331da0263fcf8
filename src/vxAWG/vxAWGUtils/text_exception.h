#pragma once
// The sequencer tools' exceptions each carry one message text; an empty text reads as the exception's own
// name ("Value Exception", "Compiler Exception", ...).

#include <exception>
#include <string>

namespace oxmira {

class TextException : public std::exception {
 public:
  const char* what() const noexcept override { return message_.empty() ? name_ : message_.c_str(); }

 protected:
  TextException(std::string message, const char* name) : message_(std::move(message)), name_(name) {}

 private:
  std::string message_;
  const char* name_;
};

}  // namespace oxmira
