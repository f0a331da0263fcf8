// The waveform generators called by name: their samples, markers, warnings and refusals (with the position of
// the argument at fault), random sequences against references drawn here from the standard engines, and the
// cancel callback as the generators ask it.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "errors/exception.h"
#include "vxAWG/vxAWGCompilerLib/resources/global_resources.h"
#include "vxAWG/vxAWGCompilerLib/wave_table_fixture.h"
#include "vxAWG/vxAWGCompilerLib/waveforms/waveform_generator.h"

namespace oxmira::testing {
namespace {

constexpr double kPi = 3.141592653589793;
// A sentinel beyond any real argument position. Zero can't serve, since the value refusals of
// filter report position 0.
constexpr std::size_t kPlain = std::numeric_limits<std::size_t>::max();

// A waveform of the given values (frames of `channels`) and markers, entered under `name`.
std::shared_ptr<WaveformFront> addValues(WavetableFront& table, const std::string& name, uint16_t channels,
                                         SampleValues values, SampleMarkers markers = {}) {
  // Markers may be given short or left out: the resize fills up with zeros, so there is one marker
  // per sample, as the loop below and the signal need.
  markers.resize(values.size(), 0);
  MarkerBitsPerChannel bits(channels, 0);
  // Samples are interleaved, so index i belongs to channel i % channels. With two channels,
  // markers 3, 1, 0, 1 give bits {3, 1}: channel 0 collects 3 | 0, channel 1 collects 1 | 1. This
  // must run before the moves below empty the vectors.
  for (std::size_t i = 0; i < markers.size(); ++i) bits[i % channels] |= markers[i];
  auto waveform = table.newEmptyWaveform(name);
  waveform->signal = Signal(std::move(values), std::move(markers), std::move(bits));
  waveform->genFunc = "vect";
  table.updateWave(waveform, name);
  return waveform;
}

// Enters a one-channel waveform that has a length and marker bits but no samples, so rows can
// check that a generator combines lengths and bits without touching sample data.
std::shared_ptr<WaveformFront> addPlaceholder(WavetableFront& table, const std::string& name, uint64_t length,
                                              uint8_t bits = 0) {
  // Built like the waveforms with values: the signal and genFunc are filled in first and
  // updateWave comes last, so the table is told about a finished waveform.
  auto waveform = table.newEmptyWaveform(name);
  waveform->signal = Signal(Signal::ReserveOnly{}, length, MarkerBitsPerChannel{bits});
  waveform->genFunc = "placeholder";
  table.updateWave(waveform, name);
  return waveform;
}

// What one call left behind. After a refusal the signal stays unset and error holds the message;
// after a success error is empty and position keeps kPlain.
struct Outcome {
  std::optional<Signal> signal;
  std::vector<std::string> warnings;
  std::string error;
  // The 1-based argument position of a value refusal (0: none); kPlain for a plain refusal.
  std::size_t position = kPlain;
};

// A wave table with small named waves, a generator working on it, and the warnings it gave. The
// waves are chosen so that the expected values in the rows can be worked out by hand.
struct GeneratorFixture {
  GeneratorFixture() {
    // With "b" this makes unequal lengths, 3 and 2. Interleaving them gives 0, 1, 0, 1, 0, 0, the
    // last zero standing in for the missing third sample of "b".
    addValues(*table, "a", 1, {0.0, 0.0, 0.0});
    addValues(*table, "b", 1, {1.0, 1.0});
    // Three frames (1,2), (3,4), (5,6). Flipping gives 5, 6, 3, 4, 1, 2: the frames change places
    // while the channels inside a frame keep theirs. The second channel also provokes the refusals
    // about inconsistent channel counts.
    addValues(*table, "stereo", 2, {1, 2, 3, 4, 5, 6});
    // Paired with the shorter "quarter" to show how a missing sample counts as zero: add gives
    // 0.75, 0.5, 0.5, while multiply gives 0.125, 0, 0 and drops the markers there too.
    addValues(*table, "half3", 1, {0.5, 0.5, 0.5}, {1, 1, 1});
    addValues(*table, "quarter", 1, {0.25}, {1});
    addValues(*table, "one", 1, {1.0}, {0});
    // 0.8 + 0.8 passes 1.0 and must warn. Adding "low" brings the sum back to 0.8, yet the row
    // still expects the warning, as the first two already reach 1.6.
    addValues(*table, "high", 1, {0.8});
    addValues(*table, "low", 1, {-0.8});
    // Multiplying with "marked2" multiplies the markers as well: 3 * 2 = 6, so a product may leave
    // the range of 0 to 3.
    addValues(*table, "marked3", 1, {0.5, 0.5}, {3, 3});
    addValues(*table, "marked2", 1, {0.5, 0.5}, {2, 2});
    addValues(*table, "scaled", 1, {0.3, 0.6});
    // The value equals the index, so a cut shows which samples it took: 2 to 4 gives 2, 3, 4 with
    // both ends included, and 4 to 2 gives them backwards.
    addValues(*table, "ten", 1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    // Shifting four samples by 5 must equal shifting them by 1, as 5 % 4 = 1: the result is 2, 3,
    // 4, 1 in both rows.
    addValues(*table, "four", 1, {1, 2, 3, 4});
    // One channel and no samples: flip and circshift must return it empty, and filter must refuse
    // it as its first wave.
    addValues(*table, "empty", 1, {});
    addValues(*table, "coeffB", 1, {1});
    // With "coeffB" {1} the filter follows y[n] = x[n] + 0.5 * y[n-1], so the impulse 1, 0, 0, 0
    // becomes 1, 0.5, 0.25, 0.125.
    addValues(*table, "coeffA", 1, {1, -0.5});
    // The second coefficient isn't zero, so the refusal must come from the leading zero and not
    // from an all-zero wave.
    addValues(*table, "zeroA", 1, {0, 1});
    addValues(*table, "impulse", 1, {1, 0, 0, 0});
    // Constant at 0.5 like "r32", so transitions between them are 0.5 too and the row tests the
    // length: 16 + 8 + 32 + 8 + 16 = 80.
    addValues(*table, "r16", 1, SampleValues(16, 0.5));
    addValues(*table, "r32", 1, SampleValues(32, 0.5));
    // Marker bits 1 here and 2 in "p32" show the union: joining or adding the two must report 3.
    // Adding takes the longer length, 32, while joining sums the lengths.
    addPlaceholder(*table, "p16", 16, 1);
    addPlaceholder(*table, "p32", 32, 2);
  }

  // Calls a generator and turns its refusals into data a row can compare. Exceptions of other
  // kinds, such as an interruption, pass through to the test.
  Outcome run(const std::string& function, const std::vector<Value>& arguments) {
    Outcome outcome;
    // The callback appends to a list shared by all calls on this fixture, so without this a row
    // would see the warnings of the rows before it.
    warnings.clear();
    try {
      // The signal is copied out, so the outcome doesn't depend on the waveform the call returned.
      outcome.signal = generator.call(function, arguments)->signal;
    } catch (const WaveformGeneratorValueException& failure) {
      outcome.error = failure.what();
      // Handlers are tried in order, so the one that can tell a position stands first; the plain
      // one below leaves the position at kPlain.
      outcome.position = failure.position;
    } catch (const WaveformGeneratorException& failure) {
      outcome.error = failure.what();
    }
    // Taken after a refusal as well, so a row that expects an error also checks which warnings
    // came before it.
    outcome.warnings = warnings;
    return outcome;
  }

  // Declared before the generator because members are initialised in this order and the generator
  // is built from the table. The constructor body runs after both exist.
  std::shared_ptr<WavetableFront> table = makeWavetable();
  std::vector<std::string> warnings;
  // The callback captures this, so the fixture has to stay where it was built: the generator of a
  // copied or moved one would still write to the first object's warnings.
  WaveformGenerator generator{table, [this](const std::string& text) { warnings.push_back(text); }};
};

// One call and what it must give. The tables below fill the fields by position, so a new field
// belongs at the end, or the values after it would land in the wrong members.
struct Row {
  std::string function;
  std::vector<Value> arguments;
  // The values, or only some of them at their indices.
  std::vector<double> values;
  // Pairs of index and expected value, checked in addition to the length or the values, for waves
  // too long or too awkward to write out.
  std::vector<std::pair<std::size_t, double>> probes = {};
  // When set, the length is compared and values is ignored. Placeholders need this, having a
  // length but no samples.
  std::optional<uint64_t> length = std::nullopt;
  // Left empty it means that every sample must have marker 0, not that markers go unchecked.
  std::vector<uint8_t> markers = {};
  // Left empty it means unchecked, unlike markers.
  std::vector<uint8_t> markerBits = {};
  // May be 0: cutting from 3 to 3 gives a signal without samples and without channels.
  uint16_t channels = 1;
  bool placeholder = false;
  std::vector<std::string> warnings = {};
  // Empty means the call must succeed. Otherwise the whole message must match, and position must
  // be given too if the refusal has one.
  std::string error = "";
  std::size_t position = kPlain;
};

// Makes arguments with the type a number suggests: 2 becomes an int32_t, 0.5 stays a double. Both
// kinds thus reach the generators.
std::vector<Value> numbers(std::initializer_list<double> values) {
  std::vector<Value> made;
  for (const double value : values) {
    // The bound keeps the cast to int32_t defined. Infinity equals its own trunc but fails the
    // bound, and NaN fails the first comparison, so both stay doubles.
    const bool whole = value == std::trunc(value) && std::abs(value) < 2147483648.0;
    made.push_back(whole ? Value(static_cast<int32_t>(value)) : Value(value));
  }
  return made;
}

// For calls whose arguments are all wave names. Rows that mix names and numbers have to write out
// their Value list.
std::vector<Value> names(std::initializer_list<const char*> waveNames) {
  std::vector<Value> made;
  for (const char* name : waveNames) made.emplace_back(name);
  return made;
}

std::vector<double> sinc5() {
  std::vector<double> values;
  for (int i = 0; i < 5; ++i) {
    // Fits the one row that uses it. At i = 0, x is -pi/5, about -0.628, which gives about 0.935;
    // the wave is symmetric about i = 2.
    const double x = (i - 2) * (kPi / 2) / 5;
    // At the centre x is 0 and sin(x) / x would be NaN, so the limit 1 is put in by hand.
    values.push_back(i == 2 ? 1.0 : std::sin(x) / x);
  }
  return values;
}

void expectRow(GeneratorFixture& fixture, const Row& row) {
  const Outcome outcome = fixture.run(row.function, row.arguments);
  // Error, position and warnings are compared for every row, so an unexpected refusal fails here
  // with its message.
  EXPECT_EQ(outcome.error, row.error);
  EXPECT_EQ(outcome.position, row.position);
  EXPECT_EQ(outcome.warnings, row.warnings);
  // The second test protects the dereference below: if a row expected success but the call was
  // refused, there is no signal and the failure has already been reported.
  if (!row.error.empty() || !outcome.signal) return;
  const Signal& signal = *outcome.signal;
  EXPECT_EQ(signal.channels, row.channels);
  EXPECT_EQ(signal.deferredAllocation, row.placeholder);
  EXPECT_EQ(signal.markerBits.size(), signal.channels);
  if (row.length) {
    EXPECT_EQ(signal.length, *row.length);
  } else {
    // Asserted because the loop below indexes the samples by the row's values. A failed assertion
    // leaves this function, and the caller still goes on to the next row.
    ASSERT_EQ(signal.samples.size(), row.values.size());
    for (std::size_t i = 0; i < row.values.size(); ++i)
      EXPECT_NEAR(signal.samples[i], row.values[i], 1e-12) << i;
    // Length counts frames, not samples: 6 values in 2 channels are 3 frames. The test for 0
    // avoids a division by zero in the row that expects no channels.
    EXPECT_EQ(signal.length, row.channels == 0 ? 0 : row.values.size() / row.channels);
  }
  for (const auto& [index, value] : row.probes) {
    // Stops before an index outside the samples is read, for instance if a wave came out shorter
    // than the row assumes.
    ASSERT_LT(index, signal.samples.size());
    EXPECT_NEAR(signal.samples[index], value, 1e-12) << index;
  }
  // The default takes its size from the samples made, so a placeholder, with none, must have no
  // markers either.
  const std::vector<uint8_t> markers =
      row.markers.empty() ? std::vector<uint8_t>(signal.samples.size(), 0) : row.markers;
  EXPECT_EQ(signal.markers, markers);
  if (!row.markerBits.empty()) {
    EXPECT_EQ(std::vector<uint8_t>(signal.markerBits), row.markerBits);
  }
}

// Sines, ramps, pulses and windows. All rows run on one fixture, which works because run clears
// the warnings before a call.
TEST(Generators, Shapes) {
  GeneratorFixture fixture;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::string sineHigh =
      "sine has a higher amplitude than 1.0, waveform amplitude will be limited to 1.0";
  // rrc at its centre and at t = +-1/(4 beta) (beta 0.25, width 1).
  const double rrcCentre = 1 - 0.25 + 1.0 / kPi;
  // At this point the general formula becomes 0 / 0, so its limit is used: 1 + 2/pi times sin(pi)
  // = 0, and 1 - 2/pi times cos(pi) = -1, scaled by beta / sqrt(2). The result is about -0.064.
  const double rrcQuarter = (0 * 1.6366197723675815 - 0.3633802276324186) * (0.25 / 1.4142135623730951);
  std::vector<double> slowChirp;
  // The sweep runs from 0.1 to 0.1, so its quadratic part vanishes and a plain sine remains that
  // advances 0.2 pi per sample, one period in 10 samples.
  for (int i = 0; i < 16; ++i) slowChirp.push_back(std::sin(0.2 * kPi * i));
  // The runs of {} in refusal rows skip probes, length, markers and the rest to reach error and
  // position. Amplitude is optional: sine with 4 arguments has it second, with 3 it is 1. A
  // warning about amplitude doesn't change the samples here: sine at amplitude 2 still expects 2
  // and -2. The chirp of 20 samples must come out 32 long, with zeros from index 20.
  const std::vector<Row> rows = {
      {"sine", numbers({8, 1, 0, 2}), {0, 1, 0, -1, 0, 1, 0, -1}},
      {"cosine", numbers({4, 0, 1}), {1, 0, -1, 0}},
      {"sine", numbers({4, 2, 0, 1}), {0, 2, 0, -2}, {}, {}, {}, {}, 1, false, {sineHigh}},
      {"sine",
       numbers({8, 1, 0, 2, 9}),
       {},
       {},
       {},
       {},
       {},
       1,
       false,
       {},
       "function 'sine' expects 3 argument(s), 5 argument(s) given"},
      {"cosine",
       numbers({10, 0, -1}),
       {},
       {},
       {},
       {},
       {},
       1,
       false,
       {},
       "argument 3 (number of periods) of cosine must be positive",
       3},
      {"sine",
       {Value(4), Value(nan), Value(1)},
       {},
       {},
       {},
       {},
       {},
       1,
       false,
       {},
       "invalid value for argument 2 (phase offset) of function sine",
       2},
      {"sine",
       {Value(4), Value(1), Value(0.0), Value(std::numeric_limits<double>::infinity())},
       {},
       {},
       {},
       {},
       {},
       1,
       false,
       {},
       "invalid value for argument 4 (number of periods) of function sine",
       4},
      {"sine",
       numbers({-3, 0, 1}),
       {},
       {},
       {},
       {},
       {},
       1,
       false,
       {},
       "argument 1 (length) of sine must be positive",
       1},
      {"sine",
       {Value("w"), Value(0), Value(1)},
       {},
       {},
       {},
       {},
       {},
       1,
       false,
       {},
       "argument 1 (length) of sine must be a const"},
      {"sine",
       {Value(1e10), Value(0), Value(1)},
       {},
       {},
       {},
       {},
       {},
       1,
       false,
       {},
       "argument 1 (length) of sine out of range, positive overflow",
       1},
      {"sine",
       {Value(-1e10), Value(0), Value(1)},
       {},
       {},
       {},
       {},
       {},
       1,
       false,
       {},
       "argument 1 (length) of sine out of range, negative overflow",
       1},
      {"zeros", numbers({3}), {0, 0, 0}},
      {"ones", numbers({2}), {1, 1}},
      {"rect", numbers({3, -0.5}), {-0.5, -0.5, -0.5}},
      {"zeros",
       numbers({-1}),
       {},
       {},
       {},
       {},
       {},
       1,
       false,
       {},
       "argument 1 (length) of zeros must be positive",
       1},
      {"ones",
       {Value(3e9)},
       {},
       {},
       {},
       {},
       {},
       1,
       false,
       {},
       "argument 1 (length) of ones must be positive",
       1},
      {"rect",
       numbers({-2, 0.5}),
       {},
       {},
       {},
       {},
       {},
       1,
       false,
       {},
       "argument 1 (length) of rect must be positive",
       1},
      {"zeros",
       numbers({16777217}),
       {},
       {},
       {},
       {},
       {},
       1,
       false,
       {},
       "argument 1 (length) of zeros out of range, positive overflow",
       1},
      {"ramp", numbers({5, -1, 1}), {-1, -0.5, 0, 0.5, 1}},
      {"ramp", numbers({1, 0.2, 0.7}), {0.7}},
      {"ramp", numbers({0, 0.2, 0.7}), {}},
      {"ramp",
       numbers({4, 1.5, 0}),
       {},
       {},
       {},
       {},
       {},
       1,
       false,
       {},
       "argument 2 of ramp is out of the allowed range of -1.0 to 1.0",
       2},
      {"ramp",
       numbers({4, 0, -1.5}),
       {},
       {},
       {},
       {},
       {},
       1,
       false,
       {},
       "argument 3 of ramp is out of the allowed range of -1.0 to 1.0",
       3},
      {"ramp",
       numbers({-4, 0, 1}),
       {},
       {},
       {},
       {},
       {},
       1,
       false,
       {},
       "argument 1 (length) of ramp must be positive",
       1},
      {"triangle", numbers({8, 1, 0, 1}), {0, 0.5, 1, 0.5, 0, -0.5, -1, -0.5}},
      {"sawtooth", numbers({8, 1, 0, 1}), {0, 0.25, 0.5, 0.75, -1, -0.75, -0.5, -0.25}},
      // No period: the wave stays at its start.
      {"sawtooth", numbers({4, 0, 0}), {0, 0, 0, 0}},
      {"sinc", numbers({5, 1, 2, 0.25}), sinc5()},
      {"sinc",
       numbers({5, 2, 0}),
       {},
       {},
       {},
       {},
       {},
       1,
       false,
       {},
       "argument 3 (beta) of sinc is not allowed to be 0",
       3},
      {"sinc",
       numbers({4, 9, 0.25}),
       {},
       {},
       4,
       {},
       {},
       1,
       false,
       {"argument 2 (position) of sinc is larger than the waveform length"}},
      {"gauss",
       numbers({100, 150, 10}),
       {},
       {{0, std::exp(-150.0 * 150.0 / 200.0)}},
       100,
       {},
       {},
       1,
       false,
       {"argument 2 (position) of gauss is larger than the waveform length"}},
      {"gauss",
       numbers({100, 50, 0}),
       {},
       {},
       {},
       {},
       {},
       1,
       false,
       {},
       "argument 3 (sigma) of gauss is not allowed to be 0"},
      {"drag",
       numbers({100, 50, 0}),
       {},
       {},
       {},
       {},
       {},
       1,
       false,
       {},
       "argument 3 (sigma) of drag is not allowed to be 0"},
      {"gauss", numbers({5, 0.5, 2, 1}), {}, {{2, 0.5}, {0, 0.5 * std::exp(-2.0)}}, 5},
      {"drag", numbers({11, 1, 5, 1}), {}, {{5, 0.0}, {4, 1.0}, {6, -1.0}}, 11},
      {"rrc", numbers({9, 1, 4, 0.25}), {}, {{4, rrcCentre}, {3, rrcQuarter}, {5, rrcQuarter}}, 9},
      {"rrc", numbers({9, 4, 0.25}), {}, {{4, rrcCentre}}, 9},
      {"rrc", numbers({9, 0.5, 4, 0.25, 2}), {}, {{4, 0.5 * rrcCentre}}, 9},
      {"rrc",
       numbers({9, 10, 0.25}),
       {},
       {},
       9,
       {},
       {},
       1,
       false,
       {"argument 2 (position) of rrc is larger than the waveform length"}},
      {"chirp",
       numbers({20, 0, 0.1}),
       {},
       {{19, std::sin(19.0 * 19.0 * (0.1 / 20 * kPi))}, {20, 0}, {31, 0}},
       32},
      {"chirp", numbers({16, 0.1, 0.1, 0}), slowChirp},
      {"chirp", numbers({0, 0.1, 0.2}), {}},
      {"chirp",
       numbers({8, 1, 0.1, 0.2, 0, 9}),
       {},
       {},
       {},
       {},
       {},
       1,
       false,
       {},
       "function 'chirp' expects 3 or 4 arguments, 6 argument(s) given"},
      {"hann", numbers({5}), {0, 0.5, 1, 0.5, 0}},
      {"hann", numbers({1}), {1}},
      {"hamming", numbers({5}), {}, {{0, 0.08}, {4, 0.08}, {2, 1.0}}, 5},
      {"blackman", numbers({5, 0.16}), {}, {{0, 0.0}, {4, 0.0}, {2, 1.0}}, 5},
      {"blackman", numbers({1, 0.16}), {1}},
      {"hamming",
       numbers({5, 1, 2}),
       {},
       {},
       {},
       {},
       {},
       1,
       false,
       {},
       "function 'hamming' expects 1 argument(s), 3 argument(s) given"},
  };
  for (const Row& row : rows) {
    // The trace shows the function and its number of arguments, so several rows can share a label;
    // the compared values tell them apart.
    SCOPED_TRACE(row.function + " " + std::to_string(row.arguments.size()));
    expectRow(fixture, row);
  }
}

// Markers, placeholders and the functions that build a wave from the named waves of the fixture.
TEST(Generators, MarkersAndComposition) {
  GeneratorFixture fixture;
  // 101 is the first count above the 100 named in the warning; the samples must still be made in
  // full.
  std::vector<Value> many(101, Value(0.25));
  const std::string deprecatedMask = "function 'mask' is deprecated, please use 'marker'";
  const std::string addHigh =
      "add has a higher amplitude than 1.0, waveform amplitude will be limited to 1.0";
  // The first lfsrGaloisMarker row can be traced by hand: emit the lowest bit, shift right, and
  // XOR with 0xB8 if that bit was 1. From 1 the states are 01, B8, 5C, 2E, 17, B3, whose lowest
  // bits are 1, 0, 0, 0, 1, 1. In the capped marker row, 6 becomes 2, its two low bits (6 & 3),
  // and not the maximum 3.
  const std::vector<Row> rows = {
      {"marker", numbers({4, 1}), {0, 0, 0, 0}, {}, {}, {1, 1, 1, 1}, {1}},
      {"marker",
       numbers({4, 6}),
       {0, 0, 0, 0},
       {},
       {},
       {2, 2, 2, 2},
       {2},
       1,
       false,
       {"marker value 6 is larger than the maximum possible value 3, will be capped to 2"}},
      {"mask",
       numbers({3, 7}),
       {0, 0, 0},
       {},
       {},
       {3, 3, 3},
       {3},
       1,
       false,
       {deprecatedMask, "mask value 7 is larger than the maximum possible value 3, will be capped to 3"}},
      {"marker", numbers({0, 1}), {}, {}, {}, {}, {1}},
      {"lfsrGaloisMarker",
       numbers({6, 1, 0xB8, 1}),
       std::vector<double>(6, 0.0),
       {},
       {},
       {1, 0, 0, 0, 1, 1},
       {1}},
      {"lfsrGaloisMarker",
       numbers({5, 3, 0xB8, 1}),
       {},
       {},
       {},
       {},
       {},
       1,
       false,
       {},
       "2 (markerBit) value 3 must be 1 or 2"},
      {"lfsrGaloisMarker",
       numbers({5, 1, 0xB8, 0}),
       {},
       {},
       {},
       {},
       {},
       1,
       false,
       {},
       "argument 4 (initial), LFSR initial value, can't be 0"},
      {"vect", numbers({0.5, -0.5, 2}), {0.5, -0.5, 2}},
      {"vect",
       many,
       std::vector<double>(101, 0.25),
       {},
       {},
       {},
       {},
       1,
       false,
       {"using vect with more that 100 arguments is discouraged, use CSV files to define your waveforms "
        "instead"}},
      {"placeholder", numbers({256, 1}), {}, {}, 256, {}, {1}, 1, true},
      {"placeholder", numbers({256, 0, 5}), {}, {}, 256, {}, {2}, 1, true},
      {"placeholder",
       numbers({256, 0, 5, 1}),
       {},
       {},
       {},
       {},
       {},
       1,
       false,
       {},
       "function 'placeholder' expects 1 to 3 argument(s), 4 argument(s) given"},
      {"join", names({"a", "b"}), {0, 0, 0, 1, 1}},
      {"join", {Value("a"), Value("b"), Value(4)}, {0, 0, 0, 0.25, 0.5, 0.75, 1, 1, 1}},
      {"join",
       {Value("a"), Value(4), Value("b")},
       {},
       {},
       {},
       {},
       {},
       1,
       false,
       {},
       "join expects at least 2 waveforms"},
      {"join", {Value("a"), Value("b"), Value(4), Value("nowhere")}, {0, 0, 0, 0.25, 0.5, 0.75, 1, 1, 1}},
      {"join",
       names({"a", "stereo"}),
       {},
       {},
       {},
       {},
       {},
       1,
       false,
       {},
       "inconsistent number of channels in waveform join command (waveform stereo has 2, expected 1)",
       2},
      {"join", {Value("p16"), Value("p32"), Value(8)}, {}, {}, 56, {}, {3}, 1, true},
      // Placeholders reserve their lengths and the interpolation once; real waveforms get one transition per
      // gap.
      {"join", {Value("p16"), Value("p32"), Value("p16"), Value(8)}, {}, {}, 72, {}, {3}, 1, true},
      {"join", {Value("r16"), Value("r32"), Value("r16"), Value(8)}, std::vector<double>(80, 0.5)},
      {"join",
       {Value("a"), Value("nowhere")},
       {},
       {},
       {},
       {},
       {},
       1,
       false,
       {},
       "tried to 'join' the unknown waveform 'nowhere'",
       2},
      {"add", names({"half3", "quarter"}), {0.75, 0.5, 0.5}, {}, {}, {1, 1, 1}},
      {"add", names({"high", "high"}), {1.6}, {}, {}, {}, {}, 1, false, {addHigh}},
      {"add", names({"high", "high", "low"}), {0.8}, {}, {}, {}, {}, 1, false, {addHigh}},
      {"multiply", names({"half3", "one"}), {0.5, 0, 0}, {}, {}, {0, 0, 0}},
      {"multiply", names({"half3", "quarter"}), {0.125, 0, 0}, {}, {}, {1, 0, 0}, {1}},
      {"multiply", names({"marked3", "marked2"}), {0.25, 0.25}, {}, {}, {6, 6}},
      {"add",
       {Value("a"), Value(3)},
       {},
       {},
       {},
       {},
       {},
       1,
       false,
       {},
       "function 'add' expects just waveforms (string or wave) as arguments"},
      {"multiply",
       {Value("a"), Value(3)},
       {},
       {},
       {},
       {},
       {},
       1,
       false,
       {},
       "function 'multiply' expects just waveforms (string or wave) as arguments"},
      {"add",
       names({"a", "stereo"}),
       {},
       {},
       {},
       {},
       {},
       1,
       false,
       {},
       "inconsistent number of channels in waveform add command (waveform stereo has 2, expected 1)",
       2},
      {"add", names({"p16", "p32"}), {}, {}, 32, {}, {3}, 1, true},
      {"interleave",
       names({"a", "b"}),
       {0, 1, 0, 1, 0, 0},
       {},
       {},
       {},
       {},
       1,
       false,
       {"the given waveforms are not of same length, shorter waveforms will be filled with zeros to match "
        "the length "
        "of the longest waveform"}},
      {"scale",
       {Value("scaled"), Value(2)},
       {0.6, 1.2},
       {},
       {},
       {},
       {},
       1,
       false,
       {"scale has a higher amplitude than 1.0, waveform amplitude will be limited to 1.0"}},
      {"scale", {Value("p16"), Value(2)}, {}, {}, 16, {}, {1}, 1, true},
      {"scale",
       {Value(2), Value("scaled")},
       {},
       {},
       {},
       {},
       {},
       1,
       false,
       {},
       "argument 1 (wave) of scale must be a string"},
      {"scale",
       {Value("w1"), Value(2)},
       {},
       {},
       {},
       {},
       {},
       1,
       false,
       {},
       "tried to 'scale' the unknown waveform 'w1'",
       1},
      {"cut", {Value("ten"), Value(2), Value(4)}, {2, 3, 4}},
      {"cut", {Value("ten"), Value(4), Value(2)}, {4, 3, 2}},
      {"cut", {Value("ten"), Value(3), Value(3)}, {}, {}, {}, {}, {}, 0},
      {"cut",
       {Value("ten"), Value(10), Value(2)},
       {},
       {},
       {},
       {},
       {},
       1,
       false,
       {},
       "argument 2 (from) of cut is greater than the waveform length",
       2},
      {"cut",
       {Value("ten"), Value(2), Value(10)},
       {},
       {},
       {},
       {},
       {},
       1,
       false,
       {},
       "argument 3 (to) of cut is greater than the waveform length",
       3},
      {"cut", {Value("p32"), Value(4), Value(2)}, {}, {}, 3, {}, {2}, 1, true},
      {"cut", {Value("stereo"), Value(2), Value(0)}, {5, 6, 3, 4, 1, 2}, {}, {}, {}, {}, 2},
      {"flip", names({"stereo"}), {5, 6, 3, 4, 1, 2}, {}, {}, {}, {}, 2},
      {"flip", names({"empty"}), {}},
      {"filter", names({"coeffB", "coeffA", "impulse"}), {1, 0.5, 0.25, 0.125}},
      {"filter",
       names({"coeffB", "zeroA", "impulse"}),
       {},
       {},
       {},
       {},
       {},
       1,
       false,
       {},
       "first element of wave a can't be zero",
       0},
      {"filter",
       names({"empty", "coeffA", "impulse"}),
       {},
       {},
       {},
       {},
       {},
       1,
       false,
       {},
       "wave b needs at least one sample",
       0},
      {"filter",
       names({"coeffB", "coeffA", "stereo"}),
       {},
       {},
       {},
       {},
       {},
       1,
       false,
       {},
       "the filter function just supports one channel waveforms",
       0},
      {"circshift", {Value("four"), Value(1)}, {2, 3, 4, 1}},
      {"circshift", {Value("four"), Value(5)}, {2, 3, 4, 1}},
      {"circshift", {Value("stereo"), Value(1)}, {3, 4, 5, 6, 1, 2}, {}, {}, {}, {}, 2},
      {"circshift", {Value("empty"), Value(3)}, {}},
  };
  // Many rows use the same named waves, so they also rely on a call leaving its input waves as
  // they were.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.function + " " + std::to_string(row.arguments.size()));
    expectRow(fixture, row);
  }
}

TEST(Generators, ReverseAndTransitions) {
  // Channel 0 carries no markers and channel 1 carries 1, 2, 3, so a reversal that swapped the
  // channels within a frame would show in the markers as well as in the samples.
  const Signal frames({1, 2, 3, 4, 5, 6}, {0, 1, 0, 2, 0, 3}, MarkerBitsPerChannel{0, 3});
  const Signal reversed = WaveformGenerator::reverse(frames);
  EXPECT_EQ(reversed.samples, (std::vector<double>{5, 6, 3, 4, 1, 2}));
  EXPECT_EQ(reversed.markers, (std::vector<uint8_t>{0, 3, 0, 2, 0, 1}));
  EXPECT_EQ(reversed.markerBits, frames.markerBits);
  const Signal placeholder(Signal::ReserveOnly{}, 7, MarkerBitsPerChannel{1});
  // A placeholder has no samples to turn round, so reversing it must give an equal signal with the
  // same length and bits.
  EXPECT_EQ(WaveformGenerator::reverse(placeholder), placeholder);

  // Four steps from 0 to 1 leave out the start value and include the end value. Every step carries
  // the markers of both sides, 1 | 2 = 3.
  const Signal steps = WaveformGenerator::interpolateLinear(4, {0.0}, {1.0}, {1}, {2});
  EXPECT_EQ(steps.samples, (std::vector<double>{0.25, 0.5, 0.75, 1.0}));
  EXPECT_EQ(steps.markers, (std::vector<uint8_t>(4, 3)));
  EXPECT_EQ(steps.length, 4u);
  // Zero steps must give an empty result, not divide by the count.
  EXPECT_TRUE(WaveformGenerator::interpolateLinear(0, {0.0}, {1.0}, {0}, {0}).samples.empty());
}

// The polar method over the given uniform numbers, as the random generators draw their normal values.
template <typename Uniform>
std::vector<double> polarReference(std::size_t count, double mean, double deviation, Uniform uniform) {
  std::vector<double> values;
  while (values.size() < count) {
    double u = 0;
    double v = 0;
    double s = 0;
    // Draws again until the point lies inside the unit circle. A point at the origin is rejected
    // too, as log(0) and the division by s would have no finite result.
    do {
      // u and v are drawn in separate statements, u first, because the order decides which engine
      // output goes where and the results are compared exactly.
      u = 2 * uniform() - 1;
      v = 2 * uniform() - 1;
      s = u * u + v * v;
    } while (s > 1 || s == 0);
    // Turns the pair into two normal values; s = 0.5, for example, gives a factor of about 1.665.
    const double f = std::sqrt(-2 * std::log(s) / s);
    // The order of the operations matters: most sequences are compared bit for bit, and another
    // grouping could round differently.
    values.push_back(u * f * deviation + mean);
    // With an odd count the last v is dropped, though the engine has already moved past it.
    // Nothing is kept for the next call.
    if (values.size() < count) values.push_back(v * f * deviation + mean);
  }
  return values;
}

TEST(Generators, RandomSequencesFollowTheirEngines) {
  // randomGauss and randomUniform draw from this shared engine, whose state depends on earlier
  // use. The seed has to match that of the twister below.
  GlobalResources::random.seed(5489);
  GeneratorFixture fixture;

  // One reference serves both rand calls below: each must start again from seed 1, unlike the
  // other random functions, which continue their engine.
  std::minstd_rand lcg(1);
  // Combines two draws into one fraction. The engine gives 1 to 2147483646, so minus 1 each draw
  // is a digit in base 2147483646; the first is the low digit. Separate statements fix the order
  // of the draws.
  const auto lcgUniform = [&] {
    const double first = static_cast<double>(lcg() - 1);
    const double second = static_cast<double>(lcg() - 1);
    return (second * 2147483646.0 + first) / (2147483646.0 * 2147483646.0);
  };
  const std::vector<double> randReference = polarReference(1000, 0.5, 2.0, lcgUniform);
  const auto first = fixture.generator.call("rand", numbers({1000, 0.5, 2}));
  const auto second = fixture.generator.call("rand", numbers({1000, 0.5, 2}));
  // The samples are the same, but each call must still return a waveform of its own.
  EXPECT_NE(first, second);
  EXPECT_EQ(first->signal.samples, randReference);
  EXPECT_EQ(second->signal.samples, randReference);
  // The calls go to the generator directly, not through run, so the warnings of both add up here.
  EXPECT_EQ(fixture.warnings,
            std::vector<std::string>(2, "function 'rand' is deprecated, please use 'randomGauss'"));

  std::mt19937_64 twister(5489);
  // Maps 64 random bits to a fraction: 2^63 becomes 0.5. The conversion to double rounds, so the
  // largest numbers can give exactly 1.
  const auto twisterUniform = [&] { return static_cast<double>(twister()) * 0x1p-64; };
  // The lambda advances the twister, so the references from here on must be drawn in the same
  // order as the generator calls they belong to.
  std::vector<double> gaussReference = polarReference(999, 0.0, 1.0, twisterUniform);
  const auto gauss = fixture.generator.call("randomGauss", numbers({999, 0, 1}));
  EXPECT_EQ(gauss->signal.samples, gaussReference);
  // The next call continues the engine (the odd count left one value of a pair unused).
  const std::vector<double> next = polarReference(10, 0.0, 0.5, twisterUniform);
  std::vector<double> halfAmplitude;
  for (const double value : next) halfAmplitude.push_back(value);
  // Amplitude 0.5 with mean 0 and deviation 1 has the spread of a deviation of 0.5, which is what
  // the reference was drawn with.
  const auto gauss2 = fixture.generator.call("randomGauss", numbers({10, 0.5, 0, 1}));
  // A few units in the last place are allowed, since scaling by the amplitude may round
  // differently from scaling by the deviation.
  for (std::size_t i = 0; i < 10; ++i) EXPECT_DOUBLE_EQ(gauss2->signal.samples[i], halfAmplitude[i]) << i;

  std::vector<double> uniformReference;
  // Stretches the fraction to the range from -0.5 to 0.5: 0.75 becomes 0.25. The draws go on where
  // the 10 normal values stopped.
  for (int i = 0; i < 100; ++i) uniformReference.push_back(twisterUniform() * (0.5 + 0.5) - 0.5);
  const auto uniform = fixture.generator.call("randomUniform", numbers({100, 0.5}));
  EXPECT_EQ(uniform->signal.samples, uniformReference);
  for (const double value : uniform->signal.samples) {
    EXPECT_GE(value, -0.5);
    // The upper bound is included because a fraction can round up to 1.
    EXPECT_LE(value, 0.5);
  }
  // Removes the two rand warnings from above, so that the next comparison sees the new one alone.
  fixture.warnings.clear();
  EXPECT_EQ(fixture.generator.call("randomUniform", numbers({10, 1.5}))->signal.length, 10u);
  EXPECT_EQ(fixture.warnings,
            std::vector<std::string>{
                "randomUniform has a higher amplitude than 1.0, waveform amplitude will be limited to 1.0"});
}

// Answers "go on" a given number of times and then "stop", and counts how often it was asked, so
// tests can check both the reaction and the rhythm of the asking.
class CountingCancel : public CancelCallback {
 public:
  explicit CountingCancel(int pollsBeforeStop) : pollsBeforeStop_(pollsBeforeStop) {}
  // The count is compared before it is raised: with pollsBeforeStop 1 the first ask sees 0 and
  // gives false, the second sees 1 and gives true. The ask that stops is counted too.
  bool cancel() const override { return polls_++ >= pollsBeforeStop_; }
  int polls() const { return polls_; }

 private:
  int pollsBeforeStop_;
  // Mutable because cancel is const in the interface, yet has to count.
  mutable int polls_ = 0;
};

TEST(Generators, RandomGeneratorsStopWhenCancelled) {
  GeneratorFixture fixture;
  // Kept in a variable on purpose: the generator doesn't keep the callback alive, as the end of
  // this test shows.
  const auto always = std::make_shared<CountingCancel>(0);
  fixture.generator.setCancelCallback(always);
  // A cancelled random generator returns what it has, here nothing, and doesn't throw. The first
  // ask thus comes before any sample is made.
  const auto none = fixture.generator.call("randomGauss", numbers({100000, 0, 1}));
  EXPECT_TRUE(none->signal.samples.empty());
  EXPECT_EQ(none->signal.length, 0u);
  EXPECT_EQ(always->polls(), 1);

  const auto afterFirst = std::make_shared<CountingCancel>(1);
  fixture.generator.setCancelCallback(afterFirst);
  // The first ask passes, 65536 samples are made, and the second ask stops the call, so one full
  // block comes back.
  EXPECT_EQ(fixture.generator.call("randomUniform", numbers({200000}))->signal.samples.size(), 65536u);
  EXPECT_EQ(afterFirst->polls(), 2);

  // A callback that has gone away means "go on".
  fixture.generator.setCancelCallback(std::make_shared<CountingCancel>(0));
  // Had the callback still counted, its first answer would have stopped the call with no samples.
  // 70000 is more than one block, so the later ask is covered as well.
  EXPECT_EQ(fixture.generator.call("randomUniform", numbers({70000}))->signal.samples.size(), 70000u);
}

// A long call asks the compilation's cancel callback as it works, every 64 Ki samples, not only once it
// has made its waveform: a call over the largest waveforms takes a few tenths of a second, and a Ctrl-C
// waits for the next ask. Once the callback answers true the call ends with the interruption.
TEST(Generators, LongCallsAskTheCancelCallbackAsTheyGo) {
  // Three full blocks of 65536 are 196608, so 200000 samples give at least three asks with a
  // remainder left over.
  constexpr int32_t kLong = 200000;
  struct LongCall {
    std::string function;
    std::vector<Value> arguments;
  };
  // randomGauss and randomUniform are missing here because they end early with a shorter wave, as
  // tested above, instead of throwing.
  const std::vector<LongCall> calls = {
      {"sine", numbers({kLong, 1, 0, 2})},
      {"cosine", numbers({kLong, 0, 1})},
      {"ramp", numbers({kLong, -1, 1})},
      {"sawtooth", numbers({kLong, 0, 3})},
      {"triangle", numbers({kLong, 0, 3})},
      {"chirp", numbers({kLong, 0.001, 0.002})},
      {"sinc", numbers({kLong, kLong / 2, 10})},
      {"gauss", numbers({kLong, kLong / 2, 5000})},
      {"drag", numbers({kLong, kLong / 2, 5000})},
      {"rrc", numbers({kLong, kLong / 2, 0.3})},
      {"blackman", numbers({kLong, 0.16})},
      {"hamming", numbers({kLong})},
      {"hann", numbers({kLong})},
      {"lfsrGaloisMarker", numbers({kLong, 1, 45, 1})},
      {"add", names({"long", "long"})},
      {"multiply", names({"long", "long"})},
      {"scale", {Value("long"), Value(0.5)}},
      {"filter", names({"coeffB", "coeffA", "long"})},
      {"interleave", names({"long", "long"})},
  };
  for (const LongCall& call : calls) {
    SCOPED_TRACE(call.function);
    for (const bool cancelled : {false, true}) {
      // A new fixture for each pass: the samples of short calls add up towards the next ask, so a
      // reused generator could ask at a different point.
      GeneratorFixture fixture;
      addValues(*fixture.table, "long", 1, SampleValues(kLong, 0.25));
      // With 1 the second ask says stop, which proves that the call asks again while working. The
      // million is never reached and only counts.
      const auto callback = std::make_shared<CountingCancel>(cancelled ? 1 : 1000000);
      fixture.generator.setCancelCallback(callback);
      if (cancelled) {
        EXPECT_THROW(fixture.generator.call(call.function, call.arguments), VXInterruptException);
        // Exactly two: after the answer to stop, nothing may ask again.
        EXPECT_EQ(callback->polls(), 2);
      } else {
        // At least, not exactly: interleaving two waves of this length makes 400000 samples, and
        // it may ask more often for the same reason.
        EXPECT_GE(fixture.generator.call(call.function, call.arguments)->signal.length, uint64_t{kLong});
        EXPECT_GE(callback->polls(), 3);
      }
    }
  }
  // "grow", which the play built-ins call, asks as it pads.
  GeneratorFixture fixture;
  const auto callback = std::make_shared<CountingCancel>(1000000);
  fixture.generator.setCancelCallback(callback);
  // Pads ten samples up to 200000, which passes three full blocks and so gives exactly three asks.
  EXPECT_EQ(fixture.generator.grow({Value("ten"), Value(kLong)}).length, uint64_t{kLong});
  EXPECT_EQ(callback->polls(), 3);
}

// Calls that are each short ask once they have made some 64 Ki samples between them.
TEST(Generators, ShortCallsAskOnceTheirSamplesAddUp) {
  GeneratorFixture fixture;
  const auto callback = std::make_shared<CountingCancel>(1000000);
  fixture.generator.setCancelCallback(callback);
  // 64 calls of 4096 samples make 262144, four times 65536, so an ask falls due after every 16
  // calls although no single call comes near a block. The changing phase keeps the calls distinct.
  for (int i = 0; i < 64; ++i) fixture.generator.call("sine", numbers({4096, 1, i * 0.01, 2}));
  EXPECT_EQ(callback->polls(), 4);
}

}  // namespace
}  // namespace oxmira::testing
