// The extension module `_core`: the one entry point of the native core into Python.
// Module initialisation registers the module's attributes, functions and classes;
// each subsystem exposed to Python adds its registration here.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(_core, m) {
  m.doc() = "oxmira.core: native core for driving measurement instruments through a Kestro data server";
  m.attr("__version__") = OXMIRA_VERSION;
  m.attr("__commit__") = OXMIRA_COMMIT;
}
