#pragma once
// How one waveform play is carried out (channels, rate, suppression, marker, trigger and precompensation
// bits, start and hold), and the 32-bit configuration word a cwvf instruction loads. A plain value type with
// a JSON form.

#include <cstdint>

namespace boost::json {
class object;
class value;
}  // namespace boost::json

namespace oxmira {

struct PlayConfig {
  static constexpr int32_t channelsShift = 0;
  static constexpr int32_t channelsMask = 0x3;
  static constexpr int32_t rateShift = 2;
  static constexpr int32_t rateMask = 0x3C;
  static constexpr int32_t suppressShift = 6;
  static constexpr int32_t suppressMask = 0xFFFC0;
  static constexpr int32_t fourChannelShift = 20;
  static constexpr int32_t fourChannelMask = 0x300000;
  static constexpr int32_t defaultRateShift = 22;
  static constexpr int32_t defaultRateMask = 0x400000;
  static constexpr int32_t dummyShift = 23;
  static constexpr int32_t dummyMask = 0x800000;
  static constexpr int32_t markerBitsShift = 24;
  static constexpr int32_t markerBitsMask = 0xF000000;
  static constexpr int32_t triggerShift = 28;
  static constexpr int32_t triggerMask = 0x30000000;
  static constexpr int32_t precompFlagShift = 30;
  static constexpr int32_t precompFlagMask = static_cast<int32_t>(0xC0000000u);
  // The suppress bits of a hold play: everything but the signal outputs.
  static constexpr int32_t holdSuppressExceptSigouts = 636;

  // The word; a negative `rate` falls back to `fallbackRate`, and a negative effective rate sets the
  // default-rate bit. Bits of a field that do not fit it are dropped.
  uint32_t encodeCwvf(int32_t fallbackRate) const;

  // The ten fields as a JSON object, in field order.
  boost::json::object toJson() const;
  // All ten members must be present: the non-negative ones as non-negative integers (or numbers holding
  // such a whole number), "rate" as an integer, the flags as booleans; anything else throws
  // std::out_of_range (missing) or std::invalid_argument.
  static PlayConfig fromJson(const boost::json::value& json);

  bool operator==(const PlayConfig&) const = default;

  uint32_t channelMask = 0xFFFFFFFFu;
  // Negative: not set.
  int32_t rate = 0;
  uint32_t suppress = 0;
  bool is4Channel = false;
  uint32_t markerBits = 0;
  uint32_t trigger = 0;
  uint32_t precompFlags = 0;
  bool now = false;
  bool hold = false;
  // A play without a waveform.
  bool dummy = false;
};

}  // namespace oxmira
