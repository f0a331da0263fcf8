// Scope record processing without a module: block assembly, segment bookkeeping, history, averaging,
// trigger alignment with resampling, spectra and the vector shots of the newest family, each fed waves or
// vectors built from formulas of the sample index.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "errors/exception.h"
#include "logging/log_capture.h"
#include "logging/throttle.h"
#include "modules/common/chunk_name_generator.h"
#include "api/common/event_allocator.h"
#include "modules/scope/kvt_data_processor.h"
#include "modules/scope/node_data_processor.h"
#include "modules/scope/real_fft_scope_processor.h"
#include "modules/scope/scope_averager.h"
#include "modules/scope/scope_processor.h"
#include "modules/scope/time_domain_scope_processor.h"
#include "nodes/common/chunk_header.h"
#include "nodes/common/core_scope_channels.h"
#include "nodes/common/results/kvt_vector_data.h"
#include "support/exception_message.h"

namespace oxmira {
namespace {

using logging::testing::LogCapture;

// The tick length is that of a 60 MHz clock, and a sample lasts 16 ticks. Every conversion between
// samples and timestamps below rests on this ratio: 8 samples span 128 ticks, and a trigger 4
// ticks past a sample lies a quarter sample away.
constexpr double kTimeBase = 1.0 / 60e6;
constexpr double kDt = 16 * kTimeBase;

// The module's side of the processors: settings, status, target node and the shared helpers.
struct Rig {
  // Tests set the settings before they call assembler() or context(), because the processor is
  // made from the context at that point. Results come back through status and target, which the
  // tests read after feeding blocks.
  ScopeSettings settings;
  ScopeStatus status;
  std::shared_ptr<ScopeNode> target = std::make_shared<ScopeNode>(true);
  std::shared_ptr<ChunkNameGenerator> names = std::make_shared<ChunkNameGenerator>();
  std::shared_ptr<TimeTracker> tracker = TimeTracker::makeShared();

  ScopeProcessorContext context() { return {settings, status, target, names, tracker}; }
  ScopeAssembler assembler() { return ScopeAssembler(makeScopeProcessor(context())); }
  // Counts chunks by their finished flag, so a record that is still filling, or was left
  // half-filled, adds to target->size() but not to this number. Tests compare the two to tell
  // begun records from completed ones.
  size_t finishedRecords() const {
    size_t n = 0;
    for (const auto& chunk : *target) {
      n += (chunk->headerOrEmpty().flags & kChunkFinished) != 0 ? 1 : 0;
    }
    return n;
  }
  // Refers to data inside the target's last chunk, so a block must have begun a record first:
  // back() on empty data is undefined. Ask again after appending more, since the newest record may
  // then be another one.
  const CoreScopeWave& lastRecord() const { return target->lastDataChunk().data.back(); }
};

// One block of a segment: float samples value(k, i) of `channels` channels (channel after channel), sample i
// of the block being sample `first` + i of the segment.
struct BlockShape {
  // Tests fill these fields by position, so their order must not change. For example {0, 1, b, b
  // == 3, 12, 3 * b, 3, 2} is block b of the single segment 0, marked as last at b = 3, carrying 3
  // of 12 samples from sample 3 * b on, for 2 channels.
  uint32_t segment = 0;
  uint32_t totalSegments = 1;
  uint32_t block = 0;
  bool marker = true;
  // Counted per channel and per segment, as are first and count: two channels of 8 samples put 16
  // values into the block.
  uint64_t totalSamples = 8;
  uint32_t first = 0;
  uint32_t count = 8;
  uint32_t channels = 1;
  // Blocks of one record share this number. A continuation block with another one is refused.
  uint32_t sequence = 7;
  // The low two bits choose the storage: 0 is int16, 1 is int32, 2 is float. Adding 4 marks the
  // samples as interleaved between channels.
  uint8_t format = 2;
};

// The channel offset of 100 makes a misplaced channel visible: sample 2 is 2 in channel 0 and 102
// in channel 1. The index counts within the segment, so each segment repeats the same values.
float sampleValue(uint32_t channel, uint64_t i) {
  return static_cast<float>(100 * channel + i);
}

CoreScopeWave block(const BlockShape& s) {
  CoreScopeWave b(kTimeBase);
  b.dt = kDt;
  b.sampleformat = s.format;
  b.enabledchannels = s.channels;
  // Channels are enabled from 0 upwards without gaps. The scaling is left untouched here, so the
  // default scaling applies to these blocks; the scaling tests depend on that.
  for (uint32_t k = 0; k < s.channels; ++k) {
    b.channelenable[k] = 1;
    b.channeloffset[k] = 0;
  }
  b.segmentnumber = s.segment;
  b.totalsegments = s.totalSegments;
  b.blocknumber = s.block;
  b.blockmarker = s.marker ? 1 : 0;
  b.totalsamples = s.totalSamples;
  b.samplecount = s.count;
  b.sequencenumber = s.sequence;
  // Time runs on across segments and blocks. Sample 0 of segment 1 with 8 samples per segment gets
  // 1000 + 16 * 8 = 1128, and a block of 8 samples from there ends at timestamp 1256, one sample
  // interval past its last sample.
  b.firstsampletimestamp = 1000 + 16 * (s.segment * s.totalSamples + s.first);
  b.timestamp = b.firstsampletimestamp + 16 * s.count;
  // The trigger falls exactly on the first sample, so no resampling shift arises unless a test
  // moves it.
  b.triggertimestamp = b.firstsampletimestamp;
  for (uint32_t k = 0; k < s.channels; ++k) {
    for (uint32_t i = 0; i < s.count; ++i) {
      const float v = sampleValue(k, s.first + i);
      // Masking with 3 ignores the interleaving bit: format 4 still fills the int16 samples. The
      // values are written channel after channel in any case, so a test of interleaved input has
      // to replace them.
      if ((s.format & 3) == 0) {
        b.int16Samples.push_back(static_cast<int16_t>(v));
      } else if ((s.format & 3) == 1) {
        b.int32Samples.push_back(static_cast<int32_t>(v));
      } else {
        b.floatSamples.push_back(v);
      }
    }
  }
  return b;
}

// A whole segment in one block.
CoreScopeWave segment(uint32_t number, uint32_t totalSegments, uint64_t samples = 8) {
  // The block is number 0 and carries the end marker, so a single call to appendScopeBlock both
  // starts and ends the segment. The sample count has to fit 32 bits.
  return block({number, totalSegments, 0, true, samples, 0, static_cast<uint32_t>(samples)});
}

TEST(ScopeAssembly, BlocksJoinIntoSegmentsOrAreDropped) {
  struct Case {
    const char* name;
    std::vector<CoreScopeWave> blocks;
    // What appendScopeBlock returns for each block: true where a segment ends, even if that
    // segment was found invalid. Blocks refused outright, such as one of unknown format, give
    // false despite their end marker.
    std::vector<bool> ends;
    size_t records;
    const char* logged;
  };
  // Pieces of one segment of 9 samples. Blocks that cover 0 to 2, 3 to 5 and 6 to 8 in order make
  // it whole.
  auto part = [](uint32_t number, bool marker, uint32_t first, uint32_t count) {
    return block({0, 1, number, marker, 9, first, count});
  };
  CoreScopeWave foreign = part(1, false, 3, 3);
  foreign.sequencenumber = 8;
  // Starts at sample 3 with 7 samples, which makes 10 in a segment of 9.
  CoreScopeWave overfull = part(1, true, 3, 7);
  CoreScopeWave zeroSegments = part(0, true, 0, 9);
  zeroSegments.totalsegments = 0;
  CoreScopeWave claimsMore = part(0, true, 0, 9);
  // The header still says 9 samples while 5 are stored, so copying by the header's count would
  // read past the end of the data.
  claimsMore.floatSamples.resize(5);
  CoreScopeWave format3 = part(0, true, 0, 9);
  format3.sampleformat = 3;
  CoreScopeWave huge = part(0, true, 0, 9);
  // A total of 2^40 samples must be turned down from the header, before any room is made for it.
  huge.totalsamples = uint64_t{1} << 40;
  const std::vector<Case> cases = {
      {"three blocks", {part(0, false, 0, 3), part(1, false, 3, 3), part(2, true, 6, 3)}, {false, false, true}, 1, ""},
      {"a lost block invalidates the segment",
       {part(0, false, 0, 3), part(2, true, 6, 3)},
       {false, true},
       0,
       "Inconsistent segment assembly detected, ignoring segment."},
      {"a continuation without a start", {part(1, true, 3, 6)}, {false}, 0, ""},
      {"a block of another record",
       {part(0, false, 0, 3), foreign},
       {false, false},
       0,
       "Detected non-matching sequence in continuation scope block."},
      {"more samples than the segment holds",
       {part(0, false, 0, 3), overfull},
       {false, true},
       0,
       "Actual number of samples in scope blocks exceeds 'totalSamples'. Invalidating scope shot."},
      {"a record of 0 segments is one segment", {zeroSegments}, {true}, 1, ""},
      {"a header claiming more samples than the block holds",
       {claimsMore},
       {true},
       0,
       "Scope block holds fewer samples than its header claims"},
      {"an unknown sample format", {format3}, {false}, 0, "Unknown scope sample format 3"},
      {"a segment too large to hold", {huge}, {false}, 0, "larger than a scope record can be"},
  };
  for (const Case& c : cases) {
    // Each case gets its own rig and assembler, so a segment left open by one case cannot be
    // continued by the next.
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.settings.mode = 0;
    ScopeAssembler assembler = rig.assembler();
    LogCapture capture;
    for (size_t i = 0; i < c.blocks.size(); ++i) {
      EXPECT_EQ(assembler.appendScopeBlock(c.blocks[i]), c.ends[i]) << i;
    }
    EXPECT_EQ(rig.finishedRecords(), c.records);
    EXPECT_NE(capture.text().find(c.logged), std::string::npos) << capture.text();
    if (c.records == 1) {
      const CoreScopeWave& record = rig.lastRecord();
      ASSERT_EQ(record.floatSamples.size(), 9U);
      // Consecutive values 0 to 8 show that each block was written at its own offset, with no gap
      // or overlap where blocks meet.
      for (uint32_t i = 0; i < 9; ++i) {
        EXPECT_EQ(record.floatSamples[i], sampleValue(0, i));
      }
    }
  }
}

TEST(ScopeAssembly, InterleavedSamplesAreStoredChannelAfterChannel) {
  Rig rig;
  rig.settings.mode = 0;
  ScopeAssembler assembler = rig.assembler();
  // Format 4 is interleaved int16, here with two samples on each of two channels. The values made
  // by block() are replaced by pairs: 10 and 20 are sample 0 of channels 0 and 1, 11 and 21 are
  // sample 1.
  CoreScopeWave b = block({0, 1, 0, true, 2, 0, 2, 2, 7, 4});
  b.int16Samples = {10, 20, 11, 21};
  EXPECT_TRUE(assembler.appendScopeBlock(b));
  const CoreScopeWave& record = rig.lastRecord();
  // The stored format is 0, not 4: once the channels are separated the interleaving bit has to go,
  // or a reader would separate them a second time.
  EXPECT_EQ(record.sampleformat, 0);
  EXPECT_EQ(std::vector<int16_t>(record.int16Samples.begin(), record.int16Samples.end()),
            (std::vector<int16_t>{10, 11, 20, 21}));
  // Without scaling of its own a channel gets the default: external scaling over full scale.
  EXPECT_FLOAT_EQ(record.channelscaling[0], 1.0F / 32768.0F);
}

TEST(ScopeAssembly, DefaultScalingFollowsTheExternalScaling) {
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode);
    Rig rig;
    rig.settings.mode = mode;
    rig.settings.externalScaling = 2.0;
    ScopeAssembler assembler = rig.assembler();
    // Format 1 holds int32 samples, whose full scale is 2^31. The segment comes in two blocks of
    // two samples, so sample 3, checked below, belongs to the second block.
    assembler.appendScopeBlock(block({0, 1, 0, false, 4, 0, 2, 1, 7, 1}));
    assembler.appendScopeBlock(block({0, 1, 1, true, 4, 2, 2, 1, 7, 1}));
    const CoreScopeWave& record = rig.lastRecord();
    if (mode == 0) {
      // Mode 0 passes raw samples on and leaves the factor in channelscaling for the reader to
      // apply.
      EXPECT_FLOAT_EQ(record.channelscaling[0], static_cast<float>(2.0 / 2147483648.0));
    } else {
      // In place the record holds physical values: 2 / 2^31 per raw unit.
      EXPECT_FLOAT_EQ(record.floatSamples[3], static_cast<float>(3 * 2.0 / 2147483648.0));
    }
  }
}

TEST(ScopeAssembly, AChangedAcquisitionRestartsTheRecord) {
  Rig rig;
  ScopeAssembler assembler = rig.assembler();
  // True reports the end of the segment, not of the record, which still waits for segment 1.
  EXPECT_TRUE(assembler.appendScopeBlock(segment(0, 2)));
  // The next segment comes with another sample interval: the half-filled record is left, a new one begins.
  CoreScopeWave changed = segment(1, 2);
  changed.dt = 2 * kDt;
  LogCapture capture;
  EXPECT_TRUE(assembler.appendScopeBlock(changed));
  // Segment 0 is the expected one because the record was begun anew; within the old record segment
  // 1 would have been next.
  EXPECT_NE(capture.text().find("Segments lost: received segment 1, expected 0"), std::string::npos);
  // The half-filled record stays in the target beside the new one.
  EXPECT_EQ(rig.target->size(), 2U);
}

// Segments and records are held in rooms that grow with the samples that arrive: channels stay one after the
// other, in every mode, whether a segment comes in one block or in several.
TEST(ScopeAssembly, ChannelsStayInPlaceWhileTheirRoomsGrow) {
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode);
    Rig rig;
    rig.settings.mode = mode;
    ScopeAssembler assembler = rig.assembler();
    for (uint32_t b = 0; b < 4; ++b) {
      // Two channels of 12 samples come in four blocks of three. Channel 1 has to move up each
      // time the room of channel 0 grows, without losing the samples it already holds.
      EXPECT_EQ(assembler.appendScopeBlock(block({0, 1, b, b == 3, 12, 3 * b, 3, 2})), b == 3);
      if (mode == 0 && b < 3) {
        // Pass-through assembles in the record itself: it holds no more than twice what came, per channel.
        EXPECT_LE(rig.lastRecord().floatSamples.size(), 2 * 2 * 3 * (b + 1U));
      }
    }
    const CoreScopeWave& record = rig.lastRecord();
    ASSERT_EQ(record.floatSamples.size(), 24U);
    for (uint32_t k = 0; k < 2; ++k) {
      for (uint32_t i = 0; i < 12; ++i) {
        // In the finished record the channels lie 12 apart, so channel 1 starts at index 12
        // whatever room it had on the way.
        EXPECT_EQ(record.floatSamples[12 * k + i], sampleValue(k, i)) << k << " " << i;
      }
    }
  }
}

// What a header claims (2^20 samples of four channels, or a record of 2^18 segments) is no storage: a record
// takes room for the segments that came, and a segment number far beyond them is lost data.
TEST(ScopeAssembly, AHeaderAloneReservesNothing) {
  constexpr uint32_t kSegments = 1U << 18;
  {
    Rig rig;
    rig.settings.mode = 0;
    ScopeAssembler assembler = rig.assembler();
    // The time limit guards against clearing the claimed room on each block: 4 channels of 2^20
    // floats are 16 MiB, which would have to be filled 2000 times.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 2000; ++i) {
      // Each block is number 0 without an end marker, so it starts the segment over and the room
      // stays at the 4 * 8 values of one block instead of adding up.
      EXPECT_FALSE(assembler.appendScopeBlock(block({0, 1, 0, false, uint64_t{1} << 20, 0, 8, 4})));
      EXPECT_LE(rig.lastRecord().floatSamples.size(), 4U * 8U);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  for (int mode : {1, 3}) {
    SCOPED_TRACE(mode);
    Rig rig;
    rig.settings.mode = mode;
    ScopeAssembler assembler = rig.assembler();
    // In mode 3 a segment of 64 samples becomes 64 / 2 + 1 = 33 spectral bins.
    const uint64_t perSegment = mode == 1 ? 64 : 33;
    LogCapture capture;
    EXPECT_TRUE(assembler.appendScopeBlock(segment(0, kSegments, 64)));
    EXPECT_EQ(rig.lastRecord().floatSamples.size(), perSegment);
    // The record announces its full planned length while it stores a single segment, so a reader
    // must not take totalsamples for the number of values present.
    EXPECT_EQ(rig.lastRecord().totalsamples, kSegments * perSegment);
    // Making room up to this number would take 2^18 segments on the word of one header. The
    // segment is refused instead, and the record keeps its size and stays unfinished.
    EXPECT_TRUE(assembler.appendScopeBlock(segment(kSegments - 1, kSegments, 64)));
    EXPECT_NE(capture.text().find("Scope segment 262143 lies beyond the 1 segments received of its record"),
              std::string::npos)
        << capture.text();
    EXPECT_EQ(rig.lastRecord().floatSamples.size(), perSegment);
    EXPECT_EQ(rig.finishedRecords(), 0U);
    // Skipped until the next record, which is held as it comes.
    EXPECT_TRUE(assembler.appendScopeBlock(segment(1, kSegments, 64)));
    EXPECT_EQ(rig.lastRecord().floatSamples.size(), perSegment);
    for (uint32_t s = 0; s < 4; ++s) {
      // Segment 0 ends the skipping and starts a fresh record. All four segments arrive, so this
      // record is finished and holds 4 * perSegment values, while the abandoned one still does not
      // count.
      EXPECT_TRUE(assembler.appendScopeBlock(segment(s, 4, 64)));
    }
    EXPECT_EQ(rig.finishedRecords(), 1U);
    EXPECT_EQ(rig.lastRecord().floatSamples.size(), 4 * perSegment);
  }
}

// A record read while its segments come: the rooms it has so far, each channel in its own.
TEST(ScopeSegments, ARecordReadWhileItFillsShowsEachChannelInItsRoom) {
  Rig rig;
  ScopeAssembler assembler = rig.assembler();
  // Two of four segments, each with 8 samples on 2 channels, leave the record half full for the
  // checks that follow.
  for (uint32_t s : {0U, 1U}) {
    assembler.appendScopeBlock(block({s, 4, 0, true, 8, 0, 8, 2}));
  }
  const CoreScopeWave& filling = rig.lastRecord();
  EXPECT_FALSE(filling.isComplete());
  // While the record fills, samplecount tells how many samples per channel are there: 2 segments
  // of 8. Once it is complete the field goes back to 0, as checked further down.
  ASSERT_EQ(filling.samplecount, 16U);
  for (uint32_t k = 0; k < 2; ++k) {
    const auto channel = getChannelSamples<float>(filling, k);
    ASSERT_EQ(channel.size(), 16U);
    // Index 9 is sample 1 of segment 1, so the value is 1 in channel 0 and 101 in channel 1. With
    // channels placed by the final length of 32 instead of the present room, channel 1 would be
    // looked up in the wrong place.
    EXPECT_EQ(channel[9], sampleValue(k, 1)) << k;
  }
  for (uint32_t s : {2U, 3U}) {
    assembler.appendScopeBlock(block({s, 4, 0, true, 8, 0, 8, 2}));
  }
  const CoreScopeWave& full = rig.lastRecord();
  EXPECT_TRUE(full.isComplete());
  EXPECT_EQ(full.samplecount, 0U);
  // Index 3 * 8 + 2 is sample 2 of the last segment, which gives 102 in channel 1.
  EXPECT_EQ(getChannelSamples<float>(full, 1)[3 * 8 + 2], sampleValue(1, 2));
}

// Segmented records in every mode that assembles them: segments 0, 1 and 3 of four complete the record with
// the loss marked; a segment number beyond the count skips everything up to the next segment 0.
TEST(ScopeSegments, RecordsAreCompletedAtTheirLastSegment) {
  for (int mode : {0, 1, 3}) {
    SCOPED_TRACE(mode);
    Rig rig;
    rig.settings.mode = mode;
    ScopeAssembler assembler = rig.assembler();
    LogCapture capture;
    for (uint32_t s : {0U, 1U, 3U}) {
      EXPECT_TRUE(assembler.appendScopeBlock(segment(s, 4)));
    }
    if (mode == 0) {
      // Pass-through: every segment is a record of its own.
      EXPECT_EQ(rig.finishedRecords(), 3U);
      continue;
    }
    EXPECT_NE(capture.text().find("Segments lost: received segment 3, expected 2"), std::string::npos);
    ASSERT_EQ(rig.target->size(), 1U);
    EXPECT_EQ(rig.finishedRecords(), 1U);
    EXPECT_EQ(assembler.numRecords(), 1U);
    const CoreScopeWave& record = rig.lastRecord();
    EXPECT_EQ(record.flags & kScopeRecordIncomplete, kScopeRecordIncomplete);
    // Eight samples give 8 / 2 + 1 = 5 bins in mode 3.
    const uint64_t perSegment = mode == 1 ? 8 : 5;
    // A lost segment does not shorten the record: its place is kept, so that row s of the grid is
    // still segment s.
    EXPECT_EQ(record.totalsamples, 4 * perSegment);
    EXPECT_EQ(rig.target->lastChunkHeader()->gridRows, 4U);
    EXPECT_EQ(rig.target->lastChunkHeader()->gridCols, perSegment);
    if (mode == 1) {
      // Segment 3 lies at 3 x 8; segment 2 never came and stays 0.
      EXPECT_EQ(record.floatSamples[3 * 8 + 5], sampleValue(0, 5));
      EXPECT_EQ(record.floatSamples[2 * 8 + 5], 0.0F);
    }
    // Segment 5 of 4: skipped until the next record start.
    EXPECT_TRUE(assembler.appendScopeBlock(segment(5, 4)));
    EXPECT_NE(capture.text().find("Scope segment number higher than configured segments"), std::string::npos);
    // Segment 1 would fit into a record of four, but skipping lasts until a segment 0, so it
    // changes nothing although the call reports an ended segment.
    EXPECT_TRUE(assembler.appendScopeBlock(segment(1, 4)));
    EXPECT_EQ(rig.finishedRecords(), 1U);
    for (uint32_t s : {0U, 1U, 2U, 3U}) {
      assembler.appendScopeBlock(segment(s, 4));
    }
    EXPECT_EQ(rig.finishedRecords(), 2U);
    // The loss mark belongs to one record: a full one after it comes out without the flag.
    EXPECT_EQ(rig.lastRecord().flags & kScopeRecordIncomplete, 0);
  }
}

// A read takes finished records away: the next segment, even one in the middle of a record, starts a record of
// its own instead of writing into a record that is gone.
TEST(ScopeSegments, ARecordTakenByAReadIsNotWrittenAgain) {
  Rig rig;
  ScopeAssembler assembler = rig.assembler();
  EXPECT_TRUE(assembler.appendScopeBlock(segment(0, 1)));
  // Emptying the target stands for a read that takes all records while the assembler lives on.
  rig.target->resize(0);
  EXPECT_NO_THROW(assembler.appendScopeBlock(segment(0, 1)));
  EXPECT_EQ(rig.finishedRecords(), 1U);
  // This record is half done when the target is emptied again, so the assembler is left in the
  // middle of a record that no longer exists.
  assembler.appendScopeBlock(segment(0, 2));
  rig.target->resize(0);
  EXPECT_NO_THROW(assembler.appendScopeBlock(segment(1, 2)));
  // Segment 1 is the last of two, so the record started for it is finished at once. It is also the
  // sole one left after the second emptying.
  EXPECT_EQ(rig.finishedRecords(), 1U);
}

TEST(ScopeSegments, FlaggedSegmentsAreReportedAndSkipped) {
  Rig rig;
  ScopeAssembler assembler = rig.assembler();
  CoreScopeWave flagged = segment(0, 1);
  flagged.flags = 2;
  LogCapture capture;
  // The warning is throttled per source position: an earlier test of the process may have just written it.
  logging::detail::LoggerThrottle::clear();
  // A flagged segment counts as ended, so the caller carries on as usual, but no finished record
  // comes of it.
  EXPECT_TRUE(assembler.appendScopeBlock(flagged));
  EXPECT_NE(capture.text().find("Invalid scope segment - skipping"), std::string::npos);
  // The segment's flags go into the status as they are and mark it as changed.
  EXPECT_EQ(rig.status.error.value, 2U);
  EXPECT_TRUE(rig.status.error.changed);
  EXPECT_EQ(rig.finishedRecords(), 0U);
}

TEST(ScopeHistory, LengthAndLastReplaceDecideTheKeptRecords) {
  struct Case {
    uint64_t history;
    bool lastReplace;
    size_t chunks;
  };
  // History lengths 0 and 1 keep the newest record; with lastreplace one chunk is refilled record after record.
  for (const Case& c : {Case{3, false, 3}, Case{0, false, 1}, Case{1, false, 1}, Case{100, true, 1}}) {
    SCOPED_TRACE(c.history);
    Rig rig;
    rig.settings.historyLength = c.history;
    rig.settings.lastReplace = c.lastReplace;
    ScopeAssembler assembler = rig.assembler();
    for (int r = 0; r < 5; ++r) {
      assembler.appendScopeBlock(segment(0, 1));
    }
    EXPECT_EQ(rig.target->size(), c.chunks);
    // Counts every record assembled, including those the history has dropped since, so it stays at
    // 5 whatever the target holds.
    EXPECT_EQ(assembler.numRecords(), 5U);
    EXPECT_EQ(rig.finishedRecords(), c.chunks);
  }
}

TEST(ScopeHistory, UnsupportedModesFailAtEveryEvent) {
  Rig rig;
  rig.settings.mode = 2;
  std::unique_ptr<VXEvent> event = std::make_unique<VXEvent>();
  initEvent(*event, "/dev1/scopes/0/wave", 1, VX_VALUE_TYPE_SCOPE_WAVE);
  ApproximateTimestamps times;
  // Building the processor succeeds even in an unsupported mode; the failure comes when an event
  // is processed.
  GeneralEventProcessor processor(rig.context(), times, VX_API_LEVEL6);
  // Twice, because a failed first event must not leave the processor in a state where the next one
  // gets through.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(testing::messageOf<Exception>([&] { processor.process(*event, kTimeBase); }),
              "Unsupported scope module mode.");
  }
  // The same event is reused with another type. getScopeBlock turns it down by type, whatever its
  // path says.
  initEvent(*event, "/dev1/scopes/0/wave", 1, VX_VALUE_TYPE_DOUBLE_DATA);
  EXPECT_EQ(testing::messageOf<Exception>([&] { processor.getScopeBlock(*event, kTimeBase, "/dev1"); }),
            "Unexpected event type.");
}

TEST(ScopeHistory, LegacyBlocksTakeTheDevicesApproximateTime) {
  Rig rig;
  std::unique_ptr<VXEvent> event = std::make_unique<VXEvent>();
  initEvent(*event, "/dev12/scopes/0/wave", 1, VX_VALUE_TYPE_SCOPE_WAVE_OLD);
  // The payload is viewed as the old record layout, which gets no trigger time here; it has to
  // come from the approximate timestamps instead.
  auto& record = *reinterpret_cast<ScopeWave*>(event->payload);
  record.dt = kDt;
  record.samplecount = 4;
  // The key is the device name alone, without the slash or the rest of the path.
  ApproximateTimestamps times{{"dev12", 500}};
  GeneralEventProcessor processor(rig.context(), times, VX_API_LEVEL1);
  // The block takes the stored time 500, which then moves on by one, so that two blocks between
  // updates of the device time still get different timestamps.
  EXPECT_EQ(processor.getScopeBlock(*event, kTimeBase, "/dev12/scopes/0/wave").triggertimestamp, 500U);
  EXPECT_EQ(times["dev12"], 501U);
  LogCapture capture;
  (void)processor.getScopeBlock(*event, kTimeBase, "/dev13/scopes/0/wave");
  EXPECT_NE(capture.text().find("Unknown approximate TS for device dev13"), std::string::npos);
}

// ---- averaging ----

TEST(ScopeAveraging, MethodsWeightsAndGaps) {
  struct Case {
    const char* name;
    int32_t method;
    int64_t weight;
    std::vector<float> values;
    float expected;
  };
  // The smoothing factor is 2 / (weight + 1), here 2 / 11 for weight 10. Values 1 then 2 give 2 *
  // 0.1818 + 0.8182 * 1 = 1.1818. With weight 1 the factor is 1 and the newest value replaces the
  // average.
  const float alpha = 2.0F / 11.0F;
  const float nan = std::nanf("");
  const std::vector<Case> cases = {
      {"exponential, weight 10", 0, 10, {1, 2}, 2 * alpha + (1 - alpha) * 1},
      {"exponential, weight 1: the newest", 0, 1, {1, 2, 5}, 5},
      {"exponential, weight 0: the newest", 0, 0, {1, 2, 5}, 5},
      {"uniform mean", 1, 10, {1, 2, 3}, 2},
      {"a NaN leaves the average", 1, 10, {1, nan}, 1},
      {"a value replaces a NaN", 1, 10, {nan, 4}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopeSettings settings;
    settings.averagerEnable = true;
    settings.averagerMethod = c.method;
    settings.averagerWeight = c.weight;
    ScopeAverager averager;
    averager.apply(settings, 4, true);
    float out = 0;
    for (size_t count = 0; count < c.values.size(); ++count) {
      // The last argument is the number of values already averaged at this position. The uniform
      // method needs it: 1, 2 and 3 with counts 0, 1 and 2 end at a mean of 2.
      out = averager.average(0, c.values[count], count);
    }
    EXPECT_FLOAT_EQ(out, c.expected);
  }
  // Off: values pass unchanged and nothing accumulates; switching on starts a new average.
  ScopeSettings settings;
  ScopeAverager averager;
  averager.apply(settings, 4, false);
  EXPECT_EQ(averager.average(0, 7, 3), 7);
  // Position 0 was given a value while averaging was off, yet nothing may be stored, or that 7
  // would enter the average started below.
  EXPECT_EQ(averager.accumulated(), 0U);
  settings.averagerEnable = true;
  averager.apply(settings, 4, false);
  EXPECT_EQ(averager.average(0, 9, 0), 9);
  // A position beyond the accumulated values: NaN up to it.
  LogCapture capture;
  // Position 0 alone has been accumulated so far. Writing position 3 fills 1 and 2 with NaN, so
  // that later positions keep their places.
  EXPECT_EQ(averager.average(3, 1, 0), 1);
  // Position 2 holds the filler, and averaging a NaN into a NaN leaves NaN, which shows the gap
  // was not filled with 0.
  EXPECT_TRUE(std::isnan(averager.average(2, nan, 0)));
  EXPECT_NE(capture.text().find("Averager: data continuity violation, filling missing data with NaNs"),
            std::string::npos);
  EXPECT_EQ(toString(AveragingMethod::uniform), "uniform");
  EXPECT_EQ(toString(static_cast<AveragingMethod>(7)), "unknown");
}

// ---- trigger alignment ----

std::vector<float> resample(const std::vector<float>& y, float shift, ResamplingMode mode) {
  // The view points into y, so y has to outlive the resampler. Each call of next() gives one
  // output, and output j is the curve's value at position j + shift.
  const CoreScopeWaveChannelView<float> view{y.data(), 1, y.size()};
  ScopeResampler<float> resampler(view, shift, mode);
  std::vector<float> out;
  for (size_t j = 0; j < y.size(); ++j) {
    out.push_back(resampler.next());
  }
  return out;
}

TEST(ScopeResampling, LinearAndPchipOutputsLieAtTheShiftedPositions) {
  using M = ResamplingMode;
  struct Case {
    const char* name;
    std::vector<float> y;
    float shift;
    M mode;
    std::vector<float> expected;
  };
  // Outputs are as many as inputs, so one end lies outside the data and is extended along the
  // curve. For {2, 4} shifted by 0.5 the positions are 0.5 and 1.5, giving 3 and then 5 past the
  // last sample; a shift of -0.25 starts before the first.
  const std::vector<Case> cases = {
      {"no shift copies", {3, 1, 4}, 0, M::Pchip, {3, 1, 4}},
      {"linear, two samples", {2, 4}, 0.5F, M::Linear, {3, 5}},
      {"PCHIP on two samples falls back to linear", {2, 4}, 0.5F, M::Pchip, {3, 5}},
      {"linear backwards", {0, 10, 20}, -0.25F, M::Linear, {-2.5F, 7.5F, 17.5F}},
      {"PCHIP keeps a ramp", {0, 1, 2, 3, 4}, 0.25F, M::Pchip, {0.25F, 1.25F, 2.25F, 3.25F, 4.25F}},
      {"PCHIP keeps a ramp backwards", {0, 2, 4, 6}, -0.5F, M::Pchip, {-1, 1, 3, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> out = resample(c.y, c.shift, c.mode);
    ASSERT_EQ(out.size(), c.expected.size());
    for (size_t j = 0; j < out.size(); ++j) {
      EXPECT_NEAR(out[j], c.expected[j], 1e-5) << j;
    }
  }
  // Through a peak the interior slope is 0: the curve is flat at the top.
  const std::vector<float> peak = resample({0, 1, 0}, 0.01F, M::Pchip);
  // The output lies at position 1.01, where a straight line would give 0.99 and miss the
  // tolerance; a flat top stays within 0.001 of 1.
  EXPECT_NEAR(peak[1], 1.0F, 1e-3);
  EXPECT_LT(peak[1], 1.0F);
}

TEST(ScopeResampling, AveragedRecordsAreAlignedToTheirTrigger) {
  struct Case {
    uint64_t triggerOffset;
    float shift;
  };
  // 16 ticks per sample: a trigger 4 ticks after a sample is a quarter sample.
  for (const Case& c : {Case{32, 0.0F}, Case{36, 0.25F}, Case{44, -0.25F}}) {
    SCOPED_TRACE(c.triggerOffset);
    Rig rig;
    rig.settings.averagerEnable = true;
    ScopeAssembler assembler = rig.assembler();
    CoreScopeWave b = segment(0, 1);
    b.triggertimestamp = b.firstsampletimestamp + c.triggerOffset;
    EXPECT_FLOAT_EQ(triggerAlignment(b).shift, c.shift);
    assembler.appendScopeBlock(b);
    const CoreScopeWave& record = rig.lastRecord();
    // The samples are a ramp with slope 1, so the shift shows directly as a change of value: 2
    // becomes 2.25 or 1.75.
    EXPECT_NEAR(record.floatSamples[2], 2 + c.shift, 1e-5);
    // The first timestamp moves by the shift in ticks, rounded to whole ticks with halves going
    // down: 0.25 gives ceil(3.5) = 4 and -0.25 gives ceil(-4.5) = -4. The difference below is
    // unsigned, so it is cast to read the negative case.
    const auto moved = static_cast<int64_t>(std::ceil(16 * c.shift - 0.5 - 0x1p-52));
    EXPECT_EQ(static_cast<int64_t>(record.firstsampletimestamp - b.firstsampletimestamp), moved);
    EXPECT_EQ(record.channelmath[0], 1);
  }
  CoreScopeWave noBase = segment(0, 1);
  // Without a tick length, samples cannot be converted to ticks. The shift has to be 0 then, even
  // with the trigger 5 ticks off, rather than a result of dividing by 0.
  noBase.timeBase = 0;
  noBase.triggertimestamp += 5;
  EXPECT_EQ(triggerAlignment(noBase).shift, 0.0F);
}

TEST(ScopeResampling, AnUnknownResamplingModeKeepsTheRecord) {
  Rig rig;
  rig.settings.averagerResamplingMode = 2;
  ScopeAssembler assembler = rig.assembler();
  // An unknown mode neither throws nor drops the record: it is there, with its values left at 0.
  assembler.appendScopeBlock(segment(0, 1));
  for (float v : rig.lastRecord().floatSamples) {
    EXPECT_EQ(v, 0.0F);
  }
}

TEST(ScopeAveraging, TimeDomainRecordsAverageAndCount) {
  Rig rig;
  rig.settings.averagerEnable = true;
  ScopeAssembler assembler = rig.assembler();
  for (int r = 0; r < 3; ++r) {
    assembler.appendScopeBlock(segment(0, 1));
  }
  EXPECT_EQ(rig.status.averagerCount.value, 3U);
  // Three equal records average to themselves, so a wrong weight sum or a value counted twice
  // would show as something other than 5.
  EXPECT_FLOAT_EQ(rig.lastRecord().floatSamples[5], 5.0F);
}

// ---- spectra ----

// One segment of N samples value(i) on the given channels, as float samples of scale 1.
CoreScopeWave signalSegment(uint64_t n, const std::function<float(uint64_t)>& value, std::vector<int> channels = {0}) {
  CoreScopeWave b(kTimeBase);
  b.dt = kDt;
  b.sampleformat = 2;
  b.enabledchannels = static_cast<uint32_t>(channels.size());
  for (int c : channels) {
    b.channelenable[c] = 1;
    b.channelscaling[c] = 1;
    b.channeloffset[c] = 0;
  }
  b.totalsamples = n;
  b.samplecount = static_cast<uint32_t>(n);
  b.blockmarker = 1;
  for (size_t k = 0; k < channels.size(); ++k) {
    for (uint64_t i = 0; i < n; ++i) {
      b.floatSamples.push_back(value(i) * static_cast<float>(k + 1));
    }
  }
  return b;
}

TEST(ScopeSpectra, ScalingOfTheSingleSidedSpectrum) {
  constexpr uint64_t n = 64;
  constexpr double pi = std::numbers::pi;
  // Five whole periods fit into the 64 samples, so the signal falls into bin 5 without spreading
  // to its neighbours.
  const auto sine = [](uint64_t i) { return static_cast<float>(2.0 * std::sin(2 * pi * 5 * i / n)); };
  // The negative level checks that the spectrum holds magnitudes: bin 0 gives 3, and 9 as power.
  const auto constant = [](uint64_t) { return -3.0F; };
  // The bin width used for densities is half the sample rate divided by the number of bins: 1.875
  // MHz / 33, about 56.8 kHz. The sine of amplitude 2 has a power of 2, so its density is 2 / r,
  // and the amplitude density is the root of that.
  const double r = 0.5 / ((n / 2 + 1) * kDt);
  struct Case {
    const char* name;
    std::function<float(uint64_t)> signal;
    int32_t window;
    bool power;
    bool density;
    bool compensation;
    size_t bin;
    double expected;
  };
  const std::vector<Case> cases = {
      {"a constant in bin 0", constant, 0, false, false, false, 0, 3.0},
      {"its power", constant, 0, true, false, false, 0, 9.0},
      {"a sine gives its RMS", sine, 0, false, false, false, 5, 2.0 / std::sqrt(2.0)},
      {"power density", sine, 0, true, true, false, 5, 2.0 / r},
      {"amplitude density", sine, 0, false, true, false, 5, std::sqrt(2.0 / r)},
  };
  // Runs one signal through a rig of its own and returns a copy of the bins, since the record goes
  // away with the rig.
  const auto spectrum = [&](const Case& c) {
    Rig rig;
    rig.settings.mode = 3;
    rig.settings.fftWindow = c.window;
    rig.settings.fftPower = c.power;
    rig.settings.fftSpectralDensity = c.density;
    rig.settings.fftPowerCompensation = c.compensation;
    ScopeAssembler assembler = rig.assembler();
    assembler.appendScopeBlock(signalSegment(n, c.signal));
    EXPECT_EQ(rig.lastRecord().channelmath[0], 2);
    return rig.lastRecord().floatSamples;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto values = spectrum(c);
    ASSERT_EQ(values.size(), n / 2 + 1);
    EXPECT_NEAR(values[c.bin], c.expected, 1e-4 * c.expected);
  }
  // Power compensation divides by the window's power gain instead of its amplitude gain.
  const auto hann = makeFftWindow(FftWindowType::Hann, n);
  const float plain = spectrum({"", sine, 1, false, false, false, 5, 0})[5];
  const float compensated = spectrum({"", sine, 1, false, false, true, 5, 0})[5];
  EXPECT_NEAR(compensated / plain, hann->gain(false) / hann->gain(true), 1e-5);
  // Corrected by the amplitude gain, the sine keeps its RMS value.
  EXPECT_NEAR(plain, 2.0 / std::sqrt(2.0), 0.05);
}

TEST(ScopeSpectra, ChannelsAndSegmentsAreLaidOutOneAfterTheOther) {
  Rig rig;
  rig.settings.mode = 3;
  ScopeAssembler assembler = rig.assembler();
  for (uint32_t s = 0; s < 3; ++s) {
    // 1000 samples give 501 bins, and three segments make 1503 values per channel. Channel 2 is
    // second in the list, so its level is doubled and its values start at index 1503.
    CoreScopeWave b = signalSegment(1000, [s](uint64_t) { return static_cast<float>(s + 1); }, {0, 2});
    b.segmentnumber = s;
    b.totalsegments = 3;
    assembler.appendScopeBlock(b);
  }
  const CoreScopeWave& record = rig.lastRecord();
  ASSERT_EQ(record.floatSamples.size(), 2U * 1503U);
  EXPECT_EQ(record.totalsamples, 1503U);
  EXPECT_EQ(rig.target->lastChunkHeader()->gridCols, 501U);
  // Bin 0 of segment s of channel k holds (s + 1)(k + 1).
  for (uint64_t k = 0; k < 2; ++k) {
    for (uint64_t s = 0; s < 3; ++s) {
      EXPECT_NEAR(record.floatSamples[k * 1503 + s * 501], (s + 1.0) * (k + 1.0), 1e-4);
    }
  }
  // Per-channel fields keep the channel number as index, although the samples of channel 2 are
  // stored second.
  EXPECT_EQ(record.channelmath[2], 2);
  EXPECT_EQ(rig.finishedRecords(), 1U);
}

TEST(ScopeSpectra, PowersAreAveragedUniformly) {
  Rig rig;
  rig.settings.mode = 3;
  rig.settings.averagerEnable = true;
  ScopeAssembler assembler = rig.assembler();
  for (float level : {1.0F, 3.0F}) {
    assembler.appendScopeBlock(signalSegment(16, [level](uint64_t) { return level; }));
  }
  // The mean of the powers 1 and 9, as amplitude.
  EXPECT_FLOAT_EQ(rig.lastRecord().floatSamples[0], std::sqrt(5.0F));
  // 3 combines the 1 seen on averaged time records with the 2 seen on spectra.
  EXPECT_EQ(rig.lastRecord().channelmath[0], 3);
  EXPECT_EQ(rig.status.averagerCount.value, 2U);
}

// ---- vector shots ----

KvtScopeVectorData realVector(size_t n, uint32_t segments, double slope = 1.0) {
  std::vector<double> values(n);
  for (size_t i = 0; i < n; ++i) {
    // A ramp that starts over every 1000 values, so with segments of 1000 each one has the same
    // content and a value tells its place within the segment.
    values[i] = slope * static_cast<double>(i % 1000);
  }
  KvtScopeVectorData vector(values);
  vector.header.numSegments = segments;
  // Ticks between two values: the record's dt becomes 4 * kTimeBase and its time span 4 ticks per
  // sample.
  vector.header.timestampDiff = 4;
  vector.header.timestamp = 1000;
  vector.header.triggerTimestamp = 1200;
  // The record's channelinput is 3, so the upper bits of this selection do not reach it.
  vector.header.inputSelect = 0x103;
  return vector;
}

TEST(ScopeVectors, ShotsBecomeOneRecordEach) {
  struct Case {
    const char* name;
    int32_t mode;
    bool complex;
    size_t floats;
    uint64_t totalSamples;
    uint32_t channels;
    int channel;
    uint8_t math;
    uint32_t gridCols;
  };
  // Each shot has 3001 values in 3 segments: 1000 go to each and the leftover value is dropped. A
  // real spectrum keeps 501 bins per segment, 1503 in all; a complex one keeps all 1000, because
  // its negative frequencies carry information of their own. Complex time data needs two channels,
  // hence 6000 floats.
  const std::vector<Case> cases = {
      {"real, time", 1, false, 3000, 3000, 1, 0, 0, 1000},
      {"real, time in mode 0", 0, false, 3000, 3000, 1, 0, 0, 1000},
      {"real, spectrum", 3, false, 1503, 1503, 1, 2, 2, 501},
      {"complex, time", 1, true, 6000, 3000, 2, 0, 0, 1000},
      {"complex, spectrum", 3, true, 3000, 3000, 1, 2, 6, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.settings.mode = c.mode;
    KvtDataProcessor processor(rig.context());
    KvtScopeVectorData vector = realVector(3001, 3);
    if (c.complex) {
      std::vector<std::complex<double>> values(3001);
      for (size_t i = 0; i < values.size(); ++i) {
        values[i] = {static_cast<double>(i % 1000), -static_cast<double>(i % 1000)};
      }
      // Replaces the values alone: the segment count, times and input in the header are still
      // those of realVector, as the checks below need.
      vector.setVectorData(values);
    }
    EXPECT_TRUE(processor.process(vector, kTimeBase));
    ASSERT_EQ(rig.target->size(), 1U);
    const CoreScopeWave& record = rig.lastRecord();
    EXPECT_EQ(record.floatSamples.size(), c.floats);
    EXPECT_EQ(record.totalsamples, c.totalSamples);
    EXPECT_EQ(record.enabledchannels, c.channels);
    EXPECT_EQ(record.channelenable[c.channel], 1);
    EXPECT_EQ(record.channelmath[c.channel], c.math);
    EXPECT_EQ(record.channelinput[c.channel], 3);
    EXPECT_EQ(record.totalsegments, 3U);
    // The end time follows from the header's start and the stored length, also for spectra: 1000 +
    // 4 * 1503 for the real one.
    EXPECT_EQ(record.timestamp, 1000 + 4 * record.totalsamples);
    EXPECT_EQ(record.triggertimestamp, 1200U);
    EXPECT_DOUBLE_EQ(record.dt, 4 * kTimeBase);
    const auto header = rig.target->lastChunkHeader();
    EXPECT_EQ(header->gridRows, 3U);
    EXPECT_EQ(header->gridCols, c.gridCols);
    EXPECT_EQ(header->flags & kChunkFinished, kChunkFinished);
    if (c.mode != 3) {
      // Time samples keep their values; complex ones give the real parts, then the imaginary parts.
      EXPECT_EQ(record.floatSamples[1999], 999.0F);
      if (c.complex) {
        EXPECT_EQ(record.floatSamples[3000 + 5], -5.0F);
      }
    }
  }
}

TEST(ScopeVectors, TheComplexSpectrumRunsFromNegativeToPositiveFrequencies) {
  Rig rig;
  rig.settings.mode = 3;
  KvtDataProcessor processor(rig.context());
  constexpr size_t n = 1024;
  std::vector<std::complex<double>> values(n);
  for (size_t i = 0; i < n; ++i) {
    // A single rotating phasor with three turns in the shot: its energy lies at +3 alone, whereas
    // a real signal would show at -3 as well.
    values[i] = std::polar(1.0, 2 * std::numbers::pi * 3 * static_cast<double>(i) / n);
  }
  KvtScopeVectorData vector = realVector(1, 1);
  // realVector(1, 1) serves for its header; its one value is replaced by the 1024 complex ones.
  vector.setVectorData(values);
  processor.process(vector, kTimeBase);
  const CoreScopeWave& record = rig.lastRecord();
  ASSERT_EQ(record.floatSamples.size(), n);
  // Frequency bin 3 lies at output 512 + 3.
  EXPECT_NEAR(record.floatSamples[512 + 3], 1.0, 1e-4);
  // Output 512 is frequency 0, empty here. Were the two halves not swapped, bin 3 would appear at
  // output 3.
  EXPECT_NEAR(record.floatSamples[512], 0.0, 1e-4);
}

TEST(ScopeVectors, RestartsHistoryAndRefusals) {
  Rig rig;
  rig.settings.historyLength = 2;
  rig.settings.averagerEnable = true;
  KvtDataProcessor processor(rig.context());
  for (int i = 0; i < 3; ++i) {
    processor.process(realVector(2000, 2), kTimeBase);
  }
  // The average runs over all three shots although the history keeps two records, so dropping a
  // record does not take its values out of the average.
  EXPECT_EQ(rig.status.averagerCount.value, 3U);
  EXPECT_EQ(rig.target->size(), 2U);
  EXPECT_EQ(processor.numRecords(), 3U);
  // Consecutive records take consecutive numbers.
  const auto& chunks = *rig.target;
  EXPECT_EQ((*std::next(chunks.begin()))->data.back().sequencenumber,
            (*chunks.begin())->data.back().sequencenumber + 1);
  // Another length restarts the averaging.
  processor.process(realVector(1000, 2), kTimeBase);
  EXPECT_EQ(rig.status.averagerCount.value, 1U);
  // Refused shots append nothing.
  LogCapture capture;
  EXPECT_FALSE(processor.process(realVector(1000, 0), kTimeBase));
  // 10 values over 11 segments leave less than one value per segment. Zero segments, just above,
  // would be a division by 0.
  EXPECT_FALSE(processor.process(realVector(10, 11), kTimeBase));
  EXPECT_EQ(processor.numRecords(), 4U);
  EXPECT_NE(capture.text().find("segments ignored"), std::string::npos);
  KvtScopeVectorData words(std::vector<uint32_t>{1, 2, 3});
  // An element type the processor cannot turn into samples throws, unlike a bad segment count,
  // which is logged and answered with false.
  EXPECT_EQ(testing::messageOf<Exception>([&] { processor.process(words, kTimeBase); }),
            "Unsupported data element type in KvtDataProcessor.");
}


// The dispatcher of a node: vectors and scope events each get their processor, a change of kind a new one;
// integer values of a device's time set its approximate timestamp.
TEST(ScopeVectors, TheDispatcherFollowsTheKindOfData) {
  Rig rig;
  ApproximateTimestamps times;
  NodeDataProcessor dispatcher(rig.context(), times, VX_API_LEVEL6, kTimeBase);
  std::vector<KvtScopeVectorData> vectors{realVector(100, 1)};
  NodeDataHolder<KvtScopeVectorData> vectorData("/dev1/scopes/0/wave", std::move(vectors));
  EXPECT_TRUE(dispatcher.process(vectorData));
  EXPECT_EQ(dispatcher.numRecords(), 1U);

  auto allocator = DynamicVxEventAllocator::create();
  // The samples follow the record structure in the payload, so the event needs room for both: the
  // structure and four int16 values.
  VxEventHolder scope(allocator->allocate(sizeof(VXScopeWave) + 4 * sizeof(int16_t)));
  initEvent(scope.mutableRawEvent(), "/dev1/scopes/0/wave", 1, VX_VALUE_TYPE_SCOPE_WAVE);
  // The allocator hands out uninitialised bytes: every field the record does not set here is zero.
  auto& record = *reinterpret_cast<VXScopeWave*>(scope.mutableRawEvent().payload);
  record = VXScopeWave{};
  record.dt = kDt;
  record.channelenable[0] = 1;
  record.totalsamples = 4;
  record.samplecount = 4;
  record.blockmarker = 1;
  VxEventWrapper event("/dev1/scopes/0/wave", std::move(scope));
  EXPECT_TRUE(dispatcher.process(event));
  // The new processor counts its own records.
  EXPECT_EQ(dispatcher.numRecords(), 1U);
  // Both processors write to the same target: the vector's record is still there when the scope
  // event adds its own.
  EXPECT_EQ(rig.target->size(), 2U);

  for (const VXValueType_enum type : {VX_VALUE_TYPE_INTEGER_DATA, VX_VALUE_TYPE_INTEGER_DATA_TS}) {
    const bool stamped = type == VX_VALUE_TYPE_INTEGER_DATA_TS;
    // Sized for two stamped values, the larger of the two layouts, so the same allocation serves
    // both event types.
    VxEventHolder time(allocator->allocate(2 * sizeof(VXIntegerDataTS)));
    initEvent(time.mutableRawEvent(), "/dev7/status/time", 2, type);
    if (stamped) {
      auto* values = reinterpret_cast<VXIntegerDataTS*>(time.mutableRawEvent().payload);
      // The second field is the value: the check below looks for 20, not for the time 2 beside it.
      values[0] = {1, 10};
      values[1] = {2, 20};
    } else {
      auto* values = reinterpret_cast<int64_t*>(time.mutableRawEvent().payload);
      values[0] = 30;
      values[1] = 40;
    }
    VxEventWrapper value("/dev7/status/time", std::move(time));
    // False, because a time value adds no record to the scope node; its effect is on the map of
    // timestamps.
    EXPECT_FALSE(dispatcher.process(value));
    // The last value of the event counts, and it replaces what was stored even when it is smaller:
    // 40 from the first round gives way to 20 in the second.
    EXPECT_EQ(times["dev7"], stamped ? 20U : 40U);
  }
}

}  // namespace
}  // namespace oxmira
