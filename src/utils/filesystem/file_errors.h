#pragma once
// File errors in the system's own words. A message about a file says what was attempted on which path and
// why it failed; the why comes from here, so that the savers, the settings files and the sequencer compiler
// give the same reason for the same cause, and no library's wording or internals reach the user:
//
//   "Could not create directory '/data/run/x': '/data/run' is a file, not a folder"
//   "Could not write to file '/data/out.elf': it is a folder, not a file"
//   "Input file '/data/p.seqc' cannot be read: it is a pipe, not a file"
//   "Could not open file '/data/a.csv' for writing: Permission denied"
//
// A reason names a path only where the cause lies at another part of it than the one the message names.

#include <sys/types.h>

#include <string>

namespace oxmira {

// Why an operation on `path` failed with the operating-system error `error` (an errno value): the part of
// the path that is something else than a folder where a folder should be (ENOTDIR, and EEXIST, which is taken
// as the answer to the creation of a folder), the path itself being a folder or other thing where a file
// should be (EISDIR), or else the system's own text for the error.
std::string fileErrorReason(int error, const std::string& path);

// What a thing of this file mode is when a regular file was expected: "it is a folder, not a file", "it is a
// pipe, not a file", ...; empty for a regular file.
std::string notAFileReason(mode_t mode);

}  // namespace oxmira
