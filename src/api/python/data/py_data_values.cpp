// Single values, chunk headers, time records, single samples and discovery records as Python objects, and
// the array helpers every conversion uses.
#include <fmt/format.h>

#include "api/python/data/py_data_impl.h"
#include "discovery/device_discovery.h"
#include "errors/exception.h"
#include "logging/log_record.h"
#include "nodes/common/core_samples.h"

namespace oxmira {
namespace pydata {

// Makes an array that owns its memory. Numeric elements are left uninitialised, so the caller has
// to write each one before the array reaches Python.
py::object newArray(int type, const Shape& shape) {
  npy_intp dims[2] = {shape.dims[0], shape.dims[1]};
  PyObject* array = PyArray_SimpleNew(shape.rank, dims, type);
  if (array == nullptr) {
    throw py::error_already_set();
  }
  // NumPy returned a new reference. Stealing takes it over without another increment, which would
  // leak the array.
  return py::reinterpret_steal<py::object>(array);
}

py::object viewArray(int type, const void* first, npy_intp stride, const Shape& shape, const py::object& base) {
  // Rows lie one after another, so a row step is the element step times the columns. For records
  // of 48 bytes in a 4 x 256 grid the steps are 12288 and 48. With rank 1 NumPy reads just the
  // first entry.
  const npy_intp strides[2] = {shape.rank == 2 ? stride * shape.dims[1] : stride, stride};
  return viewArrayStrided(type, first, shape, strides, base);
}

// Strides are in bytes and may exceed the element size, which lets a view pick one field out of an
// array of records, or skip unused samples between rows. The view is writable, so Python code that
// assigns to it changes the chunk's storage.
py::object viewArrayStrided(int type, const void* first, const Shape& shape, const npy_intp (&strides)[2],
                            const py::object& base) {
  npy_intp dims[2] = {shape.dims[0], shape.dims[1]};
  npy_intp steps[2] = {strides[0], strides[1]};
  PyArray_Descr* descr = PyArray_DescrFromType(type);
  if (descr == nullptr) {
    throw py::error_already_set();
  }
  // NumPy steals the descriptor; the data stays the chunk's, kept alive by the base.
  PyObject* array = PyArray_NewFromDescr(&PyArray_Type, descr, shape.rank, dims, steps, const_cast<void*>(first),
                                         NPY_ARRAY_WRITEABLE, nullptr);
  if (array == nullptr) {
    throw py::error_already_set();
  }
  // Ownership is taken before the base is set, so that the array is released if that step throws.
  auto result = py::reinterpret_steal<py::object>(array);
  // PyArray_SetBaseObject steals a reference to the base, even when it fails. The extra count
  // taken here is the one it consumes, so the error path must not give it back.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array), base.inc_ref().ptr()) != 0) {
    throw py::error_already_set();
  }
  return result;
}

// Malformed UTF-8 surfaces in Python as a UnicodeDecodeError and ends the conversion it occurs in.
// Use decodeReplace where a bad byte should not cost the caller the data.
py::str decodeStrict(std::string_view text) {
  PyObject* str = PyUnicode_DecodeUTF8(text.data(), Py_ssize_t(text.size()), "strict");
  if (str == nullptr) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::str>(str);
}

// Malformed bytes become U+FFFD instead of raising, so a failure here has some other cause, such
// as a lack of memory.
py::str decodeReplace(std::string_view text) {
  if (text.empty()) {
    return py::str("");
  }
  PyObject* str = PyUnicode_DecodeUTF8(text.data(), Py_ssize_t(text.size()), "replace");
  if (str == nullptr) {
    // The failure travels on as a C++ exception, so the pending Python error must not stay set
    // behind it.
    PyErr_Clear();
    throwWithLocation(Exception("Failed to decode UTF-8 string"));
  }
  return py::reinterpret_steal<py::str>(str);
}

void warn(const std::string& message) {
  // A warning filter can turn warnings into errors. The call then returns nonzero with the Python
  // exception set, and that exception has to be passed on.
  if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) != 0) {
    throw py::error_already_set();
  }
}

PyChunkHeader::PyChunkHeader(const std::shared_ptr<ChunkHeader>& header, size_t elementCount)
    : count_(elementCount), shape_(vectorShape(elementCount)) {
  if (header) {
    processChunkHeader(*header);
  }
}

// The grid is taken even from a header that is not valid, so such a header still shapes the arrays
// although it adds no "header" entry.
void PyChunkHeader::processChunkHeader(const ChunkHeader& header) {
  gridRows_ = header.gridRows;
  gridCols_ = header.gridCols;
  if (isValid(header)) {
    fields_["header"] = chunkHeaderDict(header);
  }
}

// Works out the array shape on first use. With 1024 elements a 4 x 256 grid gives shape (4, 256);
// with 1000 elements it warns and stays at (1000). Callers that need just the fields never call
// this, and so get no warning for a count that is not the chunk's.
const Shape& PyChunkHeader::shape() {
  if (shaped_) {
    return shape_;
  }
  // Set before the check, so a call repeated after the warning returns the flat shape without
  // warning again.
  shaped_ = true;
  if (gridRows_ == 0 && gridCols_ == 0) {
    return shape_;
  }
  // 32 x 32 bits fit in 64: the product cannot overflow.
  if (uint64_t(gridRows_) * uint64_t(gridCols_) == count_) {
    shape_ = Shape{{npy_intp(gridRows_), npy_intp(gridCols_)}, 2};
  } else {
    warn(fmt::format("Chunk grid of {} x {} does not hold its {} samples; the arrays are one-dimensional.",
                     gridRows_, gridCols_, count_));
  }
  return shape_;
}

// Numbers become arrays with an explicitly named element type, so the NumPy type seen by Python
// stays put if a header field changes its C++ type.
py::dict chunkHeaderDict(const ChunkHeader& h) {
  py::dict d;
  d["systemtime"] = scalarArray<uint64_t>(h.systemTime);
  d["createdtimestamp"] = scalarArray<uint64_t>(h.createdTimestamp);
  d["changedtimestamp"] = scalarArray<uint64_t>(h.changedTimestamp);
  d["triggertimestamps"] = copyArray<uint64_t>(h.triggerTimestamps.data(), h.triggerTimestamps.size());
  d["flags"] = scalarArray<uint32_t>(h.flags);
  d["moduleflags"] = scalarArray<uint32_t>(h.moduleFlags);
  d["chunksizebytes"] = scalarArray<uint64_t>(h.chunkSizeBytes);
  // Decoded with replacement: a damaged name must not make the whole chunk unreadable.
  d["name"] = decodeReplace(h.name);
  d["status"] = scalarArray<uint32_t>(h.status);
  d["groupindex"] = scalarArray<uint32_t>(h.groupIndex);
  d["color"] = scalarArray<uint32_t>(h.color);
  d["activerow"] = scalarArray<uint32_t>(h.activeRow);
  d["triggernumber"] = scalarArray<uint64_t>(h.triggerNumber);
  d["gridrows"] = scalarArray<uint32_t>(h.gridRows);
  d["gridcols"] = scalarArray<uint32_t>(h.gridCols);
  d["gridmode"] = scalarArray<uint32_t>(static_cast<uint32_t>(h.gridMode));
  d["gridoperation"] = scalarArray<uint32_t>(static_cast<uint32_t>(h.gridOperation));
  d["griddirection"] = scalarArray<uint32_t>(static_cast<uint32_t>(h.gridDirection));
  d["gridrepetitions"] = scalarArray<uint32_t>(h.gridRepetitions);
  d["gridcoldelta"] = scalarArray<double>(h.gridColDelta);
  d["gridcoloffset"] = scalarArray<double>(h.gridColOffset);
  d["gridrowdelta"] = scalarArray<double>(h.gridRowDelta);
  d["gridrowoffset"] = scalarArray<double>(h.gridRowOffset);
  d["bandwidth"] = scalarArray<double>(h.bandwidth);
  d["center"] = scalarArray<double>(h.center);
  d["nenbw"] = scalarArray<double>(h.nenbw);
  return d;
}

// Besides building the dictionary this logs a warning for data loss and another for invalid
// timestamps. Each call logs anew, so call it once per converted chunk.
py::dict timeDict(const ContinuousTime& time) {
  py::dict d;
  d["trigger"] = py::int_(time.trigger);
  d["dataloss"] = py::bool_(time.dataLoss);
  d["blockloss"] = py::bool_(time.blockLoss);
  d["ratechange"] = py::bool_(time.rateChange);
  d["invalidtimestamp"] = py::bool_(time.invalidTimestamp);
  d["mindelta"] = py::int_(time.timestampDelta);
  if (time.dataLoss) {
    logging::detail::LogRecord(logging::Severity::warning) << "Data loss detected. Check data loss indicators.";
  }
  if (time.invalidTimestamp) {
    logging::detail::LogRecord(logging::Severity::warning)
        << "Timestamp delta detected. Timestamp data may be invalid.";
  }
  return d;
}

namespace {

// The decoder decides how bad UTF-8 is treated: decodeReplace keeps the list going, while
// decodeStrict throws at the first bad text and the list is dropped.
py::list stringList(const std::vector<std::string>& texts, py::str (*decode)(std::string_view)) {
  py::list list(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    list[i] = decode(texts[i]);
  }
  return list;
}

}  // namespace
}  // namespace pydata

using pydata::copyArray;
using pydata::scalarArray;

PyData::PyData(uint64_t value) : result_(scalarArray<uint64_t>(value)) {}
PyData::PyData(uint32_t value) : result_(scalarArray<uint32_t>(value)) {}
PyData::PyData(double value) : result_(scalarArray<double>(value)) {}
PyData::PyData(const std::string& text) : result_(pydata::decodeReplace(text)) {}
PyData::PyData(const std::vector<std::string>& texts)
    : result_(pydata::stringList(texts, &pydata::decodeReplace)) {}
PyData::PyData(const std::vector<double>& values) : result_(copyArray(values.data(), values.size())) {}
PyData::PyData(const std::vector<uint32_t>& values) : result_(copyArray(values.data(), values.size())) {}
PyData::PyData(const std::vector<uint64_t>& values) : result_(copyArray(values.data(), values.size())) {}
PyData::PyData(const ChunkHeader& header) : result_(pydata::chunkHeaderDict(header)) {}
PyData::PyData(const ContinuousTime& time) : result_(pydata::timeDict(time)) {}

// A single sample uses the same field keys as a demodulator chunk, but with one-value arrays and
// without "header" and "time". Except for the timestamp, the element types follow the C++ fields.
PyData::PyData(const CoreDemodSample& s) {
  pybind11::dict d;
  d["timestamp"] = scalarArray<uint64_t>(s.timestamp);
  d["x"] = scalarArray(s.x);
  d["y"] = scalarArray(s.y);
  d["frequency"] = scalarArray(s.frequency);
  d["phase"] = scalarArray(s.phase);
  d["dio"] = scalarArray(s.dio);
  d["trigger"] = scalarArray(s.trigger);
  d["auxin0"] = scalarArray(s.auxin0);
  d["auxin1"] = scalarArray(s.auxin1);
  result_ = std::move(d);
}

PyData::PyData(const CoreDioSample& s) {
  pybind11::dict d;
  d["timestamp"] = scalarArray<uint64_t>(s.timestamp);
  d["dio"] = scalarArray(s.dio);
  result_ = std::move(d);
}

// The keys here are "ch0" and "ch1", while the chunk conversion names the same fields "auxin0" and
// "auxin1". Python code sees both forms, so keep them apart.
PyData::PyData(const CoreAuxInSample& s) {
  pybind11::dict d;
  d["timestamp"] = scalarArray<uint64_t>(s.timestamp);
  d["ch0"] = scalarArray(s.auxin0);
  d["ch1"] = scalarArray(s.auxin1);
  result_ = std::move(d);
}

// Unlike the samples above, numbers become plain Python integers and booleans, not arrays. Text is
// decoded strictly, so one malformed string fails the whole record.
PyData::PyData(const CoreDiscoveryProperty& p) {
  namespace py = pybind11;
  // Every value first, then the dictionary: a failing decode leaves nothing half built.
  py::int_ timestamp(p.timestamp);
  py::str deviceid = pydata::decodeStrict(p.deviceid);
  py::str devicetype = pydata::decodeStrict(p.devicetype);
  py::str serveraddress = pydata::decodeStrict(p.serveraddress);
  py::str serverversion = pydata::decodeStrict(p.serverversion);
  py::list interfaces = pydata::stringList(p.interfaces, &pydata::decodeStrict);
  py::str connected = pydata::decodeStrict(p.connected);
  py::str owner = pydata::decodeStrict(p.owner);
  py::str status = pydata::decodeStrict(p.status);
  py::list options = pydata::stringList(p.options, &pydata::decodeStrict);
  py::dict d;
  d["timestamp"] = timestamp;
  d["deviceid"] = deviceid;
  d["devicetype"] = devicetype;
  d["serveraddress"] = serveraddress;
  d["serverport"] = py::int_(p.serverport);
  d["apilevel"] = py::int_(p.apilevel);
  d["serverversion"] = serverversion;
  d["minclientrev"] = py::int_(p.minclientrev);
  d["discoverable"] = py::bool_(p.discoverable);
  d["interfaces"] = interfaces;
  d["connected"] = connected;
  d["available"] = py::bool_(p.available);
  d["owner"] = owner;
  d["status"] = status;
  d["statusflags"] = py::int_(p.statusflags);
  d["options"] = options;
  d["firmwarerev"] = py::int_(p.firmwarerev);
  d["minserverrev"] = py::int_(p.minserverrev);
  result_ = std::move(d);
}

}  // namespace oxmira
