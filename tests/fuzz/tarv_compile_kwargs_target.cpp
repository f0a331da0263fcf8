#include "tarv_compile_kwargs_target.h"

#include <string>

#include "api/common/compile_tarv.h"
#include "errors/exception.h"

namespace oxmira::fuzz {

void tarvCompileKwargs(const uint8_t* data, size_t size) {
  // The length's parity picks the device, so that the sample-rate rules of both families are met.
  const char* device = size % 2 != 0 ? "WKFEB8" : "KVTYS4";
  try {
    (void)compileTarv("wave w = zeros(64);\nplayWave(w);\n", device, "", 0,
                      std::string(reinterpret_cast<const char*>(data), size));
  } catch (const Exception&) {
  }
}

}  // namespace oxmira::fuzz
