// Waveform text files read through the front-end wave table: the three layouts, channels in columns or in
// lines, floating-point values and integer sample words with markers, and the refusals of files that are
// empty, inconsistent, out of range or too large, each with its message naming the file.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/filesystem/path.hpp>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/exception_message.h"
#include "support/temp_dir.h"
#include "vxAWG/vxAWGCompilerLib/wave_table_fixture.h"
#include "vxAWG/vxAWGCompilerLib/waveforms/csv_parser.h"

namespace oxmira::testing {
namespace {

struct FileRow {
  std::string text;
  std::vector<double> values;
  uint16_t channels = 1;
  std::vector<uint8_t> markers = {};
  // The refusal, with "<path>" standing for the file's path.
  std::string error = "";
  AwgDeviceType kind = AwgDeviceType::wkfeb;
};

std::string withPath(std::string text, const std::string& path) {
  const std::size_t at = text.find("<path>");
  if (at != std::string::npos) text.replace(at, 6, path);
  return text;
}

std::string lines(std::size_t count, const std::string& line, char end = '\n') {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += line + end;
  return text;
}

TEST(CsvParser, ReadsEachLayoutAndRefusesBadFiles) {
  const std::string inconsistent = "CSV file '<path>' has an inconsistent number of channels";
  const std::string empty = "CSV file '<path>' exists but is empty";
  const std::string tooLarge = "CSV file '<path>' holds more values than the wave memory of the device takes";
  const auto wrongAt = [](int line) {
    return "wrong value in CSV file '<path>' (line " + std::to_string(line) +
           "), only numerical values are allowed";
  };
  const auto rangeAt = [](int line) {
    return "value in CSV file '<path>' (line " + std::to_string(line) + ") out of range";
  };
  const std::vector<FileRow> rows = {
      // Fewer lines than columns: each line is a channel.
      {"0.1,0.2,0.3\n", {0.1, 0.2, 0.3}},
      {lines(100, "0.5"), std::vector<double>(100, 0.5)},
      // A line longer than the reader's first buffer.
      {lines(30000, "0.5", ',') + "\n", std::vector<double>(30000, 0.5)},
      {"1.0 2.0\n3.0 4.0\n", {1, 2, 3, 4}, 2},
      {"1.0;2.0;3.0\n4.0;5.0;6.0\n", {1, 4, 2, 5, 3, 6}, 2},
      // Integer sample words: on kind 1 a 16-bit word with the sample above two marker bits.
      {"1\n0\n1\n", {0, 0, 0}, 1, {1, 0, 1}, "", AwgDeviceType::rmden},
      {"-1\n", {}, 1, {}, rangeAt(1), AwgDeviceType::rmden},
      {"65536\n", {}, 1, {}, rangeAt(1), AwgDeviceType::rmden},
      {"65536\n", {65536 / 4 / 32767.0}, 1, {0}},
      {"262144\n", {}, 1, {}, rangeAt(1)},
      {"1.0\n-1.0\n", {1.0, -1.0}},
      {"0x3 0x1\n0x0 0x1\n", {0, 0, 0, 0}, 2, {3, 1, 0, 1}},
      {"010\n", {8 / 4 / 32767.0}, 1, {0}},
      // Hexadecimal words hold an 'e' and stay words; 1E3 has no lower-case 'e' and reads the word 1.
      {"0x1e 0x2\n", {7 / 32767.0, 0}, 1, {2, 2}},
      {"1E3\n", {0}, 1, {1}},
      {"1,2,3,\n", {0, 0, 0}, 1, {1, 2, 3}},
      {"1, 2, 3\n", {0, 0, 0}, 1, {1, 2, 3}},
      {",1,2\n,3,4\n,5,6\n", {}, 1, {}, inconsistent},
      {"1 2 % gain 1.5\n3 1\n", {0, 0, 0, 0}, 2, {1, 2, 3, 1}},
      {"0.5\r\n0.25\r\n", {0.5, 0.25}},
      {"", {}, 1, {}, empty},
      {"% only a comment\n\n   \n", {}, 1, {}, empty},
      {"0.5\nabc\n", {}, 1, {}, wrongAt(2)},
      {"0.5\n1e999\n", {}, 1, {}, rangeAt(2)},
      {"0.5\nnan\n", {}, 1, {}, wrongAt(2)},
      {"1.5\n2.5 3.5\n", {}, 1, {}, inconsistent},
      {std::string("1.5\0\n2.5\n", 9), {1.5, 2.5}},
      // Time/value pairs, the channels one block after another.
      {"% Time (s), Value\n-1, 0.1\n1, 0.2\n-1, 0.3\n1, 0.4\n", {0.1, 0.3, 0.2, 0.4}, 2},
      {"% Time (s)\tValue\n-0.5\t0.25\n0.5\t-0.25\n", {0.25, -0.25}},
      {"% Time (s), Value\n0, 0.1\n1, 0.2\n", {}, 1, {}, inconsistent},
      {"% Time (s), Value\n1, 0.1\n-1, 0.2\n1, 0.3\n", {}, 1, {}, inconsistent},
      {"% Time (s), Value\n-1, 0.1\n1, 0.2\n2, 0.25\n3, 0.27\n-1, 0.3\n1, 0.4\n", {}, 1, {}, inconsistent},
      {"% Time (s), Value\n-1, 0.1\nx, 0.2\n", {}, 1, {}, wrongAt(3)},
      // A time column and one column per channel.
      {"% Time (s);ch1;ch2\n0;0.1;0.2\n1;0.3;0.4\n", {0.1, 0.2, 0.3, 0.4}, 2},
      {"% Time (s);ch1;ch2\n0;0.1;0.2\n1;0.3\n2;0.5;0.6\n", {0.1, 0.2, 0.3, 0, 0.5, 0.6}, 2},
      {"% Time (s);ch1;ch2\n0;0.1;0.2;0.9\n1;0.3;0.4\n", {}, 1, {}, inconsistent},
      // Files beyond what the wave memory takes are refused before their values are kept.
      {lines(65537, "0.5"), {}, 1, {}, tooLarge, AwgDeviceType::rmden},
      {std::string(kMaxCsvLineLength + 1, '1'),
       {},
       1,
       {},
       "CSV file '<path>' has a line longer than 1048576 characters (line 1)"},
  };
  TempDir folder;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const FileRow& row = rows[i];
    SCOPED_TRACE(std::to_string(i) + ": " + row.text.substr(0, 60));
    const std::string path = (folder.path() / ("wave" + std::to_string(i) + ".csv")).string();
    std::ofstream(path, std::ios::binary) << row.text;
    WavetableFront table(fixtureConstants(row.kind));
    const auto waveform = table.newWaveformFromFile("wave", path, Waveform::File::Type::csv);
    const std::string error = messageOf<WavetableException>([&] { table.loadWaveform(waveform); });
    EXPECT_EQ(error, row.error.empty() ? "<no exception>" : withPath(row.error, path));
    if (!row.error.empty()) continue;
    const Signal& signal = waveform->signal;
    EXPECT_EQ(signal.channels, row.channels);
    ASSERT_EQ(signal.samples.size(), row.values.size());
    for (std::size_t k = 0; k < row.values.size(); ++k)
      EXPECT_DOUBLE_EQ(signal.samples[k], row.values[k]) << k;
    EXPECT_EQ(signal.markers, row.markers.empty() ? std::vector<uint8_t>(row.values.size(), 0) : row.markers);
    EXPECT_EQ(signal.length, row.values.size() / row.channels);
    EXPECT_EQ(signal.markerBits.size(), row.channels);
  }
}

TEST(CsvParser, RecordsTheLayoutAndReadsOnce) {
  TempDir folder;
  const std::string path = (folder.path() / "pair.csv").string();
  std::ofstream(path) << "0x3 0x1\n0x0 0x1\n";
  WavetableFront table(fixtureConstants());
  const auto waveform = table.newWaveformFromFile("pair", path, Waveform::File::Type::csv);
  table.loadWaveform(waveform);
  EXPECT_EQ(waveform->signal.markerBits, (MarkerBitsPerChannel{3, 1}));
  EXPECT_EQ(waveform->file->layout, 0);
  EXPECT_EQ(waveform->file->channelsInColumns, 1);
  EXPECT_EQ(waveform->file->integerSamples, 1);
  EXPECT_TRUE(waveform->file->hash.empty());  // no cache, no digest
  // Read once: a later change of the file is not seen by this table.
  std::ofstream(path) << "0.5\n";
  table.loadWaveform(waveform);
  EXPECT_EQ(waveform->signal.samples.size(), 4u);

  // A missing file, a folder and a waveform without file record.
  const auto missing =
      table.newWaveformFromFile("missing", (folder.path() / "none.csv").string(), Waveform::File::Type::csv);
  EXPECT_EQ(messageOf<WavetableException>([&] { table.loadWaveform(missing); }),
            "CSV file '" + missing->file->path + "' cannot be read: No such file or directory");
  const auto directory = table.newWaveformFromFile("dir", folder.string(), Waveform::File::Type::csv);
  EXPECT_EQ(messageOf<WavetableException>([&] { table.loadWaveform(directory); }),
            "CSV file '" + folder.string() + "' cannot be read: it is a folder, not a file");
  // A pipe is no waveform file: refused before anything reads it, with the cache on as well.
  const std::string pipe = (folder.path() / "pipe.csv").string();
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  WavetableFront cached(fixtureConstants(), 0, uint64_t{1} << 20, (folder.path() / "cache").string());
  const auto piped = cached.newWaveformFromFile("pipe", pipe, Waveform::File::Type::csv);
  EXPECT_EQ(messageOf<WavetableException>([&] { cached.loadWaveform(piped); }),
            "CSV file '" + pipe + "' cannot be read: it is a pipe, not a file");

  CsvParser parser(0, "");
  auto bare = std::make_shared<WaveformFront>();
  bare->name = "bare";
  EXPECT_EQ(messageOf<CsvException>([&] { parser.csvFileToWaveform(bare, AwgDeviceType::wkfeb); }),
            "no waveform with the name 'bare' found");
  EXPECT_STREQ(CsvException("").what(), "CSV Exception");
}

}  // namespace
}  // namespace oxmira::testing
