// Saving: the save dispatch and its numbering, the background saver, the saving component of a module, the
// save engine and the module factory. Files are written into fresh temporary folders and read back with h5py.

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <future>
#include <optional>
#include <set>

#include "logging/log_capture.h"
#include "modules/common/hdf5_interface/hdf5_test_support.h"
#include "modules/common/module_factory.h"
#include "modules/common/module_save.h"
#include "modules/common/module_test_support.h"
#include "modules/common/save_background.h"
#include "modules/common/save_engine.h"
#include "modules/common/save_interface.h"
#include "modules/common/save_room.h"
#include "modules/common/saving_core_module.h"
#include "nodes/common/core_scalar.h"

namespace oxmira {
namespace {

using namespace std::chrono_literals;
namespace fs = boost::filesystem;
using logging::testing::LogCapture;
using testing::makeNode;
using testing::RecordingModuleSession;
using testing::TempDir;

CoreNodeTree sampleTree(size_t chunks = 1) {
  CoreNodeTree tree;
  std::vector<std::vector<CoreDouble>> data;
  for (size_t i = 0; i < chunks; ++i) {
    data.push_back({CoreDouble(100 + i, 1.0 + i), CoreDouble(101 + i, 2.0 + i)});
  }
  tree["/dev12/demods/0/sample.x"] = makeNode<CoreDouble>(data, true);
  return tree;
}

std::set<std::string> entriesOf(const std::string& folder) {
  std::set<std::string> names;
  if (fs::exists(folder)) {
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  }
  return names;
}

FileFormatProperties hdf5Properties(const std::string& directory, SaveMode mode = SaveMode::Full,
                                    bool simplified = false) {
  FileFormatProperties properties(FileFormat::HDF5, ";", "C", directory, simplified);
  properties.saveMode = mode;
  return properties;
}

// A save engine writing below `folder`.
std::shared_ptr<SaveEngine> makeSaveEngine(ExceptionCarrier& carrier, const std::string& folder) {
  return std::dynamic_pointer_cast<SaveEngine>(
      makeModule(CoreModuleType::SaveEngine, carrier, std::make_shared<RecordingModuleSession>(), folder, ""));
}

// The transitions of a cycle that opens a segment of dev12 and ends its stream, saved as `format` below `base`.
std::vector<StreamingTransition> wholeSegment(FileFormat format, const std::string& base) {
  return {StreamingTransition({{"dev12", 0}}, true, true, format, ";", "C", base)};
}

// The files of one engine folder, by name.
std::vector<std::string> filesIn(const std::string& folder) {
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path().string());
  std::sort(files.begin(), files.end());
  return files;
}

// Moment `created` of a recording of x: 300 samples, timestamps 1000 × created + i, values created + i / 1000.
std::vector<CoreDouble> momentSamples(uint64_t created) {
  std::vector<CoreDouble> samples;
  for (uint64_t i = 0; i < 300; ++i) samples.emplace_back(1000 * created + i, static_cast<double>(created) + i / 1000.0);
  return samples;
}

CoreNodeTree recordingMoment(uint64_t created) {
  CoreNodeTree data;
  data["/dev12/demods/0/sample.x"] = makeNode<CoreDouble>({momentSamples(created)}, true, {created});
  return data;
}

// Saves the moments first to last, each in a cycle of its own, and stops the engine.
void recordMoments(SaveEngine& engine, const std::string& base, uint64_t first, uint64_t last) {
  for (uint64_t created = first; created <= last; ++created) {
    CoreNodeTree recycled;
    const int64_t before = engine.getInt("/savedbytes");
    engine.transfer(recordingMoment(created), wholeSegment(FileFormat::HDF5, base), 1, recycled);
    EXPECT_GT(engine.waitForSavedBytes(before, 60s), before) << created;
  }
  engine.stop();
}

// ---- save dispatch and numbering ----

TEST(SaveInterface, AnEmptyTreeOnlyCreatesTheDirectory) {
  TempDir folder;
  const std::string base = folder.string() + "/base";
  detail::SaveInterface save("session");
  save.save(CoreNodeTree(), base, "daq", hdf5Properties(base), "DAQ", DeviceType());
  EXPECT_TRUE(fs::is_directory(base));
  EXPECT_TRUE(entriesOf(base).empty());
}

TEST(SaveInterface, NumberingContinuesFromDiskAndSkipsFilesAndOddNames) {
  TempDir folder;
  const std::string session = folder.string() + "/s";
  for (const char* name : {"daq_000", "daq_007", "mydaq_012x", "daq_1x", "da.q_020"}) {
    fs::create_directories(session + "/" + name);
  }
  std::ofstream(session + "/daq_009").put('x');
  detail::SaveInterface save("s");
  save.save(sampleTree(), folder.string(), "daq", hdf5Properties(folder.string()), "DAQ", DeviceType());
  EXPECT_EQ(save.directoryCounter(), 8u);
  EXPECT_TRUE(fs::is_directory(session + "/daq_008"));
  // A name with characters special to regular expressions is searched as plain text.
  save.save(sampleTree(), folder.string(), "da.q", hdf5Properties(folder.string()), "DAQ", DeviceType());
  EXPECT_EQ(save.directoryCounter(), 21u);
}

TEST(SaveInterface, SequencesUseAutosaveFoldersAndWrittenFilesReadBack) {
  TempDir folder;
  detail::SaveInterface save("");
  save.save(sampleTree(), folder.string(), "daq", hdf5Properties(folder.string(), SaveMode::Start), "DAQ", DeviceType());
  save.save(sampleTree(), folder.string(), "daq", hdf5Properties(folder.string(), SaveMode::Continue), "DAQ",
            DeviceType());
  save.save(sampleTree(), folder.string(), "daq", hdf5Properties(folder.string(), SaveMode::Start), "DAQ", DeviceType());
  save.save(sampleTree(), folder.string(), "daq", hdf5Properties(folder.string(), SaveMode::Start, true), "DAQ",
            DeviceType());
  EXPECT_EQ(entriesOf(folder.string()), (std::set<std::string>{"daq_autosave_000", "daq_autosave_001", "daq_000"}));
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(folder.string() + "/daq_autosave_000")) {
    files.push_back(entry.path().string());
  }
  ASSERT_EQ(files.size(), 1u);
  const auto content = testing::readWithH5py(files.front());
  const std::string text = boost::json::serialize(content);
  EXPECT_NE(text.find("dev12"), std::string::npos) << text;
  EXPECT_NE(testing::h5dumpHeader(files.front()).find("HDF5"), std::string::npos);
}

TEST(SaveInterface, MatSequencesWriteOneFilePerChunkAndCsvFilesAppear) {
  TempDir folder;
  detail::SaveInterface save("");
  CoreNodeTree tree = sampleTree(3);
  tree["/dev12/demods/1/sample.x"] = makeNode<CoreDouble>({{CoreDouble(1, 1.0)}, {CoreDouble(2, 2.0)}}, true);
  FileFormatProperties mat(FileFormat::MATLAB, ";", "C", folder.string(), true);
  mat.saveMode = SaveMode::Start;
  save.save(tree, folder.string(), "rec", mat, "DAQ", DeviceType());
  EXPECT_EQ(entriesOf(folder.string() + "/rec_000"),
            (std::set<std::string>{"rec_00000.mat", "rec_00001.mat", "rec_00002.mat"}));

  FileFormatProperties csv(FileFormat::CSV, ";", "C", folder.string(), false);
  save.save(sampleTree(2), folder.string(), "table", csv, "DAQ", DeviceType());
  EXPECT_FALSE(entriesOf(folder.string() + "/table_000").empty());
}

TEST(SaveInterface, WriterErrorsAreLoggedAndEndTheRequest) {
  LogCapture log;
  TempDir folder;
  detail::SaveInterface save("");
  auto properties = hdf5Properties(folder.string());
  properties.format = static_cast<FileFormat>(7);
  EXPECT_NO_THROW(save.save(sampleTree(), folder.string(), "daq", properties, "DAQ", DeviceType()));
  EXPECT_NE(log.text().find("Invalid file format: 7."), std::string::npos);
  EXPECT_TRUE(entriesOf(folder.string()).empty());
}

// A sequence (the saves of a module while it is read) whose append failed goes on in the next file of its
// folder, so that the file it appended to holds an unbroken run; a failure that repeats in every save of it is
// told at its first and 10th time.
TEST(SaveInterface, ASequenceWhoseAppendFailedGoesOnInItsNextFileAndTellsARepeatOnce) {
  LogCapture log;
  TempDir folder;
  const std::string base = folder.string();
  const auto moment = [](uint64_t k) {
    CoreNodeTree tree;
    tree["/dev12/demods/0/sample.x"] =
        makeNode<CoreDouble>({{CoreDouble(100 * k, double(k)), CoreDouble(100 * k + 1, double(k))}}, false);
    return tree;
  };
  detail::SaveInterface save("");
  save.save(moment(1), base, "s", hdf5Properties(base, SaveMode::Start, true), "DAQ", DeviceType());
  {
    const testing::SaveRoom none(0);
    for (int i = 0; i < 12; ++i) {
      save.save(moment(2), base, "s", hdf5Properties(base, SaveMode::Continue, true), "DAQ", DeviceType());
    }
  }
  save.save(moment(3), base, "s", hdf5Properties(base, SaveMode::Continue, true), "DAQ", DeviceType());
  save.save(moment(4), base, "s", hdf5Properties(base, SaveMode::Continue, true), "DAQ", DeviceType());
  EXPECT_EQ(entriesOf(base + "/s_000"), (std::set<std::string>{"s_00000.h5", "s_00001.h5"}));
  const auto saved = testing::readWithH5py({base + "/s_000/s_00000.h5", base + "/s_000/s_00001.h5"});
  const auto valuesOf = [&](const std::string& file) {
    return testing::canonical(
        saved.at(base + "/s_000/" + file).at("objects").at("/000/dev12/demods/0/sample.x/value").at("values"));
  };
  EXPECT_EQ(valuesOf("s_00000.h5"), testing::canonical("[1.0, 1.0]"));
  EXPECT_EQ(valuesOf("s_00001.h5"), testing::canonical("[3.0, 3.0, 4.0, 4.0]"));
  EXPECT_EQ(save.failures().total(), 12u);
  // The append's failure, the first failure to begin the next file, and that one's 10th time.
  const auto lines = log.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.find("could not save") != std::string::npos; }),
            3)
      << log.text();
  EXPECT_NE(log.text().find("has occurred 10 times in a row: the saving module could not save '" + base + "/s_000'"),
            std::string::npos)
      << log.text();
}

// ---- background saver ----

class SaveBackgroundTest : public ::testing::Test {
 protected:
  ExceptionCarrier carrier{16};
  TempDir folder;
  std::shared_ptr<detail::SaveBackground> saver = detail::SaveBackground::makeShared("", "SaveBackgroundTest", carrier);

  void waitIdle() {
    for (int i = 0; i < 6000 && saver->numPendingRequests() != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(saver->numPendingRequests(), 0u);
  }
};

TEST_F(SaveBackgroundTest, MovingSavesEmptyTheSourceAndModulePathsAreNotWritten) {
  CoreNodeTree tree = sampleTree(2);
  tree["/m/rate"] = makeNode<CoreDouble>({{CoreDouble(1, 1.0)}}, false);
  saver->start();
  saver->saveTransfer(tree, "daq", hdf5Properties(folder.string()), "DAQ", DeviceType());
  EXPECT_EQ(tree.at("/dev12/demods/0/sample.x")->size(), 0u);
  waitIdle();
  const auto written = entriesOf(folder.string());
  ASSERT_EQ(written, std::set<std::string>{"daq_000"});
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(folder.string() + "/daq_000")) files.push_back(entry.path().string());
  ASSERT_EQ(files.size(), 1u);
  const std::string text = boost::json::serialize(testing::readWithH5py(files.front()));
  EXPECT_EQ(text.find("/m/"), std::string::npos);
  saver->stop();
}

TEST_F(SaveBackgroundTest, ContinuationSavesCopyOnlyNewChunksAndTheQueueStaysBounded) {
  LogCapture log;
  CoreNodeTree tree = sampleTree(1);
  auto properties = hdf5Properties(folder.string(), SaveMode::Continue);
  // Not started: requests wait.
  for (int i = 0; i < 201; ++i) {
    saver->saveCopy(tree, "daq", hdf5Properties(folder.string(), SaveMode::Full), "DAQ", DeviceType());
  }
  EXPECT_EQ(saver->numPendingRequests(), 201u);
  saver->saveCopy(tree, "daq", hdf5Properties(folder.string(), SaveMode::Full), "DAQ", DeviceType());
  EXPECT_EQ(saver->numPendingRequests(), 202u);
  saver->saveCopy(tree, "daq", properties, "DAQ", DeviceType());
  EXPECT_EQ(saver->numPendingRequests(), 202u);
  EXPECT_NE(log.text().find("Saving cannot keep up with the volume of data. Dropping oldest save request"),
            std::string::npos);
  // The saver is dropped without being started: the waiting requests are reported, not lost in silence.
  saver.reset();
  EXPECT_NE(log.text().find("202 save requests not written"), std::string::npos) << log.text();
}

TEST_F(SaveBackgroundTest, AStopDrainsTheQueueWithinTheDrainTime) {
  LogCapture log;
  for (int i = 0; i < 3; ++i) {
    saver->saveTransfer(sampleTree(), "daq", hdf5Properties(folder.string()), "DAQ", DeviceType());
  }
  saver->setDrainTimeout(0ms);
  saver->start();
  saver->stop();
  const size_t written = entriesOf(folder.string()).size();
  EXPECT_LE(written, 3u);
  if (written < 3) {
    EXPECT_NE(log.text().find("not written at the stop of saving"), std::string::npos);
  }
  EXPECT_EQ(saver->numPendingRequests(), 0u);
}

// ---- the saving component of a module ----

class SavingModule : public SavingCoreModule, public SharedOnly<SavingModule> {
 public:
  CoreNodeTree data;
  std::function<void(SavingModule&)> step;
  // false: the step hands no save over
  std::atomic<bool> saving{true};

  using BasicCoreModule::moduleMutex;

 protected:
  void run() override {
    handleExternalRequests();
    if (step) step(*this);
    if (saving.load()) moduleSave().handleSaving(data, nullptr);
    std::this_thread::sleep_for(1ms);
  }
  double doProgress() const override { return 0; }

 private:
  friend class SharedOnly<SavingModule>;
  SavingModule(ExceptionCarrier& carrier, const std::string& directory, bool savesGivenTrees, bool savesAtRead = false)
      : SavingCoreModule("dataAcquisitionModule", carrier, std::make_shared<RecordingModuleSession>(), directory, "",
                         kJoinTimeout, {"daq", "DAQ", savesGivenTrees, savesAtRead}) {
    data = sampleTree(2);
  }
};

class ModuleSaveTest : public ::testing::Test {
 protected:
  void TearDown() override { module->stop(); }
  void waitSaveDone() {
    for (int i = 0; i < 6000 && module->getInt("/save/save") != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(module->getInt("/save/save"), 0);
  }
  ExceptionCarrier carrier{64};
  TempDir folder;
  std::shared_ptr<SavingModule> module = SavingModule::makeShared(carrier, folder.string(), true);
};

TEST_F(ModuleSaveTest, ASaveRequestWritesAFileAndResetsTheParameter) {
  module->start();
  module->set("/save/fileformat", std::string("hdf5"));
  module->set("/save/save", int64_t{1});
  waitSaveDone();
  EXPECT_EQ(entriesOf(folder.string()), std::set<std::string>{"daq_000"});
  EXPECT_EQ(module->moduleSave().background().name(), "SaveBackgroundDataAcquisitionModule");
}

// The API's save asks through the module's parameters; a given tree is saved
// at once, unless the module saves none.
TEST_F(ModuleSaveTest, TheApiSaveGoesThroughTheParametersAndGivenTreesAreSavedUnlessTheModuleSavesNone) {
  module->start();
  module->set("/save/fileformat", std::string("hdf5"));
  module->save("mine");
  waitSaveDone();
  EXPECT_EQ(module->getString("/save/filename"), "mine");
  EXPECT_EQ(entriesOf(folder.string()), std::set<std::string>{"mine_000"});

  module->saveNodes(sampleTree(), "given", hdf5Properties(folder.string()), DeviceType());
  for (int i = 0; i < 6000 && module->moduleSave().background().numPendingRequests() != 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(entriesOf(folder.string()), (std::set<std::string>{"given_000", "mine_000"}));

  TempDir other;
  auto silent = SavingModule::makeShared(carrier, other.string(), false);
  silent->start();
  silent->saveNodes(sampleTree(), "given", hdf5Properties(other.string()), DeviceType());
  EXPECT_EQ(silent->moduleSave().background().numPendingRequests(), 0u);
  EXPECT_TRUE(silent->moduleSave().saveDone());
  silent->stop();
}

// A requested save of nothing is told, with why, in the name of the module the user made; save/save returns to
// 0 and the API's save raises it at once.
TEST_F(ModuleSaveTest, AnEmptyResultIsToldAndStillResetsTheRequest) {
  LogCapture log;
  module->data.clear();
  module->data["/dev12/demods/0/sample.x"] = makeNode<CoreDouble>({{}}, true);
  module->data["/save/filename"] = makeNode<CoreDouble>({{CoreDouble(1, 1.0)}}, true);
  module->moduleSave().reportAs("dataStreamingModule");
  module->start();
  module->set("/save/fileformat", int64_t{4});
  module->set("/save/save", int64_t{1});
  waitSaveDone();
  const auto told = [&](const std::string& name) {
    return "he dataStreamingModule could not save '" + folder.file(name) +
           "': there is nothing to save: no node is subscribed";
  };
  EXPECT_NE(log.text().find("Error: t" + told("daq")), std::string::npos) << log.text();
  try {
    module->save("given");
    ADD_FAILURE() << "a save of nothing returned";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), "T" + told("given"));
  }
  EXPECT_TRUE(entriesOf(folder.string()).empty());
}

// A save name that no file system takes is refused before anything is asked of the module, and by a set of
// save/filename, which keeps the name it had; a name written under a changed form is warned of.
TEST_F(ModuleSaveTest, SaveNamesNoFileSystemTakesAreRefusedAndChangedOnesWarned) {
  LogCapture log;
  module->start();
  module->set("/save/fileformat", int64_t{4});
  for (const std::string& name : {std::string("a\0b", 3), std::string("a/b"), std::string(""), std::string(".")}) {
    try {
      module->save(name);
      ADD_FAILURE() << name << " was saved";
    } catch (const Exception& e) {
      EXPECT_EQ(e.code().value(), VX_ERROR_INVALID_ARGUMENT) << e.what();
      EXPECT_EQ(std::string(e.what()).rfind("The save name '", 0), 0u) << e.what();
    }
    // The set itself is refused, and the name stays the one the module had.
    try {
      module->set("/save/filename", name);
      ADD_FAILURE() << "the set of " << name << " went through";
    } catch (const Exception& e) {
      EXPECT_EQ(e.code().value(), VX_ERROR_INVALID_ARGUMENT) << e.what();
    }
    EXPECT_EQ(module->getString("/save/filename"), "daq");
  }
  EXPECT_TRUE(entriesOf(folder.string()).empty());
  module->save("a:b");
  EXPECT_EQ(entriesOf(folder.string()), std::set<std::string>{"ab_000"});
  EXPECT_NE(
      log.text().find("Warning: the dataAcquisitionModule saves 'a:b' as 'ab': a file name cannot hold all of it."),
      std::string::npos)
      << log.text();
}

// Counts the lines of `text` that tell a failed save.
size_t failedSaveLines(const std::string& text) {
  size_t lines = 0;
  for (size_t at = text.find("could not save"); at != std::string::npos; at = text.find("could not save", at + 1)) {
    ++lines;
  }
  return lines;
}

void waitSaveReset(SavingCoreModule& module) {
  for (int k = 0; k < 6000 && module.getInt("/save/save") != 0; ++k) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(module.getInt("/save/save"), 0);
}

// A save that cannot be written never passes for a good one: each failed save, in every format, through
// save/save or the API's save, is an error that names the module, where it was saving and the system's reason,
// in the log or, while logging is off, on the standard error stream; save/save still returns to 0, and the
// API's save raises the same text.
TEST(ModuleSaveFailures, EveryFailedSaveNamesTheModuleTheFileAndTheReasonAndTheApiSaveRaisesIt) {
  TempDir folder;
  std::ofstream(folder.file("plain")) << "a file, not a folder";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {folder.file("plain") + "/below", "': '" + folder.file("plain") + "' is a file, not a folder."},
      {"/proc/oxmira-module-save-test", "No such file or directory"}};
  for (const bool logging : {true, false}) {
    SCOPED_TRACE(logging ? "logged" : "on the standard error stream");
    std::optional<LogCapture> log;
    if (logging) {
      log.emplace();
    } else {
      ::testing::internal::CaptureStderr();
    }
    ExceptionCarrier carrier(16);
    auto module = SavingModule::makeShared(carrier, folder.string(), true);
    module->start();
    std::vector<std::string> raised;
    for (const auto& [directory, reason] : cases) {
      module->set("/save/directory", directory);
      for (const char* format : {"hdf5", "mat", "csv"}) {
        module->set("/save/fileformat", std::string(format));
        module->set("/save/save", int64_t{1});
        waitSaveReset(*module);
      }
      try {
        module->save("daq");
        ADD_FAILURE() << "a failed save returned from the API's save";
      } catch (const Exception& e) {
        raised.push_back(e.what());
      }
    }
    module->stop();
    const std::string text = logging ? log->text() : ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(failedSaveLines(text), 4 * cases.size()) << text;
    ASSERT_EQ(raised.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
      const auto& [directory, reason] = cases[i];
      const std::string told = "the dataAcquisitionModule could not save '" + directory + "/daq': ";
      const size_t line = text.find("Error: " + told);
      ASSERT_NE(line, std::string::npos) << text;
      EXPECT_NE(text.substr(line, text.find('\n', line) - line).find(reason), std::string::npos) << text;
      EXPECT_EQ(raised[i].rfind("The " + told.substr(4), 0), 0u) << raised[i];
      EXPECT_NE(raised[i].find(reason), std::string::npos) << raised[i];
    }
    EXPECT_EQ(entriesOf(folder.string()), std::set<std::string>{"plain"});
  }
}

// A format that holds none of the module's data is told, not dropped: sxm writes grids, zview impedance data.
TEST(ModuleSaveFailures, AFormatThatHoldsNoneOfTheDataIsTold) {
  LogCapture log;
  TempDir folder;
  ExceptionCarrier carrier(16);
  auto module = SavingModule::makeShared(carrier, folder.string(), true);
  module->start();
  for (const auto& [format, reason] : std::vector<std::pair<std::string, std::string>>{
           {"sxm", "The sxm format holds none of the saved data; it holds grids of"},
           {"zview", "The zview format holds none of the saved data; it holds impedance samples and sweeper waves."}}) {
    module->set("/save/fileformat", format);
    try {
      module->save(format);
      ADD_FAILURE() << format << " saved nothing without a word";
    } catch (const Exception& e) {
      EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
    }
    EXPECT_NE(log.text().find("could not save '" + folder.file(format + "_000") + "': " + reason), std::string::npos)
        << log.text();
  }
  module->stop();
}

// The API's save returns once its files are written; a module that does not hand the request over within the
// hand-over time answers with the timeout code, and one that saves only at a read is not waited for.
TEST(ModuleSaveFailures, TheApiSaveWaitsForItsFilesAndForNoModuleThatSavesAtARead) {
  TempDir folder;
  ExceptionCarrier carrier(16);
  auto module = SavingModule::makeShared(carrier, folder.string(), true);
  module->start();
  module->set("/save/fileformat", std::string("hdf5"));
  module->save("written");
  EXPECT_EQ(entriesOf(folder.file("written_000")).size(), 1u);

  module->saving = false;
  module->moduleSave().setSaveWait({100ms, 60s});
  try {
    module->save("late");
    ADD_FAILURE() << "the save returned before its request was handed over";
  } catch (const Exception& e) {
    EXPECT_EQ(e.code(), make_error_code(VX_ERROR_TIMEOUT));
    EXPECT_STREQ(e.what(),
                 "The dataAcquisitionModule did not begin the save 'late' within 100 ms; save/save reads 1 until it "
                 "does.");
  }
  module->saving = true;
  waitSaveReset(*module);
  EXPECT_EQ(entriesOf(folder.file("late_000")).size(), 1u);
  module->stop();

  TempDir other;
  auto atRead = SavingModule::makeShared(carrier, other.string(), true, true);
  atRead->saving = false;
  atRead->start();
  atRead->save("next");
  EXPECT_EQ(atRead->getInt("/save/save"), 1);
  atRead->stop();
}

// A stream that fails in every cycle tells the first failure of a run and its repeats at 10, 100, ...; a good
// save ends the run. Module saves tell each failure.
TEST(ModuleSaveFailures, RunsOfOneFailureAreCountedOnlyForStreams) {
  const auto failure = std::make_exception_ptr(Exception(VX_ERROR_GENERAL, "No room."));
  for (const auto repeats : {detail::SaveFailures::Repeats::tellEach, detail::SaveFailures::Repeats::countRuns}) {
    LogCapture log;
    detail::SaveFailures failures("saveEngine", repeats);
    for (int i = 0; i < 12; ++i) failures.report("/x", failure);
    failures.succeeded();
    failures.report("/x", failure);
    EXPECT_EQ(failures.total(), 13u);
    const bool counted = repeats == detail::SaveFailures::Repeats::countRuns;
    EXPECT_EQ(failedSaveLines(log.text()), counted ? 3u : 13u) << log.text();
    EXPECT_EQ(log.text().find("occurred 10 times in a row: the saveEngine module could not save '/x': No room.") !=
                  std::string::npos,
              counted)
        << log.text();
    try {
      std::rethrow_exception(failures.newest());
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "The saveEngine module could not save '/x': No room.");
    }
  }
}

TEST_F(ModuleSaveTest, ParametersClampAndFileNamesAreMadeSafe) {
  LogCapture log;
  module->start();
  module->set("/save/fileformat", int64_t{7});
  EXPECT_EQ(module->getInt("/save/fileformat"), 4);
  module->set("/save/fileformat", int64_t{-1});
  EXPECT_EQ(module->getInt("/save/fileformat"), 0);
  module->set("/save/filename", std::string("a:b?c"));
  EXPECT_EQ(module->getString("/save/filename"), "abc");
  module->set("/save/csvseparator", std::string(","));
  EXPECT_EQ(module->getString("/save/csvseparator"), ",");
  EXPECT_NE(log.text().find("Module parameter /save/fileformat clamped from 7 to 4"), std::string::npos);
}

TEST_F(ModuleSaveTest, SavingInsideAModuleSectionFailsWithTheCheckedLockInsteadOfHanging) {
  ExceptionCarrier local(16);
  std::atomic<bool> inside{true};
  module->step = [&](SavingModule& m) {
    if (inside.load()) {
      std::lock_guard section(m.moduleMutex());
      m.moduleSave().handleSaveParam();
    }
  };
  module->start();
  const std::exception_ptr error = testing::waitForException(carrier);
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Module mutex taken twice on one thread.");
  }
  inside = false;
  // The thread has ended: its error answers the set.
  try {
    module->set("/save/fileformat", int64_t{4});
    ADD_FAILURE() << "the set of a module whose thread ended went through";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Module mutex taken twice on one thread.");
  }
}

TEST_F(ModuleSaveTest, SaveAfterTheSectionAndExecuteWhileAStepHoldsIt) {
  testing::Gate gate;
  std::atomic<bool> hold{false};
  module->step = [&](SavingModule& m) {
    std::lock_guard section(m.moduleMutex());
    if (hold.load()) gate.pass();
  };
  module->start();
  gate.close();
  hold = true;
  ASSERT_TRUE(gate.waitArrived());
  auto executed = std::async(std::launch::async, [&] { module->execute(); });
  std::this_thread::sleep_for(50ms);
  hold = false;
  gate.open();
  ASSERT_EQ(executed.wait_for(60s), std::future_status::ready);
  executed.get();
  module->set("/save/fileformat", int64_t{4});
  module->set("/save/save", int64_t{1});
  waitSaveDone();
  EXPECT_EQ(entriesOf(folder.string()).size(), 1u);
}

TEST_F(ModuleSaveTest, CopyingSavesWhileOneIsWrittenAreIgnoredWithACount) {
  LogCapture log;
  module->moduleSave().saveData(sampleTree(), "x", hdf5Properties(folder.string()), nullptr);
  module->moduleSave().saveData(sampleTree(), "x", hdf5Properties(folder.string()), nullptr);
  EXPECT_NE(log.text().find("(1 ignored so far)"), std::string::npos);
  const auto pending = module->moduleSave().background().numPendingRequests();
  module->moduleSave().saveData(sampleTree(), "x", hdf5Properties(folder.string(), SaveMode::Continue), nullptr);
  EXPECT_EQ(module->moduleSave().background().numPendingRequests(), pending + 1);
}

TEST_F(ModuleSaveTest, SaveOnReadStartsAndContinuesASequenceAndOmitsUnfinishedChunks) {
  module->moduleSave().useSimplifiedFileStructureForSaveOnRead();
  module->moduleSave().omitUnfinishedChunks();
  module->start();
  module->set("/save/fileformat", int64_t{4});
  module->set("/save/saveonread", int64_t{1});
  module->getInt("/save/saveonread");
  CoreNodeTree unfinished;
  unfinished["/dev1/demods/0/sample.x"] = makeNode<CoreDouble>({{CoreDouble(1, 1.0)}}, true);
  module->moduleSave().handleSaveOnRead(unfinished, nullptr);
  EXPECT_TRUE(module->moduleSave().saveTree().empty());

  // A node with no chunks (a recording's tree once its end was saved) holds nothing to leave out or to save.
  CoreNodeTree emptied;
  emptied["/dev1/demods/0/sample.x"] = makeNode<CoreDouble>({}, true);
  emptied.at("/dev1/demods/0/sample.x")->resize(0);
  EXPECT_NO_THROW(module->moduleSave().handleSaveOnRead(emptied, nullptr));
  EXPECT_TRUE(module->moduleSave().saveTree().empty());

  CoreNodeTree finished = sampleTree(1);
  finished.at("/dev12/demods/0/sample.x")->lastChunkHeader()->flags |= kChunkFinished;
  module->moduleSave().handleSaveOnRead(finished, nullptr);
  module->moduleSave().handleSaveOnRead(finished, nullptr);
  for (int i = 0; i < 6000 && module->moduleSave().background().numPendingRequests() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(entriesOf(folder.string()), std::set<std::string>{"daq_000"});
  EXPECT_TRUE(module->moduleSave().resetSaveOnRead());  // a sequence had started
}

TEST(ModuleSaveStress, MixedCallsOnASavingModuleFromEightThreads) {
  ExceptionCarrier carrier(1024);
  TempDir folder;
  auto module = SavingModule::makeShared(carrier, folder.string(), true);
  module->start();
  module->set("/save/fileformat", int64_t{4});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        switch ((t + i) % 5) {
          case 0:
            module->set("/save/save", int64_t{1});
            break;
          case 1:
            module->getInt("/save/save");
            break;
          case 2: {
            CoreNodeTree tree;
            module->readNodes(tree);
            break;
          }
          case 3:
            module->execute();
            break;
          default:
            module->set("/save/csvseparator", std::string(t % 2 ? "," : ";"));
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  module->stop();
  EXPECT_FALSE(carrier.popException());
}

// ---- save engine and factory ----

TEST(SaveEngine, ParametersAreReadOnlyAndChunksAreWrittenInto_streamFolders) {
  TempDir folder;
  ExceptionCarrier carrier(16);
  auto module = makeModule(CoreModuleType::SaveEngine, carrier, std::make_shared<RecordingModuleSession>(),
                           folder.string(), "session");
  auto engine = std::dynamic_pointer_cast<SaveEngine>(module);
  ASSERT_TRUE(engine);
  EXPECT_TRUE(engine->isRunning());
  EXPECT_EQ(engine->name(), "saveEngine");
  for (const char* path : {"/savedbytes", "/queuedchunks", "/fileformat"}) {
    try {
      engine->set(path, int64_t{1});
      ADD_FAILURE() << path;
    } catch (const VXAPIException& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Path ") + path + " is read-only.");
    }
  }
  EXPECT_THROW(engine->set("/directory", std::string("x")), VXAPIException);

  CoreNodeTree data = sampleTree(2);
  CoreNodeTree recycled;
  engine->setNodesFilter({"/dev12/demods/0/sample.x"});
  const auto transitions = wholeSegment(FileFormat::HDF5, folder.string());
  engine->transfer(data, transitions, 2, recycled);
  for (int i = 0; i < 6000 && engine->getInt("/savedbytes") == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GT(engine->getInt("/savedbytes"), 0);
  EXPECT_TRUE(fs::is_directory(folder.string() + "/session/stream_000"));
  EXPECT_NE(engine->getString("/directory").find("stream_000"), std::string::npos);

  // The next recording moments extend the same file.
  LogCapture log(logging::LogFormatConfig{}, logging::Severity::warning);
  for (uint64_t created = 100; created < 103; ++created) {
    const int64_t before = engine->getInt("/savedbytes");
    engine->transfer(recordingMoment(created), transitions, 1, recycled);
    for (int i = 0; i < 2000 && engine->getInt("/savedbytes") == before; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GT(engine->getInt("/savedbytes"), before) << log.text();
  }
  module->stop();
}

// A transfer of several chunks per node has every one of them saved, each cut by the transfer's transitions:
// however the moments are grouped into transfers, the recording reads back whole and in order, as when each
// moment comes in a transfer of its own.
TEST(SaveEngine, EveryChunkOfATransferOfSeveralIsSaved) {
  const std::string x = "/dev12/demods/0/sample.x";
  TempDir reference;
  int64_t wholeRecording = 0;
  {
    ExceptionCarrier carrier(16);
    auto engine = makeSaveEngine(carrier, reference.string());
    engine->setNodesFilter({x});
    recordMoments(*engine, reference.string(), 100, 103);
    wholeRecording = engine->getInt("/savedbytes");
  }
  // chunks per transfer, of the moments 100 to 103 in order
  const std::vector<std::vector<size_t>> groupings{{2, 1, 1}, {1, 3}, {4}};
  for (const auto& grouping : groupings) {
    const std::string label = ::testing::PrintToString(grouping);
    TempDir folder;
    ExceptionCarrier carrier(16);
    auto engine = makeSaveEngine(carrier, folder.string());
    engine->setNodesFilter({x});
    // A transfer that brings no chunk cuts nothing: none of the moments goes to the folder it names.
    TempDir elsewhere;
    {
      CoreNodeTree recycled;
      engine->transfer(CoreNodeTree(), wholeSegment(FileFormat::HDF5, elsewhere.string()), 1, recycled);
    }
    uint64_t created = 100;
    for (const size_t count : grouping) {
      std::vector<std::vector<CoreDouble>> chunks;
      std::vector<uint64_t> createdAt;
      for (size_t i = 0; i < count; ++i, ++created) {
        chunks.push_back(momentSamples(created));
        createdAt.push_back(created);
      }
      CoreNodeTree data;
      data[x] = makeNode<CoreDouble>(chunks, true, createdAt);
      CoreNodeTree recycled;
      engine->transfer(data, wholeSegment(FileFormat::HDF5, folder.string()), count, recycled);
    }
    // Each moment grows the file by whole chunks: the figure of the reference is reached once all are written.
    int64_t seen = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (seen != wholeRecording && std::chrono::steady_clock::now() < deadline) {
      seen = engine->waitForSavedBytes(seen, 1s);
    }
    EXPECT_EQ(seen, wholeRecording) << label;
    engine->stop();
    EXPECT_FALSE(carrier.popException()) << label;
    const auto files = filesIn(folder.string() + "/stream_000");
    ASSERT_EQ(files.size(), 1u) << label;
    const auto objects = testing::readWithH5py(files.front()).at("objects").as_object();
    const auto timestamps = boost::json::value_to<std::vector<uint64_t>>(objects.at("/000" + x + "/timestamp").at("values"));
    std::vector<uint64_t> expected;
    for (uint64_t moment = 100; moment <= 103; ++moment) {
      for (uint64_t i = 0; i < 300; ++i) expected.push_back(1000 * moment + i);
    }
    EXPECT_FALSE(fs::exists(elsewhere.string() + "/stream_000")) << label;
    EXPECT_EQ(timestamps.size(), expected.size()) << label;
    EXPECT_EQ(timestamps, expected) << label;
  }
}

// A cycle saves the nodes of the filter and only those, whether the filter holds every node taken or a part.
TEST(SaveEngine, ACycleSavesTheFilteredNodesOnly) {
  const std::string x = "/dev12/demods/0/sample.x";
  const std::string y = "/dev12/demods/0/sample.y";
  const std::vector<std::vector<std::string>> filters{{x, y}, {x}, {y}};
  for (const auto& filter : filters) {
    TempDir folder;
    ExceptionCarrier carrier(16);
    auto engine = makeSaveEngine(carrier, folder.string());
    engine->setNodesFilter(filter);
    CoreNodeTree data;
    data[x] = makeNode<CoreDouble>({{CoreDouble(100, 1.0)}}, true, {100});
    data[y] = makeNode<CoreDouble>({{CoreDouble(100, 2.0)}}, true, {100});
    CoreNodeTree recycled;
    engine->transfer(data, wholeSegment(FileFormat::HDF5, folder.string()), 1, recycled);
    for (int i = 0; i < 6000 && engine->getInt("/savedbytes") == 0; ++i) std::this_thread::sleep_for(10ms);
    engine->stop();
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(folder.string() + "/stream_000")) {
      files.push_back(entry.path().string());
    }
    ASSERT_EQ(files.size(), 1u) << filter.size();
    const std::string header = testing::h5dumpHeader(files.front());
    for (const auto& path : {x, y}) {
      const bool wanted = std::find(filter.begin(), filter.end(), path) != filter.end();
      const std::string leaf = path.substr(path.rfind('/') + 1);
      EXPECT_EQ(header.find(leaf) != std::string::npos, wanted) << path << " with a filter of " << filter.size();
    }
    EXPECT_FALSE(carrier.popException());
  }
}

// The published folder follows the folder counter (a new format starts the next folder) and the base folder.
TEST(SaveEngine, ThePublishedFolderFollowsTheCounterAndTheBaseFolder) {
  TempDir folder;
  TempDir other;
  ExceptionCarrier carrier(16);
  auto engine = makeSaveEngine(carrier, folder.string());
  engine->setNodesFilter({"/dev12/demods/0/sample.x"});
  struct Step {
    FileFormat format;
    std::string base;
    std::string expected;
  };
  const std::vector<Step> steps{{FileFormat::HDF5, folder.string(), folder.string() + "/stream_000"},
                                {FileFormat::HDF5, folder.string(), folder.string() + "/stream_000"},
                                {FileFormat::CSV, folder.string(), folder.string() + "/stream_001"},
                                {FileFormat::CSV, other.string(), other.string() + "/stream_002"}};
  uint64_t created = 100;
  for (const auto& step : steps) {
    CoreNodeTree data;
    data["/dev12/demods/0/sample.x"] = makeNode<CoreDouble>({{CoreDouble(created, 1.0)}}, true, {created});
    ++created;
    CoreNodeTree recycled;
    engine->transfer(data, wholeSegment(step.format, step.base), 1, recycled);
    for (int i = 0; i < 6000 && engine->getString("/directory") != step.expected; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(fs::path(engine->getString("/directory")), fs::path(step.expected));
    EXPECT_TRUE(fs::is_directory(step.expected)) << step.expected;
  }
  engine->stop();
  EXPECT_FALSE(carrier.popException());
}

// A recording saved in many cycles reads back, with h5py, as one dataset per column of the group /000 holding
// every sample in order: later cycles grow the columns instead of starting chunk groups of their own.
TEST(SaveEngine, AnHdf5RecordingGrowsOneDatasetPerColumn) {
  TempDir folder;
  ExceptionCarrier carrier(16);
  auto engine = makeSaveEngine(carrier, folder.string());
  engine->setNodesFilter({"/dev12/demods/0/sample.x"});
  recordMoments(*engine, folder.string(), 100, 104);
  EXPECT_FALSE(carrier.popException());
  const auto files = filesIn(folder.string() + "/stream_000");
  ASSERT_EQ(files.size(), 1u);
  const auto objects = testing::readWithH5py(files.front()).at("objects").as_object();
  std::vector<uint64_t> timestamps;
  std::vector<double> values;
  for (uint64_t created = 100; created <= 104; ++created) {
    for (uint64_t i = 0; i < 300; ++i) {
      timestamps.push_back(1000 * created + i);
      values.push_back(static_cast<double>(created) + i / 1000.0);
    }
  }
  const std::string group = "/000/dev12/demods/0/sample.x";
  EXPECT_EQ(boost::json::value_to<std::vector<uint64_t>>(objects.at(group + "/timestamp").at("values")), timestamps);
  EXPECT_EQ(boost::json::value_to<std::vector<double>>(objects.at(group + "/value").at("values")), values);
  std::vector<std::string> elsewhere;
  for (const auto& [name, object] : objects) {
    if (!name.starts_with("/000")) elsewhere.emplace_back(name);
  }
  EXPECT_TRUE(elsewhere.empty()) << elsewhere.size() << " objects outside /000, the first " << elsewhere.front();
}

// A second engine on the same folder (a second run) continues the folder numbering it finds on disk: each run's
// file holds its own samples only.
TEST(SaveEngine, ASecondRunStartsTheNextFolder) {
  TempDir folder;
  for (uint64_t run = 0; run < 2; ++run) {
    ExceptionCarrier carrier(16);
    auto engine = makeSaveEngine(carrier, folder.string());
    engine->setNodesFilter({"/dev12/demods/0/sample.x"});
    recordMoments(*engine, folder.string(), 100 - 50 * run, 100 - 50 * run);
    EXPECT_EQ(fs::path(engine->getString("/directory")),
              fs::path(folder.string()) / ("stream_00" + std::to_string(run)));
    EXPECT_FALSE(carrier.popException());
  }
  for (uint64_t run = 0; run < 2; ++run) {
    const auto files = filesIn(folder.string() + "/stream_00" + std::to_string(run));
    ASSERT_EQ(files.size(), 1u) << run;
    const auto objects = testing::readWithH5py(files.front()).at("objects").as_object();
    const auto timestamps = boost::json::value_to<std::vector<uint64_t>>(
        objects.at("/000/dev12/demods/0/sample.x/timestamp").at("values"));
    ASSERT_EQ(timestamps.size(), 300u) << run;
    EXPECT_EQ(timestamps.front(), 1000 * (100 - 50 * run)) << run;
  }
}

// A producer waiting for the bytes saved is woken with the published figure, and gets the figure it knew when
// nothing is published within its time-out.
TEST(SaveEngine, AWaitForTheBytesSavedEndsAtThePublishOrAtItsTimeOut) {
  TempDir folder;
  ExceptionCarrier carrier(16);
  auto engine = makeSaveEngine(carrier, folder.string());
  engine->setNodesFilter({"/dev12/demods/0/sample.x"});
  EXPECT_EQ(engine->waitForSavedBytes(0, 20ms), 0);
  int64_t seen = 0;
  for (uint64_t created = 100; created < 103; ++created) {
    CoreNodeTree recycled;
    engine->transfer(recordingMoment(created), wholeSegment(FileFormat::HDF5, folder.string()), 1, recycled);
    const int64_t now = engine->waitForSavedBytes(seen, 60s);
    EXPECT_GT(now, seen);
    EXPECT_EQ(now, engine->getInt("/savedbytes"));
    seen = now;
  }
  EXPECT_EQ(engine->waitForSavedBytes(seen, 20ms), seen);
  engine->stop();
  EXPECT_FALSE(carrier.popException());
}

// The idle pause ends when a producer transfers or a stop is asked for: with an hour-long pause the chunk is
// still written, and the engine still stops within its join time-out.
TEST(SaveEngine, AnIdlePauseEndsAtATransferAndAtAStop) {
  TempDir folder;
  ExceptionCarrier carrier(16);
  auto engine = makeSaveEngine(carrier, folder.string());
  engine->setCyclePauses({std::chrono::hours(1), 0ms});
  engine->setNodesFilter({"/dev12/demods/0/sample.x"});
  CoreNodeTree data = sampleTree(1);
  CoreNodeTree recycled;
  engine->transfer(data, wholeSegment(FileFormat::HDF5, folder.string()), 1, recycled);
  for (int i = 0; i < 6000 && engine->getInt("/savedbytes") == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GT(engine->getInt("/savedbytes"), 0);
  // A pause that went on would outlast the join time-out, and the stop would throw.
  EXPECT_NO_THROW(engine->stop());
  EXPECT_FALSE(carrier.popException());
}

// A stream fails in every cycle: a run of one failure is told at its first and its 10th cycle, not in each; so
// is a format the engine does not stream.
TEST(SaveEngine, TheSameErrorIsLoggedOnceWithLaterCounts) {
  TempDir folder;
  const std::vector<std::tuple<FileFormat, std::string, std::string>> cases = {
      {FileFormat::CSV, "/proc/oxmira-none", "'/proc/oxmira-none': Could not create directory"},
      {FileFormat::SXM, folder.string(), "'" + folder.string() + "': Streaming in sxm format is not supported."}};
  for (const auto& [format, base, told] : cases) {
    SCOPED_TRACE(base);
    LogCapture log;
    ExceptionCarrier carrier(16);
    auto engine = makeSaveEngine(carrier, folder.string());
    engine->setNodesFilter({"/dev12/demods/0/sample.x"});
    for (int i = 0; i < 10; ++i) {
      CoreNodeTree data = sampleTree(1);
      CoreNodeTree recycled;
      engine->transfer(data, wholeSegment(format, base), 1, recycled);
    }
    // The last chunk leaves the queue before its save fails: wait for the count, not for the queue.
    for (int i = 0; i < 6000 && log.text().find("has occurred 10 times") == std::string::npos; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    engine->stop();
    const std::string text = log.text();
    EXPECT_EQ(failedSaveLines(text), 2u) << text;
    EXPECT_NE(text.find("Error: the saveEngine module could not save " + told), std::string::npos) << text;
    EXPECT_NE(text.find("has occurred 10 times in a row: the saveEngine module could not save " + told),
              std::string::npos)
        << text;
  }
}

// Lists come out oldest first whatever the interleaving of pushes and pops, also when the queue grows while
// its oldest entry sits in the middle of its slots, and a popped list is the pushed one, element for element.
TEST(SaveEngine, TheTransitionQueueKeepsOrderAcrossGrowth) {
  const auto list = [](uint64_t tag) {
    std::vector<StreamingTransition> transitions;
    for (uint64_t i = 0; i <= tag % 3; ++i) {
      transitions.emplace_back(std::vector<std::pair<std::string, uint64_t>>{{"dev" + std::to_string(tag), tag + i}},
                               i == 0, tag % 2 == 1, FileFormat::HDF5, ";", "C", "/a/long/enough/folder/" + std::to_string(tag));
    }
    return transitions;
  };
  // pushes, then pops, per round
  const std::vector<std::pair<int, int>> rounds{{1, 1}, {3, 2}, {4, 1}, {2, 5}, {6, 3}, {1, 4}, {0, 1}};
  SaveEngine::TransitionQueue queue;
  std::vector<StreamingTransition> out;
  uint64_t pushed = 0;
  uint64_t popped = 0;
  for (const auto& [pushes, pops] : rounds) {
    for (int i = 0; i < pushes; ++i) queue.push(list(pushed++));
    for (int i = 0; i < pops; ++i) {
      ASSERT_TRUE(queue.pop(out));
      const auto expected = list(popped++);
      ASSERT_EQ(out.size(), expected.size()) << popped;
      for (size_t k = 0; k < out.size(); ++k) {
        EXPECT_EQ(out[k].deviceTimestamps, expected[k].deviceTimestamps);
        EXPECT_EQ(out[k].opensSegment, expected[k].opensSegment);
        EXPECT_EQ(out[k].endsStream, expected[k].endsStream);
        EXPECT_EQ(out[k].fileFormat.directory, expected[k].fileFormat.directory);
      }
    }
  }
  EXPECT_EQ(popped, pushed);
  EXPECT_FALSE(queue.pop(out));
  // The list of a transfer of three chunks comes out once per chunk; one of a transfer without chunks never.
  queue.push(list(5), 0);
  queue.push(list(7), 3);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(queue.pop(out)) << i;
    EXPECT_EQ(out.size(), list(7).size()) << i;
    EXPECT_EQ(out.front().fileFormat.directory, list(7).front().fileFormat.directory) << i;
  }
  EXPECT_FALSE(queue.pop(out));
}

TEST(ModuleFactory, UnknownKind) {
  ExceptionCarrier carrier(16);
  auto session = std::make_shared<RecordingModuleSession>();
  try {
    makeModule(static_cast<CoreModuleType>(16), carrier, session, "", "");
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Unknown module type requested (16).");
  }
}

}  // namespace
}  // namespace oxmira
