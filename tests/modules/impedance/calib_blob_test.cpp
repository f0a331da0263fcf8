// The compensation blob: its layout as written, round trips, the reader's shorter forms, and hostile blobs
// (truncated, forged counts and addresses), which end in the reader's own errors.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "logging/log_capture.h"
#include "modules/impedance/calib_traces.h"
#include "support/exception_message.h"

namespace oxmira {
namespace {

using Complex = std::complex<double>;
using Bytes = std::vector<uint8_t>;
using logging::testing::LogCapture;
using testing::messageOf;

// Copying the bytes avoids reading through a misaligned pointer, as offsets in a blob needn't suit
// T. Values are taken in the machine's own byte order. There is no bounds check: at plus the size
// of T must lie within the blob.
template <typename T>
T peek(const Bytes& b, size_t at) {
  T v;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}
// Callers name T because it sets how many bytes are written: poke<double>(b, 136, 11) stores eight
// bytes, whereas a deduced int would store four. The vector isn't grown, so the bytes must already
// exist.
template <typename T>
void poke(Bytes& b, size_t at, T v) {
  std::memcpy(b.data() + at, &v, sizeof v);
}

// A set of `traces` traces of `points` points with distinct values everywhere.
CalibTraces sampleSet(size_t traces, size_t points, size_t delays = 2) {
  CalibTraces set;
  set.header.device = "dev1234";
  set.header.preamp = "pre";
  set.header.time = "2026-12-16 03:00:00";
  set.header.comment = "fixture A";
  set.header.lastInternalCalib = "yesterday";
  set.header.mode = ImpedanceCalibModeSOL;
  set.header.start = 80;
  set.header.stop = 5e6;
  set.header.points = static_cast<int64_t>(points);
  // The delays are 1e-9, 2e-9 and so on. Each adds eight bytes to the header and moves everything
  // behind the delay list, the first trace included.
  for (size_t i = 0; i < delays; ++i) set.header.compDelay.push_back(1e-9 * static_cast<double>(i + 1));
  // Fills both frequency limit lists with the defaults, eight pairs each, which the layout test
  // finds in the blob.
  set.writeDefaultFreqLimitsMinimumCurrentRange();
  for (size_t t = 0; t < traces; ++t) {
    // The point count given here must size the data arrays, as the loop below assigns by index and
    // never appends.
    CalibTraces::CalibTrace trace("", points);
    const double b = static_cast<double>(t + 1);
    // The flags number the traces, 0x41 for the first and 0x42 for the second, so a test can tell
    // which ones survived reading.
    trace.flags = 0x41 + static_cast<uint32_t>(t);
    trace.voltageChannel = 1;
    trace.currentChannel = 0;
    trace.outputChannel = 2;
    // Two voltage ranges against one current range make the two counts distinguishable; the
    // trace's later offsets shift by four bytes per range.
    trace.voltageRanges = {3.0F, 1.0F};
    trace.currentRanges = {static_cast<float>(0.01 / b)};
    trace.extVoltageGain = 2.5F;
    trace.extCurrentGain = 0.5F;
    trace.shortRL = {b, 1e-9};
    trace.openRC = {1e18, 2e-15};
    trace.loadRC = {1000, b * 1e-12};
    trace.short2TRL = {b, 3};
    trace.open2TRC = {b, 4};
    trace.load2TRC = {b, 5};
    trace.voltageOffset = 0.25;
    trace.currentOffset = -0.5;
    for (size_t j = 0; j < points; ++j) {
      const double x = static_cast<double>(j + 1);
      trace.frequency[j] = 100 * x;
      trace.shortData[j] = {b + x, -x};
      trace.openData[j] = {b * x, 1e9};
      trace.loadData[j] = {1000 + x, b};
      trace.commonModeData[j] = {x, x};
      trace.short2TData[j] = {b, 2 * x};
      trace.load2TData[j] = {3 * x, b};
    }
    set.traces.push_back(trace);
  }
  return set;
}

// Serialises through the writer under test, so tests that alter the result start from a blob the
// reader accepts.
Bytes blobOf(const CalibTraces& set) {
  Bytes blob;
  set.calibTracesToBlob(blob);
  return blob;
}

// Exceptions of the parser pass through; the error tests wrap this call in messageOf to get their
// text.
CalibTraces read(const Bytes& blob) {
  CalibTraces set;
  set.parseCalibTraceBlob(blob);
  return set;
}

TEST(CalibBlob, LayoutOfTheWriter) {
  // A set without traces writes nothing at all, not even a header.
  EXPECT_TRUE(blobOf(CalibTraces()).empty());
  const CalibTraces set = sampleSet(2, 3, 2);
  const Bytes blob = blobOf(set);
  // 440 + 8n header, then per trace 164 + 4v + 4c + 104p.
  const size_t traceBytes = 164 + 4 * 2 + 4 * 1 + 104 * 3;
  ASSERT_EQ(blob.size(), 440 + 16 + 2 * traceBytes);
  EXPECT_EQ(peek<uint32_t>(blob, 0), blob.size());
  EXPECT_EQ(peek<uint32_t>(blob, 4), 1U);
  // The header length leaves out the first eight bytes, the blob size and version: 448 here, while
  // the first trace begins at 456.
  EXPECT_EQ(peek<uint32_t>(blob, 8), 432U + 16);
  EXPECT_EQ(peek<uint32_t>(blob, 12), 7U);
  EXPECT_EQ(peek<uint32_t>(blob, 16), 2U);
  // The device field is eight bytes wide and padded with zeros, so the comparison names the length
  // to include the last zero.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(blob.data() + 24), 8), std::string("dev1234\0", 8));
  EXPECT_EQ(peek<double>(blob, 144), 5e6);
  EXPECT_EQ(peek<uint32_t>(blob, 160), 2U);
  // Delays start at 168, so the second one lies at 176. The count of 4-terminal pairs follows at
  // 168 + 2 * 8 = 184.
  EXPECT_EQ(peek<double>(blob, 176), 2e-9);
  EXPECT_EQ(peek<uint32_t>(blob, 184), 8U);
  EXPECT_EQ(peek<double>(blob, 192 + 16 * 2), 0.00001);  // third 4-terminal pair: (1e-5 A, 1 kHz)
  // Eight pairs of 16 bytes from 192 end at 320, where the count of the second list stands; its
  // pairs run from 328 to 456.
  EXPECT_EQ(peek<uint32_t>(blob, 320), 8U);
  const size_t t = 456;
  // The trace end and the condition end are offsets from the start of the blob, not lengths: here
  // 456 + 488 = 944 and 456 + 40 + 128 = 624.
  EXPECT_EQ(peek<uint32_t>(blob, t), t + traceBytes);
  EXPECT_EQ(peek<uint32_t>(blob, t + 4), t + 40 + 128);
  EXPECT_EQ(peek<uint32_t>(blob, t + 8), 0x41U);
  EXPECT_EQ(peek<float>(blob, t + 20), 3.0F);
  // The condition block begins after 20 fixed bytes, two voltage ranges (8), two 4-byte fields (8)
  // and one current range (4), which makes 40.
  const size_t k = t + 40;
  EXPECT_EQ(peek<double>(blob, k + 16), 1e18);
  EXPECT_EQ(peek<float>(blob, k + 52), 2.5F);
  EXPECT_EQ(peek<double>(blob, k + 120), 5.0);
  EXPECT_EQ(peek<uint32_t>(blob, k + 128), 3U);
  EXPECT_EQ(peek<uint32_t>(blob, k + 132), 104U);
  // Records begin at k + 136, behind the point count and the record size. One record of 104
  // further on, 96 is the offset of the record's last double.
  EXPECT_EQ(peek<double>(blob, k + 136 + 104 + 96), 1.0) << "record 1, imaginary part of the 2-terminal load";
}

TEST(CalibBlob, RoundTripKeepsEveryStoredField) {
  CalibTraces set = sampleSet(2, 4);
  // Forty characters go into a field of 32, so the last eight are cut.
  set.header.comment = std::string(40, 'c');  // longer than its field
  // The text fills all eight bytes and leaves no terminating zero, so the reader has to stop at
  // the field's width.
  set.header.device = "devABCDEFGH";          // as long as its field and more
  set.traces[1].currentChannel = 0;
  const CalibTraces back = read(blobOf(set));
  EXPECT_EQ(back.header.comment, std::string(32, 'c'));
  EXPECT_EQ(back.header.device, "devABCDE");
  EXPECT_EQ(back.header.preamp, "pre");
  EXPECT_EQ(back.header.time, set.header.time);
  EXPECT_EQ(back.header.lastInternalCalib, "yesterday");
  EXPECT_EQ(back.header.mode, ImpedanceCalibModeSOL);
  EXPECT_EQ(back.header.points, 4);
  EXPECT_EQ(back.header.compDelay, set.header.compDelay);
  EXPECT_EQ(back.header.freqLimit4T, set.header.freqLimit4T);
  EXPECT_EQ(back.header.freqLimit2T, set.header.freqLimit2T);
  // sampleSet sets neither of these header fields; the expected values are the channels of its
  // traces, 0 for current and 1 for voltage.
  EXPECT_EQ(back.header.currentInput, 0);
  EXPECT_EQ(back.header.voltageInput, 1);
  ASSERT_EQ(back.traces.size(), 2U);
  for (size_t t = 0; t < 2; ++t) {
    const auto& a = set.traces[t];
    const auto& b = back.traces[t];
    EXPECT_EQ(b.flags, a.flags);
    EXPECT_EQ(b.voltageRanges, a.voltageRanges);
    EXPECT_EQ(b.currentRanges, a.currentRanges);
    EXPECT_EQ(b.outputChannel, a.outputChannel);
    EXPECT_EQ(b.extVoltageGain, a.extVoltageGain);
    EXPECT_EQ(b.extCurrentGain, a.extCurrentGain);
    EXPECT_EQ(b.shortRL, a.shortRL);
    EXPECT_EQ(b.openRC, a.openRC);
    EXPECT_EQ(b.loadRC, a.loadRC);
    EXPECT_EQ(b.short2TRL, a.short2TRL);
    EXPECT_EQ(b.open2TRC, a.open2TRC);
    EXPECT_EQ(b.load2TRC, a.load2TRC);
    EXPECT_EQ(b.voltageOffset, a.voltageOffset);
    EXPECT_EQ(b.currentOffset, a.currentOffset);
    // Exact equality is right because the doubles are stored bit for bit. It also needs data
    // without NaN, which never equals itself.
    EXPECT_EQ(b.frequency, a.frequency);
    EXPECT_EQ(b.shortData, a.shortData);
    EXPECT_EQ(b.openData, a.openData);
    EXPECT_EQ(b.loadData, a.loadData);
    EXPECT_EQ(b.commonModeData, a.commonModeData);
    EXPECT_EQ(b.short2TData, a.short2TData);
    EXPECT_EQ(b.load2TData, a.load2TData);
    // A read trace's interpolation is prepared when a value is first asked for.
    CalibTraces::CalibTrace asked = b;
    CalibTraces::CalibTrace prepared = a;
    // The written trace is prepared by hand, while the copy of the read one is not. Equal results
    // show that the preparation on first use gives the same coefficients.
    prepared.precalc();
    // With frequencies 100, 200, 300 and 400 this is 250, between two points, so the interpolation
    // itself is exercised. The index 2 passed below is the point just above it.
    const double middle = (a.frequency[1] + a.frequency[2]) / 2;
    EXPECT_EQ(asked.loadInterpolator.interpolateImpl(asked.frequency, asked.loadData, 2, middle),
              prepared.loadInterpolator.interpolateImpl(prepared.frequency, prepared.loadData, 2, middle));
  }
}

TEST(CalibBlob, WriterNormalisesLimitListsAndShortData) {
  CalibTraces set = sampleSet(1, 3);
  // Three pairs are filled up to eight with zeros, so the third keeps its default and the fourth
  // reads {0, 0}.
  set.header.freqLimit4T.resize(3);
  // Eleven pairs are cut to eight. They are all alike, so the check of index 7 shows that the last
  // slot is filled from the list.
  set.header.freqLimit2T.assign(11, {9, 9});
  // Records have a fixed size, so the two points without a value still take their room. They are
  // written as NaN, which keeps them apart from a measured zero.
  set.traces[0].load2TData.resize(1);
  const CalibTraces back = read(blobOf(set));
  ASSERT_EQ(back.header.freqLimit4T.size(), 8U);
  EXPECT_EQ(back.header.freqLimit4T[2], (CalibTraces::Pair{0.00001, 1000}));
  EXPECT_EQ(back.header.freqLimit4T[3], (CalibTraces::Pair{0, 0}));
  ASSERT_EQ(back.header.freqLimit2T.size(), 8U);
  EXPECT_EQ(back.header.freqLimit2T[7], (CalibTraces::Pair{9, 9}));
  ASSERT_EQ(back.traces[0].load2TData.size(), 3U);
  EXPECT_FALSE(std::isnan(back.traces[0].load2TData[0].real()));
  EXPECT_TRUE(std::isnan(back.traces[0].load2TData[1].real()));
}

TEST(CalibBlob, HeaderChecksInOrder) {
  const Bytes good = blobOf(sampleSet(1, 2));
  LogCapture capture;
  struct Case {
    Bytes blob;
    const char* text;
  };
  // Size and version take eight bytes, so seven can't hold both.
  Bytes tooShort(7, 0);
  Bytes sizeOff = good;
  poke<uint32_t>(sizeOff, 0, static_cast<uint32_t>(good.size() + 1));
  Bytes version2 = good;
  poke<uint32_t>(version2, 4, 2);
  Bytes noHeader(135, 0);
  // The size field has to match, or the length check would fire first. The version stays 0, which
  // is accepted, so the header check is the one reached.
  poke<uint32_t>(noHeader, 0, 135);
  const std::vector<Case> cases = {
      {tooShort, "Calibration blob is missing size and version."},
      {sizeOff, "Illegal length of calibration blob."},
      {version2, "Calibration format is not yet supported by current software."},
      {noHeader, "Calibration format does not contain a header."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(messageOf([&] { read(c.blob); }), c.text);
  }
  // The exception text names no sizes; both numbers appear only in the log.
  EXPECT_NE(capture.text().find("Size of data = " + std::to_string(good.size()) +
                                " different from size value in blob = " + std::to_string(good.size() + 1) + "."),
            std::string::npos);
  // Versions 0 and 1 are read; the header's version comes from offset 20.
  Bytes version0 = good;
  // The version at offset 4 governs whether the blob is accepted, while the one at 20 is merely
  // stored, so a 5 there is no error.
  poke<uint32_t>(version0, 4, 0);
  poke<uint32_t>(version0, 20, 5);
  EXPECT_EQ(read(version0).header.version, 5U);
}

// A blob written by hand with a header block of length B (no delays or limits past what B covers), one trace
// with a condition block of length L and records of size R.
Bytes handBlob(uint32_t headerLength, uint32_t conditionLength, uint32_t recordSize, uint32_t points,
               uint32_t mode = 7, float currentRange = 0.01F) {
  // The eight extra bytes are the size and version, which the header length doesn't count. Zero
  // filling leaves the texts empty and the delay and limit counts at 0 wherever the header reaches
  // them.
  Bytes b(headerLength + 8, 0);
  poke<uint32_t>(b, 4, 1);
  poke<uint32_t>(b, 8, headerLength);
  poke<uint32_t>(b, 12, mode);
  poke<uint32_t>(b, 16, 1);
  poke<uint32_t>(b, 20, 1);
  // Start, stop and points occupy offsets 136 to 160. A header of 144 ends at 152, so its point
  // count would fall into the first trace.
  if (headerLength >= 160) {
    poke<double>(b, 136, 11);
    poke<double>(b, 144, 22);
    poke<int64_t>(b, 152, points);
  }
  const size_t t = b.size();
  // With one range of each kind the condition block begins at t + 36, four bytes earlier than in
  // the sample set with its two voltage ranges.
  const size_t k = t + 28 + 4 + 4;
  const size_t conditionEnd = k + conditionLength;
  // Eight bytes hold the point count and record size. The cast makes the product a size_t
  // multiplication, so it isn't limited to 32 bits.
  const size_t end = conditionEnd + 8 + static_cast<size_t>(recordSize) * points;
  b.resize(end, 0);
  poke<uint32_t>(b, t, static_cast<uint32_t>(end));
  poke<uint32_t>(b, t + 4, static_cast<uint32_t>(conditionEnd));
  poke<uint32_t>(b, t + 16, 1);
  poke<float>(b, t + 20, 3.0F);
  poke<uint32_t>(b, t + 24, 0);
  poke<uint32_t>(b, t + 28, 1);
  poke<float>(b, t + 32, currentRange);
  poke<double>(b, k, 1.0);         // shortRL.r
  poke<double>(b, k + 16, 2.0);    // openRC.r
  poke<double>(b, k + 32, 3.0);    // loadRC.r
  // A field is written only if the chosen block covers it; otherwise the value would land in the
  // point count or the records behind.
  if (conditionLength >= 80) poke<double>(b, k + 64, 0.5);
  if (conditionLength >= 128) poke<double>(b, k + 80, 7.0);
  poke<uint32_t>(b, conditionEnd, points);
  poke<uint32_t>(b, conditionEnd + 4, recordSize);
  for (uint32_t j = 0; j < points; ++j) {
    const size_t r = conditionEnd + 8 + static_cast<size_t>(j) * recordSize;
    poke<double>(b, r, 100.0 * (j + 1));
    // Each double holds its own offset within the record, so an expected Complex(56, 64) tells
    // directly which bytes were read.
    for (size_t f = 8; f + 8 <= recordSize; f += 8) poke<double>(b, r + f, static_cast<double>(f));
  }
  // The total size goes in last, as it's known only after the resize.
  poke<uint32_t>(b, 0, static_cast<uint32_t>(b.size()));
  return b;
}

TEST(CalibBlob, ShorterHeaderConditionAndRecordForms) {
  {
    LogCapture capture;
    // The shortest header form: sweep, delays and limits lie outside it, so the sweep keeps its
    // default start of 1000 and the limits are filled with defaults, which is logged.
    const CalibTraces set = read(handBlob(144, 128, 104, 2));
    EXPECT_EQ(set.header.start, 1000) << "B 144 keeps the sweep";
    EXPECT_TRUE(set.header.compDelay.empty());
    EXPECT_EQ(set.header.freqLimit4T.size(), 8U);
    EXPECT_EQ(set.header.freqLimit4T[0], (CalibTraces::Pair{0.01, 1e7}));
    ASSERT_EQ(set.traces.size(), 1U);
    EXPECT_NE(capture.text().find("Wrote default frequency limits"), std::string::npos);
  }
  {
    const CalibTraces set = read(handBlob(160, 128, 104, 2));
    EXPECT_EQ(set.header.start, 11);
    EXPECT_EQ(set.header.stop, 22);
    EXPECT_EQ(set.header.points, 2);
    EXPECT_EQ(set.header.freqLimit2T.size(), 8U) << "defaults";
  }
  {
    // A condition block of 64 bytes ends before the voltage offset and the 2-terminal values. The
    // offset becomes 0 and the 2-terminal values are copied from the 4-terminal ones.
    const CalibTraces set = read(handBlob(144, 64, 104, 2));
    const auto& t = set.traces.at(0);
    EXPECT_EQ(t.voltageOffset, 0);
    EXPECT_EQ(t.short2TRL, t.shortRL);
    EXPECT_EQ(t.open2TRC, t.openRC);
    EXPECT_EQ(t.load2TRC, t.loadRC);
  }
  {
    // Eighty bytes add the offsets but not the 2-terminal values, which start at 80, so those are
    // still copied.
    const CalibTraces set = read(handBlob(144, 80, 104, 2));
    EXPECT_EQ(set.traces.at(0).voltageOffset, 0.5);
    EXPECT_EQ(set.traces.at(0).short2TRL, set.traces.at(0).shortRL);
  }
  {
    const CalibTraces set = read(handBlob(144, 140, 104, 2));  // bytes past 128 skipped
    EXPECT_EQ(set.traces.at(0).short2TRL.first, 7.0);
  }
  {
    // A record of 72 bytes is the frequency and four complex values. Both 2-terminal arrays still
    // get an element per point, filled with NaN.
    const CalibTraces set = read(handBlob(144, 128, 72, 3));
    const auto& t = set.traces.at(0);
    EXPECT_TRUE(std::isnan(t.short2TData[2].real()));
    EXPECT_TRUE(std::isnan(t.load2TData[0].real()));
    EXPECT_EQ(t.commonModeData[1], Complex(56, 64));
  }
  {
    // Sixteen bytes more bring in the 2-terminal short at 72 and 80, while the load stays NaN.
    const CalibTraces set = read(handBlob(144, 128, 88, 3));
    const auto& t = set.traces.at(0);
    EXPECT_EQ(t.short2TData[1], Complex(72, 80));
    EXPECT_TRUE(std::isnan(t.load2TData[0].real()));
  }
  {
    const CalibTraces set = read(handBlob(144, 128, 120, 2));  // longer records: the rest skipped
    const auto& t = set.traces.at(0);
    EXPECT_EQ(t.load2TData[1], Complex(88, 96));
    // The second frequency, 200, is found only if the reader steps by the stated 120 bytes and not
    // by the 104 it uses.
    EXPECT_EQ(t.frequency[1], 200);
  }
}

TEST(CalibBlob, LowCurrentInternalRangesTakeTheSeriesImpedance) {
  struct Case {
    uint32_t mode;
    float range;
    bool replaced;
  };
  // Both conditions are needed: mode 16 and a small enough current range. 1e-6 is replaced and
  // 2e-6 is not, and in mode 7 even 1e-6 keeps the stored value.
  for (const Case& c : {Case{16, 1e-6F, true}, Case{16, 2e-6F, false}, Case{7, 1e-6F, false}}) {
    const CalibTraces set = read(handBlob(144, 128, 104, 2, c.mode, c.range));
    const auto& t = set.traces.at(0);
    // Without the replacement the records give Complex(72, 80), so the comparison with 800 can't
    // be true by chance.
    EXPECT_EQ(t.short2TData[0] == Complex(800, 0), c.replaced) << c.mode << " " << c.range;
  }
}

TEST(CalibBlob, TracesThatFailTheCheckAreDroppedAndChannelsCompared) {
  CalibTraces set = sampleSet(3, 2);
  set.traces[0].frequency.clear();
  // A differing channel is only logged. The trace stays, and the header keeps the input of the
  // first trace that was read, 0 and not 8.
  set.traces[2].currentChannel = 8;
  LogCapture capture;
  const CalibTraces back = read(blobOf(set));
  ASSERT_EQ(back.traces.size(), 2U) << "the next trace is found at the dropped one's end";
  EXPECT_EQ(back.traces[0].flags, 0x42U);
  EXPECT_EQ(back.header.currentInput, 0);
  EXPECT_NE(capture.text().find("Current or voltage input differs between calibration traces."), std::string::npos);
}

TEST(CalibBlob, HostileBlobsEndInTheReadersErrors) {
  const Bytes good = blobOf(sampleSet(2, 3, 1));
  // One delay instead of two moves the first trace to 440 + 8 = 448, and the count of limit pairs
  // from 184 to 176.
  const size_t t = 448;  // first trace
  const size_t k = t + 40;  // its condition block (two voltage ranges, one current range)
  struct Case {
    const char* name;
    std::function<void(Bytes&)> forge;
    const char* text;
  };
  // Several values sit right at a limit: 63 and 71 are one below the shortest condition block and
  // record, and 4 points are one more than fit. Others would wrap in 32 bits: 0x40000000 ranges of
  // four bytes and 0x20000000 delays of eight both come to 2^32, which is 0, so the size has to be
  // checked without that overflow.
  const std::vector<Case> cases = {
      {"zero trace end", [&](Bytes& b) { poke<uint32_t>(b, t, 0); }, "Calibration format does not contain block length."},
      {"zero condition end", [&](Bytes& b) { poke<uint32_t>(b, t + 4, 0); },
       "Calibration format does not contain block length."},
      {"condition block of 63", [&](Bytes& b) { poke<uint32_t>(b, t + 4, static_cast<uint32_t>(k + 63)); },
       "Illegal trace condition end address."},
      {"backward condition end", [&](Bytes& b) { poke<uint32_t>(b, t + 4, static_cast<uint32_t>(t)); },
       "Illegal trace condition end address."},
      {"condition end past the trace", [&](Bytes& b) { poke<uint32_t>(b, t + 4, peek<uint32_t>(b, t) + 8); },
       "Illegal trace condition end address."},
      {"points past the trace end", [&](Bytes& b) { poke<uint32_t>(b, k + 128, 4); }, "Illegal trace end address."},
      {"forged point count", [&](Bytes& b) { poke<uint32_t>(b, k + 128, 0xffffffffU); },
       "Illegal trace end address."},
      {"record size 0", [&](Bytes& b) { poke<uint32_t>(b, k + 132, 0); },
       "Illegal point record size in calibration blob."},
      {"record size 71", [&](Bytes& b) { poke<uint32_t>(b, k + 132, 71); },
       "Illegal point record size in calibration blob."},
      {"huge record size", [&](Bytes& b) { poke<uint32_t>(b, k + 132, 0xfffffff0U); }, "Illegal trace end address."},
      {"backward trace end", [&](Bytes& b) { poke<uint32_t>(b, t, static_cast<uint32_t>(t)); },
       "Illegal trace end address."},
      {"trace end past the blob", [&](Bytes& b) { poke<uint32_t>(b, t, 0xfffffff0U); }, "Illegal trace end address."},
      {"forged voltage range count", [&](Bytes& b) { poke<uint32_t>(b, t + 16, 0x40000000U); },
       "Calibration blob is truncated."},
      {"forged current range count", [&](Bytes& b) { poke<uint32_t>(b, t + 32, 0xffffffffU); },
       "Calibration blob is truncated."},
      {"forged delay count", [&](Bytes& b) { poke<uint32_t>(b, 160, 0x20000000U); }, "Calibration blob is truncated."},
      {"forged pair count", [&](Bytes& b) { poke<uint32_t>(b, 176, 0xffffffffU); }, "Calibration blob is truncated."},
      {"forged trace count", [&](Bytes& b) { poke<uint32_t>(b, 16, 0xffffffffU); }, "Calibration blob is truncated."},
      {"header block past the end", [&](Bytes& b) { poke<uint32_t>(b, 8, 0xfffffff0U); },
       "Calibration blob is truncated."},
  };
  for (const Case& c : cases) {
    // Each case changes a fresh copy, so the damage doesn't add up. The length stays the same, so
    // the size field still matches and the length check is passed.
    Bytes blob = good;
    c.forge(blob);
    EXPECT_EQ(messageOf([&] { read(blob); }), c.text) << c.name;
  }
  // Every truncation of a good blob (with its size field matching) fails cleanly.
  for (size_t n = 8; n < good.size(); n += 7) {
    // Steps of 7 share no factor with 4 or 8, so the cuts fall at every alignment within a field
    // and not only on field borders.
    Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
    // Without the corrected size field, the length check would reject each cut before the deeper
    // checks are reached.
    poke<uint32_t>(cut, 0, static_cast<uint32_t>(n));
    // messageOf answers with this marker when nothing was thrown. Any error text will do, since
    // the check that fires depends on where the cut falls.
    EXPECT_NE(messageOf([&] { read(cut); }), "<no exception>") << n;
  }
}

}  // namespace
}  // namespace oxmira
