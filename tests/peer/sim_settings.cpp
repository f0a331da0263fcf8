// The simulated device's setting nodes of every kind (sim_settings.h).

#include "sim_settings.h"

#include <complex>
#include <string>

#include "le_packer.h"
#include "sim_device.h"

namespace oxmira::testpeer {

namespace {

constexpr unsigned kSimSettingAccess = kRead | kWrite | kSetting;

// Three elements 1, 2, 3 of the element type `code` (complex: k | -k; asciiz: "abc").
VectorValue simVectorValue(uint8_t code) {
  VectorValue value;
  value.elementType = code;
  LePacker packer(value.bytes);
  // Returns before the loop, which would pack numbers for this code too.
  if (code == kElementAsciiz) {
    packer.bytes(std::string_view("abc"));
    return value;
  }
  for (int k = 1; k <= 3; ++k) {
    switch (code) {
      case 0: packer.u8(static_cast<uint8_t>(k)); break;
      case 1: packer.u16(static_cast<uint16_t>(k)); break;
      case 2: packer.u32(static_cast<uint32_t>(k)); break;
      case 3: packer.u64(static_cast<uint64_t>(k)); break;
      case 4: packer.f32(static_cast<float>(k)); break;
      case 5: packer.f64(k); break;
      case 7: packer.f32(static_cast<float>(k)).f32(static_cast<float>(-k)); break;
      // Any code without its own case is packed as complex double, three elements making 48 bytes;
      // a further element type needs a case above.
      default: packer.f64(k).f64(-k); break;
    }
  }
  return value;
}

}  // namespace

void SimDevice::addSettingKinds() {
  plain("cfg/complex", NodeKind::Complex, kSimSettingAccess).complexValue = std::complex<double>(1.0, -0.5);
  plain("cfg/label", NodeKind::String, kSimSettingAccess).textValue = "sim";
  // The index in kSimVectorTypeNames is the element type code itself, so the order of the names
  // matters: inserting one in the middle would shift the codes of those after it and give their
  // nodes the wrong contents.
  for (uint8_t code = 0; code < std::size(kSimVectorTypeNames); ++code) {
    plain("cfg/vectors/" + std::string(kSimVectorTypeNames[code]), NodeKind::Vector, kSimSettingAccess).vector =
        simVectorValue(code);
  }
  setting("extrefs/0/enable", NodeKind::Int, 0, SimRole::Index);
  setting("extrefs/0/demodselect", NodeKind::Int, 0, SimRole::Index);
  setting("sigouts/0/autorange", NodeKind::Int, 0, SimRole::Index);
}

}  // namespace oxmira::testpeer
