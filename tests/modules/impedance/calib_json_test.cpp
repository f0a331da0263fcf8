// The compensation document: the writer's text, round trips (also of quotes, backslashes, control
// characters, "&" and non-finite numbers), the reader's leniency in keys and cases, and malformed or hostile
// documents.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <string>
#include <vector>

#include "logging/log_capture.h"
#include "modules/impedance/calib_traces.h"
#include "support/exception_message.h"

namespace oxmira {
namespace {

using Complex = std::complex<double>;
using Bytes = std::vector<uint8_t>;
using logging::testing::LogCapture;
using testing::messageOf;
using detail::kNaN;
constexpr double kInf = std::numeric_limits<double>::infinity();

// The bytes are taken by iterator and not as a C string, so zero bytes and bytes above 127 reach
// the reader unchanged.
Bytes bytesOf(const std::string& text) {
  return Bytes(text.begin(), text.end());
}
std::string textOf(const CalibTraces& set) {
  // The buffer starts with a stray byte to show that the writer replaces the contents. If it
  // appended, the exact comparison with the empty document would fail on the leading x.
  Bytes out{'x'};
  set.calibTracesToJson(out);
  return std::string(out.begin(), out.end());
}
// The device name matters only for documents of internal mode, where the reader compares it with
// the DEVICE member. Other documents can ignore the default.
CalibTraces readText(const std::string& text, const std::string& device = "dev1234") {
  CalibTraces set;
  set.parseCalibTraceJSON(bytesOf(text), device);
  return set;
}

// Only the grid and the load list are filled; the other lists stay NaN from the constructor and
// are therefore not written. Both range lists must hold something, because the reader drops traces
// that fail the completion check.
CalibTraces oneTrace(ImpedanceCalibMode mode) {
  CalibTraces set;
  set.header.mode = mode;
  set.header.points = 2;
  set.writeDefaultFreqLimitsMinimumCurrentRange();
  CalibTraces::CalibTrace trace("", 2);
  trace.voltageRanges = {3.0F, 0.3F};
  trace.currentRanges = {0.01F};
  trace.frequency = {1000, 2000};
  trace.loadData = {{100, 0}, {100, 0.5}};
  trace.load2TRC = {100, 0};
  set.traces.push_back(trace);
  return set;
}

TEST(CalibJson, WriterTextFollowsTheDocumentLayout) {
  const std::string text = textOf(oneTrace(ImpedanceCalibModeSOL));
  // Each piece is searched for on its own, so the test fixes the layout inside a piece but not the
  // order of the pieces. The range 0.3 appears as 0.30000001 because eight digits expose the
  // rounding of the float.
  const std::vector<std::string> expectedLines = {
      "{\n  \"HEADER\":\n  {\n    \"MODE\": \"SOL\",\n    \"VERSION\": 1,\n",
      "    \"POINTS\": 2,\n    \"COMPDELAY\": [],\n",
      "    \"FREQLIMIT4T\": [[0.01, 10000000], [0.001, 1000000], [1e-05, 1000], [0, 0], [0, 0], [0, 0], [0, 0], [0, 0]],\n",
      "    \"VOLTAGEINPUT\": \"VOLTAGEINPUT1\"\n  },\n  \"TRACES\":\n  [\n    {\n      \"CONDITION\":\n      {\n"
      "        \"FLAGS\": 0,\n        \"VOLTAGECHANNEL\": 0,\n        \"VOLTAGERANGES\": [3 ,0.30000001],\n",
      "        \"LOAD2TRC\": [100, 0]\n      },\n      \"TRACE\":\n      {\n"
      "        \"FREQUENCY\": [1000 ,2000],\n        \"LOAD\": [[100, 0] ,[100, 0.5]]\n      }\n    }\n  ]\n}\n",
  };
  for (const auto& piece : expectedLines) EXPECT_NE(text.find(piece), std::string::npos) << piece << "\n---\n" << text;
  EXPECT_EQ(text.back(), '\n');

  // A default set still gets both top-level keys, with an empty object and an empty list, so its
  // text remains a well-formed document.
  EXPECT_EQ(textOf(CalibTraces()), "{\n  \"HEADER\":\n  {\n  },\n  \"TRACES\":\n  [\n  ]\n}\n");
}

TEST(CalibJson, NumbersTakeEightSignificantDigits) {
  CalibTraces set = oneTrace(ImpedanceCalibModeSOL);
  // 123456789 has nine digits and is written as 1.2345679e+08, so writing can lose precision. The
  // load list is brought to four points below to match the longer grid.
  set.traces[0].frequency = {1000, 0.001, 0.00001, 123456789};
  set.traces[0].loadData.assign(4, {1, 0});
  const std::string text = textOf(set);
  EXPECT_NE(text.find("\"FREQUENCY\": [1000 ,0.001 ,1e-05 ,1.2345679e+08],"), std::string::npos) << text;
}

TEST(CalibJson, ListsWithUnmeasuredPointsAreLeftOut) {
  CalibTraces set = oneTrace(ImpedanceCalibModeLLL);
  // In LLL mode the short list is written as LOAD0 and the load list as LOAD2. Reading back has to
  // undo this naming, which the comparisons of both lists confirm.
  set.traces[0].shortData = {{1, 1}, {2, 2}};
  const std::string lll = textOf(set);
  EXPECT_NE(lll.find("\"LOAD2\": [[100, 0] ,[100, 0.5]],\n"), std::string::npos) << lll;
  EXPECT_NE(lll.find("\"LOAD0\": [[1, 1] ,[2, 2]]\n"), std::string::npos) << lll;
  EXPECT_EQ(lll.find("\"LOAD1\":"), std::string::npos) << "the open list holds unmeasured points";
  const CalibTraces back = readText(lll);
  EXPECT_EQ(back.traces.at(0).loadData, set.traces[0].loadData);
  EXPECT_EQ(back.traces.at(0).shortData, set.traces[0].shortData);

  // One NaN part in one point is enough to leave out the whole list.
  set.traces[0].loadData[1] = {kNaN, 0};
  set.traces[0].shortData[0] = {kNaN, kNaN};
  // With both lists gone, FREQUENCY becomes the last member. The separator therefore has to depend
  // on the lists really written and not on those that exist.
  EXPECT_NE(textOf(set).find("\"FREQUENCY\": [1000 ,2000]\n"), std::string::npos) << "the last member has no comma";
}

TEST(CalibJson, RoundTripKeepsEveryField) {
  // Internal mode is accepted on reading only because the device set below equals the default
  // device of readText. With another name the reader would throw.
  CalibTraces set = oneTrace(ImpedanceCalibModeInternal);
  auto& h = set.header;
  h.version = 3;
  h.time = "2026-12-16";
  h.device = "dev1234";
  h.comment = "A&B <x> \"q\" back\\slash\ttab\nline\x01";
  h.preamp = "pre";
  h.lastInternalCalib = "last";
  h.start = 80;
  h.stop = 5e6;
  h.points = -7;
  h.compDelay = {1.5e-9, 2.5e-9};
  // The infinities go into the last pair so that the table keeps its eight entries. A shorter
  // table would be replaced by the defaults on reading and the comparison would fail.
  h.freqLimit4T[7] = {kInf, -kInf};
  h.currentInput = 8;
  h.voltageInput = 9;
  auto& t = set.traces[0];
  // 0x4041 combines 0x4000, 0x40 and 0x1, bits which the calculation rules set for copied
  // 2-terminal data, a copied load and a scaled short.
  t.flags = 0x4041;
  t.voltageChannel = 1;
  t.currentChannel = 8;
  t.outputChannel = 2;
  t.extVoltageGain = 2.5F;
  t.extCurrentGain = 0.25F;
  t.voltageOffset = kNaN;
  t.currentOffset = -0.5;
  t.shortRL = {1, 2};
  t.openRC = {1e14, 3.3960000e-13};
  t.loadRC = {1000, 6.57e-15};
  t.short2TRL = {3, 4};
  t.open2TRC = {5, 6};
  t.load2TRC = {7, 8};
  // All six lists need real values: a list left at NaN would not be written, would come back as
  // NaN and could never compare equal. An infinite part, as in the open list, does not keep a list
  // from being written.
  t.shortData = {{1, 2}, {3, 4}};
  t.openData = {{5, 6}, {7, kInf}};
  t.commonModeData = {{9, 10}, {11, 12}};
  t.short2TData = {{13, 14}, {15, 16}};
  t.load2TData = {{17, 18}, {19, 20}};
  // Exact equality after the trip works because the numbers above need no more than the eight
  // digits that the writer keeps. A new value with more digits would need a tolerance.
  const CalibTraces back = readText(textOf(set));
  EXPECT_EQ(back.header.version, 3U);
  EXPECT_EQ(back.header.time, h.time);
  EXPECT_EQ(back.header.comment, h.comment) << "escaped on writing, taken as is on reading";
  EXPECT_EQ(back.header.preamp, "pre");
  EXPECT_EQ(back.header.lastInternalCalib, "last");
  EXPECT_EQ(back.header.mode, ImpedanceCalibModeInternal);
  EXPECT_EQ(back.header.points, -7);
  EXPECT_EQ(back.header.compDelay, h.compDelay);
  EXPECT_EQ(back.header.freqLimit4T, h.freqLimit4T);
  EXPECT_EQ(back.header.freqLimit2T, h.freqLimit2T);
  EXPECT_EQ(back.header.currentInput, 8);
  EXPECT_EQ(back.header.voltageInput, 9);
  ASSERT_EQ(back.traces.size(), 1U);
  const auto& b = back.traces[0];
  EXPECT_EQ(b.flags, t.flags);
  EXPECT_EQ(b.voltageChannel, 1U);
  EXPECT_EQ(b.currentChannel, 8U);
  EXPECT_EQ(b.outputChannel, 2U);
  EXPECT_EQ(b.voltageRanges, t.voltageRanges);
  EXPECT_EQ(b.currentRanges, t.currentRanges);
  EXPECT_EQ(b.extVoltageGain, 2.5F);
  EXPECT_EQ(b.extCurrentGain, 0.25F);
  // NaN is unequal to itself, so the offset cannot be compared with the value that was written.
  EXPECT_TRUE(std::isnan(b.voltageOffset));
  EXPECT_EQ(b.currentOffset, -0.5);
  EXPECT_EQ(b.shortRL, t.shortRL);
  EXPECT_EQ(b.openRC, t.openRC);
  EXPECT_EQ(b.loadRC, t.loadRC);
  EXPECT_EQ(b.short2TRL, t.short2TRL);
  EXPECT_EQ(b.open2TRC, t.open2TRC);
  EXPECT_EQ(b.load2TRC, t.load2TRC);
  EXPECT_EQ(b.frequency, t.frequency);
  for (const auto member : {&CalibTraces::CalibTrace::shortData, &CalibTraces::CalibTrace::openData,
                            &CalibTraces::CalibTrace::loadData, &CalibTraces::CalibTrace::commonModeData,
                            &CalibTraces::CalibTrace::short2TData, &CalibTraces::CalibTrace::load2TData}) {
    EXPECT_EQ(b.*member, t.*member);
  }
  // A read trace's interpolation is prepared when a value is first asked for.
  CalibTraces::CalibTrace asked = b;
  // One trace is prepared explicitly and the other is not. Equal results at 1500, halfway between
  // the grid points 1000 and 2000, show that preparing on first use gives the same values.
  CalibTraces::CalibTrace prepared = t;
  prepared.precalc();
  EXPECT_EQ(asked.shortInterpolator.interpolateImpl(asked.frequency, asked.shortData, 1, 1500),
            prepared.shortInterpolator.interpolateImpl(prepared.frequency, prepared.shortData, 1, 1500));
}

TEST(CalibJson, WriterRefusesNamelessModesAndInputs) {
  CalibTraces set = oneTrace(static_cast<ImpedanceCalibMode>(9));
  Bytes out{'x'};
  EXPECT_EQ(messageOf([&] { set.calibTracesToJson(out); }), "Unknown compensation mode.");
  // The failure comes before the output is touched, so a caller keeps the old buffer contents.
  EXPECT_EQ(out, Bytes{'x'});
  // The mode has to be valid again before the input is broken, otherwise the first error would
  // hide the second. Input 3 lies in the gap between 0 and 8.
  set.header.mode = ImpedanceCalibModeSOL;
  set.header.voltageInput = 3;
  EXPECT_EQ(messageOf([&] { set.calibTracesToJson(out); }), "Invalid number for impedance input.");
}

TEST(CalibJson, ReaderIsLenientInCaseOrderAndUnknownKeys) {
  // The HEADER inside the unknown member "extra" holds a number. It must be skipped with its
  // parent and not be taken for the real header, which follows in lower case.
  const CalibTraces set = readText(R"({
    "extra": {"HEADER": 1},
    "header": {"Mode": "sol", "device": "DEV1234", "currentInput": "auxin1", "VoltageInput": "auxin2",
               "unknown": [1, 2], "COMPDELAY": [1], "compdelay": [2]},
    "traces": [{"condition": {"VoltageRanges": 0.5, "CURRENTRANGES": [0.01, 0.001], "ShortRL": [1, 2],
                              "OPENRC": [3, 4], "LOADRC": [5, 6], "SHORT2TRL": [7, 8], "OPEN2TRC": [9, 10]},
                "trace": {"frequency": [1, 2, 3], "load0": [[1, 1], [2, 2], [3, 3]], "SHORT": [[4, 4]],
                          "what": 1}}]
  })");
  EXPECT_EQ(set.header.mode, ImpedanceCalibModeSOL);
  EXPECT_EQ(set.header.currentInput, 8);
  EXPECT_EQ(set.header.voltageInput, 9);
  EXPECT_EQ(set.header.compDelay, (std::vector<double>{1, 2})) << "repeated lists append";
  EXPECT_EQ(set.header.freqLimit4T.size(), 8U) << "defaults";
  ASSERT_EQ(set.traces.size(), 1U);
  const auto& t = set.traces[0];
  // A single number in place of a list is read as a list of one element.
  EXPECT_EQ(t.voltageRanges, std::vector<float>{0.5F});
  EXPECT_EQ(t.currentRanges, (std::vector<float>{0.01F, 0.001F}));
  // LOAD2TRC is the missing key. Because of it the given [7, 8] and [9, 10] are discarded too, so
  // the short pair becomes [1, 2]. Mixing given and derived references would break this rule.
  EXPECT_EQ(t.short2TRL, t.shortRL) << "one 2-terminal key missing: all three from the 4-terminal ones";
  EXPECT_EQ(t.open2TRC, t.openRC);
  EXPECT_EQ(t.load2TRC, t.loadRC);
  ASSERT_EQ(t.shortData.size(), 3U) << "LOAD0 and SHORT append to the same list, then the check pads";
  EXPECT_TRUE(std::isnan(t.shortData[0].real())) << "four values for three points: replaced";
  EXPECT_TRUE(std::isnan(t.short2TData[2].real()));
}

TEST(CalibJson, HeaderDefaultsAndLimitTables) {
  CalibTraces set = oneTrace(ImpedanceCalibModeSOL);
  // The set starts with SOL mode and one trace, so the checks below show a reset. An empty HEADER
  // still counts as present, and every member it lacks falls back to its default.
  set.parseCalibTraceJSON(bytesOf(R"({"HEADER": {}})"), "dev1234");
  EXPECT_EQ(set.header.version, 1U);
  EXPECT_EQ(set.header.start, 1000);
  EXPECT_EQ(set.header.stop, 10000);
  EXPECT_EQ(set.header.points, 2);
  EXPECT_EQ(set.header.mode, ImpedanceCalibModeNone);
  EXPECT_TRUE(set.traces.empty()) << "the trace list is emptied";
  EXPECT_EQ(set.header.freqLimit2T.size(), 8U);

  const std::string eight = "[[1, 2], [1, 2], [1, 2], [1, 2], [1, 2], [1, 2], [1, 2], [1, 2]]";
  const std::string seven = "[[1, 2], [1, 2], [1, 2], [1, 2], [1, 2], [1, 2], [1, 2]]";
  const CalibTraces taken = readText(R"({"HEADER": {"FREQLIMIT4T": )" + eight + R"(, "FREQLIMIT2T": )" + eight + "}}");
  EXPECT_EQ(taken.header.freqLimit4T[0], (CalibTraces::Pair{1, 2}));
  // Only the 4-terminal table is too short here. The 2-terminal one has its eight pairs and is
  // still replaced, so the two tables are taken together or not at all.
  const CalibTraces defaulted =
      readText(R"({"HEADER": {"FREQLIMIT4T": )" + seven + R"(, "FREQLIMIT2T": )" + eight + "}}");
  EXPECT_EQ(defaulted.header.freqLimit4T[0], (CalibTraces::Pair{0.01, 1e7}));
  EXPECT_EQ(defaulted.header.freqLimit2T[0], (CalibTraces::Pair{0.01, 1e7}));

  // No HEADER keeps the old one; no TRACES leaves none.
  CalibTraces kept = oneTrace(ImpedanceCalibModeSOL);
  kept.header.comment = "old";
  kept.parseCalibTraceJSON(bytesOf(R"({"other": 1})"), "dev1234");
  EXPECT_EQ(kept.header.comment, "old");
  EXPECT_TRUE(kept.traces.empty());
}

TEST(CalibJson, MalformedDocumentsAreLoggedAndChangeNothing) {
  LogCapture capture;
  // The length 9 takes in the zero byte after eight characters of valid text. Without it the
  // string would end at the zero and become a document that the reader accepts. The bracket text
  // nests 200 levels against a limit of 64.
  std::vector<std::string> texts = {
      R"({"HEADER": {})", R"({"HEADER": {},})", R"({"TRACES": [nan]})", "\x01\x02", std::string("{\"A\": 1}\0", 9),
      std::string(200, '[') + std::string(200, ']'),  // deeper than the reader takes
  };
  std::string tiny = "{\"TRACES\": [";
  // 1 << 22 is 4194304, the limit named in the log entry. The loop adds ten zeros more than that,
  // so the limit is passed by the numbers alone, however the surrounding object and list are
  // counted.
  for (size_t i = 0; i < (size_t{1} << 22) + 10; ++i) tiny += "0,";
  tiny += "0]}";
  texts.push_back(tiny);  // more values than the reader holds
  for (const auto& text : texts) {
    CalibTraces set = oneTrace(ImpedanceCalibModeSOL);
    set.header.comment = "kept";
    set.parseCalibTraceJSON(bytesOf(text), "dev1234");
    EXPECT_EQ(set.header.comment, "kept") << text.substr(0, 80);
    // The old trace is still there, so the text has to be parsed completely before the trace list
    // is emptied. Clearing first would lose the data on any syntax error.
    EXPECT_EQ(set.traces.size(), 1U) << text.substr(0, 80);
  }
  EXPECT_NE(capture.text().find("nested deeper than 64 levels"), std::string::npos);
  EXPECT_NE(capture.text().find("Compensation document holds more than 4194304 values."), std::string::npos);
  CalibTraces untouched = oneTrace(ImpedanceCalibModeSOL);
  // The capture already holds the entries of the loop above, so silence is shown by an unchanged
  // length and not by an empty text.
  const size_t before = capture.text().size();
  untouched.parseCalibTraceJSON({}, "dev1234");
  EXPECT_EQ(untouched.traces.size(), 1U);
  EXPECT_EQ(capture.text().size(), before) << "empty input logs nothing";
}

TEST(CalibJson, FailuresOfTheReader) {
  struct Case {
    std::string text;
    std::string device;
    const char* message;
  };
  const std::vector<Case> cases = {
      {R"({"HEADER": {"MODE": "INTERNAL", "DEVICE": "dev9"}})", "dev1234",
       "Internal calibration cannot be transferred between devices."},
      {R"({"HEADER": {"CURRENTINPUT": "AUXIN3"}})", "dev1234", "Invalid input type for current input."},
      {R"({"HEADER": {"VOLTAGEINPUT": "CURRENTINPUT1"}})", "dev1234", "Invalid input type for voltage input."},
  };
  for (const Case& c : cases) {
    CalibTraces set = oneTrace(ImpedanceCalibModeSOL);
    set.header.comment = "kept";
    // These documents are well-formed but hold values that are refused, and that ends in an
    // exception. Syntax errors, in contrast, are only logged.
    EXPECT_EQ(messageOf([&] { set.parseCalibTraceJSON(bytesOf(c.text), c.device); }), c.message);
    EXPECT_EQ(set.header.comment, "kept") << "a header failure leaves the header";
    // The traces are gone although the header is kept: the list is emptied before the header is
    // read, and the header is replaced only once it has been read without failure. A caller that
    // catches the exception has lost its traces.
    EXPECT_TRUE(set.traces.empty());
  }
  // The same internal file with the device id in another case; a MODE after DEVICE is not checked.
  EXPECT_EQ(readText(R"({"HEADER": {"MODE": "INTERNAL", "DEVICE": "DEV1234"}})").header.device, "DEV1234");
  EXPECT_EQ(readText(R"({"HEADER": {"DEVICE": "dev9", "MODE": "INTERNAL"}})").header.mode, ImpedanceCalibModeInternal);
  // Values of the wrong type end in the system's error with the library's text.
  for (const std::string text : {R"({"HEADER": {"START": "fast"}})", R"({"HEADER": {"VERSION": [1]}})",
                                 R"({"TRACES": [{"TRACE": {"FREQUENCY": [{"a": 1}]}}]})",
                                 R"({"TRACES": [{"CONDITION": {"FLAGS": "x"}}]})", R"({"HEADER": {"VERSION": -1}})",
                                 R"({"HEADER": {"VERSION": 4294967296}})", R"({"HEADER": {"START": true}})",
                                 R"({"HEADER": {"POINTS": 1.5}})", R"({"HEADER": {"STOP": null}})",
                                 R"({"HEADER": {"START": "inf"}})", R"({"HEADER": {"POINTS": 9223372036854775808}})",
                                 R"({"TRACES": [{"CONDITION": {"EXTVOLTAGEGAIN": 1e39}}]})"}) {
    // Only the fact of an exception is checked, not its text. Several values sit just past a
    // limit: 4294967296 is 2^32, one more than an unsigned 32-bit version can hold,
    // 9223372036854775808 is 2^63, one more than a signed 64-bit count, and 1e39 is beyond the
    // largest float.
    EXPECT_NE(messageOf([&] { readText(text); }), "<no exception>") << text;
  }
}

TEST(CalibJson, ValuesAreTakenExactlyAlsoFromTextAndRepeatedKeys) {
  // The comment value is joined from an ordinary literal because a raw string would keep \xe9 as
  // four characters and not turn it into one byte.
  const CalibTraces set = readText(std::string(R"({"HEADER": {"VERSION": "5", "START": 1, "START": "1.5e3",
    "STOP": 0.1000000000000000055511151231257827, "POINTS": -9007199254740993, "COMMENT": ")") +
                                   "caf\xe9" + R"(", "TIME": 20261216},
    "TRACES": [{"CONDITION": {"VOLTAGERANGES": [], "CURRENTRANGES": [1]}, "TRACE": {"FREQUENCY": [1]}},
               {"CONDITION": {"VOLTAGERANGES": [1], "CURRENTRANGES": [1]},
                "TRACE": {"FREQUENCY": [1.2345678901234567], "SHORT": [["2", "-Infinity"]]}}]})");
  EXPECT_EQ(set.header.version, 5U);
  EXPECT_EQ(set.header.start, 1500) << "a later member overrides";
  // The long decimal is nearer to the double 0.1 than to any other, so correct rounding must give
  // exactly that value.
  EXPECT_EQ(set.header.stop, 0.1);
  // The magnitude is 2^53 + 1, the first whole number that a double cannot hold. A detour through
  // double would give -9007199254740992.
  EXPECT_EQ(set.header.points, -9007199254740993) << "integers are not taken through double";
  EXPECT_EQ(set.header.comment, "caf\xe9") << "bytes that are not UTF-8 are kept";
  EXPECT_EQ(set.header.time, "20261216") << "a number read as text keeps its digits";
  ASSERT_EQ(set.traces.size(), 1U) << "an empty range list reads as no ranges; the check drops its trace";
  // Reading keeps all 17 digits, although the writer would shorten the same value to eight.
  EXPECT_EQ(set.traces[0].frequency[0], 1.2345678901234567);
  // Parts of an impedance may be given as text, and "-Infinity" is accepted there, whereas the
  // text "inf" for START is refused.
  EXPECT_EQ(set.traces[0].shortData[0], Complex(2, -kInf));
}

TEST(CalibJson, BadPairsAndImpedancesBecomeNaN) {
  LogCapture capture;
  // The pairs are wrong in both directions, with one element and with three. Neither throws; the
  // reader logs the problem and goes on.
  const CalibTraces set = readText(R"({"HEADER": {"FREQLIMIT4T": [[1], [1, 2, 3]]},
    "TRACES": [{"CONDITION": {"VOLTAGERANGES": [1], "CURRENTRANGES": [1], "SHORTRL": [1]},
                "TRACE": {"FREQUENCY": [1, 2], "LOAD": [[1, 2], [3]]}}]})");
  ASSERT_EQ(set.traces.size(), 1U);
  EXPECT_TRUE(std::isnan(set.traces[0].shortRL.first));
  EXPECT_EQ(set.traces[0].loadData[0], Complex(1, 2));
  // Only the bad point becomes NaN and its neighbour keeps its value. The placeholder also holds
  // the list at two points; a shorter list would no longer match the grid.
  EXPECT_TRUE(std::isnan(set.traces[0].loadData[1].real()));
  EXPECT_NE(capture.text().find("Illegal data pair in JSON."), std::string::npos);
  EXPECT_NE(capture.text().find("Illegal impedance value in JSON."), std::string::npos);
}

TEST(CalibJson, TracesWithoutFrequenciesAreDropped) {
  // Both traces have ranges, so the empty grid is the only difference between them. The one that
  // is kept moves to index 0, so positions in the document need not match positions in the set.
  const CalibTraces set = readText(R"({"TRACES": [
    {"CONDITION": {"VOLTAGERANGES": [1], "CURRENTRANGES": [1]}, "TRACE": {"FREQUENCY": []}},
    {"CONDITION": {"VOLTAGERANGES": [1], "CURRENTRANGES": [1]}, "TRACE": {"FREQUENCY": [5]}}]})");
  ASSERT_EQ(set.traces.size(), 1U);
  EXPECT_EQ(set.traces[0].frequency, std::vector<double>{5});
}

}  // namespace
}  // namespace oxmira
