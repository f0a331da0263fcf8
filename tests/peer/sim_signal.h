#pragma once
// The signal the simulated device measures: its output drives one resonance, and every streamed
// value is a formula of the settings in force at the sample's timestamp that a test can compute:
//
//   H(f)       = 1 / (1 + i Q (f / f0 - f0 / f)),  f0 = 1e5 Hz, Q = 10;  H(0) = 0
//   demodulator x + i y = A H(f), f = oscillator frequency × harmonic (+ centre frequency of an
//              input in RF mode), A = sigouts/0/amplitude
//   impedance  realz + i imagz = 1000 Ω × H(f), f = the frequency of its oscillator
//   boxcar     A |H(f)|, f = the frequency of its oscillator
//   PID        value = setpoint, error = 0, shift = setpoint - center
//   counter    the whole periods of oscillator 0 in one sample interval: floor(|f| × dt / 6e7)
//
// For `transient` ticks after a change of a setting a stream depends on, its x and y (impedance:
// realz and imagz; boxcar: the value) read the marker value instead.

#include <complex>
#include <cstdint>

namespace oxmira::testpeer {

inline constexpr double kResonanceFrequency = 1e5;
inline constexpr double kResonanceQuality = 10.0;
inline constexpr double kImpedanceScale = 1000.0;
// No amplitude or impedance of a test comes near it.
inline constexpr double kTransientMarker = 1e6;
// The fastest demodulator rate (`system/properties/maxdemodrate`), samples per second.
inline constexpr double kMaxDemodRate = 1.6e6;

std::complex<double> resonance(double frequency);
int32_t counterPeriods(double frequency, uint64_t dtTicks);

}  // namespace oxmira::testpeer
