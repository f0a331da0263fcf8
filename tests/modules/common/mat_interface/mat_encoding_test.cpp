// The MAT encodings of chunk headers, time records and every chunk type: field sets, classes, grid and row
// shapes, and the mends (zeroed header for a chunk without one, signed result codes, scope waves whose
// dimensions disagree with their samples, sweeper waves with differing signals, clashing field names).

#include <gtest/gtest.h>

#include <complex>
#include <cstring>
#include <string>
#include <vector>

#include "errors/exception.h"
#include "logging/log_capture.h"
#include "modules/common/mat_interface/mat_elements.h"
#include "modules/common/mat_interface/mat_interface.h"
#include "modules/common/mat_interface/mat_test_nodes.h"
#include "nodes/common/container/core_pwa_wave.h"
#include "nodes/common/core_records.h"
#include "nodes/common/core_samples.h"
#include "nodes/common/core_scalar.h"
#include "nodes/common/core_scope_wave.h"
#include "nodes/common/core_trigger_sample.h"
#include "nodes/common/instances/core_advisor_wave.h"
#include "nodes/common/instances/core_spectrum_wave.h"
#include "nodes/common/instances/core_sweeper_wave.h"
#include "nodes/common/instances/core_vector_data.h"
#include "nodes/common/results/core_signal_grid.h"
#include "nodes/common/results/kvt_vector_data.h"

namespace oxmira::mat {
namespace {

using testing::as;
using testing::chunkOf;
using testing::dims;
using testing::field;
using testing::isEmptyArray;
using testing::values;
using Dims = std::pair<uint64_t, uint64_t>;

// Feeds small hand-built records and chunks to MATInterface and inspects the element tree that
// comes back, not its bytes. A test typically fills nodes, wraps them with chunkOf, encodes them
// and then looks up fields by name to compare dimensions, values and field order. Expected
// matrices are listed column by column, as MATLAB stores them. Empty chunks get checks of their
// own, because the result differs by type: a structure with 0 x 0 fields, a 1 x 0 array that still
// has its field names, or a plain empty array.
template <typename T>
MATBase::Ptr_t encode(const VxDataChunk<T>& chunk, bool hasTimestamp = true) {
  // The tests here pass false for scope waves alone, where it selects the short field set.
  return MATInterface(chunk, hasTimestamp).element();
}

std::vector<std::string> fieldsOf(const MATBase::Ptr_t& element) {
  // Names come back in stored order, so comparing whole lists also pins the order of the fields.
  return as<MATStruct>(element).fieldNames();
}

TEST(MatEncodingTest, ChunkHeaderHas25FieldsWithReferencesResolved) {
  ChunkHeader header;
  // &#66; is the character reference for "B", so the encoded name reads "aBc".
  header.name = "a&#66;c";
  header.gridMode = static_cast<GridMode>(2);
  header.moduleFlags = 7;
  header.systemTime = 1700000000;
  header.nenbw = 1.5;
  const auto element = MATInterface(header).element();
  const auto fields = fieldsOf(element);
  ASSERT_EQ(fields.size(), 25u);
  EXPECT_EQ(fields[4], "moduleFlags");
  EXPECT_EQ(as<MATString>(field(element, "name")).text(), "aBc");
  // References are resolved in a copy; the caller's header keeps its text.
  EXPECT_EQ(header.name, "a&#66;c");
  EXPECT_EQ(values<uint32_t>(field(element, "moduleFlags")).size(), 0u);  // small form: inline value
  // A small-form scalar has its value in the tag, so it is read from inlineData; values() would be
  // empty. The 64-bit fields below don't fit the tag's four bytes and are read as values.
  EXPECT_EQ(as<MATArray<uint32_t>>(field(element, "gridmode")).realPart().tag.inlineData, 2u);
  EXPECT_EQ(values<uint64_t>(field(element, "systemtime")), std::vector<uint64_t>{1700000000});
  EXPECT_EQ(values<double>(field(element, "nenbw")), std::vector<double>{1.5});
}

TEST(MatEncodingTest, TimeRecordWarnsForEachLossFlag) {
  // The capture has to exist before the record is encoded, since the warnings are logged during
  // encoding.
  logging::testing::LogCapture capture({}, logging::Severity::warning);
  ContinuousTime time;
  time.dataLoss = true;
  time.invalidTimestamp = true;
  time.timestampDelta = 42;
  const auto element = MATInterface(time).element();
  // Some names differ from the members: timestampDelta is written as "mindelta".
  EXPECT_EQ(fieldsOf(element), (std::vector<std::string>{"trigger", "dataloss", "blockloss", "ratechange",
                                                         "invalidtimestamp", "mindelta"}));
  // The loss indicators carry the logical flag, so MATLAB shows them as true or false and not as
  // integers.
  EXPECT_TRUE(arrayFlags(*field(element, "dataloss"))->logical());
  EXPECT_EQ(values<uint64_t>(field(element, "mindelta")), std::vector<uint64_t>{42});
  const std::string log = capture.text();
  EXPECT_NE(log.find("Data loss detected. Check data loss indicators."), std::string::npos);
  EXPECT_NE(log.find("Timestamp delta detected. Timestamp data may be invalid."), std::string::npos);
}

TEST(MatEncodingTest, GridShapeTakesMatchingGridsColumnByColumn) {
  std::vector<CoreInteger> samples;
  for (int64_t i = 0; i < 6; ++i) {
    // The last value is negative to show that the sign survives in the int64 result.
    samples.emplace_back(static_cast<TickType>(100 + i), i == 5 ? -1 : i);
  }
  const auto grid = encode(chunkOf(samples, 2, 3));
  EXPECT_EQ(dims(field(grid, "value")), (Dims{2, 3}));
  // The samples arrive row by row, as {0, 1, 2} and {3, 4, -1}. Reading down the columns gives 0,
  // 3, 1, 4, 2, -1.
  EXPECT_EQ(values<int64_t>(field(grid, "value")), (std::vector<int64_t>{0, 3, 1, 4, 2, -1}));
  // Timestamps are reordered in the same way, so an index still pairs a value with its own time.
  EXPECT_EQ(values<uint64_t>(field(grid, "timestamp")),
            (std::vector<uint64_t>{100, 103, 101, 104, 102, 105}));
  // Neither shape fits six samples: 0 x 0 is no grid and 4 x 2 would need eight. Both fall back to
  // one row in the original order.
  for (const auto& [rows, cols] : {std::pair<uint32_t, uint32_t>{0, 0}, {4, 2}}) {
    const auto row = encode(chunkOf(samples, rows, cols));
    EXPECT_EQ(dims(field(row, "value")), (Dims{1, 6}));
    EXPECT_EQ(values<int64_t>(field(row, "value")).front(), 0);
  }
  // Without samples the fields are 0 x 0, not 1 x 0, and the header is still complete.
  const auto empty = encode(chunkOf(std::vector<CoreInteger>{}));
  EXPECT_EQ(dims(field(empty, "value")), (Dims{0, 0}));
  EXPECT_EQ(fieldsOf(field(empty, "header")).size(), 25u);

  // Demodulator samples follow the same grid; counter samples always take one row.
  std::vector<CoreDemodSample> demod(6);
  for (size_t i = 0; i < demod.size(); ++i) {
    demod[i].x = static_cast<double>(i);
  }
  EXPECT_EQ(values<double>(field(encode(chunkOf(demod, 2, 3)), "x")),
            (std::vector<double>{0, 3, 1, 4, 2, 5}));
  // 2 x 4 asks for eight samples and there are six, so the grid is dropped here too.
  EXPECT_EQ(dims(field(encode(chunkOf(demod, 2, 4)), "x")), (Dims{1, 6}));
  std::vector<CoreCounterSample> counter(6);
  counter[0].counter = -1;
  // The 2 x 3 grid would fit these six samples, yet the counter fields stay a single row.
  const auto counted = encode(chunkOf(counter, 2, 3));
  EXPECT_EQ(dims(field(counted, "counter")), (Dims{1, 6}));
  EXPECT_EQ(values<int32_t>(field(counted, "counter")).front(), -1);
}

TEST(MatEncodingTest, SampleStructuresHaveTheirFieldSets) {
  // Field order is part of the format checked here: header and timestamp lead, and the time record
  // closes the structure.
  EXPECT_EQ(fieldsOf(encode(chunkOf(std::vector<CoreDemodSample>(2)))),
            (std::vector<std::string>{"header", "timestamp", "x", "y", "frequency", "phase", "bits", "auxin0",
                                      "auxin1", "time"}));
  EXPECT_EQ(fieldsOf(encode(chunkOf(std::vector<CoreAuxInSample>(1)))),
            (std::vector<std::string>{"header", "timestamp", "ch0", "ch1", "time"}));
  EXPECT_EQ(fieldsOf(encode(chunkOf(std::vector<CoreDioSample>(1)))),
            (std::vector<std::string>{"header", "timestamp", "bits", "time"}));
  EXPECT_EQ(fieldsOf(encode(chunkOf(std::vector<CoreImpedanceSample>(1)))),
            (std::vector<std::string>{"header", "timestamp", "z", "frequency", "phase", "flags", "param0",
                                      "param1", "drive", "bias", "time"}));
  const auto trigger = encode(chunkOf(std::vector<CoreTriggerSample>(2)));
  // Trigger samples are the exception among these types: they have no closing time record.
  EXPECT_EQ(fieldsOf(trigger),
            (std::vector<std::string>{"header", "timestamp", "sampletick", "trigger", "missedtrigger",
                                      "awgtrigger", "dio", "sequenceindex"}));
  EXPECT_EQ(arrayFlags(*field(trigger, "sequenceindex"))->arrayClass(), mxUINT32_CLASS);
  // An empty demodulator chunk still has header and time.
  const auto empty = encode(chunkOf(std::vector<CoreDemodSample>{}));
  EXPECT_EQ(dims(field(empty, "x")), (Dims{0, 0}));
  // The time record keeps its six fields even when there is no sample to describe.
  EXPECT_EQ(fieldsOf(field(empty, "time")).size(), 6u);
  // Complex values stay complex when their imaginary parts are zero.
  const auto complex = encode(chunkOf(std::vector<CoreComplex>{CoreComplex(2.0)}));
  EXPECT_TRUE(as<MATArray<double>>(field(complex, "value")).isComplex());
  EXPECT_EQ(values<double>(field(complex, "value")), std::vector<double>{2.0});
}

TEST(MatEncodingTest, ChunkWithoutHeaderGetsAZeroedOne) {
  VxDataChunk<CoreDouble> chunk;
  chunk.data.emplace_back(5, 1.0);
  // The header pointer is cleared on purpose: encoding must fill the field with a default header,
  // not fail on the null pointer or leave the field out.
  chunk.header.reset();
  const auto header = field(encode(chunk), "header");
  EXPECT_EQ(values<uint64_t>(field(header, "systemtime")), std::vector<uint64_t>{0});
  EXPECT_EQ(as<MATString>(field(header, "name")).text(), "");
}

TEST(MatEncodingTest, TextsIntegersTreeChangesAndReplies) {
  const auto strings = encode(chunkOf(std::vector<CoreString>{CoreString(7, "ab"), CoreString(8, "")}));
  EXPECT_EQ(dims(field(strings, "value")), (Dims{1, 2}));
  const auto& texts = as<MATCell>(field(strings, "value"));
  // Texts are stored as bytes in a cell, one slot per sample, and not as character arrays: "ab"
  // becomes 97, 98.
  EXPECT_EQ(values<uint8_t>(texts.element(0)), (std::vector<uint8_t>{97, 98}));
  // An empty text is 1 x 0, so it still counts as a row.
  EXPECT_EQ(dims(texts.element(1)), (Dims{1, 0}));
  // Timestamps follow the texts into a cell, so slot 1 holds the 8 of the second sample.
  EXPECT_EQ(values<uint64_t>(as<MATCell>(field(strings, "timestamp")).element(1)), std::vector<uint64_t>{8});

  EXPECT_EQ(dims(encode(chunkOf(std::vector<std::string>{"x"}))), (Dims{1, 1}));
  EXPECT_EQ(dims(encode(chunkOf(std::vector<std::string>{}))), (Dims{1, 0}));
  // Plain integers come back as a bare row, without a structure, header or timestamps around them.
  EXPECT_EQ(values<uint64_t>(encode(chunkOf(std::vector<uint64_t>{1, 2, 3}))),
            (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(dims(encode(chunkOf(std::vector<uint64_t>{}))), (Dims{1, 0}));

  // With no changes the result is a 1 x 0 structure array. Its field names and array name are
  // still there, so a reader sees the same type as for a filled chunk.
  const auto changes = encode(chunkOf(std::vector<CoreTreeChange>{}));
  EXPECT_EQ(dims(changes), (Dims{1, 0}));
  EXPECT_EQ(fieldsOf(changes), (std::vector<std::string>{"action", "name"}));
  EXPECT_EQ(arrayName(*changes)->name(), "treechange");

  CoreAsyncReply reply;
  reply.command = 65535;
  // The code travels unsigned, so -3 is held as 4294967293. The encoding turns it back into an
  // int32.
  reply.resultCode = static_cast<uint32_t>(-3);
  const auto replies = encode(chunkOf(std::vector<CoreAsyncReply>{reply}));
  EXPECT_EQ(arrayName(*replies)->name(), "asyncreply");
  // 65535 is read from the tag, as this single value is in the small form.
  EXPECT_EQ(as<MATArray<uint32_t>>(field(replies, "command")).realPart().tag.inlineData, 65535u);
  EXPECT_EQ(values<int32_t>(field(replies, "resultcode")), std::vector<int32_t>{-3});
}

TEST(MatEncodingTest, PidRecordsAreScaledAndConcatenated) {
  auto record = [](uint64_t start, std::vector<int64_t> words) {
    // Words come in pairs, a value and then its error. Negative ones wrap to large unsigned
    // numbers here and must be read as signed again by the encoding.
    KvtPidVectorData pid(std::vector<uint64_t>(words.begin(), words.end()));
    pid.header.timestamp = start;
    // Samples carry no time of their own: sample i is at timestamp + i * timestampDiff.
    pid.header.timestampDiff = 10;
    pid.header.centerPoint = 100;
    pid.header.valueScaling = 0.5;
    pid.header.errorScaling = 2.0;
    return pid;
  };
  VxDataChunk<KvtPidVectorData> chunk;
  chunk.data.push_back(record(1000, {110, 1, 120, 2, 130, 3}));
  // A sample takes 16 bytes, so 40 bytes hold two and the leftover word 77 is dropped.
  chunk.data.push_back(record(5000, {90, -1, 80, -2, 77}));  // 40 bytes: two samples
  const auto element = encode(chunk);
  EXPECT_EQ(fieldsOf(element), (std::vector<std::string>{"timestamp", "shift", "error", "value"}));
  // The records are joined into one row. Times restart from the second record's own 5000 and don't
  // run on from 1020.
  EXPECT_EQ(values<uint64_t>(field(element, "timestamp")),
            (std::vector<uint64_t>{1000, 1010, 1020, 5000, 5010}));
  // The shift is (value - centerPoint) * valueScaling: (110 - 100) * 0.5 = 5, and (90 - 100) * 0.5
  // = -5.
  EXPECT_EQ(values<double>(field(element, "shift")), (std::vector<double>{5, 10, 15, -5, -10}));
  // Errors use their own scale and no centre: 1 * 2.0 = 2.
  EXPECT_EQ(values<double>(field(element, "error")), (std::vector<double>{2, 4, 6, -2, -4}));
  // The value is scaled without the centre being subtracted: 110 * 0.5 = 55.
  EXPECT_EQ(values<double>(field(element, "value")), (std::vector<double>{55, 60, 65, 45, 40}));
}

TEST(MatEncodingTest, PulseWidthWaves) {
  CorePwaWave first;
  first.bins.resize(2);
  first.bins[1].countbin = 9;
  CorePwaWave noBins;
  const auto element = encode(chunkOf(std::vector<CorePwaWave>{first, noBins, first}));
  // There is one structure per wave, also for the wave without bins, so indices still match the
  // chunk.
  EXPECT_EQ(dims(element), (Dims{1, 3}));
  EXPECT_EQ(fieldsOf(element)[3], "oscelect");
  // Bins are turned into columns: the field gathers the countbin of both bins into one row.
  EXPECT_EQ(values<uint32_t>(field(element, "countbin", 0)), (std::vector<uint32_t>{0, 9}));
  // A wave without bins gives 1 x 0 fields.
  EXPECT_EQ(dims(field(element, "binphase", 1)), (Dims{1, 0}));
}

// `total` is the length the wave claims per channel and `stored` the number of samples really
// present over all channels. Passing them apart lets a test build a wave whose dimensions and data
// disagree.
CoreScopeWave scopeWave(uint8_t format, uint32_t channels, uint64_t total, size_t stored) {
  CoreScopeWave wave;
  wave.sampleformat = format;
  wave.enabledchannels = channels;
  wave.totalsamples = total;
  wave.samplecount = static_cast<uint32_t>(total);
  wave.flags = 8;
  // All three sample vectors are filled, so the format alone decides which one is encoded. The
  // 0.25 tells the float samples from the integer ones.
  for (size_t i = 0; i < stored; ++i) {
    wave.int16Samples.push_back(static_cast<int16_t>(i));
    wave.int32Samples.push_back(static_cast<int32_t>(i));
    wave.floatSamples.push_back(static_cast<float>(i) + 0.25f);
  }
  return wave;
}

TEST(MatEncodingTest, ScopeWavesByFormatAndLayout) {
  const auto full = encode(chunkOf(std::vector<CoreScopeWave>{scopeWave(0, 2, 1000, 2000)}));
  EXPECT_EQ(fieldsOf(full).size(), 20u);
  // Format 0 stores the channels one after another, which makes them the columns of a 1000 x 2
  // matrix.
  EXPECT_EQ(dims(field(full, "wave")), (Dims{1000, 2}));
  const auto interleaved = encode(chunkOf(std::vector<CoreScopeWave>{scopeWave(4, 2, 1000, 2000)}));
  // Format 4 has the same int16 samples interleaved. The channel then varies fastest, so in column
  // order it becomes the first dimension, 2 x 1000.
  EXPECT_EQ(dims(field(interleaved, "wave")), (Dims{2, 1000}));
  EXPECT_EQ(
      values<int32_t>(field(encode(chunkOf(std::vector<CoreScopeWave>{scopeWave(1, 1, 3, 3)})), "wave")),
      (std::vector<int32_t>{0, 1, 2}));
  // Float samples are widened to double; 0.25 and 1.25 survive that exactly.
  EXPECT_EQ(values<double>(field(encode(chunkOf(std::vector<CoreScopeWave>{scopeWave(6, 1, 2, 2)})), "wave")),
            (std::vector<double>{0.25, 1.25}));
  // Samples that do not fill channels x length: one row of what is there.
  const auto short_ = encode(chunkOf(std::vector<CoreScopeWave>{scopeWave(0, 2, 1000, 1500)}));
  EXPECT_EQ(dims(field(short_, "wave")), (Dims{1, 1500}));

  // The same chunk is encoded twice: the full form refuses format 3 with a message naming it,
  // while the short form below accepts it.
  const auto unsupported = chunkOf(std::vector<CoreScopeWave>{scopeWave(3, 1, 2, 2)});
  try {
    encode(unsupported);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Not supported scope sample format 3");
  }
  const auto compact = encode(unsupported, false);
  EXPECT_EQ(fieldsOf(compact),
            (std::vector<std::string>{"dt", "scopechannel", "triggerchannel", "bwlimit", "wave"}));
  // In the short form the samples are taken from the int16 vector although the format is 3.
  EXPECT_EQ(values<int16_t>(field(compact, "wave")), (std::vector<int16_t>{0, 1}));

  const auto empty = encode(chunkOf(std::vector<CoreScopeWave>{}));
  // Without waves the field names still depend on the form asked for: 20 in the full one, 5 in the
  // short one.
  EXPECT_EQ(dims(empty), (Dims{1, 0}));
  EXPECT_EQ(fieldsOf(empty).size(), 20u);
  EXPECT_EQ(fieldsOf(encode(chunkOf(std::vector<CoreScopeWave>{}), false)).size(), 5u);
}

// Builds a wave whose double signals are all 1.5 and whose integer signals are all 7, with
// `points` entries in each. A value therefore tells the kind of a signal, and the tests rely on
// field names to tell signals of one kind apart.
CoreSweeperWave sweeperWave(std::vector<std::string> doubles, std::vector<std::string> uint64s,
                            size_t points) {
  CoreSweeperWave wave;
  wave.resize(points);
  for (const auto& name : doubles) {
    wave.insertData(name, std::vector<double>(points, 1.5));
  }
  for (const auto& name : uint64s) {
    wave.insertData(name, std::vector<uint64_t>(points, 7));
  }
  return wave;
}

TEST(MatEncodingTest, SweeperWavesPlaceSignalsByName) {
  const auto one =
      encode(chunkOf(std::vector<CoreSweeperWave>{sweeperWave({"x", "frequency"}, {"count"}, 3)}));
  // Signals follow the seven fixed fields, the double ones first and the integer ones after them.
  // Within the doubles the order is by name, so "frequency" precedes "x" although it was given
  // second.
  EXPECT_EQ(fieldsOf(one),
            (std::vector<std::string>{"header", "timestamp", "samplecount", "flags", "sampleformat",
                                      "sweepmode", "bandwidthmode", "frequency", "x", "count"}));
  EXPECT_EQ(values<uint64_t>(field(one, "count")), (std::vector<uint64_t>{7, 7, 7}));

  // The second wave lacks "x" and has "y" and more signals than the first: the fields are the union.
  const auto two = encode(chunkOf(
      std::vector<CoreSweeperWave>{sweeperWave({"x"}, {}, 2), sweeperWave({"y", "z", "a"}, {"count"}, 2)}));
  EXPECT_EQ(fieldsOf(two),
            (std::vector<std::string>{"header", "timestamp", "samplecount", "flags", "sampleformat",
                                      "sweepmode", "bandwidthmode", "a", "x", "y", "z", "count"}));
  EXPECT_EQ(dims(field(two, "x", 0)), (Dims{1, 2}));
  // A structure array needs the same fields in all its elements, so a wave that lacks a signal
  // gets an empty array in that place.
  EXPECT_TRUE(isEmptyArray(field(two, "x", 1)));
  EXPECT_EQ(dims(field(two, "y", 1)), (Dims{1, 2}));
  // This works in the other direction too: the first wave gets an empty "count" that only the
  // second one has.
  EXPECT_TRUE(isEmptyArray(field(two, "count", 0)));

  // The impedance signal "flags" does not clash with the header byte of the same name.
  const auto clash = encode(chunkOf(std::vector<CoreSweeperWave>{sweeperWave({}, {"flags"}, 1)}));
  // The signal is renamed, not the header field. Two fields of one name would leave one of them
  // out of reach for a lookup by name.
  EXPECT_EQ(fieldsOf(clash).back(), "flags_signal");
  EXPECT_EQ(values<uint64_t>(field(clash, "flags_signal")), std::vector<uint64_t>{7});
}

TEST(MatEncodingTest, SpectrumAdvisorAndGridWaves) {
  CoreSpectrumWave spectrum(CoreSpectrumWave::Demod, 2);
  const auto spectra = encode(chunkOf(std::vector<CoreSpectrumWave>{spectrum}));
  // Thirteen fixed fields come first, "overlap" being the last of them at index 12, and the five
  // signals of a demodulator spectrum follow.
  EXPECT_EQ(fieldsOf(spectra).size(), 13u + 5u);
  EXPECT_EQ(fieldsOf(spectra)[12], "overlap");
  CoreAdvisorWave advisor(0, 1, {1, 2}, {3, 4}, {5, 6});
  const auto advisors = encode(chunkOf(std::vector<CoreAdvisorWave>{advisor}));
  EXPECT_EQ(fieldsOf(advisors), (std::vector<std::string>{"timestamp", "samplecount", "flags", "sampleformat",
                                                          "grid", "x", "y"}));
  // The last of the three vectors given to the constructor ends up in "y".
  EXPECT_EQ(values<double>(field(advisors, "y")), (std::vector<double>{5, 6}));

  CoreSignalGrid first, second;
  first.signals["old"] = {1};
  second.index = {10, 20};
  second.signals["r"] = {0.5, 0.75};
  const auto grids = encode(chunkOf(std::vector<CoreSignalGrid>{first, second}));
  // Of two grids in a chunk the last one is encoded: "old" from the first is gone, and the fields
  // are not merged as they are for sweeper waves.
  EXPECT_EQ(fieldsOf(grids), (std::vector<std::string>{"timestamp", "r"}));
  // The grid's index is written under the name "timestamp".
  EXPECT_EQ(values<uint64_t>(field(grids, "timestamp")), (std::vector<uint64_t>{10, 20}));

  // These four types give an empty array for an empty chunk, unlike scope waves, whose empty chunk
  // keeps its fields.
  EXPECT_TRUE(isEmptyArray(encode(chunkOf(std::vector<CoreSweeperWave>{}))));
  EXPECT_TRUE(isEmptyArray(encode(chunkOf(std::vector<CoreSpectrumWave>{}))));
  EXPECT_TRUE(isEmptyArray(encode(chunkOf(std::vector<CoreAdvisorWave>{}))));
  EXPECT_TRUE(isEmptyArray(encode(chunkOf(std::vector<CoreSignalGrid>{}))));
}

TEST(MatEncodingTest, VectorDataByElementType) {
  auto vectorValue = [](CoreVectorData vector) {
    return field(encode(chunkOf(std::vector<CoreVectorData>{std::move(vector)})), "value");
  };
  const auto words = vectorValue(CoreVectorData(std::vector<uint16_t>{40000}));
  // 40000 is too large for int16, so the class must stay unsigned.
  EXPECT_EQ(arrayFlags(*words)->arrayClass(), mxUINT16_CLASS);
  EXPECT_EQ(values<uint16_t>(words), std::vector<uint16_t>{40000});

  CoreVectorData twelve(std::vector<uint32_t>{0, 0, 0});
  // Changing the type after construction makes the bytes disagree with it. 12 bytes hold one whole
  // double, and the other 4 are dropped.
  twelve.elementType = VX_VECTOR_ELEMENT_TYPE_DOUBLE;
  EXPECT_EQ(dims(vectorValue(twelve)), (Dims{1, 1}));
  CoreVectorData four(std::vector<uint32_t>{0});
  four.elementType = VX_VECTOR_ELEMENT_TYPE_DOUBLE;
  // 4 bytes are less than one double, which gives an empty array and no error.
  EXPECT_TRUE(isEmptyArray(vectorValue(four)));

  const auto complex = vectorValue(CoreVectorData(std::vector<std::complex<float>>{{1, 2}, {3, 4}}));
  // Single precision is kept. The pairs {1, 2} and {3, 4} are split, so the imaginary part is 2,
  // 4.
  EXPECT_EQ(as<MATArray<float>>(complex).imagValues(), (std::vector<float>{2, 4}));
  CoreVectorData text(std::vector<uint8_t>{'h', 'i'});
  text.elementType = VX_VECTOR_ELEMENT_TYPE_ASCIIZ;
  EXPECT_EQ(as<MATString>(vectorValue(text)).text(), "hi");
  CoreVectorData unknown(std::vector<uint8_t>{1});
  // 42 stands for a type the encoding has no case for; the value becomes empty and the chunk is
  // still written.
  unknown.elementType = static_cast<VXVectorElementType_enum>(42);
  EXPECT_TRUE(isEmptyArray(vectorValue(unknown)));

  const auto element = encode(chunkOf(std::vector<CoreVectorData>{}));
  EXPECT_EQ(arrayName(*element)->name(), "vectordata");
  // An empty chunk still gives a named 1 x 0 structure array, not the plain empty array of the
  // sweeper or spectrum types.
  EXPECT_EQ(dims(element), (Dims{1, 0}));
}

}  // namespace
}  // namespace oxmira::mat
