/*
 * Binds modules to Python: the classes take their methods from one shared template, and factories
 * on the server object make a module in the session and wrap its handle. A Python call pins
 * session and handle in a Call, does its work inside run without the interpreter lock, and
 * converts to and from Python objects outside run, where the lock is held. ModuleCallScope keeps a
 * chain of running calls per thread, so that re-entry into the same module is refused. Classes
 * have to be registered before the factories, which read the class names back from pybind11.
 */
#include "api/python/core/py_module.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <pybind11/stl.h>

#include "api/session/api_session.h"
#include "api/python/common/py_arguments.h"
#include "api/python/core/py_daq_server.h"
#include "api/python/core/py_module_docs.h"
#include "api/python/core/py_values.h"
#include "api/python/data/py_data.h"
#include "errors/exception.h"
#include "logging/exception_logging.h"
#include "logging/log_record.h"
#include "logging/logger.h"

namespace py = pybind11;

namespace oxmira::python {
namespace module_detail {

// Raised both when the alive flag is down and when the weak session can no longer be locked, so a
// caller sees one text for either.
constexpr const char* kServerRemoved = "Main oxmira.core interface was removed. Calls to module are illegal.";
constexpr const char* kDeprecatedCreation =
    "Use of arguments during module creation is deprecated, timeout value ignored.";
constexpr const char* kRecorderSettings =
    "For duration and flags set 'buffersize' and 'flags' params on the created module.";
// How long a module cleared at interpreter shutdown waits for another call of its session to end.
constexpr std::chrono::milliseconds kShutdownClearWait{1000};
constexpr const char* kModuleCallInsideCall =
    "A signal handler's call to a module was refused: it came while this thread's own call to the same module "
    "was under way, which cannot go on before the handler returns. Note in the handler what is to be done, and "
    "do it once the interrupted call has ended.";

// Head of a linked list whose nodes are the ModuleCallScope objects on this thread's stack; null
// outside any module call. Being per thread, it needs no lock.
thread_local ModuleCallScope* innermostModuleCall = nullptr;

// Sets one parameter of the module per alternative.
struct SetModuleVisitor {
  // A reference only: the visitor is a temporary that must not outlive the Call it was made from.
  const PyModuleBase::Call& call;

  // Python text arrives as a wide string, while the session takes UTF-8.
  void operator()(const PathValue<std::wstring>& v) const {
    call.api().setString(call.id(), v.path, wideToUtf8(v.value));
  }
  void operator()(const PathValue<double>& v) const { call.api().setDouble(call.id(), v.path, v.value); }
  void operator()(const PathValue<std::complex<double>>& v) const {
    call.api().setComplex(call.id(), v.path, v.value);
  }
  void operator()(const PathValue<int64_t>& v) const { call.api().setInt(call.id(), v.path, v.value); }
  void operator()(const PathValue<VXVectorRef>& v) const {
    call.api().setVector(call.id(), v.path, v.value.data, v.value.elementType, v.value.count);
  }
};

// Applies already converted values in order within one run, so the interpreter lock is dropped
// once for the whole list and no Python object is touched. If one set throws, the earlier ones
// stay in effect and the later ones are not tried.
void applyModuleSets(const PyModuleBase& module, const std::vector<AnyPathValue>& values) {
  const auto call = module.call();
  call.run([&] {
    for (const auto& value : values) std::visit(SetModuleVisitor{call}, value);
  });
}

// Subscribes or unsubscribes one path at a time, in sequence order.
template <typename Apply>
void walkModulePaths(const PyModuleBase& module, py::handle path, Apply apply) {
  // Comes before the path is looked at, so that a removed server is reported rather than a bad
  // argument.
  module.checkIsAlive();
  applyToPaths(path, [&](py::handle element) {
    auto text = pyTryCast<std::string>(element);
    if (!text) return false;
    // A new Call for every path: the cast above needs the interpreter lock, which run gives up. If
    // another thread clears the module between two paths, the next path is refused, and the paths
    // already applied stay applied.
    const auto call = module.call();
    call.run([&] { apply(call, *text); });
    return true;
  });
}

// The module parameter a set addresses, looked up only for the refusal of a value it does not take.
NodeKindLookup moduleNodeKinds(const PyModuleBase& module) {
  // Holds the module by reference, so it is good only while the set that uses it runs. It makes a
  // module call of its own and therefore must be used outside run: inside one, ModuleCallScope
  // would refuse it as a second call of the same module.
  return [&module](const std::string& path) {
    const auto c = module.call();
    return nodeKindFromListing(c.run([&] { return c.api().listNodesJson(c.id(), path, 0); }));
  };
}

// Registers the methods that `docs` words, each with its text: all of them on ModuleBase, again on a module
// class where its documentation differs.
template <typename Class>
void defModuleMethods(Class& cls, const ModuleClassDocs& docs) {
  using M = const PyModuleBase&;
  using Method = ModuleMethod;
  // The Python name is passed apart from the Method because setOne and setMany are both "set". On
  // a derived class pybind11 hides the base's overloads of a name instead of extending them, so a
  // class that registers one of the two must register the other as well, or the base's form can no
  // longer be called on it.
  const auto def = [&](Method method, const char* name, auto&& function, auto... extra) {
    if (docs.registers(method)) cls.def(name, std::forward<decltype(function)>(function), extra..., docs.text(method));
  };
  def(Method::execute, "execute", [](M m) { const auto c = m.call(); c.run([&] { c.api().execute(c.id()); }); });
  def(Method::trigger, "trigger", [](M m) { const auto c = m.call(); c.run([&] { c.api().trigger(c.id()); }); });
  def(Method::finished, "finished",
      [](M m) { const auto c = m.call(); return c.run([&] { return c.api().finished(c.id()); }); });
  def(Method::finish, "finish", [](M m) { const auto c = m.call(); c.run([&] { c.api().finish(c.id()); }); });
  // The number is fetched without the interpreter lock; the Python object is built only after run
  // has returned and the lock is held again. The methods below that return PyData keep the same
  // order.
  def(Method::progress, "progress", [](M m) {
    const auto c = m.call();
    const double progress = c.run([&] { return c.api().progress(c.id()); });
    return PyData(progress).object();
  });
  // Takes the module by non-const reference, unlike its neighbours, because clearing empties the
  // object's handle.
  def(Method::clear, "clear", [](PyModuleBase& m) { m.clear(); });
  def(
      Method::read, "read",
      [](M m, bool flat) {
        const auto c = m.call();
        CoreNodeTree tree;
        // The tree lives outside the lambda so that read can fill it without the lock and the
        // conversion can then move it out.
        c.run([&] { c.api().read(c.id(), tree); });
        return PyData(std::move(tree), flat, false).object();
      },
      py::arg("flat") = false);
  def(
      Method::get, "get",
      [](M m, const std::string& path, bool flat) {
        const auto c = m.call();
        CoreNodeTree tree = c.run([&] { return c.api().get(c.id(), path); });
        return PyData(std::move(tree), flat, false).object();
      },
      py::arg("path"), py::arg("flat") = false);
  def(
      Method::getInt, "getInt",
      [](M m, const std::string& path) {
        const auto c = m.call();
        return c.run([&] { return c.api().getInt(c.id(), path); });
      },
      py::arg("path"));
  def(
      Method::getDouble, "getDouble",
      [](M m, const std::string& path) {
        const auto c = m.call();
        return c.run([&] { return c.api().getDouble(c.id(), path); });
      },
      py::arg("path"));
  // One function under two names, so getString and getStringUnicode cannot drift apart.
  const auto getString = [](M m, const std::string& path) {
    const auto c = m.call();
    return PyData(c.run([&] { return c.api().getString(c.id(), path); })).object();
  };
  def(Method::getString, "getString", getString, py::arg("path"));
  def(Method::getStringUnicode, "getStringUnicode", getString, py::arg("path"));
  def(
      Method::setOne, "set",
      [](M m, const std::string& path, py::object value) {
        // Conversion may call the module to look up a node kind, and it finishes before
        // applyModuleSets starts. A value that cannot be converted thus leaves the module
        // unchanged.
        m.checkIsAlive();
        std::vector<AnyPathValue> values;
        values.push_back(pyObjectToPathValue(path, value, moduleNodeKinds(m)));
        applyModuleSets(m, values);
      },
      py::arg("path"), py::arg("value"));
  // Told apart from the form above by the number of arguments: set("a", 1) lands there, set([("a",
  // 1)]) here.
  def(
      Method::setMany, "set",
      [](M m, py::object items) {
        m.checkIsAlive();
        // The whole list is converted before the first set: if the third of three items fails
        // conversion, the first two are not applied either.
        applyModuleSets(m, pyArrayToPathValues(items, moduleNodeKinds(m)));
      },
      py::arg("items"));
  def(
      Method::subscribe, "subscribe",
      [](M m, py::object path) {
        walkModulePaths(m, path,
                        [](const PyModuleBase::Call& c, const std::string& p) { c.api().subscribe(c.id(), p); });
      },
      py::arg("path"));
  def(
      Method::unsubscribe, "unsubscribe",
      [](M m, py::object path) {
        walkModulePaths(m, path,
                        [](const PyModuleBase::Call& c, const std::string& p) { c.api().unsubscribe(c.id(), p); });
      },
      py::arg("path"));
  // The keyword of the argument comes from the class table: DeviceSettingsModule and AwgModule
  // take path=, while the other rows leave it at filename=. Renaming it there breaks scripts that
  // pass it by keyword.
  def(
      Method::save, "save",
      [](M m, const std::string& filename) {
        const auto c = m.call();
        c.run([&] { c.api().save(c.id(), filename); });
      },
      py::arg(docs.saveArgument));
  def(
      Method::help, "help",
      [](M m, const std::string& path) {
        const auto c = m.call();
        // The text is fetched first, without the interpreter lock, and printed once the lock is
        // back.
        printText(c.run([&] { return c.api().nodeHelp(c.id(), path); }));
      },
      py::arg("path") = "*");
  def(
      Method::listNodes, "listNodes",
      [](M m, const std::string& path, py::args args, py::kwargs kwargs) {
        m.checkIsAlive();
        // The flags are read from Python arguments, so this must happen before run lets go of the
        // interpreter lock.
        const uint32_t flags = listingFlags(args, kwargs, 0x2, ~0u, "listNodes", "arguments");
        const auto c = m.call();
        py::list list;
        // The lambda returns the vector by value and the loop keeps it alive; run has ended by the
        // first pass, so appending to the Python list happens with the lock held.
        for (const auto& text : c.run([&] { return c.api().listNodes(c.id(), path, flags); })) {
          list.append(PyData(text).object());
        }
        return list;
      },
      py::arg("path"));
  def(
      Method::listNodesJSON, "listNodesJSON",
      [](M m, const std::string& path, py::args args, py::kwargs kwargs) {
        m.checkIsAlive();
        const uint32_t flags = listingFlags(args, kwargs, 0x0, ~0x7u, "listNodesJSON", "arguments");
        const auto c = m.call();
        return PyData(c.run([&] { return c.api().listNodesJson(c.id(), path, flags); })).object();
      },
      py::arg("path"));
}

// Pairs a kind with the name its class gets in Python. That name is later read back through
// __name__ for help texts and refusals, so it is spelled only here.
struct ModuleClassRow {
  CoreModuleType kind;
  const char* className;
};

// Registration order of the classes.
constexpr ModuleClassRow kModuleClasses[] = {
    {CoreModuleType::Trigger, "RecorderModule"},
    {CoreModuleType::Sweep, "SweeperModule"},
    {CoreModuleType::ZoomFFT, "ZoomFFTModule"},
    {CoreModuleType::DeviceSettings, "DeviceSettingsModule"},
    {CoreModuleType::PidAdvisor, "PidAdvisorModule"},
    {CoreModuleType::PrecompensationAdvisor, "PrecompensationAdvisorModule"},
    {CoreModuleType::AwgModule, "AwgModule"},
    {CoreModuleType::ImpedanceModule, "ImpedanceModule"},
    {CoreModuleType::MultiDeviceSyncModule, "MultiDeviceSyncModule"},
    {CoreModuleType::ScopeModule, "ScopeModule"},
    {CoreModuleType::DataAcquisitionModule, "DataAcquisitionModule"},
    {CoreModuleType::DataStreamingModule, "DataStreamingModule"},
    {CoreModuleType::TimelineModule, "TimelineModule"},
    {CoreModuleType::QuantumAnalyzerModule, "QuantumAnalyzerModule"},
};

// The kinds that get a factory, in registration order.
constexpr CoreModuleType kPythonModules[] = {
    CoreModuleType::Sweep,
    CoreModuleType::ZoomFFT,
    CoreModuleType::Trigger,
    CoreModuleType::PidAdvisor,
    CoreModuleType::PrecompensationAdvisor,
    CoreModuleType::DeviceSettings,
    CoreModuleType::AwgModule,
    CoreModuleType::ImpedanceModule,
    CoreModuleType::MultiDeviceSyncModule,
    CoreModuleType::ScopeModule,
    CoreModuleType::DataAcquisitionModule,
    CoreModuleType::QuantumAnalyzerModule,
    CoreModuleType::TimelineModule,
    CoreModuleType::DataStreamingModule,
};

// Turns a raw handle into the typed object. The class for Kind has to be registered already, since
// py::type::of fails for a type pybind11 does not know.
template <CoreModuleType Kind>
PyModule<Kind> wrapPyModule(const PyDaqServer& server, uint64_t handle) {
  const auto className = py::type::of<PyModule<Kind>>().attr("__name__").template cast<std::string>();
  return PyModule<Kind>(wrapModule(server, handle, className, getModuleApiName(Kind, ApiType::Python)));
}

template <CoreModuleType Kind>
PyModule<Kind> makePyModule(PyDaqServer& server) {
  // Holds the session strongly while the module is made. Unlike later module calls, creation goes
  // through withSession, the server session's own path.
  const auto session = server.sharedSession();
  const uint64_t handle = withSession(*session, [&] { return session->api.makeModule(Kind); });
  return wrapPyModule<Kind>(server, handle);
}

// Calls `action` with the kind as a compile-time constant; a kind without a class raises the unknown-module
// error.
template <typename Action, uint32_t... Kinds>
void dispatchOnKind(CoreModuleType kind, Action&& action, std::integer_sequence<uint32_t, Kinds...>) {
  // The fold compares kind with each listed value and runs the action on the match. The action is
  // instantiated for every listed kind, so it must compile for all of them, even though at most
  // one runs.
  bool found = false;
  (((static_cast<uint32_t>(kind) == Kinds) ? (action(std::integral_constant<CoreModuleType, CoreModuleType(Kinds)>{}),
                                               found = true)
                                           : false),
   ...);
  if (!found) {
    // Reached for a number outside the list: kind 3, for example, matches nothing and raises
    // "Request to create unknown module (type 3).".
    throwWithLocation(Exception(fmt::format("Request to create unknown module (type {}).", static_cast<uint32_t>(kind))));
  }
}

template <typename Action>
void dispatchOnPyModuleType(CoreModuleType kind, Action&& action) {
  // The numeric values of the kinds that have a class; 3 and 7 are absent. A kind added to the
  // class or factory table needs its value here too, or registerModules throws while the module is
  // being imported.
  dispatchOnKind(kind, std::forward<Action>(action), std::integer_sequence<uint32_t, 0, 1, 2, 4, 5, 6, 8, 9, 10, 11,
                                                                              12, 13, 14, 15>{});
}

// Tells the user by a Python warning and a log record; with logging off, stderr takes the place of
// the log.
void warnDeprecatedModuleCreationArgs() {
  const std::string warning = std::string("Warning: ") + kDeprecatedCreation;
  warnDeprecated(warning.c_str());
  logging::detail::LogRecord(logging::Severity::warning) << kDeprecatedCreation;
  if (!logging::isLoggingEnabled()) std::fprintf(stderr, "%s\n", warning.c_str());
}

// Adds one argument-free factory per kind, then overloads of some names that still accept the old
// arguments.
void defMakeModuleMethods(py::class_<PyDaqServer>& server) {
  for (const CoreModuleType kind : kPythonModules) {
    dispatchOnPyModuleType(kind, [&](auto constant) {
      // Taken from the type of the argument, because the kind must be a constant expression to
      // name PyModule<Kind>.
      constexpr CoreModuleType Kind = decltype(constant)::value;
      const std::string name = getModuleApiName(Kind, ApiType::Python);
      const auto className = py::type::of<PyModule<Kind>>().attr("__name__").template cast<std::string>();
      const std::string doc = fmt::format(
          "Creates a {} object, starts a thread for running the asynchronous module, and returns the created "
          "module instance.",
          className);
      // pybind11 keeps its own copies of name and text, so the local strings may end with this
      // pass.
      server.def(name.c_str(), &makePyModule<Kind>, doc.c_str());
    });
  }
  // Unlike the other deprecated forms, this one cannot fall back on makePyModule, because duration
  // and flags still have to reach the session. The flags default to 1; the timeout is accepted and
  // dropped.
  server.def(
      "record",
      [](PyDaqServer& s, double duration, RangedInt<"timeout_ms", uint32_t> /*timeoutMs*/,
         RangedInt<"flags", uint32_t> flags) {
        warnDeprecatedModuleCreationArgs();
        logging::detail::LogRecord(logging::Severity::warning) << kRecorderSettings;
        if (!logging::isLoggingEnabled()) {
          std::fprintf(stderr, "Warning: %s\n         %s\n", kDeprecatedCreation, kRecorderSettings);
        }
        const auto session = s.sharedSession();
        const uint64_t handle =
            withSession(*session, [&] { return session->api.record_deprecated(duration, flags); });
        return wrapPyModule<CoreModuleType::Trigger>(s, handle);
      },
      py::arg("duration_s"), py::arg("timeout_ms"), py::arg("flags") = RangedInt<"flags", uint32_t>{1},
      "Deprecated: creates a RecorderModule with the duration and flags given; set 'buffersize' and 'flags' on "
      "the created module instead. timeout_ms is ignored.");
  // Adds an overload beside the argument-free factory of the same name: sweep() and sweep(1000)
  // make the same module, the second after a warning.
  const auto defDeprecated = [&](const char* name, auto constant) {
    constexpr CoreModuleType Kind = decltype(constant)::value;
    server.def(
        name,
        [](PyDaqServer& s, RangedInt<"timeout_ms", int64_t> /*timeoutMs*/) {
          warnDeprecatedModuleCreationArgs();
          return makePyModule<Kind>(s);
        },
        py::arg("timeout_ms"), "Deprecated: the same as the call without arguments; timeout_ms is ignored.");
  };
  defDeprecated("sweep", std::integral_constant<CoreModuleType, CoreModuleType::Sweep>{});
  defDeprecated("zoomFFT", std::integral_constant<CoreModuleType, CoreModuleType::ZoomFFT>{});
  defDeprecated("deviceSettings", std::integral_constant<CoreModuleType, CoreModuleType::DeviceSettings>{});
  defDeprecated("pidAdvisor", std::integral_constant<CoreModuleType, CoreModuleType::PidAdvisor>{});
}

}  // namespace module_detail

// Walks the whole chain, not just its head: if a handler inside a call of module A calls B, and A
// is then called again, the match is found one step further out. A module is identified by session
// and handle together, as equal handles may occur in two sessions. The head is moved only after
// the check, because a constructor that throws gets no destructor call to put it back.
ModuleCallScope::ModuleCallScope(const ApiSession& session, uint64_t handle)
    : session_(&session), handle_(handle), outer_(module_detail::innermostModuleCall) {
  for (const ModuleCallScope* scope = outer_; scope != nullptr; scope = scope->outer_) {
    if (scope->session_ == session_ && scope->handle_ == handle_) {
      throwGeneralError(module_detail::kModuleCallInsideCall);
    }
  }
  module_detail::innermostModuleCall = this;
}

// Scopes are locals and end in reverse order, so restoring the outer one is enough to unlink this
// one.
ModuleCallScope::~ModuleCallScope() {
  module_detail::innermostModuleCall = outer_;
}

ApiSession& PyModuleBase::Call::api() const {
  return session->api;
}

// Only the session is held weakly, so a module left over in Python does not keep a deleted
// server's session alive. Copies of the object share the one handle holder, which lets its use
// count tell whether others still hold it.
PyModuleBase::PyModuleBase(const std::shared_ptr<PySession>& session, uint64_t handle,
                           std::shared_ptr<PyDaqServerAlive> alive, std::string className, std::string factory)
    : session_(session),
      handle_(std::make_shared<const uint64_t>(handle)),
      alive_(std::move(alive)),
      className_(std::move(className)),
      factory_(std::move(factory)) {}

PyModuleBase::~PyModuleBase() {
  // Skips objects that do not own the last handle: a cleared one, one whose copy or running Call
  // still holds it, and one that was moved from. The last case matters in wrapPyModule, where the
  // temporary base is destroyed right after its members moved into the typed object and must not
  // end the new module.
  if (!alive_ || !alive_->isAlive() || !handle_ || handle_.use_count() != 1) return;
  // Nothing may leave a destructor, as that would terminate the process, and end can throw, for
  // instance when the session is already gone.
  try {
    end(&ApiSession::releaseModule);
  } catch (const std::exception& e) {
    logging::detail::LogRecord(logging::Severity::warning) << "A deleted module could not be ended: " << e.what();
  } catch (...) {
    logging::detail::LogRecord(logging::Severity::warning) << "A deleted module could not be ended.";
  }
}

void PyModuleBase::checkIsAlive() const {
  // The flag pointer is null only in an object that was moved from, which counts as dead here.
  if (!alive_ || !alive_->isAlive()) throwWithLocation(Exception(module_detail::kServerRemoved));
}

// The order decides the message: a removed server is reported before a cleared object. The
// returned Call owns a session reference and a copy of the handle holder, so it stays usable even
// if this object is cleared meanwhile.
PyModuleBase::Call PyModuleBase::call() const {
  checkIsAlive();
  if (!handle_) refuseCleared();
  auto session = session_.lock();
  if (!session) throwWithLocation(Exception(module_detail::kServerRemoved));
  return Call{std::move(session), handle_};
}

// With "SweeperModule" and "sweep" the text names the class and ends in "make a new one with
// vxDAQServer.sweep() to go on."; with both names empty it says "This module" and "make a new one
// to go on."
void PyModuleBase::refuseCleared() const {
  const std::string module = className_.empty() ? "module" : className_;
  const std::string again = factory_.empty() ? "make a new one" : "make a new one with vxDAQServer." + factory_ + "()";
  throwWithLocation(Exception("This " + module + " was cleared: clear() ended its module, which takes no more calls; " +
                              again + " to go on."));
}

void PyModuleBase::clear() {
  end(&ApiSession::clear);
}

void PyModuleBase::end(void (ApiSession::*how)(VXModuleHandle)) {
  // Checked before the handle, so a second clear does nothing while the server lives but still
  // raises once it is gone.
  checkIsAlive();
  if (!handle_) return;
  const auto c = call();
  // Stopping the module joins its thread; other Python threads run meanwhile, except at interpreter shutdown.
  if (_Py_IsFinalizing() == 0 && PyGILState_Check() != 0) {
    // Goes through run and so through ModuleCallScope: a signal handler cannot clear the module
    // whose call it interrupted.
    c.run([&] { (c.api().*how)(c.id()); });
  } else {
    // The interpreter lock stays with this thread, and a daemon thread may still be inside a call of this
    // session (it lets go of the session before it asks for the interpreter lock again): the module is
    // cleared as the session's only caller. A call that does not end in time leaves the module to the end of
    // the session or of the process.
    std::unique_lock lock(c.session->calls, std::defer_lock);
    // Waits at most kShutdownClearWait, one second, so that interpreter shutdown cannot hang on a
    // call that never ends.
    if (lock.try_lock_for(module_detail::kShutdownClearWait)) {
      (c.api().*how)(c.id());
    } else {
      logging::detail::LogRecord(logging::Severity::debug)
          << "A module is left to its session's end: another call of the session is still running.";
    }
  }
  // Reached only if ending did not throw; after an error the handle stays and clear can be tried
  // again. After the timeout above it is emptied too, so the object counts as cleared although its
  // module still runs.
  handle_.reset();
}

// Shares the server's alive flag, so that when the server goes, its modules turn dead together.
PyModuleBase wrapModule(const PyDaqServer& server, uint64_t handle, std::string className, std::string factory) {
  return PyModuleBase(server.sharedSession(), handle, server.alive(), std::move(className), std::move(factory));
}

namespace module_detail {

// "<SweeperModule device dev1234>": the class and the device the module works on; a cleared module, one whose
// server is gone and one without a device say so instead.
std::string moduleRepr(py::handle self) {
  // Read from the object's actual Python type, so a subclass written in Python shows its own name.
  const std::string name = py::type::handle_of(self).attr("__name__").cast<std::string>();
  const auto& module = self.cast<const PyModuleBase&>();
  // Optional because the Call is built inside the try but needed after it.
  std::optional<PyModuleBase::Call> c;
  try {
    c.emplace(module.call());
  } catch (const Exception&) {
    // call refuses for two reasons with the same exception type; asking for the alive state alone
    // tells a cleared module from one whose server is gone.
    bool alive = true;
    try {
      module.checkIsAlive();
    } catch (const Exception&) {
      alive = false;
    }
    return "<" + name + (alive ? " cleared>" : ", its server gone>");
  }
  // Read without a get: an error a set left for the next call stays for it, and a sweeper without its device,
  // which refuses every get, shows that it has none.
  std::optional<std::string> device;
  try {
    device = c->run([&] { return c->api().requestedString(c->id(), "device"); });
  } catch (const VXInterruptException&) {
    // An interruption must reach Python and not be swallowed as a missing device.
    throw;
  } catch (const Exception&) {
  }
  if (!device) return "<" + name + ">";
  // An empty string means the module answered but has no device yet; when nothing could be read,
  // the line above shows the class name alone.
  return "<" + name + (device->empty() ? " device not set>" : " device " + *device + ">");
}

}  // namespace module_detail

// The order matters: pybind11 needs the base class before the derived ones, and the factories need
// the finished classes.
void registerModules(py::module_& module, py::class_<PyDaqServer>& server) {
  py::class_<PyModuleBase> base(module, "ModuleBase");
  // The base registers the full set of methods, so a class whose own docs leave some out still
  // inherits them.
  module_detail::defModuleMethods(base, moduleClassDocs(std::nullopt));
  // Defined once on the base and inherited; it takes the bare handle because it needs the Python
  // type as well as the C++ object.
  base.def(
      "__repr__", [](py::handle self) { return module_detail::moduleRepr(self); },
      "The module's class and the device it works on: <SweeperModule device dev1234>.");
  for (const auto& row : module_detail::kModuleClasses) {
    module_detail::dispatchOnPyModuleType(row.kind, [&](auto constant) {
      constexpr CoreModuleType Kind = decltype(constant)::value;
      py::class_<PyModule<Kind>, PyModuleBase> cls(module, row.className);
      // Methods registered again here hide the base's of the same name, which is how a class gets
      // its own help text for the same behaviour.
      module_detail::defModuleMethods(cls, moduleClassDocs(Kind));
      // pydoc reads a class's own text as a string: it is made here, from each module built once and never
      // started.
      cls.attr("__doc__") = py::str(moduleClassText(Kind));
    });
  }
  module_detail::defMakeModuleMethods(server);
}

}  // namespace oxmira::python
