/*
 * Turns demodulator, PID and boxcar vector events into plain sample events and derives at most one
 * trigger from each decoded vector. process looks up the entry of the event's path, decode takes a
 * whole record or assembles transfer blocks in that entry, and a convert function writes the
 * samples through an EventWriter and returns the header fields that drive the trigger logic. Each
 * path keeps its own assembler and its first and last trigger index between calls. KvtSampleSource
 * sits on top: it uses just the converted events and queues them, so that one poll returns one
 * event.
 */
#include "modules/common/kvt_event_processor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>

#include "errors/exception.h"
#include "logging/throttle.h"
#include "nodes/common/container/core_pid_sample.h"
#include "nodes/common/results/kvt_vector_data.h"
#include "session/client_session.h"
#include "session/session_properties.h"
#include "utils/path/path_signal_pair.h"

namespace oxmira::detail {

namespace {

using logging::Severity;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Writes records of one type into consecutive nominal-size events of at most `perEvent` records each.
template <typename Record>
class EventWriter {
 public:
  // The path is kept as a view and the allocator and output list as references, so all three must
  // outlive the writer.
  EventWriter(VxEventAllocator& allocator, std::string_view path, VXValueType_enum valueType, uint32_t perEvent,
              std::vector<VxEventHolder>& out)
      : allocator_(allocator), path_(path), valueType_(valueType), perEvent_(perEvent), out_(out) {}
  EventWriter(const EventWriter&) = delete;
  EventWriter& operator=(const EventWriter&) = delete;
  ~EventWriter() = default;

  // The record lies inside the current event's payload, so the caller fills it before asking for
  // the next one. With 65536 records per event, 70000 samples give one event of 65536 and one of
  // 4464.
  Record& next() {
    if (current_.empty() || count_ == perEvent_) {
      flush();
      current_ = allocateNominalSizeEvent(allocator_);
      initEvent(current_.mutableRawEvent(), path_, 0, valueType_);
      records_ = reinterpret_cast<Record*>(current_.mutableRawEvent().payload);
    }
    Record& record = records_[count_++];
    // Fields that a converter does not set read as 0.
    std::memset(&record, 0, sizeof(Record));
    return record;
  }

  // Hands on the event in writing; a vector without samples still yields one event of count 0.
  void finish() {
    if (current_.empty() && !wroteAny_) {
      current_ = allocateNominalSizeEvent(allocator_);
      initEvent(current_.mutableRawEvent(), path_, 0, valueType_);
    }
    flush();
  }

 private:
  void flush() {
    if (current_.empty()) {
      return;
    }
    // The record count enters the event here, at the hand-over, not while records are being
    // written.
    current_.mutableRawEvent().count = count_;
    wroteAny_ = true;
    // An event that ensureValidEvent does not return is left out of the output; wroteAny_ is set
    // all the same, so finish() adds no empty event in its place.
    if (auto valid = ensureValidEvent(std::move(current_))) {
      out_.push_back(std::move(*valid));
    }
    // The old holder was moved from; a fresh empty one makes next() allocate again.
    current_ = VxEventHolder();
    count_ = 0;
  }

  VxEventAllocator& allocator_;
  std::string_view path_;
  VXValueType_enum valueType_;
  uint32_t perEvent_;
  std::vector<VxEventHolder>& out_;
  VxEventHolder current_;
  Record* records_ = nullptr;
  uint32_t count_ = 0;
  bool wroteAny_ = false;
};

// What the processor needs of a decoded block: its header fields and its samples as events.
struct DecodedBlock {
  uint64_t timestamp = 0;
  std::optional<uint64_t> sampleInterval;
  uint32_t triggerIndex = 0;
  uint32_t triggerByte = 0;
};

// The value of one path: taken whole from a record, or assembled from the blocks of a vector transfer. Empty
// while the transfer is incomplete.
template <typename Value>
std::optional<Value> decode(const VxEventHolder& event, KvtEventProcessor::KvtEventData& entry,
                            vxcom::PropertiesProvider& properties) {
  Value value;
  if (!value.takeRecord(event.rawEvent())) {
    // The assembler belongs to the path's entry, so earlier blocks of the transfer are still there
    // when the next event arrives.
    auto vector = entry.vector.appendEvent(event.rawEvent());
    if (!vector) {
      return std::nullopt;
    }
    value.updateFrom(*vector);
    if (value.hasTransferError()) {
      // A failed transfer has neither samples nor a header: no burst, no trigger at time 0.
      logging::detail::ThrottledLogRecord(logging::detail::SeverityWithLocation(Severity::warning), 5)
          << "Vector transfer of '" << event.getPathLower() << "' failed; its block is dropped.";
      return std::nullopt;
    }
  }
  // Needed for whole records and assembled vectors alike, and before the converters read the
  // header.
  value.convertExtraHeader(properties);
  return value;
}

DecodedBlock convertDemod(const KvtDemodulatorVectorData& value, VxEventAllocator& allocator,
                          const std::string& path, std::vector<VxEventHolder>& out) {
  const auto& header = value.extraHeader();
  const double frequency = getDemodFrequency(header);
  EventWriter<VXDemodSample> writer(allocator, path, VX_VALUE_TYPE_DEMOD_SAMPLE,
                                    KvtEventProcessor::kDemodSamplesPerEvent, out);
  uint64_t timestamp = header.timestamp;
  value.forEachSample([&](double x, double y) {
    VXDemodSample& sample = writer.next();
    sample.timestamp = timestamp;
    sample.x = x;
    sample.y = y;
    sample.frequency = frequency;
    // NaN marks phase and auxiliary inputs as not measured, where a 0 would look like a reading.
    sample.phase = kNaN;
    sample.trigger = header.triggerSource;
    sample.auxin0 = kNaN;
    sample.auxin1 = kNaN;
    // Sample times are counted up from the block's start: a timestamp of 1000 with dt 16 gives
    // 1000, 1016, 1032.
    timestamp += header.dt;
  });
  writer.finish();
  // The fields are filled by position, so this order has to follow the declaration of
  // DecodedBlock.
  return {header.timestamp, header.dt, header.triggerIndex, header.triggerSource};
}

DecodedBlock convertPid(const KvtPidVectorData& value, VxEventAllocator& allocator, const std::string& path,
                        std::vector<VxEventHolder>& out) {
  const auto& header = value.header;
  EventWriter<PidSampleRecord> writer(allocator, path, VX_VALUE_TYPE_PID_VECTOR,
                                      KvtEventProcessor::kPidSamplesPerEvent, out);
  value.forEachSample([&](uint64_t timestamp, double sampleValue, double error, double shift) {
    PidSampleRecord& record = writer.next();
    record.timestamp = timestamp;
    record.value = sampleValue;
    record.shift = shift;
    record.error = error;
    record.trigIndex = header.triggerSrc;
  });
  writer.finish();
  return {header.timestamp, header.timestampDiff, header.triggerIndex, header.triggerSrc};
}

DecodedBlock convertBoxcar(const KvtBoxcarVectorData& value, VxEventAllocator& allocator, const std::string& path,
                           std::vector<VxEventHolder>& out) {
  const auto& header = value.header;
  EventWriter<VXDoubleDataTS> writer(allocator, path, VX_VALUE_TYPE_DOUBLE_DATA_TS,
                                     KvtEventProcessor::kBoxcarSamplesPerEvent, out);
  value.forEachSample([&](uint64_t timestamp, double sampleValue) {
    VXDoubleDataTS& record = writer.next();
    record.timestamp = timestamp;
    record.value = sampleValue;
  });
  writer.finish();
  // Boxcar samples carry their own timestamps: the block reports no sample interval.
  return {header.timestamp, std::nullopt, header.triggerIndex, header.trigSrc};
}

}  // namespace

bool KvtEventProcessor::canProcess(uint32_t valueType) {
  return valueType == VX_VALUE_TYPE_DEMOD_VECTOR || valueType == VX_VALUE_TYPE_PID_VECTOR ||
         valueType == VX_VALUE_TYPE_BOXCAR_VECTOR;
}

KvtEventProcessor::ProcessResult KvtEventProcessor::process(const VxEventHolder& event, ClientSession& session,
                                                            VxEventAllocator& allocator) {
  // The device's properties are read only when a block in the device's own form needs them.
  SessionImpl<ClientSession> properties(extractDeviceFromPath(event.getPathLower()), session);
  return process(event, properties, allocator);
}

KvtEventProcessor::ProcessResult KvtEventProcessor::process(const VxEventHolder& event,
                                                            vxcom::PropertiesProvider& properties,
                                                            VxEventAllocator& allocator) {
  const uint32_t valueType = event.rawEvent().valueType;
  // Checked before the entry lookup, so an unsupported type throws without leaving an entry
  // behind.
  if (!canProcess(valueType)) {
    throwWithLocation(
        VXAPIException("KvtEventProcessor cannot process VX value type: " + std::to_string(valueType)));
  }
  ProcessResult result;
  const std::string path = event.getPathLower();
  if (path.empty()) {
    return result;
  }
  // Creates the entry at the first event of a path. The key is the lower-case path, so spellings
  // that differ in case share one entry.
  KvtEventData& entry = entries_[path];
  std::optional<DecodedBlock> block;
  switch (valueType) {
    case VX_VALUE_TYPE_DEMOD_VECTOR:
      if (auto value = decode<KvtDemodulatorVectorData>(event, entry, properties)) {
        block = convertDemod(*value, allocator, path, result.events);
      }
      break;
    case VX_VALUE_TYPE_PID_VECTOR:
      if (auto value = decode<KvtPidVectorData>(event, entry, properties)) {
        block = convertPid(*value, allocator, path, result.events);
      }
      break;
    // Boxcar is the one type left after canProcess; a type added there needs its own case here.
    default:
      if (auto value = decode<KvtBoxcarVectorData>(event, entry, properties)) {
        block = convertBoxcar(*value, allocator, path, result.events);
      }
      break;
  }
  // An incomplete or failed transfer ends here and leaves the trigger indices as they were.
  if (!block) {
    return result;
  }
  const uint32_t index = block->triggerIndex;
  // Indices 7, 7, 8 on a new path give a trigger with relative index 0, then a duplicate without a
  // trigger, then a trigger with relative index 1. The samples are returned in all three cases. A
  // repeated index 0 yields neither a trigger nor a duplicate.
  const bool repeated = entry.lastTriggerIndex && *entry.lastTriggerIndex == index;
  if (repeated && index != 0) {
    logging::detail::ThrottledLogRecord(logging::detail::SeverityWithLocation(Severity::warning), 5)
        << "Duplicated trigger index (" << index << ") found.";
    result.duplicated = true;
  }
  if (!repeated) {
    entry.firstTriggerIndex = entry.firstTriggerIndex.value_or(index);
    entry.lastTriggerIndex = index;
    TriggerTime& trigger = result.trigger.emplace();
    trigger.timestamp = block->timestamp;
    trigger.triggerBits = block->triggerByte;
    trigger.sourcePath = path;
    trigger.triggerIndex = index;
    // Both operands are 32-bit unsigned, so the distance survives a wrap of the counter: first
    // 0xFFFFFFFF and now 1 gives 2.
    trigger.relativeTriggerIndex = index - *entry.firstTriggerIndex;
    trigger.sampleInterval = block->sampleInterval;
  }
  return result;
}

void KvtEventProcessor::erase(const std::string& path) {
  std::erase_if(entries_, [&path](const auto& entry) { return boost::algorithm::iequals(entry.first, path); });
}

bool KvtSampleSource::converts(uint32_t valueType) {
  return valueType == VX_VALUE_TYPE_DEMOD_VECTOR || valueType == VX_VALUE_TYPE_BOXCAR_VECTOR;
}

std::optional<VxEventHolder> KvtSampleSource::poll(ClientSession& session, VxEventAllocator& allocator,
                                                   std::chrono::milliseconds timeout) {
  // Queued events go out first; the session is polled, and the timeout applies, once the queue is
  // empty.
  if (converted_.empty()) {
    std::optional<VxEventHolder> polled = session.pollData(SubscriptionGroupId(1), allocator, timeout);
    if (!polled || polled->empty() || !converts(polled->rawEvent().valueType)) {
      return polled;
    }
    // The trigger and the duplicate mark of the result are not used on this path.
    std::vector<VxEventHolder> events = processor_.process(*polled, session, allocator).events;
    std::move(events.begin(), events.end(), std::back_inserter(converted_));
    // One polled event is handled per call, so an empty return can also mean that a part of a
    // vector has just been taken in.
    if (converted_.empty()) {
      return std::nullopt;
    }
  }
  VxEventHolder next = std::move(converted_.front());
  converted_.pop_front();
  return next;
}

// Clearing the processor also drops the trigger indices of each path, so numbering starts anew.
void KvtSampleSource::clear() {
  converted_.clear();
  processor_.clear();
}

}  // namespace oxmira::detail
