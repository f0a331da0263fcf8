/*
 * Runs a caller's work on a detached pthread with a chosen stack size while the caller blocks. The
 * job record sits on the caller's stack, and one mutex guards the idle list, the linger, each idle
 * worker's job pointer and each job's done flag. A worker runs its job with the mutex released,
 * reports it done, joins the idle list and waits on its own condition variable for another job.
 * When the linger runs out first, it leaves the list and deletes its own record.
 */
#include "threading/stack_thread.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <vector>

#include "errors/exception.h"
#include "threading/runnable.h"

namespace oxmira {
namespace {

thread_local std::size_t helperStackBytes = 0;

struct StackJob {
  explicit StackJob(const std::function<void()>& work) : work(&work) {}

  const std::function<void()>* work;
  // Carries what the work threw from runJob() on the helper to runWithStack(), which rethrows it
  // on the caller's thread.
  std::exception_ptr failure;
  bool done = false;
  std::condition_variable finished;
};

struct StackWorker {
  StackWorker(std::size_t stackBytes, std::string name, StackJob* job)
      : stackBytes(stackBytes), name(std::move(name)), job(job) {}

  std::size_t stackBytes;
  std::string name;
  // Null means no work: the worker empties this slot as it takes a job, and a null found after the
  // idle wait ends the thread.
  StackJob* job;
  std::condition_variable wake;
};

// The idle helper threads. Never destroyed: a helper may still wait on it while the process ends.
struct StackWorkers {
  std::mutex mutex;
  std::vector<StackWorker*> idle;
  std::chrono::milliseconds linger{10000};
};

StackWorkers* workers = nullptr;

// A child of fork() has none of its parent's helper threads; it starts over with an empty set.
void lockWorkersForFork() {
  workers->mutex.lock();
}
void unlockWorkersAfterFork() {
  workers->mutex.unlock();
}
// The prepare handler holds the old mutex across the fork, so no other thread is halfway through
// changing the linger read here. The old mutex is still locked in the child, which therefore gets
// a new set.
void forgetWorkersInChild() {
  const auto linger = workers->linger;
  workers = new StackWorkers;
  workers->linger = linger;
}

StackWorkers& stackWorkers() {
  // The static initialiser runs once even under concurrent first calls, and the set exists before
  // the fork handlers that dereference it are registered.
  static const bool ready = [] {
    workers = new StackWorkers;
    pthread_atfork(lockWorkersForFork, unlockWorkersAfterFork, forgetWorkersInChild);
    return true;
  }();
  (void)ready;
  return *workers;
}

void runJob(StackJob& job) {
  try {
    (*job.work)();
  } catch (...) {
    job.failure = std::current_exception();
  }
}

void* runStackWorker(void* argument) {
  auto* worker = static_cast<StackWorker*>(argument);
  helperStackBytes = worker->stackBytes;
  // The thread name is only a label; an exception leaving the thread function would end the
  // process, so the work goes on without it.
  try {
    setThreadName(worker->name);
  } catch (...) {
  }
  StackWorkers& all = stackWorkers();
  std::unique_lock lock(all.mutex);
  while (worker->job != nullptr) {
    StackJob* job = std::exchange(worker->job, nullptr);
    lock.unlock();
    runJob(*job);
    lock.lock();
    // The notify happens under the mutex because the job lives on the caller's stack: the caller
    // cannot leave its wait and destroy the condition variable before the lock is given up.
    job->done = true;
    job->finished.notify_one();
    // Listed before the lock is released, so a caller that returns and calls again at once can
    // find this worker.
    all.idle.push_back(worker);
    // The linger is read afresh at each wake-up, so that a shorter one set meanwhile takes effect.
    const auto idleSince = std::chrono::steady_clock::now();
    while (worker->job == nullptr && std::chrono::steady_clock::now() < idleSince + all.linger) {
      worker->wake.wait_until(lock, idleSince + all.linger);
    }
    // A job may arrive just as the linger runs out. runWithStack() has then already unlisted the
    // worker, and the outer loop runs that job.
    if (worker->job == nullptr) {
      std::erase(all.idle, worker);
    }
  }
  lock.unlock();
  delete worker;
  return nullptr;
}

[[noreturn]] void throwThreadError(const char* what, int error) {
  OXMIRA_THROW(Exception(std::string(what) + ": " + std::strerror(error)));
}

void startStackWorker(StackWorker* worker) {
  pthread_attr_t attributes;
  if (const int error = pthread_attr_init(&attributes); error != 0) {
    throwThreadError("Cannot prepare a helper thread", error);
  }
  pthread_t thread;
  int error = pthread_attr_setstacksize(&attributes, worker->stackBytes);
  if (error == 0) error = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  if (error == 0) error = pthread_create(&thread, &attributes, runStackWorker, worker);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    throwThreadError("Cannot start a helper thread", error);
  }
}

}  // namespace

std::size_t currentHelperStackBytes() noexcept {
  return helperStackBytes;
}

void setStackThreadLinger(std::chrono::milliseconds linger) {
  StackWorkers& all = stackWorkers();
  std::lock_guard lock(all.mutex);
  all.linger = linger;
  // Idle helpers wait with the linger they began with; waking them lets them end at the new one.
  for (StackWorker* worker : all.idle) worker->wake.notify_one();
}

std::size_t idleStackThreads() {
  StackWorkers& all = stackWorkers();
  std::lock_guard lock(all.mutex);
  return all.idle.size();
}

void runWithStack(std::size_t stackBytes, const std::string& name, const std::function<void()>& work) {
  // Ordinary threads have 0 here. On a 64 MiB helper a request for 16 MiB runs inline, while one
  // for 128 MiB goes to another helper.
  if (helperStackBytes >= stackBytes) {
    work();
    return;
  }
  StackWorkers& all = stackWorkers();
  StackJob job(work);
  std::unique_lock lock(all.mutex);
  // Takes the first idle helper that is large enough, not the closest fit; it keeps the name it
  // was started with.
  const auto fitting =
      std::find_if(all.idle.begin(), all.idle.end(),
                   [stackBytes](const StackWorker* worker) { return worker->stackBytes >= stackBytes; });
  if (fitting != all.idle.end()) {
    StackWorker* worker = *fitting;
    all.idle.erase(fitting);
    worker->job = &job;
    worker->wake.notify_one();
  } else {
    auto* worker = new StackWorker(stackBytes, name, &job);
    // The new worker is not in the idle list, so no other caller can reach it while the thread is
    // created without the lock.
    lock.unlock();
    try {
      startStackWorker(worker);
    } catch (...) {
      // No thread took over the worker when the start failed, so it still belongs to this call.
      delete worker;
      throw;
    }
    lock.lock();
  }
  // The flag also covers a helper that finished before this wait began.
  job.finished.wait(lock, [&job] { return job.done; });
  lock.unlock();
  if (job.failure) {
    std::rethrow_exception(job.failure);
  }
}

}  // namespace oxmira
