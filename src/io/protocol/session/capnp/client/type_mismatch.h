#pragma once
// The failure of a conversion that received a value of a kind the requested type does not accept. The
// message names the node path, the requested type and the received kind.

#include <complex>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "api/common/vx_event.h"
#include "io/protocol/capnp/common/value.capnp.h"

namespace oxmira {

namespace detail {

// The name printed for a requested type or for the content type of a received kind.
template <class T>
constexpr std::string_view typeNameForMismatch() {
  using oxmira_capnp::CntSample;
  using oxmira_capnp::TriggerSample;
  if constexpr (std::is_same_v<T, long long> || std::is_same_v<T, std::int64_t>) {
    return "int64_t";
  } else if constexpr (std::is_same_v<T, double>) {
    return "double";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, VXDoubleDataTS>) {
    return "VXDoubleDataTS";
  } else if constexpr (std::is_same_v<T, std::complex<double>>) {
    return "std::complex<double>";
  } else if constexpr (std::is_same_v<T, std::vector<unsigned char>>) {
    return "std::vector<unsigned char>";
  } else if constexpr (std::is_same_v<T, capnp::Text::Reader>) {
    return "capnp::Text::Reader";
  } else if constexpr (std::is_same_v<T, oxmira_capnp::Complex::Reader>) {
    return "oxmira_capnp::Complex::Reader";
  } else if constexpr (std::is_same_v<T, oxmira_capnp::VectorData::Reader>) {
    return "oxmira_capnp::VectorData::Reader";
  } else if constexpr (std::is_same_v<T, CntSample::Reader>) {
    return "oxmira_capnp::CntSample::Reader";
  } else if constexpr (std::is_same_v<T, TriggerSample::Reader>) {
    return "oxmira_capnp::TriggerSample::Reader";
  } else if constexpr (std::is_same_v<T, oxmira_capnp::VoidStruct::Reader>) {
    return "oxmira_capnp::VoidStruct::Reader";
  } else if constexpr (std::is_same_v<T, oxmira_capnp::Error::Reader>) {
    return "oxmira_capnp::Error::Reader";
  } else if constexpr (std::is_same_v<T, oxmira_capnp::KvtDemodulatorVectorData::Reader>) {
    return "oxmira_capnp::KvtDemodulatorVectorData::Reader";
  } else if constexpr (std::is_same_v<T, oxmira_capnp::KvtResultLoggerVectorData::Reader>) {
    return "oxmira_capnp::KvtResultLoggerVectorData::Reader";
  } else if constexpr (std::is_same_v<T, capnp::List<CntSample, capnp::Kind::STRUCT>::Reader>) {
    return "capnp::List<oxmira_capnp::CntSample, capnp::Kind::STRUCT>::Reader";
  } else if constexpr (std::is_same_v<T, capnp::List<TriggerSample, capnp::Kind::STRUCT>::Reader>) {
    return "capnp::List<oxmira_capnp::TriggerSample, capnp::Kind::STRUCT>::Reader";
  } else if constexpr (std::is_same_v<T, oxmira_capnp::LargeVectorData::Reader>) {
    return "oxmira_capnp::LargeVectorData::Reader";
  } else if constexpr (std::is_same_v<T, oxmira_capnp::KvtScopeVectorData::Reader>) {
    return "oxmira_capnp::KvtScopeVectorData::Reader";
  } else if constexpr (std::is_same_v<T, oxmira_capnp::KvtGeneratorWaveformVectorData::Reader>) {
    return "oxmira_capnp::KvtGeneratorWaveformVectorData::Reader";
  } else if constexpr (std::is_same_v<T, oxmira_capnp::KvtPidVectorData::Reader>) {
    return "oxmira_capnp::KvtPidVectorData::Reader";
  } else {
    static_assert(std::is_same_v<T, oxmira_capnp::KvtBoxcarVectorData::Reader>,
                  "no printed name for this type");
    return "oxmira_capnp::KvtBoxcarVectorData::Reader";
  }
}

[[noreturn]] void throwTypeMismatch(const std::string& path, std::string_view requested,
                                    std::string_view actual);

}  // namespace detail

// Raises ApiInternalException "Cannot get the value at path '<path>' as a <requested> because it is of type
// <actual> and the two types are incompatible". The path is printed as it is.
template <class RequestedType, class ActualType>
[[noreturn]] void throwUnexpectedType(const std::string& path) {
  detail::throwTypeMismatch(path, detail::typeNameForMismatch<RequestedType>(),
                            detail::typeNameForMismatch<ActualType>());
}

}  // namespace oxmira
