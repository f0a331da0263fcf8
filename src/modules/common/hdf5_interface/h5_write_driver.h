#pragma once
// The file driver of the HDF5 files this writer writes (used by h5_layer.cpp only).
//
// The library cannot lose a file cleanly: when a write of its own records fails (the disk is full), the close
// fails too, the file stays registered with half its state freed, and the library's next close of every file
// (h5py's, or the one at process exit) crashes on it. So the library never sees a write fail. The driver
// writes through the savers' write path (writeSaveBytes), keeps the system's error of the first failed write,
// truncation or close in the file's `FileWrites`, and from then on writes nothing more to the disk: the
// library's records go to memory, where its reads find them again, and dataset values are dropped. The
// library then finishes whatever it does and closes the file completely, and the layer, which asks
// `FileWrites` after each write and at the close, raises the error and the save discards the file.
//
// Files are the library's usual single files: any reader opens them as written by its default driver.

#include <hdf5.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace oxmira::h5::write_driver {

// What the writes of one file met. Used on the thread that writes the file, inside the library's calls and
// between them.
struct FileWrites {
  // The errno value of the first write, truncation or close that failed; 0 while all went through.
  int error = 0;
  // The library's records written after that failure (address and bytes, oldest first).
  std::vector<std::pair<uint64_t, std::string>> kept;
  // A descriptor of the file that the caller created and holds locked for as long as it writes it (a save's
  // temporary file), open for reading and writing; -1 for none. The driver's open takes a duplicate of it in
  // place of opening the file by name (where a lock binds each handle, a second handle could not write), does
  // not truncate the empty file, and takes no lock of its own (which the caller's would refuse).
  int heldDescriptor = -1;
};

// A file access list that writes through the driver into `writes` and closes every object of the file with the
// file. `writes` must outlive the file's close. The caller closes the list; a negative id when it cannot be
// made.
hid_t fileAccess(FileWrites& writes);

// The errno value of the failure of the calling thread's last open through the driver (a refused lock
// included); 0 when it succeeded.
int lastOpenError();
// Whether the calling thread's last open through the driver failed because another program (a reader) holds
// the file locked.
bool lastOpenLocked();

}  // namespace oxmira::h5::write_driver
