#pragma once
// CsvFile: the CSV files of one node path, a data file with one line per value and, beside it, a "_header"
// file with one line of chunk information per chunk.
//
// The CSV saver (`CsvInterface`) keeps one `CsvFile` per node path from save to save and drives it through
// `CsvNodeVisitor`: it opens the data file, writes every value of a chunk with `writeData`, records the chunk
// with `addChunkSize` and, for chunked nodes, `addChunkInfo`, and closes both files at the end of the node.
// Names follow the save-file base: dev1234_demods_0_sample_00000.csv and dev1234_demods_0_sample_header_00000.csv
// for the node /dev1234/demods/0/sample and file counter 0.
//
// Lines are made of fields joined by the separator and end with one line feed. Numbers are written as the
// stream inserts them under the chosen locale (16 significant digits in the data file, 6 in the header file);
// texts are quoted as RFC 4180 says when they hold the separator, a double quote, a carriage return or a line
// feed, so every line parses back into its fields. A data file is begun anew before a value when the current
// one holds 2^20 lines or more than 200 MiB, so files hold whole values.
//
// Every failure to open, write or close a file raises `Exception` (file-error code, the path) after the
// failed file has been discarded; the line count and per-file flags then return to what they were when that
// file was opened, so the next save begins the file as it should.

#include <boost/property_tree/ptree_fwd.hpp>
#include <cstdint>
#include <locale>
#include <memory>
#include <string>

#include "modules/common/csv_number_format.h"
#include "modules/common/save_interface_commons.h"
#include "nodes/common/fwd.h"

namespace oxmira {

class CsvFile : public SaveFileBase {
 public:
  // A new data file is begun before a value when the current one holds this many lines ...
  static constexpr uint64_t kLineLimit = 1048576;
  // ... or more bytes than this.
  static constexpr uint64_t kByteLimit = 209715200;

  // Opens and creates nothing. `fileKey`, when not empty, names the files in place of the node path (a saver
  // gives it when the node path's own name is taken by another path).
  CsvFile(const std::string& nodePath, const std::string& baseDirectory, const std::string& saveName,
          bool columnHeaderLine, const std::string& fileKey = "");
  ~CsvFile() override;

  // The data file: opened (created or appended to) unless open; remembers the state to return to should it
  // fail.
  void openData();
  // The header file of the current file counter, likewise. A header file that is begun empty is recorded in
  // `headerFileNames` and, with column header lines, gets its line of column names.
  void openHeader();
  void closeHeader();
  // Both files closed into place, the data file first.
  void closeFiles();
  // Both files dropped after a failure (see above). Never throws.
  void discardFiles() noexcept;
  void flush();

  void incrementChunkCount(uint64_t count) { chunkNumber += count; }
  void addFilename();
  // Begins the next data file when the current one is at a limit.
  void incrementStreamOnLimit();
  // The separator and the locale of the numbers (by its platform name: "C", "de_DE.UTF-8", "" for the user's
  // environment). A name the platform does not know raises its std::runtime_error; a separator that equals
  // the locale's decimal point or, with digit grouping, its group separator raises Exception (invalid
  // argument). Either way nothing changes.
  void setSeparator(const std::string& newSeparator);
  void setLocale(const std::string& name);
  void setSeparatorAndLocale(const std::string& newSeparator, const std::string& localeName);
  // Appends "<count> " to chunkSizes.
  void addChunkSize(uint64_t count);
  std::string trimFilenames() const;
  std::string trimChunkSizes() const;

  // One value through the common steps: limit check, the type's column header line when the file has none
  // yet, the value's line or lines. For every element type a node can hold in CSV files; `hasTimestamp`
  // picks the full (true) or legacy form of scope waves and is ignored otherwise.
  template <typename T>
  void writeData(const T& value, bool hasTimestamp = true);
  // One chunk-information line into the open header file; an empty header leaves its 26 columns empty.
  void addChunkInfo(uint64_t count, const ContinuousTime& time, const std::shared_ptr<ChunkHeader>& header);
  // The node's key, description, file names, file and chunk counts and chunk sizes, as the save summary.
  void writePtreeHeader(boost::property_tree::ptree& tree, const std::string& description) const;
  void resetChunks() override;

  // The base's save point with the chunk and file records of the node.
  struct SavePoint {
    SaveFileBase::SavePoint base;
    uint64_t chunkNumber = 0;
    std::string chunkSizes;
    std::string fileNames;
    bool headerFilePending = false;
    std::string headerFileNames;
  };
  SavePoint savePoint() const;
  // Back to `point`; both files must be closed.
  void returnTo(const SavePoint& point);

  // The header file; closed at first.
  SaveFileStream headerStream;
  // The next chunk-information line is the first of its header file.
  bool headerFilePending = false;
  std::string separator = "; ";
  std::locale csvLocale = std::locale::classic();
  // A data file begins with a line of column names.
  bool columnHeaderLine;
  // Number of the chunk being written: first column of data and chunk-information lines.
  uint64_t chunkNumber = 0;
  uint64_t chunkNumberAtReset = 0;
  // Value count of every chunk written, each followed by one space.
  std::string chunkSizes;
  // Names of the data files, each followed by one space.
  std::string fileNames;
  // Names of the header files, separated by single spaces.
  std::string headerFileNames;
  uint64_t lineLimit = kLineLimit;
  uint64_t byteLimit = kByteLimit;
  // The node path whose values the files hold.
  std::string nodeKey;
  // Numbers of the data file and of the header file.
  detail::CsvNumberFormat dataNumbers{16};
  detail::CsvNumberFormat headerNumbers{6};

 private:
  void checkSeparator(const std::string& candidate, const std::locale& locale) const;
  // Writes the text of one value (`lines` lines) to the data file and counts it.
  void commitLines(uint64_t lines);

  // The lines of the value being written.
  detail::CsvText text_;
  // A data or header file was opened and not yet closed into place: discardFiles restores the state below.
  bool dataRestorable_ = false;
  bool headerRestorable_ = false;
  // State to return to when the open data or header file fails.
  uint64_t lineCountAtOpen_ = 0;
  bool lastValueWrittenAtOpen_ = false;
  bool headerPendingAtOpen_ = false;
  std::string headerFileNamesAtOpen_;
};

}  // namespace oxmira
