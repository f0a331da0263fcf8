#pragma once
// An error code as a server or a device reported it; kept with every error sample.

#include <cstdint>
#include <string>

#include "errors/result_codes.h"

namespace oxmira {

struct RemoteErrorCode {
  // Category name of the code; "vx:api" means `value` is a result code of the API.
  std::string category;
  // Error code within the category.
  uint32_t value = 0;
  // Text of the error as the remote side wrote it.
  std::string message;
  // Coarse kind of the error.
  ErrorKind kind = ErrorKind::ok;

  friend bool operator==(const RemoteErrorCode&, const RemoteErrorCode&) = default;
};

}  // namespace oxmira
