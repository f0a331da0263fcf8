/*
 * Runs one read, save or load command per execute on the module thread and passes failures to the
 * module's error handler. `run()` lets queued parameter sets in, splits the device list and hands
 * it to the command; the tree building and file work sit in the `device_settings` functions.
 * Values gather in `settings_` under their full paths, so several devices share that tree until a
 * reader swaps it out. A save starts from the tree of the existing file and replaces only its
 * device entries. The finished flag separates the module thread's use of `settings_` from the
 * reader's.
 */
#include "modules/device-settings/device_settings_save.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/exception_ptr.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "device/types/device_type.h"
#include "errors/exception.h"
#include "errors/exception_utils.h"
#include "logging/exception_logging.h"
#include "logging/log_record.h"
#include "modules/common/module_session.h"
#include "modules/device-settings/apply_settings.h"
#include "modules/device-settings/settings.h"
#include "session/client_session.h"
#include "session/core_device.h"
#include "utils/file_names.h"
#include "utils/filesystem/files.h"
#include "utils/filesystem/vx_folder.h"
#include "utils/path/path_expressions.h"
#include "utils/time.h"
#include "utils/xml_text.h"

namespace oxmira {

namespace {

using device_settings::Format;
using device_settings::Ptree;
using logging::Severity;
using logging::detail::LogRecord;

// The part of a JSON file that a save carries over from the old document as parsed; `saveFile`
// uses it both to find and to place the value.
constexpr const char* kUiSettingsPointer = "/settings/uiSettings";

std::string defaultSettingsFolder() {
  return VxFolder("WebServer").folderPath(VxFolder::vxFolder(VxFolder::settings), "setting");
}

// Reports a failed command through the handler, by the kind of failure.
template <typename Command>
void reportFailures(ErrorHandler& handler, const std::string& text, Command command) {
  // Runs from the specific type to the general one. Only the filesystem branch hands over a copy
  // of the exception itself. The last branch takes errors of the libraries, such as the
  // `system_error` that malformed JSON raises.
  try {
    command();
  } catch (const FilesystemException& e) {
    handler.handleError(text, e, boost::copy_exception(e));
  } catch (const Exception& e) {
    handler.handleError(text, e, boost::exception_ptr());
  } catch (const std::exception& e) {
    handler.handleError(text, e.what(), boost::exception_ptr());
  }
}

// A comma-separated list of the devices whose settings are saved or loaded.
const DeviceSetRule kDeviceRule{true, true, "One or more device serials in device list '{}' is ill formed"};

}  // namespace

DeviceSettingsSave::DeviceSettingsSave(ExceptionCarrier& carrier, std::shared_ptr<ModuleSession> session,
                                       const std::string& directory, const std::string& sessionDirectory)
    : BasicCoreModule("deviceSettings", carrier, std::move(session), directory, sessionDirectory, kJoinTimeout) {
  errorHandler_ =
      std::make_unique<ErrorHandler>(params(), valueMutex(), BehaviorOnError::Throw, logging::Severity::warning);
  ModuleParamFactory factory = paramFactory();
  using Self = DeviceSettingsSave;
  constexpr auto normal = ModuleParamTraits::Normal;
  const ParamLimits<std::string> text;
  factory.makeParam(deviceParam_, "device", &deviceList_, this, &Self::onChangeDevice, text, normal);
  factory.makeParam(finishedParam_, "finished", int64_t{0}, ParamLimits<int64_t>(0, 1), ModuleParamTraits::ReadOnly);
  factory.makeParam(pathParam_, "path", defaultSettingsFolder(), &path_, text, normal);
  factory.makeParam(filenameParam_, "filename", std::string("settings"), &filename_, text, normal);
  factory.makeParam(commandParam_, "command", &command_, text, normal);
  factory.makeParam(fileFormatParam_, "fileformat", int64_t{0}, ParamLimits<int64_t>(0, 1), normal);
  checkDeviceSets(*deviceParam_, kDeviceRule);
}

DeviceSettingsSave::~DeviceSettingsSave() = default;

void DeviceSettingsSave::run() {
  handleExternalRequests();
  // The flag holds the command back between executes; without this test each pass of the loop
  // would repeat the last command.
  if (!isFinished()) {
    // The guard marks the command finished on every way out of this block, also when the error
    // handler throws. A `command_` that matches no branch does nothing and finishes as well.
    LoggedScopeExit done([this] { notifyFinished(); });
    const auto devices = deviceNames();
    if (command_ == "read") {
      readSettingsFromDevices(devices);
    } else if (command_ == "save") {
      readAndSaveDeviceSettings(devices);
    } else if (command_ == "load") {
      loadSettingsFromFileAndWriteToDevices(devices);
    }
  }
  steadySleep(idleSleep_);
}

bool DeviceSettingsSave::doTimestamp(uint64_t& timestamp) {
  return getTimeStampImpl(timestamp, completions_.load());
}

void DeviceSettingsSave::readSpecifics(CoreNodeTree& tree) {
  // While a command runs, the module thread may be filling `settings_`, so the caller's tree is
  // left as it came.
  if (isFinished()) {
    tree.clear();
    // Swapping with the cleared tree empties `settings_`: the values are handed over once, and a
    // second read without a new command in between gets an empty tree.
    tree.swap(settings_);
  }
}

void DeviceSettingsSave::resetState() {
  // Checked before `finished` is cleared, so a refused execute leaves that parameter as it was.
  if (deviceList_.empty()) {
    throwWithLocation(VXAPIException("Device has not been set. The parameter /device must be set to a device ID in "
                                     "order for the device settings module to work."));
  }
  finishedParam_->set(int64_t{0});
}

void DeviceSettingsSave::onChangeDevice() {
  // Refused by the set's check already where the set came through the API.
  devicesOf(deviceList_, kDeviceRule);
}

void DeviceSettingsSave::notifyFinished() {
  // The flag goes up before the parameter: a client that sees `finished` at 1 and then reads must
  // find `isFinished()` true, or `readSpecifics` would give it nothing.
  setFinished(true);
  ++completions_;
  finishedParam_->set(int64_t{1});
}

int64_t DeviceSettingsSave::format() const {
  return fileFormatParam_->getInt();
}

ClientSession& DeviceSettingsSave::client() const {
  ClientSession* client = session().clientSession();
  if (client == nullptr) throwWithLocation(Exception("The device settings module's session reaches no data server."));
  return *client;
}

std::vector<std::string> DeviceSettingsSave::deviceNames() const {
  std::vector<std::string> names;
  // Lower case matters because `nodeKeyOfPath` compares the device with the path segment exactly.
  // For "DEV1, ,dev2" the result is "dev1" and "dev2"; the blank piece is trimmed to nothing and
  // dropped.
  const std::string list = boost::algorithm::to_lower_copy(deviceList_);
  size_t start = 0;
  while (start <= list.size()) {
    const auto comma = list.find(',', start);
    auto name = boost::algorithm::trim_copy(list.substr(start, comma == std::string::npos ? std::string::npos
                                                                                             : comma - start));
    if (!name.empty()) names.push_back(std::move(name));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return names;
}

std::string DeviceSettingsSave::makeFullPathAndFilename() const {
  const char* extension = format() == 1 ? "json" : "xml";
  std::string stem = filename_;
  xmlUnescape(stem);
  sanitizeFilename(stem);
  std::string name = fmt::format("{}.{}", stem, extension);
  xmlUnescape(name);
  sanitizeFilename(name);
  xmlEscapeCritical(name);
  // The test looks at `stem` because the joined name hides an empty one: it would be ".xml", which
  // is neither empty nor a dot name.
  if (stem.empty() || name == "." || name == "..") {
    throwWithLocation(VXAPIException("Invalid settings file name '" + filename_ + "'."));
  }
  return (boost::filesystem::path(path_) / name).string();
}

// ---- commands -----------------------------------------------------------------------------------

void DeviceSettingsSave::readSettingsFromDevices(const std::vector<std::string>& devices) {
  settings_.clear();
  for (const auto& name : devices) {
    try {
      LogRecord(Severity::status) << "Getting device settings of /" << name;
      device_settings::readDeviceSettings(client(), settings_, name);
      errorHandler_->resetErrorText();
    } catch (const Exception& e) {
      // The first device that fails ends the read-out; values of the devices before it stay in
      // `settings_`.
      errorHandler_->handleError("Error during device settings read-out", e, boost::exception_ptr());
      return;
    }
  }
}

void DeviceSettingsSave::readAndSaveDeviceSettings(const std::vector<std::string>& devices) {
  reportFailures(*errorHandler_, "Error saving settings", [&] { saveFile(devices); });
}

void DeviceSettingsSave::loadSettingsFromFileAndWriteToDevices(const std::vector<std::string>& devices) {
  reportFailures(*errorHandler_, "Error loading settings", [&] { loadFile(devices); });
}

void DeviceSettingsSave::saveFile(const std::vector<std::string>& devices) {
  const std::string file = makeFullPathAndFilename();
  const Format fileFormat = format() == 1 ? Format::Json : Format::Xml;
  boost::json::value retained;
  Ptree tree;
  if (fileFormat == Format::Json) {
    // The parsed document is kept beside the tree because a property tree holds plain text, so
    // JSON numbers and booleans would lose their type on the way through it. A missing or
    // unreadable file counts as an empty object.
    retained = device_settings::loadJsonFile(file);
    tree = device_settings::settingsFromJson(retained);
  } else {
    tree = device_settings::loadXmlFile(file);
  }
  // Leaves before any device is read or anything is written, so the old file stays as it is.
  if (device_settings::isOldFormat(tree)) {
    errorHandler_->handleError("Settings file " + file + " is an old format file containing only ui settings.",
                               boost::exception_ptr());
    return;
  }
  // The old entries stay available for the devices an interrupted save does not reach.
  const Ptree previous = tree.find("settings") != tree.not_found() ? tree : Ptree();
  // Takes out the device entries alone; whatever else the file holds below `settings` stays in
  // `tree` and is written back.
  device_settings::removeDeviceSettings(tree);
  settings_.clear();

  Ptree* list = nullptr;
  // In XML each device gets its own `deviceSettings` element. In JSON there is one
  // `deviceSettings` node whose unnamed children are the array items, so it is created on first
  // use and then reused; calling `makeDeviceSettingsPtree` again would add a second node of that
  // name.
  const auto newEntry = [&]() -> Ptree& {
    if (fileFormat == Format::Xml) return device_settings::makeDeviceSettingsPtree(tree, fileFormat);
    if (list == nullptr) list = &device_settings::makeDeviceSettingsPtree(tree, fileFormat);
    return list->push_back({"", Ptree()})->second;
  };
  size_t done = 0;
  for (; done < devices.size(); ++done) {
    // Tested between devices only, so an entry that was begun is completed first.
    if (requestPendingFlag().load()) {
      LogRecord(Severity::warning) << "Saving of settings interrupted";
      break;
    }
    const auto& name = devices[done];
    // `settings_` grows with each device; `appendDeviceSettings` picks out the paths of `name`, so
    // entries do not mix.
    device_settings::readDeviceSettings(client(), settings_, name);
    Ptree& entry = newEntry();
    const DeviceType type = getDeviceType(client(), name);
    device_settings::appendDeviceOptions(entry, type, name, fileFormat);
    device_settings::appendDeviceSettings(entry, settings_, name, fileFormat);
  }
  // Starts at the first device not reached. With three devices and an interrupt after the first,
  // `done` is 1 and the second and third get their old entries back, if the file had any. After a
  // full save the loop is empty.
  for (size_t i = done; i < devices.size(); ++i) {
    if (const auto old = device_settings::getSettingsNodeWithAttribute(previous, "deviceSettings", "deviceSerial",
                                                                       devices[i])) {
      newEntry() = old->get();
    }
  }

  if (fileFormat == Format::Xml) {
    device_settings::ptreeToFile(tree, file);
  } else {
    auto document = device_settings::settingsToJson(tree);
    boost::system::error_code missing;
    // Puts the value from the original document over the one that went through the tree, which
    // keeps its JSON types.
    if (const auto* ui = retained.is_object() ? retained.find_pointer(kUiSettingsPointer, missing) : nullptr) {
      device_settings::setAtPointer(document, kUiSettingsPointer, *ui);
    }
    device_settings::jsonToFile(document, file);
  }
  errorHandler_->resetErrorText();
}

void DeviceSettingsSave::loadFile(const std::vector<std::string>& devices) {
  const std::string file = makeFullPathAndFilename();
  const Ptree tree = format() == 1 ? device_settings::settingsFromJson(device_settings::readSettingsJson(file))
                                   : device_settings::readSettingsXml(file);
  // A single device is matched by type, so settings saved from one device can be loaded into
  // another of the same type. Several devices are matched by serial, since two of them may share a
  // type.
  if (devices.size() == 1) {
    const auto& name = devices.front();
    const DeviceType type = getDeviceType(client(), name);
    if (const auto entry =
            device_settings::getSettingsNodeWithAttribute(tree, "deviceSettings", "deviceType", toString(type))) {
      device_settings::applySettingsToDevice(client(), entry, name);
      errorHandler_->resetErrorText();
    } else {
      errorHandler_->handleError(
          "Settings file " + file + " does not contain suitable device settings for device " + name,
          boost::exception_ptr());
    }
    return;
  }
  for (const auto& name : devices) {
    // An interrupt keeps what was already written to earlier devices; nothing is rolled back.
    if (requestPendingFlag().load()) return;
    if (const auto entry =
            device_settings::getSettingsNodeWithAttribute(tree, "deviceSettings", "deviceSerial", name)) {
      device_settings::applySettingsToDevice(client(), entry, name);
      errorHandler_->resetErrorText();
    } else {
      errorHandler_->handleError("Settings file " + file + " does not contain device settings for device " + name,
                                 boost::exception_ptr());
    }
  }
}

}  // namespace oxmira
