// The device settings module against the simulated devices of the loopback peer: saving and loading in both
// formats (every kind of setting), what a load writes and in which order, reading, the error reports by
// `throwonerror`, file names from outside, and an interrupted save.

#include "modules/device-settings/device_settings_save.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "errors/exception.h"
#include "logging/log_capture.h"
#include "modules/common/module_factory.h"
#include "modules/common/module_test_support.h"
#include "modules/common/module_session.h"
#include "modules/device-settings/settings.h"
#include "nodes/common/core_node_tree.h"
#include "session/client_session.h"
#include "support/exception_message.h"
#include "support/peer_process.h"
#include "support/temp_dir.h"
#include "threading/exception_carrier.h"

namespace oxmira {
namespace {

using ::testing::HasSubstr;
using device_settings::Ptree;

bool waitUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The device entries of a file without the head, whose time of writing differs: the XML element <head> or
// the JSON member "head" (an object of plain values).
std::string entriesOf(const std::string& file) {
  std::string text = readText(file);
  for (const auto& [open, close] :
       {std::pair<std::string, std::string>("<head>", "</head>"), {"\"head\":{", "}"}}) {
    const auto start = text.find(open);
    if (start == std::string::npos) continue;
    const auto end = text.find(close, start + open.size());
    if (end != std::string::npos) text.erase(start, end + close.size() - start);
  }
  return text;
}

// dev2345 is of a newer family (its setting nodes come from the JSON listing), dev1234 of the oldest (plain
// listing, every node written as a double).
class DeviceSettingsPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    peer = std::make_unique<testing::PeerProcess>(
        std::vector<std::string>{"--front", "binmsg", "--sim", "--devices", "dev2345:RMDEN,dev1234:NX4"});
    module = SharedOnly<DeviceSettingsSave>::makeShared(
        carrier, std::make_shared<ClientModuleSession>(makeModuleSession("127.0.0.1", peer->port("front"), VX_API_LEVEL6)),
        "", "");
    module->setIdleSleep(std::chrono::milliseconds(1));
    module->start();
    set("path", folder.string());
    set("throwonerror", 0);
  }
  void TearDown() override { module->stop(); }

  void set(const std::string& name, const std::string& value) { module->set("deviceSettings/" + name, value); }
  void set(const std::string& name, int64_t value) { module->set("deviceSettings/" + name, value); }
  std::string text(const std::string& name) { return module->getString("deviceSettings/" + name); }

  // Runs one command to its end.
  void run(const std::string& command, const std::string& devices, int64_t format = 0) {
    set("device", devices);
    set("command", command);
    set("fileformat", format);
    module->execute();
    ASSERT_TRUE(waitUntil([&] { return module->finished(); }));
  }
  // The sets and syncs the peer received since `since`: (kind, path) in order.
  std::vector<std::pair<std::string, std::string>> sets(uint64_t since) {
    static const std::regex event("\"kind\":\"((?:sync)?[sS]et[A-Za-z]*Request)\".*\"path\":\"([^\"]*)\"");
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& line : peer->log(since)) {
      std::smatch m;
      if (std::regex_search(line, m, event)) {
        out.emplace_back(m[1], m[2]);
      } else if (line.find("\"kind\":\"syncRequest\"") != std::string::npos) {
        out.emplace_back("syncRequest", "");
      }
    }
    return out;
  }
  uint64_t mark() { return peer->log().size(); }

  testing::TempDir folder;
  ExceptionCarrier carrier{16};
  std::unique_ptr<testing::PeerProcess> peer;
  std::shared_ptr<DeviceSettingsSave> module;
};

// Saving, changing every kind of setting on the device, loading and saving again gives the first file's
// entries back: doubles, integers, complex values, texts (not written) and vectors of all nine element types.
TEST_F(DeviceSettingsPeer, LoadRestoresEverySettingKindInBothFormats) {
  for (const int64_t format : {0, 1}) {
    const std::string extension = format == 1 ? ".json" : ".xml";
    set("filename", "first");
    run("save", "dev2345", format);
    ASSERT_EQ(text("errortext"), "") << format;
    for (const auto& line : {"set /dev2345/oscs/0/freq 250000", "set /dev2345/demods/1/order 7",
                             "set /dev2345/cfg/complex 3,4", "set /dev2345/cfg/vectors/uint16 9,9,9,9",
                             "set /dev2345/cfg/vectors/complex_float 5", "set /dev2345/cfg/vectors/asciiz 1"}) {
      peer->ok(line);
    }
    set("filename", "changed");
    run("save", "dev2345", format);
    EXPECT_NE(entriesOf(folder.file("changed" + extension)), entriesOf(folder.file("first" + extension)));

    set("filename", "first");
    run("load", "dev2345", format);
    EXPECT_EQ(text("errortext"), "") << format;
    set("filename", "again");
    run("save", "dev2345", format);
    EXPECT_EQ(entriesOf(folder.file("again" + extension)), entriesOf(folder.file("first" + extension))) << format;
  }
  const Ptree json = device_settings::settingsFromJson(device_settings::readSettingsJson(folder.file("first.json")));
  const auto entry = device_settings::getSettingsNodeWithAttribute(json, "deviceSettings", "deviceSerial", "dev2345");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->get().get<std::string>("nodes.cfg.vectors.uint16.value"), "1,2,3");
  EXPECT_EQ(entry->get().get<std::string>("nodes.cfg.vectors.complex_double.vectortype"), "complex_double");
  EXPECT_EQ(entry->get().get<std::string>("nodes.cfg.vectors.asciiz.value"), "abc");
}

// Enables and automatic ranges go to 0 before any value; every listed node is written once, in listing order,
// and the file's values come last.
TEST_F(DeviceSettingsPeer, LoadSwitchesOffFirstAndWritesOnlyListedNodes) {
  run("save", "dev2345");
  peer->ok("set /dev2345/extrefs/0/enable 1");
  const uint64_t since = mark();
  run("load", "dev2345");
  ASSERT_EQ(text("errortext"), "");
  const auto written = sets(since);
  ASSERT_FALSE(written.empty());
  // The switch-off phase ends with the first sync.
  size_t switchedOff = 0;
  while (switchedOff < written.size() && written[switchedOff].first != "syncRequest") ++switchedOff;
  ASSERT_LT(switchedOff, written.size());
  std::vector<std::string> offPaths;
  for (size_t i = 0; i < switchedOff; ++i) {
    EXPECT_EQ(written[i].first, "setIntegerRequest") << written[i].second;
    offPaths.push_back(written[i].second);
  }
  EXPECT_THAT(offPaths, ::testing::IsSupersetOf({"/dev2345/extrefs/0/enable", "/dev2345/sigouts/0/autorange"}));
  for (const auto& path : offPaths) EXPECT_THAT(path, ::testing::ContainsRegex("autorange$|enable$")) << path;
  const auto position = [&](const std::string& path) {
    for (size_t i = switchedOff; i < written.size(); ++i) {
      if (written[i].second == path) return i;
    }
    return written.size();
  };
  EXPECT_LT(position("/dev2345/extrefs/0/demodselect"), position("/dev2345/extrefs/0/enable"));
  EXPECT_LT(position("/dev2345/cfg/complex"), written.size());
  EXPECT_EQ(position("/dev2345/cfg/label"), written.size()) << "a text setting has no number to write";
  EXPECT_EQ(position("/dev2345/features/devtype"), written.size());
  for (const auto& [kind, path] : written) {
    if (kind != "syncRequest") {
      EXPECT_THAT(path, ::testing::StartsWith("/dev2345/"));
    }
  }
}

// The oldest family lists its nodes without types: every scalar goes as a double, vectors keep their type.
TEST_F(DeviceSettingsPeer, TheOldestFamilyIsRestoredFromItsPlainListing) {
  set("filename", "nx4");
  run("save", "dev1234");
  peer->ok("set /dev1234/oscs/0/freq 5000");
  peer->ok("set /dev1234/cfg/vectors/uint32 7");
  const uint64_t since = mark();
  run("load", "dev1234");
  EXPECT_EQ(text("errortext"), "");
  bool doubleSet = false;
  for (const auto& [kind, path] : sets(since)) {
    if (path == "/dev1234/demods/0/order") doubleSet = kind == "setDoubleRequest";
  }
  EXPECT_TRUE(doubleSet);
  set("filename", "nx4again");
  run("save", "dev1234");
  EXPECT_EQ(entriesOf(folder.file("nx4again.xml")), entriesOf(folder.file("nx4.xml")));
}

// One device takes the entry of its model whatever its serial; several devices need their own entries.
TEST_F(DeviceSettingsPeer, LoadFindsEntriesByModelOrBySerial) {
  set("filename", "pair");
  run("save", "DEV2345 , dev1234");
  EXPECT_EQ(text("errortext"), "");
  const Ptree pair = device_settings::readSettingsXml(folder.file("pair.xml"));
  EXPECT_EQ(pair.get_child("settings").count("deviceSettings"), 2u);

  logging::testing::LogCapture log;
  run("load", "dev1234,dev2345");
  EXPECT_EQ(text("errortext"), "");

  set("filename", "single");
  run("save", "dev2345");
  run("load", "dev2345,dev1234");
  EXPECT_EQ(text("errortext"), "Settings file " + folder.file("single.xml") +
                                   " does not contain device settings for device dev1234");
  run("load", "dev1234");
  EXPECT_EQ(text("errortext"), "Settings file " + folder.file("single.xml") +
                                   " does not contain suitable device settings for device dev1234");
  EXPECT_THAT(log.text(), HasSubstr("does not contain device settings for device dev1234"));
}

// The settings read are handed to the first read of the module's nodes only.
TEST_F(DeviceSettingsPeer, ReadHandsTheSettingsOverOnce) {
  run("read", "dev2345,dev1234");
  CoreNodeTree first;
  module->readNodes(first);
  EXPECT_TRUE(first.contains("/dev2345/oscs/0/freq"));
  EXPECT_TRUE(first.contains("/dev1234/cfg/vectors/asciiz"));
  CoreNodeTree second;
  module->readNodes(second);
  EXPECT_FALSE(second.contains("/dev2345/oscs/0/freq"));
  EXPECT_EQ(module->getInt("deviceSettings/finished"), 1);
  uint64_t timestamp = 0;
  EXPECT_TRUE(module->timestamp(timestamp));
  EXPECT_EQ(timestamp, 1u);
}

// Failures by `throwonerror`: 0 logs, 2 only sets the text; 1 ends the command with the exception.
TEST_F(DeviceSettingsPeer, FailuresAreReportedAsTheCallerChose) {
  struct Case {
    const char* command;
    const char* devices;
    const char* filename;
    std::string errorText;
  };
  std::ofstream(folder.file("ui.xml")) << "<uiSettings><a>1</a></uiSettings>";
  peer->ok("fault front request=getNodesRequest path=/dev1234 error=0x8000 count=always");
  const std::vector<Case> cases = {
      {"read", "dev2345,dev1234", "settings", "Error during device settings read-out"},
      {"load", "dev2345", "absent", "Error loading settings"},
      {"save", "dev2345", "ui",
       "Settings file " + folder.file("ui.xml") + " is an old format file containing only ui settings."},
      {"save", "dev2345", "&#47;", "Error saving settings"},
      {"save", "dev1234", "settings", "Error saving settings"},
  };
  for (const int64_t behaviour : {0, 2}) {
    set("throwonerror", behaviour);
    for (const auto& c : cases) {
      logging::testing::LogCapture log;
      set("filename", c.filename);
      run(c.command, c.devices);
      EXPECT_EQ(text("errortext"), c.errorText) << c.command << " " << c.filename;
      EXPECT_EQ(log.text().find(c.errorText) != std::string::npos, behaviour == 0) << c.command << " " << c.filename;
    }
  }
  EXPECT_EQ(readText(folder.file("ui.xml")), "<uiSettings><a>1</a></uiSettings>") << "an old file stays";
  EXPECT_FALSE(std::filesystem::exists(folder.file("settings.xml"))) << "a failed save writes nothing";

  // The devices read before the failure are handed over.
  set("throwonerror", 0);
  run("read", "dev2345,dev1234");
  CoreNodeTree read;
  module->readNodes(read);
  EXPECT_TRUE(read.contains("/dev2345/oscs/0/freq"));
  EXPECT_FALSE(read.contains("/dev1234/oscs/0/freq"));
}

TEST_F(DeviceSettingsPeer, ThrowingReportsCarryTheMessage) {
  set("throwonerror", 1);
  set("filename", "absent");
  set("device", "dev2345");
  set("command", "load");
  // The error ends the module thread; it reaches the caller through the carrier or the next call.
  std::exception_ptr error;
  try {
    module->execute();
    ASSERT_TRUE(waitUntil([&] { return (error = carrier.popException()) != nullptr; }));
  } catch (const Exception&) {
    error = std::current_exception();
  }
  ASSERT_NE(error, nullptr);
  try {
    std::rethrow_exception(error);
  } catch (const Exception& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("Error loading settings: "));
  }
}

// With `throwonerror` 1 a missing entry for the first of two devices ends the load: the report is caught by
// the load's own handler and raised once more as a load error; the second device gets no write.
TEST_F(DeviceSettingsPeer, AMissingFirstEntryEndsAThrowingLoad) {
  set("filename", "only1234");
  run("save", "dev1234");
  set("throwonerror", 1);
  const uint64_t since = mark();
  set("device", "dev2345,dev1234");
  set("command", "load");
  std::exception_ptr error;
  try {
    module->execute();
    ASSERT_TRUE(waitUntil([&] { return (error = carrier.popException()) != nullptr; }));
  } catch (const Exception&) {
    error = std::current_exception();
  }
  ASSERT_NE(error, nullptr);
  try {
    std::rethrow_exception(error);
  } catch (const Exception& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("Error loading settings: "));
    EXPECT_THAT(e.what(), HasSubstr("does not contain device settings for device dev2345"));
  }
  EXPECT_TRUE(sets(since).empty()) << "dev1234 is not loaded";
}

// Names from outside stay inside `path`; entities are decoded before the name is made safe.
TEST_F(DeviceSettingsPeer, FileNamesStayInTheFolder) {
  struct Case {
    const char* filename;
    int64_t format;
    const char* file;
  };
  const std::vector<Case> cases = {
      {"../../escape", 0, "escape.xml"},   {"/etc/passwd", 1, "etcpasswd.json"}, {"a&#47;b", 0, "ab.xml"},
      {"a.xml", 0, "a.xml.xml"},           {"R&D", 0, "R&amp;D.xml"},            {"mysettings", 1, "mysettings.json"},
  };
  for (const auto& c : cases) {
    set("filename", c.filename);
    run("save", "dev2345", c.format);
    EXPECT_EQ(text("errortext"), "") << c.filename;
    EXPECT_TRUE(std::filesystem::exists(folder.file(c.file))) << c.filename << " gives no " << c.file;
  }
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
    files += entry.is_regular_file();
  EXPECT_EQ(files, cases.size()) << "every file is in the folder";
  EXPECT_FALSE(std::filesystem::exists(folder.path().parent_path().parent_path() / "escape.xml"));
}

// A caller's set during a save of several devices ends it after the current device; the devices it did not
// reach keep their entries of the file.
TEST_F(DeviceSettingsPeer, AnInterruptedSaveKeepsTheEntriesItDidNotReach) {
  set("filename", "both");
  run("save", "dev2345,dev1234");
  peer->ok("set /dev2345/oscs/0/freq 333");
  peer->ok("set /dev1234/oscs/0/freq 444");
  const std::string stall = peer->ok("fault front request=getNodesRequest path=/dev2345 stall");
  const uint64_t since = mark();
  set("device", "dev2345,dev1234");
  set("command", "save");
  module->execute();
  peer->awaitLog("\"fault\"", since);
  set("filename", "both");  // any set interrupts
  peer->ok("release " + stall.substr(stall.find(' ') + 1));
  ASSERT_TRUE(waitUntil([&] { return module->finished(); }));
  const Ptree tree = device_settings::readSettingsXml(folder.file("both.xml"));
  const auto first = device_settings::getSettingsNodeWithAttribute(tree, "deviceSettings", "deviceSerial", "dev2345");
  const auto second = device_settings::getSettingsNodeWithAttribute(tree, "deviceSettings", "deviceSerial", "dev1234");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->get().get<double>("nodes.oscs.ch0.freq"), 333);
  EXPECT_NE(second->get().get<double>("nodes.oscs.ch0.freq"), 444) << "dev1234 was not read again";
}

TEST_F(DeviceSettingsPeer, ParametersRefuseWhatTheCommandsCannotUse) {
  EXPECT_EQ(text("filename"), "settings");
  EXPECT_EQ(module->getInt("deviceSettings/throwonerror"), 0);
  set("command", "Save");
  EXPECT_THROW(module->execute(), VXAPIException) << "no device yet";
  set("device", "dev2345");
  module->execute();
  EXPECT_TRUE(waitUntil([&] { return module->finished(); }));
  EXPECT_EQ(module->getInt("deviceSettings/finished"), 1);
  // A device list with a serial that is none is refused by its set; the list in force stays.
  EXPECT_EQ(testing::messageOf<VXAPIException>([&] { set("device", "dev12x"); }),
            "One or more device serials in device list 'dev12x' is ill formed");
  EXPECT_EQ(module->getString("deviceSettings/device"), "dev2345");
  EXPECT_THROW(module->set("deviceSettings/finished", int64_t{0}), VXAPIException);
  EXPECT_THROW(module->set("deviceSettings/errortext", std::string("x")), VXAPIException);
}

TEST(DeviceSettingsDefaults, TheFactoryBuildsTheModuleWithItsDefaults) {
  ExceptionCarrier carrier{4};
  auto module = makeModule(CoreModuleType::DeviceSettings, carrier,
                           std::make_shared<testing::RecordingModuleSession>(), "", "");
  ASSERT_NE(std::dynamic_pointer_cast<DeviceSettingsSave>(module), nullptr);
  EXPECT_EQ(module->getInt("deviceSettings/throwonerror"), 1);
  EXPECT_EQ(module->getInt("deviceSettings/fileformat"), 0);
  EXPECT_THAT(module->getString("deviceSettings/path"), ::testing::EndsWith("Oxmira/Kestro/WebServer/setting"));
  EXPECT_EQ(module->getString("deviceSettings/command"), "");
  EXPECT_TRUE(module->finished());
  module->set("deviceSettings/fileformat", std::string("json"));
  EXPECT_EQ(module->getInt("deviceSettings/fileformat"), 1);
  module->stop();
}

}  // namespace
}  // namespace oxmira
