#pragma once
// Text waveform files: a program names them and the wave tables read their samples when they are first
// needed.
//
// A file is read line by line. '%' starts a comment; a comment line holding "% Time (s)" is a header that
// selects one of two layouts with times, otherwise the values stand plain:
//   - plain values, one channel per column (or, when there are fewer lines than columns, one per line); the
//     values are floating-point numbers, or, when no data line holds '.' or 'e', integer device sample words
//     (hexadecimal with "0x", octal with a leading 0) whose two low bits are the markers;
//   - time/value pairs ("% Time (s), Value"), the channels one block after another, each block's times
//     running from negative to positive;
//   - a time column followed by one column per channel ("% Time (s);ch1;ch2").
// Files are outside input: lines are bounded, and a file with more values than the device's wave memory takes
// is refused before its values are stored; every fault is a `CsvException` naming the file.
//
// Each reader holds a cache of parsed files (cached_parser.h): a file read before, in this compilation or an
// earlier one, is taken from there without parsing its text.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vxAWG/vxAWGCompilerLib/common/awg_compiler_config.h"
#include "vxAWG/vxAWGUtils/text_exception.h"
#include "vxAWG/vxAWGUtils/waveform.h"

namespace boost::filesystem {
class path;
}

namespace oxmira {

class CachedParser;

class CsvException : public TextException {
 public:
  explicit CsvException(std::string message) : TextException(std::move(message), "CSV Exception") {}
};

// Longest line of a waveform file, in bytes.
inline constexpr std::size_t kMaxCsvLineLength = std::size_t{1} << 20;
// Largest waveform file read, in bytes.
inline constexpr uint64_t kMaxCsvFileSize = uint64_t{1} << 26;

// Most values a waveform file may hold on `kind`: what its wave memory takes as 16-bit samples. A file with
// more is refused before its values are kept.
uint64_t maxWaveFileValues(AwgDeviceType kind);

class CsvParser {
 public:
  // A cache of `cacheSize` (0: none) in `cacheFolder`.
  CsvParser(uint64_t cacheSize, const boost::filesystem::path& cacheFolder);
  ~CsvParser();
  CsvParser(CsvParser&&) noexcept;
  CsvParser& operator=(CsvParser&&) noexcept;

  // Fills the waveform's signal from its file (or the cache), and caches a fresh parse. `deviceKind` decides
  // how integer sample words convert and how many values the file may hold.
  template <class T>
  void csvFileToWaveform(const std::shared_ptr<T>& waveform, AwgDeviceType deviceKind) {
    readWaveform(*waveform, deviceKind);
  }
  // The data parts of the file's data lines, in file order; sets the file record's layout fields and the
  // signal's channels and length.
  template <class T>
  std::vector<std::string> getLineVector(const std::shared_ptr<T>& waveform) {
    std::vector<std::string> parts;
    scan(*waveform, deviceKindForLimits_, &parts);
    return parts;
  }
  // One value text stored at row * channels + column, its marker ORed into the channel's marker bits.
  template <class T>
  void setSampleFromString(const std::string& text, const std::shared_ptr<T>& waveform,
                           AwgDeviceType deviceKind, std::size_t row, std::size_t column) {
    storeSample(text, *waveform, deviceKind, row, column, row + 1);
  }

  // What the wave tables do to load a waveform: read the file of a csv waveform that holds no samples yet (a
  // placeholder first filled with zeros); a reader's fault becomes a WavetableException with its text.
  void loadWaveform(Waveform& waveform, AwgDeviceType deviceKind);

  CachedParser& cache() noexcept { return *cache_; }

 private:
  void readWaveform(Waveform& waveform, AwgDeviceType deviceKind);
  // Reads the file once for its layout, channels and number of data lines (which it returns), collecting the
  // data parts into `parts` when given; refuses a file beyond the wave memory of `deviceKind`.
  std::size_t scan(Waveform& waveform, AwgDeviceType deviceKind, std::vector<std::string>* parts);
  // Reads the file again and fills the signal.
  void fill(Waveform& waveform, std::size_t lines, AwgDeviceType deviceKind);
  void storeSample(std::string_view field, Waveform& waveform, AwgDeviceType deviceKind, std::size_t row,
                   std::size_t column, std::size_t dataLine);

  std::unique_ptr<CachedParser> cache_;
  // The kind whose wave memory bounds a scan that is not part of a read.
  AwgDeviceType deviceKindForLimits_ = AwgDeviceType::wkfeb;
};

}  // namespace oxmira
