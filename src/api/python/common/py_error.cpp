#include "api/python/common/py_error.h"

#include <array>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include "errors/client_exceptions.h"
#include "errors/exception.h"
#include "errors/result_codes.h"

namespace py = pybind11;

namespace oxmira::python {
namespace detail {

enum class ErrorClass : size_t {
  core,
  timeout,
  connection,
  readOnly,
  writeOnly,
  notFound,
  deviceInUse,
  deviceNotFound,
  invalidArgument,
  invalidKeyword,
  deviceInterface,
  sampleLoss,
  typeRefusal,
  valueRefusal,
  count,
};

struct ErrorClassRow {
  const char* name;
  const char* documentation;
  // The builtin class that comes first among the bases, or none.
  PyObject* builtinBase;
  // The class of the package it derives from; made before it.
  ErrorClass base = ErrorClass::core;
};

// Creation order; CoreError (first) derives from RuntimeError alone.
const std::array<ErrorClassRow, static_cast<size_t>(ErrorClass::count)>& errorClassRows() {
  static const std::array<ErrorClassRow, static_cast<size_t>(ErrorClass::count)> rows{{
      {"CoreError", "Base class of all exceptions of the oxmira.core package.", nullptr},
      {"TimeoutError", "A timeout expired.", PyExc_TimeoutError},
      {"ConnectionError", "Connection error.", PyExc_ConnectionError},
      {"ReadOnlyError", "An attempt was made to write to a read-only node.", nullptr},
      {"WriteOnlyError", "An attempt was made to get a write-only node.", nullptr},
      {"NotFoundError", "A value or node was not found.", nullptr},
      {"DeviceInUseError", "The device is already in use.", nullptr},
      // A device the server lacks is a node path it lacks too: a handler of NotFoundError catches it on every
      // protocol, whichever of the two a call raises.
      {"DeviceNotFoundError", "The device was not found.", nullptr, ErrorClass::notFound},
      {"InvalidArgumentError", "An invalid argument was received.", nullptr},
      {"InvalidKeywordError", "An unknown keyword.", nullptr},
      {"DeviceInterfaceError", "The device does not support the specified interface.", nullptr},
      {"SampleLossError", "Sample loss was found.", PyExc_EOFError},
      // A value the node (or the call) does not take, refused by the client or by the server: an old handler of
      // the builtin TypeError or of InvalidArgumentError catches it, and so does one of CoreError.
      {"TypeError", "A value of a type that the node or the call does not take.", PyExc_TypeError,
       ErrorClass::invalidArgument},
      // A number out of the range the argument or the node takes (NaN among them): a handler of the builtin
      // ValueError or of InvalidArgumentError catches it.
      {"ValueError", "A value out of the range that the argument or the node takes.", PyExc_ValueError,
       ErrorClass::invalidArgument},
  }};
  return rows;
}

// The classes, created once per process and kept until it ends.
std::array<PyObject*, static_cast<size_t>(ErrorClass::count)>& errorClasses() {
  static std::array<PyObject*, static_cast<size_t>(ErrorClass::count)> classes{};
  return classes;
}

ErrorClass errorClassOfCode(uint32_t code) {
  switch (code) {
    case 0x4003: return ErrorClass::notFound;
    case 0x4005: return ErrorClass::invalidKeyword;
    case 0x800C: return ErrorClass::connection;
    case 0x800D: return ErrorClass::timeout;
    case 0x8013: return ErrorClass::readOnly;
    case 0x8014: return ErrorClass::deviceNotFound;
    case 0x8015: return ErrorClass::deviceInUse;
    case 0x8016: return ErrorClass::deviceInterface;
    case 0x8017: return ErrorClass::timeout;
    case 0x801B: return ErrorClass::deviceNotFound;
    case 0x801C: return ErrorClass::invalidArgument;
    case 0x801D: return ErrorClass::connection;
    case 0x801F: return ErrorClass::invalidArgument;
    case 0x8020: return ErrorClass::writeOnly;
    case 0x8021: return ErrorClass::sampleLoss;
    default: return ErrorClass::core;
  }
}

// The class of an exception: by its code, except for the failures whose class says more than their code.
ErrorClass errorClassOf(const Exception& exception, uint32_t code) {
  if (dynamic_cast<const VXTimeoutException*>(&exception) != nullptr) {
    return ErrorClass::timeout;
  }
  // The server went away (reset or closed) during a call, or the client disconnected before it: the connection
  // class, whatever the code says.
  if (dynamic_cast<const VXIOConnectionResetException*>(&exception) != nullptr ||
      dynamic_cast<const VXAPIDisconnectedException*>(&exception) != nullptr) {
    return ErrorClass::connection;
  }
  return errorClassOfCode(code);
}

// The item `index` of the instance's arguments, or null (no error set) when there is none.
PyObject* errorArgument(PyObject* self, Py_ssize_t index) {
  PyObject* args = PyObject_GetAttrString(self, "args");
  if (args == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  PyObject* item = nullptr;
  if (PyTuple_Check(args) && PyTuple_GET_SIZE(args) > index) {
    item = PyTuple_GET_ITEM(args, index);
    Py_INCREF(item);
  }
  Py_DECREF(args);
  return item;
}

PyObject* pyToString(PyObject* self, PyObject* /*unused*/) {
  PyObject* message = errorArgument(self, 0);
  if (message == nullptr) return PyUnicode_FromString("");
  PyObject* text = PyObject_Str(message);
  Py_DECREF(message);
  return text;
}

PyObject* pyGetCode(PyObject* self, void* /*closure*/) {
  PyObject* code = errorArgument(self, 1);
  if (code == nullptr) Py_RETURN_NONE;
  return code;
}

PyMethodDef toStringMethod{"__str__", pyToString, METH_NOARGS, "The error message."};
PyGetSetDef gettersAndSetters[] = {
    {"code", pyGetCode, nullptr, "The error code (int).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Creates one class on `module` with its string conversion and its property `code`.
PyObject* makeErrorClass(py::module_& module, const ErrorClassRow& row, PyObject* base) {
  const std::string dottedName = module.attr("__name__").cast<std::string>() + "." + row.name;
  PyObject* cls = PyErr_NewExceptionWithDoc(dottedName.c_str(), row.documentation, base, nullptr);
  if (cls == nullptr) {
    PyErr_Clear();
    throw std::runtime_error(std::string("Error creating exception \"") + row.name + "\"");
  }
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  py::object toString = py::reinterpret_steal<py::object>(PyDescr_NewMethod(type, &toStringMethod));
  py::object code = py::reinterpret_steal<py::object>(PyDescr_NewGetSet(type, &gettersAndSetters[0]));
  if (!toString || !code || PyObject_SetAttrString(cls, "__str__", toString.ptr()) != 0 ||
      PyObject_SetAttrString(cls, "code", code.ptr()) != 0) {
    throw py::error_already_set();
  }
  return cls;
}

void createErrorClasses(py::module_& errors) {
  auto& classes = errorClasses();
  if (classes[0] != nullptr) return;
  const auto& rows = errorClassRows();
  for (size_t i = 0; i < rows.size(); ++i) {
    PyObject* base = classes[static_cast<size_t>(rows[i].base)];
    py::object bases;
    if (i == 0) {
      bases = py::reinterpret_borrow<py::object>(PyExc_RuntimeError);
    } else if (rows[i].builtinBase != nullptr) {
      bases = py::make_tuple(py::handle(rows[i].builtinBase), py::handle(base));
    } else {
      bases = py::reinterpret_borrow<py::object>(base);
    }
    classes[i] = makeErrorClass(errors, rows[i], bases.ptr());
  }
}

void setErrorOfClass(PyObject* cls, uint32_t code, std::string_view message) noexcept {
  if (cls == nullptr) cls = PyExc_RuntimeError;
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (text == nullptr) return;
  PyObject* number = PyLong_FromUnsignedLong(code);
  if (number == nullptr) {
    Py_DECREF(text);
    return;
  }
  PyObject* args = PyTuple_Pack(2, text, number);
  Py_DECREF(text);
  Py_DECREF(number);
  if (args == nullptr) return;
  PyErr_SetObject(cls, args);
  Py_DECREF(args);
}

void translateCoreException(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const py::error_already_set&) {
    throw;
  } catch (const py::builtin_exception&) {
    throw;
  } catch (const Exception& e) {
    const auto code = static_cast<uint32_t>(special::toApiCode(e));
    setErrorOfClass(errorClasses()[static_cast<size_t>(errorClassOf(e, code))], code, e.what());
  } catch (const std::bad_alloc&) {
    PyErr_SetString(PyExc_MemoryError, "Out of memory.");
  } catch (const std::exception& e) {
    const std::string_view text = e.what() != nullptr ? e.what() : "";
    setCoreError(VX_ERROR_GENERAL, text.empty() ? std::string_view("Unknown native error.") : text);
  } catch (...) {
    setCoreError(VX_ERROR_GENERAL, "Unknown native error.");
  }
}

}  // namespace detail

py::module_ makeErrorModule(py::module_& module) {
  ClientException::setMessageFormat(ClientException::MessageFormat::descriptionWithCode);
  py::module_ errors = module.def_submodule("errors", "The exception classes of the oxmira.core package.");
  detail::createErrorClasses(errors);
  const auto& rows = detail::errorClassRows();
  for (size_t i = 0; i < rows.size(); ++i) {
    errors.attr(rows[i].name) = py::handle(detail::errorClasses()[i]);
  }
  return errors;
}

void registerErrorTranslator() {
  py::register_exception_translator(&detail::translateCoreException);
}

py::handle errorClassForCode(uint32_t code) {
  return detail::errorClasses()[static_cast<size_t>(detail::errorClassOfCode(code))];
}

void setCoreError(uint32_t code, std::string_view message) noexcept {
  detail::setErrorOfClass(errorClassForCode(code).ptr(), code, message);
}

void raiseCoreError(uint32_t code, std::string_view message) {
  setCoreError(code, message);
  throw py::error_already_set();
}

void raiseTypeRefusal(const std::string& text) {
  const ApiTypeMismatchException refusal(text);
  detail::setErrorOfClass(detail::errorClasses()[static_cast<size_t>(detail::ErrorClass::typeRefusal)],
                          static_cast<uint32_t>(ApiTypeMismatchException::resultCode), refusal.what());
  throw py::error_already_set();
}

void raiseValueRefusal(const std::string& text) {
  detail::setErrorOfClass(detail::errorClasses()[static_cast<size_t>(detail::ErrorClass::valueRefusal)],
                          static_cast<uint32_t>(VX_ERROR_INVALID_ARGUMENT), text);
  throw py::error_already_set();
}

}  // namespace oxmira::python
