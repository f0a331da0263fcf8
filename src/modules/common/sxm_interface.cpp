/*
 * Writes the grid chunks of a result tree as scan files. The saver pairs the tree's nodes with
 * SxmFile objects and hands each pair to a short-lived writer, whose visit overloads send the four
 * element types into one template. That template takes a chunk through a fixed order: open,
 * header, start mark, empty images, values, save, and then the stream and byte counters. The
 * saver's own two counters stay as constructed, so moving them on is left to the caller.
 */
#include "modules/common/sxm_interface.h"

#include <algorithm>
#include <string>
#include <utility>

#include "errors/exception.h"
#include "logging/log_record.h"
#include "nodes/common/chunk_header.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_node_tree.h"
#include "nodes/common/core_samples.h"
#include "nodes/common/core_scalar.h"
#include "nodes/common/core_scope_wave.h"

namespace oxmira::detail {

WriteNodeToSxm::WriteNodeToSxm(std::string baseDirectory, std::shared_ptr<SxmFile> file)
    : baseDirectory_(std::move(baseDirectory)), file_(std::move(file)) {}

void WriteNodeToSxm::write(const VxNode& node) {
  file_->baseDirectory = baseDirectory_;
  completeOrDiscard(
      [&] {
        node.accept(*this);
        file_->close();
      },
      [&] {
        file_->stream.discard();
        file_->currentFileBytes = 0;
      });
}

template <typename T>
void WriteNodeToSxm::writeChunks(const VxData<T>& node) {
  SxmFile& file = *file_;
  for (const auto& chunk : node) {
    if (chunk->empty()) {
      continue;
    }
    // Tested before anything is opened, so a skipped chunk leaves no file behind and does not
    // reach incrementStream.
    if (!chunk->header) {
      logging::detail::LogRecord(logging::Severity::warning)
          << "A chunk of node '" << file.nodeKey << "' has no chunk header; no SXM file is written for it.";
      continue;
    }
    const ChunkHeader& header = *chunk->header;
    const uint64_t columns = header.gridCols;
    const uint64_t rows = header.gridRows;
    if (columns == 0 || rows == 0) {
      continue;
    }
    if (columns * rows > SxmFile::kMaxGridValues) {
      throwWithLocation(Exception(VX_ERROR_LENGTH, "A grid of " + std::to_string(columns) + " columns and " +
                                                       std::to_string(rows) + " rows is too large for an SXM file."));
    }
    // Example: 4 columns and 6 rows make images of 12 values when bidirectional and of 24
    // otherwise.
    const bool bidirectional = header.gridDirection == GridDirection::bidirectional;
    file.createSubDirectory();
    file.open();
    file.template writeFileHeader<T>(header);
    file.MarkStartOfBinaryData();
    // The images live in the file object and outlast the chunk; without the reset the previous
    // chunk's values would still stand in front of the new ones.
    file.template resetImages<T>();
    if (bidirectional) {
      writeImagesBidirectional(*chunk, header);
    } else {
      writeImages(*chunk, header);
    }
    // The images hold the grid the header declares: half the rows each for bidirectional grids.
    file.saveImages(columns * (bidirectional ? rows / 2 : rows));
    file.incrementStream();
    file.updateBytesWritten();
  }
}

template <typename T>
void WriteNodeToSxm::writeImages(const VxDataChunk<T>& chunk, const ChunkHeader& header) {
  for (const auto& element : chunk.data) {
    file_->write(element);
  }
  if (file_->images.size() > 1) {
    file_->reverseBackwardImages(header.gridCols, header.gridRows);
  }
}

template <typename T>
void WriteNodeToSxm::writeImagesBidirectional(const VxDataChunk<T>& chunk, const ChunkHeader& header) {
  // A wave already holds both directions, so it is split by sample, not by element.
  if constexpr (std::is_same_v<T, CoreScopeWave>) {
    file_->writeBidirectional(chunk, header.gridCols);
  } else {
    uint64_t column = 0;
    uint64_t row = 0;
    for (const auto& element : chunk.data) {
      // The parity of the row picks the image: with 3 columns, elements 0 to 2 go forward, 3 to 5
      // backward and 6 to 8 forward again. The position is counted from the elements alone, so the
      // data must come row by row. Nothing is mirrored on this path.
      file_->writeBidirectional(element, row & 1);
      if (++column == header.gridCols) {
        column = 0;
        ++row;
      }
    }
  }
}

void WriteNodeToSxm::visit(const VxData<CoreDemodSample>& node) {
  writeChunks(node);
}

void WriteNodeToSxm::visit(const VxData<CoreDouble>& node) {
  writeChunks(node);
}

void WriteNodeToSxm::visit(const VxData<CoreScopeWave>& node) {
  writeChunks(node);
}

void WriteNodeToSxm::visit(const VxData<CoreImpedanceSample>& node) {
  writeChunks(node);
}

SxmInterface::SxmInterface(std::string baseDirectory, std::string saveName, uint64_t directoryCounter,
                           uint64_t fileCounter)
    : baseDirectory_(std::move(baseDirectory)),
      saveName_(std::move(saveName)),
      directoryCounter_(directoryCounter),
      fileCounter_(fileCounter) {}

uint64_t SxmInterface::save(const CoreNodeTree& tree) {
  auto make = [&](const std::string& path) {
    std::string key = path;
    // Only the node key has its dots replaced; the file name is claimed from the unchanged path.
    std::replace(key.begin(), key.end(), '.', '_');
    auto file = std::make_shared<SxmFile>(key, baseDirectory_, saveName_, fileNames_.claim(path));
    file->clock = clock_;
    return file;
  };
  return saveTreeNodesTogether(tree, files_, make, [&](const std::shared_ptr<SxmFile>& file, const VxNode& node) {
    WriteNodeToSxm writer(baseDirectory_, file);
    file->setDirectoryCounter(directoryCounter_);
    file->setFileCounter(fileCounter_);
    writer.write(node);
  });
}

uint64_t SxmInterface::getBytesSaved() const {
  return bytesSavedOf(files_);
}

}  // namespace oxmira::detail
