#pragma once
// A save engine of a server's session as a ModuleBase, fed from the session's own poll. No measurement
// module with a save exists yet; until one does, the demo and the tests use this companion to run a module
// and save to HDF5. It is never part of the installed package.

#include <cstdint>
#include <string>

#include <pybind11/pybind11.h>

#include "api/python/core/py_daq_server.h"
#include "api/python/core/py_module.h"

namespace oxmira::companion {

// A save engine in the server's session.
python::PyModuleBase makeSaveEngine(python::PyDaqServer& server);

// Polls the server's session for `seconds`, hands everything polled to the engine as one HDF5 recording
// into `directory`, and returns the polled data as the flat dictionary a poll gives.
pybind11::object pollIntoSaveEngine(python::PyDaqServer& server, const python::PyModuleBase& engine, double seconds,
                                    uint32_t timeoutMs, const std::string& directory);

// Adds both functions to a module as `make_save_engine` and `poll_into_save_engine`.
void defSaveEngineCompanion(pybind11::module_& module);

}  // namespace oxmira::companion
