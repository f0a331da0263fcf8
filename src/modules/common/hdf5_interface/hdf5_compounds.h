#pragma once
// The two compound records of saved HDF5 files, as laid out in memory and in the file (the same offsets),
// and their datatypes. Writer and loader use the same definitions; the library matches members by name.

#include <cstddef>
#include <cstdint>

#include "modules/common/hdf5_interface/h5_layer.h"
#include "nodes/common/fwd.h"

namespace oxmira::hdf5_detail {

// One "chunkheader" record: a chunk's ChunkHeader and the loss indicators of its ContinuousTime, 200 bytes,
// members in alphabetical order. Bytes outside the members are zero.
struct ChunkHeaderRecord {
  uint32_t activerow = 0;          // @0
  uint8_t unused0[4] = {};         // @4
  double bandwidth = 0;            // @8
  uint8_t unused1[8] = {};         // @16 no member
  double center = 0;               // @24
  uint64_t changedtimestamp = 0;   // @32
  uint64_t chunksizebytes = 0;     // @40
  uint32_t color = 0;              // @48
  uint8_t unused2[4] = {};         // @52
  uint64_t createdtimestamp = 0;   // @56
  uint8_t dataloss = 0;            // @64 time record: data loss seen (0 or 1)
  uint8_t unused3[3] = {};         // @65
  uint32_t flags = 0;              // @68
  double gridcoldelta = 0;         // @72
  double gridcoloffset = 0;        // @80
  uint32_t gridcols = 0;           // @88
  uint32_t griddirection = 0;      // @92
  uint32_t gridmode = 0;           // @96
  uint32_t gridoperation = 0;      // @100
  uint32_t gridrepetitions = 0;    // @104
  uint8_t unused4[4] = {};         // @108
  double gridrowdelta = 0;         // @112
  double gridrowoffset = 0;        // @120
  uint32_t gridrows = 0;           // @128
  uint32_t groupindex = 0;         // @132
  uint64_t mindelta = 0;           // @136 time record: learnt timestamp spacing
  uint32_t moduleflags = 0;        // @144
  uint8_t unused5[4] = {};         // @148
  const char* name = nullptr;      // @152 variable-length string (library's default character set)
  double nenbw = 0;                // @160
  uint8_t ratechange = 0;          // @168 time record: rate change seen (0 or 1)
  uint8_t unused6[3] = {};         // @169
  uint32_t status = 0;             // @172
  uint64_t systemtime = 0;         // @176
  uint64_t trigger = 0;            // @184 time record: trigger
  uint64_t triggernumber = 0;      // @192
};
static_assert(sizeof(ChunkHeaderRecord) == 200);
static_assert(offsetof(ChunkHeaderRecord, name) == 152 && offsetof(ChunkHeaderRecord, triggernumber) == 192);

// One "sweeperheader" record: the leading fields of a sweeper wave's header, 16 bytes.
struct SweeperHeaderRecord {
  uint64_t samplecount = 0;  // @0 sweep points
  uint8_t flags = 0;         // @8
  uint8_t sampleformat = 0;  // @9 result type
  uint8_t sweepmode = 0;     // @10
  uint8_t bandwidthmode = 0; // @11
  uint8_t unused[4] = {};    // @12
};
static_assert(sizeof(SweeperHeaderRecord) == 16);

// The 29-member compound of ChunkHeaderRecord.
h5::DataType createChunkHeaderCompund();
// The 5-member compound of SweeperHeaderRecord.
h5::DataType createSweeperHeaderCompund();

// The record of a chunk's header and time record; `name` points into `header`.
ChunkHeaderRecord makeChunkHeaderRecord(const ChunkHeader& header, const ContinuousTime& time);

}  // namespace oxmira::hdf5_detail
