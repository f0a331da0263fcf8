#include "io/protocol/device/vxcom/nack.h"

#include <array>
#include <sstream>

namespace oxmira::vxcom {
namespace {

// Result codes of the generic nacks -2 to 23, indexed by nack + 2.
constexpr std::array<std::uint32_t, 26> kNackResults = [] {
  std::array<std::uint32_t, 26> table{};
  table[0] = 0x9102;
  table[1] = 0x9101;
  for (std::uint32_t n = 0; n <= 23; ++n) {
    table[n + 2] = 0x9000 + n;
  }
  return table;
}();

const GenericNackCategory kGenericNackCategory;
const SynthNackCategory kSynthNackCategory;

}  // namespace

VXResult_enum toVxResult(GenericNack nack) noexcept {
  const int index = static_cast<int>(nack) + 2;
  if (index < 0 || index >= static_cast<int>(kNackResults.size())) {
    return VX_DEVICE_ERROR_UNKNOWN;
  }
  return static_cast<VXResult_enum>(kNackResults[static_cast<std::size_t>(index)]);
}

std::string GenericNackCategory::message(int code) const {
  return getApiErrorMessage(toVxResult(static_cast<GenericNack>(code)));
}

std::string SynthNackCategory::message(int code) const {
  if (code == 1) {
    return "Synthesizer center frequency adjusted to the nearest multiple of 200 MHz instead of the "
           "requested value";
  }
  return "Unexpected synthesizer issue";
}

const boost::system::error_category& genericNackCategory() noexcept {
  return kGenericNackCategory;
}
const boost::system::error_category& synthNackCategory() noexcept {
  return kSynthNackCategory;
}

boost::system::error_code make_error_code(GenericNack nack) noexcept {
  return {static_cast<int>(nack), kGenericNackCategory};
}
boost::system::error_code make_error_code(SynthNack nack) noexcept {
  return {static_cast<int>(nack), kSynthNackCategory};
}

boost::system::error_code NackCode::asErrorCode() const noexcept {
  if (isSynth()) {
    return make_error_code(static_cast<SynthNack>(synthCode()));
  }
  return make_error_code(static_cast<GenericNack>(genericCode()));
}

boost::system::error_code NackCode::asVxApiErrorCode() const noexcept {
  return ::make_error_code(isRecognized() ? toVxResult(static_cast<GenericNack>(genericCode()))
                                          : VX_DEVICE_ERROR_UNKNOWN);
}

std::string format_as(const NackCode& code) {
  std::ostringstream out;
  out << code.asErrorCode();
  return out.str();
}

}  // namespace oxmira::vxcom
