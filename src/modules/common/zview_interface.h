#pragma once
// The ZView saver: the impedance samples and sweeper waves of a node tree written as ZView text files
// (`ZViewFile`), one file series per node path; nodes of other types produce no file.
//
// The module framework's streaming save engine keeps one saver for its whole life (files appended to from save
// to save, with `truncateOnOpen` false); a one-shot save makes one per save. A `ZViewFile`, which reads the
// template, is made for every node path the saver meets. Two node paths whose file names would be the same
// never share files: the later one gets a suffix, with a warning.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "modules/common/save_text_helpers.h"
#include "modules/common/zview_file.h"
#include "nodes/common/core_node_visitor.h"
#include "nodes/common/fwd.h"

namespace oxmira {

// Writes the chunks of one node into its `ZViewFile`.
class WriteNodeToZView : CoreNodeVisitor {
 public:
  WriteNodeToZView(std::string baseDirectory, std::shared_ptr<ZViewFile> file);

  // Writes every element of the node's chunks, then closes the file into place; a failure discards the file
  // being written (the error passes on).
  void write(const VxNode& node);

 private:
  void visit(const VxData<CoreSweeperWave>& node) override;
  void visit(const VxData<CoreImpedanceSample>& node) override;

  // Chunks without elements are skipped; a chunk without chunk header is written with a zeroed one.
  template <typename T>
  void writeChunks(const VxData<T>& node);

  std::string baseDirectory_;
  std::shared_ptr<ZViewFile> file_;
};

class ZViewInterface {
 public:
  // Touches no file. `truncateOnOpen`: files are created anew on opening rather than appended to.
  ZViewInterface(std::string baseDirectory, std::string saveName, uint64_t directoryCounter, bool truncateOnOpen);

  // Writes every node of the tree; returns the largest chunk count of the tree's nodes, 0 for an empty tree
  // (which touches nothing, not even the template file). Failures raise. The files of all nodes go into place
  // together when the last node is written: after a failure none of this save's rows is left, and the files'
  // counters are as before it.
  uint64_t save(const CoreNodeTree& tree);
  uint64_t getBytesSaved() const;

 private:
  std::string baseDirectory_;
  std::string saveName_;
  uint64_t directoryCounter_;
  bool truncateOnOpen_;
  // by node path
  std::map<std::string, std::shared_ptr<ZViewFile>> files_;
  SaveFileNames fileNames_;
};

}  // namespace oxmira
