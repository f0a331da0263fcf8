#pragma once
// The SXM saver: the grid data of a module's result tree written as SXM scan files (`SxmFile`), one file per
// chunk that holds values on a grid.
//
// The module framework's one-shot save makes a saver per save with the directory counter and its running
// file counter, calls `save` once and advances its counter by the value returned. Four node types are
// written: demodulator samples, double values, scope waves and impedance samples; every other type, and
// every chunk without values, without chunk header (logged) or with a grid of no columns or rows, makes no
// file. Bidirectional grids put even rows into the forward and odd rows into the backward images; other
// grids give backward images that mirror the forward ones row by row.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "modules/common/save_text_helpers.h"
#include "modules/common/sxm_file.h"
#include "nodes/common/core_node_visitor.h"
#include "nodes/common/fwd.h"

namespace oxmira::detail {

// Writes the files of one node.
class WriteNodeToSxm : CoreNodeVisitor {
 public:
  WriteNodeToSxm(std::string baseDirectory, std::shared_ptr<SxmFile> file);

  // One file per qualifying chunk, each closed (into place, or into the set its file joined) when complete; a
  // failure discards the file being written (the error passes on).
  void write(const VxNode& node);

 private:
  void visit(const VxData<CoreDemodSample>& node) override;
  void visit(const VxData<CoreDouble>& node) override;
  void visit(const VxData<CoreScopeWave>& node) override;
  void visit(const VxData<CoreImpedanceSample>& node) override;

  template <typename T>
  void writeChunks(const VxData<T>& node);
  // The values of a grid that is not bidirectional: each into both images of its channel, then the backward
  // images mirrored.
  template <typename T>
  void writeImages(const VxDataChunk<T>& chunk, const ChunkHeader& header);
  template <typename T>
  void writeImagesBidirectional(const VxDataChunk<T>& chunk, const ChunkHeader& header);

  std::string baseDirectory_;
  std::shared_ptr<SxmFile> file_;
};

class SxmInterface {
 public:
  // Touches no file.
  SxmInterface(std::string baseDirectory, std::string saveName, uint64_t directoryCounter, uint64_t fileCounter);

  // Writes the tree's files; every node numbers its files from the saver's file counter on. Returns the
  // largest chunk count of the tree's nodes, 0 for an empty tree. Failures raise (Exception for the files,
  // boost::bad_lexical_cast for a node key with an empty or too large channel part). The files of all nodes
  // and chunks go into place together when the last one is written: a failed save leaves none of them.
  uint64_t save(const CoreNodeTree& tree);
  uint64_t getBytesSaved() const;
  // The clock of the header dates of files made from now on.
  void setClock(WallClock clock) { clock_ = std::move(clock); }

 private:
  std::string baseDirectory_;
  std::string saveName_;
  uint64_t directoryCounter_;
  uint64_t fileCounter_;
  // by node path
  std::map<std::string, std::shared_ptr<SxmFile>> files_;
  SaveFileNames fileNames_;
  WallClock clock_ = systemWallClock();
};

}  // namespace oxmira::detail
