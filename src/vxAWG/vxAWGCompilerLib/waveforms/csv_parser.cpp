#include "vxAWG/vxAWGCompilerLib/waveforms/csv_parser.h"

#include <boost/filesystem/path.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "utils/filesystem/regular_file.h"
#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/waveforms/cached_parser.h"
#include "vxAWG/vxAWGUtils/wave_index_tracker.h"
#include "vxAWG/vxAWGUtils/wave_samples.h"

namespace oxmira {
namespace csv_detail {

// Membership of a byte in a small set of characters.
class CharSet {
 public:
  constexpr explicit CharSet(std::string_view chars) {
    for (const char c : chars) in_[static_cast<unsigned char>(c)] = true;
  }
  constexpr bool operator()(char c) const { return in_[static_cast<unsigned char>(c)]; }

 private:
  std::array<bool, 256> in_{};
};

constexpr CharSet kWhiteSpace(" \t\r\n\v\f");
constexpr CharSet kValueSeparators(",; \t");
constexpr CharSet kHeaderSeparators(",;\t");

bool isCsvSeparator(char c) {
  return kValueSeparators(c);
}

std::string_view trim(std::string_view text) {
  std::size_t first = 0;
  std::size_t last = text.size();
  while (first < last && kWhiteSpace(text[first])) ++first;
  while (last > first && kWhiteSpace(text[last - 1])) --last;
  return text.substr(first, last - first);
}

// Calls fn(field, index) for every field of `text` between the characters of `separators`, empty fields
// dropped; returns the number of fields.
template <typename Fn>
std::size_t forEachField(std::string_view text, const CharSet& separators, Fn&& fn) {
  std::size_t count = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = at;
    while (end < text.size() && !separators(text[end])) ++end;
    if (end > at) fn(text.substr(at, end - at), count++);
    at = end + 1;
  }
  return count;
}

std::size_t countFields(std::string_view text, const CharSet& separators) {
  return forEachField(text, separators, [](std::string_view, std::size_t) {});
}

// A waveform file read line by line in blocks of a buffer of fixed size, each line without its line feed.
// Only regular files of at most kMaxCsvFileSize bytes are read.
class LineReader {
 public:
  explicit LineReader(const std::string& path);

  // The next line, false at the end of the file; a line longer than kMaxCsvLineLength is refused.
  bool next(std::string_view& line);
  // The physical number of the line `next` gave last, from 1.
  std::size_t number() const noexcept { return number_; }

 private:
  // The buffer starts small and grows, up to what the longest line takes, only while a line fills it.
  static constexpr std::size_t kCapacity = 2 * kMaxCsvLineLength + 2;
  static constexpr std::size_t kFirstCapacity = std::size_t{1} << 16;

  const std::string& path_;
  RegularFile file_;
  std::size_t capacity_ = kFirstCapacity;
  std::unique_ptr<char[]> buffer_ = std::make_unique_for_overwrite<char[]>(kFirstCapacity);
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t number_ = 0;
  bool atEnd_ = false;
};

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
  // A plain decimal number reads the same through from_chars, which is faster; anything else (a sign '+',
  // leading blanks, hexadecimal, words) and anything beyond the double range goes through strtod.
  const bool plain = !field.empty() && field.front() != '+' &&
                     field.find_first_not_of("0123456789.eE+-") == std::string_view::npos;
  if (plain) {
    double value = 0;
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (error == std::errc() && end != field.data()) return value;
  }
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

// Only a regular file of at most kMaxCsvFileSize bytes is a waveform file; anything else is refused before it
// is read (a device or a pipe would never end).
RegularFile openWaveFile(const std::string& path) {
  RegularFile file(path, kMaxCsvFileSize);
  if (file.tooLarge()) refuseTooLarge(path);
  if (!file) throw CsvException("CSV file '" + path + "' cannot be read: " + file.reason());
  return file;
}

LineReader::LineReader(const std::string& path) : path_(path), file_(openWaveFile(path)) {}

bool LineReader::next(std::string_view& line) {
  for (;;) {
    const char* start = buffer_.get() + begin_;
    const auto* feed = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
    if (feed != nullptr || (atEnd_ && begin_ < end_)) {
      const std::size_t length = feed != nullptr ? static_cast<std::size_t>(feed - start) : end_ - begin_;
      ++number_;
      if (length > kMaxCsvLineLength) {
        throw CsvException("CSV file '" + path_ + "' has a line longer than " +
                           std::to_string(kMaxCsvLineLength) + " characters (line " +
                           std::to_string(number_) + ")");
      }
      line = std::string_view(start, length);
      begin_ += feed != nullptr ? length + 1 : length;
      return true;
    }
    if (atEnd_) return false;
    // The rest of a line moves to the front; a line that already passed the bound is refused as it is.
    if (end_ - begin_ > kMaxCsvLineLength) {
      throw CsvException("CSV file '" + path_ + "' has a line longer than " +
                         std::to_string(kMaxCsvLineLength) + " characters (line " +
                         std::to_string(number_ + 1) + ")");
    }
    std::memmove(buffer_.get(), start, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    if (end_ == capacity_) {
      const std::size_t grown = std::min(2 * capacity_, kCapacity);
      auto buffer = std::make_unique_for_overwrite<char[]>(grown);
      std::memcpy(buffer.get(), buffer_.get(), end_);
      buffer_ = std::move(buffer);
      capacity_ = grown;
    }
    const std::ptrdiff_t got = file_.read(buffer_.get() + end_, capacity_ - end_);
    if (got <= 0) {
      atEnd_ = true;
    } else {
      end_ += static_cast<std::size_t>(got);
    }
  }
}

// Calls data(part, physical line) for every data line and comment(line) for every comment line, in file
// order.
template <typename Data, typename Comment>
void forEachLine(const std::string& path, Data&& data, Comment&& comment) {
  LineReader reader(path);
  std::string_view raw;
  while (reader.next(raw)) {
    const std::string_view line = trim(raw);
    if (line.empty()) continue;
    if (line.front() == '%') {
      comment(line);
    } else {
      data(line.substr(0, line.find('%')), line, reader.number());
    }
  }
}

}  // namespace csv_detail

uint64_t maxWaveFileValues(AwgDeviceType kind) {
  return waveMemorySamples(getDeviceConstants(kind));
}

CsvParser::CsvParser(uint64_t cacheSize, const boost::filesystem::path& cacheFolder)
    : cache_(std::make_unique<CachedParser>(cacheSize, cacheFolder)) {}

CsvParser::~CsvParser() = default;
CsvParser::CsvParser(CsvParser&&) noexcept = default;
CsvParser& CsvParser::operator=(CsvParser&&) noexcept = default;

std::size_t CsvParser::scan(Waveform& waveform, AwgDeviceType deviceKind, std::vector<std::string>* parts) {
  Waveform::File& file = *waveform.file;
  const std::string& path = file.path;
  const uint64_t limit = maxWaveFileValues(deviceKind);
  std::size_t lines = 0;
  uint64_t values = 0;
  std::size_t columns = 0;
  double previousTime = 1.0;
  csv_detail::forEachLine(
      path,
      [&](std::string_view data, std::string_view line, std::size_t number) {
        if (file.layout == 0) {
          if (lines == 0) columns = csv_detail::countColumns(data);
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
        ++lines;
        if (parts != nullptr) parts->emplace_back(data);
      },
      [&](std::string_view line) {
        if (file.layout == 1 || line.size() < 10 || line.find("% Time (s)") == std::string_view::npos) return;
        const std::size_t headerFields = csv_detail::countFields(line, csv_detail::kHeaderSeparators);
        if (headerFields > 2) {
          file.layout = 2;
          columns = headerFields - 1;
        } else {
          file.layout = 1;
        }
      });
  if (lines == 0) csv_detail::refuse(ErrorMessageT(38), path);
  std::size_t channels = columns;
  if (lines < columns) {
    channels = lines;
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

void CsvParser::fill(Waveform& waveform, std::size_t lines, AwgDeviceType deviceKind) {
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
  // The file is read a second time: a file that changed in between has no consistent reading.
  std::size_t i = 0;
  const auto eachDataLine = [&](auto&& fn) {
    csv_detail::forEachLine(
        path,
        [&](std::string_view data, std::string_view, std::size_t) {
          if (i == lines) csv_detail::refuse(ErrorMessageT(35), path);
          fn(data, i++);
        },
        [](std::string_view) {});
  };
  if (file.layout == 2) {
    reset(lines * channels);
    signal.length = lines;
    eachDataLine([&](std::string_view data, std::size_t row) {
      // A line with more values than channels has none of its own to hold them.
      if (csv_detail::countFields(data, csv_detail::kHeaderSeparators) > channels + 1) {
        csv_detail::refuse(ErrorMessageT(35), path);
      }
      csv_detail::forEachField(
          data, csv_detail::kHeaderSeparators, [&](std::string_view field, std::size_t j) {
            if (j > 0) signal.samples[row * channels + j - 1] = csv_detail::readNumber(field, path, row + 1);
          });
    });
  } else if (file.layout == 1) {
    // Blocks of equal length, the first beginning at a negative time; anything else has no channel layout.
    if (lines % channels != 0) csv_detail::refuse(ErrorMessageT(35), path);
    reset(lines);
    signal.length = lines / channels;
    std::size_t channel = 0;
    std::size_t position = 0;
    double previousTime = -1.0;
    eachDataLine([&](std::string_view data, std::size_t row) {
      const auto [timeText, valueText] = csv_detail::splitTime(data);
      const double time = csv_detail::readNumber(timeText, path, row + 1);
      const double value = csv_detail::readNumber(valueText, path, row + 1);
      if (row == 0 && time >= 0) csv_detail::refuse(ErrorMessageT(35), path);
      if (previousTime > 0 && time < 0) {
        if (position != signal.length * channels) csv_detail::refuse(ErrorMessageT(35), path);
        ++channel;
        position = 0;
      }
      previousTime = time;
      if (position + channel >= signal.samples.size() || channel >= channels) {
        csv_detail::refuse(ErrorMessageT(35), path);
      }
      signal.samples[position + channel] = value;
      position += channels;
    });
  } else if (file.channelsInColumns == 1) {
    reset(lines * channels);
    signal.length = lines;
    eachDataLine([&](std::string_view data, std::size_t row) {
      if (csv_detail::countFields(data, csv_detail::kValueSeparators) != channels) {
        csv_detail::refuse(ErrorMessageT(35), path);
      }
      csv_detail::forEachField(data, csv_detail::kValueSeparators,
                               [&](std::string_view field, std::size_t j) {
                                 storeSample(field, waveform, deviceKind, row, j, row + 1);
                               });
    });
  } else {
    std::size_t valuesPerLine = 0;
    eachDataLine([&](std::string_view data, std::size_t row) {
      const std::size_t count = csv_detail::countFields(data, csv_detail::kValueSeparators);
      if (row == 0) {
        valuesPerLine = count;
        reset(valuesPerLine * channels);
        signal.length = valuesPerLine;
      }
      if (count != valuesPerLine) csv_detail::refuse(ErrorMessageT(35), path);
      csv_detail::forEachField(data, csv_detail::kValueSeparators,
                               [&](std::string_view field, std::size_t j) {
                                 storeSample(field, waveform, deviceKind, j, row, row + 1);
                               });
    });
  }
  if (i != lines) csv_detail::refuse(ErrorMessageT(35), path);
}

void CsvParser::readWaveform(Waveform& waveform, AwgDeviceType deviceKind) {
  if (!waveform.file) throw CsvException(errMsg.format(ErrorMessageT(235), waveform.name));
  Waveform::File& file = *waveform.file;
  // Refused before its digest is taken: a pipe would never end.
  csv_detail::openWaveFile(file.path);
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
  const std::size_t lines = scan(waveform, deviceKind, nullptr);
  fill(waveform, lines, deviceKind);
  cache_->cacheFile(file.path, file.hash, signal.channels, signal.markerBits, waveform.playConfig,
                    signal.samples, signal.markers);
}

void CsvParser::loadWaveform(Waveform& waveform, AwgDeviceType deviceKind) {
  if (waveform.type != Waveform::File::Type::csv) return;
  waveform.signal.checkAllocation();
  if (!waveform.signal.samples.empty()) return;
  try {
    readWaveform(waveform, deviceKind);
  } catch (const CsvException& failure) {
    throw WavetableException(failure.what());
  }
}

}  // namespace oxmira
