#pragma once
// The `errors` submodule: the package's exception classes and the one translation of native exceptions into
// them. Every class carries the arguments (message, code); `str()` gives the message and the read-only
// property `code` the result code.
//
//   makeErrorModule(m);            // early in the module definition: classes exist before any method raises
//   ...                            // register every class and function
//   registerErrorTranslator();     // last, so that it runs before every other translator
//
// The translator maps the system's exceptions by result code, std::bad_alloc to MemoryError and any other
// native exception to CoreError; errors of the binding layer itself (a set Python error, its cast and
// built-in errors) pass through unchanged.

#include <cstdint>
#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

namespace oxmira::python {

// Builds the submodule `errors` of `module`, creating the classes once per process, and switches the message
// format of client exceptions to the bracketed form.
pybind11::module_ makeErrorModule(pybind11::module_& module);

// Registers the translation of native exceptions ahead of every translator registered before it.
void registerErrorTranslator();

// The class of `errors` that a result code selects (CoreError for codes it does not list).
pybind11::handle errorClassForCode(uint32_t code);

// Sets the Python error of the class the code selects, with (message decoded with replacement, code), and
// throws the binding layer's exception that carries it.
[[noreturn]] void raiseCoreError(uint32_t code, std::string_view message);

// Sets the Python error of the code's class without throwing (for translators and destructors).
void setCoreError(uint32_t code, std::string_view message) noexcept;

// Raises errors.TypeError, the refusal of a value of a type that the node or the call does not take (a subclass of
// the builtin TypeError and of InvalidArgumentError), with `text` in the form of the client errors ("<text>
// [vx:api:32796]", code 0x801C).
[[noreturn]] void raiseTypeRefusal(const std::string& text);

// Raises errors.ValueError, the refusal of a value out of the range that the argument or the node takes (a
// subclass of the builtin ValueError and of InvalidArgumentError), with `text` and code 0x801F.
[[noreturn]] void raiseValueRefusal(const std::string& text);

}  // namespace oxmira::python
