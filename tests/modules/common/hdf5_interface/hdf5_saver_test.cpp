// The saver: chunk numbering, passes, file structures, size roll-over, the byte count, row splits, one-value
// writes and failures. Files are read back with h5py and h5dump.

#include <gtest/gtest.h>
#include <hdf5.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "device/types/device_type.h"
#include "errors/exception.h"
#include "hdf5_test_support.h"
#include "modules/common/lock_holders.h"
#include "modules/common/save_room.h"
#include "logging/log_capture.h"
#include "modules/common/hdf5_interface/hdf5_file_creator.h"
#include "modules/common/hdf5_interface/hdf5_interface.h"
#include "nodes/common/core_node_tree.h"
#include "nodes/common/core_scalar.h"
#include "nodes/common/core_scope_wave.h"
#include "nodes/common/instances/core_sweeper_wave.h"
#include "support/exception_message.h"

namespace oxmira {
namespace {

namespace fs = boost::filesystem;
using testing::canonical;
using testing::makeNode;
using testing::TempDir;
using FileStructure = FileFormatProperties::FileStructure;

std::vector<CoreDouble> doubles(std::vector<double> values, uint64_t firstTimestamp = 1) {
  std::vector<CoreDouble> elements;
  for (double value : values) {
    elements.emplace_back(firstTimestamp++, value);
  }
  return elements;
}

// Whether the library's locking of files is switched off (then no file is locked against readers).
bool fileLockingOff() {
  const char* locking = std::getenv("HDF5_USE_FILE_LOCKING");
  return locking != nullptr && std::string(locking) == "FALSE";
}

class SaverTest : public ::testing::Test {
 protected:
  HDF5Interface saver(FileStructure structure = FileStructure::OneFile, unsigned long previousCount = 0,
                      bool streaming = false, const std::string& module = "daq") {
    return HDF5Interface(folder.string(), "scan", 0, module, DeviceType(DeviceFamily::Nx4), previousCount, streaming,
                         structure);
  }
  std::string file(int number = 0) const { return folder.string() + fmt::format("/scan_000/scan_{:05d}.h5", number); }
  // The object paths below the root of the file, h5py's view.
  boost::json::object objects(int number = 0) const {
    return testing::readWithH5py(file(number)).at("objects").as_object();
  }
  std::vector<std::string> filesInFolder() const {
    std::vector<std::string> names;
    for (fs::directory_iterator entry(folder.string() + "/scan_000"), end; entry != end; ++entry) {
      names.push_back(entry->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::string values(const boost::json::object& objects, const std::string& path) {
    return canonical(objects.at(path).at("values"));
  }

  TempDir folder;
};

TEST_F(SaverTest, ChunksAreNumberedByCreatedTimestampWhateverTheirOrder) {
  CoreNodeTree tree;
  tree["/dev1/demods/0/r"] = makeNode<CoreDouble>({doubles({5.0}), doubles({3.0})}, true, {500, 300});
  auto s = saver();
  EXPECT_EQ(s.save(tree), 2u);
  const auto o = objects();
  EXPECT_EQ(values(o, "/000/dev1/demods/0/r/value"), canonical("[3.0]"));
  EXPECT_EQ(values(o, "/001/dev1/demods/0/r/value"), canonical("[5.0]"));
}

TEST_F(SaverTest, ChunksOfOneNodeWithTheSameTimestampKeepGroupsOfTheirOwn) {
  CoreNodeTree tree;
  tree["/a"] = makeNode<CoreDouble>({doubles({1.0}), doubles({2.0})}, true, {10, 10});
  tree["/b"] = makeNode<CoreDouble>({doubles({3.0})}, true, {10});
  auto s = saver();
  EXPECT_EQ(s.save(tree), 2u);
  const auto o = objects();
  EXPECT_EQ(values(o, "/000/a/value"), canonical("[1.0]"));
  EXPECT_EQ(values(o, "/001/a/value"), canonical("[2.0]"));
  // Taken at the same moment as the first chunk of /a.
  EXPECT_EQ(values(o, "/000/b/value"), canonical("[3.0]"));
  EXPECT_FALSE(o.contains("/001/b"));
}

TEST_F(SaverTest, StreamedNodesAreWrittenChunkByPassAndNoChunkIsLeftOut) {
  CoreNodeTree tree;
  tree["/chunked"] = makeNode<CoreDouble>({doubles({1.0}), doubles({2.0})}, true, {5, 7});
  tree["/streamed"] = makeNode<CoreDouble>({doubles({10.0}), doubles({11.0}), doubles({12.0}), doubles({13.0})}, false);
  auto s = saver();
  // Passes 0 and 1 hold the chunked node; the streamed node needs four.
  EXPECT_EQ(s.save(tree), 4u);
  const auto o = objects();
  for (int pass = 0; pass < 4; ++pass) {
    EXPECT_EQ(values(o, fmt::format("/{:03d}/streamed/value", pass)), canonical(fmt::format("[{:.1f}]", 10.0 + pass)));
  }
  EXPECT_EQ(values(o, "/001/chunked/value"), canonical("[2.0]"));
  EXPECT_FALSE(o.contains("/002/chunked"));
}

TEST_F(SaverTest, OneStreamedChunkBesideChunkedNodesTakesALastEmptyPass) {
  CoreNodeTree tree;
  tree["/chunked"] = makeNode<CoreDouble>({doubles({1.0}), doubles({2.0}, 9)}, true, {5, 7});
  tree["/streamed"] = makeNode<CoreDouble>({doubles({10.0})}, false);
  // A chunk without created timestamp follows the numbered ones.
  tree["/unstamped"] = makeNode<CoreDouble>({doubles({20.0})}, true, {0});
  auto s = saver();
  EXPECT_EQ(s.save(tree), 3u);
  const auto o = objects();
  EXPECT_TRUE(o.contains("/000/streamed/value"));
  EXPECT_TRUE(o.contains("/000/chunked/value"));
  EXPECT_TRUE(o.contains("/001/chunked/value"));
  EXPECT_EQ(values(o, "/002/unstamped/value"), canonical("[20.0]"));
  EXPECT_FALSE(o.contains("/002/streamed"));
}

TEST_F(SaverTest, ASaveStopsEarlyOnlyWhenNoNodeHoldsAChunk) {
  CoreNodeTree empty;
  empty["/a"] = makeNode<CoreDouble>({}, true);
  empty["/b"] = makeNode<CoreDouble>({}, false);
  auto s = saver();
  EXPECT_EQ(s.save(empty), 0u);
  EXPECT_TRUE(fs::is_directory(folder.string() + "/scan_000"));
  EXPECT_TRUE(filesInFolder().empty());

  // The first node in path order has no chunk, the second has.
  CoreNodeTree tree;
  tree["/a"] = makeNode<CoreDouble>({}, true);
  tree["/b"] = makeNode<CoreDouble>({doubles({1.0})}, true);
  EXPECT_EQ(s.save(tree), 1u);
  EXPECT_EQ(values(objects(), "/000/b/value"), canonical("[1.0]"));
}

TEST_F(SaverTest, GroupOffsetNumbersTheChunkGroups) {
  CoreNodeTree tree;
  tree["/a"] = makeNode<CoreDouble>({doubles({1.0}), doubles({2.0})}, true);
  auto offset = saver(FileStructure::OneFile, 4);
  EXPECT_EQ(offset.save(tree), 2u);
  auto wide = saver(FileStructure::OneFile, 1234);
  EXPECT_EQ(wide.save(tree), 2u);
  const auto o = objects();
  for (const char* group : {"/004/a", "/005/a", "/1234/a", "/1235/a"}) {
    EXPECT_TRUE(o.contains(group)) << group;
  }
}

TEST_F(SaverTest, FilePerChunkWritesEveryPassIntoANewFileAndNeverIntoAnExistingOne) {
  // Files 5 and 6 exist already, from an earlier series.
  CoreNodeTree earlier;
  earlier["/x"] = makeNode<CoreDouble>({doubles({-1.0}), doubles({-2.0})}, true);
  auto first = saver(FileStructure::FilePerChunk, 5);
  EXPECT_EQ(first.save(earlier), 2u);

  CoreNodeTree tree;
  tree["/a"] = makeNode<CoreDouble>({doubles({1.0}), doubles({2.0}), doubles({3.0})}, true);
  auto s = saver(FileStructure::FilePerChunk, 5);
  EXPECT_EQ(s.save(tree), 3u);
  EXPECT_EQ(filesInFolder(), (std::vector<std::string>{"scan_00005.h5", "scan_00006.h5", "scan_00007.h5",
                                                       "scan_00008.h5", "scan_00009.h5"}));
  const auto files = testing::readWithH5py({file(5), file(6), file(7), file(8), file(9)});
  EXPECT_EQ(values(files.at(file(6)).at("objects").as_object(), "/000/x/value"), canonical("[-2.0]"));
  EXPECT_FALSE(files.at(file(6)).at("objects").as_object().contains("/000/a"));
  for (int k = 0; k < 3; ++k) {
    const auto& o = files.at(file(7 + k)).at("objects").as_object();
    EXPECT_EQ(values(o, "/000/a/value"), canonical(fmt::format("[{:.1f}]", 1.0 + k)));
    EXPECT_FALSE(o.contains("/001"));
  }
}

TEST_F(SaverTest, AFileLargerThanTheLimitIsLeftForTheNextNumber) {
  CoreNodeTree tree;
  tree["/a"] = makeNode<CoreDouble>({doubles({1.0}), doubles({2.0})}, true);
  auto s = saver();
  s.maxFileSize = 1;
  EXPECT_EQ(s.save(tree), 2u);
  // The first pass's file already exceeds the limit when the second pass starts.
  EXPECT_EQ(filesInFolder(), (std::vector<std::string>{"scan_00000.h5", "scan_00001.h5"}));
  EXPECT_TRUE(objects(0).contains("/000/a/value"));
  EXPECT_TRUE(objects(1).contains("/001/a/value"));
}

// Something other than a file at the file's name is refused with the reason, never handed to the library,
// which would wait for ever on a pipe.
TEST_F(SaverTest, APipeAtTheFilesNameIsRefusedUnopened) {
  fs::create_directories(folder.string() + "/scan_000");
  ASSERT_EQ(::mkfifo(file(0).c_str(), 0600), 0);
  CoreNodeTree tree;
  tree["/a"] = makeNode<CoreDouble>({doubles({1.0})}, true);
  auto s = saver();
  EXPECT_EQ(testing::messageOf([&] { s.save(tree); }),
            "Could not open file '" + file(0) + "' for writing: it is a pipe, not a file.");
  EXPECT_EQ(filesInFolder(), std::vector<std::string>{"scan_00000.h5"});
}

TEST_F(SaverTest, StreamedColumnsGrowFromSaveToSave) {
  auto s = saver(FileStructure::OneFile, 0, true);
  for (const size_t count : {10u, 20u, 5u}) {
    CoreNodeTree tree;
    std::vector<double> chunk(count, static_cast<double>(count));
    tree["/a"] = makeNode<CoreDouble>({doubles(chunk)}, false);
    EXPECT_EQ(s.save(tree), 1u);
  }
  const auto o = objects();
  const auto& value = o.at("/000/a/value").as_object();
  EXPECT_EQ(canonical(value.at("shape")), canonical("[35]"));
  EXPECT_EQ(canonical(value.at("chunks")), canonical("[100]"));
  const auto& stored = value.at("values").as_array();
  EXPECT_EQ(stored.at(0), boost::json::value(10.0));
  EXPECT_EQ(stored.at(10), boost::json::value(20.0));
  EXPECT_EQ(stored.at(34), boost::json::value(5.0));
}

TEST_F(SaverTest, StreamedDatasetsAreChunkedAfterTheirFirstWrite) {
  HDF5FileCreator creator(folder.string(), "scan", 0, "scan", 0, true, "daq", DeviceType());
  fs::create_directories(folder.string() + "/scan_000");
  creator.openHDF5File();
  creator.streamingMode = true;
  for (const size_t count : {0u, 50u, 250u, 250000u}) {
    creator.writeDataToFile<double>(fmt::format("/n{}", count), {{"value", std::vector<double>(count, 1.0)}}, 1);
  }
  creator.commitFiles();
  const std::string header = testing::h5dumpHeader(file());
  for (const auto& [count, chunk] : {std::pair{0, 100}, {50, 100}, {250, 250}, {250000, 100000}}) {
    const size_t at = header.find(fmt::format("GROUP \"n{}\"", count));
    ASSERT_NE(at, std::string::npos);
    EXPECT_NE(header.find(fmt::format("CHUNKED ( {} )", chunk), at), std::string::npos) << count;
    EXPECT_NE(header.find(fmt::format("SIMPLE {{ ( {} ) / ( H5S_UNLIMITED ) }}", count), at), std::string::npos)
        << count;
  }
  EXPECT_EQ(header.find("COMPRESSION"), std::string::npos);
}

TEST_F(SaverTest, RootAndNodeAttributesAreWrittenOnce) {
  CoreNodeTree tree;
  tree["/a"] = makeNode<CoreDouble>({doubles({1.0})}, true);
  auto first = saver(FileStructure::OneFile, 0, false, "one");
  first.save(tree);
  const auto before = testing::readWithH5py(file());

  tree["/a"]->setTimeBase(1.0);
  auto second = saver(FileStructure::OneFile, 0, false, "two");
  second.save(tree);
  const auto after = testing::readWithH5py(file());
  EXPECT_EQ(canonical(after.at("root")), canonical(before.at("root")));
  EXPECT_EQ(after.at("root").at("module").at("value"), boost::json::value("one"));
  EXPECT_EQ(after.at("objects").at("/000/a").at("attrs").at("timebase").at("value"),
            boost::json::value(testing::kTestTimeBase));
}

TEST_F(SaverTest, ChunkHeaderAndSweeperHeaderCompoundsHaveTheirOffsets) {
  CoreNodeTree tree;
  tree["/a"] = makeNode<CoreDouble>({doubles({1.0})}, true);
  tree["/s"] = makeNode<CoreSweeperWave>({{CoreSweeperWave(CoreSweeperWave::Double, 1, 0, 0, 0)}}, true);
  auto s = saver();
  s.save(tree);
  const auto o = objects();
  const std::string expected = R"({"class": "compound", "size": 200, "members": [
      ["activerow", 0], ["bandwidth", 8], ["center", 24], ["changedtimestamp", 32], ["chunksizebytes", 40],
      ["color", 48], ["createdtimestamp", 56], ["dataloss", 64], ["flags", 68], ["gridcoldelta", 72],
      ["gridcoloffset", 80], ["gridcols", 88], ["griddirection", 92], ["gridmode", 96], ["gridoperation", 100],
      ["gridrepetitions", 104], ["gridrowdelta", 112], ["gridrowoffset", 120], ["gridrows", 128],
      ["groupindex", 132], ["mindelta", 136], ["moduleflags", 144], ["name", 152], ["nenbw", 160],
      ["ratechange", 168], ["status", 172], ["systemtime", 176], ["trigger", 184], ["triggernumber", 192]]})";
  EXPECT_EQ(canonical(o.at("/000/a/chunkheader").at("type")), canonical(expected));
  EXPECT_EQ(canonical(o.at("/000/a/chunkheader").at("shape")), canonical("[1]"));
  EXPECT_EQ(canonical(o.at("/000/s/sweeperheader").at("type")),
            canonical(R"({"class": "compound", "size": 16, "members": [["samplecount", 0], ["flags", 8],
                          ["sampleformat", 9], ["sweepmode", 10], ["bandwidthmode", 11]]})"));
  // The name is a variable-length string of the library's default character set.
  const std::string header = testing::h5dumpHeader(file());
  const size_t name = header.find("\"name\";");
  ASSERT_NE(name, std::string::npos);
  const std::string before = header.substr(header.rfind("H5T_STRING", name), name - header.rfind("H5T_STRING", name));
  EXPECT_NE(before.find("STRSIZE H5T_VARIABLE"), std::string::npos);
  EXPECT_NE(before.find("CSET H5T_CSET_ASCII"), std::string::npos);
}

TEST_F(SaverTest, ColumnsAreSplitIntoRowsOnlyWhenTheyFillThem) {
  auto rows = [](std::vector<CoreDouble> elements, uint32_t gridRows) {
    auto node = makeNode<CoreDouble>({std::move(elements)}, true);
    node->lastDataChunk().header->gridRows = gridRows;
    return node;
  };
  CoreNodeTree tree;
  tree["/full"] = rows(doubles({1, 2, 3, 4, 5, 6, 7, 8, 9}), 3);
  tree["/ragged"] = rows(doubles({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), 3);
  tree["/single"] = rows(doubles({1, 2, 3}), 1);
  logging::testing::LogCapture log;
  auto s = saver();
  s.save(tree);
  const auto o = objects();
  EXPECT_EQ(values(o, "/000/full/value"), canonical("[[1.0, 2.0, 3.0], [4.0, 5.0, 6.0], [7.0, 8.0, 9.0]]"));
  EXPECT_EQ(canonical(o.at("/000/full/timestamp").at("shape")), canonical("[3, 3]"));
  // Ten values do not fill three rows: nothing is dropped.
  EXPECT_EQ(canonical(o.at("/000/ragged/value").at("shape")), canonical("[10]"));
  EXPECT_NE(log.text().find("do not fill 3 rows"), std::string::npos);
  EXPECT_EQ(canonical(o.at("/000/single/value").at("shape")), canonical("[3]"));
}

TEST_F(SaverTest, LongColumnsFillTheirRowsAcrossWriteBlocks) {
  // 62 500 values per row: the writer's blocks of 100 000 values end within rows.
  std::vector<double> values(250000);
  for (size_t i = 0; i < values.size(); ++i) {
    values[i] = static_cast<double>(i);
  }
  auto node = makeNode<CoreDouble>({doubles(values, 0)}, true);
  node->lastDataChunk().header->gridRows = 4;
  CoreNodeTree tree;
  tree["/long"] = node;
  auto s = saver();
  s.save(tree);
  const auto o = objects();
  EXPECT_EQ(canonical(o.at("/000/long/value").at("shape")), canonical("[4, 62500]"));
  const auto& rows = o.at("/000/long/value").at("values").as_array();
  for (size_t row = 0; row < 4; ++row) {
    for (const size_t column : {size_t{0}, size_t{37499}, size_t{37500}, size_t{62499}}) {
      EXPECT_EQ(rows.at(row).at(column).to_number<double>(), static_cast<double>(row * 62500 + column));
    }
  }
  EXPECT_EQ(o.at("/000/long/timestamp").at("values").at(3).at(62499).to_number<uint64_t>(), 249999u);
}

TEST_F(SaverTest, ScopeWavesAreSplitOnlyAboveFourValues) {
  auto scope = [](size_t samples) {
    CoreScopeWave wave;
    wave.sampleformat = 2;
    wave.floatSamples.assign(samples, 1.0f);
    auto node = makeNode<CoreScopeWave>({{wave}}, true);
    node->lastDataChunk().header->gridRows = 4;
    return node;
  };
  CoreNodeTree tree;
  tree["/few"] = scope(4);
  tree["/many"] = scope(4096);
  auto s = saver();
  s.save(tree);
  const auto o = objects();
  EXPECT_EQ(canonical(o.at("/000/few/wave").at("shape")), canonical("[4]"));
  EXPECT_EQ(canonical(o.at("/000/few/channelscaling").at("shape")), canonical("[4]"));
  EXPECT_EQ(canonical(o.at("/000/many/wave").at("shape")), canonical("[4, 1024]"));
  EXPECT_EQ(s.fileCreator->rowSplitThreshold, 1u);
}

TEST_F(SaverTest, AnEmptyChunkWritesTheNewestValueOnceWithoutHeaders) {
  // The first chunk is empty; the newest value is the last one of the last chunk.
  auto node = makeNode<CoreDouble>({{}, doubles({7.0, 8.0}, 40)}, true);
  auto integers = makeNode<CoreInteger>({{}}, true);
  integers->setLastValue(CoreInteger(100, -3));
  CoreNodeTree tree;
  tree["/d"] = node;
  tree["/i"] = integers;
  auto s = saver();
  EXPECT_EQ(s.save(tree), 2u);
  const auto o = objects();
  EXPECT_EQ(values(o, "/000/d/value"), canonical("[8.0]"));
  EXPECT_EQ(values(o, "/000/d/timestamp"), canonical("[41]"));
  EXPECT_FALSE(o.contains("/000/d/chunkheader"));
  EXPECT_TRUE(o.at("/000/d").at("attrs").as_object().empty());
  EXPECT_EQ(values(o, "/000/i/value"), canonical("[-3]"));
  EXPECT_EQ(values(o, "/000/i/timestamp"), canonical("[100]"));

  // Saved again into the same group: the values stay.
  node->setLastValue(CoreDouble(1, 0.0));
  auto again = saver();
  again.save(tree);
  EXPECT_EQ(values(objects(), "/000/d/value"), canonical("[8.0]"));
}

TEST_F(SaverTest, GetBytesSavedAddsTheFilesOfTheSubFolder) {
  auto s = saver();
  {
    logging::testing::LogCapture log;
    EXPECT_EQ(s.getBytesSaved(), 0u);
    EXPECT_NE(log.text().find("Getting streaming folder size failed."), std::string::npos);
  }
  fs::create_directories(folder.string() + "/scan_000/inner");
  std::ofstream(folder.string() + "/scan_000/a.bin") << std::string(100, 'a');
  std::ofstream(folder.string() + "/scan_000/inner/b.bin") << std::string(50, 'b');
  EXPECT_EQ(s.getBytesSaved(), 150u);
}

TEST_F(SaverTest, CreatorComposesThePathFromItsCounters) {
  HDF5FileCreator creator("/data", "run", 7, "run", 12, false, "daq", DeviceType());
  EXPECT_EQ(creator.getAbsoluteFilePath(), "/data/run_007/run_00012.h5");
}

// --- failures -----------------------------------------------------------------------------------------------

// A tree whose second pass fails: the node /a/value would need a group where /a keeps its dataset "value".
CoreNodeTree failingInSecondPass() {
  CoreNodeTree tree;
  tree["/a"] = makeNode<CoreDouble>({doubles({1.0}), doubles({2.0})}, true, {10, 20});
  tree["/a/value"] = makeNode<CoreDouble>({doubles({3.0})}, true, {20});
  return tree;
}

TEST_F(SaverTest, AFailedSaveLeavesNoNewFileBehindAndNamesTheFile) {
  auto s = saver();
  try {
    s.save(failingInSecondPass());
    FAIL() << "the save succeeded";
  } catch (const Exception& error) {
    EXPECT_NE(std::string(error.what()).find("Unable to open the group \"/001/a/value\":"), std::string::npos)
        << error.what();
    EXPECT_NE(std::string(error.what()).find(file()), std::string::npos) << error.what();
  }
  // Neither the file nor its temporary form remains.
  EXPECT_TRUE(filesInFolder().empty());
  EXPECT_FALSE(s.fileCreator->file);
}

TEST_F(SaverTest, AFailedAppendKeepsTheEarlierDataReadable) {
  CoreNodeTree earlier;
  earlier["/z"] = makeNode<CoreDouble>({doubles({5.0})}, true);
  auto first = saver();
  first.save(earlier);

  auto s = saver();
  EXPECT_THROW(s.save(failingInSecondPass()), Exception);
  EXPECT_FALSE(s.fileCreator->file);
  EXPECT_EQ(filesInFolder(), std::vector<std::string>{"scan_00000.h5"});
  const auto o = objects();
  EXPECT_EQ(values(o, "/000/z/value"), canonical("[5.0]"));
  EXPECT_EQ(values(o, "/000/a/value"), canonical("[1.0]"));
}

TEST_F(SaverTest, AChunkedColumnOfAnotherLengthInTheSameGroupFails) {
  CoreNodeTree tree;
  tree["/a"] = makeNode<CoreDouble>({doubles({1.0, 2.0})}, true);
  auto first = saver();
  first.save(tree);
  // The same length is written in place.
  tree["/a"] = makeNode<CoreDouble>({doubles({3.0, 4.0})}, true);
  auto second = saver();
  second.save(tree);
  EXPECT_EQ(values(objects(), "/000/a/value"), canonical("[3.0, 4.0]"));

  tree["/a"] = makeNode<CoreDouble>({doubles({5.0})}, true);
  auto third = saver();
  try {
    third.save(tree);
    FAIL() << "the save succeeded";
  } catch (const h5::Hdf5Exception& error) {
    EXPECT_NE(std::string(error.what()).find("Unable to write the dataset \"/000/a/value\": inconsistent dimensions"), std::string::npos) << error.what();
    EXPECT_NE(std::string(error.what()).find(file()), std::string::npos) << error.what();
  }
  EXPECT_EQ(values(objects(), "/000/a/value"), canonical("[3.0, 4.0]"));
}

TEST_F(SaverTest, AFailingScopeWriteSetsTheRowThresholdBack) {
  CoreNodeTree blocking;
  blocking["/s/wave"] = makeNode<CoreDouble>({doubles({1.0})}, true);
  auto first = saver();
  first.save(blocking);

  CoreScopeWave wave;
  wave.sampleformat = 2;
  wave.floatSamples = {1.0f};
  CoreNodeTree tree;
  tree["/s"] = makeNode<CoreScopeWave>({{wave}}, true);
  auto s = saver();
  EXPECT_THROW(s.save(tree), h5::Hdf5Exception);
  EXPECT_EQ(s.fileCreator->rowSplitThreshold, 1u);
}

// A tree whose file holds every kind of record the writer makes: two chunk groups, attributes, both compound
// headers, text (in the global heap), a column of several chunks of storage and a streamed node.
CoreNodeTree everyKindOfRecord() {
  CoreNodeTree tree;
  tree["/dev1/demods/0/sample.x"] =
      makeNode<CoreDouble>({doubles(std::vector<double>(120000, 1.5)), doubles({2.0})}, true, {10, 20});
  tree["/dev1/sweep"] = makeNode<CoreSweeperWave>({{CoreSweeperWave(CoreSweeperWave::Double, 3, 0, 0, 0)}}, true);
  tree["/dev1/text"] = makeNode<CoreString>({{CoreString(5, "a text"), CoreString(6, "another")}}, true);
  tree["/dev1/streamed"] = makeNode<CoreDouble>({doubles({7.0, 8.0})}, false);
  return tree;
}

long openHdf5Objects() {
  return static_cast<long>(H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL));
}

// Whatever write the file system refuses (the first, one within the superblock's, one while a column is written,
// one of the records written at the close), the save raises the system's reason with the file's name, the
// library holds no object of it any more and nothing of the file is left; both file structures, the second
// writing a file per pass. A save with room afterwards writes the whole tree.
TEST_F(SaverTest, ASaveThatRunsOutOfRoomAnywhereClosesItsFileAndLeavesNothing) {
  for (const FileStructure structure : {FileStructure::OneFile, FileStructure::FilePerChunk}) {
    SCOPED_TRACE(structure == FileStructure::OneFile ? "one file" : "a file per pass");
    int64_t needed = 0;
    {
      const testing::SaveRoom counting;
      saver(structure).save(everyKindOfRecord());
      needed = counting.used();
    }
    const std::vector<std::string> written = filesInFolder();
    const auto good = objects();
    fs::remove_all(folder.string() + "/scan_000");
    // Rooms across the whole save, and the last bytes of the close.
    std::vector<int64_t> rooms;
    constexpr int64_t kPoints = 40;
    for (int64_t point = 0; point < kPoints; ++point) {
      rooms.push_back(needed * point / kPoints + (point % 7));
    }
    for (const int64_t short_ : {2000, 500, 100, 1}) {
      rooms.push_back(needed - short_);
    }
    for (const int64_t room : rooms) {
      SCOPED_TRACE(std::to_string(room) + " of " + std::to_string(needed) + " bytes");
      {
        const testing::SaveRoom limited(room);
        auto s = saver(structure);
        try {
          s.save(everyKindOfRecord());
          ADD_FAILURE() << "the save went through";
        } catch (const h5::Hdf5Exception& error) {
          const std::string text = error.what();
          EXPECT_NE(text.find(folder.string() + "/scan_000/scan_0000"), std::string::npos) << text;
          EXPECT_NE(text.find(": No space left on device"), std::string::npos) << text;
        }
        EXPECT_EQ(openHdf5Objects(), 0);
      }
      EXPECT_TRUE(filesInFolder().empty());
    }
    auto s = saver(structure);
    s.save(everyKindOfRecord());
    EXPECT_EQ(filesInFolder(), written);
    EXPECT_EQ(canonical(boost::json::value(objects())), canonical(boost::json::value(good)));
    fs::remove_all(folder.string() + "/scan_000");
  }
}

// Saves that ran out of room at their file's creation and part-way leave the library able to end with the
// process: a process that made them exits cleanly, with nothing on its standard error stream (the library's
// end closed such a file a second time and crashed). In a process of its own, a fresh one (threadsafe style),
// so that its exit is its own.
TEST_F(SaverTest, AProcessWhoseSavesRanOutOfRoomEndsCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto saveRunningOutOfRoom = [this] {
    for (const int64_t room : {0, 100, 3000, 20000, 200000}) {
      const testing::SaveRoom limited(room);
      try {
        saver().save(everyKindOfRecord());
        return false;
      } catch (const h5::Hdf5Exception&) {
      }
    }
    saver().save(everyKindOfRecord());
    return openHdf5Objects() == 0;
  };
  EXPECT_EXIT(std::exit(saveRunningOutOfRoom() ? 0 : 1), ::testing::ExitedWithCode(0), "^$");
}

// A new file is written only through the open file that holds its lock, also when it is opened again within its
// save: where a lock binds each handle (a share of a Windows server), a second open of the file could not write.
TEST_F(SaverTest, ANewFileIsWrittenThroughItsLock) {
  HDF5FileCreator creator(folder.string(), "scan", 0, "scan", 0, true, "daq", DeviceType());
  fs::create_directories(folder.string() + "/scan_000");
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    creator.openHDF5File();
    creator.writeDataToFile<double>(fmt::format("/n{}", pass), {{"value", std::vector<double>(10, 1.0)}}, 1);
    const std::vector<std::string> names = filesInFolder();
    ASSERT_EQ(names.size(), 1u);
    const testing::LockHolders holders = testing::lockHoldersOf(folder.string() + "/scan_000/" + names.front());
    EXPECT_EQ(holders.others, 0);
    // The saver's own and the library's.
    EXPECT_EQ(holders.holding, 2);
    creator.closeFile();
  }
  creator.commitFiles();
  const boost::json::object stored = objects();
  EXPECT_TRUE(stored.contains("/n0/value") && stored.contains("/n1/value")) << boost::json::serialize(stored);
}

// A file being written is locked as the library's own driver locks it: a reader (h5py, the loader) is refused
// rather than shown a file half written, and reads it once it is closed.
TEST_F(SaverTest, AFileBeingWrittenIsLockedAgainstReaders) {
  if (fileLockingOff()) {
    GTEST_SKIP() << "file locking is switched off (HDF5_USE_FILE_LOCKING=FALSE)";
  }
  CoreNodeTree tree;
  tree["/a"] = makeNode<CoreDouble>({doubles({1.0})}, true);
  saver().save(tree);
  HDF5FileCreator creator(folder.string(), "scan", 0, "scan", 0, true, "daq", DeviceType());
  creator.openHDF5File();
  try {
    h5::File::open(file(), h5::File::Mode::ReadOnly, file());
    ADD_FAILURE() << "a file being written was opened for reading";
  } catch (const h5::Hdf5Exception& error) {
    EXPECT_NE(std::string(error.what()).find("lock"), std::string::npos) << error.what();
  }
  creator.closeFile();
  EXPECT_NO_THROW(h5::File::open(file(), h5::File::Mode::ReadOnly, file()));
}

// A recording saved save by save into one file (the save engine's way) meets saves that run out of room
// whenever they write: the file stays as the saves before them left it (nothing of a failed save reaches its
// records), and the next save with room goes on in the next file, so that no file's columns go on across
// what the failed saves lost.
TEST_F(SaverTest, AGrowingFileKeepsItsRecordsThroughSavesThatRunOutOfRoom) {
  const auto moment = [](uint64_t created) {
    CoreNodeTree tree;
    tree["/dev1/x"] = makeNode<CoreDouble>(
        {doubles(std::vector<double>(20000, static_cast<double>(created)), created * 100000)}, true, {created});
    return tree;
  };
  auto s = saver(FileStructure::OneFile, 0, true);
  s.growColumns = true;
  s.save(moment(1));
  for (const int64_t room : {0, 100, 5000, 100000, 160000}) {
    SCOPED_TRACE(room);
    const testing::SaveRoom limited(room);
    EXPECT_THROW(s.save(moment(2)), h5::Hdf5Exception);
    EXPECT_EQ(openHdf5Objects(), 0);
  }
  s.save(moment(3));
  s.save(moment(4));
  EXPECT_EQ(filesInFolder(), (std::vector<std::string>{"scan_00000.h5", "scan_00001.h5"}));
  const auto first = objects(0).at("/000/dev1/x/value").at("values").as_array();
  ASSERT_EQ(first.size(), 20000u);
  EXPECT_EQ(first.front().to_number<double>(), 1.0);
  EXPECT_EQ(first.back().to_number<double>(), 1.0);
  const auto next = objects(1).at("/000/dev1/x/value").at("values").as_array();
  ASSERT_EQ(next.size(), 40000u);
  EXPECT_EQ(next.front().to_number<double>(), 3.0);
  EXPECT_EQ(next.back().to_number<double>(), 4.0);
}

// A reader that holds a growing file open (h5py locks what it reads) is waited for; one that holds it longer
// than the wait has the save go on in the next file, with a warning that names the system's reason, and
// nothing is lost. The file the reader held is not appended to again.
TEST_F(SaverTest, AFileAReaderHoldsIsWaitedForOrLeftForTheNextFile) {
  if (fileLockingOff()) {
    GTEST_SKIP() << "file locking is switched off (HDF5_USE_FILE_LOCKING=FALSE)";
  }
  logging::testing::LogCapture log;
  const auto moment = [](double value) {
    CoreNodeTree tree;
    tree["/dev1/x"] = makeNode<CoreDouble>({doubles({value, value})}, false);
    return tree;
  };
  auto s = saver(FileStructure::OneFile, 0, true);
  s.save(moment(1.0));
  const auto holdFor = [&](int number, std::chrono::milliseconds time) {
    const int fd = ::open(file(number).c_str(), O_RDONLY);
    EXPECT_EQ(::flock(fd, LOCK_SH), 0);
    return std::thread([fd, time] {
      std::this_thread::sleep_for(time);
      ::close(fd);
    });
  };
  std::thread briefly = holdFor(0, std::chrono::milliseconds(200));
  s.save(moment(2.0));
  briefly.join();
  EXPECT_EQ(values(objects(0), "/000/dev1/x/value"), canonical("[1.0, 1.0, 2.0, 2.0]"));
  EXPECT_EQ(log.text().find("locked"), std::string::npos) << log.text();

  s.fileCreator->lockWait = std::chrono::milliseconds(50);
  std::thread longer = holdFor(0, std::chrono::milliseconds(300));
  s.save(moment(3.0));
  longer.join();
  s.save(moment(4.0));
  EXPECT_EQ(filesInFolder(), (std::vector<std::string>{"scan_00000.h5", "scan_00001.h5"}));
  EXPECT_EQ(values(objects(0), "/000/dev1/x/value"), canonical("[1.0, 1.0, 2.0, 2.0]"));
  EXPECT_EQ(values(objects(1), "/000/dev1/x/value"), canonical("[3.0, 3.0, 4.0, 4.0]"));
  EXPECT_NE(log.text().find("Warning: Unable to open the file \"" + file(0) +
                            "\": another program holds it open and locked (Resource temporarily unavailable); the "
                            "save goes on in the next file, '" + file(1) + "'."),
            std::string::npos)
      << log.text();
}

// A series of saves checks its folder once, but a folder removed (or replaced by a file) between two saves
// is made again, or named in the error.
TEST_F(SaverTest, AFolderRemovedBetweenSavesIsMadeAgain) {
  HDF5Interface s = saver();
  CoreNodeTree tree;
  tree["/a"] = makeNode<CoreDouble>({doubles({1.0})}, true, {1});
  s.groupOffset += s.save(tree);
  fs::remove_all(folder.string() + "/scan_000");
  tree["/a"] = makeNode<CoreDouble>({doubles({2.0})}, true, {2});
  s.groupOffset += s.save(tree);
  EXPECT_EQ(filesInFolder(), std::vector<std::string>{"scan_00000.h5"});
  const auto saved = objects();
  EXPECT_FALSE(saved.contains("/000/a"));
  EXPECT_TRUE(saved.contains("/001/a")) << boost::json::serialize(saved);

  fs::remove_all(folder.string() + "/scan_000");
  std::ofstream(folder.string() + "/scan_000") << "x";
  try {
    s.save(tree);
    FAIL() << "the save succeeded";
  } catch (const Exception& error) {
    EXPECT_NE(std::string(error.what()).find(folder.string() + "/scan_000"), std::string::npos) << error.what();
  }
}

TEST_F(SaverTest, AFolderThatCannotBeMadeIsNamed) {
  std::ofstream(folder.string() + "/blocker") << "x";
  HDF5Interface s(folder.string() + "/blocker", "scan", 0, "daq", DeviceType(), 0, false, FileStructure::OneFile);
  CoreNodeTree tree;
  tree["/a"] = makeNode<CoreDouble>({doubles({1.0})}, true);
  try {
    s.save(tree);
    FAIL() << "the save succeeded";
  } catch (const Exception& error) {
    EXPECT_NE(std::string(error.what()).find(folder.string() + "/blocker"), std::string::npos) << error.what();
  }
}

}  // namespace
}  // namespace oxmira
