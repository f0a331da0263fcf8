#pragma once
// NumPy's native interface, as every file of the Python layer sees it.
//
// All files share one function table, `vxPyArray`, which `importNumpyArray` fills once per loaded module
// (the import runs first in module initialisation). Include this header, never numpy/arrayobject.h itself:
// the macros below must be the same in every file, or files would look for the table under other names.

#ifndef PY_ARRAY_UNIQUE_SYMBOL
#define PY_ARRAY_UNIQUE_SYMBOL vxPyArray
#endif
#ifndef NO_IMPORT_ARRAY
#define NO_IMPORT_ARRAY
#endif
#ifndef NPY_NO_DEPRECATED_API
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#endif

#include <Python.h>
#include <numpy/arrayobject.h>

// NumPy's runtime feature version, stored by the import beside the table.
extern unsigned int vxPyArrayPyArray_RUNTIME_VERSION;

namespace oxmira {

// Imports NumPy's native interface into `vxPyArray`; returns at once when it is already there. Needs the
// interpreter lock. On failure the underlying Python error is printed, ImportError "Failed to import numpy.
// Is it installed?" is set and std::runtime_error with the same text is thrown.
void importNumpyArray();

}  // namespace oxmira
