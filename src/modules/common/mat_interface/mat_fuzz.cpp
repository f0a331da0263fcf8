#include "modules/common/mat_interface/mat_fuzz.h"

#include <sstream>
#include <string>

#include "errors/exception.h"
#include "modules/common/mat_interface/mat_reader.h"

namespace oxmira {

int fuzzMatReader(const uint8_t* data, size_t size) {
  std::istringstream stream(std::string(reinterpret_cast<const char*>(data), size));
  // Small caps keep a fuzzing run within its memory limit.
  mat::MatReadLimits limits;
  limits.maxInflatedBytes = uint64_t{64} << 20;
  try {
    mat::readMatElements(stream, limits);
  } catch (const Exception&) {
  }
  return 0;
}

}  // namespace oxmira
