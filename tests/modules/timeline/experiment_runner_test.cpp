// The experiment runner against a fake AWG module scripted by status: what it hands the module, how it waits
// for compilation and upload, and what the sequencer status means.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "errors/exception.h"
#include "modules/timeline/experiment_runner.h"
#include "support/exception_message.h"
#include "threading/exception_carrier.h"
#include "timeline_fakes.h"

namespace oxmira::experiment_runner_test {
namespace {

using testing::AwgScript;
using testing::FakeAwgModule;
using testing::messageOf;
using testing::ScriptedDevice;

// A timeline that yields a fixed program on a fixed AWG core, or fails to read.
class FakeTimeline final : public TimelineInterface {
 public:
  std::string program = "playZero(32);\n";
  uint64_t core = 0;
  bool fail = false;
  // checkParameters refuses the instrument.
  bool refuse = false;

  void readJson(const std::string&) override {
    if (fail) throw VXIOException("bad timeline");
    read = true;
  }
  void readJsonFromFile(const std::string& path) override { readJson(path); }
  std::string getTarv() const override { return read ? program : std::string(); }
  uint64_t getAwgCore() const override { return core; }
  const timelinelib::ir::Sequence* getIrSequence() const override { return nullptr; }
  std::optional<timelinelib::daq::DeviceConfig::Demod> getDemodConfig(uint32_t) const override { return {}; }
  std::optional<timelinelib::daq::DeviceConfig::Pid> getPidConfig(uint32_t) const override { return {}; }
  void setNodes(DeviceAccessInterface& device) const override { device.set("awgs/0/outputs/0/gains/0", 1.0); }
  void checkParameters(DeviceAccessInterface&) const override {
    if (refuse) throw VXIOException("not on the instrument");
  }
  const MeasurementTiming& getMeasurementTiming() const override { return timing; }

  bool read = false;
  MeasurementTiming timing;
};

// Short waits: the tests watch the time-outs happen, not their length.
constexpr TimelineTimeouts kShort{std::chrono::milliseconds(300), std::chrono::milliseconds(10),
                                  std::chrono::milliseconds(10), std::chrono::milliseconds(10)};

class RunnerTest : public ::testing::Test {
 protected:
  void make(AwgScript script, uint64_t core = 0) {
    awg = FakeAwgModule::makeShared(carrier, script);
    awg->start();
    auto fake = std::make_unique<FakeTimeline>();
    fake->core = core;
    timeline = fake.get();
    runner = std::make_unique<ExperimentRunner>(*awg, std::move(fake), kShort);
  }
  void TearDown() override {
    if (awg) awg->stop();
  }
  // The error text of compiling, waiting and uploading.
  std::string compileAndUpload() {
    return messageOf([this] {
      runner->readJson("{}");
      runner->compileTarv();
      runner->waitForCompilation();
      runner->waitForElfUpload();
    });
  }

  ExceptionCarrier carrier{16};
  std::shared_ptr<FakeAwgModule> awg;
  FakeTimeline* timeline = nullptr;
  std::unique_ptr<ExperimentRunner> runner;
};

TEST_F(RunnerTest, CompilationAndUploadOutcomesEndTheWaitsAsTheStatusesSay) {
  const std::string program = "playZero(32);\n";
  struct Case {
    int64_t compileStatus;
    int64_t elfStatus;
    std::string expected;
  };
  const Case cases[] = {
      {0, 0, "<no exception>"},
      {1, 0, "Compilation failed. \nsyntax error\n\n Tarv code:\n" + program},
      // warnings fail the experiment as well
      {2, 0, "Compilation failed. \nsyntax error\n\n Tarv code:\n" + program},
      {-1, 0, "Timeout while waiting for compiled tarV."},
      {0, 1, "Upload of tarV failed."},
      // no upload started (upload after compilation off), or one that never ends
      {0, -1, "Timeout while waiting for elf upload."},
      {0, 2, "Timeout while waiting for elf upload."},
  };
  for (const Case& c : cases) {
    make(AwgScript{c.compileStatus, "syntax error", c.elfStatus, false});
    EXPECT_EQ(compileAndUpload(), c.expected) << c.compileStatus << " " << c.elfStatus;
    EXPECT_EQ(awg->programs(), std::vector<std::string>{program});
    awg->stop();
  }
}

// The statuses arrive a little after the program, each with a notice: the waits end then, although the poll
// period is longer than the wait limit (without the notice the first pause would outlast the limit, and the
// wait would end in its time-out).
TEST_F(RunnerTest, ANoticeOfTheStatusEndsTheWaitBeforeThePollPeriod) {
  const TimelineTimeouts noticed{std::chrono::milliseconds(10000), std::chrono::milliseconds(20000),
                                 std::chrono::milliseconds(10), std::chrono::milliseconds(10)};
  const struct {
    int64_t compileStatus;
    int64_t elfStatus;
    std::string expected;
  } rows[] = {
      {0, 0, "<no exception>"},
      {1, 0, "Compilation failed. \nsyntax error\n\n Tarv code:\nplayZero(32);\n"},
      {0, 1, "Upload of tarV failed."},
  };
  for (const auto& row : rows) {
    awg = FakeAwgModule::makeShared(carrier,
                                    AwgScript{row.compileStatus, "syntax error", row.elfStatus, false,
                                              std::chrono::milliseconds(50)});
    awg->start();
    runner = std::make_unique<ExperimentRunner>(*awg, std::make_unique<FakeTimeline>(), noticed);
    EXPECT_EQ(compileAndUpload(), row.expected);
    awg->stop();
  }
}

TEST_F(RunnerTest, NothingIsCompiledBeforeATimelineWasRead) {
  make({});
  EXPECT_EQ(messageOf<VXIOException>([this] { runner->compileTarv(); }),
            "Nothing to compile. Did you upload a valid timeline json?");
  EXPECT_TRUE(awg->programs().empty());
}

TEST_F(RunnerTest, ReadingPointsTheAwgModuleAtTheTimelinesCoreAndAFailedReadKeepsTheProgram) {
  make({}, 1);
  runner->readJson("{}");
  EXPECT_EQ(awg->getInt("awgModule/index"), 1);
  EXPECT_EQ(runner->awgCore(), 1u);
  timeline->fail = true;
  timeline->program = "changed";
  EXPECT_THROW(runner->readJson("{}"), VXIOException);
  EXPECT_EQ(runner->program(), "playZero(32);\n");
}

// A document read against the instrument is checked before the AWG module is pointed at its core: one the
// instrument refuses leaves the module where it was, which would otherwise refuse a core the instrument lacks
// on its own thread, besides the document's refusal.
TEST_F(RunnerTest, ADocumentTheInstrumentRefusesLeavesTheAwgModuleWhereItWas) {
  make({}, 1);
  ScriptedDevice device;
  timeline->refuse = true;
  EXPECT_EQ(messageOf<VXIOException>([&] { runner->readJson("{}", &device); }), "not on the instrument");
  EXPECT_EQ(awg->getInt("awgModule/index"), 0);
  EXPECT_EQ(runner->program(), "");
  timeline->refuse = false;
  runner->readJson("{}", &device);
  EXPECT_EQ(awg->getInt("awgModule/index"), 1);
}

TEST_F(RunnerTest, StopDisablesOnlyWhatStartEnabledAndOnlyOnce) {
  make({});
  runner->stop();
  runner->start();
  runner->stop();
  runner->stop();
  EXPECT_EQ(awg->getInt("awgModule/awg/enable"), 0);
  EXPECT_EQ(awg->enables(), (std::vector<int64_t>{1, 0}));
}

TEST_F(RunnerTest, TheSequencerStatusTellsRunningStoppedOrError) {
  make({}, 1);
  runner->readJson("{}");
  ScriptedDevice device;
  struct Case {
    long long status;
    std::optional<bool> running;  // none: "Sequencer error."
  };
  const Case cases[] = {{0, false}, {1, true},         {2, false},       {4, true},
                        {16, true}, {8, std::nullopt}, {9, std::nullopt}};
  for (const Case& c : cases) {
    device.values["raw/awgs/1/sequencer/status"] = c.status;
    if (c.running) {
      EXPECT_EQ(runner->isExperimentRunning(device), *c.running) << c.status;
    } else {
      EXPECT_EQ(messageOf<VXInternalException>([&] { runner->isExperimentRunning(device); }),
                "Sequencer error.")
          << c.status;
    }
  }
}

}  // namespace
}  // namespace oxmira::experiment_runner_test
