// The module part of the kit: the save engine companion of the demo (a save engine of a server's session as
// a ModuleBase), native exceptions of each kind for the error translation, and the import-time checks with
// their parameters, and the reading of a node listing for the refusal of a set.
#include <new>
#include <stdexcept>

#include <pybind11/stl.h>

#include "api/python/common/py_argument_errors.h"
#include "api/python/common/py_version_check.h"
#include "api/python/core/py_values.h"
#include "api/python/testkit/testkit.h"
#include "errors/client_exceptions.h"
#include "errors/exception.h"
#include "save_engine_companion.h"

namespace py = pybind11;

namespace oxmira::testkit {
namespace {

// Throws a native exception of the kind named: "exception" (the system's, with the code), "timeout",
// "client" (a client exception), "bad_alloc", "std" (a standard exception with the text) or anything else
// (no standard exception at all).
void raiseNative(const std::string& kind, uint32_t code, const std::string& message) {
  if (kind == "exception") throw Exception(static_cast<VXResult_enum>(code), message);
  if (kind == "timeout") throw VXTimeoutException(message);
  if (kind == "client") throw ApiInternalException(message);
  if (kind == "bad_alloc") throw std::bad_alloc();
  if (kind == "std") throw std::runtime_error(message);
  throw 42;
}

const TestkitRegistration moduleKit([](py::module_& m) {
  m.def("raise_native", &raiseNative, py::arg("kind"), py::arg("code"), py::arg("message"));
  companion::defSaveEngineCompanion(m);
  m.def(
      "end_of_life_message",
      [](const std::map<std::pair<int, int>, std::string>& dates, int major, int minor) {
        return python::endOfLifeMessage(dates, major, minor);
      },
      py::arg("dates"), py::arg("major"), py::arg("minor"));
  m.def(
      "check_end_of_life",
      [](const std::map<std::pair<int, int>, std::string>& dates, int major, int minor) {
        python::checkEndOfLife(dates, major, minor);
      },
      py::arg("dates"), py::arg("major"), py::arg("minor"));
  m.def("is_compatible_version", &python::isCompatibleVersion, py::arg("interpreter"), py::arg("built"));
  m.def("built_for_python", [] { return python::kBuiltForPython; });
  // The package's naming of refused arguments, run on any module as the package runs it on its own.
  m.def("name_arguments_in", [](py::module_ module) { python::nameArgumentsInTypeErrors(module); }, py::arg("module"));
  // The node kind a set's refusal reads from a listing: (type, writable), or None.
  m.def("node_kind_from_listing", [](const py::bytes& listing) -> std::optional<std::pair<std::string, bool>> {
    const auto kind = python::nodeKindFromListing(std::string(listing));
    if (!kind) return std::nullopt;
    return std::make_pair(kind->type, kind->writable);
  });
});

}  // namespace
}  // namespace oxmira::testkit
