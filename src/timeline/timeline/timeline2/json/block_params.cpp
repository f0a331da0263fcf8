// The block's parameters: its iteration count and its sweep, fitted to the device and to each other.

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <algorithm>
#include <array>
#include <cmath>
#include <fmt/format.h>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "errors/exception.h"
#include "timeline/timeline/timeline2/core/checked.h"
#include "timeline/timeline/timeline2/json/element_params.h"
#include "timeline/timeline/timeline2/json/element_type.h"

namespace oxmira::timelinelib::block_tree {

namespace {

// Turns the JSON form of a block's sweep into the start and step the block stores, and back.
// Reading parses the object, raises a stop below its start, and passes the result to
// fillBlockSweep, which fits the step to the device and lowers the iteration count when fewer
// points reach the stop. The block stores no stop: toJsonSweep derives it from start, step and
// count, so a new count has to go through toJsonSweep and then fillBlockSweep.
// describeDroppedPoints compares the document with the fitted block and so needs a block already
// filled from that object.
struct QuantityRow {
  SweepQuantity quantity;
  std::string_view text;
};

// Read in both directions, by toSweepQuantity and toString, so a new quantity needs one row here
// to be both readable and writable.
constexpr std::array<QuantityRow, 4> quantityTable{{
    {SweepQuantity::Delay, "delay"},
    {SweepQuantity::Frequency, "frequency"},
    {SweepQuantity::Gain, "gain"},
    {SweepQuantity::Phase, "phase"},
}};

// The match is exact and case-sensitive; a text without a row throws.
SweepQuantity toSweepQuantity(std::string_view text) {
  for (const auto& row : quantityTable) {
    if (row.text == text) return row.quantity;
  }
  throwWithLocation(VXIOException(fmt::format("Unknown sweep quantity: {}.", text)));
}

std::string_view toString(SweepQuantity quantity) {
  for (const auto& row : quantityTable) {
    if (row.quantity == quantity) return row.text;
  }
  // Each enumerator has a row, so this is reached by a number cast to SweepQuantity from outside 0
  // to 3, which is why the message prints the number.
  throwWithLocation(VXIOException(fmt::format("Unknown sweep quantity: {}.", static_cast<int32_t>(quantity))));
}

[[noreturn]] void throwNonCommandQuantity(SweepQuantity quantity) {
  throwWithLocation(VXIOException(fmt::format("Sweep quantity '{}' is not a command sweep.", toString(quantity))));
}

// The command target type and resolution of a command quantity.
CommandTargetType targetTypeOf(SweepQuantity quantity) {
  // Delay is 0 and has no command target; it must be refused before the subtraction, which would
  // turn it into -1. The other quantities map by position: Frequency (1) to target type 0, Gain
  // (2) to 1, Phase (3) to 2, so both enumerations have to keep the same order.
  if (quantity == SweepQuantity::Delay) throwNonCommandQuantity(quantity);
  return static_cast<CommandTargetType>(static_cast<int32_t>(quantity) - 1);
}

InstrumentParameter parameterOf(SweepQuantity quantity) {
  switch (quantity) {
    case SweepQuantity::Frequency:
      return InstrumentParameter::Frequency;
    case SweepQuantity::Gain:
      return InstrumentParameter::Gain;
    case SweepQuantity::Phase:
      return InstrumentParameter::Phase;
    // Leaves the switch for the throw below, since a delay has no instrument parameter and so no
    // resolution to look up.
    case SweepQuantity::Delay:
      break;
  }
  throwNonCommandQuantity(quantity);
}

// Gains live in [-1, 1], phases in [0, 360] degrees; frequencies are not bounded.
double clampToQuantity(SweepQuantity quantity, double value) {
  if (quantity == SweepQuantity::Gain) return std::clamp(value, -1.0, 1.0);
  if (quantity == SweepQuantity::Phase) return std::clamp(value, 0.0, 360.0);
  return value;
}

// The span factor: the stop lies d(n) steps after the start.
uint64_t spanFactor(uint32_t iterations) {
  // One iteration counts like two: the stop is kept one step after the start, so a one-point sweep
  // still remembers its range for a later, larger count. Five iterations give 4. The result is at
  // least 1 even for a count of 0, so it can be divided by.
  return iterations < 3 ? 1 : iterations - 1;
}

// Parses a sweep of an oscillator, output or sine generator. Start and stop are clamped separately
// and not put in order here: a gain sweep from -2 to 0.5 comes back as -1 to 0.5, and a stop below
// the start is returned as it is.
JsonCommandSweep readCommandSweep(const boost::json::object& object, SweepQuantity quantity) {
  const auto& targetText = object.at("target").as_string();
  const CommandTargetId target = toCommandTargetId(std::string_view(targetText));
  const CommandTargetType expected = targetTypeOf(quantity);
  // The target text carries its own type, which has to agree with the quantity: "osc0" fits a
  // frequency sweep but not a gain sweep. Past this check the index alone identifies the target.
  if (std::get<0>(target) != expected) {
    throwWithLocation(VXIOException(fmt::format("Sweep target '{}' does not match quantity '{}'.",
                                                std::string_view(targetText), toString(quantity))));
  }
  const double start = clampToQuantity(quantity, toDouble(object.at("start")));
  const double stop = clampToQuantity(quantity, toDouble(object.at("stop")));
  return {quantity, std::get<1>(target).value(), start, stop};
}

// Clamps again because a stop derived by toJsonSweep can overshoot. A gain sweep from 0 to 1 with
// 3 iterations and a resolution of 0.3 gets a step of 0.6, hence a derived stop of 0 + 2 * 0.6 =
// 1.2, which is written as 1.
boost::json::value writeCommandSweep(const JsonCommandSweep& sweep) {
  const CommandTargetType type = targetTypeOf(sweep.quantity);
  boost::json::object object;
  object.emplace("quantity", toString(sweep.quantity));
  object.emplace("target", toString(CommandTargetId{type, CommandTargetIndex(sweep.target)}));
  object.emplace("start", clampToQuantity(sweep.quantity, sweep.start));
  object.emplace("stop", clampToQuantity(sweep.quantity, sweep.stop));
  return object;
}

// A sweep needs a start and a step, so a command value of another alternative throws. The returned
// reference points into the argument.
const ir::IncrementalDouble& getCommandIncrementalValue(const ir::DoubleValue& value) {
  const auto* incremental = std::get_if<ir::IncrementalDouble>(&value);
  if (incremental == nullptr) throwWithLocation(VXIOException("Unexpected command value type."));
  return *incremental;
}

// The target index and the start and step of a block's command sweep.
std::pair<uint32_t, ir::IncrementalDouble> commandSweepOf(const ir::Command::Params& record) {
  return std::visit(
      [](const auto& command) -> std::pair<uint32_t, ir::IncrementalDouble> {
        using C = std::decay_t<decltype(command)>;
        // Resetting a phase carries no value to sweep, so such a command throws instead of
        // yielding a target and step.
        if constexpr (std::is_same_v<C, ir::ResetOscPhase>) {
          throwWithLocation(VXIOException("Unsupported command for block command sweep."));
        } else {
          uint32_t target = 0;
          if constexpr (std::is_same_v<C, ir::SetOscillatorFrequency>) target = command.oscillator;
          if constexpr (std::is_same_v<C, ir::SetWaveGain>) target = command.signalOutput;
          if constexpr (std::is_same_v<C, ir::SetSinePhase>) target = command.sineGenerator;
          return {target, getCommandIncrementalValue(command.value)};
        }
      },
      record.command);
}

void fillDelaySweep(Block::Params& block, const JsonDelaySweep& sweep, const TimingInterface& timing) {
  // A block that already has a delay sweep keeps its record, whose start and step are overwritten
  // below; another kind of sweep is replaced by a fresh record.
  if (!std::holds_alternative<BlockDelaySweep>(block.sweep)) {
    block.sweep = BlockDelaySweep{ir::VariableDuration{std::make_shared<ir::VariableDuration::Params>()}};
  }
  auto& record = recordOf(std::get<BlockDelaySweep>(block.sweep).duration.params);
  const uint64_t grid = std::max<uint64_t>(timing.minNumSamples(), 1);
  const uint64_t first = sweep.start.value();
  const uint64_t last = sweep.stop.value();
  // The start is moved to the grid and is at least one command long, so it can end up above the
  // stop that was asked for.
  const uint64_t start = std::max(roundToMultiple(first, grid), timing.commandDuration());
  const uint64_t span = last > first ? last - first : 0;
  // A step of at least one waveform length, so the divisions below never meet 0.
  const uint64_t step = std::max({roundToMultiple(span / spanFactor(block.iterations), grid), timing.minNumSamples(),
                                  uint64_t{1}});
  record.start = ir::Samples(start);
  record.step = ir::Samples(step);
  // Measured from the fitted start to the stop as given, since the start may have moved. A partial
  // step counts as a whole one: start 32, stop 100 and step 16 leave 68 samples, so 4 steps and a
  // remainder make 5, and 10 iterations drop to 6. A start at or above the stop leaves one
  // iteration. The count is lowered here but not raised.
  const uint64_t remaining = last > start ? last - start : 0;
  const uint64_t steps = remaining / step + (remaining % step != 0 ? 1 : 0);
  if (steps < block.iterations) block.iterations = static_cast<uint32_t>(steps + 1);
}

void fillCommandSweep(Block::Params& block, const JsonCommandSweep& sweep, const TimingInterface& timing) {
  // Rejects a delay quantity before the block is touched.
  const CommandTargetType targetType = targetTypeOf(sweep.quantity);
  if (!std::holds_alternative<BlockCommandSweep>(block.sweep)) {
    block.sweep = BlockCommandSweep{ir::Command{ir::Samples(0), std::make_shared<ir::Command::Params>()}};
  }
  auto* command = std::get_if<BlockCommandSweep>(&block.sweep);
  if (command == nullptr) throwWithLocation(VXIOException("Unexpected sweep type."));
  command->command.samples = ir::Samples(timing.commandDuration());
  const double resolution = timing.resolution(parameterOf(sweep.quantity));
  double step = (sweep.stop - sweep.start) / static_cast<double>(spanFactor(block.iterations));
  if (resolution != 0.0) {
    // Rounds to whole resolution steps, with at least one, so a range of 0 or a very small step
    // still moves by the resolution. From 0 to 1 with 5 iterations and a resolution of 0.5, the
    // step 0.25 becomes 0.5; two steps then reach the stop and 3 iterations remain.
    step = std::max(resolution, std::round(step / resolution) * resolution);
  }
  const ir::IncrementalDouble value{sweep.start, step};
  auto& record = recordOf(command->command.params);
  switch (targetType) {
    case CommandTargetType::Osc:
      record.command = ir::SetOscillatorFrequency{sweep.target, value};
      break;
    case CommandTargetType::SigOut:
      record.command = ir::SetWaveGain{sweep.target, value};
      break;
    case CommandTargetType::SineGen:
      record.command = ir::SetSinePhase{sweep.target, value};
      break;
  }
  // The steps needed to reach the stop; a range of 0 (or a step of 0 on a device without resolution)
  // leaves one iteration, an endless count none of its own.
  const double range = std::max(sweep.stop, sweep.start) - sweep.start;
  const double steps = range > 0 ? std::ceil(range / step) : 0.0;
  // Compared as doubles before the cast, because a tiny step can give a count beyond 32 bits; past
  // the test the value is below the present count and fits.
  if (steps + 1 < static_cast<double>(block.iterations)) block.iterations = static_cast<uint32_t>(steps + 1);
}

}  // namespace

void fillBlockSweep(Block::Params& block, const JsonSweep& sweep, const TimingInterface& timing) {
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, BlockNullSweep>) {
          // Dropping the sweep leaves the iteration count alone, so the block becomes a plain
          // repetition.
          block.sweep = BlockNullSweep{};
        } else if constexpr (std::is_same_v<S, JsonDelaySweep>) {
          fillDelaySweep(block, s, timing);
        } else {
          fillCommandSweep(block, s, timing);
        }
      },
      sweep);
}

// Inverse of fillBlockSweep for the block's present count: start 32, step 16 and 6 iterations give
// the stop 32 + 5 * 16 = 112. This is the fitted stop, which can differ from the one in the
// document.
JsonSweep toJsonSweep(const Block::Params& block, const TimingInterface&) {
  const uint64_t span = spanFactor(block.iterations);
  return std::visit(
      [&](const auto& s) -> JsonSweep {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, BlockNullSweep>) {
          return BlockNullSweep{};
        } else if constexpr (std::is_same_v<S, BlockDelaySweep>) {
          const auto& record = recordOf(s.duration.params);
          // The checked helpers are used because a 32-bit factor times a 64-bit step can exceed 64
          // bits.
          return JsonDelaySweep{record.start,
                                ir::Samples(checkedAdd(record.start.value(), checkedMul(span, record.step.value())))};
        } else {
          const auto& record = recordOf(s.command.params);
          const auto [target, value] = commandSweepOf(record);
          // The position of the command in its variant is used as the quantity, so frequency, gain
          // and phase commands have to stay at 1, 2 and 3 there. commandSweepOf has already thrown
          // for a phase reset.
          return JsonCommandSweep{static_cast<SweepQuantity>(record.command.index()), target, value.start,
                                  value.start + static_cast<double>(span) * value.step};
        }
      },
      block.sweep);
}

namespace {

// The sweep as the document gives it: its stop may lie below its start.
JsonSweep readWrittenSweep(const boost::json::value& json, const TimingInterface& timing) {
  if (json.is_null()) return BlockNullSweep{};
  const auto& object = json.as_object();
  // The quantity is read first because it decides how the bounds are parsed: as sample durations
  // for a delay, as plain numbers for a command.
  const SweepQuantity quantity = toSweepQuantity(std::string_view(object.at("quantity").as_string()));
  if (quantity == SweepQuantity::Delay) {
    return JsonDelaySweep{TimlineJsonTrait<ir::Samples>::fromJson(object.at("start"), timing),
                          TimlineJsonTrait<ir::Samples>::fromJson(object.at("stop"), timing)};
  }
  return readCommandSweep(object, quantity);
}

std::string pointsText(uint64_t count) {
  return fmt::format("{} point{}", count, count == 1 ? "" : "s");
}

// A sweep's name and values in the user's units, as the warnings of a read give them.
struct SweepWords {
  std::string name;  // "frequency sweep of osc0", "delay sweep"
  std::function<std::string(double)> value;
};

// The delay formatter holds a reference to the timing, so the returned words must not outlive it.
// The sweep must not be a BlockNullSweep, for which std::get throws.
SweepWords wordsOf(const JsonSweep& sweep, const TimingInterface& timing) {
  if (std::holds_alternative<JsonDelaySweep>(sweep)) {
    return {"delay sweep", [&timing](double samples) {
              return nanosecondsText(ir::Samples(static_cast<uint64_t>(samples)), timing);
            }};
  }
  const auto& command = std::get<JsonCommandSweep>(sweep);
  const std::string name = fmt::format(
      "{} sweep of {}", toString(command.quantity),
      toString(CommandTargetId{targetTypeOf(command.quantity), CommandTargetIndex(command.target)}));
  const char* unit = command.quantity == SweepQuantity::Frequency ? " Hz"
                     : command.quantity == SweepQuantity::Phase   ? " degrees"
                                                                  : "";
  return {name, [unit](double value) { return fmt::format("{}{}", value, unit); }};
}

// Start and stop of a sweep as doubles in its own units (samples for a delay).
std::pair<double, double> boundsOf(const JsonSweep& sweep) {
  if (const auto* delay = std::get_if<JsonDelaySweep>(&sweep)) {
    return {static_cast<double>(delay->start.value()), static_cast<double>(delay->stop.value())};
  }
  const auto& command = std::get<JsonCommandSweep>(sweep);
  return {command.start, command.stop};
}

// Start and step of the block's sweep as the device runs it.
std::pair<double, double> fittedStartAndStep(const Block::Params& block) {
  if (const auto* delay = std::get_if<BlockDelaySweep>(&block.sweep)) {
    const auto& record = recordOf(delay->duration.params);
    return {static_cast<double>(record.start.value()), static_cast<double>(record.step.value())};
  }
  const auto& record = recordOf(std::get<BlockCommandSweep>(block.sweep).command.params);
  const ir::IncrementalDouble value = commandSweepOf(record).second;
  return {value.start, value.step};
}

}  // namespace

JsonSweep TimlineJsonTrait<JsonSweep>::fromJson(const boost::json::value& json, const TimingInterface& timing) {
  JsonSweep sweep = readWrittenSweep(json, timing);
  // A downward sweep becomes one of range 0, which the fitting reduces to its start. With a start
  // of 110000 and a stop of 90000, the stop becomes 110000.
  if (auto* delay = std::get_if<JsonDelaySweep>(&sweep)) delay->stop = std::max(delay->start, delay->stop);
  if (auto* command = std::get_if<JsonCommandSweep>(&sweep)) command->stop = std::max(command->start, command->stop);
  return sweep;
}

std::string nanosecondsText(ir::Samples samples, const TimingInterface& timing) {
  return fmt::format("{:g} ns", toSeconds(samples, timing) * 1e9);
}

std::optional<std::string> describeDroppedPoints(const boost::json::object& object, const Block::Params& block,
                                                 const TimingInterface& timing) {
  const auto* iterations = object.if_contains("iterations");
  const auto* sweepJson = object.if_contains("sweep");
  // Without a count, a sweep object or a stored sweep there is nothing to compare; this also keeps
  // null sweeps away from the helpers below.
  if (iterations == nullptr || sweepJson == nullptr || std::holds_alternative<BlockNullSweep>(block.sweep)) {
    return std::nullopt;
  }
  // The block read both without error, so the count is an exact unsigned 32-bit integer.
  boost::system::error_code error;
  const uint64_t asked = std::max<uint64_t>(iterations->to_number<uint64_t>(error), 1);
  if (error) return std::nullopt;
  // Fitting lowers the count or leaves it, so an equal count means nothing was dropped. Past this
  // line the subtraction asked - kept cannot wrap.
  if (block.iterations >= asked) return std::nullopt;
  // Parsed again without raising the stop, so that the text quotes the user's own bounds and can
  // tell a stop that is not above its start from a loss by rounding.
  const JsonSweep written = readWrittenSweep(*sweepJson, timing);
  const SweepWords words = wordsOf(written, timing);
  const auto [start, stop] = boundsOf(written);
  const uint64_t kept = block.iterations;
  const auto [fittedStart, step] = fittedStartAndStep(block);
  const std::string points =
      kept == 1 ? fmt::format("1 point is kept, at {}", words.value(fittedStart))
                : fmt::format("{} points are kept, from {} in steps of {}", kept, words.value(fittedStart),
                              words.value(step));
  const std::string cause = stop > start
                                ? "; fitted to the instrument's steps, "
                                : ", but a sweep runs upwards from its start and this stop is not above it: ";
  return fmt::format("The {} asks for {} from {} to {}{}{} ({} dropped).", words.name, pointsText(asked),
                     words.value(start), words.value(stop), cause, points, pointsText(asked - kept));
}

boost::json::value TimlineJsonTrait<JsonSweep>::toJson(const JsonSweep& sweep, const TimingInterface& timing) {
  return std::visit(
      [&](const auto& s) -> boost::json::value {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, BlockNullSweep>) {
          return nullptr;
        } else if constexpr (std::is_same_v<S, JsonDelaySweep>) {
          boost::json::object object;
          object.emplace("quantity", "delay");
          object.emplace("start", TimlineJsonTrait<ir::Samples>::toJson(s.start, timing));
          object.emplace("stop", TimlineJsonTrait<ir::Samples>::toJson(s.stop, timing));
          return object;
        } else {
          return writeCommandSweep(s);
        }
      },
      sweep);
}

// Builds the sweep first and the iterations on top of it, since setting the count refits the sweep
// the block holds. The accessors keep a reference to the timing.
ElementParams<Block> makeBlockParams(const TimingInterface& timing) {
  ElementParamsBuilder<Block> builder(timing);
  builder
      .add<JsonSweep, BlockSweepUpdate>(
          "sweep",
          [&timing](const Block& block) -> std::optional<JsonSweep> {
            if (std::holds_alternative<BlockNullSweep>(block.params.sweep)) return std::nullopt;
            return toJsonSweep(block.params, timing);
          },
          [&timing](Block& block, const JsonSweep& sweep) {
            fillBlockSweep(block.params, sweep, timing);
            return BlockSweepUpdate{};
          })
      .echo()
      .save();
  builder
      .add<uint32_t, RepetitionsUpdate>(
          "iterations", [](const Block& block) { return block.params.iterations; },
          [&timing](Block& block, uint32_t iterations) {
            // The sweep has to be taken with the old count. With a grid of 16, one iteration from
            // 64 to 1024 is stored as step 960; setting 5 recovers the stop 1024 and refits the
            // step to 960 / 4 = 240. Were the count set first, the stop would come out as 64 + 4 *
            // 960 = 3904 and the step would stay 960.
            const JsonSweep sweep = toJsonSweep(block.params, timing);
            block.params.iterations = iterations;
            fillBlockSweep(block.params, sweep, timing);
            // Returns the count left after fitting, which may be lower than the one given.
            return block.params.iterations;
          })
      .min(1)
      .echo()
      .dependsOn("sweep")
      .save();
  return builder.build();
}

}  // namespace oxmira::timelinelib::block_tree
