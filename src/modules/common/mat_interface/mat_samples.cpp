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

using mat::Shape;

// How the samples of a chunk are arranged: with a 2 x 3 chunk header, six samples become a 2 x 3
// array under `grid` and a 1 x 6 array under `row`.
enum class Layout { grid, row };

// The 1 x 1 structure of a sample chunk, filled field by field in order: "header" first, then the arrays of
// the sample fields (drawn from the chunk when written), "time" last where the type has it.
template <typename Sample>
class SampleStruct {
 public:
  // `fields` must name the arrays in the order in which the calls that follow add them, because
  // values are matched to names by position alone. The header always takes position 0, so its name
  // has to come first.
  SampleStruct(const std::vector<std::string>& fields, const VxDataChunk<Sample>& chunk,
               std::shared_ptr<const void> owner, Layout layout)
      : element_(mat::makeStruct("", 1, fields)),
        chunk_(mat::holdChunk(chunk, std::move(owner))),
        shape_(layout == Layout::grid ? mat::gridShape(chunk.header.get(), chunk.data.size())
                                      : mat::rowShape(chunk.data.size())) {
    add(mat::headerElement(chunk.header));
  }

  // One array per member, in order.
  template <auto... Members>
  SampleStruct& columns() {
    (add(mat::columnArray<Members>(chunk_, shape_)), ...);
    // The comma fold above runs strictly left to right, which is what ties the order of the
    // template arguments to the order of the field names.
    return *this;
  }
  // Adds one complex array in a single field position, for samples whose two parts are not each a
  // column of their own. `real` and `imag` each take a sample and return one part.
  template <typename Real, typename Imag>
  SampleStruct& complexColumn(Real real, Imag imag) {
    return add(mat::complexColumnArray(chunk_, shape_, real, imag));
  }
  // Has to be the last call before `element()`, since it takes the next free position and the
  // "time" name stands at the end of the lists.
  SampleStruct& time() { return add(mat::timeElement(chunk_->time)); }
  std::shared_ptr<mat::MATStruct> element() const { return element_; }

 private:
  // Every field goes through here, so `next_` equals the number of fields filled so far. One call
  // too many would address a position beyond the names given to the constructor.
  SampleStruct& add(const mat::MATBase::Ptr_t& value) {
    element_->addElement(0, next_++, value);
    return *this;
  }

  std::shared_ptr<mat::MATStruct> element_;
  // Handed to each column array, which lets the arrays draw their values after this short-lived
  // builder is gone.
  std::shared_ptr<const VxDataChunk<Sample>> chunk_;
  Shape shape_;
  size_t next_ = 0;
};

}  // namespace

MATInterface::MATInterface(const VxDataChunk<CoreDemodSample>& chunk, bool /*hasTimestamp*/,
                           std::shared_ptr<const void> owner) {
  // The header is field 0, the eight members below fill 1 to 8 and the time record 9. Names and
  // members are paired by position only: "bits" holds `dio`. A new field needs a name and a member
  // at the same place.
  static const std::vector<std::string> kFields{"header", "timestamp", "x",      "y",      "frequency",
                                                "phase",  "bits",      "auxin0", "auxin1", "time"};
  using S = CoreDemodSample;
  element_ =
      SampleStruct<S>(kFields, chunk, std::move(owner), Layout::grid)
          .columns<&S::timestamp, &S::x, &S::y, &S::frequency, &S::phase, &S::dio, &S::auxin0, &S::auxin1>()
          .time()
          .element();
}

MATInterface::MATInterface(const VxDataChunk<CoreAuxInSample>& chunk, bool /*hasTimestamp*/,
                           std::shared_ptr<const void> owner) {
  // "ch0" and "ch1" are the names in the file for `auxin0` and `auxin1`.
  static const std::vector<std::string> kFields{"header", "timestamp", "ch0", "ch1", "time"};
  using S = CoreAuxInSample;
  element_ = SampleStruct<S>(kFields, chunk, std::move(owner), Layout::grid)
                 .columns<&S::timestamp, &S::auxin0, &S::auxin1>()
                 .time()
                 .element();
}

MATInterface::MATInterface(const VxDataChunk<CoreDioSample>& chunk, bool /*hasTimestamp*/,
                           std::shared_ptr<const void> owner) {
  static const std::vector<std::string> kFields{"header", "timestamp", "bits", "time"};
  using S = CoreDioSample;
  element_ = SampleStruct<S>(kFields, chunk, std::move(owner), Layout::grid)
                 .columns<&S::timestamp, &S::dio>()
                 .time()
                 .element();
}

MATInterface::MATInterface(const VxDataChunk<CoreDouble>& chunk, bool /*hasTimestamp*/,
                           std::shared_ptr<const void> owner) {
  // Without a "time" name there is no `time()` call below; it would add a fourth value to three
  // fields.
  static const std::vector<std::string> kFields{"header", "timestamp", "value"};
  using S = CoreDouble;
  element_ = SampleStruct<S>(kFields, chunk, std::move(owner), Layout::grid)
                 .columns<&S::timestamp, &S::value>()
                 .element();
}

MATInterface::MATInterface(const VxDataChunk<CoreComplex>& chunk, bool /*hasTimestamp*/,
                           std::shared_ptr<const void> owner) {
  // Both parts of `value` share field 2, so the structure has three fields, not four.
  static const std::vector<std::string> kFields{"header", "timestamp", "value"};
  using S = CoreComplex;
  element_ =
      SampleStruct<S>(kFields, chunk, std::move(owner), Layout::grid)
          .columns<&S::timestamp>()
          .complexColumn([](const S& s) { return s.value.real(); }, [](const S& s) { return s.value.imag(); })
          .element();
}

MATInterface::MATInterface(const VxDataChunk<CoreImpedanceSample>& chunk, bool /*hasTimestamp*/,
                           std::shared_ptr<const void> owner) {
  // `realz` and `imagz` merge into field 2, "z". The remaining members follow it in the list, so
  // the columns are added in two calls, one before and one after the complex array: field 1, then
  // fields 3 to 9, with the time record at 10.
  static const std::vector<std::string> kFields{"header", "timestamp", "z",     "frequency", "phase", "flags",
                                                "param0", "param1",    "drive", "bias",      "time"};
  using S = CoreImpedanceSample;
  element_ = SampleStruct<S>(kFields, chunk, std::move(owner), Layout::grid)
                 .columns<&S::timestamp>()
                 .complexColumn([](const S& s) { return s.realz; }, [](const S& s) { return s.imagz; })
                 .columns<&S::frequency, &S::phase, &S::flags, &S::param0, &S::param1, &S::drive, &S::bias>()
                 .time()
                 .element();
}

MATInterface::MATInterface(const VxDataChunk<CoreCounterSample>& chunk, bool /*hasTimestamp*/,
                           std::shared_ptr<const void> owner) {
  // This type uses the row layout, so the rows and columns of the chunk header do not shape its
  // arrays.
  static const std::vector<std::string> kFields{"header", "timestamp", "counter", "trigger"};
  using S = CoreCounterSample;
  element_ = SampleStruct<S>(kFields, chunk, std::move(owner), Layout::row)
                 .columns<&S::timestamp, &S::counter, &S::trigger>()
                 .element();
}

MATInterface::MATInterface(const VxDataChunk<CoreTriggerSample>& chunk, bool /*hasTimestamp*/,
                           std::shared_ptr<const void> owner) {
  // The names are close to the members but not equal: "missedtrigger" holds `missedtriggers`.
  // Position decides, so neither list may be reordered alone.
  static const std::vector<std::string> kFields{"header",        "timestamp",  "sampletick", "trigger",
                                                "missedtrigger", "awgtrigger", "dio",        "sequenceindex"};
  using S = CoreTriggerSample;
  element_ = SampleStruct<S>(kFields, chunk, std::move(owner), Layout::row)
                 .columns<&S::timestamp, &S::sampletick, &S::trigger, &S::missedtriggers, &S::awgtrigger,
                          &S::dio, &S::sequenceindex>()
                 .element();
}

// Joins the samples of all records into one row per field: records of 3 and 2 samples give four 1
// x 5 arrays, and the borders between records are not kept. The values are gathered here instead
// of being drawn at writing time, so `owner` is not needed. The structure has neither header nor
// time record.
MATInterface::MATInterface(const VxDataChunk<KvtPidVectorData>& chunk, bool /*hasTimestamp*/,
                           std::shared_ptr<const void> /*owner*/) {
  static const std::vector<std::string> kFields{"timestamp", "shift", "error", "value"};
  // A first pass only counts, so that the vectors can reserve their full size; the lengths written
  // come from the second pass.
  size_t total = 0;
  for (const KvtPidVectorData& record : chunk.data) {
    total += record.sampleCount();
  }
  std::vector<uint64_t> timestamp;
  std::vector<double> shift, error, value;
  timestamp.reserve(total);
  for (auto* values : {&shift, &error, &value}) {
    values->reserve(total);
  }
  for (const KvtPidVectorData& record : chunk.data) {
    // The callback delivers value, error, shift, while the fields are ordered shift, error, value.
    // All three are doubles, so a swapped pair would compile and silently exchange the arrays.
    record.forEachSample([&](uint64_t sampleTimestamp, double sampleValue, double sampleError, double sampleShift) {
      timestamp.push_back(sampleTimestamp);
      shift.push_back(sampleShift);
      error.push_back(sampleError);
      value.push_back(sampleValue);
    });
  }
  // One shape serves all four arrays because each callback appends exactly one entry to every
  // vector. A chunk without samples gives a row of length 0.
  const Shape shape = mat::rowShape(timestamp.size());
  auto element = mat::makeStruct("", 1, kFields);
  // The second argument is the position in `kFields` and has to change together with that list.
  element->addElement(0, 0, mat::makeArray(shape, timestamp));
  element->addElement(0, 1, mat::makeArray(shape, shift));
  element->addElement(0, 2, mat::makeArray(shape, error));
  element->addElement(0, 3, mat::makeArray(shape, value));
  element_ = element;
}

}  // namespace oxmira
