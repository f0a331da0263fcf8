#include "modules/sweeper/relative_path.h"

#include "errors/exception.h"
#include "utils/path/node_path.h"
#include "utils/path/path_expressions.h"
#include "utils/regex.h"

namespace oxmira::detail {

namespace {

const boost::regex& oscillatorFrequencyPattern() {
  static const boost::regex pattern("oscs/([0-9])/freq", boost::regex::icase);
  return pattern;
}
// Compiled with the library, like every pattern the sweep matches per point.
const boost::regex& kOscillatorFrequencyAtLoad = oscillatorFrequencyPattern();

const boost::regex& centerFrequencyPattern() {
  static const boost::regex pattern("synthesizers/([0-9])/centerfreq");
  return pattern;
}

const boost::regex& rfModePattern() {
  static const boost::regex pattern("(sigins|sigouts)/([0-9])/rfpath");
  return pattern;
}

const boost::regex& multibandPattern() {
  static const boost::regex pattern("multiband/sigins/[0-9]/oscs/[0-9]");
  return pattern;
}

// The index in `group` when the whole text matches.
OptionalIndex matchIndex(const RelativePath& path, const boost::regex& pattern, size_t group) {
  boost::smatch match;
  if (!boost::regex_match(path.toString(), match, pattern) || !match[group].matched) {
    return std::nullopt;
  }
  // One digit: the conversion cannot fail.
  return static_cast<uint32_t>(match[group].str().front() - '0');
}

}  // namespace

RelativePath::RelativePath(const std::string& text) : text_(text) {
  if (!text_.empty() && text_.back() == '/') {
    text_.pop_back();
  }
  if (isAbsolutePath(text_)) {
    text_ = getRelativePath(text_);
  } else if (!text_.empty() && text_.front() == '/') {
    text_.erase(0, 1);
  }
}

RelativePath OscillatorFrequencyPath::make(const std::string& index) {
  return RelativePath("oscs/" + index + "/freq");
}

OptionalIndex OscillatorFrequencyPath::match(const RelativePath& path) {
  return matchIndex(path, kOscillatorFrequencyAtLoad, 1);
}

RelativePath CenterFrequencyPath::make(const std::string& index) {
  return RelativePath("synthesizers/" + index + "/centerfreq");
}

OptionalIndex CenterFrequencyPath::match(const RelativePath& path) {
  return matchIndex(path, centerFrequencyPattern(), 1);
}

RelativePath RfModePath::make(Signal signal, const std::string& index) {
  switch (signal) {
    case Signal::Inputs:
      return RelativePath("sigins/" + index + "/rfpath");
    case Signal::Outputs:
      return RelativePath("sigouts/" + index + "/rfpath");
  }
  throwWithLocation(Exception("Unknown RF mode signal."));
}

OptionalIndex RfModePath::match(const RelativePath& path) {
  return matchIndex(path, rfModePattern(), 2);
}

bool SiginsOscsFrequencyPair::match(const RelativePath& path) {
  return boost::regex_match(path.toString(), multibandPattern());
}

bool FrequencyPath::match(const RelativePath& path) {
  return SiginsOscsFrequencyPair::match(path) || boost::regex_match(path.toString(), kOscillatorFrequencyAtLoad);
}

std::optional<uint64_t> getDemodulatorIndex(const NodePath& path) {
  static const boost::regex pattern(R"((\/dev[0-9]+\/demods\/([0-9])\/)sample$)", boost::regex::icase);
  boost::smatch match;
  if (!boost::regex_match(path.string(), match, pattern) || !match[1].matched || !match[2].matched) {
    return std::nullopt;
  }
  return static_cast<uint64_t>(match[2].str().front() - '0');
}

}  // namespace oxmira::detail
