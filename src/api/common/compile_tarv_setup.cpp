// The keyword arguments of the one-call compile: checked one by one, each failure a bad request with the
// keyword's own text, before anything is compiled. What the device ignores or may lack (an option text that
// names no option, an AWG core beyond that of a single signal output) is valid input and goes on with a
// warning that names what the device has.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gsl/narrow>

#include "api/common/compile_tarv.h"
#include "device/types/device_option.h"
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

// Every option's text as a device of `family` shows it, in byte-wise order.
std::string optionTexts(DeviceFamily family) {
  std::vector<std::string> texts;
  for (int32_t value = 0;; ++value) {
    std::string text = toString(static_cast<DeviceOption>(value), family);
    if (text.empty()) break;
    texts.push_back(std::move(text));
  }
  std::sort(texts.begin(), texts.end());
  std::string joined;
  for (const std::string& text : texts) joined += (joined.empty() ? "" : ", ") + text;
  return joined;
}

// The option lines that name no option in any case, which the compile ignores as the device type does: empty
// lines aside, each as the caller wrote it (the first few of a long list, and how many more there are).
std::optional<std::string> unknownOptionsWarning(const std::string& options, DeviceFamily family) {
  constexpr std::size_t kNamed = 8;
  std::string unknown;
  std::size_t count = 0;
  for (const std::string& line : splitDeviceOptions(options)) {
    if (line.empty()) continue;
    try {
      (void)toDeviceOption(upperCase(line));
    } catch (const Exception&) {
      if (count++ < kNamed) unknown += (unknown.empty() ? "'" : ", '") + line + "'";
    }
  }
  if (count == 0) return std::nullopt;
  if (count > kNamed) unknown += " and " + std::to_string(count - kNamed) + " more";
  return "Unknown device option(s) " + unknown + " ignored; the device options are " + optionTexts(family) + ".";
}

// A kind whose cores are addressed straight under the instrument's raw AWG nodes plays signal output n on
// AWG core n (the timeline module's outputs), so that an instrument of one output has core 0 only; one of
// two outputs has core 1 as well, which keeps any index valid input.
std::optional<std::string> awgCoreWarning(const std::string& model, const AwgDeviceProps& props, uint64_t index) {
  if (index == 0 || !props.pathPatterns.enable.starts_with("/$device$/raw/awgs/$index$/")) return std::nullopt;
  return "AWG core " + std::to_string(index) + " of a " + model + " is that of its signal output sigout" +
         std::to_string(index) + ": an instrument with one signal output has core 0 only, and the AWG module " +
         "refuses another there; the program is compiled for core " + std::to_string(index) + " as asked.";
}

// The keywords a compile takes, in byte-wise order.
constexpr const char* kKeywordNames[] = {"filename", "pipeliner", "samplerate", "sequencer", "waveforms", "wavepath"};

// Refuses a keyword the compile does not take (a misspelt one would be ignored), naming those it takes.
void checkKeywordNames(const boost::json::object& keywords) {
  for (const auto& entry : keywords) {
    const std::string_view key = entry.key();
    if (std::find(std::begin(kKeywordNames), std::end(kKeywordNames), key) != std::end(kKeywordNames)) continue;
    std::string names;
    for (const char* name : kKeywordNames) names += (names.empty() ? "'" : ", '") + std::string(name) + "'";
    badRequest("Unknown keyword argument '" + std::string(key) + "'; the keyword arguments are " + names + ".");
  }
}

}  // namespace

std::string defaultTarvWaveFolder() {
  const VxFolder folder("WebServer");
  return (fs::path(folder.folderPath(VxFolder::vxFolder(VxFolder::modules), "awg")) / "waves").string();
}

TarvCompileSetup makeTarvCompileSetup(const std::string& deviceType, const std::string& options, uint64_t index,
                                      const std::string& kwargs, const std::string& defaultWaveFolder) {
  const boost::json::object keywords = parseKeywords(kwargs);
  checkKeywordNames(keywords);
  const AwgSequencerType sequencer = readSequencer(keywords);

  TarvCompileSetup setup;
  const std::string upperOptions = upperCase(options);
  const DeviceType device(upperCase(deviceType), upperOptions);
  const AwgDeviceType kind = toAwgDeviceType(device.code(), sequencer);
  if (kind == AwgDeviceType::none) {
    badRequest(makeUnsupportedAwgSequencerErrorMessage(deviceType, device.code(), sequencer));
  }
  setup.props = getAwgDevicePropsOf(kind, device);
  if (std::optional<std::string> warning = unknownOptionsWarning(options, device.family())) {
    setup.warnings.push_back(std::move(*warning));
  }
  if (std::optional<std::string> warning = awgCoreWarning(upperCase(deviceType), setup.props, index)) {
    setup.warnings.push_back(std::move(*warning));
  }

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
