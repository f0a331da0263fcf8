// The PID sample: signals, grid rules, and a container that the node visitor does not see.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "errors/exception.h"
#include "nodes/common/container/core_pid_sample.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_node_visitor.h"
#include "nodes/common/core_scalar.h"

namespace oxmira {
namespace {

// Shift and error are fixed multiples of the value, so a test notices when one field is mixed up
// with another.
CorePidSample pid(TickType t, double v, uint32_t trigIndex) {
  CorePidSample s;
  s.timestamp = t;
  s.value = v;
  s.shift = 2 * v;
  s.error = 3 * v;
  s.trigIndex = trigIndex;
  return s;
}

TEST(CorePidSample, SelectSignal) {
  const CorePidSample s = pid(1, 1.0, 9);
  EXPECT_EQ(selectSignal(s, 0), 1.0);
  EXPECT_EQ(selectSignal(s, 1), 2.0);
  EXPECT_EQ(selectSignal(s, 2), 3.0);
  EXPECT_EQ(selectSignal(s, 3), 9.0);
  try {
    selectSignal(s, 4);
    FAIL();
  } catch (const VXAPIException& e) {
    EXPECT_STREQ(e.what(), "Illegal signal index 4.");
  }
}

TEST(CorePidSample, InterpolateGrid) {
  const CorePidSample a = pid(100, 1.0, 1);
  const CorePidSample b = pid(110, 3.0, 2);
  struct Case {
    TickType t;
    bool linear;
    double value;
    uint32_t trigIndex;
  };
  // Tick 105 lies halfway between 100 and 110: linear mode gives 1 + 0.5 * 2 = 2, while the other
  // mode takes the earlier sample on the tie and the later one at 106. The trigger index is not
  // blended; even in linear mode it comes whole from one sample.
  for (const Case c : {Case{105, true, 2.0, 1}, Case{105, false, 1.0, 1}, Case{106, false, 3.0, 2}}) {
    const CorePidSample r = interpolateGrid(a, b, c.t, c.linear);
    EXPECT_DOUBLE_EQ(r.value, c.value) << c.t << c.linear;
    EXPECT_DOUBLE_EQ(r.error, 3 * c.value);
    EXPECT_EQ(r.trigIndex, c.trigIndex);
    EXPECT_EQ(r.timestamp, c.t);
  }
  // Both samples sit at tick 100, which leaves no span to divide by, so the first one's value is
  // expected back.
  const CorePidSample same = interpolateGrid(a, pid(100, 5.0, 3), 120, true);
  EXPECT_EQ(same.value, 1.0);
  EXPECT_EQ(same.trigIndex, 1u);
  EXPECT_TRUE(std::isnan(interpolateGrid(a, CorePidSample(), 50, true).value));
}

TEST(CorePidSample, AverageSample) {
  CorePidSample acc;
  // The accumulator starts with a NaN value, so n = 0 has to replace it rather than blend. Values
  // 1, 2, 3 then average to 2, while timestamp and trigger index stay those of the first sample.
  for (size_t n = 0; n < 3; ++n) {
    averageSample(acc, pid(10 + n, static_cast<double>(n + 1), static_cast<uint32_t>(n + 5)), n);
  }
  EXPECT_DOUBLE_EQ(acc.value, 2.0);
  EXPECT_DOUBLE_EQ(acc.shift, 4.0);
  EXPECT_EQ(acc.timestamp, 10u);
  EXPECT_EQ(acc.trigIndex, 5u);
}

struct CountingVisitor : CoreNodeVisitor {
  void visit(const VxData<CoreDouble>&) override { ++doubles; }
  int doubles = 0;
};

TEST(VxDataVisitor, AcceptCallsTheOverloadOfTheExactInstance) {
  CountingVisitor visitor;
  VxData<CoreDouble>(true).accept(visitor);
  VxData<CorePidSample>(true).accept(visitor);  // no operation for PID nodes: nothing happens
  EXPECT_EQ(visitor.doubles, 1);
}

}  // namespace
}  // namespace oxmira
