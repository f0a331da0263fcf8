#pragma once
// How a set operation completes. The numbers are those of the Cap'n Proto enumeration `ReturnFromSetWhen`
// (asap 0, deviceAck 1, unusedAsync 2, unusedTransactional 3); every connection kind carries the modes out.

#include <cstdint>

namespace oxmira {

enum class SetValueMode : uint32_t {
  // The server may answer as soon as it has taken the value.
  asap = 0,
  // The server answers after the device has acknowledged the value (synchronous set).
  synchronous = 1,
  // The call returns without waiting for an answer (asynchronous set).
  asynchronous = 2,
  // The set belongs to the open transaction; its answer is judged when the transaction ends.
  transactional = 3,
};

}  // namespace oxmira
