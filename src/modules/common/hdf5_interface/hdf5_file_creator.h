#pragma once
// HDF5FileCreator: the HDF5 file that one save writes into.
//
// It composes the file's path (<directory>/<name>_<ddd>/<fileName>_<fffff>.h5), opens and holds the file,
// carries the root attributes every file gets, and writes node group attributes, "chunkheader" datasets and
// the column datasets of nodes. The saver (HDF5Interface) moves it from file to file by changing its
// counters and closes the file by resetting `file`; the node visitors (HDF5CoreNodeVisitor) set the write
// modes per node.
//
// A file that a save creates is written under a temporary name in its folder; `commitFiles` renames every
// such file to its real name when the save has succeeded, `discardFiles` removes them when it has failed.
// Until then the creator treats a temporary file as the file at its real path. Files that existed already
// are opened for appending and written in place; while another program (a reader) holds such a file open and
// locked, the open is tried again for at most `lockWait`.
//
// One thread uses a creator at a time.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "device/types/fwd.h"
#include "modules/common/hdf5_interface/hdf5_column_maps.h"
#include "modules/common/hdf5_interface/hdf5_compounds.h"
#include "modules/common/save_interface_commons.h"
#include "nodes/common/fwd.h"

namespace oxmira {

class HDF5FileCreator : public SaveFileBase {
 public:
  // The root attributes are fixed here, among them the creation date (local time, now).
  HDF5FileCreator(std::string directory, std::string name, unsigned long directoryCounter, std::string fileName,
                  unsigned long fileCounter, bool streaming, std::string moduleName, const DeviceType& deviceType);
  // Closes the file; temporary files of an unfinished save are removed.
  ~HDF5FileCreator() override;

  // baseDirectory / makeSubDirectoryName(name, directoryCounter) / makeFileName(fileName, fileCounter, "h5").
  std::string getAbsoluteFilePath() const;
  // Opens the current target file for reading and writing: the temporary file of this save, an existing
  // file, or a new temporary file. Replaces `file` (a file still open is closed first, as by closeFile). An
  // existing file that a reader holds locked for longer than `lockWait` raises h5::Hdf5FileLocked.
  void openHDF5File();
  // Closes the file; raises h5::Hdf5Exception with the system's reason when what it held could not all be
  // written (the file is closed all the same). Nothing without a file.
  void closeFile();
  // newAutosaveFile = no file is at the current target path.
  void isNewAutosaveFile();

  // Writes the root attributes that the file does not have yet.
  void writeFileAttributes();
  // "nodetype" and "timebase" of the node group, unless it has "nodetype" already; nothing for an empty
  // node type. The group must exist ("Unable to open the group" otherwise).
  void writeNodeAttributes(const std::string& groupPath, const std::string& nodeType, double timeBase);
  // The group's "chunkheader" dataset, unless it exists (a missing header counts as all zero).
  void writeChunkHeader(const std::shared_ptr<ChunkHeader>& header, const ContinuousTime& timeRecord,
                        const std::string& groupPath);
  // The group's "sweeperheader" dataset, unless it exists.
  void writeSweeperHeader(const hdf5_detail::SweeperHeaderRecord& record, const std::string& groupPath);
  // Whether the open file has an object at `path` (false also when a parent group is missing).
  bool hasObject(const std::string& path) const;

  // The dataset writers exist for the twelve value types of the column maps.
  //
  // Writes every column of `columns` as the dataset groupPath + "/" + name, creating the group first when
  // missing (also for an empty map). Streamed nodes append to extendible datasets; other columns are
  // written by writeNoneStreamingData.
  template <typename T>
  void writeDataToFile(const std::string& groupPath, const ColumnMap<T>& columns, uint64_t rowCount);
  // A new extendible dataset {n} with a chunk of min(max(n, 100), 100000) values.
  template <typename T>
  void wirteDataToNewDataSet(const std::string& datasetPath, const std::vector<T>& values);
  // Extends a one-dimensional extendible dataset by the values.
  template <typename T>
  void appendDataToExistingDataSet(const std::string& datasetPath, const std::vector<T>& values);
  // With rowCount >= 2, more values than rowSplitThreshold and a multiple of rowCount: a new dataset of rowCount
  // rows. Otherwise (with a warning when the values do not fill the rows) a one-dimensional dataset, created or
  // overwritten in place when its length is the same; a different length fails. Flushes the file.
  template <typename T>
  void writeNoneStreamingData(const std::string& datasetPath, const std::vector<T>& values, uint64_t rowCount);

  // Writes the columns the way writeDataToFile does, reading each straight from the elements it lies in.
  void writeFieldColumns(const std::string& groupPath, const std::vector<FieldColumn>& columns, uint64_t rowCount);

  // Whether a file is at `path`: a real one, or the temporary file of this save.
  bool targetExists(const std::string& path) const;
  // Size in bytes of the file at `path` (real or temporary); 0 when there is none.
  uint64_t targetSize(const std::string& path) const;
  // Closes the file (closeFile) and renames the temporary files of this save to their real names, all or none
  // (SaveFileSet::commit). A failure removes them and raises Exception (0x8011) naming the file.
  void commitFiles();
  // Closes the file without asking whether its writes went through and removes the temporary files of this
  // save. Never throws.
  void discardFiles() noexcept;

  // base name of the files
  std::string fileName;
  // the open file; empty between chunk groups. Closed by closeFile when its content is to be kept.
  std::unique_ptr<h5::File> file;
  // the node being written is not chunked (or the saver grows every column): its columns grow from save to
  // save
  bool streamingMode = false;
  // every node's columns grow, chunked or not: the saver writes a recording save by save
  bool growColumns = false;
  // root attributes, name to value
  std::map<std::string, std::string> fileAttributes;
  // set by isNewAutosaveFile
  bool newAutosaveFile = false;
  // chunk groups are named after the chunk number (one file per save); otherwise every group is /000
  bool numberChunkGroups = false;
  // a chunked node's column is split into rows only when it holds more values than this
  uint64_t rowSplitThreshold = 1;
  // how long an existing file that a reader holds locked is waited for
  std::chrono::milliseconds lockWait{2000};

 private:
  h5::File& openFile() const;
  // The dataset that receives `count` values of a column, with the position of the first: a new
  // extendible one, an existing one grown at its end, or one written as a whole.
  h5::DataSet prepareNew(const std::string& datasetPath, const h5::DataType& type, uint64_t count);
  h5::DataSet prepareAppend(const std::string& datasetPath, uint64_t count, uint64_t& first);
  h5::DataSet prepareWhole(const std::string& datasetPath, const h5::DataType& type, uint64_t count,
                           uint64_t rowCount);
  h5::DataSet prepareColumn(const std::string& datasetPath, const h5::DataType& type, uint64_t count,
                            uint64_t rowCount, uint64_t& first);
  // Writes the columns (of equal length) block by block, each into its dataset from its first position on.
  void writeFieldBlocks(const std::vector<h5::DataSet>& dataSets, const std::vector<uint64_t>& firsts,
                        const std::vector<FieldColumn>& columns);

  // real path to temporary file (held locked), for the files this save has created
  std::map<std::string, TemporaryFile> pendingFiles_;
};

}  // namespace oxmira
