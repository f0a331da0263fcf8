// Chunks of samples: one array per sample field, filled in one pass over the samples.

#include <complex>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "io/protocol/device/vxcom/kvt_data.h"
#include "modules/common/mat_interface/mat_elements.h"
#include "modules/common/mat_interface/mat_encoding.h"
#include "modules/common/mat_interface/mat_interface.h"
#include "nodes/common/chunk_header.h"
#include "nodes/common/container/vx_data_chunk.h"
#include "nodes/common/core_samples.h"
#include "nodes/common/core_scalar.h"
#include "nodes/common/core_trigger_sample.h"
#include "nodes/common/results/kvt_vector_data.h"

namespace oxmira {

namespace {

using mat::makeArray;
using mat::Shape;

// One value vector per field, sized for the chunk before the pass.
template <typename T>
std::vector<T> column(size_t count) {
  std::vector<T> values;
  values.reserve(count);
  return values;
}

// The fields of a sample structure in order: "header" (when the type has it), the arrays, "time" (when the
// type has it).
struct SampleStruct {
  std::shared_ptr<mat::MATStruct> element;
  size_t next = 0;

  SampleStruct& add(const mat::MATBase::Ptr_t& value) {
    element->addElement(0, next++, value);
    return *this;
  }
  template <typename T>
  SampleStruct& add(Shape shape, std::vector<T>& values) {
    return add(makeArray(shape, values));
  }
};

template <typename T>
SampleStruct sampleStruct(const std::vector<std::string>& fields, const VxDataChunk<T>& chunk, bool withHeader) {
  SampleStruct result{mat::makeStruct("", 1, fields)};
  if (withHeader) {
    result.add(mat::headerElement(chunk.header));
  }
  return result;
}

template <typename T>
Shape gridShapeOf(const VxDataChunk<T>& chunk) {
  return mat::gridShape(chunk.header.get(), chunk.data.size());
}

}  // namespace

MATInterface::MATInterface(const VxDataChunk<CoreDemodSample>& chunk, bool /*hasTimestamp*/) {
  static const std::vector<std::string> kFields{"header", "timestamp", "x",      "y",      "frequency",
                                                "phase",  "bits",      "auxin0", "auxin1", "time"};
  const size_t n = chunk.data.size();
  const Shape shape = gridShapeOf(chunk);
  auto timestamp = column<uint64_t>(n);
  auto x = column<double>(n), y = column<double>(n), frequency = column<double>(n), phase = column<double>(n);
  auto bits = column<uint32_t>(n);
  auto auxin0 = column<double>(n), auxin1 = column<double>(n);
  mat::forEachInFileOrder(n, shape, [&](size_t i) {
    const CoreDemodSample& s = chunk.data[i];
    timestamp.push_back(s.timestamp);
    x.push_back(s.x);
    y.push_back(s.y);
    frequency.push_back(s.frequency);
    phase.push_back(s.phase);
    bits.push_back(s.dio);
    auxin0.push_back(s.auxin0);
    auxin1.push_back(s.auxin1);
  });
  element_ = sampleStruct(kFields, chunk, true)
                 .add(shape, timestamp)
                 .add(shape, x)
                 .add(shape, y)
                 .add(shape, frequency)
                 .add(shape, phase)
                 .add(shape, bits)
                 .add(shape, auxin0)
                 .add(shape, auxin1)
                 .add(mat::timeElement(chunk.time))
                 .element;
}

MATInterface::MATInterface(const VxDataChunk<CoreAuxInSample>& chunk, bool /*hasTimestamp*/) {
  static const std::vector<std::string> kFields{"header", "timestamp", "ch0", "ch1", "time"};
  const size_t n = chunk.data.size();
  const Shape shape = gridShapeOf(chunk);
  auto timestamp = column<uint64_t>(n);
  auto ch0 = column<double>(n), ch1 = column<double>(n);
  mat::forEachInFileOrder(n, shape, [&](size_t i) {
    timestamp.push_back(chunk.data[i].timestamp);
    ch0.push_back(chunk.data[i].auxin0);
    ch1.push_back(chunk.data[i].auxin1);
  });
  element_ = sampleStruct(kFields, chunk, true)
                 .add(shape, timestamp)
                 .add(shape, ch0)
                 .add(shape, ch1)
                 .add(mat::timeElement(chunk.time))
                 .element;
}

MATInterface::MATInterface(const VxDataChunk<CoreDioSample>& chunk, bool /*hasTimestamp*/) {
  static const std::vector<std::string> kFields{"header", "timestamp", "bits", "time"};
  const size_t n = chunk.data.size();
  const Shape shape = gridShapeOf(chunk);
  auto timestamp = column<uint64_t>(n);
  auto bits = column<uint32_t>(n);
  mat::forEachInFileOrder(n, shape, [&](size_t i) {
    timestamp.push_back(chunk.data[i].timestamp);
    bits.push_back(chunk.data[i].dio);
  });
  element_ =
      sampleStruct(kFields, chunk, true).add(shape, timestamp).add(shape, bits).add(mat::timeElement(chunk.time)).element;
}

MATInterface::MATInterface(const VxDataChunk<CoreDouble>& chunk, bool /*hasTimestamp*/) {
  static const std::vector<std::string> kFields{"header", "timestamp", "value"};
  const size_t n = chunk.data.size();
  const Shape shape = gridShapeOf(chunk);
  auto timestamp = column<uint64_t>(n);
  auto value = column<double>(n);
  mat::forEachInFileOrder(n, shape, [&](size_t i) {
    timestamp.push_back(chunk.data[i].timestamp);
    value.push_back(chunk.data[i].value);
  });
  element_ = sampleStruct(kFields, chunk, true).add(shape, timestamp).add(shape, value).element;
}

MATInterface::MATInterface(const VxDataChunk<CoreComplex>& chunk, bool /*hasTimestamp*/) {
  static const std::vector<std::string> kFields{"header", "timestamp", "value"};
  const size_t n = chunk.data.size();
  const Shape shape = gridShapeOf(chunk);
  auto timestamp = column<uint64_t>(n);
  auto real = column<double>(n), imag = column<double>(n);
  mat::forEachInFileOrder(n, shape, [&](size_t i) {
    timestamp.push_back(chunk.data[i].timestamp);
    real.push_back(chunk.data[i].value.real());
    imag.push_back(chunk.data[i].value.imag());
  });
  element_ = sampleStruct(kFields, chunk, true)
                 .add(shape, timestamp)
                 .add(mat::makeComplexArray(shape, real, imag))
                 .element;
}

MATInterface::MATInterface(const VxDataChunk<CoreImpedanceSample>& chunk, bool /*hasTimestamp*/) {
  static const std::vector<std::string> kFields{"header", "timestamp", "z",      "frequency", "phase", "flags",
                                                "param0", "param1",    "drive", "bias",      "time"};
  const size_t n = chunk.data.size();
  const Shape shape = gridShapeOf(chunk);
  auto timestamp = column<uint64_t>(n);
  auto realz = column<double>(n), imagz = column<double>(n), frequency = column<double>(n);
  auto phase = column<double>(n), param0 = column<double>(n), param1 = column<double>(n);
  auto drive = column<double>(n), bias = column<double>(n);
  auto flags = column<uint32_t>(n);
  mat::forEachInFileOrder(n, shape, [&](size_t i) {
    const CoreImpedanceSample& s = chunk.data[i];
    timestamp.push_back(s.timestamp);
    realz.push_back(s.realz);
    imagz.push_back(s.imagz);
    frequency.push_back(s.frequency);
    phase.push_back(s.phase);
    flags.push_back(s.flags);
    param0.push_back(s.param0);
    param1.push_back(s.param1);
    drive.push_back(s.drive);
    bias.push_back(s.bias);
  });
  element_ = sampleStruct(kFields, chunk, true)
                 .add(shape, timestamp)
                 .add(mat::makeComplexArray(shape, realz, imagz))
                 .add(shape, frequency)
                 .add(shape, phase)
                 .add(shape, flags)
                 .add(shape, param0)
                 .add(shape, param1)
                 .add(shape, drive)
                 .add(shape, bias)
                 .add(mat::timeElement(chunk.time))
                 .element;
}

MATInterface::MATInterface(const VxDataChunk<CoreCounterSample>& chunk, bool /*hasTimestamp*/) {
  static const std::vector<std::string> kFields{"header", "timestamp", "counter", "trigger"};
  const size_t n = chunk.data.size();
  const Shape shape = mat::rowShape(n);
  auto timestamp = column<uint64_t>(n);
  auto counter = column<int32_t>(n);
  auto trigger = column<uint32_t>(n);
  for (const CoreCounterSample& s : chunk.data) {
    timestamp.push_back(s.timestamp);
    counter.push_back(s.counter);
    trigger.push_back(s.trigger);
  }
  element_ = sampleStruct(kFields, chunk, true).add(shape, timestamp).add(shape, counter).add(shape, trigger).element;
}

MATInterface::MATInterface(const VxDataChunk<CoreTriggerSample>& chunk, bool /*hasTimestamp*/) {
  static const std::vector<std::string> kFields{"header",        "timestamp",  "sampletick", "trigger",
                                                "missedtrigger", "awgtrigger", "dio",        "sequenceindex"};
  const size_t n = chunk.data.size();
  const Shape shape = mat::rowShape(n);
  auto timestamp = column<uint64_t>(n), sampletick = column<uint64_t>(n);
  auto trigger = column<uint32_t>(n), missed = column<uint32_t>(n), awg = column<uint32_t>(n);
  auto dio = column<uint32_t>(n), sequence = column<uint32_t>(n);
  for (const CoreTriggerSample& s : chunk.data) {
    timestamp.push_back(s.timestamp);
    sampletick.push_back(s.sampletick);
    trigger.push_back(s.trigger);
    missed.push_back(s.missedtriggers);
    awg.push_back(s.awgtrigger);
    dio.push_back(s.dio);
    sequence.push_back(s.sequenceindex);
  }
  element_ = sampleStruct(kFields, chunk, true)
                 .add(shape, timestamp)
                 .add(shape, sampletick)
                 .add(shape, trigger)
                 .add(shape, missed)
                 .add(shape, awg)
                 .add(shape, dio)
                 .add(shape, sequence)
                 .element;
}

MATInterface::MATInterface(const VxDataChunk<KvtPidVectorData>& chunk, bool /*hasTimestamp*/) {
  static const std::vector<std::string> kFields{"timestamp", "shift", "error", "value"};
  constexpr size_t kSampleBytes = 16;
  size_t total = 0;
  for (const KvtPidVectorData& record : chunk.data) {
    total += record.vectorData().size() / kSampleBytes;
  }
  auto timestamp = column<uint64_t>(total);
  auto shift = column<double>(total), error = column<double>(total), value = column<double>(total);
  for (const KvtPidVectorData& record : chunk.data) {
    const vxcom::KvtPidData::View view = record.dataView();
    const auto& header = view.header;
    const auto scaleValue = vxcom::scalingFunction(header.valueScaling);
    const auto scaleError = vxcom::scalingFunction(header.errorScaling);
    const size_t count = view.payload.size() / kSampleBytes;
    for (size_t i = 0; i < count; ++i) {
      int64_t raw[2];
      std::memcpy(raw, view.payload.data() + i * kSampleBytes, kSampleBytes);
      timestamp.push_back(header.timestamp + i * header.timestampDiff);
      // The difference wraps like the device's 64-bit arithmetic instead of overflowing.
      const auto relative = static_cast<int64_t>(static_cast<uint64_t>(raw[0]) - static_cast<uint64_t>(header.centerPoint));
      shift.push_back(scaleValue(relative));
      error.push_back(scaleError(raw[1]));
      value.push_back(scaleValue(raw[0]));
    }
  }
  const Shape shape = mat::rowShape(timestamp.size());
  element_ = sampleStruct(kFields, chunk, false)
                 .add(shape, timestamp)
                 .add(shape, shift)
                 .add(shape, error)
                 .add(shape, value)
                 .element;
}

}  // namespace oxmira
