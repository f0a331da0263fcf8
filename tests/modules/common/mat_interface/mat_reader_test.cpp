// MAT reader: element kinds read back, the conversions of double parts, compressed elements, and hostile
// input (truncated, bit-flipped, oversized counts, deep nesting, inflate bombs) answered with Exception.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "errors/exception.h"
#include "logging/log_capture.h"
#include "modules/common/mat_interface/mat_elements.h"
#include "modules/common/mat_interface/mat_reader.h"
#include "modules/common/mat_interface/mat_test_bytes.h"
#include "nodes/common/core_node_tree.h"

namespace oxmira::mat {
namespace {

using testing::array;

using testing::as;
using testing::Bytes;
using testing::compressedElement;
using testing::fileOf;
using testing::serialized;

// Wraps the bytes in a string stream, so a test can hand the reader any byte string, whole or
// broken. What the reader throws passes through. Entries of the result can be null, since a small
// data element at the top level gives an empty place.
std::vector<MATBase::Ptr_t> readBytes(const std::string& bytes, const MatReadLimits& limits = {}) {
  std::istringstream in(bytes);
  return readMatElements(in, limits);
}

// Puts the file header before the element bytes and insists on exactly one element back. The check
// comes before front(), which is undefined on an empty vector.
MATBase::Ptr_t readOne(const std::string& elementBytes) {
  auto elements = readBytes(fileOf(elementBytes));
  if (elements.size() != 1) {
    throw std::runtime_error("expected one element");
  }
  return elements.front();
}

// "no exception" is what a successful read returns, so a test comparing against an expected
// message fails when the reader accepts the bytes. Only Exception is caught: a std::bad_alloc, for
// instance, escapes and fails the test.
std::string messageOf(const std::string& bytes) {
  try {
    readBytes(bytes);
  } catch (const Exception& e) {
    return e.what();
  }
  return "no exception";
}

// A tree with every element kind the writer makes, written as one variable.
std::string fixtureElement() {
  auto root = std::make_shared<MATStruct>("fixture", 1, 2,
                                          std::vector<std::string>{"d", "z", "i", "s", "b", "u", "c", "t"});
  // addElement takes the entry first and the field second. Entry 0 fills fields 0 to 6 and entry 1
  // only field 7, so both entries keep unset slots for the reader to meet.
  root->addElement(0, 0, array<double>("", 2, 2, {1.0, -2.0, 3.5, 0.0}));
  std::vector<double> re{1.0, 2.0}, im{0.0, -1.0};
  root->addElement(0, 1, std::make_shared<MATArray<double>>("", 1, 2, MAT_ARRAY_DATA, re, im));
  root->addElement(0, 2, array<int16_t>("", 1, 3, {-1, 2, -3}));
  root->addElement(0, 3, std::make_shared<MATString>("", "text"));
  root->addElement(0, 4, std::make_shared<MATLogicArray<bool>>(true));
  root->addElement(0, 5, std::make_shared<MATArray<uint32_t>>(77u));
  auto cell = std::make_shared<MATCell>("", 1, 2);
  // 2^40 does not fit in 32 bits, so a value cut down on the way would show. Cell 1 stays unset
  // and must read back as an array of count 0.
  cell->setElement(0, array<uint64_t>("", 1, 1, {1ULL << 40}));
  root->addElement(0, 6, cell);
  auto inner = std::make_shared<MATStruct>("", 1, 1, std::vector<std::string>{"zero"});
  inner->addElement(0, 0, array<double>("", 1, 3, {0.0, 0.0, 0.0}));
  root->addElement(1, 7, inner);
  root->stripChildNames(0);
  return serialized(*root);
}

TEST(MatReaderTest, EveryElementKindReadsBack) {
  // The pointer owns the whole tree, and the references taken below point into it, so it has to
  // stay a named variable until the test ends.
  auto element = readOne(fixtureElement());
  const auto& root = as<MATStruct>(element);
  EXPECT_EQ(arrayName(root)->name(), "fixture");
  EXPECT_EQ(root.rows(), 1u);
  EXPECT_EQ(root.cols(), 2u);
  EXPECT_EQ(root.fieldNames(), (std::vector<std::string>{"d", "z", "i", "s", "b", "u", "c", "t"}));

  EXPECT_EQ(as<MATArray<double>>(root.element(0, 0)).real(), (std::vector<double>{1.0, -2.0, 3.5, 0.0}));
  EXPECT_EQ(arrayDimension(*root.element(0, 0))->rows(), 2u);
  const auto& complex = as<MATArray<double>>(root.element(0, 1));
  EXPECT_TRUE(complex.isComplex());
  EXPECT_EQ(complex.imag(), (std::vector<double>{0.0, -1.0}));
  EXPECT_EQ(as<MATArray<int16_t>>(root.element(0, 2)).real(), (std::vector<int16_t>{-1, 2, -3}));
  EXPECT_EQ(as<MATString>(root.element(0, 3)).text(), "text");
  // A logical scalar reads as a uint8 array whose flags keep the logical bit.
  EXPECT_EQ(as<MATArray<uint8_t>>(root.element(0, 4)).real(), std::vector<uint8_t>{1});
  EXPECT_TRUE(arrayFlags(*root.element(0, 4))->logical());
  EXPECT_EQ(as<MATArray<uint32_t>>(root.element(0, 5)).real(), std::vector<uint32_t>{77});
  const auto& cell = as<MATCell>(root.element(0, 6));
  EXPECT_EQ(as<MATArray<uint64_t>>(cell.element(0)).real(), std::vector<uint64_t>{1ULL << 40});
  EXPECT_EQ(arrayDimension(*cell.element(1))->count(), 0u);
  // Unset slots are empty arrays; the all-zero part stored as bytes reads as doubles.
  EXPECT_EQ(arrayDimension(*root.element(1, 0))->count(), 0u);
  const auto& inner = as<MATStruct>(root.element(1, 7));
  EXPECT_EQ(as<MATArray<double>>(inner.element(0, 0)).real(), (std::vector<double>{0.0, 0.0, 0.0}));
}

TEST(MatReaderTest, DoublePartsConvertFromTheStoredType) {
  // 1 x 3 double stored as miUINT8: 3 bytes, 5 of padding, then the next element.
  Bytes bytes;
  // The 40 bytes are the flags (16), the dimensions (16) and the empty name's tag (8). The part
  // adds its own 8-byte tag and 3 value bytes padded to 8, which gives the 16.
  bytes.arrayHead(40 + 16, 6, 1, 3).tag(2, 3).u8(1).u8(2).u8(255).zeros(5);
  Bytes next;
  // A second element directly behind the first shows that the 5 padding bytes were skipped. A
  // reader stopping after the third value would take the zeros for the next tag.
  next.arrayHead(40 + 8, 6, 0, 0).tag(2, 0);
  auto elements = readBytes(fileOf(bytes.str + next.str));
  ASSERT_EQ(elements.size(), 2u);
  EXPECT_EQ(as<MATArray<double>>(elements[0]).real(), (std::vector<double>{1, 2, 255}));

  Bytes words;
  // Two int16 values take 4 bytes and 4 of padding. The negative value checks the sign: read as
  // unsigned, -7 would come out as 65529.
  words.arrayHead(40 + 16, 6, 1, 2).tag(3, 4).le<int16_t>(-7).le<int16_t>(8).zeros(4);
  EXPECT_EQ(as<MATArray<double>>(readOne(words.str)).real(), (std::vector<double>{-7, 8}));

  Bytes single;
  single.arrayHead(40 + 16, 6, 1, 1).tag(7, 4).le(1.0f).zeros(4);
  EXPECT_EQ(messageOf(fileOf(single.str)), "Unsupported compression method of double values.");
}

TEST(MatReaderTest, ComplexInt16PartsHaveNoPadding) {
  Bytes bytes;
  // 0x80A is array class 10 in the low byte and the complex flag 0x08 in the byte above. Each part
  // is an 8-byte tag and four int16 values of 8 bytes together, so 16 is added twice and nothing
  // needs padding.
  bytes.arrayHead(40 + 16 + 16, 0x80A, 2, 2).tag(3, 8);
  for (int16_t v : {1, 2, 3, 4}) {
    bytes.le(v);
  }
  bytes.tag(3, 8);
  for (int16_t v : {-1, -2, -3, -4}) {
    bytes.le(v);
  }
  const auto read = readOne(bytes.str);
  const auto& element = as<MATArray<int16_t>>(read);
  EXPECT_EQ(element.imag(), (std::vector<int16_t>{-1, -2, -3, -4}));
  EXPECT_EQ(element.realPart().padding, 0u);
}

TEST(MatReaderTest, StructureCellAndFieldNameLengthForms) {
  // 1 x 1 struct, field name length 32 (both data types), two fields: the names take 64 bytes.
  for (const uint16_t lengthType : {5, 6}) {
    Bytes bytes;
    Bytes names;
    // Each name fills a slot of 32 bytes with zeros behind it: 5 + 27 and 6 + 26. The names have
    // no separator, so the field name length is what splits the 64 bytes into two.
    names.text("first").zeros(27).text("second").zeros(26);
    Bytes content;
    content.arrayHead(40 + 8, 6, 0, 0).tag(2, 0);
    // The sum is the head (40), the field name length in small form (8), the tag of the names (8),
    // the names (64) and two empty arrays of 8 + 48 = 56 bytes each, 232 in all.
    bytes.arrayHead(40 + 8 + 8 + 64 + 2 * 56, 2, 1, 1).smallTag(lengthType, 4, 32).tag(1, 64).append(names);
    bytes.append(content).append(content);
    const auto read = readOne(bytes.str);
    const auto& element = as<MATStruct>(read);
    EXPECT_EQ(element.fieldNames(), (std::vector<std::string>{"first", "second"}));
    // The seven children are flags, dimensions, name, field name length, field names and the two
    // field contents.
    EXPECT_EQ(element.children().size(), 7u);
  }
  // A cell whose first content is a small data element: an empty place, the next content read after it.
  Bytes cell;
  Bytes content;
  content.arrayHead(40 + 8, 6, 0, 0).tag(2, 0);
  // A small element carries its value inside its 8-byte tag, so the content of the second cell
  // starts right after those 8 bytes.
  cell.arrayHead(40 + 8 + 56, 1, 1, 2).smallTag(5, 4, 9).append(content);
  const auto read = readOne(cell.str);
  EXPECT_EQ(as<MATCell>(read).element(0), nullptr);
  EXPECT_NE(as<MATCell>(read).element(1), nullptr);
}

TEST(MatReaderTest, TopLevelNumericAndSmallDimensions) {
  Bytes numeric;
  // Three int32 values take 12 bytes; the 4 zeros bring the element to a multiple of 8.
  numeric.tag(5, 12).i32(1).i32(-2).i32(3).zeros(4);
  EXPECT_EQ(as<MATNumeric<int32_t>>(readOne(numeric.str)).values(), (std::vector<int32_t>{1, -2, 3}));
  // A small data element at the top level gives an empty place; its tag's log line shows the small form.
  {
    logging::testing::LogCapture capture({}, logging::Severity::trace);
    Bytes tagOnly;
    tagOnly.smallTag(5, 4, 7);
    const auto elements = readBytes(fileOf(tagOnly.str));
    ASSERT_EQ(elements.size(), 1u);
    EXPECT_EQ(elements.front(), nullptr);
    EXPECT_NE(capture.text().find("Deserialized MATTag: Type: miINT32, bytes: 4, compressed: 1, zipped: 0."),
              std::string::npos);
  }
  // Dimensions in the small form: 0 x 0, no values.
  Bytes small;
  // The total is still 40 without arrayHead: flags 16, dimensions 8 in place of 16, name tag 8 and
  // the tag of the empty part 8.
  small.tag(14, 40).tag(6, 8).u32(6).u32(0).smallTag(5, 4, 0).tag(1, 0).tag(2, 0);
  EXPECT_EQ(as<MATArray<double>>(readOne(small.str)).real().size(), 0u);
}

TEST(MatReaderTest, RefusedTypesAndClasses) {
  for (const uint32_t arrayClass : {3u, 5u, 0u, 16u}) {
    Bytes bytes;
    // The byte counts agree with the content, so the class alone is the reason for the refusal.
    bytes.arrayHead(40 + 8, arrayClass, 0, 0).tag(2, 0);
    EXPECT_EQ(messageOf(fileOf(bytes.str)), "Not yet implemented.") << arrayClass;
  }
  for (const uint32_t dataType : {16u, 17u, 18u, 8u, 0u}) {
    Bytes bytes;
    bytes.tag(dataType, 8).zeros(8);
    EXPECT_EQ(messageOf(fileOf(bytes.str)), "Not yet implemented.") << dataType;
  }
}

TEST(MatReaderTest, CompressedElementsInflate) {
  const std::string plain = fixtureElement();
  // Writers differ on padding after a compressed element: the next tag comes after the padding or right
  // after the compressed bytes. Both read, at the end of the file too.
  ASSERT_NE(compressedElement(plain, false).size() % 8, 0u) << "the fixture must need padding";
  for (const bool padded : {true, false}) {
    SCOPED_TRACE(padded);
    // The first compressed element has a tag following it, the last one has the end of the file.
    // The plain copy between them is the reference for both.
    auto elements = readBytes(fileOf(compressedElement(plain, padded) + plain + compressedElement(plain, padded)));
    ASSERT_EQ(elements.size(), 3u);
    EXPECT_EQ(serialized(*elements[0]), serialized(*elements[1]));
    EXPECT_EQ(serialized(*elements[2]), serialized(*elements[1]));
    EXPECT_EQ(arrayName(*elements[0])->name(), "fixture");
  }

  Bytes empty;
  // With no input at all inflate can make no progress and returns Z_BUF_ERROR, the -5 in the
  // message.
  empty.tag(15, 0);
  EXPECT_EQ(messageOf(fileOf(empty.str)), "Error during zlib decompression: (-5) ");
}

TEST(MatReaderTest, StreamStates) {
  logging::testing::LogCapture capture({}, logging::Severity::warning);
  // Opening a missing path only sets the stream's fail state. The reader answers that with a
  // warning and an empty result, not with an exception.
  std::ifstream missing("/nonexistent/folder/file.mat", std::ios::binary);
  EXPECT_TRUE(readMatElements(missing).empty());
  EXPECT_NE(capture.text().find("Warning: File empty or not found."), std::string::npos);

  // A second capture keeps the warning above out of this check: an empty stream and a file with
  // nothing but a header must both stay silent.
  logging::testing::LogCapture quiet({}, logging::Severity::warning);
  EXPECT_TRUE(readBytes("").empty());
  EXPECT_TRUE(readBytes(fileOf("")).empty());
  EXPECT_EQ(quiet.text(), "");
  // loadMatfile leaves the node tree as it came.
  CoreNodeTree tree;
  std::istringstream in(fileOf(fixtureElement()));
  loadMatfile(in, tree);
  EXPECT_TRUE(tree.empty());
}

// --- hostile input ---

// Reading `bytes` either succeeds or throws Exception; anything else fails the test.
void expectExceptionOrSuccess(const std::string& bytes, const std::string& trace) {
  // The Exception handler stands first, so the second one sees only other standard exceptions,
  // such as std::bad_alloc or std::length_error, and reports them with the name of their type.
  try {
    readBytes(bytes);
  } catch (const Exception&) {
  } catch (const std::exception& e) {
    ADD_FAILURE() << trace << ": " << typeid(e).name() << ": " << e.what();
  }
}

TEST(MatReaderTest, TruncatedCopiesThrowException) {
  const std::string compressed = compressedElement(fixtureElement());
  // Only the cut right after the header, and cuts into the padding after the last element, leave whole
  // elements.
  const size_t compressedPadding = compressed.size() - 8 - static_cast<uint8_t>(compressed[4]) -
                                   256u * static_cast<uint8_t>(compressed[5]);
  // The plain fixture gets 0, because the byte count of an array covers the padding inside it and
  // a cut there still leaves the element short.
  const std::pair<std::string, size_t> fixtures[] = {{fileOf(fixtureElement()), 0},
                                                     {fileOf(compressed), compressedPadding}};
  for (const auto& [whole, padding] : fixtures) {
    size_t failures = 0;
    // Length 0 is left out, since an empty stream reads as an empty list without an exception.
    for (size_t length = 1; length < whole.size(); ++length) {
      try {
        readBytes(whole.substr(0, length));
      } catch (const Exception&) {
        ++failures;
      } catch (const std::exception& e) {
        ADD_FAILURE() << "length " << length << ": " << e.what();
      }
    }
    // There are size - 1 cuts, one of which leaves just the header. With 500 bytes and 3 of
    // padding, the cuts at 128, 497, 498 and 499 read well and 495 = 500 - 2 - 3 fail.
    EXPECT_EQ(failures, whole.size() - 2 - padding);
  }
}

TEST(MatReaderTest, BitFlippedCopiesNeverCrash) {
  for (const std::string& whole : {fileOf(fixtureElement()), fileOf(compressedElement(fixtureElement()))}) {
    // Byte 128 is the first after the header, so the flips hit tags, counts, flags and values.
    // Each copy starts from the whole file and differs from it in one byte.
    for (size_t i = 128; i < whole.size(); ++i) {
      for (const unsigned char mask : {0x01, 0x10, 0x80, 0xFF}) {
        std::string copy = whole;
        copy[i] = static_cast<char>(copy[i] ^ mask);
        expectExceptionOrSuccess(copy, "byte " + std::to_string(i) + " mask " + std::to_string(mask));
      }
    }
  }
}

TEST(MatReaderTest, CountsLargerThanTheDataAreRefusedBeforeAllocating) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  Bytes bigCell;
  bigCell.arrayHead(40, 1, 0x7FFFFFFF, 0x7FFFFFFF);
  Bytes bigArray;
  // 2^30 rows times 4 columns is 2^32, which wraps to 0 in 32 bits and would then agree with the
  // part's 0 bytes. The product has to be formed in a wider type.
  bigArray.arrayHead(48, 6, 0x40000000, 4).tag(9, 0);
  Bytes bigPart;
  bigPart.arrayHead(48, 9, 1, 1).tag(2, 0xFFFFFFF0);
  Bytes bigName;
  bigName.tag(14, 40).tag(6, 8).u32(6).u32(0).tag(5, 8).i32(0).i32(0).tag(1, 0x7FFFFFF0);
  Bytes bigStruct;
  // The names are consistent here, one field "a" in a slot of 2 bytes, so the entry count of about
  // 2^62 is what has to be refused.
  bigStruct.arrayHead(64, 2, 0x7FFFFFFF, 0x7FFFFFFF).smallTag(5, 4, 2).tag(1, 2).text("a").zeros(7);
  Bytes zeroLength;
  zeroLength.arrayHead(64, 2, 1, 1).smallTag(5, 4, 0).tag(1, 0);
  Bytes smallTooLong;
  // The small form has room for 4 bytes of data within the tag, so a count of 8 cannot be true.
  smallTooLong.smallTag(5, 8, 0);
  Bytes negative;
  negative.arrayHead(48, 6, -1, 1).tag(9, 0);
  Bytes elementPastParent;
  // The array ends right after the part's tag, yet the value and its padding are present in the
  // file. Only a comparison with the enclosing array's size notices this; the end of the stream
  // does not.
  elementPastParent.arrayHead(40 + 8, 9, 1, 1).tag(2, 1).u8(1).zeros(7);
  Bytes bigNumeric;
  // Adding the 8 bytes of the tag to 0xFFFFFFF8 gives 2^32, which is 0 in 32-bit arithmetic.
  bigNumeric.tag(9, 0xFFFFFFF8);
  Bytes bigCompressed;
  bigCompressed.tag(15, 0xFFFFFFF0);
  const Case cases[] = {
      {"cell of 2^62 cells", bigCell.str},
      {"array of 2^32 values", bigArray.str},
      {"part of 4 GB", bigPart.str},
      {"name of 2 GB", bigName.str},
      {"structure of 2^62 entries", bigStruct.str},
      {"field name length 0", zeroLength.str},
      {"small element of 8 bytes", smallTooLong.str},
      {"negative dimension", negative.str},
      {"content past its array", elementPastParent.str},
      {"numeric of 4 GB", bigNumeric.str},
      {"compressed of 4 GB", bigCompressed.str},
  };
  for (const auto& c : cases) {
    EXPECT_NE(messageOf(fileOf(c.bytes)), "no exception") << c.name;
  }
}

TEST(MatReaderTest, NestingAndInflationAreCapped) {
  // 100 cells, each holding the next.
  std::string nested;
  {
    Bytes leaf;
    leaf.arrayHead(48, 6, 0, 0).tag(2, 0);
    nested = leaf.str;
    for (int i = 0; i < 100; ++i) {
      Bytes cell;
      // Each level adds 48 bytes around the one before, 56 + 100 * 48 = 4856 in the end. The sizes
      // are all true, so only the depth can be refused.
      cell.arrayHead(static_cast<uint32_t>(40 + nested.size()), 1, 1, 1).text(nested);
      nested = cell.str;
    }
  }
  EXPECT_NE(messageOf(fileOf(nested)).find("nested deeper"), std::string::npos);

  // 8 MiB of zero bytes in a 1 x n uint8 array, against a limit of 1 MiB.
  const uint32_t count = 8u << 20;
  Bytes big;
  big.arrayHead(40 + 8 + count, 9, 1, static_cast<int32_t>(count)).tag(2, count).zeros(count);
  MatReadLimits limits;
  limits.maxInflatedBytes = 1u << 20;
  const std::string bomb = fileOf(compressedElement(big.str));
  // The file on disk is tiny next to the 8 MiB it unpacks to, so a check of the input size would
  // not stop it; the inflated bytes have to be counted.
  EXPECT_LT(bomb.size(), 64u << 10);
  EXPECT_THROW(readBytes(bomb, limits), Exception);
  // The same bytes read under the default limits, which shows that the throw above came from the
  // lowered limit and not from a malformed element.
  EXPECT_EQ(as<MATArray<uint8_t>>(readBytes(bomb).front()).real().size(), count);
}

}  // namespace
}  // namespace oxmira::mat
