// Chunks of waves and vectors: a 1 x W structure array with one entry per wave or vector of the chunk.

#include <complex>
#include <cstdint>
#include <cstring>
#include <set>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "errors/exception.h"
#include "io/protocol/device/vxcom/vector_element_type.h"
#include "modules/common/mat_interface/mat_elements.h"
#include "modules/common/mat_interface/mat_encoding.h"
#include "modules/common/mat_interface/mat_interface.h"
#include "nodes/common/container/core_pwa_wave.h"
#include "nodes/common/container/vx_data_chunk.h"
#include "nodes/common/core_scope_wave.h"
#include "nodes/common/instances/core_advisor_wave.h"
#include "nodes/common/instances/core_spectrum_wave.h"
#include "nodes/common/instances/core_sweeper_wave.h"
#include "nodes/common/instances/core_vector_data.h"
#include "nodes/common/results/core_signal_grid.h"

namespace oxmira {

namespace {

using mat::makeRow;
using mat::MATBase;

MATBase::Ptr_t u8(uint8_t value) {
  // The parameter type, not the type of the caller's field, fixes the width: a field of another
  // type is converted to 8 bits before the constructor overload is chosen.
  return MATInterface(static_cast<unsigned char>(value)).element();
}
MATBase::Ptr_t u32(uint32_t value) {
  return MATInterface(static_cast<unsigned int>(value)).element();
}
MATBase::Ptr_t u64(uint64_t value) {
  return MATInterface(value).element();
}
MATBase::Ptr_t f64(double value) {
  return MATInterface(value).element();
}
// N is deduced from the array, so the whole fixed-size member is written as a 1 x N row, entries
// of disabled channels included.
template <typename T, size_t N>
MATBase::Ptr_t rowOf(const T (&values)[N]) {
  return makeRow(std::vector<T>(values, values + N));
}

// --- scope waves ---

// The samples of the wave's format, channels x samples (interleaved) or samples x channels, in storage order.
// Samples that do not fill those dimensions are written as one row instead.
template <typename Stored, typename Written>
MATBase::Ptr_t scopeSampleArray(const CoreScopeWave& wave) {
  // Stored has to be the type in which the wave holds its samples; scopeWaveElement picks it from
  // the sample format.
  const std::span<const Stored> samples = getStoredSamples<Stored>(wave);
  // Copies and converts value by value, so float samples become doubles here when Written is
  // double.
  std::vector<Written> values(samples.begin(), samples.end());
  // A wave still in progress holds fewer samples than its final total, so its length comes from
  // samplecount instead.
  const uint64_t length = wave.isComplete() ? wave.totalsamples : wave.samplecount;
  const uint64_t channels = wave.enabledchannels;
  // MAT arrays are stored column by column, so neither layout needs reordering. With channels a
  // and b and 3 samples, interleaved a0 b0 a1 b1 a2 b2 is a 2 x 3 array with one row per channel,
  // and a0 a1 a2 b0 b1 b2 is a 3 x 2 array with one column per channel.
  mat::Shape shape = wave.isNonInterleaved() ? mat::Shape{length, channels} : mat::Shape{channels, length};
  // The dimensions must multiply to exactly the number of values, and a product that overflows 64
  // bits counts as a mismatch. For example, 2 channels of 100 samples with 150 values present
  // become a 1 x 150 row, so no value is dropped and none is read past the end.
  if (uint64_t count = 0; __builtin_mul_overflow(length, channels, &count) || count != values.size()) {
    shape = mat::rowShape(values.size());
  }
  return mat::makeArray(shape, values);
}

MATBase::Ptr_t scopeWaveElement(const CoreScopeWave& wave) {
  // Formats that differ by 4 share a sample type; the arrangement of the channels is taken from
  // isNonInterleaved, not from this switch.
  switch (wave.sampleformat) {
    case 0:
    case 4:
      return scopeSampleArray<int16_t, int16_t>(wave);
    case 1:
    case 5:
      return scopeSampleArray<int32_t, int32_t>(wave);
    case 2:
    case 6:
      return scopeSampleArray<float, double>(wave);
    default:
      // The exception leaves through fullScopeStruct, so one wave of another format stops the
      // element of its whole chunk.
      throwWithLocation(Exception("Not supported scope sample format " + std::to_string(wave.sampleformat)));
  }
}

MATBase::Ptr_t fullScopeStruct(const VxDataChunk<CoreScopeWave>& chunk) {
  // The order here is the field index used below: entry i of values fills name i, so both lists
  // must change together.
  static const std::vector<std::string> kFields{"header",
                                                "wave",
                                                "timestamp",
                                                "triggertimestamp",
                                                "dt",
                                                "channelenable",
                                                "channelinput",
                                                "triggerenable",
                                                "triggerinput",
                                                "channelbwlimit",
                                                "channelmath",
                                                "channelscaling",
                                                "sequencenumber",
                                                "segmentnumber",
                                                "blocknumber",
                                                "totalsamples",
                                                "datatransfermode",
                                                "blockmarker",
                                                "flags",
                                                "sampleformat"};
  auto element = mat::makeStruct("", chunk.data.size(), kFields);
  // Built once and shared by every entry, since the header belongs to the chunk and not to a
  // single wave.
  const MATBase::Ptr_t header = mat::headerElement(chunk.header);
  for (size_t k = 0; k < chunk.data.size(); ++k) {
    const CoreScopeWave& wave = chunk.data[k];
    const MATBase::Ptr_t values[] = {
        header,
        scopeWaveElement(wave),
        u64(wave.timestamp),
        u64(wave.triggertimestamp),
        f64(wave.dt),
        rowOf(wave.channelenable),
        rowOf(wave.channelinput),
        u8(wave.triggerenable),
        u8(wave.triggerinput),
        rowOf(wave.channelbwlimit),
        rowOf(wave.channelmath),
        rowOf(wave.channelscaling),
        u32(wave.sequencenumber),
        u32(wave.segmentnumber),
        u32(wave.blocknumber),
        u64(wave.totalsamples),
        u8(wave.datatransfermode),
        u8(wave.blockmarker),
        u8(wave.flags),
        u8(wave.sampleformat),
    };
    // The bound comes from values, not from kFields: a name added only above would stay unfilled,
    // and a value added only here would get an index beyond the last field.
    for (size_t field = 0; field < std::size(values); ++field) {
      element->addElement(k, field, values[field]);
    }
  }
  return element;
}

// The form for nodes without timestamps: it describes a single channel, so the per-channel
// settings are read at index 0 and written as scalars.
MATBase::Ptr_t compactScopeStruct(const VxDataChunk<CoreScopeWave>& chunk) {
  static const std::vector<std::string> kFields{"dt", "scopechannel", "triggerchannel", "bwlimit", "wave"};
  auto element = mat::makeStruct("", chunk.data.size(), kFields);
  for (size_t k = 0; k < chunk.data.size(); ++k) {
    const CoreScopeWave& wave = chunk.data[k];
    const std::span<const int16_t> samples = getStoredSamples<int16_t>(wave);
    element->addElement(k, 0, f64(wave.dt));
    element->addElement(k, 1, u8(wave.channelinput[0]));
    element->addElement(k, 2, u8(wave.triggerinput));
    element->addElement(k, 3, u8(wave.channelbwlimit[0]));
    // The samples are always one 1 x n row here, with no channel dimension, unlike the wave field
    // of the full form.
    element->addElement(k, 4, makeRow(std::vector<int16_t>(samples.begin(), samples.end())));
  }
  return element;
}

// --- waves with named signals ---

// The signal names of all waves of the chunk, in name order.
template <typename Wave, typename Signals>
std::vector<std::string> signalNames(const std::vector<Wave>& waves, Signals signals) {
  // The set removes duplicates and sorts: waves with signals {x, y} and {r, x} give r, x, y. Every
  // wave of the chunk can then share one field list.
  std::set<std::string> names;
  for (const Wave& wave : waves) {
    for (const auto& entry : signals(wave)) {
      names.insert(entry.first);
    }
  }
  return {names.begin(), names.end()};
}

// A 1 x W structure: the fixed fields that `fillFixed(structure, k, wave)` fills, then one field per double
// signal and per uint64 signal that any wave of the chunk has; each wave's signals are placed by name, and a
// signal a wave lacks stays an empty array in its entry.
template <typename Wave, typename FillFixed>
MATBase::Ptr_t signalWaveStruct(const VxDataChunk<Wave>& chunk, const std::vector<std::string>& fixed,
                                FillFixed fillFixed) {
  // A chunk without waves has no signals to name fields after, so it becomes an empty array rather
  // than a structure with the fixed fields alone.
  if (chunk.data.empty()) {
    return mat::makeEmptyArray();
  }
  // The explicit reference return type matters: a plain lambda would return a copy of the signal
  // map for each wave.
  const auto doubles = signalNames(
      chunk.data, [](const Wave& wave) -> const auto& { return wave.doubleSignals(); });
  std::vector<std::string> uint64s;
  // The test must be made at compile time, so that uint64Signals() is not compiled for the two
  // wave types that are written with double signals only.
  if constexpr (!std::is_same_v<Wave, CoreSpectrumWave> && !std::is_same_v<Wave, CoreAdvisorWave>) {
    uint64s = signalNames(
        chunk.data, [](const Wave& wave) -> const auto& { return wave.uint64Signals(); });
  }
  std::vector<std::string> signals = doubles;
  signals.insert(signals.end(), uint64s.begin(), uint64s.end());
  // Positions follow from this order: fixed fields, then doubles, then uint64s. With 7 fixed
  // fields, 2 doubles and 1 uint64, the doubles sit at 7 and 8 and the uint64 at 9. The placing
  // below relies on appendSignalFields keeping that order with one field per signal.
  auto element = mat::makeStruct("", chunk.data.size(), mat::appendSignalFields(fixed, signals));
  for (size_t k = 0; k < chunk.data.size(); ++k) {
    const Wave& wave = chunk.data[k];
    // The callback has to fill exactly the indices below fixed.size(); the signals start right
    // after them.
    fillFixed(*element, k, wave);
    const auto place = [&](const auto& waveSignals, const std::vector<std::string>& names, size_t first) {
      for (size_t j = 0; j < names.size(); ++j) {
        // Looking up by name keeps the columns aligned when waves carry different signals: the
        // index comes from the shared list, not from the wave's own map.
        if (const auto found = waveSignals.find(names[j]); found != waveSignals.end()) {
          element->addElement(k, first + j, makeRow(found->second));
        }
      }
    };
    place(wave.doubleSignals(), doubles, fixed.size());
    if constexpr (!std::is_same_v<Wave, CoreSpectrumWave> && !std::is_same_v<Wave, CoreAdvisorWave>) {
      place(wave.uint64Signals(), uint64s, fixed.size() + doubles.size());
    }
  }
  return element;
}

// --- vector data ---

// The "value" of a vector by its element type: a 1 x n array (complex types split into their two parts), a
// character array for text, an empty array for no whole element or an unknown type.
struct VectorValue {
  // Only a reference, so the object must not outlive the vector; it is used as a temporary within
  // one dispatch call.
  const CoreVectorData& vector;

  // The tag carries no data; it only tells the compiler which E to use for the raw bytes.
  template <typename E>
  MATBase::Ptr_t apply(VectorTypeTag<E>) const {
    const CoreVectorData::Bytes& bytes = vector.vectorData();
    if constexpr (std::is_same_v<E, char>) {
      // Text takes the bytes as they are, and an empty vector stays an empty character array
      // instead of becoming the general empty array.
      return std::make_shared<mat::MATString>("", std::string(bytes.begin(), bytes.end()));
    } else if constexpr (std::is_same_v<E, std::complex<float>> || std::is_same_v<E, std::complex<double>>) {
      // Split in one pass: the real and imaginary parts are separate arrays in the file.
      using Part = typename E::value_type;
      // The division drops an incomplete element at the end: 20 bytes of complex<float>, at 8
      // bytes each, give 2 elements and leave 4 bytes unread.
      const size_t count = bytes.size() / sizeof(E);
      std::vector<Part> real(count), imag(count);
      for (size_t i = 0; i < count; ++i) {
        Part pair[2];
        // A byte buffer need not be aligned for E, so the element is copied out instead of read
        // through a cast pointer. A std::complex is laid out as its real part followed by its
        // imaginary part, which is why it fits a pair.
        std::memcpy(pair, bytes.data() + i * sizeof(E), sizeof(E));
        real[i] = pair[0];
        imag[i] = pair[1];
      }
      return count == 0 ? mat::makeEmptyArray() : mat::makeComplexArray(mat::rowShape(count), real, imag);
    } else {
      std::vector<E> values = vector.getVectorData<E>();
      return values.empty() ? mat::makeEmptyArray() : makeRow(std::move(values));
    }
  }
  MATBase::Ptr_t error(VXVectorElementType_enum /*type*/) const { return mat::makeEmptyArray(); }
};

}  // namespace

// Each wave's list of bins is turned into four parallel rows, so that index i in binphase, x, y
// and countbin refers to the same bin.
MATInterface::MATInterface(const VxDataChunk<CorePwaWave>& chunk, bool /*hasTimestamp*/,
                           std::shared_ptr<const void> /*owner*/) {
  static const std::vector<std::string> kFields{
      "timestamp", "samplecount", "inputselect",   "oscelect", "harmonic", "frequency", "type",
      "mode",      "overflow",    "commensurable", "binphase", "x",        "y",         "countbin"};
  // An empty chunk still gives a structure with these fields and zero entries, unlike the waves
  // with named signals.
  auto element = mat::makeStruct("", chunk.data.size(), kFields);
  for (size_t k = 0; k < chunk.data.size(); ++k) {
    const CorePwaWave& wave = chunk.data[k];
    std::vector<double> phase, x, y;
    std::vector<uint32_t> count;
    for (auto* values : {&phase, &x, &y}) {
      values->reserve(wave.bins.size());
    }
    count.reserve(wave.bins.size());
    for (const CorePwaSample& bin : wave.bins) {
      phase.push_back(bin.binphase);
      x.push_back(bin.x);
      y.push_back(bin.y);
      count.push_back(bin.countbin);
    }
    // As in the full scope structure, position ties a value to its name in kFields, so the order
    // must match.
    const MATBase::Ptr_t values[] = {
        u64(wave.timestamp),
        u64(wave.samplecount),
        u32(wave.inputselect),
        u32(wave.oscselect),
        u32(wave.harmonic),
        f64(wave.frequency),
        u8(wave.type),
        u8(wave.mode),
        u8(wave.overflow),
        u8(wave.commensurable),
        makeRow(std::move(phase)),
        makeRow(std::move(x)),
        makeRow(std::move(y)),
        makeRow(std::move(count)),
    };
    for (size_t field = 0; field < std::size(values); ++field) {
      element->addElement(k, field, values[field]);
    }
  }
  element_ = element;
}

// Here hasTimestamp selects the set of fields; the other constructors for waves and vectors below
// and above ignore it. The owner is unused because the samples are copied into the element.
MATInterface::MATInterface(const VxDataChunk<CoreScopeWave>& chunk, bool hasTimestamp,
                           std::shared_ptr<const void> /*owner*/)
    : element_(hasTimestamp ? fullScopeStruct(chunk) : compactScopeStruct(chunk)) {}

MATInterface::MATInterface(const VxDataChunk<CoreSweeperWave>& chunk, bool /*hasTimestamp*/,
                           std::shared_ptr<const void> /*owner*/) {
  static const std::vector<std::string> kFields{"header",       "timestamp", "samplecount",  "flags",
                                                "sampleformat", "sweepmode", "bandwidthmode"};
  const MATBase::Ptr_t header = mat::headerElement(chunk.header);
  // Capturing header by reference is fine because signalWaveStruct calls the lambda before it
  // returns and does not keep it.
  element_ =
      signalWaveStruct(chunk, kFields, [&](mat::MATStruct& element, size_t k, const CoreSweeperWave& wave) {
        const CoreSweeperWave::Header& h = wave.header();
        // The literal indices follow kFields, and the signal fields start at 7; a new fixed field
        // needs both a name above and an index here.
        element.addElement(k, 0, header);
        element.addElement(k, 1, u64(wave.timestamp()));
        element.addElement(k, 2, u64(h.samplecount));
        element.addElement(k, 3, u8(h.flags));
        element.addElement(k, 4, u8(h.sampleformat));
        element.addElement(k, 5, u8(h.sweepmode));
        element.addElement(k, 6, u8(h.bandwidthmode));
      });
}

MATInterface::MATInterface(const VxDataChunk<CoreSpectrumWave>& chunk, bool /*hasTimestamp*/,
                           std::shared_ptr<const void> /*owner*/) {
  static const std::vector<std::string> kFields{
      "timestamp", "samplecount", "flags",      "sampleformat",   "spectrummode", "window", "bandwidth",
      "rate",      "center",      "resolution", "aliasingreject", "nenbw",        "overlap"};
  // The 13 settings fill fields 0 to 12, so the first double signal lands at 13.
  element_ =
      signalWaveStruct(chunk, kFields, [](mat::MATStruct& element, size_t k, const CoreSpectrumWave& wave) {
        const CoreSpectrumWave::Settings& s = wave.settings();
        const MATBase::Ptr_t values[] = {
            u64(s.timestamp),      u64(s.samplecount), u8(s.flags),   u8(s.sampleformat), u8(s.spectrummode),
            u8(s.window),          f64(s.bandwidth),   f64(s.rate),   f64(s.center),      f64(s.resolution),
            f64(s.aliasingreject), f64(s.nenbw),       f64(s.overlap)};
        for (size_t field = 0; field < std::size(values); ++field) {
          element.addElement(k, field, values[field]);
        }
      });
}

MATInterface::MATInterface(const VxDataChunk<CoreAdvisorWave>& chunk, bool /*hasTimestamp*/,
                           std::shared_ptr<const void> /*owner*/) {
  static const std::vector<std::string> kFields{"timestamp", "samplecount", "flags", "sampleformat"};
  // Four fixed fields, so the double signals start at index 4; the lambda captures nothing, as all
  // its values come from the wave's own header.
  element_ =
      signalWaveStruct(chunk, kFields, [](mat::MATStruct& element, size_t k, const CoreAdvisorWave& wave) {
        const CoreAdvisorWave::Header& h = wave.header();
        element.addElement(k, 0, u64(h.timestamp));
        element.addElement(k, 1, u64(h.samplecount));
        element.addElement(k, 2, u8(h.flags));
        element.addElement(k, 3, u8(h.sampleformat));
      });
}

MATInterface::MATInterface(const VxDataChunk<CoreVectorData>& chunk, bool /*hasTimestamp*/,
                           std::shared_ptr<const void> /*owner*/) {
  static const std::vector<std::string> kFields{"timestamp", "flags", "value"};
  auto element = mat::makeStruct("vectordata", chunk.data.size(), kFields);
  for (size_t k = 0; k < chunk.data.size(); ++k) {
    const CoreVectorData& vector = chunk.data[k];
    element->addElement(k, 0, u64(vector.timestamp));
    element->addElement(k, 1, u8(vector.flags));
    // The element type is known only at run time and can differ between vectors of one chunk, so
    // the value field may hold text in one entry and numbers in the next.
    element->addElement(k, 2, dispatchOnVectorType(vector.elementType, VectorValue{vector}));
  }
  element_ = element;
}

MATInterface::MATInterface(const VxDataChunk<CoreSignalGrid>& chunk, bool /*hasTimestamp*/,
                           std::shared_ptr<const void> /*owner*/) {
  // Guards the back() below, which needs at least one grid.
  if (chunk.data.empty()) {
    element_ = mat::makeEmptyArray();
    return;
  }
  // Only the last grid of the chunk is written, so the result is a 1 x 1 structure however many
  // grids there are.
  const CoreSignalGrid& grid = chunk.data.back();
  std::vector<std::string> names;
  names.reserve(grid.signals.size());
  for (const auto& entry : grid.signals) {
    names.push_back(entry.first);
  }
  auto element = mat::makeStruct("", 1, mat::appendSignalFields({"timestamp"}, names));
  // The timestamp field holds the grid's whole index as a row, not a single time.
  element->addElement(0, 0, makeRow(grid.index));
  size_t field = 1;
  // Walks the same unchanged container as the loop that gathered the names, so both see one order:
  // signals a and b were named in fields 1 and 2 and are filled there.
  for (const auto& entry : grid.signals) {
    element->addElement(0, field++, makeRow(entry.second));
  }
  element_ = element;
}

}  // namespace oxmira
