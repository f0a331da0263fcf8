// The statements and wave definitions of generated programs: the text each renders, clones, and the one
// refusal.

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "support/exception_message.h"
#include "timeline/timeline/timeline2/tarv/expressions/statements.h"
#include "timeline/timeline/timeline2/tarv/expressions/wave_definitions.h"

namespace oxmira::timelinelib::tarv {
namespace {

using oxmira::testing::messageOf;
using Op = BinaryExpression::Operation;

// Pairs a factory with the text its product must render. Holding a factory instead of a finished
// object lets the test loop build the expression itself, through the base class pointer, so code()
// and clone() are reached the way a caller holding a plain Expression reaches them.
struct ExpressionRow {
  std::function<std::unique_ptr<Expression>()> make;
  std::string text;
};

// Turns a function that fills in an E into a factory for Expression pointers. E has to be named at
// the call, because nothing can be deduced from a generic lambda; once it is named, the
// std::function parameter fixes the lambda's auto& to E&. E must derive from Expression, or the
// returned lambda cannot convert to the declared return type.
template <class E>
std::function<std::unique_ptr<Expression>()> expression(std::function<void(E&)> fill) {
  // The capture is by copy because the returned function outlives this call and its parameter.
  return [fill] {
    // Each call makes a new object, so a factory can be run repeatedly without one product
    // affecting another.
    auto made = std::make_unique<E>();
    fill(*made);
    return made;
  };
}

// The rows also pin down edge cases. A default BinaryExpression renders its empty operands around
// ==, and a default PlayZero plays 0 samples. Setting a PlayZero length twice keeps the later
// value, whether it is a number or a variable name. Whole doubles lose their fraction and
// exponent, so 1e6 becomes 1000000 and 1.0 becomes 1. The trigger mask is a sum of bits: the scope
// gives 1 and demodulator 2 gives 8, hence 9.
TEST(TarvExpressionTest, StatementsRenderTheirText) {
  const ExpressionRow rows[] = {
      {expression<BinaryExpression>([](auto& e) { e.setLhs("i").setOperation(Op::addAssign).setRhs("1"); }),
       "i += 1;"},
      {expression<BinaryExpression>([](auto& e) { e.setLhs("d").setOperation(Op::greater).setRhs("MAX_PZ"); }),
       "d > MAX_PZ;"},
      {expression<BinaryExpression>([](auto& e) { e.setLhs("a").setOperation(Op::divideAssign).setRhs("b"); }),
       "a /= b;"},
      {expression<BinaryExpression>([](auto&) {}), " == ;"},
      {expression<ProcedureCall>([](auto& e) { e.setName("play"); }), "play();"},
      {expression<ProcedureCall>([](auto& e) { e.setName("play").addArgument("a").addArgument("b"); }),
       "play(a, b);"},
      {expression<MeasurementTrigger>([](auto& e) { e.setMask(TriggerSink::Scope | TriggerSink::Demod2); }), "setInternalTrigger(9);"},
      {expression<SetOscillatorFrequencyExpression>([](auto& e) { e.setOscillatorIndex(1).setFrequency(1e6); }),
       "setOscFreq(1, 1000000);"},
      {expression<ConfigFreqSweepExpression>(
           [](auto& e) { e.setOscillatorIndex(0).setStartFrequency(1e6).setStepSize(1000.5); }),
       "configFreqSweep(0, 1000000, 1000.5);"},
      {expression<SetFreqSweepStepExpression>([](auto& e) { e.setOscillatorIndex(2).setVariable("i0"); }),
       "setSweepStep(2, i0);"},
      {expression<SetWaveGainExpression>([](auto& e) { e.setGain(0.5); }), "setWaveGain(0.5);"},
      {expression<SetWaveGainExpression>([](auto& e) { e.setGain(1.0); }), "setWaveGain(1);"},
      {expression<IncrementWaveGainExpression>([](auto& e) { e.setStepSize(-0.1); }), "incrementWaveGain(-0.1);"},
      {expression<ResetOscPhaseExpression>([](auto& e) { e.setMask(9); }), "resetOscPhase(9);"},
      {expression<SetSinePhaseExpression>([](auto& e) { e.setSineGenIndex(1).setPhase(0.25); }),
       "setSinePhase(1, 0.25);"},
      {expression<IncrementSinePhaseExpression>([](auto& e) { e.setSineGenIndex(0).setStepSize(3.5); }),
       "incrementSinePhase(0, 3.5);"},
      {expression<PlayZero>([](auto& e) { e.setNumberSamples(Samples(32)).setNumberSamples("n"); }),
       "playZero(n);"},
      {expression<PlayZero>([](auto& e) { e.setNumberSamples("n").setNumberSamples(Samples(64)); }),
       "playZero(64);"},
      {expression<PlayZero>([](auto&) {}), "playZero(0);"},
      {expression<PlayWave>([](auto& e) { e.setRealWaveform("w0").setComplexWaveform("w1"); }),
       "playWave(w0, w1);"},
      {expression<WaitOnGrid>([](auto&) {}), "waitOnGrid();"},
      {expression<AssignWaveIndex>([](auto& e) { e.setRealWaveform("w0").setComplexWaveform("w1").setIndex(3); }),
       "assignWaveIndex(w0, w1, 3);"},
      {expression<IntegerDefinition>([](auto& e) { e.setVariable("i").setValue(3); }), "var i = 3;"},
      {expression<IntegerDefinition>([](auto& e) { e.setVariable("i").setValue(-3).makeConstant(); }),
       "const i = -3;"},
  };
  for (const auto& row : rows) {
    const auto made = row.make();
    EXPECT_EQ(made->code(), row.text);
    // The clone is made through the base class, so equal text shows that it kept both the derived
    // type and its operands.
    EXPECT_EQ(made->clone()->code(), row.text);
  }
}

// Operands appear in a fixed positional order after the sample count, so a row with distinct
// values exposes two swapped arguments. A zero operand is still written, as in sine(64, 1, 0, 2),
// since leaving it out would shift those behind it. The bounds of cut are both inclusive: 0 to 39
// selects 40 samples.
TEST(TarvExpressionTest, WaveDefinitionsRenderTheirText) {
  const ExpressionRow rows[] = {
      {expression<WaveformZerosDefinition>([](auto& e) { e.setVariable("w1").setNumberSamples(Samples(100)); }),
       "wave w1 = zeros(100);"},
      {expression<WaveformOnesDefinition>([](auto& e) { e.setVariable("w0").setNumberSamples(Samples(32)); }),
       "wave w0 = ones(32);"},
      {expression<WaveformRectDefinition>(
           [](auto& e) { e.setVariable("w").setNumberSamples(Samples(64)).setAmplitude(0.5); }),
       "wave w = rect(64, 0.5);"},
      {expression<WaveformHammingDefinition>(
           [](auto& e) { e.setVariable("w").setNumberSamples(Samples(64)).setAmplitude(1); }),
       "wave w = hamming(64, 1);"},
      {expression<WaveformHannDefinition>(
           [](auto& e) { e.setVariable("w").setNumberSamples(Samples(64)).setAmplitude(-1); }),
       "wave w = hann(64, -1);"},
      {expression<WaveformRandomUniformDefinition>(
           [](auto& e) { e.setVariable("w").setNumberSamples(Samples(64)).setAmplitude(0.125); }),
       "wave w = randomUniform(64, 0.125);"},
      {expression<WaveformGaussDefinition>([](auto& e) {
         // Position and width are given in samples at this level and are printed unscaled. Turning
         // a pulse's relative values into samples has to happen before these setters are called.
         e.setVariable("w0").setNumberSamples(Samples(100)).setAmplitude(0.5).setPosition(50).setWidth(25);
       }),
       "wave w0 = gauss(100, 0.5, 50, 25);"},
      {expression<WaveformDragDefinition>([](auto& e) {
         // The width may be a fraction of a sample: 2.5 is printed as it stands and not rounded.
         e.setVariable("w").setNumberSamples(Samples(10)).setAmplitude(1).setPosition(5).setWidth(2.5);
       }),
       "wave w = drag(10, 1, 5, 2.5);"},
      {expression<WaveformSincDefinition>([](auto& e) {
         e.setVariable("w").setNumberSamples(Samples(10)).setAmplitude(1).setPosition(5).setWidth(2);
       }),
       "wave w = sinc(10, 1, 5, 2);"},
      {expression<WaveformRrcDefinition>([](auto& e) {
         e.setVariable("w").setNumberSamples(Samples(10)).setAmplitude(1).setPosition(5).setWidth(2);
       }),
       "wave w = rrc(10, 1, 5, 2);"},
      {expression<WaveformSineDefinition>([](auto& e) {
         // Phase offset comes before the number of periods in the text, an order the four periodic
         // shapes in this table share.
         e.setVariable("w").setNumberSamples(Samples(64)).setAmplitude(1).setPhaseOffset(0).setNumPeriods(2);
       }),
       "wave w = sine(64, 1, 0, 2);"},
      {expression<WaveformCosineDefinition>([](auto& e) {
         e.setVariable("w").setNumberSamples(Samples(64)).setAmplitude(1).setPhaseOffset(1.5).setNumPeriods(2);
       }),
       "wave w = cosine(64, 1, 1.5, 2);"},
      {expression<WaveformSawtoothDefinition>([](auto& e) {
         e.setVariable("w").setNumberSamples(Samples(64)).setAmplitude(1).setPhaseOffset(0).setNumPeriods(3);
       }),
       "wave w = sawtooth(64, 1, 0, 3);"},
      {expression<WaveformTriangleDefinition>([](auto& e) {
         e.setVariable("w").setNumberSamples(Samples(64)).setAmplitude(1).setPhaseOffset(0).setNumPeriods(4);
       }),
       "wave w = triangle(64, 1, 0, 4);"},
      {expression<WaveformRampDefinition>([](auto& e) {
         // A ramp takes two levels where the other shapes take an amplitude; both may be negative.
         e.setVariable("w").setNumberSamples(Samples(64)).setStartLevel(-0.5).setStopLevel(0.5);
       }),
       "wave w = ramp(64, -0.5, 0.5);"},
      {expression<WaveformBlackmanDefinition>(
           [](auto& e) { e.setVariable("w").setNumberSamples(Samples(64)).setAmplitude(1).setAlpha(0.16); }),
       "wave w = blackman(64, 1, 0.16);"},
      {expression<WaveformRandomGaussDefinition>([](auto& e) {
         e.setVariable("w").setNumberSamples(Samples(64)).setAmplitude(1).setMean(0).setStddev(0.25);
       }),
       "wave w = randomGauss(64, 1, 0, 0.25);"},
      {expression<WaveformChirpDefinition>([](auto& e) {
         // The two frequencies are small fractions and have to come out in plain decimal notation,
         // 0.001 and 0.01, with the phase last.
         e.setVariable("w").setNumberSamples(Samples(64)).setAmplitude(1).setStartFrequency(0.001)
             .setStopFrequency(0.01).setPhase(3.5);
       }),
       "wave w = chirp(64, 1, 0.001, 0.01, 3.5);"},
      {expression<WaveformSliceDefinition>(
           [](auto& e) { e.setVariable("w2").setSource("w0").setFrom(Samples(0)).setTo(Samples(39)); }),
       "wave w2 = cut(w0, 0, 39);"},
      {expression<WaveformMarkerDefinition>(
           [](auto& e) { e.setVariable("w0").setNumberSamples(Samples(64)).setBit(2); }),
       "wave w0 = marker(64, 2);"},
      {expression<WaveformAddDefinition>([](auto& e) { e.setVariable("w3").setLhs("w0").setRhs("w2"); }),
       "wave w3 = w0 + w2;"},
  };
  for (const auto& row : rows) {
    const auto made = row.make();
    EXPECT_EQ(made->code(), row.text);
    // This repeats the clone check for definitions, whose variable name must be copied along with
    // the operands.
    EXPECT_EQ(made->clone()->code(), row.text);
  }
}

// Bit 0 asks for the first marker and bit 1 for the second. The flags are positional, so bits of 2
// need an explicit false before the true, while trailing false flags are left out. Higher bits
// have no effect on the text: 4 renders just like 0.
TEST(TarvExpressionTest, PlaceholdersCarryTheirMarkers) {
  const std::pair<uint64_t, std::string> rows[] = {
      {0, "wave w = placeholder(64);"},
      {1, "wave w = placeholder(64, true);"},
      {2, "wave w = placeholder(64, false, true);"},
      {3, "wave w = placeholder(64, true, true);"},
      {4, "wave w = placeholder(64);"},
  };
  for (const auto& [bits, text] : rows) {
    // The chain works on a temporary that lives until the whole expression ends, so code() still
    // reads a live object. It also needs the setters to return the concrete type, or setMarkerBits
    // could not follow setNumberSamples.
    EXPECT_EQ(WaveformPlaceholderDefinition().setVariable("w").setNumberSamples(Samples(64)).setMarkerBits(bits).code(),
              text);
  }
}

// A clone must share no operand with its source, otherwise changing one generated definition would
// alter another one.
TEST(TarvExpressionTest, ClonesAreIndependentAndAccessorsReadTheOperands) {
  WaveformGaussDefinition gauss;
  gauss.setVariable("w0").setNumberSamples(Samples(100)).setAmplitude(0.5).setPosition(50).setWidth(25);
  auto copy = gauss.clone();
  // clone() hands back a base pointer, so the setters need a cast. Casting to a reference throws
  // std::bad_cast if the clone has another type, which makes this line a type check as well.
  dynamic_cast<WaveformGaussDefinition&>(*copy).setVariable("w9").setAmplitude(1);
  // The source keeps its name and amplitude, while the copy below shows the two new values beside
  // the 100, 50 and 25 it inherited.
  EXPECT_EQ(gauss.code(), "wave w0 = gauss(100, 0.5, 50, 25);");
  EXPECT_EQ(copy->code(), "wave w9 = gauss(100, 1, 50, 25);");
  EXPECT_EQ(gauss.numSamples(), Samples(100));
  EXPECT_EQ(gauss.position(), 50);

  IntegerDefinition integer;
  // A new integer is a var, and makeConstant() turns it into a const, which is what isMutable()
  // reports.
  EXPECT_TRUE(integer.isMutable());
  integer.makeConstant();
  EXPECT_FALSE(integer.isMutable());
  ProcedureCall call;
  call.setName("f").addArgument("x");
  EXPECT_EQ(call.arguments(), std::vector<std::string>{"x"});
  // The length is a variant of a sample count and a variable name. std::get throws if the name is
  // not the alternative held, so this checks the kind as well as the value.
  EXPECT_EQ(std::get<std::string>(PlayZero().setNumberSamples("n").numSamples()), "n");
}

// The value 14 is outside the known operations. It is stored without complaint, as the setter runs
// outside the checked call, and is refused when the text is rendered.
TEST(TarvExpressionTest, RefusesAnUnknownOperation) {
  BinaryExpression expression;
  expression.setLhs("i").setOperation(static_cast<Op>(14)).setRhs("1");
  // The result is cast to void because the exception is the point here, not the string.
  EXPECT_EQ(messageOf<VXIOException>([&] { (void)expression.code(); }), "Unknown operation: 14.");
}

}  // namespace
}  // namespace oxmira::timelinelib::tarv
