/*
 * Describes two in-memory records to the HDF5 library as compound datatypes and fills the larger
 * of them from a chunk's header and time record. Each member is inserted at the offsetof of its
 * struct field, so the struct layout alone decides where a value lies in the file and a record can
 * be written straight from memory. Member names come from the variableNames tables rather than
 * from literals. The sweeper record has only its datatype here and is filled by the code that
 * writes it.
 */
#include "modules/common/hdf5_interface/hdf5_compounds.h"

#include <string>

#include "modules/common/hdf5_interface/hdf5_variable_names.h"
#include "nodes/common/chunk_header.h"

namespace oxmira::hdf5_detail {

// Two name tables feed this type: dataloss, mindelta, ratechange and trigger come from the
// continuous-time names, the other members from the chunk header names. A field added to
// ChunkHeaderRecord needs an insert here and an assignment in makeChunkHeaderRecord, or its value
// does not reach the file.
h5::DataType createChunkHeaderCompund() {
  const auto& header = variableNames::names<variableNames::ChunkHeaderNames<variableNames::HDF5>>();
  const auto& time = variableNames::names<variableNames::ContinuousTimeNames<variableNames::HDF5>>();
  const h5::DataType u8 = h5::DataType::of<uint8_t>();
  const h5::DataType u32 = h5::DataType::of<uint32_t>();
  const h5::DataType u64 = h5::DataType::of<uint64_t>();
  const h5::DataType f64 = h5::DataType::of<double>();
  const h5::DataType text = h5::DataType::variableString(false);

  // The size is that of the whole struct, so gaps such as bytes 16 to 23 are part of each stored
  // record although no member covers them.
  h5::DataType type = h5::DataType::compound(sizeof(ChunkHeaderRecord));
  type.insert(header.activerow, offsetof(ChunkHeaderRecord, activerow), u32);
  type.insert(header.bandwidth, offsetof(ChunkHeaderRecord, bandwidth), f64);
  type.insert(header.center, offsetof(ChunkHeaderRecord, center), f64);
  type.insert(header.changedtimestamp, offsetof(ChunkHeaderRecord, changedtimestamp), u64);
  type.insert(header.chunksizebytes, offsetof(ChunkHeaderRecord, chunksizebytes), u64);
  type.insert(header.color, offsetof(ChunkHeaderRecord, color), u32);
  type.insert(header.createdtimestamp, offsetof(ChunkHeaderRecord, createdtimestamp), u64);
  // A one-byte member at offset 64; the next one, flags, starts at 68 because uint32_t is aligned
  // to 4 bytes. Taking the offsets from offsetof keeps such gaps right.
  type.insert(time.dataloss, offsetof(ChunkHeaderRecord, dataloss), u8);
  type.insert(header.flags, offsetof(ChunkHeaderRecord, flags), u32);
  type.insert(header.gridcoldelta, offsetof(ChunkHeaderRecord, gridcoldelta), f64);
  type.insert(header.gridcoloffset, offsetof(ChunkHeaderRecord, gridcoloffset), f64);
  type.insert(header.gridcols, offsetof(ChunkHeaderRecord, gridcols), u32);
  type.insert(header.griddirection, offsetof(ChunkHeaderRecord, griddirection), u32);
  type.insert(header.gridmode, offsetof(ChunkHeaderRecord, gridmode), u32);
  type.insert(header.gridoperation, offsetof(ChunkHeaderRecord, gridoperation), u32);
  type.insert(header.gridrepetitions, offsetof(ChunkHeaderRecord, gridrepetitions), u32);
  type.insert(header.gridrowdelta, offsetof(ChunkHeaderRecord, gridrowdelta), f64);
  type.insert(header.gridrowoffset, offsetof(ChunkHeaderRecord, gridrowoffset), f64);
  type.insert(header.gridrows, offsetof(ChunkHeaderRecord, gridrows), u32);
  type.insert(header.groupindex, offsetof(ChunkHeaderRecord, groupindex), u32);
  type.insert(time.mindelta, offsetof(ChunkHeaderRecord, mindelta), u64);
  type.insert(header.moduleflags, offsetof(ChunkHeaderRecord, moduleflags), u32);
  type.insert(header.name, offsetof(ChunkHeaderRecord, name), text);
  type.insert(header.nenbw, offsetof(ChunkHeaderRecord, nenbw), f64);
  type.insert(time.ratechange, offsetof(ChunkHeaderRecord, ratechange), u8);
  type.insert(header.status, offsetof(ChunkHeaderRecord, status), u32);
  type.insert(header.systemtime, offsetof(ChunkHeaderRecord, systemtime), u64);
  type.insert(time.trigger, offsetof(ChunkHeaderRecord, trigger), u64);
  type.insert(header.triggernumber, offsetof(ChunkHeaderRecord, triggernumber), u64);
  return type;
}

// The members take 8 + 4 x 1 = 12 bytes of the 16-byte record; the last four bytes belong to no
// member.
h5::DataType createSweeperHeaderCompund() {
  const auto& names = variableNames::names<variableNames::VXSweeperHeaderNames<variableNames::HDF5>>();
  const h5::DataType u8 = h5::DataType::of<uint8_t>();
  h5::DataType type = h5::DataType::compound(sizeof(SweeperHeaderRecord));
  type.insert(names.samplecount, offsetof(SweeperHeaderRecord, samplecount), h5::DataType::of<uint64_t>());
  type.insert(names.flags, offsetof(SweeperHeaderRecord, flags), u8);
  type.insert(names.sampleformat, offsetof(SweeperHeaderRecord, sampleformat), u8);
  type.insert(names.sweepmode, offsetof(SweeperHeaderRecord, sweepmode), u8);
  type.insert(names.bandwidthmode, offsetof(SweeperHeaderRecord, bandwidthmode), u8);
  return type;
}

// The result borrows memory from `header`, so the header must stay alive and unchanged until the
// record has been written. Fields of the struct that are not assigned here keep their zero
// defaults.
ChunkHeaderRecord makeChunkHeaderRecord(const ChunkHeader& header, const ContinuousTime& time) {
  ChunkHeaderRecord record;
  record.activerow = header.activeRow;
  record.bandwidth = header.bandwidth;
  record.center = header.center;
  record.changedtimestamp = header.changedTimestamp;
  record.chunksizebytes = header.chunkSizeBytes;
  record.color = header.color;
  record.createdtimestamp = header.createdTimestamp;
  record.dataloss = time.dataLoss ? 1 : 0;
  record.flags = header.flags;
  record.gridcoldelta = header.gridColDelta;
  record.gridcoloffset = header.gridColOffset;
  record.gridcols = header.gridCols;
  // The three grid enumerations are stored as plain numbers, so renumbering their enumerators
  // would change the meaning of files already saved.
  record.griddirection = static_cast<uint32_t>(header.gridDirection);
  record.gridmode = static_cast<uint32_t>(header.gridMode);
  record.gridoperation = static_cast<uint32_t>(header.gridOperation);
  record.gridrepetitions = header.gridRepetitions;
  record.gridrowdelta = header.gridRowDelta;
  record.gridrowoffset = header.gridRowOffset;
  record.gridrows = header.gridRows;
  record.groupindex = header.groupIndex;
  record.mindelta = time.timestampDelta;
  record.moduleflags = header.moduleFlags;
  // Only the pointer is stored. The library reads the text up to its terminating zero when the
  // record is written, not now.
  record.name = header.name.c_str();
  record.nenbw = header.nenbw;
  record.ratechange = time.rateChange ? 1 : 0;
  record.status = header.status;
  record.systemtime = header.systemTime;
  record.trigger = time.trigger;
  record.triggernumber = header.triggerNumber;
  return record;
}

}  // namespace oxmira::hdf5_detail
