#pragma once
// The test-only companion module `_core_testkit`: every file of this folder adds its functions through one
// static `TestkitRegistration`, so files can be added without touching the module definition.

#include <pybind11/pybind11.h>

namespace oxmira::testkit {

using TestkitRegistrar = void (*)(pybind11::module_& module);

struct TestkitRegistration {
  explicit TestkitRegistration(TestkitRegistrar registrar);
};

}  // namespace oxmira::testkit
