// The AWG wave descriptor and wave words as the precompensation advisor decodes them: the wave
// selection, the channel interleaving, and hostile descriptors and words answered with a log entry.

#include "modules/pid-advisor/precomp_awg_import.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "logging/log_capture.h"

namespace oxmira::detail {
namespace precomp_awg_import_test {
namespace {

// Checks how an AWG descriptor in JSON and the raw words of a wave turn into the samples of one
// channel. parseAwgDescriptor takes the wave index by reference and yields the layout that
// awgChannelSamples then uses to step through the words. The input from words() is little-endian
// 16 bit, with word k holding k for even k and -k for odd k, so a sample's value shows which word
// it came from. Refused input is checked by its empty result and by the captured log text.
std::vector<uint8_t> words(size_t count) {
  std::vector<uint8_t> bytes;
  for (size_t k = 0; k < count; ++k) {
    const auto w = static_cast<uint16_t>(static_cast<int16_t>(k % 2 == 0 ? k : -static_cast<int64_t>(k)));
    bytes.push_back(static_cast<uint8_t>(w & 0xff));
    bytes.push_back(static_cast<uint8_t>(w >> 8));
  }
  return bytes;
}

TEST(PrecompAwgImport, TheSelectedWaveAndItsChannel) {
  int64_t index = 0;
  const auto wave =
      parseAwgDescriptor(R"({"waveforms":[{"channels":"2","length":"1000","marker_bits":"0;0"}]})", index);
  ASSERT_TRUE(wave);
  EXPECT_EQ(wave->channels, 2u);
  EXPECT_EQ(wave->length, 1000u);
  EXPECT_FALSE(wave->markers);
  // Channel 1 of 2000 words: words 1, 3, 5, ...
  const auto bytes = words(2000);
  const auto samples = awgChannelSamples(bytes, *wave, 1);
  ASSERT_EQ(samples.size(), 1000u);
  // Two channels without markers give a stride of 2, so sample n of channel 1 is word 1 + 2n: word
  // 1 holds -1 and word 3 holds -3.
  EXPECT_EQ(samples[0], -1 / 32767.0);
  EXPECT_EQ(samples[1], -3 / 32767.0);
  // With markers, a stride of 3: words 1, 4, 7, ...
  index = 0;
  const auto marked = parseAwgDescriptor(R"({"waveforms":[{"channels":2,"length":1000,"marker_bits":"1;0"}]})", index);
  ASSERT_TRUE(marked && marked->markers);
  const auto stride3 = awgChannelSamples(words(3000), *marked, 1);
  ASSERT_EQ(stride3.size(), 1000u);
  // Word 1 + 3 = 4 is even and so positive; a stride without the marker word would land on word 3
  // and give -3 / 32767.
  EXPECT_EQ(stride3[1], 4 / 32767.0);
  // A wave index beyond the list selects the last wave.
  index = 5;
  const auto last = parseAwgDescriptor(
      R"({"waveforms":[{"channels":"1","length":"10","marker_bits":"0"},{"channels":"3","length":"20","marker_bits":"0"}]})",
      index);
  // The index is also an output: the 5 passed in comes back as 1, the position of the last of two
  // waves.
  EXPECT_EQ(index, 1);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->channels, 3u);
}

TEST(PrecompAwgImport, HostileDescriptorsAreLoggedAndRefused) {
  struct Case {
    std::string text;
    const char* logged;
  };
  // The long run of nines does not fit 64 bits and fails in parsing, while 18446744073709551615 is
  // 2^64 - 1, does fit, and is left to the channel check.
  const std::vector<Case> cases = {
      {"{\"waveforms\": [", "Error parsing JSON: ("},
      {"", "Error parsing JSON: ("},
      {R"({"waves":[]})", "Error parsing JSON: ("},
      {R"({"waveforms":[]})", "No AWG waves on the device."},
      {R"({"waveforms":[{"channels":"two","length":"10"}]})", "Error parsing JSON: ("},
      {R"({"waveforms":[{"channels":"1","length":"-10"}]})", "Error parsing JSON: ("},
      {R"({"waveforms":[{"channels":"1"}]})", "Error parsing JSON: ("},
      {R"({"waveforms":[{"channels":"1","length":"99999999999999999999999"}]})", "Error parsing JSON: ("},
      {R"({"waveforms":[{"channels":"1","length":"10000001"}]})",
       "AWG wave is too long to be loaded into Precompensation Advisor. Length: 10000001. Maximum allowed: 10000000"},
      {R"({"waveforms":[{"channels":"0","length":"10"}]})", "channels"},
      {R"({"waveforms":[{"channels":"17","length":"10"}]})", "channels"},
      {R"({"waveforms":[{"channels":"18446744073709551615","length":"10"}]})", "channels"},
      {R"({"waveforms":[{"channels":{"a":1},"length":"10"}]})", "Error parsing JSON: ("},
      {std::string(10000, '['), "nested too deeply"},
  };
  for (const Case& c : cases) {
    logging::testing::LogCapture capture({}, logging::Severity::warning);
    int64_t index = 0;
    EXPECT_FALSE(parseAwgDescriptor(c.text, index)) << c.text.substr(0, 80);
    EXPECT_NE(capture.text().find(c.logged), std::string::npos) << c.text.substr(0, 80) << "\n" << capture.text();
  }
  // Words that do not hold one sample of every channel, or an odd byte: nothing is read past the end.
  logging::testing::LogCapture capture({}, logging::Severity::warning);
  // Four channels plus the marker word make groups of 5 words, so 4 words hold no complete group.
  const AwgWaveDescriptor four{4, 10, true};
  EXPECT_TRUE(awgChannelSamples(words(4), four, 0).empty());
  std::vector<uint8_t> odd = words(5);
  odd.push_back(0x7f);
  // Five words and a stray byte are 11 bytes: one whole group, hence one sample, although the
  // descriptor announces 10.
  EXPECT_EQ(awgChannelSamples(odd, four, 3).size(), 1u);
  EXPECT_TRUE(awgChannelSamples({}, AwgWaveDescriptor{1, 0, false}, 0).empty());
  EXPECT_NE(capture.text().find("hold no sample"), std::string::npos);
}

}  // namespace
}  // namespace precomp_awg_import_test
}  // namespace oxmira::detail
