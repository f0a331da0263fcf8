/*
 * Packs a play configuration into one 32-bit word and converts it to and from JSON. The word holds
 * values already settled by the dummy and hold flags and the fallback rate, whereas the JSON form
 * keeps the members as they are and can restore them. `now` has no part in the word.
 */
#include "vxAWG/vxAWGCompilerLib/lowering/play_config.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "vxAWG/vxAWGCompilerLib/lowering/json_fields.h"

namespace oxmira {
namespace {

// The mask lies at the field's final position: value 5 with shift 4 and mask 0x30 gives 0x50 &
// 0x30 = 0x10. Excess bits are dropped silently.
uint32_t field(uint32_t value, int32_t shift, int32_t mask) {
  return (value << shift) & static_cast<uint32_t>(mask);
}

}  // namespace

uint32_t PlayConfig::encodeCwvf(int32_t fallbackRate) const {
  const bool silent = dummy || hold;
  const uint32_t channels = silent ? 1u : channelMask;
  // Only hold replaces the suppress bits; a dummy without hold keeps its own.
  const uint32_t suppressed = hold ? static_cast<uint32_t>(holdSuppressExceptSigouts) : suppress;
  const uint32_t fourChannel = is4Channel ? channelMask : 0u;
  // Rate 0 counts as given. With rate -1, a fallback of 3 encodes 3; a fallback of -1 encodes 0
  // and sets the default-rate bit.
  const int32_t effectiveRate = rate >= 0 ? rate : fallbackRate;
  const uint32_t rateValue = effectiveRate > 0 ? static_cast<uint32_t>(effectiveRate) : 0u;
  return field(channels, channelsShift, channelsMask) | field(rateValue, rateShift, rateMask) |
         field(suppressed, suppressShift, suppressMask) |
         field(fourChannel, fourChannelShift, fourChannelMask) |
         field(effectiveRate < 0 ? 1u : 0u, defaultRateShift, defaultRateMask) |
         field(silent ? 1u : 0u, dummyShift, dummyMask) | field(markerBits, markerBitsShift, markerBitsMask) |
         field(trigger, triggerShift, triggerMask) | field(precompFlags, precompFlagShift, precompFlagMask);
}

boost::json::object PlayConfig::toJson() const {
  boost::json::object json;
  json["channelMask"] = channelMask;
  json["rate"] = rate;
  json["suppress"] = suppress;
  json["is4Channel"] = is4Channel;
  json["markerBits"] = markerBits;
  json["trigger"] = trigger;
  json["precompFlags"] = precompFlags;
  json["now"] = now;
  json["hold"] = hold;
  json["dummy"] = dummy;
  return json;
}

PlayConfig PlayConfig::fromJson(const boost::json::value& json) {
  const boost::json::object& object = json.as_object();
  PlayConfig config;
  config.now = json_fields::boolean(object, "now");
  config.hold = json_fields::boolean(object, "hold");
  config.dummy = json_fields::boolean(object, "dummy");
  config.channelMask = json_fields::nonNegative(object, "channelMask");
  // Read as signed, because a negative rate is valid and selects the fallback in encodeCwvf.
  config.rate = json_fields::integer(object, "rate");
  config.suppress = json_fields::nonNegative(object, "suppress");
  config.is4Channel = json_fields::boolean(object, "is4Channel");
  config.markerBits = json_fields::nonNegative(object, "markerBits");
  config.trigger = json_fields::nonNegative(object, "trigger");
  config.precompFlags = json_fields::nonNegative(object, "precompFlags");
  return config;
}

}  // namespace oxmira
