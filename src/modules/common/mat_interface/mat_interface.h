#pragma once
// Node data as MAT elements: `MATInterface` builds the element of one value, chunk header, time record or
// data chunk, and turns a whole `MatTree` of nodes into the element tree of one MAT file.
//
// A `MATInterface` is only the carrier of the element its constructor built. The chunk constructors follow
// one frame: most types become a 1 x 1 structure with one array per sample field ("header" first and "time"
// last where the type has them); waves and vectors become a 1 x W structure array with one entry per wave.
// The values of a chunk are copied once, into one vector per field, and the arrays take those vectors over.
// Arrays of the sample types take the grid shape of the chunk header (rows x columns when they match the
// number of values, values stored column by column) or, for the other types, one row.

#include <memory>
#include <string>

#include "api/common/mat_tree.h"
#include "nodes/common/fwd.h"

namespace oxmira {

namespace mat {
class MATBase;
}

class MATInterface {
 public:
  using ElementPtr = std::shared_ptr<mat::MATBase>;
  using NodeTree = MatTree<std::shared_ptr<VxNode>>;

  // Single values, each a 1 x 1 element without a name: logical, uint8 and uint32 in the small data element
  // form, uint64 and double in the normal form; a text becomes a 1 x n character array.
  explicit MATInterface(bool value);
  explicit MATInterface(unsigned char value);
  explicit MATInterface(unsigned int value);
  explicit MATInterface(unsigned long value);
  explicit MATInterface(unsigned long long value);
  explicit MATInterface(double value);
  explicit MATInterface(const std::string& text);
  MATInterface(const char*) = delete;

  // The 25-field structure of a chunk header and the 6-field structure of a time record (which also logs a
  // warning for data loss and for an invalid timestamp).
  explicit MATInterface(const ChunkHeader& header);
  explicit MATInterface(const ContinuousTime& time);

  // One chunk; `hasTimestamp` (the node's) selects the full or the compact structure of scope waves and
  // changes nothing for the other types. A chunk without header is written with a zeroed one. Arrays of
  // sample fields draw their values from the chunk when they are written: from the chunk itself while
  // `owner` (which holds the chunk) lives, else from a copy of the chunk.
  MATInterface(const VxDataChunk<CoreString>& chunk, bool hasTimestamp,
               std::shared_ptr<const void> owner = {});
  MATInterface(const VxDataChunk<std::string>& chunk, bool hasTimestamp,
               std::shared_ptr<const void> owner = {});
  MATInterface(const VxDataChunk<CoreInteger>& chunk, bool hasTimestamp,
               std::shared_ptr<const void> owner = {});
  MATInterface(const VxDataChunk<uint64_t>& chunk, bool hasTimestamp, std::shared_ptr<const void> owner = {});
  MATInterface(const VxDataChunk<CoreTreeChange>& chunk, bool hasTimestamp,
               std::shared_ptr<const void> owner = {});
  MATInterface(const VxDataChunk<CoreAsyncReply>& chunk, bool hasTimestamp,
               std::shared_ptr<const void> owner = {});
  MATInterface(const VxDataChunk<CoreDemodSample>& chunk, bool hasTimestamp,
               std::shared_ptr<const void> owner = {});
  MATInterface(const VxDataChunk<CoreAuxInSample>& chunk, bool hasTimestamp,
               std::shared_ptr<const void> owner = {});
  MATInterface(const VxDataChunk<CoreDioSample>& chunk, bool hasTimestamp,
               std::shared_ptr<const void> owner = {});
  MATInterface(const VxDataChunk<CoreDouble>& chunk, bool hasTimestamp,
               std::shared_ptr<const void> owner = {});
  MATInterface(const VxDataChunk<CoreComplex>& chunk, bool hasTimestamp,
               std::shared_ptr<const void> owner = {});
  MATInterface(const VxDataChunk<CoreImpedanceSample>& chunk, bool hasTimestamp,
               std::shared_ptr<const void> owner = {});
  MATInterface(const VxDataChunk<CoreCounterSample>& chunk, bool hasTimestamp,
               std::shared_ptr<const void> owner = {});
  MATInterface(const VxDataChunk<CoreTriggerSample>& chunk, bool hasTimestamp,
               std::shared_ptr<const void> owner = {});
  MATInterface(const VxDataChunk<KvtPidVectorData>& chunk, bool hasTimestamp,
               std::shared_ptr<const void> owner = {});
  MATInterface(const VxDataChunk<CorePwaWave>& chunk, bool hasTimestamp,
               std::shared_ptr<const void> owner = {});
  MATInterface(const VxDataChunk<CoreScopeWave>& chunk, bool hasTimestamp,
               std::shared_ptr<const void> owner = {});
  MATInterface(const VxDataChunk<CoreSweeperWave>& chunk, bool hasTimestamp,
               std::shared_ptr<const void> owner = {});
  MATInterface(const VxDataChunk<CoreSpectrumWave>& chunk, bool hasTimestamp,
               std::shared_ptr<const void> owner = {});
  MATInterface(const VxDataChunk<CoreAdvisorWave>& chunk, bool hasTimestamp,
               std::shared_ptr<const void> owner = {});
  MATInterface(const VxDataChunk<CoreVectorData>& chunk, bool hasTimestamp,
               std::shared_ptr<const void> owner = {});
  MATInterface(const VxDataChunk<CoreSignalGrid>& chunk, bool hasTimestamp,
               std::shared_ptr<const void> owner = {});

  const ElementPtr& element() const { return element_; }

  // The element tree of a folded node tree: a structure for every tree node with fields (1 x n, n the longest
  // field), the node's element for every leaf (an empty array for a leaf without data). A value stored on a
  // tree node that has fields is not part of the result.
  static ElementPtr mxTreeConversion(const NodeTree& tree);

 private:
  ElementPtr element_;
};

}  // namespace oxmira
