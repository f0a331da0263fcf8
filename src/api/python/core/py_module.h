#pragma once
// ModuleBase and the module classes: thin handles onto modules that run in the API session of the
// vxDAQServer object that created them. A module object holds the session weakly, the module's handle in a
// shared holder and the server's alive flag. Every call checks the flag and the handle, then holds a strong
// reference to the session and a copy of the handle holder for its whole duration, so a call that runs without
// the interpreter lock never sees either freed (by `clear` or by the server object going away on another
// thread).
//
// A module works through a connection of its own, and the module serialises its callers itself (its API lock,
// whose wait Ctrl-C ends): module calls do not queue for the server's session, so `finished()`, `progress()`
// and a module's gets answer at once while another thread's call to the server waits for a slow or stopped
// server. A signal handler's call into a module whose call its own thread is in the middle of is refused, as
// the server refuses a handler's call inside its thread's call.

#include <cstdint>
#include <memory>
#include <string>

#include <pybind11/pybind11.h>

#include "api/common/module_names.h"
#include "api/python/core/py_daq_server.h"

namespace oxmira::python {

class PyModuleBase {
 public:
  // What one call holds: the session and the handle, both kept alive until the call ends.
  struct Call {
    std::shared_ptr<PySession> session;
    std::shared_ptr<const uint64_t> handle;
    ApiSession& api() const;
    uint64_t id() const { return *handle; }
    // Runs `action` without the interpreter lock (see above).
    template <typename Action>
    decltype(auto) run(Action&& action) const;
  };

  // `className` and `factory` name the module in the refusal of a call after `clear` ("SweeperModule",
  // "sweep"); a module without its own class leaves them empty.
  PyModuleBase(const std::shared_ptr<PySession>& session, uint64_t handle, std::shared_ptr<PyDaqServerAlive> alive,
               std::string className = {}, std::string factory = {});
  PyModuleBase(const PyModuleBase&) = default;
  PyModuleBase(PyModuleBase&&) noexcept = default;
  PyModuleBase& operator=(const PyModuleBase&) = delete;
  PyModuleBase& operator=(PyModuleBase&&) = delete;
  // A live object that is the last holder of its handle ends the module, as `clear` would; errors are logged.
  virtual ~PyModuleBase();

  // Throws "Main oxmira.core interface was removed. Calls to module are illegal." once the server is gone.
  void checkIsAlive() const;
  // The alive check, then the refusal of a cleared object ("This SweeperModule was cleared: ..."); the session
  // and handle held for the call.
  Call call() const;
  // Ends the module and empties the handle; does nothing on a cleared object.
  void clear();

 private:
  [[noreturn]] void refuseCleared() const;
  // `clear`, ending the module by `how` (ApiSession::clear, or releaseModule as the object goes).
  void end(void (ApiSession::*how)(VXModuleHandle));

  std::weak_ptr<PySession> session_;
  std::shared_ptr<const uint64_t> handle_;
  std::shared_ptr<PyDaqServerAlive> alive_;
  std::string className_;
  std::string factory_;
};

// The module calls the calling thread is in, innermost first; a call inside a call of the same module (a signal
// handler's, run by an interruption check of the outer call) is refused.
class ModuleCallScope {
 public:
  // Throws the refusal when this thread is in a call of the module already.
  ModuleCallScope(const ApiSession& session, uint64_t handle);
  ~ModuleCallScope();
  ModuleCallScope(const ModuleCallScope&) = delete;
  ModuleCallScope& operator=(const ModuleCallScope&) = delete;

 private:
  const ApiSession* session_;
  uint64_t handle_;
  ModuleCallScope* outer_;
};

template <typename Action>
decltype(auto) PyModuleBase::Call::run(Action&& action) const {
  return withoutGil([&]() -> decltype(auto) {
    const ModuleCallScope scope(session->api, *handle);
    return std::forward<Action>(action)();
  });
}

// One class per offered module kind; no state of its own.
template <CoreModuleType Kind>
class PyModule : public PyModuleBase {
 public:
  using PyModuleBase::PyModuleBase;
  explicit PyModule(PyModuleBase&& base) : PyModuleBase(std::move(base)) {}
};

// Wraps a module that already runs in the server's session (handle from ApiSession::makeModule); the names as
// for PyModuleBase.
PyModuleBase wrapModule(const PyDaqServer& server, uint64_t handle, std::string className = {},
                        std::string factory = {});

// Registers ModuleBase, the fourteen module classes, and the factory methods (with the deprecated overloads)
// on vxDAQServer.
void registerModules(pybind11::module_& module, pybind11::class_<PyDaqServer>& server);

}  // namespace oxmira::python
