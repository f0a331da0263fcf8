#include "io/protocol/session/capnp/client/value_visit.h"

#include "errors/exception.h"

namespace oxmira_capnp::detail {

void throwUnknownValueAlternative() {
  oxmira::throwWithLocation(oxmira::Exception("Value::Reader contains an unknown union alternative"));
}

void throwUnknownResultAlternative() {
  oxmira::throwWithLocation(oxmira::Exception("Result::Reader contains an unknown union alternative"));
}

}  // namespace oxmira_capnp::detail
