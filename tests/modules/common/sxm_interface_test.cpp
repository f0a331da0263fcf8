/*
 * Writes node trees through the SXM saver and checks the files: names, header text, image data,
 * numbering and clean-up after failures. Chunks are built with a grid in their header and saved
 * into a temporary folder; the header is then compared as text, while Python with numpy decodes
 * the images independently of the C++ code. Each channel yields two images, forward then backward,
 * so channel k is found at indices 2k and 2k + 1. A fixed clock and a fixed time zone make the
 * recorded date and time repeatable.
 */
#include "modules/common/sxm_interface.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/lexical_cast/bad_lexical_cast.hpp>
#include <cmath>
#include <limits>

#include "logging/log_capture.h"
#include "modules/common/save_file_templates.h"
#include "modules/common/text_save_support.h"
#include "nodes/common/core_samples.h"
#include "nodes/common/core_scalar.h"
#include "nodes/common/core_scope_wave.h"
#include "nodes/common/instances/core_vector_data.h"

namespace oxmira::detail {
namespace {

using namespace text_save_testing;
using ::testing::HasSubstr;

using text_save_testing::kNaN;
// 5 March 2024, 09:07:02 in Central European Time.
constexpr int64_t kSaveTime = 1709626022;
// POSIX counts offsets west of Greenwich as positive, so CET-1 means UTC+1. The changeover rules
// are spelled out, so no time zone database is needed; the save time in early March falls before
// summer time starts.
const char kCentralEurope[] = "CET-1CEST,M3.5.0,M10.5.0/3";

// Gives each test its own temporary folder and the fixed time zone. The path helper assumes the
// save name "scan" that saver() uses; tests with another save name build their paths themselves.
class SxmSave : public ::testing::Test {
 protected:
  SxmInterface saver(uint64_t fileCounter = 0) {
    SxmInterface sxm(folder_.string(), "scan", 0, fileCounter);
    sxm.setClock([] { return kSaveTime; });
    return sxm;
  }
  // For example, file("dev1_a", 7) gives scan_000/dev1_a_00007.sxm. The buffer holds 63
  // characters, so stems have to stay short.
  fs::path file(const std::string& stem, int counter) const {
    char name[64];
    std::snprintf(name, sizeof name, "%s_%05d.sxm", stem.c_str(), counter);
    return pathOf(folder_) / "scan_000" / name;
  }
  // The images of files as Python's numpy reads them (one Python run for all): big-endian floats after the
  // start-of-data mark, `count` images per file; NaN as null.
  static std::vector<std::vector<std::vector<double>>> imagesOf(const std::vector<fs::path>& paths, size_t count) {
    // The raw literal hands the backslash escapes to Python unread, and Python turns them into
    // bytes. An empty data part still yields `count` empty images. NaN becomes None because
    // json.dumps would write a bare NaN, which is not valid JSON and which the parser rejects by
    // default. A float count that `count` does not divide makes reshape raise, and the failed exit
    // status then fails the test.
    const std::string program = R"(
import json, sys, numpy
mark = b':SCANIT_END:\n\x1a\x04'
count = int(sys.argv[1])
files = []
for name in sys.argv[2:]:
    data = open(name, 'rb').read()
    values = numpy.frombuffer(data[data.index(mark) + len(mark):], dtype='>f4').astype(float)
    images = values.reshape(count, -1) if len(values) else values.reshape(count, 0)
    files.append([[None if numpy.isnan(v) else v for v in image] for image in images.tolist()])
print(json.dumps(files))
)";
    std::vector<std::string> args{std::to_string(count)};
    for (const auto& path : paths) {
      args.push_back(path.string());
    }
    // runPython merges stderr into its result, so even a Python warning in the output would break
    // the parse. The result is indexed by file, then image, then pixel.
    const auto parsed = boost::json::parse(runPython(program, args));
    std::vector<std::vector<std::vector<double>>> result;
    for (const auto& file : parsed.as_array()) {
      auto& images = result.emplace_back();
      for (const auto& image : file.as_array()) {
        auto& values = images.emplace_back();
        for (const auto& value : image.as_array()) {
          values.push_back(value.is_null() ? kNaN : value.to_number<double>());
        }
      }
    }
    return result;
  }
  static std::vector<std::vector<double>> images(const fs::path& path, size_t count) {
    auto files = imagesOf({path}, count);
    return files.empty() ? std::vector<std::vector<double>>() : files.front();
  }
  // The header text of a file, up to and with ":SCANIT_END:\n".
  static std::string headerOf(const fs::path& path) {
    const std::string text = readFile(path);
    const size_t end = text.find(":SCANIT_END:\n");
    // 13 is the length of ":SCANIT_END:\n". Without the mark the whole text comes back, so a
    // failed comparison shows what was written.
    return end == std::string::npos ? text : text.substr(0, end + 13);
  }

  // Sets TZ before the test body runs and restores it when the fixture goes, so the expected
  // 09:07:02 does not depend on the machine's zone.
  ScopedVariables environment_{{"TZ", kCentralEurope}};
  TempDir folder_;
};

ChunkHeader grid(uint32_t columns, uint32_t rows, GridDirection direction = GridDirection::forward) {
  ChunkHeader header;
  header.gridCols = columns;
  header.gridRows = rows;
  header.gridDirection = direction;
  return header;
}

// Both ends are included: doubles(1, 4) gives four samples. The value also serves as the
// timestamp, which is unsigned, so first must not be negative.
std::vector<CoreDouble> doubles(int first, int last) {
  std::vector<CoreDouble> values;
  for (int v = first; v <= last; ++v) {
    values.emplace_back(static_cast<uint64_t>(v), v);
  }
  return values;
}

// NaN equals NaN here.
::testing::Matcher<std::vector<double>> imageIs(std::vector<double> values) {
  // Plain doubles would be compared with ==, under which NaN never matches. The matcher allows
  // only a few units in the last place of a double, far finer than float precision. Expected
  // values that a float cannot hold exactly must therefore be rounded to float first, as with
  // std::sqrt(2.0F).
  std::vector<::testing::Matcher<double>> matchers;
  for (const double v : values) {
    matchers.push_back(::testing::NanSensitiveDoubleEq(v));
  }
  return ::testing::ElementsAreArray(matchers);
}

TEST(SxmTemplate, BuiltInTextSplitsIntoHeaderAndDataInfoRow) {
  EXPECT_EQ(std::string(kSxmSaveTemplate).size(), 933u);
  const SaveFileTemplate split(kSxmSaveTemplate);
  // This row is repeated for each channel, while the header is filled once per file.
  EXPECT_EQ(split.row, "${channel}\t${name}\t${unit}\t${direction}\t0.0E+0\t0.0E+0\n");
  EXPECT_EQ(std::count(split.header.begin(), split.header.end(), '\n'), 59);
}

// A demodulator chunk: the header filled from the chunk header and the local time, the channel index of the
// node key in every DATA_INFO row, the mark, then 16 images of big-endian floats; phi in degrees.
TEST_F(SxmSave, DemodulatorFileLayout) {
  ChunkHeader header = grid(2, 2);
  header.gridMode = static_cast<GridMode>(7);
  header.gridOperation = GridOperation::replace;
  header.gridRepetitions = 3;
  header.gridColDelta = 1000;
  header.bandwidth = 12.5;
  header.center = -1e-3;
  header.nenbw = kNaN;
  std::vector<CoreDemodSample> samples(4);
  for (size_t i = 0; i < samples.size(); ++i) {
    auto& s = samples[i];
    s.timestamp = i;
    s.x = 1;
    // With x = 1 the samples alternate between y = 1, where r is sqrt(2) and phi 45 degrees, and y
    // = -sqrt(3), where r is 2 and phi -60 degrees.
    s.y = i % 2 == 0 ? 1.0 : -std::sqrt(3.0);
    s.frequency = 1e3 * static_cast<double>(i + 1);
    s.phase = 0.5;
    s.auxin0 = static_cast<double>(i);
    s.auxin1 = -static_cast<double>(i);
  }
  CoreNodeTree tree;
  tree.insert("/dev1234/demods/3/sample", nodeOf<CoreDemodSample>({chunkOf(samples, header)}));
  auto sxm = saver();
  EXPECT_EQ(sxm.save(tree), 1u);

  const auto path = file("dev1234_demods_3_sample", 0);
  std::string rows;
  // The channels come in alphabetical order, which also fixes the image indices below: freq is
  // third, so its forward image is number 4; phi is at 8, r at 10, and the backward image of y at
  // 15. The leading 3 is taken from demods/3 in the node key.
  for (const char* channel : {"auxin0\tV", "auxin1\tV", "freq\tHz", "phase\tdeg", "phi\tdeg", "r\t-", "x\t-", "y\t-"}) {
    rows += std::string("3\t") + channel + "\tboth\t0.0E+0\t0.0E+0\n";
  }
  EXPECT_EQ(headerOf(path),
            ":NANONIS_VERSION:\n2\n:SCANIT_TYPE:\nFLOAT  MSBFIRST\n:REC_DATE:\n05.03.2024\n:REC_TIME:\n09:07:02\n"
            ":REC_TEMP:\n0.0\n:ACQ_TIME:\n0.0\n:SCAN_PIXELS:\n2\t2\n:SCAN_FILE:\n" +
                path.string() +
                "\n:SCAN_TIME:\n1.0E-3\t1.0E-3\n:SCAN_RANGE:\n1.0E-6\t1.0E-6\n:SCAN_OFFSET:\n0.0E+0\t0.0E+0\n"
                ":SCAN_ANGLE:\n0.0E+0\n:SCAN_DIR:\nup\n:BIAS:\n0.0E+0\n:Z-CONTROLLER:\n"
                "Name\ton\tSetpoint\tP-gain\tI-gain\tT-const\n-\t0\t0.0E+00\t0.0E+00\t0.0E+00\n:COMMENT:\n"
                ":Grid>Mode:\nnearest\n:Grid>Operation:\nreplace\n:Grid>Columns:\n2\n:Grid>Rows:\n2\n"
                ":Grid>Scan direction:\nforward\n:Grid>Repetitions:\n3\n:Grid>Delta:\n1.000000E+03\n"
                ":Grid>Delay:\n0.000000E+00\n:FFT>bandwidth:\n1.250000E+01\n:FFT>Center:\n-1.000000E-03\n"
                ":FFT>Nenbw:\nNAN\n\n:DATA_INFO:\nChannel\tName\tUnit\tDirection\tCalibration\tOffset\n" +
                rows + "\n:SCANIT_END:\n");
  const std::string text = readFile(path);
  // Two bytes complete the start-of-data mark, then come 16 images of 4 pixels with 4 bytes each,
  // 256 bytes in all.
  EXPECT_EQ(text.size(), headerOf(path).size() + 2 + 16 * 4 * 4);

  const auto read = images(path, 16);
  ASSERT_EQ(read.size(), 16u);
  EXPECT_THAT(read[0], imageIs({0, 1, 2, 3}));  // auxin0 forward
  EXPECT_THAT(read[1], imageIs({1, 0, 3, 2}));  // auxin0 backward: rows mirrored
  EXPECT_THAT(read[4], imageIs({1e3, 2e3, 3e3, 4e3}));
  EXPECT_THAT(read[8], imageIs({45, -60, 45, -60}));  // phi in degrees
  EXPECT_THAT(read[10], imageIs({std::sqrt(2.0F), 2, std::sqrt(2.0F), 2}));
  EXPECT_THAT(read[15], imageIs({static_cast<float>(-std::sqrt(3.0)), 1, static_cast<float>(-std::sqrt(3.0)), 1}));
}

// Images hold exactly the grid the header declares: cut or padded with NaN, with half the rows for
// bidirectional grids (an odd row count included); unidirectional backward images mirror each row.
TEST_F(SxmSave, ImagesMatchTheDeclaredGrid) {
  // `pixels` is the text expected after :SCAN_PIXELS:, columns before rows; its row count is that
  // of one image, not that of the whole grid.
  struct Case {
    const char* name;
    ChunkHeader header;
    std::vector<CoreDouble> values;
    const char* pixels;
    std::vector<double> forward;
    std::vector<double> backward;
  };
  // Padding comes before mirroring: 1 to 4 on a 3x2 grid fill the rows (1 2 3) and (4 NaN NaN), so
  // the second backward row is NaN NaN 4. Bidirectional grids send even rows forward and odd rows
  // backward, without mirroring. With five rows each image gets 5 / 2 = 2, and the last row, 9 and
  // 10, is dropped; with one row both images are empty, although the chunk has values.
  const std::vector<Case> cases = {
      {"mirrored", grid(3, 2), doubles(1, 6), "3\t2", {1, 2, 3, 4, 5, 6}, {3, 2, 1, 6, 5, 4}},
      {"short", grid(3, 2), doubles(1, 4), "3\t2", {1, 2, 3, 4, kNaN, kNaN}, {3, 2, 1, kNaN, kNaN, 4}},
      {"long", grid(3, 2), doubles(1, 8), "3\t2", {1, 2, 3, 4, 5, 6}, {3, 2, 1, 6, 5, 4}},
      {"reverse", grid(3, 2, GridDirection::reverse), doubles(1, 6), "3\t2", {1, 2, 3, 4, 5, 6}, {3, 2, 1, 6, 5, 4}},
      {"bidirectional", grid(2, 4, GridDirection::bidirectional), doubles(0, 5), "2\t2", {0, 1, 4, 5},
       {2, 3, kNaN, kNaN}},
      {"odd rows", grid(2, 5, GridDirection::bidirectional), doubles(1, 10), "2\t2", {1, 2, 5, 6}, {3, 4, 7, 8}},
      {"one row", grid(2, 1, GridDirection::bidirectional), doubles(1, 2), "2\t0", {}, {}},
  };
  std::vector<fs::path> paths;
  for (const auto& c : cases) {
    // A save name per case: each file in a sub-directory of its own.
    const std::string saveName = "grid" + std::to_string(paths.size());
    // The clock is left alone because only the pixel line of these headers is compared.
    SxmInterface sxm(folder_.string(), saveName, 0, 0);
    CoreNodeTree tree;
    tree.insert("/dev1/value", nodeOf<CoreDouble>({chunkOf(c.values, c.header)}));
    EXPECT_EQ(sxm.save(tree), 1u);
    paths.push_back(pathOf(folder_) / (saveName + "_000") / "dev1_value_00000.sxm");
    EXPECT_THAT(headerOf(paths.back()), HasSubstr(std::string(":SCAN_PIXELS:\n") + c.pixels + "\n")) << c.name;
  }
  const auto read = imagesOf(paths, 2);
  ASSERT_EQ(read.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_EQ(read[i].size(), 2u) << cases[i].name;
    EXPECT_THAT(read[i][0], imageIs(cases[i].forward)) << cases[i].name;
    EXPECT_THAT(read[i][1], imageIs(cases[i].backward)) << cases[i].name;
  }
}

// The samples of successive waves are laid out one after another on the two-column grid: (1 2) (3
// 4) from the first wave, (5 6) (7 8) from the second. The first half of each wave thus lands in
// the forward image, the second half in the backward one.
TEST_F(SxmSave, BidirectionalScopeWavesSplitAtTheColumnCount) {
  CoreScopeWave wave;
  wave.sampleformat = 2;
  wave.floatSamples.assign({1, 2, 3, 4});
  CoreScopeWave second = wave;
  second.floatSamples.assign({5, 6, 7, 8});
  CoreNodeTree tree;
  tree.insert("/dev1/scopes/0/wave",
              nodeOf<CoreScopeWave>({chunkOf<CoreScopeWave>({wave, second}, grid(2, 4, GridDirection::bidirectional))}));
  auto sxm = saver();
  sxm.save(tree);
  const auto read = images(file("dev1_scopes_0_wave", 0), 2);
  EXPECT_THAT(read[0], imageIs({1, 2, 5, 6}));
  EXPECT_THAT(read[1], imageIs({3, 4, 7, 8}));
  EXPECT_THAT(headerOf(file("dev1_scopes_0_wave", 0)), HasSubstr("0\tval\t-\tboth\t0.0E+0\t0.0E+0\n\n:SCANIT_END:"));
}

// One file per chunk with values on a grid, numbered from the saver's file counter; a chunk without values,
// grid or chunk header uses no number.
TEST_F(SxmSave, FilesPerChunkFromTheFileCounter) {
  // The second chunk has a grid without rows and the third has no values. Both are passed over
  // without a gap in the numbers, so the fourth chunk gets 8 right after 7.
  auto node = nodeOf<CoreDouble>({chunkOf(doubles(1, 12), grid(4, 3)), chunkOf(doubles(1, 12), grid(4, 0)),
                                  VxDataChunk<CoreDouble>(), chunkOf(doubles(1, 12), grid(4, 3))});
  // Built with one value and then stripped of its header, so that the missing header is the only
  // reason to skip it. This case is also logged.
  auto headerless = std::make_shared<VxDataChunk<CoreDouble>>(CoreDouble(1, 1));
  headerless->header.reset();
  node->pushBackChunk(headerless);
  // Vector data leaves no file at all: the folder listing below has no entry for this node.
  auto vectors = std::make_shared<VxData<CoreVectorData>>(true);
  vectors->growBy(7);
  CoreNodeTree tree;
  tree.insert("/dev1/a", node);
  // The numbering starts anew for each node: this one also gets 7, although /dev1/a has already
  // used 7 and 8.
  tree.insert("/dev1/b", nodeOf<CoreDouble>({chunkOf(doubles(1, 1), grid(1, 1))}));
  tree.insert("/dev1/vector", vectors);
  logging::testing::LogCapture log;
  auto sxm = saver(7);
  // The result is not the number of files: three are written here, and two in
  // FoldedPathsNeverShareAFile, where 1 is expected.
  EXPECT_EQ(sxm.save(tree), 7u);
  EXPECT_EQ(folderEntries(pathOf(folder_) / "scan_000"),
            (std::vector<std::string>{"dev1_a_00007.sxm", "dev1_a_00008.sxm", "dev1_b_00007.sxm"}));
  EXPECT_THAT(log.text(), HasSubstr("A chunk of node '/dev1/a' has no chunk header; no SXM file is written for it."));
  // The reported bytes must equal the sizes on disk, so header and mark count as well as the image
  // data.
  uint64_t bytes = 0;
  for (const auto& name : folderEntries(pathOf(folder_) / "scan_000")) {
    bytes += fs::file_size(pathOf(folder_) / "scan_000" / name);
  }
  EXPECT_EQ(sxm.getBytesSaved(), bytes);
  EXPECT_EQ(SxmInterface(folder_.string(), "scan", 0, 0).save(CoreNodeTree()), 0u);
}

// Placeholders are filled in one pass: a path that holds placeholder text keeps it.
TEST_F(SxmSave, PlaceholderTextInThePathStays) {
  // The save name becomes part of the path written under :SCAN_FILE:. A second replacement pass
  // over the filled header would turn its ${day} into 05 and name a folder that does not exist.
  SxmInterface sxm(folder_.string(), "scan${day}", 0, 0);
  sxm.setClock([] { return kSaveTime; });
  CoreNodeTree tree;
  tree.insert("/dev1/value", nodeOf<CoreDouble>({chunkOf(doubles(1, 1), grid(1, 1))}));
  sxm.save(tree);
  const auto path = pathOf(folder_) / "scan${day}_000" / "dev1_value_00000.sxm";
  EXPECT_THAT(headerOf(path), HasSubstr(":SCAN_FILE:\n" + path.string() + "\n"));
  EXPECT_THAT(headerOf(path), HasSubstr(":REC_DATE:\n05.03.2024\n"));
}

TEST_F(SxmSave, ChannelIndexFromTheNodeKey) {
  struct Case {
    const char* key;
    uint64_t index;
  };
  // The index is the third part of the key if that part is a number. A shorter key, or a part such
  // as "wave" in the fourth place, does not matter, and "b1" counts as 0. The largest 64-bit value
  // still fits; one more throws, and so does an empty third part, instead of falling back to 0.
  const Case cases[] = {{"/dev1234/demods/3/sample", 3}, {"/dev1234/sample", 0}, {"/dev1/scopes/0/wave", 0},
                        {"/dev1/imps/12/sample/x", 12},  {"/dev1/a/b1/c", 0},   {"/dev1/a/18446744073709551615/c",
                                                                                 18446744073709551615ULL}};
  for (const auto& c : cases) {
    EXPECT_EQ(SxmFile(c.key, folder_.string(), "scan").channelIndex, c.index) << c.key;
  }
  EXPECT_THROW(SxmFile("/dev1/a//c", folder_.string(), "scan"), boost::bad_lexical_cast);
  EXPECT_THROW(SxmFile("/dev1/a/18446744073709551616/c", folder_.string(), "scan"), boost::bad_lexical_cast);
}

TEST_F(SxmSave, ImpedanceChannels) {
  CoreImpedanceSample sample;
  sample.frequency = 100;
  sample.phase = 0.25;
  sample.realz = -1;
  sample.imagz = 0;
  sample.param0 = 1;
  sample.param1 = 2;
  sample.drive = 3;
  sample.bias = 4;
  CoreNodeTree tree;
  tree.insert("/dev1/imps/1/sample", nodeOf<CoreImpedanceSample>({chunkOf<CoreImpedanceSample>({sample}, grid(1, 1))}));
  auto sxm = saver();
  sxm.save(tree);
  const auto path = file("dev1_imps_1_sample", 0);
  const auto read = images(path, 20);
  // realz = -1 and imagz = 0 give magnitude 1 and phi 180 degrees, at positions 4 and 5, while
  // phase stays at 0.25 as stored. Ten channels make 20 images, and with a single pixel mirroring
  // changes nothing, so both directions hold the same value.
  const std::vector<double> expected = {100, 0.25, -1, 0, 1, 180, 1, 2, 3, 4};
  for (size_t k = 0; k < expected.size(); ++k) {
    EXPECT_THAT(read[2 * k], imageIs({expected[k]})) << k;
    EXPECT_THAT(read[2 * k + 1], imageIs({expected[k]})) << k;
  }
  EXPECT_THAT(headerOf(path), HasSubstr("1\tphi\tdeg\tboth"));
  EXPECT_THAT(headerOf(path), HasSubstr("1\timage\tohm\tboth"));
}

// Two paths that differ only in "." against "_" get files of their own.
TEST_F(SxmSave, FoldedPathsNeverShareAFile) {
  CoreNodeTree tree;
  tree.insert("/dev1/a.b", nodeOf<CoreDouble>({chunkOf(doubles(1, 1), grid(1, 1))}));
  tree.insert("/dev1/a_b", nodeOf<CoreDouble>({chunkOf(doubles(2, 2), grid(1, 1))}));
  auto sxm = saver();
  EXPECT_EQ(sxm.save(tree), 1u);
  EXPECT_EQ(folderEntries(pathOf(folder_) / "scan_000"),
            (std::vector<std::string>{"dev1_a_b-2_00000.sxm", "dev1_a_b_00000.sxm"}));
  // The node a.b keeps the plain name and holds 1; a_b gets the suffix -2 and holds 2.
  const auto read = imagesOf({file("dev1_a_b", 0), file("dev1_a_b-2", 0)}, 2);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_THAT(read[0][0], imageIs({1}));
  EXPECT_THAT(read[1][0], imageIs({2}));
}

TEST_F(SxmSave, FailuresRaiseAndLeaveNoPartialFile) {
  CoreNodeTree huge;
  // 2^20 by 2^20 pixels of 4 bytes come to 4 TiB per image, which must be refused with a length
  // error and not attempted. The check below accepts an empty folder as well as none.
  huge.insert("/dev1/value", nodeOf<CoreDouble>({chunkOf(doubles(1, 1), grid(1u << 20, 1u << 20))}));
  try {
    saver().save(huge);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.code().value(), VX_ERROR_LENGTH);
  }
  EXPECT_TRUE(folderEntries(pathOf(folder_) / "scan_000").empty());

  CoreNodeTree tree;
  tree.insert("/dev1/value", nodeOf<CoreDouble>({chunkOf(doubles(1, 1), grid(1, 1)), chunkOf(doubles(2, 2), grid(1, 1))}));
  // A directory under the name of the second chunk's file makes that write fail after the first
  // file has been finished.
  fs::create_directories(file("dev1_value", 1));
  auto sxm = saver();
  const auto error = fileError([&] { sxm.save(tree); });
  EXPECT_THAT(error.what(), HasSubstr(file("dev1_value", 1).string()));
  // The first chunk's file, complete, goes with the failed save: only what was in the way is left.
  EXPECT_EQ(folderEntries(pathOf(folder_) / "scan_000"), std::vector<std::string>{"dev1_value_00001.sxm"});
  EXPECT_TRUE(fs::is_directory(file("dev1_value", 1)));
  // The bytes of the removed first file must not stay in the count.
  EXPECT_EQ(sxm.getBytesSaved(), 0u);
}

}  // namespace
}  // namespace oxmira::detail
