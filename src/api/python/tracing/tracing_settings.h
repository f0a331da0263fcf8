#pragma once
// The process-wide switch of `_tracing`. Until `configure`, every tracer of the submodule is a no-op
// and the system's own spans are left as they are. `configure` builds the submodule's own provider
// from the processor and the user's resource; with `debug` it also routes the system's own spans
// through a second processor made from the same recipe (resource: the system's defaults, plus the
// user's attributes when merging, the defaults winning a clash).
//
// Calls come from Python threads; the ones that wait for exports release the interpreter lock, so
// the switch keeps a lock of its own (never held while Python runs).

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include <pybind11/pytypes.h>

#include "tracing/fwd.h"

namespace oxmira::tracing::python {

class SpanProcessor;

class TracingSettings {
 public:
  static TracingSettings& getInstance();

  void configure(const pybind11::dict& resource, std::shared_ptr<SpanProcessor> processor, bool debug,
                 bool mergeAttributes);
  // Both act only once configured; with the last configure's `debug` they switch the system's own
  // spans as well.
  void enable();
  void disable();
  bool isEnabled() const { return enabled_.load(); }
  // Both act only while enabled.
  void shutdown();
  void forceFlush();
  // A tracer of the provider; the no-op tracer before configure.
  std::shared_ptr<tracing::Tracer> tracer(const std::string& name, const std::string& version) const;

 private:
  TracingSettings() = default;
  void setEnabled(bool enabled);

  mutable std::mutex mutex_;
  std::shared_ptr<SpanProcessor> processor_;
  std::shared_ptr<tracing::TracerProvider> provider_;
  bool debug_ = false;
  std::atomic<bool> enabled_{false};
};

}  // namespace oxmira::tracing::python
