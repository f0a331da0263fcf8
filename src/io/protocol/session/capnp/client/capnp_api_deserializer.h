#pragma once
// What a kernel answers, as the values of the programming interface.
//
// `CapnpApiDeserializer` is the one place where the kind of a received `Value` is matched against the type a
// caller asked for, and where an `Error` inside a result is raised as an exception:
//
//   auto response = CapnpApiDeserializer::parseResponse(co_await request.send());   // a get
//   double value = CapnpApiDeserializer::parseResponse<VXDoubleDataTS>(response).value;
//
// Everything is static except the filling of events from a range of queued values, which uses the API level
// the deserializer is made with. Readers point into a response and are valid while it lives; what a result
// needs is copied out. Failures are exceptions: a kind the requested type does not accept
// (ApiInternalException naming both), an Error in a result (ApiNotFoundException or ApiServerException), an
// answer that lacks its content or holds an `err` without its Error ("Received non-conformant response from
// server."), a kind beyond the schema, and an answer the Cap'n Proto library cannot read.

#include <complex>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "api/common/event_allocator.h"
#include "api/common/vx_event.h"
#include "io/protocol/capnp/session/session_protocol.capnp.h"
#include "io/protocol/session/capnp/client/capnp_event_assembler.h"
#include "io/protocol/session/capnp/client/sync_timestamp.h"

namespace oxmira_capnp {

using ValueResult = Result<AnnotatedValue, Error>;

// One owned get response, of the current (alternative 0) or the deprecated get (alternative 1). Move-only;
// moving it moves the response with its message.
class GenericGetResponse : public std::variant<capnp::Response<Session::GetValueResults>,
                                               capnp::Response<Session::DeprecatedGetValuesResults>> {
 public:
  using variant::variant;
  // The `result` list of whichever response is held.
  capnp::List<ValueResult>::Reader outcome() const;
};

}  // namespace oxmira_capnp

namespace oxmira {

class CapnpApiDeserializer {
 public:
  // The value a kernel reports for a node after a set, or nothing.
  using SetOutcome = std::optional<std::variant<long long, double, std::complex<double>>>;

  explicit CapnpApiDeserializer(VXAPIVersion_enum apiLevel) : apiLevel_(apiLevel) {}
  VXAPIVersion_enum apiLevel() const noexcept { return apiLevel_; }

  // One received value as `T`: long long, VXIntegerDataTS, double, VXDoubleDataTS, std::complex<double>,
  // std::vector<unsigned char>, SyncTimestamp or SetOutcome. Integers and doubles convert into each other (a
  // double is rounded half away from zero, with a warning when that loses precision, NaN giving 0 and values
  // beyond the 64-bit range the nearest end); complex numbers and byte strings accept only their own kind.
  // SyncTimestamp reads the device from the path and the timestamp, not the value. SetOutcome never refuses a
  // kind.
  template <class T>
  static T convertTo(oxmira_capnp::AnnotatedValue::Reader value);

  // A get response, refused when it has no result list.
  static oxmira_capnp::GenericGetResponse parseResponse(
      capnp::Response<oxmira_capnp::Session::GetValueResults>&& response);
  static oxmira_capnp::GenericGetResponse parseResponse(
      capnp::Response<oxmira_capnp::Session::DeprecatedGetValuesResults>&& response);
  // The first node's value of a get response as `T` (VXIntegerDataTS, VXDoubleDataTS, std::complex<double>,
  // std::vector<unsigned char>, SyncTimestamp); an empty list is a non-conformant answer.
  template <class T>
  static T parseResponse(const oxmira_capnp::GenericGetResponse& response);

  // The value a set reports. For several nodes every error but the last is logged and the last is raised,
  // even when values follow it; without errors the last node's value counts.
  static oxmira_capnp::AnnotatedValue::Reader accessValue(
      const capnp::Response<oxmira_capnp::Session::DeprecatedSetValue2Results>& response);
  static oxmira_capnp::AnnotatedValue::Reader accessValue(
      const capnp::Response<oxmira_capnp::Session::SetValueResults>& response);
  static SetOutcome parseResponse(
      capnp::Response<oxmira_capnp::Session::DeprecatedSetValue2Results>&& response);
  static SetOutcome parseResponse(capnp::Response<oxmira_capnp::Session::SetValueResults>&& response);

  // Returns normally when a subscription or an oldest-schema set succeeded.
  static void parseResponse(capnp::Response<oxmira_capnp::Session::SubscribeResults>&& response);
  static void parseResponse(capnp::Response<oxmira_capnp::Session::DeprecatedSetValueResults>&& response);

  // The listed paths in the server's order.
  static std::vector<std::string> parseResponse(
      capnp::Response<oxmira_capnp::Session::ListNodesResults>&& response);

  // One value as one event, always in the forms of API level 6 (the values of get replies).
  static VxEventHolder fillEvent(oxmira_capnp::AnnotatedValue::Reader value, VxEventAllocator& allocator);

  // One event from the leading run of a range of queued values, at this deserializer's API level, and the
  // number of values it used (see capnp_event_assembler.h).
  template <std::random_access_iterator It>
  std::pair<VxEventHolder, std::size_t> fillEvent(It first, It last, VxEventAllocator& allocator) const {
    return oxmira::fillEvent(first, last, allocator, apiLevel_);
  }

 private:
  VXAPIVersion_enum apiLevel_;
};

template <>
long long CapnpApiDeserializer::convertTo<long long>(oxmira_capnp::AnnotatedValue::Reader value);
template <>
VXIntegerDataTS CapnpApiDeserializer::convertTo<VXIntegerDataTS>(oxmira_capnp::AnnotatedValue::Reader value);
template <>
double CapnpApiDeserializer::convertTo<double>(oxmira_capnp::AnnotatedValue::Reader value);
template <>
VXDoubleDataTS CapnpApiDeserializer::convertTo<VXDoubleDataTS>(oxmira_capnp::AnnotatedValue::Reader value);
template <>
std::complex<double> CapnpApiDeserializer::convertTo<std::complex<double>>(
    oxmira_capnp::AnnotatedValue::Reader value);
template <>
std::vector<unsigned char> CapnpApiDeserializer::convertTo<std::vector<unsigned char>>(
    oxmira_capnp::AnnotatedValue::Reader value);
template <>
SyncTimestamp CapnpApiDeserializer::convertTo<SyncTimestamp>(oxmira_capnp::AnnotatedValue::Reader value);
template <>
CapnpApiDeserializer::SetOutcome CapnpApiDeserializer::convertTo<CapnpApiDeserializer::SetOutcome>(
    oxmira_capnp::AnnotatedValue::Reader value);

}  // namespace oxmira
