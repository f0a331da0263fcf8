#pragma once
// The set-value modes as the Cap'n Proto session schema sends them (`ReturnFromSetWhen`). Only mode 0 travels
// as `asap`; every other mode waits for the device's acknowledgement on the wire, the asynchronous and
// transactional behaviour being the client's own. Includes generated schema code: .cpp files only.

#include "io/protocol/capnp/session/session_protocol.capnp.h"
#include "io/protocol/session/capnp/client/fwd.h"
#include "io/protocol/session/client/set_value_mode.h"

namespace oxmira {

template <>
struct DefaultCapnpType<SetValueMode> {
  using type = oxmira_capnp::ReturnFromSetWhen;
};

template <>
struct CapnpTrait<SetValueMode, oxmira_capnp::ReturnFromSetWhen> {
  using CapnpType = oxmira_capnp::ReturnFromSetWhen;
  // asap for mode 0, deviceAck for every other mode.
  static void toCapnp(SetValueMode mode, oxmira_capnp::ReturnFromSetWhen& out);
  // Values 0 to 3 are taken over; any other throws VXIOException "Invalid capnp ReturnFromSetWhen mode: <n>"
  // (0x801C).
  static void fromCapnp(oxmira_capnp::ReturnFromSetWhen value, SetValueMode& out);
};

}  // namespace oxmira
