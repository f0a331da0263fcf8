/*
 * Turns a tree into CSV by handing each node to a short-lived visitor that works on a long-lived
 * `CsvFile`. `CsvInterface::save` brings the path's file up to the saver's current settings and
 * then calls `CsvNodeVisitor::write`; the node's `accept` leads back to one `visit` overload, and
 * these all end in `writeChunks`. Chunk numbers, chunk sizes and streams live in the `CsvFile`, so
 * they carry over between chunks and saves. Settings must be in place before `write`, because that
 * call opens the files.
 */
#include "modules/common/csv_interface.h"

#include <algorithm>
#include <utility>

#include "nodes/common/container/core_pwa_wave.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_node_tree.h"
#include "nodes/common/core_records.h"
#include "nodes/common/core_samples.h"
#include "nodes/common/core_scalar.h"
#include "nodes/common/core_scope_wave.h"
#include "nodes/common/core_trigger_sample.h"
#include "nodes/common/instances/core_advisor_wave.h"
#include "nodes/common/instances/core_spectrum_wave.h"
#include "nodes/common/instances/core_sweeper_wave.h"
#include "nodes/common/instances/core_vector_data.h"
#include "nodes/common/results/core_signal_grid.h"
#include "nodes/common/results/kvt_vector_data.h"

namespace oxmira {

// `file` must not be null: `write` dereferences it at once.
CsvNodeVisitor::CsvNodeVisitor(std::string baseDirectory, std::shared_ptr<CsvFile> file)
    : baseDirectory_(std::move(baseDirectory)), file_(std::move(file)) {}

void CsvNodeVisitor::write(const VxNode& node) {
  // The `CsvFile` outlives a save, so a directory changed by `setBaseDirectory` reaches it only
  // here, before anything is opened.
  file_->baseDirectory = baseDirectory_;
  completeOrDiscard(
      [&] {
        node.accept(*this);
        file_->closeFiles();
      },
      [&] { file_->discardFiles(); });
}

// Example from chunk number 5 with `writeLastValueIfEmpty` false: chunks of 3, 0 and 2 values give
// lines numbered 5 and 6 and add "3 2 " to the chunk sizes, since a skipped chunk uses up no
// number.
template <typename T>
void CsvNodeVisitor::writeChunks(const VxData<T>& node, bool writeLastValueIfEmpty) {
  CsvFile& file = *file_;
  file.createSubDirectory();
  for (const auto& chunk : node) {
    if (chunk->empty()) {
      if (!writeLastValueIfEmpty || file.fileStateFlag) {
        continue;
      }
      file.openData();
      file.writeData(node.lastValue(), node.hasTimestamp());
      file.updateBytesWritten();
      // Holds back the following empty chunks: three in a row give one line and one size of 1.
      file.fileStateFlag = true;
      file.addChunkSize(1);
      ++file.chunkNumber;
      continue;
    }
    // Opened only once there is a value to write, so a node whose chunks are all skipped opens no
    // file.
    file.openData();
    for (const auto& value : chunk->data) {
      file.writeData(value, node.hasTimestamp());
    }
    file.updateBytesWritten();
    file.addChunkSize(chunk->data.size());
    if (node.isChunked()) {
      file.openHeader();
      file.addChunkInfo(chunk->data.size(), chunk->time, chunk->header);
    }
    // Must come last: the data lines and the chunk-information line both carry this number and
    // have to agree.
    ++file.chunkNumber;
  }
}

// Scalar nodes keep their current value even when their chunks are empty; it is written in their place.
void CsvNodeVisitor::visit(const VxData<CoreString>& node) {
  writeChunks(node, true);
}
void CsvNodeVisitor::visit(const VxData<std::string>& node) {
  writeChunks(node, true);
}
void CsvNodeVisitor::visit(const VxData<CoreInteger>& node) {
  writeChunks(node, true);
}
void CsvNodeVisitor::visit(const VxData<uint64_t>& node) {
  writeChunks(node, true);
}
// With false, an empty chunk of samples or waves leaves no line; `CoreDouble` and `CoreComplex`
// below pass true again.
void CsvNodeVisitor::visit(const VxData<CoreDemodSample>& node) {
  writeChunks(node, false);
}
void CsvNodeVisitor::visit(const VxData<CoreAuxInSample>& node) {
  writeChunks(node, false);
}
void CsvNodeVisitor::visit(const VxData<CoreDioSample>& node) {
  writeChunks(node, false);
}
void CsvNodeVisitor::visit(const VxData<CoreDouble>& node) {
  writeChunks(node, true);
}
void CsvNodeVisitor::visit(const VxData<CoreComplex>& node) {
  writeChunks(node, true);
}
void CsvNodeVisitor::visit(const VxData<CorePwaWave>& node) {
  writeChunks(node, false);
}
void CsvNodeVisitor::visit(const VxData<CoreScopeWave>& node) {
  writeChunks(node, false);
}
void CsvNodeVisitor::visit(const VxData<CoreTreeChange>& node) {
  writeChunks(node, false);
}
void CsvNodeVisitor::visit(const VxData<CoreSweeperWave>& node) {
  writeChunks(node, false);
}
void CsvNodeVisitor::visit(const VxData<CoreSpectrumWave>& node) {
  writeChunks(node, false);
}
void CsvNodeVisitor::visit(const VxData<CoreAdvisorWave>& node) {
  writeChunks(node, false);
}
void CsvNodeVisitor::visit(const VxData<CoreAsyncReply>& node) {
  writeChunks(node, false);
}
void CsvNodeVisitor::visit(const VxData<CoreVectorData>& node) {
  writeChunks(node, false);
}
void CsvNodeVisitor::visit(const VxData<CoreImpedanceSample>& node) {
  writeChunks(node, false);
}
void CsvNodeVisitor::visit(const VxData<CoreCounterSample>& node) {
  writeChunks(node, false);
}
void CsvNodeVisitor::visit(const VxData<CoreTriggerSample>& node) {
  writeChunks(node, false);
}
void CsvNodeVisitor::visit(const VxData<KvtPidVectorData>& node) {
  writeChunks(node, false);
}
void CsvNodeVisitor::visit(const VxData<CoreSignalGrid>& node) {
  writeChunks(node, false);
}

CsvInterface::CsvInterface(std::string baseDirectory, std::string saveName, uint64_t directoryCounter,
                           uint64_t chunkNumberOffset, bool columnHeaderLines, std::string separator,
                           bool truncateOnOpen)
    : baseDirectory_(std::move(baseDirectory)),
      saveName_(std::move(saveName)),
      directoryCounter_(directoryCounter),
      chunkNumberOffset_(chunkNumberOffset),
      columnHeaderLines_(columnHeaderLines),
      separator_(std::move(separator)),
      truncateOnOpen_(truncateOnOpen) {}

uint64_t CsvInterface::save(const CoreNodeTree& tree, const std::string& localeName) {
  auto make = [&](const std::string& path) {
    return std::make_shared<CsvFile>(path, baseDirectory_, saveName_, columnHeaderLines_,
                                     fileNames_.claim(path, {"_header"}));
  };
  return saveTreeNodesTogether(tree, files_, make, [&](const std::shared_ptr<CsvFile>& file, const VxNode& node) {
    // Both are set in one call because each is checked against the other: going from ";" with
    // de_DE.UTF-8 to "," with "C", the comma alone would clash with the old decimal comma.
    file->setSeparatorAndLocale(separator_, localeName);
    file->truncateOnOpen = truncateOnOpen_;
    CsvNodeVisitor visitor(baseDirectory_, file);
    file->setDirectoryCounter(directoryCounter_);
    file->chunkNumber += chunkNumberOffset_;
    visitor.write(node);
  });
}

uint64_t CsvInterface::getBytesSaved() const {
  return bytesSavedOf(files_);
}

// Takes effect at the next `save`, which passes it to the files. Replacing "; " by "," returns
// true; replacing an empty separator, or setting the same one again, returns false.
bool CsvInterface::setSeparator(const std::string& separator) {
  const bool changed = !separator_.empty() && separator_ != separator;
  separator_ = separator;
  return changed;
}

// The result shares ownership with the saver, so it shows the changes of later saves too.
std::shared_ptr<const CsvFile> CsvInterface::file(const std::string& nodePath) const {
  const auto found = files_.find(nodePath);
  return found != files_.end() ? found->second : nullptr;
}

}  // namespace oxmira
