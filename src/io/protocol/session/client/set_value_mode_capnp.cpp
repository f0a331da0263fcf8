#include "io/protocol/session/client/set_value_mode_capnp.h"

#include <string>

#include "errors/exception.h"

namespace oxmira {

void CapnpTrait<SetValueMode, oxmira_capnp::ReturnFromSetWhen>::toCapnp(SetValueMode mode,
                                                                         oxmira_capnp::ReturnFromSetWhen& out) {
  out = mode == SetValueMode::asap ? oxmira_capnp::ReturnFromSetWhen::ASAP
                                   : oxmira_capnp::ReturnFromSetWhen::DEVICE_ACK;
}

void CapnpTrait<SetValueMode, oxmira_capnp::ReturnFromSetWhen>::fromCapnp(oxmira_capnp::ReturnFromSetWhen value,
                                                                           SetValueMode& out) {
  const auto number = static_cast<uint16_t>(value);
  if (number > static_cast<uint16_t>(SetValueMode::transactional)) {
    throwWithLocation(
        VXIOException("Invalid capnp ReturnFromSetWhen mode: " + std::to_string(number), VX_ERROR_NOT_SUPPORTED));
  }
  out = static_cast<SetValueMode>(number);
}

}  // namespace oxmira
