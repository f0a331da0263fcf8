#pragma once
// API values into the `Value` of a set request.
//
// Each overload selects the union member for the value's type and writes it, touching nothing else of the
// request; values are copied once, straight into the message. Raw vectors go as `vectorData`, or beyond the
// largest blob (536,870,911 bytes) as `largeVectorData` in segments; byte arrays and strings always go whole,
// so one beyond the blob limit is refused with ApiLengthException before anything is written. The raw-vector
// overload reads the caller's memory while it copies it: it must stay valid and unchanged until the call
// returns.

#include <complex>
#include <string>
#include <vector>

#include "io/protocol/capnp/common/value.capnp.h"
#include "io/protocol/device/vxcom/vector_element_type.h"

namespace oxmira {

class CapnpApiSerializer {
 public:
  // `int64`.
  static void toCapnp(oxmira_capnp::Value::Builder builder, long long value);
  // `double`.
  static void toCapnp(oxmira_capnp::Value::Builder builder, double value);
  // `complex`.
  static void toCapnp(oxmira_capnp::Value::Builder builder, const std::complex<double>& value);
  // `string`; an empty string is an empty text, not a null one.
  static void toCapnp(oxmira_capnp::Value::Builder builder, const std::string& value);
  // `vectorData` of 8-bit unsigned elements; `valueType` and `extraHeaderInfo` stay 0.
  static void toCapnp(oxmira_capnp::Value::Builder builder, const std::vector<unsigned char>& value);
  // `count` elements of `type` at `data` (zero-terminated text is cut at its first NUL; a null pointer or an
  // unknown type sends no bytes).
  static void toCapnp(oxmira_capnp::Value::Builder builder, const void* data, VXVectorElementType_enum type,
                      unsigned long count);
};

}  // namespace oxmira
