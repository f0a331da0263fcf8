#pragma once
// The parts of `_core_testkit`: each source file registers its functions through one static
// `TestkitPart`, and the module definition runs every registered part.
//
//   namespace { const TestkitPart part([](pybind11::module_& m) { m.def("make_thing", ...); }); }

#include <functional>

#include <pybind11/pybind11.h>

namespace oxmira::testkit {

class TestkitPart {
 public:
  using Register = std::function<void(pybind11::module_&)>;
  explicit TestkitPart(Register part);
  // Runs every registered part on the module.
  static void registerAll(pybind11::module_& module);
};

}  // namespace oxmira::testkit
