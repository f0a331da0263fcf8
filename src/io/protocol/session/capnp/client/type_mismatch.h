#pragma once
// The failure of a conversion that received a value of a kind the requested type does not accept: the refusal of
// the getter that asked for it, in the text of every protocol (see wrong_getter.h).

#include <complex>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "api/common/vx_event.h"
#include "io/protocol/capnp/common/value.capnp.h"
#include "io/protocol/session/client/wrong_getter.h"

namespace oxmira {

namespace detail {

// What a getter reads that requests a value as T.
template <class T>
constexpr GetterReads getterReadsOf() {
  if constexpr (std::is_same_v<T, long long> || std::is_same_v<T, std::int64_t> ||
                std::is_same_v<T, double> || std::is_same_v<T, VXDoubleDataTS>) {
    return GetterReads::number;
  } else if constexpr (std::is_same_v<T, std::complex<double>>) {
    return GetterReads::complexValue;
  } else {
    static_assert(std::is_same_v<T, std::vector<unsigned char>>, "no getter requests this type");
    return GetterReads::bytes;
  }
}

// What a node holds whose value is of the received kind, given by its content type.
template <class T>
constexpr NodeHolds nodeHoldsOf() {
  namespace c = oxmira_capnp;
  if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, long long> || std::is_same_v<T, double> ||
                std::is_same_v<T, bool>) {
    return NodeHolds::number;
  } else if constexpr (std::is_same_v<T, c::Complex::Reader>) {
    return NodeHolds::complexValue;
  } else if constexpr (std::is_same_v<T, capnp::Text::Reader>) {
    return NodeHolds::bytes;
  } else if constexpr (std::is_same_v<T, c::VectorData::Reader> || std::is_same_v<T, c::LargeVectorData::Reader>) {
    return NodeHolds::vector;
  } else if constexpr (std::is_same_v<T, c::KvtDemodulatorVectorData::Reader>) {
    return NodeHolds::demodSamples;
  } else if constexpr (std::is_same_v<T, c::VoidStruct::Reader>) {
    return NodeHolds::nothing;
  } else if constexpr (std::is_same_v<T, c::Error::Reader>) {
    return NodeHolds::streamError;
  } else {
    static_assert(std::is_same_v<T, c::CntSample::Reader> || std::is_same_v<T, c::TriggerSample::Reader> ||
                      std::is_same_v<T, capnp::List<c::CntSample, capnp::Kind::STRUCT>::Reader> ||
                      std::is_same_v<T, capnp::List<c::TriggerSample, capnp::Kind::STRUCT>::Reader> ||
                      std::is_same_v<T, c::KvtResultLoggerVectorData::Reader> ||
                      std::is_same_v<T, c::KvtScopeVectorData::Reader> ||
                      std::is_same_v<T, c::KvtGeneratorWaveformVectorData::Reader> ||
                      std::is_same_v<T, c::KvtPidVectorData::Reader> ||
                      std::is_same_v<T, c::KvtBoxcarVectorData::Reader>,
                  "no description of what a value of this kind holds");
    return NodeHolds::streamedData;
  }
}

}  // namespace detail

// Raises ApiTypeMismatchException with the text of a getter, reading RequestedType, of a node that holds a value
// whose content is an ActualType. The path is printed as it is.
template <class RequestedType, class ActualType>
[[noreturn]] void throwUnexpectedType(const std::string& path) {
  throwWrongGetter(path, detail::getterReadsOf<RequestedType>(), detail::nodeHoldsOf<ActualType>());
}

}  // namespace oxmira
