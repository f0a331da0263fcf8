// The timeline facade: both formats read through one entry, and what a read leaves behind, whether it
// succeeds or fails.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "support/exception_message.h"
#include "support/temp_dir.h"
#include "threading/stack_thread.h"
#include "timeline/timeline/timeline.h"
#include "timeline/timeline/timeline2/daq/daq_config.h"
#include "timeline/timeline/timeline2/sequence_builders.h"
#include "timeline/timeline/timeline2/tarv/generate_tarv.h"
#include "compile_check.h"
#include "timeline_test_support.h"

namespace oxmira::timelinelib {
namespace {

using oxmira::testing::messageOf;
using testing::RecordingDevice;

// A sweep of the delay before a section with a pulse, a trigger gate and a demodulator measurement.
const std::string kBlockTree = R"({"meta": {"schemaVersion": "1.0.0"}, "block": {"type": "block", "iterations": 2,
  "sweep": {"quantity": "delay", "start": 0, "stop": 1e-06}, "sequence": [{"type": "sweepDelay"},
  {"type": "section", "signals": {"sigout0": [{"type": "pulse", "duration": 1.6e-08, "waveform": "gauss",
  "amplitude": 0.5, "peak": 0.5, "width": 0.25}], "trigout1": [{"type": "triggerGate", "duration": 1.6e-08}],
  "demod0": [{"type": "measurement", "rate": 1000000.0}]}}]}})";
// Trigger gates and measurements only, on PID controller 1.
const std::string kBlockTreeWithoutPulses = R"({"meta": {"schemaVersion": "1.0.0"}, "block": {"type": "block",
  "iterations": 3, "sequence": [{"type": "section", "signals": {"trigout2": [{"type": "triggerGate",
  "duration": 3.2e-08}], "pid1": [{"type": "measurement", "rate": 1000.0}]}}]}})";
// One pulse of constant height with a modulation. Its 1.6e-8 seconds become the 32 samples of
// "ones(32)" in the expected program.
const std::string kElementList = testing::elementListDocument(
    testing::singleFrame(R"([{"pulse": {"duration": 1.6e-8, "i": {"ones": {}}}}])"), "",
    R"({"type": "real", "frequency": 1e8, "oscillator": 0, "gain": 1.0})");
// The same kind of document with a delay in place of the pulse and no modulation given, for
// facades without the AWG option.
const std::string kElementListWithoutPulses =
    testing::elementListDocument(testing::singleFrame(R"([{"delay": {"duration": 1.6e-8}}])"));

// What a facade holds after its reads.
struct Held {
  // Every member is a plain value copied out of the facade, so two results can be compared after
  // the facades themselves are gone.
  std::string tarv;
  uint64_t awgCore = 0;
  bool sequence = false;
  std::vector<std::string> writes;
  // Holds the first 12 characters of the event list, or the message of the refusal when the facade
  // has none to give.
  std::string eventList;
  // Holds one line per measured signal with its number of times, followed by the settings of each
  // demodulator and PID controller in use.
  std::vector<std::string> measured;

  friend bool operator==(const Held&, const Held&) = default;
  // Lets the test framework print both sides in readable form when a comparison fails.
  friend std::ostream& operator<<(std::ostream& out, const Held& held) {
    out << "tarv:\n" << held.tarv << "core " << held.awgCore << (held.sequence ? ", sequence" : "") << "\nwrites:";
    for (const auto& write : held.writes) out << "\n  " << write;
    out << "\nevent list: " << held.eventList << "\nmeasured:";
    for (const auto& line : held.measured) out << " " << line;
    return out;
  }
};

// Reads everything the tests compare through the facade's public getters. The sequence is noted
// only as present or absent; its content shows through the program, the node writes and the
// timing.
Held heldBy(const Timeline& timeline) {
  Held held;
  held.tarv = timeline.getTarv();
  held.awgCore = timeline.getAwgCore();
  held.sequence = timeline.getIrSequence() != nullptr;
  // The device records each node write as "path=value" in order, so the comparison also covers the
  // order of the settings.
  RecordingDevice device;
  timeline.setNodes(device);
  held.writes = device.writes;
  // A fresh facade and one holding a block tree throw here. The message is stored as the result,
  // so such a facade can still be compared as a whole.
  try {
    held.eventList = timeline.getEventList().substr(0, 12);
  } catch (const VXIOException& error) {
    held.eventList = error.what();
  }
  for (const auto& [line, times] : timeline.getMeasurementTiming()) {
    held.measured.push_back(fmt::format("{} {}", line, times.size()));
  }
  // Asks units 0 to 7 of both kinds; a unit that the document does not measure with yields nothing
  // and adds no line.
  for (uint32_t unit = 0; unit < 8; ++unit) {
    if (const auto demod = timeline.getDemodConfig(unit)) {
      held.measured.push_back(fmt::format("demod {}: {} Sa/s, {}", unit, demod->rate, demod->numSamples));
    }
    if (const auto pid = timeline.getPidConfig(unit)) {
      held.measured.push_back(fmt::format("pid {}: {} Sa/s, {}", unit, pid->rate, pid->numSamples));
    }
  }
  return held;
}

// Each call makes a facade with a Timing of its own, so no test starts with the results of
// another.
std::unique_ptr<Timeline> makeTimeline(bool awgOption = true) {
  return std::make_unique<Timeline>(awgOption, std::make_unique<Timing>(kvtConstants));
}

// Gives the expected state for a document: what a new facade holds after reading it and nothing
// else. An exception from the read goes through to the caller.
Held heldAfter(const std::string& document, bool awgOption = true) {
  auto timeline = makeTimeline(awgOption);
  timeline->readJson(document);
  return heldBy(*timeline);
}

const std::string kNoEventList = "The event list is not supported for the new json.";

TEST(TimelineFacadeTest, EachFormatYieldsItsResults) {
  // A fresh facade holds nothing.
  Held nothing;
  // The refusal is the same for a fresh facade as for a block tree, so this is the one member of
  // an empty result that is not empty.
  nothing.eventList = kNoEventList;
  EXPECT_EQ(heldBy(*makeTimeline()), nothing);

  const Held blockTree = heldAfter(kBlockTree);
  EXPECT_TRUE(blockTree.tarv.starts_with("var delay0 = 128;\n")) << blockTree;
  // The sweep's variables are set before the loop, and the loop body first waits through the delay
  // procedure, then plays the pulse, then triggers the measurement.
  EXPECT_TRUE(blockTree.tarv.find("waitOnGrid();\ndelay0 = 128;\nloop_count_delay0 = 0;\nrepeat(2)\n{\n"
                                  "variable_delay0();\nplayWave(w4, w2);\nsetInternalTrigger(2);\n") !=
              std::string::npos)
      << blockTree;
  // Comparing text alone would accept a program that does not compile, so the compiler has to take
  // it without an error.
  EXPECT_EQ(testing::compileErrors(blockTree.tarv), std::vector<std::string>{}) << blockTree.tarv;
  EXPECT_TRUE(blockTree.sequence);
  // The document asks for a rate of 1000000, but the node receives 781250. The same value is
  // written as the grid rate, so the program's waitOnGrid and the demodulator go by one rate.
  EXPECT_EQ(blockTree.writes, (std::vector<std::string>{
                                  "/raw/awgs/0/gain=1", "/trigouts/1/source=25", "/demods/0/trigger/triggeracq=1",
                                  "/demods/0/trigger/source=16", "/demods/0/burstlen=1", "/demods/0/rate=781250",
                                  "/demods/0/enable=1", "/raw/awgs/0/gridsource=1",
                                  "/raw/awgs/0/demodgridrate=781250"}));
  EXPECT_EQ(blockTree.eventList, kNoEventList);
  // The block runs twice with one measurement per pass, which gives two times for demod0; the 1 at
  // the end is the number of samples of each measurement.
  EXPECT_EQ(blockTree.measured, (std::vector<std::string>{"demod0 2", "demod 0: 781250 Sa/s, 1"}));

  // Without the AWG option: no gain, and no pulses.
  const Held withoutPulses = heldAfter(kBlockTreeWithoutPulses, false);
  // With pulses the first write is the gain of the AWG. Here the first write is already the
  // trigger output's source, so no gain was written before it.
  EXPECT_EQ(withoutPulses.writes.front(), "/trigouts/2/source=26");
  // Three iterations give three times. The rate of 1000 asked for becomes 762.939453125, again a
  // rate other than the one in the document.
  EXPECT_EQ(withoutPulses.measured, (std::vector<std::string>{"pid1 3", "pid 1: 762.939453125 Sa/s, 1"}));
  // Here it is the read that fails, long before a program could be run.
  EXPECT_EQ(messageOf<VXIOException>([] { (void)heldAfter(kBlockTree, false); }),
            "The AWG option is needed to use pulses in a Timeline.");

  const Held elementList = heldAfter(kElementList);
  EXPECT_EQ(elementList.tarv, "wave w0 = ones(32);\nwaitOnGrid();\nplayWave(w0);\n");
  // Only a block tree leaves a sequence behind; callers have to expect null after an element list.
  EXPECT_FALSE(elementList.sequence);
  // The paths of this format come without the leading slash that those of the block tree have.
  EXPECT_EQ(elementList.writes, (std::vector<std::string>{"raw/awgs/0/modulation=1", "raw/awgs/0/gain=1",
                                                          "generators/3/oscselect=0", "oscs/0/freq=100000000"}));
  // These are exactly the 12 characters that heldBy keeps, enough to show that a list was made and
  // how it begins.
  EXPECT_EQ(elementList.eventList, "[\n{\"time\" : ");
  EXPECT_TRUE(elementList.measured.empty());
  // Without the option the modulation is not read: a flow without pulses writes nothing of it.
  EXPECT_TRUE(heldAfter(kElementListWithoutPulses, false).writes.empty());
  // The element list has its own wording for the absent option and names the frame and the place
  // in the document where the pulse stands.
  EXPECT_EQ(messageOf<VXIOException>([] { (void)heldAfter(kElementList, false); }),
            "Error in frame 'f': Please install the AWG option to use pulses in the timeline flow.\n"
            "  @ /flow/0/single/elements/0/pulse");
}

// Each row reads one or more documents into a single facade, and only the last read may fail.
// Afterwards the facade must equal a new one that has read just the document named in "holds", so
// neither a mixture of two documents nor a half-finished read can pass.
TEST(TimelineFacadeTest, AReadReplacesAllOrNothing) {
  // Takes the valid document and changes only its version, so nothing else in it can cause the
  // failure.
  std::string unsupported = kBlockTree;
  unsupported.replace(unsupported.find("1.0.0"), 5, "1.0.1");
  // The pulse is given by name while the document declares none, so this fails on a reference and
  // not on the form of the JSON.
  const std::string undeclaredPulse = testing::elementListDocument(testing::singleFrame(R"([{"pulse": "p"}])"));
  // Both sections hold nothing but delays; naming two different signal outputs is enough to exceed
  // the limit.
  const std::string twoGenerators = R"({"meta": {"schemaVersion": "1.0.0"}, "block": {"type": "block", "sequence": [
    {"type": "section", "signals": {"sigout0": [{"type": "delay", "duration": 6.4e-8}]}},
    {"type": "section", "signals": {"sigout1": [{"type": "delay", "duration": 6.4e-8}]}}]}})";
  const struct {
    std::string name;
    bool awgOption;
    std::vector<std::string> reads;
    // The message of the last read; empty when it succeeds.
    std::string failure;
    // The one read whose results remain; none for a fresh facade.
    std::optional<std::string> holds;
  } rows[] = {
      {"an element list after a block tree", true, {kBlockTree, kElementList}, "", kElementList},
      {"a block tree after an element list", true, {kElementList, kBlockTree}, "", kBlockTree},
      {"a block tree after a block tree", true, {kBlockTree, kBlockTreeWithoutPulses}, "", kBlockTreeWithoutPulses},
      {"text that is no JSON", true, {kBlockTree, "{"}, "Invalid timeline JSON: incomplete JSON", kBlockTree},
      {"a schema violation", true, {kElementList, R"({"block": 5})"}, "JSON validation failed:", kElementList},
      {"an unsupported version", true, {kBlockTree, unsupported},
       "Unsupported timeline-json schema version (1.0.1), consider upgrading Kestro.", kBlockTree},
      {"two signal generators", true, {kElementList, twoGenerators},
       "Signal Output limit exceeded: 2 used, but the maximum is 1.", kElementList},
      {"an undeclared pulse", true, {kBlockTree, undeclaredPulse}, "Pulse 'p' is not defined in the pulses list.",
       kBlockTree},
      {"pulses without the option", false, {kBlockTreeWithoutPulses, kBlockTree},
       "The AWG option is needed to use pulses in a Timeline.", kBlockTreeWithoutPulses},
      {"a failing first read", true, {"[1, 2"}, "Invalid timeline JSON", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto timeline = makeTimeline(row.awgOption);
    // All reads but the last must succeed, since an exception here would end the test. With a
    // single read the loop does not run, and the facade is still fresh for the failing one.
    for (size_t k = 0; k + 1 < row.reads.size(); ++k) timeline->readJson(row.reads[k]);
    const std::string failure = messageOf([&] { timeline->readJson(row.reads.back()); });
    if (row.failure.empty()) {
      EXPECT_EQ(failure, "<no exception>");
    } else {
      // Some rows give only the beginning of a message, because the rest comes from the JSON
      // parser or the schema check.
      EXPECT_NE(failure.find(row.failure), std::string::npos) << failure;
    }
    // The expected facade is made with the same AWG option as the one under test, as the option
    // decides whether the document can be read.
    EXPECT_EQ(heldBy(*timeline), row.holds ? heldAfter(*row.holds, row.awgOption) : heldBy(*makeTimeline()));
  }
}

TEST(TimelineFacadeTest, ReadsDocumentsFromFiles) {
  oxmira::testing::TempDir folder;
  const std::string path = (folder.path() / "timeline.json").string();
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the facade opens it.
  std::ofstream(path) << kBlockTree;
  auto timeline = makeTimeline();
  timeline->readJsonFromFile(path);
  EXPECT_EQ(heldBy(*timeline), heldAfter(kBlockTree));
  const std::string missing = (folder.path() / "missing.json").string();
  // Only the fact of a failure is checked, not its wording.
  EXPECT_NE(messageOf([&] { timeline->readJsonFromFile(missing); }), "<no exception>");
  // A directory exists and has a path like a file, so it needs a refusal of its own.
  EXPECT_EQ(messageOf<VXIOException>([&] { timeline->readJsonFromFile(folder.path().string()); }),
            fmt::format("The timeline file '{}' is no regular file.", folder.path().string()));
  // Neither failed read has touched what the successful one left.
  EXPECT_EQ(heldBy(*timeline), heldAfter(kBlockTree));
}

// An element list's trigger outputs and a block tree's oscillators are checked against the instrument, so that a
// target it lacks fails with the document's check, in its own words, and not as a compile error of the program.
TEST(TimelineFacadeTest, ChecksTriggerOutputsAndOscillatorsAgainstTheInstrument) {
  RecordingDevice device;
  device.missing.insert("trigouts/3/source");
  // With the nodes of oscillators 4 to 79 missing, the device looks like an instrument with four
  // oscillators, osc0 to osc3.
  for (int osc = 4; osc < 80; ++osc) device.missing.insert(fmt::format("oscs/{}/freq", osc));
  const std::string withOutput = testing::elementListDocument(
      testing::singleFrame(R"([{"triggerOutput": {"duration": 1.6e-8, "channels": [3]}}])"));
  auto timeline = makeTimeline();
  timeline->readJson(kBlockTree);
  // The block tree uses trigger output 1 and not 3, so the missing node does not concern it.
  EXPECT_NO_THROW(timeline->checkParameters(device));
  timeline->readJson(withOutput);
  EXPECT_NE(messageOf<VXIOException>([&] { timeline->checkParameters(device); }), "<no exception>");
  // Builds a frequency sweep in which only the target changes from one document to the next.
  const auto sweepOf = [](const std::string& target) {
    return R"({"meta": {"schemaVersion": "1.0.0"}, "block": {"type": "block", "iterations": 5, "sweep":
        {"quantity": "frequency", "target": ")" + target + R"(", "start": 90e3, "stop": 110e3}, "sequence":
        [{"type": "setSweepParameter"}, {"type": "section", "signals": {"demod0": [{"type": "measurement",
        "rate": 1e6, "duration": 2e-5}]}}]}})";
  };
  // The last oscillator present is accepted, which pins the limit from below; osc9 then lies
  // beyond it.
  timeline->readJson(sweepOf("osc3"));
  EXPECT_NO_THROW(timeline->checkParameters(device));
  timeline->readJson(sweepOf("osc9"));
  EXPECT_EQ(messageOf<VXIOException>([&] { timeline->checkParameters(device); }),
            "The sweep or command target osc9 is not on the instrument: it has 4 oscillators, osc0 to osc3.");
  // The document stays the same and only the device changes, so the check must ask the device anew
  // each time. With no oscillator left, the message names no range.
  for (int osc = 0; osc < 4; ++osc) device.missing.insert(fmt::format("oscs/{}/freq", osc));
  EXPECT_EQ(messageOf<VXIOException>([&] { timeline->checkParameters(device); }),
            "The sweep or command target osc9 is not on the instrument: it has no oscillator.");
  // Another failure of the instrument is its own, not a missing oscillator.
  device.failing.insert("oscs/9/freq");
  // The node must leave the missing set, so that it exists but fails when it is asked for. The
  // device's own error then has to come through unchanged.
  device.missing.erase("oscs/9/freq");
  EXPECT_EQ(messageOf<VXIOException>([&] { timeline->checkParameters(device); }), "device gone");
}

// A block tree's signal outputs are checked against the instrument as its oscillators are: an output it lacks is
// the AWG core of that number, which it lacks too, and would fail only once the experiment runs.
TEST(TimelineFacadeTest, ChecksSignalOutputsAgainstTheInstrument) {
  // Builds a document with one pulse in which only the signal output changes.
  const auto pulseOn = [](const std::string& output) {
    return R"({"meta": {"schemaVersion": "1.0.0"}, "block": {"type": "block", "iterations": 1, "sequence": [
        {"type": "section", "signals": {")" + output + R"(": [{"type": "pulse", "duration": 3.2e-08, "waveform":
        "gauss", "amplitude": 0.5, "peak": 0.5, "width": 0.25}]}}]}})";
  };
  const struct {
    std::string output;
    // The signal outputs the instrument has, from sigout0 on.
    int outputs;
    // An empty message means that the check must pass.
    std::string failure;
  } rows[] = {
      {"sigout0", 1, ""},
      {"sigout1", 2, ""},
      {"sigout1", 1, "The signal output sigout1 is not on the instrument: it has 1 signal output, sigout0."},
      {"sigout3", 2, "The signal output sigout3 is not on the instrument: it has 2 signal outputs, sigout0 to sigout1."},
      {"sigout0", 0, "The signal output sigout0 is not on the instrument: it has no signal output."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.output + " of " + std::to_string(row.outputs));
    RecordingDevice device;
    // Marks the outputs from the given count up to 79 as missing. With 1, sigouts/0 exists and
    // sigouts/1 does not, so sigout1 is refused; with 0 even sigout0 is.
    for (int output = row.outputs; output < 80; ++output) device.missing.insert(fmt::format("sigouts/{}/on", output));
    auto timeline = makeTimeline();
    timeline->readJson(pulseOn(row.output));
    // The read itself succeeds in all rows, also for outputs the device lacks, because reading
    // does not ask a device. The difference appears only in checkParameters.
    EXPECT_EQ(messageOf<VXIOException>([&] { timeline->checkParameters(device); }),
              row.failure.empty() ? "<no exception>" : row.failure);
  }
  // Another failure of the instrument is its own, not a missing output.
  RecordingDevice device;
  // The node is failing and not missing, so the check may not report that there is no such output.
  device.failing.insert("sigouts/0/on");
  auto timeline = makeTimeline();
  timeline->readJson(pulseOn("sigout0"));
  EXPECT_EQ(messageOf<VXIOException>([&] { timeline->checkParameters(device); }), "device gone");
}

// A measurement line's unit is checked against the instrument by the rate node its arming sets: a unit it lacks
// would fail only once the experiment starts, at the first of its settings.
TEST(TimelineFacadeTest, ChecksMeasurementUnitsAgainstTheInstrument) {
  // Builds a document with one measurement in which only the line, and so the kind and number of
  // the unit, changes.
  const auto measuring = [](const std::string& line) {
    return R"({"meta": {"schemaVersion": "1.0.0"}, "block": {"type": "block", "iterations": 1, "sequence": [
        {"type": "section", "signals": {")" + line + R"(": [{"type": "measurement", "rate": 1e6, "duration":
        2e-5}]}}]}})";
  };
  const struct {
    std::string line;
    // The units of the line's kind the instrument has, from 0 on, and the rate node of unit N.
    int units;
    // The path differs between the kinds: a PID controller has its rate under "stream", a
    // demodulator and a scope directly. Marking the wrong path as missing would leave the unit
    // present for the check.
    const char* rateNode;
    std::string failure;
  } rows[] = {
      {"demod3", 4, "demods/{}/rate", ""},
      {"demod7", 4, "demods/{}/rate",
       "The measurement unit demod7 is not on the instrument: it has 4 demodulators, demod0 to demod3."},
      {"demod0", 0, "demods/{}/rate", "The measurement unit demod0 is not on the instrument: it has no demodulator."},
      {"pid0", 1, "pids/{}/stream/rate", ""},
      {"pid2", 1, "pids/{}/stream/rate",
       "The measurement unit pid2 is not on the instrument: it has 1 PID controller, pid0."},
      {"scope0", 0, "scopes/{}/rate", "The measurement unit scope0 is not on the instrument: it has no scope."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line + " of " + std::to_string(row.units));
    RecordingDevice device;
    // The format comes from the table at run time, so it needs fmt::runtime; fmt otherwise wants a
    // format string known at compile time. For pid2 with one unit, the nodes of 1 to 79 are
    // missing.
    for (int unit = row.units; unit < 80; ++unit) device.missing.insert(fmt::format(fmt::runtime(row.rateNode), unit));
    auto timeline = makeTimeline();
    timeline->readJson(measuring(row.line));
    EXPECT_EQ(messageOf<VXIOException>([&] { timeline->checkParameters(device); }),
              row.failure.empty() ? "<no exception>" : row.failure);
  }
  // Another failure of the instrument is its own, not a missing unit.
  RecordingDevice device;
  // As with the outputs, the error of an existing but failing node must reach the caller as it is.
  device.failing.insert("demods/0/rate");
  auto timeline = makeTimeline();
  timeline->readJson(measuring("demod0"));
  EXPECT_EQ(messageOf<VXIOException>([&] { timeline->checkParameters(device); }), "device gone");
}

// A block-tree document of one block: its members beside "type" (iterations, sweep) and its sequence.
std::string blockDocument(const std::string& members, const std::string& sequence) {
  // The members are followed by a comma, so they may not be empty: each caller gives at least the
  // iterations.
  return R"({"meta": {"schemaVersion": "1.0.0"}, "block": {"type": "block", )" + members + R"(, "sequence": [)" +
         sequence + "]}}";
}

// Sweeps beside their command or their wait, and a line measured in consecutive sections: each document reads,
// its program compiles, and the acquisition of demodulator 0 takes one row per measurement. A section that
// measures twice on one line and three loops nested around a measurement stay refused.
TEST(TimelineFacadeTest, SweepsAndConsecutiveMeasurementsRunAndTheirProgramsCompile) {
  const std::string measure = R"({"type": "section", "signals": {"demod0": [{"type": "measurement", "rate": 1e6,
    "duration": 2e-05}]}})";
  const std::string pulse = R"({"type": "section", "signals": {"sigout0": [{"type": "pulse", "duration": 6.4e-08,
    "waveform": "gauss", "amplitude": 0.5, "peak": 0.5, "width": 0.25}]}})";
  const std::string set = R"({"type": "setSweepParameter"})";
  // Two nested blocks, which with the block of the document itself make three loops around the
  // measurement. The pulses beside the inner block and the measurement give each level content of
  // its own.
  const std::string threeLoops =
      R"({"type": "block", "iterations": 2, "sequence": [{"type": "block", "iterations": 2, "sequence": [)" +
      measure + ", " + pulse + "]}, " + pulse + "]}";
  const struct {
    std::string name;
    std::string document;
    // demodulator 0's measurements in each pass of the timeline's block, or the grid's refusal
    int perPass;
    // When it is empty, the grid is expected to be built; otherwise this is the message with which
    // building it fails.
    std::string refusal;
  } rows[] = {
      {"a measurement in each of two sections", blockDocument(R"("iterations": 4)", measure + ", " + measure), 2, ""},
      {"a frequency sweep", blockDocument(R"("iterations": 5, "sweep": {"quantity": "frequency", "target": "osc0",
        "start": 1e6, "stop": 2e6})", set + ", " + measure), 1, ""},
      {"a gain sweep", blockDocument(R"("iterations": 3, "sweep": {"quantity": "gain", "target": "sigout0",
        "start": 0.1, "stop": 0.5})", set + ", " + pulse + ", " + measure), 1, ""},
      {"a phase sweep", blockDocument(R"("iterations": 4, "sweep": {"quantity": "phase", "target": "sineGen0",
        "start": 0, "stop": 90})", set + ", " + measure), 1, ""},
      {"a delay sweep between two sections", blockDocument(R"("iterations": 3, "sweep": {"quantity": "delay",
        "start": 0, "stop": 2e-06})", pulse + R"(, {"type": "sweepDelay"}, )" + measure), 1, ""},
      {"three loops around a measurement", blockDocument(R"("iterations": 2)", threeLoops), 0,
       "Nested loops with three or more levels are not supported."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto timeline = makeTimeline();
    // The lines below dereference the sequence, which is null after a failed first read, so the
    // test must stop here if the read fails.
    ASSERT_EQ(messageOf([&] { timeline->readJson(row.document); }), "<no exception>");
    EXPECT_EQ(testing::compileErrors(timeline->getTarv()), std::vector<std::string>{}) << timeline->getTarv();
    const ir::Sequence& sequence = *timeline->getIrSequence();
    std::string grid;
    // The three-loop document reads and compiles like the others and is refused only when the
    // acquisition is set up. Catching the refusal as text lets one comparison below serve both
    // outcomes.
    try {
      const DaqConfig config = buildDaqConfig({&sequence, "dev1", "demod", 0, 20, 1e6, ""});
      grid = fmt::format("{} {}", std::get<int64_t>(config.at("grid/rows")),
                         std::get<int64_t>(config.at("grid/repetitions")));
    } catch (const VXAPIException& error) {
      grid = error.what();
    }
    // The passes come from the generated sequence and not from the document's iterations, so the
    // rows are checked against what will actually run.
    const uint32_t passes = std::get<ir::Segment>(sequence.segments.front()).repetitions;
    // With a single pass, a grid that ignored the repetitions would give the same number of rows
    // and go unnoticed.
    EXPECT_GT(passes, 1u);
    // Every measurement takes a row of its own and the grid is repeated once: 4 passes with 2
    // measurements each give "8 1".
    EXPECT_EQ(grid, row.refusal.empty() ? fmt::format("{} 1", passes * row.perPass) : row.refusal);
  }
  // Both measurements stand on one line of the same section. The measurements in two consecutive
  // sections, in the first row above, are accepted, but these are refused while the document is
  // read.
  const std::string twice = R"({"type": "section", "signals": {"demod0": [{"type": "measurement", "rate": 1e6,
    "duration": 2e-05}, {"type": "measurement", "rate": 1e6, "duration": 2e-05}]}})";
  EXPECT_EQ(messageOf<VXIOException>([&] { makeTimeline()->readJson(blockDocument(R"("iterations": 4)", twice)); }),
            "The Timeline sequence could not be compiled due to the following error(s):\n\t- Overused line 'demod0'.");
}

// A command of a fixed value, from a sequence handed to the facade's program generation, is a built-in the
// compiler knows.
TEST(TimelineFacadeTest, AFixedOscillatorFrequencyCompiles) {
  namespace build = ir::testing;
  // The sequence is built by hand and given to getSequencerConfig directly, so the facade reads no
  // document. All three commands carry fixed values instead of sweep variables.
  const ir::Sequence sequence = build::sequence({build::leaf(
      build::Lines()
          .generator(build::sigout(0), {build::delay(64)})
          .commands({build::command(32, ir::SetOscillatorFrequency{1, build::fixed(1e6)}),
                     build::command(32, ir::SetWaveGain{0, build::fixed(0.5)}),
                     build::command(32, ir::SetSinePhase{0, build::fixed(45)})}),
      96)});
  const Timeline::SequencerConfig config = makeTimeline()->getSequencerConfig(sequence, 0);
  // The frequency is written as a whole number, without exponent or decimal places.
  EXPECT_NE(config.program.find("setOscFreq(1, 1000000);"), std::string::npos) << config.program;
  EXPECT_EQ(testing::compileErrors(config.program), std::vector<std::string>{}) << config.program;
}

// Blocks nested `levels` deep around a section with a pulse, each level repeated twice.
std::string nestedDocument(int levels) {
  // The blocks are wrapped from the inside out: after two levels the section stands within two
  // blocks, each with two iterations.
  std::string block = R"({"type": "section", "signals": {"sigout0": [{"type": "pulse", "duration": 6.4e-8}]}})";
  for (int level = 0; level < levels; ++level) {
    block = R"({"type": "block", "iterations": 2, "sequence": [)" + block + "]}";
  }
  return R"({"meta": {"schemaVersion": "1.0.0"}, "block": )" + block + "}";
}

// Deep nesting costs stack in code that works recursively. The test therefore runs the deepest
// accepted document on a thread with a limited stack, where an overflow would end the process.
TEST(TimelineFacadeTest, TheDeepestDocumentRunsOnAModuleThreadStack) {
  std::string failure;
  Held held;
  // The stack is 8 MiB, that is 8 shifted left by 20 bits. The work refers to local variables of
  // this test, which are read again only after the call.
  runWithStack(size_t{8} << 20, "timeline", [&] {
    // Turns an exception into text within the thread; the comparison is made outside it.
    failure = messageOf([&] {
      // The deepest nesting the text's bounds accept.
      int levels = 20;
      while (messageOf([&] { (void)parseTimelineJson(nestedDocument(levels)); }) != "<no exception>") --levels;
      // Reads the document at the depth just found and also runs every getter, so that writing the
      // program and the timing happen on the same stack.
      held = heldAfter(nestedDocument(levels));
    });
  });
  EXPECT_EQ(failure, "<no exception>");
  // Two loops directly inside each other show that the depth found was at least two and that the
  // nesting reached the program.
  EXPECT_NE(held.tarv.find("repeat(2)\n{\nrepeat(2)\n{\n"), std::string::npos) << held.tarv;
}

// Facades on several threads at once share nothing.
TEST(TimelineFacadeTest, FacadesOnSeveralThreadsAtOnce) {
  // The expected results are made before any thread starts, and the threads only read them.
  const Held blockTree = heldAfter(kBlockTree);
  const Held elementList = heldAfter(kElementList);
  std::vector<std::thread> threads;
  // Each thread writes only to its own element, so no lock is needed. The elements are int because
  // neighbouring elements of a vector of bool may share a byte.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    // The index is captured by value; by reference, each thread would see the loop variable change
    // while it runs.
    threads.emplace_back([&, t] {
      auto timeline = makeTimeline();
      for (int round = 0; round < 10; ++round) {
        // Switching between the formats makes each read replace the results of the other kind, so
        // leftovers would show as well as interference between threads.
        timeline->readJson(round % 2 == 0 ? kBlockTree : kElementList);
        mismatches[t] += heldBy(*timeline) == (round % 2 == 0 ? blockTree : elementList) ? 0 : 1;
      }
    });
  }
  // All threads must have ended before the counts are read, and a thread object still joinable at
  // its destruction would terminate the program.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace oxmira::timelinelib
