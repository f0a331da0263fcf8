/*
 * Turns measured values into CSV lines and writes them to numbered data files, with a second file
 * beside them for chunk information. A value goes through writeData, which opens the data file if
 * needed, moves on to the next one at a limit, has the writeFileHeader and write overloads of its
 * type format the lines in memory, and hands the finished text to commitLines. addChunkInfo takes
 * the separate path to the header file. The overloads of a pair share one column order, so they
 * must be changed together. Counters and names noted when a file is opened let discardFiles take
 * back what was written until the file is closed.
 */
#include "modules/common/csv_file.h"

#include <algorithm>
#include <boost/property_tree/ptree.hpp>
#include <complex>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "errors/exception.h"
#include "io/protocol/device/vxcom/kvt_data.h"
#include "logging/log_record.h"
#include "nodes/common/chunk_header.h"
#include "nodes/common/container/core_pwa_wave.h"
#include "nodes/common/core_records.h"
#include "nodes/common/core_samples.h"
#include "nodes/common/core_scalar.h"
#include "nodes/common/core_scope_wave.h"
#include "nodes/common/core_trigger_sample.h"
#include "nodes/common/instances/core_advisor_wave.h"
#include "nodes/common/instances/core_spectrum_wave.h"
#include "nodes/common/instances/core_sweeper_wave.h"
#include "nodes/common/instances/core_vector_data.h"
#include "nodes/common/results/core_signal_grid.h"
#include "nodes/common/results/kvt_vector_data.h"
#include "utils/xml_text.h"

namespace oxmira {
namespace csv_file_detail {
namespace {

// RFC 4180: a field that holds the separator, a double quote, a carriage return or a line feed is written
// between double quotes, with each of its double quotes doubled.
bool needsQuotes(std::string_view text, const std::string& separator) {
  // The test for an empty separator is needed because find returns 0 for an empty string, which
  // would put every text between quotes.
  return text.find_first_of("\"\r\n") != std::string_view::npos ||
         (!separator.empty() && text.find(separator) != std::string_view::npos);
}

// Builds the lines of one value: fields joined by the separator, each line ended by a line feed.
class CsvLines {
 public:
  // Only references to the buffer, the number format and the separator are kept, so all three must
  // outlive this object. A line may be built over several statements; nothing but end() finishes
  // it.
  CsvLines(detail::CsvText& out, detail::CsvNumberFormat& numbers, const std::string& separator)
      : out_(out), numbers_(numbers), separator_(separator), oneCharacter_(separator.size() == 1) {}

  template <typename N>
  CsvLines& number(const N& value) {
    // Numbers are written without a check for quotes. That works because checkSeparator refuses a
    // separator equal to the decimal mark or to an active thousands mark of the locale.
    next();
    numbers_.append(out_, value);
    return *this;
  }
  // With the separator ';' the text a;b becomes "a;b", and a"b becomes "a""b". A text that needs
  // no quotes is appended in one piece.
  CsvLines& text(std::string_view value) {
    next();
    if (!needsQuotes(value, separator_)) {
      out_.append(value);
      return *this;
    }
    out_.push('"');
    for (const char c : value) {
      if (c == '"') {
        out_.push('"');
      }
      out_.push(c);
    }
    out_.push('"');
    return *this;
  }
  CsvLines& names(std::initializer_list<std::string_view> names) {
    for (const auto name : names) {
      text(name);
    }
    return *this;
  }
  // `count` fields left empty.
  CsvLines& emptyFields(uint64_t count) {
    // An empty field is nothing but its separator: three of them after a filled field add three
    // separators. At the start of a line the first one adds no character and only marks the line
    // as begun.
    for (uint64_t i = 0; i < count; ++i) {
      next();
    }
    return *this;
  }
  template <typename Range>
  CsvLines& numbers(const Range& values) {
    for (const auto& value : values) {
      number(value);
    }
    return *this;
  }
  void end() {
    // The line feed is written for a line without fields too, and it counts. The count includes
    // column name lines, so these also use up part of the line limit of a file.
    out_.push('\n');
    ++lines_;
    first_ = true;
  }
  uint64_t lines() const { return lines_; }

 private:
  // Called before each field, so that a separator stands between fields but never at the start or
  // the end of a line. The one-character case is split off because it is the path taken for nearly
  // every field of a usual CSV file.
  void next() {
    if (first_) {
      first_ = false;
    } else if (oneCharacter_) {
      out_.push(separator_[0]);
    } else {
      out_.append(separator_);
    }
  }

  detail::CsvText& out_;
  detail::CsvNumberFormat& numbers_;
  const std::string& separator_;
  const bool oneCharacter_;
  bool first_ = true;
  uint64_t lines_ = 0;
};

// Columns that n values under one name take besides the name's own: n - 1, none for no value.
uint64_t columnsAfterName(uint64_t count) {
  // The count is unsigned: without the test, 0 - 1 would wrap to the largest 64-bit value and
  // emptyFields would loop that many times. Four values give 3, since the name itself stands over
  // the first.
  return count > 0 ? count - 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// Samples and scalars: column names and the line of one value.

void writeFileHeader(CsvLines& lines, const CoreDemodSample&) {
  lines.names({"chunk", "timestamp", "x", "y", "freq", "phase", "dio", "trigger", "auxin0", "auxin1"}).end();
}
// Fields have no names here, only positions: the calls must follow the order of the names in the
// writeFileHeader above. The same holds for each pair below. The header overload of a plain sample
// leaves its value unnamed, as the type alone selects the names.
void write(CsvLines& lines, uint64_t chunk, const CoreDemodSample& s) {
  lines.number(chunk).number(s.timestamp).number(s.x).number(s.y).number(s.frequency).number(s.phase);
  lines.number(s.dio).number(s.trigger).number(s.auxin0).number(s.auxin1).end();
}

void writeFileHeader(CsvLines& lines, const CoreAuxInSample&) {
  lines.names({"chunk", "timestamp", "ch0", "ch1"}).end();
}
void write(CsvLines& lines, uint64_t chunk, const CoreAuxInSample& s) {
  lines.number(chunk).number(s.timestamp).number(s.auxin0).number(s.auxin1).end();
}

void writeFileHeader(CsvLines& lines, const CoreComplex&) {
  lines.names({"chunk", "timestamp", "real", "imag"}).end();
}
void write(CsvLines& lines, uint64_t chunk, const CoreComplex& v) {
  lines.number(chunk).number(v.timestamp).number(v.value.real()).number(v.value.imag()).end();
}

void writeFileHeader(CsvLines& lines, const CoreDouble&) {
  lines.names({"chunk", "timestamp", "value"}).end();
}
void write(CsvLines& lines, uint64_t chunk, const CoreDouble& v) {
  lines.number(chunk).number(v.timestamp).number(v.value).end();
}

void writeFileHeader(CsvLines& lines, const CoreInteger&) {
  lines.names({"chunk", "timestamp", "value"}).end();
}
void write(CsvLines& lines, uint64_t chunk, const CoreInteger& v) {
  lines.number(chunk).number(v.timestamp).number(v.value).end();
}

void writeFileHeader(CsvLines& lines, const uint64_t&) {
  lines.names({"chunk", "value"}).end();
}
// A bare integer carries no time, so its line has two fields where CoreInteger has three. The
// overload is picked by the exact type of the value.
void write(CsvLines& lines, uint64_t chunk, const uint64_t& v) {
  lines.number(chunk).number(v).end();
}

void writeFileHeader(CsvLines& lines, const CoreString&) {
  lines.names({"chunk", "timestamp", "value"}).end();
}
// The value goes through text(), so a string with separators, quotes or line breaks still reads
// back as one field. A line break inside it does not add to the line count, which only end()
// raises.
void write(CsvLines& lines, uint64_t chunk, const CoreString& v) {
  lines.number(chunk).number(v.timestamp).text(v.value).end();
}

void writeFileHeader(CsvLines& lines, const std::string&) {
  lines.names({"chunk", "value"}).end();
}
void write(CsvLines& lines, uint64_t chunk, const std::string& v) {
  lines.number(chunk).text(v).end();
}

void writeFileHeader(CsvLines& lines, const CoreDioSample&) {
  lines.names({"chunk", "timestamp", "bits"}).end();
}
void write(CsvLines& lines, uint64_t chunk, const CoreDioSample& s) {
  lines.number(chunk).number(s.timestamp).number(s.dio).end();
}

void writeFileHeader(CsvLines& lines, const CoreTreeChange&) {
  lines.names({"chunk", "timestamp", "action", "name"}).end();
}
// The action is written as its number, and only the name can need quotes.
void write(CsvLines& lines, uint64_t chunk, const CoreTreeChange& v) {
  lines.number(chunk).number(v.timestamp).number(v.action).text(v.name).end();
}

void writeFileHeader(CsvLines& lines, const CoreAsyncReply&) {
  lines.names({"chunk", "timestamp", "sampletimestamp", "command", "resultcode", "tag"}).end();
}
void write(CsvLines& lines, uint64_t chunk, const CoreAsyncReply& v) {
  lines.number(chunk).number(v.timestamp).number(v.sampleTimestamp).number(v.command);
  // The result code is signed.
  lines.number(static_cast<int32_t>(v.resultCode)).number(v.tag).end();
}

void writeFileHeader(CsvLines& lines, const CoreImpedanceSample&) {
  lines.names({"chunk", "timestamp", "realz", "imagz", "freq", "phase", "flags", "trigger", "param0", "param1",
               "drive", "bias"})
      .end();
}
void write(CsvLines& lines, uint64_t chunk, const CoreImpedanceSample& s) {
  lines.number(chunk).number(s.timestamp).number(s.realz).number(s.imagz).number(s.frequency).number(s.phase);
  lines.number(s.flags).number(s.trigger).number(s.param0).number(s.param1).number(s.drive).number(s.bias).end();
}

void writeFileHeader(CsvLines& lines, const CoreCounterSample&) {
  lines.names({"chunk", "timestamp", "counter", "trigger"}).end();
}
void write(CsvLines& lines, uint64_t chunk, const CoreCounterSample& s) {
  lines.number(chunk).number(s.timestamp).number(s.counter).number(s.trigger).end();
}

void writeFileHeader(CsvLines& lines, const CoreTriggerSample&) {
  lines.names({"chunk", "timeStamp", "sampleTick", "trigger", "missedTriggers", "awgTrigger", "dio",
               "sequenceIndex"})
      .end();
}
void write(CsvLines& lines, uint64_t chunk, const CoreTriggerSample& s) {
  lines.number(chunk).number(s.timestamp).number(s.sampletick).number(s.trigger).number(s.missedtriggers);
  lines.number(s.awgtrigger).number(s.dio).number(s.sequenceindex).end();
}

// ---------------------------------------------------------------------------------------------
// Scope waves: the full form for nodes with timestamps, the legacy form without.

enum class ScopeStorage { int16, int32, float32, unknown };

// Formats that differ by 4 are stored alike: 1 and 5 both give int32. The values 3, 7 and
// everything from 8 up are unknown, and the callers must handle that case since no sample vector
// belongs to it.
ScopeStorage storageOf(uint8_t sampleformat) {
  switch (sampleformat) {
    case 0:
    case 4:
      return ScopeStorage::int16;
    case 1:
    case 5:
      return ScopeStorage::int32;
    case 2:
    case 6:
      return ScopeStorage::float32;
    default:
      return ScopeStorage::unknown;
  }
}

// The mask drops the bit that storageOf treats as irrelevant, so format 7 is logged as 3. It also
// turns the uint8_t into an int, which a stream prints as a number and not as a character.
void logUnknownScopeFormat(uint8_t sampleformat) {
  logging::detail::LogRecord(logging::Severity::error)
      << "Unknown scope sample format " << (sampleformat & 0x3) << " in CSVFile.";
}

void writeFileHeader(CsvLines& lines, const CoreScopeWave& wave) {
  lines.names({"chunk", "timestamp", "triggertimestamp", "dt"});
  lines.names({"channelenable_0", "channelenable_1", "channelenable_2", "channelenable_3"});
  lines.names({"channelinput_0", "channelinput_1", "channelinput_2", "channelinput_3"});
  lines.names({"triggerenable", "triggerinput"});
  lines.names({"channelbwlimit_0", "channelbwlimit_1", "channelbwlimit_2", "channelbwlimit_3"});
  lines.names({"channelmath_0", "channelmath_1", "channelmath_2", "channelmath_3"});
  lines.names({"channelscaling_0", "channelscaling_1", "channelscaling_2", "channelscaling_3"});
  lines.names({"channeloffset_0", "channeloffset_1", "channeloffset_2", "channeloffset_3"});
  lines.names({"sequencenumber", "segmentnumber", "totalsegments", "blocknumber", "totalsamples"});
  lines.names({"datatransfermode", "blockmarker", "flags", "sampleformat", "samplecount", "wave"});
  // The column line is widened to the wave it is written for: with 3 samples, "wave" is followed
  // by 2 empty fields. It is written once at the start of a file, so a later wave of another
  // length has a line of its own length under the same names.
  if (storageOf(wave.sampleformat) == ScopeStorage::unknown) {
    logUnknownScopeFormat(wave.sampleformat);
  } else {
    lines.emptyFields(columnsAfterName(wave.waveSize()));
  }
  lines.end();
}

// Forty fields come before the first sample, matching the names from "chunk" to "samplecount". The
// channel arrays are written whole, and the column line has four names for each, so an array of
// another size would shift all the fields after it.
void write(CsvLines& lines, uint64_t chunk, const CoreScopeWave& w) {
  lines.number(chunk).number(w.timestamp).number(w.triggertimestamp).number(w.dt);
  lines.numbers(w.channelenable).numbers(w.channelinput).number(w.triggerenable).number(w.triggerinput);
  lines.numbers(w.channelbwlimit).numbers(w.channelmath).numbers(w.channelscaling).numbers(w.channeloffset);
  lines.number(w.sequencenumber).number(w.segmentnumber).number(w.totalsegments).number(w.blocknumber);
  lines.number(w.totalsamples).number(w.datatransfermode).number(w.blockmarker).number(w.flags);
  lines.number(w.sampleformat);
  // The count is taken from the vector that the format selects, so it agrees with the number of
  // samples that follow. The other two vectors are not looked at.
  switch (storageOf(w.sampleformat)) {
    case ScopeStorage::int16:
      lines.number(w.int16Samples.size()).numbers(w.int16Samples);
      break;
    case ScopeStorage::int32:
      lines.number(w.int32Samples.size()).numbers(w.int32Samples);
      break;
    case ScopeStorage::float32:
      lines.number(w.floatSamples.size()).numbers(w.floatSamples);
      break;
    case ScopeStorage::unknown:
      lines.emptyFields(1);
      logUnknownScopeFormat(w.sampleformat);
      break;
  }
  lines.end();
}

// The legacy form knows 16-bit samples only, so its width comes from int16Samples and not from
// waveSize() as in the full form.
void writeOldFileHeader(CsvLines& lines, const CoreScopeWave& wave) {
  lines.names({"chunk", "timestamp", "dt", "scopechannel", "triggerchannel", "bwlimit", "samplecount", "wave"});
  lines.emptyFields(columnsAfterName(wave.int16Samples.size())).end();
}

void writeOld(CsvLines& lines, uint64_t chunk, const CoreScopeWave& w) {
  lines.number(chunk).number(w.timestamp).number(w.dt);
  // There is one column for the channel and one for its bandwidth limit, so only the entries of
  // channel 0 are written.
  lines.number(w.channelinput[0]).number(w.triggerinput).number(w.channelbwlimit[0]);
  lines.number(w.int16Samples.size()).numbers(w.int16Samples).end();
}

// ---------------------------------------------------------------------------------------------
// Pulse-width-analyser waves: the wave line and one line per bin quantity.

void writeFileHeader(CsvLines& lines, const CorePwaWave&) {
  lines.names({"chunk", "timestamp", "samplecount", "frequency", "harmonic", "inputselect", "oscselect", "mode",
               "type", "overflow", "commensurable"})
      .end();
}
// One wave takes five lines: its settings, then one line for each of four bin quantities. The
// column names describe the first line only; the others hold chunk, timestamp, bin count, the name
// of the quantity and one value per bin. Chunk and timestamp are repeated so that the lines can be
// matched to their wave.
void write(CsvLines& lines, uint64_t chunk, const CorePwaWave& w) {
  lines.number(chunk).number(w.timestamp).number(w.samplecount).number(w.frequency).number(w.harmonic);
  lines.number(w.inputselect).number(w.oscselect).number(w.mode).number(w.type).number(w.overflow);
  lines.number(w.commensurable).end();
  // The accessor picks one member of each bin, which turns the list of bins into one line per
  // quantity. All four lines therefore have the same length.
  auto binLine = [&](std::string_view name, auto field) {
    lines.number(chunk).number(w.timestamp).number(w.bins.size()).text(name);
    for (const auto& bin : w.bins) {
      lines.number(field(bin));
    }
    lines.end();
  };
  binLine("binphase", [](const CorePwaSample& bin) { return bin.binphase; });
  binLine("x", [](const CorePwaSample& bin) { return bin.x; });
  binLine("y", [](const CorePwaSample& bin) { return bin.y; });
  binLine("countbin", [](const CorePwaSample& bin) { return bin.countbin; });
}

// ---------------------------------------------------------------------------------------------
// Multi-signal waves: one line per signal, in the order of the names.

void waveColumnNames(CsvLines& lines, uint64_t points) {
  // Unlike the scope wave, the points have no name of their own, so each one needs an empty field.
  // With 5 points the column line has 4 + 5 = 9 fields, as has a signal line with 5 values.
  lines.names({"chunk", "timestamp", "size", "fieldname"}).emptyFields(points).end();
}

template <typename Signals>
void signalLines(CsvLines& lines, uint64_t chunk, uint64_t timestamp, const Signals& signals) {
  // The size written is that of the signal itself, so a signal of another length than the wave's
  // size() still has a matching count. A wave without signals writes no line here.
  for (const auto& [name, values] : signals) {
    lines.number(chunk).number(timestamp).number(values.size()).text(name).numbers(values).end();
  }
}

void writeFileHeader(CsvLines& lines, const CoreSweeperWave& w) {
  waveColumnNames(lines, w.size());
}
void write(CsvLines& lines, uint64_t chunk, const CoreSweeperWave& w) {
  // The signals with double values come first and the integer ones after them, so the order of the
  // names holds within each group and not across both.
  signalLines(lines, chunk, w.timestamp(), w.doubleSignals());
  signalLines(lines, chunk, w.timestamp(), w.uint64Signals());
}

void writeFileHeader(CsvLines& lines, const CoreSpectrumWave& w) {
  waveColumnNames(lines, w.size());
}
void write(CsvLines& lines, uint64_t chunk, const CoreSpectrumWave& w) {
  signalLines(lines, chunk, w.timestamp(), w.doubleSignals());
}

void writeFileHeader(CsvLines& lines, const CoreAdvisorWave& w) {
  waveColumnNames(lines, w.size());
}
void write(CsvLines& lines, uint64_t chunk, const CoreAdvisorWave& w) {
  signalLines(lines, chunk, w.timestamp(), w.doubleSignals());
}

// ---------------------------------------------------------------------------------------------
// Signal grids: one line per grid column, without chunk column.

void writeFileHeader(CsvLines& lines, const CoreSignalGrid& grid) {
  // The names are taken from the same container, in the same order, as the fields in write below,
  // which is what keeps each signal under its name.
  lines.text("timestamp");
  for (const auto& entry : grid.signals) {
    lines.text(entry.first);
  }
  lines.end();
}
void write(CsvLines& lines, uint64_t, const CoreSignalGrid& grid) {
  // The grid is turned from one vector per signal into one line per position. The index decides
  // the number of lines: with 3 index entries and a signal of 2 values, the third line has an
  // empty field for that signal, and values past the index are not written.
  for (size_t i = 0; i < grid.index.size(); ++i) {
    lines.number(grid.index[i]);
    for (const auto& entry : grid.signals) {
      // A signal shorter than the grid leaves its field empty rather than reading past its end.
      if (i < entry.second.size()) {
        lines.number(entry.second[i]);
      } else {
        lines.emptyFields(1);
      }
    }
    lines.end();
  }
}

// ---------------------------------------------------------------------------------------------
// PID vectors of the newest instrument family: one line per whole sample, without chunk column.

void writeFileHeader(CsvLines& lines, const KvtPidVectorData&) {
  lines.names({"timestamp", "shift", "error", "value"}).end();
}
void write(CsvLines& lines, uint64_t, const KvtPidVectorData& vector) {
  // The callback receives value, error and shift, but the columns are shift, error and value. The
  // calls below reverse the order on purpose of the column names, so the parameters must not
  // simply be passed through.
  vector.forEachSample([&](uint64_t timestamp, double value, double error, double shift) {
    lines.number(timestamp);
    lines.number(shift).number(error).number(value).end();
  });
}

// ---------------------------------------------------------------------------------------------
// Vector data: one line per vector, its elements after the count.

// The line of one vector value of element type E: its whole elements after their count (a trailing partial
// element is no element).
template <typename E>
void writeVectorData(CsvLines& lines, uint64_t chunk, const std::vector<uint8_t>& bytes, uint64_t timestamp) {
  // The division rounds down: 10 bytes of a 4-byte type are 2 elements, and the last 2 bytes are
  // left out. The loop reads whole elements only, so it stays inside the vector.
  const size_t count = bytes.size() / sizeof(E);
  lines.number(chunk).number(timestamp).number(count);
  for (size_t i = 0; i < count; ++i) {
    E element;
    // Copied instead of read through a cast pointer, since a byte vector promises neither the
    // alignment nor the object type of E.
    std::memcpy(&element, bytes.data() + i * sizeof(E), sizeof(E));
    lines.number(element);
  }
  lines.end();
}

// Writes the line of one vector value, chosen by its element type code. Every handler answers true but the
// one for an unknown code, which writes the line of an empty vector instead of raising.
class CsvWriteVectorDispatcher {
 public:
  CsvWriteVectorDispatcher(CsvLines& lines, uint64_t chunk, const CoreVectorData& value)
      : lines_(lines), chunk_(chunk), value_(value) {}

  template <typename E>
  bool apply(VectorTypeTag<E>) {
    // Serves every element type that has a tag of its own, except char: for that tag the overload
    // below, which is not a template, is preferred.
    writeVectorData<E>(lines_, chunk_, value_.vectorData(), value_.timestamp);
    return true;
  }
  // A text vector: its characters up to the terminating zero, as one text.
  bool apply(VectorTypeTag<char>) {
    const auto& bytes = value_.vectorData();
    const auto* first = reinterpret_cast<const char*>(bytes.data());
    // Without a terminating zero the search ends at the end of the bytes, so the whole vector is
    // the text.
    const auto* last = std::find(first, first + bytes.size(), '\0');
    // The size counts the text as one element, not its characters: "abc" gives 1. Only a vector
    // without bytes gives 0; one that holds just the terminating zero gives 1 and an empty text.
    lines_.number(chunk_).number(value_.timestamp).number(bytes.empty() ? 0 : 1);
    lines_.text(std::string_view(first, static_cast<size_t>(last - first))).end();
    return true;
  }
  bool error(VXVectorElementType_enum) {
    lines_.number(chunk_).number(value_.timestamp).number(0).emptyFields(1).end();
    return false;
  }

 private:
  CsvLines& lines_;
  uint64_t chunk_;
  const CoreVectorData& value_;
};

void writeFileHeader(CsvLines& lines, const CoreVectorData&) {
  lines.names({"chunk", "timestamp", "size", "vector"}).end();
}
void write(CsvLines& lines, uint64_t chunk, const CoreVectorData& value) {
  // The answer of the handler is not used: an unknown type code has already left its line with
  // size 0, and the save goes on with the next value.
  dispatchOnVectorType(value.elementType, CsvWriteVectorDispatcher(lines, chunk, value));
}

// ---------------------------------------------------------------------------------------------
// Chunk information.

void chunkInfoColumnNames(CsvLines& lines) {
  lines.names({"chunk_number", "chunk_size", "last_timestamp", "fill_holes", "min_delta", "data_loss",
               "block_loss", "rate_change", "invalid_delta", "trigger", "system_time", "created_timestamp",
               "changed_timestamp", "flags", "module_flags", "chunk_size_bytes", "history_name", "history_status",
               "history_group_ndex", "history_color", "history_active_row", "sw-trigger_number", "grid_columns",
               "grid_rows", "grid_reserved", "grid_mode", "grid_operation", "grid_direction", "grid_repetitions",
               "grid_col_delta", "grid_col_offset", "grid_row_delta", "grid_row_offset", "grid_bandwidth",
               "grid_center", "grid_nenbw"})
      .end();
}

// Must equal the number of names from "system_time" to "grid_nenbw" and the number of fields
// written from a ChunkHeader below. A column added there has to be counted here too, or lines
// without a header come out too short.
constexpr uint64_t kChunkHeaderColumns = 26;

void chunkInfoLine(CsvLines& lines, uint64_t chunk, uint64_t count, const ContinuousTime& time,
                   const ChunkHeader* header) {
  lines.number(chunk).number(count).number(time.lastTimestamp).number(time.fillHoles).number(time.timestampDelta);
  lines.number(time.dataLoss).number(time.blockLoss).number(time.rateChange).number(time.invalidTimestamp);
  lines.number(time.trigger);
  // A chunk without a header keeps its first ten fields, and the rest are left empty so that the
  // line is as wide as the column line.
  if (header == nullptr) {
    lines.emptyFields(kChunkHeaderColumns).end();
    return;
  }
  const ChunkHeader& h = *header;
  lines.number(h.systemTime).number(h.createdTimestamp).number(h.changedTimestamp).number(h.flags);
  lines.number(h.moduleFlags).number(h.chunkSizeBytes).text(xmlUnescapeCopy(h.name)).number(h.status);
  lines.number(h.groupIndex).number(h.color).number(h.activeRow).number(h.triggerNumber).number(h.gridCols);
  lines.number(h.gridRows).number(h.gridReserved).text(toString(h.gridMode)).text(toString(h.gridOperation));
  lines.text(toString(h.gridDirection)).number(h.gridRepetitions).number(h.gridColDelta).number(h.gridColOffset);
  lines.number(h.gridRowDelta).number(h.gridRowOffset).number(h.bandwidth).number(h.center).number(h.nenbw).end();
}

std::string trimmed(const std::string& text) {
  // Only the end is trimmed; white space at the start stays. A text of white space alone becomes
  // empty.
  const size_t end = text.find_last_not_of(" \t\n\r\f\v");
  return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

}  // namespace
}  // namespace csv_file_detail

namespace cfd = csv_file_detail;

// The files may be named after a key of their own, while nodeKey keeps the node path for
// writePtreeHeader. The list of file names starts with the first data file; addFilename adds the
// later ones, each with a space behind it that trimFilenames removes at the end of the list.
CsvFile::CsvFile(const std::string& nodePath, const std::string& baseDirectory, const std::string& saveName,
                 bool columnHeaderLine, const std::string& fileKey)
    : SaveFileBase(fileKey.empty() ? nodePath : fileKey, baseDirectory, saveName, "csv"),
      columnHeaderLine(columnHeaderLine),
      fileNames(fileName("") + " "),
      nodeKey(nodePath) {
  stream.imbue(csvLocale);
  headerStream.imbue(csvLocale);
  stream.precision(16);
}

CsvFile::~CsvFile() = default;

void CsvFile::openData() {
  // writeData calls this for each value, so an open stream must return early: the noted counters
  // then stay those from before the file was opened, which discardFiles needs.
  if (stream.is_open()) {
    return;
  }
  lineCountAtOpen_ = fileRowCount;
  lastValueWrittenAtOpen_ = fileStateFlag;
  dataRestorable_ = true;
  open();
  updateBytesWritten();
}

void CsvFile::openHeader() {
  if (headerStream.is_open()) {
    return;
  }
  // Noted before anything changes, so that discardFiles can put back both the pending mark and the
  // list of names if this header file is thrown away.
  headerPendingAtOpen_ = headerFilePending;
  headerFileNamesAtOpen_ = headerFileNames;
  headerRestorable_ = true;
  createSubDirectory();
  headerStream.open(fullFileName("_header"), !truncateOnOpen, fileSet);
  // A header file that is begun (not one appended to) starts with its name recorded and its column line.
  headerFilePending = headerStream.tellp() == std::streampos(0);
}

void CsvFile::closeHeader() {
  // The mark is cleared after the close: if closing throws, discardFiles can still restore the
  // names and the pending mark.
  headerStream.close();
  headerRestorable_ = false;
}

void CsvFile::closeFiles() {
  // The values first: should the header file fail after them, the values stay and only the chunk
  // information of this save is lost.
  close();
  // Reached only when close() has returned. From here on the counters belong to a finished file,
  // and discardFiles must leave them as they are.
  dataRestorable_ = false;
  closeHeader();
}

// Each half is restored only if its file was opened and not yet closed by the functions above.
// Clearing the marks makes a second call restore nothing. The counters go back to their values at
// opening, so the lines of the discarded file no longer count toward the limit.
void CsvFile::discardFiles() noexcept {
  if (headerRestorable_) {
    headerFilePending = headerPendingAtOpen_;
    headerFileNames = headerFileNamesAtOpen_;
    headerRestorable_ = false;
  }
  if (dataRestorable_) {
    fileRowCount = lineCountAtOpen_;
    fileStateFlag = lastValueWrittenAtOpen_;
    currentFileBytes = 0;
    dataRestorable_ = false;
  }
  headerStream.discard();
  stream.discard();
}

void CsvFile::flush() {
  stream.flush();
  checkStream();
}

void CsvFile::addFilename() {
  fileNames += fileName("") + " ";
}

void CsvFile::incrementStreamOnLimit() {
  // The next file is begun when the line count reaches its limit or the bytes exceed theirs. The
  // check comes before a value and never inside one, so a file can end above a limit: with a limit
  // of 100 lines, 99 lines and a pulse-width-analyser wave of 5 lines end at 104.
  if (fileRowCount < lineLimit && currentFileBytes <= byteLimit) {
    return;
  }
  // As in closeFiles, the values first; the header file keeps the path of its own counter.
  incrementStream();
  // The file just left is finished, so its counters must not be restored by a later discardFiles.
  // The header file is closed as well, and the next addChunkInfo opens one again.
  dataRestorable_ = false;
  closeHeader();
  openData();
  addFilename();
}

void CsvFile::checkSeparator(const std::string& candidate, const std::locale& locale) const {
  const auto& punctuation = std::use_facet<std::numpunct<char>>(locale);
  // A locale can name a thousands mark without using it: the classic "C" locale reports ',' but
  // has an empty grouping. Without this test the plain comma would be refused there.
  const bool grouped = !punctuation.grouping().empty();
  // With a decimal comma, 3.5 is written as 3,5, which a comma separator would split into two
  // fields. Only separators of one character can match; longer ones pass.
  if (candidate == std::string(1, punctuation.decimal_point()) ||
      (grouped && candidate == std::string(1, punctuation.thousands_sep()))) {
    throwWithLocation(Exception(VX_ERROR_INVALID_ARGUMENT, "The CSV separator '" + candidate +
                                                               "' is a mark of the numbers of the locale '" +
                                                               locale.name() + "'."));
  }
}

void CsvFile::setSeparator(const std::string& newSeparator) {
  setSeparatorAndLocale(newSeparator, csvLocale.name());
}

void CsvFile::setLocale(const std::string& name) {
  setSeparatorAndLocale(separator, name);
}

// Everything that can refuse the input comes first: std::locale throws for an unknown name and
// checkSeparator for a clash, and in both cases separator and locale are unchanged. Setting the
// two together allows a pair that would fail in steps, such as going from ',' with a decimal point
// to ';' with a decimal comma.
void CsvFile::setSeparatorAndLocale(const std::string& newSeparator, const std::string& localeName) {
  const bool sameLocale = localeName == csvLocale.name();
  // The present locale is reused instead of being built from its name again, since an unnamed
  // locale has the name "*", from which none can be built.
  const std::locale locale = sameLocale ? csvLocale : std::locale(localeName);
  checkSeparator(newSeparator, locale);
  separator = newSeparator;
  if (sameLocale) {
    return;
  }
  csvLocale = locale;
  // Both streams and both number formats hold a locale of their own, so all four are changed
  // together with csvLocale; one left out would keep writing the old marks.
  stream.imbue(locale);
  headerStream.imbue(locale);
  dataNumbers.imbue(locale);
  headerNumbers.imbue(locale);
}

void CsvFile::addChunkSize(uint64_t count) {
  // std::to_string adds no thousands marks, whatever csvLocale is, so the spaces are the only
  // breaks in the list: 100 and 250 give "100 250 ", trimmed later to "100 250".
  chunkSizes += std::to_string(count);
  chunkSizes += ' ';
}

std::string CsvFile::trimFilenames() const {
  return cfd::trimmed(fileNames);
}

std::string CsvFile::trimChunkSizes() const {
  return cfd::trimmed(chunkSizes);
}

void CsvFile::commitLines(uint64_t lines) {
  // Straight into the file buffer: the lines are formatted already, so the stream's sentry has nothing to do.
  const auto size = static_cast<std::streamsize>(text_.size());
  // Writing to the buffer directly does not touch the state of the stream, so a short write has to
  // be marked by hand for checkStream to see it. The counters are raised after that check.
  if (stream.rdbuf()->sputn(text_.data(), size) != size) {
    stream.setstate(std::ios::badbit);
  }
  checkStream();
  currentFileBytes += text_.size();
  fileRowCount += lines;
}

template <typename T>
void CsvFile::writeData(const T& value, bool hasTimestamp) {
  openData();
  // Must come before the column name decision below, which depends on the line count of the file
  // that the value really goes to.
  incrementStreamOnLimit();
  // The buffer is a member that is emptied and filled again for each value. Column line and value
  // lines are gathered in it and written in one go.
  text_.clear();
  cfd::CsvLines lines(text_, dataNumbers, separator);
  const bool withColumnNames = fileRowCount == 0 && columnHeaderLine;
  // Scope waves of nodes without timestamps take the legacy form.
  if constexpr (std::is_same_v<T, CoreScopeWave>) {
    if (withColumnNames) {
      hasTimestamp ? cfd::writeFileHeader(lines, value) : cfd::writeOldFileHeader(lines, value);
    }
    hasTimestamp ? cfd::write(lines, chunkNumber, value) : cfd::writeOld(lines, chunkNumber, value);
  } else {
    if (withColumnNames) {
      cfd::writeFileHeader(lines, value);
    }
    cfd::write(lines, chunkNumber, value);
  }
  // The number passed on includes the column line if there was one, so the line count is no longer
  // 0 and the next value gets no column names.
  commitLines(lines.lines());
}

void CsvFile::addChunkInfo(uint64_t count, const ContinuousTime& time, const std::shared_ptr<ChunkHeader>& header) {
  openHeader();
  detail::CsvText text;
  cfd::CsvLines lines(text, headerNumbers, separator);
  // The name is recorded once for each header file begun, even when column lines are turned off.
  // For a file that is appended to, the mark is false and both steps are left out.
  if (headerFilePending) {
    if (!headerFileNames.empty()) {
      headerFileNames += ' ';
    }
    headerFileNames += fileName("_header");
    if (columnHeaderLine) {
      cfd::chunkInfoColumnNames(lines);
    }
    headerFilePending = false;
  }
  cfd::chunkInfoLine(lines, chunkNumber, count, time, header.get());
  headerStream.write(text.data(), static_cast<std::streamsize>(text.size()));
  headerStream.check();
}

void CsvFile::writePtreeHeader(boost::property_tree::ptree& tree, const std::string& description) const {
  tree.put("<xmlattr>.key", nodeKey);
  tree.put("type.<xmlattr>.description", description);
  tree.put("files", trimFilenames());
  tree.put("header_files", headerFileNames);
  // The counter starts at 0 for the first file, so a counter of 2 stands for three files.
  tree.put("file_count", fileCounter + 1);
  // Counts the chunks since the last resetChunks: a chunk number of 7 after a reset at 5 gives 2.
  tree.put("chunk_count", chunkNumber - chunkNumberAtReset);
  tree.put("chunk_size", trimChunkSizes());
}

CsvFile::SavePoint CsvFile::savePoint() const {
  // The values must stand in the order of the members of SavePoint, as they are assigned by
  // position. returnTo puts the same ones back, so a new member has to be added in both places.
  return {SaveFileBase::savePoint(), chunkNumber, chunkSizes, fileNames, headerFilePending, headerFileNames};
}

void CsvFile::returnTo(const SavePoint& point) {
  SaveFileBase::returnTo(point.base);
  chunkNumber = point.chunkNumber;
  chunkSizes = point.chunkSizes;
  fileNames = point.fileNames;
  headerFilePending = point.headerFilePending;
  headerFileNames = point.headerFileNames;
}

void CsvFile::resetChunks() {
  // The chunk number itself runs on, so the numbers in the chunk column do not start again; only
  // the starting point for chunk_count moves, and the list of sizes begins anew.
  chunkNumberAtReset = chunkNumber;
  chunkSizes.clear();
}

// The template and the overloads it calls are visible in this source only, so each value type that
// callers use needs a line here, or linking fails. A new type also needs its own writeFileHeader
// and write pair above.
template void CsvFile::writeData(const CoreString&, bool);
template void CsvFile::writeData(const std::string&, bool);
template void CsvFile::writeData(const CoreInteger&, bool);
template void CsvFile::writeData(const uint64_t&, bool);
template void CsvFile::writeData(const CoreDemodSample&, bool);
template void CsvFile::writeData(const CoreAuxInSample&, bool);
template void CsvFile::writeData(const CoreDioSample&, bool);
template void CsvFile::writeData(const CoreDouble&, bool);
template void CsvFile::writeData(const CoreComplex&, bool);
template void CsvFile::writeData(const CorePwaWave&, bool);
template void CsvFile::writeData(const CoreScopeWave&, bool);
template void CsvFile::writeData(const CoreTreeChange&, bool);
template void CsvFile::writeData(const CoreSweeperWave&, bool);
template void CsvFile::writeData(const CoreSpectrumWave&, bool);
template void CsvFile::writeData(const CoreAdvisorWave&, bool);
template void CsvFile::writeData(const CoreAsyncReply&, bool);
template void CsvFile::writeData(const CoreVectorData&, bool);
template void CsvFile::writeData(const CoreImpedanceSample&, bool);
template void CsvFile::writeData(const CoreCounterSample&, bool);
template void CsvFile::writeData(const CoreTriggerSample&, bool);
template void CsvFile::writeData(const KvtPidVectorData&, bool);
template void CsvFile::writeData(const CoreSignalGrid&, bool);

}  // namespace oxmira
