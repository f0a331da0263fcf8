#pragma once
// The PID and PLL nodes of the simulated device and its PID plant.
//
// The plant: the error stream of PID 0 (`pids/0/stream/error`) is a fixed function of the gains
// `pids/0/p` and `pids/0/i` in force at each sample's timestamp,
//
//   error(k) = (p - kBestP) + (-1)^k (i - kBestI) / kISpread,   k the sample's index on its grid,
//
// so its mean is the P offset and its spread the I offset: a tuner that minimises mean^2 + var^2
// finds exactly (kBestP, kBestI). The gains start there, so the error is 0 until a client moves
// them. A set applies from the next sample on, as every setting does,
// so a sync after the writes orders them before the samples that follow; `clock pause` stops the
// stream (and so the plant) until `clock run`.

#include <cstdint>

namespace oxmira::testpeer {

struct PidPlant {
  static constexpr double kBestP = 1.5;
  static constexpr double kBestI = 120000;
  static constexpr double kISpread = 1e5;

  // The sample at timestamp `ts` of a grid spaced `dt`.
  static double error(double p, double i, uint64_t ts, uint64_t dt);
};

}  // namespace oxmira::testpeer
