/*
 * Turns a visit of a node into either a list of chunk timestamps or a set of HDF5 datasets, as
 * collectTimestamps decides. The visit overloads lead to writeChunks, which finds the chunk that
 * belongs to this pass, names its group and hands the columns to the shared HDF5FileCreator.
 * Header datasets and attributes follow the columns, because the column writers create the group
 * that the node attributes are attached to. The creator's streamingMode and rowSplitThreshold are
 * shared state: they are set here during a visit and steer how the creator lays out its datasets.
 * A writing visit needs a file that the creator has already opened.
 */
#include "modules/common/hdf5_interface/hdf5_core_node_visitor.h"

#include <algorithm>
#include <complex>
#include <iterator>
#include <tuple>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "logging/exception_logging.h"
#include "modules/common/hdf5_interface/h5_layer.h"
#include "modules/common/hdf5_interface/hdf5_column_maps.h"
#include "modules/common/hdf5_interface/hdf5_compounds.h"
#include "modules/common/hdf5_interface/hdf5_constants.h"
#include "modules/common/hdf5_interface/hdf5_file_creator.h"
#include "nodes/common/chunk_header.h"
#include "nodes/common/container/core_pwa_wave.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_records.h"
#include "nodes/common/core_samples.h"
#include "nodes/common/core_scalar.h"
#include "nodes/common/core_scope_wave.h"
#include "nodes/common/core_trigger_sample.h"
#include "nodes/common/instances/core_advisor_wave.h"
#include "nodes/common/instances/core_spectrum_wave.h"
#include "nodes/common/instances/core_sweeper_wave.h"
#include "nodes/common/instances/core_vector_data.h"
#include "nodes/common/results/result_containers.h"

namespace oxmira {
namespace hdf5_visitor_detail {

// The value types of the columns, in the order in which a chunk's columns are written.
using ValueTypes = std::tuple<float, double, uint8_t, int16_t, uint16_t, int32_t, uint32_t, uint64_t, int64_t,
                              std::string, std::complex<float>, std::complex<double>>;

// Calls `f` once per type with a default value whose type is what counts. The comma fold runs
// strictly from left to right, so the order of ValueTypes is the order of the calls.
template <typename F>
void forEachValueType(F&& f) {
  std::apply([&f](auto... tags) { (f(tags), ...); }, ValueTypes{});
}

// The "nodetype" of the element type; empty for types whose groups get no attributes.
template <typename T>
std::string nodeTypeName() {
  if constexpr (std::is_same_v<T, CoreDemodSample>) {
    return "CoreDemodSample";
  } else if constexpr (std::is_same_v<T, CoreDouble>) {
    return "CoreDouble";
  } else if constexpr (std::is_same_v<T, CoreImpedanceSample>) {
    return "CoreImpedanceSample";
  } else if constexpr (std::is_same_v<T, CorePwaWave>) {
    // These names are stored in the file and need not match the C++ type: a CorePwaWave is saved
    // as vxPwaWave.
    return "vxPwaWave";
  } else if constexpr (std::is_same_v<T, CoreScopeWave>) {
    return "vxScopeWave";
  } else if constexpr (std::is_same_v<T, CoreSweeperWave>) {
    return "CoreSweeperWave";
  } else {
    // With an empty name writeNodeAttributes returns before it writes anything, so such a group
    // gets no timebase either.
    return {};
  }
}

// Recovers T from VxDataChunk<T> for writeChunkForAllTypes, which is given only an iterator. The
// general template has no definition, so any other type fails to compile.
template <typename Chunk>
struct ElementOf;
template <typename T>
struct ElementOf<VxDataChunk<T>> {
  using type = T;
};

// "/" and the number in at least three digits, then the node path (given a leading "/" when it has none).
std::string groupNameOf(uint64_t number, const std::string& nodePath) {
  // Number 7 with path "dev/a" gives "/007/dev/a"; number 1234 is not cut and gives "/1234/dev/a".
  return fmt::format("/{:03d}{}{}", number, nodePath.starts_with('/') ? "" : "/", nodePath);
}

}  // namespace hdf5_visitor_detail

namespace hvd = hdf5_visitor_detail;

template <typename T>
std::vector<uint64_t> getTimeStampsOfNode(const VxData<T>& node) {
  // The node's contents are not looked at here, so a node that is not chunked yields one entry
  // even when it is empty.
  if (!node.isChunked()) {
    return {0};
  }
  std::vector<uint64_t> timestamps;
  timestamps.reserve(node.size());
  for (const auto& chunk : node) {
    // A chunk without header still gets an entry. Entry i must stay chunk i of the list, because
    // writeChunks turns an index found in chunkIndices back into a position in that list.
    timestamps.push_back(chunk->header ? chunk->header->createdTimestamp : 0);
  }
  return timestamps;
}

// The remaining members keep their defaults. Until chunkIndices is set, a writing visit skips
// every chunked node.
HDF5CoreNodeVisitor::HDF5CoreNodeVisitor(const std::string& nodePath, std::shared_ptr<HDF5FileCreator> creator)
    : nodePath(nodePath), fileCreator(std::move(creator)) {}

void HDF5CoreNodeVisitor::getNodeTypeAndCallWriteChunks(const VxNode& node) {
  node.accept(*this);
}

// Virtual functions cannot be templates, so each node type needs an override of its own to select
// writeChunks<T>. The one for scope waves is the only one that does more than forward.
void HDF5CoreNodeVisitor::visit(const VxData<CoreString>& node) {
  writeChunks(node);
}
void HDF5CoreNodeVisitor::visit(const VxData<std::string>& node) {
  writeChunks(node);
}
void HDF5CoreNodeVisitor::visit(const VxData<CoreInteger>& node) {
  writeChunks(node);
}
void HDF5CoreNodeVisitor::visit(const VxData<uint64_t>& node) {
  writeChunks(node);
}
void HDF5CoreNodeVisitor::visit(const VxData<CoreDemodSample>& node) {
  writeChunks(node);
}
void HDF5CoreNodeVisitor::visit(const VxData<CoreAuxInSample>& node) {
  writeChunks(node);
}
void HDF5CoreNodeVisitor::visit(const VxData<CoreDioSample>& node) {
  writeChunks(node);
}
void HDF5CoreNodeVisitor::visit(const VxData<CoreDouble>& node) {
  writeChunks(node);
}
void HDF5CoreNodeVisitor::visit(const VxData<CoreComplex>& node) {
  writeChunks(node);
}
void HDF5CoreNodeVisitor::visit(const VxData<CorePwaWave>& node) {
  writeChunks(node);
}
void HDF5CoreNodeVisitor::visit(const VxData<CoreScopeWave>& node) {
  // The collecting pass may run without a creator; there is then no threshold to set.
  if (!fileCreator) {
    writeChunks(node);
    return;
  }
  // With a threshold of 4 and two rows, a column of 4 values stays one-dimensional while one of 8
  // values becomes 2 x 4.
  fileCreator->rowSplitThreshold = 4;
  // The creator is shared with other visitors, so the threshold has to return to 1 even when
  // writeChunks throws; otherwise the next node would inherit 4. The lambda holds its own
  // reference to the creator.
  const LoggedScopeExit resetThreshold([creator = fileCreator] { creator->rowSplitThreshold = 1; });
  writeChunks(node);
}
void HDF5CoreNodeVisitor::visit(const VxData<CoreTreeChange>& node) {
  writeChunks(node);
}
void HDF5CoreNodeVisitor::visit(const VxData<CoreSweeperWave>& node) {
  writeChunks(node);
}
void HDF5CoreNodeVisitor::visit(const VxData<CoreSpectrumWave>& node) {
  writeChunks(node);
}
void HDF5CoreNodeVisitor::visit(const VxData<CoreAdvisorWave>& node) {
  writeChunks(node);
}
void HDF5CoreNodeVisitor::visit(const VxData<CoreAsyncReply>& node) {
  writeChunks(node);
}
void HDF5CoreNodeVisitor::visit(const VxData<CoreVectorData>& node) {
  writeChunks(node);
}
void HDF5CoreNodeVisitor::visit(const VxData<CoreImpedanceSample>& node) {
  writeChunks(node);
}
void HDF5CoreNodeVisitor::visit(const VxData<CoreCounterSample>& node) {
  writeChunks(node);
}
void HDF5CoreNodeVisitor::visit(const VxData<CoreTriggerSample>& node) {
  writeChunks(node);
}
void HDF5CoreNodeVisitor::visit(const VxData<KvtPidVectorData>& node) {
  writeChunks(node);
}
void HDF5CoreNodeVisitor::visit(const VxData<CoreSignalGrid>& node) {
  writeChunks(node);
}

// A writing visit that finds no chunk for chunkNumber returns silently and leaves the file as it
// was. This is the normal case for nodes with fewer chunks than others in the tree.
template <typename T>
void HDF5CoreNodeVisitor::writeChunks(const VxData<T>& node) {
  // This test comes before the one for the creator, since collecting needs none.
  if (collectTimestamps) {
    nodeTimestamps[nodePath] = getTimeStampsOfNode(node);
    return;
  }
  if (!fileCreator) {
    return;
  }
  // Set on each visit because the creator serves many nodes. A node that is not chunked is one
  // continuing series and is appended to; the chunks of a chunked node become fixed datasets
  // unless growColumns is set.
  fileCreator->streamingMode = fileCreator->growColumns || !node.isChunked();

  // The position of the chunk of this pass in the node's chunk list.
  size_t position = chunkNumber;
  // For a node that is not chunked, chunkNumber itself is the index into the list. For a chunked
  // one it is a number within the whole tree and has to be translated.
  if (node.isChunked()) {
    if (chunkIndices == nullptr) {
      return;
    }
    const auto indices = chunkIndices->find(nodePath);
    if (indices == chunkIndices->end()) {
      return;
    }
    // With the indices {2, 5, 9}, chunk number 5 gives position 1, and number 4 means that this
    // node has nothing to write in this pass.
    const auto found = std::find(indices->second.begin(), indices->second.end(), chunkNumber);
    if (found == indices->second.end()) {
      return;
    }
    position = static_cast<size_t>(found - indices->second.begin());
  }
  // Guards std::next below against running past the end, which also covers a node without chunks.
  if (position >= node.size()) {
    return;
  }
  const auto chunk = std::next(node.begin(), static_cast<std::ptrdiff_t>(position));
  // Without numbered groups the chunks all go below "/000", one after the other.
  const std::string groupName =
      hvd::groupNameOf(fileCreator->numberChunkGroups ? groupNumber : 0, nodePath);

  // An empty chunk takes a path of its own that writes columns only; the visit ends there.
  if ((*chunk)->data.empty()) {
    writeOneValueIfNoneExistsForAllTypes(node, groupName);
    return;
  }
  const std::shared_ptr<ChunkHeader>& header = (*chunk)->header;
  // No header or zero grid rows counts as one row, which keeps prepareWhole from splitting the
  // columns.
  const uint64_t rowCount = header && header->gridRows != 0 ? header->gridRows : 1;
  writeChunkForAllTypes(chunk, groupName, rowCount);
  // `header` may be null here; writeChunkHeader then stores the values of a default ChunkHeader.
  if (node.isChunked()) {
    fileCreator->writeChunkHeader(header, (*chunk)->time, groupName);
  }
  if constexpr (std::is_same_v<T, CoreSweeperWave>) {
    writeSweeperHeader(**chunk, groupName);
  }
  fileCreator->writeNodeAttributes(groupName, hvd::nodeTypeName<T>(), node.timeBase());
  // Repeating this on each visit is harmless, because only attributes the file does not have yet
  // are added.
  fileCreator->writeFileAttributes();
}

template <typename Iterator>
void HDF5CoreNodeVisitor::writeChunkForAllTypes(Iterator chunk, const std::string& groupName, uint64_t rowCount) {
  using T = typename hvd::ElementOf<std::decay_t<decltype(**chunk)>>::type;
  if constexpr (kHasFieldColumns<T>) {
    // Large streams of samples: their columns are read in place, in the same order, without a copy.
    fileCreator->writeFieldColumns(groupName, getFieldColumns(**chunk), rowCount);
  } else {
    // A value type for which the chunk has no columns passes an empty map, which creates the group
    // if needed but no dataset.
    hvd::forEachValueType([&](auto tag) { writeChunk(chunk, groupName, rowCount, tag); });
  }
}

// The tag selects the getDataAsMap overload and fixes V, the value type of the columns.
template <typename Iterator, typename V>
void HDF5CoreNodeVisitor::writeChunk(Iterator chunk, const std::string& groupName, uint64_t rowCount, V tag) {
  fileCreator->writeDataToFile<V>(groupName, getDataAsMap(**chunk, tag), rowCount);
}

template <typename T>
void HDF5CoreNodeVisitor::writeOneValueIfNoneExistsForAllTypes(const VxData<T>& node,
                                                               const std::string& groupName) {
  // The visited chunk is empty, but the newest one may hold data. Its last element is preferred,
  // and the node's own last value is used only when that chunk is empty too or there is none.
  const bool lastChunkHolds = !node.empty() && !node.back()->data.empty();
  const VxDataChunk<T> oneValue(lastChunkHolds ? node.back()->data.back() : node.lastValue());
  hvd::forEachValueType([&](auto tag) { writeOneValueIfNoneExists(oneValue, groupName, tag); });
}

template <typename T, typename V>
void HDF5CoreNodeVisitor::writeOneValueIfNoneExists(const VxDataChunk<T>& oneValue, const std::string& groupName,
                                                    V tag) {
  const ColumnMap<V> columns = getDataAsMap(oneValue, tag);
  // The first column stands for all columns of this value type: if it is in the group, the others
  // are taken to be there as well.
  if (columns.empty() || fileCreator->hasObject(groupName + "/" + columns.begin()->first)) {
    return;
  }
  // Columns without a timestamp bring the uint64_t columns along, so that the value can be placed
  // in time. When the turn of uint64_t comes later, its first column is found and nothing is
  // written twice. A map that holds nothing but the timestamp is not written for its own sake.
  if (!columns.contains("timestamp")) {
    fileCreator->writeDataToFile<V>(groupName, columns, 1);
    // The value's timestamp goes with it, once for all value types.
    const ColumnMap<uint64_t> timestamps = getDataAsMap(oneValue, uint64_t{});
    if (!timestamps.empty() && !fileCreator->hasObject(groupName + "/" + timestamps.begin()->first)) {
      fileCreator->writeDataToFile<uint64_t>(groupName, timestamps, 1);
    }
  } else if (columns.size() > 1) {
    fileCreator->writeDataToFile<V>(groupName, columns, 1);
  }
}

void HDF5CoreNodeVisitor::writeSweeperHeader(const VxDataChunk<CoreSweeperWave>& chunk,
                                             const std::string& groupName) {
  // front() needs at least one element.
  if (chunk.data.empty()) {
    return;
  }
  // The header of the first wave stands for the whole chunk; those of further waves are not
  // stored.
  const CoreSweeperWave::Header& header = chunk.data.front().header();
  hdf5_detail::SweeperHeaderRecord record;
  record.samplecount = header.samplecount;
  record.flags = header.flags;
  record.sampleformat = header.sampleformat;
  record.sweepmode = header.sweepmode;
  record.bandwidthmode = header.bandwidthmode;
  fileCreator->writeSweeperHeader(record, groupName);
}

// The template is defined in this .cpp file, so other translation units can link only against the
// types instantiated here. A new node type needs its own entry.
#define OXMIRA_HDF5_TIMESTAMPS_OF(T) template std::vector<uint64_t> getTimeStampsOfNode<T>(const VxData<T>&);
OXMIRA_HDF5_TIMESTAMPS_OF(CoreString)
OXMIRA_HDF5_TIMESTAMPS_OF(std::string)
OXMIRA_HDF5_TIMESTAMPS_OF(CoreInteger)
OXMIRA_HDF5_TIMESTAMPS_OF(uint64_t)
OXMIRA_HDF5_TIMESTAMPS_OF(CoreDemodSample)
OXMIRA_HDF5_TIMESTAMPS_OF(CoreAuxInSample)
OXMIRA_HDF5_TIMESTAMPS_OF(CoreDioSample)
OXMIRA_HDF5_TIMESTAMPS_OF(CoreDouble)
OXMIRA_HDF5_TIMESTAMPS_OF(CoreComplex)
OXMIRA_HDF5_TIMESTAMPS_OF(CorePwaWave)
OXMIRA_HDF5_TIMESTAMPS_OF(CoreScopeWave)
OXMIRA_HDF5_TIMESTAMPS_OF(CoreTreeChange)
OXMIRA_HDF5_TIMESTAMPS_OF(CoreSweeperWave)
OXMIRA_HDF5_TIMESTAMPS_OF(CoreSpectrumWave)
OXMIRA_HDF5_TIMESTAMPS_OF(CoreAdvisorWave)
OXMIRA_HDF5_TIMESTAMPS_OF(CoreAsyncReply)
OXMIRA_HDF5_TIMESTAMPS_OF(CoreVectorData)
OXMIRA_HDF5_TIMESTAMPS_OF(CoreImpedanceSample)
OXMIRA_HDF5_TIMESTAMPS_OF(CoreCounterSample)
OXMIRA_HDF5_TIMESTAMPS_OF(CoreTriggerSample)
OXMIRA_HDF5_TIMESTAMPS_OF(KvtPidVectorData)
OXMIRA_HDF5_TIMESTAMPS_OF(CoreSignalGrid)
#undef OXMIRA_HDF5_TIMESTAMPS_OF

}  // namespace oxmira
