// Where the lock-in sweeper's statistics sink puts a point, and which filter settings belong to a path.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modules/common/chunk_name_generator.h"
#include "modules/sweeper/const_sweeper_parameters.h"
#include "modules/sweeper/lockin_test_support.h"
#include "modules/sweeper/statistics_sink.h"

namespace oxmira::detail {
namespace {

TEST(LockinStatisticsSink, BinaryScanFillsTheWaveInGridOrder) {
  testing::FakeLockinSession fake;
  ConstSweeperParameters constParameters(*fake.session);
  SweeperParameters hub;
  ChunkNameGenerator names;
  SweeperStatisticsSink sink(constParameters, hub, names);
  struct Case {
    int64_t scan;
    std::vector<double> grid;
    std::vector<size_t> positions;
  };
  const Case cases[] = {{1, {5, 1, 3}, {2, 0, 1}},
                        {1, {5, 1, 5, 3}, {2, 0, 2, 1}},
                        {0, {5, 1, 3}, {0, 1, 2}},
                        {3, {5, 1, 3}, {0, 1, 2}}};
  for (const Case& c : cases) {
    constParameters.scan = c.scan;
    constParameters.gridPoints = c.grid;
    std::vector<size_t> positions;
    for (size_t i = 0; i < c.grid.size(); ++i) {
      hub.setGridPointIndex(i);
      positions.push_back(sink.gridIndex());
    }
    EXPECT_EQ(positions, c.positions) << "scan " << c.scan;
  }
}

TEST(LockinStatisticsSink, FilterSettingsOfAPath) {
  DemodulatorProperties p;
  p.bandwidth = 12.0;
  const DemodulatorsProperties map{{DemodulatorKey{DeviceSerial(1234), DemodulatorIndex(2)}, p}};
  struct Case {
    const char* path;
    bool found;
  };
  const Case cases[] = {{"/dev1234/demods/2/sample", true},
                        {"/DEV1234/DEMODS/2/SAMPLE", true},
                        {"/dev1234/demods/1/sample", false},
                        {"/dev99/demods/2/sample", false},
                        {"/dev1234/pids/0/stream/value", false}};
  for (const Case& c : cases) {
    const std::optional<DemodulatorProperties> found = findPath(map, c.path);
    EXPECT_EQ(found.has_value(), c.found) << c.path;
    if (found) {
      EXPECT_EQ(found->bandwidth, 12.0);
    }
  }
}

}  // namespace
}  // namespace oxmira::detail
