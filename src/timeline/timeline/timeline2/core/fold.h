#pragma once
// Folding: the block tree becomes the folded tree from which the sequence is lowered and on which the
// issue checks run. Every section (with its nested rows) and every run of consecutive sections becomes one
// `FoldedSection` whose lines all end together; every block becomes a `FoldedBlock` that knows its length
// over all iterations; and padding puts nested blocks, repeated bodies and sweep steps on the alignment
// grid of the timing rules, and sections at their minimum length.

#include <cstddef>
#include <set>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "timeline/timeline/timeline2/core/document.h"
#include "timeline/timeline/timeline2/core/timing_rules.h"

namespace oxmira::timelinelib::block_tree {

// Most elements (line elements and block children) a folded tree may hold.
inline constexpr size_t kMaxFoldedElements = 1000000;

struct FoldedSection {
  ir::Samples samples;
  SignalLines<std::vector> lines;
  // The measurement lines on which one section of the document asks for more than one measurement, once per
  // such section and line, in document order. Consecutive sections fold into one, so a line here may hold a
  // measurement of each without any section asking twice.
  std::vector<ir::MeasurementId> overusedLines = {};
};

struct FoldedBlock;
using FoldedChild = std::variant<FoldedBlock, SweepDelay, SetSweepParameter, FoldedSection>;

struct FoldedBlock {
  // Over all repetitions, sweep growth included.
  ir::Samples samples;
  uint32_t repetitions = 1;
  // A delay sweep holds a record of its own, aligned by folding.
  BlockSweep sweep;
  // For a delay sweep, the points and the step the document asked for: alignment lengthens the step and keeps
  // as many points (`repetitions`) as the asked range takes, so that fewer may be kept than were asked for.
  uint32_t askedRepetitions = 1;
  ir::Samples askedStep;
  std::vector<FoldedChild> children;

  friend void swap(FoldedBlock& a, FoldedBlock& b) noexcept {
    using std::swap;
    swap(a.samples, b.samples);
    swap(a.repetitions, b.repetitions);
    swap(a.askedRepetitions, b.askedRepetitions);
    swap(a.askedStep, b.askedStep);
    swap(a.sweep, b.sweep);
    swap(a.children, b.children);
  }
};

// Sections folded already, by the address of the document's section.
using FoldedSectionCache = std::unordered_map<const Section*, FoldedSection>;

// Folds a block tree. Errors (a measurement line without a rate, a length beyond 64 bits, a tree beyond
// kMaxFoldedElements or nested more than 32 deep) leave as VXIOException located at the JSON Pointer of
// the block they arose in, taking `pointer` as the pointer of `block`.
FoldedBlock fold(const Block& block, const TimingRules& rules, const FoldedSectionCache& cache,
                 std::string_view pointer = "");
FoldedSection fold(const Section& section, const TimingRules& rules, const FoldedSectionCache& cache);
// The sections played one after the other.
FoldedSection fold(const std::vector<const Section*>& sections, const TimingRules& rules,
                   const FoldedSectionCache& cache);

// The lines that occur more than once within one folded section anywhere in the tree.
std::set<ir::SignalLineId> getDuplicateLines(const FoldedBlock& block);

// The id of a line of any kind.
template <class Line>
ir::SignalLineId lineIdOf(const Line& line) {
  return std::visit([](const auto& l) { return ir::SignalLineId(l.first); }, line);
}

}  // namespace oxmira::timelinelib::block_tree
