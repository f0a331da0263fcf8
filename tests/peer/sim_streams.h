#pragma once
// What the simulated device streams, independent of the protocol that carries it: sample blocks
// taken after a subscriber's cursor. Every stream of a device shares one sample grid: sample
// timestamps follow the stream's rate node (spacing 6e7 / rate ticks, anchored at the tick from
// which the rate applies), so every subscriber sees the same samples and a sample's content is a
// function of its timestamp and the settings history alone.
//
// A new stream kind gets an enumerator here, its state in SimDevice::streamState (sim_streams.cpp)
// and its form on each protocol (sim_binmsg.cpp, sim_capnp.cpp).

#include <cstdint>
#include <vector>

namespace oxmira::testpeer {

enum class SimStreamKind : uint8_t {
  Demod,      // demods/N/sample
  Impedance,  // imps/N/sample
  Boxcar,     // boxcars/N/sample
  PidValue,   // pids/N/stream/value
  PidError,   // pids/N/stream/error
  PidShift,   // pids/N/stream/shift
  Counter,    // cnts/N/sample
};

struct SimSample {
  uint64_t ts = 0;
  double x = 0;          // demodulator x, impedance realz, the value of scalar streams
  double y = 0;          // demodulator y, impedance imagz
  double frequency = 0;  // demodulator and impedance samples
  uint32_t trigger = 0;  // trigger bits: the AWG's and those of `trig` (sim_daq_streams.h)
  uint32_t dio = 0;      // demodulator DIO bits (`dio`)
  int32_t count = 0;     // counter samples
};

// Consecutive samples of one stream with one spacing and one header (a vector of the newest
// family's form carries one header for all its samples).
struct SimBlock {
  uint64_t dt = 0;
  double oscillatorFrequency = 0;
  double centreFrequency = 0;
  bool rfPath = false;
  uint16_t oscillator = 0;
  uint16_t harmonic = 1;
  uint16_t input = 0;
  double setpoint = 0;  // PID
  double center = 0;    // PID
  std::vector<SimSample> samples;
};

// Where a subscriber stands in a stream.
struct SimCursor {
  uint64_t start = 0;  // device tick of the subscription: the first sample is the next at or after it
  uint64_t last = 0;   // timestamp of the last sample taken; 0 before the first
  uint64_t skip = 0;   // samples to leave out before the next one taken (`gap`)
};

}  // namespace oxmira::testpeer
