#pragma once
// The tasks that apply an API value to a module parameter on the module thread. An API set is queued as one
// such task; the parameter's kind decides whether the value is taken (converted where the kinds differ) or
// refused with VXTypeMismatchException "Cannot set a <value kind> to a <parameter type> module parameter for
// the node <path> (the value given: <value>).", when the task is made, so that a value of the wrong kind is
// refused by the set itself, not by the next call into the module.

#include <complex>
#include <cstdint>
#include <memory>
#include <string>

#include "modules/common/module_param.h"

namespace oxmira {

class Task;

namespace detail {
// The task that sets `value`; a value of a kind the parameter does not take throws the refusal above at once,
// and no task is made.
std::unique_ptr<Task> wrapSetCommand(std::shared_ptr<ModuleParam> param, std::string value);
std::unique_ptr<Task> wrapSetCommand(std::shared_ptr<ModuleParam> param, int64_t value);
std::unique_ptr<Task> wrapSetCommand(std::shared_ptr<ModuleParam> param, double value);
std::unique_ptr<Task> wrapSetCommand(std::shared_ptr<ModuleParam> param, CoreVectorData value);
std::unique_ptr<Task> wrapSetCommand(std::shared_ptr<ModuleParam> param, const std::complex<double>& value);
}  // namespace detail

}  // namespace oxmira
