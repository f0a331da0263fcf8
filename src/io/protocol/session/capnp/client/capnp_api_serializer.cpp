#include "io/protocol/session/capnp/client/capnp_api_serializer.h"

#include "errors/client_exceptions.h"
#include "io/protocol/session/capnp/client/capnp_traits.h"
#include "io/protocol/session/common/raw_vector_data_view.h"

namespace oxmira {

namespace {
// A text blob holds its bytes and a terminating NUL.
constexpr std::size_t kMaxTextSize = kMaxCapnpBlobSize - 1;

void refuseBeyond(std::size_t size, std::size_t limit) {
  if (size > limit) {
    throwWithLocation(ApiLengthException());
  }
}
}  // namespace

void CapnpApiSerializer::toCapnp(oxmira_capnp::Value::Builder builder, long long value) {
  builder.setInt64(value);
}

void CapnpApiSerializer::toCapnp(oxmira_capnp::Value::Builder builder, double value) {
  builder.setDouble(value);
}

void CapnpApiSerializer::toCapnp(oxmira_capnp::Value::Builder builder, const std::complex<double>& value) {
  auto complex = builder.initComplex();
  complex.setReal(value.real());
  complex.setImag(value.imag());
}

void CapnpApiSerializer::toCapnp(oxmira_capnp::Value::Builder builder, const std::string& value) {
  refuseBeyond(value.size(), kMaxTextSize);
  builder.setString(capnp::Text::Reader(value.data(), value.size()));
}

void CapnpApiSerializer::toCapnp(oxmira_capnp::Value::Builder builder,
                                 const std::vector<unsigned char>& value) {
  refuseBeyond(value.size(), kMaxCapnpBlobSize);
  auto vector = builder.initVectorData();
  vector.setVectorElementType(static_cast<uint8_t>(VX_VECTOR_ELEMENT_TYPE_UINT8));
  vector.setData(kj::arrayPtr(value.data(), value.size()));
}

void CapnpApiSerializer::toCapnp(oxmira_capnp::Value::Builder builder, const void* data,
                                 VXVectorElementType_enum type, unsigned long count) {
  CapnpTrait<RawVectorDataView, oxmira_capnp::Value>::toCapnp(RawVectorDataView(data, type, count), builder);
}

}  // namespace oxmira
