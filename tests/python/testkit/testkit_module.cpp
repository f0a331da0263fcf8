// The module definition of `_core_testkit`.
#include <vector>

#include "data/numpy_api.h"
#include "testkit.h"

namespace oxmira::testkit {
namespace {
std::vector<TestkitPart::Register>& registeredParts() {
  static std::vector<TestkitPart::Register> parts;
  return parts;
}
}  // namespace

TestkitPart::TestkitPart(Register part) {
  registeredParts().push_back(std::move(part));
}

void TestkitPart::registerAll(pybind11::module_& module) {
  for (const auto& part : registeredParts()) part(module);
}

}  // namespace oxmira::testkit

PYBIND11_MODULE(_core_testkit, m) {
  // `_core` must be loaded first: its types are the ones the kit's functions take and return.
  pybind11::module_::import("oxmira.core._core");
  oxmira::importNumpyArray();
  m.doc() = "Test-only helpers of oxmira.core.";
  oxmira::testkit::TestkitPart::registerAll(m);
}
