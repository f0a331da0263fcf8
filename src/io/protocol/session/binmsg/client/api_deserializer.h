#pragma once
// Value frames into API events.
//
// Node values reach the client in `nodeValue` frames, as get replies and as streamed values:
//   0  u16 value type (VXValueType_enum)
//   2  u32 count of values
//   6  u16 path byte count P, then P path bytes
//   8+P value data
// For every value type except the vector types (67, 69, 70, 71, 72) the value data are the bytes of the
// event's payload area as the event holds them. The vector types carry a vector frame instead:
//   0  u64 timestamp
//   8  u16 N: 32 plus the payload byte count; 4 (firmware nack code follows) or 0 in the error forms
//  10  the 32-byte vector header of the device protocol (word offset of the block in 32-bit words)
//  42  N - 32 payload bytes
// The cursor readers check what is left before reading and call reportCorruptedData() on a shortage; a
// count that claims more records than the bytes hold, and a vector block placed beyond its vector, are
// corrupted data too.

#include <cstdint>
#include <string>

struct VXEvent;

namespace oxmira {

struct SessionRawSequence;

// Read little-endian at the cursor and advance it.
uint16_t getValueType(const uint8_t*& cursor, const uint8_t* end);
uint32_t getCount(const uint8_t*& cursor, const uint8_t* end);
std::string getPath(const uint8_t*& cursor, const uint8_t* end);

// Fills the payload of an event whose value type and count are set, from the value data between cursor and
// end. The event must be a record of an allocator with the nominal 4 MiB payload area: its payload capacity
// becomes the bytes written, so no decoder reads what an earlier event left behind them, whatever the
// record claims.
void setEventData(const uint8_t*& cursor, const uint8_t* end, VXEvent& event);
// The same for an array of records (a value type with a fixed record size) without copying them: the
// event's payload points at the value data, which must stay as they are while the event is used. The
// checks are those of setEventData; false, with the event and cursor untouched, for every other value type
// and for value data that do not start at an 8-byte boundary.
bool pointEventAtRecords(const uint8_t*& cursor, const uint8_t* end, VXEvent& event);

class ApiDeserializer {
 public:
  // The whole value frame of a nodeValue record into the event (a record of an allocator, as above); the path
  // is stored upper-cased.
  static void fillEvent(const SessionRawSequence& record, VXEvent& event);
};

}  // namespace oxmira
