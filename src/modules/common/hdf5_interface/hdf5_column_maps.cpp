/*
 * Turns node data chunks into named columns for the HDF5 writer, with one getDataAsMap overload
 * per pair of element type and value type. Doubles, integers, demodulator and impedance samples go
 * through one table of field specs per element type, from which both the copied maps and the
 * in-place FieldColumn views are built, so the two forms agree on names and types. Strings and PID
 * records are gathered by their own loops, while scope waves, sweeper waves, signal grids and
 * vector data are read from the first element of the chunk. The specializations must also be
 * declared in the header, because a caller that sees just the general template would get its empty
 * map.
 */
#include "modules/common/hdf5_interface/hdf5_column_maps.h"

#include <array>
#include <cstddef>
#include <utility>

#include "io/protocol/device/vxcom/byte_io.h"
#include "io/protocol/device/vxcom/kvt_data.h"
#include "modules/common/hdf5_interface/hdf5_variable_names.h"
#include "nodes/common/container/vx_data_chunk.h"
#include "nodes/common/core_samples.h"
#include "nodes/common/core_scalar.h"
#include "nodes/common/core_scope_wave.h"
#include "nodes/common/instances/core_sweeper_wave.h"
#include "nodes/common/instances/core_vector_data.h"
#include "nodes/common/results/core_signal_grid.h"
#include "nodes/common/results/kvt_vector_data.h"

namespace oxmira {
namespace hdf5_maps_detail {

using variableNames::HDF5;
using variableNames::names;

// A plain field of the element type T that is one column: its name, the column's type in the file, and
// where the field lies.
struct FieldSpec {
  // Points at a string owned by the names object, and the pointer is handed on into FieldColumn.
  // That string must therefore keep its address for as long as the static spec tables and any
  // column made from them are in use.
  const std::string* name;
  // The column type can be wider than the field type. A 32-bit field listed as a uint64_t column
  // has UInt64 here and UInt32 in fieldType, and the value is widened when it is read.
  FieldColumn::Type columnType;
  FieldColumn::Type fieldType;
  // Counted in bytes from the start of the element, so the field of element i lies at i *
  // sizeof(T) + offset from the first element.
  size_t offset;
};

// Maps a C++ type to its column type at compile time. A type outside these four stops the build at
// the static_assert, so a new field type needs an enum value, a branch here and a case in
// copiedColumns.
template <typename F>
constexpr FieldColumn::Type typeOf() {
  if constexpr (std::is_same_v<F, uint32_t>) {
    return FieldColumn::Type::UInt32;
  } else if constexpr (std::is_same_v<F, uint64_t>) {
    return FieldColumn::Type::UInt64;
  } else if constexpr (std::is_same_v<F, int64_t>) {
    return FieldColumn::Type::Int64;
  } else {
    static_assert(std::is_same_v<F, double>);
    return FieldColumn::Type::Float64;
  }
}

// The field `member` of T as the column `name` of value type V.
template <typename V, typename T, typename F>
FieldSpec field(const std::string& name, F T::*member) {
  // The fields are later read through raw byte offsets, which needs a layout that is the same for
  // every object of T. An element type that gains a virtual function or a string member fails to
  // build here instead of being read wrongly.
  static_assert(std::is_standard_layout_v<T> && std::is_trivially_copyable_v<T>);
  // The member's place in an object of T (only its address is taken).
  alignas(T) static unsigned char storage[sizeof(T)];
  // offsetof needs the member's name, but here the member arrives as a pointer to member, so the
  // offset is measured as an address difference inside a buffer of the size and alignment of T.
  const auto* probe = reinterpret_cast<const T*>(storage);
  const auto offset = static_cast<size_t>(reinterpret_cast<const unsigned char*>(&(probe->*member)) - storage);
  // V is given by the caller and F is deduced from the member, so the stored width follows the
  // struct by itself when a field's type changes, while the column type in the file stays as
  // listed.
  return FieldSpec{&name, typeOf<V>(), typeOf<F>(), offset};
}

// The field columns of each element type, ordered by value type and then by name.
template <typename T>
const std::vector<FieldSpec>& fieldSpecs();

// The table is built once, on the first call, and shared afterwards. Its order is kept by hand:
// double columns come before uint64_t ones, so the value precedes the timestamp here.
template <>
const std::vector<FieldSpec>& fieldSpecs<CoreDouble>() {
  const auto& n = names<variableNames::CoreDoubleNames<HDF5>>();
  static const std::vector<FieldSpec> specs{field<double>(n.value, &CoreDouble::value),
                                            field<uint64_t>(n.timestamp, &CoreDouble::timestamp)};
  return specs;
}

// The order is the reverse of the CoreDouble table, because the value is an int64_t here and that
// type comes after uint64_t.
template <>
const std::vector<FieldSpec>& fieldSpecs<CoreInteger>() {
  const auto& n = names<variableNames::CoreIntegerNames<HDF5>>();
  static const std::vector<FieldSpec> specs{field<uint64_t>(n.timestamp, &CoreInteger::timestamp),
                                            field<int64_t>(n.value, &CoreInteger::value)};
  return specs;
}

template <>
const std::vector<FieldSpec>& fieldSpecs<CoreDemodSample>() {
  const auto& n = names<variableNames::vxDemodSampleNames<HDF5>>();
  using S = CoreDemodSample;
  // Six double columns, then three uint64_t columns, by name within each group. A new field has to
  // be put in its sorted place, since nothing sorts the table later.
  static const std::vector<FieldSpec> specs{
      field<double>(n.auxin0, &S::auxin0),         field<double>(n.auxin1, &S::auxin1),
      field<double>(n.frequency, &S::frequency),   field<double>(n.phase, &S::phase),
      field<double>(n.x, &S::x),                   field<double>(n.y, &S::y),
      field<uint64_t>(n.dio, &S::dio),             field<uint64_t>(n.timestamp, &S::timestamp),
      field<uint64_t>(n.trigger, &S::trigger)};
  return specs;
}

template <>
const std::vector<FieldSpec>& fieldSpecs<CoreImpedanceSample>() {
  const auto& n = names<variableNames::vxImpedanceSampleNames<HDF5>>();
  using S = CoreImpedanceSample;
  // flags and trigger stay uint32_t columns here, unlike the demodulator's trigger, which is
  // listed as uint64_t. They stand between the double group and the uint64_t timestamp.
  static const std::vector<FieldSpec> specs{
      field<double>(n.bias, &S::bias),           field<double>(n.drive, &S::drive),
      field<double>(n.frequency, &S::frequency), field<double>(n.imagz, &S::imagz),
      field<double>(n.param0, &S::param0),       field<double>(n.param1, &S::param1),
      field<double>(n.phase, &S::phase),         field<double>(n.realz, &S::realz),
      field<uint32_t>(n.flags, &S::flags),       field<uint32_t>(n.trigger, &S::trigger),
      field<uint64_t>(n.timestamp, &S::timestamp)};
  return specs;
}

// Describes the columns without copying a value. The result points into the chunk's elements, so
// it holds only until the chunk is destroyed or its elements are moved, for example by an
// insertion that reallocates them.
template <typename T>
std::vector<FieldColumn> fieldColumns(const VxDataChunk<T>& chunk) {
  std::vector<FieldColumn> columns;
  // Keeps the order of the table, which is the order promised to callers; it is not the numeric
  // order of FieldColumn::Type.
  for (const FieldSpec& spec : fieldSpecs<T>()) {
    const auto* first = reinterpret_cast<const uint8_t*>(chunk.data.data()) + spec.offset;
    // The stride is the size of the whole element, not of the field, so stepping from one value to
    // the next skips the element's other fields.
    columns.push_back({spec.name, spec.columnType, spec.fieldType, first, sizeof(T), chunk.data.size()});
  }
  return columns;
}

// The columns of value type V, copied out of the elements.
template <typename V, typename T>
ColumnMap<V> copiedColumns(const VxDataChunk<T>& chunk) {
  ColumnMap<V> map;
  for (const FieldSpec& spec : fieldSpecs<T>()) {
    // Selects by the type in the file, not by the stored type. For CoreDouble and V = uint64_t
    // this skips the value and copies the timestamp; a 32-bit field listed as uint64_t is picked
    // up by the uint64_t call.
    if (spec.columnType != typeOf<V>()) {
      continue;
    }
    std::vector<V>& column = map[*spec.name];
    column.reserve(chunk.data.size());
    for (const T& element : chunk.data) {
      const auto* at = reinterpret_cast<const uint8_t*>(&element) + spec.offset;
      // The read must use the stored width: taking eight bytes from a four-byte field would mix in
      // the bytes next to it. The cast then widens the value, so a uint32_t of 4294967295 stays
      // 4294967295 in a uint64_t column.
      switch (spec.fieldType) {
        case FieldColumn::Type::UInt32:
          column.push_back(static_cast<V>(*reinterpret_cast<const uint32_t*>(at)));
          break;
        case FieldColumn::Type::UInt64:
          column.push_back(static_cast<V>(*reinterpret_cast<const uint64_t*>(at)));
          break;
        case FieldColumn::Type::Int64:
          column.push_back(static_cast<V>(*reinterpret_cast<const int64_t*>(at)));
          break;
        case FieldColumn::Type::Float64:
          column.push_back(static_cast<V>(*reinterpret_cast<const double*>(at)));
          break;
      }
    }
  }
  return map;
}

// The length comes from the array's type, so a per-channel field gives as many entries as its
// array has, without a separate count to keep in step.
template <typename V, size_t N>
std::vector<V> fromArray(const V (&values)[N]) {
  return std::vector<V>(values, values + N);
}

// The samples of type S that the wave holds, owned or referenced; empty when it holds none of that type.
template <typename S>
std::vector<S> storedSamples(const CoreScopeWave& wave) {
  // Owned samples win: the external pointer is looked at only when the wave owns no samples of
  // type S.
  const auto& owned = detail::getData<S>(wave);
  if (!owned.empty()) {
    return std::vector<S>(owned.begin(), owned.end());
  }
  // Each sample type has its own external pointer, and the one for S is chosen at compile time.
  // The last branch serves float; another S would not fit the pointer assignment and would fail to
  // build.
  const S* external = nullptr;
  if constexpr (std::is_same_v<S, int16_t>) {
    external = wave.externalInt16;
  } else if constexpr (std::is_same_v<S, int32_t>) {
    external = wave.externalInt32;
  } else {
    external = wave.externalFloat;
  }
  if (external == nullptr) {
    return {};
  }
  // The count is in samples, not bytes, and is shared by the three pointers. The samples are
  // copied, so the result does not depend on the external buffer afterwards.
  return std::vector<S>(external, external + wave.externalSampleCount);
}

// The "wave" column of the first wave's samples of type S; an empty map when there are none.
template <typename S>
ColumnMap<S> scopeSamples(const VxDataChunk<CoreScopeWave>& chunk) {
  if (chunk.data.empty()) {
    return {};
  }
  std::vector<S> samples = storedSamples<S>(chunk.data.front());
  // No samples of type S means no column at all rather than an empty one. A wave holding only
  // int16_t samples thus gives "wave" to the int16_t call and nothing under that name to the float
  // and int32_t calls.
  if (samples.empty()) {
    return {};
  }
  ColumnMap<S> map;
  // emplace moves the sample vector into the map. A braced map initializer would copy it, as the
  // elements of an initializer list are const.
  map.emplace(names<variableNames::vxScopeWaveNames<HDF5>>().wave, std::move(samples));
  return map;
}

// Every PID sample of the chunk's records, in physical units; bytes short of a whole sample are no sample.
struct PidColumns {
  // The four vectors run in parallel: index i means the same sample in each of them, which holds
  // because decodePid appends to all four together.
  std::vector<uint64_t> timestamp;
  std::vector<double> shift;
  std::vector<double> error;
  std::vector<double> value;
};

PidColumns decodePid(const VxDataChunk<KvtPidVectorData>& chunk) {
  // A first pass adds up the sample counts so that the vectors are reserved once. With records of
  // 3 and 5 samples, room for 8 is reserved; the lengths themselves come from the appends below.
  size_t total = 0;
  for (const KvtPidVectorData& record : chunk.data) {
    total += record.sampleCount();
  }
  PidColumns columns;
  columns.timestamp.reserve(total);
  columns.shift.reserve(total);
  columns.error.reserve(total);
  columns.value.reserve(total);
  for (const KvtPidVectorData& record : chunk.data) {
    // The callback receives value, error, shift, in that order, which differs from the order of
    // the columns. The last three are all doubles, so swapping them would compile and put the data
    // under the wrong names.
    record.forEachSample([&](uint64_t timestamp, double value, double error, double shift) {
      columns.timestamp.push_back(timestamp);
      columns.shift.push_back(shift);
      columns.error.push_back(error);
      columns.value.push_back(value);
    });
  }
  return columns;
}

}  // namespace hdf5_maps_detail

namespace hmd = hdf5_maps_detail;
using variableNames::HDF5;
using variableNames::names;

// --- scalars -------------------------------------------------------------------------------------------

template <>
ColumnMap<uint64_t> getDataAsMap(const VxDataChunk<CoreDouble>& chunk, uint64_t) {
  return hmd::copiedColumns<uint64_t>(chunk);
}

template <>
ColumnMap<double> getDataAsMap(const VxDataChunk<CoreDouble>& chunk, double) {
  return hmd::copiedColumns<double>(chunk);
}

template <>
ColumnMap<uint64_t> getDataAsMap(const VxDataChunk<CoreInteger>& chunk, uint64_t) {
  return hmd::copiedColumns<uint64_t>(chunk);
}

template <>
ColumnMap<int64_t> getDataAsMap(const VxDataChunk<CoreInteger>& chunk, int64_t) {
  return hmd::copiedColumns<int64_t>(chunk);
}

// Strings bypass the field table, which has no text type, so the timestamps are collected
// directly. Both string overloads walk the elements in the same order, which keeps entry i of the
// timestamps with entry i of the values.
template <>
ColumnMap<uint64_t> getDataAsMap(const VxDataChunk<CoreString>& chunk, uint64_t) {
  std::vector<uint64_t> timestamps;
  timestamps.reserve(chunk.data.size());
  for (const CoreString& element : chunk.data) {
    timestamps.push_back(element.timestamp);
  }
  return {{names<variableNames::CoreStringNames<HDF5>>().timestamp, std::move(timestamps)}};
}

template <>
ColumnMap<std::string> getDataAsMap(const VxDataChunk<CoreString>& chunk, std::string) {
  std::vector<std::string> values;
  values.reserve(chunk.data.size());
  for (const CoreString& element : chunk.data) {
    values.push_back(element.value);
  }
  ColumnMap<std::string> map;
  // Moves the collected strings in, which spares a second copy of each text.
  map.emplace(names<variableNames::CoreStringNames<HDF5>>().value, std::move(values));
  return map;
}

// --- demodulator and impedance samples -----------------------------------------------------------------

template <>
ColumnMap<double> getDataAsMap(const VxDataChunk<CoreDemodSample>& chunk, double) {
  return hmd::copiedColumns<double>(chunk);
}

template <>
ColumnMap<uint64_t> getDataAsMap(const VxDataChunk<CoreDemodSample>& chunk, uint64_t) {
  return hmd::copiedColumns<uint64_t>(chunk);
}

template <>
ColumnMap<double> getDataAsMap(const VxDataChunk<CoreImpedanceSample>& chunk, double) {
  return hmd::copiedColumns<double>(chunk);
}

// Gives flags and trigger at their own width. The timestamp does not appear here, because its
// column type is UInt64.
template <>
ColumnMap<uint32_t> getDataAsMap(const VxDataChunk<CoreImpedanceSample>& chunk, uint32_t) {
  return hmd::copiedColumns<uint32_t>(chunk);
}

template <>
ColumnMap<uint64_t> getDataAsMap(const VxDataChunk<CoreImpedanceSample>& chunk, uint64_t) {
  return hmd::copiedColumns<uint64_t>(chunk);
}

// Uses the same table as the copying overloads for CoreDouble, so a field added to the table shows
// up in both forms.
std::vector<FieldColumn> getFieldColumns(const VxDataChunk<CoreDouble>& chunk) {
  return hmd::fieldColumns(chunk);
}

std::vector<FieldColumn> getFieldColumns(const VxDataChunk<CoreInteger>& chunk) {
  return hmd::fieldColumns(chunk);
}

std::vector<FieldColumn> getFieldColumns(const VxDataChunk<CoreDemodSample>& chunk) {
  return hmd::fieldColumns(chunk);
}

std::vector<FieldColumn> getFieldColumns(const VxDataChunk<CoreImpedanceSample>& chunk) {
  return hmd::fieldColumns(chunk);
}

// --- scope waves -----------------------------------------------------------------------------------------

template <>
ColumnMap<float> getDataAsMap(const VxDataChunk<CoreScopeWave>& chunk, float) {
  if (chunk.data.empty()) {
    return {};
  }
  // The samples are added only when the wave holds floats, but the channel scaling goes in
  // regardless. A wave of int16_t samples therefore still gives a float map, with the scaling as
  // its single column.
  ColumnMap<float> map = hmd::scopeSamples<float>(chunk);
  map.emplace(names<variableNames::vxScopeWaveNames<HDF5>>().channelscaling,
              hmd::fromArray(chunk.data.front().channelscaling));
  return map;
}

template <>
ColumnMap<double> getDataAsMap(const VxDataChunk<CoreScopeWave>& chunk, double) {
  if (chunk.data.empty()) {
    return {};
  }
  const CoreScopeWave& wave = chunk.data.front();
  const auto& n = names<variableNames::vxScopeWaveNames<HDF5>>();
  // The inner braces make a vector of one entry from a single header field, while fromArray gives
  // one entry per channel.
  return {{n.dt, {wave.dt}},
          {n.channeloffset, hmd::fromArray(wave.channeloffset)},
          {n.centerfrequency, {wave.centerfrequency}}};
}

template <>
ColumnMap<uint8_t> getDataAsMap(const VxDataChunk<CoreScopeWave>& chunk, uint8_t) {
  if (chunk.data.empty()) {
    return {};
  }
  const CoreScopeWave& wave = chunk.data.front();
  const auto& n = names<variableNames::vxScopeWaveNames<HDF5>>();
  // fromArray takes just arrays whose element type is the column's own, so these per-channel
  // fields have to be uint8_t arrays; a change of their type shows up as a build error.
  return {{n.channelenable, hmd::fromArray(wave.channelenable)},
          {n.channelinput, hmd::fromArray(wave.channelinput)},
          {n.triggerenable, {wave.triggerenable}},
          {n.triggerinput, {wave.triggerinput}},
          {n.channelbwlimit, hmd::fromArray(wave.channelbwlimit)},
          {n.channelmath, hmd::fromArray(wave.channelmath)},
          {n.datatransfermode, {wave.datatransfermode}},
          {n.blockmarker, {wave.blockmarker}},
          {n.flags, {wave.flags}},
          {n.sampleformat, {wave.sampleformat}}};
}

template <>
ColumnMap<int16_t> getDataAsMap(const VxDataChunk<CoreScopeWave>& chunk, int16_t) {
  return hmd::scopeSamples<int16_t>(chunk);
}

template <>
ColumnMap<int32_t> getDataAsMap(const VxDataChunk<CoreScopeWave>& chunk, int32_t) {
  return hmd::scopeSamples<int32_t>(chunk);
}

template <>
ColumnMap<uint32_t> getDataAsMap(const VxDataChunk<CoreScopeWave>& chunk, uint32_t) {
  if (chunk.data.empty()) {
    return {};
  }
  const CoreScopeWave& wave = chunk.data.front();
  const auto& n = names<variableNames::vxScopeWaveNames<HDF5>>();
  // Braces matter for integer fields: {5} is a vector holding the one value 5, whereas parentheses
  // would make five zeros. They also refuse a field that is too wide for the column's type.
  return {{n.enabledchannels, {wave.enabledchannels}}, {n.sequencenumber, {wave.sequencenumber}},
          {n.segmentnumber, {wave.segmentnumber}},     {n.totalsegments, {wave.totalsegments}},
          {n.blocknumber, {wave.blocknumber}},         {n.samplecount, {wave.samplecount}}};
}

template <>
ColumnMap<uint64_t> getDataAsMap(const VxDataChunk<CoreScopeWave>& chunk, uint64_t) {
  if (chunk.data.empty()) {
    return {};
  }
  const CoreScopeWave& wave = chunk.data.front();
  const auto& n = names<variableNames::vxScopeWaveNames<HDF5>>();
  return {{n.timestamp, {wave.timestamp}},
          {n.firstsampletimestamp, {wave.firstsampletimestamp}},
          {n.triggertimestamp, {wave.triggertimestamp}},
          {n.totalsamples, {wave.totalsamples}}};
}

// --- sweeper waves and signal grids ------------------------------------------------------------------

template <>
ColumnMap<double> getDataAsMap(const VxDataChunk<CoreSweeperWave>& chunk, double) {
  if (chunk.data.empty()) {
    return {};
  }
  return chunk.data.front().doubleSignals();
}

template <>
ColumnMap<uint64_t> getDataAsMap(const VxDataChunk<CoreSweeperWave>& chunk, uint64_t) {
  if (chunk.data.empty()) {
    return {};
  }
  const CoreSweeperWave& wave = chunk.data.front();
  // Works on a map of its own, so that adding the timestamp leaves the wave's signals untouched.
  ColumnMap<uint64_t> map = wave.uint64Signals();
  // Assigns through operator[] because emplace would keep an existing entry. If the wave has a
  // 64-bit signal of this name with 100 entries, the column ends up with the single wave
  // timestamp.
  map[names<variableNames::CoreDoubleNames<HDF5>>().timestamp] = {wave.timestamp()};
  return map;
}

template <>
ColumnMap<double> getDataAsMap(const VxDataChunk<CoreSignalGrid>& chunk, double) {
  if (chunk.data.empty()) {
    return {};
  }
  return chunk.data.front().signals;
}

template <>
ColumnMap<uint64_t> getDataAsMap(const VxDataChunk<CoreSignalGrid>& chunk, uint64_t) {
  if (chunk.data.empty()) {
    return {};
  }
  // The grid's index is what the file calls the timestamp, stored under the same name as the
  // timestamps of the scalars.
  return {{names<variableNames::CoreDoubleNames<HDF5>>().timestamp, chunk.data.front().index}};
}

// --- PID vectors ---------------------------------------------------------------------------------------------

template <>
ColumnMap<double> getDataAsMap(const VxDataChunk<KvtPidVectorData>& chunk, double) {
  // Without records there are no columns. Records that hold no whole sample still pass this check
  // and give the named columns with no entries.
  if (chunk.data.empty()) {
    return {};
  }
  const auto& n = names<variableNames::KvtPidVectorNames<HDF5>>();
  hmd::PidColumns columns = hmd::decodePid(chunk);
  return {{n.shift, std::move(columns.shift)}, {n.error, std::move(columns.error)}, {n.value, std::move(columns.value)}};
}

template <>
ColumnMap<uint64_t> getDataAsMap(const VxDataChunk<KvtPidVectorData>& chunk, uint64_t) {
  if (chunk.data.empty()) {
    return {};
  }
  // Decodes the chunk anew and keeps the timestamps alone. Both PID overloads run the same
  // decoding over the same records, so these entries line up with those of shift, error and value.
  return {{names<variableNames::KvtPidVectorNames<HDF5>>().timestamp, hmd::decodePid(chunk).timestamp}};
}

// --- vector data -----------------------------------------------------------------------------------------

template <typename V>
ColumnMap<V> getVectorDataAsMap(const VxDataChunk<CoreVectorData>& chunk, VXVectorElementType_enum elementType) {
  // The element type is known only at run time, so it is compared before the data is read as V.
  // The emptiness test must stay first, as front() on an empty container is undefined. V and
  // elementType have to be passed as a matching pair, because nothing here compares the two with
  // each other.
  if (chunk.data.empty() || chunk.data.front().elementType != elementType) {
    return {};
  }
  return {{names<variableNames::CoreVectorDataNames<HDF5>>().vector, chunk.data.front().getVectorData<V>()}};
}

// The overloads from here on pair each value type with its element type. As the writer asks for
// one value type after another, a vector of uint16_t elements answers the uint16_t call with its
// column and the other seven with an empty map.
template <>
ColumnMap<uint8_t> getDataAsMap(const VxDataChunk<CoreVectorData>& chunk, uint8_t) {
  return getVectorDataAsMap<uint8_t>(chunk, VX_VECTOR_ELEMENT_TYPE_UINT8);
}

template <>
ColumnMap<uint16_t> getDataAsMap(const VxDataChunk<CoreVectorData>& chunk, uint16_t) {
  return getVectorDataAsMap<uint16_t>(chunk, VX_VECTOR_ELEMENT_TYPE_UINT16);
}

template <>
ColumnMap<uint32_t> getDataAsMap(const VxDataChunk<CoreVectorData>& chunk, uint32_t) {
  return getVectorDataAsMap<uint32_t>(chunk, VX_VECTOR_ELEMENT_TYPE_UINT32);
}

template <>
ColumnMap<uint64_t> getDataAsMap(const VxDataChunk<CoreVectorData>& chunk, uint64_t) {
  return getVectorDataAsMap<uint64_t>(chunk, VX_VECTOR_ELEMENT_TYPE_UINT64);
}

template <>
ColumnMap<float> getDataAsMap(const VxDataChunk<CoreVectorData>& chunk, float) {
  return getVectorDataAsMap<float>(chunk, VX_VECTOR_ELEMENT_TYPE_FLOAT);
}

template <>
ColumnMap<double> getDataAsMap(const VxDataChunk<CoreVectorData>& chunk, double) {
  return getVectorDataAsMap<double>(chunk, VX_VECTOR_ELEMENT_TYPE_DOUBLE);
}

template <>
ColumnMap<std::complex<float>> getDataAsMap(const VxDataChunk<CoreVectorData>& chunk, std::complex<float>) {
  return getVectorDataAsMap<std::complex<float>>(chunk, VX_VECTOR_ELEMENT_TYPE_COMPLEX_FLOAT);
}

template <>
ColumnMap<std::complex<double>> getDataAsMap(const VxDataChunk<CoreVectorData>& chunk, std::complex<double>) {
  return getVectorDataAsMap<std::complex<double>>(chunk, VX_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE);
}

// The header only declares getVectorDataAsMap and its body is in this source, so these
// instantiations are what other sources link against. A further value type needs its own line
// here, or direct calls from elsewhere fail at link time.
template ColumnMap<uint8_t> getVectorDataAsMap<uint8_t>(const VxDataChunk<CoreVectorData>&, VXVectorElementType_enum);
template ColumnMap<uint16_t> getVectorDataAsMap<uint16_t>(const VxDataChunk<CoreVectorData>&,
                                                          VXVectorElementType_enum);
template ColumnMap<uint32_t> getVectorDataAsMap<uint32_t>(const VxDataChunk<CoreVectorData>&,
                                                          VXVectorElementType_enum);
template ColumnMap<uint64_t> getVectorDataAsMap<uint64_t>(const VxDataChunk<CoreVectorData>&,
                                                          VXVectorElementType_enum);
template ColumnMap<float> getVectorDataAsMap<float>(const VxDataChunk<CoreVectorData>&, VXVectorElementType_enum);
template ColumnMap<double> getVectorDataAsMap<double>(const VxDataChunk<CoreVectorData>&, VXVectorElementType_enum);
template ColumnMap<std::complex<float>> getVectorDataAsMap<std::complex<float>>(const VxDataChunk<CoreVectorData>&,
                                                                                VXVectorElementType_enum);
template ColumnMap<std::complex<double>> getVectorDataAsMap<std::complex<double>>(
    const VxDataChunk<CoreVectorData>&, VXVectorElementType_enum);

}  // namespace oxmira
