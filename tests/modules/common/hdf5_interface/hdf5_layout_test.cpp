// The layout of saved files, read back with h5py: every element type, streamed and chunked, in one file per
// save and in one file per chunk group.

#include <gtest/gtest.h>

#include <complex>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "device/types/device_type.h"
#include "hdf5_test_support.h"
#include "modules/common/hdf5_interface/hdf5_constants.h"
#include "modules/common/hdf5_interface/hdf5_interface.h"
#include "nodes/common/container/core_pwa_wave.h"
#include "nodes/common/core_node_tree.h"
#include "nodes/common/core_samples.h"
#include "nodes/common/core_scalar.h"
#include "nodes/common/core_scope_wave.h"
#include "nodes/common/instances/core_sweeper_wave.h"
#include "nodes/common/instances/core_vector_data.h"
#include "nodes/common/results/core_signal_grid.h"
#include "nodes/common/results/kvt_vector_data.h"

namespace oxmira {
namespace {

using testing::canonical;
using testing::makeNode;
using testing::TempDir;
using FileStructure = FileFormatProperties::FileStructure;

// One element type: its node (two chunks: k = 0 and 1) and what each chunk must leave in the file.
struct LayoutCase {
  std::string name;
  // Key of the node in the saved tree; in the file the same path follows the number of the chunk
  // group.
  std::string path;
  // Builds a new node on each call, so the test instances that share a case do not share node
  // data.
  std::function<std::shared_ptr<VxNode>(bool chunked)> makeNode;
  // "nodetype" of the group; empty: no group attributes
  std::string nodeType;
  // JSON object, column name to {"dtype", "values"} of chunk k; "{}" for a group without datasets
  std::function<std::string(int k)> columns;
  // Set for a node whose group also holds a "sweeperheader" dataset; it raises the expected
  // dataset count by one and turns on the check of that record.
  bool sweeperHeader = false;
};

// Test names and ctest show the case by its name.
void PrintTo(const LayoutCase& layout, std::ostream* out) {
  *out << layout.name;
}

// T has to be named by the caller, while Make is deduced. The returned function holds its own copy
// of make and calls it for chunk 0 and chunk 1 whenever a node is asked for.
template <typename T, typename Make>
std::function<std::shared_ptr<VxNode>(bool)> nodeOf(Make make) {
  return [make](bool chunked) { return makeNode<T>({make(0), make(1)}, chunked); };
}

// Fills the fields with fixed values that scopeColumns() repeats as text, so a change here needs
// the same change there. Of the fields, k moves just the timestamp and the last sample, which is
// enough to tell the chunks apart.
CoreScopeWave scopeWave(int k, uint8_t sampleFormat) {
  CoreScopeWave wave;
  wave.timestamp = 1000 + k;
  wave.firstsampletimestamp = 1001;
  wave.triggertimestamp = 1002;
  wave.dt = 0.5;
  wave.enabledchannels = 3;
  for (int c = 0; c < 4; ++c) {
    wave.channelenable[c] = c < 2 ? 1 : 0;
    wave.channelinput[c] = static_cast<uint8_t>(c);
    wave.channelbwlimit[c] = 1;
    wave.channelmath[c] = 2;
    // Gives 0.25, 0.5, 0.75 and 1.0, numbers that a float holds exactly, so the comparison with
    // the JSON text needs no tolerance.
    wave.channelscaling[c] = 0.25f * static_cast<float>(c + 1);
    // For channel 0 this is -1.0 * 0, a negative zero, which is why the expected column starts
    // with -0.0.
    wave.channeloffset[c] = -1.0 * c;
  }
  wave.triggerenable = 1;
  wave.triggerinput = 9;
  wave.sequencenumber = 11;
  wave.segmentnumber = 12;
  wave.totalsegments = 13;
  wave.blocknumber = 14;
  wave.totalsamples = 3;
  wave.datatransfermode = 4;
  wave.blockmarker = 5;
  wave.flags = 8;
  wave.sampleformat = sampleFormat;
  wave.samplecount = 3;
  wave.centerfrequency = 1e6;
  // The format picks the one sample vector that is filled: 0 for int16, 1 for int32, and floats
  // for the rest. The dtype of the "wave" column follows from it.
  if (sampleFormat == 0) {
    wave.int16Samples = {1, -2, static_cast<int16_t>(3 + k)};
  } else if (sampleFormat == 1) {
    wave.int32Samples = {100000, -2, 3 + k};
  } else {
    wave.floatSamples = {0.5f, -1.5f, 2.0f + static_cast<float>(k)};
  }
  return wave;
}

// Expected columns of scopeWave(k, ...). Doubled braces are literal braces to fmt; the four
// placeholders take the timestamp, the sample format recovered from the dtype, the dtype and the
// samples. waveValues is pasted in as JSON text, so it has to be a complete array such as [1, -2,
// 3].
std::string scopeColumns(int k, const std::string& waveDtype, const std::string& waveValues) {
  return fmt::format(
      R"({{"timestamp": ["<u8", [{}]], "firstsampletimestamp": ["<u8", [1001]], "triggertimestamp": ["<u8", [1002]],
          "totalsamples": ["<u8", [3]], "enabledchannels": ["<u4", [3]], "sequencenumber": ["<u4", [11]],
          "segmentnumber": ["<u4", [12]], "totalsegments": ["<u4", [13]], "blocknumber": ["<u4", [14]],
          "samplecount": ["<u4", [3]], "dt": ["<f8", [0.5]], "channeloffset": ["<f8", [-0.0, -1.0, -2.0, -3.0]],
          "centerfrequency": ["<f8", [1000000.0]], "channelscaling": ["<f4", [0.25, 0.5, 0.75, 1.0]],
          "channelenable": ["|u1", [1, 1, 0, 0]], "channelinput": ["|u1", [0, 1, 2, 3]],
          "triggerenable": ["|u1", [1]], "triggerinput": ["|u1", [9]], "channelbwlimit": ["|u1", [1, 1, 1, 1]],
          "channelmath": ["|u1", [2, 2, 2, 2]], "datatransfermode": ["|u1", [4]], "blockmarker": ["|u1", [5]],
          "flags": ["|u1", [8]], "sampleformat": ["|u1", [{}]], "wave": ["{}", {}]}})",
      1000 + k, waveDtype == "<i2" ? 0 : waveDtype == "<i4" ? 1 : 2, waveDtype, waveValues);
}

KvtPidVectorData pidRecord() {
  // Raw value 104 and error -8, then 96 and 4: center 100, value scale 0.5, error scale 0.25.
  KvtPidVectorData record(std::vector<uint64_t>{104, static_cast<uint64_t>(-8), 96, 4});
  record.header.timestamp = 1000;
  record.header.timestampDiff = 10;
  record.header.centerPoint = 100;
  record.header.valueScaling = 0.5;
  record.header.errorScaling = 0.25;
  return record;
}

// Each case pairs a node builder with the JSON its chunk k must leave in the file. The two are
// written by hand and independently, so the numbers in both lambdas have to be kept in step.
std::vector<LayoutCase> layoutCases() {
  std::vector<LayoutCase> cases;
  cases.push_back({"Double", "/dev1234/demods/0/rate",
                   nodeOf<CoreDouble>([](int k) {
                     return std::vector<CoreDouble>{CoreDouble(100 + k, 1.5 + k), CoreDouble(101 + k, -2.25)};
                   }),
                   "CoreDouble", [](int k) {
                     // One fixed decimal keeps the point in the expected text: chunk 0 gives 1.5
                     // and chunk 1 gives 2.5. The dtypes use numpy's notation, as h5py reports
                     // them.
                     return fmt::format(R"({{"value": ["<f8", [{:.1f}, -2.25]], "timestamp": ["<u8", [{}, {}]]}})",
                                        1.5 + k, 100 + k, 101 + k);
                   }});
  cases.push_back({"Integer", "/dev1234/status/flags",
                   nodeOf<CoreInteger>([](int k) {
                     // 9000000000 does not fit into 32 bits, so a column narrower than 64 bits
                     // would change it.
                     return std::vector<CoreInteger>{CoreInteger(5 + k, -7), CoreInteger(6, 9000000000)};
                   }),
                   "", [](int k) {
                     return fmt::format(R"({{"value": ["<i8", [-7, 9000000000]], "timestamp": ["<u8", [{}, 6]]}})",
                                        5 + k);
                   }});
  cases.push_back({"String", "/dev1234/features/devtype",
                   nodeOf<CoreString>([](int k) {
                     // The second text has four characters but six bytes in UTF-8, so a mix-up of
                     // characters and bytes on the way to the file would show.
                     return std::vector<CoreString>{CoreString(1, "a" + std::to_string(k)), CoreString(2, "grüß")};
                   }),
                   "", [](int k) {
                     return fmt::format(
                         R"({{"value": ["str-utf-8-vlen", ["a{}", "grüß"]], "timestamp": ["<u8", [1, 2]]}})", k);
                   }});
  cases.push_back({"DemodSample", "/dev1234/demods/0/sample", nodeOf<CoreDemodSample>([](int k) {
                     CoreDemodSample s;
                     s.timestamp = 1000 + k;
                     s.x = 0.5;
                     s.y = -0.5;
                     s.frequency = 1e6;
                     s.phase = 0.25;
                     // All 32 bits are set, which is 4294967295; a detour through a signed 32-bit
                     // number would turn it into -1. In this sample "dio" and "trigger" are
                     // expected as 64-bit columns.
                     s.dio = 0xFFFFFFFF;
                     s.trigger = 3;
                     s.auxin0 = 1;
                     s.auxin1 = 2;
                     return std::vector<CoreDemodSample>{s};
                   }),
                   "CoreDemodSample", [](int k) {
                     return fmt::format(
                         R"({{"timestamp": ["<u8", [{}]], "dio": ["<u8", [4294967295]], "trigger": ["<u8", [3]],
                             "x": ["<f8", [0.5]], "y": ["<f8", [-0.5]], "frequency": ["<f8", [1000000.0]],
                             "phase": ["<f8", [0.25]], "auxin0": ["<f8", [1.0]], "auxin1": ["<f8", [2.0]]}})",
                         1000 + k);
                   }});
  cases.push_back({"ImpedanceSample", "/dev1234/imps/0/sample", nodeOf<CoreImpedanceSample>([](int k) {
                     CoreImpedanceSample s;
                     s.timestamp = 50 + k;
                     s.realz = 1;
                     s.imagz = 2;
                     s.frequency = 3;
                     s.phase = 4;
                     // The top bit is set, so the column has to stay unsigned to give 2147483649.
                     // Unlike in the demodulator sample, "flags" and "trigger" are 32-bit columns
                     // here.
                     s.flags = 0x80000001;
                     s.trigger = 7;
                     s.param0 = 5;
                     s.param1 = 6;
                     s.drive = 7.5;
                     s.bias = 8.5;
                     return std::vector<CoreImpedanceSample>{s};
                   }),
                   "CoreImpedanceSample", [](int k) {
                     return fmt::format(
                         R"({{"timestamp": ["<u8", [{}]], "flags": ["<u4", [2147483649]], "trigger": ["<u4", [7]],
                             "realz": ["<f8", [1.0]], "imagz": ["<f8", [2.0]], "frequency": ["<f8", [3.0]],
                             "phase": ["<f8", [4.0]], "param0": ["<f8", [5.0]], "param1": ["<f8", [6.0]],
                             "drive": ["<f8", [7.5]], "bias": ["<f8", [8.5]]}})",
                         50 + k);
                   }});
  // A second wave in a chunk is not written: only the first wave's columns appear.
  cases.push_back({"ScopeWaveFloat", "/dev1234/scopes/0/wave",
                   nodeOf<CoreScopeWave>([](int k) {
                     // If the second wave were written, its timestamp 1007 and its last sample 9.0
                     // would appear in the columns.
                     return std::vector<CoreScopeWave>{scopeWave(k, 2), scopeWave(7, 2)};
                   }),
                   "vxScopeWave", [](int k) {
                     return scopeColumns(k, "<f4", fmt::format("[0.5, -1.5, {:.1f}]", 2.0 + k));
                   }});
  cases.push_back({"ScopeWaveInt16", "/dev1234/scopes/0/wave",
                   nodeOf<CoreScopeWave>([](int k) { return std::vector<CoreScopeWave>{scopeWave(k, 0)}; }),
                   "vxScopeWave",
                   [](int k) { return scopeColumns(k, "<i2", fmt::format("[1, -2, {}]", 3 + k)); }});
  cases.push_back({"ScopeWaveInt32", "/dev1234/scopes/0/wave",
                   nodeOf<CoreScopeWave>([](int k) { return std::vector<CoreScopeWave>{scopeWave(k, 1)}; }),
                   "vxScopeWave",
                   [](int k) { return scopeColumns(k, "<i4", fmt::format("[100000, -2, {}]", 3 + k)); }});
  cases.push_back({"SweeperWave", "/dev1234/sweep/sample", nodeOf<CoreSweeperWave>([](int k) {
                     // After the format come the sample count 2, the flags 1, the sweep mode 2 and
                     // the bandwidth mode 3. They do not show up as columns but in the
                     // "sweeperheader" record, which the test compares field by field.
                     CoreSweeperWave wave(CoreSweeperWave::Double, 2, 1, 2, 3);
                     wave.insertData("grid", std::vector<double>{1.0 + k, 2.0});
                     wave.insertData("count", std::vector<uint64_t>{4, 5});
                     setTimestamp(wave, 77 + k);
                     return std::vector<CoreSweeperWave>{wave};
                   }),
                   "CoreSweeperWave",
                   [](int k) {
                     // Signals that were never inserted still become columns, filled with NaN up
                     // to the sample count of 2. JSON has no NaN, so the expected text spells it
                     // as the string "nan".
                     return fmt::format(
                         R"({{"grid": ["<f8", [{:.1f}, 2.0]], "bandwidth": ["<f8", ["nan", "nan"]],
                             "value": ["<f8", ["nan", "nan"]], "stddev": ["<f8", ["nan", "nan"]],
                             "pwr": ["<f8", ["nan", "nan"]], "count": ["<u8", [4, 5]],
                             "timestamp": ["<u8", [{}]]}})",
                         1.0 + k, 77 + k);
                   },
                   true});
  cases.push_back({"SignalGrid", "/dev1234/daq/grid", nodeOf<CoreSignalGrid>([](int k) {
                     CoreSignalGrid grid;
                     // Each signal becomes a column under its own name, and the index is expected
                     // under the name "timestamp".
                     grid.signals = {{"a", {1.0 + k, 2.0}}, {"b", {3.0, 4.0}}};
                     grid.index = {7, static_cast<uint64_t>(8 + k)};
                     return std::vector<CoreSignalGrid>{grid};
                   }),
                   "", [](int k) {
                     return fmt::format(R"({{"a": ["<f8", [{:.1f}, 2.0]], "b": ["<f8", [3.0, 4.0]],
                                            "timestamp": ["<u8", [7, {}]]}})",
                                        1.0 + k, 8 + k);
                   }});
  cases.push_back({"PidVector", "/dev1234/pids/0/stream/sample",
                   nodeOf<KvtPidVectorData>([](int) { return std::vector<KvtPidVectorData>{pidRecord(), pidRecord()}; }),
                   "", [](int) {
                     // Both records of the chunk are decoded, so each column has 2 * 2 values. For
                     // raw value 104, the shift is (104 - 100) * 0.5 = 2 and the value 104 * 0.5 =
                     // 52; for 96 they are -2 and 48. The errors are -8 * 0.25 = -2 and 4 * 0.25 =
                     // 1. Time runs 1000, 1010 and starts over with the second record.
                     return std::string(R"({"timestamp": ["<u8", [1000, 1010, 1000, 1010]],
                                           "shift": ["<f8", [2.0, -2.0, 2.0, -2.0]],
                                           "error": ["<f8", [-2.0, 1.0, -2.0, 1.0]],
                                           "value": ["<f8", [52.0, 48.0, 52.0, 48.0]]})");
                   }});
  cases.push_back({"VectorDouble", "/dev1234/awgs/0/waveform",
                   nodeOf<CoreVectorData>([](int k) {
                     // As with scope waves, only the first vector of a chunk is written; the 9 of
                     // the second one must not appear.
                     return std::vector<CoreVectorData>{CoreVectorData(std::vector<double>{1.25, -3.0 - k}),
                                                        CoreVectorData(std::vector<double>{9})};
                   }),
                   "", [](int k) { return fmt::format(R"({{"vector": ["<f8", [1.25, {:.1f}]]}})", -3.0 - k); }});
  cases.push_back({"VectorUint16", "/dev1234/awgs/0/raw",
                   nodeOf<CoreVectorData>([](int k) {
                     // 65535 is the largest uint16_t, and would read as -1 from a signed 16-bit
                     // column.
                     return std::vector<CoreVectorData>{
                         CoreVectorData(std::vector<uint16_t>{65535, static_cast<uint16_t>(k)})};
                   }),
                   "", [](int k) { return fmt::format(R"({{"vector": ["<u2", [65535, {}]]}})", k); }});
  cases.push_back({"VectorComplexFloat", "/dev1234/qas/0/result",
                   nodeOf<CoreVectorData>([](int k) {
                     return std::vector<CoreVectorData>{
                         CoreVectorData(std::vector<std::complex<float>>{{1.0f, 2.0f}, {3.0f, -4.0f - k}})};
                   }),
                   "", [](int k) {
                     // A complex number is expected as a pair of real and imaginary part, so a
                     // column of two values is an array of two pairs and still has the shape [2].
                     return fmt::format(R"({{"vector": ["<c8", [[1.0, 2.0], [3.0, {:.1f}]]]}})", -4.0 - k);
                   }});
  cases.push_back({"VectorComplexDouble", "/dev1234/qas/1/result",
                   nodeOf<CoreVectorData>([](int k) {
                     return std::vector<CoreVectorData>{
                         CoreVectorData(std::vector<std::complex<double>>{{1.0, 2.0 + k}})};
                   }),
                   "", [](int k) { return fmt::format(R"({{"vector": ["<c16", [[1.0, {:.1f}]]]}})", 2.0 + k); }});
  // This element type leaves a group with its attributes but no data columns.
  cases.push_back({"PwaWave", "/dev1234/pwas/0/wave",
                   nodeOf<CorePwaWave>([](int) { return std::vector<CorePwaWave>{CorePwaWave()}; }), "vxPwaWave",
                   [](int) { return std::string("{}"); }});
  // Here the group has neither attributes nor data columns, yet it must still exist.
  cases.push_back({"AuxInSample", "/dev1234/auxins/0/sample",
                   nodeOf<CoreAuxInSample>([](int) { return std::vector<CoreAuxInSample>{CoreAuxInSample()}; }), "",
                   [](int) { return std::string("{}"); }});
  return cases;
}

using LayoutParam = std::tuple<LayoutCase, bool, FileStructure>;

// The parameter is one layout case, whether the node is chunked, and the file structure, so each
// case runs four times.
class SavedLayoutTest : public ::testing::TestWithParam<LayoutParam> {};

// Where chunk k of the node lies: the file and the group.
std::pair<std::string, std::string> placeOf(const std::string& folder, FileStructure structure, int k,
                                            const std::string& path) {
  // In one file the chunk number is the top group: chunk 1 lies in scan_00000.h5 below /001. With
  // a file per chunk the number moves into the file name, scan_00001.h5, and the top group is /000
  // in each file.
  if (structure == FileStructure::OneFile) {
    return {folder + "/scan_002/scan_00000.h5", fmt::format("/{:03d}{}", k, path)};
  }
  return {folder + fmt::format("/scan_002/scan_{:05d}.h5", k), "/000" + path};
}

TEST_P(SavedLayoutTest, EveryColumnWithItsTypeShapeAndValues) {
  const auto& [layout, chunked, structure] = GetParam();
  TempDir folder;
  CoreNodeTree tree;
  tree[layout.path] = layout.makeNode(chunked);
  // The 2 gives the folder its name scan_002, and "sweep" comes back as the root attribute
  // "module". The flag before the structure is the opposite of chunked: it is true for a streamed
  // node.
  HDF5Interface saver(folder.string(), "scan", 2, "sweep", DeviceType(DeviceFamily::Nx4), 0, !chunked, structure);
  // The result is 2 in both structures, so it counts the chunk groups and not the files. An
  // ASSERT, because the files are opened next.
  ASSERT_EQ(saver.save(tree), 2u);

  // With one file for the save, both places name the same file, so the list holds it twice.
  const boost::json::object files = testing::readWithH5py(
      {placeOf(folder.string(), structure, 0, layout.path).first, placeOf(folder.string(), structure, 1, layout.path).first});
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE("chunk " + std::to_string(k));
    const auto [file, group] = placeOf(folder.string(), structure, k, layout.path);
    const boost::json::object& dump = files.at(file).as_object();
    const boost::json::object& objects = dump.at("objects").as_object();

    // The root attributes, each a scalar UTF-8 string.
    const boost::json::object& root = dump.at("root").as_object();
    // The six attributes of the loop plus "file creation date", whose value changes from run to
    // run and is therefore checked apart. The exact count also catches an attribute that is too
    // many.
    EXPECT_EQ(root.size(), 7u);
    for (const auto& [name, value] : {std::pair<std::string, std::string>{"module", "sweep"},
                                      {"devicetype", "NX4"},
                                      {"author", "file created by Kestro, Oxmira"},
                                      {"Kestro HDF5 Version", "1.0"},
                                      {"Kestro Release", "26.07"},
                                      {"Kestro Version", "26.07.2"}}) {
      ASSERT_TRUE(root.contains(name)) << name;
      EXPECT_EQ(root.at(name).at("value"), boost::json::value(value)) << name;
      EXPECT_EQ(root.at(name).at("dtype"), boost::json::value("str-utf-8-vlen")) << name;
      EXPECT_EQ(root.at(name).at("shape"), boost::json::array()) << name;
    }
    ASSERT_TRUE(root.contains("file creation date"));
    // Some C library functions end a formatted date with a line break, which must not reach the
    // attribute.
    EXPECT_EQ(std::string(root.at("file creation date").at("value").as_string()).find('\n'), std::string::npos);

    // The node group and its attributes.
    ASSERT_TRUE(objects.contains(group)) << boost::json::serialize(objects);
    const boost::json::object& attrs = objects.at(group).at("attrs").as_object();
    // Without a node type the group must have no attributes at all, so "timebase" is missing too.
    if (layout.nodeType.empty()) {
      EXPECT_TRUE(attrs.empty());
    } else {
      EXPECT_EQ(attrs.at("nodetype").at("value"), boost::json::value(layout.nodeType));
      EXPECT_EQ(attrs.at("nodetype").at("dtype"), boost::json::value("str-utf-8-vlen"));
      EXPECT_EQ(attrs.at("timebase").at("value"), boost::json::value(testing::kTestTimeBase));
      EXPECT_EQ(attrs.at("timebase").at("dtype"), boost::json::value("<f8"));
    }

    // Exactly the expected datasets below the group.
    const boost::json::object expected = boost::json::parse(layout.columns(k)).as_object();
    // The loop over the expected columns below would not notice an extra dataset, so the datasets
    // under the group are counted first.
    size_t datasets = 0;
    for (const auto& [path, object] : objects) {
      // The slash keeps out a neighbour whose name merely begins with the name of this group.
      if (path.starts_with(group + "/") && object.at("kind") == "dataset") {
        ++datasets;
      }
    }
    // A chunked node adds "chunkheader" to its group, whatever the element type, and a sweeper
    // node adds "sweeperheader". Neither is listed in the expected columns.
    const size_t headers = (chunked ? 1 : 0) + (layout.sweeperHeader ? 1 : 0);
    EXPECT_EQ(datasets, expected.size() + headers);
    for (const auto& [column, want] : expected) {
      const std::string path = group + "/" + std::string(column);
      ASSERT_TRUE(objects.contains(path)) << path;
      const boost::json::object& dataset = objects.at(path).as_object();
      EXPECT_EQ(dataset.at("dtype"), want.at(0)) << path;
      EXPECT_EQ(canonical(dataset.at("values")), canonical(want.at(1))) << path;
      // The shape is taken from the expected values. Every column has one dimension, also that of
      // the complex numbers, where each pair counts as one value.
      const uint64_t n = want.at(1).as_array().size();
      EXPECT_EQ(canonical(dataset.at("shape")), canonical(fmt::format("[{}]", n))) << path;
      EXPECT_TRUE(dataset.at("compression").is_null()) << path;
      // A chunked node is complete when it is saved, so its datasets have a fixed size and no HDF5
      // chunks. A streamed one must be able to grow: its maximum size is unlimited, shown as -1,
      // and HDF5 allows that only with chunked storage, here 100 values per chunk.
      if (chunked) {
        EXPECT_EQ(canonical(dataset.at("maxshape")), canonical(fmt::format("[{}]", n))) << path;
        EXPECT_TRUE(dataset.at("chunks").is_null()) << path;
      } else {
        EXPECT_EQ(canonical(dataset.at("maxshape")), canonical("[-1]")) << path;
        EXPECT_EQ(canonical(dataset.at("chunks")), canonical("[100]")) << path;
      }
    }
    // Complex values are the compound {"r", "i"}.
    if (expected.contains("vector") && expected.at("vector").at(0).as_string().starts_with("<c")) {
      // The dtype gives the size of the whole number: 8 bytes are two floats, with "i" at offset
      // 4, and 16 bytes are two doubles, with "i" at offset 8.
      const bool single = expected.at("vector").at(0) == "<c8";
      EXPECT_EQ(canonical(objects.at(group + "/vector").at("type")),
                canonical(single ? R"({"class": "compound", "size": 8, "members": [["r", 0], ["i", 4]]})"
                                 : R"({"class": "compound", "size": 16, "members": [["r", 0], ["i", 8]]})"));
    }
    if (chunked) {
      const boost::json::value& header = objects.at(group + "/chunkheader").at("values").at(0);
      // 10 and 20 are the created timestamps of the two chunks when makeNode() is called without a
      // list of them, as nodeOf() does.
      EXPECT_EQ(header.at("createdtimestamp"), boost::json::value(10 * (k + 1)));
      EXPECT_EQ(header.at("name"), boost::json::value("chunk" + std::to_string(k)));
    }
    if (layout.sweeperHeader) {
      EXPECT_EQ(canonical(objects.at(group + "/sweeperheader").at("values")),
                canonical(R"([{"samplecount": 2, "flags": 1, "sampleformat": 0, "sweepmode": 2,
                              "bandwidthmode": 3}])"));
    }
  }
}

// GoogleTest needs names that are unique and made of letters, digits and underscores, so each
// parameter adds its own part, as in "Double_Chunked_OneFile". A new case needs a name of its own
// for the same reason.
std::string layoutName(const ::testing::TestParamInfo<LayoutParam>& info) {
  const auto& [layout, chunked, structure] = info.param;
  return layout.name + (chunked ? "_Chunked" : "_Streamed") +
         (structure == FileStructure::OneFile ? "_OneFile" : "_FilePerChunk");
}

// Combine() forms the full product: 17 cases, streamed and chunked, in two file structures, which
// makes 68 tests.
INSTANTIATE_TEST_SUITE_P(ElementTypes, SavedLayoutTest,
                         ::testing::Combine(::testing::ValuesIn(layoutCases()), ::testing::Bool(),
                                            ::testing::Values(FileStructure::OneFile, FileStructure::FilePerChunk)),
                         layoutName);

}  // namespace
}  // namespace oxmira
