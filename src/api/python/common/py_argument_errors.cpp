#include "api/python/common/py_argument_errors.h"

#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "api/python/common/py_error.h"

namespace py = pybind11;

namespace oxmira::python {
namespace argument_errors_detail {

namespace {

std::string trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(' ');
  return std::string(text.substr(first, last - first + 1));
}

Parameter parameterOf(const std::string& piece) {
  Parameter parameter;
  std::string head = piece;
  if (const size_t equals = piece.find(" = "); equals != std::string::npos) {
    head = piece.substr(0, equals);
    parameter.defaultValue = trimmed(std::string_view(piece).substr(equals + 3));
    parameter.hasDefault = true;
  }
  if (const size_t colon = head.find(": "); colon != std::string::npos) {
    parameter.name = trimmed(std::string_view(head).substr(0, colon));
    parameter.type = trimmed(std::string_view(head).substr(colon + 2));
  } else {
    parameter.name = trimmed(head);
  }
  return parameter;
}

}  // namespace

std::vector<Parameter> parametersOf(const std::string& signature) {
  std::vector<Parameter> parameters;
  const size_t open = signature.find('(');
  if (open == std::string::npos) return parameters;
  int depth = 0;
  char quote = 0;
  std::string piece;
  const auto flush = [&] {
    if (!trimmed(piece).empty()) parameters.push_back(parameterOf(trimmed(piece)));
    piece.clear();
  };
  for (size_t i = open + 1; i < signature.size(); ++i) {
    const char c = signature[i];
    if (quote != 0) {
      quote = c == quote ? 0 : quote;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      if (depth == 0) {
        flush();
        return parameters;
      }
      --depth;
    } else if (c == ',' && depth == 0) {
      flush();
      continue;
    }
    piece += c;
  }
  return parameters;
}

}  // namespace argument_errors_detail

namespace {

using argument_errors_detail::Parameter;
using Dispatcher = PyObject* (*)(PyObject*, PyObject*, PyObject*);

// The binding's dispatcher, which every function of the binding shares.
Dispatcher bindingDispatcher = nullptr;

// What a parameter of the binding's signature takes, as far as its type name tells it; `anything` where it does
// not (a class, an array, a container), so that no argument is blamed that the binding might have taken.
enum class Takes { anything, text, integer, number, boolean, complexNumber };

Takes takesOf(const std::string& type) {
  if (type == "str" || type == "bytes") return Takes::text;
  if (type == "int") return Takes::integer;
  if (type == "float") return Takes::number;
  if (type == "bool") return Takes::boolean;
  if (type == "complex") return Takes::complexNumber;
  return Takes::anything;
}

const char* describe(Takes takes) {
  switch (takes) {
    case Takes::text:
      return "a str";
    case Takes::integer:
      return "an int";
    case Takes::number:
      return "a float or an int";
    case Takes::boolean:
      return "a bool";
    case Takes::complexNumber:
      return "a complex, a float or an int";
    case Takes::anything:
      break;
  }
  return "anything";
}

bool isNumberLike(PyObject* object) {
  if (PyUnicode_Check(object) || PyBytes_Check(object) || PyByteArray_Check(object)) return false;
  const PyNumberMethods* number = Py_TYPE(object)->tp_as_number;
  return PyFloat_Check(object) || PyLong_Check(object) || PyIndex_Check(object) ||
         (number != nullptr && number->nb_float != nullptr);
}

// Whether the binding's conversion of that type takes the value (with conversion allowed, as it tries last).
bool fits(Takes takes, py::handle value) {
  PyObject* object = value.ptr();
  switch (takes) {
    case Takes::anything:
      return true;
    case Takes::text:
      if (PyUnicode_Check(object)) {
        // A text that UTF-8 cannot hold (a lone surrogate) is no text the binding takes.
        Py_ssize_t size = 0;
        if (PyUnicode_AsUTF8AndSize(object, &size) != nullptr) return true;
        PyErr_Clear();
        return false;
      }
      return PyBytes_Check(object) || PyByteArray_Check(object);
    case Takes::integer:
      return !PyFloat_Check(object) && (PyLong_Check(object) || PyIndex_Check(object));
    case Takes::number:
      return isNumberLike(object);
    case Takes::boolean: {
      if (object == Py_None || PyBool_Check(object)) return true;
      const PyNumberMethods* number = Py_TYPE(object)->tp_as_number;
      return number != nullptr && number->nb_bool != nullptr;
    }
    case Takes::complexNumber:
      return PyComplex_Check(object) || isNumberLike(object) || PyObject_HasAttrString(object, "__complex__");
  }
  return true;
}

// The repr of a value given, cut after kMaxReprChars characters (a large array, say).
constexpr size_t kMaxReprChars = 80;

std::string reprOf(py::handle value) {
  try {
    std::string text = py::repr(value).cast<std::string>();
    if (text.size() > kMaxReprChars) text = text.substr(0, kMaxReprChars) + "...";
    return text;
  } catch (const py::error_already_set&) {
    return "an object whose repr() fails";
  }
}

// One form the function takes, as the binding registered it.
struct Form {
  std::vector<Parameter> parameters;
  // Parameters of the call that the caller does not give (self of a method or a constructor).
  size_t implicit = 0;

  size_t positional() const {
    size_t count = 0;
    while (count < parameters.size() && !parameters[count].name.starts_with('*')) ++count;
    return count;
  }
  bool takes(std::string_view star) const {
    for (const auto& p : parameters) {
      if (p.name == star) return true;
    }
    return false;
  }
  std::optional<size_t> named(std::string_view name) const {
    for (size_t i = implicit; i < parameters.size(); ++i) {
      if (parameters[i].name == name) return i;
    }
    return std::nullopt;
  }
  std::string text() const {
    std::string out = "(";
    for (size_t i = implicit; i < parameters.size(); ++i) {
      const Parameter& p = parameters[i];
      if (p.name == "*") continue;
      if (out.size() > 1) out += ", ";
      out += p.name + (p.hasDefault ? "=" + p.defaultValue : "");
    }
    return out + ")";
  }
};

// Why a form does not take the call; empty when it takes its shape and no argument is seen not to fit.
struct Misfit {
  // A text that says it all ("api_level must be an int, got '6'.").
  std::string argument;
  // How the call's shape differs ("got an unexpected keyword argument 'pth'").
  std::string shape;
};

Misfit misfitOf(const Form& form, py::tuple args, py::dict kwargs) {
  const size_t given = args.size();
  const size_t positional = form.positional();
  if (!form.takes("*args") && given > positional) {
    const size_t count = given - form.implicit;
    return {{}, fmt::format("was given {} argument{}", count, count == 1 ? "" : "s")};
  }
  for (const auto& [key, value] : kwargs) {
    const std::string name = py::str(key).cast<std::string>();
    const auto at = form.named(name);
    if (!at) {
      if (form.takes("**kwargs")) continue;
      return {{}, fmt::format("got an unexpected keyword argument '{}'", name)};
    }
    if (*at < given) return {{}, fmt::format("got more than one value for the argument {}", name)};
  }
  for (size_t i = given; i < form.parameters.size(); ++i) {
    const Parameter& p = form.parameters[i];
    if (!p.name.starts_with('*') && !p.hasDefault && !kwargs.contains(p.name)) {
      return {{}, fmt::format("is missing the argument {}", p.name)};
    }
  }
  const auto check = [&](const Parameter& p, py::handle value) -> std::optional<std::string> {
    const Takes takes = takesOf(p.type);
    if (fits(takes, value)) return std::nullopt;
    const bool unwritable = takes == Takes::text && PyUnicode_Check(value.ptr());
    return fmt::format("{} must be {}, got {}.", p.name, unwritable ? "a str that UTF-8 can encode" : describe(takes),
                       reprOf(value));
  };
  for (size_t i = form.implicit; i < std::min(given, positional); ++i) {
    if (auto text = check(form.parameters[i], args[i])) return {*text, {}};
  }
  for (const auto& [key, value] : kwargs) {
    if (const auto at = form.named(py::str(key).cast<std::string>())) {
      if (auto text = check(form.parameters[*at], value)) return {*text, {}};
    }
  }
  return {};
}

std::string givenText(py::tuple args, py::dict kwargs, size_t implicit) {
  std::vector<std::string> values;
  for (size_t i = implicit; i < args.size(); ++i) values.push_back(reprOf(args[i]));
  for (const auto& [key, value] : kwargs) values.push_back(py::str(key).cast<std::string>() + "=" + reprOf(value));
  std::string out;
  for (const auto& value : values) out += (out.empty() ? "" : ", ") + value;
  return "(" + out + ")";
}

// The package's text of a call that no form of the function takes; empty where none can be said.
std::string refusalText(const py::detail::function_record& head, py::tuple args, py::dict kwargs) {
  std::string function = head.name;
  if (head.is_constructor) function = py::str(head.scope.attr("__name__")).cast<std::string>();
  std::vector<Form> forms;
  std::vector<Misfit> misfits;
  for (const auto* record = &head; record != nullptr; record = record->next) {
    Form form{argument_errors_detail::parametersOf(record->signature), record->is_method ? size_t{1} : 0};
    if (form.parameters.size() < form.implicit) return {};
    misfits.push_back(misfitOf(form, args, kwargs));
    forms.push_back(std::move(form));
  }
  for (const Misfit& misfit : misfits) {
    if (!misfit.argument.empty()) return misfit.argument;
  }
  std::string takes;
  for (size_t i = 0; i < forms.size(); ++i) {
    takes += (i == 0 ? "" : i + 1 == forms.size() ? " or " : ", ") + forms[i].text();
  }
  if (forms.size() == 1 && !misfits[0].shape.empty()) {
    return fmt::format("{}() {}; it takes {}.", function, misfits[0].shape, takes);
  }
  return fmt::format("{}() takes {}, not {}.", function, takes, givenText(args, kwargs, forms[0].implicit));
}

PyObject* namingDispatcher(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* result = bindingDispatcher(self, args, kwargs);
  if (result != nullptr || !PyErr_ExceptionMatches(PyExc_TypeError)) return result;
  py::error_already_set refused;  // takes the pending error over
  const auto* head = static_cast<const py::detail::function_record*>(
      PyCapsule_GetPointer(self, py::detail::get_function_record_capsule_name()));
  std::string text;
  try {
    // Only the binding's own refusal of the arguments, a plain TypeError it made before any of the function ran.
    const std::string message = py::str(refused.value()).cast<std::string>();
    if (head != nullptr && refused.type().ptr() == PyExc_TypeError &&
        message.starts_with(std::string(head->name) + "(): incompatible ")) {
      text = refusalText(*head, py::reinterpret_borrow<py::tuple>(args),
                         kwargs != nullptr ? py::reinterpret_borrow<py::dict>(kwargs) : py::dict());
    }
  } catch (const py::error_already_set&) {
    text.clear();
  } catch (const std::exception&) {
    text.clear();
  }
  if (text.empty()) {
    PyErr_Clear();
    refused.restore();
    return nullptr;
  }
  try {
    raiseTypeRefusal(text);
  } catch (py::error_already_set& raised) {
    raised.restore();
  }
  return nullptr;
}

void nameIn(py::handle callable) {
  const py::handle function = py::detail::get_function(callable);
  if (!function || !PyCFunction_Check(function.ptr())) return;
  PyObject* self = PyCFunction_GET_SELF(function.ptr());
  if (self == nullptr || !PyCapsule_CheckExact(self)) return;
  const auto capsule = py::reinterpret_borrow<py::capsule>(self);
  if (!py::detail::is_function_record_capsule(capsule)) return;
  auto* record = capsule.get_pointer<py::detail::function_record>();
  if (record == nullptr || record->def == nullptr) return;
  const auto current = reinterpret_cast<Dispatcher>(reinterpret_cast<void (*)()>(record->def->ml_meth));
  if (current == &namingDispatcher) return;
  if (bindingDispatcher == nullptr) bindingDispatcher = current;
  if (current != bindingDispatcher) return;
  record->def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&namingDispatcher));
}

// The values of an object's own attributes (a class's __dict__ is a read-only view, not a dict).
std::vector<py::object> membersOf(py::handle owner) {
  std::vector<py::object> members;
  for (const py::handle item : owner.attr("__dict__").attr("values")()) {
    members.push_back(py::reinterpret_borrow<py::object>(item));
  }
  return members;
}

void nameInClass(py::handle cls) {
  for (const py::object& member : membersOf(cls)) {
    if (py::isinstance<py::staticmethod>(member) || py::hasattr(member, "__func__")) {
      nameIn(member.attr("__func__"));
    } else if (PyObject_TypeCheck(member.ptr(), &PyProperty_Type)) {
      for (const char* accessor : {"fget", "fset"}) {
        const py::object function = member.attr(accessor);
        if (!function.is_none()) nameIn(function);
      }
    } else {
      nameIn(member);
    }
  }
}

// `visited`: the modules gone through already, each once, so that submodules that hold one another (or one
// held under two names) end the walk.
void nameInModule(py::handle module, const std::string& prefix, std::set<PyObject*>& visited) {
  if (!visited.insert(module.ptr()).second) return;
  for (const py::object& member : membersOf(module)) {
    if (PyModule_Check(member.ptr())) {
      const std::string name = py::str(member.attr("__name__")).cast<std::string>();
      if (name.starts_with(prefix + ".")) nameInModule(member, prefix, visited);
    } else if (PyType_Check(member.ptr())) {
      const py::object owner = py::getattr(member, "__module__", py::none());
      if (!owner.is_none() && py::str(owner).cast<std::string>().starts_with(prefix)) nameInClass(member);
    } else {
      nameIn(member);
    }
  }
}

}  // namespace

void nameArgumentsInTypeErrors(py::module_& module) {
  std::set<PyObject*> visited;
  nameInModule(module, py::str(module.attr("__name__")).cast<std::string>(), visited);
}

void nameArgumentsInTypeErrorsOf(py::handle function) {
  nameIn(function);
}

}  // namespace oxmira::python
