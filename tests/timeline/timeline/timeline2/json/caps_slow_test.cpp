#include <gtest/gtest.h>

#include <string>

#include "timeline/timeline/timeline2/block_tree_test_support.h"

namespace oxmira::timelinelib::block_tree {
namespace {

using namespace testing;  // NOLINT: the test support of this folder

// A block with one section whose line holds `delays` delays: 3 + delays elements.
std::string documentOf(size_t delays) {
  std::string items;
  items.reserve(delays * 40);
  for (size_t i = 0; i < delays; ++i) items += (i == 0 ? "" : ",") + delay(1e-7);
  return document(block(section(R"("sigout0": [)" + items + "]")));
}

TEST(TimelineCapsTest, ReadsUpToTheElementCapAndNoFurther) {
  const auto& kvt = kvtTiming();
  const auto sequence = transformToIr(json(documentOf(kMaxBlockTreeElements - 3)), kvt);
  EXPECT_EQ(std::get<ir::Segment>(sequence.segments.at(0)).repetitions, 1u);
  EXPECT_EQ(failure([&] { (void)transformToIr(json(documentOf(kMaxBlockTreeElements - 2)), kvt); }),
            "A block-tree timeline may hold at most 1000000 elements.\n  @ /block/sequence/0/signals/sigout0/999997");
}

// Sections each measuring on a line of its own: folding holds every line idle before and after its section,
// three folded elements for one read one.
std::string measuringSections(size_t sections) {
  std::string items;
  items.reserve(sections * 90);
  for (size_t i = 0; i < sections; ++i) {
    items += fmt::format(R"({}{{"type": "section", "sectionMeasurements": {{"demod{}": {{"rate": 1e6}}}}, "signals": {{}}}})",
                         i == 0 ? "" : ",", i);
  }
  return document(block(items));
}

TEST(TimelineCapsTest, FoldsUpToTheFoldedCapAndNoFurther) {
  const auto& kvt = kvtTiming();
  // 2 + 3 * 333332 folded elements, and 3 more.
  EXPECT_NO_THROW((void)transformToIr(json(measuringSections(333333)), kvt));
  EXPECT_EQ(failure([&] { (void)transformToIr(json(measuringSections(333334)), kvt); }),
            "A folded timeline may hold at most 1000000 elements.\n  @ /block");
}

}  // namespace
}  // namespace oxmira::timelinelib::block_tree
