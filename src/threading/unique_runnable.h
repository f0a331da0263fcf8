#pragma once
// Owners that stop a runnable when the last owner lets go.
//
// UniqueRunnable<T> holds a started runnable; its destructor requests a stop
// and joins the runnable (join time-outs and other failures are logged at
// debug, never thrown). SharedRunnable<T> shares one UniqueRunnable, so the
// runnable stops when the last copy is gone.

#include <memory>
#include <utility>

#include "io/interface/ethernet/do_try_and_log.h"
#include "threading/runnable.h"

namespace oxmira {

template <class T>
class UniqueRunnable {
 public:
  explicit UniqueRunnable(std::shared_ptr<T> runnable) : m_runnable(std::move(runnable)) {}
  UniqueRunnable(UniqueRunnable&&) noexcept = default;
  UniqueRunnable& operator=(UniqueRunnable&&) = delete;
  UniqueRunnable(const UniqueRunnable&) = delete;
  UniqueRunnable& operator=(const UniqueRunnable&) = delete;

  ~UniqueRunnable() {
    if (!m_runnable) {
      return;
    }
    detail::doTryAndLog([this] { m_runnable->requestStop(); }, "UniqueRunnable dtor", true,
                        logging::Severity::debug);
    detail::doTryAndLog([this] { m_runnable->Runnable::stop(); }, "UniqueRunnable dtor", true,
                        logging::Severity::debug);
  }

  T& operator*() const { return *m_runnable; }
  T* operator->() const { return m_runnable.get(); }
  const std::shared_ptr<T>& get() const { return m_runnable; }

 private:
  std::shared_ptr<T> m_runnable;
};

template <class T>
using SharedRunnable = std::shared_ptr<UniqueRunnable<T>>;

}  // namespace oxmira
