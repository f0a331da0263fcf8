#include "device_clock.h"

namespace oxmira::testpeer {

DeviceClock::DeviceClock(bool paused) : since_(Steady::now()), paused_(paused) {}

uint64_t DeviceClock::now() const {
  if (paused_) return base_;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now() - since_).count();
  // 60 ticks per microsecond: ns * 3 / 50, without overflow for centuries of uptime.
  return base_ + static_cast<uint64_t>(ns) / 50 * 3 + static_cast<uint64_t>(ns) % 50 * 3 / 50;
}

void DeviceClock::pause() {
  if (paused_) return;
  base_ = now();
  paused_ = true;
}

void DeviceClock::run() {
  if (!paused_) return;
  since_ = Steady::now();
  paused_ = false;
}

void DeviceClock::step(uint64_t ticks) {
  base_ += ticks;
}

}  // namespace oxmira::testpeer
