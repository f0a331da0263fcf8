/*
 * Folds a block tree into blocks with known sample counts, whose sections hold flat lines padded
 * to equal length. A `BlockBuilder` walks the children of each block and holds back sections and a
 * sweep delay until the next child or the end shows what must be aligned. `Folder::section` and
 * `Folder::sequence` call each other for nested rows. One `Folder` carries the element count, the
 * nesting and the JSON pointer through the whole recursion, so the limits apply to the fold as a
 * whole.
 */
#include "timeline/timeline/timeline2/core/fold.h"

#include <algorithm>
#include <fmt/format.h>
#include <limits>
#include <optional>
#include <string>

#include "errors/exception.h"
#include "timeline/timeline/json_reading.h"
#include "timeline/timeline/timeline2/core/checked.h"

namespace oxmira::timelinelib::block_tree {

namespace {

using FoldedLine = SignalLine<std::vector>;

// Whether a line of the document asks for more than one measurement.
bool asksTwice(const MeasurementLine<std::list>& line) {
  const auto measurements = std::count_if(line.second.begin(), line.second.end(), [](const auto& element) {
    return std::holds_alternative<SectionElement<ir::Measurement>>(element);
  });
  return measurements >= 2;
}

// Ids are not made unique: a line overused in two sections is listed twice.
void appendOverused(FoldedSection& target, const FoldedSection& source) {
  target.overusedLines.insert(target.overusedLines.end(), source.overusedLines.begin(), source.overusedLines.end());
}

// A number per line id, for hashing.
uint64_t lineKey(const ir::SignalLineId& id) {
  return std::visit(
      [&](const auto& pair) {
        const auto kind = static_cast<uint64_t>(static_cast<uint32_t>(std::get<0>(pair)));
        // The line kind fills the upper 32 bits and the id's value the lower ones: variant index
        // 1, kind 2 and value 5 give (10 << 32) | 5. Keys stay distinct as long as the kind is
        // below 8 and the value fits in 32 bits.
        return ((id.index() * 8 + kind) << 32) | std::get<1>(pair).value();
      },
      id);
}

template <class Element>
uint64_t samplesOf(const Element& element) {
  return std::visit([](const auto& e) { return e.samples.value(); }, element);
}

template <class Elements>
uint64_t lengthOf(const Elements& elements) {
  uint64_t length = 0;
  // The addition is checked because the lengths come from the document; a line without elements
  // has length 0.
  for (const auto& element : elements) length = checkedAdd(length, samplesOf(element));
  return length;
}

uint64_t lengthOf(const FoldedLine& line) {
  return std::visit([](const auto& l) { return lengthOf(l.second); }, line);
}

// Shared state of one folding: the rules, the element budget and the pointer of the block being folded.
class Folder {
 public:
  // The rules are kept by reference and must outlive the folder; the pointer is copied, because
  // tokens change it during the fold.
  Folder(const TimingRules& rules, std::string_view pointer) : rules_(rules), pointer_(pointer) {}

  FoldedBlock block(const Block& block, const FoldedSectionCache& cache);
  FoldedSection section(const Section& section);
  FoldedSection sequence(const std::vector<const Section*>& sections, const FoldedSectionCache& cache);

 private:
  class BlockBuilder;

  // The count only grows, also when a temporary result is dropped later. Exactly
  // `kMaxFoldedElements` still passes, and the callers count before they store, so the limit stops
  // a fold before it takes more memory.
  void count(size_t elements = 1) {
    elements_ += elements;
    if (elements_ > kMaxFoldedElements) {
      throwWithLocation(
          VXIOException(fmt::format("A folded timeline may hold at most {} elements.", kMaxFoldedElements)));
    }
  }

  // Adds `samples` to the line's last element when that is a delay, else appends a delay of them.
  template <class Elements>
  void pad(Elements& elements, uint64_t samples) {
    // Growing the last delay keeps two delays from standing side by side and adds no element to
    // the budget.
    if (!elements.empty()) {
      if (auto* delay = std::get_if<ir::Delay>(&elements.back())) {
        delay->samples = ir::Samples(checkedAdd(delay->samples.value(), samples));
        return;
      }
    }
    count();
    elements.emplace_back(ir::Delay{ir::Samples(samples), nullptr});
  }

  void pad(FoldedLine& line, uint64_t samples) {
    std::visit([&](auto& l) { pad(l.second, samples); }, line);
  }

  // Lines shorter than `target` are padded to it.
  void alignLines(SignalLines<std::vector>& lines, uint64_t target) {
    // For a target of 160, a line of 96 samples gains 64 and a line of 160 stays as it is.
    for (auto& line : lines) {
      const uint64_t length = lengthOf(line);
      if (length < target) pad(line, target - length);
    }
  }

  // Appends `source` to `target`, merging a delay at the seam.
  template <class Elements>
  void append(Elements& target, Elements&& source) {
    // Only the seam needs a look, because the lines that come in had their inner delays merged
    // when they were converted. An empty target takes the source unchanged.
    auto first = source.begin();
    if (first != source.end() && !target.empty()) {
      auto* last = std::get_if<ir::Delay>(&target.back());
      const auto* next = std::get_if<ir::Delay>(&*first);
      if (last != nullptr && next != nullptr) {
        last->samples = ir::Samples(checkedAdd(last->samples.value(), next->samples.value()));
        ++first;
      }
    }
    for (; first != source.end(); ++first) target.push_back(std::move(*first));
  }

  // A document line as a folded line: runs of delays become one delay.
  template <template <class...> class C>
  FoldedLine convert(const SignalLine<C>& line) {
    return std::visit(
        [&](const auto& l) -> FoldedLine {
          using Element = typename std::decay_t<decltype(l.second)>::value_type;
          std::pair<std::decay_t<decltype(l.first)>, std::vector<Element>> folded{l.first, {}};
          folded.second.reserve(l.second.size());
          for (const auto& element : l.second) {
            // Delays of 16 and 32 before a pulse of 64 become one delay of 48 and the pulse. Only
            // elements that are really stored are counted.
            if (!folded.second.empty()) {
              auto* last = std::get_if<ir::Delay>(&folded.second.back());
              const auto* delay = std::get_if<ir::Delay>(&element);
              if (last != nullptr && delay != nullptr) {
                last->samples = ir::Samples(checkedAdd(last->samples.value(), delay->samples.value()));
                continue;
              }
            }
            count();
            folded.second.push_back(element);
          }
          return folded;
        },
        line);
  }

  const TimingRules& rules_;
  std::string pointer_;
  size_t elements_ = 0;
  size_t nesting_ = 0;
};

FoldedSection Folder::section(const Section& section) {
  // Blocks and sections share this depth count, so the limit holds for the recursion through both
  // together.
  const NestingGuard nesting(nesting_);
  FoldedSection folded;
  uint64_t length = 0;
  if (const auto* lines = std::get_if<Section::Lines>(&section.content)) {
    folded.lines.reserve(lines->size());
    for (const auto& line : *lines) {
      if (const auto* measured = std::get_if<MeasurementLine<std::list>>(&line); measured && asksTwice(*measured)) {
        folded.overusedLines.push_back(measured->first);
      }
      folded.lines.push_back(convert(line));
      length = std::max(length, lengthOf(folded.lines.back()));
    }
  } else {
    // An empty cache: sections nested in rows are folded afresh, and the caller's cache serves
    // only the sections placed directly in a block.
    const FoldedSectionCache nested;
    std::vector<const Section*> row;
    for (const auto& sections : std::get<Section::Rows>(section.content)) {
      row.clear();
      for (const auto& item : sections) row.push_back(&item);
      FoldedSection played = sequence(row, nested);
      length = std::max(length, played.samples.value());
      // Rows play at the same time, so their lines are collected side by side. An id used in two
      // rows stays as two lines, which `getDuplicateLines` then reports.
      for (auto& line : played.lines) folded.lines.push_back(std::move(line));
      appendOverused(folded, played);
    }
  }
  alignLines(folded.lines, length);
  const uint64_t minimum = rules_.minNumSamples(section.params).value();
  // With a longest line of 100 and a minimum of 160, every line grows by another 60; a delay added
  // just above is extended rather than followed by a second one. A section longer than its minimum
  // keeps its length.
  if (minimum >= length) {
    alignLines(folded.lines, minimum);
    length = minimum;
  }
  const ir::Samples samples(length);
  // Measurements and triggers of the whole section come after the alignment, because each is a
  // single element spanning the final length. Each gets a new record that carries the section's
  // label.
  for (const auto& [id, measurement] : section.params.measurements) {
    count();
    auto record = std::make_shared<ir::Measurement::Params>(
        ir::Measurement::Params{section.params.label, measurement.rate, 0});
    folded.lines.emplace_back(MeasurementLine<std::vector>{
        id, {SectionElement<ir::Measurement>{samples, std::move(record)}}});
  }
  for (const auto& id : section.params.outputTriggers) {
    count();
    auto record = std::make_shared<ir::TriggerGate::Params>(ir::TriggerGate::Params{section.params.label});
    folded.lines.emplace_back(TriggerOutputLine<std::vector>{
        id, {SectionElement<ir::TriggerGate>{samples, std::move(record)}}});
  }
  folded.samples = samples;
  return folded;
}

// Sections one after the other. A line absent from a section is held idle by a delay over that section;
// such padding is applied when the line is next extended or at the end, so a run of sections over many
// lines costs time in proportion to its elements, not to sections times lines.
FoldedSection Folder::sequence(const std::vector<const Section*>& sections, const FoldedSectionCache& cache) {
  constexpr size_t none = std::numeric_limits<size_t>::max();
  // State per line id. `firstLine` indexes the one result line that later sections extend; further
  // lines with the same id inside one section get result lines of their own.
  struct IdTrack {
    size_t firstLine = none;
    // The step that last held the id, the number of such steps and the samples of their sections.
    size_t lastStep = 0;
    size_t steps = 0;
    uint64_t samples = 0;
  };
  // State per result line: `tracks[i]` describes `result.lines[i]`, so both vectors must grow
  // together. `end` is the sample at which the line's content stops, before any padding still
  // owed.
  struct LineTrack {
    size_t id;
    uint64_t end;
    size_t lastStep;
    // When the line was made: what the id's steps and samples and the whole had reached (for a line that
    // repeats an id within one step, which is never extended afterwards).
    size_t stepsOfId;
    uint64_t samplesOfId;
    uint64_t samplesOfAll;
  };
  FoldedSection result;
  std::vector<LineTrack> tracks;
  std::vector<IdTrack> ids;
  std::unordered_map<uint64_t, size_t> idSlots;
  uint64_t total = 0;
  size_t step = 0;
  for (const Section* section : sections) {
    // Steps count from 1, so a `lastStep` of 0 in a new `IdTrack` means that no section has held
    // the id yet.
    ++step;
    const auto cached = cache.find(section);
    // The cached section is copied, because its lines are moved out below and the cache must stay
    // intact for its next use.
    FoldedSection next = cached != cache.end() ? cached->second : this->section(*section);
    appendOverused(result, next);
    const uint64_t totalAfter = checkedAdd(total, next.samples.value());
    for (auto& line : next.lines) {
      const ir::SignalLineId id = lineIdOf(line);
      // A new id gets the current size of `ids` as its slot, which is the index of the entry
      // appended right after.
      const auto [slot, added] = idSlots.try_emplace(lineKey(id), ids.size());
      if (added) ids.emplace_back();
      IdTrack& track = ids[slot->second];
      // Counts a section once per id, even when the section holds that id on several lines.
      if (track.lastStep != step) {
        track.lastStep = step;
        ++track.steps;
        track.samples = checkedAdd(track.samples, next.samples.value());
      }
      const uint64_t length = lengthOf(line);
      // The first line is extended at most once per step. A second line with the same id in this
      // section fails the test and becomes a line of its own below.
      if (track.firstLine != none && tracks[track.firstLine].lastStep != step) {
        LineTrack& first = tracks[track.firstLine];
        auto& target = result.lines[track.firstLine];
        // Every step since the line was last extended lacked its id.
        if (first.lastStep + 1 < step) pad(target, total - first.end);
        std::visit(
            [&](auto& t) { append(t.second, std::move(std::get<std::decay_t<decltype(t)>>(line).second)); },
            target);
        first.end = checkedAdd(total, length);
        first.lastStep = step;
        continue;
      }
      const bool isFirst = track.firstLine == none;
      if (isFirst) track.firstLine = result.lines.size();
      std::visit(
          [&](auto& l) {
            std::decay_t<decltype(l)> fresh{l.first, {}};
            // A line that first appears later starts with a delay over all earlier sections. If
            // its own content begins with a delay, `append` merges the two.
            if (total > 0) {
              count();
              fresh.second.emplace_back(ir::Delay{ir::Samples(total), nullptr});
            }
            append(fresh.second, std::move(l.second));
            result.lines.emplace_back(std::move(fresh));
          },
          line);
      tracks.push_back({slot->second, checkedAdd(total, length), step, track.steps, track.samples, totalAfter});
    }
    total = totalAfter;
  }
  // The padding still owed: a first line of its id by every step since it was last extended; a repeated line
  // by the steps since its creation that lacked its id.
  for (size_t i = 0; i < tracks.size(); ++i) {
    const LineTrack& track = tracks[i];
    const IdTrack& id = ids[track.id];
    if (id.firstLine == i) {
      if (track.lastStep < step) pad(result.lines[i], total - track.end);
    } else {
      // Take sections of 100, 50 and 80 samples, with an id twice in the first and once in the
      // third. The repeated line was made at step 1 with `stepsOfId` 1 and both sample marks at
      // 100; the id ends with 2 steps and 180 samples. That gives (3 - 1) - (2 - 1) = 1 idle step
      // and (230 - 100) - (180 - 100) = 50 samples of padding.
      const size_t idleSteps = (step - track.lastStep) - (id.steps - track.stepsOfId);
      if (idleSteps > 0) pad(result.lines[i], (total - track.samplesOfAll) - (id.samples - track.samplesOfId));
    }
  }
  result.samples = ir::Samples(total);
  return result;
}

// The state while one block is folded.
class Folder::BlockBuilder {
 public:
  // The folded block keeps the block's sweep also when no marker places it, so that the issue checks see a
  // sweep without its marker; a delay sweep gets a record of its own, which alignment may change.
  BlockBuilder(Folder& folder, const Block& block, const FoldedSectionCache& cache)
      : folder_(folder), block_(block), cache_(cache) {
    if (const auto* sweep = std::get_if<BlockDelaySweep>(&block.params.sweep)) {
      folded_.sweep = BlockDelaySweep{ir::VariableDuration{
          std::make_shared<ir::VariableDuration::Params>(recordOf(sweep->duration.params))}};
    } else {
      folded_.sweep = block.params.sweep;
    }
  }

  FoldedBlock build() {
    size_t index = 0;
    for (const auto& child : block_.sequence) {
      std::visit([&](const auto& c) { add(c, index); }, child);
      ++index;
    }
    // The body repeats, so what follows its end is the block's own start, and the block itself is
    // passed as the next one to align. If nothing was held back, there is no element to stretch
    // and the padding goes into the length alone.
    if (!appendBufferedElements(&block_)) {
      body_ = checkedAdd(body_, folder_.rules_.alignmentPadding(block_, ir::Samples(body_)).value());
    }
    // An iteration count of 0 is folded as 1, which also keeps `iterations - 1` below from
    // wrapping.
    const uint64_t iterations = std::max<uint32_t>(block_.params.iterations, 1);
    if (auto* sweep = std::get_if<BlockDelaySweep>(&folded_.sweep)) {
      auto& record = *sweep->duration.params;
      const uint64_t step = record.step.value();
      const uint64_t alignedStep = checkedAdd(step, folder_.rules_.alignmentPadding(block_, record.step).value());
      record.step = ir::Samples(alignedStep);
      folded_.askedRepetitions = static_cast<uint32_t>(iterations);
      folded_.askedStep = ir::Samples(step);
      // The range the document asked for, now in aligned steps.
      const uint64_t range = checkedMul(iterations - 1, step);
      const uint64_t steps = range / alignedStep + (range % alignedStep != 0 ? 1 : 0);
      folded_.repetitions = static_cast<uint32_t>(steps + 1);
      // The sum 1 + ... + steps. Halving whichever factor is even keeps the division exact and the
      // product small: 3 steps give 3 * 2 = 6. With a body of 200 and an aligned step of 16 the
      // block lasts 4 * 200 + 6 * 16 = 896 samples.
      const uint64_t triangle = steps % 2 == 0 ? checkedMul(steps / 2, steps + 1) : checkedMul(steps, (steps + 1) / 2);
      folded_.samples = ir::Samples(checkedAdd(checkedMul(steps + 1, body_), checkedMul(triangle, alignedStep)));
    } else {
      folded_.repetitions = static_cast<uint32_t>(iterations);
      folded_.samples = ir::Samples(checkedMul(iterations, body_));
    }
    // Moves the result out, so a builder serves for one `build` call.
    return std::move(folded_);
  }

 private:
  void add(const Block& child, size_t index) {
    if (!appendBufferedElements(&child)) {
      // Nothing was held back that could be stretched, so a block without children fills the gap
      // before the child. It has to be added first, since its samples are part of the child's
      // start position.
      const uint64_t padding = folder_.rules_.alignmentPadding(child, ir::Samples(body_)).value();
      if (padding > 0) {
        folder_.count();
        FoldedBlock paddingBlock;
        paddingBlock.samples = ir::Samples(padding);
        folded_.children.emplace_back(std::move(paddingBlock));
        body_ = checkedAdd(body_, padding);
      }
    }
    // Both tokens are named so that they live until the child is folded, because `Folder::block`
    // passes the pointer on to `readAt`.
    const PointerToken sequence(folder_.pointer_, "sequence");
    const PointerToken token(folder_.pointer_, index);
    FoldedBlock folded = folder_.block(child, cache_);
    body_ = checkedAdd(body_, folded.samples.value());
    folder_.count();
    folded_.children.emplace_back(std::move(folded));
  }

  void add(const SweepDelay& marker, size_t) {
    appendBufferedElements(nullptr);
    // Held back because the delay's start may still have to grow to align a block that follows
    // directly.
    pendingSweepDelay_ = marker;
  }

  void add(const SetSweepParameter& marker, size_t) {
    appendBufferedElements(nullptr);
    folder_.count();
    folded_.children.emplace_back(marker);
    // Only a command sweep takes time here; with another sweep the marker is kept but adds no
    // samples.
    if (const auto* sweep = std::get_if<BlockCommandSweep>(&folded_.sweep)) {
      body_ = checkedAdd(body_, sweep->command.samples.value());
    }
  }

  void add(const Section& section, size_t) {
    // A section after the marker sets no alignment, so the delay goes out unstretched. Together
    // with the marker's own flush this keeps pending sections and a pending delay from existing at
    // the same time.
    appendBufferedSweepDelay(nullptr);
    pendingSections_.push_back(&section);
  }

  // Flushes what is held back and returns whether there was anything. `next` is the block to align
  // for, or null when no block follows. Neighbouring sections are folded into a single child.
  bool appendBufferedElements(const Block* next) {
    if (pendingSections_.empty()) return appendBufferedSweepDelay(next);
    FoldedSection folded = folder_.sequence(pendingSections_, cache_);
    if (next != nullptr) {
      // Padding is asked for at the position after the sections: with `body_` at 64 and sections
      // of 100 samples, that is 164. If the rules want 12 more, every line and the section grow by
      // 12.
      const uint64_t padding =
          folder_.rules_.alignmentPadding(*next, ir::Samples(checkedAdd(body_, folded.samples.value()))).value();
      if (padding > 0) {
        for (auto& line : folded.lines) folder_.pad(line, padding);
        folded.samples = ir::Samples(folded.samples.value() + padding);
      }
    }
    body_ = checkedAdd(body_, folded.samples.value());
    folder_.count();
    folded_.children.emplace_back(std::move(folded));
    pendingSections_.clear();
    return true;
  }

  bool appendBufferedSweepDelay(const Block* next) {
    if (!pendingSweepDelay_) return false;
    folder_.count();
    if (auto* sweep = std::get_if<BlockDelaySweep>(&folded_.sweep)) {
      auto& record = *sweep->duration.params;
      if (next != nullptr) {
        // The padding becomes part of the sweep's start: with `body_` at 100, a start of 20 and a
        // padding of 8, the start becomes 28 and the next block begins at 128. This changes the
        // record copied in the constructor, not the document's.
        record.start = ir::Samples(checkedAdd(
            record.start.value(),
            folder_.rules_.alignmentPadding(*next, ir::Samples(checkedAdd(body_, record.start.value()))).value()));
      }
      folded_.children.emplace_back(*pendingSweepDelay_);
      // Only the start counts towards the body; `build` adds the growth over the repetitions.
      body_ = checkedAdd(body_, record.start.value());
    } else {
      folded_.children.emplace_back(*pendingSweepDelay_);
    }
    pendingSweepDelay_.reset();
    return true;
  }

  Folder& folder_;
  const Block& block_;
  const FoldedSectionCache& cache_;
  FoldedBlock folded_;
  // The running length T of one repetition of the body.
  uint64_t body_ = 0;
  std::vector<const Section*> pendingSections_;
  std::optional<SweepDelay> pendingSweepDelay_;
};

FoldedBlock Folder::block(const Block& block, const FoldedSectionCache& cache) {
  return readAt(pointer_, [&] {
    // Taken inside `readAt`, so that a nesting error is raised there like any other error of the
    // block.
    const NestingGuard nesting(nesting_);
    return BlockBuilder(*this, block, cache).build();
  });
}

}  // namespace

FoldedBlock fold(const Block& block, const TimingRules& rules, const FoldedSectionCache& cache,
                 std::string_view pointer) {
  return Folder(rules, pointer).block(block, cache);
}

// The cache goes unused here: the section is folded afresh, with an empty pointer since no block
// is involved.
FoldedSection fold(const Section& section, const TimingRules& rules, const FoldedSectionCache&) {
  return Folder(rules, "").section(section);
}

FoldedSection fold(const std::vector<const Section*>& sections, const TimingRules& rules,
                   const FoldedSectionCache& cache) {
  return Folder(rules, "").sequence(sections, cache);
}

std::set<ir::SignalLineId> getDuplicateLines(const FoldedBlock& block) {
  std::set<ir::SignalLineId> duplicates;
  // An explicit stack instead of recursion, so the depth of the tree does not use up the thread's
  // stack.
  std::vector<const FoldedBlock*> stack{&block};
  // Depth first in child order: children are pushed in reverse.
  while (!stack.empty()) {
    const FoldedBlock* current = stack.back();
    stack.pop_back();
    for (auto child = current->children.rbegin(); child != current->children.rend(); ++child) {
      if (const auto* nested = std::get_if<FoldedBlock>(&*child)) stack.push_back(nested);
    }
    for (const auto& child : current->children) {
      const auto* section = std::get_if<FoldedSection>(&child);
      if (section == nullptr) continue;
      // A new set per section: an id counts as duplicate only when two lines of the same folded
      // section carry it, not when it returns in a later one.
      std::set<ir::SignalLineId> seen;
      for (const auto& line : section->lines) {
        const auto id = lineIdOf(line);
        if (!seen.insert(id).second) duplicates.insert(id);
      }
    }
  }
  return duplicates;
}

}  // namespace oxmira::timelinelib::block_tree
