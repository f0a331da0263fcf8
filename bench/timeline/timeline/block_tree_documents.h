#pragma once
// The block-tree documents the timeline benchmarks time: `blocks` blocks, each a section with a pulse, a trigger
// gate and a demodulator measurement, every tenth block a delay sweep; or blocks of other sections in the same
// layout. A pulse in every block exceeds the waveform memory: the issue checks refuse that document, while
// reading, folding and lowering take it whole.

#include <string>

namespace oxmira::timelinelib::benchmarks {

// `blocks` blocks holding the section `section(i)` of block i, every tenth block a delay sweep.
template <class Section>
std::string blockTreeDocument(int blocks, Section&& section) {
  std::string sequence;
  for (int i = 0; i < blocks; ++i) {
    sequence += i == 0 ? "" : ", ";
    if (i % 10 == 9) {
      sequence += R"({"type": "block", "iterations": 5, "sweep": {"quantity": "delay", "start": 1e-7, "stop": 1e-6},
                      "sequence": [{"type": "sweepDelay"}, )" + section(i) + "]}";
    } else {
      sequence += R"({"type": "block", "iterations": 2, "sequence": [)" + section(i) + "]}";
    }
  }
  return R"({"meta": {"schemaVersion": "1.0.0"}, "block": {"type": "block", "sequence": [)" + sequence + "]}}";
}

inline std::string blockTreeDocument(int blocks) {
  const std::string section =
      R"({"type": "section", "signals": {
           "sigout0": [{"type": "delay", "duration": 1e-7}, {"type": "pulse", "waveform": "gauss", "amplitude": 0.5,
                        "peak": 0.5, "width": 0.2, "duration": 6.4e-8}],
           "trigout0": [{"type": "triggerGate", "duration": 1e-7}],
           "demod0": [{"type": "measurement", "rate": 1e6, "duration": 1e-5}]}})";
  return blockTreeDocument(blocks, [&](int) { return section; });
}

}  // namespace oxmira::timelinelib::benchmarks
