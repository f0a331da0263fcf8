/*
 * Routes a node's data to the processor for its kind and reports whether a segment or record
 * finished. `process` hands itself to the data as a visitor; the `visit` overload that runs picks
 * or creates the processor and leaves the outcome in `recordFinished_`, which `process` returns.
 * `processor_` holds at most one processor, so replacing it also drops the old one's state,
 * progress and record count. Integer events touch no processor: they write the device times that
 * `GeneralEventProcessor` reads for blocks of the old format.
 */
#include "modules/scope/node_data_processor.h"

#include <span>

#include "api/common/event_allocator.h"
#include "api/common/event_view.h"
#include "nodes/common/results/kvt_vector_data.h"
#include "utils/path/path_signal_pair.h"

namespace oxmira {

namespace node_data_dispatch {

// The last value of an integer event, plain or timestamped; empty for an event of no value.
std::optional<int64_t> lastInteger(const VXEvent& event) {
  if (event.valueType == VX_VALUE_TYPE_INTEGER_DATA) {
    const std::span<const long long> values = VxEventView<const long long>::createView(event);
    return values.empty() ? std::nullopt : std::optional<int64_t>(values.back());
  }
  const std::span<const VXIntegerDataTS> values = VxEventView<const VXIntegerDataTS>::createView(event);
  return values.empty() ? std::nullopt : std::optional<int64_t>(values.back().value);
}

}  // namespace node_data_dispatch

bool NodeDataProcessor::process(NodeData& data) {
  // Cleared first because data that reaches no processor, such as an integer event, leaves the
  // flag as it is.
  recordFinished_ = false;
  data.accept(*this);
  return recordFinished_;
}

double NodeDataProcessor::progress() const {
  return std::visit(
      [](const auto& processor) {
        // Before the first scope data the variant is empty: there is no pointer to follow, and
        // progress is 0.
        if constexpr (std::is_same_v<std::decay_t<decltype(processor)>, std::monostate>) {
          return 0.0;
        } else {
          return processor->progress();
        }
      },
      processor_);
}

uint64_t NodeDataProcessor::numRecords() const {
  return std::visit(
      [](const auto& processor) -> uint64_t {
        if constexpr (std::is_same_v<std::decay_t<decltype(processor)>, std::monostate>) {
          return 0;
        } else {
          return processor->numRecords();
        }
      },
      processor_);
}

void NodeDataProcessor::visit(const VxEventHolder& holder) {
  const VXEvent& event = holder.rawEvent();
  switch (event.valueType) {
    case VX_VALUE_TYPE_SCOPE_WAVE:
    case VX_VALUE_TYPE_SCOPE_WAVE_EX:
    case VX_VALUE_TYPE_SCOPE_WAVE_OLD: {
      using Processor = std::unique_ptr<GeneralEventProcessor>;
      if (!std::holds_alternative<Processor>(processor_)) {
        processor_ = std::make_unique<GeneralEventProcessor>(context_, approximateTimestamps_, apiLevel_);
      }
      recordFinished_ = std::get<Processor>(processor_)->process(event, timebase_);
      break;
    }
    case VX_VALUE_TYPE_INTEGER_DATA:
    case VX_VALUE_TYPE_INTEGER_DATA_TS:
      if (const auto value = node_data_dispatch::lastInteger(event)) {
        // The key is the device part of the path, the same key that `getScopeBlock` looks up.
        approximateTimestamps_[extractDeviceFromPath(holder.getPathLower())] = static_cast<uint64_t>(*value);
      }
      break;
    default:
      break;
  }
}

void NodeDataProcessor::visit(std::vector<KvtScopeVectorData>& vectors) {
  if (vectors.empty()) {
    return;
  }
  using Processor = std::unique_ptr<KvtDataProcessor>;
  if (!std::holds_alternative<Processor>(processor_)) {
    processor_ = std::make_unique<KvtDataProcessor>(context_);
  }
  recordFinished_ = std::get<Processor>(processor_)->process(vectors.back(), timebase_);
}

}  // namespace oxmira
