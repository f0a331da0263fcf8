/*
 * Fills chunk headers with their starting values, sets and tests their flag bits, and copies them
 * into the flat VXChunkHeader record handed to API callers. The copy zeroes the record first and
 * relies on that for a missing header and for the end of the name. The rest keeps the last
 * timestamp of a continuous stream, reporting steps backwards without refusing them, and carries
 * the file format and device timestamps of a streaming transition.
 */
#include "nodes/common/chunk_header.h"

#include <fmt/format.h>

#include <bit>
#include <chrono>
#include <cstring>

#include "logging/log_record.h"

namespace oxmira {

// Callers see this record as raw memory, so a moved or resized field has to stop the build here
// instead of shifting what they read.
static_assert(sizeof(VXChunkHeader) == 184 && offsetof(VXChunkHeader, name) == 56 &&
              offsetof(VXChunkHeader, gridColDelta) == 128 && offsetof(VXChunkHeader, nenbw) == 176);

// systemTime is wall-clock time in whole seconds, while both timestamps start at the given tick
// value.
ChunkHeader::ChunkHeader(TickType timestamp, std::string name)
    : systemTime(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count())),
      createdTimestamp(timestamp),
      changedTimestamp(timestamp),
      name(std::move(name)) {
  flags |= kChunkValid | kChunkData | kChunkDisplayed;
}

// The mask may hold several bits; bits outside it keep their state.
void setFlags(ChunkHeader& header, unsigned mask, bool on) {
  header.flags = on ? (header.flags | mask) : (header.flags & ~mask);
}

void setModuleFlags(ChunkHeader& header, unsigned mask, unsigned value) {
  // countr_zero of 0 is the full bit width, and a shift by that much is undefined.
  if (mask == 0) {
    return;
  }
  // The value is moved up to the lowest bit of the mask and cut to its width: mask 0x0C with value
  // 2 gives 0x08, and value 5 gives 0x14 & 0x0C = 0x04.
  header.moduleFlags = mask & (value << std::countr_zero(mask));
}

bool isFinished(const ChunkHeader& header) {
  return (header.flags & kChunkFinished) != 0;
}
bool isValid(const ChunkHeader& header) {
  return (header.flags & kChunkValid) != 0;
}
bool isData(const ChunkHeader& header) {
  return (header.flags & kChunkData) != 0;
}
bool isDisplayed(const ChunkHeader& header) {
  return (header.flags & kChunkDisplayed) != 0;
}
bool isFreqDomain(const ChunkHeader& header) {
  return (header.flags & kChunkFreqDomain) != 0;
}
bool isSpectrum(const ChunkHeader& header) {
  return (header.flags & kChunkSpectrum) != 0;
}
bool isOverlapped(const ChunkHeader& header) {
  return (header.flags & kChunkOverlapped) != 0;
}
bool isRowFinished(const ChunkHeader& header) {
  return (header.flags & kChunkRowFinished) != 0;
}
bool hasRowRepetition(const ChunkHeader& header) {
  return (header.flags & kChunkRowRepetition) != 0;
}

// Zeroes the whole record, reserved words included: a caller's record never keeps bytes of its own.
void apiChunkHeader(VXChunkHeader& out) {
  std::memset(&out, 0, sizeof(out));
}

void apiChunkHeader(VXChunkHeader& out, const std::shared_ptr<ChunkHeader>& header) {
  // Without a header the caller gets an all-zero record.
  apiChunkHeader(out);
  if (!header) {
    return;
  }
  const ChunkHeader& h = *header;
  out.systemTime = h.systemTime;
  out.createdTimestamp = h.createdTimestamp;
  out.changedTimestamp = h.changedTimestamp;
  out.flags = h.flags;
  out.moduleFlags = h.moduleFlags;
  out.status = h.status;
  out.chunkSizeBytes = h.chunkSizeBytes;
  out.triggerNumber = h.triggerNumber;
  // Copies at most one byte less than the field holds, so the last byte stays zero from the
  // clearing above and a name that is too long is cut but still terminated.
  std::memcpy(out.name, h.name.data(), std::min<size_t>(h.name.size(), sizeof(out.name) - 1));
  out.groupIndex = h.groupIndex;
  out.color = h.color;
  out.activeRow = h.activeRow;
  out.gridRows = h.gridRows;
  out.gridCols = h.gridCols;
  out.gridMode = static_cast<uint32_t>(h.gridMode);
  out.gridOperation = static_cast<uint32_t>(h.gridOperation);
  out.gridDirection = static_cast<uint32_t>(h.gridDirection);
  out.gridRepetitions = h.gridRepetitions;
  out.gridColDelta = h.gridColDelta;
  out.gridColOffset = h.gridColOffset;
  out.gridRowDelta = h.gridRowDelta;
  out.gridRowOffset = h.gridRowOffset;
  out.bandwidth = h.bandwidth;
  out.center = h.center;
  out.nenbw = h.nenbw;
}

void cloneSettings(const ContinuousTime& from, ContinuousTime& to) {
  to.detectHoles = from.detectHoles;
  to.fillHoles = from.fillHoles;
  to.throwIfSampleLoss = from.throwIfSampleLoss;
  // The last timestamp goes along with the settings, so the next update of the copy is compared
  // with where the source stood.
  to.lastTimestamp = from.lastTimestamp;
}

void updateLastTimestamp(ContinuousTime& time, TickType timestamp) {
  // An earlier timestamp is logged and still stored: after 100, a 90 is reported, and a following
  // 95 is not, because it is compared with 90. Equal timestamps pass silently.
  if (timestamp < time.lastTimestamp) {
    logIllegalTimestamp(timestamp, time.lastTimestamp);
  }
  time.lastTimestamp = timestamp;
}

void logIllegalTimestamp(TickType timestamp, TickType last) {
  // A failure while formatting or logging is swallowed, so it cannot keep updateLastTimestamp from
  // storing the timestamp.
  try {
    logging::detail::LogRecord(logging::Severity::warning)
        << fmt::format("Illegal timestamp 0x{:016x} < 0x{:016x} (last) detected.", timestamp, last);
  } catch (...) {
  }
}

FileFormatProperties::FileFormatProperties(FileFormat format, std::string csvSeparator, std::string csvLocale,
                                           std::string directory, bool simplifiedFileStructure)
    : format(format),
      csvSeparator(std::move(csvSeparator)),
      csvLocale(std::move(csvLocale)),
      directory(std::move(directory)),
      simplifiedFileStructure(simplifiedFileStructure) {}

// File properties made for a transition always have the simplified file structure switched off.
StreamingTransition::StreamingTransition(std::vector<std::pair<std::string, uint64_t>> timestamps,
                                         bool opensSegment, bool endsStream, FileFormat format,
                                         const std::string& csvSeparator, const std::string& csvLocale,
                                         const std::string& directory)
    : deviceTimestamps(std::move(timestamps)),
      opensSegment(opensSegment),
      endsStream(endsStream),
      fileFormat(format, csvSeparator, csvLocale, directory, false) {}

// The first exact match wins. An unknown device gets the first entry's timestamp: with dev1 at 100
// and dev2 at 200, "dev3" gives 100. An empty list gives 0, so the result does not tell whether
// the device was found.
TickType StreamingTransition::timestampForDevice(const std::string& deviceId) const {
  for (const auto& [device, timestamp] : deviceTimestamps) {
    if (device == deviceId) {
      return timestamp;
    }
  }
  return deviceTimestamps.empty() ? 0 : deviceTimestamps.front().second;
}

}  // namespace oxmira
