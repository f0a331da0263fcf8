/*
 * Turns each decoded burst into stored events plus one trigger record, marked as ignored when it
 * comes from another path or falls within the hold-off. The hold-off state is the time of the last
 * accepted trigger and the number skipped since; executing clears both.
 */
#include "modules/daq/burst_input_buffer_handler.h"

#include <algorithm>
#include <cmath>

namespace oxmira::detail {

void BurstInputBufferHandler::onExecute() {
  InputBufferHandler::onExecute();
  holdoffSkipCount_.reset();
  lastTriggerTimestamp_ = 0;
}

StorePollDataResult BurstInputBufferHandler::storeKvtVxEvents(const KvtEventProcessor::ProcessResult& result) {
  StorePollDataResult stored;
  if (result.events.empty()) {
    return stored;
  }
  if (result.trigger) {
    const TriggerTime& trigger = *result.trigger;
    if (trigger.sampleInterval) {
      minSampleInterval_ = std::min(*trigger.sampleInterval, minSampleInterval_.value_or(*trigger.sampleInterval));
    }
    // The path is tested first, so a trigger from another path never advances the skip count.
    if (trigger.sourcePath == settings_.trigger.sourceNode && checkHoldOff(trigger.timestamp)) {
      addTriggerTimes({trigger});
    } else {
      TriggerTime ignored = trigger;
      ignored.ignore = true;
      addTriggerTimes({ignored});
    }
  }
  stored.stored = storePollDataInternal(result.events);
  stored.sampleInterval = minSampleInterval_;
  stored.duplicated = result.duplicated;
  return stored;
}

bool BurstInputBufferHandler::checkHoldOff(uint64_t timestamp) {
  const uint64_t count = settings_.trigger.holdOffCount;
  const double timeBase = triggerTimeBase();
  // Truncated to whole ticks: 0.5 s at a time base of 0.25 s gives 2. NaN fails the comparison
  // below and also ends as 0.
  const double ticks = timeBase > 0 ? std::trunc(settings_.trigger.holdOffTime / timeBase) : 0.0;
  // A hold-off no tick count holds is the longest there is; a negative one is none.
  const uint64_t holdOffTicks =
      !(ticks > 0) ? 0 : (ticks >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(ticks));
  if (!holdoffSkipCount_) {
    lastTriggerTimestamp_ = timestamp;
    holdoffSkipCount_ = 0;
    return true;
  }
  // With a count of 2, the two triggers after an accepted one are skipped whatever their time.
  if (*holdoffSkipCount_ < count) {
    ++*holdoffSkipCount_;
    return false;
  }
  // Strictly greater: with 2 hold-off ticks a distance of 2 is refused and 3 passes.
  if (timestamp - lastTriggerTimestamp_ > holdOffTicks) {
    lastTriggerTimestamp_ = timestamp;
    holdoffSkipCount_ = 0;
    return true;
  }
  ++*holdoffSkipCount_;
  return false;
}

}  // namespace oxmira::detail
