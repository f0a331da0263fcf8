// The loader, on files made with the HDF5 C library directly (and on files the saver wrote): the checks
// before anything is loaded, the walk, the three loadable node types, and hostile files.

#include <gtest/gtest.h>
#include <hdf5.h>
#include <sys/stat.h>

#include <boost/filesystem/operations.hpp>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "device/types/device_type.h"
#include "errors/exception.h"
#include "hdf5_test_support.h"
#include "modules/common/hdf5_interface/hdf5_interface.h"
#include "modules/common/hdf5_interface/hdf5_loader.h"
#include "nodes/common/core_node_tree.h"
#include "nodes/common/core_scalar.h"
#include "nodes/common/core_scope_wave.h"
#include "nodes/common/instances/core_sweeper_wave.h"

namespace oxmira {
namespace {

using testing::makeNode;
using testing::TempDir;

// The "chunkheader" record at the offsets of the saved format.
struct FixtureChunkHeader {
  uint32_t activerow;
  double bandwidth;
  // Fills the offsets 16 to 23, which belong to no member of the HDF5 type. Without it "center"
  // and all later members would move down by eight bytes.
  uint8_t unused[8];
  double center;
  uint64_t changedtimestamp;
  uint64_t chunksizebytes;
  uint32_t color;
  uint64_t createdtimestamp;
  uint8_t dataloss;
  uint32_t flags;
  double gridcoldelta;
  double gridcoloffset;
  uint32_t gridcols;
  uint32_t griddirection;
  uint32_t gridmode;
  uint32_t gridoperation;
  uint32_t gridrepetitions;
  double gridrowdelta;
  double gridrowoffset;
  uint32_t gridrows;
  uint32_t groupindex;
  uint64_t mindelta;
  uint32_t moduleflags;
  // In memory, a variable-length HDF5 string is a pointer to its characters. The record does not
  // own them, so they have to live until the record is written.
  const char* name;
  double nenbw;
  uint8_t ratechange;
  uint32_t status;
  uint64_t systemtime;
  uint64_t trigger;
  uint64_t triggernumber;
};
// The compiler's own padding is part of the layout, and the offsets count on 8-byte pointers. A
// member added or moved by mistake stops the build here and does not silently shift the record.
static_assert(sizeof(FixtureChunkHeader) == 200 && offsetof(FixtureChunkHeader, name) == 152);

// Builds a file with the C library, object by object.
class Fixture {
 public:
  // An existing file of that name is replaced. The body turns off the library's printing of
  // errors, which would otherwise fill the test output whenever a load is meant to fail.
  explicit Fixture(const std::string& path) : file_(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT)) {
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  }
  // The tests keep each fixture in a block of its own, so that the file is closed, and thus
  // complete on disk, before the loader opens it.
  ~Fixture() { H5Fclose(file_); }
  hid_t id() const { return file_; }

  // The three root attributes that the loader checks before it looks at any node. The defaults
  // match those of LoaderTest::load(), so a test names only what it wants to differ.
  void rootAttributes(const std::string& version = "1.0", const std::string& deviceType = "NX4",
                      const std::string& module = "scope") {
    text("/", "Kestro HDF5 Version", version);
    text("/", "devicetype", deviceType);
    text("/", "module", module);
  }
  void text(const std::string& object, const std::string& name, const std::string& value) {
    const hid_t type = H5Tcopy(H5T_C_S1);
    H5Tset_size(type, H5T_VARIABLE);
    H5Tset_cset(type, H5T_CSET_UTF8);
    attribute(object, name, type, [&](hid_t attribute) {
      // For a variable-length type H5Awrite() expects the address of a pointer to the characters,
      // not the characters themselves.
      const char* data = value.c_str();
      H5Awrite(attribute, type, &data);
    });
    H5Tclose(type);
  }
  void number(const std::string& object, const std::string& name, double value) {
    attribute(object, name, H5T_NATIVE_DOUBLE, [&](hid_t attribute) { H5Awrite(attribute, H5T_NATIVE_DOUBLE, &value); });
  }
  void group(const std::string& path) {
    const hid_t links = H5Pcreate(H5P_LINK_CREATE);
    // Missing parents are created as well, so a path such as /000/dev1234/x works in an empty
    // file. The last group itself must not exist yet.
    H5Pset_create_intermediate_group(links, 1);
    // The handle from the creation is closed at once. HDF5 keeps a file open as long as an object
    // in it is open, so a forgotten handle would outlast the fixture's H5Fclose().
    H5Gclose(H5Gcreate2(file_, path.c_str(), links, H5P_DEFAULT, H5P_DEFAULT));
    H5Pclose(links);
  }
  // One type describes both the file and the memory, so T must have exactly its layout, and values
  // must hold as many elements as the dimensions multiply to, or none.
  template <typename T>
  void dataset(const std::string& path, hid_t type, const std::vector<hsize_t>& dims, const std::vector<T>& values) {
    const hid_t links = H5Pcreate(H5P_LINK_CREATE);
    H5Pset_create_intermediate_group(links, 1);
    const hid_t space = H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr);
    const hid_t set = H5Dcreate2(file_, path.c_str(), type, space, links, H5P_DEFAULT, H5P_DEFAULT);
    // Without values the dataset is created but not written. It then claims its dimensions with no
    // data behind them, which the test of the huge dataset relies on.
    if (!values.empty()) {
      H5Dwrite(set, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
    }
    H5Dclose(set);
    H5Sclose(space);
    H5Pclose(links);
  }
  // Writes one compound record as the dataset "chunkheader". The group may be missing, since
  // dataset() creates the parents.
  void chunkHeader(const std::string& group, const std::string& name, uint32_t gridRows = 0) {
    const hid_t text = H5Tcopy(H5T_C_S1);
    H5Tset_size(text, H5T_VARIABLE);
    const hid_t type = H5Tcreate(H5T_COMPOUND, sizeof(FixtureChunkHeader));
// The name in the file and the offset in the struct both come from the same word, so they cannot
// drift apart; only the HDF5 type has to be matched to the field by hand.
#define OXMIRA_FIXTURE_MEMBER(member, hdf5Type) \
  H5Tinsert(type, #member, offsetof(FixtureChunkHeader, member), hdf5Type)
    OXMIRA_FIXTURE_MEMBER(activerow, H5T_NATIVE_UINT32);
    OXMIRA_FIXTURE_MEMBER(bandwidth, H5T_NATIVE_DOUBLE);
    OXMIRA_FIXTURE_MEMBER(center, H5T_NATIVE_DOUBLE);
    OXMIRA_FIXTURE_MEMBER(changedtimestamp, H5T_NATIVE_UINT64);
    OXMIRA_FIXTURE_MEMBER(chunksizebytes, H5T_NATIVE_UINT64);
    OXMIRA_FIXTURE_MEMBER(color, H5T_NATIVE_UINT32);
    OXMIRA_FIXTURE_MEMBER(createdtimestamp, H5T_NATIVE_UINT64);
    OXMIRA_FIXTURE_MEMBER(dataloss, H5T_NATIVE_UINT8);
    OXMIRA_FIXTURE_MEMBER(flags, H5T_NATIVE_UINT32);
    OXMIRA_FIXTURE_MEMBER(gridcoldelta, H5T_NATIVE_DOUBLE);
    OXMIRA_FIXTURE_MEMBER(gridcoloffset, H5T_NATIVE_DOUBLE);
    OXMIRA_FIXTURE_MEMBER(gridcols, H5T_NATIVE_UINT32);
    OXMIRA_FIXTURE_MEMBER(griddirection, H5T_NATIVE_UINT32);
    OXMIRA_FIXTURE_MEMBER(gridmode, H5T_NATIVE_UINT32);
    OXMIRA_FIXTURE_MEMBER(gridoperation, H5T_NATIVE_UINT32);
    OXMIRA_FIXTURE_MEMBER(gridrepetitions, H5T_NATIVE_UINT32);
    OXMIRA_FIXTURE_MEMBER(gridrowdelta, H5T_NATIVE_DOUBLE);
    OXMIRA_FIXTURE_MEMBER(gridrowoffset, H5T_NATIVE_DOUBLE);
    OXMIRA_FIXTURE_MEMBER(gridrows, H5T_NATIVE_UINT32);
    OXMIRA_FIXTURE_MEMBER(groupindex, H5T_NATIVE_UINT32);
    OXMIRA_FIXTURE_MEMBER(mindelta, H5T_NATIVE_UINT64);
    OXMIRA_FIXTURE_MEMBER(moduleflags, H5T_NATIVE_UINT32);
    OXMIRA_FIXTURE_MEMBER(name, text);
    OXMIRA_FIXTURE_MEMBER(nenbw, H5T_NATIVE_DOUBLE);
    OXMIRA_FIXTURE_MEMBER(ratechange, H5T_NATIVE_UINT8);
    OXMIRA_FIXTURE_MEMBER(status, H5T_NATIVE_UINT32);
    OXMIRA_FIXTURE_MEMBER(systemtime, H5T_NATIVE_UINT64);
    OXMIRA_FIXTURE_MEMBER(trigger, H5T_NATIVE_UINT64);
    OXMIRA_FIXTURE_MEMBER(triggernumber, H5T_NATIVE_UINT64);
#undef OXMIRA_FIXTURE_MEMBER
    // All other fields are zero. Those set below have values that differ from zero so that a test
    // can tell whether the loader took them over.
    FixtureChunkHeader record{};
    record.createdtimestamp = 12345;
    // The pointer is borrowed from the parameter; that is enough, as the record is written before
    // this method returns.
    record.name = name.c_str();
    // The loader is expected not to take this over: a loaded chunk has status 0.
    record.status = 7;
    record.gridrows = gridRows;
    record.bandwidth = 3.5;
    record.dataloss = 1;
    record.mindelta = 16;
    record.trigger = 9;
    dataset(group + "/chunkheader", type, {1}, std::vector<FixtureChunkHeader>{record});
    H5Tclose(type);
    H5Tclose(text);
  }
  // A group with "nodetype", "timebase" and a chunk header.
  void nodeGroup(const std::string& path, const std::string& nodeType, uint32_t gridRows = 0) {
    // The group has to come first, because an attribute can be attached only to an object that
    // exists.
    group(path);
    text(path, "nodetype", nodeType);
    number(path, "timebase", 5e-9);
    chunkHeader(path, "stored", gridRows);
  }
  // The two columns take their lengths from their own vectors, so a test can give them different
  // lengths on purpose.
  void doubleNode(const std::string& path, const std::vector<double>& values, std::vector<uint64_t> timestamps) {
    nodeGroup(path, "CoreDouble");
    dataset(path + "/value", H5T_NATIVE_DOUBLE, {values.size()}, values);
    dataset(path + "/timestamp", H5T_NATIVE_UINT64, {timestamps.size()}, timestamps);
  }
  // A scope wave node with every column; the "wave" and "channelenable" columns as given.
  void scopeNode(const std::string& path, hid_t waveType = H5T_NATIVE_FLOAT, size_t channelEnables = 4) {
    nodeGroup(path, "vxScopeWave");
    for (const char* name : {"timestamp", "firstsampletimestamp", "triggertimestamp", "totalsamples"}) {
      // The columns of one kind share a value, 21 for the 64-bit ones and 3 for the 32-bit ones,
      // so these numbers do not show a mix-up between two columns of the same kind.
      dataset(path + "/" + name, H5T_NATIVE_UINT64, {1}, std::vector<uint64_t>{21});
    }
    for (const char* name : {"enabledchannels", "sequencenumber", "segmentnumber", "totalsegments", "blocknumber",
                             "samplecount"}) {
      dataset(path + "/" + name, H5T_NATIVE_UINT32, {1}, std::vector<uint32_t>{3});
    }
    for (const char* name : {"dt", "centerfrequency"}) {
      dataset(path + "/" + name, H5T_NATIVE_DOUBLE, {1}, std::vector<double>{0.125});
    }
    dataset(path + "/channeloffset", H5T_NATIVE_DOUBLE, {4}, std::vector<double>{1, 2, 3, 4});
    dataset(path + "/channelscaling", H5T_NATIVE_FLOAT, {4}, std::vector<float>{0.5f, 1, 1, 1});
    // The count is a parameter so that a test can write fewer than the four values the loader asks
    // for.
    dataset(path + "/channelenable", H5T_NATIVE_UINT8, {channelEnables}, std::vector<uint8_t>(channelEnables, 1));
    for (const char* name : {"channelinput", "channelbwlimit", "channelmath"}) {
      dataset(path + "/" + name, H5T_NATIVE_UINT8, {4}, std::vector<uint8_t>{0, 1, 2, 3});
    }
    for (const char* name : {"triggerenable", "triggerinput", "datatransfermode", "blockmarker", "flags",
                             "sampleformat"}) {
      dataset(path + "/" + name, H5T_NATIVE_UINT8, {1}, std::vector<uint8_t>{2});
    }
    // A positive result means that the types are equal; zero means different and a negative number
    // an error. Anything but float is written from int16_t values, so waveType must then be a
    // 16-bit integer type.
    if (H5Tequal(waveType, H5T_NATIVE_FLOAT) > 0) {
      dataset(path + "/wave", waveType, {3}, std::vector<float>{1.5f, 2.5f, 3.5f});
    } else {
      dataset(path + "/wave", waveType, {3}, std::vector<int16_t>{1, 2, 3});
    }
  }

 private:
  // Opens a scalar attribute, lets the caller write the value, and closes the handles again. It is
  // a template on the writer because text and numbers pass their data to H5Awrite() differently.
  template <typename Write>
  void attribute(const std::string& object, const std::string& name, hid_t type, Write write) {
    const hid_t space = H5Screate(H5S_SCALAR);
    const hid_t attribute = H5Acreate_by_name(file_, object.c_str(), name.c_str(), type, space, H5P_DEFAULT,
                                              H5P_DEFAULT, H5P_DEFAULT);
    write(attribute);
    H5Aclose(attribute);
    H5Sclose(space);
  }

  hid_t file_;
};

// Each test gets a new folder and an empty tree. All loads within one test go into the same tree,
// so what an earlier load left there is still present for the next one.
class LoaderTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name = "fixture.h5") const { return folder.string() + "/" + name; }
  std::vector<std::string> load(const std::string& file, const std::string& module = "scope",
                                DeviceFamily family = DeviceFamily::Nx4, const std::string& deviceId = "dev1234") {
    // The 1000 is the base of the created timestamps: each loaded chunk gets 1000 plus the next
    // value of the loader's counter. The result lists the paths of the loaded nodes, with deviceId
    // in place of the device stored in the file.
    return loadHDF5file(tree, file, 1000, module, deviceId, DeviceType(family));
  }
  // The refusal's text; fails the test when the file loads. Every refusal names the file.
  std::string refusal(const std::string& file, const std::string& module = "scope",
                      DeviceFamily family = DeviceFamily::Nx4) {
    // Only the project's own Exception counts as a refusal; any other exception leaves the method
    // and fails the test.
    try {
      load(file, module, family);
    } catch (const Exception& error) {
      const std::string what = error.what();
      EXPECT_NE(what.find(file), std::string::npos) << what;
      return what;
    }
    // The empty text returned after this cannot match a message, so the caller's own check fails
    // too and shows which refusal was missing.
    ADD_FAILURE() << "the file loaded";
    return {};
  }
  // A missing path makes at() throw, and a node of another element type makes the cast to a
  // reference throw, so a wrong result ends the test and is not read as something else.
  template <typename T>
  const VxData<T>& node(const std::string& nodePath) {
    return dynamic_cast<const VxData<T>&>(*tree.at(nodePath));
  }

  TempDir folder;
  CoreNodeTree tree;
};

TEST_F(LoaderTest, TheFormatVersionMustLieBetweenZeroAndOneNinetyNine) {
  // Text that is no number at all is accepted, whereas "nan", which parses as a number but lies in
  // no range, is refused. The bounds are tested from both sides: 1.99 loads, 2.0 and -0.5 do not.
  for (const auto& [version, loads] : {std::pair<std::string, bool>{"1.0", true},
                                       {"1.99", true},
                                       {"not a number", true},
                                       {"2.0", false},
                                       {"-0.5", false},
                                       {"nan", false}}) {
    const std::string file = path(std::to_string(loads) + version + ".h5");
    {
      Fixture fixture(file);
      fixture.rootAttributes(version);
    }
    if (loads) {
      // The file holds root attributes but no nodes, so this also shows that a file without any
      // data loads without an error.
      EXPECT_NO_THROW(load(file)) << version;
    } else {
      EXPECT_EQ(refusal(file).find("Loading supported only for KestroHDF5Version 0.000000 to 1.990000"), 0u)
          << version;
    }
  }
}

TEST_F(LoaderTest, AnotherFamilyOrModuleIsRefusedBeforeTheTreeChanges) {
  {
    Fixture fixture(path());
    fixture.rootAttributes("1.0", "KVT", "scope");
    fixture.doubleNode("/000/dev1234/x", {1.0}, {1});
  }
  // The file is from a KVT device and load() passes Nx4 by default, so the family alone causes
  // this refusal.
  EXPECT_EQ(refusal(path()).find("Loading only allowed for same device families"), 0u);
  // The family matches this time, so the check of the module is reached: the file says "scope",
  // the caller "sweep".
  EXPECT_EQ(refusal(path(), "sweep", DeviceFamily::Kvt).find("Loading data from different module."), 0u);
  EXPECT_TRUE(tree.empty());
  // The same file loads once both match, which proves that the two refusals came from the
  // arguments and not from the content.
  EXPECT_EQ(load(path(), "scope", DeviceFamily::Kvt), std::vector<std::string>{"/dev1234/x"});
}

TEST_F(LoaderTest, DataOutsideNodeGroupsIsRefused) {
  {
    Fixture fixture(path("root.h5"));
    fixture.rootAttributes();
    // The dataset lies directly in the root, above any chunk group or node.
    fixture.dataset("/stray", H5T_NATIVE_DOUBLE, {1}, std::vector<double>{1});
  }
  {
    // An integer node: its datasets lie in a group without "nodetype".
    Fixture fixture(path("integer.h5"));
    fixture.rootAttributes();
    fixture.group("/000/dev1234/x");
    fixture.dataset("/000/dev1234/x/value", H5T_NATIVE_INT64, {1}, std::vector<int64_t>{1});
  }
  for (const char* name : {"root.h5", "integer.h5"}) {
    EXPECT_EQ(refusal(path(name)).find("Cannot load file, found data outside of nodes."), 0u) << name;
  }
}

TEST_F(LoaderTest, OnlyScopeSweeperAndDoubleNodesLoad) {
  {
    Fixture fixture(path());
    fixture.rootAttributes();
    // The group is complete and its type is one the saver writes, but the loader has no reader for
    // it. The message differs from the one for a group with no "nodetype" at all.
    fixture.nodeGroup("/000/dev1234/demods/0/sample", "CoreDemodSample");
  }
  EXPECT_EQ(refusal(path()).find("Unknown node type. Cannot load file."), 0u);
}

TEST_F(LoaderTest, ANodeOfSeveralChunkGroupsGetsOneChunkPerGroup) {
  {
    Fixture fixture(path());
    fixture.rootAttributes();
    fixture.doubleNode("/000/dev1234/demods/0/rate", {1.0, 2.0}, {10, 11});
    fixture.doubleNode("/001/dev1234/demods/0/rate", {3.0}, {12});
    // Chunk groups from 1000 on: the node path starts after the chunk group, whatever its digits, and the
    // groups load in the order of their numbers, not of their names.
    fixture.doubleNode("/1000/dev1234/demods/0/rate", {4.0}, {13});
    fixture.doubleNode("/200/dev1234/demods/0/rate", {3.5}, {12});
  }
  // The counter is shared by the whole process, so its value depends on the loads that ran before.
  // The test reads it first and checks just the differences.
  const uint32_t before = HDF5Loader::counter_i.load();
  // Four groups hold the same node, yet its path is returned once, with dev1234 replaced by
  // dev2000.
  EXPECT_EQ(load(path(), "scope", DeviceFamily::Nx4, "dev2000"), std::vector<std::string>{"/dev2000/demods/0/rate"});
  ASSERT_EQ(tree.size(), 1u);
  const auto& rate = node<CoreDouble>("/dev2000/demods/0/rate");
  ASSERT_EQ(rate.size(), 4u);
  EXPECT_TRUE(rate.isChunked());
  EXPECT_EQ(rate.timeBase(), 5e-9);
  std::vector<double> values;
  std::vector<uint64_t> created;
  for (const auto& chunk : rate) {
    // Collects the values across the chunk borders, in order. The first chunk gives two of them,
    // the others one each, so five values stand against four created timestamps.
    for (const CoreDouble& element : chunk->data) {
      values.push_back(element.value);
    }
    created.push_back(chunk->header->createdTimestamp);
    // The name is the stored one with "loaded " in front, so a loaded chunk can be told from a
    // measured one.
    EXPECT_EQ(chunk->header->name, "loaded stored");
    EXPECT_EQ(chunk->header->status, 0u);
    EXPECT_EQ(chunk->header->bandwidth, 3.5);
    // Some fields of the record go to the time information of the chunk and not to its header:
    // "dataloss" 1 becomes true and "mindelta" 16 becomes the timestamp delta.
    EXPECT_TRUE(chunk->time.dataLoss);
    EXPECT_EQ(chunk->time.timestampDelta, 16u);
  }
  EXPECT_EQ(values, (std::vector<double>{1.0, 2.0, 3.0, 3.5, 4.0}));
  EXPECT_EQ(created,
            (std::vector<uint64_t>{1000 + before + 1, 1000 + before + 2, 1000 + before + 3, 1000 + before + 4}));
  // The last chunk comes from group 1000. An order by name would put 200 last and give 12.
  EXPECT_EQ(rate.back()->data.back().timestamp, 13u);

  // A second load continues the count.
  CoreNodeTree other;
  loadHDF5file(other, path(), 0, "scope", "dev1", DeviceType(DeviceFamily::Nx4));
  // The base is 0 this time. The first load used the counts 1 to 4 and this one 5 to 8, so the
  // last chunk gets before + 8.
  EXPECT_EQ(dynamic_cast<const VxData<CoreDouble>&>(*other.at("/dev1/demods/0/rate")).back()->header->createdTimestamp,
            before + 8);
}

TEST_F(LoaderTest, DoublesAreReadByTheRankOfTheirDatasets) {
  {
    Fixture fixture(path());
    fixture.rootAttributes();
    // The header says two rows and the datasets really have two dimensions, 2 by 2.
    fixture.nodeGroup("/000/dev1234/rows", "CoreDouble", 2);
    fixture.dataset("/000/dev1234/rows/value", H5T_NATIVE_DOUBLE, {2, 2}, std::vector<double>{1, 2, 3, 4});
    fixture.dataset("/000/dev1234/rows/timestamp", H5T_NATIVE_UINT64, {2, 2}, std::vector<uint64_t>{5, 6, 7, 8});
    // Rows in the header, but one-dimensional columns (values that did not fill the rows).
    fixture.nodeGroup("/000/dev1234/ragged", "CoreDouble", 2);
    fixture.dataset("/000/dev1234/ragged/value", H5T_NATIVE_DOUBLE, {3}, std::vector<double>{1, 2, 3});
    fixture.dataset("/000/dev1234/ragged/timestamp", H5T_NATIVE_UINT64, {3}, std::vector<uint64_t>{5, 6, 7});
    // Two values but a single timestamp, so the pairs cannot be formed and this node is refused.
    fixture.doubleNode("/000/dev1234/short", {1, 2}, {5});
  }
  // The refusal of this one node ends the load, but the two nodes read before it stay in the tree,
  // which is what the checks below use.
  EXPECT_NE(refusal(path()).find("2 values of \"/000/dev1234/short\" have 1 timestamps"), std::string::npos);
  const auto& rows = node<CoreDouble>("/dev1234/rows").back()->data;
  ASSERT_EQ(rows.size(), 4u);
  // The rows are read one after the other: index 2 is the first element of the second row, value 3
  // with timestamp 7.
  EXPECT_EQ(rows[2].value, 3.0);
  EXPECT_EQ(rows[2].timestamp, 7u);
  EXPECT_EQ(node<CoreDouble>("/dev1234/ragged").back()->data.size(), 3u);
}

TEST_F(LoaderTest, ScopeWavesLoadFromFloatSamplesOnly) {
  {
    Fixture fixture(path());
    fixture.rootAttributes();
    fixture.scopeNode("/000/dev1234/scopes/0/wave");
  }
  load(path());
  // One scope node gives one chunk with a single wave, hence at(0). The values checked below take
  // one or more columns of each stored type.
  const CoreScopeWave& wave = node<CoreScopeWave>("/dev1234/scopes/0/wave").back()->data.at(0);
  EXPECT_EQ(wave.timestamp, 21u);
  EXPECT_EQ(wave.dt, 0.125);
  EXPECT_EQ(wave.channelinput[3], 3);
  EXPECT_EQ(wave.channelscaling[0], 0.5f);
  EXPECT_EQ(wave.channeloffset[2], 3.0);
  EXPECT_EQ(wave.samplecount, 3u);
  EXPECT_EQ(std::vector<float>(wave.floatSamples.begin(), wave.floatSamples.end()),
            (std::vector<float>{1.5f, 2.5f, 3.5f}));

  {
    Fixture fixture(path("short.h5"));
    fixture.rootAttributes();
    // All other columns are the same as in the file that loaded, so the type of the samples is the
    // only reason for the refusal.
    fixture.scopeNode("/000/dev1234/scopes/0/wave", H5T_NATIVE_SHORT);
  }
  EXPECT_EQ(refusal(path("short.h5")).find("Loading only supported for float waves."), 0u);
  {
    Fixture fixture(path("channels.h5"));
    fixture.rootAttributes();
    fixture.scopeNode("/000/dev1234/scopes/0/wave", H5T_NATIVE_FLOAT, 2);
  }
  // The message names the column and both counts, so the check looks for them anywhere in the text
  // and not at its start.
  EXPECT_NE(refusal(path("channels.h5")).find("channelenable\" holds 2 values, 4 expected"), std::string::npos);
}

TEST_F(LoaderTest, SavedResultsLoadBack) {
  CoreScopeWave wave;
  // The format 2 makes the saver write the float samples; the loader accepts no other kind, so
  // this is the one format that makes the round trip.
  wave.sampleformat = 2;
  wave.dt = 0.25;
  wave.channelenable[1] = 1;
  wave.floatSamples = {1.0f, -1.0f};
  // A format other than the one in the layout tests, to show that it is read back from the stored
  // header.
  CoreSweeperWave sweep(CoreSweeperWave::Demod, 2, 1, 2, 3);
  sweep.insertData("grid", std::vector<double>{10.0, 20.0});
  sweep.insertData("count", std::vector<uint64_t>{3, 4});
  setTimestamp(sweep, 99);
  CoreNodeTree saved;
  // All three nodes are chunked, because the loader reads "chunkheader", which the saver writes
  // just for chunked nodes.
  saved["/dev5/scopes/0/wave"] = makeNode<CoreScopeWave>({{wave}}, true);
  saved["/dev5/sweep"] = makeNode<CoreSweeperWave>({{sweep}}, true);
  saved["/dev5/value"] = makeNode<CoreDouble>({{CoreDouble(4, 2.5)}}, true);
  HDF5Interface saver(folder.string(), "run", 0, "scope", DeviceType(DeviceFamily::Nx4), 0, false,
                      FileFormatProperties::FileStructure::OneFile);
  // One group takes the single chunk of all three nodes, so the count is 1 and not 3.
  ASSERT_EQ(saver.save(saved), 1u);

  // The folder and the file carry the save number 0 and the file number 0. The nodes come back
  // below dev7, although they were saved as dev5.
  EXPECT_EQ(load(folder.string() + "/run_000/run_00000.h5", "scope", DeviceFamily::Nx4, "dev7"),
            (std::vector<std::string>{"/dev7/scopes/0/wave", "/dev7/sweep", "/dev7/value"}));
  const CoreScopeWave& scope = node<CoreScopeWave>("/dev7/scopes/0/wave").back()->data.at(0);
  EXPECT_EQ(scope.dt, 0.25);
  EXPECT_EQ(scope.channelenable[1], 1);
  EXPECT_EQ(scope.floatSamples.size(), 2u);
  const CoreSweeperWave& loaded = node<CoreSweeperWave>("/dev7/sweep").back()->data.at(0);
  EXPECT_EQ(loaded.timestamp(), 99u);
  EXPECT_EQ(loaded.header().sampleformat, CoreSweeperWave::Demod);
  EXPECT_EQ(loaded.header().sweepmode, 2);
  EXPECT_EQ(loaded.doubleSignal("grid"), (std::vector<double>{10.0, 20.0}));
  EXPECT_EQ(loaded.uint64Signal("count"), (std::vector<uint64_t>{3, 4}));
  EXPECT_EQ(node<CoreDouble>("/dev7/value").back()->data.at(0).value, 2.5);
  // "chunk0" is the name that makeNode() gives the first chunk; the loader puts its prefix in
  // front.
  EXPECT_EQ(node<CoreDouble>("/dev7/value").back()->header->name, "loaded chunk0");
}

// --- hostile files -------------------------------------------------------------------------------------------

TEST_F(LoaderTest, LinksOtherThanHardLinksAndLoopsAreRefused) {
  {
    Fixture fixture(path("soft.h5"));
    fixture.rootAttributes();
    fixture.group("/000/dev1234");
    // Followed, this link would lead back to its own ancestor and the walk would not end. It is
    // refused for being a soft link, before the target matters.
    H5Lcreate_soft("/000", fixture.id(), "/000/dev1234/loop", H5P_DEFAULT, H5P_DEFAULT);
  }
  {
    Fixture fixture(path("external.h5"));
    fixture.rootAttributes();
    fixture.group("/000");
    // HDF5 stores the name of the other file without opening it, so the link can be made whatever
    // that file is. The walk must refuse it without following it.
    H5Lcreate_external("/etc/passwd", "/", fixture.id(), "/000/outside", H5P_DEFAULT, H5P_DEFAULT);
  }
  {
    Fixture fixture(path("cycle.h5"));
    fixture.rootAttributes();
    fixture.group("/000/dev1234");
    // A hard link cannot be told from the original group by its kind, so this loop has to be found
    // by noticing that /000 was already visited; hence a message of its own.
    H5Lcreate_hard(fixture.id(), "/000", fixture.id(), "/000/dev1234/again", H5P_DEFAULT, H5P_DEFAULT);
  }
  {
    Fixture fixture(path("deep.h5"));
    fixture.rootAttributes();
    std::string deep = "/000";
    // A chain of 100 groups below /000, with no loop in it, so that only the limit on the depth
    // can end the walk.
    for (int level = 0; level < 100; ++level) {
      deep += "/g";
    }
    fixture.group(deep);
  }
  EXPECT_EQ(refusal(path("soft.h5")).find("Cannot load file, found data outside of nodes."), 0u);
  EXPECT_EQ(refusal(path("external.h5")).find("Cannot load file, found data outside of nodes."), 0u);
  EXPECT_EQ(refusal(path("cycle.h5")).find("Cannot load file, a group is reached more than once."), 0u);
  EXPECT_EQ(refusal(path("deep.h5")).find("Cannot load file, groups are nested too deeply."), 0u);
}

TEST_F(LoaderTest, CountsBeyondTheFileAreNotAllocated) {
  {
    // A dataset of 2^40 values without storage: reading it would take terabytes.
    Fixture fixture(path("huge.h5"));
    fixture.rootAttributes();
    fixture.nodeGroup("/000/dev1234/x", "CoreDouble");
    fixture.dataset("/000/dev1234/x/value", H5T_NATIVE_DOUBLE, {hsize_t{1} << 40}, std::vector<double>{});
  }
  // The loader has to compare the claimed count with the size of the file before it reserves
  // memory for the values.
  EXPECT_NE(refusal(path("huge.h5")).find("claims more values than the file holds"), std::string::npos);
  {
    Fixture fixture(path("sweep.h5"));
    fixture.rootAttributes();
    fixture.nodeGroup("/000/dev1234/sweep", "CoreSweeperWave");
    struct {
      // Here the count is not the size of a dataset but a number inside a record, so it needs the
      // same check as the dataset above. 2^60 samples of eight bytes each would not even fit into
      // 64 bits as a byte count.
      uint64_t samplecount;
      uint8_t fields[8];
    } header{uint64_t{1} << 60, {}};
    const hid_t type = H5Tcreate(H5T_COMPOUND, 16);
    H5Tinsert(type, "samplecount", 0, H5T_NATIVE_UINT64);
    // Offset 9 is the second byte of fields, which is zero. The two members together describe only
    // part of the 16 bytes.
    H5Tinsert(type, "sampleformat", 9, H5T_NATIVE_UINT8);
    fixture.dataset("/000/dev1234/sweep/sweeperheader", type, {1}, std::vector<decltype(header)>{header});
    H5Tclose(type);
  }
  EXPECT_NE(refusal(path("sweep.h5")).find("claims more values than the file holds"), std::string::npos);
  {
    Fixture fixture(path("records.h5"));
    fixture.rootAttributes();
    // Built by hand and not with nodeGroup(), which would write a proper chunk header; the header
    // is what has to be wrong here.
    fixture.group("/000/dev1234/x");
    fixture.text("/000/dev1234/x", "nodetype", "CoreDouble");
    fixture.number("/000/dev1234/x", "timebase", 1);
    fixture.dataset("/000/dev1234/x/value", H5T_NATIVE_DOUBLE, {1}, std::vector<double>{1});
    fixture.dataset("/000/dev1234/x/timestamp", H5T_NATIVE_UINT64, {1}, std::vector<uint64_t>{1});
    // Three plain numbers where one compound record is expected. Value and timestamp are well
    // formed, so the refusal can come only from the header.
    fixture.dataset("/000/dev1234/x/chunkheader", H5T_NATIVE_UINT64, {3}, std::vector<uint64_t>{1, 2, 3});
  }
  EXPECT_NE(refusal(path("records.h5")).find("does not hold one record"), std::string::npos);
}

TEST_F(LoaderTest, BrokenFilesAndWrongTypesAreRefusedWithTheFileNamed) {
  // The temporary stream is closed, and its text written out, at the end of this statement, before
  // the file is loaded.
  std::ofstream(path("garbage.h5")) << "this is not an HDF5 file";
  EXPECT_EQ(refusal(path("garbage.h5")).find("Unable to open the file"), 0u);
  // Something else than a file is refused with the reason, never handed to the library (a pipe would hold
  // it).
  ASSERT_EQ(::mkfifo(path("pipe.h5").c_str(), 0600), 0);
  EXPECT_EQ(refusal(path("pipe.h5"))
                .find("Unable to open the file \"" + path("pipe.h5") + "\": it is a pipe, not a file"),
            0u);
  {
    Fixture fixture(path("numbers.h5"));
    // The attribute exists but holds a double. It has to be refused by its type and not read as if
    // it were a pointer to text.
    fixture.number("/", "Kestro HDF5 Version", 1.0);
  }
  EXPECT_EQ(refusal(path("numbers.h5")).find("Unable to read the attribute \"Kestro HDF5 Version\": it is not one text"), 0u);
  {
    Fixture fixture(path("missing.h5"));
    fixture.text("/", "Kestro HDF5 Version", "1.0");
  }
  // The version is present and valid, so the load gets as far as the next attribute, which is
  // missing.
  EXPECT_EQ(refusal(path("missing.h5")).find("Unable to open the attribute \"devicetype\""), 0u);
  {
    Fixture fixture(path("typed.h5"));
    fixture.rootAttributes();
    fixture.nodeGroup("/000/dev1234/x", "CoreDouble");
    // An additional attribute must not disturb the load: the message below is about the dataset
    // and not about this attribute.
    fixture.text("/000/dev1234/x", "extra", "x");
    const hid_t text = H5Tcopy(H5T_C_S1);
    H5Tset_size(text, 4);
    // One element of four characters. The vector of four chars supplies exactly the four bytes of
    // that element.
    fixture.dataset("/000/dev1234/x/value", text, {1}, std::vector<char>{'a', 'b', 'c', 'd'});
    fixture.dataset("/000/dev1234/x/timestamp", H5T_NATIVE_UINT64, {1}, std::vector<uint64_t>{1});
    H5Tclose(text);
  }
  EXPECT_EQ(refusal(path("typed.h5")).find("Unable to read the dataset \"/000/dev1234/x/value\""), 0u);

  // A saved file cut short.
  CoreNodeTree saved;
  saved["/dev1/x"] = makeNode<CoreDouble>({{CoreDouble(1, 1.0)}}, true);
  HDF5Interface saver(folder.string(), "cut", 0, "scope", DeviceType(DeviceFamily::Nx4), 0, false,
                      FileFormatProperties::FileStructure::OneFile);
  saver.save(saved);
  const std::string whole = folder.string() + "/cut_000/cut_00000.h5";
  boost::filesystem::resize_file(whole, boost::filesystem::file_size(whole) / 2);
  // Only the kind of the exception is checked, since the step at which reading fails depends on
  // where the cut falls in the file.
  EXPECT_THROW(load(whole), Exception);
}

TEST_F(LoaderTest, TheFuzzEntryAnswersEveryInput) {
  {
    Fixture fixture(path());
    // The file holds a double node and a scope node in two chunk groups, so that the whole input
    // and its damaged copies can reach both readers.
    fixture.rootAttributes("1.0", "NX4", "fuzz");
    fixture.doubleNode("/000/dev1/x", {1.0}, {1});
    fixture.scopeNode("/001/dev1/s");
  }
  std::ifstream in(path(), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The pointer refers to the storage of bytes, which therefore must stay alive and unchanged; the
  // flipped copy further down is a string of its own.
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  EXPECT_EQ(fuzzHdf5Loader(data, bytes.size()), 0);
  // Empty input with a pointer that is not null.
  EXPECT_EQ(fuzzHdf5Loader(data, 0), 0);
  // Every cut of the file and a run of flipped bytes: refused or loaded, never worse.
  for (size_t cut = 64; cut < bytes.size(); cut += bytes.size() / 16) {
    EXPECT_EQ(fuzzHdf5Loader(data, cut), 0);
  }
  std::string flipped = bytes;
  // The offsets 0, 97, 194 and so on are inverted together in one copy, so this is a single run on
  // a file with damage spread over its whole length.
  for (size_t at = 0; at < flipped.size(); at += 97) {
    flipped[at] = static_cast<char>(~flipped[at]);
  }
  EXPECT_EQ(fuzzHdf5Loader(reinterpret_cast<const uint8_t*>(flipped.data()), flipped.size()), 0);
}

}  // namespace
}  // namespace oxmira
