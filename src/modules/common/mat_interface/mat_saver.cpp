#include "modules/common/mat_interface/mat_saver.h"

#include <boost/filesystem/path.hpp>

#include <cstring>
#include <ios>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "api/common/mat_tree.h"
#include "errors/exception.h"
#include "logging/log_record.h"
#include "modules/common/mat_interface/mat_elements.h"
#include "modules/common/mat_interface/mat_interface.h"
#include "modules/common/mat_interface/mat_output.h"
#include "modules/common/save_interface_commons.h"
#include "nodes/common/core_node_tree.h"
#include "utils/filesystem/files.h"

namespace oxmira {

namespace {

using NodeTree = MATInterface::NodeTree;
using logging::Severity;
using logging::detail::LogRecord;

// 116 bytes of text and spaces, 8 spaces of subsystem data offset, version 0x0100, endian indicator "IM".
std::string matFileHeader() {
  std::string header(124, ' ');
  header.replace(0, std::strlen(MATDescription), MATDescription);
  header += std::string("\x00\x01IM", 4);
  return header;
}

// Folds every node into the tree, naming the nodes that do not end up in the file.
void foldNodeTree(const CoreNodeTree& nodes, NodeTree& root) {
  // The node placed at each leaf, and the leaves in the order they were first reached.
  std::map<const NodeTree*, const std::string*> placed;
  std::vector<const NodeTree*> leaves;
  for (const auto& [path, node] : nodes) {
    NodeTree* leaf = nullptr;
    try {
      leaf = &root(pathToBranch<std::shared_ptr<VxNode>>(path, true, true));
    } catch (const Exception& e) {
      LogRecord(Severity::warning) << "MAT save: node " << path << " is not written: " << e.what();
      continue;
    }
    auto [entry, inserted] = placed.try_emplace(leaf, &path);
    if (inserted) {
      leaves.push_back(leaf);
    } else {
      LogRecord(Severity::warning) << "MAT save: node " << *entry->second << " is not written: node " << path
                                   << " folds to the same field and replaces it.";
      entry->second = &path;
    }
    leaf->setValue(node);
  }
  for (const NodeTree* leaf : leaves) {
    if (leaf->hasFields()) {
      LogRecord(Severity::warning) << "MAT save: node " << *placed.at(leaf)
                                   << " is not written: its path is a prefix of other nodes' paths.";
    }
  }
}

// Writes the file under a temporary name and renames it into place (or hands it to `set`); returns its size.
uint64_t writeMatFile(const std::string& file, const mat::MATBase& root, SaveFileSet* set) {
  SaveFileStream stream;
  stream.open(file, false, set);
  uint64_t size = 0;
  try {
    mat::MatBlockWriter blocks(stream);
    std::ostream out(&blocks);
    out.exceptions(std::ios::badbit);
    const std::string header = matFileHeader();
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    root.serializeRoot(out);
    blocks.finish();
    size = blocks.size();
  } catch (const std::ios_base::failure&) {
    // The stream knows its path and the system's reason, and removes the temporary file; a failure it did
    // not see is raised the same way, without a reason to give.
    stream.check();
    stream.discard();
    throwError(VX_ERROR_FILE, "Could not write file '{}'.", file);
  }
  stream.close();
  return size;
}

}  // namespace

MATInterfaceWrapper::MATInterfaceWrapper(std::string baseDirectory, std::string fileNameBase,
                                         unsigned long directoryCounter, unsigned long fileCounter)
    : baseDirectory_(std::move(baseDirectory)),
      fileNameBase_(std::move(fileNameBase)),
      directoryCounter_(directoryCounter),
      fileCounter_(fileCounter) {}

std::shared_ptr<mat::MATBase> MATInterfaceWrapper::buildRootElement(const CoreNodeTree& tree) {
  NodeTree folded;
  foldNodeTree(tree, folded);
  auto root = MATInterface::mxTreeConversion(folded);
  root->stripChildNames(0);
  root->updateBytes();
  // An element is never larger than the variable that holds it: checking the variables checks every tag.
  for (const mat::MATBase* variable : root->topLevelElements()) {
    if (variable->tag().byteCount > std::numeric_limits<uint32_t>::max()) {
      const mat::MATName* name = mat::arrayName(*variable);
      throwError(VX_ERROR_LENGTH,
                 "MAT variable '{}' of {} bytes exceeds the format's limit of 4294967295 bytes.",
                 name != nullptr ? name->name() : std::string(), variable->tag().byteCount);
    }
  }
  return root;
}

uint64_t MATInterfaceWrapper::save(const CoreNodeTree& tree, SaveFileSet* set) {
  const auto root = buildRootElement(tree);
  const std::string directory = baseDirectory_ + "/" + makeSubDirectoryName(fileNameBase_, directoryCounter_);
  makeDirectories(directory);
  const std::string file =
      (boost::filesystem::path(directory) / makeFileName(fileNameBase_, fileCounter_, "mat")).string();
  const uint64_t size = writeMatFile(file, *root, set);
  ++fileCounter_;
  bytesInDirectory_ += size;
  bytesSaved_ = bytesInDirectory_;
  return 1;
}

void MATInterfaceWrapper::updateDirectoryCounter(unsigned long counter) {
  if (counter != directoryCounter_) {
    fileCounter_ = 0;
    bytesInDirectory_ = 0;
  }
  directoryCounter_ = counter;
}

}  // namespace oxmira
