// The data acquisition module's signal selectors: which fields of a node's samples a selection takes, which
// operations follow, and the refusals with their log texts.

#include "modules/daq/daq_module_signal_parser.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "errors/exception.h"
#include "logging/log_capture.h"
#include "support/exception_message.h"
#include "utils/path/path_signal_pair.h"

namespace oxmira {
namespace daq_module_signal_parser_test {
namespace {

using logging::testing::LogCapture;

// The node family in the path decides how a signal name is looked up, so one name can mean
// different fields. The cases below give trigin3 of a demodulator index 100 and trigin1 of an
// impedance node index 102.
constexpr const char* kDemod = "/dev2345/demods/0/sample";
constexpr const char* kImp = "/dev2345/imps/0/sample";
constexpr const char* kAuxIn = "/dev2345/auxins/0/sample";
constexpr const char* kCnt = "/dev2345/cnts/1/sample";
constexpr const char* kTrig = "/dev2345/triggers/streams/0/sample";
constexpr const char* kPid = "/dev2345/pids/0/stream/sample";

// One accepted selection with the record it must produce. Rows that end in {} leave the four flags
// false, because the missing array elements are value-initialised.
struct Accepted {
  const char* path;
  const char* signal;
  uint64_t index;
  // Only Complex sources use this. For them it is the field of the imaginary part, 1 beside index
  // 0 for xiy and z; the other rows expect 0.
  uint64_t second;
  SourceSelector source;
  // Number of the step that follows fft: the rows show 3 for abs, 4 for phase and 5 for a complex
  // signal with abs and filter. It is 0 where no fft is selected.
  uint32_t complex;
  // fft, pwr, avg, std
  bool flags[4];
};

TEST(DaqSignalParser, AcceptedSelections) {
  // Indices need not be unique to a name: trigin3 and trigdio0 of a demodulator both read field
  // 100. The path is matched without regard to case, while the signal is not, as the refusal of
  // 'X' in the next test shows. The last row has an operation and no field name, and it still
  // yields field 0 with averaging on.
  const Accepted cases[] = {
      {kDemod, "x", 0, 0, SourceSelector::Plain, 0, {}},
      {kDemod, "xiy", 0, 1, SourceSelector::Complex, 0, {}},
      {kDemod, "theta", 3, 0, SourceSelector::Phase, 0, {}},
      {kDemod, "df", 3, 0, SourceSelector::FrequencyDeviation, 0, {}},
      {kDemod, "trigin3", 100, 0, SourceSelector::Plain, 0, {}},
      {kDemod, "trigdio0", 100, 0, SourceSelector::Plain, 0, {}},
      {kDemod, "trigout3", 104, 0, SourceSelector::Plain, 0, {}},
      {kDemod, "trigout4", 105, 0, SourceSelector::Plain, 0, {}},
      {kDemod, "trigawgseq", 118, 0, SourceSelector::Plain, 0, {}},
      {"/DEV2345/DEMODS/0/SAMPLE", "r", 2, 0, SourceSelector::Plain, 0, {}},
      {kDemod, "xiy.fft.abs.filter", 0, 1, SourceSelector::Complex, 5, {true, false, false, false}},
      {kDemod, "r.fft.abs.pwr.avg", 2, 0, SourceSelector::Plain, 3, {true, true, true, false}},
      {kDemod, "x.fft.phase.std", 0, 0, SourceSelector::Plain, 4, {true, false, false, true}},
      {kImp, "z", 0, 1, SourceSelector::Complex, 0, {}},
      {kImp, "phasez", 3, 0, SourceSelector::Phase, 0, {}},
      {kImp, "bias", 11, 0, SourceSelector::Plain, 0, {}},
      {kImp, "trigin1", 102, 0, SourceSelector::Plain, 0, {}},
      {kAuxIn, "auxin1", 1, 0, SourceSelector::Plain, 0, {}},
      {kCnt, "triginhd8", 107, 0, SourceSelector::Plain, 0, {}},
      {kCnt, "value", 0, 0, SourceSelector::Plain, 0, {}},
      {kTrig, "trigmiss8", 127, 0, SourceSelector::Plain, 0, {}},
      {kTrig, "trigawgtrig2", 111, 0, SourceSelector::Plain, 0, {}},
      {kPid, "error", 2, 0, SourceSelector::Plain, 0, {}},
      {"/dev2345/pids/0/stream/value", "", 0, 0, SourceSelector::Plain, 0, {}},
      {"/dev2345/oscs/0/freq", "avg", 0, 0, SourceSelector::Plain, 0, {false, false, true, false}},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(std::string(c.path) + "." + c.signal);
    const auto info = detail::analysePathSignal(PathSignalPair(c.path, c.signal));
    // A refused selection gives an empty optional, and dereferencing that is undefined. The
    // assertion therefore ends the whole test at the first refused row, and the rows after it do
    // not run.
    ASSERT_TRUE(info.has_value());
    // The record is reached through the pointer held in info, so info has to stay in scope for the
    // checks below.
    const auto& record = DataAcquisitionModuleSigInfo::get(*info);
    EXPECT_EQ(record.signalIndex, c.index);
    EXPECT_EQ(record.secondSignalIndex, c.second);
    EXPECT_EQ(record.sourceSelector, c.source);
    EXPECT_EQ(record.complexSelector, c.complex);
    EXPECT_EQ(record.hasFft, c.flags[0]);
    EXPECT_EQ(record.hasPwr, c.flags[1]);
    EXPECT_EQ(record.hasAvg, c.flags[2]);
    EXPECT_EQ(record.hasStd, c.flags[3]);
  }
}

// A refusal is an empty result plus a log line and not an exception, so a caller has to test the
// optional before using it.
TEST(DaqSignalParser, RefusalsAreLoggedAndMakeNoRecord) {
  struct Refused {
    const char* path;
    const char* signal;
    // Searched for as a substring of the captured log, so a row may give only part of the text.
    // The pid row checks just that the signal's name appears.
    const char* logged;
  };
  // The same text answers both a missing selector after fft and an unknown one such as magnitude.
  const char* fftText =
      "The signal selector 'fft' must be followed by a complex selector, one of 'real', 'imag', 'abs', or 'phase'.";
  const char* filterText = "The signal selector 'filter' can only be applied to 'abs', 'real', or 'imag'";
  // Order matters among the operations: nothing more is accepted after avg, and the text names the
  // extension that was refused and not the whole signal. The filter depends on the source as well
  // as on the step before it: x.fft.abs.filter is refused here, while xiy.fft.abs.filter is
  // accepted in the test above.
  const Refused cases[] = {
      {kDemod, "X", "Unknown or not supported demod signal 'X'. Ignored."},
      {kDemod, "", "Unknown or not supported demod signal ''. Ignored."},
      {kImp, "", "Node level subscription is not supported for impedance. Ignored."},
      {kImp, "absx", "Unknown or not supported impedance signal 'absx'. Ignored."},
      {kAuxIn, "", "Node level subscription is not supported for auxins. Ignored."},
      {kAuxIn, "auxin2", "Unknown or not supported auxin signal 'auxin2'. Ignored."},
      {kCnt, "trigout1", "Unknown or not supported counter signal 'trigout1'. Ignored."},
      {kTrig, "trigin9", "Unknown or not supported trigger signal 'trigin9'. Ignored."},
      {kPid, "setpoint", "setpoint"},
      {kDemod, "r.avg.fft", "Unsupported signal extensions 'fft'. Signal ignored."},
      {kDemod, "r.avg.std", "Unsupported signal extensions 'std'. Signal ignored."},
      {kDemod, "r.fft", fftText},
      {kDemod, "r.fft.magnitude", fftText},
      {kDemod, "x.fft.abs.filter", filterText},
      {kDemod, "xiy.fft.phase.filter", filterText},
      {kDemod, "xiy.filter", filterText},
      {kImp, "realz.fft.real.filter", filterText},
      {kDemod, "xiy.fft.abs.filter.avg", "No further operations can be applied to the filter output."},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(std::string(c.path) + "." + c.signal);
    // A capture of its own for each row, created before the call, keeps the text of an earlier row
    // from satisfying a later one.
    LogCapture capture;
    EXPECT_FALSE(detail::analysePathSignal(PathSignalPair(c.path, c.signal)).has_value());
    EXPECT_NE(capture.text().find(c.logged), std::string::npos) << capture.text();
  }
}

// Several signals of one path share the fields they read, so the list of fields to buffer must
// hold each index once.
TEST(DaqSignalParser, BufferIndicesOfAPathGrowWithoutRepeats) {
  const auto x = detail::analysePathSignal(PathSignalPair(kDemod, "x"));
  const auto xiy = detail::analysePathSignal(PathSignalPair(kDemod, "xiy"));
  const auto r = detail::analysePathSignal(PathSignalPair(kDemod, "r"));
  // All three are dereferenced below, so one refused selection has to stop the test here.
  ASSERT_TRUE(x && xiy && r);
  std::vector<uint64_t> indices;
  (*xiy)->appendSignals(indices);
  EXPECT_EQ(indices, (std::vector<uint64_t>{0, 1}));
  (*x)->appendSignals(indices);
  (*r)->appendSignals(indices);
  (*xiy)->appendSignals(indices);
  // Only r added something, namely index 2. The indices of x and of the second xiy were already
  // listed, and the existing entries kept their places.
  EXPECT_EQ(indices, (std::vector<uint64_t>{0, 1, 2}));
}

TEST(DaqSignalParser, ComplexPartsAndTheRecordBehindAPointer) {
  struct Case {
    uint32_t selector;
    bool x;
    bool y;
  };
  // Selectors 1 and 2 take a single part of the complex value. Selectors 3 and 4, abs and phase,
  // are computed from both parts. With 0 and 5 neither part is asked for.
  for (const Case c : {Case{0, false, false}, Case{1, true, false}, Case{2, false, true}, Case{3, true, true},
                       Case{4, true, true}, Case{5, false, false}}) {
    // A fresh record with nothing but the selector set shows that needX and needY do not wait for
    // other fields such as hasFft.
    DataAcquisitionModuleSigInfo info;
    info.complexSelector = c.selector;
    EXPECT_EQ(info.needX(), c.x) << c.selector;
    EXPECT_EQ(info.needY(), c.y) << c.selector;
  }
  const auto simple = detail::getSimpleSigInfo("value");
  EXPECT_EQ(DataAcquisitionModuleSigInfo::get(simple).signalName, "value");
  // A null pointer and a pointer to the wrong type are told apart by their messages. Both throw,
  // unlike a refused selection, which is only logged.
  EXPECT_EQ(testing::messageOf<Exception>([] { DataAcquisitionModuleSigInfo::get(nullptr); }),
            "Signal info missing - check subscription.");
  // A plain base object converts to the parameter type without complaint, so the mismatch can only
  // be found at run time.
  EXPECT_EQ(testing::messageOf<Exception>(
                [] { DataAcquisitionModuleSigInfo::get(std::make_shared<ModuleSigInfo>()); }),
            "shared_ptr<ModuleSigInfo> does not point to an object of type DataAcquisitionModuleSigInfo.");
}

}  // namespace
}  // namespace daq_module_signal_parser_test
}  // namespace oxmira
