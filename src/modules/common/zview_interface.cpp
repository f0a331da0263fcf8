/*
 * Saves a node tree by pairing each node with the long-lived file object of its path and sending
 * its chunks through a visitor. The file objects stay in a map between saves, so their row
 * counters and time origins carry on. For each node a short-lived writer sets directory and time
 * base on the shared file object, then visits the node, whose type picks the overload that feeds
 * the elements to the file.
 */
#include "modules/common/zview_interface.h"

#include <algorithm>
#include <utility>

#include "nodes/common/chunk_header.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_node_tree.h"
#include "nodes/common/core_samples.h"
#include "nodes/common/instances/core_sweeper_wave.h"

namespace oxmira {

WriteNodeToZView::WriteNodeToZView(std::string baseDirectory, std::shared_ptr<ZViewFile> file)
    : baseDirectory_(std::move(baseDirectory)), file_(std::move(file)) {}

void WriteNodeToZView::write(const VxNode& node) {
  file_->timeBase = node.timeBase();
  file_->baseDirectory = baseDirectory_;
  // Closing belongs to the guarded step: a file that cannot be closed is discarded just like one
  // whose rows failed.
  completeOrDiscard(
      [&] {
        node.accept(*this);
        file_->closeData();
      },
      [&] { file_->discardData(); });
}

template <typename T>
void WriteNodeToZView::writeChunks(const VxData<T>& node) {
  static const ChunkHeader kZeroedHeader;
  ZViewFile& file = *file_;
  file.timeBase = node.timeBase();
  file.createSubDirectory();
  for (const auto& chunk : node) {
    if (chunk->empty()) {
      continue;
    }
    // Opening waits for the first chunk with elements, so a node with only empty chunks opens no
    // data file. For later chunks the file is already open and the call changes nothing.
    file.openData();
    const ChunkHeader& header = chunk->header ? *chunk->header : kZeroedHeader;
    for (const auto& element : chunk->data) {
      file.writeData(header, element);
    }
  }
}

void WriteNodeToZView::visit(const VxData<CoreSweeperWave>& node) {
  writeChunks(node);
}

void WriteNodeToZView::visit(const VxData<CoreImpedanceSample>& node) {
  writeChunks(node);
}

ZViewInterface::ZViewInterface(std::string baseDirectory, std::string saveName, uint64_t directoryCounter,
                               bool truncateOnOpen)
    : baseDirectory_(std::move(baseDirectory)),
      saveName_(std::move(saveName)),
      directoryCounter_(directoryCounter),
      truncateOnOpen_(truncateOnOpen) {}

uint64_t ZViewInterface::save(const CoreNodeTree& tree) {
  auto make = [&](const std::string& path) {
    auto file = std::make_shared<ZViewFile>(path, baseDirectory_, saveName_, fileNames_.claim(path));
    file->truncateOnOpen = truncateOnOpen_;
    return file;
  };
  // The directory counter is set before the write, because the write creates the subdirectory.
  return saveTreeNodesTogether(tree, files_, make, [&](const std::shared_ptr<ZViewFile>& file, const VxNode& node) {
    WriteNodeToZView writer(baseDirectory_, file);
    file->setDirectoryCounter(directoryCounter_);
    writer.write(node);
  });
}

uint64_t ZViewInterface::getBytesSaved() const {
  return bytesSavedOf(files_);
}

}  // namespace oxmira
