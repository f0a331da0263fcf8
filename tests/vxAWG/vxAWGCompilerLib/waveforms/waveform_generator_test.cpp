// The generator library's own operations: calls by name with reuse of identical calls (never for the
// functions that always make a fresh waveform), the zero and dummy waveforms, and the merging, interleaving and growing of named waveforms that the play built-ins use,
// with their refusals of bad arguments (never an unbounded allocation).

#include <gtest/gtest.h>

#include <cmath>
#include <iomanip>
#include <limits>
#include <string>
#include <vector>

#include "support/exception_message.h"
#include "vxAWG/vxAWGCompilerLib/lowering/eval_results.h"
#include "vxAWG/vxAWGCompilerLib/wave_table_fixture.h"
#include "vxAWG/vxAWGCompilerLib/waveforms/waveform_generator.h"

namespace oxmira::testing {
namespace {

struct WaveformCallFixture : WaveTableFixture {
  std::vector<std::string> warnings;
  WaveformGenerator generator{table, [this](const std::string& text) { warnings.push_back(text); }};
};

const std::string kPadded =
    "the given waveforms are not of same length, shorter waveforms will be filled with zeros to match the length of "
    "the longest waveform";

TEST(WaveformGenerator, IdenticalCallsShareOneWaveform) {
  WaveformCallFixture fixture;
  const auto first = fixture.generator.call("zeros", {Value(64)});
  EXPECT_EQ(first->name.rfind("__zeros_", 0), 0u) << first->name;
  EXPECT_EQ(first->signal.length, 64u);
  EXPECT_EQ(first->signal.samples, std::vector<double>(64, 0.0));
  EXPECT_EQ(first->genFunc, "zeros");
  EXPECT_EQ(fixture.generator.call("zeros", {Value(64)}), first);
  EXPECT_EQ(first->usageCount, 2);
  EXPECT_NE(fixture.generator.call("zeros", {Value(65)}), first);
  EXPECT_NE(fixture.generator.call("zeros", {Value(64.0)}), first);  // another kind of argument
  EXPECT_EQ(fixture.table->getWaveformByFunDescr("zeros", {Value(64)}), first);

  const auto results = fixture.generator.eval("zeros", {Value(64)});
  ASSERT_EQ(results->values.size(), 1u);
  EXPECT_EQ(results->values[0].varType, eWAVE);
  EXPECT_EQ(results->values[0].value.toString(), first->name);
  EXPECT_EQ(results->waveform, first);

  // A waveform whose samples the program changed is not what the call makes any more.
  first->modified = true;
  const auto fresh = fixture.generator.call("zeros", {Value(64)});
  EXPECT_NE(fresh, first);
  EXPECT_EQ(fresh->signal.samples, std::vector<double>(64, 0.0));
  const auto rect = fixture.generator.call("rect", {Value(4), Value(0.5)});
  rect->modified = true;
  EXPECT_NE(fixture.generator.call("rect", {Value(4), Value(0.5)}), rect);

  // A generator that fails adds nothing.
  int calls = 0;
  EXPECT_THROW(fixture.generator.getOrCreateWaveform("grow", {Value("min32"), Value(-1)},
                                                     [&](const std::vector<Value>& arguments) {
                                                       ++calls;
                                                       return fixture.generator.grow(arguments);
                                                     }),
               WaveformGeneratorValueException);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(fixture.table->getWaveformByFunDescr("grow", {Value("min32"), Value(-1)}), nullptr);
}

TEST(WaveformGenerator, CallsWithEqualArgumentValuesShareOneWaveform) {
  // Arguments compare as values, not as printed: kinds alike and doubles closer than 2^-52.
  struct Row {
    const char* function;
    std::vector<Value> first;
    std::vector<Value> second;
    bool shared;
  };
  const double below1 = std::nextafter(1.0, 0.0);
  // Half of 2^-44, where the table's index cuts its steps of 2^-44, and doubles 2^-60 beside it.
  const double cut = 0x1p-45;
  for (const Row& row : {
           Row{"ramp", {Value(8), Value(0.1), Value(0.3)}, {Value(8), Value(0.1), Value(0.1 + 0.2)}, true},
           Row{"sine", {Value(8), Value(0.0), Value(1)}, {Value(8), Value(-0.0), Value(1)}, true},
           Row{"ramp", {Value(8), Value(1.0), Value(0.0)}, {Value(8), Value(below1), Value(0.0)}, true},
           Row{"ramp", {Value(8), Value(cut), Value(0.5)}, {Value(8), Value(cut - 0x1p-60), Value(0.5)}, true},
           Row{"ramp", {Value(8), Value(-cut + 0x1p-60), Value(0.5)}, {Value(8), Value(-cut), Value(0.5)}, true},
           // Calls that differ: by 2^-52 or more, beyond 2 by one step of the doubles, or in a kind.
           Row{"ramp", {Value(8), Value(0.1), Value(0.3)}, {Value(8), Value(0.1), Value(0.3000001)}, false},
           Row{"ramp", {Value(8), Value(0.1), Value(0.3)}, {Value(8), Value(0.1), Value(0.3 + 0x1p-52)}, false},
           Row{"gauss", {Value(64), Value(32.0), Value(4.0)},
               {Value(64), Value(std::nextafter(32.0, 33.0)), Value(4.0)}, false},
           Row{"rect", {Value(4), Value(1)}, {Value(4), Value(1.0)}, false},
       }) {
    SCOPED_TRACE(::testing::Message() << row.function << " " << std::setprecision(17)
                                      << row.second[1].toDouble());
    GeneratorFixture fixture;
    const auto first = fixture.generator.call(row.function, row.first);
    const auto second = fixture.generator.call(row.function, row.second);
    EXPECT_EQ(second == first, row.shared);
    EXPECT_EQ(first->usageCount, row.shared ? 2 : 1);
    EXPECT_EQ(fixture.table->getWaveformByFunDescr(row.function, row.second), second);
  }
}

TEST(WaveformGenerator, RefusesBadCallsWithItsOwnErrors) {
  WaveformCallFixture fixture;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    std::string function;
    std::vector<Value> arguments;
    std::string message;
    bool valueError;
    // The argument's 1-based position (0: no single argument).
    std::size_t position;
  };
  for (const Row& row : {
           Row{"sinus", {Value(1)}, "calling unknown function 'sinus'", true, 0},
           Row{"merge", {Value("min32")}, "calling unknown function 'merge'", true, 0},
           Row{"zeros", {}, "function 'zeros' expects 1 argument(s), 0 argument(s) given", false, 0},
           Row{"zeros", {Value("8")}, "argument 1 (length) of zeros must be a const", false, 0},
           Row{"zeros", {Value(-1)}, "argument 1 (length) of zeros must be positive", true, 1},
           Row{"zeros", {Value(1e10)}, "argument 1 (length) of zeros out of range, positive overflow", true, 1},
           Row{"zeros", {Value(-1e10)}, "argument 1 (length) of zeros out of range, negative overflow", true, 1},
           Row{"zeros", {Value(nan)}, "invalid value for argument 1 (length) of function zeros", true, 1},
           Row{"zeros", {Value(std::numeric_limits<double>::infinity())},
               "argument 1 (length) of zeros out of range, positive overflow", true, 1},
           // A length that fits an int but not in memory is refused before anything is allocated.
           Row{"zeros", {Value(2147483647)}, "argument 1 (length) of zeros out of range, positive overflow", true, 1},
           Row{"zeros", {Value(3e9)}, "argument 1 (length) of zeros must be positive", true, 1},
       }) {
    try {
      fixture.generator.call(row.function, row.arguments);
      ADD_FAILURE() << row.message;
    } catch (const WaveformGeneratorValueException& e) {
      EXPECT_TRUE(row.valueError) << row.message;
      EXPECT_EQ(e.what(), row.message);
      EXPECT_EQ(e.position, row.position);
    } catch (const WaveformGeneratorException& e) {
      EXPECT_FALSE(row.valueError) << row.message;
      EXPECT_EQ(e.what(), row.message);
    }
  }
  EXPECT_STREQ(WaveformGeneratorValueException("", 0).what(), "WaveformGenerator Value Exception");
  // The built-ins count arguments from 0, and blame the first when no single one is at fault.
  EXPECT_EQ(WaveformGeneratorValueException("", 3).argumentIndex(), 2u);
  EXPECT_EQ(WaveformGeneratorValueException("", 0).argumentIndex(), 0u);
  EXPECT_STREQ(WaveformGeneratorException("").what(), "WaveformGenerator Exception");
  EXPECT_TRUE(fixture.generator.functionExists("zeros"));
  EXPECT_FALSE(fixture.generator.functionExists("grow"));
  EXPECT_FALSE(fixture.generator.functionExists("merge"));
}

TEST(WaveformGenerator, MergePlacesWaveformsSideBySide) {
  WaveformCallFixture fixture;
  addWaveform(*fixture.table, "a", 1, 4, 0.1, 1);
  addWaveform(*fixture.table, "b", 2, 2, 0.2, 2);
  const Signal ab = fixture.generator.merge({Value("a"), Value("b")});
  EXPECT_EQ(ab.channels, 3);
  EXPECT_EQ(ab.length, 4u);
  EXPECT_EQ(ab.samples, (std::vector<double>{0.1, 0.2, 0.2, 0.1, 0.2, 0.2, 0.1, 0.0, 0.0, 0.1, 0.0, 0.0}));
  EXPECT_EQ(ab.markers, (std::vector<uint8_t>{1, 2, 2, 1, 2, 2, 1, 0, 0, 1, 0, 0}));
  EXPECT_EQ(ab.markerBitsPerChannel(), (std::vector<uint8_t>{1, 2, 2}));
  EXPECT_EQ(fixture.warnings, std::vector<std::string>{kPadded});

  struct Row {
    std::vector<Value> arguments;
    uint64_t length;
    std::size_t warnings;
  };
  for (const Row& row : {
           Row{{Value("min32"), Value("stereo32")}, 32, 0},
           Row{{Value("min32"), Value("stereo32"), Value(40)}, 40, 1},
           Row{{Value("min32"), Value("stereo32"), Value(5)}, 32, 0},
           Row{{Value("min32"), Value("stereo32"), Value(-5)}, 32, 0},
           Row{{Value("short16"), Value("odd33")}, 33, 1},
       }) {
    fixture.warnings.clear();
    const Signal merged = fixture.generator.merge(row.arguments);
    EXPECT_EQ(merged.length, row.length);
    EXPECT_EQ(merged.samples.size(), merged.length * merged.channels);
    EXPECT_EQ(fixture.warnings.size(), row.warnings);
  }

  // Two placeholders give a placeholder of the longer length.
  for (const auto& [name, length] : {std::pair{"p16", 16}, std::pair{"p32", 32}}) {
    auto placeholder = addWaveform(*fixture.table, name, 1, 0);
    placeholder->signal.length = static_cast<uint64_t>(length);
    placeholder->signal.deferredAllocation = true;
  }
  const Signal placeholders = fixture.generator.merge({Value("p16"), Value("p32")});
  EXPECT_TRUE(placeholders.deferredAllocation);
  EXPECT_EQ(placeholders.length, 32u);
  EXPECT_EQ(placeholders.channels, 2);
  EXPECT_TRUE(placeholders.samples.empty());

  // "interleave": the merged channels alternate on one channel.
  addWaveform(*fixture.table, "x", 1, 3, 0.1);
  addWaveform(*fixture.table, "y", 1, 3, 0.2);
  const Signal xy = fixture.generator.interleave({Value("x"), Value("y")});
  EXPECT_EQ(xy.channels, 1);
  EXPECT_EQ(xy.length, 6u);
  EXPECT_EQ(xy.samples, (std::vector<double>{0.1, 0.2, 0.1, 0.2, 0.1, 0.2}));
}

TEST(WaveformGenerator, MergeAndGrowRefuseBadArguments) {
  WaveformCallFixture fixture;
  using Operation = Signal (WaveformGenerator::*)(const std::vector<Value>&);
  struct Row {
    Operation operation;
    std::vector<Value> arguments;
    std::string message;
  };
  const Operation merge = &WaveformGenerator::merge;
  const Operation grow = &WaveformGenerator::grow;
  for (const Row& row : {
           Row{merge, {Value("min32")}, "function 'interleave' expects at least 2 argument(s), 1 arguments given"},
           Row{merge, {}, "function 'interleave' expects at least 2 argument(s), 0 arguments given"},
           Row{merge, {Value("min32"), Value(10)}, "function 'interleave' expects at least 3 argument(s), 2 arguments given"},
           Row{merge, {Value("min32"), Value(1.5)},
               "function 'interleave' expects just waveforms (string or wave) as arguments"},
           Row{merge, {Value("min32"), Value("nowhere")}, "tried to 'interleave' the unknown waveform 'nowhere'"},
           Row{merge, {Value("min32"), Value("stereo32"), Value(2147483647)},
               "argument 3 (length) of interleave out of range, positive overflow"},
           Row{grow, {Value("min32")}, "function 'grow' expects at least 2 argument(s), 1 arguments given"},
           Row{grow, {Value(3), Value(64)}, "function 'grow' expects a string or wave as first argument"},
           Row{grow, {Value("min32"), Value(64.0)}, "function 'grow' expects a const as second argument"},
           Row{grow, {Value("nowhere"), Value(64)}, "tried to 'grow' the unknown waveform 'nowhere'"},
           Row{grow, {Value("min32"), Value(-1)}, "argument 2 (length) of grow must be positive"},
           Row{grow, {Value("stereo32"), Value(2147483647)}, "argument 2 (length) of grow out of range, positive overflow"},
       }) {
    EXPECT_EQ(messageOf<std::exception>([&] { (fixture.generator.*row.operation)(row.arguments); }), row.message);
  }
}

TEST(WaveformGenerator, GrowPadsOrCutsAndAlwaysWarns) {
  WaveformCallFixture fixture;
  auto stereo = addWaveform(*fixture.table, "s", 2, 3);
  stereo->signal.samples = {1, 2, 3, 4, 5, 6};
  const Signal longer = fixture.generator.grow({Value("s"), Value(5)});
  EXPECT_EQ(longer.channels, 2);
  EXPECT_EQ(longer.length, 5u);
  EXPECT_EQ(longer.samples, (std::vector<double>{1, 2, 3, 4, 5, 6, 0, 0, 0, 0}));
  EXPECT_EQ(fixture.generator.grow({Value("s"), Value(2)}).samples, (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(fixture.generator.grow({Value("s"), Value(3)}).samples, stereo->signal.samples);
  EXPECT_EQ(fixture.warnings, std::vector<std::string>(3, kPadded));
  EXPECT_EQ(stereo->signal.length, 3u);  // the source stays as it is

  // Through the generator's table, as the play built-ins do: the grown waveform is reused.
  const auto grown = fixture.generator.getOrCreateWaveform(
      "grow", {Value("s"), Value(8)}, [&](const std::vector<Value>& arguments) { return fixture.generator.grow(arguments); });
  EXPECT_EQ(grown->signal.length, 8u);
  EXPECT_EQ(grown->name.rfind("__grow_", 0), 0u);
  EXPECT_EQ(fixture.generator.getOrCreateWaveform("grow", {Value("s"), Value(8)}, {}), grown);
}

TEST(WaveformGenerator, FreshCallsDeprecatedNamesAndTheDummyWaveform) {
  WaveformCallFixture fixture;
  for (const char* name : {"mask", "rand", "sine", "circshift", "lfsrGaloisMarker"}) {
    EXPECT_TRUE(fixture.generator.functionExists(name)) << name;
  }
  const auto sine = fixture.generator.call("sine", {Value(16), Value(0), Value(1)});
  EXPECT_EQ(fixture.generator.call("sine", {Value(16), Value(0), Value(1)}), sine);
  EXPECT_EQ(sine->usageCount, 2);
  for (const auto& [name, arguments] : std::vector<std::pair<std::string, std::vector<Value>>>{
           {"randomGauss", {Value(4), Value(0), Value(1)}},
           {"randomUniform", {Value(4)}},
           {"rand", {Value(4), Value(0), Value(1)}},
           {"placeholder", {Value(8)}}}) {
    const auto first = fixture.generator.call(name, arguments);
    EXPECT_NE(fixture.generator.call(name, arguments), first) << name;
    EXPECT_EQ(first->usageCount, 1) << name;
  }

  fixture.generator.createDummyWaveform(8);
  fixture.generator.createDummyWaveform(8);
  const auto dummy = fixture.table->getWaveformByFunDescr("zeros", {Value(8)});
  ASSERT_NE(dummy, nullptr);
  EXPECT_EQ(dummy->usageCount, 2);
  EXPECT_TRUE(dummy->load);
  EXPECT_EQ(dummy->signal.samples, std::vector<double>(8, 0.0));
}

}  // namespace
}  // namespace oxmira::testing
