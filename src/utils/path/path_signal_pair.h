#pragma once
// A recorded selection: a node path followed by a signal selector, such as
// /dev1234/demods/0/sample.x.avg (path, source signal x, extension avg), with the display
// names and plot colour that modules attach to it. Also the functions that pick parts out of
// path texts: an index at a level, the feature and device levels, a local math source path.

#include <cstdint>
#include <deque>
#include <list>
#include <ostream>
#include <string>
#include <vector>

namespace oxmira {

// One palette entry.
struct Color {
  uint8_t red = 0;
  uint8_t green = 0;
  uint8_t blue = 0;
  friend bool operator==(const Color&, const Color&) = default;
};

class PathSignalPair {
 public:
  // `path` is kept as given; `signalText` holds no path part.
  PathSignalPair(std::string path, const std::string& signalText);
  // The first dotted part of `pathSignalText` is the path.
  explicit PathSignalPair(const std::string& pathSignalText);

  const std::string& path() const noexcept { return path_; }
  const std::string& sourceSignal() const noexcept { return sourceSignal_; }
  const std::string& signal() const noexcept { return signal_; }
  const std::string& pathAlias() const noexcept { return pathAlias_; }
  const std::string& signalAlias() const noexcept { return signalAlias_; }
  const std::deque<std::string>& extensions() const noexcept { return extensions_; }
  bool active() const noexcept { return active_; }
  uint64_t colorIndex() const noexcept { return colorIndex_; }
  bool isColorInitialized() const noexcept { return colorInitialized_; }

  std::string pathSignal() const;
  std::string pathSourceSignal() const;
  bool hasExtension(const std::string& name) const;

  void setActive(bool flag) noexcept { active_ = flag; }
  void setPathAlias(const std::string& text) { pathAlias_ = text; }
  void setSignalAlias(const std::string& text) { signalAlias_ = text; }
  void setColorIndex(uint64_t index) noexcept;
  // The palette entry at colorIndex modulo the palette size; a default Color for an empty palette.
  Color color(const std::vector<Color>& palette) const;
  std::string fullDisplayName() const { return pathAlias_ + " " + signalAlias_; }

  // Paths and signals equal; aliases, colour and active flag are not compared.
  friend bool operator==(const PathSignalPair& a, const PathSignalPair& b) noexcept {
    return a.path_ == b.path_ && a.signal_ == b.signal_;
  }
  friend std::ostream& operator<<(std::ostream& out, const PathSignalPair& pair);

 private:
  PathSignalPair() = default;
  void parse(const std::string& text, bool withPath);

  std::string path_;
  std::string sourceSignal_;
  std::string signal_;
  std::string pathAlias_;
  std::string signalAlias_;
  std::deque<std::string> extensions_;
  bool active_ = true;
  uint64_t colorIndex_ = 0;
  bool colorInitialized_ = false;
};

std::list<PathSignalPair> makePathSignalList(const PathSignalPair& pair);
// Orders by path immediately followed by signal, byte-wise.
bool pathSignalPairSortCriteria(const PathSignalPair& a, const PathSignalPair& b);

// The decimal number at a level (non-empty pieces between '/', counted from 0); throws
// VXAPIException when the level is missing or not all digits.
uint64_t extractIndexFromPathLevel(const std::string& path, size_t level);
// The level after a leading device level (dev + digit ...); empty when there is none.
std::string extractFeatureFromSignalPath(const std::string& path);
// The first level that looks like a device, lower-cased; empty when none does.
std::string extractDeviceFromPath(const std::string& path);
// The source path encoded below /local/math/ ("_dev1_demods_0_sample:x" -> /dev1/demods/0/sample.x).
std::string extractMathSourceFromPath(const std::string& path);

}  // namespace oxmira
