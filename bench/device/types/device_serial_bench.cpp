// Serial parsing runs on every connect and on every node path the broker routes; type names are
// parsed whenever a device connects.
#include <benchmark/benchmark.h>

#include "device/types/device_serial.h"
#include "device/types/device_type.h"

namespace oxmira {
namespace {

void BM_SerialFromText(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(DeviceSerial(std::string_view("dev12345")).number());
  }
}
BENCHMARK(BM_SerialFromText);

void BM_SerialFromPath(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(DeviceSerial::fromPath("/dev12345/demods/0/sample").number());
  }
}
BENCHMARK(BM_SerialFromPath);

void BM_SerialTextCached(benchmark::State& state) {
  const DeviceSerial serial(12345);
  for (auto _ : state) {
    benchmark::DoNotOptimize(serial.toString());
  }
}
BENCHMARK(BM_SerialTextCached);

void BM_DeviceTypeFromNameAndOptions(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(DeviceType("KVTUT4", "AWG\nPLL\nBOX\nCNT").code());
  }
}
BENCHMARK(BM_DeviceTypeFromNameAndOptions);

}  // namespace
}  // namespace oxmira
