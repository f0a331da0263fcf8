#include "api/python/common/py_gil.h"

#include <cxxabi.h>
#include <unistd.h>

namespace oxmira::python::detail {

namespace {

// The thread may never run Python again, nor unwind into code that expects to: it sleeps until the process
// ends.
[[noreturn]] void parkForGood() noexcept {
  while (true) {
    ::pause();
  }
}

}  // namespace

ReleasedGil::ReleasedGil() {
  if (Py_IsInitialized() == 0 || _Py_IsFinalizing() != 0 || PyGILState_Check() == 0) {
    return;
  }
  // Only the main thread runs signal handlers; asked while the lock is held.
  const bool mainThread = _PyOS_IsMainThread() != 0;
  state_ = PyEval_SaveThread();
  if (mainThread) {
    interruptible_.emplace(*this);
  }
}

ReleasedGil::~ReleasedGil() {
  interruptible_.reset();
  retake();
}

void ReleasedGil::finish() {
  interruptible_.reset();
  retake();
  if (signalled_) {
    signalled_ = false;
    throw pybind11::error_already_set();
  }
}

bool ReleasedGil::interrupted() {
  retake();
  const bool raised = PyErr_CheckSignals() != 0;
  state_ = PyEval_SaveThread();
  signalled_ = signalled_ || raised;
  return raised;
}

void ReleasedGil::retake() noexcept {
  if (state_ == nullptr) {
    return;
  }
  PyThreadState* state = std::exchange(state_, nullptr);
  // A thread that comes back while the interpreter finalizes is not let in: CPython would end it from inside
  // the acquisition with pthread_exit. The check first, and the unwind caught where it starts, for the case
  // that finalization begins while this thread waits for the lock.
  if (_Py_IsFinalizing() != 0) {
    parkForGood();
  }
  try {
    PyEval_RestoreThread(state);
  } catch (abi::__forced_unwind&) {
    parkForGood();
  }
}

}  // namespace oxmira::python::detail
