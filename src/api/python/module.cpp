// The extension module `_core`: the one entry point of the native core into Python.
// Module initialisation registers the module's attributes, functions and classes;
// each subsystem exposed to Python adds its registration here.
#include <pybind11/pybind11.h>

#include "api/python/discovery/py_discovery.h"
#include "api/python/tracing/py_tracing.h"
#include "version/version.h"

namespace py = pybind11;

PYBIND11_MODULE(_core, m) {
  // The commit id recorded by the build names this build in version texts and trace resources.
  oxmira::setKestroCommitId(OXMIRA_COMMIT);

  m.doc() = "oxmira.core: native core for driving measurement instruments through a Kestro data server";
  m.attr("__version__") = oxmira::toString(oxmira::getKestroVersion());
  m.attr("__commit__") = OXMIRA_COMMIT;
  m.def("version_with_commit", &oxmira::getKestroVersionWithCommitHash,
        "The product version followed by the build's commit id.");
  oxmira::tracing::python::registerTracing(m);
  oxmira::python::registerDiscovery(m);
}
