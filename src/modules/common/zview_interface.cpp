#include "modules/common/zview_interface.h"

#include <algorithm>
#include <utility>

#include "logging/exception_logging.h"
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
  bool closed = false;
  const LoggedScopeExit discardUnlessClosed([&] {
    if (!closed) {
      file_->discardData();
    }
  });
  node.accept(*this);
  file_->closeData();
  closed = true;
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
  uint64_t largest = 0;
  for (const auto& [path, node] : tree) {
    auto found = files_.find(path);
    if (found == files_.end()) {
      auto made = std::make_shared<ZViewFile>(path, baseDirectory_, saveName_, fileNames_.claim(path));
      made->truncateOnOpen = truncateOnOpen_;
      found = files_.emplace(path, std::move(made)).first;
    }
    const auto& file = found->second;
    WriteNodeToZView writer(baseDirectory_, file);
    file->setDirectoryCounter(directoryCounter_);
    if (node) {
      writer.write(*node);
      largest = std::max<uint64_t>(largest, node->size());
    }
  }
  return largest;
}

uint64_t ZViewInterface::getBytesSaved() const {
  uint64_t bytes = 0;
  for (const auto& entry : files_) {
    bytes += entry.second->getBytesSaved();
  }
  return bytes;
}

}  // namespace oxmira
