#pragma once
// Device nodes named without their device: the same grid node ("oscs/0/freq") serves every device of a
// sweep. `RelativePath` holds such a path; the makers and matchers below build and recognise the few node
// kinds the sweeper treats specially (oscillator and center frequencies, RF path selectors, multiband
// oscillator pairs). Every index in these paths is a single decimal digit.

#include <cstdint>
#include <optional>
#include <string>

namespace oxmira {

class NodePath;

namespace detail {

class RelativePath {
 public:
  // Drops one trailing "/", then a leading device or server level, or else one leading "/". Letter case stays.
  explicit RelativePath(const std::string& text);

  const std::string& toString() const { return text_; }

  friend bool operator<(const RelativePath& a, const RelativePath& b) { return a.text_ < b.text_; }
  friend bool operator==(const RelativePath& a, const RelativePath& b) { return a.text_ == b.text_; }

 private:
  std::string text_;
};

using OptionalIndex = std::optional<uint32_t>;

// "oscs/<index>/freq"; the matcher ignores letter case.
struct OscillatorFrequencyPath {
  static RelativePath make(const std::string& index);
  static OptionalIndex match(const RelativePath& path);
};

// "synthesizers/<index>/centerfreq".
struct CenterFrequencyPath {
  static RelativePath make(const std::string& index);
  static OptionalIndex match(const RelativePath& path);
};

// "sigins/<index>/rfpath" or "sigouts/<index>/rfpath"; the matcher reports the index, not the signal.
struct RfModePath {
  enum class Signal : uint32_t { Inputs = 0, Outputs = 1 };
  // Exception "Unknown RF mode signal." for another signal value.
  static RelativePath make(Signal signal, const std::string& index);
  static OptionalIndex match(const RelativePath& path);
};

// "multiband/sigins/<n>/oscs/<m>": the grid node of a multiband sweep.
struct SiginsOscsFrequencyPair {
  static bool match(const RelativePath& path);
};

// An oscillator frequency or a multiband pair.
struct FrequencyPath {
  static bool match(const RelativePath& path);
};

// The demodulator index of "/devN/demods/<index>/sample" (any case); nothing for any other path.
std::optional<uint64_t> getDemodulatorIndex(const NodePath& path);

}  // namespace detail
}  // namespace oxmira
