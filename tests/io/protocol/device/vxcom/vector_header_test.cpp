/*
 * Pins down the vector header's byte layout, the lookups by element type code and the text forms
 * of the wire protocol, working on in-memory values alone. Header tests decode a fixed byte array,
 * query the result through helper functions and encode it again. Element type tests walk the codes
 * 0 to 8 through parallel tables, then use codes from 9 up to reach the error paths. Two small
 * dispatchers show both ways an unknown code can end: with the handler's own result, or with the
 * standard exception.
 */
#include "io/protocol/device/vxcom/vector_header.h"

#include <gtest/gtest.h>

#include <complex>
#include <sstream>
#include <string>
#include <type_traits>

#include "errors/exception.h"

namespace oxmira::vxcom {
namespace {

// Eight little-endian 32-bit words make up the header, so the fifth, 7, 0, 0, 0x80, reads as
// 0x80000007: the termination flag is the top bit and the low bits hold something else.
TEST(VectorHeaderTest, ReadsAndWritesTheByteLayout) {
  // frameCount 3, index 0, type double, total 100, termination, offset 8, extra info, extra-header info.
  const std::uint8_t fixture[32] = {3, 0, 0, 0,    0, 0, 0, 0, 5,    0,    0,    0,    100,  0, 0,    0,
                                    7, 0, 0, 0x80, 8, 0, 0, 0, 0x21, 0x43, 0x65, 0x0A, 0x05, 0, 0x23, 0};
  const auto header = readVectorHeader(ConstBufferView(fixture, 32));
  ASSERT_TRUE(header);
  EXPECT_EQ(header->frameCount, 3u);
  EXPECT_EQ(header->type, VX_VECTOR_ELEMENT_TYPE_DOUBLE);
  EXPECT_EQ(header->totalByteLength, 100u);
  EXPECT_TRUE(getTerminationFlag(*header));
  EXPECT_EQ(header->offset, 8u);
  // One word holds both fields: 0x0A654321 splits into the top byte 0x0A and the low 24 bits
  // 0x654321.
  EXPECT_EQ(getExtraInfoType(*header), 0x0Au);
  EXPECT_EQ(getExtraInfoData(*header), 0x654321u);
  EXPECT_EQ(getExtraHeaderLength(*header), 5u);
  // The length counts 4-byte words, so 5 words are 20 bytes.
  EXPECT_EQ(getExtraHeaderByteSize(*header), 20u);
  // The version byte 0x23 is 001 00011 in binary: the upper three bits give major 1, the lower
  // five give minor 3.
  EXPECT_EQ(getExtraHeaderVersion(*header), SemVer(1, 3, 0));
  // 32 header bytes plus 20 extra-header bytes give 52; the offset field of 8 plays no part in
  // this sum.
  EXPECT_EQ(getPayloadOffset(*header), 52u);

  std::uint8_t out[32] = {};
  BufferView span(out);
  EXPECT_EQ(writeVectorHeader(span, *header), 32u);
  // Writing moves the view past the bytes written, so a 32-byte buffer ends up empty.
  EXPECT_TRUE(span.empty());
  EXPECT_TRUE(std::equal(std::begin(fixture), std::end(fixture), std::begin(out)));
  // One byte short of a full header yields no value instead of a partly filled header.
  EXPECT_FALSE(readVectorHeader(ConstBufferView(fixture, 31)).has_value());
}

TEST(VectorHeaderTest, FramesVersionsAndFlags) {
  EXPECT_EQ(getExtraHeaderLength(0x00230005u), 5u);
  EXPECT_EQ(getExtraHeaderByteSize(0x00230005u), 20u);
  EXPECT_EQ(getExtraHeaderVersion(0x00230005u), SemVer(1, 3, 0));
  EXPECT_EQ(decodeExtraHeaderVersion(0x21), SemVer(1, 1, 0));
  // 0xFF is the largest version the byte can carry: three bits reach 7 and five bits reach 31.
  EXPECT_EQ(decodeExtraHeaderVersion(0xFF), SemVer(7, 31, 0));
  EXPECT_EQ(encodeExtraHeaderVersion(SemVer(7, 31, 0)), 0xFF);

  VectorHeader frame1(3, 1, VX_VECTOR_ELEMENT_TYPE_UINT8, 10, 0);
  frame1.extraHeaderInfo = 0x00230005u;
  // The extra header counts for frame 0 alone: this frame has index 1 and the same 5-word info,
  // yet its payload starts right after the 32 header bytes.
  EXPECT_EQ(getPayloadOffset(frame1), 32u);

  struct Case {
    std::uint32_t frameCount, index;
    bool last;
  };
  // The last frame has index frameCount - 1, so 2 of 3 is last and 1 of 3 is not; a frameCount of
  // 0 makes any index, here 5, count as last.
  for (const Case& c : {Case{0, 5, true}, Case{3, 2, true}, Case{3, 1, false}, Case{1, 0, true}}) {
    EXPECT_EQ(isLastFrame(VectorHeader(c.frameCount, c.index, VX_VECTOR_ELEMENT_TYPE_UINT8, 0, 0)), c.last);
  }

  VectorHeader header(VX_VECTOR_ELEMENT_TYPE_FLOAT);
  header.terminationWord = 7;
  EXPECT_FALSE(getTerminationFlag(header));
  setTerminationFlag(header);
  // Setting the flag keeps the other bits: 7 becomes 0x80000007.
  EXPECT_EQ(header.terminationWord, 0x80000007u);

  VectorData data(VX_VECTOR_ELEMENT_TYPE_COMPLEX_FLOAT);
  data.bytes = {1, 2, 3};
  VectorData copy = data.copy();
  // Changing the source after the copy shows that the two do not share their bytes.
  data.bytes[0] = 9;
  EXPECT_EQ(copy.bytes[0], 1);
  EXPECT_EQ(copy.elementType(), VX_VECTOR_ELEMENT_TYPE_COMPLEX_FLOAT);
  EXPECT_EQ(copy.header.frameCount, 0u);
}

TEST(VectorElementTypeTest, SizesNamesAndErrors) {
  // Both tables are indexed by the numeric type code, so their order must follow the enum's
  // values.
  const std::size_t sizes[] = {1, 2, 4, 8, 4, 8, 1, 8, 16};
  const char* names[] = {"uint8",  "uint16", "uint32",        "uint64",        "float",
                         "double", "asciiz", "complex_float", "complex_double"};
  for (std::uint32_t code = 0; code < 9; ++code) {
    const auto type = static_cast<VXVectorElementType_enum>(code);
    EXPECT_EQ(getElementSize(type), sizes[code]);
    EXPECT_EQ(vectorElementSizeInBytes(type), sizes[code]);
    EXPECT_EQ(stringToElementType(names[code]), type);
    EXPECT_EQ(elementTypeToString(type), names[code]);
  }
  EXPECT_EQ(elementTypeInfo(VX_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE), typeid(std::complex<double>));
  EXPECT_EQ(elementTypeInfo(VX_VECTOR_ELEMENT_TYPE_ASCIIZ), typeid(char));

  const auto unknown = static_cast<VXVectorElementType_enum>(9);
  // The two size functions part ways on an unknown code: this one answers 0, the other throws.
  EXPECT_EQ(getElementSize(unknown), 0u);
  try {
    vectorElementSizeInBytes(unknown);
    // Reached only if nothing was thrown; without it a call that returned normally would pass
    // unnoticed.
    ADD_FAILURE();
  } catch (const VXTypeMismatchException& e) {
    EXPECT_STREQ(e.what(), "Unknown vector element type 9");
  }
  EXPECT_THROW(elementTypeInfo(unknown), VXTypeMismatchException);
  try {
    elementTypeToString(unknown);
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Unsupported VXVectorElementType_enum value 9 found while converting to text");
  }
  for (const char* bad : {"Double", "complex", ""}) {
    try {
      stringToElementType(bad);
      ADD_FAILURE() << bad;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Unrecognised text found while converting to VXVectorElementType_enum");
    }
  }
}

TEST(ClientWireProtocolTest, TextForms) {
  EXPECT_EQ(toString(ClientWireProtocol::binmsg), "binmsg");
  EXPECT_EQ(toString(static_cast<ClientWireProtocol>(5)), "unknown");
  ClientWireProtocol protocol = ClientWireProtocol::binmsg;
  // Stream extraction stops at the blank, so this text parses, while the whole-string conversion
  // below refuses the same trailing blank.
  std::istringstream in("capnp ");
  EXPECT_TRUE(in >> protocol);
  EXPECT_EQ(protocol, ClientWireProtocol::capnp);
  std::istringstream bad("CAPNP");
  EXPECT_FALSE(bad >> protocol);
  // A failed extraction leaves the variable at its earlier value.
  EXPECT_EQ(protocol, ClientWireProtocol::capnp);
  EXPECT_EQ(clientWireProtocolFromString("capnp"), ClientWireProtocol::capnp);
  EXPECT_FALSE(clientWireProtocolFromString("capnp ").has_value());
  EXPECT_EQ(fromString<ClientWireProtocol>("binmsg"), ClientWireProtocol::binmsg);
  EXPECT_FALSE(fromString<ClientWireProtocol>("Binmsg").has_value());
}


// A dispatcher that reports the C++ element type it was called with, and carries a result out by reference.
struct TypeNameDispatcher {
  template <typename T>
  std::string apply(VectorTypeTag<T>) {
    calls += 1;
    size = sizeof(T);
    // The tag argument carries only the type T; each instantiation keeps just the branch for its
    // own T.
    if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, float>) return "f32";
    else if constexpr (std::is_same_v<T, double>) return "f64";
    else if constexpr (std::is_same_v<T, char>) return "char";
    else if constexpr (std::is_same_v<T, std::complex<float>>) return "c64";
    else if constexpr (std::is_same_v<T, std::complex<double>>) return "c128";
  }
  // Has the same return type as apply, so its text can become the result of the dispatch.
  std::string error(VXVectorElementType_enum type) { return "error " + std::to_string(type); }

  int calls = 0;
  std::size_t size = 0;
};

// Leaves unknown codes to the standard error.
struct StandardErrorDispatcher {
  template <typename T>
  int apply(VectorTypeTag<T>) const {
    return 1;
  }
  // Returning void supplies no result, and the dispatch then throws the standard exception.
  void error(VXVectorElementType_enum) const {}
};

TEST(VectorElementTypeTest, DispatchReachesOneHandlerPerElementType) {
  const char* expected[] = {"u8", "u16", "u32", "u64", "f32", "f64", "char", "c64", "c128"};
  TypeNameDispatcher dispatcher;
  for (std::uint32_t code = 0; code < 9; ++code) {
    const auto type = static_cast<VXVectorElementType_enum>(code);
    EXPECT_EQ(dispatchOnVectorType(type, dispatcher), expected[code]);
    EXPECT_EQ(dispatcher.size, getElementSize(type)) << code;
  }
  // The dispatcher is used by reference: its count has grown over nine dispatches, and the unknown
  // codes that follow leave it at 9 because they bypass apply.
  EXPECT_EQ(dispatcher.calls, 9);
  for (std::uint32_t code : {9u, 255u, 0xFFFFFFFFu}) {
    const auto type = static_cast<VXVectorElementType_enum>(code);
    EXPECT_EQ(dispatchOnVectorType(type, dispatcher), "error " + std::to_string(code));
    EXPECT_EQ(elementTypeError(dispatcher, type), "error " + std::to_string(code));
  }
  EXPECT_EQ(dispatcher.calls, 9);

  EXPECT_EQ(dispatchOnVectorType(VX_VECTOR_ELEMENT_TYPE_ASCIIZ, StandardErrorDispatcher{}), 1);
  try {
    dispatchOnVectorType(static_cast<VXVectorElementType_enum>(12), StandardErrorDispatcher{});
    ADD_FAILURE();
  } catch (const VXTypeMismatchException& e) {
    EXPECT_STREQ(e.what(), "Unknown vector element type 12");
  }
}

}  // namespace
}  // namespace oxmira::vxcom
