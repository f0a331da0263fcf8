// Single values, chunk headers, time records, the chunks of texts, integers, tree changes and asynchronous
// replies, and the conversion of a folded node tree.

#include "modules/common/mat_interface/mat_interface.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "logging/log_record.h"
#include "modules/common/mat_interface/mat_elements.h"
#include "modules/common/mat_interface/mat_encoding.h"
#include "modules/common/mat_interface/mat_visitor.h"
#include "nodes/common/chunk_header.h"
#include "nodes/common/container/vx_data_chunk.h"
#include "nodes/common/core_records.h"
#include "nodes/common/core_scalar.h"
#include "nodes/common/vx_node.h"
#include "utils/xml_text.h"

namespace oxmira {

namespace mat {

Shape gridShape(const ChunkHeader* header, size_t count) {
  // The product is formed in 64 bits before the comparison. A 3 x 4 grid with 12 values stays 3 x
  // 4, with 10 values it becomes 1 x 10; a 0 x 5 grid without values matches too and stays 0 x 5.
  if (header != nullptr && (header->gridRows != 0 || header->gridCols != 0) &&
      uint64_t{header->gridRows} * header->gridCols == count) {
    return {header->gridRows, header->gridCols};
  }
  return count == 0 ? Shape{0, 0} : Shape{1, count};
}

MATBase::Ptr_t makeEmptyArray() {
  return std::make_shared<MATArray<uint8_t>>();
}

MATBase::Ptr_t headerElement(const std::shared_ptr<ChunkHeader>& header) {
  // A missing header goes through the same constructor as a real one, so the structure has the
  // same fields in both cases and a reader of the file need not tell them apart by layout.
  return MATInterface(header ? *header : ChunkHeader{}).element();
}

MATBase::Ptr_t timeElement(const ContinuousTime& time) {
  return MATInterface(time).element();
}

std::shared_ptr<MATStruct> makeStruct(const std::string& name, uint64_t entries,
                                      const std::vector<std::string>& fields) {
  return std::make_shared<MATStruct>(name, 1, entries, fields);
}

std::vector<std::string> appendSignalFields(std::vector<std::string> fields,
                                            const std::vector<std::string>& signals) {
  // `name` is a copy because the loop may lengthen it. Accepted names join `fields` at once, so
  // signals are also checked against each other: fixed fields "timestamp", "value" with signals
  // "value", "value" end in "value_signal" and "value_signal_signal".
  for (std::string name : signals) {
    while (std::find(fields.begin(), fields.end(), name) != fields.end()) {
      name += "_signal";
    }
    fields.push_back(std::move(name));
  }
  return fields;
}

}  // namespace mat

using mat::makeRow;
using mat::makeScalar;
using mat::makeStruct;
using mat::MATBase;

// --- single values ---

MATInterface::MATInterface(bool value) : element_(std::make_shared<mat::MATLogicArray<bool>>(value)) {}

// This overload and the 32-bit one hand the value to the one-value constructor of `MATArray`; the
// 64-bit and double overloads build a one-element row through `makeScalar` instead.
MATInterface::MATInterface(unsigned char value) : element_(std::make_shared<mat::MATArray<uint8_t>>(value)) {}

MATInterface::MATInterface(unsigned int value) : element_(std::make_shared<mat::MATArray<uint32_t>>(value)) {}

// `unsigned long` and `unsigned long long` are distinct types even where both have 64 bits, so
// each has its overload. Both store `uint64_t`, which keeps the array type the same on platforms
// where `unsigned long` has 32 bits.
MATInterface::MATInterface(unsigned long value) : element_(makeScalar<uint64_t>(value)) {}

MATInterface::MATInterface(unsigned long long value) : element_(makeScalar<uint64_t>(value)) {}

MATInterface::MATInterface(double value) : element_(makeScalar<double>(value)) {}

MATInterface::MATInterface(const std::string& text) : element_(std::make_shared<mat::MATString>("", text)) {}

// --- chunk header and time record ---

MATInterface::MATInterface(const ChunkHeader& header) {
  // Names and values are paired by position alone. A field that is added, removed or moved here
  // needs the same change at the same index of `values` below, or the later fields carry the wrong
  // data.
  static const std::vector<std::string> kFields{"systemtime",    "createdtimestamp", "changedtimestamp",
                                                "flags",         "moduleFlags",      "chunksizebytes",
                                                "name",          "status",           "groupindex",
                                                "color",         "activerow",        "triggernumber",
                                                "gridrows",      "gridcols",         "gridmode",
                                                "gridoperation", "griddirection",    "gridrepetitions",
                                                "gridcoldelta",  "gridcoloffset",    "gridrowdelta",
                                                "gridrowoffset", "bandwidth",        "center",
                                                "nenbw"};
  auto element = makeStruct("", 1, kFields);
  // The C++ type of each member selects the constructor and with it the type of the written array,
  // so changing a member's type changes the file. The casts fix mode, operation and direction to
  // `uint32_t` whatever their declared type is.
  const MATBase::Ptr_t values[] = {
      MATInterface(header.systemTime).element(),
      MATInterface(header.createdTimestamp).element(),
      MATInterface(header.changedTimestamp).element(),
      MATInterface(header.flags).element(),
      MATInterface(header.moduleFlags).element(),
      MATInterface(header.chunkSizeBytes).element(),
      MATInterface(xmlUnescapeCopy(header.name)).element(),
      MATInterface(header.status).element(),
      MATInterface(header.groupIndex).element(),
      MATInterface(header.color).element(),
      MATInterface(header.activeRow).element(),
      MATInterface(header.triggerNumber).element(),
      MATInterface(header.gridRows).element(),
      MATInterface(header.gridCols).element(),
      MATInterface(static_cast<uint32_t>(header.gridMode)).element(),
      MATInterface(static_cast<uint32_t>(header.gridOperation)).element(),
      MATInterface(static_cast<uint32_t>(header.gridDirection)).element(),
      MATInterface(header.gridRepetitions).element(),
      MATInterface(header.gridColDelta).element(),
      MATInterface(header.gridColOffset).element(),
      MATInterface(header.gridRowDelta).element(),
      MATInterface(header.gridRowOffset).element(),
      MATInterface(header.bandwidth).element(),
      MATInterface(header.center).element(),
      MATInterface(header.nenbw).element(),
  };
  // The bound comes from `values`, so its length must equal that of `kFields`. Entry 0 is the only
  // one in this 1 x 1 structure.
  for (size_t field = 0; field < std::size(values); ++field) {
    element->addElement(0, field, values[field]);
  }
  element_ = element;
}

MATInterface::MATInterface(const ContinuousTime& time) {
  static const std::vector<std::string> kFields{"trigger",    "dataloss",         "blockloss",
                                                "ratechange", "invalidtimestamp", "mindelta"};
  auto element = makeStruct("", 1, kFields);
  element->addElement(0, 0, MATInterface(time.trigger).element());
  element->addElement(0, 1, MATInterface(time.dataLoss).element());
  element->addElement(0, 2, MATInterface(time.blockLoss).element());
  element->addElement(0, 3, MATInterface(time.rateChange).element());
  element->addElement(0, 4, MATInterface(time.invalidTimestamp).element());
  element->addElement(0, 5, MATInterface(time.timestampDelta).element());
  // The warnings are a side effect of the conversion and leave the element as it is, since the
  // flags are already stored as fields. Each converted record logs anew, and one record can log
  // both messages.
  if (time.dataLoss) {
    logging::detail::LogRecord(logging::Severity::warning)
        << "Data loss detected. Check data loss indicators.";
  }
  if (time.invalidTimestamp) {
    logging::detail::LogRecord(logging::Severity::warning)
        << "Timestamp delta detected. Timestamp data may be invalid.";
  }
  element_ = element;
}

// --- texts, integers, tree changes, asynchronous replies ---

namespace {
// 1 x n cell of the texts' bytes, each a 1 x length uint8 array.
template <typename T, typename Text>
std::shared_ptr<mat::MATCell> textCell(const std::vector<T>& values, Text text) {
  auto cell = std::make_shared<mat::MATCell>("", 1, values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    // The callers' lambdas declare a reference as return type, so this binds to the string inside
    // the chunk. The bytes are copied once, into the vector below.
    const std::string& bytes = text(values[i]);
    // Each `char` becomes its unsigned byte value, so a `char` of -23 is stored as 233. An empty
    // text gives a 1 x 0 array, not 0 x 0.
    cell->setElement(i, makeRow(std::vector<uint8_t>(bytes.begin(), bytes.end())));
  }
  return cell;
}
}  // namespace

// One structure entry holds two cells of equal length, and cell i of both belongs to sample i.
// Timestamps and text bytes are copied here, so the element does not refer to the chunk and
// `owner` is not needed.
MATInterface::MATInterface(const VxDataChunk<CoreString>& chunk, bool /*hasTimestamp*/,
                           std::shared_ptr<const void> /*owner*/) {
  static const std::vector<std::string> kFields{"timestamp", "value"};
  auto timestamps = std::make_shared<mat::MATCell>("", 1, chunk.data.size());
  for (size_t i = 0; i < chunk.data.size(); ++i) {
    timestamps->setElement(i, makeScalar<uint64_t>(chunk.data[i].timestamp));
  }
  auto element = makeStruct("", 1, kFields);
  element->addElement(0, 0, timestamps);
  element->addElement(
      0, 1, textCell(chunk.data, [](const CoreString& s) -> const std::string& { return s.value; }));
  element_ = element;
}

// The element is the bare cell without a structure around it, as these samples carry no timestamp
// of their own.
MATInterface::MATInterface(const VxDataChunk<std::string>& chunk, bool /*hasTimestamp*/,
                           std::shared_ptr<const void> /*owner*/)
    : element_(textCell(chunk.data, [](const std::string& s) -> const std::string& { return s; })) {}

MATInterface::MATInterface(const VxDataChunk<CoreInteger>& chunk, bool /*hasTimestamp*/,
                           std::shared_ptr<const void> owner) {
  static const std::vector<std::string> kFields{"header", "timestamp", "value"};
  // Both columns share this chunk and read it only when the array is written. If an owner is given
  // no copy is made, so the samples must stay unchanged until then; `owner` is empty after the
  // move.
  const auto held = mat::holdChunk(chunk, std::move(owner));
  // The shape also decides the order of the values: six samples in a 2 x 3 grid are written as
  // samples 0, 3, 1, 4, 2, 5, while a 1 x 6 shape keeps the chunk order.
  const mat::Shape shape = mat::gridShape(chunk.header.get(), chunk.data.size());
  auto element = makeStruct("", 1, kFields);
  element->addElement(0, 0, mat::headerElement(chunk.header));
  element->addElement(0, 1, mat::columnArray<&CoreInteger::timestamp>(held, shape));
  element->addElement(0, 2, mat::columnArray<&CoreInteger::value>(held, shape));
  element_ = element;
}

// A grid in the header is not consulted here; n values make a 1 x n row in chunk order. The lambda
// returns the sample itself because `columnArray` expects a getter.
MATInterface::MATInterface(const VxDataChunk<uint64_t>& chunk, bool /*hasTimestamp*/,
                           std::shared_ptr<const void> owner)
    : element_(mat::columnArray(mat::holdChunk(chunk, std::move(owner)), mat::rowShape(chunk.data.size()),
                                [](uint64_t value) { return value; })) {}

// Here each sample is its own structure entry, unlike the text chunk with one entry of cells. An
// empty chunk gives a 1 x 0 structure that still has its field names. Action and name are
// converted at once, so the chunk need not be held.
MATInterface::MATInterface(const VxDataChunk<CoreTreeChange>& chunk, bool /*hasTimestamp*/,
                           std::shared_ptr<const void> /*owner*/) {
  static const std::vector<std::string> kFields{"action", "name"};
  auto element = makeStruct("treechange", chunk.data.size(), kFields);
  for (size_t i = 0; i < chunk.data.size(); ++i) {
    element->addElement(i, 0, MATInterface(chunk.data[i].action).element());
    element->addElement(i, 1, MATInterface(chunk.data[i].name).element());
  }
  element_ = element;
}

MATInterface::MATInterface(const VxDataChunk<CoreAsyncReply>& chunk, bool /*hasTimestamp*/,
                           std::shared_ptr<const void> /*owner*/) {
  static const std::vector<std::string> kFields{"timestamp", "sampletimestamp", "command", "resultcode",
                                                "tag"};
  auto element = makeStruct("asyncreply", chunk.data.size(), kFields);
  for (size_t i = 0; i < chunk.data.size(); ++i) {
    const CoreAsyncReply& reply = chunk.data[i];
    element->addElement(i, 0, MATInterface(reply.timestamp).element());
    element->addElement(i, 1, MATInterface(reply.sampleTimestamp).element());
    // The cast picks the 32-bit constructor, so the width in the file does not depend on how
    // `command` is declared.
    element->addElement(i, 2, MATInterface(static_cast<uint32_t>(reply.command)).element());
    // Result codes are signed: negative codes stay negative.
    element->addElement(i, 3, makeScalar<int32_t>(static_cast<int32_t>(reply.resultCode)));
    element->addElement(i, 4, MATInterface(reply.tag).element());
  }
  element_ = element;
}

// --- the tree ---

MATInterface::ElementPtr MATInterface::mxTreeConversion(const NodeTree& tree) {
  const auto children = tree.children();
  // Only a node without children is converted from its stored value; for a node with children the
  // value is not looked at. This branch also ends the recursion.
  if (children.empty()) {
    const auto& node = tree.storedValue();
    if (!node || node->empty()) {
      return mat::makeEmptyArray();
    }
    return MATVisitor().elementOf(*node);
  }
  // The structure is as long as the most frequent child: three "a" and one "b" give 1 x 3.
  // Starting at 1 keeps at least one entry. The order of `children` fixes the field indices that
  // the loop below relies on.
  size_t entries = 1;
  std::vector<std::string> fields;
  fields.reserve(children.size());
  for (const auto& [name, count] : children) {
    entries = std::max(entries, count);
    fields.push_back(name);
  }
  auto element = makeStruct("", entries, fields);
  for (size_t field = 0; field < children.size(); ++field) {
    // Each field is filled only up to its own count, so in that example entries 1 and 2 of "b" get
    // no `addElement` call. Every child is converted by a recursive call, one call level per tree
    // level.
    for (size_t entry = 0; entry < children[field].second; ++entry) {
      element->addElement(entry, field, mxTreeConversion(tree.at(children[field].first, entry)));
    }
  }
  return element;
}

}  // namespace oxmira
