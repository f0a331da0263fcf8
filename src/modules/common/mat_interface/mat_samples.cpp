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

using mat::columnArray;
using mat::Shape;

// A 1 x 1 structure filled field by field in order: "header" first where the type has it, "time" last.
class SampleStruct {
 public:
  explicit SampleStruct(const std::vector<std::string>& fields) : element_(mat::makeStruct("", 1, fields)) {}

  SampleStruct& add(const mat::MATBase::Ptr_t& value) {
    element_->addElement(0, next_++, value);
    return *this;
  }
  std::shared_ptr<mat::MATStruct> element() const { return element_; }

 private:
  std::shared_ptr<mat::MATStruct> element_;
  size_t next_ = 0;
};

template <typename T>
Shape gridShapeOf(const VxDataChunk<T>& chunk) {
  return mat::gridShape(chunk.header.get(), chunk.data.size());
}

}  // namespace

MATInterface::MATInterface(const VxDataChunk<CoreDemodSample>& chunk, bool /*hasTimestamp*/,
                           std::shared_ptr<const void> owner) {
  static const std::vector<std::string> kFields{"header", "timestamp", "x",      "y",      "frequency",
                                                "phase",  "bits",      "auxin0", "auxin1", "time"};
  const auto held = mat::holdChunk(chunk, std::move(owner));
  const Shape shape = gridShapeOf(chunk);
  using S = CoreDemodSample;
  element_ = SampleStruct(kFields)
                 .add(mat::headerElement(chunk.header))
                 .add(columnArray<&S::timestamp>(held, shape))
                 .add(columnArray<&S::x>(held, shape))
                 .add(columnArray<&S::y>(held, shape))
                 .add(columnArray<&S::frequency>(held, shape))
                 .add(columnArray<&S::phase>(held, shape))
                 .add(columnArray<&S::dio>(held, shape))
                 .add(columnArray<&S::auxin0>(held, shape))
                 .add(columnArray<&S::auxin1>(held, shape))
                 .add(mat::timeElement(chunk.time))
                 .element();
}

MATInterface::MATInterface(const VxDataChunk<CoreAuxInSample>& chunk, bool /*hasTimestamp*/,
                           std::shared_ptr<const void> owner) {
  static const std::vector<std::string> kFields{"header", "timestamp", "ch0", "ch1", "time"};
  const auto held = mat::holdChunk(chunk, std::move(owner));
  const Shape shape = gridShapeOf(chunk);
  using S = CoreAuxInSample;
  element_ = SampleStruct(kFields)
                 .add(mat::headerElement(chunk.header))
                 .add(columnArray<&S::timestamp>(held, shape))
                 .add(columnArray<&S::auxin0>(held, shape))
                 .add(columnArray<&S::auxin1>(held, shape))
                 .add(mat::timeElement(chunk.time))
                 .element();
}

MATInterface::MATInterface(const VxDataChunk<CoreDioSample>& chunk, bool /*hasTimestamp*/,
                           std::shared_ptr<const void> owner) {
  static const std::vector<std::string> kFields{"header", "timestamp", "bits", "time"};
  const auto held = mat::holdChunk(chunk, std::move(owner));
  const Shape shape = gridShapeOf(chunk);
  element_ = SampleStruct(kFields)
                 .add(mat::headerElement(chunk.header))
                 .add(columnArray<&CoreDioSample::timestamp>(held, shape))
                 .add(columnArray<&CoreDioSample::dio>(held, shape))
                 .add(mat::timeElement(chunk.time))
                 .element();
}

MATInterface::MATInterface(const VxDataChunk<CoreDouble>& chunk, bool /*hasTimestamp*/,
                           std::shared_ptr<const void> owner) {
  static const std::vector<std::string> kFields{"header", "timestamp", "value"};
  const auto held = mat::holdChunk(chunk, std::move(owner));
  const Shape shape = gridShapeOf(chunk);
  element_ = SampleStruct(kFields)
                 .add(mat::headerElement(chunk.header))
                 .add(columnArray<&CoreDouble::timestamp>(held, shape))
                 .add(columnArray<&CoreDouble::value>(held, shape))
                 .element();
}

MATInterface::MATInterface(const VxDataChunk<CoreComplex>& chunk, bool /*hasTimestamp*/,
                           std::shared_ptr<const void> owner) {
  static const std::vector<std::string> kFields{"header", "timestamp", "value"};
  const auto held = mat::holdChunk(chunk, std::move(owner));
  const Shape shape = gridShapeOf(chunk);
  element_ = SampleStruct(kFields)
                 .add(mat::headerElement(chunk.header))
                 .add(columnArray<&CoreComplex::timestamp>(held, shape))
                 .add(mat::complexColumnArray(
                     held, shape, [](const CoreComplex& s) { return s.value.real(); },
                     [](const CoreComplex& s) { return s.value.imag(); }))
                 .element();
}

MATInterface::MATInterface(const VxDataChunk<CoreImpedanceSample>& chunk, bool /*hasTimestamp*/,
                           std::shared_ptr<const void> owner) {
  static const std::vector<std::string> kFields{"header", "timestamp", "z",      "frequency", "phase", "flags",
                                                "param0", "param1",    "drive", "bias",      "time"};
  const auto held = mat::holdChunk(chunk, std::move(owner));
  const Shape shape = gridShapeOf(chunk);
  using S = CoreImpedanceSample;
  element_ = SampleStruct(kFields)
                 .add(mat::headerElement(chunk.header))
                 .add(columnArray<&S::timestamp>(held, shape))
                 .add(mat::complexColumnArray(
                     held, shape, [](const S& s) { return s.realz; }, [](const S& s) { return s.imagz; }))
                 .add(columnArray<&S::frequency>(held, shape))
                 .add(columnArray<&S::phase>(held, shape))
                 .add(columnArray<&S::flags>(held, shape))
                 .add(columnArray<&S::param0>(held, shape))
                 .add(columnArray<&S::param1>(held, shape))
                 .add(columnArray<&S::drive>(held, shape))
                 .add(columnArray<&S::bias>(held, shape))
                 .add(mat::timeElement(chunk.time))
                 .element();
}

MATInterface::MATInterface(const VxDataChunk<CoreCounterSample>& chunk, bool /*hasTimestamp*/,
                           std::shared_ptr<const void> owner) {
  static const std::vector<std::string> kFields{"header", "timestamp", "counter", "trigger"};
  const auto held = mat::holdChunk(chunk, std::move(owner));
  const Shape shape = mat::rowShape(chunk.data.size());
  using S = CoreCounterSample;
  element_ = SampleStruct(kFields)
                 .add(mat::headerElement(chunk.header))
                 .add(columnArray<&S::timestamp>(held, shape))
                 .add(columnArray<&S::counter>(held, shape))
                 .add(columnArray<&S::trigger>(held, shape))
                 .element();
}

MATInterface::MATInterface(const VxDataChunk<CoreTriggerSample>& chunk, bool /*hasTimestamp*/,
                           std::shared_ptr<const void> owner) {
  static const std::vector<std::string> kFields{"header",        "timestamp",  "sampletick", "trigger",
                                                "missedtrigger", "awgtrigger", "dio",        "sequenceindex"};
  const auto held = mat::holdChunk(chunk, std::move(owner));
  const Shape shape = mat::rowShape(chunk.data.size());
  using S = CoreTriggerSample;
  element_ = SampleStruct(kFields)
                 .add(mat::headerElement(chunk.header))
                 .add(columnArray<&S::timestamp>(held, shape))
                 .add(columnArray<&S::sampletick>(held, shape))
                 .add(columnArray<&S::trigger>(held, shape))
                 .add(columnArray<&S::missedtriggers>(held, shape))
                 .add(columnArray<&S::awgtrigger>(held, shape))
                 .add(columnArray<&S::dio>(held, shape))
                 .add(columnArray<&S::sequenceindex>(held, shape))
                 .element();
}

MATInterface::MATInterface(const VxDataChunk<KvtPidVectorData>& chunk, bool /*hasTimestamp*/, std::shared_ptr<const void> /*owner*/) {
  static const std::vector<std::string> kFields{"timestamp", "shift", "error", "value"};
  constexpr size_t kSampleBytes = 16;
  size_t total = 0;
  for (const KvtPidVectorData& record : chunk.data) {
    total += record.vectorData().size() / kSampleBytes;
  }
  std::vector<uint64_t> timestamp;
  std::vector<double> shift, error, value;
  timestamp.reserve(total);
  for (auto* values : {&shift, &error, &value}) {
    values->reserve(total);
  }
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
  element_ = SampleStruct(kFields)
                 .add(mat::makeArray(shape, timestamp))
                 .add(mat::makeArray(shape, shift))
                 .add(mat::makeArray(shape, error))
                 .add(mat::makeArray(shape, value))
                 .element();
}

}  // namespace oxmira
