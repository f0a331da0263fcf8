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
// the thread back to kj. Without AddressSanitizer it does nothing.
//
//   fiberPool.startFiber([](kj::WaitScope& waitScope) {
//     FiberStackNotice notice(stackSize);
//     ...
//     auto value = notice.wait(kj::mv(promise), waitScope);
//   });

#include <kj/async.h>

#include <cstddef>
#include <type_traits>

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

}  // namespace oxmira::kj_asio
