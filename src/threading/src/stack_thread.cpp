#include "threading/stack_thread.h"

#include <pthread.h>

#include <cstring>
#include <exception>

#include "errors/exception.h"
#include "threading/runnable.h"

namespace oxmira {
namespace {

thread_local std::size_t helperStackBytes = 0;

struct StackThreadJob {
  std::size_t stackBytes;
  const std::string* name;
  const std::function<void()>* work;
  std::exception_ptr failure;
};

void* runStackThreadJob(void* argument) {
  auto& job = *static_cast<StackThreadJob*>(argument);
  helperStackBytes = job.stackBytes;
  try {
    setThreadName(*job.name);
    (*job.work)();
  } catch (...) {
    job.failure = std::current_exception();
  }
  return nullptr;
}

[[noreturn]] void throwThreadError(const char* what, int error) {
  OXMIRA_THROW(Exception(std::string(what) + ": " + std::strerror(error)));
}

}  // namespace

std::size_t currentHelperStackBytes() noexcept {
  return helperStackBytes;
}

void runWithStack(std::size_t stackBytes, const std::string& name, const std::function<void()>& work) {
  if (helperStackBytes >= stackBytes) {
    work();
    return;
  }
  pthread_attr_t attributes;
  if (const int error = pthread_attr_init(&attributes); error != 0) {
    throwThreadError("Cannot prepare a helper thread", error);
  }
  StackThreadJob job{stackBytes, &name, &work, nullptr};
  pthread_t thread;
  int error = pthread_attr_setstacksize(&attributes, stackBytes);
  if (error == 0) {
    error = pthread_create(&thread, &attributes, runStackThreadJob, &job);
  }
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    throwThreadError("Cannot start a helper thread", error);
  }
  pthread_join(thread, nullptr);
  if (job.failure) {
    std::rethrow_exception(job.failure);
  }
}

}  // namespace oxmira
