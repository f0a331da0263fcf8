#pragma once
// HDF5Interface: the saver of module results in HDF5 files.
//
// `save` writes a node tree into the sub-folder <directory>/<name>_<ddd> of the save, chunk group by chunk
// group. Every chunk of the tree gets a chunk number: chunks of chunked nodes are numbered by their created
// timestamps over the whole tree, so chunks taken at the same moment share a group; a second chunk of the
// same node and moment gets a number of its own, and chunks without a created timestamp (and the chunks of
// nodes that are not chunked) follow. Pass e writes the chunks of number e (and chunk e of every node that is
// not chunked) into the group /<e + group offset> of one file per save (file structure OneFile; a file
// larger than `maxFileSize` is left for the next file number), or into the group /000 of a new file per
// pass (FilePerChunk). A saver that grows its columns (`growColumns`) appends every pass to the group /000.
//
// A file created by a save appears under its real name only when the whole save has succeeded; a failed
// save removes it. A file that existed before is appended to and closed whatever happens. Every failure
// reaches the caller and names the file or folder, a full disk with the system's reason; the library holds
// nothing of a failed save's files afterwards.
//
// A series of saves that appends to its files (a streaming save, a saver that grows its columns) never appends
// to a file again once an append to it failed: the dataset would go on as if nothing were missing. The series
// goes on in the next file of its folder (`firstFileCounter`), so that each file holds an unbroken run of
// what was saved. A file that a reader holds open and locked for longer than the creator's `lockWait` is
// left the same way, at once and with a warning, and the save goes into the next file: nothing is lost.
//
// One thread uses a saver at a time.

#include <cstdint>
#include <memory>
#include <string>

#include "device/types/device_type.h"
#include "nodes/common/chunk_header.h"
#include "nodes/common/fwd.h"

namespace oxmira {

class HDF5FileCreator;

class HDF5Interface {
 public:
  // previousCount: the chunk numbers written so far by earlier savers of the same series; it numbers the
  // first file under FilePerChunk and offsets the chunk groups of a save that is not streaming.
  HDF5Interface(std::string directory, std::string name, unsigned long directoryCounter, std::string moduleName,
                DeviceType deviceType, unsigned long previousCount, bool streaming,
                FileFormatProperties::FileStructure fileStructure);
  ~HDF5Interface();
  HDF5Interface(const HDF5Interface&) = delete;
  HDF5Interface& operator=(const HDF5Interface&) = delete;

  // Writes the tree; answers the number of passes (chunk numbers), 0 when no node holds a chunk (then no
  // file is opened, though the sub-folder is created).
  uint64_t save(const CoreNodeTree& tree);
  // Bytes of the files below the sub-folder; 0 with the warning "Getting streaming folder size failed." when
  // it cannot be read.
  uint64_t getBytesSaved() const;

  // the save directory
  std::string directory;
  // names the sub-folder and is the base name of the files
  std::string name;
  // number of the sub-folder; may change between saves
  uint64_t directoryCounter;
  // shared with the node visitors
  std::shared_ptr<HDF5FileCreator> fileCreator;
  // the save belongs to a series made while data is read
  bool streaming;
  FileFormatProperties::FileStructure fileStructure;
  std::string moduleName;
  DeviceType deviceType;
  // added to the chunk numbers in the group names: the previous count when not streaming, else 0
  uint64_t groupOffset;
  // A recording written save by save: every node's chunks, chunked or not, are appended in order to the
  // datasets of its group /000, so each column is one dataset that grows (one file per save structure only).
  bool growColumns = false;
  // a file larger than this many bytes is not written further
  uint64_t maxFileSize = 1'000'000'000;
  // files of smaller numbers are not written: set past a file whose append failed or that a reader held
  uint64_t firstFileCounter = 0;

 private:
  // the sub-folder the last save created or found writable
  std::string preparedFolder_;
};

}  // namespace oxmira
