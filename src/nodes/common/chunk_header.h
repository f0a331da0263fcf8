#pragma once
// The two small records every chunk of node data carries besides its values, and the value types that travel
// with streamed recordings.
//
// `ChunkHeader` is a chunk's metadata as modules, file writers and the Python layer see it (creation and
// change times, name, flags, selection, colour, trigger bookkeeping and grid). `ContinuousTime` is the
// chunk's streaming bookkeeping: hole detection switches, the learnt timestamp spacing, loss indicators and
// the last timestamp. `StreamingTransition` marks where a streamed recording is cut, per device.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "nodes/common/container/grid.h"
#include "nodes/common/fwd.h"

namespace oxmira {

// Bits of ChunkHeader::flags.
enum ChunkHeaderFlag : uint32_t {
  // the producer has finished the chunk
  kChunkFinished = 0x0001,
  // the data acquisition module saw data loss in the chunk's source
  kChunkDataLoss = 0x0004,
  kChunkValid = 0x0008,
  // the chunk holds data
  kChunkData = 0x0010,
  kChunkDisplayed = 0x0020,
  kChunkFreqDomain = 0x0040,
  kChunkSpectrum = 0x0080,
  kChunkOverlapped = 0x0100,
  // the active grid row is finished
  kChunkRowFinished = 0x0200,
  // exact sampling (data acquisition module)
  kChunkExactSampling = 0x0400,
  // grid rows are repeated
  kChunkRowRepetition = 0x0800,
  kChunkSignalProperty = 0x1000,
};

// Bits of ChunkHeader::status.
enum ChunkHeaderStatus : uint32_t {
  kChunkSelected = 0x1,
  kChunkColorEdited = 0x2,
  kChunkNameEdited = 0x4,
};

struct ChunkHeader {
  // Every field zero or empty.
  ChunkHeader() = default;
  // Made now (systemTime = Unix seconds) at device time `timestamp`; flags valid, data and displayed.
  ChunkHeader(TickType timestamp, std::string name);

  uint64_t systemTime = 0;
  TickType createdTimestamp = 0;
  TickType changedTimestamp = 0;
  std::vector<uint64_t> triggerTimestamps;
  uint32_t flags = 0;
  uint32_t moduleFlags = 0;
  uint64_t chunkSizeBytes = 0;
  std::string name;
  uint32_t status = 0;
  uint32_t groupIndex = 0;
  uint32_t color = 0;
  uint32_t activeRow = 0;
  uint64_t triggerNumber = 0;
  uint32_t gridRows = 0;
  uint32_t gridCols = 0;
  uint32_t gridReserved = 0;
  GridMode gridMode{};
  GridOperation gridOperation{};
  GridDirection gridDirection{};
  uint32_t gridRepetitions = 0;
  double gridColDelta = 0;
  double gridColOffset = 0;
  double gridRowDelta = 0;
  double gridRowOffset = 0;
  double bandwidth = 0;
  double center = 0;
  double nenbw = 0;
};

// The chunk header record of the low-level API, 184 bytes.
struct VXChunkHeader {
  uint64_t systemTime;        // @0
  uint64_t createdTimestamp;  // @8
  uint64_t changedTimestamp;  // @16
  uint32_t flags;             // @24
  uint32_t moduleFlags;       // @28
  uint32_t status;            // @32
  uint32_t reserved0;         // @36
  uint64_t chunkSizeBytes;    // @40
  uint64_t triggerNumber;     // @48
  char name[32];              // @56 at most 31 bytes and a zero
  uint32_t groupIndex;        // @88
  uint32_t color;             // @92
  uint32_t activeRow;         // @96
  uint32_t gridRows;          // @100
  uint32_t gridCols;          // @104
  uint32_t gridMode;          // @108
  uint32_t gridOperation;     // @112
  uint32_t gridDirection;     // @116
  uint32_t gridRepetitions;   // @120
  uint32_t reserved1;         // @124
  double gridColDelta;        // @128
  double gridColOffset;       // @136
  double gridRowDelta;        // @144
  double gridRowOffset;       // @152
  double bandwidth;           // @160
  double center;              // @168
  double nenbw;               // @176
};

void setFlags(ChunkHeader& header, unsigned mask, bool on);
// Replaces moduleFlags with `value` shifted to the lowest set bit of `mask`, masked; a zero mask changes
// nothing.
void setModuleFlags(ChunkHeader& header, unsigned mask, unsigned value);
bool isFinished(const ChunkHeader& header);
bool isValid(const ChunkHeader& header);
bool isData(const ChunkHeader& header);
bool isDisplayed(const ChunkHeader& header);
bool isFreqDomain(const ChunkHeader& header);
bool isSpectrum(const ChunkHeader& header);
bool isOverlapped(const ChunkHeader& header);
bool isRowFinished(const ChunkHeader& header);
bool hasRowRepetition(const ChunkHeader& header);
// Fills the API record from a header; an empty pointer gives an all-zero record.
void apiChunkHeader(VXChunkHeader& out, const std::shared_ptr<ChunkHeader>& header);
void apiChunkHeader(VXChunkHeader& out);

// The streaming bookkeeping of a chunk; all zero or false after construction.
struct ContinuousTime {
  // settings, following the node's poll flags
  bool detectHoles = false;
  bool fillHoles = false;
  bool throwIfSampleLoss = false;
  // learnt spacing of consecutive timestamps; 0 while not yet learnt
  TickType timestampDelta = 0;
  // one spacing mismatch seen and not yet resolved
  bool rateChangePending = false;
  // loss indicators: set once, never cleared for the life of the record
  bool dataLoss = false;
  bool blockLoss = false;
  bool rateChange = false;
  bool invalidTimestamp = false;
  TickType trigger = 0;
  // timestamp of the newest value appended to the chunk
  TickType lastTimestamp = 0;
};

// Copies the three settings and lastTimestamp; the other fields of `to` stay.
void cloneSettings(const ContinuousTime& from, ContinuousTime& to);
// Sets lastTimestamp, logging a warning first when the new one is smaller.
void updateLastTimestamp(ContinuousTime& time, TickType timestamp);
// Warning "Illegal timestamp 0x<16 hex> < 0x<16 hex> (last) detected.".
void logIllegalTimestamp(TickType timestamp, TickType last);

// The option values of a module's save/fileformat parameter.
enum class FileFormat : uint32_t { MATLAB = 0, CSV = 1, ZView = 2, SXM = 3, HDF5 = 4 };

// Which data a save takes and which file sequence it continues.
enum class SaveMode : uint32_t {
  // all data of the module
  Full = 0,
  // the selected chunks
  Selected = 1,
  // the next save of an automatic sequence: same sub-directory as the sequence's start
  Continue = 2,
  // the first save of an automatic sequence: a new sub-directory
  Start = 3,
  // the displayed chunks
  Displayed = 4,
};

// The options of one save, copied member by member.
struct FileFormatProperties {
  // How the chunk groups of one save are laid out in files (read by the HDF5 writer).
  enum class FileStructure : uint32_t {
    // all chunk groups of a save in one file, each named after its chunk number
    OneFile = 0,
    // one file per chunk group, each holding the group /000
    FilePerChunk = 1,
  };

  FileFormatProperties() = default;
  // saveMode Full, fileStructure OneFile.
  FileFormatProperties(FileFormat format, std::string csvSeparator, std::string csvLocale, std::string directory,
                       bool simplifiedFileStructure);

  // the writer
  FileFormat format = FileFormat::MATLAB;
  // column separator of CSV files
  std::string csvSeparator;
  // locale name for the numbers of CSV files
  std::string csvLocale;
  // base directory of the save
  std::string directory;
  // 32 bits
  SaveMode saveMode = SaveMode::Full;
  // 32 bits; passed through to the HDF5 writer
  FileStructure fileStructure = FileStructure::OneFile;
  // a save in mode Start or Continue keeps the plain file name (no "_autosave" suffix)
  bool simplifiedFileStructure = false;
};

// A point at which a streamed recording is to be cut.
struct StreamingTransition {
  StreamingTransition(std::vector<std::pair<std::string, uint64_t>> timestamps, bool opensSegment,
                      bool endsStream, FileFormat format, const std::string& csvSeparator,
                      const std::string& csvLocale, const std::string& directory);

  // The timestamp on the named device's clock; the first entry's when no device matches, 0 without entries.
  TickType timestampForDevice(const std::string& deviceId) const;

  // per device id, the timestamp of the transition on that device's clock
  std::vector<std::pair<std::string, TickType>> deviceTimestamps;
  // set: a segment starts here; clear: the open segment ends here
  bool opensSegment = false;
  // set: the recording ends
  bool endsStream = false;
  FileFormatProperties fileFormat;
};

}  // namespace oxmira
