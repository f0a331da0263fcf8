#pragma once
// The fixed texts of saved HDF5 files: the root attributes every file gets, the attributes of node groups
// and the names of the two header datasets. Writer and loader spell them here only.

#include <string>

namespace oxmira::HDF5Constants {

// Root attributes, each a scalar variable-length UTF-8 string written once per file.
inline const std::string authorKeyword = "author";
inline const std::string authorValue = "file created by Kestro, Oxmira";
// Local time at which the writer was made, asctime layout without the newline.
inline const std::string dateKeyword = "file creation date";
// Format version; the loader accepts 0 to 1.99.
inline const std::string KestroHDF5VersionKeyword = "Kestro HDF5 Version";
inline const std::string KestroHDF5VersionValue = "1.0";
inline const std::string KestroReleaseKeyword = "Kestro Release";
inline const std::string KestroReleaseValue = "26.07";
inline const std::string KestroVersionKeyword = "Kestro Version";
inline const std::string KestroVersionValue = "26.07.2";
// Name of the module whose result the file holds.
inline const std::string moduleKeyword = "module";
// Text form of the device type of the saved data.
inline const std::string deviceTypeKeyword = "devicetype";

// Node group attributes: the node type name (variable-length UTF-8 string) and seconds per timestamp tick
// (native double).
inline const std::string nodeTypeKeyword = "nodetype";
inline const std::string timeBaseKeyword = "timebase";

// One-element compound datasets of a node group.
inline const std::string chunkHeaderDataSet = "chunkheader";
inline const std::string sweeperHeaderDataSet = "sweeperheader";

}  // namespace oxmira::HDF5Constants
