// Vectors of the newest instrument family, and impedance, counter, trigger and error samples, as Python
// objects.
#include <cstddef>

#include "api/python/data/py_data_impl.h"
#include "errors/result_codes.h"
#include "nodes/common/core_records.h"
#include "nodes/common/core_samples.h"
#include "nodes/common/core_trigger_sample.h"
#include "nodes/common/results/kvt_vector_data.h"

namespace oxmira {
namespace pydata {

namespace {

// Calls `dict` once per vector and stores the results in chunk order; an empty chunk gives an
// empty list. The list is created at full length with unset slots, so each index must be filled
// before the list reaches Python. If `dict` throws, the exception leaves from here and the partly
// filled list is dropped.
template <typename T, typename Dict>
py::list dictPerVector(const ChunkRef<T>& ref, Dict dict) {
  py::list list(ref.chunk.data.size());
  for (size_t i = 0; i < ref.chunk.data.size(); ++i) {
    list[i] = dict(ref.chunk.data[i]);
  }
  return list;
}

// The keys are what Python callers look up, and they do not always follow the field names:
// `timestamp` becomes "sampletimestamp", and "firstSampleTimestamp" is the one key here with
// capitals. Values are plain Python numbers, not one-element arrays.
py::dict resultLoggerProperties(const vxcom::KvtResultLoggerData::Header& h) {
  py::dict p;
  p["sampletimestamp"] = py::int_(h.timestamp);
  p["jobid"] = py::int_(h.jobId);
  p["repetitionid"] = py::int_(h.repetitionId);
  p["datasource"] = py::int_(h.dataSource);
  p["scaling"] = py::float_(h.scaling);
  p["centerfreq"] = py::float_(h.centerFrequency);
  p["numsamples"] = py::int_(h.numSamples);
  p["numspectrsamples"] = py::int_(h.numSpectrSamples);
  p["numaverages"] = py::int_(h.numAverages);
  p["numacquired"] = py::int_(h.numAcquired);
  p["holdofferrorsreslog"] = py::int_(h.holdoffErrorsReslog);
  p["holdofferrorsreadout"] = py::int_(h.holdoffErrorsReadout);
  p["holdofferrorsspectr"] = py::int_(h.holdoffErrorsSpectr);
  p["firstSampleTimestamp"] = py::int_(h.firstSampleTimestamp);
  return p;
}

// `timestampDiff` is published as "dt", and the two segment counts lose their `num` prefix:
// `numSegments` is "segments", `numTotalSegments` is "totalsegments".
py::dict scopeProperties(const vxcom::KvtScopeData::Header& h) {
  py::dict p;
  p["sampletimestamp"] = py::int_(h.timestamp);
  p["dt"] = py::int_(h.timestampDiff);
  p["scaling"] = py::float_(h.scaling);
  p["centerfreq"] = py::float_(h.centerFrequency);
  p["triggertimestamp"] = py::int_(h.triggerTimestamp);
  p["inputselect"] = py::int_(h.inputSelect);
  p["averagecount"] = py::int_(h.averageCount);
  p["segments"] = py::int_(h.numSegments);
  p["totalsegments"] = py::int_(h.numTotalSegments);
  p["firstsegmentindex"] = py::int_(h.firstSegmentIndex);
  p["missedtriggers"] = py::int_(h.numMissedTriggers);
  return p;
}

// The header's time is stored under "timestamp" here, not "sampletimestamp" as for the result
// logger and the scope. "rfpath" is the only entry given as a Python bool.
py::dict demodProperties(const vxcom::KvtDemodData::Header& h) {
  py::dict p;
  p["timestamp"] = py::int_(h.timestamp);
  p["dt"] = py::int_(h.dt);
  p["triggersource"] = py::int_(h.triggerSource);
  p["burstlength"] = py::int_(h.burstLength);
  p["burstoffset"] = py::int_(h.burstOffset);
  p["triggerindex"] = py::int_(h.triggerIndex);
  p["triggertimestamp"] = py::int_(h.triggerTimestamp);
  p["centerfreq"] = py::float_(h.centerFreq);
  p["rfpath"] = py::bool_(h.rfPath);
  p["oscillatorsource"] = py::int_(h.oscillatorSource);
  p["harmonic"] = py::int_(h.harmonic);
  p["signalsource"] = py::int_(h.signalSource);
  p["oscillatorfreq"] = py::float_(h.oscillatorFreq);
  return p;
}

// Takes the whole vector rather than its header because "centerpoint" comes from the vector's
// `centerPoint()`; the other entries are read straight from the header.
py::dict pidProperties(const KvtPidVectorData& v) {
  const vxcom::KvtPidData::Header& h = v.header;
  py::dict p;
  p["timestamp"] = py::int_(h.timestamp);
  p["dt"] = py::int_(h.timestampDiff);
  p["burstlength"] = py::int_(h.burstLength);
  p["burstoffset"] = py::int_(h.burstOffset);
  p["triggerindex"] = py::int_(h.triggerIndex);
  p["triggertimestamp"] = py::int_(h.triggerTimestamp);
  p["centerpoint"] = py::float_(v.centerPoint());
  p["inputchannel"] = py::int_(h.inputChannel);
  p["input"] = py::int_(h.input);
  p["outputchannel"] = py::int_(h.outputChannel);
  p["output"] = py::int_(h.output);
  p["triggersource"] = py::int_(h.triggerSrc);
  p["setpoint"] = py::float_(h.setPoint);
  return p;
}

// Holds no time or "dt" entry of its own besides the trigger's: the boxcar conversion gives a
// timestamp for each sample in an array instead.
py::dict boxcarProperties(const vxcom::KvtBoxcarData::Header& h) {
  py::dict p;
  p["burstlength"] = py::int_(h.burstLength);
  p["burstoffset"] = py::int_(h.burstOffset);
  p["triggerindex"] = py::int_(h.triggerIndex);
  p["triggertimestamp"] = py::int_(h.triggerTimestamp);
  return p;
}

}  // namespace

// Adds no "properties" entry, unlike the other vector conversions below. `ref.owner` is not passed
// on, so this path never makes views of the chunk, even when it could be borrowed.
py::object convertChunk(const ChunkRef<KvtWaveformVectorData>& ref, bool, bool debug) {
  return dictPerVector(ref, [&](const KvtWaveformVectorData& v) {
    return makeCoreVectorPyData(v, ref.chunk.header, debug);
  });
}

// The samples and frame come from the common vector conversion; only the header fields are added,
// as a nested dictionary, so their keys cannot collide with "timestamp" or "flags" of the frame.
py::object convertChunk(const ChunkRef<KvtResultLoggerVectorData>& ref, bool, bool debug) {
  return dictPerVector(ref, [&](const KvtResultLoggerVectorData& v) {
    py::dict d = makeCoreVectorPyData(v, ref.chunk.header, debug);
    d["properties"] = resultLoggerProperties(v.header);
    return d;
  });
}

py::object convertChunk(const ChunkRef<KvtScopeVectorData>& ref, bool, bool debug) {
  return dictPerVector(ref, [&](const KvtScopeVectorData& v) {
    py::dict d = makeCoreVectorPyData(v, ref.chunk.header, debug);
    d["properties"] = scopeProperties(v.header);
    return d;
  });
}

// Splits the samples into two float64 arrays, so "vector" holds a dictionary with "x" and "y"
// instead of one array.
py::object convertChunk(const ChunkRef<KvtDemodulatorVectorData>& ref, bool, bool debug) {
  return dictPerVector(ref, [&](const KvtDemodulatorVectorData& v) {
    const auto& header = v.extraHeader();
    py::object x = newArray(NPY_FLOAT64, v.sampleCount());
    py::object y = newArray(NPY_FLOAT64, v.sampleCount());
    double* xs = arrayData<double>(x);
    double* ys = arrayData<double>(y);
    // Both arrays start uninitialised and the writes are unchecked, so the callback must run
    // exactly `sampleCount()` times: fewer calls leave garbage at the end, more write past it. The
    // samples (1, 2), (3, 4), (5, 6) give x = [1, 3, 5] and y = [2, 4, 6].
    v.forEachSample([&](double sampleX, double sampleY) {
      *xs++ = sampleX;
      *ys++ = sampleY;
    });
    py::dict samples;
    samples["x"] = x;
    samples["y"] = y;
    py::dict d = vectorFrame(v, ref.chunk.header, debug, samples);
    d["properties"] = demodProperties(header);
    return d;
  });
}

// Builds three parallel float64 arrays of `sampleCount()` values, where index i in each belongs to
// the same sample.
py::object convertChunk(const ChunkRef<KvtPidVectorData>& ref, bool, bool debug) {
  return dictPerVector(ref, [&](const KvtPidVectorData& v) {
    py::object shift = newArray(NPY_FLOAT64, v.sampleCount());
    py::object error = newArray(NPY_FLOAT64, v.sampleCount());
    py::object value = newArray(NPY_FLOAT64, v.sampleCount());
    double* shifts = arrayData<double>(shift);
    double* errors = arrayData<double>(error);
    double* values = arrayData<double>(value);
    // The callback delivers value, error, shift, the reverse of the order in which the arrays are
    // made. All three are doubles, so a swapped pair would still compile and mislabel the data.
    // The leading integer argument is not published.
    v.forEachSample([&](uint64_t, double sampleValue, double sampleError, double sampleShift) {
      *shifts++ = sampleShift;
      *errors++ = sampleError;
      *values++ = sampleValue;
    });
    py::dict samples;
    samples["shift"] = shift;
    samples["error"] = error;
    samples["value"] = value;
    py::dict d = vectorFrame(v, ref.chunk.header, debug, samples);
    d["properties"] = pidProperties(v);
    return d;
  });
}

// Timestamps stay in a uint64 array beside the float64 values, because a double holds integers
// exactly only up to 2^53.
py::object convertChunk(const ChunkRef<KvtBoxcarVectorData>& ref, bool, bool debug) {
  return dictPerVector(ref, [&](const KvtBoxcarVectorData& v) {
    py::object timestamp = newArray(NPY_UINT64, v.sampleCount());
    py::object value = newArray(NPY_FLOAT64, v.sampleCount());
    uint64_t* timestamps = arrayData<uint64_t>(timestamp);
    double* values = arrayData<double>(value);
    v.forEachSample([&](uint64_t sampleTimestamp, double sampleValue) {
      *timestamps++ = sampleTimestamp;
      *values++ = sampleValue;
    });
    py::dict samples;
    samples["timestamp"] = timestamp;
    samples["value"] = value;
    py::dict d = vectorFrame(v, ref.chunk.header, debug, samples);
    d["properties"] = boxcarProperties(v.header);
    return d;
  });
}

py::object convertChunk(const ChunkRef<CoreImpedanceSample>& ref, bool, bool) {
  using S = CoreImpedanceSample;
  // One complex value is copied or viewed from the address of `realz`, so `imagz` must follow
  // without a gap: with `realz` at offset 8, `imagz` has to be at 16. Otherwise the imaginary part
  // would be read from other bytes.
  static_assert(offsetof(S, imagz) == offsetof(S, realz) + sizeof(double), "z is read as one complex value");
  PyChunkHeader start(ref.chunk.header, ref.chunk.data.size());
  // Shared by all per-sample arrays below. With 12 samples, a 3 x 4 grid gives (3, 4), while a 5 x
  // 2 grid covers only 10 and falls back to (12,).
  const Shape& shape = start.shape();
  // An empty chunk has no element 0 to take an address from. The null pointer is never read then:
  // `borrows()` is false and the copy loop runs zero times.
  const auto* z = ref.chunk.data.empty() ? nullptr
                                         : reinterpret_cast<const std::complex<double>*>(&ref.chunk.data[0].realz);
  // With an owner, the arrays are views that step `sizeof(S)` bytes from record to record; without
  // one they are packed copies. "time" is the exception, one dictionary for the whole chunk.
  return chunkDict(start, {{"timestamp", fieldArray(ref, &S::timestamp, shape)},
                           {"z", fieldArray<std::complex<double>>(ref, z, shape)},
                           {"frequency", fieldArray(ref, &S::frequency, shape)},
                           {"phase", fieldArray(ref, &S::phase, shape)},
                           {"flags", fieldArray(ref, &S::flags, shape)},
                           {"trigger", fieldArray(ref, &S::trigger, shape)},
                           {"param0", fieldArray(ref, &S::param0, shape)},
                           {"param1", fieldArray(ref, &S::param1, shape)},
                           {"drive", fieldArray(ref, &S::drive, shape)},
                           {"bias", fieldArray(ref, &S::bias, shape)},
                           {"time", timeDict(ref.chunk.time)}});
}

// "trigger" keeps its 32 bits and changes only the array's type, so a stored 0xFFFFFFFF appears as
// -1.
py::object convertChunk(const ChunkRef<CoreCounterSample>& ref, bool, bool) {
  using S = CoreCounterSample;
  PyChunkHeader start(ref.chunk.header, ref.chunk.data.size());
  const Shape& shape = start.shape();
  // The trigger bits are shown signed, bit for bit.
  const auto* trigger =
      ref.chunk.data.empty() ? nullptr : reinterpret_cast<const int32_t*>(&ref.chunk.data[0].trigger);
  return chunkDict(start, {{"timestamp", fieldArray(ref, &S::timestamp, shape)},
                           {"counter", fieldArray(ref, &S::counter, shape)},
                           {"trigger", fieldArray<int32_t>(ref, trigger, shape)}});
}

// Each array's NumPy type follows from the member's C++ type, so changing a field's type changes
// what Python receives, and a type `npyType` does not know fails to compile.
py::object convertChunk(const ChunkRef<CoreTriggerSample>& ref, bool, bool) {
  using S = CoreTriggerSample;
  PyChunkHeader start(ref.chunk.header, ref.chunk.data.size());
  const Shape& shape = start.shape();
  return chunkDict(start, {{"timestamp", fieldArray(ref, &S::timestamp, shape)},
                           {"sampletick", fieldArray(ref, &S::sampletick, shape)},
                           {"trigger", fieldArray(ref, &S::trigger, shape)},
                           {"missedtriggers", fieldArray(ref, &S::missedtriggers, shape)},
                           {"awgtrigger", fieldArray(ref, &S::awgtrigger, shape)},
                           {"dio", fieldArray(ref, &S::dio, shape)},
                           {"sequenceindex", fieldArray(ref, &S::sequenceindex, shape)}});
}

py::object convertChunk(const ChunkRef<CoreError>& ref, bool, bool) {
  return dictPerVector(ref, [&](const CoreError& e) {
    // Made anew for each error, so that no two records write into the same dictionary. Only the
    // "header" entry is wanted; the shape is never asked for, so the count of 1 produces no array.
    PyChunkHeader start(ref.chunk.header, 1);
    // Decoding is strict: one malformed byte in any of these texts raises UnicodeDecodeError and
    // ends the conversion of the whole chunk.
    py::str path = decodeStrict(e.path);
    py::str code = decodeStrict(toUniqueString(e.code));
    py::str kind = decodeStrict(make_error_condition(e.code.kind).message());
    py::str message = decodeStrict(e.code.message);
    // This is another reference to the dictionary inside `start`, not a copy, so the entries below
    // join "header" when there is one.
    py::dict d = start.fields();
    d["path"] = path;
    d["timestamp"] = py::int_(e.timestamp);
    d["code"] = code;
    d["kind"] = kind;
    d["message"] = message;
    return d;
  });
}

}  // namespace pydata
}  // namespace oxmira
