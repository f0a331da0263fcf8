#pragma once
// Element types of the non-signal records a data server sends: tree changes, replies to asynchronous commands
// and errors reported for a path; and `CoreMultiSignal`, the base of the multi-signal waves.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "errors/remote_error_code.h"
#include "nodes/common/fwd.h"

struct VXEvent;
struct TreeChange;
struct VXTreeChangeData;
struct VXAsyncReply;
struct VXError;

namespace oxmira {

// A change of the server's node tree: the node concerned and the action code, passed on unchanged.
struct CoreTreeChange {
  CoreTreeChange() = default;
  // Older layout: timestamp 0.
  explicit CoreTreeChange(const TreeChange& record);
  explicit CoreTreeChange(const VXTreeChangeData& record);

  TickType timestamp = 0;
  uint32_t action = 0;
  std::string name;
};

struct CoreAsyncReply {
  CoreAsyncReply() = default;
  // The 16-bit result code is widened.
  explicit CoreAsyncReply(const VXAsyncReply& record);
  CoreAsyncReply(const VXEvent& event, size_t i);

  TickType timestamp = 0;
  TickType sampleTimestamp = 0;
  uint16_t command = 0;
  uint32_t resultCode = 0;
  uint32_t tag = 0;
};

// An error a server reported for a path (the path stored lower-case, possibly empty).
struct CoreError {
  CoreError() = default;
  explicit CoreError(const VXError& record);
  // `recordBytes`: the payload bytes from the record's start on; a message claiming more is cut there.
  CoreError(const VXError& record, size_t recordBytes);
  // Record i of the event's payload, 296 bytes apart.
  CoreError(const VXEvent& event, size_t i);

  // Throws the ApiServerException the error stands for: the code's value for "vx:api" errors, else the API
  // code of its kind; details "Error in '<path>': <message> (<category>:<value>)" or without the path part.
  [[noreturn]] void raiseError() const;

  TickType timestamp = 0;
  std::string path;
  RemoteErrorCode code;
};

// Scratch signals that multi-signal waves hand out for a signal name they do not have. They are caches of the
// wave object: a const wave may resize them.
class CoreMultiSignal {
 public:
  // The scratch signal resized to n entries; new entries are NaN (or 0), existing ones kept.
  std::vector<double>& nullDoubleSignal(size_t n) const;
  std::vector<uint64_t>& nullUint64Signal(size_t n) const;

 private:
  mutable std::vector<double> nullDouble_;
  mutable std::vector<uint64_t> nullUint64_;
};

double selectSignal(const CoreTreeChange& element, size_t index);
double selectSignal(const CoreAsyncReply& element, size_t index);

}  // namespace oxmira
