// Silences, wave player steps, intermediate commands and variable durations as Tarv: the calls each makes on
// the writer and the text they give.

#include <gtest/gtest.h>

#include <limits>

#include "support/exception_message.h"
#include "tarv_test_support.h"
#include "timeline/timeline/timeline2/sequence_builders.h"
#include "timeline/timeline/timeline2/tarv/command_writer.h"
#include "timeline/timeline/timeline2/tarv/expressions/statements.h"
#include "timeline/timeline/timeline2/tarv/step_writer.h"

namespace oxmira::timelinelib::tarv {
namespace {

using namespace ir::testing;
using oxmira::testing::messageOf;
using testing::program;
using testing::RecordingWriter;

// The gap between the two values matters: 1000 - 32 = 968 is the part length used when a plain
// remainder would be too short to play.
const InstrumentConstants kStepConstants{32, 1000};

// Writes a split as the first part, then count x length for the loop, then + and the last part.
// Missing parts are left out, so the text also shows which optionals were set. repeatLength is
// read whenever repeatCount is present, so the two must be set together.
std::string splitText(const SplitPlayDuration& split) {
  std::string text = fmt::format("{}", split.before);
  if (split.repeatCount) text += fmt::format(" {}x{}", *split.repeatCount, *split.repeatLength);
  if (split.after) text += fmt::format(" +{}", *split.after);
  return text;
}

// Up to 1000 samples fit one playZero. Beyond that the remainder goes first: 2500 is 500 and
// 2x1000. If the remainder is under 32, one full part is broken up: 2010 would leave 10, so it
// becomes 42, 1x1000 and 968. A remainder of exactly 32 is enough, as 2032 shows, while 3000
// leaves 0 and needs the extra part.
TEST(StepWriterTest, SplitsSilencesIntoPlayableParts) {
  const std::pair<uint64_t, std::string> rows[] = {
      {0, "0"},          {1000, "1000"},           {2500, "500 2x1000"}, {2010, "42 1x1000 +968"},
      {1001, "33 +968"}, {3000, "32 2x1000 +968"}, {2032, "32 2x1000"},
  };
  for (const auto& [samples, text] : rows) {
    const SplitPlayDuration split = splitPlayDuration(Samples(samples), kStepConstants);
    EXPECT_EQ(splitText(split), text) << samples;
    // Whatever the shape of the split, the parts must add up to the requested silence, or
    // everything played later would shift in time. Absent parts count as zero.
    const uint64_t total = split.before.value() + split.repeatCount.value_or(0) * split.repeatLength.value_or(Samples(0)).value() +
                           split.after.value_or(Samples(0)).value();
    EXPECT_EQ(total, samples);
  }
  EXPECT_EQ(messageOf<VXIOException>([] { (void)splitPlayDuration(Samples(5), {0, 0}); }),
            "The longest playZero (0 samples) must exceed the shortest play (0 samples) of the instrument.");
  // Equal limits are refused as well as inverted ones, since the longest playZero must be strictly
  // greater for a part to be shortened.
  EXPECT_EQ(messageOf<VXIOException>([] { (void)splitPlayDuration(Samples(5), {32, 32}); }),
            "The longest playZero (32 samples) must exceed the shortest play (32 samples) of the instrument.");
  // With parts of 2 samples the largest 64-bit length needs 9223372036854775807 of them, far more
  // than a 32-bit repeat count can hold. The split reports this instead of truncating the count.
  EXPECT_EQ(messageOf<VXIOException>([] {
              (void)splitPlayDuration(Samples(std::numeric_limits<uint64_t>::max()), {1, 2});
            }),
            "A silence of 18446744073709551615 samples needs 9223372036854775807 playZero parts, more than the "
            "4294967295 of one repeat loop.");
}

// A step without a pulse: silence, or markers alone when outputs are given.
WavePlayerStep stepOf(uint64_t samples, std::vector<uint32_t> outputs = {}) {
  WavePlayerStep step{Samples(samples)};
  step.triggerOutputs = std::move(outputs);
  return step;
}

// A step that plays a slice of a pulse. The slice is given the same length as the step, and offset
// counts from the start of the pulse, not of the segment.
WavePlayerStep pulseStep(const ir::Pulse& pulse, uint64_t offset, uint64_t samples, std::vector<uint32_t> outputs = {}) {
  WavePlayerStep step = stepOf(samples, std::move(outputs));
  step.pulse = PulseSlice(pulse, Samples(offset), Samples(samples));
  return step;
}

// calls records what is asked of the writer, in order, while text is the finished program. They
// differ in layout: definitions and instructions are interleaved in the calls, but the text puts
// all definitions ahead of the instructions.
struct StepRow {
  std::string name;
  std::vector<WavePlayerStep> steps;
  std::vector<std::string> calls;
  std::string text;
};

// A slice is defined as the full shape followed by a cut, so 40 samples from 0 use bounds 0 and
// 39, and the next 60 use 40 and 99. Outputs 0 and 1 are markers 1 and 2 of the first wave,
// outputs 2 and 3 the same of the second. Outputs 0 and 3 therefore add marker 1 to w0 and marker
// 2 to w1.
TEST(StepWriterTest, WritesStepsAsPlaysAndTheirCommands) {
  const ir::Pulse gauss = pulse(100, ir::Gauss{{0.5, 0.5, 0.25}});
  // This silence splits into 500 and 2x1000. The trigger is written after the first part and
  // before the loop, so it fires once and not on each pass.
  WavePlayerStep triggered = stepOf(2500);
  triggered.commands.push_back(Command{Samples(32), static_cast<TriggerSink>(2), nullptr});
  // The first command carries a trigger mask and no intermediate command, the second the reverse.
  // Both must be written, in the order they were added.
  WavePlayerStep twoCommands = stepOf(64);
  twoCommands.commands.push_back(Command{Samples(32), static_cast<TriggerSink>(9), nullptr});
  twoCommands.commands.push_back(
      Command{Samples(16), TriggerSink{}, command(16, ir::SetWaveGain{0, fixed(0.25)}).params});
  const StepRow rows[] = {
      {"silence", {stepOf(1000)}, {"instruction playZero(1000);"}, program({}, {"playZero(1000);"})},
      {"silence around a trigger",
       {triggered},
       {"instruction playZero(500);", "instruction setInternalTrigger(2);", "repeat 2", "instruction playZero(1000);",
        "endLoop"},
       program({}, {"playZero(500);", "setInternalTrigger(2);", "repeat(2)", "{", "playZero(1000);", "}"})},
      {"markers alone",
       {stepOf(64, {1})},
       {"definition wave w0 = marker(64, 2);", "definition wave w1 = marker(64, 0);", "instruction playWave(w0, w1);"},
       program({"wave w0 = marker(64, 2);", "wave w1 = marker(64, 0);"}, {"playWave(w0, w1);"})},
      {"a whole shaped pulse",
       {pulseStep(gauss, 0, 100)},
       {"definition wave w0 = gauss(100, 0.5, 50, 25);", "definition wave w1 = zeros(100);",
        "instruction playWave(w0, w1);"},
       program({"wave w0 = gauss(100, 0.5, 50, 25);", "wave w1 = zeros(100);"}, {"playWave(w0, w1);"})},
      {"a shaped pulse in two steps",
       {pulseStep(gauss, 0, 40), pulseStep(gauss, 40, 60)},
       {"definition wave w0 = gauss(100, 0.5, 50, 25);", "definition wave w1 = zeros(100);",
        "definition wave w2 = cut(w0, 0, 39);", "definition wave w3 = cut(w1, 0, 39);",
        "instruction playWave(w2, w3);", "definition wave w4 = gauss(100, 0.5, 50, 25);",
        "definition wave w5 = zeros(100);", "definition wave w6 = cut(w4, 40, 99);",
        "definition wave w7 = cut(w5, 40, 99);", "instruction playWave(w6, w7);"},
       program({"wave w0 = gauss(100, 0.5, 50, 25);", "wave w1 = zeros(100);", "wave w2 = cut(w0, 0, 39);",
                "wave w3 = cut(w1, 0, 39);", "wave w4 = gauss(100, 0.5, 50, 25);", "wave w5 = zeros(100);",
                "wave w6 = cut(w4, 40, 99);", "wave w7 = cut(w5, 40, 99);"},
               {"playWave(w2, w3);", "playWave(w6, w7);"})},
      {"a shaped pulse with trigger outputs 0 and 3",
       {pulseStep(gauss, 0, 100, {0, 3})},
       {"definition wave w0 = gauss(100, 0.5, 50, 25);", "definition wave w1 = zeros(100);",
        "definition wave w2 = marker(100, 1);", "definition wave w3 = w0 + w2;",
        "definition wave w4 = marker(100, 2);", "definition wave w5 = w1 + w4;", "instruction playWave(w3, w5);"},
       program({"wave w0 = gauss(100, 0.5, 50, 25);", "wave w1 = zeros(100);", "wave w2 = marker(100, 1);",
                "wave w3 = w0 + w2;", "wave w4 = marker(100, 2);", "wave w5 = w1 + w4;"},
               {"playWave(w3, w5);"})},
      {"every command of a step",
       {twoCommands},
       {"instruction playZero(64);", "instruction setInternalTrigger(9);", "instruction setWaveGain(0.25);"},
       program({}, {"playZero(64);", "setInternalTrigger(9);", "setWaveGain(0.25);"})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // One writer serves all steps of a row, so wave names keep counting: the second half of the
    // split pulse starts at w4.
    RecordingWriter writer;
    // A false result means there is no waveform to upload, as the sequencer computes these shapes
    // itself.
    for (const auto& step : row.steps) EXPECT_FALSE(write(writer, step, kStepConstants));
    EXPECT_EQ(writer.calls, row.calls);
    EXPECT_EQ(writer.code(), row.text);
  }
}

// Centres and widths are relative to the pulse and are multiplied by its 64 samples: 0.5 becomes
// 32, 0.25 becomes 16 and 0.125 becomes 8. Amplitudes, phases, periods, levels and frequencies
// pass through unscaled.
TEST(StepWriterTest, EveryShapeOfAPulse) {
  const std::pair<ir::Waveform, std::string> rows[] = {
      {ir::Ones{}, "ones(64)"},
      {ir::Zeros{}, "zeros(64)"},
      {ir::Sine{{1, 0.5, 2}}, "sine(64, 1, 0.5, 2)"},
      {ir::Cosine{{0.5, 0, 1}}, "cosine(64, 0.5, 0, 1)"},
      {ir::Sawtooth{{1, 0, 3}}, "sawtooth(64, 1, 0, 3)"},
      {ir::Triangle{{1, 0, 4}}, "triangle(64, 1, 0, 4)"},
      {ir::Sinc{{1, 0.5, 0.25}}, "sinc(64, 1, 32, 16)"},
      {ir::Gauss{{1, 0.25, 0.125}}, "gauss(64, 1, 16, 8)"},
      {ir::Drag{{1, 0.5, 0.5}}, "drag(64, 1, 32, 32)"},
      {ir::RootRaisedCosine{{1, 0.5, 0.25}}, "rrc(64, 1, 32, 16)"},
      {ir::Hamming{{0.5}}, "hamming(64, 0.5)"},
      {ir::Hann{{0.5}}, "hann(64, 0.5)"},
      {ir::Rect{{-0.5}}, "rect(64, -0.5)"},
      {ir::RandomUniform{{1}}, "randomUniform(64, 1)"},
      {ir::Ramp{-0.5, 0.5}, "ramp(64, -0.5, 0.5)"},
      {ir::Blackman{1, 0.16}, "blackman(64, 1, 0.16)"},
      {ir::RandomGauss{1, 0, 0.25}, "randomGauss(64, 1, 0, 0.25)"},
      {ir::Chirp{1, 0.001, 0.01, 1.5}, "chirp(64, 1, 0.001, 0.01, 1.5)"},
  };
  for (const auto& [waveform, code] : rows) {
    // A new writer for each shape restarts the names, so the first definition is w0 every time.
    RecordingWriter writer;
    (void)write(writer, pulseStep(pulse(64, waveform), 0, 64), kStepConstants);
    EXPECT_EQ(writer.calls.at(0), "definition wave w0 = " + code + ";");
  }
}

// Custom samples become three words each: I, Q and the marker bits. Values are scaled by 32767 and
// truncated, so 0.5 gives 16383, or 0x3FFF, and -1 gives -32767, or 0x8001. The marker word has
// the bit of the trigger output, so output 2 gives 4.
TEST(StepWriterTest, CustomPulsesUploadTheirSamplesWithMarkers) {
  std::vector<double> i(64, 0.5);
  // A different last sample shows that the conversion reaches the end, and that a negative value
  // is stored in two's complement.
  i[63] = -1.0;
  RecordingWriter writer;
  // The Q samples are empty, which is allowed and yields zeros. Output 2 is the first marker of
  // the second wave, so the second placeholder alone has a flag.
  const auto waveform = write(writer, pulseStep(pulse(64, ir::UserDefinedWave{i, {}}), 0, 64, {2}), kStepConstants);
  EXPECT_EQ(writer.calls,
            (std::vector<std::string>{"definition wave w0 = placeholder(64);",
                                      "definition wave w1 = placeholder(64, true);", "instruction playWave(w0, w1);",
                                      "definition assignWaveIndex(w0, w1, 0);"}));
  ASSERT_TRUE(waveform);
  EXPECT_EQ(waveform->first, 0u);
  // 64 samples of three words each.
  ASSERT_EQ(waveform->second.size(), 192u);
  EXPECT_EQ(std::vector<uint16_t>(waveform->second.begin(), waveform->second.begin() + 3),
            (std::vector<uint16_t>{0x3FFF, 0, 4}));
  EXPECT_EQ(std::vector<uint16_t>(waveform->second.end() - 3, waveform->second.end()),
            (std::vector<uint16_t>{0x8001, 0, 4}));

  // A part of the pulse: its own samples, the next index.
  std::vector<double> ramp(96);
  // Distinct values show which sample comes first: sample 32 is 32/128 = 0.25, and 0.25 x 32767 =
  // 8191.75 is truncated to 8191.
  for (size_t k = 0; k < ramp.size(); ++k) ramp[k] = static_cast<double>(k) / 128;
  // Reusing the writer checks that the waveform index moves on to 1 and the names to w2. The slice
  // starts at sample 32, so an upload from the start of the pulse would begin with 0 instead.
  const auto part = write(writer, pulseStep(pulse(96, ir::UserDefinedWave{ramp, ramp}), 32, 32, {1}), kStepConstants);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->first, 1u);
  EXPECT_EQ(std::vector<uint16_t>(part->second.begin(), part->second.begin() + 3),
            (std::vector<uint16_t>{8191, 8191, 2}));
  // The first write made four calls, so index 4 is the first call of this one.
  EXPECT_EQ(writer.calls.at(4), "definition wave w2 = placeholder(32, false, true);");
}

TEST(StepWriterTest, RefusesStepsItCannotPlay) {
  const struct {
    std::string name;
    WavePlayerStep step;
    std::string message;
  } rows[] = {
      {"Q samples of another number", pulseStep(pulse(64, ir::UserDefinedWave{std::vector<double>(64), {0.5}}), 0, 64),
       "I and Q waveforms must have the same length."},
      {"a part beyond the samples", pulseStep(pulse(64, ir::UserDefinedWave{std::vector<double>(32), {}}), 16, 32),
       "The custom pulse of 32 samples has no samples 16 to 48."},
      {"a sample out of range", pulseStep(pulse(32, ir::UserDefinedWave{std::vector<double>(32, 1.5), {}}), 0, 32),
       "Waveform values must be in the range [-1, 1]."},
      {"a pulse without parameters", pulseStep(ir::Pulse{Samples(32), nullptr}, 0, 32),
       "A pulse of the sequence has no parameters."},
      {"a part beyond a shaped pulse", pulseStep(pulse(32), 16, 32), "The pulse of 32 samples has no samples 16 to 48."},
      {"trigger output 4", stepOf(64, {4}), "Unexpected trigout index: 4, only 4 are supported."},
  };
  for (const auto& row : rows) {
    // Every row gets its own writer, so calls made before a refusal cannot carry over into the
    // next row.
    RecordingWriter writer;
    EXPECT_EQ(messageOf<VXIOException>([&] { (void)write(writer, row.step, kStepConstants); }), row.message) << row.name;
  }
}

// Commands written inside a repeat loop of 3.
std::string inLoop(const std::function<void(Writer&)>& write) {
  TarvWriter writer;
  // Stepped commands need an innermost loop to count in. What they place ahead of it, such as the
  // counter reset, shows up before repeat(3) in the text.
  writer.beginRepeatLoop(3u);
  write(writer);
  // The counter's increment appears at the very end of the loop body, after whatever the command
  // wrote.
  writer.endLoop();
  return writer.code();
}

// A fixed value is set again on each pass. A stepped gain or phase sets its start on pass 0 and
// adds the step afterwards, so 0.5 with a step of 0.1 follows the if on i0. A stepped frequency is
// configured once before the loop and then selected by the counter. Resetting oscillators 0 and 3
// gives mask 1 + 8 = 9.
TEST(CommandWriterTest, WritesFixedAndSteppedValues) {
  const struct {
    std::string name;
    // The type is taken from the member itself, so a row can hold any command the intermediate
    // form allows.
    decltype(ir::Command::Params::command) command;
    std::string text;
  } rows[] = {
      {"a fixed frequency", ir::SetOscillatorFrequency{1, fixed(1e6)},
       program({}, {"repeat(3)", "{", "setOscFreq(1, 1000000);", "}"})},
      {"a phase reset", ir::ResetOscPhase{{0, 3}}, program({}, {"repeat(3)", "{", "resetOscPhase(9);", "}"})},
      {"a fixed gain", ir::SetWaveGain{1, fixed(1.0)}, program({}, {"repeat(3)", "{", "setWaveGain(1);", "}"})},
      {"a fixed sine phase", ir::SetSinePhase{1, fixed(0.5)},
       program({}, {"repeat(3)", "{", "setSinePhase(1, 0.5);", "}"})},
      {"a stepped gain", ir::SetWaveGain{0, stepped(0.5, 0.1)},
       program({"var i0 = 0;"}, {"i0 = 0;", "repeat(3)", "{", "if(i0 == 0)", "{", "setWaveGain(0.5);", "}", "else", "{",
                                 "incrementWaveGain(0.1);", "}", "++i0;", "}"})},
      {"a stepped frequency", ir::SetOscillatorFrequency{0, stepped(1e6, 1000)},
       program({"var i0 = 0;"}, {"configFreqSweep(0, 1000000, 1000);", "i0 = 0;", "repeat(3)", "{",
                                 "setSweepStep(0, i0);", "++i0;", "}"})},
      {"a stepped sine phase", ir::SetSinePhase{2, stepped(0, 1.5)},
       program({"var i0 = 0;"}, {"i0 = 0;", "repeat(3)", "{", "if(i0 == 0)", "{", "setSinePhase(2, 0);", "}", "else",
                                 "{", "incrementSinePhase(2, 1.5);", "}", "++i0;", "}"})},
  };
  for (const auto& row : rows) {
    const auto params = command(16, row.command).params;
    EXPECT_EQ(inLoop([&](Writer& writer) { write(writer, *params); }), row.text) << row.name;
  }
  // With no loop open there is nothing to count passes, so a stepped value is refused instead of
  // silently playing its start.
  TarvWriter top;
  EXPECT_EQ(messageOf<VXIOException>([&] { write(top, *command(16, ir::SetWaveGain{0, stepped(0.5, 0.1)}).params); }),
            "The innermost frame of the Tarv program is not a loop (no frame is open).");
  // The mask has 32 positions, numbered 0 to 31, so 32 is the first index refused. A reset needs
  // no loop, which is why this one fails on the index alone.
  EXPECT_EQ(messageOf<VXIOException>([&] { write(top, *command(16, ir::ResetOscPhase{{32}}).params); }),
            "Unexpected oscillator index: 32, only 32 are supported.");
}

// A variable duration becomes global state and a procedure that plays the current delay and then
// lengthens it. The loop count is not reset inside the procedure: the delay stays reduced after
// the while loop, so the two together represent the full duration across calls.
TEST(CommandWriterTest, WritesVariableDurationsAsProcedures) {
  const std::vector<std::string> procedure = {
      "var delay0 = 2500;", "var loop_count_delay0 = 0;", "void variable_delay0()", "{", "const MAX_PZ = 1000;",
      "const LOOP_PZ = 968;", "const incr = 100;", "while(delay0 > MAX_PZ)", "{", "delay0 -= LOOP_PZ;",
      "++loop_count_delay0;", "}", "playZero(delay0);", "repeat(loop_count_delay0)", "{", "playZero(LOOP_PZ);", "}",
      "delay0 += incr;", "}"};
  // The two initialisers stand before the loop so that entering it again, from an outer loop for
  // instance, starts over at 2500.
  EXPECT_EQ(inLoop([](Writer& writer) { write(writer, variableDuration(2500, 100), kStepConstants); }),
            program(procedure, {"delay0 = 2500;", "loop_count_delay0 = 0;", "repeat(3)", "{", "variable_delay0();", "}"}));
  // Outside any loop it plays once: no initialisers.
  TarvWriter top;
  write(top, variableDuration(2500, 100), kStepConstants);
  EXPECT_EQ(top.code(), program(procedure, {"variable_delay0();"}));

  // What the procedure plays on its successive calls: start, start + step, ...
  int64_t delay = 2500;
  int64_t count = 0;
  std::vector<int64_t> played;
  for (int call = 0; call < 6; ++call) {
    // Follows the generated while loop. The first call takes 2500 to 1532 and then 564, with a
    // count of 2, and 564 + 2 x 968 gives 2500 again.
    while (delay > 1000) {
      delay -= 968;
      ++count;
    }
    // The sum of playZero(delay0) and the repeated LOOP_PZ parts.
    played.push_back(delay + count * 968);
    delay += 100;
  }
  // The sixth call is the telling one: the delay has grown to 1064, so one more part is taken off,
  // leaving 96 with a count of 3, and 96 + 3 x 968 = 3000.
  EXPECT_EQ(played, (std::vector<int64_t>{2500, 2600, 2700, 2800, 2900, 3000}));

  // Start, step and longest playZero each end up as integers of the program and are checked
  // separately. The start of 2^31 is one above the largest value, 2147483647. The last two rows
  // cover limits that leave no usable part length and a duration without parameters.
  const struct {
    ir::VariableDuration duration;
    InstrumentConstants constants;
    std::string message;
  } rows[] = {
      {variableDuration(uint64_t{1} << 31, 1), kStepConstants,
       "The start of a variable duration of 2147483648 samples exceeds 2147483647, the largest integer of a Tarv "
       "program."},
      {variableDuration(1, uint64_t{1} << 40), kStepConstants,
       "The step of a variable duration of 1099511627776 samples exceeds 2147483647, the largest integer of a Tarv "
       "program."},
      {variableDuration(1, 1), {32, uint64_t{1} << 32},
       "The longest playZero of 4294967296 samples exceeds 2147483647, the largest integer of a Tarv program."},
      {variableDuration(1, 1), {0, 0}, "The longest playZero (0 samples) must exceed the shortest play (0 samples) of the instrument."},
      {ir::VariableDuration{nullptr}, kStepConstants, "A variable duration of the sequence has no parameters."},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(messageOf<VXIOException>([&] { inLoop([&](Writer& writer) { write(writer, row.duration, row.constants); }); }),
              row.message);
  }
  TarvWriter conditional;
  // An open conditional is not accepted as the surrounding frame, although having no frame at all
  // is. The initialisers belong before a loop, and here the innermost frame is not one.
  conditional.beginIf(BinaryExpression().setLhs("a"));
  EXPECT_EQ(messageOf<VXIOException>([&] { write(conditional, variableDuration(64, 16), kStepConstants); }),
            "The innermost frame of the Tarv program is not a loop (a conditional).");
}

}  // namespace
}  // namespace oxmira::timelinelib::tarv
