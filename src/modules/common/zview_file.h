#pragma once
// ZViewFile: the ZView text files ("ZPLOT2 ASCII") of one node of impedance samples or sweeper waves.
//
// Headers and rows are made from a template: the text of "savefile_template.txt" in the settings folder,
// which is created from the built-in text (CRLF line ends, part of the format) when it is missing, so that a
// user's edited file replaces it. The template's last line is the row template, the lines before it the
// header. Placeholders are filled in one pass: values are never searched for placeholders again.
//
// Impedance samples give one row each, under one header per file; a new file is begun before a row when the
// current one holds more than 200 MiB (or `lineLimit` lines). Each sweeper wave gives a header followed by one
// row per sweep point. Row counts and the time origin of impedance rows carry over from save to save. Any
// failure to write raises `Exception` after the file has been discarded; the counters then return to what they
// were when that file was opened, so no lost row is counted.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "modules/common/save_interface_commons.h"
#include "modules/common/save_text_helpers.h"
#include "nodes/common/fwd.h"

namespace oxmira {

// The values of one data row.
struct ZViewRow {
  double frequency;
  double phase;
  double realz;
  double imagz;
  double absz;
  double phasez;
  uint64_t flags;
  double param0;
  double param1;
  double drive;
  double bias;
  uint64_t timestamp;
  // "${counter}"
  uint64_t counter;
  // "${time_sec}"
  double seconds;
};

class ZViewFile : public SaveFileBase {
 public:
  static constexpr uint64_t kByteLimit = 209715200;

  // Reads the template, creating the template file first when it is missing (its failures and those of
  // finding the settings folder pass on). Opens no data file. `fileKey`, when not empty, names the files in
  // place of the node path.
  ZViewFile(const std::string& nodePath, const std::string& baseDirectory, const std::string& saveName,
            const std::string& fileKey = "");

  // The header template with the placeholders of the chunk header, the local date and time of its system
  // time and the file name filled; "${month_str}" and "${numpoints}" stay.
  std::string writeFileHeaderCommons(const ChunkHeader& header) const;
  // Writes the whole header for `numPoints` points and counts its lines.
  void writeFileHeader(const ChunkHeader& header, uint64_t numPoints);
  // One row per sweep point.
  void write(const CoreSweeperWave& wave);
  // One row.
  void write(const CoreImpedanceSample& sample);
  // A wave's header and rows.
  void writeData(const ChunkHeader& header, const CoreSweeperWave& wave);
  // A sample's row, in a new file when the current one is at a limit, after the header in an empty file.
  void writeData(const ChunkHeader& header, const CoreImpedanceSample& sample);
  void incrementStreamOnLimit();

  // The data file, opened (created or appended to) unless open; remembers the counters to return to.
  void openData();
  // The data file closed into place.
  void closeData();
  // The data file dropped after a failure, the counters restored to those of its opening. Never throws.
  void discardData() noexcept;

  // The base's save point with the row count and time origin of impedance rows.
  struct SavePoint {
    SaveFileBase::SavePoint base;
    uint64_t rowsInFile = 0;
    uint64_t firstTimestamp = 0;
    bool hasFirstTimestamp = false;
  };
  SavePoint savePoint() const;
  // Back to `point`; the file must be closed.
  void returnTo(const SavePoint& point);

  // Rows since the object was made or the size limit last began a file: "${counter}" of impedance rows.
  uint64_t rowsInFile = 0;
  // Timestamp of the first impedance sample written, origin of their "${time_sec}".
  uint64_t firstTimestamp = 0;
  bool hasFirstTimestamp = false;
  // Seconds per timestamp tick of the node being written.
  double timeBase = 0;
  uint64_t lineLimit = std::numeric_limits<uint64_t>::max();
  uint64_t byteLimit = kByteLimit;
  SaveFileTemplate fileTemplate;

 private:
  // The header placeholders; with a point count also "${month_str}" and "${numpoints}".
  PlaceholderValues headerValues(const ChunkHeader& header, std::optional<uint64_t> numPoints) const;
  // The row template filled with the row's values (the frequency in `frequencyFormat`), written and counted.
  void writeRow(const ZViewRow& row, const char* frequencyFormat);
  void writeText(const std::string& text);

  // A data file was opened and not yet closed into place: discardData restores the counters below.
  bool restorable_ = false;
  uint64_t lineCountAtOpen_ = 0;
  uint64_t rowsAtOpen_ = 0;
  uint64_t firstTimestampAtOpen_ = 0;
  bool hasFirstTimestampAtOpen_ = false;
};

}  // namespace oxmira
