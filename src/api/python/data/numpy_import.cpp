// The import of NumPy's native interface. NumPy 1.x keeps its table in numpy.core, NumPy 2 in numpy._core:
// the newer name is tried first, the older one only when the newer module does not exist.
#include <stdexcept>

#include "api/python/data/numpy_api.h"

// The table itself: declared by numpy's header in every file, defined here once.
void** vxPyArray = nullptr;
unsigned int vxPyArrayPyArray_RUNTIME_VERSION = 0;

namespace oxmira {
namespace {

// The oldest NumPy whose interface the conversions use (1.23), and the newest ABI they understand.
constexpr unsigned int kNumpyMinFeatureVersion = 0x10;
constexpr unsigned int kNumpyMaxAbiVersion = 0x2000000;
constexpr const char* kNumpyImportFailed = "Failed to import numpy. Is it installed?";

PyObject* importMultiarrayModule() {
  PyObject* module = PyImport_ImportModule("numpy._core._multiarray_umath");
  if (module == nullptr && PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) {
    PyErr_Clear();
    module = PyImport_ImportModule("numpy.core._multiarray_umath");
  }
  return module;
}

// Fills the table from the module's capsule and checks it; false with a Python error set on failure.
bool loadNumpyTable() {
  PyObject* module = importMultiarrayModule();
  if (module == nullptr) {
    return false;
  }
  PyObject* capsule = PyObject_GetAttrString(module, "_ARRAY_API");
  Py_DECREF(module);
  if (capsule == nullptr) {
    PyErr_SetString(PyExc_AttributeError, "_ARRAY_API not found");
    return false;
  }
  if (!PyCapsule_CheckExact(capsule)) {
    PyErr_SetString(PyExc_RuntimeError, "_ARRAY_API is not PyCapsule object");
    Py_DECREF(capsule);
    return false;
  }
  void** table = static_cast<void**>(PyCapsule_GetPointer(capsule, nullptr));
  Py_DECREF(capsule);
  if (table == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "_ARRAY_API is NULL pointer");
    return false;
  }
  // The checks call through the table, so it is set first and taken back when a check fails.
  vxPyArray = table;
  const unsigned int abi = PyArray_GetNDArrayCVersion();
  if (abi > kNumpyMaxAbiVersion) {
    PyErr_Format(PyExc_RuntimeError, "module compiled against ABI version 0x%x but this version of numpy is 0x%x",
                 kNumpyMaxAbiVersion, abi);
  } else if (const unsigned int feature = PyArray_GetNDArrayCFeatureVersion(); feature < kNumpyMinFeatureVersion) {
    PyErr_Format(PyExc_RuntimeError,
                 "module compiled against API version 0x%x but this version of numpy is 0x%x . Check the section "
                 "C-API incompatibility at the Troubleshooting ImportError section at "
                 "https://numpy.org/devdocs/user/troubleshooting-importerror.html#c-api-incompatibility for "
                 "indications on how to solve this problem .",
                 kNumpyMinFeatureVersion, feature);
  } else if (PyArray_GetEndianness() != NPY_CPU_LITTLE) {
    PyErr_SetString(PyExc_RuntimeError,
                    "FATAL: module compiled as little endian, but detected different endianness at runtime");
  } else {
    vxPyArrayPyArray_RUNTIME_VERSION = feature;
    return true;
  }
  vxPyArray = nullptr;
  return false;
}

}  // namespace

void importNumpyArray() {
  if (vxPyArray != nullptr) {
    return;
  }
  if (!loadNumpyTable()) {
    PyErr_Print();
    PyErr_SetString(PyExc_ImportError, kNumpyImportFailed);
    throw std::runtime_error(kNumpyImportFailed);
  }
}

}  // namespace oxmira
