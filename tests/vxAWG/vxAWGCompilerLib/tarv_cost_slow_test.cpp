// Programs that make a compilation work hard end, with their result or the message of the bound they pass,
// within seconds and bounded memory: each compiled on the compile thread of a child process of its own,
// whose CPU time and memory growth are measured.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "errors/exception.h"
#include "support/child_measure.h"
#include "tarv_cost_programs.h"
#include "tarv_eval_support.h"
#include "threading/stack_thread.h"
#include "vxAWG/vxAWGCompilerLib/common/awg_compiler_config.h"
#include "vxAWG/vxAWGCompilerLib/driver/awg_compiler_impl.h"

namespace oxmira::testing {
namespace {

// Instrumented builds run several times slower and take more memory.
#if defined(__SANITIZE_THREAD__)
constexpr double kSlowdown = 10;
#elif defined(__SANITIZE_ADDRESS__)
constexpr double kSlowdown = 4;
#else
constexpr double kSlowdown = 1;
#endif

// A bound on the cost, not a speed figure (the compile benchmark keeps those): each program takes about a
// second on a quiet machine and at most some 2 s on a busy one, through the cache planner and the back end,
// and at most some 140 MiB; the margin takes a loaded two-core machine.
constexpr double kCpuSeconds = 6 * kSlowdown;
constexpr uint64_t kMemoryBytes = static_cast<uint64_t>(256 * kSlowdown) << 20;

// The first message of the compilation of `text` into a program file, through every stage a user's compile
// call runs; empty without one.
std::string firstMessage(const std::string& text) {
  AWGCompilerConfig config;
  config.deviceType = AwgDeviceType::kvtys;
  AWGCompilerImpl compiler(config);
  try {
    compiler.compileString(text);
    std::ostringstream image;
    compiler.writeToStream(image, "cost");
  } catch (const VXAWGCompilerException&) {
  }
  return compiler.getMessages().empty() ? std::string() : compiler.getMessages().front().text;
}

TEST(TarvCost, CostlyProgramsEndWithinSecondsAndBoundedMemory) {
  // The child forks a process without other threads (see child_measure.h): idle compile threads end first.
  setStackThreadLinger(std::chrono::milliseconds(0));
  for (int wait = 0; wait < 100 && idleStackThreads() > 0; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (const CostlyProgram& program : costlyPrograms()) {
    SCOPED_TRACE(program.name);
    const std::string text = program.text();
    const ChildMeasure measure = measureInChild([&] { return firstMessage(text); },
                                                std::chrono::seconds(static_cast<int>(60 * kSlowdown)));
    ASSERT_TRUE(measure.finished) << (measure.timedOut ? "still compiling after the time limit" : "the child failed");
    if (program.message.empty()) {
      EXPECT_EQ(measure.answer, "");
    } else {
      EXPECT_EQ(measure.answer.substr(0, program.message.size()), program.message);
    }
    EXPECT_LE(measure.cpuSeconds, kCpuSeconds);
    EXPECT_LE(measure.memoryGrowthBytes, kMemoryBytes);
    std::cout << "[ cost     ] " << program.name << ": " << measure.cpuSeconds << " s CPU, "
              << (measure.memoryGrowthBytes >> 20) << " MiB\n";
  }
}

// The loop the budget of repeated evaluations once refused: it runs to its end and counts every iteration.
TEST(TarvCost, ALongSingleLoopRunsToItsEnd) {
  const Evaluated evaluated = evaluateProgram(singleLoopProgram(20000, 30));
  // Its one message is the program's own info line.
  ASSERT_EQ(evaluated.messages.size(), 1u);
  EXPECT_EQ(evaluated.messages.front().second, "600000");
  EXPECT_EQ(evaluated.listing, (std::vector<std::string>{"msg \"600000\""}));
}

}  // namespace
}  // namespace oxmira::testing
