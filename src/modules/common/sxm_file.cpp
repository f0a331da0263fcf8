/*
 * Builds a scan image file: a text header filled in from templates, a two-byte marker, then raw
 * big-endian float images. Each sample is turned into an array of doubles in a fixed channel
 * order, and those values are collected in `images`, which holds a forward and a backward image
 * side by side for each channel. The images must be sized with resetImages for the sample type
 * before values are written, because values without a matching image are silently dropped.
 * Backward images are mirrored after collection and before saveImages, which pads or cuts each
 * image to the requested size.
 */
#include "modules/common/sxm_file.h"

#include <algorithm>
#include <bit>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/endian/conversion.hpp>
#include <boost/lexical_cast.hpp>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>

#include "modules/common/save_file_templates.h"
#include "nodes/common/chunk_header.h"
#include "nodes/common/container/vx_data_chunk.h"
#include "nodes/common/core_samples.h"
#include "nodes/common/core_scalar.h"
#include "nodes/common/core_scope_wave.h"

namespace oxmira::detail {
namespace sxm_file_detail {
namespace {

constexpr double kDegreesPerRadian = 180.0 / std::numbers::pi;

// The value as a single-precision float, its bytes most significant first.
uint32_t imageWord(float value) {
  // The result is a byte pattern, not a number to calculate with: 1.0f is 0x3F800000 and lies in
  // memory as 3F 80 00 00 on any host, so saveImages can write the words out raw.
  return boost::endian::native_to_big(std::bit_cast<uint32_t>(value));
}

uint32_t imageWord(double value) {
  return imageWord(static_cast<float>(value));
}

// Already in file byte order, so it goes straight into an image and must not pass through
// imageWord again.
const uint32_t kNaNWord = imageWord(std::numeric_limits<float>::quiet_NaN());

// The value, as a single-precision word, appended to the forward and the backward image of its channel.
void writeToImage(size_t channel, std::vector<std::vector<uint32_t>>& images, double value) {
  const uint32_t word = imageWord(value);
  images[2 * channel].push_back(word);
  images[2 * channel + 1].push_back(word);
}

// The fourth part of a node key made of digits, as the channel index; 0 otherwise.
uint64_t channelIndexOf(const std::string& nodeKey) {
  std::vector<std::string> parts;
  boost::split(parts, nodeKey, boost::is_any_of("/"));
  // A leading slash counts as an empty first part: "/dev1/demods/3/sample" splits into five parts
  // and yields 3, while the same key without the leading slash has only four and yields 0.
  if (parts.size() < 5 || !std::all_of(parts[3].begin(), parts[3].end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  return boost::lexical_cast<uint64_t>(parts[3]);
}

// The order must match the names and units in channels<CoreDemodSample>, since position alone
// links a value to its header row. Angle and magnitude are derived from x and y here: x = 0, y = 1
// gives 90 degrees and 1. The phase field is passed on unconverted.
std::array<double, 8> channelValues(const CoreDemodSample& s) {
  return {s.auxin0,
          s.auxin1,
          s.frequency,
          s.phase,
          std::atan2(s.y, s.x) * kDegreesPerRadian,
          std::sqrt(s.x * s.x + s.y * s.y),
          s.x,
          s.y};
}

std::array<double, 1> channelValues(const CoreDouble& v) {
  return {v.value};
}

// Positions correspond to channels<CoreImpedanceSample>. Only phasez() is converted from radians
// to degrees; the phase field is stored as it comes.
std::array<double, 10> channelValues(const CoreImpedanceSample& s) {
  return {s.frequency,
          s.phase,
          s.realz,
          s.imagz,
          s.absz(),
          s.phasez() * kDegreesPerRadian,
          s.param0,
          s.param1,
          s.drive,
          s.bias};
}

}  // namespace
}  // namespace sxm_file_detail

namespace sfd = sxm_file_detail;

// The length of this list sets how many images resetImages creates, and its order sets the header
// rows, so a change here needs the same change in the matching channelValues.
template <>
const std::vector<SxmFile::Channel>& SxmFile::channels<CoreDemodSample>() {
  static const std::vector<Channel> kChannels = {{"auxin0", "V"}, {"auxin1", "V"}, {"freq", "Hz"},
                                                 {"phase", "deg"}, {"phi", "deg"},  {"r", "-"},
                                                 {"x", "-"},       {"y", "-"}};
  return kChannels;
}

template <>
const std::vector<SxmFile::Channel>& SxmFile::channels<CoreDouble>() {
  static const std::vector<Channel> kChannels = {{"val", "-"}};
  return kChannels;
}

// A wave has a single value channel, so it shares the list of CoreDouble and gets two images.
template <>
const std::vector<SxmFile::Channel>& SxmFile::channels<CoreScopeWave>() {
  return channels<CoreDouble>();
}

template <>
const std::vector<SxmFile::Channel>& SxmFile::channels<CoreImpedanceSample>() {
  static const std::vector<Channel> kChannels = {{"freq", "Hz"},   {"phase", "deg"}, {"real", "ohm"},
                                                 {"image", "ohm"}, {"abs", "ohm"},   {"phi", "deg"},
                                                 {"param0", "-"},  {"param1", "-"},  {"drive", "-"},
                                                 {"bias", "-"}};
  return kChannels;
}

// A non-empty fileKey replaces the node key only for the base class; the channel index is still
// taken from nodeKey.
SxmFile::SxmFile(const std::string& nodeKey, const std::string& baseDirectory, const std::string& saveName,
                 const std::string& fileKey)
    : SaveFileBase(fileKey.empty() ? nodeKey : fileKey, baseDirectory, saveName, "sxm"),
      nodeKey(nodeKey),
      channelIndex(sfd::channelIndexOf(nodeKey)),
      headerTemplate(kSxmSaveTemplate) {}

std::string SxmFile::writeFileHeaderCommons(const ChunkHeader& header, const std::string* dataInfo) const {
  const LocalDateTime now = toLocalDateTime(clock());
  const bool bidirectional = header.gridDirection == GridDirection::bidirectional;
  // In bidirectional mode the grid counts a forward and a backward pass as separate rows, while
  // the file has one image per direction: 10 grid rows are reported as 5.
  const uint64_t rows = bidirectional ? header.gridRows / 2 : header.gridRows;
  PlaceholderValues values = dateTimePlaceholders(now);
  values.insert(values.end(), {
      {"filename", fullFileName("")},
      {"grid_columns", printfFormat("%d", uint64_t{header.gridCols})},
      {"grid_rows", printfFormat("%d", rows)},
      {"zname", printfFormat("%s", std::string("-"))},
      {"zenabled", printfFormat("%d", int64_t{0})},
      {"P", printfFormat("%1.1E", 0.0)},
      {"I", printfFormat("%1.1E", 0.0)},
      {"TC", printfFormat("%1.1E", 0.0)},
      {"grid_mode", printfFormat("%s", toString(header.gridMode))},
      {"grid_operation", printfFormat("%s", toString(header.gridOperation))},
      {"grid_scan_direction", printfFormat("%s", toString(header.gridDirection))},
      {"grid_repetitions", printfFormat("%d", uint64_t{header.gridRepetitions})},
      // The grid delta is the column spacing; no delay between rows is recorded.
      {"grid_delta", printfFormat("%E", header.gridColDelta)},
      {"grid_delay", printfFormat("%E", 0.0)},
      {"fft_bandwidth", printfFormat("%E", header.bandwidth)},
      {"fft_center", printfFormat("%E", header.center)},
      {"fft_nenbw", printfFormat("%E", header.nenbw)},
  });
  // With a null pointer no value is supplied for data_info, and the template is filled with the
  // common values alone.
  if (dataInfo != nullptr) {
    values.emplace_back("data_info", *dataInfo);
  }
  return fillPlaceholders(headerTemplate.header, values);
}

// All rows carry the same channel number and differ in name and unit. The direction "both"
// corresponds to the forward and backward image stored for each entry.
std::string SxmFile::makeDataInfoRows(uint64_t channel, const std::vector<Channel>& channelList) const {
  std::string rows;
  for (const auto& [name, unit] : channelList) {
    rows += fillPlaceholders(headerTemplate.row, {{"channel", printfFormat("%d", channel)},
                                                  {"name", printfFormat("%s", name)},
                                                  {"unit", printfFormat("%s", unit)},
                                                  {"direction", "both"}});
  }
  return rows;
}

template <typename T>
void SxmFile::writeFileHeader(const ChunkHeader& header) {
  const std::string dataInfo = makeDataInfoRows(channelIndex, channels<T>());
  const std::string text = writeFileHeaderCommons(header, &dataInfo);
  stream.write(text.data(), static_cast<std::streamsize>(text.size()));
  checkStream();
}

void SxmFile::MarkStartOfBinaryData() {
  stream.write("\x1a\x04", 2);
  checkStream();
}

// Clearing after the resize matters because resize keeps the contents of images that already
// exist.
template <typename T>
void SxmFile::resetImages() {
  images.resize(2 * channels<T>().size());
  clearImages();
}

void SxmFile::clearImages() {
  for (auto& image : images) {
    image.clear();
  }
}

// The bound on 2 * k + 1 guards against images sized for a type with fewer channels: with 2 images
// only the first value is stored, with 16 all eight demodulator values are.
template <size_t N>
void SxmFile::appendChannels(const std::array<double, N>& values) {
  for (size_t k = 0; k < N && 2 * k + 1 < images.size(); ++k) {
    sfd::writeToImage(k, images, values[k]);
  }
}

// Direction is 0 for forward and 1 for backward; channel 2 with direction 1 lands in image 5. A
// larger value would reach into the images of another channel.
template <size_t N>
void SxmFile::appendChannels(const std::array<double, N>& values, uint64_t direction) {
  for (size_t k = 0; k < N && 2 * k + direction < images.size(); ++k) {
    images[2 * k + direction].push_back(sfd::imageWord(values[k]));
  }
}

void SxmFile::write(const CoreDemodSample& sample) {
  appendChannels(sfd::channelValues(sample));
}

void SxmFile::write(const CoreDouble& value) {
  appendChannels(sfd::channelValues(value));
}

void SxmFile::write(const CoreImpedanceSample& sample) {
  appendChannels(sfd::channelValues(sample));
}

// The whole wave goes into both images of the single channel, unlike the bidirectional version,
// which splits it.
void SxmFile::write(const CoreScopeWave& wave) {
  if (images.size() < 2) {
    return;
  }
  for (const float sample : wave.floatSamples) {
    sfd::writeToImage(0, images, sample);
  }
}

void SxmFile::writeBidirectional(const CoreDemodSample& sample, uint64_t direction) {
  appendChannels(sfd::channelValues(sample), direction);
}

void SxmFile::writeBidirectional(const CoreDouble& value, uint64_t direction) {
  appendChannels(sfd::channelValues(value), direction);
}

void SxmFile::writeBidirectional(const CoreImpedanceSample& sample, uint64_t direction) {
  appendChannels(sfd::channelValues(sample), direction);
}

// The count restarts with each wave, so the first `columns` samples go forward and the rest
// backward. With 4 columns, a wave of 8 samples adds one row to each image. The backward half
// stays in recorded order until reverseBackwardImages mirrors it.
void SxmFile::writeBidirectional(const VxDataChunk<CoreScopeWave>& chunk, uint64_t columns) {
  if (images.size() < 2) {
    return;
  }
  for (const auto& wave : chunk.data) {
    uint64_t count = 0;
    for (const float sample : wave.floatSamples) {
      images[count < columns ? 0 : 1].push_back(sfd::imageWord(sample));
      ++count;
    }
  }
}

// Mirrors each row of the odd-numbered images in place, so a second call on the same data would
// undo the first. The early return also protects the division by `columns` below.
void SxmFile::reverseBackwardImages(uint64_t columns, uint64_t rows) {
  if (columns == 0 || rows == 0) {
    return;
  }
  for (size_t index = 1; index < images.size(); index += 2) {
    auto& image = images[index];
    if (image.empty()) {
      continue;
    }
    // Rounds up to count a partial row: 10 values in 4 columns give 3 rows. The image then grows
    // to 12 words, and the last row reads NaN, NaN, tenth, ninth value after mirroring. Without
    // that growth the reversal would run past the end. Rows missing entirely are left to
    // saveImages.
    const uint64_t rowsPresent = std::min<uint64_t>(rows, (image.size() + columns - 1) / columns);
    // A last row that is only partly there is completed first, so that it is mirrored like the others.
    if (image.size() < rowsPresent * columns) {
      image.resize(rowsPresent * columns, sfd::kNaNWord);
    }
    for (uint64_t row = 0; row < rowsPresent; ++row) {
      const auto first = image.begin() + static_cast<std::ptrdiff_t>(row * columns);
      std::reverse(first, first + static_cast<std::ptrdiff_t>(columns));
    }
  }
}

// Each image takes exactly valuesPerImage words in the file, which keeps later images at
// predictable offsets; surplus values are not written. The images keep their contents, so they
// need clearing before the next one is collected.
void SxmFile::saveImages(uint64_t valuesPerImage) {
  static const std::vector<uint32_t> kNaNBlock(4096, sfd::kNaNWord);
  for (const auto& image : images) {
    const uint64_t stored = std::min<uint64_t>(image.size(), valuesPerImage);
    stream.write(reinterpret_cast<const char*>(image.data()),
                 static_cast<std::streamsize>(stored * sizeof(uint32_t)));
    // Padding is written in blocks rather than word by word: 1000 stored values out of 10000 leave
    // 9000, written as 4096, 4096 and 808.
    for (uint64_t padded = stored; padded < valuesPerImage;) {
      const uint64_t block = std::min<uint64_t>(kNaNBlock.size(), valuesPerImage - padded);
      stream.write(reinterpret_cast<const char*>(kNaNBlock.data()),
                   static_cast<std::streamsize>(block * sizeof(uint32_t)));
      padded += block;
    }
    checkStream();
  }
}

// The template bodies live in this source file, so other source files can link only against the
// sample types instantiated here. A new type also needs its own channels specialization.
template void SxmFile::writeFileHeader<CoreDemodSample>(const ChunkHeader&);
template void SxmFile::writeFileHeader<CoreDouble>(const ChunkHeader&);
template void SxmFile::writeFileHeader<CoreScopeWave>(const ChunkHeader&);
template void SxmFile::writeFileHeader<CoreImpedanceSample>(const ChunkHeader&);
template void SxmFile::resetImages<CoreDemodSample>();
template void SxmFile::resetImages<CoreDouble>();
template void SxmFile::resetImages<CoreScopeWave>();
template void SxmFile::resetImages<CoreImpedanceSample>();

}  // namespace oxmira::detail
