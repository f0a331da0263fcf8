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

}  // namespace
}  // namespace oxmira::timelinelib::block_tree
