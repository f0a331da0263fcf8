#pragma once
// The waveform shapes a pulse of the intermediate sequence can play. Each kind is a plain record whose
// members are the shape's parameters as the document names them: amplitudes and levels in [-1, 1],
// phases in radians, frequencies in cycles per sample, peak and width as fractions of the pulse.

#include <variant>
#include <vector>

namespace oxmira::timelinelib::ir {

struct Ones {
  friend bool operator==(const Ones&, const Ones&) = default;
};
struct Zeros {
  friend bool operator==(const Zeros&, const Zeros&) = default;
};

// The periodic shapes: sine, cosine, sawtooth and triangle.
struct PeriodicShape {
  double amplitude = 0.0;
  double phaseOffset = 0.0;
  double numPeriods = 0.0;
  friend bool operator==(const PeriodicShape&, const PeriodicShape&) = default;
};
// The peaked shapes: sinc, gauss, drag and root raised cosine.
struct PeakedShape {
  double amplitude = 0.0;
  double peak = 0.0;
  double width = 0.0;
  friend bool operator==(const PeakedShape&, const PeakedShape&) = default;
};
// The shapes of one amplitude: hamming, hann, rect and uniform noise.
struct ScaledShape {
  double amplitude = 0.0;
  friend bool operator==(const ScaledShape&, const ScaledShape&) = default;
};

struct Sine : PeriodicShape {};
struct Cosine : PeriodicShape {};
struct Sinc : PeakedShape {};
struct Sawtooth : PeriodicShape {};
struct Triangle : PeriodicShape {};
struct Gauss : PeakedShape {};
struct Drag : PeakedShape {};
struct Hamming : ScaledShape {};
struct Hann : ScaledShape {};
struct Rect : ScaledShape {};
struct RandomUniform : ScaledShape {};
struct RootRaisedCosine : PeakedShape {};
struct Ramp {
  double startLevel = 0.0;
  double stopLevel = 0.0;
  friend bool operator==(const Ramp&, const Ramp&) = default;
};
struct Blackman {
  double amplitude = 0.0;
  double alpha = 0.0;
  friend bool operator==(const Blackman&, const Blackman&) = default;
};
struct RandomGauss {
  double amplitude = 0.0;
  double mean = 0.0;
  double stddev = 0.0;
  friend bool operator==(const RandomGauss&, const RandomGauss&) = default;
};
struct Chirp {
  double amplitude = 0.0;
  double startFrequency = 0.0;
  double stopFrequency = 0.0;
  double phase = 0.0;
  friend bool operator==(const Chirp&, const Chirp&) = default;
};
// A waveform given sample by sample: the in-phase and quadrature lists.
struct UserDefinedWave {
  std::vector<double> i;
  std::vector<double> q;
  friend bool operator==(const UserDefinedWave&, const UserDefinedWave&) = default;
};

using Waveform = std::variant<Ones, Zeros, Sine, Cosine, Sinc, Sawtooth, Triangle, Gauss, Drag, Hamming, Hann, Rect,
                              RandomUniform, RootRaisedCosine, Ramp, Blackman, RandomGauss, Chirp, UserDefinedWave>;

}  // namespace oxmira::timelinelib::ir
