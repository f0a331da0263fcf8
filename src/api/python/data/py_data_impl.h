#pragma once
// Internals of the node data conversions, shared by the files of this folder only.

#include <complex>
#include <initializer_list>
#include <utility>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include <pybind11/pybind11.h>

#include "api/python/data/numpy_api.h"
#include "api/python/data/py_data.h"
#include "nodes/common/chunk_header.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/container/vx_data_chunk.h"

namespace oxmira {
namespace pydata {

namespace py = pybind11;

// --- NumPy type numbers of the element types ---
template <typename V>
constexpr int npyType() {
  if constexpr (std::is_same_v<V, int8_t>) return NPY_INT8;
  else if constexpr (std::is_same_v<V, uint8_t>) return NPY_UINT8;
  else if constexpr (std::is_same_v<V, int16_t>) return NPY_INT16;
  else if constexpr (std::is_same_v<V, uint16_t>) return NPY_UINT16;
  else if constexpr (std::is_same_v<V, int32_t>) return NPY_INT32;
  else if constexpr (std::is_same_v<V, uint32_t>) return NPY_UINT32;
  else if constexpr (std::is_same_v<V, int64_t>) return NPY_INT64;
  else if constexpr (std::is_same_v<V, uint64_t>) return NPY_UINT64;
  else if constexpr (std::is_same_v<V, float>) return NPY_FLOAT32;
  else if constexpr (std::is_same_v<V, double>) return NPY_FLOAT64;
  else if constexpr (std::is_same_v<V, std::complex<float>>) return NPY_COMPLEX64;
  else {
    static_assert(std::is_same_v<V, std::complex<double>>, "no NumPy type for this element type");
    return NPY_COMPLEX128;
  }
}

// The shape of the per-sample arrays of one chunk: (n,) or (rows, columns).
struct Shape {
  npy_intp dims[2] = {0, 1};
  int rank = 1;
  size_t count() const { return rank == 1 ? size_t(dims[0]) : size_t(dims[0]) * size_t(dims[1]); }
};
inline Shape vectorShape(size_t n) { return Shape{{npy_intp(n), 1}, 1}; }

// A new, uninitialised array that owns its memory; raises the pending Python error when NumPy refuses.
py::object newArray(int type, const Shape& shape);
inline py::object newArray(int type, size_t n) { return newArray(type, vectorShape(n)); }
template <typename V>
V* arrayData(const py::object& array) {
  return static_cast<V*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.ptr())));
}
// A one-element array holding `value`.
template <typename V>
py::object scalarArray(V value) {
  py::object array = newArray(npyType<V>(), 1);
  *arrayData<V>(array) = value;
  return array;
}
// An array copied from `n` contiguous values.
template <typename V>
py::object copyArray(const V* values, size_t n) {
  py::object array = newArray(npyType<V>(), n);
  if (n != 0) {
    std::memcpy(arrayData<V>(array), values, n * sizeof(V));
  }
  return array;
}

// A view over memory that `base` keeps alive: `first` points at the first value, values lie `stride` bytes
// apart. The array takes a reference to `base`.
py::object viewArray(int type, const void* first, npy_intp stride, const Shape& shape, const py::object& base);
// The same with a stride of its own per dimension (bytes); a 1-D shape uses strides[0].
py::object viewArrayStrided(int type, const void* first, const Shape& shape, const npy_intp (&strides)[2],
                            const py::object& base);

// Text into str: strict UTF-8 (raises UnicodeDecodeError) or with replacement characters.
py::str decodeStrict(std::string_view text);
py::str decodeReplace(std::string_view text);

// Raises a Python UserWarning; a warning turned into an error raises it.
void warn(const std::string& message);

// One chunk under conversion and, when its arrays may borrow its storage, the Python object that owns it.
template <typename T>
struct ChunkRef {
  const VxDataChunk<T>& chunk;
  py::object owner;  // None: copy every field

  bool borrows() const { return !owner.is_none() && !chunk.data.empty(); }
};

// The per-sample array of one field of a chunk's records: a view when the chunk may be borrowed, else a copy.
// `first` points at the field inside the first record.
template <typename V, typename T>
py::object fieldArray(const ChunkRef<T>& ref, const V* first, const Shape& shape) {
  constexpr npy_intp stride = sizeof(T);
  const size_t n = ref.chunk.data.size();
  if (ref.borrows()) {
    return viewArray(npyType<V>(), first, stride, shape, ref.owner);
  }
  py::object array = newArray(npyType<V>(), shape);
  V* out = arrayData<V>(array);
  const auto* bytes = reinterpret_cast<const unsigned char*>(first);
  for (size_t i = 0; i < n; ++i) {
    std::memcpy(out + i, bytes + i * stride, sizeof(V));
  }
  return array;
}
template <typename V, typename T>
py::object fieldArray(const ChunkRef<T>& ref, V T::*member, const Shape& shape) {
  const V* first = ref.chunk.data.empty() ? nullptr : &(ref.chunk.data.front().*member);
  return fieldArray<V>(ref, first, shape);
}

// The start of every dictionary-producing chunk conversion: the result dictionary, with "header" when the
// chunk's header is valid, and the shape of the chunk's per-sample arrays.
class PyChunkHeader {
 public:
  PyChunkHeader(const std::shared_ptr<ChunkHeader>& header, size_t elementCount);

  // A new reference to the result dictionary.
  py::dict fields() const { return fields_; }
  // The arrays' shape. A grid is used only when rows x columns equals the element count; otherwise the
  // arrays are one-dimensional and a warning says why (once per chunk).
  const Shape& shape();
  size_t rank() { return size_t(shape().rank); }

 private:
  void processChunkHeader(const ChunkHeader& header);

  py::dict fields_;
  uint64_t count_;
  uint32_t gridRows_ = 0;
  uint32_t gridCols_ = 0;
  bool shaped_ = false;
  Shape shape_;
};

// The dictionary of `start` with the given entries added in order. The entries are all made before any is
// stored (a braced list is evaluated left to right), so a failing one leaves no half-built dictionary.
py::dict chunkDict(PyChunkHeader& start, std::initializer_list<std::pair<const char*, py::object>> entries);

// The chunk-header dictionary and the time-record dictionary.
py::dict chunkHeaderDict(const ChunkHeader& header);
py::dict timeDict(const ContinuousTime& time);

// The chunk conversions, one per element type; `hasTimestamp` and `debug` as the node gives them.
py::object convertChunk(const ChunkRef<CoreString>& ref, bool hasTimestamp, bool debug);
py::object convertChunk(const ChunkRef<std::string>& ref, bool hasTimestamp, bool debug);
py::object convertChunk(const ChunkRef<CoreInteger>& ref, bool hasTimestamp, bool debug);
py::object convertChunk(const ChunkRef<uint64_t>& ref, bool hasTimestamp, bool debug);
py::object convertChunk(const ChunkRef<CoreDemodSample>& ref, bool hasTimestamp, bool debug);
py::object convertChunk(const ChunkRef<CoreAuxInSample>& ref, bool hasTimestamp, bool debug);
py::object convertChunk(const ChunkRef<CoreDioSample>& ref, bool hasTimestamp, bool debug);
py::object convertChunk(const ChunkRef<CoreDouble>& ref, bool hasTimestamp, bool debug);
py::object convertChunk(const ChunkRef<CoreComplex>& ref, bool hasTimestamp, bool debug);
py::object convertChunk(const ChunkRef<CorePwaWave>& ref, bool hasTimestamp, bool debug);
py::object convertChunk(const ChunkRef<CoreScopeWave>& ref, bool hasTimestamp, bool debug);
py::object convertChunk(const ChunkRef<CoreTreeChange>& ref, bool hasTimestamp, bool debug);
py::object convertChunk(const ChunkRef<CoreSweeperWave>& ref, bool hasTimestamp, bool debug);
py::object convertChunk(const ChunkRef<CoreSpectrumWave>& ref, bool hasTimestamp, bool debug);
py::object convertChunk(const ChunkRef<CoreAdvisorWave>& ref, bool hasTimestamp, bool debug);
py::object convertChunk(const ChunkRef<CoreAsyncReply>& ref, bool hasTimestamp, bool debug);
py::object convertChunk(const ChunkRef<CoreVectorData>& ref, bool hasTimestamp, bool debug);
py::object convertChunk(const ChunkRef<CoreImpedanceSample>& ref, bool hasTimestamp, bool debug);
py::object convertChunk(const ChunkRef<CoreCounterSample>& ref, bool hasTimestamp, bool debug);
py::object convertChunk(const ChunkRef<CoreTriggerSample>& ref, bool hasTimestamp, bool debug);
py::object convertChunk(const ChunkRef<KvtWaveformVectorData>& ref, bool hasTimestamp, bool debug);
py::object convertChunk(const ChunkRef<KvtResultLoggerVectorData>& ref, bool hasTimestamp, bool debug);
py::object convertChunk(const ChunkRef<KvtScopeVectorData>& ref, bool hasTimestamp, bool debug);
py::object convertChunk(const ChunkRef<KvtDemodulatorVectorData>& ref, bool hasTimestamp, bool debug);
py::object convertChunk(const ChunkRef<KvtPidVectorData>& ref, bool hasTimestamp, bool debug);
py::object convertChunk(const ChunkRef<KvtBoxcarVectorData>& ref, bool hasTimestamp, bool debug);
py::object convertChunk(const ChunkRef<CoreError>& ref, bool hasTimestamp, bool debug);

// Raw vector bytes by element type: an array, or a str for text vectors (VXTypeMismatchException for an
// unknown type).
py::object vectorBytes(const std::vector<uint8_t>& bytes, uint32_t elementType);
// The dictionary of one vector: ["header",] "timestamp", "flags", "vector" [, "rawheader", "rawheaderversion"].
// The same frame with samples of the caller's own under "vector".
py::dict vectorFrame(const CoreVectorData& vector, const std::shared_ptr<ChunkHeader>& header, bool debug,
                     const py::object& samples);
py::dict makeCoreVectorPyData(const CoreVectorData& vector, const std::shared_ptr<ChunkHeader>& header, bool debug);

// The node-level conversion: a list of chunk objects for a chunked node, else the newest chunk's object.
template <typename T>
py::object convertNode(const VxData<T>& node, bool debug, bool borrow);

}  // namespace pydata
}  // namespace oxmira
