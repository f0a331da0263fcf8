#include "vxAWG/vxAWGCompilerLib/play_config.h"

namespace oxmira {
namespace {

uint32_t field(uint32_t value, int32_t shift, int32_t mask) {
  return (value << shift) & static_cast<uint32_t>(mask);
}

}  // namespace

uint32_t PlayConfig::encodeCwvf(int32_t fallbackRate) const {
  const bool silent = dummy || hold;
  const uint32_t channels = silent ? 1u : channelMask;
  const uint32_t suppressed = hold ? static_cast<uint32_t>(holdSuppressExceptSigouts) : suppress;
  const uint32_t fourChannel = is4Channel ? channelMask : 0u;
  const int32_t effectiveRate = rate >= 0 ? rate : fallbackRate;
  const uint32_t rateValue = effectiveRate > 0 ? static_cast<uint32_t>(effectiveRate) : 0u;
  return field(channels, channelsShift, channelsMask) | field(rateValue, rateShift, rateMask) |
         field(suppressed, suppressShift, suppressMask) | field(fourChannel, fourChannelShift, fourChannelMask) |
         field(effectiveRate < 0 ? 1u : 0u, defaultRateShift, defaultRateMask) |
         field(silent ? 1u : 0u, dummyShift, dummyMask) | field(markerBits, markerBitsShift, markerBitsMask) |
         field(trigger, triggerShift, triggerMask) | field(precompFlags, precompFlagShift, precompFlagMask);
}

}  // namespace oxmira
