#pragma once
// Work that blocks runs on a fiber of a kj::FiberPool: a stack of its own, entered and left by kj without telling
// AddressSanitizer. The sanitizer then takes the fiber's frames for frames of the loop thread's stack, and an
// exception unwound on the fiber is not cleaned up after: the guard bytes of the unwound frames stay poisoned, and
// a later call on the same (pooled) stack trips over them with a report of a fault that is not there.
//
// A FiberStackNotice, made first thing in the function that runs on the fiber, announces the fiber's stack and
// clears it of guards that earlier fibers on it left (the function's own frame included); its
// wait() announces the loop's stack for as long as the loop runs in the wait, and the fiber's again when the wait
// returns or throws. The notice announces the loop's stack again when it is destroyed, before the function hands
// the thread back to kj, and clears the stack below itself of the guards that frames unwound by an exception
// left. Without AddressSanitizer it does nothing.
//
// kj's own code runs on the fiber after the function: a fiber dropped in a wait unwinds with kj's exception of
// cancellation, which kj catches and rethrows above the function, and the sanitizer's handling of that rethrow
// writes into the stack where the function's frames lay. So the notice lives in a frame the sanitizer does not
// guard: start the fiber with startNoticedFiber(), which makes the notice in such a frame and runs the body below.
//
//   startNoticedFiber(fiberPool, stackSize, [](const FiberStackNotice& notice, kj::WaitScope& waitScope) {
//     ...
//     auto value = notice.wait(kj::mv(promise), waitScope);
//   });

#include <kj/async.h>

#include <cstddef>
#include <type_traits>
#include <utility>

namespace oxmira::kj_asio {

class FiberStackNotice {
 public:
  // `stackSize` is the stack size the fiber pool was made with.
  explicit FiberStackNotice(size_t stackSize) noexcept;
  ~FiberStackNotice();
  FiberStackNotice(const FiberStackNotice&) = delete;
  FiberStackNotice& operator=(const FiberStackNotice&) = delete;

  // Waits for `promise` on the fiber's wait scope.
  template <class T>
  T wait(kj::Promise<T>&& promise, kj::WaitScope& waitScope) const {
    // kj runs the promise's continuations on this stack before the wait returns, and what they throw is
    // unwound while the loop's stack is announced: the sanitizer is told of the fiber's stack again with the
    // frame below which nothing lives. A rethrow then cleans up after the frames above.
    toLoop();
    try {
      if constexpr (std::is_void_v<T>) {
        promise.wait(waitScope);
        toFiber(__builtin_frame_address(0));
      } else {
        T result = promise.wait(waitScope);
        toFiber(__builtin_frame_address(0));
        return result;
      }
    } catch (...) {
      toFiber(__builtin_frame_address(0));
      throw;
    }
  }

  // True while the fiber's stack is known to the sanitizer (never without it).
  bool active() const { return fiberTop_ != nullptr; }

 private:
  // `leaving`: the fiber's function returns, and the fiber's frames kept for the sanitizer go.
  void toLoop(bool leaving = false) const noexcept;
  // `frame`: the caller's frame; the stack below it is free, and nothing there is guarded any more.
  void toFiber(const void* frame) const noexcept;

  const void* fiberBottom_ = nullptr;
  const void* fiberTop_ = nullptr;
  mutable const void* loopBottom_ = nullptr;
  mutable size_t loopSize_ = 0;
  // The sanitizer's stacks of frames kept for use-after-return detection, one for each stack.
  mutable void* loopFakeStack_ = nullptr;
  mutable void* fiberFakeStack_ = nullptr;
};

// The function a noticed fiber runs (see startNoticedFiber()).
template <class Body>
class NoticedFiber {
 public:
  NoticedFiber(size_t stackSize, Body body) : stackSize_(stackSize), body_(std::move(body)) {}

  // Unguarded and never inlined: no guard of the notice's own slot outlives its destructor, and the body, which
  // the sanitizer checks as usual, runs in frames of its own below.
  __attribute__((noinline, no_sanitize_address)) auto operator()(kj::WaitScope& waitScope) {
    const FiberStackNotice notice(stackSize_);
    return body_(notice, waitScope);
  }

 private:
  size_t stackSize_;
  Body body_;
};

// Starts `body(const FiberStackNotice&, kj::WaitScope&)` on a fiber of `pool`, whose stacks are `stackSize` bytes.
template <class Body>
auto startNoticedFiber(const kj::FiberPool& pool, size_t stackSize, Body&& body) {
  return pool.startFiber(NoticedFiber<std::decay_t<Body>>(stackSize, std::forward<Body>(body)));
}

}  // namespace oxmira::kj_asio
