#pragma once
// The module functions that compile Tarv program text: `compile_tarv`, which hands the call to the separately
// published compiler package `oxmira.tarv_compiler` when a compatible version of it is installed, and
// `_compile_tarv`, which always compiles in the core.

#include <cstdint>
#include <string>

#include <pybind11/pybind11.h>

namespace oxmira::python {

// With `withForwarding`: "_" + name as the in-core compile and `name` as the forwarding wrapper; without:
// `name` alone, as the in-core compile.
void makeTarvCompiler(pybind11::module_& module, const std::string& name, bool withForwarding);

// The in-core compile: (ELF image as bytes, compiler output as a dict).
pybind11::tuple pyCompileTarv(const std::string& code, const std::string& devtype, const pybind11::object& options,
                              uint64_t index, const pybind11::kwargs& kwargs);

}  // namespace oxmira::python
