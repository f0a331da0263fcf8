#pragma once
// The CSV saver: a node tree written as CSV files, per node path one series of data files with their "_header"
// files of chunk information (`CsvFile`).
//
// The module framework's streaming save engine keeps one `CsvInterface` for its whole life and calls `save`
// for every batch of node data (files are appended to, chunk numbers and line counts go on); a one-shot save
// makes a new one per save. `save` walks the tree in path order and lets a `CsvNodeVisitor` write each node.
// Node types without CSV layout (errors, the newest family's waveform, result-logger, scope, demodulator and
// boxcar vectors) produce no file. Two node paths whose file names would be the same (/dev1/a.b and /dev1/a_b)
// never share files: the later one gets a suffix, with a warning.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "modules/common/csv_file.h"
#include "modules/common/save_text_helpers.h"
#include "nodes/common/core_node_visitor.h"
#include "nodes/common/fwd.h"

namespace oxmira {

// Writes the chunks of one node into its `CsvFile`.
class CsvNodeVisitor : CoreNodeVisitor {
 public:
  CsvNodeVisitor(std::string baseDirectory, std::shared_ptr<CsvFile> file);

  // Writes every chunk of the node, then closes both files (into place, or into the set they joined). When
  // anything fails, the files being written are discarded (the error passes on).
  void write(const VxNode& node);

 private:
  void visit(const VxData<CoreString>& node) override;
  void visit(const VxData<std::string>& node) override;
  void visit(const VxData<CoreInteger>& node) override;
  void visit(const VxData<uint64_t>& node) override;
  void visit(const VxData<CoreDemodSample>& node) override;
  void visit(const VxData<CoreAuxInSample>& node) override;
  void visit(const VxData<CoreDioSample>& node) override;
  void visit(const VxData<CoreDouble>& node) override;
  void visit(const VxData<CoreComplex>& node) override;
  void visit(const VxData<CorePwaWave>& node) override;
  void visit(const VxData<CoreScopeWave>& node) override;
  void visit(const VxData<CoreTreeChange>& node) override;
  void visit(const VxData<CoreSweeperWave>& node) override;
  void visit(const VxData<CoreSpectrumWave>& node) override;
  void visit(const VxData<CoreAdvisorWave>& node) override;
  void visit(const VxData<CoreAsyncReply>& node) override;
  void visit(const VxData<CoreVectorData>& node) override;
  void visit(const VxData<CoreImpedanceSample>& node) override;
  void visit(const VxData<CoreCounterSample>& node) override;
  void visit(const VxData<CoreTriggerSample>& node) override;
  void visit(const VxData<KvtPidVectorData>& node) override;
  void visit(const VxData<CoreSignalGrid>& node) override;

  // Empty chunks are skipped, or, with `writeLastValueIfEmpty`, give the node's current value once per data
  // file. Every chunk with values gets its chunk size and, for chunked nodes, its chunk-information line.
  template <typename T>
  void writeChunks(const VxData<T>& node, bool writeLastValueIfEmpty);

  std::string baseDirectory_;
  std::shared_ptr<CsvFile> file_;
};

class CsvInterface {
 public:
  // Touches no file. `columnHeaderLines`: data files begin with a line of column names; `truncateOnOpen`:
  // files are created anew on opening rather than appended to.
  CsvInterface(std::string baseDirectory, std::string saveName, uint64_t directoryCounter,
               uint64_t chunkNumberOffset, bool columnHeaderLines, std::string separator, bool truncateOnOpen);

  // Writes every node of the tree under the locale of that name ("C", "de_DE.UTF-8", "" for the user's
  // environment); returns the largest chunk count of the tree's nodes, 0 for an empty tree. A locale name
  // the platform does not know raises its std::runtime_error, a separator the locale's numbers use and any
  // failure to write raise Exception. The files of all nodes go into place together when the last node is
  // written: after a failure none of this save's lines is left, and the files' counters are as before it.
  uint64_t save(const CoreNodeTree& tree, const std::string& localeName);
  // The bytes of all files written by this saver.
  uint64_t getBytesSaved() const;
  // True when a non-empty separator is replaced by a different one.
  bool setSeparator(const std::string& separator);
  // From the next save on.
  void setDirectoryCounter(uint64_t counter) { directoryCounter_ = counter; }
  void setBaseDirectory(const std::string& baseDirectory) { baseDirectory_ = baseDirectory; }
  // The file of a node path saved before; null for any other path.
  std::shared_ptr<const CsvFile> file(const std::string& nodePath) const;

 private:
  std::unordered_map<std::string, std::shared_ptr<CsvFile>> files_;
  SaveFileNames fileNames_;
  std::string baseDirectory_;
  std::string saveName_;
  uint64_t directoryCounter_;
  // added to every file's chunk number at each save
  uint64_t chunkNumberOffset_;
  bool columnHeaderLines_;
  std::string separator_;
  bool truncateOnOpen_;
};

}  // namespace oxmira
