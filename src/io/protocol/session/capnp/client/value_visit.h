#pragma once
// Visiting the unions of received values and results: the visitor's overload for the alternative that the
// reader holds is called with that alternative's content. Only for code that already includes the generated
// schema headers.

#include <utility>

#include "io/protocol/capnp/common/value.capnp.h"

namespace oxmira_capnp::detail {

// Raise oxmira::Exception for a discriminant beyond the schema.
[[noreturn]] void throwUnknownValueAlternative();
[[noreturn]] void throwUnknownResultAlternative();

// Calls `visitor` with the content of the kind that `value` holds: int64_t, double, bool, the reader of a
// structure, text or list. A Value too short to hold its discriminant holds int64.
template <class Visitor>
decltype(auto) doVisit(Value::Reader value, Visitor&& visitor) {
  switch (value.which()) {
    case Value::INT64:
      return std::forward<Visitor>(visitor)(value.getInt64());
    case Value::DOUBLE:
      return std::forward<Visitor>(visitor)(value.getDouble());
    case Value::COMPLEX:
      return std::forward<Visitor>(visitor)(value.getComplex());
    case Value::STRING:
      return std::forward<Visitor>(visitor)(value.getString());
    case Value::VECTOR_DATA:
      return std::forward<Visitor>(visitor)(value.getVectorData());
    case Value::CNT_SAMPLE:
      return std::forward<Visitor>(visitor)(value.getCntSample());
    case Value::TRIGGER_SAMPLE:
      return std::forward<Visitor>(visitor)(value.getTriggerSample());
    case Value::NONE:
      return std::forward<Visitor>(visitor)(value.getNone());
    case Value::STREAMING_ERROR:
      return std::forward<Visitor>(visitor)(value.getStreamingError());
    case Value::KVT_DEMOD_DATA:
      return std::forward<Visitor>(visitor)(value.getKvtDemodData());
    case Value::KVT_RESULT_LOGGER_DATA:
      return std::forward<Visitor>(visitor)(value.getKvtResultLoggerData());
    case Value::VECTOR_CNT_SAMPLES:
      return std::forward<Visitor>(visitor)(value.getVectorCntSamples());
    case Value::VECTOR_TRIGGER_SAMPLES:
      return std::forward<Visitor>(visitor)(value.getVectorTriggerSamples());
    case Value::LARGE_VECTOR_DATA:
      return std::forward<Visitor>(visitor)(value.getLargeVectorData());
    case Value::BOOL:
      return std::forward<Visitor>(visitor)(value.getBool());
    case Value::KVT_SCOPE_DATA:
      return std::forward<Visitor>(visitor)(value.getKvtScopeData());
    case Value::KVT_GENERATOR_WAVEFORM_DATA:
      return std::forward<Visitor>(visitor)(value.getKvtGeneratorWaveformData());
    case Value::KVT_PID_DATA:
      return std::forward<Visitor>(visitor)(value.getKvtPidData());
    case Value::KVT_BOXCAR_DATA:
      return std::forward<Visitor>(visitor)(value.getKvtBoxcarData());
  }
  throwUnknownValueAlternative();
}

// Calls `visitor` with the `ok` content or the `err` content of a `Result`; an unwritten Result is `ok`.
template <class ResultReader, class Visitor>
requires requires(ResultReader result) {
  result.getOk();
  result.getErr();
}
decltype(auto) doVisit(ResultReader result, Visitor&& visitor) {
  using Which = decltype(result.which());
  switch (result.which()) {
    case Which::OK:
      return std::forward<Visitor>(visitor)(result.getOk());
    case Which::ERR:
      return std::forward<Visitor>(visitor)(result.getErr());
  }
  throwUnknownResultAlternative();
}

}  // namespace oxmira_capnp::detail
