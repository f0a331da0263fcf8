#pragma once
// The data elements of MAT level 5 files, internal to the MAT writer and reader.
//
// A MAT file is a 128-byte header followed by tagged data elements. Every element class here can report its
// size, write its exact bytes and read itself back (through `MatInput`, mat_reader.h). A save builds a tree
// of elements bottom-up (numeric, character and logical arrays as leaves; cells and structures as
// containers), prepares it with `stripChildNames(0)` and `updateBytes()`, and writes it with `serializeRoot`.
//
// The subset written: little-endian; no compressed, sparse or object arrays; never the global flag; exactly
// two dimensions; character data as one 16-bit code unit per byte of the text; the small data element form
// only for the field name length of a structure and for logical, uint8 and uint32 scalars made as such.
//
// Byte layout of an element (all values little-endian):
//   tag      @0 data type (uint32), @4 byte count (uint32): the data bytes that follow, padding excluded
//   data     byte-count bytes, then zero bytes up to the next multiple of 8
// Small data element form: @0 uint16 data type, @2 uint16 byte count (at most 4), @4 the data bytes.
// An array (miMATRIX) holds, in order: array flags, dimensions, name, then its data or contents.
//
// Ownership: elements are made on the heap and held through `MATBase::Ptr_t`; every empty slot of one cell or
// structure shares one placeholder array. Sizes beyond the format (a byte count above 2^32 - 1, a dimension
// above 2^31 - 1) throw Exception (length error) instead of being written.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace oxmira::mat {

class MatInput;

// Data types, the first word of a tag.
enum MATDataType : uint32_t {
  // names, field names
  miINT8 = 1,
  // uint8 data; the value of a logical or uint8 scalar; an all-zero or empty part of a double array
  miUINT8 = 2,
  miINT16 = 3,
  // uint16 data; character data
  miUINT16 = 4,
  // dimensions; int32 data; the field name length of a structure
  miINT32 = 5,
  // array flags; uint32 data
  miUINT32 = 6,
  miSINGLE = 7,
  miDOUBLE = 9,
  miINT64 = 12,
  miUINT64 = 13,
  // every array
  miMATRIX = 14,
  // read only: a zlib stream holding elements
  miCOMPRESSED = 15,
  miUTF8 = 16,
  miUTF16 = 17,
  miUTF32 = 18,
};

// Array classes, bits 0-7 of the array flags word.
enum MATArrayClass : uint8_t {
  mxCELL_CLASS = 1,
  mxSTRUCT_CLASS = 2,
  mxOBJECT_CLASS = 3,
  mxCHAR_CLASS = 4,
  mxSPARSE_CLASS = 5,
  mxDOUBLE_CLASS = 6,
  mxSINGLE_CLASS = 7,
  mxINT8_CLASS = 8,
  mxUINT8_CLASS = 9,
  mxINT16_CLASS = 10,
  mxUINT16_CLASS = 11,
  mxINT32_CLASS = 12,
  mxUINT32_CLASS = 13,
  mxINT64_CLASS = 14,
  mxUINT64_CLASS = 15,
};

// Bits of the array flags word besides the class.
inline constexpr uint32_t kMatLogicalFlag = 0x200;
inline constexpr uint32_t kMatGlobalFlag = 0x400;
inline constexpr uint32_t kMatComplexFlag = 0x800;

// What an array holds; carried by the array constructors, it does not change what is written.
enum MATArrayType_enum : uint32_t { MAT_ARRAY_DATA = 0, MAT_ARRAY_TIMESTAMP = 1 };

// The name of a data type or array class as log texts show it; "Illegal type" for an unnamed code.
const char* dataTypeName(uint32_t dataType);
const char* arrayClassName(uint32_t arrayClass);

// The tag of one element or data part.
struct MATTag {
  uint32_t dataType = miDOUBLE;
  // Data bytes after the tag, padding excluded (at most 4 in the small form). Held wider than the file's
  // 32 bits so that an oversized element is caught before it is written.
  uint64_t byteCount = 0;
  // Small data element form: the data bytes are `inlineData`, inside the tag's 8 bytes.
  bool small = false;
  uint32_t inlineData = 0;

  static MATTag normal(uint32_t dataType, uint64_t byteCount) { return {dataType, byteCount, false, 0}; }
  static MATTag smallForm(uint32_t dataType, uint32_t byteCount, uint32_t data) {
    return {dataType, byteCount, true, data};
  }
  // Width of one value of the data type; Exception "Not supported data type for numeric element." for a
  // type without one.
  size_t valueSize() const;
  // The 8 tag bytes; Exception (length error) for a byte count above 2^32 - 1.
  void serialize(std::ostream& out) const;
  // Reads 8 bytes; a first word of 0x10000 or more is unpacked into the small form.
  void deserialize(MatInput& in);
};

// Abstract base of every element: its tag and its sub-elements, in the order they are written.
class MATBase {
 public:
  using Ptr_t = std::shared_ptr<MATBase>;

  // Bytes the element contributes besides its tag and its children.
  virtual uint64_t innerSize() const = 0;
  virtual ~MATBase();
  virtual void serialize(std::ostream& out) const = 0;
  // Reads the element from `in`; the matrix classes start after their array flags, all others at their tag.
  virtual void deserialize(MatInput& in) = 0;
  // Writes the element as a file's top level.
  virtual void serializeRoot(std::ostream& out) const;
  // The elements that `serializeRoot` writes one after the other.
  virtual std::vector<const MATBase*> topLevelElements() const { return {this}; }
  virtual void updateName(const std::string& name);

  // All bytes the element writes, tag and padding included (walks the subtree).
  uint64_t size() const;
  // Recomputes the byte counts of the tags, children first.
  void updateBytes();
  // Empties the names of every array below level 2 (the root is level 0).
  void stripChildNames(unsigned long level);

  const MATTag& tag() const { return tag_; }
  const std::vector<Ptr_t>& children() const { return children_; }

 protected:
  MATBase() = default;
  explicit MATBase(MATTag tag) : tag_(tag) {}
  MATBase(const MATBase&) = delete;
  MATBase& operator=(const MATBase&) = delete;
  void serializeChildren(std::ostream& out) const;
  // updateBytes in one pass: returns size() after the update.
  uint64_t updateBytesAndSize();

  MATTag tag_;
  std::vector<Ptr_t> children_;
};

// The array flags sub-element: flags word (class and bits) and a second word, always 0 when written.
class MATFlags : public MATBase {
 public:
  MATFlags();
  MATFlags(uint8_t arrayClass, bool complex, bool logical);
  uint64_t innerSize() const override { return 8; }
  void serialize(std::ostream& out) const override;
  void deserialize(MatInput& in) override;

  uint8_t arrayClass() const { return static_cast<uint8_t>(flags_ & 0xFF); }
  uint32_t flagsWord() const { return flags_; }
  bool complex() const { return complex_; }
  bool global() const { return global_; }
  bool logical() const { return logical_; }

 private:
  uint32_t flags_ = 0;
  uint32_t second_ = 0;
  bool complex_ = false;
  bool global_ = false;
  bool logical_ = false;
};

// The dimensions sub-element: rows and columns. Exception (length error) for a dimension above 2^31 - 1.
class MATDimension : public MATBase {
 public:
  MATDimension();
  MATDimension(uint64_t rows, uint64_t cols);
  uint64_t innerSize() const override { return 8; }
  void serialize(std::ostream& out) const override;
  void deserialize(MatInput& in) override;

  uint64_t rows() const { return rows_; }
  uint64_t cols() const { return cols_; }
  uint64_t count() const { return rows_ * cols_; }

 private:
  uint64_t rows_ = 0;
  uint64_t cols_ = 0;
};

// The array name sub-element; every "." of a name becomes "_".
class MATName : public MATBase {
 public:
  explicit MATName(const std::string& name = {});
  uint64_t innerSize() const override { return name_.size(); }
  void serialize(std::ostream& out) const override;
  void deserialize(MatInput& in) override;
  void updateName(const std::string& name) override;

  const std::string& name() const { return name_; }

 private:
  std::string name_;
  uint32_t padding_ = 0;
};

// The field name length L of a structure, written in the small form as miINT32 (the data type that the format
// and other readers require).
class MATFieldNameLength : public MATBase {
 public:
  explicit MATFieldNameLength(uint32_t length = 0);
  uint64_t innerSize() const override { return 0; }
  void serialize(std::ostream& out) const override;
  void deserialize(MatInput& in) override;

  uint32_t length() const { return length_; }

 private:
  uint32_t length_;
};

// The field names of a structure, each written as L bytes, zero-filled.
class MATFieldNames : public MATBase {
 public:
  MATFieldNames(std::vector<std::string> names, uint32_t length);
  uint64_t innerSize() const override { return uint64_t{length_} * names_.size(); }
  void serialize(std::ostream& out) const override;
  void deserialize(MatInput& in) override;

  const std::vector<std::string>& names() const { return names_; }

 private:
  std::vector<std::string> names_;
  uint32_t length_;
  uint32_t padding_ = 0;
};

// A bare numeric data element (only the reader makes one).
class MATNumericBase : public MATBase {
 public:
  // Reads the data that follows the tag already held.
  virtual void deserializeData(MatInput& in) = 0;

 protected:
  explicit MATNumericBase(const MATTag& tag) : MATBase(tag) {}
};

template <typename T>
class MATNumeric : public MATNumericBase {
 public:
  explicit MATNumeric(const MATTag& tag) : MATNumericBase(tag) {}
  uint64_t innerSize() const override { return tag_.small ? 0 : tag_.byteCount; }
  void serialize(std::ostream& out) const override;
  void deserialize(MatInput& in) override;
  void deserializeData(MatInput& in) override;

  const std::vector<T>& values() const { return values_; }

 private:
  std::vector<T> values_;
};

// Values that an array draws when it is written instead of holding a copy: one field of a chunk's samples,
// say. A source keeps alive what it reads.
template <typename T>
class MATValueSource {
 public:
  virtual ~MATValueSource() = default;
  virtual uint64_t size() const = 0;
  // Writes values first .. first + count - 1, in the order the file stores them, to `out`.
  virtual void fill(uint64_t first, uint64_t count, T* out) const = 0;
  // Sources that read the same memory (the samples of one chunk) share a group; a writer may draw them
  // together.
  virtual const void* group() const { return this; }
};

// One data part of an array: its tag and its values, held or drawn from a source.
template <typename T>
struct MATPart {
  MATTag tag;
  std::vector<T> values;
  std::shared_ptr<const MATValueSource<T>> source;
  uint32_t padding = 0;
  uint64_t count() const { return source ? source->size() : values.size(); }
  // The values, copied from the source when there is one.
  std::vector<T> copyValues() const;
  // Bytes the part writes after the tag owner's children.
  uint64_t size() const;
};

// A numeric array. T is one of int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t, float, double, int64_t,
// uint64_t. Values are stored column-major, in the order the file holds them; vectors passed in are taken
// over (the caller's vector is left empty).
template <typename T>
class MATArray : public MATBase {
 public:
  // The empty placeholder: a 0 x 0 uint8 array without a name, for every T.
  MATArray();
  MATArray(const std::string& name, uint64_t rows, uint64_t cols, MATArrayType_enum kind,
           std::vector<T>& values);
  // The complex form (float and double only): real and imaginary parts taken over.
  MATArray(const std::string& name, uint64_t rows, uint64_t cols, MATArrayType_enum kind,
           std::vector<T>& real, std::vector<T>& imag) requires std::is_floating_point_v<T>;
  // Arrays whose values are drawn from sources when written (complex when `imag` is set).
  MATArray(const std::string& name, uint64_t rows, uint64_t cols, MATArrayType_enum kind,
           std::shared_ptr<const MATValueSource<T>> real,
           std::shared_ptr<const MATValueSource<T>> imag = nullptr);
  // The 1 x 1 scalar in the small data element form (uint8_t and uint32_t only).
  explicit MATArray(T value) requires(std::is_same_v<T, uint8_t> || std::is_same_v<T, uint32_t>);
  // An array whose flags the reader has read.
  explicit MATArray(Ptr_t flags);

  uint64_t innerSize() const override;
  void serialize(std::ostream& out) const override;
  void deserialize(MatInput& in) override;
  void updateName(const std::string& name) override;

  // Builds the child list and the part tags from the values held.
  void assignMatrixData(const std::string& name, uint64_t rows, uint64_t cols, MATArrayType_enum kind);

  bool isComplex() const { return complex_; }
  // The values held (empty for values drawn from a source, see realValues).
  const std::vector<T>& real() const { return real_.values; }
  const std::vector<T>& imag() const { return imag_.values; }
  // The values held or drawn.
  std::vector<T> realValues() const { return real_.copyValues(); }
  std::vector<T> imagValues() const { return imag_.copyValues(); }
  const MATPart<T>& realPart() const { return real_; }
  const MATPart<T>& imagPart() const { return imag_; }

 private:
  bool complex_ = false;
  MATPart<T> real_;
  MATPart<T> imag_;
};

// A 1 x n character array of a text: one 16-bit code unit per byte (the byte's value).
class MATString : public MATBase {
 public:
  MATString(const std::string& name, const std::string& text);
  // An array the reader fills (flags read already).
  MATString();
  uint64_t innerSize() const override { return 8 + byteCount() + padding_; }
  void serialize(std::ostream& out) const override;
  void deserialize(MatInput& in) override;
  void updateName(const std::string& name) override;

  const std::vector<uint16_t>& codeUnits() const { return units_; }
  // The text: one byte per code unit (its low byte).
  std::string text() const;

 private:
  uint64_t byteCount() const { return data_.small ? 0 : data_.byteCount; }
  MATTag data_;
  std::vector<uint16_t> units_;
  uint32_t padding_ = 0;
};

// A 1 x 1 logical array (class uint8, logical bit), its value in the small data element form.
template <typename T>
class MATLogicArray;

template <>
class MATLogicArray<bool> : public MATBase {
 public:
  explicit MATLogicArray(bool value);
  uint64_t innerSize() const override { return 8; }
  void serialize(std::ostream& out) const override;
  void deserialize(MatInput& in) override;
  void updateName(const std::string& name) override;

  bool value() const { return data_.inlineData != 0; }

 private:
  MATTag data_;
};

// A rows x cols cell array; every cell starts as one shared placeholder.
class MATCell : public MATBase {
 public:
  MATCell(const std::string& name, uint64_t rows, uint64_t cols);
  // A cell the reader fills (flags read already).
  explicit MATCell(Ptr_t flags);
  uint64_t innerSize() const override { return 0; }
  void serialize(std::ostream& out) const override;
  void deserialize(MatInput& in) override;
  void updateName(const std::string& name) override;

  // Puts `element` into cell `index` (column-major); std::out_of_range past the end. The element keeps its
  // own name.
  void setElement(unsigned long index, const Ptr_t& element);
  const Ptr_t& element(size_t index) const { return children_.at(firstContent_ + index); }
  size_t cellCount() const { return children_.size() - firstContent_; }

 private:
  size_t firstContent_ = 3;
};

// A rows x cols structure array with named fields; every slot starts as one shared placeholder.
class MATStruct : public MATBase {
 public:
  MATStruct(const std::string& name, uint64_t rows, uint64_t cols,
            const std::vector<std::string>& fieldNames);
  MATStruct(const std::string& name, uint64_t rows, uint64_t cols, unsigned long fieldCount,
            const char** fieldNames);
  // A structure the reader fills (flags read already).
  explicit MATStruct(Ptr_t flags);
  uint64_t innerSize() const override { return 0; }
  void serialize(std::ostream& out) const override;
  void deserialize(MatInput& in) override;
  void serializeRoot(std::ostream& out) const override;
  std::vector<const MATBase*> topLevelElements() const override;
  void updateName(const std::string& name) override;

  // Puts `element` into the slot of entry `entry`, field `field` and gives it the field's name;
  // std::out_of_range for a slot past the end, or (after storing) a field past the names.
  void addElement(unsigned long entry, unsigned long field, const Ptr_t& element);
  const Ptr_t& element(size_t entry, size_t field) const {
    return children_.at(firstContent_ + entry * fieldCount_ + field);
  }
  const std::vector<std::string>& fieldNames() const { return fieldNames_; }
  uint64_t rows() const { return rows_; }
  uint64_t cols() const { return cols_; }

 private:
  void build(const std::string& name);

  uint64_t rows_ = 0;
  uint64_t cols_ = 0;
  uint64_t fieldCount_ = 0;
  size_t firstContent_ = 5;
  std::vector<std::string> fieldNames_;
};

// Name element, dimensions and flags of an array element (children 2, 1 and 0); nullptr when absent.
const MATName* arrayName(const MATBase& element);
const MATDimension* arrayDimension(const MATBase& element);
const MATFlags* arrayFlags(const MATBase& element);

}  // namespace oxmira::mat
