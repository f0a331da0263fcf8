#pragma once
// SxmFile: the SXM scan-image files of one node, one file per chunk of grid data.
//
// A file is the text header (the built-in template with its placeholders filled from the chunk header and the
// local time, ending with ":SCANIT_END:"), the start-of-data mark 0x1A 0x04, then for every channel of the
// element type a forward and a backward image: 32-bit IEEE floats, most significant byte first, columns ×
// rows of the header each. The node writer (`WriteNodeToSxm`) opens a file per chunk, writes the header and
// the mark, refills the images with the chunk's values and saves them; images shorter than the header's grid
// are padded with NaN and longer ones cut, so every file reads back as the grid it declares.
//
// Channels: demodulator samples auxin0, auxin1, freq, phase, phi, r, x, y; double values and scope waves
// one channel "val"; impedance samples freq, phase, real, image, abs, phi, param0, param1, drive, bias. The
// "phi" channels hold angles in degrees, as their unit says.

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "modules/common/save_interface_commons.h"
#include "modules/common/save_text_helpers.h"
#include "nodes/common/fwd.h"

namespace oxmira::detail {

class SxmFile : public SaveFileBase {
 public:
  // Channel name and unit.
  using Channel = std::pair<std::string, std::string>;

  // The largest grid (columns × rows) a file is written for; beyond it an image would not fit in memory.
  static constexpr uint64_t kMaxGridValues = uint64_t{1} << 28;

  // Opens and creates nothing. The channel index comes from the node key: its fourth "/"-separated part
  // when there are at least five and that part is made of digits (/dev1234/demods/2/sample gives 2); an
  // empty or too large fourth part raises boost::bad_lexical_cast. `fileKey`, when not empty, names the
  // files in place of the node key.
  SxmFile(const std::string& nodeKey, const std::string& baseDirectory, const std::string& saveName,
          const std::string& fileKey = "");

  // The header text for a chunk header: every placeholder filled, "${data_info}" with `dataInfo` when given
  // (left in place otherwise). Reads the clock once.
  std::string writeFileHeaderCommons(const ChunkHeader& header, const std::string* dataInfo = nullptr) const;
  // One ":DATA_INFO:" row per channel, each ended by a line feed.
  std::string makeDataInfoRows(uint64_t channel, const std::vector<Channel>& channels) const;
  // Writes the header of element type T (CoreDemodSample, CoreDouble, CoreScopeWave, CoreImpedanceSample).
  template <typename T>
  void writeFileHeader(const ChunkHeader& header);
  void MarkStartOfBinaryData();

  // Two empty images per channel of T; storage of kept images is reused.
  template <typename T>
  void resetImages();
  void clearImages();
  // Each channel's value into both images of its channel; every sample of a scope wave into images 0 and 1.
  void write(const CoreDemodSample& sample);
  void write(const CoreDouble& value);
  void write(const CoreImpedanceSample& sample);
  void write(const CoreScopeWave& wave);
  // Each channel's value into the forward (direction 0) or backward (1) image of its channel.
  void writeBidirectional(const CoreDemodSample& sample, uint64_t direction);
  void writeBidirectional(const CoreDouble& value, uint64_t direction);
  void writeBidirectional(const CoreImpedanceSample& sample, uint64_t direction);
  // Per wave, its first `columns` samples into image 0 and the rest into image 1.
  void writeBidirectional(const VxDataChunk<CoreScopeWave>& chunk, uint64_t columns);
  // Mirrors rows 0 to rows - 1 of every backward image left to right; a last row that is only partly there
  // is first completed with NaN. Forward images and values beyond the grid stay.
  void reverseBackwardImages(uint64_t columns, uint64_t rows);
  // Writes every image, cut or padded with NaN to `valuesPerImage` values.
  void saveImages(uint64_t valuesPerImage);

  // The channel names and units of T.
  template <typename T>
  static const std::vector<Channel>& channels();

  // The node key the file was made for.
  std::string nodeKey;
  uint64_t channelIndex = 0;
  // Image 2k is the forward image of channel k, image 2k + 1 its backward image; each word a big-endian float.
  std::vector<std::vector<uint32_t>> images;
  SaveFileTemplate headerTemplate;
  // Seconds since 1970 for the header's date and time.
  WallClock clock = systemWallClock();

 private:
  template <size_t N>
  void appendChannels(const std::array<double, N>& values);
  template <size_t N>
  void appendChannels(const std::array<double, N>& values, uint64_t direction);
};

template <>
const std::vector<SxmFile::Channel>& SxmFile::channels<CoreDemodSample>();
template <>
const std::vector<SxmFile::Channel>& SxmFile::channels<CoreDouble>();
template <>
const std::vector<SxmFile::Channel>& SxmFile::channels<CoreScopeWave>();
template <>
const std::vector<SxmFile::Channel>& SxmFile::channels<CoreImpedanceSample>();

}  // namespace oxmira::detail
