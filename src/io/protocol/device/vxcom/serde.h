#pragma once
// Serialisation traits of device protocol records: `SerdeTrait<T>` is specialised per record with
// `serializedSize()`, `serialize(BufferView&, const T&)` (writes to the front of the span and advances
// it) and, for records that are read, `deserialize(ConstBufferView&, T&)` (reads from the front and
// advances only on success).

namespace oxmira::vxcom {

template <typename T>
struct SerdeTrait;

}  // namespace oxmira::vxcom
