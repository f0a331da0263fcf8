/*
 * Turns sweeper waves and single impedance samples into text by filling the placeholders of a
 * header template and a row template. A wave arrives whole and gets its own header with its point
 * count, followed by one row per frequency. Samples arrive one at a time: the stream is opened if
 * needed, the line and byte limits may move output to a new file, a header goes in while the row
 * count is zero, and then the row follows. Opening the stream records the counters, so that
 * discarding the data can put them back.
 */
#include "modules/common/zview_file.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "modules/common/save_file_templates.h"
#include "nodes/common/chunk_header.h"
#include "nodes/common/core_samples.h"
#include "nodes/common/instances/core_sweeper_wave.h"
#include "utils/time.h"

namespace oxmira {
namespace zview_file_detail {
namespace {

constexpr const char* kTemplateFileName = "savefile_template.txt";

// Entry i of a signal; NaN or 0 past its end, so a signal shorter than the wave's grid is never over-read.
double entry(const std::vector<double>& signal, size_t i) {
  return i < signal.size() ? signal[i] : std::numeric_limits<double>::quiet_NaN();
}

uint64_t entry(const std::vector<uint64_t>& signal, size_t i) {
  return i < signal.size() ? signal[i] : 0;
}

}  // namespace
}  // namespace zview_file_detail

namespace zfd = zview_file_detail;

// An empty fileKey falls back to the node path.
ZViewFile::ZViewFile(const std::string& nodePath, const std::string& baseDirectory, const std::string& saveName,
                     const std::string& fileKey)
    : SaveFileBase(fileKey.empty() ? nodePath : fileKey, baseDirectory, saveName, "txt"),
      fileTemplate(kZViewSaveTemplate, defaultSettingsPath() / zfd::kTemplateFileName) {}

PlaceholderValues ZViewFile::headerValues(const ChunkHeader& header, std::optional<uint64_t> numPoints) const {
  const LocalDateTime date = toLocalDateTime(static_cast<int64_t>(header.systemTime));
  PlaceholderValues values = {{"filename", fullFileName("")}};
  const auto dateTime = dateTimePlaceholders(date);
  values.insert(values.end(), dateTime.begin(), dateTime.end());
  values.insert(values.end(), {
      {"grid_columns", printfFormat("%d", uint64_t{header.gridCols})},
      {"grid_rows", printfFormat("%d", uint64_t{header.gridRows})},
      {"grid_mode", printfFormat("%s", toString(header.gridMode))},
      {"grid_operation", printfFormat("%s", toString(header.gridOperation))},
      {"grid_direction", printfFormat("%s", toString(header.gridDirection))},
      {"grid_repetitions", printfFormat("%d", uint64_t{header.gridRepetitions})},
      {"grid_col_delta", printfFormat("%e", header.gridColDelta)},
      {"grid_col_offset", printfFormat("%e", header.gridColOffset)},
      {"grid_row_delta", printfFormat("%e", header.gridRowDelta)},
      {"grid_row_offset", printfFormat("%e", header.gridRowOffset)},
      {"fft_bandwidth", printfFormat("%e", header.bandwidth)},
      {"fft_center", printfFormat("%e", header.center)},
      {"fft_nenbw", printfFormat("%e", header.nenbw)},
  });
  // Tests whether a count was given, not its value: the sample path passes 0 and still gets
  // "numpoints" filled with 0. Only writeFileHeaderCommons leaves both placeholders out.
  if (numPoints) {
    values.emplace_back("month_str", std::string(monthAbbreviation(date.month)));
    values.emplace_back("numpoints", printfFormat("%d", *numPoints));
  }
  return values;
}

std::string ZViewFile::writeFileHeaderCommons(const ChunkHeader& header) const {
  return fillPlaceholders(fileTemplate.header, headerValues(header, std::nullopt));
}

void ZViewFile::writeFileHeader(const ChunkHeader& header, uint64_t numPoints) {
  const std::string text = fillPlaceholders(fileTemplate.header, headerValues(header, numPoints));
  writeText(text);
  // Counts line breaks in the filled text, so header lines use up part of lineLimit. A last line
  // without a line break is not counted.
  fileRowCount += static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
}

void ZViewFile::writeText(const std::string& text) {
  stream.write(text.data(), static_cast<std::streamsize>(text.size()));
  checkStream();
}

// The caller picks the frequency precision: 1000.0001 becomes 1.000000e+03 with "%e" but
// 1.000000100000e+03 with "%0.12e". The values realz and imagz are each offered under two names,
// so a template may use either.
void ZViewFile::writeRow(const ZViewRow& row, const char* frequencyFormat) {
  writeText(fillPlaceholders(fileTemplate.row, {{"frequency", printfFormat(frequencyFormat, row.frequency)},
                                                {"phase", printfFormat("%e", row.phase)},
                                                {"realz", printfFormat("%e", row.realz)},
                                                {"imagz", printfFormat("%e", row.imagz)},
                                                {"absz", printfFormat("%e", row.absz)},
                                                {"phasez", printfFormat("%e", row.phasez)},
                                                {"flags", printfFormat("%e", row.flags)},
                                                {"param0", printfFormat("%e", row.param0)},
                                                {"param1", printfFormat("%e", row.param1)},
                                                {"drive", printfFormat("%e", row.drive)},
                                                {"bias", printfFormat("%e", row.bias)},
                                                {"timestamp", printfFormat("%d", row.timestamp)},
                                                {"counter", printfFormat("%d", row.counter)},
                                                {"time_sec", printfFormat("%e", row.seconds)},
                                                {"real", printfFormat("%e", row.realz)},
                                                {"imag", printfFormat("%e", row.imagz)}}));
  // Adds one per row even if the row template spans several lines. Both counters move only after
  // the text is written; rowsInFile leaves out headers and numbers the samples.
  ++fileRowCount;
  ++rowsInFile;
}

void ZViewFile::write(const CoreSweeperWave& wave) {
  using zfd::entry;
  const auto& frequency = wave.doubleSignal("frequency");
  const auto& phase = wave.doubleSignal("phase");
  const auto& realz = wave.doubleSignal("realz");
  const auto& imagz = wave.doubleSignal("imagz");
  const auto& absz = wave.doubleSignal("absz");
  const auto& phasez = wave.doubleSignal("phasez");
  const auto& param0 = wave.doubleSignal("param0");
  const auto& param1 = wave.doubleSignal("param1");
  const auto& drive = wave.doubleSignal("drive");
  const auto& bias = wave.doubleSignal("bias");
  const auto& flags = wave.uint64Signal("flags");
  const auto& nextTimestamp = wave.uint64Signal("nexttimestamp");
  // The frequency signal alone sets the number of rows: extra entries in other signals are
  // dropped, and missing ones are filled in by entry().
  for (size_t i = 0; i < frequency.size(); ++i) {
    // Time runs from the wave's own first timestamp, independent of firstTimestamp, which serves
    // the sample path.
    const double seconds =
        static_cast<double>(deltaTimestamp(entry(nextTimestamp, 0), entry(nextTimestamp, i))) * timeBase;
    writeRow({frequency[i], entry(phase, i), entry(realz, i), entry(imagz, i), entry(absz, i), entry(phasez, i),
              entry(flags, i), entry(param0, i), entry(param1, i), entry(drive, i), entry(bias, i),
              entry(nextTimestamp, i), i, seconds},
             "%0.12e");
  }
}

void ZViewFile::write(const CoreImpedanceSample& sample) {
  // The first sample fixes time zero. A separate flag is needed because 0 could be a real
  // timestamp.
  if (!hasFirstTimestamp) {
    firstTimestamp = sample.timestamp;
    hasFirstTimestamp = true;
  }
  const double seconds = static_cast<double>(deltaTimestamp(firstTimestamp, sample.timestamp)) * timeBase;
  // rowsInFile is read before writeRow raises it, so the first sample has counter 0.
  writeRow({sample.frequency, sample.phase, sample.realz, sample.imagz, sample.absz(), sample.phasez(), sample.flags,
            sample.param0, sample.param1, sample.drive, sample.bias, sample.timestamp, rowsInFile, seconds},
           "%e");
}

// Neither opens the stream nor checks the limits, so the stream must be open beforehand and a wave
// is not split here.
void ZViewFile::writeData(const ChunkHeader& header, const CoreSweeperWave& wave) {
  writeFileHeader(header, wave.size());
  write(wave);
  updateBytesWritten();
}

void ZViewFile::writeData(const ChunkHeader& header, const CoreImpedanceSample& sample) {
  // Opening comes first so that the counters are recorded before this sample changes them. The
  // limit check precedes the header test because it may switch files.
  openData();
  incrementStreamOnLimit();
  if (fileRowCount == 0) {
    writeFileHeader(header, 0);
    // Counted even when the template has no header, so that a file gets at most one.
    ++fileRowCount;
  }
  write(sample);
  updateBytesWritten();
}

void ZViewFile::incrementStreamOnLimit() {
  // Checked before a row is written: with a lineLimit of 100, a sample arriving at count 99 stays
  // and one arriving at 100 moves on. Bytes may equal byteLimit, and the last row can carry the
  // file past it.
  if (fileRowCount < lineLimit && currentFileBytes <= byteLimit) {
    return;
  }
  incrementStream();
  restorable_ = false;
  openData();
  // Restarts the sample counter, while firstTimestamp stays, so time continues across the files.
  rowsInFile = 0;
}

void ZViewFile::openData() {
  // Returning early keeps the earlier record, so a discard goes back to the state at opening and
  // not to that of the latest write.
  if (stream.is_open()) {
    return;
  }
  lineCountAtOpen_ = fileRowCount;
  rowsAtOpen_ = rowsInFile;
  firstTimestampAtOpen_ = firstTimestamp;
  hasFirstTimestampAtOpen_ = hasFirstTimestamp;
  restorable_ = true;
  open();
}

void ZViewFile::closeData() {
  close();
  // Once closed, the rows count as kept: a later discardData no longer rolls the counters back.
  restorable_ = false;
}

void ZViewFile::discardData() noexcept {
  // Without a valid record the counters stay as they are, but the stream is still discarded.
  // Clearing the flag prevents a second call from restoring old values.
  if (restorable_) {
    fileRowCount = lineCountAtOpen_;
    rowsInFile = rowsAtOpen_;
    firstTimestamp = firstTimestampAtOpen_;
    hasFirstTimestamp = hasFirstTimestampAtOpen_;
    currentFileBytes = 0;
    restorable_ = false;
  }
  stream.discard();
}

// Adds the sample counter and the time origin to the base class's save point; returnTo must
// restore the same fields, or numbering and times would no longer match the file.
ZViewFile::SavePoint ZViewFile::savePoint() const {
  return {SaveFileBase::savePoint(), rowsInFile, firstTimestamp, hasFirstTimestamp};
}

void ZViewFile::returnTo(const SavePoint& point) {
  SaveFileBase::returnTo(point.base);
  rowsInFile = point.rowsInFile;
  firstTimestamp = point.firstTimestamp;
  hasFirstTimestamp = point.hasFirstTimestamp;
}

}  // namespace oxmira
