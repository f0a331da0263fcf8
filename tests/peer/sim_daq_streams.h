#pragma once
// Patterns a data acquisition test lays over a simulated stream (control commands `dio`, `trig` and
// `counter`), each a function of the sample index k, the number of samples since the rate in force
// applied (as for shapes, sim_shapes.h):
//
//   dio PATH square|pulse|count [bits=M] [period=P] [width=W]
//       the DIO bits of demodulator samples: square M while k mod P < P / 2, else 0; pulse M while
//       k mod P < W, else 0; count (k / P) & M. Defaults: bits 1, period 100, width 1.
//   trig PATH bit=B [bit=B ...] [every=E] [width=W]
//       the trigger bits of demodulator, impedance and counter samples: the bits B while k mod E < W,
//       joined with the AWG's. A bit from 18 on makes bits 18 and up carry the pulse's row index k / E
//       (modulo 2^14) instead. Defaults: every 100, width 1.
//   counter PATH every=P|never [start=C]
//       the value of counter samples: C + k / P (every=1: one step a sample), or C for ever.
//       Default start 0.
//
//   vectors PATH [frames=F]
//       on the binary-message front the stream's blocks (demodulator, PID, boxcar) travel as the newest
//       family's vector transfers (value types 72, 74, 76; see `kvtVectorBlock`), each split into F frames
//       (default 1), numbered by `burst` as the Cap'n Proto blocks are.
//
// `dio|trig|counter|vectors PATH off` ends the pattern; a new model ends them all.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "node_tree.h"
#include "sim_streams.h"

namespace oxmira::testpeer {

struct SimDaqPatterns {
  struct Dio {
    enum class Form : uint8_t { Square, Pulse, Count };
    Form form = Form::Square;
    uint32_t bits = 1;
    uint64_t period = 100;
    uint64_t width = 1;
  };
  struct Trig {
    uint32_t bits = 0;
    bool rowIndex = false;
    uint64_t every = 100;
    uint64_t width = 1;
  };
  struct Counter {
    uint64_t every = 0;  // 0: never steps
    int64_t start = 0;
  };

  std::optional<Dio> dio;
  std::optional<Trig> trig;
  std::optional<Counter> counter;
  std::optional<uint32_t> vectorFrames;  // `vectors`

  bool empty() const { return !dio && !trig && !counter && !vectorFrames; }
  // Lays the patterns over sample k.
  void apply(SimSample& sample, uint64_t k) const;
};

// `dio|trig|counter|vectors PATH ...` of the control protocol: the reply line.
std::string daqPatternCommand(NodeTree& tree, const std::vector<std::string>& words);

// A block of a demodulator, PID or boxcar stream as one vector transfer of the newest family: element type
// uint64, the extra header of its kind, then two 64-bit words per sample. Demodulator (72): extra header
// version 0.2 (56 bytes, its fields ending at 52: timestamp, rate divider dt / T with T = trunc(1 / (timebase x maxdemodrate)) = 37
// ticks, so only spacings that are multiples of 37 ticks come back exact; burst length n, offset 0, the trigger
// index, scaling 2^-20, centre frequency, oscillator and signal source), samples (x, y) / 2^-20. PID (74):
// version 0.0 (64 bytes: timestamp, divider, n, 0, trigger index, trigger timestamp, centre point / 2^-20,
// value and error scaling 2^-20, set point), samples (value / 2^-20, 0). Boxcar (76): version 0.0 (64 bytes:
// timestamp, n, 0, trigger index, trigger timestamp, scaling 2^-24), samples (timestamp, round(value x 2^8)
// shifted up by 16 bits). Nullopt for other kinds.
struct KvtVectorBlock {
  uint16_t valueType;
  VectorValue value;
};
std::optional<KvtVectorBlock> kvtVectorBlock(SimStreamKind kind, const SimBlock& block, uint32_t triggerIndex);

}  // namespace oxmira::testpeer
