// The one-call compile as a C++ program makes it, for the benchmark that sets Python's compile_tarv beside
// it in one process: the same text, device and keyword JSON straight into compileTarv, the interpreter lock
// released around it as compile_tarv releases it.
#include <string>
#include <utility>

#include "api/common/compile_tarv.h"
#include "api/python/common/py_gil.h"
#include "api/python/testkit/testkit.h"

namespace py = pybind11;

namespace oxmira::testkit {
namespace {

const TestkitRegistration compileTarvKit([](py::module_& m) {
  m.def(
      "compile_tarv_native",
      [](const std::string& code, const std::string& devtype, const std::string& options, uint64_t index,
         const std::string& kwargs) {
        std::pair<std::string, std::string> result =
            python::withoutGil([&] { return compileTarv(code, devtype, options, index, kwargs); });
        // The image's length and the summary: what a C++ caller has in hand, without a copy into Python.
        return py::make_tuple(result.first.size(), py::str(result.second));
      },
      py::arg("code"), py::arg("devtype"), py::arg("options"), py::arg("index"), py::arg("kwargs"));
});

}  // namespace
}  // namespace oxmira::testkit
