#pragma once
// Spans and tracers of `_tracing`. A telemetry span is the active span of the thread that started
// it from its start until `end()`, `exit()` or its destruction; ending it out of order or on another
// thread removes only its own activation. No-op spans and tracers do nothing and are shared.

#include <memory>
#include <string>

#include <pybind11/pytypes.h>

#include "tracing/fwd.h"
#include "utils/shared_only.h"

namespace oxmira::tracing {
class ActiveSpanScope;
}

namespace oxmira::tracing::python {

class Span : public std::enable_shared_from_this<Span> {
 public:
  virtual ~Span() = default;
  virtual void setAttribute(const std::string& name, const pybind11::object& value) = 0;
  virtual void addEvent(const std::string& name, const pybind11::dict& attributes) = 0;
  virtual void addEvent(const std::string& name) = 0;
  virtual void registerError(const std::string& message) = 0;
  // The span itself.
  virtual std::shared_ptr<Span> enter() { return shared_from_this(); }
  virtual void exit(const pybind11::object& type, const pybind11::object& value,
                    const pybind11::object& traceback) = 0;
  virtual void end() = 0;
  // The span of the tracing layer; empty for a no-op span.
  virtual const std::shared_ptr<tracing::Span>& span() const = 0;
};

class NoopSpan : public Span, public SharedOnly<NoopSpan> {
 public:
  void setAttribute(const std::string&, const pybind11::object&) override {}
  void addEvent(const std::string&, const pybind11::dict&) override {}
  void addEvent(const std::string&) override {}
  void registerError(const std::string&) override {}
  void exit(const pybind11::object&, const pybind11::object&, const pybind11::object&) override {}
  void end() override {}
  const std::shared_ptr<tracing::Span>& span() const override { return span_; }

 protected:
  NoopSpan() = default;
  friend class SharedOnly<NoopSpan>;

 private:
  std::shared_ptr<tracing::Span> span_;
};

class TelemetrySpan : public Span, public SharedOnly<TelemetrySpan> {
 public:
  ~TelemetrySpan() override;
  void setAttribute(const std::string& name, const pybind11::object& value) override;
  void addEvent(const std::string& name, const pybind11::dict& attributes) override;
  void addEvent(const std::string& name) override;
  void registerError(const std::string& message) override;
  // With an exception: the error status, described by the formatted traceback. Then ends the span.
  void exit(const pybind11::object& type, const pybind11::object& value,
            const pybind11::object& traceback) override;
  void end() override;
  const std::shared_ptr<tracing::Span>& span() const override { return span_; }

 protected:
  // Makes the span the active span of the calling thread.
  explicit TelemetrySpan(std::shared_ptr<tracing::Span> span);
  friend class SharedOnly<TelemetrySpan>;

 private:
  std::shared_ptr<tracing::Span> span_;
  std::unique_ptr<ActiveSpanScope> activation_;
};

class Tracer : public std::enable_shared_from_this<Tracer> {
 public:
  explicit Tracer(std::string name) : name_(std::move(name)) {}
  Tracer(std::string name, std::string version) : name_(std::move(name)), version_(std::move(version)) {}
  virtual ~Tracer() = default;

  std::shared_ptr<Span> startSpan(const std::string& name) { return start(name, nullptr, nullptr); }
  std::shared_ptr<Span> startSpan(const std::string& name, const pybind11::dict& attributes) {
    return start(name, &attributes, nullptr);
  }
  std::shared_ptr<Span> startSpan(const std::string& name, Span& parent) { return start(name, nullptr, &parent); }
  std::shared_ptr<Span> startSpan(const std::string& name, const pybind11::dict& attributes, Span& parent) {
    return start(name, &attributes, &parent);
  }
  virtual std::shared_ptr<Span> currentSpan() = 0;

  const std::string& name() const { return name_; }
  const std::string& version() const { return version_; }

 private:
  // Every form of startSpan: attributes and parent are optional.
  virtual std::shared_ptr<Span> start(const std::string& name, const pybind11::dict* attributes,
                                      const Span* parent) = 0;

  std::string name_;
  std::string version_;
};

class NoopTracer : public Tracer, public SharedOnly<NoopTracer> {
 public:
  std::shared_ptr<Span> currentSpan() override;

 protected:
  // The name and version are ignored: a no-op tracer has none.
  explicit NoopTracer(const std::string&) : Tracer(std::string()) {}
  NoopTracer(const std::string&, const std::string&) : Tracer(std::string()) {}
  friend class SharedOnly<NoopTracer>;

 private:
  std::shared_ptr<Span> start(const std::string& name, const pybind11::dict* attributes,
                              const Span* parent) override;
};

// Starts real spans while tracing is enabled (no-op spans otherwise), from the provider of the
// moment: a tracer follows later configurations.
class TelemetryTracer : public Tracer, public SharedOnly<TelemetryTracer> {
 public:
  std::shared_ptr<Span> currentSpan() override;

 protected:
  using Tracer::Tracer;
  friend class SharedOnly<TelemetryTracer>;

 private:
  std::shared_ptr<Span> start(const std::string& name, const pybind11::dict* attributes,
                              const Span* parent) override;
};

// The one process-wide no-op span and no-op tracer.
const std::shared_ptr<NoopSpan>& makeNoopSpan();
const std::shared_ptr<NoopTracer>& makeNoopTracer();

// A new telemetry tracer while tracing is enabled, else the shared no-op tracer.
std::shared_ptr<Tracer> tracer(const std::string& name, const std::string& version);

}  // namespace oxmira::tracing::python
