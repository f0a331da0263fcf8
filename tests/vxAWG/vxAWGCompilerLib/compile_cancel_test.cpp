// A cancellation reaches a compilation inside its long stages, not only between them: a set on the AWG
// module must interrupt the compilation of a long text within moments, wherever it is.

#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "errors/exception.h"
#include "tarv_cost_programs.h"
#include "tarv_test_support.h"
#include "vxAWG/vxAWGCompilerLib/common/cancel_poll.h"

namespace oxmira::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Answers true once armed (from any thread), or throws an interruption of its own as the AWG module's
// callback does; counts the asks.
class ArmedCancel : public CancelCallback {
 public:
  explicit ArmedCancel(bool throws = false) : throws_(throws) {}
  bool cancel() const override {
    ++asks;
    if (!armed.load()) return false;
    if (throws_) throw VXInterruptException("interrupted by the caller");
    return true;
  }

  std::atomic<bool> armed{false};
  mutable std::atomic<int> asks{0};

 private:
  bool throws_;
};

TEST(CancelPoll, AsksEveryPeriodAndKeepsTheCancellation) {
  auto callback = std::make_shared<ArmedCancel>();
  CancelPoll poll(callback, 4);
  for (int i = 0; i < 12; ++i) EXPECT_FALSE(poll.stepStopped());
  EXPECT_EQ(callback->asks.load(), 3);
  callback->armed = true;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(poll.stepStopped());
  EXPECT_TRUE(poll.stepStopped());
  // Seen once, it stays seen without asking again.
  callback->armed = false;
  EXPECT_TRUE(poll.stepStopped());
  EXPECT_THROW(poll.step(), VXInterruptException);
  EXPECT_EQ(callback->asks.load(), 4);

  // A callback's own exception is kept and thrown as it is.
  auto throwing = std::make_shared<ArmedCancel>(true);
  throwing->armed = true;
  CancelPoll own(throwing, 1);
  EXPECT_TRUE(own.stepStopped());
  try {
    own.throwIfCancelled();
    ADD_FAILURE() << "no interruption";
  } catch (const VXInterruptException& interruption) {
    EXPECT_STREQ(interruption.what(), "interrupted by the caller");
  }

  // No callback, or one gone: never cancelled.
  CancelPoll none;
  CancelPoll gone(std::make_shared<ArmedCancel>());
  for (int i = 0; i < 5000; ++i) {
    none.step();
    gone.step();
  }
}

// A compilation cancelled before it starts ends in its first stage, the parse, with the callback's
// interruption and no syntax error: the parser stops as it would at a scanner's failure and frees its tree.
TEST(CompileCancel, AnEarlyCancellationEndsTheParseWithoutAMessage) {
  const std::string program = straightLineProgram(2000);
  for (const bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "the callback throws" : "the callback answers true");
    TestCompiler compiler;
    auto callback = std::make_shared<ArmedCancel>(throws);
    callback->armed = true;
    compiler->setCancelCallback(callback);
    EXPECT_THROW(compiler->compile(program), VXInterruptException);
    EXPECT_TRUE(compiler.messages().empty());
    EXPECT_EQ(callback->asks.load(), 1);
    // The compiler compiles again once nobody cancels.
    callback->armed = false;
    compiler->compile("var a = 1;\nsetUserReg(0, a);\n");
    EXPECT_TRUE(compiler.messages().empty());
  }
}

// Records the compile thread's CPU time at every ask.
class AskClock : public CancelCallback {
 public:
  bool cancel() const override {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    times.push_back(static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec));
    return false;
  }
  mutable std::vector<double> times;
};

// A few dozen lines of waveform math on large waveforms: each line a scaled copy and a sum of 250,000 samples.
std::string largeWaveformProgram(int lines) {
  std::string text = "wave a = ones(250000) * 0.5;\nwave b = ones(250000) * 0.25;\n";
  for (int line = 0; line < lines; ++line) {
    text += "wave w" + std::to_string(line) + " = add(a, b * " + std::to_string(0.5 + line * 0.01) + ");\n";
  }
  return text + "playWave(zeros(64));\n";
}

// Every stage asks as it goes: between two asks the compile thread spends a small part of its time, however
// long the text and however large its waveforms. (CPU time of the compile thread, so that a busy machine
// widens the gaps less.)
TEST(CompileCancel, EveryStageAsksAsItGoes) {
  struct Program {
    const char* name;
    std::string text;
    // Compiled once before: the front-end table keeps the waveforms it made, so the waveform math of large
    // waveforms is timed in a first compilation.
    bool warmedUp;
  };
  // Before, the lowering and the planner each ran 30 to 50 % of a long text's whole without asking, and the
  // waveform math of large waveforms (some 5 ms a line) asked once per thousand tree nodes, that is not at all
  // in a program of a few dozen lines; the copy of its waveforms into the back-end table asked never.
  for (const Program& program : {Program{"a long text", straightLineProgram(20000), true},
                                 Program{"large waveforms", largeWaveformProgram(24), false}}) {
    SCOPED_TRACE(program.name);
    TestCompiler compiler;
    if (program.warmedUp) compiler->compile(program.text);
    auto clock = std::make_shared<AskClock>();
    compiler->setCancelCallback(clock);
    compiler->compile(program.text);
    ASSERT_TRUE(compiler.messages().empty());
    ASSERT_GE(clock->times.size(), 20u);
    const double whole = clock->times.back() - clock->times.front();
    double longest = 0;
    for (std::size_t i = 1; i < clock->times.size(); ++i) longest = std::max(longest, clock->times[i] - clock->times[i - 1]);
    EXPECT_LT(longest, whole / 5) << longest << " s of " << whole << " s without asking";
  }
}

// A cancellation set from another thread at any moment of a long compilation ends it within a small part
// of the time the whole takes (a look between the stages only left the rest of a stage to run: the
// lowering and the planner each take a large share of it).
TEST(CompileCancel, ACancellationFromAnotherThreadEndsTheCompilationPromptly) {
  const std::string program = straightLineProgram(20000);
  TestCompiler compiler;
  // The later compilations find their waveforms made, as the rows below do: the quicker of two is the time
  // the rows' delays are parts of.
  compiler->compile(program);
  Clock::duration whole = Clock::duration::max();
  for (int round = 0; round < 2; ++round) {
    const auto start = Clock::now();
    compiler->compile(program);
    whole = std::min(whole, Clock::now() - start);
  }
  ASSERT_TRUE(compiler.messages().empty());
  for (const double fraction : {0.02, 0.15, 0.3, 0.45, 0.6, 0.75}) {
    SCOPED_TRACE(fraction);
    auto callback = std::make_shared<ArmedCancel>();
    compiler->setCancelCallback(callback);
    Clock::time_point armedAt;
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::duration_cast<Clock::duration>(whole * fraction));
      armedAt = Clock::now();
      callback->armed = true;
    });
    bool interrupted = false;
    try {
      compiler->compile(program);
    } catch (const VXInterruptException&) {
      interrupted = true;
    }
    const auto ended = Clock::now();
    canceller.join();
    if (!interrupted) {
      // The canceller came too late: only possible for the last rows on a busy machine.
      EXPECT_GE(fraction, 0.6);
      continue;
    }
    // Wall time on a machine that may be busy, against the quickest whole: half of it is the bound here, and
    // the row above holds the stages to their share of the compile thread's own time.
    const auto latency = ended - armedAt;
    EXPECT_LT(latency, whole / 2) << std::chrono::duration<double>(latency).count() << " s after the cancellation, "
                                  << std::chrono::duration<double>(whole).count() << " s for the whole";
  }
}

}  // namespace
}  // namespace oxmira::testing
