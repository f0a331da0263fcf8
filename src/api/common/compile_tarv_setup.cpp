// The keyword arguments of the one-call compile: checked one by one, each failure a bad request with the
// keyword's own text, before anything is compiled.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gsl/narrow>

#include "api/common/compile_tarv.h"
#include "device/types/device_type.h"
#include "errors/exception.h"
#include "errors/result_codes.h"
#include "utils/filesystem/vx_folder.h"

namespace oxmira {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void badRequest(const std::string& text) {
  OXMIRA_THROW(Exception(VX_ERROR_INVALID_ARGUMENT, text));
}

std::string upperCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

boost::json::object parseKeywords(const std::string& kwargs) {
  boost::json::parse_options options;
  options.max_depth = 32;
  std::error_code error;
  boost::json::value value;
  try {
    value = boost::json::parse(kwargs, error, {}, options);
  } catch (const std::exception&) {
    badRequest("Sequencer keyword arguments must be a valid JSON object.");
  }
  if (error || !value.is_object()) badRequest("Sequencer keyword arguments must be a valid JSON object.");
  return std::move(value.as_object());
}

AwgSequencerType readSequencer(const boost::json::object& keywords) {
  const boost::json::value* value = keywords.if_contains("sequencer");
  if (value == nullptr) return AwgSequencerType::automatic;
  if (value->is_string()) {
    const std::string text = upperCase(std::string(value->get_string()));
    if (text == "QA") return AwgSequencerType::qa;
    if (text == "SG") return AwgSequencerType::sg;
    if (text == "AUTO") return AwgSequencerType::automatic;
  }
  badRequest("'sequencer' must be one of 'qa', 'sg', or 'auto'.");
}

// A piece of "waveforms" names a file inside the folder: neither absolute nor leaving it through "..",
// also not through a symbolic link on the way.
fs::path insideFolder(const fs::path& folder, const std::string& piece) {
  const fs::path relative(piece);
  const fs::path normal = relative.lexically_normal();
  bool escapes = relative.has_root_name() || relative.has_root_directory();
  if (!escapes && !normal.empty() && *normal.begin() == "..") escapes = true;
  const fs::path joined = folder / relative;
  if (!escapes) {
    std::error_code error;
    const fs::path realFolder = fs::weakly_canonical(folder, error);
    const fs::path realFile = error ? fs::path() : fs::weakly_canonical(joined, error);
    if (!error) {
      const fs::path rest = realFile.lexically_relative(realFolder);
      escapes = rest.empty() || *rest.begin() == "..";
    }
  }
  if (escapes) badRequest("Waveform file '" + piece + "' must name a file inside the waveform folder.");
  return joined;
}

}  // namespace

std::string defaultTarvWaveFolder() {
  const VxFolder folder("WebServer");
  return (fs::path(folder.folderPath(VxFolder::vxFolder(VxFolder::modules), "awg")) / "waves").string();
}

TarvCompileSetup makeTarvCompileSetup(const std::string& deviceType, const std::string& options, uint64_t index,
                                      const std::string& kwargs, const std::string& defaultWaveFolder) {
  const boost::json::object keywords = parseKeywords(kwargs);
  const AwgSequencerType sequencer = readSequencer(keywords);

  TarvCompileSetup setup;
  const std::string upperOptions = upperCase(options);
  const DeviceType device(upperCase(deviceType), upperOptions);
  const AwgDeviceType kind = toAwgDeviceType(device.code(), sequencer);
  if (kind == AwgDeviceType::none) {
    badRequest(makeUnsupportedAwgSequencerErrorMessage(deviceType, device.code(), sequencer));
  }
  setup.props = getAwgDevicePropsOf(kind, device);

  double sampleRate = std::numeric_limits<double>::quiet_NaN();
  const boost::json::value* rate = keywords.if_contains("samplerate");
  if (device.belongsTo(DeviceFamily::Wkfeb)) {
    if (rate == nullptr) badRequest("'samplerate' is mandatory for WKFEB.");
    if (!rate->is_double()) badRequest("'samplerate' must be a floating point value.");
    sampleRate = rate->get_double();
  } else if (rate != nullptr && !rate->is_null()) {
    badRequest("'samplerate' is relevant for WKFEB only.");
  }

  if (const boost::json::value* name = keywords.if_contains("filename")) {
    if (!name->is_string()) badRequest("'filename' must be a valid string.");
    setup.fileName = std::string(name->get_string());
  }
  bool wavepathGiven = false;
  fs::path waveFolder(defaultWaveFolder);
  if (const boost::json::value* path = keywords.if_contains("wavepath")) {
    if (!path->is_string()) badRequest("'wavepath' must be a string.");
    waveFolder = std::string(path->get_string());
    wavepathGiven = true;
  }
  bool pipeliner = false;
  if (const boost::json::value* flag = keywords.if_contains("pipeliner")) {
    if (flag->is_bool()) {
      pipeliner = flag->get_bool();
    } else if (!flag->is_null()) {
      badRequest("'pipeliner' must be a boolean.");
    }
  }

  const boost::json::value* waveforms = keywords.if_contains("waveforms");
  if (waveforms != nullptr && !waveforms->is_null()) {
    if (!waveforms->is_string()) badRequest("'waveforms' must be a string.");
    const std::string list(waveforms->get_string());
    std::size_t start = 0;
    while (!list.empty() && start <= list.size()) {
      const std::size_t end = std::min(list.find(';', start), list.size());
      const std::string piece = list.substr(start, end - start);
      // A run of separators counts as one; a leading or trailing one names the folder itself.
      if (!piece.empty() || start == 0 || end == list.size()) {
        setup.waveforms.push_back((piece.empty() ? waveFolder : insideFolder(waveFolder, piece)).string());
      }
      start = end + 1;
    }
  } else {
    std::error_code error;
    if (wavepathGiven || fs::exists(waveFolder, error)) setup.waveforms.push_back(waveFolder.string());
  }
  // The AWG module keeps its cache of parsed waveform files in the folder's ".cache": never read as waveforms
  // (the cache itself stays off here).
  setup.config.fileCacheFolder = (waveFolder / ".cache").string();

  AWGCompilerConfig& config = setup.config;
  config.deviceType = kind;
  config.sampleFormat = setup.props.sampleFormat;
  config.memoryOffset = setup.props.memoryOffset;
  config.waveformCache = setup.props.waveformCache;
  config.sampleRate = sampleRate;
  config.playChannels = {2, 4};
  config.fifoPlay = kind == AwgDeviceType::wkfeb;
  config.channelGrouping = 1;
  config.awgIndex = static_cast<uint32_t>(gsl::narrow<int32_t>(index));
  config.deviceIndex = 0;
  config.deviceOptions = splitDeviceOptions(upperOptions);
  config.pipeliner = pipeliner;
  config.optimizerFlags = 0xFF;
  config.debugFlags = 0;
  config.loopUnrollLimit = 131072;
  config.fileCacheSize = 0;
  return setup;
}

}  // namespace oxmira
