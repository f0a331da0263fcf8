// The module definition of `_core_testkit`: NumPy's native interface first, then every file's functions.
#include <vector>

#include "api/python/data/numpy_api.h"
#include "api/python/testkit/testkit.h"

namespace oxmira::testkit {
namespace {

std::vector<TestkitRegistrar>& testkitRegistrars() {
  static std::vector<TestkitRegistrar> registrars;
  return registrars;
}

}  // namespace

TestkitRegistration::TestkitRegistration(TestkitRegistrar registrar) { testkitRegistrars().push_back(registrar); }

}  // namespace oxmira::testkit

PYBIND11_MODULE(_core_testkit, m) {
  oxmira::importNumpyArray();
  m.doc() = "Test-only companion of oxmira.core._core: makes native objects for the tests.";
  for (auto registrar : oxmira::testkit::testkitRegistrars()) {
    registrar(m);
  }
}
