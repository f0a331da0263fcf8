#pragma once
// StatusNotice: a module that tells its owner when a status the owner waits for has changed, so that the
// owner's wait ends when the state arrives instead of at its next look. The owner still looks at its period:
// a notice only cuts a wait short, and with a module that gives none the owner waits as it always did.

#include "threading/condition.h"

namespace oxmira {

class StatusNotice {
 public:
  // `notifier` is notified after every write of a status that an owner polls; a later call replaces it. Any
  // thread.
  virtual void noticeStatusTo(Notifier notifier) = 0;

 protected:
  ~StatusNotice() = default;
};

}  // namespace oxmira
