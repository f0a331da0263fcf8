#pragma once
// The device clock of the test peer: 60 MHz ticks, never 0, frozen and stepped on command so that
// tests can check timestamps without tolerance.

#include <chrono>
#include <cstdint>

namespace oxmira::testpeer {

class DeviceClock {
 public:
  static constexpr uint64_t kTicksPerSecond = 60'000'000;
  // The tick at peer start: far from 0, so a timestamp of 0 always means "not set".
  static constexpr uint64_t kOrigin = 1'000'000'000;

  explicit DeviceClock(bool paused);

  uint64_t now() const;
  bool paused() const { return paused_; }
  void pause();
  void run();
  // Advances the clock by `ticks`, paused or running.
  void step(uint64_t ticks);

 private:
  using Steady = std::chrono::steady_clock;

  uint64_t base_ = kOrigin;  // the tick at `since_` (running) or the frozen tick (paused)
  Steady::time_point since_;
  bool paused_;
};

// Ticks per second as a double, for rates and time bases.
inline constexpr double kTickRate = static_cast<double>(DeviceClock::kTicksPerSecond);

}  // namespace oxmira::testpeer
