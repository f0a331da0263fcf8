/*
 * Keeps the process-wide tracing state: the provider, the debug choice and the enabled flag.
 * configure() converts the Python data first, then gives up the interpreter lock to install the
 * providers. The mutex guards the members, while the flag is atomic so that isEnabled() can read
 * it without locking. Flush and shutdown copy the provider pointer under the mutex and do the slow
 * work after releasing it.
 */
#include "api/python/tracing/tracing_settings.h"

#include <utility>

#include <pybind11/pybind11.h>

#include "api/python/common/py_gil.h"
#include "api/python/tracing/attribute_conversion.h"
#include "api/python/tracing/exporters.h"
#include "tracing/trace_provider.h"
#include "tracing/tracer_provider.h"

namespace oxmira::tracing::python {

namespace py = pybind11;

TracingSettings& TracingSettings::getInstance() {
  static TracingSettings instance;
  return instance;
}

void TracingSettings::configure(const py::dict& resource, std::shared_ptr<SpanProcessor> processor, bool debug,
                                bool mergeAttributes) {
  // The Python binding already refuses None; this guards calls from C++.
  if (!processor) {
    throw std::invalid_argument("Tracing needs a span processor.");
  }
  ResourceAttributes userResource;
  for (auto& [key, value] : pyDictToAttributeMap(resource)) {
    userResource.insert_or_assign(std::move(key), std::move(value));
  }
  std::unique_ptr<tracing::SpanProcessor> internalProcessor;
  ResourceAttributes internalResource;
  if (debug) {
    internalResource = getDefaultKestroResource();
    if (mergeAttributes) {
      // insert keeps an existing entry: the defaults win a clash.
      internalResource.insert(userResource.begin(), userResource.end());
    }
    internalProcessor = processor->toOpenTelemetryProcessor();
  }
  // Asks the processor for a second internal processor, as the debug one has an owner of its own.
  // userResource is moved only now because the merge above still reads it.
  auto provider = std::make_shared<TracerProvider>(processor->toOpenTelemetryProcessor(), std::move(userResource));

  // Replaced providers flush their exporters when released: that may wait on the network.
  oxmira::python::withoutGil([&] {
    if (debug) {
      TraceProvider::getInstance().configure(std::move(internalProcessor), internalResource);
    }
    // Declared outside the locked block, so the old objects are released after the mutex is free
    // but still without the interpreter lock.
    std::shared_ptr<SpanProcessor> previousProcessor;
    std::shared_ptr<TracerProvider> previousProvider;
    {
      std::lock_guard lock(mutex_);
      debug_ = debug;
      previousProcessor = std::exchange(processor_, std::move(processor));
      previousProvider = std::exchange(provider_, std::move(provider));
      enabled_.store(true);
    }
  });
}

void TracingSettings::setEnabled(bool enabled) {
  std::lock_guard lock(mutex_);
  if (!provider_) {
    return;
  }
  if (debug_) {
    if (enabled) {
      TraceProvider::getInstance().enable();
    } else {
      TraceProvider::getInstance().disable();
    }
  }
  enabled_.store(enabled);
}

void TracingSettings::enable() {
  setEnabled(true);
}

void TracingSettings::disable() {
  setEnabled(false);
}

void TracingSettings::forceFlush() {
  std::shared_ptr<TracerProvider> provider;
  {
    std::lock_guard lock(mutex_);
    if (!enabled_.load()) {
      return;
    }
    provider = provider_;
  }
  oxmira::python::withoutGil([&] {
    TraceProvider::getInstance().forceFlush();
    provider->forceFlush();
  });
}

void TracingSettings::shutdown() {
  std::shared_ptr<TracerProvider> provider;
  {
    std::lock_guard lock(mutex_);
    // exchange() lets one caller through: a second shutdown() finds false and returns.
    if (!enabled_.exchange(false)) {
      return;
    }
    provider = provider_;
  }
  oxmira::python::withoutGil([&] {
    TraceProvider::getInstance().shutdown();
    provider->shutdown();
  });
}

std::shared_ptr<tracing::Tracer> TracingSettings::tracer(const std::string& name, const std::string& version) const {
  std::lock_guard lock(mutex_);
  return provider_ ? provider_->getTracer(name, version) : noopTracer();
}

}  // namespace oxmira::tracing::python
