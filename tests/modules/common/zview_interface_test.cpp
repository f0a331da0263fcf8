#include "modules/common/zview_interface.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "logging/log_capture.h"
#include "modules/common/save_file_templates.h"
#include "modules/common/save_room.h"
#include "modules/common/text_save_support.h"
#include "nodes/common/core_samples.h"
#include "nodes/common/core_scalar.h"
#include "nodes/common/instances/core_sweeper_wave.h"

namespace oxmira {
namespace {

using namespace text_save_testing;
using ::testing::HasSubstr;

using text_save_testing::kNaN;
// 5 March 2024, 08:07:02 UTC.
constexpr uint64_t kSystemTime = 1709626022;

// Every ZView test has a home folder of its own (the settings folder lies below it) and UTC as local time.
class ZViewSave : public ::testing::Test {
 protected:
  fs::path templatePath() const { return pathOf(home_) / "Oxmira" / "Kestro" / "WebServer" / "savefile_template.txt"; }
  fs::path dataFile(const std::string& stem, int counter = 0, const std::string& directory = "zview_000") const {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "_%05d.txt", counter);
    return pathOf(folder_) / directory / (stem + suffix);
  }
  void useTemplate(const std::string& text) const {
    fs::create_directories(templatePath().parent_path());
    writeFile(templatePath(), text);
  }
  std::shared_ptr<ZViewFile> file(const std::string& path) const {
    return std::make_shared<ZViewFile>(path, folder_.string(), "zview");
  }

  TempDir home_;
  ScopedVariables environment_{{"HOME", home_.string()}, {"TZ", "UTC0"}};
  TempDir folder_;
};

ChunkHeader headerAt(uint64_t systemTime) {
  ChunkHeader header;
  header.systemTime = systemTime;
  return header;
}

CoreImpedanceSample impedance(uint64_t timestamp, double frequency) {
  CoreImpedanceSample s;
  s.timestamp = timestamp;
  s.realz = 3;
  s.imagz = -4;
  s.frequency = frequency;
  s.phase = 0.5;
  s.flags = 7;
  s.param0 = 1;
  s.param1 = 2;
  s.drive = 0.1;
  s.bias = -1.5;
  return s;
}

std::shared_ptr<VxData<CoreImpedanceSample>> impedanceNode(std::vector<CoreImpedanceSample> samples,
                                                           const ChunkHeader& header = headerAt(kSystemTime)) {
  auto node = nodeOf<CoreImpedanceSample>({chunkOf(std::move(samples), header)});
  node->setTimeBase(1e-3);
  return node;
}

CoreSweeperWave impedanceSweep(std::vector<double> frequencies, uint64_t firstTimestamp) {
  CoreSweeperWave wave(CoreSweeperWave::Impedance, frequencies.size(), 0, 0, 0);
  std::vector<uint64_t> stamps;
  std::vector<double> real;
  for (size_t i = 0; i < frequencies.size(); ++i) {
    stamps.push_back(firstTimestamp + 500 * i);
    real.push_back(10.0 * static_cast<double>(i + 1));
  }
  wave.insertData("frequency", frequencies);
  wave.insertData("realz", real);
  wave.insertData("nexttimestamp", stamps);
  return wave;
}

// Lines 2 to 22 of the built-in template, whose values begin at the 31st character.
TEST(ZViewTemplate, BuiltInText) {
  const std::string text = kZViewSaveTemplate;
  EXPECT_EQ(text.size(), 1000u);
  std::vector<std::string> lines;
  for (size_t from = 0; from < text.size();) {
    const size_t end = text.find("\r\n", from);
    ASSERT_NE(end, std::string::npos);
    lines.push_back(text.substr(from, end - from));
    from = end + 2;
  }
  ASSERT_EQ(lines.size(), 25u);
  EXPECT_EQ(lines[0], "ZPLOT2 ASCII");
  for (size_t i = 1; i <= 21; ++i) {
    EXPECT_EQ(lines[i].find_first_not_of(' '), i >= 9 && i <= 18 ? 4u : 2u) << lines[i];
    EXPECT_EQ(lines[i][29], ' ') << lines[i];
    EXPECT_NE(lines[i][30], ' ') << lines[i];
  }
  EXPECT_EQ(lines[22], "  Freq(Hz)\tAmpl\tBias\tTime(Sec)\tZ'(a)\tZ''(b)\tAux\tErr\tRange");
  EXPECT_EQ(lines[24], "${frequency}\t${drive}\t${bias}\t${time_sec}\t${realz}\t${imagz}\t0.0000E+00\t0\t0");
}

// The built-in template is written into the settings folder, and an impedance node gives one file: the 24
// header lines (CRLF, as the format has them), then a row per sample.
TEST_F(ZViewSave, ImpedanceFileFromTheBuiltInTemplate) {
  CoreNodeTree tree;
  tree.insert("/dev1234/imps/0/sample",
              impedanceNode({impedance(1000, 100), impedance(1500, 200.5), impedance(3000, 1e6)}));
  ZViewInterface zview(folder_.string(), "zview", 0, true);
  EXPECT_EQ(zview.save(tree), 1u);
  EXPECT_EQ(readFile(templatePath()), kZViewSaveTemplate);

  std::string header = kZViewSaveTemplate;
  header = header.substr(0, header.rfind("${frequency}"));
  header.replace(header.find("${month}-${day}-${year}"), 23, "03-05-2024");
  header.replace(header.find("${hours}:${minutes}:${seconds}"), 30, "08:07:02");
  header.replace(header.find("${numpoints}"), 12, "0");
  const std::string rows =
      "1.000000e+02\t1.000000e-01\t-1.500000e+00\t0.000000e+00\t3.000000e+00\t-4.000000e+00\t0.0000E+00\t0\t0\r\n"
      "2.005000e+02\t1.000000e-01\t-1.500000e+00\t5.000000e-01\t3.000000e+00\t-4.000000e+00\t0.0000E+00\t0\t0\r\n"
      "1.000000e+06\t1.000000e-01\t-1.500000e+00\t2.000000e+00\t3.000000e+00\t-4.000000e+00\t0.0000E+00\t0\t0\r\n";
  EXPECT_EQ(readFile(dataFile("dev1234_imps_0_sample")), header + rows);
  EXPECT_EQ(zview.getBytesSaved(), (header + rows).size());
}

const char kAllPlaceholders[] =
    "H ${filename}|${year}|${month}|${day}|${hours}|${minutes}|${seconds}|${month_str}|${numpoints}|"
    "${grid_columns}|${grid_rows}|${grid_mode}|${grid_operation}|${grid_direction}|${grid_repetitions}|"
    "${grid_col_delta}|${grid_col_offset}|${grid_row_delta}|${grid_row_offset}|${fft_bandwidth}|${fft_center}|"
    "${fft_nenbw}|${unknown}\n"
    "${frequency} ${phase} ${realz} ${imagz} ${absz} ${phasez} ${flags} ${param0} ${param1} ${drive} ${bias} "
    "${timestamp} ${counter} ${time_sec} ${real} ${imag}\n";

// A user's template replaces the built-in one; every header and row placeholder with its printf format.
TEST_F(ZViewSave, UserTemplateWithEveryPlaceholder) {
  useTemplate(kAllPlaceholders);
  ChunkHeader header = headerAt(kSystemTime);
  header.gridCols = 4;
  header.gridRows = 2;
  header.gridMode = GridMode::exact;
  header.gridOperation = GridOperation::stdev;
  header.gridDirection = GridDirection::reverse;
  header.gridRepetitions = 5;
  header.gridColDelta = 1000;
  header.gridColOffset = -0.5;
  header.gridRowDelta = 1e-9;
  header.gridRowOffset = 0;
  header.bandwidth = 2;
  header.center = 3;
  header.nenbw = kNaN;
  CoreNodeTree tree;
  tree.insert("/dev1/imps/0/sample", impedanceNode({impedance(900, 1e3), impedance(400, 2e3)}, header));
  ZViewInterface zview(folder_.string(), "zview", 0, true);
  zview.save(tree);
  const auto path = dataFile("dev1_imps_0_sample");
  EXPECT_EQ(readFile(templatePath()), kAllPlaceholders);
  EXPECT_EQ(readFile(path),
            "H " + path.string() +
                "|2024|03|05|08|07|02|Mar|0|4|2|exact|stdev|reverse|5|1.000000e+03|-5.000000e-01|1.000000e-09|"
                "0.000000e+00|2.000000e+00|3.000000e+00|nan|${unknown}\n"
                "1.000000e+03 5.000000e-01 3.000000e+00 -4.000000e+00 5.000000e+00 -9.272952e-01 7 1.000000e+00 "
                "2.000000e+00 1.000000e-01 -1.500000e+00 900 0 0.000000e+00 3.000000e+00 -4.000000e+00\n"
                "2.000000e+03 5.000000e-01 3.000000e+00 -4.000000e+00 5.000000e+00 -9.272952e-01 7 1.000000e+00 "
                "2.000000e+00 1.000000e-01 -1.500000e+00 400 1 -5.000000e-01 3.000000e+00 -4.000000e+00\n");
  // The common part leaves the month name and the point count to the header of a given point count.
  EXPECT_THAT(file("/dev1/x")->writeFileHeaderCommons(header), HasSubstr("|02|${month_str}|${numpoints}|4|2|"));
}

// Each sweeper wave gives its header and one row per point; the counter restarts with every wave. A signal the
// wave lacks is logged and written as nan (or 0 for integer signals).
TEST_F(ZViewSave, SweeperWavesWithHeadersOfTheirOwn) {
  useTemplate(
      "points ${numpoints} ${month_str}\n"
      "${frequency} ${realz} ${imagz} ${phase} ${flags} ${timestamp} ${counter} ${time_sec}\n");
  CoreNodeTree tree;
  auto node = nodeOf<CoreSweeperWave>(
      {chunkOf<CoreSweeperWave>({impedanceSweep({1, 2}, 1000), impedanceSweep({1e3, 2e3, 4e3}, 0)},
                                headerAt(kSystemTime))});
  node->setTimeBase(0.01);
  tree.insert("/dev1/sweep", node);
  logging::testing::LogCapture log;
  ZViewInterface zview(folder_.string(), "zview", 0, true);
  zview.save(tree);
  EXPECT_EQ(readFile(dataFile("dev1_sweep")),
            "points 2 Mar\n"
            "1.000000000000e+00 1.000000e+01 nan nan 0 1000 0 0.000000e+00\n"
            "2.000000000000e+00 2.000000e+01 nan nan 0 1500 1 5.000000e+00\n"
            "points 3 Mar\n"
            "1.000000000000e+03 1.000000e+01 nan nan 0 0 0 0.000000e+00\n"
            "2.000000000000e+03 2.000000e+01 nan nan 0 500 1 5.000000e+00\n"
            "4.000000000000e+03 3.000000e+01 nan nan 0 1000 2 1.000000e+01\n");
  size_t missingPhase = 0;
  for (const auto& line : log.lines()) {
    missingPhase += line.find("Signal 'phase' not found.") != std::string::npos;
  }
  EXPECT_EQ(missingPhase, 2u);
}

// The size limit begins the next file before a row: with its own header, "${counter}" from 0 again and
// "${time_sec}" still from the first sample written.
TEST_F(ZViewSave, SizeLimitBeginsTheNextFile) {
  useTemplate("head\n${counter} ${time_sec}\n");
  auto zfile = file("/dev1/imps/0/sample");
  zfile->byteLimit = 20;
  WriteNodeToZView(folder_.string(), zfile)
      .write(*impedanceNode({impedance(0, 1), impedance(1000, 1), impedance(2000, 1), impedance(3000, 1)}));
  EXPECT_EQ(readFile(dataFile("dev1_imps_0_sample", 0)), "head\n0 0.000000e+00\n1 1.000000e+00\n");
  EXPECT_EQ(readFile(dataFile("dev1_imps_0_sample", 1)), "head\n0 2.000000e+00\n1 3.000000e+00\n");
  EXPECT_EQ(zfile->fileCounter, 1u);
  EXPECT_EQ(zfile->getBytesSaved(), 70u);
}

// The streaming engine keeps its saver: the next save appends rows without a header and the counter goes on; a
// new directory counter starts the files again at 00000 with a header.
TEST_F(ZViewSave, StreamingSavesAppend) {
  useTemplate("head\n${counter} ${time_sec}\n");
  ZViewInterface zview(folder_.string(), "zview", 0, false);
  CoreNodeTree first;
  first.insert("/dev1/imps/0/sample", impedanceNode({impedance(0, 1), impedance(1000, 1)}));
  zview.save(first);
  CoreNodeTree second;
  second.insert("/dev1/imps/0/sample", impedanceNode({impedance(5000, 1)}));
  zview.save(second);
  EXPECT_EQ(readFile(dataFile("dev1_imps_0_sample")), "head\n0 0.000000e+00\n1 1.000000e+00\n2 5.000000e+00\n");

  auto zfile = file("/dev1/imps/0/sample");
  WriteNodeToZView(folder_.string(), zfile).write(*impedanceNode({impedance(0, 1)}));
  zfile->setDirectoryCounter(3);
  WriteNodeToZView(folder_.string(), zfile).write(*impedanceNode({impedance(2000, 1)}));
  EXPECT_EQ(readFile(dataFile("dev1_imps_0_sample", 0, "zview_003")), "head\n1 2.000000e+00\n");
}

// Template shapes: a single line is all row; a last empty line makes every row an empty line. A chunk without
// chunk header is written with a zeroed one.
TEST_F(ZViewSave, TemplateShapesAndMissingChunkHeader) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"${counter};${year}-${month}-${day} ${hours}:${minutes}:${seconds}", "0;${year}-${month}-${day} ${hours}:${minutes}:${seconds}\n1;${year}-${month}-${day} ${hours}:${minutes}:${seconds}\n"},
      {"${year}-${month}-${day} ${hours}:${minutes}:${seconds} ${grid_columns}\n\n", "1970-01-01 00:00:00 0\n\n\n"},
  };
  for (const auto& c : cases) {
    useTemplate(c.text);
    TempDir folder;
    auto node = nodeOf<CoreImpedanceSample>({});
    auto chunk = std::make_shared<VxDataChunk<CoreImpedanceSample>>();
    chunk->data = {impedance(1, 1), impedance(2, 2)};
    chunk->header.reset();
    node->pushBackChunk(chunk);
    CoreNodeTree tree;
    tree.insert("/dev1/z", node);
    ZViewInterface(folder.string(), "zview", 0, true).save(tree);
    EXPECT_EQ(readFile(pathOf(folder) / "zview_000" / "dev1_z_00000.txt"), c.expected) << c.text;
  }
}

TEST_F(ZViewSave, NodesWithoutZViewDataWriteNoFile) {
  ZViewInterface zview(folder_.string(), "zview", 0, true);
  EXPECT_EQ(zview.save(CoreNodeTree()), 0u);
  EXPECT_FALSE(fs::exists(templatePath()));

  auto doubles = std::make_shared<VxData<CoreDouble>>(true);
  doubles->growBy(3);
  CoreNodeTree tree;
  tree.insert("/dev1/x", doubles);
  EXPECT_EQ(zview.save(tree), 3u);
  EXPECT_TRUE(fs::exists(templatePath()));
  EXPECT_FALSE(fs::exists(pathOf(folder_) / "zview_000"));
}

TEST_F(ZViewSave, FoldedPathsNeverShareAFile) {
  useTemplate("${counter}\n");
  CoreNodeTree tree;
  tree.insert("/dev1/a.b", impedanceNode({impedance(1, 1)}));
  tree.insert("/dev1/a/b", impedanceNode({impedance(1, 1), impedance(2, 2)}));
  ZViewInterface(folder_.string(), "zview", 0, true).save(tree);
  EXPECT_EQ(readFile(dataFile("dev1_a_b")), "0\n");
  EXPECT_EQ(readFile(dataFile("dev1_a_b-2")), "0\n1\n");
}

TEST_F(ZViewSave, TemplateThatCannotBeCreated) {
  writeFile(pathOf(home_) / "Oxmira", "a file where the folder should be");
  CoreNodeTree tree;
  tree.insert("/dev1/imps/0/sample", impedanceNode({impedance(1, 1)}));
  ZViewInterface zview(folder_.string(), "zview", 0, true);
  const auto error = fileError([&] { zview.save(tree); });
  EXPECT_EQ(std::string(error.what()),
            "Could not create default save template " + templatePath().string() +
                ": Could not create directory '" + templatePath().parent_path().string() + "': '" +
                (pathOf(home_) / "Oxmira").string() + "' is a file, not a folder.");
  EXPECT_FALSE(fs::exists(pathOf(folder_) / "zview_000"));
  EXPECT_EQ(zview.getBytesSaved(), 0u);
}

// A chunk header whose system time has no date the header can show (beyond the year 9999, or so large that it
// turns negative as a signed time) fails the save with the system's own exception, and no file is left; the
// last seconds of 9999 still have a date.
TEST_F(ZViewSave, SystemTimeBeyondTheDates) {
  useTemplate("${year}-${month}-${day} ${hours}:${minutes}:${seconds}\n${counter}\n");
  for (const uint64_t systemTime : {uint64_t{253402300800}, uint64_t{1} << 62, ~uint64_t{0} - 5}) {
    TempDir folder;
    CoreNodeTree tree;
    tree.insert("/dev1/imps/0/sample", impedanceNode({impedance(1, 1)}, headerAt(systemTime)));
    ZViewInterface zview(folder.string(), "zview", 0, true);
    try {
      zview.save(tree);
      ADD_FAILURE() << "no exception for " << systemTime;
    } catch (const Exception& e) {
      EXPECT_EQ(e.code().value(), VX_ERROR_INVALID_ARGUMENT) << systemTime;
      EXPECT_THAT(e.what(), HasSubstr(std::to_string(static_cast<int64_t>(systemTime)))) << systemTime;
    }
    EXPECT_EQ(zview.getBytesSaved(), 0u);
    EXPECT_FALSE(fs::exists(pathOf(folder) / "zview_000" / "dev1_imps_0_sample_00000.txt")) << systemTime;
  }
  TempDir folder;
  CoreNodeTree tree;
  tree.insert("/dev1/imps/0/sample", impedanceNode({impedance(1, 1)}, headerAt(253402300799)));
  ZViewInterface(folder.string(), "zview", 0, true).save(tree);
  EXPECT_EQ(readFile(pathOf(folder) / "zview_000" / "dev1_imps_0_sample_00000.txt"), "9999-12-31 23:59:59\n0\n");
}

// An append that cannot be written (/dev/full behind a symlink) raises the file error; the counters stay as
// before, so no lost row is counted.
TEST_F(ZViewSave, FailedAppendMovesNoCounter) {
  if (!fs::exists("/dev/full")) {
    GTEST_SKIP() << "no /dev/full";
  }
  useTemplate("head\n${counter}\n");
  auto zfile = file("/dev1/imps/0/sample");
  zfile->truncateOnOpen = false;
  WriteNodeToZView(folder_.string(), zfile).write(*impedanceNode({impedance(1, 1), impedance(2, 1)}));
  EXPECT_EQ(zfile->rowsInFile, 2u);
  EXPECT_EQ(zfile->fileRowCount, 4u);

  fs::remove(dataFile("dev1_imps_0_sample"));
  fs::create_symlink("/dev/full", dataFile("dev1_imps_0_sample"));
  const auto error = fileError(
      [&] { WriteNodeToZView(folder_.string(), zfile).write(*impedanceNode({impedance(3, 1), impedance(4, 1)})); });
  EXPECT_THAT(error.what(), HasSubstr(dataFile("dev1_imps_0_sample").string()));
  EXPECT_EQ(zfile->rowsInFile, 2u);
  EXPECT_EQ(zfile->fileRowCount, 4u);
  EXPECT_EQ(zfile->fileCounter, 0u);

  fs::remove(dataFile("dev1_imps_0_sample"));
  WriteNodeToZView(folder_.string(), zfile).write(*impedanceNode({impedance(3, 1)}));
  EXPECT_EQ(readFile(dataFile("dev1_imps_0_sample")), "2\n");
}

// The save engine's writer appends save after save: a save that runs out of room after its first node's rows
// were written takes back its rows from every node's file and the row counters, so that the files hold what the
// saves before and after it wrote alone.
TEST_F(ZViewSave, AnAppendingSaveThatRunsOutOfRoomTakesItselfBackWhole) {
  useTemplate("head\n${counter} ${time_sec}\n");
  const auto batch = [](uint64_t first, size_t rows) {
    CoreNodeTree tree;
    for (const char* path : {"/dev1/imps/0/sample", "/dev1/imps/1/sample"}) {
      std::vector<CoreImpedanceSample> samples;
      for (size_t i = 0; i < (std::string(path).find("/0/") != std::string::npos ? 1 : rows); ++i) {
        samples.push_back(impedance(first + i, 1000));
      }
      tree.insert(path, impedanceNode(samples));
    }
    return tree;
  };
  const fs::path alone = pathOf(folder_) / "alone";
  const fs::path failing = pathOf(folder_) / "failing";
  ZViewInterface reference(alone.string(), "zview", 0, false);
  reference.save(batch(1000, 3));
  reference.save(batch(3000, 3));
  ZViewInterface zview(failing.string(), "zview", 0, false);
  zview.save(batch(1000, 3));
  {
    const testing::SaveRoom room(2000);
    const auto error = fileError([&] { zview.save(batch(2000, 10000)); });
    EXPECT_THAT(error.what(), HasSubstr("dev1_imps_1_sample_00000.txt': No space left on device."));
  }
  zview.save(batch(3000, 3));
  EXPECT_EQ(folderContents(failing), folderContents(alone));
  EXPECT_EQ(zview.getBytesSaved(), reference.getBytesSaved());
}

}  // namespace
}  // namespace oxmira
