/*
 * Compiles Tarv text for Python callers, in this module or through a separately installed package.
 * A call first converts its Python arguments to C++ strings under the interpreter lock, compiles
 * with the lock released, then turns warnings and JSON output back into Python objects. On an
 * interruptible thread the compile moves to a worker that writes result, failure and warnings into
 * the waiting thread's variables, so the worker is joined before they are read or go out of scope.
 * Registration decides whether the public name compiles directly or tries the package first.
 */
#include "api/python/core/py_compile_tarv.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/common/compile_tarv.h"
#include "api/python/common/py_arguments.h"
#include "api/python/common/py_error.h"
#include "api/python/common/py_gil.h"
#include "api/python/core/py_values.h"
#include "errors/result_codes.h"
#include "threading/interruption.h"
#include "tracing/trace_provider.h"
#include "version/version.h"

namespace oxmira::python {
namespace {

namespace py = pybind11;

// An AWG core index: the compiler counts cores in an int.
using CoreIndex = RangedInt<"index", uint64_t, 0, 2147483647>;

// Ends with a line feed, so the note appended below follows after a blank line as a section of its
// own.
constexpr const char* kBaseDoc = R"(Compile sequencer code for an AWG core.

This function is purely static and needs no active connection to a data server. It has existed since
release 22.08.

Args:
    code: The Tarv program text.
    devtype: The target device type, for example WKFEB8 or KVTUW.
    options: The device's installed options, either as a list or as a text with one option per line, as the
        device's options node returns it. A text that names no option is ignored with a UserWarning that lists
        the options.
    index: The AWG core, 0 to 2147483647. compile_tarv knows no instrument: a core beyond the first of a
        device whose cores are those of its signal outputs (KVTEN, BLQEN, DXREN) compiles with a UserWarning,
        for an instrument with one signal output has core 0 only.

Keyword Args:
    samplerate: The sequencer's sample rate; mandatory for and respected only by WKFEB devices. It should
        match the device's sample clock setting.
    sequencer: One of 'qa', 'sg' or 'auto'; mandatory for KVTUW.
    wavepath: The folder of waveform files; by default the folder that the user interface and the AWG module
        use.
    waveforms: A list of CSV waveform files separated by ';', empty by default, or None to include every CSV
        file in wavepath.
    filename: The name of the ELF file embedded in the image.
    pipeliner: True when the program will run in the AWG pipeliner, whose smaller waveform memory limit makes
        the compilation fail when exceeded. Default False.
    Any other keyword raises errors.InvalidArgumentError naming the keywords above.

Returns:
    A tuple of the ELF image data and a dictionary of compiler output.
)";

const std::string& docWithNote() {
  static const std::string doc = std::string(kBaseDoc) + R"(
Note:
    The same function exists in the package oxmira-tarv-compiler. compile_tarv forwards to that package's
    function of the same name when a compatible version is installed: one whose major and minor numbers equal
    this package's own and whose patch level is at least this package's own. A warning is issued when the
    versions do not match.
)";
  return doc;
}

// The options as one text: a text unchanged, otherwise each element followed by a line feed.
std::string optionsText(const py::object& options) {
  // Tried first because a str is iterable too: the loop below would turn "AB" into "A\nB\n".
  if (std::optional<std::string> text = pyTryCast<std::string>(options)) return *text;
  std::string joined;
  // A list of "AB" and "CD" gives "AB\nCD\n" and an empty list an empty text; an element that does
  // not cast to a string throws.
  for (py::handle element : options) joined += element.cast<std::string>() + "\n";
  return joined;
}

// Whether the separate package's version takes this package's place: the same year and month, at least its
// patch.
bool compatible(const CalVer& theirs) {
  const CalVer own = getKestroVersion();
  // With an own version of 24.10.2, 24.10.2 and 24.10.5 are accepted, while 24.10.1 and 25.1.3 are
  // not.
  return theirs.year() == own.year() && theirs.month() == own.month() && theirs.patch() >= own.patch();
}

// Answers the compiler's looks once the caller asked it to stop.
class CompileCancel final : public CancelCallback {
 public:
  // Relaxed order is enough: the flag publishes no other data, and the worker's results are handed
  // over by the join.
  bool cancel() const override { return cancelled_.load(std::memory_order_relaxed); }
  void set() noexcept { cancelled_.store(true, std::memory_order_relaxed); }

 private:
  std::atomic<bool> cancelled_{false};
};

// compileTarv, interruptible on a thread with an interruption check (the main thread, Ctrl-C): the compile
// runs on a thread of its own while this one asks the check between slices; an interruption cancels the
// compiler, waits the millisecond or so until it has stopped, and ends the call with the interruption.
std::pair<std::string, std::string> compileInterruptibly(const std::string& code, const std::string& devtype,
                                                         const std::string& options, uint64_t index,
                                                         const std::string& kwargs,
                                                         std::vector<std::string>& warnings) {
  // With nobody to ask about interruptions a second thread gains nothing: the compile runs here
  // with an empty cancel callback, and its exceptions propagate directly.
  if (!threading::interruptible()) return compileTarv(code, devtype, options, index, kwargs, {}, &warnings);
  const auto cancel = std::make_shared<CompileCancel>();
  std::pair<std::string, std::string> result;
  std::exception_ptr failure;
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  std::thread compile([&] {
    try {
      result = compileTarv(code, devtype, options, index, kwargs, cancel, &warnings);
    } catch (...) {
      // An exception leaving a thread's function would terminate the process, so it is carried to
      // the waiting thread instead.
      failure = std::current_exception();
    }
    {
      // Set under the mutex, so the waiting thread cannot miss the change between testing `done`
      // and going to sleep.
      const std::lock_guard lock(mutex);
      done = true;
    }
    ended.notify_one();
  });
  std::unique_lock lock(mutex);
  // Ends as soon as `done` is seen; each slice that runs out before that asks the interruption
  // check once.
  while (!ended.wait_for(lock, threading::kInterruptionSlice, [&] { return done; })) {
    // An interruption wins even if the compile finishes during the check: the result is then
    // dropped.
    if (const std::exception_ptr interrupted = threading::interruptionPointUnlocked(lock)) {
      // The worker needs this mutex to set `done`; joining it with the mutex held would deadlock.
      lock.unlock();
      cancel->set();
      // The worker refers to this function's variables, and destroying a thread that was not
      // joined terminates the process. Whatever failure the cancelled compile left is ignored in
      // favour of the interruption.
      compile.join();
      std::rethrow_exception(interrupted);
    }
  }
  lock.unlock();
  compile.join();
  // Read without the mutex: after the join the worker's writes are visible and nobody else touches
  // them.
  if (failure) std::rethrow_exception(failure);
  return result;
}

// Each of the setup's warnings as a UserWarning of the caller's line.
void warnAbout(const std::vector<std::string>& warnings) {
  for (const std::string& warning : warnings) {
    // A filter that makes the warning an error ends the loop at that warning; the rest are not
    // issued.
    if (PyErr_WarnEx(PyExc_UserWarning, warning.c_str(), 1) != 0) throw py::error_already_set();
  }
}

}  // namespace

py::tuple pyCompileTarv(const std::string& code, const std::string& devtype, const py::object& options,
                        uint64_t index, const py::kwargs& kwargs) {
  const std::string optionsRepr = py::str(options.ptr()).cast<std::string>();
  const std::string kwargsRepr = py::str(kwargs.ptr()).cast<std::string>();
  const tracing::ScopedSpan span("oxmira.core", "compile_tarv()",
                                 {{"compileTarv.tarvCode.sizeBytes", static_cast<int64_t>(code.size())},
                                  {"compileTarv.device.type", devtype},
                                  {"compileTarv.device.awgCore", static_cast<int64_t>(index)},
                                  {"compileTarv.options", optionsRepr},
                                  {"compileTarv.kwargs", kwargsRepr}});
  // Everything taken from Python objects is converted before the lock is released, since the
  // compile below may touch C++ data only.
  const std::string optionText = optionsText(options);
  const py::module_ json = py::module_::import("json");
  // A keyword value that JSON cannot express raises here, before any compile starts.
  const std::string kwargsText = json.attr("dumps")(kwargs).cast<std::string>();
  std::vector<std::string> warnings;
  std::pair<std::string, std::string> result;
  try {
    // The lock is held again whether this returns or throws, which lets the handlers and the code
    // after them use Python.
    result = withoutGil([&] { return compileInterruptibly(code, devtype, optionText, index, kwargsText, warnings); });
  } catch (const py::error_already_set&) {
    // An interruption: nothing more is told.
    throw;
  } catch (...) {
    // The device ignored or may lack what the warnings name: that can be why the compilation failed.
    warnAbout(warnings);
    // Reached only if no warning became an exception; one that did has replaced the compile's
    // failure.
    throw;
  }
  warnAbout(warnings);
  // The image stays bytes because it is binary and need not be valid UTF-8, whereas the compiler
  // output is JSON text that is parsed into Python objects.
  py::object output = json.attr("loads")(py::str(result.second));
  return py::make_tuple(py::bytes(result.first), std::move(output));
}

namespace {

// The bound entry: it takes the index as a CoreIndex and passes it on as the plain integer that
// pyCompileTarv expects.
py::tuple compileFromPython(const std::string& code, const std::string& devtype, const py::object& options,
                            CoreIndex index, const py::kwargs& kwargs) {
  return pyCompileTarv(code, devtype, options, index, kwargs);
}

}  // namespace

void makeTarvCompiler(py::module_& module, const std::string& name, bool withForwarding) {
  if (!withForwarding) {
    module.def(name.c_str(), &compileFromPython, kBaseDoc, py::arg("code"), py::arg("devtype"),
               py::arg("options") = "", py::arg("index") = CoreIndex{0});
    return;
  }
  module.def(("_" + name).c_str(), &compileFromPython, kBaseDoc, py::arg("code"), py::arg("devtype"),
             py::arg("options") = "", py::arg("index") = CoreIndex{0});
  // The name is captured by value because the wrapper outlives this call; it also selects the
  // package's function to forward to.
  auto wrapper = [name](const std::string& code, const std::string& devtype, const py::object& options,
                        CoreIndex index, const py::kwargs& kwargs) -> py::object {
    py::object package;
    // Covers the import, the version look-up and the forwarded call, so the handler sees Python
    // exceptions from all three.
    try {
      package = py::module_::import("oxmira.tarv_compiler");
      const CalVer version(package.attr("__version__").cast<std::string>());
      if (compatible(version)) {
        return package.attr(name.c_str())(code, devtype, options, static_cast<uint64_t>(index), **kwargs);
      }
    } catch (py::error_already_set& failure) {
      // A missing package is an ordinary case: the call compiles here without a warning, unlike
      // the version mismatch below.
      if (failure.matches(PyExc_ImportError)) return pyCompileTarv(code, devtype, options, index, kwargs);
      if (failure.matches(PyExc_RuntimeError)) {
        const py::object args = failure.value().attr("args");
        // The first argument serves as the message: RuntimeError("bad") gives "bad", and one
        // without arguments gives an empty text.
        const std::string message = py::len(args) > 0 ? py::str(args[py::int_(0)]).cast<std::string>() : "";
        const py::object errors = py::module_::import("oxmira.core.errors");
        // Python unpacks a tuple given as the value into constructor arguments, so CoreError
        // receives the message and the result code separately.
        PyErr_SetObject(errors.attr("CoreError").ptr(),
                        py::make_tuple(message, static_cast<uint32_t>(VX_ERROR_GENERAL)).ptr());
        throw py::error_already_set();
      }
      throw;
    }
    // Reached only when the package was imported but its version does not fit; if the warning is
    // raised as an error, the fallback does not run.
    if (PyErr_WarnEx(PyExc_UserWarning,
                     "Installed version of oxmira-tarv-compiler is not compatible with this version of "
                     "oxmira.core. Falling back to own version.",
                     1) != 0) {
      throw py::error_already_set();
    }
    return pyCompileTarv(code, devtype, options, index, kwargs);
  };
  // pybind11 chains a new function to one already present under the same name as a further
  // overload; None in its place makes the definition below replace it.
  module.attr(name.c_str()) = py::none();
  module.def(name.c_str(), wrapper, docWithNote().c_str(), py::arg("code"), py::arg("devtype"),
             py::arg("options") = "", py::arg("index") = CoreIndex{0});
}

}  // namespace oxmira::python
