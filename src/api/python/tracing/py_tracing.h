#pragma once
// The `_tracing` submodule: span exporters and processors as configuration objects, the
// process-wide tracing switch, and tracers whose spans become the active span of the calling
// thread (and so the parents of the system's own spans opened there).

namespace pybind11 {
class module_;
}

namespace oxmira::tracing::python {

// Creates the submodule `_tracing` of `module` and registers its classes and functions.
void registerTracing(pybind11::module_& module);

}  // namespace oxmira::tracing::python
