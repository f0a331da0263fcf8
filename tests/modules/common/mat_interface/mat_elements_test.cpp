// MAT element model: golden bytes per element kind, sizes, names, preparation of a tree and the limits of the
// format.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "errors/exception.h"
#include "modules/common/mat_interface/mat_elements.h"
#include "modules/common/mat_interface/mat_test_bytes.h"

namespace oxmira::mat {
namespace {

using testing::array;

using testing::Bytes;
using testing::fromHex;
using testing::serialized;

// Builds array, cell and structure elements and compares the bytes they write with hand-worked
// hex, then checks the size limits. Most expectations cut into the output at fixed offsets: an
// unnamed element has an 8-byte tag, 16 bytes of flags, 16 of dimensions and an 8-byte empty name,
// so its data or field part starts at byte 48 and its class word at byte 16. A short name adds 8
// bytes and moves the data to 56. Tests that call serialize or serializeRoot themselves run
// updateBytes first, since the tags carry byte counts of everything below them.
TEST(MatElementsTest, DoubleScalarIsByteExact) {
  auto element = array<double>("", 1, 1, {2.5});
  EXPECT_EQ(serialized(*element), fromHex("0E 00 00 00 38 00 00 00"
                                          " 06 00 00 00 08 00 00 00 06 00 00 00 00 00 00 00"
                                          " 05 00 00 00 08 00 00 00 01 00 00 00 01 00 00 00"
                                          " 01 00 00 00 00 00 00 00"
                                          " 09 00 00 00 08 00 00 00 00 00 00 00 00 00 04 40"));
  // size() counts the element's own tag: 0x38 = 56 bytes of content plus 8.
  EXPECT_EQ(element->size(), 64u);
}

TEST(MatElementsTest, AllZeroDoublePartsAreCompactedToBytes) {
  // Negative zero has its sign bit set, so a comparison of raw bytes would miss it. It must
  // compact like 0.0, which means the sign is not kept in the file.
  for (const double zero : {0.0, -0.0}) {
    auto element = array<double>("", 1, 1, {zero});
    const std::string bytes = serialized(*element);
    ASSERT_EQ(bytes.size(), 64u);
    EXPECT_EQ(bytes.substr(48), fromHex("02 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00"));
  }
  // A complex array with a zero imaginary part stays complex; that part is compacted.
  std::vector<double> real{1.0}, imag{0.0};
  // The constructor empties the vectors it is given, as the last two checks show, so a caller
  // can't use them again afterwards.
  MATArray<double> complex("", 1, 1, MAT_ARRAY_DATA, real, imag);
  const std::string bytes = serialized(complex);
  // Little-endian 0x0806: class 6 in the low byte, the complex bit 0x08 in the next.
  EXPECT_EQ(bytes.substr(16, 4), fromHex("06 08 00 00"));
  EXPECT_EQ(bytes.substr(bytes.size() - 16), fromHex("02 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00"));
  EXPECT_TRUE(real.empty());
  EXPECT_TRUE(imag.empty());
}

TEST(MatElementsTest, EmptyPartsKeepTheirTypeExceptDouble) {
  EXPECT_EQ(serialized(*array<float>("", 0, 0, {})).substr(48), fromHex("07 00 00 00 00 00 00 00"));
  // A double part without values has nothing but zeros to lose, so it takes the byte type 2 with
  // count 0, while the float above keeps its type 7.
  EXPECT_EQ(serialized(*array<double>("", 0, 0, {})).substr(48), fromHex("02 00 00 00 00 00 00 00"));
}

TEST(MatElementsTest, PlaceholderLogicalAndSmallScalarsAreByteExact) {
  const std::string placeholder = fromHex(
      "0E 00 00 00 30 00 00 00 06 00 00 00 08 00 00 00 09 00 00 00 00 00 00 00"
      " 05 00 00 00 08 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00");
  // A default-constructed array is written as class 9 with dimensions 0 x 0, whatever its template
  // type; the double here leaves no trace in the bytes.
  MATArray<double> empty;
  EXPECT_EQ(serialized(empty), placeholder);

  // A scalar constructor uses the small form: type and count share the first four bytes and the
  // value takes the next four. The data part shrinks from 16 bytes to 8, hence 56 bytes in total
  // and not 64.
  MATLogicArray<bool> logical(true);
  std::string bytes = serialized(logical);
  ASSERT_EQ(bytes.size(), 56u);
  // Class 9 again, with the logical bit 0x02 in the second byte; without that bit a reader would
  // see a plain uint8 value.
  EXPECT_EQ(bytes.substr(16, 4), fromHex("09 02 00 00"));
  EXPECT_EQ(bytes.substr(48), fromHex("02 00 01 00 01 00 00 00"));

  MATArray<uint32_t> word(0x12345678u);
  EXPECT_EQ(serialized(word),
            fromHex("0E 00 00 00 30 00 00 00 06 00 00 00 08 00 00 00 0D 00 00 00 00 00 00 00"
                    " 05 00 00 00 08 00 00 00 01 00 00 00 01 00 00 00"
                    " 01 00 00 00 00 00 00 00 06 00 04 00 78 56 34 12"));
  MATArray<uint8_t> byte(uint8_t{5});
  bytes = serialized(byte);
  EXPECT_EQ(bytes.substr(16, 4), fromHex("09 00 00 00"));
  EXPECT_EQ(bytes.substr(48), fromHex("02 00 01 00 05 00 00 00"));
  // From a vector, one value is always written in the normal form.
  EXPECT_EQ(serialized(*array<uint32_t>("", 1, 1, {7})).size(), 64u);
}

// One 1 x 2 array per numeric class, worked out from the format: class code, data type code, value width.
template <typename T>
void expectNumericKind(uint32_t arrayClass, uint32_t dataType, T first, T second) {
  // Ten kinds run through this helper, so the trace puts the class code into a failure message.
  SCOPED_TRACE(arrayClass);
  const uint32_t data = 2 * sizeof(T);
  // The outer modulo turns a padding of 8 into 0 when the data already ends on a boundary: two
  // int8 values need 6 bytes, two int32 values none.
  const uint32_t padding = (8 - data % 8) % 8;
  Bytes expected;
  // Content is flags (16), dimensions (16) and the name "n" with its tag (16), then the data tag
  // (8), data and padding. For int8 that is 48 + 8 + 2 + 6 = 64. The outer count includes the
  // padding, the data tag's own count does not.
  expected.arrayHead(48 + 8 + data + padding, arrayClass, 1, 2, "n")
      .tag(dataType, data)
      .le(first)
      .le(second)
      .zeros(padding);
  EXPECT_EQ(serialized(*array<T>("n", 1, 2, {first, second})), expected.str);
}

// Class codes and data type codes are separate numberings: double is class 6 but data type 9,
// int64 class 14 but type 12. The first integer values from int16 on don't fit the next narrower
// width, so a truncated write shows. The doubles are not all zero, or they would be compacted to
// bytes.
TEST(MatElementsTest, EveryNumericClassIsByteExact) {
  expectNumericKind<int8_t>(8, 1, -1, 2);
  expectNumericKind<uint8_t>(9, 2, 200, 3);
  expectNumericKind<int16_t>(10, 3, -300, 4);
  expectNumericKind<uint16_t>(11, 4, 40000, 5);
  expectNumericKind<int32_t>(12, 5, -70000, 6);
  expectNumericKind<uint32_t>(13, 6, 4000000000u, 7);
  expectNumericKind<float>(7, 7, 1.5f, -2.0f);
  expectNumericKind<double>(6, 9, 0.25, -8.0);
  expectNumericKind<int64_t>(14, 12, -5000000000LL, 9);
  expectNumericKind<uint64_t>(15, 13, 18000000000000000000ULL, 10);
}

TEST(MatElementsTest, ComplexSingleHasTwoParts) {
  std::vector<float> real{1.0f, 2.0f}, imag{3.0f, 4.0f};
  MATArray<float> element("z", 2, 1, MAT_ARRAY_DATA, real, imag);
  Bytes expected;
  // 0x807 is class 7 with the complex bit. The whole real part comes first and the whole imaginary
  // part second, under separate tags of 8 bytes; the two are not interleaved.
  expected.arrayHead(48 + 16 + 16, 0x807, 2, 1, "z").tag(7, 8).le(1.0f).le(2.0f).tag(7, 8).le(3.0f).le(4.0f);
  EXPECT_EQ(serialized(element), expected.str);
}

TEST(MatElementsTest, NamesReplaceDotsAndArePadded) {
  std::string bytes = serialized(*array<double>("a.b", 0, 0, {}));
  // The tag counts the 3 characters of the name and leaves out the 5 bytes of padding. The dot
  // (2E) is written as an underscore (5F).
  EXPECT_EQ(bytes.substr(40, 16), fromHex("01 00 00 00 03 00 00 00 61 5F 62 00 00 00 00 00"));
  bytes = serialized(*array<double>("abcdefgh", 0, 0, {}));
  // Eight characters fill the boundary exactly, so no padding and no terminator follow.
  EXPECT_EQ(bytes.substr(40, 16), fromHex("01 00 00 00 08 00 00 00") + "abcdefgh");
  EXPECT_EQ(bytes.size(), 64u);
}

TEST(MatElementsTest, CharacterArrayHoldsOneCodeUnitPerByte) {
  MATString text("", "hi");
  Bytes expected;
  // Two code units of 2 bytes make 4 bytes of data, padded to 8. The dimensions count characters,
  // 1 x 2, not bytes.
  expected.arrayHead(40 + 16, 4, 1, 2).tag(4, 4).u16('h').u16('i').zeros(4);
  EXPECT_EQ(serialized(text), expected.str);
  // Bytes of 0x80 and above keep their value as the code unit.
  MATString high("", "\xE9");
  EXPECT_EQ(high.codeUnits(), std::vector<uint16_t>{0xE9});
  EXPECT_EQ(high.text(), "\xE9");
}

TEST(MatElementsTest, StructureWritesFieldNameLengthAsInt32) {
  MATStruct element("", 1, 1, std::vector<std::string>{"a", "bc"});
  const std::string bytes = serialized(element);
  // After flags (16), dimensions (16) and the empty name (8).
  EXPECT_EQ(bytes.substr(48, 8), fromHex("05 00 04 00 03 00 00 00"));
  // Names sit in cells of that common length: "a" with two zeros, "bc" with one, 6 bytes padded to
  // 8.
  EXPECT_EQ(bytes.substr(56, 16), fromHex("01 00 00 00 06 00 00 00 61 00 00 62 63 00 00 00"));
  // Two placeholder fields of 56 bytes each follow.
  EXPECT_EQ(bytes.size(), 72u + 2 * 56u);
  // 0xB0 = 176, the 184 bytes of the element less its own tag.
  EXPECT_EQ(bytes.substr(4, 4), fromHex("B0 00 00 00"));

  // Without fields the length is 1, not 0, and the name part keeps its tag with a count of 0.
  MATStruct none("", 1, 1, std::vector<std::string>{});
  const std::string empty = serialized(none);
  EXPECT_EQ(empty.substr(48), fromHex("05 00 04 00 01 00 00 00 01 00 00 00 00 00 00 00"));
}

TEST(MatElementsTest, UnsetSlotsShareOnePlaceholder) {
  MATCell cell("c", 1, 3);
  const std::string bytes = serialized(cell);
  const std::string placeholder = serialized(*std::make_shared<MATArray<uint8_t>>());
  EXPECT_EQ(bytes.substr(56), placeholder + placeholder + placeholder);
  // This compares pointers: unset slots return the same object, so a change made through one of
  // them would show in the others.
  EXPECT_EQ(cell.element(0), cell.element(2));
  cell.setElement(1, array<double>("kept", 1, 1, {1.0}));
  // setElement leaves the element's name alone; addElement, tested next, replaces it with the
  // field's name.
  EXPECT_EQ(arrayName(*cell.element(1))->name(), "kept");
  EXPECT_THROW(cell.setElement(3, cell.element(0)), std::out_of_range);
}

TEST(MatElementsTest, AddElementNamesTheFieldAndChecksSlots) {
  MATStruct element("", 1, 2, std::vector<std::string>{"x", "y"});
  // The first index picks the structure in the array, the second the field.
  element.addElement(1, 0, array<double>("old", 1, 1, {1.0}));
  EXPECT_EQ(arrayName(*element.element(1, 0))->name(), "x");
  EXPECT_THROW(element.addElement(2, 0, array<double>("", 1, 1, {1.0})), std::out_of_range);
  // A field index past the names, whose slot exists: stored, then refused.
  auto stray = array<double>("stray", 1, 1, {1.0});
  // Slots are numbered structure by structure, so with two fields (0, 2) lands on slot 0 * 2 + 2 =
  // 2, which is (1, 0). The call throws, yet "old" has been replaced there.
  EXPECT_THROW(element.addElement(0, 2, stray), std::out_of_range);
  EXPECT_EQ(element.element(1, 0), stray);
}

TEST(MatElementsTest, RootStructureWritesItsFieldsAsVariables) {
  MATStruct root("", 1, 1, std::vector<std::string>{"x", "y"});
  root.addElement(0, 0, array<double>("", 1, 1, {1.0}));
  root.addElement(0, 1, array<double>("", 1, 1, {2.0}));
  root.updateBytes();
  std::ostringstream out;
  root.serializeRoot(out);
  // A 1 x 1 root is written without a structure around it: its fields follow one another as
  // top-level elements named after the fields.
  EXPECT_EQ(out.str(), serialized(*root.element(0, 0)) + serialized(*root.element(0, 1)));
  EXPECT_EQ(arrayName(*root.element(0, 1))->name(), "y");

  // With two structures a field name no longer stands for one value, so the root is written whole,
  // with its own tag.
  MATStruct pair("", 1, 2, std::vector<std::string>{"x"});
  pair.updateBytes();
  std::ostringstream whole;
  pair.serializeRoot(whole);
  EXPECT_EQ(whole.str(), serialized(pair));
}

TEST(MatElementsTest, StripChildNamesKeepsOnlyTopLevelNames) {
  auto inner = std::make_shared<MATStruct>("", 1, 1, std::vector<std::string>{"leaf"});
  inner->addElement(0, 0, array<double>("", 1, 1, {1.0}));
  MATStruct root("", 1, 1, std::vector<std::string>{"top"});
  root.addElement(0, 0, inner);
  // Names go from the second level down. The elements are changed in place, which is why the
  // result can be read through `inner`.
  root.stripChildNames(0);
  EXPECT_EQ(arrayName(*root.element(0, 0))->name(), "top");
  EXPECT_EQ(arrayName(*inner->element(0, 0))->name(), "");
}

TEST(MatElementsTest, SizesBeyondTheFormatAreRefused) {
  // 2^31 is one more than a signed 32-bit dimension can hold.
  constexpr uint64_t kTooLarge = uint64_t{1} << 31;
  EXPECT_THROW(MATDimension(kTooLarge, 1), Exception);
  EXPECT_THROW(MATCell("", 1, kTooLarge), Exception);
  // 5000 slots that share one 1 MiB array: a cell of about 5 GB, more than a tag can count.
  std::vector<uint8_t> block(1 << 20);
  auto shared = array<uint8_t>("", 1, block.size(), block);
  auto cell = std::make_shared<MATCell>("", 1, 5000);
  for (unsigned long i = 0; i < 5000; ++i) {
    cell->setElement(i, shared);
  }
  // The count is kept wider than 32 bits, so preparing the tree succeeds with 5000 * 1048576 =
  // 5242880000 bytes; the refusal comes when the element is written.
  cell->updateBytes();
  EXPECT_GT(cell->tag().byteCount, std::numeric_limits<uint32_t>::max());
  std::ostringstream out;
  try {
    cell->serialize(out);
    FAIL() << "an element of more than 2^32 - 1 bytes was written";
  } catch (const Exception& e) {
    EXPECT_EQ(e.code().value(), 0x8010);
  }
  // Values that do not fill the dimensions are refused.
  EXPECT_THROW(array<double>("", 2, 2, {1.0}), Exception);
}

}  // namespace
}  // namespace oxmira::mat
