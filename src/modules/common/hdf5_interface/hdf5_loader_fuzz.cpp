// Entry for coverage-guided fuzzing of the HDF5 loader: a fuzzer target calls it with each input.

#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "device/types/device_family.h"
#include "device/types/device_type.h"
#include "errors/exception.h"
#include "modules/common/hdf5_interface/hdf5_loader.h"
#include "nodes/common/core_node_tree.h"

namespace oxmira {

int fuzzHdf5Loader(const uint8_t* data, size_t size) {
  std::string path = (boost::filesystem::temp_directory_path() / "oxmira-hdf5-fuzz-XXXXXX").string();
  const int fd = ::mkstemp(path.data());
  if (fd < 0) {
    return 0;
  }
  size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(fd, data + written, size - written);
    if (n <= 0) {
      break;
    }
    written += static_cast<size_t>(n);
  }
  ::close(fd);
  CoreNodeTree tree;
  try {
    loadHDF5file(tree, path, 0, "fuzz", "dev1", DeviceType(DeviceFamily::Nx4));
  } catch (const Exception&) {
    // A refused file is the expected answer to most inputs.
  }
  ::unlink(path.c_str());
  return 0;
}

}  // namespace oxmira
