#pragma once
// Negative acknowledgements (nacks) that a device returns, their two error categories and their
// mapping onto the API result codes.
//
// A NackCode word holds a generic nack code in bits 0-7; bits 24-31 select the category, where 1
// means synthesizer and bits 16-23 then hold the synthesizer code. Generic nacks -2..23 have their
// own result codes (n in 0-23 gives 0x9000 + n, -1 gives 0x9101, -2 gives 0x9102); any other value
// gives 0x9103.

#include <cstdint>
#include <string>

#include <boost/system/error_category.hpp>
#include <boost/system/error_code.hpp>

#include "errors/result_codes.h"

namespace oxmira::vxcom {

enum class GenericNack : std::int16_t {};
enum class SynthNack : std::int32_t {};

VXResult_enum toVxResult(GenericNack nack) noexcept;

class GenericNackCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "vx:fw"; }
  std::string message(int code) const override;
  using boost::system::error_category::message;
};

class SynthNackCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "vx:fw:synth"; }
  std::string message(int code) const override;
  using boost::system::error_category::message;
};

const boost::system::error_category& genericNackCategory() noexcept;
const boost::system::error_category& synthNackCategory() noexcept;

boost::system::error_code make_error_code(GenericNack nack) noexcept;
boost::system::error_code make_error_code(SynthNack nack) noexcept;

struct NackCode {
  std::uint32_t value = 0;

  std::uint8_t genericCode() const noexcept { return static_cast<std::uint8_t>(value & 0xFFu); }
  std::uint8_t synthCode() const noexcept { return static_cast<std::uint8_t>((value >> 16) & 0xFFu); }
  bool isSynth() const noexcept { return (value >> 24) == 1u; }
  // The generic code byte is below 24.
  bool isRecognized() const noexcept { return genericCode() < 24; }
  boost::system::error_code asErrorCode() const noexcept;
  // The API code of the generic code byte (0x9103 when not recognised); the category is not consulted.
  boost::system::error_code asVxApiErrorCode() const noexcept;
};

// "category:value" as Boost.System prints the error code of the nack.
std::string format_as(const NackCode& code);

}  // namespace oxmira::vxcom
