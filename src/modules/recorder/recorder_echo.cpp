#include "modules/recorder/recorder_echo.h"

#include <exception>
#include <utility>

#include "session/client_session.h"
#include "threading/runnable.h"

namespace oxmira {

RecorderEcho::RecorderEcho() = default;

RecorderEcho::~RecorderEcho() {
  cancel();
}

void RecorderEcho::request(const ClientSession& session, const std::string& device) {
  std::lock_guard lock(mutex_);
  if (stop_ && worker_.joinable()) {
    // An ended worker takes no more echoes; its end is joined by `cancel`.
    return;
  }
  if (!copy_) {
    copy_ = session.doClone();
  }
  next_ = device;
  if (!worker_.joinable()) {
    stop_ = false;
    worker_ = std::thread([this] { work(); });
  }
  wake_.notify_one();
}

void RecorderEcho::rethrowFailure() {
  std::exception_ptr failure;
  {
    std::lock_guard lock(mutex_);
    failure = std::exchange(failure_, nullptr);
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
}

void RecorderEcho::end() noexcept {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    next_.reset();
    failure_ = nullptr;
    if (copy_) {
      copy_->interrupt();
    }
  }
  wake_.notify_one();
}

void RecorderEcho::cancel() noexcept {
  end();
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) {
    worker_.join();
  }
  std::lock_guard lock(mutex_);
  // An interrupted copy is of no further use: the next request makes a new one.
  copy_.reset();
}

void RecorderEcho::work() {
  setThreadName("recorder echo");
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stop_ || next_.has_value(); });
    if (stop_) {
      return;
    }
    const std::string device = std::exchange(next_, std::nullopt).value();
    // The copy stays while the worker runs: `cancel` only interrupts it until the worker has ended.
    ClientSession& copy = *copy_;
    lock.unlock();
    std::exception_ptr failure;
    try {
      copy.connect();
      bool stopped = false;
      {
        // An end that came while the copy connected found nothing to interrupt yet.
        std::lock_guard guard(mutex_);
        stopped = stop_;
      }
      if (!stopped) {
        copy.echoDevice(device);
      }
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    // What an ended echo meets is the end's own doing, or comes after the module stopped listening.
    if (failure && !stop_ && !failure_) {
      failure_ = std::move(failure);
    }
  }
}

}  // namespace oxmira
