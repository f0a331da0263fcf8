/*
 * Turns a saved HDF5 file back into nodes of a CoreNodeTree. loadHDF5file checks version, device
 * family and module on the root attributes, then hands the open file to an HDF5Loader, which sorts
 * the chunk groups, descends to the node groups and builds one node with one chunk from each. That
 * node either fills an empty tree entry or is copied into the one already there. The readers find
 * their datasets through currentPath_, so it must be set before a node is loaded. Reads of dataset
 * values also draw on budget_, which only shrinks during a load.
 */
#include "modules/common/hdf5_interface/hdf5_loader.h"

#include <boost/filesystem/operations.hpp>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "device/types/device_family.h"
#include "device/types/device_type.h"
#include "errors/exception.h"
#include "modules/common/hdf5_interface/hdf5_compounds.h"
#include "modules/common/hdf5_interface/hdf5_constants.h"
#include "nodes/common/chunk_header.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_node_tree.h"
#include "nodes/common/core_scalar.h"
#include "nodes/common/core_scope_wave.h"
#include "nodes/common/instances/core_sweeper_wave.h"
#include "utils/path/path_expressions.h"

namespace oxmira {
namespace hdf5_loader_detail {

// Both bounds are inclusive: 1.99 loads, 2.0 is refused.
constexpr double kLowestVersion = 0.0;
constexpr double kHighestVersion = 1.99;
// Groups below a chunk group deeper than this are refused; node paths are a handful of levels deep.
constexpr size_t kMaxGroupDepth = 64;
// Room for the metadata reads beside the data, so that a small file still loads.
constexpr uint64_t kBudgetSlackBytes = 1 << 20;

// The leading decimal number of the text (after white space), 0 when there is none; independent of the
// process's locale.
double leadingNumber(const std::string& text) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  while (first != last && std::isspace(static_cast<unsigned char>(*first)) != 0) {
    ++first;
  }
  // std::from_chars takes neither leading white space nor a plus sign, so both are skipped by
  // hand; " +1.5" reads as 1.5.
  if (first != last && *first == '+') {
    ++first;
  }
  double value = 0.0;
  const auto [end, error] = std::from_chars(first, last, value, std::chars_format::general);
  // Trailing text is ignored, so "1.2abc" gives 1.2, while a number out of double's range gives 0.
  return error == std::errc() && end != first ? value : 0.0;
}

// Orders chunk groups by their numbers ("/200" before "/1000", which come the other way round by name);
// names that are no number follow, by name.
bool precedesAsChunkGroup(const std::string& a, const std::string& b) {
  // Tuples compare member by member: numbers before other names, then fewer significant digits,
  // then the text. "200" gives (false, 3, "200") and "1000" gives (false, 4, "1000"), so 200 comes
  // first without any conversion that could overflow. The string_view points into the argument, so
  // the key must not outlive it.
  const auto key = [](const std::string& name) {
    const bool number = !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
      return std::isdigit(c) != 0;
    });
    // For a name of zeros only, find_first_not_of returns npos; std::min turns that into the full
    // length, leaving no significant digits, so "000" sorts before "1".
    const size_t significant = number ? std::min(name.find_first_not_of('0'), name.size()) : 0;
    return std::make_tuple(!number, number ? name.size() - significant : 0, std::string_view(name).substr(significant));
  };
  return key(a) < key(b);
}

std::string fileSuffix(const std::string& path) {
  return " (file '" + path + "')";
}

// A free function, because loadHDF5file must refuse files before a loader exists;
// HDF5Loader::refuse forwards here, so both kinds of message end with the file name.
[[noreturn]] void refuseFile(const std::string& text, const std::string& path) {
  throwWithLocation(Exception(text + fileSuffix(path)));
}

std::string readTextAttribute(const h5::Group& group, const std::string& name) {
  return group.openAttribute(name).readString();
}

// The element as a node of its own: one chunk holding it, with a new all-zero header.
template <typename T>
std::shared_ptr<VxData<T>> nodeOf(T element) {
  auto chunk = std::make_shared<VxDataChunk<T>>();
  chunk->data.push_back(std::move(element));
  auto node = std::make_shared<VxData<T>>(true);
  node->pushBackChunk(std::move(chunk));
  return node;
}

}  // namespace hdf5_loader_detail

namespace hlo = hdf5_loader_detail;

// Incremented before use, so the first chunk group of the process gets 1. Being atomic, it gives
// loaders on different threads different numbers.
std::atomic<uint32_t> HDF5Loader::counter_i{0};

std::vector<std::string> loadHDF5file(CoreNodeTree& tree, const std::string& filePath,
                                      unsigned long long timestampBase, const std::string& moduleName,
                                      const std::string& deviceId, const DeviceType& deviceType) {
  // With an error code, file_size reports failure without throwing. The size then counts as 0
  // below, which leaves the loader only the slack bytes as its budget.
  boost::system::error_code sizeError;
  const uintmax_t fileBytes = boost::filesystem::file_size(filePath, sizeError);
  h5::File file = h5::File::open(filePath, h5::File::Mode::ReadOnly, filePath);

  const double version = hlo::leadingNumber(hlo::readTextAttribute(file, HDF5Constants::KestroHDF5VersionKeyword));
  // Written as a negated range test so that NaN, which from_chars can produce from the text "nan",
  // fails both comparisons and is refused.
  if (!(version >= hlo::kLowestVersion && version <= hlo::kHighestVersion)) {
    hlo::refuseFile("Loading supported only for KestroHDF5Version " + std::to_string(hlo::kLowestVersion) + " to " +
                        std::to_string(hlo::kHighestVersion),
                    filePath);
  }
  if (toDeviceFamily(hlo::readTextAttribute(file, HDF5Constants::deviceTypeKeyword)) != deviceType.family()) {
    hlo::refuseFile("Loading only allowed for same device families", filePath);
  }
  if (hlo::readTextAttribute(file, HDF5Constants::moduleKeyword) != moduleName) {
    hlo::refuseFile("Loading data from different module.", filePath);
  }

  // The file handle moves into the loader, so the root attributes have to be read before this
  // point.
  HDF5Loader loader(std::move(file), filePath, timestampBase, tree, deviceId, sizeError ? 0 : fileBytes);
  loader.walkChunkGroups();
  std::vector<std::string> paths = loader.loadedPaths();
  // The loader records paths as they are stored in the file; the caller's device id is put in
  // here, matching the replacement loadDataIntoLookup makes for the tree key.
  for (std::string& path : paths) {
    replaceDeviceId(path, deviceId);
  }
  return paths;
}

// The budget is the file size plus the slack: a file of 5000 bytes may claim 5000 + 1048576 =
// 1053576 bytes over the whole load.
HDF5Loader::HDF5Loader(h5::File file, std::string filePath, uint64_t timestampBase, CoreNodeTree& tree,
                       std::string deviceId, uint64_t fileBytes)
    : file_(std::move(file)),
      filePath_(std::move(filePath)),
      timestampBase_(timestampBase),
      tree_(tree),
      deviceId_(std::move(deviceId)),
      budget_(fileBytes + hlo::kBudgetSlackBytes) {}

void HDF5Loader::refuse(const std::string& text) const {
  hlo::refuseFile(text, filePath_);
}

void HDF5Loader::charge(uint64_t count, uint64_t elementBytes, const std::string& path) {
  // Dividing the budget instead of multiplying the count keeps a huge count from overflowing. With
  // 100 bytes left and 8 per element, 12 elements pass and leave 4 bytes, while 13 are refused.
  // The zero test guards the division.
  if (elementBytes != 0 && count > budget_ / elementBytes) {
    refuse("Cannot load file, dataset \"" + path + "\" claims more values than the file holds.");
  }
  budget_ -= count * elementBytes;
}

void HDF5Loader::walkChunkGroups() {
  std::vector<h5::Link> links = file_.links();
  // The sort decides the order in which chunks of the same node reach the tree. It is stable
  // because "01" and "1" have equal keys and should keep the order the file lists them in.
  std::stable_sort(links.begin(), links.end(),
                   [](const h5::Link& a, const h5::Link& b) { return hlo::precedesAsChunkGroup(a.name, b.name); });
  for (const h5::Link& link : links) {
    const h5::Group chunkGroup = openChildGroup(file_, link);
    // Taken once per chunk group, so all nodes loaded from it get the same created and changed
    // timestamps.
    chunkCounter_ = ++counter_i;
    walkHDF5file("/" + link.name, chunkGroup, 1);
  }
}

h5::Group HDF5Loader::openChildGroup(const h5::Group& parent, const h5::Link& link) {
  // The hard test comes first, so objectType is not asked about a soft or external link.
  if (!link.hard || parent.objectType(link.name) != h5::Group::ObjectType::Group) {
    refuse("Cannot load file, found data outside of nodes.");
  }
  // insert reports false for an address already in the set. This ends cycles of hard links, and it
  // also refuses a group shared by two parents.
  if (!visitedGroups_.insert(link.address).second) {
    refuse("Cannot load file, a group is reached more than once.");
  }
  return parent.openGroup(link.name);
}

// Recursion stops at a node group, whose children are datasets that openChildGroup would refuse.
// walkChunkGroups starts at depth 1, so a call at depth 65 is the first one refused.
void HDF5Loader::walkHDF5file(const std::string& groupPath, const h5::Group& group, size_t depth) {
  if (depth > hlo::kMaxGroupDepth) {
    refuse("Cannot load file, groups are nested too deeply.");
  }
  for (const h5::Link& link : group.links()) {
    const std::string child = groupPath + "/" + link.name;
    const h5::Group childGroup = openChildGroup(group, link);
    if (childGroup.hasAttribute(HDF5Constants::nodeTypeKeyword)) {
      // Must be set before the load, since the dataset readers and their messages build full paths
      // from it.
      currentPath_ = child;
      loadDataIntoLookup(childGroup);
    } else {
      walkHDF5file(child, childGroup, depth + 1);
    }
  }
}

void HDF5Loader::loadDataIntoLookup(const h5::Group& nodeGroup) {
  // The node path is the group path without its chunk group, however many digits that has.
  const size_t nodeStart = currentPath_.find('/', 1);
  // For /001/dev1234/demods/0/sample the search from position 1 finds the slash at 4, giving
  // /dev1234/demods/0/sample.
  std::string nodePath = nodeStart == std::string::npos ? std::string() : currentPath_.substr(nodeStart);
  // The same node usually recurs in several chunk groups; the set keeps its path from being listed
  // again, while the vector keeps the order of first meeting. Both hold the path before its device
  // id is replaced.
  if (seenPaths_.insert(nodePath).second) {
    loadedPaths_.push_back(nodePath);
  }
  replaceDeviceId(nodePath, deviceId_);
  const std::shared_ptr<VxNode> node = nodeFactory(hlo::readTextAttribute(nodeGroup, HDF5Constants::nodeTypeKeyword));
  node->setTimeBase(nodeGroup.openAttribute(HDF5Constants::timeBaseKeyword).readDouble());
  node->setChunked(true);
  copyNodeToLookup(node, nodePath);
}

void HDF5Loader::copyNodeToLookup(const std::shared_ptr<VxNode>& node, const std::string& nodePath) {
  // A reference to the tree's own slot, so assigning to it stores the node in the tree. Later
  // chunk groups with the same path, or a node that was in the tree before the load, take the
  // copyTo route instead.
  std::shared_ptr<VxNode>& entry = tree_[nodePath];
  if (!entry) {
    entry = node;
    return;
  }
  try {
    node->copyTo(entry, 1);
  } catch (const VXAPIException& error) {
    // Rethrown as the same exception type with the file name added, so handlers of VXAPIException
    // still match.
    throwWithLocation(VXAPIException(error.what() + hlo::fileSuffix(filePath_)));
  }
}

template <typename Record>
h5::DataSet HDF5Loader::loadRecord(const std::string& dataSetName, const h5::DataType& type, Record& record) {
  const std::string path = currentPath_ + "/" + dataSetName;
  h5::DataSet dataSet = file_.openDataSet(path);
  // The read below writes into a single Record, so any other element count has to be refused
  // before it.
  if (dataSet.space().elementCount() != 1) {
    refuse("Cannot load file, dataset \"" + path + "\" does not hold one record.");
  }
  charge(1, sizeof(Record), path);
  dataSet.read(&record, 1, type);
  return dataSet;
}

ChunkHeader HDF5Loader::loadChunkHeader(const hdf5_detail::ChunkHeaderRecord& record) const {
  ChunkHeader header;
  header.systemTime = record.systemtime;
  header.flags = record.flags;
  header.moduleFlags = record.moduleflags;
  header.chunkSizeBytes = record.chunksizebytes;
  header.groupIndex = record.groupindex;
  header.color = record.color;
  header.activeRow = record.activerow;
  header.triggerNumber = record.triggernumber;
  header.gridRows = record.gridrows;
  header.gridCols = record.gridcols;
  header.gridMode = static_cast<GridMode>(record.gridmode);
  header.gridOperation = static_cast<GridOperation>(record.gridoperation);
  header.gridDirection = static_cast<GridDirection>(record.griddirection);
  header.gridRepetitions = record.gridrepetitions;
  header.gridColDelta = record.gridcoldelta;
  header.gridColOffset = record.gridcoloffset;
  header.gridRowDelta = record.gridrowdelta;
  header.gridRowOffset = record.gridrowoffset;
  header.bandwidth = record.bandwidth;
  header.center = record.center;
  header.nenbw = record.nenbw;
  // With a base of 1000 and the process's third chunk group this gives 1003. The changed timestamp
  // is set equal, and the status below starts at 0; neither is taken from the record.
  header.createdTimestamp = timestampBase_ + chunkCounter_;
  header.changedTimestamp = header.createdTimestamp;
  header.name = "loaded " + std::string(record.name != nullptr ? record.name : "");
  header.status = 0;
  return header;
}

// Takes its values from the same record as the chunk header, so nodeFactory needs only one read
// for both; nonzero numbers become true.
void HDF5Loader::loadContinuousTime(const hdf5_detail::ChunkHeaderRecord& record,
                                    ContinuousTime& timeRecord) const {
  timeRecord.dataLoss = record.dataloss != 0;
  timeRecord.rateChange = record.ratechange != 0;
  timeRecord.timestampDelta = record.mindelta;
  timeRecord.trigger = record.trigger;
}

template <typename T>
std::vector<T> HDF5Loader::loadColumn(const std::string& columnName) {
  const std::string path = currentPath_ + "/" + columnName;
  const h5::DataSet dataSet = file_.openDataSet(path);
  const h5::DataSpace space = dataSet.space();
  if (space.rank() > 2) {
    refuse("Cannot load file, dataset \"" + path + "\" has more than two dimensions.");
  }
  const uint64_t count = space.elementCount();
  // Charged before the vector is allocated, at the larger of the stored and the in-memory element
  // size: a 4-byte float read as double costs 8 bytes per value. A false count in the file is thus
  // refused before memory is taken for it.
  charge(count, std::max(dataSet.type().size(), sizeof(T)), path);
  std::vector<T> values(count);
  dataSet.read(values.data(), count, h5::DataType::of<T>());
  return values;
}

template <typename T>
T HDF5Loader::load(const std::string& columnName) {
  const std::vector<T> values = loadColumn<T>(columnName);
  // Guards front(), which needs a value; an empty dataset and one with several values are both
  // refused.
  if (values.size() != 1) {
    refuse(fmt::format("Cannot load file, dataset \"{}/{}\" holds {} values, 1 expected.", currentPath_, columnName,
                       values.size()));
  }
  return values.front();
}

template <typename T>
std::array<T, 4> HDF5Loader::loadScopeArray(const std::string& columnName) {
  const std::vector<T> values = loadColumn<T>(columnName);
  // Four is the minimum, not the exact count: further values are read and charged but dropped.
  if (values.size() < 4) {
    refuse(fmt::format("Cannot load file, dataset \"{}/{}\" holds {} values, 4 expected.", currentPath_,
                       columnName, values.size()));
  }
  return {values[0], values[1], values[2], values[3]};
}

template <>
std::shared_ptr<VxNode> HDF5Loader::initializeNode<CoreScopeWave>() {
  CoreScopeWave wave;
  const auto copy4 = [](const auto& from, auto& to) {
    for (size_t i = 0; i < 4; ++i) {
      to[i] = from[i];
    }
  };
  wave.timestamp = load<uint64_t>("timestamp");
  wave.firstsampletimestamp = load<uint64_t>("firstsampletimestamp");
  wave.triggertimestamp = load<uint64_t>("triggertimestamp");
  wave.dt = load<double>("dt");
  wave.enabledchannels = load<uint32_t>("enabledchannels");
  copy4(loadScopeArray<uint8_t>("channelenable"), wave.channelenable);
  copy4(loadScopeArray<uint8_t>("channelinput"), wave.channelinput);
  wave.triggerenable = load<uint8_t>("triggerenable");
  wave.triggerinput = load<uint8_t>("triggerinput");
  copy4(loadScopeArray<uint8_t>("channelbwlimit"), wave.channelbwlimit);
  copy4(loadScopeArray<uint8_t>("channelmath"), wave.channelmath);
  copy4(loadScopeArray<float>("channelscaling"), wave.channelscaling);
  copy4(loadScopeArray<double>("channeloffset"), wave.channeloffset);
  wave.sequencenumber = load<uint32_t>("sequencenumber");
  wave.segmentnumber = load<uint32_t>("segmentnumber");
  wave.totalsegments = load<uint32_t>("totalsegments");
  wave.blocknumber = load<uint32_t>("blocknumber");
  wave.totalsamples = load<uint64_t>("totalsamples");
  wave.datatransfermode = load<uint8_t>("datatransfermode");
  wave.blockmarker = load<uint8_t>("blockmarker");
  wave.flags = load<uint8_t>("flags");
  wave.sampleformat = load<uint8_t>("sampleformat");
  wave.samplecount = load<uint32_t>("samplecount");
  wave.centerfrequency = load<double>("centerfrequency");
  // loadColumn requests float whatever the dataset stores, so the stored type has to be compared
  // first to keep other sample formats out.
  if (!(file_.openDataSet(currentPath_ + "/wave").type() == h5::DataType::of<float>())) {
    refuse("Loading only supported for float waves.");
  }
  const std::vector<float> samples = loadColumn<float>("wave");
  wave.floatSamples.assign(samples.begin(), samples.end());
  return hlo::nodeOf(std::move(wave));
}

template <typename V>
void HDF5Loader::readIntoDataMaps(CoreSweeperWave& wave, uint8_t resultType) {
  // V{} only selects the list of names for that value type; the caller runs this once for double
  // and once for uint64_t to cover both kinds of column.
  for (const std::string& name : CoreSweeperWave::names(static_cast<CoreSweeperWave::ResultType>(resultType), V{})) {
    const std::vector<V> values = loadColumn<V>(name);
    // Each column must have one value per sweep point, the size the wave was constructed with from
    // the header's samplecount.
    if (values.size() != wave.size()) {
      refuse(fmt::format("Cannot load file, dataset \"{}/{}\" holds {} values, {} expected.", currentPath_, name,
                         values.size(), wave.size()));
    }
    wave.insertData(name, values);
  }
}

template <>
std::shared_ptr<VxNode> HDF5Loader::initializeNode<CoreSweeperWave>() {
  hdf5_detail::SweeperHeaderRecord header;
  loadRecord(HDF5Constants::sweeperHeaderDataSet, hdf5_detail::createSweeperHeaderCompund(), header);
  // Every sweep point is stored in the file: a larger count is not allocated.
  charge(header.samplecount, sizeof(double), currentPath_ + "/" + HDF5Constants::sweeperHeaderDataSet);
  // The optional lets the wave be constructed inside the try block and still live after it.
  std::optional<CoreSweeperWave> wave;
  try {
    wave.emplace(static_cast<CoreSweeperWave::ResultType>(header.sampleformat), header.samplecount, header.flags,
                 header.sweepmode, header.bandwidthmode);
  } catch (const VXAPIException& error) {
    throwWithLocation(VXAPIException(error.what() + hlo::fileSuffix(filePath_)));
  }
  setTimestamp(*wave, load<uint64_t>("timestamp"));
  readIntoDataMaps<double>(*wave, header.sampleformat);
  readIntoDataMaps<uint64_t>(*wave, header.sampleformat);
  return hlo::nodeOf(std::move(*wave));
}

template <>
std::shared_ptr<VxNode> HDF5Loader::initializeNode<CoreDouble>() {
  const std::vector<double> values = loadColumn<double>("value");
  const std::vector<uint64_t> timestamps = loadColumn<uint64_t>("timestamp");
  // Timestamps are matched to values by index, so fewer of them would make the loop read past the
  // end. Surplus timestamps are ignored, and no values at all give a node with an empty chunk.
  if (timestamps.size() < values.size()) {
    refuse(fmt::format("Cannot load file, {} values of \"{}\" have {} timestamps.", values.size(), currentPath_,
                       timestamps.size()));
  }
  auto chunk = std::make_shared<VxDataChunk<CoreDouble>>();
  chunk->data.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    chunk->data.emplace_back(timestamps[i], values[i]);
  }
  auto node = std::make_shared<VxData<CoreDouble>>(true);
  node->pushBackChunk(std::move(chunk));
  return node;
}

// Builds the node from its data first, then adds the header and continuous time from the chunk
// header record. The type names are compared exactly, including case. refuse does not return, so
// node is set once the branches are passed.
std::shared_ptr<VxNode> HDF5Loader::nodeFactory(const std::string& nodeType) {
  std::shared_ptr<VxNode> node;
  if (nodeType == "vxScopeWave") {
    node = initializeNode<CoreScopeWave>();
  } else if (nodeType == "CoreSweeperWave") {
    node = initializeNode<CoreSweeperWave>();
  } else if (nodeType == "CoreDouble") {
    node = initializeNode<CoreDouble>();
  } else {
    refuse("Unknown node type. Cannot load file.");
  }
  hdf5_detail::ChunkHeaderRecord record;
  const h5::DataType type = hdf5_detail::createChunkHeaderCompund();
  const h5::DataSet dataSet = loadRecord(HDF5Constants::chunkHeaderDataSet, type, record);
  // The library allocated the name: taken over, then given back before anything else can fail.
  const std::string name = record.name != nullptr ? record.name : "";
  dataSet.reclaim(&record, 1, type);
  // The record's pointer is no longer usable after reclaim, so it is aimed at the local copy,
  // which must live until loadChunkHeader has built its own string from it.
  record.name = name.c_str();
  node->setLastChunkHeader(std::make_shared<ChunkHeader>(loadChunkHeader(record)));
  ContinuousTime timeRecord;
  loadContinuousTime(record, timeRecord);
  node->setLastContinuousTime(timeRecord);
  return node;
}

}  // namespace oxmira
