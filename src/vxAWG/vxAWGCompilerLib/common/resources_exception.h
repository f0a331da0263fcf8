#pragma once
// The error of the symbol table and of the instruction builders; carries the text of one compiler message.

#include <string>

#include "vxAWG/vxAWGUtils/text_exception.h"

namespace oxmira {

class ResourcesException : public TextException {
 public:
  explicit ResourcesException(std::string message)
      : TextException(std::move(message), "Resource Exception") {}
};

}  // namespace oxmira
