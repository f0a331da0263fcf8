/*
 * Feeds one input through parsing, schema validation and lowering to an intermediate sequence,
 * then derives the program and acquisition settings from that sequence. The same document is
 * afterwards read as a block tree, written as JSON and read again. Each stage needs the result of
 * the one before, so a refusal while parsing, validating or lowering ends the input. Exceptions of
 * the system's own type count as answers; anything else escapes to the caller.
 */
#include "timeline_block_tree_target.h"

#include <boost/json/value.hpp>
#include <string_view>

#include "errors/exception.h"
#include "timeline/timeline-device/timing.h"
#include "timeline/timeline/json_reading.h"
#include "timeline/timeline/json_validator.h"
#include "timeline/timeline/timeline2/json/block_json.h"
#include "timeline/timeline/timeline2/daq/daq_config.h"
#include "timeline/timeline/timeline2/daq/get_device_config.h"
#include "timeline/timeline/timeline2/json/timeline.h"
#include "timeline/timeline/timeline2/tarv/device_config.h"
#include "timeline/timeline/timeline2/tarv/generate_tarv.h"

namespace oxmira::fuzz {

namespace {

// What is made of a lowered sequence: its program with the node settings, and its acquisition settings and
// measurement timing; each refusal is the system's own.
void generateFromSequence(const timelinelib::ir::Sequence& sequence, const TimingInterface& timing) {
  try {
    auto artifacts = timelinelib::tarv::generateTarv(sequence, {timing.minNumSamples(), timing.maxNumSamplesPlayZero()});
    (void)timelinelib::tarv::getDeviceNodes(timelinelib::tarv::getDeviceConfig(sequence),
                                            std::move(artifacts.waveforms), timelinelib::tarv::getAwgCore(sequence),
                                            true);
  } catch (const Exception&) {
  }
  // A separate try block, so a sequence refused by the program side still reaches the acquisition
  // side.
  try {
    const auto units = timelinelib::daq::getDeviceConfig(sequence, timing);
    (void)timelinelib::daq::getDeviceNodes(units, 0);
    (void)timelinelib::daq::extractMeasurementTiming(sequence, timing);
    (void)buildDaqConfig({&sequence, "dev1", "demod", 0, 16, 1e6, "avg"});
    (void)getTriggerSinks(sequence);
  } catch (const Exception&) {
  }
}

}  // namespace

void timelineBlockTree(const uint8_t* data, size_t size) {
  // Built on the first call and shared by later inputs, which therefore don't pay for the set-up
  // again.
  static const timelinelib::JsonValidator validator;
  static const Timing kvt(kvtConstants);
  static const Timing blq(blqConstants);
  // The first byte picks the family, so both grids are met.
  const Timing& timing = size > 0 && (data[0] & 1) != 0 ? blq : kvt;
  try {
    // The choosing byte stays part of the text: a document starting with '{' (0x7B, odd) gets blq,
    // one starting with a space (0x20, even) gets kvt.
    const auto document =
        timelinelib::parseTimelineJson(std::string_view(reinterpret_cast<const char*>(data), size));
    validator.validate(document);
    const auto sequence = timelinelib::block_tree::transformToIr(document, timing);
    generateFromSequence(sequence, timing);
    // What reads also writes back, and reads again.
    const timelinelib::block_tree::ElementsParams params(timing);
    const auto block = timelinelib::block_tree::readBlockTree(document.as_object().at("block"), params, "/block");
    // Written with the same timing that params holds, so both readings apply the same grid.
    const auto written = timelinelib::block_tree::getTimelineJson(block, timing);
    (void)timelinelib::block_tree::readBlockTree(written.at("block"), params, "/block");
  } catch (const Exception&) {
  }
}

}  // namespace oxmira::fuzz
