#include "vxAWG/vxAWGCompilerLib/waveforms/csv_parser.h"

#include <sys/stat.h>

#include <boost/filesystem/path.hpp>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string_view>

#include "vxAWG/vxAWGCompilerLib/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/waveforms/cached_parser.h"
#include "vxAWG/vxAWGUtils/wave_samples.h"

namespace oxmira {
namespace csv_detail {

constexpr const char* kWhiteSpace = " \t\r\n\v\f";

bool isCsvSeparator(char c) {
  return c == ',' || c == ';' || c == ' ' || c == '\t';
}

std::string_view trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

// Calls fn(field, index) for every field of `text` between the characters of `separators`, empty fields
// dropped; returns the number of fields.
template <typename Fn>
std::size_t forEachField(std::string_view text, std::string_view separators, Fn&& fn) {
  std::size_t count = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find_first_of(separators, at), text.size());
    if (end > at) fn(text.substr(at, end - at), count++);
    at = end + 1;
  }
  return count;
}

std::size_t countFields(std::string_view text, std::string_view separators) {
  return forEachField(text, separators, [](std::string_view, std::size_t) {});
}

constexpr std::string_view kValueSeparators = ",; \t";
constexpr std::string_view kHeaderSeparators = ",;\t";

// A field as a terminated text for the C number readers.
class FieldText {
 public:
  explicit FieldText(std::string_view field) {
    if (field.size() < sizeof(buffer_)) {
      field.copy(buffer_, field.size());
      buffer_[field.size()] = 0;
      text_ = buffer_;
    } else {
      long_.assign(field);
      text_ = long_.c_str();
    }
  }
  const char* c_str() const { return text_; }

 private:
  char buffer_[64];
  std::string long_;
  const char* text_;
};

// Columns of the first plain data line: one more than its separators that follow no separator and do not end
// the text.
std::size_t countColumns(std::string_view data) {
  std::size_t columns = 1;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (isCsvSeparator(data[i]) && (i == 0 || !isCsvSeparator(data[i - 1])) && i + 1 != data.size())
      ++columns;
  }
  return columns;
}

[[noreturn]] void refuse(ErrorMessageT key, const std::string& path) {
  throw CsvException(errMsg.format(key, path));
}

[[noreturn]] void refuseAt(ErrorMessageT key, const std::string& path, std::size_t line) {
  throw CsvException(errMsg.format(key, path, line));
}

[[noreturn]] void refuseTooLarge(const std::string& path) {
  throw CsvException("CSV file '" + path + "' holds more values than the wave memory of the device takes");
}

// A floating-point number; no number is message 36, one beyond the double range message 37.
double readNumber(std::string_view field, const std::string& path, std::size_t line) {
  const FieldText text(field);
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(begin, &end);
  if (end == begin || std::isnan(value)) refuseAt(ErrorMessageT(36), path, line);
  if (std::isinf(value)) refuseAt(errno == ERANGE ? ErrorMessageT(37) : ErrorMessageT(36), path, line);
  return value;
}

// The text before the first of tab, space, ',' and ';' (all of it without one), and the trimmed rest.
std::pair<std::string_view, std::string_view> splitTime(std::string_view line) {
  const std::size_t at = line.find_first_of("\t ,;");
  if (at == std::string_view::npos) return {line, line};
  return {line.substr(0, at), trim(line.substr(at + 1))};
}

// Most values a file may hold on `kind`: what its wave memory takes as 16-bit samples.
uint64_t maxValues(AwgDeviceType kind) {
  const DeviceConstants constants = getDeviceConstants(kind);
  return constants.memorySize / std::max<uint32_t>(constants.bitsPerSample / 8, 1);
}

}  // namespace csv_detail

CsvParser::CsvParser(uint64_t cacheSize, const boost::filesystem::path& cacheFolder)
    : cache_(std::make_unique<CachedParser>(cacheSize, cacheFolder)) {}

CsvParser::~CsvParser() = default;
CsvParser::CsvParser(CsvParser&&) noexcept = default;
CsvParser& CsvParser::operator=(CsvParser&&) noexcept = default;

std::vector<std::string> CsvParser::scan(Waveform& waveform, AwgDeviceType deviceKind) {
  Waveform::File& file = *waveform.file;
  const std::string& path = file.path;
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
    csv_detail::refuse(ErrorMessageT(38), path);
  if (static_cast<uint64_t>(status.st_size) > kMaxCsvFileSize) csv_detail::refuseTooLarge(path);
  std::ifstream stream(path, std::ios::binary);
  if (!stream) csv_detail::refuse(ErrorMessageT(38), path);
  std::string text(static_cast<std::size_t>(status.st_size), '\0');
  stream.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(stream.gcount()));

  const uint64_t limit = csv_detail::maxValues(deviceKind);
  std::vector<std::string> lines;
  uint64_t values = 0;
  std::size_t columns = 0;
  double previousTime = 1.0;
  std::size_t number = 0;
  for (std::size_t at = 0; at < text.size();) {
    ++number;
    const std::size_t end = std::min(text.find('\n', at), text.size());
    if (end - at > kMaxCsvLineLength) {
      throw CsvException("CSV file '" + path + "' has a line longer than " +
                         std::to_string(kMaxCsvLineLength) + " characters (line " + std::to_string(number) +
                         ")");
    }
    const std::string_view line = csv_detail::trim(std::string_view(text).substr(at, end - at));
    at = end + 1;
    if (line.empty()) continue;
    if (line.front() == '%') {
      if (file.layout != 1 && line.size() >= 10 && line.find("% Time (s)") != std::string_view::npos) {
        const std::size_t headerFields = csv_detail::countFields(line, csv_detail::kHeaderSeparators);
        if (headerFields > 2) {
          file.layout = 2;
          columns = headerFields - 1;
        } else {
          file.layout = 1;
        }
      }
      continue;
    }
    const std::string_view data = line.substr(0, line.find('%'));
    if (file.layout == 0) {
      if (lines.empty()) columns = csv_detail::countColumns(data);
      if (file.integerSamples == 1 && !data.starts_with("0x") &&
          (data.find('.') != std::string_view::npos || data.find('e') != std::string_view::npos)) {
        file.integerSamples = 0;
      }
    } else if (file.layout == 1) {
      const double time = csv_detail::readNumber(csv_detail::splitTime(line).first, path, number);
      if (previousTime > 0 && time < 0) ++columns;
      previousTime = time;
    }
    // Every field may become a value: a file with more than the wave memory takes stops here.
    values += std::max<std::size_t>(csv_detail::countFields(data, csv_detail::kValueSeparators), 1);
    if (values > limit) csv_detail::refuseTooLarge(path);
    lines.emplace_back(data);
  }
  if (lines.empty()) csv_detail::refuse(ErrorMessageT(38), path);
  std::size_t channels = columns;
  if (lines.size() < columns) {
    channels = lines.size();
    file.channelsInColumns = 0;
  } else {
    file.channelsInColumns = 1;
  }
  // Channels are 16-bit: a file with more columns has no consistent reading.
  if (channels > UINT16_MAX) csv_detail::refuse(ErrorMessageT(35), path);
  Signal& signal = waveform.signal;
  signal.channels = static_cast<uint16_t>(channels);
  signal.markerBits.resize(channels, 0);
  signal.length = channels == 0 ? 0 : signal.samples.size() / channels;
  return lines;
}

void CsvParser::storeSample(std::string_view field, Waveform& waveform, AwgDeviceType deviceKind,
                            std::size_t row, std::size_t column, std::size_t dataLine) {
  const std::string& path = waveform.file->path;
  Signal& signal = waveform.signal;
  double value = 0;
  uint8_t marker = 0;
  if (waveform.file->integerSamples == 0) {
    value = csv_detail::readNumber(field, path, dataLine);
  } else {
    const csv_detail::FieldText text(field);
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long long word = std::strtoll(begin, &end, 0);
    if (end == begin) csv_detail::refuseAt(ErrorMessageT(36), path, dataLine);
    const bool narrow = deviceKind == AwgDeviceType::rmden || deviceKind == AwgDeviceType::rmdut;
    const long long maximum = narrow ? 0xFFFF : 0x3FFFF;
    if (errno == ERANGE || word < 0 || word > maximum)
      csv_detail::refuseAt(ErrorMessageT(37), path, dataLine);
    value = narrow ? util::wave::awg2double(static_cast<uint16_t>(word))
                   : util::wave::awg2double16(static_cast<uint32_t>(word));
    marker = util::wave::awg2marker(static_cast<uint32_t>(word));
  }
  const std::size_t index = row * signal.channels + column;
  if (signal.channels == 0 || index >= signal.samples.size() || index >= signal.markers.size()) {
    csv_detail::refuse(ErrorMessageT(35), path);
  }
  signal.samples[index] = value;
  signal.markers[index] = marker;
  signal.markerBits[index % signal.channels] |= marker;
}

void CsvParser::fill(Waveform& waveform, const std::vector<std::string>& lines, AwgDeviceType deviceKind) {
  const Waveform::File& file = *waveform.file;
  const std::string& path = file.path;
  Signal& signal = waveform.signal;
  const std::size_t channels = signal.channels;
  signal.markerBits.assign(channels, 0);
  signal.deferredAllocation = false;
  const auto reset = [&](std::size_t count) {
    signal.samples.assign(count, 0.0);
    signal.markers.assign(count, 0);
  };
  if (channels == 0) csv_detail::refuse(ErrorMessageT(35), path);
  if (file.layout == 2) {
    reset(lines.size() * channels);
    signal.length = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // A line with more values than channels has none of its own to hold them.
      if (csv_detail::countFields(lines[i], csv_detail::kHeaderSeparators) > channels + 1) {
        csv_detail::refuse(ErrorMessageT(35), path);
      }
      csv_detail::forEachField(
          lines[i], csv_detail::kHeaderSeparators, [&](std::string_view field, std::size_t j) {
            if (j > 0) signal.samples[i * channels + j - 1] = csv_detail::readNumber(field, path, i + 1);
          });
    }
  } else if (file.layout == 1) {
    // Blocks of equal length, the first beginning at a negative time; anything else has no channel layout.
    if (lines.size() % channels != 0) csv_detail::refuse(ErrorMessageT(35), path);
    reset(lines.size());
    signal.length = lines.size() / channels;
    std::size_t channel = 0;
    std::size_t position = 0;
    double previousTime = -1.0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const auto [timeText, valueText] = csv_detail::splitTime(lines[i]);
      const double time = csv_detail::readNumber(timeText, path, i + 1);
      const double value = csv_detail::readNumber(valueText, path, i + 1);
      if (i == 0 && time >= 0) csv_detail::refuse(ErrorMessageT(35), path);
      if (previousTime > 0 && time < 0) {
        if (position != signal.length * channels) csv_detail::refuse(ErrorMessageT(35), path);
        ++channel;
        position = 0;
      }
      previousTime = time;
      if (position + channel >= signal.samples.size() || channel >= channels)
        csv_detail::refuse(ErrorMessageT(35), path);
      signal.samples[position + channel] = value;
      position += channels;
    }
  } else if (file.channelsInColumns == 1) {
    reset(lines.size() * channels);
    signal.length = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (csv_detail::countFields(lines[i], csv_detail::kValueSeparators) != channels) {
        csv_detail::refuse(ErrorMessageT(35), path);
      }
      csv_detail::forEachField(lines[i], csv_detail::kValueSeparators,
                               [&](std::string_view field, std::size_t j) {
                                 storeSample(field, waveform, deviceKind, i, j, i + 1);
                               });
    }
  } else {
    std::size_t valuesPerLine = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::size_t count = csv_detail::countFields(lines[i], csv_detail::kValueSeparators);
      if (i == 0) {
        valuesPerLine = count;
        reset(valuesPerLine * channels);
        signal.length = valuesPerLine;
      }
      if (count != valuesPerLine) csv_detail::refuse(ErrorMessageT(35), path);
      csv_detail::forEachField(lines[i], csv_detail::kValueSeparators,
                               [&](std::string_view field, std::size_t j) {
                                 storeSample(field, waveform, deviceKind, j, i, i + 1);
                               });
    }
  }
}

void CsvParser::readWaveform(Waveform& waveform, AwgDeviceType deviceKind) {
  if (!waveform.file) throw CsvException(errMsg.format(ErrorMessageT(235), waveform.name));
  Waveform::File& file = *waveform.file;
  if (file.hash.empty()) file.hash = cache_->getHash(file.path);
  CachedParser::CachedFile cached = cache_->getCachedFile(file.hash);
  Signal& signal = waveform.signal;
  if (!cached.data.empty()) {
    signal.markerBits = MarkerBitsPerChannel(std::move(cached.markerBits));
    signal.channels = static_cast<uint16_t>(signal.markerBits.size());
    signal.samples = std::move(cached.data);
    signal.markers = std::move(cached.marker);
    signal.deferredAllocation = false;
    signal.length = signal.channels == 0 ? 0 : signal.samples.size() / signal.channels;
    return;
  }
  const std::vector<std::string> lines = scan(waveform, deviceKind);
  fill(waveform, lines, deviceKind);
  cache_->cacheFile(file.path, file.hash, signal.channels, signal.markerBits, waveform.playConfig,
                    signal.samples, signal.markers);
}

}  // namespace oxmira
