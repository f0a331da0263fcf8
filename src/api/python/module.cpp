// The extension module `_core`: the one entry point of the native core into Python.
//
// The definition registers the module's attributes, submodules, functions and classes in a fixed order; later
// steps rely on earlier ones (the error classes exist before any class whose methods raise, the module
// classes before the factories that read their names). Importing connects to nothing and starts no thread.
#include <Python.h>

#include <pybind11/pybind11.h>

#include "api/session/api_session.h"
#include "api/python/common/py_argument_errors.h"
#include "api/python/common/py_error.h"
#include "api/python/common/py_version_check.h"
#include "api/python/core/py_compile_tarv.h"
#include "api/python/core/py_daq_server.h"
#include "api/python/core/py_module.h"
#include "api/python/data/numpy_api.h"
#include "io/protocol/session/client/client_connection.h"
#include "api/python/discovery/py_discovery.h"
#include "api/python/tracing/py_tracing.h"
#include "version/version.h"

namespace py = pybind11;

namespace oxmira::python {
namespace {

void registerListEnum(py::module_& m) {
  py::enum_<VXListNodes_enum>(m, "vxListEnum", py::arithmetic(), "Enumeration for node listing.")
      .value("all", VX_LIST_NODES_NONE, "Default: a simple listing of the given node.")
      .value("none", VX_LIST_NODES_NONE, "Alias of all: no flags.")
      .value("recursive", VX_LIST_NODES_RECURSIVE, "List the nodes recursively.")
      .value("absolute", VX_LIST_NODES_ABSOLUTE, "List absolute paths.")
      .value("leavesonly", VX_LIST_NODES_LEAVESONLY,
             "List only leaves, the nodes at the outermost level of the tree.")
      .value("leafsonly", VX_LIST_NODES_LEAVESONLY, "Deprecated alias of leavesonly.")
      .value("settingsonly", VX_LIST_NODES_SETTINGSONLY, "List only nodes marked as settings.")
      .value("streamingonly", VX_LIST_NODES_STREAMINGONLY, "List only streaming nodes.")
      .value("subscribedonly", VX_LIST_NODES_SUBSCRIBEDONLY, "List only subscribed nodes.")
      .value("basechannel", VX_LIST_NODES_BASECHANNEL,
             "List only one instance of a node that exists for several channels.")
      .value("getonly", VX_LIST_NODES_GETONLY, "List only nodes that can be read with a get command.")
      .value("excludestreaming", VX_LIST_NODES_EXCLUDESTREAMING, "Leave streaming nodes out.")
      .value("excludevectors", VX_LIST_NODES_EXCLUDEVECTORS, "Leave vector nodes out.");
}

void defineModule(py::module_& m) {
  // The commit id recorded by the build names this build in version texts and trace resources.
  setKestroCommitId(OXMIRA_COMMIT);
  importNumpyArray();

  m.doc() = "Oxmira Kestro Python API Driver.";
  m.attr("__version__") = KestroVersion::fullVersionWithBuild();
  m.attr("__commit_hash__") = KestroVersion::commitHash();

  makeErrorModule(m);
  oxmira::tracing::python::registerTracing(m);

  py::module_ sys = py::module_::import("sys");
  sys.attr("modules")["oxmira.core.errors"] = m.attr("errors");
  if (py::hasattr(m, "_tracing")) sys.attr("modules")["oxmira.core._tracing"] = m.attr("_tracing");

  ApiSession::setApiType(ApiType::Python);

  makeTarvCompiler(m, "compile_tarv", true);

  registerDiscovery(m);

  auto server = registerDaqServer(m);
  registerModules(m, server);

  checkEndOfLife(pythonEndOfLifeDates(), kBuiltForMajor, kBuiltForMinor);

  registerListEnum(m);

  // Last, so that it runs before every translator registered earlier.
  registerErrorTranslator();
  // Once every function is registered: arguments that no form takes are named in the package's words.
  nameArgumentsInTypeErrors(m);
}

}  // namespace
}  // namespace oxmira::python

// The entry point, written out so that the version check runs before the module exists.
extern "C" PYBIND11_EXPORT PyObject* PyInit__core() {
  const char* version = Py_GetVersion();
  if (!oxmira::python::isCompatibleVersion(version, oxmira::python::kBuiltForPython)) {
    PyErr_Format(PyExc_ImportError,
                 "Python version mismatch: module was compiled for Python %s, but the interpreter version is "
                 "incompatible: %s.",
                 oxmira::python::kBuiltForPython, version);
    return nullptr;
  }
  PYBIND11_ENSURE_INTERNALS_READY
  static PyModuleDef definition{};
  auto m = py::module_::create_extension_module("_core", nullptr, &definition);
  try {
    oxmira::python::defineModule(m);
    return m.ptr();
  }
  PYBIND11_CATCH_INIT_EXCEPTIONS
  catch (...) {
    PyErr_SetString(PyExc_ImportError, "Unknown native error.");
    return nullptr;
  }
}
