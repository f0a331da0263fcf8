// Chunk conversions of strings, integers, doubles, complex values, unsigned 64-bit values and demodulator
// samples.
#include "api/python/data/py_data_impl.h"
#include "nodes/common/core_samples.h"
#include "nodes/common/core_scalar.h"

namespace oxmira {
namespace pydata {

namespace {

// A dictionary of "timestamp" and "value" (["header",] first), or the bare value array for nodes without
// timestamps.
template <typename T>
py::object timedValueChunk(const ChunkRef<T>& ref, bool hasTimestamp) {
  PyChunkHeader start(ref.chunk.header, ref.chunk.data.size());
  if (!hasTimestamp) {
    return fieldArray(ref, &T::value, start.shape());
  }
  return chunkDict(start, {{"timestamp", fieldArray(ref, &T::timestamp, start.shape())},
                           {"value", fieldArray(ref, &T::value, start.shape())}});
}

// Strings of a chunk, strictly decoded, as an object array of the chunk's shape.
template <typename T, typename Text>
py::object stringArray(const std::vector<T>& elements, const Shape& shape, Text text) {
  py::object array = newArray(NPY_OBJECT, shape);
  auto** slots = arrayData<PyObject*>(array);
  for (size_t i = 0; i < elements.size(); ++i) {
    slots[i] = decodeStrict(text(elements[i])).release().ptr();
  }
  return array;
}

}  // namespace

py::object convertChunk(const ChunkRef<CoreString>& ref, bool, bool) {
  PyChunkHeader start(ref.chunk.header, ref.chunk.data.size());
  const Shape& shape = start.shape();
  auto value = [](const CoreString& e) -> const std::string& { return e.value; };
  return chunkDict(start, {{"timestamp", fieldArray(ref, &CoreString::timestamp, shape)},
                           {"value", stringArray(ref.chunk.data, shape, value)}});
}

py::object convertChunk(const ChunkRef<std::string>& ref, bool, bool) {
  const auto& header = ref.chunk.header;
  const bool withHeader = header && isValid(*header);
  py::list list(ref.chunk.data.size());
  for (size_t i = 0; i < ref.chunk.data.size(); ++i) {
    py::str text = decodeStrict(ref.chunk.data[i]);
    if (withHeader) {
      py::dict entry;
      entry["header"] = chunkHeaderDict(*header);
      entry["value"] = text;
      list[i] = entry;
    } else {
      list[i] = text;
    }
  }
  return list;
}

py::object convertChunk(const ChunkRef<CoreDouble>& ref, bool hasTimestamp, bool) {
  return timedValueChunk<CoreDouble>(ref, hasTimestamp);
}

py::object convertChunk(const ChunkRef<CoreInteger>& ref, bool hasTimestamp, bool) {
  return timedValueChunk<CoreInteger>(ref, hasTimestamp);
}

py::object convertChunk(const ChunkRef<CoreComplex>& ref, bool, bool) {
  return timedValueChunk<CoreComplex>(ref, true);
}

py::object convertChunk(const ChunkRef<uint64_t>& ref, bool, bool) {
  PyChunkHeader start(ref.chunk.header, ref.chunk.data.size());
  const uint64_t* first = ref.chunk.data.empty() ? nullptr : ref.chunk.data.data();
  py::object values = fieldArray<uint64_t>(ref, first, start.shape());
  py::dict d = start.fields();
  if (!d.contains("header")) {
    return values;
  }
  d["value"] = values;
  return d;
}

py::object convertChunk(const ChunkRef<CoreDemodSample>& ref, bool, bool) {
  using S = CoreDemodSample;
  PyChunkHeader start(ref.chunk.header, ref.chunk.data.size());
  const Shape& shape = start.shape();
  return chunkDict(start, {{"timestamp", fieldArray(ref, &S::timestamp, shape)},
                           {"x", fieldArray(ref, &S::x, shape)},
                           {"y", fieldArray(ref, &S::y, shape)},
                           {"frequency", fieldArray(ref, &S::frequency, shape)},
                           {"phase", fieldArray(ref, &S::phase, shape)},
                           {"dio", fieldArray(ref, &S::dio, shape)},
                           {"trigger", fieldArray(ref, &S::trigger, shape)},
                           {"auxin0", fieldArray(ref, &S::auxin0, shape)},
                           {"auxin1", fieldArray(ref, &S::auxin1, shape)},
                           {"time", timeDict(ref.chunk.time)}});
}

}  // namespace pydata
}  // namespace oxmira
