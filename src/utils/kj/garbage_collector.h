#pragma once
// Objects of the event-loop thread that other threads read, and that must still be freed on the loop.
//
// A Cap'n Proto response lives in message memory that belongs to the event-loop thread. When its content is
// read on callers' threads (the lazy node events of a bulk get), the response is put into the custody of the
// session's `GarbageCollector`, and readers hold it through a `CrossThreadUniquePtr` or, shared, through a
// `CrossThreadSharedPtr`:
//
//   auto held = collector.doTakeIntoCustody(std::make_unique<Response>(std::move(response)));   // loop
//   thread CrossThreadSharedPtr<Response> shared(std::move(held));
//   // any thread:
//   auto reading = shared.access();       // throws ApiConnectionException once the collector is gone
//   use(*reading);
//
// Dropping the last holder, on any thread, drops the releaser (a kj cross-thread fulfiller): the loop wakes
// up and frees the object there. Destroying the collector (with its session) frees every object still in its
// custody at once, on the loop thread; a holder that reads afterwards gets ApiConnectionException instead of
// freed memory. Reading and freeing exclude each other, so a reader never sees the object vanish mid-read.

#include <kj/async.h>

#include <memory>
#include <shared_mutex>
#include <utility>

#include "utils/kj/destructor_catcher.h"
#include "utils/kj/task_sets.h"

namespace oxmira::kj_asio {

namespace detail {

// Raises ApiConnectionException: the session that received the object has been closed.
[[noreturn]] void throwObjectReleased();
// Logs the exception being handled at debug severity, "DestructorCatcher dtor".
void logReleaseFailure() noexcept;

// What the collector's task and the holders of one object share: the object and the lock that orders
// reading against freeing.
class CustodyRecord {
 public:
  virtual ~CustodyRecord() = default;
  // Frees the object under the exclusive lock; later readers find it gone. Loop thread only.
  void release() noexcept {
    std::unique_lock exclusive(lock);
    doRelease();
  }

  std::shared_mutex lock;

 private:
  virtual void doRelease() noexcept = 0;
};

template <class T>
class TypedCustodyRecord final : public CustodyRecord {
 public:
  explicit TypedCustodyRecord(std::unique_ptr<T> held) : object(std::move(held)) {}
  // Null once freed; read under a shared lock.
  std::unique_ptr<T> object;

 private:
  // kj objects may throw from their destructors: logged and swallowed like DestructorCatcher does.
  void doRelease() noexcept override {
    T* raw = object.release();
    try {
      delete raw;
    } catch (...) {
      logReleaseFailure();
    }
  }
};

}  // namespace detail

// A read of an object in custody: the object cannot be freed while this lives. Keep it short.
template <class T>
class CustodyAccess {
 public:
  CustodyAccess(std::shared_lock<std::shared_mutex> lock, const T& object)
      : m_lock(std::move(lock)), m_object(&object) {}
  const T& operator*() const { return *m_object; }
  const T* operator->() const { return m_object; }

 private:
  std::shared_lock<std::shared_mutex> m_lock;
  const T* m_object;
};

// The reader's handle of one object in custody, with its releaser. Move-only; destroying it on any thread
// sends the object back to the loop thread to be freed.
template <class T>
class CrossThreadUniquePtr {
 public:
  using Releaser = kj::Own<kj::CrossThreadPromiseFulfiller<void>>;

  CrossThreadUniquePtr(std::shared_ptr<detail::TypedCustodyRecord<T>> record, Releaser releaser)
      : m_record(std::move(record)), m_releaser(std::move(releaser)) {}
  CrossThreadUniquePtr(CrossThreadUniquePtr&&) = default;
  CrossThreadUniquePtr& operator=(CrossThreadUniquePtr&&) = default;

  // Read access; raises ApiConnectionException when the collector has already freed the object.
  CustodyAccess<T> access() const {
    std::shared_lock reading(m_record->lock);
    if (!m_record->object) {
      detail::throwObjectReleased();
    }
    return CustodyAccess<T>(std::move(reading), *m_record->object);
  }

 private:
  std::shared_ptr<detail::TypedCustodyRecord<T>> m_record;
  utils::DestructorCatcher<Releaser> m_releaser;
};

// Shared ownership of one CrossThreadUniquePtr with an atomic count: copies may live on any threads, and the
// last one to go releases the object.
template <class T>
class CrossThreadSharedPtr {
 public:
  CrossThreadSharedPtr() = default;
  explicit CrossThreadSharedPtr(CrossThreadUniquePtr<T>&& unique)
      : m_shared(std::make_shared<CrossThreadUniquePtr<T>>(std::move(unique))) {}

  CustodyAccess<T> access() const { return m_shared->access(); }
  explicit operator bool() const noexcept { return static_cast<bool>(m_shared); }
  void reset() noexcept { m_shared.reset(); }

 private:
  std::shared_ptr<CrossThreadUniquePtr<T>> m_shared;
};

// The custody keeper of one asynchronous session; lives and dies on its event-loop thread.
class GarbageCollector {
 public:
  explicit GarbageCollector(kj::SourceLocation location = {}) : m_tasks(location) {}

  // Takes the object; it is freed on this loop when the returned holder (and every share of it) is gone, or
  // with the collector.
  template <class T>
  CrossThreadUniquePtr<T> doTakeIntoCustody(std::unique_ptr<T> object) {
    auto record = std::make_shared<detail::TypedCustodyRecord<T>>(std::move(object));
    auto releaser = keep(record);
    return CrossThreadUniquePtr<T>(std::move(record), std::move(releaser));
  }

  bool isEmpty() { return m_tasks.isEmpty(); }

 private:
  // One task per object, ended by the rejection that dropping the releaser causes; the task's end (or its
  // cancellation with the collector) frees the object.
  kj::Own<kj::CrossThreadPromiseFulfiller<void>> keep(std::shared_ptr<detail::CustodyRecord> record);

  LoggingTaskSet m_tasks;
};

}  // namespace oxmira::kj_asio
