// Decoding runs once per received vector; views must stay cheap (no sample copies).
#include <benchmark/benchmark.h>

#include "io/protocol/device/vxcom/kvt_data.h"
#include "io/protocol/device/vxcom/packet.h"

namespace oxmira::vxcom {
namespace {

// Fixed figures stand in for a connected device: the time base is 0.5 ns and the top demodulator
// rate 2e9 / 16 = 125e6.
class Properties final : public PropertiesProvider {
 public:
  double timeBase() override { return 1.0 / 2e9; }
  double maxDemodRate() override { return 2e9 / 16; }
  double userToDeviceFreqScaling() override { return 1.0; }
  double deviceToUserFreqScaling() override { return 1.0; }
  double centerFreqStep() override { return 100e6; }
  double sampleDuration() override { return 1e-9; }
};

void BM_DemodViewV1(benchmark::State& state) {
  VectorData data(VX_VECTOR_ELEMENT_TYPE_UINT64);
  // The low half counts 4-byte words, 13 * 4 = 52, so it has to change together with the 52 in the
  // buffer size below.
  data.header.extraHeaderInfo = (32u << 16) | 13u;  // version 1.0, 52 bytes
  data.bytes.assign(52 + 16 * 1024, 0);
  Properties properties;
  for (auto _ : state) {
    // Buffer and properties are built before the loop, so only creating the view is timed.
    benchmark::DoNotOptimize(KvtDemodData::view(data, properties).payload.size());
  }
}
BENCHMARK(BM_DemodViewV1);

void BM_PacketHeaderRead(benchmark::State& state) {
  // The twelve bytes without an initializer are zero.
  std::uint8_t bytes[20] = {0x47, 0x5A, 0, 0, 4, 0, 0, 0};
  for (auto _ : state) {
    benchmark::DoNotOptimize(PacketHeader::safelyOverlay(ConstBufferView(bytes, 20)).has_value());
  }
}
BENCHMARK(BM_PacketHeaderRead);

}  // namespace
}  // namespace oxmira::vxcom
