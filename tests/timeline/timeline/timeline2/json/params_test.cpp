/*
 * Tests the tables through which JSON sets and shows the parameters of timeline elements. A table
 * is built for a timing; `set` applies a JSON object in table order, fits the values, and returns
 * echoed values and updates, while `get` writes what the element then holds. The two can differ,
 * so several tests check both. A toy element covers the mechanism first, then come the tables for
 * blocks, lines, gates and pulses, and last the names of element types and command targets.
 */
#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <cfloat>
#include <numbers>
#include <string>
#include <vector>

#include "timeline/timeline/timeline2/block_tree_test_support.h"
#include "timeline/timeline/timeline2/json/element_params.h"
#include "timeline/timeline/timeline2/json/element_type.h"

namespace oxmira::timelinelib::block_tree {
namespace {

using namespace testing;  // NOLINT: the test support of this folder

struct Toy {
  uint64_t a = 0;
  uint64_t b = 0;
  uint64_t hidden = 7;
};

// A table with a bounded and rounded parameter, a dependent one and one that is never written.
ElementParams<Toy> toyParams(const TimingInterface& timing) {
  ElementParamsBuilder<Toy> builder(timing);
  // The minimum is applied before the rounding: 12 passes the bound of 10 and goes to 16, since a
  // half step goes up. The fitted value is reported as a `DurationUpdate`, which the cases below
  // print as `0 16`.
  builder.add<uint32_t, DurationUpdate>("a", [](const Toy& t) { return static_cast<uint32_t>(t.a); },
                                        [](Toy& t, uint32_t v) { return t.a = v; })
      .min(10)
      .roundTo(8)
      .echo()
      .save();
  // The setter adds the current `a`, so the result depends on `a` being applied first. `dependsOn`
  // also has `b` applied again when only `a` is given, with the value it holds: 0 becomes 0 + 8.
  // No update type is named here, and changes to `b` are echoed without being reported.
  builder.add<uint32_t>("b", [](const Toy& t) { return static_cast<uint32_t>(t.b); },
                        [](Toy& t, uint32_t v) { t.b = v + t.a; })
      .echo()
      .dependsOn("a")
      .save();
  builder.add<uint32_t>("hidden", [](const Toy& t) { return static_cast<uint32_t>(t.hidden); },
                        [](Toy& t, uint32_t v) { t.hidden = v; })
      .writeOnly()
      .save();
  return builder.build();
}

// Joins the updates in the order of their report. Kinds without a branch of their own print as
// their position in the variant and their value, so a kind inserted before them changes the
// expected numbers.
std::string updatesOf(const ParamsSetResult& result) {
  std::string text;
  for (const auto& update : result.updates) {
    text += std::visit(
        [&update](const auto& u) -> std::string {
          using U = std::decay_t<decltype(u)>;
          if constexpr (std::is_same_v<U, KeyNotFoundUpdate>) {
            return fmt::format("unknown {};", u.value());
          } else if constexpr (std::is_same_v<U, BlockSweepUpdate>) {
            return "sweep;";
          } else if constexpr (std::is_same_v<U, SignalLineIdUpdate>) {
            return fmt::format("line {};", ir::toString(u.value()));
          } else {
            return fmt::format("{} {};", update.index(), u.value());
          }
        },
        update);
  }
  return text;
}

TEST(ElementParamsTest, AppliesClampsRoundsAndReports) {
  const FakeTiming timing;
  const auto table = toyParams(timing);
  // The order within the object does not count. In the last row `b` stands first, yet `a` is
  // fitted from 20 to 24 before `b` becomes 3 + 24 = 27. Unknown keys are reported ahead of the
  // known ones, even when they stand behind them.
  const struct {
    std::string object;
    uint64_t a, b;
    std::string updates, values;
  } rows[] = {
      {"{}", 0, 0, "", "{}"},
      {R"({"x": 1, "y": 2})", 0, 0, "unknown x;unknown y;", "{}"},
      // Raised to 10, then rounded down (2 * 2 < 8); the dependent b is applied again with what it holds.
      {R"({"a": 5})", 8, 8, "0 8;", R"({"a":8,"b":8})"},
      {R"({"a": 12, "z": 0})", 16, 16, "unknown z;0 16;", R"({"a":16,"b":16})"},
      {R"({"b": 3, "a": 20})", 24, 27, "0 24;", R"({"a":24,"b":27})"},
  };
  for (const auto& row : rows) {
    // Each row needs a new element, because `set` changes the one it is given and `b` builds on
    // the `a` it finds.
    Toy toy;
    const auto object = json(row.object);
    const auto result = table.set(toy, object.as_object());
    EXPECT_EQ(toy.a, row.a) << row.object;
    EXPECT_EQ(toy.b, row.b) << row.object;
    EXPECT_EQ(updatesOf(result), row.updates) << row.object;
    EXPECT_EQ(jsonText(result.values), row.values) << row.object;
  }
  Toy toy;
  (void)table.set(toy, json(R"({"hidden": 3})").as_object());
  EXPECT_EQ(toy.hidden, 3u);
  EXPECT_EQ(jsonText(table.get(toy)), R"({"a":0,"b":0})");
  // A parameter's error is located at its key; those applied before keep their effect.
  std::string pointer = "/x";
  EXPECT_EQ(failure([&] { (void)table.set(toy, json(R"({"a": 16, "b": "no"})").as_object(), &pointer); }),
            "not a number\n  @ /x/b");
  EXPECT_EQ(toy.a, 16u);
  // No pointer is passed here, so the error is not given a place and comes through as the
  // conversion threw it, marked with `other:` by `failure`.
  EXPECT_EQ(failure([&] { (void)table.set(toy, json(R"({"a": 2.5})").as_object()); }).substr(0, 16), "other: not exact");
  // A bound element applies JSON without knowing its type.
  auto bound = table.bind(toy);
  (void)bound.set(json(R"({"a": 40})").as_object());
  EXPECT_EQ(toy.a, 40u);
  // This one owns its element, so a temporary may be handed over, whereas the element given to
  // `bind` has to outlive the bound object.
  auto owning = BoundElementParams::makeOwning(Toy{}, table);
  EXPECT_EQ(jsonText(owning.set(json(R"({"a": 1})").as_object()).values), R"({"a":8,"b":8})");
}

TEST(BlockParamsTest, FitsSweepsAndIterationsToEachOther) {
  const auto& kvt = kvtTiming();
  const auto table = makeBlockParams(kvt);
  // Takes the block by value, so passing `counted` further down leaves the caller's block as it
  // is. The text has two halves: what the block holds once the whole object is applied, and what
  // `set` echoed on the way.
  const auto written = [&](const std::string& object, Block block = {}) {
    const auto result = table.set(block, json(object).as_object());
    return jsonText(table.get(block)) + " echo " + jsonText(result.values);
  };
  const std::string delaySweep = R"("sweep": {"quantity": "delay", "start": 0, "stop": 1e-6})";
  // An echo is taken when its own parameter is applied. The delay sweep is first fitted to a
  // single iteration and echoes the stop 128 + 2016 samples, 1.072E-6 s. The iterations then refit
  // it to 128 + 10 * 192 samples, 1.024E-6 s, which shows in the first half alone. A sweep whose
  // start equals its stop falls back to one iteration.
  const struct {
    std::string object;
    std::string written;
  } rows[] = {
      {"{}", R"({"iterations":1} echo {})"},
      {R"({"iterations": 0})", R"({"iterations":1} echo {"iterations":1})"},
      // Fitted with one iteration first (start 128, step 2016), then with 11 (step 201 rounded to 192).
      {"{" + delaySweep + R"(, "iterations": 11})",
       R"({"sweep":{"quantity":"delay","start":6.4E-8,"stop":1.024E-6},"iterations":11} echo {"sweep":{"quantity":"delay","start":6.4E-8,"stop":1.072E-6},"iterations":11})"},
      {R"({"sweep": {"quantity": "frequency", "target": "osc1", "start": 1e6, "stop": 1e6}, "iterations": 5})",
       R"({"sweep":{"quantity":"frequency","target":"osc1","start":1E6,"stop":1E6},"iterations":1} echo {"sweep":{"quantity":"frequency","target":"osc1","start":1E6,"stop":1E6},"iterations":1})"},
      {R"({"sweep": {"quantity": "gain", "target": "sigout0", "start": -2, "stop": 3}, "iterations": 3})",
       R"({"sweep":{"quantity":"gain","target":"sigout0","start":-1E0,"stop":1E0},"iterations":3} echo {"sweep":{"quantity":"gain","target":"sigout0","start":-1E0,"stop":1E0},"iterations":3})"},
      {R"({"sweep": {"quantity": "phase", "target": "sineGen2", "start": 10, "stop": 400}, "iterations": 2})",
       R"({"sweep":{"quantity":"phase","target":"sineGen2","start":1E1,"stop":3.6E2},"iterations":2} echo {"sweep":{"quantity":"phase","target":"sineGen2","start":1E1,"stop":3.6E2},"iterations":2})"},
      {R"({"sweep": null})", R"({"iterations":1} echo {"sweep":null,"iterations":1})"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(written(row.object), row.written) << row.object;
  }
  // A delay sweep from 0 starts after one command: 128 samples on KVT, 384 on BLQ.
  for (const auto* timing : {static_cast<const TimingInterface*>(&kvt), static_cast<const TimingInterface*>(&blqTiming())}) {
    Block block;
    fillBlockSweep(block.params, JsonDelaySweep{ir::Samples(0), ir::Samples(4000)}, *timing);
    EXPECT_EQ(std::get<BlockDelaySweep>(block.params.sweep).duration.params->start.value(), timing->commandDuration());
  }
  // A delay sweep stored into a block that already counts 11 iterations.
  Block counted;
  counted.params.iterations = 11;
  fillBlockSweep(counted.params, JsonDelaySweep{ir::Samples(0), ir::Samples(2000)}, kvt);
  // The step is (2000 - 128) / 10 = 187.2, rounded to 192, a multiple of 32. The later check for
  // 960 reads through this same reference, so new iterations have to refit the held record in
  // place, not replace it.
  const auto& record = *std::get<BlockDelaySweep>(counted.params.sweep).duration.params;
  EXPECT_EQ(record.start.value(), 128u);
  EXPECT_EQ(record.step.value(), 192u);
  EXPECT_EQ(counted.params.iterations, 11u);
  // Iterations alone keep start and stop and fit the step anew.
  (void)table.set(counted, json(R"({"iterations": 3})").as_object());
  // Stop 128 + 10 * 192 = 2048: step (2048 - 128) / 2 = 960, a multiple of 32.
  EXPECT_EQ(record.step.value(), 960u);
  EXPECT_EQ(counted.params.iterations, 3u);
  // An existing sweep removed by null.
  EXPECT_EQ(written(R"({"sweep": null})", counted), R"({"iterations":3} echo {"sweep":null,"iterations":3})");

  // A target can be well formed and still be refused, when its kind does not go with the quantity,
  // as an output with a frequency. The quantity is judged before the target: `amplitude` is what
  // gets refused, although that sweep has no target either.
  const struct {
    std::string sweep;
    std::string message;
  } refused[] = {
      {R"({"quantity": "frequency", "target": "sigout0", "start": 1, "stop": 2})",
       "Sweep target 'sigout0' does not match quantity 'frequency'."},
      {R"({"quantity": "amplitude", "start": 1, "stop": 2})", "Unknown sweep quantity: amplitude."},
      {R"({"quantity": "gain", "target": "osc", "start": 1, "stop": 2})", "Ill-formed command target: osc."},
      {R"({"quantity": "gain", "target": "lfo3", "start": 1, "stop": 2})", "Unknown command target: lfo."},
      {R"({"quantity": "delay", "start": 1, "stop": 1e9})",
       "Please provide a duration between 0 and 86400 seconds."},
  };
  for (const auto& row : refused) {
    Block block;
    EXPECT_EQ(failure([&] { (void)table.set(block, json(R"({"sweep": )" + row.sweep + "}").as_object()); }),
              row.message)
        << row.sweep;
  }
  // A delay sweep whose stop lies d(n) steps beyond 64 bits is refused, not wrapped.
  Block huge;
  // 4294967294 steps of 2^40 samples come to about 2^72. The block stores start and step, so the
  // stop is worked out when `get` writes it, and that is where the refusal arises.
  huge.params.iterations = 4294967295u;
  huge.params.sweep = BlockDelaySweep{ir::VariableDuration{std::make_shared<ir::VariableDuration::Params>(
      ir::VariableDuration::Params{"", ir::Samples(128), ir::Samples(uint64_t{1} << 40)})}};
  EXPECT_EQ(failure([&] { (void)table.get(huge); }), "The timeline is too long: its sample counts exceed 64 bits.");
}

TEST(ElementTablesTest, FitDurationsRatesAndLines) {
  const auto& kvt = kvtTiming();
  const ElementsParams params(kvt);
  const auto delayOf = [&](double seconds) {
    ir::Delay delay{ir::Samples(0), std::make_shared<ir::Delay::Params>()};
    const auto result = params.get<ir::Delay>()->set(delay, json(fmt::format(R"({{"duration": {}}})", seconds)).as_object());
    return fmt::format("{} {}", delay.samples.value(), jsonText(result.values));
  };
  // 10 ns are 20 samples, below one command, and are raised to 128. In the next case 2000 samples
  // are 62.5 steps of 32; the half goes up, so 63 * 32 = 2016.
  EXPECT_EQ(delayOf(10e-9), R"(128 {"duration":6.4E-8})");
  EXPECT_EQ(delayOf(1e-6), R"(2016 {"duration":1.0080000000000001E-6})");

  // `bound` refers to `element` and does not copy it, which is why the fitted samples can be read
  // from `element` after `set`.
  const auto measurementOf = [&](const std::string& line, const std::string& object) {
    SectionElement<ir::Measurement> element{ir::Samples(0), std::make_shared<ir::Measurement::Params>()};
    MeasurementWithSignalLine bound{std::get<ir::MeasurementId>(ir::toSignalLineId(line)), element};
    const auto* table = params.get<MeasurementWithSignalLine>();
    const auto result = table->set(bound, json(object).as_object());
    return fmt::format("{} {} {}", element.params->rate, element.samples.value(), jsonText(table->get(bound)));
  };
  // Without a duration the measurement lasts one period of its fitted rate: 1 / 781250 s are
  // 1.28E-6 s, or 2560 samples. A given duration becomes a whole number of periods: 20000 samples
  // are 7.8 of them, rounded to 8, which makes 20480.
  EXPECT_EQ(measurementOf("demod0", R"({"rate": 1e6})"), R"(781250 2560 {"rate":7.8125E5,"duration":1.28E-6})");
  EXPECT_EQ(measurementOf("demod0", R"({"rate": 1e6, "duration": 1e-5})"),
            R"(781250 20480 {"rate":7.8125E5,"duration":1.024E-5})");
  // The line named in the object decides the rate table.
  EXPECT_EQ(measurementOf("demod0", R"({"lineId": "scope0", "rate": 1e6})"),
            fmt::format("{} ", kvt.roundDataRate(DataShape::Scope, 1e6)) +
                measurementOf("scope0", R"({"rate": 1e6})").substr(measurementOf("scope0", R"({"rate": 1e6})").find(' ') + 1));

  Section fresh;
  const auto* sectionTable = params.get<Section>();
  EXPECT_EQ(jsonText(sectionTable->get(fresh)), R"({"minDuration":0E0})");
  Section measured;
  // Four keys name three lines, as `demod1` and `demod01` are one. The measurements are kept as a
  // map and written in line order, whatever the order of the keys; the triggers are a list that
  // keeps its order and the repeated `trigout1`.
  const auto sectionObject = json(R"({"sectionMeasurements": {"pid2": {"rate": 5e3}, "scope1": {"rate": 1e6}, "demod1": {"rate": 1e3},
                         "demod01": {"rate": 1e6}}, "sectionOutputTriggers": ["trigout1", "trigout0", "trigout1"]})");
  const auto result = sectionTable->set(measured, sectionObject.as_object());
  EXPECT_EQ(updatesOf(result), "3 3;3 3;");
  const std::string written = jsonText(sectionTable->get(measured));
  EXPECT_EQ(written.substr(0, written.find("\"sectionMeasurements\"")), R"({"minDuration":0E0,)");
  EXPECT_LT(written.find("scope1"), written.find("demod1"));
  EXPECT_LT(written.find("demod1"), written.find("pid2"));
  EXPECT_NE(written.find(R"("sectionOutputTriggers":["trigout1","trigout0","trigout1"])"), std::string::npos);
  EXPECT_EQ(measured.params.measurements.begin()->second.rate, kvt.roundDataRate(DataShape::Scope, 1e6));
  EXPECT_EQ(failure([&] { (void)sectionTable->set(measured, json(R"({"sectionMeasurements": {"sigout0": {"rate": 10}}})").as_object()); }),
            "The signal line id sigout0 is not that of a scope.");
  EXPECT_EQ(failure([&] { (void)sectionTable->set(measured, json(R"({"sectionOutputTriggers": ["demod0"]})").as_object()); }),
            "The signal line id demod0 is not that of a trigout.");
  // A failed map leaves the stored one as it was.
  EXPECT_EQ(measured.params.measurements.size(), 3u);
  (void)sectionTable->set(measured, json(R"({"sectionMeasurements": {}})").as_object());
  // An empty map is a valid value, unlike the refused one: it replaces the three measurements, and
  // the key then vanishes from the output.
  EXPECT_EQ(jsonText(sectionTable->get(measured)).find("sectionMeasurements"), std::string::npos);

  // A line can be given as text or as an object of type and index, and is written as text either
  // way. A line of another kind is refused, so an output stays an output.
  SignalGeneratorLine<std::list> sigout{{ir::SignalGeneratorType::SigOut, ir::LineIndex(0)}, {}};
  EXPECT_EQ(updatesOf(params.get<SignalGeneratorLine<std::list>>()->set(sigout, json(R"({"port": "sigout3"})").as_object())),
            "line sigout3;");
  EXPECT_EQ(failure([&] { (void)params.get<SignalGeneratorLine<std::list>>()->set(sigout, json(R"({"port": "trigout3"})").as_object()); }),
            "The signal line id trigout3 is not that of a sigout.");
  TriggerOutputLine<std::list> trigout{{ir::TriggerOutputType::TrigOut, ir::LineIndex(0)}, {}};
  (void)params.get<TriggerOutputLine<std::list>>()->set(trigout, json(R"({"port": {"type": "trigout", "index": 1}})").as_object());
  EXPECT_EQ(jsonText(params.get<TriggerOutputLine<std::list>>()->get(trigout)), R"({"port":"trigout1"})");
  MeasurementLine<std::list> unit{{ir::MeasurementType::Scope, ir::LineIndex(0)}, {}};
  (void)params.get<MeasurementLine<std::list>>()->set(unit, json(R"({"unit": {"type": "demod", "index": 2}})").as_object());
  EXPECT_EQ(jsonText(params.get<MeasurementLine<std::list>>()->get(unit)), R"({"unit":"demod2"})");
  // 2.5 is no whole number, and 4294967296 is one above the largest 32-bit index; neither may be
  // cut down to something that fits.
  for (const char* index : {"2.5", "4294967296"}) {
    EXPECT_NE(failure([&] {
                (void)params.get<MeasurementLine<std::list>>()->set(
                    unit, json(fmt::format(R"({{"unit": {{"type": "demod", "index": {}}}}})", index)).as_object());
              }).find("other: "),
              std::string::npos);
  }
  EXPECT_EQ(jsonText(makeSignalUpdate(ir::toSignalLineId("pid01"))), R"({"lineId":"pid1"})");
}

TEST(ElementTablesTest, TriggerGatesTakeWholeCommandsAndGridSteps) {
  FakeTiming timing;
  timing.samplesPerNanosecond = 1;
  timing.command = 16;
  timing.minSamples = 8;
  const auto table = makeTriggerGateParams(timing);
  // With a command of 16 and a step of 8, one sample is raised to 16. 20 lies halfway between 16
  // and 24 and goes up, while 19 goes down. Ten seconds are 10000000000 samples, more than 32 bits
  // hold.
  const struct {
    double seconds;
    uint64_t samples;
  } rows[] = {{1e-9, 16}, {20e-9, 24}, {19e-9, 16}, {10.0, 10000000000}};
  for (const auto& row : rows) {
    SectionElement<ir::TriggerGate> gate{ir::Samples(0), std::make_shared<ir::TriggerGate::Params>()};
    const auto result = table.set(gate, json(fmt::format(R"({{"duration": {}}})", row.seconds)).as_object());
    EXPECT_EQ(gate.samples.value(), row.samples) << row.seconds;
    EXPECT_EQ(result.values.at("duration").as_double(), static_cast<double>(row.samples) * 1e-9);
  }
  // A step of 0 means no grid: 17 samples stay 17, and the fitting must not divide by the step.
  timing.minSamples = 0;
  SectionElement<ir::TriggerGate> gate{ir::Samples(0), std::make_shared<ir::TriggerGate::Params>()};
  (void)makeTriggerGateParams(timing).set(gate, json(R"({"duration": 17e-9})").as_object());
  EXPECT_EQ(gate.samples.value(), 17u);
}

TEST(PulseParamsTest, ShapesClampAndFitTheirParameters) {
  FakeTiming timing;
  timing.samplesPerNanosecond = 1;
  timing.command = 32;
  timing.minSamples = 16;
  timing.maxPlayWave = 200;
  const auto table = makePulseParams(timing);
  // `written` is what the pulse holds afterwards, `echo` what `set` returned; an empty `echo`
  // leaves that unchecked. Bounds that exclude 0 show up as tiny numbers: `numPeriods` 0 becomes
  // 2.2250738585072014E-308, the smallest normal double, and the stop frequency 1e9 times that.
  // Phase offsets are not wrapped: 720 stays 720.
  const struct {
    std::string object;
    std::string written;
    std::string echo = "";
  } rows[] = {
      // A fresh pulse is of kind ones: an amplitude has no place and is dropped.
      {R"({"duration": 64e-9, "amplitude": 0.5})", R"({"waveform":"ones","duration":6.4E-8})",
       R"({"amplitude":5E-1,"duration":6.4E-8})"},
      {R"({"waveform": "gauss", "amplitude": 2, "duration": 64e-9})",
       R"({"waveform":"gauss","amplitude":1E0,"peak":0E0,"width":0E0,"duration":6.4E-8})"},
      {R"({"waveform": "sine", "amplitude": -3, "numPeriods": 0, "phaseOffset": 720, "duration": 64e-9})",
       R"({"waveform":"sine","amplitude":-1E0,"phaseOffset":7.2E2,"numPeriods":2.2250738585072014E-308,"duration":6.4E-8})"},
      // Table order: the kind first, then its amplitude.
      {R"({"amplitude": 0.3, "waveform": "hann", "duration": 64e-9})",
       R"({"waveform":"hann","amplitude":3E-1,"duration":6.4E-8})"},
      {R"({"waveform": "chirp", "startFrequency": 1e6, "stopFrequency": 0, "phase": 90, "duration": 64e-9})",
       R"({"waveform":"chirp","amplitude":0E0,"startFrequency":1E6,"stopFrequency":2.2250738585072014E-299,"phase":9E1,"duration":6.4E-8})"},
      {R"({"waveform": "zeros", "i": [1], "duration": 1e-12})", R"({"waveform":"zeros","duration":3.2E-8})"},
      // Rounded to the step of 16 after the bounds: 24 up to 32, 39 down to 32, 1e-3 s down to the maximum 200 and
      // then rounded to 208.
      {R"({"waveform": "ramp", "startLevel": -5, "stopLevel": 0.5, "duration": 24e-9})",
       R"({"waveform":"ramp","startLevel":-1E0,"stopLevel":5E-1,"duration":3.2E-8})"},
      {R"({"waveform": "rect", "duration": 39e-9})", R"({"waveform":"rect","amplitude":0E0,"duration":3.2E-8})"},
      {R"({"waveform": "randomGauss", "mean": 2, "stddev": -1, "duration": 1e-3})",
       R"({"waveform":"randomGauss","amplitude":0E0,"mean":1E0,"stddev":0E0,"duration":2.08E-7})"},
      {R"({"waveform": "blackman", "alpha": 0.16, "duration": 64e-9})",
       R"({"waveform":"blackman","amplitude":0E0,"alpha":1.6E-1,"duration":6.4E-8})"},
  };
  for (const auto& row : rows) {
    SectionElement<ir::Pulse> pulse{ir::Samples(0), std::make_shared<ir::Pulse::Params>()};
    const auto result = table.set(pulse, json(row.object).as_object());
    EXPECT_EQ(jsonText(table.get(pulse)), row.written) << row.object;
    if (!row.echo.empty()) {
      EXPECT_EQ(jsonText(result.values), row.echo) << row.object;
    }
  }
  // This pulse serves the rest of the test, so each `set` starts from the state the one before it
  // left.
  SectionElement<ir::Pulse> pulse{ir::Samples(0), std::make_shared<ir::Pulse::Params>()};
  (void)table.set(pulse, json(R"({"waveform": "sine", "amplitude": 0.8, "phaseOffset": 90})").as_object());
  // Phases are degrees in JSON and radians in the record.
  EXPECT_DOUBLE_EQ(std::get<ir::Sine>(pulse.params->waveform).phaseOffset, std::numbers::pi / 2);
  (void)table.set(pulse, json(R"({"waveform": "sine"})").as_object());
  // Naming the waveform starts a fresh shape, even if the kind stays the same: the amplitude of
  // 0.8 is gone because this object does not give it.
  EXPECT_EQ(std::get<ir::Sine>(pulse.params->waveform).amplitude, 0.0);
  // Custom lists: padded with zeros to a playable length, clamped, and the duration taken from "i".
  (void)table.set(pulse, json(R"({"waveform": "custom", "i": [1.5, -0.5, 0, 0, 0, 0, 0, 0, 0, 0], "duration": 1})").as_object());
  // Ten samples are fewer than one command, so the list grows to 32 and the pulse lasts 32
  // samples, whatever the `duration` of 1 s says. The reference points into the pulse's record, so
  // it must not be used after a later `set` has put another waveform there.
  const auto& custom = std::get<ir::UserDefinedWave>(pulse.params->waveform);
  EXPECT_EQ(custom.i.size(), 32u);
  EXPECT_EQ(custom.i[0], 1.0);
  EXPECT_EQ(custom.i[31], 0.0);
  EXPECT_EQ(pulse.samples.value(), 32u);
  EXPECT_EQ(jsonText(table.get(pulse)).find(R"("q":[])") != std::string::npos, true);
  std::string hundred = "0";
  for (int i = 1; i < 100; ++i) hundred += ",0";
  (void)table.set(pulse, json("{\"waveform\": \"custom\", \"i\": [" + hundred + "]}").as_object());
  // A list within the maximum is padded up to the next step, not rounded to the nearest: 100
  // samples are 6.25 steps of 16 and become 112, where rounding would give 96 and lose samples.
  EXPECT_EQ(std::get<ir::UserDefinedWave>(pulse.params->waveform).i.size(), 112u);
  std::string longList = "0";
  for (int i = 1; i < 300; ++i) longList += ",0.5";
  (void)table.set(pulse, json("{\"waveform\": \"custom\", \"i\": [" + longList + "]}").as_object());
  // 300 samples exceed the maximum of 200, which the step of 16 turns into 208, as it does for a
  // duration; the rest of the list is cut off.
  EXPECT_EQ(std::get<ir::UserDefinedWave>(pulse.params->waveform).i.size(), 208u);

  EXPECT_EQ(failure([&] { (void)table.set(pulse, json(R"({"waveform": "Sine"})").as_object()); }),
            "Unknown waveform shape: Sine.");
  EXPECT_EQ(failure([&] { (void)table.set(pulse, json(R"({"waveform": "custom", "i": ["x"]})").as_object()); }).substr(0, 19),
            "other: not a number");
}

TEST(VocabularyTest, NamesElementTypesAndCommandTargets) {
  EXPECT_EQ(toElementType("setSweepParameter"), ElementType::SetSweepParameter);
  EXPECT_EQ(toString(ElementType::Measurement), "measurement");
  EXPECT_EQ(failure([] { (void)toElementType("Block"); }), "Unknown element type: Block.");
  EXPECT_EQ(failure([] { (void)toString(static_cast<ElementType>(13)); }), "Unknown element type: 13.");
  EXPECT_EQ(toString(toCommandTargetId("sineGen12")), "sineGen12");
  EXPECT_EQ(toCommandTargetId("sigout1"), (CommandTargetId{CommandTargetType::SigOut, CommandTargetIndex(1)}));
  // Command targets are a name and an index like signal lines, but with names of their own and
  // another message for an index beyond 32 bits. `osc-1` is refused for its form, before its sign
  // could matter to a number conversion.
  const struct {
    std::string text;
    std::string message;
  } refused[] = {{"osc", "Ill-formed command target: osc."},
                 {"Osc0", "Ill-formed command target: Osc0."},
                 {"osc-1", "Ill-formed command target: osc-1."},
                 {"lfo3", "Unknown command target: lfo."},
                 {"osc4294967296", "bad numeric conversion: positive overflow"}};
  for (const auto& row : refused) {
    EXPECT_EQ(failure([&] { (void)toCommandTargetId(row.text); }), row.message) << row.text;
  }
  EXPECT_EQ(failure([] { (void)toString(CommandTargetId{static_cast<CommandTargetType>(3), CommandTargetIndex(0)}); }),
            "Unknown  command target: 3.");
}

}  // namespace
}  // namespace oxmira::timelinelib::block_tree
