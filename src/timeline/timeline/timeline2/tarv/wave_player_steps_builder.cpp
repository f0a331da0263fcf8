#include "timeline/timeline/timeline2/tarv/wave_player_steps_builder.h"

#include <fmt/format.h>

#include <iterator>

#include "errors/exception.h"
#include "timeline/timeline/timeline2/core/checked.h"

namespace oxmira::timelinelib::tarv {

PulseSlice::PulseSlice(ir::Pulse pulse) : offset_(0), numSamples_(pulse.samples), pulse_(std::move(pulse)) {}

PulseSlice::PulseSlice(ir::Pulse pulse, Samples offset, Samples numSamples)
    : offset_(offset), numSamples_(numSamples), pulse_(std::move(pulse)) {}

PulseSlice PulseSlice::slice(Samples offset, Samples numSamples) const {
  return PulseSlice(pulse_, addSamples(offset_, offset), numSamples);
}

WavePlayerStepsBuilder::WavePlayerStepsBuilder(const InstrumentConstants& constants)
    : constants_(constants), cursor_{steps_.end(), 0, 0} {}

void WavePlayerStepsBuilder::stepBack() {
  --cursor_.step;
  --cursor_.index;
  cursor_.begin -= cursor_.step->numSamples.value();
}

void WavePlayerStepsBuilder::seekPosition(uint64_t position) {
  if (position >= length_) {
    cursor_ = {steps_.end(), steps_.size(), length_};
  } else if (position < cursor_.begin) {
    // A line's placements start again from 0: from the front rather than back across the whole segment.
    if (position < cursor_.begin - position) {
      cursor_ = {steps_.begin(), 0, 0};
    } else {
      while (cursor_.begin > position) {
        stepBack();
      }
    }
  }
  while (cursor_.step != steps_.end() && position != cursor_.begin &&
         position - cursor_.begin >= cursor_.step->numSamples.value()) {
    cursor_.begin += cursor_.step->numSamples.value();
    ++cursor_.step;
    ++cursor_.index;
  }
  // Steps of no length that begin at the position come first.
  while (cursor_.index > 0 && position == cursor_.begin && std::prev(cursor_.step)->numSamples.value() == 0) {
    stepBack();
  }
}

void WavePlayerStepsBuilder::seekIndex(size_t index) {
  if (index > steps_.size()) {
    throwWithLocation(VXIOException(fmt::format("There is no step {} of {}.", index, steps_.size())));
  }
  if (index < cursor_.index && index < cursor_.index - index) {
    cursor_ = {steps_.begin(), 0, 0};
  }
  while (cursor_.index > index) {
    stepBack();
  }
  while (cursor_.index < index) {
    cursor_.begin += cursor_.step->numSamples.value();
    ++cursor_.step;
    ++cursor_.index;
  }
}

void WavePlayerStepsBuilder::append(uint64_t length) {
  length_ = block_tree::checkedAdd(length_, length);
  steps_.emplace_back(Samples(length));
  cursor_ = {std::prev(steps_.end()), steps_.size() - 1, length_ - length};
}

void WavePlayerStepsBuilder::splitAtCursor(uint64_t offset) {
  WavePlayerStep& first = *cursor_.step;
  const uint64_t length = first.numSamples.value();
  if (offset == 0 || offset >= length) {
    throwWithLocation(VXIOException(fmt::format("A step of {} samples cannot be cut at {}.", length, offset)));
  }
  WavePlayerStep second(Samples(length - offset));
  second.triggerOutputs = first.triggerOutputs;
  if (first.pulse) {
    second.pulse = first.pulse->slice(Samples(offset), second.numSamples);
    first.pulse = first.pulse->slice(Samples(0), Samples(offset));
  }
  first.numSamples = Samples(offset);
  const auto inserted = steps_.insert(std::next(cursor_.step), std::move(second));
  cursor_ = {inserted, cursor_.index + 1, cursor_.begin + offset};
  if (offset < constants_.minNumSamples || length - offset < constants_.minNumSamples) {
    throwWithLocation(VXIOException(
        "Cannot split a step where one of the resulting steps would be smaller than the minimum number of "
        "samples."));
  }
}

size_t WavePlayerStepsBuilder::indexAt(Samples position) {
  const uint64_t at = position.value();
  seekPosition(at);
  if (cursor_.step == steps_.end()) {
    if (at > length_) {
      append(at - length_);
      cursor_ = {steps_.end(), steps_.size(), length_};
    }
  } else if (cursor_.begin < at) {
    splitAtCursor(at - cursor_.begin);
  }
  return cursor_.index;
}

void WavePlayerStepsBuilder::split(size_t index, Samples offset) {
  seekIndex(index);
  if (cursor_.step == steps_.end()) {
    throwWithLocation(VXIOException(fmt::format("There is no step {} of {}.", index, steps_.size())));
  }
  splitAtCursor(offset.value());
}

WavePlayerStep& WavePlayerStepsBuilder::step(Samples position) {
  if (indexAt(position) == steps_.size()) {
    append(0);
  }
  return *cursor_.step;
}

void WavePlayerStepsBuilder::addPulse(Samples position, const PulseSlice& slice) {
  const size_t first = indexAt(position);
  const size_t last = indexAt(addSamples(position, slice.numSamples()));
  if (first >= last) {
    return;
  }
  seekIndex(first);
  uint64_t offset = 0;
  auto step = cursor_.step;
  for (size_t index = first; index < last; ++index, ++step) {
    step->pulse = slice.slice(Samples(offset), step->numSamples);
    offset += step->numSamples.value();
  }
}

void WavePlayerStepsBuilder::addTriggerOutput(Samples start, Samples end, uint32_t channel) {
  const size_t first = indexAt(start);
  const size_t last = indexAt(end);
  if (first >= last) {
    return;
  }
  seekIndex(first);
  auto step = cursor_.step;
  for (size_t index = first; index < last; ++index, ++step) {
    step->triggerOutputs.push_back(channel);
  }
}

void WavePlayerStepsBuilder::addCommand(Samples position, const Command& command) {
  WavePlayerStep& target = step(position);
  target.commands.push_back(command);
  if (command.duration.value() > target.numSamples.value()) {
    length_ = block_tree::checkedAdd(length_, command.duration.value() - target.numSamples.value());
    target.numSamples = command.duration;
  }
}

std::vector<WavePlayerStep> WavePlayerStepsBuilder::release() {
  std::vector<WavePlayerStep> steps(std::make_move_iterator(steps_.begin()), std::make_move_iterator(steps_.end()));
  steps_.clear();
  length_ = 0;
  cursor_ = {steps_.end(), 0, 0};
  return steps;
}

WavePlayerStepsBuilder::StepRange WavePlayerStepsBuilder::span(Samples start, Samples end) {
  const size_t first = indexAt(start);
  const size_t last = indexAt(end);
  if (first >= last) {
    return {steps_.end(), steps_.end()};
  }
  seekIndex(first);
  return {cursor_.step, std::next(cursor_.step, static_cast<std::ptrdiff_t>(last - first))};
}

}  // namespace oxmira::timelinelib::tarv
