#pragma once
// 16-byte identifiers (a connection's client id, a subscription group's subscriber id, a kernel's uid) in
// Data fields, in UUID byte order.

#include <capnp/blob.h>
#include <boost/uuid/uuid.hpp>

#include "io/protocol/session/capnp/client/fwd.h"

namespace oxmira {

template <>
struct CapnpTrait<boost::uuids::uuid, capnp::Data> {
  using CapnpType = capnp::Data;
  // `builder` must be a Data field initialised with 16 bytes; any other size is refused with Exception.
  static void toCapnp(const boost::uuids::uuid& uuid, capnp::Data::Builder builder);
  // Exactly 16 bytes; any other size is refused with Exception, code 0x801F, "Cannot deserialize UUID from
  // capnp. The capnp data is <n> bytes instead of 16".
  static void fromCapnp(const capnp::Data::Reader& reader, boost::uuids::uuid& uuid);
};

}  // namespace oxmira
