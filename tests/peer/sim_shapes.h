#pragma once
// Shapes laid over a simulated stream (control command `wave`): the stream's x value (demodulator x,
// impedance realz, the value of scalar streams) becomes a function of the sample index k, the number of
// samples since the rate in force applied:
//
//   square  offset + amp while k mod period < period / 2, else offset - amp
//   sine    offset + amp sin(2 pi k / period)
//   saw     offset + amp (k mod period) / period
//   pulse   offset + amp while k mod period < width, else offset
//
// Defaults: period 100, amp 1, offset 0, width 1. Everything else of the sample stays.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oxmira::testpeer {

struct SimShape {
  enum class Form : uint8_t { Square, Sine, Saw, Pulse };

  Form form = Form::Saw;
  uint64_t period = 100;
  double amp = 1.0;
  double offset = 0.0;
  uint64_t width = 1;

  double at(uint64_t k) const;
};

// The shape of `FORM [period=P] [amp=A] [offset=O] [width=W]`; the reason in `error` when refused.
std::optional<SimShape> parseShape(const std::vector<std::string>& words, std::string& error);

}  // namespace oxmira::testpeer
