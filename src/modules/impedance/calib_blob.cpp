// The compensation blob: the little-endian binary form of a compensation data set that the instrument takes.
// Header block (sizes, mode, texts, sweep, delays, two tables of eight frequency-limit pairs), then per trace
// its addresses, channels and ranges, a 128-byte condition block and 104-byte point records. The reader
// takes shorter header blocks, condition blocks and point records, detected from the lengths stored in the
// blob, and checks every count and address against the bytes that are there before it reads or allocates.

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "errors/exception.h"
#include "io/protocol/device/vxcom/byte_io.h"
#include "logging/log_record.h"
#include "modules/impedance/calib_traces.h"

namespace oxmira {

namespace {

using logging::Severity;
using logging::detail::LogRecord;
using vxcom::readLe;
using vxcom::writeLe;
using Complex = std::complex<double>;

// Turns a compensation set into one byte vector and reads such bytes back into the set.
// calibTracesToBlob appends through BlobWriter, leaving zeros where the total size and each
// trace's two end addresses go, and fills them once the parts they measure are in place.
// parseCalibTraceBlob goes through BlobReader, whose accessors throw when a field would leave the
// blob, and walks from trace to trace by the stored end addresses. Both sides rely on the same
// fixed offsets, so a field added to one must be added to the other.
constexpr uint32_t kRecordSize = 104;
constexpr uint32_t kConditionSize = 128;
constexpr size_t kLimitPairs = 8;
using detail::kNaN;
const Complex kLowCurrentRangeSeriesImp(800, 0);

// ---- writing ------------------------------------------------------------------------------------------

class BlobWriter {
 public:
  explicit BlobWriter(std::vector<uint8_t>& out) : out_(out) {}

  size_t size() const { return out_.size(); }
  template <typename T>
  void put(T value) {
    const size_t at = grow(sizeof(T));
    writeLe<T>(out_.data() + at, value);
  }
  template <typename T>
  void putAt(size_t at, T value) {
    writeLe<T>(out_.data() + at, value);
  }
  // The field is filled to its full width: shorter values are padded with zeros by grow, longer
  // ones cut. A value that fills the field has no closing NUL, which is why BlobReader::text
  // searches with strnlen.
  void text(const std::string& value, size_t field) {
    const size_t at = grow(field);
    std::memcpy(out_.data() + at, value.data(), std::min(value.size(), field));
  }
  void pair(const CalibTraces::Pair& p) {
    put(p.first);
    put(p.second);
  }
  void complex(const Complex& z) {
    put(z.real());
    put(z.imag());
  }
  void zeros(size_t n) { grow(n); }

 private:
  // Returns an offset rather than a pointer, because resize may move the bytes; callers take
  // data() again after the call.
  size_t grow(size_t n) {
    const size_t at = out_.size();
    out_.resize(at + n, 0);
    return at;
  }
  std::vector<uint8_t>& out_;
};

// The table has a fixed size of 8 + 8 * 16 = 136 bytes: missing pairs become {0, 0} and pairs past
// the eighth are left out. The header length in calibTracesToBlob counts on that size.
void writeLimits(BlobWriter& w, const std::vector<CalibTraces::Pair>& pairs) {
  w.put<uint32_t>(kLimitPairs);
  w.zeros(4);
  for (size_t i = 0; i < kLimitPairs; ++i) w.pair(i < pairs.size() ? pairs[i] : CalibTraces::Pair{0, 0});
}

// Gives NaN for a missing value, so a point record keeps its full width even when a list is
// shorter than the frequencies.
Complex at(const std::vector<Complex>& values, size_t j) {
  return j < values.size() ? values[j] : Complex(kNaN, kNaN);
}

// ---- reading ------------------------------------------------------------------------------------------

class BlobReader {
 public:
  explicit BlobReader(const std::vector<uint8_t>& blob) : blob_(blob) {}

  size_t size() const { return blob_.size(); }
  // True when n bytes from `offset` lie inside the blob.
  bool has(uint64_t offset, uint64_t n) const { return offset <= blob_.size() && n <= blob_.size() - offset; }
  // The test in has subtracts instead of adding offset and n, so a huge length cannot wrap around
  // and pass.
  void need(uint64_t offset, uint64_t n) const {
    if (!has(offset, n)) throw Exception("Calibration blob is truncated.");
  }
  template <typename T>
  T get(uint64_t offset) const {
    need(offset, sizeof(T));
    return readLe<T>(blob_.data() + offset);
  }
  CalibTraces::Pair pair(uint64_t offset) const { return {get<double>(offset), get<double>(offset + 8)}; }
  Complex complex(uint64_t offset) const { return {get<double>(offset), get<double>(offset + 8)}; }
  std::string text(uint64_t offset, size_t field) const {
    need(offset, field);
    const auto* begin = reinterpret_cast<const char*>(blob_.data() + offset);
    return std::string(begin, strnlen(begin, field));
  }

 private:
  const std::vector<uint8_t>& blob_;
};

}  // namespace

// Does nothing for a set without traces. Addresses are counted from the start of `out` and the
// size goes to offset 0, so `out` has to be empty on entry.
void CalibTraces::calibTracesToBlob(std::vector<uint8_t>& out) const {
  if (traces.empty()) return;
  BlobWriter w(out);
  const auto delays = static_cast<uint32_t>(header.compDelay.size());
  w.put<uint32_t>(0);  // size, filled at the end
  w.put<uint32_t>(header.version);
  // Counted from byte 8, not from the start: with two delays the header ends at 168 + 2 * 8 + 2 *
  // 136 = 456, and the stored length is 448. The reader adds the 8 back to find the first trace.
  w.put<uint32_t>(432 + 8 * delays);
  w.put<uint32_t>(header.mode);
  w.put<uint32_t>(static_cast<uint32_t>(traces.size()));
  w.put<uint32_t>(header.version);
  w.text(header.device, 8);
  w.text(header.preamp, 8);
  w.text(header.time, 32);
  w.text(header.comment, 32);
  w.text(header.lastInternalCalib, 32);
  w.put(header.start);
  w.put(header.stop);
  w.put<int64_t>(header.points);
  w.put<uint32_t>(delays);
  w.zeros(4);
  for (const double delay : header.compDelay) w.put(delay);
  writeLimits(w, header.freqLimit4T);
  writeLimits(w, header.freqLimit2T);

  for (const CalibTrace& trace : traces) {
    const size_t start = w.size();
    w.put<uint32_t>(0);  // trace end
    w.put<uint32_t>(0);  // condition end
    w.put(trace.flags);
    w.put(trace.voltageChannel);
    w.put<uint32_t>(static_cast<uint32_t>(trace.voltageRanges.size()));
    for (const float range : trace.voltageRanges) w.put(range);
    w.put(trace.currentChannel);
    w.put<uint32_t>(static_cast<uint32_t>(trace.currentRanges.size()));
    for (const float range : trace.currentRanges) w.put(range);
    w.pair(trace.shortRL);
    w.pair(trace.openRC);
    w.pair(trace.loadRC);
    w.put(trace.outputChannel);
    w.put(trace.extVoltageGain);
    w.put(trace.extCurrentGain);
    // Keeps the doubles that follow at offset 64 of the condition block, where the reader expects
    // them.
    w.zeros(4);
    w.put(trace.voltageOffset);
    w.put(trace.currentOffset);
    w.pair(trace.short2TRL);
    w.pair(trace.open2TRC);
    w.pair(trace.load2TRC);
    const size_t conditionEnd = w.size();
    w.put<uint32_t>(static_cast<uint32_t>(trace.frequency.size()));
    w.put<uint32_t>(kRecordSize);
    for (size_t j = 0; j < trace.frequency.size(); ++j) {
      w.put(trace.frequency[j]);
      w.complex(at(trace.shortData, j));
      w.complex(at(trace.openData, j));
      w.complex(at(trace.loadData, j));
      w.complex(at(trace.commonModeData, j));
      w.complex(at(trace.short2TData, j));
      w.complex(at(trace.load2TData, j));
    }
    w.putAt<uint32_t>(start, static_cast<uint32_t>(w.size()));
    w.putAt<uint32_t>(start + 4, static_cast<uint32_t>(conditionEnd));
  }
  w.putAt<uint32_t>(0, static_cast<uint32_t>(w.size()));
}

// Takes one table out of the blob, appends its pairs and leaves `offset` just behind it, so the
// second call continues where the first stopped. A table of eight pairs moves `offset` by 136,
// from 168 to 304 when there are no delays.
void CalibTraces::writeBlobToVectorOfPairs(const std::vector<uint8_t>& blob, size_t& offset,
                                           std::vector<Pair>& pairs) {
  const BlobReader r(blob);
  const uint64_t count = r.get<uint32_t>(offset);
  r.need(offset + 8, count * 16);
  offset += 8;
  for (uint64_t i = 0; i < count; ++i, offset += 16) pairs.push_back(r.pair(offset));
}

// Adds to the delays, limits and traces already in the set, and takes the inputs from the trace
// that makes traces.size() 1, so it expects an empty set. An exception leaves what was read until
// then in the set.
void CalibTraces::parseCalibTraceBlob(const std::vector<uint8_t>& blob) {
  const BlobReader r(blob);
  if (blob.size() < 8) throw Exception("Calibration blob is missing size and version.");
  const uint32_t size = r.get<uint32_t>(0);
  if (size != blob.size()) {
    LogRecord(Severity::debug) << "Size of data = " << std::to_string(blob.size())
                               << " different from size value in blob = " << std::to_string(size) << ".";
    throw Exception("Illegal length of calibration blob.");
  }
  if (r.get<uint32_t>(4) >= 2) throw Exception("Calibration format is not yet supported by current software.");
  if (blob.size() < 136) throw Exception("Calibration format does not contain a header.");

  const uint64_t headerLength = r.get<uint32_t>(8);
  header.mode = static_cast<ImpedanceCalibMode>(r.get<uint32_t>(12));
  const uint32_t traceCount = r.get<uint32_t>(16);
  header.version = r.get<uint32_t>(20);
  header.device = r.text(24, 8);
  header.preamp = r.text(32, 8);
  header.time = r.text(40, 32);
  header.comment = r.text(72, 32);
  header.lastInternalCalib = r.text(104, 32);
  bool limitsRead = false;
  // Header lengths count from byte 8, so 152 means the block reaches byte 160, just past points,
  // and 160 means it also holds the delay count with its padding.
  if (headerLength >= 152) {
    header.start = r.get<double>(136);
    header.stop = r.get<double>(144);
    header.points = r.get<int64_t>(152);
    if (headerLength >= 160) {
      const uint64_t delays = r.get<uint32_t>(160);
      r.need(168, delays * 8);
      for (uint64_t i = 0; i < delays; ++i) header.compDelay.push_back(r.get<double>(168 + 8 * i));
      if (headerLength >= 432) {
        size_t offset = 168 + 8 * delays;
        writeBlobToVectorOfPairs(blob, offset, header.freqLimit4T);
        writeBlobToVectorOfPairs(blob, offset, header.freqLimit2T);
        limitsRead = true;
      }
    }
  }
  if (!limitsRead) writeDefaultFreqLimitsMinimumCurrentRange();

  uint64_t position = headerLength + 8;
  // A trace count above the number of traces stored ends in an exception: each trace moves the
  // position forward, and get throws once it reaches the end.
  for (uint32_t t = 0; t < traceCount; ++t) {
    const uint64_t start = position;
    const uint64_t traceEnd = r.get<uint32_t>(start);
    const uint64_t conditionEnd = r.get<uint32_t>(start + 4);
    if (traceEnd == 0 || conditionEnd == 0) throw Exception("Calibration format does not contain block length.");
    // Addresses run forward and stay inside the blob: a trace never ends before it starts or past the end.
    if (traceEnd <= start + 8 || traceEnd > blob.size()) throw Exception("Illegal trace end address.");
    CalibTrace trace;
    trace.flags = r.get<uint32_t>(start + 8);
    trace.voltageChannel = r.get<uint32_t>(start + 12);
    const uint64_t voltageCount = r.get<uint32_t>(start + 16);
    // Checked before reserve, so a false count cannot ask for gigabytes of memory.
    r.need(start + 20, voltageCount * 4);
    uint64_t offset = start + 20;
    trace.voltageRanges.reserve(voltageCount);
    for (uint64_t i = 0; i < voltageCount; ++i, offset += 4) trace.voltageRanges.push_back(r.get<float>(offset));
    trace.currentChannel = r.get<uint32_t>(offset);
    const uint64_t currentCount = r.get<uint32_t>(offset + 4);
    offset += 8;
    r.need(offset, currentCount * 4);
    trace.currentRanges.reserve(currentCount);
    for (uint64_t i = 0; i < currentCount; ++i, offset += 4) trace.currentRanges.push_back(r.get<float>(offset));
    // Internal traces whose first current range is below 1.1e-6, such as 1e-6, get
    // kLowCurrentRangeSeriesImp for each point of short2TData in place of the stored value. A
    // trace without current ranges does not count.
    const bool lowCurrent = header.mode == ImpedanceCalibModeInternal && !trace.currentRanges.empty() &&
                            trace.currentRanges[0] < 1.1e-6F;

    const uint64_t k = offset;
    // The order matters: conditionEnd < k is tested first because the unsigned difference would
    // wrap. The 64 bytes cover three pairs, the output channel, both gains and their padding.
    if (conditionEnd < k || conditionEnd - k < 64 || conditionEnd > traceEnd) {
      throw Exception("Illegal trace condition end address.");
    }
    const uint64_t conditionLength = conditionEnd - k;
    trace.shortRL = r.pair(k);
    trace.openRC = r.pair(k + 16);
    trace.loadRC = r.pair(k + 32);
    trace.outputChannel = r.get<uint32_t>(k + 48);
    trace.extVoltageGain = r.get<float>(k + 52);
    trace.extCurrentGain = r.get<float>(k + 56);
    // A block of 64 to 79 bytes has no offsets, and one below 128 lacks the last three pairs,
    // which then copy the first three. A block of 80 bytes therefore gives stored offsets but
    // copied pairs.
    if (conditionLength >= 80) {
      trace.voltageOffset = r.get<double>(k + 64);
      trace.currentOffset = r.get<double>(k + 72);
    }
    if (conditionLength >= kConditionSize) {
      trace.short2TRL = r.pair(k + 80);
      trace.open2TRC = r.pair(k + 96);
      trace.load2TRC = r.pair(k + 112);
    } else {
      trace.short2TRL = trace.shortRL;
      trace.open2TRC = trace.openRC;
      trace.load2TRC = trace.loadRC;
    }

    const uint64_t points = r.get<uint32_t>(conditionEnd);
    const uint64_t recordSize = r.get<uint32_t>(conditionEnd + 4);
    // A record holds at least the frequency and four complex values, 8 + 4 * 16 = 72 bytes. Sizes
    // above 104 are taken too: the loop steps by the stored size and skips the rest.
    if (recordSize < 72) throw Exception("Illegal point record size in calibration blob.");
    const uint64_t first = conditionEnd + 8;
    // With 1040 bytes left and records of 104, up to 10 points pass. The test on `first` comes
    // before the subtraction, which would otherwise wrap.
    if (first > traceEnd || points > (traceEnd - first) / recordSize) throw Exception("Illegal trace end address.");
    // Every record lies before the trace end, which lies inside the blob: the records are read unchecked.
    const bool hasShort2T = recordSize >= 88;
    const bool hasLoad2T = recordSize >= 104;
    trace.frequency.resize(points);
    for (auto* data : {&trace.shortData, &trace.openData, &trace.loadData, &trace.commonModeData}) {
      data->resize(points);
    }
    if (hasShort2T) trace.short2TData.resize(points);
    if (hasLoad2T) trace.load2TData.resize(points);
    const auto complexAt = [](const uint8_t* at) { return Complex(readLe<double>(at), readLe<double>(at + 8)); };
    for (uint64_t j = 0; j < points; ++j) {
      const uint8_t* record = blob.data() + first + j * recordSize;
      trace.frequency[j] = readLe<double>(record);
      trace.shortData[j] = complexAt(record + 8);
      trace.openData[j] = complexAt(record + 24);
      trace.loadData[j] = complexAt(record + 40);
      trace.commonModeData[j] = complexAt(record + 56);
      if (hasShort2T) trace.short2TData[j] = lowCurrent ? kLowCurrentRangeSeriesImp : complexAt(record + 72);
      if (hasLoad2T) trace.load2TData[j] = complexAt(record + 88);
    }
    // Set before the trace is checked, so a rejected trace is stepped over and the next one is
    // still found.
    position = traceEnd;

    if (!checkCalibTrace(trace)) continue;
    // The interpolators prepare themselves when a value is first asked for.
    traces.push_back(std::move(trace));
    const CalibTrace& added = traces.back();
    // The inputs are not stored in the blob header; they come from the first trace accepted. A
    // later trace with other channels is logged but kept.
    if (traces.size() == 1) {
      header.currentInput = added.currentChannel;
      header.voltageInput = added.voltageChannel;
    } else if (added.currentChannel != header.currentInput || added.voltageChannel != header.voltageInput) {
      LogRecord(Severity::error) << "Current or voltage input differs between calibration traces.";
    }
  }
}

}  // namespace oxmira
