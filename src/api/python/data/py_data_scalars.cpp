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
template <typename T, typename V>
py::object timedValueChunk(const ChunkRef<T>& ref, bool hasTimestamp) {
  // The header's grid sets one shape for values and timestamps alike. shape() settles it on the
  // first call and repeats that answer later, so a grid that does not fit warns once here, not
  // once per array.
  PyChunkHeader start(ref.chunk.header, ref.chunk.data.size());
  py::object values = fieldArray(ref, &T::value, start.shape());
  // This return comes before the fields are read, so a bare value array carries no header even if
  // the chunk has one.
  if (!hasTimestamp) {
    return values;
  }
  py::object timestamps = fieldArray(ref, &T::timestamp, start.shape());
  py::dict d = start.fields();
  d["timestamp"] = timestamps;
  d["value"] = values;
  return d;
}

// Strings of a chunk, strictly decoded, as an object array of the chunk's shape.
template <typename T, typename Text>
py::object stringArray(const std::vector<T>& elements, const Shape& shape, Text text) {
  // NumPy nulls the slots of a new object array, so it can still be released cleanly if a strict
  // decode throws halfway through the loop.
  py::object array = newArray(NPY_OBJECT, shape);
  auto** slots = arrayData<PyObject*>(array);
  for (size_t i = 0; i < elements.size(); ++i) {
    // release() hands the string's reference over to the slot. Without it the string would be
    // freed at the end of the statement and the slot would dangle.
    slots[i] = decodeStrict(text(elements[i])).release().ptr();
  }
  return array;
}

}  // namespace

py::object convertChunk(const ChunkRef<CoreString>& ref, bool, bool) {
  PyChunkHeader start(ref.chunk.header, ref.chunk.data.size());
  py::object timestamps = fieldArray(ref, &CoreString::timestamp, start.shape());
  py::object values =
      stringArray(ref.chunk.data, start.shape(), [](const CoreString& e) -> const std::string& { return e.value; });
  py::dict d = start.fields();
  d["timestamp"] = timestamps;
  d["value"] = values;
  return d;
}

py::object convertChunk(const ChunkRef<std::string>& ref, bool, bool) {
  const auto& header = ref.chunk.header;
  // With a valid header each string is wrapped in a dictionary of its own, and the header
  // dictionary is built anew for each, so that changing one entry in Python leaves the others
  // alone.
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
  return timedValueChunk<CoreDouble, double>(ref, hasTimestamp);
}

py::object convertChunk(const ChunkRef<CoreInteger>& ref, bool hasTimestamp, bool) {
  return timedValueChunk<CoreInteger, int64_t>(ref, hasTimestamp);
}

py::object convertChunk(const ChunkRef<CoreComplex>& ref, bool, bool) {
  // The timestamp flag is ignored: complex chunks give a dictionary even where a double or integer
  // chunk would give a bare array.
  return timedValueChunk<CoreComplex, std::complex<double>>(ref, true);
}

py::object convertChunk(const ChunkRef<uint64_t>& ref, bool, bool) {
  PyChunkHeader start(ref.chunk.header, ref.chunk.data.size());
  // convertNode passes an empty chunk in place of a null one, so zero elements must work here.
  const uint64_t* first = ref.chunk.data.empty() ? nullptr : ref.chunk.data.data();
  py::object values = fieldArray<uint64_t>(ref, first, start.shape());
  py::dict d = start.fields();
  // The fields hold "header" only for a valid chunk header, so callers get either a bare array or
  // a dictionary.
  if (!d.contains("header")) {
    return values;
  }
  d["value"] = values;
  return d;
}

py::object convertChunk(const ChunkRef<CoreDemodSample>& ref, bool, bool) {
  using S = CoreDemodSample;
  PyChunkHeader start(ref.chunk.header, ref.chunk.data.size());
  // This refers to the shape inside start, which must therefore outlive the array calls below.
  const Shape& shape = start.shape();
  // Every array first, then the dictionary.
  py::object timestamp = fieldArray(ref, &S::timestamp, shape);
  py::object x = fieldArray(ref, &S::x, shape);
  py::object y = fieldArray(ref, &S::y, shape);
  py::object frequency = fieldArray(ref, &S::frequency, shape);
  py::object phase = fieldArray(ref, &S::phase, shape);
  py::object dio = fieldArray(ref, &S::dio, shape);
  py::object trigger = fieldArray(ref, &S::trigger, shape);
  py::object auxin0 = fieldArray(ref, &S::auxin0, shape);
  py::object auxin1 = fieldArray(ref, &S::auxin1, shape);
  py::dict time = timeDict(ref.chunk.time);
  py::dict d = start.fields();
  d["timestamp"] = timestamp;
  d["x"] = x;
  d["y"] = y;
  d["frequency"] = frequency;
  d["phase"] = phase;
  d["dio"] = dio;
  d["trigger"] = trigger;
  d["auxin0"] = auxin0;
  d["auxin1"] = auxin1;
  d["time"] = time;
  return d;
}

}  // namespace pydata
}  // namespace oxmira
