// `_demo_companion`: what the demo needs beyond the package until a measurement module with a save exists.
#include "api/python/data/numpy_api.h"
#include "save_engine_companion.h"

PYBIND11_MODULE(_demo_companion, m) {
  // `_core` must be loaded first: its types are the ones the companion takes and returns.
  pybind11::module_::import("oxmira.core._core");
  oxmira::importNumpyArray();
  m.doc() = "Demo-only companion of oxmira.core: a save engine as a module.";
  oxmira::companion::defSaveEngineCompanion(m);
}
