#include "io/protocol/session/capnp/client/uuid.h"

#include <algorithm>

#include "errors/exception.h"

namespace oxmira {

void CapnpTrait<boost::uuids::uuid, capnp::Data>::toCapnp(const boost::uuids::uuid& uuid,
                                                          capnp::Data::Builder builder) {
  if (builder.size() != uuid.size()) {
    throwError(VX_ERROR_INVALID_ARGUMENT, "Cannot serialize a UUID into {} bytes of capnp data.",
               builder.size());
  }
  std::copy(uuid.begin(), uuid.end(), builder.begin());
}

void CapnpTrait<boost::uuids::uuid, capnp::Data>::fromCapnp(const capnp::Data::Reader& reader,
                                                            boost::uuids::uuid& uuid) {
  if (reader.size() != uuid.size()) {
    throwError(VX_ERROR_INVALID_ARGUMENT,
               "Cannot deserialize UUID from capnp. The capnp data is {} bytes instead of {}", reader.size(),
               uuid.size());
  }
  std::copy(reader.begin(), reader.end(), uuid.begin());
}

}  // namespace oxmira
