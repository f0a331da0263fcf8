/*
 * Turns one wave player step, or a bare silence, into definitions and instructions on the shared
 * writer. `write` picks a single play for the step, with a pulse taking precedence over markers
 * alone and markers over silence, and then adds the step's commands. A silence is first computed
 * as a SplitPlayDuration and then written by three small functions, so that `write` can put
 * commands between its parts while writePlayZero runs straight through them. Names and waveform
 * indices come from the writer, so steps must be written in program order. Only a custom pulse
 * returns data, which the caller has to keep.
 */
#include "timeline/timeline/timeline2/tarv/step_writer.h"

#include <fmt/format.h>

#include <span>
#include <string>

#include "errors/exception.h"
#include "timeline/timeline/timeline2/tarv/command_writer.h"
#include "timeline/timeline/timeline2/tarv/expressions/statements.h"
#include "timeline/timeline/timeline2/tarv/expressions/wave_definitions.h"
#include "timeline/timeline/timeline2/core/checked.h"
#include "timeline/timeline/waveforms/awg_waveform_conversion.h"

namespace oxmira::timelinelib::tarv {

namespace {

// The next wave name of the program.
std::string waveName(Writer& writer) {
  // Callers keep the returned string, since another call would give the name of a different wave.
  return fmt::format("w{}", writer.nextVariableIndex());
}

// The marker bits of one play, split over its two waves: `i` goes with the real waveform and `q`
// with the complex one.
struct MarkerBits {
  uint64_t i = 0;
  uint64_t q = 0;
};

MarkerBits markerBitsOf(const std::vector<uint32_t>& channels) {
  for (const uint32_t channel : channels) {
    if (!channelToBitI.contains(channel)) {
      throwWithLocation(VXIOException(
          fmt::format("Unexpected trigout index: {}, only {} are supported.", channel, channelToBitI.size())));
    }
  }
  // Reached only when every channel is a key of channelToBitI, so the two lookups never see an
  // unknown one.
  return {markerBitsI(channels), markerBitsQ(channels)};
}

PlayWave playWave(const std::string& real, const std::string& complex) {
  return PlayWave().setRealWaveform(real).setComplexWaveform(complex);
}

// Declares two placeholders of the slice's length, plays them, and ties them to a waveform index.
// The program text holds no sample values; they are converted here and returned under the same
// index.
std::optional<StepWaveform> writeCustomPart(Writer& writer, const WavePlayerStep& step,
                                            const ir::UserDefinedWave& wave) {
  const auto& slice = *step.pulse;
  const uint64_t offset = slice.offset().value();
  const uint64_t count = slice.numSamples().value();
  // An empty Q is allowed and is played as zeros.
  if (!wave.q.empty() && wave.q.size() != wave.i.size()) {
    throwWithLocation(VXIOException("I and Q waveforms must have the same length."));
  }
  // Compares in two steps so that offset + count cannot wrap, and the subtraction is only reached
  // when offset fits. With 100 samples and offset 60, a count of 50 is refused because only 40 are
  // left.
  if (offset > wave.i.size() || count > wave.i.size() - offset) {
    throwWithLocation(VXIOException(fmt::format(
        "The custom pulse of {} samples has no samples {} to {}.", wave.i.size(), offset, block_tree::checkedAdd(offset, count))));
  }
  const MarkerBits bits = markerBitsOf(step.triggerOutputs);
  const std::string real = waveName(writer);
  writer.addDefinition(
      WaveformPlaceholderDefinition().setVariable(real).setNumberSamples(slice.numSamples()).setMarkerBits(bits.i));
  const std::string complex = waveName(writer);
  writer.addDefinition(WaveformPlaceholderDefinition()
                           .setVariable(complex)
                           .setNumberSamples(slice.numSamples())
                           .setMarkerBits(bits.q));
  writer.addInstruction(playWave(real, complex));
  // The same index goes into the program and into the returned pair; it is what links the uploaded
  // words to these two placeholders.
  const uint32_t index = writer.nextWaveformIndex();
  writer.addDefinition(AssignWaveIndex().setRealWaveform(real).setComplexWaveform(complex).setIndex(index));
  // The spans only view the wave's samples, which is enough because the conversion ends before
  // this function returns.
  const auto i = std::span<const double>(wave.i).subspan(offset, count);
  // Must be a named variable, because the span `q` may point into it until the conversion is done.
  // It stays empty when the wave has its own Q samples.
  const std::vector<double> zeros(wave.q.empty() ? count : 0, 0.0);
  const auto q = wave.q.empty() ? std::span<const double>(zeros) : std::span<const double>(wave.q).subspan(offset, count);
  return StepWaveform{index, convertAwgWaveform(i, q, step.triggerOutputs)};
}

// The definition of a shaped pulse of `length` samples under `name`.
void defineShape(Writer& writer, const std::string& name, const ir::Waveform& waveform, Samples length) {
  // The length of the whole pulse, not of the part played. Shapes store peak and width as
  // fractions of it: at 200 samples, a peak of 0.5 becomes position 100 and a width of 0.1 becomes
  // 20.
  const double samples = static_cast<double>(length.value());
  const auto peak = [&](auto definition, const auto& shape) {
    writer.addDefinition(definition.setVariable(name)
                             .setNumberSamples(length)
                             .setAmplitude(shape.amplitude)
                             .setPosition(samples * shape.peak)
                             .setWidth(samples * shape.width));
  };
  // Phase offset and number of periods are passed unscaled, since neither is given relative to the
  // sample count.
  const auto periodic = [&](auto definition, const auto& shape) {
    writer.addDefinition(definition.setVariable(name)
                             .setNumberSamples(length)
                             .setAmplitude(shape.amplitude)
                             .setPhaseOffset(shape.phaseOffset)
                             .setNumPeriods(shape.numPeriods));
  };
  const auto amplitudeOnly = [&](auto definition, const auto& shape) {
    writer.addDefinition(definition.setVariable(name).setNumberSamples(length).setAmplitude(shape.amplitude));
  };
  std::visit(
      [&](const auto& shape) {
        using Shape = std::decay_t<decltype(shape)>;
        if constexpr (std::is_same_v<Shape, ir::Ones>) {
          writer.addDefinition(WaveformOnesDefinition().setVariable(name).setNumberSamples(length));
        } else if constexpr (std::is_same_v<Shape, ir::Zeros>) {
          writer.addDefinition(WaveformZerosDefinition().setVariable(name).setNumberSamples(length));
        } else if constexpr (std::is_same_v<Shape, ir::Sine>) {
          periodic(WaveformSineDefinition(), shape);
        } else if constexpr (std::is_same_v<Shape, ir::Cosine>) {
          periodic(WaveformCosineDefinition(), shape);
        } else if constexpr (std::is_same_v<Shape, ir::Sawtooth>) {
          periodic(WaveformSawtoothDefinition(), shape);
        } else if constexpr (std::is_same_v<Shape, ir::Triangle>) {
          periodic(WaveformTriangleDefinition(), shape);
        } else if constexpr (std::is_same_v<Shape, ir::Sinc>) {
          peak(WaveformSincDefinition(), shape);
        } else if constexpr (std::is_same_v<Shape, ir::Gauss>) {
          peak(WaveformGaussDefinition(), shape);
        } else if constexpr (std::is_same_v<Shape, ir::Drag>) {
          peak(WaveformDragDefinition(), shape);
        } else if constexpr (std::is_same_v<Shape, ir::RootRaisedCosine>) {
          peak(WaveformRrcDefinition(), shape);
        } else if constexpr (std::is_same_v<Shape, ir::Hamming>) {
          amplitudeOnly(WaveformHammingDefinition(), shape);
        } else if constexpr (std::is_same_v<Shape, ir::Hann>) {
          amplitudeOnly(WaveformHannDefinition(), shape);
        } else if constexpr (std::is_same_v<Shape, ir::Rect>) {
          amplitudeOnly(WaveformRectDefinition(), shape);
        } else if constexpr (std::is_same_v<Shape, ir::RandomUniform>) {
          amplitudeOnly(WaveformRandomUniformDefinition(), shape);
        } else if constexpr (std::is_same_v<Shape, ir::Ramp>) {
          writer.addDefinition(WaveformRampDefinition()
                                   .setVariable(name)
                                   .setNumberSamples(length)
                                   .setStartLevel(shape.startLevel)
                                   .setStopLevel(shape.stopLevel));
        } else if constexpr (std::is_same_v<Shape, ir::Blackman>) {
          writer.addDefinition(WaveformBlackmanDefinition()
                                   .setVariable(name)
                                   .setNumberSamples(length)
                                   .setAmplitude(shape.amplitude)
                                   .setAlpha(shape.alpha));
        } else if constexpr (std::is_same_v<Shape, ir::RandomGauss>) {
          writer.addDefinition(WaveformRandomGaussDefinition()
                                   .setVariable(name)
                                   .setNumberSamples(length)
                                   .setAmplitude(shape.amplitude)
                                   .setMean(shape.mean)
                                   .setStddev(shape.stddev));
        } else if constexpr (std::is_same_v<Shape, ir::Chirp>) {
          writer.addDefinition(WaveformChirpDefinition()
                                   .setVariable(name)
                                   .setNumberSamples(length)
                                   .setAmplitude(shape.amplitude)
                                   .setStartFrequency(shape.startFrequency)
                                   .setStopFrequency(shape.stopFrequency)
                                   .setPhase(shape.phase));
        } else {
          // Makes the build fail when a waveform kind is added without a branch here. A custom
          // wave compiles but defines nothing; `write` sends it to writeCustomPart instead.
          static_assert(std::is_same_v<Shape, ir::UserDefinedWave>, "every shaped pulse kind is defined");
        }
      },
      waveform);
}

// `wave` with the marker bits added, named anew; `wave` itself without bits.
std::string withMarkers(Writer& writer, const std::string& wave, uint64_t bits, Samples length) {
  // Without bits no definition is written and no wave number is used up.
  if (bits == 0) {
    return wave;
  }
  const std::string marker = waveName(writer);
  // The marker wave has the length of the wave it is added to, so the sum covers the same samples.
  writer.addDefinition(WaveformMarkerDefinition().setVariable(marker).setNumberSamples(length).setBit(bits));
  const std::string sum = waveName(writer);
  writer.addDefinition(WaveformAddDefinition().setVariable(sum).setLhs(wave).setRhs(marker));
  return sum;
}

// The part of `wave` the slice plays, named anew.
std::string cut(Writer& writer, const std::string& wave, const PulseSlice& slice) {
  const std::string part = waveName(writer);
  // The end of a slice is inclusive: offset 40 with 60 samples is cut from 40 to 99. A slice of no
  // samples would put the end before the start, so writeShapedPart refuses it first.
  writer.addDefinition(WaveformSliceDefinition()
                           .setVariable(part)
                           .setSource(wave)
                           .setFrom(slice.offset())
                           .setTo(Samples(slice.offset().value() + slice.numSamples().value() - 1)));
  return part;
}

// Defines the pulse at full length, adds the markers, and cuts out the part last. The shape is
// therefore computed over the whole pulse, and parts of one pulse in different steps fit together.
void writeShapedPart(Writer& writer, const WavePlayerStep& step, const ir::Waveform& waveform) {
  const PulseSlice& slice = *step.pulse;
  const Samples length = slice.pulse().samples;
  // The offset is tested before it is subtracted from the length, which keeps the unsigned
  // difference from wrapping.
  if (slice.numSamples().value() == 0 || slice.offset().value() > length.value() ||
      slice.numSamples().value() > length.value() - slice.offset().value()) {
    throwWithLocation(VXIOException(fmt::format("The pulse of {} samples has no samples {} to {}.", length,
                                                slice.offset(), addSamples(slice.offset(), slice.numSamples()))));
  }
  const std::string shape = waveName(writer);
  defineShape(writer, shape, waveform, length);
  // A shaped pulse has only a real part, but a play takes two waves, so zeros of equal length fill
  // the complex one and can carry the `q` markers.
  const std::string zeros = waveName(writer);
  writer.addDefinition(WaveformZerosDefinition().setVariable(zeros).setNumberSamples(length));
  const MarkerBits bits = markerBitsOf(step.triggerOutputs);
  const std::string real = withMarkers(writer, shape, bits.i, length);
  const std::string complex = withMarkers(writer, zeros, bits.q, length);
  // After the range check, a slice as long as the pulse can only start at offset 0, so the waves
  // are played uncut.
  if (slice.numSamples() == length) {
    writer.addInstruction(playWave(real, complex));
    return;
  }
  // Both waves are cut with the same slice, which keeps their samples and markers aligned.
  const std::string realPart = cut(writer, real, slice);
  const std::string complexPart = cut(writer, complex, slice);
  writer.addInstruction(playWave(realPart, complexPart));
}

// Plays marker waves directly, as there is no pulse to add them to. Both are defined even when one
// has no bits, because the play names two waves. The length is that of the step, there being no
// slice.
void writeMarkers(Writer& writer, const WavePlayerStep& step) {
  const MarkerBits bits = markerBitsOf(step.triggerOutputs);
  const std::string real = waveName(writer);
  writer.addDefinition(WaveformMarkerDefinition().setVariable(real).setNumberSamples(step.numSamples).setBit(bits.i));
  const std::string complex = waveName(writer);
  writer.addDefinition(
      WaveformMarkerDefinition().setVariable(complex).setNumberSamples(step.numSamples).setBit(bits.q));
  writer.addInstruction(playWave(real, complex));
}

// Issues the measurement trigger ahead of the command's own statements. Either half may be absent:
// commands made for measurements have no parameters, and those of the command line have an empty
// mask.
void writeCommands(Writer& writer, const WavePlayerStep& step) {
  for (const Command& command : step.commands) {
    if (command.measurementMask != TriggerSink{}) {
      writer.addInstruction(MeasurementTrigger().setMask(command.measurementMask));
    }
    if (command.command) {
      write(writer, *command.command);
    }
  }
}

}  // namespace

// Cuts a silence so that its parts always add up to `numSamples`. With a shortest play of 32 and a
// longest of 1000, 2500 samples become 500 and then 2 × 1000.
SplitPlayDuration splitPlayDuration(Samples numSamples, const InstrumentConstants& constants) {
  checkInstrumentConstants(constants);
  const uint64_t n = numSamples.value();
  const uint64_t min = constants.minNumSamples;
  const uint64_t max = constants.maxNumSamplesPlayZero;
  // Covers 0 and lengths below the shortest play too; they are returned unchanged as a single
  // part.
  if (n <= max) {
    return {numSamples, std::nullopt, std::nullopt, std::nullopt};
  }
  const uint64_t quotient = n / max;
  const uint64_t remainder = n % max;
  // With the same limits, 2010 leaves a remainder of 10, too short to play. Borrowing makes it 42,
  // then 1 × 1000, then 968. An exact multiple such as 2000 also borrows, giving 32, 1000 and 968.
  const uint64_t borrow = remainder < min ? 1 : 0;
  SplitPlayDuration split{Samples(borrow == 1 ? remainder + min : remainder), std::nullopt, std::nullopt,
                          std::nullopt};
  // Cannot go below zero: n > max makes the quotient at least 1.
  const uint64_t repeats = quotient - borrow;
  if (repeats > UINT32_MAX) {
    throwWithLocation(VXIOException(fmt::format(
        "A silence of {} samples needs {} playZero parts, more than the 4294967295 of one repeat loop.", n, repeats)));
  }
  // Count and length are set together or not at all. For 1010 the only full part has been borrowed
  // from, which leaves 42 and 968 with no loop between them.
  if (repeats != 0) {
    split.repeatCount = static_cast<uint32_t>(repeats);
    split.repeatLength = Samples(max);
  }
  if (borrow == 1) {
    split.after = Samples(max - min);
  }
  return split;
}

void writeBeforePlayZero(Writer& writer, const SplitPlayDuration& split) {
  writer.addInstruction(PlayZero().setNumberSamples(split.before));
}

// Does nothing when the split has no repeated parts, so callers need not test for them.
void writeRepeatPlayZero(Writer& writer, const SplitPlayDuration& split) {
  if (!split.repeatCount || !split.repeatLength) {
    return;
  }
  writer.beginRepeatLoop(*split.repeatCount);
  writer.addInstruction(PlayZero().setNumberSamples(*split.repeatLength));
  writer.endLoop();
}

void writeAfterPlayZero(Writer& writer, const SplitPlayDuration& split) {
  if (split.after) {
    writer.addInstruction(PlayZero().setNumberSamples(*split.after));
  }
}

void writePlayZero(Writer& writer, Samples numSamples, const InstrumentConstants& constants) {
  const SplitPlayDuration split = splitPlayDuration(numSamples, constants);
  writeBeforePlayZero(writer, split);
  writeRepeatPlayZero(writer, split);
  writeAfterPlayZero(writer, split);
}

// Writes the play first and the commands after it. Pulse and marker steps are finished then, while
// a divided silence still has its remaining parts to write.
std::optional<StepWaveform> write(Writer& writer, const WavePlayerStep& step, const InstrumentConstants& constants) {
  std::optional<StepWaveform> waveform;
  std::optional<SplitPlayDuration> silence;
  // A pulse is tested first because its writers add the markers of open trigger outputs
  // themselves; the marker branch is for steps without a pulse.
  if (step.pulse) {
    const auto& params = step.pulse->pulse().params;
    if (!params) {
      throwWithLocation(VXIOException("A pulse of the sequence has no parameters."));
    }
    if (const auto* custom = std::get_if<ir::UserDefinedWave>(&params->waveform)) {
      waveform = writeCustomPart(writer, step, *custom);
    } else {
      writeShapedPart(writer, step, params->waveform);
    }
  } else if (!step.triggerOutputs.empty()) {
    writeMarkers(writer, step);
  } else {
    // Kept beyond this branch because the parts after `before` are written only once the commands
    // are out.
    silence = splitPlayDuration(step.numSamples, constants);
    writeBeforePlayZero(writer, *silence);
  }
  writeCommands(writer, step);
  // A silent step of 2500 samples with a longest play of 1000 thus writes playZero(500), the
  // commands, and then the loop of 2 × 1000. Writing the whole silence first would put the
  // commands behind the loop.
  if (silence) {
    writeRepeatPlayZero(writer, *silence);
    writeAfterPlayZero(writer, *silence);
  }
  return waveform;
}

}  // namespace oxmira::timelinelib::tarv
