// Waves, aux-input and DIO chunks, tree changes, asynchronous replies and generic vector data as Python
// objects.
#include <algorithm>

#include "api/python/data/py_data_impl.h"
#include "io/protocol/device/vxcom/vector_element_type.h"
#include "io/protocol/device/vxcom/vector_header.h"
#include "logging/log_record.h"
#include "nodes/common/container/core_pwa_wave.h"
#include "nodes/common/core_records.h"
#include "nodes/common/core_samples.h"
#include "nodes/common/core_scope_wave.h"
#include "nodes/common/instances/core_advisor_wave.h"
#include "nodes/common/instances/core_spectrum_wave.h"
#include "nodes/common/instances/core_sweeper_wave.h"
#include "nodes/common/instances/core_vector_data.h"

namespace oxmira {
namespace pydata {

namespace {

// A list of one dictionary per element, each begun by `start` and filled by `fill`.
template <typename T, typename Fill>
py::list dictPerElement(const ChunkRef<T>& ref, Fill fill) {
  py::list list(ref.chunk.data.size());
  for (size_t i = 0; i < ref.chunk.data.size(); ++i) {
    // Each element gets a header object of its own, so the dictionaries in the list do not share
    // entries. The count of 1 has no effect, because shape() is not called.
    PyChunkHeader start(ref.chunk.header, 1);
    py::dict d = start.fields();
    fill(d, ref.chunk.data[i]);
    list[i] = d;
  }
  // The list type matters to convertNode: at the end of a stream it joins the last two chunks only
  // if the conversion gave a list.
  return list;
}

// An int8 array of four per-channel bytes, copied bit for bit.
py::object channelBytes(const uint8_t (&bytes)[4]) {
  // Bytes above 127 turn negative in Python: 200 reads as -56.
  return copyArray(reinterpret_cast<const int8_t*>(bytes), 4);
}

// Contiguous values of a chunk's element: a view when the chunk is borrowed, else a copy.
template <typename V, typename T>
py::object contiguousArray(const ChunkRef<T>& ref, const V* values, const Shape& shape) {
  // A view takes the chunk's owner as its base, so one surviving small array keeps the storage of
  // the whole chunk alive. Empty shapes take the copying path, where neither the owner nor the
  // possibly null data pointer is needed.
  if (ref.borrows() && shape.count() != 0) {
    return viewArray(npyType<V>(), values, sizeof(V), shape, ref.owner);
  }
  py::object array = newArray(npyType<V>(), shape);
  if (shape.count() != 0) {
    std::memcpy(arrayData<V>(array), values, shape.count() * sizeof(V));
  }
  return array;
}

// The named signals of a wave, each an array under its name, in the map's (name) order.
template <typename T, typename Signals>
void storeSignals(const ChunkRef<T>& ref, py::dict& d, const Signals& signals) {
  for (const auto& [name, values] : signals) {
    // Signal names share the dictionary with the fixed entries stored before them. A signal named
    // like one of those, or like an earlier signal, replaces it.
    py::str key = decodeStrict(name);
    d[key] = contiguousArray(ref, values.data(), vectorShape(values.size()));
  }
}

// The "wave" array of a full scope dictionary, from the storage of the wave's sample format. Counts are
// clamped to what the storage holds, so a header that promises more samples never makes us read beyond it.
template <typename T, typename S>
py::object scopeSamples(const ChunkRef<T>& ref, const ScopeSamples<S>& storage, size_t channels, uint64_t count,
                        bool interleaved) {
  // What each channel really has in storage. With 6000 stored values, 2 channels and a count of
  // 4000, perChannel is 3000, so stored drops to 3000 and a warning is logged. The test for zero
  // channels prevents a division by zero.
  const uint64_t perChannel = channels == 0 ? 0 : storage.size() / channels;
  const uint64_t stored = std::min<uint64_t>(count, perChannel);
  if (stored < count) {
    logging::detail::LogRecord(logging::Severity::warning,
                               "Scope wave holds {} samples per channel where its header says {}.", stored, count);
  }
  // Without channels the result is still a two-dimensional array, of shape (0, 0), so that code
  // indexing two axes keeps working.
  if (channels == 0) {
    return newArray(npyType<S>(), Shape{{0, 0}, 2});
  }
  // Interleaved storage holds one value per channel for each sample in turn, so samples are the
  // rows. Cutting the count just drops rows at the end, and the remainder stays contiguous.
  if (interleaved) {
    return contiguousArray(ref, storage.data(), Shape{{npy_intp(stored), npy_intp(channels)}, 2});
  }
  const Shape shape{{npy_intp(channels), npy_intp(stored)}, 2};
  if (ref.borrows() && stored != 0) {
    // Rows are the channel blocks: a stride of one block between rows.
    const npy_intp strides[2] = {npy_intp(perChannel * sizeof(S)), npy_intp(sizeof(S))};
    return viewArrayStrided(npyType<S>(), storage.data(), shape, strides, ref.owner);
  }
  py::object array = newArray(npyType<S>(), shape);
  S* out = arrayData<S>(array);
  // The copy closes the gaps that the view steps over: channel c is read at c * perChannel and
  // written at c * stored. If nothing is stored the loop does not run, so memcpy gets no null
  // pointer.
  for (size_t c = 0; c < channels && stored != 0; ++c) {
    std::memcpy(out + c * stored, storage.data() + c * perChannel, stored * sizeof(S));
  }
  return array;
}

// Builds the dictionary for a wave of a node with timestamps. The sample format selects which of
// the wave's three storages is read, and the wave itself says whether that storage is interleaved.
template <typename T>
py::object fullScopeWave(const ChunkRef<T>& ref, const CoreScopeWave& w) {
  const size_t channels = w.enabledchannels;
  // A complete wave is measured by its total; an incomplete one by the samples it has so far.
  // scopeSamples still limits either number to what is stored.
  const uint64_t count = w.isComplete() ? w.totalsamples : w.samplecount;
  // Used for its fields alone. The wave's shape comes from channels and samples, so the chunk's
  // grid is not compared with this count.
  PyChunkHeader start(ref.chunk.header, count);
  py::object wave = py::none();
  switch (w.sampleformat) {
    case 0:
    case 4:
      wave = scopeSamples(ref, w.int16Samples, channels, count, w.isInterleaved());
      break;
    case 1:
    case 5:
      wave = scopeSamples(ref, w.int32Samples, channels, count, w.isInterleaved());
      break;
    case 2:
    case 6:
      wave = scopeSamples(ref, w.floatSamples, channels, count, w.isInterleaved());
      break;
    // An unknown format does not fail the conversion: "wave" stays None and the remaining entries
    // are still filled in.
    default:
      logging::detail::LogRecord(logging::Severity::error) << "Unknown scope sample format in PyData.";
  }
  py::dict d = start.fields();
  d["wave"] = wave;
  d["timestamp"] = py::int_(w.timestamp);
  d["triggertimestamp"] = py::int_(w.triggertimestamp);
  d["dt"] = py::float_(w.dt);
  d["channelenable"] = channelBytes(w.channelenable);
  d["channelinput"] = channelBytes(w.channelinput);
  d["triggerenable"] = py::int_(w.triggerenable);
  d["triggerinput"] = py::int_(w.triggerinput);
  d["channelbwlimit"] = channelBytes(w.channelbwlimit);
  d["channelmath"] = channelBytes(w.channelmath);
  d["channelscaling"] = copyArray(w.channelscaling, 4);
  d["channeloffset"] = copyArray(w.channeloffset, 4);
  d["sequencenumber"] = py::int_(w.sequencenumber);
  d["segmentnumber"] = py::int_(w.segmentnumber);
  d["blocknumber"] = py::int_(w.blocknumber);
  d["totalsamples"] = py::int_(w.totalsamples);
  d["datatransfermode"] = py::int_(w.datatransfermode);
  d["blockmarker"] = py::int_(w.blockmarker);
  d["flags"] = py::int_(w.flags);
  d["sampleformat"] = py::int_(w.sampleformat);
  return d;
}

// The compact form for nodes without timestamps: a flat array of the int16 samples, with the
// bandwidth limit and input taken from the first channel entry. Its keys differ from the full
// form, such as "scopechannel" instead of "channelinput".
template <typename T>
py::object shortScopeWave(const ChunkRef<T>& ref, const CoreScopeWave& w) {
  PyChunkHeader start(ref.chunk.header, 1);
  py::object wave = contiguousArray(ref, w.int16Samples.data(), vectorShape(w.int16Samples.size()));
  py::dict d = start.fields();
  d["wave"] = wave;
  d["bwlimit"] = py::int_(w.channelbwlimit[0]);
  d["dt"] = py::float_(w.dt);
  d["scopechannel"] = py::int_(w.channelinput[0]);
  d["triggerchannel"] = py::int_(w.triggerinput);
  return d;
}

// Fills one vector-bytes array, or makes the text of a text vector.
class VectorToPythonDispatcher {
 public:
  // Only a reference is kept, so the byte vector must outlive the dispatcher.
  explicit VectorToPythonDispatcher(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}

  template <typename E>
  py::object apply(VectorTypeTag<E>) {
    if constexpr (std::is_same_v<E, char>) {
      // A zero in front means empty text, whatever bytes follow it.
      if (bytes_.empty() || bytes_.front() == 0) {
        return py::str("");
      }
      // Drops one closing zero at most. The 4 bytes of "abc" and its terminator give 3 characters,
      // while zeros further inside the text are kept.
      const size_t length = bytes_.back() == 0 ? bytes_.size() - 1 : bytes_.size();
      return decodeStrict(std::string_view(reinterpret_cast<const char*>(bytes_.data()), length));
    } else {
      // Rounds down to whole elements: 10 bytes of a 4-byte type give 2 elements and copyBytes 8,
      // and the last 2 bytes are left out.
      const size_t n = bytes_.size() / sizeof(E);
      copyBytes = n * sizeof(E);
      return newArray(npyType<E>(), n);
    }
  }
  void error(VXVectorElementType_enum) {}

  // Tells vectorBytes how much to copy into the new array. It stays 0 for text, whose result is a
  // string and must not be written to as an array.
  size_t copyBytes = 0;

 private:
  const std::vector<uint8_t>& bytes_;
};

}  // namespace

// Converts in two steps: the dispatcher makes an array of the right type and size, then the bytes
// are copied in here, once for all element types. The result owns its data, so it does not depend
// on the vector afterwards.
py::object vectorBytes(const std::vector<uint8_t>& bytes, uint32_t elementType) {
  VectorToPythonDispatcher dispatcher(bytes);
  py::object result = dispatchOnVectorType(static_cast<VXVectorElementType_enum>(elementType), dispatcher);
  if (dispatcher.copyBytes != 0) {
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(result.ptr())), bytes.data(), dispatcher.copyBytes);
  }
  return result;
}

// The caller supplies the finished samples, and this adds what surrounds them. The raw extra
// header is converted only in debug mode, as 32-bit words by way of vectorBytes.
py::dict vectorFrame(const CoreVectorData& vector, const std::shared_ptr<ChunkHeader>& header, bool debug,
                     const py::object& samples) {
  PyChunkHeader start(header, 1);
  py::dict d = start.fields();
  d["timestamp"] = py::int_(vector.timestamp);
  d["flags"] = py::int_(vector.flags);
  d["vector"] = samples;
  if (debug) {
    d["rawheader"] = vectorBytes(vector.rawExtraHeader(), VX_VECTOR_ELEMENT_TYPE_UINT32);
    d["rawheaderversion"] = py::int_(vxcom::encodeExtraHeaderVersion(vector.extraHeaderVersion()));
  }
  return d;
}

py::dict makeCoreVectorPyData(const CoreVectorData& vector, const std::shared_ptr<ChunkHeader>& header, bool debug) {
  return vectorFrame(vector, header, debug, vectorBytes(vector.vectorData(), vector.elementType));
}

py::object convertChunk(const ChunkRef<CorePwaWave>& ref, bool, bool) {
  return dictPerElement(ref, [&](py::dict& d, const CorePwaWave& w) {
    const Shape shape = vectorShape(w.bins.size());
    const CorePwaSample* first = w.bins.empty() ? nullptr : w.bins.data();
    // Bins are records inside the wave: strided views when borrowed, copies otherwise.
    auto binField = [&](auto member) {
      using V = std::remove_cvref_t<decltype(first->*member)>;
      // With no bins there is no record to point into, so the member address is not formed.
      const V* at = first == nullptr ? nullptr : &(first->*member);
      if (ref.borrows() && first != nullptr) {
        // The step is the size of the whole record, so the view lands on the same field of each
        // following bin. A step of sizeof(V) would walk through the neighbouring fields instead.
        return viewArray(npyType<V>(), at, sizeof(CorePwaSample), shape, ref.owner);
      }
      py::object array = newArray(npyType<V>(), shape);
      for (size_t i = 0; i < w.bins.size(); ++i) {
        arrayData<V>(array)[i] = w.bins[i].*member;
      }
      return array;
    };
    d["binphase"] = binField(&CorePwaSample::binphase);
    d["x"] = binField(&CorePwaSample::x);
    d["y"] = binField(&CorePwaSample::y);
    d["countbin"] = binField(&CorePwaSample::countbin);
    d["timestamp"] = py::int_(w.timestamp);
    d["samplecount"] = py::int_(w.samplecount);
    d["inputselect"] = py::int_(w.inputselect);
    d["oscselect"] = py::int_(w.oscselect);
    d["harmonic"] = py::int_(w.harmonic);
    d["frequency"] = py::float_(w.frequency);
    d["type"] = py::int_(w.type);
    d["mode"] = py::int_(w.mode);
    d["overflow"] = py::int_(w.overflow);
    d["commensurable"] = py::int_(w.commensurable);
  });
}

py::object convertChunk(const ChunkRef<CoreScopeWave>& ref, bool hasTimestamp, bool) {
  py::list list(ref.chunk.data.size());
  for (size_t i = 0; i < ref.chunk.data.size(); ++i) {
    const CoreScopeWave& w = ref.chunk.data[i];
    // The choice is made by node, not by wave, so all the dictionaries in one list have the same
    // form.
    list[i] = hasTimestamp ? fullScopeWave(ref, w) : shortScopeWave(ref, w);
  }
  return list;
}

py::object convertChunk(const ChunkRef<CoreSweeperWave>& ref, bool, bool) {
  return dictPerElement(ref, [&](py::dict& d, const CoreSweeperWave& w) {
    d["timestamp"] = py::int_(w.timestamp());
    d["samplecount"] = py::int_(w.header().samplecount);
    d["flags"] = py::int_(w.header().flags);
    d["sampleformat"] = py::int_(w.header().sampleformat);
    d["sweepmode"] = py::int_(w.header().sweepmode);
    d["bandwidthmode"] = py::int_(w.header().bandwidthmode);
    // Signals go in last, doubles before integers, so where a name occurs twice the later one
    // stays.
    storeSignals(ref, d, w.doubleSignals());
    storeSignals(ref, d, w.uint64Signals());
  });
}

py::object convertChunk(const ChunkRef<CoreSpectrumWave>& ref, bool, bool) {
  return dictPerElement(ref, [&](py::dict& d, const CoreSpectrumWave& w) {
    const auto& s = w.settings();
    d["timestamp"] = py::int_(s.timestamp);
    d["samplecount"] = py::int_(s.samplecount);
    d["flags"] = py::int_(s.flags);
    d["sampleformat"] = py::int_(s.sampleformat);
    d["spectrummode"] = py::int_(s.spectrummode);
    d["window"] = py::int_(s.window);
    d["bandwidth"] = py::float_(s.bandwidth);
    d["rate"] = py::float_(s.rate);
    d["center"] = py::float_(s.center);
    d["resolution"] = py::float_(s.resolution);
    d["aliasingreject"] = py::float_(s.aliasingreject);
    d["nenbw"] = py::float_(s.nenbw);
    d["overlap"] = py::float_(s.overlap);
    storeSignals(ref, d, w.doubleSignals());
  });
}

py::object convertChunk(const ChunkRef<CoreAdvisorWave>& ref, bool, bool) {
  return dictPerElement(ref, [&](py::dict& d, const CoreAdvisorWave& w) {
    d["timestamp"] = py::int_(w.header().timestamp);
    d["samplecount"] = py::int_(w.header().samplecount);
    d["flags"] = py::int_(w.header().flags);
    d["sampleformat"] = py::int_(w.header().sampleformat);
    storeSignals(ref, d, w.doubleSignals());
  });
}

py::object convertChunk(const ChunkRef<CoreAuxInSample>& ref, bool, bool) {
  using S = CoreAuxInSample;
  // As with demodulator samples, one shape serves all arrays of the chunk, and "time" describes
  // the chunk as a whole, not single samples.
  PyChunkHeader start(ref.chunk.header, ref.chunk.data.size());
  const Shape& shape = start.shape();
  py::object timestamp = fieldArray(ref, &S::timestamp, shape);
  py::object auxin0 = fieldArray(ref, &S::auxin0, shape);
  py::object auxin1 = fieldArray(ref, &S::auxin1, shape);
  py::dict time = timeDict(ref.chunk.time);
  py::dict d = start.fields();
  d["timestamp"] = timestamp;
  d["auxin0"] = auxin0;
  d["auxin1"] = auxin1;
  d["time"] = time;
  return d;
}

py::object convertChunk(const ChunkRef<CoreDioSample>& ref, bool, bool) {
  using S = CoreDioSample;
  PyChunkHeader start(ref.chunk.header, ref.chunk.data.size());
  const Shape& shape = start.shape();
  py::object timestamp = fieldArray(ref, &S::timestamp, shape);
  py::object dio = fieldArray(ref, &S::dio, shape);
  py::dict time = timeDict(ref.chunk.time);
  py::dict d = start.fields();
  d["timestamp"] = timestamp;
  d["dio"] = dio;
  d["time"] = time;
  return d;
}

py::object convertChunk(const ChunkRef<CoreTreeChange>& ref, bool, bool) {
  return dictPerElement(ref, [](py::dict& d, const CoreTreeChange& c) {
    // Strict decoding means that one malformed name fails the conversion of the whole chunk.
    py::str name = decodeStrict(c.name);
    d["action"] = py::int_(c.action);
    d["name"] = name;
  });
}

py::object convertChunk(const ChunkRef<CoreAsyncReply>& ref, bool, bool) {
  return dictPerElement(ref, [](py::dict& d, const CoreAsyncReply& r) {
    d["timestamp"] = py::int_(r.timestamp);
    d["sampletimestamp"] = py::int_(r.sampleTimestamp);
    d["command"] = py::int_(r.command);
    d["resultcode"] = py::int_(r.resultCode);
    d["tag"] = py::int_(r.tag);
  });
}

py::object convertChunk(const ChunkRef<CoreVectorData>& ref, bool, bool debug) {
  py::list list(ref.chunk.data.size());
  for (size_t i = 0; i < ref.chunk.data.size(); ++i) {
    // The samples are copied even if the chunk could be borrowed, since makeCoreVectorPyData
    // receives neither the chunk reference nor its owner. Each frame also gets a header dictionary
    // of its own.
    list[i] = makeCoreVectorPyData(ref.chunk.data[i], ref.chunk.header, debug);
  }
  return list;
}

}  // namespace pydata

PyData::PyData(const std::vector<uint8_t>& bytes, uint32_t elementType)
    : result_(pydata::vectorBytes(bytes, elementType)) {}

}  // namespace oxmira
