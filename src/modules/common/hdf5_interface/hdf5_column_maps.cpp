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

// One column per name, filled in one pass over the elements: `row(element)` gives the element's values in
// the order of `columnNames`.
template <typename V, size_t N, typename T, typename Row>
ColumnMap<V> perElement(const std::vector<T>& elements, const std::array<const std::string*, N>& columnNames,
                        Row row) {
  std::array<std::vector<V>, N> columns;
  for (auto& column : columns) {
    column.resize(elements.size());
  }
  for (size_t i = 0; i < elements.size(); ++i) {
    const std::array<V, N> values = row(elements[i]);
    for (size_t k = 0; k < N; ++k) {
      columns[k][i] = values[k];
    }
  }
  ColumnMap<V> map;
  for (size_t k = 0; k < N; ++k) {
    map.emplace(*columnNames[k], std::move(columns[k]));
  }
  return map;
}

// The timestamps of every element.
template <typename T>
ColumnMap<uint64_t> timestamps(const std::vector<T>& elements, const std::string& name) {
  return perElement<uint64_t, 1>(elements, {&name},
                                 [](const T& e) { return std::array<uint64_t, 1>{e.timestamp}; });
}

template <typename V, size_t N>
std::vector<V> fromArray(const V (&values)[N]) {
  return std::vector<V>(values, values + N);
}

// The samples of type S that the wave holds, owned or referenced; empty when it holds none of that type.
template <typename S>
std::vector<S> storedSamples(const CoreScopeWave& wave) {
  const auto& owned = detail::getData<S>(wave);
  if (!owned.empty()) {
    return std::vector<S>(owned.begin(), owned.end());
  }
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
  return std::vector<S>(external, external + wave.externalSampleCount);
}

// The "wave" column of the first wave's samples of type S; an empty map when there are none.
template <typename S>
ColumnMap<S> scopeSamples(const VxDataChunk<CoreScopeWave>& chunk) {
  if (chunk.data.empty()) {
    return {};
  }
  std::vector<S> samples = storedSamples<S>(chunk.data.front());
  if (samples.empty()) {
    return {};
  }
  ColumnMap<S> map;
  map.emplace(names<variableNames::vxScopeWaveNames<HDF5>>().wave, std::move(samples));
  return map;
}

// Decodes every PID record of the chunk: 16 bytes per sample, a little-endian signed 64-bit raw value, then
// a little-endian signed 64-bit raw error; bytes short of a whole sample are no sample.
struct PidColumns {
  std::vector<uint64_t> timestamp;
  std::vector<double> shift;
  std::vector<double> error;
  std::vector<double> value;
};

constexpr size_t kPidSampleBytes = 16;

PidColumns decodePid(const VxDataChunk<KvtPidVectorData>& chunk) {
  std::vector<vxcom::KvtPidData::View> views;
  views.reserve(chunk.data.size());
  size_t total = 0;
  for (const KvtPidVectorData& record : chunk.data) {
    views.push_back(record.dataView());
    total += views.back().payload.size() / kPidSampleBytes;
  }
  PidColumns columns;
  columns.timestamp.reserve(total);
  columns.shift.reserve(total);
  columns.error.reserve(total);
  columns.value.reserve(total);
  for (const auto& view : views) {
    const auto& header = view.header;
    const auto valueScaling = vxcom::scalingFunction(header.valueScaling);
    const auto errorScaling = vxcom::scalingFunction(header.errorScaling);
    const size_t count = view.payload.size() / kPidSampleBytes;
    for (size_t i = 0; i < count; ++i) {
      const uint8_t* sample = view.payload.data() + i * kPidSampleBytes;
      const auto raw = vxcom::readLe<int64_t>(sample);
      const auto rawError = vxcom::readLe<int64_t>(sample + sizeof(int64_t));
      // The difference wraps like the device's registers instead of overflowing.
      const auto shift = static_cast<int64_t>(static_cast<uint64_t>(raw) - static_cast<uint64_t>(header.centerPoint));
      columns.timestamp.push_back(header.timestamp + i * header.timestampDiff);
      columns.shift.push_back(valueScaling(shift));
      columns.error.push_back(errorScaling(rawError));
      columns.value.push_back(valueScaling(raw));
    }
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
  return hmd::timestamps(chunk.data, names<variableNames::CoreDoubleNames<HDF5>>().timestamp);
}

template <>
ColumnMap<double> getDataAsMap(const VxDataChunk<CoreDouble>& chunk, double) {
  return hmd::perElement<double, 1>(chunk.data, {&names<variableNames::CoreDoubleNames<HDF5>>().value},
                                    [](const CoreDouble& e) { return std::array<double, 1>{e.value}; });
}

template <>
ColumnMap<uint64_t> getDataAsMap(const VxDataChunk<CoreInteger>& chunk, uint64_t) {
  return hmd::timestamps(chunk.data, names<variableNames::CoreIntegerNames<HDF5>>().timestamp);
}

template <>
ColumnMap<int64_t> getDataAsMap(const VxDataChunk<CoreInteger>& chunk, int64_t) {
  return hmd::perElement<int64_t, 1>(chunk.data, {&names<variableNames::CoreIntegerNames<HDF5>>().value},
                                     [](const CoreInteger& e) { return std::array<int64_t, 1>{e.value}; });
}

template <>
ColumnMap<uint64_t> getDataAsMap(const VxDataChunk<CoreString>& chunk, uint64_t) {
  return hmd::timestamps(chunk.data, names<variableNames::CoreStringNames<HDF5>>().timestamp);
}

template <>
ColumnMap<std::string> getDataAsMap(const VxDataChunk<CoreString>& chunk, std::string) {
  std::vector<std::string> values;
  values.reserve(chunk.data.size());
  for (const CoreString& element : chunk.data) {
    values.push_back(element.value);
  }
  ColumnMap<std::string> map;
  map.emplace(names<variableNames::CoreStringNames<HDF5>>().value, std::move(values));
  return map;
}

// --- demodulator and impedance samples -----------------------------------------------------------------

template <>
ColumnMap<double> getDataAsMap(const VxDataChunk<CoreDemodSample>& chunk, double) {
  const auto& n = names<variableNames::vxDemodSampleNames<HDF5>>();
  return hmd::perElement<double, 6>(chunk.data, {&n.x, &n.y, &n.frequency, &n.phase, &n.auxin0, &n.auxin1},
                                    [](const CoreDemodSample& s) {
                                      return std::array<double, 6>{s.x, s.y, s.frequency, s.phase, s.auxin0,
                                                                   s.auxin1};
                                    });
}

template <>
ColumnMap<uint64_t> getDataAsMap(const VxDataChunk<CoreDemodSample>& chunk, uint64_t) {
  const auto& n = names<variableNames::vxDemodSampleNames<HDF5>>();
  return hmd::perElement<uint64_t, 3>(chunk.data, {&n.timestamp, &n.dio, &n.trigger}, [](const CoreDemodSample& s) {
    return std::array<uint64_t, 3>{s.timestamp, s.dio, s.trigger};
  });
}

template <>
ColumnMap<double> getDataAsMap(const VxDataChunk<CoreImpedanceSample>& chunk, double) {
  const auto& n = names<variableNames::vxImpedanceSampleNames<HDF5>>();
  return hmd::perElement<double, 8>(
      chunk.data, {&n.realz, &n.imagz, &n.frequency, &n.phase, &n.param0, &n.param1, &n.drive, &n.bias},
      [](const CoreImpedanceSample& s) {
        return std::array<double, 8>{s.realz, s.imagz, s.frequency, s.phase, s.param0, s.param1, s.drive, s.bias};
      });
}

template <>
ColumnMap<uint32_t> getDataAsMap(const VxDataChunk<CoreImpedanceSample>& chunk, uint32_t) {
  const auto& n = names<variableNames::vxImpedanceSampleNames<HDF5>>();
  return hmd::perElement<uint32_t, 2>(chunk.data, {&n.flags, &n.trigger}, [](const CoreImpedanceSample& s) {
    return std::array<uint32_t, 2>{s.flags, s.trigger};
  });
}

template <>
ColumnMap<uint64_t> getDataAsMap(const VxDataChunk<CoreImpedanceSample>& chunk, uint64_t) {
  return hmd::timestamps(chunk.data, names<variableNames::vxImpedanceSampleNames<HDF5>>().timestamp);
}

// --- scope waves -----------------------------------------------------------------------------------------

template <>
ColumnMap<float> getDataAsMap(const VxDataChunk<CoreScopeWave>& chunk, float) {
  if (chunk.data.empty()) {
    return {};
  }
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
  ColumnMap<uint64_t> map = wave.uint64Signals();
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
  return {{names<variableNames::CoreDoubleNames<HDF5>>().timestamp, chunk.data.front().index}};
}

// --- PID vectors ---------------------------------------------------------------------------------------------

template <>
ColumnMap<double> getDataAsMap(const VxDataChunk<KvtPidVectorData>& chunk, double) {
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
  return {{names<variableNames::KvtPidVectorNames<HDF5>>().timestamp, hmd::decodePid(chunk).timestamp}};
}

// --- vector data -----------------------------------------------------------------------------------------

template <typename V>
ColumnMap<V> getVectorDataAsMap(const VxDataChunk<CoreVectorData>& chunk, VXVectorElementType_enum elementType) {
  if (chunk.data.empty() || chunk.data.front().elementType != elementType) {
    return {};
  }
  return {{names<variableNames::CoreVectorDataNames<HDF5>>().vector, chunk.data.front().getVectorData<V>()}};
}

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
