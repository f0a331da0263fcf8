#include "save_engine_companion.h"

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "api/session/api_session.h"
#include "api/python/core/py_values.h"
#include "api/python/data/py_data.h"
#include "modules/common/save_engine.h"

namespace py = pybind11;

namespace oxmira::companion {

python::PyModuleBase makeSaveEngine(python::PyDaqServer& server) {
  const auto session = server.sharedSession();
  const uint64_t handle =
      python::withSession(*session, [&] { return session->api.makeModule(CoreModuleType::SaveEngine); });
  return python::wrapModule(server, handle);
}

py::object pollIntoSaveEngine([[maybe_unused]] python::PyDaqServer& server, const python::PyModuleBase& engine, double seconds,
                              uint32_t timeoutMs, const std::string& directory) {
  const auto call = engine.call();
  auto saveEngine =
      std::dynamic_pointer_cast<SaveEngine>(call.run([&] { return call.api().getModuleByHandle(call.id()); }));
  if (!saveEngine) python::throwGeneralError("The module is no save engine.");
  CoreNodeTree tree = call.run([&] { return call.api().poll(seconds, std::chrono::milliseconds(timeoutMs), 0); });
  py::object result = PyData(tree, true, false).object();
  const std::vector<StreamingTransition> transitions{
      StreamingTransition({}, true, true, FileFormat::HDF5, ";", "C", directory)};
  // The engine saves the nodes its filter names: every node that was polled.
  std::vector<std::string> paths;
  for (const auto& [path, node] : tree) paths.push_back(path);
  CoreNodeTree recycled;
  python::withoutGil([&] {
    saveEngine->setNodesFilter(paths);
    saveEngine->transfer(tree, transitions, 1, recycled);
  });
  return result;
}

void defSaveEngineCompanion(py::module_& module) {
  module.def("make_save_engine", &makeSaveEngine, py::arg("server"),
             "A save engine in the server's session, as a ModuleBase.");
  module.def("poll_into_save_engine", &pollIntoSaveEngine, py::arg("server"), py::arg("engine"),
             py::arg("recording_time_s"), py::arg("timeout_ms"), py::arg("directory"),
             "Polls the server, saves what came to HDF5 through the engine, returns the flat poll result.");
}

}  // namespace oxmira::companion
