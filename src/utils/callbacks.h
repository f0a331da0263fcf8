#pragma once
// Callbacks through which long operations (vector transfers, uploads, compilations) learn of cancellation and
// report progress. Both are handed over as weak pointers, so an operation never keeps its caller's callback
// alive: a callback that has gone away means "go on" and "nobody listens".

namespace oxmira {

// Asked by long operations whether to stop.
class CancelCallback {
 public:
  virtual ~CancelCallback() = default;
  // True: stop now. An implementation may throw an interrupt exception instead.
  virtual bool cancel() const = 0;
};

// Told the progress of long operations, as a fraction between 0 and 1.
class ProgressCallback {
 public:
  virtual ~ProgressCallback() = default;
  virtual void setProgress(double /*fraction*/) {}
};

}  // namespace oxmira
