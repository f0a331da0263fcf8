#pragma once
// Arguments that no form of a function takes, told in the package's words: the binding's own refusal (a builtin
// TypeError that lists every overload's signature and what it was invoked with) becomes errors.TypeError naming
// the argument and what it takes, or the keyword it does not know.
//
//   nameArgumentsInTypeErrors(module);   // last in the module definition, once every function is registered
//   vxDAQServer(host, port, "6")   ->  errors.TypeError: api_level must be an int, got '6'.
//   server.getDouble(pth=path)     ->  errors.TypeError: getDouble() got an unexpected keyword argument 'pth';
//                                      it takes (path).
//
// Each function of the module, of its submodules and of their classes is called through a dispatcher that hands
// the call to the binding's and only looks at its result when the binding refused the arguments; a call that
// runs costs one more indirect call.

#include <string>
#include <vector>

#include <pybind11/pybind11.h>

namespace oxmira::python {

// Names the refused argument in every function reachable from `module`.
void nameArgumentsInTypeErrors(pybind11::module_& module);
// The same for one function of the binding that no attribute holds (one that a faster entry calls).
void nameArgumentsInTypeErrorsOf(pybind11::handle function);

namespace argument_errors_detail {

// One parameter of a signature text of the binding: "api_level: int = 6" gives (api_level, int, 6); "*args" and
// "**kwargs" keep their stars in the name and have no type.
struct Parameter {
  std::string name;
  std::string type;
  std::string defaultValue;
  bool hasDefault = false;
};

// The parameters of "(self: X, path: str, flat: bool = False) -> dict", in order; types may nest brackets.
std::vector<Parameter> parametersOf(const std::string& signature);

}  // namespace argument_errors_detail

}  // namespace oxmira::python
