#pragma once
// The input buffer of burst acquisitions (trigger type 9): every vector block of the KVT family is one burst,
// and the block's trigger, decoded with it, is the frame's trigger. Hold-off applies here: a trigger that does
// not pass it, or that another path reported, still travels as a frame marked `ignore`, which no output takes.

#include <cstdint>
#include <optional>

#include "modules/daq/input_buffer_handler.h"

namespace oxmira::detail {

class BurstInputBufferHandler : public InputBufferHandler {
 public:
  using InputBufferHandler::InputBufferHandler;

  void onExecute() override;
  StorePollDataResult storeKvtVxEvents(const KvtEventProcessor::ProcessResult& result) override;

  // Whether a trigger at `timestamp` passes the hold-off (count, then time since the last accepted one).
  bool checkHoldOff(uint64_t timestamp);

 private:
  // engaged once the first trigger after execute was seen
  std::optional<uint64_t> holdoffSkipCount_;
  uint64_t lastTriggerTimestamp_ = 0;
  // the smallest sample interval the triggers reported
  std::optional<uint64_t> minSampleInterval_;
};

}  // namespace oxmira::detail
