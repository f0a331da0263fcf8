// Signals: their constructors and appends with the per-channel marker bits, placeholders, tolerant equality,
// the JSON form; the sample-word conversions and the SHA-1 content hash of wave files.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "vxAWG/vxAWGUtils/sha1.h"
#include "vxAWG/vxAWGUtils/wave_samples.h"
#include "vxAWG/vxAWGUtils/wavetable.h"

namespace oxmira::testing {
namespace {

TEST(Signal, ConstructorsAndAppendsKeepTheMarkerBits) {
  // Five samples on two channels make 5 / 2 = 2 whole frames. The markers are filled up to the
  // number of samples, 5, and not to the 4 that the whole frames hold.
  const Signal five({0.1, 0.2, 0.3, 0.4, 0.5}, 2);
  EXPECT_EQ(five.length, 2u);
  EXPECT_EQ(five.markers, SampleMarkers(5, 0));
  EXPECT_EQ(five.markerBits, (MarkerBitsPerChannel{0, 0}));

  Signal two(0, MarkerBitsPerChannel{0, 0});
  // Single samples go to the channels in turn, and each marker is or-ed into its own channel's
  // bits: channel 0 gets 1 | 1 = 1 and channel 1 gets 2.
  for (const uint8_t marker : {1, 2, 1}) two.append(0.5, marker);
  EXPECT_EQ(two.markerBits, (MarkerBitsPerChannel{1, 2}));
  EXPECT_EQ(two.length, 1u);  // a partial frame does not count

  // A signal without frames changes nothing, not even the marker bits.
  Signal target({1.0}, {1}, MarkerBitsPerChannel{1});
  Signal none(Signal::ReserveOnly{}, 0, MarkerBitsPerChannel{2});
  target.append(none);
  // Merging the bits of the frameless signal would have made 1 | 2 = 3 here.
  EXPECT_EQ(target, Signal({1.0}, {1}, MarkerBitsPerChannel{1}));
  // A placeholder contributes zeros and its marker bits, and is filled itself.
  Signal placeholder(Signal::ReserveOnly{}, 3, MarkerBitsPerChannel{2});
  target.append(placeholder);
  EXPECT_EQ(target.samples, (SampleValues{1, 0, 0, 0}));
  EXPECT_EQ(target.markers, (SampleMarkers{1, 0, 0, 0}));
  EXPECT_EQ(target.markerBits, (MarkerBitsPerChannel{3}));
  EXPECT_EQ(target.length, 4u);
  // The append gave the placeholder its three samples but left its flag set, so a set flag alone
  // does not mean that the sample vector is empty.
  EXPECT_EQ(placeholder.samples.size(), 3u);
  EXPECT_TRUE(placeholder.deferredAllocation);

  // The first argument counts the samples of all channels: 6 over 2 channels are 3 frames. The
  // marker value 3 becomes the bits of both channels.
  const Signal constant(6, 0.25, 3, 2);
  EXPECT_EQ(constant.length, 3u);
  EXPECT_EQ(constant.markerBits, (MarkerBitsPerChannel{3, 3}));
  // Here 16 counts frames, and the number of marker bit entries sets the channel count. The zero
  // capacity shows that no sample memory is taken yet.
  const Signal reserved(Signal::ReserveOnly{}, 16, MarkerBitsPerChannel{1, 0});
  EXPECT_EQ(reserved.channels, 2);
  EXPECT_TRUE(reserved.samples.empty());
  EXPECT_EQ(reserved.samples.capacity(), 0u);

  Signal resized({1, 2, 3, 4}, {1, 1, 1, 1}, MarkerBitsPerChannel{1, 1});
  // The new size is in frames: 3 frames of 2 channels are 6 values, the two added ones zero.
  // Shrinking to 1 frame keeps the first 2 values.
  resized.resizeSamples(3);
  EXPECT_EQ(resized.samples, (SampleValues{1, 2, 3, 4, 0, 0}));
  EXPECT_EQ(resized.markers, (SampleMarkers{1, 1, 1, 1, 0, 0}));
  resized.resizeSamples(1);
  EXPECT_EQ(resized.samples, (SampleValues{1, 2}));
  Signal growing(Signal::ReserveOnly{}, 4, MarkerBitsPerChannel{0});
  // Resizing a placeholder changes its length alone and allocates no samples.
  growing.resizeSamples(8);
  EXPECT_EQ(growing.length, 8u);
  EXPECT_TRUE(growing.samples.empty());

  // No channels: appends never divide by zero.
  Signal empty(SampleValues{}, 0);
  empty.append(0.5, 1);
  EXPECT_EQ(empty.length, 0u);
}

TEST(Signal, EqualityToleratesRoundingOnly) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    double left;
    double right;
    bool equal;
  };
  // The allowed difference grows with the values: 1.5e-12 passes at 1.0 but not at 0, and at 1e6 a
  // difference of 1e-7 passes while 1e-5 does not. NaN equals nothing, so a signal holding one
  // differs even from its own copy.
  for (const Row& row : {Row{1.0, 1.0 + 1.5e-12, true}, Row{0.0, 1.5e-12, false}, Row{0.0, 0.9e-12, true},
                         Row{nan, nan, false}, Row{1e6, 1e6 + 1e-7, true}, Row{1e6, 1e6 + 1e-5, false}}) {
    EXPECT_EQ(Signal({row.left}, 1) == Signal({row.right}, 1), row.equal) << row.left << " " << row.right;
  }
  EXPECT_FALSE(Signal({1.0}, {1}, MarkerBitsPerChannel{1}) == Signal({1.0}, 1));
  EXPECT_FALSE(Signal({1.0, 2.0}, 1) == Signal({1.0, 2.0}, 2));
  // A placeholder differs from a signal made of the same arguments without the tag, so the
  // reserve-only state is part of equality.
  EXPECT_FALSE(Signal(Signal::ReserveOnly{}, 2, MarkerBitsPerChannel{0}) ==
               Signal(2, MarkerBitsPerChannel{0}));
}

TEST(Signal, JsonForm) {
  const Signal signal({0.5, -1, 2}, {1, 0, 3}, MarkerBitsPerChannel{3});
  // The comparison is by text, so it fixes the order of the keys as well. Whole samples are
  // written as doubles too, such as 2E0.
  EXPECT_EQ(
      boost::json::serialize(signal.toJson()),
      R"({"length":3,"channels":1,"reserveOnly":false,"data":[5E-1,-1E0,2E0],"marker":[1,0,3],"markerBits":[3]})");
  EXPECT_EQ(Signal::fromJson(signal.toJson()), signal);
  const Signal placeholder(Signal::ReserveOnly{}, 64, MarkerBitsPerChannel{1, 2});
  EXPECT_EQ(Signal::fromJson(placeholder.toJson()), placeholder);

  const auto read = [](const std::string& text) { return Signal::fromJson(boost::json::parse(text)); };
  // Reading accepts the keys in another order and whole numbers written as doubles, and cuts large
  // integers to the field's width: marker 300 becomes 300 - 256 = 44, and 65537 channels become
  // 65537 - 65536 = 1.
  const Signal cut = read(R"({"data":[1,-2,0.5],"marker":[300,1.0,0],"markerBits":[44],"channels":65537,)"
                          R"("reserveOnly":false,"length":3.0})");
  EXPECT_EQ(cut.markers, (SampleMarkers{44, 1, 0}));
  EXPECT_EQ(cut.channels, 1);
  EXPECT_EQ(cut.samples, (SampleValues{1, -2, 0.5}));
  // Each text breaks one rule: negative length, fractional channel count, negative marker, text as
  // a sample, number as a flag, missing flag, object in place of an array, array in place of the
  // whole object.
  for (const char* text : {
           R"({"data":[],"marker":[],"markerBits":[0],"channels":1,"reserveOnly":false,"length":-1})",
           R"({"data":[],"marker":[],"markerBits":[0],"channels":1.5,"reserveOnly":false,"length":0})",
           R"({"data":[],"marker":[-1],"markerBits":[0],"channels":1,"reserveOnly":false,"length":0})",
           R"({"data":["x"],"marker":[],"markerBits":[0],"channels":1,"reserveOnly":false,"length":0})",
           R"({"data":[],"marker":[],"markerBits":[0],"channels":1,"reserveOnly":0,"length":0})",
           R"({"data":[],"marker":[],"markerBits":[0],"channels":1,"length":0})",
           R"({"data":{},"marker":[],"markerBits":[0],"channels":1,"reserveOnly":false,"length":0})",
           R"([1, 2])",
       }) {
    EXPECT_ANY_THROW(read(text)) << text;
  }
}

TEST(WaveSamples, ConversionsToAndFromSampleWords) {
  using namespace util::wave;
  const double inf = std::numeric_limits<double>::infinity();
  // The three words hold the value times 8191 above two marker bits, times 16383 above marker bit
  // 0, and times 32767 without markers. For -1.0 with marker 1 that is -32764 + 1 = 0x8005, -32766
  // + 1 = 0x8003 and -32767 = 0x8001. Values are limited to -1..1 first, and NaN packs as zero.
  struct Packed {
    double value;
    unsigned marker;
    uint16_t awg;
    uint16_t awg1m;
    uint16_t awg16;
  };
  for (const Packed& row : {
           Packed{1.0, 3, 0x7FFF, 0x7FFF, 0x7FFF},
           Packed{-1.0, 0, 0x8004, 0x8002, 0x8001},
           Packed{-1.0, 1, 0x8005, 0x8003, 0x8001},
           Packed{2.5, 1, 0x7FFD, 0x7FFF, 0x7FFF},
           Packed{-0.5, 3, 0xC003, 0xC001, 0xC000},
           Packed{-3.0, 0, 0x8004, 0x8002, 0x8001},
           Packed{0.5, 0, 0x4000, 0x4000, 0x4000},
           Packed{inf, 2, 0x7FFE, 0x7FFE, 0x7FFF},
           Packed{-inf, 0, 0x8004, 0x8002, 0x8001},
           Packed{std::nan(""), 2, 0x0002, 0x0000, 0x0000},
       }) {
    EXPECT_EQ(double2awg(row.value, row.marker), row.awg) << row.value;
    EXPECT_EQ(double2awg1m(row.value, row.marker), row.awg1m) << row.value;
    EXPECT_EQ(double2awg16(row.value), row.awg16) << row.value;
  }
  EXPECT_EQ(double2awg(0.5, 0), 0x4000);  // 4095.5 rounds away from zero to 4096
  // The marker bits are cleared before dividing by 32767, so a packed 1.0 reads back as 32764 /
  // 32767, slightly below 1.
  EXPECT_DOUBLE_EQ(awg2double(0x7FFF), 32764.0 / 32767.0);
  EXPECT_EQ(awg2marker(0x7FFF), 3);
  EXPECT_DOUBLE_EQ(awg2double(0x8004), -32764.0 / 32767.0);
  // These words are 18 bits wide, with 16 value bits above the two marker bits: 0x1FFFC is 32767 *
  // 4, and 0x20004 has its sign in bit 17 and gives -32767.
  EXPECT_DOUBLE_EQ(awg2double16(0x1FFFC), 1.0);
  EXPECT_DOUBLE_EQ(awg2double16(0x20004), -1.0);
  EXPECT_EQ(awg2marker(0x20006), 2);
}

TEST(WaveSamples, ContentHash) {
  using namespace util::wave;
  TempDir folder;
  const auto write = [&](const std::string& name, const std::string& content) {
    // Binary mode keeps the bytes exactly as given, and the temporary stream closes at the end of
    // this statement, so the file is complete before it is hashed.
    std::ofstream(folder.path() / name, std::ios::binary) << content;
    return (folder.path() / name).string();
  };
  const std::string empty = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
  EXPECT_EQ(hash2str(hash(write("empty.csv", ""))), empty);
  // A missing file hashes like an empty one, so the hash cannot tell whether the file exists.
  EXPECT_EQ(hash2str(hash((folder.path() / "missing.csv").string())), empty);
  EXPECT_EQ(hash2str(hash(write("abc.csv", "abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // 56 bytes: the padding takes a block of its own; and more than one read block of 1024 bytes.
  EXPECT_EQ(hash2str(hash(write("two.csv", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"))),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  // A million bytes are 976 full read blocks and a last one of 576 bytes.
  EXPECT_EQ(hash2str(hash(write("million.csv", std::string(1000000, 'a')))),
            "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
  EXPECT_EQ(hash(write("words.csv", "abc")),
            (std::vector<uint32_t>{0xa9993e36, 0x4706816a, 0xba3e2571, 0x7850c26c, 0x9cd0d89d}));
  // Each word is padded to eight hex digits, as without the zeros different word lists could give
  // the same text.
  EXPECT_EQ(hash2str({1, 0xABCDEF}), "0000000100abcdef");

  // The processor's SHA instructions, where used, give the digest the plain rounds give, fed in any pieces.
  std::vector<uint8_t> bytes(5000);
  // The pattern repeats after 251 bytes, which is no multiple of the 64-byte hash block, so
  // swapped or repeated blocks would change the digest.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7919 % 251);
  // The lengths lie around the padding and block limits: 55 bytes plus the end mark and the 8-byte
  // length just fill 64, while 56 need a second block.
  for (const std::size_t length : {0, 1, 55, 56, 63, 64, 65, 127, 128, 1000, 5000}) {
    Sha1 plain(false);
    Sha1 fast;
    plain.update(bytes.data(), length);
    // Pieces of 37 bytes straddle the blocks: the second covers bytes 37 to 73, across the limit
    // at 64.
    for (std::size_t at = 0; at < length; at += 37)
      fast.update(bytes.data() + at, std::min<std::size_t>(37, length - at));
    EXPECT_EQ(plain.finish(), fast.finish()) << length;
    // One call with all the bytes passes many blocks at once, 78 of them for 5000 bytes, which the
    // short pieces never do.
    Sha1 whole;
    whole.update(bytes.data(), length);
    Sha1 reference(false);
    reference.update(bytes.data(), length);
    EXPECT_EQ(whole.finish(), reference.finish()) << length;
  }
}

}  // namespace
}  // namespace oxmira::testing
