// API values written into the `Value` of a set request.

#include <capnp/any.h>
#include <capnp/message.h>
#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "errors/client_exceptions.h"
#include "io/protocol/session/capnp/client/capnp_api_serializer.h"
#include "io/protocol/session/capnp/client/capnp_messages.h"
#include "io/protocol/session/common/raw_vector_data_view.h"

namespace oxmira {
namespace {

using testing::bytesOf;
using oxmira_capnp::Value;
using Ser = CapnpApiSerializer;

// One Value is written again and again, so each step also checks that the union switches over to
// the member of the type just written.
TEST(CapnpSerializer, ScalarsTextAndComplexNumbers) {
  capnp::MallocMessageBuilder message;
  auto value = message.initRoot<Value>();
  Ser::toCapnp(value, 0LL);
  EXPECT_EQ(value.which(), Value::INT64);
  const auto data = capnp::AnyStruct::Reader(value.asReader()).getDataSection();
  // All 16 bytes stay zero, the union's tag included, so a zero integer leaves no trace in the
  // data section. The check of which() alone would not show a stray bit elsewhere in it.
  EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.end()), std::vector<uint8_t>(16, 0));
  Ser::toCapnp(value, -5LL);
  EXPECT_EQ(value.getInt64(), -5);
  Ser::toCapnp(value, 2.5);
  EXPECT_EQ(value.getDouble(), 2.5);
  Ser::toCapnp(value, std::complex<double>(1, -1));
  EXPECT_EQ(value.getComplex().getReal(), 1);
  EXPECT_EQ(value.getComplex().getImag(), -1);
  Ser::toCapnp(value, std::string());
  ASSERT_TRUE(value.isString());
  // A null text pointer also reads back with size 0, so only hasString() tells an empty string
  // that was written from one that was left out.
  EXPECT_TRUE(value.hasString());
  EXPECT_EQ(value.getString().size(), 0u);
  // The explicit length keeps the zero byte inside the string; a conversion that went by the
  // terminator would send "a" alone.
  Ser::toCapnp(value, std::string("a\0b", 3));
  EXPECT_EQ(std::string(value.getString().begin(), value.getString().size()), std::string("a\0b", 3));
}

TEST(CapnpSerializer, ByteArraysAreUnsignedByteVectors) {
  capnp::MallocMessageBuilder message;
  auto value = message.initRoot<Value>();
  Ser::toCapnp(value, std::vector<unsigned char>{});
  ASSERT_TRUE(value.isVectorData());
  auto vector = value.getVectorData();
  EXPECT_EQ(vector.getVectorElementType(), 0);
  // An empty byte array still gets a data blob of length 0, unlike the raw vectors of zero bytes
  // in the next test, whose data pointer stays null.
  EXPECT_TRUE(vector.hasData());
  EXPECT_EQ(vector.getData().size(), 0u);
  Ser::toCapnp(value, std::vector<unsigned char>{1, 2, 255});
  // Fetched again because the second write may have put a new struct in place of the one the
  // earlier builder points to.
  vector = value.getVectorData();
  EXPECT_EQ(bytesOf(vector.getData()), (std::vector<uint8_t>{1, 2, 255}));
  EXPECT_EQ(vector.getValueType(), 0);
  EXPECT_EQ(vector.getExtraHeaderInfo(), 0u);
}

TEST(CapnpSerializer, RawVectorsSendTheBytesTheirTypeAndCountName) {
  // `count` is the number of elements the caller claims, `bytes` the payload that must go out for
  // it. A `bytes` of 0 also means that no blob is set at all.
  struct Row {
    const void* data;
    uint32_t type;
    unsigned long count;
    size_t bytes;
  };
  // The zero after three characters ends an ASCIIZ vector early: a count of 10 sends 3 bytes,
  // while a count of 2 stops before the zero and sends 2.
  const char text[] = "abc\0defghij";
  const std::complex<double> doubles[3] = {};
  const std::complex<float> floats[3] = {};
  const uint16_t words[4] = {1, 2, 3, 4};
  // Large enough for the blob to get fresh pages of its own, with an odd length from an odd address.
  std::vector<uint8_t> large((3u << 20) + 6);
  // Neighbouring bytes differ and the pattern repeats only after 256 steps (i = 37 gives 259,
  // stored as 3), so a copy that is off by one byte fails the comparison.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i * 7);
  // Fixed-size types send count times element size: 3 * 16 = 48, 3 * 8 = 24, 4 * 2 = 8. A null
  // pointer, a type code the view does not know (0x109) and a count of zero each send nothing
  // instead of failing.
  for (const auto& row : std::vector<Row>{{text, VX_VECTOR_ELEMENT_TYPE_ASCIIZ, 10, 3},
                                          {large.data() + 1, VX_VECTOR_ELEMENT_TYPE_UINT8, large.size() - 1,
                                           large.size() - 1},
                                          {text, VX_VECTOR_ELEMENT_TYPE_ASCIIZ, 2, 2},
                                          {doubles, VX_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE, 3, 48},
                                          {floats, VX_VECTOR_ELEMENT_TYPE_COMPLEX_FLOAT, 3, 24},
                                          {words, VX_VECTOR_ELEMENT_TYPE_UINT16, 4, 8},
                                          {nullptr, VX_VECTOR_ELEMENT_TYPE_DOUBLE, 4, 0},
                                          {words, 0x109, 4, 0},
                                          {words, VX_VECTOR_ELEMENT_TYPE_UINT8, 0, 0}}) {
    SCOPED_TRACE(row.type);
    capnp::MallocMessageBuilder message;
    auto value = message.initRoot<Value>();
    Ser::toCapnp(value, row.data, static_cast<VXVectorElementType_enum>(row.type), row.count);
    ASSERT_TRUE(value.isVectorData());
    const auto vector = value.asReader().getVectorData();
    // Only the low byte of the type travels: 0x109 arrives as 0x09.
    EXPECT_EQ(vector.getVectorElementType(), row.type & 0xFF);
    EXPECT_EQ(vector.hasData(), row.bytes != 0);
    const auto* first = static_cast<const uint8_t*>(row.data);
    EXPECT_EQ(bytesOf(vector.getData()), std::vector<uint8_t>(first, first + row.bytes));
    EXPECT_EQ(vector.getValueType(), 0);
  }
  // A count whose byte length overflows is refused before anything is read.
  EXPECT_THROW(RawVectorDataView(words, VX_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE, ~0UL / 8), ApiLengthException);
}

}  // namespace
}  // namespace oxmira
