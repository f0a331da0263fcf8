#pragma once
// Node data as named columns: for one chunk of element type T and one value type V, the columns of T whose
// values have type V, as a map from column name (the dataset name in the file) to the column's values.
//
// The HDF5 writer asks a chunk for the columns of each value type in turn and writes every column as one
// dataset. Columns are copied out of the chunk; the chunk is not changed. An element type without columns of
// a value type gives an empty map, and so does a chunk without elements.
//
// Value types: float, double, uint8_t, int16_t, uint16_t, int32_t, uint32_t, uint64_t, int64_t, std::string,
// std::complex<float>, std::complex<double>. The 64-bit types stand for the file's native unsigned and
// signed 64-bit integers.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "io/protocol/device/vxcom/vector_element_type.h"
#include "nodes/common/fwd.h"

namespace oxmira {

template <typename V>
using ColumnMap = std::map<std::string, std::vector<V>>;

// The columns of value type V of one chunk; `tag` only selects V. Element types and value types without
// columns give an empty map.
template <typename T, typename V>
ColumnMap<V> getDataAsMap(const VxDataChunk<T>& /*chunk*/, V /*tag*/) {
  return {};
}

// Scalars: "timestamp" (uint64_t) and "value", one entry per element.
template <>
ColumnMap<uint64_t> getDataAsMap(const VxDataChunk<CoreDouble>& chunk, uint64_t tag);
template <>
ColumnMap<double> getDataAsMap(const VxDataChunk<CoreDouble>& chunk, double tag);
template <>
ColumnMap<uint64_t> getDataAsMap(const VxDataChunk<CoreInteger>& chunk, uint64_t tag);
template <>
ColumnMap<int64_t> getDataAsMap(const VxDataChunk<CoreInteger>& chunk, int64_t tag);
template <>
ColumnMap<uint64_t> getDataAsMap(const VxDataChunk<CoreString>& chunk, uint64_t tag);
template <>
ColumnMap<std::string> getDataAsMap(const VxDataChunk<CoreString>& chunk, std::string tag);

// Demodulator samples: double "x", "y", "frequency", "phase", "auxin0", "auxin1"; uint64_t "timestamp" and the
// zero-extended 32-bit "dio" and "trigger"; one entry per sample.
template <>
ColumnMap<double> getDataAsMap(const VxDataChunk<CoreDemodSample>& chunk, double tag);
template <>
ColumnMap<uint64_t> getDataAsMap(const VxDataChunk<CoreDemodSample>& chunk, uint64_t tag);

// Impedance samples: double "realz", "imagz", "frequency", "phase", "param0", "param1", "drive", "bias";
// uint32_t "flags", "trigger"; uint64_t "timestamp"; one entry per sample.
template <>
ColumnMap<double> getDataAsMap(const VxDataChunk<CoreImpedanceSample>& chunk, double tag);
template <>
ColumnMap<uint32_t> getDataAsMap(const VxDataChunk<CoreImpedanceSample>& chunk, uint32_t tag);
template <>
ColumnMap<uint64_t> getDataAsMap(const VxDataChunk<CoreImpedanceSample>& chunk, uint64_t tag);

// Scope waves, from the chunk's first wave only: its header fields (per-channel fields four entries, the
// others one) and its samples as "wave" of float, int16_t or int32_t, whichever the wave holds.
template <>
ColumnMap<float> getDataAsMap(const VxDataChunk<CoreScopeWave>& chunk, float tag);
template <>
ColumnMap<double> getDataAsMap(const VxDataChunk<CoreScopeWave>& chunk, double tag);
template <>
ColumnMap<uint8_t> getDataAsMap(const VxDataChunk<CoreScopeWave>& chunk, uint8_t tag);
template <>
ColumnMap<int16_t> getDataAsMap(const VxDataChunk<CoreScopeWave>& chunk, int16_t tag);
template <>
ColumnMap<int32_t> getDataAsMap(const VxDataChunk<CoreScopeWave>& chunk, int32_t tag);
template <>
ColumnMap<uint32_t> getDataAsMap(const VxDataChunk<CoreScopeWave>& chunk, uint32_t tag);
template <>
ColumnMap<uint64_t> getDataAsMap(const VxDataChunk<CoreScopeWave>& chunk, uint64_t tag);

// Sweeper waves, from the first wave: every named signal under its name; "timestamp" holds the one wave
// timestamp (replacing a 64-bit signal of that name).
template <>
ColumnMap<double> getDataAsMap(const VxDataChunk<CoreSweeperWave>& chunk, double tag);
template <>
ColumnMap<uint64_t> getDataAsMap(const VxDataChunk<CoreSweeperWave>& chunk, uint64_t tag);

// Signal grids, from the first grid: every named signal; "timestamp" holds the grid's timestamps.
template <>
ColumnMap<double> getDataAsMap(const VxDataChunk<CoreSignalGrid>& chunk, double tag);
template <>
ColumnMap<uint64_t> getDataAsMap(const VxDataChunk<CoreSignalGrid>& chunk, uint64_t tag);

// PID vectors: the decoded samples of every record, concatenated: "timestamp" (uint64_t), "shift", "error",
// "value" (double).
template <>
ColumnMap<double> getDataAsMap(const VxDataChunk<KvtPidVectorData>& chunk, double tag);
template <>
ColumnMap<uint64_t> getDataAsMap(const VxDataChunk<KvtPidVectorData>& chunk, uint64_t tag);

// Vector data: "vector" from the first vector when its element type is the one of V (uint8_t 0, uint16_t 1,
// uint32_t 2, uint64_t 3, float 4, double 5, complex float 7, complex double 8); no timestamp.
template <typename V>
ColumnMap<V> getVectorDataAsMap(const VxDataChunk<CoreVectorData>& chunk, VXVectorElementType_enum elementType);

template <>
ColumnMap<uint8_t> getDataAsMap(const VxDataChunk<CoreVectorData>& chunk, uint8_t tag);
template <>
ColumnMap<uint16_t> getDataAsMap(const VxDataChunk<CoreVectorData>& chunk, uint16_t tag);
template <>
ColumnMap<uint32_t> getDataAsMap(const VxDataChunk<CoreVectorData>& chunk, uint32_t tag);
template <>
ColumnMap<uint64_t> getDataAsMap(const VxDataChunk<CoreVectorData>& chunk, uint64_t tag);
template <>
ColumnMap<float> getDataAsMap(const VxDataChunk<CoreVectorData>& chunk, float tag);
template <>
ColumnMap<double> getDataAsMap(const VxDataChunk<CoreVectorData>& chunk, double tag);
template <>
ColumnMap<std::complex<float>> getDataAsMap(const VxDataChunk<CoreVectorData>& chunk, std::complex<float> tag);
template <>
ColumnMap<std::complex<double>> getDataAsMap(const VxDataChunk<CoreVectorData>& chunk,
                                             std::complex<double> tag);

// A column that stays where it is: `count` values of `fieldType`, the first at `first`, each `stride` bytes
// after the one before, stored in the file as `columnType`. The element types whose columns are plain fields
// of their elements (doubles, integers, demodulator and impedance samples) describe their columns this way
// as well, so that the writer reads them in place instead of copying them first.
struct FieldColumn {
  enum class Type : uint8_t { UInt32, UInt64, Int64, Float64 };

  const std::string* name;
  Type columnType;
  Type fieldType;
  const void* first;
  size_t stride;
  size_t count;
};

template <typename T>
inline constexpr bool kHasFieldColumns = std::is_same_v<T, CoreDouble> || std::is_same_v<T, CoreInteger> ||
                                         std::is_same_v<T, CoreDemodSample> ||
                                         std::is_same_v<T, CoreImpedanceSample>;

// Every column of the chunk, the same as getDataAsMap gives, ordered by value type (float, double, uint8_t,
// int16_t, uint16_t, int32_t, uint32_t, uint64_t, int64_t) and then by name. They point into the chunk.
std::vector<FieldColumn> getFieldColumns(const VxDataChunk<CoreDouble>& chunk);
std::vector<FieldColumn> getFieldColumns(const VxDataChunk<CoreInteger>& chunk);
std::vector<FieldColumn> getFieldColumns(const VxDataChunk<CoreDemodSample>& chunk);
std::vector<FieldColumn> getFieldColumns(const VxDataChunk<CoreImpedanceSample>& chunk);

}  // namespace oxmira
