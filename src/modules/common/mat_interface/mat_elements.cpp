// Sizes, writing and reading of the MAT data elements.

#include "modules/common/mat_interface/mat_elements.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <ostream>
#include <span>
#include <stdexcept>
#include <type_traits>

#include "errors/exception.h"
#include "logging/log_record.h"
#include "modules/common/mat_interface/mat_input.h"
#include "modules/common/mat_interface/mat_output.h"
#include "modules/common/mat_interface/mat_reader.h"

// Tags, dimensions and array values go to and from the stream as they lie in memory, with no byte
// swapping on the way.
static_assert(std::endian::native == std::endian::little, "MAT files are written in the host's byte order");

namespace oxmira::mat {

namespace {

using logging::Severity;
using logging::detail::LogRecord;

// A normal tag stores its byte count in one unsigned 32-bit word.
constexpr uint64_t kMaxByteCount = std::numeric_limits<uint32_t>::max();
// Dimensions are stored as signed 32-bit integers.
constexpr uint64_t kMaxDimension = std::numeric_limits<int32_t>::max();

// Bytes missing to the next multiple of 8: 5 gives 3 and 13 gives 3. The outer remainder turns the
// 8 that a full multiple would yield into 0.
uint32_t paddingOf(uint64_t byteCount) {
  return static_cast<uint32_t>((8 - byteCount % 8) % 8);
}

uint64_t roundUp8(uint64_t n) {
  return n + paddingOf(n);
}

void writeBytes(std::ostream& out, const void* data, uint64_t n) {
  // An empty vector may hand in a null pointer, so nothing is passed on for zero bytes.
  if (n != 0) {
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
  }
}

void writeU32(std::ostream& out, uint32_t value) {
  writeBytes(out, &value, sizeof value);
}

// Padding and zero-compacted parts: runs of zero bytes without a buffer of their size.
void writeZeros(std::ostream& out, uint64_t n) {
  static constexpr std::array<char, 4096> kZeros{};
  while (n > 0) {
    const uint64_t piece = std::min<uint64_t>(n, kZeros.size());
    writeBytes(out, kZeros.data(), piece);
    n -= piece;
  }
}

[[noreturn]] void throwTooLarge(std::string_view what, uint64_t value, uint64_t limit) {
  throwError(VX_ERROR_LENGTH, "MAT {} of {} exceeds the format's limit of {}.", what, value, limit);
}

// A dot separates a variable from its field in MATLAB, so it cannot be part of a name: "a.b"
// becomes "a_b".
std::string dotsToUnderscores(const std::string& name) {
  std::string result = name;
  std::replace(result.begin(), result.end(), '.', '_');
  return result;
}

// The data type and class of each value type.
template <typename T>
struct MatTraits;
// The primary template is declared without a body, so using a value type that has no line below
// fails to compile. The writers take tag and class from here, and the readers check the stored
// type against it.
#define OXMIRA_MAT_TRAITS(Type, data, cls)     \
  template <>                                  \
  struct MatTraits<Type> {                     \
    static constexpr uint32_t dataType = data; \
    static constexpr uint8_t arrayClass = cls; \
  };
OXMIRA_MAT_TRAITS(int8_t, miINT8, mxINT8_CLASS)
OXMIRA_MAT_TRAITS(uint8_t, miUINT8, mxUINT8_CLASS)
OXMIRA_MAT_TRAITS(int16_t, miINT16, mxINT16_CLASS)
OXMIRA_MAT_TRAITS(uint16_t, miUINT16, mxUINT16_CLASS)
OXMIRA_MAT_TRAITS(int32_t, miINT32, mxINT32_CLASS)
OXMIRA_MAT_TRAITS(uint32_t, miUINT32, mxUINT32_CLASS)
OXMIRA_MAT_TRAITS(float, miSINGLE, mxSINGLE_CLASS)
OXMIRA_MAT_TRAITS(double, miDOUBLE, mxDOUBLE_CLASS)
OXMIRA_MAT_TRAITS(int64_t, miINT64, mxINT64_CLASS)
OXMIRA_MAT_TRAITS(uint64_t, miUINT64, mxUINT64_CLASS)
#undef OXMIRA_MAT_TRAITS

// Reads the dimensions and the name of an array into new children after its flags.
std::pair<std::shared_ptr<MATDimension>, std::shared_ptr<MATName>> readDimensionAndName(MatInput& in) {
  // The order is fixed by the format: dimensions, then name. The caller must have consumed the
  // array's own tag and its flags before.
  auto dimension = std::make_shared<MATDimension>();
  dimension->deserialize(in);
  auto name = std::make_shared<MATName>();
  name->deserialize(in);
  return {dimension, name};
}

// Reads `count` content elements (each at least one tag long, which is checked first) after `children`.
void readContentElements(MatInput& in, uint64_t count, std::vector<MATBase::Ptr_t>& children,
                         std::string_view what) {
  // Tested before the reserve below, so a false count in the input cannot claim memory: with 80
  // bytes left, at most 10 elements can follow.
  if (count > in.remaining() / 8) {
    throwMatFormatError("MAT " + std::string(what) + " declares " + std::to_string(count) +
                        " elements, but only " + std::to_string(in.remaining()) + " bytes are left.");
  }
  children.reserve(children.size() + count);
  for (uint64_t i = 0; i < count; ++i) {
    children.push_back(deserializeElement(in));
  }
}

// The data of a part or numeric element: `byteCount` bytes, inline for the small form.
void readDataBytes(MatInput& in, const MATTag& tag, void* out, std::string_view what) {
  // The value arrived with the tag's second word, so nothing more is read and there is no padding.
  // The tag reader has limited byteCount to 4; `out` must have room for byteCount bytes.
  if (tag.small) {
    std::memcpy(out, &tag.inlineData, tag.byteCount);
    return;
  }
  in.read(out, tag.byteCount, what);
  in.skipPadding(tag.byteCount);
}

// Stored value type of a part of a double array, converted value by value.
template <typename S>
void convertToDouble(const std::vector<char>& bytes, std::vector<double>& values) {
  for (size_t i = 0; i < values.size(); ++i) {
    // The buffer holds plain chars, so each value is copied into a real S instead of being read
    // through a cast pointer.
    S value;
    std::memcpy(&value, bytes.data() + i * sizeof(S), sizeof(S));
    values[i] = static_cast<double>(value);
  }
}

// Reads one data part of `count` values into `part`.
template <typename T>
void readPart(MatInput& in, MATPart<T>& part, uint64_t count) {
  // The tag is checked against the type and `count` before the value vector is sized, so that the
  // memory used stays tied to the bytes really present. Other types must be stored as themselves;
  // a double array may also be stored in one of four integer types.
  part.tag.deserialize(in);
  const uint32_t stored = part.tag.dataType;
  uint64_t width = sizeof(T);
  if constexpr (std::is_same_v<T, double>) {
    if (stored != miUINT8 && stored != miINT16 && stored != miUINT16 && stored != miINT32 &&
        stored != miDOUBLE) {
      throwWithLocation(VXAPIException("Unsupported compression method of double values."));
    }
    // Sizes are checked in the stored type, not in double: three doubles kept as miINT16 take 6
    // bytes, and 6 / 2 = 3.
    width = part.tag.valueSize();
  } else if (stored != MatTraits<T>::dataType) {
    throwMatFormatError(std::string("MAT array data of type ") + dataTypeName(stored) +
                        " in an array of class " + arrayClassName(MatTraits<T>::arrayClass) + ".");
  }
  // Dividing the byte count avoids the product count * width, which could overflow for a large
  // count. The remainder test rejects a trailing partial value.
  if (part.tag.byteCount / width != count || part.tag.byteCount % width != 0) {
    throwMatFormatError("MAT array data holds " + std::to_string(part.tag.byteCount) + " bytes for " +
                        std::to_string(count) + " values.");
  }
  // A small part has its data in the tag already; for the normal form the bytes must be there
  // before the resize.
  if (!part.tag.small) {
    in.require(part.tag.byteCount, "array data");
  }
  part.values.resize(count);
  // Same type in file and memory: the bytes go straight into the values without a conversion.
  if (stored == MatTraits<T>::dataType) {
    readDataBytes(in, part.tag, part.values.data(), "array data");
  } else if constexpr (std::is_same_v<T, double>) {
    std::vector<char> bytes(part.tag.byteCount);
    readDataBytes(in, part.tag, bytes.data(), "array data");
    switch (stored) {
      case miUINT8:
        convertToDouble<uint8_t>(bytes, part.values);
        break;
      case miINT16:
        convertToDouble<int16_t>(bytes, part.values);
        break;
      case miUINT16:
        convertToDouble<uint16_t>(bytes, part.values);
        break;
      // Here the type can be nothing but miINT32: the check above let five types through, and
      // miDOUBLE took the direct path.
      default:
        convertToDouble<int32_t>(bytes, part.values);
        break;
    }
    // The part now holds doubles, and says so.
    part.tag = MATTag::normal(miDOUBLE, count * sizeof(double));
  }
  // Follows the tag as it now stands, not the one in the file: three doubles read from 6 bytes of
  // miINT16 now count as 24 bytes and need no padding.
  part.padding = part.tag.small ? 0 : paddingOf(part.tag.byteCount);
}

}  // namespace

const char* dataTypeName(uint32_t dataType) {
  switch (dataType) {
    case miINT8:
      return "miINT8";
    case miUINT8:
      return "miUINT8";
    case miINT16:
      return "miINT16";
    case miUINT16:
      return "miUINT16";
    case miINT32:
      return "miINT32";
    case miUINT32:
      return "miUINT32";
    case miSINGLE:
      return "miSINGLE";
    case miDOUBLE:
      return "miDOUBLE";
    case miINT64:
      return "miINT64";
    case miUINT64:
      return "miUINT64";
    case miMATRIX:
      return "miMATRIX";
    case miCOMPRESSED:
      return "miCOMPRESSED";
    case miUTF8:
      return "miUTF8";
    case miUTF16:
      return "miUTF16";
    case miUTF32:
      return "miUTF32";
    default:
      return "Illegal type";
  }
}

// The position in the table is the class number, so entries cannot be reordered. Numbers past the
// end get the same text as 0.
const char* arrayClassName(uint32_t arrayClass) {
  static constexpr const char* kNames[] = {
      "Illegal type",  "mxCELL_CLASS",   "mxSTRUCT_CLASS", "mxOBJECT_CLASS",
      "mxCHAR_CLASS",  "mxSPARSE_CLASS", "mxDOUBLE_CLASS", "mxSINGLE_CLASS",
      "mxINT8_CLASS",  "mxUINT8_CLASS",  "mxINT16_CLASS",  "mxUINT16_CLASS",
      "mxINT32_CLASS", "mxUINT32_CLASS", "mxINT64_CLASS",  "mxUINT64_CLASS"};
  return arrayClass < std::size(kNames) ? kNames[arrayClass] : "Illegal type";
}

// --- MATTag ---

size_t MATTag::valueSize() const {
  switch (dataType) {
    case miINT8:
    case miUINT8:
      return 1;
    case miINT16:
    case miUINT16:
      return 2;
    case miINT32:
    case miUINT32:
    case miSINGLE:
      return 4;
    case miDOUBLE:
    case miINT64:
    case miUINT64:
      return 8;
    default:
      throwWithLocation(Exception("Not supported data type for numeric element."));
  }
}

void MATTag::serialize(std::ostream& out) const {
  // The small form packs type and count into one word and the data into the other: 4 bytes of type
  // 5 give 0x00040005. The element is complete after these 8 bytes.
  if (small) {
    writeU32(out, dataType | static_cast<uint32_t>(byteCount << 16));
    writeU32(out, inlineData);
    return;
  }
  // Checked before the first word goes out, because the cast below would silently drop the upper
  // bits.
  if (byteCount > kMaxByteCount) {
    throwTooLarge("element byte count", byteCount, kMaxByteCount);
  }
  writeU32(out, dataType);
  writeU32(out, static_cast<uint32_t>(byteCount));
}

void MATTag::deserialize(MatInput& in) {
  uint32_t words[2];
  in.read(words, sizeof words, "a tag");
  // A normal tag has its type alone in this word, below 0x10000, so a non-zero upper half marks
  // the small form: 0x00040005 reads as 4 bytes of type 5.
  if (words[0] >= 0x10000) {
    small = true;
    inlineData = words[1];
    byteCount = words[0] >> 16;
    dataType = words[0] & 0xFFFF;
    // The inline word has 4 bytes; a larger count would make readDataBytes copy past it.
    if (byteCount > 4) {
      throwMatFormatError("MAT small data element declares " + std::to_string(byteCount) +
                          " bytes; it holds 4.");
    }
  } else {
    small = false;
    inlineData = 0;
    dataType = words[0];
    byteCount = words[1];
  }
  // In this log line "compressed" means the small form, while miCOMPRESSED is reported as zipped.
  LogRecord(Severity::status) << "Deserialized MATTag: Type: " << dataTypeName(dataType)
                              << ", bytes: " << byteCount << ", compressed: " << (small ? 1 : 0)
                              << ", zipped: " << (dataType == miCOMPRESSED ? 1 : 0) << ".";
}

// --- MATBase ---

MATBase::~MATBase() = default;

// By default an element is written whole at the top level. MATStruct overrides this to write its
// fields as separate variables.
void MATBase::serializeRoot(std::ostream& out) const {
  serialize(out);
}

// Elements that carry no name ignore the request, which lets stripChildNames call it on any node
// of the tree.
void MATBase::updateName(const std::string& /*name*/) {}

// Size in the file, tag included: 20 bytes of content give 8 + 20 = 28, rounded up to 32. Children
// are asked recursively and return sizes that are already rounded.
uint64_t MATBase::size() const {
  uint64_t sum = 8 + innerSize();
  for (const auto& child : children_) {
    sum += child->size();
  }
  return roundUp8(sum);
}

// To be run after the last change to the tree and before it is written: matrix and name elements
// are built with a byte count of 0, and serialize writes the tags as they stand.
void MATBase::updateBytes() {
  updateBytesAndSize();
}

// Works from the leaves up. The tag receives the content size alone, while the return value adds
// the tag and rounding for the parent's sum: content of 20 sets byteCount to 20 and returns 32.
uint64_t MATBase::updateBytesAndSize() {
  uint64_t sum = innerSize();
  for (const auto& child : children_) {
    sum += child->updateBytesAndSize();
  }
  // A small tag describes its inline data, and its count was fixed when the tag was made.
  if (!tag_.small) {
    tag_.byteCount = sum;
  }
  return roundUp8(8 + sum);
}

// Clears names from the third level below the start on. Called with 0 on a structure, a field is
// at level 1 and its name element at level 2, so that name stays; an array nested in the field has
// its name element at level 3 and loses it. Byte counts are not adjusted here, so updateBytes has
// to follow.
void MATBase::stripChildNames(unsigned long level) {
  for (const auto& child : children_) {
    child->stripChildNames(level + 1);
  }
  if (level > 2) {
    updateName("");
  }
}

void MATBase::serializeChildren(std::ostream& out) const {
  for (const auto& child : children_) {
    child->serialize(out);
  }
}

namespace {
// The name child of an array class; out-of-range and type errors as `updateName` reports them.
MATName& nameChild(std::vector<MATBase::Ptr_t>& children) {
  // Children of an array stand in fixed order: flags, dimensions, name. Fewer than three means
  // that the array was not fully built or read.
  if (children.size() < 3) {
    throw std::out_of_range("MAT array without a name element");
  }
  auto* name = dynamic_cast<MATName*>(children[2].get());
  if (name == nullptr) {
    throwWithLocation(VXAPIException("Element is not of type MATName."));
  }
  return *name;
}
}  // namespace

// Unlike nameChild, the three lookups here answer a missing child or one of another type with
// null, so callers have to test the result.
const MATName* arrayName(const MATBase& element) {
  return element.children().size() > 2 ? dynamic_cast<const MATName*>(element.children()[2].get()) : nullptr;
}

const MATDimension* arrayDimension(const MATBase& element) {
  return element.children().size() > 1 ? dynamic_cast<const MATDimension*>(element.children()[1].get())
                                       : nullptr;
}

const MATFlags* arrayFlags(const MATBase& element) {
  return element.children().empty() ? nullptr : dynamic_cast<const MATFlags*>(element.children()[0].get());
}

// --- MATFlags ---

MATFlags::MATFlags() : MATBase(MATTag::normal(miUINT32, 8)) {}

MATFlags::MATFlags(uint8_t arrayClass, bool complex, bool logical)
    : MATBase(MATTag::normal(miUINT32, 8)),
      flags_(arrayClass | (complex ? kMatComplexFlag : 0) | (logical ? kMatLogicalFlag : 0)),
      complex_(complex),
      logical_(logical) {}

void MATFlags::serialize(std::ostream& out) const {
  // Both words go out as they are held, so flag bits that have no member of their own survive
  // reading and writing back.
  tag_.serialize(out);
  writeU32(out, flags_);
  writeU32(out, second_);
}

void MATFlags::deserialize(MatInput& in) {
  tag_.deserialize(in);
  // The two 32-bit words need 8 bytes, which the small form cannot hold.
  if (tag_.small || tag_.dataType != miUINT32 || tag_.byteCount != 8) {
    throwMatFormatError("MAT array flags expected (miUINT32, 8 bytes).");
  }
  uint32_t words[2];
  in.read(words, sizeof words, "array flags");
  // The whole word is kept for writing; the three booleans are just copies of single bits in it.
  flags_ = words[0];
  second_ = words[1];
  complex_ = (flags_ & kMatComplexFlag) != 0;
  global_ = (flags_ & kMatGlobalFlag) != 0;
  logical_ = (flags_ & kMatLogicalFlag) != 0;
  LogRecord(Severity::status) << "Deserialized MATFlags: Type: " << arrayClassName(arrayClass())
                              << ", complex: " << complex_ << ", global: " << global_
                              << ", logical: " << logical_ << ".";
}

// --- MATDimension ---

MATDimension::MATDimension() : MATBase(MATTag::normal(miINT32, 8)) {}

MATDimension::MATDimension(uint64_t rows, uint64_t cols)
    : MATBase(MATTag::normal(miINT32, 8)), rows_(rows), cols_(cols) {
  // serialize casts both values to int32_t, so a larger one must be refused here or it would be
  // written as a wrong number.
  if (rows > kMaxDimension || cols > kMaxDimension) {
    throwTooLarge("dimension", std::max(rows, cols), kMaxDimension);
  }
}

void MATDimension::serialize(std::ostream& out) const {
  tag_.serialize(out);
  const int32_t dims[2] = {static_cast<int32_t>(rows_), static_cast<int32_t>(cols_)};
  writeBytes(out, dims, sizeof dims);
}

void MATDimension::deserialize(MatInput& in) {
  LogRecord(Severity::status) << "Deserializing MATDimensions.";
  tag_.deserialize(in);
  rows_ = 0;
  cols_ = 0;
  // Two 32-bit values do not fit the small form, so such an element is taken as 0 x 0, an array
  // without elements.
  if (tag_.small) {
    return;
  }
  if (tag_.dataType != miINT32 || tag_.byteCount < 8 || tag_.byteCount % 4 != 0) {
    throwMatFormatError("MAT dimensions expected (miINT32, two or more values).");
  }
  in.require(tag_.byteCount, "dimensions");
  // Dimensions past the second fold into the columns, so the element count stays right.
  for (uint64_t i = 0; i < tag_.byteCount / 4; ++i) {
    int32_t dimension = 0;
    in.read(&dimension, sizeof dimension, "dimensions");
    if (dimension < 0) {
      throwMatFormatError("MAT dimension " + std::to_string(dimension) + " is negative.");
    }
    const auto value = static_cast<uint64_t>(dimension);
    // A 2 x 3 x 4 array becomes 2 rows and 3 * 4 = 12 columns, 24 elements as before.
    if (i == 0) {
      rows_ = value;
    } else if (i == 1) {
      cols_ = value;
    } else if (__builtin_mul_overflow(cols_, value, &cols_)) {
      throwMatFormatError("MAT dimensions hold more elements than can be counted.");
    }
  }
  // The product is tested once here because readers take the element count from these dimensions
  // for their size checks.
  if (uint64_t count = 0; __builtin_mul_overflow(rows_, cols_, &count)) {
    throwMatFormatError("MAT dimensions hold more elements than can be counted.");
  }
  in.skipPadding(tag_.byteCount);
}

// --- MATName ---

MATName::MATName(const std::string& name) : MATBase(MATTag::normal(miINT8, 0)) {
  updateName(name);
}

// Sets the text and its padding but leaves the tag's byte count alone; until updateBytes has run,
// tag and text can disagree.
void MATName::updateName(const std::string& name) {
  name_ = dotsToUnderscores(name);
  padding_ = paddingOf(name_.size());
}

void MATName::serialize(std::ostream& out) const {
  tag_.serialize(out);
  writeBytes(out, name_.data(), name_.size());
  writeZeros(out, name_.empty() ? 0 : padding_);
}

void MATName::deserialize(MatInput& in) {
  LogRecord(Severity::status) << "Deserializing MATName.";
  tag_.deserialize(in);
  if (tag_.dataType != miINT8 && tag_.dataType != miUINT8) {
    throwMatFormatError(std::string("MAT array name expected (miINT8), found ") +
                        dataTypeName(tag_.dataType) + ".");
  }
  // Tested before the string is sized, so the declared length cannot exceed what the input still
  // holds.
  if (!tag_.small) {
    in.require(tag_.byteCount, "an array name");
  }
  // A name read from a file is kept as it stands; the replacement of dots applies to names set
  // through updateName.
  name_.assign(tag_.byteCount, '\0');
  readDataBytes(in, tag_, name_.data(), "an array name");
  padding_ = tag_.small ? 0 : paddingOf(tag_.byteCount);
}

// --- MATFieldNameLength ---

MATFieldNameLength::MATFieldNameLength(uint32_t length)
    : MATBase(MATTag::smallForm(miINT32, 4, length)), length_(length) {}

void MATFieldNameLength::serialize(std::ostream& out) const {
  // The constructor puts the length into a small-form tag, so writing the tag writes the value
  // with it.
  tag_.serialize(out);
}

void MATFieldNameLength::deserialize(MatInput& in) {
  tag_.deserialize(in);
  if ((tag_.dataType != miINT32 && tag_.dataType != miUINT32) || tag_.byteCount != 4) {
    throwMatFormatError("MAT field name length expected (miINT32, 4 bytes).");
  }
  // Takes either form: inline from the tag, or 4 bytes followed by their padding.
  readDataBytes(in, tag_, &length_, "a field name length");
  // MATFieldNames divides by this length and steps through its bytes with it, so 0 would mean a
  // division by zero.
  if (length_ == 0) {
    throwMatFormatError("MAT field name length of 0.");
  }
  LogRecord(Severity::status) << "Deserialized MATFieldNameLength: " << length_ << ".";
}

// --- MATFieldNames ---

MATFieldNames::MATFieldNames(std::vector<std::string> names, uint32_t length)
    : MATBase(MATTag::normal(miINT8, uint64_t{length} * names.size())),
      names_(std::move(names)),
      length_(length),
      padding_(paddingOf(uint64_t{length_} * names_.size())) {}

void MATFieldNames::serialize(std::ostream& out) const {
  tag_.serialize(out);
  // Names lie in slots of equal width, filled up with zeros. With length 5, "x" takes 1 + 4 bytes
  // and "freq" 4 + 1; the 10 bytes are then followed by 6 bytes of padding.
  for (const auto& name : names_) {
    // A name longer than its slot is cut. MATStruct::build makes the slot one byte wider than the
    // longest name, so there each name keeps a closing zero.
    const uint64_t bytes = std::min<uint64_t>(name.size(), length_);
    writeBytes(out, name.data(), bytes);
    writeZeros(out, length_ - bytes);
  }
  writeZeros(out, padding_);
}

void MATFieldNames::deserialize(MatInput& in) {
  tag_.deserialize(in);
  if (tag_.dataType != miINT8 && tag_.dataType != miUINT8) {
    throwMatFormatError(std::string("MAT field names expected (miINT8), found ") +
                        dataTypeName(tag_.dataType) + ".");
  }
  // length_ comes from the field name length element, which has to be read first and rejects 0.
  if (tag_.byteCount % length_ != 0) {
    throwMatFormatError("MAT field names of " + std::to_string(tag_.byteCount) +
                        " bytes are no whole number of " + std::to_string(length_) + "-byte names.");
  }
  if (!tag_.small) {
    in.require(tag_.byteCount, "field names");
  }
  std::string bytes(tag_.byteCount, '\0');
  readDataBytes(in, tag_, bytes.data(), "field names");
  names_.clear();
  for (uint64_t offset = 0; offset < bytes.size(); offset += length_) {
    const std::string_view name(bytes.data() + offset, length_);
    // The name ends at its first zero byte; a slot without one is taken in full, since substr
    // accepts npos as the length.
    names_.emplace_back(name.substr(0, name.find('\0')));
  }
  padding_ = tag_.small ? 0 : paddingOf(tag_.byteCount);
  LogRecord(Severity::status) << "Deserialized MATFieldNames.";
  for (const auto& name : names_) {
    LogRecord(Severity::status) << name;
  }
}

// --- MATNumeric<T> ---

template <typename T>
void MATNumeric<T>::serialize(std::ostream& out) const {
  tag_.serialize(out);
  // The small form has its values in the tag, so writing them again would duplicate them.
  if (tag_.small) {
    return;
  }
  writeBytes(out, values_.data(), tag_.byteCount);
  writeZeros(out, paddingOf(tag_.byteCount));
}

template <typename T>
void MATNumeric<T>::deserialize(MatInput& in) {
  LogRecord(Severity::status) << "Deserializing MATNumeric.";
  tag_.deserialize(in);
  // Reading the data is a step of its own that relies on tag_ alone, so it can also run when the
  // tag has been read already.
  deserializeData(in);
}

template <typename T>
void MATNumeric<T>::deserializeData(MatInput& in) {
  if (tag_.dataType != MatTraits<T>::dataType) {
    throwMatFormatError(std::string("MAT numeric element of type ") + dataTypeName(tag_.dataType) +
                        " read as " + dataTypeName(MatTraits<T>::dataType) + ".");
  }
  // Ten bytes of miINT32, for example, would leave half a value and are refused.
  if (tag_.byteCount % sizeof(T) != 0) {
    throwMatFormatError("MAT numeric element of " + std::to_string(tag_.byteCount) +
                        " bytes holds no whole number of " + dataTypeName(tag_.dataType) + " values.");
  }
  if (!tag_.small) {
    in.require(tag_.byteCount, "numeric data");
  }
  values_.resize(tag_.byteCount / sizeof(T));
  readDataBytes(in, tag_, values_.data(), "numeric data");
}

// --- MATPart<T> and MATArray<T> ---

template <typename T>
uint64_t MATPart<T>::size() const {
  // A small part is its 8-byte tag and nothing else; otherwise tag, data and padding add up. This
  // has to match what writePart puts out, or the enclosing byte count would be wrong.
  return tag.small ? 8 : 8 + tag.byteCount + padding;
}

template <typename T>
std::vector<T> MATPart<T>::copyValues() const {
  // Values held in memory are copied. A source is drawn in one go, which needs memory for all its
  // values at once, unlike the block-wise writing below.
  if (!source) {
    return values;
  }
  std::vector<T> copy(source->size());
  source->fill(0, copy.size(), copy.data());
  return copy;
}

namespace {
// Values drawn from a source pass through this buffer, one block at a time; it is made once per thread.
constexpr size_t kDrawBlockBytes = 256 * 1024;
template <typename T>
std::span<T> drawBuffer() {
  // There is one buffer per value type and thread, and each draw overwrites it, so a block must be
  // used up before the next one is drawn. For doubles it holds 32768 values.
  thread_local std::vector<std::byte> buffer(kDrawBlockBytes);
  return {reinterpret_cast<T*>(buffer.data()), kDrawBlockBytes / sizeof(T)};
}

// Calls `f(block, n)` for the part's values in blocks, in file order; `f` returns false to stop early.
template <typename T, typename F>
void forEachBlock(const MATPart<T>& part, F&& f) {
  // Values in memory form a single block, so there is nothing to stop early and the return value
  // is not looked at.
  if (!part.source) {
    f(part.values.data(), part.values.size());
    return;
  }
  const std::span<T> block = drawBuffer<T>();
  const uint64_t count = part.source->size();
  // The last block may be shorter: 70000 doubles come as 32768, 32768 and 4464. A source without
  // values gives no call at all.
  for (uint64_t first = 0; first < count; first += block.size()) {
    const uint64_t n = std::min<uint64_t>(block.size(), count - first);
    part.source->fill(first, n, block.data());
    if (!f(static_cast<const T*>(block.data()), n)) {
      return;
    }
  }
}

// The tag and padding of a part from the values it holds; double parts without a non-zero value become
// miUINT8 (one zero byte per value).
template <typename T>
void assignPartTag(MATPart<T>& part) {
  const uint64_t bytes = part.count() * sizeof(T);
  if (bytes > kMaxByteCount) {
    throwTooLarge("array data byte count", bytes, kMaxByteCount);
  }
  part.tag = MATTag::normal(MatTraits<T>::dataType, bytes);
  if constexpr (std::is_same_v<T, double>) {
    bool allZero = true;
    // For a source this is an extra pass over the values before the one that writes them, so it
    // must deliver the same values each time; otherwise the chosen tag would not fit the data.
    forEachBlock(part, [&](const double* values, uint64_t n) {
      // Overwriting the result per block is right because the walk stops at the first block with a
      // non-zero value. NaN compares unequal to 0 and counts as data; negative zero counts as zero
      // and is written back as plain zero.
      allZero = std::all_of(values, values + n, [](double v) { return v == 0.0; });
      return allZero;
    });
    if (allZero) {
      // A thousand zero doubles take 1000 bytes in the file instead of 8000. An empty part gets
      // this tag too, with 0 bytes.
      part.tag = MATTag::normal(miUINT8, part.count());
    }
  }
  part.padding = paddingOf(part.tag.byteCount);
}

template <typename T>
void writePart(std::ostream& out, const MATPart<T>& part) {
  // The data goes out in one of three ways: put off to a block writer, copied now block by block,
  // or as a run of zeros. The padding follows in each case.
  part.tag.serialize(out);
  if (part.tag.small) {
    return;
  }
  // Null when the stream writes to some other kind of buffer; the values are then drawn at once.
  auto* blocks = dynamic_cast<MatBlockWriter*>(out.rdbuf());
  if (part.tag.dataType == MatTraits<T>::dataType && part.source && blocks != nullptr) {
    // Drawn later, together with the other arrays of the same samples.
    blocks->defer({part.source->group(), part.source->size(), sizeof(T),
                   [source = part.source](uint64_t first, uint64_t n, char* values) {
                     // The function holds its own share of the source, so the values can still be
                     // drawn after the array itself is gone.
                     source->fill(first, n, reinterpret_cast<T*>(values));
                   }});
  } else if (part.tag.dataType == MatTraits<T>::dataType) {
    forEachBlock(part, [&](const T* values, uint64_t n) {
      writeBytes(out, values, n * sizeof(T));
      return true;
    });
  } else {
    // Reached when the tag's type is not that of T, as for doubles that are all zero: the byte
    // count then stands for zeros alone.
    writeZeros(out, part.tag.byteCount);
  }
  writeZeros(out, part.padding);
}

std::vector<MATBase::Ptr_t> arrayHeader(uint8_t arrayClass, bool complex, bool logical, uint64_t rows,
                                        uint64_t cols, const std::string& name) {
  // nameChild, arrayName, arrayDimension and arrayFlags find these children by position, so the
  // order must stay.
  return {std::make_shared<MATFlags>(arrayClass, complex, logical),
          std::make_shared<MATDimension>(rows, cols), std::make_shared<MATName>(name)};
}
}  // namespace

template <typename T>
MATArray<T>::MATArray() : MATBase(MATTag::normal(miMATRIX, 0)) {
  // An unnamed 0 x 0 array, with which cells and structures fill the slots that have no element
  // yet.
  children_ = arrayHeader(mxUINT8_CLASS, false, false, 0, 0, "");
  real_.tag = MATTag::normal(miUINT8, 0);
  imag_.tag = MATTag::normal(miUINT8, 0);
}

template <typename T>
MATArray<T>::MATArray(const std::string& name, uint64_t rows, uint64_t cols, MATArrayType_enum kind,
                      std::vector<T>& values)
    : MATBase(MATTag::normal(miMATRIX, 0)) {
  // The values change hands without a copy and the caller's vector ends up empty, even if the size
  // check below then throws.
  real_.values.swap(values);
  values.clear();
  assignMatrixData(name, rows, cols, kind);
}

template <typename T>
MATArray<T>::MATArray(const std::string& name, uint64_t rows, uint64_t cols, MATArrayType_enum kind,
                      std::vector<T>& real, std::vector<T>& imag) requires std::is_floating_point_v<T>
    : MATBase(MATTag::normal(miMATRIX, 0)) {
  real_.values.swap(real);
  imag_.values.swap(imag);
  real.clear();
  imag.clear();
  assignMatrixData(name, rows, cols, kind);
}

template <typename T>
MATArray<T>::MATArray(const std::string& name, uint64_t rows, uint64_t cols, MATArrayType_enum kind,
                      std::shared_ptr<const MATValueSource<T>> real,
                      std::shared_ptr<const MATValueSource<T>> imag)
    : MATBase(MATTag::normal(miMATRIX, 0)) {
  // Nothing is stored here: the sources are scanned for the choice of tag and drawn again when the
  // array is written.
  real_.source = std::move(real);
  imag_.source = std::move(imag);
  assignMatrixData(name, rows, cols, kind);
}

template <typename T>
MATArray<T>::MATArray(T value) requires(std::is_same_v<T, uint8_t> || std::is_same_v<T, uint32_t>)
    : MATBase(MATTag::normal(miMATRIX, 0)) {
  children_ = arrayHeader(MatTraits<T>::arrayClass, false, false, 1, 1, "");
  // A scalar of these types fits the inline word, so tag and value together take 8 bytes.
  real_.tag = MATTag::smallForm(MatTraits<T>::dataType, sizeof(T), value);
  imag_.tag = MATTag::normal(miUINT8, 0);
}

template <typename T>
MATArray<T>::MATArray(Ptr_t flags) : MATBase(MATTag::normal(miMATRIX, 0)) {
  // The cast is unchecked, so the pointer must refer to a MATFlags, and it is read before the move
  // empties it. Until deserialize has run, the array has no dimensions or name.
  complex_ = static_cast<const MATFlags&>(*flags).complex();
  children_.push_back(std::move(flags));
}

template <typename T>
void MATArray<T>::assignMatrixData(const std::string& name, uint64_t rows, uint64_t cols,
                                   MATArrayType_enum /*kind*/) {
  const uint64_t count = real_.count();
  // Whether the array is complex follows from the presence of imaginary values. The same value
  // decides on the header flag, the size and the second part, which must agree.
  complex_ = imag_.count() != 0;
  // A 3 x 4 array needs exactly 12 real values and, if it is complex, 12 imaginary ones.
  if (rows * cols != count || (complex_ && imag_.count() != count)) {
    throwError(VX_ERROR_INVALID_ARGUMENT, "MAT array of {} x {} made from {} values.", rows, cols, count);
  }
  children_ = arrayHeader(MatTraits<T>::arrayClass, complex_, false, rows, cols, name);
  assignPartTag(real_);
  assignPartTag(imag_);
}

template <typename T>
uint64_t MATArray<T>::innerSize() const {
  // The imaginary part has a tag even in a real array, but serialize does not write it then, so
  // its 8 bytes must not be counted.
  return real_.size() + (complex_ ? imag_.size() : 0);
}

template <typename T>
void MATArray<T>::serialize(std::ostream& out) const {
  tag_.serialize(out);
  serializeChildren(out);
  writePart(out, real_);
  if (complex_) {
    writePart(out, imag_);
  }
}

template <typename T>
void MATArray<T>::deserialize(MatInput& in) {
  LogRecord(Severity::status) << "Deserializing MATArray.";
  // The outer tag and the flags are not read here: `in` must stand behind them, and the flags were
  // handed to the constructor.
  auto [dimension, name] = readDimensionAndName(in);
  // Keeps the flags and drops whatever followed them, so the new dimensions and name land at
  // positions 1 and 2.
  children_.resize(1);
  children_.push_back(dimension);
  children_.push_back(name);
  readPart(in, real_, dimension->count());
  // Known from the flags; without this second read, the next element would start in the middle of
  // this one.
  if (complex_) {
    readPart(in, imag_, dimension->count());
  }
}

template <typename T>
void MATArray<T>::updateName(const std::string& name) {
  nameChild(children_).updateName(name);
}

// The member templates are defined in this source file, so other files can link just the types
// listed here. A new value type needs a line here and one in the traits table.
#define OXMIRA_MAT_INSTANTIATE(Type) \
  template class MATNumeric<Type>;   \
  template struct MATPart<Type>;     \
  template class MATArray<Type>;
OXMIRA_MAT_INSTANTIATE(int8_t)
OXMIRA_MAT_INSTANTIATE(uint8_t)
OXMIRA_MAT_INSTANTIATE(int16_t)
OXMIRA_MAT_INSTANTIATE(uint16_t)
OXMIRA_MAT_INSTANTIATE(int32_t)
OXMIRA_MAT_INSTANTIATE(uint32_t)
OXMIRA_MAT_INSTANTIATE(float)
OXMIRA_MAT_INSTANTIATE(double)
OXMIRA_MAT_INSTANTIATE(int64_t)
OXMIRA_MAT_INSTANTIATE(uint64_t)
#undef OXMIRA_MAT_INSTANTIATE

// --- MATString ---

MATString::MATString(const std::string& name, const std::string& text)
    : MATBase(MATTag::normal(miMATRIX, 0)) {
  // Text is a single row with one column per byte of the string.
  children_ = arrayHeader(mxCHAR_CLASS, false, false, 1, text.size(), name);
  units_.reserve(text.size());
  for (const char c : text) {
    // Without the cast, a negative char would be sign-extended: 0xE9 has to become 0x00E9, not
    // 0xFFE9. Each byte gets its own unit, so a UTF-8 sequence of two bytes becomes two
    // characters.
    units_.push_back(static_cast<unsigned char>(c));
  }
  // Two bytes per unit: "abc" takes 6 bytes and 2 of padding.
  const uint64_t bytes = 2 * units_.size();
  if (bytes > kMaxByteCount) {
    throwTooLarge("character data byte count", bytes, kMaxByteCount);
  }
  data_ = MATTag::normal(miUINT16, bytes);
  padding_ = paddingOf(bytes);
}

MATString::MATString() : MATBase(MATTag::normal(miMATRIX, 0)) {}

std::string MATString::text() const {
  std::string result;
  result.reserve(units_.size());
  for (const uint16_t unit : units_) {
    // The reverse of the constructor: the low byte of each unit is kept, so a unit above 0xFF
    // loses its upper half.
    result.push_back(static_cast<char>(unit & 0xFF));
  }
  return result;
}

void MATString::serialize(std::ostream& out) const {
  tag_.serialize(out);
  serializeChildren(out);
  data_.serialize(out);
  if (!data_.small) {
    writeBytes(out, units_.data(), data_.byteCount);
    writeZeros(out, padding_);
  }
}

void MATString::deserialize(MatInput& in) {
  LogRecord(Severity::status) << "Deserializing MATString.";
  auto [dimension, name] = readDimensionAndName(in);
  // The default constructor leaves the children empty, so the flags are made anew here, as a plain
  // character array.
  children_ = {std::make_shared<MATFlags>(mxCHAR_CLASS, false, false), dimension, name};
  data_.deserialize(in);
  const uint64_t count = dimension->count();
  uint64_t width = 0;
  switch (data_.dataType) {
    case miUINT16:
    case miUTF16:
      width = 2;
      break;
    // Each byte counts as one character and is not decoded, so the byte count has to equal the
    // number of elements in the dimensions.
    case miUINT8:
    case miUTF8:
      width = 1;
      break;
    default:
      throwMatFormatError(std::string("MAT character data of type ") + dataTypeName(data_.dataType) + ".");
  }
  if (data_.byteCount / width != count || data_.byteCount % width != 0) {
    throwMatFormatError("MAT character data holds " + std::to_string(data_.byteCount) + " bytes for " +
                        std::to_string(count) + " characters.");
  }
  if (!data_.small) {
    in.require(data_.byteCount, "character data");
  }
  units_.assign(count, 0);
  if (width == 2) {
    readDataBytes(in, data_, units_.data(), "character data");
  } else {
    std::vector<uint8_t> bytes(count);
    readDataBytes(in, data_, bytes.data(), "character data");
    std::copy(bytes.begin(), bytes.end(), units_.begin());
    // The units are now 16 bits wide, and the tag has to say so for writing: 5 characters read
    // from 5 bytes become 10 bytes of miUINT16 with 6 of padding.
    data_ = MATTag::normal(miUINT16, 2 * count);
  }
  padding_ = data_.small ? 0 : paddingOf(data_.byteCount);
}

void MATString::updateName(const std::string& name) {
  nameChild(children_).updateName(name);
}

// --- MATLogicArray<bool> ---

MATLogicArray<bool>::MATLogicArray(bool value)
    : MATBase(MATTag::normal(miMATRIX, 0)), data_(MATTag::smallForm(miUINT8, 1, value ? 1 : 0)) {
  // A logical value is a uint8 array whose logical flag is set; there is no array class of its own
  // for it.
  children_ = arrayHeader(mxUINT8_CLASS, false, true, 1, 1, "");
}

void MATLogicArray<bool>::serialize(std::ostream& out) const {
  tag_.serialize(out);
  serializeChildren(out);
  data_.serialize(out);
}

void MATLogicArray<bool>::deserialize(MatInput& in) {
  LogRecord(Severity::status) << "Deserializing MATLogicArray.";
  auto [dimension, name] = readDimensionAndName(in);
  children_ = {std::make_shared<MATFlags>(mxUINT8_CLASS, false, true), dimension, name};
  data_.deserialize(in);
  if (dimension->count() != 1 || data_.dataType != miUINT8 || data_.byteCount != 1) {
    throwMatFormatError("MAT logical scalar expected (1 x 1, one miUINT8 byte).");
  }
  // serialize writes nothing but the tag for the data, so a value read in the normal form is moved
  // into a small tag to be written with it.
  if (!data_.small) {
    uint8_t value = 0;
    in.read(&value, 1, "a logical value");
    in.skipPadding(1);
    data_ = MATTag::smallForm(miUINT8, 1, value);
  }
}

void MATLogicArray<bool>::updateName(const std::string& name) {
  nameChild(children_).updateName(name);
}

// --- MATCell ---

MATCell::MATCell(const std::string& name, uint64_t rows, uint64_t cols)
    : MATBase(MATTag::normal(miMATRIX, 0)) {
  // The dimensions are checked while the header is built, before their product is used to size the
  // children.
  children_ = arrayHeader(mxCELL_CLASS, false, false, rows, cols, name);
  // The empty slots share one placeholder object: a slot is filled by replacing its pointer, not
  // by changing the element behind it. A 2 x 3 cell has 3 + 6 = 9 children.
  children_.resize(firstContent_ + rows * cols, std::make_shared<MATArray<uint8_t>>());
}

MATCell::MATCell(Ptr_t flags) : MATBase(MATTag::normal(miMATRIX, 0)) {
  children_.push_back(std::move(flags));
}

void MATCell::serialize(std::ostream& out) const {
  tag_.serialize(out);
  serializeChildren(out);
}

void MATCell::deserialize(MatInput& in) {
  LogRecord(Severity::status) << "Deserializing MATCell.";
  auto [dimension, name] = readDimensionAndName(in);
  // As in MATArray, the flags from the constructor stay and everything behind them is read anew.
  children_.resize(1);
  children_.push_back(dimension);
  children_.push_back(name);
  firstContent_ = 3;
  readContentElements(in, dimension->count(), children_, "cell");
}

void MATCell::setElement(unsigned long index, const Ptr_t& element) {
  // index counts the content elements from 0, past the header children; one beyond the last throws
  // std::out_of_range.
  children_.at(firstContent_ + index) = element;
}

void MATCell::updateName(const std::string& name) {
  nameChild(children_).updateName(name);
}

// --- MATStruct ---

MATStruct::MATStruct(const std::string& name, uint64_t rows, uint64_t cols,
                     const std::vector<std::string>& fieldNames)
    : MATBase(MATTag::normal(miMATRIX, 0)),
      rows_(rows),
      cols_(cols),
      fieldCount_(fieldNames.size()),
      fieldNames_(fieldNames) {
  build(name);
}

MATStruct::MATStruct(const std::string& name, uint64_t rows, uint64_t cols, unsigned long fieldCount,
                     const char** fieldNames)
    : MATBase(MATTag::normal(miMATRIX, 0)),
      rows_(rows),
      cols_(cols),
      fieldCount_(fieldCount),
      fieldNames_(fieldNames, fieldNames + fieldCount) {
  build(name);
}

MATStruct::MATStruct(Ptr_t flags) : MATBase(MATTag::normal(miMATRIX, 0)) {
  children_.push_back(std::move(flags));
}

void MATStruct::build(const std::string& name) {
  size_t longest = 0;
  for (const auto& field : fieldNames_) {
    longest = std::max(longest, field.size());
  }
  // Tested while the length is still a size_t, because the cast below would cut it to 32 bits.
  if (longest + 1 > kMaxByteCount) {
    throwTooLarge("field name length", longest + 1, kMaxByteCount);
  }
  // One byte more than the longest name leaves room for its closing zero: "x" and "freq" give 5.
  const auto length = static_cast<uint32_t>(longest + 1);
  children_ = arrayHeader(mxSTRUCT_CLASS, false, false, rows_, cols_, name);
  children_.push_back(std::make_shared<MATFieldNameLength>(length));
  children_.push_back(std::make_shared<MATFieldNames>(fieldNames_, length));
  // Five header children come first, then one slot per entry and field: a 1 x 2 structure with 3
  // fields has 5 + 6 = 11. All slots start with the same shared placeholder.
  children_.resize(firstContent_ + rows_ * cols_ * fieldCount_, std::make_shared<MATArray<uint8_t>>());
}

void MATStruct::serialize(std::ostream& out) const {
  tag_.serialize(out);
  serializeChildren(out);
}

std::vector<const MATBase*> MATStruct::topLevelElements() const {
  // A structure with more than one row or column stays whole, since its fields exist once per
  // entry. Otherwise the content elements themselves are handed out; the pointers belong to
  // children_ and hold until a slot is replaced.
  if (rows_ > 1 || cols_ > 1) {
    return {this};
  }
  std::vector<const MATBase*> elements;
  for (size_t i = firstContent_; i < children_.size(); ++i) {
    elements.push_back(children_[i].get());
  }
  return elements;
}

void MATStruct::serializeRoot(std::ostream& out) const {
  // For a single entry neither the structure's own tag nor its header is written: each field
  // becomes a variable under the name that addElement gave it.
  for (const MATBase* element : topLevelElements()) {
    element->serialize(out);
  }
}

void MATStruct::deserialize(MatInput& in) {
  LogRecord(Severity::status) << "Deserializing MATStruct.";
  auto [dimension, name] = readDimensionAndName(in);
  auto length = std::make_shared<MATFieldNameLength>();
  length->deserialize(in);
  // The width of a name slot is needed to cut the names apart, so the length element must be read
  // before this one is made.
  auto names = std::make_shared<MATFieldNames>(std::vector<std::string>{}, length->length());
  names->deserialize(in);
  children_.resize(1);
  children_.insert(children_.end(), {dimension, name, length, names});
  firstContent_ = 5;
  rows_ = dimension->rows();
  cols_ = dimension->cols();
  fieldNames_ = names->names();
  fieldCount_ = fieldNames_.size();
  uint64_t count = 0;
  // Each entry holds one element per field: 2 x 2 entries with 3 fields make 12. The product is
  // checked because both factors come from the input.
  if (__builtin_mul_overflow(dimension->count(), fieldCount_, &count)) {
    throwMatFormatError("MAT structure declares more elements than can be counted.");
  }
  readContentElements(in, count, children_, "structure");
}

void MATStruct::addElement(unsigned long entry, unsigned long field, const Ptr_t& element) {
  // Rejected before the slot is touched: the walks that size, strip and write the tree follow each
  // child pointer without a test.
  if (!element) {
    throw std::invalid_argument("MAT structure slot given no element");
  }
  // Elements lie entry by entry: with 3 fields, entry 1 and field 2 go to child 5 + 1 * 3 + 2 =
  // 10.
  children_.at(firstContent_ + entry * fieldCount_ + field) = element;
  // The element itself is renamed, so one object put into two fields ends up with the name set
  // last. Byte counts have to be updated afterwards.
  element->updateName(fieldNames_.at(field));
}

void MATStruct::updateName(const std::string& name) {
  nameChild(children_).updateName(name);
}

}  // namespace oxmira::mat
