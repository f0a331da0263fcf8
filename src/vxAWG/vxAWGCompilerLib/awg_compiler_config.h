#pragma once
// What differs between the AWG sequencer cores the compiler targets, gathered as data: the device kind,
// the configuration a compilation reads and the fixed constants of each kind. Compile stages read these
// records and never test a device model themselves.

#include <cstdint>
#include <limits>

namespace oxmira {

// Evaluations made again and again while compiling, in one compilation: those of unrolled loop bodies,
// conditions and steps, and of the trial expansions that decide whether a repeat loop is unrolled. Each
// loop stays within its unroll limit; this budget ends loops within one another (and repeat loops nested
// deeply, each of which evaluates its body twice) with the unroll message before they take unbounded time.
inline constexpr int64_t kMaxUnrolledEvaluations = int64_t{1} << 21;

// One bit per sequencer core generation; 0: no supported sequencer core.
enum class AwgDeviceType : uint32_t {
  none = 0,
  rmden = 1,
  wkfeb = 2,
  rmdut = 4,
  kvtut = 8,
  kvtys = 16,
  kvtuwSg = 32,
  kvten = 64,
  blqen = 128,
  dxren = 256,
};

// The configuration of one compiler; its owner keeps it alive as long as the compiler.
struct AWGCompilerConfig {
  AwgDeviceType deviceType = AwgDeviceType::none;
  // The sample rate the program is compiled for; NaN when none is given.
  double sampleRate = std::numeric_limits<double>::quiet_NaN();
  // Units (two-channel groups) that run the program together, and this unit's index among them.
  uint32_t channelGrouping = 1;
  uint32_t deviceIndex = 0;
  // Printouts on standard output: 0x02 parse tree, 0x04 syntax tree.
  uint64_t debugFlags = 0;
  // Most iterations a loop is unrolled to at compile time.
  uint32_t loopUnrollLimit = 131072;
  // Most evaluations of unrolled loops and repeat trials in one compilation (see kMaxUnrolledEvaluations).
  int64_t unrolledEvaluationBudget = kMaxUnrolledEvaluations;
};

// The fixed constants of one device kind.
struct DeviceConstants {
  AwgDeviceType deviceType = AwgDeviceType::none;
  // Samples per second; the value of DEVICE_SAMPLE_RATE when the configuration gives none.
  double sampleRate = 0.0;
  // 2 to this power selects the external data; for kinds 2, 16 and 32 also the base of the Vorta data
  // constants.
  uint32_t externalDataShift = 0;
};

// The constants of `type`; any value other than the nine kinds throws VXAWGCompilerException.
DeviceConstants getDeviceConstants(AwgDeviceType type);

}  // namespace oxmira
