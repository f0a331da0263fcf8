/*
 * Checks the text that the CSV saver puts on disk, mostly byte by byte. The tests build a
 * CoreNodeTree of nodes with chosen chunks, let a CsvInterface save it under a temporary folder,
 * and compare the files, the returned chunk count and the saver's bookkeeping with literal
 * expectations. Two groups of checks drive a CsvFile directly so that they can lower its limits
 * before the first write. Later tests make a save fail through a bad separator, an unknown locale,
 * a blocked path or a full or limited disk, and then look at what is left in the folder and in the
 * counters. The expected strings fix column order, spelling and number format, so a change of
 * layout in the saver has to be made here as well.
 */
#include "modules/common/csv_interface.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <bit>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <limits>

#include "logging/log_capture.h"
#include "modules/common/save_room.h"
#include "modules/common/text_save_support.h"
#include "nodes/common/container/core_pwa_wave.h"
#include "nodes/common/core_records.h"
#include "nodes/common/core_samples.h"
#include "nodes/common/core_scalar.h"
#include "nodes/common/core_scope_wave.h"
#include "nodes/common/core_trigger_sample.h"
#include "nodes/common/instances/core_advisor_wave.h"
#include "nodes/common/instances/core_spectrum_wave.h"
#include "nodes/common/instances/core_sweeper_wave.h"
#include "nodes/common/instances/core_vector_data.h"
#include "nodes/common/results/core_signal_grid.h"
#include "nodes/common/results/result_containers.h"

namespace oxmira {
namespace {

using namespace text_save_testing;
using ::testing::HasSubstr;

using text_save_testing::kNaN;

// GoogleTest builds a new fixture object for each test, so every test starts with a folder_ of its
// own and file counters can begin at 0 without meeting another test's files.
class CsvSave : public ::testing::Test {
 protected:
  // The file of `stem` with counter `counter` in sub-directory `directory`.
  fs::path dataFile(const std::string& stem, int counter = 0, const std::string& directory = "csv_000") const {
    // The counter is padded to five digits, so stem "dev1_x" with counter 1 gives
    // "dev1_x_00001.csv". Even the longest int takes 11 characters, which with the underscore,
    // ".csv" and the terminator makes 17 of the 32 bytes.
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "_%05d.csv", counter);
    return pathOf(folder_) / directory / (stem + suffix);
  }
  std::string data(const std::string& stem, int counter = 0, const std::string& directory = "csv_000") const {
    return readFile(dataFile(stem, counter, directory));
  }
  // The defaults suit a test that saves once. Tests that save repeatedly and expect appended lines
  // construct CsvInterface themselves with a last argument of false. The offset is the number
  // given to the first chunk.
  CsvInterface saver(const std::string& separator = ";", bool truncate = true, uint64_t offset = 0) const {
    return CsvInterface(folder_.string(), "csv", 0, offset, true, separator, truncate);
  }

  TempDir folder_;
};

// Builds one wave whose fields are mostly different numbers, so that swapped columns show up in
// the expected line. Just channel 0 is enabled, while the inputs run from 1 to 4 to prove the
// order of the indexed columns.
CoreScopeWave scopeWave(uint8_t sampleformat) {
  CoreScopeWave wave;
  wave.timestamp = 100;
  wave.triggertimestamp = 90;
  wave.dt = 0.25;
  for (int c = 0; c < 4; ++c) {
    wave.channelenable[c] = c == 0;
    wave.channelinput[c] = static_cast<uint8_t>(c + 1);
    wave.channelbwlimit[c] = 0;
    wave.channelmath[c] = 2;
    wave.channelscaling[c] = 0.5F;
    wave.channeloffset[c] = -1.5;
  }
  wave.triggerenable = 1;
  wave.triggerinput = 7;
  wave.sequencenumber = 11;
  wave.segmentnumber = 12;
  wave.totalsegments = 13;
  wave.blocknumber = 14;
  wave.totalsamples = 3;
  wave.datatransfermode = 1;
  wave.blockmarker = 1;
  wave.flags = 8;
  wave.sampleformat = sampleformat;
  // Both sample vectors are filled, with different values, so the written numbers reveal which one
  // the saver chose: format 2 must give 0.5;0.25;-1 and formats 4 and 0 must give 1;-2;3. Format 3
  // must give neither.
  wave.int16Samples.assign({1, -2, 3});
  wave.floatSamples.assign({0.5F, 0.25F, -1.0F});
  return wave;
}

// The names end at "wave" without a line end, because the rest depends on the samples: a wave of
// three samples needs two more empty column names, hence the ";;\n" that the cases append.
const char kScopeNames[] =
    "chunk;timestamp;triggertimestamp;dt;channelenable_0;channelenable_1;channelenable_2;channelenable_3;"
    "channelinput_0;channelinput_1;channelinput_2;channelinput_3;triggerenable;triggerinput;"
    "channelbwlimit_0;channelbwlimit_1;channelbwlimit_2;channelbwlimit_3;channelmath_0;channelmath_1;"
    "channelmath_2;channelmath_3;channelscaling_0;channelscaling_1;channelscaling_2;channelscaling_3;"
    "channeloffset_0;channeloffset_1;channeloffset_2;channeloffset_3;sequencenumber;segmentnumber;"
    "totalsegments;blocknumber;totalsamples;datatransfermode;blockmarker;flags;sampleformat;samplecount;wave";
// Stops after the flags value 8. Each case appends its own sample format, sample count and
// samples, as in ";4;3;1;-2;3" for format 4 with three samples.
const char kScopeValues[] = "0;100;90;0.25;1;0;0;0;1;2;3;4;1;7;0;0;0;0;2;2;2;2;0.5;0.5;0.5;0.5;-1.5;-1.5;-1.5;-1.5;"
                            "11;12;13;14;3;1;1;8";

// Stamps a vector for use inside an initializer list. Without a type the element type set by the
// constructor stays. With one it is overridden, which lets plain bytes pass as a zero-terminated
// text or as a type number that the saver does not handle.
CoreVectorData vectorValue(CoreVectorData value, uint64_t timestamp,
                           std::optional<VXVectorElementType_enum> type = std::nullopt) {
  value.timestamp = timestamp;
  if (type) {
    value.elementType = *type;
  }
  return value;
}

// Every element type's column names and value lines, with their spellings.
TEST_F(CsvSave, LineLayoutOfEveryElementType) {
  CoreNodeTree tree;
  // One row of the table: the same list fills the tree and checks the files, so a new element type
  // needs just one more entry.
  struct Case {
    std::string path;
    std::shared_ptr<VxNode> node;
    std::string text;
  };
  CoreDemodSample demod;
  demod.timestamp = 10;
  demod.x = 1;
  demod.y = 2;
  demod.frequency = 3;
  demod.phase = 4;
  demod.dio = 5;
  demod.trigger = 6;
  demod.auxin0 = 7;
  demod.auxin1 = 8;
  CoreAuxInSample aux;
  aux.timestamp = 11;
  aux.auxin0 = 0.125;
  aux.auxin1 = -0.5;
  CoreDioSample dio;
  dio.timestamp = 12;
  dio.dio = 0xFFFFFFFF;
  CoreTreeChange change;
  change.timestamp = 13;
  change.action = 2;
  change.name = "/dev1/x";
  CoreAsyncReply reply;
  reply.timestamp = 14;
  reply.sampleTimestamp = 15;
  reply.command = 16;
  // The same 32 bits as in dio.dio above, but expected as -1 here and as 4294967295 there: the
  // result code is written as a signed number, the dio bits as an unsigned one.
  reply.resultCode = 0xFFFFFFFF;
  reply.tag = 17;
  CoreImpedanceSample impedance;
  impedance.timestamp = 18;
  impedance.realz = 1;
  impedance.imagz = 2;
  impedance.frequency = 3;
  impedance.phase = 4;
  impedance.flags = 5;
  impedance.trigger = 6;
  impedance.param0 = 7;
  impedance.param1 = 8;
  impedance.drive = 9;
  impedance.bias = 10;
  CoreCounterSample counter;
  counter.timestamp = 19;
  counter.counter = -5;
  counter.trigger = 3;
  CoreTriggerSample trigger;
  trigger.timestamp = 20;
  trigger.sampletick = 21;
  trigger.trigger = 22;
  trigger.missedtriggers = 23;
  trigger.awgtrigger = 24;
  trigger.dio = 25;
  trigger.sequenceindex = 26;
  // The numbers follow the order of assignment, not of the columns. The file has harmonic before
  // inputselect and mode before type, so the expected line reads 6;4;5;8;7 in the middle.
  CorePwaWave pwa;
  pwa.timestamp = 1;
  pwa.samplecount = 2;
  pwa.frequency = 3.5;
  pwa.inputselect = 4;
  pwa.oscselect = 5;
  pwa.harmonic = 6;
  pwa.type = 7;
  pwa.mode = 8;
  pwa.overflow = 9;
  pwa.commensurable = 1;
  // The bins are written turned on their side: one line for each of binphase, x, y and countbin,
  // holding that field of all bins. The two binphase values 0.1 and 0.5 therefore share a line.
  pwa.bins.resize(2);
  pwa.bins[0].binphase = 0.1;
  pwa.bins[0].x = 0.2;
  pwa.bins[0].y = 0.3;
  pwa.bins[0].countbin = 4;
  pwa.bins[1].binphase = 0.5;
  pwa.bins[1].x = 0.6;
  pwa.bins[1].y = 0.7;
  pwa.bins[1].countbin = 8;
  CoreSweeperWave sweep;
  sweep.resize(3);
  // Inserted as b, a, u but expected as a, b, u: the lines follow the field names and not the
  // order of insertion. The field u also covers integer signals beside the double ones.
  sweep.insertData("b", std::vector<double>{1, 2, 3});
  sweep.insertData("a", std::vector<double>{4, 5, 6});
  sweep.insertData("u", std::vector<uint64_t>{7, 8, 9});
  sweep.updateTimestamp(99);
  // Two of the signals are given values. The others, filter, r and y, still get their lines,
  // filled with nan up to the size of 2.
  CoreSpectrumWave spectrum(CoreSpectrumWave::Demod, 2);
  spectrum.updateTimestamp(5);
  spectrum.doubleSignal("grid") = {1, 2};
  spectrum.doubleSignal("x") = {0.5, 0.25};
  CoreAdvisorWave advisor(0, 0, {1, 2}, {3, 4}, {5, 6});
  advisor.updateTimeStamp(7);
  CoreSignalGrid grid;
  // Signals become columns sorted by name, with the index as the timestamp column. Signal a is one
  // value shorter than the index, so its cell in the second row stays empty: "20;;2".
  grid.signals = {{"b", {1, 2}}, {"a", {3}}};
  grid.index = {10, 20};
  // The words are read as signed pairs of value and error. The first pair gives value 10 * 0.5 =
  // 5, error -4 * 0.25 = -1 and shift (10 - 4) * 0.5 = 3, where 4 is the center point. The second
  // gives -1, 2 and -3, at timestamp 100 + 5 = 105. The fifth word, 99, has no partner and does
  // not appear.
  KvtPidVectorData pid(std::vector<uint64_t>{10, static_cast<uint64_t>(-4), static_cast<uint64_t>(-2), 8, 99});
  pid.header.timestamp = 100;
  pid.header.timestampDiff = 5;
  pid.header.valueScaling = 0.5;
  pid.header.errorScaling = 0.25;
  pid.header.centerPoint = 4;
  // As a zero-terminated text this ends at the 0 byte, so the x behind it must not appear. The
  // semicolon inside makes the field need quotes: the line ends in 1;"a;b", with a size of 1 for
  // the one text and not the number of bytes.
  std::vector<uint8_t> text = {'a', ';', 'b', 0, 'x'};

  // The scope case with false as second argument of nodeOf expects the short legacy columns, which
  // describe one channel, although its wave is built by the same function as the others. The
  // number cases show that doubles keep up to 16 digits or so, and that a float is written with
  // its double value: 0.1F becomes 0.1000000014901161.
  const std::vector<Case> cases = {
      {"/dev1/double", nodeOf<CoreDouble>({chunkOf<CoreDouble>({{1234567, 0.5}, {1234568, 1.0 / 3}})}),
       "chunk;timestamp;value\n0;1234567;0.5\n0;1234568;0.3333333333333333\n"},
      {"/dev1/demods/0/sample", nodeOf<CoreDemodSample>({chunkOf<CoreDemodSample>({demod})}),
       "chunk;timestamp;x;y;freq;phase;dio;trigger;auxin0;auxin1\n0;10;1;2;3;4;5;6;7;8\n"},
      {"/dev1/auxins/0/sample", nodeOf<CoreAuxInSample>({chunkOf<CoreAuxInSample>({aux})}),
       "chunk;timestamp;ch0;ch1\n0;11;0.125;-0.5\n"},
      {"/dev1/complex", nodeOf<CoreComplex>({chunkOf<CoreComplex>({CoreComplex(3, {0.5, -0.25})})}),
       "chunk;timestamp;real;imag\n0;3;0.5;-0.25\n"},
      {"/dev1/integer", nodeOf<CoreInteger>({chunkOf<CoreInteger>({{4, -9}})}),
       "chunk;timestamp;value\n0;4;-9\n"},
      {"/dev1/u64", nodeOf<uint64_t>({chunkOf<uint64_t>({18446744073709551615ULL})}),
       "chunk;value\n0;18446744073709551615\n"},
      {"/dev1/string", nodeOf<CoreString>({chunkOf<CoreString>({{5, "plain"}, {6, "say \"hi\"\nto a;b"}})}),
       "chunk;timestamp;value\n0;5;plain\n0;6;\"say \"\"hi\"\"\nto a;b\"\n"},
      {"/dev1/text", nodeOf<std::string>({chunkOf<std::string>({"x\ry"})}), "chunk;value\n0;\"x\ry\"\n"},
      {"/dev1/dios/0/input", nodeOf<CoreDioSample>({chunkOf<CoreDioSample>({dio})}),
       "chunk;timestamp;bits\n0;12;4294967295\n"},
      {"/dev1/tree", nodeOf<CoreTreeChange>({chunkOf<CoreTreeChange>({change})}),
       "chunk;timestamp;action;name\n0;13;2;/dev1/x\n"},
      {"/dev1/reply", nodeOf<CoreAsyncReply>({chunkOf<CoreAsyncReply>({reply})}),
       "chunk;timestamp;sampletimestamp;command;resultcode;tag\n0;14;15;16;-1;17\n"},
      {"/dev1/imps/0/sample", nodeOf<CoreImpedanceSample>({chunkOf<CoreImpedanceSample>({impedance})}),
       "chunk;timestamp;realz;imagz;freq;phase;flags;trigger;param0;param1;drive;bias\n"
       "0;18;1;2;3;4;5;6;7;8;9;10\n"},
      {"/dev1/cnts/0/sample", nodeOf<CoreCounterSample>({chunkOf<CoreCounterSample>({counter})}),
       "chunk;timestamp;counter;trigger\n0;19;-5;3\n"},
      {"/dev1/trigger", nodeOf<CoreTriggerSample>({chunkOf<CoreTriggerSample>({trigger})}),
       "chunk;timeStamp;sampleTick;trigger;missedTriggers;awgTrigger;dio;sequenceIndex\n"
       "0;20;21;22;23;24;25;26\n"},
      {"/dev1/pwa", nodeOf<CorePwaWave>({chunkOf<CorePwaWave>({pwa})}),
       "chunk;timestamp;samplecount;frequency;harmonic;inputselect;oscselect;mode;type;overflow;commensurable\n"
       "0;1;2;3.5;6;4;5;8;7;9;1\n"
       "0;1;2;binphase;0.1;0.5\n0;1;2;x;0.2;0.6\n0;1;2;y;0.3;0.7\n0;1;2;countbin;4;8\n"},
      {"/dev1/scope/full", nodeOf<CoreScopeWave>({chunkOf<CoreScopeWave>({scopeWave(2)})}),
       std::string(kScopeNames) + ";;\n" + kScopeValues + ";2;3;0.5;0.25;-1\n"},
      {"/dev1/scope/int16", nodeOf<CoreScopeWave>({chunkOf<CoreScopeWave>({scopeWave(4)})}),
       std::string(kScopeNames) + ";;\n" + kScopeValues + ";4;3;1;-2;3\n"},
      {"/dev1/scope/legacy", nodeOf<CoreScopeWave>({chunkOf<CoreScopeWave>({scopeWave(0)})}, false),
       "chunk;timestamp;dt;scopechannel;triggerchannel;bwlimit;samplecount;wave;;\n0;100;0.25;1;7;0;3;1;-2;3\n"},
      {"/dev1/scope/unknown", nodeOf<CoreScopeWave>({chunkOf<CoreScopeWave>({scopeWave(3)})}),
       std::string(kScopeNames) + "\n" + kScopeValues + ";3;\n"},
      {"/dev1/sweep", nodeOf<CoreSweeperWave>({chunkOf<CoreSweeperWave>({sweep})}),
       "chunk;timestamp;size;fieldname;;;\n0;99;3;a;4;5;6\n0;99;3;b;1;2;3\n0;99;3;u;7;8;9\n"},
      {"/dev1/spectrum", nodeOf<CoreSpectrumWave>({chunkOf<CoreSpectrumWave>({spectrum})}),
       "chunk;timestamp;size;fieldname;;\n0;5;2;filter;nan;nan\n0;5;2;grid;1;2\n0;5;2;r;nan;nan\n"
       "0;5;2;x;0.5;0.25\n0;5;2;y;nan;nan\n"},
      {"/dev1/advisor", nodeOf<CoreAdvisorWave>({chunkOf<CoreAdvisorWave>({advisor})}),
       "chunk;timestamp;size;fieldname;;\n0;7;2;grid;1;2\n0;7;2;x;3;4\n0;7;2;y;5;6\n"},
      {"/dev1/grid", nodeOf<CoreSignalGrid>({chunkOf<CoreSignalGrid>({grid})}),
       "timestamp;a;b\n10;3;1\n20;;2\n"},
      {"/dev1/pids/0/stream", nodeOf<KvtPidVectorData>({chunkOf<KvtPidVectorData>({pid})}),
       "timestamp;shift;error;value\n100;3;-1;5\n105;-3;2;-1\n"},
      {"/dev1/vector",
       nodeOf<CoreVectorData>({chunkOf<CoreVectorData>(
           {vectorValue(CoreVectorData(std::vector<uint16_t>{1, 2, 65535}), 42),
            vectorValue(CoreVectorData(std::vector<uint8_t>{255, 0}), 43),
            vectorValue(CoreVectorData(std::vector<uint32_t>{4000000000U}), 44),
            vectorValue(CoreVectorData(std::vector<uint64_t>{1, 2}), 45),
            vectorValue(CoreVectorData(std::vector<float>{0.1F}), 46),
            vectorValue(CoreVectorData(std::vector<double>{-2.5, 1e-7}), 47),
            vectorValue(CoreVectorData(std::vector<std::complex<float>>{{1, 2}}), 48),
            vectorValue(CoreVectorData(std::vector<std::complex<double>>{{0.5, -1}, {3, 4}}), 49),
            vectorValue(CoreVectorData(text), 50, VX_VECTOR_ELEMENT_TYPE_ASCIIZ),
            vectorValue(CoreVectorData(std::vector<uint8_t>{}), 51, VX_VECTOR_ELEMENT_TYPE_ASCIIZ),
            vectorValue(CoreVectorData(std::vector<uint8_t>{1, 2}), 52, static_cast<VXVectorElementType_enum>(9))})}),
       "chunk;timestamp;size;vector\n0;42;3;1;2;65535\n0;43;2;255;0\n0;44;1;4000000000\n0;45;2;1;2\n"
       "0;46;1;0.1000000014901161\n0;47;2;-2.5;1e-07\n0;48;1;(1,2)\n0;49;2;(0.5,-1);(3,4)\n0;50;1;\"a;b\"\n"
       "0;51;0;\n0;52;0;\n"},
  };
  for (const auto& c : cases) {
    tree.insert(c.path, c.node);
  }
  // The capture has to exist before the save, since the messages counted below are logged while
  // the lines are written.
  logging::testing::LogCapture log;
  auto csv = saver();
  // The result is 1 although the tree holds many nodes with one chunk each: chunks are not added
  // up over the nodes.
  EXPECT_EQ(csv.save(tree, "C"), 1u);
  for (const auto& c : cases) {
    EXPECT_EQ(data(devicePathToFsName(c.path)), c.text) << c.path;
  }
  // The unknown scope sample format is logged for its column line and for its value line.
  size_t logged = 0;
  for (const auto& line : log.lines()) {
    logged += line.find("Unknown scope sample format 3 in CSVFile.") != std::string::npos;
  }
  EXPECT_EQ(logged, 2u);
  // No header files: no node is chunked.
  EXPECT_EQ(folderEntries(pathOf(folder_) / "csv_000").size(), cases.size());
}

// Texts are quoted so that Python's csv module reads every field back; numbers read back as the same values.
TEST_F(CsvSave, PythonReadsTheFieldsBack) {
  // Hard cases for a round trip: a negative zero, a third that needs all its digits, and the
  // smallest positive double. NaN must stay last, because the loop that compares bits leaves out
  // the last element.
  const std::vector<double> values = {0.1, -0.0, 1e-5, 1.0 / 3, 6.02214076e23, 4.9406564584124654e-324, kNaN};
  std::vector<CoreDouble> doubles;
  for (size_t i = 0; i < values.size(); ++i) {
    doubles.emplace_back(1000 + i, values[i]);
  }
  // Each text tests another reason for quoting: the separator itself, a quote that must be
  // doubled, a line feed, a carriage return. The empty text must still come back as a field.
  const std::vector<std::string> texts = {"plain", "a,b", "quote \"q\"", "line\nfeed", "cr\rhere", ""};
  std::vector<CoreString> strings;
  for (size_t i = 0; i < texts.size(); ++i) {
    strings.emplace_back(i, texts[i]);
  }
  CoreNodeTree tree;
  tree.insert("/dev1/double", nodeOf<CoreDouble>({chunkOf(doubles)}));
  tree.insert("/dev1/string", nodeOf<CoreString>({chunkOf(strings)}));
  auto csv = saver(",");
  csv.save(tree, "C");

  // Opening with newline='' keeps Python from translating line ends, which would change the
  // carriage return inside a quoted field. The numbers travel as hexadecimal floats, so no decimal
  // rounding is added on the way back. The first file name must be that of the doubles and the
  // second that of the strings.
  const std::string program = R"(
import csv, json, math, sys
out = {}
for name in sys.argv[1:]:
    with open(name, newline='') as f:
        out[name] = list(csv.reader(f, delimiter=','))
rows = out[sys.argv[1]]
print(json.dumps({'header': rows[0], 'values': [float(r[2]).hex() for r in rows[1:]],
                  'stamps': [int(r[1]) for r in rows[1:]], 'texts': [r[2] for r in out[sys.argv[2]][1:]],
                  'widths': sorted({len(r) for r in out[sys.argv[2]]})}))
)";
  const auto parsed = boost::json::parse(
      runPython(program, {dataFile("dev1_double").string(), dataFile("dev1_string").string()}));
  const auto& result = parsed.as_object();
  EXPECT_EQ(boost::json::serialize(result.at("header")), R"(["chunk","timestamp","value"])");
  const auto& hex = result.at("values").as_array();
  ASSERT_EQ(hex.size(), values.size());
  for (size_t i = 0; i + 1 < values.size(); ++i) {
    // Compares bits and not values, because -0.0 == 0.0 holds and would hide a lost sign. strtod
    // reads the hexadecimal form exactly.
    EXPECT_EQ(std::bit_cast<uint64_t>(std::strtod(hex[i].as_string().c_str(), nullptr)),
              std::bit_cast<uint64_t>(values[i]))
        << i;
  }
  // NaN is compared as text: the written "nan" does not carry the bits of the original.
  EXPECT_EQ(hex.back().as_string(), "nan");
  const auto& readTexts = result.at("texts").as_array();
  ASSERT_EQ(readTexts.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(readTexts[i].as_string(), texts[i]);
  }
  // The set of row widths must hold just 3, for the column line and for every text. A separator or
  // line feed left without quotes would split a row and add another width.
  EXPECT_EQ(boost::json::serialize(result.at("widths")), "[3]");
}

// Fills the header with values that are mostly distinct, so that an exchanged column is noticed in
// the expected line. The flags 0x38 appear there in decimal, as 56.
ChunkHeader fullHeader() {
  ChunkHeader header;
  header.systemTime = 1700000000;
  header.createdTimestamp = 11;
  header.changedTimestamp = 12;
  header.flags = 0x38;
  header.moduleFlags = 3;
  header.chunkSizeBytes = 4096;
  // The character reference is expected to be turned back into a semicolon, which then forces
  // quotes around the field: "run; one".
  header.name = "run&#59; one";
  header.status = 1;
  header.groupIndex = 2;
  header.color = 3;
  header.activeRow = 4;
  header.triggerNumber = 5;
  header.gridCols = 6;
  header.gridRows = 7;
  header.gridReserved = 8;
  header.gridMode = GridMode::linear;
  header.gridOperation = GridOperation::average;
  header.gridDirection = GridDirection::bidirectional;
  header.gridRepetitions = 9;
  // The header file has a coarser number format than the data file: six significant digits, so a
  // third becomes 0.333333 and the row offset 123456789 becomes 1.23457e+08.
  header.gridColDelta = 1.0 / 3;
  header.gridColOffset = -2;
  header.gridRowDelta = 1e-9;
  header.gridRowOffset = 123456789;
  header.bandwidth = 0.5;
  header.center = 1e6;
  header.nenbw = 1.5;
  return header;
}

// There are 36 columns: the first ten, up to trigger, come from the chunk and its time
// information, the other 26 from the ChunkHeader. The count of 26 is used again for the chunk
// without header.
const char kChunkInfoNames[] =
    "chunk_number;chunk_size;last_timestamp;fill_holes;min_delta;data_loss;block_loss;rate_change;"
    "invalid_delta;trigger;system_time;created_timestamp;changed_timestamp;flags;module_flags;chunk_size_bytes;"
    "history_name;history_status;history_group_ndex;history_color;history_active_row;sw-trigger_number;"
    "grid_columns;grid_rows;grid_reserved;grid_mode;grid_operation;grid_direction;grid_repetitions;"
    "grid_col_delta;grid_col_offset;grid_row_delta;grid_row_offset;grid_bandwidth;grid_center;grid_nenbw\n";

// The chunk-information line of every chunk of a chunked node; a chunk without header leaves 26 columns empty.
TEST_F(CsvSave, ChunkInformationLines) {
  auto first = chunkOf<CoreDouble>({{1, 0.5}, {2, 0.25}}, fullHeader());
  // The time fields are set before nodeOf is called, since the node receives a copy of the chunk
  // through the initializer list.
  first.time.lastTimestamp = 2;
  first.time.fillHoles = true;
  first.time.timestampDelta = 1;
  first.time.blockLoss = true;
  first.time.trigger = 77;
  auto node = nodeOf<CoreDouble>({first}, true, true);
  // This chunk loses its header but keeps its time information, so its line still starts with ten
  // filled fields: number 1, size 1 and eight zeros.
  auto bare = std::make_shared<VxDataChunk<CoreDouble>>(CoreDouble(3, 1.0));
  bare->header.reset();
  node->pushBackChunk(bare);
  CoreNodeTree tree;
  tree.insert("/dev1/x", node);
  auto csv = saver();
  EXPECT_EQ(csv.save(tree, "C"), 2u);
  EXPECT_EQ(data("dev1_x"), "chunk;timestamp;value\n0;1;0.5\n0;2;0.25\n1;3;1\n");
  EXPECT_EQ(data("dev1_x_header"),
            std::string(kChunkInfoNames) +
                "0;2;2;1;1;0;1;0;0;77;1700000000;11;12;56;3;4096;\"run; one\";1;2;3;4;5;6;7;8;linear;average;"
                "bidirectional;9;0.333333;-2;1e-09;1.23457e+08;0.5;1e+06;1.5\n"
                "1;1;0;0;0;0;0;0;0;0" + std::string(26, ';') + "\n");

  boost::property_tree::ptree summary;
  // The summary lists data and header files apart, and file_count is 1 because the header file is
  // not counted. The chunk sizes "2 1" stand in the order of writing, one for each chunk.
  csv.file("/dev1/x")->writePtreeHeader(summary, "double values");
  boost::property_tree::ptree document;
  document.add_child("node", summary);
  std::ostringstream xml;
  boost::property_tree::write_xml(xml, document);
  EXPECT_EQ(xml.str(),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<node key=\"/dev1/x\"><type description=\"double values\"/>"
            "<files>dev1_x_00000.csv</files><header_files>dev1_x_header_00000.csv</header_files>"
            "<file_count>1</file_count><chunk_count>2</chunk_count><chunk_size>2 1</chunk_size></node>");
}

// A new data file begins before a value once the current one is at its line or size limit; files hold whole
// values and each begins with its column names.
TEST_F(CsvSave, LimitsBeginNewFilesWithWholeValues) {
  struct Case {
    uint64_t lineLimit;
    uint64_t byteLimit;
    std::vector<size_t> valuesPerFile;
  };
  // "chunk;timestamp;value\n" is 22 bytes, each value line "0;1;0.5\n" 8 bytes.
  const Case cases[] = {
      {4, CsvFile::kByteLimit, {3, 3, 1}},
      {100, 30, {2, 2, 2, 1}},  // exactly at the byte limit a file goes on
      {100, 29, {1, 1, 1, 1, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    TempDir folder;
    // The limits are set on the CsvFile before its first write, which keeps the files small enough
    // to count by hand.
    CsvFile file("/n", folder.string(), "csv", true);
    file.lineLimit = c.lineLimit;
    file.byteLimit = c.byteLimit;
    file.separator = ";";
    for (int i = 0; i < 7; ++i) {
      file.writeData(CoreDouble(1, 0.5));
    }
    // The files are read back next, so the last one must be closed first.
    file.closeFiles();
    std::vector<size_t> counts;
    for (size_t n = 0; n < c.valuesPerFile.size(); ++n) {
      char name[32];
      std::snprintf(name, sizeof name, "n_%05zu.csv", n);
      const std::string text = readFile(pathOf(folder) / "csv_000" / name);
      EXPECT_EQ(text.rfind("chunk;timestamp;value\n", 0), 0u) << name;
      // Takes off the column line, which leaves the number of values as each of them is one line.
      counts.push_back(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) - 1);
    }
    EXPECT_EQ(counts, c.valuesPerFile) << c.lineLimit << " " << c.byteLimit;
    // The names are joined by single spaces without one at the end. Each takes 11 characters, so
    // three files give 3 * 12 - 1 = 35.
    EXPECT_EQ(file.trimFilenames().size(), c.valuesPerFile.size() * std::string("n_00000.csv ").size() - 1);
  }

  // A wave of several lines never straddles two files.
  TempDir folder;
  // The limit is tested before a wave and not within it. After the first wave the file has 1 + 3 =
  // 4 lines, below 5, so the second goes in whole and brings it to 7. The third then opens file 1.
  // The separator is left at its default, which is why the expected text has a blank after each
  // semicolon.
  CsvFile file("/w", folder.string(), "csv", true);
  file.lineLimit = 5;
  CoreAdvisorWave wave(0, 0, {1}, {2}, {3});
  for (int i = 0; i < 3; ++i) {
    file.writeData(wave);
  }
  file.closeFiles();
  // In the untrimmed list a space follows each name, so two spaces mean two files.
  EXPECT_EQ(std::count(file.fileNames.begin(), file.fileNames.end(), ' '), 2);
  const std::string second = readFile(pathOf(folder) / "csv_000" / "w_00001.csv");
  EXPECT_EQ(second, "chunk; timestamp; size; fieldname; \n0; 0; 1; grid; 1\n0; 0; 1; x; 2\n0; 0; 1; y; 3\n");
}

// The 1,048,576th line still goes into a file; the value after it begins the next one.
TEST_F(CsvSave, LineLimitOfTwoToTheTwenty) {
  // As many values as the limit has lines, plus the column line, is one line too many. The first
  // file takes 1,048,575 values and the last value moves to the second file.
  std::vector<CoreDouble> values(CsvFile::kLineLimit, CoreDouble(7, 1.5));
  CoreNodeTree tree;
  tree.insert("/dev1/x", nodeOf<CoreDouble>({chunkOf(values)}));
  auto csv = saver();
  csv.save(tree, "C");
  const std::string first = data("dev1_x", 0);
  EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 1048576);
  EXPECT_EQ(data("dev1_x", 1), "chunk;timestamp;value\n0;7;1.5\n");
  // The 30 bytes are the second file: 22 for the column line and 8 for "0;7;1.5\n".
  EXPECT_EQ(csv.getBytesSaved(), first.size() + 30u);
}

// One file per node path through the saver's life: appends without a second column line, chunk numbers that
// go on, the current value for empty chunks once per data file, and a new sub-directory per directory counter.
TEST_F(CsvSave, SaverKeepsFilesFromSaveToSave) {
  // The last argument is false, so that the second save appends to the files of the first.
  CsvInterface csv(folder_.string(), "csv", 0, 0, true, ";", false);
  // Both chunks are empty, so the current value set on the next line is the one thing this node
  // can write.
  auto scalar = nodeOf<CoreDouble>({VxDataChunk<CoreDouble>(), VxDataChunk<CoreDouble>()});
  scalar->setLastValue(CoreDouble(5, 2.5));
  CoreDemodSample sample;
  sample.timestamp = 1;
  sample.x = sample.y = sample.frequency = sample.phase = sample.auxin0 = sample.auxin1 = 0;
  // The empty chunk in the middle writes no line and uses up no number: the two filled chunks get
  // 0 and 1, and in the next save 2 and 3.
  auto demod = nodeOf<CoreDemodSample>({chunkOf<CoreDemodSample>({sample}), VxDataChunk<CoreDemodSample>(),
                                        chunkOf<CoreDemodSample>({sample})});
  auto error = std::make_shared<VxData<CoreError>>(false);
  error->growBy(5);
  CoreNodeTree tree;
  tree.insert("/dev1/scalar", scalar);
  tree.insert("/dev1/demod", demod);
  tree.insert("/dev1/error", error);

  // An empty tree must not even create the sub-directory.
  EXPECT_EQ(csv.save(CoreNodeTree(), "C"), 0u);
  EXPECT_FALSE(fs::exists(pathOf(folder_) / "csv_000"));

  // The result 5 agrees with the growBy(5) of the error node, not with a sum over the three nodes.
  EXPECT_EQ(csv.save(tree, "C"), 5u);
  EXPECT_EQ(data("dev1_scalar"), "chunk;timestamp;value\n0;5;2.5\n");
  EXPECT_EQ(data("dev1_demod"),
            "chunk;timestamp;x;y;freq;phase;dio;trigger;auxin0;auxin1\n0;1;0;0;0;0;0;0;0;0\n1;1;0;0;0;0;0;0;0;0\n");
  EXPECT_EQ(folderEntries(pathOf(folder_) / "csv_000"),
            (std::vector<std::string>{"dev1_demod_00000.csv", "dev1_scalar_00000.csv"}));
  // The error node is known to the saver although it has no file in the folder.
  EXPECT_NE(csv.file("/dev1/error"), nullptr);

  // The next save appends; the current value is not written twice into one file.
  EXPECT_EQ(csv.save(tree, "C"), 5u);
  EXPECT_EQ(data("dev1_scalar"), "chunk;timestamp;value\n0;5;2.5\n");
  EXPECT_EQ(data("dev1_demod"),
            "chunk;timestamp;x;y;freq;phase;dio;trigger;auxin0;auxin1\n0;1;0;0;0;0;0;0;0;0\n1;1;0;0;0;0;0;0;0;0\n"
            "2;1;0;0;0;0;0;0;0;0\n3;1;0;0;0;0;0;0;0;0\n");
  // After two saves there is still one size, because the second save wrote nothing for this node.
  EXPECT_EQ(csv.file("/dev1/scalar")->trimChunkSizes(), "1");
  // The byte count adds up over the saves and nodes. Appended lines are counted once, so it equals
  // the sizes of the two files.
  EXPECT_EQ(csv.getBytesSaved(), readFile(dataFile("dev1_scalar")).size() + readFile(dataFile("dev1_demod")).size());

  // A new directory counter: file counter 0 in the new sub-directory, column names and current value again.
  csv.setDirectoryCounter(4);
  csv.save(tree, "C");
  EXPECT_EQ(data("dev1_scalar", 0, "csv_004"), "chunk;timestamp;value\n1;5;2.5\n");
  EXPECT_EQ(data("dev1_demod", 0, "csv_004"),
            "chunk;timestamp;x;y;freq;phase;dio;trigger;auxin0;auxin1\n4;1;0;0;0;0;0;0;0;0\n5;1;0;0;0;0;0;0;0;0\n");

  // The return value tells whether the separator changed, so setting the present one again gives
  // false.
  EXPECT_FALSE(csv.setSeparator(";"));
  EXPECT_TRUE(csv.setSeparator(","));
  EXPECT_FALSE(csv.setSeparator(","));
  CsvInterface unseparated(folder_.string(), "csv", 0, 0, true, "", false);
  EXPECT_FALSE(unseparated.setSeparator(";"));
}

// The offset sets the first number and counting goes on from there, so two chunks get 40 and 41.
TEST_F(CsvSave, ChunkNumbersStartAtTheOffset) {
  CoreNodeTree tree;
  tree.insert("/dev1/x", nodeOf<CoreInteger>({chunkOf<CoreInteger>({{1, 1}}), chunkOf<CoreInteger>({{2, 2}})}));
  auto csv = saver(";", true, 40);
  EXPECT_EQ(csv.save(tree, "C"), 2u);
  EXPECT_EQ(data("dev1_x"), "chunk;timestamp;value\n40;1;1\n41;2;2\n");
}

// Paths that fold into one file name (and a path that folds into another's header file name) get files of
// their own, each named with a suffix and a warning.
TEST_F(CsvSave, FoldedPathsNeverShareAFile) {
  CoreNodeTree tree;
  // Each node stores its own path as its value, so the content of a file shows which node it
  // belongs to. The nodes are chunked to get header files, because "/dev1/x/header" collides with
  // the header file of "/dev1/x" and not with its data file.
  for (const char* path : {"/dev1/a.b", "/dev1/a/b", "/dev1/a_b", "/dev1/x", "/dev1/x/header"}) {
    tree.insert(path, nodeOf<std::string>({chunkOf<std::string>({path})}, false, true));
  }
  logging::testing::LogCapture log;
  auto csv = saver();
  csv.save(tree, "C");
  EXPECT_EQ(folderEntries(pathOf(folder_) / "csv_000"),
            (std::vector<std::string>{"dev1_a_b-2_00000.csv", "dev1_a_b-2_header_00000.csv",
                                      "dev1_a_b-3_00000.csv", "dev1_a_b-3_header_00000.csv", "dev1_a_b_00000.csv",
                                      "dev1_a_b_header_00000.csv", "dev1_x_00000.csv", "dev1_x_header-2_00000.csv",
                                      "dev1_x_header-2_header_00000.csv", "dev1_x_header_00000.csv"}));
  EXPECT_EQ(data("dev1_a_b"), "chunk;value\n0;/dev1/a.b\n");
  EXPECT_EQ(data("dev1_a_b-2"), "chunk;value\n0;/dev1/a/b\n");
  EXPECT_EQ(data("dev1_a_b-3"), "chunk;value\n0;/dev1/a_b\n");
  EXPECT_EQ(data("dev1_x_header-2"), "chunk;value\n0;/dev1/x/header\n");
  EXPECT_THAT(log.text(), HasSubstr("The files of node '/dev1/a/b' would have the name of another node's files"));
  // The suffix changes file names alone: the node is still found under its full path.
  EXPECT_EQ(csv.file("/dev1/a/b")->nodeKey, "/dev1/a/b");
}

TEST_F(CsvSave, NumbersUnderANamedLocale) {
  try {
    // The constructor throws std::runtime_error for a name the system does not know, so this line
    // merely tests whether the locale is there.
    std::locale("de_DE.UTF-8");
  } catch (const std::runtime_error&) {
    GTEST_SKIP() << "locale de_DE.UTF-8 is not installed (scripts/test makes it with localedef)";
  }
  CoreNodeTree tree;
  tree.insert("/dev1/x", nodeOf<CoreDouble>({chunkOf<CoreDouble>({{1234567, 1234.5}})}));
  auto csv = saver();
  // The locale applies to integers as well as to doubles: the timestamp gets group marks and the
  // value both a group mark and a decimal comma.
  csv.save(tree, "de_DE.UTF-8");
  EXPECT_EQ(data("dev1_x"), "chunk;timestamp;value\n0;1.234.567;1.234,5\n");

  // A separator that is the locale's decimal point (or its group mark) would split numbers: refused before
  // anything is written.
  for (const char* separator : {",", "."}) {
    TempDir folder;
    CsvInterface refused(folder.string(), "csv", 0, 0, true, separator, true);
    try {
      refused.save(tree, "de_DE.UTF-8");
      // Without this line a saver that accepted the separator would pass unnoticed, as no
      // exception means no check in the handler.
      ADD_FAILURE() << "separator " << separator << " accepted";
    } catch (const Exception& e) {
      EXPECT_EQ(e.code().value(), VX_ERROR_INVALID_ARGUMENT);
      EXPECT_THAT(e.what(), HasSubstr(std::string("The CSV separator '") + separator + "'"));
    }
    EXPECT_TRUE(folderEntries(pathOf(folder)).empty());
  }
  // Under the "C" locale the comma is free and the point is the decimal point.
  TempDir folder;
  CsvInterface comma(folder.string(), "csv", 0, 0, true, ",", true);
  comma.save(tree, "C");
  EXPECT_EQ(readFile(pathOf(folder) / "csv_000" / "dev1_x_00000.csv"), "chunk,timestamp,value\n0,1234567,1234.5\n");
  // The point is refused here for being the decimal point, whereas in the German locale above it
  // was the group mark.
  CsvInterface point(folder.string(), "csv", 1, 0, true, ".", true);
  EXPECT_THROW(point.save(tree, "C"), Exception);
}

TEST_F(CsvSave, UnknownLocaleRaisesThePlatformError) {
  CoreNodeTree tree;
  tree.insert("/dev1/a", nodeOf<CoreDouble>({chunkOf<CoreDouble>({{1, 1}})}));
  tree.insert("/dev1/b", nodeOf<CoreDouble>({chunkOf<CoreDouble>({{1, 1}})}));
  auto csv = saver();
  // The standard library's own exception type is expected, not the project's Exception. The save
  // stops at the first node: /dev1/a already has its entry, /dev1/b has none, and no folder was
  // made.
  EXPECT_THROW(csv.save(tree, "xx_YY.no-such-locale"), std::runtime_error);
  EXPECT_FALSE(fs::exists(pathOf(folder_) / "csv_000"));
  EXPECT_NE(csv.file("/dev1/a"), nullptr);
  EXPECT_EQ(csv.file("/dev1/b"), nullptr);
}

// A folder where the data file should be: the save fails with the file error naming the path, leaves nothing
// behind and writes the column names when the file can be made at last, its chunk numbered as if the failed
// save had not been.
TEST_F(CsvSave, FolderInTheWayOfTheDataFile) {
  CoreNodeTree tree;
  tree.insert("/dev1/x", nodeOf<CoreDouble>({chunkOf<CoreDouble>({{1, 1}})}, true, true));
  auto csv = saver();
  // Creates csv_000 and in it a folder with the exact name of the data file, so that no file can
  // take that name.
  fs::create_directories(dataFile("dev1_x"));
  const auto error = fileError([&] { csv.save(tree, "C"); });
  EXPECT_THAT(error.what(), HasSubstr(dataFile("dev1_x").string()));
  // The one entry is the folder put there by the test. The node is chunked, so this also proves
  // that no header file was written for the failed save.
  EXPECT_EQ(folderEntries(pathOf(folder_) / "csv_000"), std::vector<std::string>{"dev1_x_00000.csv"});
  EXPECT_EQ(csv.getBytesSaved(), 0u);

  // The folder is empty, so a plain remove is enough to clear the name for the second save.
  fs::remove(dataFile("dev1_x"));
  csv.save(tree, "C");
  EXPECT_EQ(data("dev1_x"), "chunk;timestamp;value\n0;1;1\n");
}

// An append to a file that cannot take the data (/dev/full behind a symlink) fails once with the file error:
// no run of new files, no header file, and the line count of the file as it was.
TEST_F(CsvSave, FailedAppendRaisesOnce) {
  if (!fs::exists("/dev/full")) {
    GTEST_SKIP() << "no /dev/full";
  }
  // The lines "0;1;0.5\n" add up to 800,000 bytes, far more than a stream buffer usually holds, so
  // the device is written to many times unless the first error stops the save.
  std::vector<CoreDouble> values(100000, CoreDouble(1, 0.5));
  CoreNodeTree tree;
  tree.insert("/dev1/x", nodeOf<CoreDouble>({chunkOf(values)}, true, true));
  // Appending, chosen by the last argument, is what makes the writes follow the symlink to the
  // device, where each write fails for lack of space.
  CsvInterface csv(folder_.string(), "csv", 0, 0, true, ";", false);
  fs::create_directories(pathOf(folder_) / "csv_000");
  fs::create_symlink("/dev/full", dataFile("dev1_x"));
  const auto error = fileError([&] { csv.save(tree, "C"); });
  EXPECT_THAT(error.what(), HasSubstr(dataFile("dev1_x").string()));
  EXPECT_EQ(folderEntries(pathOf(folder_) / "csv_000"), std::vector<std::string>{"dev1_x_00000.csv"});
  EXPECT_EQ(csv.file("/dev1/x")->fileRowCount, 0u);
  EXPECT_EQ(csv.file("/dev1/x")->headerFileNames, "");
  EXPECT_EQ(csv.getBytesSaved(), 0u);
}

// A writer that appends save after save (the save engine's) meets a save that runs out of room after its first
// node's lines were written: that save takes back its lines from every node's files and the counters of every
// node, so that the files of the saves before and after it are those of the two saves alone.
TEST_F(CsvSave, AnAppendingSaveThatRunsOutOfRoomTakesItselfBackWhole) {
  // The argument created serves as header time and as timestamp of the values, so the lines of
  // each save can be told apart. Node a always gets one value and only b grows, so a small save of
  // a is done before b runs out of room.
  const auto batch = [](uint64_t created, size_t values) {
    CoreNodeTree tree;
    for (const char* path : {"/dev1/a", "/dev1/b"}) {
      ChunkHeader header;
      header.createdTimestamp = created;
      std::vector<CoreDouble> chunk(std::string(path) == "/dev1/a" ? 1 : values, CoreDouble(created, 0.25));
      tree.insert(path, nodeOf<CoreDouble>({chunkOf(std::move(chunk), header)}, true, true));
    }
    return tree;
  };
  const fs::path alone = pathOf(folder_) / "alone";
  const fs::path failing = pathOf(folder_) / "failing";
  // The reference saver does the first and third save only, in its own folder. The other one does
  // the same two with the failing save in between, and both must end up equal.
  CsvInterface reference(alone.string(), "csv", 0, 0, true, ";", false);
  reference.save(batch(1, 10), "C");
  reference.save(batch(3, 10), "C");
  CsvInterface csv(failing.string(), "csv", 0, 0, true, ";", false);
  csv.save(batch(1, 10), "C");
  {
    // The room is limited for this block alone. It must end before the third save, which has to
    // succeed.
    const testing::SaveRoom room(20000);
    const auto error = fileError([&] { csv.save(batch(2, 100000), "C"); });
    EXPECT_THAT(error.what(), HasSubstr("dev1_b_00000.csv': No space left on device."));
  }
  csv.save(batch(3, 10), "C");
  EXPECT_EQ(folderContents(failing), folderContents(alone));
  // If the failed save had kept its numbers, the third save would go on one chunk too high here.
  EXPECT_EQ(csv.file("/dev1/a")->chunkNumber, reference.file("/dev1/a")->chunkNumber);
  EXPECT_EQ(csv.file("/dev1/b")->trimChunkSizes(), reference.file("/dev1/b")->trimChunkSizes());
  EXPECT_EQ(csv.getBytesSaved(), reference.getBytesSaved());
}

// Saves past a 64 KiB file-size limit (SIGXFSZ ignored); true when that raised the file error and left no
// file under its real name.
bool saveBeyondFileSizeLimit(const fs::path& folder) {
  // By default this signal ends the process. When it is ignored, the write returns an error that
  // the saver can report.
  std::signal(SIGXFSZ, SIG_IGN);
  // Soft and hard limit are both set, and an ordinary process cannot raise a hard limit again. The
  // function must therefore run in a process that ends afterwards.
  const rlimit limit{65536, 65536};
  ::setrlimit(RLIMIT_FSIZE, &limit);
  // Each line, "0;123456789;0.3333333333333333\n", has 31 bytes, so the values need about 620,000
  // bytes, more than nine times the limit.
  std::vector<CoreDouble> values(20000, CoreDouble(123456789, 1.0 / 3));
  CoreNodeTree tree;
  tree.insert("/dev1/x", nodeOf<CoreDouble>({chunkOf(values)}));
  CsvInterface csv(folder.string(), "csv", 0, 0, true, ";", true);
  try {
    csv.save(tree, "C");
  } catch (const Exception& e) {
    return e.code().value() == VX_ERROR_FILE && folderEntries(folder / "csv_000").empty();
  }
  // Reached when the save went through, which counts as a failure of the test.
  return false;
}

// The limit is process-wide: the save runs in a process of its own, a fresh one (threadsafe style) so that its
// exit code is its own: a forked child inherits the parent's count of ThreadSanitizer reports.
TEST_F(CsvSave, FileSizeLimitFailsTheSave) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The result has to leave the child process as its exit code: 0 when the function returned true,
  // 1 otherwise.
  EXPECT_EXIT(std::exit(saveBeyondFileSizeLimit(pathOf(folder_)) ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace oxmira
