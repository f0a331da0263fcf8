#pragma once
// The measurement units an internal trigger of the AWG core starts, one bit each: the scope, demodulators 0 to 7
// and PID controllers 0 to 3. Triggers of both timeline formats OR them into one mask.

#include <cstdint>

namespace oxmira::timelinelib {

// Measurement units a trigger fires; OR-ed into one mask.
enum class TriggerSink : int32_t {
  Scope = 0x1,
  Demod0 = 0x2,
  Demod1 = 0x4,
  Demod2 = 0x8,
  Demod3 = 0x10,
  Demod4 = 0x20,
  Demod5 = 0x40,
  Demod6 = 0x80,
  Demod7 = 0x100,
  // All eight demodulators.
  Demods = 0x1fe,
  Pid0 = 0x200,
  Pid1 = 0x400,
  Pid2 = 0x800,
  Pid3 = 0x1000,
  // All four PID controllers.
  Pids = 0x1e00,
};

inline TriggerSink operator|(TriggerSink a, TriggerSink b) {
  return static_cast<TriggerSink>(static_cast<int32_t>(a) | static_cast<int32_t>(b));
}

}  // namespace oxmira::timelinelib
