/*
 * Turns polled events into the statistics of one grid point. A compile-time reader for an element
 * type knows its record layout, the value types it accepts and its statistics kind;
 * `BasicEventStatistics` is written once against that interface and does nothing for a type
 * without a reader. Data goes from the raw payload through the reader into the statistics of the
 * base class, which also keeps the resume index and the last timestamp between calls. The set of
 * averaged types is spelled out in the reader specialisations and again in `isAveragedValueType`,
 * and the two must agree.
 */
#include "modules/sweeper/sweep_event_statistics.h"

#include <cmath>
#include <cstring>
#include <string>
#include <type_traits>

#include "errors/exception.h"
#include "nodes/common/core_records.h"
#include "nodes/common/core_samples.h"
#include "nodes/common/core_scalar.h"

namespace oxmira::detail {

namespace {

// How the values of one element type are read from an event and added.
template <typename T>
struct SweepValueReader {
  // The default for a type without a specialisation below. `reset` and `process` test it with `if
  // constexpr`, so such a type compiles without the other reader functions.
  static constexpr bool averaged = false;
};

// The bytes are copied into a local record because the payload need not be aligned for Record and
// a pointer cast would break the aliasing rules. The caller must keep `index` below the event's
// count.
template <typename Record>
Record readRecord(const VXEvent& event, size_t index) {
  Record record;
  std::memcpy(&record, event.payload + index * sizeof(Record), sizeof(Record));
  return record;
}

// Relies on the timestamp being the first eight bytes of Record. With records of 16 bytes, index 3
// reads bytes 48 to 55.
template <typename Record>
uint64_t recordTimestamp(const VXEvent& event, size_t index) {
  uint64_t timestamp = 0;
  std::memcpy(&timestamp, event.payload + index * sizeof(Record), sizeof(timestamp));
  return timestamp;
}

// Records that carry their timestamp first and are added whole.
template <typename Record, VXValueType_enum Type>
struct SampleReader {
  static constexpr bool averaged = true;
  static bool accepts(uint32_t valueType) { return valueType == Type; }
  static bool timestamped(uint32_t) { return true; }
  static uint64_t timestamp(const VXEvent& event, size_t i) { return recordTimestamp<Record>(event, i); }
  // True when the value was added.
  static bool add(NodeStatistics& statistics, const VXEvent& event, size_t i) {
    statistics.addData(readRecord<Record>(event, i));
    return true;
  }
};

template <>
struct SweepValueReader<CoreDemodSample> : SampleReader<VXDemodSample, VX_VALUE_TYPE_DEMOD_SAMPLE> {
  static void init(NodeStatistics& statistics, bool unwrap) { statistics.init<DemodStatistics>(unwrap); }
};

template <>
struct SweepValueReader<CoreImpedanceSample> : SampleReader<VXImpedanceSample, VX_VALUE_TYPE_IMPEDANCE_SAMPLE> {
  static void init(NodeStatistics& statistics, bool unwrap) { statistics.init<ImpedanceStatistics>(unwrap); }
};

template <>
struct SweepValueReader<CoreAuxInSample> : SampleReader<VXAuxInSample, VX_VALUE_TYPE_AUXIN_SAMPLE> {
  static void init(NodeStatistics& statistics, bool) { statistics.init<AuxInStatistics>(); }
};

template <>
struct SweepValueReader<CoreCounterSample> : SampleReader<VXCntSample, VX_VALUE_TYPE_CNT_SAMPLE> {
  static void init(NodeStatistics& statistics, bool) { statistics.init<Statistics>(); }
  // Hides the `add` of SampleReader: only the counter of the record is averaged, so plain
  // `Statistics` are enough here.
  static bool add(NodeStatistics& statistics, const VXEvent& event, size_t i) {
    statistics.addData(static_cast<int>(readRecord<VXCntSample>(event, i).counter));
    return true;
  }
};

// Numbers with (type Timestamped) or without (type Plain) timestamps; NaN doubles are never counted.
template <typename Number, VXValueType_enum Plain, VXValueType_enum Timestamped>
struct NumberReader {
  // Layout of a timestamped number in the payload. The timestamp has to stay first, because
  // `recordTimestamp` reads it from the start of the record.
  struct Stamped {
    uint64_t timestamp;
    Number value;
  };
  static constexpr bool averaged = true;
  static void init(NodeStatistics& statistics, bool) { statistics.init<Statistics>(); }
  // Both forms are accepted whichever one the statistics were made for: a reader of doubles takes
  // plain and timestamped doubles but refuses integers.
  static bool accepts(uint32_t valueType) { return valueType == Plain || valueType == Timestamped; }
  static bool timestamped(uint32_t valueType) { return valueType == Timestamped; }
  static uint64_t timestamp(const VXEvent& event, size_t i) { return recordTimestamp<Stamped>(event, i); }
  static bool add(NodeStatistics& statistics, const VXEvent& event, size_t i) {
    // The event's value type decides the stride, for doubles 16 bytes with a timestamp and 8
    // without. The wrong stride would read timestamps as values.
    const Number value = event.valueType == Timestamped ? readRecord<Stamped>(event, i).value
                                                        : readRecord<Number>(event, i);
    // Integers have no NaN, so the test is compiled for floating point only. Returning false also
    // keeps `process` from taking over the timestamp of a value that was not counted.
    if constexpr (std::is_floating_point_v<Number>) {
      if (std::isnan(value)) {
        return false;
      }
    }
    statistics.addData(value);
    return true;
  }
};

template <>
struct SweepValueReader<double>
    : NumberReader<double, VX_VALUE_TYPE_DOUBLE_DATA, VX_VALUE_TYPE_DOUBLE_DATA_TS> {};

template <>
struct SweepValueReader<int64_t>
    : NumberReader<int64_t, VX_VALUE_TYPE_INTEGER_DATA, VX_VALUE_TYPE_INTEGER_DATA_TS> {};

template <typename T>
std::shared_ptr<EventStatistics> makeStatistics(bool hasTimestamp, size_t deviceIndex, size_t demodIndex,
                                                bool unwrap) {
  return std::make_shared<BasicEventStatistics<T>>(hasTimestamp, deviceIndex, demodIndex, unwrap);
}

}  // namespace

template <typename T>
BasicEventStatistics<T>::BasicEventStatistics(bool hasTimestamp, size_t deviceIndex, size_t demodIndex, bool unwrap)
    : EventStatistics(hasTimestamp, deviceIndex, demodIndex, unwrap) {
  // During construction the virtual call resolves to this class, so the statistics have their kind
  // before the first event arrives.
  reset();
}

template <typename T>
void BasicEventStatistics<T>::reset() {
  if constexpr (SweepValueReader<T>::averaged) {
    SweepValueReader<T>::init(statistics(), unwrap());
  } else {
    // Types that are not averaged still get an initialised, empty statistics object.
    statistics().template init<Statistics>();
  }
}

template <typename T>
bool BasicEventStatistics<T>::process(const VXEvent& event, uint64_t startTimestamp, size_t requiredCount) {
  using Reader = SweepValueReader<T>;
  if constexpr (!Reader::averaged) {
    return false;
  } else {
    if (!Reader::accepts(event.valueType)) {
      return false;
    }
    const bool stamped = Reader::timestamped(event.valueType);
    const size_t count = event.count;
    for (size_t i = nextProcessingIndex(); i < count; ++i) {
      // The count is tested before the value is read, so the value at `i` is left for the next
      // point. Example with a start of 100, two required values and stamps 90, 100, 110, 120, 130:
      // the first two are skipped, 110 and 120 are added, and at index 4 the position is stored
      // and true returned.
      if (size() >= requiredCount) {
        setNextProcessingIndex(i);
        return true;
      }
      if (stamped) {
        const uint64_t timestamp = Reader::timestamp(event, i);
        // The time test must come first, since `add` changes the statistics. The last timestamp
        // follows only values that were really added.
        if (timestamp > startTimestamp && Reader::add(statistics(), event, i)) {
          setLastTimestamp(timestamp);
        }
      } else if (lastTimestamp() > startTimestamp) {
        // Plain values carry no time of their own, so they count only once the node's last
        // timestamp is past the start. This method does not advance that timestamp for them.
        Reader::add(statistics(), event, i);
      }
    }
    // The loop moves the index only when it returns, so this looks at the value where the call
    // began. The last timestamp thus advances even if nothing was added: with a start of 100,
    // stamps 90 and 95 and a last timestamp of 80, it becomes 90.
    if (stamped && nextProcessingIndex() < count) {
      const uint64_t timestamp = Reader::timestamp(event, nextProcessingIndex());
      if (timestamp > lastTimestamp()) {
        setLastTimestamp(timestamp);
      }
    }
    return false;
  }
}

// The member templates are defined in this file only, so a type used from another source file
// needs its instantiation here or linking fails.
template class BasicEventStatistics<CoreDemodSample>;
template class BasicEventStatistics<CoreImpedanceSample>;
template class BasicEventStatistics<CoreAuxInSample>;
template class BasicEventStatistics<CoreCounterSample>;
template class BasicEventStatistics<double>;
template class BasicEventStatistics<int64_t>;
template class BasicEventStatistics<CorePwaWave>;
template class BasicEventStatistics<CoreScopeWave>;
template class BasicEventStatistics<CoreDioSample>;
template class BasicEventStatistics<std::string>;
template class BasicEventStatistics<CoreString>;
template class BasicEventStatistics<CoreTreeChange>;
template class BasicEventStatistics<CoreAsyncReply>;
template class BasicEventStatistics<CoreVectorData>;

// Device index, demodulator index and unwrapping are passed on only for demodulator and impedance
// samples; other types get zeros and false. The first argument of `makeStatistics` tells whether
// the value type carries timestamps.
std::shared_ptr<EventStatistics> makeSweepEventStatistics(VXValueType_enum valueType, size_t deviceIndex,
                                                          size_t demodIndex, bool unwrap, int apiLevel) {
  switch (valueType) {
    case VX_VALUE_TYPE_DOUBLE_DATA:
      return makeStatistics<double>(false, 0, 0, false);
    case VX_VALUE_TYPE_INTEGER_DATA:
      return makeStatistics<int64_t>(false, 0, 0, false);
    case VX_VALUE_TYPE_DEMOD_SAMPLE:
      return makeStatistics<CoreDemodSample>(true, deviceIndex, demodIndex, unwrap);
    case VX_VALUE_TYPE_SCOPE_WAVE_OLD:
      return makeStatistics<CoreScopeWave>(false, 0, 0, false);
    case VX_VALUE_TYPE_AUXIN_SAMPLE:
      return makeStatistics<CoreAuxInSample>(true, 0, 0, false);
    case VX_VALUE_TYPE_DIO_SAMPLE:
      return makeStatistics<CoreDioSample>(true, 0, 0, false);
    case VX_VALUE_TYPE_BYTE_ARRAY:
      return makeStatistics<std::string>(false, 0, 0, false);
    case VX_VALUE_TYPE_PWA_WAVE:
      return makeStatistics<CorePwaWave>(true, 0, 0, false);
    case VX_VALUE_TYPE_TREE_CHANGE_DATA_OLD:
      return makeStatistics<CoreTreeChange>(false, 0, 0, false);
    case VX_VALUE_TYPE_DOUBLE_DATA_TS:
      return makeStatistics<double>(true, 0, 0, false);
    case VX_VALUE_TYPE_INTEGER_DATA_TS:
      return makeStatistics<int64_t>(true, 0, 0, false);
    case VX_VALUE_TYPE_SCOPE_WAVE:
    case VX_VALUE_TYPE_SCOPE_WAVE_EX:
      return makeStatistics<CoreScopeWave>(true, 0, 0, false);
    case VX_VALUE_TYPE_BYTE_ARRAY_TS:
      // Level 5 gives `std::string`, level 6 `CoreString`. Neither has a reader, so the level does
      // not affect averaging.
      if (apiLevel < 6) {
        return makeStatistics<std::string>(true, 0, 0, false);
      }
      return makeStatistics<CoreString>(true, 0, 0, false);
    case VX_VALUE_TYPE_CNT_SAMPLE:
      return makeStatistics<CoreCounterSample>(true, 0, 0, false);
    case VX_VALUE_TYPE_TREE_CHANGE_DATA:
      return makeStatistics<CoreTreeChange>(true, 0, 0, false);
    case VX_VALUE_TYPE_ASYNC_REPLY:
      return makeStatistics<CoreAsyncReply>(true, 0, 0, false);
    case VX_VALUE_TYPE_VECTOR_DATA:
      return makeStatistics<CoreVectorData>(true, 0, 0, false);
    case VX_VALUE_TYPE_IMPEDANCE_SAMPLE:
      return makeStatistics<CoreImpedanceSample>(true, deviceIndex, demodIndex, unwrap);
    default:
      throwWithLocation(Exception("Unknown event type."));
  }
}

// Lists the value types whose element type has a reader above; a new reader needs its value types
// added here. An unknown type gives false, whereas `makeSweepEventStatistics` throws for it.
bool isAveragedValueType(VXValueType_enum valueType) {
  switch (valueType) {
    case VX_VALUE_TYPE_DOUBLE_DATA:
    case VX_VALUE_TYPE_INTEGER_DATA:
    case VX_VALUE_TYPE_DEMOD_SAMPLE:
    case VX_VALUE_TYPE_AUXIN_SAMPLE:
    case VX_VALUE_TYPE_DOUBLE_DATA_TS:
    case VX_VALUE_TYPE_INTEGER_DATA_TS:
    case VX_VALUE_TYPE_CNT_SAMPLE:
    case VX_VALUE_TYPE_IMPEDANCE_SAMPLE:
      return true;
    default:
      return false;
  }
}

}  // namespace oxmira::detail
