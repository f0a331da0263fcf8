/*
 * Turns what the instrument reports about its AWG waves into values the advisor can use, in two
 * steps. parseAwgDescriptor checks the JSON text and picks one wave; the descriptor it returns
 * then tells awgChannelSamples how the words of that wave interleave. The functions share no
 * state, so the descriptor passed to the second step must belong to the same wave as the bytes.
 */
#include "modules/pid-advisor/precomp_awg_import.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <sstream>

#include <boost/property_tree/ptree.hpp>

#include "logging/log_record.h"
#include "utils/ptree_json.h"
#include "utils/xml_text.h"

namespace oxmira::detail {

namespace {

using logging::Severity;
using logging::detail::LogRecord;

void logInvalidDescriptor(const std::string& text, const std::string& message) {
  LogRecord(Severity::error) << "Error parsing JSON: (" << text << ") in precompensationAdvisor. Message: "
                             << message;
}

// A whole text of decimal digits; nothing for anything else or an overflow.
std::optional<uint64_t> decimal(const std::string& text) {
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
  // from_chars stops at the first character that is no digit, so "12a" leaves ptr short of end and
  // is refused, as are a sign and leading blanks.
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// Deeper nesting than any descriptor has: refused before the recursive parser sees it.
bool nestedTooDeep(const std::string& text) {
  constexpr int kMaxDepth = 64;
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      // A backslash takes the next character with it, so an escaped quote does not end the string
      // and brackets behind it still count as text.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // The 64th open level still passes; the 65th is refused.
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

std::optional<AwgWaveDescriptor> parseAwgDescriptor(const std::string& text, int64_t& waveIndex) {
  std::string escaped = text;
  xmlEscapeCritical(escaped);
  // The check reads the same escaped text that read_json gets, while the log shows the text as it
  // arrived.
  if (nestedTooDeep(escaped)) {
    logInvalidDescriptor(text, "nested too deeply");
    return std::nullopt;
  }
  boost::property_tree::ptree tree;
  try {
    std::istringstream in(escaped);
    boost::property_tree::read_json(in, tree);
  } catch (const boost::property_tree::json_parser_error& e) {
    logInvalidDescriptor(text, e.what());
    return std::nullopt;
  }
  const auto waveforms = tree.get_child_optional("waveforms");
  if (!waveforms) {
    logInvalidDescriptor(text, "No such node (waveforms)");
    return std::nullopt;
  }
  const auto count = static_cast<int64_t>(waveforms->size());
  if (count == 0) {
    LogRecord(Severity::warning) << "No AWG waves on the device.";
    return std::nullopt;
  }
  // waveIndex is the caller's variable and is corrected in place: with 3 waves, 7 becomes 2 and -1
  // becomes 0. It stays untouched when an earlier check returns.
  if (waveIndex >= count) waveIndex = count - 1;
  if (waveIndex < 0) waveIndex = 0;
  auto entry = waveforms->begin();
  std::advance(entry, waveIndex);
  const boost::property_tree::ptree& wave = entry->second;
  const auto channels = decimal(wave.get<std::string>("channels", ""));
  const auto length = decimal(wave.get<std::string>("length", ""));
  if (!channels || !length) {
    logInvalidDescriptor(text, "\"channels\" and \"length\" must be decimal numbers");
    return std::nullopt;
  }
  if (*length > kAwgMaxWaveLength) {
    LogRecord(Severity::warning) << "AWG wave is too long to be loaded into Precompensation Advisor. Length: "
                                 << *length << ". Maximum allowed: " << kAwgMaxWaveLength;
    return std::nullopt;
  }
  if (*channels == 0 || *channels > kAwgMaxChannels) {
    LogRecord(Severity::warning) << "AWG wave has " << *channels
                                 << " channels; Precompensation Advisor loads waves of 1 to " << kAwgMaxChannels
                                 << " channels.";
    return std::nullopt;
  }
  const std::string markerBits = wave.get<std::string>("marker_bits", "");
  return AwgWaveDescriptor{*channels, *length, markerBits != "0" && markerBits != "0;0"};
}

std::vector<double> awgChannelSamples(std::span<const uint8_t> bytes, const AwgWaveDescriptor& wave,
                                      uint64_t offset) {
  const uint64_t words = bytes.size() / 2;
  // With 2 channels and markers the stride is 3 words, so sample 2 of channel 1 is word 1 + 2 * 3
  // = 7, at bytes 14 and 15.
  const uint64_t stride = wave.channels + (wave.markers ? 1 : 0);
  if (stride == 0 || words < stride || offset >= wave.channels) {
    LogRecord(Severity::warning) << "AWG wave data of " << words << " words hold no sample of all "
                                 << wave.channels << " channels.";
    return {};
  }
  // Only whole samples count: 10 words at stride 3 give 3 samples and the last word is ignored.
  // The size of the data decides; wave.length plays no part.
  const uint64_t n = std::min(words / stride, kAwgMaxWaveLength);
  std::vector<double> samples(n);
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t at = 2 * (offset + i * stride);
    // The cast to int16_t restores the sign, so the bytes FF FF become -1. The lowest word,
    // -32768, gives slightly less than -1.0.
    const auto word = static_cast<int16_t>(static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8)));
    samples[i] = static_cast<double>(word) / 32767;
  }
  return samples;
}

}  // namespace oxmira::detail
